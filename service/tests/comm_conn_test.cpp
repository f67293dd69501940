// Requests read from connections, answered on them, and transactions
// bound to them, over in-memory connections on a real event loop.
#include "comm/comm.h"
#include "comm/comm_seam.h"
#include "comm/rest.h"
#include "comm_fixture.h"
#include "core/txn_seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using commtest::ETX;
using commtest::FS;
using commtest::Loop;
using commtest::std_answers;
using commtest::STX;

// One in-memory connection registered with intake; the test plays the
// client through the pair's controller.
struct Conn {
    Loop &loop;
    uint64_t id;
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;

    Conn(Loop &l, uint64_t conn_id) : loop(l), id(conn_id) {
        io = Q_io_pair_create(Q_IO_KIND_PAIR, "client", &peer);
        loop.run([this] {
            comm_conn_open(id, io, loop.el);
            ASSERT_TRUE(Q_io_event_add(loop.el, io, cb, this));
        });
    }
    ~Conn() {
        loop.run([this] {
            comm_disconnected(id);
            Q_io_destroy(io);
        });
        Q_io_pair_destroy(peer);
    }
    static void cb(Q_event_t *, Q_event_type_t t, Q_io_t *io, void *arg) {
        auto *c = static_cast<Conn *>(arg);
        if (t == Q_EVENT_READ) {
            comm_read(c->id, io);
        } else if (t == Q_EVENT_WRITE) {
            comm_write(c->id);
        } else if (t == Q_EVENT_DISCONNECTED || t == Q_EVENT_ERROR) {
            std::lock_guard<std::mutex> lk(c->m);
            c->closed = true;
            c->cv.notify_all();
        }
    }
    void send(const std::string &bytes) { Q_io_pair_feed(peer, bytes.data(), bytes.size(), nullptr); }
    // Everything written so far, after the loop has run what was queued.
    std::string written() {
        loop.run([] {});
        size_t n = 0;
        char *w = Q_io_pair_take_written(peer, &n, nullptr);
        std::string s(w ? w : "", n);
        Q_free(w);
        return s;
    }
    // Waits until at least n bytes arrived in total (answers are written by
    // transaction runners on the loop).
    std::string wait_written(size_t n, std::string *acc) {
        for (int i = 0; i < 2000 && acc->size() < n; i++) {
            *acc += written();
            if (acc->size() < n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return *acc;
    }
    bool wait_closed() {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [this] { return closed; });
    }
};

class CommConn : public ::testing::Test {
  protected:
    // Intake's default transaction is the real one: it frees the intake
    // states it owns once it is told how.
    void SetUp() override {
        comm_env_reset();
        txn_seam().comm_state_destroy = comm_state_destroy;
    }
    void TearDown() override {
        comm_env_reset();
        txn_seam_reset();
    }
    Loop loop;
};

TEST_F(CommConn, FrameSplitIntoBytesAndTwoFramesInOneWriteAreBothAnswered) {
    Conn c(loop, 101);
    std::string f = STX + "id-1" + FS + "o_action=sale\r\namount=1.00" + ETX;
    for (char ch : f) {
        c.send(std::string(1, ch));
    }
    std::string acc;
    c.wait_written(1, &acc);
    auto a = std_answers(acc);
    ASSERT_EQ(a.size(), 1u) << acc;
    EXPECT_EQ(a[0], "id-1" + FS +
                        "verbiage=Action not supported\r\no_errorcode=ACTION_NOT_SUPPORTED\r\ncode=DENY\r\n");

    acc.clear();
    c.send(STX + "A" + FS + "o_action=x" + ETX + STX + "B" + FS + "o_action=y" + ETX);
    for (int i = 0; i < 2000 && std_answers(acc).size() < 2; i++) {
        c.wait_written(acc.size() + 1, &acc);
    }
    a = std_answers(acc);
    ASSERT_EQ(a.size(), 2u) << acc;
    EXPECT_EQ(a[0].substr(0, 2), "A" + FS);
    EXPECT_EQ(a[1].substr(0, 2), "B" + FS);
}

TEST_F(CommConn, MalformedRequestsGetTheEarlyAnswerInTheirKind) {
    Conn c(loop, 102);
    c.send(STX + "no separator here" + ETX);
    std::string want = STX + FS + "o_errorcode=INVALID_USE\r\ncode=DENY\r\nverbiage=Missing FS\r\n" + ETX;
    std::string acc;
    EXPECT_EQ(c.wait_written(want.size(), &acc), want);

    std::string body = "{\"PaymentTrans\":{\"a\":{},\"b\":{}}}";
    c.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    acc.clear();
    for (int i = 0; i < 200 && acc.find("}}}") == std::string::npos; i++) {
        c.wait_written(acc.size() + 1, &acc);
    }
    EXPECT_NE(
        acc.find("\"1\":{\"o_errorcode\":\"INVALID_USE\",\"code\":\"DENY\",\"verbiage\":\"Multiple JSON "
                 "transactions detected! Only one JSON transaction is allowed\"}"),
        std::string::npos)
        << acc;

    // A GET that is not a REST route carries no request: it is answered 405
    // with the reason and the connection is closed, rather than left to the
    // idle time-out.
    size_t before = c.written().size();
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.wait_closed());
    std::string w = c.written().substr(before);
    EXPECT_EQ(w.rfind("HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\n", 0), 0u) << w;
    EXPECT_NE(w.find("\r\n\r\nNot a direct POST\n"), std::string::npos) << w;
}

