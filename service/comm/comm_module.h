/* State of the intake module (comm.h) that its source files share:
 * comm.cpp (module life, connections, the read loop, binding and in-process
 * requests), comm_answer.cpp (writing answers) and comm_pending.cpp (the
 * pending list and the running flags).  The locking rules are written at
 * the top of comm.cpp. */
#ifndef ORDANEL_COMM_COMM_MODULE_H
#define ORDANEL_COMM_COMM_MODULE_H

#include "comm/comm.h"
#include "comm/comm_budget.h"
#include "comm/comm_seam.h"
#include "core/adaptive_mutex.h"

#include <atomic>
#include <deque>
#include <kestrix/kestrix.h>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <unordered_set>
#include <vector>

namespace comm_module {

// Lets go of a connection's in-flight record (NULL: nothing).
void comm_flight_release(QD_flight_t *f);

struct IoEntry {
    std::mutex mu;        // guards io (once added), parser and wbuf
    Q_io_t *io = nullptr; // NULL once disconnected
    // Set (under the comm mutex) when the entry leaves the map: a read pass
    // that holds the entry stops at it as a fresh look-up would.
    std::atomic<bool> gone{false};
    Q_event_t *loop = nullptr;
    Q_parser_t *parser = Q_parser_create();
    Q_buf_t *wbuf = Q_buf_create(0);
    std::vector<o_txn_t *> txns; // the comm mutex
    // The requests in flight its peer's connections share (none for the
    // operator); set before the entry is published.
    QD_flight_t *flight = nullptr;
    // Reading stopped at the in-flight limit; set and cleared under the comm
    // mutex, read without it at the start of a read pass.
    std::atomic<bool> paused{false};
    // Close once the last bound transaction has answered: shutting down, a
    // request refused busy, or the client asked the connection to end with
    // its request's answer (the comm mutex).
    bool close_when_answered = false;
    // The peer left more than comm_env().max_unsent answer bytes unread and
    // the connection is being closed: later answers are dropped (mu).
    bool unread_close = false;
    // The request bytes buffered here, charged against the memory bounds of
    // comm_budget.h (mu).
    comm_budget::Charge charge;
    // The answer bytes queued here and in the transport that the peer has
    // not read, charged to the same peer once each (mu).
    comm_budget::Charge answers;
    // Reading stopped because answers wait unread; the write event that
    // sees them all sent reads on (mu).
    bool write_paused = false;
    // A request was refused busy while requests taken before it were still
    // running, or the client asked the connection to end with its last
    // request's answer: what arrives now is read and dropped, and the
    // connection closes once those have answered (close_when_answered).  A
    // refusal touches only the request it refuses (mu).
    bool refused = false;
    ~IoEntry() {
        comm_flight_release(flight);
        comm_budget::lower(charge, 0);
        comm_budget::lower(answers, 0);
        Q_parser_destroy(parser);
        Q_buf_destroy(wbuf);
    }
};

// What intake knows of a transaction it has bound: its connection (0 when
// none) and the holds that disconnects keep on it while they cancel it.
struct Binding {
    uint64_t conn = 0;
    int holds = 0;
    bool destroy_deferred = false;
    // The peer's in-flight record its request counts in, until unbound.
    QD_flight_t *flight = nullptr;
};

struct Comm {
    // The comm mutex: adaptive (core/adaptive_mutex.h), as every loop thread
    // takes it a few times per request for short look-ups.
    ordanel::adaptive_mutex mu;
    // The service loop transactions are created on; read without the mutex
    // on every request.
    std::atomic<Q_event_t *> el{nullptr};
    std::unordered_map<uint64_t, std::shared_ptr<IoEntry>> conns;
    std::unordered_map<o_txn_t *, Binding> bindings;
    std::deque<o_txn_t *> pending;
    bool upload_running = false;
    bool modifyconfig_running = false;
    std::vector<Q_event_timer_t *> timers;
    // Set by comm_quiesce: new requests are no longer taken.
    std::atomic<bool> draining{false};
    // Transactions made from a large request: once the last one is gone the
    // heap is trimmed, so an idle service gives that memory back.
    std::unordered_set<o_txn_t *> large;
};

Comm &C();

// The transaction operations intake calls: comm_env().txn, read afresh on
// every call.
const comm_txn_ops_t &ops();

// Status and ping requests: neither logged nor traced.
bool quiet_action(o_txn_t *txn);

// Appends answer bytes to the state's connection and starts writing them;
// nothing happens when the connection is gone (comm.cpp says what a peer
// that never reads gets).
void queue_write(const comm_state_t *state, const void *data, size_t len);

// The address a connection's peer counts under: the client a PROXY header
// relayed, else the socket's peer; "" for no connection.
std::string peer_addr(uint64_t conn);

// The account of the program at the other end of a connection from this
// machine (see comm_state_peer_uid); false when it cannot be known.
bool peer_uid(uint64_t conn, uint32_t *uid);

// Drops a hold of a disconnect; destroys the transaction when its
// destruction waited for the hold.
void release_hold(o_txn_t *txn);

} // namespace comm_module

#endif
