// The EPE_BLE link: HTTP over one GATT characteristic.  On connect the
// layer writes the pairing request, asks for notifications on the first
// WRITE, and tells the layers above of the connection only once the
// terminal confirms the notification state.
#include "epe/epe_int.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char *const SERVICE = "6E400001-B5A3-F393-E0A9-E50E24DC0511";
const char *const CHARACTERISTIC = "6E401001-B5A3-F393-E0A9-E50E24DC0511";
const char *const PAIRING = "GET /cgi-bin/page/event?timeout=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

// State of one layer. Only subscribed decides whether the layers above may exchange data:
// ble_write refuses until it is set, and READ events stop here.
struct Ble {
    Q_io_layer_t *layer = nullptr;
    Q_io_meta_t meta{};
    // Bytes ble_event has drained from the link and ble_read has not yet handed up.
    std::string rx;
    // At most one message waits here. ble_write takes no new one until ble_flush has emptied it.
    std::string tx;
    std::string error;
    bool subscribed = false;
};

Ble *ble(Q_io_layer_t *l) {
    return static_cast<Ble *>(Q_io_layer_handle(l));
}

void ble_set_error(Ble *b, const std::string &text) {
    // Cuts the text to leave one byte of LAYER_ERROR_MAX for the terminator.
    b->error = text.substr(0, epe::LAYER_ERROR_MAX - 1);
    Q_io_layer_set_error(b->layer, b->error.c_str());
}

// Writes tx below, dropping what was taken: the write's result.
int ble_flush(Ble *b) {
    if (b->tx.empty()) {
        return Q_IO_SUCCESS;
    }
    // All or nothing: success clears the whole buffer, while any other result keeps every byte, so
    // a later flush starts again from the first one.
    int r = Q_io_layer_write(b->layer, b->tx.data(), b->tx.size(), &b->meta);
    if (r == Q_IO_SUCCESS) {
        b->tx.clear();
    }
    return r;
}

// WOULDBLOCK is no failure, since the bytes stay in tx for the next WRITE event.
bool critical(int r) {
    return r != Q_IO_SUCCESS && r != Q_IO_WOULDBLOCK;
}

bool ble_init(Q_io_layer_t *l) {
    Ble *b = ble(l);
    b->layer = l;
    // This meta is the template for every write, so each one names the same service and
    // characteristic.
    std::snprintf(b->meta.service_uuid, sizeof b->meta.service_uuid, "%s", SERVICE);
    std::snprintf(b->meta.characteristic_uuid, sizeof b->meta.characteristic_uuid, "%s", CHARACTERISTIC);
    b->meta.write_type = Q_IO_BLE_WRITE_PLAIN;
    return true;
}

