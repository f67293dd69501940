// Number- and pointer-keyed tables.  Ordered maps give the documented
// ascending enumeration; these tables hold tens of entries.
#include <corlane/hash.h>

#include "util.h"

#include <openssl/crypto.h>

#include <iterator>
#include <map>
#include <new>
#include <string>

using corlane::guarded;
using corlane::wipe;

namespace {

// type says which of num, bytes or ptr is in use, and readers must check it first. A non-null
// destroy means the store owns ptr.
struct Value {
    Q_hash_multi_type_t type = Q_HASH_MULTI_NONE;
    uint64_t num = 0;  // bool, int (as two's complement) and uint
    std::string bytes; // text and bytes
    void *ptr = nullptr;
    Q_hash_destroy_fn destroy = nullptr;

    Value() = default;
    // Two copies would both call destroy on the same pointer.
    Value(const Value &) = delete;
    Value &operator=(const Value &) = delete;
    ~Value() { release(); }

    void release() {
        // Wiping has to come before clear, which sets the length to zero but may leave the
        // characters in the buffer.
        wipe(bytes);
        bytes.clear();
        if (ptr != nullptr && destroy != nullptr) {
            // Clear first: a destroy function that reaches back into the
            // store must not see a dangling pointer.
            void *p = ptr;
            auto fn = destroy;
            ptr = nullptr;
            destroy = nullptr;
            fn(p);
        }
        // Also reached for a pointer without a destroy function, which is forgotten but not freed.
        ptr = nullptr;
        destroy = nullptr;
        type = Q_HASH_MULTI_NONE;
    }
};

} // namespace

struct Q_hash_multi_u64 {
    // A map node stays where it is while other keys come and go, so text handed out by the getters
    // lasts until its own key is replaced or removed.
    std::map<uint64_t, Value> map;

    // The type must match exactly and nothing is converted: a 5 stored as uint is not found when
    // asked for as int.
    const Value *find(uint64_t key, Q_hash_multi_type_t type) const {
        auto it = map.find(key);
        if (it == map.end() || it->second.type != type) {
            return nullptr;
        }
        return &it->second;
    }

    // The slot for key, emptied of its old value.  keep is a pointer that
    // must not be destroyed (re-insert of the same owned pointer).
    Value &slot(uint64_t key, const void *keep = nullptr) {
        // Creates an empty value of type NONE when the key is new, so callers must set type
        // afterwards.
        Value &v = map[key];
        // Without this, inserting an owned pointer again under its key would destroy it in release
        // and then store the dead pointer. A null keep turns the check off.
        if (keep != nullptr && v.ptr == keep) {
            v.ptr = nullptr;
            v.destroy = nullptr;
        }
        v.release();
        return v;
    }
};

extern "C" {

// The arguments are accepted but have no effect, since an ordered map has no buckets to size.
Q_API Q_hash_multi_u64_t *Q_hash_multi_u64_create(size_t, unsigned, unsigned) {
    return new (std::nothrow) Q_hash_multi_u64;
}

Q_API void Q_hash_multi_u64_destroy(Q_hash_multi_u64_t *h) {
    if (h != nullptr) {
        // Clearing first runs the destroy functions while the map is still usable, rather than in
        // the middle of its destructor.
        Q_hash_multi_u64_clear(h);
        delete h;
    }
}

Q_API bool Q_hash_multi_u64_insert_bool(Q_hash_multi_u64_t *h, uint64_t key, bool value) {
    if (h == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        Value &v = h->slot(key);
        v.type = Q_HASH_MULTI_BOOL;
        v.num = value ? 1 : 0;
        return true;
    });
}

Q_API bool Q_hash_multi_u64_insert_int(Q_hash_multi_u64_t *h, uint64_t key, int64_t value) {
    if (h == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        Value &v = h->slot(key);
        v.type = Q_HASH_MULTI_INT;
        // The bits are kept: -1 is stored as 2^64-1, and get_int casts it back to -1.
        v.num = static_cast<uint64_t>(value);
        return true;
    });
}

Q_API bool Q_hash_multi_u64_insert_uint(Q_hash_multi_u64_t *h, uint64_t key, uint64_t value) {
    if (h == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        Value &v = h->slot(key);
        // Same storage as a signed value; the tag alone keeps the two apart.
        v.type = Q_HASH_MULTI_UINT;
        v.num = value;
        return true;
    });
}

