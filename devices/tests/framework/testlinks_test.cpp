// Test links: ORDANEL_TEST_LINKS points HID, Bluetooth and accessory opens
// at a real TCP port or pseudo-terminal.  The links file's faults, whole
// HID reports both ways, a stream link, a file read again for a key added
// late, a dropped far end, and the device lists.
#include "support/kestrix_fixture.h"
#include "testlinks.h"

#include <corlane/common.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

using kt::Calls;

namespace {

// A far end on a loopback port: takes one connection at a time.
class Peer {
  public:
    // The port in the zeroed address stays 0, so the kernel picks a free one and getsockname reads
    // it back for addr(). Listening starts here, so a client can already connect before the test
    // reaches accept_one().
    Peer() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(lfd_, 4), 0);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Peer() {
        drop();
        close(lfd_);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits up to 20 seconds, then returns false so the test fails instead of hanging in accept.
    // fd_ is overwritten, so drop() an earlier connection before accepting another.
    bool accept_one() {
        pollfd p{lfd_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) {
            return false;
        }
        fd_ = accept(lfd_, nullptr, nullptr);
        return fd_ >= 0;
    }
    // A failed ASSERT leaves only this helper; the calling test runs on and fails again at its
    // next read.
    void send(const std::string &bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    }
    // Reads exactly n bytes (a guard against hanging, not a timing).
    std::string recv_n(size_t n) { return read_n(fd_, n); }
    // Closes the connection but keeps the listener. Resetting fd_ to -1 lets the destructor call
    // this again without closing a descriptor twice.
    void drop() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    // Static so that it also serves a pseudo-terminal master. Returns fewer than n bytes on
    // timeout, end of stream or error, which the caller's comparison then reports. The 20 seconds
    // apply to each poll, not to the whole read.
    static std::string read_n(int fd, size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) {
                break;
            }
            char buf[256];
            // Capping the read at what is still missing leaves later bytes queued for the next
            // call.
            ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) {
                break;
            }
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

  private:
    int lfd_ = -1, fd_ = -1;
    uint16_t port_ = 0;
};

// Gives each test its own directory and links file, and points ORDANEL_TEST_LINKS at it. A test
// writes the file, opens a handle with open(), and compares what the far end received with what
// the I/O trace recorded.
class TestLinks : public kt::LoopTest {
  protected:
    std::string dir, file;

