// Test helpers: the older polled interface used as the tester uses it.
#ifndef QUORVAN_TESTS_LEGACY_CLIENT_HPP
#define QUORVAN_TESTS_LEGACY_CLIENT_HPP

#include <quorvan/legacy.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using LegacyPairs = std::vector<std::pair<std::string, std::string>>;

// A non-blocking TLS connection to localhost:port, trusting cafile (full
// verification) or, without one, checking nothing; connected, or nullptr.
inline Q_CONN legacy_connect(uint16_t port, const std::string &cafile = "") {
    Q_CONN c = nullptr;
    if (!Q_InitConn(&c)) {
        return nullptr;
    }
    if (Q_SetSSL(c, "localhost", port) && (cafile.empty() || Q_SetSSL_CAfile(c, cafile.c_str())) &&
        Q_SetBlocking(c, 0) && Q_Connect(c)) {
        return c;
    }
    Q_DestroyConn(c);
    return nullptr;
}

// A new transaction of the pairs, in their order, sent.
inline unsigned long legacy_send(Q_CONN c, const LegacyPairs &pairs) {
    unsigned long id = Q_TransNew(c);
    EXPECT_NE(id, 0u);
    for (auto &kv : pairs) {
        EXPECT_EQ(Q_TransKeyVal(c, id, kv.first.c_str(), kv.second.c_str()), 1) << kv.first;
    }
    EXPECT_EQ(Q_TransSend(c, id), 1);
    return id;
}

// Polls as the tester does (100 ms at a time) until the answer is in; false
// when the connection was lost first or the answer never came.
inline bool legacy_await(Q_CONN c, unsigned long id, int polls = 300) {
    for (int i = 0; i < polls && Q_CheckStatus(c, id) == 1; ++i) {
        if (Q_Monitor_ex(c, 100000) == 0) {
            return false;
        }
    }
    return Q_CheckStatus(c, id) == 2;
}

} // namespace

#endif
