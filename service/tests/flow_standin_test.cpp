// Standin over a real database file, with the simulated payment server as a
// real process that answers the key request and the deny-list lookup but
// says it did not take the sale: approval and its stored rows (read back
// with the sqlite3 shell and decrypted with the server's private key), the
// file bytes free of the card, the limit declines, two standins of one user
// racing for the last place, the approval codes, and the deny-list queue.
#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/sql_util.h"
#include "core/startup.h"
#include "core/stored_trans.h"
#include "core/txn_money.h"
#include "flows/flows.h"
#include "flows/standin/flow_standin.h"

#include "db_fixture.h"
#include "sim_server_fixture.h"
#include "standin_crypto.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/event.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using dbtest::now_s;

namespace {

const char *const PAN = "4111111111111111";
const char *const TRACK = ";4111111111111111=30121010000012300000?";
const char *const TRACK_DIGITS = "4111111111111111=30121010000012300000";
const char *const USER = "lane7";

/* The server's standin pair for USER, handed to it in the scenario. */
EVP_PKEY *sim_key() {
    static EVP_PKEY *key = EVP_RSA_gen(2048);
    return key;
}

std::string private_pem() {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, sim_key(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string json_text(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string unwrap(const std::string &e_id) {
    return standin_crypto::unwrap(sim_key(), e_id);
}

using standin_crypto::aes_decrypt;
using standin_crypto::unb64;

// The scenario: USER has its own standin pair and a deny list with PAN
// under "listed"; every sale is answered as not taken (the processor was
// not reached), which lets it stand in; the deny-list
// lookups of the users "kv", "empty" and "broken" get a key/value answer,
// an empty body and a table that does not read as CSV.
// first_rules go before the scenario's own rules.
std::string scenario(const std::string &first_rules = "") {
    return R"({"merchants": {")" + std::string(USER) + R"(": {"standin_key": ")" + json_text(private_pem()) +
           R"("}, "listed": {"carddenylist": [")" + PAN +
           R"("]}},
 "rules": [)" +
           first_rules +
           R"({"action": "sale", "replace": true, "answer": {"code": "TIMEOUT", "msoft_code": "CONN_MAXATTEMPTS",
    "phard_code": "UNKNOWN", "verbiage": "Processor timeout"}},
   {"action": "admin", "match": {"admin": "carddenylist", "username": "kv"}, "replace": true,
    "answer": {"code": "FAIL", "msoft_code": "DATA_INVALID", "verbiage": "List unavailable"}},
   {"action": "admin", "match": {"admin": "carddenylist", "username": "empty"}, "table": ""},
   {"action": "admin", "match": {"admin": "carddenylist", "username": "broken"},
    "table": "account,name\r\n\"4111,x\r\n"}]})";
}

// The sale as the transaction flow runs it up to its standin step: the
// request to the payment server, its send, then "Storing stored
// transaction data".
int st_sale_request(void *data, uint64_t *) {
    o_txn_t *txn = static_cast<o_txn_t *>(data);
    o_txn_load_card_data_into_quorvan_req(txn);
    o_txn_load_req_data_into_quorvan_req(txn);
    return Q_SM_NEXT;
}

int post_send_any(void *, int, uint64_t *) {
    return Q_SM_NEXT;
}

Q_state_machine_t *sale_machine() {
    Q_state_machine_t *sm = Q_state_machine_create(0, 0, "Sale up to standin", 0);
    Q_state_machine_insert_state(sm, 1, 0, "Sending transaction data", st_sale_request, nullptr, nullptr);
    Q_state_machine_t *qv = o_create_state_machine_quorvan();
    Q_state_machine_insert_sub_state_machine(sm, 2, 0, "Sending transaction data", qv, nullptr, post_send_any,
                                             nullptr, nullptr);
    Q_state_machine_destroy(qv);
    Q_state_machine_t *st = o_create_state_machine_store_tran_maybe();
    Q_state_machine_insert_sub_state_machine(sm, 3, 0, "Checking offline storage rules", st, nullptr, nullptr,
                                             nullptr, nullptr);
    Q_state_machine_destroy(st);
    return sm;
}

struct Lane {
    o_txn_t *txn = nullptr;
    Q_state_machine_t *sm = nullptr;
    ~Lane() { Q_state_machine_destroy(sm); }
};

