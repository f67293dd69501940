/* The local database: pool, schema, upgrades, trace, stall watch, clean-up. */
#include "core/db.h"
#include "core/auth_brake.h"

#include "core/keystore.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "core/startup.h"
#include "core/stored_money.h"
#include "core/stored_trans.h"
#include "core/txn_money.h"
#include "core/util.h"

#include <corlane/clock.h>
#include <corlane/fs.h>
#include <corlane/list.h>
#include <corlane/rand.h>
#include <corlane/text.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

Q_sql_connpool_t *db_conn = nullptr;
Q_threadpool_t *db_tpool = nullptr;
Q_threadpool_parent_t *db_tpool_parent = nullptr;
std::atomic<int16_t> db_quorvanid{0};

namespace {

constexpr int64_t day_s = 86400;
constexpr int64_t user_idle_s = 7776000;     // 90 days
constexpr int64_t terminal_idle_s = 2592000; // 30 days

std::atomic<bool (*)(void)> pending_check{nullptr};

std::mutex hook_mutex;
std::function<void(int, const char *)> step_hook;
std::function<void(uint32_t, const std::string &)> log_hook;
std::string cleanup_error;

void db_log(uint32_t tag, uint64_t id, int id_type, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void db_log(uint32_t tag, uint64_t id, int id_type, const char *fmt, ...) {
    std::function<void(uint32_t, const std::string &)> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = log_hook;
    }
    // Every statement is traced: a line nobody takes is not formatted.
    if (!hook && (o_logging_level() & tag) == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(line.data(), line.size() + 1, fmt, ap2);
    va_end(ap2);
    o_logging_log(tag, id, id_type, "%s", line.c_str());
    if (hook)
        hook(tag, line);
}

using ordanel::sql::seterr;
using ordanel::sql::Stmt;
using ordanel::sql::stmt;

using ordanel::util::QStr;

/* ---- table layouts ----------------------------------------------------- */

struct col_t {
    const char *name;
    Q_sql_coltype_t type;
    size_t len;
};
struct layout_t {
    const char *name;
    std::vector<col_t> cols;
    std::vector<const char *> pk;
};

constexpr Q_sql_coltype_t I16 = Q_SQL_COL_INT16;
constexpr Q_sql_coltype_t I32 = Q_SQL_COL_INT32;
constexpr Q_sql_coltype_t I64 = Q_SQL_COL_INT64;
constexpr Q_sql_coltype_t TXT = Q_SQL_COL_TEXT;

/* Schema 1.7, in creation order. */
const std::vector<layout_t> &schema_17() {
    static const std::vector<layout_t> tables = {
        {"quorvan", {{"id", I16, 0}, {"host", TXT, 128}}, {"id"}},
        {"qcommand",
         {{"quorvanid", I16, 0}, {"command", TXT, 32}, {"data", TXT, 524288000}, {"next_pull_ts", I64, 0}},
         {"quorvanid", "command"}},
        {"user",
         {{"id", I32, 0},
          {"auth_type", I32, 0},
          {"username", TXT, 128},
          {"profile_id", TXT, 128},
          {"quorvanid", I16, 0},
          {"password_hash", TXT, 256},
          {"next_pull_ts", I64, 0},
          {"last_seen_ts", I64, 0}},
         {"id", "quorvanid"}},
        {"command", {{"userid", I32, 0}, {"command", TXT, 32}, {"data", TXT, 65536}}, {"userid", "command"}},
        {"terminal",
         {{"sid", TXT, 64},
          {"loadid", TXT, 128},
          {"loas", TXT, 8192},
          {"userid", I32, 0},
          {"next_loadid_ts", I64, 0},
          {"next_e2e_ts", I64, 0},
          {"next_dt_ts", I64, 0},
          {"last_open_ts", I64, 0}},
         {"sid"}},
        {"tcommand", {{"sid", TXT, 64}, {"command", TXT, 32}, {"data", TXT, 65536}}, {"sid", "command"}},
        {"loadid_info",
         {{"userid", I32, 0}, {"loas_hash", TXT, 128}, {"loadid", TXT, 128}, {"load_config", TXT, 1024}},
         {"userid", "loas_hash", "loadid"}},
        {"ld", {{"loadid", TXT, 128}, {"command", TXT, 32}, {"data", TXT, 65536}}, {"loadid", "command"}},
        {"ld_meta", {{"loadid", TXT, 128}, {"last_use_ts", I64, 0}}, {"loadid"}},
        {"stored_keys",
         {{"userid", I32, 0},
          {"pubkey", TXT, 10240},
          {"pubkeyid", TXT, 64},
          {"pubkey_type", TXT, 64},
          {"next_pull_ts", I64, 0}},
         {"userid"}},
        {"stored_trans",
         {{"o_ttid", I64, 0}, {"userid", I32, 0}, {"key", TXT, 32}, {"val", TXT, 65536}},
         {"o_ttid", "userid", "key"}},
        {"stored_trans_meta",
         {{"o_ttid", I64, 0},
          {"userid", I32, 0},
          {"stored_ts", I64, 0},
          {"last_send_ts", I64, 0},
          {"amount", I64, 0},
          {"type", I64, 0}},
         {"o_ttid", "userid"}},
        {"stored_response",
         {{"o_ttid", I64, 0}, {"userid", I32, 0}, {"key", TXT, 32}, {"val", TXT, 65536}, {"type", I64, 0}},
         {"o_ttid", "userid", "key", "type"}},
        {"stored_response_meta",
         {{"o_ttid", I64, 0}, {"ttid", I64, 0}, {"userid", I32, 0}, {"stored_ts", I64, 0}},
         {"o_ttid", "userid"}},
        {"misc", {{"key", TXT, 32}, {"val", TXT, 256}}, {"key"}},
    };
    return tables;
}

const layout_t &table_17(const char *name) {
    for (const layout_t &t : schema_17())
        if (strcmp(t.name, name) == 0)
            return t;
    abort(); // a name of this file's own tables
}

/* Older layouts that upgrade steps rebuild from. */
const layout_t stored_response_11 = {
    "stored_response",
    {{"o_ttid", I64, 0}, {"userid", I32, 0}, {"key", TXT, 32}, {"val", TXT, 65536}},
    {"o_ttid", "userid", "key"}};
const layout_t terminal_12 = {"terminal",
                              {{"sid", TXT, 64},
                               {"loadid", TXT, 128},
                               {"loas", TXT, 8192},
                               {"next_loadid_ts", I64, 0},
                               {"next_e2e_ts", I64, 0},
                               {"next_dt_ts", I64, 0},
                               {"last_open_ts", I64, 0}},
                              {"sid"}};
const layout_t user_15 = {"user",
                          {{"id", I32, 0},
                           {"username", TXT, 128},
                           {"quorvanid", I16, 0},
                           {"password_hash", TXT, 256},
                           {"next_pull_ts", I64, 0},
                           {"last_seen_ts", I64, 0}},
                          {"id", "quorvanid"}};
const layout_t user_16 = {"user",
                          {{"id", I32, 0},
                           {"auth_type", I32, 0},
                           {"username", TXT, 128},
                           {"quorvanid", I16, 0},
                           {"password_hash", TXT, 256},
                           {"next_pull_ts", I64, 0},
                           {"last_seen_ts", I64, 0}},
                          {"id", "quorvanid"}};

/* CREATE TABLE of a layout under a name (trans may be NULL: on the pool). */
Q_sql_error_t create_table(Q_sql_trans_t *trans, const char *name, const layout_t &l, char *err,
                           size_t errlen) {
    Q_sql_table_t *t = Q_sql_table_create(db_conn, name);
    if (t == nullptr) {
        seterr(err, errlen, "cannot describe table");
        return Q_SQL_ERROR_INVALID_USE;
    }
    bool ok = true;
    for (const col_t &c : l.cols)
        ok = ok && Q_sql_table_add_col(t, c.name, c.type, c.len);
    for (const char *k : l.pk)
        ok = ok && Q_sql_table_add_pk_col(t, k);
    Q_sql_error_t rc = Q_SQL_ERROR_INVALID_USE;
    if (ok)
        rc = Q_sql_table_execute(t, trans, err, errlen);
    else
        seterr(err, errlen, "cannot describe table");
    Q_sql_table_destroy(t);
    return rc;
}

/* A random database id, 0 to 2^63 - 1, as text.  It is logged at every
 * start ("DB ID"): its digits never read as a card number, which a scan of
 * the logs would report. */
std::string new_db_id() {
    char buf[32];
    o_gen_id_digits_below(buf, sizeof buf, 1ull << 63);
    return buf;
}

/* ---- trace -------------------------------------------------------------- */

/* The trace events that log one fixed line. */
struct fixed_trace_t {
    int event;
    uint32_t tag;
    const char *line;
};
const fixed_trace_t fixed_traces[] = {
    {Q_SQL_TRACE_DISCONNECTED, O_LOG_CONN, "Disconnected from to DB"}, // spelt as log readers match it
    {Q_SQL_TRACE_BEGIN_START, O_LOG_SQL, "Begin Start"},
    {Q_SQL_TRACE_BEGIN_FINISH, O_LOG_SQL, "Begin Finish"},
    {Q_SQL_TRACE_ROLLBACK_START, O_LOG_SQL, "Rollback Start"},
    {Q_SQL_TRACE_ROLLBACK_FINISH, O_LOG_SQL, "Rollback Finish"},
    {Q_SQL_TRACE_COMMIT_START, O_LOG_SQL, "Commit Start"},
    {Q_SQL_TRACE_COMMIT_FINISH, O_LOG_SQL, "Commit Finish"},
};

void db_trace(Q_sql_connpool_t *, const Q_sql_trace_t *ev, void *) {
    const uint64_t id = ev->conn_id;
    const int kind = O_LOGID_DB_CONN;
    auto text = [](const char *s) { return s != nullptr ? s : ""; };
    for (const fixed_trace_t &f : fixed_traces) {
        if (f.event == ev->event) {
            db_log(f.tag, id, kind, "%s", f.line);
            return;
        }
    }
    switch (ev->event) {
    case Q_SQL_TRACE_CONNECTED:
        db_log(O_LOG_CONN, id, kind, "Connected to DB (%llu ms)",
               static_cast<unsigned long long>(ev->duration_ms));
        break;
    case Q_SQL_TRACE_CONNECT_FAILED:
    case Q_SQL_TRACE_CONN_FAILURE:
    case Q_SQL_TRACE_TRANS_FAILURE:
    case Q_SQL_TRACE_DRIVER_ERROR:
        db_log(O_LOG_CONN, id, kind, "ERROR: %s", text(ev->error_text));
        break;
    case Q_SQL_TRACE_QUERY_EXECUTED:
        db_log(O_LOG_SQL, id, kind, "Query: %s", text(ev->query));
        if (ev->error != Q_SQL_ERROR_NONE)
            db_log(O_LOG_SQL, id, kind, "Query Error %s: %s", Q_sql_error_string(ev->error),
                   text(ev->error_text));
        break;
    case Q_SQL_TRACE_QUERY_STALL:
        if (ev->rows > 1)
            db_log(O_LOG_WARN, id, kind, "Possible Query Stall (%llums), Rows: %zu Query: %s",
                   static_cast<unsigned long long>(ev->duration_ms), ev->rows, text(ev->query));
        else
            db_log(O_LOG_WARN, id, kind, "Possible Query Stall (%llums), Query: %s",
                   static_cast<unsigned long long>(ev->duration_ms), text(ev->query));
        break;
    case Q_SQL_TRACE_TRANS_IDLE_STALL:
        db_log(O_LOG_WARN, id, kind,
               "Possible Transaction Stall, idle for %llums, overall transaction opened for %llums",
               static_cast<unsigned long long>(ev->idle_ms), static_cast<unsigned long long>(ev->open_ms));
        break;
    case Q_SQL_TRACE_TRANS_LONG_STALL:
        if (ev->query != nullptr)
            db_log(O_LOG_WARN, id, kind,
                   "Possible Transaction Stall transaction opened for %llums, current query: %s",
                   static_cast<unsigned long long>(ev->open_ms), ev->query);
        else
            db_log(O_LOG_WARN, id, kind,
                   "Possible Transaction Stall transaction opened for %llums, no current query.",
                   static_cast<unsigned long long>(ev->open_ms));
        break;
    default:
        break;
    }
}

/* ---- connecting ---------------------------------------------------------- */

std::string db_setting(o_setting_t id) {
    const char *v = o_settings_get_value(id);
    return v != nullptr ? v : "";
}

size_t conn_count(o_setting_t id) {
    uint64_t n = 0;
    if (!Q_str_to_uint64(db_setting(id).c_str(), &n) || n == 0)
        return 2;
    return static_cast<size_t>(n);
}

int64_t seconds(o_setting_t id) {
    int64_t n = 0;
    if (!Q_str_to_int64(db_setting(id).c_str(), &n))
        return 0;
    return n;
}

/* Narrows the permission bits of an open file or folder to those of want
 * (0700 or 0600), logging what changed; set on the descriptor, so that it is
 * the checked file that changes, never what a name points to. */
void narrow_mode(int fd, const std::string &path, mode_t want) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return;
    mode_t now = st.st_mode & 07777;
    if ((now & ~want) == 0)
        return;
    if (fchmod(fd, now & want) != 0) {
        db_log(O_LOG_ERROR, 0, O_LOGID_SYS, "Could not close '%s' to other users (mode %04o): %s",
               path.c_str(), static_cast<unsigned>(now), strerror(errno));
        return;
    }
    db_log(O_LOG_WARN, 0, O_LOGID_SYS, "Closed '%s' to other users: mode %04o, was %04o", path.c_str(),
           static_cast<unsigned>(now & want), static_cast<unsigned>(now));
}

/* The database's files are this user's alone: they hold password hashes,
 * the merchant's cached parameters and the encrypted standin store.  They
 * live in a folder nobody else may change files in (another user could
 * otherwise put a link where the database or its journal goes), are never
 * taken through a link, and the database file is made 0600 before the
 * engine opens it (the engine gives its -wal and -shm files the database
 * file's mode); a file an older install left open is closed here.  The
 * default data folder is made 0700 and closed the same way; a folder the
 * settings name is the installer's choice and is only checked. */
bool db_private_files(const std::string &db_path, bool default_place, std::string *engine_path, char *err,
                      size_t errlen) {
    QStr dir(Q_fs_path_dirname(db_path.c_str()));
    QStr base(Q_fs_path_basename(db_path.c_str()));
    if (!dir || !base) {
        if (default_place)
            seterr(err, errlen, "Failed to create data directory for %s database", O_APP_NAME);
        return !default_place;
    }
    int d = -1;
    char why[512] = "";
    int rc = Q_fs_dir_open_trusted(dir.get(), default_place ? 0700 : 0, &d, why, sizeof why);
    if (rc == Q_FS_UNTRUSTED) {
        seterr(err, errlen, "Refusing the folder of the %s database: %s", O_APP_NAME, why);
        return false;
    }
    if (rc != Q_FS_OK) {
        if (default_place) {
            seterr(err, errlen, "Failed to create data directory for %s database", O_APP_NAME);
            return false;
        }
        return true; /* the engine reports a folder it cannot use */
    }
    /* The engine refuses a path with a link anywhere on it.  The default
     * folder is given to it by the path of the folder checked here (the
     * settings file's folder may be reached through links of the operator's
     * own); a path the settings name must have no link, and is refused here
     * before a file is made at its end. */
    std::unique_ptr<char, void (*)(void *)> real(realpath(dir.get(), nullptr), free);
    QStr plain(Q_fs_path_norm(dir.get(), Q_FS_NORM_ALL));
    struct stat held {
    }, named{};
    bool same = real && fstat(d, &held) == 0 && stat(real.get(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (!same || !plain || (!default_place && strcmp(real.get(), plain.get()) != 0)) {
        seterr(
            err, errlen,
            "cannot open '%s': its path passes through a link, and the database is not opened through links",
            db_path.c_str());
        close(d);
        return false;
    }
    if (default_place && engine_path != nullptr)
        *engine_path = std::string(real.get()) + "/" + base.get();
    if (default_place)
        narrow_mode(d, dir.get(), 0700);
    std::string name = base.get();
    int fd = -1;
    bool ok = true;
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
        std::string path = db_path + suffix;
        fd = openat(d, (name + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 && fstatat(d, (name + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            seterr(err, errlen, "'%s' is a link: the database is not opened through links", path.c_str());
            ok = false;
            break;
        }
        if (fd < 0)
            continue;
        char why[512] = "";
        if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
            seterr(err, errlen, "'%s' is not a file", path.c_str());
            ok = false;
        } else if (Q_fs_file_check_trusted(fd, path.c_str(), 0, why, sizeof why) != Q_FS_OK) {
            /* Another user's file (one made before the folder was closed
             * to others) would keep its owner, who could read every page
             * the engine writes to it. */
            seterr(err, errlen, "%s: the database's files are only this user's", why);
            ok = false;
        } else {
            narrow_mode(fd, path, 0600);
        }
        close(fd);
        if (!ok)
            break;
    }
    /* Made only once what stands beside it passed: nothing is left behind
     * by a refused start. */
    if (ok) {
        fd = openat(d, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
    close(d);
    return ok;
}

bool db_connect(char *err, size_t errlen) {
    std::string type = db_setting(O_DB_TYPE);
    if (type.empty())
        type = "sqlite";
    std::string conn = db_setting(O_DB_CONNECTION);
    // A refusal of what the settings name says which settings those are.
    const bool conn_named = !conn.empty();
    auto name_settings = [&](std::initializer_list<o_setting_t> ids) {
        std::string names;
        for (o_setting_t id : ids)
            names += std::string(names.empty() ? "" : ", ") + o_settings_get_key_name(id);
        std::string msg = std::string(err != nullptr ? err : "") + " (" + names + ")";
        seterr(err, errlen, "%s", msg.c_str());
    };
    if (conn.empty() && Q_str_caseeq(type.c_str(), "sqlite")) {
        const char *dir = o_ini_directory();
        QStr joined(Q_fs_path_join(dir != nullptr ? dir : "", "data", "ordanel.db", nullptr));
        QStr path(joined ? Q_fs_path_norm(joined.get(), Q_FS_NORM_ALL) : nullptr);
        if (!path) {
            seterr(err, errlen, "Failed to normalize path: %s", joined ? joined.get() : "");
            return false;
        }
        std::string engine_path;
        if (!db_private_files(path.get(), true, &engine_path, err, errlen))
            return false;
        /* Built whole: a cut connection string would name another file. */
        conn = "path=" + engine_path + ";integrity_check=yes";
    } else if (Q_str_caseeq(type.c_str(), "sqlite")) {
        QStr named(Q_sql_conn_str_value(conn.c_str(), "path"));
        std::string path = named ? named.get() : "";
        if (!path.empty() && path != ":memory:" && !db_private_files(path, false, nullptr, err, errlen)) {
            name_settings({O_DB_CONNECTION});
            return false;
        }
    }
    if (conn.empty()) {
        seterr(err, errlen, "db.connection cannot be empty");
        return false;
    }
    db_log(O_LOG_INFO, 0, O_LOGID_SYS, "DB type: '%s', connection string: '%s'", type.c_str(), conn.c_str());

    static const o_flag_name_t flag_names[] = {{"prespawn", Q_SQL_POOL_PRESPAWN},
                                               {"no_autoretry_query", Q_SQL_POOL_NO_AUTORETRY},
                                               {"load_balance", Q_SQL_POOL_LOAD_BALANCE},
                                               {nullptr, 0}};
    unsigned flags =
        static_cast<unsigned>(o_settings_parse_flag_list(o_settings_get_value(O_DB_CONN_FLAGS), flag_names));
    std::string user = db_setting(O_DB_USERNAME);
    std::string password = db_setting(O_DB_PASSWORD);
    Q_sql_connpool_t *pool = Q_sql_connpool_create(type.c_str(), conn.c_str(), user.c_str(), password.c_str(),
                                                   conn_count(O_DB_NUM_CONNS), flags, err, errlen);
    if (!password.empty())
        OPENSSL_cleanse(password.data(), password.size());
    if (pool == nullptr) {
        name_settings({O_DB_TYPE, O_DB_CONNECTION});
        return false;
    }
    std::string ro = db_setting(O_DB_RO_CONNECTION);
    if (!ro.empty() &&
        !Q_sql_connpool_add_readonly(pool, ro.c_str(), conn_count(O_DB_NUM_RO_CONNS), err, errlen)) {
        name_settings({O_DB_RO_CONNECTION});
        Q_sql_connpool_destroy(pool);
        return false;
    }
    Q_sql_connpool_set_timeouts(pool, seconds(O_DB_TO_RECONNECT), seconds(O_DB_TO_IDLE),
                                seconds(O_DB_TO_FALLBACK));
    Q_sql_connpool_set_trace_cb(pool, db_trace, nullptr);
    if (!Q_sql_connpool_start(pool, err, errlen)) {
        if (conn_named)
            name_settings({O_DB_CONNECTION});
        Q_sql_connpool_destroy(pool);
        return false;
    }
    db_conn = pool;
    return true;
}

/* ---- schema ---------------------------------------------------------- */

/* The step hook (tests); from -1 is the creation of a new schema. */
void notify_step(int from, const char *label) {
    std::function<void(int, const char *)> hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = step_hook;
    }
    if (hook)
        hook(from, label);
}

struct create_ctx {
    std::string message;
};

Q_sql_error_t schema_create_cb(Q_sql_trans_t *trans, void *user, char *, size_t) {
    auto *ctx = static_cast<create_ctx *>(user);
    /* Another service on the same file may have made it since we looked:
     * the write lock is ours now, so look again. */
    Stmt exists = stmt("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'misc'");
    Q_sql_error_t erc = Q_sql_trans_execute(trans, exists.get());
    if (!Q_sql_error_is_error(erc) && Q_sql_stmt_result_rows(exists.get()) > 0)
        return Q_SQL_ERROR_USER_SUCCESS;
    for (const layout_t &t : schema_17()) {
        char terr[256] = "";
        Q_sql_error_t rc = create_table(trans, t.name, t, terr, sizeof terr);
        if (Q_sql_error_is_error(rc)) {
            /* misc keeps the name it had when it was a key/value store. */
            const char *shown = strcmp(t.name, "misc") == 0 ? "kvs" : t.name;
            ctx->message = std::string("Failed to create \"") + shown + "\" table: " + terr;
            return rc;
        }
        notify_step(-1, t.name);
    }
    Stmt s = stmt("INSERT INTO \"misc\" (\"key\", \"val\") VALUES (?, ?)");
    std::string id = new_db_id();
    Q_sql_stmt_bind_text(s.get(), "schema");
    Q_sql_stmt_bind_text(s.get(), "1.7");
    Q_sql_stmt_bind_newrow(s.get());
    Q_sql_stmt_bind_text(s.get(), "db_id");
    Q_sql_stmt_bind_text(s.get(), id.c_str());
    Q_sql_error_t rc = Q_sql_trans_execute(trans, s.get());
    if (Q_sql_error_is_error(rc)) {
        ctx->message = std::string("Failed to set misc info: ") + Q_sql_stmt_error(s.get());
        return rc;
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

/* Every table and the misc rows in one transaction, so a crash midway
 * leaves no half schema that the next start could not finish. */
bool db_schema_create(char *err, size_t errlen) {
    create_ctx ctx;
    char terr[256] = "";
    Q_sql_error_t rc =
        Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, schema_create_cb, &ctx, terr, sizeof terr);
    if (!Q_sql_error_is_error(rc))
        return true;
    if (ctx.message.empty())
        ctx.message = std::string("Failed to create \"quorvan\" table: ") + terr;
    seterr(err, errlen, "%s", ctx.message.c_str());
    return false;
}

/* ---- upgrade steps ------------------------------------------------------ */

/* One step in progress: its transaction, source minor and first error. */
struct step_t {
    Q_sql_trans_t *trans;
    int from;
    std::string message;
};

void step_point(const step_t &s, const char *label) {
    notify_step(s.from, label);
}

void step_fail(step_t &s, const char *label, const char *text) {
    // Built whole: SQLite's error text can quote a long statement.
    s.message = "Failed to update schema version to 1." + std::to_string(s.from + 1) + " (" + label +
                "): " + (text != nullptr ? text : "");
}

/* Runs one statement of a step; with must, a failure ends the step. */
Q_sql_error_t step_sql(step_t &s, const char *label, const std::string &sql, bool must = true) {
    Stmt st = stmt(sql.c_str());
    Q_sql_error_t rc = Q_sql_trans_execute(s.trans, st.get());
    if (Q_sql_error_is_error(rc)) {
        if (!must)
            return Q_SQL_ERROR_NONE;
        step_fail(s, label, Q_sql_stmt_error(st.get()));
        return rc;
    }
    step_point(s, label);
    return Q_SQL_ERROR_NONE;
}

Q_sql_error_t step_create(step_t &s, const char *label, const char *name, const layout_t &l) {
    char terr[256] = "";
    Q_sql_error_t rc = create_table(s.trans, name, l, terr, sizeof terr);
    if (Q_sql_error_is_error(rc)) {
        step_fail(s, label, terr);
        return rc;
    }
    step_point(s, label);
    return Q_SQL_ERROR_NONE;
}

std::string q(const std::string &name) {
    return "\"" + name + "\"";
}

std::string col_list(const std::vector<const char *> &cols) {
    std::string out;
    for (const char *c : cols) {
        if (!out.empty())
            out += ", ";
        out += q(c);
    }
    return out;
}

#define STEP_TRY(expr)                                                                                       \
    do {                                                                                                     \
        Q_sql_error_t rc_ = (expr);                                                                          \
        if (Q_sql_error_is_error(rc_))                                                                       \
            return rc_;                                                                                      \
    } while (0)

/* What a rebuild of T through T_temp does beyond moving the columns. */
struct rebuild_extra_t {
    /* The columns that come back to T; empty: the ones that went out. */
    std::vector<const char *> back;
    /* Statements on T_temp while the old T is still there to read. */
    std::function<Q_sql_error_t()> fill;
    /* The label of the copy into T_temp; null: "copy to \"T_temp\"". */
    const char *copy_label = nullptr;
};

/* Rebuild of T through T_temp: the rows go to T_temp (laid out as
 * temp_layout), T is made again as new_layout and the rows come back. */
Q_sql_error_t rebuild(step_t &s, const char *table, const layout_t &temp_layout, const layout_t &new_layout,
                      const std::vector<const char *> &cols, const rebuild_extra_t &extra = {}) {
    std::string t = table;
    std::string temp = t + "_temp";
    std::string list = col_list(cols);
    std::string back = extra.back.empty() ? list : col_list(extra.back);
    std::string copy_label = extra.copy_label != nullptr ? extra.copy_label : "copy to " + q(temp);
    STEP_TRY(step_sql(s, "drop temp", "DROP TABLE IF EXISTS " + q(temp), false));
    STEP_TRY(step_create(s, ("create " + q(temp)).c_str(), temp.c_str(), temp_layout));
    STEP_TRY(step_sql(s, copy_label.c_str(),
                      "INSERT INTO " + q(temp) + " (" + list + ") SELECT " + list + " FROM " + q(t)));
    if (extra.fill)
        STEP_TRY(extra.fill());
    STEP_TRY(step_sql(s, ("drop " + t).c_str(), "DROP TABLE " + q(t)));
    STEP_TRY(step_create(s, ("create " + q(t)).c_str(), t.c_str(), new_layout));
    STEP_TRY(step_sql(s, ("copy to " + q(t)).c_str(),
                      "INSERT INTO " + q(t) + " (" + back + ") SELECT " + back + " FROM " + q(temp)));
    return step_sql(s, "drop temp", "DROP TABLE " + q(temp));
}

/* The payment server's cached commands are fetched again. */
Q_sql_error_t remake_qcommand(step_t &s, const char *drop_label, const char *create_label) {
    STEP_TRY(step_sql(s, drop_label, "DROP TABLE \"qcommand\""));
    return step_create(s, create_label, "qcommand", table_17("qcommand"));
}

Q_sql_error_t step_1_0(step_t &s) {
    return remake_qcommand(s, "drop", "table create");
}

Q_sql_error_t db_schema_update_1_1_to_1_2(step_t &s) {
    STEP_TRY(rebuild(s, "stored_response", stored_response_11, table_17("stored_response"),
                     {"o_ttid", "userid", "key", "val"}));
    /* Rows from before the type column are all response fields. */
    return step_sql(s, "set stored_response type", "UPDATE \"stored_response\" SET \"type\" = 2");
}

Q_sql_error_t db_schema_update_1_2_to_1_3(step_t &s) {
    return rebuild(s, "terminal", terminal_12, table_17("terminal"),
                   {"sid", "loadid", "loas", "next_loadid_ts", "next_e2e_ts", "next_dt_ts", "last_open_ts"});
}

Q_sql_error_t db_schema_update_1_3_to_1_4(step_t &s) {
    STEP_TRY(remake_qcommand(s, "drop \"qcommand\"", "table create \"qcommand\""));

    /* stored_response: the rows keep their type where the old table has
     * one (matched on all four other columns); the others are response
     * fields.  The type statements may fail on a table without the column
     * and are then passed over. */
    rebuild_extra_t sr;
    sr.back = {"o_ttid", "userid", "key", "val", "type"};
    sr.copy_label = "copy to \"stored_response_temp step 1\"";
    sr.fill = [&s] {
        step_sql(
            s, "set type from old",
            "UPDATE \"stored_response_temp\" SET \"type\" = (SELECT o.\"type\" FROM \"stored_response\" o "
            "WHERE o.\"o_ttid\" IS \"stored_response_temp\".\"o_ttid\" "
            "AND o.\"userid\" IS \"stored_response_temp\".\"userid\" "
            "AND o.\"key\" IS \"stored_response_temp\".\"key\" AND o.\"val\" IS "
            "\"stored_response_temp\".\"val\" "
            "LIMIT 1)",
            false);
        STEP_TRY(step_sql(s, "set type \"stored_response_temp step 1\"",
                          "UPDATE \"stored_response_temp\" SET \"type\" = 0 WHERE \"type\" IS NULL"));
        return step_sql(s, "set leftover types",
                        "UPDATE \"stored_response_temp\" SET \"type\" = 2 WHERE \"type\" = 0", false);
    };
    STEP_TRY(rebuild(s, "stored_response", table_17("stored_response"), table_17("stored_response"),
                     {"o_ttid", "userid", "key", "val"}, sr));

    /* terminal: userid is kept where the old table has it. */
    std::vector<const char *> seven = {"sid",         "loadid",     "loas",        "next_loadid_ts",
                                       "next_e2e_ts", "next_dt_ts", "last_open_ts"};
    std::string match;
    for (const char *c : seven) {
        if (!match.empty())
            match += " AND ";
        match += std::string("o.\"") + c + "\" IS \"terminal_temp\".\"" + c + "\"";
    }
    rebuild_extra_t term;
    term.back = {"sid",         "loadid",     "loas",        "userid", "next_loadid_ts",
                 "next_e2e_ts", "next_dt_ts", "last_open_ts"};
    term.fill = [&s, &match] {
        return step_sql(
            s, "set userid",
            "UPDATE \"terminal_temp\" SET \"userid\" = (SELECT o.\"userid\" FROM \"terminal\" o WHERE " +
                match + " LIMIT 1)",
            false);
    };
    return rebuild(s, "terminal", table_17("terminal"), table_17("terminal"), seven, term);
}

Q_sql_error_t step_1_4(step_t &s) {
    /* A file that already carries an id keeps it: other systems may know
     * the database by it. */
    Stmt st = stmt("INSERT INTO \"misc\" (\"key\", \"val\") SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
                   "\"misc\" WHERE \"key\" = ?)");
    std::string id = new_db_id();
    Q_sql_stmt_bind_text(st.get(), "db_id");
    Q_sql_stmt_bind_text(st.get(), id.c_str());
    Q_sql_stmt_bind_text(st.get(), "db_id");
    Q_sql_error_t rc = Q_sql_trans_execute(s.trans, st.get());
    if (Q_sql_error_is_error(rc)) {
        s.message = std::string("Failed to update schema version to 1.5: Could not add db_id: ") +
                    Q_sql_stmt_error(st.get());
        return rc;
    }
    step_point(s, "add db_id");
    return Q_SQL_ERROR_NONE;
}

Q_sql_error_t db_schema_update_1_5_to_1_6(step_t &s) {
    STEP_TRY(rebuild(s, "user", user_15, user_16,
                     {"id", "username", "quorvanid", "password_hash", "next_pull_ts", "last_seen_ts"}));
    return step_sql(s, "set to auth_type", "UPDATE \"user\" SET \"auth_type\" = 0");
}

Q_sql_error_t db_schema_update_1_6_to_1_7(step_t &s) {
    return rebuild(
        s, "user", user_16, table_17("user"),
        {"id", "auth_type", "username", "quorvanid", "password_hash", "next_pull_ts", "last_seen_ts"});
}

/* Writes the version text inside the step's transaction. */
Q_sql_error_t db_schema_update_version(step_t &s, int minor) {
    db_log(O_LOG_INFO, 0, O_LOGID_SYS, "Setting DB schema version: %d.%d", 1, minor);
    char text[32];
    snprintf(text, sizeof text, "%d.%d", 1, minor);
    Stmt st = stmt("UPDATE \"misc\" SET \"val\" = ? WHERE \"key\" = ?");
    Q_sql_stmt_bind_text(st.get(), text);
    Q_sql_stmt_bind_text(st.get(), "schema");
    Q_sql_error_t rc = Q_sql_trans_execute(s.trans, st.get());
    if (!Q_sql_error_is_error(rc) && Q_sql_stmt_affected_rows(st.get()) != 1) {
        rc = Q_SQL_ERROR_USER_FAILURE;
        s.message = "Failed to update schema version: no schema row";
        return rc;
    }
    if (Q_sql_error_is_error(rc)) {
        s.message = std::string("Failed to update schema version: ") + Q_sql_stmt_error(st.get());
        return rc;
    }
    step_point(s, "version");
    return Q_SQL_ERROR_NONE;
}

Q_sql_error_t step_cb(Q_sql_trans_t *trans, void *user, char *, size_t) {
    auto *s = static_cast<step_t *>(user);
    s->trans = trans;
    /* Another service on the same file may have run this step since we read
     * the version: with the write lock held, read it again. */
    Stmt ver = stmt("SELECT \"val\" FROM \"misc\" WHERE \"key\" = 'schema'");
    Q_sql_error_t vrc = Q_sql_trans_execute(trans, ver.get());
    const char *now = !Q_sql_error_is_error(vrc) && Q_sql_stmt_fetch(ver.get())
                          ? Q_sql_stmt_result_get_text(ver.get(), 0)
                          : nullptr;
    if (now != nullptr && std::string(now) != "1." + std::to_string(s->from))
        return Q_SQL_ERROR_USER_SUCCESS;
    /* The step from 1.N to 1.N+1 at index N. */
    static Q_sql_error_t (*const steps[])(step_t &) = {
        step_1_0, db_schema_update_1_1_to_1_2, db_schema_update_1_2_to_1_3, db_schema_update_1_3_to_1_4,
        step_1_4, db_schema_update_1_5_to_1_6, db_schema_update_1_6_to_1_7,
    };
    if (s->from < 0 || static_cast<size_t>(s->from) >= std::size(steps)) {
        s->message = "no upgrade step";
        return Q_SQL_ERROR_USER_FAILURE;
    }
    Q_sql_error_t rc = steps[s->from](*s);
    if (Q_sql_error_is_error(rc))
        return rc;
    rc = db_schema_update_version(*s, s->from + 1);
    return Q_sql_error_is_error(rc) ? rc : Q_SQL_ERROR_USER_SUCCESS;
}

bool run_step(int from, char *err, size_t errlen) {
    if (from <= 3)
        db_log(O_LOG_INFO, 0, O_LOGID_SYS, "Updating DB from v1.%d to v1.%d", from, from + 1);
    step_t s{nullptr, from, {}};
    char terr[256] = "";
    Q_sql_error_t rc =
        Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, step_cb, &s, terr, sizeof terr);
    if (!Q_sql_error_is_error(rc))
        return true;
    if (s.message.empty()) // begin or commit failed
        s.message =
            std::string("Failed to update schema version to 1.") + std::to_string(from + 1) + ": " + terr;
    seterr(err, errlen, "%s", s.message.c_str());
    return false;
}

/* ---- repairs at every open ------------------------------------------------ */

struct repair_ctx {
    std::string message;
};

Q_sql_error_t repair_sql(Q_sql_trans_t *trans, repair_ctx *ctx, const char *what, Stmt &st) {
    Q_sql_error_t rc = Q_sql_trans_execute(trans, st.get());
    if (Q_sql_error_is_error(rc))
        ctx->message = std::string(what) + ": " + Q_sql_stmt_error(st.get());
    return rc;
}

/* Older builds could give the payment server's row the id 0, which the
 * link takes for "no id": the row and every row that names it move to a
 * free id. */
Q_sql_error_t renumber_quorvan_0(Q_sql_trans_t *trans, repair_ctx *ctx) {
    Stmt zero = stmt("SELECT 1 FROM \"quorvan\" WHERE \"id\" = 0");
    STEP_TRY(repair_sql(trans, ctx, "Failed to read the payment server ids", zero));
    if (!Q_sql_stmt_fetch(zero.get()))
        return Q_SQL_ERROR_NONE;
    Stmt pick = stmt("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
                     "SELECT i FROM n WHERE i NOT IN (SELECT \"id\" FROM \"quorvan\" WHERE \"id\" IS NOT "
                     "NULL) AND i NOT IN (SELECT \"quorvanid\" FROM \"user\" WHERE \"quorvanid\" IS NOT "
                     "NULL) AND i NOT IN (SELECT \"quorvanid\" FROM \"qcommand\" WHERE \"quorvanid\" IS "
                     "NOT NULL) LIMIT 1");
    STEP_TRY(repair_sql(trans, ctx, "Failed to find a free payment server id", pick));
    int16_t id = 0;
    if (!Q_sql_stmt_fetch(pick.get()) || !Q_sql_stmt_result_get_int16(pick.get(), 0, &id) || id == 0) {
        // Every id is taken: the link reports that it has none.
        db_log(O_LOG_WARN, 0, O_LOGID_SYS, "Payment server id 0 kept: no free id");
        return Q_SQL_ERROR_NONE;
    }
    for (const char *sql : {"UPDATE \"quorvan\" SET \"id\" = ? WHERE \"id\" = 0",
                            "UPDATE \"user\" SET \"quorvanid\" = ? WHERE \"quorvanid\" = 0",
                            "UPDATE \"qcommand\" SET \"quorvanid\" = ? WHERE \"quorvanid\" = 0"}) {
        Stmt up = stmt(sql);
        Q_sql_stmt_bind_int16(up.get(), id);
        STEP_TRY(repair_sql(trans, ctx, "Failed to renumber payment server id 0", up));
    }
    db_log(O_LOG_INFO, 0, O_LOGID_SYS, "Payment server id 0 renumbered to %d", static_cast<int>(id));
    return Q_SQL_ERROR_NONE;
}

Q_sql_error_t repair_cb(Q_sql_trans_t *trans, void *user, char *, size_t) {
    auto *ctx = static_cast<repair_ctx *>(user);
    /* The upload picks the oldest stored transaction: without an index on
     * the time every pick reads the whole table.  An index changes no row,
     * so the schema version stays. */
    Stmt idx = stmt("CREATE INDEX IF NOT EXISTS \"stored_trans_meta_stored_ts\" ON \"stored_trans_meta\" "
                    "(\"stored_ts\")");
    STEP_TRY(repair_sql(trans, ctx, "Failed to create the stored_ts index", idx));
    STEP_TRY(renumber_quorvan_0(trans, ctx));
    /* The hosts whose password checks passed (core/auth_brake.h): a table
     * of its own, so that a file an older build made gains it and an older
     * build reading this one finds nothing it does not know. */
    Stmt known = stmt("CREATE TABLE IF NOT EXISTS \"known_source\" (\"host\" TEXT NOT NULL PRIMARY KEY, "
                      "\"last_pass_ts\" INTEGER NOT NULL)");
    STEP_TRY(repair_sql(trans, ctx, "Failed to create the known_source table", known));
    return Q_SQL_ERROR_USER_SUCCESS;
}

/* What a file of this schema gains at every open; one transaction. */
bool db_schema_repair(char *err, size_t errlen) {
    repair_ctx ctx;
    char terr[256] = "";
    Q_sql_error_t rc =
        Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, repair_cb, &ctx, terr, sizeof terr);
    if (!Q_sql_error_is_error(rc))
        return true;
    seterr(err, errlen, "%s", ctx.message.empty() ? terr : ctx.message.c_str());
    return false;
}

/* ---- clean-up ------------------------------------------------------------- */

/* A stored transaction the run expired: its line is written once the run
 * committed. */
struct expired_row {
    int64_t id;
    std::string o_id;
    std::string what; /* its kind and amount */
};

struct cleanup_ctx {
    std::vector<expired_row> expired;
    std::vector<std::string> ms_remove;
    std::vector<uint64_t> pwd_remove;
    std::string error;
};

Q_sql_error_t exec(Q_sql_trans_t *trans, Q_sql_stmt_t *st, cleanup_ctx *ctx) {
    Q_sql_error_t rc = Q_sql_trans_execute(trans, st);
    if (Q_sql_error_is_error(rc) && ctx->error.empty())
        ctx->error = Q_sql_stmt_error(st);
    return rc;
}

#define CLEAN_TRY(expr)                                                                                      \
    do {                                                                                                     \
        Q_sql_error_t rc_ = (expr);                                                                          \
        if (Q_sql_error_is_error(rc_))                                                                       \
            return rc_;                                                                                      \
    } while (0)

Q_sql_error_t exec_sql(Q_sql_trans_t *trans, const char *sql, cleanup_ctx *ctx,
                       std::initializer_list<int64_t> args = {}) {
    Stmt st = stmt(sql);
    for (int64_t a : args)
        Q_sql_stmt_bind_int64(st.get(), a);
    return exec(trans, st.get(), ctx);
}

/* The response key of a stored field during expiry; empty: no row.  type
 * gets 1 for request fields, 2 for response fields. */
std::string expired_key(const char *key, int *type) {
    static const struct {
        const char *from, *to;
    } renames[] = {{"o_cardholdername", "cardholdername"},
                   {"o_last4", "account"},
                   {"o_cardtype", "cardtype"},
                   {"o_pclevel", "pclevel"}};
    for (const auto &r : renames) {
        if (Q_str_caseeq(key, r.from)) {
            *type = 2;
            return r.to;
        }
    }
    auto starts = [key](const char *p) {
        return Q_str_casecmp(std::string(key).substr(0, strlen(p)).c_str(), p) == 0;
    };
    if (starts("o_rcpt_")) {
        *type = 2;
        return key + 2;
    }
    if (Q_str_caseeq(key, "o_id")) {
        // The request that stored it, so the response's trail names it.
        *type = 1;
        return O_STORED_RESP_O_ID_KEY;
    }
    if (starts("e_") || starts("o_") || starts("device_") || Q_str_caseeq(key, "priority"))
        return "";
    *type = 1;
    return key;
}

/* "standin auth, amount 12.34" */
std::string expired_kind(int64_t type, int64_t cents) {
    const char *kind = type == 1   ? "standin auth"
                       : type == 2 ? "tab"
                       : type == 3 ? "passthrough"
                       : type == 4 ? "queued auth"
                                   : "stored";
    char amount[48];
    o_txn_format_cents(cents, amount, sizeof amount);
    return std::string(kind) + ", amount " + amount;
}

Q_sql_error_t db_cleanup_do(Q_sql_trans_t *trans, void *user, char *, size_t) {
    auto *ctx = static_cast<cleanup_ctx *>(user);
    ctx->expired.clear();
    const int64_t now = Q_time();

    /* 1. responses past their retention */
    int64_t keep = 0;
    if (!Q_str_to_int64(db_setting(O_STANDIN_KEEP_RESPONSE_DAYS).c_str(), &keep) || keep <= 0)
        keep = 30;
    // A retention longer than there has been time keeps everything; in
    // seconds it could overflow and wrap into a cut-off that takes all.
    const int64_t keep_cutoff = keep > now / day_s ? 0 : now - keep * day_s;
    CLEAN_TRY(
        exec_sql(trans, "DELETE FROM \"stored_response_meta\" WHERE \"stored_ts\" < ?", ctx, {keep_cutoff}));
    CLEAN_TRY(exec_sql(trans,
                       "DELETE FROM \"stored_response\" WHERE \"o_ttid\" NOT IN (SELECT \"o_ttid\" FROM "
                       "\"stored_response_meta\")",
                       ctx));

    /* 2. standins too old to send become denied responses.  A row an upload
     * took within the lock window may be at the server being approved right
     * now: it waits for a later pass.  A row that already has a response
     * (the upload stored the answer but the row's own delete was lost) keeps
     * that real answer and only the stale row goes. */
    const int64_t cutoff = now - O_DB_STANDIN_EXPIRE_S;
    const int64_t unlocked = now - O_STORED_LOCK_S;
    // Nor does one whose upload went out and got no answer: the server may
    // hold it as a charge, which a local denial would hide; it stays until an
    // upload settles it.  Nor a tab whose close went out unanswered: it stays
    // until it is voided, whose money line names that close.
    auto expired_where = [](const char *meta) {
        return std::string("\"stored_ts\" < ? AND (\"last_send_ts\" IS NULL OR \"last_send_ts\" = 0 OR "
                           "\"last_send_ts\" < ?) AND NOT EXISTS (SELECT 1 FROM \"stored_trans\" u WHERE "
                           "u.\"o_ttid\" = ") +
               meta + ".\"o_ttid\" AND u.\"userid\" = " + meta + ".\"userid\" AND u.\"key\" IN ('" +
               O_STORED_UNANSWERED_KEY + "', '" + O_TAB_CLOSE_OUT_KEY + "'))";
    };
    Stmt expired = stmt(
        (std::string(
             "SELECT m.\"o_ttid\", m.\"userid\", EXISTS (SELECT 1 FROM "
             "\"stored_response_meta\" r WHERE r.\"o_ttid\" = m.\"o_ttid\" AND "
             "r.\"userid\" = m.\"userid\"), m.\"type\", m.\"amount\" FROM \"stored_trans_meta\" m WHERE ") +
         expired_where("m"))
            .c_str());
    Q_sql_stmt_bind_int64(expired.get(), cutoff);
    Q_sql_stmt_bind_int64(expired.get(), unlocked);
    CLEAN_TRY(exec(trans, expired.get(), ctx));
    Stmt meta_ins =
        stmt("INSERT INTO \"stored_response_meta\" (\"o_ttid\", \"ttid\", \"userid\", \"stored_ts\") "
             "VALUES (?, ?, ?, ?)");
    Stmt resp_ins = stmt("INSERT INTO \"stored_response\" (\"o_ttid\", \"userid\", \"key\", \"val\", "
                         "\"type\") VALUES (?, ?, ?, ?, ?)");
    bool any = false;   // response meta rows queued
    bool stale = false; // rows to delete
    bool first_resp = true;
    auto resp_row = [&](int64_t o_ttid, int32_t userid, const char *key, const char *val, int64_t type) {
        if (!first_resp)
            Q_sql_stmt_bind_newrow(resp_ins.get());
        first_resp = false;
        Q_sql_stmt_bind_int64(resp_ins.get(), o_ttid);
        Q_sql_stmt_bind_int32(resp_ins.get(), userid);
        Q_sql_stmt_bind_text(resp_ins.get(), key);
        Q_sql_stmt_bind_text(resp_ins.get(), val);
        Q_sql_stmt_bind_int64(resp_ins.get(), type);
    };
    const std::string now_text = std::to_string(now);
    while (Q_sql_stmt_fetch(expired.get())) {
        int64_t o_ttid = 0;
        int32_t userid = 0;
        Q_sql_stmt_result_get_int64(expired.get(), 0, &o_ttid);
        Q_sql_stmt_result_get_int32(expired.get(), 1, &userid);
        int32_t answered = 0;
        Q_sql_stmt_result_get_int32(expired.get(), 2, &answered);
        int64_t type = 0, amount = 0;
        Q_sql_stmt_result_get_int64(expired.get(), 3, &type);
        Q_sql_stmt_result_get_int64(expired.get(), 4, &amount);
        stale = true;
        if (answered != 0)
            continue;
        expired_row row{o_ttid, "", expired_kind(type, amount)};
        if (any)
            Q_sql_stmt_bind_newrow(meta_ins.get());
        any = true;
        Q_sql_stmt_bind_int64(meta_ins.get(), o_ttid);
        Q_sql_stmt_bind_int64(meta_ins.get(), O_STORED_TTID_LOCAL);
        Q_sql_stmt_bind_int32(meta_ins.get(), userid);
        Q_sql_stmt_bind_int64(meta_ins.get(), now);
        resp_row(o_ttid, userid, "timestamp", now_text.c_str(), 2);
        resp_row(o_ttid, userid, "verbiage", "STANDIN EXPIRED", 2);
        resp_row(o_ttid, userid, "code", "DENY", 2);
        resp_row(o_ttid, userid, "o_standin", "expired", 2);

        Stmt fields =
            stmt("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
        Q_sql_stmt_bind_int64(fields.get(), o_ttid);
        Q_sql_stmt_bind_int32(fields.get(), userid);
        CLEAN_TRY(exec(trans, fields.get(), ctx));
        while (Q_sql_stmt_fetch(fields.get())) {
            const char *key = Q_sql_stmt_result_get_text(fields.get(), 0);
            const char *val = Q_sql_stmt_result_get_text(fields.get(), 1);
            int type = 0;
            std::string mapped = expired_key(key != nullptr ? key : "", &type);
            if (!mapped.empty())
                resp_row(o_ttid, userid, mapped.c_str(), val, type);
            if (Q_str_caseeq(key, "o_id") && val != nullptr)
                row.o_id = val;
        }
        ctx->expired.push_back(std::move(row));
    }
    if (any) {
        CLEAN_TRY(exec(trans, meta_ins.get(), ctx));
        CLEAN_TRY(exec(trans, resp_ins.get(), ctx));
    }
    if (stale)
        CLEAN_TRY(exec_sql(
            trans,
            (std::string("DELETE FROM \"stored_trans_meta\" WHERE ") + expired_where("\"stored_trans_meta\""))
                .c_str(),
            ctx, {cutoff, unlocked}));
    /* 3. field rows without their transaction (also when nothing expired) */
    CLEAN_TRY(exec_sql(
        trans,
        "DELETE FROM \"stored_trans\" WHERE NOT EXISTS (SELECT 1 FROM \"stored_trans_meta\" m "
        "WHERE m.\"o_ttid\" = \"stored_trans\".\"o_ttid\" AND m.\"userid\" = \"stored_trans\".\"userid\")",
        ctx));
    /* 4. idle users without stored data */
    CLEAN_TRY(exec_sql(
        trans,
        "DELETE FROM \"user\" WHERE \"id\" NOT IN (SELECT \"userid\" FROM \"stored_trans\" WHERE "
        "\"userid\" IS NOT NULL) AND \"id\" NOT IN (SELECT \"userid\" FROM \"stored_response\" WHERE "
        "\"userid\" IS NOT NULL) AND \"last_seen_ts\" < ?",
        ctx, {now - user_idle_s}));
    /* 5. */
    CLEAN_TRY(
        exec_sql(trans,
                 "DELETE FROM \"stored_keys\" WHERE \"userid\" NOT IN (SELECT \"id\" FROM \"user\" WHERE "
                 "\"id\" IS NOT NULL)",
                 ctx));
    /* 6. payment servers nobody refers to; never before our own id is
     * known, or the row the link is about to find would go. */
    int16_t own = db_quorvanid.load();
    if (own != 0)
        CLEAN_TRY(
            exec_sql(trans,
                     "DELETE FROM \"quorvan\" WHERE \"id\" NOT IN (SELECT \"quorvanid\" FROM \"user\" WHERE "
                     "\"quorvanid\" IS NOT NULL) AND \"id\" <> ?",
                     ctx, {own}));
    /* 7. */
    CLEAN_TRY(
        exec_sql(trans,
                 "DELETE FROM \"qcommand\" WHERE \"quorvanid\" NOT IN (SELECT \"id\" FROM \"quorvan\" WHERE "
                 "\"id\" IS NOT NULL)",
                 ctx));
    CLEAN_TRY(
        exec_sql(trans,
                 "DELETE FROM \"command\" WHERE \"userid\" NOT IN (SELECT \"id\" FROM \"user\" WHERE \"id\" "
                 "IS NOT NULL)",
                 ctx));
    /* 8. */
    CLEAN_TRY(
        exec_sql(trans, "DELETE FROM \"terminal\" WHERE \"last_open_ts\" < ?", ctx, {now - terminal_idle_s}));
    CLEAN_TRY(
        exec_sql(trans,
                 "DELETE FROM \"ld_meta\" WHERE \"loadid\" NOT IN (SELECT \"loadid\" FROM \"terminal\" WHERE "
                 "\"loadid\" IS NOT NULL) AND \"last_use_ts\" < ?",
                 ctx, {now - terminal_idle_s}));
    CLEAN_TRY(exec_sql(trans,
                       "DELETE FROM \"ld\" WHERE \"loadid\" NOT IN (SELECT \"loadid\" FROM \"ld_meta\" WHERE "
                       "\"loadid\" IS NOT NULL)",
                       ctx));
    CLEAN_TRY(
        exec_sql(trans,
                 "DELETE FROM \"loadid_info\" WHERE \"loadid\" NOT IN (SELECT \"loadid\" FROM \"ld_meta\" "
                 "WHERE \"loadid\" IS NOT NULL)",
                 ctx));
    /* 9. MAC keys of terminals no longer known: noted, removed after commit */
    {
        std::unique_ptr<Q_list_str_t, decltype(&Q_list_str_destroy)> serials(ms_keystore_list(),
                                                                             &Q_list_str_destroy);
        for (size_t i = 0; serials && i < Q_list_str_count(serials.get()); ++i) {
            const char *sid = Q_list_str_get(serials.get(), i);
            Stmt st = stmt("SELECT 1 FROM \"terminal\" WHERE \"sid\" = ?");
            Q_sql_stmt_bind_text(st.get(), sid);
            CLEAN_TRY(exec(trans, st.get(), ctx));
            if (Q_sql_stmt_result_rows(st.get()) == 0)
                ctx->ms_remove.emplace_back(sid);
        }
    }
    /* 10. */
    CLEAN_TRY(exec_sql(
        trans,
        "DELETE FROM \"tcommand\" WHERE \"sid\" NOT IN (SELECT \"sid\" FROM \"terminal\" WHERE \"sid\" "
        "IS NOT NULL)",
        ctx));
    /* 11. passwords of users no longer known: noted, removed after commit */
    {
        std::unique_ptr<Q_list_u64_t, decltype(&Q_list_u64_destroy)> users(pwd_keystore_list(),
                                                                           &Q_list_u64_destroy);
        for (size_t i = 0; users && i < Q_list_u64_count(users.get()); ++i) {
            uint64_t uid = 0;
            Q_list_u64_get(users.get(), i, &uid);
            Stmt st = stmt("SELECT 1 FROM \"user\" WHERE \"id\" = ?");
            Q_sql_stmt_bind_int64(st.get(), static_cast<int64_t>(uid));
            CLEAN_TRY(exec(trans, st.get(), ctx));
            if (Q_sql_stmt_result_rows(st.get()) == 0)
                ctx->pwd_remove.push_back(uid);
        }
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

void cleanup_task(void *) {
    db_cleanup_run();
}

/* ---- remembered peers ---------------------------------------------------- */

/* The two stores of a peer the service remembers across restarts, a source
 * whose password passed (known_source) and a terminal that completed a sale
 * on the device server ("served:" rows of misc), go one road: queued to the
 * database pool, never written on the caller's thread (a transaction's
 * runner, a request's event thread), which a busy database would hold for
 * its busy timeout. */
struct Remembered {
    enum Kind { KnownSource, ServedTerminal } kind;
    std::string name;                   /* the host, or the terminal's serial number */
    int type = 0;                       /* a served terminal's device type */
    std::vector<std::string> forgotten; /* the entries of its group it pushed out */
    std::string group;                  /* a served terminal's peer group */
};

/* Whether a peer may be handed to the pool (cleared before it goes). */
std::mutex remember_mutex;
bool remember_open = false;

/* A host that became known, with the hosts of its group it pushed out: the
 * table holds what the list in memory holds, so a host pushed out of its
 * group is not loaded back by the next start. */
bool known_source_put(const std::string &host, const std::vector<std::string> &forgotten) {
    for (const std::string &gone : forgotten) {
        Stmt del = stmt("DELETE FROM \"known_source\" WHERE \"host\" = ?");
        Q_sql_stmt_bind_text(del.get(), gone.c_str());
        Q_sql_connpool_execute(db_conn, del.get());
    }
    Stmt put = stmt("INSERT OR REPLACE INTO \"known_source\" (\"host\", \"last_pass_ts\") VALUES (?, ?)");
    Q_sql_stmt_bind_text(put.get(), host.c_str());
    Q_sql_stmt_bind_int64(put.get(), Q_time_ms() / 1000);
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, put.get()))) {
        db_log(O_LOG_WARN, 0, O_LOGID_SYS, "Failed to remember a known source: %s",
               Q_sql_stmt_error(put.get()));
        return false;
    }
    char sql[256];
    snprintf(sql, sizeof sql,
             "DELETE FROM \"known_source\" WHERE \"host\" NOT IN (SELECT \"host\" FROM \"known_source\" "
             "ORDER BY \"last_pass_ts\" DESC LIMIT %u)",
             O_AUTH_KNOWN_MAX);
    Stmt trim = stmt(sql);
    Q_sql_connpool_execute(db_conn, trim.get());
    return true;
}

void remember_task(void *arg) {
    std::unique_ptr<Remembered> r(static_cast<Remembered *>(arg));
    if (r->kind == Remembered::KnownSource) {
        known_source_put(r->name, r->forgotten);
        return;
    }
    for (const std::string &gone : r->forgotten)
        db_served_terminal_forget(gone);
    if (!db_served_terminal_add(r->type, r->name.c_str(), r->group)) {
        db_log(O_LOG_WARN, 0, O_LOGID_SYS,
               "Terminal serial number '%s' completed a sale but could not be remembered in the database; "
               "it keeps its place on the device server until the service stops",
               r->name.c_str());
    }
}

void remember(Remembered r) {
    std::lock_guard lock(remember_mutex);
    if (remember_open && db_tpool_parent != nullptr) {
        auto *arg = new Remembered(std::move(r));
        if (!Q_threadpool_dispatch(db_tpool_parent, remember_task, arg))
            delete arg;
    }
}

void known_store(const std::string &host, const std::vector<std::string> &forgotten) {
    remember({Remembered::KnownSource, host, 0, forgotten, {}});
}

/* The known hosts into the admission unit, most recently passed first. */
void known_load(void) {
    std::vector<std::pair<std::string, int64_t>> hosts;
    char sql[192];
    snprintf(
        sql, sizeof sql,
        "SELECT \"host\", \"last_pass_ts\" FROM \"known_source\" ORDER BY \"last_pass_ts\" DESC LIMIT %u",
        O_AUTH_KNOWN_MAX);
    Stmt st = stmt(sql);
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, st.get()))) {
        // A newer schema may lack the table: known hosts are kept in memory.
        db_log(O_LOG_WARN, 0, O_LOGID_SYS, "Known sources not read: %s", Q_sql_stmt_error(st.get()));
    }
    while (Q_sql_stmt_fetch(st.get())) {
        const char *h = Q_sql_stmt_result_get_text(st.get(), 0);
        int64_t passed_s = 0;
        Q_sql_stmt_result_get_int64(st.get(), 1, &passed_s);
        if (!Q_str_isempty(h))
            hosts.emplace_back(h, passed_s);
    }
    o_auth_known_load(hosts);
    // What the bounds left out (a group's hosts past its share, kept by an
    // older release) goes from the table too: it would otherwise count
    // against the table's own bound before the hosts the list keeps.
    for (const auto &entry : hosts) {
        const std::string &h = entry.first;
        if (o_auth_known(h))
            continue;
        Stmt del = stmt("DELETE FROM \"known_source\" WHERE \"host\" = ?");
        Q_sql_stmt_bind_text(del.get(), h.c_str());
        Q_sql_connpool_execute(db_conn, del.get());
    }
    std::unique_ptr<char, decltype(&Q_free)> lanes(o_settings_dup_value(O_ORDANEL_LANES), &Q_free);
    for (const std::string &word : o_auth_known_set_lanes(lanes ? lanes.get() : ""))
        db_log(O_LOG_WARN, 0, O_LOGID_SYS, "ordanel/lanes: '%s' is not one address: left out", word.c_str());
    std::lock_guard lock(remember_mutex);
    remember_open = true;
    o_auth_known_set_store(known_store);
}

} // namespace

