// Device server records: the tables of servers and clients, and taking a
// client out of them.
#include "ipserver_records.h"
#include "qd_format.h"

namespace qd::ipsrv {

std::unordered_map<uint64_t, Served> served_by_type;

bool is_served(QD_dev_type_t type, const std::string &serial) {
    auto it = served_by_type.find(static_cast<uint64_t>(type));
    return it != served_by_type.end() && it->second.serials.count(serial) != 0;
}

std::mutex ipservers_mutex;
std::unordered_map<uint64_t, std::unique_ptr<QD_ipserver_t>> ipservers;
// Every client not yet taken out, by its id: callbacks that come back later
// (done callbacks, queued tasks) find their record here or not at all.
std::unordered_map<uint64_t, QD_ipclient_t *> live;
uint64_t next_cid = 1;
// Listener records stay until deinit: a listen event already waiting for
// the lock may still look at one whose listener was closed.
std::vector<std::unique_ptr<Listener>> listener_records;
std::mutex ipclient_triggers_mutex;
std::multimap<const QD_ipclient_t *, Q_event_trigger_t *> ipclient_triggers;
Callbacks cbs;
uint64_t MAX_CONNS = 1000;
size_t HEARTBEAT_SLOTS = 75;
size_t heartbeat_running = 0;
uint64_t hb_interval = kBaseIntervalMs;
Q_event_timer_t *hb_timer = nullptr, *retime_timer = nullptr, *count_timer = nullptr;
Callbacks callbacks() {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    return cbs;
}

void logf(QD_ipserver_id_text_cb cb, uint64_t id, const char *f, ...) __attribute__((format(printf, 3, 4)));
void logf(QD_ipserver_id_text_cb cb, uint64_t id, const char *f, ...) {
    if (cb == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, f);
    std::string s = qd::vformat(f, ap);
    va_end(ap);
    cb(id, s.c_str());
}

void debugf(QD_ipserver_debug_cb cb, const char *f, ...) __attribute__((format(printf, 2, 3)));
void debugf(QD_ipserver_debug_cb cb, const char *f, ...) {
    if (cb == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, f);
    std::string s = qd::vformat(f, ap);
    va_end(ap);
    cb(s.c_str());
}

// A connection refused before it was served: the host's log may sum these
// per peer and reason; without a refusal callback it is an error line.
void refusal(const Callbacks &cb, uint64_t id, const std::string &ip, const char *reason,
             const std::string &text) {
    if (cb.refusal != nullptr) {
        cb.refusal(id, ip.c_str(), reason, text.c_str());
    } else if (cb.ipserver_log_error_cb != nullptr) {
        cb.ipserver_log_error_cb(id, text.c_str());
    }
}

void put_err(char *err, size_t errlen, const std::string &text) {
    if (err != nullptr && errlen > 0) {
        std::snprintf(err, errlen, "%s", text.c_str());
    }
}

uint64_t id_of(const void *p) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

std::string bracketed(const std::string &ip, int family) {
    return family == 6 ? "[" + ip + "]" : ip;
}

std::string addr_text(const QD_ipclient_t *c) {
    std::string s = bracketed(c->ip, c->family) + ":" + std::to_string(c->port);
    if (!c->relay_ip.empty()) {
        s += " PROXIED through " + bracketed(c->relay_ip, c->relay_family);
    }
    return s;
}

// The peer of a connection, and when a PROXY header relayed it the client
// behind the relay.
void read_peer(QD_ipclient_t *c, Q_io_t *io) {
    const char *ip = Q_io_peer_addr(io);
    c->ip = ip != nullptr ? ip : "";
    c->family = Q_io_peer_family(io);
    c->port = Q_io_peer_port(io);
    c->local_port = Q_io_local_port(io);
    Q_proxy_info_t pi{};
    if (Q_io_proxy_info(io, &pi) && pi.relayed) {
        c->relay_ip = c->ip;
        c->relay_family = c->family;
        c->ip = pi.src_addr;
        c->family = pi.family;
        c->port = pi.src_port;
    }
}

bool has_tls(Q_io_t *io) {
    return io != nullptr && Q_io_layer_find(io, "TLS", 0) != nullptr;
}

// Signals and forgets every handle waiting for c.  Callers hold
// ipservers_mutex (or none), never ipclient_triggers_mutex.
void QD_ipclient_trigger(const QD_ipclient_t *c) {
    std::lock_guard<std::mutex> lk(ipclient_triggers_mutex);
    auto range = ipclient_triggers.equal_range(c);
    for (auto it = range.first; it != range.second; ++it) {
        Q_event_trigger_signal(it->second);
    }
    ipclient_triggers.erase(range.first, range.second);
}

QD_ipserver_t *find_server(QD_dev_type_t type) {
    auto it = ipservers.find(static_cast<uint64_t>(type));
    return it == ipservers.end() ? nullptr : it->second.get();
}

QD_ipserver_t *server_for(QD_dev_type_t type) {
    auto &slot = ipservers[static_cast<uint64_t>(type)];
    if (!slot) {
        slot = std::make_unique<QD_ipserver_t>();
        slot->type = type;
    }
    return slot.get();
}

QD_ipclient_t *find_client(QD_ipserver_t *s, const char *serial) {
    if (s == nullptr || serial == nullptr) {
        return nullptr;
    }
    auto it = s->by_serial.find(serial);
    return it == s->by_serial.end() ? nullptr : it->second;
}

QD_ipclient_t *live_client(uint64_t cid) {
    auto it = live.find(cid);
    return it == live.end() ? nullptr : it->second;
}

QD_ipclient_t *reclaim_client(uint64_t cid, Callbacks *cb) {
    QD_ipclient_t *c = live_client(cid);
    if (c == nullptr) {
        return nullptr;
    }
    *cb = cbs;
    if (c->io != nullptr) {
        Q_io_set_handler(c->io, QD_ipserver_connection_callback, c);
    }
    return c;
}

// Frees what a client owns.  On its connection's thread, or anywhere once
// the loop has stopped.
void QD_ipclient_destroy(QD_ipclient_t *c) {
    if (c->timer != nullptr) {
        Q_event_timer_remove(c->timer);
    }
    if (c->io != nullptr) {
        Q_io_destroy(c->io);
    }
    if (c->h != nullptr) {
        {
            std::lock_guard<std::mutex> lk(c->h->io_mutex);
            c->h->io = nullptr;
            c->h->connected = false;
            c->h->giveback = nullptr;
        }
        qd::free_handle(c->h);
    }
    delete c;
}

void free_client_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    QD_ipclient_destroy(static_cast<QD_ipclient_t *>(arg));
}

