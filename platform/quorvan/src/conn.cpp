// Connections and transactions: queueing, the link's life on the loop,
// answer matching, time-outs and event delivery.
//
// Every change of the link happens on the connection's loop thread inside
// run(): calls from other threads only change the shared record under the
// lock and queue a task that runs it.  Events are collected in the outbox
// under the lock and delivered one by one with the lock released.
#include "conn.hpp"

#include "frame.hpp"

#include <corlane/clock.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

using namespace quorvan;

namespace quorvan {

// Resizing to the full capacity first brings the spare bytes behind the text inside the string, so
// remains of an earlier, longer value are cleansed as well as the current one. OPENSSL_cleanse is
// used because a plain fill of memory about to be dropped may be optimised away. The string stays
// usable and empty afterwards.
void wipe(std::string &s) {
    if (s.capacity() > 0) {
        s.resize(s.capacity());
        OPENSSL_cleanse(s.data(), s.size());
    }
    s.clear();
}

// Validates before taking the lock, so a refused key or value leaves the transaction as it was.
// With replace false the pair is appended even when the key is already there, and the frame then
// carries the key twice in the order added.
bool trans_add_param(LQ_trans_t *t, const char *key, const char *value, bool replace) {
    if (t == nullptr || key == nullptr) {
        return false;
    }
    const char *v = value != nullptr ? value : "";
    size_t vlen = std::strlen(v);
    if (!key_ok(key) || !value_ok(v, vlen)) {
        return false;
    }
    std::lock_guard<std::mutex> lk(t->conn->mu);
    // Parameters are frozen once the transaction is sent, because the loop thread reads them when
    // it builds the frame.
    if (t->state != LQ_trans::NEW) {
        return false;
    }
    if (replace) {
        for (auto &p : t->params) {
            if (p.first == key) {
                // The old value is wiped before the assignment, since a shorter new value would
                // leave the tail of the old one in the buffer.
                wipe(p.second);
                p.second.assign(v, vlen);
                return true;
            }
        }
    }
    t->params.emplace_back(key, std::string(v, vlen));
    return true;
}

} // namespace quorvan

namespace {

const int64_t kMsPerS = 1000;

// Whether the verifier refused the server's certificate for its name: it
// checks the name only once the chain is trusted.
bool name_mismatch(const char *reason) {
    // The match is exact, so any other verifier text counts as a failure of the chain, not of the
    // name.
    return std::strcmp(reason, "hostname mismatch") == 0 || std::strcmp(reason, "IP address mismatch") == 0;
}

// Clamps before multiplying, so the product cannot overflow: the largest result is 315360000 *
// 1000 = 315360000000 ms. That also leaves ample room for adding it to the monotonic clock value
// to form a deadline.
int64_t seconds_ms(uint64_t s) {
    return static_cast<int64_t>(std::min<uint64_t>(s, LQ_MAX_TIMEOUT)) * kMsPerS;
}

// Keeps the texts behind the pointers that LQ_conn_error hands out. Adding at the back and
// removing at the front leaves the other strings in place, so a pointer dies only when its own
// text is dropped: a text stored now goes when the sixteenth different text after it arrives. Only
// the newest text is compared, so an older one that recurs is stored again. The caller holds the
// lock.
void set_error_locked(LQ_conn_t *c, const std::string &text) {
    if (!c->errors.empty() && c->errors.back() == text) {
        return; // the same text again: the pointer handed out stays as it is
    }
    c->errors.push_back(text);
    if (c->errors.size() > 16) {
        c->errors.pop_front();
    }
    c->error = c->errors.back().c_str();
}

// Wipes the request parameters and the raw answer before the memory goes back to the allocator.
// The transaction must already be out of the queue, the in-flight map and the outbox, which
// LQ_trans_delete sees to.
void free_trans(LQ_trans_t *t) {
    for (auto &p : t->params) {
        wipe(p.first);
        wipe(p.second);
    }
    wipe(t->raw);
    Q_hash_dict_destroy(t->resp);
    delete t;
}

void free_conn(LQ_conn_t *c) {
    Q_tls_clientctx_destroy(c->tls);
    wipe(c->rx);
    wipe(c->tx);
    delete c;
}

// Drops one reference; frees the record with the last one.
void unref(LQ_conn_t *c) {
    bool last;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        // The count is decided under the lock but the record is freed after the lock is released,
        // because the mutex is part of the record. References are held by the caller's handle, by
        // every transaction, by a queued task and by a running pass.
        last = --c->refs == 0;
    }
    if (last) {
        free_conn(c);
    }
}

void task_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);

