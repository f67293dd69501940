// Standin: when the payment server could not be reached, a sale within the
// merchant's limits is approved locally with an "SA" authorisation code and
// stored encrypted under the payment server's public key until the upload
// sends it; one outside the limits is declined with the reason.
//
// "Storing stored transaction data" decides (state 1) and stores (state 2);
// "Storing transaction data" is the store alone, which the deny-list queue
// uses too; "Passthrough - Standin" types a passthrough's card from the
// merchant's BIN ranges first.
#include "flows/standin/flow_standin.h"

#include "comm/comm_quorvan.h"
#include "core/stored_trans.h"
#include "core/txn_money.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include <corlane/clock.h>
#include <corlane/rand.h>
#include <corlane/text.h>

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

#define STORE_TRAN_STATES(S) S(Store, 1)
Q_SM_STATES(StoreTran, STORE_TRAN_STATES)
#undef STORE_TRAN_STATES

#define STORE_TRAN_MAYBE_STATES(S)                                                                           \
    S(CheckStorable, 1)                                                                                      \
    S(AwaitStandinKey, 2)                                                                                    \
    S(Store, 3)
Q_SM_STATES(StoreTranMaybe, STORE_TRAN_MAYBE_STATES)
#undef STORE_TRAN_MAYBE_STATES

#define PASSTHROUGH_STANDIN_STATES(S)                                                                        \
    S(CheckNeedsStandin, 1)                                                                                  \
    S(LoadBinranges, 2)                                                                                      \
    S(CheckCardType, 3)                                                                                      \
    S(StoreRequest, 4)
Q_SM_STATES(PassthroughStandin, PASSTHROUGH_STANDIN_STATES)
#undef PASSTHROUGH_STANDIN_STATES

} // namespace

using namespace ordanel::flow;
using ordanel::sql::stmt;

namespace {

constexpr const char *kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t kMaxOfflineDays = 8;
// How often a standin looks again whether its key has come.
constexpr uint64_t kKeyWaitMs = 50;

std::string setting(const char *key) {
    std::string v;
    txn_setting_str(key, &v);
    return v;
}

uint64_t setting_u64(const char *key) {
    uint64_t v = 0;
    std::string text = setting(key);
    if (!Q_str_to_uint64(text.c_str(), &v)) {
        v = 0;
    }
    return v;
}

void put_err(char *err, size_t errlen, const char *msg) {
    if (err != nullptr && errlen > 0 && err[0] == '\0') {
        snprintf(err, errlen, "%s", msg);
    }
}

// One value of a user's stored rows; NULL (no rows) reads as 0.
Q_sql_error_t user_value(Q_sql_trans_t *sqltrans, const char *sql, int32_t userid, int64_t *value) {
    auto s = stmt(sql);
    Q_sql_stmt_bind_int32(s.get(), userid);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, s.get());
    *value = 0;
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    if (Q_sql_stmt_fetch(s.get()) && !Q_sql_stmt_result_isnull(s.get(), 0)) {
        Q_sql_stmt_result_get_int64(s.get(), 0, value);
    }
    return rc;
}

Q_sql_error_t query_failed(o_txn_t *txn, Q_sql_error_t rc, const char *text, char *err, size_t errlen) {
    o_txn_set_result(txn, O_ERR_DBFAILURE, "%s", text);
    put_err(err, errlen, "Failed to deteremine if transaction can be stored");
    return rc;
}

Q_sql_error_t refuse(o_txn_t *txn, const char *reason) {
    Q_hash_dict_insert(out(txn), "limit_refused", "true");
    set_snf_decline(txn, reason);
    return Q_SQL_ERROR_USER_SUCCESS;
}

/* ---- "Storing transaction data" ---- */

bool pre_store(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->db_trans_cb = txn->standin_check_limits ? check_and_store_trans_data : store_trans_data;
    return true;
}

int post_store(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->standin_check_limits = false;
    if (sub_status == Q_SM_DONE) {
        txn->stored_flag = true;
        // A tab's open stores the tab, not a sale: nothing is charged by it.
        if (txn->action != O_ACTION_TAB || (txn->tab_action & O_TAB_OPEN) == 0) {
            char amount[40] = "";
            o_txn_calc_amount(txn, amount, sizeof amount);
            o_money_note(txn, O_MONEY_EV_STANDIN_STORED, amount);
        }
        return Q_SM_NEXT;
    }
    return sub_status;
}

/* ---- "Storing stored transaction data" ---- */

