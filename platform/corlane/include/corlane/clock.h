/* The one clock every module reads.
 *
 * By default it follows the system: wall time from CLOCK_REALTIME and
 * monotonic time from CLOCK_MONOTONIC.  Tests switch it to a manual clock that
 * only moves when told to (Q_clock_advance_ms, Q_clock_set_ms); in manual mode
 * the wall and the monotonic time move together.  Safe from any thread.
 */
#ifndef CORLANE_CLOCK_H
#define CORLANE_CLOCK_H

#include <corlane/common.h>

Q_BEGIN_DECLS

/* Seconds since the Unix epoch. */
Q_API int64_t Q_time(void);
/* Milliseconds since the Unix epoch. */
Q_API int64_t Q_time_ms(void);
/* Monotonic milliseconds (arbitrary origin); never goes back. */
Q_API int64_t Q_time_mono_ms(void);

/* Switches to a manual clock whose wall time is epoch_ms. */
Q_API void Q_clock_set_manual(int64_t epoch_ms);
/* Back to the system clock. */
Q_API void Q_clock_set_real(void);
Q_API bool Q_clock_is_manual(void);
/* Moves the manual clock forward (negative values are ignored); no effect
 * on the system clock. */
Q_API void Q_clock_advance_ms(int64_t ms);
/* Sets the manual clock's wall time; the monotonic time moves by the same
 * amount when that is forward, and stays when it is backward. */
Q_API void Q_clock_set_ms(int64_t epoch_ms);

/* Listeners told whenever the manual clock moves (the event loop re-checks
 * its timers).  Returns an id for Q_clock_unwatch. */
typedef void (*Q_clock_watch_cb)(void *arg);
Q_API int Q_clock_watch(Q_clock_watch_cb cb, void *arg);
/* Once it returns the watcher is not being called on any thread (a watcher
 * may unwatch itself from its own call). */
Q_API void Q_clock_unwatch(int id);

Q_END_DECLS

#endif
