/* The money record of a transaction: what the payment server holds of it,
 * what ended it, and the approval's keys, kept in one place.
 *
 * The fact changes only through o_money_note, which checks the change
 * against the legal transitions below, logs it ("MONEY <o_id>: A => B
 * (why)") and writes the money log's line of it: the money log has one
 * writer.  The first cause that ends the request is kept (o_money_end);
 * later ones do not overwrite it.  The answer's word, code, approval keys
 * and the verbiage's money clause come from o_money_answer alone, by the
 * table o_money_row: flows report what happened and never choose a
 * payment's word.
 *
 * The money keys of a payment's answer (o_money_key_t, and o_flowflags'
 * REVERSED bit) live in the record's part (o_money_part_t), written by the
 * record's functions below and nowhere else.  A result a flow gives
 * (o_txn_set_result_dict) drops them, and whatever else was put in
 * txn->result under those keys is replaced as the answer is merged
 * (o_money_emit, which ends the finisher).  Every answer written to a
 * caller leaves through o_money_exit, after everything added to it: a
 * money key there that the record did not write is a fault, so no code
 * outside the record can put one into a payment's answer.  A server's
 * answer is read for the keys a server sends only (o_money_server_key):
 * the service's own keys are never taken from it.  Readers of a money key
 * mid-flow ask the record (o_money_answer_get).
 *
 * The record's files: txn_money_table.cpp (the table and the names),
 * txn_money_read.cpp (the one reading of a server's answer),
 * txn_money_note.cpp (the fact's changes and the money log),
 * txn_money_emit.cpp (the part, the finisher, the exit and its
 * invariants).
 *
 * Legal transitions.  Anything else is a fault of the service: logged at
 * ERROR, the fault handler told (unit tests fail on it), and the answer
 * unknown (INTERNAL_ERROR "Outcome unknown: ...", the approval's keys kept
 * when there were some).  What comes after an unknown outcome leaves it
 * unknown (logged, not a fault).
 *   NOT_SENT       -> SENT, NOT_SENT (connect failed), STANDIN_STORED
 *   SENT           -> NOT_SENT (connect failed), NOT_TAKEN, UNKNOWN,
 *                     DECLINED, APPROVED
 *   NOT_TAKEN      -> SENT (a retry), STANDIN_STORED
 *   DECLINED       -> SENT (a retry)
 *   UNKNOWN        -> (none: it stays unknown)
 *   APPROVED       -> UNDO_SENT, UNDO_REFUSED (the undo could not go)
 *   UNDO_SENT      -> UNDO_SENT (reversal refused, void next), UNDONE,
 *                     UNDO_REFUSED, UNDO_UNKNOWN
 *   STANDIN_STORED -> STANDIN_REMOVED, UNDO_REFUSED (it could not be
 *                     removed), APPROVED (uploaded: the server's ttid is
 *                     the one to undo), UNDO_UNKNOWN (its upload is out or
 *                     went unanswered: settled by its local id once an
 *                     upload has learnt the server's answer)
 *   UNDONE         -> STANDIN_STORED (a tab whose approval was reversed)
 *   UNDO_REFUSED, UNDO_UNKNOWN, STANDIN_REMOVED: final.
 */
#ifndef ORDANEL_CORE_TXN_MONEY_H
#define ORDANEL_CORE_TXN_MONEY_H

#include <corlane/dict.h>

#include <memory>
#include <optional>
#include <string>

typedef struct o_txn o_txn_t;

/* What the payment server holds. */
enum o_money_fact_t : int {
    O_MONEY_NOT_SENT = 0,
    O_MONEY_SENT,            /* went out, no answer read yet */
    O_MONEY_NOT_TAKEN,       /* the server said it did not take it */
    O_MONEY_UNKNOWN,         /* went out: dropped, unanswered, late, unreadable */
    O_MONEY_DECLINED,        /* answered without approving */
    O_MONEY_APPROVED,        /* approved, or a duplicate of a ttid it holds */
    O_MONEY_UNDO_SENT,       /* its reversal or void went out */
    O_MONEY_UNDONE,          /* reversed or voided */
    O_MONEY_UNDO_REFUSED,    /* the undo was refused or never sent: it stands */
    O_MONEY_UNDO_UNKNOWN,    /* the undo went out, no answer */
    O_MONEY_STANDIN_STORED,  /* approved here and stored for the upload */
    O_MONEY_STANDIN_REMOVED, /* that standin removed from the store */
    O_MONEY_FACTS
};

