// What a stand-alone terminal shows around its sales: the message loops
// (bad credentials, permission error, general failure), the last result
// again, the partial-approval question, and the receipt choice and
// printing.  Every text is in the merchant's language.
//
// A terminal that cannot show text still gets the pauses, so the loop
// keeps its pace; a missing paper roll shows "NO PAPER" for 6 s and the
// receipt choice is asked again, where the clerk can choose "NONE".
//
// The bad-credentials and failure messages are the loop's last words: shown
// once, with no pause, since the loop ends after them and gives the
// terminal back.  The permission message is held for two minutes before the
// loop tries again; a terminal that cannot pause (the delay refused or
// failed) ends the loop instead of going round without a pause.
#include "flows/standalone/flow_standalone.h"

#include "core/devices.h"
#include "core/txn_money.h"
#include "flows/device/flow_device.h"
#include "flows/emv/flow_emv.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/prompt/flow_prompt.h"
#include "flows/prompt/prompt_util.h"

#include <corlane/list.h>
#include <corlane/text.h>

#include <cstdio>
#include <string>

namespace {

// A message shown, then held on screen for a while.
#define MESSAGE_STATES(S)                                                                                    \
    S(ShowMessage, 1)                                                                                        \
    S(AwaitMessage, 2)                                                                                       \
    S(ReadMessage, 3)                                                                                        \
    S(HoldMessage, 4)
// The generated Message names are used twice: handlers write them to *next to jump, and
// Message::name gives machine() the state names. HoldMessage is added to a machine only when the
// HOLD template argument is true, so a handler may jump there only under that same condition.
Q_SM_STATES(Message, MESSAGE_STATES)
#undef MESSAGE_STATES

// One receipt copy: the printing message, the print, then the screen
// cleared or the no-paper message.
#define COPY_STATES(S)                                                                                       \
    S(ShowPrinting, 1)                                                                                       \
    S(AwaitPrinting, 2)                                                                                      \
    S(DropPrinting, 3)                                                                                       \
    S(Print, 4)                                                                                              \
    S(AwaitPrint, 5)                                                                                         \
    S(ReadPrint, 6)                                                                                          \
    S(ShowNoPaper, 7)                                                                                        \
    S(ClearScreen, 8)
Q_SM_STATES(Copy, COPY_STATES)
#undef COPY_STATES

#define LAST_RESULT_STATES(S)                                                                                \
    S(Restore, 1)                                                                                            \
    S(ShowResult, 2)                                                                                         \
    S(Clear, 3)
Q_SM_STATES(LastResult, LAST_RESULT_STATES)
#undef LAST_RESULT_STATES

#define PARTIAL_AUTH_STATES(S)                                                                               \
    S(AskPartial, 1)                                                                                         \
    S(AwaitPartial, 2)                                                                                       \
    S(ReadPartial, 3)                                                                                        \
    S(Reverse, 4)
Q_SM_STATES(PartialAuth, PARTIAL_AUTH_STATES)
#undef PARTIAL_AUTH_STATES

#define PRINT_BOTH_STATES(S)                                                                                 \
    S(PrintMerchant, 1)                                                                                      \
    S(ShowTear, 2)                                                                                           \
    S(AwaitTear, 3)                                                                                          \
    S(DropTear, 4)                                                                                           \
    S(HoldTear, 5)                                                                                           \
    S(PrintCustomer, 6)
Q_SM_STATES(PrintBoth, PRINT_BOTH_STATES)
#undef PRINT_BOTH_STATES

#define PRINT_RECEIPT_STATES(S)                                                                              \
    S(RequestSelection, 1)                                                                                   \
    S(AwaitSelection, 2)                                                                                     \
    S(ReadSelection, 3)                                                                                      \
    S(PrintBoth, 4)                                                                                          \
    S(PrintMerchant, 5)                                                                                      \
    S(PrintCustomer, 6)                                                                                      \
    S(PrintNone, 7)
Q_SM_STATES(PrintReceipt, PRINT_RECEIPT_STATES)
#undef PRINT_RECEIPT_STATES

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;
using ordanel::flow::device::DevResult;
using ordanel::flow::device::wait_device;
namespace prompt = ordanel::flow::prompt;

// These numbers are the keys handed to o_get_display_message_merch, so each one has to match its
// entry among the merchant texts. Renumbering one here changes what the terminal shows without any
// compile error.
enum : int {
    TEXT_ERROR = 58,
    TEXT_PLEASE_RETRY = 60,
    TEXT_PARTIAL = 76,
    TEXT_BAD_CREDENTIALS = 77,
    TEXT_PERMISSION = 78,
    TEXT_PRINT_RECEIPT = 97,
    TEXT_BOTH = 98,
    TEXT_MERCHANT = 99,
    TEXT_CUSTOMER = 100,
    TEXT_NONE = 101,
    TEXT_PRINTING = 102,
    TEXT_TEAR = 103,
};

// Takes the finished device result off the transaction without looking at it, and goes on in every
// case. It follows the printing and tear messages, which are only hints to the clerk: if the
// terminal reports a failure to show one, the receipt is still printed.
int drop_result(void *data, uint64_t *) {
    o_devices_get_res(X(data), nullptr);
    return Q_SM_NEXT;
}

// Starts a display request and returns without waiting for the terminal; completion arrives
// through o_devices_event_done with txn. A state that calls this therefore needs a wait_device
// state behind it, then one that reads or drops the result. On false the transaction's error
// result is already set, so callers just return Q_SM_ERROR.
bool show(o_txn_t *txn, int text) {
    o_standalone_language_on_device(txn);
    std::string t = o_get_display_message_merch(txn, text);
    if (QD_dev_display_string(txn->device, t.c_str(), o_devices_event_done, txn) != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Display Message");
        return false;
    }
    return true;
}

/* ---- message loops ---- */

template <int TEXT, bool HOLD> int msg_show(void *data, uint64_t *next) {
    // TEXT and HOLD are template arguments because a state handler gets only the transaction and
    // the next-state slot, with no room for settings of its own. Each message thus has its own
    // instance of this function.
    o_txn_t *txn = X(data);
    if (!prompt::caps(txn, QD_CAP_DISPLAY)) {
        // Nothing was sent to the terminal on this path, so the wait and read states must be
        // skipped. Without a hold the machine is simply done; with one it jumps straight to the
        // pause.
        if (!HOLD) {
            return Q_SM_DONE;
        }
        *next = Message::HoldMessage;
        return Q_SM_NEXT;
    }
    return show(txn, TEXT) ? Q_SM_NEXT : Q_SM_ERROR;
}

// Judges a message that needs no answer. A cancel or a timeout still means the display step is
// over, so both count as success here; any other code becomes the transaction's error through
// prompt::failed.
int msg_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS || r.code == QD_RESULT_CANCEL || r.code == QD_RESULT_TIMEOUT) {
        return Q_SM_NEXT;
    }
    return prompt::failed(txn, "Failure - Display Message", r);
}

