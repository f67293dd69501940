// The brake on password guessing, on a clock of the test's own.
#include "core/auth_brake.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

class AuthBrake : public ::testing::Test {
  protected:
    void SetUp() override {
        o_auth_brake_reset();
        charged().clear();
    }
    void TearDown() override { o_auth_brake_reset(); }

    // What a caller keeps: each check let through is settled on the record
    // it was charged to, a source's checks in the order they started.
    static std::map<std::string, std::deque<std::string>> &charged() {
        static std::map<std::string, std::deque<std::string>> c;
        return c;
    }
    static int64_t admit(const std::string &source, int64_t now, o_auth_admit_t *how = nullptr) {
        o_auth_admit_t mine;
        how = how != nullptr ? how : &mine;
        int64_t wait = o_auth_brake_admit(source, now, how);
        if (wait == 0 && !source.empty()) {
            charged()[source].push_back(how->charged);
        }
        return wait;
    }
    static void end(const std::string &source, int outcome, int64_t now, const std::string &host = "") {
        std::deque<std::string> &out = charged()[source];
        std::string at = source;
        if (!out.empty()) {
            at = out.front();
            out.pop_front();
        }
        o_auth_brake_done(at, outcome, now, host);
    }
};

TEST_F(AuthBrake, WaitDoublesFromOneSecondToThirty) {
    const int64_t want[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int n = 0; n < 8; n++) {
        EXPECT_EQ(o_auth_brake_delay_ms(n), want[n]) << n;
    }
    EXPECT_EQ(o_auth_brake_delay_ms(1000), 30000);
}

TEST_F(AuthBrake, ASourceWaitsAfterEachFailureCountedFromTheCheckBefore) {
    int64_t t = 1000000;
    ASSERT_EQ(admit("account 7", t), 0);
    end("account 7", O_AUTH_FAILED, t + 300);
    // Held for a second from the failed check's start, whatever it sends:
    // by its own failure, not the budget.
    o_auth_admit_t how;
    EXPECT_EQ(admit("account 7", t + 310, &how), 690);
    EXPECT_FALSE(how.budget);
    ASSERT_EQ(admit("account 7", t + 1000), 0);
    // The check let through is charged at once: the next waits as if it
    // failed.
    EXPECT_EQ(admit("account 7", t + 1001), 1999);
    end("account 7", O_AUTH_FAILED, t + 1100);
    EXPECT_EQ(admit("account 7", t + 1100), 1900);
    // A check that passes lets the next one through, the count stays.
    ASSERT_EQ(admit("account 7", t + 3000), 0);
    end("account 7", O_AUTH_PASSED, t + 3100);
    ASSERT_EQ(admit("account 7", t + 3100), 0);
    end("account 7", O_AUTH_FAILED, t + 3200);
    EXPECT_EQ(admit("account 7", t + 3200), 3900);
    // Forgotten a quarter of an hour after the last failure.
    EXPECT_EQ(admit("account 7", t + 3200 + 15 * 60 * 1000 + 1), 0);
}

TEST_F(AuthBrake, ACheckWhoseAnswerWasNotReadStaysAFailureAndOneNeverMadeDoesNot) {
    int64_t t = 2000000;
    // Hung up before the answer: the charge made at the start stays.
    ASSERT_EQ(admit("address 192.0.2.1", t), 0);
    end("address 192.0.2.1", O_AUTH_UNDECIDED, t + 5);
    EXPECT_EQ(admit("address 192.0.2.1", t + 5), 995);
    // The server was not reached: nothing is counted, nothing is kept.
    ASSERT_EQ(admit("address 192.0.2.2", t), 0);
    end("address 192.0.2.2", O_AUTH_NOT_MADE, t + 5);
    EXPECT_EQ(o_auth_brake_sources(), 1u);
    ASSERT_EQ(admit("address 192.0.2.1", t + 1000), 0);
    end("address 192.0.2.1", O_AUTH_NOT_MADE, t + 1005);
    EXPECT_EQ(admit("address 192.0.2.1", t + 1005), 0);
}

