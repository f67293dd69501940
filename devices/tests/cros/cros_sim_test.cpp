// The CROS driver against the simulated CROS reader over a Bluetooth link
// (the channel's Bluetooth handshake, then CROS messages), on the manual
// clock: opens of each model and firmware, a swapped reader, the cancel
// with its resends, refusals, the decline of a transaction that waits to go
// online and the skipped second attempt, the completion's decline, and the
// wait for the card to leave.
#include "cros_fixture.h"

namespace {
using kt::has;

using crost::Calls;
using crost::CrosTerm;
namespace sim = termsim::cros;

TEST_F(CrosTerm, OpensByModelAndFirmware) {
    struct Case {
        const char *model, *firmware;
        QD_result_t code;
        const char *error;
        uint32_t caps;
    } cases[] = {
        {"WPC2", "0.04.11.93", QD_RESULT_SUCCESS, "", 0x456107},
        {"CHB2 v2", "1.00.02.29", QD_RESULT_SUCCESS, "", 0x400000}, // reads no card yet
        {"CHB2", "1.00.02.30", QD_RESULT_SUCCESS, "", 0x400007},
        {"wps3", "4.01.00.08", QD_RESULT_SUCCESS, "", 0x400107},
        {"WPS3", "4.01.00.07", QD_RESULT_DEVICE_UNSUPPORTED,
         "Device firmware version (4.01.00.07) is older than minimum supported (4.01.00.08)", 0},
        {"XYZ9", "1.0", QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported model (XYZ9)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model + std::string(" ") + c.firmware);
        restart([&](sim::Profile &p) {
            p.model = c.model;
            p.firmware = c.firmware;
        });
        Calls::Call o = open();
        ASSERT_EQ(o.code, c.code) << o.error;
        EXPECT_EQ(o.error, c.error);
        if (c.code != QD_RESULT_SUCCESS) {
            continue;
        }
        EXPECT_EQ(caps(), c.caps);
        EXPECT_EQ(info("device_model"), c.model);
        EXPECT_EQ(info("device_fwver"), c.firmware);
        EXPECT_EQ(info("device_kernver"), "1.2");
        EXPECT_EQ(info("serialnum"), "WP20000001");
        EXPECT_EQ(info("termparams_9F33"), "6028C8") << log();
        EXPECT_EQ(info("termparams_9F40"), "F000F0A001");
        EXPECT_EQ(info("ksn_emv"), "FFFF9876543210E00002");
        EXPECT_EQ(info("battery_status"), "charging");
        EXPECT_EQ(info("loadid"), "");
        // The open's road: drain, cancel, device info, EMV settings.
        std::vector<uint16_t> got = reader->received();
        std::vector<uint16_t> want = {0x8103, 0x8010, 0x8000, 0x8270};
        EXPECT_EQ(got, want);
    }
}

TEST_F(CrosTerm, OpensInSmallBlocksThroughNaks) {
    // Blocks of 16 bytes: the device info request goes in two blocks (the
    // first refused twice and sent again), its answer comes in eight, each
    // acknowledged by the host.
    serve();
    reader->edit([](sim::Profile &p) {
        p.block_size = 16;
        p.nak_blocks = 2;
    });
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(info("serialnum"), "WP20000001");
    std::vector<uint16_t> want = {0x8103, 0x8010, 0x8000, 0x8270};
    EXPECT_EQ(reader->received(), want);
}

TEST_F(CrosTerm, OpensOverHidReports) {
    // Every packet one report of 128 bytes, blocks of at most 122; the
    // handshake is the init message D0 00 in the channel's own framing.
    serve(QD_CONN_HID);
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(info("device_model"), "WPC2");
    std::vector<uint16_t> want = {0xD000, 0x8103, 0x8010, 0x8000, 0x8270};
    EXPECT_EQ(reader->received(), want);
}

TEST_F(CrosTerm, SwappedReaderKeepsTheNewSerial) {
    serve();
    reader->edit([](sim::Profile &p) { p.loadid = "LOAD42"; });
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("loadid"), "LOAD42");
    reader->edit([](sim::Profile &p) { p.serial = "WP20000002"; });
    Calls c;
    ASSERT_EQ(QD_dev_info(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    EXPECT_EQ(r.code, QD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(r.error, "Device swapped!");
    EXPECT_EQ(value_of(r, "serialnum_previous"), "WP20000001");
    EXPECT_EQ(value_of(r, "serialnum"), "WP20000002");
    EXPECT_EQ(info("serialnum"), "WP20000002");
}

TEST_F(CrosTerm, CancelRefusedThenAnswered) {
    struct Case {
        int nibble;
        const char *why;
    } cases[] = {{11, "device busy"}, {10, "command not allowed right now"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        restart([&](sim::Profile &p) {
            p.cancel_refusals = 2;
            p.cancel_refusal_nibble = c.nibble;
        });
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        // The open's own cancel took the refusals; the close gets them anew.
        reader->edit([&](sim::Profile &p) { p.cancel_refusals = 0; });
        EXPECT_EQ(reader->count(0x8010), 3u);
        std::string l = log();
        EXPECT_TRUE(has(l, std::string("Ignoring cancel response, ") + c.why));
        EXPECT_TRUE(has(l, "Sent: 0x8010 (Cancel Process (Resend))"));
    }
}

TEST_F(CrosTerm, SilentReaderGetsResendsThenTheSecondCancelIsSkipped) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    reader->edit([](sim::Profile &p) { p.cancel_silent = true; });
    size_t before = reader->count(0x8010);
    Calls first;
    ASSERT_EQ(QD_dev_reset_state(h, Calls::cb, &first), QD_RESULT_SUCCESS);
    // Bounded by the operation timer the first request started.
    EXPECT_EQ(settle(first).code, QD_RESULT_TIMEOUT);
    size_t sent = reader->count(0x8010) - before;
    EXPECT_GE(sent, 3u);
    std::string l = log();
    EXPECT_TRUE(has(l, "Resending cancel command."));
    EXPECT_TRUE(has(l, "Sent: 0x8010 (Cancel Process (Resend))"));
    // The cancel was never answered: the next one gives up at once,
    // sending nothing.
    log();
    Calls again;
    ASSERT_EQ(QD_dev_reset_state(h, Calls::cb, &again), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(again).code, QD_RESULT_SUCCESS);
    std::string l2 = log_since();
    EXPECT_TRUE(has(l2, "Cancel already failed once, skipped another attempt."));
    EXPECT_FALSE(has(l2, "Sent: 0x8010"));
    reader->edit([](sim::Profile &p) { p.cancel_silent = false; });
}

TEST_F(CrosTerm, CancelAnswersTheReadersRequests) {
    // The first cancel is refused (busy) and the reader follows it with a
    // request of its own.
    struct Case {
        const char *request;
        std::vector<uint16_t> after_cancel; // what the host sends from the first 0x8010 on
    } cases[] = {
        // A card result: acknowledged, and the cancel goes on.
        {"0102", {0x8010, 0x8103, 0x8010, 0x8103}},
        // A transaction that wants to go online: declined instead.
        {"0248", {0x8010, 0x8249, 0x8218, 0x8249, 0x8227}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        restart();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        reader->edit([&](sim::Profile &p) {
            p.cancel_refusals = 1;
            p.after["8010"] = c.request;
        });
        size_t before = reader->received().size();
        Calls r;
        ASSERT_EQ(QD_dev_reset_state(h, Calls::cb, &r), QD_RESULT_SUCCESS);
        EXPECT_EQ(settle(r).code, QD_RESULT_SUCCESS);
        // The last acknowledgement needs no answer: it may still be on its
        // way to the reader when the cancel has ended.
        rbat::until([&] { return reader->received().size() >= before + c.after_cancel.size(); },
                    std::chrono::seconds(10));
        std::vector<uint16_t> got = reader->received();
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        EXPECT_EQ(got, c.after_cancel);
        reader->edit([](sim::Profile &p) { p.after.clear(); });
    }
}

TEST_F(CrosTerm, OpenDeclinesATransactionWaitingToGoOnline) {
    // The reader holds a transaction that asks to go online: the open's
    // drain ends with it, and the open's cancel declines it instead of
    // sending a cancel.
    serve();
    reader->edit([](sim::Profile &p) { p.after["8103"] = "0248"; });
    // The drain ends once its clock moves on with nothing read: the clock
    // stands until the driver has answered the reader's request.
    Calls::Call o = open([&] { return reader->count(0x8249) > 0; });
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    std::vector<uint16_t> got = reader->received();
    std::vector<uint16_t> want = {0x8103, 0x8249, 0x8218, 0x8249, 0x8227, 0x8000, 0x8270};
    EXPECT_EQ(got, want);
    std::vector<std::string> data = reader->received_data();
    EXPECT_EQ(termsim::to_hex(data.at(2)), "DF 3B 04 8A 02 5A 33");
    EXPECT_EQ(reader->count(0x8010), 0u);
}

TEST_F(CrosTerm, CompletionDeclinedByTheCard) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    // No EMV payment runs: the completion is refused.
    Calls c0;
    ASSERT_EQ(QD_dev_payment_complete(h, "8A023030", nullptr, Calls::cb, &c0), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(c0).code, QD_RESULT_CANNOTRUN);
    reader->edit([](sim::Profile &p) {
        p.complete_declines = true;
        p.complete_result = 2;
    });
    struct Case {
        bool in_cancel;
        QD_result_t code;
        const char *error;
    } cases[] = {{false, QD_RESULT_CARDDECLINE, "card declined"},
                 {true, QD_RESULT_GENERICFAIL, "Operation failed"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in_cancel ? "during a cancel" : "alone");
        on_loop(h, [&] {
            Q_hash_multi_u64_insert_bool(h->driver_state, CROS_IN_EMV, true);
            // The open's cancel left its mark; a payment start clears it.
            Q_hash_multi_u64_insert_bool(h->driver_state, CROS_IN_CANCEL, k.in_cancel);
        });
        Calls c;
        ASSERT_EQ(QD_dev_payment_complete(h, "8A023030", nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
        // The result of the first completion came after it ended: the
        // second takes it in its acknowledgement wait, and then waits the
        // 90 s for the card (in steps of a second here).
        Calls::Call r = settle(c, 200000, 1000);
        EXPECT_EQ(r.code, k.code);
        EXPECT_EQ(r.error, k.error);
        std::vector<std::string> data = reader->received_data();
        std::vector<uint16_t> cmds = reader->received();
        ASSERT_FALSE(cmds.empty());
        bool sent = false;
        for (size_t i = 0; i < cmds.size(); ++i) {
            sent = sent || (cmds[i] == 0x8218 && termsim::to_hex(data[i]) == "DF 3B 04 8A 02 30 30");
        }
        EXPECT_TRUE(sent);
        // The completion data carry the card number: never in the log.
        std::string l = log();
        EXPECT_FALSE(rbat::log_shows(l, "4761739001010010"));
        EXPECT_FALSE(rbat::log_shows(l, std::string("\x47\x61\x73\x90\x01\x01\x00\x10", 8)));
        on_loop(h, [&] { Q_hash_multi_u64_remove(h->driver_state, CROS_IN_CANCEL); });
    }
}

TEST_F(CrosTerm, RemovalWaitEndsAfterNinetySecondsThenIsSkipped) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    bool card_in = true;
    Calls::Call r = run_flow(
        QD_cros_flow_wait_for_remove(),
        [&] { Q_hash_multi_u64_insert_bool(h->driver_state, CROS_CARD_IN, true); }, 1000);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS);
    on_loop(h, [&] { card_in = Q_hash_multi_u64_has(h->driver_state, CROS_CARD_IN); });
    EXPECT_FALSE(card_in);
    EXPECT_FALSE(has(log(), "Skipping remove-card detection loop"));
    // The trace names both ends of each hand-over inside the machine.
    EXPECT_TRUE(has(log(), "SM Remove card: START => RECEIVE"));
    r = run_flow(QD_cros_flow_wait_for_remove(),
                 [&] { Q_hash_multi_u64_insert_bool(h->driver_state, CROS_CARD_IN, true); });
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS);
    EXPECT_TRUE(has(log(), "Skipping remove-card detection loop due to previous failure."));
    // A display status "Card Removed" ends the wait and the skipping.
    on_loop(h, [&] { QD_dev_cros_data(h)->removal_failed = false; });
    r = run_flow(QD_cros_flow_wait_for_remove(), [&] {
        Q_hash_multi_u64_insert_bool(h->driver_state, CROS_CARD_IN, true);
        // The reader's display status, already read.
        std::string m = sim::message(0x0008, std::string("\0\0\0\x33", 4));
        Q_parser_append(h->read_parser, m.data(), m.size());
    });
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS);
    bool failed = true;
    on_loop(h, [&] { failed = QD_dev_cros_data(h)->removal_failed; });
    EXPECT_FALSE(failed);
    EXPECT_TRUE(has(log(), "Device says: Card Removed"));
}

} // namespace
