// Descriptor and creation of the cros device type: BBPOS readers over the CROS channel protocol.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(cros, 1, 0x3du, "BBPos Chipper 2X BT / WisePad 2/3S", "BBPos", 0x45e107u)

QD_API const qd::hid_ids_t *QD_dev_hid_ids_cros(void) {
    static const uint16_t pids0[] = {0x5750};
    static const uint16_t pids1[] = {0x0101};
    static const qd::hid_ids_t ids[] = {{0x2C69, pids0, 1}, {0x15A2, pids1, 1}, {0, nullptr, 0}};
    return ids;
}

QD_API const char *const *QD_dev_bluetooth_uuids_cros(void) {
    static const char *const list[] = {"00001101-0000-1000-8000-00805F9B34FB", nullptr};
    return list;
}

QD_API const char *const *QD_dev_ble_uuids_cros(void) {
    static const char *const list[] = {"FFA0", nullptr};
    return list;
}

QD_API const char *const *QD_dev_mfi_protocols_cros(void) {
    static const char *const list[] = {"com.bbpos.cros-reader", nullptr};
    return list;
}

QD_API bool QD_dev_create_cros(QD_t *h) {
    return qd::driver_create(h, {.baud = 115200, .separate_writes = true});
}

} // extern "C"
