// Storing standins: whole stored transactions (key load, meta row, field
// encryption, key wrap, one batched insert, durable commit) through
// stored_trans_store_data, against raw sqlite3 inserts of the same rows into
// the same file with the same journal settings (WAL, synchronous FULL).
// Prints the ratio at the end.
#include "core/db.h"
#include "core/startup.h"
#include "core/stored_trans.h"
#include "core/txn.h"

#include <corlane/sql.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Both paths are filled in by main: the run's own folder, and the database file inside it that the
// raw sqlite3 code opens directly.
std::string g_dir;
std::string g_file;
// Gives each raw transaction its own id. It carries on across repeated calls of BM_RawSqlite, so
// rows committed by an earlier call are not hit again.
int64_t g_raw_id = 1;

// Fits stored_trans_store_data to the callback shape: the untyped pointer is the o_txn_t that
// BM_StoreData hands to Q_sql_trans_process.
Q_sql_error_t store_cb(Q_sql_trans_t *t, void *txn, char *err, size_t errlen) {
    return stored_trans_store_data(t, static_cast<o_txn_t *>(txn), err, errlen);
}

// Builds a new transaction for one iteration; the caller must release it with o_txn_destroy.
o_txn_t *sale() {
    Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    const std::pair<const char *, const char *> pairs[] = {{"action", "sale"},
                                                           {"amount", "24.99"},
                                                           {"custref", "INV-100234"},
                                                           {"clerkid", "7"},
                                                           {"stationid", "LANE-3"},
                                                           {"ordernum", "88123"},
                                                           {"tax", "1.87"},
                                                           {"cardholder_phone", "5551234"},
                                                           {"device_model", "ipp350"},
                                                           {"language", "en"}};
    for (const auto &p : pairs)
        Q_hash_dict_insert(d, p.first, p.second);
    o_txn_t *txn = o_txn_create(nullptr, d, nullptr);
    Q_hash_dict_destroy(d);
    // Matches the user id of the key row that main inserts into stored_keys.
    txn->userid = 7;
    // Card fields are put into card_data on the finished transaction, apart from the plain
    // parameters passed in at creation.
    o_enc_dict_insert(txn->card_data, "account", "4111111111111111");
    o_enc_dict_insert(txn->card_data, "track2", "4111111111111111=30121010000012300000");
    o_enc_dict_insert(txn->card_data, "icc", "9F2608AABBCCDDEEFF00119F2701809F100706010A03A00000");
    return txn;
}

// Each iteration stores a fresh transaction. Building and destroying it happen with the clock
// paused, so the time covers the database transaction and the work done in store_cb.
void BM_StoreData(benchmark::State &state) {
    char err[256] = "";
    for (auto _ : state) {
        state.PauseTiming();
        o_txn_t *txn = sale();
        state.ResumeTiming();
        if (Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, store_cb, txn, err, sizeof err) !=
            Q_SQL_ERROR_USER_SUCCESS) {
            state.SkipWithError(err);
            // The break skips the cleanup at the end of the loop body, so the transaction is
            // destroyed here on failure.
            o_txn_destroy(txn);
            break;
        }
        state.PauseTiming();
        o_txn_destroy(txn);
        state.ResumeTiming();
    }
}

/* The field rows of one stored transaction, as the service wrote them. */
std::vector<std::pair<std::string, std::string>> sample_rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    sqlite3 *db = nullptr;
    sqlite3_open(g_file.c_str(), &db);
    sqlite3_stmt *st = nullptr;
    // The subquery picks the lowest o_ttid in the table, so the rows of just one transaction are
    // copied; an empty table yields no rows.
    sqlite3_prepare_v2(
        db, "SELECT key, val FROM stored_trans WHERE o_ttid = (SELECT min(o_ttid) FROM stored_trans)", -1,
        &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const char *v = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        // The column text is valid only until the next step, so it is copied into strings here. A
        // NULL value becomes an empty string, since a std::string cannot be built from a null
        // pointer.
        rows.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), v != nullptr ? v : "");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Writes the same field rows again and again under new ids, with values already in their stored
