// Crash reports from real child processes that die of fatal signals.
#include <corlane/backtrace.h>
#include <corlane/log.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Write end of the child's pipe. It is a global because the callback's one argument already
// carries the tag.
int g_out = -1;

// Async-signal-safe: plain write(2), as a crash callback must be.
void to_pipe(const char *text, void *arg) {
    // The tag starts each line, so finding it in the output shows that the argument reached the
    // callback.
    const char *tag = static_cast<const char *>(arg);
    (void)!write(g_out, tag, strlen(tag));
    (void)!write(g_out, text, strlen(text));
    (void)!write(g_out, "\n", 1);
}

enum class How { Fault, Abort, Fpe };

// Runs crash() in a child with backtraces on; returns what the callbacks
// wrote and the signal the child died of.
std::string crash_child(How how, int *died_of, uintptr_t *fault_addr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The page is mapped before the fork so the parent knows its address.
    void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *fault_addr = reinterpret_cast<uintptr_t>(page);
    // The crash has to happen in a child, since the signal kills the process. The child leaves
    // through _exit on its normal paths, so it does not run on into the parent's tests.
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        g_out = fds[1];
        if (!Q_backtrace_enable(Q_BACKTRACE_DEFAULT, to_pipe, to_pipe, nullptr, const_cast<char *>("|"))) {
            _exit(2);
        }
        switch (how) {
        case How::Fault:
            *static_cast<volatile char *>(page) = 1; // read-only page
            break;
        case How::Abort:
            // abort() does not return, so this case needs no break.
            abort();
        case How::Fpe:
            raise(SIGFPE);
            break;
        }
        // Reached only if the signal failed to kill. The parent then sees 0, which matches no
        // signal number.
        _exit(0);
    }
    // The parent must close its copy of the write end, or read() below would not see end of file
    // after the child dies.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Drains the pipe before waiting: a child blocked on a full pipe could not finish dying, and
    // waitpid would hang.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Death by signal is reported as the positive signal number and a normal exit as the negated
    // exit code, so -2 means that enabling backtraces failed.
    int status = 0;
    waitpid(pid, &status, 0);
    *died_of = WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status);
    munmap(page, 4096);
    return out;
}

TEST(Backtrace, FatalSignalsWriteTraceAndStillKill) {
    struct Case {
        How how;
        int sig;
        const char *headline;
    } cases[] = {
        {How::Fault, SIGSEGV, "|FATAL: signal 11 (SIGSEGV), address 0x"},
        {How::Abort, SIGABRT, "|FATAL: signal 6 (SIGABRT)"},
        {How::Fpe, SIGFPE, "|FATAL: signal 8 (SIGFPE)"},
    };
    for (const auto &c : cases) {
        int died_of = 0;
        uintptr_t page = 0;
        std::string out = crash_child(c.how, &died_of, &page);
        EXPECT_EQ(died_of, c.sig) << out;
        // rfind with position 0 tests for a prefix: the headline must be the very first output.
        EXPECT_EQ(out.rfind(c.headline, 0), 0u) << out;
        if (c.how == How::Fault) {
            char addr[32];
            // The comma after the address forces a full match; without it a longer address
            // starting with the same digits would pass too.
            snprintf(addr, sizeof addr, "address 0x%lx,", static_cast<unsigned long>(page));
            EXPECT_NE(out.find(addr), std::string::npos) << out;
        }
        std::istringstream in(out);
        std::string line, last;
        int frames = 0;
        while (std::getline(in, line)) {
            // A line counts as a frame when it has both a bracket and a hex address.
            frames += line.find('[') != std::string::npos && line.find("0x") != std::string::npos ? 1 : 0;
            last = line;
        }
        EXPECT_GE(frames, 3) << out;
        EXPECT_EQ(last, "|END OF BACKTRACE");
    }
}

TEST(Backtrace, TraceReachesTheLogFileThroughEmergencyWrite) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/corlane_bt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    pid_t pid = fork();
    if (pid == 0) {
        Q_log_t *log = Q_log_create(0);
        char err[128];
        if (!Q_log_module_add(log, Q_log_module_file_create(dir.c_str(), "crash.log", 1), err, sizeof err)) {
            _exit(2);
        }
        // Static, so the lambda can use it without a capture; a capturing lambda would not convert
        // to the plain function pointer the callback needs.
        static Q_log_t *s_log = log;
        auto emerg = [](const char *text, void *) { Q_log_emergency(s_log, text); };
        Q_backtrace_enable(Q_BACKTRACE_DEFAULT, emerg, emerg, nullptr, nullptr);
        raise(SIGSEGV);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Stops here if the child ended in another way, since its log would then prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    std::ifstream in(dir + "/crash.log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // This callback adds no tag, so the headline starts the file directly. It adds no newline
    // either, so the one expected below comes from the log's side.
    EXPECT_EQ(text.rfind("FATAL: signal 11 (SIGSEGV)", 0), 0u) << text;
    EXPECT_NE(text.find("END OF BACKTRACE\n"), std::string::npos) << text;
    std::filesystem::remove_all(dir);
}

} // namespace