// Standin is for a sale the server does not hold: its request never went
// out (the connect failed), or the server answered that it did not take it.
// One whose request went out and was never answered may be approved there
// late, after our time-out: a standin of it would charge the card a second
// time once uploaded, so it keeps its unknown answer.  An admin field edit
// carries no such mark and may stand in: it sets fields of a transaction
// the server already holds to the values it names, so the server applying
// it late and the upload applying it again leave that transaction the same.
bool may_stand_in(o_txn_t *txn) {
    if (!o_txn_store_eligible_txn(txn)) {
        return false;
    }
    if (!o_money_may_stand_in(txn)) {
        tlog(O_LOG_WARN, txn, "Transaction cannot standin: the Payment Server may hold it (%s)",
             o_money_fact_name(txn->money.fact));
        return false;
    }
    return true;
}

bool pre_check(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!may_stand_in(txn)) {
        *status = Q_SM_DONE;
        return false;
    }
    if (txn->card_store_result != 0) {
        char *why = QC_store_result_to_str(static_cast<uint32_t>(txn->card_store_result));
        tlog(O_LOG_INFO, txn, "Transaction cannot standin: %s", why != nullptr ? why : "");
        set_snf_decline(txn, why);
        Q_free(why);
        *status = Q_SM_DONE;
        return false;
    }
    txn->db_trans_cb = check_can_store;
    return true;
}

int post_check(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status != Q_SM_DONE) {
        return Q_SM_DONE;
    }
    const char *can = Q_hash_dict_get_def(out(txn), "can_store", "false");
    tlog(O_LOG_INFO, txn, "Transaction can be standin approve? %s", can);
    if (!Q_str_caseeq(can, "true")) {
        return Q_SM_DONE;
    }
    txn->standin_check_limits = true;
    return Q_SM_NEXT;
}

// A standin needs its user's key: one a background pull is still fetching
// (the request went on without it) is waited for here, and only here.
int st_wait_key(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!o_stored_keys_pull_running(txn->userid)) {
        return Q_SM_NEXT;
    }
    o_txn_queue_sm_runner_after(txn, kKeyWaitMs);
    return Q_SM_WAIT;
}

int post_stored(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status == Q_SM_DONE) {
        set_snf_approved(txn);
        return Q_SM_DONE;
    }
    Q_hash_dict_t *o = out(txn);
    // The second look at the limits, under the store's write lock, found
    // the user over one: its decline stands.
    if (Q_str_istrue(Q_hash_dict_get(o, "limit_refused"))) {
        return Q_SM_DONE;
    }
    if (Q_str_istrue(Q_hash_dict_get(o, "stored_decline"))) {
        set_snf_decline(txn, Q_hash_dict_get(o, "stored_decline_verbiage"));
        return Q_SM_DONE;
    }
    // The store failed (a full disk, a database that cannot be written):
    // nothing was approved or kept, and the server never took the sale
    // either.  The answer names the cause, not the server's failure before
    // it.
    txn->outcome = O_OUTCOME_TIMEOUT;
    const char *why = Q_hash_dict_get(o, "db_error");
    tlog(O_LOG_ERROR, txn, "Standin transaction could not be stored: %s", Q_str_isempty(why) ? "" : why);
    o_txn_set_result(txn, O_ERR_DBFAILURE, "DB Failure: %s",
                     Q_str_isempty(why) ? "Failed to store the standin transaction" : why);
    return Q_SM_ERROR;
}

/* ---- "Passthrough - Standin" ---- */

int st_pt_needs(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (!may_stand_in(txn)) {
        return Q_SM_DONE;
    }
    const char *action = Q_hash_dict_get(txn->request, "action");
    bool untyped =
        Q_str_caseeq(action, "adjust") || Q_str_caseeq(action, "force") ||
        Q_str_caseeq(action, "preauthcomplete") ||
        (Q_str_caseeq(action, "admin") && Q_str_caseeq(Q_hash_dict_get(txn->request, "admin"), "fieldedit"));
    if (untyped) {
        txn->card_store_result = 0;
        *next = PassthroughStandin::StoreRequest;
    }
    return Q_SM_NEXT;
}

bool pre_pt_bins(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = load_bins;
    return true;
}

