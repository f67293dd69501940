// The life of a device handle around a transaction: what happens to it when
// the transaction ends ("Done with device": reset and kept open, closed but
// kept, or destroyed), the close and destroy steps, the daily clock set, and
// the terminal messages these need (the end-of-transaction text, the reset,
// card removal, delays, a cleared screen, the no-paper message).
#include "core/deviceserver.h"
#include "flows/card/flow_card.h"
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/prompt/prompt_util.h"
#include "flows/txn/flow_txn.h"

#include "core/db.h"
#include "core/devices.h"
#include "core/logging.h"
#include "core/sql_util.h"
#include "core/startup.h"
#include "core/txn_money.h"

#include <corlane/text.h>
#include <corlane/time.h>

#include <cinttypes>
#include <cstdlib>
#include <string>

namespace {

// Winds down the device at the end of a transaction and builds the small terminal flows this
// needs. The "Done with device" machine shows the result, then resets, closes or destroys the
// handle depending on how that went and on the transaction's flags; a failed reset or close falls
// back to destroying it. txn->device is the shared state: the steps use it until the last one
// clears it. Each call to the terminal is queued, waited for with wait_device and its result taken
// before another is queued. The clock flow runs its own check, set and record sequence.
#define DELAY_STATES(S)                                                                                      \
    S(StartDelay, 1)                                                                                         \
    S(AwaitDelay, 2)                                                                                         \
    S(DropResult, 3)
Q_SM_STATES(Delay, DELAY_STATES)
#undef DELAY_STATES

#define CLEAR_SCREEN_STATES(S)                                                                               \
    S(StartClear, 1)                                                                                         \
    S(AwaitClear, 2)                                                                                         \
    S(DropResult, 3)
Q_SM_STATES(ClearScreen, CLEAR_SCREEN_STATES)
#undef CLEAR_SCREEN_STATES

#define REMOVE_CARD_STATES(S)                                                                                \
    S(StartRemoval, 1)                                                                                       \
    S(AwaitRemoval, 2)                                                                                       \
    S(ReadRemoval, 3)
Q_SM_STATES(RemoveCard, REMOVE_CARD_STATES)
#undef REMOVE_CARD_STATES

#define TXN_DONE_STATES(S)                                                                                   \
    S(Start, 1)                                                                                              \
    S(ShowApproval, 2)                                                                                       \
    S(AwaitApproval, 3)                                                                                      \
    S(AfterApproval, 4)                                                                                      \
    S(ShowResultText, 5)                                                                                     \
    S(AwaitResultText, 6)                                                                                    \
    S(AfterResultText, 7)                                                                                    \
    S(ShortDelay, 8)                                                                                         \
    S(MediumDelay, 9)                                                                                        \
    S(AwaitRemoval, 10)
Q_SM_STATES(TxnDone, TXN_DONE_STATES)
#undef TXN_DONE_STATES

#define RESET_DEVICE_STATES(S)                                                                               \
    S(StartReset, 1)                                                                                         \
    S(AwaitReset, 2)                                                                                         \
    S(ReadReset, 3)
Q_SM_STATES(ResetDevice, RESET_DEVICE_STATES)
#undef RESET_DEVICE_STATES

#define CLOSE_DEVICE_STATES(S)                                                                               \
    S(StartClose, 1)                                                                                         \
    S(AwaitClose, 2)                                                                                         \
    S(ReadClose, 3)
Q_SM_STATES(CloseDevice, CLOSE_DEVICE_STATES)
#undef CLOSE_DEVICE_STATES

#define DESTROY_DEVICE_STATES(S)                                                                             \
    S(Destroy, 1)                                                                                            \
    S(AwaitDestroy, 2)                                                                                       \
    S(Done, 3)
Q_SM_STATES(DestroyDevice, DESTROY_DEVICE_STATES)
#undef DESTROY_DEVICE_STATES

#define DEVICE_DONE_STATES(S)                                                                                \
    S(CheckCloseOrDestroy, 1)                                                                                \
    S(FinishTxn, 2)                                                                                          \
    S(ResetDevice, 3)                                                                                        \
    S(CloseDevice, 4)                                                                                        \
    S(DestroyDevice, 5)                                                                                      \
    S(Finished, 6)
Q_SM_STATES(DeviceDone, DEVICE_DONE_STATES)
#undef DEVICE_DONE_STATES

#define SET_DATETIME_STATES(S)                                                                               \
    S(CheckDue, 1)                                                                                           \
    S(SetClock, 2)                                                                                           \
    S(AwaitClock, 3)                                                                                         \
    S(ReadClock, 4)                                                                                          \
    S(RecordSet, 5)
Q_SM_STATES(SetDatetime, SET_DATETIME_STATES)
#undef SET_DATETIME_STATES

#define NO_PAPER_STATES(S)                                                                                   \
    S(Start, 1)                                                                                              \
    S(ShowMessage, 2)                                                                                        \
    S(AwaitMessage, 3)                                                                                       \
    S(DropResult, 4)                                                                                         \
    S(Delay, 5)                                                                                              \
    S(ClearScreen, 6)
Q_SM_STATES(NoPaper, NO_PAPER_STATES)
#undef NO_PAPER_STATES

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::post_next;
using ordanel::flow::X;
using ordanel::flow::device::DevResult;
using ordanel::flow::device::wait_device;

// The actions that take a card: their end shows the result on the terminal.
constexpr uint64_t kCardActions = O_ACTION_TXNREQUEST | O_ACTION_TXNQUICK | O_ACTION_TXNSTART |
                                  O_ACTION_TXNFINISH | O_ACTION_CARDREQUEST | O_ACTION_TAB;
// Stops the build when one of the six flags gets another value. Together they fill the lowest six
// bits, and td_result_text tests the action against this mask to decide whether anything is shown
// at all.
static_assert(kCardActions == 0x3f);

// The format must take one unsigned long long and then one string, in that order. The handle is
// turned into a number and not followed, so this also works for a handle that has just been
// destroyed.
void log_dev(o_txn_t *txn, const char *fmt, const void *handle) {
    o_logging_log(O_LOG_CONN, txn->tranid, O_LOGID_TRAN, fmt,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)),
                  txn->device_id.c_str());
}

