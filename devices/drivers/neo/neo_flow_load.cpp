// The NEO device load: wipe the reader's configuration, keys and AIDs,
// then write the terminal configuration, the CA public keys and the AIDs
// of the host's load data.  The TLV lists come from neo_load_table; the
// driver data's two string lists are the work lists (prepared payloads to
// send, AIDs).  The load id is kept in the device information only once the
// whole load succeeded; a failed load forgets it and drops the reader's
// contact terminal data, so the next use loads again.
#include "neo/neo_int.h"

#include <corlane/codec.h>
#include <corlane/text.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// The states of a sub-flow of one request and its reply.
#define NEO_LOAD_PAIR_STATES(S) S(REQUEST, 1) S(REPLY, 2)
// Q_SM_STATES gives each machine a scope with its state constants and the name function that
// machine() takes. A handler that returns Q_SM_NEXT relies on the state order, so the numbers here
// and the order of the add calls in the neo_flow functions below have to stay in step.
Q_SM_STATES(neo_load_pair, NEO_LOAD_PAIR_STATES)
#undef NEO_LOAD_PAIR_STATES

// The states of the machine that clears the load, and of its contactless AID
// clear.
#define NEO_LOAD_CLEAR_STATES(S)                                                                             \
    S(CLESS_CONFIG, 1)                                                                                       \
    S(CONTACT_CONFIG, 2)                                                                                     \
    S(CLESS_CAPKS, 3)                                                                                        \
    S(CONTACT_CAPKS, 4)                                                                                      \
    S(CLESS_AIDS, 5)                                                                                         \
    S(CONTACT_AIDS, 6)
Q_SM_STATES(neo_load_clear, NEO_LOAD_CLEAR_STATES)
#undef NEO_LOAD_CLEAR_STATES
#define NEO_CLEAR_CLESS_AIDS_STATES(S)                                                                       \
    S(LIST_REQUEST, 1) S(LIST_REPLY, 2) S(DISABLE_REQUEST, 3) S(DISABLE_REPLY, 4)
Q_SM_STATES(neo_clear_cless_aids, NEO_CLEAR_CLESS_AIDS_STATES)
#undef NEO_CLEAR_CLESS_AIDS_STATES

// The states of the terminal data load, and of its contact part.
#define NEO_LOAD_TERMINAL_STATES(S) S(CLESS_CONFIG, 1) S(CONTACT_CONFIG, 2)
Q_SM_STATES(neo_load_terminal, NEO_LOAD_TERMINAL_STATES)
#undef NEO_LOAD_TERMINAL_STATES
#define NEO_CONTACT_TERMINAL_STATES(S)                                                                       \
    S(LOA_REQUEST, 1) S(LOA_REPLY, 2) S(CONFIG_REQUEST, 3) S(CONFIG_REPLY, 4)
Q_SM_STATES(neo_contact_terminal, NEO_CONTACT_TERMINAL_STATES)
#undef NEO_CONTACT_TERMINAL_STATES

// The states of the CAPK load, and of its contact and contactless parts.
#define NEO_LOAD_CAPKS_STATES(S) S(CONTACT, 1) S(CLESS, 2)
Q_SM_STATES(neo_load_capks, NEO_LOAD_CAPKS_STATES)
#undef NEO_LOAD_CAPKS_STATES
#define NEO_CAPKS_SET_STATES(S) S(GENERATE, 1) S(LOAD_REQUEST, 2) S(LOAD_REPLY, 3)
Q_SM_STATES(neo_capks_set, NEO_CAPKS_SET_STATES)
#undef NEO_CAPKS_SET_STATES

// The states of the AID load, and of its contact and contactless parts.
#define NEO_LOAD_AIDS_STATES(S) S(CONTACT, 1) S(CLESS, 2)
Q_SM_STATES(neo_load_aids, NEO_LOAD_AIDS_STATES)
#undef NEO_LOAD_AIDS_STATES
#define NEO_CONTACT_AIDS_STATES(S) S(BUILD, 1) S(CHECK, 2) S(SET_REQUEST, 3) S(SET_REPLY, 4)
Q_SM_STATES(neo_contact_aids, NEO_CONTACT_AIDS_STATES)
#undef NEO_CONTACT_AIDS_STATES
#define NEO_CLESS_AIDS_STATES(S)                                                                             \
    S(LIST_REQUEST, 1)                                                                                       \
    S(LIST_REPLY, 2)                                                                                         \
    S(CHECK, 3)                                                                                              \
    S(BUILD_GROUPS, 4)                                                                                       \
    S(GROUP_REQUEST, 5)                                                                                      \
    S(GROUP_REPLY, 6)                                                                                        \
    S(BUILD_AIDS, 7)                                                                                         \
    S(AID_REQUEST, 8)                                                                                        \
    S(AID_REPLY, 9)
Q_SM_STATES(neo_cless_aids, NEO_CLESS_AIDS_STATES)
#undef NEO_CLESS_AIDS_STATES

// The states of the device load, of its clean-up and of its MSR part.
#define NEO_LOAD_STATES(S)                                                                                   \
    S(ENABLE_POLL, 1)                                                                                        \
    S(CLEAR, 2)                                                                                              \
    S(MSR, 3)                                                                                                \
    S(TERMINAL, 4)                                                                                           \
    S(CAPKS, 5)                                                                                              \
    S(AIDS, 6)                                                                                               \
    S(KEEP_LOAD_ID, 7)
Q_SM_STATES(neo_load, NEO_LOAD_STATES)
#undef NEO_LOAD_STATES
#define NEO_LOAD_FORGET_STATES(S) S(CLEAR_REQUEST, 1) S(CLEAR_REPLY, 2)
Q_SM_STATES(neo_load_forget, NEO_LOAD_FORGET_STATES)
#undef NEO_LOAD_FORGET_STATES
#define NEO_LOAD_MSR_STATES(S) S(CLESS_REQUEST, 1) S(CLESS_REPLY, 2) S(CONTACT_REQUEST, 3) S(CONTACT_REPLY, 4)
Q_SM_STATES(neo_load_msr, NEO_LOAD_MSR_STATES)
#undef NEO_LOAD_MSR_STATES

using qd::kit::add_cleanup;
using qd::kit::add_coded;
using qd::kit::add_sub_coded;
using qd::kit::machine;
using qd::neo::data;
using qd::neo::dev;

// Owns a list returned by the load data getters and destroys it at the end of the scope. It has no
// copy protection of its own: a copy would hold the same pointer and destroy it a second time, so
// it is built in place and not passed by value.
struct List {
    Q_list_str_t *l;
    ~List() { Q_list_str_destroy(l); }
    // A null list counts as empty, so loops bounded by count() never reach at() for it.
    size_t count() const { return l != nullptr ? Q_list_str_count(l) : 0; }
    const char *at(size_t i) const { return Q_list_str_get(l, i); }
};

const QD_load_t *load(QD_t *h) {
    return h->load;
}

// Reads one terminal field of the load data by number. No load data, no such field and an empty
// field all come back as "", so callers test empty() and cannot tell the three apart.
std::string term_field(QD_t *h, uint64_t field) {
    const char *v = load(h) != nullptr ? QD_load_get_emvfield(load(h), "", field, false) : nullptr;
    return v != nullptr ? v : "";
}

