// The connection pool over SQLite: opening connections with the durability
// settings, handing them out to one caller at a time, running statements and
// transactions, and reporting what happens through the trace callback.
#include "core/util.h"
#include "sql/sql_internal.h"

#include <corlane/clock.h>
#include <corlane/thread.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

using corlane::sql::Row;
using corlane::sql::set_err;
using corlane::sql::Value;

namespace {

// Runs SQL statements and transactions on SQLite handles that callers borrow one at a time.
// Creating a pool only lays out closed slots; the start opens one or more of them, and acquire()
// opens others when needed. A statement goes through acquire(), run_stmt() and release(), while a
// transaction keeps its connection from BEGIN through the callback to COMMIT or ROLLBACK. The pool
// mutex guards in_use, the time-outs, the trace callback and the activity fields; whoever has set
// in_use works on the handle without it. emit() takes that mutex itself, so events must be sent
// with it released.
constexpr int kDefaultBusyMs = 30000;
// The 65th different query text on a connection makes prepare() empty the cache and start again
// with that one.
constexpr size_t kStmtCacheMax = 64;

// Shared by the pools of the process, so an id in a trace event names one slot. Reopening the slot
// keeps its id.
std::atomic<uint64_t> g_next_conn_id{1};

// One slot of a pool; db is null while it is closed. The thread that set in_use under the pool
// mutex owns db, cache and broken until it clears in_use again, which is what allows the handle to
// be opened without the engine's own locking.
struct Conn {
    uint64_t id = 0;
    bool readonly = false;
    sqlite3 *db = nullptr;
    bool in_use = false;
    // Set after an error that conn_fatal() lists. release() then closes the handle, and a later
    // acquire() can open a new one in the same slot.
    bool broken = false;
    int64_t last_used_ms = 0;
    // Compiled statements by their exact query text. They belong to db and are finalized before it
    // is closed.
    std::unordered_map<std::string, sqlite3_stmt *> cache;
    // Activity, read by the stall check; guarded by the pool mutex.
    bool in_trans = false;
    int64_t trans_start_ms = 0;
    // Start or end of the latest statement, or the start of the transaction. While no statement
    // runs, it tells how long the transaction has been waiting for its caller.
    int64_t last_activity_ms = 0;
    bool query_running = false;
    int64_t query_start_ms = 0;
    std::string query;
    size_t rows = 0;
};

// A set of connections to one file with the same options. A pool has a read-write set and may have
// a read-only one beside it.
struct Sub {
    bool readonly = false;
    std::string path;
    bool integrity = false;
    int busy_ms = kDefaultBusyMs;
    // Held by pointer, so a Conn * stays valid when the vector moves its elements.
    std::vector<std::unique_ptr<Conn>> conns;
    // Monotonic milliseconds. Before this time acquire() does not open a closed slot, but it still
    // hands out connections that are open.
    int64_t open_blocked_until = 0; // reconnect gate after a failed open
};

// Splits "key=value;key=\"quoted; value\"" into pairs.  Blanks around keys
// and unquoted values are dropped; "" inside quotes stands for one quote.
bool split_pairs(const char *text, std::vector<std::pair<std::string, std::string>> &out, std::string &why) {
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(" \t");
        size_t e = s.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    // For example, path="a;b"; busy_timeout = 5 gives (path, a;b) and (busy_timeout, 5). A key
    // without an equals sign gets an empty value, and empty pieces between two semicolons are
    // skipped.
    const char *p = text;
    while (*p != '\0') {
        std::string key;
        while (*p != '\0' && *p != '=' && *p != ';') {
            key += *p++;
        }
        key = trim(key);
        std::string val;
        if (*p == '=') {
            p++;
            while (*p == ' ' || *p == '\t') {
                p++;
            }
            if (*p == '"') {
                p++;
                for (;;) {
                    if (*p == '\0') {
                        why = "unclosed quote";
                        return false;
                    }
                    // Tested before the single quote, or the first half of a doubled one would end
                    // the value.
                    if (*p == '"' && p[1] == '"') {
                        val += '"';
                        p += 2;
                    } else if (*p == '"') {
                        p++;
                        break;
                    } else {
                        val += *p++;
                    }
                }
                while (*p == ' ' || *p == '\t') {
                    p++;
                }
                if (*p != '\0' && *p != ';') {
                    why = "text after a quoted value";
                    return false;
                }
            } else {
                while (*p != '\0' && *p != ';') {
                    val += *p++;
                }
                val = trim(val);
            }
        }
        if (*p == ';') {
            p++;
        }
        if (!key.empty()) {
            out.emplace_back(std::move(key), std::move(val));
        } else if (!val.empty()) {
            why = "value without a key";
            return false;
        }
    }
    return true;
}

// Connection options from "key=value;..." text.
bool parse_conn_str(const char *text, Sub &sub, char *err, size_t errlen) {
    if (text == nullptr || *text == '\0') {
        set_err(err, errlen, "empty connection string");
        return false;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string why;
    if (!split_pairs(text, pairs, why)) {
        set_err(err, errlen, "bad connection string: %s", why.c_str());
        return false;
    }
    // A later pair overwrites an earlier one with the same key, and an unknown key is an error, so
    // a misspelt option does not go unnoticed. sub may be partly filled when this returns false;
    // the callers then discard it.
    for (const auto &kv : pairs) {
        const char *k = kv.first.c_str();
        const char *v = kv.second.c_str();
        if (strcasecmp(k, "path") == 0) {
            sub.path = v;
        } else if (strcasecmp(k, "integrity_check") == 0) {
            if (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0 || strcmp(v, "1") == 0) {
                sub.integrity = true;
            } else if (strcasecmp(v, "no") == 0 || strcasecmp(v, "false") == 0 || strcmp(v, "0") == 0 ||
                       *v == '\0') {
                sub.integrity = false;
            } else {
                set_err(err, errlen, "bad integrity_check value '%s' (yes or no)", v);
                return false;
            }
        } else if (strcasecmp(k, "busy_timeout") == 0) {
            char *end = nullptr;
            long n = strtol(v, &end, 10);
            // Refuses an empty value, trailing text as in "5s" and numbers outside 0 to 3600000. A
            // number too large for long comes back from strtol() as LONG_MAX and so fails the
            // upper bound.
            if (*v == '\0' || *end != '\0' || n < 0 || n > 3600000) {
                set_err(err, errlen, "bad busy_timeout value '%s' (milliseconds)", v);
                return false;
            }
            sub.busy_ms = static_cast<int>(n);
        } else {
            set_err(err, errlen, "unknown connection option '%s'", k);
            return false;
        }
    }
    if (sub.path.empty()) {
        set_err(err, errlen, "connection string has no path");
        return false;
    }
    return true;
}

// Extended codes carry the basic one in their low byte: SQLITE_IOERR_READ is 266, and 266 & 0xff
// is 10, SQLITE_IOERR. A plain SQLITE_ERROR falls to UNKNOWN, so run_stmt() handles it separately
// when a statement does not compile.
Q_sql_error_t map_rc(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return Q_SQL_ERROR_NONE;
    case SQLITE_CONSTRAINT:
        return Q_SQL_ERROR_CONSTRAINT_VIOLATION;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Q_SQL_ERROR_BUSY;
    case SQLITE_IOERR:
    case SQLITE_FULL:
        return Q_SQL_ERROR_IO;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return Q_SQL_ERROR_CORRUPT;
    case SQLITE_READONLY:
        return Q_SQL_ERROR_READONLY;
    case SQLITE_NOMEM:
        return Q_SQL_ERROR_NOMEM;
    case SQLITE_CANTOPEN:
        return Q_SQL_ERROR_CONNECT;
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
        return Q_SQL_ERROR_BIND;
    case SQLITE_TOOBIG:
        return Q_SQL_ERROR_INVALID_USE;
    case SQLITE_ABORT:
    case SQLITE_INTERRUPT:
        return Q_SQL_ERROR_TRANSACTION;
    default:
        return Q_SQL_ERROR_UNKNOWN;
    }
}

// Errors after which a connection is not trusted any more.
bool conn_fatal(int rc) {
    // SQLITE_FULL counts as an I/O error in map_rc() but is not listed here, so a full disk fails
    // the statement and keeps the connection.
    switch (rc & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
        return true;
    default:
        return false;
    }
}

bool driver_fault(int rc) {
    return (rc & 0xff) == SQLITE_MISUSE || (rc & 0xff) == SQLITE_INTERNAL;
}

// Skips blanks and opening parentheses, then compares the first letters without regard to case, so
// "(select 1)" counts as SELECT. A query that begins with WITH or with a comment does not, and is
// routed like a write.
bool starts_with_word(const std::string &q, const char *word) {
    size_t i = 0;
    while (i < q.size() && (q[i] == ' ' || q[i] == '\t' || q[i] == '\n' || q[i] == '\r' || q[i] == '(')) {
        i++;
    }
    size_t n = strlen(word);
    return q.size() - i >= n && strncasecmp(q.c_str() + i, word, n) == 0;
}

// Writes the bound rows as SQL text, for example (1, 'it''s', NULL), (2, 'b', 3). The text is for
// trace events only; the engine gets its values through the bind calls.
std::string render_values(const std::vector<Row> &rows) {
    std::string out;
    for (size_t r = 0; r < rows.size(); r++) {
        out += r == 0 ? "(" : ", (";
        for (size_t c = 0; c < rows[r].size(); c++) {
            if (c != 0) {
                out += ", ";
            }
            const Value &v = rows[r][c];
            if (v.kind == Value::Null) {
                out += "NULL";
            } else if (v.kind == Value::Int) {
                out += std::to_string(v.i);
            } else {
                out += '\'';
                for (char ch : v.s) {
                    out += ch;
                    if (ch == '\'') {
                        out += '\'';
                    }
                }
                out += '\'';
            }
        }
        out += ')';
    }
    return out;
}

} // namespace

