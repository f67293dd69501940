// The "NEO" I/O layer: hands the framework only whole NEO frames.  Below it
// lies a USB HID link (each report a lead byte and report size - 1 bytes of
// frame data), a Bluetooth LE link (writes and notifications on the
// reader's two characteristics), or any byte stream.  Above it every read
// gives whole frames, and every write is one whole message.
#include "neo/neo_int.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

const char *const BLE_SERVICE = "0783B03E-8535-B5A0-7140-A304D2495CB7";
const char *const BLE_WRITE_CHAR = "0783B03E-8535-B5A0-7140-A304D2495CBA";
const char *const BLE_READ_CHAR = "0783B03E-8535-B5A0-7140-A304D2495CB8";

struct NeoIo {
    uint32_t conn = 0;
    std::string error;
    bool error_set = false;
    size_t hid_out = 0, hid_in = 0; // 0 until the link is up
    bool sizes_known = false;
    uint8_t last_lead = 0;
    std::string hid_raw;  // input reports not yet taken
    std::string assembly; // bytes not yet split into frames
    std::string ready;    // whole frames for the layer above
    std::string report;   // the outgoing HID report not yet handed down
    std::string message;  // the outgoing message not yet handed down
    bool first_report = false;
    uint32_t protocol = NEO_PROTO_NEO2;
    bool ble_started = false;
    Q_io_meta_t ble_write{}, ble_read{};
};

NeoIo *state(Q_io_layer_t *l) {
    return static_cast<NeoIo *>(Q_io_layer_handle(l));
}

bool is_hid(const NeoIo *s) {
    return s->conn == QD_CONN_HID;
}
bool is_ble(const NeoIo *s) {
    return s->conn == QD_CONN_BLE;
}

void set_error(Q_io_layer_t *l, NeoIo *s, const std::string &text) {
    s->error = text.size() > 256 ? text.substr(0, 256) : text;
    s->error_set = true;
    Q_io_layer_set_error(l, s->error.c_str());
}

std::string below_error(Q_io_layer_t *l) {
    const char *e = Q_io_error(Q_io_layer_io(l));
    return e != nullptr && *e != '\0' ? e : "Failure";
}

void route(Q_io_meta_t &m, const char *characteristic) {
    std::snprintf(m.service_uuid, sizeof m.service_uuid, "%s", BLE_SERVICE);
    std::snprintf(m.characteristic_uuid, sizeof m.characteristic_uuid, "%s", characteristic);
}

// Moves every whole frame of the assembly buffer to the ready buffer;
// answers whether one was moved.  A length field over the limit is a false
// header: the search goes on after it.
bool split_frames(NeoIo *s) {
    static const char header[NEO_HEADER_LEN] = {'V', 'i', 'V', 'O', 't', 'e', 'c', 'h', '2', 0};
    bool moved = false;
    for (;;) {
        std::string &a = s->assembly;
        auto at = std::search(a.begin(), a.end(), header, header + NEO_HEADER_LEN);
        if (at == a.end()) {
            return moved;
        }
        a.erase(a.begin(), at);
        if (a.size() < 14) {
            return moved;
        }
        size_t len = static_cast<uint8_t>(a[12]) << 8 | static_cast<uint8_t>(a[13]);
        if (len > NEO_MAX_LEN) {
            a.erase(0, NEO_HEADER_LEN);
            continue;
        }
        if (a.size() < len + NEO_FRAME_FIXED) {
            return moved;
        }
        s->ready.append(a, 0, len + NEO_FRAME_FIXED);
        a.erase(0, len + NEO_FRAME_FIXED);
        moved = true;
    }
}

// Takes every whole input report buffered; answers whether a frame was
// completed.
bool take_reports(NeoIo *s) {
    bool moved = false;
    size_t size = s->hid_in;
    while (s->hid_raw.size() >= size) {
        auto lead = static_cast<uint8_t>(s->hid_raw[0]);
        std::string data = s->hid_raw.substr(1, size - 1);
        s->hid_raw.erase(0, size);
        bool unfinished = s->last_lead == 2 || s->last_lead == 3;
        if (lead == 1 || lead == 2) {
            // A new message: what was left of an unfinished one is dropped.
            if (unfinished) {
                s->assembly.clear();
            }
            s->assembly += data;
        } else if (lead == 3 || lead == 4) {
            if (unfinished) {
                s->assembly += data;
            }
        } else {
            s->assembly += data;
        }
        if ((lead == 1 || lead == 4) && split_frames(s)) {
            moved = true;
        }
        s->last_lead = lead;
    }
    return moved;
}

