// "Closing tab - Force": a tab closed from its stored data alone, without
// the card or the terminal.  The server's answer is the caller's, with the
// error word of its outcome (a decline is not a success); a tab the server
// did not take (not reached, or a reply that says so) becomes a standin sale
// when standin is on.  One whose sale went out unanswered stays, answered
// with the unknown word.
#include "flows/tab/flow_tab.h"

#include "comm/comm_quorvan.h"
#include "core/shared.h"
#include "core/stored_trans.h"
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/tab/tab_util.h"

#include <corlane/text.h>

#include <panvy/card.h>

namespace {

#define TAB_FORCE_STATES(S)                                                                                  \
    S(MapTtid, 1)                                                                                            \
    S(ValidateTab, 2)                                                                                        \
    S(CheckPassword, 3)                                                                                      \
    S(LoadTxnData, 4)                                                                                        \
    S(SendForceClose, 5)                                                                                     \
    S(CleanUpTab, 6)                                                                                         \
    S(ConvertToStored, 7)                                                                                    \
    S(MarkCloseOut, 8)                                                                                       \
    S(ClearCloseMark, 9)
Q_SM_STATES(TabForce, TAB_FORCE_STATES)
#undef TAB_FORCE_STATES

#define TAB_FORCE_KEEP_STATES(S) S(NoteApproval, 1)
Q_SM_STATES(TabForceKeep, TAB_FORCE_KEEP_STATES)
#undef TAB_FORCE_KEEP_STATES

using namespace ordanel::flow;
namespace tab = ordanel::flow::tab;

/* 2 */
int force_validate(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Taken under the caller's o_id like the close on the terminal, so a
    // cancel or status finds it (and a second request with that o_id is
    // refused while it runs).
    const char *o_id = Q_hash_dict_get(txn->request, "o_id");
    if (!Q_str_isempty(o_id) && txn->o_id != o_id && !o_txn_uid_add(o_id, txn)) {
        o_txn_set_result(txn, O_ERR_PENDING_TRAN, "Transaction id already exists");
        return Q_SM_ERROR;
    }
    int code = 0;
    char err[256] = "";
    if (o_txn_get_ottid(txn, &code, err, sizeof err) == 0) {
        o_txn_set_result(txn, code, "%s", err);
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

/* 4 */
int force_post_load(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        return status;
    }
    // Our own keys stay here; the stored fields go as they are (the server
    // decrypts them with the key named by "e_id").
    Q_hash_dict_destroy(txn->quorvan_request);
    txn->quorvan_request = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    for (size_t i = 0; txn->db_out != nullptr && i < Q_hash_dict_count(txn->db_out); ++i) {
        const char *k = Q_hash_dict_key_at(txn->db_out, i);
        if ((k[0] == 'o' || k[0] == 'O') && k[1] == '_') {
            continue;
        }
        Q_hash_dict_insert(txn->quorvan_request, k, Q_hash_dict_value_at(txn->db_out, i));
    }
    auto stored = [txn](const char *k) {
        const char *v = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, k) : nullptr;
        return v != nullptr ? v : Q_hash_dict_get(txn->request, k);
    };
    txn->card_type = QC_cardtype_from_str(stored("o_cardtype"));
    txn->card_class = static_cast<uint32_t>(o_cardclass_from_str(stored("o_cardclass")));
    return Q_SM_NEXT;
}

/* The approval a cancel that came while the sale was at the server is to
 * undo: the server's ttid (not the tab's id the request named) and the
 * action, for the canceled-transaction flow's reversal. */
void note_approval(o_txn_t *txn) {
    // An approval, or a duplicate naming the ttid the server holds: the
    // record's to say, as for a sale.
    const char *ttid = resp(txn, "ttid");
    if (!o_money_holds_approval(txn) || Q_str_isempty(ttid)) {
        return;
    }
    txn->ttid = ttid;
    txn->ttid_from_request = false;
    txn->outcome = O_OUTCOME_APPROVED;
    if (Q_str_isempty(Q_hash_dict_get(txn->request, "action"))) {
        Q_hash_dict_insert(txn->request, "action", "sale");
    }
}

/* 5, abandoned by a cancel: the sale's answer came (a cancel at the server
 * waits for it) but the post does not run. */
int force_send_cleanup(void *data, int, uint64_t *) {
    note_approval(X(data));
    return Q_SM_NEXT;
}

/* 5 */
int force_post_send(void *data, int status, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (tab::answer_unreadable(txn)) {
        // The server answered, but not in pairs: whether it charged the card
        // cannot be read from it (a table's "AUTH" is no approval of this
        // sale).  The record holds it unknown (and answers it so); as a
        // close that got no answer, the tab stays, never converted.
        tlog(O_LOG_WARN, txn, "Tab %s kept: the answer to its sale could not be read",
             Q_hash_dict_get_def(txn->request, "o_ttid", ""));
        tab::keep_answer(txn);
        *next = TabForce::ConvertToStored;
        return Q_SM_NEXT;
    }
    if (status != Q_SM_DONE && !tab::server_reached(txn)) {
        // The sale never left: nothing was charged, so the tab stays.
        if (txn->result_code == O_ERR_SUCCESS || txn->result_code == O_ERR_FAILURE) {
            o_txn_set_result(txn, O_ERR_QUORVAN_ERROR, "Tab not closed: the sale could not be sent");
        }
        // Its mark goes with it.
        *next = TabForce::ClearCloseMark;
        return Q_SM_NEXT;
    }
    tab::keep_answer(txn);
    // Approved (or a duplicate the server holds) or declined: the answer
    // stands and the tab goes.  Otherwise the server holds nothing of it (a
    // standin may be made) or its sale went out and nothing says what
    // became of it (the tab stays, never converted): the conversion step
    // decides, by the record.
    const bool answered = o_money_holds_approval(txn) || txn->money.fact == O_MONEY_DECLINED;
    *next = answered ? TabForce::CleanUpTab : TabForce::ConvertToStored;
    return Q_SM_NEXT;
}

/* 6 */
int force_post_delete(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE) {
        // The server answered: its answer is the caller's all the same, or
        // the caller would close the tab again and charge it twice.
        o_money_log(
            txn, O_LOG_ERROR,
            "Tab %s was answered by the payment server (ttid '%s') but could not be removed: remove it by "
            "hand",
            Q_hash_dict_get_def(txn->request, "o_ttid", ""), txn->tab_answer.ttid.c_str());
    }
    txn->outcome = o_money_terminal_outcome(txn);
    o_money_take_reply(txn, o_quorvan_get_quorvan_error_type(txn));
    return Q_SM_DONE;
}

