// Descriptor and creation of the seiko device type: Seiko receipt printers.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(seiko, 1, 0x66u, "Seiko POS Printer", "Seiko", 0x4100000u)

QD_API const char *const *QD_dev_mfi_protocols_seiko(void) {
    static const char *const list[] = {"com.seiko.pos-printer", nullptr};
    return list;
}

QD_API bool QD_dev_create_seiko(QD_t *h) {
    return qd::driver_create(h, {.baud = 19200, .serial_flags = 1});
}

} // extern "C"
