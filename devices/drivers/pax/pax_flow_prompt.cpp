// Prompts on a PAX terminal: free input ("A36"/"A37", by input type), the
// amount selection ("A06"/"A07"), whose "OTHER" button asks for an amount
// through the input, the card class buttons, a yes/no confirmation
// ("A56"/"A57"), printing ("A60"), the remove-card prompt ("A44"), text on
// the screen ("A10") and the reboot ("A26").  Amounts are answered in cents, as
// every caller reads them.
#include "pax/pax_int.h"

#include <corlane/list.h>
#include <corlane/text.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using qd::kit::add;
using qd::kit::add_sub;

// The states of the select-amount machine.
#define PAX_SELECT_AMOUNT_STATES(S)                                                                          \
    S(START, 1)                                                                                              \
    S(SEND, 2)                                                                                               \
    S(PROCESS, 3)                                                                                            \
    S(CUSTOM_AMOUNT, 4)
// Runs the terminal's dialogs with the customer, mostly as pairs of a step that sends a request
// and a step that waits for its answer. The callers' wishes come from the device's state table,
// and the answers go into the result as text. take_answer does the common part of receiving, with
// final_answer and take_choice built on it for requests that need no data and for button presses.
// The amount selection and the reboot are longer machines that use the input flow and the display
// flow as sub-flows and change the state table before these read it.
Q_SM_STATES(pax_select_amount, PAX_SELECT_AMOUNT_STATES)
#undef PAX_SELECT_AMOUNT_STATES

// The states of the reboot machine.
#define PAX_REBOOT_STATES(S)                                                                                 \
    S(DISPLAY, 1)                                                                                            \
    S(WAIT, 2)                                                                                               \
    S(SEND, 3)                                                                                               \
    S(PROCESS, 4)
Q_SM_STATES(pax_reboot, PAX_REBOOT_STATES)
#undef PAX_REBOOT_STATES

constexpr uint64_t PROMPT_TIMEOUT_MS = 150000;
// Waits on the customer to choose, confirm or take the card out.
constexpr uint64_t SELECT_TIMEOUT_MS = 600000;
constexpr uint64_t PRINT_TIMEOUT_MS = 90000;
// Counted in bytes. Text over these bounds is cut before it is sent.
constexpr size_t CONFIRM_TITLE_MAX = 32, CONFIRM_TEXT_MAX = 3072, PRINT_MAX = 4000;
// Answers over this length are refused. The longest input a row below allows is 32 characters.
constexpr size_t INPUT_MAX = 63;
// The request has four buttons; the fourth is kept for "OTHER" or "NO".
constexpr size_t AMOUNT_BUTTONS = 3;

// Input types and the amount selection's kinds.
constexpr uint64_t INPUT_AMOUNT = 4, INPUT_CASHBACK = 5, INPUT_TIP = 6;
constexpr uint64_t SELECT_PERCENT = 1;

// Message ids.
constexpr int MSG_NO = 16, MSG_TIP_PERCENT = 18, MSG_CASHBACK_AMOUNT = 20, MSG_OTHER = 24,
              MSG_PLEASE_REMOVE_CARD = 44, MSG_SELECT_PAYMENT_TYPE = 45;

// One kind of free input: the prompt's message id and the three numbers that go into the request
// just as they stand here.
struct InputType {
    uint64_t type;
    int msg; // 0: "Input"
    int kind, min, max;
};
// Looked up by PAX_INPUT_TYPE. The three money inputs share kind 4; a zip code, for example, is
// kind 0 with 5 to 9 characters.
const InputType INPUT_TYPES[] = {
    {1, 87, 6, 1, 11}, // ENTER PHONE NUMBER
    {2, 90, 0, 1, 32}, // ENTER INVOICE NUMBER
    {3, 85, 0, 5, 9},  // ENTER ZIP CODE
    {4, 71, 4, 1, 32}, // ENTER AMOUNT
    {5, 20, 4, 1, 32}, // CASHBACK AMOUNT
    {6, 19, 4, 1, 32}, // TIP AMOUNT
    {7, 89, 0, 1, 32}, // ENTER EMAIL
};
// Used for a type that has no row: the prompt "Input" with 1 to 32 characters.
const InputType OTHER_INPUT = {0, 0, 0, 1, 32};

