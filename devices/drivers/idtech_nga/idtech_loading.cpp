// EMV load data of the NGA readers: TLV text, the terminal configuration
// and its capabilities, the terminal, CA public key and AID bodies with
// their walks, and what both drivers read back of the terminal data a
// reader holds.  A body is built whole or not at all: a reader given half
// a body with a wrong TLV count keeps whatever it makes of it.
#include "idtech_nga/idtech_nga.h"

#include <corlane/common.h>
#include <corlane/hash.h>
#include <corlane/list.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The empty string passes, so callers that need digits test the length themselves.
bool is_hex(const std::string &s) {
    for (char c : s) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

const char *terminal_field(QD_t *md, uint64_t field) {
    return md->load != nullptr ? QD_load_get_emvfield(md->load, "", field, false) : nullptr;
}

// The first character of field 30 alone picks the terminal configuration; empty means no load or
// no value, and callers then refuse.
std::string config_char(QD_t *md) {
    const char *f = terminal_field(md, 30);
    return f != nullptr && *f != '\0' ? std::string(1, f[0]) : std::string();
}

// Where each run of flags sits in the capability bytes: byte, its top bit,
// how many bits.
struct FlagRun {
    unsigned byte, top, count;
};
// The runs add up to 40 flags in the first seven bytes. Reading and writing walk this one table,
// so the flag order stays the same both ways; {2, 6, 5} is bits 6 down to 2 of byte 2.
const FlagRun flag_runs[] = {{0, 7, 4}, {1, 7, 6}, {2, 6, 5}, {3, 7, 4}, {4, 7, 7}, {5, 7, 7}, {6, 7, 7}};

uint8_t insert_flag(uint8_t byte, unsigned bit, bool on) {
    return on ? static_cast<uint8_t>(byte | (1u << bit)) : static_cast<uint8_t>(byte & ~(1u << bit));
}

struct Tlv {
    std::string tag, value;
    size_t max_bytes; // 0: no limit, no padding
};

// Appends the TLVs of a body, each logged; false (and nothing appended to
// out) when one cannot be written.
bool write_all(QD_t *md, Q_buf_t *out, const std::vector<Tlv> &tlvs, const std::string &who) {
    // Gathering the TLVs in a separate buffer is what keeps out untouched when a later one fails.
    std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)> tmp(Q_buf_create(256), Q_buf_destroy);
    for (const Tlv &t : tlvs) {
        QD_dev_log(md, QD_LOG_DEBUG, "%s Writing tag <%s> = %s", who.c_str(), t.tag.c_str(), t.value.c_str());
        // max_bytes counts bytes and the width hex digits, hence the doubling; a limit of 0 stays
        // 0, which turns off both limit and padding.
        if (!QD_idtech_write_tlv_hex_leftpad(tmp.get(), t.tag.c_str(), t.value.c_str(), t.max_bytes * 2)) {
            QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "%s Bad write for tag <%s>: %s", who.c_str(),
                                t.tag.c_str(), t.value.c_str());
            return false;
        }
    }
    Q_buf_add_buf(out, tmp.get());
    return true;
}

// A missing index is stored as 0, so the first call of a walk starts at the first item and the
// entry exists from then on.
uint64_t get_index(QD_t *md, uint64_t key) {
    uint64_t v = 0;
    if (!Q_hash_multi_u64_get_uint(md->driver_state, key, &v)) {
        Q_hash_multi_u64_insert_uint(md->driver_state, key, 0);
    }
    return v;
}

nga::StrList list(Q_list_str_t *l) {
    return nga::StrList(l, Q_list_str_destroy);
}

// A decimal amount in minor units of exponent digits; false when it is no
// amount or does not fit 32 bits.
bool minor_units(const std::string &text, unsigned exponent, uint64_t &out) {
    size_t dot = text.find('.');
    // Without a dot the position is npos and substr gives the whole text. "12.5" splits into "12"
    // and "5", ".50" into nothing and "50".
    std::string whole = text.substr(0, dot), frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (whole.empty() && frac.empty()) {
        return false;
    }
    // Surplus decimals are refused, not rounded: at exponent 2 "12.345" is no amount.
    if (frac.size() > exponent) {
        return false;
    }
    // Missing decimals are filled with zeros: "12.5" at exponent 2 becomes "12" and "50", so 1250.
    frac.append(exponent - frac.size(), '0');
    std::string digits = whole + frac;
    // Twelve digits at most keep the sum below far inside 64 bits. Leading zeros count as digits.
    if (digits.empty() || digits.size() > 12) {
        return false;
    }
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // The caller prints eight hex digits: at exponent 2 the largest amount is 42949672.95.
    if (v > 0xFFFFFFFFu) {
        return false;
    }
    out = v;
    return true;
}

