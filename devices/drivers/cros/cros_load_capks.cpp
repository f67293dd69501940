// The CA public keys of the CROS EMV load.  The reader lists its keys a
// page at a time and answers each key's details on request; the load then
// writes the keys of the load data that differ from what a slot holds (a
// new key into a free slot, else the next slot past the last used) and
// writes a placeholder into each slot whose key is no longer wanted.
#include "cros/cros_load_int.h"

#include <corlane/sm.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

namespace qd::cros::load {

namespace {

// The states of the CAPK-list machine.
#define CROS_CAPK_LIST_STATES(S)                                                                             \
    S(LIST_REQUEST, 1) S(LIST_RECEIVE, 2) S(DETAIL_REQUEST, 3) S(DETAIL_RECEIVE, 4)
// The codes run on from one machine to the next, 1 to 4 here and 5 to 10 in the load machine that
// runs this one inside it, so a code names one state across both. The request and receive states
// form two loops, one over pages and one over keys.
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

// ---- CA public keys ----

// RID and index of a key string, the index without the zeros that
// right-align it.
bool split_key(const char *key, char (&rid)[16], char (&index)[16]) {
    // A key string that does not split leaves nothing usable in rid and index, so callers must
    // test the result before using them.
    if (!QD_cros_capk_split_key_str(key, rid, sizeof rid, index, sizeof index)) {
        return false;
    }
    // Stripping stops at two digits, so an index keeps at least one whole byte: "000005" has n =
    // 6, skip ends at 4 and "05" is left, while "000000" becomes "00" and not an empty string.
    size_t n = std::strlen(index), skip = 0;
    while (n - skip > 2 && index[skip] == '0') {
        ++skip;
    }
    // Source and target overlap, which needs memmove, and the extra 1 carries the terminating zero
    // along.
    std::memmove(index, index + skip, n - skip + 1);
    return true;
}

// Besides being sent to the reader, this RID is the mark by which load_next_empty_capk knows a
// slot that needs no write.
constexpr const char *NO_RID = "0000000000";
constexpr const char *NO_CHECKSUM = "5B664F667C21F0C72869A372D9268F3E89A54FB1";
// The bound is tested against the slot number of the last known key, before a slot past it is
// given out.
constexpr unsigned CAPK_SLOTS = 255;

// An index past the end gives NULL, and so does the "count - 1" that callers pass for the last
// key: on an empty list it wraps to the largest size_t and fails the range test.
QD_cros_capk_t *capk_at(Q_list_t *l, size_t i) {
    return l != nullptr && i < Q_list_count(l) ? static_cast<QD_cros_capk_t *>(Q_list_get(l, i)) : nullptr;
}

// Makes c the placeholder of an unwanted key.
void make_placeholder(QD_cros_capk_t *c) {
    // The slot is left as it is, because the placeholder must be written over the key that sits
    // there. The key string is rebuilt along with RID and index so that the three agree when keys
    // are compared.
    c->rid = NO_RID;
    c->index = "01";
    char key[19];
    QD_cros_capk_key_str(key, sizeof key, NO_RID, "01");
    c->key = key;
    c->exponent = "03";
    c->modulus = "03";
    c->checksum = NO_CHECKSUM;
}

// Builds the body of an Update CAPK command from the hex text of an entry. Empty text means that a
// field was not valid hex, and both callers treat it as an error before sending.
std::string capk_tlvs(const QD_cros_capk_t *c) {
    std::string rid, index, e, m, sum;
    if (!qd::cros::unhex(c->rid.c_str(), rid) || !qd::cros::unhex(c->index.c_str(), index) ||
        !qd::cros::unhex(c->exponent.c_str(), e) || !qd::cros::unhex(c->modulus.c_str(), m) ||
        !qd::cros::unhex(c->checksum.c_str(), sum)) {
        return "";
    }
    // The modulus length goes out in bits as two bytes, high byte first. A modulus of 128 bytes
    // gives 1024 bits, sent as 04 00, and the placeholder's single byte gives 00 08.
    size_t bits = m.size() * 8;
    std::string b = {static_cast<char>(bits >> 8 & 0xFF), static_cast<char>(bits & 0xFF)};
    // The slot takes one byte, so a number above 255 would lose its high bits and address another
    // slot.
    return tlv("DF824A", std::string(1, static_cast<char>(c->slot))) + tlv("DF824B", rid) +
           tlv("9F22", index) + tlv("DF824D", e) + tlv("DF824E", m) + tlv("DF824F", sum) + tlv("DF8250", b);
}

// Sends the number of keys gathered so far, 0 on the first page. capk_list_receive adds each page
// to the same list and comes back here, so the count moves on from page to page.
int capk_list_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    if (known == nullptr) {
        // The list is made on the first page and then reused. The working state owns it from here
        // on and frees it with list_free.
        known = QD_cros_capk_list_create(true);
        keep(h, K_CAPKS, known, list_free);
    }
    std::string count(1, static_cast<char>(Q_list_count(known) & 0xFF));
    return send_load(h, next, 0x8280, tlv("DF824A", count), CROS_DEFAULT_TIMEOUT, "Host Request CAPK List");
}

// Adds one page to the known keys and decides whether to ask for another. The listing ends on a
// page without entries or on one that starts over with a slot already seen.
int capk_list_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0281, "Host Request CAPK List Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // A reply without a status byte counts as status 1 and so fails here too.
    if (status_of(reply) != 0) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to retrieve list of CAPK's from device");
        return Q_SM_ERROR;
    }
    // A list that does not parse is not a shorter list: keys the reader
    // holds past the break would be taken as free slots.
    std::vector<Tlvs> entries;
    std::string err;
    if (!objects_strict(reply, {"FF8241", "FF8242"}, &entries, &err)) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "error parsing TLV tags: %s", err.c_str());
        return Q_SM_ERROR;
    }
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    // True until a key is added, so a page without entries ends the listing at once instead of
    // asking for the same page again.
    bool complete = true;
    for (const Tlvs &entry : entries) {
        std::string slot = hex(field(entry, "DF824A")), rid = hex(field(entry, "DF824B")),
                    index = hex(field(entry, "9F22"));
        // The entry starts with slot, RID and index only; exponent, modulus and checksum come
        // later through the detail requests.
        QD_cros_capk_t *c = QD_cros_capk_create(rid.c_str(), index.c_str(), slot.c_str());
        if (c == nullptr) {
            QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "Couldn't retrieve loaded CAPK from slot %s (%s - %s)", slot.c_str(),
                              rid.c_str(), index.c_str());
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "CAPK List: %2d (%s - %s)", c->slot, rid.c_str(), index.c_str());
        // Read anew for each entry, since the list grows inside this loop.
        QD_cros_capk_t *last = capk_at(known, Q_list_count(known) - 1);
        // A slot that is already known and not above the last one means the reader has begun its
        // list again. With slots 0 to 9 known, an entry for slot 0 ends the listing, even if the
        // same page added new keys before it. Without this test the requests could go round
        // without end.
        if (QD_cros_capk_list_find_by_slot(known, c->slot) != nullptr &&
            (last == nullptr || c->slot <= last->slot)) {
            // This entry was not put into the list, so it must be freed here.
            QD_cros_capk_destroy(c);
            complete = true;
            break;
        }
        // A failed add leaves the entry with this function, which frees it after the message. The
        // load stops, because a key missing from the list would make its slot look free.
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
    // Without a stored index loop_index gives 0, so the detail loop starts at the first key.
    Q_hash_multi_u64_remove(st(h), K_LOOP);
    QD_dev_log(h, QD_LOG_DEBUG, "Requesting CAPK details:");
    *next = cros_capk_list::DETAIL_REQUEST;
    return Q_SM_NEXT;
}

