// The CSV forms of the tables: the global BIN rows with their data, the
// RID/AID rows, and the dumps of every list.
#include "binranges_impl.h"
#include "csv_reader.h"
#include "guard.h"
#include "range_text.h"
#include "text_util.h"

#include <panvy/card.h>

#include <memory>
#include <unordered_map>

using panvy::BinEntry;
using panvy::guarded;
using panvy::set_err;

namespace {

using Tables = QC_binranges;

bool needs_quotes(std::string_view v) {
    if (v.empty()) {
        return false;
    }
    if (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t') {
        return true;
    }
    return v.find_first_of(",\"\r\n") != std::string_view::npos;
}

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

char *result(const std::string &s) {
    return s.empty() ? nullptr : panvy::dup_for_caller(s);
}

bool add_global(Tables *t, std::string_view text, uint32_t type, std::string &err) {
    if (t == nullptr) {
        err = "Invalid use";
        return false;
    }
    if (text.empty()) {
        err = "Range data is empty";
        return false;
    }
    panvy::CsvReader reader(text);
    std::vector<std::string> header;
    if (!reader.next(header)) {
        err = reader.error().empty() ? "no ranges specified"
                                     : "Global range data parse failed: " + reader.error();
        return false;
    }
    int col = panvy::csv_column(header, "binrange");
    if (col < 0) {
        err = "no ranges specified";
        return false;
    }
    auto keys = std::make_shared<std::vector<std::string>>();
    std::vector<int> key_of(header.size(), -1);
    for (size_t i = 0; i < header.size(); ++i) {
        if (static_cast<int>(i) == col) {
            continue;
        }
        std::string name(panvy::trim(header[i]));
        key_of[i] = static_cast<int>(keys->size());
        keys->push_back(panvy::istarts_with(name, "card_") ? name : "card_" + name);
    }
    std::shared_ptr<const std::vector<std::string>> shared_keys = keys;
    std::vector<BinEntry> batch;
    std::vector<std::string> row;
    std::string entry;
    size_t rowno = 0;
    while (reader.next(row)) {
        ++rowno;
        if (static_cast<size_t>(col) >= row.size()) {
            continue;
        }
        entry.clear();
        for (char c : row[static_cast<size_t>(col)]) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                entry.push_back(c);
            }
        }
        if (entry.empty()) {
            continue;
        }
        BinEntry e;
        if (!panvy::parse_entry(entry, type, e, err)) {
            err += panvy::strf(" (row %zu)", rowno);
            return false;
        }
        for (size_t i = 0; i < row.size() && i < header.size(); ++i) {
            if (key_of[i] >= 0 && !panvy::trim(row[i]).empty()) {
                e.cells.emplace_back(static_cast<uint32_t>(key_of[i]), std::move(row[i]));
            }
        }
        if (!e.cells.empty()) {
            e.keys = shared_keys;
        }
        batch.push_back(std::move(e));
    }
    if (!reader.error().empty()) {
        err = "Global range data parse failed: " + reader.error();
        return false;
    }
    if (batch.empty()) {
        err = "no ranges specified";
        return false;
    }
    t->global.merge(std::move(batch));
    return true;
}

bool add_raid(Tables *t, std::string_view text, std::string &err) {
    if (t == nullptr) {
        err = "Invalid use";
        return false;
    }
    if (text.empty()) {
        err = "RID/AID data is empty";
        return false;
    }
    panvy::CsvReader reader(text);
    std::vector<std::string> header;
    if (!reader.next(header)) {
        if (!reader.error().empty()) {
            err = "RID/AID parse failed";
            return false;
        }
        return true; // blank lines only: nothing to add
    }
    const int c_id[3] = {panvy::csv_column(header, "id"), panvy::csv_column(header, "rid_or_aid"),
                         panvy::csv_column(header, "aid")};
    const int c_type = panvy::csv_column(header, "cardtype");
    const int c_name = panvy::csv_column(header, "display_name");
    const int c_cl = panvy::csv_column(header, "is_contactless");
    const int c_fb = panvy::csv_column(header, "fallback_allowed");
    const int c_cd = panvy::csv_column(header, "commondebit_always_debit");

    std::vector<panvy::RaidRow> gathered;
    std::unordered_map<std::string, size_t> index;
    std::vector<std::string> row;
    size_t rowno = 0;
    while (reader.next(row)) {
        ++rowno;
        auto cell = [&](int c) -> std::string_view {
            return c >= 0 && static_cast<size_t>(c) < row.size() ? panvy::trim(row[static_cast<size_t>(c)])
                                                                 : std::string_view();
        };
        std::string_view key;
        for (int c : c_id) {
            key = cell(c);
            if (!key.empty()) {
                break;
            }
        }
        if (key.empty() || !panvy::all_hex(key)) {
            err = panvy::strf("RID/AIDs: Failed parsing AID data, row %zu missing or invalid rid_or_aid: %s",
                              rowno, key.empty() ? "<EMPTY>" : std::string(key).c_str());
            return false;
        }
        std::string ukey = panvy::upper(key);
        auto it = index.find(ukey);
        if (it == index.end()) {
            it = index.emplace(ukey, gathered.size()).first;
            gathered.emplace_back();
            gathered.back().key.assign(key);
        }
        panvy::RaidRow &g = gathered[it->second];
        if (uint32_t ty = panvy::short_cardtype(cell(c_type)); ty != 0) {
            g.cardtype = ty;
        }
        bool cl = panvy::is_true_word(cell(c_cl));
        if (std::string_view name = cell(c_name); !name.empty()) {
            (cl ? g.cl_name : g.name).assign(name);
        }
        g.interfaces |= cl ? 2u : 1u;
        if (std::string_view fb = cell(c_fb); !fb.empty()) {
            g.fallback = panvy::is_true_word(fb) ? 1 : 2;
        }
        if (panvy::is_true_word(cell(c_cd))) {
            g.commondebit = 1;
        }
    }
    if (!reader.error().empty()) {
        err = "RID/AID parse failed";
        return false;
    }
    t->raids.merge(gathered);
    return true;
}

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
                std::fill(cells.begin(), cells.end(), nullptr);
                for (const auto &c : e.cells) {
                    cells[col_of[(*e.keys)[c.first]]] = &c.second;
                }
                csv_cell(out, panvy::entry_form(e));
                for (const auto *v : cells) {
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
                for (uint32_t side : {1u, 2u}) {
                    if ((r.interfaces & side) == 0) {
                        continue;
                    }
                    csv_cell(out, r.key);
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
