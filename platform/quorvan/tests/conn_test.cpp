// The client library against the simulated payment server, run as a real
// process on a real TLS port.
#include <quorvan/quorvan.h>

#include <corlane/clock.h>
#include <corlane/json.h>

#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A loop (one event thread or a pool) on its own thread.
struct Loop {
    // Declared before th, because members are initialised in declaration order and the thread
    // starts using el as soon as it is constructed.
    Q_event_t *el;
    std::thread th;
    // One thread gets a plain event loop and any other number a pool. Both are driven by the same
    // Q_event_loop call on th, so tests use them alike.
    explicit Loop(uint32_t threads = 1)
        : el(threads == 1 ? Q_event_create(0) : Q_event_pool_create(threads)),
          th([this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); }) {}
    ~Loop() {
        // The order matters: the loop is told to finish, the thread is joined, and only then is el
        // freed, since the thread works on el until it returns.
        Q_event_done(el);
        th.join();
        Q_event_destroy(el);
    }
};

// What the callback saw.
struct Rec {
    int event = 0;
    std::string tag;
    int type = LQ_RESP_NONE;
    std::map<std::string, std::string> pairs;
    std::string raw;
    std::string error;
};

// A connection whose callback records every event and deletes each
// transaction once handled, as the service does.
struct Client {
    LQ_conn_t *conn = nullptr;
    // Guards recs, trace and outstanding, which the loop's threads write while the test thread
    // reads them.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Rec> recs;
    std::string trace; // clear text the trace layer saw written
    // Transactions handed to the library whose event has not been recorded yet. A test that calls
    // LQ_trans_send itself must raise it by hand, because cb lowers it for each transaction it
    // receives.
    int outstanding = 0;
    std::function<void(int, const std::string &)> hook; // runs in the callback, before recording

    Client(Loop &loop, uint16_t port, const std::string &cert) {
        conn = LQ_conn_init(loop.el, cb, "localhost", port);
        LQ_conn_set_userdata(conn, this);
        LQ_conn_set_iocreate_callback(conn, iocreate, this);
        Q_tls_clientctx_t *ctx = Q_tls_clientctx_create();
        // With an empty cert no CA file is set, so the simulator's certificate is refused. Tests
        // in which nothing listens pass an empty one as well.
        if (!cert.empty()) {
            Q_tls_clientctx_set_trust_ca_file(ctx, cert.c_str());
        }
        Q_tls_clientctx_set_verify(ctx, Q_TLS_VERIFY_FULL);
        EXPECT_TRUE(LQ_conn_set_tls_clientctx(conn, ctx));
        Q_tls_clientctx_destroy(ctx); // the connection keeps its own reference
    }
    // Destroying the connection fails what is still in flight, and those callbacks use this
    // object's mutex and vectors. The wait keeps the members alive until the last of them has been
    // recorded. conn may be null here when a test has already destroyed it.
    ~Client() {
        LQ_conn_destroy(conn);
        EXPECT_TRUE(wait([&] { return outstanding == 0; }));
    }

    // Installed as the I/O creation callback, so a reconnect is traced as well and its output is
    // appended to the same trace.
    static bool iocreate(LQ_conn_t *, Q_io_t *io, void *arg) {
        return Q_io_add_trace(
            io,
            [](Q_io_t *, char dir, Q_event_type_t, const uint8_t *data, size_t len, void *a) {
                auto *self = static_cast<Client *>(a);
                if (dir == 'W') {
                    // The trace callback runs while the connection writes, so the append needs the
                    // same lock that the tests take to read trace.
                    std::lock_guard<std::mutex> lk(self->m);
                    self->trace.append(reinterpret_cast<const char *>(data), len);
                }
            },
            arg);
    }

