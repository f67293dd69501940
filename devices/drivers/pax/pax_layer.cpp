// The "PAX" I/O layer: frames each request as STX message ETX LRC, keeps
// one request outstanding at a time (the cancel "A14" passes it), resends a
// request the terminal leaves unacknowledged or answers with NAK, answers
// each frame of the terminal with ACK or NAK, and hands the layer above one
// whole answer at a time: "cmd" FS and the rest of every packet of it.  A
// frame that runs past PAX_MAX_FRAME bytes without its end fails the link,
// and so does an answer whose packets together run past it.  On
// IP and TLS the terminal closes the link after each answer, so the next
// request reconnects first.
#include "pax/pax_int.h"

#include <corlane/codec.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15;
constexpr size_t READ_CHUNK = 8192;
constexpr size_t ERROR_MAX = 256;
const char *const NAME = "PAX";

struct PaxLayer {
    QD_t *h = nullptr;
    Q_io_layer_t *layer = nullptr;
    std::string rd;        // bytes read and not yet taken apart
    std::string assembled; // the answer for the layer above
    bool answer_ready = false;
    bool serving = false;   // the layer above has read part of the answer
    std::string cmd;        // command of the answer being assembled
    std::string last_frame; // the request frame, for resends
    bool has_last = false;
    std::string wbuf; // frame bytes the connection has not taken yet
    bool ready_to_send = true;
    bool cancel_frame = false;
    // On IP and TLS: the terminal answered on this connection and closes
    // it, so even the cancel waits for the next one.
    bool answered_link = false;
    Q_event_timer_t *resend_timer = nullptr;
    // Raises a read for an answer left in rd once the one before it was
    // taken (never from inside a read of the layer above).
    Q_event_timer_t *reread_timer = nullptr;
    // Tells the layer above of a close it asked for on a link the terminal
    // had already dropped (that drop was kept from it, and a closed link
    // raises no second one).
    Q_event_timer_t *closed_timer = nullptr;
    bool drop_kept = false;
    bool network = false;
    bool connected_once = false;
    int reconnect_state = 0; // 0 none, 1 reconnecting, 2 connected
    unsigned resend_count = 0;
    // What overflowed: a frame ran past PAX_MAX_FRAME without its ETX, or
    // the packets of one answer together ran past it (NULL: nothing).
    const char *overflow = nullptr;
    std::string error;
};

PaxLayer *state(Q_io_layer_t *l) {
    return static_cast<PaxLayer *>(Q_io_layer_handle(l));
}

void set_error(PaxLayer *s, const std::string &text) {
    s->error = text.substr(0, ERROR_MAX - 1);
    Q_io_layer_set_error(s->layer, s->error.c_str());
}

std::string below_error(PaxLayer *s) {
    const char *e = Q_io_error(Q_io_layer_io(s->layer));
    return e != nullptr && *e != '\0' ? e : "Failure";
}

bool reconnect_applies(PaxLayer *s) {
    return s->network && s->connected_once && !Q_io_user_disconnected(Q_io_layer_io(s->layer));
}

std::string frame_of(const void *data, size_t len) {
    std::string f;
    f.reserve(len + 3);
    f += STX;
    f.append(static_cast<const char *>(data), len);
    f += ETX;
    f += static_cast<char>(Q_mem_calc_lrc(f.data() + 1, f.size() - 1));
    return f;
}

void send_control(PaxLayer *s, char byte) {
    Q_io_layer_write(s->layer, &byte, 1, nullptr);
}

// The results of a flush.
enum class Flush { EMPTIED, PENDING, FAILED, DISCONNECTED };

// Writes the buffered frame below.  A write that the lower connection
// cannot take yet stays buffered; so does one that fails.
Flush flush(PaxLayer *s) {
    if (s->wbuf.empty()) {
        return Flush::EMPTIED;
    }
    int r = Q_io_layer_write(s->layer, s->wbuf.data(), s->wbuf.size(), nullptr);
    if (r == Q_IO_WOULDBLOCK) {
        return Flush::PENDING;
    }
    if (r == Q_IO_DISCONNECT) {
        // The reconnect that follows sends it.
        return reconnect_applies(s) ? Flush::PENDING : Flush::DISCONNECTED;
    }
    if (r != Q_IO_SUCCESS) {
        set_error(s, below_error(s));
        return Flush::FAILED;
    }
    s->wbuf.clear();
    if (!s->cancel_frame) {
        Q_event_timer_start(s->resend_timer, PAX_RESEND_MS);
    }
    s->cancel_frame = false;
    return Flush::EMPTIED;
}

