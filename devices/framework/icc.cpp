// Chip-data routines: AID classification, the "icc" entry of an operation's
// result, and the EMV data objects kernels need, derived from the handle's
// load data.  Run on the handle's loop, like the drivers that call them.
#include "qd_handle.h"

#include <corlane/buf.h>
#include <corlane/list.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Ignores letter case. A null AID matches nothing, and an AID shorter than the prefix fails too,
// because the comparison stops at the AID's terminator.
bool starts(const char *aid, const char *prefix) {
    return aid != nullptr && strncasecmp(aid, prefix, std::strlen(prefix)) == 0;
}

bool equals(const char *aid, const char *other) {
    return aid != nullptr && strcasecmp(aid, other) == 0;
}

// Gives -1 for a character that is not hex, so that field_byte can tell it from the digit 0.
int hexval(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Byte n of a hex field; the default text stands in for a missing or empty
// field, and a byte past the end (or not hex) reads as 0.
uint8_t field_byte(const char *value, const char *def, size_t n) {
    const char *t = value != nullptr && value[0] != '\0' ? value : def;
    // Byte n needs both of its digits, so 2n + 2 characters: n = 1 needs four. In "002800" byte 1
    // is the digits at 2 and 3, "28", read as 0x28.
    if (t == nullptr || std::strlen(t) < 2 * n + 2) {
        return 0;
    }
    int hi = hexval(t[2 * n]), lo = hexval(t[2 * n + 1]);
    return hi < 0 || lo < 0 ? 0 : static_cast<uint8_t>(hi << 4 | lo);
}

const QD_load_t *load_of(QD_t *h) {
    return h != nullptr ? h->load : nullptr;
}

// Terminal capabilities byte 1 of the AID for contactless use.
uint8_t cless_caps_b1(const QD_load_t *l, const char *aid, const char *def = "002800") {
    // Counts bytes from zero, so this is the second one. The default applies only to a missing or
    // empty field, giving 0x28; a field too short to hold the byte reads as 0 instead.
    return field_byte(QD_load_get_emvfield(l, aid, 9, true), def, 1);
}

// Reads decimal text of the terminal's own data (empty AID). A missing field gives -1, which
// matches none of the codes the callers compare with.
long term_number(const QD_load_t *l, uint64_t field) {
    const char *v = QD_load_get_emvfield(l, "", field, false);
    return v != nullptr ? std::strtol(v, nullptr, 10) : -1;
}

bool term_type_24_25(const QD_load_t *l) {
    long t = term_number(l, 8);
    return t == 24 || t == 25;
}

// Writes two upper-case digits per byte. An empty buffer succeeds with an empty text.
bool write_hex(Q_buf_t *bytes, char *out, size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    out[0] = '\0';
    size_t n = Q_buf_len(bytes);
    const uint8_t *d = Q_buf_data(bytes);
    size_t w = 0;
    // Leaves room for two digits and the terminator on each turn: a size of 7 takes exactly three
    // bytes.
    for (size_t i = 0; i < n && w + 2 < size; ++i) {
        std::snprintf(out + w, size - w, "%02X", d[i]);
        w += 2;
    }
    // False when the bytes did not all fit; out then holds the leading whole bytes as terminated
    // text.
    return w == 2 * n;
}

// Runs a binary builder into a temporary buffer and turns its bytes into hex, so the text and
// binary forms cannot drift apart. out is emptied first: a builder that fails leaves an empty
// string, not old content.
template <typename F> bool as_text(QD_t *h, const char *aid, char *out, size_t size, F bin) {
    if (out != nullptr && size > 0) {
        out[0] = '\0';
    }
    Q_buf_t *b = Q_buf_create(16);
    bool ok = bin(h, aid, b) && write_hex(b, out, size);
    Q_buf_destroy(b);
    return ok;
}

// A NULL AID is no AID: the builders then read the terminal's data and
// whether the load has data of an interface at all.
bool usable(QD_t *h, Q_buf_t *buf) {
    return h != nullptr && buf != nullptr;
}

} // namespace

