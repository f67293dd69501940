// "IDTECH_SERIAL": whole NGA frames out of a serial byte stream.  A stream
// that does not start with STX, announces more than the largest frame or
// lacks its ETX is thrown away, so the reader resynchronises on the next
// frame it sends; the check bytes are the frame reader's to verify.
#include "idtech_nga/idtech_nga.h"

#include <corlane/io.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Sits as an I/O layer between the serial link and the frame reader. A read event pulls waiting
// bytes into raw, take_frames moves complete frames to output, and serial_read serves the upper
// layer from output alone. Both buffers live in one SerialComposer, kept as the layer's handle, so
// a frame split over several events is joined across them.
constexpr const char *SERIAL_LAYER = "IDTECH_SERIAL";
constexpr size_t READ_CHUNK = 1024;

struct SerialComposer {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> output;
    void reset() {
        raw.clear();
        output.clear();
    }
};

SerialComposer *serial_state(Q_io_layer_t *l) {
    return static_cast<SerialComposer *>(Q_io_layer_handle(l));
}

// Loops so that several frames from one read all reach output, in order. Clearing raw on a fault
// leaves frames already moved to output untouched.
void take_frames(SerialComposer *s) {
    std::vector<uint8_t> &r = s->raw;
    while (r.size() >= 3) {
        if (r[0] != 0x02) {
            r.clear();
            return;
        }
        size_t len = r[1] | (static_cast<size_t>(r[2]) << 8);
        // Checked before waiting for the rest: a corrupt length of FF FF would otherwise hold the
        // layer until 65541 bytes had come.
        if (len > NGA_MAX_ASSEMBLY) {
            r.clear();
            return;
        }
        // Length bytes 05 00 give len 5 and whole 11, so the ETX must be at index 10.
        size_t whole = len + NGA_FRAME_OVERHEAD;
        if (r.size() < whole) {
            return;
        }
        if (r[whole - 1] != 0x03) {
            r.clear();
            return;
        }
        s->output.insert(s->output.end(), r.begin(), r.begin() + static_cast<long>(whole));
        r.erase(r.begin(), r.begin() + static_cast<long>(whole));
    }
}

int serial_process_event(Q_io_layer_t *l, Q_event_type_t *type) {
    if (*type != Q_EVENT_READ) {
        return Q_IO_LAYER_PASS;
    }
    SerialComposer *s = serial_state(l);
    uint8_t buf[READ_CHUNK];
    for (;;) {
        size_t got = 0;
        int rc = Q_io_layer_read(l, buf, sizeof buf, &got, nullptr);
        if (rc != Q_IO_SUCCESS || got == 0) {
            break;
        }
        s->raw.insert(s->raw.end(), buf, buf + got);
        if (got < sizeof buf) {
            break;
        }
    }
    take_frames(s);
    // The event goes no further until a frame is complete; output left unread from an earlier
    // event also lets it pass.
    return s->output.empty() ? Q_IO_LAYER_CONSUME : Q_IO_LAYER_PASS;
}

int serial_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    SerialComposer *s = serial_state(l);
    *got = 0;
    if (buf == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (s->output.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    // A small buffer takes only part of output and the rest waits for the next call, so one read
    // may end inside a frame or span two.
    size_t n = std::min(len, s->output.size());
    std::memcpy(buf, s->output.data(), n);
    s->output.erase(s->output.begin(), s->output.begin() + static_cast<long>(n));
    *got = n;
    return Q_IO_SUCCESS;
}

void serial_reset_cb(Q_io_layer_t *l) {
    serial_state(l)->reset();
}

void serial_destroy(void *handle) {
    delete static_cast<SerialComposer *>(handle);
}

} // namespace

extern "C" {

bool QD_idtech_add_serial_composer(Q_io_t *io) {
    if (io == nullptr) {
        return false;
    }
    Q_io_layer_cbs_t cbs{};
    cbs.init = nga::layer_init;
    cbs.read = serial_read;
    cbs.process_event = serial_process_event;
    cbs.unregister = nga::layer_unregister;
    cbs.reset = serial_reset_cb;
    cbs.destroy = serial_destroy;
    return Q_io_layer_add(io, SERIAL_LAYER, new SerialComposer, &cbs) != nullptr;
}

void QD_idtech_serial_composer_reset(Q_io_t *io) {
    if (io == nullptr) {
        return;
    }
    for (size_t i = 0;; ++i) {
        Q_io_layer_t *l = Q_io_layer_find(io, SERIAL_LAYER, i);
        if (l == nullptr) {
            return;
        }
        serial_state(l)->reset();
    }
}

} // extern "C"
