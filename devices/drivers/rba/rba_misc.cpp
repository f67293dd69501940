// Tables and builders of the RBA driver: models and their capabilities,
// the firmware number and its gates, the per-operation state, the kernel
// configurations, upload and print messages, and the MAC and E2E argument
// forms.
#include "rba/rba_flows.h"
#include "rba/rba_int.h"

#include "messaging.h"

#include <corlane/codec.h>
#include <corlane/json.h>
#include <corlane/text.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

using namespace rbaf;

namespace {

// One row per model name prefix. Rows travel two ways: model_in turns the text a terminal reports
// into a code, and find_model turns that code back into a row whose capabilities the
// QD_rba_model_* queries return. Several prefixes may share one code, as "imp657", "imp627" and
// "ismp4" do. Only the first row with a code is found on the way back, so rows sharing a code must
// carry the same capabilities.
struct Model {
    const char *prefix;
    uint32_t code;
    bool pole;
    bool touch;
    uint32_t buttons;
    uint32_t caps;
    bool video;
};

// First match wins: "ismp4" must come before "ismp".
const Model models[] = {
    {"ipp320", RBA_MODEL_IPP320, false, false, 4, 0x16FF74F, false},
    {"ipp350", RBA_MODEL_IPP350, true, false, 4, 0x1EFF74F, false},
    {"isc250", RBA_MODEL_ISC250, true, true, 5, 0x1EFF7CF, false},
    {"isc350", RBA_MODEL_ISC350, true, true, 5, 0x1EFF7CF, false},
    {"isc480", RBA_MODEL_ISC480, true, true, 5, 0x1EFF7CF, false},
    {"imp350", RBA_MODEL_IMP350, false, false, 4, 0x16FF74F, false},
    {"imp657", RBA_MODEL_IMP657, true, false, 4, 0x16FF74F, false},
    {"imp627", RBA_MODEL_IMP657, true, false, 4, 0x16FF74F, false},
    {"ismp4", RBA_MODEL_IMP657, true, false, 4, 0x16FF74F, false},
    {"imp352", RBA_MODEL_IMP352, false, false, 4, 0x16FF74F, false},
    {"ismp", RBA_MODEL_IMP352, false, false, 4, 0x16FF74F, false},
    {"icm122", RBA_MODEL_ICM122, false, false, 4, 0x16FF74F, false},
    {"iup250", RBA_MODEL_IUP250, false, false, 2, 0x16D974F, false},
    {"iwl25", RBA_MODEL_IWL25, true, false, 4, 0x17FF74F, false},
    {"iuc285", RBA_MODEL_IUC285, false, false, 2, 0x16C804F, false},
};

// Looked up only by QD_upp_model_from_str, while find_model searches it after the RBA table. None
// of these prefixes begins another, so their order does not matter now; a new prefix that extends
// an existing one must go above it.
const Model upp_models[] = {
    {"l8000", UPP_MODEL_L8000, true, true, 5, 0x1EFF7FF, true},
    {"l7000", UPP_MODEL_L7000, true, true, 5, 0x1EFF7FF, true},
    {"l5000", UPP_MODEL_L5000, true, true, 5, 0x1EFF7FF, true},
    {"l3000", UPP_MODEL_L3000, true, false, 4, 0x1EFF77F, false},
    {"m5000", UPP_MODEL_MOVE, true, true, 4, 0x1FFF7FF, false},
    {"m3500", UPP_MODEL_MOVE, true, true, 4, 0x1FFF7FF, false},
    {"lk2500", UPP_MODEL_LK2500, true, false, 4, 0x1EFF77F, false},
    {"s2000", UPP_MODEL_S2000, true, true, 4, 0x16FF77A, false},
    {"s4000", UPP_MODEL_S4000, false, false, 0, 0x16C007F, false},
    {"s5000", UPP_MODEL_S5000, true, true, 4, 0x1EFF77F, false},
};

// The RBA table is searched first, so a code present in both tables would resolve to the RBA row.
// A code in neither gives null, which the callers turn into false or 0.
const Model *find_model(uint32_t code) {
    for (const Model &m : models) {
        if (m.code == code) {
            return &m;
        }
    }
    for (const Model &m : upp_models) {
        if (m.code == code) {
            return &m;
        }
    }
    return nullptr;
}

// Leading blanks skipped, the prefix compared without regard to case, the
// first match wins.
template <size_t N> uint32_t model_in(const Model (&table)[N], const char *text) {
    if (text == nullptr) {
        return 0;
    }
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    for (const Model &m : table) {
        // The text is cut to the length of the prefix before the compare, so anything may follow
        // the model name: "iSMP4xx" is cut to "iSMP4" for the "ismp4" row and matches. A text
        // shorter than the prefix cannot match it.
        if (Q_str_casecmp(std::string(text).substr(0, std::strlen(m.prefix)).c_str(), m.prefix) == 0) {
            return m.code;
        }
    }
    return 0;
}

// The decimal value of up to the first two characters of a version part;
// a part that does not begin with a digit reads 0.
uint32_t upp_part(const std::string &part) {
    uint32_t v = 0;
    for (size_t i = 0; i < part.size() && i < 2; ++i) {
        char c = part[i];
        if (c < '0' || c > '9') {
            break;
        }
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    return v;
}

// Digits give their value and capital letters carry on from there: 'A' is 65 - 55 = 10, 'Z' is 35.
// Characters up to '/', such as a dot, a dash or a blank, count as 0.
uint32_t version_digit(char c) {
    if (c <= '/') {
        return 0;
    }
    if (c <= '9') {
        return static_cast<uint32_t>(c - '0');
    }
    return static_cast<uint32_t>(static_cast<unsigned char>(c)) - 55;
}

bool ends_with_nocase(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    // The length test has to come first: without it a string shorter than the suffix would make
    // the pointer start before the text.
    return s.size() >= n && Q_str_caseeq(s.c_str() + s.size() - n, suffix);
}

// Empty input returns early and never reaches the encoder. A null from the encoder also comes back
// as an empty string, and the encoder's buffer is released here once copied.
std::string base64(const std::string &s) {
    if (s.empty()) {
        return "";
    }
    char *t = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, s.data(), s.size(), 0);
    std::string out = t != nullptr ? t : "";
    Q_free(t);
    return out;
}

// The kernel configurations of a UPP terminal; the short and the long form
// of each kernel number name the same kernel.  False for an unknown one.
bool upp_loa_rows(uint64_t kernel, std::string &rows) {
    // Each row holds five comma-separated values in the order of the heading line that
    // QD_dev_rba_loas writes above them. The closing nullptr is what ends the copy loop below, so
    // every table needs one.
    static const char *const k838[] = {"1C,22,E0F8C8,F000F0A001,yes", "3C,22,E0B8C8,F000F0A001,yes",
                                       "4C,22,E008C8,F000F0A001,yes", "6C,22,E028C8,F000F0A001,yes", nullptr};
    static const char *const k901[] = {
        "1C,22,E0F8C8,F000F0A001,yes",  "2C,22,60B8C8,6000F02001,no",  "4C,22,60F8C8,6000F0A001,yes",
        "8C,22,E008C8,F000F0A001,no",   "10C,22,E028C8,F000F0A001,no", "12C,25,60D8C8,6000F05001,yes",
        "13C,25,6098C8,6000F05001,yes", "14C,25,6008C8,6000F05001,no", nullptr};
    static const char *const k904[] = {"1C,22,E0F8C8,F000F0A001,yes",
                                       "3C,25,6098C8,6000F05001,yes",
                                       "4C,25,6008C8,6000F05001,no",
                                       "6C,22,E008C8,F000F0A001,no",
                                       "8C,22,E028C8,F000F0A001,no",
                                       "10C,25,60D8C8,6000F05001,yes",
                                       nullptr};
    static const char *const k906[] = {"1C,22,E0F8C8,F000F0A001,yes", "2C,22,E0B8C8,F000F0A001,yes",
                                       "5C,22,E008C8,F000F0A001,no",  "9C,25,6098C8,6000705001,yes",
                                       "10C,25,6008C8,6000F05001,no", "12C,25,60D8C8,6000F05001,yes",
                                       "14C,22,E028C8,F000F0A001,no", nullptr};
    const char *const *t = nullptr;
    switch (kernel) {
    case 838:
    case 83800:
        t = k838;
        break;
    case 901:
    case 90100:
        t = k901;
        break;
    case 904:
    case 90400:
        t = k904;
        break;
    case 906:
    case 90600:
        t = k906;
        break;
    default:
        // Returns before anything is appended, so the caller's rows are untouched for an unknown
        // kernel.
        return false;
    }
    for (; *t != nullptr; ++t) {
        rows += *t;
        rows += '\n';
    }
    return true;
}

} // namespace