// Takes the result of the finished call and ignores it: a delay or a message that went wrong
// changes neither the answer nor the path.
int drop_result(void *data, uint64_t *) {
    o_devices_get_res(X(data), nullptr);
    return Q_SM_NEXT;
}

bool can_display(o_txn_t *txn) {
    return (txn->device_caps & QD_CAP_DISPLAY) != 0;
}

// Sets the default as well as the current language, so the terminal does not stay in the language
// the customer was served in.
void merchant_language_on_device(o_txn_t *txn) {
    auto lang = static_cast<QD_lang_t>(o_get_display_language_merch(txn));
    QD_dev_set_default_language(txn->device, lang);
    QD_dev_set_current_language(txn->device, lang);
}

/* ---- small terminal flows: delays, clear screen, card removal ---- */

template <uint64_t MS> int delay_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    return QD_dev_delay(txn->device, MS, o_devices_event_done, txn) == QD_RESULT_SUCCESS ? Q_SM_NEXT
                                                                                         : Q_SM_DONE;
}

// Each length makes its own delay_start, while the states and the wait are the same; the name
// tells the machines apart.
template <uint64_t MS> Q_state_machine_t *delay_machine(const char *name) {
    Q_state_machine_t *sm = machine(name, Delay::name, Q_SM_FLAG_FLOW);
    add(sm, Delay::StartDelay, "Waiting", delay_start<MS>);
    add(sm, Delay::AwaitDelay, "Waiting", wait_device);
    add(sm, Delay::DropResult, "Waiting", drop_result);
    return sm;
}

int clear_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Without a display there is nothing to clear. This and a refused call both end as done, so
    // clearing the screen cannot fail the flow around it.
    if (!can_display(txn)) {
        return Q_SM_DONE;
    }
    return QD_dev_display_string(txn->device, "", o_devices_event_done, txn) == QD_RESULT_SUCCESS ? Q_SM_NEXT
                                                                                                  : Q_SM_DONE;
}

Q_state_machine_t *clearscreen_machine() {
    Q_state_machine_t *sm = machine("Clear screen", ClearScreen::name, Q_SM_FLAG_FLOW);
    add(sm, ClearScreen::StartClear, "Clearing device screen", clear_start);
    add(sm, ClearScreen::AwaitClear, "Clearing device screen", wait_device);
    add(sm, ClearScreen::DropResult, "Clearing device screen", drop_result);
    return sm;
}

int removecard_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // True only when chip is the single read kind in the entry flags. If another kind is set
    // beside it, the masked value differs from O_ENTRY_CHIP_READ and the comparison fails.
    bool chip_only = (txn->entry_flags & O_ENTRY_READ_KIND) == O_ENTRY_CHIP_READ;
    // A terminal that is not loaded is asked whatever the entry flags say. Otherwise the card must
    // have been read by chip only, the terminal must not be marked nochipterm, and the result must
    // not already say that the card was removed.
    bool ask = txn->result_code == O_ERR_DEVICE_NOT_LOADED ||
               (!txn->nochipterm && chip_only && txn->result_code != O_ERR_EMV_CARD_REMOVED);
    if (!ask) {
        return Q_SM_DONE;
    }
    return QD_dev_remove_card(txn->device, o_devices_event_done, txn) == QD_RESULT_SUCCESS ? Q_SM_NEXT
                                                                                           : Q_SM_DONE;
}

// The result is taken and dropped: whether or not the card was seen to leave, the machine ends as
// done and the wind-down continues.
int removecard_result(void *data, uint64_t *) {
    o_devices_get_res(X(data), nullptr);
    return Q_SM_DONE;
}

