// The TLV lists a NEO reader is configured with: nine tables (stripe
// settings per interface, contact defaults, a contact AID, contactless
// defaults, one per contactless group kind, a contactless AID), each row
// naming a tag, where its value comes from (a builder, a load field, a
// default) and how it is encoded.  neo_load_table walks one table into
// bytes.  The chip-data generators of the framework are called, not copied.
#include "neo/neo_int.h"

#include <corlane/codec.h>
#include <corlane/text.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using qd::neo::put_err;

// How a row's value text becomes the bytes of its TLV: BIN takes the characters as they are, HEX
// decodes digit pairs, NUM parses a decimal number, MONEY takes an amount such as "50.00". The
// width column is passed on only for NUM and MONEY, which is why BIN and HEX rows carry 0 there.
enum ValueType { BIN = 1, HEX = 2, NUM = 3, MONEY = 4 };

// What a builder may know about the load in progress. It is filled once per neo_load_table call
// and handed on as const, so builders share no state with each other. protocol and model are 0
// when the handle has no driver data.
struct Ctx {
    QD_t *h;
    const char *aid; // may be null
    uint8_t group;
    int iface; // 0 contact, 1 contactless
    uint32_t protocol;
    uint32_t model;
};

using Builder = bool (*)(const Ctx &, std::string &value, std::string &err);

// One TLV to send. The value comes from the first source that gives text: build, then the load
// field, then def; when none does, the row is left out. field 0 means no load field, a non-empty
// neo1_tag replaces tag on NEO1 readers, and a row with an empty tag ends its table.
struct Row {
    const char *tag;
    const char *neo1_tag;
    Builder build;
    uint64_t field;
    const char *def;
    int type;
    size_t width;
};

// Null without a handle or without a load; field_text turns that into empty text, so builders need
// no check of their own.
const QD_load_t *load_of(const Ctx &c) {
    return c.h != nullptr ? c.h->load : nullptr;
}

// The load is searched by AID text, and the empty key stands for the terminal's own entry, which
// is what a null aid asks for.
std::string aid_key(const Ctx &c) {
    return c.aid != nullptr ? c.aid : "";
}

// Missing load, missing field and empty field all come back as "". Builders use this lookup, while
// the table walk uses the exact-interface call, so the same field number can give different
// answers on the two paths.
std::string field_text(const QD_load_t *l, const std::string &key, uint64_t field, bool cless) {
    const char *v = l != nullptr ? QD_load_get_emvfield(l, key.c_str(), field, cless) : nullptr;
    return v != nullptr ? v : "";
}

// Accepts exactly six hex digits, for instance "E0F8C8" into E0 F8 C8. The length is tested first,
// so out is filled only from a text of the right size.
bool decode3(const std::string &text, uint8_t out[3]) {
    size_t n = 0;
    return text.size() == 6 && Q_bincodec_decode(Q_BINCODEC_HEX, text.data(), 6, out, 3, &n) && n == 3;
}

// The LOA configuration digit of load field 30, '\0' when the field is empty.
char loa_digit(const Ctx &c) {
    // Only the first character counts: "2C" gives '2'. The range is not checked here; the callers
    // accept '1' to '4' and report the rest.
    std::string v = field_text(load_of(c), "", 30, false);
    return v.empty() ? '\0' : v[0];
}

// True when load field 32 of the terminal's contactless entry reads as true and the AID is of
// brand 16. The null test has to stay ahead of the brand lookup, as a terminal-wide load has no
// AID.
bool test_mode_amex(const Ctx &c) {
    return Q_str_istrue(field_text(load_of(c), "", 32, true).c_str()) && c.aid != nullptr &&
           QD_icc_brand(c.aid) == 16;
}

// Turns the framework's brand number into the two hex digits the reader's group tags use, so brand
// 4 gives "02". A null AID or an unlisted brand gives null, and the callers then leave their value
// empty so that the row is skipped.
const char *brand_code(const char *aid) {
    switch (aid != nullptr ? QD_icc_brand(aid) : 0) {
    case 2:
        return "03";
    case 4:
        return "02";
    case 16:
        return "04";
    case 32:
        return "06";
    case 64:
        return "07";
    case 128:
        return "05";
    default:
        return nullptr;
    }
}

// The mask keeps the text at two digits, which with the terminator is all the buffer holds: 5
// becomes "05", 0xE1 becomes "E1".
std::string byte_hex(unsigned b) {
    char t[3];
    std::snprintf(t, sizeof t, "%02X", b & 0xFF);
    return t;
}

// ---- builders ----

bool b_group_num(const Ctx &c, std::string &v, std::string &) {
    // Returning true with an empty value is not an error: the row has neither field nor default,
    // so the group tag is simply left out for group 0 and for loads treated as contact.
    if (c.iface == 1 && c.group != 0) {
        v = byte_hex(c.group);
    }
    return true;
}

// The AID is already hex text, which the row's HEX type decodes. Without an AID the value stays
// empty and the tag is not sent.
bool b_9F06(const Ctx &c, std::string &v, std::string &) {
    v = aid_key(c);
    return true;
}

bool b_DFEE53(const Ctx &c, std::string &v, std::string &) {
    v = c.iface == 1 ? "02" : "00";
    return true;
}

