// The EMV start of an inserted chip card: VEGA is started and asks, one by
// one, for the language, the application (by menu when the card offers
// several), its confirmation and the amount, until it calls back with the
// start tags.  A "back" at the application menu after a language menu
// starts it again; a hybrid reader whose chip shares no application with
// the terminal falls back to a swipe.
#include "tcpx/tcpx_int.h"

#include <corlane/text.h>

using namespace tcpxf;

namespace {

// The states of the contact-restart machine.
#define TCPX_CONTACT_RESTART_STATES(S)                                                                       \
    S(CANCEL, 2)                                                                                             \
    S(RESTART, 3)
// Runs a chip transaction's start as a conversation led by VEGA. Each command sent goes to ACK and
// then MESSAGE, which jumps to the state that answers VEGA's next question, and that state's own
// send leads back to ACK. The answering states read the question from TCPX_VEGA_RCODE and
// TCPX_VEGA_DATA and hand menus and choices to each other through the TCPX_MENU keys. The loop
// ends when the call-back delivers the start tags, when VEGA stops, or on an error; a stop may
// also lead to a parameter reload or a swipe.
Q_SM_STATES(tcpx_contact_restart, TCPX_CONTACT_RESTART_STATES)
#undef TCPX_CONTACT_RESTART_STATES

// The states of the EMV contact-start machine.
#define TCPX_CONTACT_START_STATES(S)                                                                         \
    S(CANCEL, 3)                                                                                             \
    S(WAIT_MESSAGE, 4)                                                                                       \
    S(SESSION_OPEN, 5)                                                                                       \
    S(SEND_START, 6)                                                                                         \
    S(LANGUAGE_CHOICE, 7)                                                                                    \
    S(LANGUAGE_MENU, 8)                                                                                      \
    S(LANGUAGE_SEND, 9)                                                                                      \
    S(APP_CHOICE, 10)                                                                                        \
    S(APP_MENU, 11)                                                                                          \
    S(APP_SEND, 12)                                                                                          \
    S(CONFIRM_SETUP, 13)                                                                                     \
    S(CONFIRM, 14)                                                                                           \
    S(CONFIRM_RESULT, 15)                                                                                    \
    S(AMOUNT, 16)                                                                                            \
    S(CALLBACK_TAGS, 17)                                                                                     \
    S(RELOAD, 18)                                                                                            \
    S(SWIPE, 19)                                                                                             \
    S(ACK, 20)                                                                                               \
    S(MESSAGE, 21)
Q_SM_STATES(tcpx_contact_start, TCPX_CONTACT_START_STATES)
#undef TCPX_CONTACT_START_STATES

constexpr uint64_t RELOAD_RESEND_MS = 4000;
constexpr uint8_t RC_DECLINED = 3;
constexpr int TEXT_SELECT_LANGUAGE = 72, TEXT_SELECT_APP = 74, TEXT_APP_OK = 75;

// The format must hold exactly one conversion for an unsigned value, because the stored response
// code is its only argument.
int bad_rcode(QD_t *h, const char *format) {
    QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, format, static_cast<unsigned>(key_uint(h, TCPX_VEGA_RCODE)));
    return Q_SM_ERROR;
}

// A 20 ms pause, then key 18 must be 255 (VEGA asks, it does not tell).
int ask_ready(QD_t *h, const char *format) {
    if (pausing(h)) {
        return Q_SM_WAIT;
    }
    return key_uint(h, TCPX_VEGA_RCODE) == VEGA_SC_NONE ? Q_SM_NEXT : bad_rcode(h, format);
}

// Sends a state that has just issued a command to ACK. Without the jump the machine would go on to
// the next state added, for instance from SEND_START to LANGUAGE_CHOICE before VEGA had asked
// anything. A wait or an error passes through and leaves next untouched.
int contact_sent(int r, uint64_t *next) {
    if (r == Q_SM_NEXT) {
        *next = tcpx_contact_start::ACK;
    }
    return r;
}

