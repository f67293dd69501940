// Messengers of the device handle: dispatch by messaging type, and the
// ACK/NAK messenger (framing, acknowledgement, resends).  Everything here
// runs on the handle's loop: reads, timers and machine runs.
#include "messaging.h"

#include <corlane/buf.h>
#include <corlane/common.h>
#include <corlane/event.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Null covers a null handle, a handle of another messaging type, and one of this type whose
// messenger is not yet made, so callers test the result. The cast is unchecked: messaging_type
// alone says what the messenger pointer holds.
QD_messaging_fan_t *fan(QD_t *h) {
    if (h == nullptr || h->messaging_type != QD_MESSAGING_FAN) {
        return nullptr;
    }
    return static_cast<QD_messaging_fan_t *>(h->messenger);
}

// Same contract as fan for the record a driver supplies. Callers check each operation for null as
// well, since a driver may leave it empty.
QD_messaging_ops_t *ops(QD_t *h) {
    if (h == nullptr || h->messaging_type != QD_MESSAGING_OPS) {
        return nullptr;
    }
    return static_cast<QD_messaging_ops_t *>(h->messenger);
}

void resend_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);

// A timer belongs to one loop, so moving it means removing it and adding a new one, which loses a
// running countdown. With a null loop the old timer goes and resend_timer stays null.
void add_resend_timer(QD_t *h, QD_messaging_fan_t *f, Q_event_t *loop) {
    if (f->resend_timer != nullptr) {
        Q_event_timer_remove(f->resend_timer);
        f->resend_timer = nullptr;
    }
    if (loop != nullptr) {
        f->resend_timer = Q_event_timer_add(loop, resend_timer_cb, h);
        // One shot per start: each resend starts the timer again explicitly, so silence is counted
        // once per interval.
        Q_event_timer_set_firecount(f->resend_timer, 1);
    }
}

// The string holds raw bytes and goes out by its size, so a zero byte inside a frame does not cut
// it short.
void write_bytes(QD_t *h, const std::string &bytes) {
    QD_dev_add_write(h, bytes.data(), bytes.size(), 0);
}

// Leaves both counters to the callers, because silence and NAK are counted apart. If no message
// has been sent yet, nothing is written and the timer is not started.
void resend_last(QD_t *h, QD_messaging_fan_t *f) {
    if (!f->has_last) {
        return;
    }
    // The repeated frame needs an ACK of its own, so queued frames wait behind it again.
    f->can_write = false;
    write_bytes(h, f->last_msg);
    Q_event_timer_start(f->resend_timer, f->resend_interval_ms);
}

// Ends the running operation with TIMEOUT (the operation timer's end).
void give_up(QD_t *h, QD_messaging_fan_t *f) {
    Q_event_timer_stop(f->resend_timer);
    // One millisecond makes the operation end from its own timer on the loop, after the read or
    // timer callback that called this has returned.
    Q_event_timer_start(h->op_timer, 1);
}

// The device stayed silent: one counted resend.
void resend_unanswered(QD_t *h, QD_messaging_fan_t *f) {
    Q_event_timer_stop(f->resend_timer);
    // At the limit nothing more is sent. With max_resends 3, the first two silences resend and
    // restart the timer; the third resends, brings the count to 3 and goes on to give_up in the
    // same call.
    if (f->resend_count >= f->max_resends) {
        return;
    }
    QD_dev_log(h, QD_LOG_INFO, "NO RESPONSE: RESEND!");
    // In NAK mode the device is asked to repeat its own message; otherwise ours is sent again. A
    // NAK leaves can_write as it was.
    if (f->resend_mode == QD_FAN_RESEND_NAK) {
        QD_messaging_fan_write_ack_nak(h, false);
    } else {
        resend_last(h, f);
    }
    // Gives the operation fresh time after a resend. Only timers that are already running are
    // reset, so a stopped one is not set off by this.
    if (f->reset_op_timers) {
        if (Q_event_timer_get_status(h->op_timer)) {
            Q_event_timer_reset(h->op_timer, Q_EVENT_TIMER_KEEP);
        }
        if (Q_event_timer_get_status(h->delay_timer)) {
            Q_event_timer_reset(h->delay_timer, Q_EVENT_TIMER_KEEP);
        }
    }
    f->resend_count++;
    if (f->resend_count < f->max_resends) {
        // resend_last returns without starting the timer when there is no last message; starting
        // it here keeps the silence counted in that case too.
        Q_event_timer_start(f->resend_timer, f->resend_interval_ms);
    } else {
        give_up(h, f);
    }
}

