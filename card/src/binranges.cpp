// BIN range tables: creation, adding range texts, counts, supported types
// and every lookup.  The CSV forms and the dumps live in binranges_csv.cpp.
#include "binranges_impl.h"
#include "guard.h"
#include "range_text.h"
#include "text_util.h"

#include <memory>

using panvy::BinEntry;
using panvy::guarded;
using panvy::guarded_void;
using panvy::set_err;

namespace panvy {

// The index is keyed by the upper-case form, so the lookup ignores case. The result points at the
// stored row and is not a copy.
const RaidRow *RaidTable::find(std::string_view key) const {
    auto it = index_.find(upper(key));
    return it == index_.end() ? nullptr : &rows_[it->second];
}

// A new key is appended, so the rows stay in order of first appearance, which the prefix searches
// depend on. A repeated key updates the present row field by field, and zero or empty fields leave
// the old value: a row that carries only a name does not wipe the cardtype.
void RaidTable::merge(const std::vector<RaidRow> &rows) {
    for (const auto &r : rows) {
        std::string k = upper(r.key);
        auto it = index_.find(k);
        if (it == index_.end()) {
            index_.emplace(std::move(k), rows_.size());
            rows_.push_back(r);
            continue;
        }
        RaidRow &s = rows_[it->second];
        if (r.cardtype != 0) {
            s.cardtype = r.cardtype;
        }
        if (!r.name.empty()) {
            s.name = r.name;
        }
        if (!r.cl_name.empty()) {
            s.cl_name = r.cl_name;
        }
        if (r.fallback != 0) {
            s.fallback = r.fallback;
        }
        if (r.commondebit != 0) {
            s.commondebit = r.commondebit;
        }
        // Interface bits accumulate, so a later row can add some but not take any away.
        s.interfaces |= r.interfaces;
    }
}

// The test is by prefix, so an AID with further digits also counts: A000000004220301 matches
// A0000000042203.
bool is_us_common_debit_aid(std::string_view aid) {
    static constexpr std::string_view kAids[] = {"A0000000042203", "A0000000980840", "A0000001524010",
                                                 "A000000333010108", "A0000006200620"};
    for (auto p : kAids) {
        if (istarts_with(aid, p)) {
            return true;
        }
    }
    return false;
}

} // namespace panvy

namespace {

using Tables = QC_binranges;

// Turns a null pointer into an empty view, so that callers need to test for emptiness only.
std::string_view sv(const char *s) {
    return s == nullptr ? std::string_view() : std::string_view(s);
}

// The text is parsed into a local batch and merged only after the whole of it succeeded, so a bad
// text leaves the table as it was. The member pointer selects which list receives the entries.
bool add_text(Tables *t, panvy::BinList Tables::*list, const char *text, uint32_t type, char *err,
              size_t errlen) {
    if (t == nullptr) {
        set_err(err, errlen, "Invalid use");
        return false;
    }
    std::vector<BinEntry> batch;
    std::string msg;
    if (!panvy::parse_range_text(sv(text), type, batch, msg)) {
        set_err(err, errlen, msg);
        return false;
    }
    (t->*list).merge(std::move(batch));
    return true;
}

bool add_text_file(Tables *t, panvy::BinList Tables::*list, const char *path, uint32_t type, char *err,
                   size_t errlen) {
    if (t == nullptr) {
        set_err(err, errlen, "Invalid use");
        return false;
    }
    std::string text;
    std::string msg;
    if (!panvy::read_file(path, text, msg)) {
        set_err(err, errlen, msg);
        return false;
    }
    // The text is passed on as a C string, so it ends at the first zero byte of the file.
    return add_text(t, list, text.c_str(), type, err, errlen);
}

// Global list (unless masked) then ranges of one table.
const BinEntry *account_entry(const Tables *t, std::string_view account, bool masked) {
    if (!masked) {
        // A global hit ends the search at once, even if the ranges list holds a narrower entry for
        // the same account.
        if (const BinEntry *e = t->global.match(account, false)) {
            return e;
        }
    }
    return t->ranges.match(account, masked);
}

// Adds up f over the table and all its ancestors; a null table gives 0.
size_t count(const Tables *t, size_t (*f)(const Tables *)) {
    size_t n = 0;
    for (; t != nullptr; t = t->parent) {
        n += f(t);
    }
    return n;
}

// Changes only this table. Switching a bit off does not hide the same bit in a parent, because
// has_bits() also asks the ancestors.
void set_bits(Tables *t, uint32_t bits, bool on) {
    if (t == nullptr) {
        return;
    }
    if (on) {
        t->supported |= bits;
    } else {
        t->supported &= ~bits;
    }
}

// One common bit is enough: for a mask of 0x3800, a table with just 0x800 set answers true.
bool has_bits(const Tables *t, uint32_t bits) {
    for (; t != nullptr; t = t->parent) {
        if ((t->supported & bits) != 0) {
            return true;
        }
    }
    return false;
}

void fields(const BinEntry &e, uint64_t *card_min, uint64_t *card_max, uint32_t *len_min, uint32_t *len_max,
            uint32_t *cardtype) {
    if (card_min != nullptr) {
        *card_min = e.card_min;
    }
    if (card_max != nullptr) {
        *card_max = e.card_max;
    }
    if (len_min != nullptr) {
        *len_min = e.len_min;
    }
    if (len_max != nullptr) {
        *len_max = e.len_max;
    }
    if (cardtype != nullptr) {
        *cardtype = e.cardtype;
    }
}

} // namespace

