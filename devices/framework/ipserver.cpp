// Device server: listeners per device type, the terminals they accept
// (identified by the driver's IP-client open, parked by serial number,
// probed with heartbeats), and the borrow / give-back of parked
// connections by handles of connection kind IPCLIENT.
//
// Lock order: ipservers_mutex before triggers_mutex, and before any
// handle's io_mutex, everywhere.
//
// A client record lives on the event thread of its connection.  Taking it
// out of the tables happens under ipservers_mutex on any thread; freeing
// it (connection, handle, timer) is queued to that thread, so no callback
// of the connection or the handle can run on a freed record.
#include "ipserver.h"
#include "qd_format.h"
#include "qd_handle.h"

#include <corlane/clock.h>
#include <corlane/dict.h>
#include <corlane/tls.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct QD_enumerate_ipclient {
    struct Entry {
        QD_dev_type_t type;
        std::string serial, ip, info;
        uint16_t port;
        bool tls, idle;
        int64_t connected_ts, last_used_ts;
    };
    std::vector<Entry> entries;
};

namespace {

constexpr uint64_t kBaseIntervalMs = 45000;
constexpr int64_t kHeartbeatAgeS = 45;
constexpr uint64_t kDeviceCountMs = 43200000;
// A connection that has not come up by then (a TLS handshake that never
// finishes) is closed: it would hold one of its type's places for ever.
constexpr uint64_t kConnectDeadlineMs = 60000;

struct Client {
    uint64_t cid = 0;
    std::string serial;
    Q_io_t *io = nullptr;          // null while lent out
    Q_io_t *accepted_io = nullptr; // the connection it is filed under
    QD_t *h = nullptr;             // null for records filed by QD_ipserver_park
    Q_event_t *loop = nullptr;     // the connection's event thread
    Q_event_timer_t *timer = nullptr;
    QD_dev_type_t type{};
    int64_t connected_ts = 0, last_used = 0, last_activity = 0;
    std::string ip, relay_ip;
    int family = 0, relay_family = 0;
    uint16_t port = 0;
    // The device server's own port the terminal reached: what tells a
    // stand-alone port from an ordinary one (port is the terminal's side).
    uint16_t local_port = 0;
    bool tls = false, connected = false;
    bool aborted = false, in_use = false, hb_running = false, removed = false;
    std::string failure;
    uint64_t heartbeats = 0;
    // Its place among its type's connections (the admission unit's), given
    // back when it is taken out.
    QD_place_t *place = nullptr;
    // Identified as a terminal the host names or one that served here:
    // never closed to make way, and no longer counted against its peer.
    bool known = false;
};

struct Server;

struct Listener {
    QD_dev_type_t type{};
    Q_io_t *io = nullptr;
    uint16_t port = 0;
    bool tls = false;
    bool closed = false;
    // Accepting fails (out of descriptors): said once, until it works again.
    bool failing = false;
};

struct Server {
    QD_dev_type_t type{};
    std::map<std::string, Client *> by_serial;
    std::map<std::string, Q_io_t *> io_by_serial;
    std::unordered_map<Q_io_t *, std::unique_ptr<Client>> by_conn;
    std::vector<Listener *> listeners;
    // Who holds the type's places (its limit, each peer's share; peers
    // hold them in turn when they are full).
    QD_admission_t *admission = QD_admission_create(0, 0, 0);
    ~Server() { QD_admission_destroy(admission); }
};

// Terminals that completed a sale here, per device type, oldest first:
// bounded, the oldest forgotten first.
constexpr size_t kServedMax = 4096;
struct Served {
    std::set<std::string> serials;
    std::deque<std::string> order;
};
std::unordered_map<uint64_t, Served> served_by_type;

bool is_served(QD_dev_type_t type, const std::string &serial) {
    auto it = served_by_type.find(static_cast<uint64_t>(type));
    return it != served_by_type.end() && it->second.serials.count(serial) != 0;
}
// A connection not identified by then may be closed to make way when every
// place is taken (its identification should long be over).
constexpr int64_t kPendingMakeWayS = 10;
// Connections taken from a listener in one go; the rest are taken by a task
// queued behind their work.
constexpr size_t kAcceptBatch = 32;

struct Callbacks {
    QD_ipserver_id_text_cb listen = nullptr, listen_stop = nullptr, connected = nullptr;
    QD_ipserver_disconnected_cb disconnected = nullptr;
    QD_ipserver_conn_failure_cb conn_failure = nullptr;
    QD_ipserver_id_text_cb error = nullptr, warn = nullptr, info = nullptr;
    QD_ipserver_debug_cb debug = nullptr;
    QD_ipserver_bl_event_cb bl_event = nullptr;
    QD_ipserver_is_bl_cb is_bl = nullptr;
    QD_ipserver_opened_cb opened = nullptr;
    QD_ipserver_heartbeat_cb heartbeat = nullptr;
    QD_ipserver_peer_share_cb peer_share = nullptr;
    QD_ipserver_refusal_cb refusal = nullptr;
    QD_ipserver_known_cb known = nullptr;
    QD_ipserver_served_cb served = nullptr;
};

std::mutex ipservers_mutex;
std::unordered_map<uint64_t, std::unique_ptr<Server>> ipservers;
// Every client not yet taken out, by its id: callbacks that come back later
// (done callbacks, queued tasks) find their record here or not at all.
std::unordered_map<uint64_t, Client *> live;
uint64_t next_cid = 1;
// Listener records stay until deinit: a listen event already waiting for
// the lock may still look at one whose listener was closed.
std::vector<std::unique_ptr<Listener>> listener_records;
std::mutex triggers_mutex;
std::multimap<const Client *, Q_event_trigger_t *> ipclient_triggers;
Callbacks cbs;
uint64_t max_conns = 1000;
size_t heartbeat_slots = 75;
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
    } else if (cb.error != nullptr) {
        cb.error(id, text.c_str());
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

std::string addr_text(const Client *c) {
    std::string s = bracketed(c->ip, c->family) + ":" + std::to_string(c->port);
    if (!c->relay_ip.empty()) {
        s += " PROXIED through " + bracketed(c->relay_ip, c->relay_family);
    }
    return s;
}

void conn_event(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
struct Listener;
bool take_waiting(Listener *l, Q_event_type_t type, std::vector<Q_io_t *> *taken);

// The peer of a connection, and when a PROXY header relayed it the client
// behind the relay.
void read_peer(Client *c, Q_io_t *io) {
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
// ipservers_mutex (or none), never triggers_mutex.
void wake_waiters(const Client *c) {
    std::lock_guard<std::mutex> lk(triggers_mutex);
    auto range = ipclient_triggers.equal_range(c);
    for (auto it = range.first; it != range.second; ++it) {
        Q_event_trigger_signal(it->second);
    }
    ipclient_triggers.erase(range.first, range.second);
}

Server *find_server(QD_dev_type_t type) {
    auto it = ipservers.find(static_cast<uint64_t>(type));
    return it == ipservers.end() ? nullptr : it->second.get();
}

Server *server_for(QD_dev_type_t type) {
    auto &slot = ipservers[static_cast<uint64_t>(type)];
    if (!slot) {
        slot = std::make_unique<Server>();
        slot->type = type;
    }
    return slot.get();
}

Client *find_client(Server *s, const char *serial) {
    if (s == nullptr || serial == nullptr) {
        return nullptr;
    }
    auto it = s->by_serial.find(serial);
    return it == s->by_serial.end() ? nullptr : it->second;
}

Client *live_client(uint64_t cid) {
    auto it = live.find(cid);
    return it == live.end() ? nullptr : it->second;
}

// Frees what a client owns.  On its connection's thread, or anywhere once
// the loop has stopped.
void free_client(Client *c) {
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
    free_client(static_cast<Client *>(arg));
}

// Takes a client out for good: its waiters are woken, a heartbeat slot it
// held is freed, and the record is freed on its own thread.  Under
// ipservers_mutex; the record is no longer in any table.
void retire(std::unique_ptr<Client> owned) {
    Client *c = owned.release();
    c->removed = true;
    live.erase(c->cid);
    if (c->hb_running) {
        // Its heartbeat's done callback will not come.
        c->hb_running = false;
        --heartbeat_running;
    }
    wake_waiters(c);
    // Queued even on its own thread: the caller may be one of the
    // connection's or the handle's callbacks.
    if (c->loop != nullptr && Q_event_queue_task(c->loop, free_client_task, c)) {
        return;
    }
    free_client(c);
}

// Marks c as a terminal that keeps its place: outside its peer's share, never
// made to make way.  Under ipservers_mutex.
void keep_place(Server *s, Client *c) {
    c->known = true;
    QD_place_known(s->admission, c->place, true);
}

// Takes a client out of its server's tables and retires it.  Under
// ipservers_mutex.
void remove_client(Server *s, Client *c) {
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
        }
    }
    auto it = s->by_conn.find(c->accepted_io);
    if (it != s->by_conn.end()) {
        std::unique_ptr<Client> owned = std::move(it->second);
        s->by_conn.erase(it);
        QD_admission_leave(s->admission, owned->place);
        owned->place = nullptr;
        retire(std::move(owned));
    }
}

void remove_client_locked(Client *c) {
    Server *s = find_server(c->type);
    if (s != nullptr) {
        remove_client(s, c);
    }
}

// Asks the client's thread to close it (the close is reported there).
void close_later(Client *c) {
    if (c->timer != nullptr) {
        Q_event_timer_start(c->timer, 0);
    }
}

void close_listener(Listener *l, const Callbacks &cb) {
    if (l->closed) {
        return;
    }
    l->closed = true;
    logf(cb.listen_stop, id_of(l->io), "Stopped %s device server on port %d", l->tls ? "TLS" : "IP", l->port);
    Q_io_destroy(l->io);
    l->io = nullptr;
}

// Closes a server's listeners and retires its clients.  Under
// ipservers_mutex.
void drop_server(std::unique_ptr<Server> s) {
    for (Listener *l : s->listeners) {
        close_listener(l, cbs);
    }
    for (auto &[io, c] : s->by_conn) {
        retire(std::move(c));
    }
}

// Checks and takes the client's connection in one step under the lock, so
// two borrowers can never both get it.  Under ipservers_mutex.
QD_result_t take_io(Client *c, Q_io_t **io) {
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

void restore_handler_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);

// Points a connection that came back at the parked handler.  A handler is
// set on the connection's own thread only: from elsewhere it is queued
// there.  Under ipservers_mutex.
void park_handler(Client *c, Q_io_t *io) {
    if (c->timer == nullptr) {
        return;
    }
    if (Q_event_current() == c->loop ||
        !Q_event_queue_task(c->loop, restore_handler_task,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(c->cid)))) {
        Q_io_set_handler(io, conn_event, c);
    }
}