    static void cb(LQ_conn_t *c, void *arg, int event, LQ_trans_t *t) {
        auto *self = static_cast<Client *>(arg);
        Rec r;
        r.event = event;
        // Copied at once, because the hook further down may destroy the connection and its error
        // text with it.
        r.error = LQ_conn_error(c);
        if (t != nullptr) {
            // A transaction that reaches this callback must carry a malloc'ed tag, since it is
            // read as a C string and then freed here. Tests that bypass send() therefore set one
            // with strdup.
            char *tag = static_cast<char *>(LQ_trans_get_userdata(t));
            r.tag = tag;
            std::free(tag);
            r.type = LQ_trans_response_type(t);
            // The dictionary is there only for key/value answers. A table leaves pairs empty and
            // is found in raw.
            if (const Q_hash_dict_t *d = LQ_trans_response_dict(t)) {
                for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
                    r.pairs[Q_hash_dict_key_at(d, i)] = Q_hash_dict_value_at(d, i);
                }
            }
            if (const char *raw = LQ_trans_response_raw(t)) {
                r.raw = raw;
            }
            // Everything needed from the transaction has been copied into r by now. Below, t is
            // compared with null but not dereferenced again.
            LQ_trans_delete(t);
        }
        std::string tag = r.tag;
        // Runs without m held, so a hook may destroy the connection even if that leads to another
        // callback, which would need the same mutex.
        if (self->hook) {
            self->hook(event, tag);
        }
        std::lock_guard<std::mutex> lk(self->m);
        // The count and the record change under one lock, so a test that sees outstanding reach 0
        // also finds the last record in recs.
        if (t != nullptr) {
            --self->outstanding;
        }
        self->recs.push_back(std::move(r));
        // Notifies with m still held. The destructor's wait cannot return before the lock is
        // released, so cv is not destroyed during this call.
        self->cv.notify_all();
    }

    // Builds, tags and sends one transaction. On true the callback owns it and its tag; on false
    // nothing is left behind and no record will come. A timeout of 0 leaves the connection's own
    // setting in force.
    bool send(const std::string &tag, const std::vector<std::pair<std::string, std::string>> &pairs,
              uint64_t timeout = 0) {
        LQ_trans_t *t = LQ_trans_new(conn);
        if (t == nullptr) {
            return false;
        }
        // The tag is a heap copy because it has to outlive this call; cb frees it.
        LQ_trans_set_userdata(t, strdup(tag.c_str()));
        for (auto &kv : pairs) {
            EXPECT_TRUE(LQ_trans_set_param(t, kv.first.c_str(), kv.second.c_str()));
        }
        if (timeout != 0) {
            LQ_trans_set_timeout(t, timeout);
        }
        {
            // Counted before sending, because the callback may run on a loop thread before
            // LQ_trans_send returns and would otherwise take the count below zero.
            std::lock_guard<std::mutex> lk(m);
            ++outstanding;
        }
        // A refused transaction gets no callback, so what cb would have done is done here: the
        // count goes back, then the tag and the transaction are freed. The tag goes first, as it
        // is read through the transaction.
        if (!LQ_trans_send(t)) {
            std::lock_guard<std::mutex> lk(m);
            --outstanding;
            std::free(LQ_trans_get_userdata(t));
            LQ_trans_delete(t);
            return false;
        }
        return true;
    }

    // Evaluates pred with m held, so pred must read the fields directly and must not call count(),
    // which would lock m again. The limit is 20 seconds of real time, whatever a ManualClock says.
    bool wait(const std::function<bool()> &pred) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), pred);
    }
    // The record of the transaction tagged tag, once it came.
    Rec result(const std::string &tag) {
        Rec out;
        // Stays -1 if the wait runs out, so the caller's comparison of the event fails instead of
        // matching a real one by accident.
        out.event = -1;
        wait([&] {
            for (auto &r : recs) {
                // The first match wins, so a test needs a different tag for each transaction it
                // wants to tell apart.
                if (r.tag == tag) {
                    out = r;
                    return true;
                }
            }
            return false;
        });
        return out;
    }
    // A snapshot that does not wait. It suits checks that something has not happened or happened
    // exactly so often, once another event has been awaited; saw() is the one that waits.
    size_t count(int event) {
        std::lock_guard<std::mutex> lk(m);
        return static_cast<size_t>(
            std::count_if(recs.begin(), recs.end(), [&](const Rec &r) { return r.event == event; }));
    }
    bool saw(int event, size_t times = 1) {
        return wait([&] {
            return static_cast<size_t>(std::count_if(
                       recs.begin(), recs.end(), [&](const Rec &r) { return r.event == event; })) >= times;
        });
    }
};

// Tests change entries by position: index 1 is the password and index 3 the amount. The order also
// shows in the frame, where the first test looks for action directly followed by amount.
const std::vector<std::pair<std::string, std::string>> kSale = {
    {"username", "alice"}, {"password", "pw-alice-1"}, {"action", "sale"}, {"amount", "10.00"}};