class StandinFlow : public dbtest::DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        o_txn_init();
        ASSERT_TRUE(simserver::pki().ok);
        sim = std::make_unique<simserver::Sim>(dir.path(), "", scenario());
        ASSERT_NE(0, sim->port);
    }
    void TearDown() override {
        stop();
        o_txn_deinit();
        sim.reset();
        DbTest::TearDown();
    }

    // Settings (the [standin] lines given), a database file, the service
    // loop and the payment-server link; every case of a table gets its own
    // folder.
    void start(const std::string &standin) {
        stop();
        at = std::make_unique<fixture::TempDir>();
        std::string path = at->path() + "/ordanel.ini";
        std::ofstream f(path);
        f << simserver::settings_lines(*sim) << "[ordanel]\nport = 9\n[standin]\nenabled = yes\n" << standin;
        f.close();
        ASSERT_TRUE(o_read_conf(path.c_str(), "")) << o_ini_error();
        o_setting_source_set(o_settings_source, nullptr);
        ASSERT_TRUE(open()) << err;
        ASSERT_NE(nullptr, o_create_el("single"));
        loop = std::thread([] { Q_event_loop(o_el(), Q_EVENT_NO_LIMIT); });
        ASSERT_TRUE(comm_quorvan_init(err, sizeof err)) << err;
        started = true;
    }
    void stop() {
        for (o_txn_t *t : txns) {
            o_txn_destroy(t);
        }
        txns.clear();
        if (!started) {
            return;
        }
        comm_quorvan_deinit();
        Q_event_done(o_el());
        loop.join();
        o_destroy_el();
        db_deinit();
        o_setting_source_set(nullptr, nullptr);
        o_settings_destroy();
        o_reset_conf_state();
        started = false;
    }
    std::string dbfile() const { return at->path() + "/data/ordanel.db"; }
    std::string q(const std::string &script) const { return dbtest::sqlite(dbfile(), script); }

    o_txn_t *make(const char *user, int32_t userid, const char *amount, const char *flags = nullptr) {
        Q_hash_dict_t *req = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(req, "action", "sale");
        Q_hash_dict_insert(req, "amount", amount);
        Q_hash_dict_insert(req, "username", user);
        Q_hash_dict_insert(req, "password", "secret-7");
        if (flags != nullptr) {
            Q_hash_dict_insert(req, "o_flags", flags);
        }
        o_txn_t *t = o_txn_create(o_el(), req, nullptr);
        Q_hash_dict_destroy(req);
        t->action = O_ACTION_TXNREQUEST;
        t->userid = userid;
        t->merchinfo->loaded = true;
        Q_hash_dict_insert(t->merchinfo->standin, "emvpin_standin_allowed", "false");
        o_enc_dict_insert(t->card_data, "trackdata", TRACK);
        txns.push_back(t);
        return t;
    }
    // The user's standin key, pulled from the server by its own flow (for
    // a sale, in the background: waited for here).
    void pull_key(const char *user, int32_t userid) {
        o_txn_t *t = make(user, userid, "1.00");
        Lane r{t, o_create_state_machine_stored_keys_pull()};
        ASSERT_EQ(Q_SM_DONE, run(r)) << verbiage(t);
        ASSERT_TRUE(pull_ended(userid));
        ASSERT_EQ("1", q("SELECT COUNT(*) FROM stored_keys WHERE userid = " + std::to_string(userid) + ";\n")
                           .substr(0, 1));
    }
    // Waits (bounded against a hang) until no background pull of the
    // user's key runs.
    static bool pull_ended(int32_t userid) {
        for (int i = 0; o_stored_keys_pull_running(userid); i++) {
            if (i > 30000) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // No step pending: no database step in flight, no answer awaited.
    static bool idle(o_txn_t *t) {
        std::lock_guard<std::mutex> lk(t->runner_mutex);
        return !t->db_inflight &&
               !(t->quorvan_trans != nullptr && t->quorvan_status == O_QUORVAN_STATUS_NONE);
    }
    // One run of the machine, then until its step is done (bounded against
    // a hang, not a timing).
    static int step(Lane &r) {
        int status;
        {
            std::lock_guard<std::mutex> lk(r.txn->runner_mutex);
            status = Q_state_machine_run(r.sm, r.txn);
        }
        if (status == Q_SM_WAIT) {
            for (int i = 0; !idle(r.txn); i++) {
                if (i > 30000) {
                    return -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return status;
    }
    static int run(Lane &r) {
        for (;;) {
            int status = step(r);
            if (status != Q_SM_WAIT) {
                return status;
            }
        }
    }
    int sale(o_txn_t *t) {
        Lane r{t, sale_machine()};
        int status = run(r);
        expect_no_card_in_files();
        return status;
    }
    static std::string verbiage(o_txn_t *t) { return Q_hash_dict_get_def(t->result, "verbiage", ""); }
    static std::string res(o_txn_t *t, const char *key) {
        const char *v = o_money_answer_get(t, key);
        return v != nullptr ? v : "<none>";
    }

    // Neither the card number nor its track in the database file or its
    // journals, as bytes anywhere (also inside longer text).  The track
    // holds the number, so looking for the number finds both.  Read by one
    // grep in a process of its own: a descriptor of this process on the
    // file, once closed, would drop the locks the service's connections
    // hold on it.
    void expect_no_card_in_files() {
        const std::string db = dbfile();
        ASSERT_NE(std::string(TRACK_DIGITS).find(PAN), std::string::npos);
        std::string cmd = std::string("grep -F -l -a -s -- '") + PAN + "' '" + db + "' '" + db + "-wal' '" +
                          db + "-journal'; test -s '" + db +
                          "-wal' || echo 'no write-ahead log to look into'";
        std::string found;
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, f);
        char buf[512];
        while (fgets(buf, sizeof buf, f) != nullptr) {
            found += buf;
        }
        pclose(f);
        // Lists the files that hold the number, and a missing journal.
        EXPECT_EQ("", found);
    }
    // Rows of the user's stored transactions as the sqlite3 shell reads them.
    std::string stored_count(int32_t userid) {
        std::string out =
            q("SELECT COUNT(*) FROM stored_trans_meta WHERE userid = " + std::to_string(userid) + ";\n");
        return out.substr(0, out.find('\n'));
    }
    void add_stored(int32_t userid, int64_t id, int64_t amount, int64_t stored_ts) {
        std::ostringstream s;
        s << "INSERT INTO stored_trans_meta (o_ttid, userid, stored_ts, last_send_ts, amount, type) VALUES ("
          << id << ", " << userid << ", " << stored_ts << ", 0, " << amount << ", 1);\n";
        ASSERT_EQ("", q(s.str()));
    }
    std::string sim_log() const { return fixture::read_file(sim->log); }

    std::unique_ptr<simserver::Sim> sim;
    std::unique_ptr<fixture::TempDir> at;
    std::thread loop;
    bool started = false;
    std::vector<o_txn_t *> txns;
};

const char *const GENEROUS = "max_trans = 10\nmax_tran_amount = 100.00\nmax_aggregate_amount = 500.00\n"
                             "max_offline_time = 3\n";

/* ---- approval ---- */

TEST_F(StandinFlow, UnreachableSaleIsApprovedAndStoredEncrypted) {
    start(GENEROUS);
    pull_key(USER, 7);
    o_txn_t *t = make(USER, 7, "12.34");
    ASSERT_EQ(Q_SM_DONE, sale(t)) << verbiage(t);

    // The sale did go out, and the server answered that it did not take it.
    std::string log = sim_log();
    EXPECT_NE(std::string::npos, log.find("\"action\":\"sale\"")) << log;
    EXPECT_NE(std::string::npos, log.find("\"code\":\"TIMEOUT\"")) << log;

    EXPECT_EQ(O_ERR_SUCCESS, t->result_code);
    EXPECT_EQ("STANDIN AUTH", verbiage(t));
    EXPECT_TRUE(std::regex_match(res(t, "auth"), std::regex("SA[0-9A]{4}"))) << res(t, "auth");
    EXPECT_EQ("AUTH", res(t, "code"));
    EXPECT_EQ("UNKNOWN", res(t, "phard_code"));
    EXPECT_EQ("UNKNOWN", res(t, "msoft_code"));
    EXPECT_EQ("yes", res(t, "o_standin"));
    EXPECT_EQ(std::to_string(now_s), res(t, "timestamp"));
    EXPECT_EQ(O_OUTCOME_APPROVED, t->outcome);
    EXPECT_TRUE(t->stored_flag);
    std::string ttid = res(t, "ttid");
    ASSERT_EQ('O', ttid[0]) << ttid;

    // The rows, read by an outside reader: the amount in hundredths, the
    // track under the data key that only the server's private key unwraps.
    std::string id = ttid.substr(1);
    EXPECT_EQ("1234|7|1\n",
              q("SELECT amount, userid, type FROM stored_trans_meta WHERE o_ttid = " + id + ";\n"));
    std::string e_id = q("SELECT val FROM stored_trans WHERE o_ttid = " + id + " AND key = 'e_id';\n");
    e_id = e_id.substr(0, e_id.find('\n'));
    ASSERT_EQ(0u, e_id.rfind("FERROLATCH|", 0)) << e_id;
    std::string key = unwrap(e_id);
    ASSERT_EQ(32u, key.size());
    std::string track =
        q("SELECT val FROM stored_trans WHERE o_ttid = " + id + " AND key = 'e_trackdata';\n");
    EXPECT_EQ(TRACK, aes_decrypt(key, track.substr(0, track.find('\n'))));
    EXPECT_EQ("", q("SELECT key FROM stored_trans WHERE o_ttid = " + id + " AND key = 'trackdata';\n"));
}

// A sale needs the standin key only if it stands in: when the key is due
// it goes on at once while the key is pulled in the background, and a key
// request that fails (here the server drops it; a slow server times out
// the same way) neither fails the sale nor marks the server unreachable
// for the sale's own send.
TEST_F(StandinFlow, SaleGoesOnAtOnceWhileItsKeyIsPulledInTheBackground) {
    sim = std::make_unique<simserver::Sim>(
        dir.path(), "",
        scenario(R"({"action": "admin", "match": {"admin": "ferrolatchprovision"}, "behaviour": "drop"},)"));
    ASSERT_NE(0, sim->port);
    start(GENEROUS);
    o_txn_t *t = make(USER, 7, "12.34");
    Lane pull{t, o_create_state_machine_stored_keys_pull()};
    EXPECT_EQ(Q_SM_DONE, run(pull)) << verbiage(t);
    // The sale itself asked the server nothing.
    EXPECT_EQ(0u, Q_hash_dict_count(t->quorvan_request));
    EXPECT_FALSE(t->quorvan_connfail);
    EXPECT_EQ(O_QUORVAN_STATUS_NONE, t->quorvan_status);
    EXPECT_EQ("", verbiage(t));
    // The server's drop closes the connection the pull shares with every
    // request then in flight: a sale sent on it at that moment is rightly
    // answered as unknown (no standin).  Its send comes after the drop, so
    // what is seen is the pull's failure alone.
    EXPECT_TRUE(pull_ended(7));
    // The server never gave the key, so the standin is declined for it.
    ASSERT_EQ(Q_SM_DONE, sale(t)) << verbiage(t);
    EXPECT_EQ("Cannot approve standin: No standin encryption key on file", verbiage(t));
    EXPECT_EQ("0", stored_count(7));
    EXPECT_NE(std::string::npos, sim_log().find("ferrolatchprovision")) << sim_log();
}

// A standin stores only with its user's key: one the background pull is
// still fetching is waited for.
TEST_F(StandinFlow, StandinWaitsForTheKeyItsSaleWentOnWithout) {
    sim = std::make_unique<simserver::Sim>(
        dir.path(), "",
        scenario(R"({"action": "admin", "match": {"admin": "ferrolatchprovision"}, "delay_ms": 1500},)"));
    ASSERT_NE(0, sim->port);
    start(GENEROUS);
    o_txn_t *t = make(USER, 7, "12.34");
    Lane pull{t, o_create_state_machine_stored_keys_pull()};
    EXPECT_EQ(Q_SM_DONE, run(pull)) << verbiage(t);
    ASSERT_EQ(Q_SM_DONE, sale(t)) << verbiage(t);
    EXPECT_EQ("STANDIN AUTH", verbiage(t));
    EXPECT_EQ("1", stored_count(7));
    EXPECT_TRUE(pull_ended(7));
}

TEST_F(StandinFlow, ConfiguredCodeAndTextsAreUsedLiterally) {
    start(std::string(GENEROUS) + "auth_code = OF$&!9XYZ\nverbiage_approve = OFFLINE 100%\n");
    pull_key(USER, 7);
    o_txn_t *t = make(USER, 7, "1.00");
    ASSERT_EQ(Q_SM_DONE, sale(t));
    EXPECT_EQ("OFFLINE 100%", verbiage(t));
    EXPECT_TRUE(std::regex_match(res(t, "auth"), std::regex("OF[B-Z][0-9A-Z][0-9A]9"))) << res(t, "auth");
}

/* ---- declines ---- */

TEST_F(StandinFlow, LimitsAndVerdictsDecline) {
    const int64_t day = 86400;
    struct Case {
        const char *name;
        std::string standin; // [standin] lines
        const char *amount;
        std::vector<std::pair<int64_t, int64_t>> stored; // amount, age in seconds
        bool key;
        uint64_t card_store_result;
        const char *flags;
        const char *text; // "" approves; nullptr leaves the server's failure
        const char *tip = nullptr;
    };
    const std::string limits = "max_tran_amount = 50.00\nmax_aggregate_amount = 100.00\n";
    const Case cases[] = {
        {"over the amount",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "50.01",
         {},
         true,
         0,
         nullptr,
         "Cannot approve standin: Exceeds max amount"},
        {"at the amount",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "50.00",
         {},
         true,
         0,
         nullptr,
         ""},
        {"over the total",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "20.01",
         {{4000, 60}, {4000, 60}},
         true,
         0,
         nullptr,
         "Cannot approve standin: Exceeds max aggregate amount"},
        {"count at the limit",
         limits + "max_trans = 2\nmax_offline_time = 3\n",
         "1.00",
         {{100, 60}, {100, 60}},
         true,
         0,
         nullptr,
         "Cannot approve standin: Maximum transactions already stored"},
        {"count below the limit",
         limits + "max_trans = 3\nmax_offline_time = 3\n",
         "1.00",
         {{100, 60}, {100, 60}},
         true,
         0,
         nullptr,
         ""},
        {"oldest at the age limit",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "1.00",
         {{100, 3 * day}},
         true,
         0,
         nullptr,
         "Cannot approve standin: Stored transactions time limit exceeded"},
        {"oldest within the age limit",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "1.00",
         {{100, 3 * day - 1}},
         true,
         0,
         nullptr,
         ""},
        {"no offline time at all",
         limits + "max_trans = 5\nmax_offline_time = 0\n",
         "1.00",
         {},
         true,
         0,
         nullptr,
         "Cannot approve standin: Stored transactions time limit exceeded"},
        {"20 days act as 8",
         limits + "max_trans = 5\nmax_offline_time = 20\n",
         "1.00",
         {{100, 8 * day}},
         true,
         0,
         nullptr,
         "Cannot approve standin: Stored transactions time limit exceeded"},
        {"20 days allow 7",
         limits + "max_trans = 5\nmax_offline_time = 20\n",
         "1.00",
         {{100, 7 * day}},
         true,
         0,
         nullptr,
         ""},
        {"a negative limit never refuses",
         "max_tran_amount = -1.00\nmax_aggregate_amount = -1.00\nmax_trans = 5\nmax_offline_time = 3\n",
         "99999.00",
         {},
         true,
         0,
         nullptr,
         ""},
        // A passthrough's amount reaches here as the caller wrote it: text
        // the limits would read short (the comma or the sign ends the
        // number) or a negative amount must not slip under them.
        {"amount with a thousands comma",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "1,500.00",
         {},
         true,
         0,
         nullptr,
         "Cannot approve standin: Invalid amount"},
        {"amount with a currency sign",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "$60.00",
         {},
         true,
         0,
         nullptr,
         "Cannot approve standin: Invalid amount"},
        {"negative amount",
         "max_tran_amount = -1.00\nmax_aggregate_amount = 100.00\nmax_trans = 5\nmax_offline_time = 3\n",
         "-900.00",
         {{4000, 60}},
         true,
         0,
         nullptr,
         "Cannot approve standin: Invalid amount"},
        // The server is sent the text: only an amount it reads as the
        // same cents stands in.
        {"decimals past the cents",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "50.004",
         {},
         true,
         0,
         nullptr,
         "Cannot approve standin: Invalid amount"},
        {"zeros past the cents",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "50.000",
         {},
         true,
         0,
         nullptr,
         ""},
        // With limits that never refuse, a wrapped total would stand in.
        {"a total past the 64-bit range",
         "max_tran_amount = -1.00\nmax_aggregate_amount = -1.00\nmax_trans = 5\nmax_offline_time = 3\n",
         "92233720368547758.00",
         {},
         true,
         0,
         nullptr,
         "Cannot approve standin: Invalid amount",
         "0.08"},
        {"a total at the end of the range",
         "max_tran_amount = -1.00\nmax_aggregate_amount = -1.00\nmax_trans = 5\nmax_offline_time = 3\n",
         "92233720368547758.00",
         {},
         true,
         0,
         nullptr,
         "",
         "0.07"},
        {"no standin key",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "1.00",
         {},
         false,
         0,
         nullptr,
         "Cannot approve standin: No standin encryption key on file"},
        {"nostandin",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "1.00",
         {},
         true,
         0,
         "nostandin",
         nullptr},
        {"gift or EBT card",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "1.00",
         {},
         true,
         QC_STORE_RESULT_NOTALLOWED,
         nullptr,
         "card"},
        {"two card reasons",
         limits + "max_trans = 5\nmax_offline_time = 3\n",
         "1.00",
         {},
         true,
         QC_STORE_RESULT_NOT_CREDIT | QC_STORE_RESULT_EXPIRED,
         nullptr,
         "card"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.standin);
        if (c.key) {
            pull_key(USER, 7);
        }
        int64_t id = 900001;
        for (const auto &s : c.stored) {
            add_stored(7, id++, s.first, now_s - s.second);
        }
        o_txn_t *t = make(USER, 7, c.amount, c.flags);
        t->card_store_result = c.card_store_result;
        if (c.tip != nullptr) {
            t->tip = c.tip;
        }
        std::string before = stored_count(7);
        EXPECT_EQ(Q_SM_DONE, sale(t)) << verbiage(t);
        if (c.text == nullptr) {
            // Not eligible: the server's failure stands, untouched.
            EXPECT_NE(O_ERR_SUCCESS, t->result_code);
            EXPECT_NE("AUTH", res(t, "code"));
            EXPECT_EQ("<none>", res(t, "o_standin"));
            EXPECT_EQ(before, stored_count(7));
            continue;
        }
        if (std::string(c.text).empty()) {
            EXPECT_EQ(O_ERR_SUCCESS, t->result_code) << verbiage(t);
            EXPECT_EQ("STANDIN AUTH", verbiage(t));
            EXPECT_EQ(std::to_string(std::stoi(before) + 1), stored_count(7));
            continue;
        }
        std::string want = c.text;
        if (want == "card") {
            char *why = QC_store_result_to_str(static_cast<uint32_t>(c.card_store_result));
            ASSERT_NE(nullptr, why);
            EXPECT_NE('\0', why[0]);
            want = std::string("Cannot approve standin: ") + why;
            Q_free(why);
        }
        EXPECT_EQ(O_ERR_QUORVAN_CONNFAIL, t->result_code);
        EXPECT_EQ(want, verbiage(t));
        EXPECT_EQ("yes", res(t, "o_standin"));
        EXPECT_NE("AUTH", res(t, "code"));
        EXPECT_EQ(O_OUTCOME_DECLINED, t->outcome);
        EXPECT_FALSE(t->stored_flag);
        EXPECT_EQ(before, stored_count(7));
    }
}

TEST_F(StandinFlow, LimitQueryFailureIsADatabaseFailure) {
    start(GENEROUS);
    pull_key(USER, 7);
    // The table the limits are read from is gone.
    ASSERT_EQ("", q("ALTER TABLE stored_trans_meta RENAME TO gone;\n"));
    o_txn_t *t = make(USER, 7, "1.00");
    EXPECT_EQ(Q_SM_DONE, sale(t));
    EXPECT_EQ(O_ERR_DBFAILURE, t->result_code);
    EXPECT_EQ("Failed to get total amount of currently stored transactions", verbiage(t));
    EXPECT_FALSE(t->stored_flag);
}

TEST_F(StandinFlow, StoreFailureIsADatabaseFailure) {
    start(GENEROUS);
    pull_key(USER, 7);
    // The limits read fine; the field rows cannot be written.
    ASSERT_EQ("", q("ALTER TABLE stored_trans RENAME TO gone;\n"));
    o_txn_t *t = make(USER, 7, "1.00");
    EXPECT_EQ(Q_SM_ERROR, sale(t));
    EXPECT_EQ(O_ERR_DBFAILURE, t->result_code);
    EXPECT_EQ("DB Failure: ", verbiage(t).substr(0, 12));
    EXPECT_EQ(O_OUTCOME_TIMEOUT, t->outcome);
    EXPECT_FALSE(t->stored_flag);
    EXPECT_EQ("<none>", res(t, "o_standin"));
    // Nothing of it stays: the meta row went with the failed field rows.
    EXPECT_EQ("0", stored_count(7));
}

/* ---- two standins of one user ---- */

TEST_F(StandinFlow, TwoStandinsForTheLastPlaceApproveOne) {
    start("max_trans = 1\nmax_tran_amount = 100.00\nmax_aggregate_amount = 500.00\nmax_offline_time = 3\n");
    pull_key(USER, 7);
    auto approved = [](o_txn_t *t) { return t->result_code == O_ERR_SUCCESS; };

    // Both decide before either stores: the store's own look at the limits
    // must turn the second one away.
    {
        o_txn_t *a = make(USER, 7, "1.00");
        o_txn_t *b = make(USER, 7, "2.00");
        Lane ra{a, sale_machine()};
        Lane rb{b, sale_machine()};
        // the send, then the limit check: each machine stops before its store
        for (Lane *r : {&ra, &rb}) {
            for (int i = 0; i < 2; i++) {
                ASSERT_EQ(Q_SM_WAIT, step(*r)) << verbiage(r->txn);
            }
            ASSERT_STREQ("true", Q_hash_dict_get(r->txn->db_out, "can_store"));
        }
        int sa = 0;
        int sb = 0;
        std::thread ta([&] { sa = run(ra); });
        std::thread tb([&] { sb = run(rb); });
        ta.join();
        tb.join();
        EXPECT_EQ(Q_SM_DONE, sa);
        EXPECT_EQ(Q_SM_DONE, sb);
        EXPECT_EQ(1, approved(a) + approved(b)) << verbiage(a) << " / " << verbiage(b);
        o_txn_t *loser = approved(a) ? b : a;
        EXPECT_EQ("Cannot approve standin: Maximum transactions already stored", verbiage(loser));
        EXPECT_EQ("1", stored_count(7));
        expect_no_card_in_files();
    }

    // And free-running on two threads from the start, a few times over.
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        for (const char *sql : {"DELETE FROM \"stored_trans\"", "DELETE FROM \"stored_trans_meta\""}) {
            auto s = ordanel::sql::stmt(sql);
            ASSERT_FALSE(Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, s.get())));
        }
        o_txn_t *a = make(USER, 7, "1.00");
        o_txn_t *b = make(USER, 7, "2.00");
        int sa = 0;
        int sb = 0;
        std::thread ta([&] { sa = sale(a); });
        std::thread tb([&] { sb = sale(b); });
        ta.join();
        tb.join();
        EXPECT_EQ(Q_SM_DONE, sa);
        EXPECT_EQ(Q_SM_DONE, sb);
        EXPECT_EQ(1, approved(a) + approved(b)) << verbiage(a) << " / " << verbiage(b);
        EXPECT_EQ("1", stored_count(7));
    }
}

