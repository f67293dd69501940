// The Augusta's EMV load and chip transaction: the keys, terminal and AIDs
// cleared and loaded; start (the bezel LED on; a MiniSmart II polled until
// the card sits), continue and complete, each acknowledged at once and
// answered once the card has been read; a failure or cancel after the
// start cancels the reader's transaction and waits for the card, and a
// completion waits for it too.
#include "idtech_nga/augusta.h"

#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/list.h>
#include <corlane/text.h>

#include <memory>
#include <string>

namespace {

// The states of the clear machines (CAPKs, terminal, AIDs): a request and
// its acknowledgement each.
#define AUG_CLEAR_STATES(S)                                                                                  \
    S(CAPKS_REQUEST, 1)                                                                                      \
    S(CAPKS_REPLY, 2)                                                                                        \
    S(TERMINAL_REQUEST, 3)                                                                                   \
    S(TERMINAL_REPLY, 4)                                                                                     \
    S(AIDS_REQUEST, 5)                                                                                       \
    S(AIDS_REPLY, 6)
// The three clear machines share one list, so their numbers do not overlap: 1 and 2 for CAPKs, 3
// and 4 for the terminal, 5 and 6 for AIDs. A state number alone therefore tells which clear is
// running.
Q_SM_STATES(aug_clear, AUG_CLEAR_STATES)
#undef AUG_CLEAR_STATES

// The states of a load-walk machine (clear, then one item at a time).
#define AUG_WALK_STATES(S) S(CLEAR, 1) S(LOAD, 2) S(REPLY, 3) S(NEXT, 4)
Q_SM_STATES(aug_walk, AUG_WALK_STATES)
#undef AUG_WALK_STATES

// The states of the terminal load machine.
#define AUG_LOAD_TERMINAL_STATES(S)                                                                          \
    S(CONFIG_REQUEST, 1) S(CONFIG_REPLY, 2) S(TERMINAL_REQUEST, 3) S(TERMINAL_REPLY, 4)
Q_SM_STATES(aug_load_terminal, AUG_LOAD_TERMINAL_STATES)
#undef AUG_LOAD_TERMINAL_STATES

// The states of the EMV load machine, and of its clean-up.
#define AUG_EMV_LOAD_STATES(S)                                                                               \
    S(CLEAR_CAPKS, 1)                                                                                        \
    S(LOAD_CAPKS, 2)                                                                                         \
    S(CLEAR_TERMINAL, 3)                                                                                     \
    S(LOAD_TERMINAL, 4)                                                                                      \
    S(CLEAR_AIDS, 5)                                                                                         \
    S(LOAD_AIDS, 6)                                                                                          \
    S(SAVE_LOAD_ID, 7)
Q_SM_STATES(aug_emv_load, AUG_EMV_LOAD_STATES)
#undef AUG_EMV_LOAD_STATES
#define AUG_LOAD_CLEANUP_STATES(S) S(FORGET_LOAD_ID, 1)
Q_SM_STATES(aug_load_cleanup, AUG_LOAD_CLEANUP_STATES)
#undef AUG_LOAD_CLEANUP_STATES

// The states of the card removal machine, and of its clean-up.
#define AUG_CARD_REMOVAL_STATES(S)                                                                           \
    S(FIRST_REQUEST, 1)                                                                                      \
    S(FIRST_REPLY, 2)                                                                                        \
    S(POLL_SETUP, 3)                                                                                         \
    S(LED_BLINK, 4)                                                                                          \
    S(STATUS_REQUEST, 5)                                                                                     \
    S(STATUS_REPLY, 6)                                                                                       \
    S(LED_OFF, 7)
Q_SM_STATES(aug_card_removal, AUG_CARD_REMOVAL_STATES)
#undef AUG_CARD_REMOVAL_STATES
#define AUG_CARD_REMOVAL_CLEANUP_STATES(S) S(LED_OFF, 8)
Q_SM_STATES(aug_card_removal_cleanup, AUG_CARD_REMOVAL_CLEANUP_STATES)
#undef AUG_CARD_REMOVAL_CLEANUP_STATES

// The states of the EMV-start machine.
#define AUG_EMV_START_STATES(S)                                                                              \
    S(LED_ON, 1)                                                                                             \
    S(SETUP, 2)                                                                                              \
    S(STATUS_REQUEST, 3)                                                                                     \
    S(STATUS_REPLY, 4)                                                                                       \
    S(START_REQUEST, 5)                                                                                      \
    S(START_ACK, 6)                                                                                          \
    S(START_REPLY, 7)
Q_SM_STATES(aug_emv_start, AUG_EMV_START_STATES)
#undef AUG_EMV_START_STATES

// The states of the EMV continue and complete machines (only the complete
// turns the LED off).
#define AUG_EMV_FINISH_STATES(S) S(REQUEST, 1) S(ACK, 2) S(REPLY, 3) S(LED_OFF, 4)
Q_SM_STATES(aug_emv_finish, AUG_EMV_FINISH_STATES)
#undef AUG_EMV_FINISH_STATES

// The states of the clean-up that cancels the reader's EMV transaction and
// waits for the card, one list per machine that arms it.
#define AUG_START_CLEANUP_STATES(S) S(CANCEL, 8) S(REMOVE_CARD, 9)
Q_SM_STATES(aug_start_cleanup, AUG_START_CLEANUP_STATES)
#undef AUG_START_CLEANUP_STATES
#define AUG_CONTINUE_CLEANUP_STATES(S) S(CANCEL, 4) S(REMOVE_CARD, 5)
Q_SM_STATES(aug_continue_cleanup, AUG_CONTINUE_CLEANUP_STATES)
#undef AUG_CONTINUE_CLEANUP_STATES
#define AUG_COMPLETE_CLEANUP_STATES(S) S(CANCEL, 5) S(REMOVE_CARD, 6)
Q_SM_STATES(aug_complete_cleanup, AUG_COMPLETE_CLEANUP_STATES)
#undef AUG_COMPLETE_CLEANUP_STATES

// The states of the EMV begin machine.
#define AUG_EMV_BEGIN_STATES(S) S(START, 1) S(CONTINUE, 2)
Q_SM_STATES(aug_emv_begin, AUG_EMV_BEGIN_STATES)
#undef AUG_EMV_BEGIN_STATES

using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::dev;
using qd::kit::machine;

// 150 s is the card wait when the operation stores no time-out of its own, and the limit for
// polling the card in or out. 5 s is the wait for a continue or complete reply after its
// acknowledgement.
constexpr uint64_t CARD_TIMEOUT_MS = 150000, REPLY_TIMEOUT_MS = 5000, LED_SETTLE_MS = 500;
constexpr unsigned TAG_USE_CHIP_READER = 14, TAG_INSERT_AGAIN = 42;

int send_with_body(QD_t *h, uint64_t *next, const char *command, Q_buf_t *body) {
    // Both parts are hex text, so the body must have been written as hex digits, not raw bytes.
    // The body stays the caller's to destroy, whether or not the send succeeds.
    std::string hex = std::string(command) + Q_buf_str(body);
    return QD_augusta_send_standard_request(h, next, hex.c_str());
}

// ---- load ----

struct ClearStep {
    const char *command;
    const char *name;
    // Handed to the reply receiver as a list of one accepted code, so its address has to stay
    // valid during that call.
    uint16_t accepted;
};
// These objects are template arguments by reference, which requires static storage. The state
// callbacks take just the device and the next state, so the template is what carries the step's
// data to them.
const ClearStep aug_clear_capks{"72460404", "clear capks response", 0xF204};
const ClearStep aug_clear_terminal{"72460202", "clear terminal response", 0xF201};
const ClearStep aug_clear_aids{"72460104", "clear aids response", 0xF200};

template <const ClearStep &S> int clear_send(void *arg, uint64_t *next) {
    return QD_augusta_send_standard_request(dev(arg), next, S.command);
}

template <const ClearStep &S, uint64_t SELF> int clear_reply(void *arg, uint64_t *next) {
    // SELF must be the id this callback is registered under. An interim frame sends the flow back
    // to SELF, and a wrong id would resume in another step.
    return QD_augusta_receive_empty_response(dev(arg), next, S.name, &S.accepted, 1, SELF);
}

Q_state_machine_t *aug_clear_flow(aug_clear::State send_id, aug_clear::State reply_id, const char *descr,
                                  const char *send_name, const char *reply_name, Q_state_machine_cb send,
                                  Q_state_machine_cb reply) {
    // The machine id comes from the request's state number: 41 for CAPKs, 43 for the terminal and
    // 45 for AIDs. Renumbering the state list therefore changes the machine ids too.
    Q_state_machine_t *m = machine(descr, aug_clear::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 40 + send_id);
    add(m, send_id, send_name, send);
    add(m, reply_id, reply_name, reply);
    return m;
}

// What differs between the CAPK walk and the AID walk. Both use AUG_RID_INDEX as the outer
// counter, while item_key names the walk's own inner counter.
struct LoadWalk {
    uint64_t item_key;
    // Writes the item at the two counters into the buffer. aug_walk_load reads the result: 0 is an
    // item to send, 2 a position to skip, 3 the end of the walk, and other values an error.
    int (*write)(Q_buf_t *, QD_t *, uint64_t, uint64_t);
    // Moves the counters on and returns true while the walk should load again; false ends it.
    bool (*increment)(QD_t *, uint64_t, uint64_t);
    const char *command;
    const char *trailer; // appended after the body
    const char *reply;
};
const LoadWalk aug_capk_walk{AUG_CAPK_INDEX,
                             QD_idtech_write_capk,
                             QD_idtech_increment_capk,
                             "72460403",
                             "0000",
                             "receive EMV CAPK load response"};
const LoadWalk aug_aid_walk{AUG_AID_INDEX,
                            QD_idtech_write_aid,
                            QD_idtech_increment_aid,
                            "72460103",
                            "",
                            "receive EMV AID load response"};

template <const LoadWalk &W> int aug_walk_clear(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Both counters are dropped before the first item. The outer one is shared, so without this
    // the AID walk would start from the position where the CAPK walk stopped.
    Q_hash_multi_u64_remove(h->driver_state, AUG_RID_INDEX);
    Q_hash_multi_u64_remove(h->driver_state, W.item_key);
    return Q_SM_NEXT;
}

template <const LoadWalk &W> int aug_walk_load(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_buf_t *body = Q_buf_create(256);
    // Result 0 sends the item and goes on to REPLY. Result 2 sends nothing, so it must jump over
    // REPLY to NEXT, or the flow would wait for an answer to a request never made. Result 3 ends
    // the machine successfully without a request, which also covers a walk with nothing to load.
    int r = W.write(body, h, AUG_RID_INDEX, W.item_key);
    int answer = Q_SM_ERROR;
    if (r == 0) {
        Q_buf_add_str(body, W.trailer);
        answer = send_with_body(h, next, W.command, body);
    } else if (r == 2) {
        *next = aug_walk::NEXT;
        answer = Q_SM_NEXT;
    } else if (r == 3) {
        answer = Q_SM_DONE;
    }
    // All four outcomes meet here, so the buffer is released once, whether or not it was sent.
    Q_buf_destroy(body);
    return answer;
}

template <const LoadWalk &W> int aug_walk_reply(void *arg, uint64_t *next) {
    // No extra codes are accepted here, unlike in the clear steps: a refused item ends the walk
    // with the handler's answer instead of going on to the next one.
    return QD_augusta_receive_empty_response(dev(arg), next, W.reply, nullptr, 0, aug_walk::REPLY);
}

template <const LoadWalk &W> int aug_walk_next(void *arg, uint64_t *next) {
    // Closes the loop. The jump goes to LOAD and not to CLEAR, which would reset the counters and
    // load the first item again without end.
    if (W.increment(dev(arg), AUG_RID_INDEX, W.item_key)) {
        *next = aug_walk::LOAD;
        return Q_SM_NEXT;
    }
    return Q_SM_DONE;
}

template <const LoadWalk &W>
Q_state_machine_t *aug_walk_flow(uint64_t id, const char *descr, const char *n1, const char *n2,
                                 const char *n3, const char *n4) {
    // CLEAR runs once, then LOAD, REPLY and NEXT repeat per item until LOAD finds the end or NEXT
    // cannot advance. The state ids are the same for both walks, so the machine id, 50 or 51,
    // tells them apart.
    Q_state_machine_t *m = machine(descr, aug_walk::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, id);
    add(m, aug_walk::CLEAR, n1, aug_walk_clear<W>);
    add(m, aug_walk::LOAD, n2, aug_walk_load<W>);
    add(m, aug_walk::REPLY, n3, aug_walk_reply<W>);
    add(m, aug_walk::NEXT, n4, aug_walk_next<W>);
    return m;
}

int aug_config_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    const char *id = QD_idtech_get_loa_id_hex(h);
    // Both checks come before the send, so a missing id or a rejected CVM configuration ends the
    // load with nothing sent in this step. The id is already hex text and is appended to the
    // command as it stands.
    if (id == nullptr || !QD_idtech_validate_cvm_config(h)) {
        return Q_SM_ERROR;
    }
    return QD_augusta_send_standard_request(h, next, (std::string("7253012801") + id).c_str());
}