// Time-out tests drive corlane's clock by hand; the simulator keeps real time.
struct ManualClock {
    // Tests declare this before the Loop and the Client. It is then destroyed after them, and real
    // time returns only when the loop thread is gone.
    ManualClock() { Q_clock_set_manual(1700000000000); }
    ~ManualClock() { Q_clock_set_real(); }
};

} // namespace

// Sends three transactions over one connection, one approved, one declined and one answered with a
// table, and checks how each kind is handed to the callback.
TEST(Conn, KeyValueAndTableAnswersOverVerifiedTls) {
    TempDir dir;
    Sim sim(dir);
    ASSERT_NE(sim.port, 0);
    Loop loop;
    Client c(loop, sim.port, sim.cert);
    ASSERT_TRUE(LQ_conn_connect(c.conn));
    ASSERT_TRUE(c.saw(LQ_EVENT_CONNECTED));
    EXPECT_EQ(LQ_conn_status(c.conn), LQ_CONN_UP);

    ASSERT_TRUE(c.send("sale", kSale));
    auto decline = kSale;
    // The simulator chooses its answer by amount here: 10.00 is approved, and 5.05 comes back as
    // DENY with the code DECLINE.
    decline[3].second = "5.05";
    ASSERT_TRUE(c.send("decline", decline));
    ASSERT_TRUE(c.send("batches", {{"username", "alice"}, {"action", "admin"}, {"admin", "bt"}}));

    Rec sale = c.result("sale");
    EXPECT_EQ(sale.event, LQ_EVENT_ANSWER);
    EXPECT_EQ(sale.type, LQ_RESP_KV);
    EXPECT_EQ(sale.pairs["code"], "AUTH");
    EXPECT_FALSE(sale.pairs["ttid"].empty());
    EXPECT_FALSE(sale.pairs["auth"].empty());
    EXPECT_EQ(sale.pairs["amount"], "10.00");
    // The raw text is available for key/value answers too, with the line ends as they were sent.
    EXPECT_NE(sale.raw.find("code=AUTH\r\n"), std::string::npos);

    Rec no = c.result("decline");
    EXPECT_EQ(no.event, LQ_EVENT_ANSWER);
    EXPECT_EQ(no.pairs["code"], "DENY");
    EXPECT_EQ(no.pairs["phard_code"], "DECLINE");

    Rec table = c.result("batches");
    EXPECT_EQ(table.event, LQ_EVENT_ANSWER);
    EXPECT_EQ(table.type, LQ_RESP_CSV);
    EXPECT_TRUE(table.pairs.empty());
    // rfind with position 0 tests for a prefix: the table must start with this header line, and
    // the rows after it are left open.
    EXPECT_EQ(table.raw.rfind("batchnum,sub,status,totaltransnum,totaltransamount\r\n", 0), 0u) << table.raw;

    EXPECT_EQ(c.count(LQ_EVENT_CONNECTED), 1u);
    // The trace layer sits above TLS: it saw the request in clear text.
    std::lock_guard<std::mutex> lk(c.m);
    // The lock taken above is released before c is destroyed, as locals go in reverse order.
    // Otherwise the destructor's wait on m would deadlock.
    EXPECT_NE(c.trace.find("action=sale\r\namount=10.00\r\n"), std::string::npos);
}

