// Device server: listeners per device type, the terminals they accept
// (identified by the driver's IP-client open, parked by serial number,
// probed with heartbeats), and the borrow / give-back of parked
// connections by handles of connection kind IPCLIENT.
//
// This file holds the library's calls; the records and the helpers that
// work on them are in ipserver_records.cpp, connections in
// ipserver_clients.cpp, accepting and listeners in ipserver_accept.cpp,
// heartbeats in ipserver_heartbeat.cpp and the IP-client list in
// ipserver_list.cpp.
#include "ipserver_records.h"
#include "qd_format.h"

namespace {
// Twelve hours: 12 * 3600 * 1000 ms.
constexpr uint64_t kDeviceCountMs = 43200000;
} // namespace

using namespace qd::ipsrv;

extern "C" {

// Creates the three timers on the library's loop and starts them. Needs that loop to exist;
// without it nothing is started, and a later call can still do so.
void QD_ipserver_init(void) {
    Q_event_t *loop = qd::lib_loop();
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    heartbeat_running = 0;
    // hb_timer stands for all three timers: once it is set, a repeated call adds no second set,
    // though it has already put the heartbeat count back to 0.
    if (loop == nullptr || hb_timer != nullptr) {
        return;
    }
    hb_interval = kBaseIntervalMs;
    hb_timer = Q_event_timer_add(loop, QD_ipserver_heartbeat_start, nullptr);
    retime_timer = Q_event_timer_add(loop, QD_ipserver_heartbeat_retime, nullptr);
    count_timer = Q_event_timer_add(loop, QD_ipserver_log_device_count, nullptr);
    Q_event_timer_start(hb_timer, kBaseIntervalMs);
    Q_event_timer_start(retime_timer, kBaseIntervalMs);
    Q_event_timer_start(count_timer, kDeviceCountMs);
}

void QD_ipserver_deinit(void) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    // Clearing each pointer matters as much as removing the timer, since QD_ipserver_init takes a
    // non-null hb_timer as already started.
    for (Q_event_timer_t **t : {&hb_timer, &retime_timer, &count_timer}) {
        if (*t != nullptr) {
            Q_event_timer_remove(*t);
            *t = nullptr;
        }
    }
    std::unordered_map<uint64_t, std::unique_ptr<QD_ipserver_t>> gone;
    // The servers leave the shared map before they are destroyed, so a lookup made during the
    // destruction finds none of them half gone.
    gone.swap(ipservers);
    for (auto &[type, s] : gone) {
        QD_ipserver_destroy(std::move(s));
    }
    listener_records.clear();
    heartbeat_running = 0;
}

// Both calls lock ipservers_mutex themselves and the mutex is not recursive, so the caller must
// not hold it. The lock is free for a moment between them.
void QD_ipserver_stop_all(void) {
    QD_ipserver_deinit();
    QD_ipserver_init();
}

// Plain listener: the null key and certificate are what set it apart from the TLS variant, which
// refuses to start without them.
bool QD_ipserver_start(QD_dev_type_t type, uint16_t port, int family, char *err, size_t errlen) {
    return start_listener(type, port, family, nullptr, nullptr, nullptr, 0, nullptr, err, errlen);
}

// Only key and certificate are checked here, the key first, so with both missing the error names
// the key. The other TLS settings go on unchecked to start_listener.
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
    // Taken out of the map before it is destroyed, as in QD_ipserver_deinit. Stopping a type that
    // has no server does nothing.
    std::unique_ptr<QD_ipserver_t> gone = std::move(it->second);
    ipservers.erase(it);
    QD_ipserver_destroy(std::move(gone));
}

// Drops each entry that holds this trigger, since one trigger may be filed for several clients. To
// be called before the trigger goes away, or a later wake-up would use a dead pointer.
void QD_ipserver_forget_trigger(Q_event_trigger_t *trigger) {
    // The trigger table has a lock of its own: this also runs while a
    // handle is freed under ipservers_mutex.
    std::lock_guard<std::mutex> tl(ipclient_triggers_mutex);
    for (auto it = ipclient_triggers.begin(); it != ipclient_triggers.end();) {
        it = it->second == trigger ? ipclient_triggers.erase(it) : std::next(it);
    }
}

// Only stores the number, and closes no connection already held. QD_ipserver_park passes it to the
// admission of its server on each call, so a change counts from the next one.
void QD_ipserver_set_max_conns(uint64_t max) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    MAX_CONNS = max;
}

void QD_ipserver_set_heartbeat_slots(unsigned slots) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    HEARTBEAT_SLOTS = slots;
}

// Counts serial numbers over all types, so a connection not yet filed under one is left out.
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

