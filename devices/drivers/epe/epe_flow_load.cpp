// The EPE load: writes the host's EMV parameters into the terminal's
// payment application as its configuration files (the CA public keys, the
// EMV configuration edited from the terminal's own copy, the card ranges
// that tie every card number to the data-encryption key), stamps the load
// identifier into the configuration so the open can tell a loaded
// terminal, and replaces the factory background picture by ours.
#include "epe/epe_flows_int.h"

#include <corlane/buf.h>
#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/list.h>
#include <corlane/text.h>
#include <corlane/time.h>
#include <corlane/xml.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// The array is declared without a size, so sizeof cannot be used on it here and the length has to
// come from the second symbol.
extern const uint8_t dev_res_terminal_logo_320x240[];
extern const size_t dev_res_terminal_logo_320x240_len;
}

namespace {

// The states of the load machine and of its load-image part (no id used twice across the two).
#define EPE_LOAD_STATES(S)                                                                                   \
    S(CLEAR, 1)                                                                                              \
    S(CAPK_SEND, 2)                                                                                          \
    S(CAPK_RECEIVE, 3)                                                                                       \
    S(CONF_READ, 4)                                                                                          \
    S(CONF_SEND, 5)                                                                                          \
    S(CONF_RECEIVE, 6)                                                                                       \
    S(RANGES_SEND, 7)                                                                                        \
    S(RANGES_RECEIVE, 8)                                                                                     \
    S(IMAGE, 9)                                                                                              \
    S(IMAGE_READ, 10)                                                                                        \
    S(IMAGE_CHECK, 11)                                                                                       \
    S(IMAGE_UPLOAD, 12)
// One name table serves both machines, as flow_load hands epe_load::name to each. IMAGE is used
// twice on purpose: as the state in the load machine and as the id of the nested machine.
Q_SM_STATES(epe_load, EPE_LOAD_STATES)
#undef EPE_LOAD_STATES

// The CRC-32 of the picture a terminal shows from the factory.
constexpr uint32_t factory_background_crc = 0xE316B604u;

// The reply limit for the files sent through put, one minute. The picture goes through
// flow_upload_file and has that flow's EPE_REPLY_MS instead.
constexpr uint64_t file_put_ms = 60000;

// Interfaces of the tag rows.  Not the QD_INTERFACE_ bits: a row names the
// load data's side of an AID (1 contact, 2 contactless, as QD_load_get_aids
// numbers them), the terminal, or both sides.
enum : int { IF_TERMINAL = 0, IF_CONTACT = 1, IF_CLESS = 2, IF_BOTH = 3 };

// Masks over the brand bits QD_icc_brand returns. ALL_BUT_4 clears bit 0x04, and ALL_BUT_16_64
// clears 0x10 and 0x40 together: 0x7FFFFFFF less 0x50 is 0x7FFFFFAF.
constexpr uint32_t ALL = 0x7FFFFFFFu, ALL_BUT_4 = 0x7FFFFFFBu, ALL_BUT_16_64 = 0x7FFFFFAFu;

// Row generators: binary output, hex-encoded into the file.
enum Gen : int {
    // Must stay distinct from the real generators: row_value reads it as a sign to write the row's
    // fixed text.
    G_NONE = 0,
    G_EQ05,
    G_DF811B,
    G_DF8118,
    G_DF8119,
    G_DF8124,
    G_9F33,
    G_9F66,
    G_9F6D,
    G_9F6E,
    G_JCB,
    G_9F1D,
};

// One tag to write and where its value comes from. row_value tries field first, then gen, and uses
// def alone when neither is set. A tag may have several rows, told apart by iface and brands: EQ42
// is "40" for brand 16, "04" for most others and absent for brand 64.
struct TagRow {
    const char *tag;
    int iface;
    // A mask tested against the AID's brand in add_apps. Terminal rows are chosen by iface alone,
    // so their mask is not looked at.
    uint32_t brands;
    uint64_t field; // 0 none
    Gen gen;
    // With a field, this stands in for a missing load value and goes through the same conversion,
    // so amount rows hold "50.00" and not BCD digits. Where it is null and the load has no value,
    // the tag is left out, as with EQ02 for contact.
    const char *def; // nullptr none
};

// clang-format off
const TagRow load_tags[] = {
    {"9F1A", IF_TERMINAL, ALL, 2, G_NONE, "0840"},
    {"5F2A", IF_TERMINAL, ALL, 3, G_NONE, "0840"},
    {"5F36", IF_TERMINAL, ALL, 4, G_NONE, "02"},
    {"EQ44", IF_TERMINAL, ALL, 0, G_NONE, "01"},
    {"9F1B", IF_CONTACT, ALL, 5, G_NONE, "0.00"},
    {"EQ01", IF_CONTACT, ALL, 12, G_NONE, nullptr},
    {"EQ02", IF_CONTACT, ALL, 11, G_NONE, nullptr},
    {"EQ02", IF_CLESS, ALL, 11, G_NONE, "9F0802"},
    {"EQ05", IF_CONTACT, ALL, 0, G_EQ05, nullptr},
    {"EQ05", IF_CLESS, ALL, 0, G_EQ05, nullptr},
    {"EQ31", IF_CLESS, ALL_BUT_4, 6, G_NONE, "9999.99"},
    {"EQ32", IF_CLESS, ALL_BUT_4, 5, G_NONE, "0.00"},
    {"EQ33", IF_CLESS, ALL_BUT_4, 7, G_NONE, "50.00"},
    {"EQ37", IF_BOTH, ALL, 29, G_NONE, "false"},
    {"9F33", IF_CLESS, ALL, 0, G_9F33, nullptr},
    {"9F35", IF_CLESS, ALL, 8, G_NONE, "22"},
    {"9F40", IF_CLESS, ALL, 10, G_NONE, "F000F0F001"},
    {"EQ03", IF_CLESS, ALL, 0, G_NONE, "BFFE5C"},
    {"EQ34", IF_CLESS, 4, 0, G_NONE, "01"},
    {"9F66", IF_CLESS, 2 | 32 | 64, 0, G_9F66, nullptr},
    {"9F6D", IF_CLESS, 16, 0, G_9F6D, nullptr},
    {"9F6E", IF_CLESS, 16, 0, G_9F6E, nullptr},
    {"EQ42", IF_CLESS, ALL_BUT_16_64, 0, G_NONE, "04"},
    {"EQ42", IF_CLESS, 16, 0, G_NONE, "40"},
    {"EQ44", IF_CLESS, ALL, 0, G_NONE, "01"},
    {"DFD51D", IF_CLESS, 128, 0, G_JCB, nullptr},
    {"9F1D", IF_CLESS, 4, 0, G_9F1D, nullptr},
    {"9F6D", IF_CLESS, 4, 26, G_NONE, "0001"},
    {"DF811A", IF_CLESS, 4, 25, G_NONE, "9F6A04"},
    {"DF811B", IF_CLESS, 4, 0, G_DF811B, nullptr},
    {"DF8118", IF_CLESS, 4, 0, G_DF8118, nullptr},
    {"DF8119", IF_CLESS, 4, 0, G_DF8119, nullptr},
    {"DF812C", IF_CLESS, 4, 0, G_NONE, "00"},
    {"DF8123", IF_CLESS, 4, 5, G_NONE, "0.00"},
    {"DF8124", IF_CLESS, 4, 0, G_DF8124, nullptr},
    {"DF8125", IF_CLESS, 4, 6, G_NONE, "9999.99"},
    {"DF8126", IF_CLESS, 4, 7, G_NONE, "50.00"},
    {"9F09", IF_CLESS, 256, 20, G_NONE, "0002"},
    {"9F58", IF_CLESS, 256, 21, G_NONE, "03"},
    {"9F59", IF_CLESS, 256, 22, G_NONE, "DC8700"},
    {"9F5D", IF_CLESS, 256, 23, G_NONE, "000000005000"},
    {"9F5E", IF_CLESS, 256, 24, G_NONE, "E000"},
};
// clang-format on

std::string text(const char *s) {
    // Building a std::string from a null pointer is undefined, so results of the C calls pass
    // through here first.
    return s != nullptr ? s : "";
}

// The load is borrowed from the handle and may be null, so callers test it before they pass it on.
const QD_load_t *load_of(QD_t *h) {
    return h->load;
}

// A field of the load for a key (AID, or "" for the terminal) and interface.
std::string field(QD_t *h, const char *key, uint64_t f, int iface) {
    // Without a load each field reads as empty, and the rows fall back to their defaults. The
    // terminal and contact interfaces both ask for the contact side. Field 7 has a lookup of its
    // own; the other fields share the general one.
    const QD_load_t *l = load_of(h);
    if (l == nullptr) {
        return "";
    }
    bool cless = iface == IF_CLESS;
    return text(f == 7 ? QD_load_get_emvfield_exact_iface(l, key, f, cless)
                       : QD_load_get_emvfield(l, key, f, cless));
}

// Decimals of amounts: the currency exponent when it is one hex byte other
// than zero, else 2.
unsigned currency_exponent(QD_t *h, const char *key, int iface) {
    std::string e = field(h, key, 4, iface);
    // The size test comes first because the two character tests index the string. The casts are
    // needed since isxdigit must not get a negative char.
    if (e.size() != 2 || !isxdigit(static_cast<unsigned char>(e[0])) ||
        !isxdigit(static_cast<unsigned char>(e[1]))) {
        return 2;
    }
    // "03" gives 3 decimals, while "00" gives 2, the same as a missing field.
    unsigned v = static_cast<unsigned>(std::strtoul(e.c_str(), nullptr, 16));
    return v != 0 ? v : 2;
}

// A decimal amount ("12.5") as 12 BCD digits in minor units; a negative or
// unreadable amount counts as 0.
std::string amount_bcd(const std::string &value, unsigned exp) {
    // For "12.5" and 2 decimals, whole is "12" and frac "5" is padded to "50", so the digits
    // "1250" become "000000001250". The default "9999.99" becomes "000000999999".
    std::string s = value;
    bool negative = !s.empty() && s[0] == '-';
    if (negative || (!s.empty() && s[0] == '+')) {
        s.erase(0, 1);
    }
    std::string whole = s, frac;
    if (size_t dot = s.find('.'); dot != std::string::npos) {
        whole = s.substr(0, dot);
        frac = s.substr(dot + 1);
    }
    // Surplus decimals are cut, not rounded: "1.239" counts as 123 with two decimals. The cut also
    // keeps the pad length below from going negative.
    frac = frac.substr(0, exp);
    frac.append(exp - frac.size(), '0');
    std::string digits = whole + frac;
    uint64_t v = 0;
    for (char c : digits) {
        // The limit is tested before the multiplication: at most 99999999999 times 10 plus 9 is
        // 999999999999, the largest 12-digit value, so v cannot overflow. A thirteenth significant
        // digit makes the amount 0, and so does a stray character, such as the second dot in
        // "1.2.3".
        if (c < '0' || c > '9' || v > 99999999999ull) {
            v = 0;
            break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (negative || v > 999999999999ull) {
        v = 0;
    }
    char out[16];
    std::snprintf(out, sizeof out, "%012llu", static_cast<unsigned long long>(v));
    return out;
}

// The value a row with a field writes for a key and interface.
std::string tag_value(QD_t *h, const char *key, uint64_t f, int iface, const char *def) {
    // The default is put in before the conversions, so load values and defaults come out in the
    // same form.
    std::string v = field(h, key, f, iface);
    if (v.empty()) {
        v = text(def);
    }
    // These two fields are flags: whatever Q_str_istrue accepts is written as "01", the rest,
    // including an empty value, as "00".
    if (f == 19 || f == 29) {
        return Q_str_istrue(v.c_str()) ? "01" : "00";
    }
    // The amount fields come out as 12 digits even when empty, because amount_bcd turns an empty
    // text into zeros. Such a row is therefore not dropped by add_tag.
    if (f == 5 || f == 6 || f == 14 || f == 7) {
        return amount_bcd(v, currency_exponent(h, key, iface));
    }
    // Hex values need whole bytes, so an odd digit count gets a leading zero: a country code "840"
    // becomes "0840".
    if (v.size() % 2 != 0) {
        v.insert(0, "0");
    }
    return v;
}

// Two hex digits for each byte and one place for the terminator size the work buffer. The caller
// keeps b and still has to destroy it; an empty b gives "".
std::string hex_of(Q_buf_t *b) {
    Q_buf_t *h = Q_buf_create(Q_buf_len(b) * 2 + 1);
    Q_buf_add_as_hex(h, Q_buf_data(b), Q_buf_len(b));
    std::string out(Q_buf_str(h), Q_buf_len(h));
    Q_buf_destroy(h);
    return out;
}

// The CVM byte of the above-limit (DF8118) or below-limit (DF8119)
// capabilities.
uint8_t cvm_byte(QD_t *h, const char *aid, bool above) {
    // The byte comes from the first source that has one: the generated above or below
    // capabilities, then field 9 of the contactless side, then 0xF8.
    char a[16] = "", b[16] = "";
    std::string caps;
    if (QD_icc_gen_mc_termcaps_above_below(h, aid, a, sizeof a, b, sizeof b)) {
        caps = above ? a : b;
    }
    // Fewer than four digits have no second byte. This covers a failed generator as well as one
    // that succeeded with a short text.
    if (caps.size() < 4) {
        caps = field(h, aid, 9, IF_CLESS);
    }
    if (caps.size() < 4) {
        return 0xF8;
    }
    // Takes the second byte of the capabilities: "E0F8C8" gives 0xF8.
    return static_cast<uint8_t>(std::strtoul(caps.substr(2, 2).c_str(), nullptr, 16));
}

// What a generator row writes; "" when the generator gives nothing.
std::string generate(QD_t *h, Gen g, const char *aid, int iface) {
    // The cases fill b with binary and the end of the function turns it into hex. The results of
    // the QD_icc_gen calls are not tested: a generator that adds nothing leaves b empty, which
    // becomes "" and makes add_tag drop the tag.
    Q_buf_t *b = Q_buf_create(32);
    switch (g) {
    case G_EQ05: {
        // The order of this table is the order in the output. Each default is 5 bytes, so with no
        // load values the tag is 15 bytes: "0000000000FC500C8800FC500C8800".
        static const struct {
            uint64_t field;
            const char *def;
        } tacs[] = {{18, "0000000000"}, {17, "FC500C8800"}, {16, "FC500C8800"}};
        for (const auto &t : tacs) {
            std::string v = field(h, aid, t.field, iface);
            Q_buf_add_hex(b, (v.empty() ? t.def : v.c_str()));
        }
        break;
    }
    case G_DF811B: {
        uint8_t v = 0x80;
        // The parts are separate bits, so adding them works like setting them. For an AID with a
        // contactless side the result is 0x90 if it starts with A0000000042203 and 0xB0 otherwise.
        v += strncasecmp(aid, "A0000000042203", 14) == 0 ? 0x10 : 0x30;
        if (load_of(h) == nullptr || !QD_load_has_cless(load_of(h), aid)) {
            v += 0x40;
        }
        Q_buf_add_byte(b, v);
        break;
    }
    case G_DF8118:
        // Bit 0x08 is "No CVM" in the second byte of the terminal capabilities. It is removed
        // above the limit, while the case below keeps just that bit. From 0xF8 the two tags get F0
        // and 08.
        Q_buf_add_byte(b, static_cast<uint8_t>(cvm_byte(h, aid, true) & ~0x08));
        break;
    case G_DF8119:
        Q_buf_add_byte(b, static_cast<uint8_t>(cvm_byte(h, aid, false) & 0x08));
        break;
    case G_DF8124: {
        char def[16] = "";
        // The library picks both the load field that holds this limit and the default to use when
        // the field is empty.
        int f = QD_icc_get_nodcvm_cless_limit(h, aid, def, sizeof def);
        // This case returns early, so it has to release b itself.
        Q_buf_destroy(b);
        return tag_value(h, aid, static_cast<uint64_t>(f), IF_CLESS, def);
    }
    case G_9F33:
        QD_icc_gen_cless_9F33_bin(h, aid, b);
        break;
    case G_9F66:
        QD_icc_gen_9F66(h, aid, b);
        break;
    case G_9F6D:
        QD_icc_gen_amex_9F6D(h, aid, b);
        break;
    case G_9F6E:
        QD_icc_gen_amex_9F6E(h, aid, b);
        break;
    case G_JCB:
        QD_icc_gen_9F53_JCB(h, aid, b);
        break;
    case G_9F1D:
        QD_icc_gen_mc_9F1D_bin(h, aid, b);
        break;
    case G_NONE:
        break;
    }
    std::string out = hex_of(b);
    Q_buf_destroy(b);
    return out;
}

// The value of a tag row for an AID ("" for the terminal) on an interface.
std::string row_value(QD_t *h, const TagRow &r, const char *key, int iface) {
    // The field wins over the generator, and the generator over the fixed text; a row is expected
    // to set just one of the first two.
    if (r.field != 0) {
        return tag_value(h, key, r.field, iface, r.def);
    }
    if (r.gen != G_NONE) {
        return generate(h, r.gen, key, iface);
    }
    return text(r.def);
}

// A "Tag" child; a row that gives no value is left out.
void add_tag(Q_xml_node_t *parent, const char *name, const std::string &value) {
    if (value.empty()) {
        return;
    }
    Q_xml_node_t *t = Q_xml_node_add_child(parent, "Tag", nullptr);
    Q_xml_node_insert_attribute(t, "name", name);
    Q_xml_node_insert_attribute(t, "value", value.c_str());
}

// The file text our writer makes of a document: the file ends in a line
// feed.
std::string file_text(const Q_xml_doc_t *doc) {
    // The written text is on the heap and belongs to this function, so it is copied before it is
    // freed.
    char *x = Q_xml_write(doc, Q_XML_WRITE_DECLARATION | Q_XML_WRITE_INDENT);
    std::string out = text(x) + "\n";
    Q_free(x);
    return out;
}

// Starts the upload only. The state after it must collect the reply with put_response before
// another file is sent.
int put(QD_t *h, uint64_t *next, const char *path, const std::string &body, const char *descr) {
    return epe::sent(QD_epe_send_file_put_raw(h, next, path, body.data(), body.size(), file_put_ms, descr));
}

// Gives the receive's own status while there is no complete reply, and Q_SM_ERROR for a complete
// reply the terminal answered with a refusal. The result and the check are taken from r before it
// is cleaned.
int put_response(QD_t *h, uint64_t *next, const char *descr, const char *failure) {
    QD_epe_response_t r = QD_epe_receive(h, next, true, descr);
    int out = epe::sent(r.result);
    if (r.result == EPE_SENT && !epe::response_ok(r)) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "%s", failure);
        out = Q_SM_ERROR;
    }
    QD_epe_response_clean(&r);
    return out;
}

// ---- EMV_CAPK.XML ----

std::vector<std::string> strings(Q_list_str_t *l) {
    // Takes over the list and destroys it, so the caller must not use it afterwards. A null list
    // gives an empty vector, which lets the loops over the result do without a test.
    std::vector<std::string> out;
    for (size_t i = 0; l != nullptr && i < Q_list_str_count(l); ++i) {
        out.emplace_back(Q_list_str_get(l, i));
    }
    Q_list_str_destroy(l);
    return out;
}

// Builds the key file from nothing but the load, so keys the terminal held before and the load no
// longer names are gone after the upload. Without a load the list is empty.
int capk_send(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    const QD_load_t *l = load_of(h);
    Q_tm_t tm{};
    Q_time_tolocal(Q_time(), &tm);
    // The terminal needs an expiry; the host's keys are retired by reloads.
    char expires[16];
    // The year is ten years ahead in two digits: 2024 gives 34, and 2095 wraps to 05. The
    // remainders also hold each part to two digits, which the buffer relies on.
    std::snprintf(expires, sizeof expires, "%02d%02d%02d", (tm.year % 100 + 10) % 100, tm.month % 100,
                  tm.day % 100);
    Q_xml_doc_t *doc = Q_xml_create_doc("EMVTables");
    Q_xml_node_t *list = Q_xml_node_add_child(Q_xml_doc_root(doc), "PKList", nullptr);
    for (const std::string &rid : strings(l != nullptr ? QD_load_capks_rids(l) : nullptr)) {
        // This call gets l untested: when l is null the outer list is empty and the loop body does
        // not run.
        for (const std::string &idx : strings(QD_loaddata_capk_key_indexes(l, rid.c_str()))) {
            std::string modulus = text(QD_load_capk_modulus(l, rid.c_str(), idx.c_str()));
            std::string exp = text(QD_load_capk_exponent(l, rid.c_str(), idx.c_str()));
            // The exponent 65537 is written in the short form "01"; other exponents go out as the
            // load has them.
            if (strcasecmp(exp.c_str(), "010001") == 0) {
                exp = "01";
            }
            Q_xml_node_t *pk = Q_xml_node_add_child(list, "PK", nullptr);
            Q_xml_node_insert_attribute(pk, "RID", rid.c_str());
            Q_xml_node_insert_attribute(pk, "Index", idx.c_str());
            Q_xml_node_insert_attribute(pk, "Exponent", exp.c_str());
            // The length is in bytes while the modulus is hex text: 256 digits give 128. An odd
            // count is rounded up, so 255 digits also give 128.
            Q_xml_node_insert_attribute(pk, "Keylen", std::to_string((modulus.size() + 1) / 2).c_str());
            Q_xml_node_insert_attribute(pk, "Expdate", expires);
            Q_xml_node_insert_attribute(pk, "Hash", QD_load_capk_checksum(l, rid.c_str(), idx.c_str()));
            Q_xml_node_insert_attribute(pk, "Key", modulus.c_str());
        }
    }
    std::string body = file_text(doc);
    Q_xml_doc_destroy(doc);
    return put(h, next, "pinpad/files/EMV_CAPK.XML", body, "load EMV capk");
}

int capk_receive(void *d, uint64_t *next) {
    return put_response(epe::dev(d), next, "load EMV capk response", "failed to update EMV capk file");
}

// ---- EMV_CONF.XML ----

bool conf_read_pre(void *d, int *, uint64_t *) {
    // The terminal's own file is read first because edit_conf changes just parts of it; what it
    // does not touch goes back as it came.
    epe::prepare_read(epe::dev(d), "pinpad/files/EMV_CONF.XML");
    return true;
}

// The first element the path finds, the others removed (and its children
// too when empty is set); NULL with the error logged when there is none.
Q_xml_node_t *prepare(QD_t *h, Q_xml_doc_t *doc, const char *path, bool empty) {
    std::vector<Q_xml_node_t *> found = epe::find_all(doc, path);
    if (found.empty()) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "emv load failure: couldn't find %s", path);
        return nullptr;
    }
    // Duplicates are removed so the entries added later go into the one element that is left.
    for (size_t i = 1; i < found.size(); ++i) {
        Q_xml_node_remove(found[i]);
    }
    // Emptying drops what an earlier load wrote, which would otherwise pile up with each reload.
    if (empty) {
        Q_xml_node_remove_children(found[0]);
    }
    return found[0];
}

