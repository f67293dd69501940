// The SQL layer against real database files: transactions and their results,
// key conflicts, concurrent writers, a writer killed mid-batch, trace events
// and stall reports.
#include <corlane/clock.h>
#include <corlane/sql.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using StmtPtr = std::unique_ptr<Q_sql_stmt_t, void (*)(Q_sql_stmt_t *)>;
// The returned pointer owns the statement, so a test or callback can return early without freeing
// it by hand.
StmtPtr stmt(const char *q) {
    return StmtPtr(Q_sql_stmt_create(q), Q_sql_stmt_destroy);
}

// Copy of a trace event with owned strings, null texts turned into "", so that it can be kept and
// compared after the callback has returned.
struct Event {
    int event;
    uint64_t conn;
    std::string query;
    std::string values;
    std::string error_text;
    int error;
    int64_t duration_ms, idle_ms, open_ms;
    size_t rows;
    bool readonly;
};

struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> events;

    // Static so that it can be passed as a plain callback, with the Recorder travelling as arg.
    // The lock is needed because statements, and with them events, also come from threads other
    // than the test's. The event is stored before waiters are woken.
    static void cb(Q_sql_connpool_t *, const Q_sql_trace_t *ev, void *arg) {
        auto *r = static_cast<Recorder *>(arg);
        std::lock_guard<std::mutex> lk(r->mu);
        r->events.push_back(Event{ev->event, ev->conn_id, ev->query ? ev->query : "",
                                  ev->values ? ev->values : "", ev->error_text ? ev->error_text : "",
                                  ev->error, ev->duration_ms, ev->idle_ms, ev->open_ms, ev->rows,
                                  ev->readonly});
        r->cv.notify_all();
    }
    // Copies and clears under one lock, so an event that arrives meanwhile goes to this call or to
    // the next one, and is neither lost nor seen twice.
    std::vector<Event> take() {
        std::lock_guard<std::mutex> lk(mu);
        auto out = events;
        events.clear();
        return out;
    }
    // Returns at once if such an event is already stored, and leaves it there. Events removed by
    // an earlier take no longer count, and there is no time-out: the call blocks until the event
    // comes.
    void wait_for(int event) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] {
            for (auto &e : events) {
                if (e.event == event) {
                    return true;
                }
            }
            return false;
        });
    }
};

