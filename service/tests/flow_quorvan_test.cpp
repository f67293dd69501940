// "Payment Server" without a server: a transaction that found the server
// unreachable once sends nothing more (no connection is even set up), and
// the clean-up takes the answer's result status over at a normal end.
#include "comm/comm_quorvan.h"
#include "flows/flows.h"

#include "flow_fixture.h"

#include <gtest/gtest.h>

namespace {

class PaymentServerFlow : public ::testing::Test, protected fixture::FlowTxn {
  protected:
    void SetUp() override { make_txn(o_create_state_machine_quorvan()); }
    void TearDown() override { free_txn(); }
};

TEST_F(PaymentServerFlow, UnreachableOnceMeansNoFurtherSend) {
    ASSERT_EQ(quorvan_conn, nullptr);
    txn->quorvan_connfail = true;
    o_txn_set_result(txn, O_ERR_QUORVAN_TIMEOUT, "Transaction timeout");
    Q_hash_dict_insert(txn->quorvan_request, "action", "sale");
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(Q_state_machine_run(sm, txn), Q_SM_DONE);
        EXPECT_EQ(txn->quorvan_status, O_QUORVAN_STATUS_CONNFAIL);
        EXPECT_EQ(quorvan_conn, nullptr);
        EXPECT_EQ(txn->quorvan_trans, nullptr);
        EXPECT_EQ(txn->result_code, O_ERR_QUORVAN_TIMEOUT);
    }
    // The clean-up ran at the normal end: the request is emptied and the
    // result status taken over (no answer code: 1).
    EXPECT_EQ(Q_hash_dict_count(txn->quorvan_request), 0u);
    EXPECT_EQ(txn->outcome, O_OUTCOME_DECLINED);
}

// Only the payment's own answer becomes the outcome ("Transaction done"
// shows it): an "AUTH" of the password check or of any other request of
// the service's own leaves it as it was.
struct AnsweredAuth : fixture::FlowTxn {
    int outcome_after(Q_state_machine_t *machine) {
        make_txn(machine);
        txn->quorvan_connfail = true;
        txn->quorvan_response = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(txn->quorvan_response, "code", "AUTH");
        Q_hash_dict_insert(txn->quorvan_request, "action", "chkpwd");
        EXPECT_EQ(Q_state_machine_run(sm, txn), Q_SM_DONE);
        int outcome = txn->outcome;
        free_txn();
        return outcome;
    }
};

TEST(PaymentServerOutcome, OnlyThePaymentsAnswerSetsIt) {
    AnsweredAuth run;
    EXPECT_EQ(run.outcome_after(o_create_state_machine_quorvan()), O_OUTCOME_APPROVED);
    EXPECT_EQ(run.outcome_after(o_create_state_machine_quorvan_aside()), O_OUTCOME_NONE);
}

} // namespace
