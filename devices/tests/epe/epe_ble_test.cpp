// The EPE_BLE layer on corlane's BLE test pair: the pairing request on
// connect, the notification request on the first WRITE, the connection
// told above only once the terminal confirms notifications, and data both
// ways on the terminal's characteristic.
#include "epe_fixture.h"
#include "support/ble_pair_fixture.h"

#include <mutex>

namespace {

const char *const SERVICE = "6E400001-B5A3-F393-E0A9-E50E24DC0511";
const char *const CHAR = "6E401001-B5A3-F393-E0A9-E50E24DC0511";

struct Write {
    std::string bytes;
    Q_io_meta_t meta;
};

class EpeBle : public BlePairTest {
  protected:
    EpeBle() : BlePairTest("EPE_BLE") {}

    void start() {
        attach("epe-1", [](Q_io_t *i) { return QD_epe_add_ble_layer(i) != nullptr; });
        settle();
    }
    void settle() { rbat::after_queued(loop); }
    std::vector<Write> writes() {
        settle();
        std::vector<Write> out;
        size_t n = 0;
        Q_io_meta_t meta{};
        while (char *w = Q_io_pair_take_write(peer, &n, &meta)) {
            out.push_back({std::string(w, n), meta});
            Q_free(w);
        }
        return out;
    }
    void notify_state() {
        Q_io_meta_t m{};
        m.meta_only = true;
        m.read_type = Q_IO_BLE_READ_NOTIFY_STATE;
        Q_io_pair_feed(peer, nullptr, 0, &m);
        settle();
    }
};

TEST_F(EpeBle, PairingThenNotificationsThenData) {
    start();
    std::vector<Write> w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, "GET /cgi-bin/page/event?timeout=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_STREQ(w[0].meta.service_uuid, SERVICE);
    EXPECT_STREQ(w[0].meta.characteristic_uuid, CHAR);
    EXPECT_EQ(w[0].meta.write_type, Q_IO_BLE_WRITE_PLAIN);
    EXPECT_FALSE(w[0].meta.meta_only);
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 0u);
    // No request from above before the notifications are on.
    run([&] { EXPECT_EQ(Q_io_write(io, "x", 1), Q_IO_WOULDBLOCK); });
    // The first WRITE asks for notifications.
    Q_io_pair_inject(peer, Q_EVENT_WRITE, nullptr);
    w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, "");
    EXPECT_TRUE(w[0].meta.meta_only);
    EXPECT_TRUE(w[0].meta.notify);
    EXPECT_STREQ(w[0].meta.characteristic_uuid, CHAR);
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 0u);
    // The confirmation is the connection; a second one changes nothing.
    notify_state();
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 1u);
    notify_state();
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 1u);
    // Requests and replies.
    const std::string req = "GET /cgi-bin/platform/sysinfo HTTP/1.1\r\n\r\n";
    run([&] { EXPECT_EQ(Q_io_write(io, req.data(), req.size()), Q_IO_SUCCESS); });
    w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, req);
    EXPECT_STREQ(w[0].meta.service_uuid, SERVICE);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    Q_io_meta_t data{};
    Q_io_pair_feed(peer, reply.data(), reply.size(), &data);
    settle();
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(got, reply);
}

TEST_F(EpeBle, AnErrorBelowIsKeptAsTheLayerText) {
    start();
    Q_io_pair_inject(peer, Q_EVENT_ERROR, "link lost");
    settle();
    EXPECT_EQ(count(Q_EVENT_ERROR), 1u);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(error, "link lost");
}

} // namespace
