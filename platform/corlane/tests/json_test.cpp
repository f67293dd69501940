/*
 * Exercises the JSON reader, writer, node tree and table export from outside, through their C
 * functions and GoogleTest. Most tests parse text with `read`, inspect or edit the tree, then
 * compare what `write` gives back with an exact string. `Json` owns the root of a tree, while
 * nodes fetched from it are plain pointers that live only as long as that tree or until they are
 * detached. Tests that touch the disk work inside a `TempDir`, and one hands its output to Python
 * so that a second parser judges it.
 */
#include <corlane/json.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Frees a whole tree through its root. A node that has been handed to a parent must not also sit
// in a `Json`, or it would be destroyed twice.
struct JsonDel {
    void operator()(Q_json_t *j) const { Q_json_destroy(j); }
};
using Json = std::unique_ptr<Q_json_t, JsonDel>;

struct Err {
    char text[256] = "";
    size_t line = 0;
    size_t pos = 0;
};

// Gives a null `Json` when parsing fails. The length is passed explicitly, so cut-off text and
// embedded zero bytes reach the reader as they are. Without a caller's `Err`, the error details
// land in `local` and are dropped.
Json read(const std::string &s, unsigned flags = 0, Err *e = nullptr) {
    Err local;
    Err &x = e != nullptr ? *e : local;
    return Json(Q_json_read(s.data(), s.size(), flags, x.text, sizeof x.text, &x.line, &x.pos));
}

// Copies the text before freeing it. A null result becomes "<null>", because building a
// `std::string` from a null pointer is undefined, and a failed comparison then shows what
// happened.
std::string write(const Q_json_t *j, unsigned flags = 0) {
    char *t = Q_json_write(j, flags);
    std::string s = t != nullptr ? t : "<null>";
    Q_free(t);
    return s;
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corlane_json_XXXXXX").string();
        // `mkdtemp` overwrites the X's in place, so it needs the writable buffer of `tmpl`. The
        // result points into that buffer and is copied to `path_` before `tmpl` goes away.
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return (std::filesystem::path(path_) / name).string(); }

  private:
    std::string path_;
};

// Returns what the command prints on standard output. On failure the output is prefixed with the
// raw wait status from `pclose`, not the plain exit code: on Linux exit code 1 shows as "<exit
// 256>". An exact comparison therefore fails and still shows the output.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return "<popen failed>";
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int rc = pclose(p);
    return rc == 0 ? out : "<exit " + std::to_string(rc) + ">" + out;
}

TEST(Json, MemberOrderSurvivesReadAndWrite) {
    Json j = read(R"({"zeta": 1, "alpha": {"y": true, "b": null}, "mid": [3, "x"]})");
    ASSERT_TRUE(j);
    // The keys are deliberately not in alphabetical order, so a tree that sorted its members would
    // fail here.
    EXPECT_STREQ(Q_json_key(Q_json_at(j.get(), 0)), "zeta");
    EXPECT_STREQ(Q_json_key(Q_json_at(j.get(), 1)), "alpha");
    EXPECT_STREQ(Q_json_key(Q_json_at(j.get(), 2)), "mid");
    EXPECT_EQ(write(j.get()), R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[3,"x"]})");
    EXPECT_EQ(write(j.get(), Q_JSON_WRITE_PRETTY), "{\n"
                                                   "  \"zeta\": 1,\n"
                                                   "  \"alpha\": {\n"
                                                   "    \"y\": true,\n"
                                                   "    \"b\": null\n"
                                                   "  },\n"
                                                   "  \"mid\": [\n"
                                                   "    3,\n"
                                                   "    \"x\"\n"
                                                   "  ]\n"
                                                   "}");
    // Empty containers stay on one line even in pretty mode.
    Json empty = read(R"({"o":{},"a":[]})");
    EXPECT_EQ(write(empty.get(), Q_JSON_WRITE_PRETTY), "{\n  \"o\": {},\n  \"a\": []\n}");
}

