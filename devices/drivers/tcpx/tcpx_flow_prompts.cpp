// What the customer is asked on a TCPX terminal: a yes/no confirmation, a
// menu choice (and on it the card class and the tip or cash-back amount),
// a free-text input, keyed card entry and the PIN.  A flow that ends badly
// after its request went out cancels the prompt on the terminal.
#include "tcpx/tcpx_int.h"

#include "messaging.h"

#include <corlane/list.h>
#include <corlane/text.h>

#include <cinttypes>

using namespace tcpxf;

namespace {

// The state of an input clean-up: the id after its machine's last state (3 after
// a two-state prompt, 5 after the input's four).
#define TCPX_INPUT_CLEANUP_STATES(S)                                                                         \
    S(CANCEL, 3)                                                                                             \
    S(INPUT_CANCEL, 5)
Q_SM_STATES(tcpx_input_cleanup, TCPX_INPUT_CLEANUP_STATES)
#undef TCPX_INPUT_CLEANUP_STATES

// The states of the menu machine.
#define TCPX_MENU_STATES(S)                                                                                  \
    S(SEND, 1)                                                                                               \
    S(ANSWER, 2)
Q_SM_STATES(tcpx_menu, TCPX_MENU_STATES)
#undef TCPX_MENU_STATES

// The states of the card class and amount selections.
#define TCPX_SELECTION_STATES(S)                                                                             \
    S(SETUP, 1)                                                                                              \
    S(MENU, 2)                                                                                               \
    S(RESULT, 3)
Q_SM_STATES(tcpx_selection, TCPX_SELECTION_STATES)
#undef TCPX_SELECTION_STATES

// The states of the keyed-card-data machine.
#define TCPX_KEYED_STATES(S)                                                                                 \
    S(SEND, 1)                                                                                               \
    S(ANSWER, 2)
Q_SM_STATES(tcpx_keyed, TCPX_KEYED_STATES)
#undef TCPX_KEYED_STATES

// The states of the PIN entry's clean-up.
#define TCPX_PIN_CLEANUP_STATES(S)                                                                           \
    S(CANCEL_SEND, 1)                                                                                        \
    S(CANCEL_ACK, 2)
Q_SM_STATES(tcpx_pin_cleanup, TCPX_PIN_CLEANUP_STATES)
#undef TCPX_PIN_CLEANUP_STATES

// The states of the PIN entry machine.
#define TCPX_PIN_STATES(S)                                                                                   \
    S(PIN_SEND, 3)                                                                                           \
    S(PIN_ANSWER, 4)
Q_SM_STATES(tcpx_pin, TCPX_PIN_STATES)
#undef TCPX_PIN_STATES

// The states of the confirm machine.
#define TCPX_CONFIRM_STATES(S)                                                                               \
    S(SEND, 1)                                                                                               \
    S(ANSWER, 2)
Q_SM_STATES(tcpx_confirm, TCPX_CONFIRM_STATES)
#undef TCPX_CONFIRM_STATES

// The states of the input machine.
#define TCPX_INPUT_STATES(S)                                                                                 \
    S(REGISTER, 1)                                                                                           \
    S(REGISTERED, 2)                                                                                         \
    S(SEND, 3)                                                                                               \
    S(ANSWER, 4)
Q_SM_STATES(tcpx_input, TCPX_INPUT_STATES)
#undef TCPX_INPUT_STATES

constexpr uint64_t PROMPT_MS = 600000;
// Two and a half minutes, for the prompts where the customer picks or types something. The
// confirmation passes the longer PROMPT_MS instead, and the prompt registration passes no time of
// its own to request().
constexpr uint64_t ENTRY_MS = 150000;
// menu_send() refuses a longer list before anything is sent. The reply names the chosen row in two
// decimal digits, so rows up to 20 fit.
constexpr size_t MENU_MAX = 20;
// Ends each menu entry on the wire. Four in a row also separate the title from the first entry.
const char RS = '\x1e';

// Texts of the translations, by number.
enum : int {
    // These numbers index the translation table behind QD_msg_to_string_dev(), so they must stay
    // in step with it. The prompts for free-text input have their numbers in input_type_text()
    // instead.
    TEXT_CREDIT = 29,
    TEXT_DEBIT = 30,
    TEXT_GIFT = 31,
    TEXT_EBT_FOOD = 33,
    TEXT_EBT_CASH = 35,
    TEXT_PAYMENT_TYPE = 46,
    TEXT_TIP_PERCENT = 18,
    TEXT_CASHBACK = 20,
    TEXT_ENTER_PIN = 80,
    TEXT_ACCOUNT = 91,
    TEXT_EXPIRY = 92,
    TEXT_CVV = 93,
};

// Turns a missing translation into an empty string, because building a std::string from a null
// pointer is undefined. Callers can therefore concatenate the result without a check.
std::string text(QD_t *h, int id) {
    const char *t = QD_msg_to_string_dev(h, id);
    return t != nullptr ? t : "";
}

// Expects exactly one class bit. A combination such as 3 (credit and debit) matches no case and
// gives 0, as does a bit above 16.
int cardclass_text(uint32_t bit) {
    switch (bit) {
    case 1:
        return TEXT_CREDIT;
    case 2:
        return TEXT_DEBIT;
    case 4:
        return TEXT_EBT_CASH;
    case 8:
        return TEXT_EBT_FOOD;
    case 16:
        return TEXT_GIFT;
    default:
        return 0;
    }
}

// Lists kept in a key as lines.
std::vector<std::string> lines(QD_t *h, uint64_t key) {
    return qd::split(key_str(h, key), '\n');
}

// Joins the items with newlines and no trailing one, so {"Credit", "Debit"} is stored as
// "Credit\nDebit". An item must not contain a newline itself, or lines() would return it as two.
// An empty list is stored as an empty string, which menu_send() takes as no entries.
void put_lines(QD_t *h, uint64_t key, const std::vector<std::string> &items) {
    std::string all;
    for (size_t i = 0; i < items.size(); ++i) {
        all += (i > 0 ? "\n" : "") + items[i];
    }
    Q_hash_multi_u64_insert_str(st(h), key, all.c_str());
}

// ---- confirm ----

int confirm_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string t = key_str(h, TCPX_TEXT);
    // Checked before request(), so a flow started without a text fails without showing anything on
    // the terminal.
    if (t.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "No confirmation prompt specified");
        return Q_SM_ERROR;
    }
    request(h, "58", "A040" + tcpx::display_layout(t, 4), PROMPT_MS);
    return Q_SM_NEXT;
}

