// The brake on password guessing, on a clock of the test's own.
#include "core/auth_brake.h"

#include <gtest/gtest.h>

namespace {

class AuthBrake : public ::testing::Test {
  protected:
    void SetUp() override { o_auth_brake_reset(); }
    void TearDown() override { o_auth_brake_reset(); }

    int64_t admit(const std::string &peer, const std::string &name, int64_t now, bool *held = nullptr) {
        bool h = false;
        int64_t wait = o_auth_brake_admit(peer, name, now, &h);
        if (held != nullptr) {
            *held = h;
        }
        return wait;
    }
    void fail(const std::string &peer, const std::string &name, int64_t now, bool held = false) {
        o_auth_brake_done(peer, name, held, O_AUTH_FAILED, now);
    }
};

TEST_F(AuthBrake, WaitDoublesFromOneSecondToThirty) {
    const int64_t want[] = {0, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int n = 0; n < 8; n++) {
        EXPECT_EQ(o_auth_brake_delay_ms(n), want[n]) << n;
    }
    EXPECT_EQ(o_auth_brake_delay_ms(1000), 30000);
}

TEST_F(AuthBrake, APeerWaitsAfterEachFailureAndNothingPassesMeanwhile) {
    int64_t t = 1000000;
    ASSERT_EQ(admit("account 7", "user clerk", t), 0);
    fail("account 7", "user clerk", t);
    // Held for the whole second, whatever it sends, then one check at a
    // time: the one let through holds the next as if it failed.
    EXPECT_EQ(admit("account 7", "user other", t + 10), 990);
    ASSERT_EQ(admit("account 7", "user clerk", t + 1000), 0);
    EXPECT_GT(admit("account 7", "user clerk", t + 1001), 0);
    fail("account 7", "user clerk", t + 1100);
    EXPECT_EQ(admit("account 7", "user clerk", t + 1100), 2000);
    // A check that passes lets the next one through, the count stays.
    bool held = false;
    ASSERT_EQ(admit("account 7", "user clerk", t + 3100, &held), 0);
    EXPECT_TRUE(held);
    o_auth_brake_done("account 7", "user clerk", held, O_AUTH_PASSED, t + 3200);
    ASSERT_EQ(admit("account 7", "user clerk", t + 3200, &held), 0);
    fail("account 7", "user clerk", t + 3300, held);
    EXPECT_EQ(admit("account 7", "user clerk", t + 3300), 4000);
    // Forgotten a quarter of an hour after the last failure.
    EXPECT_EQ(admit("account 7", "user clerk", t + 3300 + 15 * 60 * 1000 + 1), 0);
}

TEST_F(AuthBrake, ANameHoldsOnlyPeersThatFailedThemselves) {
    int64_t t = 5000000;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(admit("address 192.0.2." + std::to_string(i), "user clerk", t), 0);
        fail("address 192.0.2." + std::to_string(i), "user clerk", t);
    }
    // The clerk at a till that never failed: at once, and its pass does not
    // open the name for the guessers.
    bool held = true;
    ASSERT_EQ(admit("account 0", "user clerk", t + 1, &held), 0);
    EXPECT_FALSE(held);
    o_auth_brake_done("account 0", "user clerk", held, O_AUTH_PASSED, t + 2);
    // A guesser whose own second passed is still held by the name's 16 s.
    EXPECT_EQ(admit("address 192.0.2.0", "user clerk", t + 1000), 15000);
    EXPECT_EQ(admit("address 192.0.2.0", "user nobody", t + 1000), 0);
}

TEST_F(AuthBrake, APeerThatNeverFailedHasEightChecksOutAtOnce) {
    int64_t t = 9000000;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(admit("account 9", "user clerk", t), 0);
    }
    EXPECT_GT(admit("account 9", "user clerk", t), 0);
    o_auth_brake_done("account 9", "user clerk", false, O_AUTH_PASSED, t + 5);
    EXPECT_EQ(admit("account 9", "user clerk", t + 5), 0);
    // The service's own requests are never held.
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(admit("", "user clerk", t), 0);
    }
}

} // namespace
