// Cancels: an outstanding user-input or card-reader request ("50"), the
// chip reader's insert wait, the hybrid reader's swipe-or-insert wait, and
// the EMV cancel that stops a VEGA transaction, closes the session and may
// wait for the card to leave.
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The state of the EMV cancel clean-up.
#define TCPX_EMV_CANCEL_CLEANUP_STATES(S) S(CANCEL, 1)
// Builds the machines that call off whatever the terminal is waiting for. Each plain cancel is a
// send state followed by an answer state, and the quiet cancel wraps the input cancel between two
// hooks that set and remove TCPX_QUIET_CANCEL in the device's state. The EMV cancel looks at
// TCPX_IN_EMV to decide whether VEGA has a transaction to stop, then closes the session, and on
// request lets late messages settle and sees the card out. Other flows run that last machine
// directly or attach it as a clean-up through emv_cancel_cleanup.
Q_SM_STATES(tcpx_emv_cancel_cleanup, TCPX_EMV_CANCEL_CLEANUP_STATES)
#undef TCPX_EMV_CANCEL_CLEANUP_STATES

// The states of the input, insert and hybrid cancels and the quiet cancel.
#define TCPX_CANCEL_STATES(S)                                                                                \
    S(INPUT_SEND, 1)                                                                                         \
    S(INPUT_ANSWER, 2)                                                                                       \
    S(INSERT_SEND, 3)                                                                                        \
    S(INSERT_ANSWER, 4)                                                                                      \
    S(HYBRID_SEND, 5)                                                                                        \
    S(HYBRID_ANSWER, 6)                                                                                      \
    S(QUIET, 7)
Q_SM_STATES(tcpx_cancel, TCPX_CANCEL_STATES)
#undef TCPX_CANCEL_STATES

// The states of the EMV-cancel machine.
#define TCPX_EMV_CANCEL_STATES(S)                                                                            \
    S(STOP_SEND, 1)                                                                                          \
    S(STOP_ACK, 2)                                                                                           \
    S(CLOSE_SESSION, 3)                                                                                      \
    S(SETTLE, 4)                                                                                             \
    S(REMOVE_CARD, 5)
Q_SM_STATES(tcpx_emv_cancel, TCPX_EMV_CANCEL_STATES)
#undef TCPX_EMV_CANCEL_STATES

int cancel_input_send(void *d, uint64_t *) {
    request(dev(d), "50", "");
    return Q_SM_NEXT;
}

// Reads replies until one settles the cancel. In quiet mode a reply to some other command is
// skipped and the next one read, so with "23" queued ahead of "50" the first is logged and the
// second ends the step. In normal mode that "23" is an error at once.
int cancel_input_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    bool quiet = key_bool(h, TCPX_QUIET_CANCEL);
    for (;;) {
        char *id = nullptr;
        uint8_t status = 0;
        int ok = 1;
        Q_parser_t *p = QD_tcpx_get_basic_message_ex(h, &id, &status, &ok, quiet, "cancel request");
        if (p == nullptr) {
            // No message means two things: ok at 0 is a failed read, anything else only says that
            // nothing has arrived yet, so the state is polled again.
            return ok == 0 ? Q_SM_ERROR : Q_SM_WAIT;
        }
        // Only the id and the status count here, so the parsed message goes at once; the id is a
        // separate allocation, copied and then freed.
        Q_parser_destroy(p);
        std::string got = id != nullptr ? id : "";
        std::free(id);
        if (quiet && got != "50") {
            QD_dev_log(h, QD_LOG_INFO, "cancel request: ignoring response with wrong command id");
            continue;
        }
        // The timer is left running while foreign replies are skipped, so they do not extend the
        // wait; it stops only for the reply that decides the outcome.
        stop_timer(h);
        // A quiet cancel accepts "50" with any status, since a refusal usually matters only to a
        // caller that asked for errors.
        if (!quiet && (got != "50" || status != '0')) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "cancel request failed");
            return Q_SM_ERROR;
        }
        return Q_SM_NEXT;
    }
}

// The flag must be in place before the wrapped cancel reads its first reply, because
// cancel_input_answer looks it up on each call.
bool quiet_pre(void *d, int *, uint64_t *) {
    Q_hash_multi_u64_insert_bool(st(dev(d)), TCPX_QUIET_CANCEL, true);
    return true;
}

// Ignores the status it is given and reports success, which is how a failed cancel is swallowed.
// The flag is removed so that a later plain cancel is strict again.
int quiet_post(void *d, int, uint64_t *) {
    Q_hash_multi_u64_remove(st(dev(d)), TCPX_QUIET_CANCEL);
    return Q_SM_NEXT;
}

// A card-reader cancel: sent when the reader is of the kind (hybrid or
// not), then its reply must be the function with status 0.
int reader_send(QD_t *h, uint8_t function) {
    // On a hybrid reader a CARD_CHIP cancel compares true with false and ends here with nothing
    // sent. Returning DONE rather than NEXT also skips the answer state, which would otherwise
    // wait for a reply to a request that was not made.
    if (QD_tcpx_is_hybrid(h) != (function == CARD_HYBRID)) {
        return Q_SM_DONE;
    }
    card_request(h, function, SUB_CANCEL);
    return Q_SM_NEXT;
}

