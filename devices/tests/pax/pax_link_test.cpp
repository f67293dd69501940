// The PAX frame layer against corlane's test pair, with its network flag
// off (serial) and on (IP), on the manual clock: framing, the terminal's
// corrupt frames and stray bytes, answers in several packets, another
// command's answer kept for later, resends and the time-out, the cancel that
// passes an outstanding request, EOT on serial, the reconnect on IP, and the
// clean-up that stops a cancelled command.
#include "pax_fixture.h"

using namespace paxt;

namespace {

class PaxLink : public PaxTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PaxLink, RequestsAreFramedAndAnswersReachTheFlow) {
    struct Case {
        std::string cmd, data, wire;
    };
    const Case cases[] = {
        {"A00", "", frame("A00" + FS + "1.44")},
        {"A10", "Hi" + FS + FS + "N", frame("A10" + FS + "1.44" + FS + "Hi" + FS + FS + "N")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cmd);
        drop_handle();
        connect(GetParam());
        ex() = Exchange{};
        ex().cmd = k.cmd;
        ex().data = k.data;
        ex().expect = {"A01"};
        Calls c;
        start(&c);
        EXPECT_EQ(wait_written(k.wire), k.wire);
        EXPECT_TRUE(waiting());
        Calls::Call r = answered(c, ACK + packet("A01", "000000" + FS + "OK" + FS + "x"));
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(value_of(r, "reply0"), "000000" + FS + "OK" + FS + "x");
        EXPECT_EQ(written(), ACK);
    }
}

// A frame the connection below cannot take yet is kept whole and goes out
// on the connection's write event; the next request waits behind it.
TEST_P(PaxLink, FrameTheConnectionRefusesGoesOutWhenItCanWrite) {
    connect(GetParam());
    const std::string req = frame("A00" + FS + "1.44");
    Q_io_pair_block_writes(peer(), true);
    Calls c;
    start(&c);
    rbat::after_queued(h->loop);
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(waiting());
    Q_io_pair_block_writes(peer(), false);
    EXPECT_EQ(wait_written(req), req);
    Calls::Call r = answered(c, ACK + packet("A01", "000000" + FS + "OK"));
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
}

TEST_P(PaxLink, CorruptFramesAreRefusedAndStrayBytesDropped) {
    std::string good = packet("A01", "000000" + FS + "OK");
    std::string bad_lrc = good;
    bad_lrc.back() = static_cast<char>(bad_lrc.back() ^ 0x5a);
    struct Case {
        const char *name;
        std::string bytes, answer, log;
    };
    const Case cases[] = {
        {"bad LRC", bad_lrc, NAK,
         "PAX: Message LRC verification failed: dropped (" + std::to_string(bad_lrc.size()) + " bytes)"},
        {"bad status", frame("X" + FS + "A01" + FS + "1.44"), NAK, "PAX: Message status malformed"},
        {"bad command", frame("0" + FS + "A0001" + FS + "1.44"), NAK, "PAX: Message command malformed"},
        {"stray bytes", "junk", "", "PAX: Unexpected data was dropped (4 bytes)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        drop_handle();
        connect(GetParam());
        ex() = Exchange{};
        Calls c;
        start(&c);
        wait_written(frame("A00" + FS + "1.44"));
        feed(ACK + k.bytes);
        EXPECT_EQ(k.answer.empty() ? written() : wait_written(k.answer), k.answer);
        EXPECT_NE(log().find(k.log), std::string::npos);
        EXPECT_EQ(c.count(), 0u);
        // The good answer still ends the exchange.
        Calls::Call r = answered(c, good);
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(value_of(r, "reply0"), "000000" + FS + "OK");
    }
}

// Neither a frame whose ETX never comes, nor an answer whose packets keep
// saying more follows, is kept growing: once either runs past the bound the
// link fails with an error and the operation ends.
TEST_P(PaxLink, FrameOrAnswerThatNeverEndsFailsTheLink) {
    const std::string piece(4096, 'x');
    struct Case {
        const char *what;
        std::string first, each; // sent once, then again and again
    };
    const Case cases[] = {
        {"frame", STX + "0" + FS + "A01" + FS + "1.44" + FS, piece},
        {"answer", packet("A01", "000000" + FS + "OK" + FS, '1'), packet("A01", piece, '1')},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        drop_handle();
        connect(GetParam());
        Calls c;
        start(&c);
        wait_written(frame("A00" + FS + "1.44"));
        feed(ACK + k.first);
        for (size_t sent = 0; sent <= 2 * PAX_MAX_FRAME && c.count() == 0; sent += k.each.size()) {
            feed(k.each);
            rbat::after_queued(h->loop);
        }
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_GENERICFAIL);
        EXPECT_EQ(c.at(0).error, std::string("Error reading message: ") + k.what + " too long");
        EXPECT_NE(log().find(std::string("PAX: ") + k.what + " longer than " + std::to_string(PAX_MAX_FRAME) +
                             " bytes"),
                  std::string::npos);
    }
}

