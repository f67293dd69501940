// The CROS prompt flows: a message on the reader's screen with or without
// a yes/no answer, an amount (or tip amount) keyed by the customer, and a
// choice among three tip percentages.  Each keeps the command it sent in
// key 8 so that a cancel stops that command.
#include "cros/cros_int.h"

#include <corlane/sm.h>
#include <telvar/tlv.h>

#include <string>

namespace {

using qd::cros::bcd;
using qd::cros::dev;
using qd::cros::flag;
using qd::cros::hex;
using qd::cros::sm_checked;
using qd::cros::SM_FLAGS;
using qd::cros::st;
using qd::cros::tlv;
using qd::kit::add_coded;
using qd::kit::machine;

// Only the display machine is created with this flag alone; the two entry machines take the shared
// SM_FLAGS instead.
constexpr uint32_t SM_DISPLAY_FLAGS = Q_SM_FLAG_FLOW;

// The states of the display machine.
#define CROS_DISPLAY_STATES(S)                                                                               \
    S(SEND, 1)                                                                                               \
    S(ACK, 2)                                                                                                \
    S(CONFIRMATION, 5)                                                                                       \
    S(CONFIRMATION_ACK, 6)                                                                                   \
    S(RESET_CANCEL, 7)
// The values 3 and 4 are not used. The exchange is 0x8134 out, 0x0135 and 0x0136 in, then 0x8137
// out.
Q_SM_STATES(cros_display, CROS_DISPLAY_STATES)
#undef CROS_DISPLAY_STATES

// The states of the amount input and amount selection machines.
#define CROS_ENTRY_STATES(S)                                                                                 \
    S(CLEAR, 1)                                                                                              \
    S(CLEAR_RECEIVE, 2)                                                                                      \
    S(REQUEST, 3)                                                                                            \
    S(ACK, 4)                                                                                                \
    S(RECEIVE, 5)                                                                                            \
    S(RESET_CANCEL, 6)
Q_SM_STATES(cros_entry, CROS_ENTRY_STATES)
#undef CROS_ENTRY_STATES
constexpr uint64_t DISPLAY_MS = 2000;
// Used twice for a yes/no question: as whole seconds in the request (150) and, with the grace
// added, as the length of the overall timer.
constexpr uint64_t CONFIRM_DISPLAY_MS = 150000;
// The reader answers a display a little after its own display time ends.
constexpr uint64_t DISPLAY_GRACE_MS = 3000;
// The 150 s the reader is given in DF65 plus 3 s, so the reader's own time-out can arrive before
// the overall timer ends the flow. Change it together with the two arrays below.
constexpr uint64_t ENTRY_MS = 153000;
// How long the customer has to key an amount or pick a tip: 150 s, which
// the reader reads as BCD digits in an input request and as a binary
// count in a selection request.
constexpr uint8_t INPUT_DF65[] = {0x01, 0x50};
// 0x0096 is 9 * 16 + 6 = 150, the same time as the digits 01 50 above.
constexpr uint8_t SELECT_DF65[] = {0x00, 0x96};
// Values of DF851E, which tells the reader what kind of entry a 0x8202 request wants. Both input
// and selection use that command, so this byte sets them apart.
constexpr int ENTRY_AMOUNT = 0, ENTRY_TIP = 3, ENTRY_SELECT = 5;

// An absent key and a stored zero both come back as 0. input_request relies on this to detect a
// missing type, and select_request sends an absent amount as zero.
uint64_t number(QD_t *h, uint64_t key) {
    uint64_t v = 0;
    return Q_hash_multi_u64_get_uint(st(h), key, &v) ? v : 0;
}

// Does nothing when the device data or its timer is missing. The callers run it after a good
// acknowledgement, so the time counts from when the reader accepted the request.
void start_overall(QD_t *h, uint64_t ms) {
    QD_cros_t *d = QD_dev_cros_data(h);
    if (d != nullptr && d->overall_timer != nullptr) {
        Q_event_timer_start(d->overall_timer, ms);
    }
}

// The explicit length matters: SELECT_DF65 begins with a zero byte, and building the string from a
// plain C string would stop there.
std::string bytes(const uint8_t *b, size_t n) {
    return std::string(reinterpret_cast<const char *>(b), n);
}

// The tags of a reply, flat; an empty set when it has none or they do not parse.
struct Tags {
    Q_hash_dict_t *set = nullptr;
    // Takes over the parser and destroys it once the body is copied out as hex text, so the caller
    // must not touch or free it afterwards. A null parser is read as an empty body.
    explicit Tags(Q_parser_t *p) {
        std::string x = p != nullptr ? hex(Q_parser_data(p), Q_parser_len(p)) : "";
        set = Q_tlv_parse_tlv(x.c_str(), nullptr, 0, 0);
        Q_parser_destroy(p);
    }
    ~Tags() { Q_hash_dict_destroy(set); }
    // The destructor destroys the set, so a copy would lead to the same set being destroyed twice.
    Tags(const Tags &) = delete;
    Tags &operator=(const Tags &) = delete;
    // Gives the value as hex text, or null when there is no set or no such tag. Callers don't free
    // it and should finish with it while the Tags object lives.
    const char *raw(const char *tag) const {
        return set != nullptr ? Q_tlv_tag_get_data_raw(set, tag) : nullptr;
    }
    // The first byte of the tag's value, or def without one.
    int byte(const char *tag, int def) const {
        std::string b;
        const char *x = raw(tag);
        // The cast keeps bytes from 0x80 up positive. Bad hex and an empty value give def too, so
        // callers pass a def that means failure: byte("DE", 1) makes a missing status a refusal.
        return x != nullptr && qd::cros::unhex(x, b) && !b.empty() ? static_cast<uint8_t>(b[0]) : def;
    }
    // A BCD amount as a decimal number without leading zeros; empty when
    // absent or not BCD.
    std::string decimal(const char *tag) const {
        const char *x = raw(tag);
        if (x == nullptr || *x == '\0') {
            return "";
        }
        // The hex text of a BCD value already is its decimal digits: the bytes 00 00 00 00 12 34
        // read "000000001234" and come out as "1234". A digit from A to F means the value is not
        // BCD.
        std::string s = x;
        if (s.find_first_not_of("0123456789") != std::string::npos) {
            return "";
        }
        // An amount of all zeros gives "0" rather than an empty string, so callers can tell a zero
        // amount from a missing one.
        size_t nz = s.find_first_not_of('0');
        return nz == std::string::npos ? "0" : s.substr(nz);
    }
};

// What the amount and selection requests share: currency exponent 2, US dollars.
std::string currency() {
    return tlv("5F36", std::string(1, '\x02')) + tlv("5F2A", std::string("\x08\x40", 2));
}

// Records the command before sending it, so a cancel that comes during the send already finds it.
// The clear and acknowledgement messages bypass this function and leave the recorded command as it
// was.
int send_prompt(QD_t *h, uint64_t *next, uint32_t cmd, const std::string &body, const char *name) {
    QD_cros_set_cancel_cmd(h, cmd);
    return QD_cros_send(h, next, cmd, body.data(), body.size(), CROS_DEFAULT_TIMEOUT, name);
}

// ---- display message ----

int display_send(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // A missing or empty text ends the flow here, before a cancel command is recorded or anything
    // is sent.
    const char *text = Q_hash_multi_u64_get_str_direct(st(h), CROS_TEXT);
    if (text == nullptr || *text == '\0') {
        QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "Missing message to display");
        return Q_SM_ERROR;
    }
    // This flag sets both the display time and the DF8523 byte. display_ack reads it again to size
    // the timer, so it must not change between the two states.
    bool confirm = flag(h, CROS_CONFIRM);
    uint64_t ms = confirm ? CONFIRM_DISPLAY_MS : DISPLAY_MS;
    // DF8521 holds whole seconds as two BCD bytes: 2000 ms goes out as 00 02 and 150000 ms as 01
    // 50.
    std::string body = tlv("DF8522", text) + tlv("DF8523", std::string(1, confirm ? '\x01' : '\x00')) +
                       tlv("DF8521", bcd(ms / 1000, 2));
    return send_prompt(h, next, 0x8134, body, "Host Request Display Message");
}

