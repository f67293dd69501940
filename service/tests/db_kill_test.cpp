// The upgrade killed inside each step of its first half (the second half in
// db_kill_late_test.cpp: the two run side by side).
#include "db_upgrade_fixture.h"

#include <gtest/gtest.h>

using dbtest::DbKill;

namespace {

class DbKillEarly : public DbKill {};

TEST_F(DbKillEarly, KillInsideTheFirstHalfOfTheUpgradeLosesNothing) {
    kill_inside_steps(false);
}

} // namespace
