// Framed messages over loopback TCP: round trips through a device handle
// (ACK/NAK messenger, and passthrough) against termsim's echo, anchored by
// a plain blocking-socket echo of the same payloads in this process.  Each
// result is printed as a ratio to the anchor of the same size and run.
#include "messaging.h"
#include "qd_handle.h"

#include <corlane/clock.h>
#include <corlane/event.h>
#include <corlane/sm.h>

#include <benchmark/benchmark.h>
#include <q_test_paths.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Round trips per benchmark iteration. The iteration times are therefore for 200 messages, while
// the latencies in the counters are for one.
constexpr int BATCH = 200;

struct Result {
    double per_sec = 0, p50_us = 0, p99_us = 0;
};
// Keyed by kind and payload size, such as acknak/256. The benchmarks fill it through percentiles,
// and main looks the same keys up afterwards.
std::map<std::string, Result> &results() {
    static std::map<std::string, Result> r;
    return r;
}

// Sorts lat in place and needs at least one sample. With 200 samples the median is lat[100] and
// the 99th percentile lat[198]. A later call with the same key replaces the result, so the last
// run of a benchmark is the one main compares.
void percentiles(std::vector<double> &lat, benchmark::State &state, const std::string &key, double secs,
                 size_t n) {
    std::sort(lat.begin(), lat.end());
    Result r;
    r.per_sec = static_cast<double>(n) / secs;
    r.p50_us = lat[lat.size() / 2];
    r.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    results()[key] = r;
    state.counters["p50_us"] = r.p50_us;
    state.counters["p99_us"] = r.p99_us;
    state.counters["msgs_per_s"] = r.per_sec;
}

// ---- termsim as a child process ----
struct Sim {
    pid_t pid = -1;
    uint16_t port = 0;
    // Starts termsim on a port the system picks and reads that port from the first line of its
    // output. False means that no usable port came back.
    bool start(const char *codec) {
        int p[2];
        if (pipe(p) != 0) {
            return false;
        }
        const std::string bin = q_binary_dir() + "/bin/termsim";
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            execl(bin.c_str(), "termsim", "--listen", "127.0.0.1:0", "--type", "echo", "--codec", codec,
                  static_cast<char *>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied
            // from the parent, and the closed pipe makes the parent's fgets fail.
            _exit(127);
        }
        // The parent must drop its write end, or fgets would wait for ever when the child dies
        // without printing anything.
        close(p[1]);
        FILE *f = fdopen(p[0], "r");
        char line[64] = "";
        bool ok = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        port = static_cast<uint16_t>(std::atoi(line));
        return ok && port != 0;
    }
    ~Sim() {
        // The test matters: kill with the initial -1 would signal every process we are allowed to
        // reach. waitpid then collects the child so that no zombie is left.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// ---- the anchor: a plain echo over blocking sockets ----
struct PlainEcho {
    int lfd = -1;
    uint16_t port = 0;
    std::thread t;
    // Binds to port 0 and asks getsockname which port was given. The socket is listening before
    // the constructor returns, so a client can connect even if the thread has not reached accept
    // yet.
    PlainEcho() {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd, 4);
        socklen_t l = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        t = std::thread([this] {
            // Serves one client at a time; the next one waits in the backlog until the current one
            // closes its connection.
            for (;;) {
                int c = accept(lfd, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                char buf[65536];
                ssize_t n;
                while ((n = read(c, buf, sizeof buf)) > 0) {
                    if (write(c, buf, static_cast<size_t>(n)) != n) {
                        break;
                    }
                }
                close(c);
            }
        });
    }
    ~PlainEcho() {
        // Shutting the listening socket down wakes the blocked accept with an error, which ends
        // the thread; closing the descriptor alone need not wake it.
        shutdown(lfd, SHUT_RDWR);
        close(lfd);
        t.join();
    }
};

void BM_PlainEcho(benchmark::State &state) {
    // Static, so a single server is shared by all payload sizes and by the repeated calls the
    // library makes to settle on an iteration count.
    static PlainEcho echo;
    size_t size = static_cast<size_t>(state.range(0));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(echo.port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        state.SkipWithError("connect");
        return;
    }
    int one = 1;
    // Without this, small writes could be held back to be merged, and the anchor would measure
    // that delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string payload(size, 'a'), buf(size, 0);
    std::vector<double> lat;
    double total = 0;
    size_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i) {
            auto s = std::chrono::steady_clock::now();
            if (write(fd, payload.data(), size) != static_cast<ssize_t>(size)) {
                state.SkipWithError("write");
                return;
            }
            size_t got = 0;
            // TCP keeps no message borders, so a 4096-byte echo may come back in several reads;
            // the trip ends when the full size is in.
            while (got < size) {
                ssize_t r = read(fd, buf.data() + got, size - got);
                if (r <= 0) {
                    state.SkipWithError("read");
                    return;
                }
                got += static_cast<size_t>(r);
            }
            lat.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - s).count());
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The benchmarks are registered with UseManualTime, so this batch time is what the library
        // reports.
        state.SetIterationTime(secs);
        total += secs;
        n += BATCH;
    }
    close(fd);
    percentiles(lat, state, "anchor/" + std::to_string(size), total, n);
}

