// The request ports: TLS server context and certificates, listeners,
// accepting, each connection's idle and request-receive timers, and the
// log lines of opened, closed and failed connections.
//
// Choices made here:
//   - Every accepted connection and its two timers are put on one thread of
//     the service loop (threads taken in turn), so a connection's events and
//     timers never run at the same time.
//   - Connections are named by an id counted from 1 (comm.h).
//   - The generated key is written with mode 0600 and the certificate with
//     0644, each to a temporary file of an unguessable name that is renamed
//     into place.  Looking for, generating and loading "server.cert" and
//     "server.key" happen under an exclusive lock on "server.lock" in the
//     configuration directory, so instances started together from one
//     directory share one pair.  None of these files is opened through a
//     link, and modes are set on the open files.
//   - Empty items of ordanel/ssl_cert and ordanel/ssl_key (";;") are
//     skipped.
//   - A TLS failure is recognised by the TLS layer's error state, a PROXY
//     failure by the PROXY layer's.
//   - The peer text of a relayed connection is "client:port PROXIED through
//     relay:port" (IPv6 addresses in brackets).
#include "comm/comm.h"
#include "comm/comm_peer.h"
#include "comm/comm_seam.h"

#include "core/startup.h"
#include "core/util.h"

#include <kestrix/kestrix.h>

#include <corlane/clock.h>
#include <corlane/fs.h>
#include <corlane/rand.h>
#include <corlane/text.h>
#include <corlane/tls.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A connection's two timers are lazy: starting one records when it is due,
// stopping it forgets that, and the loop timer underneath is only armed
// when nothing earlier is armed already.  A request resets both timers
// several times, and rearming a loop timer each time was a visible cost; a
// loop timer that goes off early finds the later due time and waits again,
// one that goes off after a stop does nothing.
struct LazyTimer {
    Q_event_timer_t *t = nullptr;
    int64_t due = 0;   // when it goes off (corlane's monotonic clock); 0: stopped
    int64_t armed = 0; // when the loop timer fires; 0: not armed

    bool running() const { return due != 0; }
    void start(uint64_t ms) {
        const int64_t now = Q_time_mono_ms();
        due = now + static_cast<int64_t>(ms);
        if (due == 0) {
            due = 1;
        }
        if (armed == 0 || armed > due) {
            Q_event_timer_start(t, ms);
            armed = due;
        }
    }
    void stop() { due = 0; }
    // The loop timer went off: true when the timer is due now; otherwise it
    // is armed again for what remains.
    bool fired() {
        armed = 0;
        if (due == 0) {
            return false;
        }
        const int64_t now = Q_time_mono_ms();
        if (now < due) {
            Q_event_timer_start(t, static_cast<uint64_t>(due - now));
            armed = due;
            return false;
        }
        due = 0;
        return true;
    }
};

struct ConnRec {
    uint64_t id = 0;
    Q_io_t *io = nullptr;
    int64_t connected_at = 0;
    LazyTimer idle;
    LazyTimer recv;
    uint64_t idle_ms = 0;
    uint64_t recv_ms = 0;
    // Its place on the port (the admission unit's), given back with the
    // record.
    QD_place_t *place = nullptr;
    // Closed to make way for a newcomer (its idle timer closes it now).
    bool make_way = false;
    ~ConnRec();
};

// The port's admission: a lane is known by the hook of comm_peer.h.
QD_admission_t *new_admission() {
    QD_admission_t *a = QD_admission_create(0, 0, 0);
    QD_admission_set_known(a, comm_peer_is_known_source, nullptr);
    return a;
}

struct ListenerInfo {
    Q_io_t *io = nullptr;
    std::string addr;
    uint16_t port = 0;
    // Accepting fails (the listener mutex): logged at the first failure and
    // again only once a connection was accepted since.
    bool failing = false;
};

// The connection records are spread over shards by id, each with its own
// mutex, so that the timer resets of connections on different loop threads
// do not queue behind one lock.  The listener mutex guards the rest.
constexpr size_t kShards = 64;

struct Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, std::unique_ptr<ConnRec>> conns;
};

struct Listen {
    std::mutex mu;
    Shard shards[kShards];
    // Who holds the places of the port (the connection limit, the
    // operator's and the lanes' reserves, each peer's share): lives as long
    // as the process, as the records that hold its places may.
    QD_admission_t *admission = new_admission();
    std::set<uint64_t> proxy_ports;
    Q_tls_serverctx_t *ctx = nullptr;
    std::vector<ListenerInfo> listeners;
    bool localonly = false;
    Q_event_t *el = nullptr;
    std::atomic<uint64_t> next_id{0};
    std::atomic<uint32_t> rr{0};
};

Listen &L() {
    static Listen l;
    return l;
}

ConnRec::~ConnRec() {
    Q_event_timer_remove(idle.t);
    Q_event_timer_remove(recv.t);
    QD_admission_leave(L().admission, place);
}

Shard &shard_of(uint64_t id) {
    return L().shards[id % kShards];
}

// Calls f with the connection's record under its shard's lock; nothing when
// it is gone.
template <class F> void with_conn(uint64_t id, F f) {
    Shard &sh = shard_of(id);
    std::lock_guard<std::mutex> lk(sh.mu);
    auto it = sh.conns.find(id);
    if (it != sh.conns.end()) {
        f(*it->second);
    }
}

// Takes the connection's record out of the table; the caller frees it once
// the lock is released.
std::unique_ptr<ConnRec> take_conn(uint64_t id) {
    Shard &sh = shard_of(id);
    std::unique_ptr<ConnRec> rec;
    std::lock_guard<std::mutex> lk(sh.mu);
    auto it = sh.conns.find(id);
    if (it != sh.conns.end()) {
        rec = std::move(it->second);
        sh.conns.erase(it);
    }
    return rec;
}

