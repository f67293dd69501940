/* The admission of password checks (see the header). */
#include "core/auth_brake.h"

#include "core/known_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr int64_t kFirstDelayMs = 1000;
constexpr int64_t kMaxDelayMs = 30000;
// Failures are forgotten this long after the last one.
constexpr int64_t kForgetMs = 15 * 60 * 1000;
// Checks a source without failures may have out at once.
constexpr int kFreeChecks = 4;
// How soon a source at its free checks asks again.
constexpr int64_t kRetryMs = 100;
// Checks out of a source without failures are taken as lost (never told
// their end) this long after the last one started: no answer is waited for
// that long.
constexpr int64_t kLostMs = 10 * 60 * 1000;
// Places looked at from the least recently touched end for one to give up.
constexpr int kEvictTries = 64;

struct Rec {
    int32_t fails = 0;
    int32_t out = 0;
    // Of those out, the ones drawn on the service-wide budget.
    int32_t budget_out = 0;
    int64_t last_fail = 0;
    int64_t last_start = 0;
    int64_t next_ok = 0;
};

// The keys in the table, least recently touched first: pointers to the
// table's own keys (a rehash moves no element, but it does invalidate
// iterators).
using Order = std::list<const std::string *>;

struct Node {
    Rec r;
    Order::iterator pos;
    // Made for a known host: outside the bound of the others.
    bool known = false;
};
using Table = std::unordered_map<std::string, Node>;

std::string known_group(const std::string &host);

int64_t wall_s(void) {
    return static_cast<int64_t>(time(nullptr));
}

struct State {
    std::mutex mu;
    Table table;
    Order order;
    size_t unknown_places = 0;
    // What the table cannot hold.
    Rec overflow;

    KnownList known{O_AUTH_KNOWN_MAX, O_AUTH_KNOWN_PER_GROUP, O_AUTH_KNOWN_STALE_S, known_group};
    int64_t (*clock_s)(void) = wall_s;
    // The lanes the settings name: known whatever passed.
    std::unordered_set<std::string> named;
    o_auth_known_store_fn store = nullptr;

    int burst = O_AUTH_BUDGET_BURST;
    int64_t every_ms = O_AUTH_BUDGET_EVERY_MS;
    bool budget_started = false;
    int budget = 0;
    int64_t budget_since = 0;
};

State &st() {
    static State s;
    return s;
}

std::string bounded(const std::string &source) {
    return source.size() <= O_AUTH_BRAKE_SOURCE_MAX ? source : source.substr(0, O_AUTH_BRAKE_SOURCE_MAX);
}

/* ---- source keys ---- */

// An address text read: IPv4 (an IPv4-mapped IPv6 address included) or
// IPv6 with its zone.  False for a text that is no address.
struct Addr {
    bool v4 = false;
    in_addr a4{};
    in6_addr a6{};
    std::string zone;
};

bool parse(std::string text, Addr *out) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    size_t pct = text.find('%');
    if (pct != std::string::npos) {
        out->zone = text.substr(pct + 1);
        text.resize(pct);
    }
    if (inet_pton(AF_INET, text.c_str(), &out->a4) == 1) {
        out->v4 = true;
        out->zone.clear();
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &out->a6) != 1) {
        return false;
    }
    if (IN6_IS_ADDR_V4MAPPED(&out->a6)) {
        out->v4 = true;
        memcpy(&out->a4, out->a6.s6_addr + 12, 4);
        out->zone.clear();
        return true;
    }
    // A zone names the link of a link-local address; on another it adds
    // nothing a peer could not vary.
    if (!IN6_IS_ADDR_LINKLOCAL(&out->a6)) {
        out->zone.clear();
    }
    // Interface names are short; a longer zone is cut to the bound.
    if (out->zone.size() > 16) {
        out->zone.resize(16);
    }
    return true;
}