// Asks for run() on the loop; false when the loop is done.
bool kick_locked(LQ_conn_t *c) {
    // Requests are merged: ten sends made before the loop gets round to the task queue one task,
    // and its single pass handles all ten. The reference taken below belongs to that task and is
    // dropped at the end of task_cb, so the record cannot vanish while the task waits.
    if (c->task_pending) {
        return true;
    }
    if (!Q_event_queue_task(c->loop, task_cb, c)) {
        return false;
    }
    c->task_pending = true;
    ++c->refs;
    return true;
}

// Marks the outcome and queues its event, but does not take the transaction out of the queue or
// the in-flight map. The caller must do that in the same locked section, or a later pass could
// finish it a second time.
void finish_locked(LQ_conn_t *c, LQ_trans_t *t, int event) {
    t->state = LQ_trans::DONE;
    c->outbox.push_back({event, t});
}

void fail_all_locked(LQ_conn_t *c, bool queued, bool inflight, int event) {
    if (inflight) {
        for (auto &kv : c->inflight) {
            finish_locked(c, kv.second, event);
        }
        c->inflight.clear();
    }
    if (queued) {
        for (LQ_trans_t *t : c->queue) {
            finish_locked(c, t, event);
        }
        c->queue.clear();
    }
}

// Takes the current I/O object out of service; it is freed later, outside
// its own callbacks.
void retire_io_locked(LQ_conn_t *c) {
    if (c->io != nullptr) {
        // The handler is cleared before the object is parked, so events still pending for it no
        // longer reach this connection. Both buffers go too: half a frame from the old link must
        // not be joined to bytes of the next one.
        Q_io_set_handler(c->io, nullptr, nullptr);
        c->graveyard.push_back(c->io);
        c->io = nullptr;
    }
    wipe(c->rx);
    wipe(c->tx);
}

// A connection attempt failed: event 3, then 18 for everything waiting.
void attempt_failed_locked(LQ_conn_t *c, const std::string &why) {
    set_error_locked(c, why);
    retire_io_locked(c);
    c->state = LQ_CONN_DOWN;
    c->closing = false;
    c->outbox.push_back({LQ_EVENT_CONN_ERROR, nullptr});
    // Nothing can be in flight here, as frames are written only while the link is up, so failing
    // the queue covers every waiting transaction. Emptying it also keeps the next pass from
    // starting a new attempt on their behalf at once.
    fail_all_locked(c, true, false, LQ_EVENT_CONNECT_FAILED);
}

// An established link went away.
void link_lost_locked(LQ_conn_t *c, int event, const std::string &why) {
    set_error_locked(c, why);
    retire_io_locked(c);
    c->state = LQ_CONN_DOWN;
    c->closing = false;
    c->outbox.push_back({event, nullptr});
    // The queue is left alone. With the state now down, the next step_locked finds those
    // transactions waiting and opens a new link for them.
    fail_all_locked(c, false, true, LQ_EVENT_TRANS_ERROR);
}

// Work that step_locked or teardown_locked decides on under the lock and run() carries out after
// releasing it. These calls may run callbacks that take the same lock, so doing them inside the
// locked section could deadlock.
struct Actions {
    bool open = false;
    Q_io_t *close = nullptr;
    std::vector<Q_io_t *> destroy;
    Q_event_timer_t *remove_timer = nullptr;
    bool drop_handle = false;
};

// Ends the connection for good: torn_down makes every later pass do nothing. Connection events
// already waiting are removed from the outbox while transaction events stay, so each sent
// transaction still gets its outcome. The handle's reference is only marked for release here,
// because the record is still needed to deliver those events.
void teardown_locked(LQ_conn_t *c, Actions &a) {
    c->torn_down = true;
    retire_io_locked(c);
    a.destroy.swap(c->graveyard);
    a.remove_timer = c->timer;
    c->timer = nullptr;
    set_error_locked(c, "Connection destroyed");
    fail_all_locked(c, true, true, LQ_EVENT_TRANS_ERROR);
    c->outbox.erase(
        std::remove_if(c->outbox.begin(), c->outbox.end(), [](const Event &e) { return e.trans == nullptr; }),
        c->outbox.end());
    c->state = LQ_CONN_DOWN;
    a.drop_handle = true;
}

