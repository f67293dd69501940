// Event loops on standalone Asio.
//
// Each event thread ("core") runs one io_context for posted work and I/O
// completions, and keeps its own timer table ordered by due time on
// corlane's monotonic clock.  Asio's own timers are not used for Q_ timers
// because they read the system clock, and tests need the manual one.
//
// A core's thread loops: run ready handlers, fire due timers, then wait for
// the next handler up to the next due time, without a limit when nothing is
// due (the manual clock wakes every core through a clock watcher instead).
#include "event/event_internal.h"

#include <corlane/clock.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corlane::event {
struct CoreSync;
}

struct Q_event_timer {
    std::shared_ptr<corlane::event::CoreSync> sync;
    Q_event_t *loop = nullptr;
    // Guarded by sync->mu:
    Q_event_cb cb = nullptr;
    void *arg = nullptr;
    uint64_t interval_ms = 0;
    uint32_t count = 0; // fires per start, 0 periodic
    uint32_t left = 0;
    bool armed = false;
    bool in_map = false;
    std::multimap<std::pair<int64_t, uint64_t>, Q_event_timer *>::iterator it;
    std::shared_ptr<Q_event_timer> self; // the caller's reference, dropped by remove
};

struct Q_event_trigger {
    std::shared_ptr<corlane::event::CoreSync> sync;
    Q_event_t *loop = nullptr;
    // Guarded by sync->mu:
    Q_event_cb cb = nullptr;
    void *arg = nullptr;
    bool pending = false;
    bool removed = false;
    std::shared_ptr<Q_event_trigger> self;
};

namespace corlane::event {

struct Group;

// The part of a core that timers and triggers keep alive: they may outlive
// the loop (removed after Q_event_destroy), so they never hold the core
// itself.
struct CoreSync {
    std::mutex mu;
    bool dead = false;
    Core *core = nullptr; // valid while !dead
    std::multimap<std::pair<int64_t, uint64_t>, Q_event_timer *> timers;
    uint64_t seq = 0;
};

struct Core {
    Group *group = nullptr;
    Q_event_t *handle = nullptr;
    uint32_t index = 0;
    asio::io_context ctx{1};
    std::shared_ptr<CoreSync> sync = std::make_shared<CoreSync>();
    std::atomic<int64_t> posted{0}; // our handlers posted and not yet finished
    std::atomic<int> posting{0};    // tasks between the done check and their post
    std::atomic<bool> idle{false};
    // Passes of the run loop.  A handler posted while a pass polls (a task
    // that queues itself again, say) is held over to the next pass, so the
    // timers due run between such handlers instead of never.
    std::atomic<uint64_t> pass{0};
    bool polling = false;       // core thread only
    std::function<void()> held; // core thread only
    // The wake-up for the next due timer while the core sleeps.  Asio's
    // timed waits (run_one_for) wake every second to look at the clock; an
    // idle loop would wake that often for nothing, so the core sleeps in
    // run_one() with this alarm armed instead.  It reads the steady clock,
    // corlane's real monotonic clock: a wake a little early only waits
    // again.  Core thread only; armed again only for an earlier due time,
    // since moving it makes a completion of its own.
    asio::steady_timer alarm{ctx};
    int64_t alarm_due = INT64_MAX; // due time it is armed for; INT64_MAX: not armed
    uint64_t alarm_gen = 0;
    void sleep_until(int64_t due, int64_t now) {
        if (due < alarm_due) {
            alarm_due = due;
            uint64_t gen = ++alarm_gen;
            alarm.expires_after(std::chrono::milliseconds(due - now));
            alarm.async_wait([this, gen](const asio::error_code &) {
                if (gen == alarm_gen) {
                    alarm_due = INT64_MAX;
                }
            });
        }
        ctx.run_one();
    }