extern "C" {

uint32_t QD_rba_model_from_str(const char *text) {
    return model_in(models, text);
}

uint32_t QD_upp_model_from_str(const char *text) {
    return model_in(upp_models, text);
}

bool QD_rba_model_can_video(uint32_t model) {
    const Model *m = find_model(model);
    return m != nullptr && m->video;
}

uint32_t QD_rba_model_caps(uint32_t model) {
    const Model *m = find_model(model);
    return m != nullptr ? m->caps : 0;
}

bool QD_rba_model_can_pole(uint32_t model) {
    const Model *m = find_model(model);
    return m != nullptr && m->pole;
}

bool QD_rba_model_has_touch_screen(uint32_t model) {
    const Model *m = find_model(model);
    return m != nullptr && m->touch;
}

uint32_t QD_rba_model_num_buttons(uint32_t model) {
    const Model *m = find_model(model);
    return m != nullptr ? m->buttons : 0;
}

// Only the first four characters count: two for the major part, one each for minor and build.
// "1740" gives 17, 4 and 0, printed as "170400" and returned as 170400; "17A2" gives 17, 10 and 2,
// so 171002. A null or shorter text gives 0, which every minimum-version test treats as too old.
uint32_t QD_rba_fw_from_version(const char *text) {
    if (text == nullptr || std::strlen(text) < 4) {
        return 0;
    }
    uint32_t major = version_digit(text[0]) * 10 + version_digit(text[1]);
    uint32_t minor = version_digit(text[2]);
    uint32_t build = version_digit(text[3]);
    // Each part is printed with at least two digits and the whole read back
    // as one number, so a part above 99 widens the text.
    char buf[32];
    // Three parts of at most ten digits and the terminator need 31 bytes, so the buffer cannot cut
    // the text. The explicit base 10 keeps a leading zero from being read as octal: "090102"
    // becomes 90102.
    std::snprintf(buf, sizeof buf, "%02u%02u%02u", major, minor, build);
    return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

// Reads up to three dotted parts ahead of the first dash. "3.10.2-0021" is cut to "3.10.2",
// printed as "031002" and returned as 31002. Missing parts stay 0, so "6.1" gives 60100.
uint32_t QD_upp_fw_from_version(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    std::string v = text;
    v = v.substr(0, v.find('-'));
    uint32_t parts[3] = {0, 0, 0};
    size_t start = 0;
    for (uint32_t &p : parts) {
        // After the last part start is set one past the size, which ends the loop here; substr
        // would throw on such a position. A trailing dot leaves start equal to the size, which is
        // still valid and reads as an empty part, 0.
        if (start > v.size()) {
            break;
        }
        size_t dot = v.find('.', start);
        p = upp_part(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        start = dot == std::string::npos ? v.size() + 1 : dot + 1;
    }
    char buf[32];
    // upp_part reads at most two digits, so each part fills exactly two places and the numbers
    // compare in version order.
    std::snprintf(buf, sizeof buf, "%02u%02u%02u", parts[0], parts[1], parts[2]);
    return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

// Whether this RBA firmware may run transactions. Numbers below 100000 are refused outright, which
// leaves at least six digits for the prefix test that follows.
bool QD_rba_fw_can_run_trans(uint32_t fw) {
    if (fw < 100000) {
        return false;
    }
    // Compared as prefixes of the decimal text. "10" refuses all of 100000 to 109999, while a
    // six-digit entry refuses a single six-digit version: 140004 is refused, 140005 passes.
    static const char *const refused[] = {"10", "11", "12", "13", "140004", "150102", "170002", "190002"};
    std::string text = std::to_string(fw);
    for (const char *r : refused) {
        if (Q_str_startswith(text.c_str(), r)) {
            return false;
        }
    }
    return true;
}

// The values are matched to the fields of QD_rba_dialect_t by position alone, so a field added,
// removed or moved there needs the same change in both dialects. Neighbouring values of the same
// type would swap without a compile error.
extern const QD_rba_dialect_t QD_rba_dialect = {
    "RBA",
    "rba",
    QD_rba_model_from_str,
    QD_rba_fw_from_version,
    100000,
    true,
    RBA_UPLOAD_BLOCK,
    true,
    false,
    200000,
    7,
    true,
    true,
    false,
    true,
    24,
    true,  // card_fw_gates
    false, // sde_encryption
    true,  // credit_minus
    false, // alpha_any_model
    true,  // confirm_buttons
    false, // long_text_whole
    true,  // card_request_87
    true,  // chip_failure_removal
    true,  // emv_cvm_limits
    true,  // credit_stops_at_h
    true,  // tag_t_forms
    false, // cvm_result_flags
    false, // status_two_cards
};

// The UPP counterpart, in the same field order. QD_dev_rba_is_upp recognises this object by its
// address, so a handle must point at it and not at a copy with equal contents.
extern const QD_rba_dialect_t QD_upp_dialect = {
    "UPP",
    "upp",
    QD_upp_model_from_str,
    QD_upp_fw_from_version,
    50400,
    false,
    8000,
    false,
    true,
    600000,
    12,
    false,
    false,
    true,
    false,
    40,
    false, // card_fw_gates
    true,  // sde_encryption
    false, // credit_minus
    true,  // alpha_any_model
    false, // confirm_buttons
    true,  // long_text_whole
    false, // card_request_87
    false, // chip_failure_removal
    false, // emv_cvm_limits
    false, // credit_stops_at_h
    false, // tag_t_forms
    true,  // cvm_result_flags
    true,  // status_two_cards
};

QD_rba_t *QD_dev_rba_data(QD_t *h) {
    return h != nullptr ? static_cast<QD_rba_t *>(h->driver_data) : nullptr;
}

// Never returns null: a handle with no driver data or no dialect set is treated as RBA, so callers
// use the result unchecked.
const QD_rba_dialect_t *QD_dev_rba_dialect(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    return d != nullptr && d->dialect != nullptr ? d->dialect : &QD_rba_dialect;
}

bool QD_dev_rba_is_upp(QD_t *h) {
    return QD_dev_rba_dialect(h) == &QD_upp_dialect;
}

// The firmware number for card-flow version gates. A dialect without such gates, as UPP, reports
// 999999 so that it passes any six-digit minimum, whatever version is stored. No driver data gives
// 0, which fails them.
uint32_t QD_dev_rba_card_fw(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    if (d == nullptr) {
        return 0;
    }
    return QD_dev_rba_dialect(h)->card_fw_gates ? d->fw : 999999;
}

// Parses the reported model and version with the dialect's own functions and stores the results
// that the capability queries below read. The dialect must therefore be set on the driver data
// first, or the texts are parsed as RBA.
void QD_dev_rba_set_model_fw(QD_t *h, const char *model_text, const char *version_text) {
    QD_rba_t *d = QD_dev_rba_data(h);
    if (d == nullptr) {
        return;
    }
    const QD_rba_dialect_t *dl = QD_dev_rba_dialect(h);
    d->model = dl->model_from_str(model_text);
    d->fw = dl->fw_from_version(version_text);
    // Needs the firmware number stored on the line above. The conditional binds last, so this
    // reads as (no refused versions, or this version can run) ? 1 : 0.
    d->can_run_trans = !dl->refused_versions || QD_rba_fw_can_run_trans(d->fw) ? 1 : 0;
    if (h->info == nullptr) {
        h->info = Q_hash_dict_create(16, 75, 0);
    }
    char buf[16];
    // Padded to six digits, so a UPP version 5.4.0, stored as 50400, is published as "050400".
    std::snprintf(buf, sizeof buf, "%06u", d->fw);
    Q_hash_dict_insert(h->info, "device_appver", buf);
}

// This and the two queries below answer from the model code that QD_dev_rba_set_model_fw stored;
// with no driver data or an unknown code the answer is false or 0.
bool QD_dev_rba_can_pole(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    return d != nullptr && QD_rba_model_can_pole(d->model);
}

bool QD_dev_rba_has_touch_screen(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    return d != nullptr && QD_rba_model_has_touch_screen(d->model);
}

uint32_t QD_dev_rba_num_buttons(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    return d != nullptr ? QD_rba_model_num_buttons(d->model) : 0;
}

bool QD_dev_rba_can_emv_cless(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    // Driver data exists only for a non-null handle, so testing it first also guards the read of
    // h->load. RBA needs firmware 170000 or later; UPP has no version gate here.
    if (d == nullptr || h->load == nullptr || (!QD_dev_rba_is_upp(h) && d->fw <= 169999)) {
        return false;
    }
    // Contactless data at any level counts: AID entries as well as the
    // RID's own and the terminal's.
    return QD_load_has_cless(h->load, "");
}

uint32_t QD_dev_rba_caps(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    if (d == nullptr) {
        return 0;
    }
    uint32_t caps = QD_rba_model_caps(d->model);
    // On RBA firmware before 190000 this one capability bit is withheld even if the model's row
    // has it: 0x1EFF74F becomes 0x16FF74F. Rows without the bit are unchanged.
    if (!QD_dev_rba_is_upp(h) && d->fw < 190000) {
        caps &= ~0x00800000u;
    }
    return caps;
}

// ---- per-operation state ----

void QD_dev_rba_clear_state(QD_t *h, bool full) {
    if (h == nullptr || st(h) == nullptr) {
        return;
    }
    // State keys by number, so they must stay in step with the RBA_ key constants, and a new key
    // is not cleared until it is listed. Within 1 to 51, the keys 3, 6, 9, 11, 12, 13, 22, 32, 42,
    // 43 and 44 are in neither list and survive even a full clear.
    static const uint64_t always[] = {1,  2,  7,  8,  10, 14, 15, 16, 20, 21, 23, 24, 25, 26, 27, 28, 29, 30,
                                      31, 33, 34, 35, 36, 37, 38, 39, 40, 41, 45, 46, 47, 48, 49, 50, 51};
    // Removed only on a full clear, so a partial one can run without losing them.
    static const uint64_t emv[] = {4, 5, 17, 18, 19};
    for (uint64_t k : always) {
        Q_hash_multi_u64_remove(st(h), k);
    }
    if (full) {
        for (uint64_t k : emv) {
            Q_hash_multi_u64_remove(st(h), k);
        }
    }
}

// Drops three values by name, apart from the numbered lists of QD_dev_rba_clear_state; a caller
// wanting both sets gone calls both.
void QD_dev_rba_clear_state_persist(QD_t *h) {
    if (h == nullptr || st(h) == nullptr) {
        return;
    }
    for (uint64_t k : {RBA_POLE_SHOWN, RBA_QUICK_REMOVE, RBA_ENTRY_Q}) {
        Q_hash_multi_u64_remove(st(h), k);
    }
}

// A flag that was never stored, or was cleared, counts as not in EMV.
bool QD_dev_rba_in_emv(QD_t *h) {
    bool v = false;
    return h != nullptr && Q_hash_multi_u64_get_bool(st(h), RBA_IN_EMV, &v) && v;
}

// ---- builders ----

Q_parser_t *QD_dev_rba_encode_8bit(const uint8_t *data, size_t len) {
    std::string out;
    // Room for an eighth more, since 33 of the 256 byte values take two bytes. It is only a
    // starting size; the string grows if more bytes need escaping.
    out.reserve(len + len / 8);
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = data[i];
        // A control byte becomes 0xFF and the byte plus 0x20, so 0x1C is sent as FF 3C. The second
        // byte lies between 0x20 and 0x3F and cannot be mistaken for the doubled FF that stands
        // for a real 0xFF. No byte below 0x20 remains in the output.
        if (b < 0x20) {
            out += static_cast<char>(0xFF);
            out += static_cast<char>(b + 0x20);
        } else if (b == 0xFF) {
            out += static_cast<char>(0xFF);
            out += static_cast<char>(0xFF);
        } else {
            out += static_cast<char>(b);
        }
    }
    return Q_parser_create_data(out.data(), out.size());
}

// Fills the upload state that QD_dev_rba_add_file_upload_message works through, and sends nothing
// itself. Null data is accepted only with length 0.
bool QD_dev_rba_prepare_file_upload_data(QD_t *h, const uint8_t *data, size_t len, const char *name) {
    if (h == nullptr || name == nullptr || (data == nullptr && len > 0)) {
        return false;
    }
    std::string n = name;
    bool ogz = ends_with_nocase(n, ".ogz");
    bool tgz = ends_with_nocase(n, ".tgz");
    bool pgz = ends_with_nocase(n, ".pgz");
    Q_hash_multi_u64_insert_bool(st(h), RBA_UPLOAD_OGZ, ogz);
    // Chooses the package digit of each block header. A dialect with upload_package set treats
    // every file as a package; otherwise only the three extensions do.
    Q_hash_multi_u64_insert_bool(st(h), RBA_UPLOAD_PACKAGE,
                                 QD_dev_rba_dialect(h)->upload_package || ogz || tgz || pgz);
    Q_hash_multi_u64_insert_bool(st(h), RBA_UPLOAD_TGZ, tgz);
    if (tgz) {
        // A .tgz is always sent under this fixed name, whatever the caller called it; other names
        // are sent in upper case.
        Q_hash_multi_u64_insert_str(st(h), RBA_UPLOAD_NAME, "RECTANGLEDP.TGZ");
    } else {
        for (char &c : n) {
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which a plain char above 0x7F can be.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        Q_hash_multi_u64_insert_str(st(h), RBA_UPLOAD_NAME, n.c_str());
    }
    Q_parser_t *p = QD_dev_rba_encode_8bit(data, len);
    QD_dev_log(h, QD_LOG_DETAIL, "UPLOAD total bytes: %zu", Q_parser_len(p));
    // The state table takes the buffer over together with its release function, so removing
    // RBA_SEND_DATA ends its life. The length is logged before the handover.
    Q_hash_multi_u64_insert_ptr(st(h), RBA_SEND_DATA, p, parser_free);
    return true;
}

// Sends one block per call and returns false while data remains, true once the last block is out
// or there was nothing to send. Progress lives in the state table: the shrinking buffer, the block
// number and the file name, whose presence marks the first block.
bool QD_dev_rba_add_file_upload_message(QD_t *h) {
    QD_rba_t *d = QD_dev_rba_data(h);
    auto *p = static_cast<Q_parser_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), RBA_SEND_DATA));
    if (d == nullptr || p == nullptr || Q_parser_is_empty(p)) {
        return true;
    }
    const QD_rba_dialect_t *dl = QD_dev_rba_dialect(h);
    size_t block = dl->upload_block;
    // Smaller blocks are used only when all three hold: the dialect asks for them, the link is
    // serial, and the firmware is older than 160003.
    if (dl->small_serial_blocks && h->conn == QD_CONN_SERIAL && d->fw < 160003) {
        block = RBA_UPLOAD_BLOCK_SERIAL_OLD;
    }
    const char *name = Q_hash_multi_u64_get_str_direct(st(h), RBA_UPLOAD_NAME);
    bool first = name != nullptr;
    size_t name_len = first ? std::strlen(name) : 0;
    // The name shares the first block with the data: with a block of 8000 and a 12-character name,
    // 7988 data bytes fit. The fallback of 1 avoids an unsigned wrap when the name fills the block
    // and still moves the upload forward.
    size_t limit = block > name_len ? block - name_len : 1;
    // The file was escaped whole, so blocks count escaped bytes and an
    // escape pair may start at the end of one block and end in the next:
    // the terminal joins the blocks before it reads the escapes.
    size_t take = Q_parser_len(p) < limit ? Q_parser_len(p) : limit;
    bool rest = Q_parser_len(p) > take;

    // The flag follows what is left after this block: a first block that
    // takes everything is the only one and must say so, or the terminal
    // waits for blocks that never come.
    char flag;
    uint64_t seq;
    if (first) {
        flag = rest ? '1' : '0';
        seq = 1;
    } else {
        flag = rest ? '2' : '3';
        uint64_t k = 0;
        Q_hash_multi_u64_get_uint(st(h), RBA_BLOCK_SEQ, &k);
        // The header has two digits for the number, so it runs 1 to 99 and then returns to 1:
        // after block 99 the stored value is 100, whose remainder 0 is replaced by 1. Zero is
        // never sent.
        seq = k % 100;
        if (seq == 0) {
            seq = 1;
        }
    }
    Q_hash_multi_u64_insert_uint(st(h), RBA_BLOCK_SEQ, seq + 1);
    bool package = false;
    Q_hash_multi_u64_get_bool(st(h), RBA_UPLOAD_PACKAGE, &package);

    // The header is the flag, '8', the two-digit number, "0000", the package digit and '1'. A
    // lone, non-package block for A.DAT starts "62.0801000011A.DAT", then the separator and the
    // data.
    std::string msg = "62.";
    msg += flag;
    msg += '8';
    char sq[8];
    std::snprintf(sq, sizeof sq, "%02u", static_cast<unsigned>(seq));
    msg += sq;
    msg += "0000";
    msg += package ? '0' : '1';
    msg += '1';
    if (first) {
        msg += name;
        msg += static_cast<char>(RBA_FS);
    }
    // Copied into the message before the buffer is consumed, since consuming drops those bytes.
    msg.append(reinterpret_cast<const char *>(Q_parser_data(p)), take);
    Q_parser_consume(p, take);
    QD_dev_rba_send(h, msg.data(), msg.size(), RBA_TIMEOUT_DEFAULT);
    QD_dev_log(h, QD_LOG_DETAIL, "UPLOAD bytes remaining: %zu", Q_parser_len(p));
    // Must wait until the message is built, because name points into the state table. Removing it
    // is also what makes the next call send a continuation block.
    Q_hash_multi_u64_remove(st(h), RBA_UPLOAD_NAME);
    if (Q_parser_is_empty(p)) {
        // This releases the buffer behind p, so nothing may use p afterwards; the remaining count
        // is logged above for that reason.
        Q_hash_multi_u64_remove(st(h), RBA_SEND_DATA);
        return true;
    }
    return false;
}

// Sends one piece of print data per call, with the same return convention as the file upload:
// false means call again.
bool QD_dev_rba_add_print_message(QD_t *h) {
    if (h == nullptr) {
        return true;
    }
    auto *p = static_cast<Q_parser_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), RBA_SEND_DATA));
    if (p == nullptr || Q_parser_is_empty(p)) {
        Q_hash_multi_u64_remove(st(h), RBA_SEND_DATA);
        return true;
    }
    // A missing or zero number marks the first piece. Unlike an upload, which restarts its count
    // by itself, a print job needs RBA_BLOCK_SEQ cleared before it begins. The value then stays 1
    // and only tells first from later.
    uint64_t seq = 0;
    Q_hash_multi_u64_get_uint(st(h), RBA_BLOCK_SEQ, &seq);
    size_t left = Q_parser_len(p);
    size_t take = left < RBA_PRINT_PIECE ? left : RBA_PRINT_PIECE;
    char flag;
    if (seq == 0) {
        // Less than a full piece is the lone one ('0'); exactly a full
        // piece is flagged as the last ('3'); more starts a series ('1').
        flag = left < RBA_PRINT_PIECE ? '0' : left == RBA_PRINT_PIECE ? '3' : '1';
        Q_hash_multi_u64_insert_uint(st(h), RBA_BLOCK_SEQ, 1);
    } else {
        // Data of two and a half pieces goes out flagged '1', '2' and '3'; a remainder of exactly
        // one piece is already the last.
        flag = left <= RBA_PRINT_PIECE ? '3' : '2';
    }
    std::string msg = "91.";
    msg += flag;
    msg.append(reinterpret_cast<const char *>(Q_parser_data(p)), take);
    Q_parser_consume(p, take);
    QD_dev_rba_send(h, msg.data(), msg.size(), RBA_TIMEOUT_DEFAULT);
    if (Q_parser_is_empty(p)) {
        Q_hash_multi_u64_remove(st(h), RBA_SEND_DATA);
        return true;
    }
    return false;
}