int display_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive_expected_ex(h, next, 0x0135, 2, &p, "display ack");
    // Waiting must leave before the failure branch below, which would otherwise turn an answer
    // that has not come yet into CANNOT RUN.
    if (r == Q_SM_WAIT) {
        return r;
    }
    // The temporary Tags object takes the parser and frees it at the end of this condition. A
    // reply without DE counts as refused, because the default is 1.
    if (r == Q_SM_NEXT && Tags(p).byte("DE", 1) != 0) {
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "display failed, bad request");
        r = Q_SM_ERROR;
    }
    // Failed receives and refused requests both end up here, and the result code set earlier is
    // replaced, so the caller sees one code for a display that did not start.
    if (r != Q_SM_NEXT) {
        QD_dev_log(h, QD_LOG_DEBUG, "Changing result code to CANNOT RUN");
        h->result = QD_RESULT_CANNOTRUN;
        return Q_SM_ERROR;
    }
    // A plain message gives 2000 + 3000 = 5000 ms, a question 150000 + 3000 = 153000 ms.
    start_overall(h, (flag(h, CROS_CONFIRM) ? CONFIRM_DISPLAY_MS : DISPLAY_MS) + DISPLAY_GRACE_MS);
    return Q_SM_NEXT;
}

int display_confirmation(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive_expected_ex(h, next, 0x0136, 1, &p, "Device Return Confirmation");
    if (r != Q_SM_NEXT) {
        return r;
    }
    // From here t owns the parser, so each return below frees it.
    Tags t(p);
    if (t.byte("DE", 1) != 0) {
        QD_cros_log_error(h, QD_RESULT_CANNOTRUN, "confirmation failed, bad response");
        return Q_SM_ERROR;
    }
    // A reply without DF8524 is read as 1, the answer no, so a missing answer is not taken for
    // consent.
    switch (t.byte("DF8524", 1)) {
    case 0:
        Q_hash_dict_insert(qd::result_dict(h), "confirmed", "yes");
        return Q_SM_NEXT;
    case 1:
        Q_hash_dict_insert(qd::result_dict(h), "confirmed", "no");
        return Q_SM_NEXT;
    // Ends well but writes no "confirmed" entry, so the result holds neither yes nor no.
    case 3:
        return Q_SM_NEXT;
    case 2:
        QD_cros_log_error(h, QD_RESULT_CANNOTRUN, "Timeout waiting for input");
        return Q_SM_ERROR;
    default:
        QD_cros_log_error(h, QD_RESULT_CANNOTRUN, "Unknown input");
        return Q_SM_ERROR;
    }
}

