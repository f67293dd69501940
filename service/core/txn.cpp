/* Transaction life: creation, destruction, the registry by "o_id", the
 * running and statistics counters, the financial user maps, runner queueing
 * and the matching of follow-up requests. */
#include "core/txn.h"
#include "core/auth_brake.h"
#include "core/startup.h"
#include "core/txn_module.h"

#include <corlane/clock.h>
#include <corlane/text.h>
#include <corlane/thread.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>

namespace {

// o_txn_create moves these keys from the request copy into the encrypted credentials. A credential
// key left out of this list would stay readable in txn->request for the transaction's whole life.
const char *const credential_keys[] = {"username",           "password", "auth_apikey_id",
                                       "auth_apikey_secret", "mfa_code", "profile_id"};

/* A credential as a wiped-on-free string. */
struct secret_text {
    char *p;
    explicit secret_text(char *v) : p(v) {}
    ~secret_text() { txn_secret_free(p); }
    // Two copies would both free p in their destructors, so the holder cannot be copied.
    secret_text(const secret_text &) = delete;
    secret_text &operator=(const secret_text &) = delete;
    // A missing credential reads as an empty string, so comparisons need no null check.
    const char *str() const { return p != nullptr ? p : ""; }
};

} // namespace

/* ---- memory of transactions ------------------------------------------------- */

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define TXN_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TXN_BLOCK_CACHE 0
#endif
#endif
#ifndef TXN_BLOCK_CACHE
#define TXN_BLOCK_CACHE 1 /* off under ASan, so that it still sees a freed transaction used */
#endif

/* Freed transaction blocks of one thread, reused by the next transaction it
 * makes (see o_txn in txn.h).  After the thread's cache is gone (thread
 * exit), blocks go straight back to the allocator. */
struct txn_block_cache {
    // A thread keeps at most this many freed blocks; o_txn::operator delete hands any further one
    // to the allocator.
    static constexpr size_t kMax = 16;
    void *blocks[kMax] = {};
    size_t n = 0;
    bool gone = false;
    ~txn_block_cache() {
        while (n > 0)
            ::operator delete(blocks[--n]);
        gone = true;
    }
};

thread_local txn_block_cache t_txn_blocks;

} // namespace

// Takes the block this thread freed last, if it has one. A block belongs to the cache of the
// thread that deletes it, which need not be the one that allocated it, so no lock is needed.
void *o_txn::operator new(size_t size) {
    txn_block_cache &c = t_txn_blocks;
    // The size test keeps a class derived from o_txn, with a different size, from being given a
    // cached block. With TXN_BLOCK_CACHE at 0 the condition is false at once and the allocator
    // serves every request.
    if (TXN_BLOCK_CACHE && size == sizeof(o_txn) && !c.gone && c.n > 0)
        return c.blocks[--c.n];
    return ::operator new(size);
}

void o_txn::operator delete(void *p, size_t size) noexcept {
    if (p == nullptr)
        return;
    txn_block_cache &c = t_txn_blocks;
    if (TXN_BLOCK_CACHE && size == sizeof(o_txn) && !c.gone && c.n < txn_block_cache::kMax) {
        c.blocks[c.n++] = p;
        return;
    }
    ::operator delete(p);
}

// The one shared state behind all functions here, built on first use. Its trans_mutex guards the
// registry maps, the user maps, the pins and the two totals; the running counts are atomics and
// are read without it.
txn_module &txn_mod() {
    static txn_module m;
    return m;
}

uint64_t txn_next_id() {
    return Q_atomic_inc_u64(&txn_mod().transid_counter) + o_logging_id_prefix();
}

