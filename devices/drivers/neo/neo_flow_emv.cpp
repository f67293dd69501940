// The NEO card payment flows: begin (start, then continue when the chip
// asks for it), start (reader status, then a start on the asked
// interfaces), continue, complete, and the clean-up that drops the
// reader's transaction when one of them ends early.
#include "neo/neo_int.h"

#include <corlane/codec.h>
#include <corlane/text.h>
#include <corlane/time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The states of the EMV-start machine and of its reader-status sub-machine.
#define NEO_EMV_START_STATES(S)                                                                              \
    S(READER_STATUS, 1)                                                                                      \
    S(STATUS_REQUEST, 2)                                                                                     \
    S(STATUS_REPLY, 3)                                                                                       \
    S(START_REQUEST, 4)                                                                                      \
    S(START_REPLY, 5)
// Each step of a flow is a handler that either sends a command and arms the operation timer, or
// waits for the reply and stops that timer, steering the machine by returning wait, next, done or
// error. Settings such as interfaces, amount and timeout come from h->driver_state, which a
// handler may also change for a later step. Replies pass through read_reply, which sorts the tags
// into two dictionaries: one becomes the chip data given to QD_icc_set, the other feeds
// neo_check_result. NEO_KEY_IN_EMV is raised while the reader may hold a transaction and removed
// once a reply settles it. The result dictionary carries the signals between phases, such as
// "needcontinue" and "needcomplete".
Q_SM_STATES(neo_emv_start, NEO_EMV_START_STATES)
#undef NEO_EMV_START_STATES

// The states of the EMV continue and complete machines.
#define NEO_EMV_FINISH_STATES(S) S(REQUEST, 1) S(REPLY, 2)
Q_SM_STATES(neo_emv_finish, NEO_EMV_FINISH_STATES)
#undef NEO_EMV_FINISH_STATES

// The state of the clean-up that cancels the EMV transaction.
#define NEO_EMV_CANCEL_CLEANUP_STATES(S) S(CANCEL, 3)
Q_SM_STATES(neo_emv_cancel_cleanup, NEO_EMV_CANCEL_CLEANUP_STATES)
#undef NEO_EMV_CANCEL_CLEANUP_STATES

// The states of the EMV begin machine.
#define NEO_EMV_BEGIN_STATES(S) S(START, 1) S(CONTINUE, 2)
Q_SM_STATES(neo_emv_begin, NEO_EMV_BEGIN_STATES)
#undef NEO_EMV_BEGIN_STATES

using qd::kit::add_cleanup_sub;
using qd::kit::add_coded;
using qd::kit::add_sub_coded;
using qd::kit::machine;
using qd::neo::dev;
using qd::neo::Dict;

// Ties a dictionary to its destroy function, so the early returns below need no clean-up of their
// own. Without an argument it gives a null holder, which callers pass to read_reply to be filled.
Dict dict(Q_hash_dict_t *d = nullptr) {
    return Dict(d, Q_hash_dict_destroy);
}

// Owns one string until the end of the scope. Keep it a local and do not copy it, as two copies
// would free the same pointer. Whoever frees the string by hand must null t, as
// neo_start_read_tags does.
struct Text {
    char *t = nullptr;
    ~Text() { Q_free(t); }
};

// The binary counterpart of Text, with the same ownership rule. The address of n is handed to the
// writer, which reports the length there.
struct Bytes {
    uint8_t *b = nullptr;
    size_t n = 0;
    ~Bytes() { Q_free(b); }
};

// With a default of 0, a missing key and a stored 0 look the same. Callers that must tell them
// apart query driver_state directly, as neo_start_amount does.
uint64_t state_uint(QD_t *h, uint64_t key, uint64_t def) {
    uint64_t v = 0;
    return Q_hash_multi_u64_get_uint(h->driver_state, key, &v) ? v : def;
}

// Raised just before a continue or complete is sent, and by start_reply once the reader accepts a
// start.
void set_in_emv(QD_t *h) {
    Q_hash_multi_u64_insert_bool(h->driver_state, NEO_KEY_IN_EMV, true);
}

// Removes the key instead of storing false, so an absent key is the resting state.
void clear_in_emv(QD_t *h) {
    Q_hash_multi_u64_remove(h->driver_state, NEO_KEY_IN_EMV);
}

// No load data, a missing field and an empty field all come back as null, so callers need a single
// test.
const char *load_field(QD_t *h, uint64_t field) {
    const char *v = h->load != nullptr ? QD_load_get_emvfield(h->load, "", field, false) : nullptr;
    return v != nullptr && *v != '\0' ? v : nullptr;
}

void result_set(QD_t *h, const char *key, const char *value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value);
}