// ---- closing ----

// Reports the end of a client and removes it.  On its thread.
void close_client(Client *c, bool clean) {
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
        if (cb.disconnected != nullptr) {
            cb.disconnected(id, c->ip.c_str(), c->port, c->type, c->serial.c_str(), t.c_str());
        }
    } else if (c->tls && !c->connected && !clean) {
        // The handshake failed, or never finished.
        const std::string &why = !c->failure.empty() ? c->failure : error;
        std::string short_text = "TLS Negotiation FAILURE: " + why;
        std::string t = qd::format("(ABORT) %s%s%s:%d - %s", c->family == 6 ? "[" : "", c->ip.c_str(),
                                   c->family == 6 ? "]" : "", c->port, why.c_str());
        if (cb.conn_failure != nullptr) {
            cb.conn_failure(id, c->ip.c_str(), c->port, short_text.c_str(), t.c_str());
        }
        if (cb.bl_event != nullptr) {
            cb.bl_event(io, 2);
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
            if (cb.conn_failure != nullptr) {
                cb.conn_failure(id, c->ip.c_str(), c->port, why.c_str(), t.c_str());
            }
            if (cb.bl_event != nullptr) {
                cb.bl_event(io, 2);
            }
        } else if (cb.disconnected != nullptr) {
            cb.disconnected(id, c->ip.c_str(), c->port, c->type, c->serial.c_str(), t.c_str());
        }
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    if (!c->removed) {
        remove_client_locked(c);
    }
}