// A missing message becomes empty text, since a std::string must not be built from a null pointer.
std::string msg(int id) {
    const char *t = QD_msg_to_string(0, id);
    return t != nullptr ? t : "";
}

// ---- input ----

// The answer to command once it came and passed the common checks (what
// names the request in their errors): Q_SM_WAIT until it comes, Q_SM_ERROR
// with the result set, else Q_SM_NEXT with *out the caller's to destroy.
int take_answer(QD_t *h, const char *command, const char *what, Q_parser_t **out) {
    Q_parser_t *p = QD_dev_pax_get_response(h, command);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    // The timer is stopped before this check, so it cannot fire for a request whose answer has
    // come but failed. On failure the parser is destroyed here and *out is not set.
    if (!QD_dev_pax_process_generic_response(h, p, what)) {
        Q_parser_destroy(p);
        return Q_SM_ERROR;
    }
    *out = p;
    return Q_SM_NEXT;
}

// An answer that ends the operation once it passed the common checks.
int final_answer(QD_t *h, const char *command, const char *what) {
    // Must start as null: while waiting and after an error there is no parser to hand out, and the
    // destroy call below gets this value as it is.
    Q_parser_t *p = nullptr;
    int r = take_answer(h, command, what, &p);
    Q_parser_destroy(p);
    // Waiting and errors pass through unchanged; only a good answer turns into the end of the
    // flow.
    return r == Q_SM_NEXT ? Q_SM_DONE : r;
}

// The customer's choice: the answer's first field as a number.
int take_choice(QD_t *h, const char *command, const char *what, uint64_t *n) {
    Q_parser_t *p = nullptr;
    int r = take_answer(h, command, what, &p);
    if (r != Q_SM_NEXT) {
        return r;
    }
    std::string field = paxd::take_field(p, nullptr);
    Q_parser_destroy(p);
    // An empty or missing field fails here as well. Whether the number belongs to a button that
    // was shown is for the caller to check, as that differs from one request to the next.
    if (!Q_str_to_uint64(field.c_str(), n)) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "%s request failed: Could not determine selection",
                              what);
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int input_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    uint64_t type = paxd::get_uint(h, PAX_INPUT_TYPE);
    if (type == 0) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Missing input type");
        return Q_SM_ERROR;
    }
    // Starts from the fallback, so a type without a row is still asked for instead of being
    // refused. Type 0 stands for no type set and never gets here.
    InputType t = OTHER_INPUT;
    for (const InputType &row : INPUT_TYPES) {
        if (row.type == type) {
            t = row;
        }
    }
    // Type 3, for example, sends its prompt followed by "0", "5" and "9", then two empty fields
    // and "1".
    std::string data = paxd::fields({t.msg != 0 ? msg(t.msg) : "Input", std::to_string(t.kind),
                                     std::to_string(t.min), std::to_string(t.max), "", "", "1"});
    QD_dev_pax_send(h, "A36", data.data(), data.size(), PROMPT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int input_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = nullptr;
    if (int r = take_answer(h, "A37", "Input", &p); r != Q_SM_NEXT) {
        return r;
    }
    // Takes everything left of the answer, not a single field.
    std::string input(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    if (input.size() > INPUT_MAX) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to read input");
        return Q_SM_ERROR;
    }
    // Confirming an amount without typing one means zero. Other types, cashback and tip among
    // them, keep the empty answer.
    if (input.empty() && paxd::get_uint(h, PAX_INPUT_TYPE) == INPUT_AMOUNT) {
        input = "0";
    }
    paxd::put_result(h, "input", input);
    return Q_SM_DONE;
}