// The outer list of a walk and the inner list of one of its RIDs.
struct RidWalk {
    // Picks both lists together, those of the keys or those of the AIDs. The load is used
    // untested, so callers check it for null first.
    bool capk;
    nga::StrList outer(QD_t *md) const {
        return list(capk ? QD_load_capks_rids(md->load) : QD_load_get_rids(md->load));
    }
    nga::StrList inner(QD_t *md, const char *rid) const {
        // The last argument, 1, is also what QD_idtech_write_aid passes; both must count the same
        // list for an index to mean the same AID.
        return list(capk ? QD_loaddata_capk_key_indexes(md->load, rid) : QD_load_get_aids(md->load, rid, 1));
    }
};

// Moves the pair of indexes like an odometer. Two RIDs with three and one items give (0,0), (0,1),
// (0,2), (1,0), then false.
bool increment(QD_t *md, uint64_t rid_key, uint64_t inner_key, const RidWalk &w) {
    uint64_t outer_i = get_index(md, rid_key), inner_i = get_index(md, inner_key);
    nga::StrList rids = w.outer(md);
    size_t n = rids ? Q_list_str_count(rids.get()) : 0;
    if (outer_i >= n) {
        return false;
    }
    nga::StrList inner = w.inner(md, Q_list_str_get(rids.get(), outer_i));
    if (inner && inner_i + 1 < Q_list_str_count(inner.get())) {
        Q_hash_multi_u64_insert_uint(md->driver_state, inner_key, inner_i + 1);
        return true;
    }
    if (outer_i + 1 < n) {
        // The inner index restarts with a new RID, otherwise the new list would be entered at the
        // old position.
        Q_hash_multi_u64_insert_uint(md->driver_state, inner_key, 0);
        Q_hash_multi_u64_insert_uint(md->driver_state, rid_key, outer_i + 1);
        return true;
    }
    // At the end both indexes stay on the last item; a new walk needs them reset by whoever starts
    // it.
    return false;
}

} // namespace

