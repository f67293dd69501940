// Descriptor and creation of the xpi device type: Verifone terminals with the XPI application.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_drivers.h"

extern "C" {

QD_API int QD_dev_messaging_type_xpi(void) {
    return 1;
}

QD_API uint32_t QD_dev_conns_xpi(void) {
    return 0xc2u;
}

QD_API const char *QD_dev_model_xpi(void) {
    return "Verifone XPI";
}

QD_API const char *QD_dev_manuf_xpi(void) {
    return "Verifone";
}

QD_API uint32_t QD_dev_generic_capabilities_xpi(void) {
    return 0x65ff07u;
}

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
