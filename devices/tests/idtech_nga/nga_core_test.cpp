// The NGA readers' lower half: frames, the messenger's resends on the
// manual clock, the HID and serial layers over the in-memory pair, the
// judges of replies, NAK texts and results, and length fields.
#include "nga_test_util.h"

#include <corlane/hash.h>

#include <cstring>

using kt::Calls;
using ngat::bytes;
using ngat::frame;
using ngat::hex;

namespace {

// ---- frames ----

struct FrameCase {
    const char *name;
    std::string wire;
    int code;
    // The text is searched for inside the log, so it may be only part of what is logged. A NULL
    // here also stands for "a message must come back", which the handle half of the test relies
    // on.
    const char *log; // what reading it off a handle logs, NULL for a frame
};

// Flips one bit of the byte that lies from_end places before the end, counting from 1. A frame
// closes with its xor byte, its sum byte and ETX, so 3 spoils the xor, 2 the sum and 1 turns 03
// into 43. A from_end of 0 would reach past the last byte and must not be passed.
std::string spoil(std::string f, size_t from_end) {
    f[f.size() - from_end] = static_cast<char>(f[f.size() - from_end] ^ 0x40);
    return f;
}

// Each wire string takes two routes: straight through the frame parser, which gives a code, and
// through a handle's read_parser, which gives a message or NULL plus a log line. Several codes
// share a log text, so the codes tell apart what the log does not.
TEST(NgaFrame, ReadCodesAndWhatTheHandleLogs) {
    // Five data bytes and six of framing make eleven. The short cases cut this one: its first five
    // bytes hold STX, the two length bytes and only two of the five bytes announced.
    const std::string good = frame(bytes("0667462100"));
    const FrameCase cases[] = {
        {"good", good, NGA_READ_OK, nullptr},
        {"bad xor", spoil(good, 3), NGA_READ_CHECK, "Message dropped, LRC/CKSUM verification failed."},
        {"bad sum, xor right", spoil(good, 2), NGA_READ_CHECK,
         "Message dropped, LRC/CKSUM verification failed."},
        {"bad etx", spoil(good, 1), NGA_READ_NO_ETX, "Message dropped, missing end character (ETX)."},
        {"no stx", "\x01" + good.substr(1), NGA_READ_NO_STX,
         "Message dropped, missing start character (STX)."},
        {"five bytes", good.substr(0, 5), NGA_READ_SHORT, "Message dropped, unknown error."},
        {"shorter than its length", good.substr(0, good.size() - 1), NGA_READ_SHORT,
         "Message dropped, unknown error."},
    };
    // The handle is opened on /dev/null because nothing is read from a port here; the test puts
    // bytes into read_parser itself.
    Q_event_t *loop = Q_event_create(0);
    ASSERT_TRUE(QD_init(loop, "nga core"));
    QD_t *h = QD_create(QD_CONN_SERIAL, QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "/dev/null", nullptr, 0);
    ASSERT_NE(h, nullptr);
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        Q_parser_t *in = Q_parser_create_data(c.wire.data(), c.wire.size());
        Q_parser_t *out = Q_parser_create();
        EXPECT_EQ(QD_nga_parser_read_message(in, out), c.code);
        // A bad frame is dropped whole.
        EXPECT_EQ(Q_parser_len(in), 0u);
        // The output parser is compared only for the good frame, and holds the bare data with STX,
        // length, check bytes and ETX taken off.
        if (c.code == NGA_READ_OK) {
            EXPECT_EQ(hex(ngat::text_of(out)), "0667462100");
        }
        Q_parser_destroy(in);
        Q_parser_destroy(out);

        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        Q_parser_append(h->read_parser, c.wire.data(), c.wire.size());
        Q_parser_t *m = QD_idtech_read_message(h);
        EXPECT_EQ(m != nullptr, c.log == nullptr);
        // For the bad rows m is NULL, so this line counts on Q_parser_destroy accepting NULL.
        Q_parser_destroy(m);
        char *log = QD_dev_logging_get_buffer(h);
        if (c.log != nullptr) {
            EXPECT_NE(std::string(log).find(c.log), std::string::npos) << log;
        }
        Q_free(log);
    }
    // Two frames are taken one per call; an empty parser logs nothing.
    std::string two = good + frame("\x15\x90\x42");
    // Both frames go in with one append, as a port may deliver them. The first call must stop at
    // the end of its own frame, or the second would find the NAK damaged.
    Q_parser_append(h->read_parser, two.data(), two.size());
    Q_parser_t *a = QD_idtech_read_message(h);
    Q_parser_t *b = QD_idtech_read_message(h);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(hex(ngat::text_of(b)), "159042");
    // The two frames have used up the parser, and an empty one gives NULL just as a bad frame
    // does, so a caller cannot tell the two apart by the return value.
    EXPECT_EQ(QD_idtech_read_message(h), nullptr);
    Q_parser_destroy(a);
    Q_parser_destroy(b);
    QD_destroy(h, nullptr, nullptr);
    // A few turns of the loop let work still queued after QD_destroy run while the library is up.
    // QD_deinit and the end of the loop have to come after that.
    for (int i = 0; i < 10; ++i) {
        Q_event_loop(loop, 0);
    }
    QD_deinit();
    Q_event_destroy(loop);
}

// The link trace: the host's requests are dumped; each frame the reader
// sends shows its kind, a NAK's code and the command an answer echoes,
// never the digits typed or the card data behind them.
TEST(NgaFrame, LinkTraceShowsTheReadersFramesByTheirKindOnly) {
    Q_event_t *loop = Q_event_create(0);
    ASSERT_TRUE(QD_init(loop, "nga core"));
    QD_t *h = QD_create(QD_CONN_SERIAL, QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "/dev/null", nullptr, 0);
    ASSERT_NE(h, nullptr);
    // The slot is called directly below, so a device type without a trace must stop the test here.
    ASSERT_NE(h->slots.trace, nullptr);
    QD_dev_logging_enable_buffer(h, QD_LOG_IO, 0, 0);
    // Typed digits as the PIN pad answers them (BCD, and as text), a PIN
    // answer, a NAK, and the start of a frame still to come.
    const std::string read = frame(bytes("067546228675309F")) + frame("\x06" + std::string("8675309")) +
                             frame(bytes("066746AE01FFFF9876543210E000018F2D3A1C5B6E7D90")) +
                             frame(bytes("158100")) + frame(bytes("0667462100")).substr(0, 4);
    // Six data bytes give a frame of twelve, the size the write line has to show. The dump
    // expected below starts 02 06 00, which is STX and the length 6 with its low byte first.
    const std::string write = frame(bytes("724620010001"));
    // Four whole frames and a fragment arrive in one call, so the trace has to find the frame
    // borders itself. The second argument picks the direction: 1 is logged as a read and 2 as a
    // write.
    h->slots.trace(h, 1, reinterpret_cast<const uint8_t *>(read.data()), read.size());
    h->slots.trace(h, 2, reinterpret_cast<const uint8_t *>(write.data()), write.size());
    char *text = QD_dev_logging_get_buffer(h);
    std::string lg = text != nullptr ? text : "";
    Q_free(text);
    // The two numbers of each read line add up. 06 75 46 22 86 75 30 9F has eight bytes, of which
    // the ACK and three echoed ones are shown and four held back. The ACK followed by typed text
    // shows only its first byte, since what follows is no command; the NAK shows all three.
    for (const char *shown :
         {"SERIAL READ: (", "frame 06754622, 8 data bytes (4 not shown)",
          "frame 06, 8 data bytes (7 not shown)", "frame 066746AE, 23 data bytes (19 not shown)",
          "frame 158100, 3 data bytes (0 not shown)", "4 bytes of no whole frame not shown",
          "SERIAL WRITE: (12 bytes)", "02 06 00 72 46 20 01 00 01"}) {
        EXPECT_NE(lg.find(shown), std::string::npos) << shown << "\n" << lg;
    }
    // The same secrets are looked for in each spelling a dump could give them: spaced hex, plain
    // text, the hex of the text's characters (38 36 37 35 is "8675"), and hex run together. A
    // change to the dump's format should extend this list.
    for (const char *hidden : {"86 75 30 9F", "8675309", "38 36 37 35", "8F 2D 3A 1C", "8F2D3A1C"}) {
        EXPECT_EQ(lg.find(hidden), std::string::npos) << hidden << "\n" << lg;
    }
    QD_destroy(h, nullptr, nullptr);
    for (int i = 0; i < 10; ++i) {
        Q_event_loop(loop, 0);
    }
    QD_deinit();
    Q_event_destroy(loop);
}

// The length field has two bytes, so 65535 is the largest payload. The limits are tried on both
// sides, along with the empty payload and the missing handle.
TEST(NgaFrame, WrapLimits) {
    QD_t *fake = reinterpret_cast<QD_t *>(1); // only tested for presence
    Q_buf_t *b = Q_buf_create(0);
    // An empty payload counts as success but writes nothing at all, not a frame of length zero.
    // Callers therefore cannot take true to mean that there is something to send.
    EXPECT_TRUE(QD_nga_parser_wrap_message(fake, b, nullptr, 0));
    EXPECT_EQ(Q_buf_len(b), 0u);
    std::string big(65536, 'x');
    EXPECT_FALSE(
        QD_nga_parser_wrap_message(fake, b, reinterpret_cast<const uint8_t *>(big.data()), big.size()));
    EXPECT_TRUE(QD_nga_parser_wrap_message(fake, b, reinterpret_cast<const uint8_t *>(big.data()), 65535));
    // The exact size also shows that the refused 65536 bytes before it left nothing behind: 65535
    // bytes of data, STX, two length bytes, two check bytes and ETX.
    EXPECT_EQ(Q_buf_len(b), 65535u + 6);
    // The large frame has to go, since the next check compares the whole buffer with one small
    // frame.
    Q_buf_clear(b);
    std::string d = bytes("764625");
    ASSERT_TRUE(QD_nga_parser_wrap_message(fake, b, reinterpret_cast<const uint8_t *>(d.data()), d.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b)), frame(d));
    // The handle is checked even when there is nothing to wrap: the same empty payload succeeded
    // above with a handle.
    EXPECT_FALSE(QD_nga_parser_wrap_message(nullptr, b, nullptr, 0));
    Q_buf_destroy(b);
}

// ---- lengths ----

