// The CROS flows that open a reader and end what it is doing: the drain
// at the start of every open and info, the device info, the open with its
// EMV settings, the cancel, the completion with the host's online result,
// and the wait for the card to leave.  Each is a state machine the slots
// leave on the handle.
#include "cros/cros_int.h"

#include <corlane/sm.h>
#include <telvar/tlv.h>

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The states of the device-init machine.
#define CROS_DEVICE_INIT_STATES(S) S(DRAIN, 2) S(ACK_HANGING, 6)
Q_SM_STATES(cros_device_init, CROS_DEVICE_INIT_STATES)
#undef CROS_DEVICE_INIT_STATES

// The states of the device-info machine.
#define CROS_INFO_STATES(S) S(INIT, 1) S(REQUEST, 4) S(RECEIVE, 5)
Q_SM_STATES(cros_info, CROS_INFO_STATES)
#undef CROS_INFO_STATES

// The states of the open machine.
#define CROS_OPEN_STATES(S)                                                                                  \
    S(INIT, 1)                                                                                               \
    S(CANCEL, 3)                                                                                             \
    S(INFO, 7)                                                                                               \
    S(EMV_SETTINGS_REQUEST, 8)                                                                               \
    S(EMV_SETTINGS_RECEIVE, 9)                                                                               \
    S(RESET_CANCEL, 10)
Q_SM_STATES(cros_open, CROS_OPEN_STATES)
#undef CROS_OPEN_STATES

// The states of the payment-start clean-up.
#define CROS_PAYMENT_START_CLEANUP_STATES(S) S(WAIT_FOR_REMOVE, 15) S(CANCEL, 16)
Q_SM_STATES(cros_payment_start_cleanup, CROS_PAYMENT_START_CLEANUP_STATES)
#undef CROS_PAYMENT_START_CLEANUP_STATES

// The states of the cancel machine.
#define CROS_CANCEL_STATES(S)                                                                                \
    S(START, 1)                                                                                              \
    S(REQUEST, 2)                                                                                            \
    S(RECEIVE, 3)                                                                                            \
    S(BAD_TAP_DELAY, 4)                                                                                      \
    S(START_FLUSH, 5)                                                                                        \
    S(FLUSH, 6)                                                                                              \
    S(GO_ONLINE, 7)
Q_SM_STATES(cros_cancel, CROS_CANCEL_STATES)
#undef CROS_CANCEL_STATES

// The states of the payment-complete machine.
#define CROS_PAYMENT_COMPLETE_STATES(S)                                                                      \
    S(RETURN_RESULT, 1)                                                                                      \
    S(RESPONSE, 2)                                                                                           \
    S(RECEIVE_ACK, 3)                                                                                        \
    S(RECEIVE, 4)                                                                                            \
    S(WAIT_FOR_REMOVE, 5)                                                                                    \
    S(RESET_CANCEL, 7)
Q_SM_STATES(cros_payment_complete, CROS_PAYMENT_COMPLETE_STATES)
#undef CROS_PAYMENT_COMPLETE_STATES
#define CROS_PAYMENT_COMPLETE_CLEANUP_STATES(S) S(WAIT_FOR_REMOVE, 6)
Q_SM_STATES(cros_payment_complete_cleanup, CROS_PAYMENT_COMPLETE_CLEANUP_STATES)
#undef CROS_PAYMENT_COMPLETE_CLEANUP_STATES

// The states of the remove-card machine.
#define CROS_REMOVE_STATES(S) S(START, 1) S(RECEIVE, 2)
Q_SM_STATES(cros_remove, CROS_REMOVE_STATES)
#undef CROS_REMOVE_STATES

using qd::cros::data;
using qd::cros::dev;
using qd::cros::flag;
using qd::cros::hex;
using qd::cros::PERSIST_MS;
using qd::cros::sm_checked;
using qd::cros::SM_FLAGS;
using qd::cros::st;
using qd::cros::text_of;
using qd::cros::tlv;
using qd::kit::add_cleanup_sub;
using qd::kit::add_coded;
using qd::kit::add_sub_coded;
using qd::kit::machine;

constexpr uint32_t SM_CLEANUP_FLAGS = Q_SM_FLAG_FLOW;
// Kept as hex text because cancel_request stores it under CROS_ONLINE_DATA, the key whose content
// complete_return_result passes through unhex and wraps in DF3B. Raw bytes here would be mangled
// by that step.
constexpr const char *DECLINE = "8A025A33";
// The time one cancel command gets. If the reader is silent when it runs out, cancel_receive goes
// back to cancel_request, which sends the command again.
constexpr uint64_t CANCEL_POLL_MS = 500;
constexpr uint64_t READ_FLUSH_MS = 2000;
// Limits two separate waits: the overall timer once a cancel sees a removal prompt, and the delay
// timer of the remove-card machine.
constexpr uint64_t REMOVAL_MS = 90000;
// Used in two ways: init_drain has 100 ms in total, however many messages come, while pay_dispatch
// restarts the 100 ms after each message it drains.
constexpr uint64_t DRAIN_MS = 100;
constexpr uint64_t COMPLETE_MS = 4000;
constexpr uint64_t BAD_TAP_DELAY_MS = 1300;

void set_flag(QD_t *h, uint64_t key) {
    Q_hash_multi_u64_insert_bool(st(h), key, true);
}

// Clearing a flag removes its key instead of storing false, so a cleared flag and one that was
// never set look the same.
void unset(QD_t *h, uint64_t key) {
    Q_hash_multi_u64_remove(st(h), key);
}

// A missing timer is tolerated here and in stop. Since running then reports false, loops that test
// the timer see it as expired at once: init_drain, for example, ends without reading a message.
void start(Q_event_timer_t *t, uint64_t ms) {
    if (t != nullptr) {
        Q_event_timer_start(t, ms);
    }
}

void stop(Q_event_timer_t *t) {
    if (t != nullptr) {
        Q_event_timer_stop(t);
    }
}

bool running(Q_event_timer_t *t) {
    return t != nullptr && Q_event_timer_get_status(t);
}

// Used where a cancel stops waiting for the reader. The overall timer is left alone on purpose of
// the callers' logic: the 90 s removal limit started by cancel_removal_steps lives there.
void stop_op_and_delay(QD_t *h) {
    stop(h->op_timer);
    stop(data(h)->force_delay_timer);
}

// Sends a command without data or time-out.
int send(QD_t *h, uint64_t *next, uint32_t cmd, const char *name = nullptr) {
    return QD_cros_send(h, next, cmd, nullptr, 0, 0, name);
}

int send_check_card_ack(QD_t *h, uint64_t *next) {
    // The same payload serves the unprompted ACK in init_ack_hanging and the answers to 0x0102 in
    // the other machines, so changing it here affects them together.
    static const uint8_t de[] = {0xDE, 0x01, 0x00};
    return QD_cros_send(h, next, 0x8103, de, sizeof de, 0, "Device Return Check Card Result ACK");
}

// The answers every waiting state gives to the reader's own requests;
// false for a command it has none for.
bool answer_request(QD_t *h, uint64_t *next, uint32_t cmd, int *status, bool with_status) {
    // The answer's number is the request's plus one with the top bit set: 0x0248 is answered by
    // 0x8249. The return value says only whether the command was known. Whether the send worked is
    // in *status, which the default branch leaves untouched, so callers preset it to Q_SM_NEXT.
    switch (cmd) {
    case 0x0006:
        *status = send(h, next, 0x8007, "Device Request Host Display Clear Response");
        return true;
    case 0x0008:
        *status = send(h, next, 0x8009, "Device Request Host Display Message Response");
        // The drain, the cancel and the payment start pass false and so skip the status step; the
        // cancel and payment start have their own 0x0008 case, where they look at the status code
        // as well.
        if (with_status) {
            QD_cros_process_status(h);
        }
        return true;
    case 0x0102:
        *status = send_check_card_ack(h, next);
        return true;
    case 0x0226:
        *status = send(h, next, 0x8227, "Transaction Result ACK");
        return true;
    case 0x023E:
        *status = send(h, next, 0x823F, "Device Request Card ACK");
        return true;
    case 0x0248:
        *status = send(h, next, 0x8249, "Device Request Sending Data to Server ACK");
        return true;
    case 0x030A:
        *status = send(h, next, 0x830B, "ACK for unknown buggy message");
        return true;
    default:
        return false;
    }
}

