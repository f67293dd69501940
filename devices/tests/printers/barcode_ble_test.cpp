// The BARCODE BLE layer on corlane's BLE test pair: the notification
// request on connect, the 5000 ms wait for the scanner, notifications of
// the scanner's route taken (UUIDs in any case) and others dropped, writes
// dropped, the error texts, ERROR and DISCONNECTED passed up; and scanner
// handles on a BLE link.
#include "barcode_fixture.h"
#include "support/ble_pair_fixture.h"

#include <algorithm>
#include <mutex>
#include <vector>

using namespace bct;

namespace {

class BarcodeBle : public BlePairTest {
  protected:
    BarcodeBle() : BlePairTest("BARCODE BLE") {}
    QD_barcode_data_t data{BARCODE_KIND_INATECK, 0, "FEEA", "2AA1"};

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
    }
    // The layer on a pair that connects; blocked: the pair takes no write.
    void start(bool blocked = false) {
        attach(
            "scanner-1", [&](Q_io_t *i) { return barcode_add_ble_layer(i, &data) != nullptr; }, blocked);
        settle();
    }
    void settle() {
        rbat::after_queued(loop);
        rbat::after_queued(loop);
    }
    void advance(int64_t ms) {
        Q_clock_advance_ms(ms);
        settle();
    }
    void notify(const std::string &bytes, const char *service = "FEEA", const char *characteristic = "2AA1") {
        Q_io_meta_t m = route(service, characteristic);
        Q_io_pair_feed(peer, bytes.data(), bytes.size(), &m);
        settle();
    }
    std::string taken() {
        std::lock_guard<std::mutex> lk(mu);
        return got;
    }
    std::string error_text() {
        std::lock_guard<std::mutex> lk(mu);
        return error;
    }
};

TEST_F(BarcodeBle, ConnectAsksForNotificationsAndTheScannerHasFiveSeconds) {
    start();
    size_t n = 99;
    Q_io_meta_t meta{};
    char *w = Q_io_pair_take_write(peer, &n, &meta);
    ASSERT_NE(w, nullptr);
    Q_free(w);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(meta.meta_only);
    EXPECT_TRUE(meta.notify);
    EXPECT_EQ(meta.write_type, Q_IO_BLE_WRITE_SET_NOTIFY);
    EXPECT_STREQ(meta.service_uuid, "FEEA");
    EXPECT_STREQ(meta.characteristic_uuid, "2AA1");
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 1u);
    EXPECT_EQ(data.ble_state, BARCODE_BLE_CONNECTED);
    advance(4999);
    EXPECT_EQ(count(Q_EVENT_ERROR), 0u);
    advance(1);
    EXPECT_EQ(count(Q_EVENT_ERROR), 1u);
    EXPECT_EQ(error_text(), "Timeout waiting for reader");
}

TEST_F(BarcodeBle, TheScannersNotificationsAreTakenOthersDropped) {
    start();
    // Another characteristic's bytes never reach above, but any read
    // shows the scanner is there.
    notify("xx", "FEEA", "2AA2");
    EXPECT_EQ(count(Q_EVENT_READ), 0u);
    EXPECT_EQ(data.ble_state, BARCODE_BLE_READING);
    advance(5000);
    EXPECT_EQ(count(Q_EVENT_ERROR), 0u);
    // The route matches in any case.
    notify("0123", "feea", "2aa1");
    notify("456789\r\n");
    EXPECT_EQ(count(Q_EVENT_READ), 2u);
    EXPECT_EQ(taken(), "0123456789\r\n");
    // The scanner takes no commands: a write is taken and goes nowhere.
    while (char *w = Q_io_pair_take_write(peer, nullptr, nullptr)) {
        Q_free(w);
    }
    run([&] { EXPECT_EQ(Q_io_write(io, "x", 1), Q_IO_SUCCESS); });
    settle();
    EXPECT_EQ(Q_io_pair_take_write(peer, nullptr, nullptr), nullptr);
}

TEST_F(BarcodeBle, ErrorsAndDisconnectsPassUp) {
    struct Row {
        const char *name;
        Q_event_type_t type;
        const char *text;
    };
    for (const Row &r :
         {Row{"error", Q_EVENT_ERROR, "link lost"}, Row{"disconnect", Q_EVENT_DISCONNECTED, ""}}) {
        SCOPED_TRACE(r.name);
        start();
        Q_io_pair_inject(peer, r.type, r.text);
        settle();
        EXPECT_EQ(count(r.type), 1u);
        if (r.type == Q_EVENT_ERROR) {
            EXPECT_EQ(error_text(), r.text);
        }
        // The wait for the scanner ended with the link.
        advance(5000);
        EXPECT_EQ(count(Q_EVENT_ERROR), r.type == Q_EVENT_ERROR ? 1u : 0u);
        TearDown();
        io = nullptr;
        events.clear();
        SetUp();
    }
}

TEST_F(BarcodeBle, ANotificationRequestThatFailsIsAnError) {
    start(true);
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 0u);
    EXPECT_EQ(count(Q_EVENT_ERROR), 1u);
    EXPECT_EQ(error_text().rfind("Error after connecting scanner: ", 0), 0u) << error_text();
}

TEST_F(BarcodeBle, AReadThatFailsIsAnError) {
    start();
    // The link is gone under a read: the read fails rather than blocks.
    Q_io_pair_inject(peer, Q_EVENT_DISCONNECTED, nullptr);
    Q_io_pair_inject(peer, Q_EVENT_READ, "link gone");
    settle();
    EXPECT_EQ(count(Q_EVENT_READ), 0u);
    EXPECT_EQ(count(Q_EVENT_ERROR), 1u);
    EXPECT_EQ(error_text(), "Error reading message: link gone");
}

// Scanner handles on a BLE link.
using BleScanTest = ScanTest;

TEST_F(BleScanTest, AnInateckScannerReadsItsNotificationsAGenericOneGetsNoLayer) {
    opened(QD_DEV_TYPE_INATECK, QD_CONN_BLE);
    on_loop(h, [&] {
        EXPECT_NE(Q_io_layer_find(h->io, "BARCODE BLE", 0), nullptr);
        EXPECT_EQ(barcode_data(h)->ble_state, BARCODE_BLE_CONNECTED);
    });
    Calls c;
    start_barcode(&c);
    Q_io_meta_t m = route("FEEA", "2AA1");
    feed("01234", &m);
    EXPECT_EQ(c.count(), 0u);
    feed("56789\r", &m);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(dict_of(c.at(0))["barcode"], "0123456789");

    // A generic scanner has no route to subscribe to (its type offers no
    // BLE link; the slot still leaves one alone).
    drop();
    h = QD_create(QD_CONN_SERIAL, QD_DEV_TYPE_GENERIC_BARCODE, "scan:1", nullptr, 0);
    ASSERT_NE(h, nullptr);
    Q_io_pair_t *p = nullptr;
    Q_io_t *io = Q_io_pair_create(Q_IO_KIND_BLE, "scanner-2", &p);
    h->conn = QD_CONN_BLE;
    EXPECT_EQ(h->slots.setup_io(h, io), QD_RESULT_SUCCESS);
    EXPECT_EQ(Q_io_layer_find(io, "BARCODE BLE", 0), nullptr);
    EXPECT_EQ(barcode_data(h)->ble_state, 0);
    h->conn = QD_CONN_SERIAL;
    Q_io_destroy(io);
    Q_io_pair_destroy(p);
}

} // namespace
