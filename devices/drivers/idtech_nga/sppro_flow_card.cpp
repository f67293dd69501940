// Card entry on the Spectrum Pro: the reader status is polled until a card
// sits in the slot (the PIN pad, when there is one, shows the prompt and
// its Cancel key ends the wait), and the card's stripe is read as the
// customer pulls it out again.  The removal wait beeps while the card stays
// in and ends without failing when the customer leaves it there.
#include "idtech_nga/sppro.h"

#include <corlane/clock.h>
#include <corlane/common.h>
#include <corlane/list.h>
#include <corlane/text.h>

#include <string>
#include <vector>

namespace {

// The states of the insert-poll clean-up machine.
#define SPPRO_POLL_CLEANUP_STATES(S)                                                                         \
    S(FKEY_DELAY, 1)                                                                                         \
    S(ENABLE_PASSTHROUGH, 2)                                                                                 \
    S(STOP_LISTENING, 3)                                                                                     \
    S(ENABLE_BEEPER, 4)                                                                                      \
    S(CHECK, 5)                                                                                              \
    S(FAIL_BEEP, 6)                                                                                          \
    S(DISABLE_PASSTHROUGH, 7)
Q_SM_STATES(sppro_poll_cleanup, SPPRO_POLL_CLEANUP_STATES)
#undef SPPRO_POLL_CLEANUP_STATES

using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::dev;
using qd::kit::machine;

// Used when SP_CARD_TIMEOUT_MS is not set or is negative. A stored 0 is kept, and poll_setup then
// starts no timer.
constexpr int64_t DEFAULT_CARD_TIMEOUT_MS = 150000;
constexpr uint64_t REMOVAL_MS = 150000, REMOVAL_QUIET_MS = 3000, REMOVAL_BEEP_MS = 500;
constexpr uint32_t POLL_MISSES = 2;
constexpr int MSG_CARD_I = 113, MSG_REMOVEICC = 44;

// The PIN pad steps are skipped without a PIN pad.
bool pinpad_only(void *arg, int *, uint64_t *) {
    // Reads the flag from the driver when it is called, not when the machine is built, so a PIN
    // pad seen or lost in a later reader status changes which steps run.
    return sp::data(dev(arg))->pinpad_connected;
}

// ---- the insert poll ----

// The states of the insert-poll machine.
#define SPPRO_INSERT_POLL_STATES(S)                                                                          \
    S(ENABLE_PASSTHROUGH, 1)                                                                                 \
    S(DISPLAY, 2)                                                                                            \
    S(DISABLE_BEEPER, 3)                                                                                     \
    S(DISABLE_PASSTHROUGH, 4)                                                                                \
    S(POLL_SETUP, 5)                                                                                         \
    S(POLL_LISTEN_DELAY, 6)                                                                                  \
    S(POLL_LISTEN, 7)                                                                                        \
    S(POLL_WAIT, 8)                                                                                          \
    S(POLL_REQUEST, 9)                                                                                       \
    S(POLL_RECEIVE, 10)
// The first four states run once. After POLL_SETUP the flow circles through POLL_WAIT,
// POLL_REQUEST and POLL_RECEIVE; the two listen states join in when the PIN pad has to listen
// again.
Q_SM_STATES(sppro_insert_poll, SPPRO_INSERT_POLL_STATES)
#undef SPPRO_INSERT_POLL_STATES

// Takes a PIN pad key message: false when the customer pressed Cancel
// (the error is logged and every waiting message dropped).
bool take_key(QD_t *h, unsigned code, const char *unexpected, bool *final_seen) {
    // final_seen is only ever set here, never cleared, so one flag can be handed through a run of
    // messages; the caller starts it at false. The header message is not final and leaves the
    // listening flag alone.
    if (QD_spectrum_pro_button_is_final(code)) {
        Q_hash_multi_u64_remove(sp::st(h), SP_FKEY_LISTENING);
        *final_seen = true;
    }
    switch (code) {
    case SP_BUTTON_NONE:
        QD_dev_log(h, QD_LOG_WARN, "%s", unexpected);
        break;
    case SP_BUTTON_HEADER:
        QD_dev_log(h, QD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
        break;
    case SP_BUTTON_TIMEOUT:
        QD_dev_log(h, QD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
        break;
    case SP_BUTTON_CANCEL:
        QD_idtech_log_error(h, QD_RESULT_CANCEL, "Canceled");
        // The waiting messages go too, so that the clean-up flows do not take them for replies to
        // their own commands.
        while (Q_parser_t *rest = QD_idtech_read_message(h)) {
            Q_parser_destroy(rest);
        }
        return false;
    default:
        QD_dev_log(h, QD_LOG_DEBUG, "Ignoring button press (\"%s\")", QD_spectrum_pro_button_to_string(code));
        break;
    }
    return true;
}

// Every message waiting while no reply is expected is a key (or noise):
// false after Cancel.
bool drain_keys(QD_t *h, const char *unexpected, bool *final_seen) {
    while (Q_parser_t *p = QD_idtech_read_message(h)) {
        unsigned code = QD_spectrum_pro_button_from_peek(p);
        Q_parser_destroy(p);
        if (!take_key(h, code, unexpected, final_seen)) {
            return false;
        }
    }
    return true;
}

// op_timer bounds the whole card entry, not one reply, so the polling has to leave it alone until
// a card is seated. The flow goes straight to POLL_LISTEN: the delay state before it is only for
// listening again after a key.
int poll_setup(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int64_t timeout = -1;
    if (!Q_hash_multi_u64_get_int(sp::st(h), SP_CARD_TIMEOUT_MS, &timeout) || timeout < 0) {
        timeout = DEFAULT_CARD_TIMEOUT_MS;
    }
    sp::data(h)->no_response_count = 0;
    if (timeout > 0) {
        Q_event_timer_start(h->op_timer, static_cast<uint64_t>(timeout));
    }
    *next = sppro_insert_poll::POLL_LISTEN;
    return Q_SM_NEXT;
}

int poll_wait(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    bool final_seen = false;
    if (!drain_keys(h, "Unexpected message received while waiting for repoll.", &final_seen)) {
        return Q_SM_ERROR;
    }
    if (final_seen) {
        *next = sppro_insert_poll::POLL_LISTEN_DELAY;
        return Q_SM_NEXT;
    }
    QD_spectrum_pro_data_t *d = sp::data(h);
    // The timer started for the last request also paces the next one. If the reply came early, the
    // flow waits here for the rest of the interval; if the interval ran out without a reply, the
    // timer is stopped and the next poll goes out at once.
    if (QD_spectrum_pro_timer_running(d->poll_timer)) {
        return Q_SM_WAIT;
    }
    Q_event_timer_start(d->poll_timer, nga::POLL_MS);
    return Q_SM_NEXT;
}

int poll_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    bool final_seen = false;
    // Drained here although the sender drains too: the sender drops a Cancel like the other keys,
    // and only take_key acts on it.
    if (!drain_keys(h, "Unexpected message received while requesting card data.", &final_seen)) {
        return Q_SM_ERROR;
    }
    if (final_seen) {
        *next = sppro_insert_poll::POLL_LISTEN_DELAY;
        return Q_SM_NEXT;
    }
    // The poll timer bounds the reply: no resends, no operation timer (it
    // holds the card-entry time-out).
    return QD_spectrum_pro_send_standard_request_ex(h, next, "764625", nullptr, 0, 0, 0);
}

int poll_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    QD_spectrum_pro_data_t *d = sp::data(h);
    bool final_seen = false;
    // A key that ended the PIN pad's listening, now or in an earlier run
    // of this state, has it listen again after the reply.
    auto again = [&] {
        *next = d->pinpad_connected && !sp::flag(h, SP_FKEY_LISTENING) ? sppro_insert_poll::POLL_LISTEN_DELAY
                                                                       : sppro_insert_poll::POLL_WAIT;
        return Q_SM_NEXT;
    };
    while (Q_parser_t *p = QD_idtech_read_message(h)) {
        unsigned code = QD_spectrum_pro_button_from_peek(p);
        // The button test comes before the NAK test, because the listening's time-out is itself a
        // NAK in form (15 81 00) and would otherwise count as a missed poll.
        if (code != SP_BUTTON_NONE) {
            Q_parser_destroy(p);
            if (!take_key(h, code, "", &final_seen)) {
                return Q_SM_ERROR;
            }
            continue;
        }
        // Only the resends are stopped. QD_spectrum_pro_reply_handled would stop op_timer as well,
        // and the card-entry time-out would be lost at the first reply.
        QD_messaging_idtech_stop_resending(d->messenger);
        // Refusals and silence share one counter. After two refusals the count is 2 and a third
        // goes to the shared NAK handling; two refusals and then a silent poll make 3 and fail
        // below as a time-out.
        if (Q_parser_len(p) > 0 && Q_parser_data(p)[0] == 0x15 && d->no_response_count < POLL_MISSES) {
            // A refused poll counts as a missed one until the third.
            ++d->no_response_count;
            Q_parser_destroy(p);
            return again();
        }
        int r = QD_nga_handle_acknak_byte(p, h, "reader_status", d->messenger);
        if (r != Q_SM_NEXT) {
            Q_parser_destroy(p);
            // Not the reply yet: the loop goes on with the next waiting message, and with none
            // left the poll timer decides below.
            if (r == Q_SM_WAIT) {
                continue;
            }
            return r;
        }
        char err[128] = "";
        int status = QD_spectrum_pro_parse_reader_status(h, p, err, sizeof err);
        Q_parser_destroy(p);
        if (status != QD_RESULT_SUCCESS) {
            QD_idtech_log_error(h, static_cast<QD_result_t>(status), "reader_status failed: %s", err);
            return Q_SM_ERROR;
        }
        // A good status wipes the misses, so only polls missed one after another add up.
        d->no_response_count = 0;
        // Seated is enough, whatever the inserted flag says. op_timer has to stop here, or the
        // card-entry time-out would run on into the steps that follow the insert.
        if (sp::flag(h, SP_CARD_SEATED)) {
            Q_event_timer_stop(h->op_timer);
            Q_event_timer_stop(d->poll_timer);
            return Q_SM_DONE;
        }
        return again();
    }
    // No status has come so far. While the poll timer runs the state waits; once it has run out
    // the poll is missed, and with POLL_MISSES at 2 silent polls take the count to 1, then 2, and
    // fail at 3.
    if (QD_spectrum_pro_timer_running(d->poll_timer)) {
        return Q_SM_WAIT;
    }
    if (++d->no_response_count > POLL_MISSES) {
        QD_idtech_log_error(h, QD_RESULT_TIMEOUT, "No response from device");
        return Q_SM_ERROR;
    }
    return again();
}

int poll_failed_or_cancelled(void *arg, int reason, uint64_t *next) {
    Q_event_timer_stop(sp::data(dev(arg))->poll_timer);
    // After a normal end the beep is passed over. With any other reason no state is named and the
    // flow falls through to FAIL_BEEP, so that state has to stay right behind this one.
    if (reason == Q_SM_REASON_NORMAL) {
        *next = sppro_poll_cleanup::DISABLE_PASSTHROUGH;
    }
    return Q_SM_NEXT;
}

Q_state_machine_t *insert_poll_cleanup() {
    // Undoes the PIN pad steps of the insert poll: listening is stopped, and the beeper, off
    // during the poll, comes back on before CHECK so that the fail beep can be heard. Pass-through
    // is opened ahead of the flows that need it and closed in the last step.
    Q_state_machine_t *cm = machine("cleanup", sppro_poll_cleanup::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 60);
    add_cleanup_sub(cm, sppro_poll_cleanup::FKEY_DELAY, "Cleanup button press delay",
                    QD_spectrum_pro_flow_fkey_press_delay(), pinpad_only);
    add_cleanup_sub(cm, sppro_poll_cleanup::ENABLE_PASSTHROUGH, "Enable pinpad passthrough",
                    QD_spectrum_pro_flow_enable_passthrough(), pinpad_only);
    add_cleanup_sub(cm, sppro_poll_cleanup::STOP_LISTENING, "Cleanup stop listening",
                    QD_spectrum_pro_flow_stop_listening_in_passthrough(), pinpad_only);
    add_cleanup_sub(cm, sppro_poll_cleanup::ENABLE_BEEPER, "Cleanup enable beeper",
                    QD_spectrum_pro_flow_enable_beeper_in_passthrough(), pinpad_only);
    add_cleanup(cm, sppro_poll_cleanup::CHECK, "Check for error or cancel", poll_failed_or_cancelled);
    add_cleanup_sub(cm, sppro_poll_cleanup::FAIL_BEEP, "Play fail/cancel beep",
                    QD_spectrum_pro_flow_triple_beep_in_passthrough(), pinpad_only);
    add_cleanup_sub(cm, sppro_poll_cleanup::DISABLE_PASSTHROUGH, "Disable pinpad passthrough",
                    QD_spectrum_pro_flow_disable_passthrough(), pinpad_only);
    return cm;
}

// ---- the stripe read on the way out ----

// The states of the swipe machines (only the swipe that is not after an insert
// prompts).
#define SPPRO_SWIPE_STATES(S)                                                                                \
    S(PROMPT, 1)                                                                                             \
    S(CLEAR_REQUEST, 2)                                                                                      \
    S(CLEAR_RECEIVE, 3)                                                                                      \
    S(REMOVE, 4)                                                                                             \
    S(READ_REQUEST, 5)                                                                                       \
    S(READ_RECEIVE, 6)
Q_SM_STATES(sppro_swipe, SPPRO_SWIPE_STATES)
#undef SPPRO_SWIPE_STATES

bool insert_lines_pre(void *arg, int *, uint64_t *) {
    return QD_spectrum_pro_insert_prompt_lines(dev(arg));
}

// The same command as in read_request. Sent before the removal it takes out stripe data left from
// earlier, and the reply is thrown away; sent after the removal it fetches what was read as the
// card came out.
int card_clear_request(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request(dev(arg), next, "764630", nullptr);
}

int card_clear_receive(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_parser_t *p = QD_idtech_read_message(h);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    int r = QD_nga_ignore_swipe_response(p, h, "card data clear", sp::data(h)->messenger);
    Q_parser_destroy(p);
    // On a wait the message was not the reply, so the resends and the timer go on.
    if (r != Q_SM_WAIT) {
        QD_spectrum_pro_reply_handled(h);
    }
    return r;
}

int read_request(void *arg, uint64_t *next) {
    // Four resends at 500 ms put the last one at 2000 ms, which leaves 500 ms for its answer
    // before the 2500 ms time-out.
    return QD_spectrum_pro_send_standard_request_ex(dev(arg), next, "764630", nullptr, 4, 500, 2500);
}

int read_receive(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_parser_t *p = QD_idtech_read_message(h);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    int r = QD_nga_handle_swipe_response(p, h, "get card data", sp::data(h)->messenger);
    if (r == Q_SM_WAIT) {
        Q_parser_destroy(p);
        return Q_SM_WAIT;
    }
    // The reply has arrived, so the resends and the timer end before the data is looked at, and a
    // failure further down leaves neither running.
    QD_spectrum_pro_reply_handled(h);
    if (r != Q_SM_NEXT) {
        Q_parser_destroy(p);
        return Q_SM_ERROR;
    }
    const char *err = nullptr;
    QD_idtech_msr_t rec{};
    QD_result_t code = QD_idtech_read_msr(h, p, &err, &rec);
    Q_parser_destroy(p);
    if (code != QD_RESULT_SUCCESS) {
        QD_idtech_log_error(h, code, "get card data failed: %s", err != nullptr ? err : "");
        return Q_SM_ERROR;
    }
    const char *scheme = QD_idtech_e2e_to_string(rec.encryption);
    // The record is decoded first and refused afterwards, so the error can name the scheme; one
    // without a name is logged as an empty string.
    if (rec.encryption != 2) {
        QD_idtech_log_error(h, QD_RESULT_UNSUPPORTEDCARD,
                            "get card data failed: unsupported encryption type '%s'",
                            scheme != nullptr ? scheme : "");
        return Q_SM_ERROR;
    }
    Q_hash_multi_u64_insert_str(sp::st(h), SP_E2E_TYPE, scheme != nullptr ? scheme : "");
    Q_hash_multi_u64_insert_bool(sp::st(h), SP_ICC_FALLBACK, rec.fallback);
    return Q_SM_DONE;
}

// Builds both swipe machines; the state numbers are fixed, so leaving out PROMPT does not shift
// the others. The REMOVE flow also ends as done when its wait runs out, so the card data is
// requested then too.
Q_state_machine_t *swipe_flow(uint64_t id, const char *name, bool prompt) {
    Q_state_machine_t *m = machine(name, sppro_swipe::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, id);
    if (prompt) {
        add_sub(m, sppro_swipe::PROMPT, "Prompting for card insert", QD_spectrum_pro_flow_insert_poll(),
                insert_lines_pre);
    }
    add(m, sppro_swipe::CLEAR_REQUEST, "Requesting card data clear", card_clear_request);
    add(m, sppro_swipe::CLEAR_RECEIVE, "Receiving card data clear ack", card_clear_receive);
    add_sub(m, sppro_swipe::REMOVE, "Prompting for card remove", QD_spectrum_pro_flow_remove_card(false),
            nga::report_card_removal);
    add(m, sppro_swipe::READ_REQUEST, "Requesting card data", read_request);
    add(m, sppro_swipe::READ_RECEIVE, "Receiving card data", read_receive);
    return m;
}

// ---- card removal ----

// The states of the card removal machine, and of its clean-up.
#define SPPRO_CARD_REMOVAL_STATES(S)                                                                         \
    S(REMOVAL_MESSAGE, 1)                                                                                    \
    S(REMOVAL_START, 2)                                                                                      \
    S(REMOVAL_BEEP, 3)                                                                                       \
    S(REMOVAL_POLL, 4)                                                                                       \
    S(REMOVAL_STATUS, 5)                                                                                     \
    S(REMOVAL_RESULT, 6)                                                                                     \
    S(REMOVAL_CLEAR, 7)
// REMOVAL_POLL, REMOVAL_STATUS, REMOVAL_RESULT and REMOVAL_BEEP form the loop, which is entered at
// REMOVAL_POLL. REMOVAL_CLEAR follows once REMOVAL_RESULT no longer sends the flow back to the
// beep.
Q_SM_STATES(sppro_card_removal, SPPRO_CARD_REMOVAL_STATES)
#undef SPPRO_CARD_REMOVAL_STATES
#define SPPRO_REMOVAL_CLEANUP_STATES(S) S(STOP_TIMERS, 1)
Q_SM_STATES(sppro_removal_cleanup, SPPRO_REMOVAL_CLEANUP_STATES)
#undef SPPRO_REMOVAL_CLEANUP_STATES

// The states of the message-and-beep machine, and of its clean-up.
#define SPPRO_MESSAGE_BEEP_STATES(S) S(ENABLE_PASSTHROUGH, 1) S(DISPLAY, 2) S(BEEP, 3)
Q_SM_STATES(sppro_message_beep, SPPRO_MESSAGE_BEEP_STATES)
#undef SPPRO_MESSAGE_BEEP_STATES
#define SPPRO_MESSAGE_BEEP_CLEANUP_STATES(S) S(DISABLE_PASSTHROUGH, 1)
Q_SM_STATES(sppro_message_beep_cleanup, SPPRO_MESSAGE_BEEP_CLEANUP_STATES)
#undef SPPRO_MESSAGE_BEEP_CLEANUP_STATES

bool removal_lines_pre(void *arg, int *status, uint64_t *) {
    QD_t *h = dev(arg);
    // Without a PIN pad the step is skipped and *status stays as it was. A text that does not fit
    // also returns false, but sets the error first.
    if (!sp::data(h)->pinpad_connected) {
        return false;
    }
    std::string text = sp::msg(h, MSG_REMOVEICC);
    // Not truncated: a removal message that would lose its end is refused rather than shown. It
    // has to fit 4 lines of 20 characters.
    if (QD_spectrum_pro_set_display_lines(h, text.c_str(), false) == 0) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE,
                            "MSG_REMOVEICC (\"%s\") is empty or doesn't fit on screen", text.c_str());
        *status = Q_SM_ERROR;
        return false;
    }
    return true;
}

