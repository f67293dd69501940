/*
 * Collects transaction, connection and terminal events in memory and turns them into CSV reports.
 * Recording functions build their record first, then take the list's lock and store it if
 * recording is on. Report functions read under the same lock and hand rows to csv_of after
 * releasing it. Hooks that supply names are called without a record lock held. An exception drops
 * the record being added or makes the report null, and does not reach the caller.
 */
#include "core/denylist_records.h"

#include "core/denylist.h"
#include "core/denylist_internal.h"
#include "core/txn_maps.h"

#include <corlane/clock.h>
#include <corlane/table.h>
#include <corlane/text.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ordanel::bl::csv_of;

/* Actions whose transactions leave the access records alone: polling and
 * housekeeping, not work a user did. */
constexpr uint64_t kUnrecordedActions =
    O_ACTION_STATUS | O_ACTION_CANCEL | O_ACTION_EXTERNALSELECT | O_ACTION_PING | O_ACTION_DEVICEPOLEMSG;

// Orders the map keys so that "Bob" and "bob" count as the same key and share one record.
struct CaseLess {
    bool operator()(const std::string &a, const std::string &b) const {
        return Q_str_casecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct UserRecord {
    std::string name, device, action, code, ttid, verbiage;
    uint64_t o_action = 0;
    int errcode = 0;
    int64_t finished = 0;
};

struct ConnFail {
    std::string addr;
    uint16_t port;
    std::string error;
    bool device_port;
    int64_t at;
};

struct DevHistory {
    std::string addr;
    uint16_t port;
    std::string serial;
    int dev_type;
    bool connect;
    int64_t at;
};

/* Each list: its records, its lock and whether recording is on. */
template <typename T> struct Guarded {
    // Guards both on and data, so the check of on and the write that follows it cannot be split by
    // a reset.
    std::mutex mutex;
    bool on = false;
    T data;
};

// The first map is keyed by user name, the second by API key id, so equal texts of the two kinds
// do not collide.
Guarded<std::pair<std::map<std::string, UserRecord, CaseLess>, std::map<std::string, UserRecord, CaseLess>>>
    users;
Guarded<std::deque<ConnFail>> conn_fails;
Guarded<std::deque<DevHistory>> dev_history;

// Empties the list and sets its recording state in one locked step. The old records are swapped
// into a local declared before the lock guard; it is destroyed after the guard, so freeing many
// records does not hold up other threads.
template <typename T> void reset(Guarded<T> &g, bool on) {
    T old;
    std::lock_guard<std::mutex> lock(g.mutex);
    std::swap(old, g.data);
    g.on = on;
}

std::string str(const char *s) {
    return s ? s : "";
}

// The caller holds the lock of the deque's list. Adding to a full list of 10000 makes 10001, and
// the front record, the oldest, goes.
template <typename T> void push_capped(std::deque<T> &d, T &&rec) {
    d.push_back(std::move(rec));
    while (d.size() > O_RECORDS_MAX)
        d.pop_front();
}

// Falls back to the number as text when the hook is not set or gives a null or empty name.
std::string named(const char *(*namer)(int), int v) {
    if (namer) {
        const char *n = namer(v);
        if (n && *n)
            return n;
    }
    return std::to_string(v);
}

} // namespace

void o_records_init(void) {
    try {
        reset(users, true);
        reset(conn_fails, true);
        reset(dev_history, true);
    } catch (...) {
    }
}

void o_records_deinit(void) {
    try {
        reset(users, false);
        reset(conn_fails, false);
        reset(dev_history, false);
    } catch (...) {
    }
}

void o_update_user_record_values(const o_user_record_in_t *in) {
    // The mask test matches when the action shares at least one bit with the unrecorded set.
    if (!in || (in->o_action & kUnrecordedActions))
        return;
    // The API key id wins when both names are given; the user's own record is then left as it was.
    bool by_key = !Q_str_isempty(in->apikey_id);
    std::string key = by_key ? in->apikey_id : str(in->username);
    if (key.empty())
        return;
    try {
        UserRecord r;
        r.name = key;
        r.device = str(in->device);
        r.action = str(in->action);
        r.code = str(in->code);
        r.verbiage = str(in->verbiage);
        r.ttid = str(in->ttid);
        r.o_action = in->o_action;
        r.errcode = in->errcode;
        r.finished = Q_time();
        // The texts are copied above, before the lock, to keep the locked part short.
        std::lock_guard<std::mutex> lock(users.mutex);
        // Checked under the lock: a record that was being built while o_records_deinit ran is
        // dropped instead of landing in the emptied list.
        if (!users.on)
            return;
        auto &map = by_key ? users.data.second : users.data.first;
        auto it = map.find(key);
        if (it == map.end()) {
            map.emplace(key, std::move(r));
        } else {
            // The map key also keeps its first spelling. After "Bob", a transaction by "BOB"
            // replaces the other fields, while the report still shows "Bob".
            r.name = it->second.name; /* the spelling first seen */
            it->second = std::move(r);
        }
    } catch (...) {
    }
}

void o_add_conn_fail(const char *addr, uint16_t port, const char *error, bool device_port) {
    try {
        // Stamped before the lock is taken, so two threads may append in a slightly different
        // order than their times.
        ConnFail r{str(addr), port, str(error), device_port, Q_time()};
        std::lock_guard<std::mutex> lock(conn_fails.mutex);
        if (conn_fails.on)
            push_capped(conn_fails.data, std::move(r));
    } catch (...) {
    }
}

void o_add_ipdevice_history(const char *addr, uint16_t port, int dev_type, const char *serial, bool connect) {
    try {
        DevHistory r{str(addr), port, str(serial), dev_type, connect, Q_time()};
        std::lock_guard<std::mutex> lock(dev_history.mutex);
        if (dev_history.on)
            push_capped(dev_history.data, std::move(r));
    } catch (...) {
    }
}

Q_hash_dict_t *o_sysinfo_stats(void) {
    o_bl_env_t e = ordanel::bl::env();
    Q_hash_dict_t *d = Q_hash_dict_create(8, 75, 0);
    if (!d)
        return nullptr;
    // A hook that is not set counts as 0 here and as "no" in the yes-or-no values below.
    Q_hash_dict_insert_fmt(d, "txn_running", "%zu", e.txn_running ? e.txn_running() : 0);
    Q_hash_dict_insert_fmt(d, "txn_pending", "%zu", e.txn_pending ? e.txn_pending() : 0);
    Q_hash_dict_insert(d, "modify_config_pending",
                       e.modify_config_pending && e.modify_config_pending() ? "yes" : "no");
    Q_hash_dict_insert(d, "shutdown_pending", e.shutdown_pending && e.shutdown_pending() ? "yes" : "no");
    Q_hash_dict_insert_fmt(d, "ip_client_devices", "%zu", e.ip_client_count ? e.ip_client_count() : 0);
    Q_hash_dict_insert(d, "verbiage", "Success");
    return d;
}

char *o_sysinfo_access(void) {
    try {
        // Copies of the records, so that the lock is free again before the errcode_name hook and
        // the CSV work run.
        std::vector<std::pair<bool, UserRecord>> recs;
        {
            std::lock_guard<std::mutex> lock(users.mutex);
            for (const auto &[k, r] : users.data.first)
                recs.emplace_back(false, r);
            for (const auto &[k, r] : users.data.second)
                recs.emplace_back(true, r);
        }
        o_bl_env_t e = ordanel::bl::env();
        std::vector<std::vector<std::string>> rows;
        for (const auto &[by_key, r] : recs) {
            // One of the first two cells is left empty, which tells user rows from API-key rows.
            // The cell order has to match the column names given to csv_of below.
            rows.push_back({by_key ? "" : r.name, by_key ? r.name : "", r.device,
                            ordanel::bl::action_name(r.o_action), r.action, named(e.errcode_name, r.errcode),
                            r.verbiage, r.code, r.ttid, std::to_string(r.finished)});
        }
        return csv_of(rows, {"username", "apikey_id", "device", "o_action", "action", "o_errcode", "verbiage",
                             "code", "ttid", "tran_finish_ts"});
    } catch (...) {
        return nullptr;
    }
}

char *o_sysinfo_connection_fails(void) {
    try {
        std::vector<std::vector<std::string>> rows;
        {
            std::lock_guard<std::mutex> lock(conn_fails.mutex);
            // New records are appended at the back, so walking backwards gives the newest first.
            // No hook is needed for these cells, so the rows are built directly under the lock.
            for (auto it = conn_fails.data.rbegin(); it != conn_fails.data.rend(); ++it)
                rows.push_back({it->addr, std::to_string(it->port), it->error, it->device_port ? "yes" : "",
                                std::to_string(it->at)});
        }
        return csv_of(rows, {"ipaddr", "port", "error", "device_port", "ts"});
    } catch (...) {
        return nullptr;
    }
}

char *o_sysinfo_ipdev_history(void) {
    try {
        std::deque<DevHistory> copy;
        {
            std::lock_guard<std::mutex> lock(dev_history.mutex);
            // The whole deque is copied because naming the device type calls a hook, which should
            // not run under this lock.
            copy = dev_history.data;
        }
        o_bl_env_t e = ordanel::bl::env();
        std::vector<std::vector<std::string>> rows;
        for (auto it = copy.rbegin(); it != copy.rend(); ++it)
            rows.push_back({it->addr, std::to_string(it->port), it->serial,
                            named(e.dev_type_name, it->dev_type), it->connect ? "connect" : "disconnect",
                            std::to_string(it->at)});
        return csv_of(rows, {"ipaddr", "port", "serialnum", "dev_type", "event_type", "ts"});
    } catch (...) {
        return nullptr;
    }
}

uint32_t o_sysinfo_code_from_str(const char *name) {
    return static_cast<uint32_t>(o_parse_code(name, o_txn_sysinfo_action_map));
}

char *o_sysinfo_report_csv(uint32_t code) {
    // Compares the whole code, not single bits, so a combination of reports matches no case unless
    // it equals one of these codes.
    switch (code) {
    case O_SYSINFO_ACCESS:
        return o_sysinfo_access();
    case O_SYSINFO_BLACKLISTED:
        return o_bl_banned_report();
    case O_SYSINFO_BANNED_HISTORY:
        return o_bl_banned_history_report();
    case O_SYSINFO_CONNECTION_FAILS:
        return o_sysinfo_connection_fails();
    case O_SYSINFO_IPCLIENT_HISTORY:
        return o_sysinfo_ipdev_history();
    default:
        return nullptr;
    }
}