int st_pt_cardtype(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    QC_binranges_t *ranges = nullptr;
    char err[256] = "";
    if (!o_txn_get_merchant_bins(txn, &ranges, err, sizeof err)) {
        tlog(O_LOG_WARN, txn, "Failed to load merchant BIN ranges: %s", err);
        return Q_SM_ERROR;
    }
    QC_card_destroy(txn->card);
    txn->card = nullptr;
    int rc;
    {
        std::shared_lock lock(global_binrange_lock);
        if (global_binrange != nullptr) {
            QC_binranges_attach_parent(ranges, global_binrange);
        }
        rc = QC_card_create(&txn->card, ranges, txn->request, nullptr, err, sizeof err);
        QC_binranges_destroy(ranges);
    }
    if (rc != 0 || txn->card == nullptr) {
        tlog(O_LOG_WARN, txn, "Cannot type the card for standin: %s", err);
        return Q_SM_ERROR;
    }
    txn->card_type = QC_card_cardtype(txn->card);
    const uint32_t mac_types = txn->merchinfo != nullptr ? txn->merchinfo->mac_types : 0;
    const uint32_t dukpt_types = txn->merchinfo != nullptr ? txn->merchinfo->dukpt_types : 0;
    if ((txn->card_type & mac_types) != 0) {
        txn->mac_ms_required = true;
    } else if ((txn->card_type & dukpt_types) != 0) {
        txn->mac_dukpt_required = true;
    }
    o_validate_standin_tab(txn);
    QC_card_clear_sensitive(txn->card);
    return Q_SM_NEXT;
}

// Money text whose value is a whole number of cents, not negative: the
// strict reader rounds "50.004" to 5000, which the server, sent the text,
// may not; decimals past the cents are taken only when they are zeros.
bool exact_cents(const char *text) {
    int64_t cents = 0;
    if (!Q_atofi_prec_ex(text, 2, &cents) || cents < 0) {
        return false;
    }
    const char *point = strchr(text, '.');
    if (point == nullptr) {
        return true;
    }
    const char *p = point + 1;
    for (int i = 0; i < 2 && isdigit(static_cast<unsigned char>(*p)); i++) {
        p++;
    }
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        if (*p != '0') {
            return false;
        }
    }
    return true;
}

} // namespace

/* ---- the decision ---- */

Q_sql_error_t check_can_store(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_hash_dict_t *o = out(txn);
    Q_hash_dict_insert(o, "can_store", "false");
    // A passthrough's amount comes as the caller wrote it.  Text the cents
    // reader would stop short in ("1,500.00" reads as 1.00, "$60.00" as 0),
    // text past the cents ("50.004" would be checked as 50.00), or a
    // negative amount would pass every limit below while the server is sent
    // the text itself: none stands in.  Nor does a total past the 64-bit
    // range.
    const char *amount_text = Q_hash_dict_get(txn->request, "amount");
    if (!Q_str_isempty(amount_text) && !exact_cents(amount_text)) {
        return refuse(txn, "Invalid amount");
    }
    // Signed amounts widened to 64 bits, compared unsigned: a negative limit
    // reads as a very large one and never refuses.
    int64_t amount = 0;
    if (!o_txn_calc_amount_checked(txn, &amount)) {
        return refuse(txn, "Invalid amount");
    }
    const std::string max_amount_text = setting("standin/max_tran_amount");
    const int64_t max_amount = Q_atofi100(max_amount_text.c_str());
    if (static_cast<uint64_t>(max_amount) < static_cast<uint64_t>(amount)) {
        return refuse(txn, "Exceeds max amount");
    }

    int64_t total = 0;
    Q_sql_error_t rc = user_value(
        sqltrans, "SELECT SUM(\"amount\") as Total FROM \"stored_trans_meta\" WHERE \"userid\" = ?",
        txn->userid, &total);
    if (Q_sql_error_is_error(rc)) {
        return query_failed(txn, rc, "Failed to get total amount of currently stored transactions", err,
                            errlen);
    }
    const std::string max_aggr_text = setting("standin/max_aggregate_amount");
    const int64_t max_aggr = Q_atofi100(max_aggr_text.c_str());
    const uint64_t sum = static_cast<uint64_t>(total) + static_cast<uint64_t>(amount);
    if (static_cast<uint64_t>(max_aggr) < sum) {
        return refuse(txn, "Exceeds max aggregate amount");
    }

    int64_t count = 0;
    rc = user_value(sqltrans, "SELECT COUNT(*) FROM \"stored_trans_meta\" WHERE \"userid\" = ?", txn->userid,
                    &count);
    if (Q_sql_error_is_error(rc)) {
        return query_failed(txn, rc, "Failed to get number of currently stored transactions", err, errlen);
    }
    if (static_cast<uint64_t>(count) >= setting_u64("standin/max_trans")) {
        return refuse(txn, "Maximum transactions already stored");
    }

    uint64_t days = setting_u64("standin/max_offline_time");
    if (days > kMaxOfflineDays) {
        days = kMaxOfflineDays;
    }
    const uint64_t limit = days * 86400;
    int64_t oldest = 0;
    rc = user_value(sqltrans, "SELECT MIN(\"stored_ts\") FROM \"stored_trans_meta\" WHERE \"userid\" = ?",
                    txn->userid, &oldest);
    if (Q_sql_error_is_error(rc)) {
        return query_failed(txn, rc, "Failed to get oldest stored transaction time", err, errlen);
    }
    if (limit == 0) {
        return refuse(txn, "Stored transactions time limit exceeded");
    }
    if (oldest != 0 && static_cast<uint64_t>(Q_time() - oldest) >= limit) {
        return refuse(txn, "Stored transactions time limit exceeded");
    }
    Q_hash_dict_insert(o, "can_store", "true");
    return Q_SQL_ERROR_USER_SUCCESS;
}

