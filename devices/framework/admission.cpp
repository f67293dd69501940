// Admission: who may hold a place on a port that takes connections, and how
// many requests a peer may have in flight.  The ports (the service's request
// port, the device server) ask it on each accept and close what it names;
// it knows no socket.
//
// Choices made here:
//   - Places are counted in five pools at once: all of them (the limit), those
//     of peers other than the operator (the limit less the operator's
//     reserve), those of peers not known (less the lanes' reserve too), those
//     of known peers (as many), and each peer's own (its share).  A connection takes a place in every pool
//     it counts in, or none.
//   - When a pool a new connection needs is full, the peers not known make
//     way: the one holding most gives up its connection idle the longest, if
//     it holds more than the newcomer's peer (so a new address always finds
//     a place, and no peer is ever pushed below another).  A known peer, or
//     the operator, may take such a place from any peer not known.  A peer
//     at its own share never makes another peer make way.
//   - Known peers together hold at most what the two reserves leave, so that
//     however many lanes are known, and however busy, a new lane finds the
//     places kept for it.  At that bound the known peers make way among
//     themselves as the others do.
//   - A place kept for a terminal the host remembers (QD_place_remembered) is
//     a known one within a share per peer and a total over all peers, and
//     an ordinary one past either: so that terminals one peer made up and
//     sold on never take places for good, while the peer's next connections
//     are not refused for them either.
//   - A connection made to make way gives its place up at once (the caller
//     closes it later); its record stays until the caller's leave.  One that
//     became busy before the caller could close it is kept (QD_place_keep):
//     the pools pass their bounds by it for a while rather than cut a
//     request under way.
//   - Requests in flight: one counter per peer that its connections share, so
//     the bound is the peer's whatever its number of connections, and one
//     over all peers (the total).  A connection that finds its peer at the
//     share, or all at the total, waits to be woken; each request given back
//     wakes one waiter, so neither count passes its bound.  A peer's record
//     goes with its last connection, or with its last request when its
//     connections left before their requests were answered.  One mutex
//     guards all of it: the host gives and takes under a lock of its own
//     anyway, and freeing a record must not race a give.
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
    bool in_share = false;   // counted against its peer's share
    bool remembered = false; // known within its peer's share of remembered places
    bool leaving = false;    // made to make way: its place is given up
    std::atomic<int64_t> idle_since{0};
};

struct QD_flight {
    QD_admission *owner = nullptr;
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
    uint64_t count = 0, others = 0, strangers = 0, knowns = 0;
    // Places counted against each peer's share, and those of each peer not
    // known and of each known one (within each pool, the peer holding most
    // makes way).
    std::unordered_map<std::string, uint64_t> by_peer, strangers_by_peer, known_by_peer;
    // Places kept for being remembered (QD_place_remembered), in all and
    // per peer.
    uint64_t remembered = 0;
    std::unordered_map<std::string, uint64_t> remembered_by_peer;
    // Requests in flight: one record per peer while a connection holds it
    // or a request of it is counted; the count of all of them against
    // flight_total, and the connections waiting for that total (each once,
    // under the flight it counts for).
    std::mutex flights_mu;
    std::unordered_map<std::string, QD_flight *> flights;
    uint64_t flight_total = 0, in_flight = 0;
    std::deque<std::pair<QD_flight *, uint64_t>> total_waiting;
};

namespace {

bool stranger(const QD_place *p) {
    return !p->is_operator && !p->known;
}

bool known_lane(const QD_place *p) {
    return !p->is_operator && p->known;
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
    } else if (known_lane(p)) {
        --a->knowns;
        if (!p->peer.empty()) {
            dec(a->known_by_peer, p->peer);
        }
    }
    if (p->in_share) {
        dec(a->by_peer, p->peer);
    }
    if (p->remembered) {
        --a->remembered;
        dec(a->remembered_by_peer, p->peer);
    }
}

// Counts the place of p in every pool it belongs to.  Under a->mu.
void take_up(QD_admission_t *a, QD_place *p) {
    p->leaving = false;
    ++a->count;
    if (!p->is_operator) {
        ++a->others;
    }
    if (stranger(p)) {
        ++a->strangers;
        if (!p->peer.empty()) {
            ++a->strangers_by_peer[p->peer];
        }
    } else if (known_lane(p)) {
        ++a->knowns;
        if (!p->peer.empty()) {
            ++a->known_by_peer[p->peer];
        }
    }
    if (p->in_share) {
        ++a->by_peer[p->peer];
    }
    if (p->remembered) {
        ++a->remembered;
        ++a->remembered_by_peer[p->peer];
    }
}