Q_state_machine_t *removecard_machine() {
    Q_state_machine_t *sm = machine("Remove card", RemoveCard::name, Q_SM_FLAG_FLOW, O_STAGE_REMOVECARD);
    add(sm, RemoveCard::StartRemoval, O_STAGE_REMOVECARD, "Waiting for card removal", removecard_start);
    add(sm, RemoveCard::AwaitRemoval, O_STAGE_REMOVECARD, "Waiting for card removal", wait_device);
    add(sm, RemoveCard::ReadRemoval, "Processing card removal", removecard_result);
    return sm;
}

/* ---- "Transaction done" ---- */

const char *result_or_zero(o_txn_t *txn, const char *key) {
    const char *v = o_money_answer_get(txn, key);
    return Q_str_isempty(v) ? "0" : v;
}

// The result code goes before the outcome: a declined transaction whose code is O_ERR_CANCELED
// gives 3 and not 63. The two ids of the default branch are also tested by o_txndone_text_id,
// which suppresses them for card requests, so a change here has to be made there too.
int td_text_id(o_txn_t *txn) {
    switch (txn->result_code) {
    case O_ERR_BAD_READ:
        return 47;
    case O_ERR_EMV_CARD_DENY:
        return 61;
    case O_ERR_CARD_NOT_SUPPORTED:
        return 5;
    case O_ERR_DEVICE_NOT_LOADED:
        return 62;
    case O_ERR_FALLBACK_NOTALLOWED:
        return 9;
    case O_ERR_CANCELED:
        return 3;
    default:
        return txn->outcome == O_OUTCOME_DECLINED ? 63 : 10;
    }
}

// Two values matter in this code: 3 leads to the balance text and the longer delay, 7 to text 14.
// Both keep the approval animation from being used.
int payment_class(o_txn_t *txn) {
    return txn_seam().quorvan_action_type(txn);
}

bool stands_shown(const o_txn_t *txn) {
    // Only an undo the server refused: one that went unanswered leaves the
    // card unknown, shown as not completed.
    return txn->standalone_loop && txn->money.fact == O_MONEY_UNDO_REFUSED;
}

// The card state the terminal's screens say: the last sale's while it is
// what the terminal shows (the last result, a session's end before the next
// sale), the record's otherwise.
o_money_card_t shown_card(const o_txn_t *txn) {
    return txn->showing_last ? txn->last_card : o_money_voice_card(txn).card;
}

int td_start(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // A tab action without the close bit, such as opening one, is shown in words even when it was
    // approved.
    bool tab_not_closing = txn->action == O_ACTION_TAB && (txn->tab_action & O_TAB_CLOSE) == 0;
    int pclass = payment_class(txn);
    // A stand-alone approval whose undo failed (the customer refused a
    // partial amount, the reversal did not go through) is shown with what
    // stands, in words, not as a plain approval.
    const bool stands = stands_shown(txn);
    // An outcome the record does not know is never shown as an approval.
    // Nor is a replayed sale whose approval did not stand.
    const o_money_card_t card = shown_card(txn);
    const bool unknown = card == O_MONEY_CARD_UNKNOWN;
    const bool replay_uncharged = txn->showing_last && card != O_MONEY_CARD_CHARGED;
    // A terminal's approval animation knows no amount: a partial approval
    // shows its words ("PARTIALLY APPROVED") as on every other terminal.
    const bool partial = Q_atofi100(result_or_zero(txn, "authamount")) > 0;
    // The animation is used only if none of these holds; a single doubt sends the flow to
    // ShowResultText, where the words are chosen. An approved sale with an authamount of "5.00"
    // reads as 500 hundredths, so partial is true and the text is shown.
    if (txn->outcome != O_OUTCOME_APPROVED || tab_not_closing || (txn->flags & O_FLAG_KEY) != 0 ||
        pclass == 3 || pclass == 7 || stands || unknown || replay_uncharged || partial) {
        *next = TxnDone::ShowResultText;
    } else {
        *next = TxnDone::ShowApproval;
    }
    return Q_SM_NEXT;
}

int td_approval(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // When the call is accepted next stays as it was and the flow waits in AwaitApproval. When it
    // is refused no completion will come, so the wait is jumped over and the result is shown as
    // text.
    if (QD_dev_display_approval(txn->device, o_txndone_approval_kind(txn->card_type), o_devices_event_done,
                                txn) != QD_RESULT_SUCCESS) {
        *next = TxnDone::ShowResultText;
    }
    return Q_SM_NEXT;
}

// Only an animation that really played skips the text. After any other result the flow runs on
// into ShowResultText, the next state, so the customer still sees an outcome.
int td_after_approval(void *data, uint64_t *next) {
    DevResult r(X(data));
    if (r.code == QD_RESULT_SUCCESS) {
        *next = TxnDone::AwaitRemoval;
    }
    return Q_SM_NEXT;
}

