/* Hash tables keyed by numbers and by pointers.
 *
 * Q_hash_multi_u64_*: a typed store keyed by unsigned 64-bit numbers.  Each
 *   key holds one value of one type: bool, signed or unsigned 64-bit
 *   integer, text, bytes, or an owned pointer with its destroy function.  An
 *   insert under a present key replaces the old value whatever its type (an
 *   owned pointer is destroyed, unless it is the very pointer inserted
 *   again).  Remove, clear and destroy free the values.  Text and byte
 *   values are wiped from memory when freed (they carry PINs and accounts).
 *   A get answers false when the key is absent or holds another type (no
 *   conversion between types: a uint read of an int answers false); the out
 *   argument is then left untouched.  Pointers to texts, bytes and owned
 *   pointers returned by gets stay valid until that key is replaced or
 *   removed.
 *
 * Q_hash_u64str_*: unsigned 64-bit numbers to texts (copied on insert).
 *
 * Q_hash_ptr_*: pointer keys (compared by address) to pointer values, with a
 *   value destroy function given at creation (may be NULL) that runs on
 *   replace, remove, clear and destroy.
 *
 * Enumeration order of all three: ascending key (numeric for u64 keys,
 * address order for pointer keys).  Creation takes a bucket count and fill
 * percentage as sizing hints, and flags that are accepted and ignored.
 * Tables are not locked: their owner serialises access.
 */
#ifndef CORLANE_HASH_H
#define CORLANE_HASH_H

#include <corlane/common.h>

Q_BEGIN_DECLS

/* ---- typed store keyed by u64 ---- */

typedef struct Q_hash_multi_u64 Q_hash_multi_u64_t;
typedef void (*Q_hash_destroy_fn)(void *value);

typedef enum Q_hash_multi_type {
    Q_HASH_MULTI_NONE = 0, /* key absent */
    Q_HASH_MULTI_BOOL = 1,
    Q_HASH_MULTI_INT = 2,
    Q_HASH_MULTI_UINT = 3,
    Q_HASH_MULTI_STR = 4,
    Q_HASH_MULTI_BYTES = 5,
    Q_HASH_MULTI_PTR = 6,
} Q_hash_multi_type_t;

Q_API Q_hash_multi_u64_t *Q_hash_multi_u64_create(size_t buckets, unsigned fill_percent, unsigned flags);
Q_API void Q_hash_multi_u64_destroy(Q_hash_multi_u64_t *h);

Q_API bool Q_hash_multi_u64_insert_bool(Q_hash_multi_u64_t *h, uint64_t key, bool value);
Q_API bool Q_hash_multi_u64_insert_int(Q_hash_multi_u64_t *h, uint64_t key, int64_t value);
Q_API bool Q_hash_multi_u64_insert_uint(Q_hash_multi_u64_t *h, uint64_t key, uint64_t value);
/* Copies the text; a NULL text is stored as "". */
Q_API bool Q_hash_multi_u64_insert_str(Q_hash_multi_u64_t *h, uint64_t key, const char *value);
/* Copies len bytes (a NUL is kept after them). */
Q_API bool Q_hash_multi_u64_insert_bytes(Q_hash_multi_u64_t *h, uint64_t key, const void *data, size_t len);
/* Takes ownership of value: destroy (may be NULL) is called when the value
 * is replaced, removed or the store destroyed.  On a failed insert the
 * caller keeps ownership. */
Q_API bool Q_hash_multi_u64_insert_ptr(Q_hash_multi_u64_t *h, uint64_t key, void *value,
                                       Q_hash_destroy_fn destroy);

Q_API bool Q_hash_multi_u64_get_bool(const Q_hash_multi_u64_t *h, uint64_t key, bool *out);
Q_API bool Q_hash_multi_u64_get_int(const Q_hash_multi_u64_t *h, uint64_t key, int64_t *out);
Q_API bool Q_hash_multi_u64_get_uint(const Q_hash_multi_u64_t *h, uint64_t key, uint64_t *out);
Q_API bool Q_hash_multi_u64_get_str(const Q_hash_multi_u64_t *h, uint64_t key, const char **out);
Q_API bool Q_hash_multi_u64_get_bytes(const Q_hash_multi_u64_t *h, uint64_t key, const void **data,
                                      size_t *len);