// The two-minute hold of a message that the loop comes back to: the pause
// must really happen, or the loop would show the message over and over.
constexpr uint64_t kHoldMs = 120000;

// The pause is a machine of its own with the usual request, wait and read steps, so that
// message_machine can hang it in as the single state HoldMessage.
#define HOLD_STATES(S)                                                                                       \
    S(RequestHold, 1)                                                                                        \
    S(AwaitHold, 2)                                                                                          \
    S(ReadHold, 3)
Q_SM_STATES(Hold, HOLD_STATES)
#undef HOLD_STATES

int hold_request(void *data, uint64_t *) {
    // There is no capability check and no way round the pause here, unlike the display step. A
    // refused delay ends the machine with an error, and the caller can tell that no time has
    // passed.
    o_txn_t *txn = X(data);
    QD_result_t rc = QD_dev_delay(txn->device, kHoldMs, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Delay: %s", QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// A cancelled pause counts as finished, so the flow can go on before the two minutes are up. A
// timeout is not accepted here, although msg_result accepts one for the message itself.
int hold_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS || r.code == QD_RESULT_CANCEL) {
        return Q_SM_NEXT;
    }
    return prompt::failed(txn, "Failure - Delay", r);
}

Q_state_machine_t *hold_machine() {
    const char *d = "Waiting";
    Q_state_machine_t *sm = machine("Delay - V Long", Hold::name, Q_SM_FLAG_FLOW);
    add(sm, Hold::RequestHold, d, hold_request);
    add(sm, Hold::AwaitHold, d, wait_device);
    add(sm, Hold::ReadHold, d, hold_result);
    return sm;
}

