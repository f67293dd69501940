// Descriptor and creation of the seiko device type: Seiko receipt printers.
// The printer driver (esc) serves it: printing, status and the cash drawer.
#include "printers/esc_int.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(seiko, 1, 0x66u, "Seiko POS Printer", "Seiko", 0x4100000u)

const char *const *QD_dev_mfi_protocols_seiko(void) {
    static const char *const list[] = {"com.seiko.pos-printer", nullptr};
    return list;
}

bool QD_dev_create_seiko(QD_t *h) {
    return esc_create(h, ESC_FAMILY_SEIKO);
}

} // extern "C"
