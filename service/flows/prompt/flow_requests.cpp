// Requests that only ask the cardholder something, with no payment: a
// yes/no confirmation (reqconfirm), an input (reqinput: phone or invoice
// number, ZIP, tip, amount, e-mail, or a choice from a list) and a
// signature (reqsignature).  The answer goes back under "o_"-prefixed
// result keys with SUCCESS.
#include "flows/prompt/prompt_util.h"

#include "gui/gui_bridge.h"

#include <corlane/list.h>
#include <corlane/text.h>

#include <cstdlib>
#include <string>

namespace {

#define REQ_INPUT_STATES(S)                                                                                  \
    S(Choose, 1)                                                                                             \
    S(AskPhoneOnGui, 2)                                                                                      \
    S(AskOnDevice, 3)                                                                                        \
    S(AskTip, 4)                                                                                             \
    S(AskFromList, 5)
// The states after Choose are alternatives, not a sequence: input_choose picks one of them by
// writing its id to next.
Q_SM_STATES(ReqInput, REQ_INPUT_STATES)
#undef REQ_INPUT_STATES

#define REQ_INPUT_DEVICE_STATES(S)                                                                           \
    S(Request, 1)                                                                                            \
    S(AwaitInput, 2)                                                                                         \
    S(ReadInput, 3)
Q_SM_STATES(ReqInputDevice, REQ_INPUT_DEVICE_STATES)
#undef REQ_INPUT_DEVICE_STATES

#define REQ_INPUT_LIST_STATES(S)                                                                             \
    S(RequestSelection, 1)                                                                                   \
    S(AwaitSelection, 2)                                                                                     \
    S(ReadSelection, 3)
Q_SM_STATES(ReqInputList, REQ_INPUT_LIST_STATES)
#undef REQ_INPUT_LIST_STATES

#define REQ_PHONE_GUI_STATES(S)                                                                              \
    S(ShowPage, 1)                                                                                           \
    S(AwaitPage, 2)
Q_SM_STATES(ReqPhoneGui, REQ_PHONE_GUI_STATES)
#undef REQ_PHONE_GUI_STATES

#define REQ_SIGNATURE_STATES(S)                                                                              \
    S(Request, 1)                                                                                            \
    S(AwaitSignature, 2)                                                                                     \
    S(ReadSignature, 3)
Q_SM_STATES(ReqSignature, REQ_SIGNATURE_STATES)
#undef REQ_SIGNATURE_STATES

using namespace ordanel::flow::prompt;
using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

// This number is compared with what o_get_inputtype returns. It must not be mixed up with the type
// in input_choose, where 4 leads to the tip.
constexpr int INPUT_TERMINAL_AMOUNT = 4;

// With O_FLAG_GUIONLY set, a terminal that is present still counts as absent.
bool on_terminal(const o_txn_t *txn) {
    return txn->device != nullptr && (txn->flags & O_FLAG_GUIONLY) == 0;
}

// The result is the same for every caller, but the caller picks how its state ends: the list
// request stops with an error, while the other requests end done.
int not_supported(o_txn_t *txn, const char *text, int status) {
    o_txn_set_result(txn, O_ERR_ACTION_NOT_SUPPORTED, "%s", text);
    return status;
}

// A null key gives a success without any data, which is how an empty answer is reported. With a
// key, a null value is stored as an empty string, so the key is there in any case.
int answered(o_txn_t *txn, const char *key, const char *value) {
    if (key != nullptr) {
        Q_hash_dict_insert(txn->result, key, value != nullptr ? value : "");
    }
    o_txn_set_result(txn, O_ERR_SUCCESS, "Response received");
    return Q_SM_NEXT;
}

/* ---- "Request confirmation" ---- */

int confirm_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!caps(txn, QD_CAP_CONFIRM)) {
        return not_supported(txn, "Device is not confirm capable", Q_SM_DONE);
    }
    // The two zeros stand where the payment prompts pass the transaction type and the amount,
    // since no payment is involved here.
    QD_result_t rc = QD_dev_confirm(txn->device, req(txn, "o_message"), req(txn, "o_long_message"), 0, 0,
                                    o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Confirmation", rc);
}

