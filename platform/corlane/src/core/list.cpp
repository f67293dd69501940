// String lists, u64 lists and owning pointer lists over std containers.
#include <corlane/list.h>

#include "util.h"

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <new>
#include <string>
#include <vector>

using corlane::guarded;
using corlane::guarded_void;

// Keeps three kinds of list behind a C interface of opaque pointers: strings copied into the list,
// 64-bit numbers, and untyped pointers that the list may own. The exported functions check for
// null and for range, then work through the struct's own methods or directly on its container.
// String additions go through put, where the flags given at creation decide whether a string is
// dropped and where it lands. Pointer lists take a destroy and a compare callback instead, and
// only Q_list_add looks at their sort flag. Additions run inside guarded, which is handed the
// result to return if the work fails.
struct Q_list_str {
    unsigned flags = 0;
    std::vector<std::string> items;

    bool nocase() const { return (flags & Q_LIST_STR_NOCASE) != 0; }

    // Lengths are compared first, so the loop can index both strings with one counter. Folding
    // works byte by byte and never changes a length.
    bool equal(const std::string &a, std::string_view b) const {
        if (a.size() != b.size()) {
            return false;
        }
        if (!nocase()) {
            return a == b;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (corlane::ascii_lower(a[i]) != corlane::ascii_lower(b[i])) {
                return false;
            }
        }
        return true;
    }

    // This must agree with equal on case: both fold the same way, so strings that count as
    // duplicates also sort next to each other.
    bool less(std::string_view a, std::string_view b) const {
        if (!nocase()) {
            return a < b;
        }
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            // Plain char may be signed. The cast makes bytes from 0x80 up sort after ASCII, which
            // is also how the case-sensitive branch orders them.
            return static_cast<unsigned char>(corlane::ascii_lower(x)) <
                   static_cast<unsigned char>(corlane::ascii_lower(y));
        });
    }

    // Scans from the front even when the list is flagged as sorted, so the result is the first
    // match and does not depend on the order being intact.
    long find(std::string_view s) const {
        for (size_t i = 0; i < items.size(); ++i) {
            if (equal(items[i], s)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    // Stable, so strings that differ only in case keep their relative order: with the no-case
    // flag, b, A, a becomes A, a, b.
    void sort() {
        std::stable_sort(items.begin(), items.end(),
                         [this](const std::string &a, const std::string &b) { return less(a, b); });
    }

    // Adds following the UNIQUE and SORTED rules; at is the position for an
    // unsorted list.
    void put(std::string s, size_t at) {
        // A duplicate is dropped without an error, so callers still report success. With the
        // no-case flag, adding "ABC" to a list that holds "abc" changes nothing, and the first
        // spelling stays.
        if ((flags & Q_LIST_STR_UNIQUE) && find(s) >= 0) {
            return;
        }
        if (flags & Q_LIST_STR_SORTED) {
            // upper_bound lands after the entries that compare equal, so equal strings stay in the
            // order they were added. The binary search relies on the items already being in the
            // order that less defines.
            auto it =
                std::upper_bound(items.begin(), items.end(), s,
                                 [this](const std::string &a, const std::string &b) { return less(a, b); });
            items.insert(it, std::move(s));
            return;
        }
        // Here at must not exceed items.size(). Q_list_str_insert_at checks that itself, and the
        // other callers pass the current size to append.
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), std::move(s));
    }
};

namespace {

char *join(const Q_list_str_t *l, std::string_view sep) {
    if (l == nullptr) {
        return nullptr;
    }
    return guarded<char *>(nullptr, [&] {
        std::string out;
        // The separator goes in before each item except the first, so it never leads or trails.
        // Items a, empty, b joined with a comma give "a,,b", and a single item comes out
        // unchanged.
        for (size_t i = 0; i < l->items.size(); ++i) {
            if (i != 0) {
                out.append(sep);
            }
            out.append(l->items[i]);
        }
        return corlane::dup_str(out);
    });
}

} // namespace

