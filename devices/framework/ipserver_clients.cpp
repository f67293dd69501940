// Device server connections: identifying a new terminal, the handler of a
// parked connection, and closing one.
#include "ipserver_records.h"
#include "qd_format.h"

#include <algorithm>

namespace qd::ipsrv {

// Reports the end of a client and removes it.  On its thread.
void close_client(QD_ipclient_t *c, bool clean) {
    Callbacks cb;
    Q_io_t *io;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        if (c->removed) {
            return;
        }
        cb = cbs;
        io = c->io;
        // Closing: no borrower may take it from here on.
        c->in_use = true;
    }
    std::string error = io != nullptr ? Q_io_error(io) : "";
    const int64_t secs = Q_time() - c->connected_ts;
    const uint64_t id = id_of(c);
    if (io == nullptr) {
        std::string t = "(CLOSE) ";
        if (!c->ip.empty()) {
            t += addr_text(c) + " ";
        }
        t += qd::format("%s (%llds)", clean ? "CLEAN" : "UNCLEAN", static_cast<long long>(secs));
        if (!c->serial.empty()) {
            t += ": serial number '" + c->serial + "'";
        }
        t += qd::format(" %llu heartbeats", static_cast<unsigned long long>(c->heartbeats));
        if (!error.empty()) {
            t += " - " + error;
        }
        if (cb.ipserver_log_disconnected_cb != nullptr) {
            cb.ipserver_log_disconnected_cb(id, c->ip.c_str(), c->port, c->type, c->serial.c_str(),
                                            t.c_str());
        }
    } else if (c->tls && !c->connected && !clean) {
        // The handshake failed, or never finished.
        const std::string &why = !c->failure.empty() ? c->failure : error;
        std::string short_text = "TLS Negotiation FAILURE: " + why;
        std::string t = qd::format("(ABORT) %s%s%s:%d - %s", c->family == 6 ? "[" : "", c->ip.c_str(),
                                   c->family == 6 ? "]" : "", c->port, why.c_str());
        if (cb.ipserver_log_conn_failure_cb != nullptr) {
            cb.ipserver_log_conn_failure_cb(id, c->ip.c_str(), c->port, short_text.c_str(), t.c_str());
        }
        if (cb.ipserver_blacklist_event_cb != nullptr) {
            cb.ipserver_blacklist_event_cb(io, 2);
        }
    } else {
        std::string t = c->aborted ? "(ABORT) " : "(CLOSE) ";
        t += addr_text(c);
        if (!c->aborted) {
            t += clean ? " CLEAN" : " UNCLEAN";
        }
        t += qd::format(" (%llds)", static_cast<long long>(secs));
        if (!c->aborted && !c->serial.empty()) {
            t += ": serial number '" + c->serial + "'";
        }
        t += qd::format(" %llu heartbeats", static_cast<unsigned long long>(c->heartbeats));
        const std::string &why = c->aborted && !c->failure.empty() ? c->failure : error;
        if (!why.empty()) {
            t += " - " + why;
        }
        if (c->aborted) {
            if (cb.ipserver_log_conn_failure_cb != nullptr) {
                cb.ipserver_log_conn_failure_cb(id, c->ip.c_str(), c->port, why.c_str(), t.c_str());
            }
            if (cb.ipserver_blacklist_event_cb != nullptr) {
                cb.ipserver_blacklist_event_cb(io, 2);
            }
        } else if (cb.ipserver_log_disconnected_cb != nullptr) {
            cb.ipserver_log_disconnected_cb(id, c->ip.c_str(), c->port, c->type, c->serial.c_str(),
                                            t.c_str());
        }
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    if (!c->removed) {
        remove_client_locked(c);
    }
}

void settle_waiting(QD_ipclient_t *c);

// Closes the client: asked for by close_later, or the connection did not
// come up within its deadline.  A client waiting for a serial number is
// settled instead.
void client_timer(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *c = static_cast<QD_ipclient_t *>(arg);
    bool stalled = false, settle = false;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        if (c->removed) {
            return;
        }
        settle = !c->waiting_serial.empty() && !c->aborted;
        stalled = !settle && !c->connected && c->io != nullptr;
        if (stalled) {
            c->aborted = true;
            c->failure = qd::format("Handshake not finished within %llus",
                                    static_cast<unsigned long long>(kConnectDeadlineMs / 1000));
        }
    }
    if (settle) {
        settle_waiting(c);
        return;
    }
    close_client(c, !stalled);
}

void restore_handler_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    QD_ipclient_t *c = live_client(reinterpret_cast<uintptr_t>(arg));
    // Lent again, or a heartbeat took it meanwhile: theirs is the handler.
    if (c != nullptr && c->io != nullptr && !c->hb_running) {
        Q_io_set_handler(c->io, QD_ipserver_connection_callback, c);
    }
}