TEST_F(AuthBrake, ASourceThatNeverFailedIsNeverHeldBeyondFourChecksOut) {
    int64_t t = 9000000;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(admit("account 9", t), 0);
    }
    EXPECT_GT(admit("account 9", t), 0);
    end("account 9", O_AUTH_PASSED, t + 5);
    EXPECT_EQ(admit("account 9", t + 5), 0);
    // Others fail meanwhile: the clerk's account is not held by them.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(admit("account 1000", t + i * 40000), 0);
        end("account 1000", O_AUTH_FAILED, t + i * 40000 + 1);
    }
    for (int i = 0; i < 4; i++) {
        end("account 9", O_AUTH_PASSED, t + 6);
    }
    EXPECT_EQ(admit("account 9", t + 800000), 0);
    // A source whose checks all passed is not kept.
    end("account 9", O_AUTH_PASSED, t + 800001);
    EXPECT_EQ(o_auth_brake_sources(), 1u);
    // The service's own requests are never held.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(admit("", t), 0);
    }
}

// The n-th of many IPv4 sources.
std::string nth(unsigned i) {
    return "address 10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255);
}

TEST_F(AuthBrake, SourceKeysReadZonesMappedFormsAndPrefixes) {
    struct {
        const char *addr, *source, *host;
    } cases[] = {
        {"192.0.2.7", "address 192.0.2.7", "address 192.0.2.7"},
        {"::ffff:192.0.2.7", "address 192.0.2.7", "address 192.0.2.7"},
        {"[::FFFF:192.0.2.7]", "address 192.0.2.7", "address 192.0.2.7"},
        {"2001:db8:1:2:aa::13", "address 2001:db8:1:2::/64", "address 2001:db8:1:2:aa::13"},
        {"[2001:db8:1:2::14]", "address 2001:db8:1:2::/64", "address 2001:db8:1:2::14"},
        // A zone is a link's: kept on link-local addresses only.
        {"fe80::a:13%eth0", "address fe80::/64%eth0", "address fe80::a:13%eth0"},
        {"FE80::a:14%eth0", "address fe80::/64%eth0", "address fe80::a:14%eth0"},
        {"fe80::a:13%eth1", "address fe80::/64%eth1", "address fe80::a:13%eth1"},
        {"2001:db8::1%eth0", "address 2001:db8::/64", "address 2001:db8::1"},
        {"not an address", "address not an address", "address not an address"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(o_auth_source_key(c.addr), c.source) << c.addr;
        EXPECT_EQ(o_auth_host_key(c.addr), c.host) << c.addr;
    }
    EXPECT_LE(o_auth_source_key("fe80::1%" + std::string(500, 'z')).size(), O_AUTH_BRAKE_SOURCE_MAX);
    EXPECT_EQ(o_auth_account_key(1000), "account 1000");
}

TEST_F(AuthBrake, SourcesNotKnownShareOneBudgetAfterABurst) {
    int64_t t = 5000000;
    for (unsigned i = 0; i < O_AUTH_BUDGET_BURST; i++) {
        ASSERT_EQ(admit(nth(i), t), 0) << i;
    }
    // Each source is new, yet the next waits for the budget, and is told
    // it is the budget that holds it.
    o_auth_admit_t how;
    int64_t wait = admit(nth(100), t + 5, &how);
    EXPECT_TRUE(how.budget);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, O_AUTH_BUDGET_EVERY_MS);
    // A pass, or a check never made, gives its share back; a failure keeps it.
    end(nth(0), O_AUTH_PASSED, t + 10);
    end(nth(1), O_AUTH_NOT_MADE, t + 10);
    for (unsigned i = 2; i < O_AUTH_BUDGET_BURST; i++) {
        end(nth(i), O_AUTH_FAILED, t + 10);
    }
    EXPECT_EQ(admit(nth(100), t + 11), 0);
    EXPECT_EQ(admit(nth(101), t + 11), 0);
    EXPECT_GT(admit(nth(102), t + 11), 0);
    // One more each period, not a burst.
    EXPECT_EQ(admit(nth(102), t + O_AUTH_BUDGET_EVERY_MS), 0);
    EXPECT_GT(admit(nth(103), t + O_AUTH_BUDGET_EVERY_MS), 0);
    // nth(0) passed: it is known, and the spent budget does not hold it.
    EXPECT_TRUE(o_auth_known(nth(0)));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(admit(nth(0), t + O_AUTH_BUDGET_EVERY_MS + 1), 0);
    }
    // The service's own requests are never held.
    EXPECT_EQ(admit("", t + O_AUTH_BUDGET_EVERY_MS + 1), 0);
}