// The device answered NAK: the last message goes again at once, outside
// the count of silent resends.
void resend_on_nak(QD_t *h, QD_messaging_fan_t *f) {
    // A limit of 0 means no limit. With 16, the first 15 NAKs in a row each cause a resend, the
    // 16th gives up, and later ones end here until another answer or a clear sets nak_count back
    // to 0.
    if (f->max_nak_resends != 0 && f->nak_count >= f->max_nak_resends) {
        return; // already given up
    }
    f->nak_count++;
    if (f->max_nak_resends != 0 && f->nak_count >= f->max_nak_resends) {
        QD_dev_log(h, QD_LOG_WARN, "NAK RECEIVED %u TIMES: GIVING UP.", f->nak_count);
        give_up(h, f);
        return;
    }
    QD_dev_log(h, QD_LOG_INFO, "NAK RECEIVED: RESEND!");
    resend_last(h, f);
}

void resend_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    QD_messaging_fan_t *f = fan(h);
    // The timer carries the handle, not the messenger, so the messenger is looked up at each
    // firing. Nothing is written once it is gone or the handle is being freed.
    if (f == nullptr || h->freeing) {
        return;
    }
    resend_unanswered(h, f);
}

// EOT opens a frame only where the driver turned start_with_eot on; elsewhere fan_record drops it
// as stray data.
bool is_start(const QD_messaging_fan_t *f, uint8_t b) {
    return b == Q_STX || (f->start_with_eot && b == QD_EOT);
}

} // namespace

namespace qd {

std::string message_name(const uint8_t *data, size_t len) {
    // A few leading bytes name a message (an id such as "23.", a frame's
    // header): never enough to carry a card number or a typed entry.
    size_t n = len < 3 ? len : 3;
    // One unprintable byte among the first three turns them all to hex. The text 23.0 gives
    // "23."... in quotes, the bytes 02 41 give 02 41, and no bytes give an empty name.
    bool text = n > 0;
    for (size_t i = 0; i < n; ++i) {
        text = text && data[i] >= 0x20 && data[i] < 0x7f;
    }
    std::string out;
    if (text) {
        out = "\"" + std::string(reinterpret_cast<const char *>(data), n) + "\"";
    } else {
        static const char digits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < n; ++i) {
            out += i > 0 ? " " : "";
            out += digits[data[i] >> 4];
            out += digits[data[i] & 15];
        }
    }
    return out + (len > n ? "..." : "");
}

namespace {

// ACK markers stay in the list so that a caller waiting in QD_messaging_fan_get_ack still finds
// its acknowledgement. Every other entry goes, empty ones without a log line.
void drop_unread_messages(QD_t *h, const char *why) {
    if (QD_messaging_fan_t *f = fan(h)) {
        for (auto it = f->in_list.begin(); it != f->in_list.end();) {
            const std::string &e = *it;
            if (e.size() == 1 && static_cast<uint8_t>(e[0]) == QD_ACK) {
                ++it; // an acknowledgement: no message of the device's
                continue;
            }
            if (!e.empty()) {
                QD_dev_log(h, QD_LOG_INFO, "Dropped %s message %s (%zu bytes)", why,
                           message_name(reinterpret_cast<const uint8_t *>(e.data()), e.size()).c_str(),
                           e.size());
            }
            // erase returns the next entry, so the loop has no step of its own; stepping here as
            // well would skip one.
            it = f->in_list.erase(it);
        }
    }
}

// Unlike drop_unread_messages, this needs a handle that is not null; only the parser may be
// missing.
void drop_unread_bytes(QD_t *h, const char *why) {
    if (h->read_parser != nullptr && !Q_parser_is_empty(h->read_parser)) {
        QD_dev_log(h, QD_LOG_INFO, "Dropped %s bytes %s (%zu bytes)", why,
                   message_name(Q_parser_data(h->read_parser), Q_parser_len(h->read_parser)).c_str(),
                   Q_parser_len(h->read_parser));
        // Cleared after the log line, which still reads the bytes and their length.
        Q_parser_clear(h->read_parser);
    }
}

} // namespace

