// Whose files the service opens for a request: a serial port or a HID
// device node named by a caller of this machine is opened only when the
// caller's own account could open it (see comm_note_opener).
#include "comm/comm_dispatch.h"

#include "core/auth_brake.h"
#include "core/txn.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The address as this machine's interfaces show it: an IPv4-mapped IPv6
// text becomes the IPv4 text, a scope is dropped.
std::string plain_address(std::string addr) {
    size_t pct = addr.find('%');
    if (pct != std::string::npos) {
        addr.resize(pct);
    }
    static const char mapped[] = "::ffff:";
    if (addr.size() > sizeof mapped - 1 && strncasecmp(addr.c_str(), mapped, sizeof mapped - 1) == 0 &&
        addr.find('.') != std::string::npos) {
        addr.erase(0, sizeof mapped - 1);
    }
    return addr;
}

bool same_address(const std::string &text, const sockaddr *sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    } else {
        return false;
    }
    return strcasecmp(buf, text.c_str()) == 0;
}

} // namespace

bool comm_is_own_address(const std::string &addr) {
    std::string a = plain_address(addr);
    if (a.empty()) {
        return false;
    }
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) == 127) {
            return true;
        }
    } else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        // One spelling for the comparison below.
        char buf[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &v6, buf, sizeof buf);
        a = buf;
    } else {
        return false;
    }
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Interfaces that cannot be listed: any address may be this
        // machine's.
        return true;
    }
    bool own = false;
    for (ifaddrs *i = list; i != nullptr && !own; i = i->ifa_next) {
        own = i->ifa_addr != nullptr && same_address(a, i->ifa_addr);
    }
    freeifaddrs(list);
    return own;
}

namespace {

// The host of the transaction (the exact address, the account), and in
// *source what it is counted by when it is not known ("" when the same).
std::string comm_txn_host(o_txn_t *txn, std::string *source) {
    if (txn->internal) {
        // A terminal's stored credentials: its address, or one source for
        // every terminal whose address is not known.
        if (txn->terminal_addr.empty()) {
            return "terminal (address not known)";
        }
        *source = "terminal " + o_auth_source_key(txn->terminal_addr);
        return "terminal " + o_auth_host_key(txn->terminal_addr);
    }
    if (txn->inprocess) {
        return "";
    }
    std::string addr = comm_txn_peer_addr(txn);
    if (addr.empty()) {
        return "";
    }
    if (comm_is_own_address(addr)) {
        // Every account reaches every loopback address: a program of this
        // machine is its account, and one whose account cannot be told is
        // one source with every other such.
        uint32_t uid = 0;
        return comm_dispatch_env().peer_uid(txn, &uid) ? o_auth_account_key(uid)
                                                       : std::string("this machine (account not known)");
    }
    *source = o_auth_source_key(addr);
    return o_auth_host_key(addr);
}

} // namespace

std::string comm_txn_source(o_txn_t *txn, std::string *host) {
    std::string who;
    std::string source = comm_txn_host(txn, &who);
    if (host != nullptr) {
        *host = source;
    }
    // A known host is its own source, whatever its prefix's neighbours do.
    return who.empty() || o_auth_known(source) ? source : who;
}

void comm_note_opener(o_txn_t *txn) {
    txn->open_for_any = true;
    txn->open_for_uid = 0;
    if (txn->inprocess || txn->internal || txn->comm == nullptr) {
        return;
    }
    uint32_t uid = 0;
    if (comm_dispatch_env().peer_uid(txn, &uid)) {
        if (uid != 0 && uid != static_cast<uint32_t>(geteuid())) {
            txn->open_for_any = false;
            txn->open_for_uid = uid;
        }
        return;
    }
    std::string addr = comm_txn_peer_addr(txn);
    if (addr.empty() || comm_is_own_address(addr)) {
        // A program of this machine that cannot be named: what everyone
        // may open.
        txn->open_for_any = false;
        txn->open_for_uid = UINT32_MAX;
    }
}