using ordanel::util::seterr;
using ordanel::util::split;

uintptr_t as_arg(uint64_t id) {
    return static_cast<uintptr_t>(id);
}
uint64_t from_arg(void *arg) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
}

std::string trim(const std::string &s) {
    char *t = Q_strdup_trim(s.c_str());
    std::string r = t ? t : "";
    Q_free(t);
    return r;
}

std::string bracket(const char *addr, bool v6) {
    std::string a = addr ? addr : "";
    return v6 ? "[" + a + "]" : a;
}

// Names the setting a refused value came from, after the message.
void append_setting(char *err, size_t errlen, const char *name) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    std::string msg = std::string(err) + " (" + name + ")";
    seterr(err, errlen, "%s", msg.c_str());
}

bool tls_file_test(const std::string &item, bool key, std::string *abs, char *err, size_t errlen) {
    char *p = Q_fs_path_norm(item.c_str(), Q_FS_NORM_ALL);
    if (p == nullptr) {
        seterr(err, errlen, "TLS FILE: Failed to get absolute path for '%s'", item.c_str());
        return false;
    }
    *abs = p;
    Q_free(p);
    if (!Q_fs_path_exists(abs->c_str())) {
        seterr(err, errlen, "TLS FILE: '%s' does not exist", abs->c_str());
        return false;
    }
    if (!Q_fs_perms_can_access(abs->c_str(), Q_FS_PERM_READ)) {
        seterr(err, errlen, "TLS FILE: '%s' cannot be read", abs->c_str());
        return false;
    }
    // Whoever may change the key or certificate, or read the key, may pass
    // for this service.
    std::string why = key ? o_trusted_key_refusal(abs->c_str()) : o_trusted_file_refusal(abs->c_str());
    if (!why.empty()) {
        seterr(err, errlen, "TLS FILE: Refusing '%s': %s", abs->c_str(), why.c_str());
        return false;
    }
    return true;
}

// The generated pair lives in the configuration folder, opened once: its
// lock, the pair and their temporary files are made, found and read in that
// folder by name and never through a link, so that a link planted there can
// neither make the service write or chmod another file nor hand it another
// key.
struct ConfPair {
    std::string path; // the folder, for messages
    int dir = -1;
    int lock = -1;
    int cert = -1;
    int key = -1;

