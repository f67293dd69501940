// The password checks: the caller's user name and password (or API key id
// and secret) checked online with the payment server's "chkpwd", or offline
// against the local "user" table, and the local copy kept up to date.
//
// A user row is made on the first good online check of a name for the
// database's payment server and profile; its PBKDF2 hash is rewritten when a
// good online check brings a password that differs from the cached one.  The
// cache (pwd_keystore) holds the password last verified per user id.
// Passwords are compared exactly and in constant time: a case variant of a
// password is another password.
//
// The cached password of the caller's user goes when the server answers
// ACCT_AUTHFAILED or ACCT_TOOMANYATTEMPTS: a refused check has no user id
// yet, so a database step finds the user's row first.  Stored transactions
// are uploaded with the cached password and must not go on with one the
// server refused.
#include "flows/flows.h"

#include "comm/comm_dispatch.h"
#include "comm/comm_quorvan.h"
#include "core/auth_brake.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/denylist.h"
#include "core/keystore.h"
#include "core/sql_util.h"
#include "flows/admin/auth_gate.h"
#include "flows/flow_util.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <string>

namespace {

#define CHKPWD_ONLINE_STATES(S)                                                                              \
    S(BuildRequest, 1)                                                                                       \
    S(SendRequest, 2)                                                                                        \
    S(ValidateResponse, 3)                                                                                   \
    S(StoreUser, 4)
Q_SM_STATES(ChkpwdOnline, CHKPWD_ONLINE_STATES)
#undef CHKPWD_ONLINE_STATES

#define CHKPWD_OFFLINE_STATES(S)                                                                             \
    S(CheckStored, 1)                                                                                        \
    S(AwaitBrake, 2)
Q_SM_STATES(ChkpwdOffline, CHKPWD_OFFLINE_STATES)
#undef CHKPWD_OFFLINE_STATES

#define CHKPWD_STATES(S)                                                                                     \
    S(CheckOnline, 1)                                                                                        \
    S(CheckOffline, 2)
Q_SM_STATES(Chkpwd, CHKPWD_STATES)
#undef CHKPWD_STATES

#define CHKPWD_FOLLOWUP_STATES(S)                                                                            \
    S(CheckOffline, 1)                                                                                       \
    S(CheckOnline, 2)
Q_SM_STATES(ChkpwdFollowup, CHKPWD_FOLLOWUP_STATES)
#undef CHKPWD_FOLLOWUP_STATES

#define CHKPWD_REVERSE_STATES(S)                                                                             \
    S(CheckOffline, 1)                                                                                       \
    S(CheckOnline, 2)
Q_SM_STATES(ChkpwdReverse, CHKPWD_REVERSE_STATES)
#undef CHKPWD_REVERSE_STATES

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;
using ordanel::sql::seterr;

// The online check's state that forgets a refused user's cached password.
constexpr uint64_t kStateForget = 5;

// Draws past ids another user took before it gives up.
constexpr int kIdAttempts = 64;

void record_auth_failure(o_txn_t *txn) {
    comm_dispatch_env().record_event(comm_txn_peer_addr(txn), O_BL_EVENT_AUTH_FAILURE, txn->action);
}

// The credential as a string; secrets are wiped by the caller's Secret.
struct Secret {
    char *v = nullptr;
    Secret(o_txn_t *txn, const char *name) : v(o_enc_dict_get_direct(txn->credentials, name)) {}
    ~Secret() {
        if (v != nullptr) {
            txn_secret_free(v);
        }
    }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    const char *c_str() const { return v != nullptr ? v : ""; }
};

// Step 2 of both callbacks: the user's id, 0 when it has no row; an SQL
// error otherwise.
Q_sql_error_t find_user(Q_sql_trans_t *sqltrans, o_txn_t *txn, int32_t *id) {
    Secret name(txn, txn->apikey_auth ? "auth_apikey_id" : "username");
    Secret profile(txn, "profile_id");
    auto s =
        ordanel::sql::stmt("SELECT \"id\" FROM \"user\" WHERE \"username\" = ? AND \"quorvanid\" = ? AND "
                           "\"auth_type\" = ? AND \"profile_id\" = ?");
    Q_sql_stmt_bind_text(s.get(), name.c_str());
    Q_sql_stmt_bind_int16(s.get(), db_quorvanid.load());
    Q_sql_stmt_bind_int32(s.get(), txn->apikey_auth ? 1 : 0);
    Q_sql_stmt_bind_text(s.get(), profile.c_str());
    *id = 0;
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, s.get());
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    if (Q_sql_stmt_fetch(s.get()) && !Q_sql_stmt_result_get_int32(s.get(), 0, id)) {
        *id = 0;
    }
    return Q_SQL_ERROR_NONE;
}

