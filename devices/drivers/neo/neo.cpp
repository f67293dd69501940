// Descriptor and creation of the neo device type: ID TECH NEO readers.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(neo, 1, 0x9u, "ID Tech VP3300/VP5300", "ID Tech", 0x600007u)

QD_API const qd::hid_ids_t *QD_dev_hid_ids_neo(void) {
    static const uint16_t pids0[] = {0x3540, 0x4311, 0x4450, 0x4440, 0x4441, 0x3530, 0x4210, 0x4480, 0x4650};
    static const qd::hid_ids_t ids[] = {{0x0ACD, pids0, 9}, {0, nullptr, 0}};
    return ids;
}

QD_API const char *const *QD_dev_ble_uuids_neo(void) {
    static const char *const list[] = {"1820", "0783B03E-8535-B5A0-7140-A304D2495CB7", nullptr};
    return list;
}

QD_API bool QD_dev_create_neo(QD_t *h) {
    return qd::driver_create(h, {.baud = 115200,
                                 .first_reconnect_delay_ms = 3000,
                                 .reconnect_interval_ms = 500,
                                 .reconnect_attempts = 60,
                                 .reconnect_after_reboot = true});
}

} // extern "C"
