// The card side of a payment on a PAX terminal: the card read ("A50",
// answered by "A51": swipe, chip, contactless or keyed, with the quick-chip
// setting "A04" first when the card may leave early), the chip's online step
// ("A40"/"A41") and the payment begin that runs both in one operation.  The
// terminal's EMV kernel does the card work; the driver turns its answers
// into the result's card data.
#include "pax/pax_int.h"

#include <corlane/text.h>
#include <telvar/tlv.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using qd::kit::add;
using qd::kit::add_sub;

// The states of the payment-start machine.
#define PAX_PAYMENT_START_STATES(S)                                                                          \
    S(CLEAR_SCREEN, 1)                                                                                       \
    S(QC_SEND, 2)                                                                                            \
    S(QC_PROCESS, 3)                                                                                         \
    S(READ_SEND, 4)                                                                                          \
    S(READ_PROCESS, 5)                                                                                       \
    S(PIN, 6)                                                                                                \
    S(FINALIZE, 7)
// Drives the card side of a payment as nested state machines: begin runs start, which reads the
// card, and then continue, which takes a chip card through its online step. The machines share the
// device's state table and its result: start leaves the chip data under PAX_ICC, the contactless
// flag under PAX_CLESS and the account under PAX_PIN_ACCOUNT for later steps. A request is split
// into a send state and a process state, which returns Q_SM_WAIT until the answer has come. The
// "needcontinue" entry of the result carries the decision from start to begin, which removes it
// again. Answers are read field by field in a fixed order, so unused fields must still be skipped.
Q_SM_STATES(pax_payment_start, PAX_PAYMENT_START_STATES)
#undef PAX_PAYMENT_START_STATES

// The states of the payment-continue machine.
#define PAX_PAYMENT_CONTINUE_STATES(S)                                                                       \
    S(START, 1)                                                                                              \
    S(CONTINUE_TYPE, 2)                                                                                      \
    S(SEND, 3)                                                                                               \
    S(PROCESS, 4)
Q_SM_STATES(pax_payment_continue, PAX_PAYMENT_CONTINUE_STATES)
#undef PAX_PAYMENT_CONTINUE_STATES

// The states of the begin-payment machine.
#define PAX_PAYMENT_BEGIN_STATES(S)                                                                          \
    S(START, 1)                                                                                              \
    S(CONTINUE, 2)
Q_SM_STATES(pax_payment_begin, PAX_PAYMENT_BEGIN_STATES)
#undef PAX_PAYMENT_BEGIN_STATES

constexpr uint64_t CARD_READ_TIMEOUT_MS = 600000;
constexpr uint64_t CONTINUE_TIMEOUT_MS = 150000;
constexpr uint64_t AMOUNT_LIMIT = 100000000; // cents: the terminal takes eight digits
// Upper bounds in characters. A longer field is cut to its bound and the flow goes on; it is not
// treated as an error.
constexpr size_t TRACK_MAX = 2048, ENC_MAX = 256, ACCOUNT_MAX = 128, ICC_MAX = 2048, PIN_MAX = 32;

// Entry modes of the card read answer.
enum EntryMode : uint64_t { ENTRY_KEYED = 0, ENTRY_CLESS = 2, ENTRY_CHIP = 4, ENTRY_FALLBACK = 5 };
// Keyed verify bits of key 25.
constexpr uint64_t VERIFY_EXP = 1, VERIFY_CVV = 2, VERIFY_ZIP = 4;
// Decisions: the card's decision of the read, and the online step's "go
// online".
constexpr uint64_t CARD_ACCEPTS = 2, GO_ONLINE = 2;
// Load field of an AID: the terminal sends the continue with the option
// that this field turns on; the terminal type of the load's terminal table.
constexpr uint64_t FIELD_CONTINUE_OPTION = 29, FIELD_TERMTYPE = 8;

