// CSV reader.  Each row keeps its cells in one buffer, NUL-separated, with
// the offsets beside it: large tables of small cells (BIN ranges, reports)
// cost a few bytes per cell instead of a string object each.
#include <corlane/csv.h>

#include "cfg_util.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

using namespace corlane::cfg;

namespace {

// Cells lie end to end in data, every one closed by a NUL, so cell() can hand out a plain C string
// without copying. Adding "a", "" and "bc" gives the offsets 0, 2 and 3. cell() does not check its
// index, so callers compare it with size() first.
struct Row {
    std::string data;
    std::vector<uint32_t> off;

    size_t size() const { return off.size(); }
    const char *cell(size_t i) const { return data.c_str() + off[i]; }
    void add(std::string_view s) {
        off.push_back(static_cast<uint32_t>(data.size()));
        data.append(s);
        data.push_back('\0');
    }
};

// Cursor over the whole input, used for one record after another. pos, line and cells carry on
// from record to record, so line numbers and the cell limit refer to the entire text. The input is
// only viewed, so it must outlive the parser.
struct Parser {
    std::string_view in;
    char delim;
    char quote;
    bool trim;
    size_t pos = 0;
    size_t line = 1;
    size_t cells = 0;
    std::string error;
    std::string cell; // scratch

    Parser(std::string_view text, char d, char q, bool t) : in(text), delim(d), quote(q), trim(t) {}