// Two bytes as hex, low byte first: 300 is 0x012C and gives "2C01". Bits above the lowest 16 are
// dropped, so the caller has to keep n at 65535 or below.
std::string le16_hex(size_t n) {
    const uint8_t b[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    return neo_hex(b, 2);
}

// The same two bytes with the high byte first: 300 gives "012C". The contactless CAPK record takes
// its modulus length this way, while the contact records use le16_hex.
std::string be16_hex(size_t n) {
    const uint8_t b[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    return neo_hex(b, 2);
}

// A work list replaced by a new empty one.
Q_list_str_t *renew(Q_list_str_t *&l, unsigned flags) {
    // l refers to the driver data's own pointer, so the new list replaces the old one there at
    // once. Entries left over from a flow that stopped half way are gone, and so is whatever an
    // earlier caller still pointed to in the old list.
    Q_list_str_destroy(l);
    l = Q_list_str_create(flags);
    return l;
}

// Takes the first entry off the list. The popped string belongs to the caller, so it is copied and
// freed here. A missing or used-up list gives "".
std::string pop(Q_list_str_t *l) {
    char *t = l != nullptr ? Q_list_str_pop_front(l) : nullptr;
    std::string s = t != nullptr ? t : "";
    Q_free(t);
    return s;
}

bool empty(const Q_list_str_t *l) {
    return l == nullptr || Q_list_str_count(l) == 0;
}

// Sends a command with a binary payload. The high byte of cmd is the command byte that the
// matching reply handler passes to its receive call: 0x0409 is answered under 0x04, 0x6005 under
// 0x60 and 0xD005 under 0xD0. Change both together.
int send(QD_t *h, uint16_t cmd, const uint8_t *payload, size_t len, const char *what,
         uint64_t ms = NEO_TIMEOUT_DEFAULT) {
    // The timer is started anew for each request and is stopped by the reply handler, so a loop
    // over many records gets the full time for each record instead of one limit for them all.
    Q_event_timer_start(h->op_timer, ms);
    return neo_send(h, cmd, payload, len, what);
}

// The same for a payload held as hex text, the form in which the work lists keep their records. It
// has no time parameter and uses the default.
int send_hex(QD_t *h, uint16_t cmd, const std::string &hex, const char *what) {
    Q_event_timer_start(h->op_timer, NEO_TIMEOUT_DEFAULT);
    return neo_send_hex(h, cmd, hex.c_str(), what);
}

// A reply judged by its status, as most load replies are.
int strict(QD_t *h, uint8_t cmd, const char *what, Q_parser_t **payload = nullptr) {
    int r = neo_receive_strict(h, cmd, payload, what);
    // While the reply is incomplete the handler is called again, so the timer has to keep running.
    // Any other result, good or bad, ends the exchange and stops it.
    if (r != Q_SM_WAIT) {
        Q_event_timer_stop(h->op_timer);
    }
    return r;
}

// A reply whose listed statuses count as success besides those the status
// table calls success; any other fails with fail_fmt and the status text
// (GENERICFAIL, or the status's own result when mapped).
int lenient(QD_t *h, uint8_t cmd, const char *what, std::initializer_list<uint8_t> ok, const char *fail_fmt,
            bool mapped = false) {
    uint8_t status = 0;
    int r = neo_receive(h, cmd, nullptr, &status, nullptr, what);
    if (r == Q_SM_WAIT) {
        return r;
    }
    // From here on the exchange is over, whether a reply came in or the receive failed.
    Q_event_timer_stop(h->op_timer);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The status table is asked first, so ok needs to name just the extra statuses that this
    // command tolerates.
    QD_result_t code = neo_stat_to_result(cmd, status);
    if (code == QD_RESULT_SUCCESS) {
        return Q_SM_NEXT;
    }
    for (uint8_t s : ok) {
        if (s == status) {
            return Q_SM_NEXT;
        }
    }
    // With mapped the caller sees the result that the status table gives for this status. Without
    // it each refusal is a GENERICFAIL and the status shows only in the text.
    neo_log_error(h, mapped ? code : QD_RESULT_GENERICFAIL, fail_fmt, neo_stat_to_string(h, cmd, status));
    return Q_SM_ERROR;
}

// Back to the request state while the list holds entries, else on to the
// state after this one (the sub-flow ends after its last).
int loop_while(const Q_list_str_t *l, uint64_t request, uint64_t *next) {
    // Meant for the end of a reply handler. The request handler has already popped the entry it
    // sent, so an empty list means that the last record was just answered. With three records the
    // request state runs three times: the first two replies set next back to it, the third leaves
    // next alone.
    if (empty(l)) {
        return Q_SM_NEXT_INSERTED;
    }
    *next = request;
    return Q_SM_NEXT;
}

// A table's TLVs as bytes; false with the error logged through fail_fmt.
bool table(QD_t *h, const char *aid, uint8_t group, int type, std::vector<uint8_t> &out, size_t *count,
           std::string &err) {
    size_t n = 0;
    char e[256] = "";
    // A null return is the one sign of failure, and e then holds the reason. The caller adds its
    // own wording and does the logging. count may be null, as build_cless_records passes it.
    uint8_t *b = neo_load_table(h, aid, group, type, &n, count, e, sizeof e);
    if (b == nullptr) {
        err = e;
        return false;
    }
    // The bytes are copied into the vector so that the C buffer can be freed here, and callers
    // have nothing to release.
    out.assign(b, b + n);
    Q_free(b);
    return true;
}

// Sends the terminal-wide table of type as command cmd; counted (Contact
// Set Terminal Data) puts the TLV count first, two bytes low first.  A
// table that cannot be built fails "Failed to <what>: ...".
int send_table(QD_t *h, int type, uint16_t cmd, bool counted, const char *what) {
    size_t count = 0;
    std::vector<uint8_t> tlvs;
    std::string err;
    // The table is built when the request is sent, not when the machine is set up, so it reflects
    // the load data held at that moment.
    if (!table(h, nullptr, 0, type, tlvs, &count, err)) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to %s: %s", what, err.c_str());
        return Q_SM_ERROR;
    }
    // The count is the number of TLVs, not of bytes. 18 TLVs put 12 00 in front of the data and
    // 300 put 2C 01. The contactless commands (0x0400) take the TLVs bare, the contact one
    // (0x6006) takes them counted.
    if (counted) {
        tlvs.insert(tlvs.begin(), {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
    }
    return send(h, cmd, tlvs.data(), tlvs.size(), what);
}

// Calls on_aid(aid) for every AID of the load data on iface (1 contact, 2
// contactless), RID by RID as the load data lists them, after on_rid(index,
// rid) for each RID; stops at the first on_aid that answers false.
template <class OnRid, class OnAid> bool each_load_aid(QD_t *h, int iface, OnRid on_rid, OnAid on_aid) {
    // Both lists are held by List, so the early return below releases them as well.
    List rids{QD_load_get_rids(load(h))};
    for (size_t r = 0; r < rids.count(); ++r) {
        on_rid(r, rids.at(r));
        // A RID without AIDs on this interface still gets its on_rid call and then passes without
        // an on_aid call.
        List aids{QD_load_get_aids(load(h), rids.at(r), iface)};
        for (size_t a = 0; a < aids.count(); ++a) {
            // The index a is the position within this RID and starts at 0 again for the next one,
            // so it cannot number the AIDs of the whole load.
            if (!on_aid(a, aids.at(a))) {
                return false;
            }
        }
    }
    return true;
}

// ---- enable poll ----

int poll_request(void *arg, uint64_t *) {
    const uint8_t b = 0x01;
    return send(dev(arg), 0x0101, &b, 1, "set poll mode");
}

int poll_reply(void *arg, uint64_t *) {
    return strict(dev(arg), 0x01, "set poll mode");
}

// ---- clear ----

int clear_cless_request(void *arg, uint64_t *) {
    // This request gets 8000 ms, where the other requests of the load run with the default time.
    return send(dev(arg), 0x0409, nullptr, 0, "clear contactless config", 8000);
}

int clear_cless_reply(void *arg, uint64_t *) {
    return strict(dev(arg), 0x04, "clear contactless config");
}

int clear_contact_request(void *arg, uint64_t *) {
    return send(dev(arg), 0x6005, nullptr, 0, "clear contact config");
}

int clear_contact_reply(void *arg, uint64_t *) {
    // The two 0x60 values are different things: the first is the command byte of the contact
    // commands, the one in braces is a reply status that is accepted here as success.
    return lenient(dev(arg), 0x60, "clear contact config", {0x60}, "Failed to clear contact config: %s");
}

int clear_cless_capks_request(void *arg, uint64_t *) {
    return send(dev(arg), 0xD005, nullptr, 0, "clear contactless CAPKs");
}

int clear_cless_capks_reply(void *arg, uint64_t *) {
    // Two more statuses, 0x4B and 0x60, pass as success here, and the contact key clear accepts
    // the same two. Any other status that the table does not call success stops the load before
    // new keys are written.
    return lenient(dev(arg), 0xD0, "clear contactless CAPKs", {0x4B, 0x60},
                   "Failed to clear contactless CAPKs: %s");
}

int clear_contact_capks_request(void *arg, uint64_t *) {
    return send(dev(arg), 0x6009, nullptr, 0, "clear contact CAPKs");
}

int clear_contact_capks_reply(void *arg, uint64_t *) {
    return lenient(dev(arg), 0x60, "clear contact CAPKs", {0x4B, 0x60}, "Failed to clear contact CAPKs: %s");
}

// Used by two machines: the clear, which disables what the reader lists, and the AID load, which
// picks from the list what to enable. They differ in the reply handler.
int aid_list_request(void *arg, uint64_t *) {
    return send(dev(arg), 0x0305, nullptr, 0, "get contactless AIDs");
}

// NEO1's own two-byte tags FFEx and FFFx end after their second byte.
bool neo1_short_tag(uint8_t b0, uint8_t b1) {
    // The general tag rule would go wrong on these tags. The second byte, such as E4, has its top
    // bit set, so that rule would take the length byte that follows as a third tag byte.
    if (b0 != 0xFF) {
        return false;
    }
    unsigned x = b1 & 0x0F;
    // Accepts FFE0 to FFE6, FFE8, FFE9 and FFEA. FFEE is left out, so a tag such as FFEE06 is
    // still read as three bytes by the general rule.
    if ((b1 & 0xF0) == 0xE0) {
        return x <= 6 || x == 8 || x == 9 || x == 0xA;
    }
    // In the FFFx row FFF6 and FFFC are the two left to the general rule.
    return (b1 & 0xF0) == 0xF0 && x != 6 && x != 0xC;
}

// The reader's contactless AIDs (every 9F06 of the reply, in its order).
int read_aid_list(QD_t *h, std::vector<std::string> &aids) {
    neo_payload_t p;
    // Until the whole reply is in this returns Q_SM_WAIT with aids untouched. Callers pass on any
    // result other than Q_SM_NEXT and use the list only after that one.
    int r = strict(h, 0x03, "get contactless AIDs", &p.p);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // A reply without any payload counts as a device error. A payload that holds TLVs but no 9F06
    // is different: it succeeds and leaves aids empty.
    if (p.len() == 0) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to receive list of contactless AIDs");
        return Q_SM_ERROR;
    }
    Q_hash_dict_t *sd = nullptr, *pd = nullptr;
    char err[256] = "";
    // This parse serves as a check of the reply: malformed data fails here with a message, before
    // the walk below starts.
    if (!neo_tlv_read_tlvs(h, p.data(), p.len(), &sd, &pd, err, sizeof err)) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to get contactless AIDs: %s", err);
        return Q_SM_ERROR;
    }
    // One reply holds a 9F06 per AID: the dictionaries keep one value per
    // tag, so the values are read from the bytes in order.
    Q_hash_dict_destroy(sd);
    Q_hash_dict_destroy(pd);
    const uint8_t *b = p.data();
    size_t n = p.len(), i = 0;
    bool neo1 = data(h).protocol == NEO_PROTO_NEO1;
    while (i < n) {
        // Start of the tag, needed later both for its hex text and for the constructed bit in its
        // first byte.
        size_t t0 = i;
        // The short tags are tried on NEO1 only. On other protocols the same bytes follow the
        // general rule.
        if (neo1 && i + 1 < n && neo1_short_tag(b[i], b[i + 1])) {
            i += 2;
        } else if ((b[i++] & 0x1F) == 0x1F) {
            // Further tag bytes follow as long as their top bit is set, and the byte without it is
            // the last. For 9F 06 the loop does not run, the step after it takes the 06, and the
            // tag is two bytes long.
            while (i < n && (b[i] & 0x80) != 0) {
                ++i;
            }
            ++i;
        }
        // A tag with no length byte after it ends the walk, and the AIDs found so far are kept.
        if (i >= n) {
            break;
        }
        std::string tag = neo_hex(b + t0, i - t0);
        size_t len = b[i++];
        // With the top bit set, the low seven bits tell how many length bytes follow, high byte
        // first: 81 90 gives k = 1 and a length of 144. A plain 07 is the length itself.
        if ((len & 0x80) != 0) {
            size_t k = len & 0x7F;
            len = 0;
            while (k-- > 0 && i < n) {
                len = len << 8 | b[i++];
            }
        }
        if (i + len > n) {
            break;
        }
        // Constructed templates (FFEE06 groups and the like) are opened.
        if ((b[t0] & 0x20) != 0) {
            continue;
        }
        // This needs neo_hex to write capital letters, since the comparison is by text. For 9F 06
        // 07 and seven value bytes, i stands at the value and len is 7, so the entry becomes 14
        // hex characters.
        if (tag == "9F06") {
            aids.push_back(neo_hex(b + i, len));
        }
        i += len;
    }
    return Q_SM_NEXT;
}

int aid_list_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    std::vector<std::string> aids;
    int r = read_aid_list(h, aids);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The list is replaced only once a full reply has been read, so the waiting calls before that
    // leave it alone.
    Q_list_str_t *l = renew(data(h).aids, 1);
    for (const std::string &a : aids) {
        QD_dev_log(h, QD_LOG_DEBUG, "  %s: disable", a.c_str());
        Q_list_str_add(l, a.c_str());
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Disabling %zu contactless AIDs", aids.size());
    // A reader without contactless AIDs has nothing to disable.
    return empty(l) ? Q_SM_DONE : Q_SM_NEXT;
}

int disable_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // The AID leaves the list when its request is sent, not when the reply arrives. disable_reply
    // depends on that, because it looks only at whether entries remain.
    std::string aid = pop(data(h).aids);
    QD_dev_log(h, QD_LOG_DEBUG, "Disabling contactless AID: %s", aid.c_str());
    size_t n = 0;
    char err[128] = "";
    // The AID goes back to the reader as a single 9F06 TLV: an AID of 7 bytes becomes 9F 06 07
    // followed by those bytes.
    uint8_t *tlv = neo_tlv_build_tlv_hex("9F06", aid.c_str(), &n, err, sizeof err);
    if (tlv == nullptr) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to disable contactless AID: %s", err);
        return Q_SM_ERROR;
    }
    // send has finished with the buffer when it returns, as it is freed right after. Keep the
    // result in r so that the free is not skipped.
    int r = send(h, 0x0404, tlv, n, "disable contactless AID");
    Q_free(tlv);
    return r;
}