// form, so no encryption or key work is timed. It needs at least one transaction left in the file
// by BM_StoreData.
void BM_RawSqlite(benchmark::State &state) {
    std::vector<std::pair<std::string, std::string>> rows = sample_rows();
    if (rows.empty()) {
        state.SkipWithError("no stored transaction to copy (run BM_StoreData first)");
        return;
    }
    sqlite3 *db = nullptr;
    sqlite3_open(g_file.c_str(), &db);
    sqlite3_busy_timeout(db, 30000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_stmt *meta = nullptr;
    sqlite3_stmt *field = nullptr;
    // Only the id is bound; the other columns are constants, so every meta row is alike apart from
    // its id.
    sqlite3_prepare_v2(db, "INSERT INTO stored_trans_meta VALUES (?, 7, 1, 0, 2499, 1)", -1, &meta, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO stored_trans VALUES (?, 7, ?, ?)", -1, &field, nullptr);
    for (auto _ : state) {
        // One id ties the meta row to all its field rows.
        int64_t id = g_raw_id++;
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(meta, 1, id);
        // rc carries the latest result through the whole transaction: the first step that does not
        // finish stops the field loop and also prevents the COMMIT below.
        int rc = sqlite3_step(meta);
        sqlite3_reset(meta);
        for (const auto &r : rows) {
            if (rc != SQLITE_DONE)
                break;
            sqlite3_bind_int64(field, 1, id);
            // SQLITE_STATIC makes SQLite use the string without copying it, which holds because
            // rows is not changed and outlives both statements.
            sqlite3_bind_text(field, 2, r.first.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(field, 3, r.second.c_str(), -1, SQLITE_STATIC);
            rc = sqlite3_step(field);
            sqlite3_reset(field);
        }
        // After a failure the transaction is left open, and closing the connection rolls it back.
        if (rc != SQLITE_DONE || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
    }
    sqlite3_finalize(meta);
    sqlite3_finalize(field);
    sqlite3_close(db);
}

// Registration order matters: benchmarks run in this order, and BM_RawSqlite copies rows that
// BM_StoreData has stored.
BENCHMARK(BM_StoreData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> per_iter;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            // Keeps single measurements only, without aggregates. If a name is reported more than
            // once, the last time replaces the earlier ones.
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                per_iter[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Makes a new 2048-bit RSA key and returns only its public half as PEM; the private half is gone
// once the key is freed.
std::string public_pem() {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory owned by the BIO, so the text must be copied before
    // BIO_free.
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

} // namespace

int main(int argc, char **argv) {
    // A settings folder in the working directory (a real disk, not a tmpfs),
    // or where BENCH_DB_DIR points; the database goes to its data folder.
    const char *d = getenv("BENCH_DB_DIR");
    // The process id in the folder name keeps runs in the same place apart.
    g_dir = (d != nullptr ? std::string(d) : std::filesystem::current_path().string()) + "/standin_bench_" +
            std::to_string(getpid());
    std::filesystem::create_directories(g_dir);
    std::string ini = g_dir + "/ordanel.ini";
    // The temporary stream is closed at the end of this statement, so the settings are fully
    // written before o_read_conf opens the file.
    std::ofstream(ini) << "[payment_server]\nhost = ps.example.com\nport = 443\n[ordanel]\nport = 9\n";
    // Must name the same file that db_init opens, because the raw benchmark reaches the database
    // through this path.
    g_file = g_dir + "/data/ordanel.db";
    char err[256] = "";
    // The database is opened only after the settings were read; if either step fails, nothing is
    // measured.
    if (!o_read_conf(ini.c_str(), "") || !db_init(err, sizeof err)) {
        fprintf(stderr, "cannot open the database: %s %s\n", o_ini_error(), err);
        return 1;
    }
    o_txn_init();
    std::string pem = public_pem();
    // Stores the public key under user 7, the user of every transaction from sale. It has to be
    // there before the benchmarks start, and the values follow the table's column order.
    Q_sql_stmt_t *st = Q_sql_stmt_create("INSERT INTO \"stored_keys\" VALUES (7, ?, 'bench', 'rsa-aes', 0)");
    Q_sql_stmt_bind_text(st, pem.c_str());
    Q_sql_connpool_execute(db_conn, st);
    Q_sql_stmt_destroy(st);
    g_raw_id = 1;

    benchmark::Initialize(&argc, argv);
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    auto a = rep.per_iter.find("BM_StoreData");
    auto b = rep.per_iter.find("BM_RawSqlite");
    // Both times must be above zero because each is used as a divisor below.
    if (a != rep.per_iter.end() && b != rep.per_iter.end() && b->second > 0 && a->second > 0) {
        // Both benchmarks are registered in microseconds, so 1e6 divided by the time gives
        // transactions per second: 250 microseconds gives 4000.
        printf("standins per second: stored_trans_store_data %.0f, raw sqlite3 %.0f\n", 1e6 / a->second,
               1e6 / b->second);
        // Compares times, not rates, so a value above 1 means the service path is slower than the
        // raw inserts.
        printf("ratio stored_trans_store_data / raw sqlite3 inserts = %.3f\n", a->second / b->second);
    }
    o_txn_deinit();
    db_deinit();
    // Deletes the settings and the database together, after db_deinit.
    std::filesystem::remove_all(g_dir);
    return 0;
}
