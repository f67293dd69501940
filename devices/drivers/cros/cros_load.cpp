// The CROS EMV load.  The reader keeps its terminal tags, its AIDs and its
// CA public keys in numbered slots and takes only whole-slot writes, so
// the load first reads what the reader holds and then writes only what
// differs from the host's load data: an AID already on the reader stays in
// its slot, a new one goes into the free slot that needs the fewest
// writes, and slots no longer wanted get a placeholder.
#include "cros/cros_int.h"

#include <corlane/buf.h>
#include <corlane/sm.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The states of the AID-list machine.
#define CROS_AID_LIST_STATES(S)                                                                              \
    S(LIST_REQUEST, 1)                                                                                       \
    S(LIST_RECEIVE, 2)                                                                                       \
    S(TAGS_START, 3)                                                                                         \
    S(TAGS_REQUEST, 4)                                                                                       \
    S(TAGS_RECEIVE, 5)
Q_SM_STATES(cros_aid_list, CROS_AID_LIST_STATES)
#undef CROS_AID_LIST_STATES

// The states of the CAPK-list machine.
#define CROS_CAPK_LIST_STATES(S)                                                                             \
    S(LIST_REQUEST, 1) S(LIST_RECEIVE, 2) S(DETAIL_REQUEST, 3) S(DETAIL_RECEIVE, 4)
Q_SM_STATES(cros_capk_list, CROS_CAPK_LIST_STATES)
#undef CROS_CAPK_LIST_STATES

// The states of the CAPK-load machine.
#define CROS_LOAD_CAPKS_STATES(S)                                                                            \
    S(LIST, 5)                                                                                               \
    S(CALC_EMPTY, 6)                                                                                         \
    S(LOAD_NEXT, 7)                                                                                          \
    S(LOAD_RESPONSE, 8)                                                                                      \
    S(LOAD_NEXT_EMPTY, 9)                                                                                    \
    S(LOAD_EMPTY_RESPONSE, 10)
Q_SM_STATES(cros_load_capks, CROS_LOAD_CAPKS_STATES)
#undef CROS_LOAD_CAPKS_STATES

// The states of the load machine.
#define CROS_LOAD_STATES(S)                                                                                  \
    S(TERM_REQUEST, 6)                                                                                       \
    S(TERM_RECEIVE, 7)                                                                                       \
    S(AID_LIST, 8)                                                                                           \
    S(CALC_EMPTY, 9)                                                                                         \
    S(LOAD_NEXT_AID, 10)                                                                                     \
    S(LOAD_AID_RESPONSE, 11)                                                                                 \
    S(LOAD_NEXT_EMPTY, 12)                                                                                   \
    S(LOAD_EMPTY_RESPONSE, 13)                                                                               \
    S(LOAD_CAPKS, 14)                                                                                        \
    S(LOAD_TERM, 15)                                                                                         \
    S(LOAD_TERM_RESPONSE, 16)                                                                                \
    S(RESET_CANCEL, 17)
Q_SM_STATES(cros_load, CROS_LOAD_STATES)
#undef CROS_LOAD_STATES

using qd::cros::dev;
using qd::cros::hex;
using qd::cros::sm_checked;
using qd::cros::SM_FLAGS;
using qd::cros::st;
using qd::cros::text_of;
using qd::cros::tlv;
using qd::kit::add_coded;
using qd::kit::add_sub_coded;
using qd::kit::machine;

constexpr uint32_t SM_SUB_FLAGS = Q_SM_FLAG_FLOW;
constexpr uint64_t SET_MS = 60000;
constexpr const char *EMPTY_AID = "FFFFFFFFFFFFFFFFFFFF";

// Keys of the load's working state.
enum : uint64_t {
    K_LOOP = 20,
    K_LOADID = 21, // the load identifier to keep once the reader took the terminal tags
    K_TERM_TAGS = 22,
    K_AIDS = 23,
    K_AID_EMPTIES = 24,
    K_WANTED_AIDS = 25,
    K_CAPKS = 27,
    K_CAPK_EMPTIES = 28,
    K_WANTED_CAPKS = 29,
};

uint64_t loop_index(QD_t *h) {
    uint64_t v = 0;
    return Q_hash_multi_u64_get_uint(st(h), K_LOOP, &v) ? v : 0;
}

void set_loop(QD_t *h, uint64_t v) {
    Q_hash_multi_u64_insert_uint(st(h), K_LOOP, v);
}

void dict_free(void *p) {
    Q_hash_dict_destroy(static_cast<Q_hash_dict_t *>(p));
}

void list_free(void *p) {
    Q_list_destroy(static_cast<Q_list_t *>(p));
}

void strs_free(void *p) {
    Q_list_str_destroy(static_cast<Q_list_str_t *>(p));
}

template <typename T> T *ptr(QD_t *h, uint64_t key) {
    return static_cast<T *>(Q_hash_multi_u64_get_ptr_direct(st(h), key));
}

void keep(QD_t *h, uint64_t key, void *p, Q_hash_destroy_fn fn) {
    if (p == nullptr) {
        Q_hash_multi_u64_remove(st(h), key);
    } else if (!Q_hash_multi_u64_insert_ptr(st(h), key, p, fn)) {
        fn(p);
    }
}

const char *load_field(QD_t *h, const char *aid, uint64_t field, bool cless) {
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
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && places < exp; ++i, ++places) {
            frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
        }
    }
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
    return hex(qd::cros::bcd(n, 6));
}

// The value of a load field in the form the reader wants, as hex (or as
// text for the load identifier).
std::string field_hex(QD_t *h, const char *aid, uint64_t field, int iface, const char *def) {
    std::string t = load_field(h, aid, field, iface == 1);
    if (t.empty()) {
        t = def != nullptr ? def : "";
    }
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
    if (field != 31 && t.size() % 2 != 0) {
        t = "0" + t;
    }
    return t;
}

// ---- tag tables ----

