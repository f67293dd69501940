// Opening an Augusta (with the cancel of a transaction an earlier run left
// open on the reader), its identity, MSR configuration, reboot, date and
// time, the EMV cancel and the bezel and MSR LEDs.
#include "idtech_nga/augusta.h"

#include <corlane/common.h>
#include <corlane/hash.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// The states of the open machine (the open after a reboot takes some of
// them).
#define AUG_OPEN_STATES(S)                                                                                   \
    S(START, 1)                                                                                              \
    S(EMV_PROBE, 2)                                                                                          \
    S(EMV_PROBE_RECEIVE, 3)                                                                                  \
    S(EMV_CANCEL, 4)                                                                                         \
    S(FW_REQUEST, 5)                                                                                         \
    S(FW_RECEIVE, 6)                                                                                         \
    S(SERIAL_REQUEST, 7)                                                                                     \
    S(SERIAL_RECEIVE, 8)                                                                                     \
    S(MODEL_REQUEST, 9)                                                                                      \
    S(MODEL_RECEIVE, 10)                                                                                     \
    S(KERNEL_REQUEST, 11)                                                                                    \
    S(KERNEL_RECEIVE, 12)                                                                                    \
    S(LOADID_REQUEST, 13)                                                                                    \
    S(LOADID_RECEIVE, 14)                                                                                    \
    S(CONFIG_MSR, 15)                                                                                        \
    S(QUICKCHIP_REQUEST, 16)                                                                                 \
    S(QUICKCHIP_RECEIVE, 17)
// These ids are also jump targets: emv_probe_receive writes FW_REQUEST into *next, and the receive
// steps pass their own id to the response reader. A renumbered or renamed state must therefore
// still match the step that uses it.
Q_SM_STATES(aug_open_state, AUG_OPEN_STATES)
#undef AUG_OPEN_STATES

// The states of the MSR configuration machine.
#define AUG_CONFIG_MSR_STATES(S)                                                                             \
    S(EXPDATE_REQUEST, 1) S(EXPDATE_RECEIVE, 2) S(FIRST6_REQUEST, 3) S(FIRST6_RECEIVE, 4)
Q_SM_STATES(aug_config_msr, AUG_CONFIG_MSR_STATES)
#undef AUG_CONFIG_MSR_STATES

// The states of a request and its acknowledgement (reboot, date and time).
#define AUG_COMMAND_STATES(S) S(REQUEST, 1) S(RECEIVE, 2)
Q_SM_STATES(aug_command, AUG_COMMAND_STATES)
#undef AUG_COMMAND_STATES

// The states of the EMV cancel machine.
#define AUG_EMV_CANCEL_STATES(S) S(REQUEST, 1) S(RECEIVE, 2) S(WAIT, 3) S(LED_OFF, 4)
Q_SM_STATES(aug_emv_cancel, AUG_EMV_CANCEL_STATES)
#undef AUG_EMV_CANCEL_STATES

// The states of the LED machines: each row of the LED table sends its
// command and takes the acknowledgement; some then let the LED settle.
#define AUG_LED_STATES(S)                                                                                    \
    S(OFF_DELAY_SEND, 1)                                                                                     \
    S(OFF_SEND, 2)                                                                                           \
    S(OFF_REPLY, 3)                                                                                          \
    S(BLINK_SEND, 4)                                                                                         \
    S(BLINK_REPLY, 5)                                                                                        \
    S(ON_SEND, 6)                                                                                            \
    S(ON_REPLY, 7)                                                                                           \
    S(MSR_TAKE_SEND, 8)                                                                                      \
    S(MSR_TAKE_REPLY, 9)                                                                                     \
    S(MSR_RELEASE_SEND, 10)                                                                                  \
    S(MSR_RELEASE_REPLY, 11)                                                                                 \
    S(SETTLE, 12)
Q_SM_STATES(aug_led, AUG_LED_STATES)
#undef AUG_LED_STATES

using qd::kit::add;
using qd::kit::add_sub;
using qd::kit::dev;
using qd::kit::machine;

