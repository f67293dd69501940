// The CROS EMV load.  The reader keeps its terminal tags, its AIDs and its
// CA public keys in numbered slots and takes only whole-slot writes, so
// the load first reads what the reader holds and then writes only what
// differs from the host's load data: an AID already on the reader stays in
// its slot, a new one goes into the free slot that needs the fewest
// writes, and slots no longer wanted get a placeholder.  This file holds
// the load's machine with the terminal tags and the AIDs; the keys load in
// cros_load_capks, the tags compared in cros_load_tags, the commands and
// their replies in cros_load_replies.
#include "cros/cros_load_int.h"

#include <corlane/sm.h>
#include <corlane/text.h>

#include <strings.h>

#include <string>
#include <vector>

namespace qd::cros::load {

namespace {

// The states of the AID-list machine.
#define CROS_AID_LIST_STATES(S)                                                                              \
    S(LIST_REQUEST, 1)                                                                                       \
    S(LIST_RECEIVE, 2)                                                                                       \
    S(TAGS_START, 3)                                                                                         \
    S(TAGS_REQUEST, 4)                                                                                       \
    S(TAGS_RECEIVE, 5)
// The first two states run once; TAGS_REQUEST and TAGS_RECEIVE then alternate, one round per AID
// the reader reported, until TAGS_REQUEST finds no further entry and ends the machine.
Q_SM_STATES(cros_aid_list, CROS_AID_LIST_STATES)
#undef CROS_AID_LIST_STATES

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

constexpr uint64_t SET_MS = 60000;
// Twenty hex digits, so ten bytes of FF. The same text is written to a slot as its 9F06 and
// compared with the AIDs read back, so changing it would make slots blanked earlier look occupied.
constexpr const char *EMPTY_AID = "FFFFFFFFFFFFFFFFFFFF";

// Builds the DF837C object that addresses one slot in a read or a write. The number sent is one
// higher than the slot kept in the record, as four big-endian bytes: slot 0 gives 00000001 and
// slot 255 gives 00000100.
std::string slot_selector(int slot) {
    uint32_t v = static_cast<uint32_t>(slot) + 1;
    std::string s(4, '\0');
    // Fills from the last byte backwards, taking the low eight bits each round, so the most
    // significant byte ends up first.
    for (int i = 3; i >= 0; --i, v >>= 8) {
        s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    }
    return tlv("DF837C", s);
}

// Borrows a list kept in the per-operation state, either K_AIDS or K_AID_EMPTIES; the state still
// owns it. Callers have to cope with NULL, since aid_list_receive keeps no list when the reader
// reports no AID.
Q_list_t *aids(QD_t *h, uint64_t key) {
    return ptr<Q_list_t>(h, key);
}

// A missing list and an index past the end both give NULL, which the loops below use as their end
// mark, so they need no separate count check.
QD_cros_aid_t *aid_at(Q_list_t *l, size_t i) {
    return l != nullptr && i < Q_list_count(l) ? static_cast<QD_cros_aid_t *>(Q_list_get(l, i)) : nullptr;
}

// ---- terminal tags ----

int term_request(void *arg, uint64_t *next) {
    // The null AID asks tag_names for the terminal's tags; aid_tags_request uses the same command
    // with an AID and a slot selector in front.
    QD_t *h = dev(arg);
    return send_load(h, next, 0x8270, tlv("DF0A", tag_names(h, nullptr)), CROS_DEFAULT_TIMEOUT,
                     "Host Request EMV Setting");
}

// Keeps the reader's present terminal tags under K_TERM_TAGS. They are not used until load_term,
// at the far end of the machine, compares them with the load data.
int term_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0271, "Host Request EMV Setting Response", &reply);
    // A result other than Q_SM_NEXT means there is no reply to work on yet or at all, so it goes
    // back to the machine unchanged. The other receive steps do the same.
    if (r != Q_SM_NEXT) {
        return r;
    }
    keep(h, K_TERM_TAGS, settings_of(h, reply, "Previously loaded terminal tags:"), dict_free);
    // The statuses in the reply are logged at info level and do not decide the outcome: the step
    // goes on to the AID list either way.
    log_statuses(h, reply, "E4", QD_LOG_INFO);
    return Q_SM_NEXT;
}

// ---- the AIDs on the reader ----

int aid_list_request(void *arg, uint64_t *next) {
    return send_load(dev(arg), next, 0x8288, "", CROS_DEFAULT_TIMEOUT, "Host Request EMV Report List");
}

