// The payment-server link: the id row in a real database file (read back with
// the sqlite3 shell), the trust settings read at start-up, connections made
// against the simulated payment server as a real process over loopback TLS
// with certificates made by the openssl tool, and the classification and
// result routines the flows use.
#include "comm/comm_quorvan.h"

#include "core/db.h"
#include "core/settings.h"
#include "core/shared.h"
#include "core/startup.h"
#include "core/txn.h"
#include "core/txn_maps.h"
#include "flows/flows.h"

#include "core_fixture.h"
#include "db_fixture.h"
#include "sim_server_fixture.h"

#include <corlane/clock.h>
#include <corlane/event.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using dbtest::sqlite;

using simserver::pki;
using simserver::Sim;

// Counts the stalls the simulator has logged since it started. The whole log is read again on each
// call, so a caller that wants to see a new stall compares with a count it took earlier.
size_t count_stalled(const Sim &sim) {
    std::string text = fixture::read_file(sim.log);
    size_t n = 0;
    // Each search resumes one character past the last hit, so no hit is counted twice. An empty
    // log gives npos at once and a count of 0.
    for (size_t at = text.find("\"event\":\"stalled\""); at != std::string::npos;
         at = text.find("\"event\":\"stalled\"", at + 1))
        ++n;
    return n;
}

// Waits (real time, bounded) until the condition holds; polls a file another
// process writes.
bool until(const std::function<bool()> &pred) {
    // The deadline runs on the standard steady clock, which Q_clock_set_manual does not touch, so
    // the wait stays bounded in tests that freeze the service's clock.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        // The deadline is looked at only after the condition has failed, so a condition that
        // already holds returns true however late it is.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Events of the connection callback, waited for with a condition variable.
struct Events {
    // Guards events and error: the callback writes them while the test's own thread waits or
    // reads.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> events;
    std::string error;
    // The callback ignores its user pointer and finds the recorder here. SetUp points it at the
    // running test's recorder and TearDown clears it. The callback does not test it for null, so
    // no connection may deliver an event outside that span.
    static Events *current;

    static void cb(LQ_conn_t *conn, void *, int event, LQ_trans_t *trans) {
        Events *e = current;
        std::lock_guard lock(e->mu);
        // The error text is copied before the event is recorded, under the same lock, so a test
        // woken by a failure event finds its text in place. Other events leave the previous text
        // standing.
        if (event == LQ_EVENT_CONN_ERROR || event == LQ_EVENT_TRANS_ERROR || event == LQ_EVENT_CONNECT_FAILED)
            e->error = LQ_conn_error(conn);
        e->events.push_back(event);
        // A transaction that comes with an event is deleted here, so a test that sends one must
        // not delete it again. Events about the connection alone bring null.
        if (trans != nullptr)
            LQ_trans_delete(trans);
        e->cv.notify_all();
    }
    // The first of the wanted events, or 0 after a generous wait.
    int wait_for(std::initializer_list<int> wanted) {
        // Events are looked at but never removed, so one that arrived before the call is found at
        // once. For the same reason a test that makes several connections clears the list before
        // each, or an old event would answer for the new connection.
        std::unique_lock lock(mu);
        int got = 0;
        cv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (int ev : events)
                for (int w : wanted)
                    if (ev == w) {
                        // The outer loop follows arrival order, so the earliest recorded match
                        // wins, whatever the order of the wanted list. With CONN_ERROR recorded
                        // before CONNECTED, asking for {CONNECTED, CONN_ERROR} gives CONN_ERROR.
                        got = ev;
                        return true;
                    }
            return false;
        });
        return got;
    }
};
Events *Events::current = nullptr;

// Gives each test a clean set of the process-wide state the link depends on: settings, database,
// event loop, log hook and server id. A test calls start(), then init(), and stop() before the
// next start(). Tests that make connections also call run_loop(), once, so that events are
// delivered on a second thread while the test waits.
class QuorvanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The id is a global that outlives a test. Zeroing it means that any other value seen
        // later was set during this test.
        db_quorvanid = 0;
        // The hook captures this object, so TearDown has to remove it before the object goes. It
        // locks because log lines can come from the loop's thread as well as the test's.
        comm_quorvan_set_log_hook([this](uint32_t tag, const std::string &line) {
            std::lock_guard lock(log_mu);
            log.emplace_back(tag, line);
        });
        Events::current = &events;
    }
    void TearDown() override {
        // The link is taken down while the loop still runs; only then is the loop stopped, joined
        // and destroyed, and the database closed. A test that already called stop() comes through
        // here a second time.
        comm_quorvan_deinit();
        if (loop.joinable()) {
            // The thread must have left Q_event_loop before o_destroy_el runs, or it would go on
            // using a destroyed loop. Tests that never called run_loop() have no thread to join.
            Q_event_done(o_el());
            loop.join();
        }
        o_destroy_el();
        db_deinit();
        comm_quorvan_set_log_hook(nullptr);
        o_setting_source_set(nullptr, nullptr);
        o_settings_destroy();
        o_reset_conf_state();
        // Cleared after the loop's thread has been joined, so no callback on that thread can meet
        // the null pointer.
        Events::current = nullptr;
    }

    // Writes ordanel.ini (the [payment_server] lines given) beside a database
    // under dir, reads it as start-up does, opens the database.
    void start(const std::string &payment_server, const fixture::TempDir &at) {
        // The given text is pasted right under the [payment_server] header, so it may open a
        // further section of its own. The connect time-out test adds [standin] that way.
        std::string path = at.path() + "/ordanel.ini";
        std::ofstream f(path);
        f << "[payment_server]\n" << payment_server << "\n[ordanel]\nport = 9\n";
        f.close();
        // The gtest ASSERT macros need a function that returns void. That is why start() returns
        // nothing, while init() returns a bool and leaves the assertion to its caller.
        ASSERT_TRUE(o_read_conf(path.c_str(), "")) << o_ini_error();
        o_setting_source_set(o_settings_source, nullptr);
        char err[256] = "";
        ASSERT_TRUE(db_init(err, sizeof err)) << err;
    }
    bool init() {
        // Emptied first, so that a failing assertion never prints the message of an earlier
        // init().
        err[0] = '\0';
        return comm_quorvan_init(err, sizeof err);
    }
    // Undoes init() and start(), for the next case or a restart.
    void stop() {
        // Leaves the event loop, the log hook, the settings source and db_quorvanid as they are. A
        // test that imitates a new process has to zero the id itself.
        comm_quorvan_deinit();
        db_deinit();
        o_settings_destroy();
        o_reset_conf_state();
    }
    void run_loop() {
        // The loop must exist before the thread starts, as the thread fetches it with o_el(). Call
        // this once per test: assigning to a std::thread that is still joinable ends the program.
        ASSERT_NE(nullptr, o_create_el("single"));
        loop = std::thread([] { Q_event_loop(o_el(), Q_EVENT_NO_LIMIT); });
    }
    bool logged(uint32_t tag, const std::string &line) {
        std::lock_guard lock(log_mu);
        // Both the tag and the whole line must match; a line that merely contains the text does
        // not count.
        for (auto &l : log)
            if (l.first == tag && l.second == line)
                return true;
        return false;
    }
    bool logged_tag(uint32_t tag) {
        std::lock_guard lock(log_mu);
        for (auto &l : log)
            if (l.first == tag)
                return true;
        return false;
    }
    std::string dbfile(const fixture::TempDir &at) const { return at.path() + "/data/ordanel.db"; }

    fixture::TempDir dir;
    char err[1024] = ""; // room for a message naming a folder and the settings file
    std::mutex log_mu;
    std::vector<std::pair<uint32_t, std::string>> log;
    Events events;
    std::thread loop;
};