TEST_F(CommConn, BrokenHttpIsAnswered400OnceAndClosed) {
    Conn c(loop, 103);
    c.send("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef");
    EXPECT_TRUE(c.wait_closed());
    std::string w = c.written();
    EXPECT_EQ(w.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << w;
    EXPECT_EQ(w.find("HTTP/1.1", 1), std::string::npos) << "answered once";
}

// An HTTP client that asks the connection to end with its request's answer
// ("Connection: close", or HTTP/1.0 without keep-alive) is answered saying
// so, and the connection then closes: left open, a client that reads to the
// end waits out the idle time-out after its answer.  A request sent behind
// it is not taken.  Other HTTP clients keep the connection for more.
TEST_F(CommConn, HttpClientAskingToCloseIsClosedAfterItsAnswer) {
    const std::string body = "{\"PaymentTrans\":{\"1\":{\"o_action\":\"x\"}}}";
    const struct {
        const char *version;
        const char *connection;
        bool close;
    } cases[] = {
        {"HTTP/1.1", "close", true},
        {"HTTP/1.0", nullptr, true},
        {"HTTP/1.1", nullptr, false},
        {"HTTP/1.0", "keep-alive", false},
    };
    auto count = [](const std::string &w, const std::string &part) {
        size_t n = 0;
        for (size_t at = w.find(part); at != std::string::npos; at = w.find(part, at + 1)) {
            n++;
        }
        return n;
    };
    uint64_t id = 120;
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.version) + " " + (k.connection ? k.connection : "-"));
        Conn c(loop, id++);
        std::string req = std::string("POST / ") + k.version +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        if (k.connection != nullptr) {
            req += std::string("Connection: ") + k.connection + "\r\n";
        }
        req += "\r\n" + body;
        c.send(req + req);
        std::string acc;
        if (k.close) {
            EXPECT_TRUE(c.wait_closed());
            acc = c.written();
            EXPECT_EQ(count(acc, "HTTP/1.1 200 OK\r\n"), 1u) << acc;
            EXPECT_EQ(count(acc, "\r\nConnection: close\r\n"), 1u) << acc;
            EXPECT_NE(acc.find("ACTION_NOT_SUPPORTED"), std::string::npos) << acc;
        } else {
            for (int i = 0; i < 200 && count(acc, "ACTION_NOT_SUPPORTED") < 2; i++) {
                c.wait_written(acc.size() + 1, &acc);
            }
            EXPECT_EQ(count(acc, "HTTP/1.1 200 OK\r\n"), 2u) << acc;
            EXPECT_EQ(acc.find("Connection: close"), std::string::npos) << acc;
            EXPECT_FALSE(c.closed);
        }
    }
    // A REST request refused before any transaction (no such route) is
    // answered and closed the same way.
    rg_rest_init();
    {
        Conn c(loop, id++);
        c.send("GET /api/v1/nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
               "GET /api/v1/nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(c.wait_closed());
        std::string w = c.written();
        EXPECT_EQ(w.rfind("HTTP/1.1 404 ", 0), 0u) << w;
        EXPECT_EQ(count(w, "HTTP/1.1 "), 1u) << w;
        EXPECT_NE(w.find("\r\nConnection: close\r\n"), std::string::npos) << w;
    }
    rg_rest_deinit();
}

