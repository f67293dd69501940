/* The service log.
 *
 * One corlane logger carries every line of the service.  A line has exactly
 * one tag (below) and a prefix naming the kind and id of what the line is
 * about:
 *
 *   <time> <TAG> [<IDTYPE>]: <text>                 id 0
 *   <time> <TAG> [<IDTYPE> ID 0x<HEX>]: <text>      any other id
 *
 * The id type's name and "ID" are separated by one blank, and the id is
 * written in upper-case hexadecimal without leading zeros.
 *
 * Destinations come from the settings (logging/system): syslog (ident
 * "Ordanel"), TCP syslog, the rotated file logs/ordanel.log beside the
 * settings file, and the console.  With the file comes logs/money.log: the
 * money lines (o_logging_money) and one "INIT: Ordanel version" line that
 * marks each start, nothing else, rotated by
 * size alone (25 MiB, 10 older files kept) whatever the main log's rotation
 * settings say.  The active tag set comes from
 * logging/level (tag names joined by "|"); the high-volume tags (FLOW, SQL,
 * TRAN_IO, QRV_IO, DEBUG, SM_RUNNER, TRAN_LIFE) are always removed from it.
 * A level that names no other tag is CRIT through QRV_DETAIL, so a log is
 * never silent.
 *
 * Request and response dumps: "REQ: " or "RESP: " and the pairs in the
 * dictionary's order as key=value, separated by ", ".  Request dumps show
 * values only for keys on a clear list (every key starting "o_" or "device_"
 * but "o_b64data", and a fixed list of non-secret keys); every other value is
 * written as <HIDDEN...n> with its length.  Keys longer than 32 characters
 * and values longer than 128 are cut and followed by "(...<length>)".
 * Before a pair that would carry the line past 128 characters (counting the
 * raw key up to 41 and the raw value up to 135 characters, plus 5) the
 * separator becomes ",\n " so the dump continues on an indented line.
 * Control bytes, bytes above 126, the double quote and the square brackets
 * are written as \u00xx (lower-case hex).  Any run of 13 to 19 digits that
 * passes the Luhn check in a shown value (also inside a longer digit run)
 * keeps only its first six and last four digits, so a card number that
 * arrives under a clear key or in a response never reaches the log; the id
 * keys o_id, o_ttid, ttid and o_groupid are shown whole.  A local id ("O" or
 * "o" and up to 18 digits, a word of its own whose digits are not a card
 * number taken whole) is no card number: it stays whole in every line.
 *
 * Settings are read through o_setting_get (core/shared.h).
 */
#ifndef ORDANEL_CORE_LOGGING_H
#define ORDANEL_CORE_LOGGING_H

#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/event.h>

#include <stdarg.h>

Q_BEGIN_DECLS

/* Tags (one bit each). */
#define O_LOG_CRIT 0x1u
#define O_LOG_ERROR 0x2u
#define O_LOG_WARN 0x4u
#define O_LOG_INFO 0x8u
#define O_LOG_CONN 0x10u
#define O_LOG_TRAN_DETAIL 0x20u
#define O_LOG_QRV_DETAIL 0x40u
#define O_LOG_FLOW 0x80u
#define O_LOG_SQL 0x100u
#define O_LOG_TRAN_IO 0x200u
#define O_LOG_QRV_IO 0x400u
#define O_LOG_DEBUG 0x800u
#define O_LOG_SM_RUNNER 0x1000u
#define O_LOG_TRAN_LIFE 0x2000u
#define O_LOG_EXTERNAL 0x4000u

/* Level used when logging/level names nothing: CRIT through QRV_DETAIL. */
#define O_LOG_LEVEL_DEFAULT 0x7fu
/* Tags removed from the level whatever the setting names. */
#define O_LOG_LEVEL_REMOVED 0x3f80u

/* Id types of the line prefix. */
#define O_LOGID_NONE 0
#define O_LOGID_SYS 1
#define O_LOGID_DB_CONN 2
#define O_LOGID_CONN 3
#define O_LOGID_Q_CONN 4
#define O_LOGID_DS_CONN 5
#define O_LOGID_D_CONN 6
#define O_LOGID_TRAN 7

/* Destinations (logging/system). */
#define O_LOG_DEST_SYSLOG 1u
#define O_LOG_DEST_TCPSYSLOG 2u
#define O_LOG_DEST_FILE 4u
#define O_LOG_DEST_CONSOLE 8u

