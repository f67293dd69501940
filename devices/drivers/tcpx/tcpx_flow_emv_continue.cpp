// The rest of a chip or contactless transaction after its start: VEGA asks
// for the account type (Interac), the amount, the previous amount, an
// offline or online PIN and confirmations, and ends by going online, by an
// offline decision, or by a stop whose rcode says why.  "Back" at the PIN
// or the account menu starts the EMV start again when one of its menus had
// been shown; "see phone" has the customer tap again.
#include "tcpx/tcpx_int.h"

#include <corlane/text.h>

using namespace tcpxf;

namespace {

// The states of the EMV continue machine.
#define TCPX_CONTINUE_STATES(S)                                                                              \
    S(CHECK_TAP, 2)                                                                                          \
    S(WAIT_MESSAGE, 3)                                                                                       \
    S(ACCOUNT_MENU, 4)                                                                                       \
    S(ACCOUNT_TYPE, 5)                                                                                       \
    S(CALLBACK_ANSWER, 6)                                                                                    \
    S(AMOUNT, 7)                                                                                             \
    S(PREVIOUS_AMOUNT, 8)                                                                                    \
    S(OFFLINE_PIN_SETUP, 9)                                                                                  \
    S(OFFLINE_PIN_RESULT, 10)                                                                                \
    S(PIN_MESSAGE, 11)                                                                                       \
    S(PIN_MESSAGE_WAIT, 12)                                                                                  \
    S(ONLINE_PIN, 13)                                                                                        \
    S(ONLINE_PIN_RESULT, 14)                                                                                 \
    S(RETAP, 15)                                                                                             \
    S(RESTART, 16)                                                                                           \
    S(END_OF_STAGE, 17)                                                                                      \
    S(ACK, 18)                                                                                               \
    S(MESSAGE, 19)
// The numbers matter beyond naming: continue_message hands vega_answer literal state numbers (7,
// 8, 9, 10 and 13), so renumbering a state here means changing that table too. ACCOUNT_TYPE,
// PIN_MESSAGE_WAIT and ONLINE_PIN_RESULT each directly follow the sub-machine whose outcome they
// handle.
Q_SM_STATES(tcpx_continue, TCPX_CONTINUE_STATES)
#undef TCPX_CONTINUE_STATES

constexpr uint64_t PIN_MESSAGE_MS = 2000;
// Result codes sent to VEGA. The first reports a skipped PIN; the second takes the place of RC_OK
// in offline_pin_setup when bypass is allowed.
constexpr uint8_t RC_CV_BYPASSED = 13, RC_OK_INFORM_ZEROLEN = 22;
// Result codes received from VEGA after offline PIN entry. 165 to 167 are tested as one range in
// offline_pin_result, while 168 lies just outside it and has its own branch.
constexpr uint8_t RC_OFFLINE_PIN_OK = 12, RC_PIN_ZEROLEN = 23, RC_PIN_TOO_SHORT = 165, RC_PIN_EMPTY = 168,
                  RC_LAST_PIN_TRY = 167;
constexpr int TEXT_CHEQUING = 51, TEXT_SAVINGS = 52, TEXT_SELECT_ACCOUNT = 53, TEXT_PIN_RETRY = 81,
              TEXT_LAST_PIN_TRY = 82;

// Wraps each send so that a command that went out is followed by ACK. Any other result is passed
// through with *next untouched, so a failed send can't move the machine on.
int continue_sent(int r, uint64_t *next) {
    if (r == Q_SM_NEXT) {
        *next = tcpx_continue::ACK;
    }
    return r;
}

// Back to the card unless a menu of the EMV start had been shown, in which
// case the EMV start runs again.
int back_or_restart(QD_t *h, uint64_t *next) {
    if (key_bool(h, TCPX_APP_MENU_SHOWN) || key_bool(h, TCPX_LANG_MENU_SHOWN)) {
        *next = tcpx_continue::RESTART;
        return Q_SM_NEXT;
    }
    // Neither menu was shown, so there is no earlier choice to return to; the flow ends with a
    // correction result and leaves the new card presentation to the caller.
    return fail(h, QD_RESULT_CORRECTION, "user wants to go back to card presentation screen");
}

// A tapped card goes to the wait message and then listens for VEGA, while an inserted one goes
// through the account menu state, which leads to the callback answer.
int check_tap(void *d, uint64_t *next) {
    *next = QD_vega_is_cless(dev(d)) ? tcpx_continue::WAIT_MESSAGE : tcpx_continue::ACCOUNT_MENU;
    return Q_SM_NEXT;
}

// Goes on at MESSAGE rather than ACK, because after the wait message or a re-tap this machine has
// sent no command of its own that would need an ack.
int to_message(void *, int status, uint64_t *next) {
    return done_to(status, next, tcpx_continue::MESSAGE);
}

// Fills in the menu's input before the sub-machine runs. Returning false skips the menu, so cards
// that aren't Interac go straight to the callback answer with no account type stored.
bool account_menu_pre(void *d, int *, uint64_t *next) {
    QD_t *h = dev(d);
    if (!QD_vega_is_interac(h)) {
        *next = tcpx_continue::CALLBACK_ANSWER;
        return false;
    }
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_TITLE, QD_msg_to_string_dev(h, TEXT_SELECT_ACCOUNT));
    // The order of the lines is a contract with account_type, which reads selection 0 as chequing
    // and 1 as savings.
    std::string items =
        std::string(QD_msg_to_string_dev(h, TEXT_CHEQUING)) + "\n" + QD_msg_to_string_dev(h, TEXT_SAVINGS);
    Q_hash_multi_u64_insert_str(st(h), TCPX_MENU_ITEMS, items.c_str());
    // Drops tags left by an earlier menu so they aren't applied to these two items.
    Q_hash_multi_u64_remove(st(h), TCPX_MENU_TAGS);
    QD_emvstatus_update(h, TCPX_EMVSTATUS_ACCOUNT);
    return true;
}

