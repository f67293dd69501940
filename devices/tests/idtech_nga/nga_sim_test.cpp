// The Spectrum Pro and Augusta drivers against simulated readers served by
// the shared runner over real byte streams (the in-memory pair as a serial
// line or as USB HID reports, a pseudo-terminal, loopback TCP through a
// test link), on the manual clock: both opens with and without a PIN pad,
// a swapped reader, readers without terminal data or without a load id, an
// orphaned Augusta transaction, an unknown model, the PIN pad's log dump
// when it stops listening, and passthrough given back after a failing PIN
// pad step.
#include "nga_sim_fixture.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <unistd.h>

using kt::Calls;
using namespace ngat;

namespace {

class NgaLinks : public NgaSim, public ::testing::WithParamInterface<Link> {};
class NgaHidLinks : public NgaLinks {};

TEST_P(NgaLinks, SpectrumProOpensWithItsPinpad) {
    serve(sim::Profile::spectrum_pro(), GetParam());
    Calls::Call c = open();
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << "\n" << log();
    const std::pair<const char *, const char *> expected[] = {
        {"device_manuf", "ID TECH"},         {"device_app", "Spectrum Pro"},
        {"device_fwver", "1.00.030"},        {"device_appver", "1.00.004"},
        {"device_model", "Spectrum Pro"},    {"serialnum", "SP123456"},
        {"device_kernver", "1.10.037"},      {"loadid", "LOAD0001"},
        {"device_encryption", "Ferrolatch"}, {"pinpad_status", "connected and paired"},
        {"pinpad_fwver", "2.00.007"},        {"pinpad_modelnum", "L100"},
        {"pinpad_serialnum", "PP98765432"},
    };
    for (auto &[key, value] : expected) {
        EXPECT_EQ(info(key), value) << key;
    }
    EXPECT_EQ(caps(), 0x6DB205u);
    // Passthrough off first, on for the PIN pad, and off again at the end.
    std::vector<std::string> sent = reader->received("72462001");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.front(), "724620010000");
    EXPECT_EQ(sent.back(), "724620010000");
    EXPECT_FALSE(reader->passthrough());
    EXPECT_EQ(reader->count_received("754609"), 1u);
}

TEST_P(NgaHidLinks, AugustaOpensAndCancelsAnOrphanedTransaction) {
    sim::Profile p = sim::Profile::augusta();
    p.orphaned = true;
    serve(p, GetParam());
    Calls::Call c = open();
    ASSERT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << "\n" << log();
    std::vector<std::string> r = reader->received();
    ASSERT_GE(r.size(), 4u);
    // The probe is refused inside the transaction, which is cancelled
    // before the identity is read (the model, and so the LED, not known yet).
    EXPECT_EQ(r[0], "784602");
    EXPECT_EQ(r[1], "724606");
    EXPECT_EQ(r[2], "7831");
    EXPECT_NE(log().find("Orphaned EMV transaction detected"), std::string::npos);
    EXPECT_EQ(info("device_fwver"), "1.00");
    EXPECT_EQ(info("serialnum"), "AU000001");
    EXPECT_EQ(info("device_model"), "Augusta");
    EXPECT_EQ(info("device_kernver"), "1.10.037");
    EXPECT_EQ(info("loadid"), "LOAD0001");
    EXPECT_EQ(reader->count_received("735301"), 2u); // MSR configured
    EXPECT_EQ(reader->count_received("725301290130"), 1u);
    EXPECT_EQ(caps(), 0x680005u);
}

INSTANTIATE_TEST_SUITE_P(Links, NgaLinks,
                         ::testing::Values(Link::SERIAL_PAIR, Link::PTY, Link::HID_PAIR, Link::HID_TCP,
                                           Link::HID_PTY),
                         [](const auto &info) { return link_name(info.param); });
// The Augusta speaks USB HID only.
INSTANTIATE_TEST_SUITE_P(Links, NgaHidLinks, ::testing::Values(Link::HID_PAIR, Link::HID_TCP, Link::HID_PTY),
                         [](const auto &info) { return link_name(info.param); });