int disable_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int r = strict(h, 0x04, "disable contactless AID");
    // DISABLE_REPLY is the last state of its machine, so once the list is empty the sub-flow ends
    // and the clear goes on to the contact AIDs.
    return r != Q_SM_NEXT ? r : loop_while(data(h).aids, neo_clear_cless_aids::DISABLE_REQUEST, next);
}

int clear_aids_request(void *arg, uint64_t *) {
    return send(dev(arg), 0x6002, nullptr, 0, "clear contact AIDs");
}

int clear_aids_reply(void *arg, uint64_t *) {
    // Unlike the other lenient clears this one passes mapped, so a refusal carries the result that
    // belongs to its status instead of GENERICFAIL.
    return lenient(dev(arg), 0x60, "clear contact AIDs", {0x60, 0x0A}, "Failed to clear contact AIDs: %s",
                   true);
}

// ---- MSR configuration (only without an LOA id) ----

bool msr_pre(void *arg, int *, uint64_t *) {
    QD_t *h = dev(arg);
    std::string loa = term_field(h, 30);
    if (loa.empty()) {
        QD_dev_log(h, QD_LOG_INFO, "No LOA ID found. Not loading EMV data.");
        return true;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Found LAO ID %s. Beginning terminal load.", loa.c_str());
    return false;
}

int msr_cless_request(void *arg, uint64_t *) {
    // The third argument is the command and the second selects the table that neo_load_table
    // builds. Table 2 goes to the contactless side and table 1 to the contact side, where the TLV
    // count comes first.
    return send_table(dev(arg), 2, 0x0400, false, "set msr config (contactless data)");
}

int msr_cless_reply(void *arg, uint64_t *) {
    return strict(dev(arg), 0x04, "set msr config (contactless data)");
}

int msr_contact_request(void *arg, uint64_t *) {
    return send_table(dev(arg), 1, 0x6006, true, "set msr config (contact data)");
}

int msr_contact_reply(void *arg, uint64_t *) {
    return strict(dev(arg), 0x60, "set msr config (contact data)");
}

// ---- terminal data ----

int cless_config_request(void *arg, uint64_t *) {
    return send_table(dev(arg), 5, 0x0400, false, "set contactless config");
}

int cless_config_reply(void *arg, uint64_t *) {
    return strict(dev(arg), 0x04, "set contactless config");
}

// Nothing is sent unless the terminal capabilities fit the chosen configuration. neo_loa_check has
// already logged why, so the error is returned without another message.
int loa_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    uint8_t config = 0;
    if (!neo_loa_check(h, &config)) {
        return Q_SM_ERROR;
    }
    // The payload is the configuration number itself as one byte, 1 to 4, not the ASCII digit of
    // the field.
    return send(h, 0x6016, &config, 1, "set LOA ID");
}