extern "C" {

// The table is built privately and handed out only at the end, so after a failure *out is null and
// the caller has nothing to destroy. An empty text is treated like a null one and skipped.
QC_API int QC_binranges_create(QC_binranges_t **out, const char *ranges, const char *pclevel,
                               const char *raid, char *err, size_t errlen) {
    return guarded(QC_ERR_INVALID_USE, [&]() -> int {
        if (out == nullptr) {
            set_err(err, errlen, "Invalid use");
            return QC_ERR_INVALID_USE;
        }
        *out = nullptr;
        auto t = std::make_unique<Tables>();
        if (ranges != nullptr && *ranges != '\0' &&
            !QC_binranges_add_range(t.get(), ranges, 0, err, errlen)) {
            return QC_ERR_RANGES;
        }
        if (pclevel != nullptr && *pclevel != '\0' &&
            !QC_binranges_add_pclevel(t.get(), pclevel, 0, err, errlen)) {
            return QC_ERR_PCLEVEL;
        }
        if (raid != nullptr && *raid != '\0' && !QC_binranges_add_raid(t.get(), raid, err, errlen)) {
            return QC_ERR_RAID;
        }
        *out = t.release();
        return QC_OK;
    });
}

// The function takes over global_csv in every case. The owner is set up before any check, so the
// buffer is also freed when out is null.
QC_API int QC_binranges_create_global(QC_binranges_t **out, char *global_csv, size_t len, const char *raid,
                                      char *err, size_t errlen) {
    std::unique_ptr<char, void (*)(void *)> owned(global_csv, Q_free);
    return guarded(QC_ERR_INVALID_USE, [&]() -> int {
        if (out == nullptr) {
            set_err(err, errlen, "Invalid use");
            return QC_ERR_INVALID_USE;
        }
        *out = nullptr;
        auto t = std::make_unique<Tables>();
        // The length is tested before release(), so a buffer of length 0 stays with owned and is
        // freed here. After release() it is the callee's concern.
        if (owned && len > 0 && !QC_binranges_add_global(t.get(), owned.release(), len, 0, err, errlen)) {
            return QC_ERR_GLOBAL;
        }
        if (raid != nullptr && *raid != '\0' && !QC_binranges_add_raid(t.get(), raid, err, errlen)) {
            return QC_ERR_RAID;
        }
        *out = t.release();
        return QC_OK;
    });
}

// A path that is null or empty leaves its text empty, and QC_binranges_create() skips empty texts.
// An empty file therefore has the same effect as no file.
QC_API int QC_binranges_create_from_files(QC_binranges_t **out, const char *ranges_path,
                                          const char *pclevel_path, const char *raid_path, char *err,
                                          size_t errlen) {
    return guarded(QC_ERR_INVALID_USE, [&]() -> int {
        if (out == nullptr) {
            set_err(err, errlen, "Invalid use");
            return QC_ERR_INVALID_USE;
        }
        *out = nullptr;
        std::string texts[3];
        const char *paths[3] = {ranges_path, pclevel_path, raid_path};
        // The codes run parallel to paths, so that a read error names the table whose file failed.
        const int codes[3] = {QC_ERR_RANGES, QC_ERR_PCLEVEL, QC_ERR_RAID};
        for (int i = 0; i < 3; ++i) {
            std::string msg;
            if (paths[i] != nullptr && *paths[i] != '\0' && !panvy::read_file(paths[i], texts[i], msg)) {
                set_err(err, errlen, msg);
                return codes[i];
            }
        }
        return QC_binranges_create(out, texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), err, errlen);
    });
}