TEST_F(NgaSim, SpectrumProWithoutPinpadStopsAtItsStatus) {
    sim::Profile p = sim::Profile::spectrum_pro();
    p.pinpad = sim::Pinpad::ABSENT;
    serve(p, Link::SERIAL_PAIR);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
    EXPECT_EQ(info("pinpad_status"), "not connected");
    EXPECT_EQ(info("pinpad_fwver"), "<absent>");
    // Only the first disable went out: nothing else was for the PIN pad.
    EXPECT_EQ(reader->received("72462001"), std::vector<std::string>{"724620010000"});
    EXPECT_EQ(reader->count_received("7846"), 0u);
    EXPECT_EQ(caps(), 0x680005u);
}

// A PIN pad that answers its model number with nothing: the open goes on
// to its end and reports the unreadable reply under the step's own name.
TEST_F(NgaSim, SpectrumProPinpadWithoutModelNumber) {
    sim::Profile p = sim::Profile::spectrum_pro();
    p.pinpad_model = "";
    serve(p, Link::SERIAL_PAIR);
    Calls::Call c = open();
    EXPECT_EQ(c.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(c.error, "receive_pinpad_modelnum failed: couldn't parse response");
    EXPECT_EQ(info("pinpad_serialnum"), "PP98765432");
    EXPECT_FALSE(reader->passthrough());
}

// Load ids: none loaded (NAK F201), terminal data without 9F4E, and a 9F4E
// that is not text all open with an empty "loadid".
TEST_F(NgaSim, ReadersWithoutALoadIdOpenWithAnEmptyOne) {
    struct Case {
        const char *name;
        sim::Kind kind;
        bool terminal_data;
        std::string loadid;
    };
    const Case cases[] = {
        {"spectrum, no terminal data", sim::Kind::SPECTRUM_PRO, false, "X"},
        {"spectrum, no 9F4E", sim::Kind::SPECTRUM_PRO, true, ""},
        {"spectrum, 9F4E not text", sim::Kind::SPECTRUM_PRO, true, std::string("\x01\xFF", 2)},
        {"augusta, no terminal data", sim::Kind::AUGUSTA, false, "X"},
        {"augusta, no 9F4E", sim::Kind::AUGUSTA, true, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        sim::Profile p =
            k.kind == sim::Kind::AUGUSTA ? sim::Profile::augusta() : sim::Profile::spectrum_pro();
        p.terminal_data = k.terminal_data;
        p.loadid = k.loadid;
        serve(p, k.kind == sim::Kind::AUGUSTA ? Link::HID_PAIR : Link::SERIAL_PAIR);
        on_loop(h, [&] { Q_hash_dict_insert(h->info, "loadid", "STALE"); });
        Calls::Call c = open();
        EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
        EXPECT_EQ(info("loadid"), "");
        EXPECT_NE(log().find("Saving loadid from device: <no terminal data loaded>"), std::string::npos);
        end_round();
    }
}

TEST_F(NgaSim, ASwappedReaderEndsTheOpenWithBothSerials) {
    for (sim::Kind kind : {sim::Kind::SPECTRUM_PRO, sim::Kind::AUGUSTA}) {
        bool augusta = kind == sim::Kind::AUGUSTA;
        SCOPED_TRACE(augusta ? "augusta" : "spectrum pro");
        serve(augusta ? sim::Profile::augusta() : sim::Profile::spectrum_pro(),
              augusta ? Link::HID_PAIR : Link::SERIAL_PAIR);
        on_loop(h, [&] { Q_hash_dict_insert(h->info, "serialnum", "OLD00001"); });
        Calls::Call c = open();
        EXPECT_EQ(c.code, QD_RESULT_DEVICE_SWAPPED);
        EXPECT_EQ(c.error, augusta ? "Device swapped!" : "session_response failed: Device swapped!");
        std::string fresh = augusta ? "AU000001" : "SP123456";
        EXPECT_NE(c.dict.find("serialnum=" + fresh + ";"), std::string::npos) << c.dict;
        EXPECT_NE(c.dict.find("serialnum_previous=OLD00001;"), std::string::npos) << c.dict;
        // The stored serial stays the one the handle knew.
        EXPECT_EQ(info("serialnum"), "OLD00001");
        end_round();
    }
}

// Replies in pieces, or after a notification the reader sends on its own,
// still answer the request, over a serial line and in HID reports.
TEST_F(NgaSim, SplitRepliesAndNotificationsAreRidden) {
    struct Case {
        const char *name;
        sim::Fault fault;
    };
    std::vector<Case> cases(3);
    cases[0] = {"split", {}};
    cases[0].fault.split = 3;
    cases[1] = {"card event first", {}};
    cases[1].fault.unsolicited_hex = "6246A30102";
    cases[2] = {"notification first", {}};
    cases[2].fault.unsolicited_hex = "4E0102";
    for (Link link : {Link::SERIAL_PAIR, Link::HID_PAIR}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(link_name(link)) + " " + k.name);
            serve(sim::Profile::spectrum_pro(), link);
            ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
            reader->fault("764625", k.fault);
            Calls::Call c = run(QD_spectrum_pro_flow_open_reboot);
            EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
            // Answered at the first try: nothing was resent.
            EXPECT_EQ(reader->count_received("764625"), 2u);
            EXPECT_EQ(caps(), 0x6DB205u);
            end_round();
        }
    }
}