// ---- select amount ----

const Q_list_u64_t *amounts(QD_t *h) {
    // Null when the caller set no list, so the result has to be checked before use.
    return static_cast<const Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(paxd::st(h), PAX_AMOUNTS));
}

// Nothing to offer: the customer may still type an amount when allowed.
int no_buttons(QD_t *h, const char *why, uint64_t *next) {
    // Jumping to CUSTOM_AMOUNT passes over SEND and PROCESS, so no buttons are shown. Without
    // permission for other amounts the caller's reason becomes the error.
    if (paxd::get_bool(h, PAX_ALLOW_OTHER)) {
        *next = pax_select_amount::CUSTOM_AMOUNT;
        return Q_SM_NEXT;
    }
    QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "%s", why);
    return Q_SM_ERROR;
}

// A list with no amount to show goes straight to the typed amount when
// other amounts are allowed.
int select_start(void *d, uint64_t *next) {
    QD_t *h = paxd::dev(d);
    const Q_list_u64_t *list = amounts(h);
    size_t n = list != nullptr ? Q_list_u64_count(list) : 0;
    if (n == 0) {
        return no_buttons(h, "No amounts specified", next);
    }
    // Only amounts that would get a button count. For the list 0, 0, 0, 20 shown is 3 and zeros is
    // 3, so it is treated as a list without amounts even though a fourth entry is not zero. The
    // list 0, 10 passes, and its zero gets a button too.
    size_t shown = std::min(n, AMOUNT_BUTTONS), zeros = 0;
    for (size_t i = 0; i < shown; ++i) {
        uint64_t a = 0;
        Q_list_u64_get(list, i, &a);
        zeros += a == 0 ? 1 : 0;
    }
    if (zeros == shown) {
        return no_buttons(h, "All amounts cannot be 0", next);
    }
    return Q_SM_NEXT;
}

int select_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const Q_list_u64_t *list = amounts(h);
    // The list is not checked for null here because select_start has already turned away a missing
    // or empty one.
    size_t n = Q_list_u64_count(list);
    size_t shown = std::min(n, AMOUNT_BUTTONS);
    bool percent = paxd::get_uint(h, PAX_SELECT_TYPE) == SELECT_PERCENT;
    std::string buttons[AMOUNT_BUTTONS + 1];
    for (size_t i = 0; i < shown; ++i) {
        uint64_t a = 0;
        Q_list_u64_get(list, i, &a);
        // 15 is shown as "15%" for percentages and as "$15" for money. Money amounts in the list
        // are whole units, not cents.
        buttons[i] = (percent ? "" : "$") + std::to_string(a) + (percent ? "%" : "");
    }
    // The extra button comes right after the last amount, so its number depends on the list: with
    // two amounts it is button 3, with three it is button 4. A list of more than three amounts
    // shows the first three and gets no extra button.
    if (n <= AMOUNT_BUTTONS) {
        buttons[shown] = msg(paxd::get_bool(h, PAX_ALLOW_OTHER) ? MSG_OTHER : MSG_NO);
    }
    std::string data = paxd::fields({msg(percent ? MSG_TIP_PERCENT : MSG_CASHBACK_AMOUNT), buttons[0],
                                     buttons[1], buttons[2], buttons[3], "", "1"});
    QD_dev_pax_send(h, "A06", data.data(), data.size(), PROMPT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int select_process(void *d, uint64_t *next) {
    QD_t *h = paxd::dev(d);
    uint64_t button = 0;
    if (int r = take_choice(h, "A07", "Select amount", &button); r != Q_SM_NEXT) {
        return r;
    }
    // Buttons are numbered from 1, and 4 is the highest the request can show.
    if (button < 1 || button > AMOUNT_BUTTONS + 1) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Invalid amount selected");
        return Q_SM_ERROR;
    }
    const Q_list_u64_t *list = amounts(h);
    uint64_t a = 0;
    // A number past the end of the list is the extra button. With two amounts, button 3 asks for
    // index 2, the lookup fails and the code below decides. Button 4 is kept out by the first
    // test, or a fourth entry that was not shown could be picked.
    if (button <= AMOUNT_BUTTONS && list != nullptr && Q_list_u64_get(list, button - 1, &a)) {
        // A percentage as it is; a money button's whole units in cents.
        bool percent = paxd::get_uint(h, PAX_SELECT_TYPE) == SELECT_PERCENT;
        // Money button 20 is answered as "2000" under "amount", percentage 15 as "15" under
        // "percent".
        paxd::put_result(h, percent ? "percent" : "amount", std::to_string(percent ? a : a * 100));
        return Q_SM_DONE;
    }
    // Without permission for other amounts the extra button was labelled "NO", so pressing it is a
    // cancel.
    if (!paxd::get_bool(h, PAX_ALLOW_OTHER)) {
        QD_dev_pax_set_result(h, QD_RESULT_CANCEL, "Canceled");
        return Q_SM_ERROR;
    }
    *next = pax_select_amount::CUSTOM_AMOUNT;
    return Q_SM_NEXT;
}

