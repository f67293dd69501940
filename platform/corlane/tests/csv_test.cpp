/*
 * Checks the CSV reader, the table's CSV writer and the conversion from CSV to table, including
 * their error texts. Reader tests flatten a parsed document with all_rows() and compare it with
 * literal rows; writer tests take the awkward cells of sample(), write them out and read them
 * back, once through Python's csv module as a second opinion. Handles sit in unique_ptr aliases,
 * so a failed assertion that leaves a test early still frees them. Cell lookups distinguish null,
 * meaning no such cell, from an empty string, meaning an empty or short cell.
 */
#include "corlane_test_util.h"

#include <corlane/csv.h>
#include <corlane/dict.h>
#include <corlane/table.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
using corlane_test::take;

using Rows = std::vector<std::vector<std::string>>;

// Lets unique_ptr release a C handle; unique_ptr skips the call when it holds null, as after a
// refused parse.
struct CsvDel {
    void operator()(Q_csv_t *c) const { Q_csv_destroy(c); }
};
struct TableDel {
    void operator()(Q_table_t *t) const { Q_table_destroy(t); }
};
using Csv = std::unique_ptr<Q_csv_t, CsvDel>;
using Table = std::unique_ptr<Q_table_t, TableDel>;

// Header (when there is one) followed by the data rows, each with its own cells.
Rows all_rows(const Q_csv_t *csv) {
    Rows r;
    // A null name for column 0 means there is no header, as with Q_CSV_NO_HEADER; the same null
    // marks the end of the names in the loop below.
    if (Q_csv_header(csv, 0) != nullptr) {
        std::vector<std::string> h;
        for (size_t c = 0; Q_csv_header(csv, c) != nullptr; ++c) {
            h.emplace_back(Q_csv_header(csv, c));
        }
        r.push_back(h);
    }
    for (size_t i = 0; i < Q_csv_num_rows(csv); ++i) {
        std::vector<std::string> row;
        // Uses the row's own cell count and not the header's, so short and long rows keep their
        // shape in the comparison.
        for (size_t c = 0; c < Q_csv_row_cells(csv, i); ++c) {
            row.emplace_back(Q_csv_cell(csv, i, c));
        }
        r.push_back(row);
    }
    return r;
}

TEST(Csv, ParsesQuotesNewlinesAndTrim) {
    // Two cases turn on where a quote stands. In "say ""hi""" with its outer quotes, each doubled
    // quote inside yields one. In a cell that begins with a blank, untrimmed, the quote is not the
    // first character and stays as text; with trim the outer blanks go, but those inside the
    // quotes remain.
    struct Case {
        const char *name;
        std::string text;
        unsigned flags;
        Rows rows;
    } cases[] = {
        {"plain", "a,b\n1,2\n", 0, {{"a", "b"}, {"1", "2"}}},
        {"no final newline, CRLF", "a,b\r\n1,2", 0, {{"a", "b"}, {"1", "2"}}},
        {"quoted delimiter and doubled quote",
         "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n",
         0,
         {{"a", "b"}, {"x,y", "say \"hi\""}}},
        {"embedded newlines kept as written",
         "a,b\n\"l1\nl2\",\"c1\r\nc2\"\n3,4\n",
         0,
         {{"a", "b"}, {"l1\nl2", "c1\r\nc2"}, {"3", "4"}}},
        {"empty cells and empty quoted cell", "a,b,c\n,\"\",\n", 0, {{"a", "b", "c"}, {"", "", ""}}},
        {"quote inside unquoted cell is text", "a\n5\"3\n", 0, {{"a"}, {"5\"3"}}},
        {"blanks kept without trim", " a , b \n \"x\" ,y\n", 0, {{" a ", " b "}, {" \"x\" ", "y"}}},
        {"blanks dropped with trim", " a , b \n \"x \" ,\ty\t\n", Q_CSV_TRIM, {{"a", "b"}, {"x ", "y"}}},
        {"empty lines skipped", "\na\n\n1\r\n\r\n2\n", 0, {{"a"}, {"1"}, {"2"}}},
        {"byte order mark", "\xEF\xBB\xBFname\nx\n", 0, {{"name"}, {"x"}}},
        {"ragged rows", "a,b\n1\n1,2,3\n", 0, {{"a", "b"}, {"1"}, {"1", "2", "3"}}},
        {"lone CR is text", "a\nx\ry\n", 0, {{"a"}, {"x\ry"}}},
        {"trailing delimiter makes an empty cell", "a,\n", Q_CSV_NO_HEADER, {{"a", ""}}},
    };
    for (const auto &c : cases) {
        char err[128] = "";
        Csv csv(Q_csv_parse(c.text.data(), c.text.size(), ',', '"', c.flags, err, sizeof err));
        // Stops the test on a refusal, because all_rows() needs a document; err then tells why.
        ASSERT_NE(csv, nullptr) << c.name << ": " << err;
        EXPECT_EQ(all_rows(csv.get()), c.rows) << c.name;
    }
}

