// The TCPX driver's tables and its receive machinery: packing, VEGA frames
// and the texts of their faults, TLV conversions with BER lengths, version
// comparison, the display layout, amount and load-field encodings, serial
// numbers and terminal configurations; then crafted byte streams over a
// test pair into a real handle: duplicate commands and acknowledgements, a
// VEGA command met during a link-ACK wait, a triple reply, and a command
// the terminal never acknowledges.
#include "messaging.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"
#include "tcpx/tcpx_int.h"

#include <corlane/clock.h>
#include <corlane/codec.h>

using kt::Calls;

namespace {
using kt::unhex;

// Takes int so that values above 127, such as 0x9F, can be listed without a narrowing error. The
// string is built byte by byte, so zero bytes stay in it; building from a C string would stop at
// the first one.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) {
        s += static_cast<char>(c);
    }
    return s;
}

// The loop variable is unsigned on purpose. With a signed char, a byte such as 0x9F would be
// negative and c >> 4 would index before the digit table.
std::string hex(const std::string &s) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// ---- tables ----

TEST(TcpxTables, Packing) {
    // Packing cuts the bytes into groups of six bits, high bits first, and adds 0x40 to each. 01
    // 02 03 gives the groups 00, 10, 08, 03 (hex), so "@PHC". One byte FF gives 3F and, filled
    // with zero bits, 30, so 7F 70. Each row is checked in both directions.
    struct Case {
        const char *bytes_hex;
        const char *packed;
    } cases[] = {
        {"010203", "@PHC@"}, // a whole group gets a lone '@'
        {"", ""},
        {"FF", "\x7f\x70"},     // one byte: two characters
        {"0102", "@P\x48"},     // two bytes: three characters
        {"01020304", "@PHCA@"}, // four bytes: six characters, no '@'
        {"000000", "@@@@@"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes_hex);
        std::string b = unhex(c.bytes_hex);
        EXPECT_EQ(tcpx::pack(b), c.packed);
        EXPECT_EQ(tcpx::unpack(c.packed), b);
    }
    // A single character carries six bits, too few for a byte, so unpack drops it. That is how the
    // lone '@' after a whole group of three disappears again, leaving "@PHC@" as three bytes.
    EXPECT_EQ(tcpx::unpack("@"), "");
    EXPECT_EQ(tcpx::unpack("@PHC@"), unhex("010203"));
    // Every byte value crosses both ways.
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // The lengths 256, 255 and 254 leave remainders 1, 0 and 2 when divided by three, so each way
    // a text can end is covered. Only the full length also carries the byte FF.
    for (size_t n : {all.size(), all.size() - 1, all.size() - 2}) {
        std::string p = tcpx::pack(all.substr(0, n));
        for (char c : p) {
            EXPECT_GE(static_cast<unsigned char>(c), 0x40);
            EXPECT_LE(static_cast<unsigned char>(c), 0x7F);
        }
        EXPECT_EQ(tcpx::unpack(p), all.substr(0, n));
    }
}

