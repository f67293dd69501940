// The PIN pad's function keys, beeper and pairing.  Each flow that talks to
// the PIN pad comes in a form that takes passthrough for itself and one for
// callers that already hold it.
#include "idtech_nga/sppro.h"

#include <corlane/codec.h>
#include <corlane/common.h>

#include <cstdio>
#include <string>

namespace {

// The states of a beeper machine (passthrough on, and its clean-up, when the
// machine turns it on itself).
#define SPPRO_BEEPER_STATES(S) S(REQUEST, 1) S(WAIT, 2) S(PASSTHROUGH, 12) S(PASSTHROUGH_CLEANUP, 13)
// All the beeper flows share these states, so beep_wait_2 and triple_wait can name WAIT as their
// own state whichever command was sent. The triple beep goes back from WAIT to REQUEST until its
// count is full.
Q_SM_STATES(sppro_beeper, SPPRO_BEEPER_STATES)
#undef SPPRO_BEEPER_STATES

// The states of the PIN pad pairing machine.
#define SPPRO_PINPAD_PAIR_STATES(S) S(REQUEST, 1) S(RECEIVE, 2)
Q_SM_STATES(sppro_pinpad_pair, SPPRO_PINPAD_PAIR_STATES)
#undef SPPRO_PINPAD_PAIR_STATES

// The states of the machine that starts listening for a function key.
#define SPPRO_FKEY_LISTEN_STATES(S) S(REQUEST, 1) S(WAIT, 2)
Q_SM_STATES(sppro_fkey_listen, SPPRO_FKEY_LISTEN_STATES)
#undef SPPRO_FKEY_LISTEN_STATES

// The states of the function key press delay.
#define SPPRO_FKEY_DELAY_STATES(S) S(START, 1) S(WAIT, 2)
Q_SM_STATES(sppro_fkey_delay, SPPRO_FKEY_DELAY_STATES)
#undef SPPRO_FKEY_DELAY_STATES

using qd::kit::add;
using qd::kit::dev;
using qd::kit::machine;

// Waits while the forced-delay timer runs.
int wait_delay(void *arg, uint64_t *) {
    // Passes at once if the timer has run out or was not started, so a step that needs no pause
    // simply leaves it alone, as fkey_delay_start does while listening. The function-key and
    // beeper steps of a device share this one timer.
    return QD_spectrum_pro_timer_running(sp::data(dev(arg))->delay_timer) ? Q_SM_WAIT : Q_SM_NEXT;
}

// ---- function keys ----

int listen_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Nothing in this machine reads an answer to this command. The 20 ms pause that follows stands
    // in for one, giving the PIN pad time to take the command in.
    QD_spectrum_pro_send_raw(h, "75460B", 0, 0, 0);
    Q_event_timer_start(sp::data(h)->delay_timer, 20);
    // Set as soon as the command is sent, so that a prompt that ends right afterwards still sends
    // a stop request. It is cleared by an accepted stop, or by next_button when a final key code
    // arrives.
    Q_hash_multi_u64_insert_bool(sp::st(h), SP_FKEY_LISTENING, true);
    return Q_SM_NEXT;
}

// Pauses 150 ms when the PIN pad is not listening, which is the case before the first listen and
// after a final key code has cleared the flag. While the flag is set no timer is started and the
// wait state falls straight through.
int fkey_delay_start(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    if (!sp::flag(h, SP_FKEY_LISTENING)) {
        Q_event_timer_start(sp::data(h)->delay_timer, 150);
    }
    return Q_SM_NEXT;
}

// ---- stop listening ----
// The second stop request and its acknowledgement have ids of their own:
// a "logs full" answer after the dump must reach the dump check, and a
// resent request must wait in the second acknowledgement, not the first.
#define SPPRO_STOP_LISTENING_STATES(S)                                                                       \
    S(STOP_WAIT, 1)                                                                                          \
    S(STOP_REQUEST, 3)                                                                                       \
    S(STOP_ACK, 4)                                                                                           \
    S(DUMP_REQUEST, 5)                                                                                       \
    S(DUMP_REPLY, 6)                                                                                         \
    S(STOP_REQUEST_2, 7)                                                                                     \
    S(STOP_ACK_2, 8)                                                                                         \
    S(DUMP_CHECK, 9)                                                                                         \
    S(PASSTHROUGH, 12)                                                                                       \
    S(PASSTHROUGH_CLEANUP, 13)
