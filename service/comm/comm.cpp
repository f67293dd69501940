// Connections' I/O entries, the read loop, binding of transactions to
// connections and in-process requests.  Answers are written in
// comm_answer.cpp, the pending list and running flags kept in
// comm_pending.cpp; the module's record is in comm_module.h.
//
// Choices made here:
//   - An HTTP request that cannot be read as HTTP at all is answered once
//     with "400 Bad Request" and the connection is closed (its bytes would
//     otherwise fail again at every read).
//   - After every read pass the request-receive timer is stopped when no
//     byte is left buffered, and the idle timer is restarted when no
//     transaction is bound (a failed parse left the first running and the
//     second stopped).
//   - An in-process request runs on a thread of its own that the caller
//     joins at once; it must not be called from an event-loop thread.
//   - A connection with comm_env().max_in_flight requests taken and not yet
//     answered is not read further (its bytes wait in its parser, its
//     transport and the socket, so a peer that sends faster than it is
//     answered meets TCP's flow control instead of growing the service's
//     memory); the answer that brings it below the limit queues a read pass
//     on its thread, which takes the waiting requests in order.  The
//     request-receive timer is stopped meanwhile: the wait is the service's,
//     not the peer's.  The connections of one peer other than the operator
//     share comm_env().max_peer_in_flight in all, counted per source (an
//     IPv6 address by its /64, an IPv4 one not known by its /24:
//     comm_budget::source_of; the admission unit's in-flight record), and
//     all of them together comm_budget::flight_total_for that: a request is
//     counted when it binds to its connection and given back when it
//     leaves, and a connection that finds its peer at the share, or all at
//     the total, stops reading until a request is answered (each answer
//     wakes one waiting connection), so a peer with many connections or
//     addresses cannot queue more than its share on the service loop ahead
//     of another peer's handshake and requests.
//   - Locks: the comm mutex guards the maps (connections, bindings, pending)
//     and each connection's bound transactions, and is held only for look-ups
//     and updates.  The work on a connection's bytes (TLS reads and writes,
//     framing and parsing a request) runs under that connection's own mutex,
//     so connections on other loop threads never wait for it.  Entries are
//     shared, so a look-up's result outlives its removal from the map; a
//     disconnect clears the entry's io under the entry's mutex before the
//     connection is destroyed, and writes after that are dropped.  The entry
//     mutex may be taken under the comm mutex, never the other way round.
//     A read pass looks its entry up once and holds it; the entry's gone
//     flag, set as it leaves the map, stops the pass where a fresh look-up
//     would have.  The size limit is read once per pass.
//   - The request bytes a connection buffers are charged to its peer
//     (known from accept) against the memory bounds of comm_budget.h as
//     they are read, and so are the answer bytes it has not read; a read
//     that would pass a bound refuses the request before any work with a
//     busy answer, and the connection closes once the peer stopped sending.
//     The charge follows the parser down once a request is taken from it,
//     and a transaction made from a large request keeps its request's bytes
//     charged until it is gone.  A connection whose answers wait unread is
//     neither read nor has its buffered requests taken until they are sent.
#include "comm/comm.h"
#include "comm/comm_budget.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_module.h"
#include "comm/comm_peer.h"
#include "comm/comm_seam.h"
#include "core/adaptive_mutex.h"

#include <corlane/clock.h>
#include <corlane/text.h>
#include <corlane/thread.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using comm_module::Binding;
using comm_module::C;
using comm_module::Comm;
using comm_module::IoEntry;
using comm_module::ops;
using comm_module::peer_addr;
using comm_module::queue_write;
using comm_module::quiet_action;
using comm_module::release_hold;

namespace {

// A request at least this large gives its memory back when it ends.
constexpr size_t kLargeRequest = 1024 * 1024;

// How long a connection answered busy waits for its peer to stop sending.
constexpr uint64_t kBusyLingerMs = 3000;

void give_back_memory() {
    malloc_trim(0);
}

} // namespace

Comm &comm_module::C() {
    static Comm c;
    return c;
}

// The transaction operations intake calls: comm_env().txn (comm_seam.h says
// who fills it and how a test replaces it), read afresh on every call.
const comm_txn_ops_t &comm_module::ops() {
    return comm_env().txn;
}

bool comm_module::quiet_action(o_txn_t *txn) {
    return (ops().action(txn) & (O_ACTION_STATUS | O_ACTION_PING)) != 0;
}

namespace {

uint64_t max_request_size() {
    if (!comm_setting_present("ordanel/req_max_size")) {
        return 104857600;
    }
    uint64_t v = 0;
    Q_str_to_uint64(comm_setting("ordanel/req_max_size").c_str(), &v);
    return v;
}

// The entry of a connection, or NULL.
std::shared_ptr<IoEntry> find_entry(uint64_t conn) {
    Comm &c = C();
    std::lock_guard lk(c.mu);
    auto it = c.conns.find(conn);
    return it != c.conns.end() ? it->second : nullptr;
}

// The answer bytes of a connection its peer has not read: those still in
// its buffer and those its transport holds unsent (the caller holds the
// entry's mutex and runs on the connection's thread).
size_t unread_locked(IoEntry *e) {
    return Q_buf_len(e->wbuf) + (e->io != nullptr ? Q_io_pending_write(e->io) : 0);
}

// Writes buffered answer bytes and charges what stays unread to the peer;
// the caller holds the entry's mutex and runs on the connection's thread.
// False when what stays unread passes the peer's share of memory (or what
// all may hold): the caller closes the connection.
bool flush_locked(IoEntry *e) {
    size_t len = Q_buf_len(e->wbuf);
    if (len != 0 && e->io != nullptr) {
        int r = Q_io_write(e->io, Q_buf_data(e->wbuf), len);
        if (r != Q_IO_WOULDBLOCK) {
            Q_buf_clear(e->wbuf);
        }
    }
    const size_t unread = e->io != nullptr ? unread_locked(e) : 0;
    if (unread == 0) {
        comm_budget::lower(e->answers, 0);
        return true;
    }
    // The write event tells when the transport has sent it all.
    Q_io_notify_sent(e->io);
    comm_budget::lower(e->answers, unread);
    return comm_budget::raise(e->answers, unread, comm_budget::limits_for(max_request_size())) ==
           comm_budget::Refusal::none;
}

void flush_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    comm_write(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)));
}

void disconnect_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);

// Set when a connection let go of many unread answer bytes: the periodic
// sweep then gives the freed memory back to the system.
std::atomic<bool> trim_due{false};

