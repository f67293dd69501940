// What the tab flows share (tab_util.h).
#include "flows/tab/tab_util.h"

#include "core/stored_trans.h"
#include "core/txn_money.h"
#include "core/txn_seam.h"
#include "flows/emv/flow_emv.h"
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
    a.result = txn->result != nullptr ? o_money_result_image(txn) : nullptr;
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
    // A connection that failed is an answer of its own (the server holds
    // nothing); a sale that went out is one the server may hold, whatever
    // came back.
    return txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL || o_money_went_out(txn);
}

bool answer_unreadable(const o_txn_t *txn) {
    if (txn->quorvan_status == O_QUORVAN_STATUS_NONE || txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL)
        return false;
    return o_money_read_answer(txn->quorvan_response, !txn->quorvan_raw.empty()) == O_MONEY_EV_UNREADABLE;
}

void keep_answer(o_txn_t *txn) {
    auto &a = txn->tab_answer;
    keep_result(txn);
    a.taken = true;
    a.connfail = txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL;
    a.not_taken = o_money_not_taken(txn);
    const char *ttid = resp(txn, "ttid");
    a.ttid = !Q_str_isempty(ttid) ? ttid : "";
}

void answer_after_failed_removal(o_txn_t *txn) {
    auto &a = txn->tab_answer;
    o_money_log(
        txn, O_LOG_ERROR,
        "Tab %s was answered by the payment server (ttid '%s') but could not be removed: remove it by hand",
        req(txn, "o_ttid"), a.ttid.c_str());
    o_money_restore_answer(txn, a.code, a.result);
}

bool pre_load(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = stored_trans_tab_load;
    return true;
}

bool pre_send(void *data, int *, uint64_t *) {
    forget_answer(X(data));
    return true;
}

bool pre_mark_close(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = stored_trans_tab_mark_close;
    return true;
}

int post_mark_close(void *data, int status, uint64_t *) {
    if (status != Q_SM_DONE)
        return status;
    // This close wrote the tab's mark: a cancel that finds nothing charged
    // takes it away.
    Q_hash_dict_insert(X(data)->request, "o_tab_close_marked", "yes");
    return Q_SM_NEXT;
}

bool pre_clear_close(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = stored_trans_tab_clear_close;
    return true;
}

int post_clear_close(void *, int, uint64_t *) {
    return Q_SM_ERROR;
}

bool pre_delete(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    keep_result(txn);
    // Runs under the runner lock, as a cancel's check does: no cancel
    // gets in between this and the removal.
    txn->close_recorded = true;
    txn->db_trans_cb = stored_trans_tab_delete;
    return true;
}

bool undo_failed(const o_txn_t *txn) {
    return txn->money.fact == O_MONEY_UNDO_REFUSED || txn->money.fact == O_MONEY_UNDO_UNKNOWN;
}

/* A close that charged nothing: never sent, not taken, or declined. */
bool charged_nothing(const o_txn_t *txn) {
    return o_money_not_taken(txn) || txn->money.fact == O_MONEY_DECLINED;
}

bool pre_settle(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *how = req(txn, "o_tab");
    const bool close = Q_str_caseeq(how, "close") || Q_str_caseeq(how, "force_close");
    if (txn->action == O_ACTION_TAB && close && charged_nothing(txn) &&
        Q_str_istrue(Q_hash_dict_get(txn->request, "o_tab_close_marked"))) {
        // Cancelled with nothing charged: the tab stays as it was, and the
        // mark of this close goes (the tab then expires as any other, and
        // its void does not speak of a charge).
        Q_hash_dict_insert(txn->request, "o_tab_clearing", "yes");
        txn->db_trans_cb = stored_trans_tab_clear_close;
        return true;
    }
    if (txn->action != O_ACTION_TAB || !close || (!undo_failed(txn) && !o_money_undo_done(txn))) {
        *status = Q_SM_NEXT;
        return false;
    }
    // The settling reads the tab's local id, which the reversal does not
    // touch, and the approval's ttid, which it restored should it stand.
    // A cancel now would settle the tab twice (a second new key taken).
    txn->close_recorded = true;
    txn->db_trans_cb = stored_trans_tab_settle;
    return true;
}

