// The CROS channel layer against the reader's side of the channel (the
// simulator's codec) over corlane's in-memory pairs, on the manual clock:
// the handshake of every link kind, blocks and their acknowledgement,
// NAKs, resends and time-outs, the HID report framing, and the CRC-8.
#include "cros.h"
#include "cros/cros_int.h"
#include "cros_fixture.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/event.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace sim = termsim::cros;

namespace {
using crost::bytes;

// Polls on the real steady clock, because the library's own clock is manual here and would not
// move by itself. The predicate runs again about every millisecond, so one with side effects must
// add up its results, as wait_written does. After ten seconds it gives up and returns false
// instead of hanging the test run.
bool until(const std::function<bool()> &pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(CrosCrc, Vectors) {
    struct Case {
        const char *hex;
        uint8_t crc;
    } cases[] = {
        {"313233343536373839", 0xF4},       // "123456789"
        {"D000000000", 0x6D},               // the message D0 00 without data
        {"00000006D0000000006D", 0xCC},     // the HID init packet
        {"00000008D0000000020100DF", 0xC1}, // the serial init packet
    };
    // Each vector goes through both the library's CRC and the simulator's, so a change that breaks
    // just one of them shows up here and not later as a puzzling NAK.
    for (const Case &c : cases) {
        std::string b = bytes(c.hex);
        EXPECT_EQ(Q_mem_calc_crc8_ccitt(b.data(), b.size()), c.crc) << c.hex;
        EXPECT_EQ(sim::crc8(b), c.crc) << c.hex;
    }
    std::string msg;
    // Null data of length 0 still gives a whole message of six bytes: two for the command, one
    // zero, two for the data length and the CRC 6D. This six-byte overhead is what the sizes in
    // the later tests count on.
    QD_cros_build_message(&msg, 0xD000, nullptr, 0);
    EXPECT_EQ(termsim::to_hex(msg), "D0 00 00 00 00 6D");
}

// Packs and unpacks a packet without any channel. The return value of the unwrap is 0 for a good
// packet and otherwise the NAK reason: 1 for the CRC, 2 for a length that does not fit, 6 for an
// index outside the count.
TEST(CrosPacket, UnwrapReasons) {
    cros_channel_header_t h;
    h.count = 2;
    h.index = 1;
    std::string good;
    wrap_channel_packet(&good, &h, "AB", 2);
    EXPECT_EQ(good, sim::packet(0, 2, 1, "AB"));
    std::string bad_crc = good;
    // Flipping one bit of the last byte damages the CRC alone, so header and payload stay right
    // and the reason can only be 1.
    bad_crc.back() = static_cast<char>(bad_crc.back() ^ 1);
    // With the last byte gone, the length in the header no longer agrees with the bytes at hand.
    // This is reported as reason 2, ahead of the CRC that is missing as well.
    std::string short_len = good.substr(0, good.size() - 1);
    // A count of 2 allows the indexes 0 and 1, so 3 is out of range in a packet that is otherwise
    // well formed.
    std::string bad_index = sim::packet(0, 2, 3, "AB");
    struct Case {
        std::string wire;
        // When set, the packet is expected to start with the report ID 01, which the unwrap strips
        // before it reads the header.
        bool hid;
        int reason;
    } cases[] = {
        {good, false, 0},      {"\x01" + good, true, 0}, {bad_crc, false, 1},
        {short_len, false, 2}, {"\x01\x02", false, 2},   {bad_index, false, 6},
    };
    for (Case &c : cases) {
        cros_channel_header_t got;
        // The unwrap works in place: on success the string is cut down to the payload, here "AB".
        // The copy keeps the table's bytes for the failure text.
        std::string w = c.wire;
        EXPECT_EQ(unwrap_channel_packet(&w, c.hid, &got), c.reason) << termsim::to_hex(c.wire);
        if (c.reason == 0) {
            EXPECT_EQ(w, "AB");
            EXPECT_EQ(got.count, 2);
            EXPECT_EQ(got.index, 1);
        }
    }
    EXPECT_STREQ(QD_cros_nak_to_string(6), "bad block index");
    EXPECT_STREQ(QD_cros_nak_to_string(255), "invalid use (dev error)");
    // A code that has no text of its own gives "unknown" and not a null pointer.
    EXPECT_STREQ(QD_cros_nak_to_string(9), "unknown");
}

// A channel on a pair; the test plays the reader with the simulator's codec.
class Chan : public ::testing::Test {
  protected:
    // Runs on the thread below. The test body reaches the channel and its peer through on_loop, so
    // that they are not used from two threads at once.
    Q_event_t *loop = nullptr;
    std::thread th;
    Q_io_t *io = nullptr;
    // The far end of the pair: what the host writes is taken from it, and what the reader says is
    // fed into it.
    Q_io_pair_t *peer = nullptr;
    // Guards connected, delivered and error, which event_cb fills while the test body polls them.
    std::mutex m;
    int connected = 0;
    std::string delivered;
    std::string error;
    // Used from the test body only, so it needs no lock. Its link kind and block size must follow
    // those of the channel, or the two sides frame their packets differently.
    sim::Codec codec;
    std::vector<std::string> reader_link; // the reader codec's own ACK/NAK packets

    void SetUp() override {
        // The clock is made manual before the loop exists, so time-outs are driven by the tests'
        // own advances and not by how fast the machine is.
        Q_clock_set_manual(1700000000000);
        loop = Q_event_create(0);
        th = std::thread([this] { Q_event_loop(loop, Q_EVENT_NO_LIMIT); });
        // The codec's own acknowledgements are collected and not fed to the host. A test that
        // wants the host to see an ACK or NAK feeds it explicitly and so decides when it arrives.
        codec.link_out = [this](const std::string &b) { reader_link.push_back(b); };
    }
    // The order matters: the channel is destroyed on the loop while that still runs, then the loop
    // is told to end and its thread joined, and only then are the peer and the loop freed. The
    // real clock comes back last.
    void TearDown() override {
        if (io != nullptr) {
            on_loop([this] { Q_io_destroy(io); });
        }
        Q_event_done(loop);
        th.join();
        Q_io_pair_destroy(peer);
        Q_event_destroy(loop);
        Q_clock_set_real();
    }

    // Runs fn on the loop's thread and returns when it has finished. The job lives on the caller's
    // stack, which works only because of this wait. Calling it from the loop's own thread would
    // block for good, since the task could not start.
    void on_loop(std::function<void()> fn) {
        struct Job {
            std::function<void()> fn;
            std::promise<void> done;
        } job{std::move(fn), {}};
        Q_event_queue_task(
            loop,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                auto *j = static_cast<Job *>(a);
                j->fn();
                j->done.set_value();
            },
            &job);
        job.done.get_future().wait();
    }

    // The channel's event handler. It adds to the fixture's fields under the lock, and the tests
    // find the changes by polling got, err and connected.
    static void event_cb(Q_event_t *, Q_event_type_t type, Q_io_t *io, void *arg) {
        auto *t = static_cast<Chan *>(arg);
        std::lock_guard<std::mutex> lk(t->m);
        if (type == Q_EVENT_CONNECTED) {
            ++t->connected;
        } else if (type == Q_EVENT_READ) {
            char buf[512];
            size_t got = 0;
            // Reads until nothing is left, so a message longer than the 512-byte buffer is still
            // collected whole, piece by piece.
            while (Q_io_read(io, buf, sizeof buf, &got) == Q_IO_SUCCESS && got > 0) {
                t->delivered.append(buf, got);
            }
        } else if (type == Q_EVENT_ERROR) {
            t->error = Q_io_error(io);
        }
    }

    // The host's channel on a pair of the given kind, put on the loop.
    void open(uint32_t kind, termsim::Link::Kind sim_kind = termsim::Link::STREAM, size_t report = 64) {
        // Picks the transport the pair pretends to be. The first match wins, with HID tested
        // before the rest, and a kind without any of these flags, such as serial, gets the plain
        // pair.
        Q_io_kind_t k = (kind & QD_CONN_HID) != 0                      ? Q_IO_KIND_HID
                        : (kind & (QD_CONN_BLE | QD_CONN_BLESRV)) != 0 ? Q_IO_KIND_BLE
                        : (kind & QD_CONN_BLUETOOTH) != 0              ? Q_IO_KIND_BT
                        : (kind & QD_CONN_MFI) != 0                    ? Q_IO_KIND_IAP
                                                                       : Q_IO_KIND_PAIR;
        io = Q_io_pair_create(k, "cros", &peer);
        ASSERT_NE(io, nullptr);
        if (k == Q_IO_KIND_HID) {
            Q_io_pair_set_report_sizes(peer, report, report);
        }
        termsim::Link l;
        l.kind = sim_kind;
        l.report_size = report;
        codec.set_link(l);
        // The channel layer goes on before the io joins the loop. Nothing more is needed to start
        // the handshake: the tests simply wait for the first bytes after open.
        ASSERT_NE(QD_cros_add_channel_layer(io, kind), nullptr);
        ASSERT_TRUE(Q_io_event_add(loop, io, event_cb, this));
    }

    // Takes everything the host has written so far and so empties the peer's buffer; a second call
    // returns only what is new. The buffer handed out belongs to the caller and is freed here.
    std::string written() {
        std::string all;
        size_t n = 0;
        on_loop([&] {
            char *w = Q_io_pair_take_written(peer, &n, nullptr);
            all.assign(w != nullptr ? w : "", n);
            Q_free(w);
        });
        return all;
    }
    // Waits for the host's next bytes (at least n).
    std::string wait_written(size_t n) {
        std::string all;
        EXPECT_TRUE(until([&] {
            // Bytes may come over several polls, so they are added up. The result can be longer
            // than n, which is why comparing it with an exact packet also catches surplus bytes
            // that have already arrived.
            all += written();
            return all.size() >= n;
        })) << "have "
            << termsim::to_hex(all);
        return all;
    }
    // Plays bytes from the reader into the channel. The metadata is only needed for BLE, where it
    // tells what sort of read this is.
    void feed(const std::string &b, const Q_io_meta_t *meta = nullptr) {
        on_loop([&] { Q_io_pair_feed(peer, b.data(), b.size(), meta); });
    }
    int write(const std::string &msg) {
        int r = -1;
        on_loop([&] { r = Q_io_write(io, msg.data(), msg.size()); });
        return r;
    }
    int state() {
        int s = -1;
        on_loop([&] { s = QD_cros_channel_state(io); });
        return s;
    }
    std::string err() {
        std::lock_guard<std::mutex> lk(m);
        return error;
    }
    std::string got() {
        std::lock_guard<std::mutex> lk(m);
        return delivered;
    }
    // The reader's messages decoded from what the host wrote.
    std::vector<termsim::Msg> decode(const std::string &wire) {
        // Feeds the host's raw packets to the codec and drains every message they complete. Blocks
        // of an unfinished message stay in the codec and yield nothing yet.
        codec.feed(wire);
        std::vector<termsim::Msg> out;
        termsim::Msg msg;
        while (codec.next(msg)) {
            out.push_back(msg);
        }
        return out;
    }
    // Builds the reader's last handshake reply, which tells the host the largest block it may
    // send. The size goes out as four decimal digits in two bytes: 1024 becomes 10 24 and 16
    // becomes 00 16.
    std::string final_reply(size_t block) {
        std::string d;
        d += static_cast<char>((block / 1000 % 10) << 4 | (block / 100 % 10));
        d += static_cast<char>((block / 10 % 10) << 4 | (block % 10));
        // The reply itself is framed with a block size of 1024, so that it goes out as one packet
        // even when it announces a block as small as 16. The running helper sets the announced
        // size afterwards.
        codec.set_block_size(1024);
        return codec.encode(sim::message(0x5001, sim::tlv("DF3A", d)));
    }
    // A serial channel through its handshake with the given block size.
    void running(size_t block, uint32_t kind = QD_CONN_SERIAL,
                 termsim::Link::Kind sim_kind = termsim::Link::STREAM) {
        open(kind, sim_kind);
        // The reply may only follow the host's init packet: 13 bytes on a stream, which are four
        // of header, eight of message and one of CRC, or one full report of 64 on HID.
        std::string init = wait_written(sim_kind == termsim::Link::HID ? 64 : 13);
        feed(final_reply(block));
        ASSERT_TRUE(until([&] { return state() == CROS_CH_RUNNING; })) << err();
        codec.set_block_size(block);
    }
};

TEST_F(Chan, InitPerKind) {
    // Serial: one packet carrying D0 00 with data 01 00; HID the same
    // command without data, padded to the report.
    open(QD_CONN_SERIAL);
    // Byte by byte: status 00, count and index 00, length 00 08, then the message with command D0
    // 00, a zero, data length 00 02, data 01 00 and CRC DF, and last the packet's own CRC C1.
    EXPECT_EQ(termsim::to_hex(wait_written(13)), "00 00 00 08 D0 00 00 00 02 01 00 DF C1");
    // Serial has no exchange before the init command, so the channel is at once waiting for the
    // final reply.
    EXPECT_EQ(state(), CROS_CH_FINAL);
    feed(final_reply(1024));
    EXPECT_TRUE(until([&] { return state() == CROS_CH_RUNNING; }));
    EXPECT_TRUE(until([&] {
        std::lock_guard<std::mutex> lk(m);
        return connected >= 1;
    }));
    on_loop([&] { EXPECT_EQ(QD_cros_channel_block_size(io), 1024u); });
}

TEST_F(Chan, InitHidIsOneReport) {
    open(QD_CONN_HID, termsim::Link::HID, 64);
    std::string init = wait_written(64);
    ASSERT_EQ(init.size(), 64u);
    // The report ID 01 comes first, then the packet of 11 bytes. These twelve and the 52 zeros
    // checked next make up the 64 of the report.
    EXPECT_EQ(termsim::to_hex(init.substr(0, 12)), "01 00 00 00 06 D0 00 00 00 00 6D CC");
    EXPECT_EQ(init.substr(12), std::string(52, '\0'));
    // 58 is the most that fits a report of 64: one byte goes to the report ID, four to the packet
    // header and one to the CRC.
    feed(codec.encode(sim::message(0x5001, sim::tlv("DF3A", bytes("0058")))));
    ASSERT_TRUE(until([&] { return state() == CROS_CH_RUNNING; })) << err();
    codec.set_block_size(58);
    // A message of two blocks: each packet, and the ACK of the reader's
    // two-block reply, is exactly one report.
    std::string msg = sim::message(0x8000, std::string(70, 'x'));
    // 70 bytes of data and 6 of overhead make 76, which is split into blocks of 58 and 18.
    EXPECT_EQ(write(msg), Q_IO_SUCCESS);
    std::string first = wait_written(64);
    EXPECT_EQ(first.size(), 64u);
    // An ACK built by hand for block 0 of 2. The codec's own ACK lends only its first byte, the
    // report ID; five bytes of empty packet and 58 zeros fill the report to 64.
    feed(codec.ack(true).substr(0, 1) + sim::packet(0, 2, 0, "") + std::string(64 - 6, '\0'));
    std::string second = wait_written(64);
    EXPECT_EQ(second.size(), 64u);
    std::vector<termsim::Msg> msgs = decode(first + second);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].payload, msg);
    // 80 bytes and 6 of overhead make 86, sent as blocks of 58 and 28. The host acknowledges each
    // with a padded report, hence the 128 bytes waited for, and delivers all 86 as one message.
    feed(codec.encode(sim::message(0x0001, std::string(80, 'y'))));
    std::string acks = wait_written(128);
    EXPECT_EQ(acks.size(), 128u);
    EXPECT_TRUE(until([&] { return got().size() == 86; }));
}