// Passes on whatever reply() returns until it reports Q_SM_NEXT; only then are id, status and rest
// examined. Keys F and D finish the flow with a result, while E ends it as a correction error so
// that the caller can step back a screen.
int confirm_answer(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "confirmation", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The test for an empty rest has to come before the switch, which reads rest[0].
    if (id != "58" || status != '0' || rest.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "confirmation failed");
        return Q_SM_ERROR;
    }
    switch (rest[0]) {
    case 'F':
        result_set(h, "confirmed", "yes");
        return Q_SM_DONE;
    case 'D':
        result_set(h, "confirmed", "no");
        return Q_SM_DONE;
    case 'E':
        QD_tcpx_log_error(h, QD_RESULT_CORRECTION, "user wants to go back a screen");
        return Q_SM_ERROR;
    default:
        *next = tcpx_confirm::SEND; // not an answer: ask again
        return Q_SM_NEXT;
    }
}

// ---- menu ----

int menu_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // While the delay of 100 is running the state only waits. The test comes first so that no key
    // is changed and no message is sent until it has passed.
    if (QD_op_delay(h, 100)) {
        return Q_SM_WAIT;
    }
    // A missing selection is how the result states recognise "back". A value left from an earlier
    // menu would be taken for the customer's answer to this one.
    Q_hash_multi_u64_remove(st(h), TCPX_MENU_SELECTION);
    std::vector<std::string> items =
        key_str(h, TCPX_MENU_ITEMS).empty() ? std::vector<std::string>{} : lines(h, TCPX_MENU_ITEMS);
    // Tags are optional. The empty string is tested before splitting, here as for the items, so an
    // unset key means an empty list whatever split() makes of an empty string.
    std::string tag_text = key_str(h, TCPX_MENU_TAGS);
    std::vector<std::string> tags = tag_text.empty() ? std::vector<std::string>{} : lines(h, TCPX_MENU_TAGS);
    if (items.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "Menu called with no entries given.");
        return Q_SM_ERROR;
    }
    if (items.size() > MENU_MAX) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE,
                          "Menu called with two many entries, max is 20 (given %llu).",
                          static_cast<unsigned long long>(items.size()));
        return Q_SM_ERROR;
    }
    // Tags are matched to entries by position, so a shorter or longer tag list would give entries
    // the wrong value or run past the end of the vector.
    if (!tags.empty() && tags.size() != items.size()) {
        QD_tcpx_log_error(
            h, QD_RESULT_INVALIDUSE, "Menu called with %llu entries, but %llu tags - these must match.",
            static_cast<unsigned long long>(items.size()), static_cast<unsigned long long>(tags.size()));
        return Q_SM_ERROR;
    }
    // Hybrid terminals get a message starting with "021", the others one starting with "031"; the
    // rest is built the same way for both.
    std::string msg =
        std::string("0") + (QD_tcpx_is_hybrid(h) ? "21" : "31") + "10101" + key_str(h, TCPX_MENU_TITLE);
    msg.append(4, RS);
    for (size_t i = 0; i < items.size(); ++i) {
        msg += items[i];
        if (!tags.empty()) {
            // The stored tag is decimal text, but it travels as exactly four hex digits, so 65535
            // (FFFF) is the largest that fits. An error here leaves the half-built message unsent,
            // since request() comes after the loop.
            unsigned long long tag = std::strtoull(tags[i].c_str(), nullptr, 10);
            if (tag > 65535) {
                QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE,
                                  "Tag %d in menu (%llu) exceeds max value of %d (Q_UINT16_MAX)",
                                  static_cast<int>(i), tag, 65535);
                return Q_SM_ERROR;
            }
            // For example, the entry "Gift" with tag 16 becomes "Gift", FS, "0010", RS. Without
            // tags it is just "Gift" and RS.
            msg += FS + tcpx::format("%04llX", tag);
        }
        msg += RS;
    }
    request(h, "6C", msg, ENTRY_MS);
    return Q_SM_NEXT;
}