    ConfPair() = default;
    ConfPair(const ConfPair &) = delete;
    ConfPair &operator=(const ConfPair &) = delete;
    ~ConfPair() {
        for (int fd : {cert, key, dir}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        if (lock >= 0) {
            flock(lock, LOCK_UN);
            close(lock);
        }
    }
    std::string file(const char *name) const { return path + "/" + name; }
};

// Opens the folder and takes the lock on its "server.lock".
bool pair_open(const std::string &confdir, ConfPair *p, char *err, size_t errlen) {
    char *norm = Q_fs_path_norm(confdir.c_str(), Q_FS_NORM_ALL);
    if (norm == nullptr) {
        seterr(err, errlen, "TLS INIT: Failed to get absolute path for configuration directory: Found '%s'.",
               confdir.c_str());
        return false;
    }
    p->path = norm;
    Q_free(norm);
    if (!Q_fs_path_is_dir(p->path.c_str()) && Q_fs_dir_create(p->path.c_str(), 0, nullptr, 0) != Q_FS_OK) {
        seterr(err, errlen, "TLS INIT: Failed to create directory '%s'", p->path.c_str());
        return false;
    }
    p->dir = open(p->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (p->dir < 0) {
        seterr(err, errlen, "TLS INIT: Cannot open the directory '%s': %s", p->path.c_str(), strerror(errno));
        return false;
    }
    p->lock = openat(p->dir, "server.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (p->lock < 0 && errno == ELOOP) {
        seterr(err, errlen, "TLS INIT: Cannot use '%s': it is a link", p->file("server.lock").c_str());
        return false;
    }
    // In a folder it may not write, the service finds a pair without the
    // lock: it makes none there, so none of its own can be half written.
    if (p->lock >= 0) {
        fchmod(p->lock, 0600);
        while (flock(p->lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return true;
}

// The pair's file name opened for reading: true with *fd -1 when there is
// none, false with a message when something else than a regular file
// stands there.
bool pair_find(const ConfPair &p, const char *name, int *fd, char *err, size_t errlen) {
    *fd = openat(p.dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0 && errno == ENOENT) {
        return true;
    }
    struct stat st {};
    if (*fd >= 0 && fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)) {
        return true;
    }
    const char *why = errno == ELOOP ? "it is a link"
                      : *fd >= 0     ? "it is not a regular file"
                                     : strerror(errno);
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    seterr(err, errlen,
           "TLS INIT: Cannot use '%s': %s (the generated certificate and key are never read through a link; "
           "ordanel/ssl_cert and ordanel/ssl_key name a pair kept elsewhere)",
           p.file(name).c_str(), why);
    return false;
}

// Writes name whole with the given mode: a new temporary file of a name
// nobody can guess, flushed and renamed over name.
bool pair_write(const ConfPair &p, const char *name, const char *data, size_t len, mode_t mode) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        uint64_t r = 0;
        Q_rand_bytes_secure(&r, sizeof r);
        char suffix[24];
        snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(r));
        tmp = std::string(name) + suffix;
        fd = openat(p.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, mode) == 0;
    size_t off = 0;
    while (ok && off < len) {
        ssize_t n = write(fd, data + off, len - off);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        off += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(p.dir, tmp.c_str(), p.dir, name) == 0;
    if (!ok) {
        unlinkat(p.dir, tmp.c_str(), 0);
    }
    return ok;
}

bool generate_cert(const ConfPair &p, char *err, size_t errlen) {
    comm_log(O_LOG_INFO, 0, O_LOGID_SYS, "Generating self signed TLS certificate");
    char *fqdn = Q_net_fqdn();
    std::string host = fqdn ? fqdn : "localhost";
    Q_free(fqdn);
    const char *dns[] = {host.c_str(), "localhost", "localhost.localdomain"};
    const char *ips[] = {"127.0.0.1", "::1"};
    char *cert = nullptr;
    char *key = nullptr;
    char gerr[256] = {0};
    if (!Q_tls_gen_selfsigned(host.c_str(), "Ordanel", dns, 3, ips, 2, 315360000L, 2048, &cert, &key, gerr,
                              sizeof gerr)) {
        seterr(err, errlen, "TLS INIT: Fail to generate cert and key");
        return false;
    }
    std::unique_ptr<char, void (*)(char *)> cert_own(cert, [](char *s) { Q_free(s); });
    std::unique_ptr<char, void (*)(char *)> key_own(key, [](char *s) { Q_free_secret(s, (size_t)-1); });
    if (!pair_write(p, "server.cert", cert, strlen(cert), 0644)) {
        seterr(err, errlen, "TLS INIT: Failed to write server.cert at '%s'", p.path.c_str());
        return false;
    }
    if (!pair_write(p, "server.key", key, strlen(key), 0600)) {
        unlinkat(p.dir, "server.cert", 0);
        seterr(err, errlen, "TLS INIT: Failed to write server.key at '%s'", p.path.c_str());
        return false;
    }
    return true;
}

// Finds the pair of the configuration folder, or makes it: *cert and *key
// are then names the TLS layer reads the very files opened here by.
bool pair_get(ConfPair &p, std::string *cert, std::string *key, char *err, size_t errlen) {
    if (!pair_find(p, "server.cert", &p.cert, err, errlen) ||
        !pair_find(p, "server.key", &p.key, err, errlen)) {
        return false;
    }
    if ((p.cert >= 0) != (p.key >= 0)) {
        seterr(err, errlen, "Both ssl cert and ssl key must exist in '%s'", p.path.c_str());
        return false;
    }
    if (p.cert >= 0) {
        comm_log(O_LOG_INFO, 0, O_LOGID_SYS, "Found TLS certificate: '%s'", p.file("server.cert").c_str());
    } else if (!generate_cert(p, err, errlen) || !pair_find(p, "server.cert", &p.cert, err, errlen) ||
               !pair_find(p, "server.key", &p.key, err, errlen)) {
        return false;
    } else if (p.cert < 0 || p.key < 0) {
        seterr(err, errlen, "TLS INIT: The generated pair went missing from '%s'", p.path.c_str());
        return false;
    }
    *cert = "/proc/self/fd/" + std::to_string(p.cert);
    *key = "/proc/self/fd/" + std::to_string(p.key);
    return true;
}

uint64_t seconds_setting_ms(const char *name, uint64_t def_seconds) {
    if (!comm_setting_present(name)) {
        return def_seconds * 1000;
    }
    uint64_t v = 0;
    Q_str_to_uint64(comm_setting(name).c_str(), &v);
    return v * 1000;
}

uint64_t max_conns() {
    if (!comm_setting_present("ordanel/max_conns")) {
        return 1000;
    }
    uint64_t v = 0;
    Q_str_to_uint64(comm_setting("ordanel/max_conns").c_str(), &v);
    return v;
}

void close_conn(Q_io_t *io, uint64_t id, bool clean) {
    comm_env_t &env = comm_env();
    std::string errtext = Q_io_error(io);
    std::string peer = comm_build_addr_str(io);
    Q_io_layer_t *tls = Q_io_layer_find(io, "TLS", 0);
    Q_io_layer_t *proxy = Q_io_layer_find(io, "PROXY", 0);
    const char *addr = Q_io_peer_addr(io);
    uint16_t port = Q_io_peer_port(io);
    int64_t since = 0;
    with_conn(id, [&](ConnRec &c) { since = c.connected_at; });
    if (proxy != nullptr && Q_io_layer_state(proxy) == Q_IO_LAYER_ERROR) {
        std::string text = "Proxy protocol FAILURE: " + errtext;
        if (!env.is_health_check_addr(addr)) {
            comm_log_refusal(O_LOG_ERROR, id, O_LOGID_CONN, io, "proxy", "(ABORT) %s %s", peer.c_str(),
                             text.c_str());
        }
        env.add_conn_fail(addr, port, text.c_str(), 0);
        env.bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_CONN_FAILURE, 0, false);
    } else if (tls != nullptr && Q_io_layer_state(tls) == Q_IO_LAYER_ERROR) {
        std::string text = "TLS Negotiation FAILURE: " + errtext;
        if (!env.is_health_check_addr(addr)) {
            comm_log_refusal(O_LOG_ERROR, id, O_LOGID_CONN, io, "tls", "(ABORT) %s %s", peer.c_str(),
                             text.c_str());
            env.add_conn_fail(addr, port, text.c_str(), 0);
        }
        env.bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_CONN_FAILURE, 0, false);
    } else {
        comm_log(O_LOG_CONN, id, O_LOGID_CONN, "(CLOSE) %s %s (%llds) - %s", peer.c_str(),
                 clean ? "CLEAN" : "UNCLEAN", static_cast<long long>(Q_time() - since), errtext.c_str());
    }
    take_conn(id).reset();
    comm_disconnected(id);
    Q_io_destroy(io);
}

void conn_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg) {
    uint64_t id = from_arg(arg);
    switch (type) {
    case Q_EVENT_CONNECTED: {
        Q_proxy_info_t info;
        if (Q_io_proxy_info(io, &info) && info.relayed && comm_env().bl_is_blacklisted(io, O_LOGID_CONN)) {
            take_conn(id).reset();
            comm_disconnected(id);
            Q_io_destroy(io);
            return;
        }
        int64_t ms = 0;
        char proto[64] = {0};
        char cipher[128] = {0};
        bool reused = false;
        Q_io_tls_info(io, &ms, proto, sizeof proto, cipher, sizeof cipher, &reused);
        comm_log(O_LOG_CONN, id, O_LOGID_CONN,
                 "[EL 0x%llX] (OPEN) %s (%llums) - (%s: %s - session%sreused)%s",
                 static_cast<unsigned long long>(Q_event_id(el)), comm_build_addr_str(io).c_str(),
                 static_cast<unsigned long long>(ms), proto, cipher, reused ? " " : " not ", "");
        break;
    }
    case Q_EVENT_READ:
        comm_read_event_timers(id);
        comm_read(id, io);
        break;
    case Q_EVENT_WRITE:
        comm_write(id);
        break;
    case Q_EVENT_ERROR:
        close_conn(io, id, false);
        break;
    default:
        close_conn(io, id, true);
        break;
    }
}