int td_result_text(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Actions that take no card end the whole machine here, so neither a message nor a card
    // removal follows.
    if ((txn->action & kCardActions) == 0) {
        return Q_SM_DONE;
    }
    // The session's MAC keys are not stored here: this state is skipped
    // after an approval animation and runs after a key load the terminal
    // refused; the key load stores a pair once the terminal took it.
    if (!can_display(txn)) {
        *next = TxnDone::AwaitRemoval;
        return Q_SM_NEXT;
    }
    // A cancel that comes once the sale is approved (say, while the
    // approval animation plays) is too late: the card is charged and no
    // reversal follows from here, so the answer keeps the approval.  So is
    // one whose request went to the server unanswered.  The money record
    // says which: where its answer is the cancel's, the terminal shows
    // "Canceled", and the answer after the wind-down says so too.
    if (txn->cancel_mark != O_CANCEL_NONE && o_money_cause_answers(txn)) {
        // The request for a signature belongs to an approval and must not stay in an answer that
        // now says canceled. The cause text is set before o_money_answer is called, so that the
        // answer is made with it.
        Q_hash_dict_remove(txn->result, "o_need_signature");
        o_money_cause_text(txn, txn->cancel_mark == O_CANCEL_REQUEST ? "Canceled" : "Timeout during cancel");
        o_money_answer(txn);
    }
    // Room for the longest balance: a sign, 17 digits, the point and two decimals behind the "$"
    // come to 22 characters and the terminating zero.
    char balance[48] = "";
    int id = o_txndone_text_id(txn, payment_class(txn), balance, sizeof balance);
    // An id of 0 means that there is nothing to say, so the flow goes straight to card removal. A
    // negative id means that the text was written into balance, and a positive one is looked up as
    // a message.
    if (id == 0) {
        *next = TxnDone::AwaitRemoval;
        return Q_SM_NEXT;
    }
    std::string text = id < 0 ? std::string(balance) : ordanel::flow::prompt::display_text(txn, id);
    // With an undo that was refused, the words alone would not say how much was kept. For id 13
    // the amount is authamount, for 12 it is amount; an authamount of "5.00" adds " 5.00" to the
    // text. A zero or missing amount adds nothing.
    if (stands_shown(txn) && (id == 12 || id == 13)) {
        // The amount the card stays charged with.
        const char *charged = result_or_zero(txn, id == 13 ? "authamount" : "amount");
        if (Q_atofi100(charged) > 0) {
            text += " ";
            text += charged;
        }
    }
    // A refused message has no completion to wait for and needs no reading time, so both the wait
    // and the delays are skipped.
    if (QD_dev_display_string(txn->device, text.c_str(), o_devices_event_done, txn) != QD_RESULT_SUCCESS) {
        *next = TxnDone::AwaitRemoval;
    }
    return Q_SM_NEXT;
}

// Class 3 shows a balance and gets the 6000 millisecond delay, everything else the 2000
// millisecond one. Whether the message was really displayed is not looked at.
int td_after_text(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    o_devices_get_res(txn, nullptr);
    *next = payment_class(txn) == 3 ? TxnDone::MediumDelay : TxnDone::ShortDelay;
    return Q_SM_NEXT;
}

// Needed because MediumDelay comes right after ShortDelay in the state order: without the jump
// each short message would be followed by the longer delay too. The delay's own status is ignored.
int post_await_removal(void *, int, uint64_t *next) {
    *next = TxnDone::AwaitRemoval;
    return Q_SM_NEXT;
}

/* ---- "Clearing Device State" ---- */

int rs_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The language is put back before the reset is queued, so the terminal is left in the
    // merchant's language for whatever comes next.
    merchant_language_on_device(txn);
    if (QD_dev_reset_state(txn->device, o_devices_event_done, txn) != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Reset Device State");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// A canceled reset is accepted as finished. A result outside the accepted codes is an error, which
// makes the device-done flow destroy the handle and not keep it.
int rs_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == 1 || r.code == 2 || r.code == 3 || r.code == QD_RESULT_CANCEL) {
        return Q_SM_NEXT;
    }
    o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - Reset Device State: (%s) %s", r.name(),
                     r.error().c_str());
    return Q_SM_ERROR;
}

/* ---- "Done with device" ---- */

int dd_check(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Done with a terminal that connected in: an approved sale makes it one
    // that served here.
    o_deviceserver_note_sale(txn);
    // Without a handle the whole flow ends here, so the states behind it can count on a device.
    return txn->device == nullptr ? Q_SM_DONE : Q_SM_NEXT;
}

int dd_post_finishing(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Destroying comes first: a finishing step that did not end as done, or a handle marked for
    // destruction or as failed, is not kept whatever the flags say. Of the others, a persistent
    // device that did not connect in as an IP client is reset and stays open. A persistent one
    // that did connect in is closed, as is a device without the persist flag.
    if (sub_status != Q_SM_DONE || txn->device_destroy || txn->device_failed) {
        *next = DeviceDone::DestroyDevice;
    } else if ((txn->flags & O_FLAG_PERSISTDEVICE) != 0 && (txn->device_conn & QD_CONN_IPCLIENT) == 0) {
        *next = DeviceDone::ResetDevice;
    } else {
        *next = DeviceDone::CloseDevice;
    }
    return Q_SM_NEXT;
}