// Reached after display_confirmation has accepted the 0x0136 reply. It has no body, and its
// time-out argument is 0 where the requests pass CROS_DEFAULT_TIMEOUT.
int display_confirmation_ack(void *arg, uint64_t *next) {
    return QD_cros_send(dev(arg), next, 0x8137, nullptr, 0, 0, "Device Return Confirmation ACK");
}

// ---- amount input and tip selection ----

int entry_clear(void *arg, uint64_t *next) {
    // One ready-made tag: DF59, length 2, value 81 34. The value is the command display_send uses,
    // so the message asks the reader to drop a displayed message before the entry request goes
    // out.
    static const uint8_t body[] = {0xDF, 0x59, 0x02, 0x81, 0x34};
    return QD_cros_send(dev(arg), next, 0x8010, body, sizeof body, CROS_DEFAULT_TIMEOUT, "Cancel Process");
}

// Neither the command nor the body of the reply is looked at; the result of the receive alone
// decides whether the flow goes on to the request.
int entry_clear_receive(void *arg, uint64_t *next) {
    uint32_t cmd = 0;
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive(dev(arg), next, &cmd, &p, true, "Cancel Process Response");
    Q_parser_destroy(p);
    return r;
}

int input_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // number() gives 0 for an absent type, which is why 0 is reported as missing and other
    // unsupported values as invalid.
    uint64_t type = number(h, CROS_INPUT_TYPE);
    if (type == 0) {
        QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "Missing input type");
        return Q_SM_ERROR;
    }
    if (type != 4 && type != 6) {
        QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "Invalid input type");
        return Q_SM_ERROR;
    }
    // Type 4 sends DF851E as 0, an amount, and type 6 sends it as 3, a tip.
    std::string body =
        tlv("DF851E", std::string(1, static_cast<char>(type == 4 ? ENTRY_AMOUNT : ENTRY_TIP))) + currency() +
        tlv("DF65", bytes(INPUT_DF65, sizeof INPUT_DF65));
    return send_prompt(h, next, 0x8202, body, "Host Request Input");
}