// One message into key 16; the status of the receive.
int receive(QD_t *h, uint64_t *next, uint32_t *cmd, bool stop_timer, const char *name) {
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive(h, next, cmd, &p, stop_timer, name);
    // Key 16 changes only when a message has arrived. On a wait or a failure it still holds the
    // previous message, which last_data, data_tags and first_completion_tag read later. A state
    // that needs that data must therefore run before the next successful receive.
    if (r == Q_SM_NEXT) {
        QD_cros_set_data(h, p);
    }
    return r;
}

// The TLV set of key 16's data (flat, templates opened), or NULL.
Q_hash_dict_t *data_tags(QD_t *h, std::string *err = nullptr) {
    // With no stored message the parser gets an empty string. The caller owns the returned set and
    // must destroy it; *err is written only when parsing fails.
    Q_parser_t *p = QD_cros_data(h);
    std::string x = p != nullptr ? hex(Q_parser_data(p), Q_parser_len(p)) : "";
    char e[128] = "";
    Q_hash_dict_t *d = Q_tlv_parse_tlv(x.c_str(), e, sizeof e, 0);
    if (d == nullptr && err != nullptr) {
        *err = e;
    }
    return d;
}

// ---- device init ----

int init_ack_hanging(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // The window opens before the send, so the time the ACK takes counts towards the 100 ms that
    // init_drain checks. The ACK goes out unasked, to release a reader that may still be waiting
    // for one.
    start(data(h)->force_delay_timer, DRAIN_MS);
    return send_check_card_ack(h, next);
}

int init_drain(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // This is the normal way out. The timer is tested before each receive and not restarted in the
    // loop, so a reader that keeps talking cannot hold the drain open beyond its window.
    if (!running(data(h)->force_delay_timer)) {
        return Q_SM_DONE;
    }
    uint32_t cmd = 0;
    int r = receive(h, next, &cmd, true, "leftover message");
    if (r != Q_SM_NEXT) {
        return r;
    }
    int s = Q_SM_NEXT;
    if (cmd == 0x0248) {
        // The reader holds a transaction that wants to go online: the
        // drain ends here with key 3 set, so a following cancel declines
        // it and an info leaves it for the next cancel.
        s = send(h, next, 0x8249, "Device Request Sending Data to Server ACK");
        set_flag(h, CROS_SEND_DATA);
        stop(data(h)->force_delay_timer);
        // A successful send ends the machine with Q_SM_DONE instead of looping, as nothing more
        // should be read before the online request is dealt with. A failed send passes its own
        // status up.
        return s == Q_SM_NEXT ? Q_SM_DONE : s;
    }
    if (cmd == 0x0008) {
        s = send(h, next, 0x8009, "Device Request Host Display Message Response");
    } else if (cmd != 0x023E && !answer_request(h, next, cmd, &s, false)) {
        QD_dev_log(h, QD_LOG_DEBUG, "Dropping leftover 0x%04X (%s)", cmd, QD_cros_cmd_to_string(cmd));
    }
    if (s != Q_SM_NEXT) {
        stop(data(h)->force_delay_timer);
        return s;
    }
    *next = cros_device_init::DRAIN;
    return Q_SM_NEXT;
}

// ---- device info ----

struct Model {
    // Matched as a prefix of the reader's D3 text, so an entry must not be the beginning of
    // another model's name unless the longer one comes first.
    const char *id;
    int model;
    // Readers older than this are refused by info_receive.
    const char *min_fw;
    const char *card_fw;
};
const Model MODELS[] = {
    {"CHB2", CROS_MODEL_CHB2, "1.00.02.28", "1.00.02.30"},
    {"WPC2", CROS_MODEL_WPC2, "0.04.11.93", "0.04.11.93"},
    {"WPS3", CROS_MODEL_WPS3, "4.01.00.08", "4.01.00.08"},
};

const Model *model_of(const std::string &d3) {
    for (const Model &m : MODELS) {
        // Compares just the length of the table's id and ignores case: "chb2-x" finds CHB2, while
        // "CHB" or an empty text finds nothing. The pointer returned is into the static table and
        // must not be freed.
        if (strncasecmp(d3.c_str(), m.id, std::strlen(m.id)) == 0) {
            return &m;
        }
    }
    return nullptr;
}

int info_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Set before the request goes out, so that a cancel during this exchange names 0x8000 as the
    // command to stop.
    QD_cros_set_cancel_cmd(h, 0x8000);
    std::string tags;
    // The value of DF0A is the list of wanted tags, written one after the other without
    // separators. These are the tags info_receive looks up, so a new field there needs its tag
    // added here too.
    qd::cros::unhex("D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E", tags);
    std::string body = tlv("DF0A", tags);
    return QD_cros_send(h, next, 0x8000, body.data(), body.size(), CROS_DEFAULT_TIMEOUT,
                        "Host Request Device Info");
}

void put_info(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(h->info, key, value.c_str());
    QD_dev_log(h, QD_LOG_DEBUG, "%s: %s", key, value.c_str());
}

int info_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive_expected_ex(h, next, 0x0001, 1, &p, "device info");
    if (r != Q_SM_NEXT) {
        return r;
    }
    QD_cros_set_data(h, p);
    std::string err;
    Q_hash_dict_t *tags = data_tags(h, &err);
    if (tags == nullptr) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Couldn't parse device info: %s", err.c_str());
        return Q_SM_ERROR;
    }
    auto raw = [&](const char *tag) { return Q_tlv_tag_get_data_raw(tags, tag); };
    // Must be read before the loop below, which overwrites "serialnum" in h->info. Read later, the
    // old serial would equal the new one and the swap check could not fire.
    std::string old_serial = Q_hash_dict_get_def(h->info, "serialnum", "");
    put_info(h, "device_manuf", "BBPos");
    put_info(h, "device_app", "CrOS");
    put_info(h, "device_encryption", "Ferrolatch");
    struct Text {
        const char *tag, *key;
        bool as_hex;
    };
    // The three KSN values stay in hex as the TLV reader returns them; the others hold characters
    // and go through text_of.
    static const Text TEXTS[] = {
        {"D3", "device_model", false},    {"D7", "device_fwver", false},      {"DF05", "ksn_pin", true},
        {"DF06", "ksn_emv", true},        {"DF07", "ksn_msr", true},          {"DF12", "device_hwver", false},
        {"DF5E", "device_fwconf", false}, {"DF8239", "battery_level", false}, {"DF826E", "serialnum", false}};
    for (const Text &t : TEXTS) {
        // A tag missing from the reply leaves the value from an earlier info run in h->info.
        if (const char *v = raw(t.tag)) {
            put_info(h, t.key, t.as_hex ? std::string(v) : text_of(v));
        }
    }
    if (const char *v = raw("DA")) {
        put_info(h, "battery_status", std::strcmp(v, "00") == 0 ? "not charging" : "charging");
    }
    if (const char *v = raw("DF8244")) {
        std::string k = text_of(v);
        const std::string lead = "L2 Kernel Version ";
        // Keeps just the version: "L2 Kernel Version 5.2" is stored as "5.2", and a text without
        // that lead is stored whole.
        if (k.compare(0, lead.size(), lead) == 0) {
            k.erase(0, lead.size());
        }
        put_info(h, "device_kernver", k);
    }
    std::string d3 = text_of(raw("D3"));
    std::string fw = text_of(raw("D7"));
    // Presence is noted apart from the text because the checks below have to tell a missing tag
    // from a value, and the tag set is gone by then. The raw pointers belong to that set, hence
    // the copies into strings before it is destroyed.
    const bool has_fw = raw("D7") != nullptr;
    std::string serial = text_of(raw("DF826E"));
    const bool has_serial = raw("DF826E") != nullptr;
    Q_hash_dict_destroy(tags);

    const Model *m = model_of(d3);
    if (m == nullptr) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported model (%s)", d3.c_str());
        return Q_SM_ERROR;
    }
    data(h)->model = m->model;
    // A first run has no earlier serial, and a reply may carry none; neither counts as a swap. By
    // now h->info already holds the new serial, so a repeated info run with the same reader
    // compares equal and passes this check.
    if (has_serial && !old_serial.empty() && old_serial != serial) {
        Q_hash_dict_insert(qd::result_dict(h), "serialnum_previous", old_serial.c_str());
        Q_hash_dict_insert(qd::result_dict(h), "serialnum", serial.c_str());
        QD_cros_log_error(h, QD_RESULT_DEVICE_SWAPPED, "Device swapped!");
        return Q_SM_ERROR;
    }
    // Without a firmware tag the minimum is not enforced and card_fw keeps its earlier value.
    if (has_fw) {
        if (QD_cros_version_less(fw.c_str(), m->min_fw)) {
            QD_cros_log_error(h, QD_RESULT_DEVICE_UNSUPPORTED,
                              "Device firmware version (%s) is older than minimum supported (%s)", fw.c_str(),
                              m->min_fw);
            return Q_SM_ERROR;
        }
        data(h)->card_fw = !QD_cros_version_less(fw.c_str(), m->card_fw);
    }
    return Q_SM_NEXT;
}

