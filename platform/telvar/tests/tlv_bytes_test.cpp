// Data objects as bytes: walking replies with a parser, building requests in
// a buffer, and the log dump of a tag set.
#include "telvar_test_util.h"

#include <telvar/tlv.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {
using telvar_test::DictFree;
using telvar_test::Set;
using telvar_test::tlv;

struct BufFree {
    void operator()(Q_buf_t *b) const { Q_buf_destroy(b); }
};
using Buf = std::unique_ptr<Q_buf_t, BufFree>;
struct ParserFree {
    void operator()(Q_parser_t *p) const { Q_parser_destroy(p); }
};
using Parser = std::unique_ptr<Q_parser_t, ParserFree>;

std::string hex(const Q_buf_t *b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < Q_buf_len(b); ++i) {
        s += digits[Q_buf_data(b)[i] >> 4];
        s += digits[Q_buf_data(b)[i] & 0xF];
    }
    return s;
}

Parser parser_of(const std::string &hexText) {
    Buf b(Q_buf_create(0));
    EXPECT_TRUE(Q_buf_add_hex(b.get(), hexText.c_str()));
    return Parser(Q_parser_create_data(Q_buf_data(b.get()), Q_buf_len(b.get())));
}

std::string rest_hex(Q_parser_t *p) {
    Buf b(Q_buf_create(0));
    Q_buf_add(b.get(), Q_parser_data(p), Q_parser_len(p));
    return hex(b.get());
}

TEST(TlvParser, WalksNestedReplies) {
    // A reader's list of application entries: BF0C holding two 61 entries,
    // followed by a status tag, with padding around.
    std::string entry1 = tlv("61", "4F07A0000000031010" + tlv("50", "5649534120435245444954"));
    std::string entry2 = tlv("61", "4F07A0000000041010"
                                   "870102");
    Parser p = parser_of("00" + tlv("BF0C", entry1 + entry2) +
                         "00DF2A0100"
                         "0000");
    char tag[16];

    // A walk under a mark can be rewound, as a tag logger does before the
    // reply is read for real.
    Q_parser_mark(p.get());
    Parser peeked(Q_tlv_parser_read_tag(p.get(), tag, sizeof tag));
    ASSERT_TRUE(peeked);
    ASSERT_TRUE(Q_parser_rewind(p.get()));

    Parser bf0c(Q_tlv_parser_read_tag(p.get(), tag, sizeof tag));
    ASSERT_TRUE(bf0c);
    EXPECT_STREQ(tag, "BF0C");
    std::vector<std::string> aids;
    while (Parser entry{Q_tlv_parser_read_tag(bf0c.get(), tag, sizeof tag)}) {
        EXPECT_STREQ(tag, "61");
        Parser aid(Q_tlv_parser_read_tag(entry.get(), tag, sizeof tag));
        ASSERT_TRUE(aid);
        EXPECT_STREQ(tag, "4F");
        aids.push_back(rest_hex(aid.get()));
    }
    EXPECT_EQ(aids, (std::vector<std::string>{"A0000000031010", "A0000000041010"}));

    Parser status(Q_tlv_parser_read_tag(p.get(), tag, sizeof tag));
    ASSERT_TRUE(status);
    EXPECT_STREQ(tag, "DF2A");
    EXPECT_EQ(rest_hex(status.get()), "00");
    // Only padding left: the end, and the padding is gone.
    EXPECT_EQ(Q_tlv_parser_read_tag(p.get(), tag, sizeof tag), nullptr);
    EXPECT_EQ(Q_parser_len(p.get()), 0u);

    // A zero-length value gives an empty parser.
    Parser z = parser_of("9900");
    Parser empty(Q_tlv_parser_read_tag(z.get(), tag, sizeof tag));
    ASSERT_TRUE(empty);
    EXPECT_EQ(Q_parser_len(empty.get()), 0u);
}

