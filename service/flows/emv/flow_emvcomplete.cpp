// "EMV complete": tells the terminal's kernel how the online authorisation
// ended, reverses an approval the card or the terminal refused at that
// point, sends the final chip data to the payment server and, for a standin
// approval in Canada, keeps the stored chip data up to date.
//
// "Canceling transaction - d": what the runner starts after a running sale
// was canceled: the MAC keys back into the terminal, the chip completed,
// and the approval reversed.
#include "flows/emv/flow_emv.h"

#include "comm/comm_quorvan.h"
#include "core/stored_trans.h"
#include "core/txn_money.h"
#include "flows/card/flow_card.h"
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/mac/flow_mac.h"
#include "flows/tab/tab_util.h"

#include <corlane/text.h>
#include <panvy/common.h>

#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

// A state that returns Q_SM_NEXT without setting *next goes on to the following number, so the
// order here is part of the control flow. When pre_reverse skips AttemptReversal, the sale runs on
// into BuildFinalData, SendFinalData and ReadFinalResponse. ReadFinalResponse ends the machine, so
// UpdateStoredTxn is reached only by the jump in completion_outcome.
#define EMV_COMPLETE_STATES(S)                                                                               \
    S(StartCompletion, 1)                                                                                    \
    S(AwaitCompletion, 2)                                                                                    \
    S(CompletionOutcome, 3)                                                                                  \
    S(AttemptReversal, 4)                                                                                    \
    S(BuildFinalData, 5)                                                                                     \
    S(SendFinalData, 6)                                                                                      \
    S(ReadFinalResponse, 7)                                                                                  \
    S(UpdateStoredTxn, 8)
Q_SM_STATES(EmvComplete, EMV_COMPLETE_STATES)
#undef EMV_COMPLETE_STATES

#define KEEP_ANSWER_STATES(S) S(RestoreAnswer, 1)
Q_SM_STATES(KeepAnswer, KEEP_ANSWER_STATES)
#undef KEEP_ANSWER_STATES

#define CANCEL_TXN_STATES(S)                                                                                 \
    S(Cancel, 1)                                                                                             \
    S(LoadKeys, 2)                                                                                           \
    S(CompleteEmv, 3)                                                                                        \
    S(AttemptReversal, 4)                                                                                    \
    S(SettleTab, 5)
Q_SM_STATES(CancelTxn, CANCEL_TXN_STATES)
#undef CANCEL_TXN_STATES

using ordanel::flow::add;
using ordanel::flow::add_cleanup;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::req_set;
using ordanel::flow::tlog;
using ordanel::flow::X;
using ordanel::flow::device::DevResult;

// txnquick, txnstart and tab complete the chip before the data are sent.
constexpr uint64_t kEarlyCompletion = O_ACTION_TXNQUICK | O_ACTION_TXNSTART | O_ACTION_TAB;
// Pins the combined bits: renumbering one of these action flags breaks the build here instead of
// silently changing which sales complete early.
static_assert(kEarlyCompletion == 0x26);
// ISO 3166-1 numeric code, the form in which merchinfo->country is compared.
constexpr uint32_t kCanada = 124;

// Without merchant information the answer is false, so such a standin counts as outside Canada and
// its stored chip data is left alone.
bool stored_in_canada(const o_txn_t *txn) {
    return txn->stored_flag && txn->merchinfo != nullptr && txn->merchinfo->country == kCanada;
}

/* ---- states ---- */

