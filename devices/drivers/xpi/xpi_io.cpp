// The "XPI" io layer: every payload the driver writes leaves as one frame
// (STX, payload, ETX, LRC) and waits for the terminal's ACK, NAK or reply
// before the next may go; a cancel ("S00") goes out even then.  A frame left
// unanswered is sent again, five times at most.  Frames from the terminal are
// checked, acknowledged and handed up as their payloads; a lone ACK or EOT is
// handed up as that byte.  A connection that drops while the driver still
// believes in it is made again by the next write.
#include "xpi/xpi_int.h"

#include <corlane/codec.h>
#include <corlane/event.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

const char *const LAYER = "XPI";
const char *const NAME = "XPI IO Layer";

struct xpi_io_t {
    std::string parser;     // incoming bytes not yet taken
    std::string read_out;   // payloads and lone ACK/EOT bytes for the layer above
    std::string last_frame; // the last data frame written, for resending
    std::string write_buf;  // bytes waiting for the layer below
    bool can_write = true;
    // A payload was refused while a frame was out: the writer is told once
    // the link is free again.
    bool write_refused = false;
    bool skip_resend_timer = false;
    unsigned resend_count = 0;
    Q_event_timer_t *resend_timer = nullptr;
    bool connected = false;
    int reconnect_state = 0; // 0 idle, 1 reconnecting, 2 connected
    std::string error;
    QD_t *h = nullptr;
    Q_io_layer_t *layer = nullptr;
};

xpi_io_t *state(Q_io_layer_t *l) {
    return l != nullptr ? static_cast<xpi_io_t *>(Q_io_layer_handle(l)) : nullptr;
}

void set_error(xpi_io_t *s, const char *what, const char *why) {
    s->error = std::string(what) + (why != nullptr && *why != '\0' ? why : "Failure");
    Q_io_layer_set_error(s->layer, s->error.c_str());
}

// A reconnect is due after a drop the user did not ask for, once the link
// had come up.
bool reconnect_due(xpi_io_t *s) {
    return s->connected && !Q_io_user_disconnected(Q_io_layer_io(s->layer));
}

void start_resend_timer(xpi_io_t *s) {
    if (s->resend_timer != nullptr) {
        Q_event_timer_start(s->resend_timer, XPI_RESEND_MS);
    }
}

// Hands write_buf down.  The layer below takes all of it or nothing; what
// it does not take waits for its WRITE event.
int flush(xpi_io_t *s) {
    if (s->write_buf.empty()) {
        return Q_IO_SUCCESS;
    }
    int r = Q_io_layer_write(s->layer, s->write_buf.data(), s->write_buf.size(), nullptr);
    if (r == Q_IO_SUCCESS) {
        s->write_buf.clear();
        if (!s->skip_resend_timer) {
            start_resend_timer(s);
        }
        s->skip_resend_timer = false;
        return r;
    }
    if (r == Q_IO_WOULDBLOCK) {
        return r;
    }
    if (r == Q_IO_DISCONNECT) {
        // The drop's own event decides: with a reconnect due the bytes stay
        // and go out on the new connection.
        return reconnect_due(s) ? Q_IO_WOULDBLOCK : r;
    }
    set_error(s, "Error writing message: ", Q_io_error(Q_io_layer_io(s->layer)));
    return r;
}

// Writes a control byte back (ACK or NAK), behind any frame still going out.
void answer(xpi_io_t *s, char byte) {
    if (!s->write_buf.empty()) {
        s->write_buf += byte;
        return;
    }
    Q_io_layer_write(s->layer, &byte, 1, nullptr);
}

void restart_if_running(Q_event_timer_t *t) {
    if (t != nullptr && Q_event_timer_get_status(t)) {
        Q_event_timer_reset(t, Q_EVENT_TIMER_KEEP);
    }
}

