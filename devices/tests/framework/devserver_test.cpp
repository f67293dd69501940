// Device server: parking by serial, borrowing, giving back, reconnects of a
// lent terminal, waiters woken when a busy terminal frees, and the heartbeat
// interval.
#include "ipserver.h"

#include <corlane/common.h>
#include <corlane/event.h>
#include <corlane/io.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const QD_dev_type_t kType = static_cast<QD_dev_type_t>(1);

std::vector<std::string> warnings;
void warn_cb(uint64_t, const char *text) {
    warnings.emplace_back(text);
}

// An unconnected TCP object: a real connection the server can own and free.
Q_io_t *conn() {
    return Q_io_tcp_create("127.0.0.1", 9);
}

struct DevServer : ::testing::Test {
    void SetUp() override {
        warnings.clear();
        QD_ipserver_init();
        QD_ipserver_register_log_event(nullptr, warn_cb, nullptr, nullptr);
    }
    void TearDown() override {
        QD_ipserver_deinit();
        QD_ipserver_register_log_event(nullptr, nullptr, nullptr, nullptr);
    }
};

TEST_F(DevServer, BorrowAndGiveBack) {
    Q_io_t *io = conn();
    QD_ipserver_park(kType, "SN1", io);
    EXPECT_EQ(QD_ipserver_client_count(), 1u);
    EXPECT_EQ(QD_ipserver_get_io(kType, "SN2"), nullptr);
    EXPECT_EQ(QD_ipserver_get_io(static_cast<QD_dev_type_t>(2), "SN1"), nullptr);

    EXPECT_EQ(QD_ipserver_get_io(kType, "SN1"), io);
    // Lent: a second borrower finds nothing.
    Q_io_t *out = nullptr;
    EXPECT_EQ(QD_ipserver_get_io_wait(kType, "SN1", nullptr, &out), QD_RESULT_NOTFOUND);
    EXPECT_EQ(out, nullptr);

    QD_ipserver_give_io(kType, "SN1", io, false);
    EXPECT_EQ(QD_ipserver_get_io_wait(kType, "SN1", nullptr, &out), QD_RESULT_SUCCESS);
    EXPECT_EQ(out, io);

    // Given back with the close flag: the terminal is gone.
    QD_ipserver_give_io(kType, "SN1", io, true);
    EXPECT_EQ(QD_ipserver_client_count(), 0u);
    EXPECT_EQ(QD_ipserver_get_io(kType, "SN1"), nullptr);
}

TEST_F(DevServer, ReconnectWhileLentKeepsTheNewConnection) {
    Q_io_t *old_io = conn();
    QD_ipserver_park(kType, "SN1", old_io);
    ASSERT_EQ(QD_ipserver_get_io(kType, "SN1"), old_io);

    Q_io_t *new_io = conn();
    QD_ipserver_park(kType, "SN1", new_io);
    EXPECT_EQ(QD_ipserver_client_count(), 1u);

    // The old connection comes back: it is closed, never stored into the
    // newer client (whose own connection stays parked).
    QD_ipserver_give_io(kType, "SN1", old_io, false);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Device serial number 'SN1' connection changed while in use");
    EXPECT_EQ(QD_ipserver_get_io(kType, "SN1"), new_io);
    QD_ipserver_give_io(kType, "SN1", new_io, false);
    EXPECT_EQ(QD_ipserver_client_count(), 1u);
}

TEST_F(DevServer, ReconnectWhileParkedReplacesTheOldClient) {
    QD_ipserver_park(kType, "SN1", conn());
    Q_io_t *new_io = conn();
    QD_ipserver_park(kType, "SN1", new_io);
    EXPECT_EQ(QD_ipserver_client_count(), 1u);
    EXPECT_EQ(QD_ipserver_get_io(kType, "SN1"), new_io);
    QD_ipserver_give_io(kType, "SN1", new_io, false);
}

