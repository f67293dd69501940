// The memory bounds of requests being read: a peer's share, the total, the
// look-up of the peer once a connection's bytes pass the unkeyed allowance,
// and what a transaction keeps.
#include "comm/comm_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using comm_budget::Charge;
using comm_budget::kCopies;
using comm_budget::kUnkeyed;

class CommBudget : public ::testing::Test {
  protected:
    void SetUp() override { comm_budget::reset(); }
    void TearDown() override { comm_budget::reset(); }
    // One peer may hold 1 MiB of raw request bytes, all peers 2 MiB.
    comm_budget::Limits lim = comm_budget::limits_for(1 << 20);
    static std::function<std::string()> peer(const char *name) {
        return [name] { return std::string(name); };
    }
};

TEST_F(CommBudget, LimitsFollowTheSizeLimit) {
    EXPECT_EQ(lim.per_peer, kCopies << 20);
    EXPECT_EQ(lim.total, 2 * lim.per_peer);
    comm_budget::Limits none = comm_budget::limits_for(0);
    EXPECT_EQ(none.per_peer, 0u);
    EXPECT_EQ(none.total, 0u);
    Charge c;
    EXPECT_TRUE(comm_budget::raise(c, size_t(1) << 32, none, peer("a")));
}

TEST_F(CommBudget, APeerIsHeldToItsShareAndOthersStillFit) {
    Charge a1, a2, b;
    EXPECT_TRUE(comm_budget::raise(a1, 600 << 10, lim, peer("a")));
    EXPECT_FALSE(comm_budget::raise(a2, 500 << 10, lim, peer("a")));
    EXPECT_EQ(a2.bytes, 0u);
    EXPECT_TRUE(comm_budget::raise(a2, 400 << 10, lim, peer("a")));
    EXPECT_EQ(comm_budget::of_peer("a"), kCopies * (1000u << 10));
    // Growing within its own charge counts only what is added.
    EXPECT_TRUE(comm_budget::raise(a1, 624 << 10, lim, peer("a")));
    EXPECT_TRUE(comm_budget::raise(b, 1 << 20, lim, peer("b")));
    comm_budget::lower(a1, 0);
    EXPECT_TRUE(comm_budget::raise(a2, 1 << 20, lim, peer("a")));
    comm_budget::lower(a2, 0);
    comm_budget::lower(b, 0);
    EXPECT_EQ(comm_budget::total(), 0u);
}

TEST_F(CommBudget, SmallChargesCountAgainstTheTotalOnlyUntilLookedUp) {
    int lookups = 0;
    auto counted = [&lookups] {
        lookups++;
        return std::string("a");
    };
    Charge big, small;
    EXPECT_TRUE(comm_budget::raise(big, 1 << 20, lim, counted));
    EXPECT_TRUE(comm_budget::raise(small, kUnkeyed, lim, counted));
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(comm_budget::total(), kCopies * ((1u << 20) + kUnkeyed));
    // Past the allowance it is looked up and meets its peer's full share.
    EXPECT_FALSE(comm_budget::raise(small, kUnkeyed + 1, lim, counted));
    EXPECT_EQ(lookups, 2);
    EXPECT_TRUE(small.peer.empty());
}

TEST_F(CommBudget, ATransactionKeepsItsRequestCountedUntilLetGo) {
    int owner = 0;
    Charge c;
    EXPECT_TRUE(comm_budget::raise(c, 1 << 20, lim, peer("a")));
    comm_budget::hold(&owner, "a", 2 << 20);
    comm_budget::lower(c, 0);
    EXPECT_EQ(comm_budget::of_peer("a"), 2u << 20);
    Charge d;
    EXPECT_FALSE(comm_budget::raise(d, 1 << 20, lim, peer("a")));
    comm_budget::let_go(&owner);
    EXPECT_EQ(comm_budget::total(), 0u);
    EXPECT_TRUE(comm_budget::raise(d, 1 << 20, lim, peer("a")));
    comm_budget::lower(d, 0);
}

} // namespace
