// The card sale.  "Transaction" runs it on a payment terminal, "Transaction
// - GUI" with the card data taken on the operator dialog.  The flow only
// orders the sub-flows and, in their pre and post callbacks, picks the next
// one: the card is read again after an empty read, a chip card swiped before
// any chip attempt or a retry the payment server asked for; corrections on a
// prompt go back to where the cardholder can change the answer.
#include "flows/txn/flow_txn.h"
#include "flows/txn/flow_txn_states.h"

#include "comm/comm_dispatch.h"
#include "core/devices.h"
#include "core/shared.h"
#include "core/txn_money.h"
#include "flows/card/flow_card.h"
#include "flows/emv/flow_emv.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/mac/flow_mac.h"
#include "flows/prompt/flow_prompt.h"
#include "flows/standin/flow_standin.h"
#include "flows/tab/flow_tab.h"
#include "gui/gui_bridge.h"

#include <corlane/text.h>

namespace {

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::post_next;
using ordanel::flow::X;

// A bit of card_type, tested with & in post_cardtype. A card that carries it must meet stricter
// conditions there before its magnetic stripe is accepted.
constexpr uint32_t INTERAC = 0x20000;

namespace Txn = ordanel::flow::Txn;
namespace TxnGui = ordanel::flow::TxnGui;

// actions is a mask of O_ACTION_ bits, so one matching bit is enough: is(txn, O_ACTION_TXNREQUEST
// | O_ACTION_TXNQUICK) holds for either kind of sale. Tests for a single action elsewhere compare
// with == instead.
bool is(const o_txn_t *txn, uint64_t actions) {
    return (txn->action & actions) != 0;
}

// Takes the correction mark: true when it was set.
bool corrected(o_txn_t *txn) {
    // Reading the mark clears it, so one correction causes one jump back. The failure paths call
    // this without using the answer, to keep the mark from reaching a later prompt.
    bool c = txn->correction;
    txn->correction = false;
    return c;
}

// add_sub, except that a test may hand the state another sub-flow by its
// id (o_txn_subflow_override), so the sale's own road runs around a stub.
void add_sub_or_override(Q_state_machine_t *sm, uint64_t id, uint64_t stage, const char *descr,
                         Q_state_machine_t *s, Q_state_machine_pre_cb pre, Q_state_machine_post_cb post) {
    // The hook is asked while the machine is being built. A null answer keeps the regular
    // sub-flow.
    if (o_txn_subflow_override != nullptr) {
        if (Q_state_machine_t *other = o_txn_subflow_override(id)) {
            // The caller has already built the regular sub-flow, so it is freed here before the
            // stub takes its place; otherwise it would leak.
            Q_state_machine_destroy(s);
            s = other;
        }
    }
    add_sub(sm, id, stage, descr, s, pre, post);
}

// Callbacks of the GUI flow jump with Txn ids as well, through this helper and pre_cardtype. Each
// id used that way must therefore stand for the same state in the TxnGui list.
int go(uint64_t *next, Txn::State id) {
    *next = id;
    return Q_SM_NEXT;
}

/* ---- plain states ---- */

// The requests that ran before the sale (password check, merchant
// information, card type) leave their answer's status behind; the sale's own
// outcome starts empty, or a refused card would end as approved on the
// terminal.
void sale_begins(o_txn_t *txn) {
    txn->outcome = O_OUTCOME_NONE;
    txn->send_state = 0;
    // post_removal reads this for a quick sale. While it is false, taking the card out leads on to
    // the send; once post_mark_sent has set it, the same removal leads to the signature or the
    // finish.
    txn->txn_sent = false;
}

int state_txnstart(void *data, uint64_t *) {
    sale_begins(X(data));
    return Q_SM_NEXT;
}

int state_txnstart_gui(void *data, uint64_t *) {
    sale_begins(X(data));
    // Without GUI features the card cannot be taken on the dialog, so the sale stops here, with
    // its result set, before a sub-flow has run.
    if (o_gui_features() != 0) {
        return Q_SM_NEXT;
    }
    o_txn_set_result(X(data), O_ERR_INVALID_USE, "GUI entry  not supported");
    return Q_SM_ERROR;
}

int state_txnwait(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // A started sale passes here twice. The first time the action is still O_ACTION_TXNSTART and
    // the machine parks with Q_SM_WAIT; once the action has become O_ACTION_TXNFINISH, the same
    // function falls through to the code below and the sale goes on. Other actions fall through on
    // their first pass.
    if (txn->action == O_ACTION_TXNSTART) {
        o_devices_update_reap_time(txn->device_id.c_str());
        txn->start_state = 2;
        o_txn_set_result(txn, O_ERR_SUCCESS, "Transaction started");
        // The customer is done at the terminal: a status request shows the
        // wait, not the card entry's last word.
        o_status_update(txn, 0, nullptr);
        // The runner answers the start now and keeps the machine parked
        // here until a finish turns it into txnfinish.
        if (txn->early_answer == O_EARLY_REQUESTED) {
            txn->early_answer = O_EARLY_NOW;
        }
        return Q_SM_WAIT;
    }
    if (!txn->device_id.empty()) {
        o_devices_clear_reap_time(txn->device_id.c_str());
    }
    txn->card_entry_running = false;
    return Q_SM_NEXT;
}

// Both flows end as done here, even after a refusal or a failed prompt. Whether the sale succeeded
// stands in the transaction's result and outcome, not in this status.
int o_state_txndone(void *, uint64_t *) {
    return Q_SM_DONE;
}

/* ---- pre callbacks ---- */

bool skip(int *status) {
    *status = Q_SM_NEXT;
    // Made for the form "condition || skip(status)": when the condition holds, this is not called
    // and the sub-flow runs. Otherwise the false result passes the sub-flow over, and since next
    // is left alone the flow goes on with the following state.
    return false;
}

bool pre_tip(void *data, int *status, uint64_t *) {
    // One-step sales are asked for the tip before the card is read. A started sale is asked later,
    // by pre_finish_tip, once the finish has arrived.
    return is(X(data), O_ACTION_TXNREQUEST | O_ACTION_TXNQUICK) || skip(status);
}

bool pre_txnstart_only(void *data, int *status, uint64_t *) {
    return X(data)->action == O_ACTION_TXNSTART || skip(status);
}

bool pre_tab_only(void *data, int *status, uint64_t *) {
    return X(data)->action == O_ACTION_TAB || skip(status);
}

bool pre_finish_tip(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    return (txn->action == O_ACTION_TXNFINISH && (txn->flags & O_FLAG_NOTIP) == 0) || skip(status);
}

bool pre_cashback(void *data, int *status, uint64_t *) {
    return (X(data)->flags & O_FLAG_NOCASHBACK) == 0 || skip(status);
}

bool pre_confirm_amount(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    // The class is compared whole here, so a card that is EBT food and nothing else skips the
    // total and falls through to pre_confirm_food, which asks for the food amount instead.
    return (txn->action == O_ACTION_TXNFINISH && (txn->flags & O_FLAG_NOCONFIRM) == 0 &&
            txn->card_class != O_CLASS_EBT_FOOD) ||
           skip(status);
}

bool pre_confirm_food(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    return ((txn->flags & O_FLAG_NOCONFIRM) == 0 && (txn->card_class & O_CLASS_EBT_FOOD) != 0) ||
           skip(status);
}

bool card_empty(const o_txn_t *txn) {
    static const char *const keys[] = {"icc",     "trackdata", "e_trackdata", "e_id",          "account",
                                       "expdate", "e_account", "e_datafield", "e_datafieldfmt"};
    for (const char *k : keys) {
        // One key with a stored length above zero makes the card non-empty. Other entries, such as
        // "rfid" or "partial_read", do not count, and a null dictionary counts as empty.
        if (txn->card_data != nullptr && o_enc_dict_stored_len(txn->card_data, k) > 0) {
            return false;
        }
    }
    return true;
}

// A failed entry that read part of a card has that part typed, so the
// answer names the card; one that read nothing (the customer canceled, the
// terminal failed) keeps the entry's own failure as its answer, which the
// typing of no data would otherwise turn into "No account data".
bool pre_partial_read(void *data, int *status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (card_empty(txn)) {
        *status = Q_SM_NEXT;
        *next = Txn::Finish;
        return false;
    }
    // card_data cannot be null here, because card_empty has already answered true for a null
    // dictionary and the function has returned.
    o_enc_dict_insert(txn->card_data, "partial_read", "true");
    return true;
}

// An entry that brought no card data is asked again and counted (card
// entry gives up at the second).
bool pre_cardtype(void *data, int *status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (!card_empty(txn)) {
        return true;
    }
    ++txn->empty_reads;
    *status = Q_SM_NEXT;
    *next = Txn::ReadCard;
    return false;
}

bool card_is_rfid(const o_txn_t *txn) {
    // Starts as null so that txn_secret_free gets a defined value even when there is no dictionary
    // and the lookup is not made. The value is released on both outcomes.
    char *v = nullptr;
    bool yes = txn->card_data != nullptr && o_enc_dict_get(txn->card_data, "rfid", &v) && Q_str_istrue(v);
    txn_secret_free(v);
    return yes;
}

// A contactless read is taken as credit without asking.
bool pre_cardclass(void *data, int *status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (!card_is_rfid(txn)) {
        return true;
    }
    // The class is set before the jump because later states read it. ShowWait is also where
    // post_cardclass sends a credit card, so a contactless read skips the PIN and security code
    // prompts.
    txn->card_class = O_CLASS_CREDIT;
    *status = Q_SM_NEXT;
    *next = Txn::ShowWait;
    return false;
}

/* ---- post callbacks ---- */

int post_cardentry(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // This path does not look at what was read: pre_partial_read at the target state decides
    // between typing the partial data and going straight to Finish.
    if (status != Q_SM_DONE) {
        return go(next, Txn::TypePartialRead);
    }
    return go(next, corrected(txn) ? Txn::ResetTxn : Txn::TypeCard);
}

int post_cardentry_gui(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // The GUI flow has no offline typing of a partial read: a failed entry
    // is answered at once.
    if (status != Q_SM_DONE) {
        return go(next, Txn::Finish);
    }
    return go(next, corrected(txn) ? Txn::ResetTxn : Txn::TypeCard);
}

// Post of a sub-flow that goes on at one state whatever its end.
template <uint64_t TO> int post_to(void *, int, uint64_t *next) {
    *next = TO;
    return Q_SM_NEXT;
}

// The order of the tests matters. A card read by chip goes to ContinueEmv whatever its class, so a
// debit chip card does not reach AskPin from here, while a swiped debit card does. A card with
// neither a gift nor a debit or EBT bit is sent to the class question.
Txn::State by_entry_and_class(const o_txn_t *txn) {
    if ((txn->entry_flags & O_ENTRY_CHIP_READ) != 0) {
        return Txn::ContinueEmv;
    }
    if ((txn->card_class & O_CLASS_GIFT) != 0) {
        return Txn::AskSecurityCode;
    }
    if ((txn->card_class & O_CLASSES_DEBIT_EBT) != 0) {
        return Txn::AskPin;
    }
    return Txn::AskCardClass;
}

int post_cardtype(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        // A card refused after a chip read leaves an open EMV operation that has to be closed
        // first. One still waiting to continue is canceled; one waiting for completion is
        // completed. With neither flag set there is nothing to close and the sale finishes.
        if ((txn->emv_flags & O_EMV_NEED_CONTINUE) != 0) {
            return go(next, Txn::CancelEmv);
        }
        if ((txn->emv_flags & O_EMV_NEED_COMPLETE) != 0) {
            // CompleteEmv leads on to AwaitRemoval, where post_removal looks for this mark.
            // Without it a started sale with a refused card would go to ShowWait and be parked for
            // a finish instead of ending.
            txn->emv_flags |= O_EMV_AFTER_FAILED_CARDTYPE;
            return go(next, Txn::CompleteEmv);
        }
        return go(next, Txn::Finish);
    }
    const o_merchinfo *mi = txn->merchinfo;
    bool cless = (txn->entry_flags & O_ENTRY_CONTACTLESS) != 0;
    // With no merchant information the mask is 0, so the (card_type & emv_types) test below fails.
    // That is what lets the branch use mi without another null check.
    uint32_t emv_types = mi == nullptr ? 0 : cless ? mi->emv_cless_types : mi->emv_contact_types;
    if ((txn->entry_flags & O_ENTRY_EMV_CAPABLE) != 0 && (txn->entry_flags & O_ENTRY_CHIP_READ) == 0 &&
        !txn->nochipterm && txn->device != nullptr && (txn->card_type & emv_types) != 0) {
        *next = Txn::ReadCard;
        // This is 1 for a swipe or other contact entry without O_ENTRY_FALLBACK_ALLOWED, and 0 for
        // contactless or when fallback is allowed. It is set before the early return below, so it
        // also holds while the card is read again.
        txn->fallback_swipe = cless ? 0 : (txn->entry_flags & O_ENTRY_FALLBACK_ALLOWED) == 0 ? 1 : 0;
        // Sends the customer back to the reader while failed_insert is zero and the merchant has
        // contact chip types. With failed_insert at 1 the same swipe passes this test and is
        // judged by the fallback rules below.
        if (txn->failed_insert == 0 && mi->emv_contact_types != 0) {
            // The terminal asks for the chip.
            txn->chip_seen = true;
            txn->reject_reason = O_REJECT_CHIP_CARD_SWIPED;
            return Q_SM_NEXT;
        }
        if ((txn->card_type & INTERAC) != 0) {
            // For this card type both conditions are needed: emv_fallback equal to 1 and an entry
            // that reports a failed chip. Other cards are refused in the next branch only when
            // fallback_swipe is 1 and emv_fallback is not 0, so with emv_fallback at 0 their swipe
            // is accepted.
            if (!(txn->emv_fallback == 1 && (txn->entry_flags & O_ENTRY_CHIP_FAILED) != 0)) {
                o_txn_set_result(txn, O_ERR_FALLBACK_NOTALLOWED,
                                 "Fallback to magstripe is not allowed for this card type");
                return go(next, Txn::Finish);
            }
        } else if (txn->fallback_swipe == 1 && txn->emv_fallback != 0) {
            o_txn_set_result(txn, O_ERR_FALLBACK_NOTALLOWED,
                             "Fallback to magstripe is not allowed for this card type");
            return go(next, Txn::Finish);
        }
    } else if ((txn->card_type & INTERAC) != 0 && (txn->entry_flags & O_ENTRY_EMV_CAPABLE) == 0) {
        o_txn_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, "Interac swipe not supported");
        return go(next, Txn::Finish);
    }
    return go(next, by_entry_and_class(txn));
}