// ---- open ----

int emv_settings_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Replaces the 0x8000 left by info_request, so that a cancel from here on names the exchange
    // that is really open.
    QD_cros_set_cancel_cmd(h, 0x8270);
    std::string tags;
    // The load id and the three terminal parameters that emv_settings_receive picks out of the
    // reply.
    qd::cros::unhex("9F4E9F339F359F40", tags);
    std::string body = tlv("DF0A", tags);
    return QD_cros_send(h, next, 0x8270, body.data(), body.size(), CROS_DEFAULT_TIMEOUT,
                        "Host Request EMV Setting");
}

int emv_settings_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive_expected(h, next, 0x0271, &p, "EMV settings");
    if (r != Q_SM_NEXT) {
        return r;
    }
    QD_cros_set_data(h, p);
    std::string err;
    Q_hash_dict_t *reply = data_tags(h, &err);
    // The settings sit in template E3, which the TLV reader keeps whole.
    const char *e3 = reply != nullptr ? Q_tlv_tag_get_data_raw(reply, "E3") : nullptr;
    char e[128] = "";
    // The reply is parsed in two levels: first the outer message, then the content of E3. The e3
    // pointer belongs to the outer set, so this parse has to come before that set is destroyed.
    Q_hash_dict_t *tags = e3 != nullptr ? Q_tlv_parse_tlv(e3, e, sizeof e, 0) : nullptr;
    if (e3 != nullptr && tags == nullptr) {
        err = e;
    }
    Q_hash_dict_destroy(reply);
    if (tags == nullptr) {
        // An empty err at this point means the outer parse worked but held no E3; a failed parse
        // at either level has left its own text.
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Couldn't parse EMV settings: %s",
                          err.empty() ? "no template E3" : err.c_str());
        return Q_SM_ERROR;
    }
    const char *loadid = Q_tlv_tag_get_data_raw(tags, "9F4E");
    // An absent or empty load id also removes the stored one, so h->info doesn't keep an id the
    // reader no longer has.
    if (loadid != nullptr && *loadid != '\0') {
        std::string id = text_of(loadid);
        Q_hash_dict_insert(h->info, "loadid", id.c_str());
        QD_dev_log(h, QD_LOG_DEBUG, "Retrieved loadid from device: %s", id.c_str());
    } else {
        Q_hash_dict_remove(h->info, "loadid");
        QD_dev_log(h, QD_LOG_DEBUG, "loadid not found on device");
    }
    struct Param {
        const char *tag, *key;
        std::string QD_cros_t::*field;
    };
    static const Param PARAMS[] = {{"9F33", "termparams_9F33", &QD_cros_t::termcaps},
                                   {"9F35", "termparams_9F35", &QD_cros_t::termtype},
                                   {"9F40", "termparams_9F40", &QD_cros_t::addtermcaps}};
    for (const Param &pm : PARAMS) {
        const char *v = Q_tlv_tag_get_data_raw(tags, pm.tag);
        if (v == nullptr) {
            continue;
        }
        Q_hash_dict_insert(h->info, pm.key, v);
        std::string &field = data(h)->*pm.field;
        // The reader's value replaces the configured one only if they differ beyond letter case: a
        // stored "e0f8c8" stays as it is when the reader says "E0F8C8". The copy in h->info takes
        // the reader's spelling regardless.
        if (strcasecmp(field.c_str(), v) != 0) {
            field = v;
        }
    }
    Q_hash_dict_destroy(tags);
    return Q_SM_NEXT;
}

// ---- cancel ----

int cancel_start(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_cros_t *d = data(h);
    // An overall limit left from the flow being cancelled must not cut the cancel short. The two
    // flags below are per attempt, so that this one starts with a first send and with the removal
    // wait not yet begun.
    stop(d->overall_timer);
    unset(h, CROS_CANCEL_CHECK_CARD);
    unset(h, CROS_CANCEL_RESEND);
    // The latch is set before the attempt and cleared once the reader confirms, by 0x0011 in
    // cancel_receive or by a transaction result in complete_receive. An attempt that ends in
    // another way leaves it set, and the next cancel stops here instead of running through the
    // time-outs again. The persistent timer then makes pay_init hold back the next payment.
    if (d->cancel_failed) {
        QD_dev_log(h, QD_LOG_DEBUG, "Cancel already failed once, skipped another attempt.");
        start(d->persistent_timer, PERSIST_MS);
        return Q_SM_DONE;
    }
    d->cancel_failed = true;
    return Q_SM_NEXT;
}

int cancel_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    set_flag(h, CROS_IN_CANCEL);
    // A reader waiting for an online result is cancelled by giving it one: the decline is stored
    // as if the host had sent it, and the payment-complete machine delivers it. Both the start-up
    // drain and the 0x0248 case of cancel_receive set this flag.
    if (flag(h, CROS_SEND_DATA)) {
        Q_hash_multi_u64_insert_str(st(h), CROS_ONLINE_DATA, DECLINE);
        QD_emvstatus_update(h, 7);
        *next = cros_cancel::GO_ONLINE;
        return Q_SM_NEXT;
    }
    // Used when no flow has stored a cancel command of its own.
    uint64_t cmd = 0x8100;
    Q_hash_multi_u64_get_uint(st(h), CROS_CANCEL_CMD, &cmd);
    // Restarted with each send, so every resend gets its own 500 ms.
    start(data(h)->force_delay_timer, CANCEL_POLL_MS);
    const char *name = "Cancel Process";
    uint64_t timeout = CROS_DEFAULT_TIMEOUT;
    if (flag(h, CROS_CANCEL_RESEND)) {
        QD_dev_log(h, QD_LOG_DEBUG, "Resending cancel command.");
        QD_emvstatus_update(h, 7);
        name = "Cancel Process (Resend)";
        // A running operation timer keeps its course.
        timeout = running(h->op_timer) ? 0 : CROS_DEFAULT_TIMEOUT;
    }
    std::string value;
    // The command to stop travels as two bytes, high byte first: 0x8270 becomes 82 70 and the body
    // DF59 02 82 70.
    value += static_cast<char>(cmd >> 8 & 0xFF);
    value += static_cast<char>(cmd & 0xFF);
    std::string body = tlv("DF59", value);
    return QD_cros_send(h, next, 0x8010, body.data(), body.size(), timeout, name);
}

// The reader asks for the card to be taken out: the cancel waits up to
// 90 s for it, the operation timer no longer.
void cancel_removal_steps(QD_t *h) {
    // The 90 s count from the first prompt. The flag keeps a reader that repeats its prompt from
    // extending them.
    if (!flag(h, CROS_CANCEL_CHECK_CARD)) {
        set_flag(h, CROS_CANCEL_CHECK_CARD);
        start(data(h)->overall_timer, REMOVAL_MS);
    }
    stop(h->op_timer);
}

