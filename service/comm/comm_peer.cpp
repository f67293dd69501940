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
#include "core/auth_brake.h"
#include "core/denylist_allow.h"
#include "core/known_list.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <memory>
#include <mutex>

namespace {

constexpr size_t kLanesMax = 4096;

struct Places {
    std::mutex mu;
    // Peers whose credentials passed: bounded per /24, /64 and account as
    // the password checks' known hosts are, so that one LAN host passing
    // with a server account from address after address takes only the free
    // places of its own prefix, never a peer that keeps passing.
    KnownList lanes{kLanesMax, O_AUTH_KNOWN_PER_GROUP, O_AUTH_KNOWN_STALE_S, o_auth_known_group};
};

Places &P() {
    static Places p;
    return p;
}

// The relays of ordanel/proxy_relays.
struct Relays {
    std::mutex mu;
    std::unique_ptr<o_whitelist_t, void (*)(o_whitelist_t *)> list{nullptr, o_whitelist_destroy};
};

Relays &R() {
    static Relays r;
    return r;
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

uint64_t comm_peer_share_of(const comm_peer_t &peer, uint64_t limit) {
    if (limit == 0 || peer.uid_known) {
        return comm_peer_share(limit);
    }
    return limit / 10 > 1 ? limit / 10 : 1;
}

uint64_t comm_peer_lane_reserve(uint64_t limit) {
    if (limit <= 2) {
        return 0;
    }
    return limit / 10 > 1 ? limit / 10 : 1;
}

void comm_peer_note_authenticated(const std::string &key) {
    Places &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    p.lanes.note(key, static_cast<int64_t>(time(nullptr)));
}

bool comm_peer_is_authenticated(const std::string &key) {
    Places &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    return p.lanes.contains(key);
}

bool comm_peer_is_known_source(const char *source, void *) {
    if (source == nullptr) {
        return false;
    }
    if (comm_peer_is_authenticated(source)) {
        return true;
    }
    // A lane that passed a check before a restart is remembered by the
    // password checks' list of known hosts (kept in the database).
    const std::string key = source;
    static const std::string account = "account ", address = "address ";
    if (key.compare(0, account.size(), account) == 0) {
        char *end = nullptr;
        const unsigned long uid = std::strtoul(key.c_str() + account.size(), &end, 10);
        return end != nullptr && *end == '\0' && uid <= UINT32_MAX &&
               o_auth_known_account(static_cast<uint32_t>(uid));
    }
    if (key.compare(0, address.size(), address) == 0) {
        return o_auth_known_address(key.substr(address.size()));
    }
    return false;
}

uint64_t comm_peer_reserve(uint64_t limit) {
    if (limit <= 1) {
        return 0;
    }
    return limit / 10 > 1 ? limit / 10 : 1;
}

void comm_peers_forget(void) {
    Places &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    p.lanes.clear();
}

void comm_peer_load_relays(const std::string &value) {
    Relays &r = R();
    std::unique_ptr<o_whitelist_t, void (*)(o_whitelist_t *)> list(o_whitelist_create(), o_whitelist_destroy);
    o_load_whitelist_value(list.get(), "ordanel.proxy_relays", value.c_str());
    std::lock_guard<std::mutex> lk(r.mu);
    r.list = std::move(list);
}

bool comm_peer_trust_proxy(Q_io_t *conn, const Q_proxy_info_t *info, void *) {
    const char *addr = Q_io_peer_addr(conn);
    const std::string a = addr ? addr : "";
    comm_peer_t peer = comm_peer_of(conn);
    if (comm_peer_is_operator(peer)) {
        return true;
    }
    // Another machine relays clients only when the settings name it: any
    // host of the network reaches the port, and a header's address is only
    // its word.
    const bool own = peer.uid_known || comm_is_own_address(a);
    if (!own) {
        Relays &r = R();
        std::lock_guard<std::mutex> lk(r.mu);
        if (r.list && o_is_ipaddr_whitelisted(r.list.get(), a.c_str())) {
            return true;
        }
    }
    comm_log_refusal(O_LOG_WARN, 0, O_LOGID_CONN, conn, "proxy refused",
                     "(PROXY REFUSED) %s:%u (%s) may not relay clients (%s): the connection with its header "
                     "naming %s is refused",
                     a.c_str(), static_cast<unsigned>(Q_io_peer_port(conn)),
                     peer.uid_known ? peer.key.c_str()
                     : own          ? "account not known"
                                    : "another machine",
                     own ? "only root and the service's own account may on this machine"
                         : "ordanel/proxy_relays does not list it",
                     info->src_addr);
    return false;
}