// Turns each FF8240 object of the reply into a record with its AID and slot, still without tags;
// aid_tags_receive fills those in afterwards.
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
        // The slot number is read as big-endian bytes of whatever length arrives: 01 02 becomes 1
        // * 256 + 2 = 258, and an empty value leaves 0.
        for (unsigned char c : field(entry, "DF24")) {
            slot = slot << 8 | c;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "AID: %u %s", slot, aid.c_str());
        QD_cros_aid_list_add(list, QD_cros_aid_create(aid.c_str(), static_cast<int>(slot)));
    }
    // The state takes over a list with entries. An empty one is stored as NULL and so stays with
    // this function, which has to destroy it below. The step still succeeds then; calc_empty_aids
    // is where the load fails for want of slots.
    keep(h, K_AIDS, Q_list_count(list) > 0 ? list : nullptr, list_free);
    if (Q_list_count(list) == 0) {
        Q_list_destroy(list);
    }
    return Q_SM_NEXT;
}

int aid_tags_start(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_dev_log(h, QD_LOG_INFO, "Querying device for per-AID tags");
    // The loop counter is shared by several loops of the load, so it is cleared before this one
    // starts; a leftover value would skip entries.
    Q_hash_multi_u64_remove(st(h), K_LOOP);
    return Q_SM_NEXT;
}

// Head of the tag-reading loop. It asks for the tags of the entry at the loop counter, and
// aid_tags_receive advances the counter and jumps back here.
int aid_tags_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_t *list = aids(h, K_AIDS);
    size_t i = loop_index(h);
    QD_cros_aid_t *a = aid_at(list, i);
    if (a == nullptr) {
        QD_dev_log(h, QD_LOG_INFO, "Finished reading per-AID tags");
        // Q_SM_DONE ends just this sub-machine; the load machine then goes on with
        // calc_empty_aids. A reader without AIDs ends here on the first pass.
        return Q_SM_DONE;
    }
    QD_dev_log(h, QD_LOG_INFO, "  AID %s (%zu of %zu)", a->aid.c_str(), i + 1, Q_list_count(list));
    // The slot selector comes before the tag names, so the answer is for this AID's slot and not
    // for the terminal.
    return send_load(h, next, 0x8270, slot_selector(a->slot) + tlv("DF0A", tag_names(h, a->aid.c_str())),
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
    // The counter has not moved since the request, so it still names the entry this reply belongs
    // to.
    QD_cros_aid_t *a = aid_at(aids(h, K_AIDS), i);
    if (a == nullptr) {
        QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "AID entry at idx %zu was NULL", i);
        return Q_SM_ERROR;
    }
    // The record owns its dictionary, so the former one is freed before the new one takes its
    // place. These tags are what load_next_aid later compares with the load data to decide what to
    // write.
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
    // The caller owns the returned list. It is built afresh on each call, which lets
    // calc_empty_aids use up one copy and keep another.
    Q_list_str_t *out = Q_list_str_create(0);
    Q_list_str_t *rids = h->load != nullptr ? QD_load_get_rids(h->load) : nullptr;
    bool contact = false;
    // Stops at the first RID that has a contact AID, as one is enough to leave out the
    // magnetic-stripe AIDs. Without load data the loop does not run, and the result is the
    // magnetic-stripe AIDs alone.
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
            // Compared without regard to case, and against the magnetic-stripe AIDs added above
            // too, so an AID in both sources keeps its earlier place and is loaded once.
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

// Splits the reader's slots into those whose AID stays (K_AIDS) and those free for reuse
// (K_AID_EMPTIES), and sets up the list that load_next_aid walks. It needs the AID list and sends
// nothing to the reader itself.
int calc_empty_aids(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_list_t *list = aids(h, K_AIDS);
    // The load can overwrite existing slots but has no way to add one, so a reader that reported
    // none cannot be loaded.
    if (list == nullptr || Q_list_count(list) == 0) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "Loaded firmware does not have any AID's that we can overwrite");
        return Q_SM_ERROR;
    }
    // Slots that are already empty leave the list first, so the matching below sees just the
    // occupied ones.
    Q_list_t *empties = QD_cros_aid_list_take_all_empties(list);
    if (empties == nullptr) {
        empties = QD_cros_aid_list_create();
    }
    // This copy is used up by the matching: an AID is struck off once a slot has claimed it. With
    // slots 1, 2 and 3 holding A, B and A and the load wanting A and C, slot 1 keeps A, while
    // slots 2 and 3 both become free, the second A finding no match left.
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
        // Taking the entry out moves the next one to index i, so i stays as it is here and
        // advances only for a slot that is kept.
        auto *taken = static_cast<QD_cros_aid_t *>(Q_list_take_at(list, i));
        if (!QD_cros_aid_list_add(empties, taken)) {
            QD_dev_log(h, QD_LOG_WARN, "Couldn't add slot %d to empties list (had %s)", taken->slot,
                       taken->aid.c_str());
            // The entry has left one list and was not accepted by the other, so nothing else would
            // free it.
            QD_cros_aid_destroy(taken);
        }
    }
    Q_list_str_destroy(wanted);
    keep(h, K_AID_EMPTIES, empties, list_free);
    // Built again in full, because the copy above has lost the AIDs already on the reader. Those
    // must be visited too, as their tags may differ from the load data.
    keep(h, K_WANTED_AIDS, wanted_aids(h), strs_free);
    Q_hash_multi_u64_remove(st(h), K_LOOP);
    QD_dev_log(h, QD_LOG_INFO, "Starting per-AID loading ...");
    return Q_SM_NEXT;
}

