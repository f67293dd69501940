/*
 * Checks an INI library that keeps a file's layout while its keys change, through its C interface.
 * The usual path is text through parse, a change by a name of the form section/key, and text again
 * through write, often with a second parse to see that the value survived. Settings decide how
 * duplicates, quotes and comments are treated, and a document written without settings still
 * follows the quoting it was created with. The last tests merge three documents: the program's
 * version, the disk copy and their common base.
 */
#include "corlane_test_util.h"

#include <corlane/dict.h>
#include <corlane/fs.h>
#include <corlane/ini.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
using corlane_test::TempDir;

// The deleters tie library objects to unique_ptr, so they are also freed when a failed ASSERT
// leaves a test early.
struct IniDel {
    void operator()(Q_ini_t *i) const { Q_ini_destroy(i); }
};
struct SetDel {
    void operator()(Q_ini_settings_t *s) const { Q_ini_settings_destroy(s); }
};
using Ini = std::unique_ptr<Q_ini_t, IniDel>;
using Settings = std::unique_ptr<Q_ini_settings_t, SetDel>;

// For text that is expected to be valid. ASSERT macros need a function returning void, so a
// failure is only recorded here and null is returned; a caller has to check for that before
// relying on the document.
Ini parse(const std::string &text, const Q_ini_settings_t *s = nullptr) {
    char err[256] = "";
    Ini ini(Q_ini_read_str(s, text.c_str(), text.size(), err, sizeof err));
    EXPECT_NE(ini, nullptr) << err << "\n--- input ---\n" << text;
    return ini;
}

std::string write(const Q_ini_t *ini, const Q_ini_settings_t *s = nullptr) {
    char err[256] = "";
    char *out = Q_ini_write_str(s, ini, err, sizeof err);
    EXPECT_NE(out, nullptr) << err;
    std::string r = out == nullptr ? "" : out;
    Q_free(out);
    return r;
}

// A missing key and a key with an empty value must be told apart, so null becomes <absent> while
// an empty value stays empty.
std::string get(const Q_ini_t *ini, const char *name) {
    const char *v = Q_ini_get(ini, name);
    return v == nullptr ? "<absent>" : v;
}

// Quote character, limits and multi mode stay as Q_ini_settings_create left them; a test that
// needs others sets them on the result.
Settings settings(int dup, unsigned options = 0) {
    Settings s(Q_ini_settings_create());
    Q_ini_settings_set_dup_mode(s.get(), dup);
    Q_ini_settings_set_options(s.get(), options);
    return s;
}

TEST(Ini, ValuesAreReadWithQuotesAndBlanks) {
    // With default settings a ; or # in an unquoted value belongs to it, yet a comment may follow
    // a closing quote. Only the first = separates key from value, so k = a = b gives a = b.
    struct Case {
        const char *line;
        const char *value;
    } cases[] = {
        {"k = plain value  ", "plain value"},
        {"k=\"  padded  \"", "  padded  "},
        {"k = \"say \"\"hi\"\"\"", "say \"hi\""},
        {"k = \"\"", ""},
        {"k =", ""},
        {"k = a;b # not a comment", "a;b # not a comment"},
        {"k = \"x\" ; a comment after quotes", "x"},
        {"k = say \"hi\"", "say \"hi\""},
        {"k = a = b", "a = b"},
        {"k\t=\tv\r", "v"},
    };
    for (const auto &c : cases) {
        // The added LF completes a CR LF line end in the last case, which is why its value is v
        // without a CR.
        Ini ini = parse(std::string("[s]\n") + c.line + "\n");
        ASSERT_NE(ini, nullptr);
        EXPECT_EQ(get(ini.get(), "s/k"), c.value) << c.line;
    }
}

TEST(Ini, QuotedValueMaySpanLines) {
    // The CR LF inside the quotes is part of the value and kept byte for byte, while the others
    // end lines. An unchanged document has to be written back identically.
    Ini ini = parse("[s]\r\nk = \"one\r\ntwo\"\r\nafter = 1\r\n");
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(get(ini.get(), "s/k"), "one\r\ntwo");
    EXPECT_EQ(get(ini.get(), "s/after"), "1");
    EXPECT_EQ(write(ini.get()), "[s]\r\nk = \"one\r\ntwo\"\r\nafter = 1\r\n");
}