int aug_config_reply(void *arg, uint64_t *next) {
    return QD_augusta_receive_empty_response(dev(arg), next, "receive set term config response", nullptr, 0,
                                             aug_load_terminal::CONFIG_REPLY);
}

int aug_terminal_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    uint8_t flags[NGA_TERM_FLAGS] = {};
    // The flags come first because QD_idtech_write_terminal builds the body from them. A failure
    // here is logged as a generic one, since no device reply exists to report.
    if (!QD_idtech_get_term_config_contact(h, flags, false)) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL,
                            "[Terminal] Could not retrieve overall teriminal config id");
        return Q_SM_ERROR;
    }
    Q_buf_t *body = Q_buf_create(256);
    // A body that could not be written is not sent; the step then fails, and the buffer is
    // released on either path.
    int r = QD_idtech_write_terminal(body, h, flags) ? send_with_body(h, next, "72460203", body) : Q_SM_ERROR;
    Q_buf_destroy(body);
    return r;
}

int aug_terminal_reply(void *arg, uint64_t *next) {
    return QD_augusta_receive_empty_response(dev(arg), next, "receive EMV terminal load response", nullptr, 0,
                                             aug_load_terminal::TERMINAL_REPLY);
}

// ---- the transaction ----

uint64_t card_timeout(QD_t *h) {
    // A missing or negative value gives the default of 150000 ms. Zero is kept as it is, and
    // restart_timer then leaves the timer stopped: 30000 waits 30 s, 0 waits without limit, -1
    // waits 150 s.
    int64_t t = -1;
    if (!Q_hash_multi_u64_get_int(h->driver_state, AUG_TIMEOUT_MS, &t) || t < 0) {
        return CARD_TIMEOUT_MS;
    }
    return static_cast<uint64_t>(t);
}

