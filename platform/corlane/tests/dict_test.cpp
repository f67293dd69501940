/*
 * Checks the string dictionary: case rules, order, merging and copying, and its one-line text
 * form. Most tests build a dictionary with make(), act on it through the C functions and compare
 * contents(), which lists the pairs by position, so order is tested along with the values. The
 * serial tests write and read with the same four syntax characters, since the text does not record
 * them. A refused write or read gives null, and a refused read also fills the error buffer.
 */
#include "corlane_test_util.h"

#include <corlane/dict.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
using corlane_test::take;

using Dict = std::unique_ptr<Q_hash_dict_t, decltype(&Q_hash_dict_destroy)>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Dict make(unsigned flags, const Pairs &pairs = {}) {
    // The deleter is a function pointer here, so it has to be passed along with every handle.
    Dict d(Q_hash_dict_create(8, 75, flags), Q_hash_dict_destroy);
    for (const auto &[k, v] : pairs) {
        // Passes C strings, so a text would end at its first NUL; the test that needs one inside a
        // value calls Q_hash_dict_insert_len instead.
        Q_hash_dict_insert(d.get(), k.c_str(), v.c_str());
    }
    return d;
}

Pairs contents(const Q_hash_dict_t *d) {
    Pairs out;
    for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
        // Copies the texts, so the result stays valid after the dictionary is destroyed, as when a
        // caller passes a temporary one.
        out.emplace_back(Q_hash_dict_key_at(d, i), Q_hash_dict_value_at(d, i));
    }
    return out;
}

TEST(Dict, CaseRules) {
    struct Case {
        unsigned flags;
        bool found;
    } cases[] = {
        {0, false}, {Q_DICT_NOCASE, true}, {Q_DICT_NOCASE | Q_DICT_SORTED, true}, {5, true}, {8, false}};
    for (const auto &c : cases) {
        auto d = make(c.flags, {{"Amount", "1.00"}});
        EXPECT_EQ(Q_hash_dict_has(d.get(), "AMOUNT"), c.found) << c.flags;
        EXPECT_TRUE(Q_hash_dict_has(d.get(), "Amount")) << c.flags;
        // An insert under another spelling replaces only when case is ignored,
        // and the first spelling is the one enumerated.
        Q_hash_dict_insert(d.get(), "aMOUNT", "2.00");
        // Without case folding "aMOUNT" is a second key, and the value under "Amount" must stay
        // 1.00.
        EXPECT_EQ(Q_hash_dict_count(d.get()), c.found ? 1u : 2u) << c.flags;
        EXPECT_STREQ(Q_hash_dict_key_at(d.get(), 0), "Amount") << c.flags;
        EXPECT_STREQ(Q_hash_dict_get(d.get(), "Amount"), c.found ? "2.00" : "1.00") << c.flags;
    }
}

TEST(Dict, OrderInsertionOrSorted) {
    Pairs in = {{"zeta", "1"}, {"Alpha", "2"}, {"mid", "3"}, {"beta", "4"}};
    // Without flags the dictionary lists its pairs as they were inserted.
    EXPECT_EQ(contents(make(0, in).get()), in);

    auto sorted = make(Q_DICT_SORTED, in);
    EXPECT_EQ(contents(sorted.get()), (Pairs{{"Alpha", "2"}, {"beta", "4"}, {"mid", "3"}, {"zeta", "1"}}));
    // Replacing keeps the position; removing closes the gap.
    Q_hash_dict_insert(sorted.get(), "mid", "33");
    Q_hash_dict_remove(sorted.get(), "beta");
    EXPECT_EQ(contents(sorted.get()), (Pairs{{"Alpha", "2"}, {"mid", "33"}, {"zeta", "1"}}));

    // Byte order would put "C" (43) before "a" (61); with case ignored it comes last.
    auto folded = make(Q_DICT_SORTED | Q_DICT_NOCASE, {{"b", "1"}, {"C", "2"}, {"a", "3"}});
    EXPECT_EQ(contents(folded.get()), (Pairs{{"a", "3"}, {"b", "1"}, {"C", "2"}}));
}

TEST(Dict, MergeMovesSecondIntoFirstAndDuplicateIsIndependent) {
    auto dst = make(Q_DICT_NOCASE, {{"a", "1"}, {"b", "2"}});
    // A raw pointer and not a Dict, because the merge takes it over and a unique_ptr would destroy
    // it a second time.
    Q_hash_dict_t *src = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(src, "B", "20");
    Q_hash_dict_insert(src, "c", "30");
    Q_hash_dict_merge(dst.get(), src); // src is consumed
    // The target's case rule decides: "B" matches "b", which keeps its spelling and place and
    // takes the value 20, while "c" is appended.
    EXPECT_EQ(contents(dst.get()), (Pairs{{"a", "1"}, {"b", "20"}, {"c", "30"}}));

    Dict copy(Q_hash_dict_duplicate(dst.get()), Q_hash_dict_destroy);
    Q_hash_dict_insert(copy.get(), "a", "changed");
    // Only the copy was changed, so the source must still read 1.
    EXPECT_STREQ(Q_hash_dict_get(dst.get(), "a"), "1");
    EXPECT_EQ(Q_hash_dict_flags(copy.get()), Q_DICT_NOCASE);
}

// The four characters that define a text form: pair separates entries, kv splits key from value,
// and a quote of 0 turns quoting off.
struct Syntax {
    char pair, kv, quote, escape;
};

