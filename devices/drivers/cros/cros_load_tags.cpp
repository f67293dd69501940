// The tags the CROS load compares with what the reader holds, and their
// values in the reader's forms: the terminal's tags and each AID slot's,
// taken from the load data as they are or made from it (amounts in BCD,
// the contactless kernel, brand-specific tags), each with the default a
// reader without load data gets.
#include "cros/cros_load_int.h"

#include <corlane/buf.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qd::cros::load {

namespace {

const char *load_field(QD_t *h, const char *aid, uint64_t field, bool cless) {
    // A NULL aid reads the terminal's fields, which are kept under the empty AID. Missing data
    // becomes empty text, so callers can build a string from the result without a NULL test.
    const char *v =
        h->load != nullptr ? QD_load_get_emvfield(h->load, aid != nullptr ? aid : "", field, cless) : nullptr;
    return v != nullptr ? v : "";
}

bool has_contact(QD_t *h, const char *aid) {
    return h->load != nullptr && QD_load_has_contact(h->load, aid);
}

bool has_cless(QD_t *h, const char *aid) {
    return h->load != nullptr && QD_load_has_cless(h->load, aid);
}

// ---- values in the reader's forms ----

// The AID's currency exponent as the amounts are counted (0 counts as 2).
int exponent(QD_t *h, const char *aid) {
    // The exponent is one hex byte in field 4 and may lack its leading zero: "2" is padded to "02"
    // and gives 2. Missing text, bad hex or more than one byte falls back to 2.
    std::string t = load_field(h, aid, 4, false);
    if (t.empty()) {
        return 2;
    }
    if (t.size() % 2 != 0) {
        t = "0" + t;
    }
    std::string b;
    if (!qd::cros::unhex(t.c_str(), b) || b.size() != 1) {
        return 2;
    }
    int e = static_cast<uint8_t>(b[0]);
    return e == 0 ? 2 : e;
}

// An amount text ("10.00") in minor units with exp decimal places;
// negative counts as 0.
uint64_t minor_units(const std::string &text, int exp) {
    // Works in integers, so no rounding error can enter. With exp 2, "1.5" gives whole 1 and frac
    // 5, padded to 50, and the result is 150.
    if (!text.empty() && text[0] == '-') {
        return 0;
    }
    uint64_t whole = 0, frac = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    int places = 0;
    if (i < text.size() && text[i] == '.') {
        // Digits beyond exp are cut off and not rounded: "1.239" with exp 2 counts as 123.
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && places < exp; ++i, ++places) {
            frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
        }
    }
    // Missing decimal places are filled with zeros, so "10" and "10.00" both give 1000.
    for (; places < exp; ++places) {
        frac *= 10;
    }
    for (int k = 0; k < exp; ++k) {
        whole *= 10;
    }
    return whole + frac;
}

// n as 12 BCD digits, as hex text.
std::string bcd12(uint64_t n) {
    // Six bytes hold the twelve digits: 5000 becomes "000000005000".
    return hex(qd::cros::bcd(n, 6));
}

// The value of a load field in the form the reader wants, as hex (or as
// text for the load identifier).
std::string field_hex(QD_t *h, const char *aid, uint64_t field, int iface, const char *def) {
    // The default stands in for the load field before conversion, so it has to be written as load
    // data would be, for example "50.00" and not its BCD form.
    std::string t = load_field(h, aid, field, iface == 1);
    if (t.empty()) {
        t = def != nullptr ? def : "";
    }
    // The contact form of field 5 is a four-byte binary number, while the contactless one below is
    // BCD. With exponent 2, "10.00" is 1000 and gives "000003E8". The mask keeps the text to eight
    // digits.
    if (field == 5 && iface == 0) {
        char b[16];
        std::snprintf(b, sizeof b, "%08llX",
                      static_cast<unsigned long long>(minor_units(t, exponent(h, aid)) & 0xFFFFFFFFULL));
        return b;
    }
    if (field == 5 || field == 6 || field == 7 || field == 14) {
        return bcd12(minor_units(t, exponent(h, aid)));
    }
    if (field == 19) {
        return Q_str_istrue(t.c_str()) ? "01" : "00";
    }
    // Hex values need whole bytes, so "840" becomes "0840". Field 31 is plain text, where a zero
    // in front would change the value.
    if (field != 31 && t.size() % 2 != 0) {
        t = "0" + t;
    }
    return t;
}

// ---- tag tables ----

