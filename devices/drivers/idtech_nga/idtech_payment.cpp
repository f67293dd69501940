// The bodies of the NGA EMV transaction commands (start, authenticate and
// complete) from the operation's stored values and the handle's language.
#include "idtech_nga/augusta.h"
#include "idtech_nga/idtech_nga.h"

#include <corlane/clock.h>
#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/hash.h>
#include <telvar/tlv.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>

namespace {

// An unsigned entry wins; a signed one counts when it is above 0. An absent, zero or negative
// amount comes back as 0, which amount_digits then turns into its substitute, so callers need no
// check of their own.
uint64_t stored_amount(QD_t *md, uint64_t key) {
    uint64_t u = 0;
    int64_t s = 0;
    if (Q_hash_multi_u64_get_uint(md->driver_state, key, &u)) {
        return u;
    }
    return Q_hash_multi_u64_get_int(md->driver_state, key, &s) && s > 0 ? static_cast<uint64_t>(s) : 0;
}

// 9F02: twelve digits; the kernel refuses an amount of 0.
std::string amount_digits(uint64_t cents) {
    if (cents == 0) {
        return NGA_ZERO_AMOUNT_DIGITS;
    }
    // 32 bytes hold the 20 digits of the largest 64-bit value and the terminator. An amount of
    // 1250 cents becomes "000000001250".
    char d[32];
    std::snprintf(d, sizeof d, "%012llu", static_cast<unsigned long long>(cents));
    return d;
}

// The TLVs, with their byte length in front on every reader but the
// Augusta.
void add_tlvs(QD_t *md, Q_buf_t *body, Q_buf_t *tlvs) {
    if (md->type != QD_DEV_TYPE_IDTECH_AUGUSTA) {
        // The buffer holds hex text, two characters to a byte, hence the halving: "9C0100" is 6
        // characters and is counted as 3 bytes.
        QD_nga_write_len(body, static_cast<uint32_t>(Q_buf_len(tlvs) / 2));
    }
    Q_buf_add_buf(body, tlvs);
}

using Buf = std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)>;
// 128 is the size passed at creation. Ownership lies with the returned pointer, so a builder can
// return at any point without freeing its TLV buffer.
Buf new_buf() {
    return Buf(Q_buf_create(128), Q_buf_destroy);
}

} // namespace

