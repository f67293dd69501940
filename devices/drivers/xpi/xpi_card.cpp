// The XPI driver's card flows: the amount prompt and card entry (chip,
// tap, swipe), both EMV passes (card data and the request to go online;
// issuer scripts and the host's decision), keyed entry, the encrypted card
// data of TRA terminals, and PIN entry, with the slots that start them.
#include "xpi/xpi_sm.h"

#include "qd_drivers.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <openssl/crypto.h>
#include <telvar/tlv.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// The states of the EMV-start machine.
#define XPI_EMV_START_STATES(S)                                                                              \
    S(STARTING, 1)                                                                                           \
    S(D30_SEND, 2)                                                                                           \
    S(D30_REPLY, 3)                                                                                          \
    S(C30_SEND, 4)                                                                                           \
    S(C31_REPLY, 5)                                                                                          \
    S(ENCRYPTED, 6)
// The macro makes a scope holding the state numbers and the name function handed to machine(). A
// handler that returns Q_SM_NEXT without setting next goes on to the following state, so the
// numbering is also the normal path.
Q_SM_STATES(xpi_emv_start, XPI_EMV_START_STATES)
#undef XPI_EMV_START_STATES

// The states of the EMV-complete machine.
#define XPI_EMV_COMPLETE_STATES(S)                                                                           \
    S(STARTING, 1)                                                                                           \
    S(C25_SEND, 2)                                                                                           \
    S(C25_REPLY, 3)                                                                                          \
    S(C34_SEND, 4)                                                                                           \
    S(C34_REPLY, 5)
Q_SM_STATES(xpi_emv_complete, XPI_EMV_COMPLETE_STATES)
#undef XPI_EMV_COMPLETE_STATES

// The states of the keyed-payment machine.
#define XPI_KEYED_STATES(S)                                                                                  \
    S(SEND, 1)                                                                                               \
    S(REPLY, 2)                                                                                              \
    S(ENCRYPTED, 3)                                                                                          \
    S(ZIP, 4)
Q_SM_STATES(xpi_keyed, XPI_KEYED_STATES)
#undef XPI_KEYED_STATES

// The states of the starting-payment machine.
#define XPI_STARTING_PAYMENT_STATES(S)                                                                       \
    S(CHOOSE, 1)                                                                                             \
    S(RESET_DISPLAY, 2)                                                                                      \
    S(EMV, 3)                                                                                                \
    S(SWIPE, 4)
Q_SM_STATES(xpi_starting_payment, XPI_STARTING_PAYMENT_STATES)
#undef XPI_STARTING_PAYMENT_STATES

// The states of the swipe machine.
#define XPI_SWIPE_STATES(S)                                                                                  \
    S(SEND, 1)                                                                                               \
    S(REPLY, 2)                                                                                              \
    S(ENCRYPTED, 3)
Q_SM_STATES(xpi_swipe, XPI_SWIPE_STATES)
#undef XPI_SWIPE_STATES

// The states of the PIN machine.
#define XPI_PIN_STATES(S)                                                                                    \
    S(PIN_TYPE, 1)                                                                                           \
    S(ENCRYPTED, 2)                                                                                          \
    S(UNENCRYPTED, 3)
Q_SM_STATES(xpi_pin, XPI_PIN_STATES)
#undef XPI_PIN_STATES

// The states of the EMV-continue machine.
#define XPI_EMV_CONTINUE_STATES(S)                                                                           \
    S(STARTING, 1)                                                                                           \
    S(C32_SEND, 2)                                                                                           \
    S(C33_REPLY, 3)                                                                                          \
    S(C36_SEND, 4)                                                                                           \
    S(C36_REPLY, 5)
Q_SM_STATES(xpi_emv_continue, XPI_EMV_CONTINUE_STATES)
#undef XPI_EMV_CONTINUE_STATES

// The states of the EMV clean-up.
#define XPI_EMV_CLEANUP_STATES(S)                                                                            \
    S(CLEANUP, 1)                                                                                            \
    S(CLEAR_DISPLAY, 2)
Q_SM_STATES(xpi_emv_cleanup, XPI_EMV_CLEANUP_STATES)
#undef XPI_EMV_CLEANUP_STATES

// The states of the encrypted-card-data machine.
#define XPI_ENCRYPTED_STATES(S)                                                                              \
    S(SEND, 1)                                                                                               \
    S(REPLY, 2)
Q_SM_STATES(xpi_encrypted, XPI_ENCRYPTED_STATES)
#undef XPI_ENCRYPTED_STATES

// The state of the continue-payment machine.
#define XPI_CONTINUE_PAYMENT_STATES(S) S(CONTINUE, 1)
Q_SM_STATES(xpi_continue_payment, XPI_CONTINUE_PAYMENT_STATES)
#undef XPI_CONTINUE_PAYMENT_STATES

// The states of the begin-payment machine.
#define XPI_BEGIN_PAYMENT_STATES(S)                                                                          \
    S(START, 1)                                                                                              \
    S(CONTINUE, 2)
Q_SM_STATES(xpi_begin_payment, XPI_BEGIN_PAYMENT_STATES)
#undef XPI_BEGIN_PAYMENT_STATES

// The state of the complete-payment machine.
#define XPI_COMPLETE_PAYMENT_STATES(S) S(COMPLETE, 1)
Q_SM_STATES(xpi_complete_payment, XPI_COMPLETE_PAYMENT_STATES)
#undef XPI_COMPLETE_PAYMENT_STATES

// The states of the encrypted-PIN machine.
#define XPI_PIN_ENCRYPTED_STATES(S)                                                                          \
    S(SEND, 1)                                                                                               \
    S(REPLY, 2)
Q_SM_STATES(xpi_pin_encrypted, XPI_PIN_ENCRYPTED_STATES)
#undef XPI_PIN_ENCRYPTED_STATES

using namespace xpi;

// Used by QD_dev_xpi_payment_begin, and by QD_dev_xpi_payment_start when its timeout is negative.
constexpr uint64_t CARD_WAIT_DEFAULT_MS = 150000;
// How long the swipe, keyed and encrypted PIN requests wait for the customer.
constexpr uint64_t ENTRY_TIMEOUT_MS = 150000;

// Text that may carry card data, wiped when it goes.
struct Secret {
    // Copying is deleted so that the text is not duplicated by accident; functions take a Secret
    // by reference and fill its string.
    std::string s;
    Secret() = default;
    explicit Secret(std::string v) : s(std::move(v)) {}
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() {
        if (!s.empty()) {
            // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
            // optimised away.
            OPENSSL_cleanse(s.data(), s.size());
        }
    }
};

// Owns a parsed TLV dictionary and destroys it at the end of the scope. Pass it by reference: a
// copy would hold the same pointer and destroy it a second time.
struct TagSet {
    Q_hash_dict_t *d = nullptr;
    ~TagSet() { Q_hash_dict_destroy(d); }
};

std::string to_hex(const std::string &bytes) {
    return qd::kit::hex(bytes);
}

