/* Every unit test program of the service fails a test in which the money
 * record is asked for a change its table does not have: the service logs
 * such a change at ERROR and answers the request unknown, and a test must
 * not pass over it. */
#include "core/txn_money.h"

#include <gtest/gtest.h>

namespace {

class MoneyFaults : public ::testing::Environment {
  public:
    void SetUp() override {
        o_money_set_fault_handler(
            [](const char *what) { ADD_FAILURE() << "illegal money change: " << what; });
    }
    void TearDown() override { o_money_set_fault_handler(nullptr); }
};

const ::testing::Environment *const installed = ::testing::AddGlobalTestEnvironment(new MoneyFaults);

} // namespace
