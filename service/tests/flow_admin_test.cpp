// The administrative flows' waits in-process, on a real event loop: an
// upload counts as running (a configuration change waits for it, and no
// upload starts while a change is under way), and a change whose caller
// went away while it waited lets the held requests go.
#include "comm/comm.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_seam.h"
#include "comm_fixture.h"
#include "core/txn.h"
#include "core/uptxn.h"
#include "flows/admin/flow_admin.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using commtest::Loop;
using commtest::wait_for;

std::atomic<int> woken{0};

void count_wakes(Q_event_t *, Q_event_type_t t, Q_io_t *, void *) {
    if (t == Q_EVENT_TIMER) {
        ++woken;
    }
}

class AdminFlows : public ::testing::Test {
  protected:
    void SetUp() override {
        comm_env_reset();
        txn_seam_reset();
        comm_dispatch_env_reset();
        comm_flow_reset_creators();
        o_txn_init();
        comm_dispatch_init();
        woken = 0;
    }
    void TearDown() override {
        comm_zerocount_cancel(COMM_WAIT_MODIFY);
        comm_set_modifyconfig_running(false);
        comm_set_upload_running(false);
        comm_dispatch_deinit();
        o_txn_deinit();
    }
    o_txn_t *make(Loop &loop, const char *action) {
        Q_hash_dict_t *req = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        Q_hash_dict_insert(req, "o_action", action);
        o_txn_t *txn = o_txn_create(loop.el, req, nullptr);
        Q_hash_dict_destroy(req);
        return txn;
    }
};

TEST_F(AdminFlows, AnUploadHoldsAChangeAndNoUploadStartsDuringOne) {
    Loop loop;
    o_txn_t *change = make(loop, "modifyconfig");
    change->runner = count_wakes;
    o_uptxn_t *up = o_uptxn_create(loop.el);
    EXPECT_FALSE(comm_zerocount_wait(change, COMM_WAIT_MODIFY));
    o_uptxn_destroy(up);
    EXPECT_TRUE(wait_for([] { return woken == 1; }));
    EXPECT_TRUE(comm_zerocount_wait(change, COMM_WAIT_MODIFY));

    // While the change is under way, the upload starter stands back; a
    // second change is refused.
    ASSERT_TRUE(comm_try_begin_modifyconfig());
    EXPECT_FALSE(comm_try_begin_modifyconfig());
    loop.run([&] { sm_store_tran_upload_starter(loop.el, Q_EVENT_TIMER); });
    EXPECT_FALSE(comm_upload_running());
    comm_set_modifyconfig_running(false);
    o_txn_destroy(change);
}

TEST_F(AdminFlows, AChangeResetWhileItWaitsReleasesTheHeldRequests) {
    Loop loop;
    o_txn_t *change = make(loop, "modifyconfig");
    o_txn_t *sale = make(loop, "txnrequest");
    o_txn_t *held = make(loop, "ping");
    held->runner = count_wakes;
    comm_pending_add(held);
    Q_state_machine_t *sm = o_create_state_machine_modify_config();
    {
        std::lock_guard<std::mutex> lk(change->runner_mutex);
        ASSERT_EQ(Q_state_machine_run(sm, change), Q_SM_WAIT);
    }
    EXPECT_TRUE(comm_modifyconfig_running());
    // Its caller went away: the change is cancelled while it waits.
    Q_state_machine_reset(sm, Q_SM_REASON_CANCEL);
    {
        std::lock_guard<std::mutex> lk(change->runner_mutex);
        EXPECT_EQ(Q_state_machine_run(sm, change), Q_SM_ERROR);
    }
    EXPECT_FALSE(comm_modifyconfig_running());
    EXPECT_TRUE(wait_for([] { return woken == 1; }));
    EXPECT_EQ(o_txn_pending_cnt(), 0u);
    Q_state_machine_destroy(sm);
    o_txn_destroy(held);
    o_txn_destroy(sale);
    o_txn_destroy(change);
}

} // namespace