/* What ended the request; the first one wins. */
enum o_money_cause_t : int {
    O_CAUSE_NONE = 0,
    O_CAUSE_CANCEL,         /* the clerk, the caller hanging up, the stop */
    O_CAUSE_DIALOG_TIMEOUT, /* the operator dialog's time-out */
    O_CAUSE_CARD_DECLINE,   /* the card declined on completion */
    O_CAUSE_CARD_REMOVED,
    O_CAUSE_TERMINAL,  /* the terminal failed */
    O_CAUSE_MAC,       /* the answer's MAC did not verify */
    O_CAUSE_SIGNATURE, /* the customer refused to sign */
    O_CAUSE_DATABASE,
    O_CAUSES
};

/* What a flow reports. */
enum o_money_event_t : int {
    O_MONEY_EV_SENT = 0,
    O_MONEY_EV_CONNECT_FAILED, /* never went out */
    O_MONEY_EV_LINK_LOST,      /* the link broke after the send */
    O_MONEY_EV_TIMED_OUT,      /* no answer in time */
    O_MONEY_EV_UNREADABLE,     /* an answer that is not key/value pairs */
    O_MONEY_EV_APPROVED,
    O_MONEY_EV_DUPLICATE, /* DUPL naming the ttid the server holds */
    /* DUPL naming no ttid: the server says it holds the request but not
     * under which ttid.  A payment's record reads it as unknown (it may
     * hold a charge, and there is no ttid to settle it by here: the money
     * log names what its records find it by), and so does an undo's (it
     * may have been taken); an upload's money line says what it is. */
    O_MONEY_EV_DUPLICATE_UNNAMED,
    O_MONEY_EV_DECLINED,
    O_MONEY_EV_NOT_TAKEN,
    O_MONEY_EV_UNDO_SENT,
    O_MONEY_EV_UNDO_NOT_SENT, /* the undo could not go out */
    O_MONEY_EV_UNDONE,
    O_MONEY_EV_UNDO_REFUSED,
    O_MONEY_EV_UNDO_UNANSWERED, /* went out: dropped, unanswered, late */
    O_MONEY_EV_STANDIN_STORED,
    O_MONEY_EV_STANDIN_REMOVED,
    O_MONEY_EV_STANDIN_KEPT,      /* a standin that could not be removed */
    O_MONEY_EV_STANDIN_UPLOADED,  /* a standin the upload delivered: undone by its server ttid */
    O_MONEY_EV_STANDIN_UNSETTLED, /* a standin that could not be removed while its upload is out or
                                     went unanswered: whether it is charged is unknown */
    /* a line of another record's money, this request's own fact unchanged: */
    O_MONEY_EV_UPDATE_UNANSWERED, /* the update of an uploaded standin went out unanswered */
    O_MONEY_EVENTS
};

/* The word an answer takes. */
enum o_money_word_t : int {
    O_MONEY_WORD_FLOW = 0, /* the word the server or the flow gave (for an undo: the one before it) */
    O_MONEY_WORD_CAUSE,    /* the cause's own word: CANCELED, TIMEOUT */
    O_MONEY_WORD_UNKNOWN,  /* the unknown word of the send that went unanswered */
};

/* The verbiage's money clause. */
enum o_money_clause_t : int {
    O_MONEY_CLAUSE_NONE = 0,
    O_MONEY_CLAUSE_STANDS,  /* "the approval was NOT reversed: it stands" */
    O_MONEY_CLAUSE_UNKNOWN, /* "the reversal went unanswered (...): whether the approval stands is unknown" */
};