TEST(TlvParser, BadOrIncompleteDataIsNotConsumed) {
    char tag[16];
    const char *cases[] = {
        "9F2608C5B3",           // value not all there yet
        "9F",                   // tag cut
        "9F27",                 // no length
        "9F2780",               // indefinite length
        "9F278501000000000100", // length field too long
    };
    for (const char *c : cases) {
        Parser p = parser_of(c);
        size_t before = Q_parser_len(p.get());
        EXPECT_EQ(Q_tlv_parser_read_tag(p.get(), tag, sizeof tag), nullptr) << c;
        EXPECT_EQ(Q_parser_len(p.get()), before) << c;
        EXPECT_STREQ(tag, "");
    }
    // The rest of a reply arriving later completes the object.
    Parser p = parser_of("9F2608C5B3");
    Buf more(Q_buf_create(0));
    Q_buf_add_hex(more.get(), "F1A2D4E6F708");
    Q_parser_append(p.get(), Q_buf_data(more.get()), Q_buf_len(more.get()));
    Parser v(Q_tlv_parser_read_tag(p.get(), tag, sizeof tag));
    ASSERT_TRUE(v);
    EXPECT_EQ(rest_hex(v.get()), "C5B3F1A2D4E6F708");

    // A tag buffer too small for the name.
    Parser q = parser_of("DF8101020102");
    char small[6];
    EXPECT_EQ(Q_tlv_parser_read_tag(q.get(), small, sizeof small), nullptr);
    EXPECT_EQ(Q_parser_len(q.get()), 6u);
    EXPECT_EQ(Q_tlv_parser_read_tag(nullptr, tag, sizeof tag), nullptr);
}

TEST(TlvBuild, AppendsAndWraps) {
    // A file-chunk request: name, first-chunk mark, sizes, the chunk.
    Buf b(Q_buf_create(0));
    const char name[] = "flash/CAPKDATA.INI";
    const uint8_t size[] = {0x00, 0x00, 0x0B, 0xB8};
    ASSERT_TRUE(Q_tlv_add(b.get(), "DFE001", name, sizeof name - 1));
    ASSERT_TRUE(Q_tlv_add_byte(b.get(), "DFE002", 1));
    ASSERT_TRUE(Q_tlv_add(b.get(), "DFE004", size, sizeof size));
    ASSERT_TRUE(Q_tlv_add_hex(b.get(), "9f06", "a0000000031010"));
    ASSERT_TRUE(Q_tlv_add(b.get(), "99", nullptr, 0));
    EXPECT_EQ(hex(b.get()), "DFE00112666C6173682F4341504B444154412E494E49"
                            "DFE0020101"
                            "DFE00404"
                            "00000BB8"
                            "9F0607A0000000031010"
                            "9900");

    // The whole buffer becomes one object; long values take 0x81 and 0x82.
    Buf w(Q_buf_create(0));
    std::vector<uint8_t> chunk(300, 0xAB);
    ASSERT_TRUE(Q_tlv_add(w.get(), "DFE006", chunk.data(), chunk.size()));
    ASSERT_TRUE(Q_tlv_wrap_buf(w.get(), "E1"));
    std::string h = hex(w.get());
    EXPECT_EQ(h.substr(0, 22), "E1820132"
                               "DFE00682012C"
                               "AB");
    EXPECT_EQ(Q_buf_len(w.get()), 1u + 3 + 3 + 3 + 300);

    // A second buffer's content as the value, the second buffer consumed.
    Buf outer(Q_buf_create(0));
    Q_buf_t *inner = Q_buf_create(0);
    Q_tlv_add_hex(inner, "DF837C", "00000004");
    Q_tlv_add_hex(inner, "9F06", "A0000000041010");
    ASSERT_TRUE(Q_tlv_add_buf_merge(outer.get(), "E1", inner));
    EXPECT_EQ(hex(outer.get()), "E112"
                                "DF837C0400000004"
                                "9F0607A0000000041010");
    EXPECT_TRUE(Q_tlv_add_buf_merge(outer.get(), "E2", nullptr));
    EXPECT_EQ(hex(outer.get()).substr(40), "E200");

    // What a builder writes, the set reader reads back.
    Set s(Q_tlv_parse_tlv(hex(b.get()).c_str(), nullptr, 0, 0));
    ASSERT_TRUE(s);
    EXPECT_STREQ(Q_tlv_tag_get_data_raw(s.get(), "DFE004"), "00000BB8");
}

TEST(TlvBuild, FailuresLeaveTheBufferAlone) {
    Buf b(Q_buf_create(0));
    ASSERT_TRUE(Q_tlv_add_byte(b.get(), "DF59", 0x81));
    std::string before = hex(b.get());
    EXPECT_FALSE(Q_tlv_add_hex(b.get(), "DF25", "9999.99")); // not hex text
    EXPECT_FALSE(Q_tlv_add_hex(b.get(), "DF25", "123"));
    EXPECT_FALSE(Q_tlv_add_hex(b.get(), "DF25", nullptr));
    EXPECT_FALSE(Q_tlv_add_byte(b.get(), "DF", 1));
    EXPECT_FALSE(Q_tlv_add_byte(b.get(), nullptr, 1));
    EXPECT_FALSE(Q_tlv_add(b.get(), "DF59", nullptr, 3));
    EXPECT_FALSE(Q_tlv_wrap_buf(b.get(), "E"));
    EXPECT_FALSE(Q_tlv_add_buf_merge(b.get(), "XX", Q_buf_create(0))); // freed all the same
    EXPECT_EQ(hex(b.get()), before);
    EXPECT_FALSE(Q_tlv_add_byte(nullptr, "DF59", 1));
}

