// The Spectrum Pro's chip transaction: start (the card prompted for and
// seated, then the kernel's start; a stripe read instead or a card without
// a matching application falls back to the stripe), continue, complete and
// cancel, and the device close.  Start, continue and complete answer only
// once the card has been read, so nothing is resent; a failure or a cancel
// after the request leaves the cancel clean-up to end the transaction on
// the reader and wait for the card.
#include "idtech_nga/sppro.h"

#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/list.h>
#include <corlane/text.h>

#include <memory>

namespace {

// The states of the EMV continue and complete machines (complete adds the delay).
#define SPPRO_EMV_FINISH_STATES(S) S(REQUEST, 1) S(REPLY, 2) S(DELAY_START, 3) S(DELAY_WAIT, 4)
// Continue and complete share these numbers so that finish_reply can name REPLY as its own state
// in either machine; continue registers the first two and leaves the delay states out.
Q_SM_STATES(sppro_emv_finish, SPPRO_EMV_FINISH_STATES)
#undef SPPRO_EMV_FINISH_STATES

// The states of the EMV-cancel machine, and of the clean-up that runs it.
#define SPPRO_EMV_CANCEL_STATES(S) S(REQUEST, 1) S(REPLY, 2) S(REMOVE_CARD, 3)
Q_SM_STATES(sppro_emv_cancel, SPPRO_EMV_CANCEL_STATES)
#undef SPPRO_EMV_CANCEL_STATES
#define SPPRO_EMV_CANCEL_CLEANUP_STATES(S) S(CANCEL, 4)
Q_SM_STATES(sppro_emv_cancel_cleanup, SPPRO_EMV_CANCEL_CLEANUP_STATES)
#undef SPPRO_EMV_CANCEL_CLEANUP_STATES

// The states of the EMV begin machine.
#define SPPRO_EMV_BEGIN_STATES(S) S(START, 1) S(CONTINUE, 2)
Q_SM_STATES(sppro_emv_begin, SPPRO_EMV_BEGIN_STATES)
#undef SPPRO_EMV_BEGIN_STATES

// The states of the close machine.
#define SPPRO_CLOSE_STATES(S) S(CANCEL, 1) S(END_SESSION, 2)
Q_SM_STATES(sppro_close, SPPRO_CLOSE_STATES)
#undef SPPRO_CLOSE_STATES

using qd::kit::add;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::dev;
using qd::kit::machine;

// The start allowance is 150 seconds and the short one 2 seconds. The reply states also rearm
// op_timer with these values when a display message arrives, so they bound the silence between
// messages and not the whole transaction.
constexpr uint64_t START_TIMEOUT_MS = 150000, SHORT_TIMEOUT_MS = 2000, START_DELAY_MS = 250,
                   COMPLETE_DELAY_MS = 250;
// Tag numbers looked for in a display message; emv_start_reply updates the EMV status when either
// is present.
constexpr unsigned TAG_USE_MAGSTRIPE = 19, TAG_REMOVE_CARD = 39;

// Sends one transaction request once: the reader answers when the card has
// been read.
int send_once(QD_t *h, uint64_t *next, const char *command, Q_buf_t *body, uint64_t timeout_ms) {
    // The two zeros stand where the firmware requests pass a resend count and interval, so one
    // message goes out and the timeout alone limits the wait. The body stays with the caller, and
    // the three callers destroy it as soon as this returns.
    return QD_spectrum_pro_send_standard_request_ex(h, next, command, Q_buf_str(body), 0, 0, timeout_ms);
}

// What a transaction reply state does with one received frame.
enum class Reply { WAIT, STAY, ERROR, BODY };

// Reads one frame of a transaction reply: a display message the reader
// shows (its tags in *tags), or the reply itself, judged with 0x9032 (the
// card pulled out) accepted, its header checked and its two length fields
// read.  BODY leaves the rest in *body.
Reply read_reply(QD_t *h, uint64_t *next, uint64_t self, uint32_t sub, const char *what, Q_list_u64_t *tags,
                 int *display, nga::Parser *body) {
    // The frame is owned here until BODY moves it to the caller, so the other returns free it.
    // With no frame waiting the answer is WAIT, before *display or *body is written.
    nga::Parser p(QD_idtech_read_message(h), Q_parser_destroy);
    if (!p) {
        return Reply::WAIT;
    }
    nga::StrList texts(Q_list_str_create(0), Q_list_str_destroy);
    *display = QD_spectrum_pro_check_for_output_message(p.get(), h, what, tags, texts.get());
    // A display message ends the reading ahead of the ACK/NAK check, because it is not the reply.
    // Resending is not stopped for it, and *next is left for the caller to set.
    if (*display != nga::NGA_NOT_OUTPUT) {
        return Reply::STAY;
    }
    static const uint16_t card_removed = 0x9032;
    uint16_t code = 0;
    QD_spectrum_pro_data_t *d = sp::data(h);
    // 0x9032 is passed as an acceptable code so that it comes back in code with Q_SM_NEXT and can
    // be logged below as a removed card, apart from the general failures.
    int r =
        QD_nga_handle_acknak_byte_ext(p.get(), h, what, d->messenger, &card_removed, 1, nullptr, 0, &code);
    // An interim answer: the state has to run again for the next frame. *display still holds
    // NGA_NOT_OUTPUT, by which the callers tell this STAY from a display message and leave the
    // timer as it is.
    if (r == Q_SM_WAIT) {
        *next = self;
        return Reply::STAY;
    }
    QD_messaging_idtech_stop_resending(d->messenger);
    if (r != Q_SM_NEXT) {
        return Reply::ERROR;
    }
    if (code == card_removed) {
        QD_idtech_log_error(h, QD_RESULT_CARDREMOVED, "%s - card removed prematurely", what);
        return Reply::ERROR;
    }
    uint32_t len = 0;
    // The header mirrors the request: 72460501 is answered by 0x27 with sub 0x0501, and 72460502
    // by 0x27 with 0x0502. Both lengths go into the same variable, as reading them serves to move
    // the parser on to the data that the result functions take.
    if (!QD_spectrum_pro_consume_header(p.get(), 0x27, sub) || !QD_nga_read_len(p.get(), &len) ||
        !QD_nga_read_len(p.get(), &len)) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR,
                            "%s failed: unexpected/malformed response message header", what);
        return Reply::ERROR;
    }
    *body = std::move(p);
    return Reply::BODY;
}

