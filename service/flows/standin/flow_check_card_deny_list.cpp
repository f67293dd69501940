// "Check card status": a sale with the flag denylistqueue is not sent
// online.  The payment server is asked only whether the card is on its deny
// list; a card that is not is approved locally as queued and stored for the
// upload, which the queued-upload timer starts soon after.
//
// The answer is a table: a header line alone means "not listed", any data
// row means "listed".  Anything else (a key/value answer, an empty body, a
// body that does not read as CSV) tells nothing about the card and is a
// failed lookup: approving on it would take a card the server may have
// listed.
#include "flows/standin/flow_standin.h"

#include "comm/comm_quorvan.h"
#include "core/upload_timer.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "gui/gui_bridge.h"

#include <corlane/csv.h>
#include <corlane/text.h>

#include <memory>

namespace {

#define DENY_LIST_STATES(S)                                                                                  \
    S(BuildRequest, 1)                                                                                       \
    S(SendRequest, 2)                                                                                        \
    S(ReadVerdict, 3)                                                                                        \
    S(QueueTxn, 4)
Q_SM_STATES(DenyList, DENY_LIST_STATES)
#undef DENY_LIST_STATES

} // namespace

using namespace ordanel::flow;

namespace {

int st_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->gui_claimed) {
        o_gui_set_can_cancel(false);
    }
    o_txn_load_card_data_into_quorvan_req(txn);
    req_set(txn, "action", "admin");
    req_set(txn, "admin", "carddenylist");
    req_set(txn, "carddenylist", "list");
    req_set(txn, "timeout", "2");
    return Q_SM_NEXT;
}

// A failed exchange ends this flow done with the payment-server flow's
// result, so that the sale's standin rules see it.
int post_send(void *, int sub_status, uint64_t *) {
    return sub_status == Q_SM_ERROR ? Q_SM_DONE : Q_SM_NEXT;
}

// A lookup that told nothing is an error whatever the answer's own code
// says: an answer "code=SUCCESS" without the table must not reach the
// caller as SUCCESS.
void lookup_failure(o_txn_t *txn) {
    const char *verbiage = resp(txn, "verbiage");
    int code = o_quorvan_get_quorvan_error_type(txn);
    if (code == O_ERR_SUCCESS) {
        code = O_ERR_QUORVAN_ERROR;
    }
    o_txn_set_result(txn, code, "Card deny list lookup failure: %s",
                     Q_str_isempty(verbiage) ? "Failed" : verbiage);
}

int st_verdict(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    txn->send_state = 1;
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL) {
        return Q_SM_ERROR;
    }
    if (txn->quorvan_status != O_QUORVAN_STATUS_SUCCESS || txn->quorvan_raw.empty()) {
        lookup_failure(txn);
        return Q_SM_ERROR;
    }
    char err[128] = "";
    std::unique_ptr<Q_csv_t, decltype(&Q_csv_destroy)> csv(
        Q_csv_parse(txn->quorvan_raw.data(), txn->quorvan_raw.size(), ',', '"', 0, err, sizeof err),
        &Q_csv_destroy);
    txn->quorvan_raw.clear();
    if (!csv || Q_csv_num_columns(csv.get()) == 0) {
        tlog(O_LOG_WARN, txn, "Card deny list answer does not read as a table: %s",
             err[0] != '\0' ? err : "no header");
        lookup_failure(txn);
        return Q_SM_ERROR;
    }
    if (Q_csv_num_rows(csv.get()) != 0) {
        o_txn_set_result(txn, O_ERR_QUORVAN_AUTH_ERROR, "Card is on deny list");
        return Q_SM_ERROR;
    }
    txn->outcome = O_OUTCOME_APPROVED;
    Q_hash_dict_insert(txn->result, "o_queued", "yes");
    o_txn_set_result(txn, O_ERR_SUCCESS, "Transaction queued");
    return Q_SM_NEXT;
}

int post_queue(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status == Q_SM_DONE) {
        o_start_queued_upload_timer(txn->el);
        return Q_SM_NEXT;
    }
    // Nothing was queued: neither the answer nor the terminal's completion,
    // signature and approval screen (which go by the outcome) may take it
    // as approved.
    txn->outcome = O_OUTCOME_TIMEOUT;
    Q_hash_dict_remove(txn->result, "o_queued");
    const Q_hash_dict_t *o = txn->db_out;
    if (o != nullptr && Q_str_istrue(Q_hash_dict_get(o, "stored_decline"))) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "%s", Q_hash_dict_get_def(o, "stored_decline_verbiage", ""));
    }
    return sub_status;
}

} // namespace

Q_state_machine_t *o_create_state_machine_check_card_deny_list(void) {
    Q_state_machine_t *sm = machine("Check card status", DenyList::name, Q_SM_FLAG_FLOW, O_STAGE_QUORVAN);
    add(sm, DenyList::BuildRequest, O_STAGE_QUORVAN, "Checking card status", st_request);
    add_sub(sm, DenyList::SendRequest, O_STAGE_QUORVAN, "Checking card status",
            o_create_state_machine_quorvan(), nullptr, post_send);
    add(sm, DenyList::ReadVerdict, "Processing card status response", st_verdict);
    add_sub(sm, DenyList::QueueTxn, "Queuing transaction data", o_create_state_machine_store_tran(), nullptr,
            post_queue);
    return sm;
}
