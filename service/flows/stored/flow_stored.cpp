// The stored-transaction flows: each checks the caller's password (offline
// first), resolves the transaction id where one is given ("Map TTID") and
// does its work in one database step.  A transaction the payment server
// already holds is updated or voided there, through the passthrough.
#include "flows/stored/flow_stored.h"

#include "comm/comm_quorvan.h"
#include "core/logging.h"
#include "core/stored_money.h"
#include "core/stored_trans.h"
#include "core/txn_money.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include <corlane/text.h>

namespace {

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

/* ---- common pieces ---- */

/* The id of request "o_ttid", refused with its own code and text. */
int id_check(o_txn_t *txn) {
    int code = 0;
    char msg[128] = "";
    if (o_txn_get_ottid(txn, &code, msg, sizeof msg) != 0)
        return Q_SM_NEXT;
    o_txn_set_result(txn, code, "%s", msg);
    return Q_SM_ERROR;
}

bool has(o_txn_t *txn, const char *key) {
    return !Q_str_isempty(Q_hash_dict_get(txn->request, key));
}

int st_id_check_ttid(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    return has(txn, "ttid") || has(txn, "o_ttid") ? id_check(txn) : Q_SM_NEXT;
}

int st_id_check_ottid(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    return has(txn, "o_ttid") ? id_check(txn) : Q_SM_NEXT;
}

int st_id_check(void *data, uint64_t *) {
    return id_check(X(data));
}

int st_need_id(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (has(txn, "o_ttid") || has(txn, "ttid"))
        return Q_SM_NEXT;
    o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Missing ttid/o_ttid");
    return Q_SM_ERROR;
}

int st_next(void *, uint64_t *) {
    return Q_SM_NEXT;
}

/* The merged answer of a step that succeeded. */
int post_success(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE)
        return status;
    o_txn_set_result_dict(txn, O_ERR_SUCCESS, txn->db_out);
    txn->outcome = O_OUTCOME_APPROVED;
    o_txn_set_result(txn, O_ERR_SUCCESS, "Success");
    return status;
}

/* A list step: its table is the answer. */
int post_list(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status == Q_SM_DONE) {
        txn->outcome = O_OUTCOME_APPROVED;
        o_txn_set_result(txn, O_ERR_SUCCESS, "Success");
    }
    return status;
}

template <o_db_trans_cb CB> bool pre_db(void *data, int *, uint64_t *) {
    X(data)->db_trans_cb = CB;
    return true;
}

// The three steps every stored-data flow shares, as add_sub with the
// sub-flow (and for two of them its text) fixed: a database query, the
// password check, the TTID mapping.
void add_db(Q_state_machine_t *sm, uint64_t id, const char *descr, Q_state_machine_pre_cb pre,
            Q_state_machine_post_cb post) {
    add_sub(sm, id, descr, o_create_state_machine_db_query(), pre, post);
}

void add_password(Q_state_machine_t *sm, uint64_t id) {
    add_sub(sm, id, "Checking password", o_create_state_machine_chkpwd_reverse());
}

void add_mapping(Q_state_machine_t *sm, uint64_t id, Q_state_machine_post_cb post) {
    add_sub(sm, id, "Requesting TTID information", o_create_state_machine_map_ttid(), nullptr, post);
}

#define STORED_LIST_STATES(S)                                                                                \
    S(MapTtid, 1)                                                                                            \
    S(CheckId, 2)                                                                                            \
    S(CheckPassword, 3)                                                                                      \
    S(List, 4)
Q_SM_STATES(StoredList, STORED_LIST_STATES)
#undef STORED_LIST_STATES

#define STORED_ACTIVITY_STATES(S)                                                                            \
    S(CheckPassword, 1)                                                                                      \
    S(GetActivity, 2)
Q_SM_STATES(StoredActivity, STORED_ACTIVITY_STATES)
#undef STORED_ACTIVITY_STATES

#define STORED_TOTALS_STATES(S)                                                                              \
    S(MapTtid, 1)                                                                                            \
    S(CheckId, 2)                                                                                            \
    S(CheckPassword, 3)                                                                                      \
    S(GetTotals, 4)
Q_SM_STATES(StoredTotals, STORED_TOTALS_STATES)
#undef STORED_TOTALS_STATES