Q_SM_STATES(sppro_stop_listening, SPPRO_STOP_LISTENING_STATES)
#undef SPPRO_STOP_LISTENING_STATES

int stop_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Nothing to stop: DONE ends the whole machine here, skipping the acknowledgement states,
    // which would otherwise wait for an answer to a request that was not sent. This makes the flow
    // harmless as a clean-up step after a key press that already ended the listening.
    if (!sp::flag(h, SP_FKEY_LISTENING)) {
        return Q_SM_DONE;
    }
    QD_spectrum_pro_send_raw(h, "754609", 3, 2500, 10000);
    return Q_SM_NEXT;
}

// Shared by both acknowledgement states; self is the id of the state that called, so a repeat
// returns to the right one. Code 0x0100 goes on to the next state in order, while 0x1800 clears
// the listening flag and jumps to STOP_WAIT, past the states in between.
int stop_ack(QD_t *h, uint64_t *next, uint64_t self) {
    static const uint16_t accepted[] = {0x1800, 0x0100};
    uint16_t code = 0;
    *next = Q_SM_DEFAULT_SUCCESSOR;
    int r = QD_spectrum_pro_receive_pinpad_response_ignore_body(
        h, next, 0x57, 0x09, "receive stop listening ack", accepted, 2, &code, self);
    // Either an error or wait, or a request to enter this same state again. The code is not to be
    // judged yet in these cases, so the listening flag stays as it was.
    if (r != Q_SM_NEXT || *next == self) {
        return r;
    }
    // The flag is left set on purpose. After the first acknowledgement the successor is
    // DUMP_REQUEST; after the second it is DUMP_CHECK, which reads the flag to tell that the dump
    // did not help.
    if (code == 0x0100) {
        QD_dev_log(h, QD_LOG_WARN, "Pinpad logs full, dumping logs to allow normal pinpad operation.");
        return Q_SM_NEXT;
    }
    Q_hash_multi_u64_remove(sp::st(h), SP_FKEY_LISTENING);
    Q_event_timer_start(sp::data(h)->delay_timer, 20);
    *next = sppro_stop_listening::STOP_WAIT;
    return Q_SM_NEXT;
}

int stop_ack_1(void *arg, uint64_t *next) {
    return stop_ack(dev(arg), next, sppro_stop_listening::STOP_ACK);
}

int stop_ack_2(void *arg, uint64_t *next) {
    return stop_ack(dev(arg), next, sppro_stop_listening::STOP_ACK_2);
}

int dump_request(void *arg, uint64_t *) {
    QD_spectrum_pro_send_raw(dev(arg), "78520151", 3, 1000, SP_TIMEOUT_MS);
    return Q_SM_NEXT;
}

// Logs whatever the PIN pad sends back, as hex, before the second stop request is made. The
// content is not interpreted, so its format does not affect the flow.
int dump_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(h, next, sppro_stop_listening::DUMP_REPLY, "receive dump logs", &p);
    // take_ack returns -1 when it has handed over a message to work on, and from then on the
    // parser has to be destroyed here. Any other value is a state machine result and is passed on
    // as it is.
    if (r != -1) {
        return r;
    }
    char *hex = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, Q_parser_data(p), Q_parser_len(p), 0);
    QD_dev_log(h, QD_LOG_WARN, "Pinpad logs were dumped, contents follow (in hex):\n%s",
               hex != nullptr ? hex : "");
    Q_free(hex);
    Q_parser_destroy(p);
    return Q_SM_NEXT;
}

// Reached when the second stop request was answered with 0x0100 again, as an accepted stop jumps
// over it. The flag is then still set, and the flow ends in an error instead of dumping again
// without limit.
int dump_check(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    if (sp::flag(h, SP_FKEY_LISTENING)) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR,
                            "Dump logs call succeeded, but pinpad still reports logs full");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// The order of adding gives the sequence, not the numbers: STOP_WAIT has id 1 but comes last, as
