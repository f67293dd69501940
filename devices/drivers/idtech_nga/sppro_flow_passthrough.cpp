// Command passthrough to the PIN pad, its four-line display and clear, and
// the reader status.  Passthrough is held only inside a flow: whoever
// switches it on switches it off again at its end, however it ends.
#include "idtech_nga/sppro.h"

#include <corlane/codec.h>
#include <corlane/common.h>

#include <string>

namespace {

// The states of the enable and disable passthrough machines (one numbering).
#define SPPRO_PASSTHROUGH_STATES(S)                                                                          \
    S(ENABLE_REQUEST, 1)                                                                                     \
    S(ENABLE_RECEIVE, 2)                                                                                     \
    S(DISABLE_REQUEST, 3)                                                                                    \
    S(DISABLE_RECEIVE, 4)                                                                                    \
    S(DELAY, 5)
// DELAY is shared by both machines: enabling runs through 1, 2 and 5, disabling through 3, 4 and
// 5.
Q_SM_STATES(sppro_passthrough, SPPRO_PASSTHROUGH_STATES)
#undef SPPRO_PASSTHROUGH_STATES

// The states of the display machines: passthrough on (and its clean-up), when
// the machine turns it on itself, then the display loop.
#define SPPRO_DISPLAY_LOOP_STATES(S)                                                                         \
    S(PASSTHROUGH, 1)                                                                                        \
    S(PASSTHROUGH_CLEANUP, 2)                                                                                \
    S(START, 5)                                                                                              \
    S(REQUEST, 6)                                                                                            \
    S(RECEIVE, 7)                                                                                            \
    S(END, 8)
Q_SM_STATES(sppro_display_loop, SPPRO_DISPLAY_LOOP_STATES)
#undef SPPRO_DISPLAY_LOOP_STATES

// The states of the clear-display machines: passthrough on (and its clean-up),
// when the machine turns it on itself, then the clear.
#define SPPRO_CLEAR_DISPLAY_STATES(S) S(PASSTHROUGH, 1) S(PASSTHROUGH_CLEANUP, 2) S(REQUEST, 3) S(RECEIVE, 4)
Q_SM_STATES(sppro_clear_display, SPPRO_CLEAR_DISPLAY_STATES)
#undef SPPRO_CLEAR_DISPLAY_STATES

// The states of the reader-status machine.
#define SPPRO_READER_STATUS_STATES(S) S(REQUEST, 1) S(RECEIVE, 2)
Q_SM_STATES(sppro_reader_status, SPPRO_READER_STATUS_STATES)
#undef SPPRO_READER_STATUS_STATES

using qd::kit::add;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::dev;
using qd::kit::machine;

// Wait after the reply to either passthrough command, before the flow that asked for the change
// goes on.
constexpr uint64_t PASSTHROUGH_DELAY_MS = 150;

// Without a PIN pad there is nothing to pass commands to, so the machine ends at once as a
// success. Neither the receive state nor the delay is entered, which matters because no reply
// would come.
int request_enable(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    if (!QD_spectrum_pro_data(h)->pinpad_connected) {
        return Q_SM_DONE;
    }
    // The last byte is the switch, 01 here and 00 in request_disable.
    QD_spectrum_pro_send_raw(h, "724620010001", 3, 1000, SP_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int request_disable(void *arg, uint64_t *) {
    QD_spectrum_pro_send_raw(dev(arg), "724620010000", 3, 1000, SP_TIMEOUT_MS);
    return Q_SM_NEXT;
}

// Shared by both directions. A result of -1 from the ack helper means that a reply is in `p` and
// is now this function's to check and destroy; any other result is already the answer for the
// state machine and is passed on as it is.
int receive_passthrough(QD_t *h, uint64_t *next, uint64_t self, const char *name) {
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(h, next, self, name, &p);
    if (r != -1) {
        return r;
    }
    // A header that does not match is logged, and the step still moves on to the delay.
    if (!QD_spectrum_pro_consume_header(p, 0x27, 0x20)) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header",
                            name);
    }
    Q_parser_destroy(p);
    return Q_SM_NEXT;
}

int receive_enable(void *arg, uint64_t *next) {
    return receive_passthrough(dev(arg), next, sppro_passthrough::ENABLE_RECEIVE, "enable_passthrough");
}

int receive_disable(void *arg, uint64_t *next) {
    return receive_passthrough(dev(arg), next, sppro_passthrough::DISABLE_RECEIVE, "disable_passthrough");
}

// The state keeps waiting as long as QD_op_delay returns true. It is the last state of both
// passthrough machines, so moving on from here finishes them.
int processing_delay(void *arg, uint64_t *) {
    return QD_op_delay(dev(arg), PASSTHROUGH_DELAY_MS) ? Q_SM_WAIT : Q_SM_NEXT;
}

// ---- display ----

int display_start(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_hash_multi_u64_remove(sp::st(h), SP_DISPLAY_INDEX);
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(h);
    // display_request hands its lines straight to the messenger, without the resend arguments that
    // QD_spectrum_pro_send_raw takes, so the limits are set once here for all the lines.
    QD_messaging_idtech_set_max_resends(d->messenger, 3);
    QD_messaging_idtech_set_resend_interval_ms(d->messenger, 1000);
    return Q_SM_NEXT;
}

// Sends one line per visit. The index lives in the device's state hash because the callback
// returns between lines; on the first visit the key is absent and the initial 0 stands.
int display_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint64_t index = 0;
    Q_hash_multi_u64_get_uint(sp::st(h), SP_DISPLAY_INDEX, &index);
    // Lines are numbered 0 to 3, so the fifth visit finds 4 and leaves the loop.
    if (index > 3) {
        *next = sppro_display_loop::END;
        return Q_SM_NEXT;
    }
    // The text keys are reached by adding the index to the first one, so the four line keys must
    // stay consecutive.
    const char *line = Q_hash_multi_u64_get_str_direct(sp::st(h), SP_DISPLAY_LINE_1 + index);
    // A line that was not set is sent as a single space, so all four lines get a command whatever
    // the caller filled in.
    std::string text = line != nullptr ? line : " ";
    QD_dev_log(h, QD_LOG_DEBUG, "displaying line %llu: '%s'", static_cast<unsigned long long>(index),
               text.c_str());
    char *hex = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, text.data(), text.size(), 0);
    char head[16];
    // The line number follows the command as two hex digits, and the text follows as the hex of
    // its bytes. Line index 2 with the text "OK" gives 8A4626, then 02, then the bytes 4F 4B. The
    // head takes 8 characters and a terminator, well within the 16.
    std::snprintf(head, sizeof head, "8A4626%02X", static_cast<unsigned>(index));
    std::string cmd = std::string(head) + (hex != nullptr ? hex : "");
    Q_free(hex);
    QD_messaging_idtech_send_message_hex(QD_spectrum_pro_data(h)->messenger, cmd.c_str());
    // The send above does not take a timeout, so the operation timer is started by hand, afresh
    // for each line.
    Q_event_timer_start(h->op_timer, SP_TIMEOUT_MS);
    // Advanced as soon as the line is sent, so the acknowledgement only has to jump back to
    // REQUEST to get the next line.
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_DISPLAY_INDEX, index + 1);
    return Q_SM_NEXT;
}