/* ---- passthrough ---- */

// A passthrough sale is typed from the merchant's BIN ranges (its gift
// ranges from the database, the service-wide table beside them) before it
// may stand in: a gift card is turned away by its card verdict, a credit
// card is approved and stored with its account encrypted.
TEST_F(StandinFlow, PassthroughIsTypedFromTheMerchantRanges) {
    start(GENEROUS);
    pull_key(USER, 7);
    ASSERT_EQ("",
              q("INSERT INTO command VALUES (7, 'cardparams', 'aid,gift_binrange\n,627000-627099\n');\n"));
    // The service-wide table for this test, put back however it ends.
    struct Ranges {
        QC_binranges_t *mine = nullptr;
        void swap() {
            std::unique_lock lock(global_binrange_lock);
            std::swap(mine, global_binrange);
        }
        ~Ranges() {
            swap();
            QC_binranges_destroy(mine);
        }
    } ranges;
    char e[128] = "";
    ASSERT_EQ(0, QC_binranges_create(&ranges.mine, "4:16:VISA", nullptr, nullptr, e, sizeof e)) << e;
    ranges.swap();
    struct Case {
        const char *account;
        bool approved;
    };
    const Case cases[] = {{"6270001234567890", false}, {PAN, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.account);
        o_txn_t *t = make(USER, 7, "4.00");
        t->action = O_ACTION_PASSTHROUGH;
        t->merchinfo->standin_cardtypes = QC_CARDTYPE_VISA;
        Q_hash_dict_insert(t->request, "account", c.account);
        Q_hash_dict_insert(t->request, "expdate", "1230");
        Lane r{t, o_create_state_machine_passthrough()};
        EXPECT_EQ(Q_SM_DONE, run(r)) << verbiage(t);
        expect_no_card_in_files();
        EXPECT_EQ("yes", res(t, "o_standin"));
        if (c.approved) {
            EXPECT_EQ(O_ERR_SUCCESS, t->result_code) << verbiage(t);
            EXPECT_EQ(QC_CARDTYPE_VISA, t->card_type);
            std::string ttid = res(t, "ttid");
            ASSERT_EQ('O', ttid[0]) << ttid;
            EXPECT_EQ("400|3\n", q("SELECT amount, type FROM stored_trans_meta WHERE o_ttid = " +
                                   ttid.substr(1) + ";\n"));
            EXPECT_EQ("e_account\n", q("SELECT key FROM stored_trans WHERE o_ttid = " + ttid.substr(1) +
                                       " AND key LIKE '%account';\n"));
        } else {
            EXPECT_EQ(QC_CARDTYPE_GIFT, t->card_type);
            EXPECT_EQ(O_ERR_QUORVAN_CONNFAIL, t->result_code);
            char *why = QC_store_result_to_str(static_cast<uint32_t>(t->card_store_result));
            ASSERT_NE(nullptr, why);
            EXPECT_NE(0u, t->card_store_result);
            EXPECT_EQ(std::string("Cannot approve standin: ") + why, verbiage(t));
            Q_free(why);
        }
    }
    EXPECT_EQ("1", stored_count(7));
}