bool custom_pre(void *d, int *, uint64_t *) {
    QD_t *h = paxd::dev(d);
    bool percent = paxd::get_uint(h, PAX_SELECT_TYPE) == SELECT_PERCENT;
    // The input sub-flow reads its type from the state table, so it has to be set before that flow
    // starts. The type chooses the prompt: tip after percentages, cashback otherwise.
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_INPUT_TYPE, percent ? INPUT_TIP : INPUT_CASHBACK);
    return true;
}

// The typed amount is money text ("12", "12.50"): answered in cents.
int custom_post(void *d, int sub_status, uint64_t *) {
    QD_t *h = paxd::dev(d);
    if (sub_status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    const char *typed = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "input") : nullptr;
    int64_t cents = 0;
    // Two decimal places are kept, so "12" gives 1200 and "12.50" gives 1250. Negative amounts are
    // refused like text that is not a number.
    bool ok = typed != nullptr && Q_atofi_prec_ex(typed, 2, &cents) && cents >= 0;
    // The answer is the amount, never the text it was read from.
    if (h->result_dict != nullptr) {
        Q_hash_dict_remove(h->result_dict, "input");
    }
    if (!ok) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to read input");
        return Q_SM_ERROR;
    }
    // Even after a percentage selection the typed value is money, so it goes under "amount" and
    // not under "percent". Callers can tell the two apart by the key.
    paxd::put_result(h, "amount", std::to_string(cents));
    return Q_SM_DONE;
}

// ---- card class ----

struct CardClass {
    // A single bit, so that PAX_CARD_CLASS can hold several classes in one number.
    uint64_t bit;
    const char *label;
};
// Offered in this order; gift only when credit is not.
const CardClass CARD_CLASSES[] = {
    {1, "CREDIT"}, {16, "GIFT"}, {2, "DEBIT"}, {4, "EBT CASH"}, {8, "EBT FOOD"},
};
constexpr uint64_t CLASS_CREDIT = 1, CLASS_GIFT = 16;
// Four buttons are enough for the five classes because gift gives way to credit: either credit or
// gift is offered, plus at most the other three.
constexpr size_t CLASS_BUTTONS = 4;

// Gives the list's destroy function the void pointer signature that the state table asks for.
void list_free(void *p) {
    Q_list_u64_destroy(static_cast<Q_list_u64_t *>(p));
}