// ---- start ----

// The states of the EMV-start machine.
#define SPPRO_EMV_START_STATES(S)                                                                            \
    S(START_CHECK, 1)                                                                                        \
    S(START_PROMPT, 2)                                                                                       \
    S(START_DELAY, 3)                                                                                        \
    S(START_REQUEST, 4)                                                                                      \
    S(START_REPLY, 5)                                                                                        \
    S(START_FALLBACK, 6)
// With a PIN pad connected the states run in order from the check to the reply; without one the
// check jumps to START_REQUEST. START_FALLBACK is entered when emv_start_reply names it, and that
// state's other endings keep out of it by returning Q_SM_DONE or Q_SM_ERROR.
Q_SM_STATES(sppro_emv_start, SPPRO_EMV_START_STATES)
#undef SPPRO_EMV_START_STATES

int start_check(void *arg, uint64_t *next) {
    // Without a PIN pad the insert prompt, its polling and the delay are all skipped. Otherwise
    // *next is left alone and START_PROMPT follows.
    if (!sp::data(dev(arg))->pinpad_connected) {
        *next = sppro_emv_start::START_REQUEST;
    }
    return Q_SM_NEXT;
}

// Runs ahead of the insert poll to put up its prompt. On failure Q_SM_ERROR goes back through
// *status and the false result keeps the poll from starting, so the flow does not wait for a card
// that was not asked for.
bool start_prompt_pre(void *arg, int *status, uint64_t *) {
    if (!QD_spectrum_pro_insert_prompt_lines(dev(arg))) {
        *status = Q_SM_ERROR;
        return false;
    }
    return true;
}

int start_delay(void *arg, uint64_t *) {
    // The state is entered again for as long as QD_op_delay reports true, and moves on once the
    // 250 ms are over.
    return QD_op_delay(dev(arg), START_DELAY_MS) ? Q_SM_WAIT : Q_SM_NEXT;
}

int emv_start_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_buf_t *body = Q_buf_create(128);
    // Building the request can fail, and then nothing has been sent: the body is freed and
    // SP_IN_EMV is not set, so this attempt gives a later cancel nothing to end on the reader.
    if (!QD_idtech_write_start_payment(h, body, true, SP_INTERFACES, SP_AMOUNT, SP_TRANTYPE)) {
        Q_buf_destroy(body);
        return Q_SM_ERROR;
    }
    send_once(h, next, "72460501", body, START_TIMEOUT_MS);
    Q_buf_destroy(body);
    // Marks a transaction as open on the reader. cancel_request tests this flag, so it has to be
    // set before START_REPLY, whose clean-up runs the cancel machine.
    Q_hash_multi_u64_insert_bool(sp::st(h), SP_IN_EMV, true);
    return Q_SM_NEXT;
}

