// Questions put to the cardholder on the PIN pad behind the Spectrum Pro:
// an encrypted PIN, digits (phone, invoice, ZIP code), a yes/no
// confirmation, and a menu (card class, tip or cash-back) moved
// with F1/F2 and chosen with F3 or Enter.  Each holds passthrough for its
// whole length; its clean-up puts the PIN pad back (listening stopped,
// screen cleared, passthrough off) however the prompt ends.
#include "idtech_nga/sppro.h"

#include <corlane/common.h>
#include <corlane/list.h>
#include <corlane/text.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

// The states of the user-input machine.
#define SPPRO_INPUT_STATES(S)                                                                                \
    S(ENABLE_PASSTHROUGH, 1)                                                                                 \
    S(BEEP, 2)                                                                                               \
    S(REQUEST, 3)                                                                                            \
    S(ACK, 4)                                                                                                \
    S(RECEIVE, 5)                                                                                            \
    S(DISABLE_PASSTHROUGH, 6)
// DISABLE_PASSTHROUGH is the way out after the reply to the input request has been read. The
// clean-up machine below has its own steps to stop the listening and the timer and to turn
// passthrough off when the flow is cut short.
Q_SM_STATES(sppro_input, SPPRO_INPUT_STATES)
#undef SPPRO_INPUT_STATES
#define SPPRO_INPUT_CLEANUP_STATES(S) S(STOP_LISTENING, 1) S(DISABLE_PASSTHROUGH, 2) S(STOP_TIMER, 3)
Q_SM_STATES(sppro_input_cleanup, SPPRO_INPUT_CLEANUP_STATES)
#undef SPPRO_INPUT_CLEANUP_STATES

// The states of the PIN machine, and of its clean-up.
#define SPPRO_PIN_STATES(S) S(REQUEST, 1) S(RECEIVE, 2)
Q_SM_STATES(sppro_pin, SPPRO_PIN_STATES)
#undef SPPRO_PIN_STATES
#define SPPRO_PIN_CLEANUP_STATES(S) S(CANCEL_REQUEST, 1) S(CANCEL_RECEIVE, 2)
Q_SM_STATES(sppro_pin_cleanup, SPPRO_PIN_CLEANUP_STATES)
#undef SPPRO_PIN_CLEANUP_STATES

// The states of the clean-up that gives the PIN pad back after a prompt.
#define SPPRO_PROMPT_CLEANUP_STATES(S)                                                                       \
    S(FKEY_DELAY, 1)                                                                                         \
    S(STOP_LISTENING, 2)                                                                                     \
    S(CLEAR_SCREEN, 3)                                                                                       \
    S(DISABLE_PASSTHROUGH, 4)                                                                                \
    S(STOP_TIMER, 5)
Q_SM_STATES(sppro_prompt_cleanup, SPPRO_PROMPT_CLEANUP_STATES)
#undef SPPRO_PROMPT_CLEANUP_STATES

// The states of a selection machine (card class, amount).
#define SPPRO_SELECTION_STATES(S) S(MAKE_ENTRIES, 1) S(MENU, 2) S(RESULT, 3)
Q_SM_STATES(sppro_selection, SPPRO_SELECTION_STATES)
#undef SPPRO_SELECTION_STATES

using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::dev;
using qd::kit::machine;

// PIN_TIMEOUT_MS is the same limit as the 150 s written into the payload of pin_request; change
// both together, or the driver and the PIN pad give up at different times.
constexpr uint64_t PIN_TIMEOUT_MS = 150000, INPUT_TIMEOUT_MS = 150000;
// MENU_TIMEOUT_MS is the fallback for a menu whose producer sets no time. The card class menu sets
// its own 20 s through SP_MENU_TIMEOUT_MS.
constexpr uint64_t CONFIRM_TIMEOUT_MS = 600000, MENU_TIMEOUT_MS = 150000, CARDCLASS_MENU_TIMEOUT_MS = 20000;
// The width that the layouts below fill exactly. The bottom line of the menu is made of fields of
// 6, 5 and 7 characters with two spaces between, 20 in all, so a new width needs new fields there.
constexpr size_t LINE_WIDTH = 20;

// Copies the result into a string and frees the library's buffer, so callers have nothing to
// release. A failed call gives an empty string.
std::string justify(const std::string &text, int mode, size_t width) {
    char *j = Q_str_justify(text.c_str(), mode, width, ' ');
    std::string out = j != nullptr ? j : "";
    Q_free(j);
    return out;
}

// Lines count from 0 here, while the keys begin at SP_DISPLAY_LINE_1, so the four line keys have
// to be consecutive: index 3 is the bottom line.
void set_line(QD_t *h, unsigned index, const std::string &text) {
    Q_hash_multi_u64_insert_str(sp::st(h), SP_DISPLAY_LINE_1 + index, text.c_str());
}

// Given to the device state together with a list, so that the state can destroy an entry it knows
// only as a void pointer.
void destroy_str_list(void *l) {
    Q_list_str_destroy(static_cast<Q_list_str_t *>(l));
}
void destroy_u64_list(void *l) {
    Q_list_u64_destroy(static_cast<Q_list_u64_t *>(l));
}

// The list still belongs to the device state: callers must not destroy it, and get null when no
// producer has stored one.
Q_list_str_t *entries(QD_t *h) {
    return static_cast<Q_list_str_t *>(Q_hash_multi_u64_get_ptr_direct(sp::st(h), SP_MENU_ENTRIES));
}

void stop_overall(QD_t *h) {
    Q_event_timer_stop(sp::data(h)->overall_timer);
}