// Answers must be matched to transactions by their frame id and not by arrival. Each answer echoes
// the ordernum, which equals the tag, so a mix-up shows as a differing pair.
TEST(Conn, ManyInFlightAnsweredOutOfOrderAndMatched) {
    TempDir dir;
    // The earlier a request is sent, the longer the simulator holds it.
    Sim sim(dir, R"({"rules": [
        {"action": "sale", "match": {"ordernum": "1"}, "delay_ms": 1500, "answer": {"echo": "${ordernum}"}},
        {"action": "sale", "match": {"ordernum": "2"}, "delay_ms": 1000, "answer": {"echo": "${ordernum}"}},
        {"action": "sale", "match": {"ordernum": "3"}, "delay_ms": 500, "answer": {"echo": "${ordernum}"}},
        {"action": "sale", "answer": {"echo": "${ordernum}"}}
    ]})");
    ASSERT_NE(sim.port, 0);
    // Three threads serve the loop, so callbacks and writes need not stay on one thread.
    Loop loop(3);
    Client c(loop, sim.port, sim.cert);
    ASSERT_TRUE(LQ_conn_connect(c.conn));
    ASSERT_TRUE(c.saw(LQ_EVENT_CONNECTED));
    // Sent in order, from threads of their own.
    for (int i = 1; i <= 6; ++i) {
        // Joining at once keeps the sends in the order 1 to 6, although each comes from a new
        // thread.
        std::thread([&c, i] {
            auto p = kSale;
            p.emplace_back("ordernum", std::to_string(i));
            // The notes run from 1000 to 6000 bytes.
            p.emplace_back("amount_note", std::string(i * 1000, 'x')); // frames of different sizes
            EXPECT_TRUE(c.send(std::to_string(i), p));
        }).join();
    }
    ASSERT_TRUE(c.wait([&] { return c.outstanding == 0; }));
    std::vector<std::string> order;
    {
        std::lock_guard<std::mutex> lk(c.m);
        for (auto &r : c.recs) {
            // recs also holds the connected event, which has no tag and no echo.
            if (r.event == LQ_EVENT_ANSWER) {
                EXPECT_EQ(r.pairs["echo"], r.tag);
                order.push_back(r.tag);
            }
        }
    }
    ASSERT_EQ(order.size(), 6u);
    // Request 1 is held 1500 ms, 2 for 1000, 3 for 500, and 4 to 6 not at all. Only the last place
    // is checked, because the order of the undelayed answers is not fixed.
    EXPECT_EQ(order.back(), "1");
    EXPECT_EQ(c.count(LQ_EVENT_CONNECTED), 1u);
    auto lines = sim.log_lines();
    // The server's log confirms it from the other side: six requests, one connection.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) {
                                return l.find("\"event\":\"connected\"") != std::string::npos;
                            }),
              1);
}

// There is no LQ_conn_connect here: sending on a connection that is down opens it, both the first
// time and after the drop.
TEST(Conn, DroppedConnectionFailsTheTransactionAndTheNextOneReconnects) {
    TempDir dir;
    Sim sim(dir);
    Loop loop;
    Client c(loop, sim.port, sim.cert);
    auto drop = kSale;
    drop[3].second = "9.98"; // the simulator closes the connection instead of answering
    ASSERT_TRUE(c.send("dropped", drop));
    Rec r = c.result("dropped");
    EXPECT_EQ(r.event, LQ_EVENT_TRANS_ERROR);
    EXPECT_EQ(r.error, "Connection closed by the server");
    EXPECT_TRUE(c.saw(LQ_EVENT_DISCONNECTED));

    ASSERT_TRUE(c.send("after", kSale));
    EXPECT_EQ(c.result("after").event, LQ_EVENT_ANSWER);
    // One for the connection that was dropped and one for the reconnect. The answer has already
    // been recorded, so both events are in by now.
    EXPECT_EQ(c.count(LQ_EVENT_CONNECTED), 2u);
}

// Both transactions wait for a connection that cannot be made, and each must get its own failure
// event rather than being left in the queue.
TEST(Conn, NothingListeningFailsEveryQueuedTransaction) {
    Loop loop;
    Client c(loop, free_port(), "");
    ASSERT_TRUE(c.send("a", kSale));
    ASSERT_TRUE(c.send("b", kSale));
    EXPECT_EQ(c.result("a").event, LQ_EVENT_CONNECT_FAILED);
    EXPECT_EQ(c.result("b").event, LQ_EVENT_CONNECT_FAILED);
    std::lock_guard<std::mutex> lk(c.m);
    ASSERT_FALSE(c.recs.empty());
    EXPECT_EQ(c.recs.front().event, LQ_EVENT_CONN_ERROR); // the connection error comes first
    EXPECT_FALSE(c.recs.front().error.empty());
    EXPECT_EQ(LQ_conn_status(c.conn), LQ_CONN_DOWN);
}