bool b_DFEE4D(const Ctx &, std::string &v, std::string &) {
    v = "14";
    return true;
}

// Contact loads on NEO1 readers leave the value empty, which drops the tag; all other combinations
// send the constant.
bool b_DFEF4B(const Ctx &c, std::string &v, std::string &) {
    if (!(c.iface == 0 && c.protocol == NEO_PROTO_NEO1)) {
        v = "100000";
    }
    return true;
}

bool b_DFEE1D(const Ctx &, std::string &v, std::string &) {
    v = "06042A0C31";
    return true;
}

bool b_DFEF7D(const Ctx &, std::string &v, std::string &) {
    v = "01";
    return true;
}

// Sends 00 to NEO1 readers only. For another protocol, or an unknown one, the value stays empty
// and the row is skipped.
bool b_neo1_00(const Ctx &c, std::string &v, std::string &) {
    if (c.protocol == NEO_PROTO_NEO1) {
        v = "00";
    }
    return true;
}

// Its row is of type BIN, so these eight characters go out as eight ASCII bytes and are not
// decoded as hex.
bool b_DFEE1B(const Ctx &, std::string &v, std::string &) {
    v = "0005Z300";
    return true;
}

bool b_DFEE17(const Ctx &, std::string &v, std::string &) {
    v = "05";
    return true;
}

// Picks one of four fixed configurations by the LOA digit, '1' being the first row. A missing or
// out-of-range digit is an error, not a skip, so it stops the whole contact-defaults load.
bool b_DFEE1E(const Ctx &c, std::string &v, std::string &err) {
    static const uint8_t rows[4][8] = {
        {0x70, 0xC4, 0x3C, 0xF0, 0xC2, 0x9E, 0x96, 0x00},
        {0x50, 0xC4, 0x20, 0xD0, 0xC4, 0x1E, 0x16, 0x00},
        {0x70, 0xC4, 0x24, 0xF0, 0xC2, 0x0E, 0x16, 0x00},
        {0x50, 0x84, 0x20, 0xF0, 0xC2, 0x0E, 0x04, 0x00},
    };
    char d = loa_digit(c);
    if (d == '\0') {
        err = "Missing LOA ID, cannot set terminal config (DFEE1E)";
        return false;
    }
    if (d < '1' || d > '4') {
        err = "LOA ID must be between 1C and 4C";
        return false;
    }
    uint8_t b[8];
    // The row is copied because the shared table is const and the model adjustment below must not
    // reach other loads.
    std::memcpy(b, rows[d - '1'], sizeof b);
    // On this model one more bit is set in the seventh byte: configuration 1 has 0x96 there and
    // sends 0xD6, configuration 4 has 0x04 and sends 0x44.
    if (c.model == NEO_MODEL_VP5300) {
        b[6] |= 0x40;
    }
    v = neo_hex(b, sizeof b);
    return true;
}

// Uses the same LOA digit as DFEE1E and fails the load in the same cases. Only configuration 2
// gives "00"; 1, 3 and 4 give "01".
bool b_DF11(const Ctx &c, std::string &v, std::string &err) {
    char d = loa_digit(c);
    if (d == '\0') {
        err = "Missing LOA ID, cannot set Support Transaction Log (DF11)";
        return false;
    }
    if (d < '1' || d > '4') {
        QD_dev_log(c.h, QD_LOG_DETAIL, "invalid loa id (%cC), cannot set Support Transaction Log (DF11)", d);
        err = std::string("Invalid LOA ID: ") + d + "C";
        return false;
    }
    v = d == '2' ? "00" : "01";
    return true;
}

bool b_DFEE35(const Ctx &c, std::string &v, std::string &) {
    v = test_mode_amex(c) ? "012701" : "010701";
    return true;
}

// The result is never empty, since "9999.99" steps in when no limit is found; the default in the
// table rows is therefore not reached. The text is copied into v before it is freed.
bool b_cless_limit(const Ctx &c, std::string &v, std::string &) {
    char *t = neo_get_cless_limit(c.h, c.aid);
    v = t != nullptr && *t != '\0' ? t : "9999.99";
    Q_free(t);
    return true;
}

// A field 28 of "rs", in either case, sets the limit to 9999.99 whatever the limit fields say.
// Otherwise the framework names the load field that holds the limit and fills in a fallback text,
// used when that field is empty. If both are empty the row is skipped, as it has no default.
bool b_DF8124(const Ctx &c, std::string &v, std::string &) {
    std::string key = aid_key(c);
    if (neo_lower(field_text(load_of(c), key, 28, true)) == "rs") {
        v = "9999.99";
        return true;
    }
    char fallback[16] = "";
    int field = QD_icc_get_nodcvm_cless_limit(c.h, c.aid, fallback, sizeof fallback);
    v = field_text(load_of(c), key, static_cast<uint64_t>(field), true);
    if (v.empty()) {
        v = fallback;
    }
    return true;
}

// Two three-byte entries, each made of brand code, a constant and the group number. Brand 4 in
// group 0xE1 gives "0200E1" and "0220E1", sent as "0200E10220E1". Without a group or a known brand
// the tag is left out.
bool b_DFEE54(const Ctx &c, std::string &v, std::string &) {
    const char *code = c.group != 0 ? brand_code(c.aid) : nullptr;
    if (code != nullptr) {
        std::string g = byte_hex(c.group);
        v = std::string(code) + "00" + g + code + "20" + g;
    }
    return true;
}