int stop_overall_cleanup(void *arg, int, uint64_t *) {
    stop_overall(dev(arg));
    return Q_SM_NEXT;
}

// Adds a sub-machine state for flow (destroyed here).
// Passthrough on, with the clean-up that gives the PIN pad back: the last
// key press settled, listening stopped, the screen cleared, passthrough off.
void add_prompt_passthrough(Q_state_machine_t *m, uint64_t id) {
    // The steps go into a machine of their own, which is attached to the state that turns
    // passthrough on. That way the clean-up belongs to the very step whose effect it undoes.
    Q_state_machine_t *cm =
        machine("cleanup", sppro_prompt_cleanup::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, id);
    struct Step {
        sppro_prompt_cleanup::State id;
        const char *name;
        Q_state_machine_t *(*make)(void);
    };
    // In the order in which they must run. Stopping the listening and clearing the screen use the
    // forms that expect passthrough to be on, so turning it off has to come last; the key press
    // delay comes first to let the PIN pad finish before it gets a new command.
    const Step steps[] = {
        {sppro_prompt_cleanup::FKEY_DELAY, "Cleanup button press delay",
         QD_spectrum_pro_flow_fkey_press_delay},
        {sppro_prompt_cleanup::STOP_LISTENING, "Cleanup stop listening",
         QD_spectrum_pro_flow_stop_listening_in_passthrough},
        {sppro_prompt_cleanup::CLEAR_SCREEN, "Cleanup clear screen",
         QD_spectrum_pro_flow_message_clear_in_passthrough},
        {sppro_prompt_cleanup::DISABLE_PASSTHROUGH, "Cleanup disable pinpad command passthrough",
         QD_spectrum_pro_flow_disable_passthrough},
    };
    // However the prompt ends, its timer ends with it: left running it
    // would wake a handle that has no flow any more.
    add_cleanup(cm, sppro_prompt_cleanup::STOP_TIMER, "Cleanup overall timer", stop_overall_cleanup);
    for (const Step &s : steps) {
        add_cleanup_sub(cm, s.id, s.name, s.make());
    }
    add_sub(m, id, "Enable pinpad command passthrough", QD_spectrum_pro_flow_enable_passthrough(), nullptr,
            nullptr, cm);
    // add_sub does not take this machine over, so the local one is released here, as the PIN and
    // input flows do with theirs.
    Q_state_machine_destroy(cm);
}

// True means that the error has already been logged and the caller only has to return Q_SM_ERROR.
// The prompts ask this in their first state, before the timer is started or passthrough requested,
// so there is nothing to undo.
bool no_pinpad(QD_t *h, const char *what) {
    if (sp::data(h)->pinpad_connected) {
        return false;
    }
    QD_idtech_log_error(h, QD_RESULT_FUNCNOTSUPPORTED, "can't request user %s, no pinpad connected", what);
    return true;
}

int timed_out(QD_t *h) {
    QD_dev_log(h, QD_LOG_INFO, "TIME OUT!");
    QD_idtech_log_error(h, QD_RESULT_TIMEOUT, "timeout");
    return Q_SM_ERROR;
}

// Stops the timer at once instead of leaving it to the clean-up, then fails with a cancel result,
// so the caller can tell a customer who refused from a time-out.
int cancelled(QD_t *h) {
    stop_overall(h);
    QD_idtech_log_error(h, QD_RESULT_CANCEL, "Canceled");
    return Q_SM_ERROR;
}