int post_settle(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (Q_str_istrue(Q_hash_dict_get(txn->request, "o_tab_clearing"))) {
        Q_hash_dict_remove(txn->request, "o_tab_clearing");
        tlog(O_LOG_INFO, txn, "Tab %s: its close charged nothing (%s): its mark is taken away",
             req(txn, "o_ttid"), o_money_fact_name(txn->money.fact));
        return Q_SM_NEXT;
    }
    const char *o_ttid = req(txn, "o_ttid");
    const char *settled = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "tab_settled") : nullptr;
    if (status != Q_SM_DONE) {
        o_money_log(
            txn, O_LOG_ERROR,
            undo_failed(txn)
                ? "Tab %s was charged as ttid '%s' but could not be recorded closed: remove it by hand"
                : "Tab %s: its close was reversed but the tab could not take a new key%s: its next close "
                  "may be matched to the reversed one",
            o_ttid, undo_failed(txn) ? txn->ttid.c_str() : "");
    } else if (Q_str_caseeq(settled, "charged")) {
        o_money_log(
            txn, O_LOG_ERROR,
            txn->money.fact == O_MONEY_UNDO_REFUSED
                ? "Tab %s closed: charged as ttid '%s' (its close did not complete and its reversal was "
                  "refused)"
                : "Tab %s closed: charged as ttid '%s' unless its reversal, which went unanswered, was "
                  "taken (look at the server's records)",
            o_ttid, txn->ttid.c_str());
    } else if (Q_str_caseeq(settled, "rekeyed")) {
        o_money_log(txn, O_LOG_INFO,
                    "Tab %s kept open: its close's approval was reversed; its next close goes as a new sale",
                    o_ttid);
    } else if (Q_str_caseeq(settled, "no_spare_key")) {
        o_money_log(
            txn, O_LOG_WARN,
            "Tab %s kept open: its close's approval was reversed, and no new key is left for it: it is not "
            "closed again; void the tab and open a new one",
            o_ttid);
    }
    // The answer is the close's: this step only keeps the records with it.
    return Q_SM_NEXT;
}

bool pre_convert(o_txn_t *txn, int *status, uint64_t *next, int skip_status, uint64_t skip_next) {
    if (!o_money_may_stand_in(txn)) {
        // The sale went out and no answer came (or none that could be read):
        // the server may approve it yet, and a standin of the tab would be
        // charged again at upload.  The tab stays; the record answers it.
        tlog(O_LOG_WARN, txn, "Tab %s not converted: the Payment Server may hold its sale (%s)",
             req(txn, "o_ttid"), o_money_fact_name(txn->money.fact));
    } else if (txn_setting_bool("standin/enabled", false)) {
        if (o_money_undo_done(txn)) {
            Q_hash_dict_insert(txn->request, "o_tab_rekey", "yes");
        }
        txn->close_recorded = true;
        txn->db_trans_cb = stored_trans_tab_convert;
        return true;
    } else {
        // Nothing of the close is at the server: its mark goes.
        o_txn_set_result(txn, O_ERR_TRY_AGAIN, "Tab not closed: A communication error occurred");
        Q_hash_dict_insert(txn->request, "o_tab_not_stored", "yes");
        txn->db_trans_cb = stored_trans_tab_clear_close;
        return true;
    }
    *status = skip_status;
    if (skip_next != Q_SM_DEFAULT_SUCCESSOR) {
        *next = skip_next;
    }
    return false;
}

int post_convert(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (Q_str_istrue(Q_hash_dict_get(txn->request, "o_tab_not_stored"))) {
        // Standin is off: only the close's mark went; the answer stays
        // (whatever the step's own failure said).
        Q_hash_dict_remove(txn->request, "o_tab_not_stored");
        o_txn_set_result(txn, O_ERR_TRY_AGAIN, "Tab not closed: A communication error occurred");
        return Q_SM_NEXT;
    }
    const char *converted = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "tab_converted") : nullptr;
    if (sub_status == Q_SM_DONE && Q_str_caseeq(converted, "no_spare_key")) {
        // Reversed, and no new key is left: a standin would be uploaded as
        // the reversed close.  Nothing is stored; the tab stays, spent.
        o_money_log(
            txn, O_LOG_WARN,
            "Tab %s kept open: its close's approval was reversed, and no new key is left for it: it is "
            "not closed again; void the tab and open a new one",
            req(txn, "o_ttid"));
        o_money_tab_spent_answer(txn);
        return Q_SM_ERROR;
    }
    if (sub_status == Q_SM_DONE) {
        const auto &a = txn->tab_answer;
        if (a.not_taken && !a.connfail) {
            // The server replied without taking the sale: its reply (a
            // time-out, its "ttid") is not the answer of a standin sale, which
            // is answered as when the server could not be reached.
            o_money_drop_reply(txn);
        }
        set_snf_approved(txn);
        // The standin's id is the tab's local one, the id to void it by;
        // a reversed close's server ttid is gone with its approval.
        const char *local = !Q_str_isempty(req(txn, "o_ttid")) ? req(txn, "o_ttid") : req(txn, "ttid");
        txn->ttid = local;
        txn->ttid_from_request = false;
        o_money_answer_ttid(txn, local);
        char amount[40] = "";
        o_txn_calc_amount(txn, amount, sizeof amount);
        // The stored row is a sale now (the conversion wrote it so): its
        // money line names that kind, as the upload sends it.
        if (txn->quorvan_request != nullptr && Q_str_isempty(Q_hash_dict_get(txn->quorvan_request, "action")))
            Q_hash_dict_insert(txn->quorvan_request, "action", "sale");
        o_money_note(txn, O_MONEY_EV_STANDIN_STORED, amount);
        return Q_SM_DONE;
    }
    // Nothing was stored: no approval, and the tab stays for another close.
    o_money_log(txn, O_LOG_ERROR, "Tab %s could not be converted to a stored transaction",
                req(txn, "o_ttid"));
    txn->outcome = O_OUTCOME_DECLINED;
    o_txn_set_result(txn, O_ERR_DBFAILURE, "Tab not closed: Failed to convert tab to stored transaction");
    return Q_SM_ERROR;
}

} // namespace ordanel::flow::tab
