// Descriptor and creation of the upp device type: Ingenico terminals with the UPP application.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(upp, 3, 0x1e6u, "Ingenico Lane/Move/Link (UPP)", "Ingenico", 0x1fffff7u)

QD_API const char *const *QD_dev_bluetooth_uuids_upp(void) {
    static const char *const list[] = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
    return list;
}

QD_API const char *const *QD_dev_mfi_protocols_upp(void) {
    static const char *const list[] = {"com.ingenico.upp-terminal", nullptr};
    return list;
}

QD_API bool QD_dev_create_upp(QD_t *h) {
    if (h == nullptr) {
        return false;
    }
    h->slots = QD_slots_t{};
    h->reconnect_interval_ms = 1000;
    h->reconnect_attempts = 600;
    h->reconnect_after_reboot = true;
    h->baud = 115200;
    h->flow_control = 0;
    h->serial_mode = 0;
    h->fan_resend_ms = 3000;
    return true;
}

} // extern "C"