std::vector<std::string> stored, forgot;
// The known list's wall clock, in seconds.
int64_t wall = 1700000000;
int64_t test_wall() {
    return wall;
}
void store(const std::string &host, const std::vector<std::string> &forgotten) {
    stored.push_back(host);
    forgot.insert(forgot.end(), forgotten.begin(), forgotten.end());
}

TEST_F(AuthBrake, AKnownHostIsNotHeldByItsPrefixAndIsRememberedOnce) {
    stored.clear();
    o_auth_known_set_store(store);
    int64_t t = 7000000;
    const std::string lane = "fe80::a:13%eth0", neighbour = "fe80::a:99%eth0";
    ASSERT_EQ(o_auth_source_key(lane), o_auth_source_key(neighbour));
    EXPECT_FALSE(o_auth_known_address(lane));
    ASSERT_EQ(admit(o_auth_source_key(lane), t), 0);
    end(o_auth_source_key(lane), O_AUTH_PASSED, t + 5, o_auth_host_key(lane));
    EXPECT_TRUE(o_auth_known_address(lane));
    EXPECT_FALSE(o_auth_known_address(neighbour));
    EXPECT_EQ(stored, std::vector<std::string>{o_auth_host_key(lane)});
    // The neighbour fails in the lane's /64 and spends the budget.
    for (int i = 0; i < 30; i++) {
        if (admit(o_auth_source_key(neighbour), t + 10 + i * 100) == 0) {
            end(o_auth_source_key(neighbour), O_AUTH_FAILED, t + 10 + i * 100);
        }
    }
    EXPECT_GT(admit(o_auth_source_key(neighbour), t + 3000), 0);
    // The lane, as its own source, is let through at once, again and again.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(admit(o_auth_host_key(lane), t + 3000 + i), 0);
        end(o_auth_host_key(lane), O_AUTH_PASSED, t + 3000 + i, o_auth_host_key(lane));
    }
    EXPECT_EQ(stored.size(), 1u);
    o_auth_known_set_store(nullptr);
}