class SqlTest : public ::testing::Test {
  protected:
    // A directory per test keeps the database and its -wal and -shm files apart from those of
    // other tests. mkdtemp writes the final name over the X characters, so the template has to be
    // a writable array.
    void SetUp() override {
        char tmpl[] = "/tmp/corlane_sql_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/test.db";
    }
    // The pool is closed first because its files lie in the directory removed next. A test that
    // destroys the pool itself must set the pointer to null or assign a new pool, or it would be
    // destroyed twice.
    void TearDown() override {
        if (pool != nullptr) {
            Q_sql_connpool_destroy(pool);
        }
        std::filesystem::remove_all(dir);
    }
    // Creates and starts a pool that belongs to the caller; assigning it to the member leaves it
    // to TearDown. extra is appended as it is and must bring its own leading semicolon. The checks
    // are EXPECT because ASSERT needs a function that returns void.
    Q_sql_connpool_t *open(size_t conns = 2, unsigned flags = 0, const std::string &extra = "") {
        char err[256] = "";
        std::string cs = "path=" + path + ";integrity_check=yes" + extra;
        Q_sql_connpool_t *p =
            Q_sql_connpool_create("sqlite", cs.c_str(), "", "", conns, flags, err, sizeof err);
        EXPECT_NE(p, nullptr) << err;
        EXPECT_TRUE(Q_sql_connpool_start(p, err, sizeof err)) << err;
        return p;
    }
    // The primary key on id is what turns a repeated id into a constraint violation in the tests
    // below.
    void make_table(Q_sql_connpool_t *p) {
        Q_sql_table_t *t = Q_sql_table_create(p, "item");
        ASSERT_TRUE(Q_sql_table_add_col(t, "id", Q_SQL_COL_INT64, 0));
        ASSERT_TRUE(Q_sql_table_add_col(t, "val", Q_SQL_COL_TEXT, 64));
        ASSERT_TRUE(Q_sql_table_add_pk_col(t, "id"));
        char err[256] = "";
        ASSERT_EQ(Q_sql_table_execute(t, nullptr, err, sizeof err), Q_SQL_ERROR_NONE) << err;
        Q_sql_table_destroy(t);
    }
    // Row count straight from the file, through a plain sqlite3 connection.
    int64_t count_rows(const char *where = "") {
        sqlite3 *db = nullptr;
        // A connection of its own sees what is committed in the file, not what a pool's open
        // transaction has written so far.
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        std::string q = std::string("SELECT count(*) FROM item ") + where;
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // Stays -1 when no row can be read, so a failed query cannot pass for an empty table.
        int64_t n = -1;
        if (sqlite3_step(st) == SQLITE_ROW) {
            n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }

    std::string dir, path;
    Q_sql_connpool_t *pool = nullptr;
    Recorder rec; // outlives the pool, which reports to it until destroyed
};

// Runs within the caller's transaction; the values are bound in the order of the question marks.
// The error is handed back unchanged, so a callback can tell a key conflict from other failures.
Q_sql_error_t insert(Q_sql_trans_t *t, int64_t id, const char *val) {
    auto s = stmt("INSERT INTO item (id, val) VALUES (?, ?)");
    Q_sql_stmt_bind_int64(s.get(), id);
    Q_sql_stmt_bind_text(s.get(), val);
    return Q_sql_trans_execute(t, s.get());
}

struct WriterArgs {
    int64_t id;
};

// Turns plain success into Q_SQL_ERROR_USER_SUCCESS. That answer commits too and is returned by
// Q_sql_trans_process, so callers compare with it and not with zero.
Q_sql_error_t one_insert_cb(Q_sql_trans_t *t, void *user, char *, size_t) {
    Q_sql_error_t e = insert(t, static_cast<WriterArgs *>(user)->id, "w");
    return e == Q_SQL_ERROR_NONE ? Q_SQL_ERROR_USER_SUCCESS : e;
}

TEST_F(SqlTest, CreateRefusesUnknownTypeAndBadConnectionStrings) {
    struct Case {
        const char *type;
        std::string conn;
        const char *message;
    } cases[] = {
        {"pgsql", "path=" + path, "unsupported database type 'pgsql'"},
        {"", "path=" + path, "unsupported database type ''"},
        {"sqlite", "integrity_check=yes", "no path"},
        {"sqlite", "path=" + path + ";colour=blue", "unknown connection option 'colour'"},
        {"sqlite", "path=" + path + ";integrity_check=maybe", "bad integrity_check"},
        {"sqlite", "path=" + path + ";busy_timeout=soon", "bad busy_timeout"},
    };
    for (const auto &c : cases) {
        char err[256] = "";
        EXPECT_EQ(Q_sql_connpool_create(c.type, c.conn.c_str(), nullptr, nullptr, 1, 0, err, sizeof err),
                  nullptr)
            << c.conn;
        EXPECT_NE(strstr(err, c.message), nullptr) << err;
    }
    // The type compares without regard to case.
    char err[256] = "";
    // Creating a pool judges the type and the connection string. No database file exists yet, and
    // none is needed for this.
    Q_sql_connpool_t *p =
        Q_sql_connpool_create("SQLite", ("path=" + path).c_str(), nullptr, nullptr, 1, 0, err, sizeof err);
    ASSERT_NE(p, nullptr) << err;
    Q_sql_connpool_destroy(p);
}

// A database is never opened or written through a link: not at its own
// name, not on the way to it, and not at its WAL or shared-memory file.
TEST_F(SqlTest, NeverThroughALink) {
    const std::string victim = dir + "/victim.txt";
    auto read = [](const std::string &p) {
        std::ifstream f(p);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    std::filesystem::create_directory(dir + "/real");
    struct Case {
        const char *name;
        std::string path;
        std::string link, target; // planted before the start
        bool refused;             // at the start, with its reason
    } cases[] = {
        {"the database is a link", dir + "/a.db", dir + "/a.db", victim, true},
        {"a folder on the way is a link", dir + "/via/b.db", dir + "/via", dir + "/real", true},
        {"the WAL is a link", dir + "/c.db", dir + "/c.db-wal", victim, false},
        {"the shared memory is a link", dir + "/d.db", dir + "/d.db-shm", victim, false},
    };
    // The first two links lie on the database's own path and must stop the start. With a link at
    // the WAL or shared-memory name the start may succeed or fail; what counts is that the victim
    // keeps its text.
    for (const Case &c : cases) {
        // Written anew for each case, so damage from one case cannot carry over to the next. The
        // temporary stream closes, and so flushes, at the end of the statement.
        std::ofstream(victim) << "not the database's\n";
        ASSERT_EQ(symlink(c.target.c_str(), c.link.c_str()), 0) << c.name;
        char err[256] = "";
        std::string cs = "path=" + c.path;
        Q_sql_connpool_t *p = Q_sql_connpool_create("sqlite", cs.c_str(), "", "", 1, 0, err, sizeof err);
        ASSERT_NE(p, nullptr) << err;
        bool started = Q_sql_connpool_start(p, err, sizeof err);
        if (started) { // then a write goes to the database's own files only
            Q_sql_table_t *t = Q_sql_table_create(p, "item");
            Q_sql_table_add_col(t, "id", Q_SQL_COL_INT64, 0);
            char terr[256] = "";
            Q_sql_table_execute(t, nullptr, terr, sizeof terr);
            Q_sql_table_destroy(t);
        }
        // Destroyed before the checks, because SQLite can still write while closing, for example
        // in a checkpoint.
        Q_sql_connpool_destroy(p);
        EXPECT_EQ(read(victim), "not the database's\n") << c.name;
        // The folder link leads to real, so following it would have left b.db there.
        EXPECT_TRUE(std::filesystem::is_empty(dir + "/real")) << c.name;
        if (c.refused) {
            EXPECT_FALSE(started) << c.name;
            EXPECT_NE(strstr(err, "its path passes through a link"), nullptr) << err;
        }
    }
}

// One value of a connection string, read as the pool reads the string.
TEST(SqlConnStr, ValueOfAKey) {
    // The rows show that keys match without regard to case, that blanks around key and value are
    // dropped and that quotes keep a semicolon inside the value. An unclosed quote or an empty key
    // gives no value.
    struct Case {
        const char *conn;
        const char *key;
        const char *value; // nullptr: none
    } cases[] = {
        {"path=/var/db/a.db;integrity_check=yes", "path", "/var/db/a.db"},
        {"PATH = /var/db/a.db ; busy_timeout=5", "path", "/var/db/a.db"},
        {"path=\"/x/b;c.db\";integrity_check=no", "path", "/x/b;c.db"},
        {"integrity_check=yes", "path", nullptr},
        {"path=\"/x/unclosed", "path", nullptr},
        {"=value", "path", nullptr},
    };
    for (const Case &c : cases) {
        char *v = Q_sql_conn_str_value(c.conn, c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr) << c.conn;
        } else {
            EXPECT_STREQ(v, c.value) << c.conn;
        }
        // The returned string belongs to the caller and is released with Q_free.
        Q_free(v);
    }
    EXPECT_EQ(Q_sql_conn_str_value(nullptr, "path"), nullptr);
}

TEST_F(SqlTest, StartSetsDurableJournalAndChecksIntegrity) {
    pool = open();
    // synchronous is a setting of the connection and is not stored in the file, so it has to be
    // read through the pool.
    auto s = stmt("PRAGMA synchronous");
    ASSERT_EQ(Q_sql_connpool_execute(pool, s.get()), Q_SQL_ERROR_NONE);
    ASSERT_TRUE(Q_sql_stmt_fetch(s.get()));
    int32_t sync = -1;
    EXPECT_TRUE(Q_sql_stmt_result_get_int32(s.get(), 0, &sync));
    EXPECT_EQ(sync, 2); // FULL
    Q_sql_connpool_destroy(pool);
    pool = nullptr;

    // WAL is a property of the file: a foreign connection sees it.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);

    // A file that is not a database fails the start with a message.
    std::string junk = dir + "/junk.db";
    FILE *f = fopen(junk.c_str(), "w");
    // 200 lines of 28 bytes make 5600 bytes, well past SQLite's 100-byte file header, so there is
    // a header to read and it is found wrong.
    for (int i = 0; i < 200; i++) {
        fputs("this is not a database file\n", f);
    }
    fclose(f);
    char err[256] = "";
    Q_sql_connpool_t *p = Q_sql_connpool_create("sqlite", ("path=" + junk + ";integrity_check=yes").c_str(),
                                                "", "", 1, 0, err, sizeof err);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(Q_sql_connpool_start(p, err, sizeof err));
    EXPECT_NE(strstr(err, junk.c_str()), nullptr) << err;
    Q_sql_stmt_t *s2 = Q_sql_stmt_create("SELECT 1");
    // After a failed start the pool is still an object to be used and destroyed: it answers
    // statements with NO_CONNECTION.
    EXPECT_EQ(Q_sql_connpool_execute(p, s2), Q_SQL_ERROR_NO_CONNECTION);
    Q_sql_stmt_destroy(s2);
    Q_sql_connpool_destroy(p);
}

struct TxCase {
    const char *name;
    Q_sql_error_t answer; // what the callback answers after its inserts
    bool bad_statement;   // run a failing statement after the good insert
    Q_sql_error_t expect;
    bool committed;
};

// Inserts id 1 first, so that there is something to commit or to undo. With bad_statement the
// error of the second statement is returned before answer is reached, which is why the last case
// expects Q_SQL_ERROR_QUERY although its answer is 0.
Q_sql_error_t tx_case_cb(Q_sql_trans_t *t, void *user, char *, size_t) {
    auto *c = static_cast<const TxCase *>(user);
    Q_sql_error_t e = insert(t, 1, "one");
    if (e != Q_SQL_ERROR_NONE) {
        return e;
    }
    if (c->bad_statement) {
        auto s = stmt("INSERT INTO missing_table (x) VALUES (1)");
        e = Q_sql_trans_execute(t, s.get());
        if (e != Q_SQL_ERROR_NONE) {
            return e;
        }
    }
    return c->answer;
}

TEST_F(SqlTest, CallbackAnswerDecidesCommitOrRollback) {
    pool = open();
    make_table(pool);
    const TxCase cases[] = {
        {"plain success", 0, false, 0, true},
        {"user success", Q_SQL_ERROR_USER_SUCCESS, false, Q_SQL_ERROR_USER_SUCCESS, true},
        {"user failure", Q_SQL_ERROR_USER_FAILURE, false, Q_SQL_ERROR_USER_FAILURE, false},
        {"statement error", 0, true, Q_SQL_ERROR_QUERY, false},
    };
    for (const auto &c : cases) {
        // A committing case leaves id 1 behind; without the delete, the next case's insert of id 1
        // would be a key conflict.
        auto del = stmt("DELETE FROM item");
        ASSERT_EQ(Q_sql_connpool_execute(pool, del.get()), Q_SQL_ERROR_NONE);
        char err[256] = "";
        Q_sql_error_t r =
            Q_sql_trans_process(pool, Q_SQL_ISOLATION_SERIALIZABLE, tx_case_cb, (void *)&c, err, sizeof err);
        EXPECT_EQ(r, c.expect) << c.name;
        EXPECT_EQ(count_rows(), c.committed ? 1 : 0) << c.name;
        // Q_SQL_ERROR_USER_SUCCESS differs from the zero of plain success and still is no error,
        // so failure has to be tested with this function and not by comparing with zero.
        EXPECT_EQ(Q_sql_error_is_error(r), !c.committed) << c.name;
        if (c.bad_statement) {
            EXPECT_NE(strstr(err, "missing_table"), nullptr) << err;
        }
    }
}

Q_sql_error_t ends_own_trans_cb(Q_sql_trans_t *t, void *user, char *, size_t) {
    // Ends the transaction by plain SQL instead of by the callback's answer. The callback still
    // answers success below, so the Q_SQL_ERROR_TRANSACTION its caller gets comes from the pool's
    // own check.
    auto s = stmt("ROLLBACK");
    Q_sql_trans_execute(t, s.get());
    // Without the guard this insert would commit on its own, outside any
    // transaction, while the caller believes it is inside one.
    *static_cast<Q_sql_error_t *>(user) = insert(t, 5, "stray");
    return Q_SQL_ERROR_USER_SUCCESS;
}

TEST_F(SqlTest, StatementsAfterTheTransactionEndedAreRefused) {
    pool = open();
    make_table(pool);
    Q_sql_error_t stray = 0;
    char err[256] = "";
    EXPECT_EQ(Q_sql_trans_process(pool, 5, ends_own_trans_cb, &stray, err, sizeof err),
              Q_SQL_ERROR_TRANSACTION);
    EXPECT_EQ(stray, Q_SQL_ERROR_TRANSACTION);
    EXPECT_EQ(count_rows(), 0);
    // The connection is fine for the next caller.
    WriterArgs a{6};
    EXPECT_EQ(Q_sql_trans_process(pool, 5, one_insert_cb, &a, err, sizeof err), Q_SQL_ERROR_USER_SUCCESS)
        << err;
    EXPECT_EQ(count_rows(), 1);
}

// taken is an id that exists already and first is the result of trying it; stored stays 0 unless
// an insert succeeds.
struct RetryState {
    int64_t taken;
    int attempts = 0;
    Q_sql_error_t first = 0;
    int64_t stored = 0;
};

// Draws ids the way the service does: insert, and on a key conflict draw a
// new id and insert again.  The first attempt reuses a taken id.
Q_sql_error_t retry_cb(Q_sql_trans_t *t, void *user, char *, size_t) {
    auto *st = static_cast<RetryState *>(user);
    int64_t id = st->taken;
    // The loop stays within one transaction: a conflict undoes the failing statement alone, so a
    // later insert can still be committed. Other errors leave the loop and roll back.
    for (;;) {
        Q_sql_error_t e = insert(t, id, "retry");
        if (++st->attempts == 1) {
            st->first = e;
        }
        if (e == Q_SQL_ERROR_CONSTRAINT_VIOLATION) {
            id = Q_sql_gen_timerand_id(Q_sql_trans_pool(t), 18);
            continue;
        }
        if (e == Q_SQL_ERROR_NONE) {
            st->stored = id;
        }
        return e == Q_SQL_ERROR_NONE ? Q_SQL_ERROR_USER_SUCCESS : e;
    }
}

TEST_F(SqlTest, KeyConflictGives410AndRetryWithNewIdCommits) {
    pool = open();
    make_table(pool);
    auto s = stmt("INSERT INTO item (id, val) VALUES (?, ?)");
    Q_sql_stmt_bind_int64(s.get(), 42);
    Q_sql_stmt_bind_text(s.get(), "first");
    ASSERT_EQ(Q_sql_connpool_execute(pool, s.get()), Q_SQL_ERROR_NONE);

    // 42 is taken by the row committed above, so the first attempt conflicts and the second, with
    // a drawn id, succeeds. That makes two attempts and two rows.
    RetryState st{42};
    char err[256] = "";
    EXPECT_EQ(Q_sql_trans_process(pool, 5, retry_cb, &st, err, sizeof err), Q_SQL_ERROR_USER_SUCCESS) << err;
    EXPECT_EQ(st.first, Q_SQL_ERROR_CONSTRAINT_VIOLATION);
    EXPECT_EQ(st.attempts, 2);
    EXPECT_NE(st.stored, 42);
    EXPECT_EQ(count_rows(), 2);
    EXPECT_STREQ(Q_sql_error_string(410), "CONSTRAINT_VIOLATION");
}

TEST_F(SqlTest, BoundRowsRunAsOneUnitAndMustFitTheStatement) {
    pool = open();
    make_table(pool);
    auto s = stmt("INSERT INTO item (id, val) VALUES (?, ?)");
    for (int i = 1; i <= 3; i++) {
        Q_sql_stmt_bind_int64(s.get(), i);
        Q_sql_stmt_bind_text(s.get(), "v");
        // Closes the row. The call after the last row does not add an empty fourth one, as the
        // affected count of 3 shows.
        Q_sql_stmt_bind_newrow(s.get());
    }
    ASSERT_EQ(Q_sql_connpool_execute(pool, s.get()), Q_SQL_ERROR_NONE);
    EXPECT_EQ(Q_sql_stmt_affected_rows(s.get()), 3);

    // Rows 4 and 5 are new, row 6 repeats id 1: nothing of the batch stays.
    Q_sql_stmt_reset(s.get());
    for (int id : {4, 5, 1}) {
        Q_sql_stmt_bind_int64(s.get(), id);
        Q_sql_stmt_bind_text(s.get(), "w");
        Q_sql_stmt_bind_newrow(s.get());
    }
    EXPECT_EQ(Q_sql_connpool_execute(pool, s.get()), Q_SQL_ERROR_CONSTRAINT_VIOLATION);
    EXPECT_EQ(count_rows(), 3);

    // A row with too few values is refused before anything runs.
    Q_sql_stmt_reset(s.get());
    // The statement takes two values: row 1 is complete, row 2 lacks val. The message counts rows
    // from 1, and the complete row with id 7 is not inserted either.
    Q_sql_stmt_bind_int64(s.get(), 7);
    Q_sql_stmt_bind_text(s.get(), "x");
    Q_sql_stmt_bind_newrow(s.get());
    Q_sql_stmt_bind_int64(s.get(), 8);
    EXPECT_EQ(Q_sql_connpool_execute(pool, s.get()), Q_SQL_ERROR_BIND);
    EXPECT_NE(strstr(Q_sql_stmt_error(s.get()), "row 2 has 1 values"), nullptr) << Q_sql_stmt_error(s.get());
    EXPECT_EQ(count_rows(), 3);

    // Two statements in one text are refused rather than half run.
    auto two = stmt("DELETE FROM item; DELETE FROM item");
    EXPECT_EQ(Q_sql_connpool_execute(pool, two.get()), Q_SQL_ERROR_QUERY);
    EXPECT_EQ(count_rows(), 3);
}

TEST_F(SqlTest, TypedFetchChecksRangeAndNull) {
    pool = open();
    // By index: 0 is above the int16 maximum of 32767 but fits int32, 1 is negative, 2 is NULL, 3
    // is text that is no number, 4 is text that is one, 5 is the largest int64.
    auto s = stmt("SELECT 40000, -5, NULL, 'abc', '12', 9223372036854775807");
    ASSERT_EQ(Q_sql_connpool_execute(pool, s.get()), Q_SQL_ERROR_NONE);
    ASSERT_EQ(Q_sql_stmt_result_cols(s.get()), 6u);
    ASSERT_TRUE(Q_sql_stmt_fetch(s.get()));
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    EXPECT_FALSE(Q_sql_stmt_result_get_int16(s.get(), 0, &i16)); // 40000 does not fit
    EXPECT_TRUE(Q_sql_stmt_result_get_int32(s.get(), 0, &i32));
    EXPECT_EQ(i32, 40000);
    EXPECT_TRUE(Q_sql_stmt_result_get_int16(s.get(), 1, &i16));
    EXPECT_EQ(i16, -5);
    // The number getter returns false both for NULL and for a value that does not convert, so
    // isnull is what tells the two apart.
    EXPECT_TRUE(Q_sql_stmt_result_isnull(s.get(), 2));
    EXPECT_FALSE(Q_sql_stmt_result_get_int64(s.get(), 2, &i64));
    EXPECT_EQ(Q_sql_stmt_result_get_text(s.get(), 2), nullptr);
    EXPECT_FALSE(Q_sql_stmt_result_get_int64(s.get(), 3, &i64));
    EXPECT_STREQ(Q_sql_stmt_result_get_text(s.get(), 3), "abc");
    EXPECT_TRUE(Q_sql_stmt_result_get_int64(s.get(), 4, &i64));
    EXPECT_EQ(i64, 12);
    EXPECT_TRUE(Q_sql_stmt_result_get_int64(s.get(), 5, &i64));
    EXPECT_EQ(i64, INT64_MAX);
    EXPECT_STREQ(Q_sql_stmt_result_get_text(s.get(), 1), "-5");
    EXPECT_FALSE(Q_sql_stmt_fetch(s.get()));
}

TEST_F(SqlTest, ConcurrentWritersBothSucceed) {
    pool = open(2);
    make_table(pool);
    // A second pool on the same file stands for another process: the two
    // meet at the file lock, where the busy time-out makes them wait.
    Q_sql_connpool_t *other = open(2);
    constexpr int kPerThread = 60;
    std::atomic<int> failures{0};
    auto writer = [&](Q_sql_connpool_t *p, int64_t base) {
        for (int i = 0; i < kPerThread; i++) {
            // The bases 1000, 2000 and 3000 with 60 ids each do not overlap, so a failure counted
            // here cannot be a key conflict between writers.
            WriterArgs a{base + i};
            char err[256] = "";
            if (Q_sql_error_is_error(Q_sql_trans_process(p, 5, one_insert_cb, &a, err, sizeof err))) {
                failures++;
            }
        }
    };
    // Two threads share the connections of one pool while the third comes in through the other, so
    // writers meet both inside a pool and across pools.
    std::thread t1(writer, pool, 1000), t2(writer, pool, 2000), t3(writer, other, 3000);
    t1.join();
    t2.join();
    t3.join();
    Q_sql_connpool_destroy(other);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count_rows(), 3 * kPerThread);
}

