// The CSV forms of the tables: the global BIN rows with their data, the
// RID/AID rows, and the dumps of every list.
#include "binranges_impl.h"
#include "guard.h"
#include "range_text.h"
#include "text_util.h"

#include <corlane/csv.h>
#include <panvy/card.h>

#include <memory>
#include <unordered_map>

using panvy::BinEntry;
using panvy::guarded;
using panvy::set_err;

namespace {

using Tables = QC_binranges;

// Turns CSV text into entries of the tables record and writes the record's lists back out as text.
// Both loaders parse the text, collect rows in a local batch and merge only after the last row has
// passed, so a bad row leaves the tables unchanged. The dumps start at the given tables and follow
// the parent pointers, so the child's rows come before its parent's. The exported functions run
// their work inside guarded, and the dumps return text through result, which gives null instead of
// an empty string.
constexpr size_t kNoColumn = static_cast<size_t>(-1);

// Cells with blanks at either end are quoted because read_csv trims, and unquoted blanks would be
// lost when the text is read back.
bool needs_quotes(std::string_view v) {
    // This test must come first: front() and back() on an empty view are undefined.
    if (v.empty()) {
        return false;
    }
    if (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t') {
        return true;
    }
    return v.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Appends to out without a separator; callers write the commas. A quote inside a quoted cell is
// doubled, so a"b becomes "a""b".
void csv_cell(std::string &out, std::string_view v) {
    if (!needs_quotes(v)) {
        out.append(v);
        return;
    }
    out.push_back('"');
    for (char c : v) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// An empty dump and a null table pointer both end as null here, which is also the value the dumps
// give guarded as fallback.
char *result(const std::string &s) {
    return s.empty() ? nullptr : panvy::dup_for_caller(s);
}

struct CsvDeleter {
    void operator()(Q_csv_t *c) const { Q_csv_destroy(c); }
};
using Csv = std::unique_ptr<Q_csv_t, CsvDeleter>;

// Comma separated, double quotes, blanks around cells dropped, header row.
Csv read_csv(std::string_view text, std::string &err) {
    // Starts as an empty string so that err receives terminated text even if the parser writes no
    // message.
    char msg[256] = "";
    Csv csv(Q_csv_parse(text.data(), text.size(), ',', '"', Q_CSV_TRIM, msg, sizeof msg));
    if (!csv) {
        err = msg;
    }
    return csv;
}

// A column that is not in the header and a null cell both give an empty view, so callers can look
// up optional columns without testing the index. The view copies nothing; use it only while the
// parsed CSV is alive.
std::string_view cell(const Q_csv_t *csv, size_t row, size_t col) {
    const char *v = col == kNoColumn ? nullptr : Q_csv_cell(csv, row, col);
    return v == nullptr ? std::string_view() : std::string_view(v);
}

// Each row of one call is parsed with the same type. On failure err holds the reason and nothing
// has been merged.
bool add_global(Tables *t, std::string_view text, uint32_t type, std::string &err) {
    if (t == nullptr) {
        err = "Invalid use";
        return false;
    }
    if (text.empty()) {
        err = "Range data is empty";
        return false;
    }
    std::string msg;
    Csv csv = read_csv(text, msg);
    if (!csv) {
        err = "Global range data parse failed: " + msg;
        return false;
    }
    const size_t col = Q_csv_column_index(csv.get(), "binrange");
    if (col == kNoColumn) {
        err = "no ranges specified";
        return false;
    }
    // Data keys: the column name when it begins "card_", else "card_" + name.
    const size_t ncols = Q_csv_num_columns(csv.get());
    // One key list is shared by the whole batch through a shared pointer, so it lives as long as
    // the last entry that refers to it.
    auto keys = std::make_shared<std::vector<std::string>>();
    std::vector<uint32_t> data_cols;
    for (size_t i = 0; i < ncols; ++i) {
        if (i == col) {
            continue;
        }
        std::string name = Q_csv_header(csv.get(), i);
        // data_cols and keys grow in step, so position k names the same column in both. The header
        // "bank,binrange,card_level" gives data_cols {0, 2} and keys {"card_bank", "card_level"}.
        data_cols.push_back(static_cast<uint32_t>(i));
        keys->push_back(panvy::istarts_with(name, "card_") ? name : "card_" + name);
    }
    std::shared_ptr<const std::vector<std::string>> shared_keys = keys;
    std::vector<BinEntry> batch;
    batch.reserve(Q_csv_num_rows(csv.get()));
    std::string entry;
    for (size_t row = 0, rows = Q_csv_num_rows(csv.get()); row < rows; ++row) {
        entry.clear();
        // Blanks are removed inside the cell too, so "4000 00" is parsed as "400000".
        for (char c : cell(csv.get(), row, col)) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                entry.push_back(c);
            }
        }
        // A row with a blank range is skipped together with its data, while a range that does not
        // parse fails the whole load.
        if (entry.empty()) {
            continue;
        }
        BinEntry e;
        if (!panvy::parse_entry(entry, type, e, err)) {
            // Counts data rows from 1, skipped blank rows included.
            err += panvy::strf(" (row %zu)", row + 1);
            return false;
        }
        for (size_t k = 0; k < data_cols.size(); ++k) {
            std::string_view v = cell(csv.get(), row, data_cols[k]);
            // The stored number is k, the position in keys, not the CSV column. Empty cells are
            // left out.
            if (!v.empty()) {
                e.cells.emplace_back(static_cast<uint32_t>(k), std::string(v));
            }
        }
        // An entry without cells keeps a null key list, so keys may be dereferenced only for an
        // entry that has cells.
        if (!e.cells.empty()) {
            e.keys = shared_keys;
        }
        batch.push_back(std::move(e));
    }
    if (batch.empty()) {
        err = "no ranges specified";
        return false;
    }
    t->global.merge(std::move(batch));
    return true;
}

// Rows whose keys differ only in case are folded into one gathered row. Later rows override
// earlier ones field by field, and only where they carry a value.
bool add_raid(Tables *t, std::string_view text, std::string &err) {
    if (t == nullptr) {
        err = "Invalid use";
        return false;
    }
    if (text.empty()) {
        err = "RID/AID data is empty";
        return false;
    }
    std::string msg;
    Csv csv = read_csv(text, msg);
    if (!csv) {
        err = "RID/AID parse failed";
        return false;
    }
    const Q_csv_t *c = csv.get();
    const size_t c_id[3] = {Q_csv_column_index(c, "id"), Q_csv_column_index(c, "rid_or_aid"),
                            Q_csv_column_index(c, "aid")};
    const size_t c_type = Q_csv_column_index(c, "cardtype");
    const size_t c_name = Q_csv_column_index(c, "display_name");
    const size_t c_cl = Q_csv_column_index(c, "is_contactless");
    const size_t c_fb = Q_csv_column_index(c, "fallback_allowed");
    const size_t c_cd = Q_csv_column_index(c, "commondebit_always_debit");

    std::vector<panvy::RaidRow> gathered;
    std::unordered_map<std::string, size_t> index;
    for (size_t row = 0, rows = Q_csv_num_rows(c); row < rows; ++row) {
        std::string_view key;
        // The first non-empty cell wins, in the order id, rid_or_aid, aid, decided afresh for each
        // row.
        for (size_t col : c_id) {
            key = cell(c, row, col);
            if (!key.empty()) {
                break;
            }
        }
        if (key.empty() || !panvy::all_hex(key)) {
            err = panvy::strf("RID/AIDs: Failed parsing AID data, row %zu missing or invalid rid_or_aid: %s",
                              row + 1, key.empty() ? "<EMPTY>" : std::string(key).c_str());
            return false;
        }
        std::string ukey = panvy::upper(key);
        auto it = index.find(ukey);
        if (it == index.end()) {
            // The index must take gathered.size() before emplace_back, as that is the position the
            // new row will get.
            it = index.emplace(ukey, gathered.size()).first;
            gathered.emplace_back();
            gathered.back().key.assign(key);
        }
        // Taken after the possible emplace_back, since growth can move the rows and leave an
        // earlier reference dangling.
        panvy::RaidRow &g = gathered[it->second];
        if (uint32_t ty = panvy::short_cardtype(cell(c, row, c_type)); ty != 0) {
            g.cardtype = ty;
        }
        bool cl = panvy::is_true_word(cell(c, row, c_cl));
        if (std::string_view name = cell(c, row, c_name); !name.empty()) {
            (cl ? g.cl_name : g.name).assign(name);
        }
        // A contactless and a contact row for the same key give 2 | 1 = 3, with their names kept
        // apart in cl_name and name.
        g.interfaces |= cl ? 2u : 1u;
        // An empty cell leaves the setting as it was; a non-empty word that is not a true word
        // counts as no.
        if (std::string_view fb = cell(c, row, c_fb); !fb.empty()) {
            g.fallback = panvy::is_true_word(fb) ? 1 : 2;
        }
        // This flag is only ever raised here; a later row cannot take it back.
        if (panvy::is_true_word(cell(c, row, c_cd))) {
            g.commondebit = 1;
        }
    }
    t->raids.merge(gathered);
    return true;
}

// The member pointer selects which list is walked. An entry present in both child and parent is
// printed twice.
std::string dump_list(const Tables *t, panvy::BinList Tables::*list, bool skip_level0) {
    std::string out;
    for (; t != nullptr; t = t->parent) {
        for (const auto &e : (t->*list).entries()) {
            if (skip_level0 && e.pclevel == 0) {
                continue;
            }
            out += panvy::entry_form(e);
            out += '\n';
        }
    }
    return out;
}

} // namespace