TEST(TcpxTables, VegaFramesAndNames) {
    // The frame starts with a two-byte big-endian length that leaves itself out: 0x0022 is 34 for
    // a frame of 36 bytes. The sequence id 9 follows at offset 3, the status at 4 and the version
    // at 5. After the two names come scode, rcode, the data length and the data at offset 34. The
    // other tests patch frames by these offsets.
    std::string cmd = tcpx::vega_command(9, 19, 255, reinterpret_cast<const uint8_t *>("AB"), 2);
    ASSERT_EQ(cmd.size(), 36u);
    EXPECT_EQ(hex(cmd.substr(0, 6)), "002204090001");
    // The count of 12 is needed to keep the zero padding in the expected value. Without it the
    // string would end at the first zero, after seven characters.
    EXPECT_EQ(cmd.substr(6, 12), std::string("ORDANEL\0\0\0\0\0", 12));
    EXPECT_EQ(cmd.substr(18, 12), std::string("VEGA\0\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(hex(cmd.substr(30)), "13FF02004142"); // data length little-endian
    std::string sync = tcpx::vega_sync(2);
    EXPECT_EQ(sync.size(), 29u);
    EXPECT_EQ(hex(sync.substr(0, 5)), "001B020001");
    // Service codes and result codes have separate name tables, so one number can be known in one
    // and not in the other: 4 has only a result name, and 17 has a different name in each. A code
    // without a name still answers a text, also for 300, which does not fit in a byte.
    struct Name {
        unsigned code;
        const char *scode, *rcode;
    } names[] = {{0, "EMV_INIT", "USER_CANCELLED"},
                 {4, "<unknown scode>", "END_OF_EMV"},
                 {17, "EMV_STOP_TRANSACTION", "CONTACT_OK_CLESS_FAIL"},
                 {26, "<unknown scode>", "<unknown rcode>"},
                 {159, "<unknown scode>", "CARD_REMOVED"},
                 {255, "EMV_SERVICE_NONE", "NONE"},
                 {300, "<unknown scode>", "<unknown rcode>"}};
    for (const Name &n : names) {
        EXPECT_STREQ(QD_vega_scode_to_str(n.code), n.scode) << n.code;
        EXPECT_STREQ(QD_vega_rcode_to_str(n.code), n.rcode) << n.code;
    }
    EXPECT_STREQ(QD_vega_ack_error_to_str(5),
                 "ACK error, packet out of sequence or ACK packet received with wrong seq ID");
    EXPECT_STREQ(QD_vega_ack_error_to_str(9), "unknown error");
}

// VEGA TLVs to standard TLV text: the expiry widened to its month's last
// day, and BER lengths of len / 255 + 1 bytes above 127 (255 takes two).
TEST(TcpxTables, VegaTlvToStandard) {
    // A VEGA record is two tag bytes, two big-endian length bytes and the value; one-byte tags
    // have a zero in front, which the standard form drops. The length rule gives 200 / 255 + 1 = 1
    // byte (81C8), 255 / 255 + 1 = 2 (8200FF) and 510 / 255 + 1 = 3 (830001FE). Rows with
    // value_len 0 already contain their whole value.
    struct Case {
        std::string vega;
        std::string std_prefix; // the text up to the value (the whole text when short)
        size_t value_len;
    } cases[] = {
        {bytes({0x5F, 0x24, 0, 2, 0x25, 0x02}), "5F2403250228", 0},
        {bytes({0x5F, 0x24, 0, 2, 0x24, 0x02}), "5F2403240229", 0}, // a leap year
        {bytes({0x5F, 0x24, 0, 2, 0x25, 0x12}), "5F2403251231", 0},
        {bytes({0, 0x9A, 0, 3, 0x25, 0x01, 0x31}), "9A03250131", 0},
        {bytes({0x9F, 0x02, 0, 1, 0xAB}), "9F0201AB", 0},
        {bytes({0, 0x8A, 0, 127}), "8A7F", 127},
        {bytes({0, 0x8A, 0, 128}), "8A8180", 128},
        {bytes({0, 0x8A, 0, 200}), "8A81C8", 200},
        {bytes({0, 0x8A, 0, 255}), "8A8200FF", 255},
        {bytes({0, 0x8A, 1, 0}), "8A820100", 256},
        {bytes({0, 0x8A, 1, 44}), "8A82012C", 300},
        {bytes({0, 0x8A, 1, 0xFE}), "8A830001FE", 510},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.std_prefix);
        // The long values are filled in here, so the rows need to hold only the four header bytes.
        // This is why the loop takes each case as a copy.
        c.vega += std::string(c.value_len, '\x11');
        Q_parser_t *p = Q_parser_create_data(c.vega.data(), c.vega.size());
        std::string out;
        size_t off = 0, hexlen = 0;
        // off and hexlen tell where the value stands in the text, counted in hex digits and not in
        // bytes. For the row of 127 bytes the value begins at 4, after "8A7F", and is 254 digits
        // long.
        ASSERT_TRUE(tcpx::vega_tlv_to_std(p, out, &off, &hexlen));
        EXPECT_TRUE(Q_parser_is_empty(p));
        Q_parser_destroy(p);
        EXPECT_EQ(out.substr(0, c.std_prefix.size()), c.std_prefix);
        if (c.value_len > 0) {
            EXPECT_EQ(out.size(), c.std_prefix.size() + 2 * c.value_len);
            EXPECT_EQ(off, c.std_prefix.size());
            EXPECT_EQ(hexlen, 2 * c.value_len);
        }
    }
    // Short data: nothing read, the parser where it was.
    for (const std::string &s : {bytes({0x9F}), bytes({0x9F, 0x02, 0, 3, 1, 2})}) {
        // The first text ends inside the tag; the second promises three value bytes and has two.
        // The parser must still hold its full length after the refusal, so a caller can try again
        // once more data is there. Both output pointers may be null.
        Q_parser_t *p = Q_parser_create_data(s.data(), s.size());
        std::string out;
        EXPECT_FALSE(tcpx::vega_tlv_to_std(p, out, nullptr, nullptr));
        EXPECT_EQ(Q_parser_len(p), s.size());
        Q_parser_destroy(p);
    }
}

TEST(TcpxTables, StandardAndVegaTlvWriters) {
    // width 0 writes the value as it is. A larger width pads it with zero bytes on the left and
    // goes into the length field: two bytes in width 6 give 9F02 06, four zeros, then 01 01.
    struct Case {
        size_t len, width;
        const char *head; // tag and length as hex
    } cases[] = {{2, 0, "9F0202"},        {2, 6, "9F0206"},       {200, 0, "9F0281C8"},
                 {255, 0, "9F028200FF"},  {256, 0, "9F02820100"}, {300, 0, "9F0282012C"},
                 {510, 0, "9F02830001FE"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string value(c.len, '\x01'), out;
        ASSERT_TRUE(tcpx::write_std_tlv(out, "9F02", reinterpret_cast<const uint8_t *>(value.data()), c.len,
                                        c.width));
        std::string head = unhex(c.head);
        EXPECT_EQ(out.substr(0, head.size()), head);
        size_t l = c.width != 0 ? c.width : c.len;
        EXPECT_EQ(out.size(), head.size() + l);
        EXPECT_EQ(out.substr(head.size(), l - c.len), std::string(l - c.len, '\0')); // padded on the left
    }
    std::string out;
    // A value longer than its width is refused, not cut. Nothing may be appended by the refusal
    // either, because the next check expects out to hold the VEGA record alone.
    EXPECT_FALSE(tcpx::write_std_tlv(out, "9F02", reinterpret_cast<const uint8_t *>("abc"), 3, 2));
    EXPECT_TRUE(tcpx::write_vega_tlv(out, 0x9F02, reinterpret_cast<const uint8_t *>("\x01"), 1, 3));
    EXPECT_EQ(hex(out), "9F02000300"
                        "0001");
    // Tag 0 is not accepted by the VEGA writer, even with no value.
    EXPECT_FALSE(tcpx::write_vega_tlv(out, 0, nullptr, 0, 0));
    // Standard text to VEGA: one-byte tags gain a zero high byte; a tag of
    // three bytes cannot be carried and is skipped.
    std::string v;
    ASSERT_TRUE(tcpx::vega_from_std(nullptr, v, "9A032501318A023030DF812501FF", "host"));
    EXPECT_EQ(hex(v), "009A0003250131"
                      "008A00023030");
    v.clear();
    // The length says three bytes and only one follows, so the conversion fails. An empty text has
    // nothing to convert and counts as success.
    EXPECT_FALSE(tcpx::vega_from_std(nullptr, v, "9A0325", "host"));
    EXPECT_TRUE(tcpx::vega_from_std(nullptr, v, "", "host"));
}

TEST(TcpxTables, VersionCompare) {
    // Parts are compared as numbers, so 5.9 comes before 5.26 although its text sorts after it. A
    // letter suffix comes before the plain version (5.26a before 5.26), and a version that ends
    // earlier comes before its longer form (5 before 5.0.1). The order is strict: equal versions
    // answer false. "-b" is not less than "_B", although plain character order would say so.
    struct Case {
        const char *a, *b;
        bool less;
    } cases[] = {
        {"5.9", "5.26", true},    {"5.26", "5.26", false},     {"5.26a", "5.26", true},
        {"5.26", "5.26a", false}, {"5", "5.0.1", true},        {"5.0.1", "5", false},
        {"5.26", "5.9", false},   {"5.26-b", "5.26_B", false}, {"5.26a", "5.26b", true},
        {"", "0.1", true},        {"6", "5.99", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QD_tcpx_version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

TEST(TcpxTables, DisplayLayout) {
    const std::string blank(16, ' ');
    // Centres s in 16 columns. s must have at most 16 characters, because the subtraction is
    // unsigned and would wrap. With "ODD", 13 columns are free: 6 go left and 7 right.
    auto line = [](const std::string &s) {
        size_t left = (16 - s.size()) / 2;
        return std::string(left, ' ') + s + std::string(16 - s.size() - left, ' ');
    };
    // The result has 16 characters for each line asked for, with 9 lines cut to 4. \x1c separates
    // parts, and an empty part keeps a blank line. In the long row, the second part alone needs
    // four lines and three are left, so everything is wrapped again as one text. The literals are
    // split after \x1c because a following B, C, D or E would be read as part of the escape.
    struct Case {
        std::string text;
        int lines;
        std::string want;
    } cases[] = {
        {"", 4, blank + blank + blank + blank},
        {"HELLO", 4, line("HELLO") + blank + blank + blank},
        {"ODD", 1, "      ODD       "}, // the odd space goes right
        {"A\x1c\x1c"
         "B",
         4, line("A") + blank + line("B") + blank},
        {"PLEASE REMOVE CARD", 2, line("PLEASE REMOVE") + line("CARD")},
        // Five parts for four lines: one text, separators as spaces.
        {"A\x1c"
         "B\x1c"
         "C\x1c"
         "D\x1c"
         "E",
         4, line("A B C D E") + blank + blank + blank},
        // A part that does not fit in the lines left.
        {"ONE\x1cTHIS TEXT IS FAR TOO LONG FOR THREE LINES OF SIXTEEN EACH", 4,
         line("ONE THIS TEXT IS") + line("FAR TOO LONG FOR") + line("THREE LINES OF") + line("SIXTEEN EACH")},
        {"X", 9, line("X") + blank + blank + blank},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tcpx::display_layout(c.text, c.lines), c.want);
    }
}

TEST(TcpxTables, AmountEncodings) {
    // The amount becomes minor units, then adj is added. 12.34 with exponent 2 and adj -1 is 1233,
    // or 000004D1 in the four-byte binary form; the BCD form has six bytes. A result below zero
    // becomes 0 and one too large for four bytes becomes FFFFFFFF, so neither wraps. An empty
    // amount gives no bytes at all.
    struct Case {
        const char *amount;
        int exp, adj;
        bool bcd;
        const char *want_hex;
    } cases[] = {
        {"12.34", 2, 0, true, "000000001234"},
        {"12.34", 2, 1, true, "000000001235"},
        {"12.34", 2, -1, false, "000004D1"},
        {"0", 2, -1, false, "00000000"}, // clamped at 0
        {"99999999999", 2, 0, false, "FFFFFFFF"},
        {"1.5", 0, 0, true, "000000000150"}, // exponent 0 counts as 2
        {"1.5", 3, 0, true, "000000001500"},
        {"", 2, 0, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(hex(tcpx::amount_bytes(c.amount, c.exp, c.adj, c.bcd)), c.want_hex);
    }
}

TEST(TcpxTables, SerialNumbers) {
    // Raw serials are 16 characters padded with spaces. In the two-part form the last two
    // characters of the second part move to the front: "123456 000000AB" becomes AB123456. This
    // needs zeros before them, so 000001AB is refused. The error text quotes the raw value without
    // its padding, and the text about disconnected components is given in either letter case.
    struct Case {
        const char *raw;
        const char *serial; // null: refused
        const char *err;
    } cases[] = {
        {"123456 000000AB ", "AB123456", ""},
        {"  12345678      ", "12345678", ""},
        {"123456 000001AB ", nullptr, "invalid serial number format (given: '123456 000001AB')"},
        {"1234 5678       ", nullptr, "invalid serial number format (given: '1234 5678')"},
        {"Ingenico00000000", nullptr, "Device reports disconnected component(s)"},
        {"INGENICO00000000", nullptr, "Device reports disconnected component(s)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        std::string serial, err;
        bool ok = tcpx::normalize_serial(c.raw, serial, err);
        EXPECT_EQ(ok, c.serial != nullptr);
        // An accepted serial is compared with the expected serial, a refused one with the expected
        // error text.
        EXPECT_EQ(ok ? serial : err, ok ? c.serial : c.err);
    }
}

TEST(TcpxTables, TerminalConfigurationsByKernel) {
    // The table changes at kernel 5.26: older kernels begin with row 8C, that one and later ones
    // with 10C. The 5.9 row makes sure the kernel version is compared by number, since as text it
    // would sort after 5.26.
    struct Case {
        const char *kernel;
        const char *first_row;
    } cases[] = {{"5.9", "8C,22,E028C8,F000F0A001,no"},
                 {"5.25", "8C,22,E028C8,F000F0A001,no"},
                 {"5.26", "10C,22,E028C8,F000F0A001,no"},
                 {"6.01", "10C,22,E028C8,F000F0A001,no"}};
    for (const Case &c : cases) {
        std::string csv = tcpx::loas_csv(c.kernel);
        // The header line is 44 characters with its line end, so a search from 45 skips it and
        // finds the end of the first data row. A longer header would need a larger start here.
        EXPECT_EQ(csv.substr(0, csv.find('\n', 45) + 1),
                  std::string("id,termtype,termcaps,addltermcaps,pinbypass\n") + c.first_row + "\n")
            << c.kernel;
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 7);
    }
    // The text runs across a line end on purpose: it checks that row 15C comes directly after row
    // 5C, not just that both exist.
    EXPECT_NE(tcpx::loas_csv("5.26").find("5C,25,6098C8,6000F05001,no\n15C,"), std::string::npos);
}

// ---- a real handle over a test pair ----

class TcpxStream : public kt::LoopTest {
  protected:
    // The backend owns the far ends of the connections, and peer only points at one of them. As a
    // member it is destroyed after TearDown has run, so the pairs outlive the handle that uses
    // them.
    kt::Backend backend;
    QD_t *h = nullptr;
    Q_io_pair_t *peer = nullptr;
    QD_load_t *load = nullptr;

    // The base goes first because it creates the loop and starts the library. From here on time
    // stands still until a test calls Q_clock_advance_ms, so resend waits end only when a test
    // wants them to. The base's TearDown sets the real clock again.
    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
        QD_test_set_driver(QD_DEV_TYPE_INGENICO_TCPX, nullptr, 0);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", kt::Backend::cb, &backend);
        load = QD_load_create();
    }
    // The order matters. Destroying the handle and waiting for it to be freed both need a running
    // loop, so the base, which stops the loop, comes last. The backend and the load are let go
    // only after the handle is gone. h is null when a test never got as far as creating it.
    void TearDown() override {
        if (h != nullptr) {
            EXPECT_TRUE(rbat::destroy_handle(h));
        }
        rbat::handles_freed(loop);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:1", nullptr, nullptr);
        QD_load_destroy(load);
        kt::LoopTest::TearDown();
    }
    // An open handle whose open and close run no flow: the tests drive the
    // layer.
    void connect() {
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_INGENICO_TCPX, "term:1", load, 0);
        ASSERT_NE(h, nullptr);
        // The slots exist once QD_create has returned and must be cleared before QD_open, or the
        // driver's own opening flow would write to the peer and mix with the bytes the tests look
        // for.
        h->slots.open = nullptr;
        h->slots.close = nullptr;
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        peer = backend.peer(0);
        ASSERT_NE(peer, nullptr);
    }
    // The check byte covers the text and the closing 03 but not the opening 02, hence the start at
    // offset 1.
    static std::string frame(const std::string &text) {
        std::string f = "\x02" + text + "\x03";
        f += static_cast<char>(Q_mem_calc_lrc(f.data() + 1, f.size() - 1));
        return f;
    }
    static std::string f1(const std::string &vega) { return "F1." + tcpx::pack(vega); }
    // Builds a command as if the terminal had sent it, with the driver's own builder. That builder
    // writes status 0, so another status is patched in at offset 4 afterwards.
    static std::string command(uint8_t seq, uint8_t scode, uint8_t rcode, const std::string &data = "",
                               uint8_t status = 0) {
        std::string c = tcpx::vega_command(seq, scode, rcode, reinterpret_cast<const uint8_t *>(data.data()),
                                           data.size());
        c[4] = static_cast<char>(status);
        return c;
    }
    static std::string ack(uint8_t seq) { return bytes({0, 2, 5, seq}); }
    // Feeds bytes and waits until the messenger holds n more entries.
    void feed(const std::string &b, size_t entries = 1) {
        // in_list is looked at on the loop's thread, where it is filled. The count must be taken
        // before the bytes are fed, or entries that arrive at once would be missed. A link ACK
        // counts as an entry like a frame does, so callers must include it.
        size_t before = 0;
        on_loop(h, [&] { before = QD_messaging_fan_get(h)->in_list.size(); });
        Q_io_pair_feed(peer, b.data(), b.size(), nullptr);
        ASSERT_TRUE(rbat::until(
            [&] {
                size_t n = 0;
                on_loop(h, [&] { n = QD_messaging_fan_get(h)->in_list.size(); });
                return n >= before + entries;
            },
            std::chrono::seconds(10)));
    }
    std::string written() {
        // Takes the output away while collecting it, so each call answers only what was written
        // since the last one. Tests also call it and ignore the result to drop older output.
        std::string all;
        for (;;) {
            size_t n = 0;
            char *w = Q_io_pair_take_written(peer, &n, nullptr);
            if (w == nullptr) {
                return all;
            }
            all.append(w, n);
            Q_free(w);
            if (n == 0) {
                return all;
            }
        }
    }
    // The next message as a flow would read it.
    struct Got {
        // Three outcomes: any is true for a message; any false with ok 1 means there was nothing
        // to deliver, for instance a duplicate was dropped; any false with ok 0 means the read
        // failed and the handle holds the error.
        bool any = false;
        int ok = 1;
        QD_tcpx_msg_hdr_t hdr{};
        std::string rest;
    };
    Got next(bool queue_vega = false, const char *op = "tcpx test") {
        Got g;
        on_loop(h, [&] {
            Q_parser_t *p = QD_tcpx_get_any_message(h, &g.hdr, &g.ok, op, queue_vega, nullptr);
            g.any = p != nullptr;
            if (p != nullptr) {
                // The bytes left after the header are copied here because the parser is destroyed
                // before the loop task ends.
                g.rest.assign(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
            }
            Q_parser_destroy(p);
        });
        return g;
    }
    std::string error() {
        std::string e;
        on_loop(h, [&] {
            const char *t = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "error") : nullptr;
            e = t != nullptr ? t : "";
        });
        return e;
    }
    void reset_result() {
        // Clears the outcome of the case before, so code and text checked next are from the
        // current one. The pointer is set to null because error() looks at it.
        on_loop(h, [&] {
            h->result = QD_RESULT_SUCCESS;
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
        });
    }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return s;
    }
    size_t count(const std::string &hay, const std::string &needle) {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }
};

// Frames the terminal may send that the driver refuses, with the code and
// the text each read ends with.
TEST_F(TcpxStream, FaultyFramesAndTheirTexts) {
    connect();
    std::string cmd = command(3, 19, 1, "05026000000000000");
    std::string long_cmd = command(3, 19, 1, std::string(499, 'x'));
    // Offset 5 is the version byte, which the builder sets to 1.
    std::string bad_version = cmd;
    bad_version[5] = 2;
    // Offset 32 is the low byte of the data length. It now says 9 for 17 bytes of data while the
    // length at the front still fits the frame, so only the inner check can notice.
    std::string bad_dlen = cmd;
    bad_dlen[32] = 9;
    // The front length says 5 and two bytes follow.
    std::string card = bytes({0, 5, 7, 0});
    struct Case {
        std::string text;
        QD_result_t code;
        const char *error;
    } cases[] = {
        {f1(cmd.substr(0, cmd.size() - 1)), QD_RESULT_DEVICE_ERROR,
         "tcpx test failed (vega): invalid length or truncated message"},
        {f1(bytes({0, 1, 4})), QD_RESULT_DEVICE_ERROR,
         "tcpx test failed (vega): message missing required fields"},
        {f1(bad_version), QD_RESULT_DEVICE_ERROR,
         "tcpx test failed (vega_async): unrecognized message version"},
        {f1(command(3, 19, 1, "", 2)), QD_RESULT_DEVICE_ERROR,
         "tcpx test failed (vega_async): non-zero status in EMV response message (2)"},
        {f1(bad_dlen), QD_RESULT_DEVICE_ERROR,
         "tcpx test failed (vega_async): truncated EMV packet, or bad length field"},
        {f1(long_cmd), QD_RESULT_DEVICE_ERROR,
         "tcpx test failed (vega): message from device contains more than 498 bytes, can't process "
         "(multi-messaging not supported yet)"},
        {f1(command(3, 17, 159)), QD_RESULT_CARDREMOVED, "chip card removed prematurely"},
        {f1(command(3, 17, 0)), QD_RESULT_CANCEL, "canceled"},
        {"F0." + tcpx::pack(card), QD_RESULT_DEVICE_ERROR,
         "tcpx test failed (card): invalid length or truncated message"},
        {"5B.", QD_RESULT_DEVICE_ERROR, "tcpx test failed (generic): truncated message (no status byte)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        reset_result();
        // All commands here carry sequence id 3. Setting the last seen id to another value keeps
        // each one from being taken for a repeat of the case before and dropped without an error.
        on_loop(h, [&] { QD_tcpx_data(h)->out_seq_id = 127; });
        feed(frame(c.text));
        Got g = next();
        EXPECT_FALSE(g.any);
        EXPECT_EQ(g.ok, 0);
        on_loop(h, [&] { EXPECT_EQ(h->result, c.code); });
        EXPECT_EQ(error(), c.error);
    }
}

// A command the terminal repeats is acknowledged again and not delivered
// twice; a repeated acknowledgement of the command before is ignored, any
// other wrong one fails the read.
TEST_F(TcpxStream, DuplicateCommandsAndAcknowledgements) {
    connect();
    // Drops whatever was written up to now, so the acknowledgements counted below come from this
    // test's frames.
    written();
    feed(frame(f1(command(5, 19, 1, "ab"))) + frame(f1(command(5, 19, 1, "ab"))), 2);
    Got g = next();
    ASSERT_TRUE(g.any);
    EXPECT_EQ(g.hdr.kind, TCPX_KIND_VEGA_ASYNC);
    EXPECT_EQ(g.hdr.code, 19);
    EXPECT_EQ(g.rest, "ab");
    Got again = next();
    EXPECT_FALSE(again.any);
    EXPECT_EQ(again.ok, 1);
    // Both were acknowledged in VEGA (and on the link).
    std::string w = written();
    EXPECT_EQ(count(w, frame(f1(ack(5)))), 2u);
    EXPECT_NE(log().find("Received DUPLICATE EMV (out_seq_id == 5), ACK'ing and ignoring"),
              std::string::npos);

    // in_seq_id is the number the next acknowledgement must carry. With 3 expected, 2 is the one
    // before and counts as a repeat; 4, 7 and 0 are errors. Reading the right one does not move
    // the number on, which is why the errors below still say 3.
    on_loop(h, [&] { QD_tcpx_data(h)->in_seq_id = 3; });
    feed(frame(f1(ack(2))));
    Got dup = next();
    EXPECT_FALSE(dup.any);
    EXPECT_EQ(dup.ok, 1);
    EXPECT_NE(log().find("Received DUPLICATE EMV ACK (in_seq_id == 3), ignoring"), std::string::npos);
    feed(frame(f1(ack(3))));
    Got right = next();
    EXPECT_TRUE(right.any);
    EXPECT_EQ(right.hdr.kind, TCPX_KIND_VEGA_ACK);
    for (uint8_t wrong : {4, 7, 0}) {
        SCOPED_TRACE(static_cast<int>(wrong));
        reset_result();
        feed(frame(f1(ack(wrong))));
        Got bad = next();
        EXPECT_FALSE(bad.any);
        EXPECT_EQ(bad.ok, 0);
        EXPECT_EQ(error(), "tcpx test failed (vega_ack): received ACK out-of-order, expected 3 but got " +
                               std::to_string(wrong));
    }
}

// While the driver waits for the link ACK of a message, what else comes is
// kept: VEGA commands in their queue, others before anything new; each is
// read later in the order it came.
TEST_F(TcpxStream, MessagesDuringALinkAckWaitAreReadLaterInOrder) {
    connect();
    // Sends a message that now waits for its link ACK; QD_tcpx_get_ack needs one to wait for.
    on_loop(h, [&] { QD_tcpx_add_message_str(h, "60", "0"); });
    feed(frame(f1(command(1, 6, 255))) + frame("5B.0") + frame(f1(command(2, 8, 255))), 3);
    bool seen = true;
    int ok = 0;
    on_loop(h, [&] { seen = QD_tcpx_get_ack(h, &ok); });
    // Not seen but ok: the three frames are no ACK, and they are no fault either. The wait simply
    // goes on.
    EXPECT_FALSE(seen);
    EXPECT_EQ(ok, 1);
    feed("\x06");
    on_loop(h, [&] {
        seen = QD_tcpx_get_ack(h, &ok);
        EXPECT_EQ(QD_tcpx_data(h)->async_queue.size(), 2u);
        EXPECT_EQ(QD_tcpx_data(h)->pending_msgs.size(), 1u);
    });
    EXPECT_TRUE(seen);
    // The kept 5B frame is read before the two VEGA commands, although one of them arrived
    // earlier. Order of arrival holds within each of the two stores.
    Got first = next();
    ASSERT_TRUE(first.any);
    EXPECT_STREQ(first.hdr.id, "5B");
    // A reader that takes a command it does not handle puts it back first;
    // only VEGA messages go back.
    on_loop(h, [&] {
        QD_tcpx_msg_hdr_t hdr{};
        int ok = 1;
        Q_parser_t *p = QD_tcpx_get_any_message(h, &hdr, &ok, "peek", false, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(hdr.code, 6);
        EXPECT_TRUE(QD_tcpx_return_to_async_queue(h, &hdr, p));
        EXPECT_EQ(QD_tcpx_data(h)->async_queue.size(), 2u);
        QD_tcpx_msg_hdr_t generic{};
        EXPECT_FALSE(QD_tcpx_return_to_async_queue(h, &generic, nullptr));
        EXPECT_EQ(h->result, QD_RESULT_INVALIDUSE);
    });
    EXPECT_EQ(error(), "only VEGA async messages can be returned to the queue");
    // Service 6 was taken and put back above. Reading 6 before 8 shows that it went to the front;
    // at the back, 8 would have come first.
    for (uint8_t scode : {6, 8}) {
        uint8_t got = 0, rcode = 0;
        int r = 0;
        on_loop(h, [&] { r = QD_vega_receive_emv(h, "emv", &got, &rcode, nullptr, nullptr); });
        EXPECT_EQ(r, Q_SM_NEXT);
        EXPECT_EQ(got, scode);
    }
    EXPECT_FALSE(next().any);
    // A new command of the driver drops what a reader left queued.
    feed(frame(f1(command(3, 6, 255))));
    // With queue_vega true the reader gets nothing: the command is moved to async_queue instead,
    // where the next step finds it.
    EXPECT_FALSE(next(true).any);
    log();
    on_loop(h, [&] {
        EXPECT_EQ(QD_tcpx_data(h)->async_queue.size(), 1u);
        QD_vega_send_emv(h, 19, 255, nullptr, 0, 0);
        EXPECT_TRUE(QD_tcpx_data(h)->async_queue.empty());
    });
    EXPECT_NE(log().find("Unexpected async messages remain in queue, flushed 1 messages before send"),
              std::string::npos);
}

// Replies that repeat the one before: dropped, except one more after a
// command the driver itself sent twice.
TEST_F(TcpxStream, DuplicateRepliesKeepOneForEachRepeatedCommand) {
    connect();
    // Each repeat of a command lets one repeated reply through. Two "60" and three equal replies:
    // the first is new, the second is kept for the repeat, the third is dropped, so 2 are
    // delivered. Commands count as repeated by id even if payloads differ, as in the "40" and "58"
    // rows; with two different ids no repeat is allowed and 1 is delivered.
    struct Case {
        const char *name;
        std::vector<std::string> sent; // "id" then payload
        size_t replies, delivered;
    } cases[] = {
        {"one command, two replies", {"600"}, 2, 1},
        {"a repeated \"60\", three replies", {"600", "600"}, 3, 2},
        {"a repeated \"40\", different payloads", {"4004", "4014"}, 3, 2},
        {"two displays alike in their head", {"580040A", "580040B"}, 3, 2},
        {"two different ids", {"600", "5D0"}, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        on_loop(h, [&] {
            // All rows use the same reply, so without forgetting the last one the first reply of a
            // row would be a duplicate of the row before.
            QD_tcpx_data(h)->last_rx_payload.clear();
            QD_tcpx_data(h)->last_rx_hdr = QD_tcpx_msg_hdr_t{};
            for (const std::string &s : c.sent) {
                QD_tcpx_add_message_str(h, s.substr(0, 2).c_str(), s.substr(2).c_str());
            }
        });
        // One link ACK for each command sent, ahead of the replies, so that no command is still
        // waiting when they are read.
        std::string in(c.sent.size(), '\x06');
        for (size_t i = 0; i < c.replies; ++i) {
            in += frame("60.1");
        }
        feed(in, c.sent.size() + c.replies);
        size_t got = 0;
        // Ends at the first read that delivers nothing. Replies still stored after that are
        // cleared below, so they cannot reach the next row.
        while (next().any) {
            ++got;
        }
        EXPECT_EQ(got, c.delivered);
        on_loop(h, [&] { QD_messaging_clear_pending_messages(h); });
    }
    EXPECT_NE(log().find("Keeping duplicate message, because duplicate command was sent."),
              std::string::npos);
}

// One exchange of a VEGA command and its acknowledgement, run as a flow.
int vega_send_state(void *d, uint64_t *) {
    return QD_vega_send_emv(static_cast<QD_t *>(d), 19, 255, nullptr, 0, 0);
}
int vega_ack_state(void *d, uint64_t *) {
    return QD_vega_receive_ack(static_cast<QD_t *>(d), "emv version request");
}

// A command the terminal never acknowledges goes out six times, 2000 ms
// apart, then the operation ends TIMEOUT; one acknowledged on its third
// sending ends well and moves the sequence id on.
TEST_F(TcpxStream, UnacknowledgedCommandIsResentThenTimesOut) {
    connect();
    struct Case {
        int ack_after; // sendings before the acknowledgement; 0: never
        size_t sendings;
        QD_result_t code;
    } cases[] = {{0, 6, QD_RESULT_TIMEOUT}, {3, 3, QD_RESULT_SUCCESS}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ack_after);
        written();
        uint8_t seq = 0;
        // The expected frame must carry the sequence id in use now, and the cases share one
        // handle. As whole frames are counted, a resend with a different id would not match.
        on_loop(h, [&] { seq = QD_tcpx_data(h)->in_seq_id; });
        std::string one = frame(f1(tcpx::vega_command(seq, 19, 255, nullptr, 0)));
        Calls calls;
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "vega", nullptr), QD_RESULT_SUCCESS);
            h->sm = Q_state_machine_create(1, "vega", 0);
            Q_state_machine_insert_state(h->sm, 1, "send", vega_send_state);
            Q_state_machine_insert_state(h->sm, 2, "ack", vega_ack_state);
            QD_op_run(h, Calls::cb, &calls);
        });
        std::string w;
        for (size_t n = 1;; ++n) {
            ASSERT_TRUE(rbat::until(
                [&] {
                    // Output is gathered over all rounds because written() removes what it
                    // returns; a frame taken in two pieces is still found.
                    w += written();
                    return count(w, one) >= n;
                },
                std::chrono::seconds(10)))
                << n;
            if (static_cast<int>(n) == c.ack_after) {
                Q_io_pair_feed(peer, frame(f1(ack(seq))).data(), frame(f1(ack(seq))).size(), nullptr);
                break;
            }
            // An empty round through the loop: the task that wrote the frame has ended before time
            // moves on.
            on_loop(h, [] {});
            Q_clock_advance_ms(2000);
            // Sendings go out at 0, 2000, up to 10000 ms. Time is moved once more after the sixth,
            // to 12000 ms, and that ends the operation instead of sending again.
            if (n == 6) {
                break;
            }
        }
        ASSERT_TRUE(calls.wait(1));
        EXPECT_EQ(calls.at(0).code, c.code);
        EXPECT_EQ(count(w + written(), one), c.sendings);
        if (c.code == QD_RESULT_TIMEOUT) {
            EXPECT_EQ(calls.at(0).error, "No EMV ACK RECEIVED -- RESEND MAX REACHED! (in_seq_id == " +
                                             std::to_string(seq) + ")");
            // Nothing more goes out once the operation ended.
            Q_clock_advance_ms(10000);
            on_loop(h, [] {});
            EXPECT_EQ(count(written(), one), 0u);
        } else {
            // The cast keeps the sum in one byte, so after 255 the expected id is 0.
            on_loop(h, [&] { EXPECT_EQ(QD_tcpx_data(h)->in_seq_id, static_cast<uint8_t>(seq + 1)); });
        }
    }
    // Too much data: refused before anything is written.
    written();
    on_loop(h, [&] {
        // One byte above the limit of 498.
        std::string big(499, 'x');
        EXPECT_EQ(QD_vega_send_emv(h, 19, 255, big.data(), big.size(), 0), Q_SM_ERROR);
        EXPECT_EQ(h->result, QD_RESULT_INVALIDUSE);
    });
    EXPECT_EQ(written(), "");
    EXPECT_EQ(error(), "too much data in send command (499 bytes), max is 498");
}