int confirm_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS:
        // A "no" is a valid answer and ends with SUCCESS, unlike in the payment prompts, where it
        // cancels. The caller has to read "o_confirmed" and not only the result code.
        return answered(txn, "o_confirmed", Q_str_istrue(r.get("confirmed")) ? "yes" : "no");
    case QD_RESULT_CANCEL:
        // Pressing cancel is kept apart from answering "no": it gives no "o_confirmed" and goes
        // through canceled.
        return canceled(txn);
    default:
        // A time-out has no text of its own here.
        return failed(txn, "Failure - Confirmation", r);
    }
}

/* ---- "Request input" ---- */

int input_choose(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    int type = o_inputtype_from_str(req(txn, "o_inputtype"));
    bool terminal = on_terminal(txn);
    switch (type) {
    // This is the only type that can be answered without a terminal; it then goes to the phone
    // page of the GUI.
    case 1:
        *next = terminal ? ReqInput::AskOnDevice : ReqInput::AskPhoneOnGui;
        return Q_SM_NEXT;
    // These five types share the need for a terminal and then part: 4 goes to the tip, 7 to the
    // list, and 2, 3 and 5 to the plain input.
    case 2:
    case 3:
    case 5:
    case 4:
    case 7:
        if (!terminal) {
            o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Input type not supported by GUI");
            return Q_SM_ERROR;
        }
        *next = type == 4 ? ReqInput::AskTip : type == 7 ? ReqInput::AskFromList : ReqInput::AskOnDevice;
        return Q_SM_NEXT;
    // Type 6 also needs a terminal but reports O_ERR_INVALID_PARAM where the group above reports
    // O_ERR_DEVICE_ERROR. Joining the cases would change the code that callers see.
    case 6:
        if (!terminal) {
            o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Input type only supported on device");
            return Q_SM_ERROR;
        }
        *next = ReqInput::AskOnDevice;
        return Q_SM_NEXT;
    default:
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Unsupported or unknown input type");
        return Q_SM_ERROR;
    }
}

/* ---- "Request input - device" ---- */

int input_device_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!caps(txn, QD_CAP_FREEFORM)) {
        return not_supported(txn, "Device cannot request input", Q_SM_DONE);
    }
    int type = o_get_inputtype(txn);
    // Zero means that there is no terminal input type for this request, so it is refused before
    // the terminal is asked.
    if (type == 0) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Unsupported or unknown device input type");
        return Q_SM_ERROR;
    }
    QD_result_t rc = QD_dev_input(txn->device, type, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Input", rc);
}

int input_device_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS: {
        const char *input = r.get("input");
        // An empty entry is still a success, but "o_input" is not written. Callers have to test
        // for the key rather than rely on the result code.
        if (Q_str_isempty(input)) {
            return answered(txn, nullptr, nullptr);
        }
        // The type is worked out again from the transaction, so it must not change between request
        // and answer. For an amount, "1250" is read as 1250 cents and returned as "12.50"; text
        // without leading digits is read as zero.
        if (o_get_inputtype(txn) == INPUT_TERMINAL_AMOUNT) {
            // Cents from the terminal, written as money (the sign apart).
            return answered(txn, "o_input", money(strtoll(input, nullptr, 10)).c_str());
        }
        return answered(txn, "o_input", input);
    }
    default:
        return not_done(txn, r, "Timeout requesting input", "Failure - Input");
    }
}

/* ---- the list ("Print Receipt") ---- */

// The items between "|"; an empty item keeps its place so the index the
// terminal answers is the caller's.  None when every item is empty.
Q_list_str_t *split_items(const char *text) {
    // The caller owns the returned list and has to destroy it. "A||B" gives three items with an
    // empty one in the middle, so B stays third.
    Q_list_str_t *l = Q_list_str_create(0);
    std::string s = text;
    bool any = false;
    size_t from = 0;
    while (true) {
        // The last piece has no bar after it and ends the loop once it is added. For "A|" the next
        // search starts at the end of the string, which is allowed, and adds an empty second item.
        size_t bar = s.find('|', from);
        std::string item = s.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        any = any || !item.empty();
        Q_list_str_add(l, item.c_str());
        if (bar == std::string::npos) {
            break;
        }
        from = bar + 1;
    }
    // The list is destroyed here when it has no text at all, so a caller that gets null has
    // nothing to release.
    if (!any) {
        Q_list_str_destroy(l);
        return nullptr;
    }
    return l;
}

