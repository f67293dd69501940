// The older polled interface against the simulated payment server.
#include <quorvan/legacy.h>

#include <gtest/gtest.h>

#include "legacy_client.hpp"
#include "sim_process.hpp"

#include <corlane/clock.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The answer came (the connection stayed healthy meanwhile).
void wait_answer(Q_CONN c, unsigned long id) {
    ASSERT_TRUE(legacy_await(c, id)) << Q_ConnectionError(c);
}

Q_CONN connect_to(uint16_t port, const std::string &cafile = "") {
    Q_CONN c = legacy_connect(port, cafile);
    EXPECT_NE(c, nullptr);
    return c;
}

// A TLS server on its own loop thread that keeps every byte it reads and
// answers nothing: what the client put on the wire.
struct RawTlsServer {
    Q_event_t *el = Q_event_create(0);
    Q_io_t *listener = nullptr;
    Q_tls_serverctx_t *tls = nullptr;
    std::vector<Q_io_t *> conns;
    std::mutex mu;
    std::string rx;
    uint16_t port = 0;
    std::thread th;

    RawTlsServer() {
        char err[256] = "";
        tls = Q_tls_serverctx_create(q_test_keys_file("cert.pem").c_str(),
                                     q_test_keys_file("key.pem").c_str(), err, sizeof err);
        EXPECT_NE(tls, nullptr) << err;
        listener = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
        EXPECT_NE(listener, nullptr) << err;
        port = Q_io_local_port(listener);
        Q_io_event_add(el, listener, accept_cb, this);
        th = std::thread([this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
    }
    ~RawTlsServer() {
        Q_event_done(el);
        th.join();
        for (Q_io_t *io : conns) {
            Q_io_destroy(io);
        }
        Q_io_destroy(listener);
        Q_event_destroy(el);
        Q_tls_serverctx_destroy(tls);
    }
    static void accept_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *self = static_cast<RawTlsServer *>(arg);
        Q_io_t *nc = nullptr;
        while (type == Q_EVENT_ACCEPT && Q_io_accept(io, &nc) == Q_IO_SUCCESS) {
            Q_io_add_tls_server(nc, self->tls);
            self->conns.push_back(nc);
            Q_io_event_add(el, nc, read_cb, self);
        }
    }
    static void read_cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *self = static_cast<RawTlsServer *>(arg);
        char buf[4096];
        size_t got = 0;
        while (type == Q_EVENT_READ && Q_io_read(io, buf, sizeof buf, &got) == Q_IO_SUCCESS && got > 0) {
            std::lock_guard<std::mutex> lk(self->mu);
            self->rx.append(buf, got);
        }
    }
    std::string received() {
        std::lock_guard<std::mutex> lk(mu);
        return rx;
    }
};

// Time-out tests drive corlane's clock by hand; the simulator keeps real time.
struct ManualClock {
    ManualClock() { Q_clock_set_manual(1700000000000); }
    ~ManualClock() { Q_clock_set_real(); }
};

// Runs the connection's loop without waiting (the clock may be manual)
// until pred holds; real time bounds it.
bool pump_until(Q_CONN c, const std::function<bool()> &pred) {
    return eventually([&] {
        Q_Monitor_ex(c, 0);
        return pred();
    });
}

} // namespace