// Marks p known (under a->mu): it no longer counts among the peers not
// known, and with outside_share no longer against its peer's share.
void mark_known(QD_admission_t *a, QD_place *p, bool outside_share) {
    if (stranger(p)) {
        --a->strangers;
        if (!p->peer.empty()) {
            dec(a->strangers_by_peer, p->peer);
        }
        // A place it holds already: counted among the known ones even past
        // their share, which its peer's next connections then meet.
        p->known = true;
        ++a->knowns;
        if (!p->peer.empty()) {
            ++a->known_by_peer[p->peer];
        }
    }
    if (outside_share && p->in_share) {
        dec(a->by_peer, p->peer);
        p->in_share = false;
    }
}

// Places known peers may hold together: all but the lanes' reserve of the
// places the operator's reserve leaves, so that known lanes, however many
// and however busy, leave room for a new lane to pass its first check.
uint64_t knowns_max(const QD_admission_t *a) {
    const uint64_t others_max = a->limit - a->reserve;
    return others_max > a->lane_reserve ? others_max - a->lane_reserve : 1;
}

// The connection that makes way for a newcomer whose peer holds mine places
// in a pool (the peers not known, or the known ones): the longest idle of
// the pool's peer holding most, when that is more than mine.  Under a->mu.
QD_place *make_way_for(QD_admission_t *a, bool among_known, uint64_t mine, int64_t now) {
    const auto &pool_by_peer = among_known ? a->known_by_peer : a->strangers_by_peer;
    QD_place *best = nullptr;
    uint64_t best_held = 0;
    for (QD_place *p : a->places) {
        if (p->leaving || (among_known ? !known_lane(p) : !stranger(p))) {
            continue;
        }
        const int64_t since = p->idle_since.load(std::memory_order_relaxed);
        if (since == 0 || since > now) {
            continue;
        }
        // A connection counted under no peer stands alone.
        const uint64_t h = p->peer.empty() ? 1 : held(pool_by_peer, p->peer);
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
        } else if (!peer->is_operator && known && a->knowns >= knowns_max(a)) {
            // Checked first: at their share, known lanes make way among
            // themselves and never take the places kept for new ones.
            refused = QD_ADMIT_KNOWN_SHARE;
        } else if (!peer->is_operator && a->others >= others_max) {
            refused = QD_ADMIT_OTHERS;
        } else if (!peer->is_operator && !known && a->strangers >= strangers_max) {
            refused = QD_ADMIT_STRANGERS;
        }
    }
    QD_place *gone = nullptr;
    if (refused != QD_ADMIT_PLACED) {
        // A newcomer not known holding fewer than another peer not known,
        // or a known one, takes the place of that peer's idlest; a known
        // newcomer at the known peers' share, that of the known peer
        // holding most, when that is more than its own.
        const bool among_known = refused == QD_ADMIT_KNOWN_SHARE;
        uint64_t mine = 0;
        if (!key.empty() && !peer->is_operator) {
            mine = among_known ? held(a->known_by_peer, key) : known ? 0 : held(a->strangers_by_peer, key);
        }
        gone = make_way_for(a, among_known, mine, now);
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
    take_up(a, p);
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
    mark_known(a, p, outside_share);
}