// The next function-key message: its code (SP_BUTTON_NONE for another
// message), false when none waits.  A final code means the PIN pad stopped
// listening.
bool next_button(QD_t *h, unsigned *code, bool *final_seen) {
    // The message is used up whatever it turns out to be; one that is not a key press is logged
    // and dropped. When none waits, code keeps its old value and must not be read.
    Q_parser_t *p = QD_idtech_read_message(h);
    if (p == nullptr) {
        return false;
    }
    *code = QD_spectrum_pro_button_from_peek(p);
    Q_parser_destroy(p);
    // The PIN pad has ended the listening by itself. Clearing the flag makes a later stop request
    // unnecessary and makes the key press delay take effect before the next command. final_seen is
    // only ever set here, so one variable, started as false, gathers the answer over several
    // messages.
    if (QD_spectrum_pro_button_is_final(*code)) {
        Q_hash_multi_u64_remove(sp::st(h), SP_FKEY_LISTENING);
        *final_seen = true;
    }
    switch (*code) {
    case SP_BUTTON_NONE:
        QD_dev_log(h, QD_LOG_WARN, "Unexpected message received while waiting for button press");
        break;
    case SP_BUTTON_HEADER:
        QD_dev_log(h, QD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
        break;
    case SP_BUTTON_TIMEOUT:
        QD_dev_log(h, QD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
        break;
    default:
        break;
    }
    return true;
}

void log_press(QD_t *h, unsigned code, const char *meaning) {
    QD_dev_log(h, QD_LOG_INFO, "Received %s press (\"%s\")", QD_spectrum_pro_button_to_string(code), meaning);
}

void log_ignored(QD_t *h, unsigned code) {
    QD_dev_log(h, QD_LOG_DEBUG, "Ignoring button press (\"%s\")", QD_spectrum_pro_button_to_string(code));
}

// After the messages of a wait: time-out, listen again, or wait on.
int wait_on(QD_t *h, bool final_seen, uint64_t *next, uint64_t relisten) {
    // Looked at after the waiting messages have been handled, so an answer that came in just
    // before the time ran out still counts.
    if (!QD_spectrum_pro_timer_running(sp::data(h)->overall_timer)) {
        return timed_out(h);
    }
    // The PIN pad is still listening, so more key messages can come without a new request. Once it
    // has stopped, the caller's relisten state must be entered or no further key would be
    // reported.
    if (!final_seen) {
        return Q_SM_WAIT;
    }
    *next = relisten;
    return Q_SM_NEXT;
}

// ---- PIN entry ----

int pin_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Version 01, one PIN; then the time-out (150 s), the idle time-out
    // (20 s) and the language, each a field of two bytes, little-endian.
    int lang = static_cast<int>(QD_dev_get_current_language(h));
    // Languages 1 and 2 have codes of their own; any other value falls back to the third.
    const char *lang_hex = lang == 1 ? "4652" : lang == 2 ? "4553" : "454E";
    // Each 0200 is the length 0x0002 of the field after it. 9600 reads as 0x0096, which is 150,
    // and 1400 as 0x0014, which is 20. A new value must keep two bytes, low byte first, or its
    // length must change too.
    std::string payload = std::string("0101") + "0200" + "9600" + "0200" + "1400" + "0200" + lang_hex;
    return QD_spectrum_pro_send_standard_request_ex(h, next, "7646AE", payload.c_str(), 0, 0, PIN_TIMEOUT_MS);
}

// A length-prefixed part of the PIN reply as hex; false when absent or empty.
bool read_part(Q_parser_t *p, std::string *hex) {
    uint32_t len = 0;
    // The length is compared with the bytes left before anything is read, so a reply that claims
    // more than it holds is refused. On failure the length itself is already used up, so the
    // parser cannot be tried again from the same place.
    if (!QD_nga_read_len(p, &len) || len == 0 || Q_parser_len(p) < len) {
        return false;
    }
    *hex = nga::hex(Q_parser_data(p), len);
    Q_parser_consume(p, len);
    return true;
}

int pin_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    static const char *const name = "receive pin response";
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(h, next, sppro_pin::RECEIVE, name, &p);
    if (r != -1) {
        return r;
    }
    std::string ksn, pin;
    // Starts with a value outside the valid range of 0 and 1, so it cannot pass for a real mode if
    // the byte was never read.
    uint8_t mode = 0xFF;
    const char *err = nullptr;
    // The checks also move the parser forward, so their order is the layout of the reply: header,
    // two bytes that are skipped, the mode byte, then the KSN and the PIN block for mode 1. The
    // chain stops at the first failure, and err keeps its reason.
    if (!QD_spectrum_pro_consume_header(p, 0x67, 0xAE)) {
        err = "unexpected/malformed response message header";
    } else if (Q_parser_consume(p, 2), !Q_parser_read(p, &mode, 1)) {
        err = "no mode byte";
    } else if (mode > 1) {
        err = "invalid mode byte";
    } else if (mode == 1 && !read_part(p, &ksn)) {
        err = "KSN missing";
    } else if (mode == 1 && !read_part(p, &pin)) {
        err = "PIN block missing";
    }
    // The parser can go before err is looked at: the messages are literals, and the KSN and PIN
    // block were copied out as hex.
    Q_parser_destroy(p);
    if (err != nullptr) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: %s", name, err);
        return Q_SM_ERROR;
    }
    // Mode 0 is a well-formed reply saying that no PIN was entered. It is reported as a cancel and
    // not as a device error, and no result is set.
    if (mode == 0) {
        QD_idtech_log_error(h, QD_RESULT_CANCEL, "Cancelled");
        return Q_SM_ERROR;
    }
    nga::set_result(h, "ksn", ksn);
    nga::set_result(h, "pin", pin);
    return Q_SM_NEXT;
}

// Only a cancelled entry leaves the PIN pad asking: tell it to stop.
int pin_cancel_request(void *arg, int reason, uint64_t *next) {
    // DONE ends the clean-up here, so CANCEL_RECEIVE is not entered to wait for an answer to a
    // request that was never sent.
    if (reason != Q_SM_REASON_CANCEL) {
        return Q_SM_DONE;
    }
    return QD_spectrum_pro_send_standard_request_ex(dev(arg), next, "7646AE", "00", 3, 1000, SP_TIMEOUT_MS);
}

// A key press, or a late answer to the listening, may come just before the
// acknowledgement: read past them to it.
int pin_cancel_receive(void *arg, int, uint64_t *next) {
    return QD_spectrum_pro_receive_pinpad_response_ignore_body(dev(arg), next, 0x67, 0xAE,
                                                               "receive pin cancel ack", nullptr, 0, nullptr,
                                                               sppro_pin_cleanup::CANCEL_RECEIVE);
}

// ---- user input ----

struct InputKind {
    // The number of the prompt text, as the two prompt functions take it; this is not the input
    // type that the caller chose.
    unsigned prompt;
    // The most and the fewest digits accepted, in the order in which the command carries them.
    unsigned longest, shortest;
};

