/* Cancel, reaping and runner queueing on a real event loop. */
#include "tests/txn_fixture.h"

#include <corlane/clock.h>

#include <condition_variable>
#include <future>
#include <map>
#include <thread>
#include <vector>

using namespace txntest;

namespace {

/* A loop running on its own thread for the length of a test. */
class LoopThread {
  public:
    LoopThread() : el_(Q_event_create(0)), th_([this] { Q_event_loop(el_, Q_EVENT_NO_LIMIT); }) {}
    ~LoopThread() {
        Q_event_done(el_);
        th_.join();
        Q_event_destroy(el_);
    }
    Q_event_t *el() const { return el_; }

  private:
    Q_event_t *el_;
    std::thread th_;
};

/* What the runner and the machine saw, under one lock for the test thread. */
struct CancelSeen {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;
    int end_status = 0;
    int cleanup_reason = 0;
    int states = 0;

    template <class Pred> bool wait(Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), pred);
    }
};

std::mutex observers_mutex;
std::map<const o_txn_t *, CancelSeen *> observers;

CancelSeen *seen_of(const o_txn_t *txn) {
    std::lock_guard<std::mutex> lock(observers_mutex);
    return observers.at(txn);
}

int waiting_state(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    std::lock_guard<std::mutex> lock(seen_of(txn)->m);
    ++seen_of(txn)->states;
    return Q_SM_WAIT;
}

int record_cleanup(void *data, int reason, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    std::lock_guard<std::mutex> lock(seen_of(txn)->m);
    seen_of(txn)->cleanup_reason = reason;
    return Q_SM_DONE;
}

/* The transaction runner as intake runs it: on the timer event, under the
 * transaction lock, run the machine until it waits or ends. */
void runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER)
        return;
    auto *txn = static_cast<o_txn_t *>(arg);
    std::lock_guard<std::mutex> lock(txn->runner_mutex);
    int status = 0;
    if (txn->sm != nullptr && !txn->sm_finished) {
        status = Q_state_machine_run(txn->sm, txn);
        if (status != Q_SM_WAIT)
            txn->sm_finished = true;
    }
    CancelSeen *seen = seen_of(txn);
    {
        std::lock_guard<std::mutex> l(seen->m);
        ++seen->runs;
        if (status != 0 && status != Q_SM_WAIT)
            seen->end_status = status;
    }
    seen->cv.notify_all();
}

class TxnCancelTest : public TxnTest {
  protected:
    /* A started transaction on the loop whose machine waits for the device,
     * run once so that it is waiting. */
    o_txn_t *started(CancelSeen *seen, const char *o_id) {
        o_txn_t *txn = make({{"o_action", "txnstart"}, {"username", "u"}, {"password", "p"}}, loop_.el());
        {
            std::lock_guard<std::mutex> lock(observers_mutex);
            observers[txn] = seen;
        }
        Q_state_machine_t *cleanup = Q_state_machine_cleanup_create(0, "record", 0);
        Q_state_machine_cleanup_insert_state(cleanup, 1, "record", record_cleanup);
        txn->sm = Q_state_machine_create(0, "test flow", 0);
        Q_state_machine_insert_state(txn->sm, 1, "waiting", waiting_state, cleanup);
        Q_state_machine_destroy(cleanup);
        txn->runner = runner;
        EXPECT_TRUE(o_txn_uid_add(o_id, txn));
        {
            std::lock_guard<std::mutex> lock(txn->runner_mutex);
            EXPECT_TRUE(o_txn_queue_sm_runner(txn));
        }
        EXPECT_TRUE(seen->wait([seen] { return seen->runs == 1; }));
        return txn;
    }

    /* Destroyed on the loop thread, as intake does, so that no runner call
     * can be under way. */
    void finish(o_txn_t *txn) {
        struct Job {
            o_txn_t *txn;
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
        } job;
        job.txn = txn;
        ASSERT_TRUE(Q_event_queue_task(
            loop_.el(),
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
                auto *j = static_cast<Job *>(arg);
                o_txn_destroy(j->txn);
                std::lock_guard<std::mutex> lock(j->m);
                j->done = true;
                j->cv.notify_all();
            },
            &job));
        std::unique_lock<std::mutex> lock(job.m);
        job.cv.wait(lock, [&] { return job.done; });
        std::lock_guard<std::mutex> o(observers_mutex);
        observers.erase(txn);
    }

    LoopThread loop_;
};

} // namespace

