// Files older builds left, as the upgrade tests of the database make them:
// the SQL of each older schema with its rows, what the rows read after an
// upgrade, the schema and the step points an upgrade goes through, and a
// child killed inside a step.
#ifndef ORDANEL_TESTS_DB_UPGRADE_FIXTURE_H
#define ORDANEL_TESTS_DB_UPGRADE_FIXTURE_H

#include "db_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace dbtest {

// Ten thousand seconds before the manual clock, 1799990000. Opening the database runs a clean-up,
// and rows stamped with this are far younger than its limits (14 days for stored transactions, 30
// for terminals and responses, 90 for users), so a row lost in an upgrade test is not one that
// merely expired.
inline const std::string recent = std::to_string(now_s - 10000);

/* A database as an older build left it, written with our own SQL. */
inline std::string fixture_sql(int minor) {
    // Setting the journal mode prints the resulting mode, so that output goes to /dev/null:
    // prepare() asserts that the script prints nothing. The tables created here have one layout
    // for every minor; the four whose layout depends on it (qcommand, user, terminal,
    // stored_response) follow, each with its own row or rows.
    std::string s =
        ".output /dev/null\nPRAGMA journal_mode=WAL;\n.output stdout\n"
        "CREATE TABLE quorvan (id SMALLINT, host VARCHAR(128), PRIMARY KEY (id));\n"
        "CREATE TABLE command (userid INT, command VARCHAR(32), data VARCHAR(65536), "
        "PRIMARY KEY (userid, command));\n"
        "CREATE TABLE tcommand (sid VARCHAR(64), command VARCHAR(32), data VARCHAR(65536), "
        "PRIMARY KEY (sid, command));\n"
        "CREATE TABLE loadid_info (userid INT, loas_hash VARCHAR(128), loadid VARCHAR(128), "
        "load_config VARCHAR(1024), PRIMARY KEY (userid, loas_hash, loadid));\n"
        "CREATE TABLE ld (loadid VARCHAR(128), command VARCHAR(32), data VARCHAR(65536), "
        "PRIMARY KEY (loadid, command));\n"
        "CREATE TABLE ld_meta (loadid VARCHAR(128), last_use_ts BIGINT, PRIMARY KEY (loadid));\n"
        "CREATE TABLE stored_keys (userid INT, pubkey VARCHAR(10240), pubkeyid VARCHAR(64), "
        "pubkey_type VARCHAR(64), next_pull_ts BIGINT, PRIMARY KEY (userid));\n"
        "CREATE TABLE stored_trans (o_ttid BIGINT, userid INT, key VARCHAR(32), val VARCHAR(65536), "
        "PRIMARY KEY (o_ttid, userid, key));\n"
        "CREATE TABLE stored_trans_meta (o_ttid BIGINT, userid INT, stored_ts BIGINT, "
        "last_send_ts BIGINT, amount BIGINT, type BIGINT, PRIMARY KEY (o_ttid, userid));\n"
        "CREATE TABLE stored_response_meta (o_ttid BIGINT, ttid BIGINT, userid INT, stored_ts BIGINT, "
        "PRIMARY KEY (o_ttid, userid));\n"
        "CREATE TABLE misc (key VARCHAR(32), val VARCHAR(256), PRIMARY KEY (key));\n";
    // qcommand: the oldest layout had no pull time
    if (minor == 0)
        s += "CREATE TABLE qcommand (quorvanid SMALLINT, command VARCHAR(32), data TEXT, "
             "PRIMARY KEY (quorvanid, command));\n"
             "INSERT INTO qcommand VALUES (1, 'merchinfo', 'x');\n";
    else
        s +=
            "CREATE TABLE qcommand (quorvanid SMALLINT, command VARCHAR(32), data TEXT, next_pull_ts BIGINT, "
            "PRIMARY KEY (quorvanid, command));\n"
            "INSERT INTO qcommand VALUES (1, 'merchinfo', 'x', 0);\n";
    // user: auth_type from 1.6
    if (minor < 6)
        s += "CREATE TABLE user (id INT, username VARCHAR(128), quorvanid SMALLINT, password_hash "
             "VARCHAR(256), "
             "next_pull_ts BIGINT, last_seen_ts BIGINT, PRIMARY KEY (id, quorvanid));\n"
             "INSERT INTO user VALUES (7, 'merchant', 1, 'h', 0, " +
             recent + ");\n";
    else
        s += "CREATE TABLE user (id INT, auth_type INT, username VARCHAR(128), quorvanid SMALLINT, "
             "password_hash VARCHAR(256), next_pull_ts BIGINT, last_seen_ts BIGINT, PRIMARY KEY (id, "
             "quorvanid));\n"
             "INSERT INTO user VALUES (7, 3, 'merchant', 1, 'h', 0, " +
             recent + ");\n";
    // terminal: userid from 1.3
    if (minor < 3)
        s += "CREATE TABLE terminal (sid VARCHAR(64), loadid VARCHAR(128), loas VARCHAR(8192), "
             "next_loadid_ts BIGINT, next_e2e_ts BIGINT, next_dt_ts BIGINT, last_open_ts BIGINT, PRIMARY KEY "
             "(sid));\n"
             "INSERT INTO terminal VALUES ('SN1:rba', 'L1', 'loas-a', 0, 0, 0, " +
             recent + ");\n";
    else
        s += "CREATE TABLE terminal (sid VARCHAR(64), loadid VARCHAR(128), loas VARCHAR(8192), userid INT, "
             "next_loadid_ts BIGINT, next_e2e_ts BIGINT, next_dt_ts BIGINT, last_open_ts BIGINT, PRIMARY KEY "
             "(sid));\n"
             "INSERT INTO terminal VALUES ('SN1:rba', 'L1', 'loas-a', 7, 0, 0, 0, " +
             recent + ");\n";
    // stored_response: type from 1.2
    if (minor < 2)
        s += "CREATE TABLE stored_response (o_ttid BIGINT, userid INT, key VARCHAR(32), val VARCHAR(65536), "
             "PRIMARY KEY (o_ttid, userid, key));\n"
             "INSERT INTO stored_response VALUES (222, 7, 'code', 'AUTH');\n";
    else
        s += "CREATE TABLE stored_response (o_ttid BIGINT, userid INT, key VARCHAR(32), val VARCHAR(65536), "
             "type BIGINT, PRIMARY KEY (o_ttid, userid, key, type));\n"
             "INSERT INTO stored_response VALUES (222, 7, 'code', 'AUTH', 2);\n"
             "INSERT INTO stored_response VALUES (222, 7, 'amount', '12.34', 1);\n";
    // These rows fit every minor and hang together: the user, its keys and its stored transaction
    // share userid 7, and payment server 1 carries the host that settings() writes to ordanel.ini.
    // Transaction 111 has two value rows under one meta row, so a join of the two tables prints
    // two lines.
    s += "INSERT INTO quorvan VALUES (1, 'ps.example.com');\n"
         "INSERT INTO command VALUES (7, 'cardparams', 'gift_binrange');\n"
         "INSERT INTO stored_keys VALUES (7, 'pem', 'k1', 'rsa-aes', 0);\n"
         "INSERT INTO stored_trans_meta VALUES (111, 7, " +
         recent +
         ", 0, 1234, 1);\n"
         "INSERT INTO stored_trans VALUES (111, 7, 'custref', 'c1');\n"
         "INSERT INTO stored_trans VALUES (111, 7, 'e_account', 'XYZ');\n"
         "INSERT INTO stored_response_meta VALUES (222, 9001, 7, " +
         recent + ");\n";
    // The upgrade starts from this text, so it must agree with the layouts chosen above. Minor 2
    // writes 1.2 beside a stored_response with a type and a terminal without a userid.
    s += "INSERT INTO misc VALUES ('schema', '1." + std::to_string(minor) + "');\n";
    // Step 1.4 adds the id, so a file has one from 1.5 on. The fixed 42 lets a test see that an
    // existing id is kept.
    if (minor >= 5)
        s += "INSERT INTO misc VALUES ('db_id', '42');\n";
    // A minor above 6 would get the 1.6 layout under a newer version text. A caller that wants a
    // 1.7 file asks for 6, then adds the profile_id column and changes the version itself.
    return s;
}