void resend(PaxLayer *s) {
    if (s->resend_count >= PAX_MAX_RESENDS || !s->has_last) {
        return;
    }
    QD_t *h = s->h;
    QD_dev_log(h, QD_LOG_WARN, "%s: RESEND!", NAME);
    Q_io_layer_write(s->layer, s->last_frame.data(), s->last_frame.size(), nullptr);
    // The terminal is still there: the operation's own waits start over.
    if (Q_event_timer_get_status(h->op_timer)) {
        Q_event_timer_start(h->op_timer, Q_EVENT_TIMER_KEEP);
    }
    if (Q_event_timer_get_status(h->delay_timer)) {
        Q_event_timer_start(h->delay_timer, Q_EVENT_TIMER_KEEP);
    }
    ++s->resend_count;
    if (s->resend_count < PAX_MAX_RESENDS) {
        Q_event_timer_start(s->resend_timer, PAX_RESEND_MS);
    } else if (h->op_timer != nullptr) {
        // The last resend: the operation ends with TIMEOUT.
        Q_event_timer_start(h->op_timer, 1);
    }
}

void resend_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *s = static_cast<PaxLayer *>(arg);
    QD_dev_log(s->h, QD_LOG_WARN, "%s: NO RESPONSE!", NAME);
    resend(s);
}

// Reads one frame of the terminal from the front of rd: INCOMPLETE while
// it has not all come, TAKEN when it was dropped or added to the answer
// being put together, DONE when an answer is ready for the layer above.
enum class Frame { INCOMPLETE, TAKEN, DONE };

Frame take_frame(PaxLayer *s) {
    QD_t *h = s->h;
    size_t etx = s->rd.find(ETX, 1);
    if (etx == std::string::npos || etx + 1 >= s->rd.size()) {
        return Frame::INCOMPLETE;
    }
    size_t total = etx + 2;
    std::string frame = s->rd.substr(0, total);
    s->rd.erase(0, total);
    uint8_t lrc = Q_mem_calc_lrc(frame.data() + 1, etx);
    if (lrc != static_cast<uint8_t>(frame[etx + 1])) {
        QD_dev_log(h, QD_LOG_WARN, "%s: Message LRC verification failed: dropped (%zu bytes)", NAME, total);
        send_control(s, NAK);
        return Frame::TAKEN;
    }
    std::string body = frame.substr(1, etx - 1);
    // status FS command FS version FS rest
    if (body.size() < 2 || body[0] < '0' || body[0] > '9' || body[1] != PAX_FS) {
        QD_dev_log(h, QD_LOG_WARN, "%s: Message status malformed: Data was dropped (%zu bytes)", NAME, total);
        send_control(s, NAK);
        return Frame::TAKEN;
    }
    bool last = body[0] == '0';
    size_t cmd_end = body.find(static_cast<char>(PAX_FS), 2);
    if (cmd_end == std::string::npos || cmd_end == 2 || cmd_end - 2 > 3) {
        QD_dev_log(h, QD_LOG_WARN, "%s: Message command malformed: Data was dropped (%zu bytes)", NAME,
                   total);
        send_control(s, NAK);
        return Frame::TAKEN;
    }
    std::string cmd = body.substr(2, cmd_end - 2);
    if (!s->cmd.empty() && cmd != s->cmd) {
        // Another command's answer ends the one being put together; it is
        // taken apart again once that one was read.
        s->answer_ready = true;
        s->rd.insert(0, frame);
        send_control(s, ACK);
        return Frame::DONE;
    }
    s->cmd = cmd;
    size_t ver_end = body.find(static_cast<char>(PAX_FS), cmd_end + 1);
    std::string rest = ver_end == std::string::npos ? std::string() : body.substr(ver_end + 1);
    if (s->assembled.empty()) {
        s->assembled = cmd + static_cast<char>(PAX_FS);
    }
    if (s->assembled.size() + rest.size() > PAX_MAX_FRAME) {
        // A terminal that keeps saying "more follows" would hold memory
        // without bound; the answer can no longer be handed up whole.
        s->overflow = "answer";
        s->assembled.clear();
        s->cmd.clear();
        return Frame::DONE;
    }
    s->assembled += rest;
    send_control(s, ACK);
    if (last) {
        s->answer_ready = true;
        s->answered_link = s->network;
        return Frame::DONE;
    }
    return Frame::TAKEN;
}