// Two hex digits make one byte, so "C101" gives the bytes C1 01. The result may hold zero bytes,
// so its size counts, not a terminator.
std::string from_hex(const std::string &hex) {
    Q_buf_t *b = Q_buf_create(hex.size() / 2 + 1);
    QD_dev_xpi_append_hexstr_as_bin(b, hex.c_str(), 0, 0);
    std::string out(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    return out;
}

// The terminal's language code ('2' French, '3' Spanish, else English) and
// the handle's language as the character sent to the terminal.
QD_lang_t lang_from_terminal(int c) {
    // Takes the number, not the ASCII digit; card_language converts first. Anything but 2 and 3 is
    // English.
    return c == 2 ? QD_LANG_FR : c == 3 ? QD_LANG_ES : QD_LANG_EN;
}

// The opposite direction yields an ASCII digit, which c30_send puts into its message as one byte.
char lang_to_terminal(QD_lang_t l) {
    return l == QD_LANG_ES ? '3' : l == QD_LANG_FR ? '2' : '1';
}

// A language byte from the terminal: an ASCII digit or its value.
void card_language(QD_t *h, uint8_t byte) {
    // Both '2' (0x32) and the plain value 2 end up as 2, hence French.
    int c = byte >= '0' && byte <= '9' ? byte - '0' : byte;
    QD_lang_t lang = lang_from_terminal(c);
    // Nothing is written when the language stays the same, so a "language" entry set here means
    // that the terminal switched it.
    if (lang != QD_dev_get_current_language(h)) {
        result_set(h, "language", QD_lang_to_string(lang));
        QD_dev_set_current_language(h, lang);
    }
}

// A TLV list (bytes) read into set; false when it does not parse.
bool parse_tlv(const std::string &bytes, TagSet &set) {
    // The parser reads hex text, so the bytes are converted first, into a Secret because they may
    // be card data. On failure set.d stays null, which lets a caller try again with the same set.
    Secret hex(to_hex(bytes));
    set.d = Q_tlv_parse_tlv(hex.s.c_str(), nullptr, 0, Q_TLV_PARSE_SECRET);
    return set.d != nullptr;
}

std::string tlv_text(const TagSet &set) {
    // The writer allocates its text, so it is wiped and freed here once copied. Null becomes an
    // empty string.
    char *t = Q_tlv_output_tlv(0, set.d, nullptr, 0);
    std::string out = t != nullptr ? t : "";
    if (t != nullptr) {
        OPENSSL_cleanse(t, std::strlen(t));
        Q_free(t);
    }
    return out;
}

// Returns false in every case, so a bool parser can report and leave in one statement; the state
// handlers use the comma operator to return Q_SM_ERROR instead.
bool icc_parse_fail(QD_t *h) {
    QD_dev_xpi_set_result(h, QD_RESULT_BADREAD, "Failed to parse icc data");
    return false;
}

// One "tag length value" item of a byte string at pos (one-byte tag).
bool read_item(const std::string &s, size_t &pos, uint8_t tag, std::string &value) {
    // Two checks guard the read: first that tag and length byte exist, then that the value fits.
    // The length is one byte, so a value has 0 to 255 bytes. On failure pos is unchanged. With C2
    // 01 32 at pos 2, value becomes "2" and pos 5.
    if (pos + 2 > s.size() || static_cast<uint8_t>(s[pos]) != tag) {
        return false;
    }
    size_t len = static_cast<uint8_t>(s[pos + 1]);
    if (pos + 2 + len > s.size()) {
        return false;
    }
    value = s.substr(pos + 2, len);
    pos += 2 + len;
    return true;
}

// ---- the C30/C32/C34 data ----

void add_bcd(std::string &out, int v) {
    // Packs the last two decimal digits into one byte: 25 gives 2 << 4 | 5, which is 0x25.
    out += static_cast<char>(((v / 10) % 10) << 4 | (v % 10));
}

// The library's encoding of the amount as a string, ready to follow the C1 tag that c30_send and
// c32_send write in front of it.
std::string amount_bytes(uint64_t amount) {
    Q_buf_t *b = Q_buf_create(16);
    QD_dev_xpi_append_amount(b, amount);
    std::string out(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    return out;
}

// ---- flows: EMV start ----

int emv_starting(void *d, uint64_t *) {
    // The data of an earlier card goes before a new entry starts. Otherwise a stripe read, which
    // does not store these two keys, could leave them looking like its own.
    QD_t *h = dev(d);
    Q_hash_multi_u64_remove(st(h), XPI_CLESS);
    Q_hash_multi_u64_remove(st(h), XPI_CARD_ICC);
    return Q_SM_NEXT;
}

// The continue and complete machines start with this empty state so that they have a first state
// to hang the clean-up on. It must not clear as emv_starting does: the continue pass still needs
// the start's card data and contactless flag.
int emv_only_starting(void *, uint64_t *) {
    return Q_SM_NEXT;
}

// Drops what the EMV passes share: the contactless flag, the card tags saved by c31_chip and the
// issuer data given to payment complete. The status it is handed makes no difference.
int emv_cleanup(void *d, int, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_multi_u64_remove(st(h), XPI_CLESS);
    Q_hash_multi_u64_remove(st(h), XPI_CARD_ICC);
    Q_hash_multi_u64_remove(st(h), XPI_ICC);
    return Q_SM_NEXT;
}

// A new machine for each call. The caller destroys it after passing it to add, as the three EMV
// flows do.
Q_state_machine_t *emv_cleanup_machine() {
    Q_state_machine_t *cm = machine("EMV state cleanup", xpi_emv_cleanup::name, SM_FLAGS);
    add_cleanup(cm, xpi_emv_cleanup::CLEANUP, "Cleanup", emv_cleanup);
    add_cleanup_sub(cm, xpi_emv_cleanup::CLEAR_DISPLAY, "Clearing display", QD_dev_xpi_flow_clear_screen());
    return cm;
}

// A missing or zero mask means stripe alone, so the customer is still asked for a card when the
// caller named no interface.
uint32_t interfaces(QD_t *h) {
    uint64_t v = get_uint(h, XPI_INTERFACES, 0);
    return v != 0 ? static_cast<uint32_t>(v) : QD_INTERFACE_MSR;
}

// Shows the card prompt. After the leading "1", the fields are the transaction's name, the amount,
// the insert and swipe text, and the tap text; those four start with "0", which stays even when
// the text is empty.
int d30_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const int lang = QD_dev_get_current_language(h);
    const uint32_t ifs = interfaces(h);
    const uint64_t amount = get_uint(h, XPI_AMOUNT);
    const char *type = QD_trantype_to_str(lang, static_cast<int>(get_uint(h, XPI_TRANTYPE)));
    std::string data;
    data += XPI_FS;
    data += "1";
    data += XPI_FS;
    data += "0";
    data += type != nullptr ? type : "";
    data += XPI_FS;
    data += "0";
    // A zero amount leaves the field at "0" alone, so the customer does not see "$0.00". An amount
    // of 1234 is shown as "$12.34".
    if (amount != 0) {
        char money[64];
        std::snprintf(money, sizeof money, "$%" PRIu64 ".%02" PRIu64, amount / 100, amount % 100);
        std::string m = money;
        // The field takes 14 characters. One too many is gained back by dropping the dollar sign:
        // "$12345678901.23" has 15 and becomes "12345678901.23" with 14.
        if (m.size() > 14) {
            m.erase(0, 1);
        }
        data += m.substr(0, 14);
    }
    data += XPI_FS;
    data += "0";
    // Insert and swipe share one field, with the space between them; tap has a field of its own.
    // Texts for interfaces that were not asked for are left out.
    if ((ifs & QD_INTERFACE_CONTACT) != 0) {
        data += msg(h, MSG_INSERT) + " ";
    }
    if ((ifs & QD_INTERFACE_MSR) != 0) {
        data += msg(h, MSG_SWIPE);
    }
    data += XPI_FS;
    data += "0";
    if ((ifs & QD_INTERFACE_CONTACTLESS) != 0) {
        data += msg(h, MSG_TAP);
    }
    send(h, "D30", data, XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int d30_reply(void *d, uint64_t *) {
    // Waiting keeps the machine in this state until more data arrives, and any answer other than
    // OK or wait ends the flow with an error.
    int r = QD_dev_xpi_response_file(dev(d), "D30");
    return r == XPI_REPLY_OK ? Q_SM_NEXT : r == XPI_REPLY_WAIT ? Q_SM_WAIT : Q_SM_ERROR;
}

// Asks the terminal to take a card. The data is a row of C1 items without names of their own, so
// their order is what gives them meaning, and an unused one must still be sent with length 0.
int c30_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const uint64_t type = get_uint(h, XPI_TRANTYPE);
    if (type == QD_TRANTYPE_NONE) {
        QD_dev_xpi_set_result(h, QD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return Q_SM_ERROR;
    }
    uint64_t amount = get_uint(h, XPI_AMOUNT);
    // The replacement is local to this message: XPI_AMOUNT keeps its 0, and c32_send later sends
    // the stored amount, not this one. Other transaction types send 0 as it is.
    if (amount == 0 && (type == QD_TRANTYPE_PURCHASE || type == QD_TRANTYPE_REFUND ||
                        type == QD_TRANTYPE_ACTIVATION || type == QD_TRANTYPE_RELOAD)) {
        amount = 123;
    }
    // The refund marker goes into two of the items below, which must agree.
    const char kind = type == QD_TRANTYPE_REFUND ? 0x20 : 0x00;
    time_t now = static_cast<time_t>(Q_time());
    struct tm tm {};
    localtime_r(&now, &tm);
    // The length is given because the text holds a zero byte; without it the string would end
    // after C1 01. The C1 00 items below pass a length for the same reason.
    std::string data("\xC1\x01\x00\xC1\x01\x01", 6);
    data += "\xC1\x03";
    // tm_year counts from 1900 and tm_mon from 0, so March 2025 is 125 and 2, sent as the BCD
    // bytes 25 and 03. Date and time are local.
    add_bcd(data, tm.tm_year % 100);
    add_bcd(data, tm.tm_mon + 1);
    add_bcd(data, tm.tm_mday);
    data += "\xC1\x03";
    add_bcd(data, tm.tm_hour);
    add_bcd(data, tm.tm_min);
    add_bcd(data, tm.tm_sec);
    data += std::string("\xC1\x01", 2) + kind;
    data += std::string("\xC1\x01", 2) + lang_to_terminal(QD_dev_get_current_language(h));
    data += std::string("\xC1\x00", 2);
    data += "\xC1" + amount_bytes(amount);
    data += std::string("\xC1\x00", 2);
    data += std::string("\xC1\x01", 2) + kind;
    // The reply arrives when a card does, so the timeout is the card wait stored by the payment
    // slot, not the usual reply time.
    send(h, "C30", data, get_uint(h, XPI_CARD_WAIT_MS), true);
    return Q_SM_NEXT;
}

// C31 code 0: the chip or contactless card's data.
bool c31_chip(QD_t *h, const std::string &rest) {
    // The body starts with a length in two bytes, high byte first: 01 2C means 300 bytes of TLV. A
    // body shorter than that fails; bytes behind it are ignored.
    if (rest.size() < 2) {
        return icc_parse_fail(h);
    }
    size_t len = static_cast<uint8_t>(rest[0]) << 8 | static_cast<uint8_t>(rest[1]);
    if (rest.size() < 2 + len) {
        return icc_parse_fail(h);
    }
    TagSet set;
    if (!parse_tlv(rest.substr(2, len), set)) {
        return icc_parse_fail(h);
    }
    // C2 carries the language chosen at the terminal, in its last byte. It is removed so that it
    // is not handed on among the card's tags.
    if (const char *c2 = Q_tlv_tag_get_data_raw(set.d, "C2")) {
        std::string v = from_hex(c2);
        if (!v.empty()) {
            card_language(h, static_cast<uint8_t>(v.back()));
        }
        Q_tlv_tag_remove(set.d, "C2");
    }
    const char *pos = Q_tlv_tag_get_data_raw(set.d, "9F39");
    // Entry mode 07 is a contactless chip. The flag is kept next to the result because c33_reply
    // reads it to decide whether the payment needs a completing step.
    if (pos != nullptr && std::strcmp(pos, "07") == 0) {
        result_set(h, "rfid", "yes");
        Q_hash_multi_u64_insert_bool(st(h), XPI_CLESS, true);
    }
    // The tags go both into the result and into the kept state: the continue pass may be a
    // separate operation and sets them again from there.
    Secret icc(tlv_text(set));
    QD_icc_set(h, icc.s.c_str(), true);
    Q_hash_multi_u64_insert_str(st(h), XPI_CARD_ICC, icc.s.c_str());
    // In a begin-payment flow continue_pre takes this entry out again and runs the second pass
    // itself; after a plain payment start it stays for the caller.
    result_set(h, "needcontinue", "yes");
    result_set(h, "goonline", "yes");
    return true;
}

// C31 code 21: the chip card was read as a stripe.
bool c31_stripe(QD_t *h, const std::string &rest) {
    auto fail = [&] {
        QD_dev_xpi_set_result(h, QD_RESULT_BADREAD, "Failed to parse trackdata");
        return false;
    };
    // Skips the two bytes that c31_chip reads as a length. A shorter body is caught by the bounds
    // check in read_item.
    size_t pos = 2;
    Secret tracks[2];
    for (Secret &t : tracks) {
        std::string v;
        if (!read_item(rest, pos, 0xC2, v)) {
            return fail();
        }
        // The last byte of a track item is not part of the track and is dropped; an empty item
        // stays empty. One empty track is accepted, two are not.
        t.s = v.empty() ? "" : v.substr(0, v.size() - 1);
        OPENSSL_cleanse(v.data(), v.size());
    }
    if (tracks[0].s.empty() && tracks[1].s.empty()) {
        return fail();
    }
    // The second item goes first. masked_part later cuts this joined text at the ';' that opens
    // track 2, so the order has to stay.
    Secret track(tracks[1].s + tracks[0].s);
    result_set(h, "trackdata", track.s);
    std::string skipped;
    // A third C2 item may be there and is passed over. If its tag is present but its length does
    // not fit, the reply is refused instead of being parsed from the wrong place.
    if (pos < rest.size() && static_cast<uint8_t>(rest[pos]) == 0xC2 &&
        !read_item(rest, pos, 0xC2, skipped)) {
        return fail();
    }
    TagSet set;
    if (!parse_tlv(rest.substr(pos), set)) {
        return fail();
    }
    const char *mode = Q_tlv_tag_get_data_raw(set.d, "9F39");
    // Entry mode 91 is a contactless card read as stripe data. XPI_CLESS is not set here, as no
    // chip pass follows a stripe.
    if (mode != nullptr && std::strcmp(mode, "91") == 0) {
        result_set(h, "rfid", "yes");
    }
    return true;
}

int c31_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_parser_t *p = nullptr;
    long long code = -1;
    int r = QD_dev_xpi_response_emv(h, "C31", &p, &code);
    if (r != XPI_REPLY_OK) {
        return r == XPI_REPLY_WAIT ? Q_SM_WAIT : Q_SM_ERROR;
    }
    Secret rest(rest_of(p));
    Q_parser_destroy(p);
    // Code 21 means stripe data; whatever else QD_dev_xpi_response_emv lets through as OK is read
    // as chip data.
    bool ok = code == 21 ? c31_stripe(h, rest.s) : c31_chip(h, rest.s);
    if (!ok) {
        return Q_SM_ERROR;
    }
    QD_xpi_t *x = QD_dev_xpi_data(h);
    // Without TRA encryption the flow ends here and the ENCRYPTED state, the last one, is not
    // entered. A missing driver record counts as no encryption.
    if (x == nullptr || x->enc_type != XPI_ENC_TRA) {
        return Q_SM_DONE;
    }
    *next = xpi_emv_start::ENCRYPTED;
    return Q_SM_NEXT;
}

// ---- EMV continue ----

int c32_send(void *d, uint64_t *) {
    // Starts the second pass with the amount now stored, which payment continue may have changed
    // since the card was read.
    QD_t *h = dev(d);
    std::string data = "\xC1" + amount_bytes(get_uint(h, XPI_AMOUNT));
    data += std::string("\xC1\x00", 2);
    data += from_hex(
        "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A919F1E");
    send(h, "C32", data, 150000, true);
    return Q_SM_NEXT;
}

// A C33/C34/C36 reply: its body after the code, or the state's answer.
int emv_body(QD_t *h, const char *command, Secret &body) {
    Q_parser_t *p = nullptr;
    long long code = -1;
    int r = QD_dev_xpi_response_emv(h, command, &p, &code);
    // The parser is touched for an OK reply alone; it is then read to the end and destroyed before
    // the code is judged, so the error returns below have nothing to free.
    if (r == XPI_REPLY_WAIT) {
        return Q_SM_WAIT;
    }
    if (r != XPI_REPLY_OK) {
        return Q_SM_ERROR;
    }
    body.s = rest_of(p);
    Q_parser_destroy(p);
    // Code 21 is a good answer to C30, where a stripe may replace the chip. Here a chip
    // transaction is already running, so it is an error.
    if (code == 21) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Received trackdata response during EMV");
        return Q_SM_ERROR;
    }
    if (code != 0) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)", code);
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// The TLV items of s: containers E2 opened, 9FA005 (the terminal's online
// PIN: KSN, FS, PIN block as text) taken out.  False when one cannot be
// read.
bool c33_items(QD_t *h, const std::string &s, TagSet &set) {
    Secret hex(to_hex(s));
    Q_parser_t *p = Q_parser_create_data(s.data(), s.size());
    // Parsing an empty text gives an empty dictionary to collect the items in.
    set.d = Q_tlv_parse_tlv("", nullptr, 0, Q_TLV_PARSE_SECRET);
    bool ok = set.d != nullptr;
    while (ok && !Q_parser_is_empty(p)) {
        char tag[16];
        Q_parser_t *v = Q_tlv_parser_read_tag(p, tag, sizeof tag);
        if (v == nullptr) {
            // No further tag is fine at the end of the data and an error when bytes are left over.
            ok = Q_parser_is_empty(p);
            break;
        }
        Secret value(rest_of(v));
        Q_parser_destroy(v);
        if (std::strcmp(tag, "9FA005") == 0) {
            size_t fs = value.s.find(static_cast<char>(XPI_FS));
            // The separator must have text on both sides: a KSN before it and a PIN block after
            // it. Each is cut to 31 characters. They become results of their own and are not added
            // to the set, so they do not show up in the card's tags.
            if (fs == std::string::npos || fs == 0 || fs + 1 >= value.s.size()) {
                ok = false;
                break;
            }
            result_set(h, "ksn", value.s.substr(0, std::min<size_t>(fs, 31)));
            Secret pin(value.s.substr(fs + 1, 31));
            result_set(h, "pin", pin.s);
        } else if (std::strcmp(tag, "E2") == 0) {
            TagSet inner;
            ok = parse_tlv(value.s, inner);
            // The inner items are moved up to the top level, so the result lists them like the
            // rest and not wrapped in E2.
            for (size_t i = 0; ok && i < Q_hash_dict_count(inner.d); ++i) {
                const char *k = Q_hash_dict_key_at(inner.d, i);
                Q_tlv_tag_insert_binary(set.d, k, Q_hash_dict_get(inner.d, k), nullptr, 0);
            }
        } else {
            Secret vhex(to_hex(value.s));
            ok = Q_tlv_tag_insert_binary(set.d, tag, vhex.s.c_str(), nullptr, 0);
        }
    }
    Q_parser_destroy(p);
    return ok;
}

int c33_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Secret body;
    int r = emv_body(h, "C33", body);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The tags of the first pass go back into the result before those of this reply are set, since
    // the continue pass may run as its own operation with its own result.
    QD_icc_set(h, get_str(h, XPI_CARD_ICC).c_str(), false);
    const std::string &s = body.s;
    size_t pos = 2;
    std::string skip, lang;
    // Two C2 items lead the body: the first is passed over and the second is the language, here in
    // its first byte, unlike in c31_chip where the last byte counts.
    if (!read_item(s, pos, 0xC2, skip) || !read_item(s, pos, 0xC2, lang) || lang.empty()) {
        return icc_parse_fail(h), Q_SM_ERROR;
    }
    card_language(h, static_cast<uint8_t>(lang[0]));
    // This check also keeps the length below from going under zero, as at least one byte is left.
    // That last byte is not part of the items and is cut off.
    if (pos >= s.size()) {
        return icc_parse_fail(h), Q_SM_ERROR;
    }
    TagSet set;
    if (!c33_items(h, s.substr(pos, s.size() - pos - 1), set)) {
        return icc_parse_fail(h), Q_SM_ERROR;
    }
    Secret icc(tlv_text(set));
    QD_icc_set(h, icc.s.c_str(), true);
    const uint64_t type = get_uint(h, XPI_TRANTYPE);
    // Debit goes online and needs completion even when tapped. Other types go online except
    // refunds and the range from activation to nonfinancial, and those that do need completion
    // when the chip was inserted, not when it was tapped.
    if (get_bool(h, XPI_IS_DEBIT)) {
        result_set(h, "needcomplete", "yes");
        result_set(h, "goonline", "yes");
    } else if (type != QD_TRANTYPE_REFUND &&
               !(type >= QD_TRANTYPE_ACTIVATION && type <= QD_TRANTYPE_NONFINANCIAL)) {
        result_set(h, "goonline", "yes");
        if (!get_bool(h, XPI_CLESS)) {
            result_set(h, "needcomplete", "yes");
        }
    }
    return Q_SM_NEXT;
}