// The statements run in this order and expected_rows() builds its text in the same order, so a
// change to one needs the same change in the other. Results with several rows are sorted by key to
// keep the text stable. The db_id is only counted, since files older than 1.5 get a new one whose
// value no test can know.
inline const char *const check_sql =
    "SELECT val FROM misc WHERE key = 'schema';\n"
    "SELECT id, auth_type, username, profile_id, quorvanid, password_hash, "
    "next_pull_ts, last_seen_ts FROM user;\n"
    "SELECT sid, loadid, loas, userid, last_open_ts FROM terminal;\n"
    "SELECT key, val, type FROM stored_response ORDER BY key;\n"
    "SELECT count(*) FROM qcommand;\n"
    "SELECT o_ttid, amount, key, val FROM stored_trans_meta JOIN stored_trans "
    "USING (o_ttid, userid) ORDER BY key;\n"
    "SELECT count(*) FROM misc WHERE key = 'db_id' AND val <> '';\n";

/* What check_sql prints for a file that came from the given minor. */
inline std::string expected_rows(int minor) {
    // Whatever the starting minor, the file ends at the application's schema.
    std::string e = "1.7\n";
    // Only the 1.6 fixture stores an auth_type (3); for an older file the upgrade fills in 0. The
    // profile_id added by the last step is NULL, which the shell prints as nothing, hence the two
    // bars in a row: from 1.0 the line reads 7|0|merchant||1|h|0|1799990000.
    e += "7|" + std::string(minor == 6 ? "3" : "0") + "|merchant||1|h|0|" + recent + "\n";
    // Fixtures from 1.3 on store userid 7. An older terminal row names no user, and the column
    // stays NULL after the upgrade, so nothing stands between its bars.
    e += "SN1:rba|L1|loas-a|" + std::string(minor >= 3 ? "7" : "") + "|" + recent + "\n";
    // The amount row is in the fixture only where stored_response already has a type. It comes
    // before the code row because check_sql sorts by key.
    if (minor >= 2)
        e += "amount|12.34|1\n";
    // Type 2 is expected for every minor: it is stored in fixtures from 1.2 on, and the upgrade
    // has to supply it for the older ones, which have no such column.
    e += "code|AUTH|2\n";
    // steps 1.0 and 1.3 drop the cached payment-server commands
    e += std::string(minor > 3 ? "1" : "0") + "\n";
    // One line for each stored_trans row, both with the amount 1234 of the single meta row.
    e += "111|1234|custref|c1\n111|1234|e_account|XYZ\n";
    // The count of non-empty db_id rows: one, whether the id was kept or made by step 1.4.
    e += "1\n";
    return e;
}

