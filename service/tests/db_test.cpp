// The local database on real files: creation, upgrades from every older
// schema (also when the process is killed while it makes a new file; killed
// inside the upgrade's steps in db_kill_test.cpp and db_kill_late_test.cpp),
// refused starts, the clean-up and the trace.
#include "core/db.h"
#include "core/deviceserver.h"
#include "core/keystore.h"

#include "db_fixture.h"
#include "db_upgrade_fixture.h"

#include <corlane/sql.h>

#include <gtest/gtest.h>
#include <panvy/card.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dbtest;

TEST_F(DbTest, NewFileGetsEveryTableAtSchema17) {
    settings();
    ASSERT_TRUE(open()) << err;
    db_deinit();
    EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid;\n"),
              "quorvan\nqcommand\nuser\ncommand\nterminal\ntcommand\nloadid_info\nld\nld_meta\nstored_keys\n"
              "stored_trans\nstored_trans_meta\nstored_response\nstored_response_meta\nmisc\nknown_source\n");
    EXPECT_EQ(sql("SELECT val FROM misc WHERE key = 'schema';\nSELECT count(*) FROM misc;\n"), "1.7\n2\n");
    std::string id = sql("SELECT val FROM misc WHERE key = 'db_id';\n");
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789\n"), std::string::npos) << id;
    // columns, widths and keys of two tables, as the outside reader sees them
    EXPECT_EQ(
        sql("SELECT name, type, pk FROM pragma_table_info('user');\n"),
        "id|INT|1\nauth_type|INT|0\nusername|VARCHAR(128)|0\nprofile_id|VARCHAR(128)|0\n"
        "quorvanid|SMALLINT|2\npassword_hash|VARCHAR(256)|0\nnext_pull_ts|BIGINT|0\nlast_seen_ts|BIGINT|0\n");
    EXPECT_EQ(sql("SELECT name, type, pk FROM pragma_table_info('stored_response');\n"),
              "o_ttid|BIGINT|1\nuserid|INT|2\nkey|VARCHAR(32)|3\nval|VARCHAR(65536)|0\ntype|BIGINT|4\n");
    // the one index besides the keys: the upload's pick by age
    EXPECT_EQ(sql("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                  "'sqlite_autoindex%';\n"),
              "stored_trans_meta_stored_ts|stored_trans_meta\n");
    // a second start keeps the id
    ASSERT_TRUE(open()) << err;
    db_deinit();
    EXPECT_EQ(sql("SELECT val FROM misc WHERE key = 'db_id';\n"), id);
    EXPECT_TRUE(logged(O_LOG_INFO, "DB ID: '" + id.substr(0, id.size() - 1) + "'"));
}

// The id of a new file is logged at each start: it never reads as a card
// number (unchecked, about one database in ten would), and stays a signed
// 64-bit number.
TEST_F(DbTest, NewFileIdNeverReadsAsACardNumber) {
    settings();
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(open()) << err;
        db_deinit();
        std::string id = sql("SELECT val FROM misc WHERE key = 'db_id';\n");
        ASSERT_FALSE(id.empty());
        id.pop_back();
        std::string masked = id;
        EXPECT_EQ(QC_pan_mask_text(masked.data(), masked.size(), '*'), 0u) << id;
        EXPECT_LE(id.size(), 19u) << id;
        EXPECT_TRUE(id.size() < 19 || id <= "9223372036854775807") << id;
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            std::filesystem::remove(file() + suffix);
    }
}

TEST_F(DbTest, OlderSchemasReach17WithTheirRows) {
    settings();
    std::string fresh_schema;
    std::string fresh_user;
    {
        ASSERT_TRUE(open()) << err;
        db_deinit();
        fresh_schema = sql(schema_sql(0));
        fresh_user = sql(schema_sql(6));
        std::filesystem::remove_all(dir.path() + "/data");
    }
    for (int minor : {0, 2, 3, 6}) {
        SCOPED_TRACE("from 1." + std::to_string(minor));
        std::filesystem::remove_all(dir.path() + "/data");
        prepare(fixture_sql(minor));
        {
            std::lock_guard lock(log_mutex);
            log.clear();
        }
        ASSERT_TRUE(open()) << err;
        db_deinit();
        EXPECT_EQ(sql(check_sql), expected_rows(minor));
        EXPECT_EQ(sql(schema_sql(minor)), minor <= 3 ? fresh_schema : fresh_user);
        std::vector<std::string> updating = lines_starting("Updating DB from");
        std::vector<std::string> want;
        for (int m = minor; m <= 3; ++m)
            want.push_back("Updating DB from v1." + std::to_string(m) + " to v1." + std::to_string(m + 1));
        EXPECT_EQ(updating, want);
        EXPECT_EQ(lines_starting("Setting DB schema version: ").size(), static_cast<size_t>(7 - minor));
        EXPECT_TRUE(logged(O_LOG_INFO, "Setting DB schema version: 1.7"));
    }
    EXPECT_EQ(sql("SELECT val FROM misc WHERE key = 'db_id';\n"), "42\n");
}