// Takes a client out for good: its waiters are woken, a heartbeat slot it
// held is freed, and the record is freed on its own thread.  Under
// ipservers_mutex; the record is no longer in any table.
void retire(std::unique_ptr<QD_ipclient_t> owned) {
    QD_ipclient_t *c = owned.release();
    c->removed = true;
    live.erase(c->cid);
    if (c->hb_running) {
        // Its heartbeat's done callback will not come.
        c->hb_running = false;
        --heartbeat_running;
    }
    QD_ipclient_trigger(c);
    // Queued even on its own thread: the caller may be one of the
    // connection's or the handle's callbacks.
    if (c->loop != nullptr && Q_event_queue_task(c->loop, free_client_task, c)) {
        return;
    }
    QD_ipclient_destroy(c);
}

// A named terminal keeps its place: outside its peer's share, never made to
// make way.  A terminal that completed a sale here does so while its peer's
// such terminals keep fewer than a quarter of the places (at least one) and
// all peers' fewer than the rest: past that it is an ordinary terminal that
// makes way when every place is taken, so that however many made-up
// terminals one peer (or several) made sell here, a new connection of
// another peer, the merchant's named terminal among them, finds a place.
// Under ipservers_mutex.
void keep_place(QD_ipserver_t *s, QD_ipclient_t *c, bool named) {
    if (named) {
        c->known = true;
        QD_place_known(s->admission, c->place, true);
        return;
    }
    const uint64_t share = MAX_CONNS == 0 ? UINT64_MAX : std::max<uint64_t>(MAX_CONNS / 4, 1);
    const uint64_t total = MAX_CONNS == 0 ? UINT64_MAX : std::max<uint64_t>(MAX_CONNS - share, 1);
    c->known = QD_place_remembered(s->admission, c->place, share, total);
    if (!c->known && !c->in_use && c->io != nullptr) {
        QD_place_idle(c->place, Q_time());
    }
}

