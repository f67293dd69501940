#include <corlane/clock.h>
#include <corlane/event.h>

#include "event/event_internal.h"

#include <gtest/gtest.h>

#include "latch.h"
#include <q_test_clock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a loop on its own thread for the life of the object.
class Runner {
  public:
    explicit Runner(Q_event_t *el) : el_(el), th_([this] { rc_ = Q_event_loop(el_, Q_EVENT_NO_LIMIT); }) {}
    int finish() {
        if (th_.joinable()) {
            Q_event_done(el_);
            th_.join();
        }
        return rc_;
    }
    ~Runner() { finish(); }

  private:
    Q_event_t *el_;
    int rc_ = -2;
    std::thread th_;
};

// Runs a task on the loop and waits until it ran: everything queued before
// it on that thread has run too.
void sync_with(Q_event_t *el) {
    Latch l;
    ASSERT_TRUE(Q_event_queue_task(
        el, [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) { static_cast<Latch *>(a)->open(); }, &l));
    ASSERT_TRUE(l.wait());
}

struct ManualClock : ::testing::Test {
    void SetUp() override { Q_clock_set_manual(1700000000000); }
    void TearDown() override { Q_clock_set_real(); }
};

TEST(EventLoop, DelayZeroOneShotFromAnotherThreadFiresOnce) {
    Q_event_t *el = Q_event_pool_create(4);
    struct Ctx {
        std::atomic<int> fired{0};
        Latch first, busy, release;
    } ctx;
    {
        Runner run(el);
        Q_event_timer_t *t = nullptr;
        std::thread other([&] {
            t = Q_event_timer_add(
                el,
                [](Q_event_t *, Q_event_type_t type, Q_io_t *io, void *a) {
                    auto *c = static_cast<Ctx *>(a);
                    EXPECT_EQ(type, Q_EVENT_TIMER);
                    EXPECT_EQ(io, nullptr);
                    c->fired++;
                    c->first.open();
                },
                &ctx);
            ASSERT_NE(t, nullptr);
            ASSERT_TRUE(Q_event_timer_set_firecount(t, 1));
            // Several starts before it fires still make one firing.  A start
            // after a firing arms the timer again, so the timer's thread is
            // held in a task until both starts are in.
            ASSERT_TRUE(Q_event_queue_task(
                Q_event_timer_get_loop(t),
                [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                    auto *c = static_cast<Ctx *>(a);
                    c->busy.open();
                    EXPECT_TRUE(c->release.wait());
                },
                &ctx));
            ASSERT_TRUE(ctx.busy.wait());
            ASSERT_TRUE(Q_event_timer_start(t, 0));
            ASSERT_TRUE(Q_event_timer_start(t, 0));
            ctx.release.open();
        });
        other.join();
        ASSERT_TRUE(ctx.first.wait());
        sync_with(Q_event_timer_get_loop(t));
        EXPECT_FALSE(Q_event_timer_get_status(t));
        Q_event_timer_remove(t);
        EXPECT_EQ(run.finish(), 0);
    }
    EXPECT_EQ(ctx.fired.load(), 1);
    Q_event_destroy(el);
}

// The runner pattern of a transaction: the callback is re-armed from another
// thread while it runs; that start must give one more firing, not be lost.
TEST(EventLoop, StartDuringCallbackFiresAgainWithEditedCallback) {
    Q_event_t *el = Q_event_create(0);
    struct Ctx {
        std::atomic<int> first{0}, second{0};
        Latch in_cb, restarted, second_fired;
    } ctx;
    Runner run(el);
    Q_event_timer_t *t = Q_event_timer_add(
        el,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            auto *c = static_cast<Ctx *>(a);
            c->first++;
            c->in_cb.open();
            EXPECT_TRUE(c->restarted.wait());
        },
        &ctx);
    Q_event_timer_set_firecount(t, 1);
    Q_event_timer_start(t, 0);
    ASSERT_TRUE(ctx.in_cb.wait());
    ASSERT_TRUE(Q_event_timer_edit_cb(
        t,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            auto *c = static_cast<Ctx *>(a);
            c->second++;
            c->second_fired.open();
        },
        &ctx));
    ASSERT_TRUE(Q_event_timer_start(t, 0));
    ctx.restarted.open();
    ASSERT_TRUE(ctx.second_fired.wait());
    sync_with(el);
    EXPECT_EQ(ctx.first.load(), 1);
    EXPECT_EQ(ctx.second.load(), 1);
    Q_event_timer_remove(t);
    EXPECT_EQ(run.finish(), 0);
    Q_event_destroy(el);
}

