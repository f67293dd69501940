/* Deny list: per-address event counting, bans and the device-server hooks.
 *
 * Every peer address gets an entry that counts its events (connections,
 * requests, failures, device failures, actions) in sliding windows.  When an
 * address passes a limit it is banned for a while: its connection is closed,
 * new connections are refused, and every refused attempt pushes the end of
 * the ban further.  Addresses on the ban allow list are never banned.
 *
 * Times come from corlane's clock (Q_time), so tests move a manual clock
 * instead of waiting.
 *
 * Memory: each list of times keeps only the newest limit + 1 times (all a
 * "more than limit" decision needs), per-device open failures only the most
 * recently failing limit + 1 devices, and the ban history the newest
 * O_BL_HISTORY_MAX bans; so an allow-listed peer that is never banned cannot
 * grow its entry.  Entries themselves go when o_bl_reap finds them quiet.
 *
 * A new ban of an address that is already banned never moves the end of the
 * ban closer (refused attempts may have pushed it out).
 *
 * What the module needs from the rest of the service (settings, the peer of a
 * connection, closing a connection, log lines, vocabulary names, counters) is
 * reached through one record of hooks, o_bl_env_t.  In production o_init
 * (core/startup.cpp, install_service_hooks) fills it before o_records_init /
 * o_bl_init, and o_deinit clears it; a test sets its own record and sets
 * NULL when it ends.  Every hook may be left NULL; the module then does
 * without it (see each field).
 *
 * Thread safety: every function may be called from any thread.  One mutex
 * (adaptive: it spins a moment before sleeping, see core/adaptive_mutex.h)
 * guards the entries, the ban history and the ban allow list; it is not held
 * while hooks that reach other modules (closing a connection, logging) run.
 * The hooks themselves are read without a lock (every counted event reads
 * them): o_bl_set_env publishes a new copy and keeps the replaced ones
 * allocated, so a reader never sees a half-written record.
 */
#ifndef ORDANEL_CORE_DENYLIST_H
#define ORDANEL_CORE_DENYLIST_H

#include <corlane/common.h>
#include <corlane/event.h>

Q_BEGIN_DECLS

/* ---- hooks into the rest of the service -------------------------------- */

typedef struct {
    void *arg; /* handed to setting and log */

    /* The value of a setting by its dot name ("deny_list.time_span"), or NULL
     * when the setting is absent.  The text is copied at once. */
    const char *(*setting)(void *arg, const char *dot_name);

    /* One finished log line (O_LOG_* tag and O_LOGID_* id type of
     * core/logging.h; conn may be NULL). */
    void (*log)(void *arg, unsigned tag, int id_type, Q_io_t *conn, const char *line);
    /* A line about one peer's refusal, ban or ignored violation: peer is the
     * address it counts under, reason a short word for what happened (the
     * service sums repeats up, o_logging_log_refusal).  Without this hook
     * such lines go to log. */
    void (*log_refusal)(void *arg, unsigned tag, int id_type, Q_io_t *conn, const char *peer,
                        const char *reason, const char *line);

    /* The address a connection counts under: the client address a PROXY
     * header relayed when there was one, else the socket's peer.  NULL or ""
     * when unknown (the connection is then never counted nor banned). */
    const char *(*peer_addr)(Q_io_t *conn);
    /* Closes a connection that was just banned. */
    void (*disconnect)(Q_io_t *conn);

    /* Names for reports and ban reasons; without them numbers are shown
     * ("0x800000" for an action, decimal for error codes and device types). */
    const char *(*action_name)(uint64_t action);
    const char *(*errcode_name)(int errcode);
    const char *(*dev_type_name)(int dev_type);

    /* Counters of the "stats" report; a missing hook counts 0 / "no". */
    size_t (*txn_running)(void);
    size_t (*txn_pending)(void);
    bool (*modify_config_pending)(void);
    bool (*shutdown_pending)(void);
    size_t (*ip_client_count)(void);
} o_bl_env_t;

/* Copies the hooks (NULL clears them all). */
void o_bl_set_env(const o_bl_env_t *env);

/* ---- events ------------------------------------------------------------ */

/* Event types, the one set every layer records; the ban reason of each is
 * o_bl_reason_to_str.  Intake records a refused request signature as a
 * restricted failure (7), a request it refuses as malformed or not allowed
 * as a validation failure (8); a wrong password is an authentication
 * failure (4). */