// Gives "" for a key that is not set, so callers can test the first character or hand the text on
// without a null check.
const char *str_key(QD_t *h, uint64_t key) {
    const char *v = Q_hash_multi_u64_get_str_direct(paxd::st(h), key);
    return v != nullptr ? v : "";
}

// An absent key counts as no match. The comparison is exact, so it serves the "yes" markers that
// the card read puts into the result.
bool result_is(QD_t *h, const char *key, const char *value) {
    const char *v = Q_hash_dict_get(qd::result_dict(h), key);
    return v != nullptr && std::string(v) == value;
}

void drop(QD_t *h, const char *key) {
    Q_hash_dict_remove(qd::result_dict(h), key);
}

// The next field, cut to max characters.
std::string field(Q_parser_t *p, size_t max, bool *found = nullptr) {
    std::string f = paxd::take_field(p, found);
    if (f.size() > max) {
        // Shortening a string leaves the cut bytes in its buffer, so they are wiped first. A field
        // of 300 characters with max 256 has its last 44 wiped.
        OPENSSL_cleanse(f.data() + max, f.size() - max);
        f.resize(max);
    }
    return f;
}

// Moves the parser past n fields whose content is not used. The count has to match the answer's
// layout exactly, as one field too few or too many shifts everything read after it. The text is
// wiped because these answers carry card data.
void skip(Q_parser_t *p, int n) {
    for (int i = 0; i < n; ++i) {
        std::string f = paxd::take_field(p, nullptr);
        OPENSSL_cleanse(f.data(), f.size());
    }
}

// An unsigned field; false when it is absent or not a number.
bool number(Q_parser_t *p, uint64_t *out) {
    bool found = false;
    std::string f = paxd::take_field(p, &found);
    // The field is consumed even when the result is false, so a caller that tolerates a missing
    // number still finds the next field in its place.
    return found && !f.empty() && Q_str_to_uint64(f.c_str(), out);
}

// The sub-flow's end is the state's: done goes on, an error ends the flow.
int end_with(void *, int sub_status, uint64_t *) {
    // next is left alone, so the machine goes on to the state declared after this one: from PIN to
    // FINALIZE, and in the begin machine from START to CONTINUE.
    return sub_status == Q_SM_DONE ? Q_SM_NEXT : Q_SM_ERROR;
}

// The transaction type as the card read names it; false for type 0.
bool type_code(uint64_t type, std::string &code) {
    switch (type) {
    case QD_TRANTYPE_NONE:
        return false;
    case QD_TRANTYPE_REFUND:
        code = "02";
        break;
    case QD_TRANTYPE_VERIFICATION:
        code = "24";
        break;
    case QD_TRANTYPE_BALANCE:
        code = "23";
        break;
    case QD_TRANTYPE_ACTIVATION:
        code = "09";
        break;
    case QD_TRANTYPE_RELOAD:
        code = "10";
        break;
    case QD_TRANTYPE_CASHOUT:
        code = "11";
        break;
    default:
        // Purchases and the types the terminal has no code of its own for
        // read as a purchase; above the known types the field stays empty.
        code = type > QD_TRANTYPE_OPEN_TAB ? "" : "01";
        break;
    }
    // An empty code still counts as success: read_send then sends the request with an empty type
    // field. QD_TRANTYPE_NONE is the one type that is refused.
    return true;
}

// ---- payment start ----