TEST(Json, RepeatedMemberKeepsFirstPlaceAndLastValue) {
    Json j = read(R"({"a":1,"b":2,"a":{"deep":3}})");
    ASSERT_TRUE(j);
    EXPECT_EQ(write(j.get()), R"({"a":{"deep":3},"b":2})");
    // The replacing value must be linked to its new place: the parent of "deep" is the very node
    // that a lookup of "a" returns.
    EXPECT_EQ(Q_json_parent(Q_json_get(Q_json_get(j.get(), "a"), "deep")), Q_json_get(j.get(), "a"));
}

TEST(Json, ValuesKeepTheSendersText) {
    struct Case {
        const char *value;
        Q_json_type_t type;
        const char *text;
    } cases[] = {
        {"1.50", Q_JSON_NUMBER, "1.50"},
        {"true", Q_JSON_BOOL, "true"},
        {"false", Q_JSON_BOOL, "false"},
        {"10000000000000000000", Q_JSON_NUMBER, "10000000000000000000"},
        {"123456789012345678901234567890", Q_JSON_NUMBER, "123456789012345678901234567890"},
        {"-7", Q_JSON_NUMBER, "-7"},
        {"2.5E-3", Q_JSON_NUMBER, "2.5E-3"},
        {"\"10.00\"", Q_JSON_STRING, "10.00"},
        {"\"a\\u00e9\\ud83d\\ude00\"", Q_JSON_STRING, "a\xC3\xA9\xF0\x9F\x98\x80"},
        {"null", Q_JSON_NULL, nullptr},
        {"{}", Q_JSON_OBJECT, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        Json j = read(std::string("{\"v\":") + c.value + "}");
        ASSERT_TRUE(j);
        Q_json_t *v = Q_json_get(j.get(), "v");
        EXPECT_EQ(Q_json_type(v), c.type);
        if (c.text == nullptr) {
            EXPECT_EQ(Q_json_text(v), nullptr);
        } else {
            EXPECT_STREQ(Q_json_text(v), c.text);
        }
        // Numbers and booleans must also be written back in the same spelling, so 2.5E-3 does not
        // turn into 0.0025.
        if (c.type == Q_JSON_NUMBER || c.type == Q_JSON_BOOL) {
            EXPECT_EQ(write(j.get()), std::string("{\"v\":") + c.value + "}");
        }
    }
    Json nul = read(R"(["a\u0000b"])");
    ASSERT_TRUE(nul);
    // The decoded text is 'a', a zero byte and 'b'. `strlen` would stop at 1, so callers need the
    // stored length.
    EXPECT_EQ(Q_json_text_len(Q_json_at(nul.get(), 0)), 3u);
}

TEST(Json, ErrorsCarryLineAndPosition) {
    // Lines and positions count from 1, and the position restarts on each line. Input that ends
    // too early is reported one past its last byte: five bytes give position 6. In the last case
    // the outer object uses one level, so the 512th bracket after the four bytes of "d": is one
    // too many, at 4 + 512; the brackets inside the string do not count.
    struct Case {
        std::string text;
        size_t line;
        size_t pos;
        const char *contains;
    } cases[] = {
        {R"({"a":)", 1, 6, "unexpected end of input"},
        {"{\"a\": 1,\n  \"b\": }", 2, 8, "syntax error"},
        {"[1, 2] x", 1, 8, "syntax error"},
        {"", 1, 1, "unexpected end of input"},
        {"{\n\"a\": \"\xFF\"}", 2, 7, "UTF-8"},
        {"[1, // note\n 2]", 1, 5, "syntax error"},
        {std::string(100000, '['), 1, Q_JSON_MAX_DEPTH + 1, "nesting deeper than 512 levels"},
        {"{\"k\":\"[[[[\",\n\"d\":" + std::string(600, '['), 2, Q_JSON_MAX_DEPTH + 4, "nesting deeper"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Err e;
        EXPECT_FALSE(read(c.text, 0, &e));
        EXPECT_EQ(e.line, c.line);
        EXPECT_EQ(e.pos, c.pos);
        EXPECT_NE(std::string(e.text).find(c.contains), std::string::npos) << e.text;
        EXPECT_EQ(std::string(e.text).find("json.exception"), std::string::npos) << e.text;
    }
    // Truncating a document anywhere never reads and never crashes.
    std::string doc = R"({"a":[1,2.5,{"b":"x\"y"}],"c":true})";
    // Stops before the full length, since the whole document is valid. Each shorter prefix is
    // invalid because the outer object closes only with the last byte; a bare number would not
    // work here, as a prefix of it can be valid.
    for (size_t n = 0; n < doc.size(); ++n) {
        Err e;
        EXPECT_FALSE(read(doc.substr(0, n), 0, &e)) << n;
        EXPECT_GE(e.line, 1u);
    }
    // Exactly the limit is fine.
    std::string deep = std::string(Q_JSON_MAX_DEPTH, '[') + std::string(Q_JSON_MAX_DEPTH, ']');
    EXPECT_TRUE(read(deep));
}