QC_API int QC_binranges_create_global_from_files(QC_binranges_t **out, const char *global_path,
                                                 const char *raid_path, char *err, size_t errlen) {
    return guarded(QC_ERR_INVALID_USE, [&]() -> int {
        if (out == nullptr) {
            set_err(err, errlen, "Invalid use");
            return QC_ERR_INVALID_USE;
        }
        *out = nullptr;
        std::string global;
        std::string raid;
        std::string msg;
        if (global_path != nullptr && *global_path != '\0' && !panvy::read_file(global_path, global, msg)) {
            set_err(err, errlen, msg);
            return QC_ERR_GLOBAL;
        }
        if (raid_path != nullptr && *raid_path != '\0' && !panvy::read_file(raid_path, raid, msg)) {
            set_err(err, errlen, msg);
            return QC_ERR_RAID;
        }
        // QC_binranges_create_global() releases its buffer with Q_free, so it cannot be given the
        // string's own memory. The copy is made after both files are read, so that no early return
        // has to free it.
        char *copy = global.empty() ? nullptr : panvy::dup_for_caller(global);
        if (!global.empty() && copy == nullptr) {
            set_err(err, errlen, "out of memory");
            return QC_ERR_GLOBAL;
        }
        return QC_binranges_create_global(out, copy, global.size(), raid.c_str(), err, errlen);
    });
}

// The child starts with empty tables and stores only the pointer. Its lookups follow that pointer,
// so the parent must outlive the child.
QC_API QC_binranges_t *QC_binranges_create_child(const QC_binranges_t *parent) {
    return guarded<QC_binranges_t *>(nullptr, [&] {
        auto t = std::make_unique<Tables>();
        t->parent = parent;
        return t.release();
    });
}

// Refuses a parent that is t itself or has t among its ancestors. The lookups follow parent until
// it is null, so a cycle would keep them running for ever. A null parent detaches the table.
QC_API bool QC_binranges_attach_parent(QC_binranges_t *t, const QC_binranges_t *parent) {
    if (t == nullptr) {
        return false;
    }
    for (const Tables *p = parent; p != nullptr; p = p->parent) {
        if (p == t) {
            return false;
        }
    }
    t->parent = parent;
    return true;
}

QC_API void QC_binranges_destroy(QC_binranges_t *t) {
    delete t;
}

QC_API bool QC_binranges_add_range(QC_binranges_t *t, const char *text, uint32_t type, char *err,
                                   size_t errlen) {
    return guarded(false, [&] { return add_text(t, &Tables::ranges, text, type, err, errlen); });
}

// Uses the same text syntax as the ranges, but the entries go to a list of their own that only the
// pclevel lookup reads.
QC_API bool QC_binranges_add_pclevel(QC_binranges_t *t, const char *text, uint32_t type, char *err,
                                     size_t errlen) {
    return guarded(false, [&] { return add_text(t, &Tables::pclevel, text, type, err, errlen); });
}

