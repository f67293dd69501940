/*
 * Drives the corlane thread pool through its C interface: each test creates a pool, hangs a parent
 * on it, dispatches work to the parent, waits or destroys, and then checks counters. The work
 * functions are lambdas without captures, so they reach their state through the void pointer or a
 * static atomic. Waiting on or destroying a parent is the point after which the tests read what
 * the work left behind. Tests usually destroy the parent before the pool, and one test
 * deliberately reverses that order.
 */
#include <corlane/threadpool.h>

#include <gtest/gtest.h>

#include "latch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Gate = Latch;

// Waits until n items have started (guarded, so a broken pool fails).
struct Started {
    // Guards n; the work threads raise it while the test thread waits on cv.
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void add() {
        std::lock_guard<std::mutex> lk(mu);
        ++n;
        cv.notify_all();
    }
    // The count is tested under the lock before sleeping, so items that started earlier are not
    // missed. Returns false if fewer than want have started after 30 seconds.
    bool wait_for(int want) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(30), [&] { return n >= want; });
    }
};

TEST(ThreadPool, ParentDestroyWaitsForAllItsWork) {
    Q_threadpool_t *tp = Q_threadpool_create(2, 8, UINT64_MAX, UINT64_MAX);
    ASSERT_NE(tp, nullptr);
    Q_threadpool_parent_t *p = Q_threadpool_parent_create(tp);
    // Static because a lambda without captures cannot reach a local variable; the reset below lets
    // the test run repeatedly in one process.
    static std::atomic<int> done{0};
    done = 0;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(Q_threadpool_dispatch(
            p,
            [](void *) {
                // At 2 ms each, 64 items on at most 8 threads need about 16 ms, so work is still
                // outstanding when the parent is destroyed and an early return would show as a
                // count below 64.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                done++;
            },
            nullptr));
    }
    Q_threadpool_parent_destroy(p);
    EXPECT_EQ(done.load(), 64);
    EXPECT_LE(Q_threadpool_num_threads(tp), 8u);
    Q_threadpool_destroy(tp);
}

// Work dispatched from inside work counts for the wait too.
TEST(ThreadPool, ParentWaitCoversWorkDispatchedByWork) {
    Q_threadpool_t *tp = Q_threadpool_create(1, 4, UINT64_MAX, UINT64_MAX);
    struct Ctx {
        Q_threadpool_parent_t *p;
        std::atomic<int> leaves{0};
        // Starts as true so that the final check proves the inner wait returned false, not merely
        // that nothing was stored.
        bool self_wait = true;
    } ctx;
    ctx.p = Q_threadpool_parent_create(tp);
    ASSERT_TRUE(Q_threadpool_dispatch(
        ctx.p,
        [](void *a) {
            auto *c = static_cast<Ctx *>(a);
            // Waiting for its own parent from its own work would never end.
            c->self_wait = Q_threadpool_parent_wait(c->p);
            for (int i = 0; i < 10; ++i) {
                Q_threadpool_dispatch(
                    c->p,
                    [](void *b) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        static_cast<Ctx *>(b)->leaves++;
                    },
                    c);
            }
        },
        &ctx));
    // The outer item returns while its leaves are still sleeping, so the wait has to follow the
    // parent's count down to the last leaf. ctx is on this stack and must outlive them.
    EXPECT_TRUE(Q_threadpool_parent_wait(ctx.p));
    EXPECT_EQ(ctx.leaves.load(), 10);
    EXPECT_FALSE(ctx.self_wait);
    Q_threadpool_parent_destroy(ctx.p);
    Q_threadpool_destroy(tp);
}