// Reads an identity reply's text; answers -1 with text filled in.
int identity(QD_t *h, uint64_t *next, const char *name, uint64_t self, std::string &text) {
    // A return of -1 means that a reply arrived and text is set. Any other value is a state
    // machine result that the caller must return unchanged. The null list with count 0 names no
    // extra reply codes to be handed back, unlike the lists in emv_probe_receive and
    // aug_loadid_receive.
    Q_parser_t *p = nullptr;
    int r = QD_augusta_receive_response(h, next, name, nullptr, 0, self, &p, nullptr);
    if (r != -1) {
        return r;
    }
    // The text is taken out of the parser before the parser is destroyed, so callers own a plain
    // string and have nothing to release.
    text = nga::rest_text(p);
    Q_parser_destroy(p);
    return -1;
}

// ---- open ----

int start_process(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    nga::set_info(h, "device_manuf", "ID TECH");
    nga::set_info(h, "device_app", "NGA - Low Level");
    return Q_SM_NEXT;
}

// The probe sends the same command as serial_request. Here only the reply code matters, and the
// serial number is read again later by its own pair of states.
int emv_probe(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "784602");
}

int emv_probe_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Listing 0x6A01 makes the reader hand this code back with -1, so that the step can act on it
    // as an answer.
    static const uint16_t in_transaction[] = {0x6A01};
    Q_parser_t *p = nullptr;
    uint16_t code = 0;
    int r = QD_augusta_receive_response(h, next, "check if in EMV", in_transaction, 1,
                                        aug_open_state::EMV_PROBE_RECEIVE, &p, &code);
    if (r != -1) {
        return r;
    }
    // The body of the reply is of no use here. The decision below rests on code alone.
    Q_parser_destroy(p);
    // Any other code means that no transaction is open, so the step jumps over EMV_CANCEL straight
    // to FW_REQUEST. With 0x6A01 it falls through to the end and *next is not redirected, which
    // lets the cancel run.
    if (code != 0x6A01) {
        *next = aug_open_state::FW_REQUEST;
        return Q_SM_NEXT;
    }
    // The flag has to be set before the cancel sub-machine starts: aug_cancel_request ends at
    // once, without sending anything, when AUG_IN_EMV is missing or false.
    Q_hash_multi_u64_insert_bool(h->driver_state, AUG_IN_EMV, true);
    QD_dev_log(h, QD_LOG_WARN, "Orphaned EMV transaction detected, resetting device to proper state");
    return Q_SM_NEXT;
}

int fw_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "7831");
}

// Gets two things from one text: the model, stored in the driver data, and the version, stored as
// device information. For example "Augusta S USB-HID V1.02" gives AUG_MODEL_AUGUSTA_S and "1.02".
int fw_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string text;
    int r = identity(h, next, "get firmware version", aug_open_state::FW_RECEIVE, text);
    if (r != -1) {
        return r;
    }
    size_t at;
    unsigned model = AUG_MODEL_UNKNOWN;
    if ((at = text.find("Augusta ")) != std::string::npos) {
        // "Augusta " is 8 characters long, so at + 8 is the first character after it. An "S" there
        // selects the Augusta S and anything else the plain Augusta. If the text ends there, the
        // comparison sees an empty string and also gives the plain model.
        model = text.compare(at + 8, 1, "S") == 0 ? AUG_MODEL_AUGUSTA_S : AUG_MODEL_AUGUSTA;
    } else if (text.find("MiniSmart II ") != std::string::npos) {
        model = AUG_MODEL_MINISMART;
    } else {
        // An unknown model is logged, but the step still returns Q_SM_NEXT. The stored model and
        // both version entries are then left untouched by this step.
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "Could not determine device model: %.*s",
                            static_cast<int>(text.size()), text.c_str());
        return Q_SM_NEXT;
    }
    aug::data(h)->model = model;
    std::string rest = text;
    // The text up to and including " USB-HID " (9 characters) is dropped first, so that a "V" in
    // the product part can't be mistaken for the start of the version. Without that marker the
    // whole text is searched.
    if ((at = rest.find(" USB-HID ")) != std::string::npos) {
        rest = rest.substr(at + 9);
    }
    // Keeps what follows the first "V". With no "V" the result is the empty string, which the next
    // check reports in the same way as a "V" with nothing behind it.
    rest = (at = rest.find('V')) != std::string::npos ? rest.substr(at + 1) : std::string();
    if (rest.empty()) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "get firmware version failed: empty response");
        return Q_SM_NEXT;
    }
    // The firmware text serves as both the firmware and the application version.
    nga::set_info(h, "device_fwver", rest);
    nga::set_info(h, "device_appver", rest);
    return Q_SM_NEXT;
}

int serial_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "784602");
}