// The caller's note must be appended when the certificate is refused and left out when the port is
// closed, so the same steps run once for each case.
TEST(Conn, RefusedServerCertificateCarriesTheCallersTrustNote) {
    TempDir dir;
    Sim sim(dir);
    ASSERT_NE(sim.port, 0);
    Loop loop;
    // Nothing trusted: the server's certificate is refused.  Nothing
    // listening: the note, which is about trust, stays out.
    for (bool listening : {true, false}) {
        Client c(loop, listening ? sim.port : free_port(), "");
        ASSERT_TRUE(LQ_conn_set_tls_trust_note(c.conn, "trust is set by X"));
        ASSERT_TRUE(c.send("a", kSale));
        Rec r = c.result("a");
        EXPECT_EQ(r.event, LQ_EVENT_CONNECT_FAILED);
        const std::string note = "; trust is set by X";
        // The size test comes first because the subtraction in compare would wrap around for an
        // error shorter than the note. Being strictly greater also means that some error text
        // precedes the note.
        bool has_note = r.error.size() > note.size() &&
                        r.error.compare(r.error.size() - note.size(), note.size(), note) == 0;
        EXPECT_EQ(has_note, listening) << r.error;
        if (listening) {
            // The TLS layer's own words come first, whole.
            EXPECT_NE(r.error.find("certificate verify failed (certificate: "), std::string::npos) << r.error;
        }
    }
    // A null connection is refused with false.
    EXPECT_FALSE(LQ_conn_set_tls_trust_note(nullptr, "x"));
}

// The slow sale has 30 seconds. At 29 a second sale is sent and answered while the first still
// waits; at 30 the first times out. The connection must serve both without a reconnect.
TEST(Conn, TimeOutWhileTheServerHoldsTheAnswer) {
    ManualClock clock;
    TempDir dir;
    Sim sim(dir, R"({"rules": [{"action": "sale", "match": {"amount": "1.00"}, "behaviour": "no_answer"}]})");
    Loop loop;
    Client c(loop, sim.port, sim.cert);
    auto slow = kSale;
    slow[3].second = "1.00";
    ASSERT_TRUE(c.send("slow", slow, 30));
    // Wait for this before moving the clock. Otherwise the 29 seconds could pass while the
    // connection is still being made, and the test would measure something else.
    ASSERT_TRUE(sim.logged("\"amount\":\"1.00\"")); // the request reached the server
    Q_clock_advance_ms(29000);
    ASSERT_TRUE(c.send("quick", kSale));
    EXPECT_EQ(c.result("quick").event, LQ_EVENT_ANSWER);
    {
        std::lock_guard<std::mutex> lk(c.m);
        // The quick answer is the newest record, so no time-out for the slow sale has been
        // recorded after it.
        EXPECT_EQ(c.recs.back().tag, "quick"); // 29 s are not 30
    }
    // Brings the total to exactly 30 s, the limit given to send().
    Q_clock_advance_ms(1000);
    EXPECT_EQ(c.result("slow").event, LQ_EVENT_TIMEOUT);
    EXPECT_EQ(LQ_conn_status(c.conn), LQ_CONN_UP); // a time-out does not end the connection
    EXPECT_EQ(c.count(LQ_EVENT_CONNECTED), 1u);
}

// Only the first connection stalls, so one client can show both limits: 3 s for the handshake,
// then 30 s of idleness on the connection that follows.
TEST(Conn, StalledHandshakeTimesOutAndIdleConnectionCloses) {
    ManualClock clock;
    TempDir dir;
    Sim sim(dir, R"({"connections": {"stall_handshake": 1}})");
    Loop loop;
    Client c(loop, sim.port, sim.cert);
    LQ_conn_set_conn_timeout(c.conn, 3);
    LQ_conn_set_idle_timeout(c.conn, 30);
    ASSERT_TRUE(c.send("stalled", kSale));
    // The stall has to be in the log before the clock moves, so that the 3 seconds run out during
    // the handshake.
    ASSERT_TRUE(sim.logged("\"event\":\"stalled\""));
    EXPECT_EQ(LQ_conn_status(c.conn), LQ_CONN_CONNECTING);
    Q_clock_advance_ms(3000);
    EXPECT_EQ(c.result("stalled").event, LQ_EVENT_CONNECT_FAILED);
    {
        std::lock_guard<std::mutex> lk(c.m);
        // The connection's own error is recorded ahead of the failure of the transaction that was
        // waiting for it.
        EXPECT_EQ(c.recs.front().event, LQ_EVENT_CONN_ERROR);
        EXPECT_NE(c.recs.front().error.find("timed out after 3 seconds"), std::string::npos);
    }

    // The second connection is served; once idle for 30 s it is closed.
    ASSERT_TRUE(c.send("served", kSale));
    EXPECT_EQ(c.result("served").event, LQ_EVENT_ANSWER);
    Q_clock_advance_ms(29000);
    ASSERT_TRUE(c.send("keeps", kSale)); // activity starts the idle clock again
    EXPECT_EQ(c.result("keeps").event, LQ_EVENT_ANSWER);
    // Now 58 s have passed since "served" but only 29 since "keeps". Without the restart by
    // activity the connection would already be closed; one more second makes it 30.
    Q_clock_advance_ms(29000);
    EXPECT_EQ(c.count(LQ_EVENT_DISCONNECTED), 0u);
    Q_clock_advance_ms(1000);
    EXPECT_TRUE(c.saw(LQ_EVENT_DISCONNECTED));
    EXPECT_TRUE(sim.logged("\"event\":\"disconnected\""));
}

