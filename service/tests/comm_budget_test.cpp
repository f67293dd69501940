// The memory bounds of connections: a peer's share, what the peers but the
// operator may hold together, the operator's reserve, answer bytes counted
// once, and what a transaction keeps.
#include "comm/comm_budget.h"

#include "core/auth_brake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using comm_budget::Charge;
using comm_budget::kCopies;
using comm_budget::Refusal;

class CommBudget : public ::testing::Test {
  protected:
    void SetUp() override { comm_budget::reset(); }
    void TearDown() override { comm_budget::reset(); }
    // One peer may hold 1 MiB of raw request bytes, the others together
    // four times that, the operator 1 MiB more.
    comm_budget::Limits lim = comm_budget::limits_for(1 << 20);
    static Charge of(const char *peer, bool op = false) {
        Charge c;
        c.peer = peer;
        c.operator_ = op;
        return c;
    }
};

TEST_F(CommBudget, LimitsFollowTheSizeLimit) {
    EXPECT_EQ(lim.per_peer, kCopies << 20);
    // One source never fills what the others may hold together.
    EXPECT_EQ(lim.others, 4 * lim.per_peer);
    EXPECT_EQ(lim.total, 5 * lim.per_peer);
    EXPECT_EQ(comm_budget::flight_total_for(256), 1024u);
    comm_budget::Limits none = comm_budget::limits_for(0);
    EXPECT_EQ(none.per_peer, 0u);
    EXPECT_EQ(none.others, 0u);
    EXPECT_EQ(none.total, 0u);
    Charge c = of("a");
    EXPECT_EQ(comm_budget::raise(c, size_t(1) << 32, none), Refusal::none);
}

TEST_F(CommBudget, APeerIsHeldToItsShareFromItsFirstByte) {
    Charge a1 = of("a"), a2 = of("a"), b = of("b");
    EXPECT_EQ(comm_budget::raise(a1, 600 << 10, lim), Refusal::none);
    EXPECT_EQ(comm_budget::raise(a2, 500 << 10, lim), Refusal::peer_share);
    EXPECT_EQ(a2.bytes, 0u);
    EXPECT_EQ(comm_budget::raise(a2, 400 << 10, lim), Refusal::none);
    EXPECT_EQ(comm_budget::of_peer("a"), kCopies * (1000u << 10));
    // Growing within its own charge counts only what is added.
    EXPECT_EQ(comm_budget::raise(a1, 624 << 10, lim), Refusal::none);
    // A small charge meets the share too: 100 small ones are 100 charges.
    Charge small = of("a");
    EXPECT_EQ(comm_budget::raise(small, 1, lim), Refusal::peer_share);
    comm_budget::lower(a1, 0);
    EXPECT_EQ(comm_budget::raise(a2, 1 << 20, lim), Refusal::none);
    comm_budget::lower(a2, 0);
    EXPECT_EQ(comm_budget::raise(b, 1 << 20, lim), Refusal::none);
    comm_budget::lower(b, 0);
    EXPECT_EQ(comm_budget::total(), 0u);
    EXPECT_EQ(comm_budget::of_others(), 0u);
}

