// Device server state: servers by device type, their clients by connection
// and by serial, and the borrow / give-back of parked connections.
//
// Lock order: ipservers_mutex before triggers_mutex, everywhere.
#include "ipserver.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

constexpr uint64_t kBaseIntervalMs = 45000;

struct Client {
    std::string serial;
    Q_io_t *io = nullptr;          // null while lent out
    Q_io_t *accepted_io = nullptr; // the connection it was filed under
    QD_dev_type_t type{};
    bool in_use = false;
    uint64_t heartbeats = 0;
};

struct Server {
    QD_dev_type_t type{};
    std::map<std::string, Client *> by_serial;
    std::map<std::string, Q_io_t *> io_by_serial;
    std::unordered_map<Q_io_t *, std::unique_ptr<Client>> by_conn;
};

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
};

std::mutex ipservers_mutex;
std::unordered_map<uint64_t, std::unique_ptr<Server>> ipservers;
std::mutex triggers_mutex;
std::multimap<const Client *, Q_event_trigger_t *> ipclient_triggers;
Callbacks cbs;
uint64_t max_conns = 1000;
size_t heartbeat_slots = 75;

void logf(QD_ipserver_id_text_cb cb, uint64_t id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void logf(QD_ipserver_id_text_cb cb, uint64_t id, const char *fmt, ...) {
    if (cb == nullptr) {
        return;
    }
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    cb(id, buf);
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

// Destroys a client record and what it owns.  Under ipservers_mutex.
void destroy_client(std::unique_ptr<Client> c) {
    if (!c) {
        return;
    }
    wake_waiters(c.get());
    if (c->io != nullptr) {
        Q_io_destroy(c->io);
    }
}

// Takes a client out of its server's tables and destroys it.  Under
// ipservers_mutex.
void remove_client(Server *s, Client *c) {
    auto bs = s->by_serial.find(c->serial);
    if (bs != s->by_serial.end() && bs->second == c) {
        s->by_serial.erase(bs);
    }
    auto ios = s->io_by_serial.find(c->serial);
    if (ios != s->io_by_serial.end() && ios->second == c->accepted_io) {
        s->io_by_serial.erase(ios);
    }
    auto it = s->by_conn.find(c->accepted_io);
    if (it != s->by_conn.end()) {
        std::unique_ptr<Client> owned = std::move(it->second);
        s->by_conn.erase(it);
        destroy_client(std::move(owned));
    }
}

Server *find_server(QD_dev_type_t type) {
    auto it = ipservers.find(static_cast<uint64_t>(type));
    return it == ipservers.end() ? nullptr : it->second.get();
}

Client *find_client(Server *s, const char *serial) {
    if (s == nullptr || serial == nullptr) {
        return nullptr;
    }
    auto it = s->by_serial.find(serial);
    return it == s->by_serial.end() ? nullptr : it->second;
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
    return QD_RESULT_SUCCESS;
}

} // namespace

extern "C" {

QD_API void QD_ipserver_init(void) {}

QD_API void QD_ipserver_deinit(void) {
    std::unordered_map<uint64_t, std::unique_ptr<Server>> gone;
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    gone.swap(ipservers);
    for (auto &[type, s] : gone) {
        for (auto &[io, c] : s->by_conn) {
            destroy_client(std::move(c));
        }
    }
}

QD_API void QD_ipserver_stop(QD_dev_type_t type) {
    std::unique_ptr<Server> gone;
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    auto it = ipservers.find(static_cast<uint64_t>(type));
    if (it == ipservers.end()) {
        return;
    }
    gone = std::move(it->second);
    ipservers.erase(it);
    for (auto &[io, c] : gone->by_conn) {
        destroy_client(std::move(c));
    }
}

QD_API void QD_ipserver_set_max_conns(uint64_t max) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    max_conns = max;
}

QD_API void QD_ipserver_set_heartbeat_slots(unsigned slots) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    heartbeat_slots = slots;
}

QD_API size_t QD_ipserver_client_count(void) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    size_t n = 0;
    for (auto &[type, s] : ipservers) {
        n += s->by_serial.size();
    }
    return n;
}

