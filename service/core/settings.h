/* The settings file of the service ("ordanel.ini").
 *
 * Every key is addressed by a numeric id (o_setting_t).  Each id has two
 * spellings: "section/key", used inside the loaded file, and "section.key",
 * accepted from configuration requests.  Readers get the raw text and apply
 * their own defaults and parsing.
 *
 * Older spellings are converted when a file is read and again when it is
 * re-read for saving: the sections "quorvan" and "blacklist" become
 * "payment_server" and "deny_list", and the old allow-list keys ("...whitelist")
 * become their new ids.  Where the old and the new spelling are both present,
 * the new one wins, on reading and on saving alike.
 *
 * File format: the double quote quotes values and, doubled, escapes itself;
 * a key given twice counts with its last value; section and key names
 * compare without regard to letter case.
 *
 * Lifetime of values: o_settings_get_value hands out text owned by the
 * settings.  A save never frees text it has handed out: the record it
 * replaces is retired and kept until o_settings_destroy, so a timer or a
 * callback that still holds a value keeps reading valid (old) text.  Callers
 * that keep a value across a save and want the new one call again, or take
 * a copy with o_settings_dup_value.
 *
 * Threads: reads may come from any thread; o_settings_init, o_settings_save_dict
 * and o_settings_destroy are serialised with them by the module's own lock.
 * The lock is a reader-writer lock: reads (every request makes several) share
 * it and never wait for one another, only for a writer.  Name-to-id look-ups
 * use a table built once and take no lock.
 */
#ifndef ORDANEL_CORE_SETTINGS_H
#define ORDANEL_CORE_SETTINGS_H

#include <corlane/common.h>
#include <corlane/dict.h>

Q_BEGIN_DECLS

