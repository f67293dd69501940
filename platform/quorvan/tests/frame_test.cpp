// The frame codec: what the writer produces reads back the same, what the
// reader accepts from other writers, and what it refuses.
#include <quorvan/quorvan.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes the pairs as one frame and returns its bytes as a string that no longer depends on the
// buffer or the dictionary. Values are passed with their length, and the result is built from
// pointer and length as well.
std::string frame_of(const std::string &id, const std::vector<std::pair<std::string, std::string>> &pairs) {
    Q_hash_dict_t *d = Q_hash_dict_create(0, 0, 0);
    for (auto &kv : pairs) {
        Q_hash_dict_insert_len(d, kv.first.c_str(), kv.second.data(), kv.second.size());
    }
    Q_buf_t *b = Q_buf_create(0);
    EXPECT_TRUE(LQ_frame_add_pairs(b, id.data(), id.size(), d));
    std::string out(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    Q_hash_dict_destroy(d);
    return out;
}

} // namespace

// Each value is one that a careless writer would spoil: outer blanks, a leading quote, line breaks
// of all three kinds, separators, the FS byte, and a byte above 127.
TEST(Frame, ValuesSurviveTheRoundTrip) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"plain", "sale"},
        {"empty", ""},
        {"blanks", "  two leading and one trailing "},
        {"quote", "say \"hi\""},
        {"starts_with_quote", "\"x"},
        {"lines", "first\r\nsecond\nthird\r"},
        {"tabs", "\tkept\t"},
        {"separators", "a=b,c;d\x1c"
                       "e"},
        {"latin1", "caf\xe9"},
    };
    std::string f = frame_of("42", pairs);
    size_t used = 0;
    LQ_frame_t fr;
    ASSERT_EQ(LQ_frame_find(f.data(), f.size(), &used, &fr), LQ_FRAME_OK);
    // The frame is the whole input, so nothing may be left over.
    EXPECT_EQ(used, f.size());
    EXPECT_EQ(std::string(fr.id, fr.id_len), "42");
    EXPECT_EQ(LQ_frame_body_type(fr.body, fr.body_len), LQ_RESP_KV);
    char err[128] = "";
    Q_hash_dict_t *d = LQ_frame_parse_pairs(fr.body, fr.body_len, 0, err, sizeof err);
    ASSERT_NE(d, nullptr) << err;
    // Checked before the loop, because the comparison goes by index. It also expects the
    // dictionary to keep the pairs in the order they were inserted.
    ASSERT_EQ(Q_hash_dict_count(d), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(Q_hash_dict_key_at(d, i), pairs[i].first);
        EXPECT_EQ(Q_hash_dict_value_at(d, i), pairs[i].second) << pairs[i].first;
    }
    Q_hash_dict_destroy(d);
}