// The tables the steps from minor on rebuild, as the outside reader sees them.
inline std::string schema_sql(int minor) {
    // Up to minor 3 the upgrade passes step 1.3, and by its end all four tables have been rebuilt;
    // from 1.4 on only user is, by steps 1.5 and 1.6. The caller compares the stored SQL text with
    // that of a new file, and sqlite keeps that text as written, so a table no step rebuilt would
    // differ by the fixture's own spelling even with equal columns.
    return std::string("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name IN ") +
           (minor <= 3 ? "('qcommand', 'user', 'terminal', 'stored_response')" : "('user')") +
           " ORDER BY name;\n";
}

/* Runs db_init in a child that stops at the first step point `stop`
 * accepts and is killed there with SIGKILL. */
inline void kill_init_at(std::function<bool(int, const char *)> stop) {
    // The pipe carries one byte from the child, sent when it has reached the step point. The
    // parent waits for that byte and needs no timing guess.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Callers must have the database closed here, because an open SQLite connection must not be
    // carried across a fork. The child gets its own copy of `stop`, so anything that counts inside
    // it starts afresh at each call.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The hook may capture locals by reference because the child never leaves this block: it
        // is killed in the hook or ends in _exit.
        db_set_step_hook([&](int from, const char *label) {
            if (stop(from, label)) {
                char c = 'k';
                // If the byte cannot be sent the child ends, and the parent's read fails instead
                // of waiting. _exit is used so that the child runs none of the parent's exit
                // handlers and does not flush its copied output buffers.
                if (write(fds[1], &c, 1) != 1)
                    _exit(4);
                // pause() returns after a handled signal, so the loop keeps the step from going on
                // until SIGKILL arrives.
                for (;;)
                    pause();
            }
        });
        char cerr[256];
        db_init(cerr, sizeof cerr);
        _exit(3); // never reached the point
    }
    // The parent has to drop its own write end: otherwise a child that exits without reaching the
    // point would leave the read below waiting forever instead of seeing end of file.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    close(fds[0]);
    // SIGKILL cannot be caught, so no rollback or close runs in the child and the file stays as
    // the interrupted step left it.
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting until the child is gone also means its file locks are released before the caller
    // opens the same database.
    waitpid(pid, &status, 0);
    // True only for an end by signal, not for an exit code. An ASSERT here leaves just this
    // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WIFSIGNALED(status));
}