// The child element of that name, added when missing.
Q_xml_node_t *child(Q_xml_node_t *parent, const char *name) {
    // A null parent gives null instead of a failure, so calls can be nested. The set_attr at the
    // end of such a chain turns the null into one error.
    Q_xml_node_t *c = parent != nullptr ? Q_xml_node_child(parent, name) : nullptr;
    return c != nullptr || parent == nullptr ? c : Q_xml_node_add_child(parent, name, nullptr);
}

// An event of the payment application and the comma-separated list of variables it is to report.
struct Event {
    const char *name;
    const char *vars;
};

// A macro, so that two rows of events can share the list as a literal. The pieces join into one
// string with nothing between them: "Emv.Tag." and "50," make "Emv.Tag.50,". A new piece must
// therefore bring its own comma.
#define EPE_EMV_VARS                                                                                         \
    "Emv.Status,ksn,encryptedpin,pinstatus,E2EEncType,E2EEncryptionStatus,DUKPTP2P.KSN,Emv.Tag.4F,Emv.Tag."  \
    "50,"                                                                                                    \
    "Emv.Tag.57,Emv.Tag.Encrypted.57,Emv.Tag.5A,Emv.Tag.Encrypted.5A,Emv.Tag.82,Emv.Tag.84,Emv.Tag.95,"      \
    "Emv.Tag.99,Emv.Tag.9A,Emv.Tag.9B,Emv.Tag.9C,Emv.Tag.5F20,Emv.Tag.5F24,Emv.Tag.5F25,Emv.Tag.5F2A,"       \
    "Emv.Tag.5F2D,Emv.Tag.5F34,Emv.Tag.9F02,Emv.Tag.9F03,Emv.Tag.9F06,Emv.Tag.9F07,Emv.Tag.9F09,Emv.Tag."    \
    "9F10,"                                                                                                  \
    "Emv.Tag.9F12,Emv.Tag.9F13,Emv.Tag.9F1A,Emv.Tag.9F1C,Emv.Tag.9F1E,Emv.Tag.9F20,Emv.Tag.9F21,Emv.Tag."    \
    "9F26,"                                                                                                  \
    "Emv.Tag.9F27,Emv.Tag.9F33,Emv.Tag.9F34,Emv.Tag.9F35,Emv.Tag.9F36,Emv.Tag.9F37,Emv.Tag.9F39,Emv.Tag."    \
    "9F40,"                                                                                                  \
    "Emv.Tag.9F41,Emv.Tag.9F4D,Emv.Tag.9F4F,Emv.Tag.9F53,Emv.Tag.9F5B,Emv.Tag.9F66,Emv.Tag.9F6E,Emv.Tag."    \
    "EQ26,"                                                                                                  \
    "Emv.Tag.EQ07,Emv.Tag.EQ37"