TEST_F(CommConn, RequestSizeLimit) {
    std::string exact = STX + "1" + FS + "o_action=x" + ETX;
    comm_env_settings()["ordanel/req_max_size"] = std::to_string(exact.size());
    {
        // Exactly the limit is read.
        Conn c(loop, 104);
        c.send(exact);
        std::string acc;
        EXPECT_EQ(std_answers(c.wait_written(1, &acc)).size(), 1u);
        EXPECT_FALSE(c.closed);
    }
    {
        Conn c(loop, 105);
        c.send(STX + "1" + FS + "o_action=xy" + ETX);
        EXPECT_TRUE(c.wait_closed());
        EXPECT_EQ(c.written(), "") << "no answer";
    }
}

// A peer that keeps sending but does not read: its answers wait in the
// connection's buffer up to the limit, then the buffer is dropped and the
// connection closed with a warning.  A peer that reads as it goes is never
// closed, however much it is answered in total.  (The limit is below the
// answers of the requests one read pass takes.)
TEST_F(CommConn, PeerThatDoesNotReadItsAnswersIsClosed) {
    comm_env().max_unsent = 1024;
    std::vector<std::string> lines;
    std::mutex lm;
    comm_env().log = [&](uint32_t, uint64_t, int, const std::string &line) {
        std::lock_guard<std::mutex> lk(lm);
        lines.push_back(line);
    };
    std::string req = STX + "p" + FS + "o_action=x" + ETX;
    {
        Conn c(loop, 108);
        std::string acc;
        for (int i = 0; i < 200; i++) {
            c.send(req);
            c.wait_written(acc.size() + 1, &acc);
        }
        EXPECT_EQ(std_answers(acc).size(), 200u);
        c.loop.run([] {});
        EXPECT_FALSE(c.closed);
    }
    {
        Conn c(loop, 109);
        Q_io_pair_block_writes(c.peer, true);
        std::string many;
        for (int i = 0; i < 200; i++) {
            many += req;
        }
        c.send(many);
        EXPECT_TRUE(c.wait_closed());
        EXPECT_EQ(c.written(), "") << "nothing got through the blocked writes";
    }
    std::lock_guard<std::mutex> lk(lm);
    size_t warned = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("(UNREAD ANSWERS DISCONNECT) the peer left") != std::string::npos;
    });
    EXPECT_EQ(warned, 1u);
}

// The runner of the transactions intake takes, held here in order for the
// test to answer one by one.
namespace held_runner {
std::mutex mu;
std::vector<o_txn_t *> txns;
void install(comm_txn_ops_t &o) {
    std::lock_guard<std::mutex> lk(mu);
    txns.clear();
    o.queue_runner = [](o_txn_t *t) {
        std::lock_guard<std::mutex> lk(mu);
        txns.push_back(t);
    };
}
size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return txns.size();
}
o_txn_t *take() {
    std::lock_guard<std::mutex> lk(mu);
    o_txn_t *t = txns.front();
    txns.erase(txns.begin());
    return t;
}
} // namespace held_runner