int cancel_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint32_t cmd = 0;
    int r = receive(h, next, &cmd, false, "device response in cancel");
    // Silence is handled here. While the 500 ms run, the state waits; after that it marks a resend
    // and returns to REQUEST. Resends are not counted here, so an end to them has to come from a
    // timer or from the reader.
    if (r == Q_SM_WAIT) {
        if (!running(data(h)->force_delay_timer)) {
            set_flag(h, CROS_CANCEL_RESEND);
            *next = cros_cancel::REQUEST;
            return Q_SM_NEXT;
        }
        return Q_SM_WAIT;
    }
    if (r != Q_SM_NEXT) {
        return r;
    }
    int s = Q_SM_NEXT;
    switch (cmd) {
    case 0x0008: {
        s = send(h, next, 0x8009, "Device Request Host Display Message");
        QD_cros_process_status(h);
        uint64_t code = 0;
        Q_hash_multi_u64_get_uint(st(h), CROS_STATUS, &code);
        // Just these two display codes start the removal wait, and only after the answer was sent;
        // a failed send goes to the common exit below instead.
        if (s == Q_SM_NEXT && (code == 16 || code == 47)) {
            cancel_removal_steps(h);
        }
        break;
    }
    case 0x0102:
        s = send_check_card_ack(h, next);
        if (s == Q_SM_NEXT) {
            cancel_removal_steps(h);
        }
        break;
    case 0x0011:
        // The reader has confirmed the cancel, so the latch from cancel_start is cleared and a
        // later cancel may run. The bad-tap delay and the read flush still follow.
        data(h)->cancel_failed = false;
        stop_op_and_delay(h);
        *next = cros_cancel::BAD_TAP_DELAY;
        return Q_SM_NEXT;
    case 0x0226:
        s = send(h, next, 0x8227, "Transaction Result ACK");
        if (s != Q_SM_NEXT) {
            stop_op_and_delay(h);
            return s;
        }
        // The transaction ended before the cancel took effect, so its result becomes the result of
        // this machine, and the delay and flush states are not run.
        return QD_cros_process_transaction_result(h);
    case 0x0248:
        s = send(h, next, 0x8249, "Device Request Sending Data to Server ACK");
        if (s != Q_SM_NEXT) {
            break;
        }
        // The transaction went for online approval while being cancelled. Returning to REQUEST
        // with this flag set makes cancel_request decline it rather than repeat the cancel
        // command.
        set_flag(h, CROS_SEND_DATA);
        stop_op_and_delay(h);
        *next = cros_cancel::REQUEST;
        return Q_SM_NEXT;
    case 0x0006:
    case 0x023E:
    case 0x030A:
        answer_request(h, next, cmd, &s, false);
        break;
    default:
        QD_dev_log(h, QD_LOG_DEBUG, "Dropping 0x%04X (%s) during cancel", cmd, QD_cros_cmd_to_string(cmd));
        break;
    }
    // Shared by the cases that break out of the switch: after a failed send no answer is expected,
    // so the timers stop and the status is passed up.
    if (s != Q_SM_NEXT) {
        stop_op_and_delay(h);
        return s;
    }
    *next = cros_cancel::RECEIVE;
    return Q_SM_NEXT;
}

int cancel_bad_tap_delay(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // The pause applies to a CHB2 after a contactless failure, the result pay_dispatch records for
    // a bad tap. Other models and results go straight to the flush.
    if (data(h)->model != CROS_MODEL_CHB2 || h->result != QD_RESULT_FAILURE_CLESS) {
        return Q_SM_NEXT;
    }
    // The state is entered again while the delay runs and reports a wait each time. The reset
    // afterwards is needed so that the next user of the same delay starts from zero.
    if (QD_op_delay(h, BAD_TAP_DELAY_MS)) {
        QD_emvstatus_update(h, 2);
        return Q_SM_WAIT;
    }
    QD_op_delay_reset(h);
    return Q_SM_NEXT;
}

int cancel_start_flush(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Started once for the whole flush; cancel_flush loops without restarting it, so late messages
    // don't lengthen the 2 s.
    start(data(h)->force_delay_timer, READ_FLUSH_MS);
    set_flag(h, CROS_IN_CANCEL);
    return Q_SM_NEXT;
}

int cancel_flush(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // The flush ends by time, not by an empty line, so even a silent reader takes the full 2 s.
    // Q_SM_DONE ends the machine here, which also keeps it from running on into GO_ONLINE, the
    // state registered after this one.
    if (!running(data(h)->force_delay_timer)) {
        return Q_SM_DONE;
    }
    uint32_t cmd = 0;
    int r = receive(h, next, &cmd, false, "device response in read flush on close");
    if (r != Q_SM_NEXT) {
        return r;
    }
    int s = Q_SM_NEXT;
    // Late requests are still answered, so the reader isn't left waiting for an ACK when the next
    // flow begins. The rest is logged and dropped.
    if (!answer_request(h, next, cmd, &s, true)) {
        QD_dev_log(h, QD_LOG_DEBUG, "Dropping 0x%04X (%s) during read flush", cmd,
                   QD_cros_cmd_to_string(cmd));
    }
    if (s != Q_SM_NEXT) {
        stop_op_and_delay(h);
        return s;
    }
    *next = cros_cancel::FLUSH;
    return Q_SM_NEXT;
}

// ---- payment complete ----

int complete_return_result(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Limits the whole completion to 4 s, apart from the op timer that covers single exchanges. It
    // is stopped once the result arrives or the removal wait begins.
    start(data(h)->overall_timer, COMPLETE_MS);
    std::string online;
    qd::cros::unhex(Q_hash_multi_u64_get_str_direct(st(h), CROS_ONLINE_DATA), online);
    std::string body = tlv("DF3B", online);
    // Registered before the send so that complete_receive_ack knows what to look for. The last
    // argument is the request being answered: a repeat of 0x0248 that crosses with this reply is
    // not taken for the ACK.
    QD_cros_expect_ack_ignore(h, 0x0219, "Host Return Online Process Result ACK", 0x0248);
    // The online request is now being answered, so a later cancel must not decline it a second
    // time but send an ordinary cancel command.
    unset(h, CROS_SEND_DATA);
    *next = cros_payment_complete::RECEIVE_ACK;
    return QD_cros_send(h, next, 0x8218, body.data(), body.size(), CROS_DEFAULT_TIMEOUT,
                        "Host Return Online Process Result");
}

// The first DF3B, DF3C or DF3D at the top of key 16's data (value as hex).
std::string first_completion_tag(QD_t *h, std::string *value) {
    Q_parser_t *p = QD_cros_data(h);
    // With no stored message the tag is empty and *value is left as the caller set it;
    // complete_response treats that like a message without completion data.
    if (p == nullptr) {
        return "";
    }
    std::string v;
    std::string tag = qd::cros::first_of(Q_parser_data(p), Q_parser_len(p), {"DF3B", "DF3C", "DF3D"}, &v);
    *value = hex(v);
    return tag;
}