    void SetUp() override {
        kt::LoopTest::SetUp();
        // mkdtemp replaces the X characters in place, so this has to be a writable array. The
        // links file itself doesn't exist until write_links() runs.
        char tmpl[] = "/tmp/kestrix_links_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/links.json";
        setenv("ORDANEL_TEST_LINKS", file.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORDANEL_TEST_LINKS");
        // The file goes first because rmdir removes only an empty directory.
        std::remove(file.c_str());
        rmdir(dir.c_str());
        kt::LoopTest::TearDown();
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is written out before the next call can load it.
    void write_links(const std::string &text) { std::ofstream(file) << text; }

    // Success here means only that the open was started; its outcome arrives in c, so tests wait
    // on c before using the handle. c is passed by address and must outlive the callbacks.
    QD_t *open(QD_conn_t conn, const char *location, Calls &c) {
        QD_t *h = QD_create(conn, QD_DEV_TYPE_INGENICO_RBA, location, nullptr, 0);
        EXPECT_NE(h, nullptr);
        // Set before QD_open, and with reads() cleared, so the record starts with this handle's
        // first bytes.
        h->slots.trace = trace;
        {
            std::lock_guard<std::mutex> lk(reads_m());
            reads().clear();
        }
        char err[128] = "";
        EXPECT_EQ(QD_open(h, Calls::cb, &c, err, sizeof err), QD_RESULT_SUCCESS) << err;
        return h;
    }
    // What the handle read, as its I/O trace saw it.
    static std::mutex &reads_m() {
        static std::mutex m;
        return m;
    }
    static std::string &reads() {
        static std::string r;
        return r;
    }
    // A plain function with no user pointer, which is why the record lives in statics. Types other
    // than 1 are ignored.
    static void trace(QD_t *, int type, const uint8_t *data, size_t len) {
        if (type == 1) {
            std::lock_guard<std::mutex> lk(reads_m());
            reads().append(reinterpret_cast<const char *>(data), len);
        }
    }
    // Waits until the handle has read at least n bytes (a guard against
    // hanging, not a timing).
    std::string read_at_least(size_t n) {
        // 2000 rounds of 10 ms give about 20 seconds. The lock is released before each sleep so
        // that trace() can append.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> lk(reads_m());
                if (reads().size() >= n) {
                    return reads();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After a timeout the partial record is returned, so the failed comparison shows what did
        // arrive.
        std::lock_guard<std::mutex> lk(reads_m());
        return reads();
    }
    void write(QD_t *h, const std::string &bytes) {
        on_loop(h, [&] { EXPECT_TRUE(QD_dev_add_write(h, bytes.data(), bytes.size(), 0)); });
    }
};

TEST_F(TestLinks, FileFaultsNameTheFileAndTheKey) {
    // Each text pairs with a fragment its message must contain. A key may not hold a comma because
    // matching stops at the location's first comma, and report_size is refused on a BT: key.
    struct Case {
        const char *text;
        const char *fault;
    } cases[] = {
        {R"({"HID:": {"tcp": "127.0.0.1:9"},)", "test links file "},
        {R"(["HID:"])", "not a JSON object"},
        {R"({"SER:/dev/ttyS0": {"tcp": "127.0.0.1:9"}})",
         R"(key "SER:/dev/ttyS0": not a HID:, BT: or MFI: key)"},
        {R"({"BLE:AA": {"tcp": "127.0.0.1:9"}})", R"(key "BLE:AA": Bluetooth LE stays on)"},
        {R"({"BT:00:11": {"udp": "127.0.0.1:9"}})", R"(key "BT:00:11": the value is neither)"},
        {R"({"BT:00:11": {"tcp": "127.0.0.1:9", "report_size": 64}})",
         R"(key "BT:00:11": the value is neither)"},
        {R"({"MFI:com.x": "127.0.0.1:9"})", R"(key "MFI:com.x": the value is neither)"},
        {R"({"MFI:com.x": {"tcp": "127.0.0.1:9", "pty": "/dev/pts/1"}})", R"(key "MFI:com.x": the value)"},
        {R"({"HID:": {"tcp": "localhost"}})", R"(key "HID:": "localhost" is not HOST:PORT)"},
        {R"({"HID:": {"tcp": "127.0.0.1:9", "report_size": 0}})", R"(key "HID:": report_size is not)"},
        {R"({"HID:": {"tcp": "127.0.0.1:9", "report_size": 6.5}})", R"(key "HID:": report_size is not)"},
        {R"({"HID:a,b": {"pty": "/dev/pts/1"}})", R"(key "HID:a,b": a key ends before)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        write_links(c.text);
        char *err = nullptr;
        EXPECT_FALSE(QD_test_links_load(file.c_str(), &err));
        // Checked before err is turned into a std::string, which must not be given null.
        ASSERT_NE(err, nullptr);
        EXPECT_NE(std::string(err).find(c.fault), std::string::npos) << err;
        EXPECT_NE(std::string(err).find(file), std::string::npos) << err;
        Q_free(err);
    }
    char *err = nullptr;
    EXPECT_FALSE(QD_test_links_load((dir + "/missing.json").c_str(), &err));
    Q_free(err);
    // The accepted forms: a lower-case prefix, host names, a pty with a report size, and a null
    // error pointer.
    write_links(R"({"HID:": {"pty": "/dev/pts/9", "report_size": 65}, "bt:00:11": {"tcp": "localhost:9"},
                    "MFI:com.x": {"tcp": "h:1"}})");
    EXPECT_TRUE(QD_test_links_load(file.c_str(), nullptr));
}

TEST_F(TestLinks, HidLinkCarriesWholeReportsAndAnswersItsSize) {
    Peer peer;
    write_links(R"({"HID:SER1": {"tcp": ")" + peer.addr() + R"(", "report_size": 8}})");
    Calls o;
    QD_t *h = open(QD_CONN_HID, "SER1", o);
    ASSERT_TRUE(peer.accept_one());
    ASSERT_TRUE(o.wait(1));
    ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;

    size_t in = 0, out = 0;
    on_loop(h, [&] { EXPECT_TRUE(Q_io_hid_report_sizes(h->io, &in, &out)); });
    EXPECT_EQ(in, 8u);
    EXPECT_EQ(out, 8u);

    // A write goes out as reports zero-filled to the size.
    write(h, "hello world!");
    // Twelve bytes become two 8-byte reports, "hello wo" and "rld!" plus four zeros. The explicit
    // length 16 keeps those zeros in the expected string.
    EXPECT_EQ(peer.recv_n(16), std::string("hello world!\0\0\0\0", 16));

    // A report and a part of the next: only the whole one is read.
    peer.send("ABCDEFGH123");
    // Eleven bytes were sent; "123" is held back until five more complete the second report.
    EXPECT_EQ(read_at_least(8), "ABCDEFGH");
    peer.send("45678");
    EXPECT_EQ(read_at_least(16), "ABCDEFGH12345678");

    // The far end goes away: the running operation ends as a disconnect.
    Calls op;
    start_waiting_op(h, &op);
    // The operation must already be waiting, since it is the one expected to end with the
    // disconnect.
    peer.drop();
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_DEVICE_DISCONNECTED);
    EXPECT_EQ(op.at(0).error, "Device unexpectedly disconnected");
    destroy(h);
}

TEST_F(TestLinks, KeyAddedLaterIsFoundAndStreamLinksPassBytesAsTheyAre) {
    Peer peer;
    write_links(R"({"HID:": {"tcp": "127.0.0.1:1"}})");
    // Loads a table without the MFI: key, so the open below succeeds only if the file is read
    // again.
    ASSERT_TRUE(QD_test_links_load(file.c_str(), nullptr));
    // Added after the table was read; matched up to the device's first comma.
    write_links(R"({"HID:": {"tcp": "127.0.0.1:1"}, "MFI:com.ingenico.rba-terminal": {"tcp": ")" +
                peer.addr() + R"("}})");
    Calls o;
    QD_t *h = open(QD_CONN_MFI, "com.ingenico.rba-terminal,SER9", o);
    ASSERT_TRUE(peer.accept_one());
    ASSERT_TRUE(o.wait(1));
    ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
    // A link without report_size offers no report sizes, so the three bytes below arrive unpadded.
    on_loop(h, [&] { EXPECT_FALSE(Q_io_hid_report_sizes(h->io, nullptr, nullptr)); });
    write(h, "abc");
    EXPECT_EQ(peer.recv_n(3), "abc");
    peer.send("xyz");
    EXPECT_EQ(read_at_least(3), "xyz");
    destroy(h);
}