// Closes the client: asked for by close_later, or the connection did not
// come up within its deadline.
void client_timer(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *c = static_cast<Client *>(arg);
    bool stalled;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        if (c->removed) {
            return;
        }
        stalled = !c->connected && c->io != nullptr;
        if (stalled) {
            c->aborted = true;
            c->failure = qd::format("Handshake not finished within %llus",
                                    static_cast<unsigned long long>(kConnectDeadlineMs / 1000));
        }
    }
    close_client(c, !stalled);
}

void restore_handler_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    Client *c = live_client(reinterpret_cast<uintptr_t>(arg));
    // Lent again, or a heartbeat took it meanwhile: theirs is the handler.
    if (c != nullptr && c->io != nullptr && !c->hb_running) {
        Q_io_set_handler(c->io, conn_event, c);
    }
}

// ---- identification ----

void opened(QD_result_t code, Q_hash_dict_t *dict, void *thunk) {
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
        Client *c = live_client(cid);
        if (c == nullptr) {
            return;
        }
        type = c->type;
    }
    const Callbacks first = callbacks();
    const bool named = !serial.empty() && first.known != nullptr && first.known(type, serial.c_str());
    Client *c;
    Callbacks cb;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        c = live_client(cid);
        if (c == nullptr) {
            return;
        }
        cb = cbs;
        if (c->io != nullptr) {
            Q_io_set_handler(c->io, conn_event, c);
        }
        Server *s = find_server(c->type);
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
        c->serial = serial;
        s->by_serial[serial] = c;
        // A terminal the host names, or one that completed a sale here,
        // holds its place for good, outside its address's share; any other
        // may make way from now on when every place is taken.
        if (named || is_served(c->type, serial)) {
            keep_place(s, c);
        } else {
            QD_place_idle(c->place, Q_time());
        }
        auto prev = s->io_by_serial.find(serial);
        if (prev != s->io_by_serial.end() && prev->second != c->accepted_io) {
            auto old = s->by_conn.find(prev->second);
            if (old != s->by_conn.end()) {
                logf(cb.info, id_of(c), "Device serial number '%s' connection changed from 0x%0llX",
                     serial.c_str(), static_cast<unsigned long long>(id_of(old->second.get())));
                Client *o = old->second.get();
                if (o->io != nullptr) {
                    // Parked: it goes now.  Lent: it goes when its borrower
                    // gives it back.
                    if (o->timer != nullptr) {
                        close_later(o);
                    } else {
                        remove_client(s, o);
                    }
                }
            } else {
                logf(cb.info, id_of(c), "Device serial number '%s' connection changed", serial.c_str());
            }
        }
        s->io_by_serial[serial] = c->accepted_io;
    }
    logf(cb.info, id_of(c), "Device opened: Serial number '%s'", serial.c_str());
    if (cb.opened != nullptr) {
        cb.opened(id_of(c), c->ip.c_str(), c->local_port, c->type, serial.c_str());
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    if (!c->removed) {
        c->in_use = false;
        c->last_activity = Q_time();
        wake_waiters(c);
    }
}

void identify(Client *c, Q_io_t *io) {
    Callbacks cb = callbacks();
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        if (c->removed || c->connected) {
            return;
        }
        c->connected = true;
        read_peer(c, io);
        c->tls = has_tls(io);
        // Up: the connect deadline is over (the timer now only closes).
        Q_event_timer_stop(c->timer);
    }
    char err[256] = "";
    QD_result_t r =
        QD_open(c->h, opened, reinterpret_cast<void *>(static_cast<uintptr_t>(c->cid)), err, sizeof err);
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
        logf(cb.connected, id_of(c), "%s", t.c_str());
        return;
    }
    std::string short_text = std::string("Failed to open device - s: ") + err;
    std::string full = "(ABORT) " + short_text;
    if (cb.conn_failure != nullptr) {
        cb.conn_failure(id_of(c), c->ip.c_str(), c->port, short_text.c_str(), full.c_str());
    }
    if (cb.bl_event != nullptr) {
        cb.bl_event(io, 2);
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    if (!c->removed) {
        remove_client_locked(c);
    }
}