TEST_F(AuthBrake, AFullTableKeepsItsFailedSourcesAndTheRestShareOneRecordThatFailsClosed) {
    o_auth_brake_set_budget(1 << 30, 1);
    int64_t t = 100000;
    const std::string held = "address 198.51.100.1";
    ASSERT_EQ(admit(held, t), 0);
    end(held, O_AUTH_FAILED, t);
    for (unsigned i = 1; i < O_AUTH_BRAKE_MAX_SOURCES; i++) {
        ASSERT_EQ(admit(nth(i), t + 1), 0) << i;
        end(nth(i), O_AUTH_FAILED, t + 1);
    }
    ASSERT_EQ(o_auth_brake_sources(), O_AUTH_BRAKE_MAX_SOURCES);
    // Full of failed sources: a newcomer takes no one's place; it is
    // charged on the shared record, whose failure holds every other
    // newcomer too.
    ASSERT_EQ(admit("address 203.0.113.1", t + 2), 0);
    end("address 203.0.113.1", O_AUTH_FAILED, t + 2);
    EXPECT_EQ(o_auth_brake_sources(), O_AUTH_BRAKE_MAX_SOURCES);
    EXPECT_GT(admit("address 203.0.113.2", t + 3), 0);
    EXPECT_GT(admit("account 0", t + 3), 0);
    // Each failed source is still held, the first one too.
    EXPECT_GT(admit(held, t + 4), 0);
    EXPECT_GT(admit(nth(1), t + 4), 0);
    // Forgotten failures give their places up, and a newcomer is a source
    // of its own again.
    int64_t later = t + 15 * 60 * 1000 + 10;
    EXPECT_EQ(admit("address 203.0.113.3", later), 0);
    end("address 203.0.113.3", O_AUTH_PASSED, later);
    EXPECT_EQ(admit("address 203.0.113.4", later), 0);
    end("address 203.0.113.4", O_AUTH_FAILED, later);
    EXPECT_GT(admit("address 203.0.113.4", later + 1), 0);
    EXPECT_EQ(admit("address 203.0.113.5", later + 1), 0);
}

TEST_F(AuthBrake, NoCheckRunsUnchargedWhenEveryPlaceHasChecksOut) {
    o_auth_brake_set_budget(1 << 30, 1);
    int64_t t = 300000;
    for (unsigned i = 0; i < O_AUTH_BRAKE_MAX_SOURCES; i++) {
        ASSERT_EQ(admit(nth(i), t), 0) << i;
    }
    // Newcomers with the table full of checks out share one record: four
    // checks out at once, and each failure of theirs counts.
    std::vector<std::string> admitted;
    for (int i = 0; i < 100; i++) {
        std::string s = "address 203.0.113." + std::to_string(i);
        if (admit(s, t + 1) == 0) {
            admitted.push_back(s);
        }
    }
    ASSERT_EQ(admitted.size(), 4u);
    for (const std::string &s : admitted) {
        end(s, O_AUTH_FAILED, t + 2);
    }
    EXPECT_GE(admit("address 203.0.113.200", t + 3), o_auth_brake_delay_ms(4) - 3);
    EXPECT_EQ(o_auth_brake_sources(), O_AUTH_BRAKE_MAX_SOURCES);
    // The table's own sources keep their places and their checks.
    for (unsigned i = 0; i < O_AUTH_BRAKE_MAX_SOURCES; i++) {
        end(nth(i), O_AUTH_PASSED, t + 4);
    }
    EXPECT_EQ(o_auth_brake_sources(), 0u);
}