QC_API bool QC_binranges_add_range_file(QC_binranges_t *t, const char *path, uint32_t type, char *err,
                                        size_t errlen) {
    return guarded(false, [&] { return add_text_file(t, &Tables::ranges, path, type, err, errlen); });
}

QC_API bool QC_binranges_add_pclevel_file(QC_binranges_t *t, const char *path, uint32_t type, char *err,
                                          size_t errlen) {
    return guarded(false, [&] { return add_text_file(t, &Tables::pclevel, path, type, err, errlen); });
}

// Here the text travels with its length and not as a C string. QC_binranges_add_global() is handed
// a heap copy, as in the create functions, because the local string dies on return.
QC_API bool QC_binranges_add_global_file(QC_binranges_t *t, const char *path, uint32_t type, char *err,
                                         size_t errlen) {
    return guarded(false, [&] {
        if (t == nullptr) {
            set_err(err, errlen, "Invalid use");
            return false;
        }
        std::string text;
        std::string msg;
        if (!panvy::read_file(path, text, msg)) {
            set_err(err, errlen, msg);
            return false;
        }
        char *copy = panvy::dup_for_caller(text);
        if (copy == nullptr) {
            set_err(err, errlen, "out of memory");
            return false;
        }
        return QC_binranges_add_global(t, copy, text.size(), type, err, errlen);
    });
}

QC_API bool QC_binranges_add_raid_file(QC_binranges_t *t, const char *path, char *err, size_t errlen) {
    return guarded(false, [&] {
        if (t == nullptr) {
            set_err(err, errlen, "Invalid use");
            return false;
        }
        std::string text;
        std::string msg;
        if (!panvy::read_file(path, text, msg)) {
            set_err(err, errlen, msg);
            return false;
        }
        return QC_binranges_add_raid(t, text.c_str(), err, errlen);
    });
}

// The supported bits are one set for the whole table, so this also drops those switched on through
// the setters. Clearing the pclevel or raid tables leaves them alone.
QC_API void QC_binranges_clear_range(QC_binranges_t *t) {
    if (t != nullptr) {
        t->ranges.clear();
        t->supported = 0;
    }
}

QC_API void QC_binranges_clear_pclevel(QC_binranges_t *t) {
    if (t != nullptr) {
        t->pclevel.clear();
    }
}

QC_API void QC_binranges_clear_global(QC_binranges_t *t) {
    if (t != nullptr) {
        t->global.clear();
        t->supported = 0;
    }
}

QC_API void QC_binranges_clear_raids(QC_binranges_t *t) {
    if (t != nullptr) {
        t->raids.clear();
    }
}

// The sum covers the whole parent chain, which makes it the upper bound for the index of
// QC_binranges_range_data_at().
QC_API size_t QC_binranges_num_ranges(const QC_binranges_t *t) {
    return count(t, [](const Tables *x) { return x->ranges.size(); });
}

QC_API size_t QC_binranges_num_pclevel(const QC_binranges_t *t) {
    return count(t, [](const Tables *x) { return x->pclevel.size(); });
}

QC_API size_t QC_binranges_num_global(const QC_binranges_t *t) {
    return count(t, [](const Tables *x) { return x->global.size(); });
}

// A key present in both a child and its parent is counted twice.
QC_API size_t QC_binranges_num_raids(const QC_binranges_t *t) {
    return count(t, [](const Tables *x) { return x->raids.size(); });
}

