// Descriptor and creation of the star_line device type: Star receipt printers.
// The printer driver (esc) serves it: printing, status and the cash drawer,
// and the barcode reader of the mPOP.
#include "printers/esc_int.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(star_line, 1, 0x66u, "Star POS Printer", "Star Micronics", 0x6100000u)

const char *const *QD_dev_mfi_protocols_star_line(void) {
    static const char *const list[] = {"com.starmicronics.line-printer", nullptr};
    return list;
}

bool QD_dev_create_star_line(QD_t *h) {
    return esc_create(h, ESC_FAMILY_STAR);
}

} // extern "C"
