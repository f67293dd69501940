// Tag sets: parsing, writing, merging and editing EMV data as hex text.
#include "telvar_test_util.h"

#include <telvar/tlv.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
using telvar_test::DictFree;
using telvar_test::Set;
using telvar_test::tlv;

// The tests own the strings returned by the output, merge and length calls. They must go back
// through Q_free; unique_ptr's default deleter would use delete on memory that the library handed
// out.
struct StrFree {
    void operator()(char *p) const { Q_free(p); }
};
using Str = std::unique_ptr<char, StrFree>;

// Fails the running test with the library's message, but uses EXPECT because gtest's ASSERT macros
// can't return from a function that has a result. The caller may still receive a null set, so it
// should assert on it before reading from it.
Set parse(const std::string &hex, unsigned flags = 0) {
    char err[256] = "";
    Set s(Q_tlv_parse_tlv(hex.c_str(), err, sizeof err, flags));
    EXPECT_TRUE(s) << hex << ": " << err;
    return s;
}

// A null pattern writes the whole set, any other goes through the pattern call. On failure the
// text "<error>" comes back, so the caller's comparison fails readably instead of building a
// std::string from null.
std::string output(const Q_hash_dict_t *set, const char *pattern = nullptr) {
    char err[256] = "";
    Str out(pattern == nullptr ? Q_tlv_output_tlv(0, set, err, sizeof err)
                               : Q_tlv_output_tlv_pattern(pattern, set, err, sizeof err));
    EXPECT_TRUE(out) << err;
    return out ? std::string(out.get()) : std::string("<error>");
}

// Copies the pairs in index order, so a test can check the order of the tags as well as their
// values.
std::vector<std::pair<std::string, std::string>> entries(const Q_hash_dict_t *set) {
    std::vector<std::pair<std::string, std::string>> v;
    for (size_t i = 0; i < Q_hash_dict_count(set); ++i) {
        v.emplace_back(Q_hash_dict_key_at(set, i), Q_hash_dict_value_at(set, i));
    }
    return v;
}

// Byte i is seed + 7 * i, cut to eight bits: seed 3 gives 03, 0A, 11. As 7 is odd, 256 bytes pass
// before the sequence repeats, so a shifted or shortened value won't match by chance. Digits are
// upper case because that is how sets are written out.
std::string hex_of(size_t bytes, unsigned seed) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned b = (seed + i * 7) & 0xFF;
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// The answer of a contact card to GENERATE AC, with the terminal data the
// reader reports beside it.
const std::string kChipAnswer = "9F2608C5B3F1A2D4E6F708"
                                "9F270180"
                                "9F10120110A00003220000000000000000000000FF"
                                "95050080008000"
                                "9F36020027"
                                "82021C00"
                                "4F07A0000000031010"
                                "5A0847617390010101195F340101"
                                "5711"
                                "4761739001010119D22122011758928889"
                                "9F02060000000012345F2A0208409A032403159C0100"
                                "9F37041A2B3C4D";