// A peer that sends more requests than it is answered: intake takes at most
// max_in_flight of them, leaves the rest unread, and takes the next as each
// answer goes out, so every request is still answered, in the order sent.
TEST_F(CommConn, RequestsInFlightOnOneConnectionAreLimited) {
    comm_env().max_in_flight = 4;
    comm_env().txn = comm_stub_txn_ops();
    comm_txn_ops_t &o = comm_env().txn;
    held_runner::install(o);
    auto held_count = held_runner::count;
    Conn c(loop, 110);
    ASSERT_TRUE(commtest::wait_for([&] { return Q_io_pair_connects(c.peer) > 0; }));
    std::string many;
    for (int i = 0; i < 10; i++) {
        many += STX + "r" + std::to_string(i) + FS + "o_action=x" + ETX;
    }
    c.send(many);
    ASSERT_TRUE(commtest::wait_for([&] { return held_count() == 4; }));
    c.loop.run([] {});
    c.loop.run([] {});
    EXPECT_EQ(held_count(), 4u) << "taken past the limit";

    std::string acc;
    for (int answered = 0; answered < 10; answered++) {
        ASSERT_TRUE(commtest::wait_for([&] { return held_count() == std::min<size_t>(4, 10 - answered); }))
            << "after " << answered << " answers: " << held_count() << " in flight";
        o_txn_t *t = nullptr;
        t = held_runner::take();
        o.set_result(t, O_ERR_SUCCESS, nullptr);
        comm_write_io_result(t);
        comm_txn_destroy(t);
        c.wait_written(acc.size() + 1, &acc);
    }
    for (int i = 0; i < 200 && std_answers(acc).size() < 10; i++) {
        c.wait_written(acc.size() + 1, &acc);
    }
    auto a = std_answers(acc);
    ASSERT_EQ(a.size(), 10u) << acc;
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(a[i].substr(0, a[i].find(FS)), "r" + std::to_string(i));
    }
    EXPECT_FALSE(c.closed);
}

// The connections of one peer share its requests in flight, counted per
// peer: with a share of sixteen, two connections that each pipeline twenty
// requests, or eight that each pipeline six, never have more than sixteen
// taken together (no connection has a floor of its own that would multiply
// with their number), and every request is still answered on its own
// connection, in order.
TEST_F(CommConn, ConnectionsOfOnePeerShareItsRequestsInFlight) {
    struct Case {
        int conns, each;
    };
    for (Case k : {Case{2, 20}, Case{8, 6}}) {
        SCOPED_TRACE(k.conns);
        comm_env().max_peer_in_flight = 16;
        comm_env().txn = comm_stub_txn_ops();
        comm_txn_ops_t &o = comm_env().txn;
        held_runner::install(o);
        auto held_count = held_runner::count;
        std::vector<std::unique_ptr<Conn>> conns;
        for (int n = 0; n < k.conns; n++) {
            conns.push_back(std::make_unique<Conn>(loop, 120 + 10 * k.conns + n));
        }
        for (auto &c : conns) {
            std::string many;
            for (int i = 0; i < k.each; i++) {
                many += STX + std::to_string(c->id) + "-" + std::to_string(i) + FS + "o_action=x" + ETX;
            }
            c->send(many);
        }
        ASSERT_TRUE(commtest::wait_for([&] { return held_count() == 16; }));
        loop.run([] {});
        loop.run([] {});
        EXPECT_EQ(held_count(), 16u) << "taken past the peer's share";

        const int total = k.conns * k.each;
        std::vector<std::string> acc(k.conns);
        for (int answered = 0; answered < total; answered++) {
            ASSERT_TRUE(commtest::wait_for([&] { return held_count() > 0; }))
                << "after " << answered << " answers";
            loop.run([] {}); // the pass that queued it is over: its transaction may go
            EXPECT_LE(held_count(), 16u);
            o_txn_t *t = held_runner::take();
            o.set_result(t, O_ERR_SUCCESS, nullptr);
            comm_write_io_result(t);
            comm_txn_destroy(t);
        }
        for (int n = 0; n < k.conns; n++) {
            Conn &c = *conns[n];
            for (int i = 0; i < 200 && std_answers(acc[n]).size() < static_cast<size_t>(k.each); i++) {
                c.wait_written(acc[n].size() + 1, &acc[n]);
            }
            auto ans = std_answers(acc[n]);
            ASSERT_EQ(ans.size(), static_cast<size_t>(k.each)) << acc[n];
            for (int i = 0; i < k.each; i++) {
                EXPECT_EQ(ans[i].substr(0, ans[i].find(FS)), std::to_string(c.id) + "-" + std::to_string(i));
            }
        }
    }
}