/* 7 */
bool force_pre_convert(void *data, int *status, uint64_t *next) {
    return tab::pre_convert(X(data), status, next, Q_SM_DONE, Q_SM_DEFAULT_SUCCESSOR);
}

} // namespace

Q_state_machine_t *o_create_state_machine_store_tab_close_force(void) {
    Q_state_machine_t *sm = machine("Closing tab - Force", TabForce::name, Q_SM_FLAG_FLOW);
    add_sub(sm, TabForce::MapTtid, "Requesting TTID information", o_create_state_machine_map_ttid());
    add(sm, TabForce::ValidateTab, "Validating tab", force_validate);
    add_sub(sm, TabForce::CheckPassword, "Checking password", o_create_state_machine_chkpwd_reverse());
    add_sub(sm, TabForce::LoadTxnData, "Loading transaction data", o_create_state_machine_db_query(),
            tab::pre_load, force_post_load);
    add_sub(sm, TabForce::MarkCloseOut, "Recording the close", o_create_state_machine_db_query(),
            tab::pre_mark_close, tab::post_mark_close);
    Q_state_machine_t *keep = machine("Keep the close's approval", TabForceKeep::name, Q_SM_FLAG_FLOW);
    add_cleanup(keep, TabForceKeep::NoteApproval, "Keeping the close's approval", force_send_cleanup);
    add_sub(sm, TabForce::SendForceClose, O_STAGE_QUORVAN, "Sending transaction data",
            o_create_state_machine_quorvan(), tab::pre_send, force_post_send, keep);
    Q_state_machine_destroy(keep);
    add_sub(sm, TabForce::CleanUpTab, "Cleaning up tab", o_create_state_machine_db_query(), tab::pre_delete,
            force_post_delete);
    // Reached only by a jump (the removal before it ends the flow).
    add_sub(sm, TabForce::ClearCloseMark, "Clearing the close's record", o_create_state_machine_db_query(),
            tab::pre_clear_close, tab::post_clear_close);
    add_sub(sm, TabForce::ConvertToStored, "Converting to stored transaction",
            o_create_state_machine_db_query(), force_pre_convert, tab::post_convert);
    return sm;
}
