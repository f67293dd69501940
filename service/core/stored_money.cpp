/* A stored row's money (see stored_money.h). */
#include "core/stored_money.h"

#include "core/logging.h"

#include <corlane/clock.h>
#include <corlane/text.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

// Indexed by the numeric value of o_stored_state_t, so the words must stay in the enum's order:
// UPLOAD_OUT is 1 and must be the second entry. A state inserted in the enum alone would shift the
// names that the log lines print.
const char *const stored_state_names[O_STORED_STATES] = {
    "NEVER_SENT", "UPLOAD_OUT", "APPROVED", "HELD",    "HELD_NO_TTID", "DECLINED",
    "VOIDED",     "EXPIRED",    "UNDO_OUT", "UNKNOWN", "TAB_OPEN",     "TAB_CLOSE_OUT"};

/* A code word, matched whole as the one reading of an answer matches it. */
bool stored_is(const char *v, std::initializer_list<const char *> words) {
    for (const char *w : words) {
        if (Q_str_caseeq(v, w))
            return true;
    }
    return false;
}

// A null dictionary gives nullptr here and never reaches Q_hash_dict_get, so the readers below
// need no check of their own before each key.
const char *stored_get(const Q_hash_dict_t *d, const char *key) {
    return d != nullptr ? Q_hash_dict_get(d, key) : nullptr;
}

} // namespace

// O_STORED_STATES is one past the last name and gives "?", as does a negative value. That matters
// because o_stored_move_checked returns it for a refused move.
const char *o_stored_state_name(o_stored_state_t state) {
    return state >= 0 && state < O_STORED_STATES ? stored_state_names[state] : "?";
}

o_money_card_t o_stored_card(o_stored_state_t state) {
    // The default takes DECLINED, VOIDED, EXPIRED and TAB_OPEN, but also any value outside the
    // enum. A new state that may be charged must get its own case, or it reads as not charged.
    switch (state) {
    case O_STORED_NEVER_SENT:
    case O_STORED_APPROVED:
    case O_STORED_HELD:
        return O_MONEY_CARD_CHARGED;
    case O_STORED_UPLOAD_OUT:
    case O_STORED_HELD_NO_TTID:
    case O_STORED_UNDO_OUT:
    case O_STORED_UNKNOWN:
    case O_STORED_TAB_CLOSE_OUT:
        return O_MONEY_CARD_UNKNOWN;
    default:
        return O_MONEY_CARD_NOT_CHARGED;
    }
}

o_stored_state_t o_stored_row_state(bool unanswered) {
    return unanswered ? O_STORED_UPLOAD_OUT : O_STORED_NEVER_SENT;
}

std::string o_stored_undo_mark(const char *kind, const std::string &o_id) {
    // The text takes 20 characters and its terminator, as in "2024-01-02T03:04:05Z", so 40 is
    // ample for a four-digit year.
    char at[40] = "-";
    time_t t = static_cast<time_t>(Q_time());
    struct tm tm {};
    // gmtime_r fills the caller's struct, so threads do not share a static buffer, and it gives
    // UTC, which the literal Z in the format states.
    gmtime_r(&t, &tm);
    strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // For kind "void" and o_id "A7" this gives "void by o_id A7, answered 2024-01-02T03:04:05Z".
    // The text is never empty, which o_stored_response_state relies on: it takes any non-empty
    // value of the field as the mark.
    return std::string(kind) + " by o_id " + (o_id.empty() ? "-" : o_id) + ", answered " + at;
}

o_stored_state_t o_stored_tab_state(bool close_out) {
    return close_out ? O_STORED_TAB_CLOSE_OUT : O_STORED_TAB_OPEN;
}

