// Descriptor and creation of the spectrum_pro device type: ID TECH Spectrum Pro readers.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(spectrum_pro, 0, 0x3u, "ID TECH Spectrum Pro", "ID TECH", 0x6db205u)

QD_API const qd::hid_ids_t *QD_dev_hid_ids_spectrum_pro(void) {
    static const uint16_t pids0[] = {0x4010};
    static const qd::hid_ids_t ids[] = {{0x0ACD, pids0, 1}, {0, nullptr, 0}};
    return ids;
}

QD_API bool QD_dev_create_spectrum_pro(QD_t *h) {
    return qd::driver_create(h, {.baud = 115200,
                                 .separate_writes = true,
                                 .reconnect_interval_ms = 1000,
                                 .reconnect_attempts = 60,
                                 .reconnect_after_reboot = true});
}

} // extern "C"