// Many periodic timers and triggers on a pool, hammered from outside: one
// object's callbacks never overlap, and they always run on the same thread.
TEST(EventLoop, PoolNeverOverlapsOneObject) {
    constexpr int kTimers = 24;
    constexpr int kFires = 200;
    Q_event_t *el = Q_event_pool_create(4);
    struct Obj {
        std::atomic<bool> busy{false};
        std::atomic<int> count{0};
        std::atomic<bool> overlap{false};
        std::atomic<std::thread::id> thread{};
        std::atomic<bool> moved{false};
        std::atomic<Q_event_t *> loop{nullptr};
        std::atomic<int> *remaining = nullptr;
        Latch *all_done = nullptr;
        unsigned spin = 0;
    };
    std::atomic<int> remaining{kTimers};
    Latch all_done;
    std::vector<Obj> objs(kTimers);
    auto cb = [](Q_event_t *loop, Q_event_type_t, Q_io_t *, void *a) {
        auto *o = static_cast<Obj *>(a);
        if (o->busy.exchange(true)) {
            o->overlap = true;
        }
        std::thread::id none{};
        std::thread::id me = std::this_thread::get_id();
        if (!o->thread.compare_exchange_strong(none, me) && none != me) {
            o->moved = true;
        }
        o->loop = loop;
        if (Q_event_current() != loop) {
            o->moved = true;
        }
        for (unsigned i = 0; i < 200; ++i) {
            o->spin = o->spin + i; // plain write: TSan reports any overlap
        }
        if (++o->count == kFires && --*o->remaining == 0) {
            o->all_done->open();
        }
        o->busy = false;
    };
    std::vector<Q_event_timer_t *> timers;
    std::vector<Q_event_trigger_t *> triggers;
    for (auto &o : objs) {
        o.remaining = &remaining;
        o.all_done = &all_done;
    }
    // Half timers (periodic 0 ms), half triggers signalled from outside.
    for (int i = 0; i < kTimers; ++i) {
        if (i % 2 == 0) {
            timers.push_back(Q_event_timer_add(el, cb, &objs[i]));
            Q_event_timer_start(timers.back(), 0);
        } else {
            triggers.push_back(Q_event_trigger_add(el, cb, &objs[i]));
        }
    }
    Runner run(el);
    std::atomic<bool> stop{false};
    std::vector<std::thread> hammer;
    for (int h = 0; h < 3; ++h) {
        hammer.emplace_back([&] {
            while (!stop) {
                for (auto *tr : triggers) {
                    Q_event_trigger_signal(tr);
                }
                std::this_thread::yield();
            }
        });
    }
    ASSERT_TRUE(all_done.wait());
    stop = true;
    for (auto &h : hammer) {
        h.join();
    }
    for (auto *t : timers) {
        Q_event_timer_remove(t);
    }
    for (auto *tr : triggers) {
        Q_event_trigger_remove(tr);
    }
    EXPECT_EQ(run.finish(), 0);
    std::set<std::thread::id> threads;
    for (auto &o : objs) {
        EXPECT_FALSE(o.overlap.load());
        EXPECT_FALSE(o.moved.load());
        threads.insert(o.thread.load());
    }
    // Objects added from outside are spread over the pool's threads.
    EXPECT_EQ(threads.size(), 4u);
    Q_event_destroy(el);
}