Q_sql_error_t touch_user(Q_sql_trans_t *sqltrans, int32_t id) {
    auto s = ordanel::sql::stmt("UPDATE \"user\" SET \"last_seen_ts\" = ? WHERE \"id\" = ?");
    Q_sql_stmt_bind_int64(s.get(), Q_time());
    Q_sql_stmt_bind_int32(s.get(), id);
    return Q_sql_trans_execute(sqltrans, s.get());
}

// The password matches the cached one of the user (none cached: false).
bool cached_matches(int32_t id, const char *password) {
    char *cached = pwd_keystore_get_pwd(id);
    if (cached == nullptr) {
        return false;
    }
    bool same = o_txn_secret_equal(cached, password);
    Q_free_secret(cached, static_cast<size_t>(-1));
    return same;
}

/* ---- online ---- */

int st_online_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    Q_hash_dict_insert(txn->quorvan_request, "action", "chkpwd");
    return Q_SM_NEXT;
}

const char *response(o_txn_t *txn, const char *key) {
    return txn->quorvan_response != nullptr ? Q_hash_dict_get(txn->quorvan_response, key) : nullptr;
}

int st_online_validate(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    const char *code = response(txn, "code");
    if (code != nullptr && Q_str_caseeq(code, "auth")) {
        return Q_SM_NEXT;
    }
    // An answer the server calls a success but that does not say "auth"
    // is no password check: it fails with the server's error word.
    int err = o_quorvan_get_quorvan_error_type(txn);
    if (err == O_ERR_SUCCESS) {
        err = O_ERR_QUORVAN_ERROR;
    }
    const char *verbiage = response(txn, "verbiage");
    o_txn_set_result(txn, err, "%s", !Q_str_isempty(verbiage) ? verbiage : "Could not validate user");
    if (txn->quorvan_status != O_QUORVAN_STATUS_CONNFAIL) {
        record_auth_failure(txn);
    }
    const char *msoft = response(txn, "msoft_code");
    if (msoft != nullptr &&
        (Q_str_caseeq(msoft, "ACCT_AUTHFAILED") || Q_str_caseeq(msoft, "ACCT_TOOMANYATTEMPTS"))) {
        if (txn->userid != 0) {
            pwd_keystore_remove(txn->userid);
            return Q_SM_ERROR;
        }
        // A refused check has no user id yet: the user's row names the
        // cached password that uploads would go on sending.
        *next = kStateForget;
        return Q_SM_NEXT;
    }
    return Q_SM_ERROR;
}

// The cached password of the user the server refused goes; the check fails
// with the server's error whatever the step found.
Q_sql_error_t forget_password(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *, size_t) {
    int32_t id = 0;
    Q_sql_error_t rc = find_user(sqltrans, txn, &id);
    if (!Q_sql_error_is_error(rc) && id != 0) {
        pwd_keystore_remove(id);
    }
    return rc;
}

bool pre_forget(void *data, int *status, uint64_t *) {
    if (db_conn == nullptr || db_tpool_parent == nullptr) {
        // Nothing is cached without a database; the server's error stays.
        *status = Q_SM_ERROR;
        return false;
    }
    X(data)->db_trans_cb = forget_password;
    return true;
}

int post_forget(void *, int, uint64_t *) {
    return Q_SM_ERROR;
}

bool pre_store_userid(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = store_userid;
    return true;
}

