// Fatal-signal handler that writes a backtrace through caller callbacks.
// Inside the handler only async-signal-safe calls are used: the symbol text
// comes from backtrace_symbols_fd through a pipe made beforehand.
#include <corlane/backtrace.h>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The position in this list is also the index into g_old, where the earlier action of the same
// signal is kept.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr size_t kNumSignals = sizeof kSignals / sizeof kSignals[0];
constexpr int kMaxFrames = 128;
constexpr size_t kAltStackSize = 256 * 1024;

// The handler cannot take g_setup_mu, since the interrupted thread may hold it, so what it needs
// is in atomics.
std::atomic<Q_backtrace_text_cb> g_trace{nullptr};
std::atomic<Q_backtrace_text_cb> g_emerg{nullptr};
std::atomic<void *> g_arg{nullptr};
std::atomic<unsigned> g_mode{0};
std::atomic<int> g_pipe_r{-1};
std::atomic<int> g_pipe_w{-1};
std::atomic<int> g_entered{0};

std::mutex g_setup_mu;
bool g_installed = false;
struct sigaction g_old[kNumSignals];
// Not freed by Q_backtrace_disable, because the kernel still has its address as the signal stack.
std::vector<char> *g_altstack = nullptr;

// Minimal formatting without the C library's stdio.
struct Text {
    char buf[256];
    size_t len = 0;
    void add(const char *s) {
        // One byte is kept for the terminator, so text past 255 characters is cut off.
        while (*s != '\0' && len + 1 < sizeof buf) {
            buf[len++] = *s++;
        }
        buf[len] = '\0';
    }
    void add_num(unsigned long long v, unsigned base) {
        char tmp[32];
        size_t n = 0;
        // Digits come out lowest first and are copied back in reverse: 26 in base 16 gives 'a'
        // then '1', written as "1a". The do loop makes zero print as "0". A 64-bit value needs at
        // most 20 decimal digits, well within tmp.
        do {
            unsigned d = static_cast<unsigned>(v % base);
            tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
            v /= base;
        } while (v != 0 && n < sizeof tmp);
        while (n > 0 && len + 1 < sizeof buf) {
            buf[len++] = tmp[--n];
        }
        buf[len] = '\0';
    }
};

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "signal";
    }
}

// Runs inside the signal handler, so the callback has to keep to async-signal-safe calls as well.
// It gets the text without a newline; stderr, when the mode asks for it, gets one added, even if
// there is no callback.
void deliver(Q_backtrace_text_cb cb, const char *text) {
    if (cb != nullptr) {
        cb(text, g_arg.load());
    }
    if ((g_mode.load() & Q_BACKTRACE_STDERR) != 0) {
        size_t n = strlen(text);
        // write may take only part of the text, so the rest is sent again; an error ends the
        // attempt.
        while (n > 0) {
            ssize_t w = write(2, text, n);
            if (w <= 0) {
                break;
            }
            text += w;
            n -= static_cast<size_t>(w);
        }
        (void)!write(2, "\n", 1);
    }
}

// Reads what backtrace_symbols_fd wrote and hands it out line by line.
void drain(int rfd, Q_backtrace_text_cb cb) {
    char line[512];
    size_t len = 0;
    for (;;) {
        char c;
        ssize_t r = read(rfd, &c, 1);
        // The write end stays open, so end of file never comes. The pipe is non-blocking, and the
        // failed read on an empty pipe is what ends the loop.
        if (r <= 0) {
            break;
        }
        if (c == '\n') {
            line[len] = '\0';
            deliver(cb, line);
            len = 0;
            continue;
        }
        line[len++] = c;
        // A line longer than 511 characters is delivered in pieces of that size, leaving room for
        // the terminator.
        if (len + 1 == sizeof line) {
            line[len] = '\0';
            deliver(cb, line);
            len = 0;
        }
    }
    if (len > 0) {
        line[len] = '\0';
        deliver(cb, line);
    }
}