// Looks the connection up for one of its loop timers going off: its handle
// when that timer is due (both timers are then stopped), else NULL.
Q_io_t *timer_conn(uint64_t id, LazyTimer ConnRec::*which) {
    Q_io_t *io = nullptr;
    with_conn(id, [&](ConnRec &c) {
        if ((c.*which).fired()) {
            c.idle.stop();
            c.recv.stop();
            io = c.io;
        }
    });
    return io;
}

// A disconnect waits until the answer bytes already queued are sent: a peer
// that stops reading would keep its connection (and its place under the
// connection limit) for ever.  The timer that asked for it therefore runs
// once more, and a connection still open then is closed at once.
void rearm_after_disconnect(uint64_t id, LazyTimer ConnRec::*which, uint64_t ConnRec::*ms) {
    with_conn(id, [&](ConnRec &c) { (c.*which).start(c.*ms); });
}

// A timer went off on a connection whose disconnect was asked for earlier
// (by a timer, the size limit, a ban, a refused HTTP request) and has not
// completed: true when it was closed now.
bool close_stuck(Q_io_t *io, uint64_t id) {
    if (!Q_io_user_disconnected(io)) {
        return false;
    }
    close_conn(io, id, false);
    return true;
}

void idle_cb(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER) {
        return;
    }
    uint64_t id = from_arg(arg);
    Q_io_t *io = timer_conn(id, &ConnRec::idle);
    if (io == nullptr || close_stuck(io, id)) {
        return;
    }
    bool way = false;
    bool kept = false;
    with_conn(id, [&](ConnRec &c) {
        way = c.make_way;
        // Named to make way while idle, it may have taken a request since
        // (this runs on its own thread, as its reads do): closing it now
        // would cancel that request's sale, so it keeps its place instead.
        if (way && !QD_place_idle_now(c.place)) {
            kept = QD_place_keep(L().admission, c.place);
            c.make_way = false;
        }
    });
    if (kept) {
        comm_log(O_LOG_CONN, id, O_LOGID_CONN, "%s became busy before it could make way: kept",
                 comm_env().gen_addr(io).c_str());
        return;
    }
    comm_log(O_LOG_CONN, id, O_LOGID_CONN, way ? "(MAKE WAY DISCONNECT) %s" : "(IDLE DISCONNECT) %s",
             comm_env().gen_addr(io).c_str());
    Q_io_disconnect(io);
    rearm_after_disconnect(id, &ConnRec::idle, &ConnRec::idle_ms);
}

void recv_cb(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER) {
        return;
    }
    uint64_t id = from_arg(arg);
    Q_io_t *io = timer_conn(id, &ConnRec::recv);
    if (io == nullptr || close_stuck(io, id)) {
        return;
    }
    comm_log_refusal(O_LOG_CONN, id, O_LOGID_CONN, io, "request timeout", "(REQUEST TIMEOUT DISCONNECT) %s",
                     comm_env().gen_addr(io).c_str());
    comm_env().bl_record_event(io, O_LOGID_CONN, O_BL_EVENT_CONN_FAILURE, 0, false);
    // A caller whose frame lost its ETX learns why before the close.
    comm_answer_unfinished_frame(id);
    Q_io_disconnect(io);
    rearm_after_disconnect(id, &ConnRec::recv, &ConnRec::recv_ms);
}

// Why a connection was refused a place, as the log says it.
void log_refused(Q_io_t *conn, QD_admit_t r, const comm_peer_t &peer, uint64_t limit) {
    const std::string who = comm_build_addr_str(conn);
    const unsigned long long lim = static_cast<unsigned long long>(limit);
    switch (r) {
    case QD_ADMIT_PEER_SHARE:
        comm_log_refusal(
            O_LOG_ERROR, 0, O_LOGID_CONN, conn, "peer share",
            "(ABORT) %s Exceeds the connections one peer may hold (%s: %llu of ordanel/max_conns %llu)",
            who.c_str(), peer.key.c_str(), static_cast<unsigned long long>(comm_peer_share_of(peer, limit)),
            lim);
        break;
    case QD_ADMIT_STRANGERS:
        comm_log_refusal(O_LOG_ERROR, 0, O_LOGID_CONN, conn, "lane reserve",
                         "(ABORT) %s Exceeds the connections peers that have not authenticated here may hold "
                         "(ordanel/max_conns "
                         "%llu; the rest is kept for root, the service's account and the lanes whose "
                         "credentials passed, and "
                         "no peer holds more than %s to make way)",
                         who.c_str(), lim, peer.key.c_str());
        break;
    case QD_ADMIT_KNOWN_SHARE:
        comm_log_refusal(O_LOG_ERROR, 0, O_LOGID_CONN, conn, "known share",
                         "(ABORT) %s Exceeds the connections lanes that have authenticated here may hold "
                         "(ordanel/max_conns %llu; the rest is kept for root, the service's account and new "
                         "lanes, and no lane holds more than %s to make way)",
                         who.c_str(), lim, peer.key.c_str());
        break;
    case QD_ADMIT_OTHERS:
        comm_log_refusal(
            O_LOG_ERROR, 0, O_LOGID_CONN, conn, "connection reserve",
            "(ABORT) %s Exceeds the connections peers other than root and the service's account may "
            "hold (ordanel/max_conns %llu; the rest is kept for them)",
            who.c_str(), lim);
        break;
    default:
        comm_log_refusal(O_LOG_ERROR, 0, O_LOGID_CONN, conn, "connection limit",
                         "(ABORT) %s Exceeds maximum allowed connections", who.c_str());
        break;
    }
}