std::string key_of(const std::string &addr, bool whole) {
    Addr a;
    if (!parse(addr, &a)) {
        return bounded("address " + addr);
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (a.v4) {
        inet_ntop(AF_INET, &a.a4, text, sizeof text);
        return std::string("address ") + text;
    }
    if (!whole) {
        memset(a.a6.s6_addr + 8, 0, 8);
    }
    inet_ntop(AF_INET6, &a.a6, text, sizeof text);
    std::string key = std::string("address ") + text + (whole ? "" : "/64");
    if (!a.zone.empty()) {
        key += "%" + a.zone;
    }
    return key;
}

// What one outsider can fill with hosts of his own: an IPv4 /24 (loopback
// whole: every account of this machine reaches all of it), an IPv6 /64 (a
// link-local one on its link), one account.  A terminal's is its address's.
std::string known_group(const std::string &host) {
    static const std::string terminal = "terminal ", address = "address ";
    if (host.compare(0, terminal.size(), terminal) == 0) {
        return terminal + known_group(host.substr(terminal.size()));
    }
    if (host.compare(0, address.size(), address) != 0) {
        return host;
    }
    Addr a;
    if (!parse(host.substr(address.size()), &a)) {
        return host;
    }
    if (!a.v4) {
        return key_of(host.substr(address.size()), false);
    }
    uint32_t ip = ntohl(a.a4.s_addr);
    bool loopback = (ip >> 24) == 127;
    in_addr net{};
    net.s_addr = htonl(ip & (loopback ? 0xFF000000u : 0xFFFFFF00u));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &net, text, sizeof text);
    return address + text + (loopback ? "/8" : "/24");
}

/* ---- the table ---- */

void age(Rec &r, int64_t now) {
    if (r.fails > 0 && now - r.last_fail > kForgetMs) {
        r.fails = 0;
        r.next_ok = 0;
    }
    if (r.fails == 0 && r.out > 0 && now - r.last_start > kLostMs) {
        r.out = 0;
        r.budget_out = 0;
    }
}

bool empty(const Rec &r) {
    return r.fails == 0 && r.out == 0;
}

void drop(State &s, Table::iterator it) {
    if (!it->second.known) {
        s.unknown_places--;
    }
    s.order.erase(it->second.pos);
    s.table.erase(it);
}

// The record of key, touched; NULL when it has none.
Rec *find(State &s, const std::string &key, int64_t now) {
    auto it = s.table.find(key);
    if (it == s.table.end()) {
        return nullptr;
    }
    s.order.splice(s.order.end(), s.order, it->second.pos);
    age(it->second.r, now);
    return &it->second.r;
}

// A new record of key; the overflow record when the table is full of
// sources with something left to count.
Rec *make(State &s, const std::string &key, bool known, int64_t now) {
    for (int i = 0;
         !known && s.unknown_places >= O_AUTH_BRAKE_MAX_SOURCES && i < kEvictTries && !s.order.empty(); i++) {
        Table::iterator oldest = s.table.find(*s.order.front());
        age(oldest->second.r, now);
        if (empty(oldest->second.r)) {
            drop(s, oldest);
        } else {
            s.order.splice(s.order.end(), s.order, s.order.begin());
        }
    }
    if (!known && s.unknown_places >= O_AUTH_BRAKE_MAX_SOURCES) {
        age(s.overflow, now);
        return &s.overflow;
    }
    auto it = s.table.emplace(key, Node{}).first;
    it->second.pos = s.order.insert(s.order.end(), &it->first);
    it->second.known = known;
    if (!known) {
        s.unknown_places++;
    }
    return &it->second.r;
}

// The next check waits as if those out failed, from the last start.
void hold_after(Rec &r) {
    if (r.fails > 0) {
        r.next_ok = std::max(r.next_ok, r.last_start + o_auth_brake_delay_ms(r.fails + r.out));
    }
}

/* ---- the service-wide budget ---- */

