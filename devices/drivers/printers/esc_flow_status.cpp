// The printer status flow ("Query status"), the cash drawer status flow and
// the open-drawer flow.  Epson and Seiko printers answer one real-time
// status byte per request, each read by its own bit table; Star printers
// answer a whole status block.
#include "printers/esc_int.h"

#include <corlane/clock.h>
#include <corlane/dict.h>

namespace {

using qd::kit::add;
using qd::kit::add_sub;
using qd::kit::machine;

using escd::D;
using escd::dev;
using escd::discard;

// ---- Epson status bytes ----

int epson_drawer(QD_t *h, uint8_t b) {
    // A set 0x04 bit means closed here, the reverse of the test in star_apply: a reply of 0x16
    // stores "closed" and 0x12 stores "open".
    escd::set_drawer(h, (b & 0x04) == 0);
    // Either of the two bits is enough. "offline" outranks only "idle" and "na" in the priority
    // table, so a paper or cover condition found by a later reply still replaces it.
    if ((b & 0x28) != 0) {
        esc_set_status(h, "offline");
    }
    return Q_SM_NEXT;
}

// Both bits of a pair must be set, so 0x72 gives "paper_out", 0x1E gives "paper_low", and 0x32,
// with half of the upper pair, changes nothing.
int epson_paper(QD_t *h, uint8_t b) {
    if ((b & 0x60) == 0x60) {
        esc_set_status(h, "paper_out");
    } else if ((b & 0x0C) == 0x0C) {
        esc_set_status(h, "paper_low");
    }
    return Q_SM_NEXT;
}

// The cover and paper tests are independent. With 0x36 both bits are set: "cover_open" is stored
// first and "paper_out" then replaces it, because esc_set_status lets the worse condition win.
int epson_offline(QD_t *h, uint8_t b) {
    if ((b & 0x04) != 0) {
        esc_set_status(h, "cover_open");
    }
    if ((b & 0x20) != 0) {
        esc_set_status(h, "paper_out");
    }
    // This answers the error result instead of going on, but a cover or paper status stored above
    // stays in the result beside the error text.
    if ((b & 0x40) != 0) {
        esc_error(h, QD_RESULT_DEVICE_ERROR, "Printer reported general offline error");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// The status and the error are separate outputs: a jam goes into the "printer" entry, while the
// chain below picks at most one error text.
int epson_error(QD_t *h, uint8_t b) {
    // A jam is reported whether or not the printer also stopped on an error.
    if ((b & 0x08) != 0) {
        esc_set_status(h, "paper_jam");
    }
    // Several error bits can be set together, and esc_error replaces the result code on each call,
    // so the chain runs from the gravest to the mildest and stops at the first hit. With 0x36 the
    // unrecoverable text is reported and the 0x04 bit is not looked at.
    if ((b & 0x20) != 0) {
        esc_error(h, QD_RESULT_DEVICE_ERROR,
                  "Printer reported unrecoverable error and needs to be restarted");
    } else if ((b & 0x04) != 0) {
        esc_error(h, QD_RESULT_DEVICE_ERROR, "Printer reported recoverable error and needs to be restarted");
    } else if ((b & 0x40) != 0) {
        // The printer is recovering by itself, so this case carries the general failure code and
        // not the device error of the two above.
        esc_error(h, QD_RESULT_GENERICFAIL, "Printer is fixing error. Please retry.");
    } else {
        return Q_SM_NEXT;
    }
    return Q_SM_ERROR;
}

// ---- Seiko status bytes ----

int seiko_internal(QD_t *h, uint8_t b) {
    // esc_read_status lets through only Seiko bytes whose high half is 0xA, so the low four bits
    // carry the answer. 0xAC stores "paper_jam" and then fails with the head temperature error.
    if ((b & 0x08) != 0) {
        esc_set_status(h, "paper_jam");
    }
    if ((b & 0x01) != 0) {
        esc_error(h, QD_RESULT_DEVICE_ERROR, "Printer reported voltage error");
    } else if ((b & 0x02) != 0) {
        esc_error(h, QD_RESULT_DEVICE_ERROR, "Printer reported hardware error");
    } else if ((b & 0x04) != 0) {
        esc_error(h, QD_RESULT_DEVICE_ERROR, "Printer reported head temperature error");
    } else {
        return Q_SM_NEXT;
    }
    return Q_SM_ERROR;
}

int seiko_external(QD_t *h, uint8_t b) {
    // Skipping the cover test when paper is out loses nothing, since "paper_out" outranks
    // "cover_open" in the priority table.
    if ((b & 0x01) != 0) {
        esc_set_status(h, "paper_out");
    } else if ((b & 0x08) != 0) {
        esc_set_status(h, "cover_open");
    }
    return Q_SM_NEXT;
}

int seiko_printer(QD_t *h, uint8_t b) {
    // Any of the bits 0x01, 0x04 and 0x08 counts. A reply of 0xA2 has none of them and leaves the
    // status as it was.
    if ((b & 0x0D) != 0) {
        esc_set_status(h, "printing");
    }
    return Q_SM_NEXT;
}

int seiko_drawer(QD_t *h, uint8_t b) {
    // As with Epson, a set bit means closed, but it is another bit: 0xA8 stores "closed" and 0xA0
    // stores "open".
    escd::set_drawer(h, (b & 0x08) == 0);
    return Q_SM_NEXT;
}

int seiko_offline(QD_t *h, uint8_t b) {
    // The bit positions differ from those in seiko_external, where 0x01 stands for paper out. Here
    // 0x01 is the cover, so the two readers cannot be exchanged.
    if ((b & 0x02) != 0) {
        esc_set_status(h, "paper_out");
    } else if ((b & 0x01) != 0) {
        esc_set_status(h, "cover_open");
    }
    return Q_SM_NEXT;
}

int seiko_cutter(QD_t *h, uint8_t b) {
    // The status table has no cutter entry. Either bit is reported as "paper_jam", which has the
    // highest priority and so replaces whatever the earlier replies stored.
    if ((b & 0x03) != 0) {
        esc_set_status(h, "paper_jam");
    }
    return Q_SM_NEXT;
}

// One real-time status request and its reply.
struct Kind {
    const char *request; // the request state's name
    const char *receive; // the receive state's name
    const char *what;    // in "Failed to receive %s"
    uint8_t cmd[3];
    // Gets only a byte that passed the family's mask in esc_read_status; what it answers becomes
    // the result of the receive state.
    int (*apply)(QD_t *h, uint8_t b);
};

// These are row numbers of kinds, used as template arguments. A new entry must go at the same
// place in both lists, or a request would be paired with another row's command and reader.
enum {
    E_DRAWER,
    E_PAPER,
    E_OFFLINE,
    E_ERROR,
    S_INTERNAL,
    S_EXTERNAL,
    S_PRINTER,
    S_DRAWER,
    S_OFFLINE,
    S_CUTTER,
};

// The drawer and offline texts occur once for Epson and once for Seiko, with different commands
// and bit readers, so a state name in a log does not by itself identify the row.
const Kind kinds[] = {
    {"Request drawer status", "Receive drawer status", "drawer status", {0x10, 0x04, 0x01}, epson_drawer},
    {"Request paper status", "Receive paper status", "paper status", {0x10, 0x04, 0x04}, epson_paper},
    {"Request offline status", "Receive offline status", "offline status", {0x10, 0x04, 0x02}, epson_offline},
    {"Request error status", "Receive error status", "error status", {0x10, 0x04, 0x03}, epson_error},
    {"Request internal error status",
     "Receive internal error status",
     "internal error status",
     {0x1D, 0x72, 0x00},
     seiko_internal},
    {"Request external error status",
     "Receive external error status",
     "external error status",
     {0x1D, 0x72, 0x01},
     seiko_external},
    {"Request printer status", "Receive printer status", "printer status", {0x1D, 0x72, 0x02}, seiko_printer},
    {"Request drawer status", "Receive drawer status", "drawer status", {0x1D, 0x72, 0x03}, seiko_drawer},
    {"Request offline status", "Receive offline status", "offline status", {0x1D, 0x72, 0x08}, seiko_offline},
    {"Request cutter status", "Receive cutter status", "cutter status", {0x1D, 0x72, 0x09}, seiko_cutter},
};

// A state function receives only the handle and the next-state pointer. Making the row number a
// template parameter gives every row its own plain function without extra data to pass along.
template <int K> int request(void *d, uint64_t *) {
    // The state name doubles as the description, so a failed write reads, for example, "Request
    // paper status failed".
    return esc_send_cmd(dev(d), kinds[K].cmd, sizeof kinds[K].cmd, kinds[K].request);
}

// A wait or an error from the read is handed straight back, so the bit reader does not run on the
// initial zero in b.
template <int K> int receive(void *d, uint64_t *) {
    uint8_t b = 0;
    int r = esc_read_status(dev(d), &b, kinds[K].what);
    return r == Q_SM_NEXT ? kinds[K].apply(dev(d), b) : r;
}

// Each family's status query: a default state, then a request and its
// reply per status byte (a handheld Seiko has no drawer and no cutter).
#define EPSON_STATUS_STATES(S)                                                                               \
    S(DEFAULT, 1)                                                                                            \
    S(DRAWER_REQUEST, 2)                                                                                     \
    S(DRAWER_RECEIVE, 3)                                                                                     \
    S(PAPER_REQUEST, 4)                                                                                      \
    S(PAPER_RECEIVE, 5)                                                                                      \
    S(OFFLINE_REQUEST, 6)                                                                                    \
    S(OFFLINE_RECEIVE, 7)                                                                                    \
    S(ERROR_REQUEST, 8)                                                                                      \
    S(ERROR_RECEIVE, 9)
// One block carries the drawer, the printer status and the errors, so a single request and reply
// are enough.
#define STAR_STATUS_STATES(S)                                                                                \
    S(REQUEST, 1)                                                                                            \
    S(RECEIVE, 2)
// This variant has one state and exchanges nothing with the printer.
#define STAR_HANDHELD_STATUS_STATES(S) S(HANDHELD_DEFAULT, 1)
// Both Seiko lists begin with these ids 1 to 7, which lets esc_flow_status register them once for
// either variant. Inserting a state here means renumbering the tails of both lists.
#define SEIKO_COMMON_STATES(S)                                                                               \
    S(DEFAULT, 1)                                                                                            \
    S(INTERNAL_REQUEST, 2)                                                                                   \
    S(INTERNAL_RECEIVE, 3)                                                                                   \
    S(EXTERNAL_REQUEST, 4)                                                                                   \
    S(EXTERNAL_RECEIVE, 5)                                                                                   \
    S(PRINTER_REQUEST, 6)                                                                                    \
    S(PRINTER_RECEIVE, 7)
// The offline pair has ids 10 and 11 here but 8 and 9 in the handheld list, so these enumerators
// must not be mixed between the variants.
#define SEIKO_STATUS_STATES(S)                                                                               \
    SEIKO_COMMON_STATES(S)                                                                                   \
    S(DRAWER_REQUEST, 8)                                                                                     \
    S(DRAWER_RECEIVE, 9)                                                                                     \
    S(OFFLINE_REQUEST, 10)                                                                                   \
    S(OFFLINE_RECEIVE, 11)                                                                                   \
    S(CUTTER_REQUEST, 12)                                                                                    \
    S(CUTTER_RECEIVE, 13)
#define SEIKO_HANDHELD_STATUS_STATES(S)                                                                      \
    SEIKO_COMMON_STATES(S)                                                                                   \
    S(OFFLINE_REQUEST, 8)                                                                                    \
    S(OFFLINE_RECEIVE, 9)
// The drawer status alone: one request and its reply in every family.
#define DRAWER_STATUS_STATES(S)                                                                              \
    S(REQUEST, 1)                                                                                            \
    S(RECEIVE, 2)
// The state lists must still be defined here, where they are expanded into the ids and the name
// lookup of each flow; they are dropped right afterwards.
Q_SM_STATES(EpsonStatus, EPSON_STATUS_STATES)
Q_SM_STATES(StarStatus, STAR_STATUS_STATES)
Q_SM_STATES(StarHandheldStatus, STAR_HANDHELD_STATUS_STATES)
Q_SM_STATES(SeikoStatus, SEIKO_STATUS_STATES)
Q_SM_STATES(SeikoHandheldStatus, SEIKO_HANDHELD_STATUS_STATES)
Q_SM_STATES(DrawerStatus, DRAWER_STATUS_STATES)
#undef DRAWER_STATUS_STATES
#undef SEIKO_HANDHELD_STATUS_STATES
#undef SEIKO_STATUS_STATES
#undef SEIKO_COMMON_STATES
#undef STAR_HANDHELD_STATUS_STATES
#undef STAR_STATUS_STATES
#undef EPSON_STATUS_STATES

template <int K> void add_pair(Q_state_machine_t *m, uint64_t ask, uint64_t reply) {
    // Taking both states from the same row ensures that a reply is read by the reader that belongs
    // to its request.
    add(m, ask, kinds[K].request, request<K>);
    add(m, reply, kinds[K].receive, receive<K>);
}

// Each pass starts from "idle": what an earlier pass of the same operation
// left is replaced, so the last pass alone tells the printer's state.
int set_default(void *d, uint64_t *) {
    // The removal has to come first. esc_set_status only moves to a worse condition, so "idle"
    // would lose against a "paper_out" left by an earlier pass and the old value would stay.
    Q_hash_dict_remove(qd::result_dict(dev(d)), "printer");
    esc_set_status(dev(d), "idle");
    return Q_SM_NEXT;
}

// Writes both entries directly. Through esc_set_status, "na" would be refused whenever a known
// status was already stored, as it ranks last.
int set_handheld_default(void *d, uint64_t *) {
    Q_hash_dict_t *r = qd::result_dict(dev(d));
    Q_hash_dict_insert(r, "printer", "na");
    Q_hash_dict_insert(r, "cashdrawer", "na");
    return Q_SM_NEXT;
}

// Shared by the full status flow and the drawer-only flow, which differ just in how much of the
// reply they apply.
const uint8_t star_status_cmd[] = {0x1B, 0x06, 0x01};

int star_request(void *d, uint64_t *) {
    return esc_send_cmd(dev(d), star_status_cmd, sizeof star_status_cmd, "Request printer status");
}

int star_receive_status(void *d, uint64_t *) {
    return escd::star_receive(dev(d), false);
}

// With the flag set only "cashdrawer" is updated: the "printer" entry keeps its value and the
// block's error bits do not fail the drawer query.
int star_receive_drawer(void *d, uint64_t *) {
    return escd::star_receive(dev(d), true);
}

// ---- open cash drawer ----

#define OPEN_DRAWER_STATES(S) S(PRE_CHECK, 1) S(OPEN_REQUEST, 2) S(OPEN_RECEIVE, 3) S(POST_CHECK, 4)
Q_SM_STATES(OpenDrawer, OPEN_DRAWER_STATES)
#undef OPEN_DRAWER_STATES

int after_pre_check(void *d, int sub_status, uint64_t *) {
    QD_t *h = dev(d);
    // Without a completed query the flow stops before the open command is sent.
    if (sub_status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    // An open drawer does not end the flow. The result code is set and the open command still goes
    // out; after_post_check keeps this code if the drawer then reads open.
    if (escd::result(h, "cashdrawer") == "open") {
        h->result = QD_RESULT_ALREADYOPEN;
        QD_dev_log(h, QD_LOG_INFO, "Cash drawer appears to be already open");
    }
    return Q_SM_NEXT;
}

// Star printers get a single byte, while Epson and Seiko share the five-byte sequence. The length
// is chosen by the same flag as the array, because the two differ in size.
int open_request(void *d, uint64_t *) {
    static const uint8_t pulse[] = {0x10, 0x14, 0x01, 0x00, 0x02};
    static const uint8_t bell[] = {0x07};
    bool star = D(d)->family == ESC_FAMILY_STAR;
    return esc_send_cmd(dev(d), star ? bell : pulse, star ? sizeof bell : sizeof pulse,
                        "Cash drawer open request");
}

// A drawer that does not read open yet is asked again until a second has
// passed since the first such answer.
int after_post_check(void *d, int sub_status, uint64_t *next) {
    QD_t *h = dev(d);
    QD_esc_data_t *dd = D(d);
    if (sub_status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    // Only a "not open" left by an earlier round is turned into success. "Already open" from the
    // first check is kept, and so is any other code.
    if (escd::result(h, "cashdrawer") == "open") {
        if (h->result == QD_RESULT_NOTOPEN) {
            h->result = QD_RESULT_SUCCESS;
        }
        // The printer record outlives the operation, so the flag is cleared to let the next
        // open-drawer operation start its own window.
        dd->drawer_check_started = false;
        return Q_SM_NEXT;
    }
    // Stored on every answer that is not open, so the right code is already in place when the
    // window runs out; a later open answer takes it back.
    h->result = QD_RESULT_NOTOPEN;
    // The first such answer only starts the clock and sends the flow back to this same state,
    // which runs the whole drawer query again.
    if (!dd->drawer_check_started) {
        dd->drawer_check_started = true;
        dd->drawer_check_clock = Q_time_mono_ms();
        QD_dev_log(h, QD_LOG_INFO, "Checking drawer status for 1s");
        *next = OpenDrawer::POST_CHECK;
        return Q_SM_NEXT;
    }
    int64_t elapsed = Q_time_mono_ms() - dd->drawer_check_clock;
    // Time is looked at only when an answer arrives. If the first closed answer came at 5000 ms,
    // one at 5400 gives 400 and asks again, while one at 6000 gives 1000 and stops. The flow then
    // ends as done, not as an error, and the result code tells the caller that the drawer stayed
    // shut.
    if (elapsed >= ESC_DRAWER_CHECK_MS) {
        dd->drawer_check_started = false;
        return Q_SM_DONE;
    }
    QD_dev_log(h, QD_LOG_INFO, "Checking drawer status again (%llu ms elapsed)",
               static_cast<unsigned long long>(elapsed));
    *next = OpenDrawer::POST_CHECK;
    return Q_SM_NEXT;
}

} // namespace

extern "C" {

Q_state_machine_t *esc_flow_status(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return nullptr;
    }
    bool handheld = esc_is_handheld(d->model);
    Q_state_machine_t *m = machine("Query status");
    // A family not listed here gets a machine without states, not a null pointer.
    switch (d->family) {
    case ESC_FAMILY_EPSON:
        Q_state_machine_set_state_names(m, EpsonStatus::name);
        // Must be the first state: the replies that follow are ranked against the "idle" it
        // stores.
        add(m, EpsonStatus::DEFAULT, "Set default state", set_default);
        add_pair<E_DRAWER>(m, EpsonStatus::DRAWER_REQUEST, EpsonStatus::DRAWER_RECEIVE);
        add_pair<E_PAPER>(m, EpsonStatus::PAPER_REQUEST, EpsonStatus::PAPER_RECEIVE);
        add_pair<E_OFFLINE>(m, EpsonStatus::OFFLINE_REQUEST, EpsonStatus::OFFLINE_RECEIVE);
        add_pair<E_ERROR>(m, EpsonStatus::ERROR_REQUEST, EpsonStatus::ERROR_RECEIVE);
        break;
    case ESC_FAMILY_STAR:
        // The request is left out altogether for a handheld, so its "na" entries do not depend on
        // any answer.
        if (handheld) {
            Q_state_machine_set_state_names(m, StarHandheldStatus::name);
            add(m, StarHandheldStatus::HANDHELD_DEFAULT, "Set handheld default state", set_handheld_default);
        } else {
            Q_state_machine_set_state_names(m, StarStatus::name);
            add(m, StarStatus::REQUEST, "Request printer status", star_request);
            add(m, StarStatus::RECEIVE, "Receive printer status", star_receive_status);
        }
        break;
    case ESC_FAMILY_SEIKO:
        // The states before the drawer's have the same ids with or without
        // it.
        Q_state_machine_set_state_names(m, handheld ? SeikoHandheldStatus::name : SeikoStatus::name);
        add(m, SeikoStatus::DEFAULT, "Set default state", set_default);
        add_pair<S_INTERNAL>(m, SeikoStatus::INTERNAL_REQUEST, SeikoStatus::INTERNAL_RECEIVE);
        add_pair<S_EXTERNAL>(m, SeikoStatus::EXTERNAL_REQUEST, SeikoStatus::EXTERNAL_RECEIVE);
        add_pair<S_PRINTER>(m, SeikoStatus::PRINTER_REQUEST, SeikoStatus::PRINTER_RECEIVE);
        // Ids 8 and 9 mean the offline pair on a handheld and the drawer pair otherwise, so from
        // here on each variant registers with its own enumerators.
        if (handheld) {
            add_pair<S_OFFLINE>(m, SeikoHandheldStatus::OFFLINE_REQUEST,
                                SeikoHandheldStatus::OFFLINE_RECEIVE);
        } else {
            add_pair<S_DRAWER>(m, SeikoStatus::DRAWER_REQUEST, SeikoStatus::DRAWER_RECEIVE);
            add_pair<S_OFFLINE>(m, SeikoStatus::OFFLINE_REQUEST, SeikoStatus::OFFLINE_RECEIVE);
            add_pair<S_CUTTER>(m, SeikoStatus::CUTTER_REQUEST, SeikoStatus::CUTTER_RECEIVE);
        }
        break;
    default:
        break;
    }
    return m;
}

// No default state is set, so an earlier "printer" entry survives this query. An Epson drawer
// reply can still raise it to "offline" through epson_drawer.
Q_state_machine_t *esc_flow_drawer_status(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return nullptr;
    }
    Q_state_machine_t *m = machine("Query cash drawer status", DrawerStatus::name);
    switch (d->family) {
    case ESC_FAMILY_EPSON:
        add_pair<E_DRAWER>(m, DrawerStatus::REQUEST, DrawerStatus::RECEIVE);
        break;
    case ESC_FAMILY_STAR:
        add(m, DrawerStatus::REQUEST, "Request drawer status", star_request);
        add(m, DrawerStatus::RECEIVE, "Receive drawer status", star_receive_drawer);
        break;
    case ESC_FAMILY_SEIKO:
        add_pair<S_DRAWER>(m, DrawerStatus::REQUEST, DrawerStatus::RECEIVE);
        break;
    default:
        break;
    }
    return m;
}

Q_state_machine_t *esc_flow_open_drawer(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return nullptr;
    }
    // A handheld printer has no drawer to ask about.
    bool checks = !esc_is_handheld(d->model);
    // For an unknown family no open request is registered, since open_request would otherwise send
    // it the Epson sequence.
    bool known =
        d->family == ESC_FAMILY_EPSON || d->family == ESC_FAMILY_STAR || d->family == ESC_FAMILY_SEIKO;
    Q_state_machine_t *m = machine("Open Cash Drawer", OpenDrawer::name);
    // Without the checks the handheld flow is just the request and the discard, so it can report
    // neither "already open" nor "not open".
    if (checks) {
        add_sub(m, OpenDrawer::PRE_CHECK, "Check pre-open drawer status", esc_flow_drawer_status(h), nullptr,
                after_pre_check);
    }
    if (known) {
        add(m, OpenDrawer::OPEN_REQUEST, "Request open cash drawer", open_request);
    }
    // Sending the open command armed the operation timer. This state stops it and empties the read
    // buffer, so leftover bytes are not taken for the drawer status that is asked for next.
    add(m, OpenDrawer::OPEN_RECEIVE, "Receive open cash drawer", discard);
    if (checks) {
        // The second check gets a newly built query machine and does not share the one from the
        // first check.
        add_sub(m, OpenDrawer::POST_CHECK, "Check post-open drawer status", esc_flow_drawer_status(h),
                nullptr, after_post_check);
    }
    return m;
}

} // extern "C"