// (Re)starts the operation timer, or leaves it stopped for no time-out.
void restart_timer(QD_t *h, uint64_t ms) {
    // The stop comes before the test, so that ms of 0 also ends a timer started earlier, such as
    // the 2000 ms one of the request.
    Q_event_timer_stop(h->op_timer);
    if (ms > 0) {
        Q_event_timer_start(h->op_timer, ms);
    }
}

// The acknowledgement of a transaction request: from then on nothing is
// resent and the reply is awaited for ms.
int initial_ack(QD_t *h, uint64_t *next, const char *name, uint64_t self, uint64_t ms) {
    *next = Q_SM_DEFAULT_SUCCESSOR;
    // The receiver returns Q_SM_NEXT both for an acknowledgement and for an interim frame, and
    // writes *next only for the latter. Presetting *next to the default successor is what lets the
    // test below tell them apart.
    int r = QD_augusta_receive_empty_response(h, next, name, nullptr, 0, self);
    if (r == Q_SM_NEXT && *next != self) {
        QD_augusta_data_t *d = aug::data(h);
        QD_messaging_idtech_stop_resending(d->messenger);
        // The limit stays at 0 until the next standard request sets it to 3 again. Sending a
        // transaction request twice while the reader is working on the card would disturb the
        // exchange.
        QD_messaging_idtech_set_max_resends(d->messenger, 0);
        restart_timer(h, ms);
    }
    return r;
}