// An open Augusta: the cancel of a transaction turns the bezel LED off and
// waits for the reader; the date and time go out as digits, a year the
// reader cannot hold is refused before anything is sent.
TEST_F(NgaSim, AugustaCancelLedAndDateTime) {
    serve(sim::Profile::augusta(), Link::HID_PAIR);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
    size_t before = reader->received().size();
    Calls::Call c = run([this] {
        Q_hash_multi_u64_insert_bool(h->driver_state, AUG_IN_EMV, true);
        return QD_augusta_flow_emv_cancel();
    });
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    std::vector<std::string> r = reader->received();
    ASSERT_EQ(r.size(), before + 2);
    EXPECT_EQ(r[before], "724606");
    EXPECT_EQ(r[before + 1], "724620000000");

    struct Case {
        const char *when;
        int64_t seconds;
        QD_result_t code;
        const char *error;
    };
    // In the local time of the machine, as the reader keeps it.
    const int64_t when = 1709618828; // March 2024
    time_t t = static_cast<time_t>(when);
    struct tm tm {};
    localtime_r(&t, &tm);
    char digits[32];
    std::strftime(digits, sizeof digits, "%y%m%d%H%M%S", &tm);
    // Only the two-digit year counts: 1999 goes out as 99, 2100 is refused.
    const Case cases[] = {
        {"1999", 935000000, QD_RESULT_SUCCESS, ""},
        {"2100", 4110000000, QD_RESULT_INVALIDUSE, "timestamp year is out of range: 2100"},
        {"2024", when, QD_RESULT_SUCCESS, ""},
        {"2014", 1404000000, QD_RESULT_INVALIDUSE, "timestamp year is out of range: 2014"},
        {"none", 0, QD_RESULT_INVALIDUSE, "timestamp is invalid!"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.when);
        size_t sent = reader->count_received("7853015008");
        Calls::Call d = run([&] {
            Q_hash_multi_u64_insert_int(h->driver_state, AUG_DATETIME, k.seconds);
            return QD_augusta_flow_set_datetime();
        });
        EXPECT_EQ(d.code, k.code);
        EXPECT_EQ(d.error, k.error);
        EXPECT_EQ(reader->count_received("7853015008") - sent, k.code == QD_RESULT_SUCCESS ? 1u : 0u);
    }
    std::vector<std::string> dates = reader->received("7853015008");
    ASSERT_GE(dates.size(), 2u);
    EXPECT_EQ(dates[dates.size() - 2].substr(12, 2), "99");
    EXPECT_EQ(dates.back(), std::string("785301500806") + digits + "00");
}

// The reboot shows its message on the PIN pad for its time, reboots the
// PIN pad, then the reader; without a PIN pad only the reader is asked.
// The reader comes back after its reboot time and the handle opens it
// again with the short open (passthrough off, reader status).
TEST_F(NgaSim, SpectrumProRebootWithAndWithoutPinpad) {
    for (sim::Pinpad pinpad : {sim::Pinpad::PAIRED, sim::Pinpad::ABSENT}) {
        bool with = pinpad != sim::Pinpad::ABSENT;
        SCOPED_TRACE(with ? "with pin pad" : "without");
        sim::Profile p = sim::Profile::spectrum_pro();
        p.pinpad = pinpad;
        // Back before the handle's first reconnect, so the clock moves on
        // only while nothing waits for the reader.
        p.reboot_ms = 500;
        serve(p, Link::SERIAL_PAIR);
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        size_t before = reader->received().size();
        Calls rc;
        ASSERT_EQ(QD_dev_reboot(h, Calls::cb, &rc), QD_RESULT_SUCCESS);
        Calls::Call c = answer(rc);
        EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error << "\n" << log();
        std::vector<std::string> r = reader->received();
        std::vector<std::string> sent(r.begin() + static_cast<long>(before), r.end());
        std::vector<std::string> expected = {"76462E0000"};
        // Back from its reboot, the short open.
        const std::vector<std::string> reopen = {"724620010000", "7646250000"};
        if (with) {
            expected = {"724620010001", "8A462600" + ngat::hex("REBOOTING"),
                        "8A46260120",   "8A46260220",
                        "8A46260320",   "784649",
                        "724620010000", "76462E0000"};
            EXPECT_EQ(reader->display()[0], "REBOOTING");
        }
        expected.insert(expected.end(), reopen.begin(), reopen.end());
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(runner->links(), 2);
        end_round();
    }
}