// Stores the choice under TCPX_MENU_SELECTION for the state that follows in the calling flow. What
// the number means depends on the menu: a tag value if tags were sent back, otherwise a position
// counted from zero.
int menu_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "menu selection", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "6C") {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "menu selection failed, received response to wrong command");
        return Q_SM_ERROR;
    }
    switch (status) {
    case '0': {
        // std::stoi() below throws on text that is not a number, so both characters must be known
        // to be digits first.
        if (rest.size() < 2 || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
            !std::isdigit(static_cast<unsigned char>(rest[1]))) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "menu selection failed - unknown error (%c)",
                              status);
            return Q_SM_ERROR;
        }
        // The terminal counts rows from one and the lists here from zero: "03" gives 2.
        uint64_t sel = static_cast<uint64_t>(std::stoi(rest.substr(0, 2)) - 1);
        // Data after the row number is the entry's tag in hex, and it replaces the position. For
        // example, "030008" first gives 2 and then 8.
        if (rest.size() > 3) {
            sel = std::strtoull(rest.substr(2, 4).c_str(), nullptr, 16);
        }
        Q_hash_multi_u64_insert_uint(st(h), TCPX_MENU_SELECTION, sel);
        return Q_SM_NEXT;
    }
    case '1':
    case '2':
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "menu selection failed - invalid command");
        return Q_SM_ERROR;
    // Cancel and timeout are errors with their own codes, so the caller can tell them apart from a
    // fault of the terminal.
    case '3':
        QD_tcpx_log_error(h, QD_RESULT_CANCEL, "canceled");
        return Q_SM_ERROR;
    case '4':
        // Going back counts as a normal end of the menu itself. The calling flow's result state
        // finds no stored selection and reports the correction.
        return Q_SM_NEXT; // back: no selection
    case '5':
        QD_tcpx_log_error(h, QD_RESULT_TIMEOUT, "timeout");
        return Q_SM_ERROR;
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "menu selection failed - unknown error (%c)", status);
        return Q_SM_ERROR;
    }
}

// Returns false when the key is absent, which after a menu means that the customer went back. A
// stored 0 is a real selection, the first row, so test the return value and not sel.
bool selected(QD_t *h, uint64_t &sel) {
    return Q_hash_multi_u64_get_uint(st(h), TCPX_MENU_SELECTION, &sel);
}

// ---- card class ----