// Shared by reset and close. Success must jump to Finished, because the next state in order would
// close a device that was just reset or destroy one that was just closed. Any other end goes to
// destruction.
int dd_post_kept(void *, int sub_status, uint64_t *next) {
    *next = sub_status == Q_SM_DONE ? DeviceDone::Finished : DeviceDone::DestroyDevice;
    return Q_SM_NEXT;
}

// Goes on whatever the destroy step reported, so Finished is reached and the transaction lets go
// of the handle in each case.
int post_one(void *, int, uint64_t *) {
    return Q_SM_NEXT;
}

int dd_finished(void *data, uint64_t *) {
    // Clears only the transaction's pointer. After a reset or a close the device itself lives on,
    // which is why o_devices_set_device is not called here as it is in cd_done.
    X(data)->device = nullptr;
    return Q_SM_NEXT;
}

/* ---- "Close device - step c" ---- */

void add_log_if_buffered(o_txn_t *txn) {
    if (o_devices_is_buffer_logging(txn)) {
        o_txn_add_device_log(txn);
    }
}

int cc_close(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The null test comes first, so QD_close does not see a missing handle. On this path cc_result
    // will not run, so the buffered log is added here before the error is returned.
    if (txn->device == nullptr || !QD_close(txn->device, o_devices_event_done, txn)) {
        add_log_if_buffered(txn);
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int cc_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The log is added before the result is judged, so a close that failed leaves its log with the
    // transaction too.
    add_log_if_buffered(txn);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        return Q_SM_ERROR;
    }
    // Reached only after a successful close. An error above makes the device-done flow destroy the
    // handle, and logging is not canceled here in that case.
    QD_dev_logging_cancel(txn->device);
    log_dev(txn, "[DEV 0x%llX] DEVICE '%s' CLOSE - C", txn->device);
    return Q_SM_NEXT;
}

/* ---- "Closing device - step d" ---- */

int cd_destroy(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // A handle marked for destruction goes from finishing straight to this step and misses the
    // close steps, which would have added the log. It has to happen before QD_destroy, while the
    // handle still exists.
    if (txn->device_destroy) {
        add_log_if_buffered(txn);
    }
    // With no handle, or when the destroy call is not accepted, no completion event will arrive.
    // Going straight to Done avoids a wait that would not end.
    if (txn->device == nullptr || !QD_destroy(txn->device, o_devices_event_done, txn)) {
        *next = DestroyDevice::Done;
    }
    return Q_SM_NEXT;
}

int cd_done(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The result is taken only to clear it away: however the destroy call ended, the handle is
    // treated as gone.
    o_devices_get_res(txn, nullptr);
    // The handle is gone: only its address is logged.
    log_dev(txn, "[DEV 0x%llX] DEVICE '%s' CLOSE - D", txn->device);
    txn->device = nullptr;
    // The device list is told as well, so that it does not go on holding the address of a
    // destroyed handle for this transaction.
    o_devices_set_device(txn, nullptr);
    return Q_SM_NEXT;
}

/* ---- "Set device date and time" ---- */

bool check_expire(o_txn_t *txn) {
    // Due is the starting assumption. A failed query, a missing row or a value that cannot be read
    // leaves it at "true", so in doubt the clock is set once more and not left wrong.
    Q_hash_dict_insert(txn->db_out, "expired", "true");
    auto s = ordanel::sql::stmt("SELECT \"next_dt_ts\" FROM \"terminal\" WHERE \"sid\" = ?");
    Q_sql_stmt_bind_text(s.get(), txn->device_sid.c_str());
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, s.get()))) {
        return true;
    }
    int64_t when = 0;
    // Only a stored time that still lies ahead turns it to "false". With next_dt_ts at 1000000 the
    // clock is not due at 999999, but it is due at 1000000 exactly.
    if (Q_sql_stmt_fetch(s.get()) && Q_sql_stmt_result_get_int64(s.get(), 0, &when) && Q_time() < when) {
        Q_hash_dict_insert(txn->db_out, "expired", "false");
    }
    return true;
}

// The remainder by 14401 runs from 0 to 14400, so the next time lies 86400 to 100800 seconds
// ahead. The outcome of the update is not examined: if it fails, the row keeps its old time and
// the clock is simply set again at the next check.
bool update_expire(o_txn_t *txn) {
    // A day plus up to four hours, so terminals set together drift apart.
    int64_t when = Q_time() + 86400 + static_cast<int64_t>(o_gen_rand_uint() % 14401);
    auto s = ordanel::sql::stmt("UPDATE \"terminal\" SET \"next_dt_ts\" = ? WHERE \"sid\" = ?");
    Q_sql_stmt_bind_int64(s.get(), when);
    Q_sql_stmt_bind_text(s.get(), txn->device_sid.c_str());
    Q_sql_connpool_execute(db_conn, s.get());
    return true;
}