struct Row {
    const char *tag;
    uint64_t field; // 0: none
    int iface;      // 0 contact or terminal, 1 contactless
    bool check;     // applies only when the load data has that interface for the AID
    bool text;
    const char *def;
};

const Row TERM_ROWS[] = {
    {"9F4E", 31, 0, false, true, nullptr}, {"5F2A", 3, 0, false, false, "0840"},
    {"5F36", 4, 0, false, false, "02"},    {"9F1A", 2, 0, false, false, "0840"},
    {"DF8407", 0, 0, false, false, "01"},  {"DF840D", 0, 0, false, false, "01"},
    {"DF8370", 0, 0, false, false, "FF"},
};
// Every reader but the WPS3 has this terminal tag too.
const Row SOLO_ROW = {"DF840E", 0, 0, false, false, "01"};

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
    uint32_t brand = QD_icc_brand(aid);
    if (brand == 4) {
        out = has_cless(h, aid) ? "B0" : "70";
    } else if (brand == 128) {
        out = "03";
    }
}

// The second byte of the contactless terminal capabilities.
int cless_caps_byte(QD_t *h) {
    std::string caps = load_field(h, "", 9, true);
    std::string b;
    return caps.size() >= 4 && qd::cros::unhex(caps.substr(2, 2).c_str(), b) ? static_cast<uint8_t>(b[0]) : 0;
}

void gen_DF18(QD_t *h, const char *, std::string &out) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", cless_caps_byte(h) & 0xF7);
    out = b;
}

void gen_DF19(QD_t *h, const char *, std::string &out) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", cless_caps_byte(h) & 0x08);
    out = b;
}

void gen_DF24(QD_t *h, const char *aid, std::string &out) {
    if (!has_cless(h, aid)) {
        out = "000000000000";
        return;
    }
    char fallback[32] = "";
    int field = QD_icc_get_nodcvm_cless_limit(h, aid, fallback, sizeof fallback);
    std::string t = field > 0 ? load_field(h, aid, static_cast<uint64_t>(field), true) : "";
    out = bcd12(minor_units(t.empty() ? fallback : t, exponent(h, aid)));
}

void gen_DF25(QD_t *h, const char *aid, std::string &out) {
    if (has_cless(h, aid)) {
        std::string t = load_field(h, aid, 6, true);
        out = bcd12(minor_units(t.empty() ? "9999.99" : t, exponent(h, aid)));
    }
}

void gen_9F2A(QD_t *h, const char *aid, std::string &out) {
    uint32_t kernel = 0;
    if (has_cless(h, aid)) {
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

constexpr uint32_t TERMINAL = 0, EVERY = 0xFFFFFFFFu;

struct GenRow {
    const char *tag;
    uint32_t brands;
    Gen gen;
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
    return g.brands == EVERY || (g.brands != TERMINAL && (g.brands & QD_icc_brand(aid)) != 0);
}

void store(std::string *out, QD_t *h, const char *tag, const std::string &value_hex, size_t *count) {
    ++*count;
    if (out == nullptr) {
        return;
    }
    std::string v;
    qd::cros::unhex(value_hex.c_str(), v);
    *out += tlv(tag, v);
    QD_dev_log(h, QD_LOG_INFO, "    Storing new val for %s: %s", tag, value_hex.c_str());
}

// The tags of a slot (aid) or of the terminal (aid NULL) that differ from
// what the reader holds (old), appended to out as TLVs; out NULL only
// counts them.
size_t add_tags_if_different(std::string *out, QD_t *h, const Q_hash_dict_t *old, const char *aid,
                             bool solo) {
    size_t count = 0;
    auto old_of = [&](const char *tag) -> const char * {
        return old != nullptr ? Q_tlv_tag_get_data_raw(old, tag) : nullptr;
    };
    if (aid != nullptr) {
        const char *o = old_of("9F06");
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
        if (r->check && !(r->iface == 0 ? has_contact(h, aid) : has_cless(h, aid))) {
            continue;
        }
        std::string v = r->field != 0 ? field_hex(h, aid, r->field, r->iface, r->def) : r->def;
        const char *o = old_of(r->tag);
        if (r->field == 31 && out != nullptr) {
            if (v.empty()) {
                Q_hash_multi_u64_remove(st(h), K_LOADID);
            } else {
                Q_hash_multi_u64_insert_str(st(h), K_LOADID, v.c_str());
            }
        }
        if (r->text) {
            std::string was = o != nullptr ? text_of(o) : "";
            if (was == v) {
                continue;
            }
            store(out, h, r->tag, hex(v), &count);
        } else {
            if (o != nullptr ? strcasecmp(o, v.c_str()) == 0 : v.empty()) {
                continue;
            }
            store(out, h, r->tag, v, &count);
        }
    }
    return count;
}

// ---- replies ----

// The top-level TLVs of a reply, in order (tag, value bytes).
std::vector<std::pair<std::string, std::string>> items(const std::string &bytes) {
    return qd::cros::tlv_items(bytes);
}

using Tlvs = std::vector<std::pair<std::string, std::string>>;

// The objects found by following a path of constructed tags from the top
// of a reply (every match at each level), each as its list of objects.
std::vector<Tlvs> objects(const std::string &reply, std::initializer_list<const char *> path) {
    std::vector<Tlvs> level{items(reply)};
    for (const char *want : path) {
        std::vector<Tlvs> found;
        for (const Tlvs &list : level) {
            for (auto &[tag, v] : list) {
                if (tag == want) {
                    found.push_back(items(v));
                }
            }
        }
        level = std::move(found);
    }
    return level;
}

// The value of the last object tag in list; empty when there is none.
std::string field(const Tlvs &list, const char *tag) {
    std::string out;
    for (auto &[t, v] : list) {
        if (t == tag) {
            out = v;
        }
    }
    return out;
}

// The value of the first object tag at the top of a reply, or false.
bool first(const std::string &reply, const char *tag, std::string *value) {
    for (auto &[t, v] : items(reply)) {
        if (t == tag) {
            *value = v;
            return true;
        }
    }
    return false;
}

std::string bytes_of(Q_parser_t *p) {
    std::string s =
        p != nullptr ? std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p)) : "";
    Q_parser_destroy(p);
    return s;
}

