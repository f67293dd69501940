// Device management flows of the RBA driver: the opens, the resets and
// their clean-ups, device information and the stored serial number, the
// swap check, card removal, heartbeat, reboot and close.  Every flow is a
// state machine run by the framework with the handle as its data.
#include "rba/rba_flows.h"

#include "messaging.h"

#include <corlane/clock.h>
#include <corlane/rand.h>
#include <corlane/text.h>
#include <corlane/time.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

using namespace rbaf;

namespace {

// The states of the reset-at-open machine.
#define RBA_RESET_OPEN_STATES(S)                                                                             \
    S(ACK, 1)                                                                                                \
    S(STATUS, 2)                                                                                             \
    S(WAIT_STATUS, 3)                                                                                        \
    S(PROCESS_STATUS, 4)                                                                                     \
    S(SEND_RESET, 5)                                                                                         \
    S(WAIT_RESET, 6)                                                                                         \
    S(PROCESS_RESET, 7)                                                                                      \
    S(SEND_ACK, 8)                                                                                           \
    S(WAIT_OUTSTANDING, 9)
// Each number is the state id that a handler stores in *next to jump. A handler that leaves *next
// alone and returns Q_SM_NEXT goes to the state added after its own, so both these ids and the
// order of the add calls in QD_dev_rba_flow_reset_open shape the path.
Q_SM_STATES(rba_reset_open, RBA_RESET_OPEN_STATES)
#undef RBA_RESET_OPEN_STATES

// The states of the device-information machine.
#define RBA_DEVICE_INFO_STATES(S)                                                                            \
    S(REQUEST, 1)                                                                                            \
    S(PARSE, 2)                                                                                              \
    S(REQUEST_SERIAL, 3)                                                                                     \
    S(PROCESS_SERIAL, 4)                                                                                     \
    S(STORE_SERIAL, 5)                                                                                       \
    S(PROCESS_STORE, 6)                                                                                      \
    S(RESET, 7)                                                                                              \
    S(REQUEST_ENCRYPTION, 8)                                                                                 \
    S(ENCRYPTION, 9)                                                                                         \
    S(REQUEST_REBOOT_TIME, 10)                                                                               \
    S(REBOOT_TIME, 11)
Q_SM_STATES(rba_device_info, RBA_DEVICE_INFO_STATES)
#undef RBA_DEVICE_INFO_STATES

// The states of the remove-card-check machine.
#define RBA_REMOVE_CARD_CHECK_STATES(S)                                                                      \
    S(START, 1)                                                                                              \
    S(POLL, 2)                                                                                               \
    S(REPLY, 3)                                                                                              \
    S(END, 5)
Q_SM_STATES(rba_remove_card_check, RBA_REMOVE_CARD_CHECK_STATES)
#undef RBA_REMOVE_CARD_CHECK_STATES

// The states of the reset machines: the check and the forced reset each add
// their first state to the send and its answer.
#define RBA_RESET_STATES(S)                                                                                  \
    S(FORCE_CLEAR, 1)                                                                                        \
    S(CHECK_OUTSTANDING, 2)                                                                                  \
    S(SEND, 3)                                                                                               \
    S(PROCESS, 4)
Q_SM_STATES(rba_reset, RBA_RESET_STATES)
#undef RBA_RESET_STATES

// The states of the reset clean-ups (the unconditional one has the reset alone).
#define RBA_RESET_CLEANUP_STATES(S)                                                                          \
    S(CHECK, 1)                                                                                              \
    S(RESET, 2)
Q_SM_STATES(rba_reset_cleanup, RBA_RESET_CLEANUP_STATES)
#undef RBA_RESET_CLEANUP_STATES

// The states of the device-swapped check.
#define RBA_CHECK_SWAPPED_STATES(S)                                                                          \
    S(SERIAL_REQUEST, 1)                                                                                     \
    S(SERIAL_REPLY, 2)                                                                                       \
    S(DEVICE_INFO, 3)                                                                                        \
    S(INFO_REPLY, 4)
Q_SM_STATES(rba_check_swapped, RBA_CHECK_SWAPPED_STATES)
#undef RBA_CHECK_SWAPPED_STATES

// The states of the remove-card machine.
#define RBA_REMOVE_CARD_STATES(S)                                                                            \
    S(START, 1)                                                                                              \
    S(POLL, 2)                                                                                               \
    S(REPLY, 3)                                                                                              \
    S(RESET, 4)                                                                                              \
    S(REMOVAL, 5)
Q_SM_STATES(rba_remove_card, RBA_REMOVE_CARD_STATES)
#undef RBA_REMOVE_CARD_STATES

// The states of the reboot machine.
#define RBA_REBOOT_STATES(S)                                                                                 \
    S(MESSAGE, 1)                                                                                            \
    S(DELAY, 2)                                                                                              \
    S(REBOOT_SEND, 3)                                                                                        \
    S(REBOOT_REPLY, 4)
Q_SM_STATES(rba_reboot, RBA_REBOOT_STATES)
#undef RBA_REBOOT_STATES

// The states of the IP client's open.
#define RBA_OPEN_IPCLIENT_STATES(S)                                                                          \
    S(RESET, 1)                                                                                              \
    S(DEVICE_INFO, 2)
Q_SM_STATES(rba_open_ipclient, RBA_OPEN_IPCLIENT_STATES)
#undef RBA_OPEN_IPCLIENT_STATES

// The states of the open.
#define RBA_OPEN_STATES(S)                                                                                   \
    S(RESET, 1)                                                                                              \
    S(DEVICE_INFO, 2)                                                                                        \
    S(REMOVE_CARD, 3)                                                                                        \
    S(CHECK_SWAPPED, 4)                                                                                      \
    S(SET_LANG, 5)                                                                                           \
    S(CLEAR_POLE, 6)                                                                                         \
    S(FORMS_CHECK, 7)                                                                                        \
    S(SETTINGS, 9)                                                                                           \
    S(UPLOAD_FORMS, 10)
Q_SM_STATES(rba_open, RBA_OPEN_STATES)
#undef RBA_OPEN_STATES

// The states of the UPP open (no card-removal state).
#define UPP_OPEN_STATES(S)                                                                                   \
    S(RESET, 1)                                                                                              \
    S(DEVICE_INFO, 2)                                                                                        \
    S(CHECK_SWAPPED, 3)                                                                                      \
    S(SET_LANG, 4)                                                                                           \
    S(CLEAR_POLE, 5)                                                                                         \
    S(FORMS_CHECK, 6)                                                                                        \
    S(SETTINGS, 8)                                                                                           \
    S(UPLOAD_FORMS, 9)
Q_SM_STATES(upp_open, UPP_OPEN_STATES)
#undef UPP_OPEN_STATES

// The states of the open after a reboot.
#define RBA_OPEN_REBOOT_STATES(S)                                                                            \
    S(STATUS_SEND, 1)                                                                                        \
    S(STATUS_REPLY, 2)                                                                                       \
    S(DEVICE_INFO, 3)                                                                                        \
    S(SET_LANG, 4)                                                                                           \
    S(RESET, 5)
Q_SM_STATES(rba_open_reboot, RBA_OPEN_REBOOT_STATES)
#undef RBA_OPEN_REBOOT_STATES

// The op timer of a reply wait during a reset: an EMV transaction may keep
// the terminal busy far longer than a plain request.
uint64_t reset_wait_ms(QD_t *h) {
    // Both keys are read at each call, so a wait that is armed again follows the present
    // transaction state. With RBA_IN_EMV set alone the long timeout applies; with RBA_CLESS_EMV
    // set as well it is the default one again.
    return key_bool(h, RBA_IN_EMV) && !key_bool(h, RBA_CLESS_EMV) ? RBA_TIMEOUT_EMV : RBA_TIMEOUT_DEFAULT;
}

// ---- resets ----

int reset_send(void *d, uint64_t *) {
    // The answer is taken by reset_process, which must be the next state: no *next is set here.
    send(dev(d), "00.0000", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// Drains the queue until a message with id 0 or 9 ends the reset. Other messages are logged or
// passed over and the op timer is armed again, and an empty queue returns Q_SM_WAIT so that the
// framework calls back later.
int reset_process(void *d, uint64_t *) {
    QD_t *h = dev(d);
    while (QD_messaging_has_read_messages(h)) {
        int64_t id = -1;
        Q_parser_t *p = QD_dev_rba_get_message(h, &id, nullptr);
        if (p == nullptr) {
            // No parser means there is nothing to judge or free in this read, so the op timer
            // keeps running untouched and the queue is tested again.
            continue;
        }
        // The length is needed for the log line below, so it is read before the parser, which is
        // owned here, is destroyed.
        size_t len = Q_parser_len(p);
        Q_parser_destroy(p);
        // The timer is stopped for every parsed message, before its id is looked at. Each branch
        // that keeps waiting must therefore start it again, or the wait would have no end.
        stop_timer(h);
        if (id == 0 || id == 9) {
            return Q_SM_DONE;
        }
        if (id != 33) {
            // Something else still runs on the terminal: the reset may
            // take as long as an EMV step.
            QD_dev_log(h, QD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", "",
                       static_cast<long long>(id), len);
            // The plain timeout would be too short for whatever the terminal is still finishing,
            // so the long one is used here without asking reset_wait_ms.
            Q_event_timer_start(h->op_timer, RBA_TIMEOUT_EMV);
            continue;
        }
        // Every wait runs under the op timer, so a terminal that only
        // sends status messages still ends the operation.
        Q_event_timer_start(h->op_timer, reset_wait_ms(h));
    }
    // The queue is empty and no final answer came; the op timer armed last now bounds the wait.
    return Q_SM_WAIT;
}

// Gives a late answer to an earlier request the chance to arrive before the reset is sent, so that
// it is not mistaken for the reset's own answer. One message, or the end of the 2000 delay, lets
// the machine go on; either way the reset follows.
int reset_check_outstanding(void *d, uint64_t *) {
    QD_t *h = dev(d);
    if (QD_messaging_has_read_messages(h)) {
        bool ack = false;
        // The message is taken off the queue just to be discarded; its content and the ack flag
        // play no part.
        Q_parser_destroy(QD_messaging_fan_get_message(h, &ack));
        // This path leaves before the delay has run out, so the delay is cleared for the next
        // state that uses one.
        QD_op_delay_reset(h);
        return Q_SM_NEXT;
    }
    return delay_state(h, 2000) == Delay::EXPIRED ? Q_SM_NEXT : Q_SM_WAIT;
}

// Unlike reset_check_outstanding this does not wait: what is pending is cleared and the reset goes
// out at once.
int reset_force_clear(void *d, uint64_t *) {
    QD_messaging_clear_pending_messages(dev(d));
    return Q_SM_NEXT;
}

// Shared end of the three plain reset machines. It must be added after any entry state, because
// those states return Q_SM_NEXT without naming a target and rely on SEND coming next.
void add_reset_tail(Q_state_machine_t *m) {
    add(m, rba_reset::SEND, "Sending request", reset_send);
    add(m, rba_reset::PROCESS, "Processing response", reset_process);
}

// Gate in front of the reset in a clean-up. An operation that ended in error or was cancelled may
// have left the terminal in the middle of something and gets the reset; any other reason ends the
// clean-up with Q_SM_DONE.
int cleanup_check(void *d, int reason, uint64_t *) {
    // The timer of the operation that ended is stopped whatever the reason, so it cannot fire
    // during the clean-up or after it.
    stop_timer(dev(d));
    return reason == Q_SM_REASON_ERROR || reason == Q_SM_REASON_CANCEL ? Q_SM_NEXT : Q_SM_DONE;
}

// Builds the two-step clean-up around the given reset machine. The check has to be added first,
// since its Q_SM_NEXT is what leads into the reset. The caller hands the reset over and keeps no
// pointer to it.
Q_state_machine_t *cleanup_of(const char *name, Q_state_machine_t *reset) {
    Q_state_machine_t *cm = machine(name, rba_reset_cleanup::name, FLAGS);
    add_cleanup(cm, rba_reset_cleanup::CHECK, "Checking if reset operation is necessary", cleanup_check);
    add_cleanup_sub(cm, rba_reset_cleanup::RESET, "Reset Cleanup", reset);
    return cm;
}

// ---- reset at open ----

// Drops what the terminal sent and acknowledges it.
int ro_ack(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Used by two states: at the start of the open, and after an unexpected answer to the reset.
    // Dropping before acknowledging means that the next message seen arrived after this point.
    drop_received(h);
    QD_messaging_fan_write_ack_nak(h, true);
    return Q_SM_NEXT;
}

// Decides whether the status is asked before resetting. A dialect without open_status_always and
// with fw below 210000 jumps to the reset: 209999 skips the question, 210000 asks it.
int ro_status(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (!QD_dev_rba_dialect(h)->open_status_always && QD_dev_rba_data(h)->fw < 210000) {
        *next = rba_reset_open::SEND_RESET;
        return Q_SM_NEXT;
    }
    // No op timer is started for this request; ro_wait_status limits the wait with its own delay.
    QD_messaging_add_message(h, "11.", 3);
    return Q_SM_NEXT;
}

// Waits up to 5000 for the status answer. Silence is not an error here: the machine falls back to
// sending a reset, and the answer to that decides whether the open fails.
int ro_wait_status(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    switch (delay_state(h, 5000)) {
    case Delay::GOT:
        *next = rba_reset_open::PROCESS_STATUS;
        return Q_SM_NEXT;
    case Delay::EXPIRED:
        // Clears what is left in the queue so that ro_process_reset does not read an old message
        // as the answer to the reset.
        drop_received(h);
        *next = rba_reset_open::SEND_RESET;
        return Q_SM_NEXT;
    default:
        return Q_SM_WAIT;
    }
}

// Reads one message and picks the next step: a good status ends the machine without a reset,
// another status leads to the reset, and anything that is not a status goes back to waiting.
int ro_process_status(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    int64_t id = -1;
    Q_parser_t *p = QD_dev_rba_get_message(h, &id, nullptr);
    // Something arrived but it held no message, such as a bare acknowledgement, so the wait for
    // the status goes on.
    if (p == nullptr) {
        *next = rba_reset_open::WAIT_STATUS;
        return Q_SM_NEXT;
    }
    std::string body = text_of(p);
    if (id != 11) {
        QD_dev_log(h, QD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", "",
                   static_cast<long long>(id), body.size());
        *next = rba_reset_open::WAIT_STATUS;
        return Q_SM_NEXT;
    }
    // The first two characters are the status code. A shorter or empty body is allowed by substr
    // and matches none of the codes, so it leads to a reset.
    std::string status = body.substr(0, 2);
    if (status == "00" || status == "15" || status == "99") {
        // Ends without passing ro_send_reset, so RBA_RESET_SENT is not set on this path.
        // open_removal_pre reads that key to decide whether the card-removal step is needed.
        return Q_SM_DONE;
    }
    *next = rba_reset_open::SEND_RESET;
    return Q_SM_NEXT;
}

int ro_send_reset(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Remembers for open_removal_pre that a reset went out during this open.
    Q_hash_multi_u64_insert_bool(st(h), RBA_RESET_SENT, true);
    QD_messaging_add_message(h, "00.0000", 7);
    // This state is entered again after each round of unexpected answers. Starting the timer just
    // when it is not running keeps one limit over all the rounds, where a restart would let a
    // chattering terminal hold the open forever.
    if (!Q_event_timer_get_status(h->op_timer)) {
        Q_event_timer_start(h->op_timer, RBA_TIMEOUT_DEFAULT);
    }
    return Q_SM_NEXT;
}

// Waits for the answer to the reset in one of two modes. Before an acknowledgement the limit is
// 5000 and its end is an error; after one the limit is 500 and its end counts as success, since
// the terminal has accepted the reset.
int ro_wait_reset(void *d, uint64_t *) {
    QD_t *h = dev(d);
    bool acked = key_bool(h, RBA_RESET_ACKED);
    switch (delay_state(h, acked ? 500 : 5000)) {
    case Delay::GOT:
        return Q_SM_NEXT;
    case Delay::EXPIRED:
        // Both outcomes of the expiry end the machine, so the queue and the op timer are tidied up
        // before they part.
        drop_received(h);
        stop_timer(h);
        if (acked) {
            return Q_SM_DONE;
        }
        QD_dev_rba_set_result(h, QD_RESULT_TIMEOUT, "Device response timeout");
        return Q_SM_ERROR;
    default:
        return Q_SM_WAIT;
    }
}

// Judges one message after the reset. A bare acknowledgement is noted and the wait resumed, id 0
// completes the reset, and any other message moves on to SEND_ACK to quiet the terminal before the
// reset is tried again.
int ro_process_reset(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // Removed on each entry, so an acknowledgement shortens just the wait that directly follows it
    // and not a later round's.
    Q_hash_multi_u64_remove(st(h), RBA_RESET_ACKED);
    int64_t id = -1;
    bool ack = false;
    Q_parser_t *p = QD_dev_rba_get_message(h, &id, &ack);
    if (p == nullptr) {
        if (ack) {
            // ro_wait_reset reads this key and then waits 500 instead of 5000. With neither
            // message nor acknowledgement the key stays absent and the full wait applies.
            Q_hash_multi_u64_insert_bool(st(h), RBA_RESET_ACKED, true);
        }
        *next = rba_reset_open::WAIT_RESET;
        return Q_SM_NEXT;
    }
    size_t len = Q_parser_len(p);
    Q_parser_destroy(p);
    if (id == 0) {
        stop_timer(h);
        return Q_SM_DONE;
    }
    QD_dev_log(h, QD_LOG_INFO, "Received unexpected response %stype '%lld' (%zu bytes)", "",
               static_cast<long long>(id), len);
    // Falls into SEND_ACK, the state added next, and from there into WAIT_OUTSTANDING.
    return Q_SM_NEXT;
}

// Loops until the terminal has been quiet for 200, then sends the reset again. If two stale
// messages arrive, the first comes through ro_process_reset, the second brings GOT and another
// SEND_ACK, and the silence after that leads to SEND_RESET. The op timer from ro_send_reset runs
// across the loop.
int ro_wait_outstanding(void *d, uint64_t *next) {
    switch (delay_state(dev(d), 200)) {
    case Delay::GOT:
        *next = rba_reset_open::SEND_ACK;
        return Q_SM_NEXT;
    case Delay::EXPIRED:
        *next = rba_reset_open::SEND_RESET;
        return Q_SM_NEXT;
    default:
        return Q_SM_WAIT;
    }
}

// ---- device information ----

int di_request(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The old values are thrown away before the request, so that fields missing from the new
    // answer do not keep those of an earlier read; the serial number fallback in di_parse depends
    // on that. A caller that still needs an old value must save it first, as sw_request does.
    if (h->info != nullptr && Q_hash_dict_count(h->info) > 0) {
        Q_hash_dict_destroy(h->info);
        h->info = Q_hash_dict_create(16, 75, 0);
    }
    send(h, "07.", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int di_fail(QD_t *h, QD_result_t code, const std::string &text) {
    // The text can contain characters sent by the terminal, so it goes in as an argument of "%s"
    // and not as the format, where a percent sign would be interpreted.
    QD_dev_rba_set_result(h, code, "%s", text.c_str());
    return Q_SM_ERROR;
}

// Splits the "07." answer and fills the info dictionary field by field, failing at the first part
// that is missing or unsupported. Values set before a failure stay in the dictionary. Model and
// firmware reach the driver's data only after both have been accepted.
int di_parse(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 7, body)) {
        return Q_SM_WAIT;
    }
    std::vector<std::string> f = split(body, RBA_FS);
    // The highest field read below is number 15, so this one test covers every access through
    // field().
    if (f.size() < 15) {
        return di_fail(h, QD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
    }
    // Field numbers count from 1: field(2) is f[1] and field(15) is f[14].
    auto field = [&](size_t n) { return f[n - 1]; };
    const QD_rba_dialect_t *dl = QD_dev_rba_dialect(h);
    info_set(h, "device_manuf", "Ingenico");
    info_set(h, "device_app", dl->name);
    std::string model = field(2).substr(0, 127);
    if (model.empty()) {
        return di_fail(h, QD_RESULT_DEVICE_ERROR, "Could not read model");
    }
    info_set(h, "device_model", trimmed(model));
    // The dialect supplies the model table, and 0 means that it does not know the name. The code
    // is used again below for the line length and the pole display.
    uint32_t code = dl->model_from_str(trimmed(model).c_str());
    if (code == 0) {
        return di_fail(h, QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: '" + trimmed(model) + "'");
    }
    // A missing serial number is not an error at this point; the manufacturing number takes its
    // place further down.
    if (!field(3).empty()) {
        info_set(h, "serialnum", trimmed(field(3)));
    }
    std::string version = field(9);
    if (version.empty()) {
        return di_fail(h, QD_RESULT_DEVICE_ERROR, std::string("Could not read ") + dl->lower + " version");
    }
    uint32_t fw = dl->fw_from_version(version.c_str());
    // Zero is the parser's answer for a version it cannot read. It is tested apart from the
    // minimum so that the two cases give different error texts.
    if (fw == 0) {
        return di_fail(h, QD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: " + version);
    }
    if (fw < dl->min_fw) {
        return di_fail(h, QD_RESULT_DEVICE_UNSUPPORTED,
                       std::string(dl->name) + " version not supported: " + std::to_string(fw));
    }
    // The later states and the open flows look at the firmware number, so it must be in place
    // before this state ends.
    QD_dev_rba_set_model_fw(h, trimmed(model).c_str(), version.c_str());
    if (field(14).empty()) {
        return di_fail(h, QD_RESULT_DEVICE_ERROR, "Could not read manufacturing serialnum");
    }
    info_set(h, "device_manuf_sn", trimmed(field(14)));
    if (field(15).empty()) {
        return di_fail(h, QD_RESULT_DEVICE_ERROR, "Could not read kernel version");
    }
    info_set(h, "device_kernver", trimmed(field(15)));
    // With an empty field 3 the manufacturing number, which was checked above, serves as the
    // serial number, so the swap check and the stored copy have a value to work with.
    if (info_get(h, "serialnum").empty()) {
        info_set(h, "serialnum", info_get(h, "device_manuf_sn"));
    }
    // The one model class whose screen takes 40 characters a line.
    if (code == (dl == &QD_upp_dialect ? static_cast<uint32_t>(UPP_MODEL_MOVE) : RBA_MODEL_IWL25)) {
        info_set(h, "line_len", "40");
    }
    if (QD_rba_model_can_pole(code)) {
        info_set(h, "pole_line_len", "25");
        info_set(h, "pole_lines", "5");
        info_set(h, "pole_scroll", "yes");
    }
    return Q_SM_NEXT;
}

// Five bytes without a terminating NUL, so each use has to pass the length 5. The same prefix
// opens the item in the write request and follows the status byte in the read answer.
const char serial_prefix[] = {'4', RBA_GS, '1', '0', RBA_GS};

// Asks for the item that di_store_serial writes. The swap check sends the same request through
// sw_request.
int di_request_serial(void *d, uint64_t *) {
    send(dev(d), std::string("61.4") + static_cast<char>(RBA_GS) + "10" + static_cast<char>(RBA_FS),
         RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// Compares the number stored on the terminal with the one just reported. If they agree, the jump
// to REQUEST_ENCRYPTION skips the store, its answer and the reset after it. A different or
// unreadable number falls through to STORE_SERIAL.
int di_process_serial(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 61, body)) {
        return Q_SM_WAIT;
    }
    // A good answer is the status '2', the five prefix bytes and then the value. The size test
    // makes both compare and substr(6, 8) valid; with exactly 6 bytes the stored value is empty.
    if (body.size() >= 6 && body[0] == '2' && body.compare(1, 5, serial_prefix, 5) == 0) {
        // At most eight characters are taken, to match right8 in the write. For a value of "1234"
        // followed by a field separator, the separator is found at 4 and the result is cut to
        // "1234".
        std::string stored = body.substr(6, 8);
        size_t fs = stored.find(static_cast<char>(RBA_FS));
        if (fs != std::string::npos) {
            stored.resize(fs);
        }
        if (stored == right8(info_get(h, "serialnum"))) {
            *next = rba_device_info::REQUEST_ENCRYPTION;
        }
    }
    return Q_SM_NEXT;
}

int di_store_serial(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The prefix is built with an explicit length because the array has no terminator. Just the
    // right8 form is stored, which is why every comparison of serial numbers in these flows also
    // goes through right8.
    send(h, std::string("60.") + std::string(serial_prefix, 5) + right8(info_get(h, "serialnum")),
         RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int di_process_store(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // For a dialect that checks the write, write_reply turns the answer into the state's result,
    // so a refused write can stop the flow here.
    if (QD_dev_rba_dialect(h)->serial_write_checked) {
        return write_reply(h, Q_SM_NEXT, "Storing serial number");
    }
    // A UPP terminal goes on whatever it answered: the number is only a
    // help to the swap check, which reads device information again when
    // the stored one is unreadable.
    std::string body;
    if (!reply(h, 60, body)) {
        return Q_SM_WAIT;
    }
    if (body.empty() || body[0] != '2') {
        QD_dev_log(h, QD_LOG_WARN, "Storing serial number failure: %llu", status_digit(body));
    }
    return Q_SM_NEXT;
}

// Group 91, index 1; di_encryption expects the same pair back in the answer.
int di_request_encryption(void *d, uint64_t *) {
    send(dev(d), std::string("61.91") + static_cast<char>(RBA_GS) + "1", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// Reads status, group, index and value of a one-item "61." reply.  False
// with the result set when a part is wrong.
struct ConfigReply {
    // Error text for an answer whose first byte is not '2', or that is empty.
    const char *status_text;
    // Exact number of digits the group takes in the answer; a shorter or longer group does not
    // parse as expected.
    size_t group_digits;
    long long group;
    size_t index_digits;
    long long index;
    // Error text for an answer whose status, group and index are right but whose value does not
    // start with a number.
    const char *value_text;
};

// Reads exactly n decimal digits at position at. On success at moves past them; on failure both at
// and out keep their values. From "291" with at 1 and n 2 it yields 91 and leaves at on 3.
bool read_digits(const std::string &s, size_t &at, size_t n, long long &out) {
    if (at + n > s.size()) {
        return false;
    }
    long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[at + i];
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    at += n;
    out = v;
    return true;
}

// Walks a one-item answer by position. In "291", separator, "1", separator, "11" the status is
// byte 0, the group 91 ends at 3, the index 1 is read at 4, and the value starts at 6 and gives
// 11. value is written on success alone; on failure the result is already set, so callers just
// return an error.
bool parse_config(QD_t *h, const std::string &body, const ConfigReply &c, long long &value) {
    if (body.empty() || body[0] != '2') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", c.status_text);
        return false;
    }
    size_t at = 1;
    long long n = 0;
    if (!read_digits(body, at, c.group_digits, n)) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Group parse failed");
        return false;
    }
    // Makes sure the answer belongs to this request, since several requests in these flows share
    // the "61." message id.
    if (n != c.group) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Incorrect group returned: %lld", n);
        return false;
    }
    // Steps over the one-byte separator between group and index.
    at += 1;
    if (!read_digits(body, at, c.index_digits, n)) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Index parse failed");
        return false;
    }
    if (n != c.index) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Incorrect index returned: %lld", n);
        return false;
    }
    at += 1;
    // After the second separator is skipped, at can lie beyond the end of a truncated answer. An
    // empty string is then parsed instead, which makes strtoll consume nothing and reports the
    // value as missing.
    const char *start = at < body.size() ? body.c_str() + at : "";
    char *end = nullptr;
    // Base 10 is given so that a leading zero is not read as octal. Parsing stops at the first
    // character that is not a digit, so a trailing field separator does no harm.
    long long v = std::strtoll(start, &end, 10);
    if (end == start) {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", c.value_text);
        return false;
    }
    value = v;
    return true;
}

// Names the types that the driver recognises but does not support, for the log and the error text.
// It is asked only after the table of supported types found no match, so 19 on a terminal that is
// not UPP comes out as "Unknown".
const char *encryption_other(long long v) {
    switch (v) {
    case 1:
        return "Magtek MagneSafe";
    case 3:
        return "EPS";
    case 4:
        return "Voltage TEP1";
    case 5:
        return "Voltage TEP2";
    case 6:
        return "Voltage TEP3";
    case 8:
        return "MPS";
    case 9:
        return "RSA_OAEP";
    case 12:
        return "S1";
    case 14:
        return "NCR/Retalix";
    default:
        return "Unknown";
    }
}

// Translates the terminal's encryption number into the driver's own code and name. An unsupported
// type fails the whole flow, and with it an open that runs the flow.
int di_encryption(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 61, body)) {
        return Q_SM_WAIT;
    }
    long long v = 0;
    if (!parse_config(h, body,
                      {"Encryption type lookup failed", 2, 91, 1, 1, "Encryption value parse failed"}, v)) {
        return Q_SM_ERROR;
    }
    struct Known {
        // value is what the terminal reports and enc is what the driver stores for it. The two
        // number ranges are unrelated: 7 from the terminal becomes 2.
        long long value;
        uint32_t enc;
        const char *name;
    };
    static const Known known[] = {{0, 1, "None"},
                                  {2, 4, "On-Guard"},
                                  {7, 2, "Ferrolatch"},
                                  {10, 3, "TransArmor"},
                                  {11, 5, "TDESDUKPT"}};
    // A UPP terminal has one type more and another name for type 2, hence a table of its own.
    static const Known upp_known[] = {{0, 1, "None"},        {2, 4, "On-Guard FPE"}, {7, 2, "Ferrolatch"},
                                      {10, 3, "TransArmor"}, {11, 5, "TDESDUKPT"},   {19, 6, "On-Guard SDE"}};
    bool upp = QD_dev_rba_is_upp(h);
    // The tables differ in length, so the search runs over a pointer pair chosen together; first
    // and last must come from the same table.
    const Known *first = upp ? upp_known : known;
    const Known *last = upp ? std::end(upp_known) : std::end(known);
    for (const Known *kp = first; kp != last; ++kp) {
        const Known &k = *kp;
        if (k.value == v) {
            QD_dev_rba_data(h)->encryption = k.enc;
            info_set(h, "device_encryption", k.name);
            QD_dev_log(h, QD_LOG_INFO, "Encryption type: %s", k.name);
            return Q_SM_NEXT;
        }
    }
    const char *name = encryption_other(v);
    // Clears the code of an earlier read. Supported types start at 1, even "None", so 0 stands
    // apart from all of them.
    QD_dev_rba_data(h)->encryption = 0;
    // The name is still published in the device information, so a caller can see what the terminal
    // uses although the flow fails.
    info_set(h, "device_encryption", name);
    QD_dev_log(h, QD_LOG_WARN, "Encryption type (%lld): %s UNSUPPORTED", v, name);
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported encryption type (%lld): %s", v, name);
    return Q_SM_ERROR;
}

// Group 7, index 46; the digit counts 1 and 2 in di_reboot_time follow from these numbers.
int di_request_reboot_time(void *d, uint64_t *) {
    send(dev(d), std::string("61.7") + static_cast<char>(RBA_GS) + "46", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int di_reboot_time(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 61, body)) {
        return Q_SM_WAIT;
    }
    long long v = 0;
    if (!parse_config(h, body, {"Reboot time lookup failed", 1, 7, 2, 46, "Reboot time value parse failed"},
                      v)) {
        return Q_SM_ERROR;
    }
    char buf[32];
    // The value holds hours and minutes as one number: 330 gives 330 / 100 = 3 and 330 % 100 = 30,
    // printed as "03:30". The padding restores the zeros that were lost when the text was parsed.
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(v) / 100,
                  static_cast<unsigned long long>(v) % 100);
    info_set(h, "device_reboot_time", buf);
    return Q_SM_NEXT;
}

// ---- swap check ----

int sw_request(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Saved now because a later DEVICE_INFO state destroys the dictionary this comes from;
    // sw_after_info needs the old number for its comparison.
    Q_hash_multi_u64_insert_str(st(h), RBA_PREV_SERIAL, info_get(h, "serialnum").c_str());
    // The handler sets no jump target, so it needs no place to store one.
    return di_request_serial(d, nullptr);
}

// Records the swap and the old serial number but does not end the flow; each caller chooses its
// own return value.
void mark_swapped(QD_t *h, const std::string &previous) {
    Q_hash_dict_insert(qd::result_dict(h), "serialnum_previous", previous.c_str());
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_SWAPPED, "Device swapped");
}

// Compares the number stored on the terminal with the one the driver remembers. Agreement ends the
// check without reading device information. A difference is marked and still goes on, so that the
// new terminal's information is read before sw_after_info reports the error.
int sw_process(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 61, body)) {
        return Q_SM_WAIT;
    }
    if (body.size() >= 6 && body[0] == '2' && body.compare(1, 5, serial_prefix, 5) == 0) {
        std::string value = body.substr(6);
        size_t fs = value.find(static_cast<char>(RBA_FS));
        // With a separator the value is what stands before it, capped at 16 characters: a
        // separator at 10 gives 10 characters, one at 20 gives 16. Without a separator the first 8
        // are taken, the length that di_store_serial writes at most.
        value = fs != std::string::npos ? value.substr(0, fs < 16 ? fs : 16) : value.substr(0, 8);
        std::string previous = info_get(h, "serialnum");
        if (right8(value) == right8(previous)) {
            return Q_SM_DONE;
        }
        mark_swapped(h, previous);
        return Q_SM_NEXT;
    }
    // The stored number could not be read: device information is read
    // again and its serial number decides.
    QD_dev_log(h, QD_LOG_WARN, "Could not read the stored serial number: reading device information");
    return Q_SM_NEXT;
}

