// The scanner driver's core: what both create functions set, the slots,
// the info flow, and the scan flow over corlane's test pair, each feed one
// read of the driver.
#include "barcode_fixture.h"

#include <vector>

using namespace bct;

namespace {

// Checks the scanner driver from the outside in. The first test inspects a handle that is created
// but never opened; the ScanTest cases open one over the test pair, start an operation, feed bytes
// from the far end and compare the single answer collected in a Calls object. opened() has to run
// before start_barcode() and feed(), because it sets both the handle and the peer they use. What a
// scan leaves in the read buffer would be seen by the next scan on the same handle, so several
// cases also check that the buffer ends up empty.
TEST(BarcodeCreate, BothTypesGetTheDriverAndItsLinkSettings) {
    Q_event_t *loop = Q_event_create(0);
    ASSERT_TRUE(QD_init(loop, "barcode test"));
    for (QD_dev_type_t type : {QD_DEV_TYPE_GENERIC_BARCODE, QD_DEV_TYPE_INATECK}) {
        SCOPED_TRACE(type);
        QD_t *h = QD_create(QD_CONN_SERIAL, type, "/dev/null", nullptr, 0);
        ASSERT_NE(h, nullptr);
        QD_barcode_data_t *d = barcode_data(h);
        ASSERT_NE(d, nullptr);
        const bool inateck = type == QD_DEV_TYPE_INATECK;
        EXPECT_EQ(d->kind, inateck ? BARCODE_KIND_INATECK : BARCODE_KIND_GENERIC);
        EXPECT_EQ(d->ble_state, 0);
        EXPECT_EQ(d->ble_service, inateck ? "FEEA" : "");
        EXPECT_EQ(d->ble_characteristic, inateck ? "2AA1" : "");
        EXPECT_EQ(h->baud, 115200u);
        EXPECT_EQ(h->flow_control, 0u);
        EXPECT_EQ(h->serial_mode, 0u);
        EXPECT_EQ(h->serial_flags, 1u);
        // A null slot has to stop the test here, since the next line calls through it.
        ASSERT_NE(h->slots.caps, nullptr);
        EXPECT_EQ(h->slots.caps(h), QD_CAP_BARCODEREAD);
        for (const void *slot : {(const void *)h->slots.connected, (const void *)h->slots.destroy,
                                 (const void *)h->slots.info, (const void *)h->slots.trace,
                                 (const void *)h->slots.setup_io, (const void *)h->slots.read_barcode}) {
            EXPECT_NE(slot, nullptr);
        }
        // Everything else stays empty: the framework answers FUNCNOTSUPPORTED.
        EXPECT_EQ(h->slots.open, nullptr);
        EXPECT_EQ(h->slots.print, nullptr);
        EXPECT_EQ(h->slots.cashdrawer_open, nullptr);
        EXPECT_EQ(h->slots.payment_start, nullptr);
        EXPECT_TRUE(QD_destroy(h, nullptr, nullptr));
        // Gives the loop some turns after the destroy, so that anything the destroy left queued
        // can run before the next handle is made and before QD_deinit.
        for (int i = 0; i < 10; ++i) {
            Q_event_loop(loop, 0);
        }
    }
    QD_deinit();
    Q_event_destroy(loop);
}

// Each feed is one read; the barcode is answered only after the last one.
struct ScanRow {
    const char *name;
    // Needs at least one element, because the test takes back() of it as the feed that completes
    // the scan.
    std::vector<std::string> feeds;
    std::string barcode;
};

// Splits a string into one-byte feeds: "0123456789\r" gives eleven, so ten of them must pass
// without an answer.
std::vector<std::string> bytes_of(const std::string &s) {
    std::vector<std::string> out;
    for (char c : s) {
        out.emplace_back(1, c);
    }
    return out;
}

TEST_F(ScanTest, ABarcodeIsReadOnceWholeAndWhatFollowsItIsDropped) {
    // The 300 digits go in as 200 and then 100. The first feed is below the limit and has no line
    // end, so the scan waits; the second passes 255, which answers the first 255 digits and drops
    // the other 45.
    const std::string long_line(300, '7');
    const ScanRow rows[] = {
        {"one line", {"0123456789\r\n"}, "0123456789"},
        {"LF only", {"0123456789\n"}, "0123456789"},
        // The CR completes it; the LF of a CR LF end would come as the
        // next scan's stray line end (the rows below).
        {"every byte its own read", bytes_of("0123456789\r"), "0123456789"},
        {"a notification's few bytes", {"0123", "456", "789\r\n"}, "0123456789"},
        {"a stray LF first", {"\n0123456789\r\n"}, "0123456789"},
        {"CR and LF apart, the barcode behind the LF", {"\r", "\n0123456789\r\n"}, "0123456789"},
        {"line ends alone first", {"\r\n", "\r\n", "0123456789\r"}, "0123456789"},
        {"two scans in one read: the second is dropped", {"0123456789\r\n9876543210\r\n"}, "0123456789"},
        {"no line end: cut at 255", {long_line.substr(0, 200), long_line.substr(200)}, std::string(255, '7')},
        {"255 without a line end is whole", {std::string(255, '5')}, std::string(255, '5')},
    };
    // One handle serves all the rows, so a row that left bytes behind would spoil the one after
    // it.
    opened(QD_DEV_TYPE_GENERIC_BARCODE);
    for (const ScanRow &r : rows) {
        SCOPED_TRACE(r.name);
        Calls c;
        start_barcode(&c);
        // Stops before the last feed; a row with a single feed skips this loop.
        for (size_t i = 0; i + 1 < r.feeds.size(); ++i) {
            feed(r.feeds[i]);
            EXPECT_EQ(c.count(), 0u) << "answered after feed " << i;
        }
        feed(r.feeds.back());
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS) << c.at(0).error;
        EXPECT_EQ(dict_of(c.at(0))["barcode"], r.barcode);
        // In the row with two scans in one read, "9876543210" left here would become the next
        // row's barcode.
        EXPECT_EQ(buffered(), "");
    }
}