// The reply's DE status byte (1 without one).
int status_of(const std::string &reply) {
    std::string v;
    return first(reply, "DE", &v) && !v.empty() ? static_cast<uint8_t>(v[0]) : 1;
}

const char *tag_status_text(int s) {
    static const char *const texts[] = {"",
                                        "tag not found",
                                        "length incorrect",
                                        "tlv incorrect",
                                        "bootloader doesn't support",
                                        "tag not allowed to change",
                                        "unknown",
                                        "tag not written correctly",
                                        "invalid value"};
    return s >= 0 && s <= 8 ? texts[s] : "unknown";
}

// Logs the per-tag statuses of the status lists (tag list_tag) of a reply.
void log_statuses(QD_t *h, const std::string &reply, const char *list_tag, int level) {
    for (const Tlvs &list : objects(reply, {list_tag})) {
        for (auto &[inner, s] : list) {
            int code = s.empty() ? 6 : static_cast<uint8_t>(s[0]);
            if (code != 0) {
                QD_dev_log(h, level, "%s status: %s", inner.c_str(), tag_status_text(code));
            }
        }
    }
}

// The tags asked for in an EMV Setting reply (template E3 or FF8240), or
// NULL.
Q_hash_dict_t *settings_of(QD_t *h, const std::string &reply, const char *title) {
    for (auto &[tag, v] : items(reply)) {
        if (tag == "E3" || tag == "FF8240") {
            std::string x = hex(v);
            QD_dev_log(h, QD_LOG_DEBUG, "%s %s", title, x.c_str());
            return Q_tlv_parse_tlv(x.c_str(), nullptr, 0, 0);
        }
    }
    return nullptr;
}

std::string tag_names(const std::vector<const char *> &tags) {
    std::string out;
    for (const char *t : tags) {
        std::string b;
        qd::cros::unhex(t, b);
        out += b;
    }
    return out;
}

std::string slot_selector(int slot) {
    uint32_t v = static_cast<uint32_t>(slot) + 1;
    std::string s(4, '\0');
    for (int i = 3; i >= 0; --i, v >>= 8) {
        s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    }
    return tlv("DF837C", s);
}

bool solo(QD_t *h) {
    QD_cros_t *d = QD_dev_cros_data(h);
    return d == nullptr || d->model != CROS_MODEL_WPS3;
}

int send_load(QD_t *h, uint64_t *next, uint32_t cmd, const std::string &body, uint64_t ms, const char *name) {
    QD_cros_set_cancel_cmd(h, cmd);
    return QD_cros_send(h, next, cmd, body.data(), body.size(), ms, name);
}

// The reply to a load command; its bytes in out.
int receive_load(QD_t *h, uint64_t *next, uint32_t cmd, const char *name, std::string *out) {
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive_expected(h, next, cmd, &p, name);
    if (r == Q_SM_NEXT) {
        *out = bytes_of(p);
    }
    return r;
}

Q_list_t *aids(QD_t *h, uint64_t key) {
    return ptr<Q_list_t>(h, key);
}

QD_cros_aid_t *aid_at(Q_list_t *l, size_t i) {
    return l != nullptr && i < Q_list_count(l) ? static_cast<QD_cros_aid_t *>(Q_list_get(l, i)) : nullptr;
}

// ---- terminal tags ----

int term_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::vector<const char *> names;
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
    return send_load(h, next, 0x8270, tlv("DF0A", tag_names(names)), CROS_DEFAULT_TIMEOUT,
                     "Host Request EMV Setting");
}

int term_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0271, "Host Request EMV Setting Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    keep(h, K_TERM_TAGS, settings_of(h, reply, "Previously loaded terminal tags:"), dict_free);
    log_statuses(h, reply, "E4", QD_LOG_INFO);
    return Q_SM_NEXT;
}

// ---- the AIDs on the reader ----

int aid_list_request(void *arg, uint64_t *next) {
    return send_load(dev(arg), next, 0x8288, "", CROS_DEFAULT_TIMEOUT, "Host Request EMV Report List");
}

int aid_list_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0289, "Host Request EMV Report List Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (status_of(reply) != 0) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to retrieve list of AID's from device");
        return Q_SM_ERROR;
    }
    Q_list_t *list = QD_cros_aid_list_create();
    for (const Tlvs &entry : objects(reply, {"FF8240"})) {
        std::string aid = hex(field(entry, "9F06"));
        unsigned slot = 0;
        for (unsigned char c : field(entry, "DF24")) {
            slot = slot << 8 | c;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "AID: %u %s", slot, aid.c_str());
        QD_cros_aid_list_add(list, QD_cros_aid_create(aid.c_str(), static_cast<int>(slot)));
    }
    keep(h, K_AIDS, Q_list_count(list) > 0 ? list : nullptr, list_free);
    if (Q_list_count(list) == 0) {
        Q_list_destroy(list);
    }
    return Q_SM_NEXT;
}

int aid_tags_start(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_dev_log(h, QD_LOG_INFO, "Querying device for per-AID tags");
    Q_hash_multi_u64_remove(st(h), K_LOOP);
    return Q_SM_NEXT;
}

int aid_tags_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_t *list = aids(h, K_AIDS);
    size_t i = loop_index(h);
    QD_cros_aid_t *a = aid_at(list, i);
    if (a == nullptr) {
        QD_dev_log(h, QD_LOG_INFO, "Finished reading per-AID tags");
        return Q_SM_DONE;
    }
    QD_dev_log(h, QD_LOG_INFO, "  AID %s (%zu of %zu)", a->aid.c_str(), i + 1, Q_list_count(list));
    std::vector<const char *> names = {"9F06"};
    for (const GenRow &g : GEN_ROWS) {
        if (g.brands != TERMINAL && gen_applies(g, a->aid.c_str())) {
            names.push_back(g.tag);
        }
    }
    for (const Row &r : AID_ROWS) {
        names.push_back(r.tag);
    }
    return send_load(h, next, 0x8270, slot_selector(a->slot) + tlv("DF0A", tag_names(names)),
                     CROS_DEFAULT_TIMEOUT, "Host Request EMV Setting");
}