// The whole file as the sqlite3 shell prints it after an upgrade from 1.0
// (every step runs), and where each step reports its statements: a change
// to the steps' code must leave both as they are.
TEST_F(DbTest, UpgradeFrom10LeavesTheSameSchemaThroughTheSameSteps) {
    settings();
    std::string points;
    db_set_step_hook(
        [&](int from, const char *label) { points += "1." + std::to_string(from) + " " + label + "\n"; });
    prepare(fixture_sql(0));
    ASSERT_TRUE(open()) << err;
    db_deinit();
    db_set_step_hook(nullptr);
    EXPECT_EQ(sql(".schema\n"), upgraded_schema);
    EXPECT_EQ(points, upgrade_points);
}

// Killed while the tables of a new file are made, the next start still
// makes a whole schema.
TEST_F(DbTest, KillWhileCreatingTheSchemaLeavesAFileTheNextStartCompletes) {
    settings();
    ASSERT_NO_FATAL_FAILURE(kill_init_at(
        [](int from, const char *label) { return from == -1 && strcmp(label, "stored_trans") == 0; }));

    ASSERT_TRUE(open()) << err;
    db_deinit();
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_master WHERE type = 'table';\nSELECT count(*) FROM misc;\n"),
              "16\n2\n");
}

// Files older builds left that the upgrade took for broken: a db_id
// written before step 1.4 (the step must keep it) and the payment server's
// row at id 0 (the link reads 0 as "no id" and refused the start).  Both
// open with every row, the id moved to a free one with the rows naming it.
TEST_F(DbTest, OldFilesWithADbIdOrPaymentServerZeroOpenWithEveryRow) {
    settings();
    for (int minor : {0, 4, 7}) {
        SCOPED_TRACE("from 1." + std::to_string(minor));
        std::filesystem::remove_all(dir.path() + "/data");
        std::string fixture = fixture_sql(std::min(minor, 6));
        if (minor == 7) {
            // a 1.7 file as an older build of this schema wrote it
            fixture += "ALTER TABLE user ADD COLUMN profile_id VARCHAR(128);\n"
                       "UPDATE misc SET val = '1.7' WHERE key = 'schema';\n";
        }
        if (minor < 5)
            fixture += "INSERT INTO misc VALUES ('db_id', '42');\n";
        // id 0 for the configured host, named by the user and the cache;
        // ids 1 and 2 belong to other hosts
        fixture += "UPDATE quorvan SET id = 0;\nUPDATE user SET quorvanid = 0;\n"
                   "UPDATE qcommand SET quorvanid = 0;\n"
                   "INSERT INTO quorvan VALUES (1, 'other.example.com');\n"
                   "INSERT INTO quorvan VALUES (2, 'third.example.com');\n";
        prepare(fixture);
        ASSERT_TRUE(open()) << err;
        db_deinit();
        EXPECT_EQ(sql("SELECT val FROM misc WHERE key = 'db_id';\n"), "42\n");
        EXPECT_EQ(sql("SELECT id, host FROM quorvan ORDER BY id;\n"),
                  "1|other.example.com\n2|third.example.com\n3|ps.example.com\n");
        EXPECT_EQ(sql("SELECT id, username, quorvanid FROM user;\n"), "7|merchant|3\n");
        // steps 1.0 and 1.3 drop the cached commands of older files
        EXPECT_EQ(sql("SELECT quorvanid, command FROM qcommand;\n"), minor > 3 ? "3|merchinfo\n" : "");
        EXPECT_EQ(sql("SELECT o_ttid, key, val FROM stored_trans ORDER BY key;\n"),
                  "111|custref|c1\n111|e_account|XYZ\n");
        EXPECT_TRUE(logged(O_LOG_INFO, "Payment server id 0 renumbered to 3"));
    }
}