    void post(std::function<void()> fn) {
        posted.fetch_add(1);
        uint64_t gen = pass.load();
        asio::post(ctx, [this, gen, fn = std::move(fn)]() mutable {
            if (polling && gen == pass.load()) {
                held = std::move(fn);
                return;
            }
            fn();
            posted.fetch_sub(1);
        });
    }
    // The handler a pass held over: it runs before anything posted after it.
    size_t run_held() {
        if (!held) {
            return 0;
        }
        std::function<void()> fn = std::move(held);
        held = nullptr;
        fn();
        posted.fetch_sub(1);
        return 1;
    }
    // One pass over the handlers that are ready: it ends once a handler
    // posted during the pass comes up (held over to the next pass).
    size_t poll_pass() {
        size_t n = run_held();
        pass.fetch_add(1);
        polling = true;
        while (!held && ctx.poll_one() != 0) {
            ++n;
        }
        polling = false;
        return n;
    }
    // One wake queued at a time: a thread that arms many timers (or a
    // core that is not running) must not fill the queue with them.  The
    // flag drops before the wake runs, so a later arm queues its own.
    std::atomic<bool> wake_queued{false};
    void wake() {
        if (wake_queued.exchange(true)) {
            return;
        }
        try {
            post([this] { wake_queued = false; });
        } catch (...) {
            wake_queued = false;
            throw;
        }
    }
    int64_t next_due() {
        std::lock_guard<std::mutex> lk(sync->mu);
        return sync->timers.empty() ? INT64_MAX : sync->timers.begin()->first.first;
    }
    size_t fire_due();
    void run();
    size_t run_ready();
};

namespace {
thread_local Core *tl_core = nullptr;
std::atomic<uint64_t> next_loop_id{1};
} // namespace

// Shared state of one loop: its cores, the end of the loop, the time limit
// of the current run and the idle accounting of clock jumps.
struct Group {
    std::vector<std::unique_ptr<Core>> cores;
    std::atomic<uint32_t> rr{0};
    std::atomic<bool> running{false};
    std::atomic<bool> jump{false};
    std::atomic<int64_t> limit_due{INT64_MAX};
    std::atomic<bool> limit_hit{false};
    int watch_id = 0;

    // End of the loop: 0 running, 1 finishing, 2 disconnecting, 3 done.
    std::mutex mu;
    std::atomic<int> phase{0};
    std::atomic<int64_t> phase_due{INT64_MAX};
    uint64_t disconnect_ms = 0;
    size_t asking = 0; // disconnect requests posted and not yet run
    uint64_t next_member = 1;
    std::map<uint64_t, std::pair<Core *, std::function<void()>>> members;

    void stop_all() {
        for (auto &c : cores) {
            c->ctx.stop();
        }
    }
    void wake_all() {
        for (auto &c : cores) {
            c->wake();
        }
    }

    // The disconnect window ends only once every request has run, so that a
    // zero window still asks every member before the threads stop.
    void check_end(int64_t now) {
        if (phase.load() == 0) {
            return;
        }
        std::vector<std::pair<Core *, std::function<void()>>> to_disconnect;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (phase == 1 && (members.empty() || now >= phase_due.load())) {
                phase = 2;
                phase_due = members.empty() ? now : now + clamp_ms(disconnect_ms);
                for (auto &m : members) {
                    if (m.second.second) {
                        to_disconnect.push_back(m.second);
                    }
                }
                asking = to_disconnect.size();
            }
            if (phase == 2 && (members.empty() || (now >= phase_due.load() && asking == 0))) {
                phase = 3;
                phase_due = INT64_MAX;
                stop_all();
                return;
            }
        }
        for (auto &d : to_disconnect) {
            try {
                d.first->post([this, fn = std::move(d.second)] {
                    fn();
                    std::lock_guard<std::mutex> lk(mu);
                    --asking;
                });
            } catch (...) {
                std::lock_guard<std::mutex> lk(mu);
                --asking;
            }
        }
    }

