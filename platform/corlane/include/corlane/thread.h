/* Threads, mutexes, condition variables, read/write locks and atomics.
 *
 * Thin wrappers over the C++ standard library for code that speaks the C
 * API.  Creation answers NULL when the system refuses; destroying a NULL
 * object does nothing.  Timed waits measure real (steady) time: they are for
 * shutdown and watchdogs, not for logic that tests need to control.
 */
#ifndef CORLANE_THREAD_H
#define CORLANE_THREAD_H

#include <corlane/common.h>

Q_BEGIN_DECLS

/* ---- threads ---- */

typedef struct Q_thread Q_thread_t;
typedef void *(*Q_thread_fn)(void *arg);

/* Starts fn(arg) on a new thread.  name (may be NULL) is given to the
 * system (first 15 bytes) for debuggers and ps. */
Q_API Q_thread_t *Q_thread_create(Q_thread_fn fn, void *arg, const char *name);
/* Waits for the thread, stores fn's result in *result (may be NULL) and
 * frees the handle.  False when called from the thread itself (the handle is
 * then kept). */
Q_API bool Q_thread_join(Q_thread_t *t, void **result);
/* Lets the thread run on by itself and frees the handle. */
Q_API void Q_thread_detach(Q_thread_t *t);
/* A number that identifies the calling thread while it runs. */
Q_API uint64_t Q_thread_self_id(void);
Q_API void Q_thread_sleep_ms(uint64_t ms);
Q_API void Q_thread_yield(void);

/* ---- mutexes ---- */

typedef struct Q_mutex Q_mutex_t;

/* recursive: the owning thread may lock it again (and must unlock as often). */
Q_API Q_mutex_t *Q_mutex_create(bool recursive);
Q_API void Q_mutex_destroy(Q_mutex_t *m);
Q_API void Q_mutex_lock(Q_mutex_t *m);
Q_API bool Q_mutex_trylock(Q_mutex_t *m);
Q_API void Q_mutex_unlock(Q_mutex_t *m);

/* ---- condition variables ---- */

typedef struct Q_cond Q_cond_t;

Q_API Q_cond_t *Q_cond_create(void);
Q_API void Q_cond_destroy(Q_cond_t *c);
/* Releases m (locked once by the caller), waits, and locks m again.  Wakes
 * may be spurious: wait in a loop over the condition. */
Q_API void Q_cond_wait(Q_cond_t *c, Q_mutex_t *m);
/* As Q_cond_wait with a limit; false when ms passed without a signal. */
Q_API bool Q_cond_timedwait(Q_cond_t *c, Q_mutex_t *m, uint64_t ms);
Q_API void Q_cond_signal(Q_cond_t *c);
Q_API void Q_cond_broadcast(Q_cond_t *c);

/* ---- read/write locks ---- */

typedef struct Q_rwlock Q_rwlock_t;

Q_API Q_rwlock_t *Q_rwlock_create(void);
Q_API void Q_rwlock_destroy(Q_rwlock_t *l);
Q_API void Q_rwlock_rdlock(Q_rwlock_t *l);
Q_API bool Q_rwlock_tryrdlock(Q_rwlock_t *l);
Q_API void Q_rwlock_rdunlock(Q_rwlock_t *l);
Q_API void Q_rwlock_wrlock(Q_rwlock_t *l);
Q_API bool Q_rwlock_trywrlock(Q_rwlock_t *l);
Q_API void Q_rwlock_wrunlock(Q_rwlock_t *l);

/* ---- atomics (sequentially consistent) ---- */

/* Adds 1 and answers the new value. */
Q_API uint64_t Q_atomic_inc_u64(uint64_t *p);
/* Subtracts 1 and answers the new value. */
Q_API uint64_t Q_atomic_dec_u64(uint64_t *p);
Q_API uint64_t Q_atomic_add_u64(uint64_t *p, uint64_t v);
Q_API uint64_t Q_atomic_get_u64(const uint64_t *p);
Q_API void Q_atomic_set_u64(uint64_t *p, uint64_t v);
/* Stores desired when *p equals expected; answers whether it did. */
Q_API bool Q_atomic_cas_u64(uint64_t *p, uint64_t expected, uint64_t desired);

Q_END_DECLS

#endif
