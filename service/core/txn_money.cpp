/* The money record: one fact of what the payment server holds, the first
 * cause that ended the request, and the table that turns the two into the
 * answer (see txn_money.h). */
#include "core/txn_money.h"

#include "core/logging.h"
#include "core/shared.h"
#include "core/stored_trans.h"
#include "core/txn.h"

#include <corlane/text.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

/* o_flowflags' REVERSED bit (as o_flowflags_to_str reads it). */
constexpr uint32_t kFlowReversed = 0x2;

// Indexed by the fact's number, so the order has to be that of o_money_fact_t, which is also the
// order of the rows in the table below. A fact added to the enum needs a name here, a row there
// and its moves in o_money_transition_ok.
const char *const fact_names[O_MONEY_FACTS] = {
    "NOT_SENT",  "SENT",   "NOT_TAKEN",    "UNKNOWN",      "DECLINED",       "APPROVED",
    "UNDO_SENT", "UNDONE", "UNDO_REFUSED", "UNDO_UNKNOWN", "STANDIN_STORED", "STANDIN_REMOVED"};

// Indexed by the cause's number, in the order of o_money_cause_t.
const char *const cause_names[O_CAUSES] = {"none",
                                           "cancel",
                                           "dialog time-out",
                                           "card declined",
                                           "card removed",
                                           "terminal failure",
                                           "MAC failure",
                                           "signature refused",
                                           "database failure"};

const char *const ending_names[O_MONEY_ENDINGS] = {"none", "cancel", "other"};

// Short names that keep a cell of the table on one line. A cell reads: whose word is answered, a
// fixed "code" or nullptr, whether the approval's keys stay, the clause added to the text, whether
// the answer is marked reversed, whether a standin may be made, and the state of the card.
constexpr o_money_card_t NC = O_MONEY_CARD_NOT_CHARGED;
constexpr o_money_card_t CH = O_MONEY_CARD_CHARGED;
constexpr o_money_card_t UN = O_MONEY_CARD_UNKNOWN;
constexpr o_money_word_t FLOW = O_MONEY_WORD_FLOW;
constexpr o_money_word_t CAUSE = O_MONEY_WORD_CAUSE;
constexpr o_money_word_t UNKNOWN = O_MONEY_WORD_UNKNOWN;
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

// Takes an int so that a number outside the enum can be tested before it is used as an index.
bool valid_fact(int f) {
    return f >= 0 && f < O_MONEY_FACTS;
}

/* The fact an event moves to from the current one; -1 for none. */
int target(o_money_fact_t from, o_money_event_t ev) {
    // While an undo is in flight the server's answer is about the undo, not about the payment, so
    // the same events mean something else: APPROVED here says that the reversal was taken, and the
    // approval is gone.
    if (from == O_MONEY_UNDO_SENT) {
        // The answer to an undo: taken, or not readable (a duplicate of an
        // undo says nothing sure of it either).  A refusal leaves it to the
        // flow: a void follows a refused reversal, and a refused void is
        // O_MONEY_EV_UNDO_REFUSED.
        switch (ev) {
        case O_MONEY_EV_APPROVED:
            return O_MONEY_UNDONE;
        case O_MONEY_EV_UNREADABLE:
        case O_MONEY_EV_DUPLICATE:
            return O_MONEY_UNDO_UNKNOWN;
        case O_MONEY_EV_DECLINED:
        case O_MONEY_EV_DUPLICATE_UNNAMED:
        case O_MONEY_EV_NOT_TAKEN:
            // o_money_note drops an event that has no target: the fact stays UNDO_SENT, and a
            // following void may note UNDO_SENT again.
            return -1;
        default:
            // The remaining events go on to the general switch. LINK_LOST or TIMED_OUT would give
            // UNKNOWN there, a move that UNDO_SENT does not have, so an undo left without an
            // answer has to be noted as UNDO_UNANSWERED.
            break;
        }
    }
    // From here the target depends on the event alone; whether the current fact may move there is
    // decided afterwards by o_money_transition_ok.
    switch (ev) {
    case O_MONEY_EV_SENT:
        return O_MONEY_SENT;
    case O_MONEY_EV_CONNECT_FAILED:
        return O_MONEY_NOT_SENT;
    case O_MONEY_EV_LINK_LOST:
    case O_MONEY_EV_TIMED_OUT:
    case O_MONEY_EV_UNREADABLE:
        return O_MONEY_UNKNOWN;
    case O_MONEY_EV_APPROVED:
    // A duplicate that names its ttid counts as approved: the server holds the payment and it can
    // be voided by that ttid.
    case O_MONEY_EV_DUPLICATE:
        return O_MONEY_APPROVED;
    case O_MONEY_EV_DECLINED:
        return O_MONEY_DECLINED;
    case O_MONEY_EV_DUPLICATE_UNNAMED:
        // Without a ttid there is nothing to void by, so the same reply leaves the outcome
        // unknown.
        return O_MONEY_UNKNOWN;
    case O_MONEY_EV_NOT_TAKEN:
        return O_MONEY_NOT_TAKEN;
    case O_MONEY_EV_UNDO_SENT:
        return O_MONEY_UNDO_SENT;
    case O_MONEY_EV_UNDO_NOT_SENT:
    case O_MONEY_EV_UNDO_REFUSED:
    case O_MONEY_EV_STANDIN_KEPT:
        // An undo that could not be sent, one that was refused and a standin that was kept come to
        // the same thing: the approval stands.
        return O_MONEY_UNDO_REFUSED;
    case O_MONEY_EV_UNDONE:
        return O_MONEY_UNDONE;
    case O_MONEY_EV_UNDO_UNANSWERED:
    case O_MONEY_EV_STANDIN_UNSETTLED:
        return O_MONEY_UNDO_UNKNOWN;
    case O_MONEY_EV_STANDIN_STORED:
        return O_MONEY_STANDIN_STORED;
    case O_MONEY_EV_STANDIN_REMOVED:
        return O_MONEY_STANDIN_REMOVED;
    case O_MONEY_EV_STANDIN_UPLOADED:
        // An uploaded standin is from now on an ordinary approval at the server.
        return O_MONEY_APPROVED;
    default:
        (void)from;
        // UPDATE_UNANSWERED is no case here, since o_money_note deals with it before it asks for a
        // target.
        return -1;
    }
}

// A value of the request as it went to the server, else as the client gave it. An empty value in
// the first counts as none and falls back to the second. The result is not NULL, so it can go
// straight to a %s.
const char *req(const o_txn_t *txn, const char *key) {
    const char *v = txn->quorvan_request != nullptr ? Q_hash_dict_get(txn->quorvan_request, key) : nullptr;
    if (Q_str_isempty(v) && txn->request != nullptr)
        v = Q_hash_dict_get(txn->request, key);
    return v != nullptr ? v : "";
}

const char *oid(const o_txn_t *txn) {
    return txn->o_id.empty() ? "-" : txn->o_id.c_str();
}

// Puts the o_id before each money line. The text is passed as an argument and not as the format,
// so a percent sign in it is printed as it is.
void money_line(uint32_t level, const o_txn_t *txn, const std::string &text) {
    o_logging_money(level, txn->tranid, O_LOGID_TRAN, "o_id %s: %s", oid(txn), text.c_str());
}