// The variables the payment application reports with each of its events.
const Event events[] = {
    {"StartEmv", "Emv.Status,E2EEncType,E2EEncryptionStatus,DUKPTP2P.KSN"},
    {"ContinueEmv", EPE_EMV_VARS},
    {"CLEMV", EPE_EMV_VARS},
    {"CompleteEmv", "Emv.Status,Emv.Tag.8A,Emv.Tag.95,Emv.Tag.99,Emv.Tag.9B,Emv.Tag.9F10,Emv.Tag.9F13,"
                    "Emv.Tag.9F26,Emv.Tag.9F27,Emv.Tag.9F34,Emv.Tag.9F36,Emv.Tag.9F37,Emv.Tag.9F39,"
                    "Emv.Tag.9F4D,Emv.Tag.9F4F,Emv.Tag.9F5B"},
    {"MSR", "Emv.Status,swipestatus,Track1Data,Track2Data,encTrack1Data,encTrack2Data,E2EEncType,"
            "E2EEncryptionStatus,DUKPTP2P.KSN"},
};

// Updates the terminal's event list in place. An event is found by its Name without regard to case
// and added when missing; events the table does not name keep their variables.
void set_events(Q_xml_node_t *responses) {
    for (const Event &e : events) {
        Q_xml_node_t *found = nullptr;
        // The null name accepts a child of any element name, so the Name attribute alone decides.
        // The search stops at the first match.
        for (Q_xml_node_t *c = Q_xml_node_child(responses, nullptr); c != nullptr && found == nullptr;
             c = Q_xml_node_next_element(c, nullptr)) {
            const char *name = Q_xml_node_attribute(c, "Name");
            if (name != nullptr && strcasecmp(name, e.name) == 0) {
                found = c;
            }
        }
        if (found == nullptr) {
            found = Q_xml_node_add_child(responses, "Event", nullptr);
            Q_xml_node_insert_attribute(found, "Name", e.name);
        }
        // The old list is removed first, so it cannot remain beside the new one.
        Q_xml_node_remove_attribute(found, "Variables");
        Q_xml_node_insert_attribute(found, "Variables", e.vars);
    }
}

