// "Stored Keys - Pull": keeps the merchant's standin public key (the key
// that wraps each stored transaction's own key) in table "stored_keys",
// asking the payment server for it every ten to twelve days and on
// deviceload.  Nothing is done while nothing can be stored: standin off, no
// tab and no deny-list queueing.
//
// A failed refresh keeps the key on file.  A key the server sends that does
// not read as an RSA public key is treated the same way: storing it would
// make every later standin fail.  Only a request that could have been stored
// and finds the server unreachable with no key on file at all fails, with
// TRY_AGAIN.
//
// A request that needs the key only if it stands in (a sale, a
// passthrough) never waits on the pull nor fails for it: when the key is
// due, the pull runs on a transaction of its own in the background and the
// request goes on at once.  A standin waits for a pull of its user's key
// still running before it stores (flows/standin).  Tab opens and deny-list
// queueing store whatever happens: they pull in line as before.
#include "flows/flows.h"

#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "core/txn_seam.h"
#include "flows/flow_util.h"

#include <corlane/clock.h>
#include <corlane/text.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace {

#define KEYS_PULL_STATES(S)                                                                                  \
    S(CheckKeyStatus, 1)                                                                                     \
    S(BuildRequest, 2)                                                                                       \
    S(SendRequest, 3)                                                                                        \
    S(StoreKeys, 4)                                                                                          \
    S(LogFailure, 5)                                                                                         \
    S(LogFatalFailure, 6)
Q_SM_STATES(KeysPull, KEYS_PULL_STATES)
#undef KEYS_PULL_STATES

} // namespace

using namespace ordanel::flow;
using ordanel::sql::seterr;
using ordanel::sql::stmt;

namespace {

// The text reads as a PEM RSA public key (SubjectPublicKeyInfo), as the
// standin store reads it.
bool is_rsa_pubkey(const char *pem) {
    if (Q_str_isempty(pem)) {
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem, static_cast<int>(strlen(pem))),
                                                  &BIO_free);
    if (!bio) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    return pkey && EVP_PKEY_base_id(pkey.get()) == EVP_PKEY_RSA;
}

bool nothing_to_store(o_txn_t *txn) {
    bool tab_open = txn->action == O_ACTION_TAB && (txn->tab_action & O_TAB_OPEN) != 0;
    return !txn_setting_bool("standin/enabled", false) && txn->action != O_ACTION_TAB && !tab_open &&
           (txn->flags & O_FLAG_DENYLISTQUEUE) == 0;
}

bool pre_check(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (nothing_to_store(txn)) {
        *status = Q_SM_DONE;
        return false;
    }
    if (txn->action == O_ACTION_DEVICELOAD) {
        *status = Q_SM_NEXT;
        return false;
    }
    txn->db_check_cb = pubkey_check_expire;
    return true;
}

/* ---- the pull in the background ---- */

// Attempts of one background pull that loses its connection.
constexpr int kBackgroundAttempts = 2;

// Users whose key a background pull is fetching.
struct BackgroundPulls {
    std::mutex mu;
    std::set<int32_t> users;
};

BackgroundPulls &pulls() {
    static BackgroundPulls p;
    return p;
}

void forget_pull(int32_t userid) {
    std::lock_guard<std::mutex> lk(pulls().mu);
    pulls().users.erase(userid);
}

void background_runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER || arg == nullptr) {
        return;
    }
    o_txn_t *txn = X(arg);
    {
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        int status = Q_state_machine_run(txn->sm, txn);
        if (status == Q_SM_WAIT) {
            return;
        }
        // The request shares its connection with the requests of the sales
        // going on meanwhile: one of them may lose it (a server that drops
        // a sale) under the pull.  The pull asks again on a new one.
        bool lost = txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL;
        if (lost && ++txn->background_attempts < kBackgroundAttempts) {
            tlog(O_LOG_CONN, txn, "Background standin key pull lost its connection: asking again");
            txn->quorvan_connfail = false;
            txn->quorvan_status = O_QUORVAN_STATUS_NONE;
            o_txn_set_result(txn, O_ERR_FAILURE, nullptr);
            Q_state_machine_destroy(txn->sm);
            txn->sm = o_create_state_machine_stored_keys_pull();
            if (o_txn_queue_sm_runner(txn)) {
                return;
            }
        }
        tlog(O_LOG_CONN, txn, "Background standin key pull ended (%s)",
             status == Q_SM_DONE && !lost ? "done" : "failed");
    }
    int32_t userid = txn->userid;
    // The key (if any) is stored by now: a standin waiting for it may go on.
    o_txn_destroy(txn);
    forget_pull(userid);
}

