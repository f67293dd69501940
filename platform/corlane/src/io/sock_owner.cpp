// The owner of a TCP socket of this machine: sock_diag first, the /proc
// text tables when the netlink family cannot answer (a kernel built
// without it, or a sandbox that refuses netlink sockets).
#include "io_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

enum class SockLookup {
    found,       // *uid is set
    absent,      // no socket with these ends is held by a program
    unavailable, // the table cannot be read this way
};

// One end of a connection as the kernel keeps it.
struct End {
    int family = 0; // AF_INET or AF_INET6
    uint8_t addr[16]{};
    uint16_t port = 0;
};

bool parse_end(const std::string &text, uint16_t port, End *e) {
    e->port = port;
    if (inet_pton(AF_INET, text.c_str(), e->addr) == 1) {
        e->family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), e->addr) == 1) {
        e->family = AF_INET6;
        return true;
    }
    return false;
}

bool v4_mapped(const End &e) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return e.family == AF_INET6 && memcmp(e.addr, prefix, sizeof prefix) == 0;
}

// The same end in the other family: IPv4 as IPv4-mapped IPv6 and back.
// False when the end has no such form.
bool other_form(const End &e, End *out) {
    *out = End{};
    out->port = e.port;
    if (e.family == AF_INET) {
        out->family = AF_INET6;
        out->addr[10] = out->addr[11] = 0xff;
        memcpy(out->addr + 12, e.addr, 4);
        return true;
    }
    if (v4_mapped(e)) {
        out->family = AF_INET;
        memcpy(out->addr, e.addr + 12, 4);
        return true;
    }
    return false;
}

// A socket's owner by one exact look-up of its two ends on device ifindex.
// The kernel also finds a dual-stack IPv6 socket by its IPv4 ends, so one
// family suffices.  Device 0 finds the sockets bound to no device; one bound
// to a device (SO_BINDTODEVICE, which any account may set) is found only
// under that device's index.
SockLookup diag_one(const End &own, const End &other, uint32_t ifindex, uint32_t *uid) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return SockLookup::unavailable;
    }
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 r;
    } req{};
    req.nlh.nlmsg_len = sizeof req;
    req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nlh.nlmsg_flags = NLM_F_REQUEST;
    req.nlh.nlmsg_seq = 1;
    req.r.sdiag_family = static_cast<uint8_t>(own.family);
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = ~0u;
    req.r.id.idiag_sport = htons(own.port);
    req.r.id.idiag_dport = htons(other.port);
    size_t alen = own.family == AF_INET ? 4 : 16;
    memcpy(req.r.id.idiag_src, own.addr, alen);
    memcpy(req.r.id.idiag_dst, other.addr, alen);
    req.r.id.idiag_if = ifindex;
    req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return SockLookup::unavailable;
    }
    // The kernel answers while it takes the request, so the answer is
    // queued when sendto returns: never wait for it.
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    close(fd);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        return SockLookup::unavailable;
    }
    SockLookup result = SockLookup::unavailable;
    auto *h = reinterpret_cast<nlmsghdr *>(buf);
    // NLMSG_OK, written out: the macro compares the header's unsigned length
    // with the signed count left, which clang refuses as a sign compare.
    auto whole = [](const nlmsghdr *m, int left) {
        return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
               m->nlmsg_len <= static_cast<unsigned>(left);
    };
    for (int left = static_cast<int>(n); whole(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                return SockLookup::unavailable;
            }
            const auto *err = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
            // ENOENT: no socket has these ends.  Anything else means this
            // kernel cannot answer the question here.
            return err->error == -ENOENT ? SockLookup::absent : SockLookup::unavailable;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
        if (m->id.idiag_sport != req.r.id.idiag_sport || m->id.idiag_dport != req.r.id.idiag_dport) {
            // With no connected socket of these ends the kernel's look-up
            // falls back to a listening socket on the port asked as the
            // far end, which may be any program's: none has these ends.
            if (result == SockLookup::unavailable) {
                result = SockLookup::absent;
            }
            continue;
        }
        // A socket without an inode is no longer a program's.
        if (m->idiag_inode == 0) {
            return SockLookup::absent;
        }
        *uid = m->idiag_uid;
        result = SockLookup::found;
    }
    return result;
}

