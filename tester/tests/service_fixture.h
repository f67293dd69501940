// The tester's test bed: a real ordanel and a real payment_server, each a
// child process, as the tester meets them.  ordanel gets a settings file in a
// temporary folder that points it at the payment server, and a free port; it
// counts as started once a TLS handshake verified against the certificate
// beside the settings file (the shared test certificate, seed_certificate)
// succeeds.  Both are stopped with SIGTERM at
// the end.  Tests that need terminals add them here (Terminal: termsim as a
// process of its own).  ordanel may be given
// more environment (the test-bed variables, ORDANEL_TEST_DEVICE_LISTS for the
// device lists from a file).
#ifndef ORDANELTESTER_TESTS_SERVICE_FIXTURE_H
#define ORDANELTESTER_TESTS_SERVICE_FIXTURE_H

#include <quorvan/legacy.h>

#include "../../platform/quorvan/tests/legacy_client.hpp"
#include "../../platform/quorvan/tests/sim_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Unnamed as the helpers it builds on (each test program is one file).
namespace {
namespace testbed {

// Claims port for this process, as the black-box tests' harness does (its
// free_port): a lock on that byte of one file shared by every test program
// running side by side, which ends with the process.  Two programs that
// pick the same number before either service bound it no longer both get it.
// The last process to end removes the file (a lock on the whole file, got
// only while no other process holds a port in it); a claim counts only in
// the file still at the path, and is made again on a fresh one otherwise.
class PortClaims {
  public:
    PortClaims() {
        const char *dir = std::getenv("TMPDIR");
        path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ordanel-e2e-ports.lock";
    }
    ~PortClaims() {
        if (fd_ < 0) {
            return;
        }
        if (lock(0, 0) && same_file()) {
            unlink(path_.c_str());
        }
        close(fd_);
    }
    PortClaims(const PortClaims &) = delete;
    PortClaims &operator=(const PortClaims &) = delete;