extern "C" {

Q_API Q_list_str_t *Q_list_str_create(unsigned flags) {
    auto *l = new (std::nothrow) Q_list_str;
    if (l != nullptr) {
        l->flags = flags;
    }
    return l;
}

Q_API void Q_list_str_destroy(Q_list_str_t *l) {
    delete l;
}

Q_API unsigned Q_list_str_flags(const Q_list_str_t *l) {
    return l ? l->flags : 0;
}

// A null text is accepted only with length zero and then adds an empty string. Taking the length
// explicitly lets an item contain zero bytes.
Q_API bool Q_list_str_add_len(Q_list_str_t *l, const char *text, size_t len) {
    if (l == nullptr || (text == nullptr && len != 0)) {
        return false;
    }
    return guarded(false, [&] {
        // The text is copied into its own string before the vector changes, so it may point into
        // an item of this same list.
        l->put(text ? std::string(text, len) : std::string(), l->items.size());
        return true;
    });
}

Q_API bool Q_list_str_add(Q_list_str_t *l, const char *text) {
    if (text == nullptr) {
        return false;
    }
    return Q_list_str_add_len(l, text, std::strlen(text));
}

Q_API bool Q_list_str_add_fmt(Q_list_str_t *l, const char *fmt, ...) {
    if (l == nullptr || fmt == nullptr) {
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    // The lambda uses ap by reference and returns its result instead of leaving the function, so
    // va_end below runs on the formatting failure path too.
    bool ok = guarded(false, [&] {
        std::string s;
        if (!corlane::vformat(s, fmt, ap)) {
            return false;
        }
        l->put(std::move(s), l->items.size());
        return true;
    });
    va_end(ap);
    return ok;
}

// The index is only a request: on a sorted list put ignores it and picks the position itself. An
// index equal to the count appends.
Q_API bool Q_list_str_insert_at(Q_list_str_t *l, size_t index, const char *text) {
    if (l == nullptr || text == nullptr || index > l->items.size()) {
        return false;
    }
    return guarded(false, [&] {
        l->put(std::string(text), index);
        return true;
    });
}

// The flags of dst apply, not those of src. Adding b, a to a sorted dst that holds a gives a, a,
// b, or a, b if dst is also unique.
Q_API void Q_list_str_add_list(Q_list_str_t *dst, const Q_list_str_t *src) {
    if (dst == nullptr || src == nullptr) {
        return;
    }
    guarded_void([&] {
        std::vector<std::string> copy = src->items; // src may be dst
        for (auto &s : copy) {
            dst->put(std::move(s), dst->items.size());
        }
    });
}

Q_API size_t Q_list_str_count(const Q_list_str_t *l) {
    return l ? l->items.size() : 0;
}

// The pointer refers to the list's own storage. It must not be freed, and it stops being valid
// once that item is changed, moved or removed.
Q_API const char *Q_list_str_get(const Q_list_str_t *l, size_t index) {
    if (l == nullptr || index >= l->items.size()) {
        return nullptr;
    }
    return l->items[index].c_str();
}

Q_API long Q_list_str_find(const Q_list_str_t *l, const char *text) {
    if (l == nullptr || text == nullptr) {
        return -1;
    }
    return l->find(text);
}

Q_API bool Q_list_str_has(const Q_list_str_t *l, const char *text) {
    return Q_list_str_find(l, text) >= 0;
}

Q_API bool Q_list_str_remove(Q_list_str_t *l, size_t index) {
    if (l == nullptr || index >= l->items.size()) {
        return false;
    }
    l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

// Removes the first match only, under the list's case rule. A null list or text gives -1 from the
// search and so false here.
Q_API bool Q_list_str_remove_str(Q_list_str_t *l, const char *text) {
    long i = Q_list_str_find(l, text);
    return i >= 0 && Q_list_str_remove(l, static_cast<size_t>(i));
}

Q_API char *Q_list_str_pop_front(Q_list_str_t *l) {
    if (l == nullptr || l->items.empty()) {
        return nullptr;
    }
    // The copy is made before the item is erased. If the copy fails, the string stays in the list
    // and null is returned, so nothing is lost.
    char *s = corlane::dup_str(l->items.front());
    if (s != nullptr) {
        // Erasing the front of a vector shifts all remaining strings down, so draining a long list
        // this way costs far more than popping from the back.
        l->items.erase(l->items.begin());
    }
    return s;
}

Q_API char *Q_list_str_pop_back(Q_list_str_t *l) {
    if (l == nullptr || l->items.empty()) {
        return nullptr;
    }
    char *s = corlane::dup_str(l->items.back());
    if (s != nullptr) {
        l->items.pop_back();
    }
    return s;
}

Q_API void Q_list_str_clear(Q_list_str_t *l) {
    if (l != nullptr) {
        l->items.clear();
    }
}

// Orders the items once and leaves the flags alone, so later additions to a list without the
// sorted flag are still appended at the end.
Q_API void Q_list_str_sort(Q_list_str_t *l) {
    if (l != nullptr) {
        l->sort();
    }
}

Q_API Q_list_str_t *Q_list_str_duplicate(const Q_list_str_t *l) {
    if (l == nullptr) {
        return nullptr;
    }
    // Copies the flags along with the strings, so the duplicate follows the same rules. Both the
    // allocation and the string copies can throw, which is why plain new is used inside guarded.
    return guarded<Q_list_str_t *>(nullptr, [&] { return new Q_list_str(*l); });
}

Q_API char *Q_list_str_join(const Q_list_str_t *l, char sep) {
    // The view points at the parameter itself, which lives until join has returned.
    return join(l, std::string_view(&sep, 1));
}

Q_API char *Q_list_str_join_str(const Q_list_str_t *l, const char *sep) {
    return join(l, sep ? std::string_view(sep) : std::string_view());
}

// Each separator ends one piece, so "a,,b" gives a, empty, b and "a," gives a, empty. An empty
// text gives one empty string, not an empty list. The pieces pass through put, so the unique and
// sorted flags can drop or reorder them.
Q_API Q_list_str_t *Q_list_str_split(const char *text, char sep, unsigned flags) {
    if (text == nullptr) {
        return nullptr;
    }
    Q_list_str_t *l = Q_list_str_create(flags);
    if (l == nullptr) {
        return nullptr;
    }
    bool ok = guarded(false, [&] {
        std::string_view s(text);
        size_t start = 0;
        for (;;) {
            size_t pos = s.find(sep, start);
            if (pos == std::string_view::npos) {
                l->put(std::string(s.substr(start)), l->items.size());
                return true;
            }
            l->put(std::string(s.substr(start, pos - start)), l->items.size());
            // After a trailing separator start equals s.size(). substr accepts that and yields the
            // final empty piece.
            start = pos + 1;
        }
    });
    // A failure part way discards the pieces collected so far, so the caller gets the whole split
    // or null.
    if (!ok) {
        Q_list_str_destroy(l);
        return nullptr;
    }
    return l;
}

} // extern "C"

// ---- u64 lists ----

struct Q_list_u64 {
    std::vector<uint64_t> items;
};

extern "C" {

Q_API Q_list_u64_t *Q_list_u64_create(void) {
    return new (std::nothrow) Q_list_u64;
}

Q_API void Q_list_u64_destroy(Q_list_u64_t *l) {
    delete l;
}

// There are no flags here: values keep the order they were added in, and duplicates are kept.
Q_API bool Q_list_u64_add(Q_list_u64_t *l, uint64_t value) {
    if (l == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        l->items.push_back(value);
        return true;
    });
}

Q_API size_t Q_list_u64_count(const Q_list_u64_t *l) {
    return l ? l->items.size() : 0;
}

// out may be null when the caller only wants to know whether the index exists. On failure it is
// left untouched.
Q_API bool Q_list_u64_get(const Q_list_u64_t *l, size_t index, uint64_t *out) {
    if (l == nullptr || index >= l->items.size()) {
        return false;
    }
    if (out != nullptr) {
        *out = l->items[index];
    }
    return true;
}

Q_API bool Q_list_u64_has(const Q_list_u64_t *l, uint64_t value) {
    return l != nullptr && std::find(l->items.begin(), l->items.end(), value) != l->items.end();
}

Q_API bool Q_list_u64_remove(Q_list_u64_t *l, size_t index) {
    if (l == nullptr || index >= l->items.size()) {
        return false;
    }
    l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

Q_API void Q_list_u64_clear(Q_list_u64_t *l) {
    if (l != nullptr) {
        l->items.clear();
    }
}

Q_API Q_list_u64_t *Q_list_u64_duplicate(const Q_list_u64_t *l) {
    if (l == nullptr) {
        return nullptr;
    }
    return guarded<Q_list_u64_t *>(nullptr, [&] { return new Q_list_u64(*l); });
}

} // extern "C"

// ---- owning pointer lists ----

struct Q_list {
    unsigned flags = 0;
    // Null means the list only borrows its items, and dropping one then just forgets the pointer.
    Q_list_destroy_fn destroy = nullptr;
    // Three-way comparison, zero for equal and negative for before. When it is null, searches
    // compare the pointers themselves and sorting is unavailable.
    Q_list_cmp_fn cmp = nullptr;
    std::deque<void *> items;

    void drop(void *item) const {
        if (destroy != nullptr && item != nullptr) {
            destroy(item);
        }
    }

    ~Q_list() { clear(); }

    // The loop tests the list afresh each round, so an item that a destructor adds while this runs
    // is dropped as well.
    void clear() {
        // Items are taken out before their destructors run, so a destructor
        // that looks at the list sees it consistent.
        while (!items.empty()) {
            void *item = items.front();
            items.pop_front();
            drop(item);
        }
    }

    long find(const void *key) const {
        for (size_t i = 0; i < items.size(); ++i) {
            // cmp receives the stored item first and the key second. The key therefore need not be
            // an item, as long as cmp can handle it in that place.
            if (cmp ? cmp(items[i], key) == 0 : items[i] == key) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
};

extern "C" {

Q_API Q_list_t *Q_list_create(unsigned flags, Q_list_destroy_fn destroy, Q_list_cmp_fn cmp) {
    auto *l = new (std::nothrow) Q_list;
    if (l != nullptr) {
        l->flags = flags;
        l->destroy = destroy;
        l->cmp = cmp;
    }
    return l;
}

Q_API void Q_list_destroy(Q_list_t *l) {
    delete l;
}

// A false result means the item was not stored, so it still belongs to the caller, who must
// release it.
Q_API bool Q_list_add(Q_list_t *l, void *item) {
    if (l == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        // Sorting needs both the flag and a comparison. With the flag but no cmp, the item is
        // simply appended.
        if ((l->flags & Q_LIST_SORTED) && l->cmp != nullptr) {
            // Equal items keep their arrival order, because the search stops at the first item
            // that sorts after the new one.
            auto it = std::upper_bound(l->items.begin(), l->items.end(), item,
                                       [l](void *a, void *b) { return l->cmp(a, b) < 0; });
            l->items.insert(it, item);
        } else {
            l->items.push_back(item);
        }
        return true;
    });
}

// The sorted flag is not consulted here or in Q_list_insert_at. On a sorted list the caller must
// pick a fitting position or call Q_list_sort, since the search in Q_list_add depends on the
// order.
Q_API bool Q_list_push_front(Q_list_t *l, void *item) {
    if (l == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        l->items.push_front(item);
        return true;
    });
}

Q_API bool Q_list_insert_at(Q_list_t *l, size_t index, void *item) {
    if (l == nullptr || index > l->items.size()) {
        return false;
    }
    return guarded(false, [&] {
        l->items.insert(l->items.begin() + static_cast<std::ptrdiff_t>(index), item);
        return true;
    });
}

Q_API size_t Q_list_count(const Q_list_t *l) {
    return l ? l->items.size() : 0;
}

Q_API bool Q_list_is_empty(const Q_list_t *l) {
    return l == nullptr || l->items.empty();
}

// Null can also be a stored item, because additions accept it. Compare the index with Q_list_count
// to tell the two cases apart.
Q_API void *Q_list_get(const Q_list_t *l, size_t index) {
    if (l == nullptr || index >= l->items.size()) {
        return nullptr;
    }
    return l->items[index];
}

Q_API void *Q_list_peek_front(const Q_list_t *l) {
    return l && !l->items.empty() ? l->items.front() : nullptr;
}

Q_API void *Q_list_peek_back(const Q_list_t *l) {
    return l && !l->items.empty() ? l->items.back() : nullptr;
}

// Ownership moves to the caller: destroy is not run on an item that is popped or taken.
Q_API void *Q_list_pop_front(Q_list_t *l) {
    if (l == nullptr || l->items.empty()) {
        return nullptr;
    }
    void *item = l->items.front();
    l->items.pop_front();
    return item;
}

Q_API void *Q_list_pop_back(Q_list_t *l) {
    if (l == nullptr || l->items.empty()) {
        return nullptr;
    }
    void *item = l->items.back();
    l->items.pop_back();
    return item;
}

Q_API void *Q_list_take_at(Q_list_t *l, size_t index) {
    if (l == nullptr || index >= l->items.size()) {
        return nullptr;
    }
    void *item = l->items[index];
    l->items.erase(l->items.begin() + static_cast<std::ptrdiff_t>(index));
    return item;
}

Q_API bool Q_list_remove_at(Q_list_t *l, size_t index) {
    if (l == nullptr || index >= l->items.size()) {
        return false;
    }
    // The item is unlinked before destroy runs, the same order clear uses, so the callback never
    // finds it still in the list.
    l->drop(Q_list_take_at(l, index));
    return true;
}

Q_API bool Q_list_remove(Q_list_t *l, const void *key) {
    if (l == nullptr) {
        return false;
    }
    long i = l->find(key);
    return i >= 0 && Q_list_remove_at(l, static_cast<size_t>(i));
}

Q_API void Q_list_clear(Q_list_t *l) {
    if (l != nullptr) {
        l->clear();
    }
}

Q_API long Q_list_find(const Q_list_t *l, const void *key) {
    return l ? l->find(key) : -1;
}

// Without a comparison the order is left as it is. Items that compare equal keep their relative
// order.
Q_API void Q_list_sort(Q_list_t *l) {
    if (l == nullptr || l->cmp == nullptr) {
        return;
    }
    guarded_void([&] {
        std::stable_sort(l->items.begin(), l->items.end(),
                         [l](void *a, void *b) { return l->cmp(a, b) < 0; });
    });
}

Q_API void Q_list_foreach(const Q_list_t *l, Q_list_foreach_cb cb, void *arg) {
    if (l == nullptr || cb == nullptr) {
        return;
    }
    // The callback must not add or remove items, since that would invalidate the iterators this
    // loop holds. Returning false ends the walk early.
    for (void *item : l->items) {
        if (!cb(item, arg)) {
            break;
        }
    }
}

} // extern "C"