// An empty serial number and one that nga::check_serial refuses are logged under different result
// codes, the second as a swapped device. Neither case returns Q_SM_ERROR from this step.
int serial_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string text;
    int r = identity(h, next, "get serial number", aug_open_state::SERIAL_RECEIVE, text);
    if (r != -1) {
        return r;
    }
    if (text.empty()) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "get serial number failed: empty response");
    } else if (!nga::check_serial(h, text)) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    }
    return Q_SM_NEXT;
}

int model_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "784620");
}

int model_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string text;
    int r = identity(h, next, "get model number", aug_open_state::MODEL_RECEIVE, text);
    if (r != -1) {
        return r;
    }
    // An empty model number is only logged, and device_model is not written. This is the reader's
    // own model text, separate from the model constant that fw_receive derives.
    if (text.empty()) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "get model number failed: empty response");
    } else {
        nga::set_info(h, "device_model", text);
    }
    return Q_SM_NEXT;
}

int aug_kernel_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "72460802");
}

int aug_kernel_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string text;
    int r = identity(h, next, "get kernel version", aug_open_state::KERNEL_RECEIVE, text);
    if (r != -1) {
        return r;
    }
    // Only the part selected by the marker " L2 V" is kept as the kernel version. If nothing is
    // left, device_kernver is not written and the step logs the error but goes on.
    text = nga::after(text, " L2 V");
    if (text.empty()) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "get kernel version failed: empty response");
    } else {
        nga::set_info(h, "device_kernver", text);
    }
    return Q_SM_NEXT;
}

int aug_loadid_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "72460201");
}

// Unlike the identity steps, this one can return Q_SM_ERROR: a reply that is too short or can't be
// stored fails the step. Each path after the -1 check sets r and reaches the single destroy at the
// end.
int aug_loadid_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    static const uint16_t no_terminal_data[] = {0xF201};
    Q_parser_t *p = nullptr;
    uint16_t code = 0;
    int r = QD_augusta_receive_response(h, next, "response to loadid request", no_terminal_data, 1,
                                        aug_open_state::LOADID_RECEIVE, &p, &code);
    if (r != -1) {
        return r;
    }
    // 0xF201 is an accepted answer, not a failure: it is recorded as "no loadid" and the flow
    // continues. It must be tested before the length, because that check applies only to a reply
    // with terminal data.
    if (code == 0xF201) {
        nga::store_no_loadid(h);
        r = Q_SM_NEXT;
    } else if (Q_parser_len(p) < 2) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR,
                            "response to request for terminal data incorrectly formatted");
        r = Q_SM_ERROR;
    } else {
        Q_parser_consume(p, 2);
        // The parser is already past the two leading bytes here and must stay alive until
        // nga::store_loadid returns.
        r = nga::store_loadid(h, p) ? Q_SM_NEXT : Q_SM_ERROR;
    }
    Q_parser_destroy(p);
    return r;
}

int quickchip_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "725301290130");
}

// Expects a bare acknowledgement. The state's own id is passed so that the reader can name this
// state again as the next one while the reply is still due.
int quickchip_receive(void *arg, uint64_t *next) {
    return QD_augusta_receive_empty_response(dev(arg), next, "disable quick chip response", nullptr, 0,
                                             aug_open_state::QUICKCHIP_RECEIVE);
}

// ---- MSR configuration ----

int aug_expdate_request(void *arg, uint64_t *next) {
    // The two MSR settings are sent as separate commands, each acknowledged before the next one
    // goes out.
    return QD_augusta_send_standard_request(dev(arg), next, "735301500131");
}
int aug_expdate_receive(void *arg, uint64_t *next) {
    return QD_augusta_receive_empty_response(dev(arg), next, "config expdate display response", nullptr, 0,
                                             aug_config_msr::EXPDATE_RECEIVE);
}
int aug_first6_request(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, "735301490106");
}
int aug_first6_receive(void *arg, uint64_t *next) {
    // The id passed here must be the one under which this routine is added in
    // QD_augusta_flow_config_msr. Another id would send a repeated receive to the wrong state.
    return QD_augusta_receive_empty_response(dev(arg), next, "config display first 6 response", nullptr, 0,
                                             aug_config_msr::FIRST6_RECEIVE);
}

// ---- reboot, date and time ----