// Takes apart what was read; answers whether the layer above may now
// write (an EOT freed the serial line).
bool process(PaxLayer *s) {
    QD_t *h = s->h;
    bool may_write = false;
    while (!s->rd.empty() && !s->answer_ready && s->overflow == nullptr) {
        // A NAK or an EOT ends the pass.  What follows either in the same
        // read stays in rd: after a NAK the terminal's answer to the resend
        // brings the next read; an EOT marks an answer ready (even with
        // nothing put together), and the layer above's read of it raises a
        // read for what is left.
        if (s->rd[0] == NAK) {
            s->rd.erase(0, 1);
            QD_dev_log(h, QD_LOG_WARN, "%s: NAK!", NAME);
            resend(s);
            break;
        }
        s->resend_count = 0;
        Q_event_timer_stop(s->resend_timer);
        s->has_last = false;
        s->last_frame.clear();
        size_t n = s->rd.find_first_not_of(ACK);
        s->rd.erase(0, n == std::string::npos ? s->rd.size() : n);
        if (s->rd.empty()) {
            break;
        }
        if (s->rd[0] == EOT) {
            s->rd.erase(0, 1);
            if (!s->network) {
                s->ready_to_send = true;
                may_write = true;
            }
            s->answer_ready = true;
            break;
        }
        if (s->rd[0] != STX) {
            size_t at = s->rd.find_first_of(std::string{STX, EOT});
            size_t dropped = at == std::string::npos ? s->rd.size() : at;
            QD_dev_log(h, QD_LOG_WARN, "%s: Unexpected data was dropped (%zu bytes)", NAME, dropped);
            s->rd.erase(0, dropped);
            continue;
        }
        if (take_frame(s) == Frame::INCOMPLETE) {
            // A frame that never ends would hold memory without bound.
            if (s->rd.size() > PAX_MAX_FRAME) {
                s->overflow = "frame";
            }
            break;
        }
    }
    return may_write;
}

// After a frame or an answer overflowed: what was read means nothing, and
// the link fails with an error the layer above sees.
bool overflowed(PaxLayer *s) {
    if (s->overflow == nullptr) {
        return false;
    }
    QD_dev_log(s->h, QD_LOG_ERROR, "%s: %s longer than %d bytes: dropped (%zu bytes)", NAME, s->overflow,
               PAX_MAX_FRAME, s->rd.size());
    s->rd.clear();
    set_error(s, std::string("Error reading message: ") + s->overflow + " too long");
    s->overflow = nullptr;
    return true;
}

void raise_later(PaxLayer *s) {
    Q_event_timer_start(s->reread_timer, 0);
}

// Reads what lies below; false after a read error (the event becomes an
// ERROR).
bool read_below(PaxLayer *s) {
    for (;;) {
        char buf[READ_CHUNK];
        size_t got = 0;
        int r = Q_io_layer_read(s->layer, buf, sizeof buf, &got, nullptr);
        if (r == Q_IO_SUCCESS) {
            s->rd.append(buf, got);
            continue;
        }
        if (r == Q_IO_WOULDBLOCK || r == Q_IO_DISCONNECT) {
            return true;
        }
        set_error(s, "Error reading message: " + below_error(s));
        return false;
    }
}

// An answer is ready or the line freed: tell the layer above.
void after_read(PaxLayer *s, bool may_write) {
    if (may_write) {
        Q_io_layer_raise(s->layer, Q_EVENT_WRITE);
    }
}

void reread_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *s = static_cast<PaxLayer *>(arg);
    bool may_write = process(s);
    if (overflowed(s)) {
        Q_io_layer_raise(s->layer, Q_EVENT_ERROR);
        return;
    }
    after_read(s, may_write);
    if (s->answer_ready) {
        Q_io_layer_raise(s->layer, Q_EVENT_READ);
    }
}

void closed_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *s = static_cast<PaxLayer *>(arg);
    Q_io_layer_raise(s->layer, Q_EVENT_DISCONNECTED);
}

void drop_timers(PaxLayer *s) {
    for (Q_event_timer_t **t : {&s->resend_timer, &s->reread_timer, &s->closed_timer}) {
        Q_event_timer_remove(*t);
        *t = nullptr;
    }
}

