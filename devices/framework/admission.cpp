// Admission: who may hold a place on a port that takes connections, and how
// many requests a peer may have in flight.  The ports (the service's request
// port, the device server) ask it on each accept and close what it names;
// it knows no socket.
//
// Choices made here:
//   - Places are counted in four pools at once: all of them (the limit), those
//     of peers other than the operator (the limit less the operator's
//     reserve), those of peers not known (less the lanes' reserve too), and
//     each peer's own (its share).  A connection takes a place in every pool
//     it counts in, or none.
//   - When a pool a new connection needs is full, the peers not known make
//     way: the one holding most gives up its connection idle the longest, if
//     it holds more than the newcomer's peer (so a new address always finds
//     a place, and no peer is ever pushed below another).  A known peer, or
//     the operator, may take such a place from any peer not known.  A peer
//     at its own share never makes another peer make way.
//   - A connection made to make way gives its place up at once (the caller
//     closes it later); its record stays until the caller's leave.
//   - Requests in flight: one counter per peer that its connections share, so
//     the bound is the peer's whatever its number of connections.  A
//     connection that finds its peer at the share waits to be woken; each
//     request given back wakes one waiter, so the count never passes the
//     share.
#include <kestrix/kestrix.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

struct QD_place {
    uint64_t id = 0;
    std::string peer;
    bool is_operator = false;
    bool known = false;
    bool in_share = false; // counted against its peer's share
    bool leaving = false;  // made to make way: its place is given up
    std::atomic<int64_t> idle_since{0};
};

struct QD_flight {
    std::mutex mu;
    std::string peer;
    uint64_t share = 0;
    uint64_t count = 0;
    uint64_t refs = 0;
    std::deque<uint64_t> waiting;
    std::unordered_set<uint64_t> filed;
};

struct QD_admission {
    std::mutex mu;
    uint64_t limit = 0, reserve = 0, lane_reserve = 0;
    QD_admission_known_cb known_cb = nullptr;
    void *known_arg = nullptr;
    std::unordered_set<QD_place *> places;
    uint64_t count = 0, others = 0, strangers = 0;
    // Places counted against each peer's share, and those of each peer not
    // known (the ones that make way).
    std::unordered_map<std::string, uint64_t> by_peer, strangers_by_peer;
    std::mutex flights_mu;
    std::unordered_map<std::string, QD_flight *> flights;
};