TEST(Json, ReaderFlags) {
    EXPECT_TRUE(read("[1, // note\n 2 /* more */]", Q_JSON_READ_COMMENTS));
    // The lone byte E9 is not valid UTF-8. With the flag it is replaced by U+FFFD, the bytes EF BF
    // BD, instead of failing the read.
    Json fixed = read("{\"name\":\"Caf\xE9\"}", Q_JSON_READ_FIX_UTF8);
    ASSERT_TRUE(fixed);
    EXPECT_STREQ(Q_json_get_text(fixed.get(), "name"), "Caf\xEF\xBF\xBD");
}

TEST(Json, WriterOutputIsValidJsonForTrickyText) {
    TempDir dir;
    // The space after \xFF is needed: without it the compiler would take the 'e' of "end" as
    // another hex digit.
    std::string tricky = "<&'\"\\ ctl:\x01\x1F\x7F tab\t nl\n 4-byte:\xF0\x9F\x98\x80 bad:\xFF end";
    Json obj(Q_json_node_create(Q_JSON_OBJECT));
    ASSERT_TRUE(Q_json_set_str(obj.get(), tricky.c_str(), tricky.c_str()));
    ASSERT_TRUE(Q_json_set(obj.get(), "n", Q_json_create_double(0.1)));
    for (unsigned flags : {0u, Q_JSON_WRITE_PRETTY}) {
        std::string path = dir.file("out" + std::to_string(flags) + ".json");
        ASSERT_TRUE(Q_json_write_file(obj.get(), path.c_str(), flags));
        // Python decodes the file and writes the member name, the value and
        // the number back as raw UTF-8.
        std::string out =
            run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\"));"
                "k=list(d)[0]; sys.stdout.buffer.write((k+\"|\"+d[k]+\"|\"+repr(d[\"n\"])).encode())' " +
                path);
        // Differs from `tricky` only in the bad byte, which comes out as U+FFFD. The same text
        // serves as member name and value, so both must be escaped alike.
        std::string expect =
            "<&'\"\\ ctl:\x01\x1F\x7F tab\t nl\n 4-byte:\xF0\x9F\x98\x80 bad:\xEF\xBF\xBD end";
        EXPECT_EQ(out, expect + "|" + expect + "|0.1");
    }
}

TEST(Json, QuotedTextIntoABufferOfFixedSize) {
    std::string text = "a\"\x01\xFF";
    std::string want = "\"a\\\"\\u0001\xEF\xBF\xBD\"";
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(Q_json_quote_into(text.data(), text.size(), buf, sizeof buf), want.size());
    EXPECT_EQ(std::string(buf, want.size()), want);
    // Too small: the length is told and nothing is written past the buffer.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(Q_json_quote_into(text.data(), text.size(), buf, 4), want.size());
    EXPECT_EQ(std::string(buf + 4, 8), std::string(8, '#'));
    // A null buffer of size 0 only measures; empty text still needs its two quotes.
    EXPECT_EQ(Q_json_quote_into(nullptr, 0, nullptr, 0), 2u);
    // The bound the header gives holds for the widest escapes.
    std::string worst(10, '\x01');
    // Each control byte grows to six characters, so ten of them need 10 * 6 + 2 = 62.
    EXPECT_EQ(Q_json_quote_into(worst.data(), worst.size(), nullptr, 0), worst.size() * 6 + 2);
}

