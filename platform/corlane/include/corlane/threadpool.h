/* Thread pool for blocking work (database statements, file work) that must
 * stay off the event loops.
 *
 * Work is dispatched through a parent: a handle that counts the work given
 * to it, so that its owner can wait for all of it (Q_threadpool_parent_wait)
 * and so that destroying the parent waits for all of it too.  Several parents
 * may share one pool.  Work items run in dispatch order of the queue, on any
 * pool thread, possibly at the same time.
 *
 * Every function accepts NULL handles (answering false or doing nothing).
 */
#ifndef CORLANE_THREADPOOL_H
#define CORLANE_THREADPOOL_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_threadpool Q_threadpool_t;
typedef struct Q_threadpool_parent Q_threadpool_parent_t;

typedef void (*Q_threadpool_cb)(void *arg);

/* A pool that keeps min_threads threads and grows up to max_threads while
 * work waits and no thread is free.  A thread above the minimum that has had
 * nothing to do for idle_ms milliseconds (of real time: it only gives the
 * thread back) ends.  max_queue bounds the work waiting for a thread.
 * All bits set in idle_ms or max_queue means no limit.  NULL when max_threads
 * is 0, min_threads is above max_threads, or a thread cannot be started. */
Q_API Q_threadpool_t *Q_threadpool_create(uint32_t min_threads, uint32_t max_threads, uint64_t idle_ms,
                                          uint64_t max_queue);

/* Stops taking work, runs what is queued to the end and joins the threads.
 * Parents that still exist then refuse dispatches; they must still be
 * destroyed.  Must not be called from a pool thread. */
Q_API void Q_threadpool_destroy(Q_threadpool_t *tp);

/* Threads alive now, and work items waiting for a thread. */
Q_API uint32_t Q_threadpool_num_threads(Q_threadpool_t *tp);
Q_API uint64_t Q_threadpool_queued(Q_threadpool_t *tp);

/* A dispatch handle on the pool. */
Q_API Q_threadpool_parent_t *Q_threadpool_parent_create(Q_threadpool_t *tp);

/* Queues cb(arg) on the pool.  False for a NULL callback, a full queue or a
 * pool that is being destroyed; the work then does not run. */
Q_API bool Q_threadpool_dispatch(Q_threadpool_parent_t *p, Q_threadpool_cb cb, void *arg);

/* Blocks until every work item dispatched through p (also those dispatched
 * while waiting) has returned.  False, at once, when called from one of p's
 * own work items, which could never finish. */
Q_API bool Q_threadpool_parent_wait(Q_threadpool_parent_t *p);

/* Waits like Q_threadpool_parent_wait, then frees the parent.  Called from
 * one of its own work items it frees the handle without waiting; the work
 * still running finishes normally. */
Q_API void Q_threadpool_parent_destroy(Q_threadpool_parent_t *p);

Q_END_DECLS

#endif