// Appends one built TLV (n is read after the builder set it); false when
// the builder failed.
bool append(Q_buf_t *out, uint8_t *tlv, const size_t &n) {
    if (tlv == nullptr) {
        return false;
    }
    Q_buf_add(out, tlv, n);
    Q_free(tlv);
    return true;
}

// Both tags use local time, from a single clock reading, so the date and time cannot fall on
// different sides of midnight. The tag argument is set before each step that can fail, which lets
// start_request name the culprit in its error.
bool date_time_tags(QD_t *h, Q_buf_t *out, std::string &tag, char *err, size_t errlen) {
    Q_tm_t tm{};
    tag = "9A";
    if (!Q_time_tolocal(Q_time(), &tm)) {
        std::snprintf(err, errlen, "Error retrieving current date");
        return false;
    }
    char date[8] = "", time[8] = "";
    // Exactly six characters are required, so a field that prints wider than two digits is refused
    // instead of sent. A year of 2025, month 3 and day 7 give 250307.
    if (std::snprintf(date, sizeof date, "%02d%02d%02d", tm.year % 100, tm.month, tm.day) != 6) {
        std::snprintf(err, errlen, "Error formatting current date");
        return false;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "  9A: %s", date);
    size_t n = 0;
    if (!append(out, neo_tlv_build_tlv_hex("9A", date, &n, err, errlen), n)) {
        return false;
    }
    tag = "9F21";
    if (std::snprintf(time, sizeof time, "%02d%02d%02d", tm.hour, tm.min, tm.sec) != 6) {
        std::snprintf(err, errlen, "Error formatting current time");
        return false;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "  9F21: %s", time);
    return append(out, neo_tlv_build_tlv_hex("9F21", time, &n, err, errlen), n);
}

// The start request's tags, in the reader's order.
bool start_tags(QD_t *h, uint32_t ifaces, Q_buf_t *out, std::string &tag, char *err, size_t errlen) {
    neo_data_t *d = neo_data(h);
    size_t n = 0;
    // Only the NEO2 protocol gets the date and time tags in its start request; they come first,
    // ahead of 9C.
    if (d->protocol == NEO_PROTO_NEO2 && !date_time_tags(h, out, tag, err, errlen)) {
        return false;
    }
    tag = "9C";
    // A missing key reads as 0, which cannot get past both tests below, since its low four bits
    // are zero.
    uint64_t type = state_uint(h, NEO_KEY_TRANTYPE, 0);
    if (type == QD_TRANTYPE_NONE) {
        std::snprintf(err, errlen, "Missing transaction type");
        return false;
    }
    // The low four bits must hold something: 0x10 is refused here, 0x12 passes.
    if ((type & 0x0F) == 0) {
        std::snprintf(err, errlen, "Unsupported transaction type");
        return false;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "  9C: %s", NEO_9C_PAYMENT);
    // The stored type only decides whether a start is allowed. Every type that passes sends this
    // same constant.
    if (!append(out, neo_tlv_build_tlv_hex("9C", NEO_9C_PAYMENT, &n, err, errlen), n)) {
        return false;
    }
    tag = "9F02";
    // This may be the placeholder rather than a real amount; neo_start_amount decides.
    uint64_t amount = neo_start_amount(h);
    QD_dev_log(h, QD_LOG_DEBUG, "  9F02: %llu", static_cast<unsigned long long>(amount));
    // 9F02 is a six-byte numeric field in EMV, so an amount of 1234 is written as 000000001234.
    if (!append(out, neo_tlv_build_tlv_num("9F02", amount, 6, &n, err, errlen), n)) {
        return false;
    }
    tag = "9F03";
    QD_dev_log(h, QD_LOG_DEBUG, "  9F03: 0");
    if (!append(out, neo_tlv_build_tlv_num("9F03", 0, 6, &n, err, errlen), n)) {
        return false;
    }
    if ((ifaces & QD_INTERFACE_CONTACT) != 0) {
        tag = "DFEE1A";
        // Tag names run together without separators: 4F, 57, 82 and so on, then two-byte ones such
        // as 5F24, and DFEE23 last. A new tag must be added as whole bytes or the names after it
        // shift.
        static const char list[] = "4F578284959A9B9C5F245F2A9F029F039F069F099F109F1A9F1E9F409F279F339F349F359"
                                   "F369F379F399F419F6EDFEE23";
        QD_dev_log(h, QD_LOG_DEBUG, "  DFEE1A: %s", list);
        if (!append(out, neo_tlv_build_tlv_hex("DFEE1A", list, &n, err, errlen), n)) {
            return false;
        }
    }
    // A contact-only start leaves this tag out altogether, so the contact bit below matters only
    // in a mix.
    if ((ifaces & (QD_INTERFACE_MSR | QD_INTERFACE_CONTACTLESS)) != 0 && d->protocol != NEO_PROTO_NEO1) {
        tag = "DFEF37";
        // One bit per interface: swipe, tap and chip together give 07, while swipe and chip
        // without tap give 05.
        uint8_t v = ((ifaces & QD_INTERFACE_MSR) != 0 ? 0x01 : 0) |
                    ((ifaces & QD_INTERFACE_CONTACTLESS) != 0 ? 0x02 : 0) |
                    ((ifaces & QD_INTERFACE_CONTACT) != 0 ? 0x04 : 0);
        QD_dev_log(h, QD_LOG_DEBUG, "  DFEF37: %02X", v);
        if (!append(out, neo_tlv_build_tlv_bin("DFEF37", &v, 1, &n, err, errlen), n)) {
            return false;
        }
    }
    if ((ifaces & (QD_INTERFACE_MSR | QD_INTERFACE_CONTACTLESS)) != 0 &&
        (d->protocol == NEO_PROTO_NEO2 || d->protocol == NEO_PROTO_AR3)) {
        tag = "DFEF3C";
        // The first byte singles out the VP5300, just as the first header byte of command 0x6010
        // does in start_request.
        uint8_t v[3] = {static_cast<uint8_t>(d->model == NEO_MODEL_VP5300 ? 0x01 : 0x00), 0x00, 0x60};
        QD_dev_log(h, QD_LOG_DEBUG, "  DFEF3C: %02X%02X%02X", v[0], v[1], v[2]);
        if (!append(out, neo_tlv_build_tlv_bin("DFEF3C", v, 3, &n, err, errlen), n)) {
            return false;
        }
    }
    return true;
}

