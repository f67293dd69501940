/* Shared set-up of the transaction tests: fresh module state, settings from
 * a table, a counter of zero-count signals, and request dictionaries. */
#ifndef ORDANEL_TESTS_TXN_FIXTURE_H
#define ORDANEL_TESTS_TXN_FIXTURE_H

#include "core/txn.h"
#include "core/txn_money.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace txntest {

inline std::map<std::string, std::string> &settings() {
    static std::map<std::string, std::string> s;
    return s;
}

inline std::atomic<int> &zerocount_signals() {
    static std::atomic<int> n{0};
    return n;
}

inline char *setting(const char *key, void *) {
    auto it = settings().find(key);
    return it == settings().end() ? nullptr : strdup(it->second.c_str());
}

/* Counts the decrements that leave one transaction running. */
inline void count_signal(uint64_t remaining) {
    if (remaining == 1)
        ++zerocount_signals();
}

/* A request dictionary from pairs. */
inline Q_hash_dict_t *request(std::initializer_list<std::pair<const char *, const char *>> pairs) {
    Q_hash_dict_t *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    for (const auto &p : pairs)
        Q_hash_dict_insert(d, p.first, p.second);
    return d;
}

/* A transaction of a request given as pairs. */
inline o_txn_t *make(std::initializer_list<std::pair<const char *, const char *>> pairs,
                     Q_event_t *el = nullptr) {
    Q_hash_dict_t *d = request(pairs);
    o_txn_t *txn = o_txn_create(el, d, nullptr);
    Q_hash_dict_destroy(d);
    return txn;
}

/* A result as the money record writes it (the server's answer it read),
 * for a test that starts from one. */
inline void recorded_result(o_txn_t *txn, int code,
                            std::initializer_list<std::pair<const char *, const char *>> pairs) {
    o_money_put_result(txn, request(pairs));
    o_txn_set_result_dict(txn, code, nullptr);
}

inline std::string get(const Q_hash_dict_t *d, const char *key) {
    const char *v = Q_hash_dict_get(d, key);
    return v != nullptr ? v : "<none>";
}

/* A key of the answer as it stands: a payment's money key from the record. */
inline std::string answer(const o_txn_t *txn, const char *key) {
    const char *v = o_money_answer_get(txn, key);
    return v != nullptr ? v : "<none>";
}

class TxnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        txn_seam_reset();
        settings().clear();
        zerocount_signals() = 0;
        o_setting_source_set(setting, nullptr);
        txn_seam().zerocount_signal = count_signal;
        o_txn_init();
        base_running_ = o_txn_running_cnt();
    }
    void TearDown() override {
        o_txn_deinit();
        o_setting_source_set(nullptr, nullptr);
        txn_seam_reset();
    }
    uint64_t base_running_ = 0;
};

} // namespace txntest

#endif
