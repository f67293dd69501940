// EMV load data: AID, RID and terminal fields per interface, CA public keys
// and the configuration fields the amount prompts read.  A load object is
// filled by the host, copied into the handle, and read by the drivers on the
// handle's loop; it carries no lock.
#include "qd_handle.h"

#include <corlane/list.h>
#include <corlane/text.h>

#include <cstring>
#include <map>
#include <string>
#include <strings.h>

namespace {

// Keys are kept as first given and found without regard to case.
struct NoCase {
    // Equal means neither key sorts before the other, so "a0000000031010" and "A0000000031010" are
    // one entry. The order must stay the same for every lookup in a table, since the maps search
    // by it.
    bool operator()(const std::string &a, const std::string &b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

using Fields = std::map<uint64_t, std::string>;
using AidTable = std::map<std::string, Fields, NoCase>;

// One record holds everything filed under the same first 10 characters. Fields given for a longer
// key go to aids under the whole key, and fields given for the 10 characters alone go to rid. Both
// are split by interface with the same index.
struct RidRec {
    AidTable aids[2]; // [0] contact, [1] contactless
    Fields rid[2];
};

// The record repeats the rid and index it is filed under, which lets QD_load_merge hand a whole
// key to QD_load_add_capk from the record alone.
struct Capk {
    std::string rid, index, modulus, exponent, checksum;
};

// Tells an AID from a bare RID by length only: "A000000003" has 10 characters and is a RID,
// "A0000000031010" has 14 and is an AID. Nothing checks that the characters are hexadecimal.
bool is_aid(const std::string &k) {
    return k.size() > 10;
}

} // namespace

// The keys of rids are cut to 10 characters, while capks goes from RID to key index. The terminal
// table is not split by interface, so code that asks for one interface has to decide how term
// counts.
struct QD_load {
    std::map<std::string, RidRec, NoCase> rids;
    Fields term;
    std::map<std::string, std::map<std::string, Capk, NoCase>, NoCase> capks;
    Fields config;
};

namespace {

// The returned text belongs to the map, so it lasts until that field is changed or erased or the
// load is destroyed. Null means the field is not set; the setters erase instead of storing an
// empty text.
const char *field_of(const Fields &f, uint64_t id) {
    auto it = f.find(id);
    return it == f.end() ? nullptr : it->second.c_str();
}

// Cutting the key lets an AID and its RID reach the same record: "A0000000031010" is looked up as
// "A000000003". It uses find, so asking never adds a record.
const RidRec *rid_of(const QD_load_t *l, const std::string &key) {
    auto it = l->rids.find(key.substr(0, 10));
    return it == l->rids.end() ? nullptr : &it->second;
}

// Null means the AID is not listed on this interface, which differs from a table that is listed
// but empty. QD_load_get_nocvm_amount relies on that difference.
const Fields *aid_table(const RidRec *r, const std::string &aid, int iface) {
    if (r == nullptr) {
        return nullptr;
    }
    auto it = r->aids[iface].find(aid);
    return it == r->aids[iface].end() ? nullptr : &it->second;
}

// "" is the terminal table; shorter than 10 characters is no key at all.
bool table_key_ok(const char *key) {
    return key != nullptr && (key[0] == '\0' || std::strlen(key) >= 10);
}

// An AID listed without fields counts as having nothing here.
bool table_has_any(const Fields *f) {
    return f != nullptr && !f->empty();
}

// Answers whether the load holds data for one interface, 0 contact or 1 contactless. An empty key
// searches the whole load, and a longer key looks at the AID's own fields first and then at its
// RID's.
bool has_iface(const QD_load_t *l, const char *key, int iface) {
    if (key == nullptr) {
        key = ""; // no key: anywhere in the load
    }
    if (l == nullptr || !table_key_ok(key)) {
        return false;
    }
    std::string k = key;
    if (k.empty()) {
        // The terminal table serves both interfaces, so the presence of one field decides: 5 for
        // contact, 6 for contactless. Its value is not looked at.
        if (l->term.count(iface == 0 ? 5 : 6) != 0) {
            return true;
        }
        for (const auto &r : l->rids) {
            if (!r.second.rid[iface].empty()) {
                return true;
            }
            for (const auto &a : r.second.aids[iface]) {
                if (!a.second.empty()) {
                    return true;
                }
            }
        }
        return false;
    }
    const RidRec *r = rid_of(l, k);
    if (r == nullptr) {
        return false;
    }
    if (is_aid(k) && table_has_any(aid_table(r, k, iface))) {
        return true;
    }
    // An AID that is unlisted, or listed without fields, still counts when its RID has fields on
    // this interface, in line with the fallback in QD_load_get_emvfield.
    return !r->rid[iface].empty();
}

// Takes the list over: an empty one is destroyed here and becomes null, so callers of the list
// functions have one test for "nothing found". The argument must not be used after the call.
Q_list_str_t *list_or_null(Q_list_str_t *l) {
    if (l != nullptr && Q_list_str_count(l) == 0) {
        Q_list_str_destroy(l);
        return nullptr;
    }
    return l;
}

} // namespace

extern "C" {

QD_load_t *QD_load_create(void) {
    return new QD_load;
}

void QD_load_destroy(QD_load_t *l) {
    delete l;
}

// Starts from an empty load and merges into it. The destination passed on is not null, so
// QD_load_merge does not come back here, although it calls this function for a null destination.
QD_load_t *QD_load_duplicate(const QD_load_t *l) {
    if (l == nullptr) {
        return nullptr;
    }
    QD_load_t *d = QD_load_create();
    QD_load_merge(&d, l);
    return d;
}

// Files the value under the terminal for an empty key, under the RID for 10 characters and under
// the AID for more. The contactless flag has no effect on terminal fields.
bool QD_load_set_emvfield(QD_load_t *l, const char *key, uint64_t field, const char *value,
                          bool contactless) {
    if (l == nullptr || !table_key_ok(key)) {
        return false;
    }
    std::string k = key;
    Fields *f;
    int iface = contactless ? 1 : 0;
    if (k.empty()) {
        f = &l->term;
    } else {
        // The brackets create the record when it is new, and this happens before the value is
        // looked at. Even an erase therefore leaves its RID, and its AID if one was given, listed.
        RidRec &r = l->rids[k.substr(0, 10)];
        f = is_aid(k) ? &r.aids[iface][k] : &r.rid[iface];
    }
    // An empty value removes the field, which keeps empty texts out of the tables. Removing the
    // last field does not unlist the AID.
    if (value == nullptr || value[0] == '\0') {
        f->erase(field);
    } else {
        (*f)[field] = value;
    }
    return true;
}

// Searches from the most specific table to the least. For a contactless AID the order is AID
// contactless, AID contact, RID contactless, RID contact, terminal; for contact the two
// contactless steps drop out.
const char *QD_load_get_emvfield(const QD_load_t *l, const char *key, uint64_t field, bool contactless) {
    // A key too short to name a RID names nothing: not even the terminal's values.
    if (l == nullptr || (key != nullptr && !table_key_ok(key))) {
        return nullptr;
    }
    // No key, or one too short to name a RID, finds only the terminal's.
    std::string k = key != nullptr ? key : "";
    if (k.size() >= 10) {
        const RidRec *r = rid_of(l, k);
        if (r != nullptr) {
            const char *v;
            if (is_aid(k)) {
                for (int iface : {contactless ? 1 : 0, 0}) {
                    const Fields *t = aid_table(r, k, iface);
                    if (t != nullptr && (v = field_of(*t, field)) != nullptr) {
                        return v;
                    }
                    // For contact the list is {0, 0}, so stopping after interface 0 avoids
                    // searching the same table twice.
                    if (iface == 0) {
                        break;
                    }
                }
            }
            for (int iface : {contactless ? 1 : 0, 0}) {
                if ((v = field_of(r->rid[iface], field)) != nullptr) {
                    return v;
                }
                if (iface == 0) {
                    break;
                }
            }
        }
    }
    return field_of(l->term, field);
}

// Like QD_load_get_emvfield but without crossing interfaces: a contactless question is not
// answered with a contact value. The AID still falls back to its RID on the same interface.
const char *QD_load_get_emvfield_exact_iface(const QD_load_t *l, const char *key, uint64_t field,
                                             bool contactless) {
    if (l == nullptr || (key != nullptr && !table_key_ok(key))) {
        return nullptr;
    }
    std::string k = key != nullptr ? key : "";
    int iface = contactless ? 1 : 0;
    if (k.size() >= 10) {
        const RidRec *r = rid_of(l, k);
        if (r != nullptr) {
            const char *v;
            const Fields *t = is_aid(k) ? aid_table(r, k, iface) : nullptr;
            if (t != nullptr && (v = field_of(*t, field)) != nullptr) {
                return v;
            }
            if ((v = field_of(r->rid[iface], field)) != nullptr) {
                return v;
            }
        }
    }
    // Terminal fields carry no interface and count as contact here, so a contactless lookup ends
    // with null.
    return contactless ? nullptr : field_of(l->term, field);
}

// Lists the field numbers of exactly one table, in ascending order and without any fallback, so
// QD_load_get_emvfield may find values for numbers that are not in this list. A null key is
// refused; the terminal table needs "".
Q_list_u64_t *QD_load_get_emvfields(const QD_load_t *l, const char *key, bool contactless) {
    if (l == nullptr || !table_key_ok(key)) {
        return nullptr;
    }
    std::string k = key;
    int iface = contactless ? 1 : 0;
    const Fields *t = nullptr;
    if (k.empty()) {
        t = &l->term;
    } else if (const RidRec *r = rid_of(l, k)) {
        t = is_aid(k) ? aid_table(r, k, iface) : &r->rid[iface];
    }
    if (t == nullptr || t->empty()) {
        return nullptr;
    }
    Q_list_u64_t *out = Q_list_u64_create();
    for (const auto &f : *t) {
        Q_list_u64_add(out, f.first);
    }
    return out;
}

bool QD_load_set_configfield(QD_load_t *l, uint64_t number, const char *value) {
    if (l == nullptr) {
        return false;
    }
    if (value == nullptr || value[0] == '\0') {
        l->config.erase(number);
    } else {
        l->config[number] = value;
    }
    return true;
}

const char *QD_load_get_configfield(const QD_load_t *l, uint64_t number) {
    return l == nullptr ? nullptr : field_of(l->config, number);
}

// Reads field 7 of the AID's contact table and converts it with Q_atofi100. Zero stands for every
// kind of miss: no load, a key of 10 characters or fewer, an unknown AID or an unset field.
int64_t QD_load_get_nocvm_amount(const QD_load_t *l, const char *aid, bool prefix) {
    if (l == nullptr || aid == nullptr || std::strlen(aid) <= 10) {
        return 0;
    }
    const RidRec *r = rid_of(l, aid);
    if (r == nullptr) {
        return 0;
    }
    // The exact entry wins; otherwise the longest entry that starts the AID,
    // so a more specific entry is never shadowed by a shorter one.
    const Fields *match = aid_table(r, aid, 0);
    // An exact entry stops the prefix search even if it lacks field 7, and the result is then 0.
    if (match == nullptr && prefix) {
        size_t best = 0;
        size_t n = std::strlen(aid);
        for (const auto &a : r->aids[0]) {
            size_t m = a.first.size();
            // With entries "A00000000310" and "A0000000031010" and the AID "A000000003101001", the
            // lengths 12 and then 14 both match, and 14 wins. An entry as long as the AID could
            // only be the exact one, already looked up, hence m < n.
            if (m < n && m > best && strncasecmp(a.first.c_str(), aid, m) == 0) {
                best = m;
                match = &a.second;
            }
        }
    }
    const char *v = match != nullptr ? field_of(*match, 7) : nullptr;
    return v != nullptr ? Q_atofi100(v) : 0;
}

Q_list_str_t *QD_load_get_rids(const QD_load_t *l) {
    if (l == nullptr) {
        return nullptr;
    }
    Q_list_str_t *out = Q_list_str_create(0);
    for (const auto &r : l->rids) {
        Q_list_str_add(out, r.first.c_str());
    }
    return list_or_null(out);
}

Q_list_str_t *QD_load_get_aids(const QD_load_t *l, const char *rid, uint32_t interfaces) {
    if (l == nullptr || rid == nullptr || std::strlen(rid) != 10) {
        return nullptr;
    }
    const RidRec *r = rid_of(l, rid);
    if (r == nullptr) {
        return nullptr;
    }
    Q_list_str_t *out = Q_list_str_create(0);
    // Bit 0 of the mask selects contact and bit 1 contactless. Contact entries come first, and an
    // AID listed on both interfaces is added once for each when both bits are set.
    for (int iface : {0, 1}) {
        if ((interfaces & (1u << iface)) == 0) {
            continue;
        }
        for (const auto &a : r->aids[iface]) {
            Q_list_str_add(out, a.first.c_str());
        }
    }
    return list_or_null(out);
}

bool QD_load_has_contact(const QD_load_t *l, const char *key) {
    return has_iface(l, key, 0);
}

bool QD_load_has_cless(const QD_load_t *l, const char *key) {
    return has_iface(l, key, 1);
}

bool QD_load_has_raid(const QD_load_t *l, const char *key, uint32_t interfaces) {
    if (l == nullptr || key == nullptr || std::strlen(key) < 10) {
        return false;
    }
    int iface;
    if (interfaces & 1u) {
        iface = 0;
    } else if (interfaces & 2u) {
        iface = 1;
    } else {
        return false;
    }
    const RidRec *r = rid_of(l, key);
    if (r == nullptr) {
        return false;
    }
    // Being listed is enough here, with or without fields, unlike QD_load_has_contact and
    // QD_load_has_cless, which want at least one field.
    return is_aid(key) ? r->aids[iface].count(key) != 0 : !r->aids[iface].empty();
}

bool QD_load_add_capk(QD_load_t *l, const char *rid, const char *index, const char *modulus,
                      const char *exponent, const char *checksum) {
    if (l == nullptr || rid == nullptr || std::strlen(rid) != 10) {
        return false;
    }
    // All four texts are checked before the RID's table is touched, so a refused key leaves no
    // empty RID behind.
    for (const char *p : {index, modulus, exponent, checksum}) {
        if (p == nullptr || p[0] == '\0') {
            return false;
        }
    }
    auto &keys = l->capks[rid];
    // Assigning to an existing entry would keep its old spelling as the map key. Erasing first
    // makes the key match the new record: after "0a" is replaced by "0A", the index is listed as
    // "0A".
    keys.erase(index);
    keys[index] = Capk{rid, index, modulus, exponent, checksum};
    return true;
}

Q_list_str_t *QD_load_capks_rids(const QD_load_t *l) {
    if (l == nullptr) {
        return nullptr;
    }
    Q_list_str_t *out = Q_list_str_create(0);
    for (const auto &r : l->capks) {
        if (!r.second.empty()) {
            Q_list_str_add(out, r.first.c_str());
        }
    }
    return list_or_null(out);
}

Q_list_str_t *QD_loaddata_capk_key_indexes(const QD_load_t *l, const char *rid) {
    if (l == nullptr || rid == nullptr) {
        return nullptr;
    }
    auto it = l->capks.find(rid);
    if (it == l->capks.end()) {
        return nullptr;
    }
    Q_list_str_t *out = Q_list_str_create(0);
    for (const auto &k : it->second) {
        Q_list_str_add(out, k.first.c_str());
    }
    return list_or_null(out);
}

// Shared lookup of the three getters below; RID and index are both matched without regard to case.
// The record stays in the load, so the texts taken from it last until that key is replaced or the
// load is destroyed.
static const Capk *capk_of(const QD_load_t *l, const char *rid, const char *index) {
    if (l == nullptr || rid == nullptr || index == nullptr) {
        return nullptr;
    }
    auto it = l->capks.find(rid);
    if (it == l->capks.end()) {
        return nullptr;
    }
    auto k = it->second.find(index);
    return k == it->second.end() ? nullptr : &k->second;
}

const char *QD_load_capk_modulus(const QD_load_t *l, const char *rid, const char *index) {
    const Capk *c = capk_of(l, rid, index);
    return c != nullptr ? c->modulus.c_str() : nullptr;
}

const char *QD_load_capk_exponent(const QD_load_t *l, const char *rid, const char *index) {
    const Capk *c = capk_of(l, rid, index);
    return c != nullptr ? c->exponent.c_str() : nullptr;
}

const char *QD_load_capk_checksum(const QD_load_t *l, const char *rid, const char *index) {
    const Capk *c = capk_of(l, rid, index);
    return c != nullptr ? c->checksum.c_str() : nullptr;
}

// Adds src to *dst: where both have a field or key, the one from src wins, and what only *dst has
// stays. With 5="a", 6="b" in *dst and 6="c" in src, the result is 5="a", 6="c".
bool QD_load_merge(QD_load_t **dst, const QD_load_t *src) {
    if (dst == nullptr || src == nullptr) {
        return false;
    }
    if (*dst == nullptr) {
        *dst = QD_load_duplicate(src);
        return true;
    }
    QD_load_t *d = *dst;
    // Merging a load into itself changes nothing, and going on would erase keys from the very maps
    // the loops below walk.
    if (d == src) {
        return true;
    }
    for (int iface : {0, 1}) {
        for (const auto &r : src->rids) {
            for (const auto &a : r.second.aids[iface]) {
                // An AID listed without fields stays listed.
                RidRec &dr = d->rids[r.first];
                // The brackets alone list the AID. Without this line an AID that has no fields
                // would be lost, since the loop below would not run for it.
                dr.aids[iface][a.first];
                for (const auto &f : a.second) {
                    QD_load_set_emvfield(d, a.first.c_str(), f.first, f.second.c_str(), iface == 1);
                }
            }
            // Keeps a RID listed that has neither AIDs nor fields, for the same reason.
            d->rids[r.first];
            for (const auto &f : r.second.rid[iface]) {
                QD_load_set_emvfield(d, r.first.c_str(), f.first, f.second.c_str(), iface == 1);
            }
        }
    }
    for (const auto &f : src->term) {
        d->term[f.first] = f.second;
    }
    // Going through QD_load_add_capk replaces a key as a whole, so the modulus of one load is
    // never paired with the exponent of the other.
    for (const auto &r : src->capks) {
        for (const auto &k : r.second) {
            QD_load_add_capk(d, k.second.rid.c_str(), k.second.index.c_str(), k.second.modulus.c_str(),
                             k.second.exponent.c_str(), k.second.checksum.c_str());
        }
    }
    for (const auto &f : src->config) {
        d->config[f.first] = f.second;
    }
    return true;
}

} // extern "C"