#define O_BL_EVENT_NONE 0
#define O_BL_EVENT_CONNECT 1
#define O_BL_EVENT_REQUEST 2
#define O_BL_EVENT_FAILURE 3
#define O_BL_EVENT_AUTH_FAILURE 4
#define O_BL_EVENT_DEVICE_FAILURE 5
#define O_BL_EVENT_DEVICE_OPEN_FAILURE 6
#define O_BL_EVENT_RESTRICTED_FAILURE 7
#define O_BL_EVENT_VALIDATION_FAILURE 8
#define O_BL_EVENT_CONN_FAILURE 9
#define O_BL_EVENT_ACTION 10
#define O_BL_EVENT_PING 11
#define O_BL_EVENT_STATUS 12

/* "LIMIT EXCEEDED (CONNECT)" and so on; type 0 reads as a failure, types
 * above 12 (and negative ones) as "SECURITY VIOLATION".  The reason of a ban
 * adds " 'name'" for device bans (when the device is named) and for action
 * bans (type 10; ping and status bans name their action already). */
const char *o_bl_reason_to_str(int type);

/* ---- life ---------------------------------------------------------------- */

/* Defaults, then the deny_list settings (times in minutes, a negative value
 * or unreadable text keeps the default; limits 0 or more replace the default,
 * 0 switching the check off), then the ban allow list (deny_list.allowlist,
 * the private ranges when absent) and the health-check list
 * (deny_list.health_check_list, only when present).  Calling it again starts
 * afresh (as after o_bl_deinit). */
void o_bl_init(void);
/* Forgets every entry, ban, history record and both lists. */
void o_bl_deinit(void);

/* ---- counting and bans ------------------------------------------------- */

/* Counts one event for the connection's peer and bans it when a limit is
 * passed.  Types 10 to 12 are told apart by the action code: status counts
 * against max_status, ping against max_ping, every other code against
 * max_action on its own list.  Requests (2) with the status code are not
 * counted.  Failures 3, 7, 8, 9 and authentication failures 4 share one list
 * and are held against max_failures and max_authentication_failures.  Other
 * types only refresh the entry.  log_id_type names the connection in log
 * lines; disconnect closes it when it is banned.  True when the peer was
 * banned by this call; false for a NULL connection or an unknown peer. */
bool o_bl_record_event(Q_io_t *conn, int log_id_type, int event_type, uint64_t action, bool disconnect);
/* The same for a peer address; conn (may be NULL) is only logged and
 * closed. */
bool o_bl_record_event_addr(const char *addr, Q_io_t *conn, int log_id_type, int event_type, uint64_t action,
                            bool disconnect);

/* A device failure (open_failure false) or a failed device open of the named
 * device (may be NULL or "") for the peer.  Open failures count per device;
 * the peer is banned when one device passes
 * max_device_open_failures_perdevice or more devices than
 * max_device_open_failures_num_devices have recent failures.  A ban closes
 * the connection.  True when banned now. */
bool o_bl_record_event_device(Q_io_t *conn, const char *device, bool open_failure);
bool o_bl_record_event_device_addr(const char *addr, Q_io_t *conn, const char *device, bool open_failure);

/* True while the peer is banned; every such answer pushes the end of the ban
 * out by ban_extend.  A ban whose end has passed is lifted here. */
bool o_bl_is_blacklisted(Q_io_t *conn, int log_id_type);
bool o_bl_is_blacklisted_addr(const char *addr, Q_io_t *conn, int log_id_type);

/* Drops every entry that is not under a running ban and was last seen no
 * later than now minus the longer of the two windows.  Meant for an hourly
 * timer. */
void o_bl_reap(void);
/* Number of entries (for tests and housekeeping lines). */
size_t o_bl_entry_count(void);

/* True when the address is on the health-check list (failed connections from
 * it are neither logged nor recorded). */
bool o_bl_is_health_check_addr(const char *addr);
/* True when the address is on the ban allow list. */
bool o_bl_is_allowlisted_addr(const char *addr);

/* ---- device-server hooks ------------------------------------------------ */

/* Device-server event 1 (connection accepted) counts as a connection, 2
 * (connection failed) as a failure, anything else as nothing; counted with
 * log id type 5 and without closing.  True to refuse the connection. */
bool o_bl_devipserver_record_event_cb(Q_io_t *conn, int event);
/* o_bl_is_blacklisted with log id type 5. */
bool o_bl_devipserver_is_bl_cb(Q_io_t *conn);

/* ---- reports (CSV, comma, double quotes, header row; Q_free) ------------ */

/* Columns ipaddr, ban_event, expire_ts: every address under a running ban,
 * in ascending address order. */
char *o_bl_banned_report(void);
/* Columns ipaddr, ban_event, banned_ts: the bans in the order they were
 * made.  The history keeps the newest O_BL_HISTORY_MAX bans. */
#define O_BL_HISTORY_MAX 10000u
char *o_bl_banned_history_report(void);

Q_END_DECLS

#endif