/* ---- public ------------------------------------------------------------------ */

bool db_schema_get_version(char *err, size_t errlen, int *major, int *minor) {
    Stmt st = stmt("SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?");
    Q_sql_stmt_bind_text(st.get(), "schema");
    Q_sql_error_t rc = Q_sql_connpool_execute(db_conn, st.get());
    const char *val = nullptr;
    if (!Q_sql_error_is_error(rc) && Q_sql_stmt_fetch(st.get()))
        val = Q_sql_stmt_result_get_text(st.get(), 0);
    if (Q_sql_error_is_error(rc) || Q_str_isempty(val)) {
        seterr(err, errlen, "Failed to determine schema version: %s", Q_sql_stmt_error(st.get()));
        return false;
    }
    std::string text = val;
    size_t dot = text.find('.');
    int64_t maj = 0;
    int64_t min = 0;
    bool ok = dot != std::string::npos && text.find('.', dot + 1) == std::string::npos &&
              Q_str_to_int64(text.substr(0, dot).c_str(), &maj) &&
              Q_str_to_int64(text.substr(dot + 1).c_str(), &min) && maj >= INT32_MIN && maj <= INT32_MAX &&
              min >= INT32_MIN && min <= INT32_MAX;
    if (!ok) {
        seterr(err, errlen, "Failed to determine schema version: version (%s) malformed", text.c_str());
        return false;
    }
    *major = static_cast<int>(maj);
    *minor = static_cast<int>(min);
    db_log(O_LOG_INFO, 0, O_LOGID_SYS, "Detected DB schema version: %d.%d", *major, *minor);
    return true;
}

