// Tables of named cells and their CSV form.
#include <corlane/table.h>

#include "cfg_util.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

using namespace corlane::cfg;

// Keeps a growing table of text cells, reached by column name or by position, and writes it as
// CSV. index maps a name to its place in columns, and columns are only ever appended, so a column
// number stays valid for the table's life. Rows hold cells only up to the last one set; cell()
// hides this by returning null beyond the end, and the readers and the CSV writer go through it.
// Writing by name creates missing columns, while writing by position needs an existing one.
struct Q_table {
    std::vector<std::string> columns;
    std::unordered_map<std::string, size_t> index;
    std::vector<std::vector<std::optional<std::string>>> rows; // rows may be shorter than columns

    // Adding a name twice returns the first position, so names are unique. Existing rows are not
    // touched; they just count as short in the new column.
    size_t add_column(const std::string &name) {
        auto f = index.find(name);
        if (f != index.end()) {
            return f->second;
        }
        columns.push_back(name);
        index.emplace(name, columns.size() - 1);
        return columns.size() - 1;
    }

    // Looking up a null name counts as not found. The lookup builds a std::string and so can
    // throw, which is why the C functions call it inside a try block.
    size_t find(const char *name) const {
        if (name == nullptr) {
            return static_cast<size_t>(-1);
        }
        auto f = index.find(name);
        return f == index.end() ? static_cast<size_t>(-1) : f->second;
    }

    // Null means that the row has no such cell; an empty optional means that the cell exists but
    // is unset. Callers have to test for both.
    const std::optional<std::string> *cell(size_t row, size_t col) const {
        if (row >= rows.size() || col >= columns.size() || col >= rows[row].size()) {
            return nullptr;
        }
        return &rows[row][col];
    }

    bool set(size_t row, size_t col, const char *value) {
        if (row >= rows.size() || col >= columns.size()) {
            return false;
        }
        auto &r = rows[row];
        if (r.size() <= col) {
            // Grows the row just far enough: setting column 3 of an empty row makes 4 cells, of
            // which 0 to 2 stay unset.
            r.resize(col + 1);
        }
        // A null value unsets the cell, which Q_table_get() then reports as null; "" is stored as
        // a real, empty text.
        if (value == nullptr) {
            r[col].reset();
        } else {
            r[col] = std::string(value);
        }
        return true;
    }
};

namespace {

// alone: the cell is the only one of its line, where an empty text would
// make an empty line, which readers skip.
void put_cell(std::string &out, const std::string &v, char delim, char quote, bool all, bool alone) {
    // A cell that starts with a UTF-8 byte order mark is quoted: at the start
    // of the text a reader would take the mark for the file's own and drop it.
    bool need = all || (alone && v.empty()) || v.rfind("\xEF\xBB\xBF", 0) == 0 ||
                v.find(delim) != std::string::npos || v.find(quote) != std::string::npos ||
                v.find_first_of("\r\n") != std::string::npos ||
                (!v.empty() && (is_blank(v.front()) || is_blank(v.back())));
    if (!need) {
        out += v;
        return;
    }
    // Quotes inside the text are doubled, so with '"' as quote the cell a"b comes out as "a""b".
    // Other characters, line breaks included, go out unchanged.
    out += quote;
    for (char c : v) {
        if (c == quote) {
            out += quote;
        }
        out += c;
    }
    out += quote;
}

} // namespace