int c36_send(void *d, uint64_t *) {
    // The tags to fetch after the second pass. The length byte is counted from this list, so a tag
    // can be added without another edit as long as the count fits in one byte.
    std::string list =
        from_hex("5F2A82848A919A9C9F069F099F0D9F0E9F0F9F109F1A9F1E9F219F349f359F379F409F419F4C9F53"
                 "9F669F6B9F6E9F7C9F089F119F5B9F6C9F6D71729F7C");
    std::string data = "\xE1";
    data += static_cast<char>(list.size());
    data += list;
    send(dev(d), "C36", data, XPI_TIMEOUT_DEFAULT, true);
    return Q_SM_NEXT;
}

int c36_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Secret body;
    int r = emv_body(h, "C36", body);
    if (r != Q_SM_NEXT) {
        return r;
    }
    const std::string &s = body.s;
    // The tags come in an E2 container behind two leading bytes.
    if (s.size() < 4 || static_cast<uint8_t>(s[2]) != 0xE2) {
        return icc_parse_fail(h), Q_SM_ERROR;
    }
    size_t pos = 3;
    uint8_t len = static_cast<uint8_t>(s[pos++]);
    // A value from 0x80 up says how many length bytes follow: 82 means two, so pos moves from 4 to
    // 6. The length itself is not needed, because everything behind it is parsed.
    if (len >= 0x80) {
        pos += len - 0x80;
    }
    TagSet set;
    if (pos > s.size() || !parse_tlv(s.substr(pos), set)) {
        return icc_parse_fail(h), Q_SM_ERROR;
    }
    Secret icc(tlv_text(set));
    QD_icc_set(h, icc.s.c_str(), true);
    return Q_SM_DONE;
}

