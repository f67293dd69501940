// The memory connections may hold (comm_budget.h).
#include "comm/comm_budget.h"

#include "comm/comm_peer.h"
#include "core/auth_brake.h"

#include <mutex>
#include <unordered_map>

namespace comm_budget {

namespace {

// Keeps one process-wide ledger of the memory charged to connections and transactions: a grand
// total, the part that is not the operator's, and a count per peer, all under one mutex. Growth
// goes through add_to and release through take_from, so the three counts move together. raise
// tests the caller's Limits before it adds, while hold adds without testing any. Password checks
// held back are counted apart, in Checks, under a mutex of their own and by source rather than by
// peer.
struct Budget {
    std::mutex mu;
    size_t total = 0;
    size_t others = 0;
    std::unordered_map<std::string, size_t> peers;
    struct Held {
        std::string peer;
        bool operator_ = false;
        size_t bytes = 0;
    };
    // Keyed by the owner's address, which serves only as a key and is never followed. An owner has
    // one entry at most.
    std::unordered_map<const void *, Held> held;
};

Budget &B() {
    static Budget b;
    return b;
}

// Stops at SIZE_MAX instead of wrapping: with 3 copies, 1000 raw bytes count as 3000, and anything
// above SIZE_MAX / 3 as SIZE_MAX. The test for zero copies keeps the division valid.
size_t memory_of(size_t raw, size_t copies) {
    return copies != 0 && raw > SIZE_MAX / copies ? SIZE_MAX : raw * copies;
}

// Stops at zero: less(5, 8) is 0. An unsigned wrap would leave a huge count, and bounded charges
// would then be refused.
size_t less(size_t from, size_t n) {
    return from - (n < from ? n : from);
}

// Takes n from a peer's count; the caller holds the mutex.
void take_from(Budget &b, const std::string &peer, bool operator_, size_t n) {
    auto it = b.peers.find(peer);
    if (it != b.peers.end()) {
        it->second = less(it->second, n);
        // A peer with nothing charged loses its entry, so the map does not grow with every peer
        // ever seen.
        if (it->second == 0) {
            b.peers.erase(it);
        }
    }
    b.total = less(b.total, n);
    if (!operator_) {
        b.others = less(b.others, n);
    }
}

void add_to(Budget &b, const std::string &peer, bool operator_, size_t n) {
    b.peers[peer] += n;
    b.total += n;
    if (!operator_) {
        b.others += n;
    }
}

// The share an address source key ("address 192.0.2.7", its /64 for IPv6)
// counts under: an IPv4 address that is not known by its /24, as an IPv6
// one is by its /64 (a host takes more IPv4 addresses of its LAN as easily);
// a known one as itself.
std::string share_key(const std::string &key, bool known) {
    static const std::string kAddress = "address ";
    // A colon marks an IPv6 key, which is returned as it came; its prefix has to be cut before
    // this call.
    if (known || key.compare(0, kAddress.size(), kAddress) != 0 || key.find(':') != std::string::npos) {
        return key;
    }
    return o_auth_known_group(key);
}

struct Checks {
    std::mutex mu;
    size_t total = 0;
    std::unordered_map<std::string, size_t> by_source;
};

Checks &held_checks() {
    static Checks c;
    return c;
}

} // namespace

std::shared_ptr<void> hold_check(const std::string &check_source) {
    const std::string source = share_key(check_source, o_auth_known(check_source));
    Checks &c = held_checks();
    std::lock_guard lk(c.mu);
    if (c.total >= kHeldChecksTotal) {
        return nullptr;
    }
    size_t &mine = c.by_source[source];
    // The share is 256 / 4 = 64 checks, so a source's 65th is refused even while the total has
    // room.
    if (mine >= kHeldChecksTotal / kSharesInTotal) {
        if (mine == 0) {
            c.by_source.erase(source);
        }
        return nullptr;
    }
    ++mine;
    ++c.total;
    // The token's deleter gives the place back: whoever ends the hold (the
    // check let through, refused, or the transaction's end) need not know.
    auto *key = new std::string(source);
    // Runs when the last copy of the token goes. It uses the share key stored at the time of the
    // hold, since the source may have become known meanwhile and would then map to another key. It
    // locks the Checks mutex, so a token must not end while that mutex is held.
    return std::shared_ptr<void>(key, [](void *p) {
        auto *k = static_cast<std::string *>(p);
        Checks &c = held_checks();
        {
            std::lock_guard lk(c.mu);
            auto it = c.by_source.find(*k);
            if (it != c.by_source.end() && --it->second == 0) {
                c.by_source.erase(it);
            }
            --c.total;
        }
        delete k;
    });
}

size_t checks_held() {
    Checks &c = held_checks();
    std::lock_guard lk(c.mu);
    return c.total;
}

size_t checks_held_by(const std::string &check_source) {
    const std::string source = share_key(check_source, o_auth_known(check_source));
    Checks &c = held_checks();
    std::lock_guard lk(c.mu);
    auto it = c.by_source.find(source);
    return it != c.by_source.end() ? it->second : 0;
}

Limits limits_for(uint64_t req_max_size) {
    Limits l;
    // A size whose fifteenfold, (4 + 1) * 3, would overflow gets the same zero limits as no size
    // at all. Otherwise 1,000,000 gives 3,000,000 per peer, 12,000,000 for the others and
    // 15,000,000 in total.
    if (req_max_size == 0 || req_max_size > UINT64_MAX / ((kSharesInTotal + 1) * kCopies)) {
        return l;
    }
    l.per_peer = req_max_size * kCopies;
    l.others = l.per_peer * kSharesInTotal;
    l.total = l.others + l.per_peer;
    return l;
}

uint64_t flight_total_for(uint64_t per_source) {
    return per_source > UINT64_MAX / kSharesInTotal ? 0 : per_source * kSharesInTotal;
}

std::string source_of(const std::string &peer_key) {
    static const std::string kAddress = "address ";
    if (peer_key.compare(0, kAddress.size(), kAddress) != 0) {
        return peer_key;
    }
    // The prefix is cut off because o_auth_source_key takes the bare address; the known-source
    // lookup takes the whole key.
    return share_key(o_auth_source_key(peer_key.substr(kAddress.size())),
                     comm_peer_is_known_source(peer_key.c_str(), nullptr));
}

Refusal raise(Charge &c, size_t bytes, const Limits &lim) {
    if (bytes <= c.bytes) {
        return Refusal::none;
    }
    Budget &b = B();
    // The tests and the addition share one lock, so two connections cannot both be granted the
    // same last bytes.
    std::lock_guard lk(b.mu);
    // Only the growth is charged: going from 1000 to 1500 raw bytes at 3 copies adds 1500. The
    // bounds are tried from narrowest to widest, and the first one passed is named.
    const size_t more = memory_of(bytes, c.copies) - memory_of(c.bytes, c.copies);
    if (!c.operator_) {
        auto it = b.peers.find(c.peer);
        const size_t now = it != b.peers.end() ? it->second : 0;
        if (lim.per_peer != 0 && now + more > lim.per_peer) {
            return Refusal::peer_share;
        }
        if (lim.others != 0 && b.others + more > lim.others) {
            return Refusal::others;
        }
    }
    if (lim.total != 0 && b.total + more > lim.total) {
        return Refusal::total;
    }
    add_to(b, c.peer, c.operator_, more);
    c.bytes = bytes;
    return Refusal::none;
}

void lower(Charge &c, size_t bytes) {
    if (bytes >= c.bytes) {
        return;
    }
    Budget &b = B();
    std::lock_guard lk(b.mu);
    // Takes back the same difference that raise added, which holds only if peer, operator_ and
    // copies stay unchanged while the charge has bytes.
    take_from(b, c.peer, c.operator_, memory_of(c.bytes, c.copies) - memory_of(bytes, c.copies));
    c.bytes = bytes;
}

void hold(const void *owner, const std::string &peer, bool operator_, size_t bytes) {
    if (owner == nullptr || bytes == 0) {
        return;
    }
    Budget &b = B();
    std::lock_guard lk(b.mu);
    Budget::Held &h = b.held[owner];
    // A second hold for an owner replaces the first instead of adding to it. For a new owner the
    // entry was just made empty, so nothing is taken.
    take_from(b, h.peer, h.operator_, h.bytes);
    h.peer = peer;
    h.operator_ = operator_;
    h.bytes = bytes;
    add_to(b, peer, operator_, bytes);
}

// An unknown owner is ignored, so a repeated call does nothing. It must come before the owner's
// address is reused, or the next object there would inherit the hold.
void let_go(const void *owner) {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    auto it = b.held.find(owner);
    if (it == b.held.end()) {
        return;
    }
    take_from(b, it->second.peer, it->second.operator_, it->second.bytes);
    b.held.erase(it);
}

// Charge objects kept by callers are not touched; lowering one later stops at zero in less. Held
// password checks stay counted until their tokens end.
void reset() {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    b.total = 0;
    b.others = 0;
    b.peers.clear();
    b.held.clear();
}

size_t total() {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    return b.total;
}

size_t of_others() {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    return b.others;
}

size_t of_peer(const std::string &peer) {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    // Looks up the peer exactly as it was charged, without the grouping of source_of, and makes no
    // entry for an unknown one.
    auto it = b.peers.find(peer);
    return it != b.peers.end() ? it->second : 0;
}

} // namespace comm_budget