// On a real exchange the I/O trace shows the commands and the fields
// around them, never the account, PIN block or KSN; the answer after a
// hidden one is shown again.
TEST_P(PaxLink, TraceMasksThePinExchange) {
    connect(GetParam());
    const std::string account = "4761739001010010", block = "0123456789ABCDEF", ksn = "FFFF9876543210E00001";
    ex().cmd = "A28";
    ex().data = account + FS + "1" + FS + "1";
    Calls c;
    start(&c);
    wait_written(frame("A28" + FS + "1.44" + FS + ex().data));
    ex().expect = {"A29", "A01"};
    feed(ACK + packet("A29", "000000" + FS + "OK" + FS + block + FS + ksn));
    Calls::Call r = answered(c, packet("A01", "000000" + FS + "OK" + FS + "SER123"));
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    // The trace's lines alone: the exchange itself puts the answers into
    // its result, which the log shows.
    std::string all = log(), l;
    for (size_t at = all.find(" IO "); at != std::string::npos; at = all.find(" IO ", at + 1)) {
        l += all.substr(at, all.find("\n\n", at) - at);
    }
    EXPECT_TRUE(rbat::log_shows(l, "A28")) << l;
    EXPECT_TRUE(rbat::log_shows(l, "A29")) << l;
    EXPECT_TRUE(rbat::log_shows(l, "SER123")) << l;
    for (const std::string &secret : {account, account.substr(6), block, ksn}) {
        EXPECT_FALSE(rbat::log_shows(l, secret)) << secret << "\n" << l;
    }
}

TEST_P(PaxLink, PacketsOfOneAnswerAreOneMessageAndAnotherCommandWaitsItsTurn) {
    connect(GetParam());
    ex().expect = {"A01", "A99"};
    Calls c;
    start(&c);
    wait_written(frame("A00" + FS + "1.44"));
    // Three packets in three reads, then a packet that starts an answer
    // cut short by another command's answer.
    feed(ACK + packet("A01", "000000" + FS + "OK" + FS + "SER", '1'));
    feed(packet("A01", "123" + FS + "A6", '1'));
    feed(packet("A01", "0" + FS + "PayDroid"));
    EXPECT_EQ(wait_written(ACK + ACK + ACK), ACK + ACK + ACK);
    feed(packet("A01", "000000" + FS + "part", '1') + packet("A99", "000000" + FS + "OK"));
    ASSERT_TRUE(c.wait(1));
    Calls::Call r = c.at(0);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    // The first message the flow took was the whole three-packet answer;
    // the cut answer was dropped for the command the flow waited for next.
    EXPECT_EQ(value_of(r, "reply0"), "000000" + FS + "OK" + FS + "SER123" + FS + "A60" + FS + "PayDroid");
    EXPECT_EQ(value_of(r, "reply1"), "000000" + FS + "OK");
    EXPECT_NE(log().find("Received unexpected response command 'A01'"), std::string::npos);
}

TEST_P(PaxLink, UnansweredRequestIsResentFiveTimesThenTimesOut) {
    connect(GetParam());
    const std::string req = frame("A00" + FS + "1.44");
    Calls c;
    start(&c);
    EXPECT_EQ(wait_written(req), req);
    // A NAK brings the request again at once; silence after 3000 ms.
    feed(NAK);
    EXPECT_EQ(wait_written(req), req);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Q_clock_advance_ms(PAX_RESEND_MS);
        EXPECT_EQ(wait_written(req), req);
    }
    // The fifth resend was the last: the operation ends TIMEOUT.
    Q_clock_advance_ms(PAX_RESEND_MS);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_TIMEOUT);
    EXPECT_EQ(written(), "");
    std::string l = log();
    EXPECT_NE(l.find("PAX: NAK!"), std::string::npos);
    EXPECT_NE(l.find("PAX: NO RESPONSE!"), std::string::npos);
    EXPECT_NE(l.find("PAX: RESEND!"), std::string::npos);
}