int ble_event(Q_io_layer_t *l, Q_event_type_t *type) {
    Ble *b = ble(l);
    switch (*type) {
    case Q_EVENT_CONNECTED: {
        b->subscribed = false;
        b->tx = PAIRING;
        int r = ble_flush(b);
        if (r != Q_IO_SUCCESS) {
            ble_set_error(b, std::string("Error writing initial pairing message: ") + Q_io_result_to_str(r));
            *type = Q_EVENT_ERROR;
            return Q_IO_LAYER_PASS;
        }
        // Held back here; the READ case raises CONNECTED again once the notification state
        // arrives.
        return Q_IO_LAYER_CONSUME;
    }
    case Q_EVENT_WRITE: {
        if (!b->subscribed) {
            // Works on a copy, because setting these flags in b->meta would turn later data writes
            // into subscription requests.
            Q_io_meta_t sub = b->meta;
            sub.meta_only = true;
            sub.notify = true;
            sub.write_type = Q_IO_BLE_WRITE_SET_NOTIFY;
            Q_io_layer_write(b->layer, nullptr, 0, &sub);
            return Q_IO_LAYER_CONSUME;
        }
        int r = ble_flush(b);
        if (critical(r)) {
            ble_set_error(b, std::string("Error writing data: ") + Q_io_result_to_str(r));
            *type = Q_EVENT_ERROR;
            return Q_IO_LAYER_PASS;
        }
        // Passing WRITE up invites a new message, which ble_write would refuse while tx still
        // holds bytes.
        return b->tx.empty() ? Q_IO_LAYER_PASS : Q_IO_LAYER_CONSUME;
    }
    case Q_EVENT_READ: {
        bool connected_now = false, data = false;
        char buf[256];
        for (;;) {
            size_t got = 0;
            // Fresh for each read, so the read type of the previous one cannot carry over.
            Q_io_meta_t meta{};
            int r = Q_io_layer_read(b->layer, buf, sizeof buf, &got, &meta);
            if (r == Q_IO_WOULDBLOCK) {
                break;
            }
            if (r != Q_IO_SUCCESS) {
                ble_set_error(b, std::string("Error reading data: ") + Q_io_result_to_str(r));
                *type = Q_EVENT_ERROR;
                return Q_IO_LAYER_PASS;
            }
            // Tested before the empty-read check below, as a state report without payload would
            // otherwise end the loop and leave later data unread.
            if (meta.read_type == Q_IO_BLE_READ_NOTIFY_STATE) {
                // A repeated state report is skipped, so one connection announces CONNECTED upward
                // only once.
                if (!b->subscribed) {
                    b->subscribed = true;
                    connected_now = true;
                }
                continue;
            }
            if (got == 0) {
                break;
            }
            b->rx.append(buf, got);
            data = true;
        }
        // One event carries one type. If a state report and then 40 bytes arrive in the same pass,
        // this event becomes CONNECTED and a separate READ is raised for the 40 bytes in rx.
        if (connected_now) {
            *type = Q_EVENT_CONNECTED;
            if (data) {
                Q_io_layer_raise(l, Q_EVENT_READ);
            }
            return Q_IO_LAYER_PASS;
        }
        return data && b->subscribed ? Q_IO_LAYER_PASS : Q_IO_LAYER_CONSUME;
    }
    case Q_EVENT_ERROR: {
        const char *e = Q_io_error(Q_io_layer_io(l));
        // With no text from the io, the message stored earlier stays.
        if (e != nullptr && *e != '\0') {
            b->error = std::string(e).substr(0, epe::LAYER_ERROR_MAX - 1);
        }
        return Q_IO_LAYER_PASS;
    }
    default:
        return Q_IO_LAYER_PASS;
    }
}

int ble_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    Ble *b = ble(l);
    *got = 0;
    if (buf == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (b->rx.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    // A short buffer gets the front part and the rest stays: with 300 bytes in rx and a len of
    // 256, the calls return 256, then 44, then WOULDBLOCK.
    size_t n = std::min(len, b->rx.size());
    std::memcpy(buf, b->rx.data(), n);
    b->rx.erase(0, n);
    *got = n;
    return Q_IO_SUCCESS;
}

int ble_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *) {
    Ble *b = ble(l);
    if (data == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (!b->subscribed || !b->tx.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    // Copied before sending, so a retry does not depend on the caller's buffer.
    b->tx.assign(static_cast<const char *>(data), len);
    int r = ble_flush(b);
    // What the link cannot take yet stays in tx and counts as taken.
    return critical(r) ? r : Q_IO_SUCCESS;
}

const char *ble_error(Q_io_layer_t *l) {
    Ble *b = ble(l);
    // The pointer refers to the layer's own string and holds only until error changes or the layer
    // is destroyed.
    return b->error.empty() ? nullptr : b->error.c_str();
}

void ble_unregister(Q_io_layer_t *) {}

void ble_destroy(void *handle) {
    delete static_cast<Ble *>(handle);
}

} // namespace

extern "C" {

Q_io_layer_t *QD_epe_add_ble_layer(Q_io_t *io) {
    if (io == nullptr) {
        return nullptr;
    }
    Q_io_layer_cbs_t cbs{};
    cbs.init = ble_init;
    cbs.read = ble_read;
    cbs.write = ble_write;
    cbs.process_event = ble_event;
    cbs.unregister = ble_unregister;
    cbs.destroy = ble_destroy;
    cbs.error_message = ble_error;
    // The new Ble becomes the layer's handle, which ble() casts back and ble_destroy deletes.
    return Q_io_layer_add(io, "EPE_BLE", new Ble, &cbs);
}

} // extern "C"