TEST(NgaLength, WriteAndRead) {
    // Each row writes len into count bytes, lowest byte first, so 0x1234 in two bytes becomes
    // 3412. A value that needs more bytes than count is refused with the buffer left empty, never
    // cut short; spare bytes are filled with zeros, as 5 in five bytes shows.
    struct W {
        uint32_t len;
        unsigned count;
        bool ok;
        const char *hex;
    };
    const W cases[] = {{0x1234, 2, true, "3412"},
                       {0x10000, 2, false, ""},
                       {0xFF, 1, true, "FF"},
                       {0x100, 1, false, ""},
                       {0x123456, 3, true, "563412"},
                       {0x01000000, 3, false, ""},
                       {0x01020304, 4, true, "04030201"},
                       {5, 5, true, "0500000000"}};
    for (const W &c : cases) {
        SCOPED_TRACE(c.len);
        Q_buf_t *b = Q_buf_create(0);
        EXPECT_EQ(QD_nga_write_len_ex(b, c.len, c.count), c.ok);
        // The written length is compared as hex digits, two for each byte of count, unlike the
        // frames above, which are raw bytes.
        EXPECT_EQ(std::string(Q_buf_str(b)), c.hex);
        Q_buf_destroy(b);
    }
    std::string d = bytes("3412785634");
    Q_parser_t *p = Q_parser_create_data(d.data(), d.size());
    uint32_t v = 0;
    uint64_t w = 0;
    // The plain reader takes two bytes, 34 12, and the wider one then takes the three that remain:
    // 78 56 34 is 0x345678. Together they use up the five bytes, which is why the next read fails.
    EXPECT_TRUE(QD_nga_read_len(p, &v));
    EXPECT_EQ(v, 0x1234u);
    EXPECT_TRUE(QD_nga_read_len_ex(p, &w, 3));
    EXPECT_EQ(w, 0x345678u);
    EXPECT_FALSE(QD_nga_read_len(p, &v));
    // A failed read sets the value to 0 rather than leaving 0x1234 from before, so a caller that
    // misses the return value does not go on with an old length.
    EXPECT_EQ(v, 0u);
    // Nine bytes are more than the 64-bit result can hold, and by now the parser has none left to
    // give.
    EXPECT_FALSE(QD_nga_read_len_ex(p, &w, 9));
    Q_parser_destroy(p);
}

// ---- NAK codes ----

TEST(NgaNak, TextsByDeviceAndResults) {
    // The text depends on the device, since the two readers give some codes different meanings,
    // 0x9042 for one. The result depends on the code alone, so a code must map to one result that
    // suits both readers.
    struct T {
        uint16_t code;
        const char *spectrum;
        const char *augusta;
        QD_result_t result;
    };
    const T cases[] = {
        {0x9042, "[State Err] Invalid master DUKPT key", "[State Err] Invalid LCL-KEK",
         QD_RESULT_GENERICFAIL},
        {0x9047, "[State Err] Invalid pin pairing DUKPT key", "[State Err] Do not support this key",
         QD_RESULT_GENERICFAIL},
        {0xF201, "[EMV-L2 Err] No terminal data", "[EMV-L2 Err] No terminal data", QD_RESULT_DEVICENOTLOADED},
        {0x1900, "[Data Err] Cancelled (button press)", "[Data Err] Cancelled (button press)",
         QD_RESULT_CANCEL},
        {0x8100, "[Data Err] Timeout", "[Data Err] Timeout", QD_RESULT_TIMEOUT},
        {0x8200, "[Data Err] Wrong operate step", "[Data Err] Wrong operate step", QD_RESULT_CANNOTRUN},
        {0x904B, "[State Err] MSR data failed (no card data)", "[State Err] MSR data failed (no card data)",
         QD_RESULT_BADREAD},
        {0xE313, "[ICC Err] IO line low - card error after session start",
         "[ICC Err] IO line low - card error after session start", QD_RESULT_FAILURE_ICC},
        {0xF207, "[EMV-L2 Err] CA key list is full (max is 16)",
         "[EMV-L2 Err] CA key list is full (max is 16)", QD_RESULT_DEVICE_ERROR},
        {0x1234, "unrecognized NAK error code", "unrecognized NAK error code", QD_RESULT_GENERICFAIL},
    };
    for (const T &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(QD_nga_err_code_to_string(c.code, QD_DEV_TYPE_IDTECH_SPECTRUM_PRO), c.spectrum);
        EXPECT_STREQ(QD_nga_err_code_to_string(c.code, QD_DEV_TYPE_IDTECH_AUGUSTA), c.augusta);
        EXPECT_EQ(QD_nga_err_code_to_result(c.code), c.result);
    }
    // A device of another family gets this fixed sentence in place of a text, not NULL, so the
    // value can be put into a message unchecked.
    EXPECT_STREQ(QD_nga_err_code_to_string(0x9042, QD_DEV_TYPE_IDTECH_NEO),
                 "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta");
    // A NAK code takes two bytes. With just one left the function answers 0 instead of making a
    // code out of half of it.
    std::string short_nak = bytes("90");
    Q_parser_t *p = Q_parser_create_data(short_nak.data(), short_nak.size());
    EXPECT_EQ(QD_nga_nak_err_code(p), 0);
    Q_parser_destroy(p);
}

// ---- the layers and the messenger, over the pair ----

class NgaLink : public ngat::NgaPair {};

// HID reports at the sizes the link answers (0: the layer's own 65).
struct HidCase {
    // asked goes into make for both directions; used is the report size that must then be seen on
    // the wire. They differ only for the 0 row.
    size_t asked, used;
};
class NgaHid : public NgaLink, public ::testing::WithParamInterface<HidCase> {};

// A report is one zero byte, a flag byte and data, filled up with zeros. The low seven bits of the
// flag count the data bytes and 0x80 says that another report follows. The 150-byte command makes
// a frame of 156 bytes, which takes three reports at either size: 62 data bytes fit in a report of
// 64 and 63 in one of 65.
TEST_P(NgaHid, CommandsGoOutInReportsAndRepliesAreJoined) {
    const size_t size = GetParam().used;
    make(QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, QD_CONN_HID, GetParam().asked, GetParam().asked);
    // A command longer than two reports.
    std::string cmd(150, 'A');
    Calls c;
    start(hex(cmd), &c);
    std::string wire = frame(cmd), joined;
    ASSERT_TRUE(ngat::until([&] { return Q_io_pair_connects(peer) > 0; }));
    std::vector<std::string> w;
    // Reports may arrive over several polls and writes() hands each over once, so they are
    // gathered in w. The counts in their flags are summed afresh each time, and the wait ends when
    // they cover the whole frame.
    ASSERT_TRUE(ngat::until([&] {
        for (std::string &r : writes()) {
            w.push_back(r);
        }
        size_t n = 0;
        for (auto &r : w) {
            n += static_cast<unsigned char>(r[1]) & 0x7F;
        }
        return n >= wire.size();
    }));
    for (size_t i = 0; i < w.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(w[i].size(), size);
        EXPECT_EQ(w[i][0], 0);
        auto flag = static_cast<unsigned char>(w[i][1]);
        // The more-to-come bit must be set on each report but the last; a reader would otherwise
        // join the wrong pieces or wait for one that never comes.
        EXPECT_EQ((flag & 0x80) != 0, i + 1 < w.size());
        size_t n = flag & 0x7F;
        // Everything behind the counted bytes must be zero. In a full report the search starts at
        // the end of the string and finds nothing, which also passes.
        EXPECT_EQ(w[i].find_first_not_of('\0', 2 + n), std::string::npos);
        joined += w[i].substr(2, n);
    }
    EXPECT_EQ(joined, wire);
    // A division rounded up: with size 65 it is (156 + 62) / 63 = 3. One report more would mean an
    // empty or half-used report on the way.
    EXPECT_EQ(w.size(), (wire.size() + size - 3) / (size - 2));

    // The reply in reports of the same size, one feed each.
    std::string reply = frame(bytes("06") + std::string(100, 'r'));
    // The reply is cut by the same rule the command was: 101 data bytes make a frame of 107, so
    // two reports, the first flagged with 0x80 and the second without.
    for (size_t off = 0; off < reply.size(); off += size - 2) {
        size_t n = std::min(size - 2, reply.size() - off);
        std::string r(size, '\0');
        r[1] = static_cast<char>(n | (off + n < reply.size() ? 0x80 : 0));
        r.replace(2, n, reply.substr(off, n));
        feed(r);
    }
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(ngat::reply_of(c.at(0)), "06" + hex(std::string(100, 'r')));
}

// The sizes name the test cases, so two rows with the same asked value would clash.
INSTANTIATE_TEST_SUITE_P(ReportSizes, NgaHid,
                         ::testing::Values(HidCase{64, 64}, HidCase{65, 65}, HidCase{0, 65}),
                         [](const auto &info) { return "asked" + std::to_string(info.param.asked); });

// One report as the reader writes it.
std::string report(size_t size, uint8_t flag, const std::string &data) {
    // The data must fit in size - 2 bytes. Longer data would make the string grow and the report
    // would no longer have its fixed size. The flag is passed in as it is, so that a test can give
    // a count that does not match the data.
    std::string r(size, '\0');
    r[1] = static_cast<char>(flag);
    r.replace(2, data.size(), data);
    return r;
}

// Each case sends reports that must be thrown away and then a good reply in two reports. The reply
// is the first thing the caller hears of, which shows both that the bad ones were not delivered
// and that nothing of them stuck to the next assembly.
TEST_F(NgaLink, HidContinuationOversizeAndSizeCheck) {
    make(QD_DEV_TYPE_IDTECH_AUGUSTA, QD_CONN_HID, 65, 65);
    const std::string reply = frame(bytes("0631323334353637"));
    struct Case {
        const char *name;
        std::vector<std::string> before; // reports that must not make a reply
    };
    const Case cases[] = {
        // A count above the report's room: everything up to the last report
        // of that run is thrown away.
        {"count above room", {report(65, 0x80 | 0x7F, ""), report(65, 0x05, "zzzzz")}},
        // A whole assembly that is not one frame.
        {"not one frame", {report(65, 0x04, reply.substr(0, 4))}},
        // More than the largest frame.
        {"oversize",
         [] {
             std::vector<std::string> v;
             // 6100 data bytes make a frame of 6106, sent as 97 reports. It is a correct frame in
             // every other respect, so only its size can be the reason to drop it.
             std::string big = frame(std::string(6100, 'b'));
             for (size_t off = 0; off < big.size(); off += 63) {
                 // The template argument is spelled out because 63 is an int and the other operand
                 // a size_t, and std::min wants one type.
                 size_t n = std::min<size_t>(63, big.size() - off);
                 v.push_back(report(65, static_cast<uint8_t>(n | (off + n < big.size() ? 0x80 : 0)),
                                    big.substr(off, n)));
             }
             return v;
         }()},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Calls c;
        // With no resends the command goes out once, so the reply that arrives can only belong to
        // that one write.
        QD_messaging_idtech_set_max_resends(messenger(), 0);
        start("7831", &c);
        // The bad reports have to meet a command that is waiting for its answer, so nothing is fed
        // before the command is seen on the wire.
        ASSERT_TRUE(ngat::until([&] { return !writes().empty(); }));
        for (const std::string &r : k.before) {
            feed(r);
        }
        // 0x85: five bytes and more to come, then the rest.
        feed(report(65, 0x85, reply.substr(0, 5)));
        // The frame has fourteen bytes; after the first five this report brings the last nine. Its
        // flag is the bare count, without 0x80, and that ends the assembly.
        feed(report(65, static_cast<uint8_t>(reply.size() - 5), reply.substr(5)));
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
        EXPECT_EQ(ngat::reply_of(c.at(0)), "0631323334353637");
    }
}