// Replaces the attribute rather than adding a second one. False for a null node lets edit_conf
// check a whole chain of child calls in one place.
bool set_attr(Q_xml_node_t *n, const char *name, const char *value) {
    if (n == nullptr) {
        return false;
    }
    Q_xml_node_remove_attribute(n, name);
    return Q_xml_node_insert_attribute(n, name, value);
}

// The contact and contactless applications of every RID, in the load's
// order.
std::vector<std::string> aids(QD_t *h, int iface) {
    std::vector<std::string> out;
    const QD_load_t *l = load_of(h);
    for (const std::string &rid : strings(l != nullptr ? QD_load_get_rids(l) : nullptr)) {
        // The list numbers are 1 for contact and 2 for contactless. An application present on both
        // sides is returned by either call and gets its own element for each.
        for (const std::string &aid : strings(QD_load_get_aids(l, rid.c_str(), iface == IF_CLESS ? 2 : 1))) {
            out.push_back(aid);
        }
    }
    return out;
}

// Used when the load has no field 20. The values have an even digit count, so tag_value leaves
// them unchanged.
const char *supported_version(uint32_t brand) {
    return brand == 4 ? "0002" : brand == 128 ? "0200" : brand == 2 ? "008C" : "0001";
}

// Brands without a case of their own, such as 16 and 256, get 00. This is the contactless value
// only; add_apps works out the contact one from field 19.
uint8_t cless_control(uint32_t brand) {
    switch (brand) {
    case 32:
        return 0x01;
    case 64:
        return 0x03;
    case 128:
        return 0x7B;
    case 2:
        return 0x03;
    case 4:
        return 0xA0;
    default:
        return 0x00;
    }
}

