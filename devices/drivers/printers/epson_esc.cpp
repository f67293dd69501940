// Descriptor and creation of the epson_esc device type: Epson receipt printers.
// The printer driver (esc) serves it: printing, status and the cash drawer.
#include "printers/esc_int.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(epson_esc, 1, 0x66u, "Epson POS Printer", "Epson", 0x4100000u)

const char *const *QD_dev_mfi_protocols_epson_esc(void) {
    static const char *const list[] = {"com.epson.escpos-printer", nullptr};
    return list;
}

bool QD_dev_create_epson_esc(QD_t *h) {
    return esc_create(h, ESC_FAMILY_EPSON);
}

} // extern "C"