// Empties the registry and the user maps, then only reports the standin settings to the log; no
// setting is kept from here. The maps hold plain pointers, so clearing them destroys no
// transaction, and the counters keep their values.
void o_txn_init() {
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_mod().uids.clear();
        txn_mod().retired.clear();
        txn_mod().active_users.clear();
        txn_mod().active_apikey_users.clear();
    }
    if (!txn_setting_bool("standin/enabled", false)) {
        o_txn_log(O_LOG_INFO, 0, "Standin authorization disabled");
        return;
    }
    std::string interval;
    txn_setting_str("standin/upload_interval", &interval);
    uint64_t minutes = 0;
    // An interval that does not parse, or is 0, is reported as 15 minutes.
    if (!Q_str_to_uint64(interval.c_str(), &minutes) || minutes == 0)
        minutes = 15;
    o_txn_log(O_LOG_INFO, 0, "Standin authorization enabled: %" PRIu64 "m upload interval", minutes);
    static const struct {
        const char *key;
        const char *warning;
    } limits[] = {
        {"standin/max_tran_amount",
         "Transactions cannot be approved standin: Max offline transaction amount set to 0"},
        {"standin/max_aggregate_amount",
         "Transactions cannot be approved standin: Max aggergate offline transaction amount set to 0"},
        {"standin/max_trans",
         "Transactions cannot be approved standin: Max number of offline transactions set to 0"},
        {"standin/max_offline_time", "Transactions cannot be approved standin: Max offline time set to 0"},
    };
    for (const auto &limit : limits) {
        std::string value;
        txn_setting_str(limit.key, &value);
        // Each limit is tested by itself, so several zero limits give several warnings.
        if (Q_atofi100(value.c_str()) == 0)
            o_txn_log(O_LOG_WARN, 0, "%s", limit.warning);
    }
}

void o_txn_deinit() {
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    txn_mod().uids.clear();
    txn_mod().retired.clear();
    txn_mod().active_users.clear();
    txn_mod().active_apikey_users.clear();
}

/* ---- creation and destruction ------------------------------------------------ */

static uint64_t parse_code(const Q_hash_dict_t *request, const char *key, const o_code_map_t *map) {
    const char *v = Q_hash_dict_get(request, key);
    return Q_str_isempty(v) ? 0 : o_parse_code(v, map);
}

// Builds a transaction from a copy of the request; the caller's dictionary is left as it is. The
// result is not in the registry until o_txn_uid_add is called, and it must end in o_txn_destroy,
// which also gives back the counts taken here.
o_txn_t *o_txn_create(Q_event_t *el, const Q_hash_dict_t *request, comm_state_t *state) {
    // Counted before anything else, and so before after_stop_cnt can rise below;
    // o_txn_running_held_cnt depends on that order.
    o_txn_running_add();

    auto txn = std::make_unique<o_txn_t>();
    txn->comm = state;
    txn->el = el;

    /* The copy wipes its values when they go, so the credentials removed
     * below leave nothing behind. */
    unsigned rflags = (request != nullptr ? Q_hash_dict_flags(request) : Q_DICT_NOCASE) | Q_DICT_SECRET;
    // Without a request the copy is an empty dictionary that ignores letter case, so the lookups
    // below need no special case.
    txn->request = Q_hash_dict_create(16, 75, rflags);
    if (request != nullptr)
        Q_hash_dict_copy_into(txn->request, request);
    txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    txn->card_data = o_enc_dict_create();

    txn->tranid = txn_next_id();

    /* Credentials leave the request copy whatever their value. */
    txn->credentials = o_enc_dict_create();
    for (const char *key : credential_keys) {
        const char *v = Q_hash_dict_get(txn->request, key);
        if (!Q_str_isempty(v))
            o_enc_dict_insert(txn->credentials, key, v);
        Q_hash_dict_remove(txn->request, key);
    }
    // Only the user name decides: a request whose username is missing or empty counts as an API
    // key login, even when it carries no key either. The user maps and same_caller choose their
    // credential names by this flag.
    txn->apikey_auth = !o_enc_dict_get(txn->credentials, "username", nullptr);

    txn->quorvan_request = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    txn->common_keys = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert_fmt(txn->common_keys, "o_groupid", "%" PRIu64, o_gen_rand_uint());
    Q_hash_dict_insert(txn->common_keys, "o_version", txn_seam().version());
    const char *appver = txn_seam().app_version();
    if (!Q_str_isempty(appver))
        Q_hash_dict_insert(txn->common_keys, "o_appver", appver);

    txn->db_params = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    txn->merchinfo = o_merchinfo_create();
    txn->rcpt_data = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);

    const char *flags = Q_hash_dict_get(txn->request, "o_flags");
    if (!Q_str_isempty(flags))
        txn->flags = o_parse_flags(flags, nullptr, 0);
    txn->action = parse_code(txn->request, "o_action", o_txn_action_map);
    txn->tab_action = static_cast<uint32_t>(parse_code(txn->request, "o_tab", o_txn_tab_action_map));
    txn->stored_action =
        static_cast<uint32_t>(parse_code(txn->request, "o_standin", o_txn_stored_action_map));
    txn->sysinfo_action =
        static_cast<uint32_t>(parse_code(txn->request, "o_sysinfo", o_txn_sysinfo_action_map));
    // Only an absent or empty selector falls back to the statistics; one that is present keeps
    // whatever code it was parsed to.
    if (txn->action == O_ACTION_SYSINFO && Q_str_isempty(Q_hash_dict_get(txn->request, "o_sysinfo")))
        txn->sysinfo_action = O_SYSINFO_STATS;

    // Status and ping requests stay out of the total. A standalone terminal is counted in it once,
    // when it is created, however many rounds it runs.
    if ((txn->action & (O_ACTION_STATUS | O_ACTION_PING)) == 0) {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        ++txn_mod().total_trans_cnt;
    }

    /* A standalone terminal loops for as long as the service runs: it
     * steps out of the running count at once, so a shutdown or a
     * configuration change does not wait for it, and counts itself again
     * only while a round's sale runs (o_txn_set_counted). */
    if (txn->action == O_ACTION_STANDALONE) {
        // The flag goes with the decrement: o_txn_destroy reads it to know that this transaction
        // has no count to give back.
        txn->not_counted = true;
        o_txn_running_dec();
    } else {
        // Needs the action, the credentials and apikey_auth, so it comes after all three are set.
        o_txn_update_financial_running_users(txn.get(), true);
        if (!o_sys_up()) {
            // Marks a transaction made while the system is not up. The flag is kept in the object
            // so that o_txn_destroy takes back exactly what was added here, even if the system
            // state has changed by then.
            txn->after_stop = true;
            txn_mod().after_stop_cnt.fetch_add(1);
        }
    }

    return txn.release();
}