TEST(Ini, DifficultValuesRoundTrip) {
    // Written bare, several of these would come back changed: blanks at the ends would be trimmed,
    // a line feed would end the value and, with inline comments on, a text such as x # y could
    // lose its tail.
    const char *values[] = {"say \"hi\"",   "\"quoted\"", "  lead", "trail ",      "a;b", "x # y",
                            "line1\nline2", "",           "\"",     "back\\slash", "=",   "[not a section]"};
    for (char esc : {'"', '\\'}) {
        Settings s(Q_ini_settings_create());
        Q_ini_settings_set_quote(s.get(), '"', esc);
        Q_ini_settings_set_options(s.get(), Q_INI_OPT_INLINE_COMMENTS);
        Ini ini(Q_ini_create(s.get()));
        for (size_t i = 0; i < std::size(values); ++i) {
            ASSERT_TRUE(Q_ini_set(ini.get(), ("s/k" + std::to_string(i)).c_str(), values[i]));
        }
        // No settings are passed, so the writer has to use the escape character the document was
        // created with; parse gets s and expects exactly that one.
        std::string text = write(ini.get());
        Ini back = parse(text, s.get());
        ASSERT_NE(back, nullptr);
        for (size_t i = 0; i < std::size(values); ++i) {
            EXPECT_EQ(get(back.get(), ("s/k" + std::to_string(i)).c_str()), values[i])
                << "escape " << esc << "\n"
                << text;
        }
    }
}