TEST(EventLoop, TimerRemovedWhileFiringNeverFiresAgain) {
    Q_event_t *el = Q_event_pool_create(2);
    struct Ctx {
        std::atomic<int> fired{0};
        Latch in_cb, removed;
    } ctx;
    Runner run(el);
    Q_event_timer_t *t = Q_event_timer_add(
        el,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            auto *c = static_cast<Ctx *>(a);
            if (++c->fired == 3) {
                c->in_cb.open();
                EXPECT_TRUE(c->removed.wait());
            }
        },
        &ctx);
    Q_event_t *member = Q_event_timer_get_loop(t);
    Q_event_timer_start(t, 0); // periodic: fires on every pass
    ASSERT_TRUE(ctx.in_cb.wait());
    Q_event_timer_remove(t);
    ctx.removed.open();
    // Let the timer's thread make many more passes.
    for (int i = 0; i < 50; ++i) {
        sync_with(member);
    }
    EXPECT_EQ(ctx.fired.load(), 3);
    EXPECT_EQ(run.finish(), 0);
    Q_event_destroy(el);
}

TEST(EventLoop, TimerRemovedFromItsOwnCallback) {
    Q_event_t *el = Q_event_create(0);
    struct Ctx {
        Q_event_timer_t *t = nullptr;
        int fired = 0;
    } ctx;
    ctx.t = Q_event_timer_add(
        el,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            auto *c = static_cast<Ctx *>(a);
            ++c->fired;
            Q_event_timer_remove(c->t);
        },
        &ctx);
    Q_event_timer_start(ctx.t, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Q_event_loop(el, 0), 1);
    }
    EXPECT_EQ(ctx.fired, 1);
    Q_event_destroy(el);
}

TEST(EventLoop, TriggerSignalledFromEightThreadsWakesCallback) {
    constexpr int kThreads = 8;
    constexpr int kSignals = 2000;
    Q_event_t *el = Q_event_pool_create(2);
    struct Ctx {
        std::atomic<int> produced{0};
        std::atomic<int> calls{0};
        Latch all_seen;
    } ctx;
    Q_event_trigger_t *tr = Q_event_trigger_add(
        el,
        [](Q_event_t *, Q_event_type_t type, Q_io_t *, void *a) {
            auto *c = static_cast<Ctx *>(a);
            EXPECT_EQ(type, Q_EVENT_TIMER);
            c->calls++;
            if (c->produced.load() == kThreads * kSignals) {
                c->all_seen.open();
            }
        },
        &ctx);
    Runner run(el);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kSignals; ++n) {
                ctx.produced++;
                EXPECT_TRUE(Q_event_trigger_signal(tr));
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    // The last signal is always followed by a call that sees every product.
    EXPECT_TRUE(ctx.all_seen.wait());
    EXPECT_GE(ctx.calls.load(), 1);
    EXPECT_LE(ctx.calls.load(), kThreads * kSignals);
    Q_event_trigger_remove(tr);
    EXPECT_EQ(run.finish(), 0);
    Q_event_destroy(el);
}

TEST(EventLoop, TasksFromOneThreadRunInOrderOnTheirLoop) {
    Q_event_t *el = Q_event_create(0);
    struct Ctx {
        std::vector<int> order;
        Q_event_t *el;
    } ctx{{}, el};
    struct Arg {
        Ctx *ctx;
        int v;
    };
    std::vector<Arg> args;
    for (int i = 0; i < 100; ++i) {
        args.push_back({&ctx, i});
    }
    for (auto &a : args) {
        ASSERT_TRUE(Q_event_queue_task(
            el,
            [](Q_event_t *loop, Q_event_type_t type, Q_io_t *, void *p) {
                auto *arg = static_cast<Arg *>(p);
                EXPECT_EQ(loop, arg->ctx->el);
                EXPECT_EQ(type, Q_EVENT_TIMER);
                arg->ctx->order.push_back(arg->v);
            },
            &a));
    }
    EXPECT_EQ(Q_event_loop(el, 0), 1);
    ASSERT_EQ(ctx.order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ctx.order[i], i);
    }
    Q_event_destroy(el);
}

