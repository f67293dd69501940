// The terminals remembered for having sold on the device server: bounded per
// group of the peer they sold from, on a clock of the test's own.
#include "core/auth_brake.h"
#include "core/served_terminals.h"

#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

#include <string>

namespace {

int64_t served_now_s = 0;
int64_t served_test_clock(void) {
    return served_now_s;
}

constexpr QD_dev_type_t kServedType = static_cast<QD_dev_type_t>(3);
constexpr int64_t kServedDay = 24 * 60 * 60;

// Notes a sale as the device library does: remembered there only when the
// list keeps it.
bool served_sold(const std::string &serial, const std::string &peer) {
    if (!o_served_note(kServedType, serial.c_str(), peer.c_str())) {
        return false;
    }
    QD_ipserver_note_served(kServedType, serial.c_str());
    return true;
}

struct ServedTerminals : testing::Test {
    void SetUp() override {
        served_now_s = 1000000000;
        o_served_set_clock(served_test_clock);
        // Empty: no database is open, nothing is read.
        o_served_load();
        QD_ipserver_register_served(nullptr);
    }
    void TearDown() override { o_served_set_clock(nullptr); }
};

} // namespace

// One outsider selling on thousands of made-up terminals, from an account,
// from one LAN address, or from address after address of its /24 or /64,
// takes its own group's places and no more: the merchant's terminals, each
// in a group of its own, stay remembered.
TEST_F(ServedTerminals, MadeUpSalesFillOnlyTheirOwnGroup) {
    const std::string merchant[] = {"address 192.0.2.13", "address 2001:db8:1:2::13", "account 1000", ""};
    for (const std::string &peer : merchant) {
        ASSERT_TRUE(served_sold("MERCH" + peer, peer)) << peer;
    }
    const struct {
        const char *what;
        std::string (*peer)(unsigned i);
    } outsiders[] = {
        {"an account", [](unsigned) { return std::string("account 54371"); }},
        {"address after address of a /24",
         [](unsigned i) { return "address 198.51.100." + std::to_string(i % 256); }},
        {"address after address of a /64",
         [](unsigned i) { return "address 2001:db8:1:99::" + std::to_string(i); }},
    };
    for (const auto &o : outsiders) {
        const size_t before = o_served_count();
        unsigned kept = 0;
        for (unsigned i = 0; i < O_SERVED_TERMINALS_MAX + 4; ++i) {
            served_now_s += 1;
            kept += served_sold(std::string(o.what) + std::to_string(i), o.peer(i)) ? 1 : 0;
        }
        EXPECT_EQ(kept, O_AUTH_KNOWN_PER_GROUP) << o.what;
        EXPECT_EQ(o_served_count(), before + O_AUTH_KNOWN_PER_GROUP) << o.what;
        for (const std::string &peer : merchant) {
            EXPECT_TRUE(QD_ipserver_is_served(kServedType, ("MERCH" + peer).c_str()))
                << o.what << ": " << peer;
        }
    }
}

// In a full group a newcomer takes only the place of a terminal that has
// not sold for a week; a terminal that sells again is moved up, so it is
// not the one that goes.
TEST_F(ServedTerminals, AFullGroupGivesAPlaceOnlyForATerminalThatStoppedSelling) {
    const std::string peer = "address 203.0.113.7";
    for (unsigned i = 0; i < O_AUTH_KNOWN_PER_GROUP; ++i) {
        served_now_s += 1;
        ASSERT_TRUE(served_sold("LANE" + std::to_string(i), "address 203.0.113." + std::to_string(i)));
    }
    EXPECT_FALSE(served_sold("NEWCOMER", peer));
    // A week on, the first terminal sells again: the second is now the one
    // that stopped longest ago.
    served_now_s += 8 * kServedDay;
    ASSERT_TRUE(served_sold("LANE0", "address 203.0.113.0"));
    EXPECT_TRUE(served_sold("NEWCOMER", peer));
    EXPECT_TRUE(QD_ipserver_is_served(kServedType, "LANE0"));
    EXPECT_FALSE(QD_ipserver_is_served(kServedType, "LANE1"));
    EXPECT_TRUE(QD_ipserver_is_served(kServedType, "NEWCOMER"));
}