    bool claim(uint16_t port) {
        for (;;) {
            if (fd_ < 0) {
                fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
                if (fd_ < 0) {
                    return true;
                }
            }
            if (!lock(port, 1)) {
                return false;
            }
            if (same_file()) {
                return true;
            }
            // Removed before this first lock: no port of ours is held in it.
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    bool lock(off_t start, off_t len) const {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = start;
        l.l_len = len;
        return fcntl(fd_, F_SETLK, &l) == 0;
    }
    bool same_file() const {
        struct stat mine {
        }, there{};
        return fstat(fd_, &mine) == 0 && stat(path_.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
               mine.st_ino == there.st_ino;
    }
    std::string path_;
    int fd_ = -1;
};

inline bool claim_port(uint16_t port) {
    static std::set<uint16_t> given;
    static PortClaims claims;
    if (!given.insert(port).second) {
        return false;
    }
    return claims.claim(port);
}

// A port free on IPv4 and IPv6 for the service to listen on.  Taken from
// below the ephemeral range: a port the kernel hands out for port 0 may be
// taken by any outgoing connection before the service binds it.
inline uint16_t service_port() {
    static std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> pick(10000, 32000);
    for (;;) {
        auto port = static_cast<uint16_t>(pick(gen));
        if (!claim_port(port)) {
            continue;
        }
        bool free = true;
        for (int family : {AF_INET, AF_INET6}) {
            int s = socket(family, SOCK_STREAM, 0);
            int one = 1;
            if (family == AF_INET6) {
                setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_port = htons(port);
                free = free && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            } else {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                free = free && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            }
            close(s);
        }
        if (free) {
            return port;
        }
    }
}

// Starts argv in dir with standard output and error going to out, with the
// environment and env ("NAME=value") over it; the child's id, or -1.
inline pid_t spawn_in(const std::string &dir, const std::vector<std::string> &args, const std::string &out,
                      const std::vector<std::string> &env = {}) {
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const std::string &mine : env) {
            overridden = overridden || mine.compare(0, name.size(), name) == 0;
        }
        if (!overridden) {
            envp.push_back(*e);
        }
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// SIGTERM (or sig), then the exit status; SIGKILL when it has not ended
// after a generous while.
inline int stop_process(pid_t &pid, int sig = SIGTERM) {
    if (pid <= 0) {
        return -1;
    }
    kill(pid, sig);
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
    return status;
}

// What a sanitizer reported in a process's output ("" when nothing).
inline std::string sanitizer_report(const std::string &text) {
    for (const char *mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        size_t at = text.find(mark);
        if (at != std::string::npos) {
            return text.substr(at, 8000);
        }
    }
    return "";
}

// Puts the shared certificate and key (q_test_keys.h) in a service's
// settings folder as its server.cert and server.key, unless it has either: a
// service without them makes a 2048-bit RSA key at its first start, CPU that
// the services these tests start would spend over and over.  Making them is
// tested by the listener's unit tests and the black-box start-up tests.
inline void seed_certificate(const std::string &dir) {
    const std::pair<const char *, mode_t> files[] = {{"cert", 0644}, {"key", 0600}};
    for (const auto &[name, mode] : files) {
        if (access((dir + "/server." + name).c_str(), F_OK) == 0) {
            return;
        }
    }
    if (q_test_key_pool().empty()) {
        return; // no shared keys: the service makes its own
    }
    for (const auto &[name, mode] : files) {
        const std::string to = dir + "/server." + name, tmp = to + ".seed";
        bool copied;
        {
            std::ifstream in(q_test_keys_file((std::string(name) + ".pem").c_str()), std::ios::binary);
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            copied = in && out << in.rdbuf() && out.flush();
        }
        // A copy that failed leaves nothing behind (a lone certificate would
        // stop the service's start; without either it makes its own).
        if (!copied || chmod(tmp.c_str(), mode) != 0 || std::rename(tmp.c_str(), to.c_str()) != 0) {
            std::remove(tmp.c_str());
            std::remove((dir + "/server.cert").c_str());
            return;
        }
    }
}

// One ordanel process with its own settings folder.
struct Ordanel {
    std::string dir, ini, cert, out;
    uint16_t port = 0;
    pid_t pid = -1;
    int status = -1;

    // sections: more settings lines (whole "[section]" blocks); env: more
    // environment ("NAME=value").
    Ordanel(const std::string &folder, uint16_t ps_port, const std::string &sections = "",
            const std::vector<std::string> &env = {})
        : dir(folder), ini(folder + "/ordanel.ini"), cert(folder + "/server.cert"),
          out(folder + "/ordanel.out") {
        seed_certificate(dir);
        // A port found free can be taken by a neighbouring test before the
        // service binds it: such a start is made again on another port.
        for (int attempt = 0; attempt < 4; ++attempt) {
            port = service_port();
            std::ofstream(ini, std::ios::trunc)
                << "[payment_server]\nhost = localhost\nport = " << ps_port
                << "\n\n[ordanel]\nport = " << port
                << "\n\n[logging]\nsystem = file\nlevel = CRIT|ERROR|WARN|INFO|CONN\n"
                << sections;
            // The service refuses a settings file holding a secret that
            // other accounts may read.
            chmod(ini.c_str(), 0600);
            pid = spawn_in(dir, {q_binary_dir() + "/bin/ordanel", "-c", ini, "-s"}, out, offscreen(env));
            if (pid <= 0 || wait_ready()) {
                return;
            }
            if (running()) { // never answered: give up
                stop();
                return;
            }
            if (!lost_port()) {
                return;
            }
            std::system(("rm -rf '" + dir + "/logs'").c_str());
        }
    }
    // The service's operator dialog stays off the tester's screen (the X
    // server of a window test), unless env names a platform.
    static std::vector<std::string> offscreen(std::vector<std::string> env) {
        for (const std::string &e : env) {
            if (e.rfind("QT_QPA_PLATFORM=", 0) == 0) {
                return env;
            }
        }
        env.emplace_back("QT_QPA_PLATFORM=offscreen");
        return env;
    }
    ~Ordanel() { stop(); }
    Ordanel(const Ordanel &) = delete;
    Ordanel &operator=(const Ordanel &) = delete;

    bool ready() { return running(); }
    // False once it ended (its exit status is then kept).
    bool running() {
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
        }
        return pid > 0;
    }
    // SIGTERM (or sig) and the exit status (of an end already seen, that).
    int stop(int sig = SIGTERM) {
        if (pid > 0) {
            status = stop_process(pid, sig);
            // A stop removes its single-instance lock file; a kill leaves it
            // (blocking nothing): the bed cleans up after itself.
            std::remove(("/tmp/Ordanel-" + std::to_string(port) + ".lock").c_str());
        }
        return status;
    }

    std::string output() const { return slurp(out); }
    std::string log() const { return slurp(dir + "/logs/ordanel.log"); }

    // A connection of the older client interface the tester uses, connected
    // without verification (as the tester connects), or nullptr.
    Q_CONN connect() const { return legacy_connect(port); }

    // Its answer to a status request for the transaction id, asked as the
    // given user; empty when it cannot be reached.
    std::map<std::string, std::string> txn_status(const std::string &id, const char *user = "clerk",
                                                  const char *password = "pw") const {
        std::map<std::string, std::string> answer;
        Q_CONN c = connect();
        if (c == nullptr)
            return answer;
        unsigned long t = legacy_send(
            c, {{"username", user}, {"password", password}, {"o_action", "status"}, {"o_id", id.c_str()}});
        if (legacy_await(c, t)) {
            int count = 0;
            char **keys = Q_ResponseKeys(c, t, &count);
            for (int i = 0; keys && i < count; i++)
                answer[keys[i]] = Q_ResponseParam(c, t, keys[i]);
            Q_FreeResponseKeys(keys, count);
        }
        Q_DestroyConn(c);
        return answer;
    }

  private:
    // Ready once a handshake verified against its certificate succeeds;
    // false when the process ended first.
    bool wait_ready() {
        bool up = false;
        eventually(
            [&] {
                if (!running()) {
                    return true;
                }
                if (access(cert.c_str(), R_OK) != 0) {
                    return false;
                }
                Q_CONN c = legacy_connect(port, cert);
                up = c != nullptr;
                Q_DestroyConn(c);
                return up;
            },
            60);
        return up && running();
    }
    bool lost_port() const {
        std::string needle = "Failed to bind to network on port " + std::to_string(port);
        return output().find(needle) != std::string::npos || log().find(needle) != std::string::npos;
    }
};

// The payment server and ordanel pointed at it, in one temporary folder.
struct ServiceBed {
    TempDir dir;
    Sim ps;
    Ordanel svc;

    explicit ServiceBed(const std::string &scenario = "", const std::string &sections = "",
                        const std::vector<std::string> &env = {})
        : ps(dir, scenario), svc(dir.path, ps.port, sections, env) {}
};

// One termsim terminal of a type ("rba", "upp", ...) in dir, listening on a
// TCP port of its own choosing, with TLS over it when tls is set (the tests'
// shared certificate): the port it printed first, 0 when it printed none.
// Every message goes to its record (JSON lines).
struct Terminal {
    std::string out, record;
    uint16_t port = 0;
    pid_t pid = -1;

    Terminal(const std::string &dir, const std::string &type, bool tls, const std::string &profile = "")
        : out(dir + "/termsim-" + type + ".out"), record(dir + "/termsim-" + type + ".jsonl") {
        std::vector<std::string> args = {
            q_binary_dir() + "/bin/termsim", "--type", type, "--record", record, "--listen", "127.0.0.1:0"};
        if (!profile.empty()) {
            const std::string path = dir + "/termsim-" + type + ".profile.json";
            std::ofstream(path) << profile;
            args.insert(args.end(), {"--profile", path});
        }
        if (tls) {
            // Makes the shared keys when this build tree has none yet.
            q_test_key_pool();
            args.insert(args.end(), {"--tls", "--cert", q_test_keys_file("cert.pem"), "--key",
                                     q_test_keys_file("key.pem")});
        }
        pid = spawn_in(dir, args, out);
        eventually(
            [&] {
                const std::string text = slurp(out);
                const size_t eol = text.find('\n');
                if (eol != std::string::npos) {
                    port = static_cast<uint16_t>(std::atoi(text.substr(0, eol).c_str()));
                    return true;
                }
                if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1; // ended without a port
                }
                return pid <= 0;
            },
            30);
    }
    ~Terminal() { stop_process(pid); }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    std::string output() const { return slurp(out); }
};

} // namespace testbed
} // namespace

#endif