// Drops the unread answers of a connection whose peer left more than it
// may (the caller holds the entry's mutex): later answers are dropped too,
// and the caller logs and closes.  The bytes dropped.
size_t drop_unread_locked(IoEntry *e) {
    e->unread_close = true;
    size_t unread = 0;
    // Its memory goes back at once, not when the close completes.
    Q_free(Q_buf_detach(e->wbuf, &unread));
    const size_t held = e->answers.bytes;
    comm_budget::lower(e->answers, 0);
    trim_due.store(true);
    return unread > held ? unread : held;
}

void close_unread(uint64_t conn, IoEntry *e, size_t unread) {
    comm_log(O_LOG_WARN, conn, O_LOGID_CONN,
             "(UNREAD ANSWERS DISCONNECT) the peer left %zu answer bytes unread", unread);
    Q_event_queue_task(e->loop, disconnect_task, reinterpret_cast<void *>(static_cast<uintptr_t>(conn)));
}

} // namespace

// Appends bytes to the write buffer of the state's connection and starts
// writing them.  Nothing happens when the connection is gone.
//
// A peer that keeps sending requests but never reads the answers would grow
// the buffer without end (the transport stops taking bytes once its own
// buffer is full).  Reading from it stops while answers wait unread (see
// read_pass), and the answers it owes are charged to its peer's memory:
// past that share (or past comm_env().max_unsent bytes in the buffer) the
// buffer is dropped and the connection closed, and what that peer is still
// owed is dropped too.
void comm_module::queue_write(const comm_state_t *state, const void *data, size_t len) {
    std::shared_ptr<IoEntry> entry = state->conn != 0 ? find_entry(state->conn) : nullptr;
    if (entry == nullptr) {
        return;
    }
    IoEntry *e = entry.get();
    size_t unread = 0;
    {
        std::lock_guard<std::mutex> lk(e->mu);
        if (e->io == nullptr || e->unread_close) {
            return;
        }
        const size_t want = Q_buf_len(e->wbuf) + len;
        const bool fits =
            want <= comm_env().max_unsent &&
            comm_budget::raise(e->answers, e->answers.bytes + len,
                               comm_budget::limits_for(max_request_size())) == comm_budget::Refusal::none;
        if (fits || Q_buf_len(e->wbuf) == 0) {
            // An answer that alone passes the share still goes to a peer
            // that has read all before it: the transport holds it instead.
            Q_buf_add(e->wbuf, data, len);
            if (Q_event_current() != e->loop) {
                Q_event_queue_task(e->loop, flush_task,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(state->conn)));
                return;
            }
            if (flush_locked(e)) {
                return;
            }
        }
        unread = drop_unread_locked(e);
    }
    close_unread(state->conn, e, unread);
}

// The address a connection's peer counts under: the client a PROXY header
// relayed, else the socket's peer.
std::string comm_module::peer_addr(uint64_t conn) {
    Comm &c = C();
    std::lock_guard lk(c.mu);
    auto it = c.conns.find(conn);
    if (it == c.conns.end() || it->second->io == nullptr) {
        return "";
    }
    Q_proxy_info_t info;
    if (Q_io_proxy_info(it->second->io, &info) && info.relayed) {
        return info.src_addr;
    }
    const char *a = Q_io_peer_addr(it->second->io);
    return a ? a : "";
}

bool comm_module::peer_uid(uint64_t conn, uint32_t *uid) {
    Comm &c = C();
    Q_tcp_ends_t ends;
    {
        std::lock_guard lk(c.mu);
        auto it = c.conns.find(conn);
        if (it == c.conns.end() || it->second->io == nullptr) {
            return false;
        }
        Q_proxy_info_t info;
        if ((Q_io_proxy_info(it->second->io, &info) && info.relayed) ||
            !Q_io_tcp_ends(it->second->io, &ends)) {
            return false;
        }
    }
    // The look-up may read the kernel's table once per network device: not
    // under the connection table's lock.
    return Q_tcp_ends_peer_uid(&ends, uid);
}

// Drops a hold of a disconnect; destroys the transaction when its
// destruction waited for the hold.
namespace {
void give_flight_locked(Comm &c, Binding &b);
}
void comm_module::release_hold(o_txn_t *txn) {
    Comm &c = C();
    bool destroy = false;
    bool trim = false;
    {
        std::lock_guard lk(c.mu);
        auto it = c.bindings.find(txn);
        if (it == c.bindings.end()) {
            return;
        }
        if (--it->second.holds <= 0) {
            destroy = it->second.destroy_deferred;
            if (destroy || it->second.conn == 0) {
                give_flight_locked(c, it->second);
                c.bindings.erase(it);
            }
        }
        trim = destroy && c.large.erase(txn) != 0 && c.large.empty();
    }
    if (destroy) {
        comm_budget::let_go(txn);
        ops().destroy(txn);
    }
    if (trim) {
        give_back_memory();
    }
}

namespace {

// Closes a connection on its own thread (it cannot be destroyed meanwhile)
// after handing it what is buffered; the disconnect sends what is queued and
// the TLS close notify first.  With wait_answers, a connection that has bound
// a transaction since (a request taken just before a drain began) closes once
// it is answered instead (unbinding queues the close again).
void flush_and_close(uint64_t conn, bool wait_answers) {
    Comm &c = C();
    Q_io_t *io = nullptr;
    {
        std::lock_guard lk(c.mu);
        auto it = c.conns.find(conn);
        if (it == c.conns.end()) {
            return;
        }
        IoEntry *e = it->second.get();
        if (wait_answers && !e->txns.empty()) {
            e->close_when_answered = true;
            return;
        }
        std::lock_guard<std::mutex> elk(e->mu); // after the comm mutex, as everywhere
        flush_locked(e);                        // closed next whatever it holds
        io = e->io;
    }
    Q_io_disconnect(io);
}

void drain_close_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    flush_and_close(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)), true);
}

// The client asked that the connection end with the answer to the request
// just taken (HTTP "Connection: close", or HTTP/1.0 without keep-alive):
// nothing more is taken from it (what follows is read and dropped), and it
// closes once every request taken on it is answered, rather than wait out
// the idle time-out while the client waits for the close.  On the
// connection's thread.
void end_with_answers(uint64_t conn, IoEntry *e) {
    {
        Comm &c = C();
        std::lock_guard lk(c.mu);
        std::lock_guard<std::mutex> elk(e->mu);
        e->refused = true;
        Q_parser_clear(e->parser);
        comm_budget::lower(e->charge, 0);
    }
    flush_and_close(conn, true);
}

void resume_read_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);
bool associate(uint64_t conn, o_txn_t *txn, bool *full);

// The admission unit's in-flight records of the peers (one per peer, shared
// by its connections).
QD_admission_t *flights() {
    static QD_admission_t *a = QD_admission_create(0, 0, 0);
    return a;
}