// ---- identification ----

namespace {

// What tells two connections' peers apart.
struct PeerOf {
    std::string ip, relay_ip;
    uint32_t uid = 0;
    bool uid_known = false;
};

PeerOf peer_of(const QD_ipclient_t *c) {
    return {c->ip, c->relay_ip, c->uid, c->uid_known};
}

// Whether two connections come from one peer: a program of this machine
// by the account owning its socket (every account reaches loopback, so
// the address tells nothing), another machine by its address (a relayed
// client by the address its trusted relay gave).  An account that could
// not be told is nobody's.
bool same_peer(const PeerOf &a, const PeerOf &b) {
    if (a.ip.empty() || b.ip.empty() || a.relay_ip != b.relay_ip) {
        return false;
    }
    if (!a.relay_ip.empty()) {
        return a.ip == b.ip;
    }
    const bool own_a = Q_net_addr_is_own(a.ip.c_str()), own_b = Q_net_addr_is_own(b.ip.c_str());
    if (own_a || own_b) {
        return own_a && own_b && a.uid_known && b.uid_known && a.uid == b.uid;
    }
    return a.ip == b.ip;
}

// Terminals that closed their connection themselves lately, by device type
// and serial number: their peer, and when.  Under ipservers_mutex.
struct Departed {
    PeerOf peer;
    int64_t when = 0;
};
constexpr size_t kDepartedMax = 4096;
std::map<std::pair<uint64_t, std::string>, Departed> departed;

// The peer that held serial and closed its connection within the grace,
// if any.  Under ipservers_mutex.
const Departed *departed_of(QD_dev_type_t type, const std::string &serial, int64_t now) {
    auto it = departed.find({static_cast<uint64_t>(type), serial});
    return it != departed.end() && now - it->second.when < kDepartedGraceS ? &it->second : nullptr;
}

// The live client filed under serial, if any.  Under ipservers_mutex.
QD_ipclient_t *holder_of(QD_ipserver_t *s, const std::string &serial) {
    auto prev = s->io_by_serial.find(serial);
    if (prev == s->io_by_serial.end()) {
        return nullptr;
    }
    auto it = s->by_conn.find(prev->second);
    return it != s->by_conn.end() ? it->second.get() : nullptr;
}

} // namespace

void holder_gone(QD_ipserver_t *s, const QD_ipclient_t *c) {
    const int64_t now = Q_time();
    // Only the terminals the host names or that completed a sale here (a
    // list bounded per peer group) have their serial number kept for them:
    // made-up terminals an outsider opens and closes by the thousand would
    // otherwise push the merchant's rebooting terminal out.
    if (!c->aborted && !c->unanswered && !c->serial.empty() && (c->named || is_served(s->type, c->serial))) {
        if (departed.size() >= kDepartedMax) {
            std::erase_if(departed, [now](const auto &d) { return now - d.second.when >= kDepartedGraceS; });
        }
        if (departed.size() >= kDepartedMax) {
            departed.erase(
                std::min_element(departed.begin(), departed.end(),
                                 [](const auto &a, const auto &b) { return a.second.when < b.second.when; }));
        }
        departed[{static_cast<uint64_t>(s->type), c->serial}] = {peer_of(c), now};
    }
    if (c->contested) {
        for (auto &[io, w] : s->by_conn) {
            if (w->waiting_serial == c->serial && w->timer != nullptr) {
                Q_event_timer_start(w->timer, 0);
            }
        }
    }
}

