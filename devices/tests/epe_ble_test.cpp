// The EPE_BLE layer on corlane's BLE test pair: the pairing request on
// connect, the notification request on the first WRITE, the connection
// told above only once the terminal confirms notifications, and data both
// ways on the terminal's characteristic.
#include "epe_fixture.h"

#include <mutex>

namespace {

const char *const SERVICE = "6E400001-B5A3-F393-E0A9-E50E24DC0511";
const char *const CHAR = "6E401001-B5A3-F393-E0A9-E50E24DC0511";

struct Write {
    std::string bytes;
    Q_io_meta_t meta;
};

class EpeBle : public kt::LoopTest {
  protected:
    Q_io_t *io = nullptr;
    Q_io_pair_t *peer = nullptr;
    std::mutex mu;
    std::vector<Q_event_type_t> events;
    std::string got;
    std::string error;

    void start() {
        io = Q_io_pair_create(Q_IO_KIND_BLE, "epe-1", &peer);
        ASSERT_NE(io, nullptr);
        ASSERT_NE(QD_epe_add_ble_layer(io), nullptr);
        run([&] { ASSERT_TRUE(Q_io_event_add(loop, io, cb, this)); });
        // The pair opens on the loop; its CONNECTED is handled there.
        ASSERT_TRUE(rbat::until([&] { return Q_io_pair_connects(peer) > 0; }, std::chrono::seconds(10)));
        settle();
    }
    void TearDown() override {
        if (io != nullptr) {
            run([&] { Q_io_destroy(io); });
            Q_io_pair_destroy(peer);
        }
        kt::LoopTest::TearDown();
    }
    static void cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *t = static_cast<EpeBle *>(arg);
        std::lock_guard<std::mutex> lk(t->mu);
        t->events.push_back(type);
        if (type == Q_EVENT_READ) {
            char buf[512];
            size_t n = 0;
            while (Q_io_read(io, buf, sizeof buf, &n) == Q_IO_SUCCESS && n > 0) {
                t->got.append(buf, n);
            }
        }
        if (type == Q_EVENT_ERROR) {
            const char *e = Q_io_layer_error(Q_io_layer_find(io, "EPE_BLE", 0));
            t->error = e != nullptr ? e : "";
        }
    }
    // Runs fn on the loop's thread and waits for it.
    void run(const std::function<void()> &fn) { rbat::after_queued(loop, fn); }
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
    size_t count(Q_event_type_t type) {
        std::lock_guard<std::mutex> lk(mu);
        return static_cast<size_t>(std::count(events.begin(), events.end(), type));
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
