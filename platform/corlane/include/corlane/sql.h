/* SQL layer: a connection pool over SQLite 3, prepared statements with bound
 * rows, transactions run through a callback, trace events, a stall check and
 * small schema helpers.
 *
 * Engine.  The only database type is "sqlite" (any letter case).  Any other
 * type makes Q_sql_connpool_create fail with the message
 * "unsupported database type '<type>' (only sqlite is available)".
 *
 * Connection string: pairs "key=value" separated by ';' (values may be
 * double-quoted).  Keys:
 *   path=<file>            the database file (required); created when missing
 *                          on the read/write pool, never on a read-only one.
 *   integrity_check=yes|no run PRAGMA integrity_check when the pool starts;
 *                          anything but "ok" fails the start.  Default no.
 *   busy_timeout=<ms>      how long a statement waits for another connection
 *                          (or process) holding the write lock.  Default 30000.
 * An unknown key fails the create with a message naming it.
 *
 * Durability.  Every read/write connection runs in WAL journal mode with
 * synchronous=FULL: once a transaction's commit has returned, it survives a
 * crash of the process (and, as far as the file system honours fsync, of the
 * machine).  Foreign keys are not enforced; the schema has none.
 *
 * User and password are accepted for other engines' sake; SQLite ignores them
 * and they are not kept.
 *
 * Threads.  Every call is safe from any thread.  A connection serves one
 * caller at a time; callers wait for a free connection.  Inside a transaction
 * callback use the transaction handle, not the pool: a second connection
 * would wait for the write lock the transaction holds.
 */
#ifndef CORLANE_SQL_H
#define CORLANE_SQL_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_sql_connpool Q_sql_connpool_t;
typedef struct Q_sql_trans Q_sql_trans_t;
typedef struct Q_sql_stmt Q_sql_stmt_t;
typedef struct Q_sql_table Q_sql_table_t;

/* Result codes.  0 and 700 are successes, everything else is an error
 * (Q_sql_error_is_error).  Q_sql_error_string gives each code's name. */
typedef int Q_sql_error_t;
#define Q_SQL_ERROR_NONE 0
#define Q_SQL_ERROR_UNKNOWN 400              /* unclassified engine error */
#define Q_SQL_ERROR_INVALID_USE 401          /* bad argument, wrong call order */
#define Q_SQL_ERROR_UNSUPPORTED 402          /* database type or feature */
#define Q_SQL_ERROR_CONNECT 403              /* the database cannot be opened */
#define Q_SQL_ERROR_NO_CONNECTION 404        /* pool not started or no connection */
#define Q_SQL_ERROR_QUERY 405                /* statement does not compile */
#define Q_SQL_ERROR_BIND 406                 /* bound values do not fit the statement */
#define Q_SQL_ERROR_BUSY 407                 /* lock wait ran out (busy time-out) */
#define Q_SQL_ERROR_IO 408                   /* disk I/O error, disk full */
#define Q_SQL_ERROR_CORRUPT 409              /* not a database, corrupt file */
#define Q_SQL_ERROR_CONSTRAINT_VIOLATION 410 /* primary key, unique, not null */
#define Q_SQL_ERROR_TRANSACTION 411          /* begin/commit failed, or aborted */
#define Q_SQL_ERROR_READONLY 412             /* write on a read-only pool or file */
#define Q_SQL_ERROR_NOMEM 413
#define Q_SQL_ERROR_TYPE 414         /* fetched value does not fit the type */
#define Q_SQL_ERROR_CALLBACK 415     /* transaction callback threw */
#define Q_SQL_ERROR_USER_SUCCESS 700 /* callback: done, commit */
#define Q_SQL_ERROR_USER_FAILURE 702 /* callback: failed, roll back */

/* True for every code but 0 and 700. */
Q_API bool Q_sql_error_is_error(Q_sql_error_t err);
/* Static name of a code ("NONE", "CONSTRAINT_VIOLATION", "USER_FAILURE",
 * ...); "UNKNOWN_CODE" for a value that is none of the above. */
Q_API const char *Q_sql_error_string(Q_sql_error_t err);

/* ---- Pool -------------------------------------------------------------- */

/* Pool flags (bit set). */
#define Q_SQL_POOL_PRESPAWN 0x1u /* open every connection at start */
#define Q_SQL_POOL_NO_AUTORETRY                                                                              \
    0x2u /* do not retry a pool statement once                                                               \
            after a lost connection */
#define Q_SQL_POOL_LOAD_BALANCE                                                                              \
    0x4u /* pool reads (SELECT) go to the                                                                    \
            read-only pool first */
