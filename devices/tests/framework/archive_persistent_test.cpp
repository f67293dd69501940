// The persistent single-connection layer against a real loopback server
// that closes the connection after every answer, as some terminals do: the
// driver above never sees those closes, and a write after one reconnects and
// goes through once WRITE says so.
#include <kestrix/kestrix.h>

#include <corlane/common.h>
#include <corlane/event.h>
#include <corlane/io.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A loop on its own thread for the length of a test.
struct Loop {
    Q_event_t *el = Q_event_create(0);
    std::thread th{[this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); }};
    ~Loop() {
        Q_event_done(el);
        th.join();
        Q_event_destroy(el);
    }
    // Runs fn on the loop thread and waits for it.
    void run(std::function<void()> fn) {
        struct Ctx {
            std::function<void()> *fn;
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        } ctx;
        ctx.fn = &fn;
        Q_event_queue_task(
            el,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                auto *c = static_cast<Ctx *>(a);
                (*c->fn)();
                std::lock_guard<std::mutex> lk(c->m);
                c->done = true;
                c->cv.notify_all();
            },
            &ctx);
        std::unique_lock<std::mutex> lk(ctx.m);
        ctx.cv.wait(lk, [&] { return ctx.done; });
    }
};

// What the driver above the layer sees, and the layer's log lines.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::string data;
    std::vector<std::string> log;
    bool wait(const std::function<bool()> &pred) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), pred);
    }
    bool saw_log(const std::string &line) {
        return wait([&] { return std::find(log.begin(), log.end(), line) != log.end(); });
    }
    size_t count(const std::string &ev) {
        std::lock_guard<std::mutex> lk(m);
        return static_cast<size_t>(std::count(events.begin(), events.end(), ev));
    }
};

Seen *g_seen = nullptr;

void log_line(void *handle, int level, const char *text) {
    EXPECT_EQ(handle, static_cast<void *>(g_seen));
    EXPECT_EQ(level, 128);
    std::lock_guard<std::mutex> lk(g_seen->m);
    g_seen->log.emplace_back(text);
    g_seen->cv.notify_all();
}

void on_event(Q_event_t *, Q_event_type_t t, Q_io_t *io, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    std::string got;
    if (t == Q_EVENT_READ) {
        char buf[512];
        size_t n = 0;
        while (Q_io_read(io, buf, sizeof buf, &n) == Q_IO_SUCCESS) {
            got.append(buf, n);
        }
    }
    std::lock_guard<std::mutex> lk(s->m);
    s->events.emplace_back(Q_event_type_to_str(t));
    s->data += got;
    s->cv.notify_all();
}

// Answers each line it reads with "ANS:" and the line, then closes.
class ClosingServer {
  public:
    ClosingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] { serve(); });
    }
    ~ClosingServer() {
        stop_ = true;
        th_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            ++accepted_;
            std::string line;
            char ch;
            while (!stop_) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) {
                    continue;
                }
                if (read(c, &ch, 1) != 1) {
                    break;
                }
                if (ch == '\n') {
                    std::string ans = "ANS:" + line + "\n";
                    (void)!write(c, ans.data(), ans.size());
                    break;
                }
                line += ch;
            }
            close(c);
        }
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread th_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
};

} // namespace

TEST(ArchivePersistent, PeerClosingAfterEachAnswerIsInvisibleAndTheNextWriteGoesThrough) {
    ClosingServer server;
    Seen seen;
    g_seen = &seen;
    QD_persistent_set_log(log_line);
    Loop loop;
    Q_io_t *io = Q_io_tcp_create("127.0.0.1", server.port());
    ASSERT_NE(io, nullptr);
    ASSERT_TRUE(QD_add_persistent_io_layer(io, &seen));
    ASSERT_NE(Q_io_layer_find(io, QD_PERSISTENT_LAYER_NAME, 0), nullptr);
    loop.run([&] { ASSERT_TRUE(Q_io_event_add(loop.el, io, on_event, &seen)); });
    ASSERT_TRUE(seen.wait([&] { return !seen.events.empty(); }));
    EXPECT_EQ(seen.events[0], "CONNECTED");
    EXPECT_TRUE(seen.saw_log("Persistent layer initial connection successful."));

    for (int round = 1; round <= 3; ++round) {
        std::string req = "req" + std::to_string(round);
        // After the first round the connection is gone: the write starts a
        // reconnect and is refused until WRITE comes.
        size_t writes_before = seen.count("WRITE");
        int rc = -1;
        loop.run([&] { rc = Q_io_write(io, (req + "\n").data(), req.size() + 1); });
        if (round > 1) {
            EXPECT_EQ(rc, Q_IO_WOULDBLOCK);
            ASSERT_TRUE(seen.wait([&] {
                return static_cast<size_t>(std::count(seen.events.begin(), seen.events.end(), "WRITE")) >
                       writes_before;
            })) << "no WRITE after the reconnect in round "
                << round;
            loop.run([&] { rc = Q_io_write(io, (req + "\n").data(), req.size() + 1); });
        }
        EXPECT_EQ(rc, Q_IO_SUCCESS) << round;
        ASSERT_TRUE(seen.wait([&] { return seen.data.find("ANS:" + req + "\n") != std::string::npos; }))
            << round;
        // The server's close reaches the layer and stops there.
        ASSERT_TRUE(seen.wait([&] {
            return std::count(seen.log.begin(), seen.log.end(),
                              "Persistent layer received DISCONNECTED event, consuming it.") >= round;
        })) << round;
    }
    EXPECT_TRUE(seen.saw_log("Persistent layer blocked a write, starting reconnect."));
    EXPECT_TRUE(seen.saw_log("Persistent layer reconnection successful."));
    EXPECT_EQ(seen.count("DISCONNECTED"), 0u);
    EXPECT_EQ(seen.count("ERROR"), 0u);
    EXPECT_EQ(seen.count("CONNECTED"), 1u);
    EXPECT_EQ(server.accepted(), 3);

    loop.run([&] { Q_io_destroy(io); });
    QD_persistent_set_log(nullptr);
    g_seen = nullptr;
}