// On a serial line there are no reports to mark where a message starts, so the layer has to find
// the next STX on its own after each kind of junk. The good reply comes right behind it and must
// be delivered whole.
TEST_F(NgaLink, SerialDropsWhatIsNoFrameAndResynchronises) {
    make(QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, QD_CONN_SERIAL);
    const std::string reply = frame(bytes("06674625"));
    std::string long_len = reply;
    // Length bytes 71 17 read as 0x1771, which is 6001. The layer must refuse the length itself;
    // if it believed it, it would wait for thousands of bytes and swallow the good reply with
    // them.
    long_len[1] = static_cast<char>(0x71); // 6001 bytes announced
    long_len[2] = static_cast<char>(0x17);
    // Three ways to be no frame: bytes without an STX, a length that is too large, and a wrong end
    // byte. The first string needs its size given because it holds a zero byte, where a plain
    // literal would end.
    const std::vector<std::string> junk = {std::string("\xFF\x00\x13", 3), long_len, spoil(reply, 1)};
    for (const std::string &j : junk) {
        SCOPED_TRACE(hex(j));
        Calls c;
        QD_messaging_idtech_set_max_resends(messenger(), 0);
        start("764625", &c);
        ASSERT_TRUE(ngat::until([&] { return !writes().empty(); }));
        feed(j);
        // In two pieces: the layer waits for the rest of a frame.
        feed(reply.substr(0, 4));
        // The first piece stops after STX, the length and one data byte, so the layer knows how
        // much is missing and must keep what it has.
        feed(reply.substr(4));
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(ngat::reply_of(c.at(0)), "06674625");
    }
}

// max counts the resends and not the writes, so 3 gives four writes and 0 gives one. The manual
// clock makes the intervals exact, provided that the loop has finished its step each time before
// the clock is moved.
TEST_F(NgaLink, UnansweredCommandIsWrittenFourTimesAThousandApart) {
    make(QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, QD_CONN_SERIAL);
    struct Case {
        uint32_t max;
        size_t writes;
    };
    for (Case k : {Case{3, 4}, Case{0, 1}}) {
        SCOPED_TRACE(k.max);
        // The messenger's settings are changed on the loop, where its timer work runs too.
        on_loop(h, [&] {
            QD_messaging_idtech_set_max_resends(messenger(), k.max);
            QD_messaging_idtech_set_resend_interval_ms(messenger(), 1000);
        });
        Calls c;
        start("784601", &c);
        size_t seen = 0;
        // writes() hands over only what is new, so seen has to add up the total, here and inside
        // the waits below.
        ASSERT_TRUE(ngat::until([&] { return (seen += writes().size()) == 1; }));
        // The write is seen before the loop is done with the step that
        // made it, and arms the timer there: the clock moves after that.
        rbat::after_queued(loop);
        // Five intervals are more than the three resends allow, so the last two rounds show that
        // the writing stops. Each round goes to one millisecond before the interval, expects
        // silence, and then takes the last step.
        for (int i = 0; i < 5; ++i) {
            Q_clock_advance_ms(999);
            rbat::after_queued(loop);
            size_t before = seen;
            seen += writes().size();
            EXPECT_EQ(seen, before); // not before its interval
            Q_clock_advance_ms(1);
            rbat::after_queued(loop);
            // Only while a resend is still due does the test wait for one; later a wait could only
            // time out. Letting the loop finish after the write gives it time to arm the next
            // timer before the clock moves again.
            if (seen < k.writes) {
                ASSERT_TRUE(ngat::until([&] { return (seen += writes().size()) > before; }));
                rbat::after_queued(loop);
            }
        }
        // Picks up any write beyond the expected ones, so the comparison below fails on one too
        // many as well as on one too few.
        seen += writes().size();
        EXPECT_EQ(seen, k.writes);
        // The command is still open after its last resend: a late ACK completes it, and the next
        // round starts with nothing pending.
        feed(frame("\x06"));
        ASSERT_TRUE(c.wait(1));
    }
}

// ---- judges ----

struct Judge {
    // One message and the verdict it must get: the step the state machine takes, the result put on
    // the handle and the error text. The error is "" when none may be recorded.
    const char *name;
    std::string msg;
    int status;
    QD_result_t result; // NONE: nothing recorded
    const char *error;
};

class NgaJudge : public NgaLink {
  protected:
    // Runs fn on the loop with a fresh result and resends left (or not).
    void judge(const Judge &j, bool resends_left, const std::function<int(Q_parser_t *)> &fn) {
        // Each row starts from the same state, so the order of rows does not matter: no result, no
        // dictionary, and a resend count set by hand. The function under test is passed in because
        // the judges take different arguments.
        SCOPED_TRACE(j.name);
        on_loop(h, [&] {
            h->result = QD_RESULT_NONE;
            // An error text left by the row before would make a row pass or fail wrongly. The
            // pointer is cleared as well, since the dictionary it named is gone.
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
            QD_messaging_idtech_t *m = messenger();
            m->max_resends = 3;
            // The count equal to the maximum means that no resend is left; 0 of 3 leaves all of
            // them.
            m->resend_count = resends_left ? 0 : 3;
            Q_parser_t *p = Q_parser_create_data(j.msg.data(), j.msg.size());
            EXPECT_EQ(fn(p), j.status);
            Q_parser_destroy(p);
            EXPECT_EQ(h->result, j.result);
            // A judge that records nothing may leave the dictionary absent, so both an absent
            // dictionary and an absent key count as no error.
            const char *e = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "error") : nullptr;
            EXPECT_STREQ(e != nullptr ? e : "", j.error);
            // A judge that answers "wait" may leave a resend running. It is stopped so that it
            // cannot fire into the next row.
            QD_messaging_idtech_stop_resending(m);
        });
    }
};

// An ACK goes on, and empty input or an unasked notification keeps waiting. A NAK is looked up in
// the two lists first: the ok list goes on and the fail list gives up at once. A code in neither
// is waited out while resends are left and becomes an error after that, as the two 0x9042 rows
// show.
TEST_F(NgaJudge, AckNakWithOkAndFailLists) {
    make(QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, QD_CONN_SERIAL);
    // The ok code is tried with no resends left and the fail code with all of them, so the lists
    // alone must decide in both rows.
    static const uint16_t ok[] = {0xF201}, fail[] = {0x9061};
    const QD_result_t NONE = QD_RESULT_NONE;
    struct Row {
        Judge j;
        bool resends_left;
        uint16_t code;
    };
    const Row rows[] = {
        {{"ack", bytes("06674621"), Q_SM_NEXT, NONE, ""}, true, 0},
        {{"empty", "", Q_SM_WAIT, NONE, ""}, true, 0},
        {{"card event 62 46 A3", bytes("6246A3"), Q_SM_WAIT, NONE, ""}, true, 0},
        {{"card event 62 46 A4", bytes("6246A40101"), Q_SM_WAIT, NONE, ""}, true, 0},
        {{"notification 4E", bytes("4E0102"), Q_SM_WAIT, NONE, ""}, true, 0},
        {{"two bytes 4E 01", bytes("4E01"), Q_SM_ERROR, QD_RESULT_DEVICE_ERROR,
          "what failed: could not interpret response message"},
         true,
         0},
        {{"ok code", bytes("15F201"), Q_SM_NEXT, NONE, ""}, false, 0xF201},
        {{"fail code, resends left", bytes("159061"), Q_SM_ERROR, QD_RESULT_GENERICFAIL,
          "what failed: [Data Err] Removal sensor unengaged"},
         true,
         0x9061},
        {{"other code resent", bytes("159042"), Q_SM_WAIT, NONE, ""}, true, 0x9042},
        {{"other code, no resends", bytes("159042"), Q_SM_ERROR, QD_RESULT_GENERICFAIL,
          "what failed: [State Err] Invalid master DUKPT key"},
         false,
         0x9042},
    };
    for (const Row &r : rows) {
        // Starts at a value that no row expects, so a judge that forgets to store the code is
        // caught, also where the expected code is 0.
        uint16_t code = 0xFFFF;
        judge(r.j, r.resends_left, [&](Q_parser_t *p) {
            return QD_nga_handle_acknak_byte_ext(p, h, "what", messenger(), ok, 1, fail, 1, &code);
        });
        EXPECT_EQ(code, r.code) << r.j.name;
    }
}

