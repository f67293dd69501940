// The Spectrum Pro's EMV parameter load: the CA public keys, the terminal
// configuration and data, and the AIDs are each cleared and loaded in
// turn, then a PIN pad that the configuration needs is paired.  The reader
// holds the load id (9F4E of its terminal data) only once everything went
// through: a load that fails after the terminal data clears them again.
#include "idtech_nga/sppro.h"

#include <corlane/common.h>

#include <string>
#include <strings.h>

namespace {

// The states of the clear machines (CAPKs, terminal, AIDs): a request and its
// acknowledgement each.
#define SPPRO_CLEAR_STATES(S)                                                                                \
    S(CAPKS_REQUEST, 1)                                                                                      \
    S(CAPKS_REPLY, 2)                                                                                        \
    S(TERMINAL_REQUEST, 3)                                                                                   \
    S(TERMINAL_REPLY, 4)                                                                                     \
    S(AIDS_REQUEST, 5)                                                                                       \
    S(AIDS_REPLY, 6)
// One numbering covers all three clear machines, so they can share one name table; each machine
// adds only its own request and reply pair.
Q_SM_STATES(sppro_clear, SPPRO_CLEAR_STATES)
#undef SPPRO_CLEAR_STATES

// The states of the terminal load machine.
#define SPPRO_LOAD_TERMINAL_STATES(S)                                                                        \
    S(CONFIG_REQUEST, 1) S(CONFIG_REPLY, 2) S(TERMINAL_REQUEST, 3) S(TERMINAL_REPLY, 4)
Q_SM_STATES(sppro_load_terminal, SPPRO_LOAD_TERMINAL_STATES)
#undef SPPRO_LOAD_TERMINAL_STATES

// The states of the EMV load machine, and of its two clean-ups.
#define SPPRO_LOAD_STATES(S)                                                                                 \
    S(CLEAR_CAPKS, 1)                                                                                        \
    S(LOAD_CAPKS, 2)                                                                                         \
    S(CLEAR_TERMINAL, 3)                                                                                     \
    S(LOAD_TERMINAL, 4)                                                                                      \
    S(CLEAR_AIDS, 5)                                                                                         \
    S(LOAD_AIDS, 6)                                                                                          \
    S(PAIR_PINPAD, 7)                                                                                        \
    S(SAVE_LOAD_ID, 8)
Q_SM_STATES(sppro_load, SPPRO_LOAD_STATES)
#undef SPPRO_LOAD_STATES
#define SPPRO_LOAD_FAILED_STATES(S) S(FORGET_LOAD_ID, 1)
Q_SM_STATES(sppro_load_failed, SPPRO_LOAD_FAILED_STATES)
#undef SPPRO_LOAD_FAILED_STATES
#define SPPRO_LOAD_UNLOAD_STATES(S) S(CLEAR_TERMINAL, 1)
Q_SM_STATES(sppro_load_unload, SPPRO_LOAD_UNLOAD_STATES)
#undef SPPRO_LOAD_UNLOAD_STATES

using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::dev;
using qd::kit::machine;

// One command with an empty body and its empty reply.
struct Step {
    // Hex text whose last four digits are repeated as a number in `sub`: "72460404" goes with
    // 0x0404. The reply is checked against `sub`, so the two have to change together.
    const char *command;
    uint32_t sub;
    const char *name;
    // Its address is handed to the receiver as a list of one code, or with a count of 0 when there
    // is none to accept.
    uint16_t accepted; // a NAK code that counts as done, or 0
};

// The three clears each name a NAK code that still lets the flow go on, while the loads below name
// none. The steps stay at namespace scope because they are passed as reference template arguments,
// which need objects of static storage duration.
const Step clear_capks{"72460404", 0x0404, "clear capks response", 0xF204};
const Step clear_terminal{"72460202", 0x0202, "clear terminal response", 0xF201};
const Step clear_aids{"72460104", 0x0104, "clear aids response", 0xF200};
const Step load_capk{"72460403", 0x0403, "receive EMV CAPK load response", 0};
const Step set_config{"72468803", 0x8803, "receive set term config response", 0};
const Step load_terminal{"72460203", 0x0203, "receive EMV terminal load response", 0};
const Step load_aid{"72460103", 0x0103, "receive EMV AID load response", 0};

// `self` is the id of the state that is calling. The count of 0 for a step without an accepted
// code keeps the 0 in `accepted` from being taken for a code to match.
int receive(QD_t *h, uint64_t *next, const Step &s, uint64_t self) {
    return QD_spectrum_pro_receive_empty_response(h, next, 0x27, s.sub, s.name, &s.accepted,
                                                  s.accepted != 0 ? 1 : 0, self);
}

// A state callback gets only the device argument and `next`, so the step it sends has to be fixed
// at compile time as a template argument.
template <const Step &S> int send_empty(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request(dev(arg), next, S.command, nullptr);
}

// SELF must be the id under which this instance is added to its machine. A mismatch would hand the
// receiver the id of some other state.
template <const Step &S, uint64_t SELF> int receive_step(void *arg, uint64_t *next) {
    return receive(dev(arg), next, S, SELF);
}

// The caller gives the reply id twice, here as `reply_id` and inside the `reply` callback as its
// SELF argument, and both must name the same state. The request is added before the reply, which
// is the order they run in.
Q_state_machine_t *clear_flow(const char *name, sppro_clear::State request_id, sppro_clear::State reply_id,
                              const char *request_name, const char *reply_name, Q_state_machine_cb send,
                              Q_state_machine_cb reply) {
    Q_state_machine_t *m = machine(name, sppro_clear::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, request_id);
    add(m, request_id, request_name, send);
    add(m, reply_id, reply_name, reply);
    return m;
}

// ---- CA keys and AIDs: one walk over the RIDs of the load data ----

// The states of a load-walk machine (clear, then one item at a time).
#define SPPRO_WALK_STATES(S) S(WALK_CLEAR, 1) S(WALK_LOAD, 2) S(WALK_RECEIVE, 3) S(WALK_NEXT, 4)
// A walk runs WALK_LOAD, WALK_RECEIVE and WALK_NEXT once for each item, and WALK_NEXT jumps back
// to WALK_LOAD while items remain. With two items to send, the order is clear, load, receive,
// next, load, receive, next, done.
Q_SM_STATES(sppro_walk, SPPRO_WALK_STATES)
#undef SPPRO_WALK_STATES

struct Walk {
    // Key of the inner counter in the device's state hash. The outer counter is SP_RID_INDEX for
    // both walks.
    uint64_t item_key;
    // Fills the body for the item at the two counters. walk_load reads the result as 0 to send it,
    // 2 to skip this item, 3 to end the walk, and any other value as an error.
    int (*write)(Q_buf_t *, QD_t *, uint64_t, uint64_t);
    // Moves the counters on. True sends the walk back to load another item, false ends it.
    bool (*increment)(QD_t *, uint64_t, uint64_t);
    const Step *step;
};

// Both walks count RIDs under the same key, so they must run one after the other on a device, as
// the EMV load does, and not interleaved.
const Walk capk_walk{SP_CAPK_INDEX, QD_idtech_write_capk, QD_idtech_increment_capk, &load_capk};
const Walk aid_walk{SP_AID_INDEX, QD_idtech_write_aid, QD_idtech_increment_aid, &load_aid};

// The walk does not remove its counters when it ends, and a failed one can stop anywhere. Dropping
// both keys first keeps an earlier walk's position, the other walk's RID index included, from
// deciding where this one starts.
template <const Walk &W> int walk_clear(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_hash_multi_u64_remove(sp::st(h), SP_RID_INDEX);
    Q_hash_multi_u64_remove(sp::st(h), W.item_key);
    return Q_SM_NEXT;
}

// Sends the item at the current counters, or decides that there is nothing to send. `answer`
// starts as an error, so a result not listed here stops the load, and each path reaches the single
// destroy of `body`.
template <const Walk &W> int walk_load(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_buf_t *body = Q_buf_create(256);
    int r = W.write(body, h, SP_RID_INDEX, W.item_key);
    int answer = Q_SM_ERROR;
    if (r == 0) {
        answer = QD_spectrum_pro_send_standard_request(h, next, W.step->command, Q_buf_str(body));
    } else if (r == 2) {
        *next = sppro_walk::WALK_NEXT;
        // No command went out for a skipped item, so the jump passes over WALK_RECEIVE, which
        // would otherwise wait for a reply that was never asked for.
        answer = Q_SM_NEXT;
    } else if (r == 3) {
        // Ends the walk as a success from the load state itself, without a command and without
        // going through WALK_NEXT.
        answer = Q_SM_DONE;
    }
    // The send has to come before this, since the text it is given belongs to the buffer.
    Q_buf_destroy(body);
    return answer;
}

// Both walks use the same state ids, so the id can be fixed here and only the step comes from W.
template <const Walk &W> int walk_receive(void *arg, uint64_t *next) {
    return receive(dev(arg), next, *W.step, sppro_walk::WALK_RECEIVE);
}

template <const Walk &W> int walk_next(void *arg, uint64_t *next) {
    if (W.increment(dev(arg), SP_RID_INDEX, W.item_key)) {
        *next = sppro_walk::WALK_LOAD;
        return Q_SM_NEXT;
    }
    return Q_SM_DONE;
}

// W picks the callbacks, and with them the counter key, the writer and the command. The names
// passed in only label the machine and its states.
template <const Walk &W>
Q_state_machine_t *walk_flow(uint64_t id, const char *name, const char *clear_name, const char *load_name,
                             const char *receive_name, const char *next_name) {
    Q_state_machine_t *m = machine(name, sppro_walk::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, id);
    add(m, sppro_walk::WALK_CLEAR, clear_name, walk_clear<W>);
    add(m, sppro_walk::WALK_LOAD, load_name, walk_load<W>);
    add(m, sppro_walk::WALK_RECEIVE, receive_name, walk_receive<W>);
    add(m, sppro_walk::WALK_NEXT, next_name, walk_next<W>);
    return m;
}

// ---- terminal ----

int config_request(void *arg, uint64_t *next) {
    // The body is "0100" followed by the configuration id as two hex digits, so an id of "1C"
    // gives "01001C". A missing id, one of another length, or a CVM configuration that does not
    // validate stops the load before anything is sent.
    QD_t *h = dev(arg);
    const char *id = QD_idtech_get_loa_id_hex(h);
    // The null test has to stay first, because building a std::string from a null pointer is
    // undefined.
    if (id == nullptr || std::string(id).size() != 2 || !QD_idtech_validate_cvm_config(h)) {
        return Q_SM_ERROR;
    }
    std::string body = std::string("0100") + id;
    return QD_spectrum_pro_send_standard_request(h, next, set_config.command, body.c_str());
}

// Works in two stages: the contact configuration fills `flags`, taking into account whether a PIN
// pad is connected, and the terminal data are then written from those flags. If either stage
// fails, no command is sent.
int terminal_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint8_t flags[NGA_TERM_FLAGS] = {};
    if (!QD_idtech_get_term_config_contact(h, flags, sp::data(h)->pinpad_connected)) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL,
                            "[Terminal] Could not retrieve overall teriminal config id");
        return Q_SM_ERROR;
    }
    // Created only after the early return above, so that return has no buffer to release.
    Q_buf_t *body = Q_buf_create(256);
    int r = Q_SM_ERROR;
    if (QD_idtech_write_terminal(body, h, flags)) {
        r = QD_spectrum_pro_send_standard_request(h, next, load_terminal.command, Q_buf_str(body));
    }
    Q_buf_destroy(body);
    return r;
}