void o_txn_release_gui(o_txn_t *txn) {
    // The flag is cleared after the release, so a second call, or o_txn_destroy later on, does not
    // release the GUI twice.
    if (txn->gui_claimed) {
        txn_seam().gui_release(txn);
        txn->gui_claimed = false;
    }
}

// Lets go of the GUI and the device before the transaction itself ends. device_id stays set;
// device_released is what stops o_txn_destroy from releasing the device again.
void o_txn_release_holds(o_txn_t *txn) {
    o_txn_release_gui(txn);
    if (!txn->device_id.empty() && !txn->device_released) {
        txn_seam().device_release(txn);
        txn->device_released = true;
    }
}

// Takes the transaction out of everyone's reach, waits for those still using it, then frees its
// parts and lastly its counts. It locks trans_mutex and runner_mutex itself, so the caller must
// hold neither.
void o_txn_destroy(o_txn_t *txn) {
    if (txn == nullptr)
        return;
    std::unique_ptr<o_txn_t> owned(txn);
    {
        /* Out of the registry first, then wait for matching or reaping
         * threads that still work on it. */
        std::unique_lock<std::mutex> lock(txn_mod().trans_mutex);
        if (!txn->o_id.empty()) {
            auto it = txn_mod().uids.find(txn->o_id);
            // Once this transaction is retired, a newer one may be registered under the same o_id.
            // Comparing the pointer keeps the newer one's entry in place.
            if (it != txn_mod().uids.end() && it->second == txn)
                txn_mod().uids.erase(it);
            // Several retired transactions can share one o_id, so the range is searched for this
            // very one. The loop must stop after the erase, because the iterator is no longer
            // valid.
            auto range = txn_mod().retired.equal_range(txn->o_id);
            for (auto r = range.first; r != range.second; ++r) {
                if (r->second == txn) {
                    txn_mod().retired.erase(r);
                    break;
                }
            }
        }
        // The wait gives up trans_mutex while it sleeps, so a pinning thread can take it to unpin.
        // With the registry entries gone, a lookup by o_id can no longer find the transaction and
        // pin it again.
        txn_mod().unpinned.wait(lock, [txn] { return txn->pins == 0; });
    }
    txn_seam().update_user_record(txn);
    o_txn_update_financial_running_users(txn, false);
    /* A check still charged got no answer its caller read: it stays a
     * failure of its source (a hang-up does not take it back). */
    if (txn->auth_out)
        o_auth_brake_done(txn->auth_charged, O_AUTH_UNDECIDED, Q_time_mono_ms());

    // These values are needed after owned.reset() has freed the object, so they are copied out
    // first.
    bool counted = !txn->not_counted;
    bool after_stop = txn->after_stop;
    uint64_t action = txn->action;
    uint64_t tranid = txn->tranid;
    /* Out of the registry, the transaction gets no more GUI answers; the
     * release waits for the dialog's thread, so it comes before the lock. */
    if (txn->gui_claimed)
        txn_seam().gui_release(txn);
    {
        // A follow-up matched by o_txn_get_match_tran holds this lock but no longer a pin, so it
        // is this lock, not the wait above, that keeps the members alive until the follow-up is
        // done.
        std::lock_guard<std::mutex> lock(txn->runner_mutex);
        Q_hash_dict_destroy(txn->common_keys);
        {
            std::lock_guard<std::mutex> res(txn->result_mutex);
            Q_hash_dict_destroy(txn->device_result);
            txn->device_result = nullptr;
        }
        Q_state_machine_destroy(txn->sm);
        Q_state_machine_destroy(txn->next_sm);
        Q_hash_dict_destroy(txn->db_params);
        Q_hash_dict_destroy(txn->db_out);
        Q_hash_dict_destroy(txn->terminfo);
        Q_hash_dict_destroy(txn->rcpt_data);
        Q_hash_dict_destroy(txn->last_result);
        Q_hash_dict_destroy(txn->end_result);
        Q_hash_dict_destroy(txn->quorvan_request);
        Q_hash_dict_destroy(txn->quorvan_response);
        o_enc_dict_destroy(txn->card_data);
        o_enc_dict_destroy(txn->credentials);
        o_enc_dict_destroy(txn->keystore);
        Q_hash_dict_destroy(txn->request);
        Q_hash_dict_destroy(txn->result);
        o_merchinfo_destroy(txn->merchinfo);
        QC_card_destroy(txn->card);
        if (txn->load != nullptr)
            txn_seam().load_destroy(txn->load);
        if (!txn->device_id.empty() && !txn->device_released)
            txn_seam().device_release(txn);
        if (txn->comm != nullptr && !txn->comm_not_owned)
            txn_seam().comm_state_destroy(txn->comm);
        // The timer carries txn as its callback argument, so it has to go before the object does.
        Q_event_timer_remove(txn->runner_timer);
        txn->runner_timer = nullptr;
    }
    if ((action & (O_ACTION_STATUS | O_ACTION_PING)) == 0)
        o_txn_log(O_LOG_INFO, tranid, "TRANSACTION finished");
    // The memory is freed before the counts drop, so whoever waits for the running count to reach
    // 0 does not go on while this object still exists.
    owned.reset();
    // The refused count falls before the running count, the reverse of the order in o_txn_create,
    // as o_txn_running_held_cnt requires.
    if (after_stop)
        txn_mod().after_stop_cnt.fetch_sub(1);
    if (counted)
        o_txn_running_dec();
}