// Turns the input type into a prompt and its digit limits, and sends the request with the
// encrypted text of that prompt in the current language. Errors found before the send leave the
// timer unstarted.
int input_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    uint64_t type = 0;
    if (!Q_hash_multi_u64_get_uint(sp::st(h), SP_INPUT_TYPE, &type)) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "Input type missing.");
        return Q_SM_ERROR;
    }
    // Indexed by type - 1. Type 3, for example, takes prompt 6 with 9 digits at most and 5 at
    // least, and its command begins 754622000905.
    static const InputKind kinds[] = {{1, 10, 1}, {0, 16, 1}, {6, 9, 5}};
    // Zero must be caught before the index is formed: the type is unsigned, so 0 - 1 would wrap to
    // a huge number.
    if (type == 0) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "Input type set to \"NONE\"");
        return Q_SM_ERROR;
    }
    if (type > 3) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "Input type not supported.");
        return Q_SM_ERROR;
    }
    const InputKind &k = kinds[type - 1];
    QD_dev_log(h, QD_LOG_INFO, "Requesting user input on pinpad: %s",
               QD_spectrum_pro_prompt_to_string(k.prompt));
    const char *enc =
        QD_spectrum_pro_prompt_to_enchex(k.prompt, static_cast<int>(QD_dev_get_current_language(h)));
    // The prompt is sent in an encrypted form that is looked up, not made here. A prompt and
    // language with no such form cannot be shown, and the request fails without sending anything.
    if (enc == nullptr) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL, "Couldn't get encrypted version of prompt message");
        return Q_SM_ERROR;
    }
    char head[16];
    std::snprintf(head, sizeof head, "75462200%02X%02X", k.longest, k.shortest);
    QD_spectrum_pro_send_raw(h, (std::string(head) + enc).c_str(), 3, 1000, SP_TIMEOUT_MS);
    // Runs from the request on, so the time spent waiting for the acknowledgement counts towards
    // the 150 s that input_receive checks.
    Q_event_timer_start(sp::data(h)->overall_timer, INPUT_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int input_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(h, next, sppro_input::ACK, "receiving user input request ack", &p);
    if (r != -1) {
        return r;
    }
    Q_parser_destroy(p);
    // Nothing is resent while the customer types.
    QD_messaging_idtech_set_max_resends(sp::data(h)->messenger, 0);
    // The PIN pad now reports key presses for this input, although no listen command was sent.
    // Without the flag the clean-up's stop request would end at once and leave the PIN pad
    // listening.
    Q_hash_multi_u64_insert_bool(sp::st(h), SP_FKEY_LISTENING, true);
    return Q_SM_NEXT;
}

int input_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    if (!QD_spectrum_pro_timer_running(sp::data(h)->overall_timer)) {
        return timed_out(h);
    }
    // Reads until the queue is empty, because key messages may stand in front of the reply. WAIT
    // is returned only when nothing is left, so a reply that has already arrived is not left
    // lying.
    for (;;) {
        Q_parser_t *p = QD_idtech_read_message(h);
        if (p == nullptr) {
            return Q_SM_WAIT;
        }
        unsigned code = QD_spectrum_pro_button_from_peek(p);
        // Anything that is not a key message is taken as the answer to the input request. A bare
        // acknowledgement is skipped; a refusal or the digits end the wait and stop the timer.
        if (code == SP_BUTTON_NONE) {
            Q_parser_t *body = nullptr;
            QD_spectrum_pro_data_t *d = sp::data(h);
            int r = QD_nga_handle_acknak_byte(p, h, "receiving user input", d->messenger);
            if (r == Q_SM_WAIT) {
                Q_parser_destroy(p);
                continue;
            }
            QD_spectrum_pro_reply_handled(h);
            stop_overall(h);
            if (r != Q_SM_NEXT) {
                Q_parser_destroy(p);
                return r;
            }
            body = p;
            char *digits = QD_nga_parser_read_numeric(body);
            Q_parser_destroy(body);
            // An unreadable or empty answer is logged as an error and sets no result. The flow
            // still goes on to turn passthrough off, as it does with good digits.
            if (digits == nullptr || *digits == '\0') {
                QD_idtech_log_error(h, QD_RESULT_GENERICFAIL, "error parsing user input response");
            } else {
                nga::set_result(h, "input", digits);
            }
            Q_free(digits);
            *next = sppro_input::DISABLE_PASSTHROUGH;
            return Q_SM_NEXT;
        }
        Q_parser_destroy(p);
        if (code == SP_BUTTON_HEADER) {
            QD_dev_log(h, QD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
        } else {
            log_ignored(h, code);
        }
    }
}

// ---- confirmation ----

// The states of the confirmation machine.
#define SPPRO_CONFIRM_STATES(S)                                                                              \
    S(C_TIMER, 1)                                                                                            \
    S(C_PASSTHROUGH, 2)                                                                                      \
    S(C_BEEP, 3)                                                                                             \
    S(C_DISPLAY, 4)                                                                                          \
    S(C_DELAY, 5)                                                                                            \
    S(C_LISTEN, 6)                                                                                           \
    S(C_WAIT, 7)
// A wait that has to listen again goes back to C_DELAY, so the beep and the message are not
// repeated: the question does not change while the customer thinks.
Q_SM_STATES(sppro_confirm, SPPRO_CONFIRM_STATES)
#undef SPPRO_CONFIRM_STATES

int confirm_timer(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    if (no_pinpad(h, "confirmation")) {
        return Q_SM_ERROR;
    }
    Q_event_timer_start(sp::data(h)->overall_timer, CONFIRM_TIMEOUT_MS);
    return Q_SM_NEXT;
}