extern "C" {

// ---- TLV text ----

bool QD_idtech_write_tlv_hex(Q_buf_t *buf, const char *tag_hex, const char *value_hex) {
    // An empty value is refused, so a TLV of length zero cannot be written here.
    if (buf == nullptr || tag_hex == nullptr || *tag_hex == '\0' || value_hex == nullptr ||
        *value_hex == '\0') {
        return false;
    }
    size_t digits = std::strlen(value_hex);
    // 131070 digits are 65535 bytes, the most that the two length bytes after 82 can hold.
    if (digits > 131070 || digits % 2 != 0 || !is_hex(value_hex) || !is_hex(tag_hex) ||
        std::strlen(tag_hex) % 2 != 0) {
        return false;
    }
    size_t len = digits / 2;
    Q_buf_add_str(buf, tag_hex);
    // BER lengths: 100 bytes are written as 64, 200 as 81C8 and 300 as 82012C.
    if (len < 128) {
        Q_buf_add_fmt(buf, "%02zX", len);
    } else if (len < 256) {
        Q_buf_add_fmt(buf, "81%02zX", len);
    } else {
        Q_buf_add_fmt(buf, "82%04zX", len);
    }
    Q_buf_add_str(buf, value_hex);
    return true;
}

bool QD_idtech_write_tlv_hex_leftpad(Q_buf_t *buf, const char *tag_hex, const char *value_hex, size_t width) {
    if (value_hex == nullptr) {
        return false;
    }
    std::string v = value_hex;
    // A width of 0 rounds up to whole bytes: "ABC" gets width 4 and becomes "0ABC".
    if (width == 0) {
        width = v.size() + v.size() % 2;
    }
    // Too long a value is refused, not cut. An empty one passes with a width set and comes out as
    // zeros, "00" for width 2.
    if (v.size() > width) {
        return false;
    }
    v.insert(0, width - v.size(), '0');
    return QD_idtech_write_tlv_hex(buf, tag_hex, v.c_str());
}

// ---- terminal configuration ----

bool QD_idtech_get_term_config_contact(QD_t *md, uint8_t flags[NGA_TERM_FLAGS], bool flag) {
    if (md == nullptr || flags == nullptr) {
        return false;
    }
    static const char *const rows[] = {"F0DC3CF0C29E9400", "D0DC20D0C41E1400", "B0DC24F0C20E1400",
                                       "D08C20F0C20E1400", "D08C20D0C41E1400"};
    std::string c = config_char(md);
    // Refused before flags is written, so the caller's array keeps its contents. The digits "1" to
    // "5" then index the rows from 0.
    if (c.empty() || c[0] < '1' || c[0] > '5') {
        return false;
    }
    std::string hex = rows[c[0] - '1'];
    // The flag argument matters in this one case; the other configurations ignore it.
    if (c[0] == '4' && md->type == QD_DEV_TYPE_IDTECH_SPECTRUM_PRO) {
        hex = flag ? "D09C20F0C20E5400" : "D08C20F0C20E4400";
    }
    size_t i = 0;
    for (const FlagRun &r : flag_runs) {
        auto byte = static_cast<uint8_t>(std::stoi(hex.substr(r.byte * 2, 2), nullptr, 16));
        for (unsigned k = 0; k < r.count; ++k) {
            // Entries are plain 0 or 1, the highest bit of a run first: F0 with the run {0, 7, 4}
            // gives four ones.
            flags[i++] = (byte >> (r.top - k)) & 1u;
        }
    }
    return true;
}

// The inverse of the loop in QD_idtech_get_term_config_contact: bits outside the runs come out as
// 0 and the eighth byte as 00. The caller frees the string with Q_free.
char *QD_idtech_term_config_to_hex(const uint8_t flags[NGA_TERM_FLAGS]) {
    if (flags == nullptr) {
        return nullptr;
    }
    uint8_t bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t i = 0;
    for (const FlagRun &r : flag_runs) {
        for (unsigned k = 0; k < r.count; ++k) {
            bytes[r.byte] = insert_flag(bytes[r.byte], r.top - k, flags[i++] != 0);
        }
    }
    return Q_strdup_printf("%02X%02X%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3],
                           bytes[4], bytes[5], bytes[6], bytes[7]);
}

// Compares the second byte of the load's terminal capabilities with what the chosen configuration
// asks for, and names the merchant setting to change when they differ.
bool QD_idtech_validate_cvm_config(QD_t *md) {
    if (md == nullptr) {
        return false;
    }
    const char *caps = terminal_field(md, 9);
    std::string hex = caps != nullptr ? caps : "";
    if (hex.size() != 6 || !is_hex(hex)) {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL,
                            "[Terminal] couldn't validate term caps, formatting error");
        return false;
    }
    auto b2 = static_cast<uint8_t>(std::stoi(hex.substr(2, 2), nullptr, 16));
    const uint8_t pin_bits = 0x80 | 0x40 | 0x10;
    // PIN needs all three bits and no PIN none of them. A byte with some, such as 0x40, is neither
    // and fails every configuration; F8 is PIN with signature, 28 signature without PIN.
    bool pin = (b2 & pin_bits) == pin_bits, no_pin = (b2 & pin_bits) == 0, sig = (b2 & 0x20) != 0;
    static const char *const need_pin =
        "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings";
    static const char *const no_pin_text = "[Terminal] device cannot support PIN CVM, please disable "
                                           "Online/Offline PIN in merchant EMV settings";
    static const char *const need_sig =
        "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings";
    static const char *const no_sig =
        "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings";
    std::string c = config_char(md);
    bool want_pin, want_sig;
    switch (c.empty() ? '\0' : c[0]) {
    case '1':
        want_pin = true, want_sig = true;
        break;
    case '2':
    case '5':
        want_pin = false, want_sig = true;
        break;
    case '3':
        want_pin = true, want_sig = false;
        break;
    case '4':
        want_pin = false, want_sig = false;
        break;
    default:
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL,
                            "[Terminal] couldn't validate term caps, unrecognized config type");
        return false;
    }
    if (want_pin ? !pin : !no_pin) {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "%s", want_pin ? need_pin : no_pin_text);
        return false;
    }
    if (want_sig != sig) {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "%s", want_sig ? need_sig : no_sig);
        return false;
    }
    return true;
}