o_stored_state_t o_stored_response_state(const Q_hash_dict_t *pairs) {
    // Tested before the answer's code because no case below returns EXPIRED: without this the row
    // would be classed by its stored code alone.
    if (Q_str_caseeq(stored_get(pairs, "o_standin"), "expired"))
        return O_STORED_EXPIRED;
    switch (o_money_read_answer(pairs, false)) {
    case O_MONEY_EV_APPROVED:
        // Approved by no ttid: charged there, with no id here to settle it
        // by: found in the server's records by hand, as a DUPL naming none.
        if (Q_str_isempty(stored_get(pairs, "ttid")))
            return O_STORED_HELD_NO_TTID;
        // An approval that names a ttid now goes through the same two mark tests as a DUPL that
        // names one.
        [[fallthrough]];
    case O_MONEY_EV_DUPLICATE:
        // The undo mark outranks the held mark: a row carrying both reads UNKNOWN, since an undo
        // without a clear answer leaves the charge itself in doubt.
        if (!Q_str_isempty(stored_get(pairs, O_STORED_UNDO_KEY)))
            return O_STORED_UNKNOWN;
        return Q_str_isempty(stored_get(pairs, O_STORED_HELD_KEY)) ? O_STORED_APPROVED : O_STORED_HELD;
    case O_MONEY_EV_DUPLICATE_UNNAMED:
        return O_STORED_HELD_NO_TTID;
    default:
        /* A stored response without a code that says what the server did
         * was kept by an earlier version's reply decision: no charge named. */
        return O_STORED_DECLINED;
    }
}

// Only classifies: it moves no row and writes no log. held_for and hint keep the pointers the
// dictionary lookup returned, without copying the text, so use them while the answer still exists.
o_stored_answer_t o_stored_read_answer(const Q_hash_dict_t *answer, const char *processor) {
    o_stored_answer_t a{};
    a.read = o_money_read_answer(answer, false, processor);
    a.state = O_STORED_NEVER_SENT;
    a.held_for = nullptr;
    a.hint = nullptr;
    const char *msoft = stored_get(answer, "msoft_code");
    const char *phard = stored_get(answer, "phard_code");
    switch (a.read) {
    case O_MONEY_EV_APPROVED:
        /* An approval is final whatever else the answer says: sent again, it
         * would be charged again.  A retry hint is only logged; an msoft_code
         * other than INT_SUCCESS asks a person to look at it. */
        a.state = O_STORED_APPROVED;
        if (!stored_is(msoft, {"INT_SUCCESS"})) {
            a.state = O_STORED_HELD;
            // "none" stands in for a missing code so that the value is never empty.
            // o_stored_response_state tells HELD from APPROVED by whether this field has text.
            a.held_for = Q_str_isempty(msoft) ? "none" : msoft;
        }
        // Runs after the msoft_code test on purpose and overrides HELD: without a ttid there is
        // nothing to undo it by at the server. held_for stays set, so an approval with neither
        // msoft_code nor ttid ends as HELD_NO_TTID with held_for "none".
        if (Q_str_isempty(stored_get(answer, "ttid")))
            a.state = O_STORED_HELD_NO_TTID;
        // At most one hint is kept, and phard_code is looked at first. The state chosen above is
        // not touched.
        if (stored_is(phard, {"NOREPLY", "RETRY", "SYSTEM_ERROR"}))
            a.hint = phard;
        else if (stored_is(msoft, {"CONN_MAXATTEMPTS", "CONN_MAXSENDS"}))
            a.hint = msoft;
        break;
    case O_MONEY_EV_DUPLICATE:
        a.state = O_STORED_APPROVED;
        break;
    case O_MONEY_EV_DUPLICATE_UNNAMED:
        a.state = O_STORED_HELD_NO_TTID;
        break;
    // The same state the row entered when it was sent, so it goes on counting as possibly charged.
    case O_MONEY_EV_UNREADABLE:
        a.state = O_STORED_UPLOAD_OUT;
        break;
    default:
        /* A decline or "not taken": final or not by the reply decision. */
        a.state = O_STORED_DECLINED;
        break;
    }
    return a;
}