// On these links a ten-byte request and its answer come before the init command. The reader may
// send other blocks ahead of that answer, and the host must pass over them, alone or one after the
// other, and still find it.
TEST_F(Chan, InitBluetoothSkipsItsBlocks) {
    struct Case {
        const char *name;
        std::string before;
        uint32_t kind;
    } cases[] = {
        {"plain", "", QD_CONN_BLUETOOTH},
        {"preamble", bytes("FF550200EE1000000000"), QD_CONN_BLUETOOTH},
        {"long block", std::string(10, '\0') + std::string(68, '\x22'), QD_CONN_BLUETOOTH},
        {"both", bytes("FF550200EE1000000000") + std::string(10, '\0') + std::string(68, '\x22'),
         QD_CONN_BLUETOOTH},
        {"accessory", bytes("FF550200EE1000000000"), QD_CONN_MFI},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open(c.kind, c.kind == QD_CONN_MFI ? termsim::Link::MFI : termsim::Link::BT);
        EXPECT_EQ(termsim::to_hex(wait_written(10)), "55 07 00 3F 00 00 03 E8 01 CE");
        // The answer in two pieces: nothing moves until it is whole.
        std::string answer = c.before + bytes("6607003F000003E801BD");
        // The cut after five bytes falls inside the answer itself in the plain case and inside the
        // block ahead of it in the others, so both have to survive arriving in parts.
        feed(answer.substr(0, 5));
        feed(answer.substr(5));
        EXPECT_EQ(termsim::to_hex(wait_written(10)), "AA 50 80 00 03 10 03 E8 4B BB");
        feed(final_reply(512));
        EXPECT_TRUE(until([&] { return state() == CROS_CH_RUNNING; })) << err();
    }
}