/* ---- the payment server's id ---- */

TEST_F(QuorvanTest, IdIsDrawnOnceAndFoundAgainOnRestart) {
    start("host = ps.example.com\nport = 443\nssl_cert_validate = full", dir);
    ASSERT_TRUE(init()) << err;
    // A fresh draw may be any id from 1 to 9999, so only the range is checked. The value is kept
    // to compare with the restart below.
    int16_t first = db_quorvanid.load();
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 9999);
    // The sqlite3 shell puts a bar between columns and a newline after each row, so id 42 would
    // read back as "42|ps.example.com" and a newline.
    EXPECT_EQ(std::to_string(first) + "|ps.example.com\n",
              sqlite(dbfile(dir), "SELECT \"id\", \"host\" FROM \"quorvan\";"));

    // A restart finds the row instead of drawing again.
    stop();
    // stop() leaves the id in memory. Without this line the check below would pass on the old
    // value even if the restart had never read the row.
    db_quorvanid = 0;
    start("host = ps.example.com\nport = 443\nssl_cert_validate = full", dir);
    ASSERT_TRUE(init()) << err;
    EXPECT_EQ(first, db_quorvanid.load());
    EXPECT_EQ("1\n", sqlite(dbfile(dir), "SELECT count(*) FROM \"quorvan\";"));

    // Another host sharing the file gets a row of its own.
    stop();
    // The id is not zeroed this time, so the test also shows that init() replaces an id held for a
    // different host.
    start("host = other.example.com\nport = 443", dir);
    ASSERT_TRUE(init()) << err;
    EXPECT_NE(first, db_quorvanid.load());
    // DISTINCT makes this a check on the ids themselves: two rows with the same id would count as
    // 1.
    EXPECT_EQ("2\n", sqlite(dbfile(dir), "SELECT count(DISTINCT \"id\") FROM \"quorvan\";"));
}

TEST_F(QuorvanTest, EveryIdTakenGivesUpInsteadOfSpinning) {
    // start() alone opens the database, so the quorvan table is there for the shell to fill.
    // init() is held back, as it would take an id first.
    start("host = ps.example.com\nport = 443", dir);
    // Every id from 1 to 9999 belongs to another host.
    ASSERT_EQ("", sqlite(dbfile(dir),
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                         "9999) INSERT INTO \"quorvan\" (\"id\", \"host\") SELECT i, 'h' || i FROM n;"));

    char terr[256] = "";
    // With null in place of a transaction record, the failure can show only in the returned error
    // and the message buffer.
    Q_sql_error_t r = Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, comm_quorvan_update_id,
                                          nullptr, terr, sizeof terr);
    EXPECT_TRUE(Q_sql_error_is_error(r));
    EXPECT_STREQ("Failed to update Payment Server id", terr);
    EXPECT_EQ(0, db_quorvanid.load());

    // The transaction that asked is told, and start-up is refused.
    o_txn_t txn;
    // The other way round: there is a record but no message buffer, so the failure has to be read
    // from the record's result code and verbiage.
    Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, comm_quorvan_update_id, &txn, nullptr, 0);
    EXPECT_EQ(O_ERR_DBFAILURE, txn.result_code);
    ASSERT_NE(nullptr, txn.result);
    EXPECT_STREQ("Failed to insert quorvanid", Q_hash_dict_get(txn.result, "verbiage"));
    // The routine created this dictionary in a record that lives on the stack and never passes
    // through o_txn_destroy, so the test frees it.
    Q_hash_dict_destroy(txn.result);
    EXPECT_FALSE(init());
    EXPECT_STREQ("Failed to pull Payment Server identifier", err);
    // Three failed attempts have run by now, and the table still holds just the 9999 planted rows.
    EXPECT_EQ("9999\n", sqlite(dbfile(dir), "SELECT count(*) FROM \"quorvan\";"));
}

