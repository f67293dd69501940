/*
 * Pins down the results of the text helpers, mostly by running tables of inputs against expected
 * outputs, with edge cases checked one by one. Helpers that return a string are read through take,
 * and list results go through take_list, so comparisons are made on std::string values. Each test
 * sets up its own data and depends on no other.
 */
#include "corlane_test_util.h"

#include <corlane/list.h>
#include <corlane/text.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {
using corlane_test::take;

// Copies every entry into a std::string before destroying the list, so the result outlives it. The
// call consumes l, which must not be used afterwards.
std::vector<std::string> take_list(Q_list_str_t *l) {
    std::vector<std::string> out;
    for (size_t i = 0; i < Q_list_str_count(l); ++i) {
        out.emplace_back(Q_list_str_get(l, i));
    }
    Q_list_str_destroy(l);
    return out;
}

// Lenient parsing to hundredths: reading stops at the first character that does not fit, so
// "1,000" and "1e3" both give 1.00, or 100. A third decimal rounds half away from zero, as
// "12.345" becomes 1235 and "-0.005" becomes -1. Oversized values clamp to the int64_t limits,
// while the last row reaches INT64_MAX exactly.
TEST(Money, Atofi100) {
    struct Case {
        const char *text;
        int64_t cents;
    } cases[] = {
        {"12.34", 1234},
        {"12.345", 1235},
        {"12.344", 1234},
        {"-1", -100},
        {" 12", 1200},
        {"1,000", 100},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {".", 0},
        {"12abc", 1200},
        {".5", 50},
        {"5.", 500},
        {"+7.1", 710},
        {"-0.005", -1},
        {"0.004", 0},
        {"007.50", 750},
        {"\t3.5 ", 350},
        {"1e3", 100},
        {"- 5", 0},
        {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
        {"92233720368547758.07", INT64_MAX},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Q_atofi100(c.text), c.cents) << '"' << c.text << '"';
    }
    EXPECT_EQ(Q_atofi100(nullptr), 0);
}

TEST(Money, PrecisionAndStrictForm) {
    // The second argument is the number of decimals kept: 9999.99 at 3 scales by 1000, and 12.5 at
    // 0 rounds up to 13.
    EXPECT_EQ(Q_atofi_prec("9999.99", 3), 9999990);
    EXPECT_EQ(Q_atofi_prec("12.5", 0), 13);
    // Ten to the 19th exceeds INT64_MAX, so not even 1 could be scaled.
    EXPECT_EQ(Q_atofi_prec("1", 19), 0); // out of range precision

    int64_t v = -1;
    EXPECT_TRUE(Q_atofi_prec_ex(" 1.50 ", 2, &v));
    EXPECT_EQ(v, 150);
    // The strict form refuses text that Q_atofi100 would cut short, read as zero or clamp; only
    // surrounding blanks are tolerated.
    for (const char *bad : {"1,000", "12abc", "", "abc", "1.2.3", "99999999999999999999"}) {
        EXPECT_FALSE(Q_atofi_prec_ex(bad, 2, &v)) << bad;
    }
}

// Input is normalised to two decimals under strict rules, so "1,000" is refused, not read as 1.
// Refusals appear as "<null>", distinct from a real "0.00", and negative zero loses its sign.
TEST(Money, DotMoneyOut) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"12.34", "12.34"}, {"12.3", "12.30"}, {"12", "12.00"},   {"-5", "-5.00"},
                 {"007", "7.00"},    {".5", "0.50"},    {"-0", "0.00"},    {"12.345", "12.35"},
                 {" 1.1 ", "1.10"},  {"", "<null>"},    {"abc", "<null>"}, {"1,000", "<null>"},
                 {"12 34", "<null>"}};
    for (const auto &c : cases) {
        EXPECT_EQ(take(Q_str_dot_money_out(c.in)), c.out) << c.in;
    }
    // The whole part of -7 cents is zero, so the sign cannot come from it. INT64_MIN has no
    // positive counterpart, so simply negating it would overflow.
    EXPECT_EQ(take(Q_str_cents_to_money(-7)), "-0.07");
    EXPECT_EQ(take(Q_str_cents_to_money(INT64_MIN)), "-92233720368547758.08");
}