int after_clear_screen(void *d, int sub_status, uint64_t *next) {
    // The flow ends here if the screen could not be cleared. Otherwise next has to be set, because
    // the state declared after CLEAR_SCREEN is QC_SEND, and a terminal without quick remove must
    // jump over both quick-chip states.
    if (sub_status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    *next = paxd::get_bool(paxd::dev(d), PAX_QUICK_REMOVE) ? pax_payment_start::QC_SEND
                                                           : pax_payment_start::READ_SEND;
    return Q_SM_NEXT;
}

int qc_send(void *d, uint64_t *) {
    std::string data = paxd::variable_write("quickChipMode", "Y");
    QD_dev_pax_send(paxd::dev(d), "A04", data.data(), data.size(), PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// Waits for the answer to the quick-chip setting and does not look at what it says, so a terminal
// that refuses the setting still goes on to the card read.
int qc_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A05");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    Q_parser_destroy(p);
    return Q_SM_NEXT;
}

int read_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    uint64_t ifaces = paxd::get_uint(h, PAX_INTERFACES);
    bool keyed = paxd::get_bool(h, PAX_KEYED);
    // Keyed entry alone is enough for a valid request; it is refused only when there is no
    // interface and no keyed entry either.
    if (ifaces == 0 && !keyed) {
        QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "No interfaces enabled");
        return Q_SM_ERROR;
    }
    std::string code;
    if (!type_code(paxd::get_uint(h, PAX_TRANTYPE), code)) {
        QD_dev_pax_set_result(h, QD_RESULT_INVALIDUSE, "Unsupported transaction type");
        return Q_SM_ERROR;
    }
    uint64_t amount = paxd::get_uint(h, PAX_AMOUNT);
    // The limit itself is already too large: 99999999 cents, or 999,999.99, is the highest amount
    // that is sent.
    if (amount >= AMOUNT_LIMIT) {
        QD_dev_pax_set_result(h, QD_RESULT_PARAMNOTSUPPORTED, "Amount exceeds maximum");
        return Q_SM_ERROR;
    }
    auto bit = [](bool on) { return std::string(on ? "1" : "0"); };
    std::string verify;
    // Three sub-fields in the order expiry, security code, zip, where an empty one means not asked
    // for. With v = 5 (1 + 4) the text is "1", US, US, "1". Without keyed entry the whole field
    // stays empty, with no separators in it.
    if (keyed) {
        uint64_t v = paxd::get_uint(h, PAX_KEYED_VERIFY);
        const char us = static_cast<char>(PAX_US);
        verify = std::string((v & VERIFY_EXP) != 0 ? "1" : "") + us + ((v & VERIFY_CVV) != 0 ? "1" : "") +
                 us + ((v & VERIFY_ZIP) != 0 ? "1" : "");
    }
    // The request is positional, so the empty strings hold the places of fields that are not used
    // and must not be removed. The interface flags go out as swipe, keyed, contactless, contact.
    std::string data = paxd::fields({"01",
                                     code,
                                     std::to_string(amount),
                                     bit((ifaces & QD_INTERFACE_MSR) != 0),
                                     bit(keyed),
                                     bit((ifaces & QD_INTERFACE_CONTACTLESS) != 0),
                                     bit((ifaces & QD_INTERFACE_CONTACT) != 0),
                                     "1",
                                     "0",
                                     "0",
                                     "0",
                                     verify,
                                     "1",
                                     "2",
                                     "",
                                     "",
                                     "",
                                     "",
                                     "",
                                     paxd::TAG_LIST,
                                     "9999",
                                     ""}) +
                       "1";
    QD_dev_pax_send(h, "A50", data.data(), data.size(), CARD_READ_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int read_process(void *d, uint64_t *next) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A51");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    // This limits the second read to one. On the first answer the old flag is false, and if the
    // common processing sets it, the card is read again. On the second answer the old flag is
    // true, so that answer is parsed even if it sets the flag once more. The old value must be
    // taken before the flag is cleared, and the flag cleared before the answer is processed.
    bool saw_phone = paxd::get_bool(h, PAX_SEE_PHONE);
    Q_hash_multi_u64_insert_bool(paxd::st(h), PAX_SEE_PHONE, false);
    // A failed answer may still carry card data: its code stays the result.
    QD_dev_pax_process_generic_response(h, p, "Payment start");
    if (!saw_phone && paxd::get_bool(h, PAX_SEE_PHONE)) {
        // The customer was sent to the phone to approve there: read the
        // card again, once.  The first answer's result means nothing.
        Q_parser_destroy(p);
        // The dictionary and the error code go together, since what the first answer left would
        // otherwise mix with the second read. The pointer is set to null so that nothing reaches
        // the destroyed dictionary.
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = nullptr;
        h->result = QD_RESULT_SUCCESS;
        QD_dev_log(h, QD_LOG_INFO, "Success: the card is read again after the customer saw the phone");
        *next = pax_payment_start::CLEAR_SCREEN;
        // Going back to CLEAR_SCREEN instead of READ_SEND also repeats the quick-chip setting when
        // PAX_QUICK_REMOVE is on.
        return Q_SM_NEXT;
    }
    // Sets next to PIN or FINALIZE and judges h->result, which is why the return value of the
    // common processing is not tested above. The parser remains this function's to destroy.
    int status = QD_dev_pax_parse_card_read(h, p, next);
    Q_parser_destroy(p);
    return status;
}

// Gives a card read that needs no PIN a state to jump to, past PIN, and ends the machine for both
// paths.
int finalize_start(void *, uint64_t *) {
    return Q_SM_DONE;
}

// ---- payment continue ----

int continue_start(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    // PAX_ICC holds the chip data the card read stored. Setting it again puts it into the result
    // when continue runs as an operation of its own; an empty value leaves the result untouched.
    const char *icc = str_key(h, PAX_ICC);
    if (*icc != '\0') {
        QD_icc_set(h, icc, false);
    }
    return Q_SM_NEXT;
}

// Only the partial-EMV types complete here, and their end is the flow's.
bool partial_only(void *d, int *status, uint64_t *) {
    // True runs the completion sub-flow. False skips it, and the status set below is then the
    // state's outcome, which here leads on to SEND.
    if (QD_pax_is_partial_emv(static_cast<int>(paxd::get_uint(paxd::dev(d), PAX_TRANTYPE)))) {
        return true;
    }
    *status = Q_SM_NEXT;
    return false;
}

int partial_end(void *, int sub_status, uint64_t *) {
    // Passing the status through unchanged lets Q_SM_DONE end the whole machine, so SEND and
    // PROCESS are not reached after a completion. The begin machine uses the same hook for its
    // last state.
    return sub_status;
}

int continue_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    const char *icc = str_key(h, PAX_ICC);
    bool cless = paxd::get_bool(h, PAX_CLESS);
    std::string option;
    char aid[64] = "";
    // The order of the tests matters: the load must exist and the AID must have been found in the
    // chip data before the load is asked about that AID. If one of them fails, the option field
    // stays empty and the request is still sent.
    if (h->load != nullptr && QD_icc_get_aid(icc, aid, sizeof aid) &&
        Q_str_istrue(QD_load_get_emvfield(h->load, aid, FIELD_CONTINUE_OPTION, cless))) {
        option = "4";
    }
    // The first field is made of sub-fields, of which just the amount is filled: 1250 cents become
    // "1250" followed by six US separators.
    std::string amount = std::to_string(paxd::get_uint(h, PAX_AMOUNT)) + std::string(6, PAX_US);
    std::string data =
        paxd::fields({amount, "0", "1", "1", "", "", option, "", "", paxd::TAG_LIST, "1499", ""}) + "1";
    QD_dev_pax_send(h, "A40", data.data(), data.size(), CONTINUE_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int continue_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A41");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    // The outcome is not tested here, so that a failed answer is still parsed and its PIN and chip
    // data reach the result. QD_dev_pax_parse_continue turns the failure in h->result into the
    // error status.
    QD_dev_pax_process_generic_response(h, p, "Payment continue");
    int status = QD_dev_pax_parse_continue(h, p);
    Q_parser_destroy(p);
    return status;
}

// ---- payment begin ----

// The online step runs when the card read asked for it; the flag is the
// begin's own and leaves the result.
bool wants_continue(void *d, int *status, uint64_t *) {
    QD_t *h = paxd::dev(d);
    // Without the flag, as after a swipe or a contactless read, the payment is begun already:
    // Q_SM_DONE ends the machine with success and the online step is not sent.
    if (!result_is(h, "needcontinue", "yes")) {
        *status = Q_SM_DONE;
        return false;
    }
    drop(h, "needcontinue");
    return true;
}

// The fields after the account of a card read: "expiry US skipped US
// service code US encrypted verification data US zip".
struct CardExtra {
    std::string expiry, service, cvv, zip;
    // Wiping in the destructor clears the verification data and the zip on whichever path the
    // parser of the card read returns.
    ~CardExtra() {
        paxd::wipe(cvv);
        paxd::wipe(zip);
    }
};

// Splits the answer's last field into its sub-fields. "1225", "x", "201", "abc" and "30301",
// joined by US, give expiry 1225, service code 201, verification data abc and zip 30301; the
// second one is dropped.
void read_extra(Q_parser_t *p, CardExtra &x) {
    std::string last = paxd::take_field(p, nullptr);
    std::vector<std::string> sub = qd::split(last, static_cast<char>(PAX_US));
    paxd::wipe(last);
    // Pads a short field with empty strings so that the indexes 0 to 4 below exist. The maximum
    // keeps a longer list whole, as its extra parts belong to the zip.
    sub.resize(std::max<size_t>(sub.size(), 5));
    x.expiry = sub[0].substr(0, 4);
    x.service = sub[2];
    x.cvv = sub[3].substr(0, ENC_MAX);
    // The zip is the rest, sub-separators and all.
    for (size_t i = 4; i < sub.size(); ++i) {
        x.zip += (i > 4 ? std::string(1, PAX_US) : std::string()) + sub[i];
    }
    // Each part is a copy of its own, so wiping the joined field above did not clear them.
    for (std::string &s : sub) {
        paxd::wipe(s);
    }
}

// The chip data with the terminal type (9F35) of the load when the kernel
// left it out.
std::string with_termtype(QD_t *h, const std::string &icc) {
    const char *tt = h->load != nullptr ? QD_load_get_emvfield(h->load, "", FIELD_TERMTYPE, false) : nullptr;
    // Exactly two hex digits are required because the TLV built below states a length of one byte.
    // Anything else would give chip data whose length does not match its value.
    if (tt == nullptr || std::string(tt).size() != 2) {
        return icc;
    }
    std::unique_ptr<Q_hash_dict_t, decltype(&Q_hash_dict_destroy)> set(
        Q_tlv_parse_tlv(icc.c_str(), nullptr, 0, Q_TLV_PARSE_SECRET), Q_hash_dict_destroy);
    // Chip data that cannot be parsed is returned as it came, because a tag appended to it could
    // not be relied on to be read. A 9F35 sent by the kernel wins over the load's value.
    if (set == nullptr || Q_tlv_tag_get_data_raw(set.get(), "9F35") != nullptr) {
        return icc;
    }
    // Tag 9F35, length 01, then the value: a terminal type of "22" appends "9F350122".
    return icc + "9F3501" + tt;
}

} // namespace