namespace {

// Files an identified client under its serial number; an earlier
// connection under it (the same terminal, which has lost it) goes.  Under
// ipservers_mutex.
void file_client(QD_ipserver_t *s, QD_ipclient_t *c, const std::string &serial, bool named,
                 const Callbacks &cb) {
    departed.erase({static_cast<uint64_t>(s->type), serial});
    c->serial = serial;
    c->named = named;
    s->by_serial[serial] = c;
    // A terminal the host names holds its place for good, outside its
    // address's share, and one that completed a sale here within its
    // peer's share of such places; any other may make way from now on
    // when every place is taken.
    QD_place_idle(c->place, Q_time());
    if (named || is_served(c->type, serial)) {
        keep_place(s, c, named);
    }
    auto prev = s->io_by_serial.find(serial);
    if (prev != s->io_by_serial.end() && prev->second != c->accepted_io) {
        auto old = s->by_conn.find(prev->second);
        if (old != s->by_conn.end()) {
            logf(cb.ipserver_log_info_cb, id_of(c),
                 "Device serial number '%s' connection changed from 0x%0llX", serial.c_str(),
                 static_cast<unsigned long long>(id_of(old->second.get())));
            QD_ipclient_t *o = old->second.get();
            if (o->io != nullptr) {
                // Parked: it goes now.  Lent: it goes when its borrower
                // gives it back.
                if (o->timer != nullptr) {
                    close_later(o);
                } else {
                    QD_ipserver_remove_client(s, o);
                }
            }
        } else {
            logf(cb.ipserver_log_info_cb, id_of(c), "Device serial number '%s' connection changed",
                 serial.c_str());
        }
    }
    s->io_by_serial[serial] = c->accepted_io;
}

// Tells the host a filed client is open and wakes whoever waits for it.
void announce(QD_ipclient_t *c, const Callbacks &cb, const std::string &serial) {
    logf(cb.ipserver_log_info_cb, id_of(c), "Device opened: Serial number '%s'", serial.c_str());
    if (cb.ipserver_device_opened_cb != nullptr) {
        cb.ipserver_device_opened_cb(id_of(c), c->ip.c_str(), c->local_port, c->type, serial.c_str());
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    if (!c->removed) {
        c->in_use = false;
        c->last_activity = Q_time();
        QD_ipclient_trigger(c);
    }
}

} // namespace

// Whether c, identified under serial, must wait before it is filed: a live
// connection of another peer holds the serial number, or one that closed
// it lately and has the grace.  Its holder, if any, in *holder.  Under
// ipservers_mutex.
bool must_wait(QD_ipserver_t *s, QD_ipclient_t *c, const std::string &serial, QD_ipclient_t **holder) {
    QD_ipclient_t *o = holder_of(s, serial);
    *holder = o != c ? o : nullptr;
    if (*holder != nullptr) {
        return !same_peer(peer_of(c), peer_of(o));
    }
    const Departed *d = departed_of(s->type, serial, Q_time());
    return d != nullptr && !same_peer(peer_of(c), d->peer);
}

// A client that waited for a serial number: it takes it over once it is
// free (the holder failed its probe or closed, and no grace of another
// peer is left); while a probe runs or the grace lasts it waits on
// (bounded); else it is refused and closed, and the live terminal keeps
// its connection.  On its thread.
void settle_waiting(QD_ipclient_t *c) {
    Callbacks cb;
    std::string serial, ip, text;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        QD_ipserver_t *s = find_server(c->type);
        if (c->removed || c->waiting_serial.empty() || s == nullptr) {
            return;
        }
        cb = cbs;
        serial = c->waiting_serial;
        QD_ipclient_t *o = nullptr;
        const bool within = Q_time() - c->waiting_since < kTakeoverMaxS;
        if (!must_wait(s, c, serial, &o) || (o == nullptr && !within)) {
            c->waiting_serial.clear();
            file_client(s, c, serial, c->waiting_named, cb);
        } else if (within && (o == nullptr || o->hb_running)) {
            Q_event_timer_start(c->timer, kTakeoverHoldMs);
            return;
        } else {
            id = id_of(c);
            ip = c->ip;
            text = qd::format(
                "(ABORT) %s Device serial number '%s' refused: the connection from %s holds it and "
                "is live (a terminal reconnecting from another peer gets in once that one is gone)",
                addr_text(c).c_str(), serial.c_str(), addr_text(o).c_str());
            QD_ipserver_remove_client(s, c);
        }
    }
    if (text.empty()) {
        announce(c, cb, serial);
    } else {
        refusal(cb, id, ip, "serial number in use", text);
    }
}

void QD_ipclient_opened(QD_result_t code, Q_hash_dict_t *dict, void *thunk) {
    const uint64_t cid = reinterpret_cast<uintptr_t>(thunk);
    std::string serial;
    const char *sn = dict != nullptr ? Q_hash_dict_get(dict, "serialnum") : nullptr;
    if (sn != nullptr) {
        serial = sn;
    }
    // Whether the host names this terminal: asked before the lock, as the
    // host's callbacks may take locks of their own.
    QD_dev_type_t type{};
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        QD_ipclient_t *c = live_client(cid);
        if (c == nullptr) {
            return;
        }
        type = c->type;
    }
    const Callbacks first = callbacks();
    const bool named = !serial.empty() && first.known != nullptr && first.known(type, serial.c_str());
    QD_ipclient_t *c;
    Callbacks cb;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        c = reclaim_client(cid, &cb);
        if (c == nullptr) {
            return;
        }
        QD_ipserver_t *s = find_server(c->type);
        if (code != QD_RESULT_SUCCESS || serial.empty() || s == nullptr) {
            c->aborted = true;
            if (code == QD_RESULT_SUCCESS) {
                c->failure = "Failed to open device - n: Missing serial number";
            } else {
                const char *e = dict != nullptr ? Q_hash_dict_get(dict, "error") : nullptr;
                c->failure = std::string("Failed to open device - e: ") +
                             (e != nullptr && e[0] != '\0' ? e : QD_result_to_str(code));
            }
            close_later(c);
            return;
        }
        // A terminal that reconnects replaces its earlier connection, which
        // it has lost (a dropped link, a half-open socket, a new address).
        // From another peer the earlier one may still be the terminal,
        // live and answering, and the newcomer anyone who knows its serial
        // number: the newcomer waits, unfiled and busy, while the earlier
        // one is probed (or, closed by its terminal lately, while it has
        // the time to come back), and settle_waiting decides.  Waiting also
        // keeps a newcomer that is refused from dialling again at once.
        QD_ipclient_t *o = nullptr;
        if (must_wait(s, c, serial, &o)) {
            c->waiting_serial = serial;
            c->waiting_named = named;
            c->waiting_since = Q_time();
            const char *why = "it closed lately";
            if (o != nullptr) {
                o->contested = true;
                why = o->hb_running || start_heartbeat_locked(o) ? "probing it" : "it is busy";
            }
            debugf(cb.ipserver_log_debug_cb, "Device serial number '%s' from %s waits for another peer's: %s",
                   serial.c_str(), addr_text(c).c_str(), why);
            Q_event_timer_start(c->timer, kTakeoverHoldMs);
            return;
        }
        file_client(s, c, serial, named, cb);
    }
    announce(c, cb, serial);
}