extern "C" {

// Both refusals come before the first write, so false means body is untouched. The amount, type
// and interfaces are looked up under keys the caller passes in, which lets drivers with different
// key numbering share this builder.
bool QD_idtech_write_start_payment(QD_t *md, Q_buf_t *body, bool first_byte, uint64_t interfaces_key,
                                   uint64_t amount_key, uint64_t trantype_key) {
    if (md == nullptr || body == nullptr) {
        return false;
    }
    uint64_t interfaces = 0, trantype = 0;
    // The return values are not checked; the zero initialisers cover a key that is not stored.
    // Interfaces of 0 has no contact bit and is refused just below.
    Q_hash_multi_u64_get_uint(md->driver_state, interfaces_key, &interfaces);
    Q_hash_multi_u64_get_uint(md->driver_state, trantype_key, &trantype);
    if ((interfaces & QD_INTERFACE_CONTACT) == 0) {
        QD_idtech_log_error(md, QD_RESULT_INVALIDUSE, "emv start called when emv support is disabled");
        return false;
    }
    // One clock reading feeds both strings, so date and time cannot fall on different sides of
    // midnight. Both are local time: 5 March 2024, 14:07:09 gives "240305" and "140709".
    time_t now = static_cast<time_t>(Q_time());
    struct tm tm {};
    localtime_r(&now, &tm);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%y%m%d", &tm);
    std::strftime(clock, sizeof clock, "%H%M%S", &tm);
    // The EMV transaction type (9C): a balance inquiry, a refund and the
    // reload-to-non-financial types, else goods and services.
    const char *type = trantype == QD_TRANTYPE_BALANCE ? "30"
                       : (trantype == QD_TRANTYPE_REFUND ||
                          (trantype >= QD_TRANTYPE_RELOAD && trantype <= QD_TRANTYPE_NONFINANCIAL))
                           ? "20"
                           : "00";
    // The TLVs are gathered apart from body because add_tlvs may have to write their total length
    // ahead of them.
    Buf tlvs = new_buf();
    QD_idtech_write_tlv_hex(tlvs.get(), "9F02", amount_digits(stored_amount(md, amount_key)).c_str());
    QD_idtech_write_tlv_hex(tlvs.get(), "9F03", "000000000000");
    QD_idtech_write_tlv_hex(tlvs.get(), "9A", date);
    QD_idtech_write_tlv_hex(tlvs.get(), "9F21", clock);
    QD_idtech_write_lang_tlv_buf(tlvs.get(), QD_dev_get_current_language(md));
    QD_idtech_write_tlv_hex(
        tlvs.get(), "DFEE1A",
        "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F069F079F099F1A9F1E9F339F"
        "359F41");
    QD_idtech_write_tlv_hex(tlvs.get(), "9C", type);
    // These five fixed bytes come before the length and are not counted in it; add_tlvs measures
    // the TLV buffer alone.
    Q_buf_add_str(body, first_byte ? "01" : "00");
    Q_buf_add_str(body, "FFFFFFFF");
    add_tlvs(md, body, tlvs.get());
    return true;
}

// Same layout as the start body with shorter fixed fields: 00, FFFF, then the TLVs through
// add_tlvs. The amount is read from the store again and goes through the same zero handling, so it
// matches the start command as long as the stored value is unchanged.
void QD_idtech_write_continue_payment(QD_t *md, Q_buf_t *body, uint64_t amount_key) {
    if (md == nullptr || body == nullptr) {
        return;
    }
    Buf tlvs = new_buf();
    QD_idtech_write_tlv_hex(tlvs.get(), "9F02", amount_digits(stored_amount(md, amount_key)).c_str());
    QD_idtech_write_lang_tlv_buf(tlvs.get(), QD_dev_get_current_language(md));
    QD_idtech_write_tlv_hex(tlvs.get(), "DFEE1A", "959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99");
    Q_buf_add_str(body, "00");
    Q_buf_add_str(body, "FFFF");
    add_tlvs(md, body, tlvs.get());
}

// Unlike the other two builders, this one writes its TLVs straight into body, with no length in
// front on any reader. The order is the online/offline byte, the host's tags as stored, DFEE1B
// when one applies, then the language.
void QD_idtech_write_complete_payment(QD_t *md, Q_buf_t *body, uint64_t icc_key, uint64_t offline_key) {
    if (md == nullptr || body == nullptr) {
        return;
    }
    bool offline = false;
    Q_hash_multi_u64_get_bool(md->driver_state, offline_key, &offline);
    const char *icc = Q_hash_multi_u64_get_str_direct(md->driver_state, icc_key);
    // A missing entry becomes an empty string, so the later steps need no null check; the body
    // then has no host tags and no DFEE1B.
    std::string host = icc != nullptr ? icc : "";
    Q_buf_add_str(body, offline ? "00" : "01");
    Q_buf_add_str(body, host.c_str());
    char err[128] = "";
    // Parsing serves to find tag 8A. The host's tags are already in body, so a string that yields
    // no dictionary is still sent as it stands, just without DFEE1B.
    Q_hash_dict_t *tags = host.empty() ? nullptr : Q_tlv_parse_tlv(host.c_str(), err, sizeof err, 0);
    const char *arc = tags != nullptr ? Q_tlv_tag_get_data_raw(tags, "8A") : nullptr;
    // Copied before the dictionary is destroyed, because arc may point into it.
    std::string a = arc != nullptr ? arc : "";
    Q_hash_dict_destroy(tags);
    // Two ASCII characters in hex make four digits; "3030" is the code "00". A value of another
    // length is ignored.
    if (a.size() == 4) {
        std::string value;
        // The host's response code takes its place among the four codes
        // the kernel reads.
        if (a == "3030" || a == "3130" || a == "3131") {
            // The host's code fills the first place: "3130" gives 3130 3031 3035 0000.
            value = a + "303130350000";
        } else if (a == "3031" || a == "3032") {
            // Here it fills the second place, after a fixed 3030: "3032" gives 3030 3032 3035
            // 0000.
            value = "3030" + a + "30350000";
        } else if (a == "5A33" || a == "7A33") {
            // Third place. The upper and lower case forms, Z3 and z3, are both sent as Z3 (5A33).
            value = "303030315A330000";
        }
        // A code outside the three groups leaves value empty, and the tag is then left out
        // altogether.
        if (!value.empty()) {
            QD_idtech_write_tlv_hex(body, "DFEE1B", value.c_str());
        }
    }
    QD_idtech_write_lang_tlv_buf(body, QD_dev_get_current_language(md));
}

} // extern "C"