// Null means the brand has no kernel to name, and add_apps then leaves the Kernel attribute out.
// The ids are hex text, as "F1" shows.
const char *cless_kernel(uint32_t brand) {
    switch (brand) {
    case 32:
        return "06";
    case 128:
        return "05";
    case 256:
        return "F1";
    case 64:
        return "07";
    case 4:
        return "02";
    case 16:
        return "04";
    case 2:
        return "03";
    default:
        return nullptr;
    }
}

// Adds one element for each application of the interface, with its tags below it. The contact and
// contactless calls append to the same list, so this must not clear it.
void add_apps(QD_t *h, Q_xml_node_t *list, int iface) {
    for (const std::string &aid : aids(h, iface)) {
        uint32_t brand = QD_icc_brand(aid.c_str());
        // A contactless entry needs contactless data in the load, and brand 512 gets none. Contact
        // applications are not filtered.
        if (iface == IF_CLESS &&
            (load_of(h) == nullptr || !QD_load_has_cless(load_of(h), aid.c_str()) || brand == 512)) {
            continue;
        }
        Q_xml_node_t *app = Q_xml_node_add_child(list, iface == IF_CLESS ? "CLAPP" : "APP", nullptr);
        Q_xml_node_insert_attribute(app, "AID", aid.c_str());
        Q_xml_node_insert_attribute(app, "SupportedVersions",
                                    tag_value(h, aid.c_str(), 20, iface, supported_version(brand)).c_str());
        Q_xml_node_insert_attribute(app, "ADT",
                                    "06DF620102205F560103035F5501020200420103039F0C0103049F2401002300");
        uint8_t control = 0;
        if (iface == IF_CONTACT) {
            std::string partial = field(h, aid.c_str(), 19, iface);
            // A missing field 19 counts like a true one and gives 04; only a value that is present
            // and not true gives 05.
            control = !partial.empty() && !Q_str_istrue(partial.c_str()) ? 0x05 : 0x04;
        } else {
            control = cless_control(brand);
        }
        char c[4];
        std::snprintf(c, sizeof c, "%02X", control);
        Q_xml_node_insert_attribute(app, "Control", c);
        if (const char *k = iface == IF_CLESS ? cless_kernel(brand) : nullptr) {
            Q_xml_node_insert_attribute(app, "Kernel", k);
        }
        for (const TagRow &r : load_tags) {
            // A row needs a matching side and a shared brand bit. For contactless brand 4, EQ34 is
            // written while EQ31 is not, as its mask leaves out bit 4; DF8125 carries the same
            // load field instead. A brand of 0 would match no row, not even one with ALL.
            if ((r.iface == iface || r.iface == IF_BOTH) && (r.brands & brand) != 0) {
                add_tag(app, r.tag, row_value(h, r, aid.c_str(), iface));
            }
        }
    }
}

