// The USB HID layer of RBA terminals ("INGENICOHID"): each report carries
// 0x02, a length byte and that many bytes of the byte stream, zero-filled
// to the report size.  Above the layer the link reads and writes like a
// serial line.
#include "rba/rba_int.h"

#include <corlane/common.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The report size of a link that gives none.
constexpr size_t default_report = 32;

struct HidLayer {
    Q_parser_t *rx = nullptr;
    bool sized = false; // the link was asked its report sizes
    size_t in_size = 0, out_size = 0;
    size_t in_limit = 0, out_limit = 0;
    std::vector<uint8_t> in_buf, out_buf;
    std::string error;
};

HidLayer *state(Q_io_layer_t *l) {
    return static_cast<HidLayer *>(Q_io_layer_handle(l));
}

bool hid_init(Q_io_layer_t *) {
    return true;
}

// The link knows its report sizes once it is connected: they are asked
// then (or at the first read or write, whichever comes first), once.
void size_reports(Q_io_layer_t *l, HidLayer *s) {
    if (s->sized) {
        return;
    }
    s->sized = true;
    QD_hid_report_sizes(Q_io_layer_io(l), default_report, &s->in_size, &s->out_size);
    s->in_limit = s->in_size - 2;
    // The length byte counts at most 255 payload bytes.
    s->out_limit = s->out_size - 2 > 255 ? 255 : s->out_size - 2;
    s->in_buf.assign(s->in_size, 0);
    s->out_buf.assign(s->out_size, 0);
}

// Pulls every whole input report the link below holds.
void pull(Q_io_layer_t *l, HidLayer *s) {
    for (;;) {
        size_t got = 0;
        int r = Q_io_layer_read(l, s->in_buf.data(), s->in_buf.size(), &got, nullptr);
        if (r != Q_IO_SUCCESS || got == 0) {
            break;
        }
        Q_parser_append(s->rx, s->in_buf.data(), got);
        std::fill(s->in_buf.begin(), s->in_buf.end(), 0);
    }
}

// The length byte of every whole report buffered: 0, or more than a report
// can carry, means the link is out of step and nothing after it can be
// trusted.
bool reports_sound(Q_io_layer_t *l, HidLayer *s) {
    size_t n = Q_parser_len(s->rx);
    const uint8_t *d = Q_parser_data(s->rx);
    for (size_t off = 0; off + s->in_size <= n; off += s->in_size) {
        size_t len = d[off + 1];
        if (len == 0 || len > s->in_limit) {
            s->error = "HID report length " + std::to_string(len) + " is invalid";
            Q_io_layer_set_error(l, s->error.c_str());
            return false;
        }
    }
    return true;
}

int hid_process_event(Q_io_layer_t *l, Q_event_type_t *type) {
    HidLayer *s = state(l);
    if (*type == Q_EVENT_CONNECTED || *type == Q_EVENT_READ || *type == Q_EVENT_WRITE) {
        size_reports(l, s);
    }
    if (*type != Q_EVENT_READ) {
        return Q_IO_LAYER_PASS;
    }
    pull(l, s);
    if (!reports_sound(l, s)) {
        Q_parser_clear(s->rx);
        *type = Q_EVENT_ERROR;
        return Q_IO_LAYER_PASS;
    }
    return Q_parser_is_empty(s->rx) ? Q_IO_LAYER_CONSUME : Q_IO_LAYER_PASS;
}

int hid_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    HidLayer *s = state(l);
    size_reports(l, s);
    *got = 0;
    if (len < s->in_limit) {
        return Q_IO_INVALID;
    }
    if (Q_parser_len(s->rx) < s->in_size) {
        return Q_IO_WOULDBLOCK;
    }
    uint8_t n = 0;
    Q_parser_peek_byte(s->rx, 1, &n);
    if (n == 0 || n > s->in_limit) {
        s->error = "HID report length " + std::to_string(n) + " is invalid";
        Q_io_layer_set_error(l, s->error.c_str());
        Q_parser_clear(s->rx);
        return Q_IO_ERROR;
    }
    std::memcpy(buf, Q_parser_data(s->rx) + 2, n);
    Q_parser_consume(s->rx, s->in_size);
    *got = n;
    // The caller reads again until it is told to wait, so a second report
    // already buffered is taken by its next read.
    return Q_IO_SUCCESS;
}

int hid_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *meta) {
    HidLayer *s = state(l);
    size_reports(l, s);
    const auto *p = static_cast<const uint8_t *>(data);
    size_t off = 0;
    while (off < len) {
        size_t n = len - off < s->out_limit ? len - off : s->out_limit;
        std::fill(s->out_buf.begin(), s->out_buf.end(), 0);
        s->out_buf[0] = 0x02;
        s->out_buf[1] = static_cast<uint8_t>(n);
        std::memcpy(s->out_buf.data() + 2, p + off, n);
        int r = Q_io_layer_write(l, s->out_buf.data(), s->out_buf.size(), meta);
        if (r != Q_IO_SUCCESS) {
            // Reports already sent cannot be taken back: a partial message
            // is an error, not a wait.
            return off == 0 ? r : Q_IO_ERROR;
        }
        off += n;
    }
    return Q_IO_SUCCESS;
}

void hid_unregister(Q_io_layer_t *) {}

void hid_destroy(void *handle) {
    auto *s = static_cast<HidLayer *>(handle);
    Q_parser_destroy(s->rx);
    delete s;
}

const char *hid_error(Q_io_layer_t *l) {
    HidLayer *s = state(l);
    return s->error.empty() ? nullptr : s->error.c_str();
}

} // namespace

extern "C" {

Q_io_layer_t *QD_rba_hid_layer_add(Q_io_t *io) {
    if (io == nullptr) {
        return nullptr;
    }
    auto *s = new HidLayer;
    s->rx = Q_parser_create();
    Q_io_layer_cbs_t cbs{};
    cbs.init = hid_init;
    cbs.read = hid_read;
    cbs.write = hid_write;
    cbs.process_event = hid_process_event;
    cbs.unregister = hid_unregister;
    cbs.destroy = hid_destroy;
    cbs.error_message = hid_error;
    // A refused layer is freed through its destroy callback.
    return Q_io_layer_add(io, "INGENICOHID", s, &cbs);
}

bool QD_dev_rba_setup_io_hid(QD_t *h, Q_io_t *io) {
    if (QD_dev_rba_data(h) == nullptr) {
        return false;
    }
    return QD_rba_hid_layer_add(io) != nullptr;
}

} // extern "C"