namespace {

bool augusta(QD_t *md) {
    return md->type == QD_DEV_TYPE_IDTECH_AUGUSTA;
}

// The EMV result code of a reply: searched for on a Spectrum Pro, the next
// two bytes on an Augusta.
bool result_code(QD_t *md, Q_parser_t *reply, uint16_t &code, const char *missing) {
    if (!QD_nga_read_response_code(reply, !augusta(md), &code, nullptr, nullptr)) {
        // The error is logged here, so callers just return their failure value. The text goes
        // through "%s" so that it is not taken as a format string.
        QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "%s", missing);
        return false;
    }
    return true;
}

// The language of tag 5F2D (hex of two letters) becomes the handle's.
void update_language(QD_t *md, const std::string &hex) {
    std::string code;
    // Text that is not hex, or holds fewer than two letters, leaves the language as it was.
    if (!qd::kit::unhex(hex.c_str(), code) || code.size() < 2) {
        return;
    }
    // Just the first language of a longer list counts: "656E6672" is "enfr" and yields "en".
    code = code.substr(0, 2);
    auto lang = static_cast<QD_lang_t>(QD_lang_from_string(code.c_str()));
    // Turning the result back into text and comparing it with the input catches a code the lookup
    // did not recognise but answered with some other language. Case is ignored, so "EN" and "en"
    // agree.
    if (strcasecmp(code.c_str(), QD_lang_to_string(lang)) != 0 || lang == QD_dev_get_current_language(md)) {
        return;
    }
    nga::set_result(md, "language", QD_lang_to_string(lang));
    QD_dev_set_current_language(md, lang);
}

using Text = std::unique_ptr<char, void (*)(void *)>;

// The next TLV of a reply: false at its end; error set when one is cut.
struct NextTlv {
    // text is the whole TLV in hex, and tag and value are parts of it. The reply loops reuse one
    // object, so its contents hold until the next read.
    std::string text, value, tag;
    bool masked = false, encrypted = false;
};
// Returns 1 with t filled, 0 on an empty parser and -1 when no TLV could be read. Callers
// therefore loop while the result is not 0 and must test for a negative one inside the loop.
int next_tlv(Q_parser_t *p, NextTlv &t) {
    if (Q_parser_is_empty(p)) {
        return 0;
    }
    char *value = nullptr;
    Text text(QD_idtech_read_next_tlv_strdup(p, &value, &t.masked, &t.encrypted), Q_free);
    // Wrapped before text is checked, so that a value handed out along with a failed read is freed
    // too.
    Text v(value, Q_free);
    if (!text) {
        return -1;
    }
    t.text = text.get();
    t.value = v ? v.get() : "";
    // The tag: a first byte with its low five bits set goes on while the
    // next ones have bit 7.
    size_t n = 1;
    // Needs two hex digits at byte i, since std::stoi throws when it finds none.
    auto byte_at = [&](size_t i) {
        return static_cast<unsigned>(std::stoi(t.text.substr(i * 2, 2), nullptr, 16));
    };
    // Worked through: 5A has low bits 1A, so the tag is one byte. 9F02 goes on, and 02 lacks bit
    // 7, so it is two bytes. In DFEE23 the EE has bit 7 set and the 23 does not, so it is three.
    if ((byte_at(0) & 0x1F) == 0x1F) {
        // The size test comes first and keeps byte_at inside the text when a tag is cut short.
        while (n * 2 + 2 <= t.text.size() && (byte_at(n) & 0x80) != 0) {
            ++n;
        }
        ++n;
    }
    t.tag = t.text.substr(0, n * 2);
    return 1;
}