int reboot_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_augusta_data_t *d = aug::data(h);
    // The limits are set before the message is sent. Three resends 750 ms apart fall at about 750,
    // 1500 and 2250 ms, which leaves the last one another 750 ms before the 3000 ms op timer runs
    // out.
    QD_messaging_idtech_set_max_resends(d->messenger, 3);
    QD_messaging_idtech_set_resend_interval_ms(d->messenger, 750);
    QD_messaging_idtech_send_message_hex(d->messenger, "784649");
    Q_event_timer_start(h->op_timer, 3000);
    return Q_SM_NEXT;
}

int reboot_receive(void *arg, uint64_t *next) {
    return QD_augusta_receive_empty_response(dev(arg), next, "warm reset", nullptr, 0, aug_command::RECEIVE);
}

// Takes the time to set from AUG_DATETIME in the driver state, as seconds since the epoch. It must
// be stored there before the flow runs: a missing value and 0 both end the step with
// QD_RESULT_INVALIDUSE before anything is sent.
int datetime_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int64_t secs = 0;
    if (!Q_hash_multi_u64_get_int(h->driver_state, AUG_DATETIME, &secs) || secs == 0) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "timestamp is invalid!");
        return Q_SM_ERROR;
    }
    time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    // The reader is given the host's local time, so the result depends on the time zone of the
    // process.
    localtime_r(&t, &tm);
    unsigned long long year = static_cast<unsigned long long>(tm.tm_year) + 1900;
    // Only the last two digits of the year are sent, and the range check uses the same two digits.
    // 2015 gives 15 and passes, while 2014 gives 14 and 2100 gives 0, and both are refused.
    if (year % 100 <= 14) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "timestamp year is out of range: %llu", year);
        return Q_SM_ERROR;
    }
    char cmd[64];
    // Each field is two decimal digits, in the order year, month, day, hour, minute, second,
    // followed by a fixed "00". 5 March 2024, 14:07:09 becomes 240305140709 after the prefix.
    // tm_mon counts from 0, hence the + 1. The whole command is 26 characters, well within the
    // buffer.
    std::snprintf(cmd, sizeof cmd, "785301500806%02u%02u%02u%02u%02u%02u00",
                  static_cast<unsigned>(year % 100), static_cast<unsigned>(tm.tm_mon + 1),
                  static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                  static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
    char when[32];
    std::strftime(when, sizeof when, "%m-%d-%Y %H:%M:%S", &tm);
    QD_dev_log(h, QD_LOG_INFO, "Resetting device time to: %s", when);
    return QD_augusta_send_standard_request(h, next, cmd);
}

int datetime_receive(void *arg, uint64_t *next) {
    return QD_augusta_receive_empty_response(dev(arg), next, "receive set date/time ack", nullptr, 0,
                                             aug_command::RECEIVE);
}

// ---- EMV cancel ----

int aug_cancel_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    bool in_emv = false;
    // Without an open transaction the machine is done here, so no cancel is sent and neither the
    // LED step nor the wait runs. This lets a caller run the flow without checking first.
    if (!Q_hash_multi_u64_get_bool(h->driver_state, AUG_IN_EMV, &in_emv) || !in_emv) {
        return Q_SM_DONE;
    }
    QD_augusta_data_t *d = aug::data(h);
    QD_messaging_idtech_set_max_resends(d->messenger, 3);
    // At 2500 ms apart, the resends due at 2500 and 5000 ms fall within the 6400 ms op timer
    // started below.
    QD_messaging_idtech_set_resend_interval_ms(d->messenger, 2500);
    QD_messaging_idtech_send_message_hex(d->messenger, "724606");
    Q_event_timer_start(h->op_timer, 6400);
    return Q_SM_NEXT;
}

int aug_cancel_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int r = QD_augusta_receive_empty_response(h, next, "emv cancel response", nullptr, 0,
                                              aug_emv_cancel::RECEIVE);
    // Q_SM_NEXT alone doesn't prove an acknowledgement, because the reader also uses it to come
    // back to this state. Only when *next names another state has the reply arrived.
    if (r == Q_SM_NEXT && *next != aug_emv_cancel::RECEIVE) {
        // The 4000 ms start at the acknowledgement, not at the wait state. The LED step runs in
        // the meantime, and aug_cancel_wait then waits only for what is left.
        Q_event_timer_start(aug::data(h)->poll_timer, 4000);
        // The flag is dropped only after the acknowledgement. If the cancel fails, AUG_IN_EMV
        // stays set and a later run of this flow sends the cancel again.
        Q_hash_multi_u64_remove(h->driver_state, AUG_IN_EMV);
    }
    return r;
}

