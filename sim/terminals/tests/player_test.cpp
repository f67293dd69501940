// The script player's faults, each played against a handle of the device
// library (a fake driver with the ACK/NAK messenger) over the three kinds
// of byte stream a driver meets: the in-memory pair, a pseudo-terminal and
// loopback TCP.
#include "kestrix_fixture.h"
#include "messaging.h"
#include "termsim.h"

#include <unistd.h>

using kt::Calls;

namespace {
using kt::fan_create;

enum class Kind { PAIR, PTY, TCP };
const char *kind_name(Kind k) {
    return k == Kind::PAIR ? "pair" : k == Kind::PTY ? "pty" : "tcp";
}

struct Case {
    const char *name;
    termsim::Script script;
    std::vector<std::string> replies; // payloads the host takes, in order
    const char *failure;              // part of the player's failure, or null
    bool hangs_up;                    // the host sees the line go down
    bool times_out;                   // the host's operation ends with TIMEOUT
    uint64_t resend_ms = 1000;        // the host's wait for an answer
};

termsim::Step expect(const std::string &d, termsim::Faults f = {}) {
    termsim::Step s;
    s.op = termsim::Step::EXPECT;
    s.data = d;
    s.faults = f;
    return s;
}
termsim::Step send(const std::string &d, termsim::Faults f = {}) {
    termsim::Step s;
    s.op = termsim::Step::SEND;
    s.data = d;
    s.faults = f;
    return s;
}
termsim::Step wait(int64_t ms) {
    termsim::Step s;
    s.op = termsim::Step::WAIT;
    s.wait_ms = ms;
    return s;
}
termsim::Faults F(void (*set)(termsim::Faults &)) {
    termsim::Faults f;
    set(f);
    return f;
}

std::vector<Case> cases() {
    return {
        {"plain", {expect("REQ"), send("RSP")}, {"RSP"}, nullptr, false, false},
        {"by pattern",
         {termsim::Step{termsim::Step::EXPECT, "", "R.Q", 0, {}}, send("RSP")},
         {"RSP"},
         nullptr,
         false,
         false},
        {"delay",
         {expect("REQ"), send("RSP", F([](termsim::Faults &f) { f.delay_ms = 30; }))},
         {"RSP"},
         nullptr,
         false,
         false},
        {"split",
         {expect("REQ"), send("RSP-LONGER", F([](termsim::Faults &f) {
                                  f.split = 1;
                                  f.split_pause_ms = 2;
                              }))},
         {"RSP-LONGER"},
         nullptr,
         false,
         false},
        {"duplicate",
         {expect("REQ"), send("RSP", F([](termsim::Faults &f) { f.duplicate = true; }))},
         {"RSP", "RSP"},
         nullptr,
         false,
         false},
        // A broken frame is refused with NAK and the terminal sends it again.
        {"garble a byte",
         {expect("REQ"), send("RSP", F([](termsim::Faults &f) { f.garble = 1; }))},
         {"RSP"},
         nullptr,
         false,
         false},
        {"garble the check",
         {expect("REQ"), send("RSP", F([](termsim::Faults &f) { f.garble = 2; }))},
         {"RSP"},
         nullptr,
         false,
         false},
        // The terminal misses the request: the host resends it.
        {"drop the request",
         {expect("REQ", F([](termsim::Faults &f) { f.drop = true; })), send("RSP")},
         {"RSP"},
         nullptr,
         false,
         false,
         50},
        {"drop a reply",
         {expect("REQ"), send("LOST", F([](termsim::Faults &f) { f.drop = true; })), send("RSP")},
         {"RSP"},
         nullptr,
         false,
         false},
        {"wait", {expect("REQ"), wait(20), send("RSP")}, {"RSP"}, nullptr, false, false},
        // The reply may or may not be taken before the line drops (a disconnect
        // clears what the host had not taken): only the drop is certain.
        {"disconnect",
         {expect("REQ"), send("BYE", F([](termsim::Faults &f) { f.disconnect = true; }))},
         {},
         nullptr,
         true,
         false},
        {"silent",
         {expect("REQ", F([](termsim::Faults &f) { f.silent = true; }))},
         {},
         nullptr,
         false,
         true,
         20},
        // The player stops at the first mismatch and names it.
        {"mismatch",
         {expect("XYZ"), send("RSP")},
         {},
         "step 1: expected 58 59 5A, received 52 45 51",
         false,
         false},
    };
}

class Player : public kt::LoopTest, public ::testing::WithParamInterface<Kind> {
  protected:
    kt::Backend backend;

    void SetUp() override {
        kt::LoopTest::SetUp();
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, fan_create, 0x3ff);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
    }
    void TearDown() override {
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        kt::LoopTest::TearDown();
    }
};