bool QD_place_remembered(QD_admission_t *a, QD_place_t *p, uint64_t share, uint64_t total) {
    if (p == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(a->mu);
    if (p->leaving) {
        return false;
    }
    if (p->known) {
        return true;
    }
    if (p->peer.empty() || p->is_operator) {
        // Held to the limit only: nothing to share.
        mark_known(a, p, true);
        return true;
    }
    // Past the peer's share, or past what all remembered places may take,
    // the terminal is an ordinary one that may make way.  It still leaves
    // the places its peer may hold before identification free: a terminal
    // remembered here never keeps its peer's next terminal out.
    if (held(a->remembered_by_peer, p->peer) >= share || a->remembered >= total) {
        if (p->in_share) {
            dec(a->by_peer, p->peer);
            p->in_share = false;
        }
        return false;
    }
    mark_known(a, p, true);
    p->remembered = true;
    ++a->remembered;
    ++a->remembered_by_peer[p->peer];
    return true;
}

bool QD_place_idle_now(const QD_place_t *place) {
    return place != nullptr && place->idle_since.load(std::memory_order_relaxed) != 0;
}

bool QD_place_keep(QD_admission_t *a, QD_place_t *p) {
    if (p == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lk(a->mu);
    if (!p->leaving) {
        return false;
    }
    // The newcomer it made way for has its place already: the pools may
    // pass their bounds by this one until a connection leaves.
    take_up(a, p);
    return true;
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
    case QD_ADMIT_KNOWN_SHARE:
        return "known share";
    case QD_ADMIT_OTHERS:
        return "connection reserve";
    case QD_ADMIT_LIMIT:
        return "connection limit";
    }
    return "unknown";
}

// ---- requests in flight ----

void QD_admission_set_flight_total(QD_admission_t *a, uint64_t total) {
    std::lock_guard<std::mutex> lk(a->flights_mu);
    a->flight_total = total;
}

QD_flight_t *QD_flight_get(QD_admission_t *a, const char *peer, uint64_t share) {
    const std::string key = peer != nullptr ? peer : "";
    std::lock_guard<std::mutex> lk(a->flights_mu);
    QD_flight *&f = a->flights[key];
    if (f == nullptr) {
        f = new QD_flight;
        f->owner = a;
        f->peer = key;
    }
    f->share = share;
    ++f->refs;
    return f;
}

namespace {

// Frees f once nothing holds it: no connection and no request counted.
// Under flights_mu.
void drop_if_unused(QD_admission_t *a, QD_flight *f) {
    if (f->refs != 0 || f->count != 0) {
        return;
    }
    if (!f->filed.empty()) {
        auto &tw = a->total_waiting;
        tw.erase(std::remove_if(tw.begin(), tw.end(), [f](const auto &w) { return w.first == f; }), tw.end());
    }
    a->flights.erase(f->peer);
    delete f;
}

bool total_full(const QD_admission_t *a) {
    return a->flight_total != 0 && a->in_flight >= a->flight_total;
}

bool share_full(const QD_flight *f) {
    return f->share != 0 && f->count >= f->share;
}

// Files conn to be woken: on its peer's list when its peer holds its share,
// else on the list of those waiting for the total.  Under flights_mu.
bool file_if_full(QD_admission_t *a, QD_flight *f, uint64_t conn) {
    if (share_full(f)) {
        if (conn != 0 && f->filed.insert(conn).second) {
            f->waiting.push_back(conn);
        }
        return true;
    }
    if (total_full(a)) {
        if (conn != 0 && f->filed.insert(conn).second) {
            a->total_waiting.emplace_back(f, conn);
        }
        return true;
    }
    return false;
}

} // namespace

void QD_flight_release(QD_admission_t *a, QD_flight_t *f) {
    if (f == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(a->flights_mu);
    if (f->refs > 0) {
        --f->refs;
    }
    // Requests still counted keep it: a transaction may outlive its
    // connection and give its request back later (QD_flight_give frees it).
    drop_if_unused(a, f);
}

bool QD_flight_full(QD_flight_t *f, uint64_t conn) {
    QD_admission *a = f->owner;
    std::lock_guard<std::mutex> lk(a->flights_mu);
    return file_if_full(a, f, conn);
}

bool QD_flight_take(QD_flight_t *f, uint64_t conn) {
    QD_admission *a = f->owner;
    std::lock_guard<std::mutex> lk(a->flights_mu);
    ++f->count;
    ++a->in_flight;
    return file_if_full(a, f, conn);
}

uint64_t QD_flight_give(QD_flight_t *f) {
    QD_admission *a = f->owner;
    std::lock_guard<std::mutex> lk(a->flights_mu);
    if (f->count > 0) {
        --f->count;
        --a->in_flight;
    }
    uint64_t conn = 0;
    if (!total_full(a)) {
        if (!share_full(f) && !f->waiting.empty()) {
            // Its own peer's waiter first: the place freed was that peer's.
            conn = f->waiting.front();
            f->waiting.pop_front();
            f->filed.erase(conn);
        } else if (!a->total_waiting.empty()) {
            auto [g, c] = a->total_waiting.front();
            a->total_waiting.pop_front();
            g->filed.erase(c);
            conn = c;
        }
    }
    // The last request of a peer whose connections are all gone frees its
    // record (f is not used after this).
    drop_if_unused(a, f);
    return conn;
}

void QD_flight_forget(QD_flight_t *f, uint64_t conn) {
    QD_admission *a = f->owner;
    std::lock_guard<std::mutex> lk(a->flights_mu);
    if (f->filed.erase(conn) == 0) {
        return;
    }
    auto own = std::find(f->waiting.begin(), f->waiting.end(), conn);
    if (own != f->waiting.end()) {
        f->waiting.erase(own);
        return;
    }
    auto &tw = a->total_waiting;
    tw.erase(std::remove(tw.begin(), tw.end(), std::make_pair(static_cast<QD_flight *>(f), conn)), tw.end());
}

uint64_t QD_flight_count(QD_flight_t *f) {
    std::lock_guard<std::mutex> lk(f->owner->flights_mu);
    return f->count;
}

uint64_t QD_admission_in_flight(QD_admission_t *a, uint64_t *records) {
    std::lock_guard<std::mutex> lk(a->flights_mu);
    if (records != nullptr) {
        *records = a->flights.size();
    }
    return a->in_flight;
}

} // extern "C"