int loa_reply(void *arg, uint64_t *) {
    return strict(dev(arg), 0x60, "set LOA ID");
}

int contact_config_request(void *arg, uint64_t *) {
    // Uses the same command as the contact part of the MSR configuration, with table 3 in place of
    // table 1.
    return send_table(dev(arg), 3, 0x6006, true, "set contact config");
}

int contact_config_reply(void *arg, uint64_t *) {
    return strict(dev(arg), 0x60, "set contact config");
}

// ---- CAPKs ----

int gen_contact_capks(void *arg, uint64_t *) {
    // Builds all records before the first is sent, so a malformed key stops the flow before any
    // contact key is written. Having no keys is no error: Q_SM_DONE ends this part and the
    // contactless part follows.
    QD_t *h = dev(arg);
    if (!neo_gen_capks(h, false)) {
        return Q_SM_ERROR;
    }
    if (empty(data(h).key_slots)) {
        QD_dev_log(h, QD_LOG_DEBUG, "No contact CAPKs to load");
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

int contact_capk_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Popped on sending, so that contact_capk_reply can tell from the list alone whether another
    // key is due.
    std::string rec = pop(data(h).key_slots);
    QD_dev_log(h, QD_LOG_DEBUG, "Loading contact CAPK: %s", rec.c_str());
    return send_hex(h, 0x600A, rec, "load contact CAPK");
}

int contact_capk_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint8_t status = 0;
    // The status is handled here instead of through strict or lenient because two refusals have
    // messages of their own. Status 0 is the one that counts as success, and the status table is
    // not asked about any other.
    int r = neo_receive(h, 0x60, nullptr, &status, nullptr, "load contact CAPK");
    if (r == Q_SM_WAIT) {
        return r;
    }
    Q_event_timer_stop(h->op_timer);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The one refusal here whose result comes from the status table. The two below report
    // GENERICFAIL.
    if (status == 0x17) {
        neo_log_error(h, neo_stat_to_result(0x60, status), "Contact CAPK hash data error");
        return Q_SM_ERROR;
    }
    if (status == 0x61) {
        QD_dev_log(h, QD_LOG_DEBUG, "Slots are full for RID");
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Slots are full for RID");
        return Q_SM_ERROR;
    }
    if (status != 0) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Contact CAPK: %s", neo_stat_to_string(h, 0x60, status));
        return Q_SM_ERROR;
    }
    // Sends the next key, or ends the contact part when none is left.
    return loop_while(data(h).key_slots, neo_capks_set::LOAD_REQUEST, next);
}

bool cless_capks_pre(void *arg, int *, uint64_t *) {
    QD_t *h = dev(arg);
    // Without contactless settings in the load data the contactless keys are passed over as a
    // whole. When they are loaded, neo_gen_capks still decides RID by RID.
    return QD_load_has_cless(load(h), "");
}

int gen_cless_capks(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Refills the same key_slots list that the contact part used. That works because the contact
    // part has sent its last record before this state is reached.
    if (!neo_gen_capks(h, true)) {
        return Q_SM_ERROR;
    }
    if (empty(data(h).key_slots)) {
        QD_dev_log(h, QD_LOG_DEBUG, "No contactless CAPKs to load");
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

int cless_capk_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    std::string rec = pop(data(h).key_slots);
    QD_dev_log(h, QD_LOG_DEBUG, "Loading cless CAPK: %s", rec.c_str());
    return send_hex(h, 0xD003, rec, "load contactless CAPK");
}

int cless_capk_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int r = strict(h, 0xD0, "load contactless CAPK");
    // Goes back by the number of LOAD_REQUEST, which both key machines share. The handler that
    // runs for it is the contactless one, because it is registered in the contactless machine.
    return r != Q_SM_NEXT ? r : loop_while(data(h).key_slots, neo_capks_set::LOAD_REQUEST, next);
}

