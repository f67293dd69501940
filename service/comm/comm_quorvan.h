/* The payment-server link: what every talk with the payment server shares.
 *
 * - TLS trust, read by comm_quorvan_init and again by a configuration change
 *   (comm_quorvan_reload_trust): the verification level from
 *   payment_server/ssl_cert_validate ("validate" or "cert" 1, "fuzzy" 2,
 *   "full" 3, anything else 0: no check, and a warning in the log and on
 *   standard error), and the folder of local root certificates
 *   (payment_server/ssl_cadir, by default "caroots" beside the program; the
 *   operating system's roots always count; a folder the settings name that
 *   is missing or cannot be read stops the start).  A settings file in error
 *   leaves the trust unread: nothing is sent then.  A connection
 *   whose handshake refused the server's certificate names these settings in
 *   its error (comm_quorvan_trust_note), or, when only the certificate's name
 *   was wrong, payment_server/host (comm_quorvan_name_note).
 * - The payment server's id in table "quorvan" (db_quorvanid), found or made
 *   for payment_server/host at start-up and by the merchant-information pull.
 * - The two long-lived client connections, made lazily by the flows with
 *   comm_quorvan_setup_conn under their mutex, kept and reused; a connection
 *   that fails to set up is not kept.
 * - The shared BIN-range table and its read/write lock.
 * - Small routines that classify a request's action and turn a payment-server
 *   answer into the transaction's result.
 *
 * Threads: the flows run on the service loop threads; quorvan_conn_mutex and
 * quorvan_stored_conn_mutex serialise creating, using and destroying their
 * connection.  The port is the settings module's (o_settings_payment_port),
 * an atomic that a configuration save changes.  The classification routines
 * read only the transaction and the settings and take no lock.
 */
#ifndef ORDANEL_COMM_COMM_QUORVAN_H
#define ORDANEL_COMM_COMM_QUORVAN_H

#include <corlane/io.h>
#include <corlane/sql.h>
#include <panvy/binranges.h>
#include <quorvan/quorvan.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

struct o_txn;
typedef struct o_txn o_txn_t;

/* Payment classes of a request's action. */
typedef enum o_quorvan_trantype {
    O_QUORVAN_TRANTYPE_OTHER = 0,
    O_QUORVAN_TRANTYPE_SALE = 1,
    O_QUORVAN_TRANTYPE_RETURN = 2,
    O_QUORVAN_TRANTYPE_BALANCE = 3,
    O_QUORVAN_TRANTYPE_AVSONLY = 4,
    O_QUORVAN_TRANTYPE_ACTIVATE = 5,
    O_QUORVAN_TRANTYPE_GIFT = 6,
    O_QUORVAN_TRANTYPE_ADMIN = 7,
    O_QUORVAN_TRANTYPE_CASHOUT = 8
} o_quorvan_trantype_t;

/* Clashes with ids taken by other hosts that comm_quorvan_update_id draws
 * past before it gives up. */
#define O_QUORVAN_ID_ATTEMPTS 64

/* ---- module state ---- */

/* The I/O references are written by the library's I/O-creation callback on
 * the loop, which cannot take the mutex its caller may hold: atomics. */
extern LQ_conn_t *quorvan_conn;
extern std::atomic<Q_io_t *> quorvan_conn_io;
extern std::mutex quorvan_conn_mutex;
extern LQ_conn_t *quorvan_stored_conn;
extern std::atomic<Q_io_t *> quorvan_stored_conn_io;
extern std::mutex quorvan_stored_conn_mutex;
extern QC_binranges_t *global_binrange;
extern std::shared_mutex global_binrange_lock;

/* Reads the trust settings, logs them and finds or makes the payment
 * server's id.  False with "Failed to pull Payment Server identifier" when
 * no id could be had, and with the setting, its file and the fix when the
 * folder of roots is refused (another account may change it) or, named in
 * the settings, is missing or cannot be read.  Makes no connection. */
bool comm_quorvan_init(char *err, size_t errlen);
/* A configuration change: reads the trust settings again and checks that a
 * connection could be set up with them and with the client certificate and
 * key of the settings (comm_quorvan_setup_conn's messages).  Only then do
 * the new trust settings take effect; false with the reason in err, the
 * trust settings unchanged. */
bool comm_quorvan_reload_trust(char *err, size_t errlen);
/* Destroys both connections and the BIN-range table, forgets the trust
 * settings.  Safe when not initialised. */