bool QD_dev_rba_mac_data(const char *json, char **out) {
    return QD_dev_rba_mac_data_tail(json, out, nullptr);
}

// Turns a JSON array of items into one argument. Runs of plain items are joined and base64-encoded
// together; each encrypted item stands between a pair of markers that tell its type. Plain "ABC",
// an encrypted expdate "123" and plain "DEF" give "QUJD$MTIz$REVG". The strings handed back are
// new allocations that belong to the caller.
bool QD_dev_rba_mac_data_tail(const char *json, char **out, char **tail) {
    *out = nullptr;
    // Both outputs are nulled before the first check, so a caller that gets false finds no stale
    // pointer. The tail is optional, out is not.
    if (tail != nullptr) {
        *tail = nullptr;
    }
    if (json == nullptr) {
        return false;
    }
    Q_json_t *root = Q_json_read(json, static_cast<size_t>(-1), 0, nullptr, 0, nullptr, nullptr);
    if (root == nullptr || Q_json_type(root) != Q_JSON_ARRAY) {
        Q_json_destroy(root);
        return false;
    }
    std::string result, plain;
    bool ok = true;
    for (size_t i = 0; ok && i < Q_json_count(root); ++i) {
        Q_json_t *item = Q_json_at(root, i);
        const char *type = Q_json_get_text(item, "type");
        const char *data = Q_json_get_text(item, "data");
        const char *masked = Q_json_get_text(item, "masked");
        const char *enc = Q_json_get_text(item, "encrypted");
        // An item without an "encrypted" value is handled as plain, and one without data adds
        // nothing.
        if (!Q_str_istrue(enc)) {
            plain += data != nullptr ? data : "";
            continue;
        }
        // The plain text gathered so far must go out before the encrypted item to keep the order.
        // Clearing it means that after the loop plain holds only what followed the last encrypted
        // item, which is what the tail returns.
        result += base64(plain);
        plain.clear();
        std::string t = type != nullptr ? type : "";
        char marker;
        const char *value = data;
        if (t == "account") {
            marker = ':';
            // For the account the "masked" text is used and "data" is ignored, so the full number
            // does not enter the result by this path.
            value = masked;
        } else if (t == "track2") {
            marker = '!';
        } else if (t == "service_code") {
            marker = '#';
        } else if (t == "expdate") {
            marker = '$';
        } else {
            // An encrypted item of unknown type fails the whole call. Leaving by break, not
            // return, still reaches the release of the JSON and the wiping below.
            ok = false;
            break;
        }
        result += marker;
        result += base64(value != nullptr ? value : "");
        result += marker;
    }
    Q_json_destroy(root);
    if (ok) {
        result += base64(plain);
        *out = Q_strdup_printf("%s", result.c_str());
        // The tail is the unencoded text after the last encrypted item; it stays null when there
        // is none.
        if (tail != nullptr && !plain.empty()) {
            *tail = Q_strdup_printf("%s", plain.c_str());
        }
    }
    // The plain parts may hold card data.
    OPENSSL_cleanse(plain.data(), plain.size());
    OPENSSL_cleanse(result.data(), result.size());
    return ok;
}