namespace {

// A layer under the persistent one whose writes can be made to answer
// "disconnected", as a socket does between the peer's close and its event.
std::atomic<bool> g_fail_writes{false};

int faulty_write(Q_io_layer_t *l, const void *d, size_t n, const Q_io_meta_t *m) {
    return g_fail_writes ? Q_IO_DISCONNECT : Q_io_layer_write(l, d, n, m);
}

} // namespace

TEST(ArchivePersistent, AWriteRefusedJustBeforeASwallowedCloseIsRestartedByWrite) {
    Seen seen;
    g_seen = &seen;
    QD_persistent_set_log(log_line);
    Loop loop;
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "terminal", &peer);
    Q_io_layer_cbs_t cbs{};
    cbs.write = faulty_write;
    ASSERT_NE(Q_io_layer_add(io, "FAULTY", nullptr, &cbs), nullptr);
    ASSERT_TRUE(QD_add_persistent_io_layer(io, &seen));
    loop.run([&] { Q_io_event_add(loop.el, io, on_event, &seen); });
    ASSERT_TRUE(seen.wait([&] { return !seen.events.empty(); }));
    Q_io_pair_feed(peer, "answer", 6, nullptr);
    ASSERT_TRUE(seen.wait([&] { return seen.data == "answer"; }));

    g_fail_writes = true;
    int rc = -1;
    loop.run([&] { rc = Q_io_write(io, "next", 4); });
    EXPECT_EQ(rc, Q_IO_WOULDBLOCK); // not an error: the close decides
    g_fail_writes = false;
    Q_io_pair_inject(peer, Q_EVENT_DISCONNECTED, nullptr);
    ASSERT_TRUE(seen.wait([&] { return std::count(seen.events.begin(), seen.events.end(), "WRITE") == 1; }))
        << "the refused write was never restarted";
    loop.run([&] { rc = Q_io_write(io, "next", 4); });
    EXPECT_EQ(rc, Q_IO_SUCCESS);
    EXPECT_EQ(seen.count("DISCONNECTED"), 0u);
    EXPECT_EQ(Q_io_pair_connects(peer), 2);
    size_t n = 0;
    char *w = Q_io_pair_take_written(peer, &n, nullptr);
    EXPECT_EQ(std::string(w, n), "next");
    Q_free(w);

    // A close with no answer read since the last write is the driver's to
    // see; so is a refused reconnect.
    Q_io_pair_inject(peer, Q_EVENT_DISCONNECTED, nullptr);
    EXPECT_TRUE(
        seen.wait([&] { return std::count(seen.events.begin(), seen.events.end(), "DISCONNECTED") == 1; }));
    EXPECT_TRUE(seen.saw_log("Persistent layer received DISCONNECTED event, allowing it."));
    loop.run([&] { Q_io_destroy(io); });
    Q_io_pair_destroy(peer);
    QD_persistent_set_log(nullptr);
    g_seen = nullptr;
}

TEST(ArchivePersistent, MarkedDisconnectedTheNextWriteReconnectsAndReadsAreBuffered) {
    Seen seen;
    g_seen = &seen;
    QD_persistent_set_log(log_line);
    Loop loop;
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "terminal", &peer);
    ASSERT_TRUE(QD_add_persistent_io_layer(io, &seen));
    loop.run([&] { Q_io_event_add(loop.el, io, on_event, &seen); });
    ASSERT_TRUE(seen.wait([&] { return !seen.events.empty(); }));
    std::string big(1000, 'x'); // more than one 256-byte read below
    Q_io_pair_feed(peer, big.data(), big.size(), nullptr);
    ASSERT_TRUE(seen.wait([&] { return seen.data == big; }));
    // The driver learnt from the answer that the terminal will close.
    loop.run([&] { QD_persistent_set_disconnected(io); });
    int rc = -1;
    loop.run([&] { rc = Q_io_write(io, "again", 5); });
    EXPECT_EQ(rc, Q_IO_WOULDBLOCK);
    ASSERT_TRUE(seen.wait([&] { return std::count(seen.events.begin(), seen.events.end(), "WRITE") == 1; }));
    loop.run([&] { rc = Q_io_write(io, "again", 5); });
    EXPECT_EQ(rc, Q_IO_SUCCESS);
    // A reconnect that fails reaches the driver as the error it is, once,
    // instead of being swallowed or retried in a loop.
    Q_io_pair_fail_opens(peer, 5);
    Q_io_pair_feed(peer, "a", 1, nullptr);
    ASSERT_TRUE(seen.wait([&] { return seen.data == big + "a"; }));
    loop.run([&] { QD_persistent_set_disconnected(io); });
    loop.run([&] { rc = Q_io_write(io, "late", 4); });
    EXPECT_EQ(rc, Q_IO_WOULDBLOCK);
    ASSERT_TRUE(seen.wait([&] { return std::count(seen.events.begin(), seen.events.end(), "ERROR") == 1; }));
    loop.run([] {});
    EXPECT_EQ(Q_io_pair_connects(peer), 2);
    EXPECT_TRUE(seen.saw_log("Persistent layer received ERROR event, allowing it."));
    loop.run([&] { Q_io_destroy(io); });
    Q_io_pair_destroy(peer);
    QD_persistent_set_log(nullptr);
    g_seen = nullptr;
}
