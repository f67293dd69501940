// "Send stored transactions": the upload run on an upload transaction.
//
// One run: find the owners of stored rows whose password or API secret is
// cached, then repeat pick-and-lock, send, wait, decide, store or unlock
// until nothing is left, a database step fails, or the connection fails.
//
// Threads: the states run on the service loop under up->mutex (taken by the
// runner).  The database steps run on the database pool and the answer
// comes through stored_trans_callback, possibly on another loop thread;
// both write their outcome and queue the runner under the same mutex, and
// the wait states only go on once the flag of their step says it is over,
// so a runner woken for another reason waits again.
#include "flows/standin/flow_upload.h"

#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/keystore.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/sql_util.h"
#include "core/stored_money.h"
#include "core/stored_trans.h"
#include "core/txn.h"
#include "core/txn_money.h"
#include "core/uptxn.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include <corlane/clock.h>
#include <corlane/text.h>
#include <corlane/threadpool.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

namespace {

using ordanel::flow::add;
using ordanel::flow::machine;
using ordanel::sql::Stmt;
using ordanel::sql::stmt;

#define UPLOAD_STATES(S)                                                                                     \
    S(Find, 1)                                                                                               \
    S(AwaitFind, 2)                                                                                          \
    S(Pick, 4)                                                                                               \
    S(AwaitPick, 5)                                                                                          \
    S(Send, 6)                                                                                               \
    S(AwaitAnswer, 7)                                                                                        \
    S(Decide, 8)                                                                                             \
    S(AwaitStore, 9)                                                                                         \
    S(Unlock, 10)                                                                                            \
    S(AwaitUnlock, 11)                                                                                       \
    S(Again, 12)
Q_SM_STATES(Upload, UPLOAD_STATES)
#undef UPLOAD_STATES

constexpr int STATUS_WAITING = 0;
constexpr int STATUS_REPLY = 1;
constexpr int STATUS_TABLE = 2;
constexpr int STATUS_FAILED = 5;

std::mutex hook_mutex;
std::function<void(uint32_t, const std::string &)> log_hook;

// What an exchange left of a row (o_uptxn_t::exchange).
constexpr int EXCHANGE_NONE = 0;       // nothing went out
constexpr int EXCHANGE_UNANSWERED = 1; // went out: no answer, or one that cannot be read
constexpr int EXCHANGE_ANSWERED = 2;   // the server's answer says what it did

o_uptxn_t *U(void *data) {
    return static_cast<o_uptxn_t *>(data);
}

void vulog(uint32_t level, const o_uptxn_t *up, const char *fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    const uint64_t id = up != nullptr ? up->tranid : 0;
    const int id_type = up != nullptr ? O_LOGID_TRAN : O_LOGID_SYS;
    o_logging_log(level, id, id_type, "%s", buf);
    std::lock_guard lk(hook_mutex);
    if (log_hook) {
        log_hook(level, buf);
    }
}

void ulog(uint32_t level, const o_uptxn_t *up, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void ulog(uint32_t level, const o_uptxn_t *up, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vulog(level, up, fmt, ap);
    va_end(ap);
}

bool istarts(const char *text, const char *prefix) {
    size_t n = strlen(prefix);
    return text != nullptr && strncasecmp(text, prefix, n) == 0;
}

const char *str_or_empty(const char *s) {
    return s != nullptr ? s : "";
}

std::string join(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &s : v) {
        if (!out.empty()) {
            out += ",";
        }
        out += s;
    }
    return out;
}

void drop_eligible(o_uptxn_t *up, uint64_t userid) {
    up->eligible.erase(std::remove(up->eligible.begin(), up->eligible.end(), userid), up->eligible.end());
}

const char *user_name(const o_uptxn_t *up) {
    auto it = up->user_names.find(static_cast<uint64_t>(up->userid));
    return it != up->user_names.end() ? it->second.c_str() : "";
}

/* ---- database steps ---------------------------------------------------- */

Q_sql_error_t failed(char *err, size_t errlen, const char *what) {
    ordanel::sql::seterr(err, errlen, "%s", what);
    return Q_SQL_ERROR_USER_FAILURE;
}

Q_sql_error_t db_get_eligible(Q_sql_trans_t *trans, void *user, char *, size_t) {
    o_uptxn_t *up = U(user);
    up->eligible.clear();
    up->user_names.clear();
    Stmt st =
        stmt("SELECT DISTINCT m.\"userid\", u.\"auth_type\", u.\"username\" FROM \"stored_trans_meta\" m "
             "LEFT JOIN \"user\" u ON m.\"userid\" = u.\"id\" WHERE u.\"quorvanid\" = ?");
    Q_sql_stmt_bind_int16(st.get(), db_quorvanid.load());
    Q_sql_error_t rc = Q_sql_trans_execute(trans, st.get());
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    struct Owner {
        uint64_t id;
        bool apikey;
        std::string name;
    };
    std::vector<Owner> owners;
    while (Q_sql_stmt_fetch(st.get())) {
        int32_t id = 0, auth_type = 0;
        Q_sql_stmt_result_get_int32(st.get(), 0, &id);
        Q_sql_stmt_result_get_int32(st.get(), 1, &auth_type);
        owners.push_back({static_cast<uint64_t>(id), auth_type != 0,
                          str_or_empty(Q_sql_stmt_result_get_text(st.get(), 2))});
    }
    if (owners.empty()) {
        ulog(O_LOG_INFO, up, "Stored transaction upload has no stored transactions");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    std::vector<std::string> users, keys, users_out, keys_out;
    for (const Owner &o : owners) {
        (o.apikey ? keys : users).push_back(o.name);
    }
    if (!users.empty()) {
        ulog(O_LOG_INFO, up, "Stored transaction upload found users: %s", join(users).c_str());
    }
    if (!keys.empty()) {
        ulog(O_LOG_INFO, up, "Stored transaction upload found API key IDs: %s", join(keys).c_str());
    }
    std::unique_ptr<Q_list_u64_t, decltype(&Q_list_u64_destroy)> cached(pwd_keystore_list(),
                                                                        &Q_list_u64_destroy);
    for (const Owner &o : owners) {
        if (Q_list_u64_has(cached.get(), o.id)) {
            up->eligible.push_back(o.id);
            up->user_names[o.id] = o.name;
        } else {
            (o.apikey ? keys_out : users_out).push_back(o.name);
        }
    }
    if (!users_out.empty()) {
        ulog(O_LOG_INFO, up, "Stored transaction upload excluding users without password: %s",
             join(users_out).c_str());
    }
    if (!keys_out.empty()) {
        ulog(O_LOG_INFO, up, "Stored transaction upload excluding API key IDs without secret: %s",
             join(keys_out).c_str());
    }
    return Q_SQL_ERROR_NONE;
}

Q_sql_error_t db_pull_tran(Q_sql_trans_t *trans, void *user, char *, size_t) {
    o_uptxn_t *up = U(user);
    const int16_t qid = db_quorvanid.load();

    // The eligible users that still belong to this payment server.
    std::string sql = "SELECT \"id\" FROM \"user\" WHERE \"quorvanid\" = ? AND (";
    for (size_t i = 0; i < up->eligible.size(); i++) {
        sql += i == 0 ? " \"id\" = ? " : " OR  \"id\" = ? ";
    }
    sql += ")";
    Stmt users = stmt(sql.c_str());
    Q_sql_stmt_bind_int16(users.get(), qid);
    for (uint64_t id : up->eligible) {
        Q_sql_stmt_bind_int32(users.get(), static_cast<int32_t>(id));
    }
    Q_sql_error_t rc = Q_sql_trans_execute(trans, users.get());
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    std::vector<int32_t> ids;
    while (Q_sql_stmt_fetch(users.get())) {
        int32_t id = 0;
        Q_sql_stmt_result_get_int32(users.get(), 0, &id);
        ids.push_back(id);
    }
    if (ids.empty()) {
        ulog(O_LOG_INFO, up, "Stored transaction upload has no eligible transactions");
        return Q_SQL_ERROR_USER_FAILURE;
    }

    // The oldest unlocked row of those users not yet tried in this run; tabs
    // are never uploaded.
    const int64_t now = Q_time();
    sql = "SELECT \"o_ttid\", \"userid\", \"stored_ts\", \"type\" FROM \"stored_trans_meta\" WHERE "
          "\"last_send_ts\" < ? AND \"type\" != ? AND (";
    for (size_t i = 0; i < ids.size(); i++) {
        sql += i == 0 ? "\"userid\" = ?" : " OR \"userid\" = ?";
    }
    // Only rows tried in this run and still stored can come before the one
    // wanted, so no more than one past them need be read.  The limit is a
    // bound value: the text stays the same from row to row, so the prepared
    // statement is reused.
    sql += ") ORDER BY \"stored_ts\" LIMIT ?";
    Stmt meta = stmt(sql.c_str());
    Q_sql_stmt_bind_int64(meta.get(), now - O_STORED_LOCK_S);
    Q_sql_stmt_bind_int64(meta.get(), 2);
    for (int32_t id : ids) {
        Q_sql_stmt_bind_int32(meta.get(), id);
    }
    Q_sql_stmt_bind_int64(meta.get(), static_cast<int64_t>(up->tried.size()) + 1);
    rc = Q_sql_trans_execute(trans, meta.get());
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    bool found = false;
    while (!found && Q_sql_stmt_fetch(meta.get())) {
        int64_t o_ttid = 0, stored_ts = 0, type = 0;
        int32_t userid = 0;
        Q_sql_stmt_result_get_int64(meta.get(), 0, &o_ttid);
        if (std::find(up->tried.begin(), up->tried.end(), o_ttid) != up->tried.end()) {
            continue;
        }
        Q_sql_stmt_result_get_int32(meta.get(), 1, &userid);
        Q_sql_stmt_result_get_int64(meta.get(), 2, &stored_ts);
        Q_sql_stmt_result_get_int64(meta.get(), 3, &type);
        up->stored_id = o_ttid;
        up->userid = userid;
        up->stored_ts = stored_ts;
        up->store_type = static_cast<int>(type);
        found = true;
    }
    if (!found) {
        ulog(O_LOG_INFO, up, "Stored transaction upload has no remaining eligible transactions");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    up->tried.push_back(up->stored_id);

    // The fields as stored (the encrypted ones stay encrypted: only the
    // payment server holds the key).
    Stmt fields =
        stmt("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(fields.get(), up->stored_id);
    Q_sql_stmt_bind_int32(fields.get(), up->userid);
    rc = Q_sql_trans_execute(trans, fields.get());
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    while (Q_sql_stmt_fetch(fields.get())) {
        const char *key = Q_sql_stmt_result_get_text(fields.get(), 0);
        const char *val = str_or_empty(Q_sql_stmt_result_get_text(fields.get(), 1));
        if (Q_str_isempty(key)) {
            continue;
        }
        if (Q_str_caseeq(key, "o_proc")) {
            up->processor.assign(val, strnlen(val, 255));
            continue;
        }
        if (Q_str_caseeq(key, "o_id")) {
            up->o_id.assign(val, strnlen(val, 255));
            continue;
        }
        if (Q_str_caseeq(key, O_STORED_UNANSWERED_KEY)) {
            up->was_unanswered = true;
            continue;
        }
        if (istarts(key, "rcpt_") || (istarts(key, "o_") && !Q_str_caseeq(key, "o_version"))) {
            continue;
        }
        Q_hash_dict_insert(up->work, key, val);
    }
    Q_hash_dict_insert_fmt(up->work, up->store_type == 1 ? "standin_auth_ts" : "stored_ts", "%" PRId64,
                           up->stored_ts);

    Stmt owner =
        stmt("SELECT \"auth_type\", \"username\" FROM \"user\" WHERE \"id\" = ? AND \"quorvanid\" = ?");
    Q_sql_stmt_bind_int32(owner.get(), up->userid);
    Q_sql_stmt_bind_int16(owner.get(), qid);
    rc = Q_sql_trans_execute(trans, owner.get());
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    if (Q_sql_stmt_fetch(owner.get())) {
        int32_t auth_type = 0;
        Q_sql_stmt_result_get_int32(owner.get(), 0, &auth_type);
        const char *name = str_or_empty(Q_sql_stmt_result_get_text(owner.get(), 1));
        Q_hash_dict_insert(up->work, auth_type == 1 ? "auth_apikey_id" : "username", name);
    }

    // The lock goes into the same commit as the pick: from here on a row
    // that may have reached the server is never sent by two runs at once,
    // and admin changes keep away from it.
    Stmt lock =
        stmt("UPDATE \"stored_trans_meta\" SET \"last_send_ts\" = ? WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(lock.get(), now);
    Q_sql_stmt_bind_int64(lock.get(), up->stored_id);
    Q_sql_stmt_bind_int32(lock.get(), up->userid);
    rc = Q_sql_trans_execute(trans, lock.get());
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    // From here on the server may hold it until it answers: the mark is in
    // the file before the send, so a service killed while the row is out
    // still knows after its restart that a void here would not undo it.
    Stmt mark = stmt("INSERT OR REPLACE INTO \"stored_trans\" (\"o_ttid\", \"userid\", \"key\", \"val\") "
                     "VALUES (?, ?, ?, ?)");
    Q_sql_stmt_bind_int64(mark.get(), up->stored_id);
    Q_sql_stmt_bind_int32(mark.get(), up->userid);
    Q_sql_stmt_bind_text(mark.get(), O_STORED_UNANSWERED_KEY);
    Q_sql_stmt_bind_text(mark.get(), std::to_string(now).c_str());
    rc = Q_sql_trans_execute(trans, mark.get());
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    ulog(O_LOG_INFO, up, "Stored transaction upload found eligible transaction for user %s", user_name(up));
    return Q_SQL_ERROR_NONE;
}

Q_sql_error_t insert_resp(Q_sql_trans_t *trans, Q_sql_stmt_t *st, const o_uptxn_t *up, const char *key,
                          const char *val, int type) {
    Q_sql_stmt_reset(st);
    Q_sql_stmt_bind_int64(st, up->stored_id);
    Q_sql_stmt_bind_int32(st, up->userid);
    Q_sql_stmt_bind_text(st, key);
    Q_sql_stmt_bind_text(st, val);
    Q_sql_stmt_bind_int64(st, type);
    return Q_sql_trans_execute(trans, st);
}

/* A time-stamp row of the stored response; its outcome is not checked (the
 * answer itself is what must not be lost). */
void db_store_ts(Q_sql_trans_t *trans, Q_sql_stmt_t *st, const o_uptxn_t *up, const char *key, int64_t ts) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, ts);
    insert_resp(trans, st, up, key, text, 1);
}

Q_sql_error_t db_store_resp(Q_sql_trans_t *trans, void *user, char *err, size_t errlen) {
    o_uptxn_t *up = U(user);
    const char *what = "Failed to store transaction response";
    const char *ttid = up->response != nullptr ? Q_hash_dict_get(up->response, "ttid") : nullptr;

    Stmt meta = stmt("INSERT INTO \"stored_response_meta\" (\"o_ttid\", \"ttid\", \"userid\", \"stored_ts\") "
                     "VALUES (?, ?, ?, ?)");
    Q_sql_stmt_bind_int64(meta.get(), up->stored_id);
    Q_sql_stmt_bind_text(meta.get(), str_or_empty(ttid));
    Q_sql_stmt_bind_int32(meta.get(), up->userid);
    Q_sql_stmt_bind_int64(meta.get(), Q_time());
    if (Q_sql_error_is_error(Q_sql_trans_execute(trans, meta.get()))) {
        return failed(err, errlen, what);
    }

    Stmt ins =
        stmt("INSERT INTO \"stored_response\" (\"o_ttid\", \"userid\", \"key\", \"val\", \"type\") VALUES "
             "(?, ?, ?, ?, ?)");
    size_t n = Q_hash_dict_count(up->response);
    for (size_t i = 0; i < n; i++) {
        if (Q_sql_error_is_error(insert_resp(trans, ins.get(), up, Q_hash_dict_key_at(up->response, i),
                                             Q_hash_dict_value_at(up->response, i), 2))) {
            return failed(err, errlen, what);
        }
    }

    // The request as sent, without its keys, device details and priority.
    Stmt fields =
        stmt("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(fields.get(), up->stored_id);
    Q_sql_stmt_bind_int32(fields.get(), up->userid);
    if (Q_sql_error_is_error(Q_sql_trans_execute(trans, fields.get()))) {
        return failed(err, errlen, what);
    }
    while (Q_sql_stmt_fetch(fields.get())) {
        const char *key = Q_sql_stmt_result_get_text(fields.get(), 0);
        if (Q_str_isempty(key) || istarts(key, "e_") || istarts(key, "o_") || istarts(key, "device_") ||
            Q_str_caseeq(key, "priority")) {
            continue;
        }
        if (Q_sql_error_is_error(
                insert_resp(trans, ins.get(), up, key, Q_sql_stmt_result_get_text(fields.get(), 1), 1))) {
            return failed(err, errlen, what);
        }
    }
    // An approval a person is to look at stays one: the record reads it as
    // held (charged, never sent again).
    if (!up->held_for.empty() &&
        Q_sql_error_is_error(insert_resp(trans, ins.get(), up, O_STORED_HELD_KEY, up->held_for.c_str(), 1))) {
        return failed(err, errlen, what);
    }
    // The request that stored it: later lines of the response (a void at
    // the server) name it.
    if (!up->o_id.empty() && Q_sql_error_is_error(insert_resp(trans, ins.get(), up, O_STORED_RESP_O_ID_KEY,
                                                              up->o_id.c_str(), 1))) {
        return failed(err, errlen, what);
    }

    Stmt ts = stmt(
        "SELECT \"stored_ts\", \"type\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(ts.get(), up->stored_id);
    Q_sql_stmt_bind_int32(ts.get(), up->userid);
    if (Q_sql_error_is_error(Q_sql_trans_execute(trans, ts.get()))) {
        return failed(err, errlen, what);
    }
    if (Q_sql_stmt_fetch(ts.get())) {
        int64_t stored_ts = 0, type = 0;
        Q_sql_stmt_result_get_int64(ts.get(), 0, &stored_ts);
        Q_sql_stmt_result_get_int64(ts.get(), 1, &type);
        if (type == 1) {
            db_store_ts(trans, ins.get(), up, "standin_ts", stored_ts);
        }
        db_store_ts(trans, ins.get(), up, "stored_ts", stored_ts);
    }

    for (const char *sql : {"DELETE FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?",
                            "DELETE FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?"}) {
        Stmt del = stmt(sql);
        Q_sql_stmt_bind_int64(del.get(), up->stored_id);
        Q_sql_stmt_bind_int32(del.get(), up->userid);
        if (Q_sql_error_is_error(Q_sql_trans_execute(trans, del.get()))) {
            return failed(err, errlen, what);
        }
    }
    return Q_SQL_ERROR_NONE;
}

Q_sql_error_t db_unlock_tran(Q_sql_trans_t *trans, void *user, char *, size_t) {
    o_uptxn_t *up = U(user);
    Q_sql_error_t rc = Q_SQL_ERROR_NONE;
    if (!up->hold_lock) {
        Stmt st = stmt(
            "UPDATE \"stored_trans_meta\" SET \"last_send_ts\" = ? WHERE \"o_ttid\" = ? AND \"userid\" = ?");
        Q_sql_stmt_bind_int64(st.get(), 0);
        Q_sql_stmt_bind_int64(st.get(), up->stored_id);
        Q_sql_stmt_bind_int32(st.get(), up->userid);
        rc = Q_sql_trans_execute(trans, st.get());
        if (Q_sql_error_is_error(rc)) {
            return rc;
        }
    }
    // The mark stays while the server may hold the row: this exchange went
    // out unanswered, or nothing went out and an earlier one had.
    const bool keep =
        up->exchange == EXCHANGE_UNANSWERED || (up->exchange == EXCHANGE_NONE && up->was_unanswered);
    if (keep) {
        return rc;
    }
    Stmt clear = stmt("DELETE FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND \"key\" = ?");
    Q_sql_stmt_bind_int64(clear.get(), up->stored_id);
    Q_sql_stmt_bind_int32(clear.get(), up->userid);
    Q_sql_stmt_bind_text(clear.get(), O_STORED_UNANSWERED_KEY);
    return Q_sql_trans_execute(trans, clear.get());
}

Q_sql_error_t run_db_cb(Q_sql_trans_t *trans, void *user, char *err, size_t errlen) {
    return U(user)->db_cb(trans, user, err, errlen);
}

void up_db_query_runner(void *arg) {
    o_uptxn_t *up = U(arg);
    char err[256] = "";
    Q_sql_error_t rc =
        Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, run_db_cb, up, err, sizeof err);
    // 702 is how a step says "nothing (more) to do": only other codes are
    // faults worth a line of their own.
    if (Q_sql_error_is_error(rc) && rc != Q_SQL_ERROR_USER_FAILURE) {
        ulog(O_LOG_ERROR, up, "Stored transaction upload DB step failed: %s",
             err[0] != '\0' ? err : Q_sql_error_string(rc));
    } else if (rc == Q_SQL_ERROR_USER_FAILURE && err[0] != '\0') {
        ulog(O_LOG_ERROR, up, "%s", err);
    }
    std::lock_guard lk(up->mutex);
    if (Q_sql_error_is_error(rc)) {
        up->db_failed = true;
    }
    ulog(O_LOG_SM_RUNNER, up, "%s enque stored send sm", "db_query_runner");
    up->db_inflight = false;
    o_uptxn_queue_sm_runner(up);
}

/* ---- the payment server's callback ------------------------------------- */

void conn_event(LQ_conn_t *conn, int event) {
    const char *err = str_or_empty(LQ_conn_error(conn));
    switch (event) {
    case LQ_EVENT_CONNECTED:
        ulog(O_LOG_CONN, nullptr, "%s",
             quorvan_connected_line(quorvan_stored_conn_io.load(), " (Stored Conn)").c_str());
        break;
    case LQ_EVENT_DISCONNECTED:
        ulog(O_LOG_CONN, nullptr, "Payment Server (Stored Conn) disconnect: %s", err);
        break;
    case LQ_EVENT_CONN_ERROR:
    case LQ_EVENT_TRANS_ERROR:
    case LQ_EVENT_CONNECT_FAILED:
        ulog(O_LOG_CONN, nullptr, "Payment Server (Stored Conn) error: %s", err);
        break;
    default:
        break;
    }
}

void stored_trans_callback(LQ_conn_t *conn, void *, int event, LQ_trans_t *trans) {
    if (trans == nullptr) {
        conn_event(conn, event);
        return;
    }
    auto *up = static_cast<o_uptxn_t *>(LQ_trans_get_userdata(trans));
    if (up == nullptr) {
        LQ_trans_delete(trans);
        return;
    }
    std::lock_guard lk(up->mutex);
    Q_hash_dict_destroy(up->response);
    up->response = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    // Only a connection that never came up is sure to have carried nothing.
    up->exchange = event == LQ_EVENT_CONNECT_FAILED ? EXCHANGE_NONE : EXCHANGE_UNANSWERED;
    switch (event) {
    case LQ_EVENT_ANSWER: {
        int type = LQ_trans_response_type(trans);
        if (type == LQ_RESP_RAW || type == LQ_RESP_CSV) {
            up->send_status = STATUS_TABLE;
        } else {
            up->send_status = STATUS_REPLY;
            const Q_hash_dict_t *d = LQ_trans_response_dict(trans);
            for (size_t i = 0; i < Q_hash_dict_count(d); i++) {
                Q_hash_dict_insert(up->response, Q_hash_dict_key_at(d, i), Q_hash_dict_value_at(d, i));
            }
            // Only an answer that says what the server did settles the row:
            // an empty frame or one without a code leaves it unanswered.
            if (o_money_read_answer(up->response, false) != O_MONEY_EV_UNREADABLE) {
                up->exchange = EXCHANGE_ANSWERED;
            }
        }
        break;
    }
    default: {
        const char *why =
            event == LQ_EVENT_TIMEOUT ? "Transaction timeout" : str_or_empty(LQ_conn_error(conn));
        ulog(O_LOG_ERROR, up, "Payment Server trans error: %s", why);
        up->send_status = STATUS_FAILED;
        break;
    }
    }
    o_logging_log_kvs(O_LOG_QRV_DETAIL, up->tranid, O_LOGID_TRAN, up->response, O_LOG_KVS_RESP);
    LQ_trans_delete(trans);
    up->trans = nullptr;
    ulog(O_LOG_SM_RUNNER, up, "%s enque stored send sm", "trans_callback");
    o_uptxn_queue_sm_runner(up);
}

/* ---- states ------------------------------------------------------------- */

int start_db(o_uptxn_t *up, Q_sql_trans_cb cb, uint64_t *next, uint64_t wait_state) {
    up->db_cb = cb;
    up->db_pending = true;
    up->db_failed = false;
    *next = wait_state;
    return Q_SM_NEXT;
}

/* The database wait: hands the step to the pool, then goes on (next id of
 * the state) once it is over, or ends the run when it failed. */
int db_wait(o_uptxn_t *up) {
    if (up->db_inflight) {
        return Q_SM_WAIT;
    }
    if (up->db_pending) {
        up->db_pending = false;
        up->db_inflight = true;
        if (db_conn == nullptr || db_tpool_parent == nullptr ||
            !Q_threadpool_dispatch(db_tpool_parent, up_db_query_runner, up)) {
            up->db_inflight = false;
            up->db_cb = nullptr;
            ulog(O_LOG_ERROR, up, "Stored transaction upload DB step failed: %s", "Bad connection");
            return Q_SM_ERROR;
        }
        return Q_SM_WAIT;
    }
    bool failed_step = up->db_failed;
    up->db_cb = nullptr;
    up->db_failed = false;
    return failed_step ? Q_SM_ERROR : Q_SM_NEXT;
}

int st_find(void *data, uint64_t *next) {
    return start_db(U(data), db_get_eligible, next, Upload::AwaitFind);
}

int st_find_wait(void *data, uint64_t *next) {
    int rc = db_wait(U(data));
    if (rc == Q_SM_NEXT) {
        *next = Upload::Pick;
    }
    return rc;
}

int st_pick(void *data, uint64_t *next) {
    o_uptxn_t *up = U(data);
    o_uptxn_reset(up);
    if (up->eligible.empty()) {
        ulog(O_LOG_INFO, up, "Stored transaction has no eligible users");
        return Q_SM_DONE;
    }
    return start_db(up, db_pull_tran, next, Upload::AwaitPick);
}

int st_pick_wait(void *data, uint64_t *next) {
    int rc = db_wait(U(data));
    if (rc == Q_SM_NEXT) {
        *next = Upload::Send;
    }
    return rc;
}

/* The request's parameters, wiped when they go (the password is one). */
struct Params {
    std::vector<std::pair<std::string, std::string>> v;
    ~Params() {
        for (auto &kv : v) {
            if (!kv.second.empty()) {
                OPENSSL_cleanse(kv.second.data(), kv.second.size());
            }
        }
    }
};

int st_send(void *data, uint64_t *next) {
    o_uptxn_t *up = U(data);
    const char *name = Q_hash_dict_get(up->work, "username");
    bool apikey = Q_str_isempty(name);
    if (apikey) {
        name = Q_hash_dict_get(up->work, "auth_apikey_id");
    }
    if (o_txn_isfinancial_running_user(name, apikey) && Q_str_caseeq(up->processor.c_str(), "spdh")) {
        ulog(O_LOG_INFO, up, "Stored transaction upload excluding %s '%s': Financial transactions processing",
             apikey ? "API key ID" : "user", str_or_empty(name));
        drop_eligible(up, static_cast<uint64_t>(up->userid));
        // The row keeps the pick's lock (the administration flows stay away
        // from it) but not its unanswered mark: nothing went out, so the
        // user's running sale may still remove it if it undoes its standin.
        up->hold_lock = true;
        *next = Upload::Unlock;
        return Q_SM_NEXT;
    }

    Params p;
    size_t n = Q_hash_dict_count(up->work);
    for (size_t i = 0; i < n; i++) {
        p.v.emplace_back(Q_hash_dict_key_at(up->work, i), str_or_empty(Q_hash_dict_value_at(up->work, i)));
    }
    p.v.emplace_back("timeout", std::to_string(O_UPLOAD_SEND_TIMEOUT_S));
    char *secret = pwd_keystore_get_pwd(up->userid);
    p.v.emplace_back(apikey ? "auth_apikey_secret" : "password", str_or_empty(secret));
    if (secret != nullptr) {
        Q_free_secret(secret, static_cast<size_t>(-1));
    }
    if (up->store_type == 1) {
        p.v.emplace_back("standin", "yes");
    } else if (up->store_type == 4) {
        p.v.emplace_back("queued", "yes");
        p.v.emplace_back("carddenylist_decline", "yes");
    }

    std::lock_guard lk(quorvan_stored_conn_mutex);
    if (quorvan_stored_conn == nullptr) {
        char err[512] = "";
        quorvan_stored_conn = comm_quorvan_setup_conn(stored_trans_callback, true, err, sizeof err);
        if (quorvan_stored_conn == nullptr) {
            ulog(O_LOG_ERROR, up, "Failed to create Payment Server (Stored Conn) connection: %s", err);
        }
    }
    LQ_trans_t *lq = quorvan_stored_conn != nullptr ? LQ_trans_new(quorvan_stored_conn) : nullptr;
    if (lq != nullptr) {
        LQ_trans_set_userdata(lq, up);
        // The whole exchange, connecting included, ends within the time the
        // server is given: a standin's undo waits that long for it.
        LQ_trans_set_timeout(lq, O_UPLOAD_SEND_TIMEOUT_S);
        Q_hash_dict_t *shown = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
        for (const auto &kv : p.v) {
            LQ_trans_set_param(lq, kv.first.c_str(), kv.second.c_str());
            bool clear = o_logging_key_is_clear(kv.first.c_str());
            Q_hash_dict_insert(shown, kv.first.c_str(),
                               clear ? kv.second.c_str() : std::string(kv.second.size(), '*').c_str());
        }
        ulog(O_LOG_INFO, up, "Stored transaction uploading transaction O%" PRId64, up->stored_id);
        o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_SENT,
                            "uploaded");
        o_logging_log_kvs(O_LOG_QRV_DETAIL, up->tranid, O_LOGID_TRAN, shown, O_LOG_KVS_REQ);
        Q_hash_dict_destroy(shown);
        up->send_status = STATUS_WAITING;
        up->trans = lq;
        if (LQ_trans_send(lq)) {
            *next = Upload::AwaitAnswer;
            return Q_SM_NEXT;
        }
        ulog(O_LOG_ERROR, up, "Payment Server trans error: %s",
             "Failed to send stored transaction to the Payment Server");
        up->trans = nullptr;
        LQ_trans_delete(lq);
    }
    // Nothing went out: the run ends there (as after a connection failure),
    // the row keeping the pick's lock for its length without the unanswered
    // mark (see hold_lock).
    up->send_status = STATUS_FAILED;
    up->hold_lock = true;
    *next = Upload::Unlock;
    return Q_SM_NEXT;
}

int st_answer_wait(void *data, uint64_t *next) {
    o_uptxn_t *up = U(data);
    if (up->send_status == STATUS_WAITING || up->trans != nullptr) {
        return Q_SM_WAIT;
    }
    *next = Upload::Decide;
    return Q_SM_NEXT;
}

/* A partial approval of an upload, for its money line: "<approved> of
 * <asked>" (with the server's ttid when with_ttid), or empty when the
 * answer approves the whole amount (or names none).  Without with_ttid it
 * is " (<approved> of <asked>)", or empty. */
std::string partial_text(const o_uptxn_t *up, bool with_ttid) {
    const Q_hash_dict_t *r = up->response;
    const char *approved = r != nullptr ? Q_hash_dict_get(r, "authamount") : nullptr;
    const char *asked = r != nullptr ? Q_hash_dict_get(r, "amount") : nullptr;
    if (Q_str_isempty(asked))
        asked = Q_hash_dict_get(up->work, "amount");
    if (Q_str_isempty(approved) || Q_str_isempty(asked) || Q_atofi100(approved) >= Q_atofi100(asked))
        return "";
    std::string text = std::string(approved) + " of " + asked;
    if (!with_ttid)
        return " (" + text + ")";
    const char *ttid = Q_hash_dict_get(r, "ttid");
    return text + ", ttid " + (Q_str_isempty(ttid) ? "N/A" : ttid);
}

int st_decide(void *data, uint64_t *next) {
    o_uptxn_t *up = U(data);
    o_upload_decision d = o_upload_reply_decision(up->send_status, up->response);
    if (up->send_status == STATUS_REPLY && up->exchange == EXCHANGE_UNANSWERED) {
        // Pairs that do not say what the server did (an empty frame, no
        // code) are no final answer: the row stays, marked, for a later run,
        // which settles it without a person.
        d.verdict = O_UPLOAD_KEEP;
        d.manual = false;
    }
    const char *msoft = up->response != nullptr ? Q_hash_dict_get(up->response, "msoft_code") : nullptr;
    const o_stored_answer_t read = o_stored_read_answer(up->response, up->processor.c_str());
    const bool approved = d.verdict == O_UPLOAD_STORE &&
                          (read.read == O_MONEY_EV_APPROVED || read.read == O_MONEY_EV_DUPLICATE);
    if (d.drop_password) {
        pwd_keystore_remove(up->userid);
    }
    if (d.manual && approved) {
        // Approved: charged and final; a person is only told to look at it.
        ulog(O_LOG_WARN, up,
             "Stored transaction upload approved: user '%s' for O%" PRId64
             ": Payment Server msoft_code '%s' - manual intervention required",
             user_name(up), up->stored_id, str_or_empty(msoft));
    } else if (d.manual && read.read == O_MONEY_EV_NOT_TAKEN) {
        // Not taken (a time-out, no connection to the processor): nothing is
        // charged; the money line below says so.
        ulog(O_LOG_WARN, up,
             "Stored transaction upload failed: user '%s' for O%" PRId64
             ": Payment Server msoft_code '%s' - manual intervention required",
             user_name(up), up->stored_id, str_or_empty(msoft));
    } else if (d.manual && up->exchange == EXCHANGE_UNANSWERED) {
        // No answer that says what the server did (a table, pairs without a
        // code): the money line is the unanswered one below, which says it
        // may be charged; "failed" here would say the opposite.
        ulog(O_LOG_WARN, up,
             "Stored transaction upload unanswered: user '%s' for O%" PRId64
             " - manual intervention required",
             user_name(up), up->stored_id);
    } else if (d.manual) {
        char why[512];
        snprintf(why, sizeof why,
                 "Stored transaction upload failed: user '%s' for O%" PRId64
                 ": Payment Server msoft_code '%s' - manual intervention required",
                 user_name(up), up->stored_id, str_or_empty(msoft));
        o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_MANUAL, why);
    }
    if (up->exchange == EXCHANGE_UNANSWERED) {
        o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_UNANSWERED);
    } else if (up->exchange == EXCHANGE_ANSWERED && d.verdict != O_UPLOAD_STORE &&
               (!d.manual || read.read == O_MONEY_EV_NOT_TAKEN)) {
        // Answered without taking it (a retry word, a refused password): the
        // row stays for a later upload, and the money log says so.
        char why[384];
        snprintf(why, sizeof why, "code %s, msoft_code %s, phard_code %s: %s",
                 str_or_empty(Q_hash_dict_get(up->response, "code")), str_or_empty(msoft),
                 str_or_empty(Q_hash_dict_get(up->response, "phard_code")),
                 str_or_empty(Q_hash_dict_get(up->response, "verbiage")));
        o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_NOT_TAKEN,
                            why);
    }
    switch (d.verdict) {
    case O_UPLOAD_STORE: {
        const char *ttid = up->response != nullptr ? Q_hash_dict_get(up->response, "ttid") : nullptr;
        const char *code = up->response != nullptr ? Q_hash_dict_get(up->response, "code") : nullptr;
        const char *verbiage = up->response != nullptr ? Q_hash_dict_get(up->response, "verbiage") : nullptr;
        // Every stored answer is mapped in the log; a plain approval's money
        // line is that mapping itself.
        if (!approved || read.held_for != nullptr) {
            ulog(O_LOG_INFO, up, "Stored transaction upload o_ttid (O%" PRId64 ") mapped to ttid (%s)",
                 up->stored_id, Q_str_isempty(ttid) ? "N/A" : ttid);
        }
        // What the server holds is the record's one reading of the answer.
        if (approved && read.state == O_STORED_HELD_NO_TTID) {
            o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_NO_TTID,
                                partial_text(up, false).c_str());
        } else if (approved && read.held_for != nullptr) {
            up->held_for = read.held_for;
            std::string why =
                std::string(Q_str_isempty(ttid) ? "N/A" : ttid) + " (msoft_code " + read.held_for + ")";
            o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_PERSON,
                                why.c_str());
        } else if (approved) {
            o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_APPROVED,
                                Q_str_isempty(ttid) ? "N/A" : ttid);
        } else if (read.read == O_MONEY_EV_DUPLICATE_UNNAMED) {
            // Held there, but by no ttid this answer names: neither a charge
            // mapped to one nor a decline.
            std::string why = Q_str_isempty(verbiage) ? "" : std::string(" (") + verbiage + ")";
            o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_HELD,
                                why.c_str());
        } else {
            // Answered without a charge: the merchant must not read it as one.
            std::string why = std::string(str_or_empty(code)) + ": " + str_or_empty(verbiage);
            o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_DECLINED,
                                why.c_str());
        }
        const std::string partial = partial_text(up, true);
        if (approved && read.state != O_STORED_HELD_NO_TTID && !partial.empty()) {
            o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_PARTIAL,
                                partial.c_str(), read.state);
        }
        if (approved && read.hint != nullptr) {
            o_money_stored_note(up->tranid, up->o_id.c_str(), up->stored_id, O_MONEY_STORED_UPLOAD_HINT,
                                read.hint);
        }
        return start_db(up, db_store_resp, next, Upload::AwaitStore);
    }
    case O_UPLOAD_EXCLUDE:
        drop_eligible(up, static_cast<uint64_t>(up->userid));
        ulog(O_LOG_WARN, up,
             "Stored transaction upload excluding user '%s': upload failed: O%" PRId64 ": will retry later",
             user_name(up), up->stored_id);
        break;
    case O_UPLOAD_KEEP:
        ulog(O_LOG_WARN, up, "Stored transaction upload failed: O%" PRId64 ": will retry later",
             up->stored_id);
        break;
    }
    *next = Upload::Unlock;
    return Q_SM_NEXT;
}