bool dt_pre_check(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    // A device load sets the clock every time: returning false skips the query, and the status
    // given lets the flow go on. For other actions the shared query machine is told which function
    // to run.
    if ((txn->action & O_ACTION_DEVICELOAD) != 0) {
        *status = Q_SM_NEXT;
        return false;
    }
    txn->db_check_cb = check_expire;
    return true;
}

int dt_post_check(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    // The query was skipped for a device load, so db_out says nothing about this terminal and must
    // not be consulted.
    if ((txn->action & O_ACTION_DEVICELOAD) != 0) {
        return Q_SM_NEXT;
    }
    const char *expired = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "expired") : nullptr;
    if (sub_status == Q_SM_DONE && expired != nullptr && Q_str_istrue(expired)) {
        return Q_SM_NEXT;
    }
    // Hands on the query's own status. If the query ended as done and the clock is not due, the
    // whole machine ends as done without touching the terminal; an error of the query stays an
    // error.
    return sub_status;
}

int dt_set(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // A host clock more than a day behind the build time cannot be right and must not be copied to
    // a terminal. With a build time of 1000000, times below 913600 are refused. Ending as done
    // also skips RecordSet, so the terminal stays due and is tried again later.
    if (Q_time() < o_build_ts() - 86400) {
        o_logging_log(O_LOG_WARN, txn->tranid, O_LOGID_TRAN,
                      "Cannot set device date and time because current time is earlier than build time");
        return Q_SM_DONE;
    }
    return QD_dev_set_datetime(txn->device, o_devices_event_done, txn) == QD_RESULT_SUCCESS ? Q_SM_NEXT
                                                                                            : Q_SM_DONE;
}

int dt_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    // A terminal that cannot set its clock passes as well and goes on to RecordSet, so it is not
    // asked again until the next due time.
    if (r.code == QD_RESULT_SUCCESS || r.code == QD_RESULT_FUNCNOTSUPPORTED) {
        return Q_SM_NEXT;
    }
    o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - Set Date/Time: (%s) %s", r.name(),
                     r.error().c_str());
    return Q_SM_ERROR;
}

// The same query machine serves the check and the update, and db_check_cb decides which one runs.
// It has to be replaced here, since after a check it still points to check_expire.
bool dt_pre_update(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = update_expire;
    return true;
}

/* ---- no-paper message ---- */

int np_start(void *data, uint64_t *) {
    // A terminal without a display ends this flow as done, and the answer that the printing step
    // set is left as it is.
    return can_display(X(data)) ? Q_SM_NEXT : Q_SM_DONE;
}

int np_show(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    merchant_language_on_device(txn);
    const char *text = o_get_display_message_of(o_get_display_language_merch(txn), 121);
    // The English words stand in when there is no message 121 for the merchant's language.
    if (QD_dev_display_string(txn->device, text != nullptr ? text : "NO PAPER", o_devices_event_done, txn) !=
        QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Display Message");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Languages 1 to 4 pass unchanged and everything else becomes 0, so 5 and -1 both give 0. Callers
// can use the result without a range check of their own.
int clamp_language(int lang) {
    return lang >= 1 && lang <= 4 ? lang : 0;
}

} // namespace

// The two sides number the cards differently, so a type must not be passed through as it is: 64
// becomes 16 and 512 becomes 1024. Types 8 and 16 share kind 8. Each case matches one exact value,
// so a combination such as 3 gives 0, like an unknown type.
uint32_t o_txndone_approval_kind(uint32_t card_type) {
    switch (card_type) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 4;
    case 8:
    case 16:
        return 8;
    case 64:
        return 16;
    case 512:
        return 1024;
    case 2048:
        return 64;
    case 4096:
        return 128;
    case 8192:
        return 256;
    case 0x8000:
        return 2048;
    case 0x20000:
        return 512;
    case 0x40000:
        return 32;
    default:
        return 0;
    }
}