// The handler of a connection while it is parked at the server.
void conn_event(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
    auto *c = static_cast<Client *>(arg);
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

// ---- accepting ----

// What the host said of a new connection's peer, asked before the lock:
// the host's callbacks take locks of their own and may read the kernel's
// socket table.
struct Admission {
    std::string peer_key; // "" when the peer is held to the limit in all only
    uint64_t share = 0;   // the places that peer may hold
};

// Tells the client named by the admission unit to close: it makes way for a
// new connection.  Under ipservers_mutex.
void make_way(uint64_t cid) {
    Client *way = live_client(cid);
    if (way == nullptr) {
        return;
    }
    way->aborted = true;
    way->failure =
        way->serial.empty()
            ? qd::format(
                  "Closed to make way for a new connection: every place is taken, its peer holds most and "
                  "it was not identified within %llds",
                  static_cast<long long>(kPendingMakeWayS))
            : "Closed to make way for a new connection: every place is taken, its peer holds most and serial "
              "number '" +
                  way->serial + "' is neither named in the settings nor completed a sale here";
    close_later(way);
}

// One accepted connection.  Under ipservers_mutex.
void accept_one(Listener *l, Q_io_t *conn, const Admission &a) {
    if (l->closed) {
        Q_io_destroy(conn);
        return;
    }
    Server *s = server_for(l->type);
    QD_admission_set_limits(s->admission, max_conns, 0, 0);
    // A peer other than the machine's operator holds no more places than a
    // terminal needs, and when every place is taken the peer holding most
    // makes way (its terminal idle the longest that nobody named and that
    // never completed a sale here, or one whose identification is overdue).
    const QD_admission_peer_t who{a.peer_key.c_str(), nullptr, a.share, false};
    const uint64_t cid = next_cid++;
    const int64_t now = Q_time();
    QD_place_t *place = nullptr;
    uint64_t way = 0;
    const QD_admit_t r =
        QD_admission_enter(s->admission, cid, &who, now, now + kPendingMakeWayS, &place, &way);
    if (r != QD_ADMIT_PLACED && r != QD_ADMIT_MAKE_WAY) {
        Client tmp;
        read_peer(&tmp, conn);
        if (r == QD_ADMIT_PEER_SHARE) {
            refusal(cbs, id_of(conn), tmp.ip, "peer share",
                    qd::format("(ABORT) %s Exceeds the connections one peer may hold (%s: %llu of %llu)",
                               addr_text(&tmp).c_str(), a.peer_key.c_str(),
                               static_cast<unsigned long long>(a.share),
                               static_cast<unsigned long long>(max_conns)));
        } else {
            refusal(cbs, id_of(conn), tmp.ip, "connection limit",
                    "(ABORT) " + addr_text(&tmp) + " Exceeds maximum allowed connections");
        }
        Q_io_destroy(conn);
        return;
    }
    if (way != 0) {
        make_way(way);
    }
    QD_t *h = QD_create(QD_CONN_IPCLIENT, l->type, "", nullptr, 0);
    if (h == nullptr) {
        logf(cbs.error, id_of(conn), "(ABORT) Could not create a device handle for %s",
             QD_dev_type_to_str(l->type));
        QD_admission_leave(s->admission, place);
        Q_io_destroy(conn);
        return;
    }
    auto owned = std::make_unique<Client>();
    Client *c = owned.get();
    c->cid = cid;
    c->place = place;
    c->io = conn;
    c->accepted_io = conn;
    c->h = h;
    c->loop = h->loop;
    c->type = l->type;
    c->tls = l->tls;
    c->in_use = true;
    c->connected_ts = c->last_activity = Q_time();
    read_peer(c, conn);
    c->timer = Q_event_timer_add(h->loop, client_timer, c);
    Q_event_timer_set_firecount(c->timer, 1);
    Q_event_timer_start(c->timer, kConnectDeadlineMs);
    QD_attach_server_io(h, conn, own_giveback, nullptr);
    s->by_conn[conn] = std::move(owned);
    live[c->cid] = c;
    if (h->slots.setup_io_ipclient != nullptr) {
        h->slots.setup_io_ipclient(h, conn);
    }
    if (!Q_io_event_add(h->loop, conn, conn_event, c)) {
        logf(cbs.error, id_of(c), "(ABORT) %s Failed to add connection to event loop", addr_text(c).c_str());
        remove_client(s, c);
    }
}

void more_waiting_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);

void listen_event(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    auto *l = static_cast<Listener *>(arg);
    std::vector<Q_io_t *> taken;
    Callbacks cb;
    uint64_t limit = 0;
    bool more = false;
    Q_event_t *loop = nullptr;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        more = take_waiting(l, type, &taken);
        cb = cbs;
        limit = max_conns;
        loop = more && l->io != nullptr ? Q_io_get_loop(l->io) : nullptr;
    }
    // A batch taken, more may wait: they are taken by a task queued behind
    // this batch's work (no new accept event comes for them).
    if (loop != nullptr && !Q_event_queue_task(loop, more_waiting_task, l)) {
        more = false;
    }
    // The deny list and the peer's share are the host's to judge, away
    // from the lock: the look-up of a local peer's account reads the
    // kernel's socket table (once per network device at worst).
    for (Q_io_t *conn : taken) {
        if ((cb.is_bl != nullptr && cb.is_bl(conn)) || (cb.bl_event != nullptr && cb.bl_event(conn, 1))) {
            Q_io_destroy(conn);
            continue;
        }
        Admission a;
        if (cb.peer_share != nullptr) {
            char key[256] = "";
            a.share = cb.peer_share(conn, limit, key, sizeof key);
            a.peer_key = a.share != 0 ? key : "";
        }
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        accept_one(l, conn, a);
    }
}

// Takes the next batch of connections waiting on a listener, if it is still
// one of the records (not freed by a deinit meanwhile).
void more_waiting_task(Q_event_t *el, Q_event_type_t, Q_io_t *, void *arg) {
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        const bool known = std::any_of(listener_records.begin(), listener_records.end(),
                                       [arg](const std::unique_ptr<Listener> &r) { return r.get() == arg; });
        if (!known || static_cast<Listener *>(arg)->closed) {
            return;
        }
    }
    listen_event(el, Q_EVENT_ACCEPT, nullptr, arg);
}

// Takes the connections waiting on the listener into taken, at most a batch
// (or handles the listener's failure or end): true when the batch is full
// and more may wait.  Terminals refused a place that dial again at once
// would otherwise keep this loop taking for ever, and the connections it took
// (the merchant's terminal among them) would never be served.  Under
// ipservers_mutex.
bool take_waiting(Listener *l, Q_event_type_t type, std::vector<Q_io_t *> *taken) {
    if (l->closed) {
        return false;
    }
    if (type == Q_EVENT_ERROR && l->io != nullptr && Q_io_transport_open(l->io)) {
        // One accept failed (out of descriptors, a peer gone before it was
        // taken): the listener goes on, and rests a moment when out of
        // descriptors.  Said once until accepting works again.
        if (!l->failing) {
            l->failing = true;
            logf(cbs.error, id_of(l->io),
                 "%s device server on port %d cannot accept connections now: %s (it goes on listening)",
                 l->tls ? "TLS" : "IP", l->port, Q_io_error(l->io));
        }
        return false;
    }
    if (type != Q_EVENT_ACCEPT) {
        Server *s = find_server(l->type);
        if (s != nullptr) {
            s->listeners.erase(std::remove(s->listeners.begin(), s->listeners.end(), l), s->listeners.end());
        }
        close_listener(l, cbs);
        return false;
    }
    // Every connection waiting is taken, a batch at a time: one that cannot
    // be set up (out of descriptors, say) is reported and the next one
    // taken, so none is left waiting with no event to come for it.  Bounded:
    // a listener that fails every take (closed under it) ends the round.
    for (int failed = 0;;) {
        if (taken->size() >= kAcceptBatch) {
            return true;
        }
        Q_io_t *conn = nullptr;
        int r = Q_io_accept(l->io, &conn);
        if (r == Q_IO_WOULDBLOCK) {
            return false;
        }
        if (r != Q_IO_SUCCESS || conn == nullptr) {
            std::string e = Q_io_error(l->io);
            std::string t = "(ABORT) Client device connection FAILURE: " + e;
            if (cbs.conn_failure != nullptr) {
                cbs.conn_failure(id_of(l->io), "", 0, e.c_str(), t.c_str());
            }
            if (conn != nullptr) {
                if (cbs.bl_event != nullptr) {
                    cbs.bl_event(conn, 2);
                }
                Q_io_destroy(conn);
            }
            if (++failed > 256 || !Q_io_transport_open(l->io)) {
                return false;
            }
            continue;
        }
        if (l->failing) {
            l->failing = false;
            logf(cbs.info, id_of(l->io), "%s device server on port %d accepts connections again",
                 l->tls ? "TLS" : "IP", l->port);
        }
        taken->push_back(conn);
    }
}

