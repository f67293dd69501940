/* The fact changes of the money record and its money log: the only
 * writer of either. */
#include "core/txn_money.h"
#include "core/txn_money_internal.h"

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

using namespace o_money_in;

int target(o_money_fact_t from, o_money_event_t ev) {
    if (from == O_MONEY_UNDO_SENT) {
        // The answer to an undo: taken, or not readable.  A DUPL says the
        // server holds a request like it, and no more: naming no ttid, the
        // undo may be the one it holds; naming one, that ttid may be the
        // undo's or the sale's (the undo carries the sale's keys).  Either
        // way the undo may have been taken: unknown, never a refusal.  A
        // refusal leaves it to the flow: a void follows a refused reversal,
        // and a refused void is O_MONEY_EV_UNDO_REFUSED.
        switch (ev) {
        case O_MONEY_EV_APPROVED:
            return O_MONEY_UNDONE;
        case O_MONEY_EV_UNREADABLE:
        case O_MONEY_EV_DUPLICATE:
        case O_MONEY_EV_DUPLICATE_UNNAMED:
            return O_MONEY_UNDO_UNKNOWN;
        case O_MONEY_EV_DECLINED:
        case O_MONEY_EV_NOT_TAKEN:
            return -1;
        default:
            break;
        }
    }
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
    case O_MONEY_EV_DUPLICATE:
        return O_MONEY_APPROVED;
    case O_MONEY_EV_DECLINED:
        return O_MONEY_DECLINED;
    case O_MONEY_EV_DUPLICATE_UNNAMED:
        return O_MONEY_UNKNOWN;
    case O_MONEY_EV_NOT_TAKEN:
        return O_MONEY_NOT_TAKEN;
    case O_MONEY_EV_UNDO_SENT:
        return O_MONEY_UNDO_SENT;
    case O_MONEY_EV_UNDO_NOT_SENT:
    case O_MONEY_EV_UNDO_REFUSED:
    case O_MONEY_EV_STANDIN_KEPT:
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
        return O_MONEY_APPROVED;
    default:
        (void)from;
        return -1;
    }
}

std::string resp_ttid(const o_txn_t *txn) {
    const char *v =
        txn->quorvan_response != nullptr ? Q_hash_dict_get(txn->quorvan_response, "ttid") : nullptr;
    return v != nullptr ? v : "";
}

/* What an unknown outcome is settled by, as its money line says it: the
 * charge an undo undoes, the ttid an unreadable answer named, else the
 * server's records. */
std::string settle_hint(const o_txn_t *txn, const std::string &undone) {
    if (!undone.empty())
        return fmt("it undoes ttid %s, which may still be charged: look at the server's records and settle "
                   "it by that ttid before sending it again",
                   undone.c_str());
    if (!txn->money.unknown_ttid.empty())
        return fmt("the answer named ttid %s, approving nothing: look at the server's records and settle it "
                   "by that ttid before sending it again",
                   txn->money.unknown_ttid.c_str());
    return "look at the server's records before sending it again";
}

/* The money log's line of a change, written as the record changes. */
bool stored_row_change(const o_txn_t *txn) {
    return (txn->stored_action & (O_STORED_VOID | O_STORED_UPDATE)) != 0 &&
           (txn->action & (O_ACTION_PASSTHROUGH | O_ACTION_PASSTHROUGHMAC)) != 0;
}