int cardclass_setup(void *d, uint64_t *) {
    // Decides whether a question is needed at all: a single allowed class is reported at once, and
    // several are turned into a tagged menu for the next state.
    QD_t *h = dev(d);
    uint64_t classes = key_uint(h, TCPX_CARD_CLASSES);
    if (classes == 0) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "no card classes specified");
        return Q_SM_ERROR;
    }
    // Each class bit is sent as its menu tag, and a tag has 16 bits. The highest bit that passes
    // is 0x8000.
    if (classes >= 0x10000) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "too many cardclasses to fit, can only pick 16");
        return Q_SM_ERROR;
    }
    // Clearing the lowest set bit leaves nothing if only one was set: 4 & 3 is 0, but 6 & 5 is 4.
    // Zero would pass this test too, so it has to be rejected earlier.
    if ((classes & (classes - 1)) == 0) {
        result_set(h, "cardclass", std::to_string(classes));
        QD_dev_log(h, QD_LOG_INFO, "selected cardclass: %s",
                   text(h, cardclass_text(static_cast<uint32_t>(classes))).c_str());
        // Ends the whole flow here, so the menu and result states do not run and the customer sees
        // no prompt.
        return Q_SM_DONE;
    }
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_TITLE, text(h, TEXT_PAYMENT_TYPE).c_str());
    std::vector<std::string> items, tags;
    // The bit itself becomes the tag, so the answer is the class and not a row number. With
    // classes 5 the menu has credit with tag 1 and EBT cash with tag 4; choosing the second row
    // yields 4.
    for (uint32_t bit : {1u, 2u, 4u, 8u, 16u}) {
        if ((classes & bit) != 0) {
            std::string t = text(h, cardclass_text(bit));
            QD_dev_log(h, QD_LOG_DEBUG, "Adding cardclass menu entry '%s'", t.c_str());
            items.push_back(t);
            tags.push_back(std::to_string(bit));
        }
    }
    // Both lists are filled in the same pass and so have equal length, as menu_send() requires.
    put_lines(h, TCPX_MENU_ITEMS, items);
    put_lines(h, TCPX_MENU_TAGS, tags);
    return Q_SM_NEXT;
}

// Runs after the menu and reads the tag it stored. The class is reported in the same decimal form
// that cardclass_setup() uses for a single class, so the caller need not know whether a menu was
// shown.
int cardclass_result(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t sel = 0;
    if (!selected(h, sel)) {
        QD_tcpx_log_error(h, QD_RESULT_CORRECTION, "user wants to go back to previous screen");
        return Q_SM_ERROR;
    }
    // Class values start at 1, so a selection of 0 cannot be a class. The upper bound is the sum
    // of the five offered bits, 1 + 2 + 4 + 8 + 16.
    if (sel < 1 || sel > 31) {
        QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL, "final menu selection value invalid");
        return Q_SM_ERROR;
    }
    result_set(h, "cardclass", std::to_string(sel));
    QD_dev_log(h, QD_LOG_INFO, "selected cardclass: %s",
               text(h, cardclass_text(static_cast<uint32_t>(sel))).c_str());
    return Q_SM_DONE;
}

// ---- amount selection ----

int amount_setup(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t type = 0;
    if (!Q_hash_multi_u64_get_uint(st(h), TCPX_SELECT_TYPE, &type)) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "no amount selection type specified");
        return Q_SM_ERROR;
    }
    // The list must be present before the menu is built, and amount_result() needs the same list
    // again to translate the row into a value.
    if (key_str(h, TCPX_AMOUNT_LIST).empty()) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "no list of amounts given for selection");
        return Q_SM_ERROR;
    }
    if (type != 1 && type != 2) {
        QD_tcpx_log_error(h, QD_RESULT_FUNCNOTSUPPORTED,
                          "Invalid amount selection type (cashback or tip only allowed)");
        return Q_SM_ERROR;
    }
    // Type 1 is a tip in percent and type 2 is cash-back; other values were refused just above.
    bool tip = type == 1;
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_TITLE,
                                text(h, tip ? TEXT_TIP_PERCENT : TEXT_CASHBACK).c_str());
    // Tags left by an earlier menu, such as the card class one, would fail the count check in
    // menu_send() or be returned instead of the row. Amounts rely on the plain position.
    Q_hash_multi_u64_remove(st(h), TCPX_MENU_TAGS);
    std::vector<std::string> items;
    for (const std::string &n : lines(h, TCPX_AMOUNT_LIST)) {
        // Only the displayed text gets a sign: "15" is shown as "15 %" for a tip and "20" as "$20"
        // for cash-back. TCPX_AMOUNT_LIST keeps the bare numbers that are reported later.
        items.push_back(tip ? n + " %" : "$" + n);
        QD_dev_log(h, QD_LOG_DEBUG, "Adding %s selection menu entry '%s'", tip ? "tip" : "cashback",
                   items.back().c_str());
    }
    put_lines(h, TCPX_MENU_ITEMS, items);
    return Q_SM_NEXT;
}