QD_API uint64_t QD_ipserver_heartbeat_interval(size_t n, size_t s) {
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

QD_API Q_io_t *QD_ipserver_get_io(QD_dev_type_t type, const char *serial) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    Q_io_t *io = nullptr;
    take_io(find_client(find_server(type), serial), &io);
    return io;
}

QD_API QD_result_t QD_ipserver_get_io_wait(QD_dev_type_t type, const char *serial, Q_event_trigger_t *trigger,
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

QD_API void QD_ipserver_give_io(QD_dev_type_t type, const char *serial, Q_io_t *io, bool close) {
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
            std::unique_ptr<Client> owned = std::move(conn->second);
            s->by_conn.erase(conn);
            owned->io = io;
            destroy_client(std::move(owned));
            return;
        }
        Q_io_destroy(io);
        return;
    }
    if (io == nullptr || c->io == io) {
        return;
    }
    if (c->accepted_io == io && c->io == nullptr) {
        if (close) {
            remove_client(s, c);
            Q_io_destroy(io);
            return;
        }
        c->io = io;
        c->in_use = false;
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
        destroy_client(std::move(owned));
    }
    logf(cbs.warn, 0, "Device serial number '%s' connection changed while in use", serial);
    Q_io_destroy(io);
}

QD_API void QD_ipserver_park(QD_dev_type_t type, const char *serial, Q_io_t *io) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    auto &slot = ipservers[static_cast<uint64_t>(type)];
    if (!slot) {
        slot = std::make_unique<Server>();
        slot->type = type;
    }
    Server *s = slot.get();
    auto c = std::make_unique<Client>();
    c->serial = serial;
    c->io = io;
    c->accepted_io = io;
    c->type = type;
    Client *raw = c.get();
    auto prev = s->io_by_serial.find(serial);
    if (prev != s->io_by_serial.end()) {
        auto old = s->by_conn.find(prev->second);
        if (old != s->by_conn.end()) {
            logf(cbs.info, 0, "Device serial number '%s' connection changed from 0x%0llX", serial,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(old->second.get())));
            if (old->second->io != nullptr) {
                // Parked: the old connection goes now.  Lent: it goes when
                // its borrower gives it back.
                remove_client(s, old->second.get());
            }
        } else {
            logf(cbs.info, 0, "Device serial number '%s' connection changed", serial);
        }
    }
    s->by_conn[io] = std::move(c);
    s->by_serial[serial] = raw;
    s->io_by_serial[serial] = io;
}

QD_API bool QD_ipserver_set_in_use(QD_dev_type_t type, const char *serial, bool in_use) {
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

QD_API void QD_ipserver_register_log_conn(QD_ipserver_id_text_cb listen, QD_ipserver_id_text_cb listen_stop,
                                          QD_ipserver_id_text_cb connected,
                                          QD_ipserver_disconnected_cb disconnected) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.listen = listen;
    cbs.listen_stop = listen_stop;
    cbs.connected = connected;
    cbs.disconnected = disconnected;
}

QD_API void QD_ipserver_register_log_conn_failure(QD_ipserver_conn_failure_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.conn_failure = cb;
}

QD_API void QD_ipserver_register_log_event(QD_ipserver_id_text_cb error, QD_ipserver_id_text_cb warn,
                                           QD_ipserver_id_text_cb info, QD_ipserver_debug_cb debug) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.error = error;
    cbs.warn = warn;
    cbs.info = info;
    cbs.debug = debug;
}

QD_API void QD_ipserver_register_ipblacklist(QD_ipserver_bl_event_cb event, QD_ipserver_is_bl_cb is_bl) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.bl_event = event;
    cbs.is_bl = is_bl;
}

QD_API void QD_ipserver_register_device_opened(QD_ipserver_opened_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.opened = cb;
}

QD_API void QD_ipserver_register_device_heartbeat(QD_ipserver_heartbeat_cb cb) {
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    cbs.heartbeat = cb;
}

} // extern "C"