// No beep in the first seconds: a customer already pulling the card out
// is not hurried.
bool beep_pre(void *arg, int *, uint64_t *) {
    QD_t *h = dev(arg);
    QD_spectrum_pro_data_t *d = sp::data(h);
    // Checked on each round of the loop: 2900 ms after the start the beep is skipped, from 3000 ms
    // on it sounds. The constant is unsigned, so the cast keeps the comparison signed.
    if (!d->pinpad_connected ||
        Q_time_mono_ms() - d->removal_started_ms < static_cast<int64_t>(REMOVAL_QUIET_MS)) {
        return false;
    }
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_BEEP_MS, REMOVAL_BEEP_MS);
    return true;
}

int removal_start(void *arg, uint64_t *next) {
    QD_spectrum_pro_data_t *d = sp::data(dev(arg));
    Q_event_timer_stop(d->poll_timer);
    // This has to run before REMOVAL_POLL, which takes a stopped overall timer for the end of the
    // wait.
    Q_event_timer_start(d->overall_timer, REMOVAL_MS);
    // beep_pre measures its quiet time from here. REMOVAL_BEEP, the next state in order, is passed
    // over below, so the first round starts with a poll.
    d->removal_started_ms = Q_time_mono_ms();
    *next = sppro_card_removal::REMOVAL_POLL;
    return Q_SM_NEXT;
}