int account_type(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint64_t sel = 0;
    // A missing selection means the customer left the menu without choosing, which is handled as
    // "back" and not as an error.
    if (!Q_hash_multi_u64_get_uint(st(h), TCPX_MENU_SELECTION, &sel)) {
        return back_or_restart(h, next);
    }
    if (sel > 1) {
        return fail(h, QD_RESULT_GENERICFAIL, "unhandled account type was selected from menu");
    }
    const char *word = sel == 0 ? "checking" : "savings";
    result_set(h, "accounttype", word);
    QD_dev_log(h, QD_LOG_INFO, "account type: %s", word);
    // The customer came here by going back from the PIN, so the callback has already been
    // answered. For example, rcode 168 on an inserted Interac card sets TCPX_PIN_BACK and shows
    // the menu; choosing item 1 stores "savings" and goes to PIN_MESSAGE_WAIT, which answers the
    // pending PIN result instead of sending a second callback answer.
    if (key_bool(h, TCPX_PIN_BACK)) {
        QD_emvstatus_update(h, TCPX_EMVSTATUS_PIN);
        *next = tcpx_continue::PIN_MESSAGE_WAIT;
        return Q_SM_NEXT;
    }
    QD_emvstatus_update(h, TCPX_EMVSTATUS_NONE);
    *next = tcpx_continue::CALLBACK_ANSWER;
    return Q_SM_NEXT;
}

int callback_answer(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint64_t type = key_uint(h, TCPX_TRANTYPE);
    // The extra data goes out for a refund or for a type from ACTIVATION to ADMINISTRATIVE, both
    // ends included, and not for debit. Otherwise the answer has an empty body.
    bool ff15 = !key_bool(h, TCPX_IS_DEBIT) &&
                (type == QD_TRANTYPE_REFUND ||
                 (type >= QD_TRANTYPE_ACTIVATION && type <= QD_TRANTYPE_ADMINISTRATIVE));
    // The data holds a zero byte, so its length must come from size() and not from a C string
    // length.
    std::string data = ff15 ? tcpx::from_hex("FF15000103") : "";
    return continue_sent(QD_vega_send_emv(h, VEGA_SC_CALL_BACK, RC_OK, data.data(), data.size(), 0), next);
}