TEST(Conn, ReconnectsAfterTheServerRestarts) {
    TempDir dir;
    auto sim = std::make_unique<Sim>(dir);
    // Port and certificate path are copied because the Sim they come from is replaced later in the
    // test.
    uint16_t port = sim->port;
    std::string cert = sim->cert;
    Loop loop;
    Client c(loop, port, cert);
    ASSERT_TRUE(c.send("before", kSale));
    EXPECT_EQ(c.result("before").event, LQ_EVENT_ANSWER);
    // Stopped explicitly, because make_unique below starts the new simulator before the assignment
    // destroys the old one, and both use the same port.
    int status = sim->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status; // SIGTERM stops it cleanly
    // Waits until the client has noticed the loss, so that the next send opens a new connection
    // instead of using the dead one.
    EXPECT_TRUE(c.saw(LQ_EVENT_DISCONNECTED));
    EXPECT_EQ(LQ_conn_status(c.conn), LQ_CONN_DOWN);

    // Same port, same certificate file name (a new certificate, trusted again
    // through a new context).
    sim = std::make_unique<Sim>(dir, "", port);
    ASSERT_EQ(sim->port, port);
    Q_tls_clientctx_t *ctx = Q_tls_clientctx_create();
    Q_tls_clientctx_set_trust_ca_file(ctx, sim->cert.c_str());
    // A context can be replaced on an existing connection; the reconnect triggered by the next
    // send uses it.
    LQ_conn_set_tls_clientctx(c.conn, ctx);
    Q_tls_clientctx_destroy(ctx);
    ASSERT_TRUE(c.send("after", kSale));
    EXPECT_EQ(c.result("after").event, LQ_EVENT_ANSWER);
    EXPECT_EQ(c.count(LQ_EVENT_CONNECTED), 2u);
}

