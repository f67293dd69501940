/* A stored row's money: what the payment server holds of one stored
 * (standin) transaction, as a small record of its own.
 *
 * A stored row is in one of these states:
 *   NEVER_SENT  stored here, nothing of it at the server (never sent, or
 *               every send was answered without taking it)
 *   UPLOAD_OUT  an upload of it went out and no answer said what the server
 *               did (in flight, dropped, unreadable, the service stopped):
 *               the server may hold it
 *   APPROVED    the server holds it as a ttid (AUTH, SUCCESS, or DUPL naming
 *               the ttid): kept as a stored response, never sent again
 *   HELD        approved as a ttid, and the answer asks a person to look at
 *               it (no msoft_code, or one that is not INT_SUCCESS): charged
 *               all the same; kept, never sent again, undone only at the
 *               server by that ttid
 *   HELD_NO_TTID the server says it holds it (DUPL), or approved it, but
 *               names no ttid: to be found in the server's records by hand
 *   DECLINED    answered without a charge (kept as a stored response)
 *   VOIDED      uploaded, then voided at the server
 *   EXPIRED     never uploaded, denied here by the clean-up
 *   UNDO_OUT    approved as a ttid, and a void or update of it is at the
 *               server, not yet answered
 *   UNKNOWN     approved as a ttid, and a void or update of it went out and
 *               got no answer that says what the server did (dropped, a
 *               table, DUPL naming no ttid): it may still be charged, or
 *               charged as changed; settled at the server by that ttid
 * and a tab's row (no standin: nothing of it is charged by itself):
 *   TAB_OPEN    open, no close of it out
 *   TAB_CLOSE_OUT a close of it went out and no answer said what the server
 *               did (O_TAB_CLOSE_OUT_KEY): it may be charged
 * A tab's close that charges ends it as a stored response (APPROVED, or
 * UNKNOWN when the close's reversal went unanswered).
 * and its card, as a point of sale reads it, is charged, not charged or
 * unknown (o_stored_card).
 *
 * The state is read from what the database holds, so rows stored by any
 * earlier version read the same: a row of stored_trans is NEVER_SENT, or
 * UPLOAD_OUT when it carries the unanswered mark (O_STORED_UNANSWERED_KEY);
 * a stored response is read from its answer's code and ttid by the one
 * reading of a server answer (o_money_read_answer), HELD when its request
 * copy carries O_STORED_HELD_KEY, UNKNOWN when it carries O_STORED_UNDO_KEY.
 *
 * The legal moves between the states are one table (o_stored_move_legal);
 * every event of o_money_stored_note is one of them, and a caller that
 * knows the row's state checks it before the move (o_stored_move_checked).
 *
 * Every change of a row's state is written by o_money_stored_note alone:
 * the service log's "MONEY <o_id>: stored O<id> <from> => <to> (<why>)" and,
 * but for a send, the money log's line.  Both name the o_id of the request
 * that stored the row ("-" when unknown), whoever changes it (the upload, a
 * void, the clean-up). */
#ifndef ORDANEL_CORE_STORED_MONEY_H
#define ORDANEL_CORE_STORED_MONEY_H

#include "core/txn_money.h"

#include <corlane/dict.h>

#include <cstdint>
#include <string>

/* The request copy's field of a stored response whose approval asks a
 * person to look at it: the answer's msoft_code (or "none"). */
#define O_STORED_HELD_KEY "o_held_for"
/* The request copy's field of a stored response whose void or update (or,
 * for a tab's close, its reversal) went out and got no answer that says
 * what the server did: o_stored_undo_mark's text.  A row without it (any
 * row of an earlier version) had none. */
#define O_STORED_UNDO_KEY "o_undo_unanswered"

/* The O_STORED_UNDO_KEY value of an undo ("void", "update", "reversal" ...)
 * sent by the request o_id (empty: "-"), answered (or not) now. */
std::string o_stored_undo_mark(const char *kind, const std::string &o_id);

enum o_stored_state_t : int {
    O_STORED_NEVER_SENT = 0,
    O_STORED_UPLOAD_OUT,
    O_STORED_APPROVED,
    O_STORED_HELD,
    O_STORED_HELD_NO_TTID,
    O_STORED_DECLINED,
    O_STORED_VOIDED,
    O_STORED_EXPIRED,
    O_STORED_UNDO_OUT,
    O_STORED_UNKNOWN,
    O_STORED_TAB_OPEN,
    O_STORED_TAB_CLOSE_OUT,
    O_STORED_STATES
};

/* The name of a state as listings and the logs write it. */
const char *o_stored_state_name(o_stored_state_t state);
/* Charged, not charged or unknown, as the payment's record reads a
 * standin: a row waiting for the upload is an approval given here (charged
 * once it is uploaded, as the point of sale was told); one whose upload is
 * out, or held by no ttid, is unknown. */
