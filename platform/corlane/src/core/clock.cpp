// The process-wide clock.  Manual mode exists so tests can run schedules of
// minutes or days in milliseconds without sleeping.
#include <corlane/clock.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Serves wall and monotonic time in milliseconds, either from the system clocks or, in manual
// mode, from two stored counters that move only when told to. The readers check the manual flag on
// each call. Changes of mode or manual time end in notify, which runs the registered watchers on
// the calling thread.
struct ClockState {
    std::atomic<bool> manual{false};
    std::atomic<int64_t> wall_ms{0};
    std::atomic<int64_t> mono_ms{0};
    // Guards watchers and next_id; the time values are atomics and need no lock.
    std::mutex watch_mutex;
    std::map<int, std::pair<Q_clock_watch_cb, void *>> watchers;
    int next_id = 1;
};

ClockState &state() {
    static ClockState s;
    return s;
}

int64_t read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Copies the callbacks under the lock and calls them after releasing it, so a callback can add or
// remove watchers without deadlocking.
void notify() {
    std::vector<std::pair<Q_clock_watch_cb, void *>> cbs;
    {
        std::lock_guard<std::mutex> lk(state().watch_mutex);
        for (auto &kv : state().watchers) {
            cbs.push_back(kv.second);
        }
    }
    for (auto &cb : cbs) {
        cb.first(cb.second);
    }
}

} // namespace

extern "C" {

Q_API int64_t Q_time(void) {
    return Q_time_ms() / 1000;
}

Q_API int64_t Q_time_ms(void) {
    auto &s = state();
    return s.manual.load() ? s.wall_ms.load() : read_clock(CLOCK_REALTIME);
}

Q_API int64_t Q_time_mono_ms(void) {
    auto &s = state();
    return s.manual.load() ? s.mono_ms.load() : read_clock(CLOCK_MONOTONIC);
}

Q_API void Q_clock_set_manual(int64_t epoch_ms) {
    auto &s = state();
    s.wall_ms.store(epoch_ms);
    s.mono_ms.store(read_clock(CLOCK_MONOTONIC));
    // Set last, so a reader that sees manual mode also finds both counters filled in.
    s.manual.store(true);
    notify();
}

Q_API void Q_clock_set_real(void) {
    state().manual.store(false);
    notify();
}

Q_API bool Q_clock_is_manual(void) {
    return state().manual.load();
}

Q_API void Q_clock_advance_ms(int64_t ms) {
    auto &s = state();
    if (!s.manual.load() || ms <= 0) {
        return;
    }
    s.wall_ms.fetch_add(ms);
    s.mono_ms.fetch_add(ms);
    notify();
}

Q_API void Q_clock_set_ms(int64_t epoch_ms) {
    auto &s = state();
    if (!s.manual.load()) {
        return;
    }
    // Only forward steps move monotonic time: going from 10000 to 12500 adds 2500, while going
    // back to 9000 leaves it alone.
    int64_t delta = epoch_ms - s.wall_ms.exchange(epoch_ms);
    if (delta > 0) {
        s.mono_ms.fetch_add(delta);
    }
    notify();
}

Q_API int Q_clock_watch(Q_clock_watch_cb cb, void *arg) {
    std::lock_guard<std::mutex> lk(state().watch_mutex);
    int id = state().next_id++;
    state().watchers[id] = {cb, arg};
    return id;
}

Q_API void Q_clock_unwatch(int id) {
    std::lock_guard<std::mutex> lk(state().watch_mutex);
    state().watchers.erase(id);
}

} // extern "C"