// The amount answer: a zero amount goes out as 123 minor units, and only
// when the terminal's request carried no result yet.
TEST_F(TcpxStream, AmountAnswerSendsZeroAsTheFixedAmount) {
    connect();
    struct Case {
        uint64_t amount;
        const char *text;
    } cases[] = {{0, "123"}, {1, "1"}, {123456, "123456"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.amount);
        written();
        on_loop(h, [&] {
            // 255 stands for a request without a result; the last step of this test stores 1 and
            // is refused.
            Q_hash_multi_u64_insert_uint(h->driver_state, TCPX_VEGA_RCODE, 255);
            Q_hash_multi_u64_insert_uint(h->driver_state, TCPX_AMOUNT, c.amount);
            EXPECT_EQ(QD_vega_send_amount(h), Q_SM_NEXT);
        });
        std::string t = c.text;
        // Two fields, each with a two-byte length, low byte first: the amount as digits, then the
        // single digit 0. For 123 this is 03 00 "123" 01 00 "0". The braces build the strings from
        // single characters, so the zero bytes are kept.
        std::string dat = std::string{static_cast<char>(t.size()), 0} + t + std::string{1, 0, '0'};
        uint8_t seq = 0;
        // Reading the id after the send gives the id of the frame just sent, as sending does not
        // move it on; only an acknowledgement does.
        on_loop(h, [&] { seq = QD_tcpx_data(h)->in_seq_id; });
        std::string want = frame(
            f1(tcpx::vega_command(seq, 6, 1, reinterpret_cast<const uint8_t *>(dat.data()), dat.size())));
        EXPECT_EQ(written(), want);
    }
    EXPECT_EQ(TCPX_ZERO_AMOUNT_SENT, 123);
    reset_result();
    on_loop(h, [&] {
        Q_hash_multi_u64_insert_uint(h->driver_state, TCPX_VEGA_RCODE, 1);
        EXPECT_EQ(QD_vega_send_amount(h), Q_SM_ERROR);
    });
    EXPECT_EQ(error(), "unexpected response code (0x01)");
}

