// Device management of a UPP terminal against the simulator's UPP profile:
// the first open at the lowest firmware (settings and forms, no wait for
// card removal), the identity replies, encryption names, a refused
// serial-number write, the settings table and its firmware rows, and the
// close that still waits for the card.
#include "rba/rba_mgmt_shared.h"

using namespace rbat;

namespace {

class UppMgmt : public RbaTerm {
  public:
    UppMgmt() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }
};

// Every setting as the driver wants it on a UPP terminal (firmware 6.6.0).
void settled(rba::Profile &p) {
    for (const char *k : {"10.1", "7.15", "7.28", "7.45", "13.11", "13.14", "9.2", "9.15", "22.1", "22.2",
                          "22.3", "22.4", "22.5", "22.6", "19.1", "19.2", "19.9"}) {
        p.config[k] = "1";
    }
    for (const char *k : {"7.1", "7.22", "19.3", "19.13", "19.21", "8.24"}) {
        p.config[k] = "0";
    }
    p.config["7.46"] = "0345";
    p.config["7.14"] = "75";
    p.config["19.22"] = "nopu"; // case does not matter
    p.config["11.1"] = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
    p.config["11.2"] = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1";
    p.config["10.11"] = "x";
}

bool starts(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(UppMgmt, FirstOpenAtTheLowestFirmwareThenSecondOpen) {
    term->edit([](rba::Profile &p) { p.version = "5.4.0"; });
    serve();
    Calls::Call o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error << log();
    std::string why;
    // "11." always asks the status first; no card-removal poll follows.
    EXPECT_TRUE(
        in_order(term->received(),
                 {"11.", "07.", "61.4" + gs() + "10" + fs(), "60.4" + gs() + "10" + gs() + "12345678",
                  "00.0000", "61.91" + gs() + "1", "61.7" + gs() + "46", "29.00000409", "29.00000410", "15.8",
                  "61.10" + gs() + "1", "60.10" + gs() + "1" + gs() + "1", "00.0000", "63./HOST/VQCSEL.K3Z"},
                 &why))
        << why;
    EXPECT_EQ(term->count_received("33."), 0u);
    EXPECT_EQ(info("device_app"), "UPP");
    EXPECT_EQ(info("device_appver"), "050400");
    EXPECT_EQ(info("device_encryption"), "On-Guard SDE");
    EXPECT_EQ(QD_dev_rba_data(h)->encryption, 6u);
    EXPECT_EQ(info("pole_lines"), "5");
    EXPECT_EQ(info("line_len"), "");
    EXPECT_EQ(term->config("10.11"), "VQAD.K3Z      50 1111111 00:00 24:00 101");
    EXPECT_EQ(term->config("7.14"), "75");
    EXPECT_EQ(term->config("11.2"), "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1");
    EXPECT_EQ(term->config("19.22"), ""); // from 6.60.00 only
    // Forms on a UPP terminal ask for no reboot.
    Calls nr;
    QD_dev_needs_reboot(h, Calls::cb, &nr);
    ASSERT_TRUE(nr.wait(1));
    EXPECT_EQ(nr.at(0).dict.find("needs_reboot=yes"), std::string::npos) << nr.at(0).dict;

    // Close still waits for the card to leave.
    size_t mark = term->received().size();
    ASSERT_EQ(close_handle().code, QD_RESULT_SUCCESS);
    EXPECT_GE(received_from(mark).size(), 1u);
    bool polled = false;
    for (const std::string &m : received_from(mark)) {
        polled = polled || starts(m, "33.01.0000");
    }
    EXPECT_TRUE(polled);

    mark = term->received().size();
    o = open();
    ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_TRUE(
        in_order(received_from(mark), {"11.", "61.4" + gs() + "10" + fs(), "29.00000409", "15.8"}, &why))
        << why;
    for (const std::string &m : received_from(mark)) {
        EXPECT_FALSE(starts(m, "07.") || starts(m, "60.") || starts(m, "63.") || starts(m, "33.")) << m;
    }
}

// The Move models take 40 characters a line.
TEST_F(UppMgmt, MoveLineLength) {
    term->edit([](rba::Profile &p) { p.model = "M5000"; });
    serve();
    ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    EXPECT_EQ(info("line_len"), "40");
}

// A refused serial-number write is logged and the open goes on.
TEST_F(UppMgmt, FailedSerialWriteDoesNotFailTheOpen) {
    serve();
    rba::Fault f;
    f.reply = "60.3";
    term->fault("60", f);
    Calls::Call o = open();
    EXPECT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    EXPECT_NE(log().find("Storing serial number failure: 3"), std::string::npos);
    EXPECT_EQ(info("serialnum"), "12345678");
}

// Settings the terminal has are not written; a silenced removal beep, a
// missing row or another value writes the whole table.  The quick chip
// rows belong to firmware 6.60.00 and later.
TEST_F(UppMgmt, Settings) {
    struct Case {
        const char *name;
        const char *version;
        std::function<void(rba::Profile &)> edit;
        bool write;
        bool quick_chip_rows;
    } cases[] = {
        {"all equal", "6.6.0", [](rba::Profile &p) { settled(p); }, false, false},
        {"beep 50 is kept", "6.6.0",
         [](rba::Profile &p) {
             settled(p);
             p.config["7.14"] = "50";
         },
         false, false},
        {"silenced beep", "6.6.0",
         [](rba::Profile &p) {
             settled(p);
             p.config["7.14"] = "0";
         },
         true, false},
        {"application selection on", "6.6.0",
         [](rba::Profile &p) {
             settled(p);
             p.config["19.3"] = "1";
         },
         true, false},
        {"65999 asks no quick chip rows", "6.59.99", [](rba::Profile &p) { settled(p); }, false, false},
        {"66000 writes the quick chip rows", "6.60.0",
         [](rba::Profile &p) {
             settled(p);
             p.config.erase("19.22");
         },
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string version = c.version;
        restart([&](rba::Profile &p) {
            p.version = version;
            c.edit(p);
        });
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS) << log();
        std::vector<std::string> reads = term->received("61.10" + gs() + "1");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].find(fs() + "19" + gs() + "22") != std::string::npos, c.quick_chip_rows);
        EXPECT_EQ(reads[0].find(fs() + "8" + gs() + "24") != std::string::npos, c.quick_chip_rows);
        std::vector<std::string> writes = term->received("60.10" + gs());
        ASSERT_EQ(writes.size(), c.write ? 1u : 0u);
        if (!c.write) {
            continue;
        }
        EXPECT_EQ(term->config("7.14"), "75");
        EXPECT_EQ(term->config("19.3"), "0");
        EXPECT_EQ(term->config("7.22"), "0");
        EXPECT_EQ(term->config("19.22"), c.quick_chip_rows ? "NOPU" : "nopu");
        // No RBA-only row reaches a UPP terminal.
        for (const std::string &rba_row : {"10" + gs() + "2", "10" + gs() + "3", "8" + gs() + "22"}) {
            EXPECT_EQ(writes[0].find(fs() + rba_row + gs()), std::string::npos) << rba_row;
        }
    }
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Upp, MgmtBoth, ::testing::Values(QD_DEV_TYPE_INGENICO_UPP),
                         [](const auto &) { return std::string("upp"); });