// An older build could leave the server's row at id 0, which reads as "no
// id": the next start moves it to a free id and takes it.
TEST_F(QuorvanTest, RowAtIdZeroFromAnOlderBuildStartsUnderAFreeId) {
    // This first start and stop only create the tables. init() is not called, so no id is drawn
    // before the shell plants the row at 0.
    start("host = ps.example.com\nport = 443", dir);
    stop();
    // A user row that refers to id 0 is planted too, to show that the reference moves along with
    // the server's row.
    ASSERT_EQ("", sqlite(dbfile(dir),
                         "INSERT INTO \"quorvan\" VALUES (0, 'ps.example.com');"
                         "INSERT INTO \"user\" (\"id\", \"username\", \"quorvanid\") VALUES (5, 'u', 0);"));
    start("host = ps.example.com\nport = 443", dir);
    ASSERT_TRUE(init()) << err;
    EXPECT_EQ(1, db_quorvanid.load());
    // The output of the two queries arrives joined: the server's row now at 1, then user 5
    // pointing at 1 instead of 0.
    EXPECT_EQ("1|ps.example.com\n5|1\n", sqlite(dbfile(dir), "SELECT \"id\", \"host\" FROM \"quorvan\";"
                                                             "SELECT \"id\", \"quorvanid\" FROM \"user\";"));
}

/* ---- trust settings ---- */

TEST_F(QuorvanTest, VerificationLevelWordsAndTheWarningWhenOff) {
    struct Case {
        const char *value;
        int level;
        const char *word;
    };
    // The words are matched whatever their case, and "cert" is a second spelling of "validate". An
    // empty value and an unknown word both come out as level 0, "none".
    const Case cases[] = {{"FULL", 3, "full"},     {"Fuzzy", 2, "fuzzy"}, {"validate", 1, "validate"},
                          {"cert", 1, "validate"}, {"", 0, "none"},       {"strict", 0, "none"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        fixture::TempDir at;
        start(std::string("host = ps.example.com\nport = 443\nssl_cert_validate = ") + c.value +
                  "\nssl_cadir = " + pki().dir.path() + "/roots",
              at);
        {
            std::lock_guard lock(log_mu);
            // Cleared between start() and init(), so the lines found below come from this case's
            // init(). Otherwise "strict" would pass on the warning already logged for the empty
            // value.
            log.clear();
        }
        ASSERT_TRUE(init()) << err;
        EXPECT_EQ(c.level, comm_quorvan_cert_validate());
        EXPECT_TRUE(logged(O_LOG_INFO, std::string("Payment Sever certificate verification: ") + c.word));
        // The warning must appear at level 0 and must be absent at levels 1 to 3.
        EXPECT_EQ(c.level == 0, logged_tag(O_LOG_WARN));
        // Without verification the local roots are never consulted.
        EXPECT_EQ(c.level == 0 ? "" : pki().dir.path() + "/roots", comm_quorvan_cert_cadir());
        EXPECT_TRUE(logged(O_LOG_INFO, c.level == 0 ? "TLS root certificates: OS roots"
                                                    : "TLS root certificates: Local and OS roots"));
        stop();
    }
}

TEST_F(QuorvanTest, RootFolderDefaultsToCarootsBesideTheProgram) {
    const std::string bin = dir.path() + "/bin";
    ASSERT_EQ(0, simserver::sh("mkdir -p " + bin + "/caroots " + dir.path() + "/mine"));
    // The default folder is worked out from the program's path: bin/ordanel leads to bin/caroots.
    // The folders are made first because one that does not exist is not accepted.
    o_setup_argv0((bin + "/ordanel").c_str());
    struct Case {
        std::string setting, folder;
    };
    // The first member is what the settings file says, the second the folder that should be used.
    // An empty second member marks the case in which init() has to fail.
    const Case cases[] = {{"", bin + "/caroots"},
                          {dir.path() + "/mine", dir.path() + "/mine"},
                          {dir.path() + "/missing", ""}}; // named but missing: the start stops
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        fixture::TempDir at;
        start("host = ps.example.com\nport = 443\nssl_cert_validate = full\nssl_cadir = " + c.setting, at);
        {
            std::lock_guard lock(log_mu);
            log.clear();
        }
        if (c.folder.empty()) {
            // A folder that is named but missing does not fall back to caroots or to the system's
            // roots: init() fails, and the message names the setting, the folder and the settings
            // file.
            ASSERT_FALSE(init());
            EXPECT_EQ("payment_server/ssl_cadir '" + c.setting + "' in '" + o_ini_path() +
                          "' does not exist: set it to the folder holding the CA of the payment server's "
                          "certificate (openssl rehash), or leave it empty for the caroots folder beside the "
                          "program",
                      std::string(err));
            stop();
            continue;
        }
        ASSERT_TRUE(init()) << err;
        EXPECT_EQ(c.folder, comm_quorvan_cert_cadir());
        EXPECT_TRUE(logged(O_LOG_INFO, c.folder.empty() ? "TLS root certificates: OS roots"
                                                        : "TLS root certificates: Local and OS roots"));
        if (!c.folder.empty()) {
            EXPECT_TRUE(logged(O_LOG_DEBUG, "Local TLS root certificates location: " + c.folder));
        }
        stop();
    }
    // The program path is process-wide and TearDown does not reset it, so the test undoes its own
    // o_setup_argv0.
    o_destroy_argv0();
}

