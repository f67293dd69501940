// Test helpers: the simulated payment server as a child process, and
// temporary folders.
#ifndef QUORVAN_TESTS_SIM_PROCESS_HPP
#define QUORVAN_TESTS_SIM_PROCESS_HPP

#include <corlane/io.h>
#include <q_test_keys.h>
#include <q_test_paths.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the payment server as a child process for a test and lets the test watch what it logs. Sim
// builds the command line, spawns the server and takes the listening port from the first line of
// its standard output, so the port is known once the constructor returns. The scenario, the
// request log and a self-made certificate live in the TempDir, which must outlive the Sim: declare
// it first. Log checks reread the whole file and poll through eventually, because the server
// writes it from another process.
extern char **environ;

namespace {

// A file that can't be opened reads as "", so the log can be polled before the server has created
// it.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits (real time, generously) until pred holds.
bool eventually(const std::function<bool()> &pred, int seconds = 20) {
    // The steady clock keeps this limit in real time even while a test drives corlane's clock by
    // hand.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check, for a condition that came true during the final sleep.
    return pred();
}

struct TempDir {
    std::string path;
    TempDir() {
        // A writable array, since mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/quorvan_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

// The simulator as a child process.
struct Sim {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string cert, log;

    // extra: more options (e.g. "--state", path).  It serves the tests'
    // shared certificate (tests/support/make-test-keys), or with own_cert
    // the one it makes itself, written out for the client to trust.
    Sim(const TempDir &dir, const std::string &scenario = "", uint16_t want_port = 0,
        const std::vector<std::string> &extra = {}, bool own_cert = false) {
        log = dir.path + "/requests.jsonl";
        std::vector<std::string> args = {q_binary_dir() + "/bin/payment_server", "--port",
                                         std::to_string(want_port), "--log", log};
        if (own_cert || q_test_key_pool().empty()) {
            cert = dir.path + "/sim.pem";
            args.insert(args.end(), {"--cert-out", cert});
        } else {
            cert = q_test_keys_file("cert.pem");
            args.insert(args.end(), {"--cert", cert, "--key", q_test_keys_file("key.pem")});
        }
        if (!q_test_key_pool().empty()) {
            args.push_back("--key-pool");
            args.push_back(q_test_key_pool());
        }
        if (!scenario.empty()) {
            std::string path = dir.path + "/scenario.json";
            std::ofstream(path) << scenario;
            args.push_back("--scenario");
            args.push_back(path);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        // argv points into the strings of args, so args must not change from here until the spawn.
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        // The parent's write end has to go before reading: otherwise a child that dies without
        // printing would leave fgets waiting forever instead of seeing end of file.
        close(fds[1]);
        FILE *out = fdopen(fds[0], "r");
        char line[64] = "";
        // A line "40123" gives port 40123; with no line, port stays 0.
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            port = static_cast<uint16_t>(std::atoi(line));
        }
        if (out != nullptr) {
            std::fclose(out);
        }
    }
    // Stops it with SIGTERM; answers its exit status.
    int stop() {
        if (pid <= 0) {
            return -1;
        }
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        // Makes a second stop, or the destructor after a stop, return -1 without signalling a
        // reaped pid.
        pid = -1;
        // The raw waitpid status, to be read with WIFEXITED and WEXITSTATUS: exit code 1 shows as
        // 256 on Linux.
        return status;
    }
    ~Sim() { stop(); }

    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(log));
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
        return lines;
    }
    // Counts matching lines, not matches within a line, and is satisfied by more than the number
    // asked.
    bool logged(const std::string &needle, size_t times = 1) const {
        return eventually([&] {
            auto lines = log_lines();
            return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
                       return l.find(needle) != std::string::npos;
                   })) >= times;
        });
    }
};

// Port 0 lets the system choose; closing the listener leaves the port unreserved, with nothing
// listening on it.
inline uint16_t free_port() {
    char err[128];
    Q_io_t *l = Q_io_listener_create("127.0.0.1", 4, 0, err, sizeof err);
    uint16_t port = Q_io_local_port(l);
    Q_io_destroy(l);
    return port;
}

} // namespace

#endif