TEST(Frame, ReadsBodiesOfOtherWriters) {
    struct Case {
        std::string body;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // The rules these cases fix: blanks around keys and unquoted values are dropped; CR, LF and
    // CRLF each end a line; a line without an equals sign or without a key is skipped. A doubled
    // quote inside a quoted value stands for one, and text after the closing quote is ignored. Of
    // a repeated key the last value stays, and an empty value is kept.
    std::vector<Case> cases = {
        {" code = AUTH \r\nttid=7\n", {{"code", "AUTH"}, {"ttid", "7"}}},
        {"a=1\rb=2\n\n\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"no equals sign\r\nk=v", {{"k", "v"}}},
        {"k= \t\"x \"\" y\" ignored\r\nn=1", {{"k", "x \" y"}, {"n", "1"}}},
        {"k=\"over\r\ntwo lines\"\r\n", {{"k", "over\r\ntwo lines"}}},
        {"k=a\"b", {{"k", "a\"b"}}}, // a quote that does not open the value is kept
        {"k=1\r\nk=2", {{"k", "2"}}},
        {"=nokey\r\nk=", {{"k", ""}}},
    };
    for (auto &c : cases) {
        char err[128] = "";
        Q_hash_dict_t *d = LQ_frame_parse_pairs(c.body.data(), c.body.size(), 0, err, sizeof err);
        ASSERT_NE(d, nullptr) << c.body << ": " << err;
        ASSERT_EQ(Q_hash_dict_count(d), c.want.size()) << c.body;
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(Q_hash_dict_key_at(d, i), c.want[i].first) << c.body;
            EXPECT_EQ(Q_hash_dict_value_at(d, i), c.want[i].second) << c.body;
        }
        Q_hash_dict_destroy(d);
    }
    char err[128] = "";
    // The open quote swallows the following line, so the parser must fail as a whole and not
    // return j=1 or a shortened k.
    std::string open = "k=\"never closed\r\nj=1";
    EXPECT_EQ(LQ_frame_parse_pairs(open.data(), open.size(), 0, err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("Unclosed quote"), std::string::npos) << err;
}

TEST(Frame, FindsFramesInAStream) {
    struct Case {
        std::string data;
        int result;
        size_t used;
        std::string error;
    };
    // used is how many bytes the caller may drop. Incomplete data gives 0, so it is kept until
    // more arrives. Junk counts up to the next STX: 2 for "xy". A frame cut off by a new STX gives
    // 4, leaving that STX in place. "no fs" between its STX and ETX gives 1 + 5 + 1 = 7. In the
    // last case the first frame is 3 bytes, and the second is left for the next call.
    std::vector<Case> cases = {
        {"", LQ_FRAME_INCOMPLETE, 0, ""},
        {"\x02"
         "1\x1c"
         "a=b",
         LQ_FRAME_INCOMPLETE, 0, ""},
        {"xy\x02"
         "1\x1c\x03",
         LQ_FRAME_BAD, 2, "Missing STX"},
        {"junk", LQ_FRAME_BAD, 4, "Missing STX"},
        {"\x02"
         "1\x1c"
         "a\x02"
         "2\x1c\x03",
         LQ_FRAME_BAD, 4, "Missing ETX"},
        {"\x02"
         "no fs\x03"
         "rest",
         LQ_FRAME_BAD, 7, "Missing FS"},
        {"\x02\x1c\x03\x02"
         "9\x1c"
         "k=v\x03",
         LQ_FRAME_OK, 3, ""},
    };
    for (auto &c : cases) {
        // A starting value that no case expects, so a call that forgets to set used is noticed.
        size_t used = 99;
        LQ_frame_t f;
        EXPECT_EQ(LQ_frame_find(c.data.data(), c.data.size(), &used, &f), c.result) << c.data;
        EXPECT_EQ(used, c.used) << c.data;
        if (c.result == LQ_FRAME_BAD) {
            EXPECT_EQ(std::string(f.error), c.error);
        }
    }
}

TEST(Frame, AnswerTypeComesFromTheFirstLine) {
    struct Case {
        std::string body;
        int type;
    };
    // Blank lines are skipped, and the first line with text decides. An equals sign before a comma
    // means pairs, as in "verbiage=a, b and c". A comma without one means a table, whatever later
    // rows hold, and neither means raw. An empty body counts as pairs.
    std::vector<Case> cases = {
        {"code=AUTH\r\n", LQ_RESP_KV},
        {"", LQ_RESP_KV},
        {"\r\n\r\n", LQ_RESP_KV},
        {"verbiage=a, b and c", LQ_RESP_KV},
        {"batchnum,sub,status\r\n1,0,open\r\n", LQ_RESP_CSV},
        {"\r\nname,expr\r\nx,a=b", LQ_RESP_CSV},
        {"ttid\r\n100001\r\n", LQ_RESP_RAW},
    };
    for (auto &c : cases) {
        EXPECT_EQ(LQ_frame_body_type(c.body.data(), c.body.size()), c.type) << c.body;
    }
}

TEST(Frame, RefusesWhatItCannotCarry) {
    // These would be misread on the way back: an equals sign or line break ends the key early, a
    // comma makes the line look like a table header, and outer blanks are trimmed by the reader.
    for (const char *key : {"", "a=b", "a,b", "a\rb", "a\nb", " lead", "trail ", "a\x03", "a\x1c"}) {
        EXPECT_FALSE(LQ_frame_key_ok(key)) << key;
    }
    EXPECT_TRUE(LQ_frame_key_ok("o_rcpt_merch_info"));
    for (std::string v : {"a\x03"
                          "b",
                          "\x02"}) {
        EXPECT_FALSE(LQ_frame_value_ok(v.data(), v.size()));
    }
    // FS separates the id from the body, so an id that holds one would be cut short.
    EXPECT_FALSE(LQ_frame_id_ok("1\x1c", 2));

    Q_buf_t *b = Q_buf_create(0);
    // The first line holds an equals sign, so a reader would take this body for pairs. An empty
    // body is refused as raw for the same reason.
    std::string kv_like = "a=1,b\r\n";
    EXPECT_FALSE(LQ_frame_add_raw(b, "1", 1, kv_like.data(), kv_like.size()));
    EXPECT_FALSE(LQ_frame_add_raw(b, "1", 1, "", 0));
    std::string etx = "a,b\r\n1,\x03";
    EXPECT_FALSE(LQ_frame_add_raw(b, "1", 1, etx.data(), etx.size()));
    // A refused call must leave the buffer untouched, as half a frame would spoil whatever is
    // appended next.
    EXPECT_EQ(Q_buf_len(b), 0u);
    std::string table = "a,b\r\n1,2\r\n";
    EXPECT_TRUE(LQ_frame_add_raw(b, "1", 1, table.data(), table.size()));
    // Spells out the layout byte by byte: STX, id, FS, the body unchanged, ETX.
    EXPECT_EQ(std::string(Q_buf_str(b)), "\x02"
                                         "1\x1c" +
                                             table + "\x03");
    Q_buf_destroy(b);
}