TEST_F(TxnCancelTest, QueuedRunnerFiresOncePerQueue) {
    CancelSeen seen;
    o_txn_t *txn = started(&seen, "q1");
    for (int i = 0; i < 3; ++i) {
        {
            std::lock_guard<std::mutex> lock(txn->runner_mutex);
            ASSERT_TRUE(o_txn_queue_sm_runner(txn));
        }
        EXPECT_TRUE(seen.wait([&] { return seen.runs == i + 2; }));
    }
    {
        std::lock_guard<std::mutex> lock(seen.m);
        EXPECT_EQ(seen.states, 4);
        EXPECT_EQ(seen.end_status, 0);
    }
    txn->runner = nullptr;
    EXPECT_FALSE(o_txn_queue_sm_runner(txn));
    finish(txn);
}

TEST_F(TxnCancelTest, CancelResetsTheMachineAndQueuesTheRunner) {
    CancelSeen seen;
    o_txn_t *txn = started(&seen, "c1");
    o_txn_set_txn_canceled(txn, O_CANCEL_TIMEOUT, false);
    EXPECT_TRUE(seen.wait([&] { return seen.end_status != 0; }));
    {
        std::lock_guard<std::mutex> lock(seen.m);
        EXPECT_EQ(seen.end_status, Q_SM_ERROR);
        EXPECT_EQ(seen.cleanup_reason, Q_SM_REASON_CANCEL);
        EXPECT_EQ(seen.runs, 2);
    }
    EXPECT_EQ(txn->cancel_mark, O_CANCEL_TIMEOUT);
    /* a second cancel changes nothing */
    o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, false);
    EXPECT_EQ(txn->cancel_mark, O_CANCEL_TIMEOUT);
    finish(txn);
}

// Answered, a transaction only winds down (its terminal is closed next): a
// cancel then, as when the caller hangs up right after reading the answer,
// must not cut the wind-down short.
TEST_F(TxnCancelTest, CancelAfterTheAnswerLeavesTheWindDownRunning) {
    CancelSeen seen;
    o_txn_t *txn = started(&seen, "c3");
    {
        std::lock_guard<std::mutex> lock(txn->runner_mutex);
        txn->done = true;
    }
    o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, false);
    {
        // The wind-down's next step runs as it would have.
        std::lock_guard<std::mutex> lock(txn->runner_mutex);
        EXPECT_EQ(txn->cancel_mark, O_CANCEL_REQUEST);
        ASSERT_TRUE(o_txn_queue_sm_runner(txn));
    }
    EXPECT_TRUE(seen.wait([&] { return seen.runs == 2; }));
    {
        std::lock_guard<std::mutex> lock(seen.m);
        EXPECT_EQ(seen.end_status, 0);
        EXPECT_EQ(seen.cleanup_reason, 0);
    }
    finish(txn);
}

TEST_F(TxnCancelTest, CancelWaitsForAPendingDeviceOperation) {
    CancelSeen seen;
    o_txn_t *txn = started(&seen, "c2");
    txn->waiting_for_device = true;
    o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, false);
    {
        /* nothing queued: the machine still waits for the device */
        std::lock_guard<std::mutex> lock(txn->runner_mutex);
        EXPECT_EQ(txn->runner_timer != nullptr && Q_event_timer_get_status(txn->runner_timer), false);
        EXPECT_FALSE(txn->sm_finished);
        EXPECT_EQ(txn->cancel_mark, O_CANCEL_REQUEST);
    }
    finish(txn);
}

namespace {

std::atomic<int> cancel_calls{0};
std::atomic<bool> lock_was_free{false};

/* A device library that completes the cancel at once, from inside the call,
 * as a device whose operation already ended does: the completion takes the
 * transaction lock. */
int device_cancel_inline(o_txn_t *txn, txn_device_done_cb done) {
    ++cancel_calls;
    if (!txn->runner_mutex.try_lock())
        return 0; /* the lock was held: completing here would deadlock */
    txn->runner_mutex.unlock();
    lock_was_free = true;
    Q_hash_dict_t *res = request({{"error", "Cancel"}});
    done(TXN_DEVICE_QUEUED, res, txn);
    Q_hash_dict_destroy(res);
    return TXN_DEVICE_QUEUED;
}

} // namespace

TEST_F(TxnCancelTest, DeviceCancelRunsWithoutTheTransactionLock) {
    txn_seam().device_cancel = device_cancel_inline;
    CancelSeen seen;
    o_txn_t *txn = started(&seen, "c3");
    int fake_device = 0;
    txn->device = reinterpret_cast<QD_t *>(&fake_device);
    cancel_calls = 0;
    lock_was_free = false;
    {
        /* the caller holds the lock, as a flow acting on a matched
         * transaction does */
        std::lock_guard<std::mutex> lock(txn->runner_mutex);
        o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, true);
    }
    EXPECT_EQ(cancel_calls, 1);
    EXPECT_TRUE(lock_was_free);
    EXPECT_TRUE(seen.wait([&] { return seen.end_status != 0; }));
    txn->device = nullptr;
    finish(txn);
}