int complete_response(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // A magnetic-stripe transaction has no EMV completion data to collect, so the stored message
    // is not looked at.
    if (flag(h, CROS_MSD)) {
        *next = cros_payment_complete::RECEIVE;
        return Q_SM_NEXT;
    }
    std::string value;
    std::string tag = first_completion_tag(h, &value);
    // DF3B carries data to be sent online, but the online step is already over when this state
    // runs.
    if (tag == "DF3B") {
        QD_cros_log_error(
            h, QD_RESULT_DEVICE_ERROR,
            "Received EMV Online Process Data (DF3B) when EMV Batch Data/Reversal Data was expected");
        return Q_SM_ERROR;
    }
    if (!tag.empty()) {
        char err[128] = "";
        Q_hash_dict_t *set = Q_tlv_parse_tlv(value.c_str(), err, sizeof err, Q_TLV_PARSE_SECRET);
        if (set == nullptr) {
            QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Couldn't parse EMV completion data: %s", err);
            return Q_SM_ERROR;
        }
        // These tags are taken out before the set is written out, so they don't reach the "icc"
        // result. The log line below likewise gives just the number of tags, not their content.
        for (const char *t : {"C3", "C4", "C5", "C7", "C8"}) {
            Q_tlv_tag_remove(set, t);
        }
        QD_dev_log(h, QD_LOG_DEBUG, "EMV completion data (%s): %zu tags", tag.c_str(),
                   Q_hash_dict_count(set));
        char *out = Q_tlv_output_tlv(0, set, err, sizeof err);
        const char *old = Q_hash_dict_get(qd::result_dict(h), "icc");
        // An earlier "icc", from the online step for instance, is extended and not lost. With none
        // there, merged stays null and the completion data is stored on its own.
        char *merged = old != nullptr && *old != '\0' && out != nullptr
                           ? Q_tlv_merge_tlv(old, out, err, sizeof err)
                           : nullptr;
        const char *icc = merged != nullptr ? merged : out;
        if (icc != nullptr) {
            Q_hash_dict_insert(qd::result_dict(h), "icc", icc);
        }
        Q_free(merged);
        Q_free(out);
        Q_hash_dict_destroy(set);
    }
    // DF3D means the card declined. This comes after the merge, so the result still carries the
    // completion data. During a cancel the decline was asked for by the driver itself, so no error
    // is recorded, but the machine ends the same way.
    if (tag == "DF3D") {
        if (!QD_cros_in_cancel(h)) {
            QD_cros_log_error(h, QD_RESULT_CARDDECLINE, "card declined");
        }
        return Q_SM_ERROR;
    }
    *next = cros_payment_complete::RECEIVE;
    return Q_SM_NEXT;
}

int complete_receive_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint64_t chosen = 0;
    // The helper picks the following state and puts it in chosen; the removal state is handed in
    // as one of the possible outcomes.
    int r = QD_cros_receive_payment_ack(h, &chosen, cros_payment_complete::WAIT_FOR_REMOVE, true);
    if (r == Q_SM_NEXT) {
        // The op timer covers the reader's next message. Waiting for removal depends on a person
        // taking the card out, and that machine has its own limit.
        if (chosen != cros_payment_complete::WAIT_FOR_REMOVE) {
            start(h->op_timer, CROS_DEFAULT_TIMEOUT);
        }
        *next = chosen;
    }
    return r;
}

int complete_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint32_t cmd = 0;
    int r = receive(h, next, &cmd, false, "completion response");
    if (r != Q_SM_NEXT) {
        // A wait keeps the timer running, since it is the limit on this very wait; on a failure
        // there is nothing left to time.
        if (r != Q_SM_WAIT) {
            stop(h->op_timer);
        }
        return r;
    }
    int s = Q_SM_NEXT;
    switch (cmd) {
    case 0x0006:
    case 0x0008:
    case 0x030A:
        answer_request(h, next, cmd, &s, true);
        break;
    case 0x0011:
        // An 0x0011 here needs no answer and doesn't end the completion; the state goes on reading
        // until the result arrives.
        break;
    case 0x0248:
        s = send(h, next, 0x8249, "Device Request Sending Data to Server ACK");
        stop(h->op_timer);
        if (s == Q_SM_NEXT) {
            *next = cros_payment_complete::RESPONSE;
        }
        return s;
    case 0x0226: {
        s = send(h, next, 0x8227, "Transaction Result ACK");
        stop(h->op_timer);
        if (s != Q_SM_NEXT) {
            return s;
        }
        // When the completion was started by a cancel, this result shows that the reader took the
        // decline, so the cancel counts as successful and later ones are not skipped.
        if (QD_cros_in_cancel(h)) {
            data(h)->cancel_failed = false;
        }
        // A magnetic-stripe result is acknowledged but not evaluated, so it can't change the
        // outcome already recorded.
        int res = flag(h, CROS_MSD) ? Q_SM_DONE : QD_cros_process_transaction_result(h);
        stop(data(h)->overall_timer);
        unset(h, CROS_IN_EMV);
        // Only Q_SM_DONE counts as success. Other statuses become Q_SM_ERROR, so the machine does
        // not go on to the normal removal state.
        if (res != Q_SM_DONE) {
            return Q_SM_ERROR;
        }
        *next = cros_payment_complete::WAIT_FOR_REMOVE;
        return Q_SM_NEXT;
    }
    default:
        stop(h->op_timer);
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "Received unexpected message during payment start: 0x%04X", cmd);
        return Q_SM_ERROR;
    }
    if (s != Q_SM_NEXT) {
        stop(h->op_timer);
        return s;
    }
    *next = cros_payment_complete::RECEIVE;
    return Q_SM_NEXT;
}

// ---- wait for removal ----

int removal_start(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_cros_t *d = data(h);
    // A tapped card was never inserted. pay_dispatch sets this field before it reports a bad tap,
    // so the clean-up after one doesn't wait for a removal.
    if (d->contactless) {
        QD_dev_log(h, QD_LOG_DEBUG, "Contactless transaction, skipping remove-card detection loop.");
        return Q_SM_DONE;
    }
    // The latch is set below before the wait and cleared when the reader reports the removal. If
    // one wait runs out, the removal step of a clean-up that follows is skipped instead of costing
    // another 90 s.
    if (d->removal_failed) {
        QD_dev_log(h, QD_LOG_DEBUG, "Skipping remove-card detection loop due to previous failure.");
        return Q_SM_DONE;
    }
    if (!flag(h, CROS_CARD_IN)) {
        QD_dev_log(h, QD_LOG_DEBUG, "Don't need to wait for card removal, skipping.");
        return Q_SM_DONE;
    }
    // The overall limit of the surrounding flow, such as the 4 s of a completion, would end the
    // wait too early. From here the delay timer is the limit.
    stop(d->overall_timer);
    start(d->force_delay_timer, REMOVAL_MS);
    d->removal_failed = true;
    return Q_SM_NEXT;
}

int removal_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    QD_cros_t *d = data(h);
    uint32_t cmd = 0;
    int r = receive(h, next, &cmd, false, "card removal messages");
    if (r == Q_SM_WAIT) {
        // A time-out ends the wait as done, not as an error, so a card left in the reader doesn't
        // spoil the result of the payment. CROS_CARD_IN is cleared, but removal_failed stays set.
        if (running(d->force_delay_timer)) {
            return Q_SM_WAIT;
        }
        stop(h->op_timer);
        unset(h, CROS_CARD_IN);
        return Q_SM_DONE;
    }
    if (r != Q_SM_NEXT) {
        return r;
    }
    int s = Q_SM_NEXT;
    if (cmd == 0x0008) {
        s = send(h, next, 0x8009, "Device Request Host Display Message Response");
        QD_cros_process_status(h);
        uint64_t code = 0;
        Q_hash_multi_u64_get_uint(st(h), CROS_STATUS, &code);
        // These codes end the wait. Both marks are cleared here, so the next inserted card gets a
        // full removal wait again.
        if (s == Q_SM_NEXT && (code == 21 || code == 46 || code == 51)) {
            d->removal_failed = false;
            unset(h, CROS_CARD_IN);
            stop(d->force_delay_timer);
            return Q_SM_DONE;
        }
    } else if (cmd == 0x0102 && QD_cros_in_cancel(h)) {
        // During a cancel, 0x0102 is answered with a cancel command instead of the usual ACK, and
        // the wait ends. The bytes are the body cancel_request would build for its default command
        // 0x8100.
        static const uint8_t body[] = {0xDF, 0x59, 0x02, 0x81, 0x00};
        s = QD_cros_send(h, next, 0x8010, body, sizeof body, 0, "Cancel Process (Check Card)");
        stop(d->force_delay_timer);
        return s == Q_SM_NEXT ? Q_SM_DONE : s;
    } else if (!answer_request(h, next, cmd, &s, true)) {
        QD_dev_log(h, QD_LOG_DEBUG, "Dropping 0x%04X (%s) while waiting for card removal", cmd,
                   QD_cros_cmd_to_string(cmd));
    }
    // A failed send ends the wait with removal_failed still set, so a following removal step is
    // skipped.
    if (s != Q_SM_NEXT) {
        return s;
    }
    *next = cros_remove::RECEIVE;
    return Q_SM_NEXT;
}