struct Row {
    const char *tag;
    // With 0 the row is a constant, and def is used directly without passing through field_hex.
    uint64_t field; // 0: none
    int iface;      // 0 contact or terminal, 1 contactless
    // When the AID lacks the interface, the row is skipped and what the reader holds for the tag
    // stays as it is.
    bool check;     // applies only when the load data has that interface for the AID
    // The load data has this value as characters, so it is compared as characters and turned into
    // hex only for the write.
    bool text;
    // A row whose field is 0 must have a default here, since its value is made from this pointer.
    const char *def;
};

// None of these rows has check set, because they belong to the terminal and there is no AID whose
// interfaces could be asked for.
const Row TERM_ROWS[] = {
    {"9F4E", 31, 0, false, true, nullptr}, {"5F2A", 3, 0, false, false, "0840"},
    {"5F36", 4, 0, false, false, "02"},    {"9F1A", 2, 0, false, false, "0840"},
    {"DF8407", 0, 0, false, false, "01"},  {"DF840D", 0, 0, false, false, "01"},
    {"DF8370", 0, 0, false, false, "FF"},
};
// Every reader but the WPS3 has this terminal tag too.
const Row SOLO_ROW = {"DF840E", 0, 0, false, false, "01"};

// The same load field may feed two tags, one per interface: field 16 gives DF8120 from the contact
// data and DF20 from the contactless. 9F1B has no check, so it is set for a contactless-only AID
// as well.
const Row AID_ROWS[] = {
    {"9F09", 20, 0, true, false, "0001"},         {"9F1B", 5, 0, false, false, "0.00"},
    {"DF8120", 16, 0, true, false, "FC500C8800"}, {"DF8121", 18, 0, true, false, "0000000000"},
    {"DF8122", 17, 0, true, false, "FC500C8800"}, {"DF20", 16, 1, true, false, "FC500C8800"},
    {"DF21", 18, 1, true, false, "0000000000"},   {"DF22", 17, 1, true, false, "FC500C8800"},
    {"DF23", 5, 1, true, false, "0.00"},          {"DF26", 7, 1, true, false, "50.00"},
};

using Gen = void (*)(QD_t *h, const char *aid, std::string &out);

void from_buf(bool (*fn)(QD_t *, const char *, Q_buf_t *), QD_t *h, const char *aid, std::string &out) {
    Q_buf_t *b = Q_buf_create(16);
    // When the generator fails out stays empty, which add_tags_if_different reads as "nothing
    // generated" and answers with the row's default.
    if (b != nullptr && fn(h, aid, b)) {
        out = hex(Q_buf_data(b), Q_buf_len(b));
    }
    Q_buf_destroy(b);
}

void gen_9F66(QD_t *h, const char *aid, std::string &out) {
    from_buf(QD_icc_gen_9F66, h, aid, out);
}

void gen_9F6D(QD_t *h, const char *aid, std::string &out) {
    from_buf(QD_icc_gen_amex_9F6D, h, aid, out);
}

void gen_9F1D(QD_t *h, const char *aid, std::string &out) {
    from_buf(QD_icc_gen_mc_9F1D_bin, h, aid, out);
}

void gen_DF1B(QD_t *h, const char *aid, std::string &out) {
    // Brands other than these two leave out empty, so the row's default applies. For brand 4 the
    // value depends on whether the AID has contactless data.
    uint32_t brand = QD_icc_brand(aid);
    if (brand == 4) {
        out = has_cless(h, aid) ? "B0" : "70";
    } else if (brand == 128) {
        out = "03";
    }
}

// The second byte of the contactless terminal capabilities.
int cless_caps_byte(QD_t *h) {
    // Reads the terminal's contactless field 9, whatever AID is being handled. Digits three and
    // four form the second byte: "E0B8C8" gives B8. Text that is too short or not hex counts as 0.
    std::string caps = load_field(h, "", 9, true);
    std::string b;
    return caps.size() >= 4 && qd::cros::unhex(caps.substr(2, 2).c_str(), b) ? static_cast<uint8_t>(b[0]) : 0;
}

void gen_DF18(QD_t *h, const char *, std::string &out) {
    char b[4];
    // DF18 and DF19 share one byte between them: this tag takes it without bit 08, and DF19 takes
    // that bit alone. B8 splits into B0 here and 08 there.
    std::snprintf(b, sizeof b, "%02X", cless_caps_byte(h) & 0xF7);
    out = b;
}

void gen_DF19(QD_t *h, const char *, std::string &out) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", cless_caps_byte(h) & 0x08);
    out = b;
}

