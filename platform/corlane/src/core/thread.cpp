// Threads and locks over the standard library.
#include <corlane/thread.h>

#include "util.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>

// Wraps standard threads, mutexes, condition variables and reader-writer locks in heap handles for
// a C API, along with atomic operations on plain uint64_t values. A thread handle ends with a
// successful join or a detach, whichever is called, and must not be used afterwards. Lock and
// condition handles live until their destroy call, when no thread may still be using them.
// Blocking lock calls ignore a NULL handle, while the try calls report false. The atomics take
// their pointer unchecked and are sequentially consistent.
struct Q_thread {
    // The running thread shares the result slot, so a detached thread never
    // writes into a freed handle.
    std::shared_ptr<void *> result = std::make_shared<void *>(nullptr);
    std::thread th;
};

// Holds both kinds of mutex and uses the one chosen by recursive, which must not change once the
// handle is in use. The lock and unlock members are also what Q_cond needs to wait on it.
struct Q_mutex {
    bool recursive = false;
    std::mutex plain;
    std::recursive_mutex rec;

    void lock() { recursive ? rec.lock() : plain.lock(); }
    bool try_lock() { return recursive ? rec.try_lock() : plain.try_lock(); }
    void unlock() { recursive ? rec.unlock() : plain.unlock(); }
};

struct Q_cond {
    // The _any variant accepts any type with lock and unlock; std::condition_variable would take
    // only a unique_lock on a std::mutex.
    std::condition_variable_any cv;
};

struct Q_rwlock {
    std::shared_mutex mu;
};

extern "C" {

Q_API Q_thread_t *Q_thread_create(Q_thread_fn fn, void *arg, const char *name) {
    if (fn == nullptr) {
        return nullptr;
    }
    return corlane::guarded<Q_thread_t *>(nullptr, [&] {
        auto *t = new Q_thread;
        // Linux limits thread names to 15 bytes plus the NUL and rejects longer ones, so the name
        // is cut.
        std::string nm = name ? std::string(name).substr(0, 15) : std::string();
        try {
            // The slot and the name are captured by value, as the handle and the caller's string
            // may be gone while the thread runs. What arg points to must be kept alive by the
            // caller.
            t->th = std::thread([slot = t->result, fn, arg, nm] {
                if (!nm.empty()) {
                    pthread_setname_np(pthread_self(), nm.c_str());
                }
                *slot = fn(arg);
            });
        } catch (...) {
            // Starting a thread can throw; the handle is freed here before guarded turns the
            // exception into NULL.
            delete t;
            throw;
        }
        return t;
    });
}

Q_API bool Q_thread_join(Q_thread_t *t, void **result) {
    // A thread cannot wait for itself. On false the handle is not freed and still belongs to the
    // caller.
    if (t == nullptr || t->th.get_id() == std::this_thread::get_id()) {
        return false;
    }
    if (t->th.joinable()) {
        t->th.join();
    }
    // Read only after the join, which guarantees that the thread's write to the slot is complete.
    if (result != nullptr) {
        *result = *t->result;
    }
    delete t;
    return true;
}

Q_API void Q_thread_detach(Q_thread_t *t) {
    if (t == nullptr) {
        return;
    }
    // Must come before the delete: destroying a std::thread that is still joinable terminates the
    // program.
    if (t->th.joinable()) {
        t->th.detach();
    }
    delete t;
}

Q_API uint64_t Q_thread_self_id(void) {
    // A hash of the library's thread id, not the kernel's number. An id may be reused after its
    // thread has ended.
    return static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

Q_API void Q_thread_sleep_ms(uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Q_API void Q_thread_yield(void) {
    std::this_thread::yield();
}

Q_API Q_mutex_t *Q_mutex_create(bool recursive) {
    auto *m = new (std::nothrow) Q_mutex;
    if (m != nullptr) {
        m->recursive = recursive;
    }
    return m;
}

Q_API void Q_mutex_destroy(Q_mutex_t *m) {
    delete m;
}

Q_API void Q_mutex_lock(Q_mutex_t *m) {
    if (m != nullptr) {
        m->lock();
    }
}

Q_API bool Q_mutex_trylock(Q_mutex_t *m) {
    return m != nullptr && m->try_lock();
}

Q_API void Q_mutex_unlock(Q_mutex_t *m) {
    if (m != nullptr) {
        m->unlock();
    }
}

Q_API Q_cond_t *Q_cond_create(void) {
    return new (std::nothrow) Q_cond;
}

Q_API void Q_cond_destroy(Q_cond_t *c) {
    delete c;
}

// The caller must hold m, exactly once if it is recursive, since waiting releases one level only.
// Wakeups can be spurious, so call it in a loop that tests the condition.
Q_API void Q_cond_wait(Q_cond_t *c, Q_mutex_t *m) {
    if (c != nullptr && m != nullptr) {
        c->cv.wait(*m);
    }
}

Q_API bool Q_cond_timedwait(Q_cond_t *c, Q_mutex_t *m, uint64_t ms) {
    if (c == nullptr || m == nullptr) {
        return false;
    }
    // True means only that the time did not run out, so the condition still has to be tested. The
    // mutex is held again in both cases.
    return c->cv.wait_for(*m, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
}

Q_API void Q_cond_signal(Q_cond_t *c) {
    if (c != nullptr) {
        c->cv.notify_one();
    }
}

Q_API void Q_cond_broadcast(Q_cond_t *c) {
    if (c != nullptr) {
        c->cv.notify_all();
    }
}

Q_API Q_rwlock_t *Q_rwlock_create(void) {
    return new (std::nothrow) Q_rwlock;
}

Q_API void Q_rwlock_destroy(Q_rwlock_t *l) {
    delete l;
}

// Pair this with Q_rwlock_rdunlock, not the write unlock. A thread holding the read lock must
// release it before asking for the write lock.
Q_API void Q_rwlock_rdlock(Q_rwlock_t *l) {
    if (l != nullptr) {
        l->mu.lock_shared();
    }
}

Q_API bool Q_rwlock_tryrdlock(Q_rwlock_t *l) {
    return l != nullptr && l->mu.try_lock_shared();
}

Q_API void Q_rwlock_rdunlock(Q_rwlock_t *l) {
    if (l != nullptr) {
        l->mu.unlock_shared();
    }
}

Q_API void Q_rwlock_wrlock(Q_rwlock_t *l) {
    if (l != nullptr) {
        l->mu.lock();
    }
}

Q_API bool Q_rwlock_trywrlock(Q_rwlock_t *l) {
    return l != nullptr && l->mu.try_lock();
}

Q_API void Q_rwlock_wrunlock(Q_rwlock_t *l) {
    if (l != nullptr) {
        l->mu.unlock();
    }
}

// Returns the new value, as do the decrement and the add. All three wrap around: decrementing 0
// gives UINT64_MAX.
Q_API uint64_t Q_atomic_inc_u64(uint64_t *p) {
    return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

Q_API uint64_t Q_atomic_dec_u64(uint64_t *p) {
    return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}

Q_API uint64_t Q_atomic_add_u64(uint64_t *p, uint64_t v) {
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}

Q_API uint64_t Q_atomic_get_u64(const uint64_t *p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

Q_API void Q_atomic_set_u64(uint64_t *p, uint64_t v) {
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

Q_API bool Q_atomic_cas_u64(uint64_t *p, uint64_t expected, uint64_t desired) {
    // The false asks for the strong form, which does not fail spuriously. Since expected is a
    // by-value parameter, the value found on failure does not reach the caller, who has to load it
    // again before a retry.
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

} // extern "C"