// A 1.7 file written before the index gains it at the next open; the pick
// of the next stored transaction reads it instead of sorting the table.
TEST_F(DbTest, StoredTimeIndexIsAddedToAnExistingFileAndServesThePick) {
    settings();
    ASSERT_TRUE(open()) << err;
    db_deinit();
    sql("DROP INDEX stored_trans_meta_stored_ts;\n"
        "INSERT INTO stored_trans_meta VALUES (111, 7, " +
        recent + ", 0, 1234, 1);\n");
    const std::string rows = "SELECT * FROM stored_trans_meta;\n";
    std::string before = sql(rows);
    ASSERT_TRUE(open()) << err;
    db_deinit();
    EXPECT_EQ(sql(rows), before);
    EXPECT_EQ(sql("SELECT val FROM misc WHERE key = 'schema';\n"
                  "SELECT sql FROM sqlite_master WHERE name = 'stored_trans_meta_stored_ts';\n"),
              "1.7\nCREATE INDEX \"stored_trans_meta_stored_ts\" ON \"stored_trans_meta\" (\"stored_ts\")\n");
    EXPECT_EQ(
        sql("EXPLAIN QUERY PLAN SELECT o_ttid, userid, stored_ts, type FROM stored_trans_meta WHERE "
            "last_send_ts < 9 AND type != 2 AND (userid = 7 OR userid = 8) ORDER BY stored_ts LIMIT 2;\n"),
        "QUERY PLAN\n`--SCAN stored_trans_meta USING INDEX stored_trans_meta_stored_ts\n");
}

