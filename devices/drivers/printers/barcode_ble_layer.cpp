// The "BARCODE BLE" layer of Inateck scanners: on connect it asks for
// notifications of the scanner's characteristic and waits at most 5000 ms
// for the first of them; notifications of that route are the barcode text,
// anything else the link reads is dropped.  The scanner takes no commands,
// so writes from above are taken and dropped.  ERROR and DISCONNECTED still
// pass upward: the framework learns from them that the scanner is gone.
#include "printers/barcode_int.h"

#include "qd_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Sits between the BLE link and the barcode driver and turns notifications of one characteristic
// into a plain byte stream. ble_init prepares the route, the connect event subscribes to it and
// starts the wait timer, read events collect matching bytes in rx, and ble_read hands them upward.
// Failures are kept in error and go up as Q_EVENT_ERROR. The timer lives from connect to
// disconnect, and the event handlers also write the connection state into the driver's data.
struct QD_barcode_ble_t {
    // Borrowed from the driver: ble_destroy does not delete it, and it must outlive the layer
    // because the event handlers write to it.
    QD_barcode_data_t *data = nullptr;
    Q_io_layer_t *layer = nullptr;
    Q_io_meta_t subscribe{};
    Q_io_meta_t read{};
    // Barcode bytes received but not yet taken by ble_read.
    std::string rx;
    // Owns the text that ble_error returns a pointer into, so that pointer holds only until the
    // next change.
    std::string error;
    Q_event_timer_t *wait_timer = nullptr;
};

