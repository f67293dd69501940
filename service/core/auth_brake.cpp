/* The brake on password guessing (see the header). */
#include "core/auth_brake.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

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
};
using Table = std::unordered_map<std::string, Node>;

struct State {
    std::mutex mu;
    Table table;
    Order order;
};

State &st() {
    static State s;
    return s;
}

std::string bounded(const std::string &source) {
    return source.size() <= O_AUTH_BRAKE_SOURCE_MAX ? source : source.substr(0, O_AUTH_BRAKE_SOURCE_MAX);
}

void age(Rec &r, int64_t now) {
    if (r.fails > 0 && now - r.last_fail > kForgetMs) {
        r.fails = 0;
        r.next_ok = 0;
    }
    if (r.fails == 0 && r.out > 0 && now - r.last_start > kLostMs) {
        r.out = 0;
    }
}

bool empty(const Rec &r) {
    return r.fails == 0 && r.out == 0;
}

void drop(State &s, Table::iterator it) {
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

// A new record of key; NULL when the table is full of sources with checks
// out (the source then goes uncounted rather than held).
Rec *make(State &s, const std::string &key, int64_t now) {
    for (int i = 0; s.table.size() >= O_AUTH_BRAKE_MAX_SOURCES && i < kEvictTries && !s.order.empty(); i++) {
        Table::iterator oldest = s.table.find(*s.order.front());
        age(oldest->second.r, now);
        if (oldest->second.r.out == 0) {
            drop(s, oldest);
        } else {
            s.order.splice(s.order.end(), s.order, s.order.begin());
        }
    }
    if (s.table.size() >= O_AUTH_BRAKE_MAX_SOURCES) {
        return nullptr;
    }
    auto it = s.table.emplace(key, Node{}).first;
    it->second.pos = s.order.insert(s.order.end(), &it->first);
    return &it->second.r;
}

// The next check waits as if those out failed, from the last start.
void hold_after(Rec &r) {
    if (r.fails > 0) {
        r.next_ok = std::max(r.next_ok, r.last_start + o_auth_brake_delay_ms(r.fails + r.out));
    }
}

} // namespace

int64_t o_auth_brake_delay_ms(int failures) {
    if (failures <= 0) {
        return 0;
    }
    int shift = std::min(failures - 1, 20);
    return std::min(kMaxDelayMs, kFirstDelayMs << shift);
}

int64_t o_auth_brake_admit(const std::string &source, int64_t now_ms) {
    if (source.empty()) {
        return 0;
    }
    std::string key = bounded(source);
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    Rec *r = find(s, key, now_ms);
    if (r == nullptr) {
        r = make(s, key, now_ms);
        if (r == nullptr) {
            return 0;
        }
    }
    if (r->fails == 0) {
        if (r->out >= kFreeChecks) {
            return kRetryMs;
        }
    } else if (r->next_ok > now_ms) {
        return r->next_ok - now_ms;
    }
    r->out++;
    r->last_start = now_ms;
    hold_after(*r);
    return 0;
}

void o_auth_brake_done(const std::string &source, int outcome, int64_t now_ms) {
    if (source.empty()) {
        return;
    }
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.table.find(bounded(source));
    if (it == s.table.end()) {
        return;
    }
    Rec &r = it->second.r;
    age(r, now_ms);
    if (r.out > 0) {
        r.out--;
    }
    switch (outcome) {
    case O_AUTH_PASSED:
    case O_AUTH_NOT_MADE:
        // The wait this check set goes: the check was held by the
        // failures before it already.
        r.next_ok = std::min(r.next_ok, now_ms);
        break;
    default:
        r.fails++;
        r.last_fail = now_ms;
        hold_after(r);
        break;
    }
    if (empty(r)) {
        drop(s, it);
    }
}

size_t o_auth_brake_sources(void) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.table.size();
}

void o_auth_brake_reset(void) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.order.clear();
    s.table.clear();
}