// ---- EMV complete ----

int c25_send(void *d, uint64_t *next) {
    // Sends one issuer script per round. c25_reply leads back here, and because a sent script is
    // removed from the stored data the loop ends when neither tag is left.
    QD_t *h = dev(d);
    TagSet host;
    parse_tlv(from_hex(get_str(h, XPI_ICC)), host);
    const char *tag = nullptr;
    const char *script = nullptr;
    // Tag 71 is looked for first, so its script is sent before that of 72. Issuer data that does
    // not parse has no scripts and leads straight to C34.
    for (const char *t : {"71", "72"}) {
        if (host.d != nullptr && (script = Q_tlv_tag_get_data_raw(host.d, t)) != nullptr) {
            tag = t;
            break;
        }
    }
    if (tag == nullptr) {
        *next = xpi_emv_complete::C34_SEND;
        return Q_SM_NEXT;
    }
    char len[24];
    // The script is hex text, so half its length is the number of bytes: 36 digits are sent as
    // "018".
    std::snprintf(len, sizeof len, "%03zu", std::strlen(script) / 2);
    std::string data = std::string(tag) + "0" + "01" + len + script;
    // Must stay behind the building of data, since script points into the dictionary entry that is
    // removed here.
    Q_tlv_tag_remove(host.d, tag);
    Q_hash_multi_u64_insert_str(st(h), XPI_ICC, tlv_text(host).c_str());
    send(h, "C25", data, XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int c25_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "C25");
    if (p == nullptr) {
        // The timer keeps running while there is no reply; it is stopped once one has arrived,
        // whatever its code.
        return Q_SM_WAIT;
    }
    stop_timer(h);
    long long code = QD_dev_xpi_reply_code(p);
    Q_parser_destroy(p);
    // A refused script ends the completion with an error, so C34 is not sent after it.
    if (code != 0) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to load issuer script");
        return Q_SM_ERROR;
    }
    *next = xpi_emv_complete::C25_SEND;
    return Q_SM_NEXT;
}