// Clearing the old selection matters most: language_send and app_send take a missing selection as
// "back", so one left from the language menu could pass for a choice in the application menu.
void clear_menu(QD_t *h) {
    for (uint64_t k : {TCPX_MENU_TITLE, TCPX_MENU_ITEMS, TCPX_MENU_TAGS, TCPX_MENU_SELECTION}) {
        Q_hash_multi_u64_remove(st(h), k);
    }
}

// The tags of a message that ends the start (a stop, or the start's own
// failure): kept when all can be read; the message decides the outcome.
void merge_start_tags(QD_t *h) {
    std::string tags;
    // The tags are an extra here: if they cannot be read the function returns quietly, so that a
    // parse problem does not hide the reason why the start ended.
    if (vega_tags(h, "emv start", "error parsing TLV tag from EMV start results", tags, false) &&
        !tags.empty()) {
        QD_icc_set(h, tags.c_str(), true);
    }
}

int send_start(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (pausing(h, 100)) {
        return Q_SM_WAIT;
    }
    // Set before the send, so that a cancel stops VEGA even if the start fails halfway.
    Q_hash_multi_u64_insert_bool(st(h), TCPX_IN_EMV, true);
    // The first byte depends on the transaction type, 3 for a refund and 0 for all others; the
    // second is the same for both.
    const uint8_t data[] = {static_cast<uint8_t>(key_uint(h, TCPX_TRANTYPE) == QD_TRANTYPE_REFUND ? 3 : 0),
                            5};
    return contact_sent(QD_vega_send_emv(h, VEGA_SC_START, VEGA_SC_NONE, data, sizeof data, 0), next);
}

// ---- language ----

void adopt_language(QD_t *h, const std::string &text) {
    if (text.empty()) {
        return;
    }
    QD_lang_t lang = QD_lang_from_string(text.c_str());
    if (lang != QD_LANG_EN && lang != QD_LANG_FR) {
        lang = QD_LANG_EN;
    }
    if (lang != QD_dev_get_current_language(h)) {
        QD_dev_set_current_language(h, lang);
    }
    result_set(h, "language", QD_lang_to_string_lower(lang));
}

// Answers VEGA's language question. Without a code the reply is a bare RC_OK, used when VEGA
// supplied the language itself; with one it carries the lower-case name of the terminal's current
// language.
int send_language(QD_t *h, uint64_t *next, bool with_code) {
    std::string code = with_code ? QD_lang_to_string_lower(QD_tcpx_get_current_language(h)) : "";
    return contact_sent(QD_vega_send_emv(h, VEGA_SC_SELECT_LANGUAGE, RC_OK, code.data(), code.size(), 0),
                        next);
}

// Answers the language question in one of three ways: it repeats the current language when both
// menus have been shown already, accepts the language VEGA sent along, or prepares a menu. Only
// the last returns NEXT and so runs LANGUAGE_MENU; the other two send at once and go to ACK.
int language_choice(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    int r = ask_ready(h, "unexpected response code (0x%02X)");
    if (r != Q_SM_NEXT) {
        return r;
    }
    // Both menus have been answered in this start, so VEGA's repeated question gets the language
    // already chosen and the customer is not asked twice.
    if (key_bool(h, TCPX_LANG_MENU_SHOWN) && key_bool(h, TCPX_APP_MENU_SHOWN)) {
        return send_language(h, next, true);
    }
    std::string known = key_bytes(h, TCPX_VEGA_DATA);
    if (!known.empty()) {
        adopt_language(h, known);
        // Recorded as not shown, so that "back" at the application menu returns to card
        // presentation and does not restart for a language menu the customer has not seen.
        Q_hash_multi_u64_insert_bool(st(h), TCPX_LANG_MENU_SHOWN, false);
        return send_language(h, next, false);
    }
    clear_menu(h);
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_TITLE, QD_msg_to_string_dev(h, TEXT_SELECT_LANGUAGE));
    std::string items =
        std::string(QD_lang_to_string_long(QD_LANG_EN)) + "\n" + QD_lang_to_string_long(QD_LANG_FR);
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_ITEMS, items.c_str());
    // One tag per item, in the same order: 0 is English and 1 is French, which is how
    // language_send reads the selection.
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_TAGS, "0\n1");
    Q_hash_multi_u64_insert_bool(st(h), TCPX_LANG_MENU_SHOWN, true);
    QD_emvstatus_update(h, TCPX_EMVSTATUS_LANGUAGE);
    return Q_SM_NEXT;
}