// The connection way makes way for a newcomer: its idle timer closes it on
// its own thread.
void make_way(uint64_t way, const std::string &newcomer) {
    with_conn(way, [&](ConnRec &c) {
        c.make_way = true;
        c.idle.start(0);
    });
    comm_log(O_LOG_CONN, way, O_LOGID_CONN,
             "Every place the newcomer's kind of peer may take is taken: [CONNID 0x%llX] of the peer holding "
             "most, idle the longest, makes way for %s",
             static_cast<unsigned long long>(way), newcomer.c_str());
}

void accept_one(Q_io_t *conn) {
    Listen &l = L();
    comm_env_t &env = comm_env();
    if (env.bl_is_blacklisted(conn, O_LOGID_CONN)) {
        Q_io_destroy(conn);
        return;
    }
    if (env.bl_record_event(conn, O_LOGID_CONN, O_BL_EVENT_CONNECT, 0, false)) {
        Q_io_destroy(conn);
        return;
    }
    uint32_t n = Q_event_pool_size(l.el);
    Q_event_t *member = Q_event_pool_member(l.el, n > 1 ? l.rr++ % n : 0);
    if (member == nullptr) {
        member = l.el;
    }
    auto rec = std::make_unique<ConnRec>();
    rec->id = ++l.next_id;
    rec->io = conn;
    rec->connected_at = Q_time();
    rec->idle_ms = seconds_setting_ms("ordanel/idle_conn_timeout", 30);
    rec->recv_ms = seconds_setting_ms("ordanel/req_receive_timeout", 12);
    uint64_t id = rec->id;
    const uint64_t limit = max_conns();
    // The operator keeps a reserve; of the rest, the lanes whose credentials
    // passed keep one that peers that never authenticated may not take.
    QD_admission_set_limits(l.admission, limit, comm_peer_reserve(limit), comm_peer_lane_reserve(limit));
    const comm_peer_t peer = comm_peer_of(conn);
    const bool is_operator = comm_peer_is_operator(peer);
    const QD_admission_peer_t who{peer.key.c_str(), peer.key.c_str(),
                                  is_operator ? 0 : comm_peer_share_of(peer, limit), is_operator};
    uint64_t way = 0;
    // Idle from its accept (its idle timer runs) until a request binds.
    const QD_admit_t r = QD_admission_enter(l.admission, id, &who, Q_time(), Q_time(), &rec->place, &way);
    if (r != QD_ADMIT_PLACED && r != QD_ADMIT_MAKE_WAY) {
        log_refused(conn, r, peer, limit);
        Q_io_destroy(conn);
        return;
    }
    if (way != 0) {
        make_way(way, comm_build_addr_str(conn) + " (" + peer.key + ")");
    }
    rec->idle.t = Q_event_timer_add(member, idle_cb, reinterpret_cast<void *>(as_arg(id)));
    rec->recv.t = Q_event_timer_add(member, recv_cb, reinterpret_cast<void *>(as_arg(id)));
    Q_event_timer_set_firecount(rec->idle.t, 1);
    Q_event_timer_set_firecount(rec->recv.t, 1);
    {
        Shard &sh = shard_of(id);
        std::lock_guard<std::mutex> lk(sh.mu);
        sh.conns[id] = std::move(rec);
    }
    if (env.io_trace != nullptr) {
        Q_io_add_trace(conn, env.io_trace, reinterpret_cast<void *>(as_arg(id)));
    }
    comm_conn_open_for(id, conn, member, peer.key, is_operator);
    comm_start_idle_timer(id);
    if (!Q_io_event_add(member, conn, conn_cb, reinterpret_cast<void *>(as_arg(id)))) {
        take_conn(id).reset();
        comm_disconnected(id);
        Q_io_destroy(conn);
    }
}

// An accept failed on a listener that goes on listening (it pauses briefly
// when descriptors or memory lack): logged once until a connection is
// accepted again.
void accept_failed(Q_io_t *io, const std::string &e) {
    Listen &l = L();
    std::string addr;
    bool first = false;
    {
        std::lock_guard<std::mutex> lk(l.mu);
        for (auto &li : l.listeners) {
            if (li.io == io) {
                addr = li.addr;
                first = !li.failing;
                li.failing = true;
            }
        }
    }
    if (!first) {
        return;
    }
    const uint16_t port = Q_io_local_port(io);
    struct rlimit rl {};
    getrlimit(RLIMIT_NOFILE, &rl);
    comm_log(
        O_LOG_ERROR, 0, O_LOGID_CONN,
        "(ABORT) Client connection FAILURE: %s (port %u; %zu connections open, open files limited to %llu): "
        "still listening, new connections wait until one can be taken; logged once until one is",
        e.c_str(), static_cast<unsigned>(port), static_cast<size_t>(QD_admission_count(l.admission)),
        static_cast<unsigned long long>(rl.rlim_cur));
    comm_env().add_conn_fail(addr.c_str(), port, e.c_str(), 0);
}