// Handles one frame per call and names START_REPLY again until the final reply arrives. An error
// returned from here leaves SP_IN_EMV set, which makes the clean-up attached to this state send a
// cancel to the reader.
int emv_start_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    nga::U64List tags(Q_list_u64_create(), Q_list_u64_destroy);
    nga::Parser body(nullptr, Q_parser_destroy);
    int display = 0;
    Reply r =
        read_reply(h, next, sppro_emv_start::START_REPLY, 0x0501, "emv start", tags.get(), &display, &body);
    if (r == Reply::WAIT) {
        return Q_SM_WAIT;
    }
    if (r == Reply::STAY) {
        // These display codes call for an answer from the user, which this flow cannot give, so
        // the start fails at once and does not sit out the 150 seconds.
        if (display == 0 || display == 1 || display == 3) {
            Q_event_timer_stop(h->op_timer);
            QD_idtech_log_error(h, QD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
            return Q_SM_ERROR;
        }
        if (display == Q_SM_WAIT) {
            Q_event_timer_stop(h->op_timer);
            return Q_SM_ERROR;
        }
        // Another display message shows that the reader is still at work, so the 150 seconds begin
        // again. A STAY with NGA_NOT_OUTPUT skips this and keeps the time already running.
        if (display != nga::NGA_NOT_OUTPUT) {
            if (nga::has_tag(tags.get(), TAG_USE_MAGSTRIPE) || nga::has_tag(tags.get(), TAG_REMOVE_CARD)) {
                QD_emvstatus_update(h, 2);
            }
            Q_event_timer_start(h->op_timer, START_TIMEOUT_MS);
        }
        *next = sppro_emv_start::START_REPLY;
        return Q_SM_NEXT;
    }
    // The final reply is in, so the timer must not run out while the result or a fallback swipe is
    // being handled.
    Q_event_timer_stop(h->op_timer);
    if (r == Reply::ERROR) {
        return Q_SM_ERROR;
    }
    uint64_t interfaces = 0;
    Q_hash_multi_u64_get_uint(sp::st(h), SP_INTERFACES, &interfaces);
    // Results 1 and 2 drop the flag, so a later cancel sends the reader no request; 3 keeps it,
    // leaving the transaction open for continue, complete or cancel. 1 and 3 return Q_SM_DONE
    // because Q_SM_NEXT would lead on to START_FALLBACK. Other values are errors and go through
    // the clean-up with the flag still set.
    switch (QD_idtech_process_start_payment_result(h, body.get(), SP_E2E_TYPE, SP_ICC_FALLBACK,
                                                   SP_START_ICC_DATA, static_cast<unsigned>(interfaces))) {
    case 1:
        Q_hash_multi_u64_remove(sp::st(h), SP_IN_EMV);
        return Q_SM_DONE;
    case 2:
        QD_dev_log(h, QD_LOG_INFO, "falling back to magswipe, due to no-aid-match or other error");
        Q_hash_multi_u64_remove(sp::st(h), SP_IN_EMV);
        // Narrowed before the swipe flow starts, so that code reading SP_INTERFACES from now on
        // sees the stripe alone.
        Q_hash_multi_u64_insert_uint(sp::st(h), SP_INTERFACES, QD_INTERFACE_MSR);
        *next = sppro_emv_start::START_FALLBACK;
        return Q_SM_NEXT;
    case 3:
        return Q_SM_DONE;
    default:
        return Q_SM_ERROR;
    }
}

// ---- continue and complete ----

int continue_request(void *arg, uint64_t *next) {
    // SP_IN_EMV is not set here, as it still stands from the start; that is what lets the clean-up
    // cancel a continue that fails.
    QD_t *h = dev(arg);
    Q_buf_t *body = Q_buf_create(64);
    QD_idtech_write_continue_payment(h, body, SP_AMOUNT);
    // The cardholder may be entering a PIN on a paired PIN pad.
    send_once(h, next, "72460502", body,
              QD_spectrum_pro_supports_enc_pin(h) ? START_TIMEOUT_MS : SHORT_TIMEOUT_MS);
    Q_buf_destroy(body);
    return Q_SM_NEXT;
}