// Returns a message id, 0 for no message, or -1 when the text was written into balance_text, which
// is left alone in the other cases. The order of the tests is the rule here: card requests first,
// then an unknown card, then a charge, and only then the ways a transaction can fail.
int o_txndone_text_id(o_txn_t *txn, int pclass, char *balance_text, size_t balance_len) {
    if ((txn->action & O_ACTION_CARDREQUEST) != 0) {
        // A card request charges nothing: it shows what its own result
        // names (a card not supported, a bad read, a cancel) and never a
        // payment's approved, declined or not-completed text.
        int id = td_text_id(txn);
        return id == 63 || id == 10 ? 0 : id;
    }
    // Both amounts are in hundredths, and a missing one counts as 0.
    int64_t authamount = Q_atofi100(result_or_zero(txn, "authamount"));
    int64_t balance = Q_atofi100(result_or_zero(txn, "balance"));
    // The last screen follows the card state: a charge (a duplicate naming
    // the ttid the server holds, an approval whose undo was refused) is
    // shown as the charge it is; an unknown outcome as not completed, never
    // as declined, cancelled or approved; a request the server took nothing
    // of by its own words.
    // A replayed sale (the last result) is what its own record said: the
    // record at hand is already the next round's.
    const o_money_card_t card = shown_card(txn);
    // Tested before charged, so an outcome marked approved cannot turn an unknown card state into
    // an approval text.
    if (card == O_MONEY_CARD_UNKNOWN) {
        return 10;
    }
    // For a replayed sale only the card state counts, because the other conditions read the
    // current record. Otherwise a held approval, a refused undo, or an approved outcome for which
    // no money request went out count as a charge too.
    const bool charged = txn->showing_last
                             ? card == O_MONEY_CARD_CHARGED
                             : card == O_MONEY_CARD_CHARGED || o_money_holds_approval(txn) ||
                                   stands_shown(txn) ||
                                   (txn->outcome == O_OUTCOME_APPROVED && !o_money_went_out(txn));
    if (charged) {
        if ((txn->action == O_ACTION_TAB && (txn->tab_action & O_TAB_OPEN) != 0) || pclass == 7) {
            return 14;
        }
        // A partial amount goes before the balance, so a class 3 approval with an authamount above
        // zero shows text 13 and no balance.
        if (authamount > 0) {
            return 13;
        }
        if (pclass == 3) {
            // The sign is written apart: -50 cents shows as "$-0.50", not
            // as "$0.50".
            uint64_t mag = balance < 0 ? 0 - static_cast<uint64_t>(balance) : static_cast<uint64_t>(balance);
            // The two-digit field keeps the leading zero of the cents: 1205 is written as "$12.05"
            // and -50 as "$-0.50".
            snprintf(balance_text, balance_len, "$%s%llu.%02llu", balance < 0 ? "-" : "",
                     static_cast<unsigned long long>(mag / 100), static_cast<unsigned long long>(mag % 100));
            return -1;
        }
        return 12;
    }
    if (txn->outcome == O_OUTCOME_RESERVED) {
        return 67;
    }
    // For these merchants the choice is narrower: canceled gives 3, a decline by the issuer 11 and
    // anything else 10. The finer texts of td_text_id, such as the one for a bad read, are not
    // reached.
    if (txn->merchinfo != nullptr && (txn->merchinfo->card_kinds & O_MERCH_KIND_INTERAC) != 0) {
        if (txn->result_code == O_ERR_CANCELED) {
            return 3;
        }
        return Q_str_istrue(o_money_answer_get(txn, "issuer_decline")) ? 11 : 10;
    }
    return td_text_id(txn);
}

int o_get_display_language_merch(o_txn_t *txn) {
    return clamp_language(o_get_merchant_language(txn));
}

// The customer's counterpart of the function above, held to the same range of 0 to 4.
int o_get_display_language(o_txn_t *txn) {
    return clamp_language(o_get_customer_language(txn));
}

// A callback that does not set next moves to the following state, so the order of the states is
// part of the logic. Both ways of showing the result meet in AwaitRemoval: the animation jumps
// there when it played, the text gets there through one of the two delays.
Q_state_machine_t *o_create_state_machine_txndone(void) {
    Q_state_machine_t *sm = machine("Transaction done", TxnDone::name, Q_SM_FLAG_FLOW);
    add(sm, TxnDone::Start, "Finishing", td_start);
    add(sm, TxnDone::ShowApproval, "Finishing", td_approval);
    add(sm, TxnDone::AwaitApproval, "Finishing", wait_device);
    add(sm, TxnDone::AfterApproval, "Finishing", td_after_approval);
    add(sm, TxnDone::ShowResultText, "Finishing", td_result_text);
    add(sm, TxnDone::AwaitResultText, "Finishing", wait_device);
    add(sm, TxnDone::AfterResultText, "Finishing", td_after_text);
    add_sub(sm, TxnDone::ShortDelay, "Showing message", delay_machine<2000>("Delay"), nullptr,
            post_await_removal);
    // Needs no jump of its own, since AwaitRemoval is the state that follows.
    add_sub(sm, TxnDone::MediumDelay, "Showing message", delay_machine<6000>("Delay - Medium"), nullptr,
            post_next);
    add_sub(sm, TxnDone::AwaitRemoval, O_STAGE_REMOVECARD, "Waiting for card removal", removecard_machine(),
            nullptr, post_next);
    return sm;
}

Q_state_machine_t *o_create_state_machine_reset_device(void) {
    Q_state_machine_t *sm = machine("Clearing Device State", ResetDevice::name, Q_SM_FLAG_FLOW);
    add(sm, ResetDevice::StartReset, "Clearing Device State", rs_start);
    add(sm, ResetDevice::AwaitReset, "Clearing Device State", wait_device);
    add(sm, ResetDevice::ReadReset, "Clearing Device State", rs_result);
    return sm;
}