// What a log line may show of a TLV: card data (account number, tracks,
// cardholder name, flagged values) only by its tag.
std::string loggable(const NextTlv &t) {
    static const char *const card_data[] = {"56",   "57",   "5A",   "5F20",   "9F0B",
                                            "9F1F", "9F20", "9F6B", "DFEE23", "DFEF4D"};
    // A flagged TLV is hidden whatever its tag; the list adds tags whose content is hidden even
    // without a flag. Getting back exactly the tag means "hidden", and collect relies on that.
    bool hide = t.masked || t.encrypted;
    for (const char *tag : card_data) {
        hide = hide || t.tag == tag;
    }
    return hide ? t.tag : t.text;
}

// Turns the hex form of a masked track 2 into its usual text, at most 37 characters long:
// "4111CCCC1111D2512" becomes "4111****1111=2512".
std::string masked_track2(const std::string &hex) {
    std::string out;
    for (char c : hex) {
        out += c == 'C' ? '*' : c == 'D' ? '=' : c;
    }
    return out.substr(0, 37);
}

// The MSR data of a swipe the kernel reports in its start reply.
int swipe_result(QD_t *md, Q_parser_t *reply, uint16_t code, uint64_t scheme_key, uint64_t fallback_key,
                 unsigned swipe_flags) {
    // Bit 0 of swipe_flags is the permission to accept a swipe. It is tested before the rest of
    // the reply is read, so a refused swipe stores nothing.
    if ((swipe_flags & 1) == 0) {
        QD_emvstatus_update(md, 12);
        QD_idtech_log_error(md, QD_RESULT_BADREAD,
                            "Cancelling swipe because it exceeds the max number of allowed swipes");
        return 0;
    }
    // Both branches below fill this parser with the bare card record, so everything from the type
    // byte on is shared between readers.
    std::unique_ptr<Q_parser_t, void (*)(Q_parser_t *)> msr(Q_parser_create(), Q_parser_destroy);
    if (augusta(md)) {
        uint8_t ack = 0;
        // Two bytes are needed: the ACK and the one dropped after it. A reply of exactly two
        // passes here and then fails for want of a type byte.
        if (Q_parser_len(reply) < 2) {
            QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR,
                                "emv start magswipe response incorrectly formatted");
            return 0;
        }
        Q_parser_read_byte(reply, &ack);
        if (ack != 0x06) {
            QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "emv start magswipe response missing ACK");
            return 0;
        }
        Q_parser_consume(reply, 1);
        Q_parser_append(msr.get(), Q_parser_data(reply), Q_parser_len(reply));
    } else {
        NextTlv t;
        bool found = false;
        // The found test comes first, so no further TLV is read after the match and t still holds
        // the swipe data. An empty DFEE23 is passed over.
        for (int r; !found && (r = next_tlv(reply, t)) != 0;) {
            if (r < 0) {
                QD_idtech_log_error(md, QD_RESULT_GENERICFAIL,
                                    "emv start magswipe failed: couldn't read TLV tag");
                return 0;
            }
            found = t.tag == "DFEE23" && !t.value.empty();
        }
        if (!found) {
            QD_idtech_log_error(md, QD_RESULT_BADREAD, "emv start magstripe failed: swipe data not found");
            return 0;
        }
        std::string inner;
        qd::kit::unhex(t.value.c_str(), inner); // not hex: empty, read as corrupted below
        // inner is declared before this parser and so outlives it, which matters if the parser
        // refers to the bytes instead of copying them.
        std::unique_ptr<Q_parser_t, void (*)(Q_parser_t *)> framed(
            Q_parser_create_data(inner.data(), inner.size()), Q_parser_destroy);
        if (QD_nga_parser_read_message(framed.get(), msr.get()) != NGA_READ_OK) {
            QD_idtech_log_error(md, QD_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted");
            return 0;
        }
    }
    uint8_t type = 0;
    // Reading the type byte also removes it, so QD_idtech_read_msr starts at the byte after it. An
    // empty record is reported as an unsupported type.
    if (!Q_parser_read_byte(msr.get(), &type) || !QD_idtech_msr_format_valid(type)) {
        QD_idtech_log_error(md, QD_RESULT_UNSUPPORTEDCARD,
                            "emv start magswipe failed: card data type unsupported (0x%02X)", type);
        return 0;
    }
    const char *err = nullptr;
    QD_idtech_msr_t rec{};
    QD_result_t r = QD_idtech_read_msr(md, msr.get(), &err, &rec);
    if (r != QD_RESULT_SUCCESS) {
        QD_idtech_log_error(md, r, "emv start parse magswipe data failed: %s", err != nullptr ? err : "");
        return 0;
    }
    QD_dev_log(md, QD_LOG_INFO, "Successful mag swipe");
    // Stored after the whole record has parsed, so a failed swipe leaves the caller's keys alone.
    Q_hash_multi_u64_insert_str(md->driver_state, scheme_key, QD_idtech_e2e_to_string(rec.encryption));
    Q_hash_multi_u64_insert_bool(md->driver_state, fallback_key, rec.fallback);
    // Codes 0x0007 and 0x0011 share this path; the first alone is reported as a chip malfunction
    // fallback.
    if (code == 0x0007) {
        nga::set_result(md, "emv_fallback", "chipmalfunction");
    }
    return 1;
}

