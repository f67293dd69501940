// The simulated payment server as a real child process on a loopback TLS
// port, with a CA and a server certificate made by the openssl tool, and the
// settings lines that point the service at it.
#ifndef ORDANEL_TESTS_SIM_SERVER_FIXTURE_H
#define ORDANEL_TESTS_SIM_SERVER_FIXTURE_H

#include "core_fixture.h"

#include <nlohmann/json.hpp>
#include <q_test_keys.h>
#include <q_test_paths.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace simserver {

inline int sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// A CA, a server certificate it signed for "localhost" only, a second CA and
// a client certificate it signed; made once with the openssl tool.
struct Pki {
    fixture::TempDir dir;
    bool ok = false;
    std::string p(const std::string &name) const { return dir.path() + "/" + name; }
    Pki() {
        std::string d = dir.path();
        std::ofstream(p("server.ext")) << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
        std::ofstream(p("client.ext")) << "extendedKeyUsage=clientAuth\n";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ok = sh("cd " + d + " && openssl req -x509" + ec +
                "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Ordanel Test Root'") == 0 &&
             sh("cd " + d + " && openssl req" + ec +
                "-keyout server.key -out server.csr -subj '/CN=localhost'") == 0 &&
             sh("cd " + d +
                " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                "-extfile server.ext -out server.pem") == 0 &&
             sh("cd " + d + " && openssl req -x509" + ec +
                "-keyout clientca.key -out clientca.pem -days 2 -subj '/CN=Ordanel Test Client Root'") == 0 &&
             sh("cd " + d + " && openssl req" + ec +
                "-keyout client.key -out client.csr -subj '/O=Ordanel Test/CN=pos-lane-7'") == 0 &&
             sh("cd " + d +
                " && openssl x509 -req -in client.csr -CA clientca.pem -CAkey clientca.key -CAcreateserial "
                "-days 2 -extfile client.ext -out client.pem") == 0 &&
             sh("mkdir -p " + d + "/roots && cp " + d + "/ca.pem " + d + "/roots/ && openssl rehash " + d +
                "/roots") == 0;
    }
};

inline const Pki &pki() {
    static Pki k;
    return k;
}

// The simulated payment server as a child process with the test's server
// certificate (without test_cert, its own self-signed one); with client_ca
// it demands a client certificate.
struct Sim {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string log;
    Sim(const std::string &dir, const std::string &client_ca, const std::string &scenario = "",
        bool test_cert = true) {
        log = dir + "/requests.jsonl";
        std::vector<std::string> args = {q_binary_dir() + "/bin/payment_server", "--port", "0", "--log", log};
        if (test_cert) {
            for (const std::string &a :
                 {std::string("--cert"), pki().p("server.pem"), std::string("--key"), pki().p("server.key")})
                args.push_back(a);
        }
        if (!q_test_key_pool().empty()) {
            args.push_back("--key-pool");
            args.push_back(q_test_key_pool());
        }
        if (!client_ca.empty()) {
            args.push_back("--client-ca");
            args.push_back(client_ca);
        }
        if (!scenario.empty()) {
            std::ofstream(dir + "/scenario.json") << scenario;
            args.push_back("--scenario");
            args.push_back(dir + "/scenario.json");
        }
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        // The port line comes once it listens.
        FILE *out = fdopen(fds[0], "r");
        char line[64] = "";
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr)
            port = static_cast<uint16_t>(std::atoi(line));
        if (out != nullptr)
            std::fclose(out);
    }
    ~Sim() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    Sim(const Sim &) = delete;
    Sim &operator=(const Sim &) = delete;
    // The entries of its request log that hold a request, in order (the
    // log is written before the answer goes out).
    std::vector<nlohmann::json> entries() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
            if (e.is_object() && e.contains("request"))
                out.push_back(e);
        }
        return out;
    }
    // The requests themselves.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        for (nlohmann::json &e : entries())
            out.push_back(e["request"]);
        return out;
    }
};

// The [payment_server] lines of a settings file for sim.
inline std::string settings_lines(const Sim &sim) {
    return "[payment_server]\nhost = localhost\nport = " + std::to_string(sim.port) +
           "\nssl_cert_validate = full\nssl_cadir = " + pki().dir.path() + "/roots\n";
}

} // namespace simserver

#endif