// Takes a client out of its server's tables and retires it.  Under
// ipservers_mutex.
void QD_ipserver_remove_client(QD_ipserver_t *s, QD_ipclient_t *c) {
    if (c->serial.empty()) {
        s->by_serial.erase("");
        s->io_by_serial.erase("");
    } else {
        auto bs = s->by_serial.find(c->serial);
        if (bs != s->by_serial.end() && bs->second == c) {
            s->by_serial.erase(bs);
        }
        auto ios = s->io_by_serial.find(c->serial);
        if (ios != s->io_by_serial.end() && ios->second == c->accepted_io) {
            s->io_by_serial.erase(ios);
            holder_gone(s, c);
        }
    }
    auto it = s->by_conn.find(c->accepted_io);
    if (it != s->by_conn.end()) {
        std::unique_ptr<QD_ipclient_t> owned = std::move(it->second);
        s->by_conn.erase(it);
        QD_admission_leave(s->admission, owned->place);
        owned->place = nullptr;
        retire(std::move(owned));
    }
}

void remove_client_locked(QD_ipclient_t *c) {
    QD_ipserver_t *s = find_server(c->type);
    if (s != nullptr) {
        QD_ipserver_remove_client(s, c);
    }
}

// Asks the client's thread to close it (the close is reported there).
void close_later(QD_ipclient_t *c) {
    if (c->timer != nullptr) {
        Q_event_timer_start(c->timer, 0);
    }
}

void close_listener(Listener *l, const Callbacks &cb) {
    if (l->closed) {
        return;
    }
    l->closed = true;
    logf(cb.ipserver_log_listen_stop_cb, id_of(l->io), "Stopped %s device server on port %d",
         l->tls ? "TLS" : "IP", l->port);
    Q_io_destroy(l->io);
    l->io = nullptr;
}

// Closes a server's listeners and retires its clients.  Under
// ipservers_mutex.
void QD_ipserver_destroy(std::unique_ptr<QD_ipserver_t> s) {
    for (Listener *l : s->listeners) {
        close_listener(l, cbs);
    }
    for (auto &[io, c] : s->by_conn) {
        retire(std::move(c));
    }
}

// Checks and takes the client's connection in one step under the lock, so
// two borrowers can never both get it.  Under ipservers_mutex.
QD_result_t take_io(QD_ipclient_t *c, Q_io_t **io) {
    if (c == nullptr || c->io == nullptr) {
        return QD_RESULT_NOTFOUND;
    }
    if (c->in_use) {
        return QD_RESULT_OPRUNNING;
    }
    *io = c->io;
    c->io = nullptr;
    if (c->h != nullptr) {
        std::lock_guard<std::mutex> lk(c->h->io_mutex);
        c->h->io = nullptr;
    }
    // Lent: busy, it never makes way while a handle has it.  Lending alone
    // does not make it a terminal that served here (a stand-alone port lends
    // every terminal that identifies): a completed sale does
    // (QD_ipserver_note_served).
    QD_place_idle(c->place, 0);
    return QD_RESULT_SUCCESS;
}

// The connection of the client's own handle is the client's: nothing to
// hand back when the handle lets go of it.
void own_giveback(QD_t *, Q_io_t *, bool, void *) {}

// Points a connection that came back at the parked handler.  A handler is
// set on the connection's own thread only: from elsewhere it is queued
// there.  Under ipservers_mutex.
void park_handler(QD_ipclient_t *c, Q_io_t *io) {
    if (c->timer == nullptr) {
        return;
    }
    if (Q_event_current() == c->loop ||
        !Q_event_queue_task(c->loop, restore_handler_task,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(c->cid)))) {
        Q_io_set_handler(io, QD_ipserver_connection_callback, c);
    }
}

} // namespace qd::ipsrv