// The two sets are laid out before the start and not replaced afterwards, so they can be reached
// without the lock, while the shared fields of their connections need mu. Waiters for either set
// sleep on the one cv.
struct Q_sql_connpool {
    std::mutex mu;
    std::condition_variable cv;
    unsigned flags = 0;
    Sub main;
    std::unique_ptr<Sub> ro;
    bool started = false;
    // This and the next two are in seconds and not negative; they are multiplied by 1000 where
    // they meet the millisecond clock.
    int64_t reconnect_s = 0;
    int64_t idle_s = 0;
    int64_t fallback_s = 0;
    Q_sql_trace_cb trace_cb = nullptr;
    void *trace_arg = nullptr;
};

// Lives on the stack of Q_sql_trans_process() and is valid only during the callback. It keeps the
// text of the last failed statement, so the caller can be given a reason when the callback wrote
// none.
struct Q_sql_trans {
    Q_sql_connpool_t *pool = nullptr;
    Conn *conn = nullptr;
    Q_sql_error_t stmt_err = Q_SQL_ERROR_NONE;
    std::string stmt_err_text;
};

namespace {

// Copies the callback under the lock and calls it after unlocking, so a slow callback does not
// stop other threads and one that uses the pool does not lock mu twice. The caller must not hold
// mu. The texts that ev points to need not outlive the call, so a callback has to copy what it
// wants to keep. A callback that was just replaced may still be called by a thread that copied it
// earlier.
void emit(Q_sql_connpool_t *pool, Q_sql_trace_t &ev) {
    Q_sql_trace_cb cb;
    void *arg;
    {
        std::lock_guard<std::mutex> lk(pool->mu);
        cb = pool->trace_cb;
        arg = pool->trace_arg;
    }
    if (cb != nullptr) {
        cb(pool, &ev, arg);
    }
}

void emit_simple(Q_sql_connpool_t *pool, const Conn *c, int event, Q_sql_error_t e = 0,
                 const char *text = nullptr) {
    Q_sql_trace_t ev{};
    ev.event = event;
    ev.conn_id = c->id;
    ev.readonly = c->readonly;
    ev.error = e;
    ev.error_text = text;
    emit(pool, ev);
}

// The engine keeps the WAL index in the "-shm" file beside the database,
// mapped into memory, and writes to that mapping in transactions (readers'
// too) and in the checkpoint when the last connection closes.  Once the file
// may not be written any more (made immutable, its mount turned read-only,
// its owner or mode changed) such a write is no error code but SIGBUS, which
// ends the process.  So an open connection is used, and checkpointed at
// close, only while the file system says the file may be written.  A missing
// file is fine: the engine makes it, or maps it read-only and says so itself.
// Empty when it may be written; otherwise why not.
std::string shm_unwritable(const char *db_file) {
    if (db_file == nullptr || *db_file == '\0') {
        return {}; // in memory or temporary: no file
    }
    std::string shm = std::string(db_file) + "-shm";
    if (faccessat(AT_FDCWD, shm.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) {
        return {};
    }
    return "the database's shared-memory file '" + shm + "' cannot be written: " + std::strerror(errno);
}

// The caller must own c or know that nobody else can take it, and must not hold mu. A slot without
// a handle is left alone, so this can be called for a whole set. Afterwards db is null, the cache
// is empty and broken is false, so the slot can be opened again.
void close_conn(Q_sql_connpool_t *pool, Conn *c) {
    if (c->db == nullptr) {
        return;
    }
    if (!shm_unwritable(sqlite3_db_filename(c->db, "main")).empty()) {
        // Closed without the checkpoint; the next connection finds the WAL.
        sqlite3_db_config(c->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    emit_simple(pool, c, Q_SQL_TRACE_DISCONNECTING);
    // With a statement left over, sqlite3_close_v2() would keep the handle alive in the
    // background, so they go first.
    for (auto &kv : c->cache) {
        sqlite3_finalize(kv.second);
    }
    c->cache.clear();
    sqlite3_close_v2(c->db);
    c->db = nullptr;
    c->broken = false;
    emit_simple(pool, c, Q_SQL_TRACE_DISCONNECTED);
}

// Runs a statement without results; returns the engine code.
int exec_simple(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Opens a handle and sets it up (WAL and FULL sync for a writer); the
// engine code of the first step that failed, with db left open for its
// message.
int open_once(Sub &sub, int oflags, sqlite3 *&db, std::string &msg) {
    int rc = sqlite3_open_v2(sub.path.c_str(), &db, oflags, nullptr);
    if (rc != SQLITE_OK) {
        return rc;
    }
    // From here on the engine's codes can have bits set above the low byte, which is why the
    // checks elsewhere mask them with 0xff.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, sub.busy_ms);
    if (sub.readonly) {
        // Touch the schema so a missing or foreign file fails here.
        return exec_simple(db, "SELECT count(*) FROM sqlite_master");
    }
    sqlite3_stmt *st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const char *mode = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
            rc = (mode != nullptr && strcasecmp(mode, "wal") == 0) ? SQLITE_OK : SQLITE_CANTOPEN;
            if (rc != SQLITE_OK) {
                msg = "the database refuses WAL journal mode";
            }
        }
        sqlite3_finalize(st);
    }
    if (rc == SQLITE_OK) {
        rc = exec_simple(db, "PRAGMA synchronous=FULL");
    }
    return rc;
}

// Opens c with the sub-pool's settings.  The caller owns c (in_use).
Q_sql_error_t open_conn(Q_sql_connpool_t *pool, Sub &sub, Conn *c, std::string &msg) {
    emit_simple(pool, c, Q_SQL_TRACE_CONNECTING);
    int64_t t0 = Q_time_mono_ms();
    int oflags = sub.readonly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Never through a link: with this flag the engine refuses a path that
    // has one anywhere (its journal, WAL and shared-memory files it never
    // opens through one).
    oflags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    sqlite3 *db = nullptr;
    int rc = open_once(sub, oflags, db, msg);
    // Switching a new file to WAL needs it alone for a moment, and the engine
    // answers "locked" at once, without its busy wait, when another process
    // opens the same file just then (two services started together): the
    // set-up is tried again until the busy time-out.
    while ((rc & 0xff) == SQLITE_BUSY && Q_time_mono_ms() - t0 < sub.busy_ms) {
        // The handle of the failed try has to go before the next one stores its own in db. With a
        // busy time-out of 0 this loop is not entered.
        sqlite3_close_v2(db);
        db = nullptr;
        msg.clear();
        Q_thread_sleep_ms(20);
        rc = open_once(sub, oflags, db, msg);
    }
    if (rc != SQLITE_OK) {
        if (msg.empty() && db != nullptr && sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK) {
            msg = "its path passes through a link, and the database is not opened through links";
        }
        if (msg.empty()) {
            // db can be null when the engine could not even allocate a handle; then only the
            // general text for the code is available.
            msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        }
        msg = "cannot open '" + sub.path + "': " + msg;
        sqlite3_close_v2(db);
        Q_sql_error_t e = map_rc(rc);
        // Codes that map_rc() has no entry for mean here that no connection was made.
        if (e == Q_SQL_ERROR_UNKNOWN) {
            e = Q_SQL_ERROR_CONNECT;
        }
        {
            std::lock_guard<std::mutex> lk(pool->mu);
            // Starts the pause before the next open: with reconnect_s = 5, acquire() opens no
            // closed slot of this set for 5000 ms. With 0 the time is already reached, and the
            // next call tries at once.
            sub.open_blocked_until = Q_time_mono_ms() + pool->reconnect_s * 1000;
        }
        emit_simple(pool, c, Q_SQL_TRACE_CONNECT_FAILED, e, msg.c_str());
        return e;
    }
    // Stored only after the set-up has succeeded, so a slot with a handle is ready for use.
    c->db = db;
    Q_sql_trace_t ev{};
    ev.event = Q_SQL_TRACE_CONNECTED;
    ev.conn_id = c->id;
    ev.readonly = c->readonly;
    ev.duration_ms = Q_time_mono_ms() - t0;
    emit(pool, ev);
    return Q_SQL_ERROR_NONE;
}

// Closes free connections idle past the idle time-out, keeping one open.
void reap_idle(Q_sql_connpool_t *pool, Sub &sub, std::vector<Conn *> &to_close) {
    // Runs with mu held, so it only picks connections and marks them in_use to keep others away.
    // The caller closes them after unlocking, because close_conn() sends events.
    if (pool->idle_s <= 0) {
        return;
    }
    int64_t now = Q_time_mono_ms();
    size_t open = 0;
    for (auto &c : sub.conns) {
        // A connection in use belongs to its caller; count it as open
        // without looking at its handle.
        open += (c->in_use || c->db != nullptr) ? 1 : 0;
    }
    for (auto &c : sub.conns) {
        // The connection being handed out counts as open. With that one and two others idle too
        // long, the count goes from 3 to 1 and both idle ones are closed.
        if (open <= 1) {
            break;
        }
        if (!c->in_use && c->db != nullptr && now - c->last_used_ms > pool->idle_s * 1000) {
            c->in_use = true;
            to_close.push_back(c.get());
            open--;
        }
    }
}

// Takes a connection of sub; wait_ms < 0 waits as long as needed.  Returns
// NULL with code/msg set when none could be had.
Conn *acquire(Q_sql_connpool_t *pool, Sub &sub, int64_t wait_ms, Q_sql_error_t &code, std::string &msg) {
    // Prefers a free connection that is already open, then a free closed slot, and waits only when
    // all are in use. On success the result is marked in_use, has an open handle and has to go
    // back through release().
    std::vector<Conn *> to_close;
    Conn *got = nullptr;
    {
        std::unique_lock<std::mutex> lk(pool->mu);
        if (!pool->started) {
            code = Q_SQL_ERROR_NO_CONNECTION;
            msg = "the pool is not started";
            return nullptr;
        }
        // The 0 is a filler: an unlimited wait does not look at deadline.
        int64_t deadline = wait_ms < 0 ? 0 : Q_time_mono_ms() + wait_ms;
        for (;;) {
            Conn *closed = nullptr;
            for (auto &c : sub.conns) {
                if (!c->in_use && c->db != nullptr) {
                    got = c.get();
                    break;
                }
                if (!c->in_use && closed == nullptr) {
                    closed = c.get();
                }
            }
            if (got == nullptr && closed != nullptr) {
                // During the reconnect pause the call fails at once instead of sleeping, so
                // callers learn quickly that the database cannot be reached.
                if (Q_time_mono_ms() < sub.open_blocked_until) {
                    code = Q_SQL_ERROR_NO_CONNECTION;
                    msg = "no database connection (waiting to reconnect)";
                    return nullptr;
                }
                got = closed;
            }
            if (got != nullptr) {
                break;
            }
            if (wait_ms < 0) {
                pool->cv.wait(lk);
            } else {
                int64_t left = deadline - Q_time_mono_ms();
                // With wait_ms = 0 no time is left and the call gives up without sleeping. After a
                // wake-up the search starts over, because another caller may have been faster or
                // the freed connection may belong to the other set.
                if (left <= 0 ||
                    pool->cv.wait_for(lk, std::chrono::milliseconds(left)) == std::cv_status::timeout) {
                    code = Q_SQL_ERROR_NO_CONNECTION;
                    msg = "no free database connection";
                    return nullptr;
                }
            }
        }
        // Claimed before reap_idle() runs, which would otherwise be free to pick this very
        // connection for closing.
        got->in_use = true;
        reap_idle(pool, sub, to_close);
    }
    // Closed outside the lock, since close_conn() sends events. The slots stay marked in_use until
    // their handles are gone.
    for (Conn *c : to_close) {
        close_conn(pool, c);
        std::lock_guard<std::mutex> lk(pool->mu);
        c->in_use = false;
    }
    // Refused before the engine touches the mapping: an open connection
    // stays as it is and serves again once the file may be written.  (A new
    // one would share the mapping of the open ones.)
    code = Q_SQL_ERROR_NONE;
    // An open handle is asked for its own file name; a closed slot has only the configured path.
    msg = shm_unwritable(got->db != nullptr ? sqlite3_db_filename(got->db, "main") : sub.path.c_str());
    if (!msg.empty()) {
        code = Q_SQL_ERROR_READONLY;
        emit_simple(pool, got, Q_SQL_TRACE_TRANS_FAILURE, code, msg.c_str());
    } else if (got->db == nullptr) {
        code = open_conn(pool, sub, got, msg);
    }
    if (code != Q_SQL_ERROR_NONE) {
        std::lock_guard<std::mutex> lk(pool->mu);
        got->in_use = false;
        // Wakes all waiters, because both sets share cv and a single wake-up could reach one that
        // waits for the other set.
        pool->cv.notify_all();
        return nullptr;
    }
    return got;
}

void release(Q_sql_connpool_t *pool, Conn *c) {
    // Closed while still marked in_use, so no other thread can be given the broken handle. The
    // slot then becomes free without a handle.
    if (c->broken) {
        close_conn(pool, c);
    }
    std::lock_guard<std::mutex> lk(pool->mu);
    c->in_use = false;
    c->in_trans = false;
    c->query_running = false;
    c->query.clear();
    c->last_used_ms = Q_time_mono_ms();
    pool->cv.notify_all();
}

// Returns a statement from the cache, or compiles one and stores it there. The cache stays its
// owner, so callers reset it but do not finalize it. On null, rc says why; SQLITE_MISUSE is also
// used for a text that holds no statement or more than one.
sqlite3_stmt *prepare(Conn *c, const std::string &q, int &rc) {
    auto it = c->cache.find(q);
    if (it != c->cache.end()) {
        rc = SQLITE_OK;
        return it->second;
    }
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    rc = sqlite3_prepare_v2(c->db, q.c_str(), static_cast<int>(q.size()), &st, &tail);
    if (rc != SQLITE_OK) {
        return nullptr;
    }
    if (st == nullptr) { // only blanks or a comment
        rc = SQLITE_MISUSE;
        return nullptr;
    }
    // "SELECT 1; " passes, as only blanks and semicolons follow the statement. "SELECT 1; SELECT
    // 2" is refused.
    if (tail != nullptr && *tail != '\0') {
        // One statement per call; the rest would be silently ignored.
        for (const char *p = tail; *p != '\0'; p++) {
            if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') {
                sqlite3_finalize(st);
                rc = SQLITE_MISUSE;
                return nullptr;
            }
        }
    }
    // The whole cache can be thrown away here because run_stmt() resets its statement before it
    // returns, so none of the cached ones is halfway through its rows.
    if (c->cache.size() >= kStmtCacheMax) {
        for (auto &kv : c->cache) {
            sqlite3_finalize(kv.second);
        }
        c->cache.clear();
    }
    c->cache.emplace(q, st);
    return st;
}

// Records what Q_sql_connpool_trace_stalls() reads from other threads. The query text is copied
// under the lock, as those threads must not touch the caller's statement. Start and end both move
// last_activity_ms, so idle time counts from the end of the last statement.
void set_running(Q_sql_connpool_t *pool, Conn *c, const Q_sql_stmt_t *stmt, bool running) {
    std::lock_guard<std::mutex> lk(pool->mu);
    int64_t now = Q_time_mono_ms();
    c->query_running = running;
    c->last_activity_ms = now;
    if (running) {
        c->query_start_ms = now;
        c->query = stmt->query;
        c->rows = stmt->rows.size();
    } else {
        c->query.clear();
    }
}

// Runs stmt on c; in_trans tells whether a transaction is open around it.
// Returns the result and the raw engine code through rc_out.
Q_sql_error_t run_stmt(Q_sql_connpool_t *pool, Conn *c, Q_sql_stmt_t *stmt, bool in_trans, int &rc_out) {
    // Clears what an earlier run left but keeps the bound rows, so the same statement can run
    // again. The retry in Q_sql_connpool_execute() depends on this.
    stmt->col_names.clear();
    stmt->result.clear();
    stmt->cursor = 0;
    stmt->error.clear();
    stmt->affected = 0;

    unsigned flags;
    {
        std::lock_guard<std::mutex> lk(pool->mu);
        flags = pool->flags;
    }
    std::string values;
    Q_sql_trace_t ev{};
    ev.conn_id = c->id;
    ev.readonly = c->readonly;
    ev.query = stmt->query.c_str();
    ev.rows = stmt->rows.size();
    if ((flags & Q_SQL_POOL_TRACE_VALUES) != 0) {
        values = render_values(stmt->rows);
        // ev only points to this text and is used again for the finish event, so values has to
        // live until the end of the function.
        ev.values = values.c_str();
    }
    set_running(pool, c, stmt, true);
    ev.event = Q_SQL_TRACE_QUERY_START;
    emit(pool, ev);
    int64_t t0 = Q_time_mono_ms();

    Q_sql_error_t result = Q_SQL_ERROR_NONE;
    int rc = SQLITE_OK;
    std::string msg;
    bool wrapped = false;
    const char *wrap_ok = nullptr;
    const char *wrap_undo = nullptr;

    // Autocommit is on only outside a transaction, so here the engine has already rolled back by
    // itself. Running the statement now would commit its change alone, without the ones before it.
    if (in_trans && sqlite3_get_autocommit(c->db) != 0) {
        result = Q_SQL_ERROR_TRANSACTION;
        msg = "the transaction was aborted by the database; statement not run";
    }
    if (result == Q_SQL_ERROR_NONE && in_trans) {
        // Asked again before each statement of a transaction: the file may
        // have changed since the connection was handed out.
        msg = shm_unwritable(sqlite3_db_filename(c->db, "main"));
        if (!msg.empty()) {
            result = Q_SQL_ERROR_READONLY;
        }
    }
    sqlite3_stmt *st = nullptr;
    if (result == Q_SQL_ERROR_NONE) {
        st = prepare(c, stmt->query, rc);
        if (st == nullptr) {
            // prepare() sets SQLITE_MISUSE itself for such texts, so the handle's own message
            // would not describe the problem.
            msg = rc == SQLITE_MISUSE ? "not exactly one SQL statement" : sqlite3_errmsg(c->db);
            result = (rc & 0xff) == SQLITE_ERROR || rc == SQLITE_MISUSE ? Q_SQL_ERROR_QUERY : map_rc(rc);
        }
    }
    size_t nparams = st != nullptr ? static_cast<size_t>(sqlite3_bind_parameter_count(st)) : 0;
    if (result == Q_SQL_ERROR_NONE) {
        // Without bound rows the statement runs once with no values, so it must not have
        // parameters.
        if (stmt->rows.empty() && nparams != 0) {
            result = Q_SQL_ERROR_BIND;
            msg = "the statement expects " + std::to_string(nparams) + " values, none bound";
        }
        // The rows are checked before the first one runs, so a wrong count in the third row is
        // found while nothing has been changed yet.
        for (size_t r = 0; r < stmt->rows.size() && result == Q_SQL_ERROR_NONE; r++) {
            if (stmt->rows[r].size() != nparams) {
                result = Q_SQL_ERROR_BIND;
                msg = "row " + std::to_string(r + 1) + " has " + std::to_string(stmt->rows[r].size()) +
                      " values, the statement expects " + std::to_string(nparams);
            }
        }
    }
    // Several rows of a writing statement succeed or fail together: if the second of three breaks
    // a constraint, the first is undone as well. One row needs no wrapper, because the engine
    // makes a single statement atomic.
    if (result == Q_SQL_ERROR_NONE && stmt->rows.size() > 1 && sqlite3_stmt_readonly(st) == 0) {
        // All bound rows are one unit.
        if (in_trans) {
            // SQLite does not nest BEGIN, so a savepoint is used inside a transaction. Undoing it
            // leaves the transaction's earlier statements in place.
            rc = exec_simple(c->db, "SAVEPOINT q_rows");
            wrap_ok = "RELEASE q_rows";
            // ROLLBACK TO leaves the savepoint itself open, so it is released afterwards.
            wrap_undo = "ROLLBACK TO q_rows; RELEASE q_rows";
        } else {
            rc = exec_simple(c->db, "BEGIN IMMEDIATE");
            wrap_ok = "COMMIT";
            wrap_undo = "ROLLBACK";
        }
        if (rc != SQLITE_OK) {
            msg = sqlite3_errmsg(c->db);
            result = map_rc(rc);
        } else {
            // Set only once the wrapper is open, so a BEGIN that failed is not followed by a
            // ROLLBACK.
            wrapped = true;
        }
    }
    if (result == Q_SQL_ERROR_NONE) {
        size_t runs = stmt->rows.empty() ? 1 : stmt->rows.size();
        int ncols = sqlite3_column_count(st);
        for (int i = 0; i < ncols; i++) {
            const char *n = sqlite3_column_name(st, i);
            stmt->col_names.emplace_back(n != nullptr ? n : "");
        }
        for (size_t r = 0; r < runs && result == Q_SQL_ERROR_NONE; r++) {
            // The engine refuses to bind values to a statement that was stepped and not reset.
            // Clearing keeps values of an earlier row or call out of this run.
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
            if (!stmt->rows.empty()) {
                const Row &row = stmt->rows[r];
                for (size_t i = 0; i < row.size() && rc == SQLITE_OK; i++) {
                    int idx = static_cast<int>(i + 1);
                    const Value &v = row[i];
                    if (v.kind == Value::Int) {
                        rc = sqlite3_bind_int64(st, idx, v.i);
                    } else if (v.kind == Value::Text) {
                        // The length is passed along, so text with zero bytes in it is bound
                        // whole. SQLITE_TRANSIENT makes the engine take its own copy.
                        rc = sqlite3_bind_text64(st, idx, v.s.data(), v.s.size(), SQLITE_TRANSIENT,
                                                 SQLITE_UTF8);
                    } else {
                        rc = sqlite3_bind_null(st, idx);
                    }
                }
                if (rc != SQLITE_OK) {
                    msg = sqlite3_errmsg(c->db);
                    result = Q_SQL_ERROR_BIND;
                    break;
                }
            }
            for (;;) {
                rc = sqlite3_step(st);
                if (rc == SQLITE_ROW) {
                    // The result rows of all runs are collected in one list, in the order of the
                    // bound rows.
                    Row out;
                    out.reserve(static_cast<size_t>(ncols));
                    for (int i = 0; i < ncols; i++) {
                        Value v;
                        int t = sqlite3_column_type(st, i);
                        if (t == SQLITE_INTEGER) {
                            v.kind = Value::Int;
                            v.i = sqlite3_column_int64(st, i);
                            // Integers get a text form as well, so s can be read for every value
                            // that is not NULL.
                            v.s = std::to_string(v.i);
                        } else if (t != SQLITE_NULL) {
                            // Real numbers and blobs come this way too and are kept as the text
                            // form the engine gives for them.
                            v.kind = Value::Text;
                            const unsigned char *p = sqlite3_column_text(st, i);
                            // Asked after sqlite3_column_text(), since that call may convert the
                            // value and change its length.
                            int n = sqlite3_column_bytes(st, i);
                            v.s.assign(reinterpret_cast<const char *>(
                                           p != nullptr ? p : reinterpret_cast<const unsigned char *>("")),
                                       static_cast<size_t>(n));
                        }
                        out.push_back(std::move(v));
                    }
                    stmt->result.push_back(std::move(out));
                    continue;
                }
                break;
            }
            if (rc == SQLITE_DONE) {
                // Put back to SQLITE_OK because the bind loop of the next row runs only while rc
                // has that value.
                rc = SQLITE_OK;
                stmt->affected += sqlite3_changes64(c->db);
            } else {
                // Taken before the reset and the undo further down, which can replace the handle's
                // message.
                msg = sqlite3_errmsg(c->db);
                result = map_rc(rc);
                if (result == Q_SQL_ERROR_NONE) {
                    result = Q_SQL_ERROR_UNKNOWN;
                }
            }
        }
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    if (wrapped) {
        if (result == Q_SQL_ERROR_NONE) {
            // The COMMIT or RELEASE can fail too, for instance on a full disk. The wrapper is then
            // undone, and rc takes the new code so that the check for a fatal error at the end
            // sees it.
            int wrc = exec_simple(c->db, wrap_ok);
            if (wrc != SQLITE_OK) {
                msg = sqlite3_errmsg(c->db);
                result = map_rc(wrc);
                rc = wrc;
                exec_simple(c->db, wrap_undo);
            }
        } else {
            exec_simple(c->db, wrap_undo);
        }
    }
    if (result != Q_SQL_ERROR_NONE) {
        // A failed statement shows none of its rows, even if some had already been read.
        stmt->result.clear();
        stmt->affected = 0;
        stmt->error = msg;
    }
    rc_out = rc;
    set_running(pool, c, stmt, false);

    ev.event = Q_SQL_TRACE_QUERY_EXECUTED;
    ev.duration_ms = Q_time_mono_ms() - t0;
    ev.error = result;
    ev.error_text = result != Q_SQL_ERROR_NONE ? stmt->error.c_str() : nullptr;
    emit(pool, ev);
    if (result != Q_SQL_ERROR_NONE && conn_fatal(rc)) {
        // Only marked here, as the caller still holds the connection. A transaction keeps it until
        // its end, and release() then closes it.
        c->broken = true;
        emit_simple(pool, c, Q_SQL_TRACE_CONN_FAILURE, result, stmt->error.c_str());
    } else if (result != Q_SQL_ERROR_NONE && driver_fault(rc)) {
        emit_simple(pool, c, Q_SQL_TRACE_DRIVER_ERROR, result, stmt->error.c_str());
    }
    return result;
}

// Begin/commit/rollback with their start and finish events.
Q_sql_error_t trans_step(Q_sql_connpool_t *pool, Conn *c, const char *sql, int ev_start, std::string &msg) {
    // The finish event is taken to be ev_start + 1, so the start and finish constants of BEGIN,
    // COMMIT and ROLLBACK must stay neighbours in value.
    emit_simple(pool, c, ev_start);
    int rc = exec_simple(c->db, sql);
    Q_sql_error_t e = map_rc(rc);
    if (rc != SQLITE_OK && e == Q_SQL_ERROR_NONE) {
        e = Q_SQL_ERROR_TRANSACTION;
    }
    if (e != Q_SQL_ERROR_NONE) {
        msg = sqlite3_errmsg(c->db);
    }
    emit_simple(pool, c, ev_start + 1, e, e != Q_SQL_ERROR_NONE ? msg.c_str() : nullptr);
    if (e != Q_SQL_ERROR_NONE) {
        emit_simple(pool, c, Q_SQL_TRACE_TRANS_FAILURE, e, msg.c_str());
        if (conn_fatal(rc)) {
            c->broken = true;
            emit_simple(pool, c, Q_SQL_TRACE_CONN_FAILURE, e, msg.c_str());
        }
    }
    return e;
}

// Makes closed slots only; start_sub() or acquire() opens them later.
void add_conns(Sub &sub, size_t n, bool readonly) {
    for (size_t i = 0; i < n; i++) {
        auto c = std::make_unique<Conn>();
        c->id = g_next_conn_id.fetch_add(1);
        c->readonly = readonly;
        sub.conns.push_back(std::move(c));
    }
}

Q_sql_error_t integrity_check(sqlite3 *db, std::string &msg) {
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        msg = sqlite3_errmsg(db);
        return map_rc(rc);
    }
    std::string found;
    // A sound database gives the single row "ok", otherwise there is a row for each problem found.
    // These are joined with "; ", so anything but exactly "ok" means damage.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char *t = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        if (!found.empty()) {
            found += "; ";
        }
        found += t != nullptr ? t : "";
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        msg = sqlite3_errmsg(db);
        return map_rc(rc);
    }
    if (found != "ok") {
        msg = "integrity check failed: " + found;
        return Q_SQL_ERROR_CORRUPT;
    }
    return Q_SQL_ERROR_NONE;
}