namespace {

/* "Where an undo leaves the row": the state it was in before the undo went
 * out (o_money_stored_note's prior). */
constexpr o_stored_state_t O_STORED_PRIOR = O_STORED_STATES;

// One event's effect. Either state may be O_STORED_PRIOR, which resolve replaces. The line is a
// printf format that is given exactly two strings, so a new one must consume them in that order
// and take no others.
struct StoredMoneyChange {
    o_stored_state_t from, to;
    uint32_t level;
    const char *line; /* the money log's line (%s: the local id, then why); nullptr: none */
};

// Indexed by o_money_stored_event_t, so rows must follow that enum's order. "%.0s%s" consumes the
// local id without printing it and leaves only the caller's text. Where %s directly follows a
// word, as in "naming no ttid%s", the caller's text must bring its own leading space or
// punctuation.
const StoredMoneyChange stored_money_changes[O_MONEY_STORED_EVENTS] = {
    {O_STORED_NEVER_SENT, O_STORED_UPLOAD_OUT, O_LOG_INFO, nullptr},
    {O_STORED_UPLOAD_OUT, O_STORED_APPROVED, O_LOG_INFO,
     "Stored transaction upload o_ttid (%s) mapped to ttid (%s)"},
    {O_STORED_UPLOAD_OUT, O_STORED_HELD_NO_TTID, O_LOG_ERROR,
     "Stored transaction upload o_ttid (%s) answered DUPL naming no ttid%s: the Payment Server says it "
     "already holds this transaction but not under which ttid (it is kept with the uploaded ones, with "
     "no ttid): find it in the server's records and settle it by hand"},
    {O_STORED_UPLOAD_OUT, O_STORED_DECLINED, O_LOG_WARN,
     "Stored transaction upload o_ttid (%s) declined by the Payment Server (%s): not charged"},
    {O_STORED_UPLOAD_OUT, O_STORED_UPLOAD_OUT, O_LOG_WARN,
     "Stored transaction %s went to the Payment Server and got no answer it could read%s: it may be charged "
     "there; it stays stored, and cannot be voided here, until an upload learns its ttid"},
    {O_STORED_UPLOAD_OUT, O_STORED_NEVER_SENT, O_LOG_WARN, "%.0s%s"},
    {O_STORED_NEVER_SENT, O_STORED_VOIDED, O_LOG_INFO,
     "Standin approval of ttid %s removed from local storage (voided)%s: not charged"},
    {O_STORED_UPLOAD_OUT, O_STORED_UPLOAD_OUT, O_LOG_WARN, "%.0s%s"},
    {O_STORED_APPROVED, O_STORED_VOIDED, O_LOG_INFO,
     "Stored transaction %s, uploaded as ttid %s, voided at the Payment Server: not charged"},
    {O_STORED_NEVER_SENT, O_STORED_NEVER_SENT, O_LOG_INFO, "Stored transaction %s updated here (%s)"},
    {O_STORED_NEVER_SENT, O_STORED_EXPIRED, O_LOG_WARN,
     "Stored transaction %s (%s) expired: never uploaded, it is denied here (\"STANDIN EXPIRED\") and will "
     "never be charged"},
    {O_STORED_UPLOAD_OUT, O_STORED_HELD, O_LOG_WARN,
     "Stored transaction upload o_ttid (%s) approved as ttid %s: charged; its answer asks a person to look "
     "at it, so it is kept with the uploaded ones and never sent again: void it (by either id) to undo it at "
     "the Payment Server"},
    {O_STORED_APPROVED, O_STORED_APPROVED, O_LOG_WARN,
     "Stored transaction upload o_ttid (%s) was approved with a retry hint (%s): the approval is kept and "
     "the transaction is not sent again"},
    {O_STORED_UPLOAD_OUT, O_STORED_NEVER_SENT, O_LOG_WARN,
     "Stored transaction upload o_ttid (%s) not taken by the Payment Server (%s): not charged; it stays "
     "stored and is sent again by a later upload"},
    {O_STORED_PRIOR, O_STORED_UNDO_OUT, O_LOG_INFO, nullptr},
    {O_STORED_UNDO_OUT, O_STORED_UNKNOWN, O_LOG_ERROR,
     "Stored transaction %s: its %s: it may still be charged there (or charged as changed): find it in the "
     "server's records by that ttid and settle it by hand, or void it again"},
    {O_STORED_UNDO_OUT, O_STORED_PRIOR, O_LOG_WARN,
     "Stored transaction %s: its %s: the approval stands, charged as that ttid"},
    {O_STORED_UNDO_OUT, O_STORED_PRIOR, O_LOG_WARN,
     "Stored transaction %s: its %s could not be sent to the Payment Server: nothing changed there, the "
     "approval stands, charged as that ttid"},
    {O_STORED_UNDO_OUT, O_STORED_PRIOR, O_LOG_INFO,
     "Stored transaction %s, uploaded as %s, updated at the Payment Server: charged as updated"},
    {O_STORED_UNKNOWN, O_STORED_VOIDED, O_LOG_INFO,
     "Stored transaction %s, uploaded as ttid %s, voided at the Payment Server: not charged"},
    {O_STORED_UPLOAD_OUT, O_STORED_HELD_NO_TTID, O_LOG_ERROR,
     "Stored transaction upload o_ttid (%s) approved by the Payment Server%s, but its answer names no ttid: "
     "charged there, with no id here to void it by (it is kept with the uploaded ones, counted with the "
     "unknown ones): find it in the server's records and settle it by hand"},
    {O_STORED_PRIOR, O_STORED_PRIOR, O_LOG_WARN,
     "Stored transaction upload o_ttid (%s) partially approved: %s: the point of sale was told the whole "
     "amount when it stood in; the server charged only the part approved"},
};

/* The legal moves of a stored row: from a state, the states it may go to. */
struct StoredMove {
    o_stored_state_t from;
    // An initializer_list does not own its elements. They last as long as stored_moves because the
    // table is initialised as a plain aggregate; giving this struct a constructor that copies the
    // list would leave it dangling.
    std::initializer_list<o_stored_state_t> to;
};
// Staying in a state is legal only where the state lists itself, as NEVER_SENT does for an update
// made here; UNDO_OUT does not. NEVER_SENT cannot jump to APPROVED: it must pass through
// UPLOAD_OUT, so a send is on record before its outcome.
const StoredMove stored_moves[] = {
    {O_STORED_NEVER_SENT, {O_STORED_NEVER_SENT, O_STORED_UPLOAD_OUT, O_STORED_VOIDED, O_STORED_EXPIRED}},
    {O_STORED_UPLOAD_OUT,
     {O_STORED_UPLOAD_OUT, O_STORED_NEVER_SENT, O_STORED_APPROVED, O_STORED_HELD, O_STORED_HELD_NO_TTID,
      O_STORED_DECLINED}},
    {O_STORED_APPROVED, {O_STORED_APPROVED, O_STORED_UNDO_OUT, O_STORED_VOIDED}},
    {O_STORED_HELD, {O_STORED_HELD, O_STORED_UNDO_OUT, O_STORED_VOIDED}},
    {O_STORED_UNDO_OUT, {O_STORED_APPROVED, O_STORED_HELD, O_STORED_UNKNOWN, O_STORED_VOIDED}},
    {O_STORED_UNKNOWN, {O_STORED_UNDO_OUT, O_STORED_UNKNOWN, O_STORED_VOIDED}},
    // A tab: closed (charged, or unknown when its close's reversal went
    // unanswered), declined and removed, converted to a standin, voided.
    {O_STORED_TAB_OPEN,
     {O_STORED_TAB_OPEN, O_STORED_TAB_CLOSE_OUT, O_STORED_NEVER_SENT, O_STORED_VOIDED, O_STORED_EXPIRED}},
    {O_STORED_TAB_CLOSE_OUT,
     {O_STORED_TAB_OPEN, O_STORED_TAB_CLOSE_OUT, O_STORED_APPROVED, O_STORED_UNKNOWN, O_STORED_DECLINED,
      O_STORED_NEVER_SENT, O_STORED_VOIDED}},
    // HELD_NO_TTID, DECLINED, VOIDED, EXPIRED: final here (a row held by no
    // ttid is settled in the server's records by hand).
};

// With prior HELD, a refused undo's target O_STORED_PRIOR becomes HELD; any other state passes
// through unchanged.
o_stored_state_t resolve(o_stored_state_t s, o_stored_state_t prior) {
    return s == O_STORED_PRIOR ? prior : s;
}

} // namespace

