/* The emission of a payment's answer: the record's part merged in, the
 * finisher, the invariants checked as it goes out, and the record's
 * writers of the part. */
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
#include <memory>
#include <string>

using namespace o_money_in;

namespace {

const char *const money_keys[] = {
    "auth", "authamount", "balance", "issuer_decline", "rcpt_resp_code", "rcpt_issuer_resp_code", "ttid"};
/* The server's words of an approval, gone with it when it is undone. */
const char *const approval_words[] = {"msoft_code", "phard_code"};

/* The money keys' names, by o_money_key_t. */
const char *const part_names[O_MONEY_KEYS] = {"code",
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
                                              "o_voided_ttid",
                                              "o_card_state"};

/* A money key written by the record: into the part, or into the result
 * itself while the finisher works on the whole answer and for a request
 * that moves no money. */
void set_key(o_txn_t *txn, o_money_key_t k, const char *v) {
    if (o_money_payment(txn) && !txn->money.finishing) {
        txn->money.part.set(k, v);
        return;
    }
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(txn->result, part_names[k], v);
}

/* Any key of the answer written by the record: a money key as above, the
 * rest into the result. */
void set_any(o_txn_t *txn, const char *key, const char *v) {
    int k = o_money_key_of(key);
    if (k >= 0) {
        set_key(txn, static_cast<o_money_key_t>(k), v);
        return;
    }
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(txn->result, key, v);
}

void remove_key(o_txn_t *txn, const char *key) {
    int k = o_money_key_of(key);
    if (k >= 0 && o_money_payment(txn) && !txn->money.finishing)
        txn->money.part.clear(static_cast<o_money_key_t>(k));
    else if (txn->result != nullptr)
        Q_hash_dict_remove(txn->result, key);
}

/* A server's answer (or one kept) given as the answer: its money keys into
 * the part, the rest through o_txn_set_result_dict (which drops a
 * payment's money keys), with its word. */
void give(o_txn_t *txn, int code, const Q_hash_dict_t *dict) {
    if (o_money_payment(txn) && !txn->money.finishing && dict != nullptr) {
        size_t n = Q_hash_dict_count(dict);
        for (size_t i = 0; i < n; ++i) {
            int k = o_money_key_of(Q_hash_dict_key_at(dict, i));
            if (k >= 0)
                txn->money.part.set(static_cast<o_money_key_t>(k), Q_hash_dict_value_at(dict, i));
        }
    }
    o_txn_set_result_dict(txn, code, dict);
}

/* The finisher works on the whole answer: the part is merged into the
 * result as it begins, and taken back from it (the emitted answer staying
 * in the result) as it ends. */
class Finishing {
  public:
    explicit Finishing(o_txn_t *txn) : txn_(txn) {
        if (!o_money_payment(txn) || txn->money.finishing) {
            txn_ = nullptr;
            return;
        }
        o_money_emit(txn);
        txn->money.finishing = true;
    }
    ~Finishing() {
        if (txn_ == nullptr)
            return;
        o_money_t &m = txn_->money;
        m.finishing = false;
        m.part.clear_keys();
        for (int k = 0; k < O_MONEY_KEYS; ++k) {
            const char *v = txn_->result != nullptr ? Q_hash_dict_get(txn_->result, part_names[k]) : nullptr;
            if (v != nullptr)
                m.part.set(static_cast<o_money_key_t>(k), v);
        }
        m.part.reversed = (txn_->flow_flags & kFlowReversed) != 0;
        o_money_emit(txn_);
    }
    Finishing(const Finishing &) = delete;
    Finishing &operator=(const Finishing &) = delete;

