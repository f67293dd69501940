// Descriptor and creation of the xpi device type: Verifone terminals with the XPI application.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(xpi, 1, 0xc2u, "Verifone XPI", "Verifone", 0x65ff07u)

QD_API bool QD_dev_create_xpi(QD_t *h) {
    if (h == nullptr) {
        return false;
    }
    h->slots = QD_slots_t{};
    h->flow_control = 0;
    h->serial_mode = 0;
    h->baud = 115200;
    h->reconnect_interval_ms = 1000;
    h->reconnect_attempts = 60;
    h->reconnect_after_reboot = true;
    h->separate_writes = true;
    return true;
}

} // extern "C"