// Starts the pull of txn's user's key on a transaction of its own that
// carries the user's credentials.  True when such a pull runs now.
bool start_background_pull(o_txn_t *txn) {
    if (txn->el == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(pulls().mu);
        if (!pulls().users.insert(txn->userid).second) {
            return true;
        }
    }
    o_txn_t *bg = o_txn_create(txn->el, nullptr, nullptr);
    o_enc_dict_destroy(bg->credentials);
    bg->credentials = o_enc_dict_duplicate(txn->credentials);
    bg->apikey_auth = txn->apikey_auth;
    bg->userid = txn->userid;
    bg->background = true;
    tlog(O_LOG_CONN, txn, "Standin key of the user is due: pulled in the background (transaction 0x%llX)",
         static_cast<unsigned long long>(bg->tranid));
    bool queued;
    {
        std::lock_guard<std::mutex> lk(bg->runner_mutex);
        bg->sm = o_create_state_machine_stored_keys_pull();
        bg->runner = background_runner;
        queued = o_txn_queue_sm_runner(bg);
    }
    if (!queued) {
        o_txn_destroy(bg);
        forget_pull(txn->userid);
    }
    return queued;
}

// A request that is stored whatever happens needs the key before it goes
// on; any other needs it only if it stands in.
bool needs_key_now(const o_txn_t *txn) {
    return txn->background || txn->action == O_ACTION_TAB || (txn->flags & O_FLAG_DENYLISTQUEUE) != 0;
}

int post_check(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status != Q_SM_DONE || !Q_str_istrue(Q_hash_dict_get(out(txn), "expired"))) {
        return sub_status;
    }
    if (!needs_key_now(txn) && start_background_pull(txn)) {
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

int st_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    req_set(txn, "action", "admin");
    req_set(txn, "admin", "ferrolatchprovision");
    req_set(txn, "ferrolatchprovision", "standinkey");
    req_set(txn, "keytype", "rsa-aes");
    return Q_SM_NEXT;
}

bool unreachable(const o_txn_t *txn) {
    return txn->quorvan_connfail || txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL;
}

bool pre_store(void *data, int *status, uint64_t *next) {
    o_txn_t *txn = X(data);
    const char *key = resp(txn, "key");
    const char *id = resp(txn, "id");
    if (!Q_str_isempty(key) && !Q_str_isempty(id)) {
        if (is_rsa_pubkey(key)) {
            Q_hash_dict_insert(params(txn), "pubkey", key);
            Q_hash_dict_insert(params(txn), "pubkeyid", id);
            Q_hash_dict_insert(params(txn), "pubkey_type", "rsa-aes");
            txn->db_trans_cb = store_pubkey;
            return true;
        }
        tlog(O_LOG_WARN, txn, "Standin encryption key %s from the Payment Server is not an RSA public key",
             id);
    }
    *status = Q_SM_NEXT;
    *next = unreachable(txn) && o_txn_store_eligible_uaction(txn) && o_txn_store_eligible_action(txn)
                ? KeysPull::LogFatalFailure
                : KeysPull::LogFailure;
    return false;
}

int post_store(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status == Q_SM_DONE) {
        tlog(O_LOG_CONN, txn, "Rotated user's standin encryption key");
        return Q_SM_DONE;
    }
    o_txn_set_standin_initalize_failure(txn);
    return sub_status;
}

bool pre_log_error(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = pubkey_log_error;
    return true;
}

int post_log_error(void *, int, uint64_t *) {
    return Q_SM_DONE;
}

int post_log_fatal(void *data, int, uint64_t *) {
    o_txn_t *txn = X(data);
    // A key still on file serves the standin until the server is back.
    if (Q_str_istrue(Q_hash_dict_get(out(txn), "haskey"))) {
        return Q_SM_DONE;
    }
    o_txn_set_result(txn, O_ERR_TRY_AGAIN, "System is offline and offline transaction key is not available");
    o_txn_set_standin_initalize_failure(txn);
    return Q_SM_ERROR;
}

} // namespace

bool o_stored_keys_pull_running(int32_t userid) {
    std::lock_guard<std::mutex> lk(pulls().mu);
    return pulls().users.count(userid) != 0;
}

