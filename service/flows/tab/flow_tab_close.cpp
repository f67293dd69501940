// "Transaction - Tab Close": the stored tab is loaded (with any changes the
// close request brings), the customer adds a tip and confirms the amount on
// the terminal, and the sale goes to the payment server with the card data
// stored when the tab was opened.  An answered sale removes the tab; a sale
// the server did not take (not reached, or a reply that says so, such as its
// own time-out) turns the tab into a standin sale for the upload.  A sale
// that went out and got no answer (our time-out, a link lost after the
// send) may be approved there yet: the tab stays and the answer is the
// unknown word, standin or not.
//
// The steps after the send (key load, MAC verify, signature) may fail while
// the server's approval stands.  Converting the tab then would charge the
// card a second time at upload, so the tab becomes a standin only when the
// server did not take the sale or its approval was reversed; otherwise the
// tab is removed and the caller gets the server's decline, or the failure
// with the approval's "ttid" for a follow-up by hand.
#include "flows/tab/flow_tab.h"

#include "core/shared.h"
#include "core/stored_trans.h"
#include "flows/card/flow_card.h"
#include "flows/device/flow_device.h"
#include "flows/emv/flow_emv.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/mac/flow_mac.h"
#include "flows/prompt/flow_prompt.h"
#include "flows/tab/tab_util.h"
#include "flows/txn/flow_txn.h"

#include <corlane/text.h>
#include <kestrix/kestrix.h>

#include <panvy/card.h>

namespace {

#define TAB_CLOSE_STATES(S)                                                                                  \
    S(LoadingTransactionData, 1)                                                                             \
    S(RequestingTip, 2)                                                                                      \
    S(ConfirmingAmount, 3)                                                                                   \
    S(DisplayingWaitMessage, 4)                                                                              \
    S(GeneratingMAC, 5)                                                                                      \
    S(SendTabClose, 6)                                                                                       \
    S(LoadingDeviceKeys, 7)                                                                                  \
    S(VerifyingMAC, 8)                                                                                       \
    S(RequestingSignature, 9)                                                                                \
    S(CleaningUpTab, 10)                                                                                     \
    S(ConvertingToStoredTransaction, 11)                                                                     \
    S(Finishing, 12)                                                                                         \
    S(SettlingTab, 13)                                                                                       \
    S(MarkingCloseOut, 14)                                                                                   \
    S(ClearingCloseMark, 15)
Q_SM_STATES(TabClose, TAB_CLOSE_STATES)
#undef TAB_CLOSE_STATES

using namespace ordanel::flow;
namespace tab = ordanel::flow::tab;

// A server that keeps asking for a resend is not followed for ever.
constexpr int kMaxResends = 2;

int go(uint64_t *next, uint64_t id) {
    *next = id;
    return Q_SM_NEXT;
}

/* 1 */
int close_post_load(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        return status;
    }
    // The terminal's own information comes with the tab's fields.
    Q_hash_dict_destroy(txn->terminfo);
    txn->terminfo = nullptr;
    for (size_t i = 0; txn->db_out != nullptr && i < Q_hash_dict_count(txn->db_out); ++i) {
        Q_hash_dict_insert(txn->request, Q_hash_dict_key_at(txn->db_out, i),
                           Q_hash_dict_value_at(txn->db_out, i));
    }
    // The row's own record of an earlier close is no part of this one.
    Q_hash_dict_remove(txn->request, O_TAB_CLOSE_OUT_KEY);
    auto get = [txn](const char *k) { return Q_hash_dict_get(txn->request, k); };
    txn->card_type = QC_cardtype_from_str(get("o_cardtype"));
    txn->card_class = static_cast<uint32_t>(o_cardclass_from_str(get("o_cardclass")));
    txn->mac_ms_required = Q_str_istrue(get("o_mac_ms_required"));
    txn->mac_dukpt_required = Q_str_istrue(get("o_mac_dukpt_required"));
    if (Q_hash_dict_has(txn->request, "e_icc")) {
        txn->entry_flags |= O_ENTRY_CHIP_READ;
    }
    if (Q_str_istrue(get("rfid"))) {
        txn->entry_flags |= O_ENTRY_CONTACTLESS;
    }
    return Q_SM_NEXT;
}

/* 3 */
bool pre_confirm(void *data, int *status, uint64_t *) {
    if ((X(data)->flags & O_FLAG_NOCONFIRM) != 0) {
        *status = Q_SM_NEXT;
        return false;
    }
    return true;
}