// ---- AIDs ----

int build_contact_aids(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // out stays valid through the walk below because nothing in it calls renew on this list again.
    Q_list_str_t *out = renew(data(h).aids, 64);
    QD_dev_log(h, QD_LOG_DEBUG, "Contact AIDs:");
    bool built = each_load_aid(
        h, 1, [h](size_t r, const char *rid) { QD_dev_log(h, QD_LOG_DEBUG, "RID %zu (%s)", r, rid); },
        [h, out](size_t a, const char *aid) {
            QD_dev_log(h, QD_LOG_DEBUG, "  AID %zu (%s)", a, aid);
            std::vector<uint8_t> tlvs;
            size_t count = 0;
            std::string err;
            // A single AID whose table cannot be built fails the whole load. Answering false stops
            // the walk and turns into Q_SM_ERROR at the end.
            if (!table(h, aid, 0, 4, tlvs, &count, err)) {
                neo_log_error(h, QD_RESULT_GENERICFAIL, "AID %s: %s", aid, err.c_str());
                return false;
            }
            // The record is the AID length in bytes, the AID, the TLV count and the TLVs, with
            // both numbers low byte first. For A0000000031010, 14 characters, with 5 TLVs it
            // starts "0700", then the AID, then "0500". The AID is already hex in the load data,
            // so it is copied as it stands.
            std::string rec =
                le16_hex(std::strlen(aid) / 2) + aid + le16_hex(count) + neo_hex(tlvs.data(), tlvs.size());
            Q_list_str_add(out, rec.c_str());
            return true;
        });
    return built ? Q_SM_NEXT : Q_SM_ERROR;
}

int check_contact_aids(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Tells an empty load, which ends this part quietly, from a failed build, which never gets
    // here.
    if (empty(data(h).aids)) {
        QD_dev_log(h, QD_LOG_DEBUG, "No contact AIDs to load");
        return Q_SM_DONE;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Enabling %zu contact AIDs", Q_list_str_count(data(h).aids));
    return Q_SM_NEXT;
}

int contact_aid_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Here the aids list holds finished records, not bare AIDs as it does in the contactless
    // flows.
    std::string rec = pop(data(h).aids);
    QD_dev_log(h, QD_LOG_DEBUG, "Loading contact AID: %s", rec.c_str());
    return send_hex(h, 0x6003, rec, "load contact AID");
}

int contact_aid_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int r = strict(h, 0x60, "load contact AID");
    return r != Q_SM_NEXT ? r : loop_while(data(h).aids, neo_contact_aids::SET_REQUEST, next);
}

// Chooses the contactless AIDs to enable: those found both in the reader's list and in the load
// data. The result stays in data(h).aids, and from it the group and AID records are built.
int cless_list_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    std::vector<std::string> reader;
    int r = read_aid_list(h, reader);
    if (r != Q_SM_NEXT) {
        return r;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Contactless AIDs supported on device:");
    for (const std::string &a : reader) {
        QD_dev_log(h, QD_LOG_DEBUG, "  %s", a.c_str());
    }
    // left holds the reader's AIDs not yet matched. What remains after the walk is only logged,
    // and nothing is sent for it.
    std::vector<std::string> left = reader;
    Q_list_str_t *out = renew(data(h).aids, 1);
    QD_dev_log(h, QD_LOG_DEBUG, "Ordanel contactless AIDs:");
    each_load_aid(
        h, 2, [](size_t, const char *) {},
        [h, out, &left](size_t, const char *aid) {
            auto it = left.begin();
            // Compared without regard to case, since the reader's AIDs come from neo_hex and the
            // others are spelled as the load data has them.
            while (it != left.end() && neo_lower(*it) != neo_lower(aid)) {
                ++it;
            }
            if (it != left.end()) {
                // Entries keep the order of the load data, not that of the reader, and the
                // position in this list later becomes the group number.
                Q_list_str_add(out, aid);
                QD_dev_log(h, QD_LOG_DEBUG, "  %s: enable", aid);
                // Each reader entry can be matched once. If the load data names an AID twice and
                // the reader lists it once, the second is ignored and does not use up another
                // group number.
                left.erase(it);
            } else {
                QD_dev_log(h, QD_LOG_DEBUG, "  %s: ignore", aid);
            }
            return true;
        });
    for (const std::string &a : left) {
        QD_dev_log(h, QD_LOG_DEBUG, "  %s: leave disabled", a.c_str());
    }
    // An empty selection is no error at this point: check_cless_aids, the next state, ends the
    // flow for it.
    return Q_SM_NEXT;
}

int check_cless_aids(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Counted before any group is built or sent, so a load with too many AIDs fails without having
    // written a part of its groups.
    size_t n = empty(data(h).aids) ? 0 : Q_list_str_count(data(h).aids);
    if (n == 0) {
        QD_dev_log(h, QD_LOG_DEBUG, "No contactless AIDs to load");
        return Q_SM_DONE;
    }
    // Group numbers are 0xE0 + position in one byte: a 33rd AID would wrap
    // to group 0, the reader's default group.
    if (n > NEO_MAX_CLESS_AIDS) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Too many contactless AIDs (%zu, at most %d)", n,
                      NEO_MAX_CLESS_AIDS);
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Enabling %zu contactless AIDs", n);
    return Q_SM_NEXT;
}

// Chooses the group table by the brand number of the AID. Numbers 16, 32 and 4 have tables of
// their own. Any other AID takes table 5, the one that cless_config_request also sends as the
// terminal-wide contactless configuration.
int group_type(const char *aid) {
    switch (QD_icc_brand(aid)) {
    case 16:
        return 7;
    case 32:
        return 8;
    case 4:
        return 6;
    default:
        return 5;
    }
}

// The send list becomes one record per enabled AID: its group (groups) or
// its AID data.
int build_cless_records(QD_t *h, bool groups) {
    // Called twice in one AID load, first for the groups and then for the AID data. Renewing
    // key_slots is fine the second time because the group loop has emptied it by then.
    Q_list_str_t *out = renew(data(h).key_slots, 64);
    const char *what = groups ? "AID group" : "AID";
    QD_dev_log(h, QD_LOG_DEBUG, groups ? "Building AID groups:" : "Building AID data:");
    // Walks the aids list by index and does not pop it. The second pass needs the same entries at
    // the same positions so that both records of an AID carry the same group number.
    for (size_t p = 0; p < Q_list_str_count(data(h).aids); ++p) {
        const char *aid = Q_list_str_get(data(h).aids, p);
        QD_dev_log(h, QD_LOG_DEBUG, "%s:", aid);
        std::vector<uint8_t> b;
        std::string err;
        // The group number is 0xE0 plus the position: the first AID gets E0, the second E1 and the
        // 32nd FF. check_cless_aids has to have run before, as the cast to one byte would hide a
        // larger number.
        if (!table(h, aid, static_cast<uint8_t>(0xE0 + p), groups ? group_type(aid) : 9, b, nullptr, err)) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to build %s: %s (%s)", what, err.c_str(), aid);
            return Q_SM_ERROR;
        }
        std::string rec = neo_hex(b.data(), b.size());
        // An empty record is refused at build time, before it could be sent as a command without
        // data.
        if (rec.empty()) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to build %s: Failed to hex-encode data (%s)",
                          what, aid);
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_DEBUG, groups ? "  Group: %s" : "  Data: %s", rec.c_str());
        Q_list_str_add(out, rec.c_str());
    }
    return Q_SM_NEXT;
}