namespace {

constexpr size_t ERROR_MAX = 256;
constexpr size_t PIECE = 256;

QD_barcode_ble_t *ble(Q_io_layer_t *l) {
    return l != nullptr ? static_cast<QD_barcode_ble_t *>(Q_io_layer_handle(l)) : nullptr;
}

// Records text as the layer's error and tells the layers above.
void raise_error(QD_barcode_ble_t *b, const std::string &text) {
    b->error = text.substr(0, ERROR_MAX - 1);
    Q_io_layer_set_error(b->layer, b->error.c_str());
    Q_io_layer_raise(b->layer, Q_EVENT_ERROR);
}

// Clearing the pointer lets disconnect, unregister and destroy each call this in turn, and makes
// the next connect create a new timer.
void drop_timer(QD_barcode_ble_t *b) {
    if (b->wait_timer != nullptr) {
        Q_event_timer_remove(b->wait_timer);
        b->wait_timer = nullptr;
    }
}

// Keeps the timer for reuse, unlike drop_timer.
void stop_wait_timer(QD_barcode_ble_t *b) {
    if (b->wait_timer != nullptr) {
        Q_event_timer_stop(b->wait_timer);
    }
}

void on_wait_timer(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *b = static_cast<QD_barcode_ble_t *>(arg);
    stop_wait_timer(b);
    // The timer runs outside ble_event, so there is no event type to rewrite and the error has to
    // be raised explicitly.
    raise_error(b, "Timeout waiting for reader");
}

// UUIDs are compared without regard to case, as their hex digits may be written either way.
bool route_of(const Q_io_meta_t &m, const Q_io_meta_t &want) {
    return strcasecmp(m.service_uuid, want.service_uuid) == 0 &&
           strcasecmp(m.characteristic_uuid, want.characteristic_uuid) == 0;
}

bool ble_init(Q_io_layer_t *l) {
    QD_barcode_ble_t *b = ble(l);
    b->layer = l;
    std::snprintf(b->read.service_uuid, sizeof b->read.service_uuid, "%s", b->data->ble_service.c_str());
    std::snprintf(b->read.characteristic_uuid, sizeof b->read.characteristic_uuid, "%s",
                  b->data->ble_characteristic.c_str());
    b->read.read_type = Q_IO_BLE_READ_DATA;
    // The copy must come after the route is filled in. It then becomes a write without payload
    // that only switches notifications on.
    b->subscribe = b->read;
    b->subscribe.meta_only = true;
    b->subscribe.notify = true;
    b->subscribe.write_type = Q_IO_BLE_WRITE_SET_NOTIFY;
    return true;
}

int on_connected(Q_io_layer_t *l, QD_barcode_ble_t *b, Q_event_type_t *type) {
    b->data->ble_state = BARCODE_BLE_CONNECTED;
    if (b->wait_timer == nullptr) {
        // If no timer can be made, the connection still goes on, only without a limit on the wait.
        b->wait_timer = Q_event_timer_add(Q_io_get_loop(Q_io_layer_io(l)), on_wait_timer, b);
        if (b->wait_timer != nullptr) {
            Q_event_timer_set_firecount(b->wait_timer, 1);
        }
    }
    int r = Q_io_layer_write(l, nullptr, 0, &b->subscribe);
    // Any other outcome, Q_IO_WOULDBLOCK included, turns the connect event into an error for the
    // layers above, and the timer is not started.
    if (r != Q_IO_SUCCESS) {
        const char *e = Q_io_error(Q_io_layer_io(l));
        b->error = qd::format("Error after connecting scanner: %s",
                              e != nullptr && *e != '\0' ? e : Q_io_result_to_str(r))
                       .substr(0, ERROR_MAX - 1);
        Q_io_layer_set_error(l, b->error.c_str());
        *type = Q_EVENT_ERROR;
        return Q_IO_LAYER_PASS;
    }
    // A wait already under way is not started afresh.
    if (b->wait_timer != nullptr && !Q_event_timer_get_status(b->wait_timer)) {
        Q_event_timer_start(b->wait_timer, BARCODE_BLE_WAIT_MS);
    }
    return Q_IO_LAYER_PASS;
}

int on_read(Q_io_layer_t *l, QD_barcode_ble_t *b, Q_event_type_t *type) {
    // Any read shows the scanner is there.
    stop_wait_timer(b);
    b->data->ble_state = BARCODE_BLE_READING;
    bool data = false;
    char buf[PIECE];
    // Reads until the link has nothing more, so several notifications can be gathered under one
    // read event.
    for (;;) {
        size_t got = 0;
        Q_io_meta_t meta{};
        int r = Q_io_layer_read(l, buf, sizeof buf, &got, &meta);
        if (r == Q_IO_WOULDBLOCK) {
            break;
        }
        if (r != Q_IO_SUCCESS) {
            const char *e = Q_io_error(Q_io_layer_io(l));
            b->error = qd::format("Error reading message: %s",
                                  e != nullptr && *e != '\0' ? e : Q_io_result_to_str(r))
                           .substr(0, ERROR_MAX - 1);
            Q_io_layer_set_error(l, b->error.c_str());
            *type = Q_EVENT_ERROR;
            // Bytes gathered before the failure stay in rx until they are read or ble_reset clears
            // them.
            return Q_IO_LAYER_PASS;
        }
        if (meta.meta_only || meta.read_type != Q_IO_BLE_READ_DATA || !route_of(meta, b->read)) {
            continue;
        }
        if (got == 0) {
            continue;
        }
        b->rx.append(buf, got);
        data = true;
    }
    // When nothing matched, the event stops here, so the layers above are not woken to find no
    // data.
    return data ? Q_IO_LAYER_PASS : Q_IO_LAYER_CONSUME;
}

int ble_event(Q_io_layer_t *l, Q_event_type_t *type) {
    QD_barcode_ble_t *b = ble(l);
    if (b == nullptr || Q_io_layer_io(l) == nullptr) {
        if (b != nullptr) {
            b->error = "Invalid handle/io";
            Q_io_layer_set_error(l, b->error.c_str());
        }
        *type = Q_EVENT_ERROR;
        return Q_IO_LAYER_PASS;
    }
    switch (*type) {
    case Q_EVENT_CONNECTED:
        return on_connected(l, b, type);
    case Q_EVENT_READ:
        return on_read(l, b, type);
    case Q_EVENT_ERROR: {
        const char *e = Q_io_error(Q_io_layer_io(l));
        if (e != nullptr && *e != '\0') {
            // An empty link error leaves the text recorded earlier in place.
            b->error = std::string(e).substr(0, ERROR_MAX - 1);
        }
        stop_wait_timer(b);
        return Q_IO_LAYER_PASS;
    }
    case Q_EVENT_DISCONNECTED:
        drop_timer(b);
        return Q_IO_LAYER_PASS;
    default:
        return Q_IO_LAYER_PASS;
    }
}

// Hands out as much as fits and keeps the rest: with 300 bytes waiting and room for 256, the first
// call gives 256, the second 44, the third Q_IO_WOULDBLOCK. The meta argument is not filled in.
int ble_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    QD_barcode_ble_t *b = ble(l);
    *got = 0;
    if (buf == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (b->rx.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    size_t n = std::min(len, b->rx.size());
    std::memcpy(buf, b->rx.data(), n);
    b->rx.erase(0, n);
    *got = n;
    return Q_IO_SUCCESS;
}

// The scanner takes no commands.
int ble_write(Q_io_layer_t *, const void *, size_t, const Q_io_meta_t *) {
    // Success for any length lets a writer above carry on as if the data had gone out.
    return Q_IO_SUCCESS;
}

const char *ble_error(Q_io_layer_t *l) {
    QD_barcode_ble_t *b = ble(l);
    return b == nullptr || b->error.empty() ? nullptr : b->error.c_str();
}

void ble_reset(Q_io_layer_t *l) {
    QD_barcode_ble_t *b = ble(l);
    stop_wait_timer(b);
    // Leftover bytes would otherwise become the start of the next barcode.
    b->rx.clear();
    b->error.clear();
}

void ble_unregister(Q_io_layer_t *l) {
    drop_timer(ble(l));
}

void ble_destroy(void *handle) {
    auto *b = static_cast<QD_barcode_ble_t *>(handle);
    drop_timer(b);
    delete b;
}

} // namespace

extern "C" {

Q_io_layer_t *barcode_add_ble_layer(Q_io_t *io, QD_barcode_data_t *d) {
    if (io == nullptr || d == nullptr) {
        return nullptr;
    }
    Q_io_layer_cbs_t cbs{};
    cbs.init = ble_init;
    cbs.read = ble_read;
    cbs.write = ble_write;
    cbs.process_event = ble_event;
    cbs.reset = ble_reset;
    cbs.unregister = ble_unregister;
    cbs.destroy = ble_destroy;
    cbs.error_message = ble_error;
    auto *b = new QD_barcode_ble_t;
    // Has to be set before the layer is added, because ble_init reads the route from it.
    b->data = d;
    return Q_io_layer_add(io, "BARCODE BLE", b, &cbs);
}

} // extern "C"