// ---- through a device handle ----
struct Run {
    // The state of one benchmark's exchange. send_one and round_trip work on it from the loop's
    // thread; handle_bench sets up each batch there too, through on_loop, so no lock is used.
    QD_t *h = nullptr;
    std::string payload;
    size_t got = 0;
    int left = 0;
    std::chrono::steady_clock::time_point sent;
    std::vector<double> lat;
    std::promise<void> *done = nullptr;
};
Run *g_run = nullptr;
// Set by handle_bench before the handle is created, since create_driver copies it into the handle
// and round_trip chooses its read pattern by it.
int g_type = QD_MESSAGING_FAN;

// got and the clock are reset before the message is queued, so the latency includes the time spent
// in the sending code.
void send_one(Run *r) {
    r->got = 0;
    r->sent = std::chrono::steady_clock::now();
    QD_messaging_add_message(r->h, r->payload.data(), r->payload.size());
}

// The driver's machine: takes the echo, times it, sends the next.
int round_trip(void *data, uint64_t *) {
    auto *h = static_cast<QD_t *>(data);
    Run *r = g_run;
    // Between batches left is 0, and done then points to a promise that may no longer exist, so
    // nothing may be touched.
    if (r == nullptr || r->left == 0) {
        return Q_SM_WAIT;
    }
    // Each message taken is destroyed here. Passthrough takes one piece per call, while the framed
    // messenger is read until empty; got carries over between calls, so an echo in pieces still
    // adds up.
    while (Q_parser_t *m = QD_messaging_get_message(h)) {
        r->got += Q_parser_len(m);
        Q_parser_destroy(m);
        if (g_type == QD_MESSAGING_PASSTHROUGH) {
            break;
        }
    }
    if (r->got >= r->payload.size()) {
        r->lat.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - r->sent).count());
        if (--r->left == 0) {
            r->done->set_value();
        } else {
            send_one(r);
        }
    }
    return Q_SM_WAIT;
}

// Stands in for the device's own driver: empty slots and just the messenger under test, so the
// benchmark measures messaging without any device dialogue.
bool create_driver(QD_t *h) {
    h->slots = QD_slots_t{};
    h->messaging_type = g_type;
    QD_messaging_create(h);
    return true;
}

void ignore_cb(QD_result_t, Q_hash_dict_t *, void *) {}

struct OnLoop {
    std::function<void()> fn;
    std::promise<void> done;
};
// Runs fn on the loop's thread and returns when it is done. job lives on this stack, which is
// sound only because of the wait at the end. Calling it from the loop's thread would deadlock, as
// the task could not run while its own thread waits.
void on_loop(QD_t *h, std::function<void()> fn) {
    OnLoop job{std::move(fn), {}};
    Q_event_queue_task(
        h->loop,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            auto *j = static_cast<OnLoop *>(a);
            j->fn();
            j->done.set_value();
        },
        &job);
    job.done.get_future().wait();
}