int complete_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_buf_t *body = Q_buf_create(256);
    QD_idtech_write_complete_payment(h, body, SP_ICC_DATA, SP_OFFLINE);
    send_once(h, next, "72460503", body, SHORT_TIMEOUT_MS);
    Q_buf_destroy(body);
    return Q_SM_NEXT;
}

// The reply of continue or complete; the reader's display messages on the
// way each give it two more seconds.
template <bool CONTINUE> int finish_reply(void *arg, uint64_t *next) {
    // CONTINUE picks the expected sub-command, the log label and the result function; the frame
    // handling is common to both. Unlike the start, this state does not tell display codes apart:
    // each display message just extends the wait.
    QD_t *h = dev(arg);
    nga::U64List tags(Q_list_u64_create(), Q_list_u64_destroy);
    nga::Parser body(nullptr, Q_parser_destroy);
    int display = 0;
    Reply r = read_reply(h, next, sppro_emv_finish::REPLY, CONTINUE ? 0x0502 : 0x0503,
                         CONTINUE ? "emv continue" : "emv complete", tags.get(), &display, &body);
    if (r == Reply::WAIT) {
        return Q_SM_WAIT;
    }
    if (r == Reply::STAY) {
        if (display != nga::NGA_NOT_OUTPUT) {
            Q_event_timer_start(h->op_timer, SHORT_TIMEOUT_MS);
        }
        *next = sppro_emv_finish::REPLY;
        return Q_SM_NEXT;
    }
    Q_event_timer_stop(h->op_timer);
    if (r == Reply::ERROR) {
        return Q_SM_ERROR;
    }
    // Both result functions are handed the SP_IN_EMV key, and this state leaves the flag to them.
    // After an error the clean-up sends a cancel if the flag is still set. On success complete
    // goes on to its delay, while continue has no further state.
    bool ok = CONTINUE
                  ? QD_idtech_process_continue_payment_result(h, body.get(), SP_START_ICC_DATA, SP_IN_EMV)
                  : QD_idtech_process_complete_payment_result(h, body.get(), SP_IN_EMV);
    return ok ? Q_SM_NEXT : Q_SM_ERROR;
}

int complete_delay_start(void *arg, uint64_t *) {
    // Starting and waiting are separate states because the wait is entered repeatedly: starting
    // the timer there would push its end back each time.
    Q_event_timer_start(sp::data(dev(arg))->delay_timer, COMPLETE_DELAY_MS);
    return Q_SM_NEXT;
}

int complete_delay_wait(void *arg, uint64_t *) {
    return QD_spectrum_pro_timer_running(sp::data(dev(arg))->delay_timer) ? Q_SM_WAIT : Q_SM_NEXT;
}

// ---- cancel ----

int cancel_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // With no open transaction there is nothing to cancel on the reader, but a card may still be
    // seated, so the machine jumps past the request and its reply to the removal step. Close
    // relies on this when no payment was under way.
    if (!sp::flag(h, SP_IN_EMV)) {
        *next = sppro_emv_cancel::REMOVE_CARD;
        return Q_SM_NEXT;
    }
    return QD_spectrum_pro_send_standard_request(h, next, "724606", nullptr);
}

int cancel_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Besides a plain acknowledgement these two codes are accepted, so they clear the flag as
    // well.
    static const uint16_t accepted[] = {0x9061, 0xF209};
    *next = Q_SM_DEFAULT_SUCCESSOR;
    // *next is preset above so that the test below can tell a finished exchange from one that has
    // to come back to REPLY for another frame.
    int r = QD_spectrum_pro_receive_empty_response(h, next, 0x27, 0x06, "emv cancel response", accepted, 2,
                                                   sppro_emv_cancel::REPLY);
    // The flag goes once the reader has really answered. Cleared on an interim frame or an error,
    // it would make the next cancel skip its request while the transaction might still be open.
    if (r == Q_SM_NEXT && *next != sppro_emv_cancel::REPLY) {
        Q_hash_multi_u64_remove(sp::st(h), SP_IN_EMV);
    }
    return r;
}

// ---- begin ----

} // namespace