// Ends the start with QD_RESULT_CORRECTION. It travels as an error, and this result code is what
// tells the caller that the customer asked to go back.
int go_back(QD_t *h) {
    QD_tcpx_log_error(h, QD_RESULT_CORRECTION, "user wants to go back to card presentation screen");
    return Q_SM_ERROR;
}

int language_send(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint64_t sel = 0;
    // No selection means that the customer left the menu. Both flags are dropped so that the next
    // start shows its menus afresh.
    if (!Q_hash_multi_u64_get_uint(st(h), TCPX_MENU_SELECTION, &sel)) {
        Q_hash_multi_u64_remove(st(h), TCPX_LANG_MENU_SHOWN);
        Q_hash_multi_u64_remove(st(h), TCPX_APP_MENU_SHOWN);
        return go_back(h);
    }
    // The language is adopted before the send because send_language reads the current language and
    // not the selection.
    adopt_language(h, QD_lang_to_string_lower(sel == 1 ? QD_LANG_FR : QD_LANG_EN));
    QD_emvstatus_update(h, TCPX_EMVSTATUS_NONE);
    return send_language(h, next, true);
}

// ---- application ----

} // namespace

namespace tcpx {

// Splits VEGA's list, in which each entry follows a byte giving its length. The bytes 03 A B C 00
// 02 D E give "ABC" and "DE": the empty entry is skipped and at moves 0, 4, 5, 8. An entry longer
// than the data left returns false, with the entries before it already in out. Empty data is a
// valid list with no entries.
bool app_entries(const std::string &data, std::vector<std::string> &out) {
    size_t at = 0;
    while (at < data.size()) {
        size_t n = static_cast<uint8_t>(data[at]);
        // Compared with what is left after the length byte. The loop condition keeps at below the
        // size, so the subtraction cannot wrap.
        if (data.size() - at - 1 < n) {
            return false;
        }
        if (n > 0) {
            out.push_back(data.substr(at + 1, n));
        }
        at += 1 + n;
    }
    return true;
}

} // namespace tcpx

namespace {

// Turns VEGA's application list into a choice. No application is an error, a single one is
// selected without asking, and several are put in a menu that shows the part of each entry before
// its line feed.
int app_choice(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    int r = ask_ready(h, "unexpected response code (0x%02X)");
    if (r != Q_SM_NEXT) {
        return r;
    }
    std::vector<std::string> apps;
    std::string data = key_bytes(h, TCPX_VEGA_DATA);
    if (!tcpx::app_entries(data, apps)) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "couldn't parse AID list from VEGA, invalid format");
        return Q_SM_ERROR;
    }
    // The list is rebuilt without the empty entries, so the position of a menu item is also its
    // index when app_send splits the stored list again. Each size fits in one byte because it came
    // from one.
    std::string list;
    for (const std::string &a : apps) {
        list += static_cast<char>(a.size());
        list += a;
    }
    Q_hash_multi_u64_insert_bytes(st(h), TCPX_APP_LIST, list.data(), list.size());
    if (apps.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_UNSUPPORTEDCARD,
                          "there are no valid AID's shared by card and terminal");
        return Q_SM_ERROR;
    }
    // Selection 0 stands for the only entry, and the jump skips the menu. The flag is set to false
    // because the customer has not been asked.
    if (apps.size() == 1) {
        Q_hash_multi_u64_insert_uint(st(h), TCPX_MENU_SELECTION, 0);
        Q_hash_multi_u64_insert_bool(st(h), TCPX_APP_MENU_SHOWN, false);
        *next = tcpx_contact_start::APP_SEND;
        return Q_SM_NEXT;
    }
    clear_menu(h);
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_TITLE, QD_msg_to_string_dev(h, TEXT_SELECT_APP));
    std::string items;
    for (size_t i = 0; i < apps.size(); ++i) {
        // An entry is the name, a line feed and then the AID. One entry without the line feed
        // fails the whole list, since its name cannot be told from its AID.
        size_t lf = apps[i].find('\n');
        if (lf == std::string::npos) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)",
                              apps[i].c_str());
            return Q_SM_ERROR;
        }
        items += (i > 0 ? "\n" : "") + apps[i].substr(0, lf);
    }
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_ITEMS, items.c_str());
    Q_hash_multi_u64_insert_bool(st(h), TCPX_APP_MENU_SHOWN, true);
    QD_emvstatus_update(h, TCPX_EMVSTATUS_APPLICATION);
    return Q_SM_NEXT;
}