    // Once done, runs what was queued before the end (a task accepted by
    // Q_event_queue_task is owed its run) and what those handlers make ready,
    // on the calling thread, each as its own core.
    void run_leftovers() {
        for (auto &c : cores) {
            while (c->posting.load() != 0) {
                std::this_thread::yield();
            }
        }
        for (int round = 0; round < 1000; ++round) {
            size_t n = 0;
            for (auto &c : cores) {
                Core *prev = tl_core;
                tl_core = c.get();
                c->ctx.restart();
                n += c->run_held();
                n += c->ctx.poll();
                tl_core = prev;
            }
            if (n == 0) {
                break;
            }
        }
    }

    void check_limit(int64_t now) {
        if (now >= limit_due.load() && !limit_hit.exchange(true)) {
            stop_all();
        }
    }

    static int64_t clamp_ms(uint64_t ms) {
        return ms > static_cast<uint64_t>(INT64_MAX / 4) ? INT64_MAX / 4 : static_cast<int64_t>(ms);
    }

    // Called by an idle core with a manual clock and jumping on: when every
    // core is idle with nothing of ours pending, move the clock to the
    // earliest due time of the loop.  True when the clock moved.
    bool try_jump() {
        std::lock_guard<std::mutex> lk(mu);
        int64_t due = std::min(limit_due.load(), phase_due.load());
        for (auto &c : cores) {
            if (!c->idle.load() || c->posted.load() != 0) {
                return false;
            }
            due = std::min(due, c->next_due());
        }
        int64_t now = Q_time_mono_ms();
        if (due == INT64_MAX || due <= now) {
            return false;
        }
        Q_clock_advance_ms(due - now);
        return true;
    }
};

size_t Core::fire_due() {
    size_t fired = 0;
    int64_t now = Q_time_mono_ms();
    uint64_t limit;
    {
        std::lock_guard<std::mutex> lk(sync->mu);
        limit = sync->seq;
    }
    for (;;) {
        std::shared_ptr<Q_event_timer> keep;
        Q_event_cb cb = nullptr;
        void *arg = nullptr;
        {
            std::lock_guard<std::mutex> lk(sync->mu);
            auto it = sync->timers.begin();
            while (it != sync->timers.end() && it->first.first <= now && it->first.second >= limit) {
                ++it; // armed during this pass: next pass
            }
            if (it == sync->timers.end() || it->first.first > now) {
                break;
            }
            Q_event_timer *t = it->second;
            int64_t due = it->first.first;
            sync->timers.erase(it);
            t->in_map = false;
            keep = t->self;
            cb = t->cb;
            arg = t->arg;
            // Re-arm before the call, so that stop/start/remove inside the
            // callback or from another thread meanwhile win.
            bool again = true;
            if (t->count != 0) {
                again = --t->left != 0;
            }
            if (again) {
                int64_t next = due + static_cast<int64_t>(t->interval_ms);
                if (next <= now && t->interval_ms != 0) {
                    next = now + static_cast<int64_t>(t->interval_ms);
                }
                t->it = sync->timers.emplace(std::make_pair(next, sync->seq++), t);
                t->in_map = true;
            } else {
                t->armed = false;
            }
        }
        ++fired;
        cb(handle, Q_EVENT_TIMER, nullptr, arg);
    }
    return fired;
}

size_t Core::run_ready() {
    Core *prev = tl_core;
    tl_core = this;
    // Everything ready, what it posts included: a call made to let queued
    // work finish.
    size_t n = run_held() + ctx.poll();
    group->check_end(Q_time_mono_ms());
    n += fire_due();
    n += ctx.poll();
    tl_core = prev;
    return n;
}

