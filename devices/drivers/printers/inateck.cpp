// Descriptor and creation of the inateck device type: Inateck barcode scanners.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(inateck, 1, 0x1fu, "Inateck Barcode Scanner", "Inateck", 0x2000000u)

QD_API const qd::hid_ids_t *QD_dev_hid_ids_inateck(void) {
    static const uint16_t pids0[] = {0x020C};
    static const uint16_t pids1[] = {0x5750};
    static const qd::hid_ids_t ids[] = {{0x0581, pids0, 1}, {0x0483, pids1, 1}, {0, nullptr, 0}};
    return ids;
}

QD_API const char *const *QD_dev_ble_uuids_inateck(void) {
    static const char *const list[] = {"FEE7", nullptr};
    return list;
}

QD_API bool QD_dev_create_inateck(QD_t *h) {
    return qd::driver_create(h, {.baud = 115200, .serial_flags = 1});
}

} // extern "C"