// the common end of the accepted stop and of the dump path. A state moved here changes where the
// default successor of its neighbour leads.
void add_stop_states(Q_state_machine_t *m) {
    add(m, sppro_stop_listening::STOP_REQUEST, "Requesting to stop listening", stop_request);
    add(m, sppro_stop_listening::STOP_ACK, "Receiving stop listening ack", stop_ack_1);
    add(m, sppro_stop_listening::DUMP_REQUEST, "Requesting to dump pinpad logs", dump_request);
    add(m, sppro_stop_listening::DUMP_REPLY, "Receiving pinpad log dump", dump_reply);
    add(m, sppro_stop_listening::STOP_REQUEST_2, "Second request to stop listening", stop_request);
    add(m, sppro_stop_listening::STOP_ACK_2, "Second receive to stop listening", stop_ack_2);
    add(m, sppro_stop_listening::DUMP_CHECK, "Checking for dump failure", dump_check);
    add(m, sppro_stop_listening::STOP_WAIT, "Wait for processing", wait_delay);
}

// ---- beeper ----

struct Beep {
    const char *command; // NULL: the single beep, its length from beep_ms
    // The shortest time between sending the command and looking for its answer; beep_wait does not
    // read messages before it is over.
    uint64_t delay_ms;
};

// Sends one beeper command and starts its delay. Without a PIN pad it returns DONE, so the flow
// ends quietly, with no error, and a prompt that beeps first is not stopped by the beeper itself.
int beep_request(QD_t *h, const Beep &b) {
    if (!sp::data(h)->pinpad_connected) {
        return Q_SM_DONE;
    }
    std::string cmd;
    if (b.command != nullptr) {
        cmd = b.command;
    } else {
        // 200 ms unless SP_BEEP_MS is set; a failed lookup leaves the default in place. The length
        // goes out low byte first, as hex text that is then hex-encoded once more: 200 is 0x00C8,
        // which gives C800 and then 43383030. Only the low 16 bits are sent.
        uint64_t ms = 200;
        Q_hash_multi_u64_get_uint(sp::st(h), SP_BEEP_MS, &ms);
        char len[8];
        std::snprintf(len, sizeof len, "%02X%02X", static_cast<unsigned>(ms & 0xFF),
                      static_cast<unsigned>((ms >> 8) & 0xFF));
        char *hex = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, len, 4, 0);
        cmd = std::string("7546010241303046") + (hex != nullptr ? hex : "");
        Q_free(hex);
    }
    QD_spectrum_pro_send_raw(h, cmd.c_str(), 3, 1000, SP_TIMEOUT_MS);
    Q_event_timer_start(sp::data(h)->delay_timer, b.delay_ms);
    return Q_SM_NEXT;
}

// The triple beep has a fixed command with the same beginning as the single one, so SP_BEEP_MS
// does not change it. Its 120 ms delay also spaces the three beeps, since the next request is not
// sent before the wait is over.
const Beep beeper_off{"7546010100", 20}, beeper_on{"7546010101", 20}, single{nullptr, 200},
    one_of_three{"754601024130304636343030", 120};

// Waits out the delay first and takes the acknowledgement after it, so even an early answer does
// not shorten the pause. self is the state to come back to when the message read was not yet the
// final answer.
int beep_wait(QD_t *h, uint64_t *next, uint64_t self) {
    if (QD_spectrum_pro_timer_running(sp::data(h)->delay_timer)) {
        return Q_SM_WAIT;
    }
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(h, next, self, "receiving ack", &p);
    if (r != -1) {
        return r;
    }
    Q_parser_destroy(p);
    return Q_SM_NEXT;
}

int off_request(void *arg, uint64_t *) {
    return beep_request(dev(arg), beeper_off);
}
int on_request(void *arg, uint64_t *) {
    return beep_request(dev(arg), beeper_on);
}
int single_request(void *arg, uint64_t *) {
    return beep_request(dev(arg), single);
}
int triple_request(void *arg, uint64_t *) {
    return beep_request(dev(arg), one_of_three);
}
int beep_wait_2(void *arg, uint64_t *next) {
    return beep_wait(dev(arg), next, sppro_beeper::WAIT);
}