extern "C" {

Q_API Q_table_t *Q_table_create(void) {
    return new (std::nothrow) Q_table();
}

Q_API void Q_table_destroy(Q_table_t *t) {
    delete t;
}

Q_API size_t Q_table_add_column(Q_table_t *t, const char *name) {
    if (t == nullptr || name == nullptr) {
        return kNone;
    }
    try {
        return t->add_column(name);
    } catch (...) {
        return kNone;
    }
}

Q_API size_t Q_table_column_index(const Q_table_t *t, const char *name) {
    if (t == nullptr) {
        return kNone;
    }
    try {
        return t->find(name);
    } catch (...) {
        return kNone;
    }
}

Q_API size_t Q_table_num_columns(const Q_table_t *t) {
    return t == nullptr ? 0 : t->columns.size();
}

Q_API const char *Q_table_column_name(const Q_table_t *t, size_t col) {
    return (t == nullptr || col >= t->columns.size()) ? nullptr : t->columns[col].c_str();
}

Q_API size_t Q_table_add_row(Q_table_t *t) {
    if (t == nullptr) {
        return kNone;
    }
    try {
        // The new row starts without cells, so its cost does not depend on the number of columns.
        t->rows.emplace_back();
        return t->rows.size() - 1;
    } catch (...) {
        return kNone;
    }
}

Q_API size_t Q_table_num_rows(const Q_table_t *t) {
    return t == nullptr ? 0 : t->rows.size();
}

Q_API bool Q_table_set(Q_table_t *t, size_t row, const char *column, const char *value) {
    // The row is checked before add_column() runs, so a bad row number does not leave a new column
    // behind.
    if (t == nullptr || column == nullptr || row >= t->rows.size()) {
        return false;
    }
    try {
        return t->set(row, t->add_column(column), value);
    } catch (...) {
        return false;
    }
}

Q_API bool Q_table_set_at(Q_table_t *t, size_t row, size_t col, const char *value) {
    if (t == nullptr) {
        return false;
    }
    try {
        return t->set(row, col, value);
    } catch (...) {
        return false;
    }
}

Q_API size_t Q_table_add_row_dict(Q_table_t *t, const Q_hash_dict_t *d) {
    if (t == nullptr || d == nullptr) {
        return kNone;
    }
    try {
        size_t row = Q_table_add_row(t);
        if (row == kNone) {
            return kNone;
        }
        size_t n = Q_hash_dict_count(d);
        for (size_t i = 0; i < n; ++i) {
            // Keys unknown to the table become new columns, in the order in which the dictionary
            // lists them. Columns that the dictionary lacks stay unset in this row.
            if (!t->set(row, t->add_column(Q_hash_dict_key_at(d, i)), Q_hash_dict_value_at(d, i))) {
                return kNone;
            }
        }
        return row;
    } catch (...) {
        return kNone;
    }
}

Q_API const char *Q_table_get(const Q_table_t *t, size_t row, const char *column) {
    if (t == nullptr) {
        return nullptr;
    }
    try {
        size_t col = t->find(column);
        if (col == kNone) {
            return nullptr;
        }
        const auto *c = t->cell(row, col);
        // A missing row, a missing column and an unset cell all give null. The pointer leads into
        // the table's own text, so a change to the table can invalidate it.
        return (c == nullptr || !c->has_value()) ? nullptr : (*c)->c_str();
    } catch (...) {
        return nullptr;
    }
}

Q_API const char *Q_table_get_at(const Q_table_t *t, size_t row, size_t col) {
    if (t == nullptr) {
        return nullptr;
    }
    const auto *c = t->cell(row, col);
    return (c == nullptr || !c->has_value()) ? nullptr : (*c)->c_str();
}

Q_API char *Q_table_write_csv(const Q_table_t *t, char delim, char quote, unsigned flags) {
    // The default is put in before the check below, so that '"' as delimiter is refused also when
    // the caller left the quote at '\0'.
    if (quote == '\0') {
        quote = '"';
    }
    // With a line break as delimiter, or the same character in both roles, the output could not be
    // split into cells again.
    if (t == nullptr || delim == '\0' || delim == '\r' || delim == '\n' || delim == quote) {
        return nullptr;
    }
    try {
        const char *eol = (flags & Q_TABLE_CSV_CRLF) != 0 ? "\r\n" : "\n";
        bool all = (flags & Q_TABLE_CSV_QUOTE_ALL) != 0;
        std::string out;
        if ((flags & Q_TABLE_CSV_HEADER) != 0 && !t->columns.empty()) {
            for (size_t c = 0; c < t->columns.size(); ++c) {
                if (c > 0) {
                    out += delim;
                }
                // Column names follow the same quoting rules as cells, so a name that contains the
                // delimiter still reads back as one.
                put_cell(out, t->columns[c], delim, quote, all, t->columns.size() == 1);
            }
            out += eol;
        }
        // A shared empty string lets the conditional below yield a reference, so set cells are not
        // copied just to be written.
        static const std::string empty;
        for (size_t r = 0; r < t->rows.size(); ++r) {
            // Runs over the columns, not over the row's own length, so that short rows are filled
            // up: with 3 columns and ',' a row holding only "a" gives "a,,". Unset and empty cells
            // look the same in the output.
            for (size_t c = 0; c < t->columns.size(); ++c) {
                if (c > 0) {
                    out += delim;
                }
                const auto *cell = t->cell(r, c);
                put_cell(out, (cell != nullptr && cell->has_value()) ? **cell : empty, delim, quote, all,
                         t->columns.size() == 1);
            }
            out += eol;
        }
        return dup_str(out);
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
