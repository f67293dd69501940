/* Timers that start the upload of stored transactions. */
#include "core/upload_timer.h"

#include "core/settings.h"

#include <corlane/text.h>

#include <memory>
#include <mutex>

namespace {

constexpr uint64_t queued_max_ms = 120000;

// Guards the four variables below, which are shared by the loop's callbacks and the functions that
// arm or remove the timer.
std::mutex timer_mutex;
Q_event_timer_t *stored_timer = nullptr;
bool txnqueue_in_use = false;
Q_event_cb starter = nullptr;
void *starter_arg = nullptr;

void fire(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *) {
    Q_event_cb cb;
    void *arg;
    {
        // The callback and its argument are copied as a pair under the lock and called after it is
        // released. The starter may then call back into this module; with the non-recursive mutex
        // still held, that would deadlock.
        std::lock_guard lock(timer_mutex);
        cb = starter;
        arg = starter_arg;
    }
    if (cb)
        cb(el, type, io, arg);
}

/* Under timer_mutex. */
void arm_stored_timer(Q_event_t *el, uint64_t ms) {
    // There is at most one stored timer: an existing one gets the new period and el goes unused.
    if (stored_timer) {
        Q_event_timer_reset(stored_timer, ms);
        return;
    }
    stored_timer = Q_event_timer_add(el, fire, nullptr);
    Q_event_timer_start(stored_timer, ms);
}

} // namespace

void o_upload_set_starter(Q_event_cb cb, void *arg) {
    std::lock_guard lock(timer_mutex);
    starter = cb;
    starter_arg = arg;
}

uint64_t o_standin_upload_interval_ms(void) {
    std::unique_ptr<char, decltype(&Q_free)> v(o_settings_dup_value(O_STANDIN_UPLOAD_INTERVAL), &Q_free);
    uint64_t minutes = 0;
    // Text that does not parse and a parsed 0 both become 15 minutes, giving 900000 ms; "2" gives
    // 120000.
    if (!Q_str_to_uint64(v.get(), &minutes) || minutes == 0)
        minutes = 15;
    return minutes * 60000;
}

void o_start_stored_upload_timer(Q_event_t *el, uint64_t ms) {
    Q_event_queue_task(el, fire, nullptr);
    std::lock_guard lock(timer_mutex);
    arm_stored_timer(el, ms);
}

void o_start_queued_upload_timer(Q_event_t *el) {
    Q_event_queue_task(el, fire, nullptr);
    uint64_t ms = o_standin_upload_interval_ms();
    std::lock_guard lock(timer_mutex);
    // Later calls leave the timer alone, so a steady flow of queued transactions cannot keep
    // pushing its next run back.
    if (txnqueue_in_use)
        return;
    txnqueue_in_use = true;
    // An interval of 1 minute is kept as 60000 ms, while the default 900000 is cut to 120000.
    arm_stored_timer(el, ms >= 1 && ms <= queued_max_ms ? ms : queued_max_ms);
}

void o_start_standin_timer(Q_event_t *el) {
    std::unique_ptr<char, decltype(&Q_free)> enabled(o_settings_dup_value(O_STANDIN_ENABLED), &Q_free);
    if (!Q_str_istrue(enabled.get()))
        return;
    uint64_t ms = o_standin_upload_interval_ms();
    std::lock_guard lock(timer_mutex);
    // A timer that already runs keeps its period, so a 120000 ms one armed for queued transactions
    // is not stretched to the longer interval.
    if (!stored_timer)
        arm_stored_timer(el, ms);
}

bool o_stored_timer_exists(void) {
    std::lock_guard lock(timer_mutex);
    return stored_timer != nullptr;
}

void o_upload_timers_deinit(void) {
    std::lock_guard lock(timer_mutex);
    Q_event_timer_remove(stored_timer);
    // Clearing the pointer makes the next arming create a new timer instead of resetting the
    // removed one. The registered starter is kept.
    stored_timer = nullptr;
    txnqueue_in_use = false;
}