// Both message routines work from their arguments here, so the test needs no settings file,
// database or connection.
TEST_F(QuorvanTest, WhatTheTrustMessagesSay) {
    // The start-up line for a certificate nobody checks.
    struct Notice {
        const char *value;
        const char *said; // "" when the certificate is checked
    };
    const Notice notices[] = {
        {"", "is empty"}, {"strict", "is 'strict', which checks nothing"}, {"FULL", ""}, {"cert", ""}};
    for (const Notice &n : notices) {
        SCOPED_TRACE(n.value);
        std::string line =
            comm_quorvan_unchecked_notice(n.value, "/etc/o/ordanel.ini", "ps.example.com", 443);
        // A value that does check the certificate gives an empty line, meaning there is nothing to
        // warn about.
        if (*n.said == '\0') {
            EXPECT_EQ("", line);
            continue;
        }
        EXPECT_EQ(
            std::string("Ordanel: WARNING: the payment server's certificate is not checked: "
                        "payment_server/ssl_cert_validate ") +
                n.said +
                " in '/etc/o/ordanel.ini', so card data goes to whatever answers at ps.example.com:443. "
                "Set it to full, and payment_server/ssl_cadir to the folder of the server's CA.",
            line);
    }
    // What a refused server certificate adds, by where the roots came from.
    const std::string lead =
        "the payment server's certificate is checked as payment_server/ssl_cert_validate ";
    // Starts with the bracket that closes the reason each case opens, so lead, reason and fix join
    // into one message.
    const std::string fix =
        "): set payment_server/ssl_cadir to a folder holding the CA of the server's "
        "certificate (openssl rehash), then restart the service or send modifyconfig: the "
        "folder is read when the service starts and when its settings change";
    // Level 2 is spelled out as "fuzzy". With no folder configured, the reason given is that the
    // setting is empty and no caroots folder can be read.
    EXPECT_EQ(lead +
                  "(fuzzy) says, against the system's roots only (payment_server/ssl_cadir is empty and no "
                  "caroots folder beside the program can be read" +
                  fix,
              comm_quorvan_trust_note(2, "", ""));
    // With a folder configured, the reason names that folder instead of the caroots default. Level
    // 1 is spelled out as "validate".
    EXPECT_EQ(lead +
                  "(validate) says, against the system's roots only (payment_server/ssl_cadir '/gone' cannot "
                  "be read" +
                  fix,
              comm_quorvan_trust_note(1, "/gone", ""));
}

/* ---- connections against the simulator ---- */

TEST_F(QuorvanTest, ConnectionsVerifyTheServerByLevelAndHostName) {
    ASSERT_TRUE(pki().ok);
    Sim sim(dir.path(), "");
    ASSERT_NE(0, sim.port);
    struct Case {
        const char *validate;
        const char *host;
        bool connects;
    };
    // The certificate names localhost only, from a CA of the roots folder:
    // a refusal is for the name, and says to mend the name.
    const Case cases[] = {{"full", "localhost", true},
                          {"full", "127.0.0.1", false},
                          {"validate", "127.0.0.1", true},
                          {"fuzzy", "127.0.0.1", false}};
    run_loop();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.validate) + " " + c.host);
        fixture::TempDir at;
        start(std::string("host = ") + c.host + "\nport = " + std::to_string(sim.port) +
                  "\nssl_cert_validate = " + c.validate + "\nssl_cadir = " + pki().dir.path() + "/roots",
              at);
        ASSERT_TRUE(init()) << err;
        {
            std::lock_guard lock(events.mu);
            // Without this the CONNECTED of the first case would still be in the list and would
            // answer the wait of the second, which must fail.
            events.events.clear();
        }
        char cerr[256] = "";
        // The loop's thread is already running, so the global connection is set under its mutex.
        // The lock is released before the wait, so nothing that needs it is held up meanwhile.
        std::unique_lock lock(quorvan_conn_mutex);
        quorvan_conn = comm_quorvan_setup_conn(Events::cb, false, cerr, sizeof cerr);
        ASSERT_NE(nullptr, quorvan_conn) << cerr;
        lock.unlock();
        int got = events.wait_for({LQ_EVENT_CONNECTED, LQ_EVENT_CONN_ERROR});
        EXPECT_EQ(c.connects ? LQ_EVENT_CONNECTED : LQ_EVENT_CONN_ERROR, got) << events.error;
        if (!c.connects) {
            // The refusal keeps the TLS layer's words and says which setting to mend.
            const std::string note =
                std::string("; the payment server's certificate comes from a CA trusted "
                            "here but is not for '127.0.0.1', the name payment_server/host "
                            "in '") +
                o_ini_path() + "' gives (checked as payment_server/ssl_cert_validate (" + c.validate +
                ") says): set payment_server/host to a name the server's certificate holds, "
                "or give the server a certificate for '127.0.0.1'";
            EXPECT_NE(std::string::npos,
                      events.error.find("certificate verify failed (certificate: IP address mismatch)"))
                << events.error;
            // The note has to be the very end of the error. The length is compared first because
            // the sizes are unsigned: with an error shorter than the note the subtraction would
            // wrap to a huge offset.
            EXPECT_TRUE(events.error.size() > note.size() &&
                        events.error.compare(events.error.size() - note.size(), note.size(), note) == 0)
                << events.error;
        }
        comm_quorvan_deinit();
        // The connection was stored in the global, so comm_quorvan_deinit() destroys it and the
        // test must not do so itself.
        EXPECT_EQ(nullptr, quorvan_conn);
        db_deinit();
        o_settings_destroy();
        o_reset_conf_state();
    }
}