TEST(Legacy, PolledKeyValueAndTableAnswers) {
    TempDir dir;
    Sim sim(dir);
    ASSERT_EQ(Q_InitEngine_ex(2), 1);
    Q_CONN c = nullptr;
    ASSERT_EQ(Q_InitConn(&c), 1);
    ASSERT_EQ(Q_SetSSL(c, "localhost", sim.port), 1);
    ASSERT_EQ(Q_SetSSL_CAfile(c, sim.cert.c_str()), 1);
    ASSERT_EQ(Q_SetBlocking(c, 0), 1);
    ASSERT_EQ(Q_Connect(c), 1) << Q_ConnectionError(c);

    unsigned long sale = Q_TransNew(c);
    ASSERT_NE(sale, 0u);
    EXPECT_EQ(Q_TransKeyVal(c, sale, "action", "sale"), 1);
    EXPECT_EQ(Q_TransKeyVal(c, sale, "amount", "3.00"), 1);
    EXPECT_EQ(Q_TransKeyVal(c, sale, "comment", "first"), 1);
    EXPECT_EQ(Q_TransKeyVal(c, sale, "comment", "second"), 1); // sent twice
    EXPECT_EQ(Q_TransKeyVal(c, sale, "bad=key", "x"), 0);
    EXPECT_EQ(Q_CheckStatus(c, sale), 0);
    ASSERT_EQ(Q_TransSend(c, sale), 1);
    EXPECT_EQ(Q_CheckStatus(c, sale), 1);
    wait_answer(c, sale);
    EXPECT_EQ(Q_CheckStatus(c, sale), 2);
    EXPECT_EQ(Q_IsCommaDelimited(c, sale), 0);
    EXPECT_STREQ(Q_ResponseParam(c, sale, "code"), "AUTH");
    int n = 0;
    char **keys = Q_ResponseKeys(c, sale, &n);
    ASSERT_NE(keys, nullptr);
    EXPECT_GT(n, 5);
    EXPECT_STREQ(keys[0], "code");
    Q_FreeResponseKeys(keys, n);
    EXPECT_TRUE(sim.logged("\"comment\":\"second\""));
    EXPECT_EQ(Q_DeleteTrans(c, sale), 1);
    EXPECT_EQ(Q_DeleteTrans(c, sale), 0);

    // A table, sent blocking.
    ASSERT_EQ(Q_SetBlocking(c, 1), 1);
    unsigned long bt = Q_TransNew(c);
    Q_TransKeyVal(c, bt, "action", "admin");
    Q_TransKeyVal(c, bt, "admin", "bt");
    ASSERT_EQ(Q_TransSend(c, bt), 1);
    EXPECT_EQ(Q_CheckStatus(c, bt), 2);
    ASSERT_EQ(Q_IsCommaDelimited(c, bt), 1);
    EXPECT_EQ(std::string(Q_GetCommaDelimited(c, bt)).rfind("batchnum,", 0), 0u);
    EXPECT_EQ(Q_NumRows(c, bt), -1); // not parsed yet
    ASSERT_EQ(Q_ParseCommaDelimited(c, bt), 1);
    EXPECT_EQ(Q_NumRows(c, bt), 2);
    EXPECT_EQ(Q_NumColumns(c, bt), 5);
    EXPECT_STREQ(Q_GetHeader(c, bt, 4), "totaltransamount");
    EXPECT_STREQ(Q_GetCell(c, bt, "status", 1), "open");
    EXPECT_STREQ(Q_GetCellByNum(c, bt, 4, 1), "12.50");
    EXPECT_EQ(Q_GetCellByNum(c, bt, 0, 2), nullptr);
    Q_DestroyConn(c); // with a transaction not deleted
    Q_DestroyEngine();
}

TEST(Legacy, ConnectFailureAndFailedTransactions) {
    Q_CONN c = nullptr;
    ASSERT_EQ(Q_InitConn(&c), 1);
    EXPECT_EQ(Q_Connect(c), 0); // no host yet
    ASSERT_EQ(Q_SetSSL(c, "127.0.0.1", free_port()), 1);
    EXPECT_EQ(Q_Connect(c), 0);
    EXPECT_STRNE(Q_ConnectionError(c), "");
    unsigned long id = Q_TransNew(c);
    Q_TransKeyVal(c, id, "action", "sale");
    ASSERT_EQ(Q_TransSend(c, id), 1);
    for (int i = 0; i < 200 && Q_CheckStatus(c, id) == 1; ++i) {
        Q_Monitor_ex(c, 100000);
    }
    EXPECT_EQ(Q_CheckStatus(c, id), 2);
    EXPECT_EQ(Q_Monitor_ex(c, 0), 0); // the connection is not healthy
    EXPECT_STRNE(Q_ResponseParam(c, id, "verbiage"), "");
    Q_DestroyConn(c);
}