bool db_init(char *err, size_t errlen) {
    if (db_conn != nullptr)
        db_deinit();
    if (!db_connect(err, errlen))
        return false;
    auto fail = [] {
        db_deinit();
        return false;
    };
    if (!Q_sql_table_exists(db_conn, "misc") && !db_schema_create(err, errlen))
        return fail();
    int major = 0;
    int minor = 0;
    if (!db_schema_get_version(err, errlen, &major, &minor))
        return fail();
    if (major <= 0 || minor < 0) {
        seterr(err, errlen, "Invalid DB schema version %d.%d", major, minor);
        return fail();
    }
    if (major != O_DB_SCHEMA_MAJOR) {
        seterr(err, errlen, "DB Schema %d.%d is not compatible with application schema %d.%d", major, minor,
               O_DB_SCHEMA_MAJOR, O_DB_SCHEMA_MINOR);
        return fail();
    }
    if (minor > O_DB_SCHEMA_MINOR)
        db_log(O_LOG_WARN, 0, O_LOGID_SYS, "Using DB with newer but compatible schema");
    while (minor < O_DB_SCHEMA_MINOR) {
        int before = minor;
        if (!run_step(minor, err, errlen) || !db_schema_get_version(err, errlen, &major, &minor))
            return fail();
        if (major != O_DB_SCHEMA_MAJOR || minor <= before) { // a step must move the version on
            seterr(err, errlen, "Failed to update schema version: version %d.%d after step from 1.%d", major,
                   minor, before);
            return fail();
        }
    }

    // A newer schema is used as it is.
    if (minor == O_DB_SCHEMA_MINOR && !db_schema_repair(err, errlen))
        return fail();

    Stmt st = stmt("SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?");
    Q_sql_stmt_bind_text(st.get(), "db_id");
    Q_sql_error_t rc = Q_sql_connpool_execute(db_conn, st.get());
    if (Q_sql_error_is_error(rc)) {
        seterr(err, errlen, "Failed to read DB ID: %s", Q_sql_stmt_error(st.get()));
        return fail();
    }
    const char *id = Q_sql_stmt_fetch(st.get()) ? Q_sql_stmt_result_get_text(st.get(), 0) : nullptr;
    if (Q_str_isempty(id)) {
        seterr(err, errlen, "DB ID is empty");
        return fail();
    }
    db_log(O_LOG_INFO, 0, O_LOGID_SYS, "DB ID: '%s'", id);

    unsigned cores = std::thread::hardware_concurrency();
    uint32_t max_threads = cores * 4 > 2 ? cores * 4 : 2;
    db_tpool = Q_threadpool_create(2, max_threads, UINT64_MAX, UINT64_MAX);
    db_tpool_parent = db_tpool != nullptr ? Q_threadpool_parent_create(db_tpool) : nullptr;
    if (db_tpool_parent == nullptr) {
        seterr(err, errlen, "Failed to create the database thread pool");
        return fail();
    }
    known_load();
    db_cleanup_run();
    return true;
}