// A parked terminal takes a place like any connection: at the limit a new
// serial number is refused (and its connection closed), while the terminal's
// own reconnect takes the place of its older connection.
TEST_F(DevServer, ParkingIsHeldToTheLimit) {
    QD_ipserver_set_max_conns(2);
    EXPECT_TRUE(QD_ipserver_park(kType, "SN1", conn()));
    EXPECT_TRUE(QD_ipserver_park(kType, "SN2", conn()));
    EXPECT_FALSE(QD_ipserver_park(kType, "SN3", conn()));
    EXPECT_EQ(QD_ipserver_client_count(), 2u);
    EXPECT_EQ(QD_ipserver_get_io(kType, "SN3"), nullptr);

    Q_io_t *again = conn();
    EXPECT_TRUE(QD_ipserver_park(kType, "SN2", again));
    EXPECT_EQ(QD_ipserver_client_count(), 2u);
    EXPECT_EQ(QD_ipserver_get_io(kType, "SN2"), again);
    QD_ipserver_give_io(kType, "SN2", again, false);
    QD_ipserver_set_max_conns(1000);
}

void on_trigger(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    ++*static_cast<int *>(arg);
}

TEST_F(DevServer, BorrowDuringHeartbeatWaitsAndIsWoken) {
    Q_event_t *el = Q_event_create(0);
    int fired = 0;
    Q_event_trigger_t *tr = Q_event_trigger_add(el, on_trigger, &fired);
    Q_io_t *io = conn();
    QD_ipserver_park(kType, "SN1", io);
    ASSERT_TRUE(QD_ipserver_set_in_use(kType, "SN1", true));

    Q_io_t *out = nullptr;
    EXPECT_EQ(QD_ipserver_get_io_wait(kType, "SN1", tr, &out), QD_RESULT_OPRUNNING);
    EXPECT_EQ(out, nullptr);
    Q_event_loop(el, 0);
    EXPECT_EQ(fired, 0);

    ASSERT_TRUE(QD_ipserver_set_in_use(kType, "SN1", false));
    Q_event_loop(el, 0);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(QD_ipserver_get_io_wait(kType, "SN1", tr, &out), QD_RESULT_SUCCESS);
    EXPECT_EQ(out, io);
    QD_ipserver_give_io(kType, "SN1", io, false);
    Q_event_trigger_remove(tr);
    Q_event_destroy(el);
}

TEST_F(DevServer, StopDropsTheTypesClients) {
    QD_ipserver_park(kType, "SN1", conn());
    QD_ipserver_park(static_cast<QD_dev_type_t>(2), "SN2", conn());
    QD_ipserver_stop(kType);
    EXPECT_EQ(QD_ipserver_client_count(), 1u);
    EXPECT_EQ(QD_ipserver_get_io(kType, "SN1"), nullptr);
}

TEST(DevServerInterval, Table) {
    struct {
        size_t clients, slots;
        uint64_t ms;
    } cases[] = {
        {150, 75, 22250}, {10000, 75, 500}, {75, 75, 44750}, {74, 75, 45000}, {0, 0, 45000}, {1, 0, 500},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(QD_ipserver_heartbeat_interval(c.clients, c.slots), c.ms) << c.clients << " / " << c.slots;
    }
}

// Two borrowers racing for one parked connection never both get it.
TEST_F(DevServer, ConcurrentBorrowersNeverShare) {
    Q_io_t *io = conn();
    QD_ipserver_park(kType, "SN1", io);
    std::atomic<int> holders{0};
    std::atomic<bool> shared{false};
    auto worker = [&] {
        for (int i = 0; i < 2000; ++i) {
            Q_io_t *got = QD_ipserver_get_io(kType, "SN1");
            if (got == nullptr) {
                continue;
            }
            if (holders.fetch_add(1) != 0) {
                shared = true;
            }
            holders.fetch_sub(1);
            QD_ipserver_give_io(kType, "SN1", got, false);
        }
    };
    std::thread a(worker), b(worker), c([] {
        for (int i = 0; i < 2000; ++i) {
            QD_ipserver_set_in_use(kType, "SN1", i % 2 == 0);
        }
        QD_ipserver_set_in_use(kType, "SN1", false);
    });
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(shared);
    EXPECT_EQ(QD_ipserver_get_io(kType, "SN1"), io);
    QD_ipserver_give_io(kType, "SN1", io, false);
}

} // namespace
