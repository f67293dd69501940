// The upgrade killed inside each step of its second half (the first half in
// db_kill_test.cpp).
#include "db_upgrade_fixture.h"

#include <gtest/gtest.h>

using dbtest::DbKill;

namespace {

class DbKillLate : public DbKill {};

TEST_F(DbKillLate, KillInsideTheSecondHalfOfTheUpgradeLosesNothing) {
    kill_inside_steps(true);
}

} // namespace