// Reached when the stored number differed or could not be read. It puts the present serial number
// into the result, then keeps a swap found by sw_process or decides by comparing old and new
// device information.
int sw_after_info(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string now = info_get(h, "serialnum");
    Q_hash_dict_insert(qd::result_dict(h), "serialnum", now.c_str());
    // Set by mark_swapped in sw_process. Here the device information was read just to describe the
    // new terminal, so no second comparison is made.
    if (h->result == QD_RESULT_DEVICE_SWAPPED) {
        return Q_SM_ERROR;
    }
    const char *prev = Q_hash_multi_u64_get_str_direct(st(h), RBA_PREV_SERIAL);
    // A missing saved number is compared as an empty string, since a std::string must not be built
    // from a null pointer.
    std::string previous = prev != nullptr ? prev : "";
    if (right8(now) == right8(previous)) {
        return Q_SM_DONE;
    }
    mark_swapped(h, previous);
    return Q_SM_ERROR;
}

// ---- heartbeat, reboot, display ----

int status_send(void *d, uint64_t *) {
    send(dev(d), "11.", RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// The same request as status_send under RBA_TIMEOUT_STATUS, for the open after a reboot.
int status_send_short(void *d, uint64_t *) {
    send(dev(d), "11.", RBA_TIMEOUT_STATUS);
    return Q_SM_NEXT;
}

// Any "11." answer is enough, because the point is that the terminal responds; the status inside
// is not examined.
int status_reply(void *d, uint64_t *) {
    std::string body;
    return reply(dev(d), 11, body) ? Q_SM_NEXT : Q_SM_WAIT;
}

// Shows the text that the caller left under RBA_TEXT. The key is removed once the message has been
// built, so each use of the flow must put its text there first; without one the prompt is sent
// empty.
int display_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *t = Q_hash_multi_u64_get_str_direct(st(h), RBA_TEXT);
    std::string msg = std::string("24.MSG.K3Z") + static_cast<char>(RBA_FS) + "TPROMPTLINE1," + (t ? t : "");
    Q_hash_multi_u64_remove(st(h), RBA_TEXT);
    send(h, msg, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

bool reboot_message_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    QD_lang_t lang;
    {
        // The language can be changed by another thread. The lock covers just the copy, and the
        // message lookup below works on that copy.
        std::lock_guard<std::mutex> lk(h->lang_mutex);
        lang = h->current_lang;
    }
    const char *text = QD_msg_to_string(lang, 66);
    // Handed to display_send through the state hash. The English word is used when there is no
    // text for the language.
    Q_hash_multi_u64_insert_str(st(h), RBA_TEXT, text != nullptr ? text : "REBOOTING");
    return true;
}

// Turns every outcome of the display step into Q_SM_NEXT, so a failed message does not keep the
// terminal from rebooting.
int ignore_status(void *, int, uint64_t *) {
    return Q_SM_NEXT;
}

// Leaves the message on the screen for a while before the reboot is sent. QD_op_delay is true as
// long as the delay is running.
int reboot_delay(void *d, uint64_t *) {
    QD_t *h = dev(d);
    return QD_op_delay(h, 2000) ? Q_SM_WAIT : Q_SM_NEXT;
}

int reboot_send(void *d, uint64_t *) {
    send(dev(d), "97.", RBA_TIMEOUT_STATUS);
    return Q_SM_NEXT;
}

// ---- card removal ----

int rc_check_start(void *d, uint64_t *) {
    QD_t *h = dev(d);
    drop_received(h);
    QD_dev_rba_data(h)->remove_poll_count = 0;
    QD_emvstatus_update(h, 2);
    return Q_SM_NEXT;
}

// Sends one card query and counts it. From a count of 0 it sends 901 queries and gives up on the
// entry after them, which bounds the wait for a card that stays in. Two machines share this
// handler.
int rc_poll(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    QD_rba_t *r = QD_dev_rba_data(h);
    if (r->remove_poll_count > 900) {
        *next = rba_remove_card_check::END;
        return Q_SM_NEXT;
    }
    r->remove_poll_count++;
    send(h, std::string("33.01.0000") + std::string(4, static_cast<char>(RBA_FS)), RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// 'I' at the eleventh byte after "33." means a card is in the reader.
int card_state(const std::string &body) {
    // An answer too short to hold the eleventh byte gives -1, neither in nor out. The two callers
    // treat it differently: rc_check_reply stops polling, while rc_reply goes on as if a card were
    // present.
    if (body.size() < 11) {
        return -1;
    }
    return body[10] == 'I' ? 1 : 0;
}

// Only a card that is surely in the reader leads back to POLL. The next query is sent after the
// answer to the last one, so the terminal's answers set the pace of the loop.
int rc_check_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 33, body)) {
        return Q_SM_WAIT;
    }
    if (card_state(body) == 1) {
        *next = rba_remove_card_check::POLL;
    } else {
        *next = rba_remove_card_check::END;
    }
    return Q_SM_NEXT;
}

int rc_check_end(void *d, uint64_t *) {
    QD_emvstatus_update(dev(d), 0);
    return Q_SM_DONE;
}

// Drops old messages first, so that the answer rc_reply reads belongs to the query sent by
// rc_poll.
int rc_start(void *d, uint64_t *) {
    QD_t *h = dev(d);
    drop_received(h);
    Q_event_timer_start(h->op_timer, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int rc_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 33, body)) {
        return Q_SM_WAIT;
    }
    // With no card the whole machine ends here. Otherwise it continues with the forced reset and
    // then the polling check, which waits until the card has been taken out.
    return card_state(body) == 0 ? Q_SM_DONE : Q_SM_NEXT;
}

