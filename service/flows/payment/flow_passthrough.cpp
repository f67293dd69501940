// "Passthrough": the caller's request handed to the payment server almost
// unchanged (no "o_" keys; "rcpt_" keys go too), and the server's reply
// handed back: a table or raw answer as the reply body, a key/value answer
// as the reply's pairs with the error word of its outcome.
#include "flows/flows.h"

#include "comm/comm_quorvan.h"
#include "flows/flow_util.h"
#include "flows/standin/flow_standin.h"

namespace {

#define PASSTHROUGH_STATES(S)                                                                                \
    S(BuildRequest, 1)                                                                                       \
    S(SendRequest, 2)                                                                                        \
    S(ReadReply, 3)                                                                                          \
    S(StoreStandin, 4)
Q_SM_STATES(Passthrough, PASSTHROUGH_STATES)
#undef PASSTHROUGH_STATES

using ordanel::flow::X;

int st_load(void *data, uint64_t *) {
    o_txn_load_req_data_into_quorvan_req(X(data));
    X(data)->quorvan_default_timeout = true;
    return Q_SM_NEXT;
}

int st_reply(void *data, uint64_t *) {
    o_passthrough_reply(X(data));
    return Q_SM_NEXT;
}

} // namespace

void o_passthrough_reply(o_txn_t *txn) {
    if (!txn->quorvan_raw.empty()) {
        o_txn_set_result_cvs(txn, 1, txn->quorvan_raw.c_str());
        txn->quorvan_raw.clear();
        return;
    }
    int code = o_quorvan_get_quorvan_error_type(txn);
    if (txn->quorvan_response != nullptr) {
        o_txn_set_result_dict(txn, code, txn->quorvan_response);
    } else {
        o_txn_set_result(txn, code, nullptr);
    }
}

Q_state_machine_t *o_create_state_machine_passthrough(void) {
    Q_state_machine_t *sm = Q_state_machine_create(0, "Passthrough", Q_SM_FLAG_FLOW);
    Q_state_machine_set_state_names(sm, Passthrough::name);
    Q_state_machine_insert_state(sm, Passthrough::BuildRequest, 0, "Sending data", st_load, nullptr, nullptr);
    Q_state_machine_t *qv = o_create_state_machine_quorvan();
    Q_state_machine_insert_sub_state_machine(sm, Passthrough::SendRequest, 0, "Sending data", qv, nullptr,
                                             nullptr, nullptr, nullptr);
    Q_state_machine_destroy(qv);
    Q_state_machine_insert_state(sm, Passthrough::ReadReply, 0, "Processing response", st_reply, nullptr,
                                 nullptr);
    // A request the server could not take may still stand in.
    Q_state_machine_t *standin = o_create_state_machine_store_tran_passthrough();
    Q_state_machine_insert_sub_state_machine(sm, Passthrough::StoreStandin, 0, "Processing request data",
                                             standin, nullptr, nullptr, nullptr, nullptr);
    Q_state_machine_destroy(standin);
    return sm;
}
