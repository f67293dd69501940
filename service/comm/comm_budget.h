/* The memory that requests being read may hold, across all connections and
 * per peer.
 *
 * Every connection is charged the bytes of requests it has buffered and not
 * yet made into a transaction (its read buffer, and a request while it is
 * parsed, with the copies parsing makes); a transaction made from a large
 * request keeps its request's bytes charged to its peer until it is gone.
 * A charge that would take a peer past its share, or all peers past the
 * total, is refused: intake then refuses that request as one over the size
 * limit.
 *
 * A peer is the account that owns the other end of a connection from this
 * machine (the kernel's socket table), else the connection's address: the
 * socket's own, whatever a PROXY header says, since a relayed address is
 * only the relay's word.  A connection is looked up only once its charge
 * passes kUnkeyed; below that it counts against the total alone, so small
 * requests cost no look-up.
 *
 * Locks: one mutex of its own, taken last (callers may hold a connection's
 * entry mutex); the peer look-up runs outside it. */
#ifndef ORDANEL_COMM_COMM_BUDGET_H
#define ORDANEL_COMM_COMM_BUDGET_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace comm_budget {

// Bytes a connection holds before its peer is looked up.
constexpr size_t kUnkeyed = 64 * 1024;

struct Limits {
    uint64_t total = 0;    // all peers together; 0: no bound
    uint64_t per_peer = 0; // one peer; 0: no bound
};

// What a connection's bytes count as: the raw bytes and the copies a parse
// of them holds beside them at its peak.  Reading a JSON body holds the body,
// the string being read and the reader's own record of that string's text;
// an STD frame the frame, the value being unquoted and the pairs; then the
// document (or frame) and the pairs, and those pairs and the transaction's.
constexpr size_t kCopies = 3;

// The bounds that go with a request size limit, in bytes of memory: one peer
// may hold one request of the largest size with its copy, all peers together
// twice that; no size limit (0) means no bound.
Limits limits_for(uint64_t req_max_size);

// A connection's charge (guarded by the caller, as the connection's bytes).
struct Charge {
    std::string peer; // empty until the charge passed kUnkeyed
    size_t bytes = 0; // raw request bytes; they count kCopies times
};

// Raises c to bytes (raw); false, c unchanged, when that would pass the peer's
// share or the total.  key names the peer; it is called once, when the
// charge first passes kUnkeyed.
bool raise(Charge &c, size_t bytes, const Limits &lim, const std::function<std::string()> &key);

// Lowers c to bytes (0 lets all of it go).
void lower(Charge &c, size_t bytes);

// Keeps bytes (of memory: a transaction's request pairs) charged to peer for
// owner (a transaction) until let_go(owner).
void hold(const void *owner, const std::string &peer, size_t bytes);
void let_go(const void *owner);

// Lets every charge and hold go (the module's end).
void reset();

// Bytes of memory charged in all, and to one peer.
size_t total();
size_t of_peer(const std::string &peer);

} // namespace comm_budget

#endif