int completion_start(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // The kernel is not asked to complete here, but the server still has to hear of the card:
    // final_data tests the same two flags and builds the whole request for them. This test comes
    // before the O_EMV_NEED_COMPLETE one, so it holds whether or not a completion is due.
    if ((txn->emv_flags & (O_EMV_DECLINED_OFFLINE | O_EMV_CHIP_MALFUNCTION)) != 0) {
        *next = EmvComplete::BuildFinalData;
        return Q_SM_NEXT;
    }
    if ((txn->emv_flags & O_EMV_NEED_COMPLETE) == 0) {
        return Q_SM_DONE;
    }
    // Cleared before the device is called, so one due completion leads to one call. The
    // canceled-transaction flow runs this machine again, and after a completion that was already
    // started it ends at the test above.
    txn->emv_flags &= ~O_EMV_NEED_COMPLETE;
    std::string issuer = txn->issuer_icc;
    // A standin sale is approved locally, yet its chip is told the same as after a lost link: the
    // issuer was not reached. The forced value reads as tag 8A, length 02, then 5A 33, which is
    // ASCII "Z3"; it replaces whatever issuer data the transaction held.
    if ((txn->emv_flags & O_EMV_AFTER_FAILED_CARDTYPE) != 0 || txn->quorvan_connfail ||
        txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL || txn->stored_flag) {
        issuer = O_EMV_FORCED_ISSUER_DATA;
    }
    QD_result_t rc = QD_dev_payment_complete(txn->device, issuer.c_str(), o_devices_update_status,
                                             o_devices_event_done, txn);
    // Success means only that the device took the request. How the completion ended is awaited in
    // AwaitCompletion and read in completion_outcome.
    if (rc == QD_RESULT_SUCCESS) {
        return Q_SM_NEXT;
    }
    if ((txn->action & kEarlyCompletion) != 0) {
        // A refused call never completes: waiting for it would hold the
        // sale for good.
        tlog(O_LOG_WARN, txn, "EMV complete refused by the device (%s); not waited for",
             QD_result_to_str(rc));
        *next = EmvComplete::BuildFinalData;
        return Q_SM_NEXT;
    }
    *next = EmvComplete::AttemptReversal;
    // With the server unreachable, the result already set for that stays. Either way
    // AttemptReversal comes next, and pre_reverse decides by the outcome whether there is an
    // approval to undo.
    if (txn->quorvan_status != O_QUORVAN_STATUS_CONNFAIL) {
        txn->reversal_reason = "DEVICEFAILURE";
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - EMV Complete: %s", QD_result_to_str(rc));
    }
    return Q_SM_NEXT;
}

int completion_wait(void *data, uint64_t *) {
    return o_devices_wait_for_device(X(data));
}

// The card's receipt fields after its chip data changed.
void refresh_card_receipt(o_txn_t *txn) {
    // The fields belong to the card and are only copied, into both the receipt data and the server
    // response; either dictionary is created if the sale has none yet. A card without receipt
    // fields changes neither.
    const Q_hash_dict_t *rcpt = QC_card_rcpt(txn->card);
    if (rcpt == nullptr) {
        return;
    }
    if (txn->rcpt_data == nullptr) {
        txn->rcpt_data = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    }
    Q_hash_dict_copy_into(txn->rcpt_data, rcpt);
    if (txn->quorvan_response == nullptr) {
        txn->quorvan_response = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    }
    Q_hash_dict_copy_into(txn->quorvan_response, rcpt);
}

