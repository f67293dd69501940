// The NGA readers' lower half: frames, the messenger's resends on the
// manual clock, the HID and serial layers over the in-memory pair, the
// judges of replies, NAK texts and results, and length fields.
#include "nga_test_util.h"

#include <corlane/hash.h>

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
    const char *log; // what reading it off a handle logs, NULL for a frame
};

// Takes the frame by value, so the caller's good frame stays intact. from_end counts from 1 for
// the last byte and must lie between 1 and the frame's size: 1 hits the end character, 2 the sum,
// 3 the xor. Flipping one bit means the new byte always differs from the old one.
std::string spoil(std::string f, size_t from_end) {
    f[f.size() - from_end] = static_cast<char>(f[f.size() - from_end] ^ 0x40);
    return f;
}

TEST(NgaFrame, ReadCodesAndWhatTheHandleLogs) {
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
    // The handle is needed only for the second half of each case, which looks at logging. Its path
    // is /dev/null, because the test puts the bytes straight into the read parser.
    Q_event_t *loop = Q_event_create(0);
    ASSERT_TRUE(QD_init(loop, "nga core"));
    QD_t *h = QD_create(QD_CONN_SERIAL, QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "/dev/null", nullptr, 0);
    ASSERT_NE(h, nullptr);
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each wire image is read twice: first from a bare parser, which shows the exact code,
        // then through the handle, which shows only NULL or a message plus the log text.
        Q_parser_t *in = Q_parser_create_data(c.wire.data(), c.wire.size());
        Q_parser_t *out = Q_parser_create();
        EXPECT_EQ(QD_nga_parser_read_message(in, out), c.code);
        // A bad frame is dropped whole.
        EXPECT_EQ(Q_parser_len(in), 0u);
        if (c.code == NGA_READ_OK) {
            // The output holds the payload alone: the start, length, check and end bytes around it
            // are gone.
            EXPECT_EQ(hex(ngat::text_of(out)), "0667462100");
        }
        Q_parser_destroy(in);
        Q_parser_destroy(out);

        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        // A case must leave nothing behind in read_parser, since the next one appends to the same
        // parser and would otherwise be read from the leftovers.
        Q_parser_append(h->read_parser, c.wire.data(), c.wire.size());
        Q_parser_t *m = QD_idtech_read_message(h);
        EXPECT_EQ(m != nullptr, c.log == nullptr);
        // For every bad frame m is NULL here, so this relies on the destroy call accepting NULL.
        Q_parser_destroy(m);
        char *log = QD_dev_logging_get_buffer(h);
        if (c.log != nullptr) {
            EXPECT_NE(std::string(log).find(c.log), std::string::npos) << log;
        }
        // The log text belongs to the caller and has to be freed in each round.
        Q_free(log);
    }
    // Two frames are taken one per call; an empty parser logs nothing.
    std::string two = good + frame("\x15\x90\x42");
    Q_parser_append(h->read_parser, two.data(), two.size());
    Q_parser_t *a = QD_idtech_read_message(h);
    Q_parser_t *b = QD_idtech_read_message(h);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The second frame's payload shows that the first call stopped exactly at the frame boundary
    // and did not eat into what followed.
    EXPECT_EQ(hex(ngat::text_of(b)), "159042");
    EXPECT_EQ(QD_idtech_read_message(h), nullptr);
    Q_parser_destroy(a);
    Q_parser_destroy(b);
    QD_destroy(h, nullptr, nullptr);
    // The handle is destroyed before these passes and the loop after them, so work that the
    // destroy left queued can still run while the loop exists.
    for (int i = 0; i < 10; ++i) {
        Q_event_loop(loop, 0);
    }
    QD_deinit();
    Q_event_destroy(loop);
}

TEST(NgaFrame, WrapLimits) {
    QD_t *fake = reinterpret_cast<QD_t *>(1); // only tested for presence
    Q_buf_t *b = Q_buf_create(0);
    // An empty payload succeeds but writes nothing at all, not even a frame of length zero.
    EXPECT_TRUE(QD_nga_parser_wrap_message(fake, b, nullptr, 0));
    EXPECT_EQ(Q_buf_len(b), 0u);
    // One byte more than a two-byte length field can express. The refused call must also leave the
    // buffer empty, or the size check after the next call would be off.
    std::string big(65536, 'x');
    EXPECT_FALSE(
        QD_nga_parser_wrap_message(fake, b, reinterpret_cast<const uint8_t *>(big.data()), big.size()));
    EXPECT_TRUE(QD_nga_parser_wrap_message(fake, b, reinterpret_cast<const uint8_t *>(big.data()), 65535));
    // Six bytes surround the payload: start, two of length, xor, sum and end.
    EXPECT_EQ(Q_buf_len(b), 65535u + 6);
    // Without this the comparison below would see the large frame in front of the small one.
    Q_buf_clear(b);
    std::string d = bytes("764625");
    ASSERT_TRUE(QD_nga_parser_wrap_message(fake, b, reinterpret_cast<const uint8_t *>(d.data()), d.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b)), frame(d));
    // The same empty payload that succeeds with a handle is refused without one.
    EXPECT_FALSE(QD_nga_parser_wrap_message(nullptr, b, nullptr, 0));
    Q_buf_destroy(b);
}