// The result points to a constant string and must not be freed. Only the first character of the
// field counts, so "3" and "3C" both give "33"; a first character outside 1 to 5 gives null.
const char *QD_idtech_get_loa_id_hex(QD_t *md) {
    if (md == nullptr) {
        return nullptr;
    }
    const char *f = terminal_field(md, 30);
    if (f == nullptr || *f == '\0') {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL,
                            "[Terminal] Couldn't retrieve LOA ID for major terminal config");
        return nullptr;
    }
    QD_dev_log(md, QD_LOG_DEBUG, "[Terminal] Selected config \"%s\"", f);
    static const char *const ids[] = {"31", "32", "33", "34", "35"};
    return f[0] >= '1' && f[0] <= '5' ? ids[f[0] - '1'] : nullptr;
}

// ---- terminal data ----

bool QD_idtech_write_terminal(Q_buf_t *body, QD_t *md, const uint8_t flags[NGA_TERM_FLAGS]) {
    if (body == nullptr || md == nullptr || flags == nullptr) {
        return false;
    }
    char *caps = QD_idtech_term_config_to_hex(flags);
    // The serial number, left-aligned, filled with "0" and cut to 8.
    std::string serial = nga::get_info(md, "serialnum");
    // The cut has to come first, or 8 - size would wrap for a long serial number. "12345" becomes
    // "12345000".
    serial = serial.substr(0, 8);
    serial.append(8 - serial.size(), '0');
    std::vector<Tlv> tlvs = {{"DFEE1E", caps, 0},          {"DFEF4B", "100000", 0}, {"DFEE15", "01", 0},
                             {"DFEE16", "00", 0},          {"DFEE17", "07", 0},     {"DFEE18", "80", 0},
                             {"9F1E", nga::hex(serial), 0}};
    Q_free(caps);
    struct LoadTlv {
        const char *tag;
        size_t max;
        uint64_t field;
        const char *def;
    };
    // A row holds the tag, its limit in bytes, the load's field and a default. A row without a
    // default is optional: its tag is left out when the load has no value.
    static const LoadTlv load[] = {{"9F35", 1, 8, nullptr}, {"9F33", 3, 9, nullptr}, {"9F40", 5, 10, nullptr},
                                   {"9F1A", 2, 2, "0840"},  {"5F2A", 2, 3, "0840"},  {"5F36", 1, 4, "02"},
                                   {"9F4E", 0, 31, nullptr}};
    for (const LoadTlv &l : load) {
        const char *v = terminal_field(md, l.field);
        std::string value = v != nullptr && *v != '\0' ? v : (l.def != nullptr ? l.def : "");
        if (value.empty()) {
            QD_dev_log(md, QD_LOG_DEBUG, "[Terminal] No value set for tag <%s>", l.tag);
            continue;
        }
        if (l.field == 31) {
            // The load id is the reader's only once the whole load went
            // through (QD_idtech_load_finished).
            value = nga::hex(value);
        } else if (value.size() > l.max * 2) {
            QD_idtech_log_error(md, QD_RESULT_GENERICFAIL,
                                "[Terminal] Invalid value (too long) for tag <%s>: %s", l.tag, value.c_str());
            return false;
        }
        tlvs.push_back({l.tag, value, l.max});
    }
    std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)> tmp(Q_buf_create(256), Q_buf_destroy);
    // The count is taken from the vector and not fixed, since tags without a value were skipped;
    // it has to match the TLVs that follow.
    QD_nga_write_len(tmp.get(), static_cast<uint32_t>(tlvs.size()));
    if (!write_all(md, tmp.get(), tlvs, "[Terminal]")) {
        return false;
    }
    Q_buf_add_buf(body, tmp.get());
    return true;
}