    // Needs pos inside the input. A CR counts as a line end only when LF follows; a lone CR is
    // ordinary cell text.
    bool at_eol() const {
        return in[pos] == '\n' || (in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n');
    }

    // Call only where at_eol() is true: a CR here is taken to have its LF behind it, hence the
    // step of two.
    void eat_eol() {
        pos += in[pos] == '\r' ? 2 : 1;
        ++line;
    }

    bool fail(const std::string &msg) {
        error = "line " + std::to_string(line) + ": " + msg;
        return false;
    }

    void skip_blanks() {
        while (pos < in.size() && is_blank(in[pos])) {
            ++pos;
        }
    }

    // One cell, from pos up to (not past) the delimiter or record end.
    bool read_cell() {
        cell.clear();
        size_t start = pos;
        if (trim) {
            skip_blanks();
        }
        if (quote != '\0' && pos < in.size() && in[pos] == quote) {
            // line moves on while a quoted cell spans lines, so the opening line is kept for the
            // message about a missing closing quote.
            const size_t opened = line;
            ++pos;
            for (;;) {
                if (pos >= in.size()) {
                    return fail("quoted cell not closed (opened on line " + std::to_string(opened) + ")");
                }
                char c = in[pos];
                if (c == quote) {
                    // A doubled quote stands for one quote character and keeps the cell open:
                    // "a""b" is read as a"b. Delimiters and line ends in here are plain content,
                    // and blanks inside the quotes stay even when trimming is on.
                    if (pos + 1 < in.size() && in[pos + 1] == quote) {
                        cell += quote;
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                if (c == '\n') {
                    ++line;
                }
                cell += c;
                ++pos;
            }
            if (trim) {
                skip_blanks();
            }
            if (pos < in.size() && in[pos] != delim && !at_eol()) {
                return fail("unexpected text after closing quote");
            }
            return true;
        }
        // Takes back the blanks skipped while looking for a quote. The scan below finds the cell's
        // end first, and only then is the text between trimmed. Without trimming, a blank before a
        // quote makes the cell unquoted and its quotes literal.
        pos = start;
        while (pos < in.size() && in[pos] != delim && !at_eol()) {
            ++pos;
        }
        std::string_view v = in.substr(start, pos - start);
        cell = trim ? trim_blanks(v) : v;
        return true;
    }

    // One record; false at an error.
    bool read_record(Row &row) {
        for (;;) {
            if (!read_cell()) {
                return false;
            }
            // Counts across all records including the header, which bounds the whole document and
            // not a single row.
            if (++cells > Q_CSV_MAX_CELLS) {
                return fail("more than " + std::to_string(Q_CSV_MAX_CELLS) + " cells");
            }
            row.add(cell);
            if (pos >= in.size()) {
                return true;
            }
            if (in[pos] == delim) {
                ++pos;
                // After a delimiter another cell is always read, even at the end of the input, so
                // "a,b," yields three cells, the last one empty.
                continue;
            }
            eat_eol();
            return true;
        }
    }
};

} // namespace

// Parsed document, not changed once parse() has returned it, so the cell pointers handed out stay
// valid until it is destroyed. width is the header's cell count, or the longest row's when there
// is no header.
struct Q_csv {
    bool has_header = false;
    Row header;
    std::vector<Row> rows;
    size_t width = 0;

    const char *cell(size_t row, size_t col) const {
        if (row >= rows.size()) {
            return nullptr;
        }
        const Row &r = rows[row];
        // The row's own length is tested before width, so cells beyond the header stay reachable
        // by index. With a header of three, a row of two cells gives "" for column 2 and null for
        // column 3.
        if (col < r.size()) {
            return r.cell(col);
        }
        return col < width ? "" : nullptr;
    }

    size_t column(const char *name) const {
        if (name == nullptr || !has_header) {
            return kNone;
        }
        // Ignores ASCII case; among duplicate names the leftmost wins.
        for (size_t i = 0; i < header.size(); ++i) {
            if (ascii_iequal(header.cell(i), name)) {
                return i;
            }
        }
        return kNone;
    }
};

namespace {

// Returns an object the caller owns, or null with err set. Allocation failures leave as
// exceptions, so it must be called from inside a try block.
Q_csv *parse(std::string_view text, char delim, char quote, unsigned flags, char *err, size_t errlen) {
    if (delim == '\0' || delim == '\n' || delim == '\r' || (quote != '\0' && delim == quote)) {
        set_err(err, errlen, "invalid delimiter");
        return nullptr;
    }
    if (text.size() > Q_CSV_MAX_INPUT) {
        set_err(err, errlen, "input is larger than %u bytes", Q_CSV_MAX_INPUT);
        return nullptr;
    }
    // Cells are handed out as NUL-terminated strings, so a NUL in the text would silently cut one
    // short. The line is counted here because the parser has not started yet.
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        size_t line = 1;
        for (size_t i = 0; i < nul; ++i) {
            line += text[i] == '\n' ? 1 : 0;
        }
        set_err(err, errlen, "line %zu: holds a NUL byte", line);
        return nullptr;
    }
    // A UTF-8 byte order mark would otherwise become part of the first header name and defeat
    // lookups by that name.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    auto csv = std::make_unique<Q_csv>();
    Parser p(text, delim, quote, (flags & Q_CSV_TRIM) != 0);
    bool want_header = (flags & Q_CSV_NO_HEADER) == 0;
    while (p.pos < text.size()) {
        // Empty lines between records give no row but still advance the line count. A line holding
        // only blanks is not empty: it becomes a row with one cell.
        if (p.at_eol()) {
            p.eat_eol(); // empty line
            continue;
        }
        Row row;
        if (!p.read_record(row)) {
            set_err(err, errlen, "%s", p.error.c_str());
            return nullptr;
        }
        // The first record that is not an empty line becomes the header and is not counted among
        // the rows.
        if (want_header && !csv->has_header) {
            csv->header = std::move(row);
            csv->has_header = true;
        } else {
            csv->rows.push_back(std::move(row));
        }
    }
    if (csv->has_header) {
        csv->width = csv->header.size();
    } else {
        for (const Row &r : csv->rows) {
            csv->width = std::max(csv->width, r.size());
        }
    }
    return csv.release();
}

} // namespace

extern "C" {

Q_API Q_csv_t *Q_csv_parse(const char *text, size_t len, char delim, char quote, unsigned flags, char *err,
                           size_t errlen) {
    clear_err(err, errlen);
    if (text == nullptr) {
        set_err(err, errlen, "no text given");
        return nullptr;
    }
    try {
        return parse(std::string_view(text, len == static_cast<size_t>(-1) ? std::strlen(text) : len), delim,
                     quote, flags, err, errlen);
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return nullptr;
    }
}

Q_API void Q_csv_destroy(Q_csv_t *csv) {
    delete csv;
}

Q_API size_t Q_csv_num_rows(const Q_csv_t *csv) {
    return csv == nullptr ? 0 : csv->rows.size();
}

Q_API size_t Q_csv_num_columns(const Q_csv_t *csv) {
    return csv == nullptr ? 0 : csv->width;
}

Q_API const char *Q_csv_header(const Q_csv_t *csv, size_t col) {
    if (csv == nullptr || !csv->has_header || col >= csv->header.size()) {
        return nullptr;
    }
    return csv->header.cell(col);
}

Q_API size_t Q_csv_column_index(const Q_csv_t *csv, const char *name) {
    return csv == nullptr ? kNone : csv->column(name);
}

// Cells really present in the row, which may be fewer or more than the column count.
Q_API size_t Q_csv_row_cells(const Q_csv_t *csv, size_t row) {
    return (csv == nullptr || row >= csv->rows.size()) ? 0 : csv->rows[row].size();
}

Q_API const char *Q_csv_cell(const Q_csv_t *csv, size_t row, size_t col) {
    return csv == nullptr ? nullptr : csv->cell(row, col);
}

Q_API const char *Q_csv_cell_by_name(const Q_csv_t *csv, size_t row, const char *name) {
    if (csv == nullptr) {
        return nullptr;
    }
    size_t col = csv->column(name);
    return col == kNone ? nullptr : csv->cell(row, col);
}

Q_API Q_table_t *Q_table_from_csv(const char *text, size_t len, char delim, char quote, unsigned flags,
                                  char *err, size_t errlen) {
    std::unique_ptr<Q_csv, decltype(&Q_csv_destroy)> csv(
        Q_csv_parse(text, len, delim, quote, flags, err, errlen), &Q_csv_destroy);
    if (csv == nullptr) {
        return nullptr;
    }
    std::unique_ptr<Q_table_t, decltype(&Q_table_destroy)> t(Q_table_create(), &Q_table_destroy);
    if (t == nullptr) {
        set_err(err, errlen, "out of memory");
        return nullptr;
    }
    try {
        // Column names: the header's, made unique and non-empty, then
        // generated names for cells beyond it.
        size_t widest = csv->width;
        // Rows may be longer than the header, and the table needs a column for their extra cells
        // too.
        for (const Row &r : csv->rows) {
            widest = std::max(widest, r.size());
        }
        std::unordered_set<std::string> used;
        for (size_t c = 0; c < widest; ++c) {
            std::string name = (csv->has_header && c < csv->header.size()) ? csv->header.cell(c) : "";
            if (name.empty()) {
                name = "column_" + std::to_string(c + 1);
            }
            std::string unique = name;
            // Suffixes count up until the name is free: the header "a,a_2,a" becomes a, a_2 and
            // a_3, since a_2 is already taken when the third column is named.
            for (int n = 2; used.count(unique) != 0; ++n) {
                unique = name + "_" + std::to_string(n);
            }
            used.insert(unique);
            // Cells are stored by position below, so the new column's index has to equal c.
            if (Q_table_add_column(t.get(), unique.c_str()) != c) {
                set_err(err, errlen, "out of memory");
                return nullptr;
            }
        }
        for (const Row &r : csv->rows) {
            size_t row = Q_table_add_row(t.get());
            // Short rows are filled with "" up to width. With a header of two and rows of one and
            // four cells, the table has four columns, and the first row has only columns 0 and 1
            // set here.
            for (size_t c = 0; c < std::max(r.size(), csv->width); ++c) {
                if (!Q_table_set_at(t.get(), row, c, c < r.size() ? r.cell(c) : "")) {
                    set_err(err, errlen, "out of memory");
                    return nullptr;
                }
            }
        }
        return t.release();
    } catch (...) {
        set_err(err, errlen, "out of memory");
        return nullptr;
    }
}

} // extern "C"