// One frame of a transaction reply: a display message (its kind in
// *display, its tags in tags) or the reply judged by its ACK/NAK byte.
// -1: an ACK, the rest in *body.
int aug_read_reply(QD_t *h, uint64_t *next, uint64_t self, const char *what, Q_list_u64_t *tags, int *display,
                   nga::Parser *body) {
    // The smart pointer releases the frame on the early returns below. Only the final move hands
    // it to the caller, so *body stays empty unless the result is -1.
    nga::Parser p(QD_idtech_read_message(h), Q_parser_destroy);
    if (!p) {
        return Q_SM_WAIT;
    }
    // The check needs a list for the message texts, but they are not used here; just the kind and
    // the tags go back to the caller.
    Q_list_str_t *texts = Q_list_str_create(0);
    *display = QD_augusta_check_for_output_message(p.get(), h, what, tags, texts);
    Q_list_str_destroy(texts);
    // Q_SM_NEXT has two meanings for the caller: with *display set a message was read, with
    // NGA_NOT_OUTPUT the frame was an interim one. In both cases *next is self, so the flow comes
    // back for the real reply.
    if (*display != nga::NGA_NOT_OUTPUT) {
        *next = self;
        return Q_SM_NEXT;
    }
    QD_augusta_data_t *d = aug::data(h);
    int r = QD_nga_handle_acknak_byte_ext(p.get(), h, what, d->messenger, nullptr, 0, nullptr, 0, nullptr);
    if (r == Q_SM_WAIT) {
        *next = self;
        return Q_SM_NEXT;
    }
    if (r != Q_SM_NEXT) {
        return r;
    }
    *body = std::move(p);
    return -1;
}

bool minismart(QD_t *h) {
    return aug::data(h)->model == AUG_MODEL_MINISMART;
}

int aug_status_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_augusta_data_t *d = aug::data(h);
    // The running poll timer spaces the polls. An idle timer lets the request go out at once;
    // otherwise the state waits until poll_timer_cb stops the timer and runs the machine, which
    // enters here again.
    if (Q_event_timer_get_status(d->poll_timer)) {
        return Q_SM_WAIT;
    }
    // The poll loop itself repeats the request, so the messenger must not resend it as well. The
    // operation timer is not touched, so a limit set before the loop covers all its rounds.
    QD_messaging_idtech_set_max_resends(d->messenger, 0);
    Q_event_timer_start(d->poll_timer, nga::POLL_MS);
    QD_messaging_idtech_send_message_hex(d->messenger, "724624");
    return Q_SM_NEXT;
}

// A status poll wanting the card in (or out): back to the request until so.
int status_until(QD_t *h, uint64_t *next, bool want_seated, uint64_t self, uint64_t request) {
    bool repoll = false;
    int r = QD_augusta_receive_status_check(h, next, &repoll, want_seated, self);
    // Wanting the card in, status 0x00 asks for another poll and goes back to request, while 0x02
    // leaves *next alone and the flow moves on. An interim frame has already set *next to self and
    // must stay there, as its answer is still to come.
    if (r == Q_SM_NEXT && repoll && *next != self) {
        *next = request;
    }
    return r;
}

// ---- start ----

int start_setup(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Other models jump over the two status states and send the start at once, leaving the card
    // wait to the reader.
    if (!minismart(h)) {
        *next = aug_emv_start::START_REQUEST;
        return Q_SM_NEXT;
    }
    aug::data(h)->status_failures = 0;
    // One timer spans the whole poll loop, since the status request starts none. It uses the fixed
    // 150 s; the operation's own time-out applies from the start acknowledgement on.
    Q_event_timer_start(h->op_timer, CARD_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int start_status_reply(void *arg, uint64_t *next) {
    return status_until(dev(arg), next, true, aug_emv_start::STATUS_REPLY, aug_emv_start::STATUS_REQUEST);
}

int aug_start_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_buf_t *body = Q_buf_create(128);
    // Nothing has been sent when the payload cannot be written, so this path leaves without
    // marking a transaction as open.
    if (!QD_idtech_write_start_payment(h, body, false, AUG_INTERFACES, AUG_AMOUNT, AUG_TRANTYPE)) {
        Q_buf_destroy(body);
        return Q_SM_ERROR;
    }
    int r = send_with_body(h, next, "72460501", body);
    Q_buf_destroy(body);
    // Set once a start has been handed over, whatever the send returned. aug_start_reply removes
    // it when the payment ends at the start, and the continue and complete result handlers receive
    // the same key.
    Q_hash_multi_u64_insert_bool(h->driver_state, AUG_IN_EMV, true);
    return r;
}

int aug_start_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // The card is presented during this wait, so the operation's own card time-out is used here
    // instead of the 5 s that continue and complete allow.
    return initial_ack(h, next, "emv start - initial response", aug_emv_start::START_ACK, card_timeout(h));
}