// A failed load, or one without an id, stores an empty loadid, so the id of an earlier load is not
// reported for data the reader may no longer hold.
void QD_idtech_load_finished(QD_t *md, bool ok) {
    if (md == nullptr) {
        return;
    }
    const char *id = ok ? terminal_field(md, 31) : nullptr;
    if (id != nullptr && *id != '\0') {
        QD_dev_log(md, QD_LOG_INFO, "Saving loadid from new load: %s", id);
    }
    nga::set_info(md, "loadid", id != nullptr ? id : "");
}

// ---- CA public keys ----

int QD_idtech_write_capk(Q_buf_t *body, QD_t *md, uint64_t rid_key, uint64_t capk_key) {
    // Results: 0 wrote a key, 1 is an error, 2 means the RID has no key at this index, 3 that the
    // RIDs are used up.
    if (body == nullptr || md == nullptr) {
        QD_idtech_log_error(md, QD_RESULT_INVALIDUSE, "Called write_capk() with null buffer or device");
        return 1;
    }
    uint64_t ri = get_index(md, rid_key), ki = get_index(md, capk_key);
    nga::StrList rids = list(md->load != nullptr ? QD_load_capks_rids(md->load) : nullptr);
    if (!rids || ri >= Q_list_str_count(rids.get())) {
        return 3;
    }
    std::string rid = Q_list_str_get(rids.get(), ri);
    if (rid.size() != 10) {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "Invalid CAPK RID length: %zu bytes", rid.size() / 2);
        return 1;
    }
    nga::StrList keys = list(QD_loaddata_capk_key_indexes(md->load, rid.c_str()));
    if (!keys || ki >= Q_list_str_count(keys.get())) {
        return 2;
    }
    std::string key = Q_list_str_get(keys.get(), ki);
    auto field = [&](const char *v) { return std::string(v != nullptr ? v : ""); };
    std::string hash = field(QD_load_capk_checksum(md->load, rid.c_str(), key.c_str()));
    std::string exp = field(QD_load_capk_exponent(md->load, rid.c_str(), key.c_str()));
    std::string mod = field(QD_load_capk_modulus(md->load, rid.c_str(), key.c_str()));
    const char *bad = nullptr;
    size_t bad_len = 0;
    // Lengths are in hex digits: up to one byte of key index, exactly 20 of checksum, up to 4 of
    // exponent and up to 65535 of modulus.
    if (key.empty() || key.size() > 2) {
        bad = "Invalid CAPK key length: %zu bytes", bad_len = key.size();
    } else if (hash.size() != 40) {
        bad = "Invalid CAPK checksum length: %zu bytes", bad_len = hash.size();
    } else if (exp.empty() || exp.size() > 8) {
        bad = "Invalid CAPK exponent length: %zu bytes", bad_len = exp.size();
    } else if (mod.empty() || mod.size() >= 131071) {
        bad = "Invalid CAPK modulus length: %zu bytes", bad_len = mod.size();
    }
    if (bad != nullptr) {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, bad, bad_len / 2);
        return 1;
    }
    QD_dev_log(
        md, QD_LOG_DEBUG,
        "Loading CAPK (%d, %d):\n    rid : %s\n    key : %s\n    hash: %s\n    exp : %s\n    mod : %s\n",
        static_cast<int>(ri), static_cast<int>(ki), rid.c_str(), key.c_str(), hash.c_str(), exp.c_str(),
        mod.c_str());
    // An odd number of digits gets a leading zero to match the length written below: 257 digits
    // count as 129 bytes and go out as 258.
    std::string padded_mod = std::string(mod.size() % 2, '0') + mod;
    // From here on nothing returns early, which is why the pieces can go straight into body.
    Q_buf_add_str(body, rid.c_str());
    Q_buf_add_str(body, (std::string(2 - key.size(), '0') + key).c_str());
    Q_buf_add_str(body, "0101");
    Q_buf_add_str(body, hash.c_str());
    Q_buf_add_str(body, (std::string(8 - exp.size(), '0') + exp).c_str());
    QD_nga_write_len(body, static_cast<uint32_t>((mod.size() + 1) / 2));
    Q_buf_add_str(body, padded_mod.c_str());
    return 0;
}