TEST(Csv, OtherDelimiterAndQuote) {
    // A length of -1 converted to size_t makes the parser take the text as NUL-terminated.
    Csv csv(Q_csv_parse("k;v\n'a;b';'it''s'\n", static_cast<size_t>(-1), ';', '\'', 0, nullptr, 0));
    ASSERT_NE(csv, nullptr);
    EXPECT_EQ(all_rows(csv.get()), (Rows{{"k", "v"}, {"a;b", "it's"}}));
    // A quote character of 0 turns quoting off, so the double quotes belong to the cell.
    Csv noquote(Q_csv_parse("k\n\"a\"\n", static_cast<size_t>(-1), ',', 0, 0, nullptr, 0));
    EXPECT_STREQ(Q_csv_cell(noquote.get(), 0, 0), "\"a\"");
}

TEST(Csv, MalformedInputGivesLineNumberedErrors) {
    struct Case {
        // A std::string and not a char pointer, since one case holds a NUL in its six bytes and
        // would otherwise be cut short at "b".
        std::string text;
        char delim;
        const char *message;
    } cases[] = {
        {"a,b\n1,\"open\nstill\n", ',', "line 4: quoted cell not closed (opened on line 2)"},
        {"a\n\"x\"y\n", ',', "line 2: unexpected text after closing quote"},
        {"a\n\"x\" \n", ',', "line 2: unexpected text after closing quote"}, // blanks only allowed with trim
        {std::string("a\nb\0c\n", 6), ',', "line 2: holds a NUL byte"},
        {"a\n", '"', "invalid delimiter"},
        {"a\n", '\n', "invalid delimiter"},
    };
    for (const auto &c : cases) {
        char err[128] = "";
        EXPECT_EQ(Q_csv_parse(c.text.data(), c.text.size(), c.delim, '"', 0, err, sizeof err), nullptr)
            << c.text;
        EXPECT_STREQ(err, c.message) << c.text;
    }
}

TEST(Csv, CellsByNameAndNumber) {
    const char *text = "Name,action,amount\nt1,sale\nt2,refund,1.00,extra\n";
    Csv csv(Q_csv_parse(text, static_cast<size_t>(-1), ',', '"', Q_CSV_TRIM, nullptr, 0));
    ASSERT_NE(csv, nullptr);
    EXPECT_EQ(Q_csv_num_rows(csv.get()), 2u);
    // The header sets the column count; the second row's fourth cell does not raise it.
    EXPECT_EQ(Q_csv_num_columns(csv.get()), 3u);
    // Names match without regard to case, and a missing name gives the largest size_t, not 0,
    // which is a real column.
    EXPECT_EQ(Q_csv_column_index(csv.get(), "NAME"), 0u);
    EXPECT_EQ(Q_csv_column_index(csv.get(), "missing"), static_cast<size_t>(-1));
    EXPECT_STREQ(Q_csv_cell_by_name(csv.get(), 1, "Amount"), "1.00");
    EXPECT_STREQ(Q_csv_cell_by_name(csv.get(), 0, "amount"), ""); // short row, column exists
    EXPECT_EQ(Q_csv_cell_by_name(csv.get(), 0, "nope"), nullptr);
    EXPECT_EQ(Q_csv_cell_by_name(csv.get(), 2, "name"), nullptr); // no such row
    EXPECT_STREQ(Q_csv_cell(csv.get(), 1, 3), "extra");           // beyond the header
    // Row 0 has two cells and the header three, so index 3 lies beyond both and gives null,
    // whereas index 2 counts as an empty cell.
    EXPECT_EQ(Q_csv_cell(csv.get(), 0, 3), nullptr);
}