// Checks that VEGA's message is a plain request with no result code in it. On a mismatch the error
// is already recorded here, so callers just return Q_SM_ERROR.
int expect_ask(QD_t *h) {
    uint64_t rc = key_uint(h, TCPX_VEGA_RCODE);
    if (rc != VEGA_SC_NONE) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)",
                          static_cast<unsigned>(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int continue_amount(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // While pausing, the state waits without sending, so VEGA's request stays unanswered until the
    // pause is over.
    return pausing(h) ? Q_SM_WAIT : continue_sent(QD_vega_send_amount(h), next);
}

int previous_amount(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (pausing(h)) {
        return Q_SM_WAIT;
    }
    if (expect_ask(h) != Q_SM_NEXT) {
        return Q_SM_ERROR;
    }
    // The previous amount is answered as the single character "0", whatever the transaction.
    return continue_sent(QD_vega_send_emv(h, VEGA_SC_GET_PREVIOUS_AMOUNT, RC_OK, "0", 1, 0), next);
}

// Answers VEGA's request to prepare offline PIN entry with a result code and the customer's
// language in lower case. The outcome of the entry arrives later as a CONFIRM message, handled by
// offline_pin_result.
int offline_pin_setup(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (pausing(h)) {
        return Q_SM_WAIT;
    }
    if (expect_ask(h) != Q_SM_NEXT) {
        return Q_SM_ERROR;
    }
    uint8_t rc = RC_OK;
    // Once a PIN has been bypassed, a further request in the same transaction is answered as
    // bypassed at once, and the PIN status isn't shown again.
    if (key_bool(h, TCPX_PIN_BYPASSED)) {
        rc = RC_CV_BYPASSED;
        QD_dev_log(h, QD_LOG_INFO, "Offline pin bypassed");
    } else {
        // With bypass allowed, code 22 is sent instead of RC_OK; offline_pin_result takes a
        // returned code 23 as the bypass.
        rc = QD_vega_pin_bypass_allowed(h) ? RC_OK_INFORM_ZEROLEN : RC_OK;
        QD_emvstatus_update(h, TCPX_EMVSTATUS_PIN);
    }
    std::string lang = QD_lang_to_string_lower(QD_tcpx_get_current_language(h));
    return continue_sent(QD_vega_send_emv(h, VEGA_SC_RELEASE_SSA, rc, lang.data(), lang.size(), 0), next);
}

int pin_message(QD_t *h, int text, uint64_t *next) {
    Q_hash_multi_u64_insert_str(st(h), TCPX_TEXT, QD_msg_to_string_dev(h, text));
    // The delay starts before the text is displayed, so the time spent displaying it counts
    // towards the 2000 ms that pin_message_wait waits out.
    force_delay(h, PIN_MESSAGE_MS);
    *next = tcpx_continue::PIN_MESSAGE;
    return Q_SM_NEXT;
}

// Turns VEGA's code for the PIN entry into a next step: accepted (12) and bypassed (23) are
// confirmed at once, wrong entries show a message first, and an empty entry (168) is treated as
// "back" on an inserted card. Other codes end in a device error.
int offline_pin_result(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (pausing(h)) {
        return Q_SM_WAIT;
    }
    uint64_t rc = key_uint(h, TCPX_VEGA_RCODE);
    uint8_t answer = 0;
    if (rc == RC_OFFLINE_PIN_OK) {
        QD_dev_log(h, QD_LOG_INFO, "Offline pin accepted");
        answer = RC_OK;
    } else if (rc == RC_PIN_ZEROLEN) {
        QD_dev_log(h, QD_LOG_INFO, "Offline pin bypassed");
        // Remembered so that offline_pin_setup and online_pin_result also answer as bypassed.
        Q_hash_multi_u64_insert_bool(st(h), TCPX_PIN_BYPASSED, true);
        answer = RC_CV_BYPASSED;
    } else if (rc >= RC_PIN_TOO_SHORT && rc <= RC_LAST_PIN_TRY) {
        // Codes 165 and 166 show the retry text and 167 the last-try text. The CONFIRM is not sent
        // here but by pin_message_wait, once the customer has had time to read.
        return pin_message(h, rc == RC_LAST_PIN_TRY ? TEXT_LAST_PIN_TRY : TEXT_PIN_RETRY, next);
    } else if (rc == RC_PIN_EMPTY) {
        // A tapped card has no menu to go back to here, so an empty PIN just asks for another try.
        if (QD_vega_is_cless(h)) {
            return pin_message(h, TEXT_PIN_RETRY, next);
        }
        if (QD_vega_is_interac(h)) {
            // Must be set before the menu is shown: it tells account_type to resume the PIN
            // instead of answering the callback again.
            Q_hash_multi_u64_insert_bool(st(h), TCPX_PIN_BACK, true);
            *next = tcpx_continue::ACCOUNT_MENU;
            return Q_SM_NEXT;
        }
        return back_or_restart(h, next);
    } else {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)",
                          static_cast<unsigned>(rc));
        return Q_SM_ERROR;
    }
    // Reached just for an accepted or bypassed PIN; the other branches have returned, leaving the
    // PIN status as it was.
    QD_emvstatus_update(h, TCPX_EMVSTATUS_NONE);
    Q_hash_multi_u64_remove(st(h), TCPX_PIN_BACK);
    return continue_sent(QD_vega_send_emv(h, VEGA_SC_CONFIRM, answer, nullptr, 0, 0), next);
}

