/* The one reading of a payment server's answer, and the approval's keys
 * it gives a point of sale. */
#include "core/txn_money.h"
#include "core/txn_money_internal.h"

#include "core/logging.h"
#include "core/shared.h"
#include "core/txn.h"

#include <corlane/text.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

// Decides what the answer says of the money by testing from the clearest sign to the vaguest:
// unreadable, approved, duplicate, not taken. Whatever is left is a decline, so a code this
// function does not know never reads as an approval.
o_money_event_t o_money_read_answer(const Q_hash_dict_t *pairs, bool table, const char *processor) {
    if (table || pairs == nullptr || Q_hash_dict_count(pairs) == 0)
        return O_MONEY_EV_UNREADABLE;
    const char *code = Q_hash_dict_get(pairs, "code");
    if (Q_str_isempty(code))
        return O_MONEY_EV_UNREADABLE;
    if (Q_str_caseeq(code, "AUTH") || Q_str_caseeq(code, "SUCCESS"))
        return O_MONEY_EV_APPROVED;
    // A duplicate counts as named only with a ttid. DUPL with an empty or missing ttid gives the
    // unnamed event.
    if (Q_str_caseeq(code, "DUPL"))
        return Q_str_isempty(Q_hash_dict_get(pairs, "ttid")) ? O_MONEY_EV_DUPLICATE_UNNAMED
                                                             : O_MONEY_EV_DUPLICATE;
    const char *msoft = Q_hash_dict_get(pairs, "msoft_code");
    // For spdh only CONN_MAXATTEMPTS means not taken. This return comes before the wider list
    // below, so an spdh answer with code TIMEOUT and another msoft_code is a decline.
    if (Q_str_caseeq(processor, "spdh"))
        return Q_str_caseeq(msoft, "CONN_MAXATTEMPTS") ? O_MONEY_EV_NOT_TAKEN : O_MONEY_EV_DECLINED;
    const char *phard = Q_hash_dict_get(pairs, "phard_code");
    if (Q_str_caseeq(code, "TIMEOUT") || Q_str_caseeq(msoft, "CONN_MAXATTEMPTS") ||
        Q_str_caseeq(msoft, "CONN_MAXSENDS") || Q_str_caseeq(phard, "NOREPLY") ||
        Q_str_caseeq(phard, "RETRY") || Q_str_caseeq(phard, "SYSTEM_ERROR"))
        return O_MONEY_EV_NOT_TAKEN;
    return O_MONEY_EV_DECLINED;
}

// Builds a new dictionary that the caller owns. The answer's own o_ keys are already filtered out
// by o_money_server_answer, so an o_wasfood found here was set below.
Q_hash_dict_t *o_money_approval_keys(o_txn_t *txn, const Q_hash_dict_t *answer) {
    Q_hash_dict_t *keys =
        answer != nullptr ? o_money_server_answer(answer) : Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    for (const char *k : {"tpk", "tak", "mac", "macdata", "icc"})
        Q_hash_dict_remove(keys, k);
    const char *food = txn->request != nullptr ? Q_hash_dict_get(txn->request, "o_foodamount") : nullptr;
    int64_t total = o_txn_calc_amount_num(txn);
    if (txn->card_class == O_CLASS_EBT_FOOD) {
        Q_hash_dict_insert(keys, "o_wasfood", "yes");
        // A food card pays only the food part. With a total of 1000 and a food amount reading as
        // 600, authamount becomes the food amount, unless the server already gave one.
        if (food != nullptr && Q_atofi100(food) < total && !Q_hash_dict_has(keys, "authamount"))
            Q_hash_dict_insert(keys, "authamount", food);
    } else if (food != nullptr) {
        Q_hash_dict_insert(keys, "o_wasfood", "no");
    }
    const char *authamount = Q_hash_dict_get(keys, "authamount");
    if (authamount != nullptr && Q_atofi100(authamount) == total) {
        // Only a partial approval reports the amount it approved.
        Q_hash_dict_remove(keys, "authamount");
    }
    return keys;
}

// A table answer is passed on as no pairs, which reads as unreadable and so ends as declined here.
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

// Keys starting with o_ or O_ are refused, which keeps a server from setting the service's own
// keys.
bool o_money_server_key(const char *key) {
    if (Q_str_isempty(key))
        return false;
    return !((key[0] == 'o' || key[0] == 'O') && key[1] == '_');
}

Q_hash_dict_t *o_money_server_answer(const Q_hash_dict_t *answer) {
    if (answer == nullptr)
        return nullptr;
    Q_hash_dict_t *keys = Q_hash_dict_create(Q_hash_dict_count(answer) + 8, 75, Q_DICT_NOCASE);
    size_t n = Q_hash_dict_count(answer);
    for (size_t i = 0; i < n; ++i) {
        const char *k = Q_hash_dict_key_at(answer, i);
        if (o_money_server_key(k))
            Q_hash_dict_insert(keys, k, Q_hash_dict_value_at(answer, i));
    }
    return keys;
}

bool o_money_action_moves_money(const char *action) {
    if (Q_str_isempty(action))
        return false;
    static const char *const moves[] = {
        "sale",    "purchase",   "preauth", "preauthcomplete", "force",  "return", "merchreturn",
        "refund",  "credit",     "void",    "reversal",        "adjust", "tip",    "incremental",
        "cashout", "redemption", "reload",  "activate",        "issue"};
    for (const char *m : moves) {
        if (Q_str_caseeq(action, m))
            return true;
    }
    // The EBT sales and returns (ebtfssale, ebtcbreturn, ...); not their
    // balance inquiries.
    std::string a(action);
    // The search below is case-sensitive, so the copy is lowered first: EBTFSSale matches, while
    // ebtfsbalance is turned away by its "balance".
    for (char &c : a)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return a.rfind("ebt", 0) == 0 && a.find("balance") == std::string::npos;
}

void o_money_no_undo(o_txn_t *txn) {
    txn->money.no_undo = true;
}

// Replaces any answer kept before. The keys are worked out from the transaction as it stands now,
// so its request, card class and amounts must be set first.
void o_money_keep_answer(o_txn_t *txn, int server_code) {
    o_money_t &m = txn->money;
    m.server_code = server_code;
    m.answer.reset(o_money_approval_keys(txn, txn->quorvan_response));
    // A newly kept answer starts out unread, even if the one before it had been read.
    m.answer_read = false;
}

void o_money_cause_text(o_txn_t *txn, const char *text) {
    txn->money.cause_text = text != nullptr ? text : "";
}