Q_API bool Q_hash_multi_u64_insert_bytes(Q_hash_multi_u64_t *h, uint64_t key, const void *data, size_t len) {
    // Null data is accepted with a length of 0 and stores an empty value.
    if (h == nullptr || (data == nullptr && len != 0)) {
        return false;
    }
    return guarded(false, [&] {
        // Copy before touching the slot: data may point into the old value.
        std::string copy(static_cast<const char *>(data ? data : ""), len);
        Value &v = h->slot(key);
        v.type = Q_HASH_MULTI_BYTES;
        v.bytes = std::move(copy);
        return true;
    });
}

// Stores the text as bytes and then changes the tag, so get_str finds it and get_bytes does not. A
// null value becomes "".
Q_API bool Q_hash_multi_u64_insert_str(Q_hash_multi_u64_t *h, uint64_t key, const char *value) {
    if (value == nullptr) {
        value = "";
    }
    if (!Q_hash_multi_u64_insert_bytes(h, key, value, std::strlen(value))) {
        return false;
    }
    // Reached only after a successful insert, so h is not null and the key is already there.
    h->map[key].type = Q_HASH_MULTI_STR;
    return true;
}

// A null destroy makes the pointer borrowed. On false the table has not taken value, which stays
// with the caller.
Q_API bool Q_hash_multi_u64_insert_ptr(Q_hash_multi_u64_t *h, uint64_t key, void *value,
                                       Q_hash_destroy_fn destroy) {
    if (h == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        // Passing value as keep lets the same pointer be inserted again, perhaps with another
        // destroy function, without being freed in between.
        Value &v = h->slot(key, value);
        v.type = Q_HASH_MULTI_PTR;
        v.ptr = value;
        v.destroy = destroy;
        return true;
    });
}

Q_API bool Q_hash_multi_u64_get_bool(const Q_hash_multi_u64_t *h, uint64_t key, bool *out) {
    // out may be null, which makes the call a plain test for key and type. When nothing matches,
    // out is left as it was; the other getters follow the same rule.
    const Value *v = h ? h->find(key, Q_HASH_MULTI_BOOL) : nullptr;
    if (v != nullptr && out != nullptr) {
        *out = v->num != 0;
    }
    return v != nullptr;
}

Q_API bool Q_hash_multi_u64_get_int(const Q_hash_multi_u64_t *h, uint64_t key, int64_t *out) {
    const Value *v = h ? h->find(key, Q_HASH_MULTI_INT) : nullptr;
    if (v != nullptr && out != nullptr) {
        *out = static_cast<int64_t>(v->num);
    }
    return v != nullptr;
}

Q_API bool Q_hash_multi_u64_get_uint(const Q_hash_multi_u64_t *h, uint64_t key, uint64_t *out) {
    const Value *v = h ? h->find(key, Q_HASH_MULTI_UINT) : nullptr;
    if (v != nullptr && out != nullptr) {
        *out = v->num;
    }
    return v != nullptr;
}

Q_API bool Q_hash_multi_u64_get_str(const Q_hash_multi_u64_t *h, uint64_t key, const char **out) {
    const Value *v = h ? h->find(key, Q_HASH_MULTI_STR) : nullptr;
    if (v != nullptr && out != nullptr) {
        *out = v->bytes.c_str();
    }
    return v != nullptr;
}

Q_API bool Q_hash_multi_u64_get_bytes(const Q_hash_multi_u64_t *h, uint64_t key, const void **data,
                                      size_t *len) {
    // The pointer refers to the stored bytes and is not a copy. Either output may be omitted on
    // its own.
    const Value *v = h ? h->find(key, Q_HASH_MULTI_BYTES) : nullptr;
    if (v != nullptr) {
        if (data != nullptr) {
            *data = v->bytes.data();
        }
        if (len != nullptr) {
            *len = v->bytes.size();
        }
    }
    return v != nullptr;
}

Q_API bool Q_hash_multi_u64_get_ptr(const Q_hash_multi_u64_t *h, uint64_t key, void **out) {
    const Value *v = h ? h->find(key, Q_HASH_MULTI_PTR) : nullptr;
    if (v != nullptr && out != nullptr) {
        *out = v->ptr;
    }
    return v != nullptr;
}

// Null means no text under this key, since a stored text is never null.
Q_API const char *Q_hash_multi_u64_get_str_direct(const Q_hash_multi_u64_t *h, uint64_t key) {
    const char *s = nullptr;
    return Q_hash_multi_u64_get_str(h, key, &s) ? s : nullptr;
}

// Null may mean a missing key, another type or a stored null pointer; get_ptr tells these apart.
Q_API void *Q_hash_multi_u64_get_ptr_direct(const Q_hash_multi_u64_t *h, uint64_t key) {
    void *p = nullptr;
    return Q_hash_multi_u64_get_ptr(h, key, &p) ? p : nullptr;
}