TEST(Numbers, WholeDecimals) {
    int64_t i = 99;
    EXPECT_TRUE(Q_str_to_int64(" -42 ", &i));
    EXPECT_EQ(i, -42);
    EXPECT_TRUE(Q_str_to_int64("-9223372036854775808", &i));
    EXPECT_EQ(i, INT64_MIN);
    for (const char *bad : {"", "9223372036854775808", "12x", "1.5", "-", "--1"}) {
        // Reset on each pass, so the zero seen below proves that a failed parse writes the output.
        i = 99;
        EXPECT_FALSE(Q_str_to_int64(bad, &i)) << bad;
        EXPECT_EQ(i, 0) << bad;
    }
    uint64_t u = 0;
    EXPECT_TRUE(Q_str_to_uint64("18446744073709551615", &u));
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_FALSE(Q_str_to_uint64("18446744073709551616", &u));
    // The C function strtoull would accept this and wrap it round; here a minus sign must fail.
    EXPECT_FALSE(Q_str_to_uint64("-1", &u));
    EXPECT_FALSE(Q_str_to_uint64(nullptr, &u));
}

TEST(Words, TruthAndEmptiness) {
    for (const char *yes : {"1", "true", "TRUE", " yes ", "Y", "t", "On"}) {
        EXPECT_TRUE(Q_str_istrue(yes)) << yes;
    }
    // The whole word has to match, so "yess" fails, and of the numbers tried only "1" counts as
    // true.
    for (const char *no : {"0", "false", "", "2", "yess", "no", "off"}) {
        EXPECT_FALSE(Q_str_istrue(no)) << no;
    }
    EXPECT_FALSE(Q_str_istrue(nullptr));
    EXPECT_TRUE(Q_str_isempty(nullptr));
    EXPECT_TRUE(Q_str_isempty(""));
    EXPECT_FALSE(Q_str_isempty(" "));
}

TEST(Words, CaseInsensitiveCompareAndSearch) {
    EXPECT_TRUE(Q_str_caseeq("Approved", "APPROVED"));
    EXPECT_FALSE(Q_str_caseeq("Approved", "Approve"));
    EXPECT_TRUE(Q_str_caseeq(nullptr, nullptr));
    EXPECT_FALSE(Q_str_caseeq("", nullptr));
    const char *flags = "EMV|SigCaptured|PIN";
    // The result points into the searched text: offset 4 is just past "EMV|".
    EXPECT_EQ(Q_str_casestr(flags, "SIGCAPTURED"), flags + 4);
    EXPECT_EQ(Q_str_casestr(flags, "captureds"), nullptr);
    EXPECT_EQ(Q_str_casestr("ab", "abc"), nullptr);
    EXPECT_EQ(Q_str_casestr(flags, ""), flags);
}

// Only ASCII letters change. The two-byte characters keep their bytes, so the edit fits in place.
TEST(Words, UpperLeavesUtf8Alone) {
    std::string s = "caf\xc3\xa9 \xc3\xb1o 12ab";
    Q_str_upper(s.data());
    EXPECT_EQ(s, "CAF\xc3\xa9 \xc3\xb1O 12AB");
}

TEST(Words, TrimAndReplace) {
    EXPECT_EQ(take(Q_strdup_trim(" \t a b \r\n")), "a b");
    EXPECT_EQ(take(Q_strdup_trim("   ")), "");
    EXPECT_EQ(take(Q_strdup_replace_str("it&apos;s &apos;x&apos;", "&apos;", "&#39;")),
              "it&#39;s &#39;x&#39;");
    // Matches are taken left to right without overlap: the first two letters become "b" and the
    // third stays.
    EXPECT_EQ(take(Q_strdup_replace_str("aaa", "aa", "b")), "ba");
    // An empty pattern leaves the text unchanged.
    EXPECT_EQ(take(Q_strdup_replace_str("abc", "", "x")), "abc");
    EXPECT_EQ(take(Q_strdup_replace_charset("my key-1/x", " -/", '_')), "my_key_1_x");
}