/* Setting ids.  25 and 88 are unused. */
typedef enum {
    O_SETTING_NONE = 0,
    O_PAYMENT_SERVER_HOST = 1,
    O_PAYMENT_SERVER_PORT = 2,
    O_PAYMENT_SERVER_SSL_AUTH_CERT = 3,
    O_PAYMENT_SERVER_SSL_AUTH_KEY = 4,
    O_PAYMENT_SERVER_SSL_CADIR = 5,
    O_PAYMENT_SERVER_SSL_CERT_VALIDATE = 6,
    O_PAYMENT_SERVER_PERSIST_CONN = 7,
    O_ORDANEL_PORT = 8,
    O_ORDANEL_PROXY_PROTOCOL_PORT = 9,
    O_ORDANEL_SHAREDSECRET = 10,
    O_ORDANEL_SHAREDSECRET_MC = 11,
    O_ORDANEL_ENABLE_MODIFYCONFIG = 12,
    O_ORDANEL_LOCALONLY = 13,
    O_ORDANEL_SSL_CADIR = 14,
    O_ORDANEL_SSL_CERT = 15,
    O_ORDANEL_SSL_KEY = 16,
    O_ORDANEL_SSL_PROTOCOLS = 17,
    O_ORDANEL_SSL_CIPHERS = 18,
    O_ORDANEL_IDLE_CONN_TIMEOUT = 19,
    O_ORDANEL_REQ_RECEIVE_TIMEOUT = 20,
    O_ORDANEL_REQ_MAX_SIZE = 21,
    O_ORDANEL_MAX_CONNS = 22,
    O_ORDANEL_PASSWORD_ITERATIONS = 23,
    O_ORDANEL_CARDWAIT = 24,
    O_ORDANEL_UNSUPPORTEDCARD = 26,
    O_ORDANEL_SIGNATURETIMEOUT = 27,
    O_ORDANEL_GUIMODE = 28,
    O_ORDANEL_SERIALQUIRKS = 29,
    O_ORDANEL_EVENT_LOOP = 30,
    O_ORDANEL_NODEID = 31,
    O_DEVICE_SERVER_IPSERVER = 32,
    O_DEVICE_SERVER_IPSERVER_STANDALONE = 33,
    O_DEVICE_SERVER_SSLSERVER = 34,
    O_DEVICE_SERVER_SSLSERVER_STANDALONE = 35,
    O_DEVICE_SERVER_SSL_CERT = 36,
    O_DEVICE_SERVER_SSL_KEY = 37,
    O_DEVICE_SERVER_SSL_CADIR = 38,
    O_DEVICE_SERVER_SSL_PROTOCOLS = 39,
    O_DEVICE_SERVER_SSL_CIPHERS = 40,
    O_DEVICE_SERVER_MAX_CONNS = 41,
    O_DEVICE_SERVER_HEARTBEAT_COUNT = 42,
    O_DB_TYPE = 43,
    O_DB_CONNECTION = 44,
    O_DB_RO_CONNECTION = 45,
    O_DB_CONN_FLAGS = 46,
    O_DB_NUM_CONNS = 47,
    O_DB_NUM_RO_CONNS = 48,
    O_DB_TO_RECONNECT = 49,
    O_DB_TO_IDLE = 50,
    O_DB_TO_FALLBACK = 51,
    O_DB_USERNAME = 52,
    O_DB_PASSWORD = 53,
    O_LOGGING_LEVEL = 54,
    O_LOGGING_SYSTEM = 55,
    O_LOGGING_TIME_PREFIX = 56,
    O_LOGGING_SYSLOG_FACILITY = 57,
    O_LOGGING_TCPSYSLOG_HOST = 58,
    O_LOGGING_TCPSYSLOG_PORT = 59,
    O_LOGGING_TCPSYSLOG_BUFSIZE = 60,
    O_LOGGING_FILE_DIRECTORY = 61,
    O_LOGGING_FILE_KEEP = 62,
    O_LOGGING_FILE_ARCHIVE = 63,
    O_LOGGING_FILE_ARCHIVE_EXT = 64,
    O_LOGGING_FILE_ROTATE_AUTOSTART = 65,
    O_LOGGING_FILE_ROTATE_DAYS = 66,
    O_LOGGING_FILE_ROTATE_SIZE = 67,
    O_LOGGING_DEVICE = 68,
    O_TAB_ONLY_STANDIN = 69,
    O_STANDIN_ENABLED = 70,
    O_STANDIN_AUTH_CODE = 71,
    O_STANDIN_VERBIAGE_APPROVE = 72,
    O_STANDIN_VERBIAGE_DECLINE = 73,
    O_STANDIN_MAX_TRANS = 74,
    O_STANDIN_MAX_TRAN_AMOUNT = 75,
    O_STANDIN_MAX_AGGREGATE_AMOUNT = 76,
    O_STANDIN_MAX_OFFLINE_TIME = 77,
    O_STANDIN_UPLOAD_INTERVAL = 78,
    O_STANDIN_KEEP_RESPONSE_DAYS = 79,
    O_DENY_LIST_TIME_SPAN = 80,
    O_DENY_LIST_TIME_SPAN_FAIL = 81,
    O_DENY_LIST_BAN_TIME = 82,
    O_DENY_LIST_BAN_EXTEND = 83,
    O_DENY_LIST_ALLOWLIST = 84,
    O_DENY_LIST_UNAUTHENTICATED_ALLOWLIST = 85,
    O_DENY_LIST_MASTER_COMMAND_ALLOWLIST = 86,
    O_DENY_LIST_HEALTH_CHECK_LIST = 87,
    O_DENY_LIST_ALLOWLIST_LOG = 89,
    O_DENY_LIST_MAX_CONNECT = 90,
    O_DENY_LIST_MAX_REQUESTS = 91,
    O_DENY_LIST_MAX_FAILURES = 92,
    O_DENY_LIST_MAX_AUTHENTICATION_FAILURES = 93,
    O_DENY_LIST_MAX_DEVICE_FAILURES = 94,
    O_DENY_LIST_MAX_DEVICE_OPEN_FAILURES_PERDEVICE = 95,
    O_DENY_LIST_MAX_DEVICE_OPEN_FAILURES_NUM_DEVICES = 96,
    O_DENY_LIST_MAX_PING = 97,
    O_DENY_LIST_MAX_STATUS = 98,
    O_DENY_LIST_MAX_ACTION = 99,
    O_DENY_LIST_MAX_REQ_OVER_SIZE = 100,
    O_RCPT_ENABLE = 101,
    O_RCPT_TYPE = 102,
    O_RCPT_PARAMS = 103,
    O_RCPT_USE_MERCH_LANG = 104,
    O_DEVICE_SERVER_TERMINALS = 105,
    O_ORDANEL_PROXY_RELAYS = 106,
    O_ORDANEL_LANES = 107
} o_setting_t;

/* Bits of o_settings_unsupportedcard_req_type. */
#define O_UNSUPPORTEDCARD_TXNREQ 0x1u
#define O_UNSUPPORTEDCARD_CARDREQ 0x2u

/* Loads the file at path (destroying any loaded state first).  False for an
 * empty path or a file that cannot be read or parsed; the reader's message
 * goes into err (may be NULL).  Nothing stays loaded after a failure. */
bool o_settings_init(const char *path, char *err, size_t errlen);
/* The "section/key" names that the loaded file gives more than once (the
 * last one counts), one a line in file order; a new text (Q_free), NULL when
 * there is none. */
char *o_settings_duplicate_keys(void);
/* Frees everything loaded, retired records included.  Readers then see no
 * values. */
void o_settings_destroy(void);

/* True when the key is present in the loaded file (an empty value is
 * present). */
bool o_settings_has_value(o_setting_t id);
/* The value text, or NULL when absent or nothing is loaded.  Valid until
 * o_settings_destroy (see the lifetime note above). */