int aid_tags_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0271, "Host Request EMV Setting Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    size_t i = loop_index(h);
    QD_cros_aid_t *a = aid_at(aids(h, K_AIDS), i);
    if (a == nullptr) {
        QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "AID entry at idx %zu was NULL", i);
        return Q_SM_ERROR;
    }
    Q_hash_dict_destroy(a->tags);
    a->tags = settings_of(h, reply, "Previously loaded AID tags:");
    log_statuses(h, reply, "E4", QD_LOG_INFO);
    set_loop(h, i + 1);
    *next = cros_aid_list::TAGS_REQUEST;
    return Q_SM_NEXT;
}

// ---- writing the AIDs ----

// The AIDs the load wants on the reader: those of the load data in load
// order (each once), after the contactless magnetic-stripe AIDs when the
// load has no contact AID.
Q_list_str_t *wanted_aids(QD_t *h) {
    Q_list_str_t *out = Q_list_str_create(0);
    Q_list_str_t *rids = h->load != nullptr ? QD_load_get_rids(h->load) : nullptr;
    bool contact = false;
    for (size_t r = 0; rids != nullptr && r < Q_list_str_count(rids) && !contact; ++r) {
        Q_list_str_t *l = QD_load_get_aids(h->load, Q_list_str_get(rids, r), 1);
        contact = l != nullptr && Q_list_str_count(l) > 0;
        Q_list_str_destroy(l);
    }
    if (!contact) {
        Q_list_str_t *msd = QD_icc_all_msd_cless_aids();
        for (size_t i = 0; msd != nullptr && i < Q_list_str_count(msd); ++i) {
            Q_list_str_add(out, Q_list_str_get(msd, i));
        }
        Q_list_str_destroy(msd);
    }
    for (size_t r = 0; rids != nullptr && r < Q_list_str_count(rids); ++r) {
        Q_list_str_t *l = QD_load_get_aids(h->load, Q_list_str_get(rids, r), 3);
        for (size_t i = 0; l != nullptr && i < Q_list_str_count(l); ++i) {
            const char *aid = Q_list_str_get(l, i);
            bool seen = false;
            for (size_t k = 0; k < Q_list_str_count(out) && !seen; ++k) {
                seen = strcasecmp(Q_list_str_get(out, k), aid) == 0;
            }
            if (!seen) {
                Q_list_str_add(out, aid);
            }
        }
        Q_list_str_destroy(l);
    }
    Q_list_str_destroy(rids);
    return out;
}

int calc_empty_aids(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_list_t *list = aids(h, K_AIDS);
    if (list == nullptr || Q_list_count(list) == 0) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "Loaded firmware does not have any AID's that we can overwrite");
        return Q_SM_ERROR;
    }
    Q_list_t *empties = QD_cros_aid_list_take_all_empties(list);
    if (empties == nullptr) {
        empties = QD_cros_aid_list_create();
    }
    Q_list_str_t *wanted = wanted_aids(h);
    for (size_t i = 0; i < Q_list_count(list);) {
        auto *a = static_cast<QD_cros_aid_t *>(Q_list_get(list, i));
        long at = -1;
        for (size_t k = 0; k < Q_list_str_count(wanted) && at < 0; ++k) {
            if (strcasecmp(Q_list_str_get(wanted, k), a->aid.c_str()) == 0) {
                at = static_cast<long>(k);
            }
        }
        if (at >= 0) {
            Q_list_str_remove(wanted, static_cast<size_t>(at));
            ++i;
            continue;
        }
        QD_dev_log(h, QD_LOG_INFO, "Marking slot %d as available (had %s)", a->slot, a->aid.c_str());
        Q_list_add(empties, Q_list_take_at(list, i));
    }
    Q_list_str_destroy(wanted);
    keep(h, K_AID_EMPTIES, empties, list_free);
    keep(h, K_WANTED_AIDS, wanted_aids(h), strs_free);
    Q_hash_multi_u64_remove(st(h), K_LOOP);
    QD_dev_log(h, QD_LOG_INFO, "Starting per-AID loading ...");
    return Q_SM_NEXT;
}

int load_next_aid(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_str_t *wanted = ptr<Q_list_str_t>(h, K_WANTED_AIDS);
    for (;;) {
        size_t i = loop_index(h);
        if (wanted == nullptr || i >= Q_list_str_count(wanted)) {
            QD_dev_log(h, QD_LOG_INFO, "Finished per-AID loading");
            QD_dev_log(h, QD_LOG_INFO, "Starting empty AID cleanup ...");
            Q_hash_multi_u64_remove(st(h), K_LOOP);
            *next = cros_load::LOAD_NEXT_EMPTY;
            return Q_SM_NEXT;
        }
        const char *aid = Q_list_str_get(wanted, i);
        QD_dev_log(h, QD_LOG_INFO, "  AID %s (%zu of %zu)", aid, i + 1, Q_list_str_count(wanted));
        QD_cros_aid_t *slot = QD_cros_aid_list_find(aids(h, K_AIDS), aid);
        if (slot == nullptr) {
            // The free slot whose old tags need the fewest writes; the
            // first of equals.
            Q_list_t *empties = aids(h, K_AID_EMPTIES);
            size_t best = 0, best_cost = 0;
            bool found = false;
            for (size_t k = 0; empties != nullptr && k < Q_list_count(empties); ++k) {
                size_t cost = add_tags_if_different(nullptr, h, aid_at(empties, k)->tags, aid, false);
                if (!found || cost < best_cost) {
                    best = k;
                    best_cost = cost;
                    found = true;
                }
            }
            if (!found) {
                QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                                  "Can't load AID %s, out of room. No free AID slot on this device", aid);
                return Q_SM_ERROR;
            }
            slot = static_cast<QD_cros_aid_t *>(Q_list_take_at(empties, best));
            QD_dev_log(h, QD_LOG_INFO, "    Saving %s to empty AID slot %d", aid, slot->slot);
            QD_cros_aid_list_add(aids(h, K_AIDS), slot);
        }
        std::string body;
        if (add_tags_if_different(&body, h, slot->tags, aid, false) == 0) {
            set_loop(h, i + 1);
            continue;
        }
        slot->aid = aid;
        return send_load(h, next, 0x8272, tlv("E1", slot_selector(slot->slot) + body), SET_MS,
                         "Host Request Set EMV Setting");
    }
}