namespace paxd {
// EMV tag numbers in hex, written one after the other without separators. Both requests here and
// QD_pax_add_tag_list use this one list, so a change to it affects them together.
const char *const TAG_LIST =
    "4F508284959A9B9C5F245F2A5F2D5F349F029F039F069F099F109F129F1A9F1E9F219F269F279F339F349F"
    "359F369F379F399F409F419F539F6EFF109F7C9F709F109F33";
}

extern "C" {

// False for a null buffer as well as for a failed append.
bool QD_pax_add_tag_list(Q_buf_t *buf) {
    return buf != nullptr && Q_buf_add_str(buf, paxd::TAG_LIST);
}

// Reads the fields of a card read answer, in their fixed order, into the result and the state
// table. The common processing must have run first, since h->result decides the outcome at the
// end. Card data is stored even when the read failed or the card declined. Q_SM_NEXT is returned
// only for a successful read, with next naming the PIN state or the final one.
int QD_dev_pax_parse_card_read(QD_t *h, Q_parser_t *p, uint64_t *next) {
    if (h == nullptr || p == nullptr || next == nullptr) {
        return Q_SM_ERROR;
    }
    *next = pax_payment_start::FINALIZE;
    uint64_t mode = 0;
    if (!number(p, &mode)) {
        // An error code the terminal gave is more exact than this one, so it is kept.
        if (h->result == QD_RESULT_SUCCESS) {
            QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not determine entry mode");
        }
        return Q_SM_ERROR;
    }
    // Chip and contactless reads start with the same markers, and the contactless case is told
    // apart further down, once the chip data is known. Keyed entry and modes not named here put no
    // marker into the result.
    if (mode == ENTRY_CHIP) {
        paxd::put_result(h, "icc", "yes");
        paxd::put_result(h, "needcontinue", "yes");
    } else if (mode == ENTRY_CLESS) {
        paxd::put_result(h, "rfid", "yes");
        paxd::put_result(h, "icc", "yes");
        paxd::put_result(h, "needcontinue", "yes");
    } else if (mode == ENTRY_FALLBACK) {
        paxd::put_result(h, "emv_fallback", "chipmalfunction");
    }
    // The two declarations are evaluated from left to right, so t1 gets the earlier field. As
    // arguments of one call, their order would not be fixed.
    std::string t1 = field(p, TRACK_MAX), t2 = field(p, TRACK_MAX);
    skip(p, 1);
    // Both tracks are joined as "t1|t2"; if one is empty the other stands alone without the bar.
    // With neither, the text is empty and no track data is built below.
    std::string tracks = !t1.empty() && !t2.empty() ? t1 + "|" + t2 : t1.empty() ? t2 : t1;
    paxd::wipe(t1);
    paxd::wipe(t2);
    std::string enc;
    // The field is present for the other modes too and must be passed over there. That leaves enc
    // empty, so the keyed data further down is not put into the result for them.
    if (mode == ENTRY_KEYED) {
        enc = field(p, ENC_MAX);
    } else {
        skip(p, 1);
    }
    std::string account = field(p, ACCOUNT_MAX);
    // The track data and keyed data below are built around the account, so the read ends here
    // without it. The local copies are plain strings and have to be wiped by hand on this early
    // return.
    if (account.empty()) {
        paxd::wipe(tracks);
        paxd::wipe(enc);
        QD_dev_pax_set_result(h, QD_RESULT_BADREAD, "Bad read");
        return Q_SM_ERROR;
    }
    // The encrypted PIN request takes the account from this key, so it has to be stored before the
    // machine moves to PIN.
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_PIN_ACCOUNT, account.c_str());
    skip(p, 2);
    paxd::put_result(h, "e_id", paxd::take_field(p, nullptr));
    skip(p, 2);
    bool found = false;
    std::string decision = paxd::take_field(p, &found);
    uint64_t dec = 0;
    // An absent or empty decision means that the card had nothing to object to. Otherwise the
    // number 2 is needed: "0" is a decline, and so is text that is not a number. Parsing goes on
    // after a decline so that the card data still gets into the result.
    if (found && !decision.empty() && (!Q_str_to_uint64(decision.c_str(), &dec) || dec != CARD_ACCEPTS)) {
        QD_dev_pax_set_result(h, QD_RESULT_CARDDECLINE, "Declined by card");
    }
    skip(p, 1);
    uint64_t pin = 0;
    // next takes effect only if the read succeeds; an error further down ends the flow without
    // asking for the PIN.
    if (number(p, &pin) && pin == 1) {
        *next = pax_payment_start::PIN;
    }
    std::string icc = field(p, ICC_MAX);
    skip(p, 2);
    if (!icc.empty()) {
        // The terminal type has to be added before the data is stored, as the result and PAX_ICC
        // are filled from the completed text.
        icc = with_termtype(h, icc);
        QD_icc_set(h, icc.c_str(), false);
        QD_dev_log_tlv_str(h, QD_LOG_DETAIL, icc.c_str());
    }
    paxd::wipe(icc);
    CardExtra x;
    read_extra(p, x);
    if (!x.zip.empty()) {
        paxd::put_result(h, "zip", x.zip);
    }
    // A contactless read whose "icc" is still the bare "yes" from above got no chip data in its
    // place. The marker is removed so that it is not taken for chip data when PAX_ICC is filled
    // below.
    if (result_is(h, "rfid", "yes") && result_is(h, "icc", "yes")) {
        drop(h, "icc");
    }
    if (!tracks.empty()) {
        // Builds a line in the form of track 2 in front of the tracks. The expiry comes as month
        // and year and is turned round: "1225" becomes "2512". With service code 201 the text is
        // ";" + account + "=25122010?|" + tracks. A missing expiry is written as "0000", and a
        // service code that does not have three characters as "000".
        std::string exp = x.expiry.empty() ? "0000" : x.expiry;
        std::string svc = x.service.size() == 3 ? x.service : "000";
        std::string yymm = exp.size() == 4 ? exp.substr(2, 2) + exp.substr(0, 2) : exp;
        std::string td = ";" + account + "=" + yymm + svc + "0?|" + tracks;
        paxd::put_result(h, "e_trackdata", td);
        paxd::wipe(td);
    }
    // Only keyed entry fills enc. The format name tells the reader how e_datafield is built:
    // "account|" for the account data alone, "accountcvv2split" for account data and verification
    // data with a bar between them.
    if (!enc.empty()) {
        paxd::put_result(h, "e_datafieldmasked", account);
        if (x.cvv.empty()) {
            paxd::put_result(h, "e_datafield", enc);
            paxd::put_result(h, "e_datafieldfmt", "account|");
        } else {
            std::string both = enc + "|" + x.cvv;
            paxd::put_result(h, "e_datafield", both);
            paxd::put_result(h, "e_datafieldfmt", "accountcvv2split");
            paxd::wipe(both);
        }
        if (!x.expiry.empty()) {
            paxd::put_result(h, "expdate", x.expiry);
        }
    }
    paxd::wipe(tracks);
    paxd::wipe(enc);
    paxd::wipe(account);
    // Takes the chip data back out of the result, so the completed form is what the continue steps
    // read. Storing "" when there is none replaces the data of an earlier card.
    const char *got = Q_hash_dict_get(qd::result_dict(h), "icc");
    Q_hash_multi_u64_insert_str(paxd::st(h), PAX_ICC, got != nullptr ? got : "");
    // This check comes last on purpose: a failed read keeps its card data in the result but must
    // not ask for the online step.
    if (h->result != QD_RESULT_SUCCESS) {
        drop(h, "needcontinue");
        return Q_SM_ERROR;
    }
    // A contactless read needs no online step, so the request for it is withdrawn and the begin
    // machine ends after the read. PAX_CLESS keeps the fact for continue_send and
    // QD_dev_pax_parse_continue, should a continue be run on its own.
    if (result_is(h, "rfid", "yes")) {
        Q_hash_multi_u64_insert_bool(paxd::st(h), PAX_CLESS, true);
        drop(h, "needcontinue");
    }
    return Q_SM_NEXT;
}

