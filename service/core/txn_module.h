/* State of the transaction module shared by its source files. */
#ifndef ORDANEL_CORE_TXN_MODULE_H
#define ORDANEL_CORE_TXN_MODULE_H

#include "core/txn.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

struct txn_module {
    /* guards everything below but the atomics */
    std::mutex trans_mutex;
    std::map<std::string, o_txn_t *> uids;
    /* answered for good and still winding down (the terminal's clean-up):
     * their o_id is free for the next request, yet status, cancel and the
     * stop still find them */
    std::multimap<std::string, o_txn_t *> retired;
    std::map<std::string, size_t> active_users;
    std::map<std::string, size_t> active_apikey_users;
    uint64_t total_trans_cnt = 0;
    uint64_t total_financial_cnt = 0;
    /* signalled when a transaction's pin count drops to 0 */
    std::condition_variable unpinned;
    /* signalled when the running count drops to 0 */
    std::condition_variable none_running;
    /* atomic */
    uint64_t transid_counter = 0;
    /* Transactions running: changed and read without trans_mutex (every
     * request counts itself in and out); the drop to 0 is signalled under
     * it, and waiters test it under it, so no wake-up is lost. */
    std::atomic<uint64_t> running_cnt{0};
    std::atomic<uint64_t> after_stop_cnt{0}; // of running_cnt: taken after the stop
};

txn_module &txn_mod();

/* Every registered transaction, running or retired; trans_mutex held. */
template <typename F> void txn_for_each_registered(F &&fn) {
    for (auto &entry : txn_mod().uids)
        fn(entry.second);
    for (auto &entry : txn_mod().retired)
        fn(entry.second);
}

/* The transaction under o_id: the running one, else the one retired last;
 * trans_mutex held.  NULL when none. */
o_txn_t *txn_uid_find_locked(const std::string &o_id);

/* The next transaction id: the counter plus the logger's node-and-start-time
 * prefix. */
uint64_t txn_next_id();

/* Pins keep a registered transaction from being freed while it is used
 * without trans_mutex: destroy unregisters it and then waits until no pin is
 * left.  Both are called with trans_mutex held. */
inline void txn_pin(o_txn_t *txn) {
    ++txn->pins;
}
inline void txn_unpin(o_txn_t *txn) {
    if (--txn->pins == 0)
        txn_mod().unpinned.notify_all();
}

#endif