int st_store_wait(void *data, uint64_t *next) {
    o_uptxn_t *up = U(data);
    int rc = db_wait(up);
    if (rc == Q_SM_NEXT) {
        // Stored and deleted: the row cannot come back in this run.
        up->tried.erase(std::remove(up->tried.begin(), up->tried.end(), up->stored_id), up->tried.end());
        *next = Upload::Unlock;
    }
    return rc;
}

int st_unlock(void *data, uint64_t *next) {
    return start_db(U(data), db_unlock_tran, next, Upload::AwaitUnlock);
}

int st_unlock_wait(void *data, uint64_t *next) {
    int rc = db_wait(U(data));
    if (rc == Q_SM_NEXT) {
        *next = Upload::Again;
    }
    return rc;
}

int st_again(void *data, uint64_t *next) {
    if (U(data)->send_status == STATUS_FAILED) {
        return Q_SM_ERROR; // the connection failed: the run ends here
    }
    *next = Upload::Pick;
    return Q_SM_NEXT;
}

} // namespace

o_upload_decision o_upload_reply_decision(int send_status, const Q_hash_dict_t *response) {
    o_upload_decision d;
    auto get = [&](const char *key) {
        return response != nullptr ? Q_hash_dict_get(response, key) : nullptr;
    };
    const char *code = get("code");
    const char *msoft = get("msoft_code");
    const char *phard = get("phard_code");
    if (send_status == STATUS_FAILED) {
        d.verdict = O_UPLOAD_EXCLUDE;
        return d;
    }
    // The server has it already: its first answer is final whatever else
    // this one says.
    const o_money_event_t read = o_money_read_answer(response, false);
    if (read == O_MONEY_EV_DUPLICATE || read == O_MONEY_EV_DUPLICATE_UNNAMED) {
        d.verdict = O_UPLOAD_STORE;
        return d;
    }
    // An approval is final too, whatever hint it carries: sent again, the
    // server would approve it again and charge the card twice.  Its
    // msoft_code only decides whether a person is told to look at it.
    if (send_status == STATUS_REPLY && read == O_MONEY_EV_APPROVED) {
        d.verdict = O_UPLOAD_STORE;
        d.manual = !istarts(msoft, "INT_SUCCESS");
        return d;
    }
    bool retry = istarts(code, "TIMEOUT") || istarts(code, "RETRY");
    bool keep = false;
    if (!istarts(msoft, "INT_SUCCESS")) {
        if (istarts(msoft, "AUTHFAILED") ||
            (istarts(msoft, "ACCT_") && !istarts(msoft, "ACCT_INVALIDTRANS") &&
             !istarts(msoft, "ACCT_TRANSNOTALLOWED"))) {
            d.drop_password = true;
            retry = true;
        } else if ((istarts(msoft, "DATA_") && !istarts(msoft, "DATA_AMOUNT")) ||
                   istarts(msoft, "FRAUDAUTODENY") || istarts(msoft, "SNF")) {
            retry = false;
        } else {
            d.manual = true;
            keep = true;
        }
    }
    if (istarts(phard, "NOREPLY") || istarts(phard, "RETRY") || istarts(phard, "SYSTEM_ERROR") || retry) {
        d.verdict = O_UPLOAD_EXCLUDE;
    } else if (keep) {
        d.verdict = O_UPLOAD_KEEP;
    } else {
        d.verdict = O_UPLOAD_STORE;
    }
    return d;
}