int build_groups(void *arg, uint64_t *) {
    return build_cless_records(dev(arg), true);
}

int group_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Groups go out before any AID data, and the AID records are not built until the last group
    // has been accepted.
    return send_hex(h, 0x0403, pop(data(h).key_slots), "set contactless AID group");
}

int group_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int r = strict(h, 0x04, "set contactless AID group");
    // While groups remain this goes back to GROUP_REQUEST. After the last one the flow moves on to
    // BUILD_AIDS, because this is not the final state.
    return r != Q_SM_NEXT ? r : loop_while(data(h).key_slots, neo_cless_aids::GROUP_REQUEST, next);
}

int build_cless_aids(void *arg, uint64_t *) {
    // The same AIDs again, now with table 9 for every one of them, whatever its brand.
    return build_cless_records(dev(arg), false);
}

int cless_aid_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    return send_hex(h, 0x0402, pop(data(h).key_slots), "set contactless AID");
}

int cless_aid_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    int r = strict(h, 0x04, "set contactless AID");
    // Loops over the AID records. After the last one the contactless part ends, and with it the
    // AID load.
    return r != Q_SM_NEXT ? r : loop_while(data(h).key_slots, neo_cless_aids::AID_REQUEST, next);
}

// ---- end and clean-up ----

// The whole load went through: the reader now holds this load id.
int keep_loadid(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    std::string id = term_field(h, 31);
    // Load data without an id removes an older one, so the device information does not go on
    // naming a load that has just been replaced.
    if (id.empty()) {
        Q_hash_dict_remove(h->info, "loadid");
        return Q_SM_NEXT;
    }
    // The entry is written and logged only when the id differs, so loading the same data again
    // leaves it as it is.
    const char *have = Q_hash_dict_get(h->info, "loadid");
    if (have == nullptr || id != have) {
        QD_dev_log(h, QD_LOG_INFO, "Caching new loadid: %s", id.c_str());
        Q_hash_dict_insert(h->info, "loadid", id.c_str());
    }
    return Q_SM_NEXT;
}

// A failed load leaves the reader half written: it forgets the load id and
// drops the contact terminal data (which holds 9F4E), so that a reopened
// reader reports no load id.  A reader that stopped answering is not asked.
int forget_request(void *arg, int reason, uint64_t *) {
    QD_t *h = dev(arg);
    // Done before the reason is looked at, so the id is forgotten even when no command goes to the
    // reader.
    Q_hash_dict_remove(h->info, "loadid");
    if (reason != Q_SM_REASON_ERROR) {
        return Q_SM_DONE;
    }
    // The same command as in clear_contact_request. There a refusal fails the load, while here
    // forget_reply lets it pass.
    return send(h, 0x6005, nullptr, 0, "clear contact config");
}

int forget_reply(void *arg, int, uint64_t *) {
    QD_t *h = dev(arg);
    // Takes no status and no payload: the load has failed already, and the outcome of this command
    // changes nothing about that. Any end of the exchange finishes the clean-up.
    int r = neo_receive(h, 0x60, nullptr, nullptr, nullptr, "clear contact config");
    if (r != Q_SM_WAIT) {
        Q_event_timer_stop(h->op_timer);
    }
    return r == Q_SM_WAIT ? r : Q_SM_DONE;
}

// ---- machines ----

// A sub-flow of one request and its reply.
Q_state_machine_t *pair(const char *descr, const char *req_descr, Q_state_machine_cb req,
                        const char *rep_descr, Q_state_machine_cb rep) {
    Q_state_machine_t *m = machine(descr, neo_load_pair::name, Q_SM_FLAG_FLOW);
    add_coded(m, neo_load_pair::REQUEST, req_descr, req);
    add_coded(m, neo_load_pair::REPLY, rep_descr, rep);
    return m;
}

} // namespace

extern "C" {

// Checks that the terminal configuration named by the load data (field 30) and its terminal
// capabilities (field 9) agree on the PIN and signature methods, and gives the configuration
// number in config. config is written only on success, and each failure is logged here, so callers
// need only stop.
bool neo_loa_check(QD_t *h, uint8_t *config) {
    std::string loa = term_field(h, 30);
    if (loa.empty()) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Missing LOA ID - Cannot not load config");
        return false;
    }
    // Only the first character counts: it has to be a digit from 1 to 4, and whatever follows it
    // is not looked at.
    if (loa[0] < '1' || loa[0] > '4') {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Invalid terminal config (%cC)", loa[0]);
        return false;
    }
    unsigned n = static_cast<unsigned>(loa[0] - '0');
    std::string caps = term_field(h, 9);
    uint8_t b[3] = {};
    size_t len = 0;
    // The size is checked before decoding because b has room for exactly three bytes, which is six
    // hex characters.
    if (caps.size() != 6 || !Q_bincodec_decode(Q_BINCODEC_HEX, caps.data(), 6, b, 3, &len) || len != 3) {
        QD_dev_log(h, QD_LOG_DEBUG, "encoded term caps: %s", caps.c_str());
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to validate term caps (formatting error)");
        return false;
    }
    // The second byte of the terminal capabilities holds the cardholder verification methods.
    // 0x80, 0x40 and 0x10 are offline plaintext PIN, online PIN and offline enciphered PIN,
    // together 0xD0, and 0x20 is signature.
    uint8_t c = b[1];
    bool all_pin = (c & 0xD0) == 0xD0, any_pin = (c & 0xD0) != 0, sig = (c & 0x20) != 0;
    // Configuration 1 needs PIN and signature, 2 signature alone, 3 PIN alone and 4 neither.
    // E0F0C8 has F0 as its second byte, so it has all PIN bits and signature and fits 1. E028C8
    // has 28, signature without PIN, and fits 2.
    bool pin_needed = n == 1 || n == 3, sig_needed = n == 1 || n == 2;
    const char *err = nullptr;
    // PIN is all or nothing. With just 0x40 set, configurations 1 and 3 fail because a PIN bit is
    // missing, and 2 and 4 fail because one is present. PIN is judged first, so a double mismatch
    // reports the PIN message.
    if (pin_needed && !all_pin) {
        err = "Device requires PIN CVM. Please enable Online/Offline PIN in merchant EMV settings";
    } else if (!pin_needed && any_pin) {
        err = "Device cannot support PIN CVM. Please disable Online/Offline PIN in merchant EMV settings";
    } else if (sig_needed && !sig) {
        err = "Device requires signature CVM. Please enable Signature in merchant EMV settings";
    } else if (!sig_needed && sig) {
        err = "Device cannot support signature CVM. Please disable Signature in merchant EMV settings";
    }
    if (err != nullptr) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "%s", err);
        return false;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Loading config %uC", n);
    *config = static_cast<uint8_t>(n);
    return true;
}

