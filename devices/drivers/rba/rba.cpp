// Descriptor and creation of the rba device type: Ingenico terminals with the RBA application.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(rba, 3, 0x167u, "Ingenico iSC/iPP/iUN/iSMP (RBA)", "Ingenico", 0x1ffffe7u)

QD_API const qd::hid_ids_t *QD_dev_hid_ids_rba(void) {
    static const uint16_t pids0[] = {0x0071, 0x0072, 0x0073, 0x0074, 0x0076};
    static const qd::hid_ids_t ids[] = {{0x0B00, pids0, 5}, {0, nullptr, 0}};
    return ids;
}

QD_API const char *const *QD_dev_bluetooth_uuids_rba(void) {
    static const char *const list[] = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
    return list;
}

QD_API const char *const *QD_dev_mfi_protocols_rba(void) {
    static const char *const list[] = {"com.ingenico.rba-terminal", nullptr};
    return list;
}

QD_API bool QD_dev_create_rba(QD_t *h) {
    if (h == nullptr) {
        return false;
    }
    h->slots = QD_slots_t{};
    h->reconnect_interval_ms = 1000;
    h->reconnect_attempts = 210;
    h->reconnect_after_reboot = true;
    h->baud = 115200;
    h->flow_control = 0;
    h->serial_mode = 0;
    h->fan_resend_ms = 3000;
    return true;
}

} // extern "C"