// Moves the whole queue into the output buffer, oldest first. A transaction counts as in flight
// from the moment its frame is in tx, even if no byte has reached the network, so a link lost
// after this point fails it and it is not sent again. For identifier 7 and the pair amount=100 the
// buffer gains STX, 7, FS, amount=100, CR LF, ETX.
void write_frames_locked(LQ_conn_t *c) {
    while (!c->queue.empty()) {
        LQ_trans_t *t = c->queue.front();
        c->queue.pop_front();
        std::string f;
        frame_open(f, t->id.data(), t->id.size());
        for (auto &p : t->params) {
            append_pair(f, p.first.c_str(), p.second.data(), p.second.size());
        }
        frame_close(f);
        c->tx += f;
        // The temporary frame holds a copy of the parameter values, so it is wiped like the
        // originals.
        wipe(f);
        t->state = LQ_trans::INFLIGHT;
        c->inflight[t->id] = t;
    }
}

// One pass over the record: time-outs, closing, connecting, writing, the
// idle clock and the timer.
void step_locked(LQ_conn_t *c, Actions &a) {
    int64_t now = Q_time_mono_ms();
    // Time-outs come first, so an expired transaction is neither written nor a reason to connect.
    // A deadline equal to now has expired, which fits the timer armed below for exactly that
    // moment.
    for (auto it = c->queue.begin(); it != c->queue.end();) {
        if ((*it)->deadline <= now) {
            finish_locked(c, *it, LQ_EVENT_TIMEOUT);
            it = c->queue.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = c->inflight.begin(); it != c->inflight.end();) {
        if (it->second->deadline <= now) {
            finish_locked(c, it->second, LQ_EVENT_TIMEOUT);
            it = c->inflight.erase(it);
        } else {
            ++it;
        }
    }
    if (c->want_disconnect) {
        c->want_disconnect = false;
        c->want_connect = false;
        set_error_locked(c, "Connection closed by the caller");
        fail_all_locked(c, true, true, LQ_EVENT_TRANS_ERROR);
        // An attempt still under way has no established link to close, so it is dropped and event
        // 2 queued here. An established link is closed through the I/O object instead, and event 2
        // follows when its disconnect event reaches io_cb.
        if (c->state == LQ_CONN_CONNECTING) {
            retire_io_locked(c);
            c->state = LQ_CONN_DOWN;
            c->outbox.push_back({LQ_EVENT_DISCONNECTED, nullptr});
        } else if (c->state == LQ_CONN_UP && !c->closing) {
            c->closing = true;
            a.close = c->io;
        }
    }
    if (c->state == LQ_CONN_CONNECTING && now >= c->connect_deadline) {
        attempt_failed_locked(c, "Connection to " + c->host + ":" + std::to_string(c->port) +
                                     " timed out after " + std::to_string(c->conn_s) + " seconds");
    }
    // Runs after the closing and connect time-out steps, so a state they set to down is seen in
    // the same pass. While closing is set nothing new is opened: transactions sent meanwhile wait
    // in the queue until the old link has reported its end.
    if (c->state == LQ_CONN_DOWN && !c->closing && (c->want_connect || !c->queue.empty())) {
        c->want_connect = false;
        c->state = LQ_CONN_CONNECTING;
        c->connect_deadline = now + seconds_ms(c->conn_s);
        a.open = true;
    }
    if (c->state == LQ_CONN_UP && !c->closing) {
        write_frames_locked(c);
    }
    int64_t next = INT64_MAX;
    // The idle clock starts at the first pass that finds the link up with nothing queued or in
    // flight; zero means it is not running. With a limit of 30 seconds and a first idle pass at
    // 100000 ms, the link closes at the first pass at or after 130000 ms. A transaction in between
    // resets it to zero.
    if (c->state == LQ_CONN_UP && !c->closing && c->idle_s > 0 && c->queue.empty() && c->inflight.empty()) {
        if (c->idle_since == 0) {
            c->idle_since = now;
        }
        int64_t due = c->idle_since + seconds_ms(c->idle_s);
        if (now >= due) {
            c->closing = true;
            a.close = c->io;
        } else {
            next = due;
        }
    } else {
        c->idle_since = 0;
    }
    for (LQ_trans_t *t : c->queue) {
        next = std::min(next, t->deadline);
    }
    for (auto &kv : c->inflight) {
        next = std::min(next, kv.second->deadline);
    }
    if (c->state == LQ_CONN_CONNECTING) {
        next = std::min(next, c->connect_deadline);
    }
    // The timer fires once, so each pass sets it again for the nearest of the transaction
    // deadlines, the connect deadline and the idle limit. With none of these it is stopped. A
    // deadline that passed while the step ran gives a delay of 0, not a negative number turned
    // into a huge unsigned one.
    if (c->timer != nullptr) {
        if (next == INT64_MAX) {
            Q_event_timer_stop(c->timer);
        } else {
            Q_event_timer_start(c->timer, static_cast<uint64_t>(std::max<int64_t>(0, next - now)));
        }
    }
}

void io_cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg);