// Counts finished beeps rather than requests. The count lives in the device state because the
// callback keeps nothing between calls: it goes from absent to 1 and 2, each time returning to
// REQUEST, and the third beep removes it and lets the machine go on.
int triple_wait(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int r = beep_wait(h, next, sppro_beeper::WAIT);
    // A repeat of the wait is not a finished beep and must not be counted.
    if (r != Q_SM_NEXT || *next == sppro_beeper::WAIT) {
        return r;
    }
    uint64_t count = 0;
    Q_hash_multi_u64_get_uint(sp::st(h), SP_TRIPLE_BEEP_COUNT, &count);
    ++count;
    if (count < 3) {
        Q_hash_multi_u64_insert_uint(sp::st(h), SP_TRIPLE_BEEP_COUNT, count);
        *next = sppro_beeper::REQUEST;
        return Q_SM_NEXT;
    }
    // Removed so that the next triple beep starts from zero again.
    Q_hash_multi_u64_remove(sp::st(h), SP_TRIPLE_BEEP_COUNT);
    return Q_SM_NEXT;
}

// Builds each of the beeper flows. With own_passthrough the passthrough states are added ahead of
// the request, and CLEANUP_ON_DONE is set because beep_request may leave with DONE, which must
// still turn passthrough off. Callers that hold passthrough get neither, so theirs is not switched
// off under them.
Q_state_machine_t *beeper(const char *name, bool own_passthrough, const char *request_name,
                          Q_state_machine_cb request, const char *wait_name, Q_state_machine_cb wait) {
    Q_state_machine_t *m =
        machine(name, sppro_beeper::name,
                own_passthrough ? Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE
                                : Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK,
                20);
    if (own_passthrough) {
        QD_spectrum_pro_add_passthrough_subm(m, sppro_beeper::PASSTHROUGH, sppro_beeper::PASSTHROUGH_CLEANUP,
                                             sppro_beeper::name);
    }
    add(m, sppro_beeper::REQUEST, request_name, request);
    add(m, sppro_beeper::WAIT, wait_name, wait);
    return m;
}

// ---- pairing ----

int pair_request(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request_ex(dev(arg), next, "764638", nullptr, 3, 1600, 6400);
}

// Reads one message per call. A plain acknowledgement is dropped and the state entered again for
// the real reply, which must carry the header 0x67 0x38 and an empty body before the device is
// marked as paired. The parser is destroyed on each way out.
int pair_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    static const char *const name = "receiving pinpad pair ack";
    Q_parser_t *p = QD_idtech_read_message(h);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    static const uint16_t fail_at_once[] = {0x9061, 0x9062};
    int r = QD_nga_handle_acknak_byte_ext(p, h, name, sp::data(h)->messenger, nullptr, 0, fail_at_once, 2,
                                          nullptr);
    if (r == Q_SM_WAIT) {
        Q_parser_destroy(p);
        *next = sppro_pinpad_pair::RECEIVE;
        return Q_SM_NEXT;
    }
    // Called for a refusal as well as for a success, before the reply is examined, because in both
    // cases the request has had its answer.
    QD_spectrum_pro_reply_handled(h);
    if (r == Q_SM_ERROR) {
        Q_parser_destroy(p);
        QD_idtech_log_error(
            h, QD_RESULT_DEVICE_ERROR,
            "pinpad pairing failed - enable removal detection on pinpad + reader, and make sure that "
            "a pairing key was injected into both devices by ID TECH");
        return Q_SM_ERROR;
    }
    uint32_t len = 0;
    // An empty body may be written in two ways: nothing after the header, or a length field that
    // reads zero. A length that cannot be read, or is not zero, fails the pairing and leaves
    // pinpad_paired untouched.
    if (!QD_spectrum_pro_consume_header(p, 0x67, 0x38)) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header",
                            name);
        r = Q_SM_ERROR;
    } else if (!Q_parser_is_empty(p) && (!QD_nga_read_len(p, &len) || len != 0)) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR,
                            "%s failed: expected empty message body, but it wasn't empty", name);
        r = Q_SM_ERROR;
    } else {
        QD_dev_log(h, QD_LOG_INFO, "pinpad pairing successful");
        sp::data(h)->pinpad_paired = true;
        nga::set_info(h, "pinpad_status", "connected and paired");
        r = Q_SM_NEXT;
    }
    Q_parser_destroy(p);
    return r;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_spectrum_pro_flow_start_listening_fkey(void) {
    Q_state_machine_t *m =
        machine("start listening for fkey", sppro_fkey_listen::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 21);
    add(m, sppro_fkey_listen::REQUEST, "Requesting start listening for function key", listen_request);
    add(m, sppro_fkey_listen::WAIT, "Waiting for last command to be processed", wait_delay);
    return m;
}