// Uses the stored position to pick from TCPX_AMOUNT_LIST, so that list must not change between
// setup and result. With the list 10, 20, 40 and the terminal's row "02", sel is 1 and the result
// is 20.
int amount_result(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t sel = 0, type = 0;
    if (!selected(h, sel)) {
        QD_tcpx_log_error(h, QD_RESULT_CORRECTION, "user wants to go back to previous screen");
        return Q_SM_ERROR;
    }
    if (!Q_hash_multi_u64_get_uint(st(h), TCPX_SELECT_TYPE, &type)) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "amount selection type missing for selection result");
        return Q_SM_ERROR;
    }
    if (key_str(h, TCPX_AMOUNT_LIST).empty()) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "list of amounts missing for selection result");
        return Q_SM_ERROR;
    }
    std::vector<std::string> amounts = lines(h, TCPX_AMOUNT_LIST);
    // Also catches row "00": one less than zero wraps to the largest 64-bit value, which is beyond
    // the end of any list.
    if (sel >= amounts.size()) {
        QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL, "amount selection value invalid (out of bounds)");
        return Q_SM_ERROR;
    }
    const std::string &v = amounts[sel];
    // The result key tells the caller which kind was chosen: "percent" for a tip, "amount" for
    // cash-back. The value is the bare number without its sign.
    if (type == 1) {
        result_set(h, "percent", v);
        QD_dev_log(h, QD_LOG_INFO, "selected tip: %s %%", v.c_str());
    } else {
        result_set(h, "amount", v);
        QD_dev_log(h, QD_LOG_INFO, "selected cashback: $%s", v.c_str());
    }
    return Q_SM_DONE;
}

// ---- statuses of input and keyed entry ----

struct StatusRow {
    // The status character of the terminal's reply, compared as a character: '4', not 4.
    char status;
    QD_result_t code;
    const char *text;
};

// Logs the first row that matches the status, under the prefix of the calling flow, and returns
// Q_SM_ERROR in every case. It is therefore only for statuses other than success; one without a
// row is reported as a device error.
int status_error(QD_t *h, const char *prefix, char status, const StatusRow *rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (rows[i].status == status) {
            QD_tcpx_log_error(h, rows[i].code, "%s: %s", prefix, rows[i].text);
            return Q_SM_ERROR;
        }
    }
    QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s: unrecognized response code", prefix);
    return Q_SM_ERROR;
}

// ---- user input ----

int input_type_text(uint64_t type) {
    // Gives the translation number of the prompt for input types 1, 2 and 3. The 0 for other types
    // is what input_register() tests to refuse them.
    return type == 1 ? 87 : type == 2 ? 90 : type == 3 ? 85 : 0;
}

int input_register(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t type = key_uint(h, TCPX_INPUT_TYPE);
    // A type of 0 is reported as a wrong call, while a type without a prompt text is reported as
    // not supported, so the two mistakes can be told apart.
    if (type == 0) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "no input type given to user input flow");
        return Q_SM_ERROR;
    }
    if (input_type_text(type) == 0) {
        QD_tcpx_log_error(h, QD_RESULT_FUNCNOTSUPPORTED, "user input flow given unsupported input type");
        return Q_SM_ERROR;
    }
    // Registers the prompt text with the terminal first; the request for the input itself carries
    // no text and follows only once this has been accepted.
    request(h, "56", "00" + tcpx::display_layout(text(h, input_type_text(type)), 2) + "00000000");
    return Q_SM_NEXT;
}

int input_registered(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "prompt register", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The flow must not go on to ask for input when the terminal has refused the prompt, so both a
    // wrong id and a status other than '0' end it here.
    if (id != "56" || status != '0') {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "prompt register failed (incorrect MAC, probably)");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int input_send(void *d, uint64_t *) {
    request(dev(d), "68", "35000", ENTRY_MS);
    return Q_SM_NEXT;
}

// Hands the typed text to the caller as the "input" result, unchanged. Other statuses are
// translated by the table below, where cancel and "back" have codes of their own.
int input_answer(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "user input", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "68") {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "user input failed: received response to wrong command");
        return Q_SM_ERROR;
    }
    if (status == '0') {
        // The retry goes to SEND and not to REGISTER, because the prompt is already registered.
        // Each retry sends a new request with the full entry time.
        if (rest.empty()) {
            *next = tcpx_input::SEND; // nothing typed: ask again
            return Q_SM_NEXT;
        }
        result_set(h, "input", rest);
        return Q_SM_DONE;
    }
    static const StatusRow rows[] = {
        {'1', QD_RESULT_GENERICFAIL, "invalid entry"},
        {'2', QD_RESULT_DEVICE_ERROR, "promptMAC doesn't match/not loaded"},
        {'3', QD_RESULT_DEVICE_ERROR, "invalid prompt index"},
        {'4', QD_RESULT_CANCEL, "user cancelled"},
        {'6', QD_RESULT_CORRECTION, "user requests to go back to previous screen"}};
    return status_error(h, "user input failed", status, rows, std::size(rows));
}