int class_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    uint64_t classes = paxd::get_uint(h, PAX_CARD_CLASS);
    if (classes == 0) {
        QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "No card classes specified");
        return Q_SM_ERROR;
    }
    // True when exactly one bit is set, as zero is already excluded: 4 & 3 is 0, while 6 & 5 is 4.
    // With one class there is nothing to ask, so it is answered at once, and Q_SM_DONE from the
    // send step ends the flow without a request.
    if ((classes & (classes - 1)) == 0) {
        paxd::put_result(h, "cardclass", std::to_string(classes));
        return Q_SM_DONE;
    }
    // Keeps the bit behind each button in the order shown, since a button's number does not tell
    // the class. For classes 19 (credit 1, debit 2, gift 16) the buttons are CREDIT and DEBIT and
    // the list is 1, 2, so button 2 means debit.
    Q_list_u64_t *offered = Q_list_u64_create();
    std::string buttons[CLASS_BUTTONS];
    size_t n = 0;
    for (const CardClass &c : CARD_CLASSES) {
        bool skip = c.bit == CLASS_GIFT && (classes & CLASS_CREDIT) != 0;
        if ((classes & c.bit) == 0 || skip || n == CLASS_BUTTONS) {
            continue;
        }
        Q_list_u64_add(offered, c.bit);
        buttons[n++] = c.label;
    }
    // Reached when several bits are set but none is in the table, such as 96.
    if (n == 0) {
        Q_list_u64_destroy(offered);
        QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "No card classes available for use");
        return Q_SM_ERROR;
    }
    // On success the state table owns the list and frees it through list_free. On failure it still
    // belongs to this function and is destroyed here.
    if (!Q_hash_multi_u64_insert_ptr(paxd::st(h), PAX_CARD_CLASSES, offered, list_free)) {
        Q_list_u64_destroy(offered);
        QD_dev_pax_set_result(h, QD_RESULT_GENERICFAIL, "Out of memory");
        return Q_SM_ERROR;
    }
    std::string data =
        paxd::fields({msg(MSG_SELECT_PAYMENT_TYPE), buttons[0], buttons[1], buttons[2], buttons[3], "", "1"});
    QD_dev_pax_send(h, "A06", data.data(), data.size(), SELECT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int class_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    uint64_t n = 0;
    if (int r = take_choice(h, "A07", "Card class", &n); r != Q_SM_NEXT) {
        return r;
    }
    const auto *offered =
        static_cast<const Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(paxd::st(h), PAX_CARD_CLASSES));
    uint64_t bit = 0;
    // The number counts from 1 and the list from 0. A number past the buttons shown fails in the
    // lookup, so no separate upper limit is needed.
    if (n < 1 || offered == nullptr || !Q_list_u64_get(offered, n - 1, &bit)) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%llx)",
                              static_cast<unsigned long long>(n));
        return Q_SM_ERROR;
    }
    paxd::put_result(h, "cardclass", std::to_string(bit));
    return Q_SM_DONE;
}

// ---- confirm ----

int confirm_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const char *title = Q_hash_multi_u64_get_str_direct(paxd::st(h), PAX_TEXT);
    const char *text = Q_hash_multi_u64_get_str_direct(paxd::st(h), PAX_LONG_TEXT);
    // The layout is title, text, "YES", an empty field, "NO", then eleven separators and a final
    // "0". The separators must stay in step with the terminal's field order, so an absent title or
    // text still leaves its empty field.
    std::string data = std::string(title != nullptr ? title : "").substr(0, CONFIRM_TITLE_MAX) +
                       static_cast<char>(PAX_FS) +
                       std::string(text != nullptr ? text : "").substr(0, CONFIRM_TEXT_MAX) +
                       static_cast<char>(PAX_FS) + "YES" + static_cast<char>(PAX_FS) +
                       static_cast<char>(PAX_FS) + "NO" + std::string(11, static_cast<char>(PAX_FS)) + "0";
    QD_dev_pax_send(h, "A56", data.data(), data.size(), SELECT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int confirm_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    uint64_t n = 0;
    if (int r = take_choice(h, "A57", "Confirm", &n); r != Q_SM_NEXT) {
        return r;
    }
    if (n != 1 && n != 2) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported selection (0x%llx)",
                              static_cast<unsigned long long>(n));
        return Q_SM_ERROR;
    }
    // Button 1 is YES and button 2 is NO. "no" is a regular answer and ends the flow with success,
    // so callers have to read "confirmed" and not just the status.
    paxd::put_result(h, "confirmed", n == 1 ? "yes" : "no");
    return Q_SM_DONE;
}