// ---- payment start ----

constexpr uint64_t PREVIOUS_WAIT_MS = 2000;

// The data of the last message (key 16).
const uint8_t *last_data(QD_t *h, size_t *len) {
    Q_parser_t *p = QD_cros_data(h);
    *len = p != nullptr ? Q_parser_len(p) : 0;
    return p != nullptr ? Q_parser_data(p) : nullptr;
}

int pay_init(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    QD_cros_t *d = data(h);
    // A card read that ended a moment ago: the reader gets 2 s before the
    // next payment starts.
    if (running(d->persistent_timer)) {
        // The running timer is turned into a flag because this state is entered again while the
        // delay runs. The timer can then be stopped, and the flag alone carries the wait to its
        // end.
        set_flag(h, CROS_WAIT_PREVIOUS);
        stop(d->persistent_timer);
    }
    if (flag(h, CROS_WAIT_PREVIOUS)) {
        if (QD_op_delay(h, PREVIOUS_WAIT_MS)) {
            return Q_SM_WAIT;
        }
        QD_op_delay_reset(h);
        unset(h, CROS_WAIT_PREVIOUS);
    }
    // The payment begins by listening: DISPATCH runs first in drain mode and moves on to START_EMV
    // after 100 ms without a message. The display response below goes out unasked, in case an
    // earlier display request is still open.
    set_flag(h, CROS_DRAIN);
    start(d->force_delay_timer, DRAIN_MS);
    *next = cros_payment_start::DISPATCH;
    return send(h, next, 0x8009, "Device Request Host Display Message Response");
}

int pay_start_emv(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string body;
    // The states that send something to the reader follow one pattern: build the body, register
    // the expected ACK, name RECEIVE_ACK as the next state, then send. Without the registration
    // pay_receive_ack would have nothing to match the reply against.
    QD_cros_start_emv_data(h, &body);
    QD_cros_expect_ack(h, 0x0201, "Host Request Start EMV ACK");
    *next = cros_payment_start::RECEIVE_ACK;
    return QD_cros_send(h, next, 0x8200, body.data(), body.size(), CROS_DEFAULT_TIMEOUT,
                        "Host Request Start EMV");
}

int pay_datetime(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string body;
    QD_cros_datetime_data(h, &body);
    // The last argument is the request this reply belongs to, here 0x0110, so that a repeat of it
    // while waiting for the ACK is not taken for the ACK. The amount, application and confirm
    // states do the same with their own requests.
    QD_cros_expect_ack_ignore(h, 0x0115, "Host Return Date Time ACK", 0x0110);
    *next = cros_payment_start::RECEIVE_ACK;
    return QD_cros_send(h, next, 0x8114, body.data(), body.size(), CROS_DEFAULT_TIMEOUT,
                        "Host Return Date Time");
}

int pay_set_amount(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string body;
    QD_cros_set_amount_data(h, &body);
    QD_cros_expect_ack_ignore(h, 0x0207, "Host Set Amount ACK", 0x0240);
    *next = cros_payment_start::RECEIVE_ACK;
    return QD_cros_send(h, next, 0x8206, body.data(), body.size(), CROS_DEFAULT_TIMEOUT, "Host Set Amount");
}

int pay_select_app(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    size_t len = 0;
    // Reads the application list from the message pay_dispatch has just stored, so no receive may
    // come between the two states. The callee is given next and can choose where the flow goes.
    const uint8_t *d = last_data(h, &len);
    return QD_cros_select_app(h, d, len, next);
}

// The host's choice among the applications offered to it.
int pay_host_choice(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Waits until the host has filled in customer_input. The op timer goes on running meanwhile
    // and is stopped once there is a choice.
    if (h->customer_input.empty()) {
        return Q_SM_WAIT;
    }
    stop(h->op_timer);
    // Read as a decimal number: "2" stores 2, and text that doesn't begin with a number stores 0.
    Q_hash_multi_u64_insert_uint(st(h), CROS_APP, std::strtoull(h->customer_input.c_str(), nullptr, 10));
    return Q_SM_NEXT;
}

int pay_return_app(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Zero stands if no choice was stored.
    uint64_t n = 0;
    Q_hash_multi_u64_get_uint(st(h), CROS_APP, &n);
    QD_dev_log(h, QD_LOG_INFO, "Selected app candidate #%d", static_cast<int>(n));
    // The choice is sent as a single byte, so candidate 2 becomes DF24 with the one-byte value 02;
    // larger numbers keep just their low byte.
    std::string body = tlv("DF24", std::string(1, static_cast<char>(n & 0xFF)));
    QD_cros_expect_ack_ignore(h, 0x020D, "Host Return Select Application Result ACK", 0x020A);
    *next = cros_payment_start::RECEIVE_ACK;
    return QD_cros_send(h, next, 0x820C, body.data(), body.size(), CROS_DEFAULT_TIMEOUT,
                        "Host Return Select Application Result");
}

int pay_confirm(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // The confirmation is the same for each transaction: the host is not asked, and the amount is
    // not checked here.
    static const uint8_t de[] = {0xDE, 0x01, 0x00};
    QD_cros_expect_ack_ignore(h, 0x022B, "Host Return Final Confirm Result ACK", 0x0228);
    *next = cros_payment_start::RECEIVE_ACK;
    return QD_cros_send(h, next, 0x822A, de, sizeof de, CROS_DEFAULT_TIMEOUT,
                        "Host Return Final Confirm Result");
}

int pay_card_data(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    size_t len = 0;
    const uint8_t *d = last_data(h, &len);
    return QD_cros_card_data(h, d, len);
}

int pay_go_online(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    size_t len = 0;
    const uint8_t *d = last_data(h, &len);
    return QD_cros_go_online(h, d, len, next);
}

// A magnetic-stripe tap's own completion ends the payment with its status.
int pay_msd_completed(void *, int sub_status, uint64_t *) {
    return sub_status;
}

int pay_receive_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint64_t chosen = 0;
    // The helper returns the following state in chosen. If that is the removal wait, no op timer
    // is started, because removal has its own limit.
    int r = QD_cros_receive_payment_ack(h, &chosen, cros_payment_start::WAIT_FOR_REMOVE, false);
    if (r == Q_SM_NEXT) {
        if (chosen != cros_payment_start::WAIT_FOR_REMOVE) {
            // A keyed entry's amount leaves the customer typing: no
            // time-out of the operation then.
            if (flag(h, CROS_KEYED_NO_TIMER)) {
                // The flag works once: it is cleared on use, so the ACK after this one starts the
                // op timer again.
                unset(h, CROS_KEYED_NO_TIMER);
            } else {
                start(h->op_timer, CROS_DEFAULT_TIMEOUT);
            }
        }
        *next = chosen;
    }
    return r;
}