// ---- opens ----

bool open_info_pre(void *d, int *, uint64_t *) {
    // Device information is read on the first open. Later opens run the swap check instead, whose
    // condition, open_swap_pre, is the exact opposite.
    return QD_dev_rba_data(dev(d))->opened_once == 0;
}

// Runs after the device information, when the firmware number is known. Q_SM_DONE here ends the
// open as a success, so for RBA firmware below 140000 the language, pole, settings and forms
// states are not reached either.
int open_info_post(void *d, int status, uint64_t *) {
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    // Old RBA firmware takes no settings or forms; every UPP firmware does.
    QD_t *h = dev(d);
    return !QD_dev_rba_is_upp(h) && QD_dev_rba_data(h)->fw < 140000 ? Q_SM_DONE : Q_SM_NEXT;
}

// Firmware below 210000 goes through the removal check on each open. Newer firmware does so only
// if ro_send_reset ran; a terminal that answered with a good status was not reset and skips it.
bool open_removal_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    return QD_dev_rba_data(h)->fw < 210000 || key_bool(h, RBA_RESET_SENT);
}

// A swap can be noticed only when an earlier open has left a serial number to compare with.
bool open_swap_pre(void *d, int *, uint64_t *) {
    return QD_dev_rba_data(dev(d))->opened_once != 0;
}