// A NAK ends the taking apart of its read: the request goes again and what
// came after the NAK waits for the terminal's next bytes, then is read in
// order before them.
TEST_P(PaxLink, WhatFollowsANakWaitsForTheNextRead) {
    connect(GetParam());
    const std::string req = frame("A00" + FS + "1.44");
    Calls c;
    start(&c);
    wait_written(req);
    feed(NAK + ACK + packet("A01", "000000" + FS + "OK"));
    EXPECT_EQ(wait_written(req), req);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(c.count(), 0u);
    Calls::Call r = answered(c, ACK);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(value_of(r, "reply0"), "000000" + FS + "OK");
    EXPECT_EQ(written(), ACK);
}

TEST_P(PaxLink, CancelGoesOutPastTheOutstandingRequestAndIsNeverResent) {
    connect(GetParam());
    const std::string req = frame("A00" + FS + "1.44");
    Calls c;
    start(&c);
    wait_written(req);
    feed(ACK);
    on_loop(h, [&] { QD_dev_pax_add_message(h, "A14", nullptr, 0); });
    const std::string cancel = frame("A14" + FS + "1.44");
    EXPECT_EQ(wait_written(cancel), cancel);
    EXPECT_TRUE(waiting());
    // The ACK stopped the request's resends; the cancel started none.
    Q_clock_advance_ms(PAX_RESEND_MS);
    rbat::after_queued(h->loop);
    EXPECT_EQ(written(), "");
    feed(packet("A01", "100002" + FS + "Canceled"));
    ASSERT_TRUE(c.wait(1));
}

TEST_P(PaxLink, NextRequestWaitsForEotOnSerialAndForAReconnectOnIp) {
    bool network = GetParam();
    connect(network);
    const std::string req = frame("A00" + FS + "1.44");
    Calls first;
    start(&first);
    wait_written(req);
    answered(first, ACK + packet("A01", "000000" + FS + "OK"));
    EXPECT_EQ(written(), ACK);
    int connects = Q_io_pair_connects(peer());

    ex() = Exchange{};
    Calls second;
    start(&second);
    // One request at a time: the terminal has not released the link.
    rbat::after_queued(h->loop);
    EXPECT_EQ(written(), "");
    if (network) {
        // The terminal closes after each answer; the layer keeps that from
        // the handle and the next write connects again.
        Q_io_pair_inject(peer(), Q_EVENT_DISCONNECTED, nullptr);
        EXPECT_TRUE(until([&] { return Q_io_pair_connects(peer()) == connects + 1; }));
    } else {
        feed(EOT);
    }
    EXPECT_EQ(wait_written(req), req);
    // An EOT that comes late, with the answer in the same read.
    answered(second, EOT + ACK + packet("A01", "000000" + FS + "OK"));
    EXPECT_EQ(second.at(0).code, QD_RESULT_SUCCESS) << second.at(0).error;
    std::string l = log();
    EXPECT_EQ(l.find("received DISCONNECTED event, consuming it") != std::string::npos, network);
    EXPECT_EQ(l.find("reconnection successful") != std::string::npos, network);
    EXPECT_EQ(l.find("DISCONNECT: NOT expected"), std::string::npos);
}

// A payment's amount under key 6 and a cancel while the terminal works on
// the request: the clean-up sends the cancel once and ends with the
// terminal's answer, or after 5000 ms without one.
TEST_P(PaxLink, CancelledFlowStopsTheTerminalOnceWithAnAmountStored) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "terminal answers" : "terminal silent");
        drop_handle();
        connect(GetParam());
        ex() = Exchange{};
        ex().wrapped = true;
        const std::string req = frame("A00" + FS + "1.44"), cancel = frame("A14" + FS + "1.44");
        Calls c;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "exchange", nullptr), QD_RESULT_SUCCESS);
            Q_hash_multi_u64_insert_uint(h->driver_state, PAX_AMOUNT, 1250);
            h->sm = QD_dev_pax_flow_sm(exchange_flow);
            QD_op_run(h, Calls::cb, &c);
        });
        wait_written(req);
        feed(ACK);
        rbat::after_queued(h->loop);
        Calls none;
        ASSERT_EQ(QD_cancel(h, Calls::cb, &none), QD_RESULT_SUCCESS);
        EXPECT_EQ(wait_written(cancel), cancel);
        if (answers) {
            feed(ACK + packet("A01", "100002" + FS + "Canceled"));
        } else {
            Q_clock_advance_ms(PAX_TIMEOUT_DEFAULT);
        }
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_CANCEL) << c.at(0).error;
        rbat::after_queued(h->loop);
        EXPECT_EQ(written().find(cancel), std::string::npos);
        EXPECT_EQ(none.count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, PaxLink, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "ip" : "serial"; });

} // namespace