int aug_start_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::unique_ptr<Q_list_u64_t, void (*)(Q_list_u64_t *)> tags(Q_list_u64_create(), Q_list_u64_destroy);
    nga::Parser body(nullptr, Q_parser_destroy);
    int display = nga::NGA_NOT_OUTPUT;
    int r = aug_read_reply(h, next, aug_emv_start::START_REPLY, "emv start response", tags.get(), &display,
                           &body);
    if (r == Q_SM_WAIT) {
        return r;
    }
    // This test must come before the display handling below, which would otherwise treat an
    // interim frame as a message and restart the card timer.
    if (r == Q_SM_NEXT && display == nga::NGA_NOT_OUTPUT) {
        return r; // a resend
    }
    if (r == Q_SM_NEXT) {
        // Starts at 0, so when the operation stored no interfaces the magstripe test below is
        // false and a request to use the chip reader is treated as an ordinary message.
        uint64_t interfaces = 0;
        Q_hash_multi_u64_get_uint(h->driver_state, AUG_INTERFACES, &interfaces);
        // These kinds need an answer from the user, which this flow cannot give. Failing at once
        // avoids waiting for a reply that depends on it, and leaves the cancel to the clean-up
        // attached to the start request.
        if (display == 0 || display == 1 || display == 3) {
            QD_idtech_log_error(h, QD_RESULT_FUNCNOTSUPPORTED, "USER INTERACTION NOT YET SUPPORTED");
            r = Q_SM_ERROR;
        } else if (display == Q_SM_WAIT) {
            r = Q_SM_ERROR;
        } else if (nga::has_tag(tags.get(), TAG_INSERT_AGAIN)) {
            QD_emvstatus_update(h, 11);
            QD_idtech_log_error(h, QD_RESULT_FAILURE_ICC, "Bad insert (generic)");
            r = Q_SM_ERROR;
        } else if (nga::has_tag(tags.get(), TAG_USE_CHIP_READER, true) &&
                   (interfaces & QD_INTERFACE_MSR) != 0) {
            QD_emvstatus_update(h, 12);
            QD_idtech_log_error(
                h, QD_RESULT_CHIPCARDSWIPED,
                "Can't accept EMV swipe, not enough insert attempts yet to allow fallback mode");
            r = Q_SM_ERROR;
        } else {
            // Each ordinary message grants the full card time-out again. *next already points to
            // START_REPLY, so the flow returns here for the following frame.
            restart_timer(h, card_timeout(h));
            return Q_SM_NEXT;
        }
    }
    // Reached by failed messages, refusals and the final answer alike. Only -1 goes on to the
    // result handler, as body is empty for the others.
    Q_event_timer_stop(h->op_timer);
    if (r != -1) {
        return r;
    }
    uint64_t interfaces = 0;
    Q_hash_multi_u64_get_uint(h->driver_state, AUG_INTERFACES, &interfaces);
    // Result 1 means the payment is finished without a continue, so the open mark is dropped
    // before the machine ends. Result 3 keeps the mark and goes on; any other value fails with the
    // mark still set.
    switch (QD_idtech_process_start_payment_result(h, body.get(), AUG_E2E_TYPE, AUG_ICC_FALLBACK,
                                                   AUG_START_ICC_DATA, static_cast<unsigned>(interfaces))) {
    case 1:
        Q_hash_multi_u64_remove(h->driver_state, AUG_IN_EMV);
        return Q_SM_DONE;
    case 3:
        return Q_SM_NEXT;
    default:
        return Q_SM_ERROR;
    }
}

// ---- continue and complete ----

int aug_continue_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_buf_t *body = Q_buf_create(64);
    // The amount is read from the driver state by key. There is no result to test here, so the
    // request is sent whatever was written.
    QD_idtech_write_continue_payment(h, body, AUG_AMOUNT);
    int r = send_with_body(h, next, "72460502", body);
    Q_buf_destroy(body);
    return r;
}

int aug_complete_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_buf_t *body = Q_buf_create(256);
    // The issuer data and the offline flag are passed as keys, so they must be in the driver state
    // before this machine runs.
    QD_idtech_write_complete_payment(h, body, AUG_ICC_DATA, AUG_OFFLINE);
    int r = send_with_body(h, next, "72460503", body);
    Q_buf_destroy(body);
    return r;
}

