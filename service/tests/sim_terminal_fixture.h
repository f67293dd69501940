// A transaction on the scripted fake terminal that also talks to the
// simulated payment server, a real process on loopback TLS (certificates
// made by the openssl tool), with the service's settings and database file
// read and opened as start-up does.  What the server was sent is read back
// from its request log.
#ifndef ORDANEL_TESTS_SIM_TERMINAL_FIXTURE_H
#define ORDANEL_TESTS_SIM_TERMINAL_FIXTURE_H

#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/startup.h"

#include "fake_terminal_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace fixture {

inline int shell(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// A CA and a server certificate it signed for "localhost"; made once.
struct SimPki {
    TempDir dir;
    bool ok = false;
    std::string p(const std::string &name) const { return dir.path() + "/" + name; }
    SimPki() {
        std::string d = dir.path();
        std::ofstream(p("server.ext")) << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ok = shell("cd " + d + " && openssl req -x509" + ec +
                   "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Ordanel Test Root'") == 0 &&
             shell("cd " + d + " && openssl req" + ec +
                   "-keyout server.key -out server.csr -subj '/CN=localhost'") == 0 &&
             shell("cd " + d +
                   " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                   "-extfile server.ext -out server.pem") == 0 &&
             shell("mkdir -p " + d + "/roots && cp " + d + "/ca.pem " + d + "/roots/ && openssl rehash " + d +
                   "/roots") == 0;
    }
    static const SimPki &get() {
        static SimPki k;
        return k;
    }
};

// The simulated payment server as a child process; its port is read from
// the line it prints once it listens.
struct SimServer {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string log;
    SimServer(const std::string &dir, const std::string &scenario) {
        const SimPki &pki = SimPki::get();
        log = dir + "/requests.jsonl";
        std::vector<std::string> args = {Q_BINARY_DIR "/bin/payment_server",
                                         "--port",
                                         "0",
                                         "--cert",
                                         pki.p("server.pem"),
                                         "--key",
                                         pki.p("server.key"),
                                         "--log",
                                         log};
        if (!scenario.empty()) {
            std::ofstream(dir + "/scenario.json") << scenario;
            args.push_back("--scenario");
            args.push_back(dir + "/scenario.json");
        }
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
        close(fds[1]);
        FILE *out = fdopen(fds[0], "r");
        char line[64] = "";
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
            port = static_cast<uint16_t>(std::atoi(line));
        }
        if (out != nullptr) {
            std::fclose(out);
        }
    }
    ~SimServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    // The requests it answered, in order (the log is written before the
    // answer goes out).
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line);
            if (j.contains("request")) {
                out.push_back(j["request"]);
            }
        }
        return out;
    }
};

class SimTerminalFlow : public FakeTerminalFlow {
  protected:
    // Scenario rules of the server, and more settings; set by a derived
    // fixture's constructor.
    std::string scenario;
    std::string extra_settings;

    void SetUp() override {
        ASSERT_TRUE(SimPki::get().ok);
        sim = std::make_unique<SimServer>(dir.path(), scenario);
        ASSERT_NE(sim->port, 0);
        o_txn_init();
        el = o_create_el("single");
        ASSERT_NE(el, nullptr);
        loop = std::thread([this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
        ASSERT_TRUE(QD_init(el, "mac tests"));
        o_devices_enable_fake(dir.path().c_str());
        saved_seam = txn_seam().quorvan_action_type;
        std::string ini = dir.path() + "/ordanel.ini";
        std::ofstream(ini) << "[payment_server]\nhost = localhost\nport = " << sim->port
                           << "\nssl_cert_validate = full\nssl_cadir = " << SimPki::get().dir.path()
                           << "/roots\n[ordanel]\nport = 9\n"
                           << extra_settings;
        ASSERT_TRUE(o_read_conf(ini.c_str(), "")) << o_ini_error();
        o_setting_source_set(o_settings_source, nullptr);
        char err[256] = "";
        ASSERT_TRUE(db_init(err, sizeof err)) << err;
        ASSERT_TRUE(comm_quorvan_init(err, sizeof err)) << err;
    }
    void TearDown() override {
        end_txn();
        txn_seam().quorvan_action_type = saved_seam;
        comm_quorvan_deinit();
        o_devices_enable_fake(nullptr);
        QD_deinit();
        Q_event_done(el);
        loop.join();
        o_destroy_el();
        el = nullptr;
        db_deinit();
        o_setting_source_set(nullptr, nullptr);
        o_settings_destroy();
        o_reset_conf_state();
        o_txn_deinit();
        sim.reset();
    }

    // Runs the machine to its end; a wait lasts until the outstanding
    // payment-server answer, or else the device's, is in.
    int run() {
        for (;;) {
            int status;
            bool server = false;
            {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                status = Q_state_machine_run(sm, txn);
                server = txn->quorvan_trans != nullptr;
            }
            if (status != Q_SM_WAIT) {
                return status;
            }
            bool ok = wait_for([this, server] {
                std::lock_guard<std::mutex> runner(txn->runner_mutex);
                if (server) {
                    return txn->quorvan_trans == nullptr;
                }
                std::lock_guard<std::mutex> lk(txn->result_mutex);
                return txn->device_result_code != 0;
            });
            if (!ok) {
                return -1;
            }
        }
    }

    std::unique_ptr<SimServer> sim;
};

} // namespace fixture

#endif