// A read pass takes a bounded number of requests and queues the rest behind
// the loop's other work: a request arriving on another connection meanwhile
// is taken before the first connection's pipeline is through.
TEST_F(CommConn, APipelineDoesNotHoldTheLoopAheadOfAnotherConnection) {
    // No limit of requests in flight meets the pipeline.
    comm_env().max_in_flight = 1000;
    comm_env().max_peer_in_flight = 1000;
    comm_env().txn = comm_stub_txn_ops();
    comm_txn_ops_t &o = comm_env().txn;
    static std::mutex hm;
    static std::vector<std::string> taken;
    static std::vector<o_txn_t *> held;
    taken.clear();
    held.clear();
    o.queue_runner = [](o_txn_t *t) {
        std::lock_guard<std::mutex> lk(hm);
        comm_state_t *st = comm_env().txn.state(t);
        taken.push_back(st != nullptr ? st->identifier : "?");
        held.push_back(t);
    };
    Conn a(loop, 122);
    Conn b(loop, 123);
    std::string many;
    for (int i = 0; i < 200; i++) {
        many += STX + "a" + std::to_string(i) + FS + "o_action=x" + ETX;
    }
    // Both arrive before the loop reads either.
    loop.run([&] {
        a.send(many);
        b.send(STX + "b" + FS + "o_action=x" + ETX);
    });
    ASSERT_TRUE(commtest::wait_for([&] {
        std::lock_guard<std::mutex> lk(hm);
        return taken.size() == 201;
    }));
    std::vector<std::string> order;
    {
        std::lock_guard<std::mutex> lk(hm);
        order = taken;
    }
    auto at = std::find(order.begin(), order.end(), "b") - order.begin();
    EXPECT_LT(at, 100) << "the other connection's request waited for the pipeline";
    loop.run([] {}); // the passes are over: their transactions may go
    for (o_txn_t *t : held) {
        o.set_result(t, O_ERR_SUCCESS, nullptr);
        comm_write_io_result(t);
        comm_txn_destroy(t);
    }
}

// A device failure is recorded as an open failure when the device never
// opened; one that gets the peer banned closes its connection once the
// answer has been written, one that does not leaves it open.
TEST_F(CommConn, DeviceFailureBanClosesTheConnectionAfterTheAnswer) {
    comm_env().txn.result_code = [](o_txn_t *) { return static_cast<int>(O_ERR_DEVICE_ERROR); };
    std::vector<bool> open_failures;
    for (bool ban : {false, true}) {
        if (ban) {
            comm_env().txn.device_opened = [](o_txn_t *) { return false; };
        } else {
            comm_env().txn.device_opened = [](o_txn_t *) { return true; };
        }
        comm_env().bl_record_event_device = [ban, &open_failures](const std::string &, const char *,
                                                                  bool open_failure) {
            open_failures.push_back(open_failure);
            return ban;
        };
        Conn c(loop, ban ? 107 : 106);
        c.send(STX + "d" + FS + "o_action=deviceinfo" + ETX);
        std::string acc;
        auto a = std_answers(c.wait_written(1, &acc));
        ASSERT_EQ(a.size(), 1u) << acc;
        EXPECT_NE(a[0].find("code=DENY"), std::string::npos) << a[0];
        if (ban) {
            EXPECT_TRUE(c.wait_closed());
        } else {
            c.loop.run([] {});
            EXPECT_FALSE(c.closed);
        }
    }
    EXPECT_EQ(open_failures, (std::vector<bool>{false, true}));
}

