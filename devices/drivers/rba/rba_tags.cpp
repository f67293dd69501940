// The terminal's tag items and hex TLV.  A "33." data set carries one item
// per tag ("T9F02:06:h000000001234"), the terminal's own "D" items (the
// outcome, its reason, the language, the account type and CVM facts) and,
// on encrypting terminals, the card data in FF1E/FF1F/FF21.  Converted
// into a TLV set that keeps the order of arrival, so "icc" reads the same
// every time; host TLV goes back as items for a chosen tag list.
#include "rba/rba_card.h"
#include "rba/rba_flows.h"

#include "messaging.h"

#include <corlane/text.h>
#include <telvar/tlv.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace rbaf;

namespace {

// Turns a terminal's FS-separated item list into a TLV string, and a TLV string back into items.
// QD_dev_rba_tags_to_tlv first passes the list to QD_dev_rba_tags_parse_enc, which takes out the
// encrypted card data, then walks the same list itself: 'T' items fill a tag set, while 'D' items
// set results, the language, the CVM bits and the outcome it returns. The CVM bits must be
// complete before complete_cless derives missing contactless tags from them, and the set is
// written out last. Both passes read items through read_item, so they apply the same length
// checks.
void set_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A caller that wants no text may pass null or a zero length. Longer text is cut to fit, and the
// buffer ends in a zero byte either way.
void set_err(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// Overwrites the text in place and leaves the vector and string sizes as they were, so the items
// must not be read after this call.
void wipe(std::vector<std::string> &v) {
    for (std::string &s : v) {
        OPENSSL_cleanse(s.data(), s.size());
    }
}

// The text of a D item: hex data as the bytes it stands for.
std::string d_text(char type, const std::string &data) {
    // Falls back to the data unchanged when it cannot be whole hex pairs, so callers get some text
    // in every case. As an example, type 'h' with "43414E" gives "CAN", the same as type 'a' with
    // "CAN", which lets the D items be compared in one form.
    if (type != 'h' || data.size() % 2 != 0) {
        return data;
    }
    std::string out;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char *end = nullptr;
        std::string pair = data.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (end == nullptr || *end != '\0') {
            return data;
        }
        out += static_cast<char>(v);
    }
    return out;
}

// An AID's registered prefix of "00" or "0000" (the terminal pads the
// length of a short AID) is dropped; an AID that starts with another
// digit stays as it is.
std::string strip_aid_pad(const std::string &v) {
    // Only the place of the first letter A decides. "00A0000000041010" has it at index 2 and
    // becomes "A0000000041010"; an AID that already starts with A has it at index 0 and stays
    // whole.
    size_t a = v.find_first_of("Aa");
    if (a == 2 || a == 4) {
        return v.substr(a);
    }
    return v;
}

// One reason code of a D1010 item, with the message put in the caller's error text and the result
// returned for it.
struct Reason {
    const char *text;
    const char *message;
    QD_result_t code;
};

// Searched from the top for a whole match, ignoring case, so the order carries no meaning while
// the codes stay distinct. A code that is not listed ends as GENERICFAIL with its own text in the
// message.
const Reason reasons[] = {
    {"APBLK", "Application Blocked", QD_RESULT_CARDAPPBLOCKED},
    {"APNSL", "Application not selected", QD_RESULT_CARDAPPBLOCKED},
    {"ARRT", "Timed out", QD_RESULT_TIMEOUT},
    {"ARSF", "Authorization send failure", QD_RESULT_DEVICE_ERROR},
    {"CABLK", "Card/Application blocked", QD_RESULT_CARDAPPBLOCKED},
    {"CAN", "Canceled", QD_RESULT_CANCEL},
    {"CDIV", "Card data invalid", QD_RESULT_FAILURE_ICC},
    {"CDIVN", "Card data invalid", QD_RESULT_FAILURE_ICC},
    {"CEXP", "Card or application expired", QD_RESULT_EXPIRED},
    {"CNSUP", "Card not supported", QD_RESULT_UNSUPPORTEDCARD},
    {"CRPRE", "Card removed", QD_RESULT_CARDREMOVED},
    {"CRSF", "Confirmation response failed", QD_RESULT_DEVICE_ERROR},
    {"FATAL", "FATAL ERROR", QD_RESULT_DEVICE_ERROR},
    {"LGNSL", "Language not selected", QD_RESULT_DEVICE_ERROR},
    {"PINNE", "PIN not entered", QD_RESULT_DEVICE_ERROR},
    {"NOPINKEY",
     "The debit key is missing in the PIN encryption slot, and a PIN-entry transaction is attempted",
     QD_RESULT_DEVICE_ERROR},
    {"T2CF", "Track 2 invalid", QD_RESULT_BADREAD},
    {"TPSF", "Transaction preparation send failed", QD_RESULT_DEVICE_ERROR},
    {"UITMO", "Timeout", QD_RESULT_TIMEOUT},
    {"NOENCRYPT", "Device internal encryption failure", QD_RESULT_DEVICE_ERROR},
};

// An item as read; its data may be card data, wiped when let go.
struct TagItem {
    char prefix = 0;
    std::string name;
    char type = 0;
    std::string data;
    TagItem() = default;
    // Copying is forbidden so that the item's data has one owner and the destructor's wipe covers
    // it on each early return or continue.
    TagItem(const TagItem &) = delete;
    TagItem &operator=(const TagItem &) = delete;
    ~TagItem() { OPENSSL_cleanse(data.data(), data.size()); }
};

// Reads one item; false with the text set when it cannot be read.  An
// item without a prefix (an empty one, as after a final FS) is skipped.
enum class Read { OK, SKIP, FAIL };
// Splits at the first two colons. In "T9F02:06:h000000001234" the prefix is T, the name 9F02, the
// length 06, the type h, and the data is all that follows, so further colons belong to the data.
// On FAIL the item may be partly filled and must not be used.
Read read_item(QD_t *h, const std::string &s, TagItem &it, char *err, size_t errlen) {
    if (s.empty()) {
        QD_dev_log(h, QD_LOG_DETAIL, "%s TLV parse error: Could not read tag type prefix",
                   QD_dev_rba_dialect(h)->name);
        return Read::SKIP;
    }
    it.prefix = s[0];
    // The search starts after the prefix, so a colon standing as the prefix itself is not taken
    // for the end of the name.
    size_t c1 = s.find(':', 1);
    if (c1 == std::string::npos) {
        QD_dev_log(h, QD_LOG_ERROR, "%s TLV parse error: Could not read tag name",
                   QD_dev_rba_dialect(h)->name);
        set_err(err, errlen, "TLV parse failure: Could not read tag name");
        return Read::FAIL;
    }
    it.name = s.substr(1, c1 - 1);
    size_t c2 = s.find(':', c1 + 1);
    // The second test makes sure a type character follows the colon before it is read below.
    if (c2 == std::string::npos || c2 + 1 >= s.size()) {
        QD_dev_log(h, QD_LOG_ERROR, "%s TLV parse error: Could not read tag data type prefix",
                   QD_dev_rba_dialect(h)->name);
        set_err(err, errlen, "TLV parse failure: Could not read tag prefix");
        return Read::FAIL;
    }
    it.type = s[c2 + 1];
    it.data = s.substr(c2 + 2);
    if (it.data.empty()) {
        QD_dev_log(h, QD_LOG_ERROR, "%s TLV parse error: Could not read tag data",
                   QD_dev_rba_dialect(h)->name);
        set_err(err, errlen, "TLV parse failure: Could not read tag data");
        return Read::FAIL;
    }
    // The length field counts the data's bytes: one that promises more than
    // the item holds is a message cut short or made up, not data to take.
    if (it.type == 'h' || it.type == 'a') {
        const std::string len = s.substr(c1 + 1, c2 - c1 - 1);
        // Hex data takes two digits a byte, so 12 digits count as 6 bytes, while text counts one
        // byte a character. A length smaller than the data is accepted, and the data is then kept
        // whole.
        const size_t have = it.type == 'h' ? it.data.size() / 2 : it.data.size();
        const bool hex = !len.empty() && len.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
        size_t want = 0;
        // The length is hexadecimal: "1A" becomes 1 * 16 + 10 = 26. The loop stops as soon as the
        // value passes what the item holds, so a very long length field cannot overflow the sum
        // and still ends as too large.
        for (size_t i = 0; hex && i < len.size() && want <= have; ++i) {
            want = want * 16 + static_cast<size_t>(std::isdigit(static_cast<unsigned char>(len[i]))
                                                       ? len[i] - '0'
                                                       : (len[i] | 0x20) - 'a' + 10);
        }
        if (!hex) {
            QD_dev_log(h, QD_LOG_ERROR, "%s TLV parse error: Could not read tag length",
                       QD_dev_rba_dialect(h)->name);
            set_err(err, errlen, "TLV parse failure: Could not read tag length");
            return Read::FAIL;
        }
        if (want > have) {
            QD_dev_log(h, QD_LOG_ERROR, "%s TLV parse error: Tag length past the data (%zu bytes)",
                       QD_dev_rba_dialect(h)->name, have);
            set_err(err, errlen, "TLV parse failure: Tag length past the data");
            return Read::FAIL;
        }
    }
    return Read::OK;
}

// Stores hex and text data through different library calls. A tag the library refuses is logged by
// name, without its data, and the caller goes on with the next item.
void insert(QD_t *h, Q_hash_dict_t *set, const std::string &tag, char type, const std::string &data) {
    char e[128] = "";
    bool ok = type == 'h' ? Q_tlv_tag_insert_binary(set, tag.c_str(), data.c_str(), e, sizeof e)
                          : Q_tlv_tag_insert_ascii(set, tag.c_str(), data.c_str(), e, sizeof e);
    if (!ok) {
        QD_dev_log(h, QD_LOG_ERROR, "Failed to parse TLV tag ('%s'): %s", tag.c_str(), e);
    }
}

// A tag that is absent and one that is present without data count the same here, unlike the null
// checks elsewhere that look only for absence.
bool tag_empty(const Q_hash_dict_t *set, const char *tag) {
    const char *v = Q_tlv_tag_get_data_raw(set, tag);
    return v == nullptr || *v == '\0';
}

// The CVM results a contactless card leaves to the host, and the PIN the
// kernel let the customer bypass.
void complete_cless(QD_t *h, Q_hash_dict_t *set, uint32_t &cvm) {
    // Bit 1 is set by item D101B. The bypass is settled before 9F34 is built below, because it
    // changes the bits that 9F34 is derived from.
    if ((cvm & 1) != 0) {
        const char *tvr = Q_tlv_tag_get_data_raw(set, "95");
        bool bypass_bit = false;
        // Tag 95 is five bytes, ten hex digits, and the third byte starts at digit 4. With
        // "0000080000" that byte is 08, so the bypass bit is set. A value of another length is not
        // examined.
        if (tvr != nullptr && std::strlen(tvr) == 10) {
            unsigned b3 = static_cast<unsigned>(std::strtoul(std::string(tvr + 4, 2).c_str(), nullptr, 16));
            bypass_bit = (b3 & 0x08) != 0;
        }
        // Missing PIN data in tag 99 counts as a bypass even when the bit in tag 95 is clear.
        if (bypass_bit || tag_empty(set, "99")) {
            cvm &= ~1u;
            // With no other method left, the bits become 4, which the 9F34 code below turns into
            // 1F0302 unless the terminal sent its own value. Other bits already set are kept and
            // decide instead.
            if (cvm == 0) {
                cvm = 4;
            }
            Q_hash_dict_insert(qd::result_dict(h), "pinbypass", "yes");
            // Tag 95 is reset only when it holds a digit other than zero; an absent tag is not
            // created.
            if (tvr != nullptr && *tvr != '\0' && std::strspn(tvr, "0") != std::strlen(tvr)) {
                Q_tlv_tag_insert_binary(set, "95", "0000000000", nullptr, 0);
            }
        }
    }
    // A 9F34 sent by the terminal is left alone; only an absent one is worked out from the CVM
    // bits.
    if (Q_tlv_tag_get_data_raw(set, "9F34") == nullptr) {
        QD_dev_log(h, QD_LOG_DETAIL, "Calculating 9F34 for contactless");
        unsigned method, cond, res;
        // This branch needs both the dialect's flag and bit 8, since only then do bits 32, 64 and
        // 128 decide the result byte. Bits 8, 1 and 32 together give 060301. It must come first,
        // or the plain tests below would take the same bits and lose that outcome.
        if (QD_dev_rba_dialect(h)->cvm_result_flags && (cvm & 8) != 0) {
            // The kernel's outcome of the CVM: 32 or 128 successful, 64
            // unknown.
            method = (cvm & 4) ? 0x1F : (cvm & 2) ? 0x1E : (cvm & 1) ? 0x06 : 0x04;
            cond = 3;
            res = (cvm & (32 | 128)) != 0 ? 1 : (cvm & 64) != 0 ? 2 : 0;
        } else if (cvm & 4) {
            // From here the order is the priority when several bits are set: 4, then 2, then 8,
            // then 1. Bits 2 and 1 together therefore give 1E0300, not 020300.
            method = 0x1F, cond = 3, res = 2;
        } else if (cvm & 2) {
            method = 0x1E, cond = 3, res = 0;
        } else if (cvm & 8) {
            method = (cvm & 1) ? 0x06 : 0x04, cond = 3, res = 0;
        } else if (cvm & 1) {
            method = 0x02, cond = 3, res = 0;
        } else {
            method = 0x3F, cond = 0, res = 0;
        }
        char v[16];
        // Each of the three values takes two hex digits. The last two are written as a zero and
        // one decimal digit, so they must stay below 10.
        std::snprintf(v, sizeof v, "%02X0%u0%u", method, cond, res);
        Q_tlv_tag_insert_binary(set, "9F34", v, nullptr, 0);
    }
    // Filled in only when absent and only for AIDs that begin with A000000004. The AID comes from
    // tag 4F, or from 84 when 4F is missing; with neither, nothing is added.
    if (Q_tlv_tag_get_data_raw(set, "9F53") == nullptr) {
        const char *aid = Q_tlv_tag_get_data_raw(set, "4F");
        if (aid == nullptr) {
            aid = Q_tlv_tag_get_data_raw(set, "84");
        }
        if (aid != nullptr && Q_str_startswith(aid, "A000000004")) {
            char code[2] = {QD_icc_gen_9F53(h, nullptr, 0), '\0'};
            Q_tlv_tag_insert_ascii(set, "9F53", code, nullptr, 0);
        }
    }
}

} // namespace

