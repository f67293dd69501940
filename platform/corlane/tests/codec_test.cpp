/*
 * Checks the library's checksums, Base64 and hex codec, URL coding and bit reader against fixed
 * values and round trips. Encoded text comes back as an allocated C string that take() copies and
 * frees, while decoded bytes go through decode(), which keeps the length because they may hold
 * NULs. Both helpers turn a null result into "<null>", so a refusal and an empty result compare
 * differently. The tests share no state and can run in any order.
 */
#include "corlane_test_util.h"

#include <corlane/codec.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
using corlane_test::take;

// Decoded bytes as a string, or "<null>" when the decoder refused.
std::string decode(int codec, const std::string &text) {
    size_t len = 0;
    void *p = Q_bincodec_decode_alloc(codec, text.data(), text.size(), &len);
    if (p == nullptr) {
        return "<null>";
    }
    // Built from pointer and length, so zero bytes survive; the copy must be made before the
    // buffer is freed.
    std::string out(static_cast<char *>(p), len);
    Q_free(p);
    return out;
}

TEST(Checksums, CheckValues) {
    const char *check = "123456789";
    EXPECT_EQ(Q_mem_calc_crc8_ccitt(check, 9), 0xF4);
    EXPECT_EQ(Q_mem_calc_crc16_ccitt(check, 9), 0x29B1);
    EXPECT_EQ(Q_mem_calc_crc32(check, 9), 0xCBF43926u);
    // Feeding the CRC of the first 4 bytes back in with the other 5 must equal the one-pass
    // result, so a returned CRC can serve as running state.
    EXPECT_EQ(Q_mem_calc_crc32_update(Q_mem_calc_crc32(check, 4), check + 4, 5), 0xCBF43926u);
    // A reader message with command D0 00 and no data carries CRC-8 6D.
    const unsigned char msg[] = {0xD0, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Q_mem_calc_crc8_ccitt(msg, sizeof msg), 0x6D);
    // The bytes are XORed: 41^42 = 03, ^43 = 40, ^03 = 43. The terminator is not counted.
    EXPECT_EQ(Q_mem_calc_lrc("ABC\x03", 4), 0x43);
    EXPECT_EQ(Q_mem_calc_lrc(nullptr, 0), 0);
}

TEST(Bincodec, RoundTripsEveryLength) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        // 37 is odd, so 256 consecutive steps visit every byte value once; 300 bytes therefore
        // include NUL and values above 7F.
        bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    }
    for (int codec : {Q_BINCODEC_BASE64, Q_BINCODEC_HEX}) {
        // Lengths 0 to 9 cover each remainder modulo 3, hence each Base64 padding case, and the
        // empty input, which must decode to an empty result and not to a refusal.
        for (size_t n = 0; n <= 9; ++n) {
            std::string part = bytes.substr(0, n);
            std::string text = take(Q_bincodec_encode_alloc(codec, part.data(), n, 0));
            EXPECT_EQ(text.size(), Q_bincodec_encoded_len(codec, n, 0));
            EXPECT_EQ(decode(codec, text), part) << codec << " " << n;
        }
        // 300 bytes make 400 Base64 or 600 hex characters, enough for several lines of 76; the
        // decoder has to skip the breaks, and the length function has to count them.
        std::string wrapped = take(Q_bincodec_encode_alloc(codec, bytes.data(), bytes.size(), 76));
        EXPECT_NE(wrapped.find('\n'), std::string::npos);
        EXPECT_EQ(wrapped.size(), Q_bincodec_encoded_len(codec, bytes.size(), 76));
        EXPECT_EQ(decode(codec, wrapped), bytes);
    }
}

TEST(Bincodec, KnownTextsAndUpperCaseHex) {
    EXPECT_EQ(take(Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, "foobar", 6, 0)), "Zm9vYmFy");
    EXPECT_EQ(take(Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, "fo", 2, 0)), "Zm8=");
    EXPECT_EQ(take(Q_bincodec_encode_alloc(Q_BINCODEC_HEX, "\xab\xcd\x01", 3, 0)), "ABCD01");
    EXPECT_EQ(decode(Q_BINCODEC_HEX, "abCD01"), "\xab\xcd\x01");
    EXPECT_EQ(decode(Q_BINCODEC_BASE64, "Zm8"), "fo"); // padding optional
    EXPECT_EQ(Q_bincodec_encode_alloc(7, "x", 1, 0), nullptr);

    // Three bytes need 6 digits plus a terminator. Five bytes are too few, and the refused call
    // must still leave an empty string in the uninitialised buffer; seven are exactly enough.
    char small[5];
    EXPECT_FALSE(Q_bincodec_encode(Q_BINCODEC_HEX, "abc", 3, small, sizeof small, 0));
    EXPECT_STREQ(small, "");
    char fits[7];
    EXPECT_TRUE(Q_bincodec_encode(Q_BINCODEC_HEX, "abc", 3, fits, sizeof fits, 0));
    EXPECT_STREQ(fits, "616263");
    // Six digits decode to 3 bytes, one more than the buffer holds.
    unsigned char out[2];
    size_t n = 0;
    EXPECT_FALSE(Q_bincodec_decode(Q_BINCODEC_HEX, "010203", 6, out, sizeof out, &n));
}