// Sorts the start reply's TLVs: unflagged ones into the chip data, encrypted and masked track data
// into "e_trackdata", and some into side results such as the language. Returns 3 when the
// transaction can go on to the continue step, and 0 after a logged error.
int emv_started(QD_t *md, Q_parser_t *reply, uint64_t icc_key) {
    QD_dev_log(md, QD_LOG_INFO, "Successful EMV start - proceeding to AUTH");
    if (augusta(md)) {
        // On an Augusta a byte with the mode bits stands ahead of the TLVs and must be read off
        // before next_tlv runs. Other readers carry the same 0x02 bit in the first byte of tag
        // DFEE26, tested in the loop.
        uint8_t b = 0;
        Q_parser_read_byte(reply, &b);
        if ((b & 0x02) != 0) {
            QD_idtech_log_error(md, QD_RESULT_FUNCNOTSUPPORTED,
                                "emv start icc failed: AES mode not supported");
            return 0;
        }
    }
    std::string icc, track_enc, track2, aid;
    // One slot per tag, so that the choice further down follows this order and not the order of
    // arrival.
    std::string aid_of[3]; // 9F06, 4F, 84
    bool has_9F53 = false, encrypted = false, have_enc = false;
    NextTlv t;
    for (int r; (r = next_tlv(reply, t)) != 0;) {
        if (r < 0) {
            QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag");
            return 0;
        }
        QD_dev_log(md, QD_LOG_DEBUG, "emv start tag: %s", loggable(t).c_str());
        // One encrypted TLV anywhere in the reply sets this for good, and DFEF4D then becomes
        // mandatory.
        encrypted = encrypted || t.encrypted;
        bool has_value = !t.value.empty(), flagged = t.masked || t.encrypted;
        if (t.tag == "DFEE25" || t.tag == "DFEE26") {
            if (t.tag == "DFEE26" && !augusta(md) && has_value &&
                (std::stoi(t.value.substr(0, 2), nullptr, 16) & 0x02) != 0) {
                QD_idtech_log_error(md, QD_RESULT_FUNCNOTSUPPORTED,
                                    "emv start icc failed: AES mode not supported");
                return 0;
            }
            // These two tags are left out of the chip data, here and in collect.
            continue;
        }
        if (t.tag == "5F2D" && has_value) {
            update_language(md, t.value);
        }
        if (t.tag == "9F53" && has_value) {
            has_9F53 = true;
        }
        const char *aid_tags[3] = {"9F06", "4F", "84"};
        for (int i = 0; i < 3; ++i) {
            if (t.tag == aid_tags[i] && has_value && aid_of[i].empty()) {
                aid_of[i] = t.value;
            }
        }
        if (t.tag == "DFEF4D" && has_value && !have_enc) {
            track_enc = t.value;
            have_enc = true;
        }
        // A masked tag 57 is kept out of the chip data by the filter below; this readable form
        // goes into "e_trackdata" instead.
        if (track2.empty() && t.tag == "57" && t.masked && !t.encrypted && has_value) {
            track2 = masked_track2(t.value);
        }
        if (t.tag == "DFEE12" && has_value && !flagged) {
            nga::set_result(md, "e_id", "Ferrolatch|" + t.value);
        }
        // With a value, a TLV is kept unless flagged. Without one, four tags are dropped as well.
        // Dropping an empty 9F53 matters: it does not set has_9F53 either, so the one generated
        // later cannot stand beside an empty copy.
        if (has_value ? !flagged
                      : !flagged && t.tag != "DFEE12" && t.tag != "DFEE23" && t.tag != "DFEF4D" &&
                            t.tag != "9F53") {
            icc += t.text;
        }
    }
    // Takes the first slot that is filled: 9F06, else 4F, else 84.
    for (const std::string &a : aid_of) {
        if (aid.empty()) {
            aid = a;
        }
    }
    if (!has_9F53 && !aid.empty() && QD_icc_brand(aid.c_str()) == 4) {
        char tcc[8] = "";
        QD_icc_gen_9F53(md, tcc, sizeof tcc);
        QD_dev_log(md, QD_LOG_DEBUG, "emv start tag: 9F5301%s", tcc);
        icc += std::string("9F5301") + tcc;
    }
    if (encrypted) {
        // Masked track 2 goes first, then a bar, then the encrypted data. Without a masked track 2
        // the encrypted data stands alone.
        if (have_enc && !track2.empty()) {
            nga::set_result(md, "e_trackdata", track2 + "|" + track_enc);
        } else if (have_enc) {
            nga::set_result(md, "e_trackdata", track_enc);
        } else {
            QD_idtech_log_error(md, QD_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing.");
            return 0;
        }
    }
    // Empty chip data is reported as "yes" but stored below as an empty string, because the
    // continue step appends its own tags to the stored text.
    QD_icc_set(md, icc.empty() ? "yes" : icc.c_str(), false);
    Q_hash_multi_u64_insert_str(md->driver_state, icc_key, icc.c_str());
    nga::set_result(md, "needcontinue", "yes");
    return 3;
}

// The tags of a continue or complete reply that go into "icc".
bool collect(QD_t *md, Q_parser_t *reply, std::string &icc, const char *what, bool drop_empty_99) {
    NextTlv t;
    for (int r; (r = next_tlv(reply, t)) != 0;) {
        if (r < 0) {
            QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "%s - icc failed: couldn't read TLV tag", what);
            return false;
        }
        // Skipped ahead of the language check, the log and the append, so flagged data reaches
        // none of them.
        if (t.tag == "DFEE25" || t.tag == "DFEE26" || t.masked || t.encrypted) {
            continue;
        }
        if (t.tag == "5F2D" && !t.value.empty()) {
            update_language(md, t.value);
        }
        if (drop_empty_99 && t.tag == "99" && t.value.empty()) {
            continue;
        }
        if (drop_empty_99) {
            // The continue reply's tags are logged as tag, length and value.
            std::string shown = loggable(t);
            // What is left after tag and value are the length digits: "9F0206000000001250" has 18
            // characters, less 4 and 12, which leaves "06".
            size_t len_digits = t.text.size() - t.tag.size() - t.value.size();
            QD_dev_log(md, QD_LOG_DEBUG, "%s - tag: %s %s %s", what, t.tag.c_str(),
                       t.text.substr(t.tag.size(), len_digits).c_str(),
                       shown == t.tag ? "<not shown>" : t.value.c_str());
        } else {
            QD_dev_log(md, QD_LOG_DEBUG, "%s - tag: %s", what, loggable(t).c_str());
        }
        icc += t.text;
    }
    return true;
}

} // namespace