// Sends the chosen application to VEGA, or handles "back". The selection may come from the menu or
// from app_choice when there was only one entry.
int app_send(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint64_t sel = 0;
    if (!Q_hash_multi_u64_get_uint(st(h), TCPX_MENU_SELECTION, &sel)) {
        // Read before the flags are removed, because it decides where "back" leads. If the
        // language menu was shown, the transaction is cancelled and the start runs again from the
        // wait message, which lets the customer choose the language anew; otherwise the customer
        // returns to card presentation.
        bool lang_shown = key_bool(h, TCPX_LANG_MENU_SHOWN);
        Q_hash_multi_u64_remove(st(h), TCPX_LANG_MENU_SHOWN);
        Q_hash_multi_u64_remove(st(h), TCPX_APP_MENU_SHOWN);
        if (lang_shown) {
            *next = tcpx_contact_start::CANCEL;
            return Q_SM_NEXT;
        }
        return go_back(h);
    }
    if (!Q_hash_multi_u64_has(st(h), TCPX_APP_LIST)) {
        QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL, "aidlist missing");
        return Q_SM_ERROR;
    }
    std::vector<std::string> apps;
    tcpx::app_entries(key_bytes(h, TCPX_APP_LIST), apps);
    // With three applications the valid selections are 0 to 2; anything higher is refused before
    // it is used as an index.
    if (sel >= apps.size()) {
        QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL, "index of application selected from menu is invalid");
        return Q_SM_ERROR;
    }
    const std::string &entry = apps[sel];
    size_t lf = entry.find('\n');
    std::string aid = lf == std::string::npos ? "" : entry.substr(lf + 1);
    // An AID needs at least ten characters. An entry without a line feed yields an empty AID and
    // is caught by the same test.
    if (aid.size() <= 9) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)", entry.c_str());
        return Q_SM_ERROR;
    }
    QD_emvstatus_update(h, TCPX_EMVSTATUS_NONE);
    Q_hash_multi_u64_insert_str(st(h), TCPX_AID, aid.c_str());
    QD_dev_log(h, QD_LOG_INFO, "application selected: %s", aid.c_str());
    // VEGA gets back the whole entry, name and AID, as it stood in its list; only the AID is kept
    // in TCPX_AID.
    return contact_sent(QD_vega_send_emv(h, VEGA_SC_SELECT_APPLICATION, RC_OK, entry.data(), entry.size(), 0),
                        next);
}

// ---- confirmation, amount, call-back ----

int confirm_setup(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int r = ask_ready(h, "unexpected confirmation type (response code 0x%02X)");
    if (r != Q_SM_NEXT) {
        return r;
    }
    std::string name = key_bytes(h, TCPX_VEGA_DATA);
    // The customer cannot confirm an application that has no name, so an empty one counts as a
    // device error and nothing is shown.
    if (name.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "VEGA requested confirmation of empty application name");
        return Q_SM_ERROR;
    }
    std::string text = std::string(QD_msg_to_string_dev(h, TEXT_APP_OK)) + FS + name;
    Q_hash_multi_u64_insert_str(st(h), TCPX_TEXT, text.c_str());
    QD_emvstatus_update(h, TCPX_EMVSTATUS_APPLICATION);
    return Q_SM_NEXT;
}