// Indexed by the first character of field 30 less '1', so the order matters and the range test in
// edit_conf must match the number of entries.
const char *const approvals[] = {"2-03804-1-1C-ULVS-0217-4.3.e", "2-03804-1-2C-ULVS-0217-4.3.e",
                                 "2-03804-1-3C-ULVS-0217-4.3.e", "2-03804-1-4C-ULVS-0217-4.3.e"};

// Edits the terminal's configuration; false with the error logged.
bool edit_conf(QD_t *h, Q_xml_doc_t *doc) {
    // find_all returns the nodes as a finished list, so the tree can be changed inside these
    // loops.
    for (Q_xml_node_t *n : epe::find_all(doc, "//*")) {
        Q_xml_node_remove_attribute(n, "comment");
    }
    for (Q_xml_node_t *k : epe::find_all(doc, "//CLKernels/Kernel")) {
        const char *id = Q_xml_node_attribute(k, "Id");
        // A kernel without an Id is removed along with the others; only "00" stays.
        if (id == nullptr || strcasecmp(id, "00") != 0) {
            Q_xml_node_remove(k);
        }
    }
    // Each step runs only if the one before found its element, so a missing element logs a single
    // error and the one test of responses covers the four. The first three are emptied and filled
    // again below; EmvResponses keeps its content for set_events.
    Q_xml_node_t *aid_list = prepare(h, doc, "//EMVTables/AIDList", true);
    Q_xml_node_t *tags = aid_list != nullptr ? prepare(h, doc, "//EMVTables/Tags", true) : nullptr;
    Q_xml_node_t *configs =
        tags != nullptr ? prepare(h, doc, "//EMVTables/ApprovedConfigurations", true) : nullptr;
    Q_xml_node_t *responses =
        configs != nullptr ? prepare(h, doc, "//EMVTables/EmvResponses", false) : nullptr;
    if (responses == nullptr) {
        return false;
    }
    // The same field that load_done caches in the handle, so the identifier in the file and the
    // cached one agree after a complete load.
    std::string id = field(h, "", 31, IF_TERMINAL);
    // An identifier node already in the file is reused, so a reload does not add a second one.
    if (Q_xml_node_t *n = epe::conf_loadid_node(doc)) {
        Q_xml_node_set_text(n, id.c_str());
    } else {
        Q_xml_node_t *own = Q_xml_node_add_child(Q_xml_doc_root(doc), "Ordanel", nullptr);
        Q_xml_node_add_child(own, "loadid", id.c_str());
    }
    for (const TagRow &r : load_tags) {
        if (r.iface == IF_TERMINAL) {
            // The empty key asks for terminal-wide values. A missing country code, for example,
            // gives "0840".
            add_tag(tags, r.tag, row_value(h, r, "", IF_TERMINAL));
        }
    }
    std::string config = field(h, "", 30, IF_TERMINAL);
    if (!config.empty()) {
        // Only the first character is used: '3' picks index 2, the approval number with "3C". An
        // empty field passes over this and leaves the approved configurations empty.
        if (config[0] < '1' || config[0] > '4') {
            QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "emv load failure: unsupported config '%s'",
                             config.c_str());
            return false;
        }
        Q_xml_node_t *c = Q_xml_node_add_child(configs, "Configuration", nullptr);
        Q_xml_node_insert_attribute(c, "ApprovalNumber", approvals[config[0] - '1']);
    }
    set_events(responses);
    // This element exists, because the lookups above found others below it.
    Q_xml_node_t *tables = Q_xml_find(doc, nullptr, "//EMVTables");
    Q_xml_node_t *options = child(tables, "Options");
    if (!set_attr(child(options, "CLMSD"), "Enabled", "false")) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "emv load failure: failed to add CLMSD attribute");
        return false;
    }
    if (!set_attr(child(options, "Compat"), "Tag9F33", "Rebuild")) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "emv load failure: failed to add Tag9F33 attribute");
        return false;
    }
    Q_xml_node_t *outcome = child(options, "TreatEMVOutcomeAsFinal");
    // Old child elements are dropped, so the Enabled attribute set below is all that is left to
    // say how outcomes are treated.
    if (outcome != nullptr) {
        Q_xml_node_remove_children(outcome);
    }
    if (!set_attr(outcome, "Enabled", "true")) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "emv load failure: failed to add EMV outcome attribute");
        return false;
    }
    // The applications come after the last step that can fail, contact before contactless.
    add_apps(h, aid_list, IF_CONTACT);
    add_apps(h, aid_list, IF_CLESS);
    return true;
}