void refill(State &s, int64_t now) {
    if (!s.budget_started || s.budget >= s.burst) {
        s.budget_started = true;
        s.budget = std::max(s.budget, s.burst);
        s.budget_since = now;
        return;
    }
    int64_t n = (now - s.budget_since) / s.every_ms;
    if (n > 0) {
        s.budget = static_cast<int>(std::min<int64_t>(s.burst, s.budget + n));
        s.budget_since = s.budget >= s.burst ? now : s.budget_since + n * s.every_ms;
    }
}

void give_back(State &s) {
    s.budget = std::min(s.burst, s.budget + 1);
}

/* ---- known hosts ---- */

bool is_known(const State &s, const std::string &host) {
    return s.known.contains(host) || s.named.count(host) != 0;
}

// host passed now: true when it was not known before (the hosts of its
// group it displaced go to *forgotten).  A named lane needs no place.
bool remember(State &s, const std::string &host, std::vector<std::string> *forgotten) {
    return s.named.count(host) == 0 && s.known.note(host, s.clock_s(), forgotten);
}

} // namespace

std::string o_auth_source_key(const std::string &addr) {
    return key_of(addr, false);
}

std::string o_auth_host_key(const std::string &addr) {
    return key_of(addr, true);
}

std::string o_auth_account_key(uint32_t uid) {
    return "account " + std::to_string(uid);
}

bool o_auth_known(const std::string &host) {
    if (host.empty()) {
        return false;
    }
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    return is_known(s, bounded(host));
}

bool o_auth_known_address(const std::string &addr) {
    return o_auth_known(o_auth_host_key(addr));
}

bool o_auth_known_account(uint32_t uid) {
    return o_auth_known(o_auth_account_key(uid));
}

bool o_auth_known_terminal(const std::string &addr) {
    return o_auth_known("terminal " + o_auth_host_key(addr));
}

void o_auth_known_load(const std::vector<std::string> &hosts) {
    const int64_t now = st().clock_s();
    std::vector<std::pair<std::string, int64_t>> timed;
    timed.reserve(hosts.size());
    for (const std::string &h : hosts) {
        timed.emplace_back(h, now);
    }
    o_auth_known_load(timed);
}

void o_auth_known_load(const std::vector<std::pair<std::string, int64_t>> &hosts) {
    State &s = st();
    std::vector<std::pair<std::string, int64_t>> keys;
    keys.reserve(hosts.size());
    for (const auto &[h, passed_s] : hosts) {
        keys.emplace_back(bounded(h), passed_s);
    }
    std::lock_guard<std::mutex> lk(s.mu);
    s.known.load(keys);
}

std::string o_auth_known_group(const std::string &host) {
    return known_group(host);
}

std::vector<std::string> o_auth_known_set_lanes(const std::string &value) {
    std::unordered_set<std::string> named;
    std::vector<std::string> refused;
    size_t at = 0;
    while (at < value.size()) {
        size_t end = value.find_first_of(",; \t", at);
        if (end == std::string::npos) {
            end = value.size();
        }
        std::string word = value.substr(at, end - at);
        at = end + 1;
        if (word.empty()) {
            continue;
        }
        Addr a;
        // One host each: a range would make every host in it known.
        if (word.find('/') != std::string::npos || !parse(word, &a)) {
            refused.push_back(word);
            continue;
        }
        named.insert(o_auth_host_key(word));
    }
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.named = std::move(named);
    return refused;
}

void o_auth_known_set_store(o_auth_known_store_fn store) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.store = store;
}

void o_auth_known_set_clock(int64_t (*now_s)(void)) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.clock_s = now_s != nullptr ? now_s : wall_s;
}

size_t o_auth_known_count(void) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.known.size();
}

int64_t o_auth_brake_delay_ms(int failures) {
    if (failures <= 0) {
        return 0;
    }
    int shift = std::min(failures - 1, 20);
    return std::min(kMaxDelayMs, kFirstDelayMs << shift);
}

