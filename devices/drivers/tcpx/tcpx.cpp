// Descriptor and creation of the tcpx device type: Ingenico terminals with the TCPX message set.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(tcpx, 3, 0x42u, "Ingenico iPP/iUN (TCPX-Canada)", "Ingenico", 0x65b30fu)

QD_API const qd::hid_ids_t *QD_dev_hid_ids_tcpx(void) {
    static const qd::hid_ids_t ids[] = {{0, nullptr, 0}};
    return ids;
}

QD_API bool QD_dev_create_tcpx(QD_t *h) {
    return qd::driver_create(h, {.baud = 9600,
                                 .serial_mode = 17, // 7E1
                                 .reconnect_interval_ms = 1000,
                                 .reconnect_attempts = 120,
                                 .reconnect_after_reboot = true,
                                 .fan_resend_ms = 2000});
}

} // extern "C"
