// Admission: the places of a port at their limits (the shared places of
// peers not known, known lanes, the operator's reserve, a peer's share) and
// the requests in flight one peer's connections share.
#include <kestrix/kestrix.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Port {
    QD_admission_t *a;
    std::map<uint64_t, QD_place_t *> places;
    std::set<std::string> known;
    uint64_t next = 1;

    Port(uint64_t limit, uint64_t reserve, uint64_t lanes) : a(QD_admission_create(limit, reserve, lanes)) {
        QD_admission_set_known(
            a,
            [](const char *source, void *arg) { return static_cast<Port *>(arg)->known.count(source) != 0; },
            this);
    }
    ~Port() {
        for (auto &[id, p] : places) {
            QD_admission_leave(a, p);
        }
        QD_admission_destroy(a);
    }

    // Enters a connection of peer idle from idle_from; the result, and the
    // connection made to make way closed as a caller would.
    QD_admit_t enter(const std::string &peer, int64_t now, int64_t idle_from, uint64_t share = 0,
                     bool op = false, uint64_t *id_out = nullptr, uint64_t *way_out = nullptr) {
        QD_admission_peer_t p{peer.c_str(), nullptr, share, op};
        QD_place_t *place = nullptr;
        uint64_t way = 0;
        const uint64_t id = next++;
        QD_admit_t r = QD_admission_enter(a, id, &p, now, idle_from, &place, &way);
        if (place != nullptr) {
            places[id] = place;
        }
        if (way != 0) {
            QD_admission_leave(a, places.at(way));
            places.erase(way);
        }
        if (id_out != nullptr) {
            *id_out = id;
        }
        if (way_out != nullptr) {
            *way_out = way;
        }
        return r;
    }
};

