// The simulated NEO reader a profile describes: members read or refused,
// and its answers as a host sees them over a socket, as a byte stream and
// in NEO HID reports.
#include "neo.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace neo = termsim::neo;

namespace {

TEST(NeoProfile, MembersAreReadAndUnknownOnesRefused) {
    struct Case {
        const char *json;
        bool ok;
        const char *err_has;
    };
    const Case cases[] = {
        {R"({"product": "553334", "serial": "X1", "kernel_type": null, "seated_polls": 2,
             "faults": {"1801": {"silent": true}, "2900": {"split": 3, "crc_low_first": true}}})",
         true, ""},
        {R"({"link": "hid", "report_size": 64, "languages": ["en", "de"]})", true, ""},
        {R"({"cards": [{"kind": "swipe", "exp": "3001"}, {"kind": "none"}]})", true, ""},
        {R"({"cards": [{"kind": "swipe", "exp": "301"}]})", false, "profile.cards[0].exp"},
        {R"({"colour": "red"})", false, "colour"},
        {R"({"faults": {"1801": {"slient": true}}})", false, "profile.faults.1801"},
        {R"({"product": "5633"})", false, "profile.product"},
        {R"({"languages": ["english"]})", false, "profile.languages[0]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        neo::Reader r;
        std::string err;
        EXPECT_EQ(termsim::apply_profile(c.json, r, err), c.ok) << err;
        EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    }
}

// The reader on one end of a socket pair; the test is the host on the
// other and pumps the reader's session itself.
std::string ask(neo::Reader &reader, const std::string &bytes, bool hid) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::unique_ptr<termsim::Transport> link = termsim::fd_transport(sv[1]);
    if (hid) {
        link = reader.hid_link(std::move(link), 64);
    }
    auto codec = termsim::make_codec(reader.codec());
    termsim::Session session(*link, *codec, reader, nullptr);
    auto host = termsim::fd_transport(sv[0]);
    EXPECT_TRUE(host->write(bytes));
    std::string got;
    for (int i = 0; i < 5; ++i) {
        session.pump(20);
        host->read(got);
    }
    host->close();
    link->close();
    return got;
}

TEST(NeoProfile, AnswersOverAStreamAndInHidReports) {
    neo::Reader reader;
    std::string err;
    ASSERT_TRUE(termsim::apply_profile(R"({"serial": "5300000009"})", reader, err)) << err;
    EXPECT_EQ(ask(reader, neo::frame(0x1201, "", true), false), neo::frame(0x1200, "5300000009"));

    // One report with lead byte 1 each way, zero-padded to 64 bytes.
    std::string report(1, '\x01');
    report += neo::frame(0x1801, "", true);
    report.resize(64, '\0');
    std::string want(1, '\x01');
    want += neo::frame(0x1800, "");
    want.resize(64, '\0');
    EXPECT_EQ(termsim::to_hex(ask(reader, report, true)), termsim::to_hex(want));

    // A frame in three reports (2, 3, 4) is one command.
    std::string big = neo::frame(0x7F00, std::string(120, 'x'), true);
    std::string reports;
    for (size_t off = 0, i = 0; off < big.size(); off += 63, ++i) {
        std::string r(1, static_cast<char>(i == 0 ? 2 : off + 63 >= big.size() ? 4 : 3));
        r += big.substr(off, 63);
        r.resize(64, '\0');
        reports += r;
    }
    std::string got = ask(reader, reports, true);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.substr(1, 16), neo::frame(0x7F02, "")); // an unknown command
    EXPECT_EQ(reader.received().back(), "7F00");
}

} // namespace