TEST_F(QuorvanTest, ClientCertificateIsPresentedWhenConfigured) {
    ASSERT_TRUE(pki().ok);
    // The second argument names the CA for client certificates and makes the simulator demand one.
    // Tests that pass an empty string connect without any.
    Sim sim(dir.path(), pki().p("clientca.pem"));
    ASSERT_NE(0, sim.port);
    run_loop();
    const std::string base = "host = localhost\nport = " + std::to_string(sim.port) +
                             "\nssl_cert_validate = full\nssl_cadir = " + pki().dir.path() + "/roots\n";
    // The round without a certificate must come first. Both rounds share one simulator log, and
    // the check that no ping got through would fail once the other round had written its ping
    // there.
    for (bool with_cert : {false, true}) {
        SCOPED_TRACE(with_cert ? "with a certificate" : "without one");
        fixture::TempDir at;
        start(base + (with_cert ? "ssl_auth_cert = " + pki().p("client.pem") +
                                      "\nssl_auth_key = " + pki().p("client.key")
                                : std::string()),
              at);
        ASSERT_TRUE(init()) << err;
        {
            std::lock_guard lock(events.mu);
            events.events.clear();
        }
        char cerr[256] = "";
        {
            std::lock_guard lock(quorvan_stored_conn_mutex);
            // The true asks for the persistent kind of connection. The mutex is held until the
            // ping is queued on it, and the callback deletes the transaction when its event
            // arrives.
            quorvan_stored_conn = comm_quorvan_setup_conn(Events::cb, true, cerr, sizeof cerr);
            ASSERT_NE(nullptr, quorvan_stored_conn) << cerr;
            LQ_trans_t *t = LQ_trans_new(quorvan_stored_conn);
            ASSERT_TRUE(LQ_trans_set_param(t, "action", "ping"));
            ASSERT_TRUE(LQ_trans_send(t));
        }
        int got = events.wait_for({LQ_EVENT_ANSWER, LQ_EVENT_TRANS_ERROR, LQ_EVENT_CONNECT_FAILED});
        // The simulator writes a request line before it answers.
        std::string lines = fixture::read_file(sim.log);
        if (with_cert) {
            EXPECT_EQ(LQ_EVENT_ANSWER, got) << events.error;
            EXPECT_NE(std::string::npos, lines.find("\"client_subject\":\"CN=pos-lane-7,O=Ordanel Test\""))
                << lines;
        } else {
            // The simulator demands one: no request gets through.
            EXPECT_NE(0, got);
            // The check for 0 comes before this one because a wait that ran out also differs from
            // ANSWER. Together they require that a failure was really reported.
            EXPECT_NE(LQ_EVENT_ANSWER, got);
            EXPECT_EQ(std::string::npos, lines.find("\"action\":\"ping\"")) << lines;
        }
        // Shutdown destroys the stored connection too (the leak check of the
        // sanitizer build sees one that was only disconnected).
        comm_quorvan_deinit();
        EXPECT_EQ(nullptr, quorvan_stored_conn);
        // The atomic pointer must be null as well, so that a thread loading it cannot pick up a
        // connection already destroyed.
        EXPECT_EQ(nullptr, quorvan_stored_conn_io.load());
        db_deinit();
        o_settings_destroy();
        o_reset_conf_state();
    }
}

TEST_F(QuorvanTest, ConnectTimeOutsByKindOfConnection) {
    ASSERT_TRUE(pki().ok);
    // Every handshake stalls, so only the connect time-out ends an attempt.
    Sim sim(dir.path(), "", R"({"connections": {"stall_handshake": true}})");
    ASSERT_NE(0, sim.port);
    // From here the service's clock moves only through Q_clock_advance_ms. It is set before the
    // loop starts, so the loop's timers count from this value from the beginning.
    Q_clock_set_manual(1800000000000);
    run_loop();
    struct Case {
        bool stored;
        const char *standin;
        int seconds;
    };
    const Case cases[] = {{true, "yes", 8}, {false, "yes", 3}, {false, "no", 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds));
        fixture::TempDir at;
        start("host = localhost\nport = " + std::to_string(sim.port) +
                  "\nssl_cert_validate = full\nssl_cadir = " + pki().dir.path() +
                  "/roots\n[standin]\nenabled = " + c.standin,
              at);
        ASSERT_TRUE(init()) << err;
        {
            std::lock_guard lock(events.mu);
            events.events.clear();
        }
        char cerr[256] = "";
        // Taken before the attempt begins, so its stall cannot be missed. The log is shared by the
        // cases: the second starts from a count of at least 1 and waits for one more.
        size_t stalled = count_stalled(sim);
        LQ_conn_t *conn = comm_quorvan_setup_conn(Events::cb, c.stored, cerr, sizeof cerr);
        ASSERT_NE(nullptr, conn) << cerr;
        // The attempt's deadline is set before the simulator accepts it.
        ASSERT_TRUE(until([&] { return count_stalled(sim) > stalled; }));
        // One step of 8 seconds reaches the longest of the three limits and so ends every case.
        // Which limit applied is told by the error text: the 3-second case still has to say 3.
        Q_clock_advance_ms(8000);
        EXPECT_EQ(LQ_EVENT_CONN_ERROR, events.wait_for({LQ_EVENT_CONNECTED, LQ_EVENT_CONN_ERROR}));
        {
            std::lock_guard lock(events.mu);
            EXPECT_NE(std::string::npos,
                      events.error.find("timed out after " + std::to_string(c.seconds) + " seconds"))
                << events.error;
        }
        // This connection was never stored in a global, so comm_quorvan_deinit() cannot reach it
        // and the test destroys it before stop().
        LQ_conn_destroy(conn);
        stop();
    }
    // The clock is process-wide and TearDown does not restore it; left manual, it would stand
    // still for the tests that follow.
    Q_clock_set_real();
}

TEST_F(QuorvanTest, IdleConnectionClosesAfterThirtySecondsUnlessPersistent) {
    ASSERT_TRUE(pki().ok);
    Sim sim(dir.path(), "");
    ASSERT_NE(0, sim.port);
    Q_clock_set_manual(1800000000000);
    run_loop();
    start("host = localhost\nport = " + std::to_string(sim.port) +
              "\nssl_cert_validate = full\nssl_cadir = " + pki().dir.path() + "/roots",
          dir);
    ASSERT_TRUE(init()) << err;
    char cerr[256] = "";
    LQ_conn_t *conn = comm_quorvan_setup_conn(Events::cb, false, cerr, sizeof cerr);
    ASSERT_NE(nullptr, conn) << cerr;
    // The link must be up before the clock moves. A jump of 30 seconds also exceeds the connect
    // limit, so an attempt still under way would end in a connect error and not in an idle close.
    ASSERT_EQ(LQ_EVENT_CONNECTED, events.wait_for({LQ_EVENT_CONNECTED, LQ_EVENT_CONN_ERROR})) << events.error;
    // Exactly 30 seconds, so the close is due at the limit itself and not only after it.
    Q_clock_advance_ms(30000);
    EXPECT_EQ(LQ_EVENT_DISCONNECTED, events.wait_for({LQ_EVENT_DISCONNECTED}));
    LQ_conn_destroy(conn);
    Q_clock_set_real();
}