// ---- lengths ----

TEST(NgaLength, WriteAndRead) {
    // count is the width of the length field in bytes, and hex is the text the writer should
    // append, empty when the value does not fit.
    struct W {
        uint32_t len;
        unsigned count;
        bool ok;
        const char *hex;
    };
    // The low byte comes first, so 0x1234 in two bytes gives 3412. Each width is tried around its
    // limit: 0xFF fits one byte and 0x100 does not. A field wider than the 32-bit value, as in the
    // last row, is filled up with zero bytes.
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
        // The writer appends hex digits, not raw bytes: a two-byte field becomes four characters.
        // The readers below work the other way, on raw bytes.
        EXPECT_EQ(std::string(Q_buf_str(b)), c.hex);
        Q_buf_destroy(b);
    }
    // Five raw bytes feed both readers in turn: 34 12 gives 0x1234, then 78 56 34 gives 0x345678,
    // and the parser is empty.
    std::string d = bytes("3412785634");
    Q_parser_t *p = Q_parser_create_data(d.data(), d.size());
    uint32_t v = 0;
    uint64_t w = 0;
    EXPECT_TRUE(QD_nga_read_len(p, &v));
    EXPECT_EQ(v, 0x1234u);
    EXPECT_TRUE(QD_nga_read_len_ex(p, &w, 3));
    EXPECT_EQ(w, 0x345678u);
    EXPECT_FALSE(QD_nga_read_len(p, &v));
    // A failed read sets the value to zero; it does not keep the 0x1234 from the earlier read.
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(QD_nga_read_len_ex(p, &w, 9));
    Q_parser_destroy(p);
}

// ---- NAK codes ----

TEST(NgaNak, TextsByDeviceAndResults) {
    // The text depends on the device type, while the result is derived from the code alone, hence
    // two texts but one result for each code.
    struct T {
        uint16_t code;
        const char *spectrum;
        const char *augusta;
        QD_result_t result;
    };
    // Only the first two rows differ between the devices. The last row is a code found in no
    // table: it still yields a text, never NULL, and a generic failure.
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
    // A device type without a table gets an explanatory text in place of the code's meaning, even
    // for a code the other two know.
    EXPECT_STREQ(QD_nga_err_code_to_string(0x9042, QD_DEV_TYPE_IDTECH_NEO),
                 "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta");
    // Half of a two-byte code. The reader answers 0 and not 0x90 or 0x9000.
    std::string short_nak = bytes("90");
    Q_parser_t *p = Q_parser_create_data(short_nak.data(), short_nak.size());
    EXPECT_EQ(QD_nga_nak_err_code(p), 0);
    Q_parser_destroy(p);
}

// ---- the layers and the messenger, over the pair ----

class NgaLink : public ngat::NgaPair {};

// HID reports at the sizes the link answers (0: the layer's own 65).
struct HidCase {
    // asked is handed to the link as the report size, and used is the size the reports must then
    // have on the wire.
    size_t asked, used;
};
class NgaHid : public NgaLink, public ::testing::WithParamInterface<HidCase> {};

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
    // Each call of writes() hands over only what is new, so the reports are collected in w across
    // polls. Their number is not assumed: the wait ends once the data counts in the second bytes
    // add up to the whole frame.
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
        // Layout of a report: a zero byte, a byte with the data count in its low seven bits, the
        // data, then zero padding. The top bit of the second byte means more reports follow, so it
        // must be clear on the last one only.
        EXPECT_EQ(w[i][0], 0);
        auto flag = static_cast<unsigned char>(w[i][1]);
        EXPECT_EQ((flag & 0x80) != 0, i + 1 < w.size());
        size_t n = flag & 0x7F;
        // On a full report the search starts at the end of the string and finds nothing, so the
        // check holds there too.
        EXPECT_EQ(w[i].find_first_not_of('\0', 2 + n), std::string::npos);
        joined += w[i].substr(2, n);
    }
    EXPECT_EQ(joined, wire);
    // The frame length divided by the room per report, rounded up: (156 + 65 - 3) / 63 is 3.
    EXPECT_EQ(w.size(), (wire.size() + size - 3) / (size - 2));

    // The reply in reports of the same size, one feed each.
    std::string reply = frame(bytes("06") + std::string(100, 'r'));
    // The reply is a frame of 107 bytes. At size 65 it goes in as 63 bytes with flag 0xBF, then 44
    // bytes with flag 0x2C.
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