// ---- pairing ----

bool pair_check(void *arg, int *status, uint64_t *) {
    // Returning true lets the pairing sub-flow run. The other returns skip it with the status
    // already set to Q_SM_NEXT, so a load that needs no pairing still goes on to save its load id.
    QD_t *h = dev(arg);
    // Without load data, or without the field, the result is null. The std::string below then
    // gives the comparisons and the log calls a valid pointer to work with.
    const char *config = h->load != nullptr ? QD_load_get_emvfield(h->load, "", 30, false) : nullptr;
    std::string c = config != nullptr ? config : "";
    // The comparison ignores case, so "1c" asks for pairing just as "1C" does.
    bool wants = strcasecmp(c.c_str(), "1C") == 0 || strcasecmp(c.c_str(), "3C") == 0;
    QD_spectrum_pro_data_t *d = sp::data(h);
    *status = Q_SM_NEXT;
    if (!d->pinpad_connected || !wants) {
        QD_dev_log(h, QD_LOG_INFO, "%s config selected, skipping pinpad pair", c.c_str());
        return false;
    }
    // Reached only with a PIN pad connected and a configuration that wants it; an existing pairing
    // is kept and not repeated.
    if (d->pinpad_paired) {
        QD_dev_log(h, QD_LOG_INFO, "%s config selected, pinpad already paired to reader", c.c_str());
        return false;
    }
    QD_dev_log(h, QD_LOG_INFO, "%s config selected, attempting to pair pinpad to reader", c.c_str());
    return true;
}