bool o_stored_move_legal(o_stored_state_t from, o_stored_state_t to) {
    for (const StoredMove &m : stored_moves) {
        if (m.from != from)
            continue;
        for (o_stored_state_t t : m.to) {
            if (t == to)
                return true;
        }
    }
    return false;
}

// Only the event's target is taken from the table; its listed origin is not compared with `from`,
// which also serves as the prior state. O_MONEY_STORED_VOIDED from UPLOAD_OUT is refused, while
// O_MONEY_STORED_UNDO_REFUSED with HELD resolves to HELD => HELD and passes.
o_stored_state_t o_stored_move_checked(uint64_t logid, int64_t local_id, o_stored_state_t from,
                                       o_money_stored_event_t event) {
    // Keeps an unknown event from indexing past the table; this refusal writes no log line, unlike
    // an illegal move.
    if (event < 0 || event >= O_MONEY_STORED_EVENTS)
        return O_STORED_STATES;
    const StoredMoneyChange &c = stored_money_changes[event];
    const o_stored_state_t to = resolve(c.to, from);
    if (o_stored_move_legal(from, to))
        return to;
    o_logging_log(O_LOG_ERROR, logid, logid != 0 ? O_LOGID_TRAN : O_LOGID_SYS,
                  "MONEY: stored O%lld cannot move %s => %s: left as it is", static_cast<long long>(local_id),
                  o_stored_state_name(from), o_stored_state_name(to));
    // A refusal marker and not a state: the caller must test for it before storing the result.
    return O_STORED_STATES;
}

