// Descriptor and creation of the epe device type: Equinox terminals.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(epe, 2, 0x1c0u, "Equinox LUXE 6200m/8500i", "Equinox", 0xfff387u)

QD_API const char *const *QD_dev_ble_uuids_epe(void) {
    static const char *const list[] = {"0001", "0002", "0003", nullptr};
    return list;
}

QD_API bool QD_dev_create_epe(QD_t *h) {
    return qd::driver_create(h, {.separate_writes = true,
                                 .first_reconnect_delay_ms = 15000,
                                 .reconnect_interval_ms = 1000,
                                 .reconnect_attempts = 30,
                                 .reconnect_after_reboot = true});
}

} // extern "C"