// Reads the answer to the online step into the result. As with the card read, h->result must
// already hold the outcome of the common processing, and PIN, KSN and chip data are stored even
// when the step failed.
int QD_dev_pax_parse_continue(QD_t *h, Q_parser_t *p) {
    if (h == nullptr || p == nullptr) {
        return Q_SM_ERROR;
    }
    uint64_t decision = 0;
    if (!number(p, &decision)) {
        if (h->result == QD_RESULT_SUCCESS) {
            QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not determine authorization result");
        }
        return Q_SM_ERROR;
    }
    // A decision other than 2 is a decline, but a failure already in h->result is kept, as it
    // names the cause more closely.
    if (decision != GO_ONLINE && h->result == QD_RESULT_SUCCESS) {
        QD_dev_pax_set_result(h, QD_RESULT_CARDDECLINE, "Declined by card");
    }
    skip(p, 1);
    uint64_t bypass = 0;
    // A missing or unreadable flag is no error; it counts as no bypass.
    if (number(p, &bypass) && bypass == 1) {
        paxd::put_result(h, "pinbypass", "yes");
    }
    std::string pin = field(p, PIN_MAX), ksn = paxd::take_field(p, nullptr);
    if (!pin.empty()) {
        paxd::put_result(h, "pin", pin);
    }
    if (!ksn.empty()) {
        paxd::put_result(h, "ksn", ksn);
    }
    paxd::wipe(pin);
    paxd::wipe(ksn);
    std::string icc = field(p, ICC_MAX);
    if (!icc.empty()) {
        QD_icc_set(h, icc.c_str(), true);
        QD_dev_log_tlv_str(h, QD_LOG_DETAIL, icc.c_str());
    }
    paxd::wipe(icc);
    // "goonline" must appear only for a step that succeeded, so the check stands between the
    // stored data and the markers.
    if (h->result != QD_RESULT_SUCCESS) {
        return Q_SM_ERROR;
    }
    paxd::put_result(h, "goonline", "yes");
    // Tells the caller that a completion has to follow once the host has answered. It is left out
    // when the card was read contactless.
    if (!paxd::get_bool(h, PAX_CLESS)) {
        paxd::put_result(h, "needcomplete", "yes");
    }
    return Q_SM_DONE;
}