// ---- the load's ends ----

} // namespace

extern "C" {

// A reader that answers with NAK 0xF204 counts as cleared, so the EMV load goes on to the keys.
Q_state_machine_t *QD_spectrum_pro_flow_load_clear_capks(void) {
    return clear_flow("clear EMV CAPKs", sppro_clear::CAPKS_REQUEST, sppro_clear::CAPKS_REPLY,
                      "Requesting clear capks", "Receiving clear capks acknowledgement",
                      send_empty<clear_capks>, receive_step<clear_capks, sppro_clear::CAPKS_REPLY>);
}

// The EMV load builds this machine twice, once as its own step and once inside the clean-up that
// removes the terminal data. A change here affects both.
Q_state_machine_t *QD_spectrum_pro_flow_load_clear_terminal(void) {
    return clear_flow("clear EMV terminal", sppro_clear::TERMINAL_REQUEST, sppro_clear::TERMINAL_REPLY,
                      "Requesting clear EMV terminal", "Receiving clear EMV terminal acknowledgement",
                      send_empty<clear_terminal>, receive_step<clear_terminal, sppro_clear::TERMINAL_REPLY>);
}

Q_state_machine_t *QD_spectrum_pro_flow_load_clear_aids(void) {
    return clear_flow("clear EMV AIDs", sppro_clear::AIDS_REQUEST, sppro_clear::AIDS_REPLY,
                      "Requesting clear EMV aids", "Receiving clear EMV aids acknowledgement",
                      send_empty<clear_aids>, receive_step<clear_aids, sppro_clear::AIDS_REPLY>);
}

Q_state_machine_t *QD_spectrum_pro_flow_load_capks(void) {
    return walk_flow<capk_walk>(40, "load EMV CAPKs", "Clearing counters for CAPK loop", "Load current CAPK",
                                "Receive load CAPK response", "Goto next CAPK");
}

Q_state_machine_t *QD_spectrum_pro_flow_load_aids(void) {
    return walk_flow<aid_walk>(41, "load EMV AIDs", "Clearing counters for AID loop", "Loading current AID",
                               "Receiving load AID response", "Goto next AID");
}

// The configuration is set and acknowledged before the terminal data go out, and a failed check in
// the first state means that the data are not sent at all.
Q_state_machine_t *QD_spectrum_pro_flow_load_terminal(void) {
    Q_state_machine_t *m =
        machine("load EMV terminal", sppro_load_terminal::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 42);
    add(m, sppro_load_terminal::CONFIG_REQUEST, "Setting overall terminal config", config_request);
    add(m, sppro_load_terminal::CONFIG_REPLY, "Receiving set term config response",
        receive_step<set_config, sppro_load_terminal::CONFIG_REPLY>);
    add(m, sppro_load_terminal::TERMINAL_REQUEST, "Loading terminal EMV data", terminal_request);
    add(m, sppro_load_terminal::TERMINAL_REPLY, "Receiving terminal load response",
        receive_step<load_terminal, sppro_load_terminal::TERMINAL_REPLY>);
    return m;
}

// Each clear comes directly before the load of the same kind of data. The machine is built without
// Q_SM_FLAG_CLEANUP_ON_DONE, unlike the display flows that must undo their first step, because a
// finished load has to keep its terminal data.
Q_state_machine_t *QD_spectrum_pro_flow_load(void) {
    Q_state_machine_t *m = machine("EMV load", sppro_load::name, Q_SM_FLAG_FLOW, 43);
    Q_state_machine_t *failed = machine("cleanup", sppro_load_failed::name, Q_SM_FLAG_FLOW, 1);
    add_cleanup(failed, sppro_load_failed::FORGET_LOAD_ID, "Cleanup load id", nga::load_failed);
    // The clean-up hangs on the very first step, so that it is in place for the whole load.
    add_sub(m, sppro_load::CLEAR_CAPKS, "Clearing EMV CAPK's", QD_spectrum_pro_flow_load_clear_capks(),
            nullptr, nullptr, failed);
    // This function still owns the clean-up machine after handing it to add_sub, so it is
    // destroyed here, and not before that call.
    Q_state_machine_destroy(failed);
    add_sub(m, sppro_load::LOAD_CAPKS, "Loading EMV CAPK's", QD_spectrum_pro_flow_load_capks());
    add_sub(m, sppro_load::CLEAR_TERMINAL, "Clearing EMV terminal",
            QD_spectrum_pro_flow_load_clear_terminal());
    // Terminal data left by a load that fails later would carry the new
    // load id: the reader would report a load it does not hold.
    Q_state_machine_t *unload = machine("cleanup", sppro_load_unload::name, Q_SM_FLAG_FLOW, 4);
    add_cleanup_sub(unload, sppro_load_unload::CLEAR_TERMINAL, "Cleanup clear EMV terminal",
                    QD_spectrum_pro_flow_load_clear_terminal());
    // The clean-up belongs to this step because the terminal data exist in the reader from here
    // on; a failure in the AIDs or in the pairing then has something to undo.
    add_sub(m, sppro_load::LOAD_TERMINAL, "Loading EMV terminal", QD_spectrum_pro_flow_load_terminal(),
            nullptr, nullptr, unload);
    Q_state_machine_destroy(unload);
    add_sub(m, sppro_load::CLEAR_AIDS, "Clearing EMV AID's", QD_spectrum_pro_flow_load_clear_aids());
    add_sub(m, sppro_load::LOAD_AIDS, "Loading EMV AID's", QD_spectrum_pro_flow_load_aids());
    add_sub(m, sppro_load::PAIR_PINPAD, "Pairing pinpad", QD_spectrum_pro_flow_pinpad_pair(), pair_check);
    // Must stay the last state: any earlier and a failed AID load or pairing would come after the
    // load had been recorded as done.
    add(m, sppro_load::SAVE_LOAD_ID, "Saving load id", nga::load_done);
    return m;
}

} // extern "C"