TEST_F(TxnCancelTest, ReapCancelsStartedTransactionsWhoseDeviceIsDue) {
    Q_clock_set_manual(1700000000000);
    CancelSeen seen_due, seen_later, seen_plain;
    o_txn_t *due = started(&seen_due, "r1");
    o_txn_t *later = started(&seen_later, "r2");
    o_txn_t *plain = started(&seen_plain, "r3");
    due->device_id = "dev-due";
    later->device_id = "dev-later";
    plain->device_id = "dev-none";
    txn_seam_set_reap_time("dev-due", Q_time() + 900);
    txn_seam_set_reap_time("dev-later", Q_time() + 1800);

    EXPECT_EQ(o_txn_reap(false), 0u);
    Q_clock_advance_ms(900 * 1000);
    EXPECT_EQ(o_txn_reap(false), 1u);
    EXPECT_TRUE(seen_due.wait([&] { return seen_due.end_status != 0; }));
    EXPECT_EQ(due->cancel_mark, O_CANCEL_REQUEST);
    EXPECT_EQ(txn_seam().device_reap_time(due), 0);
    EXPECT_EQ(later->cancel_mark, O_CANCEL_NONE);

    /* a forced reap (shutdown) takes every parked device */
    EXPECT_EQ(o_txn_reap(true), 1u);
    EXPECT_TRUE(seen_later.wait([&] { return seen_later.end_status != 0; }));
    {
        std::lock_guard<std::mutex> lock(seen_later.m);
        EXPECT_EQ(seen_later.end_status, Q_SM_ERROR);
        EXPECT_EQ(seen_later.cleanup_reason, Q_SM_REASON_CANCEL);
    }
    EXPECT_EQ(plain->cancel_mark, O_CANCEL_NONE);
    EXPECT_EQ(o_txn_reap(true), 0u);

    finish(due);
    finish(later);
    finish(plain);
    Q_clock_set_real();
}

/* Device completions, status requests and the GUI queue the runner from
 * their own threads while the transaction is being cancelled. */
TEST_F(TxnCancelTest, QueueingFromManyThreadsWhileCancelled) {
    CancelSeen seen;
    o_txn_t *txn = started(&seen, "t1");
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::atomic<bool> go{false};
    std::vector<std::thread> queuers;
    for (int t = 0; t < threads; ++t) {
        queuers.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<std::mutex> lock(txn->runner_mutex);
                EXPECT_TRUE(o_txn_queue_sm_runner(txn));
            }
        });
    }
    std::thread canceller([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < rounds / 4; ++i)
            std::this_thread::yield();
        o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, false);
    });
    go = true;
    for (auto &q : queuers)
        q.join();
    canceller.join();

    EXPECT_TRUE(seen.wait([&] { return seen.end_status != 0; }));
    {
        std::lock_guard<std::mutex> lock(seen.m);
        EXPECT_EQ(seen.end_status, Q_SM_ERROR);
        EXPECT_EQ(seen.cleanup_reason, Q_SM_REASON_CANCEL);
    }
    {
        std::lock_guard<std::mutex> lock(txn->runner_mutex);
        EXPECT_EQ(txn->cancel_mark, O_CANCEL_REQUEST);
    }
    finish(txn);
}

namespace {

/* Ends its transaction on the loop, as the clean-up after an answer does,
 * and says when it has returned (the test's tear-down resets what the end
 * of a transaction still reads after the count has dropped). */
std::atomic<int> ended_on_loop{0};
std::promise<void> *ending_returned = nullptr;

void ending_runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER)
        return;
    ++ended_on_loop;
    o_txn_destroy(static_cast<o_txn_t *>(arg));
    ending_returned->set_value();
}

} // namespace

TEST_F(TxnCancelTest, WaitForNoneRunningLastsUntilTheLoopEndsTheLastOne) {
    ASSERT_EQ(base_running_, 0u);
    EXPECT_TRUE(o_txn_wait_none_running(0));

    // Still running when the wait begins; its own runner ends it later.
    std::promise<void> returned;
    ending_returned = &returned;
    o_txn_t *late = make({{"o_action", "deviceinfo"}}, loop_.el());
    late->runner = ending_runner;
    {
        std::lock_guard<std::mutex> lock(late->runner_mutex);
        ASSERT_TRUE(o_txn_queue_sm_runner_after(late, 200));
    }
    EXPECT_TRUE(o_txn_wait_none_running(30000));
    EXPECT_EQ(ended_on_loop.load(), 1);
    EXPECT_EQ(o_txn_running_cnt(), 0u);
    EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // One that does not end in time: the wait gives up and says so.
    o_txn_t *stuck = make({{"o_action", "deviceinfo"}}, loop_.el());
    EXPECT_FALSE(o_txn_wait_none_running(50));
    o_txn_destroy(stuck);
    EXPECT_TRUE(o_txn_wait_none_running(0));
}