o_money_card_t o_stored_card(o_stored_state_t state);
/* A stored row still waiting for the upload. */
o_stored_state_t o_stored_row_state(bool unanswered);
/* A tab's row, by whether it carries a close out. */
o_stored_state_t o_stored_tab_state(bool close_out);
/* A stored response, by its pairs (the reply's and the request copy's in
 * one dictionary): its answer's code and ttid, its held field, and the
 * clean-up's o_standin=expired. */
o_stored_state_t o_stored_response_state(const Q_hash_dict_t *pairs);

/* What the upload does with an answer, by the one reading of it. */
struct o_stored_answer_t {
    o_money_event_t read;   /* o_money_read_answer's word */
    o_stored_state_t state; /* the row's state after it, when the answer is kept */
    /* the approval asks a person to look at it: msoft_code, or "none" */
    const char *held_for;
    /* an approving answer that carries a retry hint (phard_code or
     * msoft_code): kept as final all the same, the hint only logged */
    const char *hint;
};
o_stored_answer_t o_stored_read_answer(const Q_hash_dict_t *answer, const char *processor);

enum o_money_stored_event_t : int {
    O_MONEY_STORED_UPLOAD_SENT = 0,   /* the upload sent it (service log only) */
    O_MONEY_STORED_UPLOAD_APPROVED,   /* why: the server's ttid */
    O_MONEY_STORED_UPLOAD_HELD,       /* DUPL naming no ttid: held there, by a ttid to find by hand */
    O_MONEY_STORED_UPLOAD_DECLINED,   /* why: "<code>: <verbiage>" */
    O_MONEY_STORED_UPLOAD_UNANSWERED, /* went out, no answer that says what the server did */
    O_MONEY_STORED_UPLOAD_MANUAL,     /* why: the upload's own text; kept for a person */
    O_MONEY_STORED_VOIDED,            /* removed here before any upload */
    O_MONEY_STORED_CHANGE_REFUSED,    /* why: the refusal (a void or update while unsettled) */
    O_MONEY_STORED_VOIDED_AT_SERVER,  /* uploaded, then voided there; why: the server's ttid */
    O_MONEY_STORED_UPDATED,           /* why: what changed */
    O_MONEY_STORED_EXPIRED,           /* why: its kind and amount; denied here, never uploaded */
    O_MONEY_STORED_UPLOAD_PERSON,     /* approved, held for a person; why: "<ttid> (<msoft_code>)" */
    O_MONEY_STORED_UPLOAD_HINT,       /* an approval's retry hint, not acted on; why: the hint */
    O_MONEY_STORED_UPLOAD_NOT_TAKEN,  /* answered without taking it; why: the answer's codes */
    O_MONEY_STORED_UNDO_SENT,         /* a void or update of it sent (service log only) */
    O_MONEY_STORED_UNDO_UNANSWERED,   /* why: "<void|update> of ttid <ttid>" and what came back */
    O_MONEY_STORED_UNDO_REFUSED,      /* why: "<void|update> of ttid <ttid>" and the answer's codes */
    O_MONEY_STORED_UNDO_NOT_SENT,     /* why: "<void|update> of ttid <ttid>" */
    O_MONEY_STORED_UPDATED_AT_SERVER, /* why: "ttid <ttid>" */
    O_MONEY_STORED_UNKNOWN_VOIDED,    /* a row left unknown, then voided at the server; why: its ttid */
    O_MONEY_STORED_UPLOAD_NO_TTID,    /* approved, but naming no ttid; why: " (<what it approved>)" or "" */
    O_MONEY_STORED_UPLOAD_PARTIAL, /* approved for less than asked; why: "<approved> of <asked>, ttid <ttid>"
                                    */
    O_MONEY_STORED_EVENTS
};
/* Whether the row may move from one state to the other. */
bool o_stored_move_legal(o_stored_state_t from, o_stored_state_t to);
/* The state an event moves a row to, when the row is in `from` and the move
 * is legal; O_STORED_STATES (and an error in the service log) otherwise. */
o_stored_state_t o_stored_move_checked(uint64_t logid, int64_t local_id, o_stored_state_t from,
                                       o_money_stored_event_t event);
/* `prior`: the row's state before a void or update of it went out (APPROVED,
 * HELD or UNKNOWN): the state an unsent or refused one leaves it in. */
void o_money_stored_note(uint64_t logid, const char *stored_o_id, int64_t local_id,
                         o_money_stored_event_t event, const char *why = nullptr,
                         o_stored_state_t prior = O_STORED_APPROVED);

#endif