// Fills up to four %s of the format; arguments the format does not use are ignored. The text is
// cut at 1023 characters, which is why found_by's part is appended to the result by the callers
// and not passed through here.
std::string fmt(const char *format, const char *a = "", const char *b = "", const char *c = "",
                const char *d = "") {
    char buf[1024];
    snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

/* What the payment server's records find a request by: its e_id,
 * ordernum, amount and the time it was sent (UTC). */
std::string found_by(const o_txn_t *txn) {
    // Stays "-" when nothing was sent (sent_at 0). A sent_at of 86400 gives
    // "1970-01-02T00:00:00Z", 20 characters.
    char sent[40] = "-";
    if (txn->money.sent_at > 0) {
        time_t t = static_cast<time_t>(txn->money.sent_at);
        struct tm tm {};
        // The variant with a buffer of the caller's own, since requests on other threads may
        // format a time at the same moment.
        gmtime_r(&t, &tm);
        strftime(sent, sizeof sent, "%Y-%m-%dT%H:%M:%SZ", &tm);
    }
    auto or_dash = [](const char *v) { return Q_str_isempty(v) ? "-" : v; };
    std::string by =
        fmt(" (the server's records find it by e_id %s, ordernum %s, amount %s, sent %s",
            or_dash(req(txn, "e_id")), or_dash(req(txn, "ordernum")), or_dash(req(txn, "amount")), sent);
    if (txn->action == O_ACTION_TAB) {
        // A tab's close names the tab it closes: a void of the tab does not
        // settle what the close did.
        const char *tab = !Q_str_isempty(req(txn, "o_ttid")) ? req(txn, "o_ttid") : req(txn, "ttid");
        by += std::string("; tab ") + or_dash(tab);
    }
    return by + ")";
}

/* The ttid the server's answer names. */
std::string resp_ttid(const o_txn_t *txn) {
    // Looks at the reply alone, without falling back to the request: a ttid the request sent must
    // not be taken for the one the server named.
    const char *v =
        txn->quorvan_response != nullptr ? Q_hash_dict_get(txn->quorvan_response, "ttid") : nullptr;
    return v != nullptr ? v : "";
}

/* The money log's line of a change, written as the record changes. */
void write_money_line(o_txn_t *txn, o_money_fact_t from, o_money_fact_t to, o_money_event_t ev,
                      const char *why) {
    // The reason is NULL when the caller has none, and neither a %s nor a std::string may be given
    // NULL.
    const char *w = why != nullptr ? why : "";
    // A reversal may be for a ttid other than the transaction's own; the lines about an undo name
    // that one when it is set.
    const std::string &ttid = txn->reversing_ttid.empty() ? txn->ttid : txn->reversing_ttid;
    const char *reason = txn->reversal_reason.empty() ? "none" : txn->reversal_reason.c_str();
    // Facts that leave nothing to settle or to trace (NOT_SENT, SENT, NOT_TAKEN, DECLINED,
    // UNDO_SENT) write no money line. An approval writes one just when it came as a duplicate.
    switch (to) {
    case O_MONEY_APPROVED:
        if (ev == O_MONEY_EV_DUPLICATE) {
            money_line(
                O_LOG_WARN, txn,
                fmt("Duplicate: the %s request (amount %s) is one the Payment Server already holds as ttid "
                    "%s: charged as that ttid (void it by that ttid if it was not meant)",
                    req(txn, "action"), req(txn, "amount"), resp_ttid(txn).c_str(), resp_ttid(txn).c_str()));
        }
        break;
    case O_MONEY_UNKNOWN:
        // Both ways into UNKNOWN end in a line at ERROR, but a duplicate without a ttid tells the
        // clerk that the server did answer, so the words "no answer came" would mislead.
        if (ev == O_MONEY_EV_DUPLICATE_UNNAMED) {
            money_line(O_LOG_ERROR, txn,
                       fmt("Outcome unknown: the %s request (amount %s) is one the Payment Server says it "
                           "already holds (DUPL naming no ttid: %s): it may be charged there; find it in the "
                           "server's records and settle it by hand before sending it again",
                           req(txn, "action"), req(txn, "amount"), w) +
                           found_by(txn));
            break;
        }
        money_line(O_LOG_ERROR, txn,
                   fmt("Outcome unknown: the %s request (amount %s) went to the Payment Server and %s (%s): "
                       "look at the server's records before sending it again",
                       req(txn, "action"), req(txn, "amount"),
                       ev == O_MONEY_EV_UNREADABLE ? "its answer could not be read" : "no answer came", w) +
                       found_by(txn));
        break;
    case O_MONEY_UNDONE:
        money_line(O_LOG_INFO, txn, fmt("Approval of ttid %s reversed (reason %s)", ttid.c_str(), reason));
        break;
    case O_MONEY_UNDO_REFUSED:
        // The fact before the change tells where the approval is held: a standin stands in local
        // storage, any other one at the Payment Server.
        if (from == O_MONEY_STANDIN_STORED) {
            money_line(O_LOG_ERROR, txn,
                       fmt("Standin approval of ttid %s NOT reversed (%s, reason %s): it stands",
                           ttid.c_str(), w, reason));
        } else {
            money_line(
                O_LOG_ERROR, txn,
                fmt("Approval of ttid %s NOT reversed (%s, reason %s): it stands at the Payment Server",
                    ttid.c_str(), w, reason));
        }
        break;
    case O_MONEY_UNDO_UNKNOWN:
        // A standin whose upload or removal was left unsettled is named by the transaction's own
        // ttid and not by reversing_ttid, since no reversal of it went to the server.
        if (from == O_MONEY_STANDIN_STORED) {
            money_line(
                O_LOG_ERROR, txn,
                fmt("Standin approval of ttid %s NOT removed (%s, reason %s): whether it is charged is "
                    "unknown until an upload learns the Payment Server's answer; then void ttid %s to "
                    "settle it",
                    txn->ttid.c_str(), w, reason, txn->ttid.c_str()) +
                    found_by(txn));
            break;
        }
        // The reason is taken as it is for an undo that went unanswered, and gets a prefix when an
        // answer came that could not be read. The string built for the prefix lives until the
        // whole call is done, so its c_str() is still valid inside fmt.
        money_line(O_LOG_ERROR, txn,
                   fmt("Reversal of ttid %s went unanswered (%s, reason %s): whether the approval stands is "
                       "unknown; void ttid %s to settle it",
                       ttid.c_str(),
                       ev == O_MONEY_EV_UNDO_UNANSWERED
                           ? w
                           : ("its answer could not be read: " + std::string(w)).c_str(),
                       reason, ttid.c_str()) +
                       found_by(txn));
        break;
    case O_MONEY_STANDIN_STORED:
        // For this event the reason carries the amount, so a caller that notes STANDIN_STORED
        // passes the amount as why.
        money_line(
            O_LOG_INFO, txn,
            fmt("Stored locally as ttid %s (%s, amount %s)", txn->ttid.c_str(), req(txn, "action"), w));
        break;
    case O_MONEY_STANDIN_REMOVED:
        money_line(O_LOG_INFO, txn,
                   fmt("Standin approval of ttid %s removed from local storage (reason %s)",
                       txn->ttid.c_str(), reason));
        break;
    default:
        break;
    }
}

// The service log's counterpart of the money line, written for each change of the fact, also for
// those the money log leaves out.
void log_change(o_txn_t *txn, o_money_fact_t from, o_money_fact_t to, const char *why) {
    o_logging_log(O_LOG_INFO, txn->tranid, O_LOGID_TRAN, "MONEY %s: %s => %s (%s)", oid(txn),
                  o_money_fact_name(from), o_money_fact_name(to), why != nullptr ? why : "");
}

// One handler for the whole process, NULL when nobody is to be told. It gets the text of the fault
// while the request is still being worked on.
void (*fault_handler)(const char *what) = nullptr;

// Declared here because o_money_note and check_answer call them before their bodies; all unnamed
// namespaces of a source file are one, so the definitions further down are these.
void fault(o_txn_t *txn, const std::string &what);
void answer_fault(o_txn_t *txn);

// What an answer that claims no approval must not hold. "code" is not in the list since such an
// answer still needs one; o_money_answer writes it from the row instead.
const char *const money_keys[] = {
    "auth", "authamount", "balance", "issuer_decline", "rcpt_resp_code", "rcpt_issuer_resp_code", "ttid"};
/* The server's words of an approval, gone with it when it is undone. */
const char *const approval_words[] = {"msoft_code", "phard_code"};

} // namespace

namespace {

/* The money keys of a payment's answer: only the record writes them. */
const char *const sealed_keys[] = {"code",
                                   "auth",
                                   "authamount",
                                   "balance",
                                   "issuer_decline",
                                   "rcpt_resp_code",
                                   "rcpt_issuer_resp_code",
                                   "ttid",
                                   "msoft_code",
                                   "phard_code",
                                   "o_standin",
                                   "o_standin_void",
                                   "o_voided_ttid"};

// Counts the Writer objects alive on this thread. Above 0 the seal is not checked, because the
// record is in the middle of its own writes. It is a depth and not a flag because the record's
// functions call each other, as o_money_take_passthrough_answer calls o_money_take_reply.
thread_local int writers = 0;

/* A payment: a card transaction or a tab, a passthrough, a stored one. */
bool payment(const o_txn_t *txn) {
    // No action at all counts as a payment too. What is not a payment has no seal, and its answer
    // may be written from anywhere.
    return txn->action == O_ACTION_NONE ||
           (txn->action & (O_ACTION_TXN_ANY | O_ACTION_TAB | O_ACTION_PASSTHROUGH)) != 0;
}

// The money keys of the answer as one string: a line for each key of sealed_keys, "auth=123" when
// it is there and "auth-" when it is not, then REVERSED or "-" as the last line without a newline.
// An empty value ("auth=") thus differs from a key that is absent. restore_seal and unwritten_seal
// depend on this very form.
std::string seal_of(const o_txn_t *txn) {
    std::string s;
    for (const char *k : sealed_keys) {
        const char *v = txn->result != nullptr ? Q_hash_dict_get(txn->result, k) : nullptr;
        s += k;
        s += v != nullptr ? "=" : "-";
        s += v != nullptr ? v : "";
        s += '\n';
    }
    s += (txn->flow_flags & kFlowReversed) != 0 ? "REVERSED" : "-";
    return s;
}

/* The first key whose value changed between two seals. */
std::string changed_key(const std::string &was, const std::string &now) {
    // Both seals list the keys in the same order, so the lines can be compared pair by pair. A
    // code changed from AUTH to DENY gives "code=AUTH => code=DENY".
    size_t a = 0, b = 0;
    while (a < was.size() && b < now.size()) {
        size_t ea = was.find('\n', a), eb = now.find('\n', b);
        std::string la = was.substr(a, ea == std::string::npos ? std::string::npos : ea - a);
        std::string lb = now.substr(b, eb == std::string::npos ? std::string::npos : eb - b);
        if (la != lb)
            return la + " => " + lb;
        // The last line, the reversed mark, has no newline after it; once it has been compared
        // there is nothing left.
        if (ea == std::string::npos || eb == std::string::npos)
            break;
        a = ea + 1;
        b = eb + 1;
    }
    return "?";
}

} // namespace