/* ---- approval codes ---- */

TEST(StandinAuthCode, CodesDrawFromTheirAlphabets) {
    std::set<std::string> seen;
    std::set<char> chars;
    char code[32];
    const std::regex sa("SA[0-9A]{4}");
    for (int i = 0; i < 10000; i++) {
        generate_authcode("SA!!!!", code, sizeof code);
        ASSERT_TRUE(std::regex_match(code, sa)) << code;
        seen.insert(code);
        chars.insert(code + 2, code + 6);
    }
    // One shared source: ten thousand codes in well under a second are not
    // a handful of repeats, and every one of the eleven characters turns up.
    EXPECT_GT(seen.size(), 5000u);
    EXPECT_EQ(11u, chars.size());

    struct Case {
        const char *tmpl;
        const char *pattern;
    };
    const Case cases[] = {{"XY$&WVTS", "XY[B-Z][0-9A-Z]WV"},
                          {"$$$$$$", "[B-Z]{6}"},
                          {"&", "[0-9A-Z]"},
                          {"", ""},
                          {"!!!!!!!!!!", "[0-9A]{6}"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpl);
        const std::regex pattern(c.pattern);
        for (int i = 0; i < 200; i++) {
            generate_authcode(c.tmpl, code, sizeof code);
            ASSERT_TRUE(std::regex_match(code, pattern)) << code;
        }
    }
}