/* What ended the request, as the table reads it. */
enum o_money_ending_t : int {
    O_MONEY_END_NONE = 0, /* nothing: the request ran to its end */
    O_MONEY_END_CANCEL,   /* a cancel or the dialog's time-out: the cause's word */
    O_MONEY_END_OTHER,    /* the card, the terminal, MAC, signature, database: the flow's word */
    O_MONEY_ENDINGS
};

/* The card at the payment server, as a point of sale reads the answer. */
enum o_money_card_t : int { O_MONEY_CARD_NOT_CHARGED = 0, O_MONEY_CARD_CHARGED, O_MONEY_CARD_UNKNOWN };

struct o_money_row_t {
    o_money_word_t word;
    /* the answer's code: nullptr leaves the flow's */
    const char *code;
    /* the approval's auth, ttid and receipt keys stay in the answer */
    bool keys;
    o_money_clause_t clause;
    /* o_flowflags=REVERSED */
    bool reversed;
    /* a standin may be made */
    bool standin;
    o_money_card_t card;
};

/* The table: the answer for a fact and what ended the request. */
o_money_row_t o_money_row(o_money_fact_t fact, o_money_ending_t ending);
o_money_ending_t o_money_ending_of(o_money_cause_t cause);
/* The terminal failed by this cause (it is destroyed, never reused). */
bool o_money_cause_fails_terminal(o_money_cause_t cause);
bool o_money_transition_ok(o_money_fact_t from, o_money_fact_t to);
/* Names as the service log and the docs write them. */
const char *o_money_fact_name(o_money_fact_t fact);
const char *o_money_cause_name(o_money_cause_t cause);
const char *o_money_ending_name(o_money_ending_t ending);
const char *o_money_word_name(o_money_word_t word);
const char *o_money_clause_text(o_money_clause_t clause);
const char *o_money_card_name(o_money_card_t card);

/* The money keys of a payment's answer.  They are the record's: they live
 * in its part (o_money_part_t), never in txn->result, until the answer is
 * emitted (o_money_emit); a result given by a flow never carries them. */
enum o_money_key_t : int {
    O_MONEY_KEY_CODE = 0,
    O_MONEY_KEY_AUTH,
    O_MONEY_KEY_AUTHAMOUNT,
    O_MONEY_KEY_BALANCE,
    O_MONEY_KEY_ISSUER_DECLINE,
    O_MONEY_KEY_RCPT_RESP_CODE,
    O_MONEY_KEY_RCPT_ISSUER_RESP_CODE,
    O_MONEY_KEY_TTID,
    O_MONEY_KEY_MSOFT_CODE,
    O_MONEY_KEY_PHARD_CODE,
    O_MONEY_KEY_STANDIN,      /* o_standin */
    O_MONEY_KEY_STANDIN_VOID, /* o_standin_void */
    O_MONEY_KEY_VOIDED_TTID,  /* o_voided_ttid */
    O_MONEY_KEY_CARD_STATE,   /* o_card_state: written by the receipt's view and the exit */
    O_MONEY_KEYS
};
/* The key's name in the answer. */
const char *o_money_key_name(o_money_key_t key);
/* The money key a name is (case-insensitive); -1 for none. */
int o_money_key_of(const char *name);

/* The money part of a payment's answer: each key absent or with its value,
 * and o_flowflags' REVERSED bit. */
struct o_money_part_t {
    std::optional<std::string> keys[O_MONEY_KEYS];
    bool reversed = false;
    const char *get(o_money_key_t k) const { return keys[k] ? keys[k]->c_str() : nullptr; }
    bool has(o_money_key_t k) const { return keys[k].has_value(); }
    void set(o_money_key_t k, const char *v) { keys[k] = std::string(v != nullptr ? v : ""); }
    void clear(o_money_key_t k) { keys[k].reset(); }
    void clear_keys() {
        for (auto &k : keys)
            k.reset();
    }
};

