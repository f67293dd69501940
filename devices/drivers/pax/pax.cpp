// Descriptor and creation of the pax device type: PAX terminals.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_API int QD_dev_messaging_type_pax(void) {
    return 1;
}

QD_API bool QD_dev_pax_can_sdk(void) {
    return false;
}

QD_API uint32_t QD_dev_conns_pax(void) {
    // SDK connections only where the terminal SDK is present.
    return QD_dev_pax_can_sdk() ? 0x2c2u : 0xc2u;
}

// No terminal SDK on this platform: an SDK connection always fails.
QD_API int QD_dev_pax_sdk_create(Q_io_t **io) {
    if (io != nullptr) {
        *io = nullptr;
    }
    return QD_RESULT_DEVICE_UNSUPPORTED;
}

QD_API const char *QD_dev_model_pax(void) {
    return "PAX Q30/A60 BroadPOS P2PE";
}

QD_API const char *QD_dev_manuf_pax(void) {
    return "PAX Technology";
}

QD_API uint32_t QD_dev_generic_capabilities_pax(void) {
    return 0xf5f787u;
}

QD_API bool QD_dev_create_pax(QD_t *h) {
    return qd::driver_create(h, {.baud = 9600,
                                 .separate_writes = true,
                                 .reconnect_interval_ms = 1000,
                                 .reconnect_attempts = 60,
                                 .reconnect_after_reboot = true});
}

} // extern "C"