// Builds the machine shared by all four message flows. The name serves both as the machine's name
// and as the description of its three display states, so it is what identifies the message while
// it runs.
template <int TEXT, bool HOLD> Q_state_machine_t *message_machine(const char *name) {
    Q_state_machine_t *sm = machine(name, Message::name, Q_SM_FLAG_FLOW);
    add(sm, Message::ShowMessage, name, msg_show<TEXT, HOLD>);
    add(sm, Message::AwaitMessage, name, wait_device);
    add(sm, Message::ReadMessage, name, msg_result);
    // Without HOLD the machine ends with ReadMessage, which is how the bad-credentials, failure
    // and retry messages avoid any pause.
    if (HOLD) {
        add_sub(sm, Message::HoldMessage, "Showing message", hold_machine());
    }
    return sm;
}

/* ---- the last result ---- */

int lr_restore(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The stored result is duplicated because lr_clear later replaces the transaction's result,
    // while last_result has to stay intact to be shown again. When there is no last result an
    // empty, case-insensitive dictionary is put in its place, so the states that follow read
    // missing fields and not a null dictionary.
    o_money_put_result(txn, txn->last_result != nullptr ? Q_hash_dict_duplicate(txn->last_result)
                                                        : Q_hash_dict_create(8, 75, Q_DICT_NOCASE));
    txn->outcome = txn->last_outcome;
    txn->result_code = txn->last_result_code;
    // The flag is up while the ShowResult sub-machine runs and is taken down in lr_clear, so code
    // reached from there can tell a repeated result from a new one.
    txn->showing_last = true;
    return Q_SM_NEXT;
}

int lr_clear(void *data, uint64_t *) {
    // Undoes lr_restore, so that the old outcome and code are not taken for those of the next
    // sale. The result becomes a fresh empty dictionary, not null.
    o_txn_t *txn = X(data);
    o_money_put_result(txn, Q_hash_dict_create(8, 75, Q_DICT_NOCASE));
    txn->outcome = O_OUTCOME_NONE;
    txn->result_code = 0;
    txn->showing_last = false;
    return Q_SM_NEXT;
}

/* ---- partial approval ---- */

