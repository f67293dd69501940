/*
 * Checks the random generator and the thread, lock and atomic wrappers. The main thread test lets
 * four workers update one Shared record, with an atomic, a read-write lock and a mutex each
 * covering its own counter, so a lost update shows up as a wrong total. The test waits on the
 * condition variable, joins the workers and only then reads the totals.
 */
#include <corlane/rand.h>
#include <corlane/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

TEST(Rand, SeededRepeatsUnseededDiffers) {
    Q_rand_t *a = Q_rand_create(42);
    Q_rand_t *b = Q_rand_create(42);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Q_rand_u64(a), Q_rand_u64(b));
    }
    Q_rand_destroy(a);
    Q_rand_destroy(b);

    // Two generators without a seed: 4 draws each collide by chance with
    // probability around 2^-256.
    Q_rand_t *x = Q_rand_create(0);
    // Seed 0 asks for an unseeded generator, not for a fixed sequence numbered 0.
    Q_rand_t *y = Q_rand_create(0);
    bool differ = false;
    for (int i = 0; i < 4; ++i) {
        differ = differ || Q_rand_u64(x) != Q_rand_u64(y);
    }
    EXPECT_TRUE(differ);
    Q_rand_destroy(x);
    Q_rand_destroy(y);
}

TEST(Rand, RangeStaysInsideAndCoversSmallSpans) {
    Q_rand_t *r = Q_rand_create(7);
    std::set<uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        // The upper bound is exclusive, so only 10 to 14 can appear; that is why the set must end
        // up with exactly 5 values.
        uint64_t v = Q_rand_range(r, 10, 15);
        ASSERT_GE(v, 10u);
        ASSERT_LT(v, 15u);
        seen.insert(v);
        // A null generator is accepted, so callers can draw without creating one.
        uint64_t lane = Q_rand_range(nullptr, 10000000, 100000000);
        ASSERT_GE(lane, 10000000u);
        ASSERT_LT(lane, 100000000u);
        ASSERT_LT(Q_rand_range(r, 0, 1ull << 63), 1ull << 63);
    }
    EXPECT_EQ(seen.size(), 5u);
    // An empty or reversed range returns the lower bound.
    EXPECT_EQ(Q_rand_range(r, 5, 5), 5u);
    EXPECT_EQ(Q_rand_range(r, 9, 3), 9u);
    Q_rand_destroy(r);

    unsigned char key[32] = {};
    unsigned char zero[32] = {};
    EXPECT_TRUE(Q_rand_bytes_secure(key, sizeof key));
    EXPECT_NE(std::memcmp(key, zero, sizeof key), 0);
}

struct Shared {
    // The three pointers have no initialisers and must be set before a worker starts.
    Q_mutex_t *mu;
    Q_cond_t *cv;
    Q_rwlock_t *rw;
    uint64_t counter = 0;
    uint64_t guarded = 0;
    int ready = 0;
};

void *worker(void *arg) {
    auto *s = static_cast<Shared *>(arg);
    for (int i = 0; i < 1000; ++i) {
        Q_atomic_inc_u64(&s->counter);
        Q_rwlock_wrlock(s->rw);
        ++s->guarded;
        Q_rwlock_wrunlock(s->rw);
    }
    // ready changes under the same mutex the waiter holds while testing it, so the signal cannot
    // slip in between its test and its wait.
    Q_mutex_lock(s->mu);
    ++s->ready;
    Q_cond_signal(s->cv);
    Q_mutex_unlock(s->mu);
    return arg;
}

TEST(Thread, WorkersJoinWithResultsAndLocksHold) {
    Shared s;
    s.mu = Q_mutex_create(false);
    s.cv = Q_cond_create();
    s.rw = Q_rwlock_create();
    std::vector<Q_thread_t *> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(Q_thread_create(worker, &s, "corlane-test-worker"));
        ASSERT_NE(threads.back(), nullptr);
    }
    Q_mutex_lock(s.mu);
    // The loop is needed because a worker may signal before the wait begins, and because each
    // signal reports just one of the four workers.
    while (s.ready < 4) {
        Q_cond_wait(s.cv, s.mu);
    }
    Q_mutex_unlock(s.mu);
    for (auto *t : threads) {
        void *result = nullptr;
        EXPECT_TRUE(Q_thread_join(t, &result));
        EXPECT_EQ(result, &s);
    }
    EXPECT_EQ(Q_atomic_get_u64(&s.counter), 4000u);
    Q_rwlock_rdlock(s.rw);
    EXPECT_EQ(s.guarded, 4000u);
    EXPECT_TRUE(Q_rwlock_tryrdlock(s.rw)); // readers share
    // The writer is refused while the two read holds taken above remain, and each hold needs its
    // own unlock.
    EXPECT_FALSE(Q_rwlock_trywrlock(s.rw));
    Q_rwlock_rdunlock(s.rw);
    Q_rwlock_rdunlock(s.rw);
    Q_rwlock_destroy(s.rw);
    Q_cond_destroy(s.cv);
    Q_mutex_destroy(s.mu);
}

TEST(Thread, RecursiveMutexAndAtomics) {
    Q_mutex_t *m = Q_mutex_create(true);
    Q_mutex_lock(m);
    // The owner may lock a recursive mutex again, but must unlock once per lock.
    EXPECT_TRUE(Q_mutex_trylock(m));
    Q_mutex_unlock(m);
    Q_mutex_unlock(m);
    Q_mutex_destroy(m);

    Q_mutex_t *plain = Q_mutex_create(false);
    Q_cond_t *cv = Q_cond_create();
    Q_mutex_lock(plain);
    EXPECT_FALSE(Q_cond_timedwait(cv, plain, 1)); // nobody signals
    Q_mutex_unlock(plain);
    Q_cond_destroy(cv);
    Q_mutex_destroy(plain);

    uint64_t v = UINT64_MAX;
    // These calls return the new value: the maximum wraps to 0, the decrement goes back to the
    // maximum, the first swap stores 5, the second fails because 5 is no longer the maximum, and 5
    // + 10 gives 15.
    EXPECT_EQ(Q_atomic_inc_u64(&v), 0u); // wraps
    EXPECT_EQ(Q_atomic_dec_u64(&v), UINT64_MAX);
    EXPECT_TRUE(Q_atomic_cas_u64(&v, UINT64_MAX, 5));
    EXPECT_FALSE(Q_atomic_cas_u64(&v, UINT64_MAX, 6));
    EXPECT_EQ(Q_atomic_add_u64(&v, 10), 15u);
}

} // namespace
