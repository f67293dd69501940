// The EPEMUX layer against corlane's test pair playing the terminal: the
// HELLO exchange and its failures, requests cut to the terminal's buffer
// and paced by its acknowledgements, replies handed up as they arrive.
#include "epe_fixture.h"

#include <mutex>

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) {
        s.push_back(static_cast<char>(v));
    }
    return s;
}

const std::string HELLO_8192 = bytes({0, 1, 0, 0, 0x20, 0});
const std::string DRIVER_HELLO = bytes({0, 1, 0xff, 0xff, 0xff, 0xff});

std::string data_msg(int op, int id, const std::string &payload) {
    size_t n = payload.size();
    return bytes({op, id, int(n >> 24) & 0xff, int(n >> 16) & 0xff, int(n >> 8) & 0xff, int(n) & 0xff}) +
           payload;
}

class EpeMux : public kt::LoopTest {
  protected:
    Q_io_t *io = nullptr;
    Q_io_pair_t *peer = nullptr;
    Q_io_layer_t *layer = nullptr;
    std::mutex mu;
    std::vector<Q_event_type_t> events;
    std::string got; // what the layer handed up
    std::string error;

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
        io = Q_io_pair_create(Q_IO_KIND_PAIR, "term", &peer);
        ASSERT_NE(io, nullptr);
        layer = QD_dev_epe_setup_io_mux(io);
        ASSERT_NE(layer, nullptr);
        run([&] { ASSERT_TRUE(Q_io_event_add(loop, io, cb, this)); });
        // The terminal speaks once the link is up, as over TCP: the pair
        // opens on the loop, and the CONNECTED it raises is handled there.
        ASSERT_TRUE(rbat::until([&] { return Q_io_pair_connects(peer) > 0; }, std::chrono::seconds(10)));
        settle();
    }
    void TearDown() override {
        run([&] { Q_io_destroy(io); });
        Q_io_pair_destroy(peer);
        kt::LoopTest::TearDown();
    }
    static void cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *t = static_cast<EpeMux *>(arg);
        std::lock_guard<std::mutex> lk(t->mu);
        t->events.push_back(type);
        if (type == Q_EVENT_READ) {
            char buf[4096];
            size_t n = 0;
            while (Q_io_read(io, buf, sizeof buf, &n) == Q_IO_SUCCESS && n > 0) {
                t->got.append(buf, n);
            }
        }
        if (type == Q_EVENT_ERROR) {
            const char *e = Q_io_layer_error(Q_io_layer_find(io, "EPEMUX", 0));
            t->error = e != nullptr ? e : "";
        }
    }
    // Runs fn on the loop's thread and waits for it.
    void run(const std::function<void()> &fn) { rbat::after_queued(loop, fn); }
    void settle() { rbat::after_queued(loop); }
    void feed(const std::string &b) {
        Q_io_pair_feed(peer, b.data(), b.size(), nullptr);
        settle();
    }
    // The writes the terminal received, one string each.
    std::vector<std::string> writes() {
        settle();
        std::vector<std::string> out;
        size_t n = 0;
        while (char *w = Q_io_pair_take_write(peer, &n, nullptr)) {
            out.emplace_back(w, n);
            Q_free(w);
        }
        return out;
    }
    std::string all_writes() {
        std::string s;
        for (const std::string &w : writes()) {
            s += w;
        }
        return s;
    }
    size_t count(Q_event_type_t type) {
        std::lock_guard<std::mutex> lk(mu);
        return static_cast<size_t>(std::count(events.begin(), events.end(), type));
    }
    int write(const std::string &b) {
        int r = -1;
        run([&] { r = Q_io_write(io, b.data(), b.size()); });
        return r;
    }
    void open() {
        feed(HELLO_8192);
        ASSERT_EQ(all_writes(), DRIVER_HELLO);
        ASSERT_EQ(count(Q_EVENT_CONNECTED), 1u);
    }
};

TEST_F(EpeMux, HelloExchange) {
    // Nothing reaches the owner before the terminal's HELLO.
    settle();
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 0u);
    EXPECT_EQ(write("x"), Q_IO_WOULDBLOCK);
    // The HELLO may arrive in pieces.
    feed(HELLO_8192.substr(0, 5));
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 0u);
    EXPECT_EQ(all_writes(), "");
    feed(HELLO_8192.substr(5));
    EXPECT_EQ(all_writes(), DRIVER_HELLO);
    EXPECT_EQ(count(Q_EVENT_CONNECTED), 1u);
    EXPECT_GE(count(Q_EVENT_WRITE), 1u);
    run([&] { EXPECT_EQ(Q_io_layer_state(layer), 3); });
    // The time-out no longer counts.
    Q_clock_advance_ms(EPE_MUX_HELLO_MS);
    settle();
    EXPECT_EQ(count(Q_EVENT_ERROR), 0u);
}

struct BadHello {
    std::string bytes;
    const char *error;
    bool after_hello = false; // sent once the link is up
};

class EpeMuxBad : public EpeMux, public ::testing::WithParamInterface<BadHello> {};

