/* Event loops, timers, tasks and triggers.
 *
 * A loop is one event thread (Q_event_create) or a pool of event threads
 * (Q_event_pool_create).  Every object put on a loop -- timer, trigger, I/O
 * object -- belongs to exactly one thread of it for its whole life, so the
 * callbacks of one object never run at the same time, while callbacks of
 * different objects of a pool do.
 *
 * Callbacks get (loop, event type, I/O object, argument).  The loop passed to
 * a callback is the thread's own loop: for a single loop the loop itself, for
 * a pool the member loop of the thread (see Q_event_pool_member).  Objects
 * added to that member loop stay on the same thread, so a callback that adds
 * a timer with the loop it was given keeps that timer's callbacks serialised
 * with its own.
 *
 * Timers, tasks and triggers all deliver Q_EVENT_TIMER (6) with a NULL I/O
 * object; callers act on that type only.
 *
 * Time: timers read corlane's clock (corlane/clock.h, monotonic time).  When
 * the clock is manual, loops re-check their timers whenever it moves, and a
 * loop with clock jumping on (Q_event_set_clock_jump) moves the manual clock
 * to its next due timer as soon as all its threads are idle, so long
 * schedules run without waiting.
 *
 * Every function accepts NULL handles and then does nothing (answering false,
 * NULL or 0).  Using a handle after it was removed or destroyed is a caller
 * error.
 */
#ifndef CORLANE_EVENT_H
#define CORLANE_EVENT_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_event Q_event_t;
typedef struct Q_event_timer Q_event_timer_t;
typedef struct Q_event_trigger Q_event_trigger_t;
/* I/O objects (connections, listeners, serial ports, ...) live in corlane's
 * I/O module; the loop only passes them to callbacks. */
typedef struct Q_io Q_io_t;

/* Event types.  0..5 are raised by I/O objects, 6 by timers, tasks and
 * triggers. */
typedef enum {
    Q_EVENT_CONNECTED = 0,
    Q_EVENT_ACCEPT = 1,
    Q_EVENT_READ = 2,
    Q_EVENT_DISCONNECTED = 3,
    Q_EVENT_ERROR = 4,
    Q_EVENT_WRITE = 5,
    Q_EVENT_TIMER = 6
} Q_event_type_t;

typedef void (*Q_event_cb)(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);

/* Name of an event type ("CONNECTED", ..., "TIMER", "OTHER" for 7, the
 * Q_EVENT_OTHER of corlane/io.h; "UNKNOWN" otherwise). */
Q_API const char *Q_event_type_to_str(int type);

/* ---- loops ------------------------------------------------------------- */

/* A loop of one event thread.  flags: reserved, pass 0.  The thread is the
 * one that calls Q_event_loop. */
Q_API Q_event_t *Q_event_create(uint32_t flags);

/* A pool of nthreads event threads (0: half the number of processors, at
 * least 2).  Q_event_loop runs the first thread on the calling thread and starts
 * the others itself. */
Q_API Q_event_t *Q_event_pool_create(uint32_t nthreads);

/* Number of event threads (1 for a single loop and for a pool member). */
Q_API uint32_t Q_event_pool_size(Q_event_t *el);

/* The member loop of thread i of a pool (the single loop itself for i 0 of
 * a single loop); NULL when out of range.  Member loops are owned by their
 * pool. */
Q_API Q_event_t *Q_event_pool_member(Q_event_t *el, uint32_t i);

/* The member loop whose thread is the calling thread, or NULL when the
 * calling thread is not an event thread. */
Q_API Q_event_t *Q_event_current(void);

/* A number naming the loop in log lines; unique in the process.  Members of
 * a pool have their own ids. */
Q_API uint64_t Q_event_id(Q_event_t *el);

#define Q_EVENT_NO_LIMIT (-1)

/* Runs the loop on the calling thread (and, for a pool, on the pool's other
 * threads) until the loop is done (Q_event_done_with_disconnect) or, with
 * max_ms >= 0, until max_ms of clock time have passed.  max_ms 0 runs what
 * is ready and due now, on the calling thread, and returns.
 * Answers 0 when the loop is done, 1 when the time limit ended the run, -1
 * when the loop is already running, is a pool member, or is NULL.  Called on
 * a loop that is done it answers 0 at once.  A member loop handed to it is
 * refused: run the pool. */
Q_API int Q_event_loop(Q_event_t *el, int64_t max_ms);

/* Ends the loop, from any thread (also from a callback) and without
 * blocking: for finish_ms every object keeps working so that connections can
 * finish what they write; then every I/O object still on the loop is asked
 * to disconnect and gets up to disconnect_ms to do so (the request runs
 * even when disconnect_ms is 0); then the threads stop, tasks queued before
 * the end run on the thread of Q_event_loop, and Q_event_loop returns 0.  Without I/O objects both windows
 * end at once. The windows are measured on corlane's clock.  Given a pool member, it ends the whole pool.
 * Later calls do nothing. */