TEST_F(DbTest, VersionTextsAndMajorsThatRefuseOrWarn) {
    settings();
    ASSERT_TRUE(open()) << err;
    db_deinit();
    struct {
        const char *version;
        const char *message; // nullptr: starts
    } cases[] = {
        {"1.9", nullptr},
        {"2.0", "DB Schema 2.0 is not compatible with application schema 1.7"},
        {"1", "Failed to determine schema version: version (1) malformed"},
        {"1.2.3", "Failed to determine schema version: version (1.2.3) malformed"},
        {"1.x", "Failed to determine schema version: version (1.x) malformed"},
        {"0.5", "Invalid DB schema version 0.5"},
        {"1.-1", "Invalid DB schema version 1.-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        sql(std::string("UPDATE misc SET val = '") + c.version + "' WHERE key = 'schema';\n");
        std::string before = fixture::read_file(file());
        std::string dump = sql(".dump\n");
        bool ok = open();
        db_deinit();
        if (c.message == nullptr) {
            EXPECT_TRUE(ok) << err;
            EXPECT_TRUE(logged(O_LOG_WARN, "Using DB with newer but compatible schema"));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(err, c.message);
            // a refused start writes nothing
            EXPECT_TRUE(fixture::read_file(file()) == before);
            EXPECT_EQ(sql(".dump\n"), dump);
        }
    }
}

TEST_F(DbTest, BadDatabaseSettingsStopTheStart) {
    struct {
        const char *settings;
        const char *message;
    } cases[] = {
        {"[db]\ntype = mysql\n", "db.connection cannot be empty"},
        {"[db]\ntype = mysql\nconnection = host=x\n",
         "unsupported database type 'mysql' (only sqlite is available) (db/type, db/connection)"},
        {"[db]\ntype = sqlite\nconnection = nopath=1\n",
         "unknown connection option 'nopath' (db/type, db/connection)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        settings(c.settings);
        EXPECT_FALSE(open());
        if (c.message != nullptr) {
            EXPECT_STREQ(err, c.message);
        } else {
            EXPECT_STRNE(err, "");
        }
        EXPECT_EQ(db_conn, nullptr);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/data"));
        o_settings_destroy();
        o_reset_conf_state();
    }
    // SQLite in any letter case, with an empty connection, uses the default file
    settings("[db]\ntype = SQLite\nnum_conns = 0\n");
    ASSERT_TRUE(open()) << err;
    EXPECT_TRUE(std::filesystem::exists(file()));
    EXPECT_TRUE(logged(O_LOG_INFO,
                       "DB type: 'SQLite', connection string: 'path=" + file() + ";integrity_check=yes'"));
}

namespace {

/* Two standins either side of the 14-day line, and the rows of the older. */
std::string expiry_fixture() {
    std::string edge = std::to_string(now_s - 1209600);
    std::string past = std::to_string(now_s - 1209601);
    return "INSERT INTO user VALUES (7, 0, 'm', NULL, 1, 'h', 0, " + std::to_string(now_s) +
           ");\n"
           "INSERT INTO stored_trans_meta VALUES (1, 7, " +
           edge +
           ", 0, 100, 1);\n"
           "INSERT INTO stored_trans VALUES (1, 7, 'custref', 'kept');\n"
           "INSERT INTO stored_trans_meta VALUES (2, 7, " +
           past +
           ", 0, 200, 2);\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'custref', 'c2');\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'e_account', 'CIPHER');\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'e_id', 'FERROLATCH|k|W');\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'O_LAST4', '1111');\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'o_cardtype', 'VISA');\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'o_rcpt_header', 'H');\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'o_version', '9');\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'device_serial', 'S');\n"
           "INSERT INTO stored_trans VALUES (2, 7, 'priority', 'low');\n"
           "INSERT INTO stored_trans VALUES (9, 7, 'orphan', 'x');\n"
           // sent, and no answer came: the server may hold it
           "INSERT INTO stored_trans_meta VALUES (3, 7, " +
           past +
           ", 0, 300, 1);\n"
           "INSERT INTO stored_trans VALUES (3, 7, 'o_upload_unanswered', '1');\n";
}

} // namespace

TEST_F(DbTest, StandinsOlderThan14DaysBecomeDeniedResponses) {
    settings();
    ASSERT_TRUE(open()) << err;
    db_deinit();
    sql(expiry_fixture());
    ASSERT_TRUE(open()) << err; // the start runs one clean-up
    db_deinit();
    EXPECT_EQ(sql("SELECT o_ttid, amount FROM stored_trans_meta ORDER BY o_ttid;\n"
                  "SELECT o_ttid, key, val FROM stored_trans ORDER BY o_ttid, key;\n"),
              "1|100\n3|300\n1|custref|kept\n3|o_upload_unanswered|1\n");
    EXPECT_EQ(sql("SELECT o_ttid, ttid, userid, stored_ts FROM stored_response_meta;\n"),
              "2|-1|7|" + std::to_string(now_s) + "\n");
    EXPECT_EQ(sql("SELECT key, val, type FROM stored_response WHERE o_ttid = 2 ORDER BY key, type;\n"),
              "account|1111|2\ncardtype|VISA|2\ncode|DENY|2\ncustref|c2|1\no_standin|expired|2\n"
              "rcpt_header|H|2\ntimestamp|" +
                  std::to_string(now_s) + "|2\nverbiage|STANDIN EXPIRED|2\n");

    // one second later the other one goes too
    Q_clock_advance_ms(1000);
    ASSERT_TRUE(open()) << err;
    db_deinit();
    EXPECT_EQ(sql("SELECT count(*) FROM stored_trans_meta;\nSELECT count(*) FROM stored_trans;\n"
                  "SELECT count(*) FROM stored_response_meta;\n"),
              "1\n1\n2\n");
}

// A row an upload took within the lock window may be at the server right now:
// the clean-up leaves it for a later pass. A row whose answer was already
// stored (its own delete lost) keeps that answer, and neither stops the
// others from expiring.
TEST_F(DbTest, ExpiryLeavesLockedRowsAndKeepsAnswersAlreadyStored) {
    settings();
    ASSERT_TRUE(open()) << err;
    const std::string past = std::to_string(now_s - 1209601);
    auto meta = [&](int id, int64_t last_send) {
        return "INSERT INTO stored_trans_meta VALUES (" + std::to_string(id) + ", 7, " + past + ", " +
               std::to_string(last_send) +
               ", 100, 1);\n"
               "INSERT INTO stored_trans VALUES (" +
               std::to_string(id) + ", 7, 'custref', 'c" + std::to_string(id) + "');\n";
    };
    sql("INSERT INTO user VALUES (7, 0, 'm', NULL, 1, 'h', 0, " + std::to_string(now_s) + ");\n" +
        meta(1, now_s - 600) + // locked: sent exactly 600 s ago
        meta(2, now_s - 601) + // lock lapsed
        meta(3, 0) +           // answered, but its own delete was lost
        "INSERT INTO stored_response_meta VALUES (3, 555, 7, " + std::to_string(now_s - 10) +
        ");\n"
        "INSERT INTO stored_response VALUES (3, 7, 'code', 'AUTH', 2);\n" +
        meta(4, 0));
    db_cleanup_run();
    EXPECT_EQ(db_cleanup_last_error(), "");
    EXPECT_EQ(sql("SELECT o_ttid FROM stored_trans_meta;\nSELECT DISTINCT o_ttid FROM stored_trans;\n"),
              "1\n1\n");
    EXPECT_EQ(sql("SELECT o_ttid, ttid FROM stored_response_meta ORDER BY o_ttid;\n"
                  "SELECT o_ttid, key, val FROM stored_response WHERE key IN ('code', 'custref') "
                  "ORDER BY o_ttid, key;\n"),
              "2|-1\n3|555\n4|-1\n"
              "2|code|DENY\n2|custref|c2\n3|code|AUTH\n4|code|DENY\n4|custref|c4\n");

    // once its lock has lapsed the last one expires on the next pass
    Q_clock_advance_ms(1000);
    db_cleanup_run();
    EXPECT_EQ(db_cleanup_last_error(), "");
    EXPECT_EQ(sql("SELECT count(*) FROM stored_trans_meta;\nSELECT count(*) FROM stored_trans;\n"
                  "SELECT o_ttid, val FROM stored_response WHERE key = 'code' ORDER BY o_ttid;\n"),
              "0\n0\n1|DENY\n2|DENY\n3|AUTH\n4|DENY\n");
}

TEST_F(DbTest, ResponseRetentionDays) {
    struct {
        const char *setting;
        int64_t days;
    } cases[] = {{"", 30},
                 {"keep_response_days = 0\n", 30},
                 {"keep_response_days = -3\n", 30},
                 {"keep_response_days = 2\n", 2},
                 // longer than there has been time: nothing goes (days in
                 // seconds would not fit 64 bits)
                 {"keep_response_days = 200000000000000\n", -1},
                 {"keep_response_days = 9223372036854775807\n", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        std::filesystem::remove_all(dir.path() + "/data");
        settings(std::string("[standin]\n") + c.setting);
        ASSERT_TRUE(open()) << err;
        db_deinit();
        std::string kept = std::to_string(c.days < 0 ? 1 : now_s - c.days * 86400);
        std::string gone = std::to_string(c.days < 0 ? 0 : now_s - c.days * 86400 - 1);
        sql("INSERT INTO stored_response_meta VALUES (1, 5, 7, " + kept +
            ");\n"
            "INSERT INTO stored_response VALUES (1, 7, 'code', 'AUTH', 2);\n"
            "INSERT INTO stored_response_meta VALUES (2, 6, 7, " +
            gone +
            ");\n"
            "INSERT INTO stored_response VALUES (2, 7, 'code', 'AUTH', 2);\n");
        ASSERT_TRUE(open()) << err;
        db_deinit();
        EXPECT_EQ(sql("SELECT o_ttid FROM stored_response_meta;\nSELECT o_ttid FROM stored_response;\n"),
                  c.days < 0 ? "1\n2\n1\n2\n" : "1\n1\n");
        o_settings_destroy();
        o_reset_conf_state();
    }
}

TEST_F(DbTest, CleanupKeepsTheServersOwnRowAndNeverGuessesIt) {
    settings();
    ASSERT_TRUE(open()) << err;
    db_deinit();
    const std::string rows = "INSERT INTO quorvan VALUES (5, 'ours');\n"
                             "INSERT INTO quorvan VALUES (6, 'stale');\n"
                             "INSERT INTO quorvan VALUES (7, 'used');\n"
                             "INSERT INTO user VALUES (1, 0, 'm', NULL, 7, 'h', 0, " +
                             std::to_string(now_s) + ");\n";
    sql(rows);
    // id not known yet (start-up runs the clean-up before the link finds it)
    ASSERT_TRUE(open()) << err;
    EXPECT_EQ(sql("SELECT id FROM quorvan ORDER BY id;\n"), "5\n6\n7\n");
    db_quorvanid = 5;
    db_cleanup_run();
    EXPECT_EQ(db_cleanup_last_error(), "");
    EXPECT_EQ(sql("SELECT id FROM quorvan ORDER BY id;\n"), "5\n7\n");
}

TEST_F(DbTest, CleanupRemovesIdleRowsAndKeysOnlyAfterCommit) {
    settings();
    ASSERT_TRUE(open()) << err;
    const std::string old = std::to_string(now_s - 2592001);
    const std::string idle = std::to_string(now_s - 7776001);
    sql("INSERT INTO user VALUES (1, 0, 'idle', NULL, 1, 'h', 0, " + idle +
        ");\n"
        "INSERT INTO user VALUES (2, 0, 'idle-with-response', NULL, 1, 'h', 0, " +
        idle +
        ");\n"
        "INSERT INTO stored_response_meta VALUES (50, 5, 2, " +
        std::to_string(now_s) +
        ");\n"
        "INSERT INTO stored_response VALUES (50, 2, 'code', 'AUTH', 2);\n"
        "INSERT INTO stored_keys VALUES (1, 'pem', 'k', 'rsa-aes', 0);\n"
        "INSERT INTO command VALUES (1, 'c', 'd');\n"
        "INSERT INTO terminal VALUES ('OLD:rba', 'LX', 'l', 1, 0, 0, 0, " +
        old +
        ");\n"
        "INSERT INTO tcommand VALUES ('OLD:rba', 'c', 'd');\n"
        "INSERT INTO ld_meta VALUES ('LX', " +
        old +
        ");\n"
        "INSERT INTO ld VALUES ('LX', 'cardparams', 'd');\n"
        "INSERT INTO loadid_info VALUES (1, 'h', 'LX', 'c');\n"
        // a step late in the run fails, after users and terminals went: the
        // whole run must roll back
        "CREATE TRIGGER refuse BEFORE DELETE ON ld BEGIN SELECT RAISE(ABORT, 'refused by test'); END;\n");
    ms_keystore_set("OLD:rba", "pin", "mac");
    pwd_keystore_set(1, "secret");
    db_cleanup_run();
    EXPECT_NE(db_cleanup_last_error(), "");
    // nothing removed: neither rows nor keys
    EXPECT_EQ(sql("SELECT count(*) FROM user;\nSELECT count(*) FROM terminal;\n"), "2\n1\n");
    Q_list_str_t *serials = ms_keystore_list();
    EXPECT_TRUE(Q_list_str_has(serials, "OLD:rba"));
    Q_list_str_destroy(serials);
    EXPECT_TRUE(pwd_keystore_has_pwd(1));

    sql("DROP TRIGGER refuse;\n");
    db_cleanup_run();
    EXPECT_EQ(db_cleanup_last_error(), "");
    EXPECT_EQ(
        sql("SELECT id FROM user;\n"
            "SELECT count(*) FROM stored_keys;\nSELECT count(*) FROM command;\n"
            "SELECT count(*) FROM terminal;\nSELECT count(*) FROM tcommand;\n"
            "SELECT count(*) FROM ld_meta;\nSELECT count(*) FROM ld;\nSELECT count(*) FROM loadid_info;\n"),
        "2\n0\n0\n0\n0\n0\n0\n0\n");
    serials = ms_keystore_list();
    EXPECT_FALSE(Q_list_str_has(serials, "OLD:rba"));
    Q_list_str_destroy(serials);
    EXPECT_FALSE(pwd_keystore_has_pwd(1));
    ms_keystore_deinit();
    pwd_keystore_deinit();
}

TEST_F(DbTest, DispatchedCleanupWaitsOutAConfigurationChange) {
    settings();
    ASSERT_TRUE(open()) << err;
    sql("INSERT INTO stored_trans VALUES (9, 7, 'orphan', 'x');\n");
    static std::atomic<bool> pending{true};
    db_set_pending_check([] { return pending.load(); });
    db_cleanup();
    Q_threadpool_parent_wait(db_tpool_parent);
    EXPECT_EQ(sql("SELECT count(*) FROM stored_trans;\n"), "1\n");
    pending = false;
    db_cleanup();
    Q_threadpool_parent_wait(db_tpool_parent);
    EXPECT_EQ(sql("SELECT count(*) FROM stored_trans;\n"), "0\n");
    // closed: nothing is dispatched and nothing breaks
    db_deinit();
    db_cleanup();
    db_stall_check();
}

namespace {

Q_sql_error_t hold_open(Q_sql_trans_t *trans, void *arg, char *, size_t) {
    auto *gate = static_cast<std::pair<std::atomic<bool>, std::atomic<bool>> *>(arg);
    Q_sql_stmt_t *st = Q_sql_stmt_create("SELECT count(*) FROM \"misc\"");
    Q_sql_trans_execute(trans, st);
    Q_sql_stmt_destroy(st);
    gate->first = true;
    while (!gate->second)
        std::this_thread::yield();
    return Q_SQL_ERROR_USER_SUCCESS;
}

} // namespace

TEST_F(DbTest, TraceLinesAndStallWarnings) {
    settings();
    ASSERT_TRUE(open()) << err;
    EXPECT_EQ(lines_starting("Connected to DB (").size(), 1u);
    EXPECT_TRUE(logged(O_LOG_SQL, "Begin Start"));
    EXPECT_TRUE(logged(O_LOG_SQL, "Commit Finish"));
    EXPECT_FALSE(lines_starting("Query: SELECT \"val\" FROM \"misc\"").empty());

    // a failing statement shows its error
    Q_sql_stmt_t *bad = Q_sql_stmt_create("SELECT x FROM nowhere");
    Q_sql_connpool_execute(db_conn, bad);
    Q_sql_stmt_destroy(bad);
    EXPECT_EQ(lines_starting("Query Error QUERY: no such table: nowhere").size(), 1u)
        << testing::PrintToString(lines_starting("Query E"));

    // a transaction left idle for 11 s on the manual clock
    std::pair<std::atomic<bool>, std::atomic<bool>> gate{false, false};
    std::thread t(
        [&] { Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, hold_open, &gate, nullptr, 0); });
    while (!gate.first)
        std::this_thread::yield();
    Q_clock_advance_ms(11000);
    db_stall_check();
    gate.second = true;
    t.join();
    EXPECT_TRUE(logged(
        O_LOG_WARN, "Possible Transaction Stall, idle for 11000ms, overall transaction opened for 11000ms"))
        << testing::PrintToString(lines_starting("Possible"));
    db_deinit();
    EXPECT_TRUE(logged(O_LOG_CONN, "Disconnected from to DB"));
}

// A terminal's first sale is remembered through the database pool, as a
// known source is: the caller (a transaction's runner, holding its lock) is
// never held while another writer keeps the database busy, and the row is
// written once the database is free again.
TEST_F(DbTest, AServedTerminalIsRememberedOffTheCallersThread) {
    settings();
    ASSERT_TRUE(open()) << err;
    o_deviceserver_register();
    struct Unregister {
        ~Unregister() { o_deviceserver_stop_all(); }
    } unregister;

    // Another writer holds the database until told to let go.
    const std::string said = dir.path() + "/locker.out";
    FILE *locker = popen(("sqlite3 -batch '" + file() + "' > '" + said + "' 2>&1").c_str(), "w");
    ASSERT_NE(locker, nullptr);
    std::fputs("BEGIN EXCLUSIVE;\nSELECT 'locked';\n", locker);
    std::fflush(locker);
    auto locked = [&] {
        std::ifstream in(said);
        std::string line;
        return std::getline(in, line) && line == "locked";
    };
    for (int i = 0; i < 3000 && !locked(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(locked());

    const QD_dev_type_t type = static_cast<QD_dev_type_t>(3);
    auto noted = std::async(std::launch::async, [&] { QD_ipserver_note_served(type, "SN-OFF-THREAD"); });
    // Far below the database's busy timeout (30 s), which a write on the
    // caller's thread would wait out.
    const bool returned = noted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::fputs("COMMIT;\n", locker);
    pclose(locker);
    EXPECT_TRUE(returned) << "the caller waited for the busy database";
    noted.wait();

    auto stored = [&] {
        for (const db_served_row &r : db_served_terminals())
            if (r.type == 3 && r.serial == "SN-OFF-THREAD")
                return true;
        return false;
    };
    for (int i = 0; i < 6000 && !stored(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stored());
}
