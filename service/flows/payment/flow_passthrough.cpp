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

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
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
    Q_state_machine_t *sm = machine("Passthrough", Passthrough::name, Q_SM_FLAG_FLOW);
    add(sm, Passthrough::BuildRequest, "Sending data", st_load);
    add_sub(sm, Passthrough::SendRequest, "Sending data", o_create_state_machine_quorvan());
    add(sm, Passthrough::ReadReply, "Processing response", st_reply);
    // A request the server could not take may still stand in.
    add_sub(sm, Passthrough::StoreStandin, "Processing request data",
            o_create_state_machine_store_tran_passthrough());
    return sm;
}