/* ---- registry ------------------------------------------------------------------ */

bool o_txn_uid_add(const char *o_id, o_txn_t *txn) {
    if (Q_str_isempty(o_id) || txn == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        if (!txn_mod().uids.emplace(o_id, txn).second)
            return false;
        txn->o_id = o_id;
    }
    if (!Q_str_startswith(o_id, "o_int"))
        o_txn_log(O_LOG_INFO, txn->tranid, "[O_ID %s] ASSOCIATED", o_id);
    return true;
}

// Erases the current entry of that id, whichever transaction it names. Retired entries and the
// transaction's own o_id are left alone.
void o_txn_uid_remove(const char *o_id) {
    if (Q_str_isempty(o_id))
        return;
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    txn_mod().uids.erase(o_id);
}

// Frees the o_id for a new request while follow-ups can still find this transaction. Both maps
// change under one lock, so no lookup sees it in neither.
void o_txn_uid_retire(o_txn_t *txn) {
    if (txn == nullptr || txn->o_id.empty())
        return;
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    auto it = txn_mod().uids.find(txn->o_id);
    if (it == txn_mod().uids.end() || it->second != txn)
        return; /* retired already */
    txn_mod().uids.erase(it);
    txn_mod().retired.emplace(txn->o_id, txn);
}

