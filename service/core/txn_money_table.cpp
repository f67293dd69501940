/* The money record's table: the answer for a fact and what ended the
 * request, the legal changes, and the names the logs and docs use. */
#include "core/txn_money.h"
#include "core/txn_money_internal.h"

#include "core/logging.h"
#include "core/shared.h"
#include "core/txn.h"

#include <corlane/text.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Indexed by the fact's number, so the order must follow the enum. A fact added to the enum
// without a name here would leave a null pointer at the end.
const char *const fact_names[O_MONEY_FACTS] = {
    "NOT_SENT",  "SENT",   "NOT_TAKEN",    "UNKNOWN",      "DECLINED",       "APPROVED",
    "UNDO_SENT", "UNDONE", "UNDO_REFUSED", "UNDO_UNKNOWN", "STANDIN_STORED", "STANDIN_REMOVED"};

// Indexed by the cause's number, in the enum's order. o_money_cause_name checks the range before
// it reads here.
const char *const cause_names[O_CAUSES] = {"none",
                                           "cancel",
                                           "dialog time-out",
                                           "card declined",
                                           "card removed",
                                           "terminal failure",
                                           "MAC failure",
                                           "signature refused",
                                           "database failure"};

// These are the columns of the table below, in the same order: none, cancel, other.
const char *const ending_names[O_MONEY_ENDINGS] = {"none", "cancel", "other"};

// Short names that keep each table row on one line. NC, CH and UN are the last column, what became
// of the card.
constexpr o_money_card_t NC = O_MONEY_CARD_NOT_CHARGED;
constexpr o_money_card_t CH = O_MONEY_CARD_CHARGED;
constexpr o_money_card_t UN = O_MONEY_CARD_UNKNOWN;
// FLOW, CAUSE and UNKNOWN fill the first column, which says whose word is given as the answer.
constexpr o_money_word_t FLOW = O_MONEY_WORD_FLOW;
constexpr o_money_word_t CAUSE = O_MONEY_WORD_CAUSE;
constexpr o_money_word_t UNKNOWN = O_MONEY_WORD_UNKNOWN;
// NONE, STANDS and UNSURE are clauses about a reversal. UNKNOWN, UN and UNSURE are constants of
// three different types and cannot stand in for one another.
constexpr o_money_clause_t NONE = O_MONEY_CLAUSE_NONE;
constexpr o_money_clause_t STANDS = O_MONEY_CLAUSE_STANDS;
constexpr o_money_clause_t UNSURE = O_MONEY_CLAUSE_UNKNOWN;

/* The table, by fact and by what ended the request (none, cancel, other).
 * A request still in flight at the answer (SENT, UNDO_SENT) reads as one
 * that went unanswered.  A standin may be made where the server holds
 * nothing of the request. */
