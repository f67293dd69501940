// The simulated BlueZ (sim/bluez) for tests and benchmarks: a private D-Bus
// daemon with the simulator on it, and an echoing "terminal" on a TCP port
// that a simulated device carries its bytes to.
#ifndef Q_BLUEZ_SIM_H
#define Q_BLUEZ_SIM_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace q_bluez_sim {

// A child process whose first line of output is read, killed at the end.
struct Child {
    pid_t pid = -1;
    std::string first_line;
    explicit Child(const std::vector<std::string> &argv) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            // Goes with us when a killed run leaves no time to clean up.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char *> a;
            for (const auto &s : argv) {
                a.push_back(const_cast<char *>(s.c_str()));
            }
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
            first_line += c;
        }
        close(fds[0]);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Killed as a crash would end it: no chance to say goodbye.
    void kill_now() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A terminal that answers every byte it gets with the same byte.
struct EchoTerminal {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    std::thread th;
    int wake[2] = {-1, -1};
    // Connections open now: a link that ends lets its terminal go.
    std::atomic<int> open{0};
    EchoTerminal() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0 || pipe(wake) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        th = std::thread([this] { serve(); });
    }
    EchoTerminal(const EchoTerminal &) = delete;
    EchoTerminal &operator=(const EchoTerminal &) = delete;
    void serve() {
        std::vector<pollfd> fds{{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents != 0) {
                break;
            }
            if (fds[0].revents != 0) {
                int c = accept(fd, nullptr, nullptr);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    ++open;
                }
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                char buf[4096];
                ssize_t r = read(fds[i].fd, buf, sizeof buf);
                if (r <= 0 || write(fds[i].fd, buf, static_cast<size_t>(r)) != r) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i--));
                    --open;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            close(fds[i].fd);
        }
    }
    ~EchoTerminal() {
        if (th.joinable()) {
            ssize_t w = write(wake[1], "x", 1);
            (void)w;
            th.join();
        }
        close(fd);
        close(wake[0]);
        close(wake[1]);
    }
};

// A private bus in `dir` with the simulated BlueZ on it, set up from the
// config file `config`; ORDANEL_BLUEZ_BUS names the bus while it lives.
struct Bus {
    std::unique_ptr<Child> daemon, sim;
    std::string address;
    std::vector<std::string> sim_argv;
    Bus(const std::string &source_dir, const std::string &dir, const std::string &config) {
        daemon = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session",
                                                                  "--nofork", "--print-address=1",
                                                                  "--address=unix:dir=" + dir});
        address = daemon->first_line;
        sim_argv = {
            "/usr/bin/python3", source_dir + "/sim/bluez/bluez_sim.py", "--bus", address, "--config", config};
        sim = std::make_unique<Child>(sim_argv);
        setenv("ORDANEL_BLUEZ_BUS", address.c_str(), 1);
    }
    // The simulated BlueZ killed, as bluetoothd crashing, and started again
    // on the same bus from the same config.
    void kill_sim() {
        if (sim) {
            sim->kill_now();
        }
    }
    // Stopped cleanly, as systemctl stop bluetooth: it powers the adapter
    // down and releases every profile before it goes.
    void stop_sim() { sim.reset(); }
    bool restart_sim() {
        if (sim) {
            sim->kill_now();
        }
        sim = std::make_unique<Child>(sim_argv);
        return ready();
    }
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;
    ~Bus() { unsetenv("ORDANEL_BLUEZ_BUS"); }
    bool ready() const { return !address.empty() && sim && sim->first_line == "ready"; }
};

} // namespace q_bluez_sim

#endif