// The answer kind comes from the first line alone: every list the tester
// reads is a table (a one-column list is raw text, which counts as one),
// whatever its rows hold; a key/value answer whose values hold commas is not.
TEST(Legacy, ListAnswersAreTablesByTheirFirstLine) {
    struct Case {
        const char *action;
        const char *table;
        long rows, columns;
        const char *header, *cell;
    };
    const Case cases[] = {
        {"devicetypes", "model,devicetype,connectivity\r\nLane 3000,RBA,SERIAL|IP|TLS\r\nFake,FAKE,IP\r\n", 2,
         3, "connectivity", "SERIAL|IP|TLS"},
        {"seriallist", "desc,port\r\nUSB serial a=b,/dev/ttyUSB0\r\n", 1, 2, "port", "/dev/ttyUSB0"},
        {"hidlist", "manufacturer,product,serialnum\r\nACME,Reader HID,\"X1, rev 2\"\r\n", 1, 3, "serialnum",
         "X1, rev 2"},
        {"bluetoothlist", "name,mac,uuid\r\nPad,00:11:22:33:44:55,0000-1101\r\n", 1, 3, "uuid", "0000-1101"},
        {"blelist", "name,identifier,devicetype,service\r\nBLE pad,AA:BB,EPE,49535343\r\n", 1, 4, "service",
         "49535343"},
        {"standinlist", "account,amount,status,o_ttid\r\n************1111,1.00,pending,17\r\n", 1, 4,
         "o_ttid", "17"},
        {"tablist",
         "ttid,cardholdername,account,amount,examount,when,ordernum,comments\r\n"
         "9,\"Doe, Jane\",****1111,2.00,0.00,2026-01-01 10:00:00,7,note=kept\r\n",
         1, 8, "comments", "note=kept"},
        {"batches", "batchnum,sub,status,totaltransnum,totaltransamount\r\n1,0,open,3,12.50\r\n", 1, 5,
         "totaltransamount", "12.50"},
        {"headeronly", "desc,port\r\n", 0, 2, "port", nullptr},
        {"onecolumn", "ttid\r\n41\r\n42\r\n", 2, 1, "ttid", "41"},
    };
    std::string scenario = R"({"rules": [)";
    for (const Case &k : cases) {
        std::string table;
        for (const char *p = k.table; *p != '\0'; ++p) {
            table += *p == '"'    ? std::string("\\\"")
                     : *p == '\r' ? "\\r"
                     : *p == '\n' ? "\\n"
                                  : std::string(1, *p);
        }
        scenario += std::string(k.action == cases[0].action ? "" : ",") + R"({"action": ")" + k.action +
                    R"(", "table": ")" + table + "\"}";
    }
    scenario +=
        R"(, {"action": "pairs", "replace": true, "answer": {"code": "AUTH", "verbiage": "a, b, c"}}]})";
    TempDir dir;
    Sim sim(dir, scenario);
    Q_CONN c = connect_to(sim.port, sim.cert);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.action);
        unsigned long id = legacy_send(c, {{"action", k.action}});
        wait_answer(c, id);
        ASSERT_EQ(Q_IsCommaDelimited(c, id), 1);
        EXPECT_EQ(Q_ResponseParam(c, id, "code"), nullptr);
        EXPECT_STREQ(Q_GetCommaDelimited(c, id), k.table);
        ASSERT_EQ(Q_ParseCommaDelimited(c, id), 1);
        EXPECT_EQ(Q_NumRows(c, id), k.rows);
        EXPECT_EQ(Q_NumColumns(c, id), k.columns);
        EXPECT_STREQ(Q_GetHeader(c, id, k.columns - 1), k.header);
        if (k.cell != nullptr) {
            EXPECT_STREQ(Q_GetCell(c, id, k.header, 0), k.cell);
        } else {
            EXPECT_EQ(Q_GetCellByNum(c, id, 0, 0), nullptr);
        }
        Q_DeleteTrans(c, id);
    }
    unsigned long kv = legacy_send(c, {{"action", "pairs"}});
    wait_answer(c, kv);
    EXPECT_EQ(Q_IsCommaDelimited(c, kv), 0);
    EXPECT_EQ(Q_ParseCommaDelimited(c, kv), 0);
    EXPECT_STREQ(Q_ResponseParam(c, kv, "verbiage"), "a, b, c");
    Q_DestroyConn(c);
}

// What the caller gives goes on the wire as given: a key given twice twice
// and in call order, quotes and line ends inside a quoted value, Latin-1
// bytes unchanged; and it comes back the same in an answer.
TEST(Legacy, RequestBytesGoOutAsGivenAndComeBack) {
    const std::string quoted = "say \"hi\"\r\nbye";
    const std::string latin = "caf\xe9 \xfc\xdf";
    {
        RawTlsServer raw;
        Q_CONN c = connect_to(raw.port);
        unsigned long id = legacy_send(c, {{"action", "sale"},
                                           {"comment", "first"},
                                           {"note", quoted},
                                           {"comment", "second"},
                                           {"latin", latin}});
        ASSERT_TRUE(pump_until(c, [&] { return raw.received().find('\x03') != std::string::npos; }));
        std::string wire = raw.received();
        EXPECT_NE(
            wire.find("action=sale\r\ncomment=first\r\nnote=\"say \"\"hi\"\"\r\nbye\"\r\ncomment=second\r\n"
                      "latin=caf\xe9 \xfc\xdf\r\n"),
            std::string::npos)
            << wire;
        EXPECT_EQ(Q_CheckStatus(c, id), 1);
        Q_DestroyConn(c);
    }
    TempDir dir;
    Sim sim(dir, R"({"rules": [{"action": "echo", "replace": true,
                     "answer": {"code": "AUTH", "note": "${note}", "latin": "${latin}"}}]})");
    Q_CONN c = connect_to(sim.port, sim.cert);
    unsigned long id = legacy_send(c, {{"action", "echo"}, {"note", quoted}, {"latin", latin}});
    wait_answer(c, id);
    EXPECT_EQ(Q_ResponseParam(c, id, "note"), quoted);
    EXPECT_EQ(Q_ResponseParam(c, id, "latin"), latin);
    Q_DestroyConn(c);
}