void db_deinit(void) {
    {
        std::lock_guard lock(remember_mutex);
        remember_open = false;
    }
    if (db_tpool_parent != nullptr) {
        Q_threadpool_parent_wait(db_tpool_parent);
        Q_threadpool_parent_destroy(db_tpool_parent);
        db_tpool_parent = nullptr;
    }
    if (db_tpool != nullptr) {
        Q_threadpool_destroy(db_tpool);
        db_tpool = nullptr;
    }
    if (db_conn != nullptr) {
        Q_sql_connpool_destroy(db_conn);
        db_conn = nullptr;
    }
}

void db_set_pending_check(bool (*pending)(void)) {
    pending_check.store(pending);
}

void db_cleanup(void) {
    bool (*pending)(void) = pending_check.load();
    if (pending != nullptr && pending())
        return;
    if (db_tpool_parent == nullptr)
        return;
    Q_threadpool_dispatch(db_tpool_parent, cleanup_task, nullptr);
}

void db_stall_check(void) {
    if (db_conn != nullptr)
        Q_sql_connpool_trace_stalls(db_conn, O_DB_STALL_QUERY_S, O_DB_STALL_IDLE_S, O_DB_STALL_OPEN_S);
}

void db_cleanup_run(void) {
    if (db_conn == nullptr)
        return;
    cleanup_ctx ctx;
    Q_sql_error_t rc =
        Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, db_cleanup_do, &ctx, nullptr, 0);
    {
        std::lock_guard lock(hook_mutex);
        cleanup_error =
            Q_sql_error_is_error(rc) ? (ctx.error.empty() ? Q_sql_error_string(rc) : ctx.error) : "";
    }
    if (Q_sql_error_is_error(rc))
        return;
    /* Every standin it expired will never be charged: the merchant sees each. */
    for (const expired_row &row : ctx.expired)
        o_money_stored_note(0, row.o_id.c_str(), row.id, O_MONEY_STORED_EXPIRED, row.what.c_str());
    /* Only what the committed run no longer knows is forgotten. */
    for (const std::string &sid : ctx.ms_remove)
        ms_keystore_remove(sid.c_str());
    for (uint64_t uid : ctx.pwd_remove)
        pwd_keystore_remove(static_cast<int>(uid));
}