void gen_DF24(QD_t *h, const char *aid, std::string &out) {
    // An AID without contactless data gets an explicit limit of zero, so a higher limit left in
    // the slot is replaced.
    if (!has_cless(h, aid)) {
        out = "000000000000";
        return;
    }
    char fallback[32] = "";
    // A positive result names the load field with the limit. Otherwise, or when that field is
    // empty, the text the call left in fallback is converted instead.
    int field = QD_icc_get_nodcvm_cless_limit(h, aid, fallback, sizeof fallback);
    std::string t = field > 0 ? load_field(h, aid, static_cast<uint64_t>(field), true) : "";
    out = bcd12(minor_units(t.empty() ? fallback : t, exponent(h, aid)));
}

void gen_DF25(QD_t *h, const char *aid, std::string &out) {
    // Without contactless data nothing is generated, and the row's default decides whether a value
    // in the reader is reset.
    if (has_cless(h, aid)) {
        std::string t = load_field(h, aid, 6, true);
        out = bcd12(minor_units(t.empty() ? "9999.99" : t, exponent(h, aid)));
    }
}

void gen_9F2A(QD_t *h, const char *aid, std::string &out) {
    uint32_t kernel = 0;
    if (has_cless(h, aid)) {
        // The kernel number sits in the top byte, so brand 16 is written as "04000000". Brands 4
        // and 8 share a kernel. Other brands, and AIDs without contactless data, get eight zeros,
        // which is still a generated value and not a missing one.
        switch (QD_icc_brand(aid)) {
        case 16:
            kernel = 0x04000000;
            break;
        case 4:
        case 8:
            kernel = 0x02000000;
            break;
        case 2:
            kernel = 0x03000000;
            break;
        case 64:
            kernel = 0x07000000;
            break;
        case 128:
            kernel = 0x05000000;
            break;
        case 32:
            kernel = 0x06000000;
            break;
        default:
            break;
        }
    }
    char b[16];
    std::snprintf(b, sizeof b, "%08X", kernel);
    out = b;
}

// Two special values for the brands mask of a generated tag. TERMINAL has no brand bit set and
// marks a tag of the terminal rather than of an AID.
constexpr uint32_t TERMINAL = 0, EVERY = 0xFFFFFFFFu;

struct GenRow {
    const char *tag;
    // A mask of brand bits: 2 | 32 applies to an AID whose brand is 2 or 32.
    uint32_t brands;
    Gen gen;
    // Already in the reader's hex form, unlike the default of a Row, since it is compared and
    // stored without conversion.
    const char *def;
};

// DF25's fall-back is the largest amount the field holds, 9999.99, in its
// BCD form (the form the reader stores and answers).
const GenRow GEN_ROWS[] = {
    {"9F66", 2 | 32, gen_9F66, "00000000"}, {"9F6D", 16, gen_9F6D, "00"},
    {"DF1B", 4 | 128, gen_DF1B, "00"},      {"9F1D", 4, gen_9F1D, "0000000000000000"},
    {"DF18", TERMINAL, gen_DF18, "00"},     {"DF19", TERMINAL, gen_DF19, "08"},
    {"DF24", EVERY, gen_DF24, nullptr},     {"DF25", 4, gen_DF25, "000000999999"},
    {"9F2A", EVERY, gen_9F2A, "00000000"},
};

bool gen_applies(const GenRow &g, const char *aid) {
    if (aid == nullptr) {
        return g.brands == TERMINAL;
    }
    // EVERY is tested by itself because an AID whose brand is 0 shares no bit even with a full
    // mask.
    return g.brands == EVERY || (g.brands != TERMINAL && (g.brands & QD_icc_brand(aid)) != 0);
}

void store(std::string *out, QD_t *h, const char *tag, const std::string &value_hex, size_t *count) {
    // Counted before the test for NULL, so a counting call and a writing call report the same
    // number of differences.
    ++*count;
    if (out == nullptr) {
        return;
    }
    std::string v;
    qd::cros::unhex(value_hex.c_str(), v);
    *out += tlv(tag, v);
    QD_dev_log(h, QD_LOG_INFO, "    Storing new val for %s: %s", tag, value_hex.c_str());
}

// The tag bytes of the hex tag names, one after another.
std::string tag_bytes(const std::vector<const char *> &tags) {
    std::string out;
    for (const char *t : tags) {
        std::string b;
        qd::cros::unhex(t, b);
        out += b;
    }
    return out;
}

} // namespace

bool solo(QD_t *h) {
    QD_cros_t *d = QD_dev_cros_data(h);
    // A device without CROS data is treated as having the tag; only a known WPS3 is left out.
    return d == nullptr || d->model != CROS_MODEL_WPS3;
}