// Fills key_slots with one hex record per CA public key for one interface, ready for send_hex.
// True with an empty list means there is nothing to load. False means a key was malformed: it has
// been logged, and the list may hold the records built before it, so callers must not send it.
bool neo_gen_capks(QD_t *h, bool cless) {
    Q_list_str_t *out = renew(data(h).key_slots, 64);
    const QD_load_t *l = load(h);
    List rids{QD_load_capks_rids(l)};
    const char *kind = cless ? "contactless" : "contact";
    for (size_t r = 0; r < rids.count(); ++r) {
        const char *rid = rids.at(r);
        // Keys only for a RID the reader takes cards of on this interface:
        // settings of the RID itself, or AIDs of it.
        List aids{QD_load_get_aids(l, rid, cless ? 2 : 1)};
        // Either sign is enough to keep the RID. It is passed over only when it has neither
        // settings of its own nor AIDs on this interface.
        if (!(cless ? QD_load_has_cless(l, rid) : QD_load_has_contact(l, rid)) && aids.count() == 0) {
            continue;
        }
        List idx{QD_loaddata_capk_key_indexes(l, rid)};
        for (size_t i = 0; i < idx.count(); ++i) {
            const char *index = idx.at(i);
            // A missing value becomes "", as a std::string cannot be built from a null pointer. A
            // missing hash is then caught by the length check below.
            std::string hash =
                QD_load_capk_checksum(l, rid, index) ? QD_load_capk_checksum(l, rid, index) : "";
            std::string exp =
                QD_load_capk_exponent(l, rid, index) ? QD_load_capk_exponent(l, rid, index) : "";
            std::string mod = QD_load_capk_modulus(l, rid, index) ? QD_load_capk_modulus(l, rid, index) : "";
            struct Check {
                bool bad;
                std::string detail;
                const char *what;
            };
            // The checks guard a record without separators: a field of the wrong length would
            // shift all that follow it. The modulus limit keeps half its length at 65535 or below,
            // the largest number that the two length bytes hold.
            const Check checks[] = {
                {std::strlen(rid) != 10,
                 "Invalid RID length. Expected 10 hex characters, received " +
                     std::to_string(std::strlen(rid)),
                 "RID"},
                {std::strlen(index) != 2,
                 "Invalid index length. Expected 2 hex characters, received " +
                     std::to_string(std::strlen(index)),
                 "index"},
                {hash.size() != 40,
                 "Invalid hash length. Expected 40 hex characters, received " + std::to_string(hash.size()),
                 "hash"},
                {exp.size() > 8,
                 "Invalid exponent length. Expected 8 hex characters, received " + std::to_string(exp.size()),
                 "exponent"},
                {mod.size() > 131071,
                 "Invalid modulus length (" + std::to_string(mod.size()) +
                     "). Cannot exceed 65535 characters",
                 "modulus"},
            };
            // The first failed check in table order is the one reported, and it ends the whole
            // generation, not just this key. The log names the RID and the key by position, not by
            // value.
            for (const Check &c : checks) {
                if (c.bad) {
                    QD_dev_log(h, QD_LOG_DETAIL, "%s", c.detail.c_str());
                    neo_log_error(h, QD_RESULT_GENERICFAIL,
                                  "Failed to build CAPK: Invalid %s length (RID %zu, Index %zu)", c.what, r,
                                  i);
                    return false;
                }
            }
            QD_dev_log(
                h, QD_LOG_DEBUG,
                "Generated %s CAPK (%zu, %zu):\n    rid  : %s\n    index: %s\n    hash : %s\n    exp  : %s\n"
                "    mod  : %s\n",
                kind, r, i, rid, index, hash.c_str(), exp.c_str(), mod.c_str());
            // The exponent field is four bytes wide, so shorter values are filled with zeros on
            // the left: "03" becomes "00000003". The length check above has to come first, since 8
            // - exp.size() would wrap for a longer one.
            std::string e8 = std::string(8 - exp.size(), '0') + exp;
            size_t mlen = mod.size() / 2;
            // The fields before the modulus take 68 characters, or 34 bytes. The interfaces differ
            // only in the byte order of the modulus length: a modulus of 256 characters is 128
            // bytes, written "8000" for contact and "0080" for contactless.
            std::string rec = std::string(rid) + index + "0101" + hash + e8 +
                              (cless ? be16_hex(mlen) : le16_hex(mlen)) + mod;
            Q_list_str_add(out, rec.c_str());
            QD_dev_log(h, QD_LOG_DEBUG, "RID %zu, Index %zu: added to %s CAPK list", r, i, kind);
        }
    }
    return true;
}

// Builds the wipe that runs before anything is written: configuration, then keys, then AIDs,
// contactless before contact in each pair. Five of the six steps are one command and its reply.
Q_state_machine_t *neo_flow_load_clear(void) {
    Q_state_machine_t *m = machine("Clear device load", neo_load_clear::name, Q_SM_FLAG_FLOW);
    add_sub_coded(m, neo_load_clear::CLESS_CONFIG, "Clear cless loading data",
                  pair("Clear contactless loading data", "Clear contactless configuration",
                       clear_cless_request, "Receive clear contactless configuration response",
                       clear_cless_reply));
    add_sub_coded(m, neo_load_clear::CONTACT_CONFIG, "Clear contact loading data",
                  pair("Clear contact loading data", "Clear contact configuration", clear_contact_request,
                       "Receive clear contact configuration response", clear_contact_reply));
    add_sub_coded(m, neo_load_clear::CLESS_CAPKS, "Clear cless capks",
                  pair("Clear cless capks", "Clear contactless CAPKs", clear_cless_capks_request,
                       "Receive clear response", clear_cless_capks_reply));
    add_sub_coded(m, neo_load_clear::CONTACT_CAPKS, "Clear contact capks",
                  pair("Clear contact capks", "Clear contact CAPKs", clear_contact_capks_request,
                       "Receive clear response", clear_contact_capks_reply));
    // The contactless AIDs are not wiped by a single command. The reader is asked for its list,
    // and the AIDs in it are then disabled one at a time.
    Q_state_machine_t *aids = machine("Clear cless aids", neo_clear_cless_aids::name, Q_SM_FLAG_FLOW);
    add_coded(aids, neo_clear_cless_aids::LIST_REQUEST, "Request list of contactless AIDs", aid_list_request);
    add_coded(aids, neo_clear_cless_aids::LIST_REPLY, "Receive list", aid_list_reply);
    add_coded(aids, neo_clear_cless_aids::DISABLE_REQUEST, "Disable contactless AID", disable_request);
    add_coded(aids, neo_clear_cless_aids::DISABLE_REPLY, "Receive disable response", disable_reply);
    add_sub_coded(m, neo_load_clear::CLESS_AIDS, "Clear cless aids", aids);
    add_sub_coded(m, neo_load_clear::CONTACT_AIDS, "Clear contact aids",
                  pair("Clear contact aids", "Clear contact AIDs", clear_aids_request,
                       "Receive clear response", clear_aids_reply));
    return m;
}