int removal_poll(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_spectrum_pro_data_t *d = sp::data(h);
    // The overall timer is tested first, so a wait that has run out sends no further status
    // request. timer_cb stops a timer when it expires, and a stopped timer is the only sign of the
    // time-out here.
    if (!QD_spectrum_pro_timer_running(d->overall_timer)) {
        QD_dev_log(h, QD_LOG_WARN, "TIME OUT while waiting for card removal. Card still in device.");
        Q_event_timer_stop(d->poll_timer);
        return Q_SM_DONE;
    }
    if (QD_spectrum_pro_timer_running(d->poll_timer)) {
        return Q_SM_WAIT;
    }
    // The timer starts before the request, so POLL_MS counts from one poll to the next, and the
    // time spent on the reply and the beep is part of it.
    Q_event_timer_start(d->poll_timer, nga::POLL_MS);
    return Q_SM_NEXT;
}

int removal_result(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    bool seated = false, inserted = false;
    bool have_seated = Q_hash_multi_u64_get_bool(sp::st(h), SP_CARD_SEATED, &seated);
    bool have_inserted = Q_hash_multi_u64_get_bool(sp::st(h), SP_CARD_INSERTED, &inserted);
    bool have = have_seated && have_inserted;
    // Either flag keeps the wait going: a card no longer seated but still inserted goes round
    // again by way of the beep. The insert poll, in contrast, looks at seated alone.
    if (have && (seated || inserted)) {
        *next = sppro_card_removal::REMOVAL_BEEP;
        return Q_SM_NEXT;
    }
    QD_spectrum_pro_data_t *d = sp::data(h);
    Q_event_timer_stop(d->poll_timer);
    Q_event_timer_stop(d->overall_timer);
    return Q_SM_NEXT;
}