int aug_cancel_wait(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // A true status means that the timer is still running. The EMV status is reported on every
    // pass until then, so QD_emvstatus_update is called repeatedly with the same value.
    if (Q_event_timer_get_status(aug::data(h)->poll_timer)) {
        QD_emvstatus_update(h, 6);
        return Q_SM_WAIT;
    }
    return Q_SM_NEXT;
}

// ---- LEDs ----

struct Led {
    // A row holds everything that differs between the LED machines. This first field is the
    // machine's name, while send_name and reply_name label its two states.
    const char *machine;
    // Also used by led_flow to derive the machine's number, so two rows must not share a send_id.
    uint64_t send_id;
    const char *send_name;
    const char *command;
    // Doubles as the id under which the reply state is added and the id it passes as its own,
    // which keeps the two equal. Both "off" rows use OFF_REPLY, which works because each is built
    // into its own machine.
    uint64_t reply_id;
    const char *reply_name;
    const char *reply_text;
    bool delay; // a settle time after the command
};

// clang-format off
const Led led_off_delay{"ICC bezel LED: OFF", aug_led::OFF_DELAY_SEND, "Turning off ICC bezel LED", "724620000000",
                        aug_led::OFF_REPLY, "Receiving ICC bezel off ACK", "receive icc led off ack", true};
// Same command as led_off_delay, but without the settle time, so poll_timer is left alone. The EMV
// cancel depends on this: a row with a delay would restart the timer that is counting its 4000 ms.
const Led led_off{"ICC bezel LED: OFF", aug_led::OFF_SEND, "Turning off ICC bezel LED", "724620000000",
                  aug_led::OFF_REPLY, "Receiving ICC bezel off ACK", "receive icc led off ack", false};
const Led led_blink{"ICC bezel LED: BLINK", aug_led::BLINK_SEND, "Sending ICC bezel LED blink command",
                    "7246200201F4", aug_led::BLINK_REPLY, "Receiving ICC bezel LED blink ACK",
                    "receive icc led blink ack", true};
const Led led_on{"ICC bezel LED: ON", aug_led::ON_SEND, "Sending ICC bezel LED on command", "72462001",
                 aug_led::ON_REPLY, "Receiving ICC bezel LED on ACK", "receive icc led on ack", true};
const Led msr_take{"Take control of MSR LED", aug_led::MSR_TAKE_SEND, "Sending MSR LED get control request",
                   "78530111080101000000000000", aug_led::MSR_TAKE_REPLY, "Receiving MSR LED get control ack",
                   "receive take control of MSR LED ack", true};
// The command differs from msr_take in a single byte, 00 in place of 01.
const Led msr_release{"Release control of MSR LED", aug_led::MSR_RELEASE_SEND,
                      "Sending MSR LED release control request", "78530111080001000000000000",
                      aug_led::MSR_RELEASE_REPLY, "Receiving MSR LED release control ack",
                      "receive release control of MSR LED ack", true};
// clang-format on

int led_send(QD_t *h, uint64_t *next, const Led &l) {
    // The timer starts before the command goes out, so the time until the acknowledgement counts
    // towards the delay. With 50 ms and a reply after 20 ms, the settle state waits about 30 ms
    // more.
    if (l.delay) {
        uint64_t ms = 50;
        // The row is recognised by its address, so it has to be passed by reference to the
        // constant itself; a copy would lose the configurable delay. The other rows with a delay
        // always use 50 ms.
        if (&l == &led_off_delay) {
            Q_hash_multi_u64_get_uint(h->driver_state, AUG_LED_OFF_DELAY_MS, &ms);
        }
        Q_event_timer_start(aug::data(h)->poll_timer, ms);
    }
    return QD_augusta_send_standard_request(h, next, l.command);
}

int led_reply(QD_t *h, uint64_t *next, const Led &l) {
    return QD_augusta_receive_empty_response(h, next, l.reply_text, nullptr, 0, l.reply_id);
}

// Waits on the same poll_timer that the EMV cancel and the swipe use. Only one of them can rely on
// it at a time.
int led_wait(void *arg, uint64_t *) {
    return Q_event_timer_get_status(aug::data(dev(arg))->poll_timer) ? Q_SM_WAIT : Q_SM_NEXT;
}