extern "C" {

// Maps an AID to one bit by its first ten characters. The prefixes have equal length and differ
// from each other, so the order of the table does not matter; two pairs of them share a bit. An
// unlisted or null AID gives 0.
uint32_t QD_icc_brand(const char *aid) {
    static const struct {
        const char *prefix;
        uint32_t bit;
    } table[] = {{"A000000003", 2},   {"A000000098", 2},   {"A000000004", 4},  {"A000000005", 8},
                 {"A000000025", 16},  {"A000000152", 32},  {"A000000324", 32}, {"A000000333", 64},
                 {"A000000065", 128}, {"A000000277", 256}, {"A000000620", 512}};
    for (const auto &e : table) {
        if (starts(aid, e.prefix)) {
            return e.bit;
        }
    }
    return 0;
}

// Prefix match, so longer AIDs count as well. Each prefix of QD_icc_is_us_common_debit_aid is in
// this list too; an AID added there belongs here as well if that is to stay true.
bool QD_icc_is_debit_aid(const char *aid) {
    for (const char *p : {"A0000000033010", "A0000000980840", "A0000000043060", "A0000000042203",
                          "A0000001524010", "A0000006200620", "A000000333010101", "A000000333010108"}) {
        if (starts(aid, p)) {
            return true;
        }
    }
    return false;
}

bool QD_icc_is_us_common_debit_aid(const char *aid) {
    for (const char *p :
         {"A0000000980840", "A0000000042203", "A0000001524010", "A0000006200620", "A000000333010108"}) {
        if (starts(aid, p)) {
            return true;
        }
    }
    return false;
}

// Compares the whole AID, unlike the prefix tests above: an AID with extra digits after these is a
// US common debit AID there but gives false here.
bool QD_icc_mc_is_usmaestro(const char *aid) {
    return equals(aid, "A0000000042203");
}

bool QD_icc_mc_is_intlmaestro(const char *aid) {
    return equals(aid, "A0000000043060");
}

bool QD_icc_mc_is_maestro(const char *aid) {
    return QD_icc_mc_is_usmaestro(aid) || QD_icc_mc_is_intlmaestro(aid);
}

bool QD_icc_disc_is_dpas(const char *aid) {
    return equals(aid, "A0000001523010");
}

// Builds a new list on each call and keeps no reference to it, so the caller is left holding it.
Q_list_str_t *QD_icc_all_msd_cless_aids(void) {
    Q_list_str_t *l = Q_list_str_create(0);
    for (const char *a : {"A0000000031010", "A0000000032010", "A0000000041010", "A0000003241010",
                          "A0000001523010", "A00000002501"}) {
        Q_list_str_add(l, a);
    }
    return l;
}

bool QD_icc_has_msd_cless(const QD_load_t *, const char *) {
    return false;
}

bool QD_icc_is_europe(const QD_load_t *l) {
    long c = term_number(l, 3);
    return c == 826 || c == 978;
}

// Compares the second byte as text, so 08 must stand alone: "E008C8" qualifies, "E028C8" does not.
// A missing field gives false; no default is applied here.
bool QD_icc_is_nocvm_only(const QD_load_t *l, const char *aid) {
    const char *caps = QD_load_get_emvfield(l, aid, 9, true);
    return caps != nullptr && std::strlen(caps) >= 4 && std::strncmp(caps + 2, "08", 2) == 0;
}

bool QD_icc_get_aid(const char *tlv, char *out, size_t size) {
    if (tlv == nullptr || out == nullptr || size <= 10) {
        return false;
    }
    Q_hash_dict_t *set = Q_tlv_parse_tlv(tlv, nullptr, 0, 0);
    if (set == nullptr) {
        return false;
    }
    bool found = false;
    // The order is a preference. The first tag with a non-empty value decides: if that value does
    // not fit, the search still ends, out stays untouched and the result is false, so a cut-off
    // AID is never returned.
    for (const char *tag : {"4F", "84", "9F06"}) {
        char v[65];
        if (Q_tlv_tag_get_data(set, tag, v, sizeof v) && v[0] != '\0') {
            if (std::strlen(v) < size) {
                std::snprintf(out, size, "%s", v);
                found = true;
            }
            break;
        }
    }
    Q_hash_dict_destroy(set);
    return found;
}

// The low limit needs brand bit 4, a terminal type other than 24 or 25, and 0x08 as the only one
// set of the capability byte's upper five bits. 0x08 gives "50.00" and 7; 0x28, also the default
// without a field, gives "9999.99" and 6. The return value does not depend on out, which may be
// null.
int QD_icc_get_nodcvm_cless_limit(QD_t *h, const char *aid, char *out, size_t size) {
    const QD_load_t *l = load_of(h);
    bool low = QD_icc_brand(aid) == 4 && (cless_caps_b1(l, aid) & 0xF8) == 0x08 && !term_type_24_25(l);
    if (out != nullptr && size > 0) {
        std::snprintf(out, size, "%s", low ? "50.00" : "9999.99");
    }
    return low ? 7 : 6;
}

// Without merge the text replaces the "icc" entry, and an empty or null text removes it. With
// merge an empty text changes nothing and still succeeds.
bool QD_icc_set(QD_t *h, const char *hex, bool merge) {
    if (h == nullptr) {
        return false;
    }
    Q_hash_dict_t *d = qd::result_dict(h);
    const char *text = hex != nullptr ? hex : "";
    if (!merge) {
        if (text[0] == '\0') {
            Q_hash_dict_remove(d, "icc");
        } else {
            Q_hash_dict_insert(d, "icc", text);
        }
        return true;
    }
    if (text[0] == '\0') {
        return true;
    }
    const char *old = Q_hash_dict_get(d, "icc");
    // An entry that Q_str_istrue accepts is only a flag with no TLV to merge, so real data
    // replaces it.
    if (old == nullptr || Q_str_istrue(old)) {
        Q_hash_dict_insert(d, "icc", text);
        return true;
    }
    // The reverse case: a mere flag must not overwrite chip data already held.
    if (Q_str_istrue(text)) {
        return true;
    }
    char err[16];
    char *merged = Q_tlv_merge_tlv(old, text, err, sizeof err);
    // A failed merge leaves the previous entry in place.
    if (merged == nullptr) {
        return false;
    }
    Q_hash_dict_insert(d, "icc", merged);
    // Has to follow the insert, which still reads the merged text.
    Q_free_secret(merged, static_cast<size_t>(-1));
    return true;
}

bool QD_icc_gen_cless_9F33_bin(QD_t *h, const char *aid, Q_buf_t *buf) {
    if (!usable(h, buf)) {
        return false;
    }
    const char *caps = QD_load_get_emvfield(load_of(h), aid, 9, true);
    // Only a field of exactly six digits is taken; anything else falls back to the default as a
    // whole, so bytes of the two never mix.
    const char *t = caps != nullptr && std::strlen(caps) == 6 ? caps : "E028C8";
    uint8_t b[3] = {field_byte(t, nullptr, 0), field_byte(t, nullptr, 1), field_byte(t, nullptr, 2)};
    // Clears bits 0x80 and 0x10 for all brands but 32: "E0F8C8" becomes E068C8, since F8 & 6F =
    // 68.
    if (QD_icc_brand(aid) != 32) {
        b[1] &= 0x6F;
    }
    return Q_buf_add(buf, b, 3);
}

bool QD_icc_gen_cless_9F33(QD_t *h, const char *aid, char *out, size_t size) {
    return as_text(h, aid, out, size, QD_icc_gen_cless_9F33_bin);
}

bool QD_icc_gen_mc_kernel_config_bin(QD_t *h, const char *aid, Q_buf_t *buf) {
    if (!usable(h, buf)) {
        return false;
    }
    const QD_load_t *l = load_of(h);
    // The two results differ only in bit 0x20. Terminal types 24 and 25 lose it when none of 0x80,
    // 0x40 and 0x10 is set; the default 0x28 has none of them, so such a terminal without a
    // capabilities field gets 0x90.
    bool plain = QD_icc_mc_is_usmaestro(aid) || (term_type_24_25(l) && (cless_caps_b1(l, aid) & 0xD0) == 0);
    return Q_buf_add_byte(buf, plain ? 0x90 : 0xB0);
}

bool QD_icc_gen_mc_kernel_config(QD_t *h, const char *aid, char *out, size_t size) {
    return as_text(h, aid, out, size, QD_icc_gen_mc_kernel_config_bin);
}

// Appends eight bytes in each successful case, with those after the third left zero. For example
// A0000000041010 with contactless data, outside Europe, terminal type 22 and no capability or
// limit fields gives 2C 28 80 and five zeros.
bool QD_icc_gen_mc_9F1D_bin(QD_t *h, const char *aid, Q_buf_t *buf) {
    if (!usable(h, buf)) {
        return false;
    }
    const QD_load_t *l = load_of(h);
    bool cless = QD_load_has_cless(l, aid);
    bool europe = QD_icc_is_europe(l);
    uint8_t out[8] = {0};
    // This combination has fixed values and skips the derivation below, so the Europe tests
    // further down matter only without contactless data.
    if (cless && europe) {
        out[0] = 0x0C;
        out[1] = 0x3A;
        out[2] = 0x80;
        return Q_buf_add(buf, out, 8);
    }
    uint8_t b = cless_caps_b1(l, aid);
    const char *tcaps = QD_load_get_emvfield(l, "", 9, true);
    // Here the terminal's own capabilities count, not the AID's, and anything under six digits is
    // replaced by the default.
    uint8_t t = field_byte(tcaps != nullptr && std::strlen(tcaps) >= 6 ? tcaps : "002800", nullptr, 1);
    bool intl = QD_icc_mc_is_intlmaestro(aid);
    out[0] = QD_icc_is_us_common_debit_aid(aid) ? (b & 0x40) : (b & 0x60);
    const char *limit = QD_load_get_emvfield_exact_iface(l, aid, 7, true);
    // Without a limit of its own, an international Maestro AID counts as zero and so does not get
    // bit 0x08 outside Europe; other AIDs do.
    if (limit == nullptr) {
        limit = intl ? "0.00" : "50.00";
    }
    if ((Q_atofi100(limit) > 0 && !europe) || (europe && intl && (b & 0x08))) {
        out[0] |= 0x08;
    }
    if (!QD_icc_mc_is_usmaestro(aid) && (!term_type_24_25(l) || (b & 0xD0) != 0)) {
        out[0] |= 0x04;
    }
    // Bit 0x80 moves down to 0x02 while 0x40 to 0x08 keep their places: 0xF8 becomes 0x7A.
    out[1] = static_cast<uint8_t>(((t >> 6) & 0x02) | (t & 0x78));
    out[2] = cless ? 0x80 : 0xC0;
    return Q_buf_add(buf, out, 8);
}

bool QD_icc_gen_mc_9F1D(QD_t *h, const char *aid, char *out, size_t size) {
    return as_text(h, aid, out, size, QD_icc_gen_mc_9F1D_bin);
}

bool QD_icc_gen_amex_9F6D(QD_t *h, const char *aid, Q_buf_t *buf) {
    if (!usable(h, buf)) {
        return false;
    }
    return Q_buf_add_byte(buf, QD_load_has_cless(load_of(h), aid) ? 0xC0 : 0x40);
}

bool QD_icc_gen_amex_9F6E(QD_t *h, const char *aid, Q_buf_t *buf) {
    if (!usable(h, buf)) {
        return false;
    }
    const QD_load_t *l = load_of(h);
    uint8_t b = cless_caps_b1(l, aid);
    uint8_t out[4] = {0};
    out[0] = static_cast<uint8_t>((QD_load_has_contact(l, aid) ? 0x80 : 0) |
                                  (QD_load_has_cless(l, aid) ? 0x10 : 0) | 0x08);
    // Bits 0x40 and 0x20 keep their places, but 0x80 moves to 0x10 because 0x80 is always set in
    // the result. The default 0x28 gives 0xA0.
    out[1] =
        static_cast<uint8_t>(0x80 | (b & 0x40 ? 0x40 : 0) | (b & 0x20 ? 0x20 : 0) | (b & 0x80 ? 0x10 : 0));
    out[2] = b & 0x08 ? 0 : 0x40;
    return Q_buf_add(buf, out, 4);
}

// Keeps the upper digit of the terminal type and forces the lower one to 1 or 4: 0x25 and 0x28
// become 0x24, 0x22 becomes 0x21. A missing or unreadable field ends as 0x21.
bool QD_icc_gen_interac_cless_9F35(QD_t *h, const char *aid, Q_buf_t *buf, bool hex) {
    if (!usable(h, buf)) {
        return false;
    }
    uint8_t a = field_byte(QD_load_get_emvfield(load_of(h), aid, 8, true), "21", 0);
    uint8_t r;
    if (a == 0) {
        r = 0x21;
    } else if ((a & 0x0F) == 1 || (a & 0x0F) == 4) {
        r = a;
    } else if (a & 0x0C) {
        r = static_cast<uint8_t>((a & 0xF0) | 4);
    } else {
        r = static_cast<uint8_t>((a & 0xF0) | 1);
    }
    // The caller picks two text digits or one raw byte; the value is the same.
    return hex ? Q_buf_add_fmt(buf, "%02X", r) : Q_buf_add_byte(buf, r);
}

// Combines the capabilities for contactless use (b) with those read without the contactless flag
// (c). With both interfaces and no capability fields, A0000000031010 gives 30 20 40 00.
bool QD_icc_gen_9F66(QD_t *h, const char *aid, Q_buf_t *buf) {
    if (!usable(h, buf)) {
        return false;
    }
    const QD_load_t *l = load_of(h);
    uint8_t b = cless_caps_b1(l, aid, "001800");
    uint8_t c = field_byte(QD_load_get_emvfield(l, aid, 9, false), "001800", 1);
    bool contact = QD_load_has_contact(l, aid);
    uint8_t out[4] = {0};
    out[0] =
        static_cast<uint8_t>((QD_load_has_cless(l, aid) ? 0x20 : 0) | (contact ? 0x10 : 0) |
                             (b & 0x40 ? 0x04 : 0) | ((b & 0x20) || starts(aid, "A000000098") ? 0x02 : 0));
    // With 0x08 present, only brands 32 and 64 set 0x40, and only if 08 is not the whole byte.
    // Without 0x08 the bit is set for each brand.
    if (b & 0x08) {
        uint32_t brand = QD_icc_brand(aid);
        out[1] = (brand == 32 || brand == 64) && !QD_icc_is_nocvm_only(l, aid) ? 0x40 : 0;
    } else {
        out[1] = 0x40;
    }
    if (contact && (c & 0x10)) {
        out[1] |= 0x20;
    }
    out[2] = 0x40;
    return Q_buf_add(buf, out, 4);
}

// Returns the letter and writes its character code in hex: 'R' gives "52", 'F' "46", 'H' "48". A
// missing or other value of the field counts as 'R'.
char QD_icc_gen_9F53(QD_t *h, char *out, size_t size) {
    const char *ind = QD_load_get_emvfield(load_of(h), "", 28, false);
    char c = 'R';
    if (equals(ind, "F")) {
        c = 'F';
    } else if (equals(ind, "H")) {
        c = 'H';
    }
    if (out != nullptr && size > 1) {
        std::snprintf(out, size, "%02X", static_cast<unsigned>(c));
    }
    return c;
}

bool QD_icc_gen_9F53_JCB(QD_t *h, const char *aid, Q_buf_t *buf) {
    if (!usable(h, buf)) {
        return false;
    }
    const QD_load_t *l = load_of(h);
    uint8_t b = cless_caps_b1(l, aid);
    uint8_t out[3] = {0};
    // Bits 0x20 and 0x40 trade places on the way. The default 0x28 with contact data gives 0x52.
    out[0] = static_cast<uint8_t>((b & 0x20 ? 0x40 : 0) | (b & 0x40 ? 0x20 : 0) |
                                  (QD_load_has_contact(l, aid) ? 0x12 : 0x10));
    return Q_buf_add(buf, out, 3);
}

// Derives two capability texts from one field, differing only in the middle byte. Either output
// may be null when the caller wants just the other.
bool QD_icc_gen_mc_termcaps_above_below(QD_t *h, const char *aid, char *above, size_t above_size, char *below,
                                        size_t below_size) {
    char own_above[16], own_below[16];
    // A local buffer takes the place of a null output, with its size, so the size check and the
    // writes below need no special case.
    if (above == nullptr) {
        above = own_above;
        above_size = sizeof own_above;
    }
    if (below == nullptr) {
        below = own_below;
        below_size = sizeof own_below;
    }
    if (h == nullptr || above_size <= 6 || below_size <= 6) {
        return false;
    }
    const char *caps = QD_load_get_emvfield(load_of(h), aid, 9, true);
    if (caps == nullptr || caps[0] == '\0') {
        return false;
    }
    // Too short to split into three bytes, so both outputs get the field unchanged.
    if (std::strlen(caps) < 6) {
        std::snprintf(above, above_size, "%s", caps);
        std::snprintf(below, below_size, "%s", caps);
        return true;
    }
    uint8_t b0 = field_byte(caps, nullptr, 0), b1 = field_byte(caps, nullptr, 1),
            b2 = field_byte(caps, nullptr, 2);
    // "E068C8" normally splits into E060C8 above and E008C8 below: bit 0x08 is taken out of the
    // one and is all that remains in the other. In Europe, AIDs starting with A0000000043060 keep
    // the byte whole above.
    bool whole = QD_icc_is_europe(load_of(h)) && starts(aid, "A0000000043060");
    std::snprintf(above, above_size, "%02X%02X%02X", b0, whole ? b1 : (b1 & 0xF7), b2);
    std::snprintf(below, below_size, "%02X%02X%02X", b0, b1 & 0x08, b2);
    return true;
}

} // extern "C"
