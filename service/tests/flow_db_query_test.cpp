// "DB Query" over a real database file and its pool: what a step's end
// makes of the transaction's result, and that a machine reset while a step
// is in flight waits for the pool thread to let go of the transaction.
#include "core/sql_util.h"
#include "flows/flows.h"

#include "db_fixture.h"
#include "flow_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using dbtest::DbTest;

// A step that holds the pool thread until released, then writes into the
// transaction as a real step does.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
};
Gate *gate = nullptr;

bool gated_check(o_txn_t *txn) {
    std::unique_lock<std::mutex> lk(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [] { return gate->open; });
    Q_hash_dict_insert(txn->db_out, "written", "yes");
    return true;
}

bool failing_check(o_txn_t *) {
    return false;
}

Q_sql_error_t refusing_trans(Q_sql_trans_t *, o_txn_t *txn, char *, size_t) {
    o_txn_set_result(txn, O_ERR_FAILURE2, "Refused by the step");
    return Q_SQL_ERROR_USER_FAILURE;
}

Q_sql_error_t bad_statement(Q_sql_trans_t *sqltrans, o_txn_t *, char *, size_t) {
    auto s = ordanel::sql::stmt("SELECT \"nope\" FROM \"no_such_table\"");
    return Q_sql_trans_execute(sqltrans, s.get());
}

class DbQuery : public DbTest, protected fixture::FlowTxn {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        settings();
        ASSERT_TRUE(open()) << err;
        make_txn(o_create_state_machine_db_query());
    }
    void TearDown() override {
        free_txn();
        DbTest::TearDown();
    }
    // Runs the machine as the runner does, under the transaction's lock.
    int run() {
        std::lock_guard<std::mutex> lk(txn->runner_mutex);
        return Q_state_machine_run(sm, txn);
    }
    // Waits (bounded) until the pool thread has let go of the transaction.
    bool step_returned() {
        for (int i = 0; i < 20000; i++) {
            {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                if (!txn->db_inflight)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::string verbiage() {
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        return v != nullptr ? v : "";
    }
};

TEST_F(DbQuery, WithoutAStepEndsDoneAtOnce) {
    Q_hash_dict_t *out = txn->db_out;
    EXPECT_EQ(run(), Q_SM_DONE);
    EXPECT_EQ(txn->db_out, out);
    EXPECT_FALSE(txn->db_inflight);
}

TEST_F(DbQuery, FailedStepsSetTheResultUnlessTheyDidThemselves) {
    struct Case {
        o_db_check_cb check;
        o_db_trans_cb trans;
        int code;
        const char *verbiage;
    } cases[] = {
        {failing_check, nullptr, O_ERR_DBFAILURE, "DB Failure: USER_FAILURE"},
        {nullptr, refusing_trans, O_ERR_FAILURE2, "Refused by the step"},
        {nullptr, bad_statement, O_ERR_DBFAILURE, "DB Failure: "},
    };
    for (const Case &c : cases) {
        o_txn_set_result(txn, O_ERR_FAILURE, nullptr);
        Q_hash_dict_remove(txn->result, "verbiage");
        txn->db_check_cb = c.check;
        txn->db_trans_cb = c.trans;
        EXPECT_EQ(run(), Q_SM_WAIT);
        ASSERT_TRUE(step_returned());
        EXPECT_EQ(run(), Q_SM_ERROR);
        EXPECT_EQ(txn->result_code, c.code);
        EXPECT_EQ(verbiage().rfind(c.verbiage, 0), 0u) << verbiage();
        EXPECT_EQ(txn->db_check_cb, nullptr);
        EXPECT_EQ(txn->db_trans_cb, nullptr);
    }
}

TEST_F(DbQuery, ResetWhileTheStepRunsWaitsForIt) {
    Gate g;
    gate = &g;
    txn->db_check_cb = gated_check;
    EXPECT_EQ(run(), Q_SM_WAIT);
    {
        std::unique_lock<std::mutex> lk(g.mu);
        g.cv.wait(lk, [&] { return g.entered; });
    }
    // A cancel: the machine is abandoned, but not while the pool thread
    // still holds the transaction.
    Q_state_machine_reset(sm, Q_SM_REASON_CANCEL);
    EXPECT_EQ(run(), Q_SM_WAIT);
    EXPECT_EQ(run(), Q_SM_WAIT);
    {
        std::lock_guard<std::mutex> lk(g.mu);
        g.open = true;
    }
    g.cv.notify_all();
    ASSERT_TRUE(step_returned());
    EXPECT_EQ(run(), Q_SM_ERROR);
    EXPECT_STREQ(Q_hash_dict_get(txn->db_out, "written"), "yes");
    gate = nullptr;
}

} // namespace
