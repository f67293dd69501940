// The anchor of the upload benchmark (bench/upload.py drives it): a plain
// libquorvan client that sends a file of requests to the payment server one
// at a time on one connection, each after the answer to the one before, as
// the upload does but without any database work.
//
//   upload_anchor --port P --requests FILE [--host H] [--db COPY]
//
// FILE: one "key<TAB>value" line per parameter, a blank line after each
// request; a "#row<TAB>o_ttid<TAB>userid" line names the stored row a request
// was read from.  Prints one line of JSON: requests, answered (key/value
// answers with a ttid), seconds.
//
// With --db (a copy of the service's database file) each request also does
// the upload's three SQL transactions on its row, straight in SQLite with the
// service's journal and sync settings (WAL, synchronous=FULL): read and lock,
// store the answer and delete the row, unlock.  That is the floor of the
// upload's design on this machine: the same disk work and round trips with
// nothing else in between.
#include <corlane/event.h>
#include <corlane/tls.h>
#include <quorvan/quorvan.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Request {
    std::vector<std::pair<std::string, std::string>> params;
    int64_t o_ttid = 0;
    int64_t userid = 0;
};

struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
    std::vector<std::pair<std::string, std::string>> answer;
};

void cb(LQ_conn_t *, void *arg, int event, LQ_trans_t *t) {
    if (t == nullptr) {
        return;
    }
    auto *s = static_cast<State *>(arg);
    bool ok = event == LQ_EVENT_ANSWER && LQ_trans_response_param(t, "ttid") != nullptr;
    std::vector<std::pair<std::string, std::string>> answer;
    if (const Q_hash_dict_t *d = ok ? LQ_trans_response_dict(t) : nullptr) {
        for (size_t i = 0; i < Q_hash_dict_count(d); i++) {
            answer.emplace_back(Q_hash_dict_key_at(d, i), Q_hash_dict_value_at(d, i));
        }
    }
    LQ_trans_delete(t);
    std::lock_guard lk(s->m);
    s->answered = ok;
    s->answer = std::move(answer);
    s->done = true;
    s->cv.notify_all();
}

std::vector<Request> read_requests(const char *path) {
    std::vector<Request> out(1);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!out.back().params.empty()) {
                out.emplace_back();
            }
            continue;
        }
        long long o_ttid = 0, userid = 0;
        if (std::sscanf(line.c_str(), "#row\t%lld\t%lld", &o_ttid, &userid) == 2) {
            out.back().o_ttid = o_ttid;
            out.back().userid = userid;
            continue;
        }
        size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            out.back().params.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    if (out.back().params.empty()) {
        out.pop_back();
    }
    return out;
}

/* The upload's SQL work on one row, on prepared statements. */
class Floor {
  public:
    explicit Floor(const char *path) {
        if (sqlite3_open(path, &db_) != SQLITE_OK || !exec("PRAGMA journal_mode=WAL") ||
            !exec("PRAGMA synchronous=FULL")) {
            std::fprintf(stderr, "upload_anchor: %s: %s\n", path, sqlite3_errmsg(db_));
            std::exit(2);
        }
        sqlite3_busy_timeout(db_, 30000);
    }
    ~Floor() {
        for (sqlite3_stmt *st : cache_) {
            sqlite3_finalize(st);
        }
        sqlite3_close(db_);
    }
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;