bool confirm_layout(void *arg, int *status, uint64_t *) {
    QD_t *h = dev(arg);
    const char *text = Q_hash_multi_u64_get_str_direct(sp::st(h), SP_CONFIRM_TEXT);
    Q_list_str_t *lines = Q_str_explode_lines(text != nullptr ? text : "", LINE_WIDTH, 3);
    size_t n = lines != nullptr ? Q_list_str_count(lines) : 0;
    if (n == 0) {
        Q_list_str_destroy(lines);
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE,
                            "Confirmation message (\"%s\") is empty or doesn't fit on screen",
                            text != nullptr ? text : "");
        *status = Q_SM_ERROR;
        return false;
    }
    // Unused lines are removed, not skipped, so that text from an earlier screen does not show
    // through under a short message.
    for (unsigned i = 0; i < 3; ++i) {
        if (i < n) {
            set_line(h, i, Q_list_str_get(lines, i));
        } else {
            Q_hash_multi_u64_remove(sp::st(h), SP_DISPLAY_LINE_1 + i);
        }
    }
    Q_list_str_destroy(lines);
    std::string yes = "F1-" + sp::msg(h, 15), no = sp::msg(h, 16) + "-F3";
    // At least one space must remain between the two hints, which is why a total of exactly 20 is
    // refused too. It also keeps the subtraction below from wrapping. Hints of 6 and 5 characters,
    // for example, get 9 spaces between them.
    if (yes.size() + no.size() >= LINE_WIDTH) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "Confirmation prompt doesn't fit on screen");
        *status = Q_SM_ERROR;
        return false;
    }
    set_line(h, 3, yes + std::string(LINE_WIDTH - yes.size() - no.size(), ' ') + no);
    return true;
}

// Handles the key messages that are waiting until one of them decides the question. Both answers
// end with DONE, which skips any later state but still runs the clean-up, because the machine is
// built with CLEANUP_ON_DONE; cancel and clear end in an error without a result.
int confirm_wait(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    unsigned code = 0;
    bool final_seen = false;
    while (next_button(h, &code, &final_seen)) {
        switch (code) {
        case SP_BUTTON_F1:
        case SP_BUTTON_ENTER:
            log_press(h, code, "yes");
            nga::set_result(h, "confirmed", "yes");
            stop_overall(h);
            return Q_SM_DONE;
        case SP_BUTTON_F3:
            log_press(h, code, "no");
            nga::set_result(h, "confirmed", "no");
            // "No" is an answer too: the ten-minute timer must not outlive it.
            stop_overall(h);
            return Q_SM_DONE;
        case SP_BUTTON_CANCEL:
        case SP_BUTTON_CLEAR:
            log_press(h, code, "cancel");
            return cancelled(h);
        // next_button has already logged these three; they decide nothing, and a final code among
        // them is remembered in final_seen.
        case SP_BUTTON_NONE:
        case SP_BUTTON_HEADER:
        case SP_BUTTON_TIMEOUT:
            break;
        default:
            log_ignored(h, code);
            break;
        }
    }
    return wait_on(h, final_seen, next, sppro_confirm::C_DELAY);
}

// ---- menu ----

// The states of the menu machine.
#define SPPRO_MENU_STATES(S)                                                                                 \
    S(M_TIMER, 1)                                                                                            \
    S(M_PASSTHROUGH, 2)                                                                                      \
    S(M_BEEP, 3)                                                                                             \
    S(M_DELAY, 4)                                                                                            \
    S(M_DISPLAY, 5)                                                                                          \
    S(M_LISTEN, 6)                                                                                           \
    S(M_WAIT, 7)
// Unlike the confirmation, the menu has its delay before the display state: a wait that listens
// again returns to M_DELAY and draws the menu anew, to show where the selection has moved.
Q_SM_STATES(sppro_menu, SPPRO_MENU_STATES)
#undef SPPRO_MENU_STATES

int menu_timer(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    if (no_pinpad(h, "menu selection")) {
        return Q_SM_ERROR;
    }
    uint64_t ms = 0;
    Q_hash_multi_u64_get_uint(sp::st(h), SP_MENU_TIMEOUT_MS, &ms);
    // A missing time and a stored 0 are treated alike, and both give the default. The timer covers
    // the whole menu and is not restarted by key presses or redraws.
    Q_event_timer_start(sp::data(h)->overall_timer, ms != 0 ? ms : MENU_TIMEOUT_MS);
    // Both indices are reset for each menu, so a selection left by an earlier, longer list cannot
    // point past the end of this one.
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_MENU_SELECTED, 0);
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_MENU_FIRST, 0);
    return Q_SM_NEXT;
}

bool menu_layout(void *arg, int *status, uint64_t *) {
    QD_t *h = dev(arg);
    Q_list_str_t *list = entries(h);
    size_t n = list != nullptr ? Q_list_str_count(list) : 0;
    uint64_t selected = 0, first = 0;
    const char *err = nullptr;
    // The first fault found is kept in err and reported once below. Both indices are compared with
    // the current list, because they are stored apart from it and nothing ties them together.
    if (n == 0) {
        err = "List of menu entries empty / not found";
    } else {
        Q_hash_multi_u64_get_uint(sp::st(h), SP_MENU_SELECTED, &selected);
        Q_hash_multi_u64_get_uint(sp::st(h), SP_MENU_FIRST, &first);
        if (selected >= n) {
            err = "Selected index is not in current list of menu entries";
        } else if (first >= n) {
            err = "Display start index is not in current list of menu entries";
        }
    }
    if (err != nullptr) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "%s", err);
        *status = Q_SM_ERROR;
        return false;
    }
    // Written back even when unchanged: a missing index counts as 0 here, but menu_wait treats it
    // as an error.
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_MENU_SELECTED, selected);
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_MENU_FIRST, first);
    for (unsigned i = 0; i < 3; ++i) {
        uint64_t index = first + i;
        if (index < n) {
            set_line(h, i,
                     (index == selected ? "* " : "  ") +
                         justify(Q_list_str_get(list, index), Q_JUST_LEFT_TRIM, LINE_WIDTH - 2));
        } else {
            Q_hash_multi_u64_remove(sp::st(h), SP_DISPLAY_LINE_1 + i);
        }
    }
    // The up hint is left out at the first entry and the down hint at the last, matching the
    // presses that menu_wait ignores. Each empty hint is still padded to its width, so the others
    // stay in place.
    std::string up = selected == 0 ? "" : sp::msg(h, 116), down = selected + 1 == n ? "" : sp::msg(h, 117);
    set_line(h, 3,
             justify(up, Q_JUST_LEFT, 6) + " " + justify(down, Q_JUST_CENTER, 5) + " " +
                 justify(sp::msg(h, 118), Q_JUST_RIGHT, 7));
    return true;
}