// The removal's timers end with it, however it ends.
int removal_cleanup(void *arg, int, uint64_t *) {
    QD_spectrum_pro_data_t *d = sp::data(dev(arg));
    Q_event_timer_stop(d->poll_timer);
    Q_event_timer_stop(d->overall_timer);
    return Q_SM_NEXT;
}

Q_state_machine_t *message_and_beep() {
    // Serves the form of the removal that shows its message again on each round. The display and
    // beep flows need pass-through, so it is opened first, and the clean-up that closes it is tied
    // to that step.
    Q_state_machine_t *m =
        machine("display message and beep", sppro_message_beep::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 62);
    Q_state_machine_t *enable = QD_spectrum_pro_flow_enable_passthrough();
    Q_state_machine_t *off =
        machine("cleanup", sppro_message_beep_cleanup::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 63);
    add_cleanup_sub(off, sppro_message_beep_cleanup::DISABLE_PASSTHROUGH, "Cleanup passthrough",
                    QD_spectrum_pro_flow_disable_passthrough());
    add_sub(m, sppro_message_beep::ENABLE_PASSTHROUGH, "Enable pinpad passthrough", enable, nullptr, nullptr,
            off);
    Q_state_machine_destroy(off);
    add_sub(m, sppro_message_beep::DISPLAY, "Displaying remove card message",
            QD_spectrum_pro_flow_message_display_in_passthrough(), removal_lines_pre);
    add_sub(m, sppro_message_beep::BEEP, "Pinpad beep", QD_spectrum_pro_flow_single_beep_in_passthrough(),
            beep_pre);
    return m;
}

} // namespace