// The caller must hold trans_mutex, and the pointer is good only while that lock or a pin is held.
// A current transaction wins over retired ones; among those, the last entry of the range is taken.
o_txn_t *txn_uid_find_locked(const std::string &o_id) {
    auto it = txn_mod().uids.find(o_id);
    if (it != txn_mod().uids.end())
        return it->second;
    auto range = txn_mod().retired.equal_range(o_id);
    o_txn_t *last = nullptr;
    for (auto r = range.first; r != range.second; ++r)
        last = r->second;
    return last;
}

bool o_txn_uid_registered(const char *o_id) {
    if (Q_str_isempty(o_id))
        return false;
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    return txn_uid_find_locked(o_id) != nullptr;
}

// Counts current and retired transactions alike; a null prefix is read as an empty one.
size_t o_txn_uid_count_prefix(const char *prefix) {
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    size_t n = 0;
    txn_for_each_registered([&n, prefix](o_txn_t *txn) {
        n += Q_str_startswith(txn->o_id.c_str(), prefix != nullptr ? prefix : "") ? 1 : 0;
    });
    return n;
}

/* ---- counters ----------------------------------------------------------------- */

void o_txn_running_add() {
    txn_mod().running_cnt.fetch_add(1);
}

// Lowers the count by one but never below 0, where it would wrap to a huge number. It takes
// trans_mutex when it reaches 0, so a caller must not hold that lock.
void o_txn_running_dec() {
    std::atomic<uint64_t> &cnt = txn_mod().running_cnt;
    uint64_t was = cnt.load();
    do {
        if (was == 0)
            return;
    } while (!cnt.compare_exchange_weak(was, was - 1));
    // Worked out from this thread's own exchange, not from a new load. With two threads leaving at
    // a count of 2, one gets 1 and the other 0, so just one of them wakes the waiters.
    uint64_t remaining = was - 1;
    if (remaining == 0) {
        /* Under the lock: a waiter that found the count above 0 is asleep
         * by now, or tests it again after this. */
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_mod().none_running.notify_all();
    }
    /* Every decrement: a waiting configuration change also counts the held
     * requests, so "one left" is not the only count that wakes it.  Intake
     * takes its own mutex to signal; trans_mutex is not held. */
    txn_seam().zerocount_signal(remaining);
}

bool o_txn_running_have() {
    return o_txn_running_cnt() != 0;
}

uint64_t o_txn_running_cnt() {
    return txn_mod().running_cnt.load();
}

uint64_t o_txn_running_held_cnt() {
    // The running count first: a refusal is counted there before it is
    // marked and unmarked before it leaves, so one that starts or ends
    // between the two loads can only count as held, never hide a held one.
    const uint64_t running = txn_mod().running_cnt.load();
    const uint64_t refused = txn_mod().after_stop_cnt.load();
    // With 5 running and 2 of them refused, 3 are held. The loads are not one atomic step, so
    // refused may come out larger; the answer is then 0 instead of a wrapped number.
    return running > refused ? running - refused : 0;
}

// True as soon as the count is 0, false if it is still above 0 after max_ms. The count is tested
// before any sleep, so max_ms of 0 is a plain check.
bool o_txn_wait_none_running(uint64_t max_ms) {
    std::unique_lock<std::mutex> lock(txn_mod().trans_mutex);
    return txn_mod().none_running.wait_for(lock, std::chrono::milliseconds(max_ms),
                                           [] { return txn_mod().running_cnt.load() == 0; });
}

uint64_t o_stats_total_trans() {
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    return txn_mod().total_trans_cnt;
}

uint64_t o_stats_total_financial_trans() {
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    return txn_mod().total_financial_cnt;
}

void o_txn_set_counted(o_txn_t *txn, bool counted) {
    // Does nothing when the state is already the wanted one, so repeated calls cannot count twice.
    // For a standalone terminal not_counted is true: counted = true passes this test, clears the
    // flag and adds one, and the next counted = false takes it off again.
    if (txn == nullptr || counted == !txn->not_counted)
        return;
    txn->not_counted = !counted;
    if (counted)
        o_txn_running_add();
    else
        o_txn_running_dec();
}