#define RESP_GET_STATES(S)                                                                                   \
    S(MapTtid, 1)                                                                                            \
    S(CheckId, 2)                                                                                            \
    S(CheckPassword, 3)                                                                                      \
    S(GetMerchInfo, 4)                                                                                       \
    S(GetResponse, 5)
Q_SM_STATES(RespGet, RESP_GET_STATES)
#undef RESP_GET_STATES

#define RESP_LIST_STATES(S)                                                                                  \
    S(MapTtid, 1)                                                                                            \
    S(NextId, 2)                                                                                             \
    S(CheckPassword, 3)                                                                                      \
    S(List, 4)
Q_SM_STATES(RespList, RESP_LIST_STATES)
#undef RESP_LIST_STATES

#define RESP_DEL_STATES(S)                                                                                   \
    S(CheckPassword, 1)                                                                                      \
    S(MapTtid, 2)                                                                                            \
    S(CheckId, 3)                                                                                            \
    S(Delete, 4)
Q_SM_STATES(RespDel, RESP_DEL_STATES)
#undef RESP_DEL_STATES

#define STORED_UPDATE_STATES(S)                                                                              \
    S(CheckPassword, 1)                                                                                      \
    S(MapTtid, 2)                                                                                            \
    S(CheckId, 3)                                                                                            \
    S(UpdateStored, 4)                                                                                       \
    S(UpdateOnline, 5)                                                                                       \
    S(SettleOnline, 6)
Q_SM_STATES(StoredUpdate, STORED_UPDATE_STATES)
#undef STORED_UPDATE_STATES

#define STORED_VOID_STATES(S)                                                                                \
    S(CheckPassword, 1)                                                                                      \
    S(MapTtid, 2)                                                                                            \
    S(CheckId, 3)                                                                                            \
    S(VoidStored, 4)                                                                                         \
    S(VoidOnline, 6)                                                                                         \
    S(DeleteResponse, 7)
Q_SM_STATES(StoredVoid, STORED_VOID_STATES)
#undef STORED_VOID_STATES

/* The mapping of an update or a void: a transaction the payment server
 * holds goes online (online_state); one that needs a MAC is refused. */
int post_map_online(o_txn_t *txn, int status, uint64_t *next, uint64_t online_state) {
    if (status != Q_SM_DONE)
        return status;
    if ((txn->action & O_ACTION_PASSTHROUGHMAC) != 0) {
        o_txn_set_result(txn, O_ERR_FAILURE2,
                         "Cannot run transaction: requires MACing. Use passthroughmac action");
        return Q_SM_ERROR;
    }
    if ((txn->action & O_ACTION_PASSTHROUGH) != 0)
        *next = online_state;
    return Q_SM_NEXT;
}

int post_map_update(void *data, int status, uint64_t *next) {
    return post_map_online(X(data), status, next, StoredUpdate::UpdateOnline);
}

int post_map_void(void *data, int status, uint64_t *next) {
    return post_map_online(X(data), status, next, StoredVoid::VoidOnline);
}

int post_update(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE)
        return status;
    txn->outcome = O_OUTCOME_APPROVED;
    bool updated = txn->db_out != nullptr && Q_str_istrue(Q_hash_dict_get(txn->db_out, "updated"));
    int64_t id = 0;
    if (updated && Q_str_to_int64(Q_hash_dict_get(txn->db_out, "stored_id"), &id) && id != 0 &&
        txn->action != O_ACTION_TAB) {
        o_money_stored_note(txn->tranid, Q_hash_dict_get(txn->db_out, "stored_o_id"), id,
                            O_MONEY_STORED_UPDATED, Q_hash_dict_get(txn->db_out, "stored_amount"));
    }
    o_txn_set_result(txn, O_ERR_SUCCESS,
                     updated ? "Success: Transaction updated" : "Success: No data updated");
    return status;
}