extern "C" {

bool QD_spectrum_pro_insert_prompt_lines(QD_t *md) {
    // Leaves the transaction's own text in the line keys, to be read back and arranged again
    // below.
    unsigned n = QD_spectrum_pro_display_trantype_amount(md);
    if (n == 0) {
        QD_idtech_log_error(md, QD_RESULT_INVALIDUSE, "Transaction info is empty or doesn't fit on screen");
        return false;
    }
    // The prompt takes the lines the transaction left, cut to them, after
    // the transaction lines (one blank line between them when there is
    // room).
    std::vector<std::string> tx;
    // Copied into strings, because the keys are removed further down before the lines are written
    // again.
    for (unsigned i = 0; i < n; ++i) {
        const char *line = Q_hash_multi_u64_get_str_direct(sp::st(md), SP_DISPLAY_LINE_1 + i);
        tx.emplace_back(line != nullptr ? line : "");
    }
    std::string prompt = sp::msg(md, MSG_CARD_I);
    std::vector<std::string> lines;
    // With all 4 lines taken there is no room: lines stays empty and the prompt counts as not
    // fitting. With 3 taken the prompt is cut to one line.
    if (n < 4) {
        Q_list_str_t *split = Q_str_explode_lines(prompt.c_str(), 20, 4 - n);
        for (size_t i = 0; i < Q_list_str_count(split); ++i) {
            lines.emplace_back(Q_list_str_get(split, i));
        }
        Q_list_str_destroy(split);
    }
    unsigned k = static_cast<unsigned>(lines.size());
    if (k == 0) {
        QD_idtech_log_error(md, QD_RESULT_INVALIDUSE, "MSG_CARD_I (\"%s\") is empty or doesn't fit on screen",
                            prompt.c_str());
        return false;
    }
    // The blank line needs no text of its own: its key is removed here and not set again.
    for (unsigned i = 0; i < 4; ++i) {
        Q_hash_multi_u64_remove(sp::st(md), SP_DISPLAY_LINE_1 + i);
    }
    unsigned at = 0;
    for (const std::string &t : tx) {
        Q_hash_multi_u64_insert_str(sp::st(md), SP_DISPLAY_LINE_1 + at++, t.c_str());
    }
    if (n + k <= 3) {
        ++at; // left blank
    }
    for (const std::string &l : lines) {
        Q_hash_multi_u64_insert_str(sp::st(md), SP_DISPLAY_LINE_1 + at++, l.c_str());
    }
    return true;
}

Q_state_machine_t *QD_spectrum_pro_flow_insert_poll(void) {
    // The clean-up-on-done flag has the clean-up run after a card was found too, which is why
    // poll_failed_or_cancelled looks at the reason before it lets the fail beep sound.
    Q_state_machine_t *m = machine("display message and wait for card insert", sppro_insert_poll::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 61);
    add_sub(m, sppro_insert_poll::ENABLE_PASSTHROUGH, "Enable pinpad passthrough",
            QD_spectrum_pro_flow_enable_passthrough(), pinpad_only);
    Q_state_machine_t *cm = insert_poll_cleanup();
    add_sub(m, sppro_insert_poll::DISPLAY, "Displaying insert prompt message",
            QD_spectrum_pro_flow_message_display_in_passthrough(), pinpad_only, nullptr, cm);
    Q_state_machine_destroy(cm);
    add_sub(m, sppro_insert_poll::DISABLE_BEEPER, "Disable beeper",
            QD_spectrum_pro_flow_disable_beeper_in_passthrough(), pinpad_only);
    add_sub(m, sppro_insert_poll::DISABLE_PASSTHROUGH, "Disable pinpad passthrough",
            QD_spectrum_pro_flow_disable_passthrough(), pinpad_only);
    add(m, sppro_insert_poll::POLL_SETUP, "Setting up for insert card status polling", poll_setup);
    add_sub(m, sppro_insert_poll::POLL_LISTEN_DELAY, "Delaying until device ready to start listening",
            QD_spectrum_pro_flow_fkey_press_delay(), pinpad_only);
    add_sub(m, sppro_insert_poll::POLL_LISTEN, "Start listening for function key",
            QD_spectrum_pro_flow_start_listening_fkey(), pinpad_only);
    add(m, sppro_insert_poll::POLL_WAIT, "Waiting for repoll / cancel", poll_wait);
    add(m, sppro_insert_poll::POLL_REQUEST, "Requesting card insert status", poll_request);
    add(m, sppro_insert_poll::POLL_RECEIVE, "Receiving card insert status", poll_receive);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_swipe(void) {
    return swipe_flow(64, "msr_swipe", true);
}

Q_state_machine_t *QD_spectrum_pro_flow_swipe_inserted(void) {
    return swipe_flow(65, "msr swipe after insert", false);
}

Q_state_machine_t *QD_spectrum_pro_flow_remove_card(bool full) {
    Q_state_machine_t *m =
        machine("remove card", sppro_card_removal::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 66);
    Q_state_machine_t *cm =
        machine("cleanup", sppro_removal_cleanup::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 67);
    add_cleanup(cm, sppro_removal_cleanup::STOP_TIMERS, "Cleanup removal timers", removal_cleanup);
    // The short form shows the message once and beeps on later rounds. The full form puts both
    // into the REMOVAL_BEEP step, so the message first appears after a poll that still finds the
    // card, and is written to the display again on each round.
    if (!full) {
        add_sub(m, sppro_card_removal::REMOVAL_MESSAGE, "Displaying remove card message",
                QD_spectrum_pro_flow_message_display(), removal_lines_pre, nullptr, cm);
        add(m, sppro_card_removal::REMOVAL_START, "Start overall timer for removal", removal_start);
        add_sub(m, sppro_card_removal::REMOVAL_BEEP, "Pinpad beep", QD_spectrum_pro_flow_single_beep(),
                beep_pre);
    } else {
        add(m, sppro_card_removal::REMOVAL_START, "Start overall timer for removal", removal_start, cm);
        add_sub(m, sppro_card_removal::REMOVAL_BEEP, "Display message and beep", message_and_beep(),
                pinpad_only);
    }
    Q_state_machine_destroy(cm);
    add(m, sppro_card_removal::REMOVAL_POLL, "Start next card insert status poll", removal_poll);
    add_sub(m, sppro_card_removal::REMOVAL_STATUS, "Check card insert status",
            QD_spectrum_pro_flow_reader_status());
    add(m, sppro_card_removal::REMOVAL_RESULT, "Processing status result", removal_result);
    // Reached only through REMOVAL_RESULT. A wait that runs out ends in REMOVAL_POLL and does not
    // come by here, so the message stays on the display.
    add_sub(m, sppro_card_removal::REMOVAL_CLEAR, "Clearing pinpad display",
            QD_spectrum_pro_flow_message_clear(), pinpad_only);
    return m;
}

} // extern "C"