// Makes a new I/O object for an attempt (loop thread, lock not held: the
// caller's I/O-creation callback runs here).
void open_io(LQ_conn_t *c) {
    std::string host;
    uint16_t port;
    Q_tls_clientctx_t *tls;
    LQ_iocreate_cb iocb;
    void *ioarg;
    {
        // Everything the attempt needs is copied under the lock, and the TLS context gets a
        // reference of its own, so LQ_conn_set_tls_clientctx may replace the context meanwhile
        // without affecting this attempt.
        std::lock_guard<std::mutex> lk(c->mu);
        host = c->host;
        port = c->port;
        tls = c->tls != nullptr ? Q_tls_clientctx_ref(c->tls) : nullptr;
        iocb = c->iocb;
        ioarg = c->ioarg;
    }
    std::string why;
    // Each step of the chain runs only when the ones before it succeeded, and an empty why
    // afterwards means that all of them did.
    Q_io_t *io = Q_io_tcp_create(host.c_str(), port);
    if (io == nullptr) {
        why = "Cannot create a connection to " + host + ":" + std::to_string(port);
    } else if (tls != nullptr && !Q_io_add_tls_client(io, tls, host.c_str())) {
        why = "Cannot add TLS to the connection";
    } else if (iocb != nullptr && !iocb(c, io, ioarg)) {
        why = "Connection set-up refused by the I/O callback";
    } else if (!Q_io_event_add(c->loop, io, io_cb, c)) {
        why = "Cannot put the connection on the event loop";
    }
    Q_tls_clientctx_destroy(tls);
    bool keep = false;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        if (!why.empty()) {
            // The failed object was never stored in the record, so attempt_failed_locked has
            // nothing to retire and the object is destroyed below. The events it queues are
            // delivered by the pass that called open_io.
            if (c->state == LQ_CONN_CONNECTING) {
                attempt_failed_locked(c, why);
            }
        } else if (c->state == LQ_CONN_CONNECTING && !c->torn_down && c->io == nullptr) {
            c->io = io;
            keep = true;
        }
    }
    if (!keep && io != nullptr) {
        Q_io_destroy(io);
    }
}

// Delivers until the outbox is empty, which includes events added while a callback runs. One event
// is taken at a time, so that a callback which deletes another transaction can still remove that
// one's waiting event.
void deliver(LQ_conn_t *c) {
    for (;;) {
        Event e{};
        LQ_conn_cb cb;
        void *ud;
        {
            std::lock_guard<std::mutex> lk(c->mu);
            if (c->outbox.empty()) {
                return;
            }
            e = c->outbox.front();
            c->outbox.pop_front();
            // The outbox may still hold connection events from before LQ_conn_destroy was called;
            // they are discarded here, while transaction events go on.
            if (e.trans == nullptr && c->destroyed) {
                continue;
            }
            cb = c->cb;
            ud = c->userdata;
            // Names the transaction whose callback is about to run, and its thread, for
            // LQ_trans_delete: another thread waits there until the notification below, while the
            // callback itself may delete the transaction at once.
            c->delivering = e.trans;
            c->delivering_thread = std::this_thread::get_id();
        }
        cb(c, ud, e.type, e.trans);
        std::lock_guard<std::mutex> lk(c->mu);
        c->delivering = nullptr;
        c->delivered.notify_all();
    }
}

