/* A mutex that spins a moment before it sleeps (the C library's adaptive
 * kind), for the module locks of the request path: they are held only for a
 * few look-ups, by every loop thread, several times per request.  A waiter
 * then nearly always gets the lock within the spin, and neither side pays
 * the sleep and wake-up (two system calls and a thread switch) that a plain
 * mutex costs under contention.  Meets the Lockable requirements, so
 * std::lock_guard and std::unique_lock take it as they take std::mutex. */
#ifndef ORDANEL_CORE_ADAPTIVE_MUTEX_H
#define ORDANEL_CORE_ADAPTIVE_MUTEX_H

#include <pthread.h>

namespace ordanel {

class adaptive_mutex {
  public:
    adaptive_mutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~adaptive_mutex() { pthread_mutex_destroy(&m_); }
    adaptive_mutex(const adaptive_mutex &) = delete;
    adaptive_mutex &operator=(const adaptive_mutex &) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_;
};

} // namespace ordanel

#endif