int post_cardtype_gui(void *, int status, uint64_t *next) {
    if (status != Q_SM_DONE) {
        return go(next, Txn::Finish);
    }
    // The GUI flow has no states for card class, PIN or chip continuation, so a typed card simply
    // goes on to the following state.
    return Q_SM_NEXT;
}

int post_cardclass(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // The correction is taken before the status is looked at, so it restarts the card entry even
    // when the sub-flow did not end as done. In post_prompt the failure comes first.
    if (corrected(txn)) {
        return go(next, Txn::ResetTxn);
    }
    if (status != Q_SM_DONE) {
        return go(next, Txn::Finish);
    }
    // A class with several bits is settled by this order: credit, then gift, then the PIN classes.
    // A class with none of them ends as an internal error.
    if ((txn->card_class & O_CLASS_CREDIT) != 0) {
        return go(next, Txn::ShowWait);
    }
    if ((txn->card_class & O_CLASS_GIFT) != 0) {
        return go(next, Txn::AskSecurityCode);
    }
    if ((txn->card_class & O_CLASSES_PIN) != 0) {
        return go(next, Txn::AskPin);
    }
    o_txn_set_result(txn, O_ERR_INTERNAL_ERROR, "Unknown card selected");
    return go(next, Txn::Finish);
}

// The parameter is the state a correction returns to: the card class question for the PIN, and a
// fresh card read through ResetTxn for the security code. A failed prompt ends the sale even if a
// correction was marked.
template <Txn::State ON_CORRECTION> int post_prompt(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        corrected(txn);
        return go(next, Txn::Finish);
    }
    return go(next, corrected(txn) ? ON_CORRECTION : Txn::ShowWait);
}

