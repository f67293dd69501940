/* The memory that connections may hold, across all connections and per
 * peer, and the other bounds of intake that go with a peer's share: what
 * all peers but the operator may hold together and what one source of them
 * may hold are set here, in one place.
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
#include <memory>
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

// How many sources it takes to fill what all peers but the operator may hold
// together, of memory and of requests in flight: one source (an account, an
// IPv4 /24, an IPv6 /64, a known lane's own address) holds a quarter at most, so that it never
// starves the others.
constexpr uint64_t kSharesInTotal = 4;

// The bounds that go with a request size limit, in bytes of memory: one
// source may hold one request of the largest size with its copies (no less:
// such a request must fit), the peers but the operator together
// kSharesInTotal times that, and the operator has a reserve of one more such
// request beyond them; no size limit (0) means no bound.
Limits limits_for(uint64_t req_max_size);

// Requests in flight all peers but the operator may hold together, given
// what one source may hold (0: no bound).
uint64_t flight_total_for(uint64_t per_source);

// Password checks held back by the slowing of failed ones, all sources
// together: each holds a request in flight and its transaction's memory for
// up to 45 s, so the sources that guess are kept from filling what requests
// in flight may take together.  One source holds a quarter of them: an
// IPv4 source not known counts by its /24, as an IPv6 one by its /64 (extra
// IPv4 addresses on a LAN are as cheap), a known one as itself.
constexpr uint64_t kHeldChecksTotal = 256;

// A password check of source to hold: a token whose end gives its place
// back, or none when the total or the source's share is held (the check is
// then refused as busy, not held).
std::shared_ptr<void> hold_check(const std::string &source);
// Checks held in all, and by one source.
size_t checks_held();
size_t checks_held_by(const std::string &source);

// The source a peer (comm_peer.h's key) counts under for its shares: an
// IPv6 address by its /64 (a host has a whole /64 to pose from), an IPv4
// address by its /24 (a host on a LAN takes more addresses of it as
// cheaply) unless it is a known lane (comm_peer_is_known_source: its
// credentials passed here, or ordanel/lanes names it), which counts as
// itself; any other peer as itself.
std::string source_of(const std::string &peer_key);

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