// ---- reader status ----

int status_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Armed before sending, so the wait in status_reply is covered from the start.
    Q_event_timer_start(h->op_timer, NEO_TIMEOUT_DEFAULT);
    const uint8_t b = 0x20;
    return neo_send(h, 0x6014, &b, 1, "get reader status");
}

// Runs before the start request so that a card already in the slot can change the interfaces that
// start_request will read.
int status_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = neo_receive_strict(h, 0x60, &p.p, "get reader status");
    if (r == Q_SM_WAIT) {
        return r;
    }
    // Placed after the wait check: stopping the timer earlier would leave an unfinished wait
    // without a limit.
    Q_event_timer_stop(h->op_timer);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (p.len() == 0) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to get reader status: Response was empty");
        return Q_SM_ERROR;
    }
    // The status must be exactly one byte; a longer answer is refused rather than read in part.
    if (p.len() != 1) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to get reader status: Bad data");
        return Q_SM_ERROR;
    }
    // Either of two bits counts as seated, so 0x02, 0x04 and 0x06 match while 0x00 and 0x01 do
    // not.
    if ((p.data()[0] & 0x06) != 0) {
        QD_dev_log(h, QD_LOG_INFO, "Card is seated; starting contact-only transaction");
        // Only the contactless bit is dropped. Swipe stays on if it was enabled, whatever the log
        // line suggests.
        neo_disable_cless(h);
    } else {
        QD_dev_log(h, QD_LOG_INFO, "Card is not seated; using enabled interfaces");
    }
    return Q_SM_NEXT;
}

// ---- start ----

int start_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_data_t *d = neo_data(h);
    // Read afresh on each entry, because status_reply or the restart in start_reply may have
    // dropped contactless since.
    uint32_t ifaces = static_cast<uint32_t>(state_uint(h, NEO_KEY_INTERFACES, 0));
    if ((ifaces & QD_INTERFACE_CONTACTLESS) != 0) {
        Text limit{neo_get_cless_limit(h, nullptr)};
        uint64_t amount = state_uint(h, NEO_KEY_AMOUNT, 0);
        // An amount equal to the limit passes, and no limit text means no check. The stored amount
        // is used, not the placeholder, so an unknown amount counts as 0 here.
        if (limit.t != nullptr && static_cast<int64_t>(amount) > Q_atofi100(limit.t)) {
            result_set(h, "interface_disabled", "4");
            neo_log_error(h, QD_RESULT_CLESS_OVERLIMIT, "Amount exceeds contactless limit");
            return Q_SM_ERROR;
        }
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Building tags for card read:");
    uint64_t t = neo_start_timeout_s(h);
    // Owned by this function until neo_send_buf takes it over at the end, so the failure path must
    // destroy it.
    Q_buf_t *b = Q_buf_create(128);
    uint16_t cmd;
    // Contact without contactless gets its own command, even if swipe is also on. Every other mix,
    // such as contact with contactless or swipe alone, goes out as 0x0240, which has a shorter
    // header.
    if ((ifaces & QD_INTERFACE_CONTACT) != 0 && (ifaces & QD_INTERFACE_CONTACTLESS) == 0) {
        cmd = 0x6010;
        // The timeout goes out high byte first: 300 seconds become 01 2C.
        const uint8_t head[5] = {static_cast<uint8_t>(d->model == NEO_MODEL_VP5300 ? 0x01 : 0x00),
                                 static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0x00, 0x0A};
        Q_buf_add(b, head, sizeof head);
    } else {
        cmd = 0x0240;
        // This command has one byte for the timeout, so the value is capped first. A bare cast
        // would turn 300 seconds into 44.
        const uint8_t head =
            static_cast<uint8_t>(t > NEO_START_TIMEOUT_MAX_1B ? NEO_START_TIMEOUT_MAX_1B : t);
        Q_buf_add(b, &head, 1);
    }
    char err[256] = "";
    std::string tag;
    if (!start_tags(h, ifaces, b, tag, err, sizeof err)) {
        Q_buf_destroy(b);
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to start transaction: Error building tag %s: %s",
                      tag.c_str(), err);
        return Q_SM_ERROR;
    }
    // This timer must outlast the wait for the customer's card, since start_reply keeps it running
    // through acknowledgements and unrelated replies.
    Q_event_timer_start(h->op_timer, 150000);
    return neo_send_buf(h, cmd, b, "start transaction");
}

