// The anchor of the upload benchmark (bench/upload.py drives it): a plain
// libquorvan client that sends a file of requests to the payment server one
// at a time on one connection, each after the answer to the one before, as
// the upload does but without any database work.
//
//   upload_anchor --port P --requests FILE [--host H]
//
// FILE: one "key<TAB>value" line per parameter, a blank line after each
// request.  Prints one line of JSON: requests, answered (key/value answers
// with a ttid), seconds.
#include <corlane/event.h>
#include <corlane/tls.h>
#include <quorvan/quorvan.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Request = std::vector<std::pair<std::string, std::string>>;

struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
};

void cb(LQ_conn_t *, void *arg, int event, LQ_trans_t *t) {
    if (t == nullptr) {
        return;
    }
    auto *s = static_cast<State *>(arg);
    bool ok = event == LQ_EVENT_ANSWER && LQ_trans_response_param(t, "ttid") != nullptr;
    LQ_trans_delete(t);
    std::lock_guard lk(s->m);
    s->answered = ok;
    s->done = true;
    s->cv.notify_all();
}

std::vector<Request> read_requests(const char *path) {
    std::vector<Request> out(1);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!out.back().empty()) {
                out.emplace_back();
            }
            continue;
        }
        size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            out.back().emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    if (out.back().empty()) {
        out.pop_back();
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    const char *host = "127.0.0.1";
    const char *file = nullptr;
    unsigned port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) {
            port = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (strcmp(argv[i], "--requests") == 0) {
            file = argv[i + 1];
        } else if (strcmp(argv[i], "--host") == 0) {
            host = argv[i + 1];
        }
    }
    if (port == 0 || file == nullptr) {
        std::fprintf(stderr, "usage: upload_anchor --port P --requests FILE [--host H]\n");
        return 2;
    }
    std::vector<Request> requests = read_requests(file);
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
        LQ_trans_t *t = LQ_trans_new(conn);
        for (const auto &kv : r) {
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
