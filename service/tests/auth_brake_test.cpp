// The brake on password guessing, on a clock of the test's own.
#include "core/auth_brake.h"

#include <gtest/gtest.h>

namespace {

class AuthBrake : public ::testing::Test {
  protected:
    void SetUp() override { o_auth_brake_reset(); }
    void TearDown() override { o_auth_brake_reset(); }

    static int64_t admit(const std::string &source, int64_t now) { return o_auth_brake_admit(source, now); }
    static void end(const std::string &source, int outcome, int64_t now) {
        o_auth_brake_done(source, outcome, now);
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
    // Held for a second from the failed check's start, whatever it sends.
    EXPECT_EQ(admit("account 7", t + 310), 690);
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

TEST_F(AuthBrake, AFullTableGivesUpItsLeastRecentPlaceAndHoldsNoNewSource) {
    int64_t t = 100000;
    const std::string held = "address 198.51.100.1";
    ASSERT_EQ(admit(held, t), 0);
    end(held, O_AUTH_FAILED, t);
    for (unsigned i = 0; i < O_AUTH_BRAKE_MAX_SOURCES + 100; i++) {
        std::string s = "address 10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                        std::to_string(i & 255);
        ASSERT_EQ(admit(s, t + 1), 0) << i;
        end(s, O_AUTH_FAILED, t + 1);
        if (i % 1000 == 0) {
            // Touched now and then: the held source keeps its place.
            EXPECT_GT(admit(held, t + 1), 0);
        }
    }
    EXPECT_EQ(o_auth_brake_sources(), O_AUTH_BRAKE_MAX_SOURCES);
    EXPECT_GT(admit(held, t + 2), 0);
    EXPECT_EQ(admit("account 0", t + 2), 0);
    // A source text longer than the bound is kept cut, not whole.
    std::string longest(100000, 'x');
    ASSERT_EQ(admit(longest, t + 3), 0);
    end(longest, O_AUTH_FAILED, t + 3);
    EXPECT_GT(admit(longest.substr(0, O_AUTH_BRAKE_SOURCE_MAX) + "y", t + 4), 0);
}

} // namespace