// Marks (add) or unmarks the transaction's user as having a financial transaction running.
// financial_marked makes each mark count once and be undone once, so o_txn_destroy can call this
// for any transaction.
void o_txn_update_financial_running_users(o_txn_t *txn, bool add) {
    if (txn == nullptr)
        return;
    if (add) {
        if (txn->financial_marked || (txn->action & O_ACTION_FINANCIAL) == 0)
            return;
        secret_text name(
            o_enc_dict_get_direct(txn->credentials, txn->apikey_auth ? "auth_apikey_id" : "username"));
        // Without a name there is nothing to mark, and the transaction is left out of the
        // financial total too.
        if (Q_str_isempty(name.p))
            return;
        size_t count;
        {
            std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
            auto &users = txn->apikey_auth ? txn_mod().active_apikey_users : txn_mod().active_users;
            // A new name starts at 0 in the map, so its first transaction makes the count 1.
            count = ++users[name.str()];
            ++txn_mod().total_financial_cnt;
        }
        // The name is kept outside the credentials so that the unmark finds the same entry even if
        // the credentials have changed or gone.
        txn->financial_name = name.str();
        txn->financial_marked = true;
        o_txn_log(O_LOG_DEBUG, txn->tranid, "[TRAN 0x%" PRIX64 "] Marking user as financial active (%zu)",
                  txn->tranid, count);
        return;
    }
    if (!txn->financial_marked)
        return;
    txn->financial_marked = false;
    size_t left = 0;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        auto &users = txn->apikey_auth ? txn_mod().active_apikey_users : txn_mod().active_users;
        auto it = users.find(txn->financial_name);
        if (it != users.end()) {
            found = true;
            left = --it->second;
            // The entry must go at 0, because o_txn_isfinancial_running_user only asks whether the
            // name is present. With two transactions of one user, the first end leaves 1 and the
            // second removes the name.
            if (left == 0)
                users.erase(it);
        }
    }
    if (found && left > 0)
        o_txn_log(O_LOG_DEBUG, txn->tranid, "[TRAN 0x%" PRIX64 "] Unmarking user as financial active (%zu)",
                  txn->tranid, left);
    else
        o_txn_log(O_LOG_WARN, txn->tranid,
                  "[TRAN 0x%" PRIX64 "] Unmarking user with no financial active as not active", txn->tranid);
    txn->financial_name.clear();
}

// User names and API key ids live in separate maps, so the same text in one does not count for the
// other.
bool o_txn_isfinancial_running_user(const char *name, bool is_apikey) {
    if (Q_str_isempty(name))
        return false;
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    const auto &users = is_apikey ? txn_mod().active_apikey_users : txn_mod().active_users;
    return users.count(name) != 0;
}

/* ---- runner -------------------------------------------------------------------- */

bool o_txn_queue_sm_runner(o_txn_t *txn) {
    return o_txn_queue_sm_runner_after(txn, 0);
}

// Runs the transaction's runner once on its event loop after ms milliseconds. It returns false
// when there is no runner or event loop, or when the timer cannot be made or started.
bool o_txn_queue_sm_runner_after(o_txn_t *txn, uint64_t ms) {
    if (txn == nullptr || txn->runner == nullptr || txn->el == nullptr)
        return false;
    if (txn->runner_timer == nullptr) {
        txn->runner_timer = Q_event_timer_add(txn->el, txn->runner, txn);
        if (txn->runner_timer == nullptr)
            return false;
        Q_event_timer_set_firecount(txn->runner_timer, 1);
    } else {
        // The timer is made once and reused. The runner may have been replaced since, so the
        // callback is set again before each start.
        Q_event_timer_edit_cb(txn->runner_timer, txn->runner, txn);
    }
    return Q_event_timer_start(txn->runner_timer, ms);
}

/* ---- follow-up requests --------------------------------------------------------- */

bool o_txn_secret_equal(const char *a, const char *b) {
    /* Digests have one length whatever the secrets' lengths, so the
     * comparison time says nothing about where they differ or how long
     * they are. */
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    // A null secret is hashed as an empty string, so null and empty compare equal.
    const char *sa = a != nullptr ? a : "";
    const char *sb = b != nullptr ? b : "";
    SHA256(reinterpret_cast<const unsigned char *>(sa), strlen(sa), da);
    SHA256(reinterpret_cast<const unsigned char *>(sb), strlen(sb), db);
    bool same = CRYPTO_memcmp(da, db, sizeof(da)) == 0;
    OPENSSL_cleanse(da, sizeof(da));
    OPENSSL_cleanse(db, sizeof(db));
    return same;
}