// Sorts the reader's answers to either start command: interim ones keep waiting, success and
// online requests have their tags read, 0xA3 loops back to START_REQUEST, and the rest end in an
// error.
int start_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint8_t cmd = 0, status = 0;
    neo_payload_t p;
    // No single command is asked for, because the reply may belong to 0x0240 or 0x6010. The check
    // on the high byte below does the filtering.
    int r = neo_receive(h, 0, &cmd, &status, &p.p, "start transaction");
    if (r != Q_SM_NEXT) {
        if (r != Q_SM_WAIT) {
            Q_event_timer_stop(h->op_timer);
        }
        return r;
    }
    // A reply to some other command is skipped, not treated as a failure; the timer is still
    // running.
    if (cmd != 0x02 && cmd != 0x60) {
        QD_dev_log(h, QD_LOG_DEBUG, "incorrect command: expected 0x02 or 0x60, received 0x%02X", cmd);
        return Q_SM_WAIT;
    }
    // An acknowledgement only says the request arrived. The real answer follows, so the timer is
    // left alone.
    if (status == 0x63) {
        QD_dev_log(h, QD_LOG_TRACE, "Received ACK");
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    if (status == 0x23) {
        // A tap that wants to go online: the framework learns it from "rfid"
        // and the chip data, so nothing more is set here.
        QD_dev_log(h, QD_LOG_DEBUG, "Contactless transaction: Online authorization requested");
        status = 0x00;
    }
    if (status == 0x00) {
        // Raised before the payload is looked at, so it stays up if reading fails early.
        // neo_start_read_tags removes it again for swipes and taps; for a chip it remains.
        set_in_emv(h);
        if (p.len() == 0) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to start transaction: No response from device");
            return Q_SM_ERROR;
        }
        return neo_start_read_tags(h, p.data(), p.len()) ? Q_SM_DONE : Q_SM_ERROR;
    }
    if (status == 0xA3) {
        // Without the contactless bit, the second pass through start_request skips the limit check
        // and picks 0x6010 if contact is enabled.
        neo_disable_cless(h);
        QD_dev_log(h, QD_LOG_INFO, "Restarting transaction as contact-only");
        *next = neo_emv_start::START_REQUEST;
        return Q_SM_NEXT;
    }
    // A refusal may still carry tags, and they are read for the result data. If that reading
    // fails, the outcome it left is kept instead of being replaced by the status text. The step
    // ends in an error either way.
    if (p.len() == 0 || neo_start_read_tags(h, p.data(), p.len())) {
        neo_log_error(h, neo_stat_to_result(0x02, status), "Failed to start transaction: %s (code %02X)",
                      neo_stat_to_string(h, 0x02, status), status);
    }
    return Q_SM_ERROR;
}