// Moves the selection by the key messages that are waiting and stores it in the device state,
// where the next call and the result state pick it up. The screen follows only when the PIN pad
// stops listening and the flow goes back to redraw it.
int menu_wait(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_str_t *list = entries(h);
    uint64_t selected = 0, first = 0;
    // The chain also loads the two indices as it goes; past the check below both hold stored
    // values, not the zeros they started with.
    const char *missing =
        list == nullptr                                                      ? "list of menu entries missing"
        : !Q_hash_multi_u64_get_uint(sp::st(h), SP_MENU_SELECTED, &selected) ? "selected index missing"
        : !Q_hash_multi_u64_get_uint(sp::st(h), SP_MENU_FIRST, &first)       ? "start display index missing"
                                                                             : nullptr;
    if (missing != nullptr) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL, "%s", missing);
        return Q_SM_ERROR;
    }
    size_t n = Q_list_str_count(list);
    unsigned code = 0;
    bool final_seen = false;
    while (next_button(h, &code, &final_seen)) {
        switch (code) {
        case SP_BUTTON_F1:
            // There is no wrap-around: a press at the first entry does nothing, and at the last
            // entry F2 does nothing either. This keeps selected below n, which menu_layout
            // requires.
            if (selected > 0) {
                log_press(h, code, "UP");
                --selected;
            }
            break;
        case SP_BUTTON_F2:
            if (selected + 1 < n) {
                log_press(h, code, "DOWN");
                ++selected;
            }
            break;
        case SP_BUTTON_CLEAR:
            log_press(h, code, "RESET");
            selected = 0;
            break;
        case SP_BUTTON_F3:
        case SP_BUTTON_ENTER:
            log_press(h, code, "SELECT");
            // Stored before DONE, since selected_index reads it from the device state after this
            // machine has ended.
            Q_hash_multi_u64_insert_uint(sp::st(h), SP_MENU_SELECTED, selected);
            stop_overall(h);
            return Q_SM_DONE;
        case SP_BUTTON_CANCEL:
            log_press(h, code, "CANCEL");
            return cancelled(h);
        default:
            break;
        }
    }
    // The local copy is lost when the callback returns, so moves made in this call must be saved
    // even if the next step is just to wait.
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_MENU_SELECTED, selected);
    int r = wait_on(h, final_seen, next, sppro_menu::M_DELAY);
    if (r == Q_SM_NEXT) {
        // The PIN pad stopped listening: redraw with the selection in view.
        if (selected < first) {
            first = selected;
        } else if (selected >= first + 3) {
            first = selected - 2;
        }
        Q_hash_multi_u64_insert_uint(sp::st(h), SP_MENU_FIRST, first);
    }
    return r;
}

// ---- the menus' producers and their results ----

uint64_t selected_index(QD_t *h, bool *ok) {
    uint64_t v = 0;
    *ok = Q_hash_multi_u64_get_uint(sp::st(h), SP_MENU_SELECTED, &v);
    if (!*ok) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL, "final menu index selection missing");
    }
    return v;
}

// One bit of the card class set and the number of the message that names it in the menu.
struct CardClass {
    uint64_t bit;
    int msg_id;
};
// The order of the table is the order of the menu. A bit that is not listed here gets no entry,
// even if the caller asked for it.
const CardClass card_classes[] = {{0x1, 29}, {0x2, 30}, {0x4, 35}, {0x8, 33}, {0x10, 31}};

// Reduces the requested classes to those the device can serve. If one is left it is reported at
// once and DONE skips the menu and its result state; otherwise it makes the entries for the menu.
int cardclass_entries(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_MENU_TIMEOUT_MS, CARDCLASS_MENU_TIMEOUT_MS);
    uint64_t bits = 0;
    Q_hash_multi_u64_get_uint(sp::st(h), SP_CARDCLASS_BITS, &bits);
    if (bits == 0) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "No card classes specified");
        return Q_SM_ERROR;
    }
    if (!QD_spectrum_pro_supports_enc_pin(h)) {
        // Debit and EBT need the PIN pad's PIN entry.
        bits &= ~uint64_t{0xE};
        if (bits == 0) {
            bits = 0x1;
        }
    }
    // Clearing the lowest set bit leaves zero only if there was just one: 0x4 & 0x3 is 0, while
    // 0x11 & 0x10 is 0x10 and needs the menu. Zero would pass this test too, so it has to be ruled
    // out beforehand, as it is above.
    if ((bits & (bits - 1)) == 0) {
        std::string v = std::to_string(bits);
        QD_dev_log(h, QD_LOG_INFO, "selected cardclass: %s", v.c_str());
        nga::set_result(h, "cardclass", v);
        return Q_SM_DONE;
    }
    Q_list_str_t *texts = Q_list_str_create(0);
    Q_list_u64_t *classes = Q_list_u64_create();
    // Texts and classes are filled in step, and an entry without a text is left out of both, so
    // that a menu index finds its class at the same place in the second list.
    for (const CardClass &c : card_classes) {
        std::string text = sp::msg(h, c.msg_id);
        if ((bits & c.bit) != 0 && !text.empty()) {
            QD_dev_log(h, QD_LOG_DEBUG, "Adding cardclass menu entry '%s'", text.c_str());
            Q_list_str_add(texts, text.c_str());
            Q_list_u64_add(classes, c.bit);
        }
    }
    // The device state now owns both lists and destroys them through the given functions; they
    // must not be freed here.
    Q_hash_multi_u64_insert_ptr(sp::st(h), SP_MENU_ENTRIES, texts, destroy_str_list);
    Q_hash_multi_u64_insert_ptr(sp::st(h), SP_MENU_CLASSES, classes, destroy_u64_list);
    return Q_SM_NEXT;
}