// Spreads n clients over s slots. With the 45000 ms base, 100 clients and 10 slots give 4500 - 250
// = 4250 ms; 1000 clients give 450 - 250 = 200, raised to the 500 ms floor. Fewer clients than
// slots get the base unchanged.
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
    // Subtracts only when something remains, as the unsigned value would otherwise wrap to a huge
    // interval.
    if (raw > 250) {
        v -= 250;
    }
    return v < 500 ? 500 : v;
}

void QD_ipserver_addr_text(const char *ip, int family, uint16_t port, const char *relay_ip, int relay_family,
                           char *out, size_t outlen) {
    // Fills a throwaway client record so that the text comes from the same addr_text that takes
    // real clients. Null addresses become empty strings, because std::string cannot be built from
    // null.
    QD_ipclient_t c;
    c.ip = ip != nullptr ? ip : "";
    c.family = family;
    c.port = port;
    c.relay_ip = relay_ip != nullptr ? relay_ip : "";
    c.relay_family = relay_family;
    put_err(out, outlen, addr_text(&c));
}

// Drops the reason for a failure: null is all the caller sees. QD_ipserver_get_io_wait returns the
// reason and can file a trigger.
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
    // Lock order: ipservers_mutex first, then ipclient_triggers_mutex. Taking them the other way
    // round elsewhere could deadlock.
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    QD_ipclient_t *c = find_client(find_server(type), serial);
    const QD_result_t r = take_io(c, io);
    // Only a running operation is worth waiting for; other results file nothing, so the caller
    // must not wait on the trigger after them. The trigger brings no connection: the caller has to
    // ask again once woken.
    if (r == QD_RESULT_OPRUNNING && trigger != nullptr) {
        // Filed under the same lock as the check, so the wake-up at the end
        // of the heartbeat cannot slip in between.
        std::lock_guard<std::mutex> tl(ipclient_triggers_mutex);
        ipclient_triggers.emplace(c, trigger);
    }
    return r;
}