// Passes the customer's answer to VEGA. Anything but "yes", a missing answer included, counts as a
// rejection and is sent as code 3; the start does not end here, as VEGA decides what follows.
int confirm_result(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    bool yes = result_get(h, "confirmed") == "yes";
    QD_dev_log(h, QD_LOG_INFO, "AID %s by user", yes ? "confirmed" : "rejected");
    // Removed because it is only a hand-over from the CONFIRM step; left in place, it could answer
    // a later confirmation.
    result_remove(h, "confirmed");
    QD_emvstatus_update(h, TCPX_EMVSTATUS_NONE);
    return contact_sent(QD_vega_send_emv(h, VEGA_SC_CONFIRM, yes ? RC_OK : RC_DECLINED, nullptr, 0, 0), next);
}

int contact_amount(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (pausing(h)) {
        return Q_SM_WAIT;
    }
    return contact_sent(QD_vega_send_amount(h), next);
}

// The successful end of the start. It insists on step code 3 and on tags being present, then
// stores the tags both with the card data and in TCPX_CALLBACK_DATA. TCPX_IN_EMV stays set,
// because VEGA is still in the transaction and waits to be continued; "needcontinue" tells the
// caller so.
int callback_tags(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int r = wait_flush(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (key_uint(h, TCPX_VEGA_RCODE) != 3) {
        return bad_rcode(h, "received callback at wrong step (step code 0x%02X)");
    }
    if (key_bytes(h, TCPX_VEGA_DATA).empty()) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "EMV start results contain no tags");
        return Q_SM_ERROR;
    }
    std::string tags;
    if (!vega_tags(h, "emv start", "error parsing TLV tag from EMV start results", tags)) {
        return Q_SM_ERROR;
    }
    QD_icc_set(h, tags.c_str(), true);
    Q_hash_multi_u64_insert_str(st(h), TCPX_CALLBACK_DATA, tags.c_str());
    result_set(h, "needcontinue", "yes");
    return Q_SM_DONE;
}

// Asks VEGA to load its parameters from the terminal's file after a stop with code 164. The
// outcome arrives in contact_message as an EMV_INIT message, which on success leads back to
// SEND_START.
int reload(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (pausing(h)) {
        return Q_SM_WAIT;
    }
    return contact_sent(QD_vega_send_emv(h, VEGA_SC_EMV_INIT, RC_FROM_FILE, nullptr, 0, RELOAD_RESEND_MS),
                        next);
}

// Forgets the application and both menu flags, so that the new start asks its questions as if for
// the first time. The status is judged last, by done_to, and a finished cancel goes on to
// WAIT_MESSAGE.
int after_cancel(void *d, int status, uint64_t *next) {
    QD_t *h = dev(d);
    for (uint64_t k : {TCPX_AID, TCPX_APP_MENU_SHOWN, TCPX_LANG_MENU_SHOWN}) {
        Q_hash_multi_u64_remove(st(h), k);
    }
    QD_emvstatus_update(h, TCPX_EMVSTATUS_NONE);
    return done_to(status, next, tcpx_contact_start::WAIT_MESSAGE);
}

// The swipe's outcome is the outcome of the whole start. Returning its status as it is ends the
// machine when the swipe is done, before the ACK state that is added next.
int after_swipe(void *, int status, uint64_t *) {
    return status;
}

int contact_ack(void *d, uint64_t *) {
    return vega_ack(dev(d), "send during EMV START", VEGA_STEP_MS);
}