// The handle must not be null, since its messaging type is read here.
void drop_unread(QD_t *h, const char *why) {
    drop_unread_messages(h, why);
    // A driver with a messenger of its own reads its bytes itself, and may
    // be waiting for a reply to a request it made outside any operation
    // (a pole update): they are its to judge.
    if (h->messaging_type != QD_MESSAGING_OPS) {
        drop_unread_bytes(h, why);
    }
}

void messaging_bind(QD_t *h) {
    QD_messaging_fan_t *f = fan(h);
    if (f == nullptr) {
        return;
    }
    Q_event_t *loop = nullptr;
    {
        // The lock covers only the look at h->io; the timer work below runs without it.
        std::lock_guard<std::mutex> lk(h->io_mutex);
        if (h->io != nullptr) {
            loop = Q_io_get_loop(h->io);
        }
    }
    if (loop == nullptr) {
        loop = h->loop;
    }
    // A timer already on the right loop is kept along with any countdown it is running, so binding
    // again on the same loop changes nothing.
    if (f->resend_timer == nullptr || Q_event_timer_get_loop(f->resend_timer) != loop) {
        add_resend_timer(h, f, loop);
    }
}

void messaging_after_create(QD_t *h) {
    QD_messaging_fan_t *f = fan(h);
    // An interval of 0 means the driver chose none, and the messenger keeps its default of 1000
    // ms.
    if (f != nullptr && h->fan_resend_ms != 0) {
        f->resend_interval_ms = h->fan_resend_ms;
    }
}

} // namespace qd