// A socket's owner whatever device it is bound to: the look-up without a
// device first, then under each device of this machine.
SockLookup diag_uid(const End &own, const End &other, uint32_t *uid) {
    SockLookup r = diag_one(own, other, 0, uid);
    if (r != SockLookup::absent) {
        return r;
    }
    struct if_nameindex *devices = if_nameindex();
    if (devices == nullptr) {
        return r;
    }
    for (const struct if_nameindex *d = devices; d->if_index != 0 && r == SockLookup::absent; ++d) {
        if (diag_one(own, other, d->if_index, uid) == SockLookup::found) {
            r = SockLookup::found;
        }
    }
    if_freenameindex(devices);
    return r;
}

// An end as the /proc/net tables print it: the address's 32-bit words as
// the machine stores them, in hexadecimal, then the port.
std::string proc_text(const End &e) {
    std::string out;
    char word[9];
    size_t words = e.family == AF_INET ? 1 : 4;
    for (size_t i = 0; i < words; ++i) {
        uint32_t w = 0;
        memcpy(&w, e.addr + 4 * i, 4);
        snprintf(word, sizeof word, "%08X", w);
        out += word;
    }
    char port[6];
    snprintf(port, sizeof port, "%04X", e.port);
    return out + ":" + port;
}

// The whole of a /proc file, read with plain calls: this runs when the
// process may be out of descriptors, and stream objects are not needed for
// a table of text.  False when it cannot be opened or read.
bool read_whole(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[8192];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            close(fd);
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

SockLookup proc_scan(const std::string &path, const End &own, const End &other, uint32_t *uid) {
    std::string text;
    if (!read_whole(path, &text)) {
        return SockLookup::unavailable;
    }
    const std::string want_local = proc_text(own), want_remote = proc_text(other);
    size_t at = text.find('\n'); // past the heading
    while (at != std::string::npos && at + 1 < text.size()) {
        const size_t end = text.find('\n', at + 1);
        const std::string line =
            text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        // slot, local, remote, state, queues, timer, retransmits, owner, timeout, inode
        char local[64] = "", remote[64] = "";
        unsigned long long owner = 0, inode = 0;
        if (sscanf(line.c_str(), " %*s %63s %63s %*s %*s %*s %*s %llu %*s %llu", local, remote, &owner,
                   &inode) != 4) {
            continue;
        }
        if (strcasecmp(local, want_local.c_str()) != 0 || strcasecmp(remote, want_remote.c_str()) != 0) {
            continue;
        }
        if (inode == 0) {
            return SockLookup::absent;
        }
        *uid = static_cast<uint32_t>(owner);
        return SockLookup::found;
    }
    return SockLookup::absent;
}

// The socket is in the table of its own family; a dual-stack socket that
// talks IPv4 is in tcp6 with both ends IPv4-mapped.
SockLookup proc_uid(const std::string &proc_net, const End &own, const End &other, uint32_t *uid) {
    SockLookup r = proc_scan(proc_net + (own.family == AF_INET ? "/tcp" : "/tcp6"), own, other, uid);
    End own2, other2;
    if (r == SockLookup::found || !other_form(own, &own2) || !other_form(other, &other2)) {
        return r;
    }
    SockLookup r2 = proc_scan(proc_net + (own2.family == AF_INET ? "/tcp" : "/tcp6"), own2, other2, uid);
    if (r2 == SockLookup::found) {
        return r2;
    }
    // A table that was read and holds no such socket settles it.
    return r == SockLookup::absent || r2 == SockLookup::absent ? SockLookup::absent : SockLookup::unavailable;
}

SockLookup lookup(Q_sock_table_t table, const char *addr, uint16_t port, const char *peer_addr,
                  uint16_t peer_port, uint32_t *uid) {
    End own, other;
    if (addr == nullptr || peer_addr == nullptr || uid == nullptr || !parse_end(addr, port, &own) ||
        !parse_end(peer_addr, peer_port, &other)) {
        return SockLookup::absent;
    }
    // Both ends in one family: an IPv4 end beside an IPv6 one is the
    // IPv4-mapped form.
    if (own.family != other.family) {
        End &v4 = own.family == AF_INET ? own : other;
        End mapped;
        other_form(v4, &mapped);
        v4 = mapped;
    }
    SockLookup r = SockLookup::unavailable;
    if (table != Q_SOCK_TABLE_PROC) {
        r = diag_uid(own, other, uid);
    }
    if (table == Q_SOCK_TABLE_PROC || (table == Q_SOCK_TABLE_ANY && r == SockLookup::unavailable)) {
        r = proc_uid("/proc/net", own, other, uid);
    }
    return r;
}

} // namespace