const o_money_row_t table[O_MONEY_FACTS][O_MONEY_ENDINGS] = {
    /* NOT_SENT */
    {{FLOW, nullptr, false, NONE, false, true, NC},
     {CAUSE, nullptr, false, NONE, false, true, NC},
     {FLOW, nullptr, false, NONE, false, true, NC}},
    /* SENT */
    {{UNKNOWN, nullptr, false, NONE, false, false, UN},
     {UNKNOWN, nullptr, false, NONE, false, false, UN},
     {UNKNOWN, nullptr, false, NONE, false, false, UN}},
    /* NOT_TAKEN */
    {{FLOW, nullptr, false, NONE, false, true, NC},
     {CAUSE, nullptr, false, NONE, false, true, NC},
     {FLOW, nullptr, false, NONE, false, true, NC}},
    /* UNKNOWN */
    {{UNKNOWN, nullptr, false, NONE, false, false, UN},
     {UNKNOWN, nullptr, false, NONE, false, false, UN},
     {UNKNOWN, nullptr, false, NONE, false, false, UN}},
    /* DECLINED */
    {{FLOW, nullptr, false, NONE, false, false, NC},
     {CAUSE, nullptr, false, NONE, false, false, NC},
     {FLOW, nullptr, false, NONE, false, false, NC}},
    /* APPROVED: a cause that left it so came too late to undo it */
    {{FLOW, nullptr, true, NONE, false, false, CH},
     {FLOW, nullptr, true, NONE, false, false, CH},
     {FLOW, nullptr, true, NONE, false, false, CH}},
    /* UNDO_SENT */
    {{UNKNOWN, nullptr, true, UNSURE, false, false, UN},
     {UNKNOWN, nullptr, true, UNSURE, false, false, UN},
     {UNKNOWN, nullptr, true, UNSURE, false, false, UN}},
    /* UNDONE */
    {{FLOW, "DENY", false, NONE, true, true, NC},
     {CAUSE, "DENY", false, NONE, true, true, NC},
     {FLOW, "DENY", false, NONE, true, true, NC}},
    /* UNDO_REFUSED */
    {{FLOW, "DENY", true, STANDS, false, false, CH},
     {CAUSE, "DENY", true, STANDS, false, false, CH},
     {FLOW, "DENY", true, STANDS, false, false, CH}},
    /* UNDO_UNKNOWN */
    {{UNKNOWN, nullptr, true, UNSURE, false, false, UN},
     {UNKNOWN, nullptr, true, UNSURE, false, false, UN},
     {UNKNOWN, nullptr, true, UNSURE, false, false, UN}},
    /* STANDIN_STORED */
    {{FLOW, nullptr, true, NONE, false, false, CH},
     {FLOW, nullptr, true, NONE, false, false, CH},
     {FLOW, nullptr, true, NONE, false, false, CH}},
    /* STANDIN_REMOVED */
    {{FLOW, "DENY", false, NONE, true, false, NC},
     {CAUSE, "DENY", false, NONE, true, false, NC},
     {FLOW, "DENY", false, NONE, true, false, NC}},
};

// Takes an int so that a number outside the enum, negative ones included, can be tested before it
// is used as an index.
bool valid_fact(int f) {
    return f >= 0 && f < O_MONEY_FACTS;
}

} // namespace

// Looks up one row and returns it by value. A fact or ending out of range gets the UNKNOWN row,
// which says the card's state is unknown; even APPROVED with a bad ending reads so, rather than as
// charged or not charged.
o_money_row_t o_money_row(o_money_fact_t fact, o_money_ending_t ending) {
    if (!valid_fact(fact) || ending < 0 || ending >= O_MONEY_ENDINGS)
        return table[O_MONEY_UNKNOWN][O_MONEY_END_NONE];
    return table[fact][ending];
}

// Folds the causes into the table's three columns. A dialog time-out counts as a cancel; a
// declined or removed card, a MAC failure and the rest count as other. The choice matters because
// only the cancel column holds CAUSE, while none and other have equal rows throughout the table.
o_money_ending_t o_money_ending_of(o_money_cause_t cause) {
    switch (cause) {
    case O_CAUSE_NONE:
        return O_MONEY_END_NONE;
    case O_CAUSE_CANCEL:
    case O_CAUSE_DIALOG_TIMEOUT:
        return O_MONEY_END_CANCEL;
    default:
        return O_MONEY_END_OTHER;
    }
}

// Only a terminal failure counts. A MAC failure or a removed card ends the request without failing
// the terminal here.
bool o_money_cause_fails_terminal(o_money_cause_t cause) {
    return cause == O_CAUSE_TERMINAL;
}

