// The wait for a chip card to leave the reader: the reader is told to
// report the removal, and until it does the customer sees the remove-card
// prompt and hears a beep every 1250 ms.  Three requests (removal wait,
// prompt, beep) are outstanding on one link at once; keys 12 and 49 to 51
// keep their books, and the driver's delay timer paces prompt and beeps.
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the remove-card clean-up.
#define TCPX_REMOVE_CARD_CLEANUP_STATES(S)                                                                   \
    S(CLEANUP_SEND, 10)                                                                                      \
    S(CLEANUP_ANSWER, 11)
// The main machine first cancels any wait already set, asks for the removal, and jumps from
// FIRST_DELAY straight to REPLIES. REPLIES then alternates with PROMPT (once) and BEEP until the
// card answer comes, and LEFTOVERS collects what the terminal still owes. The clean-up states
// reuse the two cancel steps.
Q_SM_STATES(tcpx_remove_card_cleanup, TCPX_REMOVE_CARD_CLEANUP_STATES)
#undef TCPX_REMOVE_CARD_CLEANUP_STATES

// The states of the card-removal machine.
#define TCPX_REMOVE_CARD_STATES(S)                                                                           \
    S(CANCEL_SEND, 2)                                                                                        \
    S(CANCEL_ANSWER, 3)                                                                                      \
    S(REMOVAL_SEND, 4)                                                                                       \
    S(FIRST_DELAY, 5)                                                                                        \
    S(BEEP, 6)                                                                                               \
    S(PROMPT, 7)                                                                                             \
    S(REPLIES, 8)                                                                                            \
    S(LEFTOVERS, 9)
Q_SM_STATES(tcpx_remove_card, TCPX_REMOVE_CARD_STATES)
#undef TCPX_REMOVE_CARD_STATES

constexpr uint8_t SUB_REMOVAL = 12;
// Passed to the operation timer by removal_send; leave() replaces it with LEFTOVER_MS the first
// time REPLIES is left.
constexpr uint64_t REMOVAL_WAIT_MS = 90000;
// These three run on the driver's delay timer, apart from the operation timer.
constexpr uint64_t FIRST_DELAY_MS = 400, BEEP_EVERY_MS = 1250, PROMPT_DELAY_MS = 1600;
// Longer than both 1250 and 1600, so while the loop is pacing beeps, each pass through leave()
// restarts the operation timer before it runs out.
constexpr uint64_t LEFTOVER_MS = 2000;
// Set when the prompt is queued and put back to 0 in leftovers.
constexpr int EMV_STATUS_REMOVAL = 2;

// While a request awaits its link ACK nothing else may go out: Q_SM_WAIT
// until it came, Q_SM_ERROR when the wait failed, else Q_SM_NEXT.
int link_ack(QD_t *h) {
    if (!key_bool(h, TCPX_AWAIT_ACK)) {
        return Q_SM_NEXT;
    }
    // ok is looked at before seen, so a failed wait ends the flow even if no ACK was reported.
    int ok = 1;
    bool seen = QD_tcpx_get_ack(h, &ok);
    if (ok == 0) {
        return Q_SM_ERROR;
    }
    if (!seen) {
        return Q_SM_WAIT;
    }
    // Without this the next sender would wait for an ACK that has already been taken.
    Q_hash_multi_u64_remove(st(h), TCPX_AWAIT_ACK);
    return Q_SM_NEXT;
}

// Serves both the start of the main machine and, through cleanup_send, the clean-up.
int cancel_send(void *d, uint64_t *) {
    card_request(dev(d), CARD_CHIP, SUB_CANCEL);
    return Q_SM_NEXT;
}

int cancel_answer(void *d, uint64_t *) {
    return card_reply(dev(d), CARD_CHIP, "cancel remove card", "cancel remove card failed");
}

// Clean-up steps take an extra int, which is not needed here; the work is that of cancel_send.
int cleanup_send(void *d, int, uint64_t *next) {
    return cancel_send(d, next);
}

int cleanup_answer(void *d, int, uint64_t *next) {
    return cancel_answer(d, next);
}

// Only sends: the link ACK is collected by first_delay, and the card answer, which comes when the
// card is out, by handle_replies.
int removal_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    card_request(h, CARD_CHIP, SUB_REMOVAL, REMOVAL_WAIT_MS);
    Q_hash_multi_u64_insert_bool(st(h), TCPX_AWAIT_ACK, true);
    return Q_SM_NEXT;
}