void fetch_sizes(Q_io_layer_t *l, NeoIo *s) {
    if (s->sizes_known) {
        return;
    }
    QD_hid_report_sizes(Q_io_layer_io(l), NEO_HID_DEFAULT_REPORT, &s->hid_in, &s->hid_out);
    s->sizes_known = true;
}

// Hands the outgoing message down; Q_IO_SUCCESS when all of it went,
// Q_IO_WOULDBLOCK when the rest waits for the next write-ready event.
int do_write(Q_io_layer_t *l, NeoIo *s) {
    const char *kind = QD_conn_to_string(s->conn);
    if (!is_hid(s)) {
        if (s->message.empty()) {
            return Q_IO_SUCCESS;
        }
        const Q_io_meta_t *meta = is_ble(s) ? &s->ble_write : nullptr;
        int r = Q_io_layer_write(l, s->message.data(), s->message.size(), meta);
        if (r == Q_IO_SUCCESS) {
            s->message.clear();
        } else if (r != Q_IO_WOULDBLOCK) {
            set_error(l, s, std::string("Error writing message to ") + kind + " layer: " + below_error(l));
        }
        return r;
    }
    for (;;) {
        if (s->report.empty()) {
            if (s->message.empty()) {
                return Q_IO_SUCCESS;
            }
            size_t size = s->hid_out, left = s->message.size();
            uint8_t lead = left >= size ? (s->first_report ? 2 : 3) : (s->first_report ? 1 : 4);
            size_t take = std::min(left, size - 1);
            s->report.assign(1, static_cast<char>(lead));
            s->report.append(s->message, 0, take);
            s->message.erase(0, take);
            s->report.resize(size, '\0');
            s->first_report = false;
        }
        int r = Q_io_layer_write(l, s->report.data(), s->report.size(), nullptr);
        if (r == Q_IO_SUCCESS) {
            s->report.clear();
            continue;
        }
        if (r != Q_IO_WOULDBLOCK) {
            set_error(l, s, std::string("Error writing packet to ") + kind + " layer: " + below_error(l));
        }
        return r;
    }
}

// Reads what the link below holds; answers whether a whole frame came, and
// false in *failed after a read error (stored).
bool do_read(Q_io_layer_t *l, NeoIo *s, bool *failed) {
    const char *kind = QD_conn_to_string(s->conn);
    bool moved = false;
    *failed = false;
    for (;;) {
        char buf[256];
        size_t got = 0;
        Q_io_meta_t meta{};
        int r = Q_io_layer_read(l, buf, sizeof buf, &got, is_ble(s) ? &meta : nullptr);
        if (r == Q_IO_SUCCESS) {
            if (got == 0) {
                continue; // a read of metadata only (the notify answer)
            }
            (is_hid(s) ? s->hid_raw : s->assembly).append(buf, got);
            if (is_hid(s)) {
                moved = take_reports(s) || moved;
            }
            continue;
        }
        if (r != Q_IO_WOULDBLOCK && r != Q_IO_DISCONNECT) {
            set_error(l, s,
                      std::string(is_hid(s) ? "Error reading packet from " : "Error reading message from ") +
                          kind + " layer: " + below_error(l));
            *failed = true;
        }
        break;
    }
    if (!is_hid(s)) {
        moved = split_frames(s) || moved;
    }
    return moved;
}

void start_ble(Q_io_layer_t *l, NeoIo *s) {
    if (s->ble_started) {
        return;
    }
    s->ble_started = true;
    route(s->ble_write, BLE_WRITE_CHAR);
    s->ble_write.write_type = Q_IO_BLE_WRITE_WITH_RESPONSE;
    route(s->ble_read, BLE_READ_CHAR);
    s->ble_read.write_type = Q_IO_BLE_WRITE_SET_NOTIFY;
    s->ble_read.notify = true;
    s->ble_read.meta_only = true;
    // Notifications of the read characteristic on: an empty write there.
    Q_io_layer_write(l, "", 0, &s->ble_read);
}