Q_state_machine_t *QD_dev_pax_flow_payment_start(void) {
    Q_state_machine_t *m = paxd::machine("Payment Start", pax_payment_start::name);
    // No hook runs before the sub-flow, and after_clear_screen picks the state that follows. The
    // states after it run in the order declared unless a step sets next, as read_process does to
    // reach PIN, FINALIZE or CLEAR_SCREEN.
    add_sub(m, pax_payment_start::CLEAR_SCREEN, "Clear screen", QD_dev_pax_flow_clear_screen(), nullptr,
            after_clear_screen);
    add(m, pax_payment_start::QC_SEND, "Sending qc request", qc_send);
    add(m, pax_payment_start::QC_PROCESS, "Processing qc response", qc_process);
    add(m, pax_payment_start::READ_SEND, "Sending request", read_send);
    add(m, pax_payment_start::READ_PROCESS, "Processing response", read_process);
    add_sub(m, pax_payment_start::PIN, "PIN", QD_dev_pax_flow_pin_enc(), nullptr, end_with);
    add(m, pax_payment_start::FINALIZE, "Finalizing payment start", finalize_start);
    return m;
}

Q_state_machine_t *QD_dev_pax_flow_payment_continue(void) {
    Q_state_machine_t *m = paxd::machine("Payment Continue", pax_payment_continue::name);
    add(m, pax_payment_continue::START, "Starting", continue_start);
    // For a partial-EMV type this state is the whole flow; for other types it is passed over and
    // the request is sent.
    add_sub(m, pax_payment_continue::CONTINUE_TYPE, "Determining continue type",
            QD_dev_pax_flow_payment_complete(), partial_only, partial_end);
    add(m, pax_payment_continue::SEND, "Sending request", continue_send);
    add(m, pax_payment_continue::PROCESS, "Processing response", continue_process);
    return m;
}

Q_state_machine_t *QD_dev_pax_flow_payment_begin(void) {
    Q_state_machine_t *m = paxd::machine("Begin payment", pax_payment_begin::name);
    add_sub(m, pax_payment_begin::START, "Starting payment", QD_dev_pax_flow_payment_start(), nullptr,
            end_with);
    // wants_continue decides whether the sub-flow runs at all, and the sub-flow's own status ends
    // the begin machine.
    add_sub(m, pax_payment_begin::CONTINUE, "Continuing payment", QD_dev_pax_flow_payment_continue(),
            wants_continue, partial_end);
    return m;
}

} // extern "C"