// A transaction bound to a connection that closes is cancelled with
// DELIVERYFAILURE, and disconnect never takes a transaction's mutex while it
// holds the comm mutex (a runner holding its mutex may be waiting to unbind).
TEST_F(CommConn, DisconnectCancelsOutsideTheCommMutex) {
    // The stand-in transaction, whose parts the test replaces.
    comm_env().txn = comm_stub_txn_ops();
    comm_txn_ops_t &o = comm_env().txn;
    static std::atomic<bool> comm_free_at_lock;
    static std::atomic<int> locks;
    static void (*stub_lock)(o_txn_t *) = nullptr;
    comm_free_at_lock = true;
    locks = 0;
    stub_lock = o.lock;
    o.lock = [](o_txn_t *t) {
        // Another thread must be able to take the comm mutex right now.
        auto probe = std::make_shared<std::promise<void>>();
        auto f = probe->get_future();
        std::thread([probe] {
            comm_conn_count();
            probe->set_value();
        }).detach();
        if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            comm_free_at_lock = false;
        }
        locks++;
        stub_lock(t);
    };
    Conn c(loop, 106);
    Q_hash_dict_t *req = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(req, "o_action", "sale");
    comm_state_t *st = comm_state_create();
    st->kind = COMM_KIND_STD;
    o_txn_t *txn = o.create(loop.el, req, st);
    Q_hash_dict_destroy(req);
    ASSERT_TRUE(comm_associate_io_tran(106, txn));
    EXPECT_EQ(st->conn, 106u);

    comm_disconnected(106);
    EXPECT_TRUE(comm_free_at_lock);
    EXPECT_EQ(locks, 1);
    EXPECT_STREQ(comm_stub_txn_cancel_reason(txn), "DELIVERYFAILURE");
    EXPECT_EQ(st->conn, 0u);

    // Its answer goes nowhere, and it is destroyed once.
    o.lock = stub_lock;
    o.set_result(txn, O_ERR_SUCCESS, "late");
    comm_write_io_result(txn);
    comm_txn_destroy(txn);
    EXPECT_EQ(c.written(), "");
}

// A runner that holds its transaction's mutex and unbinds, racing a
// disconnect that cancels the same transaction: neither waits for the other
// forever, and the transaction is destroyed only after the cancel is done.
TEST_F(CommConn, RunnerUnbindingRacesDisconnect) {
    // The stand-in transaction, whose parts the test replaces.
    comm_env().txn = comm_stub_txn_ops();
    comm_txn_ops_t &o = comm_env().txn;
    static std::atomic<int> destroyed;
    static std::atomic<bool> cancelled_before_destroy;
    static void (*stub_destroy)(o_txn_t *) = nullptr;
    static void (*stub_cancel)(o_txn_t *, const char *) = nullptr;
    static std::atomic<bool> cancelled;
    stub_destroy = o.destroy;
    stub_cancel = o.cancel;
    o.destroy = [](o_txn_t *t) {
        cancelled_before_destroy = cancelled.load();
        destroyed++;
        stub_destroy(t);
    };
    o.cancel = [](o_txn_t *t, const char *r) {
        cancelled = true;
        stub_cancel(t, r);
    };
    for (int round = 0; round < 200; round++) {
        destroyed = 0;
        cancelled = false;
        cancelled_before_destroy = false;
        uint64_t id = 1000 + static_cast<uint64_t>(round);
        comm_conn_open(id, nullptr, loop.el);
        Q_hash_dict_t *req = Q_hash_dict_create(8, 75, 0);
        Q_hash_dict_insert(req, "o_action", "sale");
        o_txn_t *txn = o.create(loop.el, req, comm_state_create());
        Q_hash_dict_destroy(req);
        ASSERT_TRUE(comm_associate_io_tran(id, txn));
        std::thread runner([&] {
            o.lock(txn);
            comm_disassociate_io_tran(txn);
            o.unlock(txn);
            comm_txn_destroy(txn);
        });
        std::thread closer([&] { comm_disconnected(id); });
        runner.join();
        closer.join();
        EXPECT_EQ(destroyed, 1);
        if (cancelled) {
            EXPECT_TRUE(cancelled_before_destroy) << "destroyed while a cancel was still due";
        }
    }
}