// The reader's messages while a payment starts; in drain mode (the first
// 100 ms after the last message) the end of a previous transaction is
// acknowledged and dropped.
int pay_dispatch(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    QD_cros_t *d = data(h);
    // Read once at the top. Cases below may clear the flag, but this pass goes on treating the
    // message as one that arrived during the drain.
    bool drain = flag(h, CROS_DRAIN);
    if (drain && !running(d->force_delay_timer)) {
        unset(h, CROS_DRAIN);
        *next = cros_payment_start::START_EMV;
        return Q_SM_NEXT;
    }
    uint32_t cmd = 0;
    int r = receive(h, next, &cmd, true, "device response in payment start");
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (drain) {
        // A message shows that the reader is not quiet yet, so the 100 ms start over.
        start(d->force_delay_timer, DRAIN_MS);
    }
    int s = Q_SM_NEXT;
    // Holds the number of the payment-start state to run next; cases that don't change it use 13.
    // The numbers are written out here, so they have to stay in step with the list that declares
    // those states.
    uint64_t to = 13;
    // One of these marks the end of the earlier transaction, so there is no need to wait for
    // silence: it is answered and the new payment starts at once. Outside the drain the same
    // commands belong to the current payment and go to the switch below.
    if (drain && (cmd == 0x0102 || cmd == 0x0226 || cmd == 0x0248)) {
        answer_request(h, next, cmd, &s, false);
        if (s != Q_SM_NEXT) {
            return s;
        }
        QD_dev_log(h, QD_LOG_INFO, "ignoring results from cleanly ending previous buggy transaction");
        unset(h, CROS_DRAIN);
        stop(d->force_delay_timer);
        *next = cros_payment_start::START_EMV;
        return Q_SM_NEXT;
    }
    switch (cmd) {
    case 0x0006:
    case 0x030A:
        answer_request(h, next, cmd, &s, false);
        break;
    case 0x0008: {
        s = send(h, next, 0x8009, "Device Request Host Display Message");
        QD_cros_process_status(h);
        uint64_t code = 0;
        if (Q_hash_multi_u64_get_uint(st(h), CROS_STATUS, &code) && code == 49) {
            QD_emvstatus_update(h, 11);
        }
        break;
    }
    case 0x000A:
        s = send(h, next, 0x800B, "ACK for unknown buggy message");
        break;
    case 0x0011:
        // On a CHB2 this message does not end the payment, and the flow goes on reading. For the
        // other models it means the transaction was cancelled.
        if (d->model != CROS_MODEL_CHB2) {
            QD_cros_log_error(h, QD_RESULT_CANCEL, "Transaction canceled");
            return Q_SM_ERROR;
        }
        break;
    case 0x0102:
        s = send_check_card_ack(h, next);
        QD_emvstatus_update(h, 7);
        to = 9;
        break;
    case 0x0110:
        s = send(h, next, 0x8111, "Device Request Date Time ACK");
        to = 3;
        break;
    case 0x020A:
        if (!drain) {
            QD_emvstatus_update(h, 7);
        }
        s = send(h, next, 0x820B, "Device Return Application List ACK");
        to = 5;
        break;
    case 0x0226: {
        s = send(h, next, 0x8227, "Transaction Result ACK");
        if (s != Q_SM_NEXT) {
            return s;
        }
        QD_emvstatus_update(h, 7);
        // Marks a card to be taken out; without it removal_start would skip its wait. The overall
        // timer stops because the transaction itself is over.
        set_flag(h, CROS_CARD_IN);
        stop(d->overall_timer);
        if (QD_cros_process_transaction_result(h) != Q_SM_DONE) {
            return Q_SM_ERROR;
        }
        *next = cros_payment_start::WAIT_FOR_REMOVE;
        return Q_SM_NEXT;
    }
    case 0x0228:
        if (!drain) {
            QD_emvstatus_update(h, 7);
        }
        set_flag(h, CROS_CARD_IN);
        s = send(h, next, 0x8229, "Device Request Final Confirm ACK");
        to = 8;
        break;
    case 0x023E: {
        if (drain) {
            unset(h, CROS_DRAIN);
            stop(d->force_delay_timer);
        }
        s = send(h, next, 0x823F, "Device Request Card ACK");
        // From here a cancel has to stop the card request, so the command stored by an earlier
        // step is replaced.
        Q_hash_multi_u64_insert_uint(st(h), CROS_CANCEL_CMD, 0x8100);
        QD_dev_log(h, QD_LOG_TRACE, "Setting cancel command: 0x8100");
        // The first request is the normal prompt. The op timer stops because the customer may take
        // their time with the card; a second request is judged below.
        if (!flag(h, CROS_CARD_ASKED)) {
            set_flag(h, CROS_CARD_ASKED);
            stop(h->op_timer);
            QD_dev_log(h, QD_LOG_INFO, "Waiting for card presentation ...");
            break;
        }
        uint64_t ifaces = 0;
        Q_hash_multi_u64_get_uint(st(h), CROS_INTERFACES, &ifaces);
        if (s == Q_SM_NEXT && (ifaces & QD_INTERFACE_CONTACTLESS) != 0) {
            // The reader asks again after a tap it could not read.
            QD_emvstatus_update(h, 10);
            // Makes removal_start skip its wait in the clean-up, as no card was inserted. The
            // result set on the next line is what cancel_bad_tap_delay checks for its pause.
            d->contactless = true;
            QD_cros_log_error(h, QD_RESULT_FAILURE_CLESS, "Bad tap");
            return Q_SM_ERROR;
        }
        break;
    }
    case 0x0240:
        s = send(h, next, 0x8241, "Device Request Set Amount ACK");
        to = 4;
        break;
    case 0x0248:
        s = send(h, next, 0x8249, "Device Request Sending Data to Server ACK");
        QD_emvstatus_update(h, 7);
        to = 10;
        break;
    default:
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "Received unexpected message during payment start: 0x%04X", cmd);
        return Q_SM_ERROR;
    }
    if (s != Q_SM_NEXT) {
        return s;
    }
    *next = to;
    return Q_SM_NEXT;
}

// ---- building ----

int version_number(const std::string &part, size_t *used) {
    size_t i = 0;
    long v = 0;
    // Reads the leading digits and reports their count in *used: "28b" gives 28 with 2 used, and a
    // part without digits gives 0 with 0 used. The cap keeps a very long number within int, so
    // numbers above it compare as equal.
    while (i < part.size() && std::isdigit(static_cast<unsigned char>(part[i]))) {
        v = v * 10 + (part[i] - '0');
        if (v > 1000000000L) {
            v = 1000000000L;
        }
        ++i;
    }
    *used = i;
    return static_cast<int>(v);
}

std::string version_suffix(const std::string &part, size_t from) {
    // Separators before a suffix don't count, so "28-rc1" and "28rc1" have the same suffix "rc1".
    while (from < part.size() && std::strchr("-_,/\\|", part[from]) != nullptr) {
        ++from;
    }
    return part.substr(from);
}

std::vector<std::string> split_dots(const char *s) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p == '.') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    // The last part is added even if empty, so the result has at least one entry: "" gives one
    // empty part and "1..2" gives "1", "" and "2".
    out.push_back(cur);
    return out;
}

} // namespace