const char *o_settings_get_value(o_setting_t id);
/* A copy of the value (Q_free), or NULL when absent. */
char *o_settings_dup_value(o_setting_t id);

/* "section/key" and "section.key" spellings, or NULL for an unknown id. */
const char *o_settings_get_key_name(o_setting_t id);
const char *o_settings_get_key_name_dot(o_setting_t id);
/* The id of a "section/key" or "section.key" spelling (any letter case);
 * O_SETTING_NONE when unknown. */
o_setting_t o_settings_id_from_name(const char *name);

/* A copy (Q_free) of the value of a setting named by either spelling, NULL
 * when the name is unknown or the key absent.  The shape of a settings
 * source (o_setting_source_set, core/shared.h): start-up installs it so
 * modules that read settings by name see this file.  The copy is taken
 * under the module's lock, so it stays valid across a save. */
char *o_settings_source(const char *name, void *arg);

/* Applies a configuration request.  For every known id the new value is the
 * dictionary's value under the "section/key" spelling, else the "section.key"
 * spelling (for the payment server also "quorvan/key" and "quorvan.key");
 * empty values are skipped, values equal to the loaded ones (compared
 * exactly) are left alone, keys are never removed.  The changes are merged
 * onto the file as it is on disk now (hand edits and comments survive) and
 * written.  Only when the write succeeded do the loaded values and the
 * payment-server port change; on any failure nothing changes.
 *
 * Refused (false, message in err, nothing changed):
 *   - a payment-server port outside 1 to 65535:
 *       "Payment Server port (%llu) is invalid"
 *   - a setting that names a program the service runs (logging/file_archive):
 *       "Setting 'logging/file_archive' names a program to run and can only
 *        be changed in the settings file"
 *   - a standin limit that is not money (o_settings_money_ok):
 *       "standin/max_tran_amount (1,000.00) is not an amount of money"
 *   - nothing loaded: "Settings are not loaded"
 * A failed write: "Could not save settings to ini: <reason>" and *write_failed
 * set. */
bool o_settings_save_dict(const Q_hash_dict_t *dict, bool *write_failed, char *err, size_t errlen);

/* The keys of a request that are shaped like settings ("section/key" or
 * "section.key") but that o_settings_save_dict does not read: unknown or
 * misspelt names, or a second spelling of a setting the request already
 * names.  Written to out as "a, b" (cut at outlen); answers how many. */
size_t o_settings_unread_keys(const Q_hash_dict_t *dict, char *out, size_t outlen);

/* Undoes the last successful o_settings_save_dict, for a change that could
 * not take effect: the settings file gets back the very bytes it had before
 * that save (written beside it and renamed over it, its mode and owner
 * kept; removed again when there was none), and only then do the loaded
 * values and the payment-server port return to what they were.  False with
 * the reason in err when there is no save to undo or the file cannot be
 * written (the change then stays, in the file and in the loaded values).
 * One undo per save. */
bool o_settings_restore_saved(char *err, size_t errlen);
/* True when the last successful save (not undone) changed the value of
 * id. */
bool o_settings_changed_by_save(o_setting_t id);

/* The standin limits standin/max_tran_amount and standin/max_aggregate_amount
 * are money, read in hundredths: a value the strict money reader refuses
 * ("1,000.00" would read as $1.00, "$500.00" as nothing) is an error of the
 * settings, never a smaller limit.  Checks the loaded settings; false with
 * "<name> (<value>) is not an amount of money" in err.  An absent or empty
 * value passes (no limit set).  o_settings_save_dict refuses such a value
 * with the same message. */
bool o_settings_money_ok(char *err, size_t errlen);

/* ordanel/unsupportedcard: a true value gives 3, otherwise the "|" list of
 * "txnreq" (1) and "cardreq" (2) ORed; unknown words are skipped. */
unsigned o_settings_unsupportedcard_req_type(void);

/* The path that was read (NULL when nothing is loaded).  Valid until
 * o_settings_destroy. */
const char *o_settings_ini_filename(void);

/* The payment-server port (0 when unknown), kept here for the payment-server
 * link: set by start-up once the loaded port is valid and by a successful
 * save.  Any thread. */
uint16_t o_settings_payment_port(void);
void o_settings_set_payment_port(uint16_t port);

/* Splits a "|" list of names (blanks around each name dropped, any letter
 * case) and ORs the codes of the names found in the map; unknown names are
 * skipped, an empty or NULL text gives 0.  The map ends with a row whose name
 * is NULL. */
typedef struct o_flag_name {
    const char *name;
    uint64_t code;
} o_flag_name_t;
uint64_t o_settings_parse_flag_list(const char *text, const o_flag_name_t *map);

Q_END_DECLS

#endif
