// Loop and handle teardown steps the RBA driver's test programs share.
#ifndef KESTRIX_RBA_TEST_UTIL_H
#define KESTRIX_RBA_TEST_UTIL_H

#include "kestrix_fixture.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace rbat {

// Runs fn on the loop's thread once the tasks queued before it have run,
// and waits for it.
inline void after_queued(
    Q_event_t *loop, const std::function<void()> &fn = [] {}) {
    struct Job {
        const std::function<void()> *fn;
        std::promise<void> done;
    } job{&fn, {}};
    Q_event_queue_task(
        loop,
        [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
            auto *j = static_cast<Job *>(a);
            (*j->fn)();
            j->done.set_value();
        },
        &job);
    job.done.get_future().wait();
}

// Waits until the handles destroyed before the call are freed: a destroy
// frees its handle through one more task it queues on the loop, so one
// round of the queue is not enough.
inline void handles_freed(Q_event_t *loop) {
    after_queued(loop);
    after_queued(loop);
}

// Real-time guard for things that happen on other threads; never a timing.
inline bool until(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The bytes of every hex dump in a device log, one after another, so a
// secret split over dump lines is still found.
inline std::string dumped_bytes(const std::string &log) {
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) {
            end = log.size();
        }
        // A dump line: a tab (after the line's prefix for the first one),
        // then up to 16 bytes as hex pairs.
        if (size_t tab = log.find('\t', pos); tab < end) {
            for (size_t i = tab + 1;
                 i + 2 < end && std::isxdigit(static_cast<unsigned char>(log[i])) &&
                 std::isxdigit(static_cast<unsigned char>(log[i + 1])) && log[i + 2] == ' ';
                 i += 3) {
                out += static_cast<char>(std::stoi(log.substr(i, 2), nullptr, 16));
            }
        }
        pos = end + 1;
    }
    return out;
}

// Whether a device log shows a secret, in a line or in a dump.
inline bool log_shows(const std::string &log, const std::string &secret) {
    return log.find(secret) != std::string::npos || dumped_bytes(log).find(secret) != std::string::npos;
}

// Destroys h; false when its destroy call was taken but never answered.
inline bool destroy_handle(QD_t *h) {
    kt::Calls d;
    return !QD_destroy(h, kt::Calls::cb, &d) || d.wait(1);
}

} // namespace rbat

#endif