// The last state that runs on a good check: its end is the machine's (the
// state after it is only for refusals).
int post_store(void *, int sub_status, uint64_t *) {
    return sub_status == Q_SM_NEXT ? Q_SM_DONE : sub_status;
}

/* ---- offline ---- */

bool pre_validate_user(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = validate_user;
    return true;
}

// The user has no row here: no online check of it ever passed.
bool user_unknown(const o_txn_t *txn) {
    const char *unknown = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "unknown") : nullptr;
    return unknown != nullptr && Q_str_istrue(unknown);
}

int post_validate_user(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *fail = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "fail") : nullptr;
    if (fail != nullptr && Q_str_istrue(fail)) {
        // A name with no row here had no password to guess.
        o_auth_gate_done(txn, user_unknown(txn) ? O_AUTH_NOT_MADE : O_AUTH_FAILED);
        record_auth_failure(txn);
        return Q_SM_ERROR;
    }
    // No refusal: the stored password was not compared.
    o_auth_gate_done(txn, sub_status == Q_SM_DONE ? O_AUTH_PASSED : O_AUTH_NOT_MADE);
    // No refusal: the database failed (a full disk fails the commit).  That
    // is the answer's cause, not the server's failure that sent the check
    // here, whose word would say the sale may stand in.
    const char *why = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "db_error") : nullptr;
    if (sub_status != Q_SM_DONE && txn->result_code != O_ERR_DBFAILURE && !Q_str_isempty(why)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "DB Failure: %s", why);
    }
    return sub_status == Q_SM_DONE ? Q_SM_NEXT : sub_status;
}

// A follow-up's offline check: an unknown user is no refusal yet (it is
// checked online next, under the same charge).
int post_validate_known(void *data, int sub_status, uint64_t *next) {
    if (user_unknown(X(data))) {
        o_auth_gate_done(X(data), O_AUTH_UNDECIDED);
        return Q_SM_ERROR;
    }
    return post_validate_user(data, sub_status, next);
}

// The stored password first, then the server: a refusal here is not the
// check's end, the server's answer is (the password may have changed
// there).  One check, one charge: the online check runs under this one's.
int post_validate_then_online(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    const char *fail = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "fail") : nullptr;
    if (fail != nullptr && Q_str_istrue(fail)) {
        o_auth_gate_done(txn, O_AUTH_UNDECIDED);
        record_auth_failure(txn);
        return Q_SM_ERROR;
    }
    return post_validate_user(data, sub_status, next);
}

// The stored password answers guesses as the server does: the brake holds
// it too.
int st_offline_brake(void *data, uint64_t *) {
    return o_auth_gate(X(data));
}

Q_state_machine_t *offline_machine(Q_state_machine_post_cb post) {
    Q_state_machine_t *sm = machine("Check password - Offline", ChkpwdOffline::name, Q_SM_FLAG_FLOW);
    add(sm, ChkpwdOffline::AwaitBrake, "Waiting after failed authentications", st_offline_brake);
    add_sub(sm, ChkpwdOffline::CheckStored, "Checking stored password", o_create_state_machine_db_query(),
            pre_validate_user, post);
    return sm;
}

/* ---- the orders ---- */

int post_followup_offline(void *data, int sub_status, uint64_t *) {
    if (sub_status == Q_SM_DONE) {
        return Q_SM_DONE;
    }
    return user_unknown(X(data)) ? Q_SM_NEXT : Q_SM_ERROR;
}

int post_online_first(void *data, int sub_status, uint64_t *next) {
    if (o_quorvan_allow_connfail(X(data))) {
        *next = Chkpwd::CheckOffline;
        return Q_SM_NEXT;
    }
    return sub_status;
}

int post_offline_first(void *, int sub_status, uint64_t *next) {
    if (sub_status == Q_SM_DONE) {
        return Q_SM_DONE;
    }
    *next = ChkpwdReverse::CheckOnline;
    return Q_SM_NEXT;
}

} // namespace