// Recorded from an upgrade of fixture_sql(0).
inline const char *const upgraded_schema =
    "CREATE TABLE quorvan (id SMALLINT, host VARCHAR(128), PRIMARY KEY (id));\n"
    "CREATE TABLE command (userid INT, command VARCHAR(32), data VARCHAR(65536), PRIMARY KEY (userid, "
    "command));\n"
    "CREATE TABLE tcommand (sid VARCHAR(64), command VARCHAR(32), data VARCHAR(65536), PRIMARY KEY (sid, "
    "command));\n"
    "CREATE TABLE loadid_info (userid INT, loas_hash VARCHAR(128), loadid VARCHAR(128), load_config "
    "VARCHAR(1024), PRIMARY KEY (userid, loas_hash, loadid));\n"
    "CREATE TABLE ld (loadid VARCHAR(128), command VARCHAR(32), data VARCHAR(65536), PRIMARY KEY (loadid, "
    "command));\n"
    "CREATE TABLE ld_meta (loadid VARCHAR(128), last_use_ts BIGINT, PRIMARY KEY (loadid));\n"
    "CREATE TABLE stored_keys (userid INT, pubkey VARCHAR(10240), pubkeyid VARCHAR(64), pubkey_type "
    "VARCHAR(64), next_pull_ts BIGINT, PRIMARY KEY (userid));\n"
    "CREATE TABLE stored_trans (o_ttid BIGINT, userid INT, key VARCHAR(32), val VARCHAR(65536), PRIMARY KEY "
    "(o_ttid, userid, key));\n"
    "CREATE TABLE stored_trans_meta (o_ttid BIGINT, userid INT, stored_ts BIGINT, last_send_ts BIGINT, "
    "amount BIGINT, type BIGINT, PRIMARY KEY (o_ttid, userid));\n"
    "CREATE TABLE stored_response_meta (o_ttid BIGINT, ttid BIGINT, userid INT, stored_ts BIGINT, PRIMARY "
    "KEY (o_ttid, userid));\n"
    "CREATE TABLE misc (key VARCHAR(32), val VARCHAR(256), PRIMARY KEY (key));\n"
    "CREATE TABLE IF NOT EXISTS \"qcommand\" (\"quorvanid\" SMALLINT, \"command\" VARCHAR(32), \"data\" "
    "VARCHAR(524288000), \"next_pull_ts\" BIGINT, PRIMARY KEY (\"quorvanid\", \"command\"));\n"
    "CREATE TABLE IF NOT EXISTS \"stored_response\" (\"o_ttid\" BIGINT, \"userid\" INT, \"key\" VARCHAR(32), "
    "\"val\" VARCHAR(65536), \"type\" BIGINT, PRIMARY KEY (\"o_ttid\", \"userid\", \"key\", \"type\"));\n"
    "CREATE TABLE IF NOT EXISTS \"terminal\" (\"sid\" VARCHAR(64), \"loadid\" VARCHAR(128), \"loas\" "
    "VARCHAR(8192), \"userid\" INT, \"next_loadid_ts\" BIGINT, \"next_e2e_ts\" BIGINT, \"next_dt_ts\" "
    "BIGINT, \"last_open_ts\" BIGINT, PRIMARY KEY (\"sid\"));\n"
    "CREATE TABLE IF NOT EXISTS \"user\" (\"id\" INT, \"auth_type\" INT, \"username\" VARCHAR(128), "
    "\"profile_id\" VARCHAR(128), \"quorvanid\" SMALLINT, \"password_hash\" VARCHAR(256), \"next_pull_ts\" "
    "BIGINT, \"last_seen_ts\" BIGINT, PRIMARY KEY (\"id\", \"quorvanid\"));\n"
    "CREATE INDEX \"stored_trans_meta_stored_ts\" ON \"stored_trans_meta\" (\"stored_ts\");\n"
    "CREATE TABLE IF NOT EXISTS \"known_source\" (\"host\" TEXT NOT NULL PRIMARY KEY, \"last_pass_ts\" "
    "INTEGER "
    "NOT NULL);\n";