// Standard tags the reader leaves out of a chip reply, filled from the
// load data and the reply's own DF52.
void fill_missing(QD_t *h, Q_hash_dict_t *sd) {
    if (!Q_hash_dict_has(sd, "5F2A")) {
        const char *v = load_field(h, 3);
        if (v == nullptr) {
            QD_dev_log(h, QD_LOG_DEBUG, "Missing EMV Field for 5F2A");
        } else {
            std::string s = v;
            // The value is inserted as hex text, which needs whole bytes, so an odd length gets a
            // leading zero: 840 becomes 0840.
            if (s.size() % 2 != 0) {
                s.insert(0, 1, '0');
            }
            QD_dev_log(h, QD_LOG_DEBUG, "Adding 5F2A with data from Ordanel: %s", s.c_str());
            Q_hash_dict_insert(sd, "5F2A", s.c_str());
        }
    }
    const char *df52 = Q_hash_dict_get(sd, "DF52");
    if (!Q_hash_dict_has(sd, "9F34") && df52 != nullptr) {
        // Rebuilds the three-byte cardholder verification result from DF52. For example, "01"
        // becomes 1E0300, which is signature in EMV coding, and any value not listed becomes
        // 3F0000, no verification performed.
        const char *v = std::strcmp(df52, "00") == 0   ? "1F0302"
                        : std::strcmp(df52, "01") == 0 ? "1E0300"
                        : std::strcmp(df52, "02") == 0 ? "020300"
                        : std::strcmp(df52, "03") == 0 ? "040300"
                                                       : "3F0000";
        QD_dev_log(h, QD_LOG_DEBUG, "Adding 9F34 with reconstructed data: %s", v);
        Q_hash_dict_insert(sd, "9F34", v);
    }
    if (!Q_hash_dict_has(sd, "9F35")) {
        // Unlike 5F2A, this field is inserted as it stands, without padding.
        const char *v = load_field(h, 8);
        if (v == nullptr) {
            QD_dev_log(h, QD_LOG_DEBUG, "Missing EMV Field for 9F35");
        } else {
            QD_dev_log(h, QD_LOG_DEBUG, "Adding 9F35 with data from Ordanel: %s", v);
            Q_hash_dict_insert(sd, "9F35", v);
        }
    }
    // The application identifier is needed only to find the card brand, so the first of 9F06, 4F
    // and 84 that is present will do.
    const char *aid = Q_hash_dict_get(sd, "9F06");
    if (aid == nullptr) {
        aid = Q_hash_dict_get(sd, "4F");
    }
    if (aid == nullptr) {
        aid = Q_hash_dict_get(sd, "84");
    }
    if (!Q_hash_dict_has(sd, "9F53") && aid != nullptr && QD_icc_brand(aid) == 4) {
        // Starts empty, so if the generator writes nothing, no 9F53 is added.
        char code[8] = "";
        QD_icc_gen_9F53(h, code, sizeof code);
        if (code[0] != '\0') {
            QD_dev_log(h, QD_LOG_DEBUG, "Adding 9F53 with data from Ordanel: %s", code);
            Q_hash_dict_insert(sd, "9F53", code);
        }
    }
}

// The standard tags as hex text, "yes" for none; false when writing failed.
bool icc_text(const Q_hash_dict_t *sd, std::string &out, char *err, size_t errlen) {
    if (sd == nullptr || Q_hash_dict_count(sd) == 0) {
        out = "yes";
        return true;
    }
    Text t{neo_tlv_write_tlvs_hex(sd, nullptr, err, errlen)};
    if (t.t == nullptr) {
        return false;
    }
    out = t.t;
    return true;
}

// Reads a reply's attribution byte and tags (E1 unwrapped into them).
bool read_reply(QD_t *h, const uint8_t *data, size_t len, uint32_t *iface, bool *msd, Dict &sd, Dict &pd,
                const char *what) {
    *iface = neo_read_attribution(h, data[0], msd);
    Q_hash_dict_t *s = nullptr, *pr = nullptr;
    char err[256] = "";
    if (!neo_tlv_read_tlvs(h, data + 1, len - 1, &s, &pr, err, sizeof err)) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "%s%s", what, err);
        return false;
    }
    // Ownership passes to the caller's holders before E1 is opened, so an error in there still
    // releases both dictionaries.
    sd = dict(s);
    pd = dict(pr);
    const char *e1 = Q_hash_dict_get(sd.get(), "E1");
    if (e1 != nullptr) {
        QD_dev_log(h, QD_LOG_DEBUG, "/ Reading wrapper tag E1");
        std::string inner = e1;
        Q_hash_dict_t *s2 = nullptr, *p2 = nullptr;
        if (!neo_tlv_read_tlvs_hex(h, inner.c_str(), inner.size(), &s2, &p2, err, sizeof err)) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to start transaction: E1 read error: %s", err);
            return false;
        }
        Dict ds = dict(s2), dp = dict(p2);
        // The wrapper is dropped before its contents are merged; otherwise the same data would go
        // out twice in the chip text. Only one level is unwrapped.
        Q_hash_dict_remove(sd.get(), "E1");
        for (size_t i = 0; i < Q_hash_dict_count(ds.get()); ++i) {
            Q_hash_dict_insert(sd.get(), Q_hash_dict_key_at(ds.get(), i), Q_hash_dict_value_at(ds.get(), i));
        }
        // These must land in pd as well, because neo_check_result and the DFEE23 lookup search
        // only there.
        for (size_t i = 0; i < Q_hash_dict_count(dp.get()); ++i) {
            Q_hash_dict_insert(pd.get(), Q_hash_dict_key_at(dp.get(), i), Q_hash_dict_value_at(dp.get(), i));
        }
        QD_dev_log(h, QD_LOG_DEBUG, "\\ Finished reading wrapper tag E1");
    }
    return true;
}

// ---- continue and complete ----

