// Thread pool with dispatch parents.
//
// Threads that end because they were idle cannot join themselves; they leave
// their std::thread in `finished`, and whoever next takes the pool's lock on
// a non-pool thread (dispatch, destroy) joins them.
#include <corlane/threadpool.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Runs callbacks on a pool of threads that grows on demand and can shrink after idling. A dispatch
// queues a Work item under the pool's lock; a worker pops it, runs it unlocked, then lowers the
// count on the item's Parent so that a waiter can wake. Shared pointers tie the pieces together:
// workers and parent handles keep the Pool alive, and queued items keep their Parent alive.
// Dispatch takes the pool's lock before the parent's, while a worker holds just the parent's lock
// when it reports completion.
struct Parent;

struct Work {
    Q_threadpool_cb cb;
    void *arg;
    std::shared_ptr<Parent> parent;
};

struct Parent {
    std::mutex mu;
    std::condition_variable cv;
    // Items queued or running for this parent, guarded by mu; waiters sleep until it is 0.
    uint64_t outstanding = 0;
};

// Parent of the callback now running on this thread, null elsewhere. Dispatch uses it to skip
// joining from inside a callback, and parent_wait uses it to refuse a wait that could not end.
thread_local const Parent *tl_running_parent = nullptr;

struct Pool : std::enable_shared_from_this<Pool> {
    uint32_t min_threads = 0;
    uint32_t max_threads = 0;
    uint64_t idle_ms = 0;
    uint64_t max_queue = 0;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Work> queue;
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> finished;
    // Workers now blocked in a wait on cv; a freshly spawned thread is not counted until it gets
    // there.
    uint32_t idle = 0;
    bool stopping = false;

    void reap(std::unique_lock<std::mutex> &lk) {
        if (finished.empty()) {
            return;
        }
        std::vector<std::thread> done;
        done.swap(finished);
        // Joining happens without the lock so workers can go on meanwhile; the caller must recheck
        // any state it read before, such as stopping.
        lk.unlock();
        for (auto &t : done) {
            t.join();
        }
        lk.lock();
    }

    // Called with mu held.
    void spawn() {
        // The thread's copy of self keeps the Pool alive until worker returns. Since mu is held,
        // the map entry exists before the new thread can count threads or look itself up.
        auto self = shared_from_this();
        std::thread t([self] { self->worker(); });
        auto id = t.get_id();
        threads.emplace(id, std::move(t));
    }

    void worker() {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            // An empty queue is tested before stopping, so work accepted before a destroy still
            // runs.
            if (queue.empty()) {
                if (stopping) {
                    break;
                }
                ++idle;
                bool timed_out = false;
                if (idle_ms == UINT64_MAX || threads.size() <= min_threads) {
                    cv.wait(lk, [&] { return stopping || !queue.empty(); });
                } else {
                    timed_out = !cv.wait_for(lk, std::chrono::milliseconds(idle_ms),
                                             [&] { return stopping || !queue.empty(); });
                }
                --idle;
                // Another worker may have left during the wait, so the count is checked again.
                // With a minimum of 2 and three timed waiters expiring, the first leaves and the
                // second sees 2 > 2 fail and stays.
                if (timed_out && queue.empty() && threads.size() > min_threads) {
                    break;
                }
                continue;
            }
            Work w = std::move(queue.front());
            queue.pop_front();
            // The callback runs unlocked, so it may itself dispatch to this pool.
            lk.unlock();
            tl_running_parent = w.parent.get();
            w.cb(w.arg);
            tl_running_parent = nullptr;
            {
                std::lock_guard<std::mutex> plk(w.parent->mu);
                if (--w.parent->outstanding == 0) {
                    w.parent->cv.notify_all();
                }
            }
            w.parent.reset();
            lk.lock();
        }
        // Leave: hand our thread object to whoever joins.
        auto it = threads.find(std::this_thread::get_id());
        if (it != threads.end()) {
            finished.push_back(std::move(it->second));
            threads.erase(it);
        }
        // Q_threadpool_destroy sleeps on this same cv until the thread map is empty.
        cv.notify_all();
    }
};

} // namespace

struct Q_threadpool {
    std::shared_ptr<Pool> pool;
};

struct Q_threadpool_parent {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<Parent> parent;
};