Q_API bool Q_hash_multi_u64_get_ptr(const Q_hash_multi_u64_t *h, uint64_t key, void **out);
/* The text, or NULL when absent or not a text. */
Q_API const char *Q_hash_multi_u64_get_str_direct(const Q_hash_multi_u64_t *h, uint64_t key);
/* The pointer, or NULL when absent or not a pointer. */
Q_API void *Q_hash_multi_u64_get_ptr_direct(const Q_hash_multi_u64_t *h, uint64_t key);
/* Removes an owned pointer without destroying it and hands it back. */
Q_API void *Q_hash_multi_u64_take_ptr(Q_hash_multi_u64_t *h, uint64_t key);

Q_API Q_hash_multi_type_t Q_hash_multi_u64_type(const Q_hash_multi_u64_t *h, uint64_t key);
Q_API bool Q_hash_multi_u64_has(const Q_hash_multi_u64_t *h, uint64_t key);
/* Frees the value; true when the key was present. */
Q_API bool Q_hash_multi_u64_remove(Q_hash_multi_u64_t *h, uint64_t key);
Q_API size_t Q_hash_multi_u64_count(const Q_hash_multi_u64_t *h);
Q_API void Q_hash_multi_u64_clear(Q_hash_multi_u64_t *h);
/* The key at index 0 .. count-1 in ascending order; false past the end. */
Q_API bool Q_hash_multi_u64_key_at(const Q_hash_multi_u64_t *h, size_t index, uint64_t *key);

/* ---- u64 to text ---- */

typedef struct Q_hash_u64str Q_hash_u64str_t;

Q_API Q_hash_u64str_t *Q_hash_u64str_create(size_t buckets, unsigned fill_percent, unsigned flags);
Q_API void Q_hash_u64str_destroy(Q_hash_u64str_t *h);
/* Copies the text and replaces an existing one; NULL is stored as "". */
Q_API bool Q_hash_u64str_insert(Q_hash_u64str_t *h, uint64_t key, const char *value);
/* The stored text (valid until replaced or removed), or NULL when absent. */
Q_API const char *Q_hash_u64str_get_direct(const Q_hash_u64str_t *h, uint64_t key);
/* A new copy of the text (Q_free), or NULL when absent. */
Q_API char *Q_hash_u64str_get(const Q_hash_u64str_t *h, uint64_t key);
Q_API bool Q_hash_u64str_has(const Q_hash_u64str_t *h, uint64_t key);
Q_API bool Q_hash_u64str_remove(Q_hash_u64str_t *h, uint64_t key);
Q_API size_t Q_hash_u64str_count(const Q_hash_u64str_t *h);
Q_API void Q_hash_u64str_clear(Q_hash_u64str_t *h);
typedef bool (*Q_hash_u64str_foreach_cb)(uint64_t key, const char *value, void *arg);
/* Ascending keys; the callback answers false to stop and must not change
 * the table. */
Q_API void Q_hash_u64str_foreach(const Q_hash_u64str_t *h, Q_hash_u64str_foreach_cb cb, void *arg);

/* ---- pointer keys ---- */

typedef struct Q_hash_ptr Q_hash_ptr_t;

Q_API Q_hash_ptr_t *Q_hash_ptr_create(size_t buckets, unsigned fill_percent, unsigned flags,
                                      Q_hash_destroy_fn value_destroy);
Q_API void Q_hash_ptr_destroy(Q_hash_ptr_t *h);
/* Stores value under key; an existing value is destroyed (unless it is the
 * same pointer).  A NULL key is refused. */
Q_API bool Q_hash_ptr_insert(Q_hash_ptr_t *h, const void *key, void *value);
/* The value, or NULL when absent. */
Q_API void *Q_hash_ptr_get(const Q_hash_ptr_t *h, const void *key);
Q_API bool Q_hash_ptr_has(const Q_hash_ptr_t *h, const void *key);
/* Destroys the value; true when the key was present. */
Q_API bool Q_hash_ptr_remove(Q_hash_ptr_t *h, const void *key);
/* Removes without destroying and hands the value back (NULL when absent). */
Q_API void *Q_hash_ptr_take(Q_hash_ptr_t *h, const void *key);
Q_API size_t Q_hash_ptr_count(const Q_hash_ptr_t *h);
Q_API void Q_hash_ptr_clear(Q_hash_ptr_t *h);
typedef bool (*Q_hash_ptr_foreach_cb)(const void *key, void *value, void *arg);
Q_API void Q_hash_ptr_foreach(const Q_hash_ptr_t *h, Q_hash_ptr_foreach_cb cb, void *arg);

Q_END_DECLS

#endif