// ---- heartbeats ----

void heartbeat_done(QD_result_t code, Q_hash_dict_t *dict, void *thunk) {
    const uint64_t cid = reinterpret_cast<uintptr_t>(thunk);
    Client *c;
    Callbacks cb;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        c = live_client(cid);
        if (c == nullptr) {
            return;
        }
        cb = cbs;
        if (c->io != nullptr) {
            Q_io_set_handler(c->io, conn_event, c);
        }
        if (c->hb_running) {
            c->hb_running = false;
            --heartbeat_running;
        }
        if (code == QD_RESULT_SUCCESS || code == QD_RESULT_FUNCNOTSUPPORTED) {
            ++c->heartbeats;
            c->last_activity = Q_time();
            c->in_use = false;
        }
    }
    const long long secs = static_cast<long long>(Q_time() - c->connected_ts);
    const auto count = static_cast<unsigned long long>(c->heartbeats);
    if (code == QD_RESULT_SUCCESS || code == QD_RESULT_FUNCNOTSUPPORTED) {
        if (cb.heartbeat == nullptr || cb.heartbeat(c->local_port, c->type, c->serial.c_str())) {
            debugf(cb.debug, "Heartbeat finished for device '%s' - %llu heartbeats", c->serial.c_str(),
                   count);
            wake_waiters(c);
            return;
        }
        logf(cb.warn, id_of(c),
             "Heartbeat requested disconnect for '%s' - %llu heartbeats - connected for %llds",
             c->serial.c_str(), count, secs);
    } else {
        const char *e = dict != nullptr ? Q_hash_dict_get(dict, "error") : nullptr;
        logf(cb.warn, id_of(c),
             "Heartbeat monitor failed for '%s': %s (%s) - %llu heartbeats - connected for %llds",
             c->serial.c_str(), QD_result_to_str(code), e != nullptr && e[0] != '\0' ? e : "Failed", count,
             secs);
    }
    close_later(c);
}

void heartbeat_start_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    const uint64_t cid = reinterpret_cast<uintptr_t>(arg);
    Client *c;
    Callbacks cb;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        c = live_client(cid);
        if (c == nullptr || !c->hb_running || c->io == nullptr) {
            return;
        }
        cb = cbs;
        Q_io_set_handler(c->io, qd::event_cb, c->h);
    }
    debugf(cb.debug, "Starting heartbeat for device '%s'", c->serial.c_str());
    QD_result_t r = QD_dev_heartbeat(c->h, heartbeat_done, arg);
    if (r != QD_RESULT_SUCCESS) {
        // Not queued: its done callback never comes, so the slot and the
        // busy mark are given back here.
        heartbeat_done(r, nullptr, arg);
    }
}

void heartbeat_tick() {
    Callbacks cb;
    size_t running;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        cb = cbs;
        if (heartbeat_running >= heartbeat_slots) {
            return;
        }
        const int64_t now = Q_time();
        std::vector<Client *> queue;
        for (auto &[type, s] : ipservers) {
            for (auto &[io, c] : s->by_conn) {
                if (c->io != nullptr && c->h != nullptr && !c->in_use && !c->serial.empty() &&
                    now - c->last_activity >= kHeartbeatAgeS) {
                    queue.push_back(c.get());
                }
            }
        }
        // Oldest activity first; equal times keep no particular order.
        std::stable_sort(queue.begin(), queue.end(), [](const Client *a, const Client *b) {
            return a->last_activity < b->last_activity;
        });
        for (Client *c : queue) {
            if (heartbeat_running >= heartbeat_slots) {
                break;
            }
            c->in_use = true;
            c->hb_running = true;
            ++heartbeat_running;
            void *arg = reinterpret_cast<void *>(static_cast<uintptr_t>(c->cid));
            if (!Q_event_queue_task(c->loop, heartbeat_start_task, arg)) {
                c->in_use = false;
                c->hb_running = false;
                --heartbeat_running;
            }
        }
        running = heartbeat_running;
    }
    debugf(cb.debug, "Heartbeat: %zu devices in queue", running);
}

void hb_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
    heartbeat_tick();
}

void retime_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
    const size_t n = QD_ipserver_client_count();
    Callbacks cb;
    size_t s;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        cb = cbs;
        s = heartbeat_slots;
    }
    const uint64_t v = QD_ipserver_heartbeat_interval(n, s);
    if (n < s) {
        debugf(cb.debug, "Calculated heartbeat timeout: count <= slots: interval set to %lld ms",
               static_cast<long long>(v));
    } else {
        debugf(cb.debug, "Calculated heartbeat timeout: interval set to %llu ms",
               static_cast<unsigned long long>(v));
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    // Restarting an unchanged timer would push its next tick back.
    if (hb_timer != nullptr && v != hb_interval) {
        hb_interval = v;
        Q_event_timer_start(hb_timer, v);
    }
}