// Call it once the key at the current indexes has been written: it moves to the RID's next key or
// to the next RID's first, and false, also given without a load, ends the walk.
bool QD_idtech_increment_capk(QD_t *md, uint64_t rid_key, uint64_t capk_key) {
    return md != nullptr && md->load != nullptr && increment(md, rid_key, capk_key, RidWalk{true});
}

// ---- AIDs ----

int QD_idtech_write_aid(Q_buf_t *body, QD_t *md, uint64_t rid_key, uint64_t aid_key) {
    // Uses the result numbers of QD_idtech_write_capk: 2 for no AID at this index, 3 for no RID
    // left.
    if (body == nullptr || md == nullptr) {
        QD_idtech_log_error(md, QD_RESULT_INVALIDUSE, "Called write_aid() with null buffer or device");
        return 1;
    }
    uint64_t ri = get_index(md, rid_key), ai = get_index(md, aid_key);
    nga::StrList rids = list(md->load != nullptr ? QD_load_get_rids(md->load) : nullptr);
    if (!rids || ri >= Q_list_str_count(rids.get())) {
        return 3;
    }
    std::string rid = Q_list_str_get(rids.get(), ri);
    if (rid.size() != 10) {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "Invalid RID length: %zu bytes", rid.size() / 2);
        return 1;
    }
    QD_dev_log(md, QD_LOG_DEBUG, "Loading AID (%d, %d)", static_cast<int>(ri), static_cast<int>(ai));
    nga::StrList aids = list(QD_load_get_aids(md->load, rid.c_str(), 1));
    if (!aids || ai >= Q_list_str_count(aids.get())) {
        return 2;
    }
    std::string aid = Q_list_str_get(aids.get(), ai);
    if (aid.size() < 10 || aid.size() > 32) {
        QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "Invalid AID length: %zu bytes", aid.size() / 2);
        return 1;
    }
    auto field = [&](uint64_t f) {
        const char *v = QD_load_get_emvfield(md->load, aid.c_str(), f, false);
        return std::string(v != nullptr ? v : "");
    };
    std::string exp_text = field(4);
    if (exp_text.empty()) {
        exp_text = "02";
    }
    exp_text.insert(0, exp_text.size() % 2, '0');
    // The exponent scales the amounts below. A lone "2" has been padded to "02" by now; text that
    // is not one hex byte falls back to 2.
    unsigned exponent = exp_text.size() == 2 && is_hex(exp_text)
                            ? static_cast<unsigned>(std::stoi(exp_text, nullptr, 16))
                            : 2;
    struct AidTlv {
        const char *tag;
        size_t max;
        uint64_t field;
        const char *def;
        char conv; // 'b' true text, 'a' amount
    };
    // Laid out like the terminal's table plus a conversion, which is applied to the default too:
    // "true" becomes 01 and, at exponent 2, "0.00" becomes 00000000.
    static const AidTlv rows[] = {
        {"9F09", 2, 20, "0002", 0},    {"DFEE15", 1, 19, "true", 'b'}, {"9F1A", 2, 2, "0840", 0},
        {"5F2A", 2, 3, "0840", 0},     {"5F36", 1, 4, "02", 0},        {"9F1B", 4, 5, "0.00", 'a'},
        {"DF13", 5, 16, nullptr, 0},   {"DF14", 5, 18, nullptr, 0},    {"DF15", 5, 17, nullptr, 0},
        {"DF17", 4, 14, nullptr, 'a'}, {"DF18", 1, 13, nullptr, 0},    {"DF19", 1, 15, nullptr, 0},
        {"DF25", 0, 12, nullptr, 0},   {"DF28", 0, 11, nullptr, 0},
    };
    std::string who = "[AID " + aid + "]";
    std::vector<Tlv> tlvs;
    for (const AidTlv &r : rows) {
        std::string v = field(r.field);
        if (v.empty() && r.def != nullptr) {
            v = r.def;
        }
        if (v.empty()) {
            QD_dev_log(md, QD_LOG_DEBUG, "%s No value set for tag <%s>", who.c_str(), r.tag);
            continue;
        }
        if (r.conv == 'b') {
            v = Q_str_istrue(v.c_str()) ? "01" : "00";
        } else if (r.conv == 'a') {
            uint64_t units = 0;
            // With exponent 2, "25.00" gives 2500 and is written as 000009C4. An amount that
            // cannot be converted fails the whole AID, not just its tag.
            if (!minor_units(v, exponent, units)) {
                QD_idtech_log_error(md, QD_RESULT_GENERICFAIL,
                                    "%s Value for tag <%s> was not a valid monetary amount: %s", who.c_str(),
                                    r.tag, v.c_str());
                return 1;
            }
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(units));
            v = hex;
        }
        // The check follows the conversions, because the limit is for the hex digits sent and not
        // for the load's text; a limit of 0 is none.
        if (r.max != 0 && v.size() > r.max * 2) {
            QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "%s Invalid value (too long) for tag <%s>: %s",
                                who.c_str(), r.tag, v.c_str());
            return 1;
        }
        tlvs.push_back({r.tag, v, r.max});
    }
    std::unique_ptr<Q_buf_t, void (*)(Q_buf_t *)> tmp(Q_buf_create(256), Q_buf_destroy);
    // The body's order is AID length in bytes, AID, TLV count, TLVs. It is built aside so that a
    // failed TLV leaves body as it was.
    QD_nga_write_len(tmp.get(), static_cast<uint32_t>(aid.size() / 2));
    Q_buf_add_str(tmp.get(), aid.c_str());
    QD_nga_write_len(tmp.get(), static_cast<uint32_t>(tlvs.size()));
    if (!write_all(md, tmp.get(), tlvs, who)) {
        return 1;
    }
    Q_buf_add_buf(body, tmp.get());
    return 0;
}