TEST(Json, BuildReplaceAndTakeFromParent) {
    Json root(Q_json_node_create(Q_JSON_OBJECT));
    ASSERT_TRUE(Q_json_set_str(root.get(), "a", "1"));
    ASSERT_TRUE(Q_json_set_int(root.get(), "b", -5));
    // Held as a plain pointer because `root` owns the array once it is set below.
    Q_json_t *items = Q_json_node_create(Q_JSON_ARRAY);
    Q_json_t *kept = items; // stays valid while siblings come and go
    ASSERT_TRUE(Q_json_set(root.get(), "items", items));
    ASSERT_TRUE(Q_json_append_str(items, "x"));
    ASSERT_TRUE(Q_json_set_bool(root.get(), "a", true)); // replaced in place
    // Adds enough members to make the object's storage grow, after which `items` must still be at
    // the same address.
    for (int i = 0; i < 100; ++i) {
        Q_json_set_int(root.get(), ("k" + std::to_string(i)).c_str(), i);
    }
    EXPECT_EQ(Q_json_get(root.get(), "items"), kept);
    EXPECT_TRUE(Q_json_remove(root.get(), "k5"));
    EXPECT_FALSE(Q_json_remove(root.get(), "k5"));
    // The first 38 characters end just after "k0":0, and so cover the order of the early members
    // without spelling out the rest. "a" is still first although its value changed from a string
    // to a boolean.
    EXPECT_EQ(write(root.get()).substr(0, 38), R"({"a":true,"b":-5,"items":["x"],"k0":0,)");

    // A node may not be put inside itself.
    EXPECT_FALSE(Q_json_append(items, root.get()));
    EXPECT_FALSE(Q_json_set(items, "x", Q_json_create_str("y"))); // not an object: value freed
    // JSON allows neither a leading zero nor a decimal point without digits after it.
    EXPECT_EQ(Q_json_create_number("01"), nullptr);
    EXPECT_EQ(Q_json_create_number("1."), nullptr);

    // Detach one member, free the rest, keep using the member.
    Json doc = read(R"({"customer":{"bill_name":"Ann"},"items":[{"sku":"1"}],"policy":"none"})");
    ASSERT_TRUE(doc);
    // Detaching passes ownership to `customer`, which then has no parent and no key. Its text is
    // read only after `doc` is freed, to show that it does not depend on the old tree.
    Json customer(Q_json_take_from_parent(Q_json_get(doc.get(), "customer")));
    EXPECT_EQ(Q_json_parent(customer.get()), nullptr);
    EXPECT_EQ(Q_json_key(customer.get()), nullptr);
    doc.reset();
    EXPECT_STREQ(Q_json_get_text(customer.get(), "bill_name"), "Ann");
    EXPECT_EQ(Q_json_get_nocase(customer.get(), "BILL_NAME"), Q_json_get(customer.get(), "bill_name"));

    // Destroying a held node takes it out of its parent.
    Json arr = read("[1,2,3]");
    // Without the unlinking, `arr` would keep a dangling pointer and free the node again.
    Q_json_destroy(Q_json_at(arr.get(), 1));
    EXPECT_EQ(write(arr.get()), "[1,3]");
}