int post_continue(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        corrected(txn);
        return go(next, Txn::Finish);
    }
    if (corrected(txn)) {
        return go(next, Txn::ResetTxn);
    }
    // Quick, started and tab sales complete the chip now, so the card can be removed before the
    // amount is settled or sent. Other sales go straight to the send with the chip operation still
    // open, and it is completed after the answer, on the way from post_loadkeys.
    return go(next, is(txn, O_ACTION_TXNQUICK | O_ACTION_TXNSTART | O_ACTION_TAB) ? Txn::CompleteEmv
                                                                                  : Txn::ShowSendWait);
}

int post_cashback(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        corrected(txn);
        return go(next, Txn::Finish);
    }
    return go(next, corrected(txn) ? Txn::ResetTxn : Txn::ConfirmAmount);
}

int post_confirm_amount(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        corrected(txn);
        return go(next, Txn::Finish);
    }
    // A correction goes back to the tip, and from there through the cashback, because those are
    // the parts of the total the customer can change. A confirmed total jumps past the food and
    // ZIP states.
    return go(next, corrected(txn) ? Txn::AskFinishTip : Txn::ShowSendWait);
}

// Food confirmation and ZIP code: a correction asks for the food amount
// again.
int post_confirm_food(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        corrected(txn);
        return go(next, Txn::Finish);
    }
    if (corrected(txn)) {
        // AskZip shares this callback. For a card without the food bit, pre_confirm_food skips the
        // food amount, so a corrected ZIP code is simply asked for again.
        return go(next, Txn::ConfirmFood);
    }
    return Q_SM_NEXT;
}