void Core::run() {
    tl_core = this;
    auto guard = asio::make_work_guard(ctx);
    // Set when the pass ended in a wait on the reactor: that wait has just
    // asked the reactor for ready events and run the first handler, and the
    // rest of what it found is already queued, so the next pass goes
    // straight to the timers.  A poll at that point would only repeat the
    // reactor call (one epoll_wait per request saved under load); whatever
    // is still queued runs in the next wait, which does not block while
    // handlers are queued.
    bool waited = false;
    // Set when the pass after such a wait ran timers only (a request's
    // runner after its read): the reactor was asked a moment ago, so the
    // next pass skips the poll too and goes to the wait, which does not
    // block when anything is ready (another epoll_wait per request saved).
    // Never twice in a row, so handlers are not held back by timers.
    bool timers_after_wait = false;
    while (!ctx.stopped()) {
        size_t handlers = waited || timers_after_wait ? 0 : poll_pass();
        bool after_wait = waited;
        waited = false;
        timers_after_wait = false;
        if (ctx.stopped()) {
            break;
        }
        int64_t now = Q_time_mono_ms();
        group->check_end(now);
        group->check_limit(now);
        size_t n = handlers + fire_due();
        if (n != 0 || ctx.stopped()) {
            timers_after_wait = after_wait && handlers == 0;
            continue;
        }
        if (Q_clock_is_manual()) {
            idle = true;
            bool jumped = group->jump.load() && group->try_jump();
            if (!jumped) {
                ctx.run_one_for(std::chrono::seconds(1));
            }
            idle = false;
            continue;
        }
        // Nothing due: sleep until a handler comes.  Whatever changes what
        // the loop waits for posts to it (a timer armed from another thread,
        // the end of the loop, a member leaving while it ends), so an idle
        // loop never wakes on its own.
        int64_t due = std::min({next_due(), group->limit_due.load(), group->phase_due.load()});
        now = Q_time_mono_ms();
        if (due > now) {
            if (due == INT64_MAX) {
                ctx.run_one();
            } else {
                sleep_until(due, now);
            }
            waited = true;
        }
    }
    tl_core = nullptr;
}

Core *pick_core(Q_event_t *el);

} // namespace corlane::event

using corlane::event::Core;
using corlane::event::CoreSync;
using corlane::event::Group;

struct Q_event {
    uint64_t id = 0;
    Q_event *top = nullptr;                        // the loop the caller created
    Core *core = nullptr;                          // NULL for a pool
    std::shared_ptr<Group> group;                  // set on the top handle
    std::vector<std::unique_ptr<Q_event>> members; // pool members
};

namespace corlane::event {

Q_API Core *pick_core(Q_event_t *el) {
    if (el == nullptr) {
        return nullptr;
    }
    if (el->core != nullptr) {
        return el->core;
    }
    Group *g = el->group.get();
    if (tl_core != nullptr && tl_core->group == g) {
        return tl_core;
    }
    uint32_t i = g->rr.fetch_add(1) % static_cast<uint32_t>(g->cores.size());
    return g->cores[i].get();
}

Q_API Q_event_t *core_loop(Core *c) {
    return c->handle;
}
Q_API asio::io_context &core_context(Core *c) {
    return c->ctx;
}
Q_API bool core_is_current(Core *c) {
    return tl_core == c;
}

// A task accepted here runs even if the loop ends meanwhile: the end of the
// loop waits for posts under way and then runs what was queued.
Q_API bool core_post(Core *c, std::function<void()> fn) {
    if (c == nullptr) {
        return false;
    }
    struct Posting {
        std::atomic<int> &n;
        explicit Posting(std::atomic<int> &count) : n(count) { n.fetch_add(1); }
        ~Posting() { n.fetch_sub(1); }
    } posting(c->posting);
    if (c->group->phase.load() == 3) {
        return false;
    }
    c->post(std::move(fn));
    return true;
}

Q_API uint64_t add_member(Core *c, std::function<void()> disconnect) {
    Group *g = c->group;
    std::lock_guard<std::mutex> lk(g->mu);
    uint64_t id = g->next_member++;
    g->members[id] = {c, std::move(disconnect)};
    return id;
}

Q_API void remove_member(Core *c, uint64_t id) {
    Group *g = c->group;
    {
        std::lock_guard<std::mutex> lk(g->mu);
        g->members.erase(id);
    }
    if (g->phase.load() != 0) {
        g->wake_all();
    }
}

} // namespace corlane::event