// Under ipservers_mutex: closes a connection through its client, on the
// client's thread; a connection no client knows is closed at once.
static void io_destroy_locked(QD_ipserver_t *s, Q_io_t *io) {
    // Without a server the iterator is only a placeholder; the test below looks at s first and so
    // never compares it.
    auto it = s != nullptr ? s->by_conn.find(io) : decltype(s->by_conn.end()){};
    if (s == nullptr || it == s->by_conn.end()) {
        Q_io_destroy(io);
        return;
    }
    QD_ipclient_t *c = it->second.get();
    // A lent connection is missing from its record. Putting it back lets the removal of the client
    // deal with the connection as well.
    if (c->io == nullptr) {
        c->io = io;
    }
    // A client without a timer is removed on the spot; one with a timer gets its handler back
    // first and is closed later.
    if (c->timer == nullptr) {
        QD_ipserver_remove_client(s, c);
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

// Takes back a lent connection, and with it the duty to close it: the caller must not use io
// afterwards. Depending on what is still known, io returns to its client, is closed together with
// an old record, or is closed alone. A null io changes nothing.
void QD_ipserver_give_io(QD_dev_type_t type, const char *serial, Q_io_t *io, bool close) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    QD_ipserver_t *s = find_server(type);
    // The server was stopped while the connection was lent, so there is no record left to return
    // it to.
    if (s == nullptr) {
        if (io != nullptr) {
            Q_io_destroy(io);
        }
        return;
    }
    QD_ipclient_t *c = find_client(s, serial);
    if (c == nullptr) {
        if (io == nullptr) {
            return;
        }
        auto conn = s->by_conn.find(io);
        if (conn != s->by_conn.end()) {
            // Its client forgot the connection while lending it: drop both.
            QD_ipclient_t *gone = conn->second.get();
            gone->io = io;
            if (gone->timer != nullptr) {
                park_handler(gone, io);
                close_later(gone);
            } else {
                QD_ipserver_remove_client(s, gone);
            }
            return;
        }
        Q_io_destroy(io);
        return;
    }
    // Nothing was handed over, or the client already holds this connection; going on would close
    // one that is in use.
    if (io == nullptr || c->io == io) {
        return;
    }
    // Both tests are needed: accepted_io shows that the connection belongs to this record, and the
    // null io that it is still out.
    if (c->accepted_io == io && c->io == nullptr) {
        // The normal return: stored only into the client it was accepted
        // for.
        c->io = io;
        c->in_use = false;
        c->last_activity = c->last_used = Q_time();
        // Only a client not yet known has its place marked idle, from the time of this return.
        if (!c->known) {
            QD_place_idle(c->place, c->last_used);
        }
        // A handle attached to the client must see the connection too. Its io_mutex is taken
        // inside ipservers_mutex, and other code has to keep that order.
        if (c->h != nullptr) {
            std::lock_guard<std::mutex> hl(c->h->io_mutex);
            c->h->io = io;
        }
        park_handler(c, io);
        if (close) {
            io_destroy_locked(s, io);
            return;
        }
        // Comes last: a waiter that is woken finds the connection stored and its handler parked.
        QD_ipclient_trigger(c);
        return;
    }
    // The terminal reconnected while this connection was lent out: the
    // newer client keeps its own connection, the old record and this
    // connection go.
    auto conn = s->by_conn.find(io);
    if (conn != s->by_conn.end()) {
        // The record is moved out before the erase, which would otherwise destroy it before retire
        // gets it.
        std::unique_ptr<QD_ipclient_t> owned = std::move(conn->second);
        s->by_conn.erase(conn);
        retire(std::move(owned));
    }
    logf(cbs.ipserver_log_warn_cb, 0, "Device serial number '%s' connection changed while in use", serial);
    Q_io_destroy(io);
}

// Files a connection directly under a serial number, which must not be null. On success the new
// record holds io; on refusal io is closed here, so the caller gives it up either way.
bool QD_ipserver_park(QD_dev_type_t type, const char *serial, Q_io_t *io) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    QD_ipserver_t *s = server_for(type);
    auto c = std::make_unique<QD_ipclient_t>();
    c->cid = next_cid++;
    c->serial = serial;
    c->io = io;
    c->accepted_io = io;
    c->type = type;
    c->connected_ts = c->last_activity = Q_time();
    // Counted in the limit, never made to make way.
    QD_admission_set_limits(s->admission, MAX_CONNS, 0, 0);
    const QD_admission_peer_t who{"", nullptr, 0, true};
    // Wrapped in a lambda because admission may be asked twice: once as things stand, and again
    // after this terminal's older connection has freed its place.
    auto enter = [&](uint64_t *way) {
        return QD_admission_enter(s->admission, c->cid, &who, c->connected_ts, 0, &c->place, way);
    };
    QD_ipclient_t *raw = c.get();
    auto prev = s->io_by_serial.find(serial);
    QD_ipclient_t *old = nullptr;
    if (prev != s->io_by_serial.end()) {
        auto it = s->by_conn.find(prev->second);
        // May stay null although the serial number has an entry, when by_conn no longer holds that
        // connection. The messages below tell the two cases apart.
        old = it != s->by_conn.end() ? it->second.get() : nullptr;
    }
    uint64_t way = 0;
    QD_admit_t r = enter(&way);
    // An older connection that is lent out has a null io and is not taken away from its borrower,
    // so the refusal stands in that case.
    if (r != QD_ADMIT_PLACED && r != QD_ADMIT_MAKE_WAY && old != nullptr && old->io != nullptr) {
        // Every place is taken, one by this terminal's own older connection:
        // the new one takes it.
        logf(cbs.ipserver_log_info_cb, id_of(raw),
             "Device serial number '%s' connection changed from 0x%0llX", serial,
             static_cast<unsigned long long>(id_of(old)));
        QD_ipserver_remove_client(s, old);
        old = nullptr;
        // The removal frees the record that old pointed to and can invalidate prev. Resetting both
        // keeps the replacement step below from touching them.
        prev = s->io_by_serial.end();
        r = enter(&way);
    }
    // Refused: nothing has been entered in the maps yet, and the new record goes with its
    // unique_ptr.
    if (r != QD_ADMIT_PLACED && r != QD_ADMIT_MAKE_WAY) {
        refusal(cbs, id_of(io), "", "connection limit",
                qd::format("(ABORT) Device serial number '%s' not filed: every place is taken (%s)", serial,
                           QD_admit_to_str(r)));
        Q_io_destroy(io);
        return false;
    }
    // Admission granted the place at the cost of another connection, named by its id; that one has
    // to leave now.
    if (way != 0) {
        make_way(way);
    }
    c->known = true;
    if (prev != s->io_by_serial.end()) {
        if (old != nullptr) {
            logf(cbs.ipserver_log_info_cb, id_of(raw),
                 "Device serial number '%s' connection changed from 0x%0llX", serial,
                 static_cast<unsigned long long>(id_of(old)));
            // If the older connection is lent out, its record stays in by_conn.
            // QD_ipserver_give_io finds it there when the connection comes back and retires it.
            if (old->io != nullptr) {
                QD_ipserver_remove_client(s, old);
            }
        } else {
            logf(cbs.ipserver_log_info_cb, id_of(raw), "Device serial number '%s' connection changed",
                 serial);
        }
    }
    live[raw->cid] = raw;
    // by_conn owns the record, while live and by_serial hold plain pointers to it. Moving the
    // unique_ptr does not move the object, so raw stays valid.
    s->by_conn[io] = std::move(c);
    s->by_serial[serial] = raw;
    s->io_by_serial[serial] = io;
    return true;
}