TEST(Ini, CarriageReturnsInKeysAndValuesSurviveASave) {
    // Found by the fuzzer: the file's last line has no line end and its value
    // ends in CR; a save that appends after it must not turn that CR into
    // part of a CR LF line end.
    Settings s = settings(Q_INI_DUP_LAST, Q_INI_OPT_GLOBAL_KEYS);
    const std::string text = "[a]\nk\rx=v\r";
    Ini ini = parse(text, s.get());
    ASSERT_NE(ini, nullptr);
    ASSERT_EQ(get(ini.get(), "a/k\rx"), "v\r");
    EXPECT_FALSE(Q_ini_set(ini.get(), "a/k\rx", "other")) << "a key with CR cannot be named on writing";
    // The new section forces the writer to end the old last line. A bare LF after v and CR would
    // make a CR LF line end, and the value would read back as plain v.
    ASSERT_TRUE(Q_ini_set(ini.get(), "b/new", "with\rcr\r"));
    std::string out = write(ini.get(), s.get());
    Ini back = parse(out, s.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(get(back.get(), "a/k\rx"), "v\r") << out;
    EXPECT_EQ(get(back.get(), "b/new"), "with\rcr\r") << out;

    // Without a quote character a value holding CR cannot be written exactly:
    // the write is refused rather than change it.
    Settings plain(Q_ini_settings_create());
    // A NUL quote character turns quoting off. The set below still succeeds; the refusal comes on
    // writing, with the key named in the error.
    Q_ini_settings_set_quote(plain.get(), '\0', '\0');
    Ini p(Q_ini_create(plain.get()));
    ASSERT_TRUE(Q_ini_set(p.get(), "s/k", "a\r"));
    char err[256] = "";
    char *refused = Q_ini_write_str(plain.get(), p.get(), err, sizeof err);
    EXPECT_EQ(refused, nullptr);
    Q_free(refused);
    EXPECT_NE(std::string(err).find("s/k"), std::string::npos) << err;
}

TEST(Ini, DoubledQuoteIsWrittenAsSuch) {
    Ini ini(Q_ini_create(nullptr));
    ASSERT_TRUE(Q_ini_set(ini.get(), "s/k", "say \"hi\""));
    // A new key is written without blanks around =. The value is quoted and its inner quotes
    // doubled, although the bare text would read back the same.
    EXPECT_EQ(write(ini.get()), "[s]\nk=\"say \"\"hi\"\"\"\n");
}

TEST(Ini, MalformedInputGivesLineNumberedErrors) {
    Settings strict = settings(Q_INI_DUP_ERROR);
    Q_ini_settings_set_limits(strict.get(), 64, 16);
    struct Case {
        std::string text;
        const char *message;
    } cases[] = {
        {"[sec\nk=v\n", "line 1: section header without ']'"},
        {"[ ]\n", "line 1: empty section name"},
        {"[a/b]\n", "line 1: section name 'a/b' holds '/'"},
        {"[a] trailing\n", "line 1: unexpected text after section header"},
        {"[a]\njust words\n", "line 2: expected 'key = value', a [section] or a comment, found 'just words'"},
        {"[a]\n = v\n", "line 2: missing key name before '='"},
        {"k = v\n", "line 1: key 'k' before any [section]"},
        {"[a]\nk = \"open\nstill open\n", "line 3: unterminated quoted value (opened on line 2)"},
        {"[a]\nk = \"x\" y\n", "line 2: unexpected text after closing quote"},
        {std::string("[a]\nk = v\0w\n", 12), "line 2: holds a NUL byte"},
        {"[a]\nk = 0123456789abcdef\n", "line 2: longer than 16 bytes"},
        {std::string(65, ';'), "input is larger than 64 bytes"},
        {"[a]\nk=1\n[b]\n[a]\nk=2\n", "line 5: duplicate key 'a/k' (first on line 2)"},
    };
    for (const auto &c : cases) {
        char err[256] = "";
        Ini ini(Q_ini_read_str(strict.get(), c.text.data(), c.text.size(), err, sizeof err));
        EXPECT_EQ(ini, nullptr) << c.text;
        EXPECT_STREQ(err, c.message) << c.text;
    }
}

TEST(Ini, ReadFileErrorsNameTheFile) {
    TempDir dir;
    std::string p = dir.file("bad.ini");
    ASSERT_EQ(Q_fs_file_write_bytes(p.c_str(), "[a]\nnope\n", 9, nullptr, 0), Q_FS_OK);
    char err[256] = "";
    EXPECT_EQ(Q_ini_read_file(nullptr, p.c_str(), err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err),
              p + ": line 2: expected 'key = value', a [section] or a comment, found 'nope'");
    EXPECT_EQ(Q_ini_read_file(nullptr, dir.file("missing.ini").c_str(), err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("missing.ini"), std::string::npos) << err;
}

const char *kLayout = "\xEF\xBB\xBF; settings of the test\n"
                      "[main]\n"
                      "  host   =  example.org   ; the server\n"
                      "port=9000\n"
                      "\n"
                      "# keep me\n"
                      "[other]\n"
                      "name = \"  x  \" ; quoted\n"
                      "gone = 1\n"
                      "# trailing comment of other\n";

TEST(Ini, WritingKeepsLayoutAndChangesOnlyTouchedLines) {
    Settings s = settings(Q_INI_DUP_LAST, Q_INI_OPT_INLINE_COMMENTS);
    Ini ini = parse(kLayout, s.get());
    ASSERT_NE(ini, nullptr);
    // Before any change the output must equal the input, byte order mark included, so a difference
    // in the later comparison comes from the calls in between.
    EXPECT_EQ(write(ini.get()), kLayout);
    EXPECT_EQ(get(ini.get(), "main/host"), "example.org");

    ASSERT_TRUE(Q_ini_set(ini.get(), "main/host", "new.example.org"));
    // The new key goes right below the last key of [main], above the empty line and the comment,
    // so that comment stays next to [other]. A new section, as for fresh/key, goes to the end
    // after an empty line.
    ASSERT_TRUE(Q_ini_set(ini.get(), "main/added", "yes"));
    ASSERT_TRUE(Q_ini_set(ini.get(), "other/name", " y "));
    ASSERT_TRUE(Q_ini_remove(ini.get(), "other/gone"));
    EXPECT_FALSE(Q_ini_remove(ini.get(), "other/gone"));
    ASSERT_TRUE(Q_ini_set(ini.get(), "fresh/key", "v"));
    EXPECT_EQ(write(ini.get()), "\xEF\xBB\xBF; settings of the test\n"
                                "[main]\n"
                                "  host   =  new.example.org   ; the server\n"
                                "port=9000\n"
                                "added=yes\n"
                                "\n"
                                "# keep me\n"
                                "[other]\n"
                                "name = \" y \" ; quoted\n"
                                "# trailing comment of other\n"
                                "\n"
                                "[fresh]\n"
                                "key=v\n");
}

TEST(Ini, ChangedValueKeepsItsComment) {
    // Without the inline option, k = y ; note would read as the value y ; note, so the quotes have
    // to stay even though y alone needs none. Where no blank stood before the comment, one is
    // added.
    struct Case {
        unsigned options;
        const char *line;
        const char *written; // after setting the value to y
    } cases[] = {
        {0, "k = \"x\" ; note", "k = \"y\" ; note"}, // the comment needs the quotes
        {0, "k = \"x\";note", "k = \"y\" ;note"},
        {Q_INI_OPT_INLINE_COMMENTS, "k = x ; note", "k = y ; note"},
        {Q_INI_OPT_INLINE_COMMENTS, "k = ;note", "k = y ;note"}, // was empty
    };
    for (const auto &c : cases) {
        Settings s = settings(Q_INI_DUP_LAST, c.options);
        Ini ini = parse(std::string("[s]\n") + c.line + "\n", s.get());
        ASSERT_NE(ini, nullptr);
        ASSERT_TRUE(Q_ini_set(ini.get(), "s/k", "y"));
        std::string out = write(ini.get());
        EXPECT_EQ(out, std::string("[s]\n") + c.written + "\n") << c.line;
        EXPECT_EQ(get(parse(out, s.get()).get(), "s/k"), "y") << c.line;
    }
}

TEST(Ini, DuplicateKeyModes) {
    const char *text = "[a]\nk = 1\nk = 2\n";
    // Setting k changes the line whose value the mode reports: the first for FIRST, the second for
    // LAST. Under ALL both lines count, so setting a single value leaves a single line.
    struct Case {
        int mode;
        const char *value;
        size_t count;
        const char *after_set; // file after setting k to 3
    } cases[] = {
        {Q_INI_DUP_FIRST, "1", 1, "[a]\nk = 3\nk = 2\n"},
        {Q_INI_DUP_LAST, "2", 1, "[a]\nk = 1\nk = 3\n"},
        {Q_INI_DUP_ALL, "1", 2, "[a]\nk = 3\n"},
    };
    for (const auto &c : cases) {
        Settings s = settings(c.mode);
        Ini ini = parse(text, s.get());
        ASSERT_NE(ini, nullptr);
        EXPECT_EQ(get(ini.get(), "a/k"), c.value) << c.mode;
        EXPECT_EQ(Q_ini_count(ini.get(), "a/k"), c.count) << c.mode;

        // The set works on a copy because the removal below needs the original with both its k
        // lines.
        Ini copy(Q_ini_duplicate(ini.get()));
        ASSERT_TRUE(Q_ini_set(copy.get(), "a/k", "3"));
        std::string out = write(copy.get());
        EXPECT_EQ(out, c.after_set) << c.mode;
        Ini back = parse(out, s.get());
        EXPECT_EQ(get(back.get(), "a/k"), "3") << c.mode;

        // Removing drops every line of the key, so it does not come back.
        ASSERT_TRUE(Q_ini_remove(ini.get(), "a/k"));
        EXPECT_EQ(write(ini.get()), "[a]\n") << c.mode;
    }
}

TEST(Ini, MultiValuedKeysOnWriting) {
    Settings s = settings(Q_INI_DUP_ALL);
    // x = y between the two k lines shows where values end up: LINES puts k=3 below the last k,
    // JOIN gathers 1,2,3 on the first k line, and FIRST keeps only the 1.
    Ini ini = parse("[a]\nk = 1\nx = y\nk = 2\n", s.get());
    ASSERT_NE(ini, nullptr);
    ASSERT_TRUE(Q_ini_add(ini.get(), "a/k", "3"));
    // Positions count from 0, so the third value is at 2, and 3 is past the end and gives null.
    EXPECT_STREQ(Q_ini_get_at(ini.get(), "a/k", 2), "3");
    EXPECT_EQ(Q_ini_get_at(ini.get(), "a/k", 3), nullptr);
    struct Case {
        int mode;
        const char *text;
    } cases[] = {
        {Q_INI_MULTI_LINES, "[a]\nk = 1\nx = y\nk = 2\nk=3\n"},
        {Q_INI_MULTI_JOIN, "[a]\nk = 1,2,3\nx = y\n"},
        {Q_INI_MULTI_FIRST, "[a]\nk = 1\nx = y\n"},
    };
    for (const auto &c : cases) {
        Settings w = settings(Q_INI_DUP_ALL);
        Q_ini_settings_set_multi_mode(w.get(), c.mode);
        // The multi mode comes from the settings given to the write. Writing leaves the document
        // as it was, so the three rows can share one.
        EXPECT_EQ(write(ini.get(), w.get()), c.text) << c.mode;
    }
}

TEST(Ini, NamesWithoutCaseAndGlobalKeys) {
    Settings s = settings(Q_INI_DUP_LAST, Q_INI_OPT_NOCASE | Q_INI_OPT_GLOBAL_KEYS);
    Ini ini = parse("top = 1\n[Payment_Server]\nHost = h\n", s.get());
    ASSERT_NE(ini, nullptr);
    EXPECT_EQ(get(ini.get(), "top"), "1");
    EXPECT_EQ(get(ini.get(), "/top"), "1");
    EXPECT_EQ(get(ini.get(), "payment_server/host"), "h");
    ASSERT_TRUE(Q_ini_set(ini.get(), "PAYMENT_SERVER/HOST", "h2"));
    ASSERT_TRUE(Q_ini_set(ini.get(), "second", "2"));
    // Lookups ignore case, but the lines keep the file's spelling. The new global key has to go
    // above the first section header, since below it the key would belong to that section.
    EXPECT_EQ(write(ini.get()), "top = 1\nsecond=2\n[Payment_Server]\nHost = h2\n");

    // Case-sensitive records treat other spellings as other keys.
    Ini exact = parse("[A]\nk = 1\n");
    EXPECT_FALSE(Q_ini_has(exact.get(), "a/k"));
    EXPECT_FALSE(Q_ini_set(exact.get(), "global", "x")); // no keys outside sections
}

TEST(Ini, SetRefusesNamesThatCannotBeWritten) {
    Ini ini(Q_ini_create(nullptr));
    // Written out, such names would be read as something else: blanks at the edges are trimmed, =
    // ends the key early, and a leading [, ; or # makes the line a header or a comment. The last
    // one, k, has no section while global keys are off.
    for (const char *bad :
         {"", "s/", "s/ k", "s/k ", " s/k", "s]/k", "s/k=v", "s/[k", "s/;k", "s/#k", "s/k\nx", "k"}) {
        EXPECT_FALSE(Q_ini_set(ini.get(), bad, "v")) << bad;
    }
    // Only the first slash separates section from key; the later ones belong to the key.
    EXPECT_TRUE(Q_ini_set(ini.get(), "s/k/with/slashes", "v"));
    EXPECT_EQ(get(ini.get(), "s/k/with/slashes"), "v");
    EXPECT_EQ(write(ini.get()), "[s]\nk/with/slashes=v\n");
}

TEST(Ini, ListByPrefixAndRemoveSection) {
    Settings s = settings(Q_INI_DUP_LAST, Q_INI_OPT_NOCASE);
    Ini ini = parse("[old]\nb = 2\na = 1\n; about old\n[oldish]\nc = 3\n[new]\nd = 4\n", s.get());
    ASSERT_NE(ini, nullptr);
    // The slash in the prefix keeps [oldish] out. Entries come in file order, b before a, and in
    // the file's spelling. The caller owns the dictionary and destroys it.
    Q_hash_dict_t *d = Q_ini_list(ini.get(), "OLD/");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(Q_hash_dict_count(d), 2u);
    EXPECT_STREQ(Q_hash_dict_key_at(d, 0), "old/b");
    EXPECT_STREQ(Q_hash_dict_value_at(d, 0), "2");
    EXPECT_STREQ(Q_hash_dict_key_at(d, 1), "old/a");
    Q_hash_dict_destroy(d);
    d = Q_ini_list(ini.get(), nullptr);
    EXPECT_EQ(Q_hash_dict_count(d), 4u);
    Q_hash_dict_destroy(d);

    EXPECT_TRUE(Q_ini_section_has(ini.get(), "OLD"));
    EXPECT_TRUE(Q_ini_section_remove(ini.get(), "old"));
    EXPECT_FALSE(Q_ini_section_has(ini.get(), "old"));
    EXPECT_FALSE(Q_ini_has(ini.get(), "old/a"));
    // The comment inside [old] goes with its section, while [oldish] stays because section names
    // are matched whole.
    EXPECT_EQ(write(ini.get()), "[oldish]\nc = 3\n[new]\nd = 4\n");
}

// The settings file's save path: the program changed some keys since it read
// the file, and somebody edited the file by hand meanwhile.
TEST(Ini, MergeAppliesOwnChangesAndKeepsHandEdits) {
    Settings s = settings(Q_INI_DUP_LAST, Q_INI_OPT_NOCASE);
    const char *original = "; main settings\n"
                           "[server]\n"
                           "host = a.example\n"
                           "port = 9000\n"
                           "old = x\n"
                           "[log]\n"
                           "level = info\n";
    const char *edited = "; main settings\n"
                         "[server]\n"
                         "host = a.example\n"
                         "; port changed by hand\n"
                         "port = 9100\n"
                         "old = x\n"
                         "extra = hand\n"
                         "[log]\n"
                         "level = info\n";
    TempDir dir;
    std::string path = dir.file("app.ini");
    ASSERT_EQ(Q_fs_file_write_bytes(path.c_str(), original, std::strlen(original), nullptr, 0), Q_FS_OK);

    char err[256] = "";
    Ini base(Q_ini_read_file(s.get(), path.c_str(), err, sizeof err));
    ASSERT_NE(base, nullptr) << err;
    // The changes go into a duplicate because base must stay as it was read: the merge finds the
    // program's own changes by comparing with it.
    Ini changed(Q_ini_duplicate(base.get()));
    ASSERT_TRUE(Q_ini_set(changed.get(), "server/host", "b.example"));
    ASSERT_TRUE(Q_ini_remove(changed.get(), "server/old"));
    ASSERT_TRUE(Q_ini_set(changed.get(), "log/file", "on"));
    ASSERT_TRUE(Q_ini_set(changed.get(), "db/type", "sqlite"));

    // Overwriting the file only after base was read plays the hand edit, so disk holds port 9100
    // and extra, which neither base nor changed has.
    ASSERT_EQ(Q_fs_file_write_bytes(path.c_str(), edited, std::strlen(edited), nullptr, 0), Q_FS_OK);
    Ini disk(Q_ini_read_file(s.get(), path.c_str(), err, sizeof err));
    ASSERT_NE(disk, nullptr) << err;

    // The argument order is own version, disk copy, common base. port is equal in changed and
    // base, so 9100 from disk stands. host differs from base, so b.example wins. old is in base
    // but not in changed, so it counts as removed, while extra is in neither and is kept.
    Ini merged(Q_ini_merge(changed.get(), disk.get(), base.get()));
    ASSERT_NE(merged, nullptr);
    ASSERT_TRUE(Q_ini_write_file(s.get(), merged.get(), path.c_str(), err, sizeof err)) << err;

    char *text = nullptr;
    ASSERT_EQ(Q_fs_file_read_bytes(path.c_str(), 0, &text, nullptr, nullptr, 0), Q_FS_OK);
    EXPECT_STREQ(text, "; main settings\n"
                       "[server]\n"
                       "host = b.example\n"
                       "; port changed by hand\n"
                       "port = 9100\n"
                       "extra = hand\n"
                       "[log]\n"
                       "level = info\n"
                       "file=on\n"
                       "\n"
                       "[db]\n"
                       "type=sqlite\n");
    Q_free(text);

    // The disk copy itself is left alone.
    EXPECT_EQ(get(disk.get(), "server/host"), "a.example");
    EXPECT_EQ(get(disk.get(), "server/old"), "x");
}

TEST(Ini, MergeConflictsAndSections) {
    Settings s = settings(Q_INI_DUP_LAST);
    Ini base = parse("[a]\nk = 1\n[gone]\nx = 1\n[kept]\ny = 1\n", s.get());
    Ini disk = parse("[a]\nk = disk\n[gone]\nx = 1\n[kept]\ny = 1\nhand = 1\n", s.get());
    Ini changed(Q_ini_duplicate(base.get()));
    ASSERT_TRUE(Q_ini_set(changed.get(), "a/k", "ours"));
    ASSERT_TRUE(Q_ini_section_remove(changed.get(), "gone"));
    ASSERT_TRUE(Q_ini_section_remove(changed.get(), "kept"));
    // Removing [gone] takes out its only key and the header with it. From [kept] only y goes,
    // because hand is not in base and so was not removed by the program.
    Ini merged(Q_ini_merge(changed.get(), disk.get(), base.get()));
    ASSERT_NE(merged, nullptr);
    // Both sides changed a/k: ours wins.  [kept] still holds a hand-made key.
    EXPECT_EQ(write(merged.get()), "[a]\nk = ours\n[kept]\nhand = 1\n");

    // Nothing changed: the disk copy comes back as it is.
    Ini same(Q_ini_merge(base.get(), disk.get(), base.get()));
    // Own version and base are the same object here, so nothing counts as an own change, and k =
    // disk and hand = 1 come through.
    EXPECT_EQ(write(same.get()), write(disk.get()));
}

} // namespace