void identify(QD_ipclient_t *c, Q_io_t *io) {
    Callbacks cb = callbacks();
    // The account of a program of this machine, while its socket is there
    // to ask about (no look-up for another machine): it tells the peer
    // when the terminal's serial number is claimed twice.
    uint32_t uid = 0;
    const bool uid_known = Q_io_peer_uid(io, &uid);
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        if (c->removed || c->connected) {
            return;
        }
        c->connected = true;
        read_peer(c, io);
        c->uid = uid;
        c->uid_known = uid_known;
        c->tls = has_tls(io);
        // Up: the connect deadline is over (the timer now only closes).
        Q_event_timer_stop(c->timer);
    }
    char err[256] = "";
    QD_result_t r = QD_open_int(c->h, QD_ipclient_opened,
                                reinterpret_cast<void *>(static_cast<uintptr_t>(c->cid)), err, sizeof err);
    if (r == QD_RESULT_ALREADYOPEN) {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        c->in_use = false;
        return;
    }
    const bool v6 = c->family == 6;
    if (r == QD_RESULT_SUCCESS) {
        std::string t = qd::format("[EL %p] (OPEN) %s%s%s:%d", static_cast<void *>(Q_io_get_loop(io)),
                                   v6 ? "[" : "", c->ip.c_str(), v6 ? "]" : "", c->port);
        if (c->tls) {
            int64_t ms = 0;
            char proto[64] = "", cipher[128] = "";
            bool reused = false;
            Q_io_tls_info(io, &ms, proto, sizeof proto, cipher, sizeof cipher, &reused);
            t += qd::format(" (%llums) - (%s: %s - session%sreused)", static_cast<unsigned long long>(ms),
                            proto, cipher, reused ? " " : " not ");
        }
        logf(cb.ipserver_log_connected_cb, id_of(c), "%s", t.c_str());
        return;
    }
    std::string short_text = std::string("Failed to open device - s: ") + err;
    std::string full = "(ABORT) " + short_text;
    if (cb.ipserver_log_conn_failure_cb != nullptr) {
        cb.ipserver_log_conn_failure_cb(id_of(c), c->ip.c_str(), c->port, short_text.c_str(), full.c_str());
    }
    if (cb.ipserver_blacklist_event_cb != nullptr) {
        cb.ipserver_blacklist_event_cb(io, 2);
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    if (!c->removed) {
        remove_client_locked(c);
    }
}

// The handler of a connection while it is parked at the server.
void QD_ipserver_connection_callback(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
    auto *c = static_cast<QD_ipclient_t *>(arg);
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        if (c->removed) {
            return;
        }
    }
    switch (type) {
    case Q_EVENT_CONNECTED:
        if (io != nullptr && c->h != nullptr) {
            identify(c, io);
        }
        break;
    case Q_EVENT_READ: {
        // A parked terminal has nothing to say: drop what it sends.
        uint8_t buf[1024];
        size_t got = 0;
        while (io != nullptr && Q_io_read(io, buf, sizeof buf, &got) == Q_IO_SUCCESS && got > 0) {
        }
        break;
    }
    case Q_EVENT_WRITE:
        // A link layer that came up (an EPEMUX HELLO) says the link takes
        // writes: nothing to do while parked.
        break;
    case Q_EVENT_ERROR:
        close_client(c, false);
        break;
    default:
        close_client(c, true);
        break;
    }
}

} // namespace qd::ipsrv