namespace {

void clock_moved(void *arg) {
    static_cast<Group *>(arg)->wake_all();
}

Q_event_t *make_loop(uint32_t n) {
    auto top = std::make_unique<Q_event>();
    top->id = corlane::event::next_loop_id.fetch_add(1);
    top->top = top.get();
    top->group = std::make_shared<Group>();
    Group *g = top->group.get();
    for (uint32_t i = 0; i < n; ++i) {
        auto c = std::make_unique<Core>();
        c->group = g;
        c->index = i;
        c->sync->core = c.get();
        g->cores.push_back(std::move(c));
    }
    if (n == 1) {
        top->core = g->cores[0].get();
        top->core->handle = top.get();
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            auto m = std::make_unique<Q_event>();
            m->id = corlane::event::next_loop_id.fetch_add(1);
            m->top = top.get();
            m->core = g->cores[i].get();
            m->core->handle = m.get();
            top->members.push_back(std::move(m));
        }
    }
    g->watch_id = Q_clock_watch(clock_moved, g);
    return top.release();
}

Group *group_of(Q_event_t *el) {
    return el->top->group.get();
}

/* A timer or trigger bound to the loop el picks; it keeps itself alive
 * (self) until it is removed.  NULL without a callback or a loop. */
template <class Handle> Handle *add_handle(Q_event_t *el, Q_event_cb cb, void *arg) {
    if (cb == nullptr) {
        return nullptr;
    }
    Core *c = corlane::event::pick_core(el);
    if (c == nullptr) {
        return nullptr;
    }
    try {
        auto h = std::make_shared<Handle>();
        h->sync = c->sync;
        h->loop = c->handle;
        h->cb = cb;
        h->arg = arg;
        h->self = h;
        return h.get();
    } catch (...) {
        return nullptr;
    }
}

} // namespace