// The loop-thread pass.  from_io: called inside an I/O object's callback,
// where retired objects must not be freed yet.
void run(LQ_conn_t *c, bool from_io) {
    // An I/O callback that fires inside a pass ends up here again. It only asks for another round,
    // so that passes never nest and events keep their order. These two flags need no lock, as they
    // are used on the loop thread alone.
    if (c->running) {
        c->rerun = true;
        return;
    }
    c->running = true;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        ++c->refs; // the record outlives callbacks that destroy it or delete its last transaction
    }
    do {
        c->rerun = false;
        Actions a;
        {
            std::lock_guard<std::mutex> lk(c->mu);
            if (c->torn_down) {
                // nothing left to do on the loop
            } else if (c->destroyed) {
                if (from_io) {
                    kick_locked(c); // tear down outside the I/O object's callback
                } else {
                    teardown_locked(c, a);
                }
            } else {
                step_locked(c, a);
                if (!from_io) {
                    a.destroy.swap(c->graveyard);
                } else if (!c->graveyard.empty()) {
                    kick_locked(c);
                }
            }
        }
        for (Q_io_t *io : a.destroy) {
            Q_io_destroy(io);
        }
        if (a.remove_timer != nullptr) {
            Q_event_timer_remove(a.remove_timer);
        }
        if (a.close != nullptr) {
            Q_io_disconnect(a.close);
        }
        if (a.open) {
            open_io(c);
            c->rerun = true; // one more pass arms the timer or handles a failed attempt
        }
        // Both tx and io change only on the loop thread, so they are used here without the lock,
        // which must be free in case the write calls back. The buffer is cleared only on success;
        // otherwise it is kept and offered again by a later pass.
        if (!c->tx.empty() && c->io != nullptr) {
            int r = Q_io_write(c->io, c->tx.data(), c->tx.size());
            if (r == Q_IO_SUCCESS) {
                wipe(c->tx);
            }
            // WOULDBLOCK: a WRITE event brings us back; errors come as events.
        }
        deliver(c);
        // Comes after delivery, because the callbacks still receive the connection pointer. The
        // record itself survives until the pass drops its own reference below.
        if (a.drop_handle) {
            unref(c);
        }
    } while (c->rerun);
    c->running = false;
    unref(c);
}

void task_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *c = static_cast<LQ_conn_t *>(arg);
    {
        std::lock_guard<std::mutex> lk(c->mu);
        // Cleared before the pass, not after it: a change made by another thread while run() works
        // then queues a fresh task and is not missed.
        c->task_pending = false;
    }
    run(c, false);
    unref(c);
}

void timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    run(static_cast<LQ_conn_t *>(arg), false);
}

// Takes every whole frame out of rx and matches answers to transactions.
void read_answers_locked(LQ_conn_t *c) {
    size_t off = 0;
    for (;;) {
        size_t used = 0;
        LQ_frame_t f;
        // A bad stretch is skipped through used just as a good frame is, so reading resumes behind
        // it. With three stray bytes in front of an STX, the first round advances off by 3 and the
        // next one starts at the frame.
        int r = LQ_frame_find(c->rx.data() + off, c->rx.size() - off, &used, &f);
        if (r == LQ_FRAME_INCOMPLETE) {
            break;
        }
        if (r == LQ_FRAME_OK) {
            auto it = c->inflight.find(std::string(f.id, f.id_len));
            if (it != c->inflight.end()) {
                LQ_trans_t *t = it->second;
                // Removed as soon as it is matched, so a second answer with the same identifier
                // finds nothing and is dropped.
                c->inflight.erase(it);
                t->raw.assign(f.body, f.body_len);
                int type = body_type(f.body, f.body_len);
                // The dictionary is created for every type of answer, which is why a table or raw
                // answer shows an empty dictionary and not NULL.
                t->resp = Q_hash_dict_create(0, 0, Q_DICT_SECRET);
                std::string why;
                if (t->resp != nullptr && type == LQ_RESP_KV &&
                    !parse_pairs(f.body, f.body_len, t->resp, &why)) {
                    // Pairs read before the unclosed quote are discarded. As resp_type is left
                    // unset, the response functions also report no answer for this transaction.
                    Q_hash_dict_clear(t->resp);
                    set_error_locked(c, "Malformed answer: " + why);
                    finish_locked(c, t, LQ_EVENT_TRANS_ERROR);
                } else if (t->resp == nullptr) {
                    set_error_locked(c, "Out of memory");
                    finish_locked(c, t, LQ_EVENT_TRANS_ERROR);
                } else {
                    t->resp_type = type;
                    finish_locked(c, t, LQ_EVENT_ANSWER);
                }
            }
            // An answer nobody waits for (timed out or withdrawn) is dropped.
        }
        off += used;
    }
    if (off > 0) {
        // Consumed answers are overwritten with zeros before the rest of the buffer moves to the
        // front. A partial frame at the end stays for the next read.
        std::fill(c->rx.begin(), c->rx.begin() + static_cast<long>(off), '\0');
        c->rx.erase(0, off);
    }
}