namespace {

/* What a payment's answer holds before the record first writes it: none of
 * the money keys, not reversed. */
std::string unwritten_seal() {
    // Has to give exactly what seal_of gives for an answer without any of the keys, or the first
    // check of a fresh payment would report a write that did not happen.
    std::string s;
    for (const char *k : sealed_keys) {
        s += k;
        s += "-\n";
    }
    return s + "-";
}

/* The money keys put back as the seal holds them. */
void restore_seal(o_txn_t *txn, const std::string &seal) {
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    // Reads the seal in the order of sealed_keys, the order in which seal_of wrote it; each key's
    // line ends in a newline, so the find succeeds.
    size_t pos = 0;
    for (const char *k : sealed_keys) {
        size_t end = seal.find('\n', pos);
        std::string line = seal.substr(pos, end - pos);
        pos = end + 1;
        size_t n = strlen(k);
        // The sign after the key tells whether it was there. For "o_standin=yes" n is 9, line[9]
        // is '=' and the value starts at 10. A key with "-" is removed, which also takes away one
        // that was added from outside.
        if (line.size() > n && line[n] == '=')
            Q_hash_dict_insert(txn->result, k, line.c_str() + n + 1);
        else
            Q_hash_dict_remove(txn->result, k);
    }
    // What is left after the last key is the reversed mark. It is put back in both directions,
    // since the flag may have been set or cleared outside the record.
    if (seal.compare(pos, std::string::npos, "REVERSED") == 0)
        txn->flow_flags |= kFlowReversed;
    else
        txn->flow_flags &= ~kFlowReversed;
}

void report_outside_write(o_txn_t *txn, const std::string &what, const char *where) {
    o_logging_log(O_LOG_ERROR, txn->tranid, O_LOGID_TRAN,
                  "MONEY %s: a money key of the answer was written outside the record and is refused (%s, "
                  "seen at %s)",
                  oid(txn), what.c_str(), where != nullptr ? where : "?");
    // The handler hears of it besides the log, with the key and its values in the text.
    if (fault_handler != nullptr) {
        std::string text = "a money key written outside the record: " + what;
        fault_handler(text.c_str());
    }
}

} // namespace

// Compares the money keys of the answer with the seal taken after the record's last write. When
// they differ the write is reported, the old values are put back and false is returned, so the
// caller can go on with an answer that is the record's again. The place named in where goes to the
// log.
bool o_money_seal_holds(o_txn_t *txn, const char *where) {
    o_money_t &m = txn->money;
    // Inside the record's own functions the keys differ from the seal by design, and what is not a
    // payment is not sealed.
    if (writers > 0 || !payment(txn))
        return true;
    // An empty seal means that the record has not written this answer yet: then none of the money
    // keys may be there.
    const std::string seal = m.seal.empty() ? unwritten_seal() : m.seal;
    std::string now = seal_of(txn);
    if (now == seal)
        return true;
    report_outside_write(txn, changed_key(seal, now), where);
    // The write does not stand: the answer keeps what the record wrote.
    restore_seal(txn, seal);
    return false;
}

// Adds a given result to the answer. For a payment each money key in it is refused and reported
// while the other keys are taken over; from inside the record, or for another kind of request, the
// whole dictionary is copied. A NULL dict just makes sure that a result exists.
void o_money_copy_into_result(o_txn_t *txn, const Q_hash_dict_t *dict) {
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    if (dict == nullptr)
        return;
    if (writers > 0 || !payment(txn)) {
        Q_hash_dict_copy_into(txn->result, dict);
        return;
    }
    // Refusing the keys one by one, before they reach the answer, saves the harmless rest; the
    // seal check would find them just after the fact.
    size_t n = Q_hash_dict_count(dict);
    for (size_t i = 0; i < n; ++i) {
        const char *k = Q_hash_dict_key_at(dict, i);
        bool money = false;
        // Compared without regard to letter case, as the result dictionary itself is made with
        // Q_DICT_NOCASE: "TTID" would land on the same key as "ttid".
        for (const char *s : sealed_keys)
            money = money || Q_str_caseeq(k, s);
        if (money)
            report_outside_write(txn, std::string(k) + " given", "a result given");
        else
            Q_hash_dict_insert(txn->result, k, Q_hash_dict_value_at(dict, i));
    }
}

namespace {

/* The record's writer mark: held by each of its functions that write a
 * payment's answer; no other part of the service can make one. */
class Writer {
  public:
    // The check comes before the count goes up, because o_money_seal_holds lets everything pass
    // while a writer is alive. In the other order a write from outside would become part of the
    // next seal.
    Writer(o_txn_t *txn, const char *who) : txn_(txn) {
        o_money_seal_holds(txn, who);
        ++writers;
    }
    ~Writer() {
        // The seal is taken anew when the outermost writer ends, so nested calls give one seal of
        // the finished answer and none of a half-written one.
        if (--writers == 0 && payment(txn_))
            txn_->money.seal = seal_of(txn_);
    }
    // A copy would count down a second time and leave the count wrong for the rest of the thread.
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

  private:
    o_txn_t *txn_;
};

} // namespace

// Looks up the table. Numbers outside it get the row of an unknown outcome, which claims neither a
// charge nor its absence and allows no standin.
o_money_row_t o_money_row(o_money_fact_t fact, o_money_ending_t ending) {
    if (!valid_fact(fact) || ending < 0 || ending >= O_MONEY_ENDINGS)
        return table[O_MONEY_UNKNOWN][O_MONEY_END_NONE];
    return table[fact][ending];
}

// A dialog that timed out ends a request the way a cancel does; the two differ just in the code
// and the text that o_money_answer gives them. The other causes leave the word to the flow.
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

bool o_money_cause_fails_terminal(o_money_cause_t cause) {
    return cause == O_CAUSE_TERMINAL;
}

