// The Augusta's magnetic swipe: the MSR buffer on, the reader armed, then
// polled every 500 ms until a card was swiped ("not yet" is NAK 8500).  A
// reader left armed by a failed or cancelled swipe is disarmed again.
#include "idtech_nga/augusta.h"

#include <corlane/common.h>

namespace {

using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::dev;
using qd::kit::machine;

// Used when AUG_TIMEOUT_MS is missing or negative: 150000 ms, or two and a half minutes.
constexpr uint64_t SWIPE_TIMEOUT_MS = 150000;
// The limit given to the poll's reply handler together with the running count in status_failures.
constexpr uint32_t POLL_FAILURES = 3;

// The states of the swipe machine and of its clean-up (one numbering).
#define AUG_SWIPE_STATES(S)                                                                                  \
    S(BUFFER_REQUEST, 1)                                                                                     \
    S(BUFFER_ACK, 2)                                                                                         \
    S(ARM_REQUEST, 3)                                                                                        \
    S(ARM_ACK, 4)                                                                                            \
    S(MSR_POLL_START, 5)                                                                                     \
    S(MSR_POLL_REQUEST, 6)                                                                                   \
    S(MSR_POLL_RECEIVE, 7)                                                                                   \
    S(DISARM_REQUEST, 8)                                                                                     \
    S(DISARM_ACK, 9)
// DISARM_REQUEST and DISARM_ACK belong to the clean-up machine. One numbering lets both machines
// share the name function.
Q_SM_STATES(aug_swipe, AUG_SWIPE_STATES)
#undef AUG_SWIPE_STATES

int buffer_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Cleared before the first command, so that a failure before arming can't make the clean-up
    // act on a flag left by an earlier swipe.
    aug::data(h)->swipe_armed = false;
    return QD_augusta_send_standard_request(h, next, "7353011A0132");
}

int buffer_ack(void *arg, uint64_t *next) {
    return QD_augusta_receive_empty_response(dev(arg), next, "enable msr buffer", nullptr, 0,
                                             aug_swipe::BUFFER_ACK);
}

int arm_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "7346500130");
}

int arm_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int r = QD_augusta_receive_empty_response(h, next, "arm swipe", nullptr, 0, aug_swipe::ARM_ACK);
    // The reader counts as armed only once the acknowledgement is in. While *next still names
    // ARM_ACK the reply is outstanding and the flag stays false.
    if (r == Q_SM_NEXT && *next != aug_swipe::ARM_ACK) {
        aug::data(h)->swipe_armed = true;
    }
    return r;
}

int msr_poll_start(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    aug::data(h)->status_failures = 0;
    int64_t timeout = -1;
    // A positive AUG_TIMEOUT_MS is used as given, while a missing or negative one becomes the
    // default. A value of 0 is kept, and the op timer is then not started here.
    if (!Q_hash_multi_u64_get_int(h->driver_state, AUG_TIMEOUT_MS, &timeout) || timeout < 0) {
        timeout = static_cast<int64_t>(SWIPE_TIMEOUT_MS);
    }
    if (timeout > 0) {
        Q_event_timer_start(h->op_timer, static_cast<uint64_t>(timeout));
    }
    return Q_SM_NEXT;
}

int msr_poll_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_augusta_data_t *d = aug::data(h);
    // Coming back from a "not yet" reply, the step waits here for the rest of the interval, which
    // spaces the polls.
    if (Q_event_timer_get_status(d->poll_timer)) {
        return Q_SM_WAIT;
    }
    // Each poll is answered at once; the next poll, not a resend, asks again.
    QD_messaging_idtech_set_max_resends(d->messenger, 0);
    // Started before the send, so the interval runs from one request to the next and the reply
    // time doesn't add to it.
    Q_event_timer_start(d->poll_timer, nga::POLL_MS);
    QD_messaging_idtech_send_message_hex(d->messenger, "7346510130");
    return Q_SM_NEXT;
}