struct o_money_t {
    o_money_fact_t fact = O_MONEY_NOT_SENT;
    o_money_cause_t cause = O_CAUSE_NONE;
    /* the terminal failed at some point, first cause or not */
    bool terminal_failed = false;
    /* a cancel does not undo what this request did at the server (a void,
     * a passthrough): its own answer is the answer */
    bool no_undo = false;
    /* the answer was read into the result by its flow */
    bool answer_read = false;
    /* the word and text of the send that went unanswered (or could not be read) */
    int unknown_code = 0;
    std::string unknown_text;
    /* the server answered DUPL naming no ttid: it holds the request under a
     * ttid it did not name (the answer keeps code=DUPL) */
    bool unknown_dupl = false;
    /* when the request last went out (wall clock, seconds; 0: never) */
    int64_t sent_at = 0;
    /* the server's word of its answer, and the answer's keys through the one
     * filter (o_money_approval_keys) */
    int server_code = 0;
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> answer{nullptr, Q_hash_dict_destroy};
    /* the local id (O...) of the standin this request stored, until an
     * upload learnt the server's ttid: anything of the standin names it */
    std::string standin_id;
    /* the word and text the answer had when its undo began: what ended it */
    int undo_word = 0;
    std::string undo_text;
    /* the text the terminal showed for a cancel ("Canceled"), the cause's
     * text in the answer after the terminal's wind-down */
    std::string cause_text;
    /* the answer was finalized */
    bool answered = false;
    /* a change the table does not have was asked for: the record no longer
     * knows what the server holds, and the answer is unknown */
    bool fault = false;
    std::string fault_text;
    /* the money part of the answer: written by the record's writers alone,
     * merged into the answer as it goes out */
    o_money_part_t part;
    /* the finisher is at work: txn->result holds the whole answer */
    bool finishing = false;
    /* a void or update of a stored row or a tab: the card state of that row
     * once the request is done (an approved void leaves it not charged, a
     * refused one charged), which its answer says, not the request's own
     * fact; -1 until then */
    int stored_card = -1;
    std::string stored_settle_id;
    /* the ttid a server answer named that could not be read as approved or
     * declined (no code): the id to settle the unknown outcome by */
    std::string unknown_ttid;
    /* a charge the request speaks of without having made it, whose outcome
     * is unknown (a tab void's close that went unanswered): its id */
    std::string other_unknown;
};

/* One reading of a payment server's answer, for every request that moves
 * money (the sale, its reversal and void, a tab's and a force close, a
 * passthrough, the upload of a stored transaction); nothing else
 * classifies an answer.
 *   pairs     the answer's key/value pairs; null or empty for an empty frame
 *   table     the server answered a table (or any text that is not
 *             key/value pairs)
 *   processor the card's processor, may be null: for "spdh" only
 *             msoft_code CONN_MAXATTEMPTS says the server did not take it
 * Gives O_MONEY_EV_APPROVED (code AUTH or SUCCESS), O_MONEY_EV_DUPLICATE
 * (code DUPL naming a ttid: the server holds that ttid),
 * O_MONEY_EV_DUPLICATE_UNNAMED (code DUPL naming none), O_MONEY_EV_NOT_TAKEN
 * (its own code TIMEOUT; msoft_code CONN_MAXATTEMPTS or CONN_MAXSENDS;
 * phard_code NOREPLY, RETRY or SYSTEM_ERROR), O_MONEY_EV_DECLINED (any other
 * code), or O_MONEY_EV_UNREADABLE (a table, an empty frame, no code). */
o_money_event_t o_money_read_answer(const Q_hash_dict_t *pairs, bool table, const char *processor = nullptr);

/* The one filter of a server's answer: a key a payment server sends.  The
 * service's own keys (every "o_" key: o_standin, o_standin_void,
 * o_voided_ttid, o_card_state, o_flowflags, o_errorcode, ...) are the
 * service's to write; one in a server's answer is never read, a
 * passthrough's answer included. */
bool o_money_server_key(const char *key);
/* A copy of a server's answer holding only the keys a server sends
 * (o_money_server_key); null for null.  The caller owns it. */