TEST_F(Chan, InitBleSetsNotifyFirst) {
    open(QD_CONN_BLE);
    Q_io_meta_t meta{};
    // Starts at 1 so that the 0 expected below must come from the call: the notify request is a
    // write that carries metadata and no bytes.
    size_t n = 1;
    ASSERT_TRUE(until([&] {
        char *w = nullptr;
        // Takes a single write with its metadata, unlike written, which joins all of them and
        // drops the metadata.
        on_loop([&] { w = Q_io_pair_take_write(peer, &n, &meta); });
        bool got_one = w != nullptr;
        Q_free(w);
        return got_one;
    }));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(meta.meta_only);
    EXPECT_TRUE(meta.notify);
    EXPECT_EQ(meta.write_type, Q_IO_BLE_WRITE_SET_NOTIFY);
    EXPECT_STREQ(meta.service_uuid, "FFA0");
    EXPECT_STREQ(meta.characteristic_uuid, "FFA1");
    // The reader's confirmation that notifications are on, again metadata without bytes. Only then
    // does the host send the same ten-byte request as on Bluetooth.
    Q_io_meta_t answer{};
    answer.meta_only = true;
    answer.read_type = Q_IO_BLE_READ_NOTIFY_STATE;
    feed("", &answer);
    std::string w = wait_written(10);
    EXPECT_EQ(termsim::to_hex(w), "55 07 00 3F 00 00 03 E8 01 CE");
    on_loop([&] {
        // The bytes were already taken above, so this call is made for the metadata alone: data is
        // written to FFA3 with a response, while the notify request went to FFA1.
        char *x = Q_io_pair_take_written(peer, &n, &meta);
        Q_free(x);
    });
    EXPECT_STREQ(meta.characteristic_uuid, "FFA3");
    EXPECT_EQ(meta.write_type, Q_IO_BLE_WRITE_WITH_RESPONSE);
    // A read of another type is no data: it is passed over.
    Q_io_meta_t other{};
    other.read_type = 3;
    // Ten bytes, as long as the real answer. If the channel took them as data, they would stand in
    // front of the answer fed next.
    feed(bytes("FFFFFFFFFFFFFFFFFFFF"), &other);
    feed(bytes("6607003F000003E801BD"));
    EXPECT_EQ(termsim::to_hex(wait_written(10)), "AA 50 80 00 03 10 03 E8 4B BB");
    feed(final_reply(1024));
    EXPECT_TRUE(until([&] { return state() == CROS_CH_RUNNING; })) << err();
}

