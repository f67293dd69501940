// What the tab flows share (tab_util.h).
#include "flows/tab/tab_util.h"

#include "core/stored_trans.h"
#include "core/txn_seam.h"
#include "flows/flow_util.h"
#include "flows/standin/flow_standin.h"

#include <corlane/text.h>

namespace ordanel::flow::tab {

namespace {

const char *req(const o_txn_t *txn, const char *key) {
    const char *v = txn->request != nullptr ? Q_hash_dict_get(txn->request, key) : nullptr;
    return v != nullptr ? v : "";
}

void keep_result(o_txn_t *txn) {
    auto &a = txn->tab_answer;
    Q_hash_dict_destroy(a.result);
    a.result = txn->result != nullptr ? Q_hash_dict_duplicate(txn->result) : nullptr;
    a.code = txn->result_code;
}

} // namespace

void forget_answer(o_txn_t *txn) {
    txn->quorvan_status = O_QUORVAN_STATUS_NONE;
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = nullptr;
    txn->quorvan_raw.clear();
}

bool server_reached(const o_txn_t *txn) {
    return txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL ||
           (txn->quorvan_status != O_QUORVAN_STATUS_NONE &&
            ((txn->quorvan_response != nullptr && Q_hash_dict_count(txn->quorvan_response) != 0) ||
             !txn->quorvan_raw.empty()));
}

void keep_answer(o_txn_t *txn) {
    auto &a = txn->tab_answer;
    keep_result(txn);
    a.taken = true;
    a.connfail = txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL;
    a.not_taken = o_txn_server_did_not_take(txn);
    a.outcome = txn->outcome;
    const char *ttid = resp(txn, "ttid");
    a.ttid = !Q_str_isempty(ttid) ? ttid : "";
}

void answer_after_failed_removal(o_txn_t *txn) {
    auto &a = txn->tab_answer;
    tlog_money(
        O_LOG_ERROR, txn,
        "Tab %s was answered by the payment server (ttid '%s') but could not be removed: remove it by hand",
        req(txn, "o_ttid"), a.ttid.c_str());
    if (a.result != nullptr) {
        o_txn_set_result_dict(txn, a.code, a.result);
    }
}

bool pre_load(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = stored_trans_tab_load;
    return true;
}

bool pre_send(void *data, int *, uint64_t *) {
    forget_answer(X(data));
    return true;
}

bool pre_delete(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    keep_result(txn);
    txn->db_trans_cb = stored_trans_tab_delete;
    return true;
}

bool pre_convert(o_txn_t *txn, int *status, uint64_t *next, int skip_status, uint64_t skip_next) {
    if (!o_money_may_stand_in(txn)) {
        // The sale went out and no answer came (or none that could be read):
        // the server may approve it yet, and a standin of the tab would be
        // charged again at upload.  The tab stays; the record answers it.
        tlog(O_LOG_WARN, txn, "Tab %s not converted: the Payment Server may hold its sale (%s)",
             req(txn, "o_ttid"), o_money_fact_name(txn->money.fact));
    } else if (txn_setting_bool("standin/enabled", false)) {
        txn->db_trans_cb = stored_trans_tab_convert;
        return true;
    } else {
        o_txn_set_result(txn, O_ERR_TRY_AGAIN, "Tab not closed: A communication error occurred");
    }
    *status = skip_status;
    if (skip_next != Q_SM_DEFAULT_SUCCESSOR) {
        *next = skip_next;
    }
    return false;
}

int post_convert(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status == Q_SM_DONE) {
        const auto &a = txn->tab_answer;
        if (a.not_taken && !a.connfail && txn->quorvan_response != nullptr) {
            // The server replied without taking the sale: its reply (a
            // time-out, its "ttid") is not the answer of a standin sale, which
            // is answered as when the server could not be reached.
            for (size_t i = Q_hash_dict_count(txn->quorvan_response); i > 0; --i) {
                Q_hash_dict_remove(txn->result, Q_hash_dict_key_at(txn->quorvan_response, i - 1));
            }
        }
        set_snf_approved(txn);
        char amount[40] = "";
        o_txn_calc_amount(txn, amount, sizeof amount);
        o_money_note(txn, O_MONEY_EV_STANDIN_STORED, amount);
        return Q_SM_DONE;
    }
    // Nothing was stored: no approval, and the tab stays for another close.
    tlog_money(O_LOG_ERROR, txn, "Tab %s could not be converted to a stored transaction", req(txn, "o_ttid"));
    txn->outcome = O_OUTCOME_DECLINED;
    o_txn_set_result(txn, O_ERR_DBFAILURE, "Tab not closed: Failed to convert tab to stored transaction");
    return Q_SM_ERROR;
}

} // namespace ordanel::flow::tab