int load_aid_response(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0273, "Host Request Set EMV Setting Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    size_t i = loop_index(h);
    Q_list_str_t *wanted = ptr<Q_list_str_t>(h, K_WANTED_AIDS);
    const char *aid = wanted != nullptr && i < Q_list_str_count(wanted) ? Q_list_str_get(wanted, i) : "";
    if (status_of(reply) != 0) {
        log_statuses(h, reply, "E1", QD_LOG_ERROR);
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "load failed, bad parameter(s) for AID %s", aid);
        return Q_SM_ERROR;
    }
    set_loop(h, i + 1);
    *next = cros_load::LOAD_NEXT_AID;
    return Q_SM_NEXT;
}

int load_next_empty(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_t *empties = aids(h, K_AID_EMPTIES);
    for (;;) {
        size_t i = loop_index(h);
        QD_cros_aid_t *a = aid_at(empties, i);
        if (a == nullptr) {
            QD_dev_log(h, QD_LOG_INFO, "Finished empty AID cleanup.");
            *next = cros_load::LOAD_CAPKS;
            return Q_SM_NEXT;
        }
        QD_dev_log(h, QD_LOG_INFO, "  AID %s (%zu of %zu)", a->aid.c_str(), i + 1, Q_list_count(empties));
        if (strncasecmp(a->aid.c_str(), EMPTY_AID, 20) == 0) {
            set_loop(h, i + 1);
            continue;
        }
        std::string none;
        qd::cros::unhex(EMPTY_AID, none);
        QD_dev_log(h, QD_LOG_INFO, "    Emptying from slot %d", a->slot);
        return send_load(h, next, 0x8272, tlv("E1", slot_selector(a->slot) + tlv("9F06", none)), SET_MS,
                         "Host Request Set EMV Setting");
    }
}

int load_empty_response(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0273, "Host Request Set EMV Setting Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    size_t i = loop_index(h);
    QD_cros_aid_t *a = aid_at(aids(h, K_AID_EMPTIES), i);
    if (status_of(reply) != 0) {
        log_statuses(h, reply, "E1", QD_LOG_ERROR);
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "load failed, couldn't empty AID %s from slot %d",
                          a != nullptr ? a->aid.c_str() : "", a != nullptr ? a->slot : -1);
        return Q_SM_ERROR;
    }
    if (a != nullptr) {
        a->aid = EMPTY_AID;
    }
    set_loop(h, i + 1);
    *next = cros_load::LOAD_NEXT_EMPTY;
    return Q_SM_NEXT;
}

// ---- terminal tags, last ----

void keep_loadid(QD_t *h) {
    const char *id = Q_hash_multi_u64_get_str_direct(st(h), K_LOADID);
    if (h->info == nullptr) {
        return;
    }
    if (id != nullptr && *id != '\0') {
        Q_hash_dict_insert(h->info, "loadid", id);
    } else {
        Q_hash_dict_remove(h->info, "loadid");
    }
}

int load_term(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string body;
    if (add_tags_if_different(&body, h, ptr<Q_hash_dict_t>(h, K_TERM_TAGS), nullptr, solo(h)) == 0) {
        QD_dev_log(h, QD_LOG_INFO, "Term params on device are already correct, skipping term param load");
        keep_loadid(h);
        QD_cros_state_reset_cancel(h, next);
        return Q_SM_DONE;
    }
    return send_load(h, next, 0x8272, tlv("E1", body), SET_MS, "Host Request Set EMV Setting");
}

int load_term_response(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0273, "Host Request Set EMV Setting Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (status_of(reply) != 0) {
        log_statuses(h, reply, "E1", QD_LOG_ERROR);
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "load failed, bad terminal parameter");
        return Q_SM_ERROR;
    }
    // Only a load identifier the reader holds names what it holds.
    keep_loadid(h);
    return Q_SM_NEXT;
}

// ---- CA public keys ----

// RID and index of a key string, the index without the zeros that
// right-align it.
bool split_key(const char *key, char (&rid)[16], char (&index)[16]) {
    if (!QD_cros_capk_split_key_str(key, rid, sizeof rid, index, sizeof index)) {
        return false;
    }
    size_t n = std::strlen(index), skip = 0;
    while (n - skip > 2 && index[skip] == '0') {
        ++skip;
    }
    std::memmove(index, index + skip, n - skip + 1);
    return true;
}

constexpr const char *NO_RID = "0000000000";
constexpr const char *NO_CHECKSUM = "5B664F667C21F0C72869A372D9268F3E89A54FB1";
constexpr unsigned CAPK_SLOTS = 255;

QD_cros_capk_t *capk_at(Q_list_t *l, size_t i) {
    return l != nullptr && i < Q_list_count(l) ? static_cast<QD_cros_capk_t *>(Q_list_get(l, i)) : nullptr;
}

// Makes c the placeholder of an unwanted key.
void make_placeholder(QD_cros_capk_t *c) {
    c->rid = NO_RID;
    c->index = "01";
    char key[19];
    QD_cros_capk_key_str(key, sizeof key, NO_RID, "01");
    c->key = key;
    c->exponent = "03";
    c->modulus = "03";
    c->checksum = NO_CHECKSUM;
}