extern "C" {

Q_state_machine_t *QD_spectrum_pro_flow_emv_cancel(void) {
    Q_state_machine_t *m =
        machine("cancel emv transaction", sppro_emv_cancel::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 70);
    add(m, sppro_emv_cancel::REQUEST, "Requesting EMV cancel", cancel_request);
    add(m, sppro_emv_cancel::REPLY, "Receiving EMV cancel acknowledgement", cancel_reply);
    add_sub(m, sppro_emv_cancel::REMOVE_CARD, "Remove inserted card", QD_spectrum_pro_flow_remove_card(true),
            nga::report_card_removal);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_emv_cancel_cleanup(void) {
    // Wraps the whole cancel machine in a single clean-up state, so that start, continue and
    // complete can attach the same sequence to their reply states.
    Q_state_machine_t *cm = machine("cleanup", sppro_emv_cancel_cleanup::name, Q_SM_FLAG_FLOW, 71);
    add_cleanup_sub(cm, sppro_emv_cancel_cleanup::CANCEL, "Cleanup cancel EMV transaction",
                    QD_spectrum_pro_flow_emv_cancel());
    return cm;
}

Q_state_machine_t *QD_spectrum_pro_flow_emv_start(void) {
    Q_state_machine_t *m =
        machine("start emv transaction", sppro_emv_start::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 72);
    add(m, sppro_emv_start::START_CHECK, "Checking pinpad connected state", start_check);
    add_sub(m, sppro_emv_start::START_PROMPT, "Prompting for card insert", QD_spectrum_pro_flow_insert_poll(),
            start_prompt_pre);
    add(m, sppro_emv_start::START_DELAY, "Extra delay before starting the transaction", start_delay);
    add(m, sppro_emv_start::START_REQUEST, "Request start transaction", emv_start_request);
    // The clean-up hangs on the reply state alone, because before the request there is no
    // transaction to end. The handle is destroyed here once add has been given it, unlike the
    // machines passed straight to add_sub.
    Q_state_machine_t *cm = QD_spectrum_pro_flow_emv_cancel_cleanup();
    add(m, sppro_emv_start::START_REPLY, "Handle start transaction responses", emv_start_reply, cm);
    Q_state_machine_destroy(cm);
    add_sub(m, sppro_emv_start::START_FALLBACK, "do fallback swipe", QD_spectrum_pro_flow_swipe_inserted());
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_emv_continue(void) {
    Q_state_machine_t *m =
        machine("continue emv transaction", sppro_emv_finish::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 73);
    add(m, sppro_emv_finish::REQUEST, "Request continue transaction", continue_request);
    // Needed here as well as in the start: each flow is a machine of its own, and a continue that
    // fails or is cancelled must also end the open transaction.
    Q_state_machine_t *cm = QD_spectrum_pro_flow_emv_cancel_cleanup();
    add(m, sppro_emv_finish::REPLY, "Handle continue transaction responses", finish_reply<true>, cm);
    Q_state_machine_destroy(cm);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_emv_complete(void) {
    Q_state_machine_t *m =
        machine("complete emv transaction", sppro_emv_finish::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 74);
    add(m, sppro_emv_finish::REQUEST, "Request complete transaction", complete_request);
    Q_state_machine_t *cm = QD_spectrum_pro_flow_emv_cancel_cleanup();
    add(m, sppro_emv_finish::REPLY, "Handle complete transaction responses", finish_reply<false>, cm);
    Q_state_machine_destroy(cm);
    // The delay states come after the reply and carry no clean-up, since the result has been
    // processed by then.
    add(m, sppro_emv_finish::DELAY_START, "Start delay", complete_delay_start);
    add(m, sppro_emv_finish::DELAY_WAIT, "Wait for delay to finish", complete_delay_wait);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_emv_begin(void) {
    Q_state_machine_t *m = machine("Begin emv transaction", sppro_emv_begin::name, Q_SM_FLAG_FLOW, 75);
    add_sub(m, sppro_emv_begin::START, "Starting payment", QD_spectrum_pro_flow_emv_start());
    // continue_after_start is consulted ahead of the second step, in the role start_prompt_pre has
    // in the start flow, because a start can also end without an open chip transaction, as after a
    // fallback swipe.
    add_sub(m, sppro_emv_begin::CONTINUE, "Continuing payment", QD_spectrum_pro_flow_emv_continue(),
            nga::continue_after_start);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_close(void) {
    Q_state_machine_t *m = machine("Device close", sppro_close::name, Q_SM_FLAG_FLOW, 76);
    // The cancel comes first, so that a transaction still open is ended and the card step done
    // before the session is closed.
    add_sub(m, sppro_close::CANCEL, "Cleaning up session", QD_spectrum_pro_flow_emv_cancel());
    add_sub(m, sppro_close::END_SESSION, "Ending session", QD_spectrum_pro_flow_end_session());
    return m;
}

} // extern "C"