extern "C" {

Q_API int Q_tcp_socket_uid(Q_sock_table_t table, const char *addr, uint16_t port, const char *peer_addr,
                           uint16_t peer_port, uint32_t *uid) {
    switch (lookup(table, addr, port, peer_addr, peer_port, uid)) {
    case SockLookup::found:
        return 1;
    case SockLookup::absent:
        return 0;
    default:
        return -1;
    }
}

Q_API bool Q_net_addr_is_own(const char *addr) {
    End e;
    if (addr == nullptr || !parse_end(addr, 0, &e)) {
        return false;
    }
    End v4;
    if (v4_mapped(e) && other_form(e, &v4)) {
        e = v4;
    }
    static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if ((e.family == AF_INET && e.addr[0] == 127) ||
        (e.family == AF_INET6 && memcmp(e.addr, v6_loopback, 16) == 0)) {
        return true;
    }
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        // Devices that cannot be listed: any address may be this machine's.
        return true;
    }
    bool own = false;
    for (struct ifaddrs *i = list; i != nullptr && !own; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) {
            continue;
        }
        if (i->ifa_addr->sa_family == AF_INET && e.family == AF_INET) {
            own = memcmp(&reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr, e.addr, 4) == 0;
        } else if (i->ifa_addr->sa_family == AF_INET6 && e.family == AF_INET6) {
            own = memcmp(&reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr, e.addr, 16) == 0;
        }
    }
    freeifaddrs(list);
    return own;
}

Q_API bool Q_io_tcp_ends(Q_io_t *io, Q_tcp_ends_t *ends) {
    if (io == nullptr || ends == nullptr || io->kind != Q_IO_KIND_TCP || io->local_addr.empty()) {
        return false;
    }
    snprintf(ends->addr, sizeof ends->addr, "%s", io->local_addr.c_str());
    ends->port = io->local_addr_port;
    snprintf(ends->peer_addr, sizeof ends->peer_addr, "%s", io->peer_addr.c_str());
    ends->peer_port = io->peer_port;
    return true;
}

Q_API bool Q_tcp_ends_peer_uid(const Q_tcp_ends_t *ends, uint32_t *uid) {
    if (ends == nullptr || ends->addr[0] == '\0') {
        return false;
    }
    // A peer of another machine has no owner here: no look-up (one per
    // network device) for it.  A program of this machine that reached one
    // of its own addresses comes from that address or another of its own.
    if (strcmp(ends->peer_addr, ends->addr) != 0 && !Q_net_addr_is_own(ends->peer_addr)) {
        return false;
    }
    // The peer's socket: its own end is our peer, its other end is us.
    return Q_tcp_socket_uid(Q_SOCK_TABLE_ANY, ends->peer_addr, ends->peer_port, ends->addr, ends->port,
                            uid) == 1;
}

Q_API bool Q_io_peer_uid(Q_io_t *io, uint32_t *uid) {
    Q_tcp_ends_t ends;
    return Q_io_tcp_ends(io, &ends) && Q_tcp_ends_peer_uid(&ends, uid);
}

} // extern "C"
