// Device server internals shared by its files: the records of servers,
// listeners and clients, the tables that hold them, and the helpers that
// work on them.  Not part of the library's API.
//
// Lock order: ipservers_mutex before ipclient_triggers_mutex, and before any
// handle's io_mutex, everywhere.
//
// A client record lives on the event thread of its connection.  Taking it
// out of the tables happens under ipservers_mutex on any thread; freeing
// it (connection, handle, timer) is queued to that thread, so no callback
// of the connection or the handle can run on a freed record.
#pragma once

#include "ipserver.h"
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

namespace qd::ipsrv {

constexpr uint64_t kBaseIntervalMs = 45000;
// A connection that has not come up by then (a TLS handshake that never
// finishes) is closed: it would hold one of its type's places for ever.
constexpr uint64_t kConnectDeadlineMs = 60000;
// A terminal identifying under a serial number that a live connection of
// another peer holds waits this long at a time while that one is probed,
// and at most kTakeoverMaxS in all while the probe has not ended (a type's
// heartbeat may take a minute to time out).
constexpr uint64_t kTakeoverHoldMs = 10000;
constexpr int64_t kTakeoverMaxS = 90;
// A terminal that closed its connection itself (a reboot, a dropped link)
// has its serial number kept this long for its own peer.
constexpr int64_t kDepartedGraceS = 60;

struct QD_ipclient_t {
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
    // Identified as a terminal the host names, or one that served here
    // within its peer's share of such places: never closed to make way, and
    // no longer counted against its peer.
    bool known = false;
    // Whose share its place counts under ("" for the operator's).
    std::string peer_key;
    // The account owning the peer's socket, for a program of this machine
    // (looked up when it came up: once it has closed nobody owns it).
    uint32_t uid = 0;
    bool uid_known = false;
    // Failed to answer a heartbeat: closed for that, not by its terminal.
    bool unanswered = false;
    // Identified under a serial number that a live connection of another
    // peer holds: it waits (unfiled, busy) while that one is probed, then
    // takes the serial number over if that one has gone, or is refused.
    std::string waiting_serial;
    bool waiting_named = false;
    // Filed as a terminal the host names.
    bool named = false;
    int64_t waiting_since = 0;
    // A connection of another peer waits for this one's serial number: it
    // is woken when this one gives the serial number up.
    bool contested = false;
};

struct QD_ipserver_t;

struct Listener {
    QD_dev_type_t type{};
    Q_io_t *io = nullptr;
    uint16_t port = 0;
    bool tls = false;
    bool closed = false;
    // Accepting fails (out of descriptors): said once, until it works again.
    bool failing = false;
};

struct QD_ipserver_t {
    QD_dev_type_t type{};
    std::map<std::string, QD_ipclient_t *> by_serial;
    std::map<std::string, Q_io_t *> io_by_serial;
    std::unordered_map<Q_io_t *, std::unique_ptr<QD_ipclient_t>> by_conn;
    std::vector<Listener *> listeners;
    // Who holds the type's places (its limit, each peer's share; peers
    // hold them in turn when they are full).
    QD_admission_t *admission = QD_admission_create(0, 0, 0);
    ~QD_ipserver_t() { QD_admission_destroy(admission); }
};

// Terminals that completed a sale here, per device type, oldest first:
// bounded, the oldest forgotten first (the host bounds its own list per peer
// and tells which to forget: QD_ipserver_forget_served).
constexpr size_t kServedMax = 4096;
struct Served {
    std::set<std::string> serials;
    std::deque<std::string> order;
};
extern std::unordered_map<uint64_t, Served> served_by_type;

struct Callbacks {
    QD_ipserver_id_text_cb ipserver_log_listen_cb = nullptr, ipserver_log_listen_stop_cb = nullptr,
                           ipserver_log_connected_cb = nullptr;
    QD_ipserver_disconnected_cb ipserver_log_disconnected_cb = nullptr;
    QD_ipserver_conn_failure_cb ipserver_log_conn_failure_cb = nullptr;
    QD_ipserver_id_text_cb ipserver_log_error_cb = nullptr, ipserver_log_warn_cb = nullptr,
                           ipserver_log_info_cb = nullptr;
    QD_ipserver_debug_cb ipserver_log_debug_cb = nullptr;
    QD_ipserver_bl_event_cb ipserver_blacklist_event_cb = nullptr;
    QD_ipserver_is_bl_cb ipserver_is_blacklisted_cb = nullptr;
    QD_ipserver_opened_cb ipserver_device_opened_cb = nullptr;
    QD_ipserver_heartbeat_cb ipserver_device_heartbeat_cb = nullptr;
    QD_ipserver_peer_share_cb peer_share = nullptr;
    QD_ipserver_refusal_cb refusal = nullptr;
    QD_ipserver_known_cb known = nullptr;
    QD_ipserver_served_cb served = nullptr;
};

extern std::mutex ipservers_mutex;
extern std::unordered_map<uint64_t, std::unique_ptr<QD_ipserver_t>> ipservers;
// Every client not yet taken out, by its id: callbacks that come back later
// (done callbacks, queued tasks) find their record here or not at all.
extern std::unordered_map<uint64_t, QD_ipclient_t *> live;
extern uint64_t next_cid;
// Listener records stay until deinit: a listen event already waiting for
// the lock may still look at one whose listener was closed.
extern std::vector<std::unique_ptr<Listener>> listener_records;
extern std::mutex ipclient_triggers_mutex;
extern std::multimap<const QD_ipclient_t *, Q_event_trigger_t *> ipclient_triggers;
extern Callbacks cbs;
extern uint64_t MAX_CONNS;
extern size_t HEARTBEAT_SLOTS;
extern size_t heartbeat_running;
extern uint64_t hb_interval;
extern Q_event_timer_t *hb_timer, *retime_timer, *count_timer;

Callbacks callbacks();
void logf(QD_ipserver_id_text_cb cb, uint64_t id, const char *f, ...) __attribute__((format(printf, 3, 4)));
void debugf(QD_ipserver_debug_cb cb, const char *f, ...) __attribute__((format(printf, 2, 3)));
// A connection refused before it was served: the host's log may sum these
// per peer and reason; without a refusal callback it is an error line.
void refusal(const Callbacks &cb, uint64_t id, const std::string &ip, const char *reason,
             const std::string &text);
void put_err(char *err, size_t errlen, const std::string &text);
uint64_t id_of(const void *p);
std::string addr_text(const QD_ipclient_t *c);
void read_peer(QD_ipclient_t *c, Q_io_t *io);
bool has_tls(Q_io_t *io);
void QD_ipclient_trigger(const QD_ipclient_t *c);
QD_ipserver_t *find_server(QD_dev_type_t type);
QD_ipserver_t *server_for(QD_dev_type_t type);
QD_ipclient_t *find_client(QD_ipserver_t *s, const char *serial);
QD_ipclient_t *live_client(uint64_t cid);
// Under ipservers_mutex: a client back from a borrow or a heartbeat, by its
// id (none once it is gone), its connection's events the server's again and
// the host's callbacks copied for use outside the lock.
QD_ipclient_t *reclaim_client(uint64_t cid, Callbacks *cb);
bool is_served(QD_dev_type_t type, const std::string &serial);
void retire(std::unique_ptr<QD_ipclient_t> owned);
void keep_place(QD_ipserver_t *s, QD_ipclient_t *c, bool named);
void QD_ipserver_remove_client(QD_ipserver_t *s, QD_ipclient_t *c);
void remove_client_locked(QD_ipclient_t *c);
void close_later(QD_ipclient_t *c);
// Under ipservers_mutex: c, the holder of its serial number, has gone.
// Unless it was closed for not answering, its peer is remembered a while
// (its terminal coming back, from a reboot, is preferred to another peer);
// the connections waiting for the serial number are woken.
void holder_gone(QD_ipserver_t *s, const QD_ipclient_t *c);
void close_listener(Listener *l, const Callbacks &cb);
void QD_ipserver_destroy(std::unique_ptr<QD_ipserver_t> s);
QD_result_t take_io(QD_ipclient_t *c, Q_io_t **io);
void own_giveback(QD_t *, Q_io_t *, bool, void *);
void park_handler(QD_ipclient_t *c, Q_io_t *io);

// Connections (ipserver_clients.cpp).
void client_timer(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);
void restore_handler_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg);
void QD_ipclient_opened(QD_result_t code, Q_hash_dict_t *dict, void *thunk);
void QD_ipserver_connection_callback(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);

// Accepting (ipserver_accept.cpp).
void make_way(uint64_t cid);
bool take_waiting(Listener *l, Q_event_type_t type, std::vector<Q_io_t *> *taken);
bool start_listener(QD_dev_type_t type, uint16_t port, int family, const char *key_file,
                    const char *cert_file, const char *ca_dir, unsigned protocols, const char *ciphers,
                    char *err, size_t errlen);

// Heartbeats (ipserver_heartbeat.cpp).
int QD_ipclient_ts_compar(const QD_ipclient_t *a, const QD_ipclient_t *b);
void heartbeat_tick();
// Under ipservers_mutex: starts a heartbeat of an idle parked client with a
// handle, within the slots; false when it cannot start.
bool start_heartbeat_locked(QD_ipclient_t *c);
void QD_ipserver_heartbeat_start(Q_event_t *, Q_event_type_t, Q_io_t *, void *);
void QD_ipserver_heartbeat_retime(Q_event_t *, Q_event_type_t, Q_io_t *, void *);
void QD_ipserver_log_device_count(Q_event_t *, Q_event_type_t, Q_io_t *, void *);

} // namespace qd::ipsrv