TEST_P(EpeMuxBad, RefusedWithItsText) {
    const BadHello &c = GetParam();
    if (c.after_hello) {
        open();
        // A close with another reason is taken without effect.
        feed(bytes({3, 1, 7}));
    }
    if (c.bytes.empty()) {
        Q_clock_advance_ms(EPE_MUX_HELLO_MS - 1);
        settle();
        EXPECT_EQ(count(Q_EVENT_ERROR), 0u);
        Q_clock_advance_ms(1);
    } else {
        Q_io_pair_feed(peer, c.bytes.data(), c.bytes.size(), nullptr);
    }
    // The timer's error reaches the owner through one more turn of the
    // loop; wait for it (a guard, not a timing).
    EXPECT_TRUE(rbat::until([&] { return count(Q_EVENT_ERROR) > 0; }, std::chrono::seconds(10)));
    settle();
    EXPECT_EQ(count(Q_EVENT_ERROR), 1u);
    EXPECT_EQ(count(Q_EVENT_CONNECTED), c.after_hello ? 1u : 0u);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Hello, EpeMuxBad,
    ::testing::Values(
        BadHello{bytes({0, 1, 0, 0, 0x20, 0, 9}), "MUX: OP_HELLO extraneous data"},
        BadHello{bytes({1, 1, 0, 0, 0x20, 0}), "MUX: OP_HELLO unexpected OP_CODE (0x 1)"},
        BadHello{bytes({0, 2, 0, 0, 0x20, 0}), "MUX: OP_HELLO unsupported protocol version (0x 2)"},
        BadHello{bytes({0, 1, 0, 0, 0, 0}), "MUX: OP_HELLO message buffer length is 0"},
        BadHello{"", "Timeout during OP_HELLO initialization"},
        BadHello{bytes({3, 1, 2}), "MUX: Connection closed due to write error", true},
        BadHello{bytes({3, 1, 3}), "MUX: HTTP request forcibly aborted due to MUX protocol violation error",
                 true},
        BadHello{bytes({9}), "MUX: Unknown OP code (0x 9)", true}));

TEST_F(EpeMux, LongRequestGoesOutInChunksPacedByAcks) {
    open();
    std::string req(20000, 'r');
    for (size_t i = 0; i < req.size(); ++i) {
        req[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(write(req), Q_IO_SUCCESS);
    std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], data_msg(1, 1, req.substr(0, 8192)));
    // A second request waits for the whole first to be acknowledged.
    EXPECT_EQ(write("more"), Q_IO_WOULDBLOCK);
    // An old acknowledgement changes nothing.
    feed(bytes({4, 0}));
    EXPECT_TRUE(writes().empty());
    feed(bytes({4, 1}));
    EXPECT_EQ(all_writes(), data_msg(1, 1, req.substr(8192, 8192)));
    size_t write_events = count(Q_EVENT_WRITE);
    feed(bytes({4, 1}));
    EXPECT_EQ(all_writes(), data_msg(1, 1, req.substr(16384)));
    EXPECT_EQ(req.size() - 16384, 3616u);
    EXPECT_EQ(write("more"), Q_IO_WOULDBLOCK);
    feed(bytes({4, 1}));
    EXPECT_TRUE(writes().empty());
    EXPECT_GT(count(Q_EVENT_WRITE), write_events);
    ASSERT_EQ(write("more"), Q_IO_SUCCESS);
    EXPECT_EQ(all_writes(), data_msg(1, 2, "more"));
}

TEST_F(EpeMux, ReplySplitAcrossReadsIsAcknowledgedOnce) {
    open();
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nresponse=0";
    std::string msg = data_msg(2, 7, reply);
    feed(msg.substr(0, 20));
    EXPECT_TRUE(writes().empty());
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(got, reply.substr(0, 14));
    }
    feed(msg.substr(20));
    EXPECT_EQ(all_writes(), bytes({4, 7}));
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(got, reply);
    EXPECT_EQ(std::count(events.begin(), events.end(), Q_EVENT_READ), 2);
}

// A reply the host gave up on is acknowledged and dropped when it comes;
// the next request's reply is handed up.
TEST_F(EpeMux, GivenUpReplyIsDroppedByItsId) {
    open();
    ASSERT_EQ(write("GET /a"), Q_IO_SUCCESS);
    ASSERT_EQ(all_writes(), data_msg(1, 1, "GET /a"));
    feed(bytes({4, 1}));
    run([&] { QD_epe_mux_forget_reply(io); });
    ASSERT_EQ(write("GET /b"), Q_IO_SUCCESS);
    ASSERT_EQ(all_writes(), data_msg(1, 2, "GET /b"));
    feed(bytes({4, 2}));
    // The late reply, in two reads, then the one asked for.
    const std::string late = data_msg(2, 1, "reply to a");
    feed(late.substr(0, 8));
    feed(late.substr(8));
    feed(data_msg(2, 2, "reply to b"));
    EXPECT_EQ(all_writes(), bytes({4, 1, 4, 2}));
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(got, "reply to b");
}

TEST_F(EpeMux, RequestIdWrapsAfter255) {
    open();
    for (int id = 1; id <= 256; ++id) {
        ASSERT_EQ(write("q"), Q_IO_SUCCESS) << id;
        ASSERT_EQ(all_writes(), data_msg(1, id & 0xff, "q")) << id;
        feed(bytes({4, id & 0xff}));
    }
}

TEST_F(EpeMux, FirstChunkTheLinkCannotTakeIsSentOnce) {
    open();
    Q_io_pair_block_writes(peer, true);
    EXPECT_EQ(write("GET / HTTP/1.1\r\n\r\n"), Q_IO_SUCCESS);
    EXPECT_TRUE(writes().empty());
    Q_io_pair_block_writes(peer, false);
    EXPECT_EQ(all_writes(), data_msg(1, 1, "GET / HTTP/1.1\r\n\r\n"));
    // Nothing more goes out until the acknowledgement.
    settle();
    EXPECT_TRUE(writes().empty());
    feed(bytes({4, 1}));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(write("x"), Q_IO_SUCCESS);
}

} // namespace