TEST(Json, Files) {
    TempDir dir;
    std::string path = dir.file("profile.json");
    Json j = read(R"({"status":"passed","comments":"","timestamp":1700000000})");
    ASSERT_TRUE(Q_json_write_file(j.get(), path.c_str(), Q_JSON_WRITE_PRETTY));
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // The file ends with a newline, which the string from `Q_json_write` does not have.
    EXPECT_EQ(ss.str(),
              "{\n  \"status\": \"passed\",\n  \"comments\": \"\",\n  \"timestamp\": 1700000000\n}\n");

    char err[256];
    size_t line = 9, pos = 9;
    // The second argument is the size limit in bytes. Zero lets this file through, while the limit
    // of 10 below rejects it.
    Json back(Q_json_read_file(path.c_str(), 0, 0, err, sizeof err, &line, &pos));
    ASSERT_TRUE(back) << err;
    EXPECT_EQ(write(back.get()), write(j.get()));

    EXPECT_EQ(Q_json_read_file(path.c_str(), 10, 0, err, sizeof err, &line, &pos), nullptr);
    EXPECT_NE(std::string(err).find("larger than 10"), std::string::npos) << err;
    EXPECT_EQ(Q_json_read_file(dir.file("missing").c_str(), 0, 0, err, sizeof err, nullptr, nullptr),
              nullptr);
    EXPECT_NE(std::string(err).find("cannot open"), std::string::npos) << err;
    // Missing parent directories are not created; the write reports failure.
    EXPECT_FALSE(Q_json_write_file(j.get(), dir.file("no/such/dir.json").c_str(), 0));
}

// A JSON file is written 0644 (0600 when private) and replaces a symbolic link itself,
// unlike Q_fs_file_write_bytes, which keeps the old mode and follows links.
TEST(Json, WriteFileModeAndLinks) {
    TempDir dir;
    std::string path = dir.file("state.json");
    std::string other = dir.file("other.json");
    Json j = read(R"({"a":1})");
    ASSERT_TRUE(Q_json_write_file(j.get(), path.c_str(), 0));
    // Gives the link's target a mode other than 0644, so that the result below cannot have been
    // copied from it.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(symlink(path.c_str(), other.c_str()), 0);
    ASSERT_TRUE(Q_json_write_file(j.get(), other.c_str(), 0));
    struct stat st {};
    // `lstat` looks at the name itself. `stat` would follow a link that was still there and report
    // a regular file.
    ASSERT_EQ(lstat(other.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // This mask would cut 0644 down to 0600, so the mode has to be set regardless of it. The umask
    // belongs to the whole process and is restored before the assertion, which may leave the test
    // early.
    mode_t old = umask(077);
    bool ok = Q_json_write_file(j.get(), path.c_str(), 0);
    umask(old);
    ASSERT_TRUE(ok);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A file of secrets is its owner's alone, whatever the umask and the
    // old file's mode, and stays so when written again without the flag.
    old = umask(0);
    ok = Q_json_write_file(j.get(), path.c_str(), Q_JSON_WRITE_PRETTY | Q_JSON_WRITE_PRIVATE);
    umask(old);
    ASSERT_TRUE(ok);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\n  \"a\": 1\n}\n");
}

TEST(Json, TableOfRows) {
    Q_table_t *t = Q_table_create();
    size_t r0 = Q_table_add_row(t);
    Q_table_set(t, r0, "ttid", "17");
    Q_table_set(t, r0, "amount", "1.50");
    Q_table_set(t, r0, "name", "O'Brien \"Jr\"");
    size_t r1 = Q_table_add_row(t);
    Q_table_set(t, r1, "ttid", "18");
    // A cell that was never set is left out of its row's object, while an empty one is written as
    // "". Cell values come out as strings, even those that look like numbers.
    Q_table_set(t, r1, "name", ""); // amount never set
    char *text = Q_table_write_json(t, 0);
    EXPECT_STREQ(text, R"([{"ttid":"17","amount":"1.50","name":"O'Brien \"Jr\""},{"ttid":"18","name":""}])");
    Q_free(text);
    Json node(Q_table_to_json(t));
    EXPECT_EQ(Q_json_count(node.get()), 2u);
    Q_table_destroy(t);
    // A table without rows gives an empty array, which keeps it distinct from a null table, for
    // which the result is null.
    Q_table_t *empty = Q_table_create();
    text = Q_table_write_json(empty, 0);
    EXPECT_STREQ(text, "[]");
    Q_free(text);
    Q_table_destroy(empty);
    EXPECT_EQ(Q_table_write_json(nullptr, 0), nullptr);
}

} // namespace