std::string capk_tlvs(const QD_cros_capk_t *c) {
    std::string rid, index, e, m, sum;
    if (!qd::cros::unhex(c->rid.c_str(), rid) || !qd::cros::unhex(c->index.c_str(), index) ||
        !qd::cros::unhex(c->exponent.c_str(), e) || !qd::cros::unhex(c->modulus.c_str(), m) ||
        !qd::cros::unhex(c->checksum.c_str(), sum)) {
        return "";
    }
    size_t bits = m.size() * 8;
    std::string b = {static_cast<char>(bits >> 8 & 0xFF), static_cast<char>(bits & 0xFF)};
    return tlv("DF824A", std::string(1, static_cast<char>(c->slot))) + tlv("DF824B", rid) +
           tlv("9F22", index) + tlv("DF824D", e) + tlv("DF824E", m) + tlv("DF824F", sum) + tlv("DF8250", b);
}

int capk_list_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    if (known == nullptr) {
        known = QD_cros_capk_list_create(true);
        keep(h, K_CAPKS, known, list_free);
    }
    std::string count(1, static_cast<char>(Q_list_count(known) & 0xFF));
    return send_load(h, next, 0x8280, tlv("DF824A", count), CROS_DEFAULT_TIMEOUT, "Host Request CAPK List");
}

int capk_list_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0281, "Host Request CAPK List Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (status_of(reply) != 0) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to retrieve list of CAPK's from device");
        return Q_SM_ERROR;
    }
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    bool complete = true;
    for (const Tlvs &entry : objects(reply, {"FF8241", "FF8242"})) {
        std::string slot = hex(field(entry, "DF824A")), rid = hex(field(entry, "DF824B")),
                    index = hex(field(entry, "9F22"));
        QD_cros_capk_t *c = QD_cros_capk_create(rid.c_str(), index.c_str(), slot.c_str());
        if (c == nullptr) {
            QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "Couldn't retrieve loaded CAPK from slot %s (%s - %s)", slot.c_str(),
                              rid.c_str(), index.c_str());
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "CAPK List: %2d (%s - %s)", c->slot, rid.c_str(), index.c_str());
        QD_cros_capk_t *last = capk_at(known, Q_list_count(known) - 1);
        if (QD_cros_capk_list_find_by_slot(known, c->slot) != nullptr &&
            (last == nullptr || c->slot <= last->slot)) {
            QD_cros_capk_destroy(c);
            complete = true;
            break;
        }
        if (!QD_cros_capk_list_add(known, c)) {
            QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "Failed to add CAPK to list: slot %s (%s - %s)",
                              slot.c_str(), rid.c_str(), index.c_str());
            QD_cros_capk_destroy(c);
            return Q_SM_ERROR;
        }
        complete = false;
    }
    if (!complete) {
        *next = cros_capk_list::LIST_REQUEST;
        return Q_SM_NEXT;
    }
    Q_hash_multi_u64_remove(st(h), K_LOOP);
    QD_dev_log(h, QD_LOG_DEBUG, "Requesting CAPK details:");
    *next = cros_capk_list::DETAIL_REQUEST;
    return Q_SM_NEXT;
}

int capk_detail_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    size_t i = loop_index(h);
    QD_cros_capk_t *c = capk_at(known, i);
    if (c == nullptr) {
        QD_dev_log(h, QD_LOG_DEBUG, "Finished obtaining CAPK details");
        return Q_SM_DONE;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "  CAPK %d (%s - %s) (%zu of %zu)", c->slot, c->rid.c_str(), c->index.c_str(),
               i + 1, Q_list_count(known));
    return send_load(h, next, 0x8282, tlv("DF824A", std::string(1, static_cast<char>(c->slot))),
                     CROS_DEFAULT_TIMEOUT, "Host Request CAPK Detail");
}

int capk_detail_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0283, "Host Request CAPK Detail Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    size_t i = loop_index(h);
    QD_cros_capk_t *c = capk_at(ptr<Q_list_t>(h, K_CAPKS), i);
    if (c == nullptr) {
        QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "Current CAPK loop index (%zu) is out-of-bounds", i);
        return Q_SM_ERROR;
    }
    if (status_of(reply) != 0) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Error getting CAPK details from slot %d: (%s - %s)",
                          c->slot, c->rid.c_str(), c->index.c_str());
        return Q_SM_ERROR;
    }
    for (const Tlvs &entry : objects(reply, {"FF8242"})) {
        c->exponent = hex(field(entry, "DF824D"));
        c->modulus = hex(field(entry, "DF824E"));
        c->checksum = hex(field(entry, "DF824F"));
    }
    QD_dev_log(h, QD_LOG_DEBUG, "    exponent: %s", c->exponent.c_str());
    QD_dev_log(h, QD_LOG_DEBUG, "    modulus:  %s", c->modulus.c_str());
    QD_dev_log(h, QD_LOG_DEBUG, "    checksum: %s", c->checksum.c_str());
    set_loop(h, i + 1);
    *next = cros_capk_list::DETAIL_REQUEST;
    return Q_SM_NEXT;
}