bool QD_ipserver_set_in_use(QD_dev_type_t type, const char *serial, bool in_use) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    QD_ipclient_t *c = find_client(find_server(type), serial);
    if (c == nullptr) {
        return false;
    }
    c->in_use = in_use;
    // Only the release wakes a waiter; marking a client as in use gives it nothing to fetch.
    if (!in_use) {
        QD_ipclient_trigger(c);
    }
    return true;
}

// Replaces all four callbacks together under the lock, so code holding ipservers_mutex never sees
// a mix of old and new ones.
void QD_ipserver_register_log_conn(QD_ipserver_id_text_cb listen, QD_ipserver_id_text_cb listen_stop,
                                   QD_ipserver_id_text_cb connected,
                                   QD_ipserver_disconnected_cb disconnected) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.ipserver_log_listen_cb = listen;
    cbs.ipserver_log_listen_stop_cb = listen_stop;
    cbs.ipserver_log_connected_cb = connected;
    cbs.ipserver_log_disconnected_cb = disconnected;
}

void QD_ipserver_register_log_conn_failure(QD_ipserver_conn_failure_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.ipserver_log_conn_failure_cb = cb;
}

void QD_ipserver_register_log_event(QD_ipserver_id_text_cb error, QD_ipserver_id_text_cb warn,
                                    QD_ipserver_id_text_cb info, QD_ipserver_debug_cb debug) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.ipserver_log_error_cb = error;
    cbs.ipserver_log_warn_cb = warn;
    cbs.ipserver_log_info_cb = info;
    cbs.ipserver_log_debug_cb = debug;
}

void QD_ipserver_register_ipblacklist(QD_ipserver_bl_event_cb event, QD_ipserver_is_bl_cb is_bl) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.ipserver_blacklist_event_cb = event;
    cbs.ipserver_is_blacklisted_cb = is_bl;
}

void QD_ipserver_register_peer_share(QD_ipserver_peer_share_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.peer_share = cb;
}

// Remembers a terminal as served in two locked steps, with the host asked in between. An empty or
// null serial number is ignored.
void QD_ipserver_note_served(QD_dev_type_t type, const char *serial) {
    if (serial == nullptr || serial[0] == '\0') {
        return;
    }
    // Callback and peer key are copied out so the host can be called without the lock; a callback
    // that entered this interface again would otherwise lock ipservers_mutex twice.
    QD_ipserver_served_cb cb = nullptr;
    std::string peer;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        cb = cbs.served;
        const QD_ipclient_t *c = find_client(find_server(type), serial);
        peer = c != nullptr ? c->peer_key : "";
    }
    // The host's list is bounded per peer: a terminal it does not keep is
    // not remembered here either.
    if (cb != nullptr && !cb(type, serial, peer.c_str())) {
        return;
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    Served &sv = served_by_type[static_cast<uint64_t>(type)];
    // A serial number already present keeps its old position, so the list runs in order of first
    // entry, and past kServedMax the earliest entry goes, even if it was served again since.
    if (sv.serials.insert(serial).second) {
        sv.order.emplace_back(serial);
        if (sv.order.size() > kServedMax) {
            // Erased from the set first, while the front of the list still holds the text to look
            // up.
            sv.serials.erase(sv.order.front());
            sv.order.pop_front();
        }
    }
    // Its connection here keeps its place from now on, within its peer's
    // share.
    QD_ipserver_t *s = find_server(type);
    // Looked up afresh, because the client may have gone while the lock was released for the
    // callback.
    QD_ipclient_t *c = find_client(s, serial);
    if (c != nullptr && !c->known) {
        keep_place(s, c, false);
    }
}

// Set and order list have to lose the serial number together. One left behind in the list would
// count towards kServedMax, and on reaching the front would evict a later entry of the same
// terminal.
void QD_ipserver_forget_served(QD_dev_type_t type, const char *serial) {
    if (serial == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    auto it = served_by_type.find(static_cast<uint64_t>(type));
    if (it == served_by_type.end() || it->second.serials.erase(serial) == 0) {
        return;
    }
    auto &order = it->second.order;
    order.erase(std::remove(order.begin(), order.end(), serial), order.end());
}

bool QD_ipserver_is_served(QD_dev_type_t type, const char *serial) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    return serial != nullptr && is_served(type, serial);
}

// The callback can veto: when it returns false, QD_ipserver_note_served remembers nothing. With
// null registered, each terminal is accepted there.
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
    cbs.ipserver_device_opened_cb = cb;
}

void QD_ipserver_register_device_heartbeat(QD_ipserver_heartbeat_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.ipserver_device_heartbeat_cb = cb;
}

} // extern "C"