// Sends the CONFIRM that offline_pin_result held back. It is reached after a PIN message, and also
// from account_type when the customer has chosen an account again.
int pin_message_wait(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (force_delay_running(h)) {
        return Q_SM_WAIT;
    }
    // The return to the menu is finished. Left set, the flag would make a later account choice or
    // online PIN look like another "back".
    Q_hash_multi_u64_remove(st(h), TCPX_PIN_BACK);
    return continue_sent(QD_vega_send_emv(h, VEGA_SC_CONFIRM, RC_OK, nullptr, 0, 0), next);
}

// Reports the outcome of the PIN sub-machine to VEGA. The message carries a result code and no
// data; the PIN itself stays in the "pin" result.
int online_pin_result(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint8_t rc = RC_OK;
    // "Back" is tested first, so it wins over a bypass or an empty PIN. An inserted card returns
    // to a menu or restarts without answering VEGA, while a tapped card answers RC_FAIL.
    if (key_bool(h, TCPX_PIN_BACK)) {
        if (!QD_vega_is_cless(h)) {
            if (QD_vega_is_interac(h)) {
                *next = tcpx_continue::ACCOUNT_MENU;
                return Q_SM_NEXT;
            }
            return back_or_restart(h, next);
        }
        rc = RC_FAIL;
    } else if (key_bool(h, TCPX_PIN_BYPASSED)) {
        rc = RC_CV_BYPASSED;
    } else if (result_get(h, "pin").empty()) {
        rc = RC_FAIL;
    }
    return continue_sent(QD_vega_send_emv(h, VEGA_SC_GET_ONLINE_PIN, rc, nullptr, 0, 0), next);
}

// Clears what the abandoned attempt gathered, so the new start doesn't mix old chip data or
// account type with its own. TCPX_PIN_BACK must go as well, or account_type would skip the
// callback answer that the restarted transaction needs.
bool restart_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    result_remove(h, "icc");
    result_remove(h, "icc_nonemv");
    result_remove(h, "accounttype");
    Q_hash_multi_u64_remove(st(h), TCPX_PIN_BACK);
    QD_emvstatus_update(h, TCPX_EMVSTATUS_NONE);
    return true;
}

int restart_post(void *d, int status, uint64_t *next) {
    // Removed whatever the status, since this machine is already the continuation that the
    // restarted EMV start asks for.
    result_remove(dev(d), "needcontinue");
    return done_to(status, next, tcpx_continue::ACCOUNT_MENU);
}

// The tags of the last VEGA message merged into "icc" (and a tapped card's
// result read); false with the error recorded (only logged without record).
bool end_tags(QD_t *h, bool record = true) {
    std::string tags;
    if (!vega_tags(h, "emv continue", "error parsing TLV tag from EMV continue results", tags, record)) {
        return false;
    }
    // A message without tags is valid; there is nothing to merge, and the contactless processing
    // is skipped too.
    if (tags.empty()) {
        return true;
    }
    QD_icc_set(h, tags.c_str(), true);
    if (QD_vega_is_cless(h)) {
        // QD_tcpx_cless_process needs somewhere to put these two values, but here just its success
        // or failure is used.
        int type = 0;
        uint32_t cvm = 0;
        return QD_tcpx_cless_process(h, &type, &cvm);
    }
    return true;
}