// ---- keyed entry ----

int keyed_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    uint64_t verify = 0;
    // The key has to exist, but its value may be 0, which simply means that no CVV is asked for.
    // That is why presence is tested and not the number.
    if (!Q_hash_multi_u64_get_uint(st(h), TCPX_KEYED_VERIFY, &verify)) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "verification type missing from keyed entry flow");
        return Q_SM_ERROR;
    }
    std::string msg = "5" + tcpx::display_layout(text(h, TEXT_ACCOUNT), 2) + "3D" +
                      tcpx::display_layout(text(h, TEXT_EXPIRY), 2) + "3E";
    // Bit 2 decides on the CVV prompt: values 2 and 3 add it, 0 and 1 do not.
    if ((verify & 2) != 0) {
        msg += tcpx::display_layout(text(h, TEXT_CVV), 2) + "3C";
    }
    request(h, "6K", msg, ENTRY_MS);
    return Q_SM_NEXT;
}

// Reads the reply by fixed positions: four characters of expiry date at 13, a two-digit account
// length at 22 and the account itself from 24.
int keyed_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "keyed entry", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "6K") {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "keyed entry failed: received response to wrong command");
        return Q_SM_ERROR;
    }
    if (status == '0') {
        // At least 24 characters are needed for the length field at 22 and 23. This also keeps the
        // substr() calls in range, as they throw when the start lies beyond the end.
        if (rest.size() <= 23) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "keyed entry failed: response data invalid");
            return Q_SM_ERROR;
        }
        std::string exp = rest.substr(13, 4);
        std::string len = rest.substr(22, 2);
        // Guards the std::stoi() calls on the length, which would throw on text that is not a
        // number.
        if (!std::isdigit(static_cast<unsigned char>(len[0])) ||
            !std::isdigit(static_cast<unsigned char>(len[1]))) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "keyed entry failed: couldn't parse card data len from reponse");
            return Q_SM_ERROR;
        }
        std::string account = rest.substr(24, static_cast<size_t>(std::stoi(len)));
        // substr() silently returns less when the reply is too short, so the size is compared with
        // the announced length. A length of "16" with ten characters left is refused, and so is
        // "00", which gives an empty account.
        if (account.empty() || account.size() < static_cast<size_t>(std::stoi(len))) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "keyed entry failed: card data missing or truncated");
            return Q_SM_ERROR;
        }
        // Both results are set only after all checks have passed, so a bad reply does not leave an
        // expiry date without an account.
        result_set(h, "expdate", exp);
        result_set(h, "account", account);
        return Q_SM_DONE;
    }
    static const StatusRow rows[] = {
        {'1', QD_RESULT_GENERICFAIL, "invalid entry"},
        {'2', QD_RESULT_DEVICE_ERROR, "encryption key not loaded"},
        {'3', QD_RESULT_DEVICE_ERROR, "invalid prompt index"},
        {'4', QD_RESULT_CANCEL, "user cancelled"},
        {'6', QD_RESULT_CORRECTION, "user requests to go back to previous screen"},
        {'7', QD_RESULT_DEVICE_ERROR, "invalid prompt MAC"},
        {'9', QD_RESULT_DEVICE_ERROR, "no TR TID defined"}};
    return status_error(h, "keyed entry failed", status, rows, std::size(rows));
}

// ---- PIN ----