namespace {

bool stranger(const QD_place *p) {
    return !p->is_operator && !p->known;
}

void dec(std::unordered_map<std::string, uint64_t> &m, const std::string &k) {
    auto it = m.find(k);
    if (it != m.end() && --it->second == 0) {
        m.erase(it);
    }
}

uint64_t held(const std::unordered_map<std::string, uint64_t> &m, const std::string &k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

// Gives up the place of p in every pool.  Under a->mu.
void give_up(QD_admission_t *a, QD_place *p) {
    if (p->leaving) {
        return;
    }
    p->leaving = true;
    --a->count;
    if (!p->is_operator) {
        --a->others;
    }
    if (stranger(p)) {
        --a->strangers;
        if (!p->peer.empty()) {
            dec(a->strangers_by_peer, p->peer);
        }
    }
    if (p->in_share) {
        dec(a->by_peer, p->peer);
    }
}

// The connection that makes way for a newcomer whose peer holds mine places
// among the peers not known: the longest idle of the peer not known holding
// most, when that is more than mine.  Under a->mu.
QD_place *make_way_for(QD_admission_t *a, uint64_t mine, int64_t now) {
    QD_place *best = nullptr;
    uint64_t best_held = 0;
    for (QD_place *p : a->places) {
        if (p->leaving || !stranger(p)) {
            continue;
        }
        const int64_t since = p->idle_since.load(std::memory_order_relaxed);
        if (since == 0 || since > now) {
            continue;
        }
        // A connection counted under no peer stands alone.
        const uint64_t h = p->peer.empty() ? 1 : held(a->strangers_by_peer, p->peer);
        if (h <= mine) {
            continue;
        }
        if (best == nullptr || h > best_held ||
            (h == best_held && since < best->idle_since.load(std::memory_order_relaxed))) {
            best = p;
            best_held = h;
        }
    }
    return best;
}

} // namespace

extern "C" {

QD_admission_t *QD_admission_create(uint64_t limit, uint64_t reserve, uint64_t lane_reserve) {
    auto *a = new QD_admission;
    QD_admission_set_limits(a, limit, reserve, lane_reserve);
    return a;
}

void QD_admission_destroy(QD_admission_t *a) {
    if (a == nullptr) {
        return;
    }
    for (QD_place *p : a->places) {
        delete p;
    }
    for (auto &[k, f] : a->flights) {
        delete f;
    }
    delete a;
}

void QD_admission_set_limits(QD_admission_t *a, uint64_t limit, uint64_t reserve, uint64_t lane_reserve) {
    std::lock_guard<std::mutex> lk(a->mu);
    a->limit = limit;
    a->reserve = limit == 0 ? 0 : std::min(reserve, limit);
    a->lane_reserve = limit == 0 ? 0 : std::min(lane_reserve, limit - a->reserve);
}

void QD_admission_set_known(QD_admission_t *a, QD_admission_known_cb cb, void *arg) {
    std::lock_guard<std::mutex> lk(a->mu);
    a->known_cb = cb;
    a->known_arg = arg;
}

QD_admit_t QD_admission_enter(QD_admission_t *a, uint64_t id, const QD_admission_peer_t *peer, int64_t now,
                              int64_t idle_from, QD_place_t **place, uint64_t *way) {
    *place = nullptr;
    *way = 0;
    const std::string key = peer->peer != nullptr ? peer->peer : "";
    QD_admission_known_cb cb;
    void *arg;
    {
        std::lock_guard<std::mutex> lk(a->mu);
        cb = a->known_cb;
        arg = a->known_arg;
    }
    // Asked without the lock: the host's list has locks of its own.
    const char *source = peer->source != nullptr ? peer->source : key.c_str();
    const bool known = !peer->is_operator && cb != nullptr && source[0] != '\0' && cb(source, arg);
    const bool in_share = !peer->is_operator && peer->share != 0 && !key.empty();

    std::lock_guard<std::mutex> lk(a->mu);
    if (in_share && held(a->by_peer, key) >= peer->share) {
        return QD_ADMIT_PEER_SHARE;
    }
    QD_admit_t refused = QD_ADMIT_PLACED;
    if (a->limit != 0) {
        const uint64_t others_max = a->limit - a->reserve;
        const uint64_t strangers_max = std::max<uint64_t>(others_max - a->lane_reserve, 1);
        if (a->count >= a->limit) {
            refused = QD_ADMIT_LIMIT;
        } else if (!peer->is_operator && a->others >= others_max) {
            refused = QD_ADMIT_OTHERS;
        } else if (!peer->is_operator && !known && a->strangers >= strangers_max) {
            refused = QD_ADMIT_STRANGERS;
        }
    }
    QD_place *gone = nullptr;
    if (refused != QD_ADMIT_PLACED) {
        // A newcomer not known holding fewer than another peer not known,
        // or a known one, takes the place of that peer's idlest.
        const uint64_t mine =
            peer->is_operator || known ? 0 : (key.empty() ? 0 : held(a->strangers_by_peer, key));
        gone = make_way_for(a, mine, now);
        if (gone == nullptr) {
            return refused;
        }
        give_up(a, gone);
        *way = gone->id;
    }
    auto *p = new QD_place;
    p->id = id;
    p->peer = key;
    p->is_operator = peer->is_operator;
    p->known = known;
    p->in_share = in_share;
    p->idle_since.store(idle_from, std::memory_order_relaxed);
    a->places.insert(p);
    ++a->count;
    if (!p->is_operator) {
        ++a->others;
    }
    if (stranger(p)) {
        ++a->strangers;
        if (!key.empty()) {
            ++a->strangers_by_peer[key];
        }
    }
    if (in_share) {
        ++a->by_peer[key];
    }
    *place = p;
    return gone != nullptr ? QD_ADMIT_MAKE_WAY : QD_ADMIT_PLACED;
}

void QD_place_idle(QD_place_t *place, int64_t since) {
    if (place != nullptr) {
        place->idle_since.store(since, std::memory_order_relaxed);
    }
}

void QD_place_known(QD_admission_t *a, QD_place_t *p, bool outside_share) {
    if (p == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(a->mu);
    if (p->leaving) {
        return;
    }
    if (stranger(p)) {
        --a->strangers;
        if (!p->peer.empty()) {
            dec(a->strangers_by_peer, p->peer);
        }
        p->known = true;
    }
    if (outside_share && p->in_share) {
        dec(a->by_peer, p->peer);
        p->in_share = false;
    }
}

bool QD_place_is_known(QD_admission_t *a, const QD_place_t *p) {
    std::lock_guard<std::mutex> lk(a->mu);
    return p != nullptr && p->known;
}

void QD_admission_leave(QD_admission_t *a, QD_place_t *p) {
    if (p == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(a->mu);
    give_up(a, p);
    a->places.erase(p);
    delete p;
}

uint64_t QD_admission_count(QD_admission_t *a) {
    std::lock_guard<std::mutex> lk(a->mu);
    return a->count;
}

uint64_t QD_admission_held(QD_admission_t *a, const char *peer) {
    std::lock_guard<std::mutex> lk(a->mu);
    return held(a->by_peer, peer != nullptr ? peer : "");
}

uint64_t QD_admission_strangers(QD_admission_t *a) {
    std::lock_guard<std::mutex> lk(a->mu);
    return a->strangers;
}

const char *QD_admit_to_str(QD_admit_t r) {
    switch (r) {
    case QD_ADMIT_PLACED:
        return "placed";
    case QD_ADMIT_MAKE_WAY:
        return "make way";
    case QD_ADMIT_PEER_SHARE:
        return "peer share";
    case QD_ADMIT_STRANGERS:
        return "lane reserve";
    case QD_ADMIT_OTHERS:
        return "connection reserve";
    case QD_ADMIT_LIMIT:
        return "connection limit";
    }
    return "unknown";
}

// ---- requests in flight ----

QD_flight_t *QD_flight_get(QD_admission_t *a, const char *peer, uint64_t share) {
    const std::string key = peer != nullptr ? peer : "";
    std::lock_guard<std::mutex> lk(a->flights_mu);
    QD_flight *&f = a->flights[key];
    if (f == nullptr) {
        f = new QD_flight;
        f->peer = key;
    }
    {
        std::lock_guard<std::mutex> flk(f->mu);
        f->share = share;
    }
    ++f->refs;
    return f;
}

void QD_flight_release(QD_admission_t *a, QD_flight_t *f) {
    if (f == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(a->flights_mu);
    if (--f->refs == 0) {
        // Requests still counted keep it: a transaction may outlive its
        // connection and give its request back later.
        std::lock_guard<std::mutex> flk(f->mu);
        if (f->count != 0) {
            return;
        }
    } else {
        return;
    }
    a->flights.erase(f->peer);
    delete f;
}

namespace {

void file_waiter(QD_flight *f, uint64_t conn) {
    if (conn != 0 && f->filed.insert(conn).second) {
        f->waiting.push_back(conn);
    }
}

} // namespace

bool QD_flight_full(QD_flight_t *f, uint64_t conn) {
    std::lock_guard<std::mutex> lk(f->mu);
    if (f->share == 0 || f->count < f->share) {
        return false;
    }
    file_waiter(f, conn);
    return true;
}

bool QD_flight_take(QD_flight_t *f, uint64_t conn) {
    std::lock_guard<std::mutex> lk(f->mu);
    ++f->count;
    if (f->share == 0 || f->count < f->share) {
        return false;
    }
    file_waiter(f, conn);
    return true;
}

uint64_t QD_flight_give(QD_flight_t *f) {
    std::lock_guard<std::mutex> lk(f->mu);
    if (f->count > 0) {
        --f->count;
    }
    if ((f->share != 0 && f->count >= f->share) || f->waiting.empty()) {
        return 0;
    }
    const uint64_t conn = f->waiting.front();
    f->waiting.pop_front();
    f->filed.erase(conn);
    return conn;
}

void QD_flight_forget(QD_flight_t *f, uint64_t conn) {
    std::lock_guard<std::mutex> lk(f->mu);
    if (f->filed.erase(conn) != 0) {
        f->waiting.erase(std::find(f->waiting.begin(), f->waiting.end(), conn));
    }
}

uint64_t QD_flight_count(QD_flight_t *f) {
    std::lock_guard<std::mutex> lk(f->mu);
    return f->count;
}

} // extern "C"