// The moves a fact may make. UNKNOWN, UNDO_REFUSED, UNDO_UNKNOWN and STANDIN_REMOVED are in no
// case, so nothing leads out of them but o_money_reset. The facts that may become STANDIN_STORED
// (NOT_SENT, NOT_TAKEN, UNDONE) are those whose rows allow a standin; the two have to be changed
// together.
bool o_money_transition_ok(o_money_fact_t from, o_money_fact_t to) {
    switch (from) {
    case O_MONEY_NOT_SENT:
        // NOT_SENT to itself is a connect that failed before anything went out.
        return to == O_MONEY_SENT || to == O_MONEY_NOT_SENT || to == O_MONEY_STANDIN_STORED;
    case O_MONEY_SENT:
        // A connect that fails after SENT was noted takes the fact back to NOT_SENT.
        return to == O_MONEY_NOT_SENT || to == O_MONEY_NOT_TAKEN || to == O_MONEY_UNKNOWN ||
               to == O_MONEY_DECLINED || to == O_MONEY_APPROVED;
    case O_MONEY_NOT_TAKEN:
        return to == O_MONEY_SENT || to == O_MONEY_STANDIN_STORED;
    case O_MONEY_DECLINED:
        // Going back to SENT is how a request the server declined, or did not take, is sent once
        // more.
        return to == O_MONEY_SENT;
    case O_MONEY_APPROVED:
        // Straight to UNDO_REFUSED when the undo could not even be sent. UNDONE can be reached
        // through UNDO_SENT alone, so an undo has to be noted as sent before its answer is.
        return to == O_MONEY_UNDO_SENT || to == O_MONEY_UNDO_REFUSED;
    case O_MONEY_UNDONE:
        return to == O_MONEY_STANDIN_STORED;
    case O_MONEY_UNDO_SENT:
        // UNDO_SENT to itself is the void that follows a refused reversal.
        return to == O_MONEY_UNDO_SENT || to == O_MONEY_UNDONE || to == O_MONEY_UNDO_REFUSED ||
               to == O_MONEY_UNDO_UNKNOWN;
    case O_MONEY_STANDIN_STORED:
        // An approval that is stored locally leaves by removal, by being kept, by an upload the
        // server took, or by an upload whose answer is not known.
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

// The text for UNKNOWN is a format: its %s takes why the undo went unanswered. The one for STANDS
// has no placeholder and is used as it is.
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

// These words are part of the o_card_state value that o_money_receipt_view hands to the receipt,
// so changing one changes what the receipt reads.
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

// Turns the server's reply into an event, testing from the surest sign to the weakest: no
// key-value reply or no code is unreadable, then an approval, then a duplicate, then the codes
// that say the request was not taken; the rest is a decline. The difference between the last two
// matters because a standin may follow NOT_TAKEN but not DECLINED.
o_money_event_t o_money_read_answer(const Q_hash_dict_t *pairs, bool table, const char *processor) {
    if (table || pairs == nullptr || Q_hash_dict_count(pairs) == 0)
        return O_MONEY_EV_UNREADABLE;
    const char *code = Q_hash_dict_get(pairs, "code");
    if (Q_str_isempty(code))
        return O_MONEY_EV_UNREADABLE;
    if (Q_str_caseeq(code, "AUTH") || Q_str_caseeq(code, "SUCCESS"))
        return O_MONEY_EV_APPROVED;
    if (Q_str_caseeq(code, "DUPL"))
        return Q_str_isempty(Q_hash_dict_get(pairs, "ttid")) ? O_MONEY_EV_DUPLICATE_UNNAMED
                                                             : O_MONEY_EV_DUPLICATE;
    const char *msoft = Q_hash_dict_get(pairs, "msoft_code");
    // For this processor just CONN_MAXATTEMPTS means not taken. A reply DENY with the phard_code
    // RETRY is NOT_TAKEN from another processor and DECLINED from this one.
    if (Q_str_caseeq(processor, "spdh"))
        return Q_str_caseeq(msoft, "CONN_MAXATTEMPTS") ? O_MONEY_EV_NOT_TAKEN : O_MONEY_EV_DECLINED;
    const char *phard = Q_hash_dict_get(pairs, "phard_code");
    if (Q_str_caseeq(code, "TIMEOUT") || Q_str_caseeq(msoft, "CONN_MAXATTEMPTS") ||
        Q_str_caseeq(msoft, "CONN_MAXSENDS") || Q_str_caseeq(phard, "NOREPLY") ||
        Q_str_caseeq(phard, "RETRY") || Q_str_caseeq(phard, "SYSTEM_ERROR"))
        return O_MONEY_EV_NOT_TAKEN;
    return O_MONEY_EV_DECLINED;
}

// Builds the keys of the answer from the server's reply, on a copy, so the reply itself is left
// alone. The caller owns the dictionary and has to destroy it.
Q_hash_dict_t *o_money_approval_keys(o_txn_t *txn, const Q_hash_dict_t *answer) {
    Q_hash_dict_t *keys =
        answer != nullptr ? Q_hash_dict_duplicate(answer) : Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    // These keys of the reply do not go on into the answer.
    for (const char *k : {"tpk", "tak", "mac", "macdata", "icc"})
        Q_hash_dict_remove(keys, k);
    const char *food = txn->request != nullptr ? Q_hash_dict_get(txn->request, "o_foodamount") : nullptr;
    int64_t total = o_txn_calc_amount_num(txn);
    // A food card pays for the food part alone. With a total of 50.00 and an o_foodamount of
    // 30.00, a reply without an authamount gets 30.00, so the answer shows a partial approval; an
    // authamount the server gave is kept.
    if (txn->card_class == O_CLASS_EBT_FOOD) {
        Q_hash_dict_insert(keys, "o_wasfood", "yes");
        if (food != nullptr && Q_atofi100(food) < total && !Q_hash_dict_has(keys, "authamount"))
            Q_hash_dict_insert(keys, "authamount", food);
    } else if (food != nullptr) {
        // o_wasfood is written just when the request named a food amount; a plain sale gets no
        // such key.
        Q_hash_dict_insert(keys, "o_wasfood", "no");
    }
    const char *authamount = Q_hash_dict_get(keys, "authamount");
    if (authamount != nullptr && Q_atofi100(authamount) == total) {
        // Only a partial approval reports the amount it approved.
        Q_hash_dict_remove(keys, "authamount");
    }
    return keys;
}

// The way an event changes the record: target gives the new fact, o_money_transition_ok allows it
// or not, the details a later answer needs are kept, and then the fact and the log lines are
// written. What why holds depends on the event: mostly a reason, but the amount for STANDIN_STORED
// and the server's ttid for STANDIN_UPLOADED.
void o_money_note(o_txn_t *txn, o_money_event_t event, const char *why) {
    // Each change of the fact is also a point where writes from outside are found, close to where
    // they were made.
    o_money_seal_holds(txn, "a change of the fact");
    o_money_t &m = txn->money;
    o_money_fact_t from = m.fact;
    // An update concerns a payment made earlier, so its loss is logged but leaves this record's
    // fact as it is.
    if (event == O_MONEY_EV_UPDATE_UNANSWERED) {
        o_logging_log(O_LOG_INFO, txn->tranid, O_LOGID_TRAN, "MONEY %s: update of ttid %s => UNKNOWN (%s)",
                      oid(txn), req(txn, "ttid"), why != nullptr ? why : "");
        money_line(
            O_LOG_ERROR, txn,
            fmt("Outcome unknown: the update of ttid %s went to the Payment Server and no answer came (%s): "
                "look at the server's records before sending it again",
                req(txn, "ttid"), why != nullptr ? why : "") +
                found_by(txn));
        return;
    }
    int to_i = target(from, event);
    if (to_i < 0)
        return;
    auto to = static_cast<o_money_fact_t>(to_i);
    // A second SENT while the first is open is ignored, and sent_at keeps the first time. Without
    // this return it would count as an illegal change, since SENT has no move to itself.
    if (from == O_MONEY_SENT && to == O_MONEY_SENT)
        return;
    if (!o_money_transition_ok(from, to)) {
        if (from == O_MONEY_UNKNOWN || from == O_MONEY_UNDO_UNKNOWN) {
            // Unknown stays unknown: what comes after the send went
            // unanswered does not make it known.
            o_logging_log(O_LOG_WARN, txn->tranid, O_LOGID_TRAN, "MONEY %s: %s => %s refused (%s)", oid(txn),
                          o_money_fact_name(from), o_money_fact_name(to), why != nullptr ? why : "");
            return;
        }
        // A change the table does not have is a fault of the service: the
        // record no longer knows what the server holds, and the answer
        // says so.
        fault(txn, fmt("%s => %s (%s)", o_money_fact_name(from), o_money_fact_name(to),
                       why != nullptr ? why : ""));
        return;
    }
    // Keeps the code and text for an answer that may be built much later, when the event itself is
    // no longer at hand.
    switch (event) {
    case O_MONEY_EV_LINK_LOST:
        m.unknown_code = O_ERR_QUORVAN_CONNFAIL;
        m.unknown_text = why != nullptr ? why : "";
        break;
    case O_MONEY_EV_TIMED_OUT:
        m.unknown_code = O_ERR_QUORVAN_TIMEOUT;
        m.unknown_text = "Transaction timeout";
        break;
    case O_MONEY_EV_SENT:
        // found_by prints this time, so that the server's records can be searched for the request.
        m.sent_at = static_cast<int64_t>(time(nullptr));
        break;
    case O_MONEY_EV_DUPLICATE_UNNAMED:
        m.unknown_code = O_ERR_QUORVAN_DATA_MISMATCH;
        m.unknown_text =
            "Duplicate transaction naming no ttid: the Payment Server holds this request under a "
            "ttid it did not name: outcome unknown";
        // Lets o_money_answer put "DUPL" as the code word, which a lost answer does not get.
        m.unknown_dupl = true;
        break;
    case O_MONEY_EV_UNREADABLE:
    case O_MONEY_EV_DUPLICATE:
        // A duplicate that became an approval needs no unknown text; just an unreadable payment or
        // undo does.
        if (to == O_MONEY_UNKNOWN || to == O_MONEY_UNDO_UNKNOWN) {
            m.unknown_code = O_ERR_QUORVAN_DATA_MISMATCH;
            m.unknown_text = "Key value response not received";
        }
        break;
    case O_MONEY_EV_STANDIN_UNSETTLED:
        m.unknown_code = O_ERR_QUORVAN_TIMEOUT;
        m.unknown_text = why != nullptr ? why : "";
        break;
    case O_MONEY_EV_UNDO_UNANSWERED:
        // The code is chosen by the text of the reason: "Transaction timeout", in any letter case,
        // gives the time-out and everything else a lost connection. A caller that words a time-out
        // differently gets the wrong one of the two.
        m.unknown_code =
            Q_str_caseeq(why, "Transaction timeout") ? O_ERR_QUORVAN_TIMEOUT : O_ERR_QUORVAN_CONNFAIL;
        m.unknown_text = why != nullptr ? why : "";
        break;
    case O_MONEY_EV_UNDO_SENT:
        // Kept from the first undo alone. A void after a refused reversal comes from UNDO_SENT,
        // and by then the answer may already speak of the reversal.
        if (from == O_MONEY_APPROVED) {
            // What ended it: the answer as the flow left it, or, where the
            // flow never read the server's answer (a cancel came first), the
            // server's own words of the approval, never a text of a step
            // that says nothing of this payment's money.
            const bool read = m.answer_read || m.answer == nullptr;
            // undo_word and undo_text are what o_money_answer starts from when the undo fails, in
            // place of what the undo's own steps left in the result.
            m.undo_word = read ? txn->result_code : m.server_code;
            const Q_hash_dict_t *from_dict = read ? txn->result : m.answer.get();
            const char *v = from_dict != nullptr ? Q_hash_dict_get(from_dict, "verbiage") : nullptr;
            m.undo_text = v != nullptr ? v : "";
        }
        break;
    case O_MONEY_EV_STANDIN_UPLOADED:
        m.undo_word = txn->result_code;
        // The upload learnt the server's ttid: the one the standin is
        // settled by from now on.
        m.standin_id.clear();
        // The reason is the server's ttid here. It replaces the local id in the kept answer, so a
        // later void goes by the ttid the server knows.
        if (m.answer != nullptr && !Q_str_isempty(why))
            Q_hash_dict_insert(m.answer.get(), "ttid", why);
        break;
    case O_MONEY_EV_STANDIN_STORED:
        // The approval is the standin's own, by its local id: a reply of
        // the server that did not take the sale (its ttid, its words) is no
        // part of it.
        m.standin_id = txn->ttid;
        // The copy is taken from the result as it stands, and the local id from txn->ttid: both
        // have to be filled in before STANDIN_STORED is noted, or the kept approval lacks them.
        m.answer.reset(Q_hash_dict_duplicate(txn->result));
        if (m.answer == nullptr)
            m.answer.reset(Q_hash_dict_create(8, 75, Q_DICT_NOCASE));
        Q_hash_dict_insert(m.answer.get(), "ttid", txn->ttid.c_str());
        break;
    default:
        break;
    }
    if (from != to)
        log_change(txn, from, to, why);
    m.fact = to;
    write_money_line(txn, from, to, event, why);
}

// A money line with a format of the caller's, cut at 1023 characters; it changes nothing in the
// record.
void o_money_log(const o_txn_t *txn, uint32_t level, const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    money_line(level, txn, buf);
}

// Notes what ended the request; the first cause stays. A terminal failure is remembered even when
// it comes second: after a cancel the cause remains the cancel, yet o_money_device_failed answers
// true.
void o_money_end(o_txn_t *txn, o_money_cause_t cause) {
    o_money_t &m = txn->money;
    if (cause == O_CAUSE_TERMINAL)
        m.terminal_failed = true;
    if (m.cause != O_CAUSE_NONE || cause == O_CAUSE_NONE)
        return;
    m.cause = cause;
    o_logging_log(O_LOG_INFO, txn->tranid, O_LOGID_TRAN, "MONEY %s: ended by %s (%s)", oid(txn),
                  o_money_cause_name(cause), o_money_fact_name(m.fact));
}

// Maps the reason word of a reversal to a cause; an unknown word gives NONE, which o_money_end
// ignores. CLERKCANCEL and CUSTOMERCANCEL part ways here: the first is a cancel and is answered
// with the cause's word, the second is a refused signature and leaves the word to the flow.
o_money_cause_t o_money_cause_of_reason(const char *r) {
    if (Q_str_caseeq(r, "DEVICEFAILURE"))
        return O_CAUSE_TERMINAL;
    if (Q_str_caseeq(r, "CARDDECLINE"))
        return O_CAUSE_CARD_DECLINE;
    if (Q_str_caseeq(r, "CARDREMOVED"))
        return O_CAUSE_CARD_REMOVED;
    if (Q_str_caseeq(r, "MACFAILURE"))
        return O_CAUSE_MAC;
    if (Q_str_caseeq(r, "CUSTOMERCANCEL"))
        return O_CAUSE_SIGNATURE;
    if (Q_str_caseeq(r, "CLERKCANCEL"))
        return O_CAUSE_CANCEL;
    return O_CAUSE_NONE;
}

// The column does not matter, since the standin field is the same for all endings of a fact.
bool o_money_may_stand_in(const o_txn_t *txn) {
    return o_money_row(txn->money.fact, O_MONEY_END_NONE).standin;
}

// Tells whether there is an approval to take back, at the server or in local storage. It does not
// ask whether anything went wrong: without a cause it is true for an approval as well, so the
// caller decides first that the payment has failed.
bool o_money_must_undo(const o_txn_t *txn) {
    const o_money_t &m = txn->money;
    o_money_cause_t cause = m.cause;
    // A cancel may be marked on the transaction before it is noted as the cause; it counts from
    // the mark on.
    if (cause == O_CAUSE_NONE && txn->cancel_mark != O_CANCEL_NONE)
        cause = O_CAUSE_CANCEL;
    // A cancel does not take back a void or a passthrough the server took.
    if (m.no_undo && o_money_ending_of(cause) == O_MONEY_END_CANCEL)
        return false;
    return m.fact == O_MONEY_APPROVED || m.fact == O_MONEY_STANDIN_STORED;
}

// True once the answer is known to be lost. A request still in flight (SENT, UNDO_SENT) is not
// counted, although the table answers it the same way.
bool o_money_unknown(const o_txn_t *txn) {
    o_money_fact_t f = txn->money.fact;
    return f == O_MONEY_UNKNOWN || f == O_MONEY_UNDO_UNKNOWN;
}

// True for each fact but NOT_SENT, and so also for a standin stored without anything having been
// sent; a connect that failed makes it false again.
bool o_money_went_out(const o_txn_t *txn) {
    return txn->money.fact != O_MONEY_NOT_SENT;
}

bool o_money_not_taken(const o_txn_t *txn) {
    return txn->money.fact == O_MONEY_NOT_SENT || txn->money.fact == O_MONEY_NOT_TAKEN;
}

// What the terminal is told, read from the server's reply and not from the fact. A reply that is a
// table, or none at all, is unreadable and shows as declined.
int o_money_terminal_outcome(o_txn_t *txn) {
    const bool table = !txn->quorvan_raw.empty();
    const Q_hash_dict_t *pairs = table ? nullptr : txn->quorvan_response;
    if (o_money_read_answer(pairs, table, o_txn_get_merch_proc(txn, QC_cardtype_to_str(txn->card_type))) ==
        O_MONEY_EV_APPROVED)
        return O_OUTCOME_APPROVED;
    // Not approved: the terminal's text tells the server's own time-out
    // from the rest.
    const char *code = pairs != nullptr ? Q_hash_dict_get(pairs, "code") : nullptr;
    return Q_str_caseeq(code, "timeout") ? O_OUTCOME_TIMEOUT : O_OUTCOME_DECLINED;
}

bool o_money_undo_done(const o_txn_t *txn) {
    return txn->money.fact == O_MONEY_UNDONE || txn->money.fact == O_MONEY_STANDIN_REMOVED;
}

// Asks the mark as well as the cause, because a terminal that fails after another cause does not
// change the cause.
bool o_money_device_failed(const o_txn_t *txn) {
    return txn->money.terminal_failed || o_money_cause_fails_terminal(txn->money.cause);
}

namespace {

// The cause for the answer: the one noted, else the one the cancel mark stands for. The kind of
// mark is told apart here because a time-out is answered with O_ERR_TIMEOUT and a cancel with
// O_ERR_CANCELED.
o_money_cause_t cause_of(const o_txn_t *txn) {
    o_money_cause_t cause = txn->money.cause;
    if (cause == O_CAUSE_NONE && txn->cancel_mark != O_CANCEL_NONE)
        cause = txn->cancel_mark == O_CANCEL_TIMEOUT ? O_CAUSE_DIALOG_TIMEOUT : O_CAUSE_CANCEL;
    return cause;
}

// The row for the transaction as it stands now. Take a void the server declined and a clerk who
// cancelled: the cancel column would answer "Transaction canceled", but with no_undo set the
// column for no cause is used and the server's decline is given.
o_money_row_t row_of(const o_txn_t *txn) {
    const o_money_t &m = txn->money;
    o_money_ending_t ending = o_money_ending_of(cause_of(txn));
    // A request a cancel does not undo (a void, a passthrough) answers what
    // the server said of it.
    if (m.no_undo && ending == O_MONEY_END_CANCEL &&
        (m.fact == O_MONEY_APPROVED || m.fact == O_MONEY_DECLINED || m.fact == O_MONEY_NOT_TAKEN))
        ending = O_MONEY_END_NONE;
    return o_money_row(m.fact, ending);
}

/* A card payment (a sale on a terminal, a tab), whose answer the record
 * writes whole; a passthrough hands back what the server answered. */
bool card_payment(const o_txn_t *txn) {
    // Narrower than payment: neither a passthrough nor a request marked no_undo is included, so
    // o_money_answer leaves the ttid and auth of their replies in place.
    return !txn->money.no_undo &&
           (txn->action == O_ACTION_NONE || (txn->action & (O_ACTION_TXN_ANY | O_ACTION_TAB)) != 0);
}

/* An illegal change of the record: logged at ERROR, the fault handler
 * told, and the answer unknown from then on. */
void fault(o_txn_t *txn, const std::string &what) {
    o_money_t &m = txn->money;
    o_logging_log(O_LOG_ERROR, txn->tranid, O_LOGID_TRAN, "MONEY %s: illegal change %s", oid(txn),
                  what.c_str());
    // The first fault is the one the answer names; later ones are logged and handed to the handler
    // but do not replace its text.
    if (!m.fault) {
        m.fault = true;
        m.fault_text = what;
    }
    if (fault_handler != nullptr)
        fault_handler(what.c_str());
}

/* The answer the record built holds what its fact allows: nothing of an
 * undone approval, the ttid of one that stands as the server gave it, a
 * local id for a standin. */
void check_answer(o_txn_t *txn) {
    const o_money_t &m = txn->money;
    const Q_hash_dict_t *r = txn->result;
    const char *ttid = r != nullptr ? Q_hash_dict_get(r, "ttid") : nullptr;
    // The ttid of the approval as the record keeps it, to hold against the one the answer shows.
    const char *held = m.answer != nullptr ? Q_hash_dict_get(m.answer.get(), "ttid") : nullptr;
    std::string broken;
    switch (m.fact) {
    case O_MONEY_UNDONE:
    case O_MONEY_STANDIN_REMOVED:
        if (ttid != nullptr || Q_hash_dict_has(r, "auth"))
            broken = "an undone approval's keys in the answer";
        break;
    case O_MONEY_APPROVED:
        // With no ttid in the kept answer there is nothing to compare; otherwise the two must
        // match but for letter case.
        if (!Q_str_isempty(held) && !Q_str_caseeq(ttid, held))
            broken =
                fmt("the answer's ttid (%s) is not the approval's (%s)", ttid != nullptr ? ttid : "", held);
        break;
    case O_MONEY_STANDIN_STORED:
        // The local id of a standin begins with an O; a ttid that does not is one the server gave,
        // for something other than this standin.
        if (!Q_str_isempty(ttid) && ttid[0] != 'O' && ttid[0] != 'o')
            broken = fmt("a standin answered by the ttid %s, not its local id", ttid);
        break;
    default:
        break;
    }
    // Anything of a standin names its local id until an upload learnt the
    // server's ttid.
    const bool of_standin = m.fact == O_MONEY_STANDIN_STORED || m.fact == O_MONEY_UNDO_REFUSED ||
                            m.fact == O_MONEY_UNDO_UNKNOWN || m.fact == O_MONEY_UNDO_SENT;
    // The first finding stays. This test is stricter than the letter O: with the standin_id O12,
    // an answer that names O13 is broken too. An upload clears standin_id and so ends the test.
    if (broken.empty() && of_standin && !m.standin_id.empty() && !Q_str_isempty(ttid) &&
        !Q_str_caseeq(ttid, m.standin_id.c_str()))
        broken = fmt("a standin answered by the ttid %s, not its local id %s", ttid, m.standin_id.c_str());
    if (broken.empty())
        return;
    // Noted as a fault first, as answer_fault puts the fault's text into the answer it writes over
    // this one.
    fault(txn, fmt("%s: %s", o_money_fact_name(m.fact), broken.c_str()));
    answer_fault(txn);
}

/* The answer after an illegal change: whether the server holds an
 * approval is not known.  An approval's keys stay (to settle it by), never
 * a word computed from a fact the record no longer trusts. */
void answer_fault(o_txn_t *txn) {
    // Mostly nested in the writer of o_money_answer; the seal is then taken when that one ends.
    Writer writer(txn, "the unknown answer");
    o_money_t &m = txn->money;
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    // Copied just when it has a ttid, since without one the keys would claim an approval that
    // nobody could settle.
    if (m.answer != nullptr && Q_hash_dict_has(m.answer.get(), "ttid"))
        Q_hash_dict_copy_into(txn->result, m.answer.get());
    o_txn_set_result(
        txn, O_ERR_INTERNAL_ERROR,
        "Outcome unknown: the service lost track of what the Payment Server holds of this request "
        "(%s): look at the server's records before sending it again",
        m.fault_text.c_str());
    // Whether anything was reversed is no longer known either, so the answer does not say it was.
    txn->flow_flags &= ~kFlowReversed;
    if (!m.answered)
        money_line(
            O_LOG_ERROR, txn,
            fmt("Outcome unknown: the %s request (amount %s) ended in a fault of the money record (%s): "
                "look at the Payment Server's records",
                req(txn, "action"), req(txn, "amount"), m.fault_text.c_str()) +
                found_by(txn));
    m.answered = true;
}

} // namespace

// Returns the handler that was set before, so a caller can put it back; NULL turns the calls off.
o_money_fault_handler_t o_money_set_fault_handler(o_money_fault_handler_t handler) {
    o_money_fault_handler_t before = fault_handler;
    fault_handler = handler;
    return before;
}

// True when the answer will be the cause's word and nothing else. A cancel whose undo was refused
// gives false: its answer also carries the keys of the approval that stands.
bool o_money_cause_answers(const o_txn_t *txn) {
    o_money_row_t row = row_of(txn);
    return row.word == O_MONEY_WORD_CAUSE && !row.keys;
}

// Writes the final answer from the row of the fact and the ending, in this order: take the
// server's answer if the flow never did, choose code and text, put the approval's keys in or take
// them out, add the clause, then set the code word and the reversed mark, and check the outcome.
// It may run again on the same transaction.
void o_money_answer(o_txn_t *txn) {
    Writer writer(txn, "the finisher");
    o_money_t &m = txn->money;
    o_money_cause_t cause = cause_of(txn);
    // Words that are not about money pass through; so does a table the
    // server's answer hands back as it is.
    if ((m.fact == O_MONEY_NOT_SENT && cause == O_CAUSE_NONE) || !txn->result_csv.empty())
        return;
    if (m.fault) {
        answer_fault(txn);
        return;
    }
    o_money_row_t row = row_of(txn);
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);

    // An answer the flow never read (a cause came first) is the server's.
    bool server_fact =
        m.fact == O_MONEY_APPROVED || m.fact == O_MONEY_DECLINED || m.fact == O_MONEY_NOT_TAKEN;
    // Example: the server approved while a cancel came in, too late to undo it. The row says FLOW,
    // but the flow never read the reply, so the result is filled from the kept answer and its
    // code, not from whatever the cancel left there.
    if (server_fact && cause != O_CAUSE_NONE && row.word == O_MONEY_WORD_FLOW && !m.answer_read &&
        m.answer != nullptr) {
        Q_hash_dict_copy_into(txn->result, m.answer.get());
        o_txn_set_result_dict(txn, m.server_code, nullptr);
    }

    bool undo =
        m.fact == O_MONEY_UNDO_REFUSED || m.fact == O_MONEY_UNDO_UNKNOWN || m.fact == O_MONEY_UNDO_SENT;
    int code = txn->result_code;
    const char *v = Q_hash_dict_get(txn->result, "verbiage");
    const bool had_text = v != nullptr;
    // Copied now, because the key is rewritten further down and the comparison there needs the old
    // text.
    const std::string old_text = had_text ? v : "";
    std::string text = old_text;
    if (undo) {
        // An undo that failed is answered with what ended the payment, as kept when the undo
        // began. Starting from there, and not from the text in the result, also keeps a second
        // call from appending the clause twice.
        code = m.undo_word != 0 ? m.undo_word : code;
        text = m.undo_text;
    }
    if (row.word == O_MONEY_WORD_CAUSE) {
        bool timeout = cause == O_CAUSE_DIALOG_TIMEOUT;
        // The kind of cause picks the code, 27 or 26; a text of its own in cause_text changes the
        // wording alone.
        code = timeout ? O_ERR_TIMEOUT : O_ERR_CANCELED;
        text = !m.cause_text.empty() ? m.cause_text
               : timeout             ? "Transaction timeout"
                                     : "Transaction canceled";
    }
    // A request still in flight when it is answered has had no event that set the code, so it is
    // answered as a time-out.
    if ((row.word == O_MONEY_WORD_UNKNOWN || row.clause == O_MONEY_CLAUSE_UNKNOWN) && m.unknown_code == 0) {
        m.unknown_code = O_ERR_QUORVAN_TIMEOUT;
        m.unknown_text = "Transaction timeout";
    }
    if (row.keys && undo && m.answer != nullptr) {
        // The approval's keys, as the server gave them, whatever the undo
        // or a cancel left of them.
        Q_hash_dict_copy_into(txn->result, m.answer.get());
    }
    // Applies to the rows with the cause's or the unknown word and to undone approvals. A decline
    // in the flow's own words goes to the next branch, which leaves the receipt's codes.
    if (!row.keys && (row.word != O_MONEY_WORD_FLOW || row.reversed)) {
        // The answer claims nothing of an approval: an undone one leaves
        // neither its ttid nor the server's words of it.
        for (const char *k : money_keys)
            Q_hash_dict_remove(txn->result, k);
        if (row.reversed) {
            for (const char *k : approval_words)
                Q_hash_dict_remove(txn->result, k);
        }
    } else if (!row.keys && card_payment(txn)) {
        // The server's own answer, but no approval: no auth, no ttid to
        // settle by (the rest of it, the receipt's codes, stays).
        Q_hash_dict_remove(txn->result, "auth");
        Q_hash_dict_remove(txn->result, "ttid");
    }
    // Tested before the plain unknown word, since the rows with this clause have that word too and
    // would lose their text. With "Card declined" kept and a time-out on the undo the text is
    // "Card declined; the reversal went unanswered (Transaction timeout): whether the approval
    // stands is unknown", code 15.
    if (row.clause == O_MONEY_CLAUSE_UNKNOWN) {
        std::string clause = fmt(o_money_clause_text(row.clause), m.unknown_text.c_str());
        text = text.empty() ? clause : text + "; " + clause;
        code = m.unknown_code;
    } else if (row.clause == O_MONEY_CLAUSE_STANDS) {
        // The code stays that of what ended the payment. A cancel whose undo was refused gives
        // code 26 and "Transaction canceled; the approval was NOT reversed: it stands".
        std::string clause = o_money_clause_text(row.clause);
        text = text.empty() ? clause : text + "; " + clause;
    } else if (row.word == O_MONEY_WORD_UNKNOWN) {
        code = m.unknown_code;
        text = m.unknown_text;
    }
    // Left alone when nothing changed. A result without a verbiage gets one even if the text is
    // empty, and an answer that got the approval's keys back is set again because the copy brought
    // the server's verbiage with it.
    if (code != txn->result_code || !had_text || text != old_text || (row.keys && undo))
        o_txn_set_result(txn, code, "%s", text.c_str());
    // Comes after o_txn_set_result so that the row's word is the one that stays.
    if (row.code != nullptr)
        Q_hash_dict_insert(txn->result, "code", row.code);
    bool unknown_word = row.word == O_MONEY_WORD_UNKNOWN || row.clause == O_MONEY_CLAUSE_UNKNOWN;
    // The code word of an unknown outcome: "timeout" for a time-out, "DUPL" for a duplicate
    // without a ttid. A lost connection gets neither.
    if (code == O_ERR_QUORVAN_TIMEOUT && unknown_word)
        Q_hash_dict_insert(txn->result, "code", "timeout");
    else if (m.unknown_dupl && row.word == O_MONEY_WORD_UNKNOWN)
        Q_hash_dict_insert(txn->result, "code", "DUPL");
    if (row.reversed)
        txn->flow_flags |= kFlowReversed;
    // Logged with the first answer alone; answering again rewrites the result without a second
    // line.
    if (!m.answered && unknown_word) {
        const char *word = o_errcode_from_enum(code);
        o_logging_log(O_LOG_INFO, txn->tranid, O_LOGID_TRAN, "MONEY %s: answered %s (%s, ended by %s)",
                      oid(txn), word != nullptr ? word : "?", o_money_fact_name(m.fact),
                      o_money_cause_name(cause));
    }
    m.answered = true;
    // Last, because it judges the finished answer, and may replace it with the unknown one.
    check_answer(txn);
}

// True for an approval at the server; a stored standin does not count.
bool o_money_holds_approval(const o_txn_t *txn) {
    return txn->money.fact == O_MONEY_APPROVED;
}

// The state of the card and, unless it was not charged, the id to settle it by. After a fault the
// state is unknown whatever the fact says.
o_money_card_state_t o_money_card(const o_txn_t *txn) {
    const o_money_t &m = txn->money;
    o_money_card_state_t st;
    st.card = m.fault ? O_MONEY_CARD_UNKNOWN : row_of(txn).card;
    if (st.card == O_MONEY_CARD_NOT_CHARGED)
        return st;
    const char *held = m.answer != nullptr ? Q_hash_dict_get(m.answer.get(), "ttid") : nullptr;
    const char *answered = txn->result != nullptr ? Q_hash_dict_get(txn->result, "ttid") : nullptr;
    // The local id comes first as long as a standin has one, then the ttid of the kept approval,
    // then the one in the answer. The last is not used for SENT and UNKNOWN, where no reply has
    // tied a ttid to this payment.
    if (!m.standin_id.empty())
        st.settle_id = m.standin_id;
    else if (!Q_str_isempty(held))
        st.settle_id = held;
    else if (m.fact != O_MONEY_UNKNOWN && m.fact != O_MONEY_SENT && !Q_str_isempty(answered))
        st.settle_id = answered;
    return st;
}

void o_money_receipt_view(const o_txn_t *txn, Q_hash_dict_t *input) {
    // Only the record says what the card state is.
    Q_hash_dict_remove(input, "o_card_state");
    if (!payment(txn))
        return;
    // When the answer's code no longer says AUTH although the server holds the approval, the
    // receipt learns it from orig_code.
    if (o_money_holds_approval(txn) && !Q_str_caseeq(Q_hash_dict_get(input, "code"), "AUTH"))
        Q_hash_dict_insert(input, "orig_code", "AUTH");
    o_money_card_state_t st = o_money_card(txn);
    // The form is state, semicolon, id: "charged;1234", or "not charged;" with nothing after the
    // semicolon.
    std::string v = std::string(o_money_card_name(st.card)) + ";" + st.settle_id;
    Q_hash_dict_insert(input, "o_card_state", v.c_str());
}

// Called when the flow sets a code of its own: a failing code must not stand beside the word AUTH,
// which is turned into DENY. Other words stay.
void o_money_word_given(o_txn_t *txn, int code) {
    Writer writer(txn, "a word given");
    if (code != O_ERR_SUCCESS && Q_str_caseeq(Q_hash_dict_get(txn->result, "code"), "AUTH"))
        Q_hash_dict_insert(txn->result, "code", "DENY");
}

// Writes the words for a request that did not reach the server. The fact is not touched; it has to
// be noted separately.
void o_money_not_sent_answer(o_txn_t *txn, const char *format, ...) {
    Writer writer(txn, "not sent");
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    o_txn_set_result(txn, O_ERR_QUORVAN_CONNFAIL, "%s", text);
}

// Takes over the dictionary: the old result is destroyed and the new one belongs to the
// transaction, so the caller must not destroy it or pass in the current result.
void o_money_put_result(o_txn_t *txn, Q_hash_dict_t *result) {
    Writer writer(txn, "a result put back");
    Q_hash_dict_destroy(txn->result);
    txn->result = result;
}

void o_money_card_refused(o_txn_t *txn, const char *server_code) {
    Writer writer(txn, "a card refused");
    Q_hash_dict_insert(txn->result, "code", "DENY");
    // INT_SUCCESS says nothing about why the card was refused, so it is not put into the answer.
    if (!Q_str_isempty(server_code) && strcmp(server_code, "INT_SUCCESS") != 0)
        Q_hash_dict_insert(txn->result, "msoft_code", server_code);
}

// Sets the code word whatever was there; o_money_default_code is the one that respects an existing
// word.
void o_money_answer_code(o_txn_t *txn, const char *code) {
    Writer writer(txn, "the answer's code");
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(txn->result, "code", code);
}

void o_money_default_code(o_txn_t *txn, const char *code) {
    Writer writer(txn, "the answer's code");
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    if (!Q_hash_dict_has(txn->result, "code"))
        Q_hash_dict_insert(txn->result, "code", code);
}

void o_money_receipt_codes(o_txn_t *txn) {
    if (txn->quorvan_response == nullptr || txn->result == nullptr)
        return;
    // Needed because two of the receipt codes, rcpt_resp_code and rcpt_issuer_resp_code, are
    // sealed keys. The other rcpt_ keys could be written without it.
    Writer writer(txn, "the receipt's codes");
    size_t n = Q_hash_dict_count(txn->quorvan_response);
    for (size_t i = 0; i < n; ++i) {
        const char *k = Q_hash_dict_key_at(txn->quorvan_response, i);
        const char *v = Q_hash_dict_value_at(txn->quorvan_response, i);
        // An empty code in the reply does not wipe one the answer already has.
        if (Q_str_startswith(k, "rcpt_") && !Q_str_isempty(v))
            Q_hash_dict_insert(txn->result, k, v);
    }
}

// Replaces the whole result with the server's answer as the flow read it. With read false the
// result is left empty and the code unset, for the caller to fill.
void o_money_take_answer(o_txn_t *txn, int code, const char *verbiage, bool read) {
    Writer writer(txn, "the server's answer");
    Q_hash_dict_t *keys = read ? o_money_approval_keys(txn, txn->quorvan_response) : nullptr;
    // From here on the result speaks for the server: o_money_answer no longer copies the kept
    // answer over it, and an undo takes its words from it.
    txn->money.answer_read = true;
    Q_hash_dict_destroy(txn->result);
    txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    if (keys == nullptr)
        return;
    if (verbiage != nullptr)
        Q_hash_dict_insert(keys, "verbiage", verbiage);
    o_txn_set_result_dict(txn, code, keys);
    Q_hash_dict_destroy(keys);
}

// A passthrough gives back what the server said, without the filter of o_money_approval_keys.
void o_money_take_passthrough_answer(o_txn_t *txn, int code) {
    Writer writer(txn, "a passthrough's answer");
    if (!txn->quorvan_raw.empty()) {
        o_txn_set_result_cvs(txn, 1, txn->quorvan_raw.c_str());
        // An empty quorvan_raw is how o_money_terminal_outcome knows that the reply was no table,
        // so that has to be asked before this point.
        txn->quorvan_raw.clear();
        return;
    }
    o_money_take_reply(txn, code);
    txn->money.answer_read = true;
    // A reply that left the outcome unknown is answered at once, in place of the server's words
    // just taken.
    if (o_money_unknown(txn))
        o_money_answer(txn);
}

void o_money_undone_answer(o_txn_t *txn) {
    Writer writer(txn, "an undone answer");
    for (const char *k : money_keys) {
        // Unlike the answer o_money_answer builds for an undone approval, this one keeps its ttid.
        if (strcmp(k, "ttid") != 0)
            Q_hash_dict_remove(txn->result, k);
    }
    Q_hash_dict_insert(txn->result, "code", "DENY");
    Q_hash_dict_insert(txn->result, "verbiage", "DECLINE");
}

void o_money_standin_void_answer(o_txn_t *txn, const char *how, const char *voided_ttid) {
    Writer writer(txn, "a standin's void");
    // Both keys are sealed, so a void of a standin has to report them through the record.
    Q_hash_dict_insert(txn->result, "o_standin_void", how);
    if (voided_ttid != nullptr)
        Q_hash_dict_insert(txn->result, "o_voided_ttid", voided_ttid);
}

// The reply goes in as it came; with no reply the answer is the code alone.
void o_money_take_reply(o_txn_t *txn, int code) {
    Writer writer(txn, "the server's reply");
    if (txn->quorvan_response != nullptr)
        o_txn_set_result_dict(txn, code, txn->quorvan_response);
    else
        o_txn_set_result(txn, code, nullptr);
}

// Puts back an answer the caller kept, with its code; with none kept the current one stays.
void o_money_restore_answer(o_txn_t *txn, int code, const Q_hash_dict_t *kept) {
    Writer writer(txn, "a kept answer");
    if (kept != nullptr)
        o_txn_set_result_dict(txn, code, kept);
}

void o_money_answer_ttid(o_txn_t *txn, const char *ttid) {
    Writer writer(txn, "the answer's ttid");
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    if (!Q_str_isempty(ttid))
        Q_hash_dict_insert(txn->result, "ttid", ttid);
}

void o_money_drop_reply(o_txn_t *txn) {
    Writer writer(txn, "a reply dropped");
    if (txn->quorvan_response == nullptr || txn->result == nullptr)
        return;
    // Removes each key the reply names, whatever value the answer now has for it. Counting from
    // the end with i - 1 keeps the unsigned index from running below 0.
    for (size_t i = Q_hash_dict_count(txn->quorvan_response); i > 0; --i)
        Q_hash_dict_remove(txn->result, Q_hash_dict_key_at(txn->quorvan_response, i - 1));
}

void o_money_tab_spent_answer(o_txn_t *txn) {
    Writer writer(txn, "a spent tab");
    const char *v = txn->result != nullptr ? Q_hash_dict_get(txn->result, "verbiage") : nullptr;
    // Adds the note to the text already there, parted by "; ", and keeps the code.
    o_txn_set_result(txn, txn->result_code, "%s%s%s", v != nullptr ? v : "", v != nullptr ? "; " : "",
                     O_TAB_SPENT_TEXT);
}

// Makes the answer of an approval given locally; the two processor codes are UNKNOWN since no
// server gave any. It does not change the fact: STANDIN_STORED copies the result when it is noted,
// so this has to run before that for the kept approval to hold the auth.
void o_money_standin_approved(o_txn_t *txn, const char *auth, const char *text) {
    Writer writer(txn, "a standin approved");
    Q_hash_dict_insert(txn->result, "auth", auth);
    Q_hash_dict_insert(txn->result, "code", "AUTH");
    Q_hash_dict_insert(txn->result, "phard_code", "UNKNOWN");
    Q_hash_dict_insert(txn->result, "msoft_code", "UNKNOWN");
    Q_hash_dict_insert(txn->result, "o_standin", "yes");
    o_txn_set_result(txn, O_ERR_SUCCESS, "%s", text);
}

// o_standin is "yes" here too: it says that a standin was tried, and the code tells that it
// failed.
void o_money_standin_declined(o_txn_t *txn, const char *why) {
    Writer writer(txn, "a standin declined");
    Q_hash_dict_insert(txn->result, "o_standin", "yes");
    o_txn_set_result(txn, O_ERR_QUORVAN_CONNFAIL, "Cannot approve standin: %s", why);
}

void o_money_standin_unavailable(o_txn_t *txn) {
    Writer writer(txn, "standin unavailable");
    // Code and text stay as they are, so the answer still tells why the server was not reached.
    Q_hash_dict_insert(txn->result, "o_standin", "not_initialized");
}

// Takes the record back for another round of the same transaction. The fact is set directly, since
// no event leads from facts such as UNKNOWN to NOT_SENT. A field added to the record has to be
// cleared here as well, or it carries over into the next payment.
void o_money_reset(o_txn_t *txn) {
    o_money_t &m = txn->money;
    m.fact = O_MONEY_NOT_SENT;
    m.cause = O_CAUSE_NONE;
    m.terminal_failed = false;
    m.answer_read = false;
    m.unknown_code = 0;
    m.unknown_text.clear();
    m.unknown_dupl = false;
    m.sent_at = 0;
    m.server_code = 0;
    m.answer.reset();
    m.standin_id.clear();
    m.undo_word = 0;
    m.undo_text.clear();
    m.cause_text.clear();
    m.no_undo = false;
    m.answered = false;
    m.fault = false;
    m.fault_text.clear();
    // What the last round's answer holds was the record's own.
    m.seal = payment(txn) ? seal_of(txn) : std::string();
}
