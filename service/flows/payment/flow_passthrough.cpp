// "Passthrough": the caller's request handed to the payment server almost
// unchanged (no "o_" keys; "rcpt_" keys go too), and the server's reply
// handed back: a table or raw answer as the reply body, a key/value answer
// as the reply's pairs with the error word of its outcome.
#include "flows/flows.h"

#include "comm/comm_quorvan.h"
#include "flows/emv/flow_emv.h"
#include "flows/flow_util.h"
#include "flows/standin/flow_standin.h"
#include "flows/stored/flow_stored.h"

namespace {

#define PASSTHROUGH_STATES(S)                                                                                \
    S(BuildRequest, 1)                                                                                       \
    S(SendRequest, 2)                                                                                        \
    S(ReadReply, 3)                                                                                          \
    S(StoreStandin, 4)                                                                                       \
    S(SettleStored, 5)
Q_SM_STATES(Passthrough, PASSTHROUGH_STATES)
#undef PASSTHROUGH_STATES

#define PASSTHROUGH_CLEANUP_STATES(S) S(ReadAnswer, 1)
Q_SM_STATES(PassthroughCleanup, PASSTHROUGH_CLEANUP_STATES)
#undef PASSTHROUGH_CLEANUP_STATES

using ordanel::flow::add;
using ordanel::flow::add_cleanup;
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

// An answer that came, and was not read before the cancel.  No answer at
// all (a time-out, a broken link) is already the result.
bool answer_unread(int reason, const o_txn_t *txn) {
    return reason == Q_SM_REASON_CANCEL && (txn->flow_flags & O_FLOW_REPLY_READ) == 0 &&
           txn->quorvan_status != O_QUORVAN_STATUS_NONE && txn->quorvan_status != O_QUORVAN_STATUS_CONNFAIL;
}

int cleanup_reply(void *data, int reason, uint64_t *) {
    o_txn_t *txn = X(data);
    if (answer_unread(reason, txn)) {
        o_passthrough_reply(txn);
    }
    return Q_SM_DONE;
}

Q_state_machine_t *reply_cleanup(Q_state_machine_cleanup_cb cb) {
    Q_state_machine_t *cm = machine("Passthrough", PassthroughCleanup::name, O_SM_NO_FLAGS);
    add_cleanup(cm, PassthroughCleanup::ReadAnswer, "Processing response", cb);
    return cm;
}

} // namespace

// The caller gets a copy of the server's answer, less the terminal's
// working keys: a PIN key and a MAC key are the terminal's secrets, which
// the point of sale never holds (a card transaction's answer carries them
// neither).  The answer's MAC and MAC data are no secret and go back.
void o_passthrough_reply(o_txn_t *txn) {
    txn->flow_flags |= O_FLOW_REPLY_READ;
    o_money_take_passthrough_answer(txn, o_quorvan_get_quorvan_error_type(txn));
    if (txn->result != nullptr) {
        for (const char *k : {"tpk", "tak"}) {
            Q_hash_dict_remove(txn->result, k);
        }
    }
}

Q_state_machine_t *o_create_state_machine_passthrough(void) {
    Q_state_machine_t *sm = machine("Passthrough", Passthrough::name, Q_SM_FLAG_FLOW);
    add(sm, Passthrough::BuildRequest, "Sending data", st_load);
    Q_state_machine_t *cm = o_create_state_machine_cleanup_passthrough_reply();
    add_sub(sm, Passthrough::SendRequest, "Sending data", o_create_state_machine_quorvan(), nullptr, nullptr,
            cm);
    Q_state_machine_destroy(cm);
    add(sm, Passthrough::ReadReply, "Processing response", st_reply);
    // A request the server could not take may still stand in.
    add_sub(sm, Passthrough::StoreStandin, "Processing request data",
            o_create_state_machine_store_tran_passthrough());
    add_sub(sm, Passthrough::SettleStored, "Deleting stored transaction response",
            o_create_state_machine_db_query(), stored_pre_settle_passthrough_void, stored_post_settle_void);
    return sm;
}

Q_state_machine_t *o_create_state_machine_cleanup_passthrough_reply(void) {
    return reply_cleanup(cleanup_reply);
}

Q_state_machine_t *o_create_state_machine_cleanup_passthroughmac_reply(void) {
    return reply_cleanup(cleanup_reply);
}