int post_void(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE)
        return status;
    txn->outcome = O_OUTCOME_APPROVED;
    const char *o_id = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "stored_o_id") : nullptr;
    const char *id_text = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "stored_id") : nullptr;
    int64_t id = 0;
    Q_str_to_int64(id_text, &id);
    const char *out = nullptr;
    if (txn->action == O_ACTION_TAB) {
        // A tab is no standin: its own row charges nothing.  What its
        // closes did is the row's mark: none out, nothing charged; one
        // that went out unanswered (or was out when the service stopped)
        // may be charged, and the void does not settle it.  The line names
        // the void's o_id, or the opener's when the void has none.
        out = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "tab_close_out") : nullptr;
        const long long n = static_cast<long long>(id);
        const char *opener = !Q_str_isempty(o_id) ? o_id : "-";
        // The void's o_id is its request's: a tab's void is not registered
        // under it as a payment is.
        const char *void_o_id =
            !txn->o_id.empty() ? txn->o_id.c_str() : Q_hash_dict_get(txn->request, "o_id");
        const char *line_o_id = !Q_str_isempty(void_o_id) ? void_o_id : opener;
        const int id_type = txn->tranid != 0 ? O_LOGID_TRAN : O_LOGID_SYS;
        if (out == nullptr) {
            o_logging_money(
                O_LOG_INFO, txn->tranid, id_type,
                "o_id %s: Tab O%lld (opened by o_id %s) voided here: removed from local storage; no "
                "close of it is out (none was sent, or each was answered without a charge): not charged",
                line_o_id, n, opener);
        } else {
            o_logging_money(
                O_LOG_ERROR, txn->tranid, id_type,
                "o_id %s: Tab O%lld (opened by o_id %s) voided here: removed from local storage; its "
                "close %s went unanswered at the Payment Server (or was out when the service "
                "stopped): it may be charged there, and this void does not undo it: find it in the "
                "server's records and settle it by hand",
                line_o_id, n, opener, out);
        }
    } else {
        o_money_stored_note(txn->tranid, o_id, id, O_MONEY_STORED_VOIDED);
    }
    if (txn->action == O_ACTION_TAB) {
        // The tab's card: a close out may have charged it (by a ttid not
        // known here); none out, nothing was.
        o_money_stored_card(txn, out != nullptr ? O_MONEY_CARD_UNKNOWN : O_MONEY_CARD_NOT_CHARGED, nullptr);
    }
    if (out != nullptr) {
        // The void is done all the same; the answer adds what the record
        // says of the close, and its card state is that close's: unknown,
        // by the tab's local id (the close went unanswered, no ttid known).
        const std::string tab_id = "O" + std::to_string(static_cast<long long>(id));
        o_money_other_unknown(txn, tab_id.c_str());
        o_txn_set_result(
            txn, O_ERR_SUCCESS,
            "Success: Transaction voided; whether its close %s charged the card is unknown: it went "
            "unanswered at the Payment Server and may be charged there: settle that close at the server by "
            "it",
            out);
    } else {
        o_txn_set_result(txn, O_ERR_SUCCESS, "Success: Transaction voided");
    }
    // The answer is the void's alone: nothing of the row's trail.
    if (txn->db_out != nullptr) {
        Q_hash_dict_remove(txn->db_out, "stored_o_id");
        Q_hash_dict_remove(txn->db_out, "stored_id");
        Q_hash_dict_remove(txn->db_out, "tab_close_out");
    }
    return status;
}

int post_getresp(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (status != Q_SM_DONE)
        return status;
    o_txn_set_result_dict(txn, O_ERR_SUCCESS, txn->db_out);
    o_txn_add_receipt_data(txn);
    return status;
}

} // namespace