TEST_F(NgaSim, AugustaWithAnUnknownModelTextSaysWhatItRead) {
    sim::Profile p = sim::Profile::augusta();
    p.firmware = "ID TECH Gizmo V9";
    serve(p, Link::HID_PAIR);
    Calls::Call c = open();
    EXPECT_EQ(c.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(c.error, "Could not determine device model: ID TECH Gizmo V9");
    // Neither Augusta nor Augusta S: the MSR is left as it is.
    EXPECT_EQ(reader->count_received("7353"), 0u);
    EXPECT_EQ(info("device_fwver"), "<absent>");
}

// The PIN pad's logs are full: the stop request is answered NAK 0100, the
// logs are dumped and the stop is asked again.  A notification before the
// second answer keeps the flow waiting for that answer, so a second "logs
// full" ends it at the dump check, with one dump only.
TEST_F(NgaSim, StopListeningDumpsFullLogsOnce) {
    struct Case {
        const char *name;
        int64_t full_answers;
        QD_result_t code;
        const char *error;
    };
    const Case cases[] = {
        {"cleared by the dump", 1, QD_RESULT_SUCCESS, ""},
        {"still full", 2, QD_RESULT_DEVICE_ERROR,
         "Dump logs call succeeded, but pinpad still reports logs full"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        serve(sim::Profile::spectrum_pro(), Link::SERIAL_PAIR);
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
        sim::Fault full;
        full.nak = "0100";
        full.times = k.full_answers;
        full.unsolicited_hex = "4E0102";
        reader->fault("754609", full);
        size_t dumps = reader->count_received("78520151");
        Calls::Call c = run([this] {
            Q_hash_multi_u64_insert_bool(h->driver_state, SP_FKEY_LISTENING, true);
            return QD_spectrum_pro_flow_stop_listening();
        });
        EXPECT_EQ(c.code, k.code) << c.error << "\n" << log();
        EXPECT_EQ(c.error, k.error);
        EXPECT_EQ(reader->count_received("78520151") - dumps, 1u);
        EXPECT_NE(log().find("Pinpad logs were dumped, contents follow (in hex):"), std::string::npos);
        EXPECT_FALSE(reader->passthrough());
        end_round();
    }
}

TEST_F(NgaSim, DisplayFillsFourLinesAndAFailingLineGivesPassthroughBack) {
    serve(sim::Profile::spectrum_pro(), Link::SERIAL_PAIR);
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    {
        Calls c;
        ASSERT_EQ(QD_dev_display_string(h, "HELLO", Calls::cb, &c), QD_RESULT_SUCCESS);
        EXPECT_EQ(answer(c).code, QD_RESULT_SUCCESS) << c.at(0).error;
        EXPECT_EQ(reader->display(), (std::vector<std::string>{"HELLO", " ", " ", " "}));
        EXPECT_FALSE(reader->passthrough());
    }
    // Every try of the second line is refused.
    sim::Fault refuse;
    refuse.nak = "9031";
    refuse.times = 4;
    reader->fault("8A462601", refuse);
    size_t before = reader->count_received("8A462601");
    Calls c;
    ASSERT_EQ(QD_dev_display_string(h, "BYE", Calls::cb, &c), QD_RESULT_SUCCESS);
    EXPECT_EQ(answer(c).code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(c.at(0).code, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(c.at(0).error, "receive_display failed: [General] Unknown command");
    EXPECT_EQ(reader->count_received("8A462601") - before, 4u);
    EXPECT_EQ(reader->received().back(), "724620010000");
    EXPECT_FALSE(reader->passthrough());
}

} // namespace