// Edits the copy the CONF_READ state fetched and sends it back. If the edit fails nothing is sent,
// so the terminal keeps the configuration it has. The document is released on each way out.
int conf_send(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    Q_xml_doc_t *doc = epe::file_xml(h, "failed to read config");
    if (doc == nullptr) {
        return Q_SM_ERROR;
    }
    if (!edit_conf(h, doc)) {
        Q_xml_doc_destroy(doc);
        return Q_SM_ERROR;
    }
    std::string body = file_text(doc);
    Q_xml_doc_destroy(doc);
    return put(h, next, "pinpad/files/EMV_CONF.XML", body, "load EMV config");
}

int conf_receive(void *d, uint64_t *next) {
    return put_response(epe::dev(d), next, "load EMV config response", "failed to update EMV config file");
}

// ---- CardRanges.xml ----

int ranges_send(void *d, uint64_t *next) {
    // The content is fixed and takes nothing from the load.
    Q_xml_doc_t *doc = Q_xml_create_doc("card_ranges");
    Q_xml_node_t *root = Q_xml_doc_root(doc);
    Q_xml_node_t *key = Q_xml_node_add_child(Q_xml_node_add_child(root, "keys", nullptr), "key", nullptr);
    // The ranges below refer to this id through key_id, so the two must be changed together.
    Q_xml_node_insert_attribute(key, "id", "1");
    Q_xml_node_insert_attribute(key, "type", "EquinoxDUKPT-DEK");
    Q_xml_node_insert_attribute(key, "cvv", "encrypted");
    Q_xml_node_add_child(key, "DukptSlotId", "4");
    Q_xml_node_add_child(key, "DukptKeyId", "4");
    // Every card number of 1 to 19 digits is encrypted with key 1.
    Q_xml_node_t *ranges = Q_xml_node_add_child(root, "ranges", nullptr);
    // There is one range for each length, since leading zeros make the length part of the number:
    // n = 3 covers "000" to "999".
    for (size_t n = 1; n <= 19; ++n) {
        Q_xml_node_t *r = Q_xml_node_add_child(ranges, "range", nullptr);
        Q_xml_node_insert_attribute(r, "id", std::to_string(n).c_str());
        Q_xml_node_insert_attribute(r, "from", std::string(n, '0').c_str());
        Q_xml_node_insert_attribute(r, "to", std::string(n, '9').c_str());
        Q_xml_node_insert_attribute(r, "key_id", "1");
    }
    std::string body = file_text(doc);
    Q_xml_doc_destroy(doc);
    return put(epe::dev(d), next, "pinpad/files/CardRanges.xml", body, "load card ranges");
}

int ranges_put_receive(void *d, uint64_t *next) {
    return put_response(epe::dev(d), next, "load card ranges response", "failed to update card ranges file");
}

// ---- the background picture ----

std::string background_path(QD_t *h) {
    // The read and the upload both take the path from here, so the picture that is checked is the
    // one that gets replaced.
    return std::string(QD_epe_files_dir(QD_epe_data(h))) + "Welcome.png";
}

bool image_read_pre(void *d, int *, uint64_t *) {
    QD_t *h = epe::dev(d);
    epe::prepare_read(h, background_path(h).c_str());
    return true;
}

