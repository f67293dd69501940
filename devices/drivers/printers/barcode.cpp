// The barcode scanner driver's core: creation for both scanner types, the
// slots and the link trace.  A scanner answers nothing, so the only
// operations are reading one barcode and the device information.
#include "printers/barcode_int.h"

#include "printers/esc_int.h"
#include "qd_driver_create.h"

#include <corlane/dict.h>

#include <cctype>

namespace {

void scanner_destroy_slot(QD_t *h) {
    delete barcode_data(h);
    if (h != nullptr) {
        h->driver_data = nullptr;
    }
}

uint32_t caps_slot(QD_t *) {
    return QD_CAP_BARCODEREAD;
}

// The answer is the device information as it stands; the flow then names
// the maker, which later answers hold.
QD_result_t scanner_info_slot(QD_t *h) {
    if (barcode_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    return qd::install(h, barcode_flow_info(h));
}

QD_result_t read_barcode_slot(QD_t *h) {
    if (barcode_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    return qd::install(h, barcode_flow_scan(h));
}

bool is_uuid(const std::string &s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != '-') {
            return false;
        }
    }
    return true;
}

QD_result_t setup_io_slot(QD_t *h, Q_io_t *io) {
    QD_barcode_data_t *d = barcode_data(h);
    if (d == nullptr || io == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (h->conn != QD_CONN_BLE && h->conn != QD_CONN_BLESRV) {
        return QD_RESULT_SUCCESS;
    }
    // Only a scanner whose route is known subscribes to it.
    if (!is_uuid(d->ble_service) || !is_uuid(d->ble_characteristic)) {
        return QD_RESULT_SUCCESS;
    }
    if (barcode_add_ble_layer(io, d) == nullptr) {
        return QD_RESULT_GENERICFAIL;
    }
    d->ble_state = BARCODE_BLE_ADDED;
    return QD_RESULT_SUCCESS;
}

} // namespace

extern "C" {

bool barcode_create(QD_t *h) {
    if (!qd::driver_create(h, {.baud = 115200, .serial_flags = 1})) {
        return false;
    }
    h->flow_control = 0;
    h->serial_mode = 0;
    h->driver_data = new QD_barcode_data_t{};
    h->slots.caps = caps_slot;
    h->slots.connected = escd::connected_slot;
    h->slots.destroy = scanner_destroy_slot;
    h->slots.info = scanner_info_slot;
    // The same trace lines as the printers.
    h->slots.trace = esc_trace;
    h->slots.setup_io = setup_io_slot;
    h->slots.read_barcode = read_barcode_slot;
    return true;
}

QD_barcode_data_t *barcode_data(QD_t *h) {
    return h != nullptr ? static_cast<QD_barcode_data_t *>(h->driver_data) : nullptr;
}

} // extern "C"