// "ABCD" shows why the order of the rules matters: read as Base64 it would be the bytes 00 10 83,
// read as hex it is AB CD.
TEST(Bincodec, EitherDecoderRule) {
    struct Case {
        const char *text;
        const char *want;
    } cases[] = {
        {"414243", "ABC"},         // hex digits, even length: hex
        {"ABCD", "\xab\xcd"},      // valid Base64 too, but hex wins
        {"QUJD", "ABC"},           // not all hex digits: Base64
        {"41424", "<null>"},       // odd length: Base64, and "41424" is not Base64
        {"Zm9v YmFy\n", "foobar"}, // blanks skipped
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decode(Q_BINCODEC_AUTO, c.text), c.want) << c.text;
    }
}

TEST(Bincodec, RefusesMalformedText) {
    // In turn: a lone character holds only 6 bits, data follows padding, padding follows a lone
    // character, a character is outside the alphabet, and one character is left over after a full
    // group.
    for (const char *bad : {"A", "AB=C", "A===", "Zm9v!", "Zm9vY"}) {
        EXPECT_EQ(decode(Q_BINCODEC_BASE64, bad), "<null>") << bad;
    }
    for (const char *bad : {"ABC", "0G", "12 3"}) {
        EXPECT_EQ(decode(Q_BINCODEC_HEX, bad), "<null>") << bad;
    }
}

TEST(Url, EncodeDecodeAndForms) {
    EXPECT_EQ(take(Q_url_encode("a b&c=d/é~", std::strlen("a b&c=d/é~"), false)), "a%20b%26c%3Dd%2F%C3%A9~");
    EXPECT_EQ(take(Q_url_encode("a b", 3, true)), "a+b");
    size_t n = 0;
    // The seven characters decode to five bytes with a NUL in second place, so the length must
    // come from n; take() would stop after "a".
    char *d = Q_url_decode("a%00b+c", 7, true, &n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d, n), std::string("a\0b c", 5));
    Q_free(d);
    EXPECT_EQ(take(Q_url_decode("a+b", 3, false, nullptr)), "a+b");
    for (const char *bad : {"%", "%4", "%G1", "ab%"}) {
        EXPECT_EQ(Q_url_decode(bad, std::strlen(bad), false, nullptr), nullptr) << bad;
    }

    // Covers a repeated key, where the later value wins, an empty pair, which is skipped, and a
    // key without "=", which gets an empty value. That leaves three entries.
    const char *form = "amount=12.34&name=J%C3%B6rg+M&&flag&amount=5.00";
    Q_hash_dict_t *f = Q_url_parse_form(form, std::strlen(form), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Q_hash_dict_count(f), 3u);
    EXPECT_STREQ(Q_hash_dict_get(f, "amount"), "5.00");
    EXPECT_STREQ(Q_hash_dict_get(f, "name"), "J\xc3\xb6rg M");
    EXPECT_STREQ(Q_hash_dict_get(f, "flag"), "");
    Q_hash_dict_destroy(f);
    EXPECT_EQ(Q_url_parse_form("a=%zz", 5, 0), nullptr);
    // Q_url_decode accepts %00, but a form whose key decodes to a NUL is refused as a whole.
    EXPECT_EQ(Q_url_parse_form("a%00b=1", 7, 0), nullptr);
}

TEST(BitReader, MostSignificantBitFirst) {
    // In bits: 10100101 00001111 11111100. The reads take 1, 010, 01010000, 111111 and 1111, which
    // is 22 of 24 bits, and leave the final 00.
    const unsigned char data[] = {0xA5, 0x0F, 0xFC};
    Q_bitreader_t *br = Q_bitreader_create(data, sizeof data);
    uint64_t v = 0;
    int64_t s = 0;
    EXPECT_TRUE(Q_bitreader_read(br, 1, &v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(Q_bitreader_read(br, 3, &v));
    EXPECT_EQ(v, 0x2u);
    EXPECT_TRUE(Q_bitreader_read(br, 8, &v)); // crosses a byte boundary
    EXPECT_EQ(v, 0x50u);
    EXPECT_TRUE(Q_bitreader_read_signed(br, 6, &s)); // 111111 = -1
    EXPECT_EQ(s, -1);
    EXPECT_TRUE(Q_bitreader_read_signed(br, 4, &s));
    EXPECT_EQ(s, -1);
    // A width of zero is refused and must not move the position, as the count of 2 on the next
    // line confirms.
    EXPECT_TRUE(Q_bitreader_read_signed(br, 0, &s) == false);
    EXPECT_EQ(Q_bitreader_remaining(br), 2u);
    EXPECT_FALSE(Q_bitreader_read(br, 3, &v)); // past the end: nothing consumed
    EXPECT_EQ(Q_bitreader_remaining(br), 2u);
    EXPECT_TRUE(Q_bitreader_read(br, 2, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(Q_bitreader_skip(br, 1));
    Q_bitreader_destroy(br);
}

} // namespace