std::string db_cleanup_last_error(void) {
    std::lock_guard lock(hook_mutex);
    return cleanup_error;
}

void db_set_step_hook(std::function<void(int, const char *)> hook) {
    std::lock_guard lock(hook_mutex);
    step_hook = std::move(hook);
}

void db_set_log_hook(std::function<void(uint32_t, const std::string &)> hook) {
    std::lock_guard lock(hook_mutex);
    log_hook = std::move(hook);
}

#undef STEP_TRY
#undef CLEAN_TRY

/* ---- terminals that served ------------------------------------------------ */

namespace {

constexpr const char *kServedPrefix = "served:";
/* A bound on the rows whatever the list in memory holds (it holds fewer). */
constexpr int kServedMax = 4096;
constexpr size_t kServedTimeDigits = 20;

} // namespace

std::vector<db_served_row> db_served_terminals(void) {
    std::vector<db_served_row> out;
    if (db_conn == nullptr)
        return out;
    Stmt st = stmt("SELECT \"key\", \"val\" FROM \"misc\" WHERE substr(\"key\", 1, 7) = 'served:' ORDER BY "
                   "\"val\" DESC");
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, st.get())))
        return out;
    while (Q_sql_stmt_fetch(st.get())) {
        const char *key = Q_sql_stmt_result_get_text(st.get(), 0);
        const char *val = Q_sql_stmt_result_get_text(st.get(), 1);
        std::string k = key != nullptr ? key : "";
        std::string v = val != nullptr ? val : "";
        const size_t colon = k.find(':', strlen(kServedPrefix));
        int64_t type = 0;
        if (colon == std::string::npos ||
            !Q_str_to_int64(k.substr(strlen(kServedPrefix), colon - strlen(kServedPrefix)).c_str(), &type) ||
            colon + 1 >= k.size())
            continue;
        db_served_row row;
        row.type = static_cast<int>(type);
        row.serial = k.substr(colon + 1);
        Q_str_to_int64(v.substr(0, kServedTimeDigits).c_str(), &row.sold_s);
        if (v.size() > kServedTimeDigits + 1 && v[kServedTimeDigits] == ' ')
            row.group = v.substr(kServedTimeDigits + 1);
        out.push_back(std::move(row));
    }
    return out;
}