// Opens the first connection, or all of them with prespawn, so a bad path is reported by the start
// and not by the first query. Handles left open by an earlier start that failed are used again.
// The caller must not hold mu.
bool start_sub(Q_sql_connpool_t *pool, Sub &sub, bool prespawn, char *err, size_t errlen) {
    size_t n = prespawn ? sub.conns.size() : 1;
    for (size_t i = 0; i < n; i++) {
        Conn *c = sub.conns[i].get();
        {
            std::lock_guard<std::mutex> lk(pool->mu);
            c->in_use = true;
        }
        std::string msg;
        Q_sql_error_t e = c->db == nullptr ? open_conn(pool, sub, c, msg) : Q_SQL_ERROR_NONE;
        // Checked on the first connection only, as the others of the set open the same file.
        if (e == Q_SQL_ERROR_NONE && i == 0 && sub.integrity) {
            e = integrity_check(c->db, msg);
            if (e != Q_SQL_ERROR_NONE) {
                msg = "'" + sub.path + "': " + msg;
                close_conn(pool, c);
            }
        }
        {
            std::lock_guard<std::mutex> lk(pool->mu);
            c->in_use = false;
            c->last_used_ms = Q_time_mono_ms();
        }
        if (e != Q_SQL_ERROR_NONE) {
            set_err(err, errlen, "%s", msg.c_str());
            return false;
        }
    }
    return true;
}