// Closes the loop: an acknowledged line goes back to REQUEST, which alone decides when to leave
// for END. Without the explicit jump, the state added next, END, would follow after the first
// line.
int display_receive(void *arg, uint64_t *next) {
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(dev(arg), next, sppro_display_loop::RECEIVE, "receive_display", &p);
    if (r != -1) {
        return r;
    }
    Q_parser_destroy(p);
    *next = sppro_display_loop::REQUEST;
    return Q_SM_NEXT;
}

// Removes the position, so a finished display leaves no index in the device's state.
int display_end(void *arg, uint64_t *) {
    Q_hash_multi_u64_remove(sp::st(dev(arg)), SP_DISPLAY_INDEX);
    return Q_SM_DONE;
}

// Used by both display flows. A flow that switches passthrough on itself has to add that step
// before calling this, because the lines need it to be on already.
void add_display_loop(Q_state_machine_t *m) {
    add(m, sppro_display_loop::START, "Start display loop", display_start);
    add(m, sppro_display_loop::REQUEST, "Request display line", display_request);
    add(m, sppro_display_loop::RECEIVE, "Receive display line ack", display_receive);
    add(m, sppro_display_loop::END, "End line display", display_end);
}

int screen_clear_request(void *arg, uint64_t *) {
    QD_spectrum_pro_send_raw(dev(arg), "8A4601FF", 3, 1000, SP_TIMEOUT_MS);
    return Q_SM_NEXT;
}