void count_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
    logf(callbacks().info, 0, "Number of devices connected: %zu", QD_ipserver_client_count());
}

// ---- listeners ----

bool start_listener(QD_dev_type_t type, uint16_t port, int family, const char *key_file,
                    const char *cert_file, const char *ca_dir, unsigned protocols, const char *ciphers,
                    char *err, size_t errlen) {
    if ((QD_supported_conns(type) & QD_CONN_IPCLIENT) == 0) {
        put_err(err, errlen,
                qd::format("%s does not support IP Client connections", QD_dev_type_to_str(type)));
        return false;
    }
    Q_event_t *loop = qd::lib_loop();
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        server_for(type);
    }
    char berr[256] = "";
    Q_io_t *io = Q_io_listener_create(nullptr, family == 6 ? 6 : 4, port, berr, sizeof berr);
    if (io == nullptr) {
        put_err(err, errlen, "Failed to bind to network");
        return false;
    }
    auto fail = [&](const std::string &text) {
        Q_io_destroy(io);
        put_err(err, errlen, text);
        return false;
    };
    const bool tls =
        key_file != nullptr && key_file[0] != '\0' && cert_file != nullptr && cert_file[0] != '\0';
    if (tls) {
        char terr[256] = "";
        Q_tls_serverctx_t *ctx = Q_tls_serverctx_create(cert_file, key_file, terr, sizeof terr);
        if (ctx == nullptr) {
            return fail("Could not load cert and key files");
        }
        std::string why;
        if (ca_dir != nullptr && ca_dir[0] != '\0' && !Q_tls_serverctx_set_ca_dir(ctx, ca_dir)) {
            why = "Failed to set CA trust dir";
        } else if (protocols != 0 && protocols != 15 && protocols != ~0u &&
                   !Q_tls_serverctx_set_protocols(ctx, protocols)) {
            why = "Could not set configured TLS protocols";
        } else if (ciphers != nullptr && ciphers[0] != '\0' && !Q_tls_serverctx_set_ciphers(ctx, ciphers)) {
            why = "Could not set configured TLS ciphers";
        } else if (!Q_io_add_tls_server(io, ctx)) {
            const char *e = Q_tls_serverctx_error(ctx);
            why = std::string("Failed to initialize TLS: ") + (e != nullptr ? e : "");
        }
        // The layer holds its own reference.
        Q_tls_serverctx_destroy(ctx);
        if (!why.empty()) {
            return fail(why);
        }
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    auto rec = std::make_unique<Listener>();
    Listener *l = rec.get();
    l->type = type;
    l->io = io;
    l->port = Q_io_local_port(io);
    l->tls = tls;
    if (loop == nullptr || !Q_io_event_add(loop, io, listen_event, l)) {
        return fail("Failed to add start listening on network");
    }
    listener_records.push_back(std::move(rec));
    server_for(type)->listeners.push_back(l);
    logf(cbs.listen, id_of(io), "Started %s device server on port %d", tls ? "TLS" : "IP", l->port);
    return true;
}

} // namespace

extern "C" {

void QD_ipserver_init(void) {
    Q_event_t *loop = qd::lib_loop();
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    heartbeat_running = 0;
    if (loop == nullptr || hb_timer != nullptr) {
        return;
    }
    hb_interval = kBaseIntervalMs;
    hb_timer = Q_event_timer_add(loop, hb_timer_cb, nullptr);
    retime_timer = Q_event_timer_add(loop, retime_cb, nullptr);
    count_timer = Q_event_timer_add(loop, count_cb, nullptr);
    Q_event_timer_start(hb_timer, kBaseIntervalMs);
    Q_event_timer_start(retime_timer, kBaseIntervalMs);
    Q_event_timer_start(count_timer, kDeviceCountMs);
}

void QD_ipserver_deinit(void) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    for (Q_event_timer_t **t : {&hb_timer, &retime_timer, &count_timer}) {
        if (*t != nullptr) {
            Q_event_timer_remove(*t);
            *t = nullptr;
        }
    }
    std::unordered_map<uint64_t, std::unique_ptr<Server>> gone;
    gone.swap(ipservers);
    for (auto &[type, s] : gone) {
        drop_server(std::move(s));
    }
    listener_records.clear();
    heartbeat_running = 0;
}

void QD_ipserver_stop_all(void) {
    QD_ipserver_deinit();
    QD_ipserver_init();
}

bool QD_ipserver_start(QD_dev_type_t type, uint16_t port, int family, char *err, size_t errlen) {
    return start_listener(type, port, family, nullptr, nullptr, nullptr, 0, nullptr, err, errlen);
}

bool QD_ipserver_tls_start(QD_dev_type_t type, uint16_t port, int family, const char *key_file,
                           const char *cert_file, const char *ca_dir, unsigned protocols, const char *ciphers,
                           char *err, size_t errlen) {
    if (key_file == nullptr || key_file[0] == '\0') {
        put_err(err, errlen, "Key cannot be empty");
        return false;
    }
    if (cert_file == nullptr || cert_file[0] == '\0') {
        put_err(err, errlen, "Cert cannot be empty");
        return false;
    }
    return start_listener(type, port, family, key_file, cert_file, ca_dir, protocols, ciphers, err, errlen);
}

void QD_ipserver_stop(QD_dev_type_t type) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    auto it = ipservers.find(static_cast<uint64_t>(type));
    if (it == ipservers.end()) {
        return;
    }
    std::unique_ptr<Server> gone = std::move(it->second);
    ipservers.erase(it);
    drop_server(std::move(gone));
}

void QD_ipserver_forget_trigger(Q_event_trigger_t *trigger) {
    // The trigger table has a lock of its own: this also runs while a
    // handle is freed under ipservers_mutex.
    std::lock_guard<std::mutex> tl(triggers_mutex);
    for (auto it = ipclient_triggers.begin(); it != ipclient_triggers.end();) {
        it = it->second == trigger ? ipclient_triggers.erase(it) : std::next(it);
    }
}