// Common end for going online, for an offline decision and for a decline. It first waits for the
// flush, then stores the tags, and then decides the outcome.
int end_of_stage(void *d, uint64_t *) {
    QD_t *h = dev(d);
    int r = wait_flush(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (!end_tags(h)) {
        return Q_SM_ERROR;
    }
    // Tested after end_tags so that a declined transaction still carries the chip data of its last
    // message.
    if (key_bool(h, TCPX_DECLINED)) {
        return fail(h, QD_RESULT_CARDDECLINE, "card declined");
    }
    return Q_SM_DONE;
}

int continue_ack(void *d, uint64_t *) {
    return vega_ack(dev(d), "send during EMV CONTINUE", VEGA_STEP_MS);
}

// Maps the rcode of a stop to the outcome. Codes 2, 3 and 4 finish through END_OF_STAGE, 19 asks
// for another tap, and the rest end the flow with an error.
int continue_stopped(QD_t *h, uint8_t rcode, uint64_t *next) {
    // Codes 2, 3 and 4 are left out because END_OF_STAGE merges their tags, and 19 because the
    // transaction goes on with a re-tap.
    if (rcode != 2 && rcode != 3 && rcode != 4 && rcode != 19) {
        end_tags(h, false); // kept for the record; the stop decides the outcome
    }
    Q_hash_multi_u64_remove(st(h), TCPX_IN_EMV);
    bool cless = QD_vega_is_cless(h);
    int r = Q_SM_ERROR;
    // Stops that stop_common recognises are settled there, with the result in r; the switch below
    // sees just the remaining codes. The fallback error differs for tapped and inserted cards.
    if (stop_common(h, rcode, cless ? QD_RESULT_FAILURE_CLESS : QD_RESULT_FAILURE_ICC,
                    cless ? "error communicating with tapped chip" : "error communicating with inserted chip",
                    true, &r)) {
        return r;
    }
    switch (rcode) {
    case 2:
    case 4:
        *next = tcpx_continue::END_OF_STAGE;
        return Q_SM_NEXT;
    case 3:
        // The decline isn't raised yet: end_of_stage reads this flag and fails with "card
        // declined" once the tags are stored.
        Q_hash_multi_u64_insert_bool(st(h), TCPX_DECLINED, true);
        *next = tcpx_continue::END_OF_STAGE;
        return Q_SM_NEXT;
    case 16:
    case 179:
    case 183:
        // Tells the caller which interface to leave out on the next attempt; 0 means none is
        // recorded, and then nothing is reported.
        if (uint64_t i = key_uint(h, TCPX_CARD_IFACE); i != 0) {
            result_set(h, "interface_disabled", std::to_string(i));
        }
        return fail(h, QD_RESULT_UNSUPPORTEDCARD,
                    "can't use cless interface for this card or transaction amount");
    case 19:
        *next = tcpx_continue::RETAP;
        return Q_SM_NEXT;
    case 157:
        Q_hash_multi_u64_insert_bool(st(h), TCPX_NO_AID_MATCH, true);
        return fail(h, QD_RESULT_UNSUPPORTEDCARD, "no matching AID's found");
    case 160:
        return fail(h, QD_RESULT_TIMEOUT, "timeout (offline pin entry)");
    case 181:
        return fail(h, QD_RESULT_FAILURE_CLESS_2PCARD, "multiple contactless cards presented at once");
    case 190:
        return fail(h, QD_RESULT_UNSUPPORTEDCARD, "reader doesn't support this cless device");
    case 191:
        // Set beside the ordinary decline result so the caller can tell a PIN failure from other
        // declines.
        result_set(h, "offline_decline", "badpin");
        return fail(h, QD_RESULT_CARDDECLINE, "too many Interac mobile pin entry attempts");
    default:
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "EMV continue exited early (rcode 0x%02X)", rcode);
        return Q_SM_ERROR;
    }
}

// A message for the customer's phone is the terminal's own business.
bool phone_message(uint8_t scode, uint8_t) {
    return scode == VEGA_SC_MOBILE_PHONE_MESSAGE;
}