// After the MAC the send runs (the state past the wait message).
template <uint64_t SEND> int post_macgen(void *, int status, uint64_t *next) {
    if (status != Q_SM_DONE) {
        // The failed status is handed on instead of a jump to Finish, so the transaction is not
        // sent without its MAC.
        return status;
    }
    *next = SEND;
    return Q_SM_NEXT;
}

int post_mark_sent(void *data, int, uint64_t *) {
    // The status is ignored on purpose of the flow: a send that failed also counts as made, and
    // the offline storage rules that follow still get to run.
    X(data)->txn_sent = true;
    return Q_SM_NEXT;
}

// post_loadkeys and post_removal both ask this, and they must agree: the first sends these choices
// through chip completion and card removal, the second then leads them to AskRetry.
bool retry_rereads(int choice) {
    return choice == O_RETRY_NEWCARD || choice == O_RETRY_REREAD || choice == O_RETRY_INSERT;
}

int post_loadkeys(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        return go(next, Txn::Finish);
    }
    // With no retry wanted, or after a cancel, an approved answer has its MAC verified first,
    // while a refused one goes directly to the chip completion.
    if (txn->cancel_mark != O_CANCEL_NONE || txn->send_state <= O_RETRY_NONE) {
        return go(next, txn->outcome == O_OUTCOME_APPROVED ? Txn::VerifyMac : Txn::CompleteEmv);
    }
    // A new read completes the chip and waits for the card to leave first.
    return go(next, retry_rereads(txn->send_state) ? Txn::CompleteEmv : Txn::AskRetry);
}