TEST_F(AuthBrake, KnownHostGroups) {
    const struct {
        const char *host, *group;
    } cases[] = {
        {"address 192.0.2.77", "address 192.0.2.0/24"},
        {"address 127.3.4.5", "address 127.0.0.0/8"},
        {"address ::ffff:192.0.2.9", "address 192.0.2.0/24"},
        {"address 2001:db8:1:2:aa::13", "address 2001:db8:1:2::/64"},
        {"address fe80::a:13%eth0", "address fe80::/64%eth0"},
        {"terminal address 198.51.100.20", "terminal address 198.51.100.0/24"},
        {"account 1000", "account 1000"},
        {"address not-an-address", "address not-an-address"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(o_auth_known_group(c.host), c.group) << c.host;
    }
}

// A host of the LAN passing with any account the server takes, from
// address after address (4,100 of them, as many as the list holds), takes
// the free places of its own group and no more: the lanes of other
// prefixes, another link, an account and a terminal stay known, and nothing
// is forgotten for him.
TEST_F(AuthBrake, PassesFromManyAddressesTakeOnlyTheFreePlacesOfTheirGroup) {
    o_auth_brake_set_budget(1 << 30, 1);
    stored.clear();
    forgot.clear();
    o_auth_known_set_store(store);
    int64_t t = 11000000;
    auto pass = [&t](const std::string &host) {
        ASSERT_EQ(admit(host, t), 0) << host;
        end(host, O_AUTH_PASSED, t + 1, host);
        t += 2;
    };
    const std::vector<std::string> lanes = {
        o_auth_host_key("192.0.2.13"),
        o_auth_host_key("2001:db8:1:2::13"),
        o_auth_host_key("fe80::13%eth0"),
        "account 1000",
        "terminal " + o_auth_host_key("192.0.2.80"),
    };
    for (const std::string &lane : lanes) {
        pass(lane);
    }
    const struct {
        const char *what;
        std::string (*host)(unsigned i);
    } outsiders[] = {
        {"another /64", [](unsigned i) { return o_auth_host_key("2001:db8:1:99::" + std::to_string(i)); }},
        {"another link", [](unsigned i) { return o_auth_host_key("fe80::" + std::to_string(i) + "%eth1"); }},
        {"another /24", [](unsigned i) { return "address 198.51.100." + std::to_string(i % 256); }},
        {"terminals from loopback",
         [](unsigned i) {
             return "terminal address 127.1." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
         }},
    };
    for (const auto &o : outsiders) {
        size_t before = o_auth_known_count();
        for (unsigned i = 0; i < O_AUTH_KNOWN_MAX + 4; i++) {
            pass(o.host(i));
        }
        EXPECT_EQ(o_auth_known_count(), before + O_AUTH_KNOWN_PER_GROUP) << o.what;
        EXPECT_TRUE(o_auth_known(o.host(O_AUTH_KNOWN_PER_GROUP - 1))) << o.what;
        EXPECT_FALSE(o_auth_known(o.host(O_AUTH_KNOWN_PER_GROUP))) << o.what;
        EXPECT_TRUE(forgot.empty()) << o.what;
        for (const std::string &lane : lanes) {
            EXPECT_TRUE(o_auth_known(lane)) << o.what << ": " << lane;
        }
    }
    o_auth_known_set_store(nullptr);
}

// A neighbour in the lanes' own /24 passing from address after address
// never pushes out a lane that keeps passing, only one that has not passed
// for a week (a renumbered lane); a lane passing again is written down anew
// once a day, so that the time the next start reads is not a stale one.
TEST_F(AuthBrake, AFullGroupGivesAPlaceOnlyForAStaleEntry) {
    o_auth_brake_set_budget(1 << 30, 1);
    o_auth_known_set_clock(test_wall);
    stored.clear();
    forgot.clear();
    o_auth_known_set_store(store);
    int64_t t = 14000000;
    auto pass = [&t](const std::string &host) {
        ASSERT_EQ(admit(host, t), 0) << host;
        end(host, O_AUTH_PASSED, t + 1, host);
        t += 2;
    };
    const std::string lane = "address 192.0.2.2", renumbered = "address 192.0.2.3";
    pass(renumbered);
    pass(lane);
    for (unsigned i = 0; i < 3 * O_AUTH_KNOWN_PER_GROUP; i++) {
        pass("address 192.0.2." + std::to_string(10 + i));
    }
    EXPECT_TRUE(o_auth_known(lane));
    EXPECT_TRUE(o_auth_known(renumbered));
    EXPECT_TRUE(forgot.empty());
    EXPECT_EQ(o_auth_known_count(), O_AUTH_KNOWN_PER_GROUP);
    // Six days on the lane passes again and is written down anew (once: the
    // second pass is within the day); the renumbered one does not pass.
    wall += 6 * 24 * 3600;
    stored.clear();
    pass(lane);
    EXPECT_EQ(stored, std::vector<std::string>{lane});
    pass(lane);
    EXPECT_EQ(stored.size(), 1u);
    for (unsigned i = 0; i < 3 * O_AUTH_KNOWN_PER_GROUP; i++) {
        pass("address 192.0.2." + std::to_string(200 + i % 50));
    }
    EXPECT_TRUE(o_auth_known(renumbered));
    wall += 2 * 24 * 3600;
    // A week after their last pass, the renumbered lane and the neighbour's
    // first hosts give their places, one newcomer each; the lane stays.
    pass("address 192.0.2.250");
    EXPECT_TRUE(o_auth_known("address 192.0.2.250"));
    EXPECT_FALSE(o_auth_known(renumbered));
    EXPECT_EQ(forgot, std::vector<std::string>{renumbered});
    for (unsigned i = 0; i < 3 * O_AUTH_KNOWN_PER_GROUP; i++) {
        pass("address 192.0.2." + std::to_string(100 + i % 50));
    }
    EXPECT_TRUE(o_auth_known(lane));
    EXPECT_EQ(o_auth_known_count(), O_AUTH_KNOWN_PER_GROUP);
    o_auth_known_set_store(nullptr);
}

// Its own /24 (or link) is where an outsider can take the places a lane
// would need: the lanes the merchant names are known there whatever passed,
// need no pass and take no place.
TEST_F(AuthBrake, NamedLanesStayKnownWhateverTheirNeighboursPass) {
    o_auth_brake_set_budget(1 << 30, 1);
    stored.clear();
    o_auth_known_set_store(store);
    EXPECT_EQ(o_auth_known_set_lanes(" 192.0.2.13;2001:db8:1:2::13,10.0.0.0/24\tnonsense ,"),
              (std::vector<std::string>{"10.0.0.0/24", "nonsense"}));
    EXPECT_TRUE(o_auth_known_address("192.0.2.13"));
    EXPECT_TRUE(o_auth_known_address("[2001:db8:1:2:0::13]"));
    EXPECT_FALSE(o_auth_known_address("10.0.0.1"));
    int64_t t = 12000000;
    for (const std::string &host : {o_auth_host_key("192.0.2.13"), o_auth_host_key("192.0.2.14")}) {
        ASSERT_EQ(admit(host, t), 0);
        end(host, O_AUTH_PASSED, t, host);
    }
    EXPECT_EQ(stored, std::vector<std::string>{o_auth_host_key("192.0.2.14")});
    for (unsigned i = 100; i < 100 + 2 * O_AUTH_KNOWN_PER_GROUP; i++) {
        std::string host = "address 192.0.2." + std::to_string(i);
        ASSERT_EQ(admit(host, t), 0);
        end(host, O_AUTH_PASSED, t, host);
    }
    EXPECT_TRUE(o_auth_known_address("192.0.2.13"));
    EXPECT_TRUE(o_auth_known_address("192.0.2.14"));
    EXPECT_EQ(o_auth_known_count(), O_AUTH_KNOWN_PER_GROUP);
    // A named lane is held by the budget no more than a known one is.
    o_auth_brake_set_budget(1, 1000000);
    ASSERT_EQ(admit("address 198.51.100.1", t + 1), 0);
    EXPECT_GT(admit("address 198.51.100.2", t + 1), 0);
    EXPECT_EQ(admit(o_auth_host_key("192.0.2.13"), t + 1), 0);
    o_auth_known_set_lanes("");
    EXPECT_FALSE(o_auth_known_address("192.0.2.13"));
    o_auth_known_set_store(nullptr);
}

// Once the whole list is taken, a group with no entry gets none: nobody's
// entry is forgotten for another's.  The database's list, read at start,
// is held to the same bounds, the most recent first.
TEST_F(AuthBrake, AFullListTakesNoNewGroupAndLoadsWithinTheBounds) {
    o_auth_known_set_clock(test_wall);
    std::vector<std::string> hosts;
    for (unsigned i = 0; i < 3 * O_AUTH_KNOWN_PER_GROUP; i++) {
        hosts.push_back("address 203.0.113." + std::to_string(i));
    }
    for (unsigned g = 0; hosts.size() < O_AUTH_KNOWN_MAX + 2 * O_AUTH_KNOWN_PER_GROUP; g++) {
        for (unsigned i = 0; i < O_AUTH_KNOWN_PER_GROUP; i++) {
            hosts.push_back("address 10." + std::to_string(g >> 8) + "." + std::to_string(g & 255) + "." +
                            std::to_string(i));
        }
    }
    // Loaded with the times they last passed: the first group's a week
    // ago and more, the rest now.
    std::vector<std::pair<std::string, int64_t>> timed;
    for (size_t i = 0; i < hosts.size(); i++) {
        timed.emplace_back(hosts[i], i < O_AUTH_KNOWN_PER_GROUP ? wall - O_AUTH_KNOWN_STALE_S - 10 : wall);
    }
    o_auth_known_load(timed);
    EXPECT_EQ(o_auth_known_count(), O_AUTH_KNOWN_MAX);
    EXPECT_TRUE(o_auth_known(hosts[O_AUTH_KNOWN_PER_GROUP - 1]));
    EXPECT_FALSE(o_auth_known(hosts[O_AUTH_KNOWN_PER_GROUP]));
    const std::string last_in = hosts[hosts.size() - 2 * O_AUTH_KNOWN_PER_GROUP - 1];
    ASSERT_TRUE(o_auth_known(last_in));
    o_auth_brake_set_budget(1 << 30, 1);
    int64_t t = 13000000;
    for (const std::string &host : {std::string("address 198.51.100.1"), std::string("account 77")}) {
        ASSERT_EQ(admit(host, t), 0);
        end(host, O_AUTH_PASSED, t, host);
        EXPECT_FALSE(o_auth_known(host)) << host;
    }
    // A host of a group in the list takes the place of its group's least
    // recently passed, once that one is stale; a fresh group takes none.
    const std::string fresh_group = "address 10.0.0.200";
    ASSERT_EQ(admit(fresh_group, t), 0);
    end(fresh_group, O_AUTH_PASSED, t, fresh_group);
    EXPECT_FALSE(o_auth_known(fresh_group));
    ASSERT_EQ(admit("address 203.0.113.200", t), 0);
    end("address 203.0.113.200", O_AUTH_PASSED, t, "address 203.0.113.200");
    EXPECT_TRUE(o_auth_known("address 203.0.113.200"));
    EXPECT_FALSE(o_auth_known(hosts[O_AUTH_KNOWN_PER_GROUP - 1]));
    EXPECT_TRUE(o_auth_known(last_in));
    EXPECT_EQ(o_auth_known_count(), O_AUTH_KNOWN_MAX);
}

// A source charged on the shared record while the table was full, that
// found a place of its own before that check ended, settles it on the
// shared record: left on its own, four such would hold every source
// beyond the table for good.
TEST_F(AuthBrake, ACheckIsSettledOnTheRecordItWasChargedTo) {
    o_auth_brake_set_budget(1 << 30, 1);
    int64_t t = 500000;
    for (unsigned i = 0; i < O_AUTH_BRAKE_MAX_SOURCES; i++) {
        ASSERT_EQ(admit(nth(i), t), 0) << i;
    }
    for (int k = 0; k < 4; k++) {
        const std::string x = "address 203.0.113." + std::to_string(k);
        o_auth_admit_t shared, own;
        ASSERT_EQ(o_auth_brake_admit(x, t + 1, &shared), 0);
        ASSERT_EQ(shared.charged, O_AUTH_OVERFLOW_SOURCE);
        end(nth(k), O_AUTH_PASSED, t + 2);
        ASSERT_EQ(o_auth_brake_admit(x, t + 3, &own), 0);
        ASSERT_EQ(own.charged, x);
        o_auth_brake_done(own.charged, O_AUTH_FAILED, t + 4);
        o_auth_brake_done(shared.charged, O_AUTH_NOT_MADE, t + 5);
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(admit("address 203.0.113." + std::to_string(100 + i), t + 10), 0) << i;
    }
}

} // namespace