void copy_out(char *err, size_t errlen, const std::string &msg) {
    // Leaves a message that is already there, such as the callback's own. The caller's buffer
    // therefore has to begin as an empty string for a text from here to appear.
    if (err != nullptr && errlen != 0 && err[0] == '\0' && !msg.empty()) {
        set_err(err, errlen, "%s", msg.c_str());
    }
}

} // namespace

extern "C" {

// USER_SUCCESS counts as success, so a transaction callback can return it, have its work committed
// and still tell its caller something other than NONE.
Q_API bool Q_sql_error_is_error(Q_sql_error_t err) {
    return err != Q_SQL_ERROR_NONE && err != Q_SQL_ERROR_USER_SUCCESS;
}

// Returns constant text that must not be freed. A number outside the list gives UNKNOWN_CODE,
// which is different from the real error UNKNOWN.
Q_API const char *Q_sql_error_string(Q_sql_error_t err) {
    switch (err) {
    case Q_SQL_ERROR_NONE:
        return "NONE";
    case Q_SQL_ERROR_UNKNOWN:
        return "UNKNOWN";
    case Q_SQL_ERROR_INVALID_USE:
        return "INVALID_USE";
    case Q_SQL_ERROR_UNSUPPORTED:
        return "UNSUPPORTED";
    case Q_SQL_ERROR_CONNECT:
        return "CONNECT";
    case Q_SQL_ERROR_NO_CONNECTION:
        return "NO_CONNECTION";
    case Q_SQL_ERROR_QUERY:
        return "QUERY";
    case Q_SQL_ERROR_BIND:
        return "BIND";
    case Q_SQL_ERROR_BUSY:
        return "BUSY";
    case Q_SQL_ERROR_IO:
        return "IO";
    case Q_SQL_ERROR_CORRUPT:
        return "CORRUPT";
    case Q_SQL_ERROR_CONSTRAINT_VIOLATION:
        return "CONSTRAINT_VIOLATION";
    case Q_SQL_ERROR_TRANSACTION:
        return "TRANSACTION";
    case Q_SQL_ERROR_READONLY:
        return "READONLY";
    case Q_SQL_ERROR_NOMEM:
        return "NOMEM";
    case Q_SQL_ERROR_TYPE:
        return "TYPE";
    case Q_SQL_ERROR_CALLBACK:
        return "CALLBACK";
    case Q_SQL_ERROR_USER_SUCCESS:
        return "USER_SUCCESS";
    case Q_SQL_ERROR_USER_FAILURE:
        return "USER_FAILURE";
    default:
        return "UNKNOWN_CODE";
    }
}

// Uses the same parser as the pool, so quoting works alike. Keys are compared without regard to
// case, and the first match counts. A string that cannot be parsed gives NULL, just like a missing
// key.
Q_API char *Q_sql_conn_str_value(const char *conn_str, const char *key) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string why;
    if (conn_str == nullptr || key == nullptr || !split_pairs(conn_str, pairs, why)) {
        return nullptr;
    }
    for (const auto &kv : pairs) {
        if (strcasecmp(kv.first.c_str(), key) == 0) {
            return corlane::dup_str(kv.second);
        }
    }
    return nullptr;
}

