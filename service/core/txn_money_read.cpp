/* The one reading of a payment server's answer, and the approval's keys
 * it gives a point of sale. */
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
    if (Q_str_caseeq(processor, "spdh"))
        return Q_str_caseeq(msoft, "CONN_MAXATTEMPTS") ? O_MONEY_EV_NOT_TAKEN : O_MONEY_EV_DECLINED;
    const char *phard = Q_hash_dict_get(pairs, "phard_code");
    if (Q_str_caseeq(code, "TIMEOUT") || Q_str_caseeq(msoft, "CONN_MAXATTEMPTS") ||
        Q_str_caseeq(msoft, "CONN_MAXSENDS") || Q_str_caseeq(phard, "NOREPLY") ||
        Q_str_caseeq(phard, "RETRY") || Q_str_caseeq(phard, "SYSTEM_ERROR"))
        return O_MONEY_EV_NOT_TAKEN;
    return O_MONEY_EV_DECLINED;
}

Q_hash_dict_t *o_money_approval_keys(o_txn_t *txn, const Q_hash_dict_t *answer) {
    Q_hash_dict_t *keys =
        answer != nullptr ? Q_hash_dict_duplicate(answer) : Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    for (const char *k : {"tpk", "tak", "mac", "macdata", "icc"})
        Q_hash_dict_remove(keys, k);
    const char *food = txn->request != nullptr ? Q_hash_dict_get(txn->request, "o_foodamount") : nullptr;
    int64_t total = o_txn_calc_amount_num(txn);
    if (txn->card_class == O_CLASS_EBT_FOOD) {
        Q_hash_dict_insert(keys, "o_wasfood", "yes");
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