extern "C" {

// Returns 0 for a failure, 1 for a swipe that was read, 2 when the card has no matching
// application and 3 when the chip transaction has started. The three keys are written by the swipe
// and chip paths, on success.
int QD_idtech_process_start_payment_result(QD_t *md, Q_parser_t *reply, uint64_t scheme_key,
                                           uint64_t fallback_key, uint64_t icc_key, unsigned swipe_flags) {
    if (md == nullptr || reply == nullptr) {
        return 0;
    }
    uint16_t code = 0;
    if (!result_code(md, reply, code, "emv start response is missing the response code")) {
        return 0;
    }
    switch (code) {
    case 0x0007:
    case 0x0011:
        return swipe_result(md, reply, code, scheme_key, fallback_key, swipe_flags);
    case 0x0010:
        return emv_started(md, reply, icc_key);
    case 0x5005:
        QD_emvstatus_update(md, 11);
        // Other readers get the 2 with no error logged here, so the caller has to act on that
        // value.
        if (augusta(md)) {
            QD_idtech_log_error(md, QD_RESULT_UNSUPPORTEDCARD,
                                "emv start - unsupported card (no matching AID)");
        }
        return 2;
    case 0x0008:
        QD_idtech_log_error(md, QD_RESULT_TIMEOUT, "emv start - timeout");
        return 0;
    case 0x3007: {
        // The Augusta record is requested for an Augusta alone. Any other reader, a missing record
        // or a model without the MINISMART bit counts as a bad swipe; a MINISMART reports a bad
        // insert.
        QD_augusta_data_t *d = augusta(md) ? QD_augusta_data(md) : nullptr;
        if (d == nullptr || (d->model & AUG_MODEL_MINISMART) == 0) {
            QD_emvstatus_update(md, 12);
            QD_idtech_log_error(md, QD_RESULT_BADREAD, "emv start - bad swipe read");
        } else {
            QD_emvstatus_update(md, 11);
            QD_idtech_log_error(md, QD_RESULT_FAILURE_ICC, "emv start - bad insert read");
        }
        return 0;
    }
    case 0x5025:
        QD_idtech_log_error(md, QD_RESULT_CARDREMOVED, "emv start - card removed prematurely");
        return 0;
    case 0x5023:
    case 0x5036:
        QD_emvstatus_update(md, 11);
        QD_idtech_log_error(md, QD_RESULT_CARDAPPBLOCKED, "emv start - card blocked");
        return 0;
    default:
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "emv start - unexpected error code 0x%02X: %s", code,
                            QD_nga_response_code_to_string(code));
        return 0;
    }
}

