// "IDTECH_HID": NGA frames over USB HID reports.  Each report carries the
// report number, a byte with the more-reports flag (bit 7) and the count of
// payload bytes, then the payload.  Reads join the reports of one frame
// and hand whole frames up; writes cut a frame into reports.
#include "idtech_nga/idtech_nga.h"

#include <corlane/io.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr const char *HID_LAYER = "IDTECH_HID";
constexpr size_t DEFAULT_REPORT = 65;

struct HidComposer {
    std::vector<uint8_t> raw;      // read from below, not yet a whole report
    std::vector<uint8_t> assembly; // payload of the reports of this frame
    std::vector<uint8_t> output;   // whole frames for the layer above
    // Set while the rest of a refused frame is skipped; the report that ends that frame clears it.
    bool discard = false;
    bool size_check = true;
    // Both sizes count the two header bytes, so 65 leaves room for 63 payload bytes. The connected
    // event replaces them with the sizes of the device.
    size_t in_size = DEFAULT_REPORT;
    size_t out_size = DEFAULT_REPORT;

    // Whole frames not yet read are dropped along with the partial ones. The report sizes and
    // size_check are settings, not frame state, so they stay.
    void reset() {
        raw.clear();
        assembly.clear();
        output.clear();
        discard = false;
    }
};

HidComposer *hid_state(Q_io_layer_t *l) {
    return static_cast<HidComposer *>(Q_io_layer_handle(l));
}

// One input report: its payload joins the frame being assembled.
void take_report(HidComposer *s, const uint8_t *r) {
    bool more = (r[1] & 0x80) != 0;
    size_t n = r[1] & 0x7F;
    if (s->discard) {
        if (!more) {
            s->discard = false;
        }
        return;
    }
    // A count above the room in the report would make the insert below read past it: with 65-byte
    // reports, 64 to 127 are refused. A refused report spoils its frame, so the remaining reports
    // are skipped too, unless this was the last one.
    if (n > s->in_size - 2 || s->assembly.size() + n > NGA_MAX_ASSEMBLY) {
        s->discard = more;
        s->assembly.clear();
        return;
    }
    s->assembly.insert(s->assembly.end(), r + 2, r + 2 + n);
    if (more) {
        return;
    }
    const std::vector<uint8_t> &a = s->assembly;
    // The joined payload must be as long as its own length field says. Bytes 02 03 00 announce 3
    // data bytes, so 9 bytes in all must be there; any other size is dropped here without a log
    // line. With size_check off, whatever was joined goes up.
    bool whole = !s->size_check ||
                 (a.size() > 5 && a.size() == (a[1] | (static_cast<size_t>(a[2]) << 8)) + NGA_FRAME_OVERHEAD);
    if (whole) {
        s->output.insert(s->output.end(), a.begin(), a.end());
    }
    s->assembly.clear();
}

int hid_process_event(Q_io_layer_t *l, Q_event_type_t *type) {
    HidComposer *s = hid_state(l);
    if (*type == Q_EVENT_CONNECTED) {
        QD_hid_report_sizes(Q_io_layer_io(l), DEFAULT_REPORT, &s->in_size, &s->out_size);
        s->reset();
        return Q_IO_LAYER_PASS;
    }
    if (*type != Q_EVENT_READ) {
        return Q_IO_LAYER_PASS;
    }
    std::vector<uint8_t> buf(std::max<size_t>(s->in_size, 1024));
    // The layer below is read until it has no more, since one event may stand for several reports.
    for (;;) {
        size_t got = 0;
        int r = Q_io_layer_read(l, buf.data(), buf.size(), &got, nullptr);
        if (r != Q_IO_SUCCESS || got == 0) {
            break;
        }
        s->raw.insert(s->raw.end(), buf.begin(), buf.begin() + static_cast<long>(got));
    }
    size_t off = 0;
    // Only full reports are taken. A remainder shorter than in_size stays in raw and is completed
    // by a later read event.
    while (s->raw.size() - off >= s->in_size) {
        take_report(s, s->raw.data() + off);
        off += s->in_size;
    }
    s->raw.erase(s->raw.begin(), s->raw.begin() + static_cast<long>(off));
    // The event is consumed while no whole frame is ready, so the layers above are not woken for
    // part of one.
    return s->output.empty() ? Q_IO_LAYER_CONSUME : Q_IO_LAYER_PASS;
}

int hid_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    HidComposer *s = hid_state(l);
    *got = 0;
    if (buf == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (s->output.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    size_t n = std::min(len, s->output.size());
    std::memcpy(buf, s->output.data(), n);
    // A short caller buffer takes only the front of the output; the rest waits for the next call.
    s->output.erase(s->output.begin(), s->output.begin() + static_cast<long>(n));
    *got = n;
    return Q_IO_SUCCESS;
}

int hid_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *meta) {
    HidComposer *s = hid_state(l);
    if (data == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    // The count byte holds at most 127 payload bytes.
    size_t chunk = std::min<size_t>(s->out_size - 2, 0x7F);
    std::vector<uint8_t> report(s->out_size);
    size_t off = 0;
    // Reports are full size however little they carry. With 65-byte reports, a 100-byte frame goes
    // out as 63 bytes under count byte 0xBF (0x80 | 63), then 37 bytes under 0x25, which has no
    // more-reports flag.
    while (off < len) {
        size_t n = std::min(chunk, len - off);
        // Clearing sets report number 0 and keeps bytes of the previous report out of the padding
        // of a short last one.
        std::fill(report.begin(), report.end(), 0);
        report[1] = static_cast<uint8_t>(n | (off + n < len ? 0x80 : 0));
        std::memcpy(report.data() + 2, p + off, n);
        int r = Q_io_layer_write(l, report.data(), report.size(), meta);
        if (r != Q_IO_SUCCESS) {
            // Reports already out cannot be taken back.
            return off == 0 ? r : Q_IO_ERROR;
        }
        off += n;
    }
    return Q_IO_SUCCESS;
}

void hid_reset_cb(Q_io_layer_t *l) {
    hid_state(l)->reset();
}

void hid_destroy(void *handle) {
    delete static_cast<HidComposer *>(handle);
}

// Visits each layer of this name on the connection by counting up until the lookup finds none, so
// a connection without the layer is left alone.
template <class Fn> void each(Q_io_t *io, Fn fn) {
    if (io == nullptr) {
        return;
    }
    for (size_t i = 0;; ++i) {
        Q_io_layer_t *l = Q_io_layer_find(io, HID_LAYER, i);
        if (l == nullptr) {
            return;
        }
        fn(hid_state(l));
    }
}

} // namespace

extern "C" {

bool QD_idtech_add_hid_composer(Q_io_t *io) {
    if (io == nullptr) {
        return false;
    }
    Q_io_layer_cbs_t cbs{};
    cbs.init = nga::layer_init;
    cbs.read = hid_read;
    cbs.write = hid_write;
    cbs.process_event = hid_process_event;
    cbs.unregister = nga::layer_unregister;
    cbs.reset = hid_reset_cb;
    cbs.destroy = hid_destroy;
    // The layer holds the state as its handle, and hid_destroy deletes it.
    return Q_io_layer_add(io, HID_LAYER, new HidComposer, &cbs) != nullptr;
}

void QD_idtech_hid_composer_reset(Q_io_t *io) {
    each(io, [](HidComposer *s) { s->reset(); });
}

void QD_idtech_hid_composer_set_size_check(Q_io_t *io, bool on) {
    each(io, [on](HidComposer *s) { s->size_check = on; });
}

} // extern "C"