void accepting_again(Q_io_t *io) {
    Listen &l = L();
    bool was = false;
    {
        std::lock_guard<std::mutex> lk(l.mu);
        for (auto &li : l.listeners) {
            if (li.io == io && li.failing) {
                li.failing = false;
                was = true;
            }
        }
    }
    if (was) {
        comm_log(O_LOG_INFO, 0, O_LOGID_CONN, "Accepting connections again on port %u",
                 static_cast<unsigned>(Q_io_local_port(io)));
    }
}

void listen_cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *) {
    Listen &l = L();
    if (type == Q_EVENT_ERROR && Q_io_transport_open(io)) {
        accept_failed(io, Q_io_error(io));
        return;
    }
    if (type != Q_EVENT_ACCEPT) {
        // A listener that fails is closed; the other listeners go on.
        std::lock_guard<std::mutex> lk(l.mu);
        for (auto &li : l.listeners) {
            if (li.io == io) {
                comm_log(O_LOG_ERROR, 0, O_LOGID_CONN, "Stopped listening on %s port %u: %s", li.addr.c_str(),
                         static_cast<unsigned>(li.port), Q_io_error(io));
                Q_io_destroy(io);
                li.io = nullptr;
            }
        }
        return;
    }
    bool taken = false;
    for (;;) {
        Q_io_t *conn = nullptr;
        int r = Q_io_accept(io, &conn);
        if (r == Q_IO_WOULDBLOCK) {
            break;
        }
        if (r != Q_IO_SUCCESS) {
            accept_failed(io, Q_io_error(io));
            return;
        }
        taken = true;
        accept_one(conn);
    }
    if (taken) {
        accepting_again(io);
    }
}

void destroy_listeners(Listen &l) {
    for (auto &li : l.listeners) {
        Q_io_destroy(li.io);
    }
    l.listeners.clear();
    Q_tls_serverctx_destroy(l.ctx);
    l.ctx = nullptr;
}

// Builds the TLS server context from the settings (steps 2 to 9 of the
// start); NULL with a message.
Q_tls_serverctx_t *make_context(char *err, size_t errlen) {
    std::vector<std::string> certs;
    std::vector<std::string> keys;
    struct {
        const char *name;
        std::vector<std::string> *list;
    } lists[] = {{"ordanel/ssl_cert", &certs}, {"ordanel/ssl_key", &keys}};
    for (auto &li : lists) {
        std::string value = comm_setting(li.name);
        if (value.empty()) {
            continue;
        }
        for (const std::string &raw : split(value, ';')) {
            std::string item = trim(raw);
            if (item.empty()) {
                continue;
            }
            std::string abs;
            if (!tls_file_test(item, li.list == &keys, &abs, err, errlen)) {
                append_setting(err, errlen, li.name);
                return nullptr;
            }
            li.list->push_back(abs);
        }
    }
    if (certs.empty() != keys.empty()) {
        seterr(err, errlen,
               "Both ssl_cert and ssl_key must be specified in INI (ordanel/%s is set, ordanel/%s is empty)",
               certs.empty() ? "ssl_key" : "ssl_cert", certs.empty() ? "ssl_cert" : "ssl_key");
        return nullptr;
    }
    if (certs.size() != keys.size()) {
        seterr(err, errlen,
               "Number of cert and key mismatch (ordanel/ssl_cert names %zu, ordanel/ssl_key %zu)",
               certs.size(), keys.size());
        return nullptr;
    }
    // Without a configured pair, the one of the configuration directory is
    // found or generated and loaded under a lock there: another instance
    // starting from the same directory at the same time waits, then finds
    // the pair this one wrote, instead of seeing half of it.
    std::unique_ptr<ConfPair> pair;
    std::string shown = certs.empty() ? "" : certs[0];
    if (certs.empty()) {
        pair = std::make_unique<ConfPair>();
        std::string c;
        std::string k;
        if (!pair_open(comm_env().config_dir(), pair.get(), err, errlen) ||
            !pair_get(*pair, &c, &k, err, errlen)) {
            return nullptr;
        }
        certs.push_back(c);
        keys.push_back(k);
        shown = pair->file("server.cert");
    }
    comm_log(O_LOG_INFO, 0, O_LOGID_SYS, "Loading TLS certificate: '%s'", shown.c_str());
    Q_tls_serverctx_t *ctx = Q_tls_serverctx_create(certs[0].c_str(), keys[0].c_str(), nullptr, 0);
    if (ctx == nullptr) {
        if (pair) {
            seterr(err, errlen, "Could not load cert and key files ('%s', '%s')",
                   pair->file("server.cert").c_str(), pair->file("server.key").c_str());
        } else {
            seterr(err, errlen,
                   "Could not load cert and key files (ordanel/ssl_cert '%s', ordanel/ssl_key '%s')",
                   certs[0].c_str(), keys[0].c_str());
        }
        return nullptr;
    }
    pair.reset();
    std::unique_ptr<Q_tls_serverctx_t, void (*)(Q_tls_serverctx_t *)> own(ctx, Q_tls_serverctx_destroy);
    for (size_t i = 1; i < certs.size(); i++) {
        comm_log(O_LOG_INFO, 0, O_LOGID_SYS, "Loading TLS certificate: '%s'", certs[i].c_str());
        if (!Q_tls_serverctx_add_sni(ctx, certs[i].c_str(), keys[i].c_str(), nullptr, 0)) {
            seterr(err, errlen,
                   "Failed to add cert '%s' to TLS context (ordanel/ssl_cert, ordanel/ssl_key '%s')",
                   certs[i].c_str(), keys[i].c_str());
            return nullptr;
        }
    }
    std::string cadir = comm_setting("ordanel/ssl_cadir");
    // Whoever may change the folder decides which client certificates pass.
    std::string why = cadir.empty() ? "" : o_trusted_dir_refusal(cadir.c_str());
    if (!why.empty()) {
        seterr(err, errlen, "Refusing the CA folder (ordanel/ssl_cadir '%s'): %s", cadir.c_str(),
               why.c_str());
        return nullptr;
    }
    if (!cadir.empty() && !Q_tls_serverctx_set_ca_dir(ctx, cadir.c_str())) {
        seterr(err, errlen, "Could not load ca files (ordanel/ssl_cadir '%s')", cadir.c_str());
        return nullptr;
    }
    int protocols = comm_env().ssl_protocols(err, errlen);
    if (protocols < 0) {
        return nullptr;
    }
    if (protocols != static_cast<int>(Q_TLS_PROTO_DEFAULT) &&
        !Q_tls_serverctx_set_protocols(ctx, static_cast<unsigned>(protocols))) {
        seterr(err, errlen, "Could not set configured TLS protocols (ordanel/ssl_protocols)");
        return nullptr;
    }
    if (comm_setting_present("ordanel/ssl_ciphers") &&
        !Q_tls_serverctx_set_ciphers(ctx, comm_setting("ordanel/ssl_ciphers").c_str())) {
        seterr(err, errlen, "Could not set configured TLS ciphers (ordanel/ssl_ciphers '%s')",
               comm_setting("ordanel/ssl_ciphers").c_str());
        return nullptr;
    }
    return own.release();
}

} // namespace