Q_API void Q_event_done_with_disconnect(Q_event_t *el, uint64_t finish_ms, uint64_t disconnect_ms);
/* Q_event_done_with_disconnect(el, 0, 0). */
Q_API void Q_event_done(Q_event_t *el);

/* Frees the loop and its members.  The loop must not be running.  Timers and
 * triggers still on it stop calling back; their handles stay valid until
 * removed. */
Q_API void Q_event_destroy(Q_event_t *el);

/* With a manual clock: when on, an idle loop (all threads idle) moves the
 * clock to its earliest due timer.  No effect on the system clock.  Meant for
 * tests. */
Q_API void Q_event_set_clock_jump(Q_event_t *el, bool on);

/* Queues cb(el, Q_EVENT_TIMER, NULL, arg) to run once, as soon as possible,
 * on the loop (a pool picks the calling thread's member when the caller is
 * one of its threads, else the next thread in turn).  Tasks queued from one
 * thread to one event thread run in the order queued.  False for a NULL
 * callback or a loop that is done. */
Q_API bool Q_event_queue_task(Q_event_t *el, Q_event_cb cb, void *arg);

/* ---- timers ------------------------------------------------------------ */

/* A stopped timer on the loop (NULL loop or callback: NULL).  A pool pins it
 * to the calling thread's member when called from one of its threads, else
 * to the next thread in turn.  Fire count 0 (periodic). */
Q_API Q_event_timer_t *Q_event_timer_add(Q_event_t *el, Q_event_cb cb, void *arg);

/* Keep the interval of the last start (Q_event_timer_start/_reset). */
#define Q_EVENT_TIMER_KEEP UINT64_MAX

/* Arms the timer to fire ms from now, whether it was stopped, armed or is
 * firing right now; 0 fires as soon as the loop runs.  The fire count starts
 * over: a periodic timer then fires every ms (missed periods are skipped,
 * never fired in a burst; a periodic 0 ms timer fires once per loop pass), a
 * timer with fire count n fires n times and stops.  Starting a timer from
 * inside its own callback, or from another thread while the callback runs,
 * arms it again after that callback.  ms Q_EVENT_TIMER_KEEP reuses the last
 * interval (0 when never started).  Any thread. */
Q_API bool Q_event_timer_start(Q_event_timer_t *t, uint64_t ms);

/* Same as Q_event_timer_start: restarts the count from now. */
Q_API bool Q_event_timer_reset(Q_event_timer_t *t, uint64_t ms);

/* Disarms the timer; a callback already running finishes.  Any thread. */
Q_API bool Q_event_timer_stop(Q_event_timer_t *t);

/* Disarms and frees the timer.  Any thread, also from its own callback.
 * Once it returns, the timer never calls back again; a callback running on
 * the loop thread at that moment finishes (remove does not wait for it). */
Q_API void Q_event_timer_remove(Q_event_timer_t *t);

/* True while the timer is armed (false once a counted timer has used its
 * fires, also inside its last callback). */
Q_API bool Q_event_timer_get_status(Q_event_timer_t *t);

/* Fires per start: 0 periodic (the default), 1 once, n n times.  Takes
 * effect at the next start. */
Q_API bool Q_event_timer_set_firecount(Q_event_timer_t *t, uint32_t count);

/* Replaces callback and argument; the next firing uses them.  Any thread.
 * A NULL callback is refused. */
Q_API bool Q_event_timer_edit_cb(Q_event_timer_t *t, Q_event_cb cb, void *arg);

/* The loop the timer belongs to (a member loop for pools). */
Q_API Q_event_t *Q_event_timer_get_loop(Q_event_timer_t *t);

/* ---- triggers ---------------------------------------------------------- */

/* A trigger wakes its callback from any thread.  Pinned like a timer. */
Q_API Q_event_trigger_t *Q_event_trigger_add(Q_event_t *el, Q_event_cb cb, void *arg);

/* Asks for one call of the trigger's callback on its loop.  Signals that
 * arrive before the callback starts are merged into that one call; a signal
 * that arrives after it started gives another call.  So every signal is
 * followed by at least one callback that starts after it.  Any thread. */
Q_API bool Q_event_trigger_signal(Q_event_trigger_t *tr);

/* Frees the trigger; no callback starts after it returns (one running on the
 * loop thread finishes).  Any thread, also from its own callback.  It must
 * not be signalled afterwards. */
Q_API void Q_event_trigger_remove(Q_event_trigger_t *tr);

Q_END_DECLS

#endif