void handler(int sig, siginfo_t *si, void *) {
    int saved_errno = errno;
    // Only the first signal is reported. Another one caught meanwhile, such as a fault inside a
    // callback, skips straight to the default action instead of starting a second report.
    if (g_entered.exchange(1) == 0) {
        Q_backtrace_text_cb emerg = g_emerg.load();
        Q_backtrace_text_cb trace = g_trace.load();
        Text t;
        t.add("FATAL: signal ");
        t.add_num(static_cast<unsigned>(sig), 10);
        t.add(" (");
        t.add(signal_name(sig));
        t.add("), address 0x");
        t.add_num(reinterpret_cast<uintptr_t>(si != nullptr ? si->si_addr : nullptr), 16);
        t.add(", pid ");
        t.add_num(static_cast<unsigned long long>(getpid()), 10);
        t.add(", thread ");
        t.add_num(static_cast<unsigned long long>(syscall(SYS_gettid)), 10);
        deliver(emerg, t.buf);

        void *frames[kMaxFrames];
        int n = backtrace(frames, kMaxFrames);
        int rfd = g_pipe_r.load();
        int wfd = g_pipe_w.load();
        for (int i = 0; i < n; i++) {
            if (rfd >= 0 && wfd >= 0) {
                // One frame at a time, so the pipe never fills.
                backtrace_symbols_fd(&frames[i], 1, wfd);
                drain(rfd, trace);
            } else {
                // Without the pipe the raw address must do, to be resolved later by other means.
                Text f;
                f.add("0x");
                f.add_num(reinterpret_cast<uintptr_t>(frames[i]), 16);
                deliver(trace, f.buf);
            }
        }
        deliver(emerg, "END OF BACKTRACE");
    }
    // Default action again: the process dies of this signal as it would
    // have without us (a fault re-executes; a sent signal is raised).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its own handler runs, so this leaves it pending and it takes
    // effect when the handler returns.
    raise(sig);
    errno = saved_errno;
}

} // namespace

extern "C" {

Q_API bool Q_backtrace_enable(unsigned mode, Q_backtrace_text_cb trace_cb, Q_backtrace_text_cb emergency_cb,
                              Q_backtrace_text_cb nonfatal_cb, void *arg) {
    std::lock_guard<std::mutex> lk(g_setup_mu);
    // For setup problems only: nonfatal_cb is used during this call and not stored. None of the
    // problems noted here stops the setup by itself.
    auto note = [&](const std::string &m) {
        if (nonfatal_cb != nullptr) {
            nonfatal_cb(m.c_str(), arg);
        }
    };
    // Stored before any handler is installed, so that the first signal finds them. When already
    // enabled, a further call just replaces these values, allows a new report and returns true.
    g_trace.store(trace_cb);
    g_emerg.store(emergency_cb);
    g_arg.store(arg);
    g_mode.store(mode);
    g_entered.store(0);
    if (g_installed) {
        return true;
    }
    // Load the unwinder now: its first use may allocate.
    void *prime[2];
    backtrace(prime, 2);

    // The pipe outlives a disable, so enabling again reuses it.
    if (g_pipe_r.load() < 0) {
        int fds[2];
        // O_NONBLOCK is what lets drain() stop at an empty pipe; O_CLOEXEC keeps both ends out of
        // programs started by exec.
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            g_pipe_r.store(fds[0]);
            g_pipe_w.store(fds[1]);
        } else {
            note(std::string("no pipe for symbol names, frames are given as addresses: ") + strerror(errno));
        }
    }
    try {
        if (g_altstack == nullptr) {
            g_altstack = new std::vector<char>(kAltStackSize);
        }
        stack_t ss{};
        ss.ss_sp = g_altstack->data();
        ss.ss_size = g_altstack->size();
        // Covers the calling thread, as sigaltstack is set per thread. With it the handler can run
        // even when this thread has used up its normal stack.
        if (sigaltstack(&ss, nullptr) != 0) {
            note(std::string("no alternate signal stack: ") + strerror(errno));
        }
    } catch (...) {
        note("no memory for an alternate signal stack");
    }
    size_t installed = 0;
    for (size_t i = 0; i < kNumSignals; i++) {
        struct sigaction sa {};
        sa.sa_sigaction = handler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        if (sigaction(kSignals[i], &sa, &g_old[i]) == 0) {
            installed++;
        } else {
            note(std::string("cannot catch ") + signal_name(kSignals[i]) + ": " + strerror(errno));
            // Gives Q_backtrace_disable a defined action to put back for a signal that was not
            // caught.
            g_old[i] = {};
            g_old[i].sa_handler = SIG_DFL;
        }
    }
    // One caught signal is enough to count as enabled. With none, the next call tries the whole
    // setup again.
    g_installed = installed > 0;
    return g_installed;
}

Q_API void Q_backtrace_disable(void) {
    std::lock_guard<std::mutex> lk(g_setup_mu);
    if (!g_installed) {
        return;
    }
    // The old actions go back before the callbacks are cleared, so a signal arriving between the
    // two steps is not reported to null callbacks. A handler that someone else installed after
    // enabling is replaced too.
    for (size_t i = 0; i < kNumSignals; i++) {
        sigaction(kSignals[i], &g_old[i], nullptr);
    }
    g_installed = false;
    g_trace.store(nullptr);
    g_emerg.store(nullptr);
}

} // extern "C"