int continue_message(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint8_t scode = 0, rcode = 0;
    bool routed = false;
    // The table sends VEGA's requests to states by number: 7 AMOUNT, 10 OFFLINE_PIN_RESULT, 13
    // ONLINE_PIN, 9 OFFLINE_PIN_SETUP and 8 PREVIOUS_AMOUNT. When routed comes back true, next is
    // already set and the switch below must not run.
    int r = vega_answer(h, "receive response in EMV CONTINUE",
                        {{VEGA_SC_GET_AMOUNT, 7},
                         {VEGA_SC_CONFIRM, 10},
                         {VEGA_SC_GET_ONLINE_PIN, 13},
                         {VEGA_SC_RELEASE_SSA, 9},
                         {VEGA_SC_GET_PREVIOUS_AMOUNT, 8}},
                        phone_message, scode, rcode, next, routed);
    if (r != Q_SM_NEXT || routed) {
        return r;
    }
    switch (scode) {
    case VEGA_SC_GO_ONLINE:
        QD_dev_log(h, QD_LOG_INFO, "GO ONLINE");
        result_set(h, "goonline", "yes");
        // Going online with a card not marked as "rfid" leaves a later completion step to do,
        // which this result announces to the caller.
        if (!Q_str_istrue(result_get(h, "rfid").c_str())) {
            result_set(h, "needcomplete", "yes");
        }
        *next = tcpx_continue::END_OF_STAGE;
        return Q_SM_NEXT;
    case VEGA_SC_STOP_TRANSACTION:
        return continue_stopped(h, rcode, next);
    default:
        return unexpected_scode(h, scode);
    }
}

} // namespace

extern "C" {

// Builds the machine. In the usual loop, MESSAGE picks the state for VEGA's request, that state
// sends an answer through continue_sent, ACK waits for its receipt, and MESSAGE listens again
// until a stop or GO ONLINE ends it.
Q_state_machine_t *QD_tcpx_flow_emv_continue(void) {
    Q_state_machine_t *cm = emv_cancel_cleanup();
    Q_state_machine_t *m = machine("emv continue", tcpx_continue::name, FLAGS);
    add(m, tcpx_continue::CHECK_TAP, "check if card presented by tap", check_tap, cm);
    add_sub(m, tcpx_continue::WAIT_MESSAGE, "displaying wait message", QD_tcpx_flow_display_message(),
            please_wait_pre, to_message, cm);
    add_sub(m, tcpx_continue::ACCOUNT_MENU, "displaying account type menu to user", QD_tcpx_flow_menu(),
            account_menu_pre);
    add(m, tcpx_continue::ACCOUNT_TYPE, "saving chosen account type", account_type);
    add(m, tcpx_continue::CALLBACK_ANSWER, "sending EMV callback response", callback_answer);
    add(m, tcpx_continue::AMOUNT, "getting transaction amount for VEGA", continue_amount);
    add(m, tcpx_continue::PREVIOUS_AMOUNT, "getting previous txn amount for VEGA", previous_amount);
    add(m, tcpx_continue::OFFLINE_PIN_SETUP, "handling offline PIN setup", offline_pin_setup);
    add(m, tcpx_continue::OFFLINE_PIN_RESULT, "handling offline PIN result", offline_pin_result);
    add_sub(m, tcpx_continue::PIN_MESSAGE, "displaying pin message", QD_tcpx_flow_display_message());
    add(m, tcpx_continue::PIN_MESSAGE_WAIT, "waiting while user reads pin message", pin_message_wait);
    add_sub(m, tcpx_continue::ONLINE_PIN, "getting online PIN", QD_tcpx_flow_pin());
    add(m, tcpx_continue::ONLINE_PIN_RESULT, "handling online PIN result", online_pin_result);
    add_sub(m, tcpx_continue::RETAP, "waiting for re-tap", QD_tcpx_flow_emv_cless_restart(), nullptr,
            to_message);
    add_sub(m, tcpx_continue::RESTART, "restarting EMV", QD_tcpx_flow_emv_contact_restart(), restart_pre,
            restart_post);
    add(m, tcpx_continue::END_OF_STAGE, "handling end of stage tags", end_of_stage);
    add(m, tcpx_continue::ACK, "receiving ack to command sent to VEGA", continue_ack);
    add(m, tcpx_continue::MESSAGE, "receiving message from VEGA", continue_message);
    // Must stay after the add calls that take cm. The finished machine m is handed to the caller.
    Q_state_machine_destroy(cm);
    return m;
}

} // extern "C"
