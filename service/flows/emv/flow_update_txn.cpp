// Requests that address a running transaction by its "o_id": cancel it, or
// report where it is.  Each runs on its own transaction, checks the
// caller's password offline, and acts on the match under the match's runner
// lock, which o_txn_get_match_tran hands over held.
#include "flows/emv/flow_emv.h"

#include "core/shared.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include <corlane/text.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

const char *const kCancelAtServer =
    "Canceling transaction: its request is at the Payment Server, so it ends by the server's answer (an "
    "approval is reversed, a decline stands, no answer leaves the outcome unknown)";
const char *const kCancelAtServerNoReversal =
    "Canceling transaction: its request is at the Payment Server, so it ends by the server's answer, which "
    "is not reversed (no answer leaves the outcome unknown)";

bool standalone(const o_txn_t *t) {
    return t->action == O_ACTION_STANDALONE || t->internal || t->standalone_loop;
}

#define UPDATE_TXN_STATES(S)                                                                                 \
    S(CheckPassword, 1)                                                                                      \
    S(Update, 2)
Q_SM_STATES(UpdateTxn, UPDATE_TXN_STATES)
#undef UPDATE_TXN_STATES

// The password check, then the one state that updates the transaction.
Q_state_machine_t *password_then(const char *name, const char *descr, Q_state_machine_cb cb) {
    Q_state_machine_t *sm = machine(name, UpdateTxn::name, Q_SM_FLAG_FLOW);
    add_sub(sm, UpdateTxn::CheckPassword, "Checking password", o_create_state_machine_chkpwd_followup());
    add(sm, UpdateTxn::Update, descr, cb);
    return sm;
}

} // namespace

int o_state_update_txn_cancel(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    o_txn_t *match = o_txn_get_match_tran(txn);
    if (match == nullptr) {
        return Q_SM_ERROR;
    }
    // What status reports as o_cancelable decides alone whether this
    // cancel is taken; the other branches only say why it is not.
    int rc = Q_SM_ERROR;
    if (o_is_cancelable(match)) {
        if (match->quorvan_trans != nullptr && !match->quorvan_aside) {
            // The request is with the server, which may approve it whatever
            // happens here: the caller learns what the cancel can still do.
            o_txn_set_result(txn, O_ERR_SUCCESS, "%s",
                             (match->action & (O_ACTION_TXN_ANY | O_ACTION_TAB)) != 0
                                 ? kCancelAtServer
                                 : kCancelAtServerNoReversal);
        } else {
            o_txn_set_result(txn, O_ERR_SUCCESS, "Canceling transaction");
        }
        o_txn_cancel_matched(match, O_CANCEL_REQUEST);
        rc = Q_SM_NEXT;
    } else if (standalone(match)) {
        o_txn_set_result(txn, O_ERR_INVALID_USE, "Cannot cancel stand alone processing");
    } else if (match->cancel_mark != O_CANCEL_NONE) {
        // Answered as a success, yet this request did nothing.
        o_txn_set_result(txn, O_ERR_SUCCESS, "Cancellation already in progress...");
    } else {
        o_txn_set_result(txn, O_ERR_INVALID_USE, "Not eligible for cancellation");
    }
    match->runner_mutex.unlock();
    return rc;
}

int o_state_update_txn_status(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    o_txn_t *match = o_txn_get_match_tran(txn);
    if (match == nullptr) {
        return Q_SM_ERROR;
    }
    o_txn_status_copy held;
    o_status_get(match, &held);
    bool cancelling = match->cancel_mark != O_CANCEL_NONE;
    Q_hash_dict_t *reply = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    uint64_t stage = 0;
    std::string text;
    if (cancelling) {
        stage = O_STAGE_CANCEL;
        text = "Canceling...";
    } else if (held.status != 0) {
        stage = held.status;
        text = held.text;
        const char *why = o_cardreject_reason_to_str(match->reject_reason);
        if (why != nullptr && stage >= O_STAGE_CARD && stage <= O_STAGE_CARD_T) {
            Q_hash_dict_insert(reply, "o_represent", why);
        }
    } else if (match->sm != nullptr) {
        // The engine lets another thread read the active state.
        const char *d = Q_state_machine_active_state_descr(match->sm);
        text = d != nullptr ? d : "";
        stage = Q_state_machine_active_state_ndescr(match->sm);
    }
    if (text.empty()) {
        text = "Working...";
        stage = 0;
    }
    if (!cancelling && !held.external_select.empty()) {
        char rec[32];
        snprintf(rec, sizeof rec, "%" PRIu64, held.external_select_cnt);
        Q_hash_dict_insert(reply, "o_external_select_rec", rec);
        Q_hash_dict_insert(reply, "o_external_select", held.external_select.c_str());
    }
    Q_hash_dict_insert(reply, "verbiage", text.c_str());
    Q_hash_dict_insert(reply, "o_status", o_status_from_enum(static_cast<int>(stage)));
    Q_hash_dict_insert(reply, "o_cancelable", o_is_cancelable(match) ? "yes" : "no");
    match->runner_mutex.unlock();
    o_txn_set_result_dict(txn, O_ERR_SUCCESS, reply);
    Q_hash_dict_destroy(reply);
    return Q_SM_NEXT;
}

Q_state_machine_t *o_create_state_machine_update_txn_cancel(void) {
    return password_then("Canceling transaction - u", "Canceling transaction", o_state_update_txn_cancel);
}

Q_state_machine_t *o_create_state_machine_update_txn_status(void) {
    return password_then("Requesting status", "Requesting status", o_state_update_txn_status);
}