// Used before listening is started again and as the first clean-up step of a prompt. It sends
// nothing, so it needs no passthrough and has one form only.
Q_state_machine_t *QD_spectrum_pro_flow_fkey_press_delay(void) {
    Q_state_machine_t *m = machine("Waiting for function key press to finish processing",
                                   sppro_fkey_delay::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 22);
    add(m, sppro_fkey_delay::START, "Starting fkey press delay", fkey_delay_start);
    add(m, sppro_fkey_delay::WAIT, "Waiting in fkey press delay", wait_delay);
    return m;
}

// CLEANUP_ON_DONE matters here: passthrough is turned on before stop_request looks at the
// listening flag, so the DONE for a PIN pad that is not listening must still run the clean-up that
// turns passthrough off.
Q_state_machine_t *QD_spectrum_pro_flow_stop_listening(void) {
    Q_state_machine_t *m = machine("stop listening", sppro_stop_listening::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 23);
    QD_spectrum_pro_add_passthrough_subm(m, sppro_stop_listening::PASSTHROUGH,
                                         sppro_stop_listening::PASSTHROUGH_CLEANUP,
                                         sppro_stop_listening::name);
    add_stop_states(m);
    return m;
}

// The same states without the passthrough pair. Passthrough must already be on and stays on
// afterwards, which is what the prompts' clean-ups need for their later steps.
Q_state_machine_t *QD_spectrum_pro_flow_stop_listening_in_passthrough(void) {
    Q_state_machine_t *m =
        machine("stop listening", sppro_stop_listening::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 23);
    add_stop_states(m);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_disable_beeper(void) {
    return beeper("disable beeper", true, "Requesting disable beeper", off_request,
                  "Waiting for disable beeper command to be processed", beep_wait_2);
}
Q_state_machine_t *QD_spectrum_pro_flow_disable_beeper_in_passthrough(void) {
    return beeper("disable beeper", false, "Requesting disable beeper", off_request,
                  "Waiting for disable beeper command to be processed", beep_wait_2);
}
Q_state_machine_t *QD_spectrum_pro_flow_enable_beeper(void) {
    return beeper("enable beeper", true, "Requesting enable beeper", on_request,
                  "Waiting for enable beeper command to be processed", beep_wait_2);
}
Q_state_machine_t *QD_spectrum_pro_flow_enable_beeper_in_passthrough(void) {
    return beeper("enable beeper", false, "Requesting enable beeper", on_request,
                  "Waiting for enable beeper command to be processed", beep_wait_2);
}
Q_state_machine_t *QD_spectrum_pro_flow_single_beep(void) {
    return beeper("request single beep", true, "Requesting single beep", single_request,
                  "Waiting for single beep to finish", beep_wait_2);
}
Q_state_machine_t *QD_spectrum_pro_flow_single_beep_in_passthrough(void) {
    return beeper("request single beep", false, "Requesting single beep", single_request,
                  "Waiting for single beep to finish", beep_wait_2);
}
Q_state_machine_t *QD_spectrum_pro_flow_triple_beep(void) {
    return beeper("request triple beep", true, "Requesting one of the triple beeps", triple_request,
                  "Waiting for one of the triple beeps to finish", triple_wait);
}
Q_state_machine_t *QD_spectrum_pro_flow_triple_beep_in_passthrough(void) {
    return beeper("request triple beep", false, "Requesting one of the triple beeps", triple_request,
                  "Waiting for one of the triple beeps to finish", triple_wait);
}

Q_state_machine_t *QD_spectrum_pro_flow_pinpad_pair(void) {
    Q_state_machine_t *m =
        machine("Pinpad pair", sppro_pinpad_pair::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 24);
    add(m, sppro_pinpad_pair::REQUEST, "Pairing the connected pinpad to the Spectrum Pro", pair_request);
    add(m, sppro_pinpad_pair::RECEIVE, "Receving pinpad pairing response", pair_receive);
    return m;
}

} // extern "C"