int c34_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // Empty data is normal: the caller may have passed none, or the scripts already sent were all
    // there was. Then, and when the data does not parse, response code "Z3" is used, which
    // QD_dev_xpi_host_decision turns into 3. The second parse may reuse host because a failed one
    // leaves it null.
    std::string icc = get_str(h, XPI_ICC);
    TagSet host;
    if (!parse_tlv(from_hex(icc.empty() ? "8A025A33" : icc), host) &&
        !parse_tlv(from_hex("8A025A33"), host)) {
        return icc_parse_fail(h), Q_SM_ERROR;
    }
    std::string data = from_hex("C101");
    // The decision is sent as the byte value 0, 1 or 3, not as a digit.
    data += static_cast<char>(QD_dev_xpi_host_decision(Q_tlv_tag_get_data_raw(host.d, "8A")));
    data += from_hex("C10100");
    // Of the host's tags just the response code 8A and the issuer authentication data 91 go to the
    // card. If neither is written the E1 list is sent with length 0.
    char *pair = Q_tlv_output_tlv_pattern("8A!|91!", host.d, nullptr, 0);
    std::string tags = from_hex(pair != nullptr ? pair : "");
    Q_free(pair);
    data += "\xE1";
    data += static_cast<char>(tags.size());
    data += tags;
    send(h, "C34", data, XPI_TIMEOUT_DEFAULT, true);
    return Q_SM_NEXT;
}

int c34_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Secret body;
    int r = emv_body(h, "C34", body);
    if (r != Q_SM_NEXT) {
        return r;
    }
    TagSet set;
    // The two leading bytes are skipped; the size test must come first, as substr throws when the
    // start lies behind the end.
    if (body.s.size() < 2 || !parse_tlv(body.s.substr(2), set)) {
        return icc_parse_fail(h), Q_SM_ERROR;
    }
    // A C2 other than "00" is the issuer scripts' results, handed on as
    // 9F5B; "00" stays with the rest of the card's data.
    const char *c2 = Q_tlv_tag_get_data_raw(set.d, "C2");
    if (c2 != nullptr && std::string(c2) != "00") {
        // Copied before the removal, because c2 points into the entry being removed.
        std::string v = c2;
        Q_tlv_tag_remove(set.d, "C2");
        Q_tlv_tag_insert_binary(set.d, "9F5B", v.c_str(), nullptr, 0);
    }
    Secret icc(tlv_text(set));
    QD_icc_set(h, icc.s.c_str(), false);
    return Q_SM_DONE;
}

// ---- swipe ----

int swipe_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string data = "000";
    // The amount is sent as plain digits, 1234 for 12.34, and a zero amount is left out together
    // with its separator.
    if (uint64_t amount = get_uint(h, XPI_AMOUNT)) {
        data += XPI_FS;
        data += std::to_string(amount);
    }
    send(h, "S20", data, ENTRY_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int enc_or_done(QD_t *h, uint64_t *next, uint64_t enc_state) {
    // Gives the same answer as the end of c31_reply: TRA terminals go on to fetch the encrypted
    // data, others are finished.
    QD_xpi_t *x = QD_dev_xpi_data(h);
    if (x == nullptr || x->enc_type != XPI_ENC_TRA) {
        return Q_SM_DONE;
    }
    *next = enc_state;
    return Q_SM_NEXT;
}

int swipe_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_parser_t *p = nullptr;
    int r = QD_dev_xpi_response_msr_keyed(h, "S20", &p);
    if (r != XPI_REPLY_OK) {
        return r == XPI_REPLY_WAIT ? Q_SM_WAIT : Q_SM_ERROR;
    }
    Secret rest(rest_of(p));
    Q_parser_destroy(p);
    std::vector<std::string> f = qd::split(rest.s, XPI_FS);
    // The second field goes before the first, the same order c31_stripe uses, so masked_part can
    // split either result. A reply with one field is taken as it is.
    Secret track(f.size() > 1 ? f[1] + f[0] : f.empty() ? "" : f[0]);
    // The split made plain copies of the tracks, so they are wiped by hand.
    for (std::string &x : f) {
        OPENSSL_cleanse(x.data(), x.size());
    }
    result_set(h, "trackdata", track.s);
    // Looks for the third field, which starts behind the second separator. A '1' as its first
    // character marks a contactless read. With no separator at all the inner search gives npos,
    // and the test below rules that case out.
    size_t fs2 = rest.s.find(static_cast<char>(XPI_FS), rest.s.find(static_cast<char>(XPI_FS)) + 1);
    if (rest.s.find(static_cast<char>(XPI_FS)) != std::string::npos && fs2 != std::string::npos &&
        fs2 + 1 < rest.s.size() && rest.s[fs2 + 1] == '1') {
        result_set(h, "rfid", "yes");
    }
    return enc_or_done(h, next, xpi_swipe::ENCRYPTED);
}

// ---- keyed ----

int keyed_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string data = "0";
    data += XPI_FS;
    data += "0101";
    data += XPI_FS;
    // Flag 2 switches the first digit of this field. Flag 4 is not part of the message: zip_pre
    // looks at it once the card has been entered.
    data += (get_uint(h, XPI_KEYED_FLAGS) & 2) != 0 ? "1" : "0";
    data += "0";
    data += XPI_FS;
    data += "999";
    send(h, "S16", data, ENTRY_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int keyed_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_parser_t *p = nullptr;
    int r = QD_dev_xpi_response_msr_keyed(h, "S16", &p);
    if (r != XPI_REPLY_OK) {
        return r == XPI_REPLY_WAIT ? Q_SM_WAIT : Q_SM_ERROR;
    }
    Secret rest(rest_of(p));
    Q_parser_destroy(p);
    size_t fs = rest.s.find(static_cast<char>(XPI_FS));
    // With no separator fs is npos and the minimum is 31, so the text up to that limit is the
    // account.
    result_set(h, "account", rest.s.substr(0, std::min<size_t>(fs, 31)));
    if (fs != std::string::npos && fs + 5 <= rest.s.size()) {
        // The terminal sends year before month and the result has month first: "2712" becomes
        // "1227". The test above makes sure that four characters are there.
        std::string yymm = rest.s.substr(fs + 1, 4);
        result_set(h, "expdate", yymm.substr(2, 2) + yymm.substr(0, 2));
        size_t after = fs + 6; // one byte after the date, then one more skipped
        // With the separator at 16, the date is at 17 to 20, after is 22 and the code starts at
        // 23. The test keeps that start within what substr accepts.
        if (after < rest.s.size()) {
            Secret cv(rest.s.substr(after + 1, 31));
            if (!cv.s.empty()) {
                result_set(h, "cv", cv.s);
            }
        }
    }
    QD_xpi_t *x = QD_dev_xpi_data(h);
    // TRA terminals go through ENCRYPTED and reach ZIP after it; the others jump there directly.
    if (x != nullptr && x->enc_type == XPI_ENC_TRA) {
        return Q_SM_NEXT;
    }
    *next = xpi_keyed::ZIP;
    return Q_SM_NEXT;
}

bool zip_pre(void *d, int *status, uint64_t *) {
    QD_t *h = dev(d);
    // Runs before the ZIP prompt. Without flag 4 it skips the input flow and reports the state as
    // done, so the keyed entry succeeds without a ZIP code.
    if ((get_uint(h, XPI_KEYED_FLAGS) & 4) == 0) {
        *status = Q_SM_DONE;
        return false;
    }
    // The input flow is shared with other prompts: this text is what it asks, and the key names
    // the result it fills.
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT, msg(h, MSG_ENTER_ZIP).c_str());
    Q_hash_multi_u64_insert_str(st(h), XPI_RESULT_KEY, "zip");
    return true;
}

// ---- encrypted card data ----

