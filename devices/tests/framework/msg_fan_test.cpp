// The ACK/NAK messenger over a real connection (the test pair): framing,
// the receive steps as one table of byte scripts, resends on the manual
// clock, a device that refuses every frame, and an unfinished frame that
// would grow without end.
#include "messaging.h"
#include "rba/rba_int.h"
#include "support/kestrix_fixture.h"

#include <corlane/codec.h>

#include <cstring>

using kt::Calls;

namespace {

struct Wire {
    std::mutex m;
    std::vector<std::pair<int64_t, std::string>> writes; // (clock ms, bytes)
};
Wire &wire() {
    static Wire w;
    return w;
}
void trace(QD_t *, int type, const uint8_t *data, size_t len) {
    if (type == 2) {
        std::lock_guard<std::mutex> lk(wire().m);
        wire().writes.emplace_back(Q_time_ms(), std::string(reinterpret_cast<const char *>(data), len));
    }
}
bool fan_create(QD_t *h) {
    kt::fake_create(h);
    h->slots.trace = trace;
    h->messaging_type = QD_MESSAGING_FAN;
    QD_messaging_create(h);
    return true;
}

std::string hex(const std::string &s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

class Fan : public kt::LoopTest {
  protected:
    kt::Backend backend;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        {
            std::lock_guard<std::mutex> lk(wire().m);
            wire().writes.clear();
        }
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_RBA, fan_create, 0x3ff);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
        ASSERT_NO_FATAL_FAILURE(open_ip(h));
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_WARN | QD_LOG_INFO, 0, 0));
    }
    void TearDown() override {
        if (h != nullptr) {
            destroy(h);
        }
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        kt::LoopTest::TearDown();
    }
    QD_messaging_fan_t *f() { return QD_messaging_fan_get(h); }
    // Everything written to the device since the last call.
    std::string written() {
        std::lock_guard<std::mutex> lk(wire().m);
        std::string all;
        for (auto &w : wire().writes) {
            all += w.second;
        }
        wire().writes.clear();
        return all;
    }
    void feed(const std::string &bytes) {
        on_loop(h, [&] {
            Q_parser_append(h->read_parser, bytes.data(), bytes.size());
            QD_messaging_fan_record_message(h);
        });
    }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_WARN | QD_LOG_INFO, 0, 0);
        return s;
    }
};

TEST_F(Fan, FramesAbcWithLrcOverDataAndEtx) {
    // The resend timer lives on the loop of the connection that came up.
    on_loop(h, [&] { EXPECT_EQ(Q_event_timer_get_loop(f()->resend_timer), Q_io_get_loop(h->io)); });
    EXPECT_EQ(f()->resend_interval_ms, 1000u);
    on_loop(h, [&] { QD_messaging_add_message(h, "ABC", 3); });
    EXPECT_EQ(hex(written()), "02 41 42 43 03 43 ");
    // Waiting for the acknowledgement: the next message stays queued.
    on_loop(h, [&] { QD_messaging_add_message(h, "D", 1); });
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(QD_messaging_has_write_messages(h));
    feed("\x06");
    EXPECT_EQ(hex(written()), "02 44 03 47 ");
    EXPECT_EQ(Q_mem_calc_lrc("D\x03", 2), 0x47);
}