int post_loadkeys_gui(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        return go(next, Txn::Finish);
    }
    // The range tests here depend on the numeric order of the O_RETRY_ values. There is no retry
    // question in this flow: a choice from O_RETRY_SEND to O_RETRY_REREAD restarts with a new card
    // entry at once, and the rest of the range goes to VerifyMac.
    if (txn->cancel_mark == O_CANCEL_NONE && txn->send_state >= O_RETRY_PIN) {
        if (txn->send_state >= O_RETRY_SEND && txn->send_state <= O_RETRY_REREAD) {
            o_txn_restart_mid(txn);
            return go(next, Txn::ResetTxn);
        }
        return go(next, Txn::VerifyMac);
    }
    return go(next, txn->outcome == O_OUTCOME_APPROVED ? Txn::VerifyMac : Txn::Finish);
}

int post_removal(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (txn->cancel_mark != O_CANCEL_NONE) {
        return Q_SM_DONE;
    }
    if (status != Q_SM_DONE || (txn->emv_flags & O_EMV_AFTER_FAILED_CARDTYPE) != 0) {
        return go(next, Txn::Finish);
    }
    if (retry_rereads(txn->send_state)) {
        return go(next, Txn::AskRetry);
    }
    // For a started or quick sale this is the removal before the send. After the finish the action
    // is no longer O_ACTION_TXNSTART, and after a quick send txn_sent is true, so a second removal
    // passes this test and is decided by the outcome.
    if (txn->action == O_ACTION_TXNSTART || (txn->action == O_ACTION_TXNQUICK && !txn->txn_sent)) {
        return go(next, Txn::ShowWait);
    }
    if (txn->action == O_ACTION_TAB) {
        return go(next, Txn::OpenTab);
    }
    if (txn->outcome != O_OUTCOME_APPROVED) {
        return go(next, Txn::Finish);
    }
    return go(next, Txn::AskSignature);
}