/* What start-up knows that the INIT lines show. */
typedef struct o_logging_startinfo {
    const char *version;       /* o_version */
    const char *app_version;   /* application version, may be NULL or "" */
    int64_t start_ts;          /* o_start_ts */
    const char *ini_path;      /* the settings file in use */
    const char *ini_directory; /* its directory: logs/ lives below it */
    const char *loop_type;     /* "pool" or "single" */
    bool restart;              /* a restart while the service runs (a settings
                                * change): no start, so its version line
                                * stays out of the money log */
} o_logging_startinfo_t;

/* Creates the logger and its destinations from the settings, fixes the id
 * prefix and logs the INIT lines (the version line also in the money log,
 * unless info says it is a restart).  False with a message in err on failure
 * (nothing stays set up then).  info may be NULL. */
bool o_logging_init(Q_event_t *el, const o_logging_startinfo_t *info, char *err, size_t errlen);
/* Destroys the logger (waiting up to 5000 ms for queued lines) and clears
 * the level. */
void o_logging_deinit(void);

/* The active tag set (0 before init). */
uint32_t o_logging_level(void);
/* Waits up to wait_ms (< 0: no limit) until the lines logged so far are
 * written; true when they are (or there is no logger). */
bool o_logging_flush(int64_t wait_ms);
/* Node-and-start-time prefix of transaction ids (0 before init). */
uint64_t o_logging_id_prefix(void);