// One table of byte scripts into the receive path: what the device gets
// back, which payloads come out, and the warning each leaves.
TEST_F(Fan, ReceiveScripts) {
    struct Case {
        const char *name;
        std::vector<std::string> reads; // one entry per read
        bool eot;
        std::string answer;                // bytes written back
        std::vector<std::string> payloads; // taken with get_message
        size_t acks;                       // markers left in front of them
        const char *warning;
    };
    const std::string abc("\x02"
                          "ABC\x03\x43",
                          6);
    std::vector<std::string> every_byte;
    for (char c : abc) {
        every_byte.emplace_back(1, c);
    }
    const std::vector<Case> cases = {
        {"two ACKs in one read", {"\x06\x06"}, false, "", {}, 2, nullptr},
        {"bad LRC",
         {std::string("\x02"
                      "ABC\x03\x44",
                      6)},
         false,
         "\x15",
         {},
         0,
         "Message LRC verification failed."},
        {"three stray bytes",
         {"xyz" + abc},
         false,
         "\x06",
         {"ABC"},
         0,
         "Unexpected data was dropped (3 bytes)."},
        {"split at every byte", every_byte, false, "\x06", {"ABC"}, 0, nullptr},
        {"frame and ACK in one read", {"\x06" + abc}, false, "\x06", {"ABC"}, 1, nullptr},
        {"empty frame", {std::string("\x02\x03\x03", 3)}, false, "", {}, 0, nullptr},
        {"EOT start",
         {std::string("\x04"
                      "ABC\x03\x43",
                      6)},
         true,
         "\x06",
         {"ABC"},
         0,
         nullptr},
        {"EOT without the flag is dropped",
         {std::string("\x04"
                      "ABC\x03\x43",
                      6)},
         false,
         "",
         {},
         0,
         "Unexpected data was dropped (6 bytes)."},
        {"two frames in one read", {abc + abc}, false, "\x06\x06", {"ABC", "ABC"}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        on_loop(h, [&] {
            QD_messaging_clear_pending_messages(h);
            f()->start_with_eot = c.eot;
        });
        written();
        log();
        for (const std::string &r : c.reads) {
            feed(r);
        }
        EXPECT_EQ(hex(written()), hex(c.answer));
        std::vector<std::string> got;
        size_t acks = 0;
        on_loop(h, [&] {
            for (const auto &e : f()->in_list) {
                if (e == "\x06") {
                    acks++;
                }
            }
            while (Q_parser_t *m = QD_messaging_fan_get_message(h, nullptr)) {
                got.emplace_back(reinterpret_cast<const char *>(Q_parser_data(m)), Q_parser_len(m));
                Q_parser_destroy(m);
            }
        });
        EXPECT_EQ(got, c.payloads);
        EXPECT_EQ(acks, c.acks);
        std::string l = log();
        if (c.warning != nullptr) {
            EXPECT_NE(l.find(c.warning), std::string::npos) << l;
        } else {
            EXPECT_EQ(l.find("WARN"), std::string::npos) << l;
        }
    }
}

TEST_F(Fan, GetAckAnswersOncePerMarker) {
    feed(std::string("\x06\x06\x02Z\x03", 5) + std::string(1, 'Z' ^ 0x03));
    on_loop(h, [&] {
        EXPECT_TRUE(QD_messaging_fan_get_ack(h));
        EXPECT_TRUE(QD_messaging_fan_get_ack(h));  // the second marker; the data after it stays
        EXPECT_FALSE(QD_messaging_fan_get_ack(h)); // data in front of any marker is dropped
    });
    EXPECT_NE(log().find("Received unexpected message (1 bytes)"), std::string::npos);
    // get_message: the flag is set by the marker in front of the payload.
    feed(std::string("\x06\x02Q\x03", 4) + std::string(1, 'Q' ^ 0x03));
    on_loop(h, [&] {
        bool ack = false;
        Q_parser_t *m = QD_messaging_fan_get_message(h, &ack);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(ack);
        EXPECT_EQ(Q_parser_len(m), 1u);
        Q_parser_destroy(m);
    });
}

// A terminal's ACK and its next message often come in one packet: the
// message must survive the wait for the ACK, for both readers of the ACK;
// a stray message in front of the ACK is still dropped.
TEST_F(Fan, MessageAfterTheAckInOnePacketIsKept) {
    auto frame = [](const std::string &body) {
        char lrc = 0x03;
        for (char c : body) {
            lrc = static_cast<char>(lrc ^ c);
        }
        return "\x02" + body + "\x03" + std::string(1, lrc);
    };
    feed("\x06" + frame("33.01X"));
    on_loop(h, [&] {
        EXPECT_TRUE(QD_messaging_fan_get_ack(h));
        bool ack = true;
        Q_parser_t *m = QD_messaging_fan_get_message(h, &ack);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(ack);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_parser_data(m)), Q_parser_len(m)), "33.01X");
        Q_parser_destroy(m);
    });
    feed(frame("29.stray") + "\x06" + frame("33.02Y"));
    on_loop(h, [&] {
        EXPECT_TRUE(QD_dev_rba_get_ack(h));
        Q_parser_t *m = QD_dev_rba_get_response(h, 33, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_parser_data(m)), Q_parser_len(m)), "02Y");
        Q_parser_destroy(m);
        EXPECT_FALSE(QD_messaging_has_read_messages(h));
    });
    EXPECT_NE(log().find("Received unexpected response type '29'"), std::string::npos);
}