extern "C" {

Q_API Q_threadpool_t *Q_threadpool_create(uint32_t min_threads, uint32_t max_threads, uint64_t idle_ms,
                                          uint64_t max_queue) {
    if (max_threads == 0 || min_threads > max_threads) {
        return nullptr;
    }
    try {
        auto tp = std::make_unique<Q_threadpool>();
        tp->pool = std::make_shared<Pool>();
        Pool &p = *tp->pool;
        p.min_threads = min_threads;
        p.max_threads = max_threads;
        p.idle_ms = idle_ms;
        p.max_queue = max_queue;
        {
            // Holding the lock keeps new workers from running their loop until the minimum set is
            // registered.
            std::lock_guard<std::mutex> lk(p.mu);
            for (uint32_t i = 0; i < min_threads; ++i) {
                p.spawn();
            }
        }
        return tp.release();
    } catch (...) {
        return nullptr;
    }
}

Q_API void Q_threadpool_destroy(Q_threadpool_t *tp) {
    if (tp == nullptr) {
        return;
    }
    Pool &p = *tp->pool;
    std::unique_lock<std::mutex> lk(p.mu);
    p.stopping = true;
    p.cv.notify_all();
    // Workers drain the queue, then leave one by one.
    p.cv.wait(lk, [&] { return p.threads.empty(); });
    std::vector<std::thread> done;
    done.swap(p.finished);
    lk.unlock();
    for (auto &t : done) {
        t.join();
    }
    delete tp;
}

Q_API uint32_t Q_threadpool_num_threads(Q_threadpool_t *tp) {
    if (tp == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(tp->pool->mu);
    return static_cast<uint32_t>(tp->pool->threads.size());
}

Q_API uint64_t Q_threadpool_queued(Q_threadpool_t *tp) {
    if (tp == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lk(tp->pool->mu);
    return tp->pool->queue.size();
}

Q_API Q_threadpool_parent_t *Q_threadpool_parent_create(Q_threadpool_t *tp) {
    if (tp == nullptr) {
        return nullptr;
    }
    try {
        auto p = std::make_unique<Q_threadpool_parent>();
        // The handle shares the pool, so a dispatch after the pool's destroy still finds valid
        // memory, sees stopping and returns false.
        p->pool = tp->pool;
        p->parent = std::make_shared<Parent>();
        return p.release();
    } catch (...) {
        return nullptr;
    }
}

Q_API bool Q_threadpool_dispatch(Q_threadpool_parent_t *p, Q_threadpool_cb cb, void *arg) {
    if (p == nullptr || cb == nullptr) {
        return false;
    }
    Pool &pool = *p->pool;
    try {
        std::unique_lock<std::mutex> lk(pool.mu);
        if (pool.stopping || pool.queue.size() >= pool.max_queue) {
            return false;
        }
        if (tl_running_parent == nullptr) {
            pool.reap(lk);
            if (pool.stopping) {
                return false;
            }
        }
        // Grow while more work waits than threads are free to take it.
        if (pool.queue.size() + 1 > pool.idle && pool.threads.size() < pool.max_threads) {
            pool.spawn();
        }
        pool.queue.push_back(Work{cb, arg, p->parent});
        {
            std::lock_guard<std::mutex> plk(p->parent->mu);
            // The pool's lock is still held, so no worker can pop the item and decrement before
            // this increment.
            ++p->parent->outstanding;
        }
        pool.cv.notify_one();
        return true;
    } catch (...) {
        return false;
    }
}

Q_API bool Q_threadpool_parent_wait(Q_threadpool_parent_t *p) {
    // A callback waiting on its own parent would wait for itself, as its item counts as
    // outstanding until it returns.
    if (p == nullptr || tl_running_parent == p->parent.get()) {
        return false;
    }
    Parent &par = *p->parent;
    std::unique_lock<std::mutex> lk(par.mu);
    par.cv.wait(lk, [&] { return par.outstanding == 0; });
    return true;
}

Q_API void Q_threadpool_parent_destroy(Q_threadpool_parent_t *p) {
    if (p == nullptr) {
        return;
    }
    // Inside one of this parent's own callbacks the wait returns at once; the running item's
    // shared pointer keeps the Parent valid after the handle is gone.
    Q_threadpool_parent_wait(p);
    delete p;
}

} // extern "C"
