// Admission: the places of a port at their limits (the shared places of
// peers not known, known lanes, the operator's reserve, a peer's share) and
// the requests in flight one peer's connections share, within the total of
// all peers.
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

// Terminals remembered for having sold keep their places within a share per
// peer and a total over all peers; past either they are ordinary places that
// make way, and leave the peer's share of new connections free.
TEST(Admission, RememberedPlacesKeepAShareAndPastItMakeWay) {
    Port port(8, 0, 0);
    std::vector<uint64_t> kept;
    for (int i = 0; i < 8; ++i) {
        uint64_t id = 0;
        ASSERT_EQ(port.enter("outsider", 100, 50, 2, false, &id), QD_ADMIT_PLACED) << i;
        const bool known = QD_place_remembered(port.a, port.places.at(id), 2, 6);
        EXPECT_EQ(known, i < 2) << i;
        if (known) {
            kept.push_back(id);
        }
    }
    // Every place is taken: a new connection of another peer (the merchant's
    // terminal, not yet identified) takes the place of an ordinary one; the
    // outsider's next one finds none, and its kept terminals stay.
    uint64_t way = 0;
    EXPECT_EQ(port.enter("", 100, 110, 0, false, nullptr, &way), QD_ADMIT_MAKE_WAY);
    EXPECT_TRUE(way != kept[0] && way != kept[1]);
    EXPECT_EQ(port.enter("outsider", 100, 50, 2), QD_ADMIT_LIMIT);
    for (uint64_t id : kept) {
        EXPECT_EQ(port.places.count(id), 1u);
    }
    // The total: three peers at their share fill it, a fourth's terminal is
    // ordinary until one of theirs leaves.
    Port all(8, 0, 0);
    auto remembered = [&all](const std::string &peer) {
        uint64_t id = 0;
        all.enter(peer, 100, 50, 2, false, &id);
        return QD_place_remembered(all.a, all.places.at(id), 2, 6);
    };
    uint64_t first = 0;
    for (const char *peer : {"A", "A", "B", "B", "C", "C"}) {
        ASSERT_TRUE(remembered(peer)) << peer;
        first = first == 0 ? all.next - 1 : first;
    }
    EXPECT_FALSE(remembered("D"));
    QD_admission_leave(all.a, all.places.at(first));
    all.places.erase(first);
    EXPECT_TRUE(remembered("D"));
}

TEST(Admission, KnownLanesHoldAShareOfThePlacesAndMakeWayWithinIt) {
    // 20 places: 2 for the operator, 2 kept from the known lanes for new
    // ones, 16 for the known lanes together.
    Port port(20, 2, 2);
    std::map<std::string, std::vector<uint64_t>> ids;
    for (int i = 0; i < 10; ++i) {
        port.known.insert("lane" + std::to_string(i));
    }
    // Ten known lanes with a share of two each, every connection busy.
    int placed = 0;
    for (int i = 0; i < 10; ++i) {
        for (int k = 0; k < 2; ++k) {
            const std::string lane = "lane" + std::to_string(i);
            uint64_t id = 0;
            const QD_admit_t r = port.enter(lane, 100, 0, 2, false, &id);
            if (r == QD_ADMIT_PLACED) {
                ids[lane].push_back(id);
                ++placed;
            } else {
                EXPECT_EQ(r, QD_ADMIT_KNOWN_SHARE) << lane;
            }
        }
    }
    EXPECT_EQ(placed, 16);
    // A new lane and another account still find a place, and so does root.
    EXPECT_EQ(port.enter("new lane", 100, 100, 2), QD_ADMIT_PLACED);
    EXPECT_EQ(port.enter("account 1001", 100, 100, 5), QD_ADMIT_PLACED);
    EXPECT_EQ(port.enter("root", 100, 100, 0, true), QD_ADMIT_PLACED);
    // Once lane0 idles, a known lane holding fewer takes one of its places;
    // the lane holding as few as the newcomer's does not make way.
    for (uint64_t id : ids["lane0"]) {
        QD_place_idle(port.places.at(id), 50);
    }
    uint64_t way = 0;
    EXPECT_EQ(port.enter("lane9", 100, 100, 2, false, nullptr, &way), QD_ADMIT_MAKE_WAY);
    EXPECT_TRUE(way == ids["lane0"][0] || way == ids["lane0"][1]) << way;
    EXPECT_EQ(port.enter("lane9", 100, 100, 2), QD_ADMIT_KNOWN_SHARE);
}