// ---- print, remove card ----

int print_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const char *text = Q_hash_multi_u64_get_str_direct(paxd::st(h), PAX_LONG_TEXT);
    std::string body = text != nullptr ? text : "";
    if (body.size() > PRINT_MAX) {
        // The terminal takes no more in one request.
        QD_dev_log(h, QD_LOG_WARN, "print data cut to %zu of %zu bytes", PRINT_MAX, body.size());
        body.resize(PRINT_MAX);
    }
    // The leading separator leaves the first field empty and puts the text into the second.
    std::string data = static_cast<char>(PAX_FS) + body;
    QD_dev_pax_send(h, "A60", data.data(), data.size(), PRINT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int print_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    // Nothing is read from the answer; passing the common checks is the outcome.
    return final_answer(h, "A61", "Print");
}

int remove_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    std::string data =
        msg(MSG_PLEASE_REMOVE_CARD) + static_cast<char>(PAX_FS) + static_cast<char>(PAX_FS) + "1";
    QD_dev_pax_send(h, "A44", data.data(), data.size(), SELECT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

// Whatever the answer says, the card is out.
int remove_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A45");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    // The common checks are left out on purpose, so an error code in the answer does not become
    // the result of the operation.
    Q_event_timer_stop(h->op_timer);
    Q_parser_destroy(p);
    return Q_SM_DONE;
}

// ---- display, reboot ----

constexpr uint64_t REBOOT_DELAY_MS = 2000;
constexpr int MSG_REBOOTING = 66;

int display_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const char *text = Q_hash_multi_u64_get_str_direct(paxd::st(h), PAX_TEXT);
    std::string t = text != nullptr ? text : "";
    QD_pax_t *dd = QD_dev_pax_data(h);
    // Lines one short of the screen's width, as many as it has; a screen
    // not yet known takes the text on one line.
    size_t width = dd != nullptr && dd->display_width > 1 ? dd->display_width - 1 : t.size() + 1;
    size_t most = dd != nullptr && dd->display_lines > 0 ? dd->display_lines : 3;
    std::vector<std::string> lines;
    // Cuts at fixed positions, not between words. A text of 45 characters at width 20 gives lines
    // of 20, 20 and 5; what does not fit into the lines available is left out.
    for (size_t at = 0; at < t.size() && lines.size() < most; at += width) {
        lines.push_back(t.substr(at, width));
    }
    // Stands in a single space for a line that does not exist or is empty, so the request never
    // has an empty line field.
    auto line = [&](size_t i) { return i < lines.size() && !lines[i].empty() ? lines[i] : std::string(" "); };
    // The order is not the reading order: the second line goes into the first field, the first
    // line into the second, and the third line follows. No more than three lines are sent, even
    // for a screen that has more.
    std::string data = "\\C" + line(1) + static_cast<char>(PAX_FS) + line(0) + static_cast<char>(PAX_FS) +
                       "\\C" + line(2) + static_cast<char>(PAX_FS) + "N" +
                       std::string(6, static_cast<char>(PAX_FS));
    QD_dev_pax_send(h, "A10", data.data(), data.size(), PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int display_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    return final_answer(h, "A11", "Display String");
}

bool reboot_text(void *d, int *, uint64_t *) {
    // The display sub-flow takes its text from PAX_TEXT, so the message has to be there before it
    // starts. A text the caller had stored under that key is replaced.
    Q_hash_multi_u64_insert_str(paxd::st(paxd::dev(d)), PAX_TEXT, msg(MSG_REBOOTING).c_str());
    return true;
}

