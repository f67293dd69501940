// Descriptor and creation of the generic_barcode device type: barcode
// scanners of any make that send each barcode as a text line.
#include "printers/barcode_int.h"
#include "qd_driver_create.h"
#include "qd_drivers.h"

extern "C" {

QD_DRIVER_DESCRIPTOR(generic_barcode, 1, 0x47u, "Generic Barcode Scanner", "Generic", 0x2000000u)

const qd::hid_ids_t *QD_dev_hid_ids_generic_barcode(void) {
    static const uint16_t pids0[] = {0x020C};
    static const uint16_t pids1[] = {0x5750};
    static const uint16_t pids2[] = {0x0CD3, 0x0CCF};
    static const qd::hid_ids_t ids[] = {
        {0x0581, pids0, 1}, {0x0483, pids1, 1}, {0x0C2E, pids2, 2}, {0, nullptr, 0}};
    return ids;
}

bool QD_dev_create_generic_barcode(QD_t *h) {
    return barcode_create(h);
}

} // extern "C"