// Three judges see the same NAKs and treat them differently. The wait for a card takes 0x8500 as
// "not yet", the command that ends a wait ignores it, and the poll takes it as a sign of life that
// clears its counter.
TEST_F(NgaJudge, CardDataWaitsIgnoredAndPolled) {
    make(QD_DEV_TYPE_IDTECH_AUGUSTA, QD_CONN_HID);
    const QD_result_t NONE = QD_RESULT_NONE;
    // The card-data wait, by swipe class.
    struct Row {
        Judge j;
        bool resends_left;
    };
    const Row waits[] = {
        {{"card data", bytes("80AB"), Q_SM_NEXT, NONE, ""}, true},
        {{"unsupported type", bytes("02AB"), Q_SM_ERROR, QD_RESULT_UNSUPPORTEDCARD,
          "swipe failed: card data type unsupported (0x02)"},
         true},
        {{"no card yet", bytes("158500"), Q_SM_WAIT, NONE, ""}, true},
        {{"no card, resends gone", bytes("158500"), Q_SM_ERROR, QD_RESULT_BADREAD,
          "swipe failed: card removed prematurely"},
         false},
        {{"fail class", bytes("159042"), Q_SM_ERROR, QD_RESULT_GENERICFAIL,
          "swipe failed: [State Err] Invalid LCL-KEK"},
         true},
        {{"retry class", bytes("156A01"), Q_SM_WAIT, NONE, ""}, true},
        {{"retry class, resends gone", bytes("156A01"), Q_SM_ERROR, QD_RESULT_GENERICFAIL,
          "swipe failed: [General] Command unsupported when device is in its current state"},
         false},
    };
    for (const Row &r : waits) {
        // Here 0x9042 fails at once although it is waited out in the test above, and 0x6A01 is
        // worth another try. When the resends are gone, 0x8500 is reported as a card removed too
        // early and not under the NAK's own text.
        judge(r.j, r.resends_left,
              [&](Q_parser_t *p) { return QD_nga_handle_swipe_response(p, h, "swipe", messenger()); });
    }
    // A command that ends a wait: only retry-class NAKs matter.
    const Row ignored[] = {
        {{"ack", bytes("06"), Q_SM_NEXT, NONE, ""}, true},
        {{"wait class", bytes("158500"), Q_SM_NEXT, NONE, ""}, false},
        {{"fail class", bytes("158300"), Q_SM_NEXT, NONE, ""}, false},
        {{"retry class", bytes("156A01"), Q_SM_WAIT, NONE, ""}, true},
        {{"retry class, resends gone", bytes("156A01"), Q_SM_ERROR, QD_RESULT_GENERICFAIL,
          "end failed: [General] Command unsupported when device is in its current state"},
         false},
    };
    // The reader may answer the ending command with the outcome of the wait it ends, so the wait
    // and fail classes go on even with no resends left. 0x6A01 means that the command itself was
    // not taken, which is why it is still retried.
    for (const Row &r : ignored) {
        judge(r.j, r.resends_left,
              [&](Q_parser_t *p) { return QD_nga_ignore_swipe_response(p, h, "end", messenger()); });
    }
    // Polling: the counter decides, max 2.
    struct Poll {
        Judge j;
        // The counter as it goes in and as it must come out. A row at the maximum shows the step
        // from trying again to giving up.
        uint32_t before, after;
    };
    const Poll polls[] = {
        {{"silence", "", Q_SM_NEXT, NONE, ""}, 1, 2},
        {{"silence past max", "", Q_SM_ERROR, QD_RESULT_DEVICE_ERROR, "poll failed: no response from device"},
         2,
         3},
        {{"card", bytes("00AB"), Q_SM_DONE, NONE, ""}, 2, 0},
        {{"no card yet", bytes("158500"), Q_SM_NEXT, NONE, ""}, 2, 0},
        {{"retry", bytes("156A01"), Q_SM_NEXT, NONE, ""}, 1, 2},
        {{"retry past max", bytes("156A01"), Q_SM_ERROR, QD_RESULT_GENERICFAIL,
          "poll failed: [General] Command unsupported when device is in its current state (code 0x6A01)"},
         2,
         3},
        {{"timeout fails at once", bytes("158100"), Q_SM_ERROR, QD_RESULT_TIMEOUT,
          "poll failed: [Data Err] Timeout (code 0x8100)"},
         0,
         3},
    };
    // No messenger is passed, so the caller's counter replaces the resend count. Silence and a
    // retry NAK add one, and the poll fails once the counter is above 2: from 1 it becomes 2 and
    // goes on, from 2 it becomes 3 and fails. A card or a "no card yet" sets it to 0. A timeout
    // sets it straight to 3, past the maximum.
    for (const Poll &r : polls) {
        uint32_t counter = r.before;
        judge(r.j, true, [&](Q_parser_t *p) {
            return QD_nga_handle_acknak_byte_swipe(p, h, "poll", nullptr, &counter, 2);
        });
        EXPECT_EQ(counter, r.after) << r.j.name;
    }
    EXPECT_TRUE(QD_idtech_msr_format_valid(0x81));
    EXPECT_FALSE(QD_idtech_msr_format_valid(0x82));
}

// ---- EMV load and transaction bodies ----

class NgaBody : public ::testing::Test {
  protected:
    // The fixture owns all three. A test fills the load and then calls make; one that changes
    // settings later goes through h->load, which is the load the handle reads.
    Q_event_t *loop = nullptr;
    QD_load_t *load = nullptr;
    QD_t *h = nullptr;
    void SetUp() override {
        loop = Q_event_create(0);
        ASSERT_TRUE(QD_init(loop, "nga bodies"));
        load = QD_load_create();
        // The clock is held at a fixed moment, so nothing built from the time can change from run
        // to run. It is a setting of the whole process, and TearDown has to put it back.
        Q_clock_set_manual(1700000000000);
    }
    void TearDown() override {
        // A test may have destroyed its handle already and set h to NULL. The handle goes first,
        // then the loop gets its turns, and the load follows, so that the load outlives everything
        // that might still read it.
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
        }
        for (int i = 0; i < 10; ++i) {
            Q_event_loop(loop, 0);
        }
        QD_load_destroy(load);
        QD_deinit();
        Q_event_destroy(loop);
        Q_clock_set_real();
    }
    // The empty first argument stands for the settings of the terminal as a whole; a setting for
    // one application passes its AID there.
    void term(uint64_t field, const char *value) { QD_load_set_emvfield(load, "", field, value, false); }
    void make(QD_dev_type_t type = QD_DEV_TYPE_IDTECH_SPECTRUM_PRO) {
        h = QD_create(QD_CONN_SERIAL, type, "/dev/null", load, 0);
        ASSERT_NE(h, nullptr);
    }
    // Gives "" both without a dictionary and without an error in it, so a test can compare with ""
    // to say that nothing went wrong.
    std::string error() {
        const char *e = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "error") : nullptr;
        return e != nullptr ? e : "";
    }
    std::string info(const char *key) { return Q_hash_dict_get_def(h->info, key, "<absent>"); }
    // Gives the body as hex digits. On failure the buffer's content is put behind "failed: ", so a
    // result of exactly "failed: " also shows that no half-written body was left in it.
    std::string terminal_body() {
        uint8_t flags[NGA_TERM_FLAGS] = {};
        EXPECT_TRUE(QD_idtech_get_term_config_contact(h, flags, false));
        Q_buf_t *b = Q_buf_create(0);
        bool ok = QD_idtech_write_terminal(b, h, flags);
        std::string out = ok ? Q_buf_str(b) : "failed: " + std::string(Q_buf_str(b));
        Q_buf_destroy(b);
        return out;
    }
};

// The body opens with the number of TLVs, low byte first: 0E00 for the fourteen that follow. The
// plain settings can be traced into it: "22" becomes 9F35 01 22, "978" is filled to 0978 under
// 5F2A, and LOAD1 is written as the hex of its characters under 9F4E.
TEST_F(NgaBody, TerminalBodyAndTheLoadIdOnlyOnceTheLoadIsDone) {
    term(30, "4");
    term(8, "22");
    term(9, "6028C8");
    term(10, "F000F0A001");
    term(3, "978");
    term(31, "LOAD1");
    make();
    // 9F1E takes eight characters, so SP12345678 goes in as its first eight, SP123456.
    Q_hash_dict_insert(h->info, "serialnum", "SP12345678");
    Q_hash_dict_insert(h->info, "loadid", "OLD");
    EXPECT_EQ(terminal_body(),
              "0E00"
              "DFEE1E08D08C20F0C20E4400DFEF4B03100000DFEE150101DFEE160100DFEE170107DFEE180180"
              "9F1E085350313233343536"
              "9F3501229F33036028C89F4005F000F0A0019F1A0208405F2A0209785F360102"
              "9F4E054C4F414431");
    // Building the body stores nothing: the reader has the load id only
    // once the whole load went through.
    EXPECT_EQ(info("loadid"), "OLD");
    // A load that failed clears the stored id instead of keeping OLD, because the reader may by
    // then hold part of the new settings. The next comparison of ids therefore cannot find a
    // match.
    QD_idtech_load_finished(h, false);
    EXPECT_EQ(info("loadid"), "");
    QD_idtech_load_finished(h, true);
    EXPECT_EQ(info("loadid"), "LOAD1");
    // A short serial number is filled on the right.
    Q_hash_dict_insert(h->info, "serialnum", "AB1");
    // AB1 is filled up to eight with the character 0, giving AB100000, and not with zero bytes.
    EXPECT_NE(terminal_body().find("9F1E084142313030303030"), std::string::npos);
}

// One bad value spoils the whole body: the buffer comes back empty, so a caller has nothing
// incomplete to send. The error names the application or the terminal, the tag and the value as it
// was typed.
TEST_F(NgaBody, ATlvThatCannotBeWrittenFailsTheWholeBody) {
    term(30, "1");
    term(8, "ZZ");
    QD_load_set_emvfield(load, "A0000000031010", 13, "G", false);
    make();
    EXPECT_EQ(terminal_body(), "failed: ");
    EXPECT_EQ(h->result, QD_RESULT_GENERICFAIL);
    EXPECT_EQ(error(), "[Terminal] Bad write for tag <9F35>: ZZ");
    Q_buf_t *b = Q_buf_create(0);
    // 15 and 17 are the keys under which driver_state keeps the position in the list. They have
    // not been set yet, and the first AID is taken. The answer 1 means a value that could not be
    // written.
    EXPECT_EQ(QD_idtech_write_aid(b, h, 15, 17), 1);
    EXPECT_EQ(Q_buf_len(b), 0u);
    EXPECT_EQ(error(), "[AID A0000000031010] Bad write for tag <DF18>: G");
    Q_buf_destroy(b);
    // Too long a value is refused before anything is written.
    QD_load_set_emvfield(h->load, "", 8, "2222", false);
    EXPECT_EQ(terminal_body(), "failed: ");
    EXPECT_EQ(error(), "[Terminal] Invalid value (too long) for tag <9F35>: 2222");
}