// Records a change but does not check it against stored_moves or touch the row; a caller that
// needs the check makes it first with o_stored_move_checked. `prior` matters only for events whose
// table row holds O_STORED_PRIOR.
void o_money_stored_note(uint64_t logid, const char *stored_o_id, int64_t local_id,
                         o_money_stored_event_t event, const char *why, o_stored_state_t prior) {
    if (event < 0 || event >= O_MONEY_STORED_EVENTS)
        return;
    const StoredMoneyChange &c = stored_money_changes[event];
    const o_stored_state_t from = resolve(c.from, prior);
    const o_stored_state_t to = resolve(c.to, prior);
    const char *o_id = !Q_str_isempty(stored_o_id) ? stored_o_id : "-";
    // Passing a null pointer to %s is undefined, so a missing reason becomes empty text.
    const char *w = why != nullptr ? why : "";
    const int id_type = logid != 0 ? O_LOGID_TRAN : O_LOGID_SYS;
    // "O", up to 20 characters for any 64-bit number with its sign, and the terminator make 22.
    char id[32];
    snprintf(id, sizeof id, "O%lld", static_cast<long long>(local_id));
    // Written before the test for a money log line, so the two events without one, an upload sent
    // and an undo sent, still leave a trace here.
    o_logging_log(O_LOG_INFO, logid, id_type, "MONEY %s: stored %s %s => %s (%s)", o_id, id,
                  o_stored_state_name(from), o_stored_state_name(to), w);
    if (c.line == nullptr)
        return;
    char text[1024];
    // For O_MONEY_STORED_UPDATED with id O12 and reason "amount" this gives "Stored transaction
    // O12 updated here (amount)". Text beyond 1023 characters is cut. The result is then passed on
    // as an argument and not as a format, so a percent sign in the reason stays plain text.
    snprintf(text, sizeof text, c.line, id, w);
    o_logging_money(c.level, logid, id_type, "o_id %s: %s", o_id, text);
}