// Queues a read pass of a connection paused at an in-flight limit (the comm
// mutex held).
void wake_locked(Comm &c, uint64_t conn) {
    auto it = c.conns.find(conn);
    if (it != c.conns.end() && it->second->paused.load() &&
        it->second->txns.size() < comm_env().max_in_flight) {
        it->second->paused.store(false);
        Q_event_queue_task(it->second->loop, resume_read_task,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(conn)));
    }
}

// Gives the request of a binding back to its peer's share, and wakes the
// connection of that peer that waits longest (the comm mutex held).
void give_flight_locked(Comm &c, Binding &b) {
    if (b.flight == nullptr) {
        return;
    }
    const uint64_t woken = QD_flight_give(b.flight);
    b.flight = nullptr;
    if (woken != 0) {
        wake_locked(c, woken);
    }
}

// Unbinds under the comm mutex (held by the caller).
void unbind_locked(Comm &c, o_txn_t *txn, Binding &b) {
    if (b.conn != 0) {
        auto it = c.conns.find(b.conn);
        if (it != c.conns.end()) {
            auto &v = it->second->txns;
            v.erase(std::remove(v.begin(), v.end(), txn), v.end());
            // Read on when under its own limit, unless its peer is at its
            // share (then it waits to be woken by the peer's next answer).
            if (it->second->paused.load() && v.size() < comm_env().max_in_flight &&
                (it->second->flight == nullptr || !QD_flight_full(it->second->flight, b.conn))) {
                it->second->paused.store(false);
                Q_event_queue_task(it->second->loop, resume_read_task,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(b.conn)));
            }
            if (v.empty()) {
                comm_start_idle_timer(b.conn);
                if (it->second->close_when_answered) {
                    // Queued behind the answer's own flush on that thread.
                    Q_event_queue_task(it->second->loop, drain_close_task,
                                       reinterpret_cast<void *>(static_cast<uintptr_t>(b.conn)));
                }
            }
        }
    }
    give_flight_locked(c, b);
    comm_state_t *st = ops().state(txn);
    if (st != nullptr) {
        st->conn = 0;
    }
    b.conn = 0;
}

// The answer to an HTTP request that carries no request: its status, the
// reason as one line of text, and the end of the connection.
std::string http_error_answer(int status, const char *why) {
    std::string line = why != nullptr && *why != '\0' ? why : "Bad Request";
    for (char &ch : line) {
        if (ch == '\r' || ch == '\n') {
            ch = ' ';
        }
    }
    line += "\n";
    std::string a =
        status == 405 ? "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    a += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(line.size()) +
         "\r\nConnection: close\r\n\r\n" + line;
    return a;
}

// A transaction intake made and will not run (refused before it was bound
// to its connection): it goes with its memory charge and its place among
// the large requests.
void discard_unbound(o_txn_t *txn) {
    bool trim = false;
    {
        Comm &c = C();
        std::lock_guard lk(c.mu);
        trim = c.large.erase(txn) != 0 && c.large.empty();
    }
    comm_budget::let_go(txn);
    ops().destroy(txn);
    if (trim) {
        give_back_memory();
    }
}

enum class Step { TXN, NEXT, STOP };

// Requests one read pass takes before it lets the loop's other work go
// first: a peer that pipelines thousands of requests on many connections
// must not hold a loop thread for seconds while another peer's handshake
// or request waits behind it.
constexpr size_t kRequestsPerPass = 32;

// Frames and reads one request of the connection; a transaction when one is
// ready.  e is the connection's entry, held by the read pass; limit the
// request size limit the pass read once.
Step parse_read(uint64_t conn, Q_io_t *io, IoEntry *e, uint64_t limit, Q_event_t *loop, o_txn_t **out) {
    comm_env_t &env = comm_env();
    // Made first, so it runs last: once the request's copies are gone, the
    // connection's charge comes down to what is left in its parser.
    struct ChargeToParser {
        IoEntry *e;
        bool moved = false;
        ~ChargeToParser() {
            if (moved) {
                std::lock_guard<std::mutex> lk(e->mu);
                comm_budget::lower(e->charge, Q_parser_len(e->parser));
            }
        }
    } settle{e};
    std::unique_ptr<comm_state_t, void (*)(comm_state_t *)> state(comm_state_create(), comm_state_destroy);
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> req(Q_hash_dict_create(16, 75, 25),
                                                                  Q_hash_dict_destroy);
    state->conn = conn;
    char err[COMM_ERR_SIZE] = {0};
    comm_frame_result_t fr;
    bool parser_empty = false;
    size_t taken = 0; // bytes of this request
    std::string peer; // the peer its bytes were charged to
    bool peer_operator = false;
    {
        if (e->gone.load()) {
            return Step::STOP;
        }
        std::lock_guard<std::mutex> lk(e->mu);
        if (limit != 0 && Q_parser_len(e->parser) > limit) {
            Q_parser_clear(e->parser);
            comm_budget::lower(e->charge, 0);
            fr.result = -1;
        } else {
            const size_t before = Q_parser_len(e->parser);
            fr = comm_frame_request(e->parser, req.get(), state.get(), limit, err, sizeof err);
            parser_empty = Q_parser_is_empty(e->parser);
            taken = before - Q_parser_len(e->parser);
            settle.moved = taken != 0;
            peer = e->charge.peer;
            peer_operator = e->charge.operator_;
        }
    }
    if (fr.result == -1) {
        comm_log(O_LOG_WARN, conn, O_LOGID_CONN, "Request data exceeds allowed size");
        env.bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_FAILURE, 0, false);
        Q_io_disconnect(io);
        return Step::STOP;
    }
    if (fr.result == COMM_PARSE_INCOMPLETE) {
        return Step::STOP;
    }
    if (fr.rest_msg != nullptr) {
        fr.result = env.rest_parse(fr.rest_msg, req.get(), state.get(), err, sizeof err);
        Q_http_msg_destroy(fr.rest_msg);
    }
    std::string kind_text = comm_kind_to_str(state->kind);
    if (!state->request_text.empty()) {
        kind_text += " - " + state->request_text;
    }
    if (fr.result == COMM_PARSE_OK && Q_hash_dict_count(req.get()) > 0) {
        o_txn_t *txn = ops().create(loop, req.get(), state.release());
        if (taken >= kLargeRequest) {
            // Its request's pairs stay while it lives.
            comm_budget::hold(txn, peer, peer_operator, taken);
            Comm &c = C();
            std::lock_guard lk(c.mu);
            c.large.insert(txn);
        }
        const char *action = ops().request_value(txn, "o_action");
        uint64_t id = ops().id(txn);
        comm_log(O_LOG_TRAN_LIFE, id, O_LOGID_TRAN, "%s CREATED transaction: %s", "comm_parse_read",
                 action ? action : "");
        if (!quiet_action(txn)) {
            comm_log(O_LOG_INFO, id, O_LOGID_TRAN, "[CONNID 0x%llX] TRANSACTION (%s) parsed",
                     static_cast<unsigned long long>(conn), kind_text.c_str());
            env.log_kvs(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN, req.get(), O_LOG_KVS_REQ);
            env.bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_REQUEST, 0, true);
        }
        if (parser_empty) {
            comm_stop_req_receive_timer(conn);
        }
        if (env.bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_ACTION, ops().action(txn), true)) {
            discard_unbound(txn);
            return Step::NEXT;
        }
        *out = txn;
        return Step::TXN;
    }
    // Read whole yet holding no pair (an STD body of plain text, an empty
    // JSON or XML transaction): refused like a malformed one, with no text.
    if (fr.http_status != 0) {
        std::string ans = http_error_answer(fr.http_status, err);
        queue_write(state.get(), ans.data(), ans.size());
        Q_io_disconnect(io);
    } else {
        comm_write_io_errcode(state.get(), O_ERR_INVALID_USE, "%s", err);
    }
    comm_log(O_LOG_WARN, conn, O_LOGID_CONN, "Failed to parse TRANSACTION (%s) request data",
             kind_text.c_str());
    if (!(state->kind == COMM_KIND_REST && state->http_status == 401)) {
        env.bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_FAILURE, 0, true);
    }
    if (taken >= kLargeRequest) {
        req.reset();
        give_back_memory();
    }
    if (fr.http_status == 0 && state->http_close) {
        end_with_answers(conn, e);
        return Step::STOP;
    }
    // A frame cut short by the next one: that next frame is whole or
    // incomplete on its own, and is read now rather than at the next read.
    return fr.read_on ? Step::NEXT : Step::STOP;
}

} // namespace