// The text is a courtesy: a terminal that would not show it still reboots,
// and what the display answered is not the reboot's outcome.
int reboot_after_text(void *d, int sub_status, uint64_t *) {
    QD_t *h = paxd::dev(d);
    if (sub_status != Q_SM_DONE) {
        QD_dev_log(h, QD_LOG_INFO, "Reboot text not shown; rebooting anyway");
        // Both the code and the error text of the failed display are cleared, or they would remain
        // as the outcome of a reboot that went well.
        h->result = QD_RESULT_SUCCESS;
        Q_hash_dict_remove(qd::result_dict(h), "error");
    }
    return Q_SM_NEXT;
}

// The customer sees the text a moment before the terminal goes.
int reboot_wait(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    // The step is entered again and again while the delay of 2000 ms runs, and moves on once this
    // returns false. The reset afterwards lets a later delay start from the beginning.
    if (QD_op_delay(h, REBOOT_DELAY_MS)) {
        return Q_SM_WAIT;
    }
    QD_op_delay_reset(h);
    return Q_SM_NEXT;
}

int reboot_send(void *d, uint64_t *) {
    // The reboot request has no data, hence the null pointer with length 0.
    QD_dev_pax_send(paxd::dev(d), "A26", nullptr, 0, PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int reboot_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    return final_answer(h, "A27", "Reboot");
}

} // namespace

extern "C" {

Q_state_machine_t *QD_dev_pax_flow_input(void) {
    return paxd::request_flow("Input", input_send, input_process);
}

// class_send may end this flow without a request, when just one class is set; class_process is
// then not run.
Q_state_machine_t *QD_dev_pax_flow_cardclass(void) {
    return paxd::request_flow("Card class", class_send, class_process);
}

Q_state_machine_t *QD_dev_pax_flow_confirm(void) {
    return paxd::request_flow("Confirmation", confirm_send, confirm_process);
}

Q_state_machine_t *QD_dev_pax_flow_print(void) {
    return paxd::request_flow("Print", print_send, print_process);
}

Q_state_machine_t *QD_dev_pax_flow_display_string(void) {
    return paxd::request_flow("Display string", display_send, display_process);
}

Q_state_machine_t *QD_dev_pax_flow_reboot(void) {
    Q_state_machine_t *m = paxd::machine("Reboot", pax_reboot::name);
    // reboot_after_text always goes on to WAIT, so the display cannot stop the reboot.
    add_sub(m, pax_reboot::DISPLAY, "Display message", QD_dev_pax_flow_display_string(), reboot_text,
            reboot_after_text);
    add(m, pax_reboot::WAIT, "Delay", reboot_wait);
    add(m, pax_reboot::SEND, "Sending request", reboot_send);
    add(m, pax_reboot::PROCESS, "Processing response", reboot_process);
    return m;
}

Q_state_machine_t *QD_dev_pax_flow_remove_card(void) {
    return paxd::request_flow("Remove card", remove_send, remove_process);
}

Q_state_machine_t *QD_dev_pax_flow_select_amount(void) {
    Q_state_machine_t *m = paxd::machine("Select amount", pax_select_amount::name);
    add(m, pax_select_amount::START, "Starting select amount", select_start);
    add(m, pax_select_amount::SEND, "Sending request", select_send);
    add(m, pax_select_amount::PROCESS, "Processing response", select_process);
    // Last in the order because it is reached by a jump, from START when there is nothing to show
    // or from PROCESS after "OTHER". custom_post then ends the machine.
    add_sub(m, pax_select_amount::CUSTOM_AMOUNT, "Requesting custom amount", QD_dev_pax_flow_input(),
            custom_pre, custom_post);
    return m;
}

} // extern "C"
