// The RBA driver's device management against the simulated terminal: the
// first and later opens, a swapped or unreadable terminal, the firmware
// and identity checks, terminal settings, language, card removal, resets
// and the clock, on the manual clock.
#include "rba_mgmt_shared.h"

using namespace rbat;

namespace {

class RbaMgmt : public RbaTerm {};

// Every setting as the driver wants it (firmware 23.00.00, not Bluetooth).
void settled(rba::Profile &p, const std::string &reboot_time) {
    const char *ones[] = {"10.1", "7.15", "7.28", "7.45", "13.11", "13.14", "9.2",  "9.15", "22.1",
                          "22.2", "22.3", "22.4", "22.5", "22.6",  "19.1",  "19.2", "19.3"};
    for (const char *k : ones) {
        p.config[k] = "1";
    }
    for (const char *k : {"10.2", "7.1", "7.22", "19.13", "8.22"}) {
        p.config[k] = "0";
    }
    p.config["10.3"] = "2";
    p.config["7.46"] = reboot_time;
    p.config["11.1"] = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88e 1"; // case does not matter
    p.config["11.2"] = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
    p.config["10.11"] = "x";
}

TEST_F(RbaMgmt, FirstOpenThenSecondOpen) {
    serve();
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error << log();
    std::vector<std::string> got = term->received();
    std::string why;
    EXPECT_TRUE(
        in_order(got,
                 {"00.0000", "07.", "61.4" + gs() + "10" + fs(), "60.4" + gs() + "10" + gs() + "12345678",
                  "00.0000", "61.91" + gs() + "1", "61.7" + gs() + "46", "33.01.0000", "29.00000409",
                  "28.900004091", "29.00000410", "28.900004101", "15.8", "61.10" + gs() + "1",
                  "60.10" + gs() + "1" + gs() + "1", "00.0000", "63./HOST/VQCSEL.K3Z", "62.", "62."},
                 &why))
        << why;
    EXPECT_EQ(term->config("4.10"), "12345678");
    EXPECT_EQ(term->config("10.11"), "VQAD.K3Z      50 1111111 00:00 24:00 101");
    EXPECT_EQ(info("serialnum"), "12345678");
    EXPECT_EQ(info("device_model"), "iSC250");
    EXPECT_EQ(info("device_encryption"), "None");
    EXPECT_EQ(info("pole_lines"), "5");
    EXPECT_EQ(term->count_received("63."), 6u); // the isc250 has no hardware parameters
    EXPECT_EQ(term->uploads().size(), 6u);
    Calls nr;
    QD_dev_needs_reboot(h, Calls::cb, &nr);
    ASSERT_TRUE(nr.wait(1));
    EXPECT_NE(nr.at(0).dict.find("needs_reboot=yes"), std::string::npos) << nr.at(0).dict;

    // The second open checks the stored serial number and stops after the
    // pole display: no "07.", no settings, no forms; status 00 needs no reset.
    ASSERT_EQ(close_handle().code, QD_RESULT_SUCCESS);
    size_t mark = term->received().size();
    o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    std::vector<std::string> again = received_from(mark);
    EXPECT_TRUE(
        in_order(again, {"11.", "61.4" + gs() + "10" + fs(), "29.00000409", "29.00000410", "15.8"}, &why))
        << why;
    for (const std::string &m : again) {
        EXPECT_NE(m.substr(0, 3), "07.");
        EXPECT_NE(m.substr(0, 3), "00.");
        EXPECT_NE(m.substr(0, 3), "60.");
        EXPECT_NE(m.substr(0, 3), "63.");
    }
}

// Firmware below 14.00.00 ends the open after device information.
TEST_F(RbaMgmt, OldFirmwareStopsAfterDeviceInformation) {
    term->edit([](rba::Profile &p) { p.version = "1399"; });
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    std::vector<std::string> got = term->received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "61.7" + gs() + "46");
    EXPECT_EQ(info("device_appver"), "130909");
    EXPECT_EQ(info("device_reboot_time"), "03:00");
}

// A terminal whose status asks for a reset and that only acknowledges it
// counts as reset once 500 ms have passed.
TEST_F(RbaMgmt, AckOnlyResetAtOpen) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    ASSERT_EQ(close_handle().code, QD_RESULT_SUCCESS);
    term->edit([](rba::Profile &p) {
        p.status = "20";
        p.reset_answer = "";
    });
    int64_t t0 = Q_time_mono_ms();
    size_t mark = term->received().size();
    Calls::Call o = open();
    EXPECT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_GE(Q_time_mono_ms() - t0, 500);
    EXPECT_LT(Q_time_mono_ms() - t0, 5000);
    std::string why;
    // The reset was sent, so the open waits for the card to leave.
    EXPECT_TRUE(in_order(received_from(mark), {"11.", "00.0000", "33.01.0000", "61.4"}, &why)) << why;
}

