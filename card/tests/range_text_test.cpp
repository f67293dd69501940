// Range text: entry validation messages, the text layout rules, and the
// dump written back as text.
#include "card_fixtures.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Receives the five values that QC_binranges_range_data and QC_binranges_range_data_at write
// through pointers, so a parsed text and a stored entry can be compared the same way. The pclevel
// is not among them; a test that cares about it has to look at a dump.
struct Fields {
    uint64_t card_min = 0;
    uint64_t card_max = 0;
    uint32_t len_min = 0;
    uint32_t len_max = 0;
    uint32_t cardtype = 0;
    bool operator==(const Fields &o) const {
        return card_min == o.card_min && card_max == o.card_max && len_min == o.len_min &&
               len_max == o.len_max && cardtype == o.cardtype;
    }
};

// Adds one text to a fresh, empty table and returns the message of the refusal. The table must
// still be empty afterwards. err starts as "", so a refusal that writes nothing comes back as an
// empty string and matches none of the expected messages.
std::string add_error(const char *text, uint32_t default_type = 0) {
    fx::Tables t(QC_binranges_create_child(nullptr));
    char err[256] = "";
    EXPECT_FALSE(QC_binranges_add_range(t.get(), text, default_type, err, sizeof err)) << text;
    EXPECT_EQ(QC_binranges_num_ranges(t.get()), 0u) << text;
    return err;
}

TEST(RangeText, EachValidationStepHasItsMessage) {
    // Messages quote the field as typed, except the last order check: "5-4" is reported as
    // 5000000000 vs 4999999999 because the bounds are compared after widening. "51-559" is stopped
    // earlier, on its 2 against 3 digits. In "4:-16" the dash splits the field, so len_min is what
    // is empty. "4:16" fails because add_error passes default type 0, which leaves the entry
    // without a type.
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"", "Range data is empty"},
        {"# nothing but a comment\n\n", "no ranges specified"},
        {";;\n;", "no ranges specified"},
        {"x4:16:VISA", "invalid card_min: 'x4'"},
        {":16:VISA", "invalid card_min: ''"},
        {"4-5x:16:VISA", "invalid card_max: '5x'"},
        {"4-:16:VISA", "invalid card_max: ''"},
        {"51-559::MC", "card_min and card_max must be the same number of digits: 51 vs 559"},
        {"4:a:VISA", "invalid len_min: 'a'"},
        {"4:-16:VISA", "invalid len_min: ''"},
        {"4:12-x:VISA", "invalid len_max: 'x'"},
        {"4:16:VI5A", "invalid card type: 'VI5A'"},
        {"4:16:VISA:x", "invalid pclevel: 'x'"},
        {"4:16:FOO", "unrecognized cardtype: FOO"},
        {"4:16:UNKNOWN", "unrecognized cardtype: UNKNOWN"},
        {"4:16:OTHER", "unrecognized cardtype: OTHER"},
        {"4:16", "unrecognized cardtype: "},
        {"4:16:VISA:3", "pclevel unrecognized: '3"},
        {"4:5-16:VISA", "len_min out of range: '5'"},
        {"4:16-31:VISA", "len_max out of range: '31'"},
        {"4:99999999999999999999999:VISA", "len_min out of range: '99999999999999999999999'"},
        {"4:16-12:VISA", "len_min must be <= len_max: 16 vs 12"},
        {"5-4:16:VISA", "card_min must be <= card_max: 5000000000 vs 4999999999"},
        {"4:16:VISA:1:extra", "too many fields in range: '4:16:VISA:1:extra'"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(add_error(c.text), c.message) << c.text;
    }
    // A null table is refused with a message as well, even though the text itself is valid.
    char err[64] = "";
    EXPECT_FALSE(QC_binranges_add_range(nullptr, "4:16:VISA", 0, err, sizeof err));
    EXPECT_STREQ(err, "Invalid use");
}

// The first two entries are valid and the third is not, so an implementation that inserted while
// parsing would leave three ranges here. The count and the dump both have to show just the DISC
// range that was there before the call.
TEST(RangeText, ABadEntryDiscardsTheWholeText) {
    fx::Tables t = fx::tables("6:16:DISC");
    char err[128] = "";
    EXPECT_FALSE(QC_binranges_add_range(t.get(), "4:16:VISA;5:16:MC;5:16:NOPE", 0, err, sizeof err));
    EXPECT_STREQ(err, "unrecognized cardtype: NOPE");
    EXPECT_EQ(QC_binranges_num_ranges(t.get()), 1u);
    EXPECT_EQ(fx::take(QC_binranges_dump_ranges(t.get())), "6:16:DISC\n");
}

// Parses a single entry without a table. The expectation is not fatal: after a failed parse the
// caller still gets f and goes on to its own comparison.
Fields fields_of(const char *text, uint32_t default_type = 0) {
    Fields f;
    EXPECT_TRUE(QC_binranges_range_data(text, default_type, &f.card_min, &f.card_max, &f.len_min, &f.len_max,
                                        &f.cardtype))
        << text;
    return f;
}