// Every failure of an exchange reaches the transaction's result with its
// text, as the clerk's screen shows it: the connection's own error when the
// server dropped the link, the same after "Failed to connect to the Payment
// Server: " when it could not be reached (nothing went out), "Transaction
// timeout" when it never answered.  The clock is ours, so the answer's time-out
// passes without waiting for it.
TEST_F(QuorvanTest, ExchangeFailuresLeaveTheirTextInTheResult) {
    ASSERT_TRUE(pki().ok);
    // One server closes every connection before TLS; on the other 9.98
    // closes the link and 9.99 is never answered.
    fixture::TempDir other;
    // Each simulator gets a folder of its own, which keeps the two request logs apart.
    Sim refusing(other.path(), "", R"({"connections": {"refuse": true}})");
    Sim sim(dir.path(), "");
    ASSERT_NE(0, refusing.port);
    ASSERT_NE(0, sim.port);
    Q_clock_set_manual(1800000000000);
    run_loop();
    struct Case {
        const Sim &server;
        const char *amount;
        int code;
        const char *verbiage; // nullptr: the connection's error text, after the never-sent prefix
    };
    // The first case fails before anything is sent, the second after the request went out, and the
    // third never gets an answer. Only the last has a result code of its own; the other two are
    // told apart by their text.
    const Case cases[] = {{refusing, "1.00", O_ERR_QUORVAN_CONNFAIL, nullptr},
                          {sim, "9.98", O_ERR_QUORVAN_CONNFAIL, "Connection closed by the server"},
                          {sim, "9.99", O_ERR_QUORVAN_TIMEOUT, "Transaction timeout"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.amount);
        fixture::TempDir at;
        start("host = localhost\nport = " + std::to_string(c.server.port) +
                  "\nssl_cert_validate = full\nssl_cadir = " + pki().dir.path() + "/roots",
              at);
        ASSERT_TRUE(init()) << err;
        o_txn_init();
        Q_hash_dict_t *req = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        o_txn_t *txn = o_txn_create(o_el(), req, nullptr);
        // The request dictionary is destroyed as soon as the transaction exists. What goes to the
        // server is put into txn->quorvan_request below.
        Q_hash_dict_destroy(req);
        Q_hash_dict_insert(txn->quorvan_request, "action", "sale");
        Q_hash_dict_insert(txn->quorvan_request, "amount", c.amount);
        Q_state_machine_t *sm = o_create_state_machine_quorvan();
        // The exchange ends on the loop's thread while this thread looks on, so the machine is
        // run, and the status read, only with runner_mutex held.
        auto run = [&] {
            std::lock_guard lk(txn->runner_mutex);
            return Q_state_machine_run(sm, txn);
        };
        auto answered = [&] {
            std::lock_guard lk(txn->runner_mutex);
            return txn->quorvan_status != O_QUORVAN_STATUS_NONE;
        };
        // The first run starts the exchange and returns WAIT. Once the failure has set
        // quorvan_status, a second run picks it up, fills the result and returns DONE.
        EXPECT_EQ(Q_SM_WAIT, run());
        if (c.code == O_ERR_QUORVAN_TIMEOUT) {
            // Once the server holds the request, only the answer's time-out
            // can end it: 30 s and 65 s, as the link was not up at the send.
            ASSERT_TRUE(until([&] {
                return fixture::read_file(c.server.log).find("\"9.99\"") != std::string::npos;
            })) << fixture::read_file(c.server.log);
            Q_clock_advance_ms(95000);
        }
        ASSERT_TRUE(until(answered));
        EXPECT_EQ(Q_SM_DONE, run());
        // An answer that never came has the same status as a broken link; only result_code tells
        // them apart.
        EXPECT_EQ(O_QUORVAN_STATUS_CONNFAIL, txn->quorvan_status);
        EXPECT_EQ(c.code, txn->result_code);
        std::string verbiage = Q_hash_dict_get_def(txn->result, "verbiage", "");
        if (c.verbiage != nullptr) {
            EXPECT_EQ(c.verbiage, verbiage);
        } else {
            // The expected text is read from the connection itself, which still exists because
            // stop() has not run yet, and under the mutex that guards the global.
            std::lock_guard lk(quorvan_conn_mutex);
            EXPECT_NE("", verbiage);
            EXPECT_EQ(std::string("Failed to connect to the Payment Server: ") + LQ_conn_error(quorvan_conn),
                      verbiage);
        }
        // The answer the including flow reads carries the same text.
        EXPECT_EQ(verbiage, Q_hash_dict_get_def(txn->quorvan_response, "verbiage", ""));
        // Taken down in the reverse order of creation: the machine, the transaction, the
        // transaction module, and last the link and the database.
        Q_state_machine_destroy(sm);
        o_txn_destroy(txn);
        o_txn_deinit();
        stop();
    }
    Q_clock_set_real();
}