// Tests are named after asked because it differs in every row; used is 65 twice, and gtest rejects
// duplicate names.
INSTANTIATE_TEST_SUITE_P(ReportSizes, NgaHid,
                         ::testing::Values(HidCase{64, 64}, HidCase{65, 65}, HidCase{0, 65}),
                         [](const auto &info) { return "asked" + std::to_string(info.param.asked); });

// One report as the reader writes it.
std::string report(size_t size, uint8_t flag, const std::string &data) {
    // The flag is not derived from the data, so a test can announce a count that does not match.
    // The data must fit in size - 2 bytes, otherwise the replace makes the report longer than
    // size.
    std::string r(size, '\0');
    r[1] = static_cast<char>(flag);
    r.replace(2, data.size(), data);
    return r;
}

TEST_F(NgaLink, HidContinuationOversizeAndSizeCheck) {
    make(QD_DEV_TYPE_IDTECH_AUGUSTA, QD_CONN_HID, 65, 65);
    const std::string reply = frame(bytes("0631323334353637"));
    struct Case {
        const char *name;
        // Each run ends with a report whose top bit is clear, so the layer has finished with it
        // before the good reply arrives.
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
             // The frame is 6106 bytes and correct in itself, so only its size can get it refused.
             // It takes 97 reports, the last one carrying 58 bytes.
             std::string big = frame(std::string(6100, 'b'));
             for (size_t off = 0; off < big.size(); off += 63) {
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
        // With no resends the command is written once, and only the fed reports can bring the call
        // to its end.
        QD_messaging_idtech_set_max_resends(messenger(), 0);
        start("7831", &c);
        // The bad reports are fed only after the command is on the wire, so they arrive while its
        // reply is awaited.
        ASSERT_TRUE(ngat::until([&] { return !writes().empty(); }));
        for (const std::string &r : k.before) {
            feed(r);
        }
        // 0x85: five bytes and more to come, then the rest.
        feed(report(65, 0x85, reply.substr(0, 5)));
        // The reply is 14 bytes long, so this second report carries 9 and, with its top bit clear,
        // ends the assembly.
        feed(report(65, static_cast<uint8_t>(reply.size() - 5), reply.substr(5)));
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(c.at(0).code, QD_RESULT_SUCCESS);
        EXPECT_EQ(ngat::reply_of(c.at(0)), "0631323334353637");
    }
}

TEST_F(NgaLink, SerialDropsWhatIsNoFrameAndResynchronises) {
    make(QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, QD_CONN_SERIAL);
    const std::string reply = frame(bytes("06674625"));
    // Bytes 1 and 2 of a frame hold the length, low byte first: 71 17 is 0x1771, or 6001. Were
    // that length believed, the layer would go on waiting and swallow the good reply as part of
    // this frame.
    std::string long_len = reply;
    long_len[1] = static_cast<char>(0x71); // 6001 bytes announced
    long_len[2] = static_cast<char>(0x17);
    // The first entry needs its explicit length of 3, because a plain literal would stop at the
    // zero byte. The last entry is a full frame whose only fault is its end character.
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
        feed(reply.substr(4));
        ASSERT_TRUE(c.wait(1));
        EXPECT_EQ(ngat::reply_of(c.at(0)), "06674625");
    }
}

TEST_F(NgaLink, UnansweredCommandIsWrittenFourTimesAThousandApart) {
    make(QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, QD_CONN_SERIAL);
    struct Case {
        uint32_t max;
        size_t writes;
    };
    // The limit counts repeats and not the first write: a maximum of 3 gives four writes, a
    // maximum of 0 gives one.
    for (Case k : {Case{3, 4}, Case{0, 1}}) {
        SCOPED_TRACE(k.max);
        on_loop(h, [&] {
            QD_messaging_idtech_set_max_resends(messenger(), k.max);
            QD_messaging_idtech_set_resend_interval_ms(messenger(), 1000);
        });
        Calls c;
        start("784601", &c);
        size_t seen = 0;
        // writes() empties its list, so the total has to be kept in seen, inside the predicate as
        // well.
        ASSERT_TRUE(ngat::until([&] { return (seen += writes().size()) == 1; }));
        // Five intervals are more than either case can use. With a maximum of 3, the first three
        // bring the total to 4, and the other two must stay silent.
        for (int i = 0; i < 5; ++i) {
            // The interval is split into 999 and 1 ms to catch a resend that comes early. Queued
            // loop work runs after each step, so a timer that is due has fired before the writes
            // are counted.
            Q_clock_advance_ms(999);
            rbat::after_queued(loop);
            size_t before = seen;
            seen += writes().size();
            EXPECT_EQ(seen, before); // not before its interval
            Q_clock_advance_ms(1);
            rbat::after_queued(loop);
            if (seen < k.writes) {
                ASSERT_TRUE(ngat::until([&] { return (seen += writes().size()) > before; }));
            }
        }
        // Picks up a surplus write from the very last interval, which no later round of the loop
        // would notice.
        seen += writes().size();
        EXPECT_EQ(seen, k.writes);
        // The command must end in this round, because c was passed by address and goes out of
        // scope here.
        feed(frame("\x06"));
        ASSERT_TRUE(c.wait(1));
    }
}

