/* The local database: connection pool, schema 1.7 and its upgrades, SQL
 * trace, stall watch and the periodic clean-up.
 *
 * One SQLite file (by default <settings dir>/data/ordanel.db) holds the
 * payment-server ids, users, terminals and their load data, standin keys,
 * stored (standin and tab) transactions with their responses, and table
 * "misc" with the schema version ("schema" = "1.7") and the database id
 * ("db_id").
 *
 * Upgrades.  A file at an older 1.x schema is raised one step at a time.
 * Each step, its version write included, runs in one SQLite transaction: a
 * crash or a failure inside a step leaves the file exactly as it was before
 * the step, and the next start runs the step again.  A start that is
 * refused (bad setting, unknown major version, malformed version text)
 * writes nothing.
 *
 * Repairs.  Every open of a 1.7 file makes sure of the index on
 * "stored_trans_meta"."stored_ts" (the upload picks the oldest row; an
 * index changes no row, so the version stays 1.7) and moves a payment
 * server row an older build left at id 0 (which reads as "no id") with the
 * rows that name it to a free id.  Both in one transaction.
 *
 * Clean-up.  One run (responses past their retention, standins older than
 * 14 days turned into "STANDIN EXPIRED" responses, orphans, idle users,
 * terminals and load data) is one database transaction.  Keys of the MAC
 * and password stores that belong to removed terminals and users are
 * forgotten only after that transaction committed.  The payment server's
 * own "quorvan" row is kept; while its id is still unknown (0) no
 * "quorvan" row is removed at all.
 *
 * Threads.  db_init and db_deinit run on the start-up thread, outside the
 * service loop.  The clean-up and the flows' database steps run on the
 * database thread pool (db_tpool_parent).  The pool serialises connections;
 * this module keeps no lock of its own besides the atomics below.
 */
#ifndef ORDANEL_CORE_DB_H
#define ORDANEL_CORE_DB_H

#include <corlane/sql.h>
#include <corlane/threadpool.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

/* The schema of this build. */
#define O_DB_SCHEMA_MAJOR 1
#define O_DB_SCHEMA_MINOR 7

/* Stall thresholds in seconds: running query, idle transaction, open
 * transaction. */
#define O_DB_STALL_QUERY_S 60
#define O_DB_STALL_IDLE_S 10
#define O_DB_STALL_OPEN_S 300

/* Age after which a stored transaction expires (14 days), seconds. */
#define O_DB_STANDIN_EXPIRE_S 1209600

/* The connection pool; NULL while closed. */
extern Q_sql_connpool_t *db_conn;
extern Q_threadpool_t *db_tpool;
/* Dispatch handle of the pool: the clean-up and the flows' database work. */
extern Q_threadpool_parent_t *db_tpool_parent;
/* Id of the configured payment server's row in "quorvan"; 0 while unknown.
 * Written by the payment-server link. */
extern std::atomic<int16_t> db_quorvanid;

/* Connects, creates or upgrades the schema, reads the database id, starts
 * the thread pool and runs one clean-up.  On false err holds the reason and
 * the module is closed. */
bool db_init(char *err, size_t errlen);
/* Waits for the dispatched work, then frees the dispatch handle, the thread
 * pool and the connection pool.  Safe when closed. */
void db_deinit(void);
/* Dispatches one clean-up run unless the module is closed or a
 * configuration change is pending (see db_set_pending_check). */
void db_cleanup(void);
/* Asks the pool to report stalls (60, 10, 300 s) through the trace. */
void db_stall_check(void);

/* The mark of a pending configuration change the clean-up honours (NULL:
 * never pending).  Production: start-up's o_seams_install (service/seams.cpp)
 * sets intake's comm_modifyconfig_running.  A test sets its own and
 * sets NULL when it ends. */
void db_set_pending_check(bool (*pending)(void));

/* One clean-up run on the calling thread (db_cleanup dispatches this). */
void db_cleanup_run(void);

/* ---- internals, exposed for the tests -------------------------------- */

/* Reads misc "schema"; false with the message. */
bool db_schema_get_version(char *err, size_t errlen, int *major, int *minor);
/* The message of the clean-up run that failed last ("" after a good run). */
std::string db_cleanup_last_error(void);
/* Called after every statement of an upgrade step with the step's source
 * minor and the statement's label, and after each table of a new schema with
 * -1 and the table's name (tests kill the process there).  Tests only:
 * production never sets it; a test that does sets nullptr when it ends. */
void db_set_step_hook(std::function<void(int from_minor, const char *label)> hook);
/* Every line the module logs, besides the service log.  Tests only:
 * production never sets it; a test that does sets nullptr when it ends. */
void db_set_log_hook(std::function<void(uint32_t tag, const std::string &line)> hook);

/* Terminals that completed a sale on the device server, kept across restarts
 * in "misc" (no change of schema): the key "served:<device type>:<serial>",
 * the value the time of the last sale written (zero-padded seconds), a space
 * and the group of the peer it sold from (rows written before groups were
 * kept have the time alone: group "").  Read newest first.  Remember queues
 * one to the database pool, the road the known sources take too (a failure
 * is logged there), with the rows (keys "<device type>:<serial>") of its
 * group it pushed out; add writes one on the calling thread; forget removes
 * one (key as above). */
struct db_served_row {
    int type = 0;
    std::string serial;
    int64_t sold_s = 0;
    std::string group;
};
std::vector<db_served_row> db_served_terminals(void);
void db_served_terminal_remember(int type, const char *serial, const std::string &group,
                                 const std::vector<std::string> &forgotten);
bool db_served_terminal_add(int type, const char *serial, const std::string &group);
void db_served_terminal_forget(const std::string &key);

#endif