// The reply arrives in good framing each time, but the block size in it is absent, cut off or
// unusable. The channel must then fail with a text that names the cause, since it cannot split
// messages without that size.
TEST_F(Chan, FinalReplyFaults) {
    struct Case {
        const char *name;
        std::string data;
        std::string error;
    } cases[] = {
        {"no DF3A", sim::tlv("DF01", "\x01"),
         "Error reading final SERIAL channel init response: couldn't find max receive block size (wrong "
         "device?)"},
        {"DF3A at the end", sim::tlv("DF01", "\x01") + bytes("DF3A02"),
         "Error reading final SERIAL channel init response: couldn't find max receive block size (wrong "
         "device?)"},
        {"block size 0", sim::tlv("DF3A", bytes("0000")),
         "Error reading final SERIAL channel init response: invalid max receive block size (0)"},
        {"not BCD", sim::tlv("DF3A", bytes("00AB")),
         "Error reading final SERIAL channel init response: invalid max receive block size (171)"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        open(QD_CONN_SERIAL);
        wait_written(13);
        codec.set_block_size(1024);
        feed(codec.encode(sim::message(0x5001, c.data)));
        EXPECT_TRUE(until([&] { return !err().empty(); }));
        // For the value 00 AB, which is not decimal digits, the text shows the plain binary
        // number, 0xAB = 171.
        EXPECT_EQ(err(), c.error);
        EXPECT_EQ(state(), CROS_CH_FAILED);
    }
    // A reply of another command is another device.
    TearDown();
    SetUp();
    open(QD_CONN_SERIAL);
    wait_written(13);
    // The block size in this reply is a good one, so it is the command 5002 in place of 5001 that
    // makes the host turn it down.
    feed(codec.encode(sim::message(0x5002, sim::tlv("DF3A", bytes("1024")))));
    EXPECT_TRUE(until([&] { return !err().empty(); }));
    EXPECT_EQ(err(), "Final SERIAL channel init response didn't match (wrong device?)");
}

TEST_F(Chan, InitTimesOut) {
    open(QD_CONN_SERIAL);
    wait_written(13);
    // The two steps add up to 10,000 ms, the limit for the handshake. The init packet was awaited
    // first, so the channel is already expecting its reply when the clock moves.
    Q_clock_advance_ms(9999);
    Q_clock_advance_ms(1);
    EXPECT_TRUE(until([&] { return !err().empty(); }));
    EXPECT_EQ(err(), "Channel: timeout while initializing SERIAL connection");
}

TEST_F(Chan, BlockSizeEdges) {
    running(16);
    // Exactly one block: sent without waiting for an ACK.
    std::string one = sim::message(0x8000, std::string(10, 'a'));
    ASSERT_EQ(one.size(), 16u);
    EXPECT_EQ(write(one), Q_IO_SUCCESS);
    // A full block of 16 with five bytes of packet around it.
    std::string w = wait_written(21);
    EXPECT_EQ(w, sim::packet(0, 1, 0, one));
    EXPECT_EQ(write(one), Q_IO_SUCCESS);
    wait_written(21);
    // One byte more: two blocks, the second only after the ACK of the
    // first, and nothing else while it waits.
    std::string two = sim::message(0x8000, std::string(11, 'b'));
    EXPECT_EQ(write(two), Q_IO_SUCCESS);
    std::string b0 = wait_written(21);
    EXPECT_EQ(b0, sim::packet(0, 2, 0, two.substr(0, 16)));
    // While block 0 waits for its ACK, a new message is refused and not queued. The exact
    // comparison of the next packet shows that none of it slipped in between.
    EXPECT_EQ(write(one), Q_IO_WOULDBLOCK);
    // An ACK is a packet with status 0 and no payload that repeats the count and index of the
    // block it confirms.
    feed(sim::packet(0, 2, 0, ""));
    std::string b1 = wait_written(6);
    EXPECT_EQ(b1, sim::packet(0, 2, 1, two.substr(16)));
    EXPECT_EQ(static_cast<uint8_t>(b1[1]), 0x11); // count nibble 1, index 1
    feed(sim::packet(0, 2, 1, ""));
    // The ACK is handled on the loop, so the write is tried until the channel is free again. The
    // polling stops at the first success, so the message goes out once.
    EXPECT_TRUE(until([&] { return write(one) == Q_IO_SUCCESS; }));
    // Seventeen blocks are refused before anything is sent.
    wait_written(21);
    // 257 bytes would need 17 blocks, but the header keeps the count less one in four bits, so 16
    // is the limit. The 256 bytes written below just fit.
    EXPECT_EQ(write(std::string(16 * 16 + 1, 'c')), Q_IO_INVALID);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(write(std::string(16 * 16, 'c')), Q_IO_SUCCESS);
}

TEST_F(Chan, ReceivedBlocks) {
    running(16);
    // A single block is delivered without an ACK.
    std::string small = sim::message(0x0001, "hi");
    feed(sim::packet(0, 1, 0, small));
    EXPECT_TRUE(until([&] { return got() == small; }));
    EXPECT_EQ(written(), "");
    // Three blocks: each acknowledged, the message delivered after the last.
    std::string big = sim::message(0x0001, std::string(35, 'z'));
    ASSERT_EQ(big.size(), 41u);
    // 41 bytes arrive as blocks of 16, 16 and 9.
    feed(sim::packet(0, 3, 0, big.substr(0, 16)));
    EXPECT_EQ(wait_written(5), sim::packet(0, 3, 0, ""));
    // The wrong index: NAK 6 with the index expected, earlier blocks kept.
    feed(sim::packet(0, 3, 2, big.substr(32)));
    EXPECT_EQ(wait_written(5), sim::packet(6, 3, 1, ""));
    feed(sim::packet(0, 3, 1, big.substr(16, 16)));
    EXPECT_EQ(wait_written(5), sim::packet(0, 3, 1, ""));
    // After two of the three blocks nothing of the message may have been handed on; the reader of
    // the channel sees whole messages only.
    EXPECT_EQ(got(), small);
    feed(sim::packet(0, 3, 2, big.substr(32)));
    EXPECT_EQ(wait_written(5), sim::packet(0, 3, 2, ""));
    EXPECT_TRUE(until([&] { return got() == small + big; }));
    // A bad CRC is answered by NAK 1.
    std::string bad = sim::packet(0, 1, 0, small);
    bad.back() = static_cast<char>(bad.back() ^ 1);
    feed(bad);
    // The NAK gives a count of 0 although the damaged packet said 1: with a bad CRC its header is
    // not repeated back.
    EXPECT_EQ(wait_written(5), sim::packet(1, 0, 0, ""));
}

TEST_F(Chan, SixthNakEndsTheChannel) {
    running(16);
    std::string two = sim::message(0x8000, std::string(11, 'b'));
    EXPECT_EQ(write(two), Q_IO_SUCCESS);
    std::string b0 = wait_written(21);
    std::string resent = b0;
    // A resent block differs from the first sending in its status byte, 0x40, and so also in the
    // packet's CRC, which covers the header and has to be worked out again.
    resent[0] = '\x40';
    resent.back() = static_cast<char>(sim::crc8(resent.substr(0, resent.size() - 1)));
    // Five resends are allowed for a block. The sixth NAK brings no more bytes but ends the
    // channel with an error.
    for (int i = 0; i < 5; ++i) {
        feed(sim::packet(4, 2, 0, ""));
        EXPECT_EQ(wait_written(21), resent) << "resend " << i + 1;
    }
    feed(sim::packet(4, 2, 0, ""));
    EXPECT_TRUE(until([&] { return !err().empty(); }));
    EXPECT_EQ(err(), "Error writing channel packet: resend #6 failed, max resend attempts reached");
    EXPECT_EQ(state(), CROS_CH_FAILED);
}

TEST_F(Chan, SilenceResendsThenGivesUp) {
    running(16);
    EXPECT_EQ(write(sim::message(0x8000, std::string(11, 'b'))), Q_IO_SUCCESS);
    wait_written(21);
    for (int i = 0; i < 5; ++i) {
        // Each 2000 ms without an ACK brings one resend. Waiting for it before the clock moves
        // again keeps every advance matched to one attempt.
        Q_clock_advance_ms(2000);
        std::string r = wait_written(21);
        // The same mark as on a resend after a NAK, so the reader can tell a repeated block
        // whatever the cause.
        EXPECT_EQ(static_cast<uint8_t>(r[0]), 0x40) << "resend " << i + 1;
    }
    // The sixth silence uses up the same limit of five resends, but the error text speaks of the
    // time-out and not of a NAK.
    Q_clock_advance_ms(2000);
    EXPECT_TRUE(until([&] { return !err().empty(); }));
    EXPECT_EQ(err(), "Error during channel packet send: retry (timeout) failed, hit resend limit");
}

} // namespace