TEST(Utf8, CountsCharacters) {
    EXPECT_EQ(Q_utf8_cnt(""), 0u);
    EXPECT_EQ(Q_utf8_cnt("abc"), 3u);
    EXPECT_EQ(Q_utf8_cnt("caf\xc3\xa9"), 4u);
    // The literal is split because "\xac5" would be read as a single hex escape.
    EXPECT_EQ(Q_utf8_cnt("\xe2\x82\xac"
                         "5"),
              2u);                         // euro sign
    EXPECT_EQ(Q_utf8_cnt("\x80\x80"), 0u); // stray continuation bytes
    EXPECT_EQ(Q_utf8_offset("\xe2\x82\xac"
                            "5",
                            1),
              3u);
}

// Mode 1 pads on the left and cuts from the front, mode 2 pads on the left but cuts the end, and
// mode 3 pads on the right. Mode 6 acts like 3 after trimming, and mode 9 centres: "DOWN" in 7 has
// three blanks to share, one left and two right.
TEST(Justify, Modes) {
    struct Case {
        const char *text;
        int mode;
        size_t width;
        char fill;
        const char *want;
    } cases[] = {
        {"1234", 1, 8, '0', "00001234"},       // serial number
        {"ABCDEFGHIJ", 1, 8, '0', "CDEFGHIJ"}, // keeps the end
        {"UP", 2, 7, ' ', "     UP"},
        {"SELECTION", 2, 7, ' ', "SELECTI"},
        {"Item", 3, 8, ' ', "Item    "},
        {"Long description text", 3, 8, ' ', "Long des"},
        {"  Menu  ", 6, 6, '.', "Menu.."},
        {"  Menu  ", 3, 6, '.', "  Menu"},
        {"DOWN", 9, 7, ' ', " DOWN  "}, // odd padding: the extra goes right
        {"DOWNLOAD", 9, 5, ' ', "DOWNL"},
        {"caf\xc3\xa9", 3, 5, '*', "caf\xc3\xa9*"}, // widths count characters
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, 2, ' ', "\xc3\xa9\xc3\xa9"},
        {"", 3, 3, ' ', "   "},
        {"x", 3, 0, ' ', ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(Q_str_justify(c.text, c.mode, c.width, c.fill)), c.want)
            << c.text << " mode " << c.mode;
    }
    for (int bad : {0, 4, 5, 7, 8, 10, -1}) {
        EXPECT_EQ(Q_str_justify("x", bad, 4, ' '), nullptr) << bad;
    }
}

// Arguments are the text, the width in characters and the maximum number of lines, where 0 means
// no limit.
TEST(Wrap, ExplodeLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(take_list(Q_str_explode_lines("INSERT OR SWIPE CARD", 16, 0)), (V{"INSERT OR SWIPE", "CARD"}));
    EXPECT_EQ(take_list(Q_str_explode_lines("  many   blanks  here ", 16, 0)), (V{"many blanks here"}));
    // The 19-letter word is cut at 8 and 16; its last three letters then share a line with "tail",
    // filling exactly 8.
    EXPECT_EQ(take_list(Q_str_explode_lines("ABCDEFGHIJKLMNOPQRS tail", 8, 0)),
              (V{"ABCDEFGH", "IJKLMNOP", "QRS tail"}));
    // An empty line in the middle is kept, but the final newline adds none.
    EXPECT_EQ(take_list(Q_str_explode_lines("one\n\ntwo\n", 16, 0)), (V{"one", "", "two"}));
    // Text beyond the second line is dropped.
    EXPECT_EQ(take_list(Q_str_explode_lines("a b c d e f", 3, 2)), (V{"a b", "c d"}));
    EXPECT_EQ(take_list(Q_str_explode_lines("   ", 16, 0)), V{});
    EXPECT_EQ(Q_str_explode_lines("x", 0, 0), nullptr);
    // A long word of two-byte characters is cut between characters.
    auto lines = take_list(Q_str_explode_lines("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 2, 0));
    EXPECT_EQ(lines, (V{"\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
}

} // namespace