TEST_F(Fan, UnfinishedFrameIsCappedAndAnsweredWithNak) {
    on_loop(h, [&] { f()->max_frame_len = 64; });
    feed("\x02" + std::string(40, 'a'));
    EXPECT_EQ(written(), "");
    feed(std::string(40, 'b'));
    EXPECT_EQ(hex(written()), "15 ");
    size_t left = 1;
    on_loop(h, [&] { left = Q_parser_len(h->read_parser); });
    EXPECT_EQ(left, 0u);
    EXPECT_NE(log().find("Unfinished message dropped"), std::string::npos);
    // The line recovers: the next whole frame is taken.
    feed(std::string("\x02ok\x03", 4) + std::string(1, 'o' ^ 'k' ^ 0x03));
    EXPECT_EQ(hex(written()), "06 ");
}

TEST_F(Fan, FramesLeftBehindByStopsDoNotPileUp) {
    on_loop(h, [&] { f()->max_frame_len = 64; });
    // Each read brings three frames with a bad check value; a pass stops at
    // the first, so two stay behind per read.
    const std::string bad = std::string("\x02"
                                        "abcdef"
                                        "\x03",
                                        8) +
                            std::string(1, '\0');
    for (int i = 0; i < 12; i++) {
        feed(bad + bad + bad);
        size_t left = 0;
        on_loop(h, [&] { left = Q_parser_len(h->read_parser); });
        EXPECT_LE(left, 64u) << "after read " << i;
    }
    EXPECT_NE(log().find("Unread data dropped"), std::string::npos);
}

// On the manual clock an idle loop jumps to its next timer.
class FanClock : public Fan {
  protected:
    void SetUp() override {
        Q_clock_set_manual(1700000000000);
        Fan::SetUp();
        Q_event_set_clock_jump(loop, true);
    }

    // Sends "ABC" inside a waiting operation to a device that never
    // answers; t0 is the clock when it was handed over.
    void send_unanswered(Calls &op, int64_t &t0) {
        start_waiting_op(h, &op);
        on_loop(h, [&] {
            t0 = Q_time_ms();
            QD_messaging_add_message(h, "ABC", 3);
        });
        ASSERT_TRUE(op.wait(1));
        EXPECT_EQ(op.at(0).code, QD_RESULT_TIMEOUT);
    }
};

TEST_F(FanClock, SilentDeviceGetsThreeResendsThenTimeout) {
    Calls op;
    int64_t t0 = 0;
    ASSERT_NO_FATAL_FAILURE(send_unanswered(op, t0));
    std::vector<std::pair<int64_t, std::string>> w;
    {
        std::lock_guard<std::mutex> lk(wire().m);
        w = wire().writes;
    }
    ASSERT_EQ(w.size(), 4u);
    for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].first - t0, static_cast<int64_t>(i) * 1000) << i;
        EXPECT_EQ(hex(w[i].second), "02 41 42 43 03 43 ");
    }
    EXPECT_NE(log().find("NO RESPONSE: RESEND!"), std::string::npos);
}

// The device acknowledged the message, then its reply came with a bad check
// value and stays unanswered after our NAK: the resend timer repeats the
// last message, as for any silence.
TEST_F(FanClock, SilenceAfterOurNakRepeatsTheLastMessage) {
    Calls op;
    start_waiting_op(h, &op);
    // In one loop turn, so that the clock cannot jump to a resend between
    // the steps.
    on_loop(h, [&] {
        QD_messaging_add_message(h, "ABC", 3);
        for (const std::string &in : {std::string("\x06"), std::string("\x02R\x03\x00", 4)}) {
            Q_parser_append(h->read_parser, in.data(), in.size());
            QD_messaging_fan_record_message(h);
        }
    });
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_TIMEOUT);
    const std::string abc = "02 41 42 43 03 43 ";
    EXPECT_EQ(hex(written()), abc + "15 " + abc + abc + abc);
}