// Translates the chosen index back into a class bit. The result has the same form as the one set
// when no menu was needed: the bit as a decimal number, so 0x10 is reported as 16.
int cardclass_result(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    bool ok = false;
    uint64_t index = selected_index(h, &ok);
    if (!ok) {
        return Q_SM_ERROR;
    }
    auto *classes = static_cast<Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(sp::st(h), SP_MENU_CLASSES));
    uint64_t bit = 0;
    // Checks the stored entry as well as the index: it must be exactly one bit, and below 2 to the
    // power of 32. The tests run in order, so bit is filled in before it is examined.
    const char *err = classes == nullptr ? "menu cardclass entry list missing"
                      : !Q_list_u64_get(classes, index, &bit)
                          ? "selected index out of bounds (menu entry list corrupted?)"
                      : bit == 0 || bit >= (uint64_t{1} << 32) || (bit & (bit - 1)) != 0
                          ? "invalid cardclass selected (menu entry list corrupted?)"
                          : nullptr;
    if (err != nullptr) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL, "%s", err);
        return Q_SM_ERROR;
    }
    std::string v = std::to_string(bit);
    QD_dev_log(h, QD_LOG_INFO, "selected cardclass: %s", v.c_str());
    nga::set_result(h, "cardclass", v);
    return Q_SM_NEXT;
}

const Q_list_u64_t *amounts(QD_t *h) {
    return static_cast<const Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(sp::st(h), SP_AMOUNT_LIST));
}

// Makes one menu text per amount, in list order and with none left out, because amount_result uses
// the menu index directly on the amount list. Type 1 shows a value of 15 as 15 % and type 2 as
// $15, each after its label.
int amount_entries(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    uint64_t type = 0;
    const Q_list_u64_t *list = amounts(h);
    if (!Q_hash_multi_u64_get_uint(sp::st(h), SP_AMOUNT_SELECT_TYPE, &type)) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "No amount selection type specified");
        return Q_SM_ERROR;
    }
    if (list == nullptr || Q_list_u64_count(list) == 0) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "No amount list specified");
        return Q_SM_ERROR;
    }
    if (type != 1 && type != 2) {
        QD_idtech_log_error(h, QD_RESULT_FUNCNOTSUPPORTED,
                            "Invalid amount selection type (only cashback or tip allowed)");
        return Q_SM_ERROR;
    }
    std::string label = sp::msg(h, type == 1 ? 18 : 20);
    Q_list_str_t *texts = Q_list_str_create(0);
    for (size_t i = 0; i < Q_list_u64_count(list); ++i) {
        uint64_t v = 0;
        Q_list_u64_get(list, i, &v);
        std::string n = std::to_string(v);
        Q_list_str_add(texts, (label + ": " + (type == 1 ? n + " %" : "$" + n)).c_str());
    }
    Q_hash_multi_u64_insert_ptr(sp::st(h), SP_MENU_ENTRIES, texts, destroy_str_list);
    return Q_SM_NEXT;
}

int amount_result(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    bool ok = false;
    uint64_t index = selected_index(h, &ok);
    if (!ok) {
        return Q_SM_ERROR;
    }
    const Q_list_u64_t *list = amounts(h);
    uint64_t v = 0, type = 0;
    if (list == nullptr) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL, "amounts list missing");
        return Q_SM_ERROR;
    }
    if (!Q_list_u64_get(list, index, &v)) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL,
                            "selected index out of bounds (amounts list corrupted?)");
        return Q_SM_ERROR;
    }
    Q_hash_multi_u64_get_uint(sp::st(h), SP_AMOUNT_SELECT_TYPE, &type);
    if (type == 1) {
        nga::set_result(h, "percent", std::to_string(v));
    } else {
        // The list holds whole dollars, as the menu shows them, and the result is in hundredths:
        // 15 is reported as 1500. A percentage is reported unchanged.
        nga::set_result(h, "amount", std::to_string(v * 100));
    }
    return Q_SM_NEXT;
}