// Both writers find their entry through positions kept in driver_state, and the increment
// functions move those on, first within a RID and then to the next. The writers answer 0 for a
// body written, 1 for a bad value, 2 for no such key under the RID and 3 for no such RID.
TEST_F(NgaBody, CapkAndAidBodiesAndTheirWalks) {
    const std::string hash =
        "3217E41C41BAD26DC9ADE7661242F3895BEC6B48"; // SHA-1(RID, index, modulus, exponent)
    const std::string mod(128, 'A');
    // 255 digits are half a byte short of 128 bytes. The body must carry one leading 0 and the
    // length 8000, which is 128 with the low byte first.
    const std::string odd_mod = "1" + std::string(254, 'B');
    QD_load_add_capk(load, "A000000003", "99", (std::string(64, 'A') + std::string(64, 'B')).c_str(), "03",
                     hash.c_str());
    QD_load_add_capk(load, "A000000004", "F1", odd_mod.c_str(), "010001", hash.c_str());
    const char *visa = "A0000000031010";
    // These four settings show up in the first AID's body: 008C under 9F09, false as DFEE15 01 00,
    // and the last as DF13. The amount 10.50 is counted in cents, so 1050 is written in binary as
    // 0000041A.
    QD_load_set_emvfield(load, visa, 20, "008C", false);
    QD_load_set_emvfield(load, visa, 19, "false", false);
    QD_load_set_emvfield(load, visa, 5, "10.50", false);
    QD_load_set_emvfield(load, visa, 16, "0010000000", false);
    // The second character is the letter O and not a zero, so this is no amount. The application
    // shares its RID with the one before it, which lets the walk below meet it second.
    QD_load_set_emvfield(load, "A0000000032010", 5, "1O.00", false);
    QD_load_set_emvfield(load, "A0000000041010", 20, "0002", false);
    make();
    const uint64_t RID = 15, KEY = 16, AID = 17;
    auto capk = [&](int expect) {
        Q_buf_t *b = Q_buf_create(0);
        EXPECT_EQ(QD_idtech_write_capk(b, h, RID, KEY), expect);
        std::string s = Q_buf_str(b);
        Q_buf_destroy(b);
        return s;
    };
    EXPECT_EQ(capk(0),
              "A000000003990101" + hash + "00000003" + "4000" + std::string(64, 'A') + std::string(64, 'B'));
    // True means that there is another key to write. The first RID has only one, so this step goes
    // on to the second RID.
    EXPECT_TRUE(QD_idtech_increment_capk(h, RID, KEY));
    EXPECT_EQ(capk(0), "A000000004F10101" + hash + "00010001" + "8000" + "0" + odd_mod);
    EXPECT_FALSE(QD_idtech_increment_capk(h, RID, KEY));
    // Puts the position behind the only key of the current RID, which must give 2. The line after
    // next puts the RID itself behind the last of the two and must give 3. In both cases nothing
    // is written.
    Q_hash_multi_u64_insert_uint(h->driver_state, KEY, 1);
    EXPECT_EQ(capk(2), "");
    Q_hash_multi_u64_insert_uint(h->driver_state, RID, 2);
    EXPECT_EQ(capk(3), "");

    auto aid = [&](int expect) {
        Q_buf_t *b = Q_buf_create(0);
        EXPECT_EQ(QD_idtech_write_aid(b, h, RID, AID), expect);
        std::string s = Q_buf_str(b);
        Q_buf_destroy(b);
        return s;
    };
    // The key walk left its own RID position behind, and both walks share that entry, so it goes
    // back to the first RID.
    Q_hash_multi_u64_insert_uint(h->driver_state, RID, 0);
    EXPECT_EQ(aid(0), "0700A0000000031010"
                      "0700"
                      "9F0902008CDFEE1501009F1A0208405F2A0208405F3601029F1B040000041ADF13050010000000");
    EXPECT_TRUE(QD_idtech_increment_aid(h, RID, AID));
    EXPECT_EQ(aid(1), "");
    EXPECT_EQ(error(), "[AID A0000000032010] Value for tag <9F1B> was not a valid monetary amount: 1O.00");
    // A bad value does not hold up the walk: the step after the failed AID reaches the next RID,
    // and its body is written as usual.
    EXPECT_TRUE(QD_idtech_increment_aid(h, RID, AID)); // the next RID
    EXPECT_EQ(aid(0).substr(0, 18), "0700A0000000041010");
    EXPECT_FALSE(QD_idtech_increment_aid(h, RID, AID));
    Q_hash_multi_u64_insert_uint(h->driver_state, RID, 2);
    EXPECT_EQ(aid(3), "");
}

// The configuration in field 30 says which ways of verifying the cardholder the device has, and
// the second byte of the capabilities in field 9 says which are asked for. They must agree in both
// directions: a missing one is an error, and so is one too many.
TEST_F(NgaBody, CvmSettingsAgainstTheConfiguration) {
    make();
    struct Case {
        const char *config, *caps;
        const char *error; // "" when they fit
    };
    const char *need_pin =
        "[Terminal] device requires PIN CVM, please enable Online/Offline PIN in merchant EMV settings";
    const char *no_pin = "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in "
                         "merchant EMV settings";
    const char *need_sig =
        "[Terminal] device requires signature CVM, please enable Signature in merchant EMV settings";
    const char *no_sig =
        "[Terminal] device cannot support signature CVM, please disable Signature in merchant EMV settings";
    // Byte 2: F0 PIN and signature, D0 PIN only, 20 signature only, 00 none.
    const Case cases[] = {
        {"1", "60F0C8", ""},
        {"1", "6020C8", need_pin},
        {"1", "60D0C8", need_sig},
        {"2", "6020C8", ""},
        {"5", "60F0C8", no_pin},
        {"2", "6000C8", need_sig},
        {"3", "60D0C8", ""},
        {"3", "60F0C8", no_sig},
        {"3", "6040C8", need_pin},
        {"4", "6000C8", ""},
        {"4", "6020C8", no_sig},
        {"4", "6080C8", no_pin},
        {"7", "6000C8", "[Terminal] couldn't validate term caps, unrecognized config type"},
        {"4", "60F0", "[Terminal] couldn't validate term caps, formatting error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.config) + " " + c.caps);
        QD_load_set_emvfield(h->load, "", 30, c.config, false);
        QD_load_set_emvfield(h->load, "", 9, c.caps, false);
        // Each row starts without the error of the row before. The rows that fit expect "", which
        // a leftover text would break.
        h->result = QD_RESULT_SUCCESS;
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = nullptr;
        // A row fits exactly when its error is empty. The PIN bits count as a group: 40 alone is
        // not enough where a PIN is required, and 80 alone is already too much where none is
        // possible. Capabilities of two bytes are refused for their form before any bit is looked
        // at.
        EXPECT_EQ(QD_idtech_validate_cvm_config(h), *c.error == '\0');
        EXPECT_EQ(error(), c.error);
    }
}

TEST_F(NgaBody, ConfigurationCapabilitiesAndLoaIds) {
    struct Case {
        QD_dev_type_t type;
        const char *config;
        // Passed on as the last argument of QD_idtech_get_term_config_contact. The two Spectrum
        // Pro rows for "4" differ only in this: setting it adds 0x10 to the second byte and to the
        // seventh, so 8C becomes 9C and 44 becomes 54.
        bool flag;
        const char *caps, *loa;
    };
    const Case cases[] = {
        {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "1", false, "F0DC3CF0C29E9400", "31"},
        {QD_DEV_TYPE_IDTECH_AUGUSTA, "4", true, "D08C20F0C20E1400", "34"},
        {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "4", false, "D08C20F0C20E4400", "34"},
        {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "4", true, "D09C20F0C20E5400", "34"},
        {QD_DEV_TYPE_IDTECH_AUGUSTA, "5C", false, "D08C20D0C41E1400", "35"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.config) + (c.flag ? " flag" : ""));
        // The setting has to be in the load before the handle is made. The load is shared by all
        // rows, so each one overwrites the setting of the row before.
        term(30, c.config);
        make(c.type);
        uint8_t flags[NGA_TERM_FLAGS] = {};
        ASSERT_TRUE(QD_idtech_get_term_config_contact(h, flags, c.flag));
        char *hex = QD_idtech_term_config_to_hex(flags);
        EXPECT_STREQ(hex, c.caps);
        Q_free(hex);
        // The id is the character code of the configuration's first character in hex: "1" gives
        // 31, and "5C" gives 35 with the letter left out.
        EXPECT_STREQ(QD_idtech_get_loa_id_hex(h), c.loa);
        QD_destroy(h, nullptr, nullptr);
        // Without this TearDown would destroy the last handle a second time.
        h = nullptr;
    }
}

// Three bodies follow a payment from start to completion. The start and continue bodies put a
// two-byte length, low byte first, in front of their TLVs; the complete body has none.
TEST_F(NgaBody, TransactionBodies) {
    make();
    const uint64_t IFACES = 17, AMOUNT = 16, TYPE = 1, ICC = 22, OFFLINE = 23;
    Q_hash_multi_u64_insert_uint(h->driver_state, IFACES, 3);
    Q_hash_multi_u64_insert_uint(h->driver_state, AMOUNT, 0);
    Q_hash_multi_u64_insert_uint(h->driver_state, TYPE, 4);
    Q_buf_t *b = Q_buf_create(0);
    ASSERT_TRUE(QD_idtech_write_start_payment(h, b, true, IFACES, AMOUNT, TYPE));
    std::string start = Q_buf_str(b);
    EXPECT_EQ(start.substr(0, 10), "01FFFFFFFF");
    // The TLVs' length, then the zero amount as the kernel takes it.
    EXPECT_EQ(start.substr(14, 18), std::string("9F0206") + NGA_ZERO_AMOUNT_DIGITS);
    // The length's two bytes are swapped back before they are read as a number. It must count the
    // bytes behind it, which is half of the digits after the first fourteen.
    EXPECT_EQ(std::stoul(start.substr(12, 2) + start.substr(10, 2), nullptr, 16), (start.size() - 14) / 2);
    EXPECT_EQ(start.substr(start.size() - 6), "9C0130");
    // The six bytes are the text "enfres", the languages offered in order: English, French,
    // Spanish.
    EXPECT_NE(start.find("DF1006656E66726573"), std::string::npos);
    Q_buf_clear(b);
    // The start succeeded above with 3 for the interfaces and must fail with 1, where the bit for
    // the chip is missing.
    Q_hash_multi_u64_insert_uint(h->driver_state, IFACES, 1);
    EXPECT_FALSE(QD_idtech_write_start_payment(h, b, true, IFACES, AMOUNT, TYPE));
    EXPECT_EQ(error(), "emv start called when emv support is disabled");

    Q_buf_clear(b);
    // 1234 is written as twelve decimal digits, 000000001234. The 3100 in front of it is the
    // length 0x31, so 49 bytes of TLVs.
    Q_hash_multi_u64_insert_uint(h->driver_state, AMOUNT, 1234);
    QD_idtech_write_continue_payment(h, b, AMOUNT);
    EXPECT_EQ(std::string(Q_buf_str(b)).substr(0, 6 + 4 + 18),
              "00FFFF" + std::string("3100") + "9F0206000000001234");

    struct Complete {
        const char *host;
        bool offline;
        const char *body;
    };
    const Complete completes[] = {
        {"8A025A33", false, "018A025A33DFEE1B08303030315A330000DF1006656E66726573"},
        {"8A023030", false, "018A023030DFEE1B083030303130350000DF1006656E66726573"},
        {"8A023032", true, "008A023032DFEE1B083030303230350000DF1006656E66726573"},
        {"8A023035", false, "018A023035DF1006656E66726573"},
    };
    // The first byte is 01 when the host answered and 00 when it was offline. The host's TLVs
    // follow, and then a DFEE1B made from the response code: Z3 gives 0001Z3, 00 gives 000105 and
    // 02 gives 000205, each with two zero bytes behind it. The code 05 gets no DFEE1B at all.
    for (const Complete &c : completes) {
        SCOPED_TRACE(c.host);
        Q_buf_clear(b);
        Q_hash_multi_u64_insert_str(h->driver_state, ICC, c.host);
        Q_hash_multi_u64_insert_bool(h->driver_state, OFFLINE, c.offline);
        QD_idtech_write_complete_payment(h, b, ICC, OFFLINE);
        EXPECT_STREQ(Q_buf_str(b), c.body);
    }
    Q_buf_destroy(b);
}