extern "C" {

// ---- the ACK/NAK messenger ----

QD_messaging_fan_t *QD_messaging_fan_get(QD_t *h) {
    return fan(h);
}

// Overwrites the messenger pointer without looking at it, so the handle must have none yet;
// QD_messaging_create checks that first.
QD_messaging_fan_t *QD_messaging_fan_create(QD_t *h) {
    if (h == nullptr) {
        return nullptr;
    }
    auto *f = new QD_messaging_fan_t;
    h->messenger = f;
    // The timer has no loop to live on until the connection comes up
    // (qd::messaging_bind); until then the handle's own loop holds it.
    add_resend_timer(h, f, h->loop);
    return f;
}

void QD_messaging_fan_destroy(QD_t *h) {
    QD_messaging_fan_t *f = fan(h);
    if (f == nullptr) {
        return;
    }
    // The timer goes before the messenger that holds the only pointer to it. Clearing h->messenger
    // afterwards makes fan return null from then on.
    if (f->resend_timer != nullptr) {
        Q_event_timer_remove(f->resend_timer);
    }
    delete f;
    h->messenger = nullptr;
}

uint8_t *QD_messaging_fan_wrap(QD_t *, const uint8_t *data, size_t len, size_t *out_len) {
    // The 3 extra bytes are STX, ETX and the LRC: 3 bytes of data become a frame of 6.
    Q_buf_t *b = Q_buf_create(len + 3);
    Q_buf_add_frame_lrc(b, data, len, Q_PARSER_LRC_ETX);
    size_t n = Q_buf_len(b);
    // The frame is copied out because the buffer is destroyed below. The caller owns the copy and
    // frees it with Q_free.
    auto *out = static_cast<uint8_t *>(std::malloc(n));
    std::memcpy(out, Q_buf_data(b), n);
    Q_buf_destroy(b);
    *out_len = n;
    return out;
}

int QD_messaging_fan_unwrap(QD_t *, Q_parser_t *p, Q_parser_t **msg, unsigned lrc_flags) {
    uint8_t first = 0;
    if (Q_parser_peek_byte(p, 0, &first) && first == QD_EOT) {
        // A frame that starts at EOT reads as one that starts at STX; only
        // a complete one gives its EOT up.
        if (Q_parser_find_byte(p, Q_ETX) < 0 ||
            static_cast<size_t>(Q_parser_find_byte(p, Q_ETX)) + 1 >= Q_parser_len(p)) {
            // ETX must be there with one more byte, the LRC, behind it. For EOT 41 ETX the ETX is
            // at 2, and 2 + 1 is not below the length 3, so the bytes stay untouched until more
            // arrive.
            return Q_PARSER_FRAME_INCOMPLETE;
        }
        // The frame reader looks for STX, so the EOT is swapped for one; the length stays the
        // same.
        Q_parser_consume(p, 1);
        Q_parser_prepend(p, "\x02", 1);
    }
    return Q_parser_read_frame_lrc(p, msg, lrc_flags);
}

// Keeps one frame on the line at a time: sending clears can_write, and an ACK seen by fan_record
// sets it and calls here for the next. A resend passes by both that flag and the queue.
void QD_messaging_fan_write_message(QD_t *h, bool resend_last_msg) {
    QD_messaging_fan_t *f = fan(h);
    if (f == nullptr) {
        return;
    }
    if (resend_last_msg) {
        resend_last(h, f);
        return;
    }
    if (!f->can_write || f->out_list.empty()) {
        return;
    }
    std::string frame = std::move(f->out_list.front());
    f->out_list.pop_front();
    // Written before the move into last_msg below, which empties the local string.
    write_bytes(h, frame);
    f->can_write = false;
    uint8_t b0 = frame.empty() ? 0 : static_cast<uint8_t>(frame[0]);
    // A driver's wrapper may produce a bare ACK or NAK. Such a frame is not remembered, so a later
    // NAK from the device repeats the last real message instead.
    if (b0 != QD_ACK && b0 != QD_NAK) {
        f->last_msg = std::move(frame);
        f->has_last = true;
    }
    Q_event_timer_start(f->resend_timer, f->resend_interval_ms);
}

void QD_messaging_fan_add_message(QD_t *h, const void *data, size_t len) {
    QD_messaging_fan_t *f = fan(h);
    if (f == nullptr || data == nullptr || len == 0) {
        return;
    }
    size_t n = 0;
    // Framing happens when the message is queued, so changing the wrapper later does not touch
    // frames already waiting.
    uint8_t *framed = (f->wrapper != nullptr ? f->wrapper : QD_messaging_fan_wrap)(
        h, static_cast<const uint8_t *>(data), len, &n);
    if (framed == nullptr) {
        return;
    }
    f->out_list.emplace_back(reinterpret_cast<const char *>(framed), n);
    Q_free(framed);
    // Sends at once if the line is free; otherwise the frame waits in out_list for an ACK.
    QD_messaging_fan_write_message(h, false);
}

// Goes straight to the write side, past out_list and can_write, so an answer to the device is not
// held up by a frame of ours awaiting its ACK. Without an ACK/NAK messenger the byte is still
// written.
void QD_messaging_fan_write_ack_nak(QD_t *h, bool ack) {
    QD_messaging_fan_t *f = fan(h);
    if (h == nullptr) {
        return;
    }
    uint8_t b = ack ? QD_ACK : QD_NAK;
    QD_dev_add_write(h, &b, 1, 0);
    // A NAK expects the device to repeat its message, so silence after it is timed; an ACK expects
    // nothing back.
    if (!ack && f != nullptr) {
        Q_event_timer_start(f->resend_timer, f->resend_interval_ms);
    }
}

namespace {
void fan_record(QD_t *h, QD_messaging_fan_t *f, Q_parser_t *p);
}

void QD_messaging_fan_record_message(QD_t *h) {
    QD_messaging_fan_t *f = fan(h);
    if (f == nullptr || h->read_parser == nullptr) {
        return;
    }
    Q_parser_t *p = h->read_parser;
    fan_record(h, f, p);
    // A pass stops at a NAK, a bad check value or an empty frame and leaves
    // the rest for the next read; a device that sends such frames faster
    // than one per read must not grow the buffer without bound.
    if (Q_parser_len(p) > f->max_frame_len) {
        QD_dev_log(h, QD_LOG_WARN, "Unread data dropped (%zu bytes over the limit of %zu).", Q_parser_len(p),
                   f->max_frame_len);
        // No NAK goes out here, unlike for an unfinished frame over the limit. That case has
        // already emptied the parser in fan_record, so it is not reported twice.
        Q_parser_clear(p);
    }
}

namespace {
// Each round takes leading NAKs or ACKs, then one frame. For ACK STX 41 ETX LRC it frees the line,
// sends the next queued frame, stores an ACK marker, stores the payload 41 and writes an ACK;
// in_list then holds the marker followed by the payload.
void fan_record(QD_t *h, QD_messaging_fan_t *f, Q_parser_t *p) {
    if (Q_parser_is_empty(p)) {
        return;
    }
    QD_fan_unwrapper_fn unwrap = f->unwrapper != nullptr ? f->unwrapper : QD_messaging_fan_unwrap;
    for (;;) {
        // 1. A NAK asks for the last message again.
        if (Q_parser_consume_while(p, QD_NAK) > 0) {
            resend_on_nak(h, f);
            return;
        }
        // 2. Anything else is an answer.
        f->resend_count = 0;
        // Only NAKs with no other answer between them add up to the limit.
        f->nak_count = 0;
        Q_event_timer_stop(f->resend_timer);
        // 3. ACKs free the line for the next message.
        size_t acks = Q_parser_consume_while(p, QD_ACK);
        if (acks > 0) {
            // Must come before the call below, which sends nothing while can_write is false. A run
            // of three ACKs sends at most one queued frame but leaves three markers for readers.
            f->can_write = true;
            QD_messaging_fan_write_message(h, false);
            for (size_t i = 0; i < acks; ++i) {
                f->in_list.emplace_back(1, static_cast<char>(QD_ACK));
            }
        }
        // 4.
        if (Q_parser_is_empty(p)) {
            return;
        }
        // 5. Nothing before a frame's start is worth keeping.
        size_t dropped = 0;
        uint8_t b = 0;
        // The NAK and ACK steps look only at the front of the buffer, so an ACK or NAK behind a
        // stray byte is dropped with it.
        while (Q_parser_peek_byte(p, 0, &b) && !is_start(f, b)) {
            Q_parser_consume(p, 1);
            dropped++;
        }
        if (dropped > 0) {
            QD_dev_log(h, QD_LOG_WARN, "Unexpected data was dropped (%zu bytes).", dropped);
        }
        if (Q_parser_is_empty(p)) {
            return;
        }
        // 6.
        Q_parser_t *msg = nullptr;
        int r = unwrap(h, p, &msg, Q_PARSER_LRC_ETX);
        if (r == Q_PARSER_FRAME_BAD_LRC) {
            QD_dev_log(h, QD_LOG_WARN, "Message LRC verification failed.");
            QD_messaging_fan_write_ack_nak(h, false);
            return;
        }
        if (r != Q_PARSER_FRAME_OK) {
            Q_parser_destroy(msg);
            // Below the limit the bytes stay in the parser and the next read completes them.
            if (Q_parser_len(p) > f->max_frame_len) {
                QD_dev_log(h, QD_LOG_WARN, "Unfinished message dropped (%zu bytes over the limit of %zu).",
                           Q_parser_len(p), f->max_frame_len);
                Q_parser_clear(p);
                QD_messaging_fan_write_ack_nak(h, false);
            }
            return;
        }
        // 7.
        size_t n = msg != nullptr ? Q_parser_len(msg) : 0;
        // An empty frame is neither stored nor acknowledged.
        if (n == 0) {
            Q_parser_destroy(msg);
            return;
        }
        // Stored before the ACK goes out, so the device is told of receipt only once the payload
        // is in the list.
        f->in_list.emplace_back(reinterpret_cast<const char *>(Q_parser_data(msg)), n);
        Q_parser_destroy(msg);
        QD_messaging_fan_write_ack_nak(h, true);
        if (Q_parser_is_empty(p)) {
            return;
        }
    }
}
} // namespace

// Returns the next payload, which the caller then owns, and reports whether an ACK stood before
// it. With ACK, ACK, payload in the list, the first call returns null with ack true, and the
// second returns the payload with ack true.
Q_parser_t *QD_messaging_fan_get_message(QD_t *h, bool *ack) {
    bool seen = false;
    QD_messaging_fan_t *f = fan(h);
    Q_parser_t *out = nullptr;
    while (f != nullptr && !f->in_list.empty()) {
        std::string e = std::move(f->in_list.front());
        f->in_list.pop_front();
        if (e.empty()) {
            continue;
        }
        if (e.size() == 1 && static_cast<uint8_t>(e[0]) == QD_ACK) {
            if (seen) {
                // A second ACK belongs to the next call, so it goes back to the front and order is
                // kept.
                f->in_list.push_front(std::move(e));
                break;
            }
            seen = true;
            continue;
        }
        out = Q_parser_create_data(e.data(), e.size());
        break;
    }
    if (ack != nullptr) {
        *ack = seen;
    }
    return out;
}

// Payloads ahead of the ACK are logged and lost. With A, ACK, B in the list, A is dropped, B stays
// and the answer is true; with no ACK the whole list is emptied and the answer is false.
bool QD_messaging_fan_get_ack(QD_t *h) {
    QD_messaging_fan_t *f = fan(h);
    bool seen = false;
    while (f != nullptr && !f->in_list.empty()) {
        std::string e = std::move(f->in_list.front());
        f->in_list.pop_front();
        if (seen && !e.empty()) {
            // One acknowledgement per call; what came after it (another
            // ACK, or the peer's next message) waits for the next reader.
            f->in_list.push_front(std::move(e));
            break;
        }
        if (e.size() == 1 && static_cast<uint8_t>(e[0]) == QD_ACK) {
            seen = true;
        } else if (!e.empty()) {
            QD_dev_log(h, QD_LOG_INFO, "Received unexpected message (%zu bytes)", e.size());
        }
    }
    return seen;
}

void QD_messaging_fan_put_back(QD_t *h, Q_parser_t *msg) {
    QD_messaging_fan_t *f = fan(h);
    if (f != nullptr && msg != nullptr && !Q_parser_is_empty(msg)) {
        // At the front, because the message is older than whatever arrived since it was taken.
        f->in_list.emplace_front(reinterpret_cast<const char *>(Q_parser_data(msg)), Q_parser_len(msg));
    }
    Q_parser_destroy(msg);
}

void QD_messaging_fan_clear_pending_messages(QD_t *h) {
    QD_messaging_fan_t *f = fan(h);
    if (f == nullptr) {
        return;
    }
    // The ACK for a frame sent earlier is no longer waited for, so the next message can go at
    // once.
    f->can_write = true;
    f->out_list.clear();
    f->in_list.clear();
    f->last_msg.clear();
    // With no last message, a late NAK has nothing to repeat.
    f->has_last = false;
    // Emptying out_list is not enough: frames already handed to the device's write side are
    // removed here.
    QD_dev_clear_write_data(h);
    f->resend_count = 0;
    f->nak_count = 0;
    Q_event_timer_stop(f->resend_timer);
}

// ---- dispatch ----

void QD_messaging_create(QD_t *h) {
    // A messenger already in place is kept, so a repeated call does no harm. A driver with its own
    // operations sets the pointer itself.
    if (h != nullptr && h->messaging_type == QD_MESSAGING_FAN && h->messenger == nullptr) {
        QD_messaging_fan_create(h);
    }
}

void QD_messaging_destroy(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    // The record belongs to the driver, so only its destroy operation runs and the pointer is
    // cleared; the record itself is not deleted here.
    if (QD_messaging_ops_t *o = ops(h)) {
        if (o->destroy != nullptr) {
            o->destroy(h, o->data);
        }
        h->messenger = nullptr;
    } else if (fan(h) != nullptr) {
        QD_messaging_fan_destroy(h);
    }
}

void QD_messaging_add_message(QD_t *h, const void *data, size_t len) {
    if (h == nullptr) {
        return;
    }
    switch (h->messaging_type) {
    case QD_MESSAGING_PASSTHROUGH:
        QD_dev_add_write(h, data, len, 0);
        break;
    case QD_MESSAGING_OPS:
        // With no record or no add operation, the message is dropped silently.
        if (QD_messaging_ops_t *o = ops(h); o != nullptr && o->add != nullptr) {
            o->add(h, static_cast<const uint8_t *>(data), len);
        }
        break;
    case QD_MESSAGING_FAN:
        QD_messaging_fan_add_message(h, data, len);
        break;
    default:
        break;
    }
}

void QD_messaging_record_message(QD_t *h) {
    if (QD_messaging_ops_t *o = ops(h)) {
        if (o->record != nullptr) {
            o->record(h);
        }
    } else {
        // Handles of the other types come here too; the call checks the type and leaves their
        // bytes in the read parser.
        QD_messaging_fan_record_message(h);
    }
}

Q_parser_t *QD_messaging_get_message(QD_t *h) {
    if (h == nullptr) {
        return nullptr;
    }
    switch (h->messaging_type) {
    case QD_MESSAGING_PASSTHROUGH: {
        if (h->read_parser == nullptr) {
            return nullptr;
        }
        // Passthrough has no framing: a message is whatever has been read so far. With nothing
        // read the result is an empty parser, not null.
        Q_parser_t *out = Q_parser_create_data(Q_parser_data(h->read_parser), Q_parser_len(h->read_parser));
        Q_parser_clear(h->read_parser);
        return out;
    }
    case QD_MESSAGING_OPS: {
        QD_messaging_ops_t *o = ops(h);
        return o != nullptr && o->get != nullptr ? o->get(h) : nullptr;
    }
    case QD_MESSAGING_FAN:
        // The ACK flag is not asked for, so a marker in front of the message is used up without
        // the caller learning of it.
        return QD_messaging_fan_get_message(h, nullptr);
    default:
        return nullptr;
    }
}

bool QD_messaging_has_read_messages(QD_t *h) {
    if (h == nullptr) {
        return false;
    }
    switch (h->messaging_type) {
    case QD_MESSAGING_PASSTHROUGH:
        return h->read_parser != nullptr && !Q_parser_is_empty(h->read_parser);
    case QD_MESSAGING_OPS: {
        QD_messaging_ops_t *o = ops(h);
        return o != nullptr && o->has_read != nullptr && o->has_read(h);
    }
    case QD_MESSAGING_FAN:
        // ACK markers count too: this can be true while QD_messaging_get_message returns null
        // because the list holds nothing else.
        return fan(h) != nullptr && !fan(h)->in_list.empty();
    default:
        return false;
    }
}

bool QD_messaging_has_read_messages_pending(QD_t *h) {
    if (h == nullptr) {
        return false;
    }
    switch (h->messaging_type) {
    case QD_MESSAGING_OPS: {
        QD_messaging_ops_t *o = ops(h);
        // has_read must be supplied as well, though only has_read_pending is called. Passthrough
        // falls to the default and reports false.
        return o != nullptr && o->has_read != nullptr && o->has_read_pending != nullptr &&
               o->has_read_pending(h);
    }
    case QD_MESSAGING_FAN:
        return fan(h) != nullptr && !fan(h)->in_list.empty();
    default:
        return false;
    }
}

bool QD_messaging_has_write_messages(QD_t *h) {
    if (h == nullptr) {
        return false;
    }
    switch (h->messaging_type) {
    case QD_MESSAGING_PASSTHROUGH:
        return QD_dev_has_write_data(h);
    case QD_MESSAGING_OPS: {
        QD_messaging_ops_t *o = ops(h);
        return o != nullptr && o->has_write != nullptr && o->has_write(h);
    }
    case QD_MESSAGING_FAN:
        // Counts frames still queued; one that was sent and awaits its ACK is not among them.
        return fan(h) != nullptr && !fan(h)->out_list.empty();
    default:
        return false;
    }
}

void QD_messaging_set_can_write(QD_t *h, bool flag) {
    if (QD_messaging_ops_t *o = ops(h)) {
        if (o->set_can_write != nullptr) {
            o->set_can_write(h, flag);
        }
    } else if (QD_messaging_fan_t *f = fan(h)) {
        // Only sets the flag. Frames already queued go out with the next message added or the next
        // ACK.
        f->can_write = flag;
    }
}

// Pending messages of every kind, then whatever was read and not taken.
// What was received and never read is named in the log as it goes.
void QD_messaging_clear_pending_messages(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    // Comes first because the messenger's own clear below empties the list without logging. The
    // ACK markers kept here go with that clear.
    qd::drop_unread_messages(h, "unread");
    switch (h->messaging_type) {
    case QD_MESSAGING_PASSTHROUGH:
        QD_dev_clear_write_data(h);
        break;
    case QD_MESSAGING_OPS:
        if (QD_messaging_ops_t *o = ops(h); o != nullptr && o->clear != nullptr) {
            // Asked before clear, while the driver's messenger still has its messages to report.
            if (o->has_read != nullptr && o->has_read(h)) {
                QD_dev_log(h, QD_LOG_INFO, "Dropped unread messages of the driver's messenger");
            }
            o->clear(h);
        }
        break;
    case QD_MESSAGING_FAN:
        QD_messaging_fan_clear_pending_messages(h);
        break;
    default:
        break;
    }
    // After the driver's messenger had its say over them.
    qd::drop_unread_bytes(h, "unread");
}

} // extern "C"