/* ---- module ---------------------------------------------------------------- */

namespace {

// Runs one of the periodic upkeep tasks of the seam on each timer tick.
template <std::function<void()> comm_env_t::*Task>
void upkeep_runner(Q_event_t *, Q_event_type_t t, Q_io_t *, void *) {
    if (t == Q_EVENT_TIMER) {
        (comm_env().*Task)();
    }
}
void stats_tracker(Q_event_t *, Q_event_type_t t, Q_io_t *, void *) {
    if (t != Q_EVENT_TIMER) {
        return;
    }
    comm_env_t &env = comm_env();
    int64_t up = Q_time() - env.start_time();
    comm_log(O_LOG_INFO, 0, O_LOGID_SYS,
             "Stats: Uptime %zu (s) - Total trans %zu - Total financial trans %zu",
             static_cast<size_t>(up < 0 ? 0 : up), static_cast<size_t>(env.stats_total_trans()),
             static_cast<size_t>(env.stats_total_financial_trans()));
}

// Writes the sums of refused connections whose interval is over, so that a
// flood that stopped is summed up without waiting for the next refusal.
void refusal_sweeper(Q_event_t *, Q_event_type_t t, Q_io_t *, void *) {
    if (t == Q_EVENT_TIMER) {
        o_logging_refusals_sweep(false);
        if (trim_due.exchange(false)) {
            give_back_memory();
        }
    }
}

void clear_module() {
    Comm &c = C();
    std::vector<o_txn_t *> pending;
    std::vector<o_txn_t *> deferred;
    {
        std::lock_guard lk(c.mu);
        for (Q_event_timer_t *t : c.timers) {
            Q_event_timer_remove(t);
        }
        c.timers.clear();
        c.conns.clear();
        pending.assign(c.pending.begin(), c.pending.end());
        c.pending.clear();
        for (auto &b : c.bindings) {
            if (b.second.destroy_deferred) {
                deferred.push_back(b.first);
            }
        }
        c.bindings.clear();
        c.upload_running = false;
        c.modifyconfig_running = false;
        c.draining.store(false);
        c.large.clear();
        c.el.store(nullptr);
    }
    comm_budget::reset();
    for (o_txn_t *t : pending) {
        ops().destroy(t);
    }
    for (o_txn_t *t : deferred) {
        ops().destroy(t);
    }
}

} // namespace

int comm_init(Q_event_t *el, char *err, size_t errlen) {
    Comm &c = C();
    // Large blocks (a request's buffers and copies) are mapped on their own
    // and unmapped when freed, whatever came before: left to itself the C
    // library raises this threshold after the first such block is freed, and
    // the copies of later large requests then stay in its heaps.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeRequest));
    comm_env_t &env = comm_env();
    c.el.store(el);
    comm_upload_timers_attach(true);
    env.start_standin_timer(el);
    struct {
        uint64_t ms;
        Q_event_cb cb;
    } periodic[] = {
        {300000, upkeep_runner<&comm_env_t::txn_reap>},
        {3600000, upkeep_runner<&comm_env_t::bl_reap>},
        {86400000, upkeep_runner<&comm_env_t::db_cleanup>},
        {60000, upkeep_runner<&comm_env_t::db_stall_check>},
        {600000, stats_tracker},
        {5000, refusal_sweeper},
    };
    for (const auto &p : periodic) {
        Q_event_timer_t *t = Q_event_timer_add(el, p.cb, nullptr);
        Q_event_timer_start(t, p.ms);
        std::lock_guard lk(c.mu);
        c.timers.push_back(t);
    }
    env.rest_init();
    if (comm_listen_init(el, err, errlen) != 1) {
        env.rest_deinit();
        clear_module();
        return 0;
    }
    return 1;
}

void comm_deinit(void) {
    comm_upload_timers_attach(false);
    comm_env().rest_deinit();
    comm_listen_deinit();
    clear_module();
}

void comm_module::comm_flight_release(QD_flight_t *f) {
    QD_flight_release(flights(), f);
}

/* ---- connections -------------------------------------------------------- */

void comm_conn_open_for(uint64_t conn, Q_io_t *io, Q_event_t *loop, const std::string &peer,
                        bool is_operator) {
    Comm &c = C();
    auto e = std::make_shared<IoEntry>();
    e->io = io;
    e->loop = loop;
    // Every byte it holds, and every request in flight, is its source's from
    // the first on: the addresses of one /64 share one share.
    const std::string source = comm_budget::source_of(peer);
    e->charge.peer = source;
    e->charge.operator_ = is_operator;
    e->answers.peer = source;
    e->answers.operator_ = is_operator;
    e->answers.copies = 1;
    if (!is_operator) {
        const uint64_t share = comm_env().max_peer_in_flight;
        QD_admission_set_flight_total(flights(), comm_budget::flight_total_for(share));
        e->flight = QD_flight_get(flights(), source.c_str(), share);
    }
    std::lock_guard lk(c.mu);
    c.conns[conn] = std::move(e);
}