Q_sql_error_t store_userid(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_sql_error_t rc = Q_SQL_ERROR_NONE;
    int32_t id = 0;
    {
        rc = find_user(sqltrans, txn, &id);
        if (Q_sql_error_is_error(rc)) {
            o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to store userid");
            goto fail;
        }
    }
    if (id == 0) {
        Secret name(txn, txn->apikey_auth ? "auth_apikey_id" : "username");
        Secret profile(txn, "profile_id");
        for (int attempt = 0;; attempt++) {
            id = static_cast<int32_t>(Q_sql_gen_timerand_id(Q_sql_trans_pool(sqltrans), 9));
            auto s = ordanel::sql::stmt(
                "INSERT INTO \"user\" (\"username\", \"id\", \"quorvanid\", \"auth_type\", "
                "\"profile_id\") VALUES (?, ?, ?, ?, ?)");
            Q_sql_stmt_bind_text(s.get(), name.c_str());
            Q_sql_stmt_bind_int32(s.get(), id);
            Q_sql_stmt_bind_int16(s.get(), db_quorvanid.load());
            Q_sql_stmt_bind_int32(s.get(), txn->apikey_auth ? 1 : 0);
            Q_sql_stmt_bind_text(s.get(), profile.c_str());
            rc = Q_sql_trans_execute(sqltrans, s.get());
            if (rc == Q_SQL_ERROR_CONSTRAINT_VIOLATION && attempt + 1 < kIdAttempts) {
                continue;
            }
            break;
        }
        if (Q_sql_error_is_error(rc)) {
            o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to store userid");
            goto fail;
        }
    }
    rc = touch_user(sqltrans, id);
    if (Q_sql_error_is_error(rc)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to update user last seen time (n)");
        goto fail;
    }
    {
        Secret password(txn, txn->apikey_auth ? "auth_apikey_secret" : "password");
        if (!cached_matches(id, password.c_str())) {
            char *hash = o_pbkdf2_generate(password.c_str());
            if (hash == nullptr) {
                o_txn_set_result(txn, O_ERR_FAILURE2, "Failed to update generate password hash");
                rc = Q_SQL_ERROR_USER_FAILURE;
                goto fail;
            }
            auto s = ordanel::sql::stmt("UPDATE \"user\" SET \"password_hash\" = ? WHERE \"id\" = ?");
            Q_sql_stmt_bind_text(s.get(), hash);
            Q_sql_stmt_bind_int32(s.get(), id);
            rc = Q_sql_trans_execute(sqltrans, s.get());
            Q_free(hash);
            if (Q_sql_error_is_error(rc)) {
                o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to update user authentication");
                goto fail;
            }
            pwd_keystore_set(id, password.c_str());
        }
    }
    txn->userid = id;
    return Q_SQL_ERROR_NONE;
fail:
    if (err != nullptr && errlen != 0 && err[0] == '\0') {
        seterr(err, errlen, "Failed to store userid");
    }
    return rc;
}