void take_snapshot(o_txn_t *txn) {
    auto &s = txn->retry_snapshot;
    // An earlier snapshot is dropped first, so a second retry keeps the answer of the attempt just
    // before it. The dictionaries are duplicated because the next attempt works on the originals.
    s.clear();
    s.result = txn->result != nullptr ? o_money_result_image(txn) : nullptr;
    s.result_code = txn->result_code;
    s.outcome = txn->outcome;
    s.rcpt_data = txn->rcpt_data != nullptr ? Q_hash_dict_duplicate(txn->rcpt_data) : nullptr;
    s.card_data = txn->card_data != nullptr ? o_enc_dict_duplicate(txn->card_data) : nullptr;
    s.taken = true;
}

int post_retry(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Must come before the restart calls and the new send, which may change the answer being
    // saved. It is taken even when the retry is declined.
    take_snapshot(txn);
    txn->txn_sent = false;
    txn->correction = false;
    *next = Txn::Finish;
    if (status != Q_SM_DONE) {
        // The customer declined the retry: the saved answer stands.
        txn->send_state = O_RETRY_NONE;
        return Q_SM_NEXT;
    }
    // The choice decides how far back the sale goes. O_RETRY_SEND restarts nothing and repeats the
    // send with the data at hand, a PIN retry asks for the PIN alone, and the others read a card
    // again.
    switch (txn->send_state) {
    case O_RETRY_PIN:
        o_txn_restart_mid(txn);
        *next = Txn::AskPin;
        break;
    case O_RETRY_SEND:
        *next = Txn::ShowSendWait;
        break;
    case O_RETRY_NEWCARD:
    case O_RETRY_REREAD:
        o_txn_restart_mid(txn);
        txn->reject_reason = O_REJECT_RETRY;
        *next = Txn::ResetTxn;
        break;
    case O_RETRY_INSERT:
        o_txn_restart_start(txn);
        txn->chip_seen = true;
        // With the count back at zero, post_cardtype asks for the chip again if the customer
        // swipes. These fields are set after the restart call so that it cannot undo them.
        txn->failed_insert = 0;
        txn->reject_reason = O_REJECT_RETRY;
        *next = Txn::ReadCard;
        break;
    // An unlisted choice keeps Finish, set above, as its target.
    default:
        break;
    }
    // o_cardsend_retry_choice limits itself by this count. With BAD_PIN each time, the answers at
    // counts 0 and 1 still offer a retry and the one at 2 gives O_RETRY_NONE; other codes are
    // offered a retry at 0 only.
    ++txn->retry_count;
    // The choice has been used. Left in place, it could make post_loadkeys or post_removal start
    // another retry that no new answer asked for.
    txn->send_state = 0;
    return Q_SM_NEXT;
}

} // namespace

// Null means the regular sub-flows. It has to be set before a machine is created, as a machine
// already built does not look at it again.
Q_state_machine_t *(*o_txn_subflow_override)(uint64_t state_id) = nullptr;