void make_timers(PaxLayer *s) {
    drop_timers(s);
    s->resend_timer = Q_event_timer_add(s->h->loop, resend_timer_cb, s);
    s->reread_timer = Q_event_timer_add(s->h->loop, reread_timer_cb, s);
    s->closed_timer = Q_event_timer_add(s->h->loop, closed_timer_cb, s);
    for (Q_event_timer_t *t : {s->resend_timer, s->reread_timer, s->closed_timer}) {
        Q_event_timer_set_firecount(t, 1);
    }
}

bool pax_init(Q_io_layer_t *l) {
    PaxLayer *s = state(l);
    s->layer = l;
    make_timers(s);
    return true;
}

// The answer is all handed up: the next one is read from what follows it.
void answer_taken(PaxLayer *s) {
    s->cmd.clear();
    s->answer_ready = false;
    s->serving = false;
    if (!s->rd.empty()) {
        raise_later(s);
    }
}

int pax_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    PaxLayer *s = state(l);
    *got = 0;
    if (!s->answer_ready) {
        return Q_IO_WOULDBLOCK;
    }
    if (s->assembled.empty()) {
        // An EOT with no answer put together: nothing to hand up, and what
        // came after it is taken apart now.
        answer_taken(s);
        return Q_IO_WOULDBLOCK;
    }
    if (!s->serving) {
        // A new answer: the trace reads its command afresh.
        QD_pax_t *d = s->h->freeing ? nullptr : QD_dev_pax_data(s->h);
        if (d != nullptr) {
            d->trace_scan[0] = QD_pax_trace_scan_t{};
        }
        s->serving = true;
    }
    size_t n = std::min(len, s->assembled.size());
    std::memcpy(buf, s->assembled.data(), n);
    s->assembled.erase(0, n);
    *got = n;
    if (s->assembled.empty()) {
        answer_taken(s);
    }
    return Q_IO_SUCCESS;
}