// Builds a flow around the menu: a producer that stores the entries, the menu itself, and a step
// that turns the index into a result. The menu brings its own passthrough and clean-up, so this
// outer machine needs none.
Q_state_machine_t *selection(const char *name, Q_state_machine_cb make_entries, Q_state_machine_cb result,
                             const char *result_name) {
    Q_state_machine_t *m = machine(name, sppro_selection::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 32);
    add(m, sppro_selection::MAKE_ENTRIES, "create menu entries", make_entries);
    add_sub(m, sppro_selection::MENU, "display menu and get user selection", QD_spectrum_pro_flow_menu());
    add(m, sppro_selection::RESULT, result_name, result);
    return m;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_spectrum_pro_flow_pin(void) {
    Q_state_machine_t *m =
        machine("request user pin entry", sppro_pin::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 28);
    Q_state_machine_t *cm = machine("cleanup", sppro_pin_cleanup::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 1);
    add_cleanup(cm, sppro_pin_cleanup::CANCEL_REQUEST, "Cancelling PIN request (cleanup)",
                pin_cancel_request);
    add_cleanup(cm, sppro_pin_cleanup::CANCEL_RECEIVE, "Receiving cancel PIN ack (cleanup)",
                pin_cancel_receive);
    // The clean-up hangs on the request state, so the cancel command is considered only once a PIN
    // has been asked for.
    add(m, sppro_pin::REQUEST, "Requesting pin from user", pin_request, cm);
    Q_state_machine_destroy(cm);
    add(m, sppro_pin::RECEIVE, "Receiving pin from user", pin_receive);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_input(void) {
    Q_state_machine_t *m =
        machine("request user input", sppro_input::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 29);
    Q_state_machine_t *cm = machine("cleanup", sppro_input_cleanup::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 1);
    // The timer is stopped first, before the steps that talk to the PIN pad, so it cannot run on
    // if one of those takes long or fails.
    add_cleanup(cm, sppro_input_cleanup::STOP_TIMER, "Cleanup overall timer", stop_overall_cleanup);
    add_cleanup_sub(cm, sppro_input_cleanup::STOP_LISTENING, "Cleanup stop listening",
                    QD_spectrum_pro_flow_stop_listening_in_passthrough());
    add_cleanup_sub(cm, sppro_input_cleanup::DISABLE_PASSTHROUGH,
                    "Cleanup disable pinpad command passthrough", QD_spectrum_pro_flow_disable_passthrough());
    add_sub(m, sppro_input::ENABLE_PASSTHROUGH, "Enable pinpad command passthrough",
            QD_spectrum_pro_flow_enable_passthrough(), nullptr, nullptr, cm);
    Q_state_machine_destroy(cm);
    add_sub(m, sppro_input::BEEP, "Playing one beep", QD_spectrum_pro_flow_single_beep_in_passthrough());
    add(m, sppro_input::REQUEST, "requesting user input on pinpad", input_request);
    add(m, sppro_input::ACK, "receiving user input request ack", input_ack);
    add(m, sppro_input::RECEIVE, "receiving user input from pinpad", input_receive);
    add_sub(m, sppro_input::DISABLE_PASSTHROUGH, "Disable pinpad command passthrough",
            QD_spectrum_pro_flow_disable_passthrough());
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_confirm(void) {
    // CLEANUP_ON_DONE is needed because confirm_wait ends with DONE for both yes and no. Without
    // it an answered question would leave the text on the screen and passthrough on.
    Q_state_machine_t *m = machine("request user confirmation", sppro_confirm::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 30);
    add(m, sppro_confirm::C_TIMER, "Starting confirmation timer", confirm_timer);
    add_prompt_passthrough(m, sppro_confirm::C_PASSTHROUGH);
    add_sub(m, sppro_confirm::C_BEEP, "Playing one beep", QD_spectrum_pro_flow_single_beep_in_passthrough());
    add_sub(m, sppro_confirm::C_DISPLAY, "Displaying confirmation prompt message",
            QD_spectrum_pro_flow_message_display_in_passthrough(), confirm_layout);
    add_sub(m, sppro_confirm::C_DELAY, "Delaying until device ready to start listening",
            QD_spectrum_pro_flow_fkey_press_delay());
    add_sub(m, sppro_confirm::C_LISTEN, "Start listening for function key",
            QD_spectrum_pro_flow_start_listening_fkey());
    add(m, sppro_confirm::C_WAIT, "Waiting for function key press", confirm_wait);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_menu(void) {
    // As in the confirmation, a choice ends with DONE and must still run the clean-up that frees
    // the PIN pad.
    Q_state_machine_t *m = machine("menu selection", sppro_menu::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 31);
    add(m, sppro_menu::M_TIMER, "Starting overall menu selection timer", menu_timer);
    add_prompt_passthrough(m, sppro_menu::M_PASSTHROUGH);
    add_sub(m, sppro_menu::M_BEEP, "Playing one beep", QD_spectrum_pro_flow_single_beep_in_passthrough());
    add_sub(m, sppro_menu::M_DELAY, "Delaying until device ready to display menu",
            QD_spectrum_pro_flow_fkey_press_delay());
    add_sub(m, sppro_menu::M_DISPLAY, "Displaying menu",
            QD_spectrum_pro_flow_message_display_in_passthrough(), menu_layout);
    add_sub(m, sppro_menu::M_LISTEN, "Start listening for function key",
            QD_spectrum_pro_flow_start_listening_fkey());
    add(m, sppro_menu::M_WAIT, "Waiting for function key press", menu_wait);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_cardclass(void) {
    return selection("request user selection from card class menu", cardclass_entries, cardclass_result,
                     "handle user cardclass selection result");
}

Q_state_machine_t *QD_spectrum_pro_flow_select_amount(void) {
    return selection("request user selection from cashback/tip menu", amount_entries, amount_result,
                     "handle user cashback/top selection result");
}

void QD_spectrum_pro_set_amount_list(QD_t *md, const Q_list_u64_t *list) {
    // The device keeps a duplicate, so the caller's list stays the caller's and may be destroyed
    // after the call. A null list is ignored and does not clear one that was set before.
    if (list != nullptr) {
        Q_hash_multi_u64_insert_ptr(md->driver_state, SP_AMOUNT_LIST, Q_list_u64_duplicate(list),
                                    destroy_u64_list);
    }
}

} // extern "C"