TEST(TlvParse, ContactChipAnswerRoundTrips) {
    Set s = parse(kChipAnswer);
    ASSERT_TRUE(s);
    // Index order must be input order, because the round trip at the end compares the whole text.
    // The fifteen entries include 5F34, which follows directly after the value of 5A.
    auto e = entries(s.get());
    ASSERT_EQ(e.size(), 15u);
    EXPECT_EQ(e[0], std::make_pair(std::string("9F26"), std::string("C5B3F1A2D4E6F708")));
    EXPECT_EQ(e[1], std::make_pair(std::string("9F27"), std::string("80")));
    EXPECT_EQ(e[2].second, "0110A00003220000000000000000000000FF");
    EXPECT_EQ(e[3], std::make_pair(std::string("95"), std::string("0080008000")));
    EXPECT_EQ(e[4], std::make_pair(std::string("9F36"), std::string("0027")));
    EXPECT_STREQ(Q_tlv_tag_get_data_raw(s.get(), "57"), "4761739001010119D22122011758928889");
    EXPECT_EQ(output(s.get()), kChipAnswer);

    // Lower-case input reads the same and is written in upper case; tags
    // are found in either case.
    std::string lower = kChipAnswer;
    // The cast to unsigned char is what std::tolower requires, since a negative char would be
    // undefined behaviour.
    for (auto &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    Set l = parse(lower);
    ASSERT_TRUE(l);
    EXPECT_EQ(output(l.get()), kChipAnswer);
    EXPECT_STREQ(Q_tlv_tag_get_data_raw(l.get(), "9f26"), "C5B3F1A2D4E6F708");
}

TEST(TlvParse, LongFormLengthsAndPadding) {
    std::string cert = hex_of(0x90, 3);  // 144 bytes: 0x81 form
    std::string issuer = hex_of(300, 5); // 300 bytes: 0x82 form
    // 144 is 0x90 and no longer fits the short form, which ends at 0x7F, so its length field is 81
    // 90. 300 is 0x012C and takes two length bytes: 82 01 2C.
    std::string in = "9F468190" + cert + "9082012C" + issuer + "9F320103";
    Set s = parse(in);
    ASSERT_TRUE(s);
    EXPECT_EQ(Q_tlv_tag_get_data_raw(s.get(), "9F46"), cert);
    EXPECT_EQ(Q_tlv_tag_get_data_raw(s.get(), "90"), issuer);
    EXPECT_EQ(output(s.get()), in);
    Str len(Q_tlv_tag_get_data_length(s.get(), "90"));
    // The length call returns the encoded length field as hex, not a plain number: 300 bytes read
    // back as 82012C.
    EXPECT_STREQ(len.get(), "82012C");

    // Longer length fields than needed, 00 padding around and between
    // objects and a zero-length value read fine; output is canonical.
    Set p = parse("0000"
                  "9F3681020027"
                  "00"
                  "5F2A830000020840"
                  "9900"
                  "00");
    ASSERT_TRUE(p);
    // The length fields 81 02 and 83 00 00 02 both come out as 02, because the field is worked out
    // again from the value. The 00 bytes between objects are gone, while 99 with its empty value
    // stays as 9900.
    EXPECT_EQ(output(p.get()), "9F360200275F2A0208409900");

    // Length field boundaries.
    const std::pair<size_t, const char *> lens[] = {{0, "00"},      {0x7F, "7F"},      {0x80, "8180"},
                                                    {0xFF, "81FF"}, {0x100, "820100"}, {0x10000, "83010000"}};
    // The sizes sit on both sides of each change of form: 0x7F is the last that fits in one byte,
    // 0x80 the first to need 81, 0x100 the first to need 82, and 0x10000 needs 83. Each must
    // survive parsing and writing unchanged.
    for (auto [n, field] : lens) {
        std::string value = hex_of(n, 1);
        Set one = parse(std::string("DF01") + field + value);
        ASSERT_TRUE(one) << field;
        Str got(Q_tlv_tag_get_data_length(one.get(), "DF01"));
        EXPECT_STREQ(got.get(), field);
        EXPECT_EQ(output(one.get()), std::string("DF01") + field + value);
    }
}

TEST(TlvParse, TemplatesOpenIntoFlatSet) {
    // Format 2 answer to GENERATE AC and a record read from the card.
    std::string inner77 = "9F2701809F360200279F2608C5B3F1A2D4E6F7089F1007"
                          "06010A03A00000";
    // tlv() writes a single length byte, so it suits only values below 128 bytes. This one has 4 +
    // 5 + 11 + 10 = 30 bytes, giving 77 1E.
    std::string in77 = tlv("77", inner77);
    Set s = parse(in77);
    ASSERT_TRUE(s);
    // An opened template leaves no entry of its own; only the objects inside it reach the set.
    EXPECT_EQ(Q_tlv_tag_get_data_raw(s.get(), "77"), nullptr);
    EXPECT_STREQ(Q_tlv_tag_get_data_raw(s.get(), "9F27"), "80");
    EXPECT_EQ(output(s.get()), inner77);

    // The content is 10 + 6 + 12 = 28 bytes, hence the 1C after tag 70 below. The 9F36 behind the
    // template must land after the template's objects, in the same flat set.
    std::string inner70 = "5A0847617390010101195F24032212318E0A00000000000000001E03";
    Set r = parse("701C" + inner70 + "9F360200FF");
    ASSERT_TRUE(r);
    EXPECT_EQ(output(r.get()), inner70 + "9F360200FF");

    // The FCI of a selected application: 6F > A5 > BF0C, three levels.
    Set f = parse(tlv("6F", "8407A0000000031010" + tlv("A5", "500456495341" + tlv("BF0C", "9F4D020B0A"))));
    ASSERT_TRUE(f);
    // Neither 6F, A5 nor BF0C appears in the output; their contents follow one another in reading
    // order.
    EXPECT_EQ(output(f.get()), "8407A0000000031010500456495341"
                               "9F4D020B0A");

    // Kept whole on request, so the bytes come back as they were.
    Set k = parse(in77, Q_TLV_PARSE_KEEP_TEMPLATES);
    ASSERT_TRUE(k);
    EXPECT_EQ(Q_hash_dict_count(k.get()), 1u);
    EXPECT_EQ(output(k.get()), in77);

    // Issuer scripts stay one value each: their commands must reach the card
    // as the issuer sent them.
    std::string script = "710F9F180400000001860680CA9F170000";
    Set h = parse("8A0230309108"
                  "1122334455667788" +
                  script);
    ASSERT_TRUE(h);
    EXPECT_STREQ(Q_tlv_tag_get_data_raw(h.get(), "71"), "9F180400000001860680CA9F170000");
    // Tag 86 sits inside the script. Finding it as an entry of its own would mean that the script
    // had been opened.
    EXPECT_EQ(Q_tlv_tag_get_data_raw(h.get(), "86"), nullptr);
}

TEST(TlvParse, NestingIsBounded) {
    // Wraps one 5-byte object in the given number of 70 templates, each adding two bytes. Even at
    // 40 levels the outermost value is 5 + 2 * 39 = 83 bytes, so the single length byte written by
    // tlv() remains valid.
    auto nest = [](int levels) {
        std::string v = "9F360200FF";
        for (int i = 0; i < levels; ++i) {
            v = tlv("70", v);
        }
        return v;
    };
    // Eight levels are the most that may be opened. The ninth must fail the whole parse, with a
    // message that names the depth, rather than return a partly filled set.
    Set ok = parse(nest(8));
    ASSERT_TRUE(ok);
    EXPECT_STREQ(Q_tlv_tag_get_data_raw(ok.get(), "9F36"), "00FF");
    char err[256] = "";
    EXPECT_EQ(Q_tlv_parse_tlv(nest(9).c_str(), err, sizeof err, 0), nullptr);
    EXPECT_NE(std::string(err).find("deeper"), std::string::npos) << err;
    // Kept whole, depth does not matter.
    Set whole(Q_tlv_parse_tlv(nest(40).c_str(), err, sizeof err, Q_TLV_PARSE_KEEP_TEMPLATES));
    EXPECT_TRUE(whole) << err;
}

TEST(TlvParse, MalformedInputIsAnError) {
    struct Case {
        const char *hex;
        const char *expect; // part of the message
    };
    // Each input breaks one rule. The first announces 8 bytes and holds 7. The length FFFFFFFF
    // with one byte behind it checks that a huge length is compared with what is left without
    // wrapping round. In the last two the outer 77 is sound (4 and 10 bytes), so the message must
    // point inside the template.
    const Case cases[] = {
        {"9F2608C5B3F1A2D4E6F7", "runs past the end"}, // value shorter than its length
        {"9F260", "Odd number"},                       // odd hex
        {"9F2G01", "Invalid hex character 'G'"},       // non-hex
        {"9F27 180", "Invalid hex character ' '"},     // blanks are not allowed
        {"9F36020027"
         "9F27",
         "has no length"},                             // tag without length
        {"9F", "Truncated tag"},                       // tag cut after its first byte
        {"9F8F", "Truncated tag"},                     // continuation byte without end
        {"9F8F8F8F0101", "longer than 4 bytes"},       // over-long tag
        {"9F27800101", "indefinite length"},           // 0x80
        {"9F278501000000000100", "length field of 5"}, // over-long length field
        {"9F2782FF", "truncated length field"},        // length bytes missing
        {"9F2784FFFFFFFF00", "runs past the end"},     // huge length
        {"7704"
         "9F270280",
         "In template 77"}, // inner object runs past template
        {"770A"
         "9F2701809F360200279F",
         "In template 77"}, // cut tag inside template
    };
    for (const auto &c : cases) {
        char err[256] = "";
        Q_hash_dict_t *s = Q_tlv_parse_tlv(c.hex, err, sizeof err, 0);
        EXPECT_EQ(s, nullptr) << c.hex;
        // Normally there is nothing to release here; it matters when a parse wrongly succeeds, as
        // EXPECT_EQ lets the loop go on and the set would otherwise leak.
        Q_hash_dict_destroy(s);
        EXPECT_NE(std::string(err).find(c.expect), std::string::npos) << c.hex << ": " << err;
    }
    char err[64] = "";
    EXPECT_EQ(Q_tlv_parse_tlv(nullptr, err, sizeof err, 0), nullptr);
    // Null input is an error with a message, unlike empty text, which parses to an empty set.
    EXPECT_STRNE(err, "");

    // Every cut of a valid list either ends on an object boundary or fails.
    std::string whole = "9F10120110A00003220000000000000000000000FF"
                        "9F46818A" +
                        hex_of(0x8A, 9) + "9F360200277003820100";
    for (size_t n = 0; n < whole.size(); ++n) {
        Q_hash_dict_t *s = Q_tlv_parse_tlv(whole.substr(0, n).c_str(), nullptr, 0, 0);
        // Offsets count hex digits. The first object takes 42; the second has 8 digits of tag and
        // length and 0x8A * 2 = 276 of value, ending at 326; 9F36 ends at 336. The loop stops
        // short of the full 346, so any cut inside the closing template must fail, as must every
        // odd cut.
        bool boundary = n == 0 || n == 42 || n == 42 + 8 + 0x8A * 2 || n == 42 + 8 + 0x8A * 2 + 10;
        EXPECT_EQ(s != nullptr, boundary) << n;
        Q_hash_dict_destroy(s);
    }
}

TEST(TlvParse, ErrorTextFitsSmallBuffers) {
    char err[16];
    // Filling the buffer with a non-zero byte first means the terminator found below was written
    // by the call: 15 characters of message and the closing zero in the last place.
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(Q_tlv_parse_tlv("9F2608C5", err, sizeof err, 0), nullptr);
    EXPECT_EQ(std::strlen(err), sizeof err - 1);
    EXPECT_EQ(Q_tlv_parse_tlv("9F2608C5", err, 0, 0), nullptr); // size 0: untouched, no crash
}

TEST(TlvParse, SecretSetsWipeTheirValues) {
    Set s = parse(kChipAnswer, Q_TLV_PARSE_SECRET);
    ASSERT_TRUE(s);
    // Checks through the dictionary's own flag that the parse option reaches the set, and that a
    // set parsed without the option doesn't carry it.
    EXPECT_NE(Q_hash_dict_flags(s.get()) & Q_DICT_SECRET, 0u);
    Set p = parse(kChipAnswer);
    EXPECT_EQ(Q_hash_dict_flags(p.get()) & Q_DICT_SECRET, 0u);
}

TEST(TlvMerge, SecondReplacesFirst) {
    char err[16] = "";
    // First answer (ARQC) and the final one (TC) after the host approved.
    Str m(Q_tlv_merge_tlv("9F2701809F2608C5B3F1A2D4E6F7089F3602002795050080008000",
                          "9F270140"
                          "9F26081122334455667788"
                          "9B02E800"
                          "8A023030",
                          err, sizeof err));
    ASSERT_TRUE(m) << err;
    // A replaced tag keeps its place from the first list, so 9F27 and 9F26 stay in front with
    // their new values. 9F36 and 95 are untouched, and the tags known only to the second list, 9B
    // and 8A, follow at the end in that list's order.
    EXPECT_STREQ(m.get(), "9F270140"
                          "9F26081122334455667788"
                          "9F36020027"
                          "95050080008000"
                          "9B02E800"
                          "8A023030");

    // A template in the new data is opened before merging.
    Str t(Q_tlv_merge_tlv("9F270180",
                          "7704"
                          "9F2701"
                          "00",
                          err, sizeof err));
    ASSERT_TRUE(t) << err;
    EXPECT_STREQ(t.get(), "9F270100");

    // Empty sides.
    Str e(Q_tlv_merge_tlv("", "9F270180", err, sizeof err));
    // Empty text is a valid list of no objects, so the result is simply the other side. A null
    // side, tried last in this test, is refused.
    EXPECT_STREQ(e.get(), "9F270180");

    // Which side failed is named; the 16-byte buffer of the device code is
    // enough to tell.
    EXPECT_EQ(Q_tlv_merge_tlv("9F2701", "9F270180", err, sizeof err), nullptr);
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix has
    // to come first in the message because the 16-byte buffer cuts off the end.
    EXPECT_EQ(std::string(err).rfind("first: ", 0), 0u) << err;
    EXPECT_EQ(Q_tlv_merge_tlv("9F270180", "9F27018", err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err).rfind("second: ", 0), 0u) << err;
    EXPECT_EQ(Q_tlv_merge_tlv(nullptr, "9F270180", err, sizeof err), nullptr);
}

TEST(TlvOutput, PatternSelectsTagsInPatternOrder) {
    std::string script1 = "710F9F180400000001860680CA9F170000";
    std::string script2 = "7209"
                          "9F180400000002"
                          "8600";
    Set s = parse("8A023030"
                  "9108"
                  "1122334455667788" +
                  script2 + script1 + "9F360200FF");
    ASSERT_TRUE(s);
    // The set holds 72 before 71, yet the pattern's order decides the output. A trailing ! marks a
    // tag as optional; one with a leading * or no mark at all is required.
    EXPECT_EQ(output(s.get(), "71!|72!"), script1 + script2);
    EXPECT_EQ(output(s.get(), "*8A|91|71|72"), "8A023030"
                                               "91081122334455667788" +
                                                   script1 + script2);
    // Both parts name the same tag in different case. It is written once, in upper case.
    EXPECT_EQ(output(s.get(), "9f36|9F36!"), "9F360200FF");

    Set none = parse("8A023030");
    ASSERT_TRUE(none);
    // When only optional tags are missing, the result is an empty string and not null, which
    // output() would have turned into "<error>".
    EXPECT_EQ(output(none.get(), "71!|72!"), "");

    struct Bad {
        const char *pattern;
        const char *expect;
    };
    // The set holds nothing but 8A. In the first case 8A is found, but the missing 71 still fails
    // the whole call, so no partial output is returned. The others are faults in the pattern text
    // itself: an empty part, half a tag name, and contradictory marks.
    const Bad bad[] = {
        {"8A|71", "required tag (71) not found"},
        {"*72", "required tag (72) not found"},
        {"", "Empty tag pattern"},
        {"8A||91", "Invalid tag ''"},
        {"8A|9F", "Invalid tag '9F'"},
        {"8A|*91!", "both required and optional"},
    };
    for (const auto &b : bad) {
        char err[128] = "";
        Str out(Q_tlv_output_tlv_pattern(b.pattern, none.get(), err, sizeof err));
        EXPECT_FALSE(out) << b.pattern;
        EXPECT_NE(std::string(err).find(b.expect), std::string::npos) << b.pattern << ": " << err;
    }
}

TEST(TlvOutput, RefusesBadEntries) {
    // A set filled through the dictionary calls may hold what is not TLV.
    Set s(Q_hash_dict_create(4, 75, Q_DICT_NOCASE));
    // The dictionary accepts any text, so the check has to happen when the set is written: three
    // hex digits are not whole bytes. The message must name the tag so that the bad entry can be
    // found.
    Q_hash_dict_insert(s.get(), "9F26", "ABC");
    char err[128] = "";
    EXPECT_EQ(Q_tlv_output_tlv(0, s.get(), err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("9F26"), std::string::npos) << err;
    // Emptying the set first makes sure the next failure comes from the key: 9F announces a second
    // tag byte that isn't there.
    Q_hash_dict_clear(s.get());
    Q_hash_dict_insert(s.get(), "9F", "00");
    EXPECT_EQ(Q_tlv_output_tlv(0, s.get(), err, sizeof err), nullptr);
    EXPECT_EQ(Q_tlv_output_tlv(0, nullptr, err, sizeof err), nullptr);

    Set empty = parse("");
    EXPECT_EQ(output(empty.get()), "");
}

TEST(TlvEdit, InsertReadAndRemove) {
    Set s = parse("9F270180");
    ASSERT_TRUE(s);
    char err[128] = "";
    EXPECT_TRUE(Q_tlv_tag_insert_binary(s.get(), "9f34", "1e0300", err, sizeof err)) << err;
    // ASCII values are stored as the hex of their characters: Y3 becomes 5933, and R below becomes
    // 52.
    EXPECT_TRUE(Q_tlv_tag_insert_ascii(s.get(), "8A", "Y3", err, sizeof err)) << err;
    EXPECT_TRUE(Q_tlv_tag_insert_ascii(s.get(), "9F53", "R", err, sizeof err)) << err;
    // Compressed numeric text is filled up with F to whole bytes: these 13 digits become 14, which
    // is 7 bytes. Text that already ends in filler, like 1234FF on the next line, is kept as it
    // is.
    EXPECT_TRUE(Q_tlv_tag_insert_cn(s.get(), "5A", "4761739001010", err, sizeof err)) << err;
    EXPECT_TRUE(Q_tlv_tag_insert_cn(s.get(), "9F20", "1234FF", err, sizeof err)) << err;
    EXPECT_TRUE(Q_tlv_tag_insert_binary(s.get(), "99", "", err, sizeof err)) << err;
    EXPECT_TRUE(Q_tlv_tag_insert_binary(s.get(), "9F27", "40", err, sizeof err)) << err; // replaces in place
    EXPECT_EQ(output(s.get()), "9F270140"
                               "9F34031E0300"
                               "8A025933"
                               "9F530152"
                               "5A074761739001010F"
                               "9F20031234FF"
                               "9900");

    char buf[8];
    // Six hex digits and the terminator need exactly 7 bytes. With 6 the call must fail and leave
    // an empty string, not a shortened value that could pass for a real one.
    EXPECT_TRUE(Q_tlv_tag_get_data(s.get(), "9F34", buf, 7));
    EXPECT_STREQ(buf, "1E0300");
    EXPECT_FALSE(Q_tlv_tag_get_data(s.get(), "9F34", buf, 6)); // would be cut
    EXPECT_STREQ(buf, "");
    EXPECT_FALSE(Q_tlv_tag_get_data(s.get(), "9F26", buf, sizeof buf));
    // The return value tells an empty value from a missing tag: 99 is present with no bytes and
    // gives true, while 9F26 above is absent and gives false.
    EXPECT_TRUE(Q_tlv_tag_get_data(s.get(), "99", buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(Q_tlv_tag_get_data_length(s.get(), "9F26"), nullptr);

    EXPECT_TRUE(Q_tlv_tag_remove(s.get(), "8a"));
    EXPECT_FALSE(Q_tlv_tag_remove(s.get(), "8A"));
    EXPECT_EQ(Q_tlv_tag_get_data_raw(s.get(), "8A"), nullptr);

    struct Bad {
        int kind; // 0 binary, 1 ascii, 2 cn
        const char *tag;
        const char *value;
        const char *expect;
    };
    // The names fail for different reasons: 9F is cut short, 9F2601 has a byte after its end, and
    // 00 is padding. For compressed numeric values, 12F3 has a digit after the filler, and a blank
    // is not a digit.
    const Bad bad[] = {
        {0, "9F", "00", "Invalid tag name"},     {0, "9F2601", "00", "Invalid tag name"},
        {0, nullptr, "00", "Invalid tag name"},  {0, "95", "000", "Odd number"},
        {0, "95", "00000000ZZ", "Invalid hex"},  {0, "95", nullptr, "Missing value"},
        {1, "00", "x", "Invalid tag name"},      {2, "5A", "12F3", "compressed numeric"},
        {2, "5A", "12 3", "compressed numeric"},
    };
    for (const auto &b : bad) {
        bool ok = b.kind == 0   ? Q_tlv_tag_insert_binary(s.get(), b.tag, b.value, err, sizeof err)
                  : b.kind == 1 ? Q_tlv_tag_insert_ascii(s.get(), b.tag, b.value, err, sizeof err)
                                : Q_tlv_tag_insert_cn(s.get(), b.tag, b.value, err, sizeof err);
        EXPECT_FALSE(ok) << b.tag << "=" << b.value;
        EXPECT_NE(std::string(err).find(b.expect), std::string::npos) << err;
    }
    EXPECT_FALSE(Q_tlv_tag_insert_binary(nullptr, "95", "00", err, sizeof err));
}

TEST(TlvTags, NamesAndTable) {
    // A first byte whose low five bits are set continues the tag, and later bytes continue while
    // their high bit is set. FF8FFF7F therefore ends at its fourth byte, the longest allowed;
    // FF8F8F8F7F needs five. In 9F2601 the 26 already ends the tag, leaving 01 over.
    const std::pair<const char *, bool> names[] = {
        {"9F26", true},   {"9f26", true}, {"5A", true},  {"DF8101", true},  {"FF8FFF7F", true},
        {"DFEE60", true}, {"71", true},   {"9F", false}, {"9F2601", false}, {"FF8F8F8F7F", false},
        {"00", false},    {"", false},    {"9G", false}, {"9F261", false},  {"5A00", false},
    };
    for (auto [tag, valid] : names) {
        EXPECT_EQ(Q_tlv_tag_is_valid(tag), valid) << tag;
    }
    EXPECT_FALSE(Q_tlv_tag_is_valid(nullptr));
    // Bit 0x20 of the first byte marks a constructed tag: it is set in 77 and BF and clear in 9F.
    EXPECT_TRUE(Q_tlv_tag_is_constructed("77"));
    EXPECT_TRUE(Q_tlv_tag_is_constructed("BF0C"));
    EXPECT_FALSE(Q_tlv_tag_is_constructed("9F26"));

    EXPECT_EQ(Q_tlv_tag_format("5A"), Q_TLV_FMT_CN);
    EXPECT_EQ(Q_tlv_tag_format("9f02"), Q_TLV_FMT_NUMERIC);
    EXPECT_EQ(Q_tlv_tag_format("50"), Q_TLV_FMT_TEXT);
    EXPECT_EQ(Q_tlv_tag_format("5F20"), Q_TLV_FMT_TEXT);
    EXPECT_EQ(Q_tlv_tag_format("9F26"), Q_TLV_FMT_BINARY);
    // DF01 is a valid name without a table entry, so its format is unknown and its name, checked
    // below, is null. Callers have to expect that null.
    EXPECT_EQ(Q_tlv_tag_format("DF01"), Q_TLV_FMT_UNKNOWN);
    EXPECT_EQ(Q_tlv_tag_format(nullptr), Q_TLV_FMT_UNKNOWN);
    EXPECT_STREQ(Q_tlv_tag_name("9F26"), "Application Cryptogram");
    EXPECT_EQ(Q_tlv_tag_name("DF01"), nullptr);

    for (const char *tag : {"56", "57", "5A", "5a", "99", "9F1F", "9F20", "9f6b"}) {
        EXPECT_TRUE(Q_tlv_tag_is_sensitive(tag)) << tag;
    }
    // Text that is no tag at all, such as an empty string or zz, is answered with false just like
    // an ordinary tag.
    for (const char *tag : {"9F26", "82", "DF01", "", "zz"}) {
        EXPECT_FALSE(Q_tlv_tag_is_sensitive(tag)) << tag;
    }
    EXPECT_FALSE(Q_tlv_tag_is_sensitive(nullptr));
}

} // namespace
