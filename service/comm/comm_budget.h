/* The memory that connections may hold, across all connections and per
 * peer.
 *
 * Every connection is charged from its accept on, under the peer it was
 * accepted from: the bytes of requests it has buffered and not yet made into
 * a transaction (its read buffer, and a request while it is parsed, with the
 * copies parsing makes), and the answer bytes queued for it that its peer
 * has not read yet.  A transaction made from a large request keeps its
 * request's bytes charged to its peer until it is gone.  A charge that would
 * take a peer past its share, the other peers past what they may hold
 * together, or everything past the total, is refused.
 *
 * A peer is the account that owns the other end of a connection from this
 * machine (the kernel's socket table), else the connection's address: the
 * socket's own, whatever a PROXY header says, since a relayed address is
 * only the relay's word.  The operator (root and the service's own account,
 * comm_peer.h) is held to the total only: the part of it the other peers may
 * not take is its reserve, so the merchant's own point of sale is served
 * whatever the others hold.
 *
 * Locks: one mutex of its own, taken last (callers may hold a connection's
 * entry mutex). */
#ifndef ORDANEL_COMM_COMM_BUDGET_H
#define ORDANEL_COMM_COMM_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace comm_budget {

struct Limits {
    uint64_t total = 0;    // everything, the operator's reserve included; 0: no bound
    uint64_t others = 0;   // every peer but the operator together
    uint64_t per_peer = 0; // one peer other than the operator
};

// What a connection's request bytes count as: the raw bytes and the copies a
// parse of them holds beside them at its peak.  Reading a JSON body holds the
// body, the string being read and the reader's own record of that string's
// text; an STD frame the frame, the value being unquoted and the pairs; then
// the document (or frame) and the pairs, and those pairs and the
// transaction's.
constexpr size_t kCopies = 3;

// The bounds that go with a request size limit, in bytes of memory: one peer
// may hold one request of the largest size with its copies, and so may the
// peers but the operator together (another account or the LAN cannot take
// the service's memory by being many peers); the operator has a reserve of
// one more such request beyond them; no size limit (0) means no bound.
Limits limits_for(uint64_t req_max_size);

// A connection's charge (guarded by the caller, as the connection's bytes).
struct Charge {
    std::string peer;        // the peer it counts under, set before any charge
    bool operator_ = false;  // root or the service's own account
    size_t copies = kCopies; // what one byte counts as (1 for answer bytes)
    size_t bytes = 0;        // raw bytes
};

// Which bound a refused charge met.
enum class Refusal { none, peer_share, others, total };

// Raises c to bytes (raw); Refusal::none when it fits, else c is unchanged
// and the bound it would pass is named.
Refusal raise(Charge &c, size_t bytes, const Limits &lim);

// Lowers c to bytes (0 lets all of it go).
void lower(Charge &c, size_t bytes);

// Keeps bytes (of memory: a transaction's request pairs) charged to peer for
// owner (a transaction) until let_go(owner).
void hold(const void *owner, const std::string &peer, bool operator_, size_t bytes);
void let_go(const void *owner);

// Lets every charge and hold go (the module's end).
void reset();

// Bytes of memory charged in all, to the peers but the operator, and to one
// peer.
size_t total();
size_t of_others();
size_t of_peer(const std::string &peer);

} // namespace comm_budget

#endif