TEST_F(ScanTest, AnEmptyBufferAndLoneLineEndsWaitWithNoTimeOut) {
    opened(QD_DEV_TYPE_GENERIC_BARCODE);
    Calls c;
    start_barcode(&c);
    // The log check and the feeds below count on the scan already waiting, so the test polls for
    // that state first.
    ASSERT_TRUE(rbat::until([&] { return waiting_in() == "Start scan"; }, std::chrono::seconds(10)));
    EXPECT_NE(log().find("Buffer empty"), std::string::npos);
    feed("\r\n");
    EXPECT_NE(log().find("No message found in 2 bytes"), std::string::npos);
    EXPECT_EQ(buffered(), "");
    // No time-out: an hour later the scan still waits.
    Q_clock_advance_ms(3600 * 1000);
    // The fixture's clock is manual, so the hour passes at once; the loop must still turn for a
    // timer that came due to show itself before the count is checked.
    rbat::after_queued(loop);
    EXPECT_EQ(c.count(), 0u);
    EXPECT_EQ(waiting_in(), "Start scan");
    feed("42\r");
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(dict_of(c.at(0))["barcode"], "42");
    // log() returns everything gathered since the fixture was set up, so this also finds text
    // logged before the earlier calls.
    EXPECT_NE(log().find("Scan barcode"), std::string::npos);
}

TEST_F(ScanTest, TheMakerComesWithTheSecondInfo) {
    struct Row {
        QD_dev_type_t type;
        const char *maker;
    };
    for (const Row &r : {Row{QD_DEV_TYPE_INATECK, "Inateck"}, Row{QD_DEV_TYPE_GENERIC_BARCODE, "Unknown"}}) {
        SCOPED_TRACE(r.maker);
        // opened() drops the previous handle, so the first request below really is the first one
        // on a new handle.
        opened(r.type);
        Calls first, second;
        ASSERT_EQ(QD_dev_info(h, Calls::cb, &first), QD_RESULT_SUCCESS);
        ASSERT_TRUE(first.wait(1));
        EXPECT_EQ(first.at(0).code, QD_RESULT_SUCCESS);
        // count() tells a missing key from one with an empty value; the maker must be absent here,
        // not blank.
        EXPECT_EQ(dict_of(first.at(0)).count("device_manuf"), 0u);
        ASSERT_EQ(QD_dev_info(h, Calls::cb, &second), QD_RESULT_SUCCESS);
        ASSERT_TRUE(second.wait(1));
        EXPECT_EQ(dict_of(second.at(0))["device_manuf"], r.maker);
        EXPECT_NE(log().find("Get scanner info"), std::string::npos);
    }
}

TEST_F(ScanTest, ReadsAreTracedAndNothingIsWritten) {
    opened(QD_DEV_TYPE_GENERIC_BARCODE);
    Calls c;
    start_barcode(&c);
    feed("0123456789\r\n");
    ASSERT_TRUE(c.wait(1));
    std::string l = log();
    EXPECT_NE(l.find("SERIAL READ"), std::string::npos) << l;
    // The trace keeps the CR LF that the barcode in the answer leaves out.
    EXPECT_EQ(rbat::dumped_bytes(l), "0123456789\r\n");
    size_t n = 0;
    char *w = Q_io_pair_take_written(peer, &n, nullptr);
    EXPECT_EQ(n, 0u);
    Q_free(w);
}

} // namespace