extern "C" {

bool QD_cros_version_less(const char *a, const char *b) {
    // Null is treated as an empty version, which compares like "0".
    std::vector<std::string> pa = split_dots(a != nullptr ? a : ""), pb = split_dots(b != nullptr ? b : "");
    size_t n = std::max(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        // Missing parts count as empty and so as zero, which makes 1.2 and 1.2.0 equal.
        std::string x = i < pa.size() ? pa[i] : "", y = i < pb.size() ? pb[i] : "";
        size_t ux = 0, uy = 0;
        int nx = version_number(x, &ux), ny = version_number(y, &uy);
        if (nx != ny) {
            return nx < ny;
        }
        std::string sx = version_suffix(x, ux), sy = version_suffix(y, uy);
        if (strcasecmp(sx.c_str(), sy.c_str()) == 0) {
            continue;
        }
        // With equal numbers, a part without a suffix ranks higher: 1.0-rc1 is less than 1.0, but
        // 1.0 is not less than 1.0-rc1. Two different suffixes are compared as text, ignoring
        // case.
        if (sx.empty()) {
            return false;
        }
        if (sy.empty()) {
            return true;
        }
        return strcasecmp(sx.c_str(), sy.c_str()) < 0;
    }
    return false;
}

Q_state_machine_t *QD_cros_flow_device_init(void) {
    Q_state_machine_t *m = machine("device init", cros_device_init::name, SM_FLAGS);
    // ACK_HANGING is registered first although its number is higher, because it starts the timer
    // that DRAIN tests. With the order reversed, the drain would find no running timer and end at
    // once.
    bool ok = add_coded(m, cros_device_init::ACK_HANGING,
                        "sending ACK for any hanging message commands from last txn", init_ack_hanging) &&
              add_coded(m, cros_device_init::DRAIN, "clearing out any leftover messages from the device",
                        init_drain);
    return sm_checked(m, ok);
}

Q_state_machine_t *QD_cros_flow_info(bool with_init) {
    Q_state_machine_t *m = machine("device info", cros_info::name, SM_FLAGS);
    // The open flow passes false, as it has run its own drain and a cancel before asking for the
    // info. A stand-alone info needs the drain, or a leftover message could arrive in place of the
    // reply.
    bool ok = !with_init || add_sub_coded(m, cros_info::INIT, "init", QD_cros_flow_device_init());
    ok = ok && add_coded(m, cros_info::REQUEST, "requesting device info", info_request) &&
         add_coded(m, cros_info::RECEIVE, "receiving device info", info_receive);
    return sm_checked(m, ok);
}

Q_state_machine_t *QD_cros_flow_open(void) {
    Q_state_machine_t *m = machine("open", cros_open::name, SM_FLAGS);
    // The order matters: the drain may find a transaction waiting to go online, the cancel then
    // declines it, and only a reader that is idle again is asked for its info and settings. The
    // last step follows the two requests that each stored their own cancel command.
    bool ok =
        add_sub_coded(m, cros_open::INIT, "init", QD_cros_flow_device_init()) &&
        add_sub_coded(m, cros_open::CANCEL, "cancel any prior txns", QD_cros_flow_cancel()) &&
        add_sub_coded(m, cros_open::INFO, "dynamic info", QD_cros_flow_info(false)) &&
        add_coded(m, cros_open::EMV_SETTINGS_REQUEST, "requesting EMV load info", emv_settings_request) &&
        add_coded(m, cros_open::EMV_SETTINGS_RECEIVE, "receiving EMV load info", emv_settings_receive) &&
        add_coded(m, cros_open::RESET_CANCEL, "reset cancel command", QD_cros_state_reset_cancel);
    return sm_checked(m, ok);
}

Q_state_machine_t *QD_cros_flow_payment_start(void) {
    Q_state_machine_t *m = machine("payment start", cros_payment_start::name, SM_FLAGS);
    // A failed or cancelled payment waits for the card to leave, then
    // cancels what the reader still does.
    Q_state_machine_t *cleanup = machine("cleanup", cros_payment_start_cleanup::name, SM_CLEANUP_FLAGS);
    bool ok =
        add_cleanup_sub(cleanup, cros_payment_start_cleanup::WAIT_FOR_REMOVE, "wait for remove",
                        QD_cros_flow_wait_for_remove()) &&
        add_cleanup_sub(cleanup, cros_payment_start_cleanup::CANCEL, "cleanup cancel", QD_cros_flow_cancel());
    // The chain of && stops at the first state that can't be added, and sm_checked is given the
    // outcome. The clean-up is attached with the first state, so it has to be built before this
    // point.
    ok = ok && add_coded(m, cros_payment_start::INIT, "init", pay_init, cleanup) &&
         add_coded(m, cros_payment_start::START_EMV, "request start emv", pay_start_emv) &&
         add_coded(m, cros_payment_start::DATETIME, "return date/time", pay_datetime) &&
         add_coded(m, cros_payment_start::SET_AMOUNT, "set amount", pay_set_amount) &&
         add_coded(m, cros_payment_start::SELECT_APP, "select app", pay_select_app) &&
         add_coded(m, cros_payment_start::HOST_CHOICE, "select app", pay_host_choice) &&
         add_coded(m, cros_payment_start::RETURN_APP, "select app", pay_return_app) &&
         add_coded(m, cros_payment_start::CONFIRM, "confirm", pay_confirm) &&
         add_coded(m, cros_payment_start::CARD_DATA, "receive card data", pay_card_data) &&
         add_coded(m, cros_payment_start::GO_ONLINE, "go online", pay_go_online) &&
         add_sub_coded(m, cros_payment_start::FAKE_COMPLETE, "send fake complete response for MSD",
                       QD_cros_flow_payment_complete(), nullptr, pay_msd_completed) &&
         add_coded(m, cros_payment_start::RECEIVE_ACK, "receive ACK", pay_receive_ack) &&
         add_coded(m, cros_payment_start::DISPATCH, "receive", pay_dispatch) &&
         add_sub_coded(m, cros_payment_start::WAIT_FOR_REMOVE, "wait for remove",
                       QD_cros_flow_wait_for_remove()) &&
         add_coded(m, cros_payment_start::RESET_CANCEL, "reset cancel command", QD_cros_state_reset_cancel);
    // Released on success and failure alike, after the states that refer to it have been added.
    Q_state_machine_destroy(cleanup);
    return sm_checked(m, ok);
}

Q_state_machine_t *QD_cros_flow_cancel(void) {
    Q_state_machine_t *m = machine("cancel", cros_cancel::name, SM_FLAGS);
    // START, REQUEST and RECEIVE form the resend loop, and the next three run after a confirmed
    // cancel. GO_ONLINE is entered when cancel_request names it. This builder creates a
    // payment-complete machine, which creates a remove-card machine, so neither of those may build
    // a cancel in turn, or the construction would not end.
    bool ok = add_coded(m, cros_cancel::START, "start cancel loop", cancel_start) &&
              add_coded(m, cros_cancel::REQUEST, "requesting cancel", cancel_request) &&
              add_coded(m, cros_cancel::RECEIVE, "receiving cancel result", cancel_receive) &&
              add_coded(m, cros_cancel::BAD_TAP_DELAY, "bad tap delay", cancel_bad_tap_delay) &&
              add_coded(m, cros_cancel::START_FLUSH, "start read flush", cancel_start_flush) &&
              add_coded(m, cros_cancel::FLUSH, "receive message during read flush", cancel_flush) &&
              add_sub_coded(m, cros_cancel::GO_ONLINE, "cancel go online", QD_cros_flow_payment_complete());
    return sm_checked(m, ok);
}

Q_state_machine_t *QD_cros_flow_payment_complete(void) {
    Q_state_machine_t *m = machine("payment complete", cros_payment_complete::name, SM_FLAGS);
    Q_state_machine_t *cleanup = machine("cleanup", cros_payment_complete_cleanup::name, SM_CLEANUP_FLAGS);
    // The clean-up has just the removal wait and no cancel, as this machine is itself a part of
    // the cancel machine.
    bool ok = add_cleanup_sub(cleanup, cros_payment_complete_cleanup::WAIT_FOR_REMOVE, "wait for remove",
                              QD_cros_flow_wait_for_remove());
    ok =
        ok &&
        add_coded(m, cros_payment_complete::RETURN_RESULT, "return online result", complete_return_result,
                  cleanup) &&
        add_coded(m, cros_payment_complete::RESPONSE, "response to complete", complete_response) &&
        add_coded(m, cros_payment_complete::RECEIVE_ACK, "receive ACK", complete_receive_ack) &&
        add_coded(m, cros_payment_complete::RECEIVE, "receive", complete_receive) &&
        add_sub_coded(m, cros_payment_complete::WAIT_FOR_REMOVE, "wait for remove",
                      QD_cros_flow_wait_for_remove()) &&
        add_coded(m, cros_payment_complete::RESET_CANCEL, "reset cancel command", QD_cros_state_reset_cancel);
    Q_state_machine_destroy(cleanup);
    return sm_checked(m, ok);
}

Q_state_machine_t *QD_cros_flow_wait_for_remove(void) {
    Q_state_machine_t *m = machine("Remove card", cros_remove::name, SM_FLAGS);
    // START decides whether there is a card to wait for and sets the limit; RECEIVE then loops on
    // itself until the card is reported gone, a cancel cuts in or the time runs out.
    bool ok = add_coded(m, cros_remove::START, "start removal loop wait timer", removal_start) &&
              add_coded(m, cros_remove::RECEIVE, "receive", removal_receive);
    return sm_checked(m, ok);
}

} // extern "C"