void comm_conn_open(uint64_t conn, Q_io_t *io, Q_event_t *loop) {
    comm_peer_t peer;
    if (io != nullptr) {
        peer = comm_peer_of(io);
    }
    comm_conn_open_for(conn, io, loop, peer.key, comm_peer_is_operator(peer));
}

void comm_conn_note_authenticated(uint64_t conn) {
    Comm &c = C();
    std::string peer;
    bool is_operator = false;
    {
        std::lock_guard lk(c.mu);
        auto it = c.conns.find(conn);
        if (it == c.conns.end()) {
            return;
        }
        peer = it->second->charge.peer;
        is_operator = it->second->charge.operator_;
    }
    if (!is_operator && !peer.empty()) {
        comm_peer_note_authenticated(peer);
        comm_listen_note_known(conn);
    }
}

size_t comm_conn_count(void) {
    Comm &c = C();
    std::lock_guard lk(c.mu);
    return c.conns.size();
}

namespace {

void disconnect_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    flush_and_close(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)), false);
}

} // namespace

void comm_conn_disconnect(uint64_t conn) {
    std::shared_ptr<IoEntry> e = conn != 0 ? find_entry(conn) : nullptr;
    if (e != nullptr) {
        Q_event_queue_task(e->loop, disconnect_task, reinterpret_cast<void *>(static_cast<uintptr_t>(conn)));
    }
}

namespace {

// Charges the connection for holding bytes of requests (the caller holds
// its entry's mutex).  When that passes a bound its buffered bytes are
// dropped, its charge goes, and the bound is named; *head keeps the first
// bytes of what was refused (the earlier bytes, else more), so that the
// refusal can be answered in the request's own format.
comm_budget::Refusal charge_read(IoEntry *e, size_t bytes, const comm_budget::Limits &limits,
                                 const char *more, size_t more_len, std::string *head) {
    comm_budget::Refusal r = comm_budget::raise(e->charge, bytes, limits);
    if (r == comm_budget::Refusal::none) {
        return r;
    }
    constexpr size_t kHead = 4096;
    const size_t have = Q_parser_len(e->parser);
    if (have > 0) {
        head->assign(reinterpret_cast<const char *>(Q_parser_data(e->parser)), have < kHead ? have : kHead);
    } else {
        head->assign(more, more_len < kHead ? more_len : kHead);
    }
    Q_parser_clear(e->parser);
    comm_budget::lower(e->charge, 0);
    return r;
}

bool starts_http(const std::string &head) {
    static const char *const methods[] = {"OPTIONS", "GET",   "HEAD",    "POST", "PUT",
                                          "DELETE",  "TRACE", "CONNECT", "PATCH"};
    for (const char *m : methods) {
        const size_t n = strlen(m);
        if (head.size() >= n && strncasecmp(head.c_str(), m, n) == 0) {
            return true;
        }
    }
    return false;
}

// A request refused before any work because connections hold as much memory
// as they may: the peer is answered that the service is busy and nothing was
// done (an STD frame under the request's identifier, TRY_AGAIN; an HTTP
// request 503 with Retry-After), and the connection closed.  Only a peer
// past its own share counts as misbehaving with the deny list.
void refuse_busy(uint64_t conn, Q_io_t *io, const comm_budget::Limits &limits, comm_budget::Refusal why,
                 const std::string &peer, const std::string &head) {
    std::string reason;
    switch (why) {
    case comm_budget::Refusal::peer_share:
        reason = "the requests and answers of " + peer + " hold its share of memory (" +
                 std::to_string(limits.per_peer) + " bytes)";
        break;
    case comm_budget::Refusal::others:
        reason = "the requests and answers of every peer but root and the service's account hold what they "
                 "may together (" +
                 std::to_string(limits.others) + " bytes)";
        break;
    default:
        reason =
            "requests and answers hold all the memory they may (" + std::to_string(limits.total) + " bytes)";
        break;
    }
    comm_log_refusal(O_LOG_WARN, conn, O_LOGID_CONN, io, "busy", "(BUSY) %s: request refused unread, %s",
                     comm_build_addr_str(io).c_str(), reason.c_str());
    if (why == comm_budget::Refusal::peer_share) {
        comm_env().bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_FAILURE, 0, false);
    }
    const char *verbiage =
        "Ordanel is busy: the request was not taken and nothing was done; send it again later";
    std::unique_ptr<comm_state_t, void (*)(comm_state_t *)> state(comm_state_create(), comm_state_destroy);
    state->conn = conn;
    if (starts_http(head)) {
        std::string line = std::string(verbiage) + "\n";
        std::string a = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: text/plain\r\n"
                        "Content-Length: " +
                        std::to_string(line.size()) + "\r\nConnection: close\r\n\r\n" + line;
        queue_write(state.get(), a.data(), a.size());
    } else {
        // An STD frame, answered under the identifier it carried.
        state->kind = COMM_KIND_STD;
        if (!head.empty() && head[0] == '\x02') {
            const size_t fs = head.find('\x1c', 1);
            if (fs != std::string::npos) {
                state->identifier = head.substr(1, fs - 1);
            }
        }
        comm_write_io_errcode(state.get(), O_ERR_TRY_AGAIN, "%s", verbiage);
    }
    // Requests taken before this one (a sale at the payment server) are
    // not the refusal's: they run on and are answered here, and the
    // connection closes after the last of them.  Meanwhile what the peer
    // sends is read and dropped.  A peer that hangs up first is one that
    // hung up on them.
    {
        Comm &c = C();
        std::lock_guard lk(c.mu);
        auto it = c.conns.find(conn);
        if (it != c.conns.end() && !it->second->txns.empty()) {
            IoEntry *e = it->second.get();
            e->close_when_answered = true;
            std::lock_guard<std::mutex> elk(e->mu);
            e->refused = true;
            Q_parser_clear(e->parser);
            comm_budget::lower(e->charge, 0);
            return;
        }
    }
    // The rest of the request may still be on its way: it is read and
    // dropped until the peer closes (at most a few seconds), so that the
    // answer is not lost to a reset.
    Q_io_set_linger(io, kBusyLingerMs);
    Q_io_disconnect(io);
}

// Whether answers of the connection wait that its peer has not read; reading
// (and taking the requests already buffered) then stops until they are sent.
// On the connection's thread.
bool answers_wait(IoEntry *e, Q_io_t *io) {
    std::lock_guard<std::mutex> lk(e->mu);
    if (e->io == nullptr || unread_locked(e) == 0) {
        return false;
    }
    e->write_paused = true;
    Q_io_notify_sent(io);
    return true;
}

// Whether the connection's peer holds its share of requests in flight: the
// connection is then paused and filed to be woken by the peer's next answer
// (in one hold of the comm mutex, so that answer cannot slip between).
bool peer_at_share(Comm &c, uint64_t conn, IoEntry *e) {
    std::lock_guard lk(c.mu);
    if (!QD_flight_full(e->flight, conn)) {
        return false;
    }
    e->paused.store(true);
    return true;
}