// Callbacks that leave next alone continue with the following state; the rest jump. A chip sale
// made in one step runs from ReadCard through TypeCard and ContinueEmv to the send, then LoadKeys,
// CompleteEmv, AwaitRemoval and AskSignature. A started sale passes CompleteEmv and AwaitRemoval
// early, parks in WaitForFinish, and comes through them again after the send.
Q_state_machine_t *o_create_state_machine_txn(void) {
    Q_state_machine_t *sm = machine("Transaction", Txn::name, Q_SM_FLAG_FLOW);
    Q_state_machine_t *rev = o_create_state_machine_cleanup_reversal();
    add(sm, Txn::Start, "Starting", state_txnstart, rev);
    // rev still belongs to this function after add, so it is freed here. The sub-flows given to
    // add_sub_or_override are not freed by this function.
    Q_state_machine_destroy(rev);
    add_sub_or_override(sm, Txn::CheckDeviceLoad, 0, "Checking device load data",
                        o_create_state_machine_device_load(), nullptr, nullptr);
    add_sub_or_override(sm, Txn::AskTip, 0, "Requesting tip", o_create_state_machine_tip(), pre_tip, nullptr);
    add_sub_or_override(sm, Txn::ResetTxn, 0, "Starting transaction", o_create_state_machine_txnreset(),
                        nullptr, post_to<Txn::ReadCard>);
    // ResetTxn jumps over this state to ReadCard, so it is entered through post_loadkeys or
    // post_removal when the answer asked for a retry.
    add_sub_or_override(sm, Txn::AskRetry, 0, "Asking for retry", o_create_state_machine_confirmretry(),
                        nullptr, post_retry);
    add_sub_or_override(sm, Txn::ReadCard, 0, "Requesting account information",
                        o_create_state_machine_cardentry(), nullptr, post_cardentry);
    add_sub_or_override(sm, Txn::TypePartialRead, 0, "Requesting card type for event",
                        o_create_state_machine_cardtype_offline(), pre_partial_read, post_to<Txn::Finish>);
    add_sub_or_override(sm, Txn::TypeCard, 0, "Requesting card type", o_create_state_machine_cardtype(),
                        pre_cardtype, post_cardtype);
    add_sub_or_override(sm, Txn::AskCardClass, 0, "Requesting card class", o_create_state_machine_cardclass(),
                        pre_cardclass, post_cardclass);
    add_sub_or_override(sm, Txn::AskPin, 0, "Requesting PIN", o_create_state_machine_pin(), nullptr,
                        post_prompt<Txn::AskCardClass>);
    add_sub_or_override(sm, Txn::AskSecurityCode, 0, "Requesting security code",
                        o_create_state_machine_seccode(), nullptr, post_prompt<Txn::ResetTxn>);
    add_sub_or_override(sm, Txn::ContinueEmv, 0, "Continuing EMV payment",
                        o_create_state_machine_payment_device_continue(), nullptr, post_continue);
    add_sub_or_override(sm, Txn::ShowWait, 0, "Displaying wait message", o_create_state_machine_waitmessage(),
                        pre_txnstart_only, nullptr);
    add(sm, Txn::WaitForFinish, "Waiting...", state_txnwait);
    add_sub_or_override(sm, Txn::OpenTab, 0, "Opening tab", o_create_state_machine_store_tab(), pre_tab_only,
                        post_to<Txn::Finish>);
    add_sub_or_override(sm, Txn::AskFinishTip, 0, "Requesting tip", o_create_state_machine_tip(),
                        pre_finish_tip, nullptr);
    add_sub_or_override(sm, Txn::AskCashback, 0, "Requesting cashback", o_create_state_machine_cashback(),
                        pre_cashback, post_cashback);
    add_sub_or_override(sm, Txn::ConfirmAmount, 0, "Confirming amount",
                        o_create_state_machine_confirmamount(), pre_confirm_amount, post_confirm_amount);
    add_sub_or_override(sm, Txn::ConfirmFood, 0, "Confirming food amount",
                        o_create_state_machine_confirmfood(), pre_confirm_food, post_confirm_food);
    add_sub_or_override(sm, Txn::AskZip, 0, "Requesting zip code", o_create_state_machine_device_reqzip(),
                        nullptr, post_confirm_food);
    add_sub_or_override(sm, Txn::ShowSendWait, 0, "Displaying wait message",
                        o_create_state_machine_waitmessage(), nullptr, nullptr);
    // A repeated send returns to ShowSendWait just before this, so it gets a newly generated MAC.
    add_sub_or_override(sm, Txn::GenerateMac, 0, "Generating MAC", o_create_state_machine_macgen(), nullptr,
                        post_macgen<Txn::SendTxnData>);
    add_sub_or_override(sm, Txn::SendTxnData, 0, "Sending transaction data",
                        o_create_state_machine_txndatasend(), nullptr, post_mark_sent);
    add_sub_or_override(sm, Txn::CheckStoreRules, 0, "Checking offline storage rules",
                        o_create_state_machine_store_tran_maybe(), nullptr, nullptr);
    add_sub_or_override(sm, Txn::LoadKeys, 0, "Loading device keys", o_create_state_machine_loadkeys(),
                        nullptr, post_loadkeys);
    add_sub_or_override(sm, Txn::VerifyMac, 0, "Verifying MAC", o_create_state_machine_macverify(), nullptr,
                        post_next);
    add_sub_or_override(sm, Txn::CompleteEmv, 0, "Processing EMV complete operation",
                        o_create_state_machine_emvcomplete(), nullptr, nullptr);
    add_sub_or_override(sm, Txn::AwaitRemoval, O_STAGE_REMOVECARD, "Waiting for card removal",
                        o_create_state_machine_removecard(), nullptr, post_removal);
    add_sub_or_override(sm, Txn::AskSignature, 0, "Requesting signature", o_create_state_machine_signature(),
                        nullptr, post_to<Txn::Finish>);
    // AskSignature jumps to Finish, so the flow does not run into this state by itself;
    // post_cardtype sends it here.
    add_sub_or_override(sm, Txn::CancelEmv, 0, "Canceling EMV operation",
                        o_create_state_machine_emvstartcancel(), nullptr, post_to<Txn::Finish>);
    add(sm, Txn::Finish, "Finishing", o_state_txndone);
    return sm;
}