#define Q_SQL_POOL_TRACE_VALUES                                                                              \
    0x100u /* trace events carry bound values.                                                               \
             Off by default: values can hold                                                                 \
             card data. */

/* The value of key in a "key=value;..." connection string (read as the
 * pool reads it: keys without case, values trimmed or quoted); a new string
 * (Q_free), or NULL when the key is absent or the string is malformed. */
Q_API char *Q_sql_conn_str_value(const char *conn_str, const char *key);

/* Makes a stopped pool of num_conns connections (0 means 2).  NULL with a
 * message in err (may be NULL) on an unknown type or a bad connection
 * string.  Nothing is opened before Q_sql_connpool_start. */
Q_API Q_sql_connpool_t *Q_sql_connpool_create(const char *type, const char *conn_str, const char *user,
                                              const char *password, size_t num_conns, unsigned flags,
                                              char *err, size_t errlen);
/* Adds a read-only pool (connections opened read-only) used by
 * Q_sql_connpool_execute for statements that only read: always with
 * Q_SQL_POOL_LOAD_BALANCE, otherwise when every main connection stays busy
 * for the fall-back time.  Before start only. */
Q_API bool Q_sql_connpool_add_readonly(Q_sql_connpool_t *pool, const char *conn_str, size_t num_conns,
                                       char *err, size_t errlen);
/* Time-outs in seconds, before or after start (negative values are taken as
 * 0):
 *   reconnect  after a failed open, new opens are refused (NO_CONNECTION)
 *              for this long instead of retrying on every call; 0 retries
 *              at once.
 *   idle       a free connection unused this long is closed (one is always
 *              kept); 0 keeps them open.
 *   fallback   how long a pool read waits for a main connection before it
 *              uses the read-only pool; 0 uses it at once when the main
 *              connections are all busy. */
Q_API void Q_sql_connpool_set_timeouts(Q_sql_connpool_t *pool, int64_t reconnect, int64_t idle,
                                       int64_t fallback);

/* Trace events (Q_sql_trace_t.event). */
#define Q_SQL_TRACE_CONNECTING 1
#define Q_SQL_TRACE_CONNECTED 2      /* duration_ms: time to open */
#define Q_SQL_TRACE_CONNECT_FAILED 3 /* error, error_text */
#define Q_SQL_TRACE_DISCONNECTING 4
#define Q_SQL_TRACE_DISCONNECTED 5
#define Q_SQL_TRACE_BEGIN_START 6
#define Q_SQL_TRACE_BEGIN_FINISH 7
#define Q_SQL_TRACE_ROLLBACK_START 8
#define Q_SQL_TRACE_ROLLBACK_FINISH 9
#define Q_SQL_TRACE_COMMIT_START 10
#define Q_SQL_TRACE_COMMIT_FINISH 11
#define Q_SQL_TRACE_QUERY_START 12      /* query, rows */
#define Q_SQL_TRACE_QUERY_EXECUTED 13   /* query, rows, duration_ms, error */
#define Q_SQL_TRACE_FALLBACK 14         /* a pool read went to the read-only pool */
#define Q_SQL_TRACE_CONN_FAILURE 16     /* connection unusable; it is closed */
#define Q_SQL_TRACE_TRANS_FAILURE 17    /* begin, commit or rollback failed */
#define Q_SQL_TRACE_DRIVER_ERROR 19     /* engine misuse or internal error */
#define Q_SQL_TRACE_QUERY_STALL 20      /* duration_ms: running time; query, rows */
#define Q_SQL_TRACE_TRANS_IDLE_STALL 21 /* idle_ms, open_ms */
#define Q_SQL_TRACE_TRANS_LONG_STALL 22 /* open_ms; query (NULL when none runs) */

/* One trace event; valid during the callback only.  Texts may be NULL. */
typedef struct Q_sql_trace {
    int event;
    uint64_t conn_id; /* connection id, unique in the process */
    bool readonly;    /* the connection belongs to the read-only pool */
    int64_t duration_ms;
    int64_t idle_ms;
    int64_t open_ms;
    Q_sql_error_t error;    /* 0 when none */
    const char *error_text; /* the engine's message */
    const char *query;      /* the prepared text with '?' placeholders */
    const char *values;     /* bound values, only with Q_SQL_POOL_TRACE_VALUES */
    size_t rows;            /* bound rows of the statement */
} Q_sql_trace_t;

/* Called on the thread that caused the event (Q_sql_connpool_trace_stalls:
 * the caller's thread), never with a pool lock held.  Events of one
 * connection arrive in the order they happened.  The callback must not use
 * the connection that reports (it may log, count, ...). */