bool pubkey_check_expire(o_txn_t *txn) {
    auto s = stmt("SELECT \"next_pull_ts\" FROM \"stored_keys\" WHERE \"userid\" = ?");
    Q_sql_stmt_bind_int32(s.get(), txn->userid);
    return check_due(txn, s.get());
}

bool pubkey_log_error(o_txn_t *txn) {
    Q_hash_dict_insert(out(txn), "expired", "true");
    auto s = stmt("SELECT COUNT(*) FROM \"stored_keys\" WHERE \"userid\" = ?");
    Q_sql_stmt_bind_int32(s.get(), txn->userid);
    int64_t count = 0;
    if (!Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, s.get())) && Q_sql_stmt_fetch(s.get())) {
        Q_sql_stmt_result_get_int64(s.get(), 0, &count);
    }
    Q_hash_dict_insert(out(txn), "haskey", count > 0 ? "true" : "false");
    tlog(O_LOG_WARN, txn, "Failed to update standin encryption key: %s",
         count > 0 ? "Not rotated" : "Transactions cannot be stored because no key on file");
    return true;
}

Q_sql_error_t store_pubkey(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_hash_dict_t *p = params(txn);
    const char *key = Q_hash_dict_get_def(p, "pubkey", "");
    if (!is_rsa_pubkey(key)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to store merchant encryption key");
        if (err != nullptr && errlen != 0 && err[0] == '\0') {
            seterr(err, errlen, "Failed to store merchant encryption key");
        }
        return Q_SQL_ERROR_USER_FAILURE;
    }
    auto sel = stmt("SELECT \"userid\" FROM \"stored_keys\" WHERE \"userid\" = ?");
    Q_sql_stmt_bind_int32(sel.get(), txn->userid);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, sel.get());
    if (Q_sql_error_is_error(rc)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to determine merchant encryption key");
        return rc;
    }
    bool found = Q_sql_stmt_fetch(sel.get());
    auto w = stmt(found ? "UPDATE \"stored_keys\" SET \"pubkey\" = ?, \"pubkeyid\" = ?, \"pubkey_type\" = ?, "
                          "\"next_pull_ts\" = ? WHERE \"userid\" = ?"
                        : "INSERT INTO \"stored_keys\" (\"pubkey\", \"pubkeyid\", \"pubkey_type\", "
                          "\"next_pull_ts\", \"userid\") VALUES (?, ?, ?, ?, ?)");
    Q_sql_stmt_bind_text(w.get(), key);
    Q_sql_stmt_bind_text(w.get(), Q_hash_dict_get_def(p, "pubkeyid", ""));
    Q_sql_stmt_bind_text(w.get(), Q_hash_dict_get_def(p, "pubkey_type", "rsa-aes"));
    Q_sql_stmt_bind_int64(w.get(), o_gen_rand_time(864000, 1036800));
    Q_sql_stmt_bind_int32(w.get(), txn->userid);
    rc = Q_sql_trans_execute(sqltrans, w.get());
    if (Q_sql_error_is_error(rc)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to store merchant encryption key");
        if (err != nullptr && errlen != 0 && err[0] == '\0') {
            seterr(err, errlen, "Failed to store merchant encryption key");
        }
    }
    return rc;
}

Q_state_machine_t *o_create_state_machine_stored_keys_pull(void) {
    Q_state_machine_t *sm = machine("Stored Keys - Pull", KeysPull::name, Q_SM_FLAG_FLOW);
    add_sub(sm, KeysPull::CheckKeyStatus, "Checking merchant offline key status",
            o_create_state_machine_db_query(), pre_check, post_check);
    add(sm, KeysPull::BuildRequest, "Requesting merchant offline keys", st_request);
    add_sub(sm, KeysPull::SendRequest, "Sending request to the Payment Server",
            o_create_state_machine_quorvan_aside(), nullptr, post_next);
    add_sub(sm, KeysPull::StoreKeys, "Processing merchant offline keys", o_create_state_machine_db_query(),
            pre_store, post_store);
    add_sub(sm, KeysPull::LogFailure, "Evaluating key request failure response",
            o_create_state_machine_db_query(), pre_log_error, post_log_error);
    add_sub(sm, KeysPull::LogFatalFailure, "Evaluating key request failure response - Fatal",
            o_create_state_machine_db_query(), pre_log_error, post_log_fatal);
    return sm;
}