QC_API void QC_binranges_set_supports_interac(QC_binranges_t *t, bool on) {
    set_bits(t, QC_CARDTYPE_INTERAC, on);
}
QC_API void QC_binranges_set_supports_ebt(QC_binranges_t *t, bool on) {
    set_bits(t, QC_CARDTYPE_EBT, on);
}
// Sets or clears the three debit bits 0x800, 0x1000 and 0x2000 together, while the matching query
// is content with any one of them.
QC_API void QC_binranges_set_supports_debit(QC_binranges_t *t, bool on) {
    set_bits(t, QC_CARDTYPE_USDEBIT, on);
}
QC_API bool QC_binranges_supports_interac(const QC_binranges_t *t) {
    return has_bits(t, QC_CARDTYPE_INTERAC);
}
QC_API bool QC_binranges_supports_ebt(const QC_binranges_t *t) {
    return has_bits(t, QC_CARDTYPE_EBT);
}
QC_API bool QC_binranges_supports_debit(const QC_binranges_t *t) {
    return has_bits(t, QC_CARDTYPE_USDEBIT);
}

// Searches this table only; walking the parents is up to the caller. Without all, an id of up to
// ten characters needs an exact key, and a longer one takes the first row whose key is a prefix of
// it. With all, the types of the matching rows are combined. If that yields nothing, the row for
// the first ten characters decides.
QC_API uint32_t QC_binranges_cardtype_from_raid(const QC_binranges_t *t, const char *id, bool all) {
    return guarded(0u, [&]() -> uint32_t {
        if (t == nullptr || id == nullptr || *id == '\0') {
            return 0;
        }
        std::string_view idv(id);
        auto rid_row = [&]() -> uint32_t {
            const panvy::RaidRow *r = t->raids.find(idv.substr(0, 10));
            return r == nullptr ? 0 : r->cardtype;
        };
        if (!all && idv.size() <= 10) {
            return rid_row();
        }
        uint32_t result = 0;
        for (const auto &row : t->raids.rows()) {
            std::string_view key = row.key;
            // A ten-character key would match every longer id that begins with it and could hide a
            // more specific row further down. It is left to rid_row() as the last resort.
            if (key.size() == 10 && idv.size() != 10) {
                continue;
            }
            // The direction depends on the id: a ten-character id collects the keys that begin
            // with it, any other id looks for keys that it begins with.
            bool m = idv.size() == 10 ? (key.size() >= 10 && panvy::iequals(key.substr(0, 10), idv))
                                      : panvy::istarts_with(idv, key);
            if (!m) {
                continue;
            }
            // The first matching row decides, even if its type is 0; rid_row() is not asked then.
            if (!all) {
                return row.cardtype;
            }
            result |= row.cardtype;
        }
        return result != 0 ? result : rid_row();
    });
}

// The AID is resolved first and picks the table where the account search starts. Its type normally
// wins, and only QC_CARDTYPE_OTHERDEBIT is refined with the help of the account.
QC_API uint32_t QC_binranges_cardtype(const QC_binranges_t *t, const char *account, bool masked,
                                      const char *aid, Q_hash_dict_t **data) {
    if (data != nullptr) {
        *data = nullptr;
    }
    return guarded(0u, [&]() -> uint32_t {
        std::string_view acct = sv(account);
        std::string_view aidv = sv(aid);
        if (t == nullptr || (acct.empty() && aidv.empty())) {
            return 0;
        }
        // An AID that is not hexadecimal gives 0 even if the account alone would have matched.
        if (!aidv.empty() && !panvy::all_hex(aidv)) {
            return 0;
        }
        const Tables *used = t;
        uint32_t aid_type = 0;
        if (!aidv.empty()) {
            used = nullptr;
            for (const Tables *p = t; p != nullptr; p = p->parent) {
                aid_type = QC_binranges_cardtype_from_raid(p, aid, false);
                if (aid_type != 0) {
                    used = p;
                    break;
                }
            }
            // An AID that no table in the chain knows ends the lookup; the account is not used in
            // its place.
            if (used == nullptr) {
                return 0;
            }
            if (acct.empty()) {
                return aid_type;
            }
        }
        const BinEntry *hit = nullptr;
        // Starts at the table that knew the AID, so ranges of tables below it are not consulted.
        // Without an AID, this is t itself. The first hit ends the search even if its cardtype is
        // 0.
        for (const Tables *p = used; p != nullptr && hit == nullptr; p = p->parent) {
            hit = account_entry(p, acct, masked);
        }
        uint32_t acct_type = hit == nullptr ? 0 : hit->cardtype;
        // The data is delivered even where the AID alone decides the type. The dictionary belongs
        // to the matched entry and is destroyed with it, so the caller must not free it.
        if (hit != nullptr && data != nullptr) {
            *data = hit->data();
        }
        // For example, an AID of type 0x1 with an account of type 0x2 gives 0x1; the account's
        // type counts only when there was no AID.
        if (aid_type != QC_CARDTYPE_OTHERDEBIT) {
            return aid_type != 0 ? aid_type : acct_type;
        }
        // A common debit AID does not tell the brand, so a known account type is preferred here.
        if (panvy::is_us_common_debit_aid(aidv)) {
            return acct_type != 0 ? acct_type : aid_type;
        }
        // Either source can settle the brand. An RID row of type 0x1 gives 0x800; an account of
        // type 0x2 without an RID row gives 0x1000. Visa is tested first and so wins if the two
        // disagree.
        std::string rid(aidv.substr(0, 10));
        uint32_t rid_type = QC_binranges_cardtype_from_raid(used, rid.c_str(), false);
        if (rid_type == QC_CARDTYPE_VISA || acct_type == QC_CARDTYPE_VISA) {
            return QC_CARDTYPE_VISADEBIT;
        }
        if (rid_type == QC_CARDTYPE_MC || acct_type == QC_CARDTYPE_MC) {
            return QC_CARDTYPE_MCDEBIT;
        }
        return QC_CARDTYPE_OTHERDEBIT;
    });
}