// A task that queues itself again (a machine that keeps re-queuing its
// runner) must not keep the loop from its timers: a timer due fires
// between two such runs, not once the task stops.
TEST(EventLoop, TaskThatQueuesItselfAgainLetsDueTimersFire) {
    constexpr uint64_t cap = 1000000; // the task stops by itself here
    struct Ctx {
        Q_event_t *el = Q_event_create(0);
        Q_event_timer_t *timer = nullptr;
        std::atomic<uint64_t> runs{0};
        std::atomic<uint64_t> runs_at_fire{0};
        std::atomic<bool> fired{false};
        Latch ended; // fired, or the task gave up
        static void task(Q_event_t *, Q_event_type_t, Q_io_t *, void *p) {
            auto *c = static_cast<Ctx *>(p);
            uint64_t n = ++c->runs;
            if (n == 1) {
                Q_event_timer_start(c->timer, 0);
            }
            if (c->fired.load()) {
                return;
            }
            if (n >= cap) {
                c->ended.open();
                return;
            }
            Q_event_queue_task(c->el, task, c);
        }
    } ctx;
    ctx.timer = Q_event_timer_add(
        ctx.el,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *p) {
            auto *c = static_cast<Ctx *>(p);
            c->runs_at_fire = c->runs.load();
            c->fired = true;
            c->ended.open();
        },
        &ctx);
    Q_event_timer_set_firecount(ctx.timer, 1);
    {
        Runner run(ctx.el);
        ASSERT_TRUE(Q_event_queue_task(ctx.el, Ctx::task, &ctx));
        ASSERT_TRUE(ctx.ended.wait());
        sync_with(ctx.el);
        EXPECT_EQ(run.finish(), 0);
    }
    EXPECT_TRUE(ctx.fired.load());
    // The timer was armed by the first run: at most a pass later it fired.
    EXPECT_LE(ctx.runs_at_fire.load(), 3u);
    Q_event_timer_remove(ctx.timer);
    Q_event_destroy(ctx.el);
}