int list_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!caps(txn, QD_CAP_LIST)) {
        return not_supported(txn, "Device cannot request list selection", Q_SM_ERROR);
    }
    const char *list = req(txn, "o_inputlist");
    if (Q_str_isempty(list)) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Missing param `o_inputlist`");
        return Q_SM_ERROR;
    }
    const char *message = req(txn, "o_message");
    if (Q_str_isempty(message)) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Missing param `o_message`");
        return Q_SM_ERROR;
    }
    Q_list_str_t *items = split_items(list);
    // A text such as "||" is not empty and passes the earlier check, but it holds no usable item
    // and is caught here.
    if (items == nullptr) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Param `o_inputlist` is empty");
        return Q_SM_ERROR;
    }
    // The list is destroyed as soon as this call returns, accepted or not, so nothing may refer to
    // it while the selection is pending.
    QD_result_t rc = QD_dev_select_from_list(txn->device, message, items, o_devices_event_done, txn);
    Q_list_str_destroy(items);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Select From List", rc);
}

int list_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS) {
        // What goes back is the index of the chosen item, not its text. Without an index the
        // request still succeeds, but "o_input" is left out.
        const char *idx = r.get("idx");
        return answered(txn, Q_str_isempty(idx) ? nullptr : "o_input", idx);
    }
    return not_done(txn, r, "Timeout requesting input", "Failure - Select From List");
}

/* ---- "Request phone number - GUI" ---- */

int phone_show(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The flag is cleared before the page is shown. Otherwise an answer left from an earlier page
    // could satisfy phone_wait at once, and clearing it afterwards could lose a quick new answer.
    txn->gui_answered = false;
    o_gui_show_phone(o_devices_wait_for_gui, txn);
    return Q_SM_NEXT;
}

int phone_wait(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Both conditions have to hold: an answer that belongs to another kind of page does not count
    // as the phone number, and the state goes on waiting.
    if (!txn->gui_answered || o_gui_entry_type() != O_GUI_ENTRY_PHONE) {
        return Q_SM_WAIT;
    }
    Q_hash_dict_t *entry = o_gui_entry_data();
    // The page is replaced before the entry is judged, so the phone page is gone whether the
    // number is usable or not.
    o_gui_show_status();
    std::string input =
        entry != nullptr && Q_hash_dict_get(entry, "input") != nullptr ? Q_hash_dict_get(entry, "input") : "";
    // The number was copied into a string of its own above, because the entry it came from ends
    // here.
    Q_hash_dict_destroy(entry);
    // A missing entry, a missing "input" and an empty one all arrive here as an empty string.
    // Unlike an empty terminal input, this is an error.
    if (input.empty()) {
        // No number is a failed request, whatever code it carries.
        o_txn_set_result(txn, O_ERR_FAILURE2, "Phone number missing");
        return Q_SM_ERROR;
    }
    return answered(txn, "o_input", input.c_str());
}

/* ---- "Request signature" ---- */

int signature_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!caps(txn, QD_CAP_SIGNATURE)) {
        return not_supported(txn, "Device is not signature capable", Q_SM_DONE);
    }
    QD_result_t rc = QD_dev_signature(txn->device, o_devices_event_done, txn);
    return rc == QD_RESULT_SUCCESS ? Q_SM_NEXT : refused(txn, "Request Failure - Signature", rc);
}

int signature_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        return not_done(txn, r, "Timeout requesting signature", "Failure - Signature");
    }
    // The image is passed on as the terminal gave it. If there is none, an empty "o_signature" is
    // stored, so the key is present after every success.
    const char *image = r.get("image");
    Q_hash_dict_insert(txn->result, "o_signature", image != nullptr ? image : "");
    o_txn_set_result(txn, O_ERR_SUCCESS, "Signature returned");
    return Q_SM_NEXT;
}

} // namespace