int e06_send(void *d, uint64_t *) {
    // Asks for the encrypted form of the card just read. It has no data of its own, and the answer
    // comes under the name E07.
    send(dev(d), "E06", "", XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// The masked part that goes with an encrypted block of tag.
bool masked_part(QD_t *h, const std::string &tag, Secret &out) {
    // Takes the masked text from results that earlier states have set, so it has to run before
    // e07_payload removes the account and the track data. A tag not listed leaves out empty.
    if (tag == "DF9053") {
        out.s = result_get(h, "account");
    } else if (tag == "DF9020") {
        Secret icc(result_get(h, "icc"));
        char err[128] = "";
        TagSet set;
        set.d = Q_tlv_parse_tlv(icc.s.c_str(), err, sizeof err, Q_TLV_PARSE_SECRET);
        if (set.d == nullptr) {
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR,
                                  "Failed to parse icc data for masked track 2: %s", err);
            return false;
        }
        const char *t57 = Q_tlv_tag_get_data_raw(set.d, "57");
        if (t57 == nullptr) {
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to parse icc tag 57 for masked track 2");
            return false;
        }
        // The chip's track 2 data has no sentinels, so ';' and '?' are put around it to look like
        // a swiped track 2.
        out.s = std::string(";") + t57 + "?";
    } else if (tag == "DF9052") {
        Secret t(result_get(h, "trackdata"));
        // The joined track text is cut at ';': track 2 is the part from there on, or empty when
        // there is none. For DF9051 it is the part before, or the whole text when there is no ';'.
        size_t at = t.s.find(';');
        out.s = at == std::string::npos ? "" : t.s.substr(at);
    } else if (tag == "DF9051") {
        Secret t(result_get(h, "trackdata"));
        out.s = t.s.substr(0, t.s.find(';'));
    }
    return true;
}

bool e07_payload(QD_t *h, const std::string &bin) {
    auto fail = [&](const char *text) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", text);
        return false;
    };
    // The header has six bytes: the format in the first four and the length of the items in the
    // next two, high byte first.
    if (bin.size() < 6) {
        return fail("No encrypted payload");
    }
    auto u8 = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(bin[i])); };
    uint64_t format = u8(0) << 24 | u8(1) << 16 | u8(2) << 8 | u8(3);
    if (format != 0x02000000) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Unsupported Encrypted TLV format (%lld)",
                              static_cast<long long>(format));
        return false;
    }
    size_t len = static_cast<size_t>(u8(4) << 8 | u8(5));
    if (len == 0) {
        return fail("No encrypted payload");
    }
    const std::string items = bin.substr(6, len);
    std::string block_tag;
    Secret block;
    size_t pos = 0;
    // An item needs at least a three-byte tag and one length byte, so up to three bytes left at
    // the end are ignored.
    while (pos + 4 <= items.size()) {
        auto b = [&](size_t i) { return static_cast<uint8_t>(items[i]); };
        char tag[8];
        std::snprintf(tag, sizeof tag, "%02X%02X%02X", b(pos), b(pos + 1), b(pos + 2));
        pos += 3;
        size_t vlen = b(pos++);
        // From 0x80 up the byte tells how many length bytes follow: 82 01 00 is read as 256.
        if (vlen >= 0x80) {
            size_t n = vlen - 0x80;
            vlen = 0;
            for (size_t i = 0; i < n && pos < items.size(); ++i) {
                vlen = vlen << 8 | b(pos++);
            }
        }
        if (pos + vlen > items.size()) {
            return fail("No encrypted payload");
        }
        Secret value(items.substr(pos, vlen));
        pos += vlen;
        const std::string t = tag;
        if (t == "DF9004") {
            result_set(h, "cv", value.s);
        } else if (t == "DF9008") {
            result_set(h, "cardholdername", value.s);
        } else if (t == "DF9003") {
            if (value.s.size() >= 4) {
                // The expiry date arrives as YYMM and is turned to MMYY, as in keyed_reply.
                result_set(h, "expdate", value.s.substr(2, 2) + value.s.substr(0, 2));
            }
        } else if (t == "DF9051") {
            // DF9051 is taken when no block has been chosen yet, while the tags below replace
            // whatever was chosen. So of DF9051 and DF9052 the latter wins in either order.
            if (block_tag.empty()) {
                block_tag = t;
                block.s = value.s;
            }
        } else if (t == "DF9052" || t == "DF9053" || t == "DF9020") {
            block_tag = t;
            block.s = value.s;
        }
    }
    Secret masked;
    if (!block_tag.empty() && !masked_part(h, block_tag, masked)) {
        return false;
    }
    // The masked text and the encrypted block travel as one value with '|' between them. Track and
    // chip blocks go under "e_trackdata", a DF9053 block under "e_account".
    Secret out(masked.s + "|" + block.s);
    if (block_tag == "DF9051" || block_tag == "DF9052" || block_tag == "DF9020") {
        result_set(h, "e_trackdata", out.s);
    } else {
        result_set(h, "e_account", out.s);
    }
    // Removed last, because masked_part reads them; from here on the combined value takes their
    // place.
    Q_hash_dict_remove(qd::result_dict(h), "account");
    Q_hash_dict_remove(qd::result_dict(h), "trackdata");
    return true;
}

int e07_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "E07");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    long long code = QD_dev_xpi_reply_code(p);
    // The encryption kind is read only from a good reply; the parser has already moved past the
    // code, so these two reads depend on their order.
    long long kind = code == 0 ? QD_dev_xpi_reply_code(p) : -1;
    Secret rest(rest_of(p));
    Q_parser_destroy(p);
    // The format is not a literal, hence the silenced warning. A text passed here has to hold
    // exactly one %lld; texts without one are set directly, as below.
    auto fail = [&](const char *fmt, long long v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, fmt, v);
#pragma GCC diagnostic pop
        return Q_SM_ERROR;
    };
    if (code != 0) {
        const char *text = code == 1    ? "No Encrypted Track Data"
                           : code == 2  ? "Crypto Error"
                           : code == 99 ? "Command currently not supported"
                                        : nullptr;
        if (text == nullptr) {
            return fail("Unknown response code (%lld)", code);
        }
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", text);
        return Q_SM_ERROR;
    }
    if (kind != 8) {
        return fail("Unknown or unsuppored encrypted used (%lld)", kind);
    }
    size_t fs = rest.s.find(static_cast<char>(XPI_FS));
    // The identifier ends at the first separator. The data kind and the encoded block follow it,
    // so a reply without a separator is refused next.
    result_set(h, "e_id", "TransArmor|" + rest.s.substr(0, fs));
    if (fs == std::string::npos) {
        return fail("Unknown data type returned (%lld)", -1);
    }
    Q_parser_t *dk = Q_parser_create_data(rest.s.data() + fs + 1, rest.s.size() - fs - 1);
    long long data_kind = QD_dev_xpi_reply_code(dk);
    // Steps over the byte between the data kind and the base64 text.
    Q_parser_consume(dk, 1);
    Secret b64(rest_of(dk));
    Q_parser_destroy(dk);
    if (data_kind < 1 || data_kind > 5) {
        return fail("Unknown data type returned (%lld)", data_kind);
    }
    size_t n = 0;
    auto *raw =
        static_cast<char *>(Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, b64.s.data(), b64.s.size(), &n));
    if (raw == nullptr) {
        QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Could not decode encrypted payload");
        return Q_SM_ERROR;
    }
    Secret bin(std::string(raw, n));
    // raw belongs to this function and is wiped and freed by hand, while bin does so in its
    // destructor. The log line that follows gives the size alone.
    OPENSSL_cleanse(raw, n);
    Q_free(raw);
    QD_dev_log(h, QD_LOG_DEBUG, "Encrypted Data Payload Decoded: %zu bytes", bin.s.size());
    return e07_payload(h, bin.s) ? Q_SM_DONE : Q_SM_ERROR;
}

// ---- PIN ----

// The PIN types of the PIN call (QD_pin_type_to_string names them).
enum PinType : uint64_t { PIN_NONE = 0, PIN_DUKPT = 1, PIN_MASTER_SESSION = 2, PIN_SECCODE = 3 };

int pin_type(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    uint64_t type = get_uint(h, XPI_PIN_TYPE);
    if (type == PIN_NONE) {
        QD_dev_xpi_set_result(h, QD_RESULT_INVALIDUSE, "Could not determine type of pin to request");
        return Q_SM_ERROR;
    }
    // The encrypted PIN request carries the account number, so the two key types are refused here
    // before the customer is asked. A security code takes the plain input flow and needs no
    // account.
    if ((type == PIN_DUKPT || type == PIN_MASTER_SESSION) && get_str(h, XPI_PIN_ACCOUNT).empty()) {
        QD_dev_xpi_set_result(h, QD_RESULT_INVALIDUSE, "Account required for this pin type");
        return Q_SM_ERROR;
    }
    *next = type == PIN_SECCODE ? xpi_pin::UNENCRYPTED : xpi_pin::ENCRYPTED;
    return Q_SM_NEXT;
}

int pin_end(void *, int status, uint64_t *) {
    // Done is passed on as done, not as next, because the machine would otherwise go from the
    // encrypted PIN to the unencrypted one. Any other ending is an error.
    return status == Q_SM_DONE ? Q_SM_DONE : Q_SM_ERROR;
}