// Checks the options and lays out the slots but does not touch the database; a file that cannot be
// opened shows up at the start. Exceptions become an error message, as they must not pass through
// a C interface.
Q_API Q_sql_connpool_t *Q_sql_connpool_create(const char *type, const char *conn_str, const char *user,
                                              const char *password, size_t num_conns, unsigned flags,
                                              char *err, size_t errlen) {
    (void)user;
    (void)password;
    try {
        if (type == nullptr || strcasecmp(type, "sqlite") != 0) {
            set_err(err, errlen, "unsupported database type '%s' (only sqlite is available)",
                    type != nullptr ? type : "");
            return nullptr;
        }
        auto pool = std::make_unique<Q_sql_connpool>();
        if (!parse_conn_str(conn_str, pool->main, err, errlen)) {
            return nullptr;
        }
        pool->flags = flags;
        // A count of 0 gives the default of two connections.
        add_conns(pool->main, num_conns == 0 ? 2 : num_conns, false);
        return pool.release();
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return nullptr;
    }
}

Q_API bool Q_sql_connpool_add_readonly(Q_sql_connpool_t *pool, const char *conn_str, size_t num_conns,
                                       char *err, size_t errlen) {
    if (pool == nullptr) {
        set_err(err, errlen, "no pool");
        return false;
    }
    try {
        std::lock_guard<std::mutex> lk(pool->mu);
        // Once the pool is started, other threads use ro without the lock, so it can only be added
        // before that, and only once.
        if (pool->started || pool->ro) {
            set_err(err, errlen,
                    pool->started ? "the pool is already started" : "the pool has a read-only pool");
            return false;
        }
        auto sub = std::make_unique<Sub>();
        sub->readonly = true;
        if (!parse_conn_str(conn_str, *sub, err, errlen)) {
            return false;
        }
        add_conns(*sub, num_conns == 0 ? 2 : num_conns, true);
        pool->ro = std::move(sub);
        return true;
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return false;
    }
}