// Head of the AID-writing loop. It passes over AIDs whose tags already match without any exchange,
// and returns after sending one write; load_aid_response then advances the counter and comes back
// here.
int load_next_aid(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_list_str_t *wanted = ptr<Q_list_str_t>(h, K_WANTED_AIDS);
    for (;;) {
        size_t i = loop_index(h);
        if (wanted == nullptr || i >= Q_list_str_count(wanted)) {
            QD_dev_log(h, QD_LOG_INFO, "Finished per-AID loading");
            QD_dev_log(h, QD_LOG_INFO, "Starting empty AID cleanup ...");
            // load_next_empty counts with the same key, so the counter is cleared before the jump.
            Q_hash_multi_u64_remove(st(h), K_LOOP);
            *next = cros_load::LOAD_NEXT_EMPTY;
            return Q_SM_NEXT;
        }
        const char *aid = Q_list_str_get(wanted, i);
        QD_dev_log(h, QD_LOG_INFO, "  AID %s (%zu of %zu)", aid, i + 1, Q_list_str_count(wanted));
        // An AID the reader already has is found here and keeps its slot, as does one given a slot
        // earlier in this load.
        QD_cros_aid_t *slot = QD_cros_aid_list_find(aids(h, K_AIDS), aid);
        if (slot == nullptr) {
            // The free slot whose old tags need the fewest writes; the
            // first of equals.
            Q_list_t *empties = aids(h, K_AID_EMPTIES);
            size_t best = 0, best_cost = 0;
            bool found = false;
            for (size_t k = 0; empties != nullptr && k < Q_list_count(empties); ++k) {
                // Without an output string the call serves as a dry run that just returns the cost
                // of putting this AID over the slot's old tags.
                size_t cost = add_tags_if_different(nullptr, h, aid_at(empties, k)->tags, aid, false);
                // The strict comparison keeps the earlier slot on a tie: costs of 7, 4 and 4
                // choose index 1.
                if (!found || cost < best_cost) {
                    best = k;
                    best_cost = cost;
                    found = true;
                }
            }
            // Slots are freed only in calc_empty_aids, so running out here is final. AIDs written
            // earlier in the loop stay on the reader.
            if (!found) {
                QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                                  "Can't load AID %s, out of room. No free AID slot on this device", aid);
                return Q_SM_ERROR;
            }
            // Moving the record from the free list to the AID list hands over its ownership and
            // keeps load_next_empty from blanking the slot just filled.
            slot = static_cast<QD_cros_aid_t *>(Q_list_take_at(empties, best));
            QD_dev_log(h, QD_LOG_INFO, "    Saving %s to empty AID slot %d", aid, slot->slot);
            QD_cros_aid_list_add(aids(h, K_AIDS), slot);
        }
        std::string body;
        // This time the differing tags are collected into body. A count of 0 means the slot
        // already matches, so the loop moves to the next AID without a write.
        if (add_tags_if_different(&body, h, slot->tags, aid, false) == 0) {
            set_loop(h, i + 1);
            continue;
        }
        // The record takes the new AID as the write goes out. Its tags remain those read at the
        // start, so they no longer describe the slot after the write.
        slot->aid = aid;
        return send_load(h, next, 0x8272, tlv("E1", slot_selector(slot->slot) + body), SET_MS,
                         "Host Request Set EMV Setting");
    }
}