void comm_quorvan_deinit(void);
/* Destroys both connections (a configuration change); the next transaction
 * connects with the settings then in force. */
void comm_quorvan_disconnect(void);
/* Destroys both connections for good, while the loop still runs (shutdown):
 * no connection is made after it until the next comm_quorvan_init, so a
 * flow still running gets a connection failure instead of a connection
 * nobody closes. */
void comm_quorvan_close(void);

/* A new connection, configured and connecting; NULL with the reason in err
 * (err may be NULL).  stored selects the stored-transaction connection's
 * settings.  The caller holds the matching mutex and keeps the result. */
LQ_conn_t *comm_quorvan_setup_conn(LQ_conn_cb cb, bool stored, char *err, size_t errlen);

/* SQL-transaction callback (Q_sql_trans_process): finds or makes the id of
 * payment_server/host in "quorvan" and stores it in db_quorvanid.  user is
 * the asking transaction or NULL. */
Q_sql_error_t comm_quorvan_update_id(Q_sql_trans_t *trans, void *user, char *err, size_t errlen);

/* I/O-creation callback of the connections; arg points to the stored flag. */
bool conn_iocreate_cb(LQ_conn_t *conn, Q_io_t *io, void *arg);

/* ---- trust settings as read by init ---- */

/* 0 none .. 3 full. */
int comm_quorvan_cert_validate(void);
/* The local root-certificate folder, "" when only the OS roots are used. */
std::string comm_quorvan_cert_cadir(void);
/* "validate", "fuzzy", "full" for 1..3, "none" otherwise. */
const char *comm_quorvan_verify_to_str(int level);
/* The level a ssl_cert_validate text names. */
int comm_quorvan_verify_from_str(const char *text);
/* What decides whether the payment server's certificate is trusted, in the
 * settings' words: added to the error of a connection whose handshake
 * refused that certificate (LQ_conn_set_tls_trust_note).  level and cadir
 * as read (cadir "" when no local folder is used), cadir_setting as
 * written. */
std::string comm_quorvan_trust_note(int level, const std::string &cadir_setting, const std::string &cadir);
/* What to mend when the payment server's certificate was refused for its
 * name alone (its CA is trusted): the host it was asked for, as
 * payment_server/host in the settings file ini_path gives it.  Added to
 * the error instead of the trust note (LQ_conn_set_tls_name_note). */
std::string comm_quorvan_name_note(int level, const std::string &host, const std::string &ini_path);
/* The line standard error gets at start-up when the payment server's
 * certificate goes unchecked (validate_value names no level); "" when it is
 * checked. */
std::string comm_quorvan_unchecked_notice(const char *validate_value, const char *ini_path, const char *host,
                                          unsigned port);

/* ---- classification and results ---- */

o_quorvan_trantype_t o_quorvan_action_get_type_from_str(const char *action);
o_quorvan_trantype_t o_quorvan_action_get_type(o_txn_t *txn);
/* The action text to send (EBT card classes mapped); valid while the
 * request is. */
const char *o_quorvan_ebt_mapped_type(o_txn_t *txn);
bool o_quorvan_emvcomplete_trantype(o_txn_t *txn);
bool o_quorvan_could_mac_trantype(o_txn_t *txn);
/* The outcome the answer's "code" gives: O_OUTCOME_APPROVED for "auth",
 * O_OUTCOME_TIMEOUT for "timeout", O_OUTCOME_DECLINED otherwise. */
int o_quorvan_get_o_code(o_txn_t *txn);
/* The error code of the transaction's outcome. */
int o_quorvan_get_quorvan_error_type(o_txn_t *txn);
bool o_quorvan_allow_connfail(o_txn_t *txn);

/* Report answers into the transaction's db_params under name: 1 (next) on
 * success, 4 (error) with the transaction's result set otherwise. */
int o_quorvan_command_prepare_db_req_kvs(o_txn_t *txn, const char *name);
int o_quorvan_command_prepare_db_req_csv(o_txn_t *txn, const char *name);
void o_quorvan_command_write_error(o_txn_t *txn, const char *name);

/* Every line the module logs, besides the service log.  Tests only:
 * production never sets it; a test that does sets nullptr when it ends. */
void comm_quorvan_set_log_hook(std::function<void(uint32_t tag, const std::string &line)> hook);

#endif
