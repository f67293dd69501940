/* The brake on password guessing (see the header). */
#include "core/auth_brake.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace {

constexpr int64_t kFirstDelayMs = 1000;
constexpr int64_t kMaxDelayMs = 30000;
// Failures are forgotten this long after the last one.
constexpr int64_t kForgetMs = 15 * 60 * 1000;
// Checks a peer without failures may have out at once, and how long one
// counts as out when its end is never told (an answer is waited for 10 s at
// most).
constexpr size_t kFreeChecks = 8;
constexpr int64_t kOutMs = 20000;
// How soon a peer at its free checks asks again.
constexpr int64_t kRetryMs = 100;
// Records kept per kind; past it the ones with nothing to remember go, and
// a new name is not recorded while the table stays full.
constexpr size_t kMaxRecords = 100000;

struct Rec {
    int fails = 0;
    int64_t last_fail = 0;
    int64_t next_ok = 0;
    std::deque<int64_t> out;
};

using Table = std::unordered_map<std::string, Rec>;

struct State {
    std::mutex mu;
    Table peers;
    Table names;
};

State &st() {
    static State s;
    return s;
}

void age(Rec &r, int64_t now) {
    if (r.fails > 0 && now - r.last_fail > kForgetMs) {
        r.fails = 0;
        r.next_ok = 0;
    }
    while (!r.out.empty() && now - r.out.front() > kOutMs) {
        r.out.pop_front();
    }
}

bool idle(const Rec &r) {
    return r.fails == 0 && r.out.empty();
}

// The record of key, made when missing and there is room; NULL otherwise.
Rec *find(Table &t, const std::string &key, int64_t now, bool make) {
    auto it = t.find(key);
    if (it != t.end()) {
        age(it->second, now);
        return &it->second;
    }
    if (!make) {
        return nullptr;
    }
    if (t.size() >= kMaxRecords) {
        for (auto i = t.begin(); i != t.end();) {
            age(i->second, now);
            i = idle(i->second) ? t.erase(i) : std::next(i);
        }
        if (t.size() >= kMaxRecords) {
            return nullptr;
        }
    }
    return &t[key];
}

int64_t wait_of(const Rec &r, int64_t now) {
    if (r.fails == 0) {
        return r.out.size() < kFreeChecks ? 0 : kRetryMs;
    }
    return r.next_ok > now ? r.next_ok - now : 0;
}

// A name's checks out are not counted (only its wait holds peers).
void take(Rec &r, int64_t now, bool count) {
    if (count) {
        r.out.push_back(now);
    }
    if (r.fails > 0) {
        // Held as if it failed until its answer says otherwise: checks sent
        // together do not all pass the wait at once.
        r.next_ok = now + o_auth_brake_delay_ms(r.fails);
    }
}

void finish(Rec &r, int outcome, int64_t now, bool count) {
    if (count && !r.out.empty()) {
        r.out.pop_front();
    }
    if (outcome == O_AUTH_FAILED) {
        r.fails++;
        r.last_fail = now;
        r.next_ok = now + o_auth_brake_delay_ms(r.fails);
    } else if (r.fails > 0) {
        r.next_ok = std::min(r.next_ok, now);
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

int64_t o_auth_brake_admit(const std::string &peer, const std::string &name, int64_t now_ms,
                           bool *name_held) {
    *name_held = false;
    if (peer.empty()) {
        return 0;
    }
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    Rec *p = find(s.peers, peer, now_ms, true);
    if (p == nullptr) {
        return kRetryMs;
    }
    // The name's wait holds only a peer that failed itself.
    Rec *n = p->fails > 0 && !name.empty() ? find(s.names, name, now_ms, false) : nullptr;
    int64_t wait = wait_of(*p, now_ms);
    if (n != nullptr && n->fails > 0) {
        wait = std::max(wait, wait_of(*n, now_ms));
    } else {
        n = nullptr;
    }
    if (wait > 0) {
        return wait;
    }
    take(*p, now_ms, true);
    if (n != nullptr) {
        take(*n, now_ms, false);
        *name_held = true;
    }
    return 0;
}

void o_auth_brake_done(const std::string &peer, const std::string &name, bool name_held, int outcome,
                       int64_t now_ms) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!peer.empty()) {
        if (Rec *p = find(s.peers, peer, now_ms, outcome == O_AUTH_FAILED)) {
            finish(*p, outcome, now_ms, true);
        }
    }
    // A check the name's wait did not hold releases nothing of it: the
    // merchant's clerk passing elsewhere does not open the way for guesses.
    if (!name.empty() && (name_held || outcome == O_AUTH_FAILED)) {
        if (Rec *n = find(s.names, name, now_ms, outcome == O_AUTH_FAILED)) {
            finish(*n, outcome, now_ms, false);
        }
    }
}

void o_auth_brake_reset(void) {
    State &s = st();
    std::lock_guard<std::mutex> lk(s.mu);
    s.peers.clear();
    s.names.clear();
}