TEST(Admission, AConnectionThatBecameBusyBeforeItsCloseKeepsItsPlace) {
    Port port(2, 0, 0);
    uint64_t first = 0;
    ASSERT_EQ(port.enter("A", 100, 50, 0, false, &first), QD_ADMIT_PLACED);
    ASSERT_EQ(port.enter("A", 100, 60), QD_ADMIT_PLACED);
    QD_admission_peer_t b{"B", nullptr, 0, false};
    QD_place_t *place = nullptr;
    uint64_t way = 0;
    ASSERT_EQ(QD_admission_enter(port.a, 99, &b, 100, 100, &place, &way), QD_ADMIT_MAKE_WAY);
    port.places[99] = place;
    ASSERT_EQ(way, first);
    QD_place_t *named = port.places.at(first);
    EXPECT_TRUE(QD_place_idle_now(named));
    // A request came before the caller could close it: it stays, counted
    // again (the port is past its limit by one until a connection leaves).
    QD_place_idle(named, 0);
    EXPECT_FALSE(QD_place_idle_now(named));
    EXPECT_TRUE(QD_place_keep(port.a, named));
    EXPECT_FALSE(QD_place_keep(port.a, named));
    EXPECT_EQ(QD_admission_count(port.a), 3u);
    EXPECT_EQ(QD_admission_strangers(port.a), 3u);
    EXPECT_EQ(port.enter("C", 100, 100), QD_ADMIT_MAKE_WAY);
    EXPECT_EQ(QD_admission_count(port.a), 3u);
    for (auto &[id, p] : port.places) {
        QD_admission_leave(port.a, p);
    }
    port.places.clear();
    EXPECT_EQ(QD_admission_count(port.a), 0u);
    EXPECT_EQ(QD_admission_strangers(port.a), 0u);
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

TEST(Flight, AllPeersTogetherAreHeldToTheTotal) {
    QD_admission_t *a = QD_admission_create(0, 0, 0);
    QD_admission_set_flight_total(a, 4);
    QD_flight_t *p1 = QD_flight_get(a, "p1", 3);
    QD_flight_t *p2 = QD_flight_get(a, "p2", 3);
    QD_flight_t *p3 = QD_flight_get(a, "p3", 3);
    EXPECT_FALSE(QD_flight_take(p1, 1));
    EXPECT_FALSE(QD_flight_take(p1, 1));
    EXPECT_TRUE(QD_flight_take(p1, 1)) << "p1 at its share";
    EXPECT_TRUE(QD_flight_take(p2, 2)) << "all at the total";
    EXPECT_TRUE(QD_flight_full(p3, 3)) << "a peer holding none waits for the total too";
    EXPECT_EQ(QD_admission_in_flight(a, nullptr), 4u);
    // A freed request wakes its own peer's waiter first, then those waiting
    // for the total in order, whichever peer answered.
    EXPECT_EQ(QD_flight_give(p1), 1u);
    EXPECT_EQ(QD_flight_give(p1), 2u);
    EXPECT_EQ(QD_flight_give(p2), 3u);
    EXPECT_EQ(QD_flight_give(p1), 0u);
    EXPECT_EQ(QD_admission_in_flight(a, nullptr), 0u);
    // A connection gone while waiting for the total is not woken.
    for (int i = 0; i < 4; ++i) {
        QD_flight_take(p1, 0);
    }
    EXPECT_TRUE(QD_flight_full(p2, 2));
    EXPECT_TRUE(QD_flight_full(p3, 3));
    QD_flight_forget(p2, 2);
    EXPECT_EQ(QD_flight_give(p1), 3u);
    for (int i = 0; i < 3; ++i) {
        QD_flight_give(p1);
    }
    for (QD_flight_t *f : {p1, p2, p3}) {
        QD_flight_release(a, f);
    }
    QD_admission_destroy(a);
}

TEST(Flight, APeersRecordGoesWithItsLastRequestAfterItsConnections) {
    QD_admission_t *a = QD_admission_create(0, 0, 0);
    uint64_t records = 0;
    // Many peers that each hung up with a request still in flight: their
    // records stay while the requests do, and go with the last answer.
    std::vector<QD_flight_t *> left;
    for (int i = 0; i < 1000; ++i) {
        QD_flight_t *f = QD_flight_get(a, ("peer" + std::to_string(i)).c_str(), 2);
        QD_flight_take(f, i + 1);
        QD_flight_take(f, i + 1);
        QD_flight_release(a, f);
        left.push_back(f);
    }
    QD_admission_in_flight(a, &records);
    EXPECT_EQ(records, 1000u);
    for (QD_flight_t *f : left) {
        QD_flight_give(f);
    }
    EXPECT_EQ(QD_admission_in_flight(a, &records), 1000u);
    EXPECT_EQ(records, 1000u);
    for (QD_flight_t *f : left) {
        QD_flight_give(f);
    }
    EXPECT_EQ(QD_admission_in_flight(a, &records), 0u);
    EXPECT_EQ(records, 0u);
    QD_admission_destroy(a);
}

} // namespace
