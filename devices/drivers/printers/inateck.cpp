// Descriptor and creation of the inateck device type: Inateck barcode
// scanners, which on Bluetooth LE send their barcodes as notifications of
// one characteristic.
#include "printers/barcode_int.h"
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(inateck, 1, 0x1fu, "Inateck Barcode Scanner", "Inateck", 0x2000000u)

const qd::hid_ids_t *QD_dev_hid_ids_inateck(void) {
    static const uint16_t pids0[] = {0x020C};
    static const uint16_t pids1[] = {0x5750};
    static const qd::hid_ids_t ids[] = {{0x0581, pids0, 1}, {0x0483, pids1, 1}, {0, nullptr, 0}};
    return ids;
}

const char *const *QD_dev_ble_uuids_inateck(void) {
    static const char *const list[] = {"FEE7", nullptr};
    return list;
}

bool QD_dev_create_inateck(QD_t *h) {
    if (!barcode_create(h)) {
        return false;
    }
    QD_barcode_data_t *d = barcode_data(h);
    d->kind = BARCODE_KIND_INATECK;
    d->ble_service = "FEEA";
    d->ble_characteristic = "2AA1";
    return true;
}

} // extern "C"