// Follows the same conditions as DFEE54, so the two tags are sent together or not at all.
bool b_DFEE59(const Ctx &c, std::string &v, std::string &) {
    const char *code = c.group != 0 ? brand_code(c.aid) : nullptr;
    if (code != nullptr) {
        v = code;
    }
    return true;
}

// A framework generator's bytes as hex, first byte optionally masked.
bool gen_hex(bool (*gen)(QD_t *, const char *, Q_buf_t *), const Ctx &c, std::string &v, std::string &err,
             uint8_t first_mask = 0xFF) {
    Q_buf_t *b = Q_buf_create(16);
    // A generator that declines or yields no bytes is no failure: v stays empty, the function
    // returns true and the row falls through to its field or default, or is skipped.
    if (gen(c.h, c.aid, b) && Q_buf_len(b) > 0) {
        std::string bytes(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
        // The bytes were copied out of the buffer first, so the mask alters only the copy. The
        // default mask 0xFF changes nothing.
        bytes[0] = static_cast<char>(static_cast<uint8_t>(bytes[0]) & first_mask);
        v = neo_hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        // There is at least one byte at this point, so empty hex text can only mean that the
        // encoding failed.
        if (v.empty()) {
            Q_buf_destroy(b);
            err = "Failed to hex-encode";
            return false;
        }
    }
    Q_buf_destroy(b);
    return true;
}

// The mask 0x7F clears the top bit of the first byte, whatever the generator set: a leading B6 is
// sent as 36.
bool b_9F66(const Ctx &c, std::string &v, std::string &err) {
    return gen_hex(QD_icc_gen_9F66, c, v, err, 0x7F);
}

bool b_9F6D(const Ctx &c, std::string &v, std::string &err) {
    return gen_hex(QD_icc_gen_amex_9F6D, c, v, err);
}

bool b_9F6E(const Ctx &c, std::string &v, std::string &err) {
    return gen_hex(QD_icc_gen_amex_9F6E, c, v, err);
}

// Empty when the generator has nothing for this AID. Both 9F1D itself and the FF69 template take
// their value from here, so the two agree.
std::string mc_9F1D(const Ctx &c) {
    char out[130] = "";
    return QD_icc_gen_mc_9F1D(c.h, c.aid, out, sizeof out) ? out : "";
}

bool b_9F1D(const Ctx &c, std::string &v, std::string &) {
    v = mc_9F1D(c);
    return true;
}

// FF69 is a template: its value is a complete 9F1D TLV, tag and length included. That inner TLV is
// built here and returned as hex, and the table walk then wraps it in FF69. With no 9F1D value the
// template is left out.
bool b_FF69(const Ctx &c, std::string &v, std::string &err) {
    std::string inner = mc_9F1D(c);
    if (inner.empty()) {
        return true;
    }
    size_t n = 0;
    char e[128] = "";
    uint8_t *t = neo_tlv_build_tlv_hex("9F1D", inner.c_str(), &n, e, sizeof e);
    if (t == nullptr) {
        err = e;
        return false;
    }
    v = neo_hex(t, n);
    Q_free(t);
    return true;
}

// Load field 9 of the AID on the contactless side, which must be 6
// characters; missing is the given error.
bool cless_caps(const Ctx &c, std::string &caps, std::string &err, const char *missing) {
    caps = field_text(load_of(c), aid_key(c), 9, true);
    // Only the length is checked here. DF8117 and DF811F cut digits out of the text unseen, while
    // the builders that work on bits go through decoded_caps, which also rejects text that is not
    // hex.
    if (caps.size() != 6) {
        err = missing;
        return false;
    }
    return true;
}

bool b_DF8117(const Ctx &c, std::string &v, std::string &err) {
    std::string caps;
    if (!cless_caps(c, caps, err, "Failed to retrieve term caps")) {
        return false;
    }
    // The first capability byte as text: "E0F8C8" gives "E0".
    v = caps.substr(0, 2);
    return true;
}

bool b_DF811F(const Ctx &c, std::string &v, std::string &err) {
    std::string caps;
    if (!cless_caps(c, caps, err, "Failed to retrieve term caps")) {
        return false;
    }
    // The third capability byte as text: "E0F8C8" gives "C8".
    v = caps.substr(4, 2);
    return true;
}

// Fetches and decodes the contactless capabilities in one step. Either failure becomes the
// builder's error and ends the table, so b is valid only when this returns true.
bool decoded_caps(const Ctx &c, uint8_t b[3], std::string &err) {
    std::string caps;
    if (!cless_caps(c, caps, err, "Failed to retrieve data")) {
        return false;
    }
    if (!decode3(caps, b)) {
        err = "Failed to decode";
        return false;
    }
    return true;
}

bool b_DF811E(const Ctx &c, std::string &v, std::string &err) {
    uint8_t b[3];
    if (!decoded_caps(c, b, err)) {
        return false;
    }
    // Keeps a single bit of the second byte, so the result is "20" or "00"; "E0F8C8" gives "20".
    v = byte_hex(b[1] & 0x20);
    return true;
}

// Masks the second capability byte and leaves the first and third alone. From "E0F8C8", DFEE29
// with mask F0 sends E0F0C8 and DFEE28 with mask 08 sends E008C8.
bool caps_masked(const Ctx &c, std::string &v, std::string &err, uint8_t mask) {
    uint8_t b[3];
    if (!decoded_caps(c, b, err)) {
        return false;
    }
    b[1] &= mask;
    v = neo_hex(b, 3);
    return true;
}

bool b_DFEE29(const Ctx &c, std::string &v, std::string &err) {
    return caps_masked(c, v, err, 0xF0);
}

bool b_DFEE28(const Ctx &c, std::string &v, std::string &err) {
    return caps_masked(c, v, err, 0x08);
}

// Its table is loaded as contactless, so the outcome rests on whether the load has a contactless
// entry for the AID: "B0" with one, "F0" without.
bool b_DF811B(const Ctx &c, std::string &v, std::string &) {
    v = c.iface == 1 && !QD_load_has_cless(load_of(c), aid_key(c).c_str()) ? "F0" : "B0";
    return true;
}

// The CVM byte of the capabilities above (DF8118) or below (DF8119) the
// CVM limit, masked.
bool mc_cvm(const Ctx &c, std::string &v, std::string &err, bool above, uint8_t mask) {
    char a[16] = "", b[16] = "";
    std::string caps;
    // The generator may give different capabilities for the two sides of the limit. When it gives
    // none, load field 9 serves both, and the masks of DF8118 and DF8119 alone tell them apart.
    if (QD_icc_gen_mc_termcaps_above_below(c.h, c.aid, a, sizeof a, b, sizeof b)) {
        caps = above ? a : b;
    } else {
        caps = field_text(load_of(c), aid_key(c), 9, true);
        // Fewer than six characters count as no capabilities. Unlike cless_caps this is no error:
        // the byte below stays 0 and "00" is sent.
        if (caps.size() <= 5) {
            caps.clear();
        }
    }
    uint8_t byte = 0;
    // Characters 2 and 3 are the second byte. With "E0F8C8" it is F8, from which DF8118 (mask F7)
    // sends F0 and DF8119 (mask 08) sends 08.
    if (caps.size() >= 4) {
        size_t n = 0;
        if (!Q_bincodec_decode(Q_BINCODEC_HEX, caps.data() + 2, 2, &byte, 1, &n) || n != 1) {
            err = "Failed to decode";
            return false;
        }
    }
    v = byte_hex(byte & mask);
    return true;
}

bool b_DF8118(const Ctx &c, std::string &v, std::string &err) {
    return mc_cvm(c, v, err, true, 0xF7);
}

bool b_DF8119(const Ctx &c, std::string &v, std::string &err) {
    return mc_cvm(c, v, err, false, 0x08);
}

bool b_9F1E(const Ctx &c, std::string &v, std::string &) {
    const char *sn =
        c.h != nullptr && c.h->info != nullptr ? Q_hash_dict_get(c.h->info, "serialnum") : nullptr;
    // 9F1E has a fixed length of eight characters in EMV, hence the width. A missing serial number
    // is passed as empty text to be filled, not treated as an error.
    char *t = Q_str_justify(sn != nullptr ? sn : "", Q_JUST_RIGHT_KEEP_END, 8, '0');
    v = t != nullptr ? t : "";
    Q_free(t);
    return true;
}

// Three two-letter language codes in order of preference, with the device's default language
// first. An unlisted language falls back to English first. The row is BIN, so the letters go out
// as ASCII.
bool b_DF10(const Ctx &c, std::string &v, std::string &) {
    switch (QD_dev_get_default_language(c.h)) {
    case QD_LANG_FR:
        v = "frenes";
        break;
    case QD_LANG_ES:
        v = "esenfr";
        break;
    default:
        v = "enfres";
        break;
    }
    return true;
}

// The load identifier is written as it is; the device information takes
// it only once the whole load succeeded (the load flow's business).
bool b_9F4E(const Ctx &c, std::string &v, std::string &) {
    v = field_text(load_of(c), "", 31, false);
    return true;
}

// Sent only in the test mode that test_mode_amex recognises; otherwise v stays empty and the row
// is skipped. The 288 bytes are zero except for the four set here and go out as 576 hex digits.
bool b_DFEF53(const Ctx &c, std::string &v, std::string &) {
    if (test_mode_amex(c)) {
        uint8_t b[288] = {};
        b[118] = 0x07;
        b[124] = 0x02;
        b[208] = 0x03;
        b[214] = 0x02;
        v = neo_hex(b, sizeof b);
    }
    return true;
}

// Tied to the same test-mode condition as DFEF53, so both special tags appear together in the
// load.
bool b_DFED7F(const Ctx &c, std::string &v, std::string &) {
    if (test_mode_amex(c)) {
        uint8_t b[18] = {};
        b[16] = 0x10;
        v = neo_hex(b, sizeof b);
    }
    return true;
}

// ---- the tables ----

const Row msr_contact[] = {
    {"5F2A", "", nullptr, 3, "840", NUM, 2},       {"5F36", "", nullptr, 4, "02", NUM, 1},
    {"9F1A", "", nullptr, 2, "840", NUM, 2},       {"9F1E", "", b_9F1E, 0, nullptr, BIN, 0},
    {"9F33", "", nullptr, 9, nullptr, HEX, 0},     {"9F35", "", nullptr, 8, nullptr, HEX, 0},
    {"9F40", "", nullptr, 10, nullptr, HEX, 0},    {"9F4E", "", b_9F4E, 31, nullptr, BIN, 0},
    {"DF10", "", b_DF10, 0, nullptr, BIN, 0},      {"DFEE18", "", nullptr, 0, "80", HEX, 0},
    {"DFEE22", "", nullptr, 0, "323C3C", HEX, 0},  {"DFEF4B", "", b_DFEF4B, 0, nullptr, HEX, 0},
    {"DFEF52", "", b_neo1_00, 0, nullptr, HEX, 0}, {"DFEF62", "", b_neo1_00, 0, nullptr, HEX, 0},
    {"DFEF7D", "", b_DFEF7D, 0, nullptr, HEX, 0},  {"", "", nullptr, 0, nullptr, 0, 0},
};

// Rows with a second name change their tag on NEO1 readers: DFEE1D goes out as FFEE1D there, with
// the same value.
const Row msr_cless[] = {
    {"DFEE2D", "FFE4", b_group_num, 0, nullptr, HEX, 0},
    {"5F2A", "", nullptr, 3, "840", NUM, 2},
    {"5F36", "", nullptr, 4, "02", NUM, 1},
    {"9F1A", "", nullptr, 2, "840", NUM, 2},
    {"9F33", "", nullptr, 9, nullptr, HEX, 0},
    {"9F35", "", nullptr, 8, nullptr, HEX, 0},
    {"9F40", "", nullptr, 10, nullptr, HEX, 0},
    {"DFEE1D", "FFEE1D", b_DFEE1D, 0, nullptr, HEX, 0},
    {"DFED11", "", nullptr, 0, "00", HEX, 0},
    {"DFEF4B", "", b_DFEF4B, 0, nullptr, HEX, 0},
    {"", "", nullptr, 0, nullptr, 0, 0},
};

// The only table with DF11 and DFEE1E, so it is the one that cannot be built without a valid LOA
// digit in load field 30.
const Row contact_default[] = {
    {"5F2A", "", nullptr, 3, "840", NUM, 2},       {"5F36", "", nullptr, 4, "02", NUM, 1},
    {"9F1A", "", nullptr, 2, "840", NUM, 2},       {"9F1E", "", b_9F1E, 0, nullptr, BIN, 0},
    {"9F33", "", nullptr, 9, nullptr, HEX, 0},     {"9F35", "", nullptr, 8, nullptr, HEX, 0},
    {"9F40", "", nullptr, 10, nullptr, HEX, 0},    {"9F4E", "", b_9F4E, 31, nullptr, BIN, 0},
    {"DF10", "", b_DF10, 0, nullptr, BIN, 0},      {"DF11", "", b_DF11, 0, nullptr, HEX, 0},
    {"DF26", "", nullptr, 0, "01", HEX, 0},        {"DF27", "", nullptr, 0, "00", HEX, 0},
    {"DFEE15", "", nullptr, 0, "01", HEX, 0},      {"DFEE16", "", nullptr, 0, "00", HEX, 0},
    {"DFEE17", "", b_DFEE17, 0, nullptr, HEX, 0},  {"DFEE18", "", nullptr, 0, "80", HEX, 0},
    {"DFEE1B", "", b_DFEE1B, 0, nullptr, BIN, 0},  {"DFEE1E", "", b_DFEE1E, 0, nullptr, HEX, 0},
    {"DFEE1F", "", nullptr, 0, "80", HEX, 0},      {"DFEE22", "", nullptr, 0, "323C3C", HEX, 0},
    {"DFEF4B", "", b_DFEF4B, 0, nullptr, HEX, 0},  {"DFEF52", "", b_neo1_00, 0, nullptr, HEX, 0},
    {"DFEF62", "", b_neo1_00, 0, nullptr, HEX, 0}, {"DFEF7D", "", b_DFEF7D, 0, nullptr, HEX, 0},
    {"", "", nullptr, 0, nullptr, 0, 0},
};

// DF17 (threshold_value_biased) is an amount: money, like 9F1B.
const Row contact_aid[] = {
    {"5F2A", "", nullptr, 3, "840", NUM, 2},    {"5F36", "", nullptr, 4, "02", NUM, 1},
    {"9F09", "", nullptr, 20, nullptr, HEX, 0}, {"9F1B", "", nullptr, 5, "0.00", MONEY, 4},
    {"DF13", "", nullptr, 16, nullptr, HEX, 0}, {"DF14", "", nullptr, 18, nullptr, HEX, 0},
    {"DF15", "", nullptr, 17, nullptr, HEX, 0}, {"DF17", "", nullptr, 14, nullptr, MONEY, 4},
    {"DF18", "", nullptr, 13, nullptr, NUM, 1}, {"DF19", "", nullptr, 15, nullptr, NUM, 1},
    {"DF25", "", nullptr, 12, nullptr, HEX, 0}, {"DF28", "", nullptr, 11, nullptr, HEX, 0},
    {"DFEE15", "", nullptr, 0, "01", HEX, 0},   {"", "", nullptr, 0, nullptr, 0, 0},
};

// 9F33 comes from the terminal's contact entry, but DFEE28 and DFEE29 read field 9 under the AID
// on the contactless side. A missing field 9 merely skips 9F33, while for those two it fails the
// table.
const Row cless_default[] = {
    {"DFEE2D", "FFE4", b_group_num, 0, nullptr, HEX, 0},
    {"5F2A", "", nullptr, 3, "840", NUM, 2},
    {"5F36", "", nullptr, 4, "02", NUM, 1},
    {"9F09", "", nullptr, 20, nullptr, HEX, 0},
    {"9F1A", "", nullptr, 2, "840", NUM, 2},
    {"9F1B", "", nullptr, 5, "0.00", MONEY, 4},
    {"9F33", "", nullptr, 9, nullptr, HEX, 0},
    {"9F35", "", nullptr, 8, nullptr, HEX, 0},
    {"9F40", "", nullptr, 10, nullptr, HEX, 0},
    {"9F66", "", b_9F66, 0, nullptr, HEX, 0},
    {"DFEE7F", "", nullptr, 0, "01", HEX, 0},
    {"DF8120", "FFFE", nullptr, 16, nullptr, HEX, 0},
    {"DF8121", "FFFF", nullptr, 18, nullptr, HEX, 0},
    {"DF8122", "FFFD", nullptr, 17, nullptr, HEX, 0},
    {"DFEE1D", "FFEE1D", b_DFEE1D, 0, nullptr, HEX, 0},
    {"DFEE28", "", b_DFEE28, 0, nullptr, HEX, 0},
    {"DFEE29", "", b_DFEE29, 0, nullptr, HEX, 0},
    {"DFEE34", "FFF1", b_cless_limit, 0, "9999.99", MONEY, 6},
    {"DFEE35", "FFF4", b_DFEE35, 0, nullptr, HEX, 0},
    {"DFEE36", "", nullptr, 7, "50.00", MONEY, 6},
    {"DFEE44", "FFF3", nullptr, 0, "9BFF", HEX, 0},
    {"DFEE54", "FFE9", b_DFEE54, 0, nullptr, HEX, 0},
    {"DFEE59", "FFEA", b_DFEE59, 0, nullptr, HEX, 0},
    {"DFED11", "", nullptr, 0, "00", HEX, 0},
    {"DFEF4B", "", b_DFEF4B, 0, nullptr, HEX, 0},
    {"", "", nullptr, 0, nullptr, 0, 0},
};

// DF8117, DF811E and DF811F need six characters of contactless capabilities and fail the table
// without them; DF8118 and DF8119 manage with "00". 9F1D is sent twice, alone and inside FF69.
const Row cless_mc[] = {
    {"DFEE2D", "FFE4", b_group_num, 0, nullptr, HEX, 0},
    {"9F09", "", nullptr, 20, nullptr, HEX, 0},
    {"9F1A", "", nullptr, 2, "840", NUM, 2},
    {"9F1D", "", b_9F1D, 0, nullptr, HEX, 0},
    {"9F1E", "", b_9F1E, 0, nullptr, BIN, 0},
    {"9F33", "", nullptr, 9, nullptr, HEX, 0},
    {"9F35", "", nullptr, 8, nullptr, HEX, 0},
    {"9F40", "", nullptr, 10, nullptr, HEX, 0},
    {"9F6D", "", nullptr, 26, nullptr, HEX, 0},
    {"DF8117", "", b_DF8117, 0, nullptr, HEX, 0},
    {"DF8118", "", b_DF8118, 0, nullptr, HEX, 0},
    {"DF8119", "", b_DF8119, 0, nullptr, HEX, 0},
    {"DF811A", "", nullptr, 25, nullptr, HEX, 0},
    {"DF811B", "", b_DF811B, 0, nullptr, HEX, 0},
    {"DF811C", "", nullptr, 0, "012C", HEX, 0},
    {"DF811D", "", nullptr, 0, "00", HEX, 0},
    {"DF811E", "", b_DF811E, 0, nullptr, HEX, 0},
    {"DF811F", "", b_DF811F, 0, nullptr, HEX, 0},
    {"DF8120", "FFFE", nullptr, 16, nullptr, HEX, 0},
    {"DF8121", "FFFF", nullptr, 18, nullptr, HEX, 0},
    {"DF8122", "FFFD", nullptr, 17, nullptr, HEX, 0},
    {"DF8123", "", nullptr, 5, nullptr, MONEY, 6},
    {"DF8124", "", b_DF8124, 0, nullptr, MONEY, 6},
    {"DF8125", "", nullptr, 0, "9999.99", MONEY, 6},
    {"DF8126", "FFF5", nullptr, 7, "50.00", MONEY, 6},
    {"DF812C", "", nullptr, 0, "00", HEX, 0},
    {"DFEE0F", "", nullptr, 0, "01", HEX, 0},
    {"DFEE54", "FFE9", b_DFEE54, 0, nullptr, HEX, 0},
    {"DFEE59", "FFEA", b_DFEE59, 0, nullptr, HEX, 0},
    {"DF8132", "", nullptr, 0, "0000", HEX, 0},
    {"DF8133", "", nullptr, 0, "0960", HEX, 0},
    {"DF8134", "", nullptr, 0, "0FA0", HEX, 0},
    {"DF8135", "", nullptr, 0, "0FA0", HEX, 0},
    {"DF8136", "", nullptr, 0, "0FA0", HEX, 0},
    {"FF69", "", b_FF69, 0, nullptr, HEX, 0},
    {"", "", nullptr, 0, nullptr, 0, 0},
};

// DFED7F and DFEF53 have no field and no default, so outside the test mode they are absent. Field
// 7 feeds both DF8126 and DFEE36, which therefore carry the same amount.
const Row cless_amex[] = {
    {"DFEE2D", "FFE4", b_group_num, 0, nullptr, HEX, 0},
    {"5F2A", "", nullptr, 3, "840", NUM, 2},
    {"5F36", "", nullptr, 4, "02", NUM, 1},
    {"9F09", "", nullptr, 20, nullptr, HEX, 0},
    {"9F1A", "", nullptr, 2, "840", NUM, 2},
    {"9F33", "", nullptr, 9, nullptr, HEX, 0},
    {"9F35", "", nullptr, 8, nullptr, HEX, 0},
    {"9F40", "", nullptr, 10, nullptr, HEX, 0},
    {"9F6D", "", b_9F6D, 0, nullptr, HEX, 0},
    {"9F6E", "", b_9F6E, 0, nullptr, HEX, 0},
    {"DF8120", "FFFE", nullptr, 16, nullptr, HEX, 0},
    {"DF8121", "FFFF", nullptr, 18, nullptr, HEX, 0},
    {"DF8122", "FFFD", nullptr, 17, nullptr, HEX, 0},
    {"DF8123", "", nullptr, 5, nullptr, MONEY, 6},
    {"DF8126", "FFF5", nullptr, 7, "50.00", MONEY, 6},
    {"DFED7F", "", b_DFED7F, 0, nullptr, HEX, 0},
    {"DFEE34", "FFF1", b_cless_limit, 0, "9999.99", MONEY, 6},
    {"DFEE36", "", nullptr, 7, "50.00", MONEY, 6},
    {"DFEE54", "FFE9", b_DFEE54, 0, nullptr, HEX, 0},
    {"DFEE59", "FFEA", b_DFEE59, 0, nullptr, HEX, 0},
    {"DFEF53", "", b_DFEF53, 0, nullptr, HEX, 0},
    {"", "", nullptr, 0, nullptr, 0, 0},
};

// No builder here depends on the contactless capabilities, so a load without field 9 still yields
// this table and only drops 9F33.
const Row cless_disc[] = {
    {"DFEE2D", "FFE4", b_group_num, 0, nullptr, HEX, 0},
    {"5F2A", "", nullptr, 3, "840", NUM, 2},
    {"5F36", "", nullptr, 4, "02", NUM, 1},
    {"9F09", "", nullptr, 20, nullptr, HEX, 0},
    {"9F1A", "", nullptr, 2, "840", NUM, 2},
    {"9F33", "", nullptr, 9, nullptr, HEX, 0},
    {"9F35", "", nullptr, 8, nullptr, HEX, 0},
    {"9F40", "", nullptr, 10, nullptr, HEX, 0},
    {"9F66", "", b_9F66, 0, nullptr, HEX, 0},
    {"DF8120", "FFFE", nullptr, 16, nullptr, HEX, 0},
    {"DF8121", "FFFF", nullptr, 18, nullptr, HEX, 0},
    {"DF8122", "FFFD", nullptr, 17, nullptr, HEX, 0},
    {"DF8123", "", nullptr, 5, nullptr, MONEY, 6},
    {"DF8124", "", b_DF8124, 0, nullptr, MONEY, 6},
    {"DF8126", "FFF5", nullptr, 7, "50.00", MONEY, 6},
    {"DFEE34", "FFF1", b_cless_limit, 0, "9999.99", MONEY, 6},
    {"DFEE35", "FFF4", b_DFEE35, 0, nullptr, HEX, 0},
    {"DFEE36", "", nullptr, 7, "50.00", MONEY, 6},
    {"DFEE54", "FFE9", b_DFEE54, 0, nullptr, HEX, 0},
    {"DFEE59", "FFEA", b_DFEE59, 0, nullptr, HEX, 0},
    {"", "", nullptr, 0, nullptr, 0, 0},
};

// Apart from the group number and the AID the values are constants. This table is loaded as
// contactless, so DFEE53 is "02" here.
const Row cless_aid[] = {
    {"DFEE2D", "FFE4", b_group_num, 0, nullptr, HEX, 0},
    {"9F06", "", b_9F06, 0, nullptr, HEX, 0},
    {"DFEE2E", "FFE5", nullptr, 0, "10", HEX, 0},
    {"DFEE4B", "FFE1", nullptr, 0, "01", HEX, 0},
    {"DFEE4D", "FFE3", b_DFEE4D, 0, nullptr, HEX, 0},
    {"DFEE53", "FFE8", b_DFEE53, 0, nullptr, HEX, 0},
    {"", "", nullptr, 0, nullptr, 0, 0},
};

// These fields describe the terminal, not an application. The table walk reads them under the
// empty key on the contact side even for a contactless AID; a field not listed is read under the
// AID and the load's own interface.
bool terminal_wide(uint64_t field) {
    switch (field) {
    case 2:
    case 3:
    case 4:
    case 8:
    case 9:
    case 10:
    case 31:
        return true;
    default:
        return false;
    }
}

// One TLV of a row's value; NULL with the TLV function's error.
uint8_t *build_tlv(const Row &r, const std::string &name, const std::string &value, size_t *n, char *e,
                   size_t elen) {
    switch (r.type) {
    case BIN:
        return neo_tlv_build_tlv_bin(name.c_str(), reinterpret_cast<const uint8_t *>(value.data()),
                                     value.size(), n, e, elen);
    case HEX:
        return neo_tlv_build_tlv_hex(name.c_str(), value.c_str(), n, e, elen);
    case NUM:
        // The base is fixed at 10 so that a leading zero, as in the default "02", is not taken for
        // octal.
        return neo_tlv_build_tlv_num(name.c_str(), std::strtoull(value.c_str(), nullptr, 10), r.width, n, e,
                                     elen);
    case MONEY:
        return neo_tlv_build_tlv_money(name.c_str(), value.c_str(), r.width, n, e, elen);
    default:
        std::snprintf(e, elen, "Invalid TLV data type");
        return nullptr;
    }
}

} // namespace