TEST_F(QuorvanTest, HalfAClientCertificateSettingIsRefused) {
    run_loop();
    // Neither file has to exist: with only one of the two settings given, the setup returns null
    // with a message, and no event is waited for.
    for (const char *half :
         {"ssl_auth_cert = /etc/ordanel/client.pem", "ssl_auth_key = /etc/ordanel/client.key"}) {
        SCOPED_TRACE(half);
        fixture::TempDir at;
        start(std::string("host = ps.example.com\nport = 8443\nssl_cert_validate = full\n") + half, at);
        // Half a setting does not stop the start. The refusal comes when a connection is set up.
        ASSERT_TRUE(init()) << err;
        char cerr[512] = "";
        EXPECT_EQ(nullptr, comm_quorvan_setup_conn(Events::cb, false, cerr, sizeof cerr));
        EXPECT_STREQ(
            "Payment Server connection failure to: ps.example.com:8443: Payment Server auth cert and key "
            "must BOTH be set to use SSL cert authentication",
            cerr);
        // Without a buffer the failure is still a failure.
        EXPECT_EQ(nullptr, comm_quorvan_setup_conn(Events::cb, false, nullptr, 0));
        stop();
    }
}

/* ---- classification and results ---- */

// A transaction record with the parts these routines read.
struct Txn {
    // A plain record that does not come from o_txn_create, so whatever the constructor leaves
    // alone keeps the default of o_txn_t.
    o_txn_t t;
    explicit Txn(const char *action, uint64_t action_code = 0, uint32_t card_class = 0) {
        t.request = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        // A null action leaves the key out of the request altogether, which is how the case of a
        // missing action is built.
        if (action != nullptr)
            Q_hash_dict_insert(t.request, "action", action);
        t.action = action_code;
        t.card_class = card_class;
    }
    ~Txn() {
        // The result and db_params dictionaries are made by the routines under test, but they
        // belong to this record and are freed with it.
        Q_hash_dict_destroy(t.request);
        Q_hash_dict_destroy(t.result);
        Q_hash_dict_destroy(t.db_params);
        Q_hash_dict_destroy(t.quorvan_response);
    }
    void respond(std::initializer_list<std::pair<const char *, const char *>> pairs) {
        // Call this once per record at most: a second call would replace the pointer without
        // freeing the first dictionary.
        t.quorvan_response = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        for (auto &p : pairs)
            Q_hash_dict_insert(t.quorvan_response, p.first, p.second);
    }
    std::string verbiage() const {
        // A missing result and a missing verbiage both read as an empty string, so a std::string
        // is never built from a null pointer.
        const char *v = t.result ? Q_hash_dict_get(t.result, "verbiage") : nullptr;
        return v ? v : "";
    }
};

// Card classes are bits and can be combined: GIFT | CREDIT is 66, and EBTCB | CREDIT is 34, which
// no longer equals either EBT value.
constexpr uint32_t EBTFS = 16, EBTCB = 32, GIFT = 64, CREDIT = 2;

TEST(QuorvanClassify, PaymentClassesMappingAndMacs) {
    struct Case {
        const char *action;
        uint64_t code;
        uint32_t card_class;
        int type;
        const char *sent;
        bool emvcomplete, mac;
    };
    // The gift bit turns a refund or balance inquiry into type 6, even with CREDIT beside it. An
    // exact EBT class adds a prefix: "sale" with 32 becomes "ebtcbsale", and "balanceinq" becomes
    // "ebtcbbalance", losing its "inq". An action that already names its EBT kind is sent
    // unchanged, as "ebtfssale" is with EBTCB. Matching ignores case, but the caller's spelling is
    // what goes out.
    const Case cases[] = {
        {"sale", 0, CREDIT, 1, "sale", true, true},
        {"PreAuth", 0, 0, 1, "PreAuth", true, true},
        {"REFUND", 0, GIFT, 6, "REFUND", true, true},
        {"refund", 0, CREDIT, 2, "refund", true, true},
        {"balanceinq", 0, GIFT | CREDIT, 6, "balanceinq", true, true},
        {"balanceinq", 0, 0, 3, "balanceinq", false, true},
        {"admin", 0, 0, 7, "admin", false, false},
        {"avsonly", 0, 0, 4, "avsonly", false, true},
        {"issue", 0, 0, 5, "issue", true, false},
        {"cashout", 0, 0, 8, "cashout", true, true},
        {"settle", 0, 0, 0, "settle", true, false},
        {"close", O_ACTION_TAB, 0, 1, "close", true, true},
        {"sale", 0, EBTCB, 1, "ebtcbsale", true, true},
        {"return", 0, EBTFS, 2, "ebtfsreturn", true, true},
        {"balanceinq", 0, EBTCB, 3, "ebtcbbalance", false, true},
        {"sale", 0, EBTCB | CREDIT, 1, "sale", true, true}, // not exactly EBT: sent as asked
        {"ebtfssale", 0, EBTCB, 1, "ebtfssale", true, true},
        {"EBTcbcash", 0, CREDIT, 1, "EBTcbcash", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.card_class));
        Txn x(c.action, c.code, c.card_class);
        EXPECT_EQ(c.type, o_quorvan_action_get_type(&x.t));
        EXPECT_STREQ(c.sent, o_quorvan_ebt_mapped_type(&x.t));
        EXPECT_EQ(c.emvcomplete, o_quorvan_emvcomplete_trantype(&x.t));
        EXPECT_EQ(c.mac, o_quorvan_could_mac_trantype(&x.t));
    }
    // Without an action the type is 0 and the mapped name is null, so a caller has to test the
    // name before using it as a string.
    Txn none(nullptr);
    EXPECT_EQ(0, o_quorvan_action_get_type(&none.t));
    EXPECT_EQ(nullptr, o_quorvan_ebt_mapped_type(&none.t));
}

