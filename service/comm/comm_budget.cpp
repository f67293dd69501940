// The memory requests being read may hold (comm_budget.h).
#include "comm/comm_budget.h"

#include <mutex>
#include <unordered_map>

namespace comm_budget {

namespace {

struct Budget {
    std::mutex mu;
    size_t total = 0;
    // Memory charged per peer; "" holds the connections not yet looked up.
    std::unordered_map<std::string, size_t> peers;
    struct Held {
        std::string peer;
        size_t bytes = 0;
    };
    std::unordered_map<const void *, Held> held;
};

Budget &B() {
    static Budget b;
    return b;
}

size_t memory_of(size_t raw) {
    return raw > SIZE_MAX / kCopies ? SIZE_MAX : raw * kCopies;
}

// Takes n from a peer's count; the caller holds the mutex.
void take_from(Budget &b, const std::string &peer, size_t n) {
    auto it = b.peers.find(peer);
    if (it == b.peers.end()) {
        return;
    }
    it->second -= n < it->second ? n : it->second;
    if (it->second == 0) {
        b.peers.erase(it);
    }
    b.total -= n < b.total ? n : b.total;
}

} // namespace

Limits limits_for(uint64_t req_max_size) {
    Limits l;
    if (req_max_size == 0 || req_max_size > UINT64_MAX / (2 * kCopies)) {
        return l;
    }
    l.per_peer = req_max_size * kCopies;
    l.total = 2 * l.per_peer;
    return l;
}

bool raise(Charge &c, size_t bytes, const Limits &lim, const std::function<std::string()> &key) {
    if (bytes <= c.bytes) {
        return true;
    }
    std::string peer;
    const bool keying = c.peer.empty() && bytes > kUnkeyed;
    if (keying) {
        peer = key();
        if (peer.empty()) {
            peer = "?";
        }
    }
    Budget &b = B();
    std::lock_guard lk(b.mu);
    const size_t had = memory_of(c.bytes);
    const size_t want = memory_of(bytes);
    const size_t more = want - had;
    if (lim.total != 0 && b.total + more > lim.total) {
        return false;
    }
    const std::string &counted = keying ? peer : c.peer;
    if (lim.per_peer != 0 && !counted.empty()) {
        auto it = b.peers.find(counted);
        size_t now = it != b.peers.end() ? it->second : 0;
        if (!keying) {
            now -= had < now ? had : now; // its own part is counted again below
        }
        if (now + want > lim.per_peer) {
            return false;
        }
    }
    if (keying) {
        take_from(b, c.peer, had);
        b.total += had;
        c.peer = peer;
        b.peers[c.peer] += had;
    }
    b.peers[c.peer] += more;
    b.total += more;
    c.bytes = bytes;
    return true;
}

void lower(Charge &c, size_t bytes) {
    if (bytes >= c.bytes) {
        return;
    }
    Budget &b = B();
    std::lock_guard lk(b.mu);
    take_from(b, c.peer, memory_of(c.bytes) - memory_of(bytes));
    c.bytes = bytes;
}

void hold(const void *owner, const std::string &peer, size_t bytes) {
    if (owner == nullptr || bytes == 0) {
        return;
    }
    Budget &b = B();
    std::lock_guard lk(b.mu);
    Budget::Held &h = b.held[owner];
    take_from(b, h.peer, h.bytes);
    h.peer = peer;
    h.bytes = bytes;
    b.peers[peer] += bytes;
    b.total += bytes;
}

void let_go(const void *owner) {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    auto it = b.held.find(owner);
    if (it == b.held.end()) {
        return;
    }
    take_from(b, it->second.peer, it->second.bytes);
    b.held.erase(it);
}

void reset() {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    b.total = 0;
    b.peers.clear();
    b.held.clear();
}

size_t total() {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    return b.total;
}

size_t of_peer(const std::string &peer) {
    Budget &b = B();
    std::lock_guard lk(b.mu);
    auto it = b.peers.find(peer);
    return it != b.peers.end() ? it->second : 0;
}

} // namespace comm_budget