Q_hash_dict_t *o_money_server_answer(const Q_hash_dict_t *answer);
/* The payment server's action moves money (a sale, a return, a preauth and
 * its completion, a force, a void or reversal, ...): an answer to it that
 * cannot be read leaves the card unknown, whoever sent it. */
bool o_money_action_moves_money(const char *action);

/* A cancel does not undo what this request does at the server (a void, a
 * passthrough): its own answer is the answer. */
void o_money_no_undo(o_txn_t *txn);
/* The server's answer to the payment (txn->quorvan_response) kept by the
 * record, with its word code: the approval's keys it settles by. */
void o_money_keep_answer(o_txn_t *txn, int server_code);
/* The text the terminal showed for a cancel ("Canceled"): the cause's
 * text in the answer after the terminal's wind-down. */
void o_money_cause_text(o_txn_t *txn, const char *text);

/* The approval's keys of a server answer, as the point of sale gets them:
 * the terminal's keys and MACs go, a full approval names no authamount, an
 * EBT food sale says so (o_wasfood) and names its food amount when below
 * the total.  The caller owns the dictionary. */
Q_hash_dict_t *o_money_approval_keys(o_txn_t *txn, const Q_hash_dict_t *answer);

/* The only writer of the fact.  why: a short text for the logs (the link's
 * error, the server's verbiage); may be null. */
void o_money_note(o_txn_t *txn, o_money_event_t event, const char *why = nullptr);
/* A line of the money log that is not a change of the request's own fact
 * (a tab settled by a close, a stored row that could not be removed): the
 * record writes it, with the request's o_id, to the money log and the
 * service log.  No other part of the service writes the money log. */