// Gives the customer 400 ms to pull the card unprompted: if the answer arrives after 300 ms,
// handle_replies goes to LEFTOVERS and neither prompt nor beep is sent. The jump to REPLIES passes
// over BEEP and PROMPT.
int first_delay(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    int r = link_ack(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    force_delay(h, FIRST_DELAY_MS);
    *next = tcpx_remove_card::REPLIES;
    return Q_SM_NEXT;
}

// Queues one beep and returns to REPLIES. The delay timer is started here, so the 1250 ms count
// from the sending of this beep, not from its reply.
int beep(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    int r = link_ack(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    force_delay(h, BEEP_EVERY_MS);
    QD_tcpx_add_message_str(h, "5B", QD_tcpx_is_hybrid(h) ? "55" : "5C");
    // BEEP_OUT records that a reply is owed, AWAIT_ACK that the link is busy; the two are cleared
    // separately, by the reply and by the ACK.
    Q_hash_multi_u64_insert_bool(st(h), TCPX_BEEP_OUT, true);
    Q_hash_multi_u64_insert_bool(st(h), TCPX_AWAIT_ACK, true);
    *next = tcpx_remove_card::REPLIES;
    return Q_SM_NEXT;
}

int prompt(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    *next = tcpx_remove_card::REPLIES;
    // The prompt goes out once per operation state; with the key set there is nothing to send and
    // no ACK to wait for.
    if (key_bool(h, TCPX_REMOVE_SHOWN)) {
        return Q_SM_NEXT;
    }
    int r = link_ack(h);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // The first beep follows the prompt after 1600 ms, later ones after 1250 ms.
    force_delay(h, PROMPT_DELAY_MS);
    QD_tcpx_add_message_str(
        h, "58", ("0040" + tcpx::display_layout(QD_msg_to_string_dev(h, TEXT_REMOVE_CARD), 4)).c_str());
    Q_hash_multi_u64_insert_bool(st(h), TCPX_DISPLAY_OUT, true);
    // From here on handle_replies chooses BEEP instead of PROMPT whenever the delay has run out.
    Q_hash_multi_u64_insert_bool(st(h), TCPX_REMOVE_SHOWN, true);
    Q_hash_multi_u64_insert_bool(st(h), TCPX_AWAIT_ACK, true);
    QD_emvstatus_update(h, EMV_STATUS_REMOVAL);
    return Q_SM_NEXT;
}

// The reply to an outstanding beep or prompt: clears its key; false (with
// the error recorded) when it failed, or when the message is neither.
bool beep_or_prompt(QD_t *h, const char *id, uint8_t status, bool &known) {
    known = true;
    if (std::string(id) == "5B") {
        // The key goes before the status is checked, since a failed reply also settles the
        // request.
        Q_hash_multi_u64_remove(st(h), TCPX_BEEP_OUT);
        if (status != '0') {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "beep failed");
            return false;
        }
        return true;
    }
    if (std::string(id) == "58") {
        Q_hash_multi_u64_remove(st(h), TCPX_DISPLAY_OUT);
        if (status != '0') {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "display failed");
            return false;
        }
        return true;
    }
    // An id that is neither returns true with known false, so the caller decides whether that is
    // an error.
    known = false;
    return true;
}

// Leaves REPLIES for the given state. The delay timer is stopped so that a beep pause still
// running does not outlast the removal, and the operation timer starts again at 2000 ms.
int leave(QD_t *h, uint64_t *next, uint64_t to) {
    if (D(h)->force_delay_timer != nullptr) {
        Q_event_timer_stop(D(h)->force_delay_timer);
    }
    start_timer(h, LEFTOVER_MS);
    *next = to;
    return Q_SM_NEXT;
}