namespace {

// The proxy ports of the settings.
std::set<uint64_t> proxy_ports_setting() {
    std::set<uint64_t> out;
    for (const std::string &raw : split(comm_setting("ordanel/proxy_protocol_port"), ',')) {
        int64_t v = 0;
        if (Q_str_to_int64(trim(raw).c_str(), &v) && v >= 1 && v <= 65535) {
            out.insert(static_cast<uint64_t>(v));
        }
    }
    return out;
}

// Without a shared secret the ports serve this machine only, whatever
// ordanel/localonly says.
bool localonly_setting(bool *forced) {
    bool localonly = Q_str_istrue(comm_setting("ordanel/localonly").c_str());
    *forced = !localonly && comm_setting("ordanel/sharedsecret").empty();
    return localonly || *forced;
}

// Listens on port on both families (loopback only when local-only), with
// TLS over the PROXY layer where asked; the listeners go to out.  0 with a
// message (the listeners made for this port are destroyed).
int bind_port(uint16_t port, bool localonly, bool proxy, Q_tls_serverctx_t *ctx,
              std::vector<ListenerInfo> &out, char *err, size_t errlen) {
    size_t first = out.size();
    auto fail = [&] {
        for (size_t i = first; i < out.size(); i++) {
            Q_io_destroy(out[i].io);
        }
        out.resize(first);
        return 0;
    };
    struct {
        int family;
        const char *local;
    } fams[] = {{6, "::1"}, {4, "127.0.0.1"}};
    for (const auto &f : fams) {
        const char *bind = localonly ? f.local : nullptr;
        char lerr[256] = {0};
        int why = Q_IO_SUCCESS;
        Q_io_t *li = Q_io_listener_create_ex(bind, f.family, port, &why, lerr, sizeof lerr);
        if (li == nullptr && why == Q_IO_NOT_AVAILABLE) {
            // A family this machine lacks: the port still serves on the
            // other one, whose clients are all there can be.
            comm_log(O_LOG_WARN, 0, O_LOGID_SYS, "Not listening on IPv%d: %s", f.family, lerr);
            continue;
        }
        if (li == nullptr) {
            // The machine has the family but something else holds the
            // port there (or it is not ours to take): its clients would
            // reach that program with their credentials.
            seterr(err, errlen, "Failed to bind to network on port %u: %s", port, lerr);
            return fail();
        }
        if (proxy) {
            Q_io_add_proxy_trusting(li, comm_peer_trust_proxy, nullptr);
        }
        if (!Q_io_add_tls_server(li, ctx)) {
            seterr(err, errlen, "Failed to initialize TLS for port %u: %s", port, Q_io_error(li));
            Q_io_destroy(li);
            return fail();
        }
        out.push_back({li, bind ? bind : (f.family == 6 ? "::" : "0.0.0.0"), port});
    }
    if (out.size() == first) {
        seterr(err, errlen, "Failed to bind to network on port %u", port);
        return 0;
    }
    return 1;
}

} // namespace

int comm_listen_init(Q_event_t *el, char *err, size_t errlen) {
    Listen &l = L();
    l.el = el;
    l.proxy_ports = proxy_ports_setting();
    comm_peer_load_relays(comm_setting("ordanel/proxy_relays"));
    l.ctx = make_context(err, errlen);
    if (l.ctx == nullptr) {
        return 0;
    }
    bool forced = false;
    l.localonly = localonly_setting(&forced);
    // A settings file that could not be parsed asked for nothing: local only is then no reverting.
    if (forced && o_ini_errcode(o_ini_status()) != O_ERR_INI_CANNOT_PARSE) {
        comm_log(O_LOG_WARN, 0, O_LOGID_SYS,
                 "Listen publicly enabled but shared secret not set: Reverting to local only");
    }
    for (uint16_t port : comm_env().ports()) {
        if (!bind_port(port, l.localonly, l.proxy_ports.count(port) != 0, l.ctx, l.listeners, err, errlen)) {
            destroy_listeners(l);
            return 0;
        }
    }
    if (l.listeners.empty()) {
        seterr(err, errlen, "Failed to bind to network");
        destroy_listeners(l);
        return 0;
    }
    for (auto &li : l.listeners) {
        if (!Q_io_event_add(el, li.io, listen_cb, nullptr)) {
            seterr(err, errlen, "Failed to add start listening on network: port %u", li.port);
            destroy_listeners(l);
            return 0;
        }
    }
    return 1;
}