int select_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // The list stays owned by the state table; it is only read here. A missing list counts as zero
    // options and fails the check below.
    auto *choices = static_cast<const Q_list_u64_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), CROS_CHOICES));
    size_t n = choices != nullptr ? Q_list_u64_count(choices) : 0;
    if (n != 3) {
        QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "Must specify 3 tip options (have %zu)", n);
        return Q_SM_ERROR;
    }
    // The amount goes out as six BCD bytes. The body is sent only after all three options pass, so
    // a bad one leaves the reader without a request.
    std::string body = tlv("DF851E", std::string(1, static_cast<char>(ENTRY_SELECT))) +
                       tlv("9F02", bcd(number(h, CROS_AMOUNT), 6));
    static const char *const tags[] = {"DF8542", "DF8543", "DF8544"};
    for (size_t i = 0; i < 3; ++i) {
        // Starting from 0 means an option that could not be read fails the range check below.
        uint64_t pct = 0;
        Q_list_u64_get(choices, i, &pct);
        if (pct < 1 || pct > 99) {
            QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "Options must be between 1%% and 99%%");
            return Q_SM_ERROR;
        }
        // Percentages are sent in hundredths: 15 becomes 1500, in six BCD bytes 00 00 00 00 15 00.
        body += tlv(tags[i], bcd(pct * 100, 6));
    }
    body += currency() + tlv("DF65", bytes(SELECT_DF65, sizeof SELECT_DF65));
    return send_prompt(h, next, 0x8202, body, "Host Request Selection");
}

// The reader's acknowledgement of an input or selection request.
int entry_ack(QD_t *h, uint64_t *next, const char *name, const char *failure) {
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive_expected_ex(h, next, 0x0203, 1, &p, name);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The temporary Tags object frees the parser here. A missing DE counts as a refusal.
    if (Tags(p).byte("DE", 1) != 0) {
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "%s", failure);
        return Q_SM_ERROR;
    }
    // Started only now, so the time spent clearing the display and sending the request is not
    // taken from the customer.
    start_overall(h, ENTRY_MS);
    return Q_SM_NEXT;
}

int input_ack(void *arg, uint64_t *next) {
    return entry_ack(dev(arg), next, "input ACK", "input request failed, bad request");
}

int select_ack(void *arg, uint64_t *next) {
    return entry_ack(dev(arg), next, "Host Request Selection ACK", "selection request failed, bad request");
}

// The customer's answer: its tags, once acknowledged; NULL while waiting
// or on error (r tells).
int entry_answer(QD_t *h, uint64_t *next, const char *name, const char *ack_name, Q_parser_t **p) {
    // On success the parser passes to the caller, and both callers hand it straight to a Tags
    // object that frees it.
    int r = QD_cros_receive_expected_ex(h, next, 0x0204, 1, p, name);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The acknowledgement goes out before the entry status is read, so a cancelled or timed-out
    // entry is acknowledged too.
    r = QD_cros_send(h, next, 0x8205, nullptr, 0, 0, ack_name);
    // The callers return at once on anything but Q_SM_NEXT, so the answer has to be freed here or
    // it would leak.
    if (r != Q_SM_NEXT) {
        Q_parser_destroy(*p);
        *p = nullptr;
    }
    return r;
}

// The reader's entry status: 0 goes on, the others end with their code.
int entry_status(QD_t *h, int status, const char *failure) {
    switch (status) {
    case 0:
        return Q_SM_NEXT;
    case 1:
        QD_cros_log_error(h, QD_RESULT_CANCEL, "Canceled");
        return Q_SM_ERROR;
    case 2:
        QD_cros_log_error(h, QD_RESULT_TIMEOUT, "Timeout");
        return Q_SM_ERROR;
    default:
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "%s", failure);
        return Q_SM_ERROR;
    }
}