// ---- reader payloads ----

// An MSR record: status, lengths, masked/clear byte, encrypted/hashed byte,
// then the fields they announce.
struct Msr {
    // The defaults describe a card with masked and encrypted tracks; a test changes only the field
    // it is about.
    uint8_t status = 0x03, cm = 0xA3, eh = 0x8B;
    std::string t1 = "%*4111********1111^TEST/CARD^2512*?*", t2 = ";4111********1111=2512*?";
    bool ksn = true;
    std::string extra;
    std::string bytes() const {
        // Encrypted tracks come in blocks of eight bytes, so their size is rounded up: the 36
        // characters of track 1 take 40 bytes, and the 24 of track 2 stay 24.
        auto pad8 = [](size_t n) { return (n + 7) / 8 * 8; };
        std::string r;
        r += static_cast<char>(status);
        r += static_cast<char>(t1.size());
        r += static_cast<char>(t2.size());
        r += '\0';
        r += static_cast<char>(cm);
        // The top bit of this byte announces the key serial number. It is cleared together with
        // the number itself, since the record would otherwise promise ten bytes that do not
        // follow.
        r += static_cast<char>(ksn ? eh : eh & 0x7F);
        r += t1 + t2;
        r += std::string(pad8(t1.size()), '\x11') + std::string(pad8(t2.size()), '\x22');
        r += std::string(20, 'h');
        r += "SP12345678";
        if (ksn) {
            r += std::string("\xFF\xFF\x01\x02\x03\x04\x05\x06\x07\x08", 10);
        }
        return r + extra;
    }
};

TEST_F(NgaBody, MsrRecords) {
    make();
    Q_hash_dict_insert(h->info, "serialnum", "SP12345678");
    // 40 and 24 bytes are the rounded track sizes of the default record; the result must carry
    // both in full behind the masked tracks.
    const std::string enc1 = ngat::hex(std::string(40, '\x11')), enc2 = ngat::hex(std::string(24, '\x22'));
    struct Case {
        const char *name;
        Msr msr;
        const char *stored_serial;
        QD_result_t code;
        std::string key, value; // a result key it sets
    };
    Msr wide;
    // Two characters, 77 digits and the end mark make 80, one more than the 79 the error text
    // names. The same track is accepted in the clear record below.
    wide.t1 = "%B" + std::string(77, '4') + "?";
    Msr wide_clear = wide;
    wide_clear.cm = 0x00;
    wide_clear.eh = 0x00;
    wide_clear.t2 = ";4111111111111111=2512?";
    Msr clear;
    clear.cm = 0x00;
    clear.eh = 0x00;
    // The doubled start mark is deliberate: the result must show a single one. In the masked
    // record it is the star after the start mark that has to come back as a B, and the character
    // behind the end mark that has to go.
    clear.t1 = "%%B4111111111111111^TEST/CARD^2512?";
    Msr no_ksn;
    no_ksn.ksn = false;
    Msr extra;
    extra.extra = "X";
    Msr good;
    const Case cases[] = {
        {"masked and encrypted", good, "SP12345678", QD_RESULT_SUCCESS, "e_trackdata",
         "%B4111********1111^TEST/CARD^2512*?;4111********1111=2512*?|" + enc1 + "|" + enc2},
        {"its key serial number", good, "SP12345678", QD_RESULT_SUCCESS, "e_id",
         "Ferrolatch|FFFF0102030405060708"},
        {"another reader", good, "SP99999999", QD_RESULT_DEVICE_SWAPPED, "error",
         "Unexpected device swap! Device serial number in MSR card data doesn't match stored value."},
        {"track 1 too long encrypted", wide, "", QD_RESULT_DEVICE_ERROR, "error",
         "card data corrupted, track length 1 exceeds max (79 chars)"},
        {"track 1 that long in clear", wide_clear, "", QD_RESULT_SUCCESS, "trackdata",
         wide.t1 + ";4111111111111111=2512?"},
        {"clear", clear, "", QD_RESULT_SUCCESS, "trackdata",
         "%B4111111111111111^TEST/CARD^2512?;4111********1111=2512*?"},
        {"no key serial number", no_ksn, "", QD_RESULT_DEVICE_ERROR, "error",
         "DUKPT KSN missing from card data"},
        {"a byte too many", extra, "", QD_RESULT_DEVICE_ERROR, "error",
         "Unrecognized additional card data at end of message."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the serial number from the row before. An empty one matches any
        // reader, and only a different number counts as a swapped device.
        Q_hash_dict_insert(h->info, "serialnum", c.stored_serial);
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = nullptr;
        std::string b = c.msr.bytes();
        Q_parser_t *p = Q_parser_create_data(b.data(), b.size());
        const char *err = nullptr;
        QD_idtech_msr_t rec{};
        EXPECT_EQ(QD_idtech_read_msr(h, p, &err, &rec), c.code);
        Q_parser_destroy(p);
        // Failures come back through err and not through the result dictionary, so the caller has
        // to record the text itself.
        if (c.key == "error") {
            EXPECT_STREQ(err, c.value.c_str());
        } else {
            const char *v =
                h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, c.key.c_str()) : nullptr;
            EXPECT_STREQ(v, c.value.c_str());
        }
        if (c.code == QD_RESULT_SUCCESS && c.msr.eh != 0) {
            EXPECT_EQ(rec.encryption, 2u);
            EXPECT_TRUE(rec.fallback);
            EXPECT_STREQ(QD_idtech_e2e_to_string(rec.encryption), "Ferrolatch");
        }
    }
    EXPECT_EQ(QD_idtech_string_to_e2e("verifone fpe"), 7u);
    EXPECT_EQ(QD_idtech_string_to_e2e("DES"), 0u);
    // An unknown number gives the text ERROR and an unknown name gives 0, so neither direction
    // returns NULL.
    EXPECT_STREQ(QD_idtech_e2e_to_string(9), "ERROR");
}

// An LCD output message's body: language field, display field, lines.
std::string lcd_body(const std::string &lines, int over = 0) {
    // Both fields start with a two-byte length, low byte first. over is taken off the announced
    // length of the lines, so a positive value announces less than follows and 0 is exact.
    std::string b = std::string("\x02\x00", 2) + "EN";
    size_t d = lines.size() - static_cast<size_t>(over);
    b += static_cast<char>(d & 0xFF);
    b += static_cast<char>(d >> 8);
    return b + lines;
}

// Each line starts with a byte for its kind and ends with 1C: 02 brings its own text, while 81 and
// 83 bring the number of a text built into the library. The number is not the tag: 67 (hex 43)
// becomes tag 39, although 17 stays 17.
TEST_F(NgaBody, LcdOutputMessages) {
    make();
    // Built-in "please wait", a free text, and code 67 (remove card).
    const std::string lines =
        std::string("\x81\x11\x1C", 3) + "\x02HELLO\x1C" + std::string("\x83\x43\x1C", 3);
    Q_list_u64_t *tags = Q_list_u64_create();
    Q_list_str_t *texts = Q_list_str_create(0);
    // The same two lists serve each call. The parser starts them afresh, which is why index 0
    // holds the French text after the second call and not the English one of the first.
    auto parse = [&](const std::string &body) {
        Q_parser_t *p = Q_parser_create_data(body.data(), body.size());
        bool ok = QD_nga_parse_output_message(p, h, "show", tags, texts);
        Q_parser_destroy(p);
        return ok;
    };
    ASSERT_TRUE(parse(lcd_body(lines)));
    ASSERT_EQ(Q_list_u64_count(tags), 3u);
    uint64_t t[3];
    for (size_t i = 0; i < 3; ++i) {
        Q_list_u64_get(tags, i, &t[i]);
    }
    EXPECT_EQ(t[0], 17u);
    EXPECT_EQ(t[1], NGA_MSGTAG_CUSTOM);
    EXPECT_EQ(t[2], 39u);
    EXPECT_STREQ(Q_list_str_get(texts, 0), "PLEASE WAIT...");
    EXPECT_STREQ(Q_list_str_get(texts, 1), "HELLO");
    EXPECT_STREQ(Q_list_str_get(texts, 2), "REMOVE CARD");
    // Built-in texts follow the language set on the handle, although the message itself still says
    // EN.
    QD_dev_set_current_language(h, QD_LANG_FR);
    ASSERT_TRUE(parse(lcd_body(lines)));
    EXPECT_STREQ(Q_list_str_get(texts, 0), "ATTENDRE...");
    // A number without a text gives the string <NULL> and not a null pointer, so it can be shown
    // or compared as it is.
    EXPECT_STREQ(QD_idtech_msgtag_to_str(QD_idtech_code_to_msgtag(45), QD_LANG_ES), "<NULL>");
    EXPECT_STREQ(QD_idtech_msgtag_to_str(QD_idtech_code_to_msgtag(66), QD_LANG_DE), "INSERT AGAIN");

    struct Bad {
        std::string body;
        const char *error;
    };
    const Bad bad[] = {
        {lcd_body(lines + "\x01", 0).substr(0, 4 + 2) + std::string("\x0E\x00", 2) + lines + "\x01",
         "show: length inconsistency detected in LCD output message"},
        {lcd_body("\x02HELLO"), "show: display message string not terminated"},
        {lcd_body(std::string("\x81\x11\x1D", 3)), "show: display message code not terminated"},
        {std::string("\x05\x00", 2) + "EN", "show: language field missing from output message"},
    };
    // In the first row the length says 14 while 16 bytes follow. The others lack the end mark
    // behind a text, have 1D in place of 1C behind a code, and announce five letters of language
    // where two are left.
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.error);
        EXPECT_FALSE(parse(b.body));
        EXPECT_EQ(error(), b.error);
        EXPECT_EQ(h->result, QD_RESULT_DEVICE_ERROR);
    }

    // The same lines behind each reader's header: the Spectrum Pro's
    // menus and prompts carry two time-out fields, the Augusta's one.
    struct Check {
        QD_dev_type_t type;
        std::string msg;
        int answer;
        size_t lines;
    };
    // The length covers the mode byte, the time-out fields and the body, and stands in front of
    // them with its low byte first.
    auto wrap = [](const std::string &head, uint8_t mode, const std::string &fields,
                   const std::string &body) {
        std::string rest = std::string(1, static_cast<char>(mode)) + fields + body;
        return head + static_cast<char>(rest.size() & 0xFF) + static_cast<char>(rest.size() >> 8) + rest;
    };
    const std::string sp = "\x27\x46\xB0", aug = "\x49\x72\x01", field = std::string("\x01\x00\x1E", 3);
    const Check checks[] = {
        {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, wrap(sp, 3, "", lcd_body(lines)), 2, 3},
        {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, wrap(sp, 2, field + field, lcd_body(lines)), 1, 3},
        {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, wrap(sp, 16, "", ""), 4, 0},
        {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, wrap(sp, 7, "", ""), Q_SM_WAIT, 0},
        {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "\x06\x67\x46", 6, 0},
        {QD_DEV_TYPE_IDTECH_AUGUSTA, wrap(aug, 3, field, lcd_body(lines)), 2, 3},
        {QD_DEV_TYPE_IDTECH_AUGUSTA, wrap(aug, 1, "", ""), Q_SM_WAIT, 0},
    };
    for (const Check &c : checks) {
        SCOPED_TRACE(ngat::hex(c.msg));
        Q_parser_t *p = Q_parser_create_data(c.msg.data(), c.msg.size());
        int r = c.type == QD_DEV_TYPE_IDTECH_AUGUSTA
                    ? QD_augusta_check_for_output_message(p, h, "lcd", tags, texts)
                    : QD_spectrum_pro_check_for_output_message(p, h, "lcd", tags, texts);
        // The answer tells the caller what to do: 1 and 2 bring lines to show, 4 has none, and 6
        // means that this was no output message. Q_SM_WAIT covers the modes that ask for nothing,
        // and also a message that could not be read.
        EXPECT_EQ(r, c.answer) << error();
        if (r != Q_SM_WAIT) {
            EXPECT_EQ(Q_list_str_count(texts), c.lines);
        }
        // An answer to a command must be left whole in the parser, since it still has to be read
        // by the code that is waiting for it.
        if (r == 6) {
            EXPECT_EQ(Q_parser_len(p), c.msg.size());
        }
        Q_parser_destroy(p);
    }
    // This text comes from the last row, an Augusta menu without its time-out field. That row
    // answers with a plain wait, so the error on the handle is the only trace of what was wrong.
    EXPECT_EQ(error(), "lcd: output message is missing keypad entry timeout field length");
    Q_list_u64_destroy(tags);
    Q_list_str_destroy(texts);
}