int calc_empty_capks(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    Q_list_t *empties = QD_cros_capk_list_create(true);
    QD_cros_capk_t *last = capk_at(known, Q_list_count(known) - 1);
    for (unsigned slot = 0; last != nullptr && slot < last->slot; ++slot) {
        if (QD_cros_capk_list_find_by_slot(known, slot) != nullptr) {
            continue;
        }
        QD_cros_capk_t *c = QD_cros_capk_create_uint(NO_RID, "01", slot);
        if (c == nullptr) {
            QD_dev_log(h, QD_LOG_WARN, "Couldn't add CAPK slot %u to empties list (empty)", slot);
            continue;
        }
        make_placeholder(c);
        QD_dev_log(h, QD_LOG_INFO, "Marking CAPK slot %u as available (empty)", slot);
        QD_cros_capk_list_add(empties, c);
    }
    Q_list_str_t *wanted = Q_list_str_create(0);
    keep(h, K_CAPK_EMPTIES, empties, list_free);
    keep(h, K_WANTED_CAPKS, wanted, strs_free);
    Q_list_str_t *rids = h->load != nullptr ? QD_load_capks_rids(h->load) : nullptr;
    for (size_t r = 0; rids != nullptr && r < Q_list_str_count(rids); ++r) {
        const char *rid = Q_list_str_get(rids, r);
        Q_list_str_t *idx = QD_loaddata_capk_key_indexes(h->load, rid);
        for (size_t i = 0; idx != nullptr && i < Q_list_str_count(idx); ++i) {
            char key[19];
            if (!QD_cros_capk_key_str(key, sizeof key, rid, Q_list_str_get(idx, i))) {
                QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "bad CAPK in loading data, rid=%s key=%s", rid,
                                  Q_list_str_get(idx, i));
                Q_list_str_destroy(idx);
                Q_list_str_destroy(rids);
                return Q_SM_ERROR;
            }
            Q_list_str_add(wanted, key);
        }
        Q_list_str_destroy(idx);
    }
    Q_list_str_destroy(rids);
    for (size_t i = 0; known != nullptr && i < Q_list_count(known);) {
        QD_cros_capk_t *c = capk_at(known, i);
        if (Q_list_str_has(wanted, c->key.c_str())) {
            ++i;
            continue;
        }
        QD_dev_log(h, QD_LOG_INFO, "Marking CAPK slot %d as available (had %s - %s)", c->slot, c->rid.c_str(),
                   c->index.c_str());
        QD_cros_capk_list_add(empties, static_cast<QD_cros_capk_t *>(Q_list_take_at(known, i)));
    }
    Q_hash_multi_u64_remove(st(h), K_LOOP);
    QD_dev_log(h, QD_LOG_INFO, "Starting CAPK loading ...");
    return Q_SM_NEXT;
}

int load_next_capk(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_str_t *wanted = ptr<Q_list_str_t>(h, K_WANTED_CAPKS);
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    for (;;) {
        size_t i = loop_index(h);
        if (wanted == nullptr || i >= Q_list_str_count(wanted)) {
            QD_dev_log(h, QD_LOG_INFO, "Finished CAPK loading");
            QD_dev_log(h, QD_LOG_INFO, "Starting empty CAPK cleanup ...");
            Q_hash_multi_u64_remove(st(h), K_LOOP);
            *next = cros_load_capks::LOAD_NEXT_EMPTY;
            return Q_SM_NEXT;
        }
        const char *key = Q_list_str_get(wanted, i);
        char rid[16], index[16];
        if (!split_key(key, rid, index)) {
            QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "bad key string from loading data: %s", key);
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_INFO, "  CAPK %s - %s", rid, index);
        QD_cros_capk_t *c = QD_cros_capk_list_find_by_key_str(known, key);
        if (c == nullptr) {
            Q_list_t *empties = ptr<Q_list_t>(h, K_CAPK_EMPTIES);
            if (empties != nullptr && Q_list_count(empties) > 0) {
                c = static_cast<QD_cros_capk_t *>(Q_list_take_at(empties, 0));
            } else {
                QD_cros_capk_t *last = capk_at(known, Q_list_count(known) - 1);
                if (last != nullptr && last->slot >= CAPK_SLOTS) {
                    QD_cros_log_error(
                        h, QD_RESULT_DEVICE_ERROR,
                        "Can't load CAPK %s - %s, out of room. Only %u CAPK's can be stored on this "
                        "device",
                        rid, index, CAPK_SLOTS);
                    return Q_SM_ERROR;
                }
                c = QD_cros_capk_create_uint(rid, index, last != nullptr ? last->slot + 1u : 0u);
            }
            if (c == nullptr || !QD_cros_capk_list_add(known, c)) {
                QD_cros_capk_destroy(c);
                QD_cros_log_error(h, QD_RESULT_GENERICFAIL,
                                  "Error while trying to write CAPK loading message for %s - %s", rid, index);
                return Q_SM_ERROR;
            }
        }
        const char *e = QD_load_capk_exponent(h->load, rid, index);
        const char *m = QD_load_capk_modulus(h->load, rid, index);
        const char *sum = QD_load_capk_checksum(h->load, rid, index);
        std::string ne = e != nullptr ? e : "", nm = m != nullptr ? m : "", ns = sum != nullptr ? sum : "";
        bool changed = strcasecmp(c->key.c_str(), key) != 0 ||
                       strcasecmp(c->exponent.c_str(), ne.c_str()) != 0 ||
                       strcasecmp(c->modulus.c_str(), nm.c_str()) != 0 ||
                       strcasecmp(c->checksum.c_str(), ns.c_str()) != 0;
        if (!changed) {
            set_loop(h, i + 1);
            continue;
        }
        c->key = key;
        c->rid = rid;
        c->index = index;
        c->exponent = ne;
        c->modulus = nm;
        c->checksum = ns;
        std::string body = capk_tlvs(c);
        if (body.empty()) {
            QD_cros_log_error(h, QD_RESULT_GENERICFAIL,
                              "Error while trying to write CAPK loading message for %s - %s", rid, index);
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_INFO, "    dev_slot: %d", c->slot);
        QD_dev_log(h, QD_LOG_INFO, "    exponent: %s", c->exponent.c_str());
        QD_dev_log(h, QD_LOG_INFO, "    modulus:  %s (%zu bits)", c->modulus.c_str(), c->modulus.size() * 4);
        QD_dev_log(h, QD_LOG_INFO, "    checksum: %s", c->checksum.c_str());
        return send_load(h, next, 0x8286, body, CROS_DEFAULT_TIMEOUT, "Host Update CAPK");
    }
}

int load_capk_response(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0287, "Host Update CAPK Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    size_t i = loop_index(h);
    if (status_of(reply) != 0) {
        Q_list_str_t *wanted = ptr<Q_list_str_t>(h, K_WANTED_CAPKS);
        char rid[16] = "", index[16] = "";
        if (wanted != nullptr && i < Q_list_str_count(wanted)) {
            split_key(Q_list_str_get(wanted, i), rid, index);
        }
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "load failed, bad parameter(s) for CAPK %s - %s", rid,
                          index);
        return Q_SM_ERROR;
    }
    set_loop(h, i + 1);
    *next = cros_load_capks::LOAD_NEXT;
    return Q_SM_NEXT;
}