void o_money_log(const o_txn_t *txn, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* What ended the request; the first cause stays. */
void o_money_end(o_txn_t *txn, o_money_cause_t cause);
o_money_cause_t o_money_cause_of_reason(const char *reversal_reason);
bool o_money_may_stand_in(const o_txn_t *txn);
/* An approval (or a standin) a cause asks to undo. */
bool o_money_must_undo(const o_txn_t *txn);
bool o_money_unknown(const o_txn_t *txn);
/* The request went out to the payment server, whatever came of it. */
bool o_money_went_out(const o_txn_t *txn);
/* The server holds nothing of it: never sent, or the server said it did
 * not take it. */
bool o_money_not_taken(const o_txn_t *txn);
/* The payment's word for the terminal (txn->outcome, what the card's
 * completion, the MAC check and the signature act on), from the one
 * reading of the server's answer in txn->quorvan_response (a table in
 * txn->quorvan_raw): O_OUTCOME_APPROVED for an approval; otherwise
 * O_OUTCOME_TIMEOUT for the server's own code TIMEOUT (the terminal's
 * time-out text) and O_OUTCOME_DECLINED for anything else.  A duplicate is no approval of this card's
 * request: the card is not told it was approved, while the record holds the charge and the point of sale, the
 * display and the receipt say so (o_money_holds_approval). */
int o_money_terminal_outcome(o_txn_t *txn);
/* The server took the undo of the approval (or the standin is gone). */
bool o_money_undo_done(const o_txn_t *txn);
bool o_money_device_failed(const o_txn_t *txn);
/* Called at every illegal change of a record, after it is logged at
 * ERROR (the unit tests fail on it); null for none.  Gives the one it
 * replaces. */
using o_money_fault_handler_t = void (*)(const char *what);
o_money_fault_handler_t o_money_set_fault_handler(o_money_fault_handler_t handler);
/* The one finalizer: sets the answer's word, code, keys and money clause
 * from the record.  Words that are not about money pass through when
 * nothing went to the server and no cause is set. */
void o_money_answer(o_txn_t *txn);
/* The answer's word is the cause's own (CANCELED, TIMEOUT) and nothing of
 * an approval stands: what the terminal shows for a cancel. */
bool o_money_cause_answers(const o_txn_t *txn);
/* The server holds an approval of this request (an approval, or a
 * duplicate naming the ttid it holds) that nothing undid: what the
 * terminal shows and the receipt prints for the money. */
bool o_money_holds_approval(const o_txn_t *txn);
/* The card at the payment server, as every voice says it (the answer,
 * the receipt's disposition, the terminal's last screen, the money log):
 * charged, not charged or unknown, with the id to settle it by (the
 * server's ttid, or a standin's local id until an upload learnt the
 * server's; empty when there is none, as for a sale that went out
 * unanswered). */
struct o_money_card_state_t {
    o_money_card_t card = O_MONEY_CARD_NOT_CHARGED;
    std::string settle_id;
};
o_money_card_state_t o_money_card(const o_txn_t *txn);
/* A void or update of a stored row or a tab: its answer speaks of that row,
 * whose card is now card (settled by settle_id, may be null); an update, a
 * field edit, moves no money itself. */
void o_money_stored_card(o_txn_t *txn, o_money_card_t card, const char *settle_id);
/* The ttid of the earlier charge this request undoes at the server (a
 * void or reversal sent as the request itself: a passthrough's, a stored
 * void's), empty for any other request.  Its card state speaks of that
 * charge: the undo taken, not charged; refused, not taken or not sent,
 * charged by that ttid; unanswered, unreadable or answered DUPL, unknown
 * by that ttid. */
std::string o_money_undone_ttid(const o_txn_t *txn);
/* The card state as the voices of the request's own outcome say it (the
 * receipt's disposition, the terminal's screens): o_money_card, but for an
 * undo whose outcome is known, whether the undo itself went through (a
 * void approved is shown and printed approved).  Unknown stays unknown,
 * naming the charge undone. */
o_money_card_state_t o_money_voice_card(const o_txn_t *txn);
/* A charge the request speaks of but did not make may have been made (a
 * tab void of a tab whose close went unanswered): the card state is
 * unknown, settled by id (the close's ttid, else the tab's local id). */
void o_money_other_unknown(o_txn_t *txn, const char *id);
/* The receipt's view of the answer (its input, the answer with the
 * request): the card state as "o_card_state" ("charged;<id>",
 * "not charged;", "unknown;<id>"), which the receipt's disposition reads
 * before the answer's own words; a duplicate the server holds prints as
 * the charge it is. */
void o_money_receipt_view(const o_txn_t *txn, Q_hash_dict_t *input);
/* The payment server's answer to a card payment read into the result, in
 * place of what it held: the approval's keys through the one filter
 * (o_money_approval_keys) with the word code, and the verbiage text when
 * not null.  read false: an answer that could not be read leaves the
 * result empty, the record's own answer to come. */
void o_money_take_answer(o_txn_t *txn, int code, const char *verbiage, bool read = true);
/* A passthrough's answer is the server's, as it came: its table, or its
 * key/value pairs with their word code.  One that went out and got no
 * answer the record answers unknown, as a sale on the terminal. */
void o_money_take_passthrough_answer(o_txn_t *txn, int code);
/* The answer of an approval its undo took back: DENY "DECLINE", none of
 * the approval's keys (auth, amounts, the receipt's codes). */
void o_money_undone_answer(o_txn_t *txn);
/* How the undo of a standin ended, in its answer: o_standin_void (voided
 * at the server, removed here, declined at its upload) and, voided at the
 * server, the ttid it was voided by (o_voided_ttid). */
void o_money_standin_void_answer(o_txn_t *txn, const char *how, const char *voided_ttid = nullptr);
/* The server's reply as it came, with its word code (a close of a tab
 * that was forced). */
void o_money_take_reply(o_txn_t *txn, int code);
/* A server's answer read before (kept while the tab's records changed)
 * put back as the answer. */
void o_money_restore_answer(o_txn_t *txn, int code, const Q_hash_dict_t *kept);
/* The ttid the answer names: an approval that stands, or the local id of a
 * standin (the id to void it by). */
void o_money_answer_ttid(o_txn_t *txn, const char *ttid);
/* A standin sale's answer holds nothing of the server's reply that did not
 * take it (its time-out, its ttid). */
void o_money_drop_reply(o_txn_t *txn);
/* A tab whose close was reversed and that has no new key left: its answer
 * says so. */
void o_money_tab_spent_answer(o_txn_t *txn);
/* A word given to the answer (o_txn_set_result_dict): an answer whose
 * word is not SUCCESS carries no code AUTH (DENY in its place, in the
 * record's part for a payment). */
void o_money_word_given(o_txn_t *txn, int code);
/* A request that could not go out to the payment server (no connection,
 * no transaction, the send failed): QUORVAN_CONNFAIL with its text. */
void o_money_not_sent_answer(o_txn_t *txn, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* A payment (a card transaction or a tab, a passthrough, a stored one):
 * its answer's money keys are the record's part. */
bool o_money_payment(const o_txn_t *txn);
/* The key is one a payment's result never holds outside the emission: a
 * result given to a payment (o_txn_set_result_dict) drops it. */
bool o_money_key_dropped(const o_txn_t *txn, const char *key);
/* A key of the answer as it stands: a payment's money key from the record's
 * part, anything else from txn->result.  Null when absent. */
const char *o_money_answer_get(const o_txn_t *txn, const char *key);
/* The whole answer as it would go out (the result with the record's part
 * merged in), to keep and put back later with o_money_put_result.  The
 * caller owns it. */
Q_hash_dict_t *o_money_result_image(const o_txn_t *txn);
/* The record's part merged into a copy of the answer (the receipt's input). */
void o_money_merge_into(const o_txn_t *txn, Q_hash_dict_t *dict);
/* The emission: the money part merged into txn->result (whatever the
 * result held under those keys goes) and o_flowflags' REVERSED bit set
 * from it.  The finisher ends with it, and every answer that goes out
 * passes through it. */
void o_money_emit(o_txn_t *txn);
/* The one exit: the answer as it is written to the caller, after
 * everything added to it (the early answer, the finisher's, the one after
 * the terminal's wind-down, the not-connected one, what the intake adds).
 * Its money keys are the record's part and nothing else (one written
 * there by any other way is a fault: the unit tests fail on it, and the
 * answer is unknown), o_flowflags is the request's own, a payment's
 * key/value answer carries o_card_state (the card state, as the receipt
 * reads it: "charged;<id>", "not charged;", "unknown;<id>"), and the
 * invariants of its fact hold. */
void o_money_exit(o_txn_t *txn);

/* The result replaced (owned from then on): by an image a flow kept
 * (o_money_result_image) before a step that may change it and puts back,
 * by a fresh one once an early answer went out, by a stand-alone round's
 * last or ending result.  For a payment the image's money keys are the
 * part again, as they were when it was kept. */
void o_money_put_result(o_txn_t *txn, Q_hash_dict_t *result);
/* The card type look-up refused the card before any payment went out:
 * code DENY, and the server's msoft_code unless it is INT_SUCCESS. */
void o_money_card_refused(o_txn_t *txn, const char *server_code);
/* The answer's code set by a refusal that says what to do (a tab update
 * refused while its tab is busy: "retry"). */
void o_money_answer_code(o_txn_t *txn, const char *code);
/* The code an answer that has none takes from its word, as it goes out. */
void o_money_default_code(o_txn_t *txn, const char *code);
/* The receipt's codes of the server's answer (its rcpt_ keys) into the
 * result. */
void o_money_receipt_codes(o_txn_t *txn);
/* The standin's own answer, made here when the payment server could not
 * be asked: approved by a local auth code (code AUTH, the server's words
 * UNKNOWN, o_standin=yes, the word SUCCESS with text), or declined here
 * (o_standin=yes, QUORVAN_CONNFAIL "Cannot approve standin: <why>").  The
 * record writes both; the flow reports which. */
void o_money_standin_approved(o_txn_t *txn, const char *auth, const char *text);
void o_money_standin_declined(o_txn_t *txn, const char *why);
/* Standin is on but could not be made ready (o_standin=not_initialized). */
void o_money_standin_unavailable(o_txn_t *txn);
/* A new round of a stand-alone transaction. */
void o_money_reset(o_txn_t *txn);

#endif
