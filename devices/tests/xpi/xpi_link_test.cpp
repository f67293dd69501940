// The XPI io layer under a real handle, its far end played by the test
// through corlane's in-memory pair, on the manual clock: what frees the
// link, what is handed up, what is answered ACK or NAK, the cancel that
// bypasses the frame in flight, resends on NAK and silence up to the
// time-out, and the reconnect a write makes after a drop.
#include "messaging.h"
#include "qd_drivers.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"
#include "xpi/xpi_int.h"
#include "xpi_test_util.h"

#include <corlane/clock.h>
#include <corlane/codec.h>

using kt::Calls;

namespace {

// The handle opens with no flow of its own, so the link starts idle.
bool create_bare(QD_t *h) {
    if (!QD_dev_create_xpi(h)) {
        return false;
    }
    h->slots.open = nullptr;
    h->slots.close = nullptr;
    return true;
}

std::string frame(const std::string &payload) {
    std::string f = "\x02" + payload + "\x03";
    f += static_cast<char>(Q_mem_calc_lrc(f.data() + 1, f.size() - 1));
    return f;
}

const std::string ACK = "\x06", NAK = "\x15", EOT = "\x04";

std::string spaced_hex(const std::string &bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

class XpiLink : public kt::LoopTest {
  protected:
    kt::Backend backend;
    QD_t *h = nullptr;
    Q_io_pair_t *peer = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
        QD_test_set_driver(QD_DEV_TYPE_XPI, create_bare, 0xc2);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_XPI, "term:1", nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
        peer = backend.peer(backend.made() - 1);
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override {
        if (h != nullptr) {
            EXPECT_TRUE(rbat::destroy_handle(h));
            h = nullptr;
        }
        rbat::handles_freed(loop);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        QD_test_set_driver(QD_DEV_TYPE_XPI, nullptr, 0);
        kt::LoopTest::TearDown();
    }

    // An operation that sends each payload (a cancel when it begins "S00")
    // with an op timer of 5000 ms, then waits until it is ended.
    void start(Calls &c, std::vector<std::string> payloads) {
        static std::vector<std::string> queued;
        queued = std::move(payloads);
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "link", nullptr), QD_RESULT_SUCCESS);
            Q_state_machine_t *m = Q_state_machine_create(0, "link", 0);
            Q_state_machine_insert_state(m, 1, "send", [](void *d, uint64_t *) {
                auto *hh = static_cast<QD_t *>(d);
                for (const std::string &p : queued) {
                    QD_dev_xpi_add_message(hh, p.substr(0, 3).c_str(), p.data() + 3, p.size() - 3, false);
                }
                Q_event_timer_start(hh->op_timer, 5000);
                return int{Q_SM_NEXT};
            });
            Q_state_machine_insert_state(m, 2, "wait", [](void *, uint64_t *) { return int{Q_SM_WAIT}; });
            h->sm = m;
            QD_op_run(h, Calls::cb, &c);
        });
    }
    void cancel(Calls &c) {
        Calls k;
        EXPECT_EQ(QD_cancel(h, Calls::cb, &k), QD_RESULT_SUCCESS);
        EXPECT_TRUE(c.wait(1));
    }
    // What the handle wrote since the last call, waiting until it holds
    // at least want bytes.
    std::string written(size_t want = 0) {
        std::string all;
        rbat::until(
            [&] {
                size_t len = 0;
                char *w = Q_io_pair_take_written(peer, &len, nullptr);
                all.append(w != nullptr ? w : "", len);
                Q_free(w);
                return all.size() >= want;
            },
            std::chrono::seconds(want > 0 ? 10 : 0));
        return all;
    }
    void feed(const std::string &bytes) {
        ASSERT_TRUE(Q_io_pair_feed(peer, bytes.data(), bytes.size(), nullptr));
    }
    bool waiting() {
        bool w = false;
        on_loop(h, [&] { w = QD_xpi_layer_waiting_for_response(h->io); });
        return w;
    }
    std::string handed_up() {
        std::string s;
        on_loop(h, [&] {
            s.assign(reinterpret_cast<const char *>(Q_parser_data(h->read_parser)),
                     Q_parser_len(h->read_parser));
        });
        return s;
    }
    // Everything the handle logged since the case began.
    std::string log() {
        logged += xpit::take_log(h);
        return logged;
    }
    std::string logged;
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
            ++n;
        }
        return n;
    }
    // Moves the clock in steps until c is answered.
    void advance_until(Calls &c, int64_t max_ms) {
        for (int64_t moved = 0; c.count() == 0 && moved < max_ms; moved += 100) {
            rbat::after_queued(loop);
            Q_clock_advance_ms(100);
            rbat::until([&] { return c.count() > 0; }, std::chrono::milliseconds(2));
        }
    }
};