void write_money_line(o_txn_t *txn, o_money_fact_t from, o_money_fact_t to, o_money_event_t ev,
                      const char *why) {
    // A stored row's void or update: the row's record writes its line,
    // naming the row and the ttid it went out by.
    if (stored_row_change(txn))
        return;
    const char *w = why != nullptr ? why : "";
    const std::string &ttid = txn->reversing_ttid.empty() ? txn->ttid : txn->reversing_ttid;
    const char *reason = txn->reversal_reason.empty() ? "none" : txn->reversal_reason.c_str();
    const std::string undone = o_money_undone_ttid(txn);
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
        if (ev == O_MONEY_EV_DUPLICATE) {
            // An undo's duplicate (see o_money_note).
            money_line(
                O_LOG_ERROR, txn,
                fmt("Outcome unknown: the %s request of ttid %s is one the Payment Server says it "
                    "already holds as ttid %s (DUPL): whether that is this %s or the charge it undoes "
                    "is unknown",
                    req(txn, "action"), undone.c_str(), resp_ttid(txn).c_str(), req(txn, "action")) +
                    fmt(": ttid %s may still be charged; look at the server's records before sending it "
                        "again",
                        undone.c_str()) +
                    found_by(txn));
            break;
        }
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
                   fmt("Outcome unknown: the %s request (amount %s) went to the Payment Server and %s (%s): ",
                       req(txn, "action"), req(txn, "amount"),
                       ev == O_MONEY_EV_UNREADABLE ? "its answer could not be read" : "no answer came", w) +
                       settle_hint(txn, undone) + found_by(txn));
        break;
    case O_MONEY_UNDONE:
        money_line(O_LOG_INFO, txn, fmt("Approval of ttid %s reversed (reason %s)", ttid.c_str(), reason));
        break;
    case O_MONEY_UNDO_REFUSED:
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
        {
            std::string said;
            if (ev == O_MONEY_EV_UNDO_UNANSWERED)
                said = std::string("went unanswered (") + w;
            else if (ev == O_MONEY_EV_DUPLICATE || ev == O_MONEY_EV_DUPLICATE_UNNAMED)
                said = "was answered " + txn->money.unknown_text + " (" + w;
            else
                said = std::string("went unanswered (its answer could not be read: ") + w;
            money_line(O_LOG_ERROR, txn,
                       fmt("Reversal of ttid %s %s, reason %s): whether the approval stands is unknown; void "
                           "ttid %s "
                           "to settle it",
                           ttid.c_str(), said.c_str(), reason, ttid.c_str()) +
                           found_by(txn));
            break;
        }
    case O_MONEY_STANDIN_STORED:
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

void log_change(o_txn_t *txn, o_money_fact_t from, o_money_fact_t to, const char *why) {
    o_logging_log(O_LOG_INFO, txn->tranid, O_LOGID_TRAN, "MONEY %s: %s => %s (%s)", oid(txn),
                  o_money_fact_name(from), o_money_fact_name(to), why != nullptr ? why : "");
}

} // namespace

namespace o_money_in {

const char *req(const o_txn_t *txn, const char *key) {
    const char *v = txn->quorvan_request != nullptr ? Q_hash_dict_get(txn->quorvan_request, key) : nullptr;
    if (Q_str_isempty(v) && txn->request != nullptr)
        v = Q_hash_dict_get(txn->request, key);
    return v != nullptr ? v : "";
}

const char *oid(const o_txn_t *txn) {
    return txn->o_id.empty() ? "-" : txn->o_id.c_str();
}

void money_line(uint32_t level, const o_txn_t *txn, const std::string &text) {
    o_logging_money(level, txn->tranid, O_LOGID_TRAN, "o_id %s: %s", oid(txn), text.c_str());
}

std::string fmt(const char *format, const char *a, const char *b, const char *c, const char *d) {
    char buf[1024];
    snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

/* What the payment server's records find a request by: its e_id,
 * ordernum, amount and the time it was sent (UTC). */
std::string found_by(const o_txn_t *txn) {
    char sent[40] = "-";
    if (txn->money.sent_at > 0) {
        time_t t = static_cast<time_t>(txn->money.sent_at);
        struct tm tm {};
        gmtime_r(&t, &tm);
        strftime(sent, sizeof sent, "%Y-%m-%dT%H:%M:%SZ", &tm);
    }
    auto or_dash = [](const char *v) { return Q_str_isempty(v) ? "-" : v; };
    // A stored card's e_id is a wrapped key: its head finds it among the
    // day's requests, as a tab's close mark names it.
    std::string e_id = or_dash(req(txn, "e_id"));
    if (e_id.size() > O_TAB_MARK_E_ID_CHARS)
        e_id = e_id.substr(0, O_TAB_MARK_E_ID_CHARS) + "...";
    std::string by = fmt(" (the server's records find it by e_id %s, ordernum %s, amount %s, sent %s",
                         e_id.c_str(), or_dash(req(txn, "ordernum")), or_dash(req(txn, "amount")), sent);
    if (txn->action == O_ACTION_TAB) {
        // A tab's close names the tab it closes: a void of the tab does not
        // settle what the close did.
        const char *tab = !Q_str_isempty(req(txn, "o_ttid")) ? req(txn, "o_ttid") : req(txn, "ttid");
        by += std::string("; tab ") + or_dash(tab);
    }
    return by + ")";
}

/* The ttid the server's answer names. */

void (*fault_handler)(const char *what) = nullptr;

o_money_cause_t cause_of(const o_txn_t *txn) {
    o_money_cause_t cause = txn->money.cause;
    if (cause == O_CAUSE_NONE && txn->cancel_mark != O_CANCEL_NONE)
        cause = txn->cancel_mark == O_CANCEL_TIMEOUT ? O_CAUSE_DIALOG_TIMEOUT : O_CAUSE_CANCEL;
    return cause;
}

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
    return !txn->money.no_undo &&
           (txn->action == O_ACTION_NONE || (txn->action & (O_ACTION_TXN_ANY | O_ACTION_TAB)) != 0);
}

/* An illegal change of the record: logged at ERROR, the fault handler
 * told, and the answer unknown from then on. */
void fault(o_txn_t *txn, const std::string &what) {
    o_money_t &m = txn->money;
    o_logging_log(O_LOG_ERROR, txn->tranid, O_LOGID_TRAN, "MONEY %s: illegal change %s", oid(txn),
                  what.c_str());
    if (!m.fault) {
        m.fault = true;
        m.fault_text = what;
    }
    if (fault_handler != nullptr)
        fault_handler(what.c_str());
}

} // namespace o_money_in