TEST_P(Player, FaultsReachTheHandleAsTheyWould) {
    const Kind kind = GetParam();
    for (const Case &c : cases()) {
        SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.name);
        // The terminal's side of the stream, served on its own thread.
        std::unique_ptr<termsim::Listener> listener;
        termsim::Pty pty;
        std::string location = "term:1", err;
        QD_conn_t conn = QD_CONN_IP;
        if (kind == Kind::TCP) {
            listener = termsim::tcp_listen("127.0.0.1", 0, err);
            ASSERT_TRUE(listener) << err;
            location = "127.0.0.1:" + std::to_string(listener->port);
        } else if (kind == Kind::PTY) {
            ASSERT_TRUE(termsim::open_pty(pty, err)) << err;
            location = pty.path;
            conn = QD_CONN_SERIAL;
        }
        size_t made = backend.made();
        QD_t *h = QD_create(conn, QD_DEV_TYPE_INGENICO_RBA, location.c_str(), nullptr, 0);
        ASSERT_NE(h, nullptr);
        on_loop(h, [&] { QD_messaging_fan_get(h)->resend_interval_ms = c.resend_ms; });
        Calls o;
        char e[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, e, sizeof e), QD_RESULT_SUCCESS) << e;
        std::unique_ptr<termsim::Transport> t;
        if (kind == Kind::TCP) {
            int fd = termsim::tcp_accept(*listener);
            ASSERT_GE(fd, 0);
            t = termsim::fd_transport(fd);
        } else if (kind == Kind::PTY) {
            t = termsim::fd_transport(pty.master);
        } else {
            ASSERT_TRUE(o.wait(1));
            ASSERT_EQ(backend.made(), made + 1);
            t = termsim::pair_transport(backend.peer(made));
        }
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS);

        std::atomic<bool> stop{false};
        auto codec = termsim::stx_codec();
        termsim::Player player(c.script);
        termsim::Session session(*t, *codec, player, nullptr);
        // Once told to stop, the terminal still reads what the host already
        // sent until its script is done: under load a host whose operation
        // timed out may have written the request the terminal has not read yet.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::thread term([&] {
            session.run(
                [&] { return stop.load() && (player.done() || std::chrono::steady_clock::now() > give_up); });
        });

        Calls op;
        start_waiting_op(h, &op);
        on_loop(h, [&] { QD_messaging_add_message(h, "REQ", 3); });

        // Take replies until the expected ones came or the line/op ended.
        std::vector<std::string> got;
        bool down = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            on_loop(h, [&] {
                while (Q_parser_t *m = QD_messaging_fan_get_message(h, nullptr)) {
                    got.emplace_back(reinterpret_cast<const char *>(Q_parser_data(m)), Q_parser_len(m));
                    Q_parser_destroy(m);
                }
                down = !h->connected;
            });
            if (c.times_out ? op.count() > 0 : (got.size() >= c.replies.size() && (!c.hangs_up || down))) {
                break;
            }
        }
        if (c.times_out) {
            ASSERT_TRUE(op.wait(1));
            EXPECT_EQ(op.at(0).code, QD_RESULT_TIMEOUT);
        }
        if (!c.hangs_up) {
            EXPECT_EQ(got, c.replies);
        }
        EXPECT_EQ(down, c.hangs_up);
        if (op.count() == 0) {
            Calls cc;
            QD_cancel(h, Calls::cb, &cc);
            ASSERT_TRUE(op.wait(1));
        }
        // The player is read once its thread is gone (a failed one ends its
        // session by itself).
        if (c.failure == nullptr) {
            stop = true;
        }
        term.join();
        if (c.failure != nullptr) {
            EXPECT_NE(player.failure().find(c.failure), std::string::npos) << player.failure();
        } else {
            EXPECT_EQ(player.failure(), "");
            EXPECT_TRUE(player.done());
        }
        destroy(h);
        t.reset();
        if (pty.keep >= 0) {
            close(pty.keep);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Player, ::testing::Values(Kind::PAIR, Kind::PTY, Kind::TCP),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

TEST(Script, JsonStepsAndFaults) {
    std::string codec, err;
    termsim::Script s;
    ASSERT_TRUE(termsim::parse_script(R"({"codec": "raw", "steps": [
        {"expect": "REQ", "drop": true},
        {"expect_re": "A+"},
        {"send_hex": "0102", "delay_ms": 5, "split": 1, "split_pause_ms": 2, "garble": "check"},
        {"wait_ms": 7},
        {"send": "x", "duplicate": true, "disconnect": true, "silent": true}]})",
                                      codec, s, err))
        << err;
    EXPECT_EQ(codec, "raw");
    ASSERT_EQ(s.size(), 5u);
    EXPECT_TRUE(s[0].faults.drop);
    EXPECT_EQ(s[1].pattern, "A+");
    EXPECT_EQ(s[2].data, std::string("\x01\x02", 2));
    EXPECT_EQ(s[2].faults.garble, 2);
    EXPECT_EQ(s[2].faults.split, 1u);
    EXPECT_EQ(s[3].op, termsim::Step::WAIT);
    EXPECT_EQ(s[3].wait_ms, 7);
    EXPECT_TRUE(s[4].faults.duplicate && s[4].faults.disconnect && s[4].faults.silent);
    s.clear();
    EXPECT_FALSE(termsim::parse_script(R"({"steps": [{"nothing": 1}]})", codec, s, err));
    EXPECT_NE(err.find("step 1"), std::string::npos) << err;
    EXPECT_FALSE(termsim::parse_script(R"({"steps": [{"send_hex": "0g"}]})", codec, s, err));
}

} // namespace