int continue_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Raised before sending, so the flag is up even if the reader takes the command but its reply
    // never arrives.
    set_in_emv(h);
    Q_event_timer_start(h->op_timer, NEO_TIMEOUT_DEFAULT);
    const uint8_t b[3] = {0x00, 0x7F, 0x7F};
    return neo_send(h, 0x6011, b, sizeof b, "continue transaction");
}

// The continue and complete replies: the same checks with their own words.
int chip_reply(QD_t *h, bool complete) {
    const char *word = complete ? "complete" : "continue";
    uint8_t status = 0;
    neo_payload_t p;
    char what[64];
    std::snprintf(what, sizeof what, "%s transaction", word);
    // Both commands, 0x6011 and 0x6012, share the high byte 0x60, so one filter serves them.
    int r = neo_receive(h, 0x60, nullptr, &status, &p.p, what);
    if (r != Q_SM_NEXT) {
        if (r != Q_SM_WAIT) {
            Q_event_timer_stop(h->op_timer);
        }
        return r;
    }
    if (status == 0x63) {
        QD_dev_log(h, QD_LOG_TRACE, "Received ACK");
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    QD_result_t code = neo_stat_to_result(0x60, status);
    if (code != QD_RESULT_SUCCESS) {
        neo_log_error(h, code, "Failed to %s transaction: %s", word, neo_stat_to_string(h, 0x60, status));
        return Q_SM_ERROR;
    }
    if (p.len() == 0) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to %s transaction: response empty", word);
        return Q_SM_ERROR;
    }
    uint32_t iface = 0;
    bool msd = false;
    Dict sd = dict(), pd = dict();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "Failed to read %s tags: ", word);
    if (!read_reply(h, p.data(), p.len(), &iface, &msd, sd, pd, prefix)) {
        return Q_SM_ERROR;
    }
    std::string icc;
    char err[256] = "";
    if (!icc_text(sd.get(), icc, err, sizeof err)) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to write out %s tags: %s", word, err);
        return Q_SM_ERROR;
    }
    if (complete) {
        QD_icc_set(h, icc.c_str(), false);
    } else {
        // The start's tags, saved in h->info by neo_start_read_tags, are set first and the
        // continue tags after them. The pointer belongs to h->info, so it must be used before the
        // entry is removed. It is null when the start had no tags to save.
        const char *start = Q_hash_dict_get(h->info, "icc");
        if (start != nullptr) {
            QD_icc_set(h, start, false);
        }
        Q_hash_dict_remove(h->info, "icc");
        QD_icc_set(h, icc.c_str(), true);
    }
    uint16_t rc = 0;
    // Checked only after the chip data is set, so a declined payment still carries its tags.
    if (!neo_check_result(h, iface, pd.get(), &rc)) {
        return Q_SM_ERROR;
    }
    // On a continue, 0x0004 means the transaction is still open: it must go online and then be
    // completed, so the flag stays up. Any other accepted outcome, and every accepted complete,
    // ends it. An error return above leaves the flag raised.
    if (!complete && rc == 0x0004) {
        result_set(h, "needcomplete", "yes");
        result_set(h, "goonline", "yes");
    } else {
        clear_in_emv(h);
    }
    return Q_SM_DONE;
}

int continue_reply(void *arg, uint64_t *) {
    return chip_reply(dev(arg), false);
}

// Builds the final request in one of two shapes: a lone 00 byte when offline, or 01 followed by
// the tags from the stored host reply.
int complete_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    bool offline = false;
    Q_hash_multi_u64_get_bool(h->driver_state, NEO_KEY_OFFLINE, &offline);
    Q_buf_t *b = Q_buf_create(64);
    // Frees the buffer on each error return. The release at the end hands it to neo_send_buf
    // instead.
    std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)> keep(b, Q_buf_destroy);
    if (offline) {
        const uint8_t z = 0x00;
        Q_buf_add(b, &z, 1);
    } else {
        const char *icc = Q_hash_multi_u64_get_str_direct(h->driver_state, NEO_KEY_ICC);
        if (icc == nullptr || *icc == '\0') {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to complete transaction: Missing ICC data");
            return Q_SM_ERROR;
        }
        Q_hash_dict_t *s = nullptr, *pr = nullptr;
        char err[256] = "";
        if (!neo_tlv_read_tlvs_hex(h, icc, std::strlen(icc), &s, &pr, err, sizeof err)) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to complete transaction: %s", err);
            return Q_SM_ERROR;
        }
        Dict sd = dict(s), pd = dict(pr);
        const uint8_t one = 0x01;
        Q_buf_add(b, &one, 1);
        Bytes tlvs;
        // Only these four tags are passed on: in EMV, the issuer scripts 71 and 72, the response
        // code 8A and the issuer authentication data 91. Others in the host reply are left behind.
        tlvs.b = neo_tlv_write_tlvs_bin(sd.get(), "71|72|8A|91", &tlvs.n, err, sizeof err);
        if (tlvs.b == nullptr) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to complete transaction: %s", err);
            return Q_SM_ERROR;
        }
        Q_buf_add(b, tlvs.b, tlvs.n);
    }
    // Set only once the request is ready, so the errors above leave the flag as they found it.
    set_in_emv(h);
    Q_event_timer_start(h->op_timer, NEO_TIMEOUT_DEFAULT);
    return neo_send_buf(h, 0x6012, keep.release(), "complete transaction");
}