extern "C" {

Q_API const char *Q_event_type_to_str(int type) {
    // 7 is Q_EVENT_OTHER of corlane/io.h.
    static const char *const names[] = {"CONNECTED", "ACCEPT", "READ",  "DISCONNECTED",
                                        "ERROR",     "WRITE",  "TIMER", "OTHER"};
    return type >= 0 && type <= 7 ? names[type] : "UNKNOWN";
}

Q_API Q_event_t *Q_event_create(uint32_t flags) {
    (void)flags;
    try {
        return make_loop(1);
    } catch (...) {
        return nullptr;
    }
}

Q_API Q_event_t *Q_event_pool_create(uint32_t nthreads) {
    if (nthreads == 0) {
        // Half the processors: the loop threads share the machine with the
        // programs they serve, and a thread per processor left those
        // programs' threads waiting for a processor behind busy loop threads
        // (the slowest answers took twice as long) for no throughput the
        // service needs.
        nthreads = std::max(2u, std::thread::hardware_concurrency() / 2);
    }
    try {
        return make_loop(nthreads);
    } catch (...) {
        return nullptr;
    }
}

Q_API uint32_t Q_event_pool_size(Q_event_t *el) {
    if (el == nullptr) {
        return 0;
    }
    return el->core != nullptr ? 1 : static_cast<uint32_t>(el->members.size());
}

Q_API Q_event_t *Q_event_pool_member(Q_event_t *el, uint32_t i) {
    if (el == nullptr) {
        return nullptr;
    }
    if (el->core != nullptr) {
        return i == 0 ? el : nullptr;
    }
    return i < el->members.size() ? el->members[i].get() : nullptr;
}

Q_API Q_event_t *Q_event_current(void) {
    return corlane::event::tl_core != nullptr ? corlane::event::tl_core->handle : nullptr;
}

Q_API uint64_t Q_event_id(Q_event_t *el) {
    return el != nullptr ? el->id : 0;
}

Q_API int Q_event_loop(Q_event_t *el, int64_t max_ms) {
    if (el == nullptr || el->top != el) {
        return -1;
    }
    Group *g = group_of(el);
    if (g->phase.load() == 3) {
        return 0;
    }
    if (g->running.exchange(true)) {
        return -1;
    }
    int rc = 1;
    try {
        for (auto &c : g->cores) {
            c->ctx.restart();
        }
        if (max_ms == 0) {
            for (auto &c : g->cores) {
                c->run_ready();
            }
        } else {
            g->limit_hit = false;
            g->limit_due = max_ms < 0 ? INT64_MAX : Q_time_mono_ms() + max_ms;
            std::vector<std::thread> threads;
            for (size_t i = 1; i < g->cores.size(); ++i) {
                threads.emplace_back([c = g->cores[i].get()] { c->run(); });
            }
            g->cores[0]->run();
            g->stop_all();
            for (auto &t : threads) {
                t.join();
            }
            g->limit_due = INT64_MAX;
        }
        if (g->phase.load() == 3) {
            g->run_leftovers();
            rc = 0;
        }
    } catch (...) {
        rc = -1;
    }
    g->running = false;
    return rc;
}

Q_API void Q_event_done_with_disconnect(Q_event_t *el, uint64_t finish_ms, uint64_t disconnect_ms) {
    if (el == nullptr) {
        return;
    }
    Group *g = group_of(el);
    {
        std::lock_guard<std::mutex> lk(g->mu);
        if (g->phase != 0) {
            return;
        }
        g->disconnect_ms = disconnect_ms;
        g->phase_due = Q_time_mono_ms() + Group::clamp_ms(finish_ms);
        g->phase = 1;
    }
    g->wake_all();
}

Q_API void Q_event_done(Q_event_t *el) {
    Q_event_done_with_disconnect(el, 0, 0);
}

Q_API void Q_event_destroy(Q_event_t *el) {
    if (el == nullptr || el->top != el) {
        return;
    }
    Group *g = group_of(el);
    Q_clock_unwatch(g->watch_id);
    for (auto &c : g->cores) {
        std::lock_guard<std::mutex> lk(c->sync->mu);
        c->sync->dead = true;
        c->sync->core = nullptr;
        for (auto &kv : c->sync->timers) {
            kv.second->in_map = false;
            kv.second->armed = false;
        }
        c->sync->timers.clear();
    }
    delete el;
}

Q_API void Q_event_set_clock_jump(Q_event_t *el, bool on) {
    if (el != nullptr) {
        group_of(el)->jump = on;
        group_of(el)->wake_all();
    }
}

Q_API bool Q_event_queue_task(Q_event_t *el, Q_event_cb cb, void *arg) {
    if (cb == nullptr) {
        return false;
    }
    Core *c = corlane::event::pick_core(el);
    if (c == nullptr) {
        return false;
    }
    try {
        Q_event_t *loop = c->handle;
        return corlane::event::core_post(c, [cb, arg, loop] { cb(loop, Q_EVENT_TIMER, nullptr, arg); });
    } catch (...) {
        return false;
    }
}

/* ---- timers ---------------------------------------------------------- */

Q_API Q_event_timer_t *Q_event_timer_add(Q_event_t *el, Q_event_cb cb, void *arg) {
    return add_handle<Q_event_timer>(el, cb, arg);
}

namespace {

bool arm(Q_event_timer_t *t, uint64_t ms) {
    if (t == nullptr) {
        return false;
    }
    CoreSync &s = *t->sync;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.dead) {
        return false;
    }
    if (ms != Q_EVENT_TIMER_KEEP) {
        t->interval_ms = ms;
    }
    if (t->in_map) {
        s.timers.erase(t->it);
        t->in_map = false;
    }
    int64_t due = Q_time_mono_ms() + Group::clamp_ms(t->interval_ms);
    try {
        t->it = s.timers.emplace(std::make_pair(due, s.seq++), t);
    } catch (...) {
        t->armed = false;
        return false;
    }
    t->in_map = true;
    t->armed = true;
    t->left = t->count;
    if (corlane::event::tl_core != s.core) {
        try {
            s.core->wake();
        } catch (...) {
        }
    }
    return true;
}

} // namespace