// NAKs are answered at once and do not use up the resends of a silent
// device: three NAKs, then silence, still get three timed resends.
TEST_F(FanClock, NaksDoNotCountAgainstTheResendLimit) {
    Calls op;
    int64_t t0 = 0;
    start_waiting_op(h, &op);
    on_loop(h, [&] {
        t0 = Q_time_ms();
        QD_messaging_add_message(h, "ABC", 3);
        for (int i = 0; i < 3; ++i) {
            Q_parser_append(h->read_parser, "\x15", 1);
            QD_messaging_fan_record_message(h);
        }
    });
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_TIMEOUT);
    std::vector<std::pair<int64_t, std::string>> w;
    {
        std::lock_guard<std::mutex> lk(wire().m);
        w = wire().writes;
    }
    // The message, three NAK resends at once, three timed resends.
    ASSERT_EQ(w.size(), 7u);
    for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(hex(w[i].second), "02 41 42 43 03 43 ") << i;
        EXPECT_EQ(w[i].first - t0, i < 4 ? 0 : static_cast<int64_t>(i - 3) * 1000) << i;
    }
    EXPECT_NE(log().find("NAK RECEIVED: RESEND!"), std::string::npos);
}

// Only the NAKs drive this one: the resend timer is far away.  A device
// that answers every frame with NAK would keep the operation waiting for
// ever; a run of NAKs ends it with TIMEOUT.
TEST_F(Fan, EndlessNakEndsWithTimeout) {
    uint32_t limit = 0;
    on_loop(h, [&] {
        f()->resend_interval_ms = 3600 * 1000;
        limit = f()->max_nak_resends;
    });
    ASSERT_GT(limit, 3u);
    Calls op;
    start_waiting_op(h, &op);
    on_loop(h, [&] { QD_messaging_add_message(h, "ABC", 3); });
    for (uint32_t i = 0; i + 1 < limit; ++i) {
        feed("\x15");
    }
    // Every NAK short of the limit was answered with the message.
    EXPECT_EQ(op.count(), 0u);
    {
        std::lock_guard<std::mutex> lk(wire().m);
        EXPECT_EQ(wire().writes.size(), limit);
    }
    feed("\x15");
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_TIMEOUT);
    std::lock_guard<std::mutex> lk(wire().m);
    EXPECT_EQ(wire().writes.size(), limit);
}

TEST_F(Fan, AnAnswerResetsTheCount) {
    on_loop(h, [&] { f()->resend_interval_ms = 3600 * 1000; });
    Calls op;
    start_waiting_op(h, &op);
    on_loop(h, [&] { QD_messaging_add_message(h, "ABC", 3); });
    feed("\x15");
    feed("\x15");
    feed("\x06");
    on_loop(h, [&] {
        EXPECT_EQ(f()->resend_count, 0u);
        EXPECT_EQ(f()->nak_count, 0u);
        EXPECT_TRUE(f()->can_write);
    });
    EXPECT_EQ(op.count(), 0u);
    Calls c;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_CANCEL);
}

} // namespace

namespace {

// Resend mode 2 asks the device to answer again (NAK) instead of repeating
// the message; the count and the time-out are the same.
TEST_F(FanClock, ResendModeNakWritesNaks) {
    on_loop(h, [&] { f()->resend_mode = QD_FAN_RESEND_NAK; });
    Calls op;
    int64_t t0 = 0;
    ASSERT_NO_FATAL_FAILURE(send_unanswered(op, t0));
    std::lock_guard<std::mutex> lk(wire().m);
    ASSERT_EQ(wire().writes.size(), 4u);
    EXPECT_EQ(hex(wire().writes[0].second), "02 41 42 43 03 43 ");
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(wire().writes[i].second, "\x15") << i;
        EXPECT_EQ(wire().writes[i].first - t0, static_cast<int64_t>(i) * 1000) << i;
    }
}

} // namespace

namespace {

// The end of the last operation leaves the messenger idle: nothing queued,
// nothing to resend, the line free.
TEST_F(Fan, OperationEndClearsTheMessenger) {
    Calls op;
    start_waiting_op(h, &op);
    on_loop(h, [&] {
        QD_messaging_add_message(h, "ONE", 3);
        QD_messaging_add_message(h, "TWO", 3);
        EXPECT_FALSE(f()->can_write);
        EXPECT_TRUE(Q_event_timer_get_status(f()->resend_timer));
    });
    Calls c;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(op.wait(1));
    on_loop(h, [&] {
        EXPECT_TRUE(f()->can_write);
        EXPECT_TRUE(f()->out_list.empty());
        EXPECT_FALSE(f()->has_last);
        EXPECT_FALSE(Q_event_timer_get_status(f()->resend_timer));
    });
}

} // namespace