// ---- judges ----

struct Judge {
    // msg is the bare payload, without the frame around it. status is the state machine step the
    // judge should return, and error is the expected text, empty when none is recorded.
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
        SCOPED_TRACE(j.name);
        on_loop(h, [&] {
            // Result and error text live in the handle and outlast a call, so both are cleared;
            // otherwise a row that should record nothing would show the previous row's failure.
            h->result = QD_RESULT_NONE;
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
            QD_messaging_idtech_t *m = messenger();
            // Resends count as used up when the count equals the maximum: 0 of 3 leaves some, 3 of
            // 3 leaves none.
            m->max_resends = 3;
            m->resend_count = resends_left ? 0 : 3;
            Q_parser_t *p = Q_parser_create_data(j.msg.data(), j.msg.size());
            EXPECT_EQ(fn(p), j.status);
            Q_parser_destroy(p);
            EXPECT_EQ(h->result, j.result);
            // No dictionary and no "error" entry are treated alike, as the empty text.
            const char *e = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "error") : nullptr;
            EXPECT_STREQ(e != nullptr ? e : "", j.error);
            // A row that ends in a wait may have set off a resend; it is stopped here so that it
            // cannot run into the next row.
            QD_messaging_idtech_stop_resending(m);
        });
    }
};

TEST_F(NgaJudge, AckNakWithOkAndFailLists) {
    make(QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, QD_CONN_SERIAL);
    // The two lists are consulted before the resends. 0xF201 counts as success even with none
    // left, and 0x9061 fails at once even with some left. 0x9042 is in neither list, so there the
    // resends decide between waiting and failing.
    static const uint16_t ok[] = {0xF201}, fail[] = {0x9061};
    const QD_result_t NONE = QD_RESULT_NONE;
    struct Row {
        Judge j;
        bool resends_left;
        uint16_t code;
    };
    // An empty message and the unsolicited ones only mean keep waiting. Length matters for 4E:
    // three bytes are a notification, while two cannot be interpreted and fail although resends
    // are left.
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
        // Starts at a value that no row expects, so a row expecting 0 shows that the judge really
        // wrote 0.
        uint16_t code = 0xFFFF;
        judge(r.j, r.resends_left, [&](Q_parser_t *p) {
            return QD_nga_handle_acknak_byte_ext(p, h, "what", messenger(), ok, 1, fail, 1, &code);
        });
        EXPECT_EQ(code, r.code) << r.j.name;
    }
}

TEST_F(NgaJudge, CardDataWaitsIgnoredAndPolled) {
    make(QD_DEV_TYPE_IDTECH_AUGUSTA, QD_CONN_HID);
    const QD_result_t NONE = QD_RESULT_NONE;
    // The card-data wait, by swipe class.
    struct Row {
        Judge j;
        bool resends_left;
    };
    // The first byte selects the path: 15 introduces a NAK, and otherwise it is the card data
    // type. The NAKs fall into three classes: 8500 and 6A01 wait while resends are left, but end
    // in different results when they are gone, and 9042 fails at once whatever is left.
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
    for (const Row &r : ignored) {
        judge(r.j, r.resends_left,
              [&](Q_parser_t *p) { return QD_nga_ignore_swipe_response(p, h, "end", messenger()); });
    }
    // Polling: the counter decides, max 2.
    struct Poll {
        // before is the caller's counter going in, and after is what the judge must leave in it.
        Judge j;
        uint32_t before, after;
    };
    // Silence and retry NAKs add one and fail once the counter exceeds 2: 1 becomes 2 and goes on,
    // 2 becomes 3 and fails. A card or a "no card yet" answer shows that the reader responds and
    // resets it to 0. A final failure such as the timeout jumps from 0 straight to 3, past the
    // maximum.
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
    for (const Poll &r : polls) {
        uint32_t counter = r.before;
        judge(r.j, true, [&](Q_parser_t *p) {
            // No messenger is passed, so the resend state that judge() sets up plays no part, and
            // the counter alone limits the tries.
            return QD_nga_handle_acknak_byte_swipe(p, h, "poll", nullptr, &counter, 2);
        });
        EXPECT_EQ(counter, r.after) << r.j.name;
    }
    EXPECT_TRUE(QD_idtech_msr_format_valid(0x81));
    EXPECT_FALSE(QD_idtech_msr_format_valid(0x82));
}

} // namespace