// Short bounds are filled to ten digits, the lower with 0 and the upper with 9: 5100-5599 becomes
// 5100000000-5599999999. Longer ones are cut to their first ten digits, so 123456789012 becomes
// 1234567890.
TEST(RangeText, EntriesAreWidenedToTenDigits) {
    // An empty length field means 12 to 20, and a single length sets both ends. Type names match
    // in any of the cases tried here ("disc", "Debit"), blanks inside an entry are dropped, and
    // default_type fills in when the type field is missing.
    const struct {
        const char *text;
        uint32_t default_type;
        Fields want;
    } cases[] = {
        {"4:16:VISA", 0, {4000000000, 4999999999, 16, 16, QC_CARDTYPE_VISA}},
        {"5100-5599::MC", 0, {5100000000, 5599999999, 12, 20, QC_CARDTYPE_MC}},
        {"601100-601109:16-19:disc", 0, {6011000000, 6011099999, 16, 19, QC_CARDTYPE_DISC}},
        {"123456789012-123456789999:19:Debit", 0, {1234567890, 1234567899, 19, 19, QC_CARDTYPE_OTHERDEBIT}},
        {" 6 0 3 5 : 1 6 \t", QC_CARDTYPE_GIFT, {6035000000, 6035999999, 16, 16, QC_CARDTYPE_GIFT}},
        {"4111111111:16:VISA:2", 0, {4111111111, 4111111111, 16, 16, QC_CARDTYPE_VISA}},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(fields_of(c.text, c.default_type) == c.want) << c.text;
    }
    // Both calls must return false with null out pointers: the first has a length below the
    // accepted range, the second has no text at all.
    EXPECT_FALSE(QC_binranges_range_data("4:5:VISA", 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(QC_binranges_range_data(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(RangeText, CommentsAndLinesSeparateEntries) {
    // The last line holds an entry behind a '#'; it must not reach the table, which is why 8000 is
    // missing from the expected dump.
    const char *text = "# merchant gift ranges\r\n"
                       "6035 : 16        # store cards\r\n"
                       "\n"
                       "7000-7099:19;7100:19:GIFT:1 # two on one line (the first dumps as 70)\n"
                       "#8000:16\n";
    fx::Tables t(QC_binranges_create_child(nullptr));
    char err[128] = "";
    ASSERT_TRUE(QC_binranges_add_range(t.get(), text, QC_CARDTYPE_GIFT, err, sizeof err)) << err;
    // The dump drops trailing digit pairs of 0 below and 9 above: 7000000000-7099999999 shrinks to
    // 70-70 and is written as the single prefix 70. The type taken from the default is written
    // out, and a level appears when it is not zero.
    EXPECT_EQ(fx::take(QC_binranges_dump_ranges(t.get())), "6035:16:GIFT\n70:19:GIFT\n7100:19:GIFT:1\n");
}

// Validation is looser than adding: null and "" pass here, while QC_binranges_add_range refuses ""
// as empty. Entries without a type pass too, although adding them with default type 0 fails.
TEST(RangeText, ValidateAcceptsEmptyTextAndGiftDefaults) {
    char err[128] = "";
    EXPECT_TRUE(QC_binranges_validate_range(nullptr, err, sizeof err));
    EXPECT_TRUE(QC_binranges_validate_range("", err, sizeof err));
    EXPECT_TRUE(QC_binranges_validate_range("6035:16;7000-7099:19", err, sizeof err));
    // One bad entry fails the whole text, even after a good one: 7000 has four digits and 709 has
    // three.
    EXPECT_FALSE(QC_binranges_validate_range("6035:16;7000-709:19", err, sizeof err));
    EXPECT_STREQ(err, "card_min and card_max must be the same number of digits: 7000 vs 709");
}

// The number 4111111111111111 fits both entries, and the longer prefix 4111 decides. A match needs
// the length as well as the prefix. With the masked flag set, the visible leading digits are
// enough. Text that does not parse gives 0, the same result as no match.
TEST(RangeText, CardtypeFromRangeMatchesOneText) {
    const char *text = "4:16:VISA;4111:16:VISADEBIT";
    EXPECT_EQ(QC_binranges_cardtype_from_range(text, "4111111111111111", 0, false), QC_CARDTYPE_VISADEBIT);
    EXPECT_EQ(QC_binranges_cardtype_from_range(text, "4222222222222", 0, false), 0u); // 13 digits
    EXPECT_EQ(QC_binranges_cardtype_from_range(text, "411122XXXXXX1111", 0, true), QC_CARDTYPE_VISADEBIT);
    EXPECT_EQ(QC_binranges_cardtype_from_range("bad", "4111111111111111", 0, false), 0u);
}

// Dropping the 0 and 9 pairs of 0000000000-9999999999 would use up all ten digits and leave an
// empty card_min, which the parser refuses. One digit therefore stays, giving 0-9. The two entries
// share their bounds and must both survive.
TEST(RangeDump, FullRangeKeepsADigit) {
    fx::Tables t = fx::tables("0-9:12-20:VISA;0000000000-9999999999:16:MC");
    std::string dump = fx::take(QC_binranges_dump_ranges(t.get()));
    EXPECT_EQ(dump, "0-9:12-20:VISA\n0-9:16:MC\n");
    fx::Tables back = fx::tables(dump.c_str());
    Fields f;
    ASSERT_TRUE(QC_binranges_range_data_at(back.get(), 0, &f.card_min, &f.card_max, &f.len_min, &f.len_max,
                                           &f.cardtype));
    EXPECT_EQ(f.card_min, 0u);
    EXPECT_EQ(f.card_max, 9999999999u);
}

TEST(RangeDump, PclevelDumpLeavesOutLevelZero) {
    // The second argument fills the pclevel table. The VISA entry names no level, so it counts as
    // level zero: it is stored, as the count of 3 shows, but not dumped.
    fx::Tables t = fx::tables(nullptr, "4:16:VISA;5:16:MC:1;6011:16:DISC:2");
    EXPECT_EQ(fx::take(QC_binranges_dump_pclevel(t.get())), "5:16:MC:1\n6011:16:DISC:2\n");
    EXPECT_EQ(QC_binranges_num_pclevel(t.get()), 3u);
    fx::Tables empty(QC_binranges_create_child(nullptr));
    EXPECT_EQ(fx::take(QC_binranges_dump_ranges(empty.get())), "<null>");
}

// Random tables of every shape (nested, overlapping, equal bounds with other
// lengths, duplicates) written out and read back give the same table.
TEST(RangeDump, ParseOfDumpGivesTheSameTable) {
    static const char *types[] = {"VISA", "MC",      "DISC",   "CUP",       "DINERS",  "AMEX",
                                  "CB",   "JCB",     "GIFT",   "VISADEBIT", "MCDEBIT", "OTHERDEBIT",
                                  "EBT",  "INTERAC", "SWITCH", "VISADS",    "BML"};
    // The fixed seed makes a failing round come back when the same build is run again.
    std::mt19937_64 rng(20240611);
    for (int round = 0; round < 40; ++round) {
        std::string text;
        int n = 1 + static_cast<int>(rng() % 200);
        for (int i = 0; i < n; ++i) {
            // Up to 12 digits, so some bounds are longer than the ten that are kept and get cut on
            // parsing.
            int digits = 1 + static_cast<int>(rng() % 12);
            std::string lo;
            std::string hi;
            for (int d = 0; d < digits; ++d) {
                lo.push_back(static_cast<char>('0' + rng() % 10));
                hi.push_back(static_cast<char>('0' + rng() % 10));
            }
            // Both strings have the same number of digits, so comparing them as text orders them
            // as numbers. The swap keeps card_min <= card_max, without which the entry would be
            // refused.
            if (hi < lo) {
                std::swap(lo, hi);
            }
            // Lengths stay within 6 to 30, the bounds the parser accepts. With lmin at 30 the next
            // modulus is 1, so lmax is 30 too; with lmin at 6 it is 25, so lmax reaches at most
            // 30.
            unsigned lmin = 6 + static_cast<unsigned>(rng() % 25);
            unsigned lmax = lmin + static_cast<unsigned>(rng() % (31 - lmin));
            text += lo + "-" + hi + ":" + std::to_string(lmin) + "-" + std::to_string(lmax) + ":" +
                    types[rng() % (sizeof types / sizeof *types)] + ":" + std::to_string(rng() % 3) + "\n";
            // About one entry in five is repeated with the same bounds and lengths but as VISA and
            // without a level, which forces collisions.
            if (rng() % 5 == 0) {
                text += lo + "-" + hi + ":" + std::to_string(lmin) + "-" + std::to_string(lmax) + ":VISA\n";
            }
        }
        fx::Tables t = fx::tables(text.c_str());
        std::string dump = fx::take(QC_binranges_dump_ranges(t.get()));
        fx::Tables back = fx::tables(dump.c_str());
        // Has to hold before the loop, which uses the same index on both tables. Entries are
        // compared by position, so their order must survive the round trip too.
        ASSERT_EQ(QC_binranges_num_ranges(back.get()), QC_binranges_num_ranges(t.get()));
        for (size_t i = 0; i < QC_binranges_num_ranges(t.get()); ++i) {
            Fields a;
            Fields b;
            ASSERT_TRUE(QC_binranges_range_data_at(t.get(), i, &a.card_min, &a.card_max, &a.len_min,
                                                   &a.len_max, &a.cardtype));
            ASSERT_TRUE(QC_binranges_range_data_at(back.get(), i, &b.card_min, &b.card_max, &b.len_min,
                                                   &b.len_max, &b.cardtype));
            ASSERT_TRUE(a == b) << "entry " << i << " of\n" << dump;
        }
        // Fields carries no pclevel; comparing the second dump with the first covers it.
        EXPECT_EQ(fx::take(QC_binranges_dump_ranges(back.get())), dump);
    }
}

} // namespace