// Each table is asked completely, global before pclevel, before its parent gets a turn, so a
// child's entry overrides the parent's. The first hit is final, even with a level of 0.
QC_API uint32_t QC_binranges_pclevel(const QC_binranges_t *t, const char *account, bool masked) {
    return guarded(0u, [&]() -> uint32_t {
        std::string_view acct = sv(account);
        if (acct.empty()) {
            return 0;
        }
        for (; t != nullptr; t = t->parent) {
            if (!masked) {
                if (const BinEntry *e = t->global.match(acct, false)) {
                    return e->pclevel;
                }
            }
            if (const BinEntry *e = t->pclevel.match(acct, masked)) {
                return e->pclevel;
            }
        }
        return 0;
    });
}

// An AID longer than ten characters first looks for a row whose key is a prefix of it, leaving
// ten-character keys aside, and then falls back to the row of its first ten characters. Parents
// are not searched.
QC_API const char *QC_binranges_raid_display_name(const QC_binranges_t *t, const char *aid,
                                                  bool contactless) {
    return guarded<const char *>(nullptr, [&]() -> const char * {
        if (t == nullptr || aid == nullptr || *aid == '\0') {
            return nullptr;
        }
        std::string_view a(aid);
        const panvy::RaidRow *row = nullptr;
        if (a.size() > 10) {
            for (const auto &r : t->raids.rows()) {
                if (r.key.size() != 10 && panvy::istarts_with(a, r.key)) {
                    row = &r;
                    break;
                }
            }
        }
        if (row == nullptr) {
            row = t->raids.find(a.substr(0, 10));
        }
        if (row == nullptr) {
            return nullptr;
        }
        const std::string &name = contactless ? row->cl_name : row->name;
        // The text belongs to the row and must not be freed. An empty name gives null; the
        // contactless name is not replaced by the plain one.
        return name.empty() ? nullptr : name.c_str();
    });
}

// Only rows with exactly this type, a key length other than ten and a non-zero fallback have a
// say. One row with the value 1 is enough for true; if all of them hold other values, the answer
// is false.
QC_API bool QC_binranges_cardtype_fallback_allowed(const QC_binranges_t *t, uint32_t cardtype) {
    if (t == nullptr) {
        return false;
    }
    bool any = false;
    bool yes = false;
    for (const auto &r : t->raids.rows()) {
        if (r.key.size() != 10 && r.cardtype == cardtype && r.fallback != 0) {
            any = true;
            yes = yes || r.fallback == 1;
        }
    }
    if (any) {
        return yes;
    }
    // No row had a say, so the rows of the general debit type decide if debit is supported.
    // Excluding that type here limits the recursion to one step.
    if (cardtype != QC_CARDTYPE_OTHERDEBIT && QC_binranges_supports_debit(t)) {
        return QC_binranges_cardtype_fallback_allowed(t, QC_CARDTYPE_OTHERDEBIT);
    }
    return false;
}