void QD_ipserver_set_max_conns(uint64_t max) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    max_conns = max;
}

void QD_ipserver_set_heartbeat_slots(unsigned slots) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    heartbeat_slots = slots;
}

size_t QD_ipserver_client_count(void) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    size_t n = 0;
    for (auto &[type, s] : ipservers) {
        n += s->by_serial.size();
    }
    return n;
}

size_t QD_ipserver_heartbeats_running(void) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    return heartbeat_running;
}

void QD_ipserver_heartbeat_tick(void) {
    heartbeat_tick();
}

uint64_t QD_ipserver_heartbeat_interval(size_t n, size_t s) {
    // No clients and no slots would divide by zero: keep the base interval.
    if (n == 0 || n < s) {
        return kBaseIntervalMs;
    }
    // s / n * 45000 in whole ms, rounded down.
    const uint64_t raw = s <= UINT64_MAX / kBaseIntervalMs
                             ? s * kBaseIntervalMs / n
                             : static_cast<uint64_t>(static_cast<long double>(s) / n * kBaseIntervalMs);
    uint64_t v = raw > kBaseIntervalMs ? kBaseIntervalMs : static_cast<uint64_t>(raw);
    if (raw > 250) {
        v -= 250;
    }
    return v < 500 ? 500 : v;
}

void QD_ipserver_addr_text(const char *ip, int family, uint16_t port, const char *relay_ip, int relay_family,
                           char *out, size_t outlen) {
    Client c;
    c.ip = ip != nullptr ? ip : "";
    c.family = family;
    c.port = port;
    c.relay_ip = relay_ip != nullptr ? relay_ip : "";
    c.relay_family = relay_family;
    put_err(out, outlen, addr_text(&c));
}

Q_io_t *QD_ipserver_get_io(QD_dev_type_t type, const char *serial) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    Q_io_t *io = nullptr;
    take_io(find_client(find_server(type), serial), &io);
    return io;
}

QD_result_t QD_ipserver_get_io_wait(QD_dev_type_t type, const char *serial, Q_event_trigger_t *trigger,
                                    Q_io_t **io) {
    if (io == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    *io = nullptr;
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    Client *c = find_client(find_server(type), serial);
    const QD_result_t r = take_io(c, io);
    if (r == QD_RESULT_OPRUNNING && trigger != nullptr) {
        // Filed under the same lock as the check, so the wake-up at the end
        // of the heartbeat cannot slip in between.
        std::lock_guard<std::mutex> tl(triggers_mutex);
        ipclient_triggers.emplace(c, trigger);
    }
    return r;
}

// Under ipservers_mutex: closes a connection through its client, on the
// client's thread; a connection no client knows is closed at once.
static void io_destroy_locked(Server *s, Q_io_t *io) {
    auto it = s != nullptr ? s->by_conn.find(io) : decltype(s->by_conn.end()){};
    if (s == nullptr || it == s->by_conn.end()) {
        Q_io_destroy(io);
        return;
    }
    Client *c = it->second.get();
    if (c->io == nullptr) {
        c->io = io;
    }
    if (c->timer == nullptr) {
        remove_client(s, c);
        return;
    }
    park_handler(c, io);
    close_later(c);
}

void QD_ipserver_io_destroy(QD_dev_type_t type, Q_io_t *io) {
    if (io == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    io_destroy_locked(find_server(type), io);
}

void QD_ipserver_give_io(QD_dev_type_t type, const char *serial, Q_io_t *io, bool close) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    Server *s = find_server(type);
    if (s == nullptr) {
        if (io != nullptr) {
            Q_io_destroy(io);
        }
        return;
    }
    Client *c = find_client(s, serial);
    if (c == nullptr) {
        if (io == nullptr) {
            return;
        }
        auto conn = s->by_conn.find(io);
        if (conn != s->by_conn.end()) {
            // Its client forgot the connection while lending it: drop both.
            Client *gone = conn->second.get();
            gone->io = io;
            if (gone->timer != nullptr) {
                park_handler(gone, io);
                close_later(gone);
            } else {
                remove_client(s, gone);
            }
            return;
        }
        Q_io_destroy(io);
        return;
    }
    if (io == nullptr || c->io == io) {
        return;
    }
    if (c->accepted_io == io && c->io == nullptr) {
        // The normal return: stored only into the client it was accepted
        // for.
        c->io = io;
        c->in_use = false;
        c->last_activity = c->last_used = Q_time();
        if (!c->known) {
            QD_place_idle(c->place, c->last_used);
        }
        if (c->h != nullptr) {
            std::lock_guard<std::mutex> hl(c->h->io_mutex);
            c->h->io = io;
        }
        park_handler(c, io);
        if (close) {
            io_destroy_locked(s, io);
            return;
        }
        wake_waiters(c);
        return;
    }
    // The terminal reconnected while this connection was lent out: the
    // newer client keeps its own connection, the old record and this
    // connection go.
    auto conn = s->by_conn.find(io);
    if (conn != s->by_conn.end()) {
        std::unique_ptr<Client> owned = std::move(conn->second);
        s->by_conn.erase(conn);
        retire(std::move(owned));
    }
    logf(cbs.warn, 0, "Device serial number '%s' connection changed while in use", serial);
    Q_io_destroy(io);
}

void QD_ipserver_park(QD_dev_type_t type, const char *serial, Q_io_t *io) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    Server *s = server_for(type);
    auto c = std::make_unique<Client>();
    c->cid = next_cid++;
    c->serial = serial;
    c->io = io;
    c->accepted_io = io;
    c->type = type;
    c->connected_ts = c->last_activity = Q_time();
    // Counted in the limit, never made to make way.
    const QD_admission_peer_t who{"", nullptr, 0, true};
    uint64_t way = 0;
    QD_admission_enter(s->admission, c->cid, &who, c->connected_ts, 0, &c->place, &way);
    c->known = true;
    Client *raw = c.get();
    auto prev = s->io_by_serial.find(serial);
    if (prev != s->io_by_serial.end()) {
        auto old = s->by_conn.find(prev->second);
        if (old != s->by_conn.end()) {
            logf(cbs.info, id_of(raw), "Device serial number '%s' connection changed from 0x%0llX", serial,
                 static_cast<unsigned long long>(id_of(old->second.get())));
            if (old->second->io != nullptr) {
                remove_client(s, old->second.get());
            }
        } else {
            logf(cbs.info, id_of(raw), "Device serial number '%s' connection changed", serial);
        }
    }
    live[raw->cid] = raw;
    s->by_conn[io] = std::move(c);
    s->by_serial[serial] = raw;
    s->io_by_serial[serial] = io;
}

