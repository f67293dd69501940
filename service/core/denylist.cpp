/*
 * Counts events per peer address in sliding time windows, bans an address that passes a limit and
 * tells callers whether an address is banned. An event goes through record, which finds or makes
 * the address's entry under bl_mutex, lets a small function choose the kind of ban and hands that
 * to ban; the resulting log lines and the closing of the connection wait in an After until the
 * lock is released. Entries, history, limits and both address lists live in one BlState, which
 * o_bl_init builds and o_bl_deinit drops; without it nothing is counted or refused. Settings are
 * read in o_bl_init alone, so the hooks must be set before it runs.
 */
#include "core/denylist.h"

#include "core/adaptive_mutex.h"
#include "core/denylist_allow.h"
#include "core/denylist_internal.h"
#include "core/logging.h"
#include "core/txn_maps.h"

#include <corlane/clock.h>
#include <corlane/table.h>
#include <corlane/text.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

/* ---- hooks ----------------------------------------------------------------- */

namespace ordanel::bl {
namespace {
/* The hooks are read several times per request and set once at start-up:
 * readers load the current copy without a lock.  A copy that is replaced
 * stays allocated (in `retired`) until the process ends, since a reader may
 * still be copying it; start-up and tests set the hooks a handful of times. */
std::mutex env_mutex; /* writers only */
// Stands in for "no hooks set", so env() always has a record to load and needs no test for NULL.
const o_bl_env_t no_hooks{};
std::atomic<const o_bl_env_t *> env_hooks{&no_hooks};
std::vector<std::unique_ptr<o_bl_env_t>> retired; /* env_mutex */
} // namespace

// Returns a copy, so a caller tests and calls a hook from the same record even if another thread
// swaps the hooks in between. The acquire pairs with the release store in o_bl_set_env and makes
// the new record's fields visible.
o_bl_env_t env() {
    return *env_hooks.load(std::memory_order_acquire);
}

// The line is freed as soon as the hook returns, so a hook that wants to keep the text has to copy
// it.
void log(unsigned tag, int id_type, Q_io_t *conn, const char *fmt, ...) {
    o_bl_env_t e = env();
    if (!e.log)
        return;
    va_list ap;
    va_start(ap, fmt);
    char *line = nullptr;
    int n = vasprintf(&line, fmt, ap);
    va_end(ap);
    // When vasprintf fails the content of line is undefined, so it is neither logged nor freed.
    if (n < 0)
        return;
    e.log(e.arg, tag, id_type, conn, line);
    free(line);
}

// Takes a finished line: a percent sign in it is plain text here, where log would read it as a
// format.
void log_text(unsigned tag, int id_type, Q_io_t *conn, const char *line) {
    o_bl_env_t e = env();
    if (e.log)
        e.log(e.arg, tag, id_type, conn, line);
}

void log_refusal(unsigned tag, int id_type, Q_io_t *conn, const char *peer, const char *reason,
                 const char *line) {
    o_bl_env_t e = env();
    if (e.log_refusal)
        e.log_refusal(e.arg, tag, id_type, conn, peer, reason, line);
    else if (e.log)
        e.log(e.arg, tag, id_type, conn, line);
}

// An absent setting gives nullopt and an empty one gives an empty string, so callers can tell the
// two apart.
std::optional<std::string> setting(const char *dot_name) {
    o_bl_env_t e = env();
    if (!e.setting)
        return std::nullopt;
    const char *v = e.setting(e.arg, dot_name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

std::string action_name(uint64_t action) {
    o_bl_env_t e = env();
    if (e.action_name) {
        const char *name = e.action_name(action);
        if (name && *name)
            return name;
    }
    // Without a name the code is shown in upper-case hex with no padding, so 26 becomes 0x1A.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIX64, action);
    return buf;
}

char *csv_of(const std::vector<std::vector<std::string>> &rows, const std::vector<const char *> &columns) {
    std::unique_ptr<Q_table_t, void (*)(Q_table_t *)> t(Q_table_create(), Q_table_destroy);
    if (!t)
        return nullptr;
    for (const char *c : columns)
        Q_table_add_column(t.get(), c);
    for (const auto &row : rows) {
        size_t r = Q_table_add_row(t.get());
        // A row shorter than the column list leaves its last cells unset, and values beyond the
        // last column are dropped.
        for (size_t i = 0; i < row.size() && i < columns.size(); i++)
            Q_table_set_at(t.get(), r, i, row[i].c_str());
    }
    return Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER);
}

} // namespace ordanel::bl

void o_bl_set_env(const o_bl_env_t *env) {
    using namespace ordanel::bl;
    // Serialises the writers, since growing retired from two threads at once would corrupt it;
    // readers never touch that vector.
    std::lock_guard<std::mutex> lock(env_mutex);
    if (env == nullptr) {
        env_hooks.store(&no_hooks, std::memory_order_release);
        return;
    }
    try {
        // The copy is owned by retired before its address is published. If the allocation throws,
        // the store below is not reached. Growth of the vector moves the pointers only, so records
        // that readers hold stay where they are.
        retired.push_back(std::make_unique<o_bl_env_t>(*env));
        env_hooks.store(retired.back().get(), std::memory_order_release);
    } catch (...) {
        /* Out of memory: the hooks set before stay. */
    }
}

/* ---- module state --------------------------------------------------------- */

namespace {

/* Event times, oldest first.  A vector: an entry is made for every address
 * that connects, and an empty one costs nothing beyond its own bytes (a
 * deque allocates its first block at once). */
using Times = std::vector<int64_t>;

// Times are in seconds here although the settings give minutes. A max value is the highest count
// still allowed, so max_connect 40 lets 40 connections pass within 120 s and the 41st earns a ban.
struct Limits {
    int64_t time_span = 120;
    int64_t time_span_fail = 300;
    int64_t ban_time = 900;
    int64_t ban_extend = 600;
    int64_t max_connect = 40;
    int64_t max_requests = 40;
    int64_t max_failure = 5;
    int64_t max_auth_failure = 5;
    int64_t max_device_failure = 8;
    int64_t max_dev_open_perdevice = 32;
    int64_t max_dev_open_num_devices = 6;
    int64_t max_ping = 2000;
    int64_t max_status = 1200;
    int64_t max_action = 20;
    bool whitelist_log = true;
};

// A ban is running only while banned is set and ban_expiry lies after now: the flag stays set
// after the end has passed until the address is next checked, and ban_text keeps the old reason.
// Code that reads one of the two alone would take an ended ban for a running one.
struct Entry {
    int64_t last_seen = 0;
    Times connects, requests, failures, device_failures;
    std::map<std::string, Times> device_open;
    std::map<uint64_t, Times> actions;
    // Set on each device event before the ban is decided, because reason_text quotes it.
    std::string last_device;
    bool banned = false;
    uint64_t ban_action = 0;
    int ban_reason = 0;
    std::string ban_text;
    int64_t ban_expiry = 0;
};

// Holds its own copies of address and reason, so the history outlives the entry it came from,
// which o_bl_reap may drop.
struct HistoryRecord {
    std::string addr;
    std::string reason;
    int64_t at;
};

/* Entries in ascending address order, so reports come out in a stable
 * order. */
struct BlState {
    Limits lim;
    /* Looked up by a string_view of the address: no copy of the key per
     * counted event once the entry exists. */
    std::map<std::string, Entry, std::less<>> entries;
    std::deque<HistoryRecord> history;
    std::unique_ptr<o_whitelist_t, void (*)(o_whitelist_t *)> allow{nullptr, o_whitelist_destroy};
    // Separate from allow: ban consults the allow list alone, so an address on the health list can
    // still be banned.
    std::unique_ptr<o_whitelist_t, void (*)(o_whitelist_t *)> health{nullptr, o_whitelist_destroy};
};

/* Adaptive: every request counts two events under it, from every loop
 * thread, and holds it only for a look-up and a few list steps. */
ordanel::adaptive_mutex bl_mutex;
// NULL before o_bl_init and after o_bl_deinit; each user takes bl_mutex first and then tests it.
std::unique_ptr<BlState> bl_state;

/* Device names kept per address when the device-count check is off (it then
 * matters only per device). */
constexpr size_t kMaxDevicesPerEntry = 10000;

// Clamps at the ends of the range, since signed overflow is undefined. A huge ban time thus gives
// an expiry at the maximum instead of one in the past.
int64_t sat_add(int64_t a, int64_t b) {
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
        return std::numeric_limits<int64_t>::max();
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b)
        return std::numeric_limits<int64_t>::min();
    return a + b;
}

// The five failure kinds share one list, so they must also share one window: a shorter one for a
// single kind would make expire drop times the others still count.
int64_t window_of(const Limits &lim, int type) {
    switch (type) {
    case O_BL_EVENT_FAILURE:
    case O_BL_EVENT_AUTH_FAILURE:
    case O_BL_EVENT_RESTRICTED_FAILURE:
    case O_BL_EVENT_VALIDATION_FAILURE:
    case O_BL_EVENT_CONN_FAILURE:
        return lim.time_span_fail;
    default:
        return lim.time_span;
    }
}

// Needs the list sorted. A time exactly one window old stays: with now 1000 and a window of 120
// the cut is 880, so 879 goes and 880 is kept.
void expire(Times &t, int64_t now, int64_t window) {
    int64_t cut = sat_add(now, -window);
    t.erase(t.begin(), std::lower_bound(t.begin(), t.end(), cut));
}

/* Appends now, keeping the list sorted even if the clock was set back, and
 * keeps only the newest cap times: a decision "more than limit" needs no
 * more than limit + 1 of them, so a flood cannot grow the list. */
void add_time(Times &t, int64_t now, int64_t cap) {
    t.insert(std::upper_bound(t.begin(), t.end(), now), now);
    // Keeps at least one time in the list; the device-open code calls back() on such lists, which
    // needs them non-empty.
    if (cap < 1)
        cap = 1;
    if (static_cast<uint64_t>(t.size()) > static_cast<uint64_t>(cap))
        t.erase(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(t.size() - static_cast<size_t>(cap)));
}

// One more than the limit is enough to see it passed: limit 40 gives cap 41. The largest value is
// returned as it is, since adding 1 would overflow.
int64_t cap_for(int64_t limit) {
    return limit >= std::numeric_limits<int64_t>::max() ? limit : limit + 1;
}

// A count equal to the limit is still allowed. The limit must not be negative, as the cast would
// turn it into a huge number that is never passed; callers test for more than 0 first.
bool over(const Times &t, int64_t limit) {
    return static_cast<uint64_t>(t.size()) > static_cast<uint64_t>(limit);
}

/* Forgets the times older than the window, counts this one and tells whether
 * the list now holds more than limit. */
bool count_over(Times &t, int64_t now, int64_t window, int64_t cap, int64_t limit) {
    expire(t, now, window);
    add_time(t, now, cap);
    // A ban does not empty the list. Once it holds limit + 1 times, each further event stays over
    // the limit until enough of them have left the window.
    return over(t, limit);
}

/* What must happen once the lock is released. */
struct After {
    struct Line {
        unsigned tag;
        std::string text;
        std::string reason; /* what the peer's line is about */
    };
    // A copy of the entry's key: once the lock is released another thread may erase the entry.
    std::string peer;
    std::vector<Line> lines;
    bool disconnect = false;
};

// Must be called without bl_mutex, since the hooks reach into other modules. The lines go out
// before the connection is closed because the log hook is handed conn too.
void after_run(const After &a, Q_io_t *conn, int id_type) {
    for (const auto &l : a.lines)
        ordanel::bl::log_refusal(l.tag, id_type, conn, a.peer.c_str(), l.reason.c_str(), l.text.c_str());
    if (a.disconnect && conn) {
        o_bl_env_t e = ordanel::bl::env();
        if (e.disconnect)
            e.disconnect(conn);
    }
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Returns an empty string when formatting fails.
std::string fmt(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    char *line = nullptr;
    int n = vasprintf(&line, f, ap);
    va_end(ap);
    if (n < 0)
        return {};
    std::string s(line, static_cast<size_t>(n));
    free(line);
    return s;
}

// Reads last_device and ban_action from the entry, so whoever decides on the ban has to set them
// first. A device failure on 'lane4' gives "LIMIT EXCEEDED (FAILURE DEVICE) 'lane4'".
std::string reason_text(const Entry &e, int type) {
    std::string r = o_bl_reason_to_str(type);
    if ((type == O_BL_EVENT_DEVICE_FAILURE || type == O_BL_EVENT_DEVICE_OPEN_FAILURE) &&
        !e.last_device.empty())
        r += " '" + e.last_device + "'";
    else if (type == O_BL_EVENT_ACTION)
        r += " '" + ordanel::bl::action_name(e.ban_action) + "'";
    return r;
}

/* Bans the entry unless its address is allow listed.  Under bl_mutex. */
bool ban(BlState &s, const std::string &addr, Entry &e, int type, int64_t now, bool disconnect,
         After &after) {
    e.ban_reason = type;
    after.peer = addr;
    std::string reason = reason_text(e, type);
    // Tested before the flag, expiry and history are touched, so an allow-listed address gets at
    // most a log line. Its events go on being counted, and false tells the caller that no ban was
    // made.
    if (o_is_ipaddr_whitelisted(s.allow.get(), addr.c_str())) {
        if (s.lim.whitelist_log)
            after.lines.push_back({O_LOG_WARN,
                                   "(ALERT) " + addr + " is allow listed: Ignoring violation - " + reason,
                                   "allow listed " + reason});
        return false;
    }
    // With the default of 900 s a ban made at 1000 ends at 1900; if refused attempts had already
    // moved the end to 2500, it stays 2500.
    int64_t expiry = sat_add(now, s.lim.ban_time);
    /* A new ban never shortens one that refused attempts already pushed out. */
    if (e.banned && e.ban_expiry > expiry)
        expiry = e.ban_expiry;
    e.banned = true;
    e.ban_expiry = expiry;
    e.ban_text = reason;
    after.lines.push_back({O_LOG_WARN,
                           fmt("(ABORT) Disconnecting %s adding to ban list (expires %lld): %s", addr.c_str(),
                               static_cast<long long>(expiry), reason.c_str()),
                           "ban " + reason});
    // Only notes the wish; after_run closes the connection once the lock is gone.
    after.disconnect = disconnect;
    // A repeated ban of the same address adds another record and leaves the earlier one as it was.
    s.history.push_back({addr, reason, now});
    while (s.history.size() > O_BL_HISTORY_MAX)
        s.history.pop_front();
    return true;
}

// NULL here means "unknown peer", which the functions taking an address answer with false.
const char *peer_of(Q_io_t *conn) {
    if (!conn)
        return nullptr;
    o_bl_env_t e = ordanel::bl::env();
    return e.peer_addr ? e.peer_addr(conn) : nullptr;
}

void read_time(Limits &lim, int64_t Limits::*field, const char *name) {
    auto v = ordanel::bl::setting(name);
    int64_t minutes = 0;
    if (!v || !Q_str_to_int64(v->c_str(), &minutes))
        return;
    // The upper bound keeps the multiplication by 60 from overflowing. A setting of "15" becomes
    // 900 seconds.
    if (minutes < 0 || minutes > std::numeric_limits<int64_t>::max() / 60)
        return;
    lim.*field = minutes * 60;
}

void read_limit(Limits &lim, int64_t Limits::*field, const char *name) {
    auto v = ordanel::bl::setting(name);
    int64_t n = 0;
    if (!v || !Q_str_to_int64(v->c_str(), &n) || n < 0)
        return;
    lim.*field = n;
}

} // namespace

// The texts are literals, so callers must not free them.
const char *o_bl_reason_to_str(int type) {
    switch (type) {
    case O_BL_EVENT_NONE:
        return "LIMIT EXCEEDED (FAILURE)";
    case O_BL_EVENT_CONNECT:
        return "LIMIT EXCEEDED (CONNECT)";
    case O_BL_EVENT_REQUEST:
        return "LIMIT EXCEEDED (REQUEST)";
    case O_BL_EVENT_FAILURE:
        return "LIMIT EXCEEDED (FAILURE)";
    case O_BL_EVENT_AUTH_FAILURE:
        return "LIMIT EXCEEDED (FAILURE AUTHENTICATION)";
    case O_BL_EVENT_DEVICE_FAILURE:
        return "LIMIT EXCEEDED (FAILURE DEVICE)";
    case O_BL_EVENT_DEVICE_OPEN_FAILURE:
        return "LIMIT EXCEEDED (FAILURE DEVICE OPEN)";
    case O_BL_EVENT_RESTRICTED_FAILURE:
        return "LIMIT EXCEEDED (FAILURE RESTRICTED)";
    case O_BL_EVENT_VALIDATION_FAILURE:
        return "LIMIT EXCEEDED (FAILURE VALIDATION)";
    case O_BL_EVENT_CONN_FAILURE:
        return "LIMIT EXCEEDED (FAILURE CONNECTION)";
    case O_BL_EVENT_ACTION:
        return "LIMIT EXCEEDED (ACTION)";
    case O_BL_EVENT_PING:
        return "LIMIT EXCEEDED (PING)";
    case O_BL_EVENT_STATUS:
        return "LIMIT EXCEEDED (STATUS)";
    default:
        return "SECURITY VIOLATION";
    }
}

void o_bl_init(void) {
    try {
        // The new state is filled without the lock, so reading settings and loading lists does not
        // hold up threads that count events.
        auto s = std::make_unique<BlState>();
        Limits &lim = s->lim;
        if (auto v = ordanel::bl::setting("deny_list.allowlist_log"))
            lim.whitelist_log = Q_str_istrue(v->c_str());
        read_time(lim, &Limits::time_span, "deny_list.time_span");
        read_time(lim, &Limits::time_span_fail, "deny_list.time_span_fail");
        read_time(lim, &Limits::ban_time, "deny_list.ban_time");
        read_time(lim, &Limits::ban_extend, "deny_list.ban_extend");
        read_limit(lim, &Limits::max_connect, "deny_list.max_connect");
        read_limit(lim, &Limits::max_requests, "deny_list.max_requests");
        read_limit(lim, &Limits::max_failure, "deny_list.max_failures");
        read_limit(lim, &Limits::max_auth_failure, "deny_list.max_authentication_failures");
        read_limit(lim, &Limits::max_device_failure, "deny_list.max_device_failures");
        read_limit(lim, &Limits::max_dev_open_perdevice, "deny_list.max_device_open_failures_perdevice");
        read_limit(lim, &Limits::max_dev_open_num_devices, "deny_list.max_device_open_failures_num_devices");
        read_limit(lim, &Limits::max_ping, "deny_list.max_ping");
        read_limit(lim, &Limits::max_status, "deny_list.max_status");
        read_limit(lim, &Limits::max_action, "deny_list.max_action");

        s->allow.reset(o_whitelist_create());
        o_load_whitelist(s->allow.get(), "deny_list.allowlist");
        s->health.reset(o_whitelist_create());
        if (auto v = ordanel::bl::setting("deny_list.health_check_list"))
            o_load_whitelist_value(s->health.get(), "deny_list.health_check_list", v->c_str());

        // Until this swap other threads go on using the former state, if there is one; afterwards
        // its entries, bans and history are gone.
        std::lock_guard lock(bl_mutex);
        bl_state = std::move(s);
    } catch (...) {
        /* Without memory the deny list stays off; nothing is refused. */
    }
}

void o_bl_deinit(void) {
    // Declared outside the inner block so that the entries are freed after the lock is released,
    // however many there are.
    std::unique_ptr<BlState> old;
    {
        std::lock_guard lock(bl_mutex);
        old = std::move(bl_state);
    }
}

namespace {

/* Counts one event of addr under the lock: classify(limits, entry, now)
 * returns the kind of ban it earns, or -1.  What the ban brings (log lines,
 * disconnection) runs once the lock is released. */
template <class F> bool record(const char *addr, Q_io_t *conn, int log_id_type, bool disconnect, F classify) {
    // An unknown address is not counted; otherwise all such peers would share one entry and be
    // banned together.
    if (!addr || !*addr)
        return false;
    After after;
    bool banned = false;
    try {
        std::lock_guard lock(bl_mutex);
        if (!bl_state)
            return false;
        BlState &s = *bl_state;
        // Entries are filed under the text addr_key returns, not the address as given. Each
        // look-up has to convert the same way, as o_bl_is_blacklisted_addr and debug_list_size do.
        std::string key_text = ordanel::bl::addr_key(addr);
        auto it = s.entries.find(std::string_view(key_text));
        if (it == s.entries.end())
            it = s.entries.emplace(std::move(key_text), Entry{}).first;
        // Taken from the map, because key_text has been moved from when the entry is new.
        const std::string &key = it->first;
        Entry &e = it->second;
        int64_t now = Q_time();
        // Runs under bl_mutex, so classify must not call anything here that takes the lock again.
        int ban_type = classify(s.lim, e, now);
        e.last_seen = now;
        if (ban_type >= 0)
            banned = ban(s, key, e, ban_type, now, disconnect, after);
    } catch (...) {
        return false;
    }
    after_run(after, conn, log_id_type);
    return banned;
}

} // namespace

bool o_bl_record_event(Q_io_t *conn, int log_id_type, int event_type, uint64_t action, bool disconnect) {
    const char *addr = peer_of(conn);
    return o_bl_record_event_addr(addr, conn, log_id_type, event_type, action, disconnect);
}

bool o_bl_record_event_addr(const char *addr, Q_io_t *conn, int log_id_type, int event_type, uint64_t action,
                            bool disconnect) {
    return record(addr, conn, log_id_type, disconnect, [&](const Limits &lim, Entry &e, int64_t now) {
        int ban_type = -1;
        switch (event_type) {
        case O_BL_EVENT_CONNECT:
            // The limit is tested before the count, so a check switched off with 0 stores no times
            // at all.
            if (lim.max_connect > 0 &&
                count_over(e.connects, now, lim.time_span, cap_for(lim.max_connect), lim.max_connect))
                ban_type = O_BL_EVENT_CONNECT;
            break;
        case O_BL_EVENT_REQUEST:
            if (lim.max_requests > 0 && action != O_ACTION_STATUS &&
                count_over(e.requests, now, lim.time_span, cap_for(lim.max_requests), lim.max_requests))
                ban_type = O_BL_EVENT_REQUEST;
            break;
        // The action code decides, not the event type: a ping event recorded with some other code
        // counts as an ordinary action.
        case O_BL_EVENT_ACTION:
        case O_BL_EVENT_PING:
        case O_BL_EVENT_STATUS: {
            int type = O_BL_EVENT_ACTION;
            int64_t limit = lim.max_action;
            if (action == O_ACTION_STATUS) {
                type = O_BL_EVENT_STATUS;
                limit = lim.max_status;
            } else if (action == O_ACTION_PING) {
                type = O_BL_EVENT_PING;
                limit = lim.max_ping;
            }
            // Each code has its own list. With the default limit of 20, twenty calls each of two
            // different actions pass no limit, and the 21st of either one does.
            if (limit > 0 && count_over(e.actions[action], now, lim.time_span, cap_for(limit), limit)) {
                // Must be set before record calls ban, which puts the action's name into the
                // reason.
                e.ban_action = action;
                ban_type = type;
            }
            break;
        }
        case O_BL_EVENT_FAILURE:
        case O_BL_EVENT_AUTH_FAILURE:
        case O_BL_EVENT_RESTRICTED_FAILURE:
        case O_BL_EVENT_VALIDATION_FAILURE:
        case O_BL_EVENT_CONN_FAILURE: {
            // The kind of the newest failure picks the limit for the whole list. With max_failures
            // 10 and max_authentication_failures 5, five malformed requests and then one wrong
            // password make 6, which bans as an authentication failure, while a sixth malformed
            // request would not. A kind whose limit is 0 is not added to the list and so does not
            // count towards the others.
            int64_t limit = event_type == O_BL_EVENT_AUTH_FAILURE ? lim.max_auth_failure : lim.max_failure;
            /* One list for every kind of failure: keep enough for the
             * larger of the two limits. */
            if (limit > 0 && count_over(e.failures, now, window_of(lim, event_type),
                                        cap_for(std::max(lim.max_failure, lim.max_auth_failure)), limit))
                ban_type = event_type;
            break;
        }
        default:
            break;
        }
        return ban_type;
    });
}

bool o_bl_record_event_device(Q_io_t *conn, const char *device, bool open_failure) {
    const char *addr = peer_of(conn);
    return o_bl_record_event_device_addr(addr, conn, device, open_failure);
}

bool o_bl_record_event_device_addr(const char *addr, Q_io_t *conn, const char *device, bool open_failure) {
    return record(addr, conn, O_LOGID_CONN, true, [&](const Limits &lim, Entry &e, int64_t now) {
        // A NULL name becomes "", so failures without a device name are counted together as one
        // device.
        std::string name = device ? device : "";
        e.last_device = name;
        int ban_type = -1;

        if (!open_failure) {
            // Plain device failures go into one list whatever the device; only open failures are
            // kept per device.
            if (lim.max_device_failure > 0 &&
                count_over(e.device_failures, now, lim.time_span, cap_for(lim.max_device_failure),
                           lim.max_device_failure))
                ban_type = O_BL_EVENT_DEVICE_FAILURE;
        } else {
            // Devices whose failures have all left the window go first, so that the size of the
            // map is the number of devices with recent failures.
            for (auto it = e.device_open.begin(); it != e.device_open.end();) {
                expire(it->second, now, lim.time_span);
                it = it->second.empty() ? e.device_open.erase(it) : std::next(it);
            }
            int64_t per = lim.max_dev_open_perdevice;
            int64_t num = lim.max_dev_open_num_devices;
            Times &t = e.device_open[name];
            // With the per-device check off a single time is kept, which still tells when the
            // device last failed.
            add_time(t, now, per > 0 ? cap_for(per) : 1);
            /* Enough devices to answer "more than num": those seen most
             * recently, which are the last to expire. */
            size_t keep = num > 0 ? static_cast<size_t>(cap_for(num)) : kMaxDevicesPerEntry;
            while (e.device_open.size() > keep) {
                auto oldest = e.device_open.end();
                for (auto it = e.device_open.begin(); it != e.device_open.end(); ++it) {
                    // The device just recorded must stay, because t refers to its list and is read
                    // again after the loop.
                    if (it->first == name)
                        continue;
                    // back() is the newest time of a list. No list is empty here: the loop above
                    // removed the empty ones and add_time leaves at least one time.
                    if (oldest == e.device_open.end() || it->second.back() < oldest->second.back())
                        oldest = it;
                }
                if (oldest == e.device_open.end())
                    break;
                e.device_open.erase(oldest);
            }
            // With the defaults the 33rd open failure of one device, or a failure on a 7th device,
            // within 120 s earns the ban.
            if ((per > 0 && over(t, per)) ||
                (num > 0 && static_cast<uint64_t>(e.device_open.size()) > static_cast<uint64_t>(num)))
                ban_type = O_BL_EVENT_DEVICE_OPEN_FAILURE;
        }

        return ban_type;
    });
}

bool o_bl_is_blacklisted(Q_io_t *conn, int log_id_type) {
    const char *addr = peer_of(conn);
    return o_bl_is_blacklisted_addr(addr, conn, log_id_type);
}

// Not a plain query: a true answer lengthens the ban, so it should be asked once per connection
// attempt and not merely to display the state.
bool o_bl_is_blacklisted_addr(const char *addr, Q_io_t *conn, int log_id_type) {
    if (!addr || !*addr)
        return false;
    int64_t expiry = 0;
    std::string key;
    try {
        key = ordanel::bl::addr_key(addr);
        std::lock_guard lock(bl_mutex);
        if (!bl_state)
            return false;
        // Makes an entry for an address not seen before, and the refreshed last_seen keeps it from
        // being reaped soon.
        Entry &e = bl_state->entries[key];
        int64_t now = Q_time();
        e.last_seen = now;
        if (!e.banned)
            return false;
        // A ban whose end equals now is already over. Only the flag is cleared; event times still
        // within their window count towards the next ban.
        if (e.ban_expiry <= now) {
            e.banned = false;
            return false;
        }
        // The extension is added to the end of the ban, not to now. With the default of 600 s a
        // ban ending at 1900 ends at 3100 after two refused attempts.
        e.ban_expiry = sat_add(e.ban_expiry, bl_state->lim.ban_extend);
        expiry = e.ban_expiry;
    } catch (...) {
        return false;
    }
    std::string line = fmt("(ABORT) %s is banned (expires %lld): Refusing connection", key.c_str(),
                           static_cast<long long>(expiry));
    ordanel::bl::log_refusal(O_LOG_CONN, log_id_type, conn, key.c_str(), "banned", line.c_str());
    return true;
}

void o_bl_reap(void) {
    std::lock_guard lock(bl_mutex);
    if (!bl_state)
        return;
    int64_t now = Q_time();
    // The longer window decides, since an entry holds lists of both kinds. With the defaults and
    // now at 10000, entries last seen at 9700 or earlier go.
    int64_t cut = sat_add(now, -std::max(bl_state->lim.time_span, bl_state->lim.time_span_fail));
    auto &m = bl_state->entries;
    for (auto it = m.begin(); it != m.end();) {
        const Entry &e = it->second;
        // Tests the expiry as well, because the flag of an ended ban stays set when the address
        // never comes back; by the flag alone such an entry would stay for good.
        bool held = e.banned && e.ban_expiry > now;
        it = (!held && e.last_seen <= cut) ? m.erase(it) : std::next(it);
    }
}

size_t o_bl_entry_count(void) {
    std::lock_guard lock(bl_mutex);
    return bl_state ? bl_state->entries.size() : 0;
}

// Reports the stored size without expiring old times, so it can include times that have left the
// window. It looks the address up without making an entry. For open failures it counts devices,
// not times, and for the action types it adds up the lists of all codes.
size_t ordanel::bl::debug_list_size(const char *addr, int event_type) {
    std::lock_guard lock(bl_mutex);
    if (!bl_state || !addr)
        return 0;
    auto it = bl_state->entries.find(ordanel::bl::addr_key(addr));
    if (it == bl_state->entries.end())
        return 0;
    const Entry &e = it->second;
    switch (event_type) {
    case O_BL_EVENT_CONNECT:
        return e.connects.size();
    case O_BL_EVENT_REQUEST:
        return e.requests.size();
    case O_BL_EVENT_DEVICE_FAILURE:
        return e.device_failures.size();
    case O_BL_EVENT_DEVICE_OPEN_FAILURE:
        return e.device_open.size();
    case O_BL_EVENT_ACTION:
    case O_BL_EVENT_PING:
    case O_BL_EVENT_STATUS: {
        size_t n = 0;
        for (const auto &[code, t] : e.actions)
            n += t.size();
        return n;
    }
    default:
        return e.failures.size();
    }
}

bool o_bl_is_health_check_addr(const char *addr) {
    std::lock_guard lock(bl_mutex);
    // The lock is held during the match because o_bl_init and o_bl_deinit free the list.
    return bl_state && o_is_ipaddr_whitelisted(bl_state->health.get(), addr);
}

bool o_bl_is_allowlisted_addr(const char *addr) {
    std::lock_guard lock(bl_mutex);
    return bl_state && o_is_ipaddr_whitelisted(bl_state->allow.get(), addr);
}

bool o_bl_devipserver_record_event_cb(Q_io_t *conn, int event) {
    // Other events still pass through record as O_BL_EVENT_NONE: they make or refresh the entry
    // but cannot ban.
    int type = event == 1 ? O_BL_EVENT_CONNECT : event == 2 ? O_BL_EVENT_FAILURE : O_BL_EVENT_NONE;
    return o_bl_record_event(conn, O_LOGID_DS_CONN, type, 0, false);
}

bool o_bl_devipserver_is_bl_cb(Q_io_t *conn) {
    return o_bl_is_blacklisted(conn, O_LOGID_DS_CONN);
}

/* ---- reports -------------------------------------------------------------- */

namespace {

using ordanel::bl::csv_of;

std::string num(long long v) {
    return std::to_string(v);
}

} // namespace

char *o_bl_banned_report(void) {
    try {
        std::vector<std::vector<std::string>> rows;
        {
            // Rows are copied under the lock and the CSV is built after it is released, so a long
            // report does not hold up the counting.
            std::lock_guard lock(bl_mutex);
            if (bl_state) {
                int64_t now = Q_time();
                for (const auto &[addr, e] : bl_state->entries) {
                    // Leaves out bans that have ended but whose flag has not been cleared yet.
                    if (e.banned && e.ban_expiry > now)
                        rows.push_back({addr, e.ban_text, num(e.ban_expiry)});
                }
            }
        }
        return csv_of(rows, {"ipaddr", "ban_event", "expire_ts"});
    } catch (...) {
        return nullptr;
    }
}

// Lists past bans too, including those of addresses whose entries are gone. With the module closed
// the result is the header row alone, while NULL means the report could not be built.
char *o_bl_banned_history_report(void) {
    try {
        std::vector<std::vector<std::string>> rows;
        {
            std::lock_guard lock(bl_mutex);
            if (bl_state) {
                for (const auto &h : bl_state->history)
                    rows.push_back({h.addr, h.reason, num(h.at)});
            }
        }
        return csv_of(rows, {"ipaddr", "ban_event", "banned_ts"});
    } catch (...) {
        return nullptr;
    }
}