void resend(xpi_io_t *s) {
    if (s->resend_timer != nullptr) {
        Q_event_timer_stop(s->resend_timer);
    }
    if (s->resend_count >= XPI_MAX_RESENDS || s->last_frame.empty()) {
        return;
    }
    QD_dev_log(s->h, QD_LOG_INFO, "%s: RESEND!", NAME);
    s->write_buf = s->last_frame;
    // The resend timer is armed here, not by the write.
    s->skip_resend_timer = true;
    flush(s);
    // The terminal is still being asked: the operation's wait starts over.
    restart_if_running(s->h->op_timer);
    restart_if_running(s->h->delay_timer);
    ++s->resend_count;
    if (s->resend_count >= XPI_MAX_RESENDS) {
        // No answer after the last resend: the operation ends TIMEOUT.
        if (s->h->op_timer != nullptr) {
            Q_event_timer_start(s->h->op_timer, 1);
        }
    } else {
        start_resend_timer(s);
    }
}

void resend_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *s = static_cast<xpi_io_t *>(arg);
    QD_dev_log(s->h, QD_LOG_INFO, "%s: NO RESPONSE!", NAME);
    resend(s);
}

void make_timer(xpi_io_t *s) {
    if (s->resend_timer != nullptr) {
        Q_event_timer_remove(s->resend_timer);
        s->resend_timer = nullptr;
    }
    if (s->h->loop != nullptr) {
        s->resend_timer = Q_event_timer_add(s->h->loop, resend_timer_cb, s);
        Q_event_timer_set_firecount(s->resend_timer, 1);
    }
}

// Takes what the terminal sent, item by item; answers whether anything is
// there for the layer above.
bool take(xpi_io_t *s) {
    for (;;) {
        std::string &p = s->parser;
        if (p.empty()) {
            break;
        }
        if (p[0] == XPI_NAK) {
            p.erase(0, 1);
            resend(s);
            continue;
        }
        // Any answer settles the frame in flight.
        s->resend_count = 0;
        if (s->resend_timer != nullptr) {
            Q_event_timer_stop(s->resend_timer);
        }
        s->last_frame.clear();
        if (p[0] == XPI_EOT) {
            p.erase(0, 1);
            QD_dev_log(s->h, QD_LOG_INFO, "%s: EOT!", NAME);
            s->read_out += static_cast<char>(XPI_EOT);
            s->can_write = true;
            continue;
        }
        if (p[0] == XPI_ACK) {
            p.erase(0, 1);
            s->read_out += static_cast<char>(XPI_ACK);
            // An ACK with a reply right behind it frees the link once the
            // reply is whole.
            if (p.empty()) {
                s->can_write = true;
            }
            continue;
        }
        if (p[0] != XPI_STX) {
            size_t next = p.find_first_of(std::string{XPI_STX, XPI_EOT});
            size_t n = next == std::string::npos ? p.size() : next;
            p.erase(0, n);
            QD_dev_log(s->h, QD_LOG_WARN, "%s: Unexpected data was dropped (%zu bytes)", NAME, n);
            continue;
        }
        size_t etx = p.find(XPI_ETX, 1);
        if (etx == std::string::npos || etx + 1 >= p.size()) {
            break; // the rest of the frame is still on its way
        }
        // A binary payload (a TLV length of 3, a BCD date) may hold the
        // ETX byte: when the first ETX's LRC does not match, a later ETX
        // whose LRC does ends the frame.
        for (size_t e = etx; e != std::string::npos && e + 1 < p.size(); e = p.find(XPI_ETX, e + 1)) {
            if (Q_mem_calc_lrc(p.data() + 1, e) == static_cast<uint8_t>(p[e + 1])) {
                etx = e;
                break;
            }
        }
        const size_t len = etx + 2;
        uint8_t lrc = Q_mem_calc_lrc(p.data() + 1, etx);
        if (lrc != static_cast<uint8_t>(p[etx + 1])) {
            p.erase(0, len);
            QD_dev_log(s->h, QD_LOG_WARN, "%s: Message LRC verification failed: dropped (%zu bytes)", NAME,
                       len);
            answer(s, XPI_NAK);
            continue;
        }
        s->read_out.append(p, 1, etx - 1);
        p.erase(0, len);
        s->can_write = true;
        answer(s, XPI_ACK);
    }
    return !s->read_out.empty();
}

