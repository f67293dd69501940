// Single-row durable commits: through the pool's transaction callback versus
// the same insert done directly with sqlite3 on the same file, with the same
// journal settings (WAL, synchronous FULL).  Prints the ratio at the end.
#include <corlane/sql.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

// Set by main before any benchmark runs; both benchmarks open this same file.
std::string g_path;
// Shared by both benchmarks and not reset between them. The library may call a benchmark function
// several times while choosing an iteration count, and a reused id would violate the primary key.
int64_t g_next_id = 1;

// Runs inside the transaction that Q_sql_trans_process opens. It creates and destroys its
// statement on every call, so that cost counts towards the pool's time.
Q_sql_error_t insert_cb(Q_sql_trans_t *t, void *, char *, size_t) {
    Q_sql_stmt_t *s = Q_sql_stmt_create("INSERT INTO bench (id, val) VALUES (?, ?)");
    Q_sql_stmt_bind_int64(s, g_next_id++);
    Q_sql_stmt_bind_text(s, "standin record payload");
    Q_sql_error_t e = Q_sql_trans_execute(t, s);
    Q_sql_stmt_destroy(s);
    // A clean insert is turned into the user success code, which BM_TransProcess checks for; an
    // error passes through unchanged.
    return e == Q_SQL_ERROR_NONE ? Q_SQL_ERROR_USER_SUCCESS : e;
}

void BM_TransProcess(benchmark::State &state) {
    char err[256] = "";
    Q_sql_connpool_t *pool =
        Q_sql_connpool_create("sqlite", ("path=" + g_path).c_str(), nullptr, nullptr, 1, 0, err, sizeof err);
    // The null test comes first, so start is not called without a pool.
    if (pool == nullptr || !Q_sql_connpool_start(pool, err, sizeof err)) {
        state.SkipWithError(err);
        return;
    }
    for (auto _ : state) {
        if (Q_sql_trans_process(pool, Q_SQL_ISOLATION_SERIALIZABLE, insert_cb, nullptr, err, sizeof err) !=
            Q_SQL_ERROR_USER_SUCCESS) {
            state.SkipWithError(err);
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
    }
    Q_sql_connpool_destroy(pool);
}

// The baseline prepares its insert once and only rebinds it per row, unlike insert_cb.
void BM_DirectSqlite(benchmark::State &state) {
    sqlite3 *db = nullptr;
    sqlite3_open(g_path.c_str(), &db);
    sqlite3_busy_timeout(db, 30000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // The synchronous setting belongs to the connection, not the file, so it must be set on this
    // handle.
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO bench (id, val) VALUES (?, ?)", -1, &st, nullptr);
    for (auto _ : state) {
        // Takes the write lock at once rather than at the insert.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(st, 1, g_next_id++);
        sqlite3_bind_text(st, 2, "standin record payload", -1, SQLITE_STATIC);
        int rc = sqlite3_step(st);
        // A stepped statement must be reset before it can be bound again; rc already holds the
        // step's result.
        sqlite3_reset(st);
        if (rc != SQLITE_DONE || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

BENCHMARK(BM_TransProcess)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectSqlite)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> per_iter;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            // Leaves out aggregate rows such as means, and runs that completed no iterations.
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                per_iter[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    // The file lives in the working directory by default (a real disk, not
    // a tmpfs), or where BENCH_DB_DIR points.
    const char *d = getenv("BENCH_DB_DIR");
    std::string dir = d != nullptr ? d : std::filesystem::current_path().string();
    g_path = dir + "/sql_commit_bench_" + std::to_string(getpid()) + ".db";
    sqlite3 *db = nullptr;
    sqlite3_open(g_path.c_str(), &db);
    // The table must exist before either benchmark prepares its insert.
    sqlite3_exec(db, "CREATE TABLE bench (id BIGINT PRIMARY KEY, val VARCHAR(64))", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);

    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    auto a = rep.per_iter.find("BM_TransProcess");
    auto b = rep.per_iter.find("BM_DirectSqlite");
    // A command-line filter can leave either benchmark out, so both entries are looked up before
    // dividing. At 120 and 100 microseconds the ratio prints as 1.200.
    if (a != rep.per_iter.end() && b != rep.per_iter.end() && b->second > 0) {
        printf("ratio Q_sql_trans_process / direct sqlite3 = %.3f\n", a->second / b->second);
    }
    // WAL mode can leave these two side files next to the database; removing one that does not
    // exist is not an error.
    for (const char *sfx : {"", "-wal", "-shm"}) {
        std::filesystem::remove(g_path + sfx);
    }
    return 0;
}