// True means the card approved offline or wants to go online; the "goonline" and "needcomplete"
// results tell the two apart. pending_key is removed on offline approval and on a bad or cancelled
// PIN, and stays in the other cases.
bool QD_idtech_process_continue_payment_result(QD_t *md, Q_parser_t *reply, uint64_t icc_key,
                                               uint64_t pending_key) {
    if (md == nullptr || reply == nullptr) {
        return false;
    }
    uint16_t code = 0;
    if (!result_code(md, reply, code, "emv continue response is missing the response code")) {
        return false;
    }
    switch (code) {
    case 0x0000:
    case 0x0004: {
        QD_dev_log(md, QD_LOG_INFO, "%s",
                   code == 0 ? "Successful AUTH - APPROVED OFFLINE" : "Successful AUTH - GO ONLINE");
        const char *start = Q_hash_multi_u64_get_str_direct(md->driver_state, icc_key);
        // The tags emv_started stored come first, so the reported chip data covers both steps. The
        // joined text is not written back under icc_key.
        std::string icc = start != nullptr ? start : "";
        if (augusta(md)) {
            // An Augusta has one more byte between the result code and the TLVs; left in place, it
            // would be read as the start of a tag.
            Q_parser_consume(reply, 1);
        }
        if (!collect(md, reply, icc, "emv continue", true)) {
            return false;
        }
        QD_icc_set(md, icc.c_str(), false);
        // Offline approval ends the transaction. For an online one the key stays, since the
        // complete step is still to come and removes it.
        if (code == 0) {
            Q_hash_multi_u64_remove(md->driver_state, pending_key);
        } else {
            nga::set_result(md, "needcomplete", "yes");
            nga::set_result(md, "goonline", "yes");
        }
        return true;
    }
    case 0x1001:
        QD_idtech_log_error(md, QD_RESULT_BADPIN, "emv continue - bad or canceled PIN");
        Q_hash_multi_u64_remove(md->driver_state, pending_key);
        return false;
    case 0x0008:
        QD_idtech_log_error(md, QD_RESULT_TIMEOUT, "emv continue - timeout");
        return false;
    case 0x0001:
    case 0x0003:
        QD_idtech_log_error(md, QD_RESULT_CARDDECLINE, "emv continue - declined by card");
        return false;
    case 0x5025:
        QD_idtech_log_error(md, QD_RESULT_CARDREMOVED, "emv continue - card removed prematurely");
        return false;
    default:
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "emv continue - unexpected error code 0x%02X: %s",
                            code, QD_nga_response_code_to_string(code));
        return false;
    }
}

