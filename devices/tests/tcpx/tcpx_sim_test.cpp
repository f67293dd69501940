// The TCPX driver's own flows against termsim's TCPX terminal over real
// byte streams (the in-memory pair, a pseudo-terminal, loopback TCP) on the
// manual clock: the open of each kind of terminal, a swapped terminal, the
// close, reboot, key load, MAC, clock, load identifier and the wait for a
// card's removal with its prompt and beeps.
#include "tcpx_fixture.h"

using namespace tcpxt;

namespace {

class TcpxLinks : public TcpxSim, public ::testing::WithParamInterface<Kind> {};

// The open over every link: what the terminal is, a VEGA session opened,
// its transaction stopped and the session closed; then the close, whose
// logo the terminal lacks.
TEST_P(TcpxLinks, OpenAndCloseWithoutTheLogo) {
    serve(GetParam());
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(info("device_model"), "iPP320");
    EXPECT_EQ(info("device_manuf"), "Ingenico");
    EXPECT_EQ(info("device_app"), "TCPX");
    EXPECT_EQ(info("device_appver"), "0912");
    EXPECT_EQ(info("serialnum"), "12345678");
    EXPECT_EQ(info("device_has_contactless"), "true");
    EXPECT_EQ(info("device_kernver"), "5.26");
    EXPECT_EQ(info("loadid"), "");
    EXPECT_EQ(QD_dev_tcpx_caps(h), 0x64B20Fu);
    // The kernel's version picks the terminal configurations.
    Calls l;
    ASSERT_EQ(QD_dev_loas(h, Calls::cb, &l), QD_RESULT_SUCCESS);
    ASSERT_TRUE(l.wait(1));
    EXPECT_EQ(value_of(l.at(0), "loa"), tcpx::loas_csv("5.26"));
    // The session was opened, the transaction stopped (seq 0), closed,
    // opened again for the versions, and closed.
    std::vector<std::string> vega;
    for (const std::string &r : term->received("F1.")) {
        tsx::Vega v;
        ASSERT_TRUE(tsx::Vega::parse(r.substr(3), v));
        vega.push_back(std::to_string(v.type) + (v.type == 4 ? ":" + std::to_string(v.scode) : ""));
    }
    EXPECT_EQ(vega, (std::vector<std::string>{"2", "4:17", "3", "2", "4:19", "5", "3"}));
    Calls::Call c = close_handle();
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    std::vector<std::string> six = term->received("6U.");
    EXPECT_EQ(six, std::vector<std::string>{"6U.0000000"});
    // A blank screen, then the welcome text in place of the missing logo.
    std::vector<std::string> shown = term->received("58.");
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[shown.size() - 2], "58.0040" + std::string(64, ' '));
    EXPECT_EQ(shown.back(), "58.0040" + tcpx::display_layout("WELCOME / BONJOUR", 4));
}