bool xpi_init(Q_io_layer_t *l) {
    xpi_io_t *s = state(l);
    if (s == nullptr) {
        return false;
    }
    s->layer = l;
    make_timer(s);
    return true;
}

int xpi_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    xpi_io_t *s = state(l);
    *got = 0;
    if (s == nullptr || buf == nullptr || len == 0) {
        return Q_IO_INVALID;
    }
    if (s->read_out.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    size_t n = std::min(len, s->read_out.size());
    std::memcpy(buf, s->read_out.data(), n);
    s->read_out.erase(0, n);
    *got = n;
    return Q_IO_SUCCESS;
}

int xpi_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *) {
    xpi_io_t *s = state(l);
    if (s == nullptr || (data == nullptr && len > 0)) {
        return Q_IO_INVALID;
    }
    if (s->reconnect_state == 0 && reconnect_due(s)) {
        if (!Q_io_reconnect(Q_io_layer_io(l))) {
            QD_dev_log(s->h, QD_LOG_INFO, "%s: write tried to reconnect, but failed", NAME);
            set_error(s, "Error writing message: ", "reconnect failed");
            return Q_IO_ERROR;
        }
        QD_dev_log(s->h, QD_LOG_INFO, "%s: blocked a write, starting reconnect", NAME);
        s->reconnect_state = 1;
        // One attempt per drop: should it fail, the driver hears of it
        // rather than the next write trying again at once, and again.
        s->connected = false;
        return Q_IO_WOULDBLOCK;
    }
    const auto *bytes = static_cast<const char *>(data);
    // A cancel must reach a terminal busy with another command.
    const bool cancel = len >= 3 && std::memcmp(bytes, "S00", 3) == 0;
    if ((!cancel && !s->can_write) || !s->write_buf.empty()) {
        s->write_refused = true;
        return Q_IO_WOULDBLOCK;
    }
    std::string frame;
    frame.reserve(len + 3);
    frame += static_cast<char>(XPI_STX);
    frame.append(bytes, len);
    frame += static_cast<char>(XPI_ETX);
    frame += static_cast<char>(Q_mem_calc_lrc(frame.data() + 1, frame.size() - 1));
    if (cancel) {
        // Neither remembered nor resent: the frame in flight stays the one
        // a resend sends.
        s->skip_resend_timer = true;
    } else {
        s->last_frame = frame;
        s->can_write = false;
    }
    s->write_buf = std::move(frame);
    int r = flush(s);
    return r == Q_IO_WOULDBLOCK ? Q_IO_SUCCESS : r;
}