using namespace o_money_in;

void o_money_note(o_txn_t *txn, o_money_event_t event, const char *why) {
    o_money_t &m = txn->money;
    o_money_fact_t from = m.fact;
    if (event == O_MONEY_EV_UPDATE_UNANSWERED) {
        o_logging_log(O_LOG_INFO, txn->tranid, O_LOGID_TRAN, "MONEY %s: update of ttid %s => UNKNOWN (%s)",
                      oid(txn), req(txn, "ttid"), why != nullptr ? why : "");
        if (stored_row_change(txn))
            return;
        money_line(
            O_LOG_ERROR, txn,
            fmt("Outcome unknown: the update of ttid %s went to the Payment Server and no answer came (%s): "
                "look at the server's records before sending it again",
                req(txn, "ttid"), why != nullptr ? why : "") +
                found_by(txn));
        return;
    }
    int to_i = target(from, event);
    // A DUPL naming a ttid, to a request that undoes a charge: an undo
    // carries its sale's keys, so the ttid may be the undo's or the sale's.
    const bool undo_dupl =
        event == O_MONEY_EV_DUPLICATE && from == O_MONEY_SENT && !o_money_undone_ttid(txn).empty();
    if (undo_dupl)
        to_i = O_MONEY_UNKNOWN;
    if (to_i < 0)
        return;
    auto to = static_cast<o_money_fact_t>(to_i);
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
        m.sent_at = static_cast<int64_t>(time(nullptr));
        break;
    case O_MONEY_EV_DUPLICATE_UNNAMED:
        m.unknown_code = O_ERR_QUORVAN_DATA_MISMATCH;
        if (to == O_MONEY_UNDO_UNKNOWN) {
            // The answer stays the approval's (its code, auth and ttid):
            // the DUPL is the undo's, not the sale's.
            m.unknown_text =
                "DUPL naming no ttid: the Payment Server holds a request like it under a ttid it "
                "did not name";
            break;
        }
        m.unknown_text =
            "Duplicate transaction naming no ttid: the Payment Server holds this request under a "
            "ttid it did not name: outcome unknown";
        m.unknown_dupl = true;
        break;
    case O_MONEY_EV_DUPLICATE:
        if (undo_dupl) {
            m.unknown_code = O_ERR_QUORVAN_DATA_MISMATCH;
            m.unknown_text = "Duplicate transaction: the Payment Server holds a request like this " +
                             std::string(req(txn, "action")) + " as ttid " + resp_ttid(txn) +
                             ", this request or the charge it undoes: outcome unknown";
            m.unknown_dupl = true;
        } else if (to == O_MONEY_UNDO_UNKNOWN) {
            m.unknown_code = O_ERR_QUORVAN_DATA_MISMATCH;
            m.unknown_text = "DUPL naming ttid " + resp_ttid(txn) +
                             ": the Payment Server holds a request like it, this one or the sale it undoes";
        }
        break;
    case O_MONEY_EV_UNREADABLE:
        if (to == O_MONEY_UNKNOWN && txn->quorvan_raw.empty())
            m.unknown_ttid = resp_ttid(txn);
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
        m.unknown_code =
            Q_str_caseeq(why, "Transaction timeout") ? O_ERR_QUORVAN_TIMEOUT : O_ERR_QUORVAN_CONNFAIL;
        m.unknown_text = why != nullptr ? why : "";
        break;
    case O_MONEY_EV_UNDO_SENT:
        if (from == O_MONEY_APPROVED) {
            // What ended it: the answer as the flow left it, or, where the
            // flow never read the server's answer (a cancel came first), the
            // server's own words of the approval, never a text of a step
            // that says nothing of this payment's money.
            const bool read = m.answer_read || m.answer == nullptr;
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
        if (m.answer != nullptr && !Q_str_isempty(why))
            Q_hash_dict_insert(m.answer.get(), "ttid", why);
        break;
    case O_MONEY_EV_STANDIN_STORED:
        // The approval is the standin's own, by its local id: a reply of
        // the server that did not take the sale (its ttid, its words) is no
        // part of it.
        m.standin_id = txn->ttid;
        m.answer.reset(o_money_result_image(txn));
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

std::string o_money_undone_ttid(const o_txn_t *txn) {
    // The record's own undo of an approval is not the request's: its fact
    // says what it did.
    if (!txn->reversing_ttid.empty() || !o_money_payment(txn))
        return {};
    switch (txn->money.fact) {
    case O_MONEY_NOT_SENT:
    case O_MONEY_SENT:
    case O_MONEY_NOT_TAKEN:
    case O_MONEY_UNKNOWN:
    case O_MONEY_DECLINED:
    case O_MONEY_APPROVED:
        break;
    default:
        return {};
    }
    const char *action = req(txn, "action");
    if (!Q_str_caseeq(action, "void") && !Q_str_caseeq(action, "reversal"))
        return {};
    return req(txn, "ttid");
}

void o_money_other_unknown(o_txn_t *txn, const char *id) {
    txn->money.other_unknown = !Q_str_isempty(id) ? id : "-";
}

void o_money_log(const o_txn_t *txn, uint32_t level, const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    money_line(level, txn, buf);
}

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

bool o_money_may_stand_in(const o_txn_t *txn) {
    return o_money_row(txn->money.fact, O_MONEY_END_NONE).standin;
}

bool o_money_must_undo(const o_txn_t *txn) {
    const o_money_t &m = txn->money;
    o_money_cause_t cause = m.cause;
    if (cause == O_CAUSE_NONE && txn->cancel_mark != O_CANCEL_NONE)
        cause = O_CAUSE_CANCEL;
    // A cancel does not take back a void or a passthrough the server took.
    if (m.no_undo && o_money_ending_of(cause) == O_MONEY_END_CANCEL)
        return false;
    return m.fact == O_MONEY_APPROVED || m.fact == O_MONEY_STANDIN_STORED;
}

bool o_money_unknown(const o_txn_t *txn) {
    o_money_fact_t f = txn->money.fact;
    return f == O_MONEY_UNKNOWN || f == O_MONEY_UNDO_UNKNOWN;
}

bool o_money_went_out(const o_txn_t *txn) {
    return txn->money.fact != O_MONEY_NOT_SENT;
}

bool o_money_not_taken(const o_txn_t *txn) {
    return txn->money.fact == O_MONEY_NOT_SENT || txn->money.fact == O_MONEY_NOT_TAKEN;
}

bool o_money_undo_done(const o_txn_t *txn) {
    return txn->money.fact == O_MONEY_UNDONE || txn->money.fact == O_MONEY_STANDIN_REMOVED;
}

bool o_money_device_failed(const o_txn_t *txn) {
    return txn->money.terminal_failed || o_money_cause_fails_terminal(txn->money.cause);
}

o_money_fault_handler_t o_money_set_fault_handler(o_money_fault_handler_t handler) {
    o_money_fault_handler_t before = fault_handler;
    fault_handler = handler;
    return before;
}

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
    m.unknown_ttid.clear();
    m.other_unknown.clear();
    // The new round's answer starts empty.
    m.part.clear_keys();
    m.part.reversed = (txn->flow_flags & kFlowReversed) != 0;
    m.finishing = false;
}