// An AID outside the common debit list gives 0. A row with exactly this key decides, even when its
// value is 0; otherwise the first row that shares the first ten characters does.
QC_API int QC_binranges_commondebit_always_debit(const QC_binranges_t *t, const char *aid) {
    return guarded(0, [&]() -> int {
        if (t == nullptr || aid == nullptr || !panvy::is_us_common_debit_aid(aid)) {
            return 0;
        }
        std::string_view a(aid);
        if (const panvy::RaidRow *own = t->raids.find(a)) {
            return own->commondebit;
        }
        for (const auto &r : t->raids.rows()) {
            // The length test keeps shorter keys out, so that ten characters are compared with
            // ten.
            if (r.key.size() >= 10 &&
                panvy::iequals(std::string_view(r.key).substr(0, 10), a.substr(0, 10))) {
                return r.commondebit;
            }
        }
        return 0;
    });
}

// A null or empty text counts as valid. The parsed entries are thrown away, so the type passed to
// the parser is not kept anywhere.
QC_API bool QC_binranges_validate_range(const char *text, char *err, size_t errlen) {
    return guarded(false, [&] {
        if (text == nullptr || *text == '\0') {
            return true;
        }
        std::vector<BinEntry> batch;
        std::string msg;
        if (!panvy::parse_range_text(text, QC_CARDTYPE_GIFT, batch, msg)) {
            set_err(err, errlen, msg);
            return false;
        }
        return true;
    });
}

// A temporary list gives the text the same matching rules as a real table, including the
// preference for the narrowest entry. An unreadable text and an account without a match both give
// 0.
QC_API uint32_t QC_binranges_cardtype_from_range(const char *text, const char *account, uint32_t type,
                                                 bool masked) {
    return guarded(0u, [&]() -> uint32_t {
        std::vector<BinEntry> batch;
        std::string msg;
        if (account == nullptr || !panvy::parse_range_text(sv(text), type, batch, msg)) {
            return 0;
        }
        panvy::BinList list;
        list.merge(std::move(batch));
        const BinEntry *e = list.match(account, masked);
        return e == nullptr ? 0 : e->cardtype;
    });
}

QC_API bool QC_binranges_range_data(const char *text, uint32_t type, uint64_t *card_min, uint64_t *card_max,
                                    uint32_t *len_min, uint32_t *len_max, uint32_t *cardtype) {
    return guarded(false, [&] {
        std::vector<BinEntry> batch;
        std::string msg;
        if (!panvy::parse_range_text(sv(text), type, batch, msg)) {
            return false;
        }
        // Reports the first entry in the order the parser delivered; the batch is not sorted, and
        // further entries are ignored.
        fields(batch.front(), card_min, card_max, len_min, len_max, cardtype);
        return true;
    });
}

// The index runs through the ranges of t and then on through its ancestors. With 3 ranges in t,
// index 4 is the parent's entry 1. Within a table the order is that of the sorted list, so adding
// ranges can shift the positions.
QC_API bool QC_binranges_range_data_at(const QC_binranges_t *t, size_t index, uint64_t *card_min,
                                       uint64_t *card_max, uint32_t *len_min, uint32_t *len_max,
                                       uint32_t *cardtype) {
    for (; t != nullptr; t = t->parent) {
        if (index < t->ranges.size()) {
            fields(t->ranges.at(index), card_min, card_max, len_min, len_max, cardtype);
            return true;
        }
        index -= t->ranges.size();
    }
    return false;
}

} // extern "C"