Q_state_machine_t *o_create_state_machine_reqconfirm(void) {
    return three_states(O_STAGE_CONFIRM, "Request confirmation", "Requesting confirmation",
                        "Waiting for confirmation", "Processing confirmation", confirm_request,
                        confirm_process);
}

Q_state_machine_t *o_create_state_machine_reqinput(void) {
    const char *d = "Requesting input";
    Q_state_machine_t *sm = machine("Request input", ReqInput::name, Q_SM_FLAG_FLOW, O_STAGE_INPUT);
    // A further kind of input needs three things: a state in REQ_INPUT_STATES, a branch in
    // input_choose that selects it, and a machine added here with sub_end like the others.
    add(sm, ReqInput::Choose, O_STAGE_INPUT, d, input_choose);
    add_sub(sm, ReqInput::AskPhoneOnGui, O_STAGE_INPUT, "Requesting phone number",
            o_create_state_machine_reqphonenum_gui(), nullptr, sub_end);
    add_sub(sm, ReqInput::AskOnDevice, d, o_create_state_machine_reqinput_device(), nullptr, sub_end);
    add_sub(sm, ReqInput::AskTip, d, o_create_state_machine_tip_standalone(), nullptr, sub_end);
    add_sub(sm, ReqInput::AskFromList, d, o_create_state_machine_reqinput_list_device(), nullptr, sub_end);
    return sm;
}

Q_state_machine_t *o_create_state_machine_reqinput_device(void) {
    const char *d = "Requesting input";
    Q_state_machine_t *sm =
        machine("Request input - device", ReqInputDevice::name, Q_SM_FLAG_FLOW, O_STAGE_INPUT);
    // Request and ReadInput share nothing but the transaction; the state between them holds the
    // machine until the terminal has answered.
    add(sm, ReqInputDevice::Request, O_STAGE_INPUT, d, input_device_request);
    add(sm, ReqInputDevice::AwaitInput, O_STAGE_INPUT, d, wait_device);
    add(sm, ReqInputDevice::ReadInput, d, input_device_process);
    return sm;
}

// The machine bears the receipt flow's description, as callers know it.
Q_state_machine_t *o_create_state_machine_reqinput_list_device(void) {
    Q_state_machine_t *sm = machine("Print Receipt", ReqInputList::name, Q_SM_FLAG_FLOW);
    add(sm, ReqInputList::RequestSelection, "Requesting selection", list_request);
    add(sm, ReqInputList::AwaitSelection, "Waiting for selection", wait_device);
    add(sm, ReqInputList::ReadSelection, "Processing selection", list_process);
    return sm;
}

Q_state_machine_t *o_create_state_machine_reqphonenum_gui(void) {
    const char *d = "Requesting phone number";
    Q_state_machine_t *sm =
        machine("Request phone number - GUI", ReqPhoneGui::name, Q_SM_FLAG_FLOW, O_STAGE_INPUT);
    // The cleanup machine is only needed to set up the ShowPage state. This function gives up its
    // own hold right after the add, so cm must not be used below that.
    Q_state_machine_t *cm = o_create_state_machine_cleanup_gui();
    add(sm, ReqPhoneGui::ShowPage, O_STAGE_INPUT, d, phone_show, cm);
    Q_state_machine_destroy(cm);
    // Two states are enough here because phone_wait both waits for the page and reads its answer;
    // there is no terminal result to take.
    add(sm, ReqPhoneGui::AwaitPage, O_STAGE_INPUT, d, phone_wait);
    return sm;
}

Q_state_machine_t *o_create_state_machine_reqsignature(void) {
    const char *d = "Requesting signature";
    Q_state_machine_t *sm =
        machine("Request signature", ReqSignature::name, Q_SM_FLAG_FLOW, O_STAGE_SIGNATURE);
    add(sm, ReqSignature::Request, O_STAGE_SIGNATURE, d, signature_request);
    add(sm, ReqSignature::AwaitSignature, O_STAGE_SIGNATURE, d, wait_device);
    add(sm, ReqSignature::ReadSignature, d, signature_process);
    return sm;
}