// Load fields as the parameter load writes them: limits by brand and
// terminal, with the adjustment each takes.
TEST_F(TcpxStream, LoadFieldEncodings) {
    const char *mc = "A0000000041010", *amex = "A00000002501", *visa = "A0000000031010";
    for (const char *aid : {mc, amex, visa}) {
        QD_load_set_emvfield(load, aid, 6, "10.00", true);
        QD_load_set_emvfield(load, aid, 7, "50.00", true);
    }
    // Stored under an empty AID, which serves AIDs without a value of their own: the Visa row for
    // field 19 below gets its 01 from here.
    QD_load_set_emvfield(load, "", 19, "yes", false);
    QD_load_set_emvfield(load, "A0000001524010", 6, "10.00", true);
    connect();
    // The adjustment is one minor unit and depends on brand, field and device model. For 10.00,
    // Mastercard gets 1001 on the hybrid model and 1000 on the other, while Visa is the reverse
    // (000003E9 is 1001). For 50.00, Mastercard goes from 5000 down to 4999 on the non-hybrid
    // model, and Amex up to 5001 on the hybrid one.
    struct Case {
        const char *aid;
        uint64_t field;
        bool bcd;
        bool hybrid;
        const char *want_hex;
    } cases[] = {
        {mc, 6, true, false, "000000001000"},  {mc, 6, true, true, "000000001001"},
        {visa, 6, true, true, "000000001000"}, {visa, 6, false, false, "000003E9"},
        {mc, 7, true, false, "000000004999"},  {mc, 7, true, true, "000000005000"},
        {amex, 7, false, true, "00001389"},    {amex, 7, false, false, "00001388"},
        {visa, 19, false, false, "01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.aid) + " " + std::to_string(c.field) + (c.hybrid ? " hybrid" : ""));
        on_loop(h, [&] {
            if (h->info == nullptr) {
                h->info = Q_hash_dict_create(16, 75, 0);
            }
            Q_hash_dict_insert(h->info, "device_model", c.hybrid ? "iUP250" : "iPP320");
            std::string out;
            ASSERT_TRUE(tcpx::write_field_ex(out, h, c.aid, c.field, "", 0, true, c.bcd));
            EXPECT_EQ(hex(out), c.want_hex);
        });
    }
    // The running transaction's AID and interface.
    QD_load_set_emvfield(load, visa, 29, "yes", true);
    on_loop(h, [&] {
        QD_load_set_emvfield(h->load, visa, 29, "yes", true);
        EXPECT_FALSE(QD_vega_pin_bypass_allowed(h)); // no AID yet
        Q_hash_multi_u64_insert_str(h->driver_state, TCPX_AID, visa);
        EXPECT_FALSE(QD_vega_pin_bypass_allowed(h)); // contact: not allowed
        Q_hash_multi_u64_insert_uint(h->driver_state, TCPX_CARD_IFACE, 4);
        EXPECT_TRUE(QD_vega_is_cless(h));
        EXPECT_TRUE(QD_vega_pin_bypass_allowed(h));
        EXPECT_FALSE(QD_vega_is_interac(h));
        // Only the AID changes here; the interface set above stays, so the answer follows the AID
        // of the running transaction.
        Q_hash_multi_u64_insert_str(h->driver_state, TCPX_AID, "A0000002771010");
        EXPECT_TRUE(QD_vega_is_interac(h));
        // Every AID once: the contactless MSD ones first, then the load's.
        std::vector<std::string> aids = tcpx::all_aids(h);
        ASSERT_EQ(aids.size(), 7u);
        // Visa also has fields in the load, yet it appears once, at its place among the
        // contactless MSD ones.
        EXPECT_EQ(aids[0], "A0000000031010");
        EXPECT_EQ(aids[6], "A0000001524010");
    });
    on_loop(h, [&] {
        std::string out;
        // The load has no field 8 for this AID, so the given text "22" is used and filled to three
        // bytes.
        ASSERT_TRUE(tcpx::write_field_ex(out, h, visa, 8, "22", 3, true, false));
        EXPECT_EQ(hex(out), "000022"); // hex fields, right-aligned
        // Sets the model again, so this check does not depend on which row of the table ran last.
        Q_hash_dict_insert(h->info, "device_model", "iPP320");
        out.clear();
        ASSERT_TRUE(tcpx::write_mc_dcvmlimit(h, out, mc));
        EXPECT_EQ(hex(out), "DF812506000000999998");
    });
}

} // namespace