// Ends the machine with Q_SM_DONE once the acknowledgement is in; the reply is destroyed without a
// look at its contents.
int screen_clear_receive(void *arg, uint64_t *next) {
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(dev(arg), next, sppro_clear_display::RECEIVE, "clear_display", &p);
    if (r != -1) {
        return r;
    }
    Q_parser_destroy(p);
    return Q_SM_DONE;
}

void add_clear(Q_state_machine_t *m) {
    add(m, sppro_clear_display::REQUEST, "Clearing pinpad screen", screen_clear_request);
    add(m, sppro_clear_display::RECEIVE, "Receiving screen clear ack", screen_clear_receive);
}

// ---- reader status ----

int status_request(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request(dev(arg), next, "764625", nullptr);
}

// Reads frames until one settles the request or the input runs out. Button presses can arrive in
// between, and they are taken out of the stream here so that they are not mistaken for the status
// reply. Each path that got a frame destroys it before going on or returning.
int status_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    for (;;) {
        Q_parser_t *p = QD_idtech_read_message(h);
        if (p == nullptr) {
            // A null message has two meanings. With bytes still in the parser, a frame was
            // discarded and another may follow, so the loop tries again; with nothing left, the
            // state waits for more input.
            if (h->read_parser != nullptr && !Q_parser_is_empty(h->read_parser)) {
                continue; // a frame was dropped; look at the next
            }
            return Q_SM_WAIT;
        }
        unsigned code = QD_spectrum_pro_button_from_peek(p);
        if (code != SP_BUTTON_NONE) {
            // A final button code ends the key listening, so its mark is removed even though the
            // press itself is ignored here.
            if (QD_spectrum_pro_button_is_final(code)) {
                Q_hash_multi_u64_remove(sp::st(h), SP_FKEY_LISTENING);
            }
            if (code == SP_BUTTON_HEADER) {
                QD_dev_log(h, QD_LOG_DEBUG, "Button press header received (<ACK><W><F><P>)");
            } else if (code == SP_BUTTON_TIMEOUT) {
                QD_dev_log(h, QD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
            } else {
                QD_dev_log(h, QD_LOG_DEBUG, "Ignoring button press (\"%s\")",
                           QD_spectrum_pro_button_to_string(code));
            }
            Q_parser_destroy(p);
            // The status reply may already be behind the button frame in the same input, so
            // reading goes on without returning to wait.
            continue;
        }
        QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(h);
        int r = QD_nga_handle_acknak_byte(p, h, "reader_status", d->messenger);
        // This frame did not complete the exchange, so the state jumps to itself to receive the
        // next one.
        if (r == Q_SM_WAIT) {
            Q_parser_destroy(p);
            *next = sppro_reader_status::RECEIVE;
            return Q_SM_NEXT;
        }
        QD_spectrum_pro_reply_handled(h);
        // Only this result comes with a status body to parse. Any other is returned unchanged,
        // after the reply has been marked as handled.
        if (r == Q_SM_NEXT) {
            char err[128] = "";
            int code2 = QD_spectrum_pro_parse_reader_status(h, p, err, sizeof err);
            if (code2 != QD_RESULT_SUCCESS) {
                QD_idtech_log_error(h, static_cast<QD_result_t>(code2), "reader_status failed: %s", err);
            }
        }
        Q_parser_destroy(p);
        return r;
    }
}

} // namespace