void io_cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
    auto *c = static_cast<LQ_conn_t *>(arg);
    // A retired object may still have an event under way; acting on it would change the state of
    // the link that replaced it.
    if (io != c->io) {
        return;
    }
    if (type == Q_EVENT_READ) {
        char buf[16384];
        size_t got = 0;
        // Reads until nothing more is available, in pieces of up to 16384 bytes. The lock is not
        // needed, since rx is used only on the loop thread, and the stack buffer is cleansed
        // because it held answer data.
        while (Q_io_read(io, buf, sizeof buf, &got) == Q_IO_SUCCESS && got > 0) {
            c->rx.append(buf, got);
        }
        OPENSSL_cleanse(buf, sizeof buf);
    }
    {
        std::lock_guard<std::mutex> lk(c->mu);
        switch (type) {
        case Q_EVENT_CONNECTED:
            if (c->state == LQ_CONN_CONNECTING) {
                c->state = LQ_CONN_UP;
                c->idle_since = 0;
                c->outbox.push_back({LQ_EVENT_CONNECTED, nullptr});
            }
            break;
        case Q_EVENT_READ:
            read_answers_locked(c);
            // Measured after the complete frames have been taken out, so many small answers
            // arriving together do not count against the limit of 16777216 bytes. Answers matched
            // in this same read are already finished and keep their event 16.
            if (c->rx.size() > LQ_MAX_FRAME) {
                link_lost_locked(c, LQ_EVENT_CONN_ERROR,
                                 "Answer frame larger than " + std::to_string(LQ_MAX_FRAME) + " bytes");
            }
            break;
        case Q_EVENT_DISCONNECTED:
            if (c->state == LQ_CONN_CONNECTING) {
                attempt_failed_locked(c, "Connection closed while connecting");
            } else {
                link_lost_locked(c, LQ_EVENT_DISCONNECTED,
                                 c->closing ? "Connection closed" : "Connection closed by the server");
            }
            break;
        case Q_EVENT_ERROR: {
            std::string why = Q_io_error(io);
            if (why.empty()) {
                why = "Connection error";
            }
            char reason[256];
            // The notes apply only during an attempt, when a handshake can fail on the
            // certificate. A reason of "hostname mismatch" picks the name note if one is set;
            // without one, or for any other reason, the trust note is used.
            if (c->state == LQ_CONN_CONNECTING && Q_io_tls_verify_error(io, reason, sizeof reason)) {
                const std::string &note =
                    !c->name_note.empty() && name_mismatch(reason) ? c->name_note : c->trust_note;
                if (!note.empty()) {
                    why += "; " + note;
                }
            }
            if (c->state == LQ_CONN_CONNECTING) {
                attempt_failed_locked(c, why);
            } else {
                link_lost_locked(c, LQ_EVENT_CONN_ERROR, why);
            }
            break;
        }
        default:
            break; // WRITE: the pass below writes what is left
        }
    }
    run(c, true);
}

} // namespace