int xpi_process_event(Q_io_layer_t *l, Q_event_type_t *type) {
    xpi_io_t *s = state(l);
    if (s == nullptr) {
        return Q_IO_LAYER_PASS;
    }
    switch (*type) {
    case Q_EVENT_CONNECTED: {
        QD_dev_log(s->h, QD_LOG_DEBUG, "%s: initial connection successful", NAME);
        const bool again = s->reconnect_state == 1;
        if (s->resend_timer == nullptr) {
            make_timer(s);
        }
        s->reconnect_state = 2;
        s->connected = true;
        s->can_write = true;
        int r = flush(s);
        if (r != Q_IO_SUCCESS && r != Q_IO_WOULDBLOCK) {
            *type = Q_EVENT_ERROR;
        } else if (again) {
            // The driver already counts itself connected: the write it was
            // refused goes out now.
            *type = Q_EVENT_WRITE;
        }
        return Q_IO_LAYER_PASS;
    }
    case Q_EVENT_WRITE: {
        int r = flush(s);
        if (r != Q_IO_SUCCESS && r != Q_IO_WOULDBLOCK) {
            *type = Q_EVENT_ERROR;
        }
        return Q_IO_LAYER_PASS;
    }
    case Q_EVENT_DISCONNECTED:
    case Q_EVENT_ERROR: {
        s->reconnect_state = 0;
        if (!reconnect_due(s)) {
            s->connected = false;
            return Q_IO_LAYER_PASS;
        }
        QD_dev_log(s->h, QD_LOG_INFO, "%s: received %s event, consuming it", NAME,
                   *type == Q_EVENT_DISCONNECTED ? "DISCONNECTED" : "ERROR");
        if (!s->write_buf.empty()) {
            QD_dev_log(s->h, QD_LOG_INFO, "%s: write data pending", NAME);
            QD_dev_log(s->h, QD_LOG_INFO, "%s: attempting reconnect", NAME);
            if (Q_io_reconnect(Q_io_layer_io(l))) {
                s->reconnect_state = 1;
            }
            s->connected = false;
            return Q_IO_LAYER_CONSUME;
        }
        // The driver's next write (one it holds, if any) reconnects.
        *type = Q_EVENT_WRITE;
        return Q_IO_LAYER_PASS;
    }
    case Q_EVENT_READ: {
        int r;
        for (;;) {
            char buf[4096];
            size_t got = 0;
            r = Q_io_layer_read(l, buf, sizeof buf, &got, nullptr);
            if (r != Q_IO_SUCCESS) {
                break;
            }
            s->parser.append(buf, got);
        }
        bool up = take(s);
        if (s->can_write && s->write_refused) {
            // What the writer holds goes out now, ahead of the read.
            s->write_refused = false;
            Q_io_layer_raise(l, Q_EVENT_WRITE);
        }
        // A drop comes as its own event, where it is decided.
        if (r != Q_IO_WOULDBLOCK && r != Q_IO_DISCONNECT) {
            set_error(s, "Error reading message: ", Q_io_error(Q_io_layer_io(l)));
            *type = Q_EVENT_ERROR;
            return Q_IO_LAYER_PASS;
        }
        return up ? Q_IO_LAYER_PASS : Q_IO_LAYER_CONSUME;
    }
    default:
        return Q_IO_LAYER_PASS;
    }
}

void xpi_unregister(Q_io_layer_t *) {}

void xpi_reset(Q_io_layer_t *) {}

void xpi_destroy(void *handle) {
    auto *s = static_cast<xpi_io_t *>(handle);
    if (s == nullptr) {
        return;
    }
    if (s->resend_timer != nullptr) {
        Q_event_timer_remove(s->resend_timer);
    }
    delete s;
}

const char *xpi_error(Q_io_layer_t *l) {
    xpi_io_t *s = state(l);
    return s != nullptr && !s->error.empty() ? s->error.c_str() : nullptr;
}

} // namespace

extern "C" {

bool QD_xpi_io_layer(Q_io_t *io, QD_t *h) {
    if (io == nullptr || h == nullptr) {
        return false;
    }
    auto *s = new xpi_io_t;
    s->h = h;
    Q_io_layer_cbs_t cbs{};
    cbs.init = xpi_init;
    cbs.read = xpi_read;
    cbs.write = xpi_write;
    cbs.process_event = xpi_process_event;
    cbs.unregister = xpi_unregister;
    cbs.reset = xpi_reset;
    cbs.destroy = xpi_destroy;
    cbs.error_message = xpi_error;
    if (Q_io_layer_add(io, LAYER, s, &cbs) == nullptr) {
        return false;
    }
    return true;
}

bool QD_xpi_layer_waiting_for_response(Q_io_t *io) {
    Q_io_layer_t *l = io != nullptr ? Q_io_layer_find(io, LAYER, 0) : nullptr;
    xpi_io_t *s = state(l);
    return s != nullptr && !s->can_write;
}

} // extern "C"