// Sends one good login with card data, one wrong password and one API key, then searches the
// simulator's log for each secret and checks the masks that stand in its place.
TEST(Conn, CredentialsAreCheckedAndTheRequestLogHidesSecrets) {
    TempDir dir;
    Sim sim(dir, R"({"credentials": {"users": [{"username": "alice", "password": "pw-alice-1"}],
                                       "apikeys": [{"id": "K1", "secret": "sk-123"}]}})");
    Loop loop;
    Client c(loop, sim.port, sim.cert);
    auto card = kSale;
    card.emplace_back("account", "4111111111111111");
    card.emplace_back("track2", "4111111111111111=25121010000012300000");
    // A card number inside free text has to be masked too, with the words around it kept.
    card.emplace_back("custref", "ref 5500000000000004 end");
    ASSERT_TRUE(c.send("ok", card));
    auto wrong = kSale;
    wrong[1].second = "not-her-password";
    ASSERT_TRUE(c.send("wrong", wrong));
    ASSERT_TRUE(
        c.send("key", {{"auth_apikey_id", "K1"}, {"auth_apikey_secret", "sk-123"}, {"action", "sale"}}));

    EXPECT_EQ(c.result("ok").pairs["code"], "AUTH");
    // The answer masks the account with X, while the log, checked further down, uses asterisks.
    // Both leave the last four digits.
    EXPECT_EQ(c.result("ok").pairs["account"], "XXXXXXXXXXXX1111");
    Rec w = c.result("wrong");
    EXPECT_EQ(w.pairs["code"], "FAIL");
    EXPECT_EQ(w.pairs["msoft_code"], "ACCT_AUTHFAILED");
    EXPECT_EQ(c.result("key").pairs["code"], "AUTH");

    // Waits for the third sale entry before reading the file, as a search for secrets in an
    // unfinished log would pass too easily.
    ASSERT_TRUE(sim.logged("\"action\":\"sale\"", 3));
    std::string all = slurp(sim.log);
    for (const char *secret :
         {"pw-alice-1", "not-her-password", "sk-123", "4111111111111111", "5500000000000004", "=2512101"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
    size_t requests = 0;
    for (auto &line : sim.log_lines()) {
        char err[128] = "";
        Q_json_t *j = Q_json_read(line.c_str(), line.size(), 0, err, sizeof err, nullptr, nullptr);
        ASSERT_NE(j, nullptr) << line << ": " << err;
        if (Q_json_t *req = Q_json_get(j, "request")) {
            ++requests;
            // A request without a password is the one made with the API key, so its secret is
            // checked instead. The null test is needed because a std::string cannot be built from
            // null.
            if (std::string(Q_json_get_text(req, "password") ? Q_json_get_text(req, "password") : "")
                    .empty()) {
                EXPECT_STREQ(Q_json_get_text(req, "auth_apikey_secret"), "<hidden>");
            } else {
                EXPECT_STREQ(Q_json_get_text(req, "password"), "<hidden>");
            }
            // Only the "ok" request carries an account, and it is also the one with a custref.
            if (const char *acct = Q_json_get_text(req, "account")) {
                EXPECT_STREQ(acct, "************1111");
                EXPECT_STREQ(Q_json_get_text(req, "custref"), "ref ************0004 end");
            }
        }
        Q_json_destroy(j);
    }
    // Guards against the checks in the loop passing merely because no line held a request.
    EXPECT_EQ(requests, 3u);
}

// Covers both ways to destroy a connection that has a transaction waiting: from the test's thread,
// and from inside the connection's own callback. In both the waiting transaction must still get
// its event.
TEST(Conn, DestroyWithTransactionsInFlight) {
    TempDir dir;
    Sim sim(dir);
    Loop loop;
    auto hold = kSale;
    hold[3].second = "9.99"; // never answered
    {
        Client c(loop, sim.port, sim.cert);
        ASSERT_TRUE(c.send("held", hold));
        ASSERT_TRUE(sim.logged("\"amount\":\"9.99\""));
        LQ_conn_t *conn = c.conn;
        // Cleared so that the Client's destructor does not destroy the same connection a second
        // time.
        c.conn = nullptr;
        LQ_conn_destroy(conn); // from a thread that is not the loop's
        Rec r = c.result("held");
        EXPECT_EQ(r.event, LQ_EVENT_TRANS_ERROR);
        EXPECT_EQ(r.error, "Connection destroyed");
        EXPECT_EQ(c.count(LQ_EVENT_DISCONNECTED), 0u); // no connection events after destroy
    }
    {
        // Destroyed from its own callback while another transaction waits.
        Client c(loop, sim.port, sim.cert);
        // The hook runs before "trigger" is recorded, so the connection is gone and c.conn is null
        // by the time the test sees that record.
        c.hook = [&c](int event, const std::string &tag) {
            if (event == LQ_EVENT_ANSWER && tag == "trigger") {
                LQ_conn_destroy(c.conn);
                c.conn = nullptr;
            }
        };
        ASSERT_TRUE(c.send("held", hold));
        // The log is shared with the first block, which left one such line, so the second held
        // sale is the second match.
        ASSERT_TRUE(sim.logged("\"amount\":\"9.99\"", 2));
        ASSERT_TRUE(c.send("trigger", kSale));
        EXPECT_EQ(c.result("trigger").event, LQ_EVENT_ANSWER);
        Rec held = c.result("held");
        EXPECT_EQ(held.event, LQ_EVENT_TRANS_ERROR);
        EXPECT_EQ(held.error, "Connection destroyed");
    }
}

// Covers what is refused before anything is sent: an empty host, port 0, a missing loop, and
// parameters that a frame cannot carry.
TEST(Conn, RefusesWhatCannotBeSent) {
    Loop loop;
    EXPECT_EQ(LQ_conn_init(loop.el, Client::cb, "", 443), nullptr);
    EXPECT_EQ(LQ_conn_init(loop.el, Client::cb, "localhost", 0), nullptr);
    EXPECT_EQ(LQ_conn_init(nullptr, Client::cb, "localhost", 443), nullptr);
    Client c(loop, free_port(), "");
    LQ_trans_t *t = LQ_trans_new(c.conn);
    EXPECT_FALSE(LQ_trans_set_param(t, "bad=key", "v"));
    EXPECT_FALSE(LQ_trans_set_param(t, "k",
                                    "with\x03"
                                    "etx"));
    // Line breaks and quotes are accepted in a value, unlike the ETX byte above, because the frame
    // format can quote them.
    EXPECT_TRUE(LQ_trans_set_param(t, "k", "multi\r\nline \"quoted\""));
    EXPECT_EQ(LQ_trans_response_type(t), LQ_RESP_NONE);
    EXPECT_EQ(LQ_trans_response_dict(t), nullptr);
    EXPECT_EQ(LQ_trans_response_raw(t), nullptr);
    LQ_trans_set_userdata(t, strdup("t"));
    {
        std::lock_guard<std::mutex> lk(c.m);
        // Stands in for the counting in Client::send, which this test bypasses; cb will lower it
        // again.
        ++c.outstanding;
    }
    ASSERT_TRUE(LQ_trans_send(t));
    // From here the transaction is the event handler's, which frees it.
    EXPECT_EQ(c.result("t").event, LQ_EVENT_CONNECT_FAILED);
}

namespace {

// A sale of 1.00, which the scenario of the next tests holds two seconds.
LQ_trans_t *new_held_sale(Client &c) {
    // Sets no tag and does not touch outstanding. A caller that lets the transaction reach the
    // callback must do both before sending it.
    auto held = kSale;
    held[3].second = "1.00";
    LQ_trans_t *t = LQ_trans_new(c.conn);
    for (auto &kv : held) {
        LQ_trans_set_param(t, kv.first.c_str(), kv.second.c_str());
    }
    return t;
}

} // namespace

TEST(Conn, SentTransactionIsNeitherSentAgainNorChanged) {
    // The server holds the answer two seconds, so the transaction is still
    // there to be tried while it is in flight.
    TempDir dir;
    Sim sim(dir, R"({"rules": [{"action": "sale", "match": {"amount": "1.00"}, "delay_ms": 2000}]})");
    Loop loop;
    Client c(loop, sim.port, sim.cert);
    LQ_trans_t *t = new_held_sale(c);
    LQ_trans_set_userdata(t, strdup("held"));
    {
        std::lock_guard<std::mutex> lk(c.m);
        ++c.outstanding;
    }
    ASSERT_TRUE(LQ_trans_send(t));
    // Makes sure the request is in flight, with its answer held back, when the two refused calls
    // are made. The callback deletes t, so t must not be used after the answer.
    ASSERT_TRUE(sim.logged("\"amount\":\"1.00\""));
    EXPECT_FALSE(LQ_trans_send(t));                   // once only
    EXPECT_FALSE(LQ_trans_set_param(t, "late", "x")); // sent transactions are not changed
    EXPECT_EQ(c.result("held").event, LQ_EVENT_ANSWER);
}

TEST(Conn, WithdrawnTransactionGetsNoEvent) {
    TempDir dir;
    Sim sim(dir, R"({"rules": [{"action": "sale", "match": {"amount": "1.00"}, "delay_ms": 2000}]})");
    Loop loop;
    Client c(loop, sim.port, sim.cert);
    // Left without a tag and not counted, because it is deleted before its answer and the callback
    // is not meant to see it.
    LQ_trans_t *w = new_held_sale(c);
    ASSERT_TRUE(LQ_trans_send(w));
    ASSERT_TRUE(sim.logged("\"amount\":\"1.00\""));
    LQ_trans_delete(w); // its answer is on the way
    // Longer than the 2000 ms the server holds the answer, so the late answer has arrived and had
    // its chance to cause an event before "next" is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    ASSERT_TRUE(c.send("next", kSale));
    EXPECT_EQ(c.result("next").event, LQ_EVENT_ANSWER);
    std::lock_guard<std::mutex> lk(c.m);
    ASSERT_EQ(c.recs.size(), 2u); // connected, and the answer to "next" only
    EXPECT_EQ(c.recs[0].event, LQ_EVENT_CONNECTED);
}