// What the terminal sends while a frame is out: what frees the link, what
// is handed up to the driver, what the layer answers and logs.
TEST_F(XpiLink, Receiving) {
    struct Case {
        const char *name;
        std::vector<std::string> feeds; // one read each
        bool still_waiting;
        std::string up;     // handed to the driver
        std::string answer; // written back
        const char *log;
    } cases[] = {
        {"ACK alone", {ACK}, false, ACK, "", nullptr},
        {"ACK and a piece of a reply",
         {ACK + "\x02"
                "C3"},
         true,
         ACK,
         "",
         nullptr},
        {"ACK, then the reply in pieces",
         {ACK + "\x02"
                "C3",
          "000\x03", frame("C3000").substr(7)},
         false,
         ACK + "C3000",
         ACK,
         nullptr},
        {"ACK and the reply in one read", {ACK + frame("C3000")}, false, ACK + "C3000", ACK, nullptr},
        {"a reply alone", {frame("C3000")}, false, "C3000", ACK, nullptr},
        {"a bad LRC",
         {frame("C3000").substr(0, 7) + "\x55"},
         true,
         "",
         NAK,
         "XPI IO Layer: Message LRC verification failed: dropped (8 bytes)"},
        {"stray bytes",
         {"\x11\x22\x33" + frame("C3000")},
         false,
         "C3000",
         ACK,
         "XPI IO Layer: Unexpected data was dropped (3 bytes)"},
        {"byte by byte",
         {"\x02", "C", "3", "0", "0", "0", "\x03", frame("C3000").substr(7)},
         false,
         "C3000",
         ACK,
         nullptr},
        {"EOT", {EOT}, false, EOT, "", "XPI IO Layer: EOT!"},
        // A TLV length of 3 inside a binary reply is not its end.
        {"ETX inside a binary payload",
         {frame(std::string("C3100\x00\x05\x5F\x24\x03\x29\x12", 12))},
         false,
         std::string("C3100\x00\x05\x5F\x24\x03\x29\x12", 12),
         ACK,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        logged.clear();
        Calls op;
        start(op, {"C30"});
        ASSERT_EQ(written(6), frame("C30"));
        EXPECT_TRUE(waiting());
        for (const std::string &f : c.feeds) {
            feed(f);
            rbat::after_queued(loop);
        }
        std::string back = written(c.answer.size());
        EXPECT_EQ(rbat::until([&] { return handed_up() == c.up; }, std::chrono::seconds(5)), true)
            << "handed up: " << spaced_hex(handed_up());
        EXPECT_EQ(waiting(), c.still_waiting);
        EXPECT_EQ(back, c.answer);
        if (c.log != nullptr) {
            EXPECT_NE(log().find(c.log), std::string::npos) << log();
        }
        cancel(op);
    }
}

// A cancel goes out while a frame is unanswered; it is neither remembered
// nor resent and starts no resend timer, so the silence that follows sends
// the frame that was out, not the cancel.
TEST_F(XpiLink, CancelBypassesTheFrameInFlight) {
    Calls op;
    start(op, {"C30"});
    ASSERT_EQ(written(6), frame("C30"));
    on_loop(h, [&] { QD_dev_xpi_add_message_str(h, "S00", "200", false); });
    EXPECT_EQ(written(9), frame("S00200"));
    EXPECT_TRUE(waiting());
    // Another command waits for the frame's answer.
    on_loop(h, [&] { QD_dev_xpi_add_message_str(h, "S01", "", false); });
    EXPECT_EQ(written(), "");
    rbat::after_queued(loop);
    Q_clock_advance_ms(3000);
    EXPECT_EQ(written(6), frame("C30"));
    EXPECT_EQ(count(log(), "XPI IO Layer: NO RESPONSE!"), 1u);
    // Its answer frees the link for the command that waited.
    feed(ACK);
    EXPECT_EQ(written(6), frame("S01"));
    cancel(op);
}

// Silence: five resends 3000 ms apart, each restarting the op timer, then
// the operation ends TIMEOUT; NAKs count against the same five.
TEST_F(XpiLink, ResendsThenTimeout) {
    for (size_t naks : {0u, 2u}) {
        SCOPED_TRACE(naks);
        TearDown();
        SetUp();
        logged.clear();
        Calls op;
        start(op, {"C30"});
        ASSERT_EQ(written(6), frame("C30"));
        std::string sent;
        for (size_t i = 0; i < naks; ++i) {
            feed(NAK);
            sent += written(6);
        }
        advance_until(op, 60000);
        ASSERT_EQ(op.count(), 1u);
        EXPECT_EQ(op.at(0).code, QD_RESULT_TIMEOUT);
        sent += written();
        std::string five;
        for (int i = 0; i < 5; ++i) {
            five += frame("C30");
        }
        EXPECT_EQ(sent, five);
        EXPECT_EQ(count(log(), "XPI IO Layer: RESEND!"), 5u);
        EXPECT_EQ(count(log(), "XPI IO Layer: NO RESPONSE!"), 5u - naks);
    }
}

// A drop the user did not ask for is kept from the driver; its next write
// reconnects and goes out on the new connection.  A reconnect that fails
// reaches the driver: the operation ends.
TEST_F(XpiLink, ReconnectOnABlockedWrite) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "reconnect fails" : "reconnect succeeds");
        TearDown();
        SetUp();
        logged.clear();
        Q_io_pair_inject(peer, Q_EVENT_DISCONNECTED, nullptr);
        rbat::after_queued(loop);
        EXPECT_NE(log().find("XPI IO Layer: received DISCONNECTED event, consuming it"), std::string::npos);
        if (fails) {
            Q_io_pair_fail_opens(peer, 1);
        }
        Calls op;
        start(op, {"C30"});
        if (fails) {
            ASSERT_TRUE(op.wait(1));
            EXPECT_EQ(op.at(0).code, QD_RESULT_GENERICFAIL);
        } else {
            EXPECT_EQ(written(6), frame("C30"));
            EXPECT_EQ(op.count(), 0u);
        }
        EXPECT_EQ(Q_io_pair_connects(peer), fails ? 1 : 2);
        EXPECT_NE(log().find("XPI IO Layer: blocked a write, starting reconnect"), std::string::npos);
        if (!fails) {
            feed(ACK + frame("C3000"));
            EXPECT_TRUE(rbat::until([&] { return handed_up() == ACK + "C3000"; }, std::chrono::seconds(5)));
            cancel(op);
        }
    }
}

} // namespace