int completion_outcome(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    // Good for one answer: the flag is cleared as the answer is dropped, so a later completion is
    // judged normally.
    if ((txn->emv_flags & O_EMV_IGNORE_COMPLETE_RSP) != 0) {
        txn->emv_flags &= ~O_EMV_IGNORE_COMPLETE_RSP;
        return Q_SM_DONE;
    }
    int cls = o_quorvan_action_get_type(txn);
    bool interac = (txn->card_type & QC_CARDTYPE_INTERAC) != 0;
    // For these the device's answer does not alter the sale. A return goes on only for an Interac
    // card: a credit card's return ends here, an Interac one is judged below like a sale.
    if ((txn->action & kEarlyCompletion) != 0 || (txn->emv_flags & O_EMV_AFTER_FAILED_CARDTYPE) != 0 ||
        (txn->entry_flags & O_ENTRY_CONTACTLESS) != 0 ||
        (cls != O_QUORVAN_TRANTYPE_SALE && cls != O_QUORVAN_TRANTYPE_RETURN) ||
        (cls == O_QUORVAN_TRANTYPE_RETURN && !interac)) {
        return Q_SM_DONE;
    }
    // A standin approval the card refuses (it was told the sale could not
    // go online, and answered with a decline) is undone as an online one
    // is: the reversal removes it from local storage before the answer, so
    // it is answered declined and never uploaded.  Any other completion of
    // a standin leaves it approved.
    bool standin_refused = txn->stored_flag && r.code == QD_RESULT_CARDDECLINE;
    if (txn->stored_flag && !standin_refused && !stored_in_canada(txn)) {
        return Q_SM_DONE;
    }
    // Past this block a transaction is either not a standin or a standin the card refused; every
    // other standin has left through here or the return above.
    if (stored_in_canada(txn) && !standin_refused) {
        // The merge comes first, because the icc read back next is what the card object and then
        // the receipt fields are rebuilt from.
        o_merge_icc(txn, r.get("icc"));
        char *icc = o_enc_dict_get_direct(txn->card_data, "icc");
        if (icc != nullptr && txn->card != nullptr) {
            // The BIN range table is shared, so the lock is held for the whole call that uses it.
            std::shared_lock lock(global_binrange_lock);
            QC_card_emv_update_icc(txn->card, global_binrange, icc);
        }
        txn_secret_free(icc);
        refresh_card_receipt(txn);
        *next = EmvComplete::UpdateStoredTxn;
        return Q_SM_NEXT;
    }
    bool approved_online =
        txn->quorvan_status != O_QUORVAN_STATUS_CONNFAIL && txn->outcome == O_OUTCOME_APPROVED;
    // Standins get this far only with a card decline, so this matters in the CARDDECLINE case
    // alone.
    bool approved_standin = txn->stored_flag && txn->outcome == O_OUTCOME_APPROVED;
    *next = EmvComplete::AttemptReversal;
    // A case that leaves *next alone goes to AttemptReversal, which acts on the outcome. Example:
    // on CARDDECLINE an online approval is reversed, while a sale the server had declined keeps
    // its result, passes through pre_reverse and sends its final chip data.
    switch (r.code) {
    case QD_RESULT_SUCCESS: {
        Q_hash_dict_t *d = r.res;
        // Taken out of r before the merge is handed the dictionary, so r no longer holds it.
        r.res = nullptr;
        if (d != nullptr) {
            o_enc_dict_merge_dict(&txn->card_data, d);
        }
        *next = EmvComplete::BuildFinalData;
        break;
    }
    case QD_RESULT_TIMEOUT:
        // No online approval means nothing to reverse, and no final data is sent either.
        if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL || txn->outcome != O_OUTCOME_APPROVED) {
            return Q_SM_DONE;
        }
        txn->reversal_reason = "DEVICEFAILURE";
        o_txn_set_result(txn, O_ERR_TIMEOUT, "Timeout completing EMV payment");
        break;
    case QD_RESULT_CARDDECLINE: {
        const char *icc = r.get("icc");
        // Stored whether or not there is an approval: the reversal sends it along for the reason
        // CARDDECLINE, and final_data sends it for a sale that was not approved.
        if (!Q_str_isempty(icc)) {
            o_enc_dict_insert(txn->card_data, "icc", icc);
        }
        if (approved_online || approved_standin) {
            txn->reversal_reason = "CARDDECLINE";
            o_txn_set_result(txn, O_ERR_EMV_CARD_DENY, "Card decline");
        }
        break;
    }
    case QD_RESULT_CARDREMOVED:
        // Without an online approval the sale's own result stays and no reversal reason is
        // recorded.
        if (approved_online) {
            txn->reversal_reason = "CARDREMOVED";
            o_txn_set_result(txn, O_ERR_EMV_CARD_REMOVED, "Card removed");
        }
        break;
    case QD_RESULT_FAILURE_ICC:
        Q_hash_dict_insert(txn->result, "o_emv_chip_malfunction", "yes");
        // MasterCard asks that a chip failing after approval stands.
        if (txn->outcome != O_OUTCOME_APPROVED || (txn->card_type & QC_CARDTYPE_MC) != 0) {
            *next = EmvComplete::BuildFinalData;
        } else if (txn->quorvan_status != O_QUORVAN_STATUS_CONNFAIL) {
            txn->reversal_reason = "DEVICEFAILURE";
            o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "ICC failure");
        }
        break;
    // Unlike the cases above, this one sets the error result even when the sale was not approved.
    // If the device gave no error text, the error word stands in for it, so the message shows that
    // word twice: "(X) X".
    default: {
        txn->reversal_reason = "DEVICEFAILURE";
        const char *e = r.get("error");
        std::string first = r.error();
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - EMV Complete: (%s) %s", first.c_str(),
                         !Q_str_isempty(e) ? e : first.c_str());
        break;
    }
    }
    return Q_SM_NEXT;
}

// Returning false skips the reversal machine, and the status it sets carries the sale on to
// BuildFinalData.
bool pre_reverse(void *data, int *status, uint64_t *) {
    if (X(data)->outcome == O_OUTCOME_APPROVED) {
        return true;
    }
    *status = Q_SM_NEXT;
    return false;
}

// Jumps over the final data whether or not the undo worked: after an attempted reversal no
// "emvcomplete" request is sent.
int post_reverse(void *, int, uint64_t *next) {
    *next = EmvComplete::ReadFinalResponse;
    return Q_SM_NEXT;
}