int comm_listen_check(const std::vector<uint16_t> &ports, char *err, size_t errlen) {
    std::unique_ptr<Q_tls_serverctx_t, void (*)(Q_tls_serverctx_t *)> ctx(make_context(err, errlen),
                                                                          Q_tls_serverctx_destroy);
    if (!ctx) {
        return 0;
    }
    std::set<uint16_t> held;
    {
        Listen &l = L();
        std::lock_guard<std::mutex> lk(l.mu);
        for (const auto &li : l.listeners) {
            held.insert(li.port);
        }
    }
    bool forced = false;
    bool localonly = localonly_setting(&forced);
    std::set<uint64_t> proxy = proxy_ports_setting();
    std::vector<ListenerInfo> trial;
    int ok = 1;
    for (uint16_t port : ports) {
        if (held.count(port) == 0 &&
            !bind_port(port, localonly, proxy.count(port) != 0, ctx.get(), trial, err, errlen)) {
            ok = 0;
            break;
        }
    }
    // Never added to a loop: each closes here and now.
    for (auto &li : trial) {
        Q_io_destroy(li.io);
    }
    return ok;
}

void comm_listen_deinit(void) {
    Listen &l = L();
    std::unordered_map<uint64_t, std::unique_ptr<ConnRec>> conns;
    std::vector<ListenerInfo> listeners;
    {
        std::lock_guard<std::mutex> lk(l.mu);
        listeners.swap(l.listeners);
    }
    for (Shard &sh : l.shards) {
        std::lock_guard<std::mutex> lk(sh.mu);
        for (auto &c : sh.conns) {
            conns.emplace(c.first, std::move(c.second));
        }
        sh.conns.clear();
    }
    for (auto &c : conns) {
        Q_io_t *io = c.second->io;
        c.second.reset();
        comm_disconnected(c.first);
        Q_io_destroy(io);
    }
    for (auto &li : listeners) {
        Q_io_destroy(li.io);
    }
    comm_peers_forget();
    Q_tls_serverctx_destroy(l.ctx);
    l.ctx = nullptr;
    l.proxy_ports.clear();
    l.localonly = false;
    l.el = nullptr;
}

void comm_listen_stop_accepting(void) {
    Listen &l = L();
    std::vector<ListenerInfo> listeners;
    {
        std::lock_guard<std::mutex> lk(l.mu);
        listeners.swap(l.listeners);
    }
    for (auto &li : listeners) {
        Q_io_destroy(li.io); // freed on its own thread
    }
}

bool comm_is_localonly(void) {
    return L().localonly;
}

size_t comm_listen_ports(uint16_t *out, size_t max) {
    Listen &l = L();
    std::lock_guard<std::mutex> lk(l.mu);
    size_t n = 0;
    for (auto &li : l.listeners) {
        if (li.io != nullptr && n < max) {
            out[n++] = Q_io_local_port(li.io);
        }
    }
    return n;
}

void comm_start_idle_timer(uint64_t conn) {
    with_conn(conn, [](ConnRec &c) {
        if (c.idle_ms > 0) {
            c.idle.start(c.idle_ms);
        }
        QD_place_idle(c.place, Q_time());
    });
}

void comm_stop_idle_timer(uint64_t conn) {
    with_conn(conn, [](ConnRec &c) {
        c.idle.stop();
        QD_place_idle(c.place, 0);
    });
}

void comm_listen_note_known(uint64_t conn) {
    with_conn(conn, [](ConnRec &c) { QD_place_known(L().admission, c.place, false); });
}

void comm_start_req_receive_timer(uint64_t conn) {
    with_conn(conn, [](ConnRec &c) {
        if (c.recv_ms > 0 && !c.recv.running()) {
            c.recv.start(c.recv_ms);
        }
    });
}

void comm_stop_req_receive_timer(uint64_t conn) {
    with_conn(conn, [](ConnRec &c) { c.recv.stop(); });
}

void comm_read_event_timers(uint64_t conn) {
    with_conn(conn, [](ConnRec &c) {
        if (c.recv_ms > 0 && !c.recv.running()) {
            c.recv.start(c.recv_ms);
        }
        // A connection whose disconnect was asked for keeps the timer that
        // closes it: a peer going on sending must not hold it open.
        if (c.io == nullptr || !Q_io_user_disconnected(c.io)) {
            c.idle.stop();
        }
        QD_place_idle(c.place, 0);
    });
}

void comm_read_done_timers(uint64_t conn, bool stop_recv, bool start_idle) {
    if (!stop_recv && !start_idle) {
        return;
    }
    with_conn(conn, [&](ConnRec &c) {
        if (stop_recv) {
            c.recv.stop();
        }
        if (start_idle && c.idle_ms > 0) {
            c.idle.start(c.idle_ms);
        }
        if (start_idle) {
            QD_place_idle(c.place, Q_time());
        }
    });
}

std::string comm_build_addr_str(Q_io_t *io) {
    std::string own =
        bracket(Q_io_peer_addr(io), Q_io_peer_family(io) == 6) + ":" + std::to_string(Q_io_peer_port(io));
    Q_proxy_info_t info;
    if (Q_io_proxy_info(io, &info) && info.relayed) {
        return bracket(info.src_addr, info.family == 6) + ":" + std::to_string(info.src_port) +
               " PROXIED through " + own;
    }
    return own;
}