int pin_cancel_send(void *d, int, uint64_t *) {
    QD_t *h = dev(d);
    // The cancel is the bare id, without the '.' of a message.
    QD_messaging_add_message(h, "72", 2);
    // Limits the wait for the acknowledgement; pin_cancel_ack() stops the timer when it arrives.
    start_timer(h, TCPX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int pin_cancel_ack(void *d, int, uint64_t *) {
    QD_t *h = dev(d);
    // Starts as 1 so that two cases can be told apart when no acknowledgement is returned: still 1
    // means keep waiting, 0 means that it failed.
    int ok = 1;
    if (!QD_tcpx_get_ack(h, &ok)) {
        return ok == 0 ? Q_SM_ERROR : Q_SM_WAIT;
    }
    stop_timer(h);
    return Q_SM_NEXT;
}

int pin_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Once the customer has bypassed the PIN in an EMV transaction, a further request for it ends
    // at once without a prompt. The caller gets a normal end but no "pin" result.
    if (key_bool(h, TCPX_IN_EMV) && key_bool(h, TCPX_PIN_BYPASSED)) {
        return Q_SM_DONE;
    }
    // pin_answer() sets this flag when the customer goes back. It is cleared before each new
    // prompt so that an earlier "back" is not read as the answer to this one.
    Q_hash_multi_u64_remove(st(h), TCPX_PIN_BACK);
    std::string field = tcpx::pin_account_field(key_str(h, TCPX_PIN_ACCOUNT));
    // Only the last digits of the account reach the log.
    QD_dev_log(h, QD_LOG_DEBUG, "pin account: 0000********%s", field.substr(8).c_str());
    // The four zeros and the twelve characters of field make a 16-character account block. The
    // last character after FS tells the terminal whether the customer may skip the PIN.
    std::string msg = "040" + std::string("0000") + field + "S" + std::string(16, '0') + "PIN=11FF" +
                      text(h, TEXT_ENTER_PIN) + FS + (QD_vega_pin_bypass_allowed(h) ? "1" : "0");
    request(h, "69", msg, ENTRY_MS);
    return Q_SM_NEXT;
}

// Inside EMV, "back" and an allowed bypass are normal ends marked by a flag, and the caller must
// look at TCPX_PIN_BACK and TCPX_PIN_BYPASSED. Outside EMV the same keys end the flow with an
// error.
int pin_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "pin entry", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "69") {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "received response to wrong command");
        return Q_SM_ERROR;
    }
    bool emv = key_bool(h, TCPX_IN_EMV);
    switch (status) {
    case '0':
        // The result is 16 characters taken after the first two, so at least 18 must be there. A
        // shorter reply would otherwise give a truncated PIN block.
        if (rest.size() <= 17) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "pin entry response truncated or incomplete");
            return Q_SM_ERROR;
        }
        result_set(h, "pin", rest.substr(2, 16));
        QD_dev_log(h, QD_LOG_INFO, "pin successfully entered");
        return Q_SM_DONE;
    case '1':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "invalid command or key mgmt mode, or prompt failed MAC");
        return Q_SM_ERROR;
    case '2':
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "KEK (key encrypting key) not loaded");
        return Q_SM_ERROR;
    case '3':
        QD_tcpx_log_error(h, QD_RESULT_CANCEL, "canceled");
        return Q_SM_ERROR;
    case '4':
        // An error here would end the flow as failed, so in EMV the step back is recorded as a
        // flag and the flow finishes normally.
        if (emv) {
            Q_hash_multi_u64_insert_bool(st(h), TCPX_PIN_BACK, true);
            return Q_SM_DONE;
        }
        QD_tcpx_log_error(h, QD_RESULT_CORRECTION, "user wants to go back to previous screen");
        return Q_SM_ERROR;
    case '5':
        QD_tcpx_log_error(h, QD_RESULT_TIMEOUT, "timeout");
        return Q_SM_ERROR;
    case '6':
        // Both conditions must hold before an empty entry counts as a bypass. The stored flag is
        // also what makes the next pin_send() finish without asking.
        if (emv && QD_vega_pin_bypass_allowed(h)) {
            Q_hash_multi_u64_insert_bool(st(h), TCPX_PIN_BYPASSED, true);
            return Q_SM_DONE;
        }
        QD_tcpx_log_error(h, QD_RESULT_BADPIN, "incomplete pin entry");
        return Q_SM_ERROR;
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "pin entry failed with unknown status code '%c'",
                          status);
        return Q_SM_ERROR;
    }
}

// The input-cancel flow as a clean-up.
Q_state_machine_t *input_cleanup(uint64_t id) {
    // The caller owns the returned machine and destroys it after attaching it. The id must not be
    // one of the states of the machine it is attached to.
    Q_state_machine_t *cm = machine("cleanup", tcpx_input_cleanup::name, FLAGS);
    add_cleanup_sub(cm, id, "cancel", QD_tcpx_flow_cancel_input());
    return cm;
}

} // namespace

namespace tcpx {

// Drops the last digit of the account and takes the twelve before it, padded with zeros on the
// left. "1234567890123456" gives "456789012345", "12345" gives "000000001234" and an empty account
// gives twelve zeros. The result always has twelve characters, which the substr(8) in pin_send()
// relies on.
std::string pin_account_field(const std::string &account) {
    std::string a = account.empty() ? account : account.substr(0, account.size() - 1);
    if (a.size() > 12) {
        a = a.substr(a.size() - 12);
    }
    // The size is at most 12 after the cut above, so the unsigned subtraction cannot wrap.
    return std::string(12 - a.size(), '0') + a;
}

} // namespace tcpx