extern "C" {

QC_API bool QC_binranges_add_global(QC_binranges_t *t, char *text, size_t len, uint32_t type, char *err,
                                    size_t errlen) {
    // Takes ownership of text before anything can fail, so it is released with Q_free on success
    // and on error alike.
    std::unique_ptr<char, void (*)(void *)> owned(text, Q_free);
    return guarded(false, [&] {
        std::string msg;
        std::string_view v = owned ? std::string_view(owned.get(), len) : std::string_view();
        if (!add_global(t, v, type, msg)) {
            set_err(err, errlen, msg);
            return false;
        }
        return true;
    });
}

QC_API bool QC_binranges_add_raid(QC_binranges_t *t, const char *text, char *err, size_t errlen) {
    return guarded(false, [&] {
        std::string msg;
        if (!add_raid(t, text == nullptr ? std::string_view() : std::string_view(text), msg)) {
            set_err(err, errlen, msg);
            return false;
        }
        return true;
    });
}

QC_API char *QC_binranges_dump_ranges(const QC_binranges_t *t) {
    return guarded<char *>(nullptr, [&] { return result(dump_list(t, &Tables::ranges, false)); });
}

QC_API char *QC_binranges_dump_pclevel(const QC_binranges_t *t) {
    return guarded<char *>(nullptr, [&] { return result(dump_list(t, &Tables::pclevel, true)); });
}

QC_API char *QC_binranges_dump_global(const QC_binranges_t *t) {
    // Works in two passes, because the header needs every column before the first row can be
    // written.
    return guarded<char *>(nullptr, [&]() -> char * {
        // Columns: every data key in the order first seen.
        std::vector<std::string> columns;
        std::unordered_map<std::string, size_t> col_of;
        size_t n = 0;
        for (const Tables *p = t; p != nullptr; p = p->parent) {
            for (const auto &e : p->global.entries()) {
                ++n;
                for (const auto &c : e.cells) {
                    const std::string &k = (*e.keys)[c.first];
                    // columns.size() is read before push_back, so each key maps to its own
                    // position in columns.
                    if (col_of.emplace(k, columns.size()).second) {
                        columns.push_back(k);
                    }
                }
            }
        }
        if (n == 0) {
            return nullptr;
        }
        std::string out = "binrange";
        for (const auto &c : columns) {
            out += ',';
            csv_cell(out, c);
        }
        out += '\n';
        std::vector<const std::string *> cells(columns.size());
        for (const Tables *p = t; p != nullptr; p = p->parent) {
            for (const auto &e : p->global.entries()) {
                // Cleared for each entry, or a row would repeat values from the one before.
                std::fill(cells.begin(), cells.end(), nullptr);
                for (const auto &c : e.cells) {
                    cells[col_of[(*e.keys)[c.first]]] = &c.second;
                }
                csv_cell(out, panvy::entry_form(e));
                for (const auto *v : cells) {
                    // The comma is written for a missing value as well, to keep later cells under
                    // their headers.
                    out += ',';
                    if (v != nullptr) {
                        csv_cell(out, *v);
                    }
                }
                out += '\n';
            }
        }
        return result(out);
    });
}

QC_API char *QC_binranges_dump_raids(const QC_binranges_t *t) {
    return guarded<char *>(nullptr, [&]() -> char * {
        std::string out;
        for (const Tables *p = t; p != nullptr; p = p->parent) {
            for (const auto &r : p->raids.rows()) {
                // A row with interfaces 3 produces two lines, contact first, that differ in the
                // contactless mark and the display name.
                for (uint32_t side : {1u, 2u}) {
                    if ((r.interfaces & side) == 0) {
                        continue;
                    }
                    csv_cell(out, r.key);
                    // Ten hex digits are the five bytes of a RID; other lengths are labelled AID.
                    out += r.key.size() == 10 ? ",RID," : ",AID,";
                    out += QC_cardtype_to_str(r.cardtype);
                    out += side == 2 ? ",yes," : ",,";
                    out += r.fallback == 1 ? "yes" : r.fallback == 2 ? "no" : "";
                    out += ',';
                    csv_cell(out, side == 2 ? r.cl_name : r.name);
                    out += r.commondebit != 0 ? ",yes\n" : ",\n";
                }
            }
        }
        if (out.empty()) {
            return nullptr;
        }
        return result(
            "id,type,cardtype,is_contactless,fallback_allowed,display_name,commondebit_always_debit\n" + out);
    });
}

} // extern "C"