// One send and one reply routine per row of the table.
#define LED_STATES(name, row)                                                                                \
    int send_##name(void *arg, uint64_t *next) {                                                             \
        return led_send(dev(arg), next, row);                                                                \
    }                                                                                                        \
    int reply_##name(void *arg, uint64_t *next) {                                                            \
        return led_reply(dev(arg), next, row);                                                               \
    }
// State callbacks get only arg and next, with no room for a table row, so each row needs its own
// pair of functions with the row fixed inside. A new LED command needs a row, a line here and a
// flow function.
LED_STATES(off_delay, led_off_delay)
LED_STATES(off, led_off)
LED_STATES(blink, led_blink)
LED_STATES(on, led_on)
LED_STATES(msr_take, msr_take)
LED_STATES(msr_release, msr_release)
#undef LED_STATES

Q_state_machine_t *led_flow(const Led &l, Q_state_machine_cb send, Q_state_machine_cb reply) {
    // The machine's number is 30 plus the send id, for example 30 + 4 = 34 for the blink, so it
    // changes if the LED states are renumbered.
    Q_state_machine_t *m = machine(l.machine, aug_led::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 30 + l.send_id);
    add(m, l.send_id, l.send_name, send);
    add(m, l.reply_id, l.reply_name, reply);
    // Only rows that start the timer in led_send get the settle state; both places test the same
    // field and have to agree.
    if (l.delay) {
        add(m, aug_led::SETTLE, "Waiting to allow time for processing", led_wait);
    }
    return m;
}

// Holds the kernel version states shared by both open flows, so that a change here reaches the
// first open and the open after a reboot alike.
void add_identity_tail(Q_state_machine_t *m) {
    add(m, aug_open_state::KERNEL_REQUEST, "Request kernel version", aug_kernel_request);
    add(m, aug_open_state::KERNEL_RECEIVE, "Receive kernel version", aug_kernel_receive);
}

} // namespace