// A task the loop accepted is owed its run, even when the loop ends while
// it is being queued: callers free what they hand over in the task.
TEST(EventLoop, EveryAcceptedTaskRunsWhenTheLoopEndsMeanwhile) {
    for (int round = 0; round < 20; ++round) {
        Q_event_t *el = Q_event_pool_create(2);
        std::atomic<int> ran{0};
        std::thread loop([el] { EXPECT_EQ(Q_event_loop(el, Q_EVENT_NO_LIMIT), 0); });
        std::atomic<int> accepted{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < 3; ++p) {
            posters.emplace_back([&] {
                while (Q_event_queue_task(
                    el,
                    [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                        static_cast<std::atomic<int> *>(a)->fetch_add(1);
                    },
                    &ran)) {
                    accepted.fetch_add(1);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        Q_event_done(el);
        for (auto &t : posters) {
            t.join();
        }
        loop.join();
        EXPECT_EQ(ran.load(), accepted.load()) << "round " << round;
        Q_event_destroy(el);
    }
}

// An object added from a pool thread with the pool's handle stays on that
// thread, so it is serialised with the callback that added it.
TEST(EventLoop, ObjectsAddedFromAPoolThreadStayOnIt) {
    Q_event_t *el = Q_event_pool_create(3);
    struct Ctx {
        Q_event_t *pool;
        Q_event_t *timer_loop = nullptr, *ran_on = nullptr;
    } ctx{el};
    Q_event_t *member = Q_event_pool_member(el, 2);
    ASSERT_TRUE(Q_event_queue_task(
        member,
        [](Q_event_t *loop, Q_event_type_t, Q_io_t *, void *a) {
            auto *c = static_cast<Ctx *>(a);
            c->ran_on = loop;
            auto cb = [](Q_event_t *, Q_event_type_t, Q_io_t *, void *) {};
            Q_event_timer_t *t = Q_event_timer_add(c->pool, cb, nullptr);
            c->timer_loop = Q_event_timer_get_loop(t);
            Q_event_timer_remove(t);
        },
        &ctx));
    EXPECT_EQ(Q_event_loop(el, 0), 1);
    EXPECT_EQ(ctx.ran_on, member);
    EXPECT_EQ(ctx.timer_loop, member);
    Q_event_destroy(el);
}

// Notes the timers' firings in order (SleepingThread... below).
struct FiringOrder {
    std::mutex mu;
    std::string order;
    Latch last;
};
template <char Name> void note_firing(Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
    auto *f = static_cast<FiringOrder *>(a);
    std::lock_guard<std::mutex> lk(f->mu);
    f->order += Name;
    if (Name == 'L')
        f->last.open();
}

// An idle thread sleeps until its next timer is due, however far that is,
// and wakes earlier for a timer armed meanwhile from another thread, or for
// one moved or stopped: every timer still fires, each at its turn.
TEST(EventLoop, SleepingThreadFiresEarlierAndLaterTimersInTurn) {
    Q_event_t *el = Q_event_pool_create(1);
    FiringOrder f;
    Q_event_timer_t *late = Q_event_timer_add(el, note_firing<'L'>, &f);
    Q_event_timer_t *early = Q_event_timer_add(el, note_firing<'E'>, &f);
    Q_event_timer_t *moved = Q_event_timer_add(el, note_firing<'M'>, &f);
    Q_event_timer_t *stopped = Q_event_timer_add(el, note_firing<'S'>, &f);
    for (Q_event_timer_t *t : {late, early, moved, stopped})
        ASSERT_TRUE(Q_event_timer_set_firecount(t, 1));
    Runner run(el);
    ASSERT_TRUE(Q_event_timer_start(late, 1500));
    sync_with(el); // the thread now sleeps on the late timer
    ASSERT_TRUE(Q_event_timer_start(stopped, 100));
    ASSERT_TRUE(Q_event_timer_start(moved, 50));
    ASSERT_TRUE(Q_event_timer_start(early, 20));
    ASSERT_TRUE(Q_event_timer_start(moved, 300)); // later than armed: an early wake finds nothing due
    ASSERT_TRUE(Q_event_timer_stop(stopped));
    ASSERT_TRUE(f.last.wait());
    {
        std::lock_guard<std::mutex> lk(f.mu);
        EXPECT_EQ(f.order, "EML");
    }
    for (Q_event_timer_t *t : {late, early, moved, stopped})
        Q_event_timer_remove(t);
    EXPECT_EQ(run.finish(), 0);
    Q_event_destroy(el);
}

TEST(EventLoop, RefusedCalls) {
    Q_event_t *el = Q_event_pool_create(2);
    auto cb = [](Q_event_t *, Q_event_type_t, Q_io_t *, void *) {};
    EXPECT_EQ(Q_event_timer_add(nullptr, cb, nullptr), nullptr);
    EXPECT_EQ(Q_event_timer_add(el, nullptr, nullptr), nullptr);
    EXPECT_FALSE(Q_event_timer_start(nullptr, 0));
    EXPECT_FALSE(Q_event_timer_get_status(nullptr));
    Q_event_timer_remove(nullptr);
    EXPECT_FALSE(Q_event_queue_task(el, nullptr, nullptr));
    EXPECT_EQ(Q_event_loop(nullptr, 0), -1);
    EXPECT_EQ(Q_event_loop(Q_event_pool_member(el, 1), 0), -1);
    EXPECT_EQ(Q_event_pool_member(el, 2), nullptr);
    EXPECT_EQ(Q_event_pool_size(el), 2u);
    EXPECT_NE(Q_event_id(el), Q_event_id(Q_event_pool_member(el, 0)));
    EXPECT_EQ(Q_event_current(), nullptr);
    EXPECT_STREQ(Q_event_type_to_str(6), "TIMER");
    EXPECT_STREQ(Q_event_type_to_str(7), "OTHER");
    EXPECT_STREQ(Q_event_type_to_str(99), "UNKNOWN");
    EXPECT_STREQ(Q_event_type_to_str(-1), "UNKNOWN");
    // A loop that is done refuses new tasks and returns from the loop at once.
    Q_event_done(el);
    EXPECT_EQ(Q_event_loop(el, Q_EVENT_NO_LIMIT), 0);
    EXPECT_FALSE(Q_event_queue_task(el, cb, nullptr));
    EXPECT_EQ(Q_event_loop(el, Q_EVENT_NO_LIMIT), 0);
    // Handles outlive their loop until removed.
    Q_event_t *el2 = Q_event_create(0);
    Q_event_timer_t *t = Q_event_timer_add(el2, cb, nullptr);
    Q_event_trigger_t *tr = Q_event_trigger_add(el2, cb, nullptr);
    Q_event_timer_start(t, 10);
    Q_event_destroy(el2);
    EXPECT_FALSE(Q_event_timer_start(t, 0));
    EXPECT_FALSE(Q_event_trigger_signal(tr));
    Q_event_timer_remove(t);
    Q_event_trigger_remove(tr);
    Q_event_destroy(el);
}

// ---- manual clock --------------------------------------------------------

using EventClock = ManualClock;

struct Counter {
    int fired = 0;
    Q_event_timer_t *t = nullptr;
    Q_event_t *el = nullptr;
    int stop_at = 0;
    bool stop_inside = false;
};

void count_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
    auto *c = static_cast<Counter *>(a);
    ++c->fired;
    if (c->stop_inside) {
        Q_event_timer_stop(c->t);
    }
    if (c->stop_at != 0 && c->fired == c->stop_at) {
        Q_event_timer_remove(c->t);
        Q_event_done(c->el);
    }
}

// The tests' settled advance moves the clock only once the other threads
// have blocked: here one that still has 200 ms of work (as a thread that
// waits for a CPU on a loaded machine still has its reply to read).
TEST_F(EventClock, SettledAdvanceWaitsForRunnableThreads) {
    std::atomic<bool> worked{false};
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::thread busy([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end) {
        }
        worked = true;
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return go; });
    });
    const int64_t t0 = Q_time_mono_ms();
    q_clock_advance_settled(1000, std::chrono::seconds(30));
    EXPECT_TRUE(worked);
    EXPECT_EQ(Q_time_mono_ms() - t0, 1000);
    {
        std::lock_guard<std::mutex> lk(m);
        go = true;
    }
    cv.notify_all();
    busy.join();
}