// Completes one AID write. The counter moves on only after the reader has accepted it, so until
// then it names the AID in question, also for the error text.
int load_aid_response(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string reply;
    int r = receive_load(h, next, 0x0273, "Host Request Set EMV Setting Response", &reply);
    if (r != Q_SM_NEXT) {
        return r;
    }
    size_t i = loop_index(h);
    Q_list_str_t *wanted = ptr<Q_list_str_t>(h, K_WANTED_AIDS);
    // The fallback to an empty text only protects the error message below; the counter normally
    // still points at the AID that was sent.
    const char *aid = wanted != nullptr && i < Q_list_str_count(wanted) ? Q_list_str_get(wanted, i) : "";
    if (status_of(reply) != 0) {
        // The single statuses are logged before the general error, so the log shows which settings
        // the reader refused.
        log_statuses(h, reply, "E1", QD_LOG_ERROR);
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "load failed, bad parameter(s) for AID %s", aid);
        return Q_SM_ERROR;
    }
    set_loop(h, i + 1);
    *next = cros_load::LOAD_NEXT_AID;
    return Q_SM_NEXT;
}

// Blanks the free slots that no AID has taken. It must run after the AID loop: blanking first
// would cost an extra write for each slot that is then reused.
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
        // Compares the first 20 characters, the full length of the placeholder. A slot that
        // already holds it is passed over, so repeating a load does not write it again.
        if (strncasecmp(a->aid.c_str(), EMPTY_AID, 20) == 0) {
            set_loop(h, i + 1);
            continue;
        }
        std::string none;
        qd::cros::unhex(EMPTY_AID, none);
        QD_dev_log(h, QD_LOG_INFO, "    Emptying from slot %d", a->slot);
        // The write carries the slot selector and the placeholder as 9F06, and no other tags.
        return send_load(h, next, 0x8272, tlv("E1", slot_selector(a->slot) + tlv("9F06", none)), SET_MS,
                         "Host Request Set EMV Setting");
    }
}

// Completes one blanking and returns to load_next_empty. A refusal ends the load before the keys
// and the terminal tags are written.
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
        // Brings the record in line with what the reader now holds in that slot.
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

// Writes the terminal tags that differ from those term_receive kept. As this is the last write,
// the load identifier is recorded only once the AIDs and the keys have gone through.
int load_term(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::string body;
    if (add_tags_if_different(&body, h, ptr<Q_hash_dict_t>(h, K_TERM_TAGS), nullptr, solo(h)) == 0) {
        QD_dev_log(h, QD_LOG_INFO, "Term params on device are already correct, skipping term param load");
        keep_loadid(h);
        // Q_SM_DONE ends the machine here, so its RESET_CANCEL state is not reached and the cancel
        // command has to be reset by hand. After a real write, load_term_response goes on to that
        // state instead.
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
    // A refusal returns before keep_loadid, so the info keeps whatever identifier it had.
    if (status_of(reply) != 0) {
        log_statuses(h, reply, "E1", QD_LOG_ERROR);
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "load failed, bad terminal parameter");
        return Q_SM_ERROR;
    }
    // Only a load identifier the reader holds names what it holds.
    keep_loadid(h);
    return Q_SM_NEXT;
}

// Builds the machine that load_flow embeds as its AID_LIST state, hence the sub-machine flags.
Q_state_machine_t *aid_list_flow() {
    Q_state_machine_t *m = machine("get aid list", cros_aid_list::name, SM_SUB_FLAGS);
    // The chain stops at the first step that cannot be added, and sm_checked then frees the
    // machine and gives NULL.
    bool ok = add_coded(m, cros_aid_list::LIST_REQUEST, "request list of loaded AID's", aid_list_request) &&
              add_coded(m, cros_aid_list::LIST_RECEIVE, "receive list of loaded AID's", aid_list_receive) &&
              add_coded(m, cros_aid_list::TAGS_START, "start read aid tags loop", aid_tags_start) &&
              add_coded(m, cros_aid_list::TAGS_REQUEST, "request AID tags", aid_tags_request) &&
              add_coded(m, cros_aid_list::TAGS_RECEIVE, "receive AID tags", aid_tags_receive);
    return sm_checked(m, ok);
}

// Assembles the whole load in running order: read the terminal tags and AIDs, sort the slots,
// write AIDs, blank leftovers, load the keys, write the terminal tags. Steps that do not set next
// rely on this order, so moving one changes the flow.
Q_state_machine_t *load_flow() {
    Q_state_machine_t *m = machine("load", cros_load::name, SM_FLAGS);
    // Because the chain stops at a failure, the sub-machines further down are not even created
    // then, and none is left without an owner.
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

} // namespace

} // namespace qd::cros::load

// The C entry point declared in cros_int.h. The caller gets a newly built machine, or NULL when
// building it failed.
extern "C" Q_state_machine_t *QD_cros_flow_load(void) {
    return qd::cros::load::load_flow();
}