int msr_poll_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    QD_augusta_data_t *d = aug::data(h);
    Q_parser_t *p = QD_idtech_read_message(h);
    // No message yet and time left means wait. Once the interval has run out, the handler is
    // called with a null parser, so that it can deal with the missing reply.
    if (p == nullptr && Q_event_timer_get_status(d->poll_timer)) {
        return Q_SM_WAIT;
    }
    // The count is passed through a local variable and written back, so it carries over from poll
    // to poll; msr_poll_start sets it to 0.
    uint32_t failures = d->status_failures;
    int r = QD_nga_handle_acknak_byte_swipe(p, h, "get msr data", d->poll_timer, &failures, POLL_FAILURES);
    d->status_failures = failures;
    if (r == Q_SM_WAIT) {
        Q_parser_destroy(p);
        return Q_SM_WAIT;
    }
    // Here Q_SM_NEXT means that there is no card data yet, so the machine loops back to the
    // request state.
    if (r == Q_SM_NEXT) {
        Q_parser_destroy(p);
        *next = aug_swipe::MSR_POLL_REQUEST;
        return Q_SM_NEXT;
    }
    // Past this point polling is over, with an error or with data, so resending and the swipe
    // timeout are both stopped.
    QD_messaging_idtech_stop_resending(d->messenger);
    Q_event_timer_stop(h->op_timer);
    if (r == Q_SM_ERROR) {
        Q_parser_destroy(p);
        // After any error other than QD_RESULT_DEVICE_ERROR the flag is cleared, and the clean-up
        // sends no disarm. After a device error it stays set and the disarm goes out.
        if (h->result != QD_RESULT_DEVICE_ERROR) {
            d->swipe_armed = false;
        }
        return Q_SM_ERROR;
    }
    // A card was swiped: the reader is no longer armed.
    d->swipe_armed = false;
    const char *err = nullptr;
    QD_idtech_msr_t rec{};
    // QD_idtech_read_msr needs the parser, so it is destroyed only afterwards, and once for both
    // outcomes.
    QD_result_t code = QD_idtech_read_msr(h, p, &err, &rec);
    Q_parser_destroy(p);
    if (code != QD_RESULT_SUCCESS) {
        QD_idtech_log_error(h, code, "get msr data failed: %s", err != nullptr ? err : "");
        return Q_SM_ERROR;
    }
    const char *scheme = QD_idtech_e2e_to_string(rec.encryption);
    // A scheme without a name is stored as an empty string, so the key is present after each
    // successful read.
    Q_hash_multi_u64_insert_str(h->driver_state, AUG_E2E_TYPE, scheme != nullptr ? scheme : "");
    Q_hash_multi_u64_insert_bool(h->driver_state, AUG_ICC_FALLBACK, rec.fallback);
    return Q_SM_DONE;
}

int disarm_request(void *arg, int, uint64_t *next) {
    QD_t *h = dev(arg);
    // Nothing to undo if the reader was never armed or a card was already read; the clean-up then
    // ends without sending.
    if (!aug::data(h)->swipe_armed) {
        return Q_SM_DONE;
    }
    // Cleared before the send, so a second clean-up run would not send the disarm again.
    aug::data(h)->swipe_armed = false;
    return QD_augusta_send_standard_request(h, next, "7346500132");
}

int disarm_ack(void *arg, int, uint64_t *next) {
    return QD_augusta_receive_empty_response(dev(arg), next, "disarm swipe", nullptr, 0,
                                             aug_swipe::DISARM_ACK);
}

} // namespace

extern "C" {

Q_state_machine_t *QD_augusta_flow_swipe(void) {
    Q_state_machine_t *m = machine("mag swipe", aug_swipe::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 30);
    Q_state_machine_t *cm =
        machine("mag swipe cleanup", aug_swipe::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 31);
    add_cleanup(cm, aug_swipe::DISARM_REQUEST, "Request disarm from swipe", disarm_request);
    add_cleanup(cm, aug_swipe::DISARM_ACK, "Receive disarm from swipe ack", disarm_ack);
    // The clean-up machine is attached to the first state, so both of its states have to be added
    // before this line. The local handle is destroyed right after.
    add(m, aug_swipe::BUFFER_REQUEST, "Request msr buffer enable", buffer_request, cm);
    Q_state_machine_destroy(cm);
    add(m, aug_swipe::BUFFER_ACK, "Receive msr buffer enable ack", buffer_ack);
    add(m, aug_swipe::ARM_REQUEST, "Request arm for swipe", arm_request);
    add(m, aug_swipe::ARM_ACK, "Receive arm for swipe ack", arm_ack);
    add(m, aug_swipe::MSR_POLL_START, "Start polling for msr data", msr_poll_start);
    add(m, aug_swipe::MSR_POLL_REQUEST, "Request msr data", msr_poll_request);
    add(m, aug_swipe::MSR_POLL_RECEIVE, "Receive msr data", msr_poll_receive);
    return m;
}

} // extern "C"
