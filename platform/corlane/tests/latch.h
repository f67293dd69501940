// A one-way latch for tests that wait on other threads; wait() gives up after
// a generous guard so that a broken loop or pool fails the test instead of
// hanging it.
#ifndef CORLANE_TESTS_LATCH_H
#define CORLANE_TESTS_LATCH_H

#include <chrono>
#include <condition_variable>
#include <mutex>

class Latch {
  public:
    void open() {
        std::lock_guard<std::mutex> lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

#endif