// A transaction waits Q_DEFAULT_TRANS_TIMEOUT for its answer unless
// Q_SetTransTimeout says otherwise (0 restores the default).
TEST(Legacy, AnswerTimeOutIsTwentyMinutesUnlessSet) {
    TempDir dir;
    Sim sim(dir);
    Q_CONN c = connect_to(sim.port, sim.cert); // in real time: the connect waits on the clock
    ManualClock clock;
    auto silent = [&] { return legacy_send(c, {{"action", "sale"}, {"amount", "9.99"}}); };
    // The request reached the server (the client's loop writes it).
    auto sent = [&](size_t n) {
        return pump_until(c, [&] {
            auto lines = sim.log_lines();
            return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
                       return l.find("\"amount\":\"9.99\"") != std::string::npos;
                   })) >= n;
        });
    };
    auto times_out_after = [&](unsigned long id, int64_t ms) {
        Q_clock_advance_ms(ms - 1);
        Q_Monitor_ex(c, 0);
        EXPECT_EQ(Q_CheckStatus(c, id), 1);
        Q_clock_advance_ms(1);
        EXPECT_TRUE(pump_until(c, [&] { return Q_CheckStatus(c, id) == 2; }));
        EXPECT_STREQ(Q_ResponseParam(c, id, "code"), "timeout");
        EXPECT_STREQ(Q_ResponseParam(c, id, "verbiage"), "Transaction timeout");
    };
    unsigned long first = silent();
    ASSERT_TRUE(sent(1));
    times_out_after(first, Q_DEFAULT_TRANS_TIMEOUT * 1000LL);
    EXPECT_EQ(Q_SetTransTimeout(c, 2), 1);
    unsigned long second = silent();
    ASSERT_TRUE(sent(2));
    times_out_after(second, 2000);
    EXPECT_EQ(Q_SetTransTimeout(c, 0), 1);
    unsigned long third = silent();
    ASSERT_TRUE(sent(3));
    times_out_after(third, Q_DEFAULT_TRANS_TIMEOUT * 1000LL);
    EXPECT_EQ(Q_SetTransTimeout(nullptr, 5), 0);
    Q_DestroyConn(c);
}

// A peer that closes the link mid-request ends the transaction and makes the
// next monitor call report the connection lost, whatever the time-out.
TEST(Legacy, LostPeerIsSeenAtOnce) {
    TempDir dir;
    Sim sim(dir);
    Q_CONN c = connect_to(sim.port, sim.cert);
    unsigned long id = legacy_send(c, {{"action", "sale"}, {"amount", "9.98"}}); // the server hangs up
    int healthy = 1;
    for (int i = 0; i < 200 && healthy == 1; ++i) {
        healthy = Q_Monitor_ex(c, 100000);
    }
    EXPECT_EQ(healthy, 0);
    EXPECT_STREQ(Q_ConnectionError(c), "Connection closed by the server");
    EXPECT_EQ(Q_CheckStatus(c, id), 2);
    EXPECT_STRNE(Q_ResponseParam(c, id, "verbiage"), "");
    // The next request connects again, and the connection is healthy.
    // Sending makes a new attempt: while it connects, the link is not
    // reported lost (a caller polling for the answer would give up on it).
    unsigned long again = legacy_send(c, {{"action", "ping"}});
    EXPECT_EQ(Q_Monitor_ex(c, 0), 1);
    wait_answer(c, again);
    EXPECT_STREQ(Q_ResponseParam(c, again, "code"), "SUCCESS");
    EXPECT_EQ(Q_Monitor_ex(c, 0), 1);
    Q_DestroyConn(c);
}

// Connections on different threads work at once, each on its own loop.
TEST(Legacy, ConnectionsOnSeveralThreadsAtOnce) {
    TempDir dir;
    Sim sim(dir);
    std::vector<std::thread> threads;
    std::vector<int> answered(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Q_CONN c = connect_to(sim.port, sim.cert);
            std::vector<unsigned long> ids;
            for (int i = 0; i < 5; ++i) {
                ids.push_back(
                    legacy_send(c, {{"action", "sale"}, {"amount", "1.00"}, {"custref", std::to_string(t)}}));
            }
            for (unsigned long id : ids) {
                for (int i = 0; i < 200 && Q_CheckStatus(c, id) == 1; ++i) {
                    Q_Monitor_ex(c, 100000);
                }
                const char *code = Q_ResponseParam(c, id, "code");
                answered[static_cast<size_t>(t)] += code != nullptr && std::string(code) == "AUTH" ? 1 : 0;
            }
            Q_DestroyConn(c);
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(answered, std::vector<int>(4, 5));
}

TEST(Legacy, UwaitSleepsTheMicrosecondsAsked) {
    auto start = std::chrono::steady_clock::now();
    Q_uwait(1500);
    // A sleep lasts at least what was asked (the whole milliseconds alone were 1).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1500));
}