int insert_send(void *d, uint64_t *) {
    return reader_send(dev(d), CARD_CHIP);
}
int insert_answer(void *d, uint64_t *) {
    return card_reply(dev(d), CARD_CHIP, "cancel insert", "cancel insert failed");
}
int hybrid_send(void *d, uint64_t *) {
    return reader_send(dev(d), CARD_HYBRID);
}
int hybrid_answer(void *d, uint64_t *) {
    return card_reply(dev(d), CARD_HYBRID, "cancel hybrid swipe/insert", "cancel hybrid swipe/insert failed");
}

int emv_stop_send(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // With no transaction running there is nothing to stop and no ACK to expect, so both stop
    // states are passed over and only the session is closed.
    if (!key_bool(h, TCPX_IN_EMV)) {
        *next = tcpx_emv_cancel::CLOSE_SESSION;
        return Q_SM_NEXT;
    }
    // Cleared before the send, so a second cancel, for example from a clean-up, goes straight to
    // closing the session.
    Q_hash_multi_u64_remove(st(h), TCPX_IN_EMV);
    return QD_vega_send_emv(h, VEGA_SC_STOP_TRANSACTION, 0, nullptr, 0, 4000);
}

int emv_stop_ack(void *d, uint64_t *) {
    return QD_vega_receive_ack(dev(d), "EMV cancel (stop transaction)");
}

// Gives late messages 20 ms to arrive and then drops them, so that the card removal that follows
// does not take one of them for its own reply.
int settle_delay(void *d, uint64_t *) {
    QD_t *h = dev(d);
    if (QD_op_delay(h, 20)) {
        return Q_SM_WAIT;
    }
    QD_messaging_clear_pending_messages(h);
    return Q_SM_NEXT;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_tcpx_flow_cancel_input(void) {
    Q_state_machine_t *m = machine("cancel", tcpx_cancel::name, FLAGS);
    add(m, tcpx_cancel::INPUT_SEND, "Requesting cancel of user input or MSR request", cancel_input_send);
    add(m, tcpx_cancel::INPUT_ANSWER, "Receiving cancel ack", cancel_input_answer);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_cancel_input_noerr(void) {
    Q_state_machine_t *m = machine("cancel (ignore errors)", tcpx_cancel::name, FLAGS);
    add_sub(m, tcpx_cancel::QUIET, "Running cancel with error responses suppressed",
            QD_tcpx_flow_cancel_input(), quiet_pre, quiet_post);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_cancel_insert(void) {
    Q_state_machine_t *m = machine("stop waiting for card insert", tcpx_cancel::name, FLAGS);
    add(m, tcpx_cancel::INSERT_SEND, "Requesting card insert cancel", insert_send);
    add(m, tcpx_cancel::INSERT_ANSWER, "Receiving card insert cancel ack", insert_answer);
    return m;
}

Q_state_machine_t *QD_tcpx_flow_cancel_swipe_insert(void) {
    Q_state_machine_t *m = machine("stop waiting for hybrid card swipe/insert", tcpx_cancel::name, FLAGS);
    add(m, tcpx_cancel::HYBRID_SEND, "Request hybrid card swipe/insert cancel", hybrid_send);
    add(m, tcpx_cancel::HYBRID_ANSWER, "Recieve hybrid card swipe/insert cancel ack", hybrid_answer);
    return m;
}

// With remove_card false the machine ends after the session is closed and the card may stay where
// it is, which the restart flows rely on. With true it also settles and runs the card removal.
Q_state_machine_t *QD_tcpx_flow_emv_cancel(bool remove_card) {
    Q_state_machine_t *m = machine("emv cancel", tcpx_emv_cancel::name, FLAGS);
    add(m, tcpx_emv_cancel::STOP_SEND, "requesting EMV cancel", emv_stop_send);
    add(m, tcpx_emv_cancel::STOP_ACK, "receiving EMV cancel ACK", emv_stop_ack);
    add_sub(m, tcpx_emv_cancel::CLOSE_SESSION, "close EMV session", QD_tcpx_flow_session_close());
    if (remove_card) {
        add(m, tcpx_emv_cancel::SETTLE, "delay to let async stuff finish", settle_delay);
        add_sub(m, tcpx_emv_cancel::REMOVE_CARD, "remove card", QD_tcpx_flow_remove_card());
    }
    return m;
}

} // extern "C"

namespace tcpxf {

// The caller owns the returned machine and must destroy it after attaching it, as the EMV start
// and complete flows do. Passing true means that a failed transaction also goes through the card
// removal.
Q_state_machine_t *emv_cancel_cleanup() {
    Q_state_machine_t *cm = machine("cleanup", tcpx_emv_cancel_cleanup::name, FLAGS);
    add_cleanup_sub(cm, tcpx_emv_cancel_cleanup::CANCEL, "cancel EMV txn", QD_tcpx_flow_emv_cancel(true));
    return cm;
}

} // namespace tcpxf
