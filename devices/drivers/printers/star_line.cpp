// Descriptor and creation of the star_line device type: Star receipt printers.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(star_line, 1, 0x66u, "Star POS Printer", "Star Micronics", 0x6100000u)

QD_API const char *const *QD_dev_mfi_protocols_star_line(void) {
    static const char *const list[] = {"com.starmicronics.line-printer", nullptr};
    return list;
}

QD_API bool QD_dev_create_star_line(QD_t *h) {
    return qd::driver_create(h, {.baud = 19200, .serial_flags = 1});
}

} // extern "C"