Q_API void *Q_hash_multi_u64_take_ptr(Q_hash_multi_u64_t *h, uint64_t key) {
    if (h == nullptr) {
        return nullptr;
    }
    auto it = h->map.find(key);
    if (it == h->map.end() || it->second.type != Q_HASH_MULTI_PTR) {
        return nullptr;
    }
    void *p = it->second.ptr;
    // Ownership passes to the caller. Erasing the node runs release, which would destroy the
    // pointer if both fields were not cleared first.
    it->second.ptr = nullptr;
    it->second.destroy = nullptr;
    h->map.erase(it);
    return p;
}

Q_API Q_hash_multi_type_t Q_hash_multi_u64_type(const Q_hash_multi_u64_t *h, uint64_t key) {
    if (h == nullptr) {
        return Q_HASH_MULTI_NONE;
    }
    auto it = h->map.find(key);
    return it == h->map.end() ? Q_HASH_MULTI_NONE : it->second.type;
}

Q_API bool Q_hash_multi_u64_has(const Q_hash_multi_u64_t *h, uint64_t key) {
    return h != nullptr && h->map.count(key) != 0;
}

Q_API bool Q_hash_multi_u64_remove(Q_hash_multi_u64_t *h, uint64_t key) {
    if (h == nullptr) {
        return false;
    }
    auto it = h->map.find(key);
    if (it == h->map.end()) {
        return false;
    }
    // Detach the node before freeing the value, so a destroy function that
    // uses the store finds the key already gone.
    auto node = h->map.extract(it);
    // The node's own destructor calls release again, which then finds nothing left to free.
    node.mapped().release();
    return true;
}

Q_API size_t Q_hash_multi_u64_count(const Q_hash_multi_u64_t *h) {
    return h ? h->map.size() : 0;
}

Q_API void Q_hash_multi_u64_clear(Q_hash_multi_u64_t *h) {
    if (h == nullptr) {
        return;
    }
    // Takes the smallest key first, one node at a time. Since the loop tests the map itself, it
    // also removes entries that a destroy function adds meanwhile.
    while (!h->map.empty()) {
        auto node = h->map.extract(h->map.begin());
        node.mapped().release();
    }
}

Q_API bool Q_hash_multi_u64_key_at(const Q_hash_multi_u64_t *h, size_t index, uint64_t *key) {
    if (h == nullptr || index >= h->map.size()) {
        return false;
    }
    // Walks from the smallest key, so the cost grows with index. With keys 5, 2 and 9, index 0
    // gives 2; an insert or removal can shift the indices after it.
    auto it = std::next(h->map.begin(), static_cast<std::ptrdiff_t>(index));
    if (key != nullptr) {
        *key = it->first;
    }
    return true;
}

} // extern "C"

// ---- u64 to text ----

struct Q_hash_u64str {
    std::map<uint64_t, std::string> map;
};

extern "C" {

Q_API Q_hash_u64str_t *Q_hash_u64str_create(size_t, unsigned, unsigned) {
    return new (std::nothrow) Q_hash_u64str;
}

Q_API void Q_hash_u64str_destroy(Q_hash_u64str_t *h) {
    delete h;
}

Q_API bool Q_hash_u64str_insert(Q_hash_u64str_t *h, uint64_t key, const char *value) {
    if (h == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        // Replaces an existing text. A null value is stored as "", so the key still counts as
        // present.
        h->map[key] = value ? value : "";
        return true;
    });
}

// The text belongs to the table and must not be used once its key is replaced or removed.
Q_API const char *Q_hash_u64str_get_direct(const Q_hash_u64str_t *h, uint64_t key) {
    if (h == nullptr) {
        return nullptr;
    }
    auto it = h->map.find(key);
    return it == h->map.end() ? nullptr : it->second.c_str();
}

// Gives a duplicate instead of the table's own text, so later changes to the table do not affect
// it.
Q_API char *Q_hash_u64str_get(const Q_hash_u64str_t *h, uint64_t key) {
    const char *s = Q_hash_u64str_get_direct(h, key);
    return s ? corlane::dup_str(s) : nullptr;
}

Q_API bool Q_hash_u64str_has(const Q_hash_u64str_t *h, uint64_t key) {
    return h && h->map.count(key) != 0;
}

Q_API bool Q_hash_u64str_remove(Q_hash_u64str_t *h, uint64_t key) {
    return h && h->map.erase(key) != 0;
}

Q_API size_t Q_hash_u64str_count(const Q_hash_u64str_t *h) {
    return h ? h->map.size() : 0;
}