// Closes the handle but does not free it: after success the device can be kept, and the caller
// decides what follows a failure. The device-done flow then goes on to destroy it.
Q_state_machine_t *o_create_state_machine_device_close(void) {
    const uint64_t st = O_STAGE_DEVICECLOSE;
    Q_state_machine_t *sm = machine("Close device - step c", CloseDevice::name, Q_SM_FLAG_FLOW, st);
    add(sm, CloseDevice::StartClose, st, "Closing device - step c", cc_close);
    add(sm, CloseDevice::AwaitClose, st, "Closing device - step c", wait_device);
    add(sm, CloseDevice::ReadClose, st, "Closing device - step c", cc_result);
    return sm;
}

// Has no error end of its own: a missing handle, a refused call and a finished one all arrive in
// Done, where the pointers are cleared.
Q_state_machine_t *o_create_state_machine_device_destroy(void) {
    const uint64_t st = O_STAGE_DEVICECLOSE;
    Q_state_machine_t *sm = machine("Closing device - step d", DestroyDevice::name, Q_SM_FLAG_FLOW, st);
    add(sm, DestroyDevice::Destroy, st, "Closing device - step d", cd_destroy);
    add(sm, DestroyDevice::AwaitDestroy, st, "Closing device - step d", wait_device);
    add(sm, DestroyDevice::Done, st, "Closing device - step d", cd_done);
    return sm;
}

// Of reset, close and destroy, dd_post_finishing picks the one to start with, and the callbacks
// behind each decide whether Finished or DestroyDevice comes next. Each path that had a device at
// the start passes through Finished.
Q_state_machine_t *o_create_state_machine_device_done(void) {
    const uint64_t st = O_STAGE_DEVICECLOSE;
    Q_state_machine_t *sm = machine("Done with device", DeviceDone::name, Q_SM_FLAG_FLOW, st);
    add(sm, DeviceDone::CheckCloseOrDestroy, st, "Checking close vs destroy", dd_check);
    add_sub(sm, DeviceDone::FinishTxn, st, "Finishing", o_create_state_machine_txndone(), nullptr,
            dd_post_finishing);
    add_sub(sm, DeviceDone::ResetDevice, st, "Reset device", o_create_state_machine_reset_device(), nullptr,
            dd_post_kept);
    add_sub(sm, DeviceDone::CloseDevice, st, "Closing device - step c", o_create_state_machine_device_close(),
            nullptr, dd_post_kept);
    add_sub(sm, DeviceDone::DestroyDevice, st, "Closing device - step d",
            o_create_state_machine_device_destroy(), nullptr, post_one);
    add(sm, DeviceDone::Finished, st, "Finished with device", dd_finished);
    return sm;
}

// RecordSet is reached only after the terminal took the time or said it has no such function. On
// the other ends next_dt_ts is not moved, so the clock stays due.
Q_state_machine_t *o_create_state_machine_device_set_datetime(void) {
    const uint64_t st = O_STAGE_DEVICEOPEN;
    const char *d = "Setting device date and time";
    Q_state_machine_t *sm = machine("Set device date and time", SetDatetime::name, Q_SM_FLAG_FLOW, st);
    add_sub(sm, SetDatetime::CheckDue, st, d, o_create_state_machine_db_query(), dt_pre_check, dt_post_check);
    add(sm, SetDatetime::SetClock, st, d, dt_set);
    add(sm, SetDatetime::AwaitClock, st, d, wait_device);
    add(sm, SetDatetime::ReadClock, st, d, dt_result);
    add_sub(sm, SetDatetime::RecordSet, st, d, o_create_state_machine_db_query(), dt_pre_update);
    return sm;
}

// Holds the message for 6000 milliseconds and then clears the screen, so that it does not stay on
// the terminal. The results of the message, the delay and the clearing are dropped.
Q_state_machine_t *o_create_state_machine_nopaper_msg(void) {
    const char *d = "Showing no paper message";
    Q_state_machine_t *sm = machine("Device print", NoPaper::name, Q_SM_FLAG_FLOW, O_STAGE_DEVICEPRINT);
    add(sm, NoPaper::Start, O_STAGE_DEVICEPRINT, d, np_start);
    add(sm, NoPaper::ShowMessage, O_STAGE_DEVICEPRINT, d, np_show);
    add(sm, NoPaper::AwaitMessage, O_STAGE_DEVICEPRINT, d, wait_device);
    add(sm, NoPaper::DropResult, O_STAGE_DEVICEPRINT, d, drop_result);
    add_sub(sm, NoPaper::Delay, O_STAGE_DEVICEPRINT, d, delay_machine<6000>("Delay - Medium"));
    add_sub(sm, NoPaper::ClearScreen, "Clearing screen", clearscreen_machine());
    return sm;
}