TEST(TlvDump, OneLinePerTagWithCardDataMasked) {
    Set s(Q_tlv_parse_tlv("9F2701805A0847617390010101195711"
                          "4761739001010119D22122011758928889"
                          "9900",
                          nullptr, 0, Q_TLV_PARSE_SECRET));
    ASSERT_TRUE(s);
    Buf out(Q_buf_create(0));
    ASSERT_TRUE(Q_tlv_dump_tags_log(s.get(), out.get()));
    EXPECT_EQ(std::string(Q_buf_str(out.get())), "9F27 01 80\n"
                                                 "5A 08 476173******0119\n"
                                                 "57 11 " +
                                                     std::string(34, '*') +
                                                     "\n"
                                                     "99 00 \n");
    EXPECT_FALSE(Q_tlv_dump_tags_log(nullptr, out.get()));
}

// Card data inside a constructed object (a template kept whole, or a
// reader's own container the tag table does not open) is masked just the
// same; the rest of the object stays readable.
TEST(TlvDump, CardDataInsideConstructedObjectsIsMasked) {
    const std::string pan = tlv("5A", "4761739001010119");
    const std::string track2 = tlv("57", "4761739001010119D22122011758928889");
    const std::string masked_pan = "5A08476173******0119";
    const std::string masked_track2 = "5711" + std::string(34, '*');
    struct Case {
        const char *what;
        std::string input;
        unsigned flags;
        std::string expect;
    } cases[] = {
        {"template kept whole", tlv("70", pan + track2), Q_TLV_PARSE_KEEP_TEMPLATES,
         "70 1D " + masked_pan + masked_track2 + "\n"},
        {"reader container", tlv("FF01", tlv("9F27", "80") + pan), 0, "FF01 0E 9F270180" + masked_pan + "\n"},
        {"nested containers, padding kept", tlv("E1", "00" + tlv("FF23", track2) + "00"), 0,
         "E1 18 00FF2313" + masked_track2 + "00\n"},
        // What follows the last readable object is shown as it stands, and
        // a reader's own tag that holds plain data is not taken apart.
        {"junk after the objects", tlv("E1", pan + "FF"), 0, "E1 0B " + masked_pan + "FF\n"},
        {"plain data under a constructed tag", tlv("DF8129", "10F0F00038F0FF00"), 0,
         "DF8129 08 10F0F00038F0FF00\n"},
    };
    for (const auto &c : cases) {
        Set s(Q_tlv_parse_tlv(c.input.c_str(), nullptr, 0, c.flags));
        ASSERT_TRUE(s) << c.what;
        Buf out(Q_buf_create(0));
        ASSERT_TRUE(Q_tlv_dump_tags_log(s.get(), out.get())) << c.what;
        EXPECT_EQ(std::string(Q_buf_str(out.get())), c.expect) << c.what;
    }
    // Nesting deeper than a tag set may hold is masked whole.
    std::string deep = pan;
    for (int i = 0; i < 9; ++i) {
        deep = tlv("E1", deep);
    }
    Set s(Q_tlv_parse_tlv(deep.c_str(), nullptr, 0, 0));
    ASSERT_TRUE(s);
    Buf out(Q_buf_create(0));
    ASSERT_TRUE(Q_tlv_dump_tags_log(s.get(), out.get()));
    EXPECT_EQ(std::string(Q_buf_str(out.get())).find("7390010101"), std::string::npos)
        << Q_buf_str(out.get());
}

TEST(TlvDump, HexDumpGivesTheSetBackAsTlv) {
    const std::string hex = "9F270180950500000080009F360200315A084761739001010119";
    Set s(Q_tlv_parse_tlv(hex.c_str(), nullptr, 0, 0));
    ASSERT_TRUE(s);
    Buf out(Q_buf_create(0));
    ASSERT_TRUE(Q_buf_add_str(out.get(), ">"));
    ASSERT_TRUE(Q_tlv_dump_tags_hex(s.get(), out.get())); // appends
    EXPECT_EQ(std::string(Q_buf_str(out.get())), ">" + hex);
    EXPECT_FALSE(Q_tlv_dump_tags_hex(nullptr, out.get()));
    EXPECT_FALSE(Q_tlv_dump_tags_hex(s.get(), nullptr));
}

} // namespace