void db_served_terminal_remember(int type, const char *serial, const std::string &group,
                                 const std::vector<std::string> &forgotten) {
    if (!Q_str_isempty(serial))
        remember({Remembered::ServedTerminal, serial, type, forgotten, group});
}

void db_served_terminal_forget(const std::string &key) {
    if (db_conn == nullptr)
        return;
    Stmt del = stmt("DELETE FROM \"misc\" WHERE \"key\" = ?");
    Q_sql_stmt_bind_text(del.get(), (kServedPrefix + key).c_str());
    Q_sql_connpool_execute(db_conn, del.get());
}

bool db_served_terminal_add(int type, const char *serial, const std::string &group) {
    if (db_conn == nullptr || Q_str_isempty(serial))
        return false;
    const std::string key = std::string(kServedPrefix) + std::to_string(type) + ":" + serial;
    char when[32];
    snprintf(when, sizeof when, "%020lld", static_cast<long long>(Q_time()));
    // Text order stays time order: the time is of fixed width.
    const std::string val = std::string(when) + " " + group;
    Stmt st = stmt("INSERT OR REPLACE INTO \"misc\" (\"key\", \"val\") VALUES (?, ?)");
    Q_sql_stmt_bind_text(st.get(), key.c_str());
    Q_sql_stmt_bind_text(st.get(), val.c_str());
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, st.get())))
        return false;
    Stmt trim = stmt("DELETE FROM \"misc\" WHERE \"key\" IN (SELECT \"key\" FROM \"misc\" WHERE "
                     "substr(\"key\", 1, 7) = 'served:' ORDER BY \"val\" DESC LIMIT -1 OFFSET ?)");
    Q_sql_stmt_bind_int32(trim.get(), kServedMax);
    return !Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, trim.get()));
}
