// Moving the manual clock from a test that waits on other threads.
//
// A test that moves the clock whenever nothing came for a moment of real
// time assumes that, in that moment, the threads it drives (an event loop, a
// simulated terminal) did what they had to do.  On a loaded machine one of
// them can wait for a CPU longer than that moment: the clock then runs out a
// time-out or a resend interval before that thread read what was already
// there for it.  q_clock_advance_settled waits first until no other thread
// of the process is runnable (each one blocked: in poll, on a lock, asleep),
// so the clock only moves once the process has nothing left to do at the
// current time.  The wait is bounded: a thread that never blocks only slows
// the test down.
#pragma once

#include <corlane/clock.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// Whether every thread of the process but the caller is blocked: none in the
// state R (running or waiting for a CPU) or D (in an uninterruptible call).
inline bool q_other_threads_blocked() {
    const long self = syscall(SYS_gettid);
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) {
        return true;
    }
    bool blocked = true;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::strtol(e->d_name, nullptr, 10) == self) {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
        FILE *f = std::fopen(path.c_str(), "r");
        if (f == nullptr) {
            continue; // the thread ended
        }
        char buf[512];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // "tid (name) S ...": the name may itself hold spaces and ')'.
        const char *p = std::strrchr(buf, ')');
        if (p != nullptr && p[1] == ' ' && (p[2] == 'R' || p[2] == 'D')) {
            blocked = false;
            break;
        }
    }
    closedir(d);
    return blocked;
}

// Waits (at most limit) until the process's other threads are blocked, then
// moves the manual clock by ms.
inline void q_clock_advance_settled(int64_t ms,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!q_other_threads_blocked() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    Q_clock_advance_ms(ms);
}
