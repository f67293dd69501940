// The upload of stored transactions in-process: the reply decision as a
// table, and "Send stored transactions" run on an upload transaction over a
// real database file and the simulated payment server as a process: a user
// with a financial transaction running on an spdh processor is passed over
// with the row kept locked but not marked as sent, while the other user's row is uploaded; a
// password the server refused at its check is not uploaded with.
#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/keystore.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/txn.h"
#include "core/uptxn.h"
#include "flows/flows.h"
#include "flows/standin/flow_upload.h"

#include "db_fixture.h"
#include "sim_server_fixture.h"

#include <corlane/event.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Case {
    const char *name;
    int status;
    const char *code, *msoft, *phard;
    o_upload_verdict verdict;
    bool drop_password;
    bool manual;
};

const Case cases[] = {
    {"approved", 1, "AUTH", "INT_SUCCESS", "SUCCESS", O_UPLOAD_STORE, false, false},
    {"declined is final", 1, "DENY", "int_success", "DECLINE", O_UPLOAD_STORE, false, false},
    {"connection failure", 5, nullptr, nullptr, nullptr, O_UPLOAD_EXCLUDE, false, false},
    {"duplicate whatever msoft says", 1, "dupl", "ACCT_LOCKED", "NOREPLY", O_UPLOAD_STORE, false, false},
    {"timeout retries", 1, "TIMEOUT", "INT_SUCCESS", "", O_UPLOAD_EXCLUDE, false, false},
    {"retry by prefix", 1, "RETRY_LATER", "INT_SUCCESS", "", O_UPLOAD_EXCLUDE, false, false},
    {"authentication failed", 1, "FAIL", "AUTHFAILED", "", O_UPLOAD_EXCLUDE, true, false},
    {"account problem", 1, "FAIL", "acct_authfailed", "", O_UPLOAD_EXCLUDE, true, false},
    {"invalid transaction is not an account problem", 1, "FAIL", "ACCT_INVALIDTRANS", "", O_UPLOAD_KEEP,
     false, true},
    {"not allowed is not an account problem", 1, "FAIL", "ACCT_TRANSNOTALLOWED_X", "", O_UPLOAD_KEEP, false,
     true},
    {"bad data is final", 1, "FAIL", "DATA_INVALID", "", O_UPLOAD_STORE, false, false},
    {"bad amount waits for a person", 1, "FAIL", "DATA_AMOUNT", "", O_UPLOAD_KEEP, false, true},
    {"fraud deny is final", 1, "DENY", "FRAUDAUTODENY_VELOCITY", "", O_UPLOAD_STORE, false, false},
    {"not found is final", 1, "FAIL", "snf_ttid", "", O_UPLOAD_STORE, false, false},
    {"unknown msoft waits", 1, "FAIL", "PROC_SOMETHING", "", O_UPLOAD_KEEP, false, true},
    {"no msoft at all waits", 2, nullptr, nullptr, nullptr, O_UPLOAD_KEEP, false, true},
    {"processor no reply", 1, "DENY", "INT_SUCCESS", "noreply", O_UPLOAD_EXCLUDE, false, false},
    {"processor system error", 1, "FAIL", "INT_SUCCESS", "SYSTEM_ERROR", O_UPLOAD_EXCLUDE, false, false},
    {"final msoft with a retry phard", 1, "FAIL", "DATA_INVALID", "RETRY", O_UPLOAD_EXCLUDE, false, false},
    // An approval is final whatever hint it carries; without INT_SUCCESS a
    // person is told to look at it.
    {"approved with a retry phard", 1, "AUTH", "INT_SUCCESS", "RETRY", O_UPLOAD_STORE, false, false},
    {"approved with noreply", 1, "auth", "INT_SUCCESS", "NOREPLY", O_UPLOAD_STORE, false, false},
    {"success with a system error", 1, "SUCCESS", "INT_SUCCESS", "SYSTEM_ERROR", O_UPLOAD_STORE, false,
     false},
    {"approved without msoft", 1, "AUTH", nullptr, "SUCCESS", O_UPLOAD_STORE, false, true},
    {"approved with an account msoft", 1, "AUTH", "ACCT_LOCKED", "", O_UPLOAD_STORE, false, true},
};

TEST(UploadReplyDecision, Table) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Q_hash_dict_t *r = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        if (c.code != nullptr)
            Q_hash_dict_insert(r, "code", c.code);
        if (c.msoft != nullptr)
            Q_hash_dict_insert(r, "msoft_code", c.msoft);
        if (c.phard != nullptr)
            Q_hash_dict_insert(r, "phard_code", c.phard);
        o_upload_decision d = o_upload_reply_decision(c.status, r);
        EXPECT_EQ(c.verdict, d.verdict);
        EXPECT_EQ(c.drop_password, d.drop_password);
        EXPECT_EQ(c.manual, d.manual);
        Q_hash_dict_destroy(r);
    }
}