// "fail" in db_out marks a refused authentication, which the deny list
// counts; a database error is no refusal and is answered as what it is.
Q_sql_error_t validate_user(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_hash_dict_insert(txn->db_out, "fail", "no");
    Q_hash_dict_insert(txn->db_out, "unknown", "no");
    int32_t id = 0;
    bool valid = false;
    Q_sql_error_t rc = find_user(sqltrans, txn, &id);
    if (Q_sql_error_is_error(rc)) {
        goto fail;
    }
    if (id == 0) {
        Q_hash_dict_insert(txn->db_out, "unknown", "yes");
        o_txn_set_result(txn, O_ERR_FAILURE2, "AUTHENTICATION FAILED: Offline user validation failed");
        o_txn_set_standin_initalize_failure(txn);
        rc = Q_SQL_ERROR_USER_FAILURE;
        goto refused;
    }
    rc = touch_user(sqltrans, id);
    if (Q_sql_error_is_error(rc)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to update user last seen time (f)");
        goto fail;
    }
    {
        Secret password(txn, txn->apikey_auth ? "auth_apikey_secret" : "password");
        if (pwd_keystore_has_pwd(id)) {
            valid = cached_matches(id, password.c_str());
        } else {
            auto s = ordanel::sql::stmt("SELECT \"password_hash\" FROM \"user\" WHERE \"id\" = ?");
            Q_sql_stmt_bind_int32(s.get(), id);
            rc = Q_sql_trans_execute(sqltrans, s.get());
            if (Q_sql_error_is_error(rc)) {
                o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to retrieve password hash");
                o_txn_set_standin_initalize_failure(txn);
                goto fail;
            }
            const char *hash = Q_sql_stmt_fetch(s.get()) ? Q_sql_stmt_result_get_text(s.get(), 0) : nullptr;
            if (Q_str_isempty(hash)) {
                o_txn_set_result(txn, O_ERR_FAILURE2, "Failed to retrieve password hash");
                o_txn_set_standin_initalize_failure(txn);
                rc = Q_SQL_ERROR_USER_FAILURE;
                goto refused;
            }
            valid = o_pbkdf2_verify(password.c_str(), hash);
            if (valid) {
                pwd_keystore_set(id, password.c_str());
            }
        }
    }
    if (!valid) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "AUTHENTICATION FAILED");
        rc = Q_SQL_ERROR_USER_FAILURE;
        goto refused;
    }
    txn->userid = id;
    return Q_SQL_ERROR_NONE;
refused:
    Q_hash_dict_insert(txn->db_out, "fail", "yes");
fail:
    if (err != nullptr && errlen != 0 && err[0] == '\0') {
        seterr(err, errlen, "Failed to validate user");
    }
    return rc;
}

Q_state_machine_t *o_create_state_machine_chkpwd_online(void) {
    Q_state_machine_t *sm = machine("Check password - Online", ChkpwdOnline::name, Q_SM_FLAG_FLOW);
    add(sm, ChkpwdOnline::BuildRequest, "Checking password with the Payment Server", st_online_request);
    add_sub(sm, ChkpwdOnline::SendRequest, "Checking password with the Payment Server",
            o_create_state_machine_quorvan_aside());
    add(sm, ChkpwdOnline::ValidateResponse, "Validating the Payment Server password response",
        st_online_validate);
    add_sub(sm, ChkpwdOnline::StoreUser, "Updating password success", o_create_state_machine_db_query(),
            pre_store_userid, post_store);
    add_sub(sm, kStateForget, "Forgetting the refused password", o_create_state_machine_db_query(),
            pre_forget, post_forget);
    return sm;
}

Q_state_machine_t *o_create_state_machine_chkpwd_offline(void) {
    return offline_machine(post_validate_user);
}

Q_state_machine_t *o_create_state_machine_chkpwd_followup(void) {
    Q_state_machine_t *sm = machine("Check password", ChkpwdFollowup::name, Q_SM_FLAG_FLOW);
    add_sub(sm, ChkpwdFollowup::CheckOffline, "Checking password", offline_machine(post_validate_known),
            nullptr, post_followup_offline);
    add_sub(sm, ChkpwdFollowup::CheckOnline, "Checking password", o_create_state_machine_chkpwd_online());
    return sm;
}

Q_state_machine_t *o_create_state_machine_chkpwd(void) {
    Q_state_machine_t *sm = machine("Check password", Chkpwd::name, Q_SM_FLAG_FLOW);
    add_sub(sm, Chkpwd::CheckOnline, "Checking password", o_create_state_machine_chkpwd_online(), nullptr,
            post_online_first);
    add_sub(sm, Chkpwd::CheckOffline, "Checking password", o_create_state_machine_chkpwd_offline());
    return sm;
}

Q_state_machine_t *o_create_state_machine_chkpwd_reverse(void) {
    Q_state_machine_t *sm = machine("Check password", ChkpwdReverse::name, Q_SM_FLAG_FLOW);
    add_sub(sm, ChkpwdReverse::CheckOffline, "Checking password", offline_machine(post_validate_then_online),
            nullptr, post_offline_first);
    add_sub(sm, ChkpwdReverse::CheckOnline, "Checking password", o_create_state_machine_chkpwd_online());
    return sm;
}