Table sample() {
    Table t(Q_table_create());
    Q_table_add_column(t.get(), "id");
    Q_table_add_column(t.get(), "text");
    // Each text stresses one writing rule: delimiter, quotes, line breaks, outer blanks, an empty
    // cell, a tab. A new kind of awkward cell added here reaches both the reader and the Python
    // round trip, but the literal prefix checked below depends on the first four rows.
    const char *cells[][2] = {
        {"1", "plain"}, {"2", "a,b"},      {"3", "say \"hi\""},  {"4", "line1\nline2"}, {"5", "  padded  "},
        {"6", ""},      {"7", "cr\r\nlf"}, {"8", "tab\tinside"}, {"9", "\"quoted\""},
    };
    for (const auto &c : cells) {
        size_t r = Q_table_add_row(t.get());
        Q_table_set(t.get(), r, "id", c[0]);
        Q_table_set(t.get(), r, "text", c[1]);
    }
    return t;
}

TEST(Csv, TableWriteRoundTripsThroughTheReader) {
    Table t = sample();
    for (unsigned flags :
         {Q_TABLE_CSV_HEADER, Q_TABLE_CSV_HEADER | Q_TABLE_CSV_CRLF, Q_TABLE_CSV_HEADER | 4u}) {
        std::string text = take(Q_table_write_csv(t.get(), ',', '"', flags));
        // The same text must read back alike with and without trim. This holds for "  padded  "
        // only if the writer quotes it, as trim would strip bare blanks.
        for (unsigned read_flags : {0u, Q_CSV_TRIM}) {
            char err[128] = "";
            Csv csv(Q_csv_parse(text.c_str(), text.size(), ',', '"', read_flags, err, sizeof err));
            ASSERT_NE(csv, nullptr) << err << "\n" << text;
            ASSERT_EQ(Q_csv_num_rows(csv.get()), Q_table_num_rows(t.get())) << text;
            for (size_t r = 0; r < Q_table_num_rows(t.get()); ++r) {
                EXPECT_STREQ(Q_csv_cell_by_name(csv.get(), r, "text"), Q_table_get(t.get(), r, "text"))
                    << "row " << r << " flags " << flags << "/" << read_flags;
            }
        }
    }
    // With ";" and "'" as the special characters, commas and double quotes need no quoting, but a
    // line break still does. The prefix is 8 + 6 + 11 + 8 = 33 characters and ends inside the
    // fourth row's quoted cell.
    EXPECT_EQ(take(Q_table_write_csv(t.get(), ';', '\'', 0)).substr(0, 33),
              "1;plain\n2;a,b\n3;say \"hi\"\n4;'line1");
}

TEST(Csv, ACellStartingWithAByteOrderMarkSurvivesTheRoundTrip) {
    // Found by the fuzzer: a header cell that is only a byte order mark came
    // first in the written text, where the reader drops a mark, so the next
    // line became the header.
    const std::string in = "\n \xEF\xBB\xBF\n \xEF\xBB\xBF\xB3x\n";
    char err[128] = "";
    // The blank in front of each mark keeps it from being taken as the start-of-text mark; trim
    // then removes the blank, so the mark itself becomes the column name.
    Table t(Q_table_from_csv(in.data(), in.size(), ',', '"', Q_CSV_TRIM, err, sizeof err));
    ASSERT_NE(t, nullptr) << err;
    ASSERT_EQ(Q_table_num_rows(t.get()), 1u);
    std::string text = take(Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER));
    // Read without trim, so the cells must come back exactly as the writer put them.
    Csv back(Q_csv_parse(text.c_str(), text.size(), ',', '"', 0, err, sizeof err));
    ASSERT_NE(back, nullptr) << err;
    EXPECT_STREQ(Q_csv_header(back.get(), 0), "\xEF\xBB\xBF");
    // Were the mark lost, the first line would be empty and skipped, the data line would become
    // the header, and no row would remain.
    ASSERT_EQ(Q_csv_num_rows(back.get()), 1u) << text;
    EXPECT_STREQ(Q_csv_cell(back.get(), 0, 0), "\xEF\xBB\xBF\xB3x");
}