// Decides what a stop from VEGA means: a result that stop_common knows, a decline, a swipe
// instead, a parameter reload, or an error.
int contact_stopped(QD_t *h, uint8_t rcode, uint64_t *next) {
    // VEGA is out of the transaction, so the clean-up must not send it a stop. A reload sets the
    // flag again when SEND_START runs.
    Q_hash_multi_u64_remove(st(h), TCPX_IN_EMV);
    if (rcode != 0 && rcode != 164) {
        merge_start_tags(h);
    }
    int r = Q_SM_ERROR;
    if (stop_common(h, rcode, QD_RESULT_FAILURE_ICC, "error communicating with chip", true, &r)) {
        return r;
    }
    switch (rcode) {
    case 3:
        return fail(h, QD_RESULT_CARDDECLINE, "card declined");
    case 157:
        // Code 157 on a hybrid reader is not the end: the payment is narrowed to the magnetic
        // stripe in both interface keys, and TCPX_NO_AID_MATCH records why before the swipe runs.
        // On any other reader the card is unsupported.
        if (QD_tcpx_is_hybrid(h)) {
            QD_dev_log(h, QD_LOG_INFO, "no matching AID's found, performing swipe instead");
            Q_hash_multi_u64_insert_bool(st(h), TCPX_NO_AID_MATCH, true);
            Q_hash_multi_u64_insert_uint(st(h), TCPX_CARD_IFACE, QD_INTERFACE_MSR);
            Q_hash_multi_u64_insert_uint(st(h), TCPX_INTERFACES, QD_INTERFACE_MSR);
            *next = tcpx_contact_start::SWIPE;
            return Q_SM_NEXT;
        }
        return fail(h, QD_RESULT_UNSUPPORTEDCARD, "no matching AID's found");
    case 164:
        *next = tcpx_contact_start::RELOAD;
        return Q_SM_NEXT;
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "EMV start exited early (rcode 0x%02X)", rcode);
        return Q_SM_ERROR;
    }
}

// VEGA's "started" notice is passed over: its next message asks or stops.
bool start_notice(uint8_t scode, uint8_t rcode) {
    return scode == VEGA_SC_START && rcode == RC_OK;
}

// Reads VEGA's next message and picks the next state. Questions go through the route table, and a
// "started" notice is skipped; the switch handles what is left, that is the result of a reload, a
// failed start and a stop.
int contact_message(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint8_t scode = 0, rcode = 0;
    bool routed = false;
    // The numbers in the table are values of tcpx_contact_start: 10 APP_CHOICE, 7 LANGUAGE_CHOICE,
    // 16 AMOUNT, 13 CONFIRM_SETUP and 17 CALLBACK_TAGS. Renumbering the states means changing them
    // here too.
    int r = vega_answer(h, "receive response in EMV START",
                        {{VEGA_SC_SELECT_APPLICATION, 10},
                         {VEGA_SC_SELECT_LANGUAGE, 7},
                         {VEGA_SC_GET_AMOUNT, 16},
                         {VEGA_SC_CONFIRM, 13},
                         {VEGA_SC_CALL_BACK, 17}},
                        start_notice, scode, rcode, next, routed, VegaLog::SCODE_NAME);
    // When the message was routed, next is already set, so the switch must not look at it again.
    if (r != Q_SM_NEXT || routed) {
        return r;
    }
    switch (scode) {
    case VEGA_SC_EMV_INIT:
        // These three codes count as loaded parameters, and the start command is sent once more.
        if (rcode == 1 || rcode == 9 || rcode == 10) {
            *next = tcpx_contact_start::SEND_START;
            return Q_SM_NEXT;
        }
        if (rcode == 161) {
            return fail(h, QD_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)");
        }
        if (rcode == 164) {
            return fail(h, QD_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)");
        }
        QD_tcpx_log_error(h, QD_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x%02X)", rcode);
        return Q_SM_ERROR;
    case VEGA_SC_START:
        // A START that gets this far is a failure, since start_notice has filtered out the one
        // with RC_OK. Its tags are kept before the code is turned into a result.
        merge_start_tags(h);
        if (rcode == 156 || rcode == 161) {
            return fail(h, QD_RESULT_FAILURE_ICC, "error communicating with chip");
        }
        if (rcode == 159) {
            return fail(h, QD_RESULT_CARDREMOVED, "chip card removed prematurely");
        }
        if (rcode == 163) {
            return fail(h, QD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
        }
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", rcode);
        return Q_SM_ERROR;
    case VEGA_SC_STOP_TRANSACTION:
        return contact_stopped(h, rcode, next);
    default:
        return unexpected_scode(h, scode);
    }
}

} // namespace