bool QD_ipserver_set_in_use(QD_dev_type_t type, const char *serial, bool in_use) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    Client *c = find_client(find_server(type), serial);
    if (c == nullptr) {
        return false;
    }
    c->in_use = in_use;
    if (!in_use) {
        wake_waiters(c);
    }
    return true;
}

void QD_ipserver_register_log_conn(QD_ipserver_id_text_cb listen, QD_ipserver_id_text_cb listen_stop,
                                   QD_ipserver_id_text_cb connected,
                                   QD_ipserver_disconnected_cb disconnected) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.listen = listen;
    cbs.listen_stop = listen_stop;
    cbs.connected = connected;
    cbs.disconnected = disconnected;
}

void QD_ipserver_register_log_conn_failure(QD_ipserver_conn_failure_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.conn_failure = cb;
}

void QD_ipserver_register_log_event(QD_ipserver_id_text_cb error, QD_ipserver_id_text_cb warn,
                                    QD_ipserver_id_text_cb info, QD_ipserver_debug_cb debug) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.error = error;
    cbs.warn = warn;
    cbs.info = info;
    cbs.debug = debug;
}

void QD_ipserver_register_ipblacklist(QD_ipserver_bl_event_cb event, QD_ipserver_is_bl_cb is_bl) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.bl_event = event;
    cbs.is_bl = is_bl;
}

void QD_ipserver_register_peer_share(QD_ipserver_peer_share_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.peer_share = cb;
}

void QD_ipserver_note_served(QD_dev_type_t type, const char *serial) {
    if (serial == nullptr || serial[0] == '\0') {
        return;
    }
    QD_ipserver_served_cb cb = nullptr;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        Served &sv = served_by_type[static_cast<uint64_t>(type)];
        if (!sv.serials.insert(serial).second) {
            return;
        }
        sv.order.emplace_back(serial);
        if (sv.order.size() > kServedMax) {
            sv.serials.erase(sv.order.front());
            sv.order.pop_front();
        }
        // Its connection here keeps its place from now on.
        Server *s = find_server(type);
        Client *c = find_client(s, serial);
        if (c != nullptr && !c->known) {
            keep_place(s, c);
        }
        cb = cbs.served;
    }
    if (cb != nullptr) {
        cb(type, serial);
    }
}

bool QD_ipserver_is_served(QD_dev_type_t type, const char *serial) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    return serial != nullptr && is_served(type, serial);
}

void QD_ipserver_register_served(QD_ipserver_served_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.served = cb;
}

void QD_ipserver_register_known_terminal(QD_ipserver_known_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.known = cb;
}

void QD_ipserver_register_log_refusal(QD_ipserver_refusal_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.refusal = cb;
}

void QD_ipserver_register_device_opened(QD_ipserver_opened_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.opened = cb;
}

void QD_ipserver_register_device_heartbeat(QD_ipserver_heartbeat_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.heartbeat = cb;
}

// ---- the IP-client list ----

QD_enumerate_ipclient_t *QD_enumerate_ipclient_create(void) {
    auto *l = new QD_enumerate_ipclient;
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    for (auto &[type, s] : ipservers) {
        for (auto &[serial, c] : s->by_serial) {
            QD_enumerate_ipclient::Entry e{c->type, c->serial,        c->ip,           "",          c->port,
                                           false,   c->io != nullptr, c->connected_ts, c->last_used};
            if (c->io != nullptr) {
                const char *ip = Q_io_peer_addr(c->io);
                if (ip != nullptr && c->relay_ip.empty()) {
                    e.ip = ip;
                    e.port = Q_io_peer_port(c->io);
                }
                e.tls = has_tls(c->io);
            }
            if (c->h != nullptr && c->h->info != nullptr) {
                char *text = Q_hash_dict_serialize(c->h->info, ';', '=', '"', '\\');
                e.info = text != nullptr ? text : "";
                Q_free(text);
            }
            l->entries.push_back(std::move(e));
        }
    }
    return l;
}

void QD_enumerate_ipclient_destroy(QD_enumerate_ipclient_t *l) {
    delete l;
}

size_t QD_enumerate_ipclient_len(const QD_enumerate_ipclient_t *l) {
    return l != nullptr ? l->entries.size() : 0;
}

static const QD_enumerate_ipclient::Entry *entry(const QD_enumerate_ipclient_t *l, size_t i) {
    return l != nullptr && i < l->entries.size() ? &l->entries[i] : nullptr;
}

QD_dev_type_t QD_enumerate_ipclient_type(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->type : QD_DEV_TYPE_UNKNOWN;
}

const char *QD_enumerate_ipclient_serialnum(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->serial.c_str() : nullptr;
}

const char *QD_enumerate_ipclient_ipaddr(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->ip.c_str() : nullptr;
}

uint16_t QD_enumerate_ipclient_port(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->port : 0;
}

bool QD_enumerate_ipclient_tls(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr && e->tls;
}

bool QD_enumerate_ipclient_idle(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e == nullptr || e->idle;
}

int64_t QD_enumerate_ipclient_connected_ts(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->connected_ts : 0;
}

int64_t QD_enumerate_ipclient_last_used_ts(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->last_used_ts : 0;
}

const char *QD_enumerate_ipclient_dev_info(const QD_enumerate_ipclient_t *l, size_t i) {
    const auto *e = entry(l, i);
    return e != nullptr ? e->info.c_str() : nullptr;
}

} // extern "C"