bool QD_idtech_process_complete_payment_result(QD_t *md, Q_parser_t *reply, uint64_t pending_key) {
    if (md == nullptr || reply == nullptr) {
        return false;
    }
    uint16_t code = 0;
    if (!result_code(md, reply, code, "emv complete response is missing the response code")) {
        return false;
    }
    // Codes 0 to 3 are final outcomes that carry TLVs; 1 and 3 are declines. Any other code is an
    // error and leaves pending_key in place.
    if (code <= 3) {
        QD_dev_log(md, QD_LOG_INFO, "TXN RESULT: %s", QD_nga_response_code_to_string(code));
        // Removed before the TLVs are read, so the transaction counts as finished even when they
        // turn out to be cut.
        Q_hash_multi_u64_remove(md->driver_state, pending_key);
        if (augusta(md)) {
            Q_parser_consume(reply, 1);
        }
        // Starts empty, so the chip data set below holds this reply's tags and not those of the
        // earlier steps.
        std::string icc;
        if (!collect(md, reply, icc, "emv complete", false)) {
            return false;
        }
        QD_icc_set(md, icc.c_str(), false);
        // Tested after QD_icc_set, so the chip data of a declined transaction is still handed on.
        if (code == 1 || code == 3) {
            QD_idtech_log_error(md, QD_RESULT_CARDDECLINE, "emv complete - transaction declined");
            return false;
        }
        return true;
    }
    if (code == 0x0008) {
        QD_idtech_log_error(md, QD_RESULT_TIMEOUT, "emv complete - timeout");
    } else if (code == 0x5025) {
        QD_idtech_log_error(md, QD_RESULT_CARDREMOVED, "emv complete - card removed prematurely");
    } else {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "emv complete - unexpected error code 0x%02X: %s",
                            code, QD_nga_response_code_to_string(code));
    }
    return false;
}

} // extern "C"