bool neo_init(Q_io_layer_t *) {
    return true;
}

int neo_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    NeoIo *s = state(l);
    *got = 0;
    if (s == nullptr || buf == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (s->ready.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    size_t n = std::min(len, s->ready.size());
    std::memcpy(buf, s->ready.data(), n);
    s->ready.erase(0, n);
    *got = n;
    return Q_IO_SUCCESS;
}

int neo_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *) {
    NeoIo *s = state(l);
    if (s == nullptr || (data == nullptr && len > 0)) {
        return Q_IO_INVALID;
    }
    if (!s->message.empty() || !s->report.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    if (is_hid(s)) {
        fetch_sizes(l, s);
    } else if (is_ble(s)) {
        start_ble(l, s);
    }
    s->message.assign(static_cast<const char *>(data), len);
    s->first_report = true;
    int r = do_write(l, s);
    return r == Q_IO_WOULDBLOCK ? Q_IO_SUCCESS : r;
}

int neo_process_event(Q_io_layer_t *l, Q_event_type_t *type) {
    NeoIo *s = state(l);
    if (s == nullptr) {
        if (*type == Q_EVENT_READ) {
            Q_io_layer_set_error(l,
                                 "Error reading message from NEO layer: invalid params for neo_io_do_read()");
            *type = Q_EVENT_ERROR;
        }
        return Q_IO_LAYER_PASS;
    }
    if (is_hid(s) && (*type == Q_EVENT_CONNECTED || *type == Q_EVENT_READ || *type == Q_EVENT_WRITE)) {
        fetch_sizes(l, s);
    }
    if (is_ble(s)) {
        start_ble(l, s);
    }
    if (*type == Q_EVENT_READ) {
        bool failed = false;
        bool moved = do_read(l, s, &failed);
        if (failed) {
            *type = Q_EVENT_ERROR;
            return Q_IO_LAYER_PASS;
        }
        return moved ? Q_IO_LAYER_PASS : Q_IO_LAYER_CONSUME;
    }
    if (*type == Q_EVENT_WRITE) {
        int r = do_write(l, s);
        if (r != Q_IO_SUCCESS && r != Q_IO_WOULDBLOCK) {
            *type = Q_EVENT_ERROR;
        }
    }
    return Q_IO_LAYER_PASS;
}

void neo_reset(Q_io_layer_t *l) {
    NeoIo *s = state(l);
    if (s == nullptr) {
        return;
    }
    uint32_t conn = s->conn;
    *s = NeoIo{};
    s->conn = conn;
}

void neo_unregister(Q_io_layer_t *) {}

void neo_destroy(void *handle) {
    delete static_cast<NeoIo *>(handle);
}

const char *neo_error(Q_io_layer_t *l) {
    NeoIo *s = state(l);
    return s != nullptr && s->error_set ? s->error.c_str() : nullptr;
}

} // namespace

extern "C" {

bool neo_io_parse(uint32_t conn, size_t report_size, const uint8_t *data, size_t len, Q_buf_t *frames) {
    if (frames == nullptr || (data == nullptr && len > 0)) {
        return false;
    }
    NeoIo s;
    s.conn = conn;
    s.hid_in = report_size != 0 ? report_size : NEO_HID_DEFAULT_REPORT;
    if (is_hid(&s)) {
        s.hid_raw.assign(reinterpret_cast<const char *>(data), len);
        take_reports(&s);
    } else {
        s.assembly.assign(reinterpret_cast<const char *>(data), len);
        split_frames(&s);
    }
    return Q_buf_add(frames, s.ready.data(), s.ready.size());
}

bool neo_add_io_layer(Q_io_t *io, uint32_t conn) {
    if (io == nullptr) {
        return false;
    }
    auto *s = new NeoIo;
    s->conn = conn;
    Q_io_layer_cbs_t cbs{};
    cbs.init = neo_init;
    cbs.read = neo_read;
    cbs.write = neo_write;
    cbs.process_event = neo_process_event;
    cbs.unregister = neo_unregister;
    cbs.reset = neo_reset;
    cbs.destroy = neo_destroy;
    cbs.error_message = neo_error;
    return Q_io_layer_add(io, "NEO", s, &cbs) != nullptr;
}

} // extern "C"