INSTANTIATE_TEST_SUITE_P(Streams, TcpxLinks, ::testing::Values(Kind::PAIR, Kind::PTY, Kind::TCP),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// Terminals by key management and serial number form; those the driver
// cannot use end the open with their code.
TEST_F(TcpxSim, OpenByKeyManagementAndSerial) {
    struct Case {
        char mode;
        const char *serial;
        bool cless;
        QD_result_t code;
        const char *error;
        const char *serial_after;
        const char *mac_slot;
    } cases[] = {
        {'M', "12345678", true, QD_RESULT_SUCCESS, "", "12345678", "14"},
        {'S', "123456 000000AB", false, QD_RESULT_SUCCESS, "", "AB123456", "02"},
        {'U', "12345678", true, QD_RESULT_DEVICE_UNSUPPORTED, "injected key is unsupported: DUKPT ('U')", "",
         ""},
        {'3', "12345678", true, QD_RESULT_DEVICE_UNSUPPORTED,
         "injected key is unsupported: Master/Session Triple Layer ('3')", "", ""},
        {'M', "Ingenico00000000", true, QD_RESULT_DEVICE_ERROR, "Device reports disconnected component(s)",
         "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.mode) + " " + c.serial);
        restart([&](tsx::Profile &p) {
            p.key_mode = c.mode;
            p.serial = c.serial;
            p.contactless = c.cless;
        });
        serve();
        Calls::Call o = open();
        EXPECT_EQ(o.code, c.code) << o.error;
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(info("serialnum"), c.serial_after);
        if (c.code != QD_RESULT_SUCCESS) {
            continue;
        }
        EXPECT_EQ(QD_dev_tcpx_caps(h), c.cless ? 0x64B20Fu : 0x64B20Du);
        // The key load with only a MAC key: one "40" in the mode's slot.
        const std::string key = "0123456789ABCDEF";
        Calls k;
        ASSERT_EQ(QD_dev_load_ms_keys(h, "", key.c_str(), "", Calls::cb, &k), QD_RESULT_SUCCESS);
        Calls::Call kc = settle(k);
        EXPECT_EQ(kc.code, QD_RESULT_SUCCESS) << kc.error;
        EXPECT_EQ(term->received("40."),
                  std::vector<std::string>{"40." + std::string(c.mac_slot) + key + std::string(16, '0')});
        // The log shows which key went, never the key.
        char *l = QD_dev_logging_get_buffer(h);
        std::string logged = l != nullptr ? l : "";
        Q_free(l);
        EXPECT_FALSE(rbat::log_shows(logged, key));
        EXPECT_NE(logged.find("Loaded mac key"), std::string::npos);
    }
}

// A later open that finds another serial number fails DEVICE_SWAPPED with
// both numbers; the handle keeps the one it knew.
TEST_F(TcpxSim, SwappedTerminal) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    ASSERT_EQ(close_handle().code, QD_RESULT_SUCCESS);
    term->edit([](tsx::Profile &p) { p.serial = "87654321"; });
    Calls::Call o = open();
    EXPECT_EQ(o.code, QD_RESULT_DEVICE_SWAPPED);
    EXPECT_EQ(o.error, "Device swapped!");
    EXPECT_EQ(value_of(o, "serialnum_previous"), "12345678");
    EXPECT_EQ(value_of(o, "serialnum"), "87654321");
    EXPECT_EQ(info("serialnum"), "12345678");
}

// The reboot: the message, "ER", the link drops and the terminal is away
// for its reboot time; the driver reconnects and opens the VEGA part again.
TEST_F(TcpxSim, RebootReconnects) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    size_t sessions = term->count_received("F1." + tcpx::vega_sync(2));
    Calls r;
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &r), QD_RESULT_SUCCESS);
    Calls::Call c = settle(r);
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(term->count_received("ER."), 1u);
    EXPECT_EQ(runner->links(), 2);
    EXPECT_EQ(term->received("58.").at(0), "58.0040" + tcpx::display_layout("REBOOTING", 4));
    // After the reboot only the VEGA part ran: two more session opens, no
    // second serial number request.
    EXPECT_EQ(term->count_received("F1." + tcpx::vega_sync(2)), sessions + 2);
    EXPECT_EQ(term->count_received("51."), 1u);
}

