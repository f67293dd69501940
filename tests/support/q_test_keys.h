// The keys the test programs' simulated servers share, made once per build
// tree by tests/support/make-test-keys (the black-box tests use the same
// folder): a pool of RSA private keys payment_server takes its standin keys
// from (--key-pool), so a server start makes none.
#pragma once

#include "q_test_paths.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

// A file of the shared folder: "cert.pem", "key.pem" or "pool.pem".
inline std::string q_test_keys_file(const char *name) {
    return q_binary_dir() + "/e2e-keys/" + name;
}

// The pool file; empty when the keys could not be made (a server then makes
// its keys itself).
inline const std::string &q_test_key_pool() {
    static const std::string pool = [] {
        const std::string dir = q_binary_dir() + "/e2e-keys";
        const std::string file = q_test_keys_file("pool.pem");
        if (access(file.c_str(), R_OK) != 0) {
            std::string cmd = "'" + q_source_dir() + "/tests/support/make-test-keys' '" + dir + "'";
            if (std::system(cmd.c_str()) != 0) {
                return std::string();
            }
        }
        return access(file.c_str(), R_OK) == 0 ? file : std::string();
    }();
    return pool;
}
