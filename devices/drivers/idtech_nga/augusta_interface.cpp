// Descriptor and creation of the augusta device type: ID TECH Augusta readers.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(augusta, 0, 0x1u, "ID TECH Augusta", "ID TECH", 0x680005u)

QD_API const qd::hid_ids_t *QD_dev_hid_ids_augusta(void) {
    static const uint16_t pids0[] = {0x3820, 0x3920, 0x3410};
    static const qd::hid_ids_t ids[] = {{0x0ACD, pids0, 3}, {0, nullptr, 0}};
    return ids;
}

QD_API bool QD_dev_create_augusta(QD_t *h) {
    return qd::driver_create(h, {.separate_writes = true,
                                 .reconnect_interval_ms = 1000,
                                 .reconnect_attempts = 60,
                                 .reconnect_after_reboot = true});
}

} // extern "C"