// Builds the terminal data load, contactless first. Neither step looks at the lists, so it leaves
// the work lists of the driver data alone.
Q_state_machine_t *neo_flow_load_terminal_data(void) {
    Q_state_machine_t *m = machine("Terminal data load", neo_load_terminal::name, Q_SM_FLAG_FLOW);
    add_sub_coded(m, neo_load_terminal::CLESS_CONFIG, "Load contactless config",
                  pair("Contactless terminal data load", "Set contactless default configuration",
                       cless_config_request, "Receive set contactless default configuration response",
                       cless_config_reply));
    // The LOA id is set and accepted before the contact configuration is sent. If neo_loa_check
    // refuses it, the contact table is not sent at all.
    Q_state_machine_t *c = machine("Contact terminal data load", neo_contact_terminal::name, Q_SM_FLAG_FLOW);
    add_coded(c, neo_contact_terminal::LOA_REQUEST, "Set LOA ID", loa_request);
    add_coded(c, neo_contact_terminal::LOA_REPLY, "Receive set response", loa_reply);
    add_coded(c, neo_contact_terminal::CONFIG_REQUEST, "Set contact default configuration",
              contact_config_request);
    add_coded(c, neo_contact_terminal::CONFIG_REPLY, "Receive set default contact configuration response",
              contact_config_reply);
    add_sub_coded(m, neo_load_terminal::CONTACT_CONFIG, "Load contact config", c);
    return m;
}

// Builds the key load as two machines with the same three states and separate handlers. They have
// to run one after the other, because both keep their records in key_slots.
Q_state_machine_t *neo_flow_load_capks(void) {
    Q_state_machine_t *m = machine("CAPKs load", neo_load_capks::name, Q_SM_FLAG_FLOW);
    Q_state_machine_t *c = machine("Contact CAPKs set", neo_capks_set::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    add_coded(c, neo_capks_set::GENERATE, "Generate contact CAPKs", gen_contact_capks);
    add_coded(c, neo_capks_set::LOAD_REQUEST, "Load contact CAPK", contact_capk_request);
    add_coded(c, neo_capks_set::LOAD_REPLY, "Receive load response", contact_capk_reply);
    add_sub_coded(m, neo_load_capks::CONTACT, "Set contact CAPKs", c);
    Q_state_machine_t *cl =
        machine("Contactless CAPKs set", neo_capks_set::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    add_coded(cl, neo_capks_set::GENERATE, "Generate contactless CAPKs", gen_cless_capks);
    add_coded(cl, neo_capks_set::LOAD_REQUEST, "Load contactless CAPK", cless_capk_request);
    add_coded(cl, neo_capks_set::LOAD_REPLY, "Receive load response", cless_capk_reply);
    // The precondition is asked when the flow reaches this part, not while the machine is being
    // built.
    add_sub_coded(m, neo_load_capks::CLESS, "Set contactless CAPKs", cl, cless_capks_pre);
    return m;
}

// Builds the AID load. The contact part keeps finished records in the aids list, while the
// contactless part keeps bare AIDs there and its records in key_slots, so the contact part must
// have ended before the other begins.
Q_state_machine_t *neo_flow_load_aids(void) {
    Q_state_machine_t *m = machine("AIDs load", neo_load_aids::name, Q_SM_FLAG_FLOW);
    Q_state_machine_t *c =
        machine("Contact AIDs set", neo_contact_aids::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    add_coded(c, neo_contact_aids::BUILD, "Build contact AIDs", build_contact_aids);
    add_coded(c, neo_contact_aids::CHECK, "Check contact AIDs to enable", check_contact_aids);
    add_coded(c, neo_contact_aids::SET_REQUEST, "Set contact AID", contact_aid_request);
    add_coded(c, neo_contact_aids::SET_REPLY, "Receive set response", contact_aid_reply);
    add_sub_coded(m, neo_load_aids::CONTACT, "Set contact AIDs", c);
    Q_state_machine_t *cl =
        machine("Contactless AIDs set", neo_cless_aids::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    add_coded(cl, neo_cless_aids::LIST_REQUEST, "Request list of contactless AIDs", aid_list_request);
    // The list is requested again here, since the clear has used up the one it read by popping it.
    add_coded(cl, neo_cless_aids::LIST_REPLY, "Receive list", cless_list_reply);
    add_coded(cl, neo_cless_aids::CHECK, "Check contactless AIDs to enable", check_cless_aids);
    add_coded(cl, neo_cless_aids::BUILD_GROUPS, "Build contactless AID groups", build_groups);
    add_coded(cl, neo_cless_aids::GROUP_REQUEST, "Set configurable group", group_request);
    add_coded(cl, neo_cless_aids::GROUP_REPLY, "Receive set response", group_reply);
    add_coded(cl, neo_cless_aids::BUILD_AIDS, "Build contactless AIDs", build_cless_aids);
    add_coded(cl, neo_cless_aids::AID_REQUEST, "Set contactless AID", cless_aid_request);
    add_coded(cl, neo_cless_aids::AID_REPLY, "Receive set response", cless_aid_reply);
    add_sub_coded(m, neo_load_aids::CLESS, "Set contactless AIDs", cl);
    return m;
}

// Puts the whole load together from the flows above. The order matters: the wipe comes before
// anything is written, and the load id is kept in the last state, which is reached only if no
// earlier state failed.
Q_state_machine_t *neo_flow_load(void) {
    Q_state_machine_t *m = machine("Device load", neo_load::name, Q_SM_FLAG_FLOW);
    Q_state_machine_t *cm = machine("Forget load", neo_load_forget::name, Q_SM_FLAG_FLOW);
    add_cleanup(cm, neo_load_forget::CLEAR_REQUEST, "Clear contact configuration", forget_request);
    add_cleanup(cm, neo_load_forget::CLEAR_REPLY, "Receive clear contact configuration response",
                forget_reply);
    add_sub_coded(m, neo_load::ENABLE_POLL, "Enable Poll",
                  pair("Enable Poll on Demand", "Enable Poll on Demand", poll_request,
                       "Receive enable response", poll_reply),
                  nullptr, nullptr, cm);
    // cm is destroyed here after being handed over, while the sub-flows passed as the machine
    // argument of add_sub_coded are not destroyed by this function.
    Q_state_machine_destroy(cm);
    add_sub_coded(m, neo_load::CLEAR, "Clear load", neo_flow_load_clear());
    Q_state_machine_t *msr = machine("Load MSR Config", neo_load_msr::name, Q_SM_FLAG_FLOW);
    add_coded(msr, neo_load_msr::CLESS_REQUEST, "Set MSR configuration (contactless data)",
              msr_cless_request);
    add_coded(msr, neo_load_msr::CLESS_REPLY, "Receive set MSR configuration (contactless data) response",
              msr_cless_reply);
    add_coded(msr, neo_load_msr::CONTACT_REQUEST, "Set MSR configuration (contact data)",
              msr_contact_request);
    add_coded(msr, neo_load_msr::CONTACT_REPLY, "Receive set MSR configuration (contact data) response",
              msr_contact_reply);
    add_sub_coded(m, neo_load::MSR, "Load MSR", msr, msr_pre);
    add_sub_coded(m, neo_load::TERMINAL, "Load terminal data", neo_flow_load_terminal_data());
    add_sub_coded(m, neo_load::CAPKS, "Load CAPKs", neo_flow_load_capks());
    add_sub_coded(m, neo_load::AIDS, "Load AIDs", neo_flow_load_aids());
    // Must stay last: any state added after it could fail with the new load id already kept.
    add_coded(m, neo_load::KEEP_LOAD_ID, "Keep load id", keep_loadid);
    return m;
}

} // extern "C"