// Tells whether both transactions carry the same login. Name and profile are compared without
// regard to letter case, the secret exactly: "Shop1" matches "shop1" as a name but not as a
// password. The mfa_code is not part of the comparison.
static bool same_caller(o_txn_t *a, o_txn_t *b) {
    if (a->apikey_auth != b->apikey_auth)
        return false;
    const char *name_key = a->apikey_auth ? "auth_apikey_id" : "username";
    const char *secret_key = a->apikey_auth ? "auth_apikey_secret" : "password";
    secret_text name_a(o_enc_dict_get_direct(a->credentials, name_key));
    secret_text name_b(o_enc_dict_get_direct(b->credentials, name_key));
    secret_text prof_a(o_enc_dict_get_direct(a->credentials, "profile_id"));
    secret_text prof_b(o_enc_dict_get_direct(b->credentials, "profile_id"));
    secret_text sec_a(o_enc_dict_get_direct(a->credentials, secret_key));
    secret_text sec_b(o_enc_dict_get_direct(b->credentials, secret_key));
    /* every part is compared, so the time does not say which one differed */
    bool same = Q_str_caseeq(name_a.str(), name_b.str());
    // The comparison stands left of the && so that it runs even when same is already false; the
    // other way round it would be skipped.
    same = Q_str_caseeq(prof_a.str(), prof_b.str()) && same;
    same = o_txn_secret_equal(sec_a.str(), sec_b.str()) && same;
    return same;
}

// Puts the refusal into the follow-up's own result and logs it; the transaction it refers to is
// not touched.
static void match_failed(o_txn_t *txn, int code, const char *msg, const char *o_id) {
    o_txn_set_result(txn, code, "%s", msg);
    if (txn->action == O_ACTION_STATUS)
        o_txn_log(O_LOG_WARN, txn->tranid, "[CONNID 0x%llX] TRANSACTION parsed - FAILED STATUS of \"%s\"",
                  static_cast<unsigned long long>(txn_seam().comm_conn_id(txn->comm)), o_id);
    else
        o_txn_log(O_LOG_WARN, txn->tranid, "%s %s referencing \"%s\"", msg,
                  o_action_to_str(txn->action) != nullptr ? o_action_to_str(txn->action) : "unknown", o_id);
}

// Finds the transaction a follow-up refers to by o_id and checks that the same caller made both.
// On success it is returned with its runner_mutex locked, and the caller must unlock it. On null
// nothing is locked, and the follow-up's result is set unless txn itself was null.
o_txn_t *o_txn_get_match_tran(o_txn_t *txn) {
    if (txn == nullptr)
        return nullptr;
    const char *o_id = Q_hash_dict_get(txn->request, "o_id");
    if (Q_str_isempty(o_id)) {
        match_failed(txn, O_ERR_INVALID_USE, "o_id missing or invalid command", "");
        return nullptr;
    }
    o_txn_t *found = nullptr;
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        o_txn_t *it = txn_uid_find_locked(o_id);
        // A follow-up registered under the same o_id must not match itself.
        if (it != nullptr && it != txn) {
            found = it;
            // Pinned under the same lock as the lookup: o_txn_destroy now waits for the pin, so
            // found stays valid after trans_mutex is released.
            txn_pin(found);
        }
    }
    if (found != nullptr) {
        /* Its runner may hold the lock and want trans_mutex: wait for the
         * lock with only the pin. */
        found->runner_mutex.lock();
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        // During the wait the transaction may have left the registry, or a newer one may have
        // taken its o_id, so the lookup is repeated. Being retired meanwhile does no harm as long
        // as the id still leads to it.
        bool still = txn_uid_find_locked(o_id) == found;
        // From here the held runner_mutex protects found in place of the pin, since o_txn_destroy
        // needs that lock before it frees anything.
        txn_unpin(found);
        if (!still) {
            found->runner_mutex.unlock();
            found = nullptr;
        }
    }
    if (found == nullptr) {
        match_failed(txn, O_ERR_UID_NOT_FOUND, "No outstanding transaction found", o_id);
        return nullptr;
    }
    if (!same_caller(txn, found)) {
        // Released before the refusal is recorded, since the follow-up gets no further access to
        // the other transaction.
        found->runner_mutex.unlock();
        match_failed(txn, O_ERR_INVALID_PARAM, "AUTHENTICATION MISMATCH", o_id);
        return nullptr;
    }
    return found;
}

#undef TXN_BLOCK_CACHE