// Parses "name:value|name:value" into a dictionary that the caller must destroy. Null means no
// package or no usable field in it.
Q_hash_dict_t *QD_dev_rba_e2e_package(const char *package) {
    if (package == nullptr) {
        return nullptr;
    }
    // Field names are matched without regard to case; the values are key
    // material, wiped when the package is freed.
    Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    std::string text = package;
    size_t start = 0;
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        std::string item = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        size_t c = item.find(':');
        // Only items with exactly one colon are kept; others are skipped without an error. Of
        // "a:1|b|c:2:3" just a is stored. The empty item after a trailing bar is dropped the same
        // way.
        if (c != std::string::npos && item.find(':', c + 1) == std::string::npos) {
            Q_hash_dict_insert(d, item.substr(0, c).c_str(), item.substr(c + 1).c_str());
        }
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    if (Q_hash_dict_count(d) == 0) {
        Q_hash_dict_destroy(d);
        return nullptr;
    }
    return d;
}

// Builds the table of terminal configurations for the EMV kernel named in "device_kernver" and
// puts it in the result under "loa". That entry must be in h->info beforehand.
QD_result_t QD_dev_rba_loas(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_rba_t *d = QD_dev_rba_data(h);
    const char *kv = h->info != nullptr ? Q_hash_dict_get(h->info, "device_kernver") : nullptr;
    uint64_t kernel = 0;
    if (kv == nullptr || !Q_str_to_uint64(kv, &kernel)) {
        // A missing or unreadable kernel version becomes 0, which neither dialect lists, so it
        // ends as an unsupported kernel.
        kernel = 0;
    }
    // This model gets a shorter list for two kernels: three rows instead of five for 526, and
    // three instead of six for 538. The rows left out include all those with pinbypass "yes".
    // Kernel 467 has the same four rows for every model.
    bool small = d != nullptr && d->model == RBA_MODEL_IUC285;
    std::string rows;
    auto add = [&](const char *row) {
        rows += row;
        rows += '\n';
    };
    if (QD_dev_rba_is_upp(h)) {
        if (!upp_loa_rows(kernel, rows)) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
            return QD_RESULT_DEVICE_UNSUPPORTED;
        }
    } else {
        switch (kernel) {
        case 526:
            add("3C,25,6008C8,6000F05001,no");
            add("8C,22,E008C8,F000F0A001,no");
            add("10C,22,E028C8,F000F0A001,no");
            if (!small) {
                add("1C,22,E0F8C8,F000F0A001,yes");
                add("11C,25,60D8C8,6000F05001,no");
            }
            break;
        case 538:
            add("4C,22,E008C8,F000F0A001,no");
            add("6C,22,E028C8,F000F0A001,no");
            add("19C,25,6008C8,6000F05001,no");
            if (!small) {
                add("3C,22,E0B8C8,F000F0A001,yes");
                add("1C,22,E0F8C8,F000F0A001,yes");
                add("7C,25,60D8C8,6000F05001,no");
            }
            break;
        case 467:
            add("1C,22,E0F8C8,F000F0A001,yes");
            add("2C,22,E0B8C8,F000F0A001,no");
            add("6C,22,E008C8,F000F0A001,no");
            add("11C,22,E028C8,F000F0A001,no");
            break;
        default:
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_UNSUPPORTED, "Kernel version is not supported");
            return QD_RESULT_DEVICE_UNSUPPORTED;
        }
    }
    // Written only after the kernel was recognised, so the unsupported paths add no "loa" entry.
    // The heading names the columns, and every row already ends in a newline.
    Q_hash_dict_insert(qd::result_dict(h), "loa",
                       ("id,termtype,termcaps,addltermcaps,pinbypass\n" + rows).c_str());
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

} // extern "C"