bool pin_prompt(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    // Sets the prompt and the result name for the shared input flow, just as zip_pre does.
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT, msg(h, MSG_ENTER_PIN).c_str());
    Q_hash_multi_u64_insert_str(st(h), XPI_RESULT_KEY, "pin");
    return true;
}

int z62_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The message starts with '.' and the account. The two separators in a row further down leave
    // an empty field between the prompt and the text shown afterwards.
    Secret data("." + get_str(h, XPI_PIN_ACCOUNT));
    data.s += XPI_FS;
    data.s += "0412N" + msg(h, MSG_ENTER_PIN);
    data.s += XPI_FS;
    data.s += XPI_FS;
    data.s += msg(h, MSG_PLEASE_WAIT);
    send(h, "Z62", data.s, ENTRY_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int z62_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // No command name is given because the answer has two forms: a PIN comes in a message starting
    // with "71", and a cancel or timeout in one starting with "Z6".
    Q_parser_t *p = QD_dev_xpi_get_response(h, nullptr);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    Secret reply(rest_of(p));
    Q_parser_destroy(p);
    const std::string &r = reply.s;
    if (r.compare(0, 2, "71") == 0 && r.size() >= 3) {
        switch (r[2]) {
        case '0': {
            std::string body = r.substr(3);
            // The last 16 characters are the PIN block and what stands before them is the KSN. A
            // body of 36 gives a KSN of 20; under 16 there is no whole PIN block, and at exactly
            // 16 no KSN.
            if (body.size() <= 16) {
                QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "%s",
                                      body.size() < 16 ? "Could not parse pin" : "Could not parse ksn");
                return Q_SM_ERROR;
            }
            result_set(h, "ksn", body.substr(0, std::min<size_t>(body.size() - 16, 31)));
            Secret pin(body.substr(body.size() - 16));
            result_set(h, "pin", pin.s);
            return Q_SM_DONE;
        }
        case '1':
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "No PIN key loaded in device");
            return Q_SM_ERROR;
        case '2':
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Missing or invalid account number");
            return Q_SM_ERROR;
        case '3':
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "GUI or IPP error");
            return Q_SM_ERROR;
        case '9':
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Invalid parameter");
            return Q_SM_ERROR;
        default:
            // Prints the byte's value and not the digit, so a '4' shows up as code 52.
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "PIN failure: code (%llu)",
                                  static_cast<unsigned long long>(static_cast<uint8_t>(r[2])));
            return Q_SM_ERROR;
        }
    }
    if (r.compare(0, 2, "Z6") == 0) {
        Q_parser_t *c = Q_parser_create_data(r.data(), r.size());
        // Skips the three characters of the command name to get to the code. Codes 3 and 6 are the
        // customer's cancel and a timeout, which have results of their own.
        Q_parser_consume(c, 3);
        long long code = QD_dev_xpi_reply_code(c);
        Q_parser_destroy(c);
        if (code == 3) {
            QD_dev_xpi_set_result(h, QD_RESULT_CANCEL, "Canceled");
        } else if (code == 6) {
            QD_dev_xpi_set_result(h, QD_RESULT_TIMEOUT, "Timeout");
        } else {
            // A code the driver does not know is a failure of the device,
            // never a PIN.
            QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Unknown Z62 response code: %lld", code);
        }
        return Q_SM_ERROR;
    }
    QD_dev_xpi_set_result(h, QD_RESULT_DEVICE_ERROR, "Unrecognized Z62 response");
    return Q_SM_ERROR;
}

// ---- building the flows ----

Q_state_machine_t *flow_encrypted() {
    // The last step of card entry on TRA terminals, built anew for the chip, swipe and keyed
    // flows.
    Q_state_machine_t *m = machine("Encrypted card data", xpi_encrypted::name, SM_FLAGS);
    add(m, xpi_encrypted::SEND, "Requesting encrypted data", e06_send);
    add(m, xpi_encrypted::REPLY, "Processing encrypted data", e07_reply);
    return m;
}

Q_state_machine_t *flow_emv_start() {
    Q_state_machine_t *m = machine("EMV start", xpi_emv_start::name, SM_FLAGS);
    Q_state_machine_t *cm = emv_cleanup_machine();
    // The clean-up hangs on the first state, so it is in place before any message is sent. Our own
    // copy of the machine is destroyed right after add has taken it.
    add(m, xpi_emv_start::STARTING, "Starting", emv_starting, cm);
    Q_state_machine_destroy(cm);
    add(m, xpi_emv_start::D30_SEND, "Sending card request", d30_send);
    add(m, xpi_emv_start::D30_REPLY, "Processing card response", d30_reply);
    add(m, xpi_emv_start::C30_SEND, "Requesting card entry", c30_send);
    add(m, xpi_emv_start::C31_REPLY, "Processing card entry response", c31_reply);
    add_sub(m, xpi_emv_start::ENCRYPTED, "Requesting encrypted card data", flow_encrypted());
    return m;
}

Q_state_machine_t *flow_emv_continue() {
    Q_state_machine_t *m = machine("EMV continue", xpi_emv_continue::name, SM_FLAGS);
    Q_state_machine_t *cm = emv_cleanup_machine();
    add(m, xpi_emv_continue::STARTING, "Starting", emv_only_starting, cm);
    Q_state_machine_destroy(cm);
    add(m, xpi_emv_continue::C32_SEND, "Sending C32", c32_send);
    // The reply to C32 is named C33, whereas C36 is answered under its own name; its reply state
    // ends the flow.
    add(m, xpi_emv_continue::C33_REPLY, "Processing response", c33_reply);
    add(m, xpi_emv_continue::C36_SEND, "Sending C36", c36_send);
    add(m, xpi_emv_continue::C36_REPLY, "Processing response", c36_reply);
    return m;
}

Q_state_machine_t *flow_emv_complete() {
    Q_state_machine_t *m = machine("EMV complete", xpi_emv_complete::name, SM_FLAGS);
    Q_state_machine_t *cm = emv_cleanup_machine();
    add(m, xpi_emv_complete::STARTING, "Starting", emv_only_starting, cm);
    Q_state_machine_destroy(cm);
    add(m, xpi_emv_complete::C25_SEND, "Sending C25", c25_send);
    // These two states form the script loop: a good reply returns to C25_SEND, which jumps to
    // C34_SEND once no script is left.
    add(m, xpi_emv_complete::C25_REPLY, "Processing response", c25_reply);
    add(m, xpi_emv_complete::C34_SEND, "Sending C34", c34_send);
    add(m, xpi_emv_complete::C34_REPLY, "Processing response", c34_reply);
    return m;
}

Q_state_machine_t *flow_swipe() {
    Q_state_machine_t *m = machine("Starting payment", xpi_swipe::name, SM_FLAGS);
    add(m, xpi_swipe::SEND, "Requesting swipe", swipe_send);
    add(m, xpi_swipe::REPLY, "Processing swipe response", swipe_reply);
    add_sub(m, xpi_swipe::ENCRYPTED, "Requesting encrypted card data", flow_encrypted());
    return m;
}

int start_choose(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // The chip path needs both the caller's wish for contact and a load that supports it.
    // Otherwise the flow jumps to the swipe, past the display reset as well.
    if ((interfaces(h) & QD_INTERFACE_CONTACT) != 0 && QD_load_has_contact(h->load, "")) {
        return Q_SM_NEXT;
    }
    *next = xpi_starting_payment::SWIPE;
    return Q_SM_NEXT;
}

int start_end(void *, int status, uint64_t *) {
    // Ends the payment once the chip path is done; without it the machine would go on to the SWIPE
    // state and ask for the card again.
    return status == Q_SM_DONE ? Q_SM_DONE : Q_SM_ERROR;
}

Q_state_machine_t *flow_starting_payment() {
    Q_state_machine_t *m = machine("Starting payment", xpi_starting_payment::name, SM_FLAGS);
    add(m, xpi_starting_payment::CHOOSE, "Starting payment", start_choose);
    add_sub(m, xpi_starting_payment::RESET_DISPLAY, "Resetting display", QD_dev_xpi_flow_reset());
    add_sub(m, xpi_starting_payment::EMV, "Requesting card", flow_emv_start(), nullptr, start_end);
    add_sub(m, xpi_starting_payment::SWIPE, "Requesting card", flow_swipe());
    return m;
}