TEST_F(TestLinks, PtyLinkWhoseFarEndClosesIsADisconnect) {
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // Only the name is needed: the link opens the slave side itself. The master is read only after
    // the open has succeeded.
    close(slave);
    write_links(std::string(R"({"BT:00:11:22:33:44:55": {"pty": ")") + name + R"("}})");
    Calls o;
    QD_t *h = open(QD_CONN_BLUETOOTH, "00:11:22:33:44:55", o);
    ASSERT_TRUE(o.wait(1));
    ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
    write(h, "ping");
    EXPECT_EQ(Peer::read_n(master, 4), "ping");

    Calls op;
    start_waiting_op(h, &op);
    // Closing the master hangs up the slave side that the link holds.
    close(master);
    ASSERT_TRUE(op.wait(1));
    EXPECT_EQ(op.at(0).code, QD_RESULT_DEVICE_DISCONNECTED) << op.at(0).error;
    destroy(h);
}

TEST_F(TestLinks, DeviceListsShowTheLinkedDevices) {
    write_links(R"({"HID:SER1": {"tcp": "127.0.0.1:9"}, "BT:00:11:22:33:44:55": {"pty": "/dev/pts/9"},
                    "MFI:com.ingenico.rba-terminal": {"tcp": "127.0.0.1:9"}, "MFI:com.other": {"tcp": "127.0.0.1:9"}})");
    QD_enumerate_hid_t *hid = QD_enumerate_hid_create();
    ASSERT_NE(hid, nullptr);
    // Linked devices are expected at the end, after any real ones, so entries are indexed back
    // from n. The ASSERT_GE keeps n - 1 from wrapping around at zero.
    size_t n = QD_enumerate_hid_len(hid);
    ASSERT_GE(n, 1u);
    EXPECT_STREQ(QD_enumerate_hid_path(hid, n - 1), "HID:SER1");
    EXPECT_STREQ(QD_enumerate_hid_serialnum(hid, n - 1), "SER1");
    EXPECT_STREQ(QD_enumerate_hid_product(hid, n - 1), "TEST LINK (tcp 127.0.0.1:9)");
    QD_enumerate_hid_destroy(hid);

    QD_enumerate_bluetooth_t *bt = QD_enumerate_bluetooth_create();
    n = QD_enumerate_bluetooth_len(bt);
    ASSERT_GE(n, 1u);
    EXPECT_STREQ(QD_enumerate_bluetooth_mac(bt, n - 1), "00:11:22:33:44:55");
    EXPECT_STREQ(QD_enumerate_bluetooth_name(bt, n - 1), "TEST LINK (pty /dev/pts/9)");
    QD_enumerate_bluetooth_destroy(bt);

    QD_enumerate_mfi_t *mfi = QD_enumerate_mfi_create();
    n = QD_enumerate_mfi_len(mfi);
    ASSERT_GE(n, 2u);
    // The two links keep their file order. A protocol with no known device type is still listed,
    // as QD_DEV_TYPE_UNKNOWN.
    EXPECT_STREQ(QD_enumerate_mfi_protocol(mfi, n - 2), "com.ingenico.rba-terminal");
    EXPECT_EQ(QD_enumerate_mfi_type(mfi, n - 2), QD_DEV_TYPE_INGENICO_RBA);
    EXPECT_STREQ(QD_enumerate_mfi_protocol(mfi, n - 1), "com.other");
    EXPECT_EQ(QD_enumerate_mfi_type(mfi, n - 1), QD_DEV_TYPE_UNKNOWN);
    QD_enumerate_mfi_destroy(mfi);
}

} // namespace