int64_t o_auth_brake_admit(const std::string &source, int64_t now_ms, o_auth_admit_t *how) {
    if (how != nullptr) {
        *how = o_auth_admit_t{};
    }
    if (source.empty()) {
        return 0;
    }
    std::string key = bounded(source);
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    bool known = is_known(s, key);
    Rec *r = find(s, key, now_ms);
    if (r == nullptr) {
        r = make(s, key, known, now_ms);
    }
    int64_t wait = 0;
    if (r->fails == 0) {
        if (r->out >= kFreeChecks) {
            wait = kRetryMs;
        }
    } else if (r->next_ok > now_ms) {
        wait = r->next_ok - now_ms;
    }
    if (wait == 0 && !known) {
        refill(s, now_ms);
        if (s.budget <= 0) {
            wait = std::max<int64_t>(1, s.budget_since + s.every_ms - now_ms);
            if (how != nullptr) {
                how->budget = true;
            }
        }
    }
    if (wait > 0) {
        if (r != &s.overflow && empty(*r)) {
            drop(s, s.table.find(key));
        }
        return wait;
    }
    if (!known) {
        s.budget--;
        r->budget_out++;
    }
    r->out++;
    r->last_start = now_ms;
    hold_after(*r);
    if (how != nullptr) {
        how->charged = r == &s.overflow ? std::string(O_AUTH_OVERFLOW_SOURCE) : key;
    }
    return 0;
}

void o_auth_brake_done(const std::string &source, int outcome, int64_t now_ms, const std::string &host) {
    if (source.empty()) {
        return;
    }
    std::string key = bounded(source);
    State &s = st();
    const bool overflow = key == O_AUTH_OVERFLOW_SOURCE;
    o_auth_known_store_fn store = nullptr;
    std::vector<std::string> forgotten;
    std::string passed;
    if (outcome == O_AUTH_PASSED && (!host.empty() || !overflow)) {
        passed = bounded(host.empty() ? key : host);
    }
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // Settled where it was charged: a source that found a place of its
        // own since does not take its overflow checks with it.
        auto it = overflow ? s.table.end() : s.table.find(key);
        Rec *r = overflow ? &s.overflow : it != s.table.end() ? &it->second.r : nullptr;
        if (r != nullptr) {
            age(*r, now_ms);
            if (r->out > 0) {
                r->out--;
            }
            if (r->budget_out > 0) {
                r->budget_out--;
                if (outcome == O_AUTH_PASSED || outcome == O_AUTH_NOT_MADE) {
                    give_back(s);
                }
            }
            switch (outcome) {
            case O_AUTH_PASSED:
            case O_AUTH_NOT_MADE:
                // The wait this check set goes: the check was held by the
                // failures before it already.
                r->next_ok = std::min(r->next_ok, now_ms);
                break;
            default:
                r->fails++;
                r->last_fail = now_ms;
                hold_after(*r);
                break;
            }
            if (r != &s.overflow && empty(*r)) {
                drop(s, it);
            }
        }
        if (!passed.empty() && remember(s, passed, &forgotten)) {
            store = s.store;
        }
    }
    if (store != nullptr) {
        store(passed, forgotten);
    }
}

size_t o_auth_brake_sources(void) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.table.size();
}

void o_auth_brake_set_budget(int burst, int64_t every_ms) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.burst = std::max(1, burst);
    s.every_ms = std::max<int64_t>(1, every_ms);
    s.budget_started = false;
    s.budget = 0;
}

void o_auth_brake_reset(void) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.order.clear();
    s.table.clear();
    s.unknown_places = 0;
    s.overflow = Rec{};
    s.known.clear();
    s.named.clear();
    s.clock_s = wall_s;
    s.burst = O_AUTH_BUDGET_BURST;
    s.every_ms = O_AUTH_BUDGET_EVERY_MS;
    s.budget_started = false;
    s.budget = 0;
}