int nsf_ask(void *data, uint64_t *next) {
    // Decides whether there is a partial approval to ask about. Q_SM_DONE ends the machine with
    // the sale left as it is, while every way that leads to Reverse gives the authorization back.
    o_txn_t *txn = X(data);
    const char *auth = o_money_answer_get(txn, "authamount");
    // Amounts are whole hundredths from here on. A missing or empty authamount counts as 0, and so
    // ends the machine as "nothing partial". A positive value alone triggers the question; it is
    // not compared with the requested amount.
    int64_t approved = Q_str_isempty(auth) ? 0 : Q_atofi100(auth);
    if (approved <= 0) {
        return Q_SM_DONE;
    }
    // A terminal that cannot ask for confirmation has no way to accept the smaller amount, so the
    // authorization is reversed without a question.
    if (!prompt::caps(txn, QD_CAP_CONFIRM)) {
        *next = PartialAuth::Reverse;
        return Q_SM_NEXT;
    }
    char text[64];
    // Splits the hundredths back into units and a two-digit rest: 2505 gives 25 and 05, shown as
    // "25.05". The zero padding matters, since without it the same amount would read "25.5".
    snprintf(text, sizeof text, "%s %lld.%02lld", o_get_display_message_merch(txn, TEXT_PARTIAL).c_str(),
             static_cast<long long>(approved / 100), static_cast<long long>(approved % 100));
    // The approved amount is in the text, while the amount first requested goes to the terminal as
    // a separate argument, also in hundredths. An absent amount is sent as 0.
    const char *amount = Q_hash_dict_get(txn->request, "amount");
    int64_t requested = Q_atofi100(Q_str_isempty(amount) ? "0" : amount);
    o_standalone_language_on_device(txn);
    if (QD_dev_confirm(txn->device, text, nullptr, o_get_trantype(txn), static_cast<uint64_t>(requested),
                       o_devices_event_done, txn) != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Partial Auth Prompt");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Only a successful prompt with a true "confirmed" keeps the partial approval. A "no", a cancel, a
// timeout or a device failure all return Q_SM_NEXT, which leads to Reverse, so the customer is
// never charged a part without a clear yes.
int nsf_answer(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS && Q_str_istrue(r.get("confirmed"))) {
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

/* ---- receipts ---- */

int pr_request(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Without a list the clerk cannot choose, so the choice is made here: both copies if the
    // terminal can print, none if it cannot.
    if (!prompt::caps(txn, QD_CAP_LIST)) {
        *next = prompt::caps(txn, QD_CAP_PRINT) ? PrintReceipt::PrintBoth : PrintReceipt::PrintNone;
        return Q_SM_NEXT;
    }
    o_standalone_language_on_device(txn);
    // The list keeps its own copies of the strings. That is needed because each c_str() below
    // belongs to a temporary string that is gone at the end of its statement.
    Q_list_str_t *items = Q_list_str_create(Q_LIST_STR_COPY);
    // The order of these ids is the meaning of the answer: pr_process reads the index of the
    // chosen line, with 0 for both, 1 for merchant, 2 for customer and 3 for none. Change both
    // places together.
    for (int id : {TEXT_BOTH, TEXT_MERCHANT, TEXT_CUSTOMER, TEXT_NONE}) {
        Q_list_str_add(items, o_get_display_message_merch(txn, id).c_str());
    }
    std::string title = o_get_display_message_merch(txn, TEXT_PRINT_RECEIPT);
    QD_result_t rc = QD_dev_select_from_list(txn->device, title.c_str(), items, o_devices_event_done, txn);
    // The list is destroyed before the return code is checked, so it is released on the error path
    // as well.
    Q_list_str_destroy(items);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Select From List: %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Turns the chosen list index into the next state. A cancel, timeout or failure of the prompt
// prints nothing and is left to prompt::not_done, whose return value decides how the machine goes
// on.
int pr_process(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        return prompt::not_done(txn, r, "Timeout printing receipt", "Failure - Select From List");
    }
    // The index comes as text and is compared as text. For "2" the next state is PrintCustomer;
    // "3", a missing index or anything unexpected falls through to PrintNone, so an unclear answer
    // does not use paper.
    const char *idx = r.get("idx");
    std::string i = idx != nullptr ? idx : "";
    *next = i == "0"   ? PrintReceipt::PrintBoth
            : i == "1" ? PrintReceipt::PrintMerchant
            : i == "2" ? PrintReceipt::PrintCustomer
                       : PrintReceipt::PrintNone;
    return Q_SM_NEXT;
}

// Gives "none" a state of its own, so that declining a receipt ends the machine with the same
// Q_SM_DONE as a printed copy.
int pr_none(void *, uint64_t *) {
    return Q_SM_DONE;
}

// A copy printed ends the choice; anything else asks again.
int post_printed(void *, int sub_status, uint64_t *next) {
    // The sub-machine's status is all that is looked at. With no paper, for example, the copy ends
    // in Q_SM_ERROR through post_error, and the clerk is back at the list and can load a roll or
    // pick none.
    if (sub_status == Q_SM_DONE) {
        return Q_SM_DONE;
    }
    *next = PrintReceipt::RequestSelection;
    return Q_SM_NEXT;
}

// Used after the screen is cleared. The receipt is already on paper by then, so the status of the
// clearing is ignored; passing on a failure would make post_printed ask again for a copy that was
// printed.
int post_done(void *, int, uint64_t *) {
    return Q_SM_DONE;
}

// Used after the no-paper message. Even when that message was shown without trouble no receipt
// came out, so the copy has to count as failed for post_printed to ask again.
int post_error(void *, int, uint64_t *) {
    return Q_SM_ERROR;
}

// Jumps over AwaitPrinting and DropPrinting when there is no display, since no request was started
// that they could wait for or read.
int copy_show(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (!prompt::caps(txn, QD_CAP_DISPLAY)) {
        *next = Copy::Print;
        return Q_SM_NEXT;
    }
    return show(txn, TEXT_PRINTING) ? Q_SM_NEXT : Q_SM_ERROR;
}

template <bool MERCH> int copy_print(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Both operands are strings of the transaction, so the reference binds to the stored receipt
    // itself and makes no copy. Being passed with its size, the text is not cut short at a zero
    // byte among printer control data.
    const std::string &text = MERCH ? txn->rcpt_merch : txn->rcpt_cust;
    QD_result_t rc = QD_dev_print(txn->device, text.data(), text.size(), o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Print: %s", QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Each accepted outcome names its next state, because ShowNoPaper and ClearScreen are alternatives
// and must not run one after the other. Running out of paper is the one print failure that gets
// its own message; the rest go through prompt::failed.
int copy_result(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS) {
        *next = Copy::ClearScreen;
        return Q_SM_NEXT;
    }
    if (r.code == QD_RESULT_NOPAPER) {
        *next = Copy::ShowNoPaper;
        return Q_SM_NEXT;
    }
    return prompt::failed(txn, "Failure - Print", r);
}

// One builder serves both copies: MERCH picks the receipt text, and printing is the description
// shown for the print states. The copy ends as done only by way of ClearScreen, which a successful
// print alone can reach.
template <bool MERCH> Q_state_machine_t *copy_machine(const char *name, const char *printing) {
    Q_state_machine_t *sm = machine(name, Copy::name, Q_SM_FLAG_FLOW);
    add(sm, Copy::ShowPrinting, "Showing printing message", copy_show);
    add(sm, Copy::AwaitPrinting, "Showing printing message", wait_device);
    add(sm, Copy::DropPrinting, "Showing printing message", drop_result);
    add(sm, Copy::Print, printing, copy_print<MERCH>);
    add(sm, Copy::AwaitPrint, printing, wait_device);
    add(sm, Copy::ReadPrint, printing, copy_result);
    add_sub(sm, Copy::ClearScreen, "Clearing screen", o_create_state_machine_clearscreen(), nullptr,
            post_done);
    add_sub(sm, Copy::ShowNoPaper, "Showing no paper message", o_create_state_machine_nopaper_msg(), nullptr,
            post_error);
    return sm;
}

// Without a display the jump goes to HoldTear and not to PrintCustomer, so the pause between the
// two copies is kept even when the clerk sees no message.
int tear_show(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (!prompt::caps(txn, QD_CAP_DISPLAY)) {
        *next = PrintBoth::HoldTear;
        return Q_SM_NEXT;
    }
    return show(txn, TEXT_TEAR) ? Q_SM_NEXT : Q_SM_ERROR;
}

} // namespace

Q_state_machine_t *o_create_state_machine_bad_credentials(void) {
    return message_machine<TEXT_BAD_CREDENTIALS, false>("Display Bad Credentials");
}

// This machine carries the same name as the general failure machine below; they differ in their
// text and in the hold, which only this one has.
Q_state_machine_t *o_create_state_machine_perms_error(void) {
    return message_machine<TEXT_PERMISSION, true>("Display Failure Message");
}

Q_state_machine_t *o_create_state_machine_standalone_failure(void) {
    return message_machine<TEXT_ERROR, false>("Display Failure Message");
}

Q_state_machine_t *o_create_state_machine_standalone_busy(void) {
    return message_machine<TEXT_PLEASE_RETRY, false>("Display Retry Message");
}

Q_state_machine_t *o_create_state_machine_last_tran_result(void) {
    const char *d = "Showing Last Transaction Result";
    Q_state_machine_t *sm = machine(d, LastResult::name, Q_SM_FLAG_FLOW);
    add(sm, LastResult::Restore, d, lr_restore);
    // The normal end-of-transaction machine does the showing. It works on the transaction's
    // current result, which is why Restore has to come before it and Clear after it.
    add_sub(sm, LastResult::ShowResult, d, o_create_state_machine_txndone());
    add(sm, LastResult::Clear, d, lr_clear);
    return sm;
}

Q_state_machine_t *o_create_state_machine_nsf(void) {
    Q_state_machine_t *sm = machine("Confirm Partial Auth", PartialAuth::name, Q_SM_FLAG_FLOW);
    add(sm, PartialAuth::AskPartial, "Checking for Partial Auth", nsf_ask);
    add(sm, PartialAuth::AwaitPartial, "Waiting for partial auth confirmation", wait_device);
    add(sm, PartialAuth::ReadPartial, "Processing partial auth confirmation", nsf_answer);
    // Reverse stands last so that ReadPartial runs into it unless the clerk confirmed. Accepting
    // leaves through Q_SM_DONE before this state is reached.
    add_sub(sm, PartialAuth::Reverse, "Reversing authorization", o_create_state_machine_reversal());
    return sm;
}

Q_state_machine_t *o_create_state_machine_standalone_print_receipt_merch(void) {
    return copy_machine<true>("Print Receipt - Merchant", "Printing merchant receipt");
}

Q_state_machine_t *o_create_state_machine_standalone_print_receipt_cust(void) {
    return copy_machine<false>("Print Receipt - Customer", "Printing customer receipt");
}

Q_state_machine_t *o_create_state_machine_standalone_print_receipt_both(void) {
    const char *d = "Printing merchant and customer receipt";
    Q_state_machine_t *sm = machine("Print Receipt - Both", PrintBoth::name, Q_SM_FLAG_FLOW);
    add_sub(sm, PrintBoth::PrintMerchant, d, o_create_state_machine_standalone_print_receipt_merch());
    add(sm, PrintBoth::ShowTear, "Showing tear message", tear_show);
    add(sm, PrintBoth::AwaitTear, "Showing tear message", wait_device);
    add(sm, PrintBoth::DropTear, "Showing tear message", drop_result);
    // The two seconds give the clerk time to tear off the merchant copy before the customer copy
    // starts to come out.
    add_sub(sm, PrintBoth::HoldTear, d, o_create_state_machine_delay_2s());
    add_sub(sm, PrintBoth::PrintCustomer, "Printing merchant receipt",
            o_create_state_machine_standalone_print_receipt_cust());
    return sm;
}

// The three printing states share post_printed, so they all either finish the machine or lead back
// to RequestSelection. The clerk may therefore choose differently on each attempt, for instance a
// single copy after both have failed.
Q_state_machine_t *o_create_state_machine_standalone_print_receipt(void) {
    Q_state_machine_t *sm = machine("Print Receipt", PrintReceipt::name, Q_SM_FLAG_FLOW);
    add(sm, PrintReceipt::RequestSelection, "Requesting selection", pr_request);
    add(sm, PrintReceipt::AwaitSelection, "Waiting for selection", wait_device);
    add(sm, PrintReceipt::ReadSelection, "Processing selection", pr_process);
    add_sub(sm, PrintReceipt::PrintBoth, "Printing merchant and customer receipt",
            o_create_state_machine_standalone_print_receipt_both(), nullptr, post_printed);
    add_sub(sm, PrintReceipt::PrintMerchant, "Printing merchant receipt",
            o_create_state_machine_standalone_print_receipt_merch(), nullptr, post_printed);
    add_sub(sm, PrintReceipt::PrintCustomer, "Printing customer receipt",
            o_create_state_machine_standalone_print_receipt_cust(), nullptr, post_printed);
    add(sm, PrintReceipt::PrintNone, "Not printing receipts", pr_none);
    return sm;
}