int post_confirm(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        txn->correction = false;
        return status;
    }
    if (txn->correction) {
        txn->correction = false;
        return go(next, TabClose::RequestingTip);
    }
    return Q_SM_NEXT;
}

/* 5 */
bool pre_macgen(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    const o_merchinfo *mi = txn->merchinfo;
    if (mi != nullptr && (txn->card_type & mi->mac_types) != 0) {
        txn->mac_ms_required = true;
    } else if (mi != nullptr && (txn->card_type & mi->dukpt_types) != 0) {
        txn->mac_dukpt_required = true;
    }
    if (!txn->mac_ms_required && !txn->mac_dukpt_required) {
        *status = Q_SM_NEXT;
        return false;
    }
    uint32_t need =
        txn->mac_ms_required ? QD_CAP_MAC | (txn->mac_dukpt_required ? QD_CAP_MACDUKPT : 0) : QD_CAP_MACDUKPT;
    if (txn->device == nullptr || (txn->device_caps & need) != need) {
        o_txn_set_result(txn, O_ERR_FAILURE2,
                         "Error card class requires MACing: Device does not support MACing");
        *status = Q_SM_ERROR;
        return false;
    }
    return true;
}

/* 6 */
int close_post_send(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE && !tab::server_reached(txn)) {
        // Refused before anything reached the server: the tab stays, and
        // its close's mark goes.
        return go(next, TabClose::ClearingCloseMark);
    }
    txn->txn_sent = true;
    tab::keep_answer(txn);
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL) {
        return go(next, TabClose::ConvertingToStoredTransaction);
    }
    if (txn->money.fact == O_MONEY_UNKNOWN) {
        // Answered, but nothing in it says what the server did (no code,
        // DUPL naming no ttid): the close may be charged, so the tab stays
        // with its close's mark, as after a close that went unanswered.
        return go(next, TabClose::ConvertingToStoredTransaction);
    }
    return Q_SM_NEXT;
}

/* 7 */
int post_loadkeys(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        return go(next, TabClose::ConvertingToStoredTransaction);
    }
    if (txn->send_state == O_RETRY_SEND && txn->retry_count < kMaxResends) {
        ++txn->retry_count;
        txn->send_state = 0;
        return go(next, TabClose::GeneratingMAC);
    }
    if (txn->tab_answer.not_taken) {
        return go(next, TabClose::ConvertingToStoredTransaction);
    }
    return Q_SM_NEXT;
}

/* 8, 9 */
int post_to_convert_on_failure(void *, int status, uint64_t *next) {
    if (status != Q_SM_DONE) {
        return go(next, TabClose::ConvertingToStoredTransaction);
    }
    return Q_SM_NEXT;
}

/* 9: the customer refused to sign and the signature step undid the
 * approval (or tried to): a reversed close keeps its tab, as a close
 * cancelled at the server does, and one whose reversal failed is charged
 * and recorded closed.  Neither becomes a standin. */
int post_signature(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (o_money_undo_done(txn) || tab::undo_failed(txn)) {
        return go(next, TabClose::SettlingTab);
    }
    return post_to_convert_on_failure(data, status, next);
}

/* 13 */
int post_settle_finish(void *data, int status, uint64_t *next) {
    tab::post_settle(data, status, next);
    return go(next, TabClose::Finishing);
}

/* 10 */
int close_post_delete(void *data, int status, uint64_t *next) {
    if (status != Q_SM_DONE) {
        tab::answer_after_failed_removal(X(data));
    }
    return go(next, TabClose::Finishing);
}

/* 11 */
bool close_pre_convert(void *data, int *status, uint64_t *next) {
    o_txn_t *txn = X(data);
    switch (o_tab_close_may_convert(txn)) {
    case O_TAB_CLOSE_REMOVE:
        *status = Q_SM_NEXT;
        *next = TabClose::CleaningUpTab;
        return false;
    case O_TAB_CLOSE_SETTLE:
        *status = Q_SM_NEXT;
        *next = TabClose::SettlingTab;
        return false;
    default:
        // A standin, or (the server may hold the sale) the tab kept.
        return tab::pre_convert(txn, status, next, Q_SM_NEXT, TabClose::Finishing);
    }
}

/* 12 */
int finishing(void *, uint64_t *) {
    return Q_SM_DONE;
}

} // namespace