// An answer follows the connection id, not the handle: a later connection
// on the same handle never receives the answer of an earlier one.
TEST_F(CommConn, ReusedHandleGetsNoOldAnswer) {
    // The stand-in transaction, whose parts the test replaces.
    comm_env().txn = comm_stub_txn_ops();
    Conn c(loop, 107);
    comm_txn_ops_t &o = comm_env().txn;
    Q_hash_dict_t *req = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(req, "o_action", "sale");
    comm_state_t *st = comm_state_create();
    st->kind = COMM_KIND_STD;
    st->identifier = "old";
    o_txn_t *txn = o.create(loop.el, req, st);
    Q_hash_dict_destroy(req);
    ASSERT_TRUE(comm_associate_io_tran(107, txn));
    loop.run([&] {
        comm_disconnected(107);
        comm_conn_open(108, c.io, loop.el);
    });
    o.set_result(txn, O_ERR_SUCCESS, nullptr);
    comm_write_io_result(txn);
    comm_txn_destroy(txn);
    EXPECT_EQ(c.written(), "");
    loop.run([&] { comm_disconnected(108); });
}

// A value holding ETX (text from a card or a terminal) loses the byte and the
// answer keeps its result; the warning names the key, never the value.  A key
// that cannot be framed still turns the answer into INTERNAL_ERROR.
TEST_F(CommConn, StdAnswerValueWithEtxKeepsItsResult) {
    std::vector<std::pair<uint32_t, std::string>> logged;
    std::mutex lm;
    comm_env().log = [&](uint32_t tag, uint64_t, int, const std::string &line) {
        std::lock_guard<std::mutex> lk(lm);
        logged.emplace_back(tag, line);
    };
    comm_env().log_kvs = [](uint32_t, uint64_t, int, const Q_hash_dict_t *, int) {};
    comm_env().txn = comm_stub_txn_ops();
    comm_txn_ops_t &o = comm_env().txn;
    Conn c(loop, 109);
    // The pair opens on the loop; an answer written before that is lost.
    ASSERT_TRUE(commtest::wait_for([&] { return Q_io_pair_connects(c.peer) > 0; }));
    auto answer = [&](const std::vector<std::pair<std::string, std::string>> &pairs) {
        Q_hash_dict_t *req = Q_hash_dict_create(8, 75, 0);
        Q_hash_dict_insert(req, "o_action", "sale");
        comm_state_t *st = comm_state_create();
        st->kind = COMM_KIND_STD;
        st->identifier = "pos";
        o_txn_t *txn = o.create(loop.el, req, st);
        Q_hash_dict_destroy(req);
        EXPECT_TRUE(comm_associate_io_tran(109, txn));
        o.set_result(txn, O_ERR_SUCCESS, nullptr);
        for (const auto &p : pairs) {
            Q_hash_dict_insert_len(o.result(txn, true), p.first.c_str(), p.second.data(), p.second.size());
        }
        comm_write_io_result(txn);
        comm_disassociate_io_tran(txn);
        comm_txn_destroy(txn);
        std::string got;
        c.wait_written(1, &got);
        return got;
    };
    std::string a = answer({{"auth", "A1"},
                            {"cardholdername", "J\x03"
                                               "DOE\x03"},
                            {"o_last4", "1111"}});
    EXPECT_EQ(a,
              STX + "pos" + FS +
                  "auth=A1\r\ncardholdername=JDOE\r\no_last4=1111\r\no_errorcode=SUCCESS\r\ncode=AUTH\r\n" +
                  ETX);
    {
        std::lock_guard<std::mutex> lk(lm);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].first, O_LOG_WARN);
        EXPECT_NE(logged[0].second.find("'cardholdername'"), std::string::npos) << logged[0].second;
        EXPECT_EQ(logged[0].second.find("DOE"), std::string::npos) << logged[0].second;
    }
    std::string b = answer({{"a=b", "x"}});
    EXPECT_TRUE(commtest::has(b, "o_errorcode=INTERNAL_ERROR")) << b;
    EXPECT_TRUE(commtest::has(b, "verbiage=Response could not be framed")) << b;
    loop.run([&] { comm_disconnected(109); });
}

} // namespace