int complete_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    int r = chip_reply(h, true);
    // At this last step a plain decline is reported as the card's own. While still waiting,
    // h->result does not yet come from this reply, so it is left untouched.
    if (r != Q_SM_WAIT && h->result == QD_RESULT_DECLINE) {
        h->result = QD_RESULT_CARDDECLINE;
    }
    return r;
}

// ---- begin ----

bool continue_pre(void *arg, int *status, uint64_t *) {
    QD_t *h = dev(arg);
    // The request comes from neo_start_read_tags, which sets "needcontinue" for result code
    // 0x0010. Without it the begin machine ends as done and the continue step never runs.
    const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "needcontinue") : nullptr;
    if (v == nullptr || std::strcmp(v, "yes") != 0) {
        *status = Q_SM_DONE;
        return false;
    }
    // Removed because the continue now happens here; left in place, it would tell the caller to do
    // it again.
    Q_hash_dict_remove(h->result_dict, "needcontinue");
    return true;
}

} // namespace

extern "C" {

// The placeholder is used when no amount was stored, or when a stored 0 comes with quick removal.
// A stored 0 without quick removal is sent as a real 0.
uint64_t neo_start_amount(QD_t *h) {
    uint64_t amount = 0;
    bool stored = Q_hash_multi_u64_get_uint(h->driver_state, NEO_KEY_AMOUNT, &amount);
    bool quick = false;
    Q_hash_multi_u64_get_bool(h->driver_state, NEO_KEY_QUICK_REMOVE, &quick);
    return !stored || (quick && amount == 0) ? NEO_9F02_PLACEHOLDER : amount;
}

// Part seconds are dropped: 1500 ms gives 1 second. The default applies only when the key is
// missing.
uint64_t neo_start_timeout_s(QD_t *h) {
    uint64_t ms = 0;
    return Q_hash_multi_u64_get_uint(h->driver_state, NEO_KEY_TIMEOUT_MS, &ms) ? ms / 1000
                                                                               : NEO_START_TIMEOUT_DEFAULT_S;
}

// Changes the stored interfaces, so the effect lasts for later start requests too. The mask is
// widened to 64 bits before it is inverted, so no other bit of the stored value is lost.
void neo_disable_cless(QD_t *h) {
    uint64_t ifaces = state_uint(h, NEO_KEY_INTERFACES, 0);
    Q_hash_multi_u64_insert_uint(h->driver_state, NEO_KEY_INTERFACES,
                                 ifaces & ~uint64_t{QD_INTERFACE_CONTACTLESS});
    QD_emvstatus_update(h, 17);
}

// Decodes the start payload and then splits by interface: a swipe returns early with track data, a
// tap is settled at once, and a chip may ask for a continue.
bool neo_start_read_tags(QD_t *h, const uint8_t *data, size_t len) {
    if (data == nullptr || len == 0) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to start transaction: No response from device");
        return false;
    }
    uint32_t iface = 0;
    bool msd = false;
    Dict sd = dict(), pd = dict();
    if (!read_reply(h, data, len, &iface, &msd, sd, pd, "Failed to start transaction: Tag read error: ")) {
        return false;
    }
    uint16_t rc = 0;
    // The verdict is held back rather than returned at once, because the branches below must first
    // clear the flag and record the interface even for a refused card.
    bool ok = neo_check_result(h, iface, pd.get(), &rc);
    if (iface == QD_INTERFACE_MSR) {
        clear_in_emv(h);
        if (!ok) {
            return false;
        }
        const char *rec = Q_hash_dict_get(pd.get(), "DFEE23");
        if (rec == nullptr) {
            neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Missing trackdata from swipe");
            return false;
        }
        char err[256] = "";
        Text t{neo_msr_read(h, rec, err, sizeof err)};
        if (t.t == nullptr) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to read trackdata: %s", err);
            return false;
        }
        // A '|' in the text decides which key it is stored under, so callers can tell the two
        // forms apart.
        result_set(h, std::strchr(t.t, '|') != nullptr ? "e_trackdata" : "trackdata", t.t);
        // Card data, so it goes through the secret-freeing call. The pointer is then nulled to
        // stop Text from freeing it a second time.
        Q_free_secret(t.t, static_cast<size_t>(-1));
        t.t = nullptr;
        return true;
    }
    if (ok) {
        fill_missing(h, sd.get());
    }
    if (iface == QD_INTERFACE_CONTACTLESS) {
        // A tap has no continue or complete step, so the transaction is over whatever the verdict.
        clear_in_emv(h);
        result_set(h, "rfid", "yes");
        if (msd) {
            // The refused card's chip data is cleared in both places, so nothing from an earlier
            // step is left in the result.
            QD_icc_set(h, nullptr, false);
            Q_hash_dict_remove(h->info, "icc");
            neo_log_error(h, QD_RESULT_UNSUPPORTEDCARD, "MSD Contactless cards not supported");
            return false;
        }
    }
    if (ok) {
        std::string icc;
        char err[256] = "";
        if (!icc_text(sd.get(), icc, err, sizeof err)) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to start transaction: Tag write error: %s", err);
            return false;
        }
        if (icc != "yes") {
            // Kept for chip_reply, which sets it again ahead of the continue tags. The bare "yes"
            // is not saved because it holds no tags.
            Q_hash_dict_insert(h->info, "icc", icc.c_str());
        }
        QD_icc_set(h, icc.c_str(), true);
    }
    if (rc == 0x0010) {
        // Picked up by continue_pre. It has an effect in the begin flow only if this function also
        // returns true, since false ends the start in an error.
        result_set(h, "needcontinue", "yes");
    }
    return ok;
}