int input_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = entry_answer(h, next, "input", "Device Return Input ACK", &p);
    if (r != Q_SM_NEXT) {
        return r;
    }
    Tags t(p);
    // 9F02 is preferred and DF861F is the fallback. A zero in 9F02 gives "0", which is not empty,
    // so it does not trigger the fallback.
    std::string value = t.decimal("9F02");
    if (value.empty()) {
        value = t.decimal("DF861F");
    }
    Q_hash_dict_t *res = qd::result_dict(h);
    // Stored before the status is checked, so a keyed value stays under "input" even when the
    // entry then ends in an error.
    if (!value.empty()) {
        Q_hash_dict_insert(res, "input", value.c_str());
    }
    // Without DF53 the default of 1 ends the flow as cancelled.
    r = entry_status(h, t.byte("DF53", 1), "input failed, bad response");
    // With CROS_INPUT set, a good entry moves from "input" to "amount", so the result carries it
    // under one name only.
    if (r == Q_SM_NEXT && flag(h, CROS_INPUT) && !value.empty()) {
        Q_hash_dict_insert(res, "amount", value.c_str());
        Q_hash_dict_remove(res, "input");
    }
    return r;
}

int select_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = entry_answer(h, next, "Device Return Selection", "Device Return Selection ACK", &p);
    if (r != Q_SM_NEXT) {
        return r;
    }
    Tags t(p);
    std::string value = t.decimal("DF861F");
    if (!value.empty()) {
        Q_hash_dict_insert(qd::result_dict(h), "amount", value.c_str());
    }
    // Without DF53 the default of 255 falls to the general failure, unlike input_receive, where a
    // missing status means cancelled.
    return entry_status(h, t.byte("DF53", 255), "selection failed, bad response");
}

} // namespace

extern "C" {

// The && chain stops adding states at the first failure, and sm_checked gets the outcome with the
// machine. The last state clears the cancel command that display_send recorded.
Q_state_machine_t *QD_cros_flow_display_message(void) {
    Q_state_machine_t *m = machine("display message", cros_display::name, SM_DISPLAY_FLAGS);
    bool ok =
        add_coded(m, cros_display::SEND, "displaying message", display_send) &&
        add_coded(m, cros_display::ACK, "receiving display ack", display_ack) &&
        add_coded(m, cros_display::CONFIRMATION, "receiving confirmation", display_confirmation) &&
        add_coded(m, cros_display::CONFIRMATION_ACK, "sending confirmation ack", display_confirmation_ack) &&
        add_coded(m, cros_display::RESET_CANCEL, "reset cancel command", QD_cros_state_reset_cancel);
    return sm_checked(m, ok);
}

// The display is cleared, and the reply to that received, before the request. The request then
// records 0x8202 as the command to cancel.
Q_state_machine_t *QD_cros_flow_input_amount(void) {
    Q_state_machine_t *m = machine("input amount", cros_entry::name, SM_FLAGS);
    bool ok = add_coded(m, cros_entry::CLEAR, "clearing display", entry_clear) &&
              add_coded(m, cros_entry::CLEAR_RECEIVE, "receiving clear", entry_clear_receive) &&
              add_coded(m, cros_entry::REQUEST, "requesting input", input_request) &&
              add_coded(m, cros_entry::ACK, "receiving input ACK", input_ack) &&
              add_coded(m, cros_entry::RECEIVE, "receiving input", input_receive) &&
              add_coded(m, cros_entry::RESET_CANCEL, "reset cancel command", QD_cros_state_reset_cancel);
    return sm_checked(m, ok);
}

// Shares the state numbers and names of the input machine, as well as its clear handlers; only the
// REQUEST, ACK and RECEIVE handlers differ.
Q_state_machine_t *QD_cros_flow_select_amount(void) {
    Q_state_machine_t *m = machine("select amount", cros_entry::name, SM_FLAGS);
    bool ok = add_coded(m, cros_entry::CLEAR, "clearing display", entry_clear) &&
              add_coded(m, cros_entry::CLEAR_RECEIVE, "receiving clear", entry_clear_receive) &&
              add_coded(m, cros_entry::REQUEST, "requesting select", select_request) &&
              add_coded(m, cros_entry::ACK, "receiving select ACK", select_ack) &&
              add_coded(m, cros_entry::RECEIVE, "receiving select", select_receive) &&
              add_coded(m, cros_entry::RESET_CANCEL, "reset cancel command", QD_cros_state_reset_cancel);
    return sm_checked(m, ok);
}

} // extern "C"