int final_data(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The server was not reached or never saw the standin, so it holds no transaction this data
    // could complete.
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL || txn->stored_flag) {
        return Q_SM_DONE;
    }
    if ((txn->emv_flags & (O_EMV_DECLINED_OFFLINE | O_EMV_CHIP_MALFUNCTION)) != 0) {
        // The server has not seen this card yet: it gets the whole request.
        o_txn_load_card_data_into_quorvan_req(txn);
        o_txn_load_req_data_into_quorvan_req(txn);
    } else {
        // Here the server knows the sale, so its ttid and the chip data are enough; without a ttid
        // there is nothing to attach them to.
        if (txn->ttid.empty() || !o_quorvan_emvcomplete_trantype(txn)) {
            return Q_SM_DONE;
        }
        req_set(txn, "ttid", txn->ttid.c_str());
        char *icc = o_enc_dict_get_direct(txn->card_data, "icc");
        if (!Q_str_isempty(icc)) {
            req_set(txn, "icc", icc);
        }
        txn_secret_free(icc);
    }
    // Set after the loads above, so this action stands whatever they wrote.
    req_set(txn, "action", "emvcomplete");
    Q_hash_dict_remove(txn->quorvan_request, "admin");
    return Q_SM_NEXT;
}

// The sale's own answer stays what the caller and the later steps see: the
// completion's answer would replace its response, status and outcome, and
// a send that fails (the link lost, a time-out) its result.
void keep_sale_answer(o_txn_t *txn) {
    auto &s = txn->emv_saved_answer;
    s.clear();
    // A null response or result is a valid thing to have saved, so this mark, not the pointers,
    // tells restore_sale_answer that there is an answer to put back.
    s.taken = true;
    // A copy, because restore_sale_answer destroys the response the transaction holds by then.
    s.response = txn->quorvan_response != nullptr ? Q_hash_dict_duplicate(txn->quorvan_response) : nullptr;
    s.status = txn->quorvan_status;
    s.outcome = txn->outcome;
    s.ttid = txn->ttid;
    s.ttid_from_request = txn->ttid_from_request;
    s.result = txn->result != nullptr ? o_money_result_image(txn) : nullptr;
    s.result_code = txn->result_code;
}

void restore_sale_answer(o_txn_t *txn) {
    auto &s = txn->emv_saved_answer;
    if (!s.taken) {
        return;
    }
    // The response held now is the completion's. The saved one moves into the transaction, and its
    // pointer is nulled so that s.clear() below cannot reach what the transaction now owns.
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = s.response;
    s.response = nullptr;
    txn->quorvan_status = s.status;
    txn->outcome = s.outcome;
    txn->ttid = s.ttid;
    txn->ttid_from_request = s.ttid_from_request;
    if (s.result != nullptr) {
        o_money_put_result(txn, s.result);
        s.result = nullptr;
    }
    txn->result_code = s.result_code;
    s.clear();
}

bool pre_final_send(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *icc = Q_hash_dict_get(txn->quorvan_request, "icc");
    // An icc that merely says true is no chip data, so it is not sent.
    if (icc != nullptr && Q_str_istrue(icc)) {
        Q_hash_dict_remove(txn->quorvan_request, "icc");
    }
    txn->quorvan_keep_result = true;
    keep_sale_answer(txn);
    return true;
}

int post_final_send(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    // Must be read before the restore, which puts the sale's own status back. The ttid logged is
    // the saved one, since the exchange may have replaced the transaction's. A refusal is only
    // logged; the sale's answer stands.
    if (txn->quorvan_status != O_QUORVAN_STATUS_SUCCESS) {
        tlog(O_LOG_WARN, txn, "Final EMV data for ttid %s not accepted by the Payment Server",
             txn->emv_saved_answer.ttid.c_str());
    }
    restore_sale_answer(txn);
    return sub_status == Q_SM_DONE ? Q_SM_NEXT : Q_SM_ERROR;
}

// A cancel while the final data is out abandons the send without its post:
// the sale's answer comes back here, so the reversal that follows sees the
// approval it is to undo and not the final data's "SUCCESS".
int cleanup_restore(void *data, int, uint64_t *) {
    restore_sale_answer(X(data));
    return Q_SM_NEXT;
}

// Also runs after a reversal. o_reversal_done strips the "rcpt_" fields from the response, so the
// receipt data is brought up to date here on both roads.
int final_response(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    o_txn_update_rcpt_data(txn);
    return txn->device_failed ? Q_SM_ERROR : Q_SM_DONE;
}