// Has to cover the tags that add_tags_if_different compares. A tag left out here would be missing
// from the reader's answer, look different, and be written again on each load.
std::string tag_names(QD_t *h, const char *aid) {
    std::vector<const char *> names;
    if (aid == nullptr) {
        for (const Row &r : TERM_ROWS) {
            names.push_back(r.tag);
        }
        if (solo(h)) {
            names.push_back(SOLO_ROW.tag);
        }
        for (const GenRow &g : GEN_ROWS) {
            if (g.brands == TERMINAL) {
                names.push_back(g.tag);
            }
        }
        return tag_bytes(names);
    }
    names.push_back("9F06");
    for (const GenRow &g : GEN_ROWS) {
        // Generated tags for other brands are not asked for. The comparison then finds neither a
        // new nor an old value for them and passes over them.
        if (g.brands != TERMINAL && gen_applies(g, aid)) {
            names.push_back(g.tag);
        }
    }
    for (const Row &r : AID_ROWS) {
        // These are asked for whatever interfaces the AID has; the check for them comes during the
        // comparison.
        names.push_back(r.tag);
    }
    return tag_bytes(names);
}

size_t add_tags_if_different(std::string *out, QD_t *h, const Q_hash_dict_t *old, const char *aid,
                             bool solo) {
    size_t count = 0;
    auto old_of = [&](const char *tag) -> const char * {
        // Gives the reader's value as hex text. NULL means the tag is not held, which is not the
        // same as an empty value in the tests below.
        return old != nullptr ? Q_tlv_tag_get_data_raw(old, tag) : nullptr;
    };
    if (aid != nullptr) {
        const char *o = old_of("9F06");
        // A slot that is empty or holds another AID gets the AID itself as its first tag.
        if (o == nullptr || strcasecmp(o, aid) != 0) {
            store(out, h, "9F06", aid, &count);
        }
    }
    for (const GenRow &g : GEN_ROWS) {
        if (aid == nullptr && g.brands != TERMINAL) {
            continue;
        }
        if (aid != nullptr && g.brands == TERMINAL) {
            continue;
        }
        std::string v;
        // For a tag that does not apply to the AID's brand v stays empty, which leads to the reset
        // to the default further down.
        if (gen_applies(g, aid)) {
            g.gen(h, aid, v);
        }
        const char *o = old_of(g.tag);
        if (!v.empty()) {
            if (o == nullptr || strcasecmp(o, v.c_str()) != 0) {
                store(out, h, g.tag, v, &count);
            }
            continue;
        }
        // Nothing generated: a value the reader holds goes back to the
        // default; a tag it does not hold stays away (writing it empty
        // would make every load write it again).
        const char *def = g.def != nullptr ? g.def : "";
        if (o == nullptr || strcasecmp(o, def) == 0) {
            continue;
        }
        store(out, h, g.tag, def, &count);
    }
    std::vector<const Row *> rows;
    if (aid == nullptr) {
        for (const Row &r : TERM_ROWS) {
            rows.push_back(&r);
        }
        if (solo) {
            rows.push_back(&SOLO_ROW);
        }
    } else {
        for (const Row &r : AID_ROWS) {
            rows.push_back(&r);
        }
    }
    for (const Row *r : rows) {
        // With no load data has_contact and has_cless both answer false, so the checked rows of an
        // AID are skipped.
        if (r->check && !(r->iface == 0 ? has_contact(h, aid) : has_cless(h, aid))) {
            continue;
        }
        std::string v = r->field != 0 ? field_hex(h, aid, r->field, r->iface, r->def) : r->def;
        const char *o = old_of(r->tag);
        // Done only when tags are really being written, so a call that just counts leaves the kept
        // identifier alone. It comes before the comparison because the identifier must be kept
        // even when the reader already holds the same one.
        if (r->field == 31 && out != nullptr) {
            if (v.empty()) {
                Q_hash_multi_u64_remove(st(h), K_LOADID);
            } else {
                Q_hash_multi_u64_insert_str(st(h), K_LOADID, v.c_str());
            }
        }
        if (r->text) {
            // The reader's value is hex of the characters, so "4142" is compared as "AB". A
            // missing tag counts as empty text and is not written when the load data has none
            // either.
            std::string was = o != nullptr ? text_of(o) : "";
            if (strcasecmp(was.c_str(), v.c_str()) == 0) {
                continue;
            }
            store(out, h, r->tag, hex(v), &count);
        } else {
            // A tag the reader holds is written when the values differ apart from case. One it
            // does not hold is written only if there is a value to give it.
            if (o != nullptr ? strcasecmp(o, v.c_str()) == 0 : v.empty()) {
                continue;
            }
            store(out, h, r->tag, v, &count);
        }
    }
    // Zero means that the reader already matches the load data in the tags compared.
    return count;
}

} // namespace qd::cros::load