extern "C" {

Q_state_machine_t *QD_tcpx_flow_emv_contact_start(void) {
    Q_state_machine_t *cm = emv_cancel_cleanup();
    Q_state_machine_t *m = machine("emv contact start", tcpx_contact_start::name, FLAGS);
    // The machine begins here because this state is added first, although CANCEL has the lower
    // number. The EMV cancel is attached from the start, so that a failure in a later step can be
    // cleaned up.
    add_sub(m, tcpx_contact_start::WAIT_MESSAGE, "displaying wait message", QD_tcpx_flow_display_message(),
            please_wait_pre, nullptr, cm);
    add_sub(m, tcpx_contact_start::SESSION_OPEN, "open emv session", QD_tcpx_flow_session_open());
    add(m, tcpx_contact_start::SEND_START, "sending start emv command", send_start);
    add(m, tcpx_contact_start::LANGUAGE_CHOICE, "handling VEGA language choice", language_choice);
    add_sub(m, tcpx_contact_start::LANGUAGE_MENU, "displaying language menu to user", QD_tcpx_flow_menu());
    add(m, tcpx_contact_start::LANGUAGE_SEND, "sending language choice to VEGA", language_send);
    add(m, tcpx_contact_start::APP_CHOICE, "handling VEGA application choice", app_choice);
    add_sub(m, tcpx_contact_start::APP_MENU, "displaying application menu to user", QD_tcpx_flow_menu());
    add(m, tcpx_contact_start::APP_SEND, "sending application choice to VEGA", app_send);
    add(m, tcpx_contact_start::CONFIRM_SETUP, "handling VEGA application confirmation request",
        confirm_setup);
    add_sub(m, tcpx_contact_start::CONFIRM, "confirming application with user", QD_tcpx_flow_confirm());
    add(m, tcpx_contact_start::CONFIRM_RESULT, "handling result of application confirmation", confirm_result);
    add(m, tcpx_contact_start::AMOUNT, "getting transaction amount for VEGA", contact_amount);
    add(m, tcpx_contact_start::CALLBACK_TAGS, "getting EMV start TLV tags from VEGA", callback_tags);
    add(m, tcpx_contact_start::RELOAD, "reloading saved EMV params", reload);
    // Reached only by the jump from app_send. It passes false so that the card stays in the reader
    // for the new start.
    add_sub(m, tcpx_contact_start::CANCEL, "cancel EMV txn", QD_tcpx_flow_emv_cancel(false), nullptr,
            after_cancel);
    add_sub(m, tcpx_contact_start::SWIPE, "do no-aid-match swipe",
            QD_tcpx_flow_payment_start_swipe_inserted(), nullptr, after_swipe);
    // ACK and MESSAGE come last and next to each other, so an acknowledged command falls through
    // to reading VEGA's next message.
    add(m, tcpx_contact_start::ACK, "receiving ack to command sent to VEGA", contact_ack);
    add(m, tcpx_contact_start::MESSAGE, "receiving message from VEGA", contact_message);
    Q_state_machine_destroy(cm);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_emv_contact_restart(void) {
    Q_state_machine_t *m = machine("emv contact restart", tcpx_contact_restart::name, FLAGS);
    // The card is still inserted and will be used again, so the cancel does not ask for its
    // removal.
    add_sub(m, tcpx_contact_restart::CANCEL, "cancel EMV txn", QD_tcpx_flow_emv_cancel(false));
    add_sub(m, tcpx_contact_restart::RESTART, "restart EMV txn", QD_tcpx_flow_emv_contact_start());
    return m;
}

} // extern "C"