TEST(DictSerial, RoundTripsAwkwardTexts) {
    // Includes an empty key, an empty value and a value that ends in a backslash. If that last one
    // were not doubled where the backslash is the escape, it would swallow the closing quote.
    Pairs tricky = {{"plain", "value"},      {"comma", "a,b"},           {"colon:key", "x:y"},
                    {"quote", "say \"hi\""}, {"backslash", "c:\\dir\\"}, {"blanks", "  padded  "},
                    {"empty", ""},           {"", "empty key"},          {"utf8", "caf\xc3\xa9"},
                    {"newline", "a\nb"}};
    Syntax syntaxes[] = {{',', ':', '"', '"'},  // doubled-quote rule
                         {',', ':', '"', '\\'}, // backslash escapes inside quotes
                         {'&', '=', '\'', '\\'},
                         {';', '=', 0, '\\'}}; // no quoting: escapes only
    // The last syntax has no quotes, so outer blanks, separators and the newline must survive
    // through escapes alone.
    for (const auto &sx : syntaxes) {
        auto d = make(0, tricky);
        std::string text = take(Q_hash_dict_serialize(d.get(), sx.pair, sx.kv, sx.quote, sx.escape));
        char err[128] = "";
        // Must be given the characters the text was written with; any other set would split it
        // differently.
        Dict back(
            Q_hash_dict_deserialize(text.c_str(), sx.pair, sx.kv, sx.quote, sx.escape, 0, err, sizeof err),
            Q_hash_dict_destroy);
        ASSERT_NE(back, nullptr) << text << ": " << err;
        EXPECT_EQ(contents(back.get()), tricky) << text;
    }
}

TEST(DictSerial, WritesTheDocumentedForm) {
    auto d = make(0, {{"a", "1"}, {"b", "x,y"}, {"c", "say \"hi\""}, {"d", ""}});
    // Quotes appear only where needed: around the comma, around the doubled quotes and around the
    // empty value.
    EXPECT_EQ(take(Q_hash_dict_serialize(d.get(), ',', ':', '"', '"')),
              "a:1,b:\"x,y\",c:\"say \"\"hi\"\"\",d:\"\"");
    // Without quoting the comma gets an escape, double quotes are ordinary characters, and the
    // empty value is written as nothing after its colon.
    EXPECT_EQ(take(Q_hash_dict_serialize(d.get(), ',', ':', 0, '\\')), "a:1,b:x\\,y,c:say \"hi\",d:");
}

TEST(DictSerial, RefusesWhatCannotReadBack) {
    auto quote = make(0, {{"k", "a\"b"}});
    // With an escape of 0 there is no way to write a quote inside a quoted value.
    EXPECT_EQ(Q_hash_dict_serialize(quote.get(), ',', ':', '"', 0), nullptr);
    auto comma = make(0, {{"k", "a,b"}});
    // With neither quotes nor escapes the comma would read back as the end of the pair.
    EXPECT_EQ(Q_hash_dict_serialize(comma.get(), ',', ':', 0, 0), nullptr);
    auto nul = make(0);
    // The explicit length of 3 carries the NUL into the value, which the text form cannot hold.
    Q_hash_dict_insert_len(nul.get(), "k", "a\0b", 3);
    EXPECT_EQ(Q_hash_dict_serialize(nul.get(), ',', ':', '"', '"'), nullptr);
    // Pair and key separators must differ, whatever the contents.
    EXPECT_EQ(Q_hash_dict_serialize(comma.get(), ',', ',', '"', '"'), nullptr);
}

TEST(DictSerial, ReadsHandWrittenText) {
    struct Case {
        const char *text;
        Pairs want;
    } cases[] = {
        {"", {}},
        {" a : 1 , b:2 ", {{"a", "1"}, {"b", "2"}}},
        {"a:1,,b:2,", {{"a", "1"}, {"b", "2"}}},             // empty pairs skipped
        {"flag,a:1", {{"flag", ""}, {"a", "1"}}},            // pair without kv
        {"a:b:c", {{"a", "b:c"}}},                           // first kv splits
        {"a:1,a:2", {{"a", "2"}}},                           // later replaces
        {"a:\" x \"", {{"a", " x "}}},                       // quoted blanks kept
        {"a:pre\"mid,dle\"post", {{"a", "premid,dlepost"}}}, // runs join
        {"refnum:\"12\"\"34\",correction_type:refund", {{"refnum", "12\"34"}, {"correction_type", "refund"}}},
    };
    for (const auto &c : cases) {
        // Accepts a null error buffer of size 0. In the last case the doubled quote gives 12"34,
        // and the comma after the closing quote ends the pair.
        Dict d(Q_hash_dict_deserialize(c.text, ',', ':', '"', '"', 0, nullptr, 0), Q_hash_dict_destroy);
        // Empty text must give an empty dictionary, not a refusal.
        ASSERT_NE(d, nullptr) << c.text;
        EXPECT_EQ(contents(d.get()), c.want) << c.text;
    }
}

TEST(DictSerial, ReportsMalformedText) {
    struct Case {
        const char *text;
        // The escape decides the second case: as \" is an escaped quote there, the value never
        // closes. In the third, nothing follows the escape.
        char escape;
    } cases[] = {{"a:\"open", '"'}, {"a:\"open\\\"", '\\'}, {"a:trailing\\", '\\'}};
    for (const auto &c : cases) {
        char err[64] = "";
        EXPECT_EQ(Q_hash_dict_deserialize(c.text, ',', ':', '"', c.escape, 0, err, sizeof err), nullptr)
            << c.text;
        // Only the presence of a message is checked, so its wording may change freely.
        EXPECT_NE(err[0], '\0') << c.text;
    }
    // The flags reach the new dictionary.
    Dict d(Q_hash_dict_deserialize("Key:v", ',', ':', '"', '"', Q_DICT_NOCASE, nullptr, 0),
           Q_hash_dict_destroy);
    // A dictionary made without the flag would not find "KEY".
    EXPECT_STREQ(Q_hash_dict_get(d.get(), "KEY"), "v");
}

} // namespace