extern "C" {

LQ_API const char *LQ_event_to_str(int event) {
    switch (event) {
    case LQ_EVENT_CONNECTED:
        return "CONNECTED";
    case LQ_EVENT_DISCONNECTED:
        return "DISCONNECTED";
    case LQ_EVENT_CONN_ERROR:
        return "CONN_ERROR";
    case LQ_EVENT_ANSWER:
        return "ANSWER";
    case LQ_EVENT_TRANS_ERROR:
        return "TRANS_ERROR";
    case LQ_EVENT_CONNECT_FAILED:
        return "CONNECT_FAILED";
    case LQ_EVENT_TIMEOUT:
        return "TIMEOUT";
    default:
        return "UNKNOWN";
    }
}

LQ_API LQ_conn_t *LQ_conn_init(Q_event_t *el, LQ_conn_cb cb, const char *host, uint16_t port) {
    if (el == nullptr || cb == nullptr || host == nullptr || *host == '\0' || port == 0) {
        return nullptr;
    }
    auto *c = new (std::nothrow) LQ_conn;
    if (c == nullptr) {
        return nullptr;
    }
    try {
        c->cb = cb;
        c->host = host;
        c->port = port;
        c->timer = Q_event_timer_add(el, timer_cb, c);
        // The loop given may be a pool, so the connection adopts the loop its timer was placed on.
        // Tasks and I/O objects go to the same one, which keeps all the work on a single thread.
        c->loop = Q_event_timer_get_loop(c->timer);
        if (c->loop == nullptr) {
            Q_event_timer_remove(c->timer);
            delete c;
            return nullptr;
        }
        Q_event_timer_set_firecount(c->timer, 1);
        return c;
    } catch (...) {
        delete c;
        return nullptr;
    }
}

LQ_API void LQ_conn_set_userdata(LQ_conn_t *conn, void *arg) {
    if (conn != nullptr) {
        std::lock_guard<std::mutex> lk(conn->mu);
        conn->userdata = arg;
    }
}

LQ_API void *LQ_conn_get_userdata(LQ_conn_t *conn) {
    if (conn == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(conn->mu);
    return conn->userdata;
}

LQ_API bool LQ_conn_set_iocreate_callback(LQ_conn_t *conn, LQ_iocreate_cb cb, void *arg) {
    if (conn == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(conn->mu);
    conn->iocb = cb;
    conn->ioarg = arg;
    return true;
}

LQ_API bool LQ_conn_set_tls_trust_note(LQ_conn_t *conn, const char *note) {
    if (conn == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(conn->mu);
    conn->trust_note = note != nullptr ? note : "";
    return true;
}

LQ_API bool LQ_conn_set_tls_name_note(LQ_conn_t *conn, const char *note) {
    if (conn == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(conn->mu);
    conn->name_note = note != nullptr ? note : "";
    return true;
}

LQ_API bool LQ_conn_set_tls_clientctx(LQ_conn_t *conn, Q_tls_clientctx_t *ctx) {
    if (conn == nullptr || ctx == nullptr) {
        return false;
    }
    // The new reference is taken before the old context is let go, so passing the context already
    // in use is harmless. The old one is released outside the lock.
    Q_tls_clientctx_t *ref = Q_tls_clientctx_ref(ctx);
    if (ref == nullptr) {
        return false;
    }
    Q_tls_clientctx_t *old;
    {
        std::lock_guard<std::mutex> lk(conn->mu);
        old = conn->tls;
        conn->tls = ref;
    }
    Q_tls_clientctx_destroy(old);
    return true;
}

LQ_API void LQ_conn_set_idle_timeout(LQ_conn_t *conn, uint64_t seconds) {
    if (conn != nullptr) {
        std::lock_guard<std::mutex> lk(conn->mu);
        conn->idle_s = seconds;
        // The pass starts or re-arms the idle clock, so a new limit also applies to a link that is
        // already idle with no timer running.
        kick_locked(conn);
    }
}

LQ_API void LQ_conn_set_conn_timeout(LQ_conn_t *conn, uint64_t seconds) {
    if (conn != nullptr) {
        std::lock_guard<std::mutex> lk(conn->mu);
        // Takes effect with the next attempt, as the deadline of one under way was fixed when it
        // started.
        conn->conn_s = seconds != 0 ? seconds : LQ_DEFAULT_CONN_TIMEOUT;
    }
}

LQ_API bool LQ_conn_connect(LQ_conn_t *conn) {
    if (conn == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(conn->mu);
    if (conn->destroyed) {
        return false;
    }
    conn->want_connect = true;
    if (!kick_locked(conn)) {
        conn->want_connect = false;
        set_error_locked(conn, "The event loop is done");
        return false;
    }
    return true;
}

LQ_API const char *LQ_conn_error(LQ_conn_t *conn) {
    if (conn == nullptr) {
        return "";
    }
    std::lock_guard<std::mutex> lk(conn->mu);
    return conn->error;
}

LQ_API int LQ_conn_status(LQ_conn_t *conn) {
    if (conn == nullptr) {
        return LQ_CONN_DOWN;
    }
    std::lock_guard<std::mutex> lk(conn->mu);
    return conn->torn_down ? LQ_CONN_DOWN : conn->state;
}

LQ_API void LQ_conn_disconnect(LQ_conn_t *conn) {
    if (conn != nullptr) {
        std::lock_guard<std::mutex> lk(conn->mu);
        if (!conn->destroyed) {
            conn->want_disconnect = true;
            kick_locked(conn);
        }
    }
}

LQ_API void LQ_conn_destroy(LQ_conn_t *conn) {
    if (conn == nullptr) {
        return;
    }
    Actions a;
    {
        std::lock_guard<std::mutex> lk(conn->mu);
        if (conn->destroyed) {
            return;
        }
        // Set before the task is queued: from here on new transactions and sends are refused, and
        // the next pass tears down instead of stepping.
        conn->destroyed = true;
        if (kick_locked(conn)) {
            return; // the loop tears down and drops the handle
        }
        // The loop is done: nothing runs there any more, so tear down here.
        // No event can be delivered; transactions end without one.
        teardown_locked(conn, a);
        a.destroy.swap(conn->graveyard);
        // The transactions are marked done but stay the caller's to delete, and each still holds a
        // reference. The unref below therefore frees the record only if none is left.
        conn->outbox.clear();
    }
    for (Q_io_t *io : a.destroy) {
        Q_io_destroy(io);
    }
    Q_event_timer_remove(a.remove_timer);
    unref(conn);
}

LQ_API LQ_trans_t *LQ_trans_new(LQ_conn_t *conn) {
    if (conn == nullptr) {
        return nullptr;
    }
    auto *t = new (std::nothrow) LQ_trans;
    if (t == nullptr) {
        return nullptr;
    }
    t->conn = conn;
    std::lock_guard<std::mutex> lk(conn->mu);
    if (conn->destroyed) {
        delete t;
        return nullptr;
    }
    // The transaction's own reference keeps the connection readable after LQ_conn_destroy;
    // LQ_trans_delete gives it back.
    ++conn->refs;
    return t;
}

LQ_API void LQ_trans_set_userdata(LQ_trans_t *trans, void *data) {
    if (trans != nullptr) {
        trans->userdata = data;
    }
}

LQ_API void *LQ_trans_get_userdata(LQ_trans_t *trans) {
    return trans != nullptr ? trans->userdata : nullptr;
}

LQ_API bool LQ_trans_set_param(LQ_trans_t *trans, const char *key, const char *value) {
    try {
        return trans_add_param(trans, key, value, true);
    } catch (...) {
        return false;
    }
}

LQ_API void LQ_trans_set_timeout(LQ_trans_t *trans, uint64_t seconds) {
    if (trans != nullptr) {
        std::lock_guard<std::mutex> lk(trans->conn->mu);
        trans->timeout_s = seconds;
    }
}

LQ_API bool LQ_trans_send(LQ_trans_t *trans) {
    if (trans == nullptr) {
        return false;
    }
    LQ_conn_t *c = trans->conn;
    try {
        std::lock_guard<std::mutex> lk(c->mu);
        if (trans->state != LQ_trans::NEW || c->destroyed) {
            return false;
        }
        // The deadline is fixed at sending, so a later LQ_trans_set_timeout has no effect on it.
        trans->deadline = Q_time_mono_ms() +
                          seconds_ms(trans->timeout_s != 0 ? trans->timeout_s : LQ_DEFAULT_TRANS_TIMEOUT);
        trans->id = std::to_string(c->next_id++);
        c->queue.push_back(trans);
        trans->state = LQ_trans::QUEUED;
        if (!kick_locked(c)) {
            // The lock has been held since the transaction was added, so it is still the last
            // entry. Back in the new state it can be changed or sent again, under a new number.
            c->queue.pop_back();
            trans->state = LQ_trans::NEW;
            set_error_locked(c, "The event loop is done");
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

LQ_API void LQ_trans_delete(LQ_trans_t *trans) {
    if (trans == nullptr) {
        return;
    }
    LQ_conn_t *c = trans->conn;
    {
        std::unique_lock<std::mutex> lk(c->mu);
        // From another thread while its event is being delivered: wait for
        // the callback to return, it may still read the transaction.
        c->delivered.wait(
            lk, [&] { return c->delivering != trans || c->delivering_thread == std::this_thread::get_id(); });
        auto q = std::find(c->queue.begin(), c->queue.end(), trans);
        if (q != c->queue.end()) {
            c->queue.erase(q);
        }
        // A transaction that was never sent has no number of its own, so the pointer is compared
        // as well before anything is erased. Together with the queue and the outbox this removes
        // each place from which the loop could still reach the transaction.
        auto f = c->inflight.find(trans->id);
        if (f != c->inflight.end() && f->second == trans) {
            c->inflight.erase(f);
        }
        c->outbox.erase(std::remove_if(c->outbox.begin(), c->outbox.end(),
                                       [trans](const Event &e) { return e.trans == trans; }),
                        c->outbox.end());
    }
    free_trans(trans);
    // The connection may be freed here if this was its last reference, so it must not be touched
    // afterwards.
    unref(c);
}

// The response functions take no lock: the loop thread fills in the answer before it queues event
// 16, and does not change it after that.
LQ_API int LQ_trans_response_type(LQ_trans_t *trans) {
    return trans != nullptr ? trans->resp_type : LQ_RESP_NONE;
}

LQ_API const char *LQ_trans_response_param(LQ_trans_t *trans, const char *key) {
    if (trans == nullptr || key == nullptr || trans->resp_type != LQ_RESP_KV) {
        return nullptr;
    }
    return Q_hash_dict_get(trans->resp, key);
}

LQ_API const Q_hash_dict_t *LQ_trans_response_dict(LQ_trans_t *trans) {
    return trans != nullptr && trans->resp_type != LQ_RESP_NONE ? trans->resp : nullptr;
}

LQ_API const char *LQ_trans_response_raw(LQ_trans_t *trans) {
    return trans != nullptr && trans->resp_type != LQ_RESP_NONE ? trans->raw.c_str() : nullptr;
}

LQ_API LQ_conn_t *LQ_trans_get_conn(LQ_trans_t *trans) {
    return trans != nullptr ? trans->conn : nullptr;
}

} // extern "C"