TEST(ThreadPool, GrowsToMaxAndBoundsTheQueue) {
    Q_threadpool_t *tp = Q_threadpool_create(1, 2, UINT64_MAX, 2);
    Q_threadpool_parent_t *p = Q_threadpool_parent_create(tp);
    struct Ctx {
        // The gate keeps items inside their threads, and started shows how many have got that far,
        // so the pool's state holds still while it is examined.
        Gate gate;
        Started started;
        std::atomic<int> ran{0};
    } ctx;
    auto blocker = [](void *a) {
        auto *c = static_cast<Ctx *>(a);
        c->started.add();
        EXPECT_TRUE(c->gate.wait());
        c->ran++;
    };
    ASSERT_TRUE(Q_threadpool_dispatch(p, blocker, &ctx));
    ASSERT_TRUE(Q_threadpool_dispatch(p, blocker, &ctx));
    // Both run at once: the pool grew to its second thread.
    ASSERT_TRUE(ctx.started.wait_for(2));
    EXPECT_EQ(Q_threadpool_num_threads(tp), 2u);
    // Both threads are held at the gate, so these two items stay queued and reach the limit of 2;
    // a fifth has nowhere to go.
    ASSERT_TRUE(Q_threadpool_dispatch(p, blocker, &ctx));
    ASSERT_TRUE(Q_threadpool_dispatch(p, blocker, &ctx));
    EXPECT_EQ(Q_threadpool_queued(tp), 2u);
    EXPECT_FALSE(Q_threadpool_dispatch(p, blocker, &ctx)); // queue full
    EXPECT_EQ(Q_threadpool_num_threads(tp), 2u);
    // The gate has to open before the wait, which covers the items it holds. Two running and two
    // queued items give 4; the refused one must not run.
    ctx.gate.open();
    EXPECT_TRUE(Q_threadpool_parent_wait(p));
    EXPECT_EQ(ctx.ran.load(), 4);
    Q_threadpool_parent_destroy(p);
    Q_threadpool_destroy(tp);
}

TEST(ThreadPool, IdleThreadsAboveMinimumEnd) {
    // With a minimum of 0, every thread may end once idle, so the count can fall back to zero.
    Q_threadpool_t *tp = Q_threadpool_create(0, 3, 1, UINT64_MAX);
    Q_threadpool_parent_t *p = Q_threadpool_parent_create(tp);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(Q_threadpool_dispatch(
            p, [](void *) {}, nullptr));
    }
    Q_threadpool_parent_wait(p);
    // Threads end some time after the work does, so the count is polled; the deadline turns a pool
    // that never shrinks into a failure instead of a hang.
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Q_threadpool_num_threads(tp) != 0 && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Q_threadpool_num_threads(tp), 0u);
    // It grows again on demand.
    static std::atomic<int> ran{0};
    ran = 0;
    ASSERT_TRUE(Q_threadpool_dispatch(
        p, [](void *) { ran++; }, nullptr));
    // Destroying the parent waits for the item, so ran can be read straight afterwards.
    Q_threadpool_parent_destroy(p);
    EXPECT_EQ(ran.load(), 1);
    Q_threadpool_destroy(tp);
}

TEST(ThreadPool, DestroyRunsQueuedWorkAndThenRefuses) {
    // A single thread for 20 items leaves work queued when the pool is destroyed.
    Q_threadpool_t *tp = Q_threadpool_create(1, 1, UINT64_MAX, UINT64_MAX);
    Q_threadpool_parent_t *p = Q_threadpool_parent_create(tp);
    static std::atomic<int> ran{0};
    ran = 0;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(Q_threadpool_dispatch(
            p, [](void *) { ran++; }, nullptr));
    }
    // The pool goes first here: the parent must still accept a call, refuse the work and be
    // destroyed after its pool.
    Q_threadpool_destroy(tp);
    EXPECT_EQ(ran.load(), 20);
    EXPECT_FALSE(Q_threadpool_dispatch(
        p, [](void *) { ran++; }, nullptr));
    Q_threadpool_parent_destroy(p);
}

TEST(ThreadPool, RefusedArguments) {
    // Refused because the maximum is zero, and in the next call because the minimum of 3 exceeds
    // the maximum of 2.
    EXPECT_EQ(Q_threadpool_create(1, 0, 0, 0), nullptr);
    EXPECT_EQ(Q_threadpool_create(3, 2, 0, 0), nullptr);
    EXPECT_EQ(Q_threadpool_parent_create(nullptr), nullptr);
    EXPECT_FALSE(Q_threadpool_dispatch(
        nullptr, [](void *) {}, nullptr));
    EXPECT_FALSE(Q_threadpool_parent_wait(nullptr));
    Q_threadpool_parent_destroy(nullptr);
    Q_threadpool_destroy(nullptr);
    Q_threadpool_t *tp = Q_threadpool_create(0, 1, 0, 0);
    Q_threadpool_parent_t *p = Q_threadpool_parent_create(tp);
    EXPECT_FALSE(Q_threadpool_dispatch(p, nullptr, nullptr));
    EXPECT_FALSE(Q_threadpool_dispatch(
        p, [](void *) {}, nullptr)); // queue size 0
    Q_threadpool_parent_destroy(p);
    Q_threadpool_destroy(tp);
}

} // namespace