Q_state_machine_t *o_create_state_machine_store_tran_list(void) {
    Q_state_machine_t *sm = machine("Listing stored transaction data", StoredList::name, Q_SM_FLAG_FLOW);
    add_mapping(sm, StoredList::MapTtid, nullptr);
    add(sm, StoredList::CheckId, "Listing stored transaction data", st_id_check_ttid);
    add_password(sm, StoredList::CheckPassword);
    add_db(sm, StoredList::List, "Listing stored transaction data", pre_db<store_trans_list>, post_list);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_activity(void) {
    Q_state_machine_t *sm =
        machine("Getting standin authorization activity", StoredActivity::name, Q_SM_FLAG_FLOW);
    add_password(sm, StoredActivity::CheckPassword);
    add_db(sm, StoredActivity::GetActivity, "Getting standin authorization activity", pre_db<store_activity>,
           post_list);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_totals(void) {
    Q_state_machine_t *sm = machine("Gettings stored transaction totals", StoredTotals::name, Q_SM_FLAG_FLOW);
    add_mapping(sm, StoredTotals::MapTtid, nullptr);
    add(sm, StoredTotals::CheckId, "Gettings stored transaction totals", st_id_check_ottid);
    add_password(sm, StoredTotals::CheckPassword);
    add_db(sm, StoredTotals::GetTotals, "Getting stored transaction totals", pre_db<store_trans_totals>,
           post_success);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_response_get(void) {
    Q_state_machine_t *sm = machine("Getting stored transaction response", RespGet::name, Q_SM_FLAG_FLOW);
    add_mapping(sm, RespGet::MapTtid, nullptr);
    add(sm, RespGet::CheckId, "Gettings stored transaction response", st_need_id);
    add_password(sm, RespGet::CheckPassword);
    add_sub(sm, RespGet::GetMerchInfo, "Getting merchant information", o_create_state_machine_merchinfo());
    add_db(sm, RespGet::GetResponse, "Getting stored transaction response", pre_db<get_tran_resp>,
           post_getresp);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_response_list(void) {
    Q_state_machine_t *sm = machine("Listing stored response data", RespList::name, Q_SM_FLAG_FLOW);
    add_mapping(sm, RespList::MapTtid, nullptr);
    add(sm, RespList::NextId, "Listing stored response data", st_next);
    add_password(sm, RespList::CheckPassword);
    add_db(sm, RespList::List, "Listing stored response data", pre_db<store_resp_list>, post_list);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_response_del(void) {
    Q_state_machine_t *sm = machine("Deleting stored transaction response", RespDel::name, Q_SM_FLAG_FLOW);
    add_password(sm, RespDel::CheckPassword);
    add_mapping(sm, RespDel::MapTtid, nullptr);
    add(sm, RespDel::CheckId, "Deleting stored transaction response", st_need_id);
    add_db(sm, RespDel::Delete, "Deleting stored transaction response", pre_db<del_tran_resp>, post_success);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_update(void) {
    Q_state_machine_t *sm = machine("Updating stored transaction data", StoredUpdate::name, Q_SM_FLAG_FLOW);
    add_password(sm, StoredUpdate::CheckPassword);
    add_mapping(sm, StoredUpdate::MapTtid, post_map_update);
    add(sm, StoredUpdate::CheckId, "Updating stored transaction data", st_id_check);
    add_db(sm, StoredUpdate::UpdateStored, "Updating stored transaction data", pre_db<store_trans_update>,
           post_update);
    add_sub(sm, StoredUpdate::UpdateOnline, "Updating transaction data online",
            o_create_state_machine_passthrough());
    add_db(sm, StoredUpdate::SettleOnline, "Recording the update of the stored transaction response",
           stored_pre_settle_void, stored_post_settle_void);
    return sm;
}

Q_state_machine_t *o_create_state_machine_store_tran_void(void) {
    Q_state_machine_t *sm = machine("Voiding stored transaction data", StoredVoid::name, Q_SM_FLAG_FLOW);
    add_password(sm, StoredVoid::CheckPassword);
    add_mapping(sm, StoredVoid::MapTtid, post_map_void);
    add(sm, StoredVoid::CheckId, "Voiding stored transaction data", st_id_check);
    add_db(sm, StoredVoid::VoidStored, "Voiding stored transaction data", pre_db<store_trans_void>,
           post_void);
    add_sub(sm, StoredVoid::VoidOnline, "Updating transaction data online",
            o_create_state_machine_passthrough());
    add_db(sm, StoredVoid::DeleteResponse, "Deleting stored transaction response", stored_pre_settle_void,
           stored_post_settle_void);
    return sm;
}

o_stored_undo_t stored_undo_outcome(const o_txn_t *txn) {
    if (txn->stored_action == O_STORED_UPDATE) {
        // A field edit is no payment: the record's fact does not follow it.
        // Only a failed connect, or no exchange at all, never sent it.
        const char *code =
            txn->quorvan_response != nullptr ? Q_hash_dict_get(txn->quorvan_response, "code") : nullptr;
        if (txn->quorvan_status == O_QUORVAN_STATUS_NONE ||
            (txn->quorvan_connfail && !Q_str_caseeq(code, "timeout")))
            return O_STORED_UNDO_NOT_SENT;
    } else if (txn->money.fact == O_MONEY_NOT_SENT) {
        return O_STORED_UNDO_NOT_SENT;
    }
    // Sent, and the link broke or the wait ran out: the "timeout" code is
    // the service's own, not the server's word that it did not take it.
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL)
        return O_STORED_UNDO_UNKNOWN;
    const bool table = !txn->result_csv.empty() || !txn->quorvan_raw.empty();
    switch (o_money_read_answer(table ? nullptr : txn->quorvan_response, table)) {
    case O_MONEY_EV_APPROVED:
        return txn->stored_action == O_STORED_UPDATE ? O_STORED_UNDO_UPDATED : O_STORED_UNDO_VOIDED;
    case O_MONEY_EV_DECLINED:
    case O_MONEY_EV_NOT_TAKEN:
        return O_STORED_UNDO_REFUSED;
    default:
        // Dropped, unanswered, a table, DUPL naming no ttid, or DUPL naming
        // one (the server holds a request like it, and which is not said):
        // the server may have done it.
        return O_STORED_UNDO_UNKNOWN;
    }
}

const char *stored_undo_kind(const o_txn_t *txn) {
    return txn->stored_action == O_STORED_UPDATE ? "update" : "void";
}

/* What a void or update did is the stored response's record: one the
 * server took goes (a void) or stays charged as updated; a refused or unsent
 * one leaves the sale standing, and the response is then its only local
 * record; one that went out unanswered leaves it unknown, settled at the
 * server by its ttid.  The caller gets the server's answer either way. */
bool stored_pre_settle_void(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->db_check_cb = nullptr;
    txn->db_trans_cb = store_trans_settle_server_void;
    return true;
}

bool stored_pre_settle_passthrough_void(void *data, int *status, uint64_t *next) {
    o_txn_t *txn = X(data);
    const char *action = Q_hash_dict_get(txn->request, "action");
    if (txn->stored_action == O_STORED_VOID ||
        !(Q_str_caseeq(action, "void") || Q_str_caseeq(action, "reversal"))) {
        *status = Q_SM_DONE;
        return false;
    }
    return stored_pre_settle_void(data, status, next);
}

namespace {

/* What the server's answer says, for the record's line. */
std::string undo_answer_text(const o_txn_t *txn) {
    if (!txn->result_csv.empty() || !txn->quorvan_raw.empty())
        return "answered with a table";
    const Q_hash_dict_t *a = txn->quorvan_response;
    const char *code = a != nullptr ? Q_hash_dict_get(a, "code") : nullptr;
    // The link dropped after the send: the exchange's failure text stands
    // where the server's answer would be.
    if (Q_str_isempty(code) && txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL && !txn->quorvan_connfail) {
        const char *why = a != nullptr ? Q_hash_dict_get(a, "verbiage") : nullptr;
        return std::string("the link dropped") + (Q_str_isempty(why) ? "" : std::string(": ") + why);
    }
    if (Q_str_isempty(code))
        return a != nullptr && Q_hash_dict_count(a) > 0 ? "answered without a code" : "no answer";
    std::string text = code;
    if (Q_str_caseeq(code, "DUPL"))
        text += Q_str_isempty(Q_hash_dict_get(a, "ttid"))
                    ? " naming no ttid"
                    : std::string(" naming ttid ") + Q_hash_dict_get(a, "ttid");
    const char *verbiage = Q_hash_dict_get(a, "verbiage");
    if (!Q_str_isempty(verbiage))
        text += std::string(": ") + verbiage;
    return text;
}

} // namespace

int stored_post_settle_void(void *data, int status, uint64_t *) {
    o_txn_t *txn = X(data);
    const o_stored_undo_t undo = stored_undo_outcome(txn);
    const char *ttid = Q_hash_dict_get_def(txn->request, "ttid", "");
    if (status != Q_SM_DONE) {
        // The answer stays the server's, whatever the database did.
        o_passthrough_reply(txn);
        if (undo == O_STORED_UNDO_VOIDED) {
            o_money_log(
                txn, O_LOG_ERROR,
                "Response of ttid %s, voided at the Payment Server, could not be removed: remove it by "
                "hand",
                ttid);
        } else if (undo == O_STORED_UNDO_UNKNOWN) {
            if (txn->stored_action == O_STORED_UPDATE)
                o_money_stored_card(txn, O_MONEY_CARD_UNKNOWN, ttid);
            o_money_log(
                txn, O_LOG_ERROR,
                "Response of ttid %s: its %s went unanswered at the Payment Server (%s), and that could "
                "not be recorded here: it may still be charged there: settle it by that ttid by hand",
                ttid, stored_undo_kind(txn), undo_answer_text(txn).c_str());
        }
        return Q_SM_DONE;
    }
    const char *id_text = txn->db_out != nullptr ? Q_hash_dict_get(txn->db_out, "settled_id") : nullptr;
    int64_t id = 0;
    if (!Q_str_to_int64(id_text, &id) || id == 0)
        return Q_SM_DONE;
    const char *o_id = Q_hash_dict_get(txn->db_out, "settled_o_id");
    const char *settled_ttid = Q_hash_dict_get(txn->db_out, "settled_ttid");
    int64_t prior_n = O_STORED_APPROVED;
    Q_str_to_int64(Q_hash_dict_get(txn->db_out, "settled_prior"), &prior_n);
    const o_stored_state_t prior = static_cast<o_stored_state_t>(prior_n);
    const char *kind = stored_undo_kind(txn);
    if (undo != O_STORED_UNDO_NOT_SENT) {
        if (o_stored_move_checked(txn->tranid, id, prior, O_MONEY_STORED_UNDO_SENT) == O_STORED_STATES)
            return Q_SM_DONE;
        o_money_stored_note(txn->tranid, o_id, id, O_MONEY_STORED_UNDO_SENT, kind, prior);
    }
    // The answer speaks of the row as it now is, not of the request: a void
    // the server took leaves it not charged, a refused one (or an update)
    // as it was, one unanswered unknown; settled by the server's ttid.
    o_stored_state_t after = prior;
    if (undo == O_STORED_UNDO_VOIDED)
        after = O_STORED_VOIDED;
    else if (undo == O_STORED_UNDO_UNKNOWN)
        after = O_STORED_UNKNOWN;
    o_money_stored_card(txn, o_stored_card(after), settled_ttid);
    char why[512];
    switch (undo) {
    case O_STORED_UNDO_VOIDED:
        o_money_stored_note(txn->tranid, o_id, id,
                            prior == O_STORED_UNKNOWN ? O_MONEY_STORED_UNKNOWN_VOIDED
                                                      : O_MONEY_STORED_VOIDED_AT_SERVER,
                            settled_ttid, prior);
        break;
    case O_STORED_UNDO_UPDATED:
        snprintf(why, sizeof why, "ttid %s", settled_ttid);
        o_money_stored_note(txn->tranid, o_id, id, O_MONEY_STORED_UPDATED_AT_SERVER, why, prior);
        break;
    case O_STORED_UNDO_REFUSED:
        snprintf(why, sizeof why, "%s of ttid %s was refused by the Payment Server (%s)", kind, settled_ttid,
                 undo_answer_text(txn).c_str());
        o_money_stored_note(txn->tranid, o_id, id, O_MONEY_STORED_UNDO_REFUSED, why, prior);
        break;
    case O_STORED_UNDO_NOT_SENT:
        snprintf(why, sizeof why, "%s of ttid %s", kind, settled_ttid);
        o_money_stored_note(txn->tranid, o_id, id, O_MONEY_STORED_UNDO_NOT_SENT, why, prior);
        break;
    case O_STORED_UNDO_UNKNOWN:
        snprintf(why, sizeof why,
                 "%s of ttid %s went to the Payment Server and got no answer that says what it did (%s)",
                 kind, settled_ttid, undo_answer_text(txn).c_str());
        o_money_stored_note(txn->tranid, o_id, id, O_MONEY_STORED_UNDO_UNANSWERED, why, prior);
        break;
    }
    return Q_SM_DONE;
}