int load_next_empty_capk(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_t *empties = ptr<Q_list_t>(h, K_CAPK_EMPTIES);
    for (;;) {
        size_t i = loop_index(h);
        QD_cros_capk_t *c = capk_at(empties, i);
        if (c == nullptr) {
            QD_dev_log(h, QD_LOG_INFO, "Finished empty CAPK cleanup.");
            return Q_SM_DONE;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "  CAPK %d (%s - %s) (%zu of %zu)", c->slot, c->rid.c_str(),
                   c->index.c_str(), i + 1, Q_list_count(empties));
        if (strcasecmp(c->rid.c_str(), NO_RID) == 0) {
            set_loop(h, i + 1);
            continue;
        }
        make_placeholder(c);
        std::string body = capk_tlvs(c);
        if (body.empty()) {
            QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "Error while trying to empty CAPK from slot %d",
                              c->slot);
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_INFO, "    Emptying CAPK from slot %d", c->slot);
        return send_load(h, next, 0x8286, body, CROS_DEFAULT_TIMEOUT, "Host Update CAPK");
    }
}

int load_empty_capk_response(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0287, "Host Update CAPK Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    size_t i = loop_index(h);
    if (status_of(reply) != 0) {
        QD_cros_capk_t *c = capk_at(ptr<Q_list_t>(h, K_CAPK_EMPTIES), i);
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "load failed, bad parameter(s) for empty CAPK (%s - %s)",
                          c != nullptr ? c->rid.c_str() : "", c != nullptr ? c->index.c_str() : "");
        return Q_SM_ERROR;
    }
    set_loop(h, i + 1);
    *next = cros_load_capks::LOAD_NEXT_EMPTY;
    return Q_SM_NEXT;
}

Q_state_machine_t *aid_list_flow() {
    Q_state_machine_t *m = machine("get aid list", cros_aid_list::name, SM_SUB_FLAGS);
    bool ok = add_coded(m, cros_aid_list::LIST_REQUEST, "request list of loaded AID's", aid_list_request) &&
              add_coded(m, cros_aid_list::LIST_RECEIVE, "receive list of loaded AID's", aid_list_receive) &&
              add_coded(m, cros_aid_list::TAGS_START, "start read aid tags loop", aid_tags_start) &&
              add_coded(m, cros_aid_list::TAGS_REQUEST, "request AID tags", aid_tags_request) &&
              add_coded(m, cros_aid_list::TAGS_RECEIVE, "receive AID tags", aid_tags_receive);
    return sm_checked(m, ok);
}

Q_state_machine_t *capk_list_flow() {
    Q_state_machine_t *m = machine("get capk list", cros_capk_list::name, SM_SUB_FLAGS);
    bool ok =
        add_coded(m, cros_capk_list::LIST_REQUEST, "request list of loaded CAPK's", capk_list_request) &&
        add_coded(m, cros_capk_list::LIST_RECEIVE, "receive list of loaded CAPK's", capk_list_receive) &&
        add_coded(m, cros_capk_list::DETAIL_REQUEST, "request CAPK details", capk_detail_request) &&
        add_coded(m, cros_capk_list::DETAIL_RECEIVE, "receive CAPK details", capk_detail_receive);
    return sm_checked(m, ok);
}

} // namespace

extern "C" {

Q_state_machine_t *QD_cros_flow_load_capks(void) {
    Q_state_machine_t *m = machine("load capks", cros_load_capks::name, SM_FLAGS);
    bool ok =
        add_sub_coded(m, cros_load_capks::LIST, "request existing CAPK's", capk_list_flow()) &&
        add_coded(m, cros_load_capks::CALC_EMPTY, "calculate empty CAPK slots", calc_empty_capks) &&
        add_coded(m, cros_load_capks::LOAD_NEXT, "load next CAPK", load_next_capk) &&
        add_coded(m, cros_load_capks::LOAD_RESPONSE, "load CAPK response", load_capk_response) &&
        add_coded(m, cros_load_capks::LOAD_NEXT_EMPTY, "load next empty CAPK slot", load_next_empty_capk) &&
        add_coded(m, cros_load_capks::LOAD_EMPTY_RESPONSE, "load empty CAPK slot response",
                  load_empty_capk_response);
    return sm_checked(m, ok);
}

Q_state_machine_t *QD_cros_flow_load(void) {
    Q_state_machine_t *m = machine("load", cros_load::name, SM_FLAGS);
    bool ok = add_coded(m, cros_load::TERM_REQUEST, "request existing term params", term_request) &&
              add_coded(m, cros_load::TERM_RECEIVE, "receive existing term params", term_receive) &&
              add_sub_coded(m, cros_load::AID_LIST, "request existing AID params", aid_list_flow()) &&
              add_coded(m, cros_load::CALC_EMPTY, "calculate empty AID slots", calc_empty_aids) &&
              add_coded(m, cros_load::LOAD_NEXT_AID, "load next AID", load_next_aid) &&
              add_coded(m, cros_load::LOAD_AID_RESPONSE, "load AID response", load_aid_response) &&
              add_coded(m, cros_load::LOAD_NEXT_EMPTY, "load next empty slot", load_next_empty) &&
              add_coded(m, cros_load::LOAD_EMPTY_RESPONSE, "load empty slot response", load_empty_response) &&
              add_sub_coded(m, cros_load::LOAD_CAPKS, "load capks", QD_cros_flow_load_capks()) &&
              add_coded(m, cros_load::LOAD_TERM, "load term params", load_term) &&
              add_coded(m, cros_load::LOAD_TERM_RESPONSE, "load term params response", load_term_response) &&
              add_coded(m, cros_load::RESET_CANCEL, "reset cancel command", QD_cros_state_reset_cancel);
    return sm_checked(m, ok);
}

} // extern "C"