// Answers whether a record may move between two facts; it changes nothing itself. UNKNOWN,
// UNDO_REFUSED, UNDO_UNKNOWN and STANDIN_REMOVED fall to the default and are final: no move leaves
// them, not even to themselves. A new fact needs its own case here or it becomes final too.
bool o_money_transition_ok(o_money_fact_t from, o_money_fact_t to) {
    switch (from) {
    case O_MONEY_NOT_SENT:
        // NOT_SENT may be set again over itself, and a standin may be stored without any request
        // having gone out.
        return to == O_MONEY_SENT || to == O_MONEY_NOT_SENT || to == O_MONEY_STANDIN_STORED;
    case O_MONEY_SENT:
        // A request in flight may fall back to NOT_SENT or take one of the four readings of its
        // answer. SENT over SENT is refused, so a second try has to pass through another fact
        // first, such as NOT_TAKEN.
        return to == O_MONEY_NOT_SENT || to == O_MONEY_NOT_TAKEN || to == O_MONEY_UNKNOWN ||
               to == O_MONEY_DECLINED || to == O_MONEY_APPROVED;
    case O_MONEY_NOT_TAKEN:
        // A request the server did not take may be sent again or replaced by a standin.
        return to == O_MONEY_SENT || to == O_MONEY_STANDIN_STORED;
    case O_MONEY_DECLINED:
        // After a decline only a new request is legal. A standin is not, in step with the DECLINED
        // rows.
        return to == O_MONEY_SENT;
    case O_MONEY_APPROVED:
        // An approval can go straight to UNDO_REFUSED, without an undo having been sent.
        return to == O_MONEY_UNDO_SENT || to == O_MONEY_UNDO_REFUSED;
    case O_MONEY_UNDONE:
        // Once the approval is undone, a standin may take its place; a new SENT is not allowed
        // from here.
        return to == O_MONEY_STANDIN_STORED;
    case O_MONEY_UNDO_SENT:
        // An undo may be sent again while the first is still open, so UNDO_SENT may follow itself.
        // The other three moves are its possible ends.
        return to == O_MONEY_UNDO_SENT || to == O_MONEY_UNDONE || to == O_MONEY_UNDO_REFUSED ||
               to == O_MONEY_UNDO_UNKNOWN;
    case O_MONEY_STANDIN_STORED:
        // A stored standin can be removed, become a server approval, or end like an undo that was
        // refused or went unanswered.
        return to == O_MONEY_STANDIN_REMOVED || to == O_MONEY_UNDO_REFUSED || to == O_MONEY_APPROVED ||
               to == O_MONEY_UNDO_UNKNOWN;
    default:
        return false;
    }
}

const char *o_money_fact_name(o_money_fact_t fact) {
    return valid_fact(fact) ? fact_names[fact] : "?";
}

const char *o_money_cause_name(o_money_cause_t cause) {
    return cause >= 0 && cause < O_CAUSES ? cause_names[cause] : "?";
}

const char *o_money_ending_name(o_money_ending_t ending) {
    return ending >= 0 && ending < O_MONEY_ENDINGS ? ending_names[ending] : "?";
}

const char *o_money_word_name(o_money_word_t word) {
    switch (word) {
    case O_MONEY_WORD_FLOW:
        return "the flow's";
    case O_MONEY_WORD_CAUSE:
        return "the cause's";
    default:
        return "the unknown one";
    }
}

// The text for an unanswered reversal holds a %s, so it must be used as a format with one string
// argument. The other texts take none, and no clause gives an empty string, not null.
const char *o_money_clause_text(o_money_clause_t clause) {
    switch (clause) {
    case O_MONEY_CLAUSE_STANDS:
        return "the approval was NOT reversed: it stands";
    case O_MONEY_CLAUSE_UNKNOWN:
        return "the reversal went unanswered (%s): whether the approval stands is unknown";
    default:
        return "";
    }
}

// Unknown has its own case so that it cannot fall into the default, which reads "not charged".
const char *o_money_card_name(o_money_card_t card) {
    switch (card) {
    case O_MONEY_CARD_CHARGED:
        return "charged";
    case O_MONEY_CARD_UNKNOWN:
        return "unknown";
    default:
        return "not charged";
    }
}