bool pre_update_stored(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!stored_in_canada(txn)) {
        *status = Q_SM_DONE;
        return false;
    }
    // The query machine takes its work from these two fields, so a check set for an earlier query
    // is cleared before this one starts.
    txn->db_check_cb = nullptr;
    txn->db_trans_cb = store_trans_data_update_icc;
    return true;
}

// The query's status is ignored: failing to update the stored chip data does not fail the sale.
int post_update_stored(void *data, int, uint64_t *) {
    o_txn_update_rcpt_data(X(data));
    return Q_SM_DONE;
}

/* ---- "Canceling transaction - d" ---- */

int cancel_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // A reason recorded earlier is kept. It has to be set before the reversal below, which derives
    // the cause for the money record from it.
    if (txn->reversal_reason.empty()) {
        txn->reversal_reason = "CLERKCANCEL";
    }
    return Q_SM_NEXT;
}

// Drops the sub-machine's status: a failed key load or chip completion must not keep the cancel
// from reaching the reversal.
int go_on(void *, int, uint64_t *) {
    return Q_SM_NEXT;
}

} // namespace

Q_state_machine_t *o_create_state_machine_emvcomplete(void) {
    Q_state_machine_t *sm = machine("EMV complete", EmvComplete::name, Q_SM_FLAG_FLOW, O_STAGE_EMVCOMPLETE);
    const char *informing = "Informing device of transaction outcome";
    add(sm, EmvComplete::StartCompletion, O_STAGE_EMVCOMPLETE, informing, completion_start);
    add(sm, EmvComplete::AwaitCompletion, O_STAGE_EMVCOMPLETE, informing, completion_wait);
    add(sm, EmvComplete::CompletionOutcome, O_STAGE_EMVCOMPLETE, informing, completion_outcome);
    add_sub(sm, EmvComplete::AttemptReversal, O_STAGE_REVERSAL, "Attempting to reverse transaction",
            o_create_state_machine_reversal(), pre_reverse, post_reverse);
    add(sm, EmvComplete::BuildFinalData, O_STAGE_EMVCOMPLETE, "Sending final EMV data", final_data);
    Q_state_machine_t *keep =
        machine("Keep the sale's answer", KeepAnswer::name, Q_SM_FLAG_FLOW, O_STAGE_EMVCOMPLETE);
    add_cleanup(keep, KeepAnswer::RestoreAnswer, O_STAGE_EMVCOMPLETE, "Keeping the sale's answer",
                cleanup_restore);
    add_sub(sm, EmvComplete::SendFinalData, O_STAGE_EMVCOMPLETE, "Sending data to the Payment Server",
            o_create_state_machine_quorvan_aside(), pre_final_send, post_final_send, keep);
    // The clean-up machine stays this function's to destroy once attached, unlike the
    // sub-machines, which are created in the call and handed over.
    Q_state_machine_destroy(keep);
    add(sm, EmvComplete::ReadFinalResponse, O_STAGE_EMVCOMPLETE, "Processing response for final EMV data",
        final_response);
    add_sub(sm, EmvComplete::UpdateStoredTxn, "Updating stored transaction data",
            o_create_state_machine_db_query(), pre_update_stored, post_update_stored);
    return sm;
}

Q_state_machine_t *o_create_state_machine_canceled(void) {
    Q_state_machine_t *sm =
        machine("Canceling transaction - d", CancelTxn::name, Q_SM_FLAG_FLOW, O_STAGE_CANCEL);
    add(sm, CancelTxn::Cancel, O_STAGE_CANCEL, "Cancel", cancel_start);
    add_sub(sm, CancelTxn::LoadKeys, O_STAGE_CANCEL, "Loading device keys",
            o_create_state_machine_loadkeys_mini(), nullptr, go_on);
    add_sub(sm, CancelTxn::CompleteEmv, O_STAGE_CANCEL, "Processing EMV complete operation",
            o_create_state_machine_emvcomplete(), nullptr, go_on);
    // Runs even if the completion above already reversed the sale. After a successful undo no ttid
    // is left, so nothing is sent twice; one that was refused or went unanswered is recognised by
    // its money record when the reversal starts.
    add_sub(sm, CancelTxn::AttemptReversal, O_STAGE_CANCEL, "Attempting to reverse transaction",
            o_create_state_machine_reversal(), nullptr, go_on);
    // A tab close: the tab is recorded closed when the approval stands, or
    // kept with a new key when it was reversed.
    add_sub(sm, CancelTxn::SettleTab, O_STAGE_CANCEL, "Settling the tab", o_create_state_machine_db_query(),
            ordanel::flow::tab::pre_settle, ordanel::flow::tab::post_settle);
    return sm;
}