// Sets or clears the immutable attribute; false where the file system or
// the account does not allow it.
bool set_immutable(const std::string &file, bool on) {
    // Read-only access is enough for the ioctl calls, and an immutable file cannot be opened for
    // writing, not even to clear the attribute.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    // The set call replaces the whole set of flags, so the current ones are read first and one bit
    // is changed. If the read fails, nothing is set.
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// Inserts a row, then makes the -shm file immutable before the commit.
Q_sql_error_t insert_then_lock_shm_cb(Q_sql_trans_t *t, void *user, char *, size_t) {
    Q_sql_error_t e = insert(t, 3, "late");
    if (e != Q_SQL_ERROR_NONE) {
        return e;
    }
    // Comes after the insert, so the commit is the step that meets the unwritable file.
    set_immutable(*static_cast<std::string *>(user), true);
    sync();
    return Q_SQL_ERROR_USER_SUCCESS;
}

TEST_F(SqlTest, UnwritableSharedMemoryFileIsRefusedNotTouched) {
    // The engine writes to its mapping of the -shm file: once the file may
    // not be written, such a write is SIGBUS, not an error code.
    pool = open();
    make_table(pool);
    WriterArgs first{1};
    char err[256] = "";
    ASSERT_EQ(Q_sql_trans_process(pool, Q_SQL_ISOLATION_SERIALIZABLE, one_insert_cb, &first, err, sizeof err),
              Q_SQL_ERROR_USER_SUCCESS)
        << err;
    std::string shm = path + "-shm";
    if (!set_immutable(shm, true)) {
        GTEST_SKIP() << "the file system or account takes no immutable attribute";
    }
    // Clears the attribute whenever the test is left, also by a failed ASSERT, because TearDown
    // could not delete an immutable file.
    struct Unset {
        std::string file;
        ~Unset() { set_immutable(file, false); }
    } unset{shm};
    sync(); // written back, the mapped pages fault on their next write

    WriterArgs second{2};
    err[0] = '\0';
    EXPECT_EQ(
        Q_sql_trans_process(pool, Q_SQL_ISOLATION_SERIALIZABLE, one_insert_cb, &second, err, sizeof err),
        Q_SQL_ERROR_READONLY);
    EXPECT_NE(strstr(err, "-shm' cannot be written"), nullptr) << err;
    // Reads are refused as well: in WAL mode a reader uses the -shm file too and may have to write
    // its read mark there.
    auto read = stmt("SELECT count(*) FROM item");
    EXPECT_EQ(Q_sql_connpool_execute(pool, read.get()), Q_SQL_ERROR_READONLY);

    // Writable again, the same connections serve.
    ASSERT_TRUE(set_immutable(shm, false));
    err[0] = '\0';
    // The same id 2 goes in without a conflict, so the refused attempt left no row behind.
    EXPECT_EQ(
        Q_sql_trans_process(pool, Q_SQL_ISOLATION_SERIALIZABLE, one_insert_cb, &second, err, sizeof err),
        Q_SQL_ERROR_USER_SUCCESS)
        << err;

    // Made unwritable within a transaction: the commit is refused, not run.
    err[0] = '\0';
    EXPECT_EQ(Q_sql_trans_process(pool, Q_SQL_ISOLATION_SERIALIZABLE, insert_then_lock_shm_cb, &shm, err,
                                  sizeof err),
              Q_SQL_ERROR_READONLY);
    EXPECT_NE(strstr(err, "-shm' cannot be written"), nullptr) << err;

    // Closed while it cannot be written: no checkpoint, and nothing lost.
    ASSERT_TRUE(set_immutable(shm, true));
    sync();
    Q_sql_connpool_destroy(pool);
    pool = nullptr;
    ASSERT_TRUE(set_immutable(shm, false));
    // Ids 1 and 2 are there; id 3 was inserted, but its commit was refused.
    EXPECT_EQ(count_rows(), 2);
}

TEST_F(SqlTest, CommittedTransactionsSurviveKilledWriter) {
    pool = open(1);
    make_table(pool);
    // Closed before the fork, because an SQLite connection must not be carried over into a child
    // process. The child opens a pool of its own.
    Q_sql_connpool_destroy(pool);
    pool = nullptr;

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        char err[256] = "";
        Q_sql_connpool_t *p =
            Q_sql_connpool_create("sqlite", ("path=" + path).c_str(), "", "", 1, 0, err, sizeof err);
        if (p == nullptr || !Q_sql_connpool_start(p, err, sizeof err)) {
            // _exit skips the exit handlers and the buffered output that the child has inherited
            // from the test program. The codes 3, 4 and 5 tell through the wait status which step
            // failed.
            _exit(3);
        }
        // Has no end of its own: the parent's kill stops the child at an arbitrary point, possibly
        // within a commit.
        for (int64_t id = 1;; id++) {
            WriterArgs a{id};
            if (Q_sql_trans_process(p, 5, one_insert_cb, &a, err, sizeof err) != Q_SQL_ERROR_USER_SUCCESS) {
                _exit(4);
            }
            // Reported only once the commit has returned.
            if (write(fds[1], &id, sizeof id) != sizeof id) {
                _exit(5);
            }
        }
    }
    // If the parent kept its own write end open, the loop that drains the pipe after the kill
    // would not see the end of the pipe and would block.
    close(fds[1]);
    std::vector<int64_t> reported;
    int64_t id = 0;
    // A short read means that the child ended early; the loop then stops, and the check of the
    // signal below reports it. An id is 8 bytes, far below PIPE_BUF, so each arrives in one piece.
    while (reported.size() < 150 && read(fds[0], &id, sizeof id) == sizeof id) {
        reported.push_back(id);
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Ids still in the pipe were written after their commit, so they have to be found in the file
    // as well.
    while (read(fds[0], &id, sizeof id) == sizeof id) {
        reported.push_back(id);
    }
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
    ASSERT_GE(reported.size(), 150u);

    // Reopen through the pool (integrity check on) and find every id.
    pool = open(1);
    auto s = stmt("SELECT id FROM item ORDER BY id");
    ASSERT_EQ(Q_sql_connpool_execute(pool, s.get()), Q_SQL_ERROR_NONE);
    std::set<int64_t> found;
    while (Q_sql_stmt_fetch(s.get())) {
        int64_t v = 0;
        Q_sql_stmt_result_get_int64(s.get(), 0, &v);
        found.insert(v);
    }
    // Checks one direction: the file may hold an id that was not reported, if the kill fell
    // between the commit and the write to the pipe.
    for (int64_t r : reported) {
        ASSERT_TRUE(found.count(r)) << "committed id " << r << " lost";
    }
}

std::vector<int> kinds(const std::vector<Event> &evs) {
    std::vector<int> out;
    for (auto &e : evs) {
        out.push_back(e.event);
    }
    return out;
}

// Inserts a digit string that the test can search for in the events, then returns the answer the
// test chose. The id is fixed at 7, so after a committed call the next one conflicts.
Q_sql_error_t secret_insert_cb(Q_sql_trans_t *t, void *user, char *, size_t) {
    Q_sql_error_t e = insert(t, 7, "4111111111111111");
    if (e != Q_SQL_ERROR_NONE) {
        return e;
    }
    return *static_cast<Q_sql_error_t *>(user);
}

TEST_F(SqlTest, TraceEventsArriveInOrderWithoutBoundValues) {
    char err[256] = "";
    // With one connection the start gives a single pair of events, and the later events share one
    // connection id. The callback is set before the start, or that pair would be missed.
    pool = Q_sql_connpool_create("sqlite", ("path=" + path).c_str(), "", "", 1, 0, err, sizeof err);
    Q_sql_connpool_set_trace_cb(pool, Recorder::cb, &rec);
    ASSERT_TRUE(Q_sql_connpool_start(pool, err, sizeof err));
    EXPECT_EQ(kinds(rec.take()), (std::vector<int>{1, 2}));
    make_table(pool);
    // Drops the events of the table creation, so that the next list begins with the transaction.
    rec.take();

    Q_sql_error_t answer = Q_SQL_ERROR_USER_FAILURE;
    Q_sql_trans_process(pool, 5, secret_insert_cb, &answer, err, sizeof err);
    auto evs = rec.take();
    // The last pair shows the outcome: 8 and 9 after the failure answer, 10 and 11 after the
    // success answer. The rollback also leaves id 7 free for the second call.
    EXPECT_EQ(kinds(evs), (std::vector<int>{6, 7, 12, 13, 8, 9}));
    answer = Q_SQL_ERROR_USER_SUCCESS;
    Q_sql_trans_process(pool, 5, secret_insert_cb, &answer, err, sizeof err);
    auto evs2 = rec.take();
    EXPECT_EQ(kinds(evs2), (std::vector<int>{6, 7, 12, 13, 10, 11}));
    ASSERT_EQ(evs2.size(), 6u);
    EXPECT_EQ(evs2[3].query, "INSERT INTO item (id, val) VALUES (?, ?)");
    EXPECT_EQ(evs2[3].rows, 1u);
    evs.insert(evs.end(), evs2.begin(), evs2.end());
    for (auto &e : evs) {
        EXPECT_EQ(e.conn, evs[0].conn);
        EXPECT_EQ(e.values, "");
        EXPECT_EQ(e.query.find("4111"), std::string::npos);
    }

    // A failing query carries its error; values appear only on request.
    answer = Q_SQL_ERROR_USER_SUCCESS;
    // Id 7 is committed by now, so the insert conflicts and the callback returns that error before
    // it reads answer. The list ends in 8 and 9 again.
    Q_sql_trans_process(pool, 5, secret_insert_cb, &answer, err, sizeof err);
    auto evs3 = rec.take();
    ASSERT_EQ(kinds(evs3), (std::vector<int>{6, 7, 12, 13, 8, 9}));
    EXPECT_EQ(evs3[3].error, Q_SQL_ERROR_CONSTRAINT_VIOLATION);
    EXPECT_NE(evs3[3].error_text.find("UNIQUE"), std::string::npos) << evs3[3].error_text;

    Q_sql_connpool_destroy(pool);
    EXPECT_EQ(kinds(rec.take()), (std::vector<int>{4, 5}));
    // With this flag the bound values appear in the events, texts in single quotes, which is why
    // the search below includes the quotes.
    pool = open(1, Q_SQL_POOL_TRACE_VALUES);
    Q_sql_connpool_set_trace_cb(pool, Recorder::cb, &rec);
    auto del = stmt("DELETE FROM item");
    Q_sql_connpool_execute(pool, del.get());
    Q_sql_trans_process(pool, 5, secret_insert_cb, &answer, err, sizeof err);
    bool shown = false;
    for (auto &e : rec.take()) {
        shown = shown || e.values.find("'4111111111111111'") != std::string::npos;
    }
    EXPECT_TRUE(shown);
}

struct HoldState {
    // Set once the insert has returned, so the test knows that the transaction is open and between
    // statements before it moves the clock.
    std::promise<void> inside;
    // Holds the callback back; the commit can follow only after the test has released it.
    std::shared_future<void> go;
};

Q_sql_error_t hold_cb(Q_sql_trans_t *t, void *user, char *, size_t) {
    auto *h = static_cast<HoldState *>(user);
    Q_sql_error_t e = insert(t, 99, "held");
    h->inside.set_value();
    h->go.wait();
    return e;
}

TEST_F(SqlTest, StallCheckReportsRunningQueryAndIdleTransaction) {
    // Time moves only when the test advances it, so a stall of 61 seconds takes no real waiting
    // and a slow machine cannot cause a report.
    Q_clock_set_manual(1700000000000);
    pool = open(2, 0, ";busy_timeout=60000");
    make_table(pool);
    // Set after the table was made, so that the wait for a query start below cannot be satisfied
    // by the CREATE statement.
    Q_sql_connpool_set_trace_cb(pool, Recorder::cb, &rec);

    // A foreign connection holds the write lock, so the pool's insert waits
    // inside the engine: a running query.
    sqlite3 *blocker = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &blocker), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, before the waiter starts, so its insert is
    // sure to meet the lock.
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread waiter([&] {
        auto s = stmt("INSERT INTO item (id, val) VALUES (?, ?)");
        Q_sql_stmt_bind_int64(s.get(), 1);
        Q_sql_stmt_bind_text(s.get(), "late");
        EXPECT_EQ(Q_sql_connpool_execute(pool, s.get()), Q_SQL_ERROR_NONE);
    });
    // The insert has to be under way first; a check made too early would find no running query to
    // report.
    rec.wait_for(Q_SQL_TRACE_QUERY_START);
    // The limits are seconds: 60 for a running query, 10 for an idle transaction, 300 for an open
    // one. This call comes before the clock moves and must report nothing; the one after 61000 ms
    // reports the query.
    Q_sql_connpool_trace_stalls(pool, 60, 10, 300);
    Q_clock_advance_ms(61000);
    Q_sql_connpool_trace_stalls(pool, 60, 10, 300);
    sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    waiter.join();
    std::vector<Event> stalls;
    for (auto &e : rec.take()) {
        // Numbers from 20 up are the stall reports; the ordinary events of the insert lie below
        // and are left out.
        if (e.event >= 20) {
            stalls.push_back(e);
        }
    }
    ASSERT_EQ(stalls.size(), 1u); // nothing before the clock moved
    EXPECT_EQ(stalls[0].event, Q_SQL_TRACE_QUERY_STALL);
    EXPECT_GE(stalls[0].duration_ms, 61000);
    EXPECT_EQ(stalls[0].query, "INSERT INTO item (id, val) VALUES (?, ?)");

    // A transaction whose callback sits between statements is idle; later
    // it has also been open too long.
    HoldState h;
    std::promise<void> go;
    h.go = go.get_future().share();
    std::thread holder([&] { EXPECT_EQ(Q_sql_trans_process(pool, 5, hold_cb, &h, nullptr, 0), 0); });
    h.inside.get_future().wait();
    Q_clock_advance_ms(11000);
    Q_sql_connpool_trace_stalls(pool, 60, 10, 300);
    // The first check came at 11 s, over the idle limit of 10. The next comes at 311 s, over the
    // idle limit again and over the open limit of 300, which gives 21, then 21 and 22.
    Q_clock_advance_ms(300000);
    Q_sql_connpool_trace_stalls(pool, 60, 10, 300);
    go.set_value();
    holder.join();
    stalls.clear();
    for (auto &e : rec.take()) {
        if (e.event >= 20) {
            stalls.push_back(e);
        }
    }
    ASSERT_EQ(kinds(stalls), (std::vector<int>{21, 21, 22}));
    EXPECT_GE(stalls[0].idle_ms, 11000);
    EXPECT_GE(stalls[2].open_ms, 311000);
    // Id 1 from the waiter and id 99 from the holder: a stall is reported, but neither piece of
    // work is cancelled.
    EXPECT_EQ(count_rows(), 2);
    // The clock setting outlives the test, so without this line later tests would run on a clock
    // that stands still.
    Q_clock_set_real();
}