// MAC data in blocks of 200: one block is answered at once, two go out
// each after the link ACK of the one before; too much is refused before
// anything is sent.  A verification sends the MAC in its first block.
TEST_F(TcpxSim, MacBlocks) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    struct Case {
        size_t len;
        bool verify;
        bool right_mac;
        QD_result_t code;
        std::vector<std::string> heads; // block and last block numbers of what went out
    } cases[] = {
        {200, false, false, QD_RESULT_SUCCESS, {"6E.0000"}},
        {201, false, false, QD_RESULT_SUCCESS, {"6E.0001", "6E.0101"}},
        {51201, false, false, QD_RESULT_INVALIDUSE, {}},
        {201, true, true, QD_RESULT_SUCCESS, {"6G.0001", "6E.0101"}},
        {200, true, false, QD_RESULT_MACFAILURE, {"6G.0000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + (c.verify ? " verify" : ""));
        std::string data;
        for (size_t i = 0; i < c.len; ++i) {
            data += static_cast<char>('A' + i % 26);
        }
        // The right MAC to verify: the terminal's own over the data.
        std::string mac = "00000000";
        if (c.verify && c.right_mac) {
            Calls g;
            ASSERT_EQ(QD_dev_macgen(h, "", data.c_str(), false, Calls::cb, &g), QD_RESULT_SUCCESS);
            mac = value_of(settle(g), "mac");
        }
        size_t before = term->count_received("6E.") + term->count_received("6G.");
        Calls k;
        if (c.verify) {
            ASSERT_EQ(QD_dev_macverify(h, "", data.c_str(), mac.c_str(), Calls::cb, &k), QD_RESULT_SUCCESS);
        } else {
            ASSERT_EQ(QD_dev_macgen(h, "", data.c_str(), false, Calls::cb, &k), QD_RESULT_SUCCESS);
        }
        Calls::Call r = settle(k);
        EXPECT_EQ(r.code, c.code) << r.error;
        std::vector<std::string> got;
        std::vector<std::string> all = term->received("6");
        std::vector<std::string> mine;
        for (const std::string &m : all) {
            if (m.compare(0, 3, "6E.") == 0 || m.compare(0, 3, "6G.") == 0) {
                mine.push_back(m);
            }
        }
        for (size_t i = before; i < mine.size(); ++i) {
            got.push_back(mine[i].substr(0, 7));
        }
        EXPECT_EQ(got, c.heads);
        if (c.code == QD_RESULT_SUCCESS && !c.verify) {
            EXPECT_EQ(value_of(r, "mac").size(), 8u);
        }
        if (c.code == QD_RESULT_INVALIDUSE) {
            EXPECT_EQ(r.error, "generate mac failed, too much data given (51201 bytes, limit is 51200)");
        }
        if (c.code == QD_RESULT_MACFAILURE) {
            EXPECT_EQ(r.error, "given MAC did not match given data");
        }
        if (!c.heads.empty()) {
            // The first block carries the whole length and its data.
            std::string first = mine[before];
            EXPECT_EQ(first.substr(7, 18), "01" + std::string(16, '0'));
            std::string len = tcpx::format("%04X", static_cast<unsigned>(c.len));
            EXPECT_EQ(first.substr(25 + (c.verify ? 8 : 0), 4), len);
        }
    }
}

// The clock: the local time goes out as "6T"; a time of 0 is refused
// before anything is sent.
TEST_F(TcpxSim, SetDateTime) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls c;
    ASSERT_EQ(QD_dev_set_datetime(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(c).code, QD_RESULT_SUCCESS);
    Q_tm_t tm{};
    ASSERT_TRUE(Q_time_tolocal(1700000000, &tm));
    char want[32];
    Q_time_to_str(&tm, "6T.1%Y%m%d%H%M%S", want, sizeof want);
    ASSERT_EQ(term->count_received("6T."), 1u);
    // The clock moved a little while the open ran: compare to the minute.
    EXPECT_EQ(term->received("6T.").at(0).substr(0, 15), std::string(want).substr(0, 15));
    Calls::Call zero = run_flow(QD_tcpx_flow_set_datetime,
                                [&] { Q_hash_multi_u64_insert_int(h->driver_state, TCPX_DATETIME, 0); });
    EXPECT_EQ(zero.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(zero.error, "timestamp is invalid");
    EXPECT_EQ(term->count_received("6T."), 1u);
    // During an EMV transaction the clock is not set.
    on_loop(h, [&] { Q_hash_multi_u64_insert_bool(h->driver_state, TCPX_IN_EMV, true); });
    Calls e;
    EXPECT_EQ(QD_dev_set_datetime(h, Calls::cb, &e), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(e).code, QD_RESULT_CANNOTRUN);
}

// The load identifier written and read back whole, however long; the
// device information follows the terminal only once it took the write.
TEST_F(TcpxSim, LoadIdRoundTrip) {
    std::string id;
    for (int i = 0; i < 100; ++i) {
        id += static_cast<char>('a' + i % 26);
    }
    QD_load_set_emvfield(load, "", 31, id.c_str(), false);
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("loadid"), "");
    Calls::Call s = run_flow(QD_tcpx_flow_save_loadid);
    ASSERT_EQ(s.code, QD_RESULT_SUCCESS) << s.error;
    EXPECT_EQ(term->profile().loadid, id);
    std::string record = term->received("60.1").at(0);
    EXPECT_EQ(record.size(), 4u + 300u);
    EXPECT_EQ(record.substr(4, 100), id);
    EXPECT_EQ(record.substr(104), std::string(200, '\0'));
    // Read back by the next open.
    ASSERT_EQ(close_handle().code, QD_RESULT_SUCCESS);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("loadid"), id);
    Calls g;
    ASSERT_EQ(QD_dev_get_loadidentifier(h, Calls::cb, &g), QD_RESULT_SUCCESS);
    ASSERT_TRUE(g.wait(1));
    EXPECT_EQ(value_of(g.at(0), "loadid"), id);

    // A write the terminal refuses leaves the identifier as it was read.
    on_loop(h, [&] { QD_load_set_emvfield(h->load, "", 31, "NEWID", false); });
    tsx::Fault refuse;
    refuse.reply = "60.1";
    term->fault("60.1", refuse);
    Calls::Call f = run_flow(QD_tcpx_flow_save_loadid);
    EXPECT_EQ(f.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(f.error, "loadid save to table failed");
    EXPECT_EQ(info("loadid"), id);
    // One longer than the record is refused before anything is sent.
    size_t writes = term->count_received("60.");
    on_loop(h, [&] { QD_load_set_emvfield(h->load, "", 31, std::string(301, 'x').c_str(), false); });
    Calls::Call big = run_flow(QD_tcpx_flow_save_loadid);
    EXPECT_EQ(big.code, QD_RESULT_INVALIDUSE);
    EXPECT_EQ(big.error, "loadid too long (must be < 300 chars, was 301)");
    EXPECT_EQ(term->count_received("60."), writes + 1); // only the delete went out
}

// The wait for the card to leave: taken out before the first 400 ms, no
// prompt and no beep; left in, the prompt after 400 ms, then a beep 1600
// ms later and every 1250 ms until it is out.  A second wait right after
// ends at once.
TEST_F(TcpxSim, RemoveCard) {
    struct Case {
        int64_t removal_ms;
        int removal_beeps;
        size_t prompts, beeps;
    } cases[] = {{200, 0, 0, 0}, {0, 3, 1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.removal_beeps);
        restart([&](tsx::Profile &p) {
            p.card_in = true;
            p.removal_ms = c.removal_ms;
            p.removal_beeps = c.removal_beeps;
        });
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        size_t shown = term->count_received("58.");
        Calls r;
        ASSERT_EQ(QD_dev_remove_card(h, Calls::cb, &r), QD_RESULT_SUCCESS);
        // The removal wait is on and its first delay runs.
        ASSERT_TRUE(until([&] { return force_delay_running(); }));
        if (c.removal_ms > 0) {
            Q_clock_advance_ms(c.removal_ms);
        } else {
            Q_clock_advance_ms(400);
            ASSERT_TRUE(until([&] { return term->count_received("58.") == shown + 1; }));
            ASSERT_TRUE(until([&] { return force_delay_running(); }));
            Q_clock_advance_ms(1600);
            for (int b = 1; b < c.removal_beeps; ++b) {
                ASSERT_TRUE(until([&] { return term->beeps() == b; }));
                ASSERT_TRUE(until([&] { return force_delay_running(); }));
                Q_clock_advance_ms(1250);
            }
        }
        ASSERT_TRUE(r.wait(1));
        EXPECT_EQ(r.at(0).code, QD_RESULT_SUCCESS) << r.at(0).error;
        EXPECT_EQ(term->count_received("58.") - shown, c.prompts);
        EXPECT_EQ(static_cast<size_t>(term->beeps()), c.beeps);
        if (c.prompts > 0) {
            EXPECT_EQ(term->received("58.").back(),
                      "58.0040" + tcpx::display_layout("PLEASE REMOVE CARD", 4));
            EXPECT_EQ(term->received("5B."), std::vector<std::string>(c.beeps, "5B.5C"));
        }
        // Taken out is out: a later removal wait ends at once on the
        // reader's answer, the same bytes as the one that ended this wait.
        EXPECT_FALSE(term->profile().card_in);
        Calls again;
        ASSERT_EQ(QD_dev_remove_card(h, Calls::cb, &again), QD_RESULT_SUCCESS);
        ASSERT_TRUE(again.wait_for(1, std::chrono::seconds(10))) << log_text();
        EXPECT_EQ(again.at(0).code, QD_RESULT_SUCCESS) << again.at(0).error;
    }
}

// The session, as the terminal answers it: the tags it dumps when it
// closes end up in "icc" (the expiry widened to its last day); an answer
// saying the session is already open closes it and opens it again once,
// then uses it; any other result fails the open; "not open" at close is no
// error.
TEST_F(TcpxSim, SessionResultsAndTheClosingTags) {
    term->edit([](tsx::Profile &p) {
        p.close_tags = std::string{static_cast<char>(0x9F), 0x27, 0, 1, 0x40, 0x5F, 0x24, 0, 2, 0x25, 0x12};
    });
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    ASSERT_EQ(run_flow(QD_tcpx_flow_session_open).code, QD_RESULT_SUCCESS);
    Calls::Call closed = run_flow(QD_tcpx_flow_session_close);
    ASSERT_EQ(closed.code, QD_RESULT_SUCCESS) << closed.error;
    EXPECT_EQ(value_of(closed, "icc"), "9F2701405F2403251231");
    // The close ends once the tag dump is acknowledged; the terminal records
    // that acknowledgement a moment later, and it belongs to the close.
    ASSERT_TRUE(until([&] {
        std::vector<std::string> all = term->received("F1.");
        return !all.empty() && all.back().size() > 5 && all.back()[5] == 5;
    }));

    struct Case {
        const char *what;
        char result; // the result byte of every session answer (0: the terminal's own)
        QD_result_t code;
        std::vector<uint8_t> frames; // VEGA frame types sent (5: the tag dump's acknowledgement)
        const char *logged;          // a line the driver logs, or null
    } cases[] = {
        {"none open", 0, QD_RESULT_SUCCESS, {2}, nullptr},
        // The terminal refuses an open while a session is open: the driver
        // closes that one and opens again.
        {"one open", 0, QD_RESULT_SUCCESS, {2, 3, 5, 2}, nullptr},
        {"refused every time",
         7,
         QD_RESULT_SUCCESS,
         {2, 3, 5, 2},
         "EMV session already open, and reopen failed. Using existing session"},
        {"failing", 5, QD_RESULT_DEVICE_ERROR, {2}, "TCPX error message: open session failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        term->edit([&](tsx::Profile &p) { p.session_result = c.result; });
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        size_t before = term->count_received("F1.");
        Calls::Call o = run_flow(QD_tcpx_flow_session_open);
        EXPECT_EQ(o.code, c.code) << o.error;
        std::vector<uint8_t> sent;
        std::vector<std::string> all = term->received("F1.");
        for (size_t i = before; i < all.size(); ++i) {
            sent.push_back(static_cast<uint8_t>(all[i][5]));
        }
        EXPECT_EQ(sent, c.frames);
        char *l = QD_dev_logging_get_buffer(h);
        std::string logged = l != nullptr ? l : "";
        Q_free(l);
        if (c.logged != nullptr) {
            EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged.find("reopen failed"), std::string::npos) << logged;
        }
    }
    term->edit([](tsx::Profile &p) { p.session_result = 0; });
    // Closing a session twice: the terminal says none is open, no error.
    ASSERT_EQ(run_flow(QD_tcpx_flow_session_close).code, QD_RESULT_SUCCESS);
    QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
    Calls::Call nc = run_flow(QD_tcpx_flow_session_close);
    EXPECT_EQ(nc.code, QD_RESULT_SUCCESS) << nc.error;
    char *l = QD_dev_logging_get_buffer(h);
    EXPECT_NE(std::string(l != nullptr ? l : "").find("EMV session isn't open, skipping session close"),
              std::string::npos);
    Q_free(l);
}

// The cancels: an input cancel the terminal refuses fails, the same with
// its errors suppressed goes on; a reader cancel of the other kind of
// reader sends nothing; the EMV cancel needs a transaction, stops it,
// closes the session and waits for the card.
TEST_F(TcpxSim, Cancels) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    tsx::Fault refuse;
    refuse.reply = "50.1";
    term->fault("50", refuse);
    Calls::Call plain = run_flow(QD_tcpx_flow_cancel_input);
    EXPECT_EQ(plain.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(plain.error, "cancel request failed");
    term->fault("50", refuse);
    EXPECT_EQ(run_flow(QD_tcpx_flow_cancel_input_noerr).code, QD_RESULT_SUCCESS);

    size_t card = term->count_received("F0.");
    EXPECT_EQ(run_flow(QD_tcpx_flow_cancel_swipe_insert).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->count_received("F0."), card);
    EXPECT_EQ(run_flow(QD_tcpx_flow_cancel_insert).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->received("F0.").back(), "F0." + bytes({0, 4, 7, 0, 0, 18}));

    Calls none;
    ASSERT_EQ(QD_dev_payment_start_cancel(h, Calls::cb, &none), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(none).code, QD_RESULT_CANNOTRUN);
    on_loop(h, [&] { Q_hash_multi_u64_insert_bool(h->driver_state, TCPX_IN_EMV, true); });
    size_t vega = term->count_received("F1.");
    Calls c;
    ASSERT_EQ(QD_dev_payment_start_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    std::vector<std::string> all = term->received("F1.");
    ASSERT_GE(all.size(), vega + 2);
    tsx::Vega stop;
    ASSERT_TRUE(tsx::Vega::parse(all[vega].substr(3), stop));
    EXPECT_EQ(stop.type, 4);
    EXPECT_EQ(stop.scode, 17);
    EXPECT_EQ(stop.rcode, 0);
    EXPECT_EQ(static_cast<uint8_t>(all[vega + 1][5]), 3);                        // the session closed
    EXPECT_EQ(term->received("F0.").back(), "F0." + bytes({0, 4, 7, 0, 0, 12})); // the removal wait
    on_loop(h, [&] { EXPECT_FALSE(Q_hash_multi_u64_has(h->driver_state, TCPX_IN_EMV)); });
}

// The terminal's faults as the driver meets them: on the link (the same
// load-id read each time, and a display after it that the leftovers must
// not disturb) and in VEGA (the versions request of the open after a
// reboot).
TEST_F(TcpxSim, TerminalFaults) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    auto F = [](void (*set)(tsx::Fault &)) {
        tsx::Fault f;
        set(f);
        return f;
    };
    struct LinkCase {
        const char *name;
        tsx::Fault fault;
        size_t sendings;
    } link[] = {
        {"NAK", F([](tsx::Fault &f) { f.nak = true; }), 2},
        {"no ACK", F([](tsx::Fault &f) { f.no_ack = true; }), 2},
        {"bad LRC", F([](tsx::Fault &f) { f.bad_lrc = true; }), 1},
        {"split bytes", F([](tsx::Fault &f) { f.split = 1; }), 1},
        {"triple reply", F([](tsx::Fault &f) { f.copies = 3; }), 1},
    };
    for (const LinkCase &c : link) {
        SCOPED_TRACE(c.name);
        size_t before = term->count_received("60.0");
        term->fault("60.0", c.fault);
        Calls::Call r = run_flow(QD_tcpx_flow_get_loadid);
        EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
        EXPECT_EQ(term->count_received("60.0") - before, c.sendings);
        Calls::Call d = run_flow(QD_tcpx_flow_display_message);
        EXPECT_EQ(d.code, QD_RESULT_SUCCESS) << d.error;
    }
    struct VegaCase {
        const char *name;
        tsx::Fault fault;
        QD_result_t code;
        const char *error;
        size_t sendings;
    } vega[] = {
        {"duplicate command", F([](tsx::Fault &f) { f.duplicate_command = true; }), QD_RESULT_SUCCESS, "", 1},
        {"duplicate ack", F([](tsx::Fault &f) { f.ack_copies = 2; }), QD_RESULT_SUCCESS, "", 1},
        {"out-of-order ack", F([](tsx::Fault &f) { f.ack_seq_offset = 1; }), QD_RESULT_DEVICE_ERROR,
         "emv version request failed (vega_ack): received ACK out-of-order, expected 0 but got 1", 1},
        {"type-6 ack error", F([](tsx::Fault &f) { f.ack_error = 2; }), QD_RESULT_DEVICE_ERROR,
         "emv version request ack failed (vega): EMV app not found (0x02)", 1},
        {"silence", F([](tsx::Fault &f) { f.silent = true; }), QD_RESULT_TIMEOUT,
         "No EMV ACK RECEIVED -- RESEND MAX REACHED! (in_seq_id == 0)", 6},
    };
    for (const VegaCase &c : vega) {
        SCOPED_TRACE(c.name);
        auto versions = [&] {
            size_t n = 0;
            for (const std::string &m : term->received("F1.")) {
                tsx::Vega v;
                n += tsx::Vega::parse(m.substr(3), v) && v.type == 4 && v.scode == 19 ? 1 : 0;
            }
            return n;
        };
        size_t before = versions();
        term->clear_faults();
        term->fault("vega:19", c.fault);
        Calls::Call r = run_flow(QD_tcpx_flow_open_reboot);
        EXPECT_EQ(r.code, c.code) << r.error;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(versions() - before, c.sendings);
        if (c.code == QD_RESULT_SUCCESS) {
            EXPECT_EQ(info("device_kernver"), "5.26");
        }
    }
    term->clear_faults();
}

} // namespace