TEST_F(NgaBody, TransactionReplies) {
    make();
    const uint64_t SCHEME = 14, FALLBACK = 15, ICC = 3, PENDING = 2;
    auto result = [&](const char *key) {
        const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, key) : nullptr;
        return std::string(v != nullptr ? v : "<absent>");
    };
    auto reset = [&] {
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = nullptr;
        h->result = QD_RESULT_SUCCESS;
    };
    // swipes is the number of swipes still allowed. The answers are 3 for a chip card to continue
    // with, 1 for a swipe that was read, 2 for a card without a matching application, and 0 for a
    // failure with its result on the handle.
    auto start = [&](const std::string &reply, unsigned swipes) {
        reset();
        Q_parser_t *p = Q_parser_create_data(reply.data(), reply.size());
        int r = QD_idtech_process_start_payment_result(h, p, SCHEME, FALLBACK, ICC, swipes);
        Q_parser_destroy(p);
        return r;
    };
    // A chip card: a masked track 2, its encrypted form, the key serial
    // number, French first, and a Mastercard AID without 9F53.
    const std::string chip = bytes("DFEE25020010"
                                   "9F0607A0000000041010"
                                   "57A10B4111CCCCCCCC1111D2512F"
                                   "5A0841111111111111115F2009544553542F43415244"
                                   "DFEF4DC1081122334455667788"
                                   "DFEE120AFFFF0102030405060708"
                                   "5F2D046672656E");
    QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
    ASSERT_EQ(start(chip, 1), 3) << error();
    // The card's data reach the log only by their tags.
    char *log = QD_dev_logging_get_buffer(h);
    EXPECT_EQ(std::string(log).find("4111"), std::string::npos) << log;
    EXPECT_NE(std::string(log).find("emv start tag: 57\n"), std::string::npos) << log;
    Q_free(log);
    EXPECT_EQ(result("needcontinue"), "yes");
    // The masked track comes in hex digits, where C stands for a star and D for the separator, so
    // 4111CCCCCCCC1111D2512F turns into the text expected here. The encrypted form follows after a
    // bar.
    EXPECT_EQ(result("e_trackdata"), "4111********1111=2512F|1122334455667788");
    EXPECT_EQ(result("e_id"), "Ferrolatch|FFFF0102030405060708");
    EXPECT_EQ(result("language"), "FR");
    // The masked and the encrypted track and the response code are left out of the tags for the
    // host. 9F53 is added at the end with the value 52 because the card did not send it.
    EXPECT_EQ(result("icc"), "9F0607A00000000410105A0841111111111111115F2009544553542F43415244"
                             "DFEE120AFFFF01020304050607085F2D046672656E9F530152");
    // The same tags are kept in driver_state, because the continue step has to put them in front
    // of its own.
    EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(h->driver_state, ICC), result("icc").c_str());

    // A swipe: the MSR record in a frame of its own inside DFEE23.
    Msr msr;
    // The serial number must match the one inside the record, or the swipe would be taken for a
    // swapped device.
    Q_hash_dict_insert(h->info, "serialnum", "SP12345678");
    std::string inner = ngat::hex(frame("\x80" + msr.bytes()));
    char len[32];
    // 82 says that two length bytes follow, high byte first. That is the opposite order to the
    // frame inside, whose own length starts with the low byte.
    std::snprintf(len, sizeof len, "82%04X", static_cast<unsigned>(inner.size() / 2));
    const std::string swipe = bytes("DFEE25020011" + std::string("DFEE23") + len + inner);
    EXPECT_EQ(start(swipe, 1), 1) << error();
    EXPECT_EQ(result("e_trackdata").substr(0, 2), "%B");
    EXPECT_STREQ(Q_hash_multi_u64_get_str_direct(h->driver_state, SCHEME), "Ferrolatch");
    EXPECT_EQ(result("emv_fallback"), "<absent>");
    // The same good swipe is refused when none is allowed any more, so the limit is applied
    // whatever the card data says.
    EXPECT_EQ(start(swipe, 0), 0);
    EXPECT_EQ(h->result, QD_RESULT_BADREAD);
    EXPECT_EQ(error(), "Cancelling swipe because it exceeds the max number of allowed swipes");

    struct Code {
        std::string reply;
        int answer;
        QD_result_t code;
        const char *error;
    };
    const Code codes[] = {
        {bytes("DFEE25025005"), 2, QD_RESULT_SUCCESS, ""},
        {bytes("DFEE25025023"), 0, QD_RESULT_CARDAPPBLOCKED, "emv start - card blocked"},
        {bytes("DFEE25023007"), 0, QD_RESULT_BADREAD, "emv start - bad swipe read"},
        {bytes("DFEE25025004"), 0, QD_RESULT_GENERICFAIL,
         "emv start - unexpected error code 0x5004: EMV NO TERM APP"},
        {bytes("9F0201"), 0, QD_RESULT_DEVICE_ERROR, "emv start response is missing the response code"},
    };
    // Reset puts SUCCESS on the handle, and the first row must leave it there: 0x5005 only sends
    // the caller another way. A code without a rule of its own is a general failure, with its
    // number and name in the text.
    for (const Code &c : codes) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(start(c.reply, 1), c.answer);
        EXPECT_EQ(h->result, c.code);
        EXPECT_EQ(error(), c.error);
    }

    // Continue: the start's tags, then the kernel's, to go online.
    Q_hash_multi_u64_insert_str(h->driver_state, ICC, "9F0607A0000000041010");
    // Marks the payment as unfinished. The failed continue further down has to remove the entry
    // altogether, which is why that check asks whether the key exists and not for its value.
    Q_hash_multi_u64_insert_bool(h->driver_state, PENDING, true);
    reset();
    std::string cont = bytes("DFEE250200049505000000800099009F2701809F2608AABBCCDDEEFF0011");
    Q_parser_t *p = Q_parser_create_data(cont.data(), cont.size());
    EXPECT_TRUE(QD_idtech_process_continue_payment_result(h, p, ICC, PENDING));
    Q_parser_destroy(p);
    // The start's tags come first and the kernel's follow. The response code is left out, and so
    // is 99, which came with length zero.
    EXPECT_EQ(result("icc"), "9F0607A0000000041010950500000080009F2701809F2608AABBCCDDEEFF0011");
    EXPECT_EQ(result("goonline"), "yes");
    EXPECT_EQ(result("needcomplete"), "yes");
    reset();
    cont = bytes("DFEE25021001");
    p = Q_parser_create_data(cont.data(), cont.size());
    EXPECT_FALSE(QD_idtech_process_continue_payment_result(h, p, ICC, PENDING));
    Q_parser_destroy(p);
    EXPECT_EQ(h->result, QD_RESULT_BADPIN);
    EXPECT_FALSE(Q_hash_multi_u64_has(h->driver_state, PENDING));

    // Complete: declined by the card after the host approved.
    reset();
    // 8A holds the host's approval, but 9F27 is 00, the card's refusal, and the card decides. The
    // tags are handed out all the same, so the decline can be reported with them.
    std::string done = bytes("DFEE250200019F2701008A023030");
    p = Q_parser_create_data(done.data(), done.size());
    EXPECT_FALSE(QD_idtech_process_complete_payment_result(h, p, PENDING));
    Q_parser_destroy(p);
    EXPECT_EQ(h->result, QD_RESULT_CARDDECLINE);
    EXPECT_EQ(error(), "emv complete - transaction declined");
    EXPECT_EQ(result("icc"), "9F2701008A023030");
}

