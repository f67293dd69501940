// String dictionary: insertion-ordered pairs with a hash index.  Removal is
// linear in the number of pairs, which suits the request/result dictionaries
// (tens to a few hundred pairs) this library serves.
#include <corlane/dict.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util.h"

using corlane::wipe;

namespace {

std::string fold(const char *k, bool nocase) {
    // Has to give the same bytes as LookupKey does for the same key: reindex stores this result in
    // the index, and look-ups then search with LookupKey's.
    return nocase ? corlane::ascii_fold(k) : std::string(k);
}

// A key as the index holds it, for a look-up: the caller's own bytes when
// case matters, else folded into a buffer on the stack (the heap only for
// keys longer than it), so that finding a key allocates nothing.
class LookupKey {
  public:
    // With case kept, the view points at the caller's k, so k must outlive this object.
    LookupKey(const char *k, bool nocase) {
        size_t n = std::strlen(k);
        if (!nocase) {
            view_ = std::string_view(k, n);
            return;
        }
        char *dst = small_;
        // No terminator is stored, so a 96-byte key still fits the stack buffer and a 97-byte one
        // goes to the heap.
        if (n > sizeof small_) {
            big_.resize(n);
            dst = big_.data();
        }
        for (size_t i = 0; i < n; i++) {
            dst[i] = corlane::ascii_lower(k[i]);
        }
        view_ = std::string_view(dst, n);
    }
    // A copy's view_ would still point into the source object's small_ or big_, so copying is
    // ruled out.
    LookupKey(const LookupKey &) = delete;
    LookupKey &operator=(const LookupKey &) = delete;
    std::string_view str() const { return view_; }

  private:
    char small_[96];
    std::string big_;
    std::string_view view_;
};

// The index is searched with a string_view (no key copied for a look-up).
struct KeyHash {
    using is_transparent = void;
    // Stored strings and searched views are both hashed as string_view, so equal bytes give equal
    // hashes. Both this type and KeyEq need is_transparent for find to accept a view directly.
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct KeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

} // namespace

// Each entry has one index item that maps its folded key to its position in entries. The entry
// itself keeps the spelling it was first inserted with. Code that moves, adds or removes entries
// must bring the index along.
struct Q_hash_dict {
    struct Entry {
        std::string key;
        std::string value;
    };
    unsigned flags = 0;
    std::vector<Entry> entries;
    // Positions rather than pointers, so they stay right when the vector grows and moves its
    // entries.
    std::unordered_map<std::string, size_t, KeyHash, KeyEq> index; // folded key -> position
    mutable bool order_dirty = false;
    // Buckets asked for at creation, taken by the first insert: most
    // dictionaries of a request stay empty, and an index sized up front
    // costs an allocation each.
    size_t reserve_hint = 0;

    bool nocase() const { return (flags & Q_DICT_NOCASE) != 0; }
    bool secret() const { return (flags & Q_DICT_SECRET) != 0; }

    ~Q_hash_dict() { clear(); }

    void clear() {
        // Values must be wiped before the strings give their memory back. The flags stay, so a
        // cleared dictionary goes on with the same behaviour.
        if (secret()) {
            for (auto &e : entries) {
                wipe(e.value);
            }
        }
        entries.clear();
        index.clear();
    }

    void reindex() {
        index.clear();
        for (size_t i = 0; i < entries.size(); ++i) {
            index.emplace(fold(entries[i].key.c_str(), nocase()), i);
        }
    }

    // Sorted dictionaries keep insertion order internally and are sorted
    // lazily before enumeration.
    void ensure_order() const {
        if (!order_dirty) {
            return;
        }
        // Sorting happens under const, so even a read by position can move entries. Value or key
        // pointers handed out before the sort must not be used after it.
        auto *self = const_cast<Q_hash_dict *>(this);
        bool nc = nocase();
        // Compares folded keys: "b", "A" becomes "A", "b" when case is ignored, while otherwise
        // "B" sorts before "a".
        std::stable_sort(self->entries.begin(), self->entries.end(), [nc](const Entry &a, const Entry &b) {
            return fold(a.key.c_str(), nc) < fold(b.key.c_str(), nc);
        });
        // The sort changed the positions: inserting b then a gave b=0, a=1, and the index must now
        // say a=0, b=1.
        self->reindex();
        self->order_dirty = false;
    }