// Decides the rest of the image machine: Q_SM_NEXT goes on to upload our picture, Q_SM_DONE ends
// the machine and leaves the customer's picture alone, and an unusable reply ends it in an error.
int image_check(void *d, uint64_t *) {
    QD_t *h = epe::dev(d);
    const void *data = nullptr;
    size_t len = 0;
    uint64_t stated = 0, type = 0;
    if (!Q_hash_multi_u64_get_bytes(h->driver_state, EPE_FILE_DATA, &data, &len)) {
        // The read found no file: a terminal without a picture is given ours
        // like one that shows the factory picture, so its load completes.
        QD_dev_log(h, QD_LOG_DETAIL, "No background image on device. Loading default background.");
        return Q_SM_NEXT;
    }
    if (!Q_hash_multi_u64_get_uint(h->driver_state, EPE_FILE_LEN, &stated)) {
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "failed to retrieve background image size");
        return Q_SM_ERROR;
    }
    // When the type is missing the value stays 0 from its initialisation, so the message below
    // still has something to print.
    if (!Q_hash_multi_u64_get_uint(h->driver_state, EPE_FILE_TYPE, &type) || type != EPE_CT_OCTET) {
        QD_dev_log(h, QD_LOG_ERROR, "expected binary filetype, got %s",
                   QD_epe_content_type_to_string(static_cast<int>(type)));
        QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "invalid background image format");
        return Q_SM_ERROR;
    }
    // The checksum covers the smaller of the held and stated lengths, the same rule file_request
    // uses, so it stays inside the buffer.
    uint32_t crc = Q_mem_calc_crc32(data, len < stated ? len : stated);
    QD_dev_log(h, QD_LOG_TRACE, "=== checksum = %u", crc);
    // Only a picture that matches the factory one by checksum is replaced; a single changed byte
    // makes it count as custom.
    if (crc == factory_background_crc) {
        QD_dev_log(h, QD_LOG_DETAIL, "Stock background image on device. Loading default background.");
        return Q_SM_NEXT;
    }
    QD_dev_log(h, QD_LOG_DETAIL, "Custom background image in use");
    return Q_SM_DONE;
}

bool image_upload_pre(void *d, int *, uint64_t *) {
    QD_t *h = epe::dev(d);
    // The path, data and length left by the read are all replaced, since file_request takes the
    // three from these keys. file_reboot_pre then judges the same path to decide on the reboot.
    Q_hash_multi_u64_insert_str(h->driver_state, EPE_FILE_PATH, background_path(h).c_str());
    Q_hash_multi_u64_insert_bytes(h->driver_state, EPE_FILE_DATA, dev_res_terminal_logo_320x240,
                                  dev_res_terminal_logo_320x240_len);
    Q_hash_multi_u64_insert_uint(h->driver_state, EPE_FILE_LEN, dev_res_terminal_logo_320x240_len);
    return true;
}

// The handle claims the new load only once the terminal took all of it.
int load_done(void *d, int status, uint64_t *) {
    // Runs after IMAGE, the last state, so the earlier files have been accepted by then. A kept
    // custom picture also ends as Q_SM_DONE and counts as a complete load.
    QD_t *h = epe::dev(d);
    if (status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    std::string id = field(h, "", 31, IF_TERMINAL);
    if (id != text(Q_hash_dict_get(h->info, "loadid"))) {
        // A load without an identifier removes the cached one, so an old identifier does not stay
        // behind for a load that has none.
        if (id.empty()) {
            Q_hash_dict_remove(h->info, "loadid");
        } else {
            Q_hash_dict_insert(h->info, "loadid", id.c_str());
        }
        QD_dev_log(h, QD_LOG_INFO, "Caching new loadid: %s", id.c_str());
    }
    return Q_SM_NEXT;
}

} // namespace

// The built-in background, for the tests.
const uint8_t *QD_epe_default_background(size_t *len) {
    *len = dev_res_terminal_logo_320x240_len;
    // The bytes are static data of the program: the caller must not free them.
    return dev_res_terminal_logo_320x240;
}

namespace epe {

// The order matters in two places: CONF_READ has to come just before CONF_SEND, which edits what
// it fetched, and IMAGE has to stay last because load_done is attached to it. An error in an
// earlier state ends the load before the new identifier is cached.
Q_state_machine_t *flow_load() {
    Q_state_machine_t *m = machine(EPE_FLOW_LOAD, "load", epe_load::name);
    add_sub(m, epe_load::CLEAR, "clear out any leftover package files", flow_upload_clear());
    add(m, epe_load::CAPK_SEND, "load EMV capks", capk_send);
    add(m, epe_load::CAPK_RECEIVE, "load EMV capks response", capk_receive);
    add_sub(m, epe_load::CONF_READ, "read file", flow_read_file(), conf_read_pre);
    add(m, epe_load::CONF_SEND, "load EMV config", conf_send);
    add(m, epe_load::CONF_RECEIVE, "load EMV config response", conf_receive);
    add(m, epe_load::RANGES_SEND, "load card ranges", ranges_send);
    add(m, epe_load::RANGES_RECEIVE, "load card ranges response", ranges_put_receive);
    // The picture steps have a machine of their own so that Q_SM_DONE from image_check ends only
    // this part. In the load machine itself it would end the load without passing through
    // load_done.
    Q_state_machine_t *image = machine(epe_load::IMAGE, "load image", epe_load::name);
    add_sub(image, epe_load::IMAGE_READ, "get background image", flow_read_file(), image_read_pre);
    add(image, epe_load::IMAGE_CHECK, "check background image", image_check);
    // This nested flow brings its own clear step and its own reboot decision.
    add_sub(image, epe_load::IMAGE_UPLOAD, "load background image", flow_upload_file(), image_upload_pre);
    add_sub(m, epe_load::IMAGE, "load image", image, nullptr, load_done);
    return m;
}

} // namespace epe

#undef EPE_EMV_VARS