template <bool CONTINUE> int aug_finish_ack(void *arg, uint64_t *next) {
    // Continue and complete share one state list, so ACK is right for both and the template flag
    // picks just the name used in the logs. The 2000 ms request timer gives way to 5000 ms here.
    return initial_ack(dev(arg), next,
                       CONTINUE ? "emv continue - initial response" : "emv complete - initial response",
                       aug_emv_finish::ACK, REPLY_TIMEOUT_MS);
}

template <bool CONTINUE> int aug_finish_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    std::unique_ptr<Q_list_u64_t, void (*)(Q_list_u64_t *)> tags(Q_list_u64_create(), Q_list_u64_destroy);
    nga::Parser body(nullptr, Q_parser_destroy);
    int display = nga::NGA_NOT_OUTPUT;
    int r = aug_read_reply(h, next, aug_emv_finish::REPLY,
                           CONTINUE ? "emv continue response" : "emv complete response", tags.get(), &display,
                           &body);
    if (r == Q_SM_WAIT) {
        return r;
    }
    if (r == Q_SM_NEXT) {
        // Unlike at the start, messages are not judged by kind or tag: any of them just grants
        // another 5 s. An interim frame leaves the timer running, so repeated ones cannot stretch
        // the wait.
        if (display != nga::NGA_NOT_OUTPUT) {
            restart_timer(h, REPLY_TIMEOUT_MS);
        }
        return r;
    }
    Q_event_timer_stop(h->op_timer);
    if (r != -1) {
        return r;
    }
    // Both handlers get the key of the open mark. The continue also gets AUG_START_ICC_DATA, the
    // same key the start result uses, so the caller finds the card data in one place whichever
    // step produced it.
    bool ok = CONTINUE
                  ? QD_idtech_process_continue_payment_result(h, body.get(), AUG_START_ICC_DATA, AUG_IN_EMV)
                  : QD_idtech_process_complete_payment_result(h, body.get(), AUG_IN_EMV);
    return ok ? Q_SM_NEXT : Q_SM_ERROR;
}

// ---- card removal ----

int removal_first_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    bool repoll = false;
    int r = QD_augusta_receive_status_check(h, next, &repoll, false, aug_card_removal::FIRST_REPLY);
    // An interim frame also returns Q_SM_NEXT with repoll set, so it is recognised by *next and
    // stays in this state. Without the test it would be taken for a seated card.
    if (r != Q_SM_NEXT || *next == aug_card_removal::FIRST_REPLY) {
        return r;
    }
    // With the card already out the machine ends here, and neither the blinking nor the polling
    // takes place. A seated card goes on to the poll set-up, and so does a first answer that was
    // refused but may be asked again.
    return repoll ? Q_SM_NEXT : Q_SM_DONE;
}

int removal_setup(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // The first check may have counted a refusal, so the polling starts with a count of its own
    // and again tolerates two in a row.
    aug::data(h)->status_failures = 0;
    Q_event_timer_start(h->op_timer, CARD_TIMEOUT_MS);
    QD_emvstatus_update(h, 2);
    return Q_SM_NEXT;
}

int removal_reply(void *arg, uint64_t *next) {
    // The reverse of the start's poll: a seated card goes back to the request, and the flow moves
    // on to turn the LED off once the card is out.
    return status_until(dev(arg), next, false, aug_card_removal::STATUS_REPLY,
                        aug_card_removal::STATUS_REQUEST);
}

// The LED off after a removal settles longer.
bool led_off_pre(void *arg, int *status, uint64_t *next) {
    QD_t *h = dev(arg);
    // The model is tested first, so the delay is stored only where the LED step is going to run.
    // The value is left in the driver state because the LED flow takes no such parameter here.
    if (!QD_augusta_run_augusta_pre(h, status, next)) {
        return false;
    }
    Q_hash_multi_u64_insert_uint(h->driver_state, AUG_LED_OFF_DELAY_MS, LED_SETTLE_MS);
    return true;
}