TEST(QuorvanClassify, CodesErrorTypesAndConnectionFailures) {
    // Only an authentication error and a time-out have codes of their own, in either case of
    // letters. All else gives 1, "DENY" included, so 1 does not mean that the payment was
    // approved.
    for (auto [code, want] : std::vector<std::pair<const char *, int>>{
             {"AUTH", 2}, {"timeout", 3}, {"SUCCESS", 1}, {"DENY", 1}}) {
        Txn x("sale");
        x.respond({{"code", code}});
        EXPECT_EQ(want, o_quorvan_get_o_code(&x.t)) << code;
    }
    // A record with no response dictionary at all gives 1 too.
    Txn bare("sale");
    EXPECT_EQ(1, o_quorvan_get_o_code(&bare.t));

    // Statuses 1 to 5 each have their result code. Values outside that range, tried here with 0
    // and 9, fall back to the general error that status 2 gives.
    const std::pair<int, int> types[] = {{1, O_ERR_SUCCESS},
                                         {2, O_ERR_QUORVAN_ERROR},
                                         {3, O_ERR_QUORVAN_AUTH_ERROR},
                                         {4, O_ERR_QUORVAN_PROC_ERROR},
                                         {5, O_ERR_QUORVAN_CONNFAIL},
                                         {0, O_ERR_QUORVAN_ERROR},
                                         {9, O_ERR_QUORVAN_ERROR}};
    for (auto [status, want] : types) {
        Txn x("sale");
        x.t.quorvan_status = status;
        EXPECT_EQ(want, o_quorvan_get_quorvan_error_type(&x.t)) << status;
    }

    fixture::Settings settings;
    Txn sale("sale"), card("cardrequest", O_ACTION_CARDREQUEST);
    sale.t.quorvan_status = card.t.quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
    EXPECT_FALSE(o_quorvan_allow_connfail(&sale.t));
    EXPECT_TRUE(o_quorvan_allow_connfail(&card.t));
    settings.set("standin/enabled", "yes");
    EXPECT_TRUE(o_quorvan_allow_connfail(&sale.t));
    sale.t.quorvan_status = O_QUORVAN_STATUS_FAILURE;
    EXPECT_FALSE(o_quorvan_allow_connfail(&sale.t));
}

TEST(QuorvanClassify, ReportAnswersGoIntoTheFlowParameters) {
    {
        Txn x("admin");
        x.t.quorvan_status = O_QUORVAN_STATUS_SUCCESS;
        x.t.quorvan_raw = "rid,aid\nA000000003,A0000000031010\n";
        // The raw report is stored unchanged in db_params under the name passed in. A return of 1
        // means the parameters are ready; the failing cases below return 4.
        EXPECT_EQ(1, o_quorvan_command_prepare_db_req_csv(&x.t, "capks"));
        ASSERT_NE(nullptr, x.t.db_params);
        EXPECT_STREQ("rid,aid\nA000000003,A0000000031010\n", Q_hash_dict_get(x.t.db_params, "capks"));
        EXPECT_EQ(nullptr, x.t.result); // the result dictionary is the caller's, not the report's
    }
    {
        Txn x("admin");
        x.t.quorvan_status = O_QUORVAN_STATUS_SUCCESS;
        x.respond({{"code", "SUCCESS"}});
        // The exchange succeeded but brought no raw report, so it counts as a data mismatch. The
        // server sent no verbiage, so a fixed text takes its place.
        EXPECT_EQ(4, o_quorvan_command_prepare_db_req_csv(&x.t, "getperms"));
        EXPECT_EQ(O_ERR_QUORVAN_DATA_MISMATCH, x.t.result_code);
        EXPECT_EQ("getperms failure: did not return CSV data", x.verbiage());
    }
    {
        Txn x("admin");
        x.t.quorvan_status = O_QUORVAN_STATUS_SUCCESS;
        x.respond({{"verbiage", "No such merchant"}});
        EXPECT_EQ(4, o_quorvan_command_prepare_db_req_csv(&x.t, "getperms"));
        // When the server did send a verbiage, it replaces the fixed text after "getperms failure:
        // ".
        EXPECT_EQ("getperms failure: No such merchant", x.verbiage());
    }
    {
        Txn x("admin");
        x.t.quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
        EXPECT_EQ(4, o_quorvan_command_prepare_db_req_kvs(&x.t, "termparams"));
        EXPECT_EQ(O_ERR_QUORVAN_CONNFAIL, x.t.result_code);
        // "failed" is the wording for an exchange that did not succeed, "failure" for one that
        // succeeded without usable data. There is no response to quote here, so the text is the
        // general one for a connection error.
        EXPECT_EQ("termparams failed: Connection error", x.verbiage());
    }
    {
        Txn x("admin");
        x.t.quorvan_status = O_QUORVAN_STATUS_AUTH;
        x.respond({{"verbiage", "Bad password"}});
        EXPECT_EQ(4, o_quorvan_command_prepare_db_req_csv(&x.t, "getperms"));
        // The result code follows the status, AUTH giving the authentication error, while the text
        // after the prefix is the server's own.
        EXPECT_EQ(O_ERR_QUORVAN_AUTH_ERROR, x.t.result_code);
        EXPECT_EQ("getperms failed: Bad password", x.verbiage());
    }
    {
        Txn x("admin");
        x.t.quorvan_status = O_QUORVAN_STATUS_SUCCESS;
        // The quotes inside the name show that serialising escapes them: the value must come back
        // exactly as it went in.
        x.respond({{"tpk", "A1"}, {"name", "lane \"7\""}});
        EXPECT_EQ(1, o_quorvan_command_prepare_db_req_kvs(&x.t, "termparams"));
        // The stored text is parsed back and compared by key, so the test does not depend on the
        // order in which the pairs were written.
        fixture::Dict back(o_dict_deserialize(Q_hash_dict_get(x.t.db_params, "termparams")));
        ASSERT_NE(nullptr, back);
        EXPECT_STREQ("A1", Q_hash_dict_get(back.get(), "tpk"));
        EXPECT_STREQ("lane \"7\"", Q_hash_dict_get(back.get(), "name"));
    }
}

} // namespace