// Takes the whole requests buffered for the connection, in order, until none
// is left, the connection reaches its in-flight limit (*paused), answers
// wait unread (*write_paused) or the pass has taken *budget requests
// (*yielded: the rest wait for the pass queued behind the loop's other work).
void take_requests(Comm &c, uint64_t conn, Q_io_t *io, IoEntry *e, uint64_t limit, Q_event_t *txn_loop,
                   bool *paused, bool *write_paused, size_t *budget, bool *yielded) {
    while (!*paused) {
        if (answers_wait(e, io)) {
            *write_paused = true;
            break;
        }
        if (*budget == 0) {
            *yielded = true;
            break;
        }
        if (e->flight != nullptr && peer_at_share(c, conn, e)) {
            *paused = true;
            break;
        }
        --*budget;
        o_txn_t *txn = nullptr;
        Step s = parse_read(conn, io, e, limit, txn_loop, &txn);
        if (s == Step::STOP) {
            break;
        }
        if (s == Step::NEXT) {
            continue;
        }
        if (!associate(conn, txn, paused)) {
            discard_unbound(txn);
            Q_io_disconnect(io);
            break;
        }
        // Bound first, so the close waits for its answer.
        const comm_state_t *st = ops().state(txn);
        const bool last = st != nullptr && st->http_close;
        if (last) {
            end_with_answers(conn, e);
        }
        Q_state_machine_t *sm = comm_process_action(txn);
        uint64_t id = ops().id(txn);
        ops().lock(txn);
        ops().set_machine(txn, sm);
        ops().set_runner(txn, comm_txn_runner);
        if (!quiet_action(txn)) {
            ops().enable_trace(txn);
        }
        bool pend = false;
        if (sm != nullptr && comm_txn_holdable(txn)) {
            std::lock_guard lk(c.mu);
            if (c.modifyconfig_running) {
                c.pending.push_back(txn);
                pend = true;
            }
        }
        if (pend) {
            comm_log(O_LOG_DEBUG, id, O_LOGID_TRAN, "Queuing as pending");
            comm_zerocount_signal(0);
        } else {
            comm_log(O_LOG_SM_RUNNER, id, O_LOGID_TRAN, "%s enque sm", "comm_read");
            ops().queue_runner(txn);
        }
        ops().unlock(txn);
        if (last) {
            break;
        }
    }
}

// One read pass.  With parse_first (a connection that stopped at its
// in-flight limit going on) the requests already buffered are taken before
// anything more is read, so the buffer does not grow while it waits.
void read_pass(uint64_t conn, Q_io_t *io, bool parse_first) {
    Comm &c = C();
    // Read once per pass: every request of the pass is held to it.
    const uint64_t limit = max_request_size();
    const comm_budget::Limits limits = comm_budget::limits_for(limit);
    comm_budget::Refusal over_budget = comm_budget::Refusal::none;
    std::string refused_head;
    // Held for the whole pass: one look-up instead of one per request.
    std::shared_ptr<IoEntry> entry = find_entry(conn);
    if (entry == nullptr) {
        return;
    }
    IoEntry *e = entry.get();
    // Set before the entry was published, never changed.
    Q_event_t *txn_loop = c.el.load();
    if (txn_loop == nullptr) {
        txn_loop = e->loop;
    }
    bool paused = false;
    bool write_paused = false;
    bool yielded = false;
    size_t budget = kRequestsPerPass;
    {
        // Refused busy, it waits only for the answers it still owes: what
        // arrives is read and dropped, and no time-out of a request begun
        // closes it before they are sent.
        std::lock_guard<std::mutex> lk(e->mu);
        if (e->refused) {
            char buf[16384];
            size_t got = 0;
            while (Q_io_read(io, buf, sizeof buf, &got) == Q_IO_SUCCESS) {
            }
            Q_parser_clear(e->parser);
            paused = true;
        }
    }
    if (paused) {
        comm_stop_req_receive_timer(conn);
        return;
    }
    if (parse_first && !c.draining.load() && !Q_io_user_disconnected(io)) {
        take_requests(c, conn, io, e, limit, txn_loop, &paused, &write_paused, &budget, &yielded);
    }
    if (!paused && !yielded) {
        {
            std::lock_guard<std::mutex> lk(e->mu);
            char buf[16384];
            size_t got = 0;
            if (c.draining.load() || Q_io_user_disconnected(io)) {
                // Shutting down, or this connection is being closed (a ban, a
                // timer, the size limit): what arrives now is read (so that
                // the close is a clean one) and dropped, never taken as a
                // request.  The request-receive timer the read started then
                // closes a peer that keeps sending and never lets the close
                // finish.
                while (Q_io_read(io, buf, sizeof buf, &got) == Q_IO_SUCCESS) {
                }
                Q_parser_clear(e->parser);
                comm_budget::lower(e->charge, 0);
                return;
            }
            // Nothing is read while the connection waits at its in-flight
            // limit, nor while answers wait that its peer has not read (a
            // peer that sends and never reads would otherwise have the
            // service hold every answer), and taking bytes stops once the
            // size limit is passed: the request is refused whatever follows.
            paused = e->paused.load();
            if (!paused && unread_locked(e) > 0) {
                e->write_paused = true;
                Q_io_notify_sent(io);
                write_paused = true;
            }
            while (!paused && !write_paused && (limit == 0 || Q_parser_len(e->parser) <= limit) &&
                   Q_io_read(io, buf, sizeof buf, &got) == Q_IO_SUCCESS) {
                // Bytes past the size limit are refused as such before
                // anything else is read: they are not charged.
                size_t held = Q_parser_len(e->parser) + got;
                if (limit != 0 && held > limit) {
                    held = static_cast<size_t>(limit);
                }
                over_budget = charge_read(e, held, limits, buf, got, &refused_head);
                if (over_budget != comm_budget::Refusal::none) {
                    break;
                }
                Q_parser_append(e->parser, buf, got);
            }
        }
        if (paused) {
            comm_stop_req_receive_timer(conn);
            return;
        }
        if (over_budget != comm_budget::Refusal::none) {
            refuse_busy(conn, io, limits, over_budget, e->charge.peer, refused_head);
        } else if (!write_paused) {
            take_requests(c, conn, io, e, limit, txn_loop, &paused, &write_paused, &budget, &yielded);
        }
    }
    if (yielded) {
        // The rest of what is buffered is taken by a pass queued behind the
        // work already waiting on this thread (other connections' requests,
        // a handshake), which does not wait for new bytes.
        Q_event_queue_task(e->loop, resume_read_task, reinterpret_cast<void *>(static_cast<uintptr_t>(conn)));
    }
    bool empty = true;
    bool unbound = true;
    {
        std::lock_guard lk(c.mu);
        if (e->gone.load()) {
            return;
        }
        unbound = e->txns.empty();
        std::lock_guard<std::mutex> elk(e->mu);
        // Part of a TLS record counts as a request begun: the receive
        // time-out runs from its first byte, however slowly the rest comes.
        empty = Q_parser_is_empty(e->parser) && !Q_io_has_unread_input(io);
    }
    // While its answers wait unread the peer is not waiting for the
    // service: the idle time-out runs (when nothing is bound), not the
    // request's.
    comm_read_done_timers(conn, empty || paused || write_paused || yielded, unbound);
}

} // namespace