// Asks for the details of the key at the loop index. Running past the end of the list finishes
// this inner machine, which for a reader without keys happens on the first call.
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
    // The reader is asked by slot and not by RID and index, so the answer belongs to the entry at
    // the current loop index.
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
    // The index has not moved since the request, so this finds the entry the request was made for.
    // It moves on only after the details are stored.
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
    // A detail absent from the object is stored as empty text. It then differs from the value in
    // the load data, and load_next_capk writes the key again instead of taking it as unchanged.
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

// Sorts the slots into those to keep and those that are available. Gaps between known keys become
// placeholders in the empties list, the load data gives the wanted keys, and known keys that are
// not wanted move over to the empties list.
int calc_empty_capks(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    Q_list_t *empties = QD_cros_capk_list_create(true);
    // The last entry stands for the highest used slot, both here and in load_next_capk, so the
    // known list has to be in slot order.
    QD_cros_capk_t *last = capk_at(known, Q_list_count(known) - 1);
    // Looks for gaps below the last used slot: with keys in slots 0, 1 and 4, slots 2 and 3 become
    // available. With no known keys there are no gaps, and load_next_capk hands out slots from 0
    // upwards.
    for (unsigned slot = 0; last != nullptr && slot < last->slot; ++slot) {
        if (QD_cros_capk_list_find_by_slot(known, slot) != nullptr) {
            continue;
        }
        QD_cros_capk_t *c = QD_cros_capk_create_uint(NO_RID, "01", slot);
        if (c != nullptr) {
            // The placeholder RID shows later that nothing needs to be erased from this slot.
            make_placeholder(c);
        }
        QD_dev_log(h, QD_LOG_INFO, "Marking CAPK slot %u as available (empty)", slot);
        if (!QD_cros_capk_list_add(empties, c)) {
            QD_dev_log(h, QD_LOG_WARN, "Couldn't add CAPK slot %u to empties list (empty)", slot);
            QD_cros_capk_destroy(c);
        }
    }
    Q_list_str_t *wanted = Q_list_str_create(0);
    // Both lists go to the working state before the load data is read, so the error return below
    // has only its own two lists to free.
    keep(h, K_CAPK_EMPTIES, empties, list_free);
    keep(h, K_WANTED_CAPKS, wanted, strs_free);
    // Without load data the wanted list stays empty. The known keys then all count as unwanted,
    // and the load goes on to empty their slots.
    Q_list_str_t *rids = h->load != nullptr ? QD_load_capks_rids(h->load) : nullptr;
    for (size_t r = 0; rids != nullptr && r < Q_list_str_count(rids); ++r) {
        const char *rid = Q_list_str_get(rids, r);
        Q_list_str_t *idx = QD_loaddata_capk_key_indexes(h->load, rid);
        for (size_t i = 0; idx != nullptr && i < Q_list_str_count(idx); ++i) {
            char key[19];
            // The wanted keys are built as key strings so that they can be compared with the key
            // of a known entry. One that cannot be built stops the load before a slot has been
            // written.
            if (!QD_cros_capk_key_str(key, sizeof key, rid, Q_list_str_get(idx, i))) {
                // The message comes before the lists are freed, since it prints strings taken from
                // them.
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
    // The index moves on only past a key that stays. Taking an entry out brings the next one to
    // the same index, so an increment there would skip it.
    for (size_t i = 0; known != nullptr && i < Q_list_count(known);) {
        QD_cros_capk_t *c = capk_at(known, i);
        if (Q_list_str_has(wanted, c->key.c_str())) {
            ++i;
            continue;
        }
        QD_dev_log(h, QD_LOG_INFO, "Marking CAPK slot %d as available (had %s - %s)", c->slot, c->rid.c_str(),
                   c->index.c_str());
        // The entry leaves the known list with its old RID and details. That RID is what makes
        // load_next_empty_capk erase the slot, unless a new key takes it first.
        auto *taken = static_cast<QD_cros_capk_t *>(Q_list_take_at(known, i));
        if (!QD_cros_capk_list_add(empties, taken)) {
            QD_dev_log(h, QD_LOG_WARN, "Couldn't add CAPK slot %d to empties list (had %s - %s)", taken->slot,
                       taken->rid.c_str(), taken->index.c_str());
            QD_cros_capk_destroy(taken);
        }
    }
    // The detail loop left its index at the end of the known list, and the wanted keys are counted
    // from 0 again.
    Q_hash_multi_u64_remove(st(h), K_LOOP);
    QD_dev_log(h, QD_LOG_INFO, "Starting CAPK loading ...");
    return Q_SM_NEXT;
}

// Finds the next wanted key that the reader lacks or holds differently, and sends it. Keys that
// are already right are passed over within the loop without a message; after a write,
// load_capk_response moves the index on and returns here.
int load_next_capk(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_str_t *wanted = ptr<Q_list_str_t>(h, K_WANTED_CAPKS);
    Q_list_t *known = ptr<Q_list_t>(h, K_CAPKS);
    for (;;) {
        size_t i = loop_index(h);
        if (wanted == nullptr || i >= Q_list_str_count(wanted)) {
            QD_dev_log(h, QD_LOG_INFO, "Finished CAPK loading");
            QD_dev_log(h, QD_LOG_INFO, "Starting empty CAPK cleanup ...");
            // The cleanup loop keeps its index under the same state key, so the count of wanted
            // keys must not carry over into it.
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
        // A key the reader already holds keeps its slot, even if its details have changed. A new
        // key takes the first available slot, or else the one after the last used.
        QD_cros_capk_t *c = QD_cros_capk_list_find_by_key_str(known, key);
        if (c == nullptr) {
            Q_list_t *empties = ptr<Q_list_t>(h, K_CAPK_EMPTIES);
            if (empties != nullptr && Q_list_count(empties) > 0) {
                // Taking the entry out of the empties list is what protects the new key: left
                // there, the slot would be overwritten by the cleanup that follows.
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
                // With slot 9 as the last used the key goes to slot 10, and on a reader without
                // keys it goes to slot 0.
                c = QD_cros_capk_create_uint(rid, index, last != nullptr ? last->slot + 1u : 0u);
            }
            // The entry joins the known list before the write, so the search for the next free
            // slot already counts this one as used.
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
        // Hex text may differ in case alone, so "a1" and "A1" count as equal. A reused slot still
        // carries its former key string here, which differs from the wanted one and forces the
        // write.
        bool changed = strcasecmp(c->key.c_str(), key) != 0 ||
                       strcasecmp(c->exponent.c_str(), ne.c_str()) != 0 ||
                       strcasecmp(c->modulus.c_str(), nm.c_str()) != 0 ||
                       strcasecmp(c->checksum.c_str(), ns.c_str()) != 0;
        if (!changed) {
            // No reply will follow for this key, so the index has to move on here.
            set_loop(h, i + 1);
            continue;
        }
        // The entry takes the new values before the command is built, because capk_tlvs reads them
        // from it.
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
        // The modulus is hex text with four bits to a digit, so 256 digits are shown as 1024 bits.
        QD_dev_log(h, QD_LOG_INFO, "    modulus:  %s (%zu bits)", c->modulus.c_str(), c->modulus.size() * 4);
        QD_dev_log(h, QD_LOG_INFO, "    checksum: %s", c->checksum.c_str());
        // The index still points at this key, which lets the response name it in an error.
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
    // A refused key ends the whole load, and the slots of unwanted keys are then not cleaned up.
    if (status_of(reply) != 0) {
        Q_list_str_t *wanted = ptr<Q_list_str_t>(h, K_WANTED_CAPKS);
        // Both start as empty text so that the message can be printed even when there is no key at
        // this index.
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

// Overwrites the slots still left in the empties list, one command per call. It runs after the
// wanted keys are written, so slots they have reused are no longer in the list.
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
        // Covers gaps found by calc_empty_capks as well as slots that the reader itself listed
        // with the placeholder RID. The latter keeps a repeated load from writing the same
        // placeholders again.
        if (strcasecmp(c->rid.c_str(), NO_RID) == 0) {
            set_loop(h, i + 1);
            continue;
        }
        // From here on the entry no longer names the old key, so an error in the response shows
        // the placeholder's RID and index.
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
        // The entry is needed for the message only, which prints empty text if there is none.
        QD_cros_capk_t *c = capk_at(ptr<Q_list_t>(h, K_CAPK_EMPTIES), i);
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "load failed, bad parameter(s) for empty CAPK (%s - %s)",
                          c != nullptr ? c->rid.c_str() : "", c != nullptr ? c->index.c_str() : "");
        return Q_SM_ERROR;
    }
    set_loop(h, i + 1);
    *next = cros_load_capks::LOAD_NEXT_EMPTY;
    return Q_SM_NEXT;
}

// Builds the inner machine that fills the known list. The chain of && stops at the first state
// that cannot be added, and sm_checked gets the result along with the machine.
Q_state_machine_t *capk_list_flow() {
    Q_state_machine_t *m = machine("get capk list", cros_capk_list::name, SM_SUB_FLAGS);
    bool ok =
        add_coded(m, cros_capk_list::LIST_REQUEST, "request list of loaded CAPK's", capk_list_request) &&
        add_coded(m, cros_capk_list::LIST_RECEIVE, "receive list of loaded CAPK's", capk_list_receive) &&
        add_coded(m, cros_capk_list::DETAIL_REQUEST, "request CAPK details", capk_detail_request) &&
        add_coded(m, cros_capk_list::DETAIL_RECEIVE, "receive CAPK details", capk_detail_receive);
    return sm_checked(m, ok);
}

// The order matters: the listing must be whole before free slots are worked out, and writing comes
// before cleanup so that new keys can reuse slots of unwanted ones. calc_empty_capks names no next
// state and relies on LOAD_NEXT following it.
Q_state_machine_t *load_capks_flow() {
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

} // namespace

} // namespace qd::cros::load

// Gives callers C linkage to the flow; each call builds a new machine.
extern "C" Q_state_machine_t *QD_cros_flow_load_capks(void) {
    return qd::cros::load::load_capks_flow();
}