// The cancel clean-up of an EMV machine, its states named by names.
Q_state_machine_t *cancel_cleanup(uint64_t cancel_id, uint64_t remove_id, Q_state_machine_namer names) {
    // Clean-up ids continue after the states of the machine that uses them: 8 and 9 after the
    // start's seven, 5 and 6 after the complete's four. The continue can use 4 and 5, since it
    // never adds LED_OFF. The names are set afterwards because the shared builder does not know
    // which list applies.
    Q_state_machine_t *cm = QD_augusta_flow_emv_cancel_cleanup(cancel_id, remove_id);
    Q_state_machine_set_state_names(cm, names);
    return cm;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_augusta_flow_load_clear_capks(void) {
    return aug_clear_flow(aug_clear::CAPKS_REQUEST, aug_clear::CAPKS_REPLY, "clear capks",
                          "Requesting clear capks", "Receiving clear capks acknowledgement",
                          clear_send<aug_clear_capks>, clear_reply<aug_clear_capks, aug_clear::CAPKS_REPLY>);
}

Q_state_machine_t *QD_augusta_flow_load_clear_terminal(void) {
    return aug_clear_flow(aug_clear::TERMINAL_REQUEST, aug_clear::TERMINAL_REPLY, "clear EMV terminal",
                          "Requesting clear EMV terminal", "Receiving clear EMV terminal acknowledgement",
                          clear_send<aug_clear_terminal>,
                          clear_reply<aug_clear_terminal, aug_clear::TERMINAL_REPLY>);
}

Q_state_machine_t *QD_augusta_flow_load_clear_aids(void) {
    return aug_clear_flow(aug_clear::AIDS_REQUEST, aug_clear::AIDS_REPLY, "clear EMV aids",
                          "Requesting clear EMV aids", "Receiving clear EMV aids acknowledgement",
                          clear_send<aug_clear_aids>, clear_reply<aug_clear_aids, aug_clear::AIDS_REPLY>);
}

Q_state_machine_t *QD_augusta_flow_load_capks(void) {
    return aug_walk_flow<aug_capk_walk>(50, "load EMV CAPKs", "Clearing counters for CAPK loop",
                                        "Load current CAPK", "Receive load CAPK response", "Goto next CAPK");
}

Q_state_machine_t *QD_augusta_flow_load_aids(void) {
    return aug_walk_flow<aug_aid_walk>(51, "load EMV AIDs", "Clearing counters for AID loop",
                                       "Loading current AID", "Receiving load AID response", "Goto next AID");
}

Q_state_machine_t *QD_augusta_flow_load_terminal(void) {
    Q_state_machine_t *m =
        machine("load EMV terminal", aug_load_terminal::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 52);
    // The overall configuration is set and acknowledged before the terminal data is sent, and a
    // refusal of it ends the machine with the data unsent.
    add(m, aug_load_terminal::CONFIG_REQUEST, "Setting overall terminal config", aug_config_request);
    add(m, aug_load_terminal::CONFIG_REPLY, "Receiving set term config response", aug_config_reply);
    add(m, aug_load_terminal::TERMINAL_REQUEST, "Loading terminal EMV data", aug_terminal_request);
    add(m, aug_load_terminal::TERMINAL_REPLY, "Receiving terminal load response", aug_terminal_reply);
    return m;
}

Q_state_machine_t *QD_augusta_flow_load(void) {
    Q_state_machine_t *m = machine("EMV load", aug_emv_load::name, Q_SM_FLAG_FLOW, 53);
    // A load that did not go through leaves the reader without a load id.
    Q_state_machine_t *failed = machine("cleanup", aug_load_cleanup::name, Q_SM_FLAG_FLOW, 54);
    add_cleanup(failed, aug_load_cleanup::FORGET_LOAD_ID, "Cleanup load id", nga::load_failed);
    // The clean-up is attached to the first step, because from the first clear on the reader's old
    // data is no longer complete. Each kind of data is cleared before it is loaded, so no old
    // entries stay among the new ones.
    add_sub(m, aug_emv_load::CLEAR_CAPKS, "Clearing EMV CAPK's", QD_augusta_flow_load_clear_capks(), nullptr,
            nullptr, failed);
    // The local handle is released once it has been attached, as with the other clean-up machines
    // in these builders. The sub-machines created inline are not released here.
    Q_state_machine_destroy(failed);
    add_sub(m, aug_emv_load::LOAD_CAPKS, "Loading EMV CAPK's", QD_augusta_flow_load_capks());
    add_sub(m, aug_emv_load::CLEAR_TERMINAL, "Clearing EMV terminal", QD_augusta_flow_load_clear_terminal());
    add_sub(m, aug_emv_load::LOAD_TERMINAL, "Loading EMV terminal", QD_augusta_flow_load_terminal());
    add_sub(m, aug_emv_load::CLEAR_AIDS, "Clearing EMV AID's", QD_augusta_flow_load_clear_aids());
    add_sub(m, aug_emv_load::LOAD_AIDS, "Loading EMV AID's", QD_augusta_flow_load_aids());
    // Comes last on purpose: the load id is recorded only after all six steps have gone through,
    // so an interrupted load is not taken for a finished one.
    add(m, aug_emv_load::SAVE_LOAD_ID, "Saving load id", nga::load_done);
    return m;
}

Q_state_machine_t *QD_augusta_flow_emv_remove_card(void) {
    Q_state_machine_t *m =
        machine("remove card", aug_card_removal::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 55);
    add(m, aug_card_removal::FIRST_REQUEST, "Initial request card insert status", aug_status_request);
    add(m, aug_card_removal::FIRST_REPLY, "Initial receive card insert status", removal_first_reply);
    add(m, aug_card_removal::POLL_SETUP, "Start polling for card insert status", removal_setup);
    Q_state_machine_t *cm =
        machine("remove card cleanup", aug_card_removal_cleanup::name, Q_SM_FLAG_FLOW, 56);
    add_cleanup_sub(cm, aug_card_removal_cleanup::LED_OFF, "remove card cleanup",
                    QD_augusta_flow_icc_led_off(true), led_off_pre);
    // The clean-up is attached where the LED starts to blink; before that there is no blinking to
    // undo. It turns the LED off when the machine is left early, as state 7 does on the normal way
    // out.
    add_sub(m, aug_card_removal::LED_BLINK, "ICC bezel LED: BLINK", QD_augusta_flow_icc_led_blink(),
            QD_augusta_run_augusta_pre, nullptr, cm);
    Q_state_machine_destroy(cm);
    add(m, aug_card_removal::STATUS_REQUEST, "Request card insert status", aug_status_request);
    add(m, aug_card_removal::STATUS_REPLY, "Receive card insert status", removal_reply);
    add_sub(m, aug_card_removal::LED_OFF, "Turning off ICC bezel LED", QD_augusta_flow_icc_led_off(true),
            led_off_pre);
    return m;
}

Q_state_machine_t *QD_augusta_flow_emv_cancel_cleanup(uint64_t cancel_id, uint64_t remove_id) {
    Q_state_machine_t *cm = machine("cleanup", Q_SM_FLAG_FLOW, 57);
    // The order matters: the reader's transaction is cancelled first, and then the card is waited
    // for. The ids come from the caller, as this pair is shared by machines with different numbers
    // of states.
    add_cleanup_sub(cm, cancel_id, "Cleanup cancel EMV transaction", QD_augusta_flow_emv_cancel());
    add_cleanup_sub(cm, remove_id, "Cleanup remove inserted card", QD_augusta_flow_emv_remove_card(),
                    nga::report_card_removal);
    return cm;
}

Q_state_machine_t *QD_augusta_flow_emv_start(void) {
    Q_state_machine_t *m =
        machine("start emv transaction", aug_emv_start::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 58);
    add_sub(m, aug_emv_start::LED_ON, "Turning on ICC bezel LED", QD_augusta_flow_icc_led_on(),
            QD_augusta_run_augusta_pre);
    add(m, aug_emv_start::SETUP, "Start EMV transaction", start_setup);
    add(m, aug_emv_start::STATUS_REQUEST, "Request card insert status", aug_status_request);
    add(m, aug_emv_start::STATUS_REPLY, "Receive card insert status", start_status_reply);
    Q_state_machine_t *cm =
        cancel_cleanup(aug_start_cleanup::CANCEL, aug_start_cleanup::REMOVE_CARD, aug_start_cleanup::name);
    // Attached from the start request on. A failure while the LED is turned on or the card is
    // polled for has no transaction to cancel, so those steps carry no clean-up.
    add(m, aug_emv_start::START_REQUEST, "Request start transaction", aug_start_request, cm);
    Q_state_machine_destroy(cm);
    add(m, aug_emv_start::START_ACK, "Receive start transaction ack", aug_start_ack);
    add(m, aug_emv_start::START_REPLY, "Handle start transaction responses", aug_start_reply);
    return m;
}

Q_state_machine_t *QD_augusta_flow_emv_continue(void) {
    Q_state_machine_t *m =
        machine("continue emv transaction", aug_emv_finish::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 59);
    add(m, aug_emv_finish::REQUEST, "Request continue transaction", aug_continue_request);
    Q_state_machine_t *cm = cancel_cleanup(aug_continue_cleanup::CANCEL, aug_continue_cleanup::REMOVE_CARD,
                                           aug_continue_cleanup::name);
    // Here the clean-up sits on the acknowledgement state, not on the request as in the start
    // machine. The machine ends with REPLY; the LED_OFF state of the shared list belongs to the
    // complete.
    add(m, aug_emv_finish::ACK, "Receive continue transaction ack", aug_finish_ack<true>, cm);
    Q_state_machine_destroy(cm);
    add(m, aug_emv_finish::REPLY, "Handle continue transaction responses", aug_finish_reply<true>);
    return m;
}

Q_state_machine_t *QD_augusta_flow_emv_complete(void) {
    // The done flag makes the clean-up run after a success as well, which is how a completed
    // payment gets its wait for card removal. Without it the clean-up would be left to failures
    // and cancels.
    Q_state_machine_t *m = machine("complete emv transaction", aug_emv_finish::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 60);
    add(m, aug_emv_finish::REQUEST, "Request complete transaction", aug_complete_request);
    Q_state_machine_t *cm = cancel_cleanup(aug_complete_cleanup::CANCEL, aug_complete_cleanup::REMOVE_CARD,
                                           aug_complete_cleanup::name);
    add(m, aug_emv_finish::ACK, "Receive complete transaction ack", aug_finish_ack<false>, cm);
    Q_state_machine_destroy(cm);
    add(m, aug_emv_finish::REPLY, "Handle complete transaction responses", aug_finish_reply<false>);
    // The LED is turned off after the result has been processed and before the clean-up, whose
    // removal machine can then make it blink for a card still seated.
    add_sub(m, aug_emv_finish::LED_OFF, "Turn off ICC bezel LED", QD_augusta_flow_icc_led_off(true),
            QD_augusta_run_augusta_pre);
    return m;
}

Q_state_machine_t *QD_augusta_flow_emv_begin(void) {
    Q_state_machine_t *m = machine("Begin emv transaction", aug_emv_begin::name, Q_SM_FLAG_FLOW, 61);
    add_sub(m, aug_emv_begin::START, "Starting payment", QD_augusta_flow_emv_start());
    // The callback decides whether the continue is run, since the start can already have finished
    // the payment, as with result 1 in aug_start_reply.
    add_sub(m, aug_emv_begin::CONTINUE, "Continuing payment", QD_augusta_flow_emv_continue(),
            nga::continue_after_start);
    return m;
}

} // extern "C"