// Reads messages until none is left, because ACK, beep reply, prompt reply and card answer can
// come in any order. It ends by waiting, by leaving for another state or with an error.
int handle_replies(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    for (;;) {
        QD_tcpx_msg_hdr_t hdr{};
        int ok = 1;
        bool ack = false;
        Q_parser_t *p = QD_tcpx_get_any_message(h, &hdr, &ok, "remove card", true, &ack);
        // An ACK may be reported along with no message at all, so it is booked before p is looked
        // at.
        if (ack) {
            Q_hash_multi_u64_remove(st(h), TCPX_AWAIT_ACK);
        }
        if (ok == 0) {
            return Q_SM_ERROR;
        }
        // Nothing to read: wait while the delay runs, otherwise send the prompt if it was not
        // shown yet, or the next beep.
        if (p == nullptr) {
            if (force_delay_running(h)) {
                return Q_SM_WAIT;
            }
            return leave(h, next,
                         key_bool(h, TCPX_REMOVE_SHOWN) ? tcpx_remove_card::BEEP : tcpx_remove_card::PROMPT);
        }
        // Only the header is needed from here on.
        Q_parser_destroy(p);
        if (hdr.kind == TCPX_KIND_CARD) {
            if (hdr.code != CARD_CHIP || hdr.status != 0) {
                QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "remove card failed");
                return Q_SM_ERROR;
            }
            // The card is out, but a beep or prompt reply may still be owed; LEFTOVERS reads it so
            // that the next operation does not find it.
            return leave(h, next, tcpx_remove_card::LEFTOVERS);
        }
        bool known = false;
        if (hdr.kind == TCPX_KIND_GENERIC && !beep_or_prompt(h, hdr.id, hdr.status, known)) {
            return Q_SM_ERROR;
        }
        // Catches both a generic reply with another id and every kind that is neither card nor
        // generic, as known then stays false.
        if (!known) {
            QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "remove card failed: received incorrect message response");
            return Q_SM_ERROR;
        }
    }
}

// Runs again from the top after each wait; the keys in the driver state tell it what is still
// owed. With both keys clear it finishes at once.
int leftovers(void *d, uint64_t *) {
    QD_t *h = dev(d);
    QD_emvstatus_update(h, 0);
    while (key_bool(h, TCPX_BEEP_OUT) || key_bool(h, TCPX_DISPLAY_OUT)) {
        char *id = nullptr;
        uint8_t status = 0;
        int ok = 1;
        Q_parser_t *p = QD_tcpx_get_basic_message(h, &id, &status, &ok, "beep");
        if (p == nullptr) {
            if (ok == 0) {
                return Q_SM_ERROR;
            }
            // Restarted on each look that finds nothing.
            start_timer(h, LEFTOVER_MS);
            return Q_SM_WAIT;
        }
        Q_parser_destroy(p);
        bool known = false;
        bool fine = beep_or_prompt(h, id != nullptr ? id : "", status, known);
        // The id string belongs to the caller and is freed once it has been compared.
        std::free(id);
        if (!fine) {
            return Q_SM_ERROR;
        }
    }
    stop_timer(h);
    return Q_SM_DONE;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_tcpx_flow_remove_card(void) {
    Q_state_machine_t *cm = machine("cleanup", tcpx_remove_card_cleanup::name, FLAGS);
    add_cleanup(cm, tcpx_remove_card_cleanup::CLEANUP_SEND, "Requesting cancel of wait for card removal",
                cleanup_send);
    add_cleanup(cm, tcpx_remove_card_cleanup::CLEANUP_ANSWER, "Receiving cancel of wait for card removal",
                cleanup_answer);
    Q_state_machine_t *m = machine("remove card", tcpx_remove_card::name, FLAGS);
    add(m, tcpx_remove_card::CANCEL_SEND, "Requesting cancel of wait for card removal", cancel_send);
    add(m, tcpx_remove_card::CANCEL_ANSWER, "Receiving cancel of wait for card removal", cancel_answer);
    // The clean-up is attached to this state alone, the one that starts a removal wait in the
    // terminal.
    add(m, tcpx_remove_card::REMOVAL_SEND, "Requesting card removal", removal_send, cm);
    add(m, tcpx_remove_card::FIRST_DELAY, "Starting timer for display delay", first_delay);
    add(m, tcpx_remove_card::BEEP, "Requesting beep", beep);
    add(m, tcpx_remove_card::PROMPT, "Displaying remove card message", prompt);
    add(m, tcpx_remove_card::REPLIES, "Handling remove card / beep / display responses", handle_replies);
    add(m, tcpx_remove_card::LEFTOVERS, "Handling any leftover beep / display responses", leftovers);
    Q_state_machine_destroy(cm);
    return m;
}

} // extern "C"