extern "C" {

// With no PIN pad connected this ends in its first state, so flows that start with it can still
// run their remaining steps.
Q_state_machine_t *QD_spectrum_pro_flow_enable_passthrough(void) {
    Q_state_machine_t *m =
        machine("enable_passthrough", sppro_passthrough::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 1);
    add(m, sppro_passthrough::ENABLE_REQUEST, "Requesting enable passthrough", request_enable);
    add(m, sppro_passthrough::ENABLE_RECEIVE, "Receiving enable passthrough ack", receive_enable);
    add(m, sppro_passthrough::DELAY, "Delaying to allow for processing time", processing_delay);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_disable_passthrough(void) {
    Q_state_machine_t *m =
        machine("disable_passthrough", sppro_passthrough::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 2);
    add(m, sppro_passthrough::DISABLE_REQUEST, "Requesting disable passthrough", request_disable);
    add(m, sppro_passthrough::DISABLE_RECEIVE, "Receiving disable passthrough ack", receive_disable);
    add(m, sppro_passthrough::DELAY, "Delaying to allow for processing time", processing_delay);
    return m;
}

// Ties switching passthrough on to switching it off, by attaching the disable machine as the
// clean-up of the enabling step. `names` must cover both `id` and `cleanup_id`, and the caller
// should add this before any step that needs passthrough. The result is that of add_sub.
bool QD_spectrum_pro_add_passthrough_subm(Q_state_machine_t *m, uint64_t id, uint64_t cleanup_id,
                                          Q_state_machine_namer names) {
    Q_state_machine_t *cm = machine("cleanup", names, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, cleanup_id);
    add_cleanup_sub(cm, cleanup_id, "Cleanup passthrough", QD_spectrum_pro_flow_disable_passthrough());
    bool ok = add_sub(m, id, "Enable command passthrough", QD_spectrum_pro_flow_enable_passthrough(), nullptr,
                      nullptr, cm);
    // The temporary clean-up machine still belongs to this function, whether or not the step was
    // added.
    Q_state_machine_destroy(cm);
    return ok;
}

// Q_SM_FLAG_CLEANUP_ON_DONE is what switches passthrough off after a successful display too;
// without it the clean-up would be left for failures.
Q_state_machine_t *QD_spectrum_pro_flow_message_display(void) {
    Q_state_machine_t *m = machine("display_message", sppro_display_loop::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 3);
    QD_spectrum_pro_add_passthrough_subm(m, sppro_display_loop::PASSTHROUGH,
                                         sppro_display_loop::PASSTHROUGH_CLEANUP, sppro_display_loop::name);
    add_display_loop(m);
    return m;
}

// For flows that already hold passthrough: it neither switches it on nor attaches a clean-up for
// it, so the surrounding flow keeps it for its next commands.
Q_state_machine_t *QD_spectrum_pro_flow_message_display_in_passthrough(void) {
    Q_state_machine_t *m =
        machine("display_message", sppro_display_loop::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 3);
    add_display_loop(m);
    return m;
}

// Follows the same pattern as the display: passthrough on, the clear and its acknowledgement, then
// passthrough off through the clean-up.
Q_state_machine_t *QD_spectrum_pro_flow_message_clear(void) {
    Q_state_machine_t *m = machine("clear_display", sppro_clear_display::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 4);
    QD_spectrum_pro_add_passthrough_subm(m, sppro_clear_display::PASSTHROUGH,
                                         sppro_clear_display::PASSTHROUGH_CLEANUP, sppro_clear_display::name);
    add_clear(m);
    return m;
}

// The caller must have passthrough on already. No enabling step or disabling clean-up is added
// here, so it stays on afterwards.
Q_state_machine_t *QD_spectrum_pro_flow_message_clear_in_passthrough(void) {
    Q_state_machine_t *m = machine("clear_display", sppro_clear_display::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 4);
    add_clear(m);
    return m;
}

// Does not touch passthrough, as the request is one for the reader itself and goes out as a
// standard request.
Q_state_machine_t *QD_spectrum_pro_flow_reader_status(void) {
    Q_state_machine_t *m =
        machine("reader_status", sppro_reader_status::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 5);
    add(m, sppro_reader_status::REQUEST, "Requesting card reader/peripheral status", status_request);
    add(m, sppro_reader_status::RECEIVE, "Receiving card reader/peripheral status", status_receive);
    return m;
}

} // extern "C"