Q_API bool Q_event_timer_start(Q_event_timer_t *t, uint64_t ms) {
    return arm(t, ms);
}

Q_API bool Q_event_timer_reset(Q_event_timer_t *t, uint64_t ms) {
    return arm(t, ms);
}

Q_API bool Q_event_timer_stop(Q_event_timer_t *t) {
    if (t == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(t->sync->mu);
    if (t->in_map) {
        t->sync->timers.erase(t->it);
        t->in_map = false;
    }
    t->armed = false;
    return true;
}

Q_API void Q_event_timer_remove(Q_event_timer_t *t) {
    if (t == nullptr) {
        return;
    }
    std::shared_ptr<Q_event_timer> last;
    {
        std::lock_guard<std::mutex> lk(t->sync->mu);
        if (t->in_map) {
            t->sync->timers.erase(t->it);
            t->in_map = false;
        }
        t->armed = false;
        last = std::move(t->self);
    }
    // A firing in progress holds its own reference; the timer is freed when
    // the last one goes.
}

Q_API bool Q_event_timer_get_status(Q_event_timer_t *t) {
    if (t == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(t->sync->mu);
    return t->armed;
}

Q_API bool Q_event_timer_set_firecount(Q_event_timer_t *t, uint32_t count) {
    if (t == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(t->sync->mu);
    t->count = count;
    return true;
}

Q_API bool Q_event_timer_edit_cb(Q_event_timer_t *t, Q_event_cb cb, void *arg) {
    if (t == nullptr || cb == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(t->sync->mu);
    t->cb = cb;
    t->arg = arg;
    return true;
}

Q_API Q_event_t *Q_event_timer_get_loop(Q_event_timer_t *t) {
    if (t == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(t->sync->mu);
    return t->sync->dead ? nullptr : t->loop;
}

/* ---- triggers -------------------------------------------------------- */

Q_API Q_event_trigger_t *Q_event_trigger_add(Q_event_t *el, Q_event_cb cb, void *arg) {
    return add_handle<Q_event_trigger>(el, cb, arg);
}

Q_API bool Q_event_trigger_signal(Q_event_trigger_t *tr) {
    if (tr == nullptr) {
        return false;
    }
    CoreSync &s = *tr->sync;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.dead || tr->removed) {
        return false;
    }
    if (tr->pending) {
        return true;
    }
    try {
        std::shared_ptr<Q_event_trigger> keep = tr->self;
        s.core->post([keep] {
            Q_event_cb cb;
            void *arg;
            {
                std::lock_guard<std::mutex> lk2(keep->sync->mu);
                if (keep->removed || keep->sync->dead) {
                    return;
                }
                keep->pending = false; // a signal from now on asks for another call
                cb = keep->cb;
                arg = keep->arg;
            }
            cb(keep->loop, Q_EVENT_TIMER, nullptr, arg);
        });
    } catch (...) {
        return false;
    }
    tr->pending = true;
    return true;
}

Q_API void Q_event_trigger_remove(Q_event_trigger_t *tr) {
    if (tr == nullptr) {
        return;
    }
    std::shared_ptr<Q_event_trigger> last;
    {
        std::lock_guard<std::mutex> lk(tr->sync->mu);
        tr->removed = true;
        last = std::move(tr->self);
    }
}

} // extern "C"