Q_state_machine_t *flow_continue_payment() {
    Q_state_machine_t *m = machine("Continue payment", xpi_continue_payment::name, SM_FLAGS);
    add_sub(m, xpi_continue_payment::CONTINUE, "Updating card data", flow_emv_continue());
    return m;
}

bool continue_pre(void *d, int *status, uint64_t *) {
    QD_t *h = dev(d);
    // The entry is set by c31_chip, so after a stripe read it is missing and the payment ends here
    // as done. It is evaluated before the removal, as v points into the dictionary, and is removed
    // either way so that the caller is not told to continue a payment this flow continues itself.
    const char *v = Q_hash_dict_get(qd::result_dict(h), "needcontinue");
    bool go = v != nullptr && Q_str_istrue(v);
    Q_hash_dict_remove(qd::result_dict(h), "needcontinue");
    if (!go) {
        *status = Q_SM_DONE;
    }
    return go;
}

Q_state_machine_t *flow_begin_payment() {
    Q_state_machine_t *m = machine("Begin payment", xpi_begin_payment::name, SM_FLAGS);
    // Joins card entry and the second pass into one operation, using the same two flows that
    // payment start and payment continue install separately.
    add_sub(m, xpi_begin_payment::START, "Starting payment", flow_starting_payment());
    add_sub(m, xpi_begin_payment::CONTINUE, "Continuing payment", flow_continue_payment(), continue_pre);
    return m;
}

Q_state_machine_t *flow_complete_payment() {
    Q_state_machine_t *m = machine("Complete payment", xpi_complete_payment::name, SM_FLAGS);
    add_sub(m, xpi_complete_payment::COMPLETE, "Completing payment", flow_emv_complete());
    return m;
}

Q_state_machine_t *flow_keyed() {
    Q_state_machine_t *m = machine("Keyed payment", xpi_keyed::name, SM_FLAGS);
    add(m, xpi_keyed::SEND, "Requesting keyed entry", keyed_send);
    add(m, xpi_keyed::REPLY, "Processing keyed response", keyed_reply);
    add_sub(m, xpi_keyed::ENCRYPTED, "Requesting encrypted card data", flow_encrypted());
    // The last state, reached with or without the encrypted data; zip_pre decides whether the
    // question is asked.
    add_sub(m, xpi_keyed::ZIP, "Requesting ZIP code", QD_dev_xpi_flow_input(), zip_pre);
    return m;
}

Q_state_machine_t *flow_pin_encrypted() {
    Q_state_machine_t *m = machine("PIN - encrypted", xpi_pin_encrypted::name, SM_FLAGS);
    add(m, xpi_pin_encrypted::SEND, "Sending request", z62_send);
    add(m, xpi_pin_encrypted::REPLY, "Processing response", z62_reply);
    return m;
}

Q_state_machine_t *flow_pin() {
    Q_state_machine_t *m = machine("PIN", xpi_pin::name, SM_FLAGS);
    add(m, xpi_pin::PIN_TYPE, "Determining PIN type", pin_type);
    // One of these two runs, chosen by pin_type, and pin_end closes the machine after either.
    add_sub(m, xpi_pin::ENCRYPTED, "Encrypted PIN", flow_pin_encrypted(), nullptr, pin_end);
    add_sub(m, xpi_pin::UNENCRYPTED, "Unencrypted PIN", QD_dev_xpi_flow_input(), pin_prompt, pin_end);
    return m;
}

// ---- slots ----

// Leaves flow under the operation wrapper as the operation's machine.
QD_result_t install_wrapped(QD_t *h, Q_state_machine_t *flow) {
    return install(h, QD_dev_xpi_flow_sm(flow));
}

void store_payment(QD_t *h, int trantype, uint64_t amount, uint32_t ifs, uint64_t wait_ms) {
    // The values the flow's states read later. Store them after ready(), because its full clear
    // removes the transaction type among others.
    Q_hash_multi_u64_insert_uint(st(h), XPI_TRANTYPE, static_cast<uint64_t>(trantype));
    Q_hash_multi_u64_insert_uint(st(h), XPI_AMOUNT, amount);
    Q_hash_multi_u64_insert_uint(st(h), XPI_INTERFACES, ifs);
    Q_hash_multi_u64_insert_uint(st(h), XPI_CARD_WAIT_MS, wait_ms);
}

} // namespace

extern "C" {

int QD_dev_xpi_host_decision(const char *auth_code_hex) {
    // The code is the hex of two ASCII characters, so "05" arrives as "3035" and gives 1. Null and
    // unknown codes give 1 too, and "Z3" (5A33) gives 3.
    const std::string c = auth_code_hex != nullptr ? auth_code_hex : "";
    // "00" approved, "10" partly approved: the card approves both.
    if (c == "3030" || c == "3130") {
        return 0;
    }
    return c == "5A33" ? 3 : 1;
}

QD_result_t QD_dev_xpi_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t ifs) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    // A card entry always runs under its own timer, never one an earlier
    // operation left behind.
    store_payment(h, trantype, amount, ifs, CARD_WAIT_DEFAULT_MS);
    return install_wrapped(h, flow_begin_payment());
}

QD_result_t QD_dev_xpi_payment_start(QD_t *h, int trantype, uint64_t amount, bool, uint32_t ifs,
                                     int64_t timeout_ms) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    // A negative timeout asks for the default, while 0 is passed on as it is.
    store_payment(h, trantype, amount, ifs,
                  timeout_ms < 0 ? CARD_WAIT_DEFAULT_MS : static_cast<uint64_t>(timeout_ms));
    return install_wrapped(h, flow_starting_payment());
}

QD_result_t QD_dev_xpi_nonfinancial_swipe(QD_t *h) {
    // With stripe as the sole interface start_choose goes to the swipe path, and the zero amount
    // keeps the amount out of the S20 message.
    return QD_dev_xpi_payment_start(h, QD_TRANTYPE_NONFINANCIAL, 0, false, QD_INTERFACE_MSR, -1);
}

QD_result_t QD_dev_xpi_payment_continue(QD_t *h, uint64_t amount, bool is_debit) {
    // The partial clear keeps the transaction type, the contactless flag and the card tags of the
    // start; a full one would leave this pass without them. The amount is then replaced by the
    // final one.
    if (!ready(h, Clear::PARTIAL)) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_multi_u64_insert_bool(st(h), XPI_IS_DEBIT, is_debit);
    Q_hash_multi_u64_insert_uint(st(h), XPI_AMOUNT, amount);
    return install_wrapped(h, flow_continue_payment());
}

QD_result_t QD_dev_xpi_payment_complete(QD_t *h, const char *icc, bool offline) {
    if (!ready(h, Clear::KEEP)) {
        return QD_RESULT_INVALIDUSE;
    }
    // A null icc is stored as empty text, for which c34_send falls back to its default response
    // code.
    Q_hash_multi_u64_insert_str(st(h), XPI_ICC, icc != nullptr ? icc : "");
    Q_hash_multi_u64_insert_bool(st(h), XPI_OFFLINE, offline);
    return install_wrapped(h, flow_complete_payment());
}

QD_result_t QD_dev_xpi_keyed(QD_t *h, int, uint64_t, uint32_t verify) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    // Transaction type and amount are not used for keyed entry; the flags decide which extra
    // questions are asked.
    Q_hash_multi_u64_insert_uint(st(h), XPI_KEYED_FLAGS, verify);
    return install_wrapped(h, flow_keyed());
}

QD_result_t QD_dev_xpi_pin(QD_t *h, const char *account, int pin_type) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_multi_u64_insert_str(st(h), XPI_PIN_ACCOUNT, account != nullptr ? account : "");
    // A negative type becomes 0, which the first state of the flow reports as invalid use. The
    // slot itself still succeeds in installing the flow, so the error comes with the operation's
    // result.
    Q_hash_multi_u64_insert_uint(st(h), XPI_PIN_TYPE, static_cast<uint64_t>(pin_type < 0 ? 0 : pin_type));
    return install_wrapped(h, flow_pin());
}

} // extern "C"