// Gives the caller a machine of its own, which the caller must destroy after attaching it, as the
// three builders below do.
Q_state_machine_t *neo_flow_emv_cancel_cleanup(void) {
    Q_state_machine_t *cm = machine("Clean up", neo_emv_cancel_cleanup::name, Q_SM_FLAG_FLOW);
    add_cleanup_sub(cm, neo_emv_cancel_cleanup::CANCEL, "Clean up EMV transaction", neo_flow_emv_cancel());
    return cm;
}

Q_state_machine_t *neo_flow_emv_start(void) {
    Q_state_machine_t *m = machine("EMV start", neo_emv_start::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    // The status exchange is a sub-machine inside READER_STATUS, sharing one set of state names
    // and numbers with its parent.
    Q_state_machine_t *rs = machine("Reader Status", neo_emv_start::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK,
                                    neo_emv_start::READER_STATUS);
    add_coded(rs, neo_emv_start::STATUS_REQUEST, "Request reader status", status_request);
    add_coded(rs, neo_emv_start::STATUS_REPLY, "Receive reader status", status_reply);
    add_sub_coded(m, neo_emv_start::READER_STATUS, "Get reader status", rs);
    Q_state_machine_t *cm = neo_flow_emv_cancel_cleanup();
    // The clean-up hangs on the start request, not on the status query, because no transaction can
    // be open before this step.
    add_coded(m, neo_emv_start::START_REQUEST, "Start EMV transaction", start_request, cm);
    Q_state_machine_destroy(cm);
    add_coded(m, neo_emv_start::START_REPLY, "Receive start response", start_reply);
    return m;
}

// Usable alone or as the second half of begin. The clean-up is attached to the request because the
// transaction is already open on entry.
Q_state_machine_t *neo_flow_emv_continue(void) {
    Q_state_machine_t *m = machine("EMV continue", neo_emv_finish::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    Q_state_machine_t *cm = neo_flow_emv_cancel_cleanup();
    add_coded(m, neo_emv_finish::REQUEST, "Continue EMV transaction", continue_request, cm);
    Q_state_machine_destroy(cm);
    add_coded(m, neo_emv_finish::REPLY, "Receive responses", continue_reply);
    return m;
}

// Meant to follow a continue that reported "needcomplete". It shares its states with the continue
// machine and differs in its handlers.
Q_state_machine_t *neo_flow_emv_complete(void) {
    Q_state_machine_t *m = machine("EMV complete", neo_emv_finish::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    Q_state_machine_t *cm = neo_flow_emv_cancel_cleanup();
    add_coded(m, neo_emv_finish::REQUEST, "Complete EMV transaction", complete_request, cm);
    Q_state_machine_destroy(cm);
    add_coded(m, neo_emv_finish::REPLY, "Receive responses", complete_reply);
    return m;
}

// The start machine must finish before continue_pre is asked, since its reply decides whether the
// second step runs. No clean-up is added here because both sub-machines bring their own.
Q_state_machine_t *neo_flow_emv_begin(void) {
    Q_state_machine_t *m = machine("EMV begin", neo_emv_begin::name, Q_SM_FLAG_FLOW);
    add_sub_coded(m, neo_emv_begin::START, "Start payment", neo_flow_emv_start());
    add_sub_coded(m, neo_emv_begin::CONTINUE, "Continue payment", neo_flow_emv_continue(), continue_pre);
    return m;
}

} // extern "C"