// Each line is the minor a step starts from and the label its hook reports, 60 in all. Tables are
// mostly rebuilt through a temporary copy: create it, copy over, drop the old table, create the
// new one, copy back. Every step reports its version point last.
inline const char *const upgrade_points = "1.0 drop\n"
                                          "1.0 table create\n"
                                          "1.0 version\n"
                                          "1.1 drop temp\n"
                                          "1.1 create \"stored_response_temp\"\n"
                                          "1.1 copy to \"stored_response_temp\"\n"
                                          "1.1 drop stored_response\n"
                                          "1.1 create \"stored_response\"\n"
                                          "1.1 copy to \"stored_response\"\n"
                                          "1.1 drop temp\n"
                                          "1.1 set stored_response type\n"
                                          "1.1 version\n"
                                          "1.2 drop temp\n"
                                          "1.2 create \"terminal_temp\"\n"
                                          "1.2 copy to \"terminal_temp\"\n"
                                          "1.2 drop terminal\n"
                                          "1.2 create \"terminal\"\n"
                                          "1.2 copy to \"terminal\"\n"
                                          "1.2 drop temp\n"
                                          "1.2 version\n"
                                          "1.3 drop \"qcommand\"\n"
                                          "1.3 table create \"qcommand\"\n"
                                          "1.3 drop temp\n"
                                          "1.3 create \"stored_response_temp\"\n"
                                          "1.3 copy to \"stored_response_temp step 1\"\n"
                                          "1.3 set type from old\n"
                                          "1.3 set type \"stored_response_temp step 1\"\n"
                                          "1.3 set leftover types\n"
                                          "1.3 drop stored_response\n"
                                          "1.3 create \"stored_response\"\n"
                                          "1.3 copy to \"stored_response\"\n"
                                          "1.3 drop temp\n"
                                          "1.3 drop temp\n"
                                          "1.3 create \"terminal_temp\"\n"
                                          "1.3 copy to \"terminal_temp\"\n"
                                          "1.3 set userid\n"
                                          "1.3 drop terminal\n"
                                          "1.3 create \"terminal\"\n"
                                          "1.3 copy to \"terminal\"\n"
                                          "1.3 drop temp\n"
                                          "1.3 version\n"
                                          "1.4 add db_id\n"
                                          "1.4 version\n"
                                          "1.5 drop temp\n"
                                          "1.5 create \"user_temp\"\n"
                                          "1.5 copy to \"user_temp\"\n"
                                          "1.5 drop user\n"
                                          "1.5 create \"user\"\n"
                                          "1.5 copy to \"user\"\n"
                                          "1.5 drop temp\n"
                                          "1.5 set to auth_type\n"
                                          "1.5 version\n"
                                          "1.6 drop temp\n"
                                          "1.6 create \"user_temp\"\n"
                                          "1.6 copy to \"user_temp\"\n"
                                          "1.6 drop user\n"
                                          "1.6 create \"user\"\n"
                                          "1.6 copy to \"user\"\n"
                                          "1.6 drop temp\n"
                                          "1.6 version\n";

// The upgrade of a 1.0 file killed after each statement of each step in
// turn, from the points the first half (or the second) of the upgrade goes
// through: the next open must finish the upgrade with every row.  The two
// halves are tests of their own, run side by side (the upgrade runs once
// per point).
class DbKill : public DbTest {
  protected:
    // Works in two passes: one undisturbed upgrade records the step points, then each point of the
    // chosen half gets a fresh 1.0 file, a child killed there and a normal open that must complete
    // the upgrade.
    void kill_inside_steps(bool second_half) {
        settings();
        // Where the hook fires, learnt from one upgrade in this process.
        std::vector<std::string> points;
        db_set_step_hook([&](int from, const char *label) {
            points.push_back("1." + std::to_string(from) + " " + label);
        });
        prepare(fixture_sql(0));
        ASSERT_TRUE(open()) << err;
        db_deinit();
        // Left in place, the hook would add the points of the reopening upgrades below to the list
        // while the loop still reads its size.
        db_set_step_hook(nullptr);
        // Guards against a hook that hardly fires, with which the loop would pass after testing
        // next to nothing.
        ASSERT_GT(points.size(), 30u);

        // With 60 points the first half takes 0 to 29, ending at the creation of the new
        // stored_response in step 1.3, and the second takes 30 to 59. An odd count gives its extra
        // point to the second half, so none is missed or run twice.
        const size_t half = points.size() / 2;
        for (size_t at = second_half ? half : 0; at < (second_half ? points.size() : half); ++at) {
            SCOPED_TRACE("killed after " + points[at]);
            // Removing the whole folder also takes any journal files beside the database, which
            // must not be applied to the next fixture. The settings file lies outside it and stays
            // valid.
            std::filesystem::remove_all(dir.path() + "/data");
            prepare(fixture_sql(0));
            // Points are picked by position, since labels repeat: step 1.3 reports "drop temp"
            // twice in a row. For at = 2 the calls compare 0, 1 and 2, and the third one stops.
            ASSERT_NO_FATAL_FAILURE(
                kill_init_at([seen = size_t{0}, at](int, const char *) mutable { return seen++ == at; }));

            ASSERT_TRUE(open()) << err;
            db_deinit();
            // The rows must equal those of an upgrade that was never interrupted.
            ASSERT_EQ(sql(check_sql), expected_rows(0));
        }
    }
};

} // namespace dbtest

#endif
