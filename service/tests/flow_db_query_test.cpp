// "DB Query" over a real database file and its pool: what a step's end
// makes of the transaction's result, and that a machine reset while a step
// is in flight waits for the pool thread to let go of the transaction.
// The offline password check on it: which of its failures count toward a
// ban of the caller.
#include "comm/comm_dispatch.h"
#include "core/crypto.h"
#include "core/keystore.h"
#include "core/sql_util.h"
#include "flows/flows.h"

#include "db_fixture.h"
#include "flow_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The offline check against a real user row.  A refused password counts
// toward the caller's ban; a database that fails under the check is no
// refusal: it answers as the database error and counts for nothing.
class OfflinePassword : public DbTest, protected fixture::FlowTxn {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        settings();
        ASSERT_TRUE(open()) << err;
        db_quorvanid = 1;
        char *hash = o_pbkdf2_generate("Secret1");
        ASSERT_NE(hash, nullptr);
        ASSERT_EQ(
            sql("INSERT INTO user (id, auth_type, username, profile_id, quorvanid, password_hash) VALUES "
                "(7, 0, 'alice', '', 1, '" +
                std::string(hash) + "');\n"),
            "");
        Q_free(hash);
        comm_dispatch_env().record_event = [this](const std::string &, int event, uint64_t) {
            events.push_back(event);
            return false;
        };
    }
    void TearDown() override {
        comm_dispatch_env_reset();
        pwd_keystore_deinit();
        DbTest::TearDown();
    }
    // Runs the check for one name and password to its end.
    int check(const char *user, const char *password) {
        make_txn(o_create_state_machine_chkpwd_offline());
        o_enc_dict_insert(txn->credentials, "username", user);
        o_enc_dict_insert(txn->credentials, "password", password);
        txn->apikey_auth = false;
        int status = Q_SM_WAIT;
        for (int i = 0; i < 20000 && status == Q_SM_WAIT; i++) {
            {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                if (!txn->db_inflight)
                    status = Q_state_machine_run(sm, txn);
            }
            if (status == Q_SM_WAIT)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        code = txn->result_code;
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        text = v != nullptr ? v : "";
        free_txn();
        return status;
    }

    std::vector<int> events;
    int code = 0;
    std::string text;
};

TEST_F(OfflinePassword, OnlyARefusalCountsTowardTheBan) {
    struct Case {
        const char *name;
        const char *setup; // SQL run on the file first
        const char *user, *password;
        int status, code;
        const char *text; // the start of the verbiage
        size_t counted;
    } cases[] = {
        {"wrong password", "", "alice", "wrong", Q_SM_ERROR, O_ERR_FAILURE2, "AUTHENTICATION FAILED", 1},
        {"unknown user", "", "bob", "Secret1", Q_SM_ERROR, O_ERR_FAILURE2,
         "AUTHENTICATION FAILED: Offline user validation failed", 1},
        {"user table unreadable", "ALTER TABLE user RENAME TO user_gone;\n", "alice", "Secret1", Q_SM_ERROR,
         O_ERR_DBFAILURE, "DB Failure: ", 0},
        {"last-seen write refused",
         "ALTER TABLE user_gone RENAME TO user;\n"
         "CREATE TRIGGER no_write BEFORE UPDATE ON user BEGIN SELECT RAISE(ABORT, 'disk full'); END;\n",
         "alice", "Secret1", Q_SM_ERROR, O_ERR_DBFAILURE, "Failed to update user last seen time (f)", 0},
        {"good password", "DROP TRIGGER no_write;\n", "alice", "Secret1", Q_SM_DONE, O_ERR_FAILURE, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sql(c.setup), "");
        events.clear();
        EXPECT_EQ(check(c.user, c.password), c.status);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        EXPECT_EQ(events.size(), c.counted);
    }
}

} // namespace