TEST_F(SqlTest, SchemaHelpersBuildTablesWithCompositeKeys) {
    pool = open();
    // The helpers take the name as it is and do the quoting; the handwritten insert below has to
    // double the quotes itself.
    Q_sql_table_t *t = Q_sql_table_create(pool, "odd \"name\"");
    EXPECT_TRUE(Q_sql_table_add_col(t, "a", Q_SQL_COL_INT16, 0));
    EXPECT_TRUE(Q_sql_table_add_col(t, "b", Q_SQL_COL_INT32, 0));
    EXPECT_TRUE(Q_sql_table_add_col(t, "c", Q_SQL_COL_TEXT, 32));
    // The three refused calls leave the description as it was, so the table can still be made with
    // a, b and c.
    EXPECT_FALSE(Q_sql_table_add_col(t, "a", Q_SQL_COL_INT64, 0)); // duplicate
    EXPECT_FALSE(Q_sql_table_add_col(t, "d", Q_SQL_COL_TEXT, 0));  // text needs a width
    EXPECT_FALSE(Q_sql_table_add_pk_col(t, "zz"));                 // unknown column
    EXPECT_TRUE(Q_sql_table_add_pk_col(t, "a"));
    EXPECT_TRUE(Q_sql_table_add_pk_col(t, "b"));
    // Building the description does not touch the database; the table comes into being with the
    // execute.
    EXPECT_FALSE(Q_sql_table_exists(pool, "odd \"name\""));
    char err[256] = "";
    ASSERT_EQ(Q_sql_table_execute(t, nullptr, err, sizeof err), Q_SQL_ERROR_NONE) << err;
    EXPECT_TRUE(Q_sql_table_exists(pool, "odd \"name\""));
    EXPECT_NE(Q_sql_table_execute(t, nullptr, err, sizeof err), Q_SQL_ERROR_NONE); // exists already
    EXPECT_NE(strstr(err, "already exists"), nullptr) << err;
    Q_sql_table_destroy(t);

    auto s = stmt("INSERT INTO \"odd \"\"name\"\"\" (a, b, c) VALUES (?, ?, ?)");
    // The key is the pair a, b: (1, 2) differs from (1, 1) in b alone and is accepted, while the
    // repeated (1, 1) gives 410, the constraint violation.
    for (auto [a, b, want] : {std::tuple{1, 1, 0}, {1, 2, 0}, {1, 1, 410}}) {
        Q_sql_stmt_reset(s.get());
        Q_sql_stmt_bind_int16(s.get(), static_cast<int16_t>(a));
        Q_sql_stmt_bind_int32(s.get(), b);
        Q_sql_stmt_bind_text(s.get(), "x");
        EXPECT_EQ(Q_sql_connpool_execute(pool, s.get()), want) << a << "," << b;
    }
}