void comm_read(uint64_t conn, Q_io_t *io) {
    read_pass(conn, io, false);
}

namespace {

// Reads on where a pass stopped at the in-flight limit or its share of
// requests (on the connection's thread, which alone destroys its I/O
// object).
void resume_read_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    const uint64_t conn = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
    std::shared_ptr<IoEntry> e = find_entry(conn);
    if (e == nullptr) {
        return;
    }
    Q_io_t *io = nullptr;
    {
        std::lock_guard<std::mutex> lk(e->mu);
        io = e->io;
    }
    if (io != nullptr) {
        read_pass(conn, io, true);
    }
}

} // namespace

namespace {

// Whether a connection still owes an answer: a transaction is bound to it or
// answer bytes wait in its buffer.
bool answers_owed(Comm &c) {
    std::lock_guard lk(c.mu);
    for (auto &kv : c.conns) {
        if (!kv.second->txns.empty()) {
            return true;
        }
        std::lock_guard<std::mutex> elk(kv.second->mu);
        if (Q_buf_len(kv.second->wbuf) > 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void comm_quiesce(uint64_t max_ms) {
    Comm &c = C();
    c.draining.store(true);
    comm_listen_stop_accepting();
    const int64_t due = Q_time_mono_ms() + static_cast<int64_t>(max_ms);
    while (answers_owed(c) && Q_time_mono_ms() < due) {
        Q_thread_sleep_ms(5);
    }
    std::vector<std::pair<uint64_t, Q_event_t *>> open;
    {
        std::lock_guard lk(c.mu);
        for (auto &kv : c.conns) {
            open.emplace_back(kv.first, kv.second->loop);
        }
    }
    const int64_t closed_due = Q_time_mono_ms() + static_cast<int64_t>(max_ms);
    for (auto &o : open) {
        Q_event_queue_task(o.second, drain_close_task,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(o.first)));
    }
    while (comm_conn_count() > 0 && Q_time_mono_ms() < closed_due) {
        Q_thread_sleep_ms(5);
    }
}

void comm_answer_unfinished_frame(uint64_t conn) {
    std::shared_ptr<IoEntry> e = find_entry(conn);
    if (e == nullptr) {
        return;
    }
    std::unique_ptr<comm_state_t, void (*)(comm_state_t *)> state(comm_state_create(), comm_state_destroy);
    {
        std::lock_guard<std::mutex> lk(e->mu);
        const uint8_t *data = Q_parser_data(e->parser);
        size_t len = Q_parser_len(e->parser);
        if (len == 0 || data[0] != 0x02) {
            return;
        }
        const void *fs = memchr(data + 1, 0x1C, len - 1);
        if (fs != nullptr) {
            state->identifier.assign(reinterpret_cast<const char *>(data) + 1,
                                     static_cast<const uint8_t *>(fs) - data - 1);
        }
        Q_parser_clear(e->parser);
    }
    state->kind = COMM_KIND_STD;
    state->conn = conn;
    comm_write_io_errcode(state.get(), O_ERR_INVALID_USE, "Missing ETX");
    comm_log(O_LOG_WARN, conn, O_LOGID_CONN, "Failed to parse TRANSACTION (%s) request data",
             comm_kind_to_str(COMM_KIND_STD));
}

void comm_write(uint64_t conn) {
    std::shared_ptr<IoEntry> e = find_entry(conn);
    if (e == nullptr) {
        return;
    }
    bool resume = false;
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lk(e->mu);
        if (!flush_locked(e.get())) {
            dropped = drop_unread_locked(e.get());
        } else if (e->write_paused && e->io != nullptr && unread_locked(e.get()) == 0) {
            // The peer has read every answer: its next requests are read.
            e->write_paused = false;
            resume = true;
        }
    }
    if (dropped != 0) {
        close_unread(conn, e.get(), dropped);
    } else if (resume) {
        Q_event_queue_task(e->loop, resume_read_task, reinterpret_cast<void *>(static_cast<uintptr_t>(conn)));
    }
}

void comm_disconnected(uint64_t conn) {
    Comm &c = C();
    std::vector<o_txn_t *> held;
    std::vector<uint64_t> ids;
    size_t unpended = 0;
    std::shared_ptr<IoEntry> gone;
    {
        std::lock_guard lk(c.mu);
        auto it = c.conns.find(conn);
        if (it == c.conns.end()) {
            return;
        }
        gone = it->second;
        for (o_txn_t *txn : it->second->txns) {
            Binding &b = c.bindings[txn];
            b.conn = 0;
            b.holds++;
            comm_state_t *st = ops().state(txn);
            if (st != nullptr) {
                st->conn = 0;
            }
            held.push_back(txn);
            auto p = std::find(c.pending.begin(), c.pending.end(), txn);
            if (p != c.pending.end()) {
                c.pending.erase(p);
                unpended++;
                ids.push_back(ops().id(txn));
            }
        }
        gone->gone.store(true);
        if (gone->flight != nullptr) {
            QD_flight_forget(gone->flight, conn);
        }
        c.conns.erase(it);
    }
    {
        // A writer that found the entry before it left the map must not
        // touch the connection once this returns.
        std::lock_guard<std::mutex> lk(gone->mu);
        gone->io = nullptr;
        if (gone->answers.bytes != 0 || gone->write_paused) {
            // Its unread answers go with it: their memory goes back soon.
            trim_due.store(true);
        }
    }
    for (uint64_t id : ids) {
        comm_log(O_LOG_DEBUG, id, O_LOGID_TRAN, "Removing from pending due to disconnect");
    }
    // Cancel outside the comm mutex: a runner holding its transaction's
    // mutex may be waiting for the comm mutex to unbind.
    for (o_txn_t *txn : held) {
        ops().lock(txn);
        if (!ops().finishing(txn)) {
            ops().cancel(txn, "DELIVERYFAILURE");
        }
        ops().unlock(txn);
        release_hold(txn);
    }
    (void)unpended;
}

/* ---- binding ------------------------------------------------------------ */

namespace {

// Binds txn to the connection.  With full, a connection that now has the
// in-flight limit of requests bound is paused (in the same hold of the comm
// mutex, so an answer cannot slip between the count and the mark) and *full
// says so.
bool associate(uint64_t conn, o_txn_t *txn, bool *full) {
    Comm &c = C();
    {
        std::lock_guard lk(c.mu);
        auto it = c.conns.find(conn);
        if (it != c.conns.end()) {
            Binding &b = c.bindings[txn];
            if (b.conn != 0 && b.conn != conn) {
                unbind_locked(c, txn, b);
            }
            auto &v = it->second->txns;
            if (std::find(v.begin(), v.end(), txn) == v.end()) {
                v.push_back(txn);
            }
            // Counted in its peer's share from here until it is unbound.
            bool peer_full = false;
            if (b.flight == nullptr && it->second->flight != nullptr) {
                b.flight = it->second->flight;
                peer_full = QD_flight_take(b.flight, conn);
            }
            if (full != nullptr && (peer_full || v.size() >= comm_env().max_in_flight)) {
                it->second->paused.store(true);
                *full = true;
            }
            b.conn = conn;
            comm_state_t *st = ops().state(txn);
            if (st != nullptr) {
                st->conn = conn;
            }
            comm_stop_idle_timer(conn);
            return true;
        }
    }
    comm_log(O_LOG_ERROR, ops().id(txn), O_LOGID_TRAN, "Failed to associate with [CONNID 0x%llX]",
             static_cast<unsigned long long>(conn));
    return false;
}

} // namespace

bool comm_associate_io_tran(uint64_t conn, o_txn_t *txn) {
    return associate(conn, txn, nullptr);
}

bool comm_transfer_io_tran(o_txn_t *from, o_txn_t *to, void (*move_state)(o_txn_t *from, o_txn_t *to)) {
    Comm &c = C();
    std::lock_guard lk(c.mu);
    auto it = c.bindings.find(from);
    // Elements keep their place when the map grows: the pointer stays good.
    Binding *bf = it != c.bindings.end() ? &it->second : nullptr;
    uint64_t conn = bf != nullptr ? bf->conn : 0;
    Binding &bt = c.bindings[to];
    if (bt.conn != 0 && bt.conn != conn) {
        unbind_locked(c, to, bt);
    }
    move_state(from, to);
    if (bf != nullptr && bt.flight == nullptr) {
        bt.flight = bf->flight;
        bf->flight = nullptr;
    }
    auto ci = conn != 0 ? c.conns.find(conn) : c.conns.end();
    if (ci == c.conns.end()) {
        return false;
    }
    auto &v = ci->second->txns;
    std::replace(v.begin(), v.end(), from, to);
    bf->conn = 0;
    bt.conn = conn;
    comm_state_t *st = ops().state(to);
    if (st != nullptr) {
        st->conn = conn;
    }
    return true;
}

void comm_disassociate_io_tran(o_txn_t *txn) {
    Comm &c = C();
    std::lock_guard lk(c.mu);
    auto it = c.bindings.find(txn);
    if (it == c.bindings.end()) {
        comm_state_t *st = ops().state(txn);
        if (st != nullptr) {
            st->conn = 0;
        }
        return;
    }
    unbind_locked(c, txn, it->second);
    if (it->second.holds == 0) {
        c.bindings.erase(it);
    }
}

void comm_txn_destroy(o_txn_t *txn) {
    if (txn == nullptr) {
        return;
    }
    Comm &c = C();
    bool trim = false;
    {
        std::lock_guard lk(c.mu);
        const bool was_large = c.large.erase(txn) != 0;
        trim = was_large && c.large.empty();
        auto p = std::find(c.pending.begin(), c.pending.end(), txn);
        if (p != c.pending.end()) {
            c.pending.erase(p);
        }
        auto it = c.bindings.find(txn);
        if (it != c.bindings.end()) {
            unbind_locked(c, txn, it->second);
            if (it->second.holds > 0) {
                it->second.destroy_deferred = true;
                if (was_large) {
                    c.large.insert(txn); // trimmed when the hold lets go
                }
                return;
            }
            c.bindings.erase(it);
        }
    }
    comm_budget::let_go(txn);
    ops().destroy(txn);
    if (trim) {
        give_back_memory();
    }
}

/* ---- in-process requests ---------------------------------------------------- */

namespace {

Q_hash_dict_t *run_func(const Q_hash_dict_t *request) {
    Q_hash_dict_t *answer = nullptr;
    std::thread th([&] {
        const comm_txn_ops_t &o = ops();
        comm_state_t *state = comm_state_create();
        state->kind = COMM_KIND_FUNC;
        Q_event_t *el = C().el.load();
        o_txn_t *txn = o.create(el, request, state);
        o.set_inprocess(txn);
        Q_state_machine_t *sm = comm_process_action(txn);
        uint64_t id = o.id(txn);
        const char *action = o.request_value(txn, "o_action");
        comm_log(O_LOG_TRAN_LIFE, id, O_LOGID_TRAN, "%s CREATED transaction: %s", "run_trans",
                 action ? action : "");
        if (!quiet_action(txn)) {
            comm_env().log_kvs(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN, request, O_LOG_KVS_REQ);
        }
        o.lock(txn);
        o.set_machine(txn, sm);
        o.set_runner(txn, comm_txn_runner);
        if (!quiet_action(txn)) {
            o.enable_trace(txn);
        }
        o.queue_runner(txn);
        o.unlock(txn);
        {
            std::unique_lock<std::mutex> lk(state->done_mutex);
            state->done_cond.wait(lk, [&] { return state->done; });
            answer = state->func_result ? Q_hash_dict_duplicate(state->func_result)
                                        : Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        }
        comm_state_destroy(state);
    });
    th.join();
    return answer;
}

} // namespace

Q_hash_dict_t *comm_func_run_txn_direct(const Q_hash_dict_t *request) {
    if (Q_str_caseeq(Q_hash_dict_get(request, "o_action"), "modifyconfig")) {
        Q_hash_dict_t *d = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(d, "o_errorcode", "INVALID_USE");
        Q_hash_dict_insert(d, "verbiage", "modifyconfig cannot be used for this connectivity method");
        return d;
    }
    return run_func(request);
}

bool comm_func_modifyconfig(const Q_hash_dict_t *request) {
    Q_hash_dict_t *copy = Q_hash_dict_duplicate(request);
    Q_hash_dict_insert(copy, "o_action", "modifyconfig");
    Q_hash_dict_t *res = run_func(copy);
    bool ok = Q_str_caseeq(Q_hash_dict_get(res, "o_errorcode"), "SUCCESS");
    Q_hash_dict_destroy(res);
    Q_hash_dict_destroy(copy);
    return ok;
}