// Walks the table of the given type row by row, turning each value into a TLV and appending it.
// The first row that fails discards all that was built, and the error starts with the tag's name.
// Length and count are zeroed at the start and set only on success. Both pointers may be null.
extern "C" uint8_t *neo_load_table(QD_t *h, const char *aid, uint8_t group, int type, size_t *outlen,
                                   size_t *count, char *err, size_t errlen) {
    static const Row *const tables[] = {msr_contact, msr_cless,  contact_default, contact_aid, cless_default,
                                        cless_mc,    cless_amex, cless_disc,      cless_aid};
    if (outlen != nullptr) {
        *outlen = 0;
    }
    if (count != nullptr) {
        *count = 0;
    }
    // Must come before the table is picked, since type - 1 is used as the index into the nine
    // tables.
    if (type < 1 || type > 9) {
        put_err(err, errlen, "Invalid/Unknown load type requested");
        return nullptr;
    }
    // The table is this call's own: two readers may load at once on two
    // loop threads.
    const Row *table = tables[type - 1];
    neo_data_t *d = neo_data(h);
    // Types 1 to 4 are handled as contact and 5 to 9 as contactless; this decides which side the
    // AID's fields are read from. Without driver data the protocol is 0, so the regular tags are
    // used, not the NEO1 ones.
    Ctx c{h, aid, group, type >= 5 ? 1 : 0, d != nullptr ? d->protocol : 0u, d != nullptr ? d->model : 0u};
    const QD_load_t *l = load_of(c);
    Q_buf_t *out = Q_buf_create(256);
    size_t n_tlvs = 0;
    for (const Row *r = table; r->tag[0] != '\0'; ++r) {
        std::string name = c.protocol == NEO_PROTO_NEO1 && r->neo1_tag[0] != '\0' ? r->neo1_tag : r->tag;
        std::string value, e;
        // False means a hard error. A builder with nothing to send returns true and leaves value
        // empty, which lets the next sources have their turn.
        if (r->build != nullptr && !r->build(c, value, e)) {
            Q_buf_destroy(out);
            put_err(err, errlen, name + ": " + e);
            return nullptr;
        }
        // The field is consulted only if the builder gave nothing. For 5F36, which has no builder,
        // field 4 is read here, and if that is empty too the default "02" applies below.
        if (value.empty() && r->field != 0) {
            const char *v = nullptr;
            if (l != nullptr) {
                v = terminal_wide(r->field)
                        ? QD_load_get_emvfield_exact_iface(l, "", r->field, false)
                        : QD_load_get_emvfield_exact_iface(l, aid_key(c).c_str(), r->field, c.iface == 1);
            }
            value = v != nullptr ? v : "";
        }
        if (value.empty() && r->def != nullptr) {
            value = r->def;
        }
        // A row without a value is left out, not sent with length zero. It does not count towards
        // n_tlvs either.
        if (value.empty()) {
            QD_dev_log(h, QD_LOG_DEBUG, "    %s: Skipping", name.c_str());
            continue;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "    %s: %s", name.c_str(), value.c_str());
        size_t n = 0;
        char te[128] = "";
        uint8_t *tlv = build_tlv(*r, name, value, &n, te, sizeof te);
        if (tlv == nullptr) {
            Q_buf_destroy(out);
            put_err(err, errlen, name + ": " + te);
            return nullptr;
        }
        Q_buf_add(out, tlv, n);
        Q_free(tlv);
        ++n_tlvs;
    }
    // If all rows were skipped the load would be empty, which is reported as an error and not
    // returned as a zero-length success.
    if (Q_buf_len(out) == 0) {
        Q_buf_destroy(out);
        put_err(err, errlen, "No data to load");
        return nullptr;
    }
    size_t len = 0;
    // Detaching takes the bytes out of the buffer, so destroying the buffer afterwards does not
    // free them. They now belong to the caller.
    uint8_t *bytes = reinterpret_cast<uint8_t *>(Q_buf_detach(out, &len));
    Q_buf_destroy(out);
    if (outlen != nullptr) {
        *outlen = len;
    }
    if (count != nullptr) {
        *count = n_tlvs;
    }
    return bytes;
}