int o_tab_close_may_convert(o_txn_t *txn) {
    const auto &a = txn->tab_answer;
    const char *o_ttid = Q_hash_dict_get_def(txn->request, "o_ttid", "");
    // What the server holds of the close is the record's to say.
    if (o_money_undo_done(txn)) {
        tlog(O_LOG_INFO, txn, "Tab %s: approval %s reversed, the tab stands in", o_ttid, a.ttid.c_str());
        return O_TAB_CLOSE_CONVERT;
    }
    if (o_money_may_stand_in(txn)) {
        // Never sent, or the server did not take it.
        return O_TAB_CLOSE_CONVERT;
    }
    if (tab::undo_failed(txn)) {
        // The approval stands, or may: the close is recorded charged, and
        // the tab never taken again nor re-keyed.
        return O_TAB_CLOSE_SETTLE;
    }
    if (o_money_holds_approval(txn)) {
        // The card was charged (an approval, or a duplicate of one the
        // server holds): the tab must not be charged again.
        o_money_log(
            txn, O_LOG_ERROR,
            "Tab %s approved as ttid '%s' but not completed and not reversed: the approval stands, follow it "
            "up by hand",
            o_ttid, a.ttid.c_str());
        o_money_answer_ttid(txn, a.ttid.c_str());
        return O_TAB_CLOSE_REMOVE;
    }
    if (txn->money.fact == O_MONEY_DECLINED) {
        // The server's answer stands, not the later failure.
        o_money_restore_answer(txn, a.code, a.result);
        txn->outcome = O_OUTCOME_DECLINED;
        return O_TAB_CLOSE_REMOVE;
    }
    // It went out and nothing says what the server did: it may charge the
    // card yet.  The tab stays as it is; the record answers it unknown.
    return O_TAB_CLOSE_KEEP;
}

Q_state_machine_t *o_create_state_machine_txn_tab_close(void) {
    Q_state_machine_t *sm = machine("Transaction - Tab Close", TabClose::name, Q_SM_FLAG_FLOW);
    add_sub(sm, TabClose::LoadingTransactionData, "Loading transaction data",
            o_create_state_machine_db_query(), tab::pre_load, close_post_load);
    add_sub(sm, TabClose::RequestingTip, "Requesting tip", o_create_state_machine_tip());
    add_sub(sm, TabClose::ConfirmingAmount, "Confirming amount", o_create_state_machine_confirmamount(),
            pre_confirm, post_confirm);
    add_sub(sm, TabClose::DisplayingWaitMessage, "Displaying wait message",
            o_create_state_machine_waitmessage());
    add_sub(sm, TabClose::GeneratingMAC, "Generating MAC", o_create_state_machine_macgen(), pre_macgen);
    add_sub(sm, TabClose::MarkingCloseOut, "Recording the close", o_create_state_machine_db_query(),
            tab::pre_mark_close, tab::post_mark_close);
    add_sub(sm, TabClose::SendTabClose, O_STAGE_QUORVAN, "Sending transaction data",
            o_create_state_machine_cardsend(), tab::pre_send, close_post_send);
    add_sub(sm, TabClose::LoadingDeviceKeys, O_STAGE_DEVICELOAD, "Loading device keys",
            o_create_state_machine_loadkeys(), nullptr, post_loadkeys);
    add_sub(sm, TabClose::VerifyingMAC, "Verifying MAC", o_create_state_machine_macverify(), nullptr,
            post_to_convert_on_failure);
    add_sub(sm, TabClose::RequestingSignature, "Requesting signature", o_create_state_machine_signature(),
            nullptr, post_signature);
    add_sub(sm, TabClose::CleaningUpTab, "Cleaning up tab", o_create_state_machine_db_query(),
            tab::pre_delete, close_post_delete);
    add_sub(sm, TabClose::ConvertingToStoredTransaction, "Converting to stored transaction",
            o_create_state_machine_db_query(), close_pre_convert, tab::post_convert);
    add(sm, TabClose::Finishing, "Finishing", finishing);
    add_sub(sm, TabClose::SettlingTab, "Settling the tab", o_create_state_machine_db_query(), tab::pre_settle,
            post_settle_finish);
    add_sub(sm, TabClose::ClearingCloseMark, "Clearing the close's record", o_create_state_machine_db_query(),
            tab::pre_clear_close, tab::post_clear_close);
    return sm;
}