extern "C" {

// Builds the machine and passes it to the caller. The clean-up is attached to the sending state,
// and the local cm is destroyed only after add() has used it.
Q_state_machine_t *QD_tcpx_flow_confirm(void) {
    Q_state_machine_t *cm = input_cleanup(tcpx_input_cleanup::CANCEL);
    Q_state_machine_t *m = machine("confirm", tcpx_confirm::name, FLAGS);
    add(m, tcpx_confirm::SEND, "Requesting user confirmation", confirm_send, cm);
    add(m, tcpx_confirm::ANSWER, "Receiving user confirmation", confirm_answer);
    Q_state_machine_destroy(cm);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_menu(void) {
    Q_state_machine_t *cm = input_cleanup(tcpx_input_cleanup::CANCEL);
    Q_state_machine_t *m = machine("menu", tcpx_menu::name, FLAGS);
    add(m, tcpx_menu::SEND, "Requesting user menu selection", menu_send, cm);
    add(m, tcpx_menu::ANSWER, "Receiving user menu selection", menu_answer);
    Q_state_machine_destroy(cm);
    return m;
}

// Has no clean-up of its own, since only the nested menu talks to the terminal and it brings its
// own. SETUP must come before MENU because it fills the title, entries and tags that the menu
// reads.
Q_state_machine_t *QD_tcpx_flow_cardclass(void) {
    Q_state_machine_t *m = machine("request user card class selection", tcpx_selection::name, FLAGS);
    add(m, tcpx_selection::SETUP, "setting up menu", cardclass_setup);
    add_sub(m, tcpx_selection::MENU, "display menu and get user selection", QD_tcpx_flow_menu());
    add(m, tcpx_selection::RESULT, "handle user cardclass selection result", cardclass_result);
    return m;
}

// Shares its state ids and the nested menu with the card class flow; only the setup and result
// handlers differ. They have to be used as a pair, as one expects tags in the selection and the
// other a position.
Q_state_machine_t *QD_tcpx_flow_select_amount(void) {
    Q_state_machine_t *m = machine("request amount selection by user", tcpx_selection::name, FLAGS);
    add(m, tcpx_selection::SETUP, "setting up menu", amount_setup);
    add_sub(m, tcpx_selection::MENU, "display menu and get user selection", QD_tcpx_flow_menu());
    add(m, tcpx_selection::RESULT, "handle amount selection result", amount_result);
    return m;
}

// The clean-up is attached to SEND and not to the two registration states, because the customer is
// asked for input only from SEND on.
Q_state_machine_t *QD_tcpx_flow_input(void) {
    Q_state_machine_t *cm = input_cleanup(tcpx_input_cleanup::INPUT_CANCEL);
    Q_state_machine_t *m = machine("get user input", tcpx_input::name, FLAGS);
    add(m, tcpx_input::REGISTER, "registering prompt", input_register);
    add(m, tcpx_input::REGISTERED, "receiving registration result", input_registered);
    add(m, tcpx_input::SEND, "requesting input from user", input_send, cm);
    add(m, tcpx_input::ANSWER, "receiving input from user", input_answer);
    Q_state_machine_destroy(cm);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_keyed(void) {
    Q_state_machine_t *cm = input_cleanup(tcpx_input_cleanup::CANCEL);
    Q_state_machine_t *m = machine("get user input", tcpx_keyed::name, FLAGS);
    add(m, tcpx_keyed::SEND, "requesting keyed card data", keyed_send, cm);
    add(m, tcpx_keyed::ANSWER, "receiving keyed card data", keyed_answer);
    Q_state_machine_destroy(cm);
    return m;
}

// Uses its own clean-up instead of the input cancel: it sends message 72 and then waits for the
// acknowledgement. The clean-up states have ids 1 and 2, so the entry itself is numbered from 3.
Q_state_machine_t *QD_tcpx_flow_pin(void) {
    Q_state_machine_t *cm = machine("pin entry cleanup", tcpx_pin_cleanup::name, FLAGS);
    add_cleanup(cm, tcpx_pin_cleanup::CANCEL_SEND, "requesting pin entry cancel", pin_cancel_send);
    add_cleanup(cm, tcpx_pin_cleanup::CANCEL_ACK, "receiving pin entry ack", pin_cancel_ack);
    Q_state_machine_t *m = machine("pin entry", tcpx_pin::name, FLAGS);
    add(m, tcpx_pin::PIN_SEND, "requesting pin entry", pin_send, cm);
    add(m, tcpx_pin::PIN_ANSWER, "receiving pin entry", pin_answer);
    Q_state_machine_destroy(cm);
    return m;
}

} // extern "C"
