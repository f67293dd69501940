// The barcode scanner driver shared by the generic_barcode and inateck
// device types: its record, the Bluetooth LE layer of Inateck scanners and
// the flows.  Scanners only send: each barcode is a text line.  Internal to
// the library.
#ifndef KESTRIX_BARCODE_INT_H
#define KESTRIX_BARCODE_INT_H

#include "qd_handle.h"

#include <corlane/io.h>
#include <corlane/sm.h>

#include <cstddef>
#include <string>

enum { BARCODE_KIND_GENERIC = 0, BARCODE_KIND_INATECK = 1 };

// The BLE layer's progress (ble_state).
enum { BARCODE_BLE_ADDED = 1, BARCODE_BLE_CONNECTED = 2, BARCODE_BLE_READING = 3 };

// The longest barcode read; a longer line is cut here.
#define BARCODE_MAX_LEN 255
// How long a BLE scanner may stay quiet after the link came up (ms).
#define BARCODE_BLE_WAIT_MS 5000

// One per handle, made at creation, freed by the destroy slot.
struct QD_barcode_data_t {
    int kind;
    int ble_state;
    // The GATT route of the scanner's barcodes; empty: no BLE layer.
    std::string ble_service;
    std::string ble_characteristic;
};

extern "C" {

// Fills the slots, the driver record and the link settings of a scanner;
// false without a handle.
bool barcode_create(QD_t *h);
QD_barcode_data_t *barcode_data(QD_t *h);

// Adds the "BARCODE BLE" layer on top of io for the scanner of d; NULL when
// it cannot.
Q_io_layer_t *barcode_add_ble_layer(Q_io_t *io, QD_barcode_data_t *d);

// ---- flows (barcode_flow_scan, barcode_flow_info) ----
Q_state_machine_t *barcode_flow_scan(QD_t *h);
Q_state_machine_t *barcode_flow_info(QD_t *h);
}

#endif