Q_sql_error_t store_trans_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    return stored_trans_store_data(sqltrans, txn, err, errlen);
}

Q_sql_error_t check_and_store_trans_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_sql_error_t rc = check_can_store(sqltrans, txn, err, errlen);
    if (Q_sql_error_is_error(rc)) {
        return rc;
    }
    if (!Q_str_caseeq(Q_hash_dict_get(out(txn), "can_store"), "true")) {
        tlog(O_LOG_INFO, txn, "Transaction can be standin approve? %s", "false");
        put_err(err, errlen, "Standin limits reached before the store");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    return stored_trans_store_data(sqltrans, txn, err, errlen);
}

/* ---- results ---- */

void generate_authcode(const char *tmpl, char *out, size_t outlen) {
    if (out == nullptr || outlen == 0) {
        return;
    }
    out[0] = '\0';
    if (tmpl == nullptr) {
        return;
    }
    size_t n = 0;
    for (; tmpl[n] != '\0' && n < 6 && n + 1 < outlen; ++n) {
        char c = tmpl[n];
        if (c == '!') {
            c = kAlphabet[Q_rand_range(nullptr, 0, 11)];
        } else if (c == '$') {
            c = kAlphabet[Q_rand_range(nullptr, 11, 36)];
        } else if (c == '&') {
            c = kAlphabet[Q_rand_range(nullptr, 0, 36)];
        }
        out[n] = c;
    }
    out[n] = '\0';
}

void set_snf_approved(o_txn_t *txn) {
    txn->outcome = O_OUTCOME_APPROVED;
    txn->send_state = 1;
    std::string tmpl = setting("standin/auth_code");
    if (tmpl.empty()) {
        tmpl = "SA!!!!";
    }
    char code[32];
    generate_authcode(tmpl.c_str(), code, sizeof code);
    std::string text = setting("standin/verbiage_approve");
    o_money_standin_approved(txn, code, text.empty() ? "STANDIN AUTH" : text.c_str());
}

void set_snf_decline(o_txn_t *txn, const char *reason) {
    txn->outcome = O_OUTCOME_DECLINED;
    txn->send_state = 1;
    txn->standin_declined = true;
    std::string why = reason != nullptr ? reason : "";
    if (why.empty()) {
        why = setting("standin/verbiage_decline");
    }
    if (why.empty()) {
        why = "STANDIN DENY";
    }
    o_money_standin_declined(txn, why.c_str());
}

/* ---- builders ---- */

Q_state_machine_t *o_create_state_machine_store_tran(void) {
    Q_state_machine_t *sm = machine("Storing transaction data", StoreTran::name, Q_SM_FLAG_FLOW);
    add_sub(sm, StoreTran::Store, "Storing transaction data", o_create_state_machine_db_query(), pre_store,
            post_store);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_maybe(void) {
    Q_state_machine_t *sm = machine("Storing stored transaction data", StoreTranMaybe::name, Q_SM_FLAG_FLOW);
    add_sub(sm, StoreTranMaybe::CheckStorable, "Checking if transaction can be stored",
            o_create_state_machine_db_query(), pre_check, post_check);
    add(sm, StoreTranMaybe::AwaitStandinKey, "Waiting for the standin key", st_wait_key);
    add_sub(sm, StoreTranMaybe::Store, "Storing transaction data", o_create_state_machine_store_tran(),
            nullptr, post_stored);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_passthrough(void) {
    Q_state_machine_t *sm = machine("Passthrough - Standin", PassthroughStandin::name, Q_SM_FLAG_FLOW);
    add(sm, PassthroughStandin::CheckNeedsStandin, "Checking if data needs to be approved standin",
        st_pt_needs);
    add_sub(sm, PassthroughStandin::LoadBinranges, "Loading merchant binranges",
            o_create_state_machine_db_query(), pre_pt_bins);
    add(sm, PassthroughStandin::CheckCardType, "Checking card type", st_pt_cardtype);
    add_sub(sm, PassthroughStandin::StoreRequest, "Processing request data",
            o_create_state_machine_store_tran_maybe());
    return sm;
}