void o_upload_set_log_hook(std::function<void(uint32_t tag, const std::string &line)> hook) {
    std::lock_guard lk(hook_mutex);
    log_hook = std::move(hook);
}

Q_state_machine_t *o_create_state_machine_store_tran_send(void) {
    Q_state_machine_t *sm = machine("Send stored transactions", Upload::name, O_SM_NO_FLAGS, O_STAGE_QUORVAN);
    struct {
        uint64_t id;
        const char *descr;
        Q_state_machine_cb cb;
    } states[] = {
        {Upload::Find, "Checking for stored transactions", st_find},
        {Upload::AwaitFind, "Checking for stored transactions", st_find_wait},
        {Upload::Pick, "Sending stored transactions", st_pick},
        {Upload::AwaitPick, "Sending stored transactions", st_pick_wait},
        {Upload::Send, "Sending stored transactions", st_send},
        {Upload::AwaitAnswer, "Sending stored transactions", st_answer_wait},
        {Upload::Decide, "Sending stored transactions", st_decide},
        {Upload::AwaitStore, "Sending stored transactions", st_store_wait},
        {Upload::Unlock, "Unlocking stored transactions", st_unlock},
        {Upload::AwaitUnlock, "Unlocking stored transactions", st_unlock_wait},
        {Upload::Again, "Sending stored transactions", st_again},
    };
    for (const auto &s : states) {
        add(sm, s.id, s.descr, s.cb);
    }
    return sm;
}