class UploadFlow : public dbtest::DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        o_txn_init();
        ASSERT_TRUE(simserver::pki().ok);
        // An upload of amount 7.03 is refused as an authentication failure;
        // one of 7.05 needs a person to look at it (the row is kept).
        sim = std::make_unique<simserver::Sim>(
            dir.path(), "",
            R"({"rules": [{"action": "sale", "match": {"amount": "7.03"}, "replace": true,
                "answer": {"code": "FAIL", "msoft_code": "ACCT_AUTHFAILED", "verbiage": "No"}},
               {"action": "sale", "match": {"amount": "7.05"}, "replace": true,
                "answer": {"code": "FAIL", "msoft_code": "DATA_AMOUNT", "verbiage": "No"}},
               {"action": "chkpwd", "match": {"password": "revoked"}, "replace": true,
                "answer": {"code": "FAIL", "msoft_code": "ACCT_AUTHFAILED", "verbiage": "Bad password"}},
               {"action": "chkpwd", "match": {"password": "locked"}, "replace": true,
                "answer": {"code": "FAIL", "msoft_code": "acct_toomanyattempts", "verbiage": "Locked"}},
               {"action": "chkpwd", "match": {"password": "garbled"}, "replace": true,
                "answer": {"code": "FAIL", "msoft_code": "DATA_INVALID", "verbiage": "Bad request"}}]})");
        ASSERT_NE(0, sim->port);
        std::string path = dir.path() + "/ordanel.ini";
        std::ofstream f(path);
        f << simserver::settings_lines(*sim) << "[ordanel]\nport = 9\n[standin]\nenabled = yes\n";
        f.close();
        ASSERT_TRUE(o_read_conf(path.c_str(), "")) << o_ini_error();
        o_setting_source_set(o_settings_source, nullptr);
        ASSERT_TRUE(open()) << err;
        ASSERT_NE(nullptr, o_create_el("single"));
        loop = std::thread([] { Q_event_loop(o_el(), Q_EVENT_NO_LIMIT); });
        ASSERT_TRUE(comm_quorvan_init(err, sizeof err)) << err;
        started = true;
        o_upload_set_log_hook([this](uint32_t, const std::string &line) {
            std::lock_guard lock(log_mutex);
            log.emplace_back(0, line);
        });
    }
    void TearDown() override {
        o_upload_set_log_hook(nullptr);
        if (started) {
            comm_quorvan_deinit();
            Q_event_done(o_el());
            loop.join();
            o_destroy_el();
        }
        pwd_keystore_deinit();
        o_setting_source_set(nullptr, nullptr);
        o_txn_deinit();
        sim.reset();
        DbTest::TearDown();
    }

    // A user of this payment server with a cached password and one stored
    // sale, its fields as given.
    void add_user_row(int32_t id, const std::string &name, int64_t o_ttid, int64_t stored_ts,
                      const std::string &proc, const std::string &amount = "1.00") {
        std::string q = std::to_string(db_quorvanid.load());
        std::string s = "INSERT OR IGNORE INTO \"user\" (id, auth_type, username, quorvanid) VALUES (" +
                        std::to_string(id) + ", 0, '" + name + "', " + q + ");\n" +
                        "INSERT INTO stored_trans_meta VALUES (" + std::to_string(o_ttid) + ", " +
                        std::to_string(id) + ", " + std::to_string(stored_ts) + ", 0, 100, 1);\n";
        for (auto kv : {std::pair<std::string, std::string>{"action", "sale"},
                        {"amount", amount},
                        {"account", "4111111111111111"},
                        {"o_proc", proc},
                        {"rcpt_x", "y"}}) {
            s += "INSERT INTO stored_trans VALUES (" + std::to_string(o_ttid) + ", " + std::to_string(id) +
                 ", '" + kv.first + "', '" + kv.second + "');\n";
        }
        ASSERT_EQ("", sql(s));
        pwd_keystore_set(id, ("pw-" + name).c_str());
    }

    // The online password check of one request on the service loop; its
    // end status and the user id it found.
    int check_password(const char *user, const char *password, int32_t *userid) {
        Q_hash_dict_t *req = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(req, "username", user);
        Q_hash_dict_insert(req, "password", password);
        o_txn_t *t = o_txn_create(o_el(), req, nullptr);
        Q_hash_dict_destroy(req);
        t->action = O_ACTION_TXNREQUEST;
        Q_state_machine_t *sm = o_create_state_machine_chkpwd_online();
        int status = Q_SM_WAIT;
        for (int i = 0; status == Q_SM_WAIT && i < 30000; i++) {
            {
                std::lock_guard<std::mutex> lk(t->runner_mutex);
                bool busy = t->db_inflight ||
                            (t->quorvan_trans != nullptr && t->quorvan_status == O_QUORVAN_STATUS_NONE);
                if (!busy)
                    status = Q_state_machine_run(sm, t);
            }
            if (status == Q_SM_WAIT)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        *userid = t->userid;
        Q_state_machine_destroy(sm);
        o_txn_destroy(t);
        return status;
    }

    static void runner(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
        UploadFlow *self = current;
        int rc;
        {
            std::lock_guard lk(self->up->mutex);
            rc = Q_state_machine_run(self->up->sm, self->up);
        }
        if (rc != Q_SM_WAIT)
            self->end = rc;
    }

    // One upload run on the service loop; its end status.
    int upload() {
        current = this;
        end = 0;
        up = o_uptxn_create(o_el());
        up->sm = o_create_state_machine_store_tran_send();
        up->runner = runner;
        o_uptxn_queue_sm_runner(up);
        for (int i = 0; end == 0 && i < 30000; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int rc = end;
        o_uptxn_destroy(up);
        up = nullptr;
        return rc;
    }

    bool logged_line(const std::string &line) {
        std::lock_guard lock(log_mutex);
        for (const auto &l : log)
            if (l.second == line)
                return true;
        return false;
    }

    static inline UploadFlow *current = nullptr;
    std::unique_ptr<simserver::Sim> sim;
    std::thread loop;
    bool started = false;
    o_uptxn_t *up = nullptr;
    std::atomic<int> end{0};
};

TEST_F(UploadFlow, SpdhUserWithASaleRunningIsPassedOverAndItsRowKeepsItsLock) {
    add_user_row(11, "busy", 501, 100, "SPDH");
    add_user_row(12, "idle", 502, 200, "spdh");

    // A financial transaction of "busy" is running.
    Q_hash_dict_t *req = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(req, "username", "busy");
    Q_hash_dict_insert(req, "action", "sale");
    o_txn_t *sale = o_txn_create(o_el(), req, nullptr);
    Q_hash_dict_destroy(req);
    sale->action = O_ACTION_TXNREQUEST;
    o_txn_update_financial_running_users(sale, true);
    ASSERT_TRUE(o_txn_isfinancial_running_user("busy", false));

    // The run ends when nothing is left to pick (702 ends it in error).
    EXPECT_EQ(Q_SM_ERROR, upload());
    EXPECT_TRUE(
        logged_line("Stored transaction upload excluding user 'busy': Financial transactions processing"));
    // Held for the length of a lock (the administration flows stay away),
    // without the unanswered mark: nothing of it went out.
    EXPECT_EQ("501|1\n", sql("SELECT o_ttid, last_send_ts != 0 FROM stored_trans_meta;\n"));
    EXPECT_EQ("0\n", sql("SELECT COUNT(*) FROM stored_trans WHERE key = 'o_upload_unanswered';\n"));
    EXPECT_EQ("", sql("SELECT key FROM stored_trans WHERE o_ttid = 502;\n"));
    EXPECT_EQ("502|12\n", sql("SELECT o_ttid, userid FROM stored_response_meta;\n"));

    // The one request: the stored fields (no o_ or rcpt_ key), the owner's
    // cached password, the standin mark and the stored time.
    std::vector<nlohmann::json> sent = sim->requests();
    ASSERT_EQ(1u, sent.size());
    const nlohmann::json &r = sent[0];
    EXPECT_EQ("idle", r.value("username", ""));
    EXPECT_EQ("<hidden>", r.value("password", ""));
    EXPECT_EQ("yes", r.value("standin", ""));
    EXPECT_EQ("200", r.value("standin_auth_ts", ""));
    EXPECT_EQ("30", r.value("timeout", ""));
    EXPECT_FALSE(r.contains("o_proc"));
    EXPECT_FALSE(r.contains("rcpt_x"));

    o_txn_update_financial_running_users(sale, false);
    o_txn_destroy(sale);
}

TEST_F(UploadFlow, AuthenticationFailureForgetsThePasswordAndTheUsersOtherRowsWait) {
    add_user_row(14, "lane", 701, 100, "sim", "7.03");
    add_user_row(14, "lane", 702, 200, "sim");
    EXPECT_EQ(Q_SM_DONE, upload()); // no eligible user left
    EXPECT_FALSE(pwd_keystore_has_pwd(14));
    EXPECT_EQ(1u, sim->requests().size());
    EXPECT_EQ("701|0\n702|0\n", sql("SELECT o_ttid, last_send_ts FROM stored_trans_meta ORDER BY o_ttid;\n"));

    // Until the user's password is checked online again, its rows wait: no
    // eligible user, and the run ends done.
    EXPECT_EQ(Q_SM_DONE, upload());
    EXPECT_TRUE(logged_line("Stored transaction upload excluding users without password: lane"));
    EXPECT_EQ(1u, sim->requests().size());
}

TEST_F(UploadFlow, RowsKeptInARunArePassedOverAndTheRestGoOldestFirstEachOnce) {
    // Kept rows stay in the table between the others: each pick must look
    // past every one kept so far, and no stored row is sent twice.
    const std::vector<std::pair<int64_t, const char *>> rows = {{801, "7.05"}, {802, "1.00"}, {803, "7.05"},
                                                                {804, "1.00"}, {805, "7.05"}, {806, "1.00"},
                                                                {807, "1.00"}};
    int64_t ts = 100;
    for (const auto &[id, amount] : rows)
        add_user_row(15, "lane", id, ts += 100, "sim", amount);
    EXPECT_EQ(Q_SM_ERROR, upload()); // ends when nothing is left to pick
    std::vector<std::string> amounts;
    for (const nlohmann::json &r : sim->requests())
        amounts.push_back(r.value("standin_auth_ts", "") + "/" + r.value("amount", ""));
    EXPECT_EQ((std::vector<std::string>{"200/7.05", "300/1.00", "400/7.05", "500/1.00", "600/7.05",
                                        "700/1.00", "800/1.00"}),
              amounts);
    EXPECT_EQ("801|0\n803|0\n805|0\n",
              sql("SELECT o_ttid, last_send_ts FROM stored_trans_meta ORDER BY o_ttid;\n"));
    EXPECT_EQ("802\n804\n806\n807\n", sql("SELECT o_ttid FROM stored_response_meta ORDER BY o_ttid;\n"));
}

TEST_F(UploadFlow, RowLockedWithinTheLastTenMinutesIsNotPicked) {
    add_user_row(13, "lane", 601, 100, "sim");
    for (auto [age, picked] : {std::pair<int64_t, bool>{599, false}, {601, true}}) {
        SCOPED_TRACE(age);
        ASSERT_EQ("", sql("UPDATE stored_trans_meta SET last_send_ts = " +
                          std::to_string(dbtest::now_s - age) + ";\n"));
        upload();
        EXPECT_EQ(picked ? "0\n" : "1\n",
                  sql("SELECT COUNT(*) FROM stored_trans_meta WHERE o_ttid = 601;\n"));
    }
}

// The server's refusal of a password (the account's authentication failed,
// or too many attempts) drops the password cached for that user, which
// stored transactions are uploaded with; another failure keeps it.
TEST_F(UploadFlow, RefusedPasswordIsForgottenAndNotUploadedWith) {
    int32_t id = 0;
    ASSERT_EQ(Q_SM_DONE, check_password("lane", "pw-1", &id));
    ASSERT_NE(0, id);
    ASSERT_TRUE(pwd_keystore_has_pwd(id));
    const struct {
        const char *password;
        bool kept;
    } refusals[] = {{"garbled", true}, {"revoked", false}, {"locked", false}};
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.password);
        int32_t none = 0;
        ASSERT_EQ(Q_SM_DONE, check_password("lane", "pw-1", &none));
        ASSERT_TRUE(pwd_keystore_has_pwd(id));
        EXPECT_EQ(Q_SM_ERROR, check_password("lane", r.password, &none));
        EXPECT_EQ(0, none);
        EXPECT_EQ(r.kept, pwd_keystore_has_pwd(id));
    }
    // The user's stored sale waits for a good check instead of going out
    // with the refused password.
    ASSERT_EQ("", sql("INSERT INTO stored_trans_meta VALUES (901, " + std::to_string(id) +
                      ", 100, 0, 100, 1);\nINSERT INTO stored_trans VALUES (901, " + std::to_string(id) +
                      ", 'action', 'sale');\nINSERT INTO stored_trans VALUES (901, " + std::to_string(id) +
                      ", 'amount', '1.00');\n"));
    EXPECT_EQ(Q_SM_DONE, upload());
    for (const nlohmann::json &req : sim->requests())
        EXPECT_EQ("chkpwd", req.value("action", "")) << req.dump();
    EXPECT_EQ("901|0\n", sql("SELECT o_ttid, last_send_ts FROM stored_trans_meta;\n"));
}

} // namespace