extern "C" {

// Success also means there was nothing to do: encryption modes below 2, or a list without the
// items the mode needs. The text in err is changed only on failure.
QD_result_t QD_dev_rba_tags_parse_enc(QD_t *h, Q_parser_t *p, char *err, size_t errlen) {
    QD_rba_t *d = QD_dev_rba_data(h);
    if (d == nullptr || d->encryption < 2) {
        return QD_RESULT_SUCCESS;
    }
    std::string list(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    std::vector<std::string> items = split(list, FS);
    // split returned separate strings, so this buffer and the items each have to be cleansed.
    OPENSSL_cleanse(list.data(), list.size());
    std::string f1e, f1f, f21;
    bool has1f = false, has21 = false;
    bool t_forms = QD_dev_rba_dialect(h)->tag_t_forms;
    auto wipe_fields = [&] {
        OPENSSL_cleanse(f1e.data(), f1e.size());
        OPENSSL_cleanse(f1f.data(), f1f.size());
        OPENSSL_cleanse(f21.data(), f21.size());
    };
    for (const std::string &it : items) {
        std::string *into = nullptr;
        // The 'T' forms of the items are read only where the terminals
        // send them.
        auto is = [&](const char *name) {
            // Compares the prefix and the four-character name in one step. FF1E and its neighbours
            // may come more than once; the last one read wins.
            return it.compare(0, 5, std::string("D") + name) == 0 ||
                   (t_forms && it.compare(0, 5, std::string("T") + name) == 0);
        };
        if (is("FF1E")) {
            into = &f1e;
        } else if (is("FF1F")) {
            into = &f1f;
            has1f = true;
        } else if (is("FF21")) {
            into = &f21;
            has21 = true;
        }
        if (into == nullptr) {
            continue;
        }
        // Read as every item is, so a cut or made-up one is refused here too.
        TagItem item;
        // An empty string cannot get this far, so anything but OK means a malformed item. The
        // fields gathered so far are wiped before leaving.
        if (read_item(h, it, item, err, errlen) != Read::OK) {
            wipe(items);
            wipe_fields();
            return QD_RESULT_DEVICE_ERROR;
        }
        *into = item.data;
    }
    wipe(items);
    bool ok = true;
    char e[256] = "";
    // Mode 4 is decoded from FF1F alone. The other modes need FF21 and pass FF1E and FF1F along
    // with it, empty if they did not come.
    if (d->encryption == 4 && (has21 || has1f)) {
        Q_parser_t *fp = Q_parser_create_data(f1f.data(), f1f.size());
        ok = QD_dev_rba_parse_enc_onguard(h, fp, true, e, sizeof e);
        Q_parser_destroy(fp);
        // Removed whether or not the decoding worked, so in this mode no "trackdata" entry stays
        // in the results.
        Q_hash_dict_remove(qd::result_dict(h), "trackdata");
    } else if (d->encryption != 4 && has21) {
        Q_parser_t *fp = Q_parser_create_data(f21.data(), f21.size());
        ok = QD_dev_rba_parse_enc(h, fp, f1e.c_str(), f1f.c_str(), e, sizeof e);
        Q_parser_destroy(fp);
    }
    // The fields are wiped only after the parsers over them are destroyed, and before the result
    // is checked, so failure and success both pass here.
    wipe_fields();
    if (!ok) {
        QD_dev_log(h, QD_LOG_ERROR, "%s", e);
        set_err(err, errlen, "%s", e);
        return QD_RESULT_DEVICE_ERROR;
    }
    return QD_RESULT_SUCCESS;
}

// Returns the worst news from the items, not just whether parsing worked. A decline or a cancel
// still delivers the TLV string and the CVM bits, whereas a malformed item ends the whole call
// with out null and the bits at 0.
QD_result_t QD_dev_rba_tags_to_tlv(QD_t *h, Q_parser_t *p, char **out, uint32_t *cvm_flags, bool complete,
                                   char *err, size_t errlen) {
    if (out != nullptr) {
        *out = nullptr;
    }
    uint32_t cvm = 0;
    if (cvm_flags != nullptr) {
        *cvm_flags = 0;
    }
    // A default text, so the early returns below have one; more exact messages replace it, and a
    // successful end clears it.
    set_err(err, errlen, "TLV parse failure");
    if (h == nullptr || p == nullptr) {
        return QD_RESULT_DEVICE_ERROR;
    }
    // Runs before the general pass and reads the list without consuming it, so the same bytes can
    // be split again below.
    QD_result_t enc = QD_dev_rba_tags_parse_enc(h, p, err, errlen);
    if (enc != QD_RESULT_SUCCESS) {
        return enc;
    }
    std::string list(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    std::vector<std::string> items = split(list, FS);
    OPENSSL_cleanse(list.data(), list.size());
    // A list that is one empty item is an empty message and fails. An empty item among others is
    // merely skipped.
    if (items.size() == 1 && items[0].empty()) {
        set_err(err, errlen, "TLV parse failure: No data");
        QD_dev_log(h, QD_LOG_ERROR, "%s: No data", "TLV parse failure");
        return QD_RESULT_DEVICE_ERROR;
    }
    // Starts the set that the items are added to. It belongs to this function and must be
    // destroyed on every way out from here.
    Q_hash_dict_t *set = Q_tlv_parse_tlv("", nullptr, 0, Q_TLV_PARSE_SECRET);
    QD_result_t result = QD_RESULT_SUCCESS;
    std::string text; // the outcome or reason of the last D item that named one
    bool quick = key_bool(h, RBA_ENTRY_Q);
    for (const std::string &s : items) {
        TagItem it;
        Read r = read_item(h, s, it, err, errlen);
        if (r == Read::SKIP) {
            continue;
        }
        if (r == Read::FAIL) {
            Q_hash_dict_destroy(set);
            wipe(items);
            return QD_RESULT_DEVICE_ERROR;
        }
        // Items with another prefix must still be well formed, because the read above has already
        // checked them; they are then ignored.
        if (it.prefix != 'T' && it.prefix != 'D') {
            continue;
        }
        if (it.type != 'h' && it.type != 'a') {
            QD_dev_log(h, QD_LOG_ERROR, "Unknown tag data type '%c'", it.type);
            continue;
        }
        if (it.prefix == 'T') {
            // Unusable tag names are passed over without failing the message.
            if (it.name.size() >= 16 || !Q_tlv_tag_is_valid(it.name.c_str())) {
                continue;
            }
            if (it.type == 'h' && Q_str_caseeq(it.name.c_str(), "9F06")) {
                it.data = strip_aid_pad(it.data);
            }
            insert(h, set, it.name, it.type, it.data);
            continue;
        }
        // The name is compared as a number, so leading zeros and letter case do not matter: "F11"
        // and "0F11" reach the same case. Names without a case, FF1E among them, are ignored here.
        unsigned long num = std::strtoul(it.name.c_str(), nullptr, 16);
        std::string v = d_text(it.type, it.data);
        switch (num) {
        case 0xF11:
            if (Q_tlv_tag_get_data_raw(set, "9F5B") == nullptr) {
                insert(h, set, "9F5B", it.type, it.data);
            }
            break;
        case 0x1000:
            Q_hash_dict_insert(qd::result_dict(h), "accounttype",
                               !v.empty() && v[0] == '1' ? "savings" : "checking");
            break;
        case 0x1002:
            // The comparison uses the decoded text, so "a0" and "h30" both mean no. Any other
            // value sets the bit.
            if (v != "0") {
                cvm |= 2;
            }
            break;
        case 0x1003: {
            // In quick mode the outcome item changes neither the result nor the text, while a
            // D1010 reason still does.
            if (quick) {
                break;
            }
            char c = v.empty() ? '\0' : v[0];
            QD_result_t code;
            switch (c) {
            case 'A':
                text = "Approved", code = QD_RESULT_SUCCESS;
                break;
            case 'D':
                text = "Declined by card", code = QD_RESULT_CARDDECLINE;
                break;
            case 'C':
                text = "Complete", code = QD_RESULT_SUCCESS;
                break;
            case 'E':
                text = "Error incompletion", code = QD_RESULT_DEVICE_ERROR;
                break;
            case 'F':
                text = "FATAL ERROR", code = QD_RESULT_DEVICE_ERROR;
                break;
            default:
                text = std::string("UNKNOWN: D1003 '") + c + "'", code = QD_RESULT_GENERICFAIL;
                break;
            }
            set_err(err, errlen, "%s", text.c_str());
            // A success code never overwrites an earlier failure: after a D1010 of "CAN", a D1003
            // of 'C' leaves the result at CANCEL. Among failures the last one counts.
            if (code != QD_RESULT_SUCCESS) {
                result = code;
            }
            break;
        }
        case 0x100E: {
            QD_lang_t lang = QD_lang_from_string(v.c_str());
            // Only a real change is recorded. The driver state flag, the "language" result and the
            // current language are then set together.
            if (lang != QD_dev_get_current_language(h)) {
                Q_hash_multi_u64_insert_bool(h->driver_state, RBA_CARD_LANGUAGE, true);
                Q_hash_dict_insert(qd::result_dict(h), "language", v.c_str());
                QD_dev_set_current_language(h, lang);
            }
            break;
        }
        case 0x1010: {
            const Reason *hit = nullptr;
            for (const Reason &rr : reasons) {
                if (Q_str_caseeq(rr.text, v.c_str())) {
                    hit = &rr;
                    break;
                }
            }
            QD_result_t code = QD_RESULT_GENERICFAIL;
            if (hit != nullptr) {
                text = hit->message;
                code = hit->code;
                // The table knows only the chip failure code; it becomes the contactless one when
                // the results say the card was read by "rfid".
                if (code == QD_RESULT_FAILURE_ICC && result_true(h, "rfid")) {
                    code = QD_RESULT_FAILURE_CLESS;
                }
            } else {
                text = "UNKNOWN: D1010 '" + v + "'";
            }
            set_err(err, errlen, "%s", text.c_str());
            if (code != QD_RESULT_SUCCESS) {
                result = code;
            }
            break;
        }
        case 0x101B:
            if (v != "0") {
                cvm |= 1;
            }
            break;
        case 0x101C:
            if (v != "0") {
                cvm |= 4;
            }
            break;
        case 0x101D:
            if (v != "0") {
                cvm |= 8;
            }
            break;
        case 0x101E:
            // Values "1", "2" and "3" add bits 32, 64 and 128, which complete_cless uses for the
            // result byte of 9F34. Other values add nothing.
            cvm |= v == "1" ? 32u : v == "2" ? 64u : v == "3" ? 128u : 0u;
            break;
        default:
            break;
        }
    }
    wipe(items);
    // Placed after the loop because items can come in any order, and both the CVM bits and the
    // tags must be final before anything is derived from them.
    if (complete && key_bool(h, RBA_CLESS_EMV)) {
        complete_cless(h, set, cvm);
    }
    if (quick) {
        // A quick-chip card has left before the host answers: its
        // authorisation response code would only mislead the host.
        Q_tlv_tag_remove(set, "8A");
    }
    QD_dev_log_tlv(h, QD_LOG_DETAIL, set);
    char e[128] = "";
    char *tlv = Q_tlv_output_tlv(0, set, e, sizeof e);
    Q_hash_dict_destroy(set);
    if (tlv == nullptr) {
        set_err(err, errlen, "TLV parse failure: %s", e);
        return QD_RESULT_DEVICE_ERROR;
    }
    // The string passes to the caller even when the result below is a failure, so it has to be
    // released in that case too. Without an out pointer it is freed here.
    if (out != nullptr) {
        *out = tlv;
    } else {
        Q_free_secret(tlv, static_cast<size_t>(-1));
    }
    if (cvm_flags != nullptr) {
        *cvm_flags = cvm;
    }
    // Clears the default text, and texts such as "Approved", so a successful call leaves err
    // empty.
    if (result == QD_RESULT_SUCCESS) {
        set_err(err, errlen, "%s", "");
    }
    return result;
}

// Builds the items in the order of the '|' list, not in the order of the TLV. A leading '*' makes
// a tag required: if it is missing the call returns null, while other missing tags are left out.
// When none of the optional tags is found the result is an empty string, not null. The caller owns
// the string returned.
char *QD_dev_rba_tlv_to_rba_tags(const char *tlv, const char *tags, size_t *len, char *err, size_t errlen) {
    if (len != nullptr) {
        *len = 0;
    }
    char e[128] = "";
    Q_hash_dict_t *set = Q_tlv_parse_tlv(tlv != nullptr ? tlv : "", e, sizeof e, Q_TLV_PARSE_SECRET);
    if (set == nullptr) {
        set_err(err, errlen, "%s", e);
        return nullptr;
    }
    if (Q_str_isempty(tags)) {
        Q_hash_dict_destroy(set);
        set_err(err, errlen, "no tags requested");
        return nullptr;
    }
    std::string out;
    for (std::string tag : split(tags, '|')) {
        bool required = !tag.empty() && tag[0] == '*';
        if (required) {
            tag.erase(0, 1);
        }
        // The lookup uses the tag as the caller spelled it; the capitals below are only for the
        // output.
        const char *v = tag.empty() ? nullptr : Q_tlv_tag_get_data_raw(set, tag.c_str());
        if (v == nullptr) {
            if (required) {
                set_err(err, errlen, "required tag (%s) not found", tag.c_str());
                OPENSSL_cleanse(out.data(), out.size());
                Q_hash_dict_destroy(set);
                return nullptr;
            }
            continue;
        }
        char n[32];
        // The length is in bytes, written as at least two hex digits: "000000001234" has 12
        // digits, so 6 bytes and "06", giving T9F02:06:h000000001234.
        std::snprintf(n, sizeof n, "%02zX", std::strlen(v) / 2);
        for (char &c : tag) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        out += "T" + tag + ":" + n + ":h" + v + FS;
    }
    Q_hash_dict_destroy(set);
    // Each item was written with an FS after it; the last one is dropped so that the list does not
    // end in an empty item.
    if (out.size() > 1) {
        out.pop_back();
    }
    if (len != nullptr) {
        *len = out.size();
    }
    char *r = Q_strdup_printf("%s", out.c_str());
    OPENSSL_cleanse(out.data(), out.size());
    return r;
}

} // extern "C"