extern "C" {

// Builds the full open. The transaction check comes before the identity requests, so a transaction
// found open is cancelled before the reader is asked for anything else.
Q_state_machine_t *QD_augusta_flow_open(void) {
    Q_state_machine_t *m = machine("open", aug_open_state::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 1);
    add(m, aug_open_state::START, "Start process", start_process);
    add(m, aug_open_state::EMV_PROBE, "Checking to see if we're still in EMV txn mode", emv_probe);
    add(m, aug_open_state::EMV_PROBE_RECEIVE, "Receiving results of EMV txn mode check", emv_probe_receive);
    // Reached only when the probe saw 0x6A01; otherwise emv_probe_receive jumps past it. The
    // sub-machine is the same one that serves as the stand-alone cancel.
    add_sub(m, aug_open_state::EMV_CANCEL, "Cancelling EMV txn mode", QD_augusta_flow_emv_cancel());
    add(m, aug_open_state::FW_REQUEST, "Request firmware version", fw_request);
    add(m, aug_open_state::FW_RECEIVE, "Receive firmware version", fw_receive);
    add(m, aug_open_state::SERIAL_REQUEST, "Request serial number", serial_request);
    add(m, aug_open_state::SERIAL_RECEIVE, "Receive serial number", serial_receive);
    add(m, aug_open_state::MODEL_REQUEST, "Request model number", model_request);
    add(m, aug_open_state::MODEL_RECEIVE, "Receive model number", model_receive);
    add_identity_tail(m);
    // Added ahead of the two LOADID states although its number, 15, is higher than theirs.
    add_sub(m, aug_open_state::CONFIG_MSR, "Configuring MSR", QD_augusta_flow_config_msr(),
            QD_augusta_run_augusta_pre);
    add(m, aug_open_state::LOADID_REQUEST, "Request loadid from device", aug_loadid_request);
    add(m, aug_open_state::LOADID_RECEIVE, "Receive loadid from device", aug_loadid_receive);
    add(m, aug_open_state::QUICKCHIP_REQUEST, "Request disable quick chip mode", quickchip_request);
    add(m, aug_open_state::QUICKCHIP_RECEIVE, "Receive disable quick chip mode", quickchip_receive);
    return m;
}

// The shorter open reuses the same state ids and routines but leaves out the transaction probe,
// serial and model number, MSR configuration and quick chip command. It refreshes only the
// versions and the loadid.
Q_state_machine_t *QD_augusta_flow_open_reboot(void) {
    Q_state_machine_t *m =
        machine("open after reboot", aug_open_state::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 2);
    add(m, aug_open_state::FW_REQUEST, "Request firmware version", fw_request);
    add(m, aug_open_state::FW_RECEIVE, "Receive firmware version", fw_receive);
    add_identity_tail(m);
    add(m, aug_open_state::LOADID_REQUEST, "Request loadid from device", aug_loadid_request);
    add(m, aug_open_state::LOADID_RECEIVE, "Receive loadid from device", aug_loadid_receive);
    return m;
}

// Used as a sub-machine by the full open. It is created without Q_SM_FLAG_MARK, unlike the other
// flows built here.
Q_state_machine_t *QD_augusta_flow_config_msr(void) {
    Q_state_machine_t *m = machine("config msr", aug_config_msr::name, Q_SM_FLAG_FLOW, 3);
    add(m, aug_config_msr::EXPDATE_REQUEST, "Request that expdate not be masked", aug_expdate_request);
    add(m, aug_config_msr::EXPDATE_RECEIVE, "Receiving ack for expdate display", aug_expdate_receive);
    add(m, aug_config_msr::FIRST6_REQUEST, "Requesting that first 6 PAN digits be unmasked",
        aug_first6_request);
    add(m, aug_config_msr::FIRST6_RECEIVE, "Receiving ack for first 6 PAN digits display",
        aug_first6_receive);
    return m;
}

// Ends with the acknowledgement of the reset command. Reading the identity again is left to
// QD_augusta_flow_open_reboot.
Q_state_machine_t *QD_augusta_flow_reboot(void) {
    Q_state_machine_t *m = machine("reboot", aug_command::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 4);
    add(m, aug_command::REQUEST, "Requesting device reboot", reboot_request);
    add(m, aug_command::RECEIVE, "Receiving reboot acknowledgement", reboot_receive);
    return m;
}

// Shares the REQUEST and RECEIVE ids with the reboot flow. The two are separate machines, told
// apart by name and number, so the ids don't clash.
Q_state_machine_t *QD_augusta_flow_set_datetime(void) {
    Q_state_machine_t *m = machine("set date/time", aug_command::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 5);
    add(m, aug_command::REQUEST, "Request set date/time", datetime_request);
    add(m, aug_command::RECEIVE, "Receive set date/time ack", datetime_receive);
    return m;
}

Q_state_machine_t *QD_augusta_flow_emv_cancel(void) {
    Q_state_machine_t *m =
        machine("cancel emv transaction", aug_emv_cancel::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 6);
    add(m, aug_emv_cancel::REQUEST, "Requesting EMV cancel", aug_cancel_request);
    add(m, aug_emv_cancel::RECEIVE, "Receiving EMV cancel acknowledgement", aug_cancel_receive);
    // The LED is switched off between the acknowledgement and the wait, using part of the 4000 ms
    // that the cancel needs anyway. The argument must stay false, so that the LED step doesn't
    // restart poll_timer.
    add_sub(m, aug_emv_cancel::LED_OFF, "Turning off ICC bezel LED", QD_augusta_flow_icc_led_off(false),
            QD_augusta_run_augusta_pre);
    add(m, aug_emv_cancel::WAIT, "Waiting for cancel to process", aug_cancel_wait);
    return m;
}

// With delay true the machine also waits for the settle time, 50 ms unless AUG_LED_OFF_DELAY_MS
// sets another. With false it ends at the acknowledgement and doesn't touch poll_timer.
Q_state_machine_t *QD_augusta_flow_icc_led_off(bool delay) {
    return delay ? led_flow(led_off_delay, send_off_delay, reply_off_delay)
                 : led_flow(led_off, send_off, reply_off);
}

// Ends no sooner than 50 ms after the command was sent, because its row asks for the settle state.
Q_state_machine_t *QD_augusta_flow_icc_led_blink(void) {
    return led_flow(led_blink, send_blink, reply_blink);
}

Q_state_machine_t *QD_augusta_flow_icc_led_on(void) {
    return led_flow(led_on, send_on, reply_on);
}

// Counterpart of QD_augusta_flow_release_control_msr_led. Nothing here records that control was
// taken, so the caller has to see to the release.
Q_state_machine_t *QD_augusta_flow_take_control_msr_led(void) {
    return led_flow(msr_take, send_msr_take, reply_msr_take);
}

Q_state_machine_t *QD_augusta_flow_release_control_msr_led(void) {
    return led_flow(msr_release, send_msr_release, reply_msr_release);
}

} // extern "C"