TEST_F(EventClock, ScheduleOf210SecondsRunsAtOnce) {
    Q_event_t *el = Q_event_pool_create(2);
    Q_event_set_clock_jump(el, true);
    Counter c;
    c.el = el;
    c.stop_at = 210;
    c.t = Q_event_timer_add(el, count_cb, &c);
    Q_event_timer_start(c.t, 1000);
    int64_t start = Q_time_mono_ms();
    EXPECT_EQ(Q_event_loop(el, Q_EVENT_NO_LIMIT), 0);
    EXPECT_EQ(c.fired, 210);
    EXPECT_EQ(Q_time_mono_ms() - start, 210 * 1000);
    Q_event_destroy(el);
}

TEST_F(EventClock, TimeLimitedRunEndsOnTheClock) {
    Q_event_t *el = Q_event_create(0);
    Q_event_set_clock_jump(el, true);
    Counter c;
    c.t = Q_event_timer_add(el, count_cb, &c);
    Q_event_timer_start(c.t, 1000);
    int64_t start = Q_time_mono_ms();
    EXPECT_EQ(Q_event_loop(el, 4500), 1);
    EXPECT_EQ(c.fired, 4);
    EXPECT_EQ(Q_time_mono_ms() - start, 4500);
    // The loop can run again.
    EXPECT_EQ(Q_event_loop(el, 1000), 1);
    EXPECT_EQ(c.fired, 5);
    Q_event_timer_remove(c.t);
    Q_event_destroy(el);
}