// Negative values count as 0. An idle time of 0 turns off the closing of idle connections, and a
// fallback of 0 sends a read to the read-only set as soon as the main one has nothing free.
Q_API void Q_sql_connpool_set_timeouts(Q_sql_connpool_t *pool, int64_t reconnect, int64_t idle,
                                       int64_t fallback) {
    if (pool == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(pool->mu);
    pool->reconnect_s = reconnect < 0 ? 0 : reconnect;
    pool->idle_s = idle < 0 ? 0 : idle;
    pool->fallback_s = fallback < 0 ? 0 : fallback;
}

Q_API void Q_sql_connpool_set_trace_cb(Q_sql_connpool_t *pool, Q_sql_trace_cb cb, void *arg) {
    if (pool == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(pool->mu);
    pool->trace_cb = cb;
    pool->trace_arg = arg;
}

// Starting a pool that already runs succeeds and changes nothing. Until started is set at the very
// end, acquire() turns callers away, so nobody meets a pool of which only one set is open.
Q_API bool Q_sql_connpool_start(Q_sql_connpool_t *pool, char *err, size_t errlen) {
    if (pool == nullptr) {
        set_err(err, errlen, "no pool");
        return false;
    }
    try {
        {
            std::lock_guard<std::mutex> lk(pool->mu);
            if (pool->started) {
                return true;
            }
        }
        // The lock is not held from here on, because start_sub() and open_conn() take it
        // themselves.
        bool prespawn = (pool->flags & Q_SQL_POOL_PRESPAWN) != 0;
        if (!start_sub(pool, pool->main, prespawn, err, errlen)) {
            return false;
        }
        if (pool->ro && !start_sub(pool, *pool->ro, prespawn, err, errlen)) {
            // The main set had already started; it is closed again so that a failed start does not
            // keep its file open.
            for (auto &c : pool->main.conns) {
                close_conn(pool, c.get());
            }
            return false;
        }
        std::lock_guard<std::mutex> lk(pool->mu);
        pool->started = true;
        return true;
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return false;
    }
}

// Reports connections whose statement or transaction has passed a limit; a limit of 0 or less
// turns that kind off. Nothing is remembered between calls, so a stall that lasts is reported
// again each time. One connection can cause two events, for example a long query inside a long
// transaction.
Q_API void Q_sql_connpool_trace_stalls(Q_sql_connpool_t *pool, int64_t query_s, int64_t idle_s,
                                       int64_t open_s) {
    if (pool == nullptr) {
        return;
    }
    struct Snap {
        uint64_t id;
        bool readonly;
        bool running;
        int64_t run_ms;
        bool in_trans;
        int64_t idle_ms;
        int64_t open_ms;
        std::string query;
        size_t rows;
    };
    // The values are copied under the lock and the events sent afterwards: emit() locks mu itself,
    // and a connection's query text can change as soon as the lock is gone.
    std::vector<Snap> snaps;
    try {
        std::lock_guard<std::mutex> lk(pool->mu);
        int64_t now = Q_time_mono_ms();
        auto take = [&](Sub &sub) {
            for (auto &c : sub.conns) {
                // A connection that is in use but only being opened or closed is skipped, as it
                // has neither a statement nor a transaction to time.
                if (!c->in_use || !(c->in_trans || c->query_running)) {
                    continue;
                }
                snaps.push_back(Snap{c->id, c->readonly, c->query_running, now - c->query_start_ms,
                                     c->in_trans, now - c->last_activity_ms, now - c->trans_start_ms,
                                     c->query, c->rows});
            }
        };
        take(pool->main);
        if (pool->ro) {
            take(*pool->ro);
        }
    } catch (...) {
        return;
    }
    for (const Snap &s : snaps) {
        Q_sql_trace_t ev{};
        ev.conn_id = s.id;
        ev.readonly = s.readonly;
        // With query_s = 5, a run of 5000 ms is not yet a stall and one of 5001 ms is. run_ms
        // means something only while a statement is running.
        if (query_s > 0 && s.running && s.run_ms > query_s * 1000) {
            ev.event = Q_SQL_TRACE_QUERY_STALL;
            ev.duration_ms = s.run_ms;
            ev.query = s.query.c_str();
            ev.rows = s.rows;
            emit(pool, ev);
        }
        if (idle_s > 0 && s.in_trans && !s.running && s.idle_ms > idle_s * 1000) {
            Q_sql_trace_t e2{};
            e2.conn_id = s.id;
            e2.readonly = s.readonly;
            e2.event = Q_SQL_TRACE_TRANS_IDLE_STALL;
            e2.idle_ms = s.idle_ms;
            e2.open_ms = s.open_ms;
            emit(pool, e2);
        }
        if (open_s > 0 && s.in_trans && s.open_ms > open_s * 1000) {
            Q_sql_trace_t e3{};
            e3.conn_id = s.id;
            e3.readonly = s.readonly;
            e3.event = Q_SQL_TRACE_TRANS_LONG_STALL;
            e3.open_ms = s.open_ms;
            e3.query = s.running ? s.query.c_str() : nullptr;
            e3.rows = s.running ? s.rows : 0;
            emit(pool, e3);
        }
    }
}

// Waits until no connection is in use, then closes them and frees the pool. It must not be called
// from a transaction callback: that connection is given back only after the callback returns, so
// the wait would not end. No other thread may use the pool afterwards.
Q_API void Q_sql_connpool_destroy(Q_sql_connpool_t *pool) {
    if (pool == nullptr) {
        return;
    }
    {
        std::unique_lock<std::mutex> lk(pool->mu);
        auto busy = [&] {
            for (auto &c : pool->main.conns) {
                if (c->in_use) {
                    return true;
                }
            }
            if (pool->ro) {
                for (auto &c : pool->ro->conns) {
                    if (c->in_use) {
                        return true;
                    }
                }
            }
            return false;
        };
        pool->cv.wait(lk, [&] { return !busy(); });
        pool->started = false;
    }
    for (auto &c : pool->main.conns) {
        close_conn(pool, c.get());
    }
    if (pool->ro) {
        for (auto &c : pool->ro->conns) {
            close_conn(pool, c.get());
        }
    }
    delete pool;
}

// Runs on the transaction's own connection and does not retry, since a new connection would lack
// the transaction's earlier work. The text of a failure is remembered, and a later success does
// not clear it.
Q_API Q_sql_error_t Q_sql_trans_execute(Q_sql_trans_t *trans, Q_sql_stmt_t *stmt) {
    if (trans == nullptr || stmt == nullptr) {
        return Q_SQL_ERROR_INVALID_USE;
    }
    try {
        int rc = SQLITE_OK;
        Q_sql_error_t e = run_stmt(trans->pool, trans->conn, stmt, true, rc);
        if (e != Q_SQL_ERROR_NONE) {
            trans->stmt_err = e;
            trans->stmt_err_text = stmt->error;
        }
        return e;
    } catch (...) {
        return Q_SQL_ERROR_NOMEM;
    }
}

// Borrows a connection for one statement. A SELECT may go to the read-only set if there is one;
// other statements go to the main set and wait there as long as needed.
Q_API Q_sql_error_t Q_sql_connpool_execute(Q_sql_connpool_t *pool, Q_sql_stmt_t *stmt) {
    if (pool == nullptr || stmt == nullptr) {
        return Q_SQL_ERROR_INVALID_USE;
    }
    try {
        unsigned flags;
        int64_t fallback_ms;
        bool has_ro;
        {
            std::lock_guard<std::mutex> lk(pool->mu);
            flags = pool->flags;
            fallback_ms = pool->fallback_s * 1000;
            has_ro = pool->ro != nullptr;
        }
        bool is_read = starts_with_word(stmt->query, "SELECT");
        for (int attempt = 0;; attempt++) {
            Q_sql_error_t code = Q_SQL_ERROR_NONE;
            std::string msg;
            Conn *c = nullptr;
            Sub *sub = &pool->main;
            // With load balancing, reads go straight to the read-only set and do not fall back to
            // the main one.
            if (has_ro && is_read && (flags & Q_SQL_POOL_LOAD_BALANCE) != 0) {
                sub = pool->ro.get();
                c = acquire(pool, *sub, -1, code, msg);
            } else if (has_ro && is_read) {
                c = acquire(pool, pool->main, fallback_ms, code, msg);
                // Only NO_CONNECTION, meaning no free connection within the fallback time or a
                // reconnect pause, leads to the read-only set. Other failures of the main set are
                // returned as they are.
                if (c == nullptr && code == Q_SQL_ERROR_NO_CONNECTION) {
                    sub = pool->ro.get();
                    c = acquire(pool, *sub, -1, code, msg);
                    if (c != nullptr) {
                        emit_simple(pool, c, Q_SQL_TRACE_FALLBACK);
                    }
                }
            } else {
                c = acquire(pool, pool->main, -1, code, msg);
            }
            if (c == nullptr) {
                stmt->error = msg;
                return code;
            }
            int rc = SQLITE_OK;
            Q_sql_error_t e = run_stmt(pool, c, stmt, false, rc);
            // Read before release(), which closes a broken handle and clears the flag; after that
            // another thread may own the slot.
            bool lost = c->broken;
            release(pool, c);
            // Tried again once at most, and only when the connection was lost. The broken handle
            // is closed by now, so the second try gets another connection or a newly opened one.
            if (e != Q_SQL_ERROR_NONE && lost && attempt == 0 && (flags & Q_SQL_POOL_NO_AUTORETRY) == 0) {
                continue;
            }
            return e;
        }
    } catch (...) {
        return Q_SQL_ERROR_NOMEM;
    }
}

// Runs cb between BEGIN and COMMIT or ROLLBACK on a connection of the main set; the value cb
// returns decides which. A failed commit replaces that value with its own error. Once a connection
// has been taken, the ways out lead through release().
Q_API Q_sql_error_t Q_sql_trans_process(Q_sql_connpool_t *pool, int isolation, Q_sql_trans_cb cb, void *user,
                                        char *err, size_t errlen) {
    if (pool == nullptr || cb == nullptr) {
        set_err(err, errlen, "no pool or no callback");
        return Q_SQL_ERROR_INVALID_USE;
    }
    Conn *c = nullptr;
    try {
        Q_sql_error_t code = Q_SQL_ERROR_NONE;
        std::string msg;
        c = acquire(pool, pool->main, -1, code, msg);
        if (c == nullptr) {
            set_err(err, errlen, "%s", msg.c_str());
            return code;
        }
        // DEFERRED takes the write lock at the first write, IMMEDIATE right at BEGIN, so there a
        // conflict with another writer shows up before the callback has done any work.
        const char *begin =
            (isolation == Q_SQL_ISOLATION_READ_UNCOMMITTED || isolation == Q_SQL_ISOLATION_READ_COMMITTED)
                ? "BEGIN DEFERRED"
                : "BEGIN IMMEDIATE";
        {
            std::lock_guard<std::mutex> lk(pool->mu);
            // Set before BEGIN, so the time spent waiting for the database lock counts towards the
            // transaction's length in the stall check.
            c->in_trans = true;
            c->trans_start_ms = Q_time_mono_ms();
            c->last_activity_ms = c->trans_start_ms;
        }
        code = trans_step(pool, c, begin, Q_SQL_TRACE_BEGIN_START, msg);
        if (code != Q_SQL_ERROR_NONE) {
            set_err(err, errlen, "cannot begin a transaction: %s", msg.c_str());
            release(pool, c);
            return code;
        }
        Q_sql_trans_t trans;
        trans.pool = pool;
        trans.conn = c;
        Q_sql_error_t r;
        try {
            r = cb(&trans, user, err, errlen);
        } catch (...) {
            // An exception from the callback is treated as an error it returned and leads to the
            // rollback below.
            r = Q_SQL_ERROR_CALLBACK;
            copy_out(err, errlen, "the transaction callback threw an exception");
        }
        // Tells whether the transaction still exists. If not, COMMIT and ROLLBACK would both fail,
        // so the branches below handle that case without them.
        bool aborted = sqlite3_get_autocommit(c->db) != 0;
        if (!Q_sql_error_is_error(r) && aborted) {
            // The engine already rolled back (disk full, I/O error, ...):
            // nothing of the callback's work is in the database.
            r = Q_SQL_ERROR_TRANSACTION;
            copy_out(err, errlen,
                     trans.stmt_err_text.empty() ? std::string("the transaction was aborted")
                                                 : trans.stmt_err_text);
            emit_simple(pool, c, Q_SQL_TRACE_TRANS_FAILURE, r, "the transaction was aborted by the database");
        } else if (!Q_sql_error_is_error(r)) {
            // And once more before the commit, which writes to the mapping.
            msg = shm_unwritable(sqlite3_db_filename(c->db, "main"));
            Q_sql_error_t ce = Q_SQL_ERROR_READONLY;
            if (msg.empty()) {
                ce = trans_step(pool, c, "COMMIT", Q_SQL_TRACE_COMMIT_START, msg);
            } else {
                emit_simple(pool, c, Q_SQL_TRACE_TRANS_FAILURE, ce, msg.c_str());
            }
            if (ce != Q_SQL_ERROR_NONE) {
                // A commit can fail and leave the transaction open, for instance when the database
                // is busy. Without the rollback, the next user of this connection would work
                // inside it. The separate string keeps the reason of the failed commit in msg.
                if (c->db != nullptr && sqlite3_get_autocommit(c->db) == 0) {
                    std::string ignored;
                    trans_step(pool, c, "ROLLBACK", Q_SQL_TRACE_ROLLBACK_START, ignored);
                }
                copy_out(err, errlen, "commit failed: " + msg);
                r = ce;
            }
        } else {
            if (!aborted) {
                std::string rmsg;
                trans_step(pool, c, "ROLLBACK", Q_SQL_TRACE_ROLLBACK_START, rmsg);
            } else {
                // The engine has already rolled back, so no ROLLBACK is sent. The pair of events
                // still goes out, so that the trace shows an end for this transaction.
                emit_simple(pool, c, Q_SQL_TRACE_ROLLBACK_START);
                emit_simple(pool, c, Q_SQL_TRACE_ROLLBACK_FINISH);
            }
            // USER_FAILURE is the callback's own decision, so the text of an earlier failed
            // statement is not offered as the reason.
            if (r != Q_SQL_ERROR_USER_FAILURE) {
                copy_out(err, errlen, trans.stmt_err_text);
            }
        }
        release(pool, c);
        return r;
    } catch (...) {
        if (c != nullptr) {
            // c is null when acquire() itself threw. Otherwise an open transaction is ended first,
            // here without trace events, as the connection must not go back with one.
            if (c->db != nullptr && sqlite3_get_autocommit(c->db) == 0) {
                exec_simple(c->db, "ROLLBACK");
            }
            release(pool, c);
        }
        set_err(err, errlen, "out of memory");
        return Q_SQL_ERROR_NOMEM;
    }
}

Q_API Q_sql_connpool_t *Q_sql_trans_pool(Q_sql_trans_t *trans) {
    return trans == nullptr ? nullptr : trans->pool;
}

} // extern "C"

// Used by the schema helpers: run a statement on a transaction or the pool.
Q_sql_error_t corlane_sql_run(Q_sql_connpool_t *pool, Q_sql_trans_t *trans, Q_sql_stmt_t *stmt) {
    // pool is not looked at when trans is given, because the transaction already holds its
    // connection.
    return trans != nullptr ? Q_sql_trans_execute(trans, stmt) : Q_sql_connpool_execute(pool, stmt);
}