Q_API void Q_hash_u64str_clear(Q_hash_u64str_t *h) {
    if (h != nullptr) {
        h->map.clear();
    }
}

Q_API void Q_hash_u64str_foreach(const Q_hash_u64str_t *h, Q_hash_u64str_foreach_cb cb, void *arg) {
    if (h == nullptr || cb == nullptr) {
        return;
    }
    // Runs in ascending key order until the callback returns false. The callback must not remove
    // the entry it is given, because the loop still has to step on from it.
    for (const auto &kv : h->map) {
        if (!cb(kv.first, kv.second.c_str(), arg)) {
            break;
        }
    }
}

} // extern "C"

// ---- pointer keys ----

struct Q_hash_ptr {
    // One destroy function serves the whole table; null means the values are borrowed.
    Q_hash_destroy_fn destroy = nullptr;
    std::map<const void *, void *> map;

    // Destroy functions are not called for null values, so they need not handle them.
    void drop(void *value) const {
        if (destroy != nullptr && value != nullptr) {
            destroy(value);
        }
    }
};

extern "C" {

Q_API Q_hash_ptr_t *Q_hash_ptr_create(size_t, unsigned, unsigned, Q_hash_destroy_fn value_destroy) {
    auto *h = new (std::nothrow) Q_hash_ptr;
    if (h != nullptr) {
        h->destroy = value_destroy;
    }
    return h;
}

Q_API void Q_hash_ptr_destroy(Q_hash_ptr_t *h) {
    if (h != nullptr) {
        Q_hash_ptr_clear(h);
        delete h;
    }
}

Q_API bool Q_hash_ptr_insert(Q_hash_ptr_t *h, const void *key, void *value) {
    if (h == nullptr || key == nullptr) {
        return false;
    }
    return guarded(false, [&] {
        // emplace leaves an existing entry alone, and fresh is then false.
        auto [it, fresh] = h->map.emplace(key, value);
        if (!fresh) {
            void *old = it->second;
            // The new value is in place before the old one is destroyed, so a destroy function
            // that looks the key up finds the new one. Inserting the same pointer again must not
            // free it, hence the comparison.
            it->second = value;
            if (old != value) {
                h->drop(old);
            }
        }
        return true;
    });
}

Q_API void *Q_hash_ptr_get(const Q_hash_ptr_t *h, const void *key) {
    if (h == nullptr) {
        return nullptr;
    }
    auto it = h->map.find(key);
    // A stored null value looks the same as a missing key here; Q_hash_ptr_has tells them apart.
    return it == h->map.end() ? nullptr : it->second;
}

Q_API bool Q_hash_ptr_has(const Q_hash_ptr_t *h, const void *key) {
    return h && h->map.count(key) != 0;
}

// Hands the value over without calling destroy, so freeing it becomes the caller's concern.
Q_API void *Q_hash_ptr_take(Q_hash_ptr_t *h, const void *key) {
    if (h == nullptr) {
        return nullptr;
    }
    auto it = h->map.find(key);
    if (it == h->map.end()) {
        return nullptr;
    }
    void *v = it->second;
    h->map.erase(it);
    return v;
}

Q_API bool Q_hash_ptr_remove(Q_hash_ptr_t *h, const void *key) {
    // Presence is checked by count because take also returns null for a stored null value, whose
    // removal should still report true.
    if (h == nullptr || h->map.count(key) == 0) {
        return false;
    }
    // take erases the entry before drop runs, so the destroy function finds the key already gone.
    h->drop(Q_hash_ptr_take(h, key));
    return true;
}

Q_API size_t Q_hash_ptr_count(const Q_hash_ptr_t *h) {
    return h ? h->map.size() : 0;
}

Q_API void Q_hash_ptr_clear(Q_hash_ptr_t *h) {
    if (h == nullptr) {
        return;
    }
    while (!h->map.empty()) {
        auto it = h->map.begin();
        void *v = it->second;
        // Erased before drop for the same reason as in remove; v was copied out because erasing
        // invalidates the iterator.
        h->map.erase(it);
        h->drop(v);
    }
}

Q_API void Q_hash_ptr_foreach(const Q_hash_ptr_t *h, Q_hash_ptr_foreach_cb cb, void *arg) {
    if (h == nullptr || cb == nullptr) {
        return;
    }
    // The order is that of the key addresses, not of insertion, so it can differ from run to run.
    for (const auto &kv : h->map) {
        if (!cb(kv.first, kv.second, arg)) {
            break;
        }
    }
}

} // extern "C"