// Stepping the clock by hand and polling the loop: what fires when.
TEST_F(EventClock, TimerRules) {
    struct Case {
        const char *name;
        uint32_t firecount;
        bool stop_inside;
        uint64_t ms;
        std::vector<int64_t> steps; // clock steps, one poll after each
        std::vector<int> fired;     // count after each poll
        bool armed_at_end;
    };
    const Case cases[] = {
        {"periodic", 0, false, 1000, {999, 1, 1000, 500, 500}, {0, 1, 2, 2, 3}, true},
        {"once", 1, false, 1000, {1000, 1000, 5000}, {1, 1, 1}, false},
        {"three times", 3, false, 100, {100, 100, 100, 100}, {1, 2, 3, 3}, false},
        {"stopped in callback", 0, true, 100, {100, 100}, {1, 1}, false},
        {"missed periods are skipped", 0, false, 100, {1000, 50, 50}, {1, 1, 2}, true},
        {"zero fires at once", 1, false, 0, {0, 0}, {1, 1}, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Q_event_t *el = Q_event_create(0);
        Counter c;
        c.stop_inside = tc.stop_inside;
        c.t = Q_event_timer_add(el, count_cb, &c);
        Q_event_timer_set_firecount(c.t, tc.firecount);
        EXPECT_FALSE(Q_event_timer_get_status(c.t));
        Q_event_timer_start(c.t, tc.ms);
        EXPECT_TRUE(Q_event_timer_get_status(c.t));
        for (size_t i = 0; i < tc.steps.size(); ++i) {
            Q_clock_advance_ms(tc.steps[i]);
            Q_event_loop(el, 0);
            EXPECT_EQ(c.fired, tc.fired[i]) << "after step " << i;
        }
        EXPECT_EQ(Q_event_timer_get_status(c.t), tc.armed_at_end);
        Q_event_timer_remove(c.t);
        Q_event_destroy(el);
    }
}

TEST_F(EventClock, ResetRestartsTheCountKeepingTheInterval) {
    Q_event_t *el = Q_event_create(0);
    Counter c;
    c.t = Q_event_timer_add(el, count_cb, &c);
    Q_event_timer_set_firecount(c.t, 1);
    Q_event_timer_start(c.t, 1000);
    Q_clock_advance_ms(900);
    Q_event_loop(el, 0);
    ASSERT_TRUE(Q_event_timer_reset(c.t, Q_EVENT_TIMER_KEEP));
    Q_clock_advance_ms(900);
    Q_event_loop(el, 0);
    EXPECT_EQ(c.fired, 0);
    Q_clock_advance_ms(100);
    Q_event_loop(el, 0);
    EXPECT_EQ(c.fired, 1);
    // Stopped timers do not fire; a new start counts again from now.
    Q_event_timer_start(c.t, 10);
    Q_event_timer_stop(c.t);
    Q_clock_advance_ms(100);
    Q_event_loop(el, 0);
    EXPECT_EQ(c.fired, 1);
    Q_event_timer_remove(c.t);
    Q_event_destroy(el);
}

// A loop thread waiting on a manual clock wakes when the clock moves.
TEST_F(EventClock, WaitingLoopWakesWhenTheClockMoves) {
    Q_event_t *el = Q_event_pool_create(2);
    struct Ctx {
        Latch fired;
    } ctx;
    Q_event_timer_t *t = Q_event_timer_add(
        el, [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) { static_cast<Ctx *>(a)->fired.open(); },
        &ctx);
    Q_event_timer_set_firecount(t, 1);
    Q_event_timer_start(t, 60000);
    Runner run(el);
    Q_clock_advance_ms(60000);
    EXPECT_TRUE(ctx.fired.wait());
    Q_event_timer_remove(t);
    EXPECT_EQ(run.finish(), 0);
    Q_event_destroy(el);
}

// Ending a loop: objects get the finish window, then are asked to
// disconnect, and the loop ends once they are gone or the window is over.
TEST_F(EventClock, DoneWithDisconnectWindows) {
    struct Case {
        const char *name;
        uint64_t finish_ms, disconnect_ms;
        bool leaves_on_disconnect;
        int64_t expected_ms;
    };
    const Case cases[] = {
        {"member leaves when asked", 100, 5000, true, 100},
        {"member stays: disconnect window ends the loop", 100, 5000, false, 100 + 5000},
        {"no windows: member is still asked", 0, 0, false, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Q_event_t *el = Q_event_pool_create(2);
        Q_event_set_clock_jump(el, true);
        corlane::event::Core *core = corlane::event::pick_core(el);
        struct Member {
            corlane::event::Core *core;
            uint64_t id = 0;
            int asked = 0;
            bool on_thread = false;
        } m{core};
        bool leave = tc.leaves_on_disconnect;
        m.id = corlane::event::add_member(core, [&m, leave] {
            ++m.asked;
            m.on_thread = corlane::event::core_is_current(m.core);
            if (leave) {
                corlane::event::remove_member(m.core, m.id);
            }
        });
        int64_t start = Q_time_mono_ms();
        Q_event_done_with_disconnect(el, tc.finish_ms, tc.disconnect_ms);
        EXPECT_EQ(Q_event_loop(el, Q_EVENT_NO_LIMIT), 0);
        EXPECT_EQ(Q_time_mono_ms() - start, tc.expected_ms);
        EXPECT_EQ(m.asked, 1);
        EXPECT_TRUE(m.on_thread);
        if (!leave) {
            corlane::event::remove_member(core, m.id);
        }
        Q_event_destroy(el);
    }
}

} // namespace