int pax_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *) {
    PaxLayer *s = state(l);
    QD_t *h = s->h;
    if (s->network && s->reconnect_state == 1) {
        QD_dev_log(h, QD_LOG_DEBUG, "%s: blocked a write, waiting on reconnect", NAME);
        return Q_IO_WOULDBLOCK;
    }
    if (s->reconnect_state == 0 && reconnect_applies(s)) {
        if (!Q_io_reconnect(Q_io_layer_io(l))) {
            QD_dev_log(h, QD_LOG_ERROR, "%s: write tried to reconnect, but failed", NAME);
            set_error(s, "Reconnect failed");
            return Q_IO_ERROR;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "%s: blocked a write, starting reconnect", NAME);
        s->reconnect_state = 1;
        return Q_IO_WOULDBLOCK;
    }
    const char *bytes = static_cast<const char *>(data);
    bool cancel = len > 2 && std::memcmp(bytes, "A14", 3) == 0;
    if ((!cancel && !s->ready_to_send) || s->answered_link) {
        return Q_IO_WOULDBLOCK;
    }
    if (!s->wbuf.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    s->wbuf = frame_of(data, len);
    if (cancel) {
        s->cancel_frame = true;
    } else {
        s->last_frame = s->wbuf;
        s->has_last = true;
        s->ready_to_send = false;
    }
    // The frame is taken: what the connection cannot take yet goes out on
    // its next write event.
    Flush f = flush(s);
    if (f == Flush::FAILED) {
        return Q_IO_ERROR;
    }
    if (f == Flush::DISCONNECTED) {
        return Q_IO_DISCONNECT;
    }
    return Q_IO_SUCCESS;
}

// Flushes on a connected or write event of the connection below; answers
// how the event goes on.
int flush_event(PaxLayer *s, Q_event_type_t *type) {
    Flush f = flush(s);
    if (f == Flush::FAILED) {
        set_error(s, "Error writing message: " + s->error);
        *type = Q_EVENT_ERROR;
        return Q_IO_LAYER_PASS;
    }
    if (f == Flush::EMPTIED && s->ready_to_send) {
        *type = Q_EVENT_WRITE;
        return Q_IO_LAYER_PASS;
    }
    return Q_IO_LAYER_CONSUME;
}

int pax_event(Q_io_layer_t *l, Q_event_type_t *type) {
    PaxLayer *s = state(l);
    QD_t *h = s->h;
    switch (*type) {
    case Q_EVENT_CONNECTED: {
        int prev = s->reconnect_state;
        if (s->network) {
            if (prev == 0) {
                QD_dev_log(h, QD_LOG_INFO, "%s: initial connection successful", NAME);
            } else if (prev == 1) {
                QD_dev_log(h, QD_LOG_INFO, "%s: reconnection successful", NAME);
            } else {
                QD_dev_log(h, QD_LOG_DEBUG, "%s: ignoring duplicate connected event", NAME);
            }
        }
        s->reconnect_state = 2;
        s->drop_kept = false;
        s->connected_once = true;
        s->ready_to_send = true;
        if (prev == 2) {
            return Q_IO_LAYER_CONSUME;
        }
        s->answered_link = false;
        Flush f = flush(s);
        if (f == Flush::FAILED) {
            set_error(s, "Error writing message: " + s->error);
            *type = Q_EVENT_ERROR;
        } else if (prev == 1) {
            // The layer above was connected all along: it may write now.
            *type = Q_EVENT_WRITE;
        }
        return Q_IO_LAYER_PASS;
    }
    case Q_EVENT_WRITE:
        return flush_event(s, type);
    case Q_EVENT_READ: {
        if (!read_below(s)) {
            *type = Q_EVENT_ERROR;
            return Q_IO_LAYER_PASS;
        }
        bool may_write = process(s);
        if (overflowed(s)) {
            *type = Q_EVENT_ERROR;
            return Q_IO_LAYER_PASS;
        }
        after_read(s, may_write);
        return s->answer_ready ? Q_IO_LAYER_PASS : Q_IO_LAYER_CONSUME;
    }
    case Q_EVENT_DISCONNECTED:
    case Q_EVENT_ERROR: {
        s->reconnect_state = 0;
        s->answered_link = false;
        if (!reconnect_applies(s)) {
            s->connected_once = false;
            return Q_IO_LAYER_PASS;
        }
        QD_dev_log(h, QD_LOG_INFO, "%s: received %s event, consuming it", NAME,
                   *type == Q_EVENT_ERROR ? "ERROR" : "DISCONNECTED");
        s->drop_kept = true;
        if (!s->wbuf.empty()) {
            QD_dev_log(h, QD_LOG_INFO, "%s: write data pending", NAME);
            QD_dev_log(h, QD_LOG_INFO, "%s: attempting reconnect", NAME);
            if (Q_io_reconnect(Q_io_layer_io(l))) {
                s->reconnect_state = 1;
            }
            return Q_IO_LAYER_CONSUME;
        }
        *type = Q_EVENT_WRITE;
        return Q_IO_LAYER_PASS;
    }
    default:
        return Q_IO_LAYER_PASS;
    }
}

void pax_reset(Q_io_layer_t *l) {
    // A new connection: bytes of the old one mean nothing on it.
    PaxLayer *s = state(l);
    s->rd.clear();
    s->overflow = nullptr;
    s->answered_link = false;
    Q_event_timer_stop(s->resend_timer);
}

void pax_shutdown(Q_io_layer_t *l) {
    PaxLayer *s = state(l);
    if (s->drop_kept && s->reconnect_state == 0) {
        Q_event_timer_start(s->closed_timer, 0);
    }
}

void pax_unregister(Q_io_layer_t *l) {
    drop_timers(state(l));
}

void pax_destroy(void *handle) {
    auto *s = static_cast<PaxLayer *>(handle);
    drop_timers(s);
    delete s;
}

const char *pax_error(Q_io_layer_t *l) {
    PaxLayer *s = state(l);
    return s->error.empty() ? nullptr : s->error.c_str();
}

} // namespace

extern "C" {

Q_io_layer_t *QD_pax_io_layer(Q_io_t *io, QD_t *h, bool network) {
    if (io == nullptr || h == nullptr) {
        return nullptr;
    }
    auto *s = new PaxLayer;
    s->h = h;
    s->network = network;
    Q_io_layer_cbs_t cbs{};
    cbs.init = pax_init;
    cbs.read = pax_read;
    cbs.write = pax_write;
    cbs.process_event = pax_event;
    cbs.unregister = pax_unregister;
    cbs.reset = pax_reset;
    cbs.shutdown = pax_shutdown;
    cbs.destroy = pax_destroy;
    cbs.error_message = pax_error;
    return Q_io_layer_add(io, NAME, s, &cbs);
}

bool QD_pax_layer_waiting_for_response(Q_io_t *io) {
    Q_io_layer_t *l = Q_io_layer_find(io, NAME, 0);
    // A terminal that answered on a link it now closes waits for nothing.
    return l != nullptr && !state(l)->ready_to_send && !state(l)->answered_link;
}

} // extern "C"