TEST(Admission, PlacesOfPeersNotKnownAreSharedTheOneHoldingMostMakesWayOldestIdleFirst) {
    // 10 places: 1 for the operator, 1 for known lanes, 8 shared.
    Port port(10, 1, 1);
    std::vector<uint64_t> a_ids;
    for (int i = 0; i < 8; ++i) {
        uint64_t id = 0;
        ASSERT_EQ(port.enter("A", 100, 10 + i, 0, false, &id), QD_ADMIT_PLACED);
        a_ids.push_back(id);
    }
    // A's busiest connection is busy: it never makes way.
    QD_place_idle(port.places.at(a_ids[0]), 0);
    uint64_t way = 0;
    EXPECT_EQ(port.enter("B", 100, 100, 0, false, nullptr, &way), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(way, a_ids[1]) << "the oldest idle of A";
    // B takes places while it holds fewer than A: 4 and 4, then no more.
    EXPECT_EQ(port.enter("B", 100, 100), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(port.enter("B", 100, 100), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(port.enter("B", 100, 100), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(port.enter("B", 100, 100), QD_ADMIT_STRANGERS);
    // A third address still finds one: one of the two holding most gives way.
    EXPECT_EQ(port.enter("C", 100, 100), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(QD_admission_strangers(port.a), 8u);
    // A connection not yet idle (a handshake under way) does not make way.
    Port fresh(2, 0, 0);
    EXPECT_EQ(fresh.enter("A", 100, 110), QD_ADMIT_PLACED);
    EXPECT_EQ(fresh.enter("A", 100, 110), QD_ADMIT_PLACED);
    EXPECT_EQ(fresh.enter("B", 100, 100), QD_ADMIT_LIMIT);
    EXPECT_EQ(fresh.enter("B", 110, 110), QD_ADMIT_MAKE_WAY);
}

TEST(Admission, KnownLanesKeepTheirPlacesAndTheOperatorItsReserve) {
    Port port(10, 1, 1);
    port.known.insert("lane");
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(port.enter("crowd" + std::to_string(i % 2), 100, 0), QD_ADMIT_PLACED);
    }
    // Every connection of the crowd is busy: nothing makes way.
    EXPECT_EQ(port.enter("new", 100, 100), QD_ADMIT_STRANGERS);
    // The lanes' reserve, then the operator's.
    uint64_t lane = 0;
    EXPECT_EQ(port.enter("lane", 100, 100, 0, false, &lane), QD_ADMIT_PLACED);
    EXPECT_EQ(port.enter("lane", 100, 100), QD_ADMIT_OTHERS);
    EXPECT_EQ(port.enter("root", 100, 100, 0, true), QD_ADMIT_PLACED);
    EXPECT_EQ(port.enter("root", 100, 100, 0, true), QD_ADMIT_LIMIT);
    // Once the crowd idles, a known lane or the operator takes its places,
    // and a known lane never makes way itself.
    for (auto &[id, p] : port.places) {
        if (id != lane) {
            QD_place_idle(p, 50);
        }
    }
    EXPECT_EQ(port.enter("lane", 100, 100), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(port.enter("root", 100, 100, 0, true), QD_ADMIT_MAKE_WAY);
    for (int i = 0; i < 20; ++i) {
        port.enter("new" + std::to_string(i), 100, 100);
    }
    EXPECT_EQ(port.places.count(lane), 1u);
    // A connection whose peer passed a check later is known from then on.
    Port later(3, 0, 0);
    uint64_t first = 0;
    ASSERT_EQ(later.enter("X", 100, 50, 0, false, &first), QD_ADMIT_PLACED);
    QD_place_known(later.a, later.places.at(first), false);
    EXPECT_TRUE(QD_place_is_known(later.a, later.places.at(first)));
    later.enter("Y", 100, 50);
    later.enter("Y", 100, 50);
    EXPECT_EQ(later.enter("Z", 100, 100), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(later.places.count(first), 1u);
}

TEST(Admission, APeerHoldsItsShareAndNoMore) {
    Port port(100, 10, 10);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(port.enter("acct", 100, 50, 2), QD_ADMIT_PLACED);
    }
    EXPECT_EQ(port.enter("acct", 100, 50, 2), QD_ADMIT_PEER_SHARE);
    EXPECT_EQ(QD_admission_held(port.a, "acct"), 2u);
    // A terminal that served leaves its peer's share.
    QD_place_known(port.a, port.places.begin()->second, true);
    EXPECT_EQ(port.enter("acct", 100, 50, 2), QD_ADMIT_PLACED);
    // No limit: no reserve, only shares.
    Port open(0, 5, 5);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(open.enter("x" + std::to_string(i), 100, 0), QD_ADMIT_PLACED);
    }
    // A limit of one: the one place, then make way.
    Port one(1, 0, 0);
    EXPECT_EQ(one.enter("A", 100, 100), QD_ADMIT_PLACED);
    EXPECT_EQ(one.enter("A", 100, 100), QD_ADMIT_LIMIT);
    EXPECT_EQ(one.enter("B", 100, 100), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(QD_admission_count(one.a), 1u);
}

TEST(Flight, APeersConnectionsShareItsRequestsInFlight) {
    QD_admission_t *a = QD_admission_create(0, 0, 0);
    // Eight connections of one peer with a share of 16: each takes until it
    // is told the peer is full; together they never hold more than 16.
    std::vector<QD_flight_t *> conns;
    for (int i = 0; i < 8; ++i) {
        conns.push_back(QD_flight_get(a, "peer", 16));
    }
    uint64_t taken = 0;
    std::set<uint64_t> waiting;
    for (int round = 0; round < 10; ++round) {
        for (uint64_t c = 1; c <= 8; ++c) {
            if (waiting.count(c) != 0 || QD_flight_full(conns[c - 1], c)) {
                waiting.insert(c);
                continue;
            }
            ++taken;
            if (QD_flight_take(conns[c - 1], c)) {
                waiting.insert(c);
            }
        }
    }
    EXPECT_EQ(taken, 16u);
    EXPECT_EQ(QD_flight_count(conns[0]), 16u);
    // Each answer wakes one waiting connection, in order; a gone one is not
    // woken.
    QD_flight_forget(conns[0], 1);
    std::vector<uint64_t> woken;
    for (int i = 0; i < 3; ++i) {
        woken.push_back(QD_flight_give(conns[0]));
    }
    EXPECT_EQ(woken.size(), 3u);
    EXPECT_EQ(std::set<uint64_t>(woken.begin(), woken.end()).count(1), 0u);
    EXPECT_NE(woken[0], 0u);
    EXPECT_EQ(QD_flight_count(conns[0]), 13u);
    // Another peer has its own share.
    QD_flight_t *other = QD_flight_get(a, "other", 16);
    EXPECT_FALSE(QD_flight_full(other, 99));
    EXPECT_FALSE(QD_flight_take(other, 99));
    QD_flight_give(other);
    QD_flight_release(a, other);
    // No share: no bound.
    QD_flight_t *free_peer = QD_flight_get(a, "operator", 0);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(QD_flight_take(free_peer, 5));
    }
    QD_flight_release(a, free_peer);
    for (QD_flight_t *f : conns) {
        QD_flight_release(a, f);
    }
    QD_admission_destroy(a);
}

TEST(Flight, AShareOfOneStillServesOneRequestAtATime) {
    QD_admission_t *a = QD_admission_create(0, 0, 0);
    QD_flight_t *f = QD_flight_get(a, "p", 1);
    EXPECT_FALSE(QD_flight_full(f, 1));
    EXPECT_TRUE(QD_flight_take(f, 1));
    EXPECT_TRUE(QD_flight_full(f, 2));
    EXPECT_EQ(QD_flight_give(f), 1u);
    // The woken one takes again; the other waits still.
    EXPECT_TRUE(QD_flight_take(f, 1));
    EXPECT_EQ(QD_flight_give(f), 2u);
    EXPECT_EQ(QD_flight_count(f), 0u);
    QD_flight_release(a, f);
    QD_admission_destroy(a);
}

} // namespace
