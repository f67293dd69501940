// Descriptor and creation of the xpi device type: Verifone terminals with the XPI application.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(xpi, 1, 0xc2u, "Verifone XPI", "Verifone", 0x65ff07u)

QD_API bool QD_dev_create_xpi(QD_t *h) {
    return qd::driver_create(h, {.baud = 115200,
                                 .separate_writes = true,
                                 .reconnect_interval_ms = 1000,
                                 .reconnect_attempts = 60,
                                 .reconnect_after_reboot = true});
}

} // extern "C"