// The first part walks the seven prompts and the ends of their range. The second checks the line
// with the type and the amount of the payment, where a part that is 0 or does not fit is left out
// without failing.
TEST_F(NgaBody, PromptsAndTheTransactionLine) {
    make();
    for (unsigned i = 0; i < 7; ++i) {
        ASSERT_NE(QD_spectrum_pro_prompt_to_enchex(i, QD_LANG_FR), nullptr);
        EXPECT_EQ(std::strlen(QD_spectrum_pro_prompt_to_enchex(i, QD_LANG_FR)), 400u);
    }
    EXPECT_STREQ(QD_spectrum_pro_prompt_to_string(6), "ZIP CODE");
    EXPECT_EQ(QD_spectrum_pro_prompt_to_string(7), nullptr);
    EXPECT_EQ(QD_spectrum_pro_prompt_to_enchex(0, 9), nullptr);
    struct Case {
        uint64_t trantype, amount;
        std::string text;
    };
    // The word is taken from the library, so the test checks how the line is put together and not
    // the word itself.
    const std::string sale = QD_trantype_to_str(QD_LANG_EN, 1);
    const Case cases[] = {
        {1, 1234, sale + " $12.34"},
        {0, 5, "$0.05"},
        {0, 0, ""},
        // The amount takes at most 14 characters after its "$"; a wider one
        // is left out.
        {0, 9999999999999, "$99999999999.99"},
        {0, 100000000000000, ""},
        {1, 100000000000000, sale},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Q_hash_multi_u64_insert_uint(h->driver_state, SP_TRANTYPE, c.trantype);
        Q_hash_multi_u64_insert_uint(h->driver_state, SP_AMOUNT, c.amount);
        // Returns how many lines it filled, starting at SP_DISPLAY_LINE_1. Only that many may be
        // read: a longer display from an earlier case can have left its text behind them.
        unsigned n = QD_spectrum_pro_display_trantype_amount(h);
        std::string shown;
        for (unsigned i = 0; i < n; ++i) {
            shown += (i > 0 ? " " : "") +
                     std::string(Q_hash_multi_u64_get_str_direct(h->driver_state, SP_DISPLAY_LINE_1 + i));
        }
        EXPECT_EQ(shown, c.text);
    }
}

// The steps run on one handle in this order, and the count of refusals carries over between the
// calls. A step moved or added in the middle changes what the last ones have to answer.
TEST_F(NgaBody, AugustaCardStatusPoll) {
    make(QD_DEV_TYPE_IDTECH_AUGUSTA);
    struct Step {
        std::string reply;
        // Says which state ends the poll. The reply 0602 ends it when a seated card is wanted and
        // asks again when the card should be gone.
        bool want_seated;
        int answer;
        bool repoll;
    };
    // Two refusals are asked again, the third ends the poll.
    const Step steps[] = {
        {bytes("0600"), true, Q_SM_NEXT, true},  {bytes("0602"), true, Q_SM_NEXT, false},
        {bytes("0602"), false, Q_SM_NEXT, true}, {bytes("07"), true, Q_SM_NEXT, true},
        {bytes("07"), true, Q_SM_NEXT, true},    {bytes("07"), true, Q_SM_ERROR, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(ngat::hex(s.reply));
        std::string f = frame(s.reply);
        Q_parser_append(h->read_parser, f.data(), f.size());
        uint64_t next = 0;
        // Starts out as the opposite of what is expected, so the function has to set it in each
        // step, on the error path too.
        bool repoll = !s.repoll;
        EXPECT_EQ(QD_augusta_receive_status_check(h, &next, &repoll, s.want_seated, 9), s.answer);
        EXPECT_EQ(repoll, s.repoll);
    }
    EXPECT_EQ(h->result, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(error(), "icc status check response failed: could not interpret response message");
}

// The readers' small building blocks, each tried alone. For most of them it matters as much what
// is left in the parser as what is returned, because the next reader starts there.
TEST(NgaPayload, ResultCodesTlvsDigitsAndButtons) {
    struct Code {
        std::string msg;
        bool find;
        uint16_t code;
        bool f0, f1;
        const char *text;
    };
    // With find set, the code is looked for behind other tags; without it, the first two bytes are
    // the code. In DFEE25 02 0300 the 03 holds the two flags, so the code itself is 0x0000 and
    // both flags come out true.
    const Code codes[] = {
        {bytes("9F0201DFEE25021001"), true, 0x1001, false, false, "INVALID ARG"},
        {bytes("DFEE25020300"), true, 0x0000, true, true, "APPROVED (offline)"},
        {bytes("5005"), false, 0x5005, false, false, "EMV NO MATCHING APP"},
        {bytes("FC99"), false, 0xFC99, false, false, "<UNKNOWN>"},
    };
    for (const Code &c : codes) {
        SCOPED_TRACE(c.text);
        Q_parser_t *p = Q_parser_create_data(c.msg.data(), c.msg.size());
        uint16_t code = 0;
        bool f0 = !c.f0, f1 = !c.f1;
        ASSERT_TRUE(QD_nga_read_response_code(p, c.find, &code, &f0, &f1));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(f0, c.f0);
        EXPECT_EQ(f1, c.f1);
        EXPECT_STREQ(QD_nga_response_code_to_string(code), c.text);
        // A search leaves the parser as it was, so that the tags can be read afterwards. The
        // direct read uses up its two bytes.
        EXPECT_EQ(Q_parser_len(p), c.find ? c.msg.size() : 0u);
        Q_parser_destroy(p);
    }

    // TLVs with the readers' flags in the length byte.
    std::string tlvs = bytes("5A0841111111111111119F3903051234DFEF4DC103AABBCCDFEE12A1020102");
    Q_parser_t *p = Q_parser_create_data(tlvs.data(), tlvs.size());
    struct Tlv {
        const char *text, *value;
        bool masked, encrypted;
    };
    // The flags sit in the first length byte: 40 marks an encrypted value and 20 a masked one.
    // They are taken out of the text that is returned, so C1 and A1 both come back as 81, an
    // ordinary long-form length.
    const Tlv want[] = {{"5A084111111111111111", "4111111111111111", false, false},
                        {"9F3903051234", "051234", false, false},
                        {"DFEF4D8103AABBCC", "AABBCC", false, true},
                        {"DFEE1281020102", "0102", true, false}};
    for (const Tlv &w : want) {
        char *value = nullptr;
        bool masked = false, encrypted = false;
        char *t = QD_idtech_read_next_tlv_strdup(p, &value, &masked, &encrypted);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, w.text);
        EXPECT_STREQ(value, w.value);
        EXPECT_EQ(masked, w.masked);
        EXPECT_EQ(encrypted, w.encrypted);
        // The text and the value are two separate copies, and both are the caller's to free.
        Q_free(t);
        Q_free(value);
    }
    EXPECT_EQ(QD_idtech_read_next_tlv_strdup(p, nullptr, nullptr, nullptr), nullptr);
    Q_parser_destroy(p);

    // The first byte counts the digits and an odd number is filled up with F, so 05 12 34 5F reads
    // as 12345.
    std::string digits = bytes("0512345F");
    p = Q_parser_create_data(digits.data(), digits.size());
    char *n = QD_nga_parser_read_numeric(p);
    EXPECT_STREQ(n, "12345");
    Q_free(n);
    Q_parser_destroy(p);
    digits = bytes("0612345F");
    p = Q_parser_create_data(digits.data(), digits.size());
    // Six digits are announced, but the sixth is the filler, so the number is refused. Nothing is
    // consumed: the next line still finds the count byte in its place.
    EXPECT_EQ(QD_nga_parser_read_numeric(p), nullptr);
    EXPECT_TRUE(QD_nga_parser_consume_hex(p, "0612"));
    // The next byte is 34, so nothing matches and nothing is taken, and two bytes remain.
    EXPECT_FALSE(QD_nga_parser_consume_hex(p, "35"));
    EXPECT_EQ(Q_parser_len(p), 2u);
    Q_parser_destroy(p);

    struct Button {
        std::string msg;
        unsigned code;
    };
    // In the buttons that start with F or C the 06 stands in a literal of its own. Those letters
    // are hex digits, and written together they would become part of the escape.
    const Button buttons[] = {{bytes("158101"), 0},
                              {bytes("158100"), 2},
                              {"\x06WFP", 1},
                              {"\x06"
                               "F4",
                               0},
                              {"\x06"
                               "F1",
                               3},
                              {"\x06"
                               "F3",
                               5},
                              {"\x06"
                               "C",
                               6},
                              {"\x06?", 11},
                              {"\x06X", 0},
                              {"\x06WFPX", 0}};
    for (const Button &b : buttons) {
        Q_parser_t *m = Q_parser_create_data(b.msg.data(), b.msg.size());
        EXPECT_EQ(QD_spectrum_pro_button_from_peek(m), b.code) << ngat::hex(b.msg);
        // Only a look: the message stays whole for whoever reads it next. The whole payload has to
        // match, so WFP with an X behind it is no button and gives 0.
        EXPECT_EQ(Q_parser_len(m), b.msg.size());
        Q_parser_destroy(m);
    }
    // Code 2 is the timeout, after which no other button can follow. Code 1 leaves the wait open.
    EXPECT_TRUE(QD_spectrum_pro_button_is_final(2));
    EXPECT_FALSE(QD_spectrum_pro_button_is_final(1));
    EXPECT_STREQ(QD_spectrum_pro_button_to_string(12), "unknown");
}

// Up to 127 the length is a single byte. From 128 on, a byte 81 or 82 says how many length bytes
// follow, so 128 is 81 80 and 256 is 82 01 00, high byte first.
TEST(NgaTlv, BerLengthsAndPadding) {
    struct Case {
        size_t bytes;
        const char *head;
    };
    for (Case c : {Case{127, "DF107F"}, Case{128, "DF108180"}, Case{256, "DF10820100"}}) {
        Q_buf_t *b = Q_buf_create(0);
        ASSERT_TRUE(QD_idtech_write_tlv_hex(b, "DF10", std::string(c.bytes * 2, '0').c_str()));
        EXPECT_EQ(std::string(Q_buf_str(b)).substr(0, std::strlen(c.head)), c.head);
        Q_buf_destroy(b);
    }
    Q_buf_t *b = Q_buf_create(0);
    // An odd number of digits is refused here because the plain writer does not fill up; the
    // leftpad form below is the one that does. An empty value is refused too, so no tag of length
    // zero is written.
    EXPECT_FALSE(QD_idtech_write_tlv_hex(b, "DF10", "ABC"));
    EXPECT_FALSE(QD_idtech_write_tlv_hex(b, "DF10", ""));
    // The last argument is the width in digits. Three digits do not fit in two, one digit is
    // filled to 02, and a width of 0 only makes the number of digits even, so ABC becomes 0ABC.
    EXPECT_FALSE(QD_idtech_write_tlv_hex_leftpad(b, "9F35", "123", 2));
    EXPECT_TRUE(QD_idtech_write_tlv_hex_leftpad(b, "9F35", "2", 2));
    EXPECT_TRUE(QD_idtech_write_tlv_hex_leftpad(b, "DF25", "ABC", 0));
    // Only the two TLVs that succeeded are in the buffer, so the three refused calls have not left
    // even a tag behind.
    EXPECT_STREQ(Q_buf_str(b), "9F350102DF25020ABC");
    Q_buf_destroy(b);
}

} // namespace