typedef void (*Q_sql_trace_cb)(Q_sql_connpool_t *pool, const Q_sql_trace_t *ev, void *arg);
Q_API void Q_sql_connpool_set_trace_cb(Q_sql_connpool_t *pool, Q_sql_trace_cb cb, void *arg);

/* Opens the first connection (every one with PRESPAWN), applies the journal
 * settings and, when asked, checks integrity.  False with a message. */
Q_API bool Q_sql_connpool_start(Q_sql_connpool_t *pool, char *err, size_t errlen);

/* Reports, through the trace callback, every connection whose statement runs
 * longer than query_s seconds (event 20), whose transaction has been idle
 * (no statement running) longer than idle_s (21), or open longer than open_s
 * (22).  A threshold of 0 disables that check.  Times come from the
 * monotonic clock of corlane/clock.h. */
Q_API void Q_sql_connpool_trace_stalls(Q_sql_connpool_t *pool, int64_t query_s, int64_t idle_s,
                                       int64_t open_s);

/* Waits until no connection is in use, closes all and frees the pool. */
Q_API void Q_sql_connpool_destroy(Q_sql_connpool_t *pool);

/* ---- Statements -------------------------------------------------------- */

/* A statement with '?' placeholders.  Values are bound row by row: the bind
 * calls fill the current row; Q_sql_stmt_bind_newrow starts the next one.
 * Executing runs the statement once per bound row (a statement without
 * placeholders runs once), all rows as one unit: a failing row undoes the
 * rows before it.  Rows a SELECT returns are read completely before execute
 * returns and are then fetched from the statement.  A statement belongs to
 * one thread at a time. */
Q_API Q_sql_stmt_t *Q_sql_stmt_create(const char *query);
Q_API void Q_sql_stmt_destroy(Q_sql_stmt_t *stmt);
/* Clears bound rows, results and the error, to run the statement again. */
Q_API void Q_sql_stmt_reset(Q_sql_stmt_t *stmt);

Q_API bool Q_sql_stmt_bind_int16(Q_sql_stmt_t *stmt, int16_t v);
Q_API bool Q_sql_stmt_bind_int32(Q_sql_stmt_t *stmt, int32_t v);
Q_API bool Q_sql_stmt_bind_int64(Q_sql_stmt_t *stmt, int64_t v);
/* NULL text binds SQL NULL. */
Q_API bool Q_sql_stmt_bind_text(Q_sql_stmt_t *stmt, const char *v);
Q_API bool Q_sql_stmt_bind_text_len(Q_sql_stmt_t *stmt, const char *v, size_t len);
Q_API bool Q_sql_stmt_bind_null(Q_sql_stmt_t *stmt);
/* Ends the current row; later binds fill a new row. */
Q_API bool Q_sql_stmt_bind_newrow(Q_sql_stmt_t *stmt);

/* Runs the statement inside the transaction. */
Q_API Q_sql_error_t Q_sql_trans_execute(Q_sql_trans_t *trans, Q_sql_stmt_t *stmt);
/* Runs the statement on a free connection of the pool, outside any
 * transaction (several bound rows still commit together).  This and
 * Q_sql_trans_process take a connection only while the database's -shm file
 * may be written (the engine writes to its memory mapping, where a refused
 * write kills the process): otherwise they fail with READONLY, touching
 * nothing.  A connection closed then skips its checkpoint. */
Q_API Q_sql_error_t Q_sql_connpool_execute(Q_sql_connpool_t *pool, Q_sql_stmt_t *stmt);

/* The engine's message of the last failed execute ("" when none). */
Q_API const char *Q_sql_stmt_error(const Q_sql_stmt_t *stmt);
/* Rows changed by the last execute (all bound rows together). */
Q_API int64_t Q_sql_stmt_affected_rows(const Q_sql_stmt_t *stmt);

/* Result rows: Q_sql_stmt_fetch moves to the next row (the first call to
 * the first) and answers false past the last. */
Q_API bool Q_sql_stmt_fetch(Q_sql_stmt_t *stmt);
Q_API size_t Q_sql_stmt_result_rows(const Q_sql_stmt_t *stmt);
Q_API size_t Q_sql_stmt_result_cols(const Q_sql_stmt_t *stmt);
Q_API const char *Q_sql_stmt_result_col_name(const Q_sql_stmt_t *stmt, size_t col);
/* Typed reads of the current row.  Integers: false (out untouched) for SQL
 * NULL, text that is not a whole decimal number, or a value outside the
 * type's range. */