/* ---- the deny-list queue ---- */

TEST_F(StandinFlow, DenyListQueueVerdicts) {
    struct Case {
        const char *user;
        int code;
        const char *text;
        bool queued;
    };
    const Case cases[] = {
        {"clean", O_ERR_SUCCESS, "Transaction queued", true},
        {"listed", O_ERR_QUORVAN_AUTH_ERROR, "Card is on deny list", false},
        {"kv", O_ERR_QUORVAN_ERROR, "Card deny list lookup failure: List unavailable", false},
        // an answer that tells nothing is never reported as SUCCESS
        {"empty", O_ERR_QUORVAN_ERROR,
         "Card deny list lookup failure: Simulator: the answer cannot be framed", false},
        {"broken", O_ERR_QUORVAN_ERROR, "Card deny list lookup failure: Failed", false},
    };
    start(GENEROUS);
    int32_t userid = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        ++userid;
        pull_key(c.user, userid);
        o_txn_t *t = make(c.user, userid, "3.00", "denylistqueue");
        Lane r{t, o_create_state_machine_check_card_deny_list()};
        int status = run(r);
        expect_no_card_in_files();
        EXPECT_EQ(c.text, verbiage(t));
        if (c.queued) {
            EXPECT_EQ(Q_SM_DONE, status);
            EXPECT_EQ(O_ERR_SUCCESS, t->result_code);
            EXPECT_EQ("yes", res(t, "o_queued"));
            EXPECT_EQ(O_OUTCOME_APPROVED, t->outcome);
            std::string ttid = res(t, "ttid");
            ASSERT_EQ('O', ttid[0]) << ttid;
            EXPECT_EQ("300|4\n", q("SELECT amount, type FROM stored_trans_meta WHERE o_ttid = " +
                                   ttid.substr(1) + ";\n"));
        } else {
            EXPECT_EQ(Q_SM_ERROR, status);
            EXPECT_EQ(c.code, t->result_code);
            EXPECT_EQ("<none>", res(t, "o_queued"));
            EXPECT_EQ("0", stored_count(userid));
        }
    }
    // The lookups went out; no sale did.
    std::string log = sim_log();
    EXPECT_NE(std::string::npos, log.find("\"carddenylist\":\"list\"")) << log;
    EXPECT_EQ(std::string::npos, log.find("\"action\":\"sale\"")) << log;
}

TEST_F(StandinFlow, DenyListQueueWithoutKeyIsADatabaseFailure) {
    start(GENEROUS);
    o_txn_t *t = make("clean", 30, "3.00", "denylistqueue");
    Lane r{t, o_create_state_machine_check_card_deny_list()};
    EXPECT_EQ(Q_SM_ERROR, run(r));
    EXPECT_EQ(O_ERR_DBFAILURE, t->result_code);
    EXPECT_EQ("No standin encryption key on file", verbiage(t));
    EXPECT_EQ("<none>", res(t, "o_queued"));
    // Nothing was stored: the terminal and the chip must not be told the
    // sale was approved (the lookup itself was answered).
    EXPECT_EQ(O_OUTCOME_TIMEOUT, t->outcome);
}

} // namespace