    void lock(const Request &r) {
        exec("BEGIN IMMEDIATE");
        sqlite3_stmt *st = stmt(
            READ, "SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
        bind_row(st, r);
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        set_lock(r, static_cast<int64_t>(std::time(nullptr)));
        exec("COMMIT");
    }

    void store(const Request &r, const std::vector<std::pair<std::string, std::string>> &answer) {
        exec("BEGIN IMMEDIATE");
        sqlite3_stmt *meta = stmt(META, "INSERT INTO \"stored_response_meta\" (\"o_ttid\", \"ttid\", "
                                        "\"userid\", \"stored_ts\") VALUES (?, 0, ?, 0)");
        bind_row(meta, r);
        sqlite3_step(meta);
        sqlite3_stmt *ins = stmt(INS, "INSERT INTO \"stored_response\" (\"o_ttid\", \"userid\", \"key\", "
                                      "\"val\", \"type\") VALUES (?, ?, ?, ?, ?)");
        auto put = [&](const std::string &k, const std::string &v, int type) {
            bind_row(ins, r);
            sqlite3_bind_text(ins, 3, k.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 4, v.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 5, type);
            sqlite3_step(ins);
        };
        for (const auto &kv : answer) {
            put(kv.first, kv.second, 2);
        }
        for (const auto &kv : r.params) {
            put(kv.first, kv.second, 1);
        }
        bind_row(stmt(DEL_META, "DELETE FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?"),
                 r);
        sqlite3_step(cache_[DEL_META]);
        bind_row(stmt(DEL_ROWS, "DELETE FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?"), r);
        sqlite3_step(cache_[DEL_ROWS]);
        exec("COMMIT");
    }

    void unlock(const Request &r) {
        exec("BEGIN IMMEDIATE");
        set_lock(r, 0);
        exec("COMMIT");
    }

  private:
    enum { READ, LOCK, META, INS, DEL_META, DEL_ROWS, COUNT };

    bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3_stmt *stmt(int which, const char *sql) {
        if (cache_[which] == nullptr &&
            sqlite3_prepare_v2(db_, sql, -1, &cache_[which], nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "upload_anchor: %s\n", sqlite3_errmsg(db_));
            std::exit(2);
        }
        return cache_[which];
    }
    static void bind_row(sqlite3_stmt *st, const Request &r) {
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, r.o_ttid);
        sqlite3_bind_int64(st, 2, r.userid);
    }
    void set_lock(const Request &r, int64_t ts) {
        sqlite3_stmt *st = stmt(
            LOCK,
            "UPDATE \"stored_trans_meta\" SET \"last_send_ts\" = ? WHERE \"o_ttid\" = ? AND \"userid\" = ?");
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, ts);
        sqlite3_bind_int64(st, 2, r.o_ttid);
        sqlite3_bind_int64(st, 3, r.userid);
        sqlite3_step(st);
    }

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *cache_[COUNT] = {};
};

} // namespace

int main(int argc, char **argv) {
    const char *host = "127.0.0.1";
    const char *file = nullptr;
    const char *db = nullptr;
    unsigned port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) {
            port = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (strcmp(argv[i], "--requests") == 0) {
            file = argv[i + 1];
        } else if (strcmp(argv[i], "--host") == 0) {
            host = argv[i + 1];
        } else if (strcmp(argv[i], "--db") == 0) {
            db = argv[i + 1];
        }
    }
    if (port == 0 || file == nullptr) {
        std::fprintf(stderr, "usage: upload_anchor --port P --requests FILE [--host H] [--db COPY]\n");
        return 2;
    }
    std::vector<Request> requests = read_requests(file);
    std::unique_ptr<Floor> floor = db != nullptr ? std::make_unique<Floor>(db) : nullptr;
    Q_event_t *el = Q_event_create(0);
    std::thread loop([el] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
    State st;
    LQ_conn_t *conn = LQ_conn_init(el, cb, host, static_cast<uint16_t>(port));
    LQ_conn_set_userdata(conn, &st);
    Q_tls_clientctx_t *ctx = Q_tls_clientctx_create();
    Q_tls_clientctx_set_verify(ctx, Q_TLS_VERIFY_NONE);
    LQ_conn_set_tls_clientctx(conn, ctx);
    Q_tls_clientctx_destroy(ctx);

    size_t answered = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const Request &r : requests) {
        if (floor) {
            floor->lock(r);
        }
        LQ_trans_t *t = LQ_trans_new(conn);
        for (const auto &kv : r.params) {
            LQ_trans_set_param(t, kv.first.c_str(), kv.second.c_str());
        }
        std::unique_lock lk(st.m);
        st.done = false;
        if (!LQ_trans_send(t)) {
            LQ_trans_delete(t);
            continue;
        }
        st.cv.wait(lk, [&] { return st.done; });
        answered += st.answered ? 1 : 0;
        if (floor) {
            floor->store(r, st.answer);
            floor->unlock(r);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"requests\": %zu, \"answered\": %zu, \"seconds\": %.6f}\n", requests.size(), answered,
                seconds);
    LQ_conn_destroy(conn);
    Q_event_done(el);
    loop.join();
    Q_event_destroy(el);
    return answered == requests.size() ? 0 : 1;
}
