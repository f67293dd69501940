// "Storing tab": the sale runs it once the card is read and typed, for a
// tab open.  The card's data and the amount go into the database as a
// stored tab (type 2) under the merchant's standin key; the tab's id ("O"
// and its number) is the caller's handle for the close.
#include "flows/tab/flow_tab.h"

#include "core/txn_seam.h"
#include "flows/card/flow_card.h"
#include "flows/flow_util.h"
#include "flows/standin/flow_standin.h"

#include <corlane/common.h>

#include <panvy/card.h>

namespace {

#define STORE_TAB_STATES(S)                                                                                  \
    S(ValidateTab, 1)                                                                                        \
    S(StoreTxn, 2)                                                                                           \
    S(Opened, 3)
Q_SM_STATES(StoreTab, STORE_TAB_STATES)
#undef STORE_TAB_STATES

using namespace ordanel::flow;

/* 1 */
int open_validate(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->card_class == 0 && txn->merchinfo != nullptr &&
        (txn->merchinfo->card_kinds & O_MERCH_KIND_CREDIT) != 0) {
        txn->card_class = O_CLASS_CREDIT;
    }
    // A tab that may have to stand in at its close is opened only for a
    // card that may stand in, when the merchant asks for that.  The card's
    // standin verdict is taken as for the sale the tab becomes: taken for
    // the tab action itself, which never stands in, it refuses every card.
    uint64_t verdict = txn->card_tab_result;
    if (txn_setting_bool("tab/only_standin", false)) {
        const uint64_t tab_action = txn->action;
        const uint64_t tab_verdict = txn->card_tab_result;
        txn->action = O_ACTION_TXNREQUEST;
        o_validate_standin_tab(txn);
        txn->action = tab_action;
        txn->card_tab_result = tab_verdict;
        verdict = txn->card_store_result;
    }
    if (verdict != 0) {
        char *why = QC_store_result_to_str(static_cast<uint32_t>(verdict));
        o_txn_set_result(txn, O_ERR_CARD_NOT_SUPPORTED, "Card not permitted for opening a tab: %s",
                         why != nullptr ? why : "");
        Q_free(why);
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

/* 3 */
int opened(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->outcome = O_OUTCOME_APPROVED;
    o_txn_set_result(txn, O_ERR_SUCCESS, "Tab opened");
    return Q_SM_NEXT;
}

} // namespace

Q_state_machine_t *o_create_state_machine_store_tab(void) {
    Q_state_machine_t *sm = machine("Storing tab", StoreTab::name, Q_SM_FLAG_FLOW);
    add(sm, StoreTab::ValidateTab, "Validating tab", open_validate);
    add_sub(sm, StoreTab::StoreTxn, "Storing transaction data", o_create_state_machine_store_tran());
    add(sm, StoreTab::Opened, "Storing tab", opened);
    return sm;
}