// A shorter road than the terminal sale, with no tip, cashback, PIN, chip, removal or signature
// states. Card entry, typing, the wait for a finish and the tab share callbacks or states with it,
// and a failed entry or card type goes straight to Finish.
Q_state_machine_t *o_create_state_machine_txn_gui(void) {
    Q_state_machine_t *sm = machine("Transaction - GUI", TxnGui::name, Q_SM_FLAG_FLOW);
    add(sm, TxnGui::StartGui, "Starting...", state_txnstart_gui);
    add_sub_or_override(sm, TxnGui::ResetTxn, 0, "Starting transaction", o_create_state_machine_txnreset(),
                        nullptr, post_to<TxnGui::ReadCard>);
    add_sub_or_override(sm, TxnGui::VerifyEntryMethod, 0, "Verifying requested entry method",
                        o_create_state_machine_verify_gui(), nullptr, nullptr);
    add_sub_or_override(sm, TxnGui::ReadCard, O_STAGE_CARD, "Requesting account information",
                        o_create_state_machine_cardentry(), nullptr, post_cardentry_gui);
    add_sub_or_override(sm, TxnGui::TypeCard, 0, "Requesting card type", o_create_state_machine_cardtype(),
                        pre_cardtype, post_cardtype_gui);
    add_sub_or_override(sm, TxnGui::ShowWait, 0, "Displaying wait message",
                        o_create_state_machine_waitmessage(), pre_txnstart_only, nullptr);
    add(sm, TxnGui::WaitForFinish, "Waiting...", state_txnwait);
    add_sub_or_override(sm, TxnGui::OpenTab, 0, "Opening tab", o_create_state_machine_store_tab(),
                        pre_tab_only, post_to<TxnGui::Finish>);
    add_sub_or_override(sm, TxnGui::ShowSendWait, 0, "Displaying wait message",
                        o_create_state_machine_waitmessage(), nullptr, nullptr);
    add_sub_or_override(sm, TxnGui::GenerateMac, 0, "Generating MAC", o_create_state_machine_macgen(),
                        nullptr, post_macgen<TxnGui::SendCardData>);
    // Uses the card send machine directly. Its read_answer sets send_state and outcome, which
    // post_loadkeys_gui later uses to choose between a restart, the MAC check and the finish.
    add_sub_or_override(sm, TxnGui::SendCardData, O_STAGE_QUORVAN, "Sending transaction data",
                        o_create_state_machine_cardsend(), nullptr, post_mark_sent);
    add_sub_or_override(sm, TxnGui::CheckStoreRules, 0, "Checking offline storage rules",
                        o_create_state_machine_store_tran_maybe(), nullptr, nullptr);
    add_sub_or_override(sm, TxnGui::LoadKeys, O_STAGE_DEVICELOAD, "Loading device keys",
                        o_create_state_machine_loadkeys(), nullptr, post_loadkeys_gui);
    add_sub_or_override(sm, TxnGui::VerifyMac, 0, "Verifying MAC", o_create_state_machine_macverify(),
                        nullptr, post_next);
    add(sm, TxnGui::Finish, "Finishing", o_state_txndone);
    return sm;
}