// Builds everything afresh for each call: simulator, loop, handle and operation. The setup lies
// outside the manually timed batches and does not count.
void handle_bench(benchmark::State &state, int type) {
    size_t size = static_cast<size_t>(state.range(0));
    g_type = type;
    Sim sim;
    // The simulator's framing has to match the messenger: stx for ACK/NAK, raw for passthrough.
    if (!sim.start(type == QD_MESSAGING_FAN ? "stx" : "raw")) {
        state.SkipWithError("termsim did not start");
        return;
    }
    Q_event_t *loop = Q_event_create(0);
    QD_init(loop, "messaging bench 1.0");
    // Must come before QD_create, so the handle gets create_driver rather than the real one. It is
    // taken out again at the end, leaving the next call a clean start.
    QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, create_driver, 0x3ff);
    std::thread runner([loop] { Q_event_loop(loop, Q_EVENT_NO_LIMIT); });
    std::string loc = "127.0.0.1:" + std::to_string(sim.port);
    QD_t *h = QD_create(QD_CONN_IP, QD_DEV_TYPE_INGENICO_RBA, loc.c_str(), nullptr, 0);
    std::promise<QD_result_t> opened;
    char err[128] = "";
    // Opening reports through a callback on another thread. The lambda captures nothing, as a
    // plain function pointer is needed, so the promise travels through the void pointer.
    QD_open(
        h,
        [](QD_result_t code, Q_hash_dict_t *, void *p) {
            static_cast<std::promise<QD_result_t> *>(p)->set_value(code);
        },
        &opened, err, sizeof err);
    bool ok = opened.get_future().get() == QD_RESULT_SUCCESS;
    Run run;
    run.h = h;
    run.payload.assign(size, 'a');
    if (ok) {
        // The handle belongs to the loop's thread, so the operation and its single-state machine
        // are set up there.
        on_loop(h, [&] {
            QD_op_start(h, true, "bench", nullptr);
            h->sm = Q_state_machine_create(1, 0, "round trips", 0);
            Q_state_machine_insert_state(h->sm, 1, 0, "round trip", round_trip, nullptr, nullptr);
            QD_op_run(h, ignore_cb, nullptr);
        });
        g_run = &run;
        double total = 0;
        size_t n = 0;
        for (auto _ : state) {
            // A promise can be fulfilled only once, so each batch gets its own.
            std::promise<void> done;
            auto t0 = std::chrono::steady_clock::now();
            // Returns once the first message is queued; the other 199 are sent by round_trip as
            // the echoes come in.
            on_loop(h, [&] {
                run.done = &done;
                run.left = BATCH;
                send_one(&run);
            });
            done.get_future().wait();
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.SetIterationTime(secs);
            total += secs;
            n += BATCH;
        }
        // run is about to go out of scope; with a null pointer a late call of round_trip returns
        // without touching it.
        g_run = nullptr;
        percentiles(run.lat, state,
                    std::string(type == QD_MESSAGING_FAN ? "acknak/" : "passthrough/") + std::to_string(size),
                    total, n);
    } else {
        state.SkipWithError("open failed");
    }
    std::promise<void> gone;
    // Destroying the handle finishes in a callback, so the loop must keep running until gone is
    // set. Only then is the loop stopped, its thread joined and the loop itself freed.
    QD_destroy(
        h, [](QD_result_t, Q_hash_dict_t *, void *p) { static_cast<std::promise<void> *>(p)->set_value(); },
        &gone);
    gone.get_future().wait();
    Q_event_done(loop);
    runner.join();
    QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, nullptr, 0);
    QD_deinit();
    Q_event_destroy(loop);
}

void BM_HandleAckNak(benchmark::State &state) {
    handle_bench(state, QD_MESSAGING_FAN);
}
void BM_HandlePassthrough(benchmark::State &state) {
    handle_bench(state, QD_MESSAGING_PASSTHROUGH);
}

// The three sizes must match the list in main, which looks results up by size; a size missing
// there would be measured but never compared.
BENCHMARK(BM_PlainEcho)->Arg(16)->Arg(256)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandleAckNak)->Arg(16)->Arg(256)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandlePassthrough)->Arg(16)->Arg(256)->Arg(4096)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    // A write to a connection the other side has closed then returns an error, which the code
    // reports, and does not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Ratios to the plain socket echo of the same payload size.
    std::printf("\nratio to plain socket echo (messages/s: higher is better; latency: lower is better)\n");
    for (const char *kind : {"acknak", "passthrough"}) {
        for (int size : {16, 256, 4096}) {
            auto a = results().find("anchor/" + std::to_string(size));
            auto k = results().find(std::string(kind) + "/" + std::to_string(size));
            // A benchmark that was filtered out or failed has no entry, so its line is left out.
            if (a == results().end() || k == results().end()) {
                continue;
            }
            // Each figure is divided by the anchor's: 5000 messages/s against 20000 prints 0.25x,
            // and a p50 of 200 us against 40 us prints 5.00x.
            std::printf("%-12s %5d B  msgs/s %.2fx  p50 %.2fx  p99 %.2fx\n", kind, size,
                        k->second.per_sec / a->second.per_sec, k->second.p50_us / a->second.p50_us,
                        k->second.p99_us / a->second.p99_us);
        }
    }
    return 0;
}