// Ends later opens before the settings and forms, and marks the first one as done. The flag also
// steers open_info_pre and open_swap_pre, so this state has to come after both of their steps: set
// earlier, it would make the first open run the swap check too.
int open_forms_check(void *d, uint64_t *) {
    QD_rba_t *r = QD_dev_rba_data(dev(d));
    if (r->opened_once != 0) {
        return Q_SM_DONE;
    }
    r->opened_once = 1;
    return Q_SM_NEXT;
}

// Publishes the serial number in the operation's result, where the IP client's caller finds it. On
// a failure nothing is added and the error is passed on.
int ipclient_info_post(void *d, int status, uint64_t *) {
    QD_t *h = dev(d);
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    Q_hash_dict_insert(qd::result_dict(h), "serialnum", info_get(h, "serialnum").c_str());
    return Q_SM_NEXT;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_dev_rba_flow_reset(void) {
    Q_state_machine_t *m = machine("Reset", rba_reset::name, FLAGS);
    add_reset_tail(m);
    return m;
}

// Used as the clean-up of the opens, where an answer to the interrupted request may still be on
// its way.
Q_state_machine_t *QD_dev_rba_flow_reset_check(void) {
    Q_state_machine_t *m = machine("Reset - Check", rba_reset::name, FLAGS);
    add(m, rba_reset::CHECK_OUTSTANDING, "Checking for outstanding", reset_check_outstanding);
    add_reset_tail(m);
    return m;
}

// Used before the wait for card removal, where the pending messages are of no more interest.
Q_state_machine_t *QD_dev_rba_flow_reset_force(void) {
    Q_state_machine_t *m = machine("Reset - Force", rba_reset::name, FLAGS);
    add(m, rba_reset::FORCE_CLEAR, "Clearing pending messages", reset_force_clear);
    add_reset_tail(m);
    return m;
}

Q_state_machine_t *QD_dev_rba_cleanup_reset(void) {
    return cleanup_of("Reset", QD_dev_rba_flow_reset());
}

Q_state_machine_t *QD_dev_rba_cleanup_reset_check(void) {
    return cleanup_of("Reset - Check", QD_dev_rba_flow_reset_check());
}

Q_state_machine_t *QD_dev_rba_cleanup_reset_force(void) {
    return cleanup_of("Reset - Force", QD_dev_rba_flow_reset_force());
}

// Has no cleanup_check, so the reset runs whatever the reason for the end was, success included.
Q_state_machine_t *QD_dev_rba_cleanup_reset_always(void) {
    Q_state_machine_t *cm = machine("Reset", rba_reset_cleanup::name, FLAGS);
    add_cleanup_sub(cm, rba_reset_cleanup::RESET, "Issuing reset", QD_dev_rba_flow_reset());
    return cm;
}

// The usual path is ACK, STATUS and a good status. Otherwise SEND_RESET, WAIT_RESET and
// PROCESS_RESET follow, with SEND_ACK and WAIT_OUTSTANDING leading back to SEND_RESET. Handlers
// that set no target depend on the order of these calls.
Q_state_machine_t *QD_dev_rba_flow_reset_open(void) {
    Q_state_machine_t *m = machine("Reset - open", rba_reset_open::name, FLAGS);
    add(m, rba_reset_open::ACK, "Sending request", ro_ack);
    add(m, rba_reset_open::STATUS, "Sending request", ro_status);
    add(m, rba_reset_open::WAIT_STATUS, "Waiting for reset response", ro_wait_status);
    add(m, rba_reset_open::PROCESS_STATUS, "Processing response", ro_process_status);
    add(m, rba_reset_open::SEND_RESET, "Sending request", ro_send_reset);
    add(m, rba_reset_open::WAIT_RESET, "Waiting for reset response", ro_wait_reset);
    add(m, rba_reset_open::PROCESS_RESET, "Processing response", ro_process_reset);
    add(m, rba_reset_open::SEND_ACK, "Sending ACK", ro_ack);
    add(m, rba_reset_open::WAIT_OUTSTANDING, "Waiting for outstanding response", ro_wait_outstanding);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_deviceinfo(void) {
    Q_state_machine_t *m = machine("Device information", rba_device_info::name, FLAGS);
    add(m, rba_device_info::REQUEST, "Requesting general device information", di_request);
    add(m, rba_device_info::PARSE, "Parsing general device information", di_parse);
    add(m, rba_device_info::REQUEST_SERIAL, "Requesting stored serial number", di_request_serial);
    add(m, rba_device_info::PROCESS_SERIAL, "Processing response", di_process_serial);
    add(m, rba_device_info::STORE_SERIAL, "Storing serial number", di_store_serial);
    add(m, rba_device_info::PROCESS_STORE, "Processing response", di_process_store);
    // Reached only after a serial number has been written; when the stored one already matches,
    // di_process_serial jumps over it.
    add_sub(m, rba_device_info::RESET, "Issuing reset", QD_dev_rba_flow_reset(), nullptr, nullptr);
    add(m, rba_device_info::REQUEST_ENCRYPTION, "Requesting device encryption type", di_request_encryption);
    add(m, rba_device_info::ENCRYPTION, "Determining device encryption type", di_encryption);
    add(m, rba_device_info::REQUEST_REBOOT_TIME, "Requesting reboot time", di_request_reboot_time);
    add(m, rba_device_info::REBOOT_TIME, "Determining reboot time", di_reboot_time);
    return m;
}

// The last two states run only when the stored number differs or is unreadable. Since the device
// information flow replaces the remembered serial number, the next check compares against the
// terminal found now.
Q_state_machine_t *QD_dev_rba_flow_check_swapped(void) {
    Q_state_machine_t *m = machine("Checking for device swapped", rba_check_swapped::name, FLAGS);
    add(m, rba_check_swapped::SERIAL_REQUEST, "Checking serial number", sw_request);
    add(m, rba_check_swapped::SERIAL_REPLY, "Processing response", sw_process);
    add_sub(m, rba_check_swapped::DEVICE_INFO, "Getting device info", QD_dev_rba_flow_deviceinfo(), nullptr,
            nullptr);
    add(m, rba_check_swapped::INFO_REPLY, "Processing response", sw_after_info);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_remove_card_check(void) {
    Q_state_machine_t *m = machine("Remove card check", rba_remove_card_check::name, FLAGS);
    add(m, rba_remove_card_check::START, "Checking if card is inserted", rc_check_start);
    add(m, rba_remove_card_check::POLL, "Checking if card is inserted", rc_poll);
    add(m, rba_remove_card_check::REPLY, "Checking if card is inserted", rc_check_reply);
    add(m, rba_remove_card_check::END, "Checking if card is inserted", rc_check_end);
    return m;
}

// Asks once whether a card is present and stops there if not. Only then does it pay for the forced
// reset and the polling loop.
Q_state_machine_t *QD_dev_rba_flow_remove_card(void) {
    Q_state_machine_t *m = machine("Remove card", rba_remove_card::name, FLAGS);
    add(m, rba_remove_card::START, "Checking if card is inserted", rc_start);
    add(m, rba_remove_card::POLL, "Checking if card is inserted", rc_poll);
    add(m, rba_remove_card::REPLY, "Checking if card is inserted - e", rc_reply);
    add_sub(m, rba_remove_card::RESET, "Issuing reset", QD_dev_rba_flow_reset_force(), nullptr, nullptr);
    add_sub(m, rba_remove_card::REMOVAL, "Waiting for card removal", QD_dev_rba_flow_remove_card_check(),
            nullptr, nullptr);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_heartbeat(void) {
    Q_state_machine_t *m = machine("Heartbeat", rba_request::name, FLAGS);
    add(m, rba_request::SEND, "Sending status", status_send);
    add(m, rba_request::REPLY, "Waiting for status response", status_reply);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_display_string(void) {
    Q_state_machine_t *m = machine("Display string", rba_request::name, FLAGS);
    // The caller must have put the text under RBA_TEXT before this state runs, as
    // reboot_message_pre does.
    add(m, rba_request::SEND, "Sending request", display_send);
    add(m, rba_request::REPLY, "Waiting for response", ack_state);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_reboot(void) {
    Q_state_machine_t *m = machine("Reboot", rba_reboot::name, FLAGS);
    add_sub(m, rba_reboot::MESSAGE, "Display message", QD_dev_rba_flow_display_string(), reboot_message_pre,
            ignore_status);
    add(m, rba_reboot::DELAY, "Delay", reboot_delay);
    add(m, rba_reboot::REBOOT_SEND, "Sending reboot", reboot_send);
    add(m, rba_reboot::REBOOT_REPLY, "Waiting for reset response", ack_state);
    return m;
}

// A short open: it always reads the device information and has no swap check, settings or forms.
Q_state_machine_t *QD_dev_rba_flow_open_ipclient(void) {
    Q_state_machine_t *m = machine("Device open - IP Client", rba_open_ipclient::name, FLAGS);
    add_sub(m, rba_open_ipclient::RESET, "Issuing reset", QD_dev_rba_flow_reset_open(), nullptr, nullptr);
    add_sub(m, rba_open_ipclient::DEVICE_INFO, "Getting device information", QD_dev_rba_flow_deviceinfo(),
            nullptr, ipclient_info_post);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_open(void) {
    Q_state_machine_t *m = machine("Device open", rba_open::name, FLAGS);
    Q_state_machine_t *cm = QD_dev_rba_cleanup_reset_check();
    add_sub(m, rba_open::RESET, "Issuing reset", QD_dev_rba_flow_reset_open(), nullptr, nullptr, cm);
    // The caller's own hold on the clean-up is released once it has been attached; unlike the sub
    // machines passed inline, it is not handed over by the call.
    Q_state_machine_destroy(cm);
    add_sub(m, rba_open::DEVICE_INFO, "Getting device information", QD_dev_rba_flow_deviceinfo(),
            open_info_pre, open_info_post);
    add_sub(m, rba_open::REMOVE_CARD, "Waiting for card removal", QD_dev_rba_flow_remove_card_check(),
            open_removal_pre, nullptr);
    add_sub(m, rba_open::CHECK_SWAPPED, "Checking if device was swapped", QD_dev_rba_flow_check_swapped(),
            open_swap_pre, nullptr);
    add_sub(m, rba_open::SET_LANG, "Setting language", QD_dev_rba_flow_set_lang(), nullptr, nullptr);
    add_sub(m, rba_open::CLEAR_POLE, "Clearing pole display", QD_dev_rba_flow_clear_pole(), nullptr, nullptr);
    // Everything above except the information and swap steps also runs on later opens; the
    // settings and forms below are for the first one.
    add(m, rba_open::FORMS_CHECK, "Checking if the device needs forms uploaded", open_forms_check);
    add_sub(m, rba_open::SETTINGS, "Configuring device settings", QD_dev_rba_flow_configure_settings(),
            nullptr, nullptr);
    add_sub(m, rba_open::UPLOAD_FORMS, "Uploading forms", QD_dev_rba_flow_upload_forms(), nullptr, nullptr);
    return m;
}

// The UPP open has no card-removal state; the ids follow as built.
Q_state_machine_t *QD_dev_upp_flow_open(void) {
    // Without a removal state, a reset sent during this open does not lead to a wait for the card.
    // The shared open_info_post does not end this open early, because its firmware limit is not
    // applied to UPP.
    Q_state_machine_t *m = machine("Device open", upp_open::name, FLAGS);
    Q_state_machine_t *cm = QD_dev_rba_cleanup_reset_check();
    add_sub(m, upp_open::RESET, "Issuing reset", QD_dev_rba_flow_reset_open(), nullptr, nullptr, cm);
    Q_state_machine_destroy(cm);
    add_sub(m, upp_open::DEVICE_INFO, "Getting device information", QD_dev_rba_flow_deviceinfo(),
            open_info_pre, open_info_post);
    add_sub(m, upp_open::CHECK_SWAPPED, "Checking if device was swapped", QD_dev_rba_flow_check_swapped(),
            open_swap_pre, nullptr);
    add_sub(m, upp_open::SET_LANG, "Setting language", QD_dev_rba_flow_set_lang(), nullptr, nullptr);
    add_sub(m, upp_open::CLEAR_POLE, "Clearing pole display", QD_dev_rba_flow_clear_pole(), nullptr, nullptr);
    add(m, upp_open::FORMS_CHECK, "Checking if the device needs forms uploaded", open_forms_check);
    add_sub(m, upp_open::SETTINGS, "Configuring device settings", QD_dev_rba_flow_configure_settings(),
            nullptr, nullptr);
    add_sub(m, upp_open::UPLOAD_FORMS, "Uploading forms", QD_dev_rba_flow_upload_forms(), nullptr, nullptr);
    return m;
}

// Tests with a short timeout whether the terminal is answering again before the longer steps
// start. The device information has no condition here, so it is read whatever opened_once says,
// and the plain reset comes last.
Q_state_machine_t *QD_dev_rba_flow_open_reboot(void) {
    Q_state_machine_t *m = machine("Device open - reboot", rba_open_reboot::name, FLAGS);
    add(m, rba_open_reboot::STATUS_SEND, "Sending status request", status_send_short);
    add(m, rba_open_reboot::STATUS_REPLY, "Waiting for status response", status_reply);
    add_sub(m, rba_open_reboot::DEVICE_INFO, "Getting device information", QD_dev_rba_flow_deviceinfo(),
            nullptr, nullptr);
    add_sub(m, rba_open_reboot::SET_LANG, "Setting language", QD_dev_rba_flow_set_lang(), nullptr, nullptr);
    add_sub(m, rba_open_reboot::RESET, "reset", QD_dev_rba_flow_reset(), nullptr, nullptr);
    return m;
}

} // extern "C"