TEST(Csv, TableWriteDetails) {
    Table t(Q_table_create());
    // A table without columns gives an empty string, not null, even when a header is asked for.
    EXPECT_EQ(take(Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER)), "");
    Q_table_add_column(t.get(), "only");
    size_t r = Q_table_add_row(t.get());
    EXPECT_EQ(Q_table_get(t.get(), r, "only"), nullptr); // unset
    // An empty cell alone on its line is quoted so that the line survives.
    EXPECT_EQ(take(Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER)), "only\n\"\"\n");

    Q_hash_dict_t *d = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(d, "second", "s");
    Q_hash_dict_insert(d, "only", "o");
    // The row goes in at index 1, and the unknown key "second" becomes a new column after "only",
    // although it was inserted first.
    EXPECT_EQ(Q_table_add_row_dict(t.get(), d), 1u);
    // The dictionary still belongs to the caller, and the table is written after it is gone, so
    // the row must not depend on it.
    Q_hash_dict_destroy(d);
    EXPECT_EQ(Q_table_num_columns(t.get()), 2u);
    EXPECT_STREQ(Q_table_column_name(t.get(), 1), "second");
    // The first row has two unset cells now; the delimiter alone keeps its line from being empty,
    // so no quotes are needed.
    EXPECT_EQ(take(Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER | Q_TABLE_CSV_CRLF)),
              "only,second\r\n,\r\no,s\r\n");
    EXPECT_FALSE(Q_table_set(t.get(), 5, "only", "x"));
    EXPECT_FALSE(Q_table_set_at(t.get(), 0, 7, "x"));
    // Delimiter and quote may not be the same character; the writer refuses with null.
    EXPECT_EQ(Q_table_write_csv(t.get(), '"', '"', 0), nullptr);
}

TEST(Csv, TableFromCsvNamesEveryColumn) {
    const char *text = "a,,a\n1,2,3,4\n5\n";
    char err[64] = "";
    Table t(Q_table_from_csv(text, static_cast<size_t>(-1), ',', '"', 0, err, sizeof err));
    ASSERT_NE(t, nullptr) << err;
    std::vector<std::string> names;
    for (size_t c = 0; c < Q_table_num_columns(t.get()); ++c) {
        names.emplace_back(Q_table_column_name(t.get(), c));
    }
    // Generated names count from one. The empty second name becomes column_2, the repeated "a"
    // becomes a_2, and the first data row's fourth cell, which has no header, adds column_4.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "column_2", "a_2", "column_4"}));
    EXPECT_STREQ(Q_table_get(t.get(), 0, "column_4"), "4");
    EXPECT_STREQ(Q_table_get(t.get(), 1, "a_2"), ""); // short row within the header
    // The short row is filled with empty cells up to the three header columns only; a column added
    // by another row stays unset.
    EXPECT_EQ(Q_table_get(t.get(), 1, "column_4"), nullptr);
    EXPECT_EQ(Q_table_from_csv("\"open", static_cast<size_t>(-1), ',', '"', 0, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "line 1: quoted cell not closed (opened on line 1)");
}

// Python's csv module reads what the table writer produced.
TEST(Csv, PythonReadsTheWrittenText) {
    if (system("python3 -c 'import csv' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3 not available";
    }
    Table t = sample();
    std::string text = take(Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER | Q_TABLE_CSV_CRLF));
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/corlane_csv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // The script prints cells as hex, so line breaks and blanks inside them cannot be confused
    // with the output's own separators. newline="" hands the CR LF pairs to the csv module
    // unchanged.
    std::string cmd = std::string("python3 -c 'import csv,sys\n"
                                  "for row in csv.reader(open(sys.argv[1], newline=\"\")):\n"
                                  "    print(\" \".join(c.encode().hex() for c in row))' ") +
                      path;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    // pclose waits for the script, so the file is removed only after it has been read; a non-zero
    // status means the script failed.
    EXPECT_EQ(pclose(p), 0);
    unlink(path);

    auto hex = [](const std::string &s) {
        std::string h;
        char b[3];
        // Unsigned, since a negative char would be widened and print more than the two digits that
        // b has room for.
        for (unsigned char c : s) {
            std::snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    };
    std::string want = hex("id") + " " + hex("text") + "\n";
    for (size_t r = 0; r < Q_table_num_rows(t.get()); ++r) {
        // Row 6 has an empty text and gives "36" and a trailing blank, just as the script's join
        // does.
        want += hex(Q_table_get(t.get(), r, "id")) + " " + hex(Q_table_get(t.get(), r, "text")) + "\n";
    }
    EXPECT_EQ(out, want);
}

} // namespace