// Settings the terminal already has are not written; a reboot time of 0, a
// missing row or another value makes one write of the whole table, with a
// fresh reboot time, and a reset after it.
TEST_F(RbaMgmt, Settings) {
    struct Case {
        const char *name;
        std::function<void(rba::Profile &)> edit;
        bool write;
    } cases[] = {
        {"all equal", [](rba::Profile &p) { settled(p, "0345"); }, false},
        {"reboot time 0", [](rba::Profile &p) { settled(p, "0"); }, true},
        {"missing row",
         [](rba::Profile &p) {
             settled(p, "0345");
             p.config.erase("22.4");
         },
         true},
        {"other credit text",
         [](rba::Profile &p) {
             settled(p, "0345");
             p.config["11.2"] = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 c8e 0";
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart(c.edit);
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        std::vector<std::string> writes;
        std::vector<std::string> got = term->received();
        size_t at = got.size();
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i].compare(0, 6, "60.10" + gs()) == 0) {
                writes.push_back(got[i]);
                at = i;
            }
        }
        ASSERT_EQ(writes.size(), c.write ? 1u : 0u);
        if (!c.write) {
            continue;
        }
        ASSERT_LT(at + 1, got.size());
        EXPECT_EQ(got[at + 1], "00.0000");
        std::string t = term->config("7.46");
        ASSERT_EQ(t.size(), 4u) << t;
        int hhmm = std::stoi(t);
        EXPECT_TRUE((hhmm >= 330 && hhmm <= 359) || (hhmm >= 400 && hhmm <= 430)) << t;
        EXPECT_EQ(info("device_reboot_time"), t.substr(0, 2) + ":" + t.substr(2));
        EXPECT_EQ(term->config("22.4"), "1");
        EXPECT_EQ(term->config("7.22"), "0");
    }
}

// German and Italian are language digit '1' on the terminal.
TEST_F(RbaMgmt, LanguageDigits) {
    struct Case {
        QD_lang_t lang;
        const char *digit;
    } cases[] = {{QD_LANG_DE, "1"}, {QD_LANG_IT, "1"}, {QD_LANG_FR, "3"}, {QD_LANG_ES, "2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lang);
        restart([](rba::Profile &p) {
            p.variables["000409"] = "9";
            p.variables["000410"] = "9";
        });
        ASSERT_EQ(QD_dev_set_default_language(h, c.lang), QD_RESULT_SUCCESS);
        ASSERT_EQ(QD_dev_set_current_language(h, c.lang), QD_RESULT_SUCCESS);
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        EXPECT_EQ(term->variable("409"), c.digit);
        EXPECT_EQ(term->variable("410"), c.digit);
    }
}

// A card left in the reader: the terminal is reset and polled at most 901
// times more; the operation then ends.
TEST_F(RbaMgmt, CardLeftIn) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    term->edit([](rba::Profile &p) { p.card_polls = 5000; });
    size_t polls = term->count_received("33.");
    size_t resets = term->count_received("00.");
    Calls c;
    ASSERT_EQ(QD_dev_remove_card(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    EXPECT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(term->count_received("33.") - polls, 1u + 901u);
    EXPECT_EQ(term->count_received("00.") - resets, 1u);
}

// Heartbeat, date and time, and a display string as the terminal sees them.
TEST_F(RbaMgmt, HeartbeatClockAndDisplay) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    Calls hb;
    ASSERT_EQ(QD_dev_heartbeat(h, Calls::cb, &hb), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(hb).code, QD_RESULT_SUCCESS);
    Calls dt;
    ASSERT_EQ(QD_dev_set_datetime(h, Calls::cb, &dt), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(dt).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->variable("201").size(), 6u);
    EXPECT_EQ(term->variable("202").size(), 6u);
    Calls ds;
    ASSERT_EQ(QD_dev_display_string(h, "HELLO", Calls::cb, &ds), QD_RESULT_SUCCESS);
    EXPECT_EQ(settle(ds).code, QD_RESULT_SUCCESS);
    EXPECT_EQ(term->received().back(), "24.MSG.K3Z" + fs() + "TPROMPTLINE1,HELLO");
    on_loop(h, [&] {
        QD_dev_rba_clear_state(h, true);
        EXPECT_EQ(QD_dev_rba_set_datetime(h, 0), QD_RESULT_SUCCESS);
        Q_state_machine_destroy(h->sm);
        h->sm = nullptr;
    });
}

// "97." drops the link; the driver connects again and reads the terminal.
TEST_F(RbaMgmt, RebootReconnects) {
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    size_t infos = term->count_received("07.");
    Calls r;
    ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &r), QD_RESULT_SUCCESS);
    Calls::Call c = settle(r, 60000);
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(term->count_received("97."), 1u);
    EXPECT_EQ(term->count_received("24.MSG.K3Z" + fs() + "TPROMPTLINE1,REBOOTING"), 1u);
    EXPECT_EQ(term->count_received("07."), infos + 1);
    EXPECT_GE(runner->links(), 2);
}

} // namespace

namespace {

void ignore_events(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {}
void giveback(QD_t *, Q_io_t *, bool, void *) {}

// A terminal that connected in: the handle opens on the lent connection
// with the IP-client open, which answers the terminal's serial number.
TEST_F(RbaMgmt, OpenOnALentConnectionAnswersTheSerialNumber) {
    Q_io_pair_t *peer = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, "lent", &peer);
    ASSERT_TRUE(Q_io_event_add(loop, io, ignore_events, nullptr));
    runner = std::make_unique<rba::Runner>(*term, rba::one_link(termsim::pair_transport(peer)));
    h = QD_create(QD_CONN_IPCLIENT, QD_DEV_TYPE_INGENICO_RBA, "12345678", nullptr, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(QD_attach_server_io(h, io, giveback, nullptr));
    Calls::Call o = open();
    EXPECT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_EQ(value_of(o, "serialnum"), "12345678");
    std::string why;
    EXPECT_TRUE(in_order(term->received(), {"00.0000", "07.", "61.91", "61.7"}, &why)) << why;
    EXPECT_EQ(term->count_received("29."), 0u);
    EXPECT_TRUE(destroy_handle(h));
    h = nullptr;
    runner->stop();
    after_queued(loop, [io] { Q_io_destroy(io); });
    Q_io_pair_destroy(peer);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Rba, MgmtBoth, ::testing::Values(QD_DEV_TYPE_INGENICO_RBA),
                         [](const auto &) { return std::string("rba"); });