TEST(SqlId, TimeRandomIdsStayWithinTheirDigits) {
    for (unsigned digits : {1u, 4u, 9u, 18u}) {
        // Becomes 10 to the power of digits: 4 gives 10000, so ids go up to 9999. For 18 digits it
        // is 10 to the 18th, which still fits int64.
        int64_t limit = 1;
        for (unsigned i = 0; i < digits; i++) {
            limit *= 10;
        }
        std::set<int64_t> seen;
        for (int i = 0; i < 200; i++) {
            int64_t id = Q_sql_gen_timerand_id(nullptr, digits);
            ASSERT_GT(id, 0);
            ASSERT_LT(id, limit) << digits;
            seen.insert(id);
        }
        // One digit leaves the nine values 1 to 9, so 200 draws must give at least six of them.
        // Longer ids may repeat now and then but must give more than 150 distinct ones.
        EXPECT_GT(seen.size(), digits == 1 ? 5u : 150u) << digits;
    }
    EXPECT_LT(Q_sql_gen_timerand_id(nullptr, 0), 1000000000000000000LL);
}

TEST_F(SqlTest, LoadBalancedReadsUseTheReadOnlyPool) {
    pool = open(1);
    make_table(pool);
    Q_sql_connpool_destroy(pool);
    char err[256] = "";
    pool = Q_sql_connpool_create("sqlite", ("path=" + path).c_str(), "", "", 1, Q_SQL_POOL_LOAD_BALANCE, err,
                                 sizeof err);
    // Read-only connections have to be added before the start; the same call after it is refused
    // below.
    ASSERT_TRUE(Q_sql_connpool_add_readonly(pool, ("path=" + path).c_str(), 1, err, sizeof err)) << err;
    Q_sql_connpool_set_trace_cb(pool, Recorder::cb, &rec);
    ASSERT_TRUE(Q_sql_connpool_start(pool, err, sizeof err)) << err;
    EXPECT_FALSE(Q_sql_connpool_add_readonly(pool, ("path=" + path).c_str(), 1, err, sizeof err));

    auto ins = stmt("INSERT INTO item (id, val) VALUES (5, 'x')");
    auto sel = stmt("SELECT val FROM item");
    ASSERT_EQ(Q_sql_connpool_execute(pool, ins.get()), Q_SQL_ERROR_NONE);
    ASSERT_EQ(Q_sql_connpool_execute(pool, sel.get()), Q_SQL_ERROR_NONE);
    ASSERT_TRUE(Q_sql_stmt_fetch(sel.get()));
    EXPECT_STREQ(Q_sql_stmt_result_get_text(sel.get(), 0), "x");
    // One flag per executed query, in order: false for the insert on the writing side, true for
    // the select on the read-only side.
    std::vector<bool> ro;
    for (auto &e : rec.take()) {
        if (e.event == Q_SQL_TRACE_QUERY_EXECUTED) {
            ro.push_back(e.readonly);
        }
    }
    EXPECT_EQ(ro, (std::vector<bool>{false, true}));
}

} // namespace