// An IPv4 address not known counts by its /24, as an IPv6 one by its /64:
// more addresses of a LAN are as cheap to a host; a lane the settings name
// counts as itself.
TEST_F(CommBudget, SourcesAreAccountsPrefixesOrKnownLanes) {
    o_auth_known_set_lanes("192.0.2.13");
    const struct {
        const char *peer, *source;
    } cases[] = {
        {"account 1001", "account 1001"},
        {"address 192.0.2.7", "address 192.0.2.0/24"},
        {"address ::ffff:192.0.2.7", "address 192.0.2.0/24"},
        {"address 192.0.2.13", "address 192.0.2.13"},
        {"address 2001:db8:1:2::a", "address 2001:db8:1:2::/64"},
        {"address 2001:db8:1:2:ffff:1:2:3", "address 2001:db8:1:2::/64"},
        {"address fe80::1%eth0", "address fe80::/64%eth0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(comm_budget::source_of(c.peer), c.source) << c.peer;
    }
    o_auth_known_set_lanes("");
}

// A host with several addresses of one /24 holds the share of one source
// of the held password checks, never all of them: a check from another
// /24 and a named lane in the same /24 are still held, not refused busy.
TEST_F(CommBudget, HeldChecksOfOneSlash24ShareOneShare) {
    o_auth_known_set_lanes("192.0.2.13");
    std::vector<std::shared_ptr<void>> held;
    for (int a = 1; a <= 5; a++) {
        const std::string src = "address 192.0.2." + std::to_string(a);
        while (auto t = comm_budget::hold_check(src)) {
            held.push_back(t);
        }
    }
    EXPECT_EQ(held.size(), comm_budget::kHeldChecksTotal / comm_budget::kSharesInTotal);
    EXPECT_EQ(comm_budget::checks_held_by("address 192.0.2.200"), held.size());
    EXPECT_NE(comm_budget::hold_check("address 198.51.100.1"), nullptr);
    EXPECT_NE(comm_budget::hold_check("address 192.0.2.13"), nullptr);
    held.clear();
    EXPECT_EQ(comm_budget::checks_held(), 0u);
    o_auth_known_set_lanes("");
}

TEST_F(CommBudget, TheOperatorKeepsAReserveTheOthersCannotTake) {
    Charge a = of("a"), b = of("b"), c = of("c"), d = of("d"), e = of("e");
    EXPECT_EQ(comm_budget::raise(a, 1 << 20, lim), Refusal::none);
    EXPECT_EQ(comm_budget::raise(b, 1 << 20, lim), Refusal::none);
    EXPECT_EQ(comm_budget::raise(c, 1 << 20, lim), Refusal::none);
    EXPECT_EQ(comm_budget::raise(d, 1 << 20, lim), Refusal::none);
    // Four peers at their shares hold what the others may hold together.
    EXPECT_EQ(comm_budget::raise(e, 1, lim), Refusal::others);
    Charge root = of("account 0", true);
    EXPECT_EQ(comm_budget::raise(root, 1 << 20, lim), Refusal::none);
    EXPECT_EQ(comm_budget::of_others(), lim.others);
    // The operator is held to the total only.
    Charge more = of("account 0", true);
    EXPECT_EQ(comm_budget::raise(more, 1, lim), Refusal::total);
    comm_budget::lower(root, 0);
    for (Charge *x : {&a, &b, &c, &d}) {
        comm_budget::lower(*x, 0);
    }
}

TEST_F(CommBudget, AnswerBytesCountOnce) {
    Charge answers = of("a");
    answers.copies = 1;
    EXPECT_EQ(comm_budget::raise(answers, lim.per_peer, lim), Refusal::none);
    EXPECT_EQ(comm_budget::of_peer("a"), lim.per_peer);
    Charge req = of("a");
    EXPECT_EQ(comm_budget::raise(req, 1, lim), Refusal::peer_share);
    comm_budget::lower(answers, 0);
    EXPECT_EQ(comm_budget::raise(req, 1, lim), Refusal::none);
    comm_budget::lower(req, 0);
}

TEST_F(CommBudget, ATransactionKeepsItsRequestCountedUntilLetGo) {
    int owner = 0;
    Charge c = of("a");
    EXPECT_EQ(comm_budget::raise(c, 1 << 20, lim), Refusal::none);
    comm_budget::hold(&owner, "a", false, 2 << 20);
    comm_budget::lower(c, 0);
    EXPECT_EQ(comm_budget::of_peer("a"), 2u << 20);
    Charge d = of("a");
    EXPECT_EQ(comm_budget::raise(d, 1 << 20, lim), Refusal::peer_share);
    comm_budget::let_go(&owner);
    EXPECT_EQ(comm_budget::total(), 0u);
    EXPECT_EQ(comm_budget::raise(d, 1 << 20, lim), Refusal::none);
    comm_budget::lower(d, 0);
}

} // namespace