Q_API bool Q_sql_stmt_result_isnull(const Q_sql_stmt_t *stmt, size_t col);
Q_API bool Q_sql_stmt_result_get_int16(const Q_sql_stmt_t *stmt, size_t col, int16_t *out);
Q_API bool Q_sql_stmt_result_get_int32(const Q_sql_stmt_t *stmt, size_t col, int32_t *out);
Q_API bool Q_sql_stmt_result_get_int64(const Q_sql_stmt_t *stmt, size_t col, int64_t *out);
/* Text of a value (integers in decimal); NULL for SQL NULL or no such
 * column.  Valid until the statement is reset, run again or destroyed. */
Q_API const char *Q_sql_stmt_result_get_text(const Q_sql_stmt_t *stmt, size_t col);
Q_API size_t Q_sql_stmt_result_get_len(const Q_sql_stmt_t *stmt, size_t col);

/* ---- Transactions ------------------------------------------------------ */

/* Isolation values.  SQLite gives every transaction serializable
 * isolation; the value decides when the write lock is taken: 1 and 2 take
 * it at the first write (a later write may then fail BUSY), every other
 * value (5 is the usual one) takes it at begin, waiting up to the busy
 * time-out, so the callback cannot lose a write race half-way. */
#define Q_SQL_ISOLATION_READ_UNCOMMITTED 1
#define Q_SQL_ISOLATION_READ_COMMITTED 2
#define Q_SQL_ISOLATION_REPEATABLE_READ 3
#define Q_SQL_ISOLATION_SNAPSHOT 4
#define Q_SQL_ISOLATION_SERIALIZABLE 5

/* The callback answers 0 or 700 to commit, or anything else to roll back:
 * 702 for its own failure, or the error of a statement that failed. */
typedef Q_sql_error_t (*Q_sql_trans_cb)(Q_sql_trans_t *trans, void *user, char *err, size_t errlen);

/* Begins a transaction on a free connection, calls cb, then commits or
 * rolls back.  Returns the callback's answer when the commit went through
 * (0 or 700), the commit's error when it did not, the callback's answer
 * after a rollback, or the begin's error (cb not called).  When the
 * transaction is rolled back over a failed statement and err is still
 * empty, the statement's message is copied there.  A statement run after
 * the engine aborted the transaction fails with TRANSACTION and is not
 * run outside it.  err may be NULL. */
Q_API Q_sql_error_t Q_sql_trans_process(Q_sql_connpool_t *pool, int isolation, Q_sql_trans_cb cb, void *user,
                                        char *err, size_t errlen);
Q_API Q_sql_connpool_t *Q_sql_trans_pool(Q_sql_trans_t *trans);

/* An id built from the time and random digits, with at most `digits`
 * decimal digits (1 to 18; other values mean 18): the low min(digits, 9)
 * digits are random (OpenSSL's generator), the digits above them the
 * current Unix time in seconds modulo a power of ten (18 digits: nine of
 * each).  Never 0 and never negative.  Ids may repeat: insert and retry on
 * CONSTRAINT_VIOLATION.  pool may be NULL. */
Q_API int64_t Q_sql_gen_timerand_id(Q_sql_connpool_t *pool, unsigned digits);

/* ---- Schema helpers ---------------------------------------------------- */

typedef enum Q_sql_coltype {
    Q_SQL_COL_INT16 = 1,
    Q_SQL_COL_INT32 = 2,
    Q_SQL_COL_INT64 = 3,
    Q_SQL_COL_TEXT = 4 /* max_len characters: VARCHAR(max_len) */
} Q_sql_coltype_t;

/* A table description: columns in order, then primary key columns in
 * order.  Names are quoted in the generated SQL (a '"' inside a name is
 * doubled), so any name is safe. */
Q_API Q_sql_table_t *Q_sql_table_create(Q_sql_connpool_t *pool, const char *name);
Q_API void Q_sql_table_destroy(Q_sql_table_t *table);
/* False on a NULL/empty name, a duplicate column, an unknown type, or a
 * text column with max_len 0. */
Q_API bool Q_sql_table_add_col(Q_sql_table_t *table, const char *name, Q_sql_coltype_t type, size_t max_len);
/* False when the column was not added before or is already in the key. */
Q_API bool Q_sql_table_add_pk_col(Q_sql_table_t *table, const char *name);
/* Runs CREATE TABLE (trans NULL: on the pool).  The table stays the
 * caller's to destroy.  Fails when the table exists. */
Q_API Q_sql_error_t Q_sql_table_execute(Q_sql_table_t *table, Q_sql_trans_t *trans, char *err, size_t errlen);
/* True when the table exists (false too when the query fails). */
Q_API bool Q_sql_table_exists(Q_sql_connpool_t *pool, const char *name);

Q_END_DECLS

#endif