bool QD_idtech_increment_aid(QD_t *md, uint64_t rid_key, uint64_t aid_key) {
    return md != nullptr && md->load != nullptr && increment(md, rid_key, aid_key, RidWalk{false});
}

// ---- language ----

void QD_idtech_write_lang_tlv_buf(Q_buf_t *body, int lang) {
    const char *pref = nullptr;
    switch (lang) {
    case QD_LANG_EN:
    case QD_LANG_DE:
    case QD_LANG_IT:
        pref = "656E66726573";
        break;
    case QD_LANG_FR:
        pref = "6672656E6573";
        break;
    case QD_LANG_ES:
        pref = "6573656E6672";
        break;
    // A language without a value here adds no tag at all, not an empty one.
    default:
        return;
    }
    QD_idtech_write_tlv_hex(body, "DF10", pref);
}

// ---- load id ----

bool QD_idtech_get_loadid_from_terminal_tags(QD_t *md, Q_parser_t *tlvs, char **loadid) {
    // True means the tags could be read, not that an id was found: callers test *loadid, which
    // they own and free.
    if (md == nullptr || tlvs == nullptr || loadid == nullptr) {
        QD_idtech_log_error(md, QD_RESULT_INVALIDUSE,
                            "NULL params passed to get_loadid_from_terminal_tags()");
        return false;
    }
    *loadid = nullptr;
    while (!Q_parser_is_empty(tlvs)) {
        char tag[16] = "";
        Q_parser_t *value = Q_tlv_parser_read_tag(tlvs, tag, sizeof tag);
        if (value == nullptr) {
            if (Q_parser_is_empty(tlvs)) {
                break; // only padding was left
            }
            QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "get loadid failed: couldn't read TLV tag");
            return false;
        }
        if (std::strncmp(tag, "9F4E", 4) != 0) {
            Q_parser_destroy(value);
            continue;
        }
        // The bytes are copied first because the parser that holds them is destroyed on the next
        // line.
        std::string text(reinterpret_cast<const char *>(Q_parser_data(value)), Q_parser_len(value));
        Q_parser_destroy(value);
        // Accepts 0x20 to 0x7E. An empty value or other bytes leave *loadid null and still return
        // true, so a reader with an odd id counts as having none.
        bool printable = !text.empty();
        for (unsigned char c : text) {
            printable = printable && c >= 0x20 && c < 0x7F;
        }
        if (printable) {
            *loadid = Q_strdup_printf("%s", text.c_str());
        }
        return true;
    }
    return true;
}

} // extern "C"
