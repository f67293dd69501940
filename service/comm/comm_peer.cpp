// Who is at the other end of a request connection, and how many
// connections each peer holds.
//
// Choices made here:
//   - A program of this machine is known by the account owning its
//     socket: every account reaches loopback, so the address would lump
//     them together.  One whose socket's owner cannot be found (it closed
//     the socket already) is one peer with every other such program of this
//     machine, whatever loopback (or own) address it connected from.
//   - Root and the service's own account are held to the whole limit
//     only: the merchant's own point of sale runs as one of them, and the
//     share of every other peer leaves room for it.
#include "comm/comm_peer.h"

#include "comm/comm_dispatch.h"
#include "comm/comm_seam.h"

#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace {

struct Places {
    std::mutex mu;
    std::unordered_map<std::string, uint64_t> held;
};

Places &P() {
    static Places p;
    return p;
}

} // namespace

comm_peer_t comm_peer_of(Q_io_t *io) {
    comm_peer_t peer;
    peer.uid_known = Q_io_peer_uid(io, &peer.uid);
    if (peer.uid_known) {
        peer.key = "account " + std::to_string(peer.uid);
        return peer;
    }
    const char *addr = Q_io_peer_addr(io);
    std::string a = addr ? addr : "";
    // A program of this machine whose account cannot be told could pick
    // any loopback address (or any of the machine's): all of them are one
    // peer.
    peer.key = comm_is_own_address(a) ? std::string("this machine (account not known)") : "address " + a;
    return peer;
}

bool comm_peer_is_operator(const comm_peer_t &peer) {
    return peer.uid_known && (peer.uid == 0 || peer.uid == static_cast<uint32_t>(geteuid()));
}

uint64_t comm_peer_share(uint64_t limit) {
    return limit == 0 ? 0 : (limit + 3) / 4;
}

uint64_t comm_peer_reserve(uint64_t limit) {
    if (limit <= 1) {
        return 0;
    }
    return limit / 10 > 1 ? limit / 10 : 1;
}

bool comm_peer_enter(const comm_peer_t &peer, uint64_t limit, bool *counted) {
    *counted = false;
    uint64_t share = comm_peer_share(limit);
    if (share == 0 || comm_peer_is_operator(peer)) {
        return true;
    }
    Places &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    uint64_t &n = p.held[peer.key];
    if (n >= share) {
        return false;
    }
    n++;
    *counted = true;
    return true;
}

void comm_peer_leave(const std::string &key) {
    Places &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    auto it = p.held.find(key);
    if (it != p.held.end() && --it->second == 0) {
        p.held.erase(it);
    }
}

void comm_peers_forget(void) {
    Places &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    p.held.clear();
}

bool comm_peer_trust_proxy(Q_io_t *conn, const Q_proxy_info_t *info, void *) {
    const char *addr = Q_io_peer_addr(conn);
    comm_peer_t peer = comm_peer_of(conn);
    if (comm_peer_is_operator(peer) || (!peer.uid_known && !comm_is_own_address(addr ? addr : ""))) {
        return true;
    }
    // Any account of this machine reaches the port: its word on who the
    // client is counts for nothing, and the connection is its own.
    comm_log_refusal(O_LOG_WARN, 0, O_LOGID_CONN, conn, "proxy not believed",
                     "(PROXY IGNORED) %s:%u (%s) may not relay clients: its header naming %s is not believed",
                     addr ? addr : "", static_cast<unsigned>(Q_io_peer_port(conn)),
                     peer.uid_known ? peer.key.c_str() : "account not known", info->src_addr);
    return false;
}
