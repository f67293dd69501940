/*
 * Checks the byte buffer, the parser and the STX/ETX frame code against exact bytes. Buffer tests
 * build content and compare it whole, which also shows that refused calls added nothing. Parser
 * tests read step by step from one input, so each step depends on how much the earlier ones
 * consumed, and reordering them changes the expected values. Frame tests join both sides: frames
 * built in a buffer are fed back through a parser, whole or byte by byte.
 */
#include "corlane_test_util.h"

#include <corlane/buf.h>
#include <corlane/codec.h>
#include <corlane/parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using corlane_test::take;

// Built with an explicit length, so NUL bytes in the content take part in comparisons.
std::string bytes(const Q_buf_t *b) {
    return std::string(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
}

// Shows what is still unread without consuming it, so checks can be placed between reads.
std::string rest(const Q_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
}

TEST(Buf, BinaryNumbers) {
    Q_buf_t *b = Q_buf_create(0);
    // The last argument picks the byte order: 0 writes 01 02, most significant byte first, and 1
    // writes 02 01.
    EXPECT_TRUE(Q_buf_add_uintbin(b, 0x0102, 2, 0));
    EXPECT_TRUE(Q_buf_add_uintbin(b, 0x0102, 2, 1));
    EXPECT_TRUE(Q_buf_add_uintbin(b, 0xFFFFFFFFFFFFFFFFull, 8, 0));
    EXPECT_FALSE(Q_buf_add_uintbin(b, 0x100, 1, 0)); // does not fit
    EXPECT_FALSE(Q_buf_add_uintbin(b, 1, 0, 0));
    EXPECT_FALSE(Q_buf_add_uintbin(b, 1, 9, 0));
    EXPECT_FALSE(Q_buf_add_uintbin(b, 1, 2, 2)); // unknown byte order
    EXPECT_EQ(bytes(b), std::string("\x01\x02\x02\x01", 4) + std::string(8, '\xFF'));
    EXPECT_TRUE(Q_buf_put_uintbin(b, 0, 0xBEEF, 2, 0));
    // The buffer holds 2 + 2 + 8 = 12 bytes, so two bytes at offset 11 would need a thirteenth.
    // Put overwrites and does not grow the buffer.
    EXPECT_FALSE(Q_buf_put_uintbin(b, 11, 1, 2, 0)); // would run past the end
    EXPECT_EQ(bytes(b).substr(0, 2), "\xBE\xEF");

    Q_buf_clear(b);
    // Two decimal digits go into each byte, so six bytes hold twelve digits and 999999 is padded
    // to 00 00 00 99 99 99. One byte ends at 99, which is why 100 is refused below.
    EXPECT_TRUE(Q_buf_add_uintbcd(b, 999999, 6));
    EXPECT_TRUE(Q_buf_add_uintbcd(b, 42, 1));
    EXPECT_FALSE(Q_buf_add_uintbcd(b, 100, 1));
    EXPECT_EQ(bytes(b), std::string("\x00\x00\x00\x99\x99\x99\x42", 7));
    Q_buf_destroy(b);
}

TEST(Buf, TextHexJustifyAndEditing) {
    Q_buf_t *b = Q_buf_create(4);
    EXPECT_TRUE(Q_buf_add_str(b, "id="));
    EXPECT_TRUE(Q_buf_add_fmt(b, "%05d;", 42));
    EXPECT_TRUE(Q_buf_add_hex(b, "0aFF"));
    // Hex input needs an even number of digits; the whole-content check further down shows that
    // nothing of this was added.
    EXPECT_FALSE(Q_buf_add_hex(b, "0a1"));
    EXPECT_FALSE(Q_buf_add_hex(b, "zz"));
    EXPECT_TRUE(Q_buf_add_as_hex(b, "\x0a\xff", 2));
    EXPECT_TRUE(Q_buf_add_str_just(b, "ab", 3, 4, '.'));
    EXPECT_FALSE(Q_buf_add_str_just(b, "ab", 4, 4, '.'));
    // The literal is split after \xff because the following 0AFF would otherwise be read as part
    // of the same hex escape.
    EXPECT_EQ(bytes(b), "id=00042;\x0a\xff"
                        "0AFFab..");

    // Drop removes from the front and truncate sets the length kept: id= goes first, then
    // everything after the six characters 00042; is cut off.
    Q_buf_drop(b, 3);
    Q_buf_truncate(b, 6);
    EXPECT_STREQ(Q_buf_str(b), "00042;"); // still NUL-terminated
    EXPECT_TRUE(Q_buf_add_buf(b, b));     // appending itself is safe
    EXPECT_EQ(bytes(b), "00042;00042;");
    // Dropping more than is there just empties the buffer.
    Q_buf_drop(b, 100);
    EXPECT_EQ(Q_buf_len(b), 0u);

    EXPECT_TRUE(Q_buf_add(b, "a\0b", 3));
    size_t n = 0;
    // Detach hands the memory to the caller, who frees it with Q_free. The length is needed here
    // because of the NUL inside. The buffer is left empty and usable, as the next add shows.
    char *s = Q_buf_detach(b, &n);
    EXPECT_EQ(std::string(s, n), std::string("a\0b", 3));
    Q_free(s);
    EXPECT_EQ(Q_buf_len(b), 0u);
    EXPECT_TRUE(Q_buf_add_str(b, "again"));
    EXPECT_EQ(take(Q_buf_detach(b, nullptr)), "again");
    Q_buf_destroy(b);
}

TEST(Parser, NumbersAndReadsPastTheEnd) {
    const unsigned char data[] = {'0', '4', '2', 0x01, 0x02, 0x01, 0x02, 0x12, 0x34, 'a', 'F'};
    Q_parser_t *p = Q_parser_create_data(data, sizeof data);
    uint64_t v = 0;
    // The second argument is the number format: 0 for ASCII digits, 1 for binary with the high
    // byte first, 2 for binary with the low byte first.
    EXPECT_TRUE(Q_parser_read_uint(p, 0, 3, &v));
    EXPECT_EQ(v, 42u);
    // A failed read consumes nothing: the next call still starts at this same 0x01.
    EXPECT_FALSE(Q_parser_read_uint(p, 0, 1, &v)); // 0x01 is not a digit
    EXPECT_TRUE(Q_parser_read_uint(p, 1, 2, &v));
    EXPECT_EQ(v, 0x0102u);
    EXPECT_TRUE(Q_parser_read_uint(p, 2, 2, &v));
    EXPECT_EQ(v, 0x0201u);
    // Marked so that bytes 12 34 can be read twice, first as the number 1234 and, after the
    // rewind, as text.
    Q_parser_mark(p);
    EXPECT_TRUE(Q_parser_read_bcd(p, 2, &v));
    EXPECT_EQ(v, 1234u);
    EXPECT_TRUE(Q_parser_rewind(p));
    EXPECT_EQ(take(Q_parser_read_bcd_str(p, 2)), "1234");
    EXPECT_TRUE(Q_parser_read_uint_hex(p, 2, &v));
    EXPECT_EQ(v, 0xAFu);

    EXPECT_TRUE(Q_parser_is_empty(p));
    // A known value, to show that a failed read leaves the output alone.
    v = 7;
    EXPECT_FALSE(Q_parser_read_uint(p, 1, 1, &v));
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(Q_parser_read_byte(p, nullptr));
    EXPECT_FALSE(Q_parser_consume(p, 1));
    EXPECT_EQ(Q_parser_read_str(p, 1), nullptr);
    EXPECT_FALSE(Q_parser_rewind(p)); // the mark was used up

    // The low half of 0x1A is not a decimal digit, so the read fails and the byte stays unread.
    Q_parser_t *bcd = Q_parser_create_data("\x1A", 1);
    EXPECT_FALSE(Q_parser_read_bcd(bcd, 1, &v));
    EXPECT_EQ(Q_parser_len(bcd), 1u);
    Q_parser_destroy(bcd);
    Q_parser_destroy(p);
}

TEST(Parser, SeparatorsFindSplitAndSubParsers) {
    // Split into pieces because a digit right after \x1c or \x1d would be taken into the hex
    // escape.
    const char text[] = "61.\x1c"
                        "4\x1d"
                        "10\x1d"
                        "12345678\x1c"
                        "tail";
    // The length leaves out the literal's closing NUL, which would otherwise count as data after
    // tail.
    Q_parser_t *p = Q_parser_create_data(text, sizeof text - 1);
    // Offsets count from 0: 61. takes 0 to 2, \x1c is 3, the 4 is at 4, so the match starts at 5.
    EXPECT_EQ(Q_parser_find(p,
                            "\x1d"
                            "10",
                            3),
              5);
    EXPECT_EQ(Q_parser_find_byte(p, 'z'), -1);

    Q_list_str_t *fields = Q_parser_split_str(p, '\x1c', 0);
    ASSERT_EQ(Q_list_str_count(fields), 3u);
    EXPECT_STREQ(Q_list_str_get(fields, 0), "61.");
    EXPECT_STREQ(Q_list_str_get(fields, 2), "tail");
    Q_list_str_destroy(fields);
    // Splitting the same text on \x1d ignores the \x1c bytes, which stay inside the first and last
    // part.
    Q_list_t *parts = Q_parser_split(p, '\x1d');
    EXPECT_EQ(Q_list_count(parts), 3u);
    Q_list_destroy(parts);
    EXPECT_EQ(Q_parser_len(p), sizeof text - 1); // splitting reads nothing

    EXPECT_EQ(take(Q_parser_read_str_until(p, '\x1c', false)), "61.");
    // The sub-parser covers 4, 10 and 12345678 with the separators between them. Reading it moves
    // p past the closing \x1c as well, so p is left at tail.
    Q_parser_t *item = Q_parser_read_sub_until(p, '\x1c', false);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(take(Q_parser_read_str_until(item, '\x1d', false)), "4");
    EXPECT_EQ(take(Q_parser_read_str_until(item, '\x1d', false)), "10");
    EXPECT_EQ(Q_parser_read_str_until(item, '\x1d', false), nullptr); // no separator: nothing read
    // True lets the end of the data close the field, which the last field needs as no separator
    // follows it. With nothing left the result is still null, not an empty string.
    EXPECT_EQ(take(Q_parser_read_str_until(item, '\x1d', true)), "12345678");
    EXPECT_EQ(Q_parser_read_str_until(item, '\x1d', true), nullptr);
    Q_parser_destroy(item);
    EXPECT_EQ(rest(p), "tail");

    Q_parser_t *sub = Q_parser_read_sub(p, 2);
    EXPECT_EQ(rest(sub), "ta");
    // Only il is left after ta, so a request for three bytes fails.
    EXPECT_EQ(Q_parser_read_sub(p, 3), nullptr);
    Q_parser_destroy(sub);
    Q_parser_destroy(p);
}

TEST(Parser, AppendPrependAndMarksAcrossCompaction) {
    Q_parser_t *p = Q_parser_create();
    // Large enough that the consumed part dwarfs what remains, which exercises how the parser
    // holds on to or lets go of read bytes.
    std::string big(10000, 'x');
    Q_parser_append(p, big.data(), big.size());
    Q_parser_append(p, "END", 3);
    Q_parser_mark(p);
    EXPECT_TRUE(Q_parser_consume(p, 9000)); // a mark holds the consumed bytes
    EXPECT_TRUE(Q_parser_rewind(p));
    EXPECT_EQ(Q_parser_len(p), 10003u);
    // The rewind used up the mark and restored all 10003 bytes, so consuming 10000 leaves exactly
    // END.
    EXPECT_TRUE(Q_parser_consume(p, 10000)); // without a mark they are released
    EXPECT_EQ(rest(p), "END");
    EXPECT_TRUE(Q_parser_prepend(p, "<<", 2));
    EXPECT_EQ(rest(p), "<<END");
    // Stops in front of the first E or N and returns the bytes skipped, here the two < characters.
    // The E itself stays for the next call.
    EXPECT_EQ(Q_parser_skip_until_any(p, "EN", 2), 2u);
    EXPECT_EQ(Q_parser_consume_while(p, 'E'), 1u);
    EXPECT_EQ(rest(p), "ND");
    Q_parser_destroy(p);
}

// Builds STX, payload, ETX and the check byte as one string. The flags decide which of the two
// markers enter the check byte.
std::string frame(const std::string &payload, unsigned flags) {
    Q_buf_t *b = Q_buf_create(0);
    Q_buf_add_frame_lrc(b, payload.data(), payload.size(), flags);
    std::string out = bytes(b);
    Q_buf_destroy(b);
    return out;
}

TEST(Frame, LrcIncludesEtxWhenAsked) {
    // The check byte is an XOR: 41 ^ 42 ^ 43 is 40 for the payload alone, with ETX (03) it becomes
    // 43, and with STX (02) as well it is 41.
    EXPECT_EQ(frame("ABC", Q_PARSER_LRC_ETX), std::string("\x02"
                                                          "ABC\x03\x43"));
    EXPECT_EQ(frame("ABC", 0), std::string("\x02"
                                           "ABC\x03\x40"));
    EXPECT_EQ(frame("ABC", Q_PARSER_LRC_STX | Q_PARSER_LRC_ETX), std::string("\x02"
                                                                             "ABC\x03\x41"));
}

TEST(Frame, ReaderResults) {
    // One input with the result and the unread bytes expected. A bad check byte still consumes the
    // frame, while an incomplete frame or leading garbage leaves the input as it was. In the
    // empty-payload case the check byte is 03, equal to ETX itself, and must not be mistaken for
    // one.
    struct Case {
        std::string in;
        unsigned flags;
        int code;
        std::string payload; // on OK
        std::string left;    // what stays unread
    } cases[] = {
        {"\x02"
         "ABC\x03\x43",
         Q_PARSER_LRC_ETX, Q_PARSER_FRAME_OK, "ABC", ""},
        {"\x02"
         "ABC\x03\x40",
         0, Q_PARSER_FRAME_OK, "ABC", ""},
        {"\x02"
         "ABC\x03\x40",
         Q_PARSER_LRC_ETX, Q_PARSER_FRAME_BAD_LRC, "", ""},
        {"\x02"
         "ABC\x03\x43\x06",
         Q_PARSER_LRC_ETX, Q_PARSER_FRAME_OK, "ABC", "\x06"},
        {"\x02\x03\x03", Q_PARSER_LRC_ETX, Q_PARSER_FRAME_OK, "", ""},
        {"\x02"
         "ABC",
         Q_PARSER_LRC_ETX, Q_PARSER_FRAME_INCOMPLETE, "",
         "\x02"
         "ABC"},
        {"\x02"
         "ABC\x03",
         Q_PARSER_LRC_ETX, Q_PARSER_FRAME_INCOMPLETE, "",
         "\x02"
         "ABC\x03"},
        {"", Q_PARSER_LRC_ETX, Q_PARSER_FRAME_INCOMPLETE, "", ""},
        {"xx\x02"
         "ABC\x03\x43",
         Q_PARSER_LRC_ETX, Q_PARSER_FRAME_GARBAGE, "",
         "xx\x02"
         "ABC\x03\x43"},
    };
    for (const auto &c : cases) {
        Q_parser_t *p = Q_parser_create_data(c.in.data(), c.in.size());
        Q_parser_t *msg = nullptr;
        int code = Q_parser_read_frame_lrc(p, &msg, c.flags);
        EXPECT_EQ(code, c.code) << Q_parser_frame_result_str(code);
        // A message parser is handed out exactly when the result is OK; the caller then owns and
        // destroys it.
        EXPECT_EQ(msg != nullptr, code == Q_PARSER_FRAME_OK);
        if (msg != nullptr) {
            EXPECT_EQ(rest(msg), c.payload);
        }
        EXPECT_EQ(rest(p), c.left);
        Q_parser_destroy(msg);
        Q_parser_destroy(p);
    }
}

TEST(Frame, ByteByByteArrivalAndGarbageRecovery) {
    std::string stream =
        std::string("noise") + frame("61.0", Q_PARSER_LRC_ETX) + frame("62.1", Q_PARSER_LRC_ETX);
    Q_parser_t *p = Q_parser_create();
    std::vector<std::string> got;
    for (char c : stream) {
        Q_parser_append(p, &c, 1);
        // Loops because one append may complete a frame while others wait behind it; it ends when
        // no whole frame is left.
        for (;;) {
            const char starts[] = {0x02};
            // Throws away bytes before the next STX, which gets rid of noise. A partly received
            // frame already begins with STX, so it is kept until its remaining bytes arrive.
            Q_parser_skip_until_any(p, starts, 1);
            Q_parser_t *msg = nullptr;
            if (Q_parser_read_frame_lrc(p, &msg, Q_PARSER_LRC_ETX) != Q_PARSER_FRAME_OK) {
                break;
            }
            got.push_back(rest(msg));
            Q_parser_destroy(msg);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"61.0", "62.1"}));
    // Nothing remains, so the check bytes were consumed along with their frames.
    EXPECT_TRUE(Q_parser_is_empty(p));
    Q_parser_destroy(p);
}

} // namespace