void o_logging_log(uint32_t tag, uint64_t id, int id_type, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void o_logging_vlog(uint32_t tag, uint64_t id, int id_type, const char *format, va_list ap);
/* A finished line of len bytes (no format): the same as
 * o_logging_log(tag, id, id_type, "%s", text) for a text without NUL. */
void o_logging_log_text(uint32_t tag, uint64_t id, int id_type, const char *text, size_t len);
/* Lines a merchant settles money by (an approval that stands unreversed, a
 * standin stored or uploaded, an outcome left unknown, something to remove
 * by hand).  Besides the service log they go to logs/money.log, which holds
 * nothing else but each start's version line, so that no flood of other lines can
 * rotate them out.  The money log takes them whatever logging/level says
 * (the other destinations still follow it). */
void o_logging_money(uint32_t tag, uint64_t id, int id_type, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void o_logging_vmoney(uint32_t tag, uint64_t id, int id_type, const char *format, va_list ap);
/* A line about a refused or misbehaving connection (a deny-list refusal or
 * ban, an allow-listed peer's ignored violation, the connection limit, a
 * failed TLS or PROXY handshake, a request that never arrived whole).  The
 * first line of a peer and reason is written; the repeats within the next
 * O_LOG_REFUSAL_INTERVAL seconds are only counted, and then summed up in one
 * line: the last repeat's text followed by " - <n> more times in the last
 * <m> s".  peer is the address the connection came from (without its
 * port), reason a short word for what was refused.  At most
 * O_LOG_REFUSAL_PEERS peers are told apart at a time: beyond them the lines
 * of a reason are summed together under the peer "*". */
#define O_LOG_REFUSAL_INTERVAL 60
#define O_LOG_REFUSAL_PEERS 256
void o_logging_log_refusal(uint32_t tag, uint64_t id, int id_type, const char *peer, const char *reason,
                           const char *text);
/* Writes the sums whose interval is over (all of them when all is true);
 * request intake calls it every few seconds, and o_logging_deinit with
 * all. */
void o_logging_refusals_sweep(bool all);

/* Writes at once, bypassing the queue (crash handler). */
void o_logging_log_emergency(const char *text);

/* Request (kind 1, "REQ:") and response (kind 2, "RESP:") dumps. */
#define O_LOG_KVS_REQ 1
#define O_LOG_KVS_RESP 2
void o_logging_log_kvs(uint32_t tag, uint64_t id, int id_type, const Q_hash_dict_t *dict, int kind);

/* I/O traces.  kind 1 read, 2 write, 3 nothing is logged, else "UNKNOWN".
 * Logged at TRAN_IO with id type CONN (tran) or at QRV_IO with id type
 * Q_CONN (payment server), when that tag is in the level. */
void o_logging_io_trace_tran(Q_io_t *io, int kind, uint64_t id, const void *data, size_t len);
void o_logging_io_trace_quorvan(Q_io_t *io, int kind, uint64_t id, const void *data, size_t len);

/* The peer address of a connection: "%s%s%s:%d" with IPv6 addresses in
 * brackets; a connection relayed through the PROXY protocol shows the
 * relayed source address and " (PROXIED)".  out is always NUL-terminated;
 * false when it is too small (the text is then cut) or io is NULL. */
bool o_logging_gen_addr(Q_io_t *io, char *out, size_t outlen);

/* The address text for an address, port and family: IPv6 in brackets, and
 * " (PROXIED)" for a relayed source address. */
bool o_logging_format_addr(const char *addr, int port, bool ipv6, bool proxied, char *out, size_t outlen);

void o_logging_log_whitelisted(Q_io_t *io, int id_type, const char *reason);
void o_logging_log_blacklist_banned(Q_io_t *io, int id_type, long long expires);
void o_logging_log_blacklist_disconnect(Q_io_t *io, int id_type, long long expires, const char *reason);

/* Device-server callbacks: each logs the text it is given ("%s").  ids
 * are the device server's connection ids. */
void o_log_ipserver_listen(uint64_t id, const char *text);
void o_log_ipserver_listen_stop(uint64_t id, const char *text);
void o_log_ipserver_connected(uint64_t id, const char *text);
/* Also records the device's disconnect in the IP device history. */
void o_log_ipserver_disconnected(uint64_t id, const char *ip, uint16_t port, int dev_type, const char *serial,
                                 const char *text);
/* Nothing for health-check addresses; else an ERROR line and a
 * connection-failure record. */
void o_log_ipserver_conn_failure(uint64_t id, const char *ip, uint16_t port, const char *short_err,
                                 const char *text);
/* A connection refused before it was served: an ERROR line (a WARN line
 * for "serial number in use") summed per peer and reason
 * (o_logging_log_refusal). */
void o_log_ipserver_refusal(uint64_t id, const char *ip, const char *reason, const char *text);
void o_log_ipserver_error_cb(uint64_t id, const char *text);
void o_log_ipserver_warn_cb(uint64_t id, const char *text);
void o_log_ipserver_info_cb(uint64_t id, const char *text);
void o_log_ipserver_debug_cb(const char *text);

/* The device records these callbacks keep live in the deny-list module (any
 * may be NULL).  In production o_init (core/startup.cpp,
 * install_service_hooks) installs the deny list's routines and o_deinit
 * removes them; a test installs its own and removes them (NULL) when it
 * ends. */
typedef struct o_logging_records {
    /* IP device history: address, port, device type, serial, connect (1) or
     * disconnect (0). */
    void (*add_ipdevice_history)(const char *ip, uint16_t port, int dev_type, const char *serial,
                                 int connect);
    /* True for an address on the health-check list. */
    bool (*is_health_check_addr)(const char *ip);
    /* Connection failure: address, port, error text, device-port flag. */
    void (*add_conn_fail)(const char *ip, uint16_t port, const char *error, int device_port);
} o_logging_records_t;
void o_logging_set_records(const o_logging_records_t *records);

/* ---- pure helpers (also used by the tests) -------------------------------- */

/* Name of a tag ("CRIT", ...), NULL for anything but one known bit. */
const char *o_logging_tag_name(uint32_t tag);
/* Name of an id type ("NONE" .. "TRAN"), "-" for any other index. */
const char *o_logging_idtype_name(int id_type);
/* The level that a logging/level text gives (see above). */
uint32_t o_logging_level_from_str(const char *text);
/* The destination set that a logging/system text gives (file alone when it
 * names nothing). */
uint32_t o_logging_dest_from_str(const char *text);
/* Syslog facility of a name ("user" 8 .. "local7" 184; 0 when unmatched). */
int o_logging_facility_from_str(const char *text);
/* Writes the line prefix (" [TYPE]: " or " [TYPE ID 0xHEX]: ") like
 * snprintf; answers the full length. */
int o_logging_write_prefix(uint64_t id, int id_type, char *out, size_t outlen);
/* The id prefix for a node id and a time (seconds since the epoch, UTC). */
uint64_t o_logging_make_id_prefix(unsigned nodeid, int64_t now);
/* The dump text that o_logging_log_kvs writes (new string, Q_free; NULL
 * when the dump is empty). */
char *o_logging_kvs_text(const Q_hash_dict_t *dict, int kind);
/* Whether a request key's value is shown in request dumps. */
bool o_logging_key_is_clear(const char *key);
/* The trace text of o_logging_io_trace_* (new string, Q_free; NULL for
 * kind 3). */
char *o_logging_trace_text(int kind, const void *data, size_t len);

Q_END_DECLS

#endif