  private:
    o_txn_t *txn_;
};

void answer_fault(o_txn_t *txn);

/* The answer the record built holds what its fact allows (the invariants,
 * checked as it goes out): nothing of an undone approval, the ttid of one
 * that stands as the server gave it, a standin's local id, and an auth
 * only where the card is charged or its outcome unknown.  A broken one is
 * a fault (the unit tests fail on it) and the answer unknown. */
void check_answer(o_txn_t *txn) {
    const o_money_t &m = txn->money;
    const Q_hash_dict_t *r = txn->result;
    const char *ttid = r != nullptr ? Q_hash_dict_get(r, "ttid") : nullptr;
    const char *held = m.answer != nullptr ? Q_hash_dict_get(m.answer.get(), "ttid") : nullptr;
    std::string broken;
    switch (m.fact) {
    case O_MONEY_UNDONE:
    case O_MONEY_STANDIN_REMOVED:
        if (ttid != nullptr || Q_hash_dict_has(r, "auth"))
            broken = "an undone approval's keys in the answer";
        break;
    case O_MONEY_APPROVED:
        if (!Q_str_isempty(held) && !Q_str_caseeq(ttid, held))
            broken =
                fmt("the answer's ttid (%s) is not the approval's (%s)", ttid != nullptr ? ttid : "", held);
        break;
    case O_MONEY_STANDIN_STORED:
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
    if (broken.empty() && of_standin && !m.standin_id.empty() && !Q_str_isempty(ttid) &&
        !Q_str_caseeq(ttid, m.standin_id.c_str()))
        broken = fmt("a standin answered by the ttid %s, not its local id %s", ttid, m.standin_id.c_str());
    // An answer with an auth says the card may be charged: never one the
    // record holds not charged.
    if (broken.empty() && card_payment(txn) && !Q_str_isempty(Q_hash_dict_get(r, "auth")) &&
        row_of(txn).card == O_MONEY_CARD_NOT_CHARGED)
        broken = "an auth in the answer of a card that is not charged";
    if (broken.empty())
        return;
    fault(txn, fmt("%s: %s", o_money_fact_name(m.fact), broken.c_str()));
    answer_fault(txn);
}

/* The answer after an illegal change: whether the server holds an
 * approval is not known.  An approval's keys stay (to settle it by), never
 * a word computed from a fact the record no longer trusts. */
void answer_fault(o_txn_t *txn) {
    o_money_t &m = txn->money;
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    if (m.answer != nullptr && Q_hash_dict_has(m.answer.get(), "ttid"))
        Q_hash_dict_copy_into(txn->result, m.answer.get());
    o_txn_set_result(
        txn, O_ERR_INTERNAL_ERROR,
        "Outcome unknown: the service lost track of what the Payment Server holds of this request "
        "(%s): look at the server's records before sending it again",
        m.fault_text.c_str());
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

bool o_money_cause_answers(const o_txn_t *txn) {
    o_money_row_t row = row_of(txn);
    return row.word == O_MONEY_WORD_CAUSE && !row.keys;
}

void o_money_answer(o_txn_t *txn) {
    Finishing finishing(txn);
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
    const std::string old_text = had_text ? v : "";
    std::string text = old_text;
    if (undo) {
        code = m.undo_word != 0 ? m.undo_word : code;
        text = m.undo_text;
    }
    if (row.word == O_MONEY_WORD_CAUSE) {
        bool timeout = cause == O_CAUSE_DIALOG_TIMEOUT;
        code = timeout ? O_ERR_TIMEOUT : O_ERR_CANCELED;
        text = !m.cause_text.empty() ? m.cause_text
               : timeout             ? "Transaction timeout"
                                     : "Transaction canceled";
    }
    if ((row.word == O_MONEY_WORD_UNKNOWN || row.clause == O_MONEY_CLAUSE_UNKNOWN) && m.unknown_code == 0) {
        m.unknown_code = O_ERR_QUORVAN_TIMEOUT;
        m.unknown_text = "Transaction timeout";
    }
    if (row.keys && undo && m.answer != nullptr) {
        // The approval's keys, as the server gave them, whatever the undo
        // or a cancel left of them.
        Q_hash_dict_copy_into(txn->result, m.answer.get());
    }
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
    if (row.clause == O_MONEY_CLAUSE_UNKNOWN) {
        std::string clause = fmt(o_money_clause_text(row.clause), m.unknown_text.c_str());
        text = text.empty() ? clause : text + "; " + clause;
        code = m.unknown_code;
    } else if (row.clause == O_MONEY_CLAUSE_STANDS) {
        std::string clause = o_money_clause_text(row.clause);
        text = text.empty() ? clause : text + "; " + clause;
    } else if (row.word == O_MONEY_WORD_UNKNOWN) {
        code = m.unknown_code;
        text = m.unknown_text;
    }
    if (code != txn->result_code || !had_text || text != old_text || (row.keys && undo))
        o_txn_set_result(txn, code, "%s", text.c_str());
    if (row.code != nullptr)
        Q_hash_dict_insert(txn->result, "code", row.code);
    bool unknown_word = row.word == O_MONEY_WORD_UNKNOWN || row.clause == O_MONEY_CLAUSE_UNKNOWN;
    if (code == O_ERR_QUORVAN_TIMEOUT && unknown_word)
        Q_hash_dict_insert(txn->result, "code", "timeout");
    else if (m.unknown_dupl && row.word == O_MONEY_WORD_UNKNOWN)
        Q_hash_dict_insert(txn->result, "code", "DUPL");
    if (row.reversed)
        txn->flow_flags |= kFlowReversed;
    if (!m.answered && unknown_word) {
        const char *word = o_errcode_from_enum(code);
        o_logging_log(O_LOG_INFO, txn->tranid, O_LOGID_TRAN, "MONEY %s: answered %s (%s, ended by %s)",
                      oid(txn), word != nullptr ? word : "?", o_money_fact_name(m.fact),
                      o_money_cause_name(cause));
    }
    m.answered = true;
    check_answer(txn);
}

bool o_money_holds_approval(const o_txn_t *txn) {
    return txn->money.fact == O_MONEY_APPROVED;
}

namespace {

/* The card state of the request's own fact: what the server holds of what
 * this request sent. */
/* The card state of a stored row's void or update, or a tab's void: the
 * row's once the request is done. */
bool row_card(const o_txn_t *txn, o_money_card_state_t *st) {
    const o_money_t &m = txn->money;
    if (m.stored_card < 0)
        return false;
    st->card = static_cast<o_money_card_t>(m.stored_card);
    if (st->card != O_MONEY_CARD_NOT_CHARGED)
        st->settle_id = m.stored_settle_id;
    return true;
}

/* The card state by the request's own fact. */
o_money_card_state_t own_card(const o_txn_t *txn) {
    const o_money_t &m = txn->money;
    o_money_card_state_t st;
    st.card = m.fault ? O_MONEY_CARD_UNKNOWN : row_of(txn).card;
    if (st.card == O_MONEY_CARD_NOT_CHARGED)
        return st;
    const char *held = m.answer != nullptr ? Q_hash_dict_get(m.answer.get(), "ttid") : nullptr;
    const char *answered = o_money_answer_get(txn, "ttid");
    if (!m.standin_id.empty())
        st.settle_id = m.standin_id;
    else if (!Q_str_isempty(held))
        st.settle_id = held;
    else if (m.fact != O_MONEY_UNKNOWN && m.fact != O_MONEY_SENT && !Q_str_isempty(answered))
        st.settle_id = answered;
    else if (m.fact == O_MONEY_UNKNOWN)
        // An answer without a code that named a ttid: not an approval, but
        // the id the server's records hold it by.
        st.settle_id = m.unknown_ttid;
    return st;
}

} // namespace

o_money_card_state_t o_money_card(const o_txn_t *txn) {
    const o_money_t &m = txn->money;
    o_money_card_state_t st;
    if (!m.other_unknown.empty()) {
        st.card = O_MONEY_CARD_UNKNOWN;
        st.settle_id = m.other_unknown;
        return st;
    }
    // A stored row's void or update speaks of the row as it now is.
    if (row_card(txn, &st))
        return st;
    const std::string undone = o_money_undone_ttid(txn);
    if (undone.empty() || m.fault)
        return own_card(txn);
    // An undo speaks of the charge it undoes: taken, that charge is gone;
    // anything short of an answer that took it leaves it standing or
    // unknown, by its ttid.
    switch (own_card(txn).card) {
    case O_MONEY_CARD_CHARGED:
        st.card = O_MONEY_CARD_NOT_CHARGED;
        break;
    case O_MONEY_CARD_UNKNOWN:
        st.card = O_MONEY_CARD_UNKNOWN;
        st.settle_id = undone;
        break;
    default:
        st.card = O_MONEY_CARD_CHARGED;
        st.settle_id = undone;
        break;
    }
    return st;
}

o_money_card_state_t o_money_voice_card(const o_txn_t *txn) {
    // A void's receipt and screen say the void was approved or declined;
    // one whose outcome is unknown names what to check, the charge undone.
    o_money_card_state_t st = o_money_card(txn);
    if (st.card != O_MONEY_CARD_UNKNOWN && !o_money_undone_ttid(txn).empty())
        st = own_card(txn);
    return st;
}

void o_money_stored_card(o_txn_t *txn, o_money_card_t card, const char *settle_id) {
    txn->money.stored_card = card;
    txn->money.stored_settle_id = settle_id != nullptr ? settle_id : "";
}

void o_money_receipt_view(const o_txn_t *txn, Q_hash_dict_t *input) {
    // Only the record says what the card state is.
    Q_hash_dict_remove(input, "o_card_state");
    if (!o_money_payment(txn))
        return;
    if (o_money_holds_approval(txn) && !Q_str_caseeq(Q_hash_dict_get(input, "code"), "AUTH"))
        Q_hash_dict_insert(input, "orig_code", "AUTH");
    o_money_card_state_t st = o_money_voice_card(txn);
    std::string v = std::string(o_money_card_name(st.card)) + ";" + st.settle_id;
    Q_hash_dict_insert(input, "o_card_state", v.c_str());
}

/* ---- the part and its emission ---- */

const char *o_money_key_name(o_money_key_t key) {
    return key >= 0 && key < O_MONEY_KEYS ? part_names[key] : "?";
}

int o_money_key_of(const char *name) {
    if (name == nullptr)
        return -1;
    for (int k = 0; k < O_MONEY_KEYS; ++k) {
        if (Q_str_caseeq(name, part_names[k]))
            return k;
    }
    return -1;
}

bool o_money_payment(const o_txn_t *txn) {
    return txn->action == O_ACTION_NONE ||
           (txn->action &
            (O_ACTION_TXN_ANY | O_ACTION_TAB | O_ACTION_PASSTHROUGH | O_ACTION_PASSTHROUGHMAC)) != 0;
}

bool o_money_key_dropped(const o_txn_t *txn, const char *key) {
    return o_money_payment(txn) && !txn->money.finishing && o_money_key_of(key) >= 0;
}

const char *o_money_answer_get(const o_txn_t *txn, const char *key) {
    int k = o_money_key_of(key);
    if (k >= 0 && o_money_payment(txn) && !txn->money.finishing)
        return txn->money.part.get(static_cast<o_money_key_t>(k));
    return txn->result != nullptr ? Q_hash_dict_get(txn->result, key) : nullptr;
}

void o_money_merge_into(const o_txn_t *txn, Q_hash_dict_t *dict) {
    // While the finisher works, the result is the whole answer already.
    if (dict == nullptr || !o_money_payment(txn) || txn->money.finishing)
        return;
    const o_money_part_t &p = txn->money.part;
    for (int k = 0; k < O_MONEY_KEYS; ++k) {
        const char *v = p.get(static_cast<o_money_key_t>(k));
        if (v != nullptr)
            Q_hash_dict_insert(dict, part_names[k], v);
        else
            Q_hash_dict_remove(dict, part_names[k]);
    }
}

Q_hash_dict_t *o_money_result_image(const o_txn_t *txn) {
    Q_hash_dict_t *image = txn->result != nullptr ? Q_hash_dict_duplicate(txn->result)
                                                  : Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    o_money_merge_into(txn, image);
    return image;
}

void o_money_emit(o_txn_t *txn) {
    if (!o_money_payment(txn) || txn->money.finishing)
        return;
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    o_money_merge_into(txn, txn->result);
    if (txn->money.part.reversed)
        txn->flow_flags |= kFlowReversed;
    else
        txn->flow_flags &= ~kFlowReversed;
}

namespace {

/* A payment's answer that speaks of the card: a card transaction's, a
 * tab's (not its listing or totals), and a passthrough's whose action
 * moves money (a report's or a load's says nothing of it). */
bool speaks_of_card(const o_txn_t *txn) {
    // A request refused before its action was known is no payment.
    if (txn->action == O_ACTION_NONE)
        return false;
    // A void or update of a stored row or a tab speaks of that row's card.
    if (txn->money.stored_card >= 0)
        return true;
    // A tab's listing and totals speak of many tabs, none of them this
    // request's card.
    if (txn->action == O_ACTION_TAB)
        return (txn->tab_action & (O_TAB_LIST | O_TAB_TOTALS)) == 0;
    if ((txn->action & (O_ACTION_PASSTHROUGH | O_ACTION_PASSTHROUGHMAC)) == 0)
        return true;
    return o_money_action_moves_money(req(txn, "action"));
}

/* A money key of the answer that is not the record's part: written into
 * the result since the last emission by something other than the record.
 * The card state is the exit's own and is not counted. */
std::string stray_money_key(const o_txn_t *txn) {
    const o_money_part_t &p = txn->money.part;
    for (int k = 0; k < O_MONEY_KEYS; ++k) {
        if (k == O_MONEY_KEY_CARD_STATE)
            continue;
        const char *v = Q_hash_dict_get(txn->result, part_names[k]);
        const char *own = p.get(static_cast<o_money_key_t>(k));
        if (v != nullptr && (own == nullptr || strcmp(v, own) != 0))
            return fmt("%s=%s", part_names[k], v);
    }
    return {};
}

} // namespace

void o_money_exit(o_txn_t *txn) {
    if (!o_money_payment(txn) || txn->money.finishing)
        return;
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    o_money_t &m = txn->money;
    const std::string stray = m.fault ? std::string() : stray_money_key(txn);
    {
        // The whole answer, the part merged in, and taken back as the part
        // once the exit has written it.
        Finishing whole(txn);
        if (!stray.empty()) {
            fault(txn, fmt("a money key of the answer was written outside the record (%s)", stray.c_str()));
            answer_fault(txn);
        } else if (!m.fault) {
            check_answer(txn);
        }
        if (speaks_of_card(txn)) {
            o_money_card_state_t st = o_money_card(txn);
            std::string v = std::string(o_money_card_name(st.card)) + ";" + st.settle_id;
            Q_hash_dict_insert(txn->result, "o_card_state", v.c_str());
        } else {
            Q_hash_dict_remove(txn->result, "o_card_state");
        }
    }
    // o_flowflags is the request's own, whatever an answer it took held.
    const char *ff = o_flowflags_to_str(static_cast<unsigned>(txn->flow_flags));
    if (ff != nullptr)
        Q_hash_dict_insert(txn->result, "o_flowflags", ff);
    else
        Q_hash_dict_remove(txn->result, "o_flowflags");
}

void o_money_word_given(o_txn_t *txn, int code) {
    if (code == O_ERR_SUCCESS)
        return;
    if (o_money_payment(txn) && !txn->money.finishing) {
        o_money_part_t &p = txn->money.part;
        if (Q_str_caseeq(p.get(O_MONEY_KEY_CODE), "AUTH"))
            p.set(O_MONEY_KEY_CODE, "DENY");
        return;
    }
    if (Q_str_caseeq(Q_hash_dict_get(txn->result, "code"), "AUTH"))
        Q_hash_dict_insert(txn->result, "code", "DENY");
}

void o_money_not_sent_answer(o_txn_t *txn, const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    o_txn_set_result(txn, O_ERR_QUORVAN_CONNFAIL, "%s", text);
}

void o_money_put_result(o_txn_t *txn, Q_hash_dict_t *result) {
    Q_hash_dict_destroy(txn->result);
    txn->result = result;
    if (!o_money_payment(txn) || txn->money.finishing)
        return;
    // The image's money keys are the part as it was kept.
    o_money_part_t &p = txn->money.part;
    p.clear_keys();
    if (txn->result == nullptr)
        return;
    for (int k = 0; k < O_MONEY_KEYS; ++k) {
        const char *v = Q_hash_dict_get(txn->result, part_names[k]);
        if (v != nullptr)
            p.set(static_cast<o_money_key_t>(k), v);
        Q_hash_dict_remove(txn->result, part_names[k]);
    }
}

void o_money_card_refused(o_txn_t *txn, const char *server_code) {
    set_key(txn, O_MONEY_KEY_CODE, "DENY");
    if (!Q_str_isempty(server_code) && strcmp(server_code, "INT_SUCCESS") != 0)
        set_key(txn, O_MONEY_KEY_MSOFT_CODE, server_code);
}

void o_money_answer_code(o_txn_t *txn, const char *code) {
    set_key(txn, O_MONEY_KEY_CODE, code);
}

void o_money_default_code(o_txn_t *txn, const char *code) {
    if (o_money_answer_get(txn, "code") == nullptr)
        set_key(txn, O_MONEY_KEY_CODE, code);
}

void o_money_receipt_codes(o_txn_t *txn) {
    if (txn->quorvan_response == nullptr || txn->result == nullptr)
        return;
    // A standin's receipt codes are its own: the reply it stood in for
    // did not take the sale.
    if (txn->money.fact == O_MONEY_STANDIN_STORED)
        return;
    size_t n = Q_hash_dict_count(txn->quorvan_response);
    for (size_t i = 0; i < n; ++i) {
        const char *k = Q_hash_dict_key_at(txn->quorvan_response, i);
        const char *v = Q_hash_dict_value_at(txn->quorvan_response, i);
        if (Q_str_startswith(k, "rcpt_") && !Q_str_isempty(v))
            set_any(txn, k, v);
    }
}

void o_money_take_answer(o_txn_t *txn, int code, const char *verbiage, bool read) {
    Q_hash_dict_t *keys = read ? o_money_approval_keys(txn, txn->quorvan_response) : nullptr;
    txn->money.answer_read = true;
    Q_hash_dict_destroy(txn->result);
    txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    txn->money.part.clear_keys();
    if (keys == nullptr)
        return;
    if (verbiage != nullptr)
        Q_hash_dict_insert(keys, "verbiage", verbiage);
    give(txn, code, keys);
    Q_hash_dict_destroy(keys);
}

void o_money_take_passthrough_answer(o_txn_t *txn, int code) {
    if (!txn->quorvan_raw.empty()) {
        o_txn_set_result_cvs(txn, 1, txn->quorvan_raw.c_str());
        txn->quorvan_raw.clear();
        return;
    }
    o_money_take_reply(txn, code);
    txn->money.answer_read = true;
    if (o_money_unknown(txn))
        o_money_answer(txn);
}

void o_money_undone_answer(o_txn_t *txn) {
    for (const char *k : money_keys) {
        if (strcmp(k, "ttid") != 0)
            remove_key(txn, k);
    }
    set_key(txn, O_MONEY_KEY_CODE, "DENY");
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(txn->result, "verbiage", "DECLINE");
}

void o_money_standin_void_answer(o_txn_t *txn, const char *how, const char *voided_ttid) {
    set_key(txn, O_MONEY_KEY_STANDIN_VOID, how);
    if (voided_ttid != nullptr)
        set_key(txn, O_MONEY_KEY_VOIDED_TTID, voided_ttid);
}

void o_money_take_reply(o_txn_t *txn, int code) {
    if (txn->quorvan_response != nullptr) {
        // The server's copy, less what is the service's to write.
        std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> reply(
            o_money_server_answer(txn->quorvan_response), Q_hash_dict_destroy);
        give(txn, code, reply.get());
    } else
        o_txn_set_result(txn, code, nullptr);
}

void o_money_restore_answer(o_txn_t *txn, int code, const Q_hash_dict_t *kept) {
    if (kept != nullptr)
        give(txn, code, kept);
}

void o_money_answer_ttid(o_txn_t *txn, const char *ttid) {
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    if (!Q_str_isempty(ttid))
        set_key(txn, O_MONEY_KEY_TTID, ttid);
}

void o_money_drop_reply(o_txn_t *txn) {
    if (txn->quorvan_response == nullptr || txn->result == nullptr)
        return;
    for (size_t i = Q_hash_dict_count(txn->quorvan_response); i > 0; --i)
        remove_key(txn, Q_hash_dict_key_at(txn->quorvan_response, i - 1));
}

void o_money_tab_spent_answer(o_txn_t *txn) {
    const char *v = txn->result != nullptr ? Q_hash_dict_get(txn->result, "verbiage") : nullptr;
    o_txn_set_result(txn, txn->result_code, "%s%s%s", v != nullptr ? v : "", v != nullptr ? "; " : "",
                     O_TAB_SPENT_TEXT);
}

void o_money_standin_approved(o_txn_t *txn, const char *auth, const char *text) {
    // A standin approves what was asked: nothing of the answer the server
    // gave before it (a partial amount, a balance, receipt codes, its batch)
    // is its.  The ttid is the standin's local id, written as it was stored.
    for (const char *k : money_keys) {
        if (strcmp(k, "ttid") != 0)
            remove_key(txn, k);
    }
    const Q_hash_dict_t *reply = txn->quorvan_response;
    for (size_t i = reply != nullptr ? Q_hash_dict_count(reply) : 0; i > 0; --i) {
        const char *k = Q_hash_dict_key_at(reply, i - 1);
        if (Q_str_startswith(k, "rcpt_") || Q_str_caseeq(k, "batch") || Q_str_caseeq(k, "item"))
            remove_key(txn, k);
    }
    set_key(txn, O_MONEY_KEY_AUTH, auth);
    set_key(txn, O_MONEY_KEY_CODE, "AUTH");
    set_key(txn, O_MONEY_KEY_PHARD_CODE, "UNKNOWN");
    set_key(txn, O_MONEY_KEY_MSOFT_CODE, "UNKNOWN");
    set_key(txn, O_MONEY_KEY_STANDIN, "yes");
    o_txn_set_result(txn, O_ERR_SUCCESS, "%s", text);
}

void o_money_standin_declined(o_txn_t *txn, const char *why) {
    set_key(txn, O_MONEY_KEY_STANDIN, "yes");
    o_txn_set_result(txn, O_ERR_QUORVAN_CONNFAIL, "Cannot approve standin: %s", why);
}

void o_money_standin_unavailable(o_txn_t *txn) {
    set_key(txn, O_MONEY_KEY_STANDIN, "not_initialized");
}