    // The result points into entries, so it holds only until the next insert, removal or sort.
    const Entry *find(const char *key) const {
        if (key == nullptr || entries.empty()) {
            return nullptr;
        }
        LookupKey k(key, nocase());
        auto it = index.find(k.str());
        return it == index.end() ? nullptr : &entries[it->second];
    }

    // key must not be null; the exported functions check that first. value arrives as its own
    // string, so a caller may pass text that lies in the value being replaced.
    void put(const char *key, std::string value) {
        LookupKey lk(key, nocase());
        auto it = index.find(lk.str());
        if (it != index.end()) {
            // An existing pair keeps its position and first spelling: with case ignored, "Host"
            // then "HOST" leaves one pair named "Host" with the second value. The sort order
            // depends on keys alone, so order_dirty is not touched.
            auto &v = entries[it->second].value;
            if (secret()) {
                wipe(v);
            }
            v = std::move(value);
            return;
        }
        if (reserve_hint != 0) {
            index.reserve(reserve_hint);
            // Room for a few pairs at once instead of growing 1, 2, 4, 8.
            entries.reserve(std::min<size_t>(reserve_hint, 8));
            // Zeroed so that the reservation happens once. A hint of 16 gives the index room for
            // 16 keys and the vector room for 8 pairs.
            reserve_hint = 0;
        }
        // The size before the push is the position the new entry is about to take.
        index.emplace(std::string(lk.str()), entries.size());
        entries.push_back(Entry{key, std::move(value)});
        if (flags & Q_DICT_SORTED) {
            order_dirty = true;
        }
    }
};

extern "C" {

Q_API void Q_free(void *p) {
    std::free(p);
}

// A len of (size_t)-1 means p is NUL-terminated text, which is measured before it is wiped.
// OPENSSL_cleanse is used because a plain memset just before free may be optimised away.
Q_API void Q_free_secret(void *p, size_t len) {
    if (p == nullptr) {
        return;
    }
    if (len == static_cast<size_t>(-1)) {
        len = std::strlen(static_cast<char *>(p));
    }
    OPENSSL_cleanse(p, len);
    std::free(p);
}

// The second argument is ignored, and buckets is only remembered until the first insert.
Q_API Q_hash_dict_t *Q_hash_dict_create(size_t buckets, unsigned, unsigned flags) {
    auto *d = new (std::nothrow) Q_hash_dict;
    if (d == nullptr) {
        return nullptr;
    }
    d->flags = flags;
    d->reserve_hint = buckets;
    return d;
}

Q_API void Q_hash_dict_destroy(Q_hash_dict_t *d) {
    delete d;
}

Q_API unsigned Q_hash_dict_flags(const Q_hash_dict_t *d) {
    return d ? d->flags : 0;
}

// A null value is stored as "", so the key then exists and get returns an empty string rather than
// null.
Q_API bool Q_hash_dict_insert(Q_hash_dict_t *d, const char *key, const char *value) {
    if (d == nullptr || key == nullptr) {
        return false;
    }
    d->put(key, value ? std::string(value) : std::string());
    return true;
}

// The value may hold NUL bytes. get_len reports its full length, while a reader of get's result as
// C text stops at the first NUL.
Q_API bool Q_hash_dict_insert_len(Q_hash_dict_t *d, const char *key, const char *value, size_t len) {
    if (d == nullptr || key == nullptr || (value == nullptr && len != 0)) {
        return false;
    }
    d->put(key, value ? std::string(value, len) : std::string());
    return true;
}

Q_API bool Q_hash_dict_insert_fmt(Q_hash_dict_t *d, const char *key, const char *fmt, ...) {
    if (d == nullptr || key == nullptr || fmt == nullptr) {
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) {
        va_end(ap2);
        return false;
    }
    // For "%d" with 42, n is 2. The second pass is given 3 bytes, and its terminator lands on the
    // one the string already keeps after its last character.
    std::string s(static_cast<size_t>(n), '\0');
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
    va_end(ap2);
    d->put(key, std::move(s));
    return true;
}

Q_API const char *Q_hash_dict_get(const Q_hash_dict_t *d, const char *key) {
    if (d == nullptr) {
        return nullptr;
    }
    auto *e = d->find(key);
    return e ? e->value.c_str() : nullptr;
}

// def stands in for a missing key only; a stored empty value is returned as "".
Q_API const char *Q_hash_dict_get_def(const Q_hash_dict_t *d, const char *key, const char *def) {
    const char *v = Q_hash_dict_get(d, key);
    return v ? v : def;
}

Q_API size_t Q_hash_dict_get_len(const Q_hash_dict_t *d, const char *key) {
    if (d == nullptr) {
        return 0;
    }
    auto *e = d->find(key);
    return e ? e->value.size() : 0;
}

Q_API bool Q_hash_dict_has(const Q_hash_dict_t *d, const char *key) {
    return d && d->find(key) != nullptr;
}

Q_API bool Q_hash_dict_remove(Q_hash_dict_t *d, const char *key) {
    if (d == nullptr || key == nullptr || d->entries.empty()) {
        return false;
    }
    LookupKey k(key, d->nocase());
    auto it = d->index.find(k.str());
    if (it == d->index.end()) {
        return false;
    }
    // Copied out because the index item is erased before the loop below needs the position.
    size_t pos = it->second;
    if (d->secret()) {
        wipe(d->entries[pos].value);
    }
    d->entries.erase(d->entries.begin() + static_cast<std::ptrdiff_t>(pos));
    d->index.erase(it);
    // Later entries moved down by one, so their positions follow: removing position 1 of 0 to 3
    // turns 2 into 1 and 3 into 2. The remaining order is unchanged, so no new sort is due.
    for (auto &kv : d->index) {
        if (kv.second > pos) {
            --kv.second;
        }
    }
    return true;
}

Q_API size_t Q_hash_dict_count(const Q_hash_dict_t *d) {
    return d ? d->entries.size() : 0;
}

Q_API void Q_hash_dict_clear(Q_hash_dict_t *d) {
    if (d) {
        d->clear();
    }
}

Q_API const char *Q_hash_dict_key_at(const Q_hash_dict_t *d, size_t i) {
    if (d == nullptr || i >= d->entries.size()) {
        return nullptr;
    }
    d->ensure_order();
    return d->entries[i].key.c_str();
}

Q_API const char *Q_hash_dict_value_at(const Q_hash_dict_t *d, size_t i) {
    if (d == nullptr || i >= d->entries.size()) {
        return nullptr;
    }
    d->ensure_order();
    return d->entries[i].value.c_str();
}

// The callback stops the walk by returning false. It must not insert into or remove from d, as the
// loop is iterating over the vector itself.
Q_API void Q_hash_dict_foreach(const Q_hash_dict_t *d, Q_hash_dict_foreach_cb cb, void *arg) {
    if (d == nullptr || cb == nullptr) {
        return;
    }
    d->ensure_order();
    for (const auto &e : d->entries) {
        if (!cb(e.key.c_str(), e.value.c_str(), arg)) {
            break;
        }
    }
}

Q_API Q_hash_dict_t *Q_hash_dict_duplicate(const Q_hash_dict_t *d) {
    if (d == nullptr) {
        return nullptr;
    }
    auto *c = new (std::nothrow) Q_hash_dict;
    if (c == nullptr) {
        return nullptr;
    }
    // Entries are copied in their present order, so the copied positions fit them. A pending sort
    // is carried over and done when the copy is first enumerated.
    c->flags = d->flags;
    c->entries = d->entries;
    c->index = d->index;
    c->order_dirty = d->order_dirty;
    return c;
}

Q_API void Q_hash_dict_copy_into(Q_hash_dict_t *dst, const Q_hash_dict_t *src) {
    if (dst == nullptr || src == nullptr || dst == src) {
        return;
    }
    src->ensure_order();
    for (const auto &e : src->entries) {
        // Going through put applies dst's own flags: "A"=1 and "a"=2 from a case-sensitive source
        // end as one pair "A"=2 in an empty dst that ignores case.
        dst->put(e.key.c_str(), e.value);
    }
}

// Takes ownership of src and destroys it, even when dst is null. Merging a dictionary into itself
// leaves it alive and unchanged.
Q_API void Q_hash_dict_merge(Q_hash_dict_t *dst, Q_hash_dict_t *src) {
    if (src == nullptr || dst == src) {
        return;
    }
    if (dst != nullptr) {
        src->ensure_order();
        for (auto &e : src->entries) {
            dst->put(e.key.c_str(), std::move(e.value));
        }
    }
    Q_hash_dict_destroy(src);
}

} // extern "C"
