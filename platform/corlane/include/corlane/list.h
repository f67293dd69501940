/* Lists: string lists, lists of unsigned 64-bit numbers, and owning lists
 * of pointers.
 *
 * String lists (Q_list_str_*) copy every text they are given and free it
 * themselves.  Indexes run 0 .. count-1 in the list's order (insertion order,
 * unless Q_LIST_STR_SORTED).  Flags (bit set):
 *   Q_LIST_STR_COPY   (1)  accepted for clarity; every string list copies.
 *   Q_LIST_STR_NOCASE (2)  find, has, remove_str and the UNIQUE rule compare
 *                          without regard to ASCII letter case.
 *   Q_LIST_STR_UNIQUE (4)  adding a text that is already present does nothing
 *                          (and answers true).
 *   Q_LIST_STR_SORTED (8)  the list is kept in ascending byte order (or
 *                          case-folded order with NOCASE); equal texts keep
 *                          their insertion order.  Q_list_str_insert_at places
 *                          at the sorted position in such a list.
 *   Other bits are accepted and ignored.
 *
 * Owning lists (Q_list_*) hold pointers.  The destroy function given at
 * creation (may be NULL) is called for every item the list drops: remove,
 * clear, destroy.  Items handed back by the take/pop calls belong to the
 * caller again and are not destroyed.  The comparator (may be NULL) serves
 * Q_list_find, Q_list_sort and the Q_LIST_SORTED flag; without one, find
 * compares pointers.  Used as a queue: Q_list_add + Q_list_pop_front; as a
 * stack: Q_list_add + Q_list_pop_back.  Flags:
 *   Q_LIST_SORTED (1)  Q_list_add inserts at the comparator's position,
 *                      after equal items (ignored without a comparator).
 *
 * Pointers to texts returned by a list stay valid until that entry is removed
 * or the list destroyed.  Lists are not locked: their owner serialises access.
 */
#ifndef CORLANE_LIST_H
#define CORLANE_LIST_H

#include <corlane/common.h>

Q_BEGIN_DECLS

/* ---- string lists ---- */

typedef struct Q_list_str Q_list_str_t;

#define Q_LIST_STR_COPY 0x1u
#define Q_LIST_STR_NOCASE 0x2u
#define Q_LIST_STR_UNIQUE 0x4u
#define Q_LIST_STR_SORTED 0x8u

Q_API Q_list_str_t *Q_list_str_create(unsigned flags);
Q_API void Q_list_str_destroy(Q_list_str_t *l);
Q_API unsigned Q_list_str_flags(const Q_list_str_t *l);

/* Appends a copy (or inserts at the sorted position).  False on NULL text. */
Q_API bool Q_list_str_add(Q_list_str_t *l, const char *text);
/* Appends a copy of len bytes (a NUL is appended). */
Q_API bool Q_list_str_add_len(Q_list_str_t *l, const char *text, size_t len);
Q_API bool Q_list_str_add_fmt(Q_list_str_t *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Inserts before index (index == count appends).  False past the end. */
Q_API bool Q_list_str_insert_at(Q_list_str_t *l, size_t index, const char *text);
/* Appends copies of every text of src (UNIQUE and SORTED rules apply). */
Q_API void Q_list_str_add_list(Q_list_str_t *dst, const Q_list_str_t *src);

Q_API size_t Q_list_str_count(const Q_list_str_t *l);
/* The text at index, or NULL past the end. */
Q_API const char *Q_list_str_get(const Q_list_str_t *l, size_t index);
/* Index of the first equal text, or -1. */
Q_API long Q_list_str_find(const Q_list_str_t *l, const char *text);
Q_API bool Q_list_str_has(const Q_list_str_t *l, const char *text);

/* Removes the entry at index; false past the end. */
Q_API bool Q_list_str_remove(Q_list_str_t *l, size_t index);
/* Removes the first equal text; false when there is none. */
Q_API bool Q_list_str_remove_str(Q_list_str_t *l, const char *text);
/* Removes the first entry and hands it to the caller (Q_free); NULL when
 * empty.  Q_list_str_pop_back likewise from the end. */
Q_API char *Q_list_str_pop_front(Q_list_str_t *l);
Q_API char *Q_list_str_pop_back(Q_list_str_t *l);
Q_API void Q_list_str_clear(Q_list_str_t *l);

/* Sorts in place (byte order, or case-folded with NOCASE); stable. */
Q_API void Q_list_str_sort(Q_list_str_t *l);
/* An independent copy with the same flags. */
Q_API Q_list_str_t *Q_list_str_duplicate(const Q_list_str_t *l);

/* All texts joined with sep between them (none after the last).  An empty
 * list gives "".  New string (Q_free); NULL only for a NULL list. */
Q_API char *Q_list_str_join(const Q_list_str_t *l, char sep);
Q_API char *Q_list_str_join_str(const Q_list_str_t *l, const char *sep);

/* Splits text at every sep into a new list (flags as for create).  Empty
 * fields are kept ("a,,b" gives three entries; "" gives one empty entry). */
Q_API Q_list_str_t *Q_list_str_split(const char *text, char sep, unsigned flags);

/* ---- lists of unsigned 64-bit numbers ---- */

typedef struct Q_list_u64 Q_list_u64_t;

Q_API Q_list_u64_t *Q_list_u64_create(void);
Q_API void Q_list_u64_destroy(Q_list_u64_t *l);
Q_API bool Q_list_u64_add(Q_list_u64_t *l, uint64_t value);
Q_API size_t Q_list_u64_count(const Q_list_u64_t *l);
/* False past the end (out untouched). */
Q_API bool Q_list_u64_get(const Q_list_u64_t *l, size_t index, uint64_t *out);
Q_API bool Q_list_u64_has(const Q_list_u64_t *l, uint64_t value);
Q_API bool Q_list_u64_remove(Q_list_u64_t *l, size_t index);
Q_API void Q_list_u64_clear(Q_list_u64_t *l);
Q_API Q_list_u64_t *Q_list_u64_duplicate(const Q_list_u64_t *l);

/* ---- owning lists of pointers ---- */

typedef struct Q_list Q_list_t;
typedef void (*Q_list_destroy_fn)(void *item);
/* Negative, zero or positive as a sorts before, with or after b. */
typedef int (*Q_list_cmp_fn)(const void *a, const void *b);
/* Answers false to stop the walk. */
typedef bool (*Q_list_foreach_cb)(void *item, void *arg);

#define Q_LIST_SORTED 0x1u

Q_API Q_list_t *Q_list_create(unsigned flags, Q_list_destroy_fn destroy, Q_list_cmp_fn cmp);
/* Destroys every item, then the list. */
Q_API void Q_list_destroy(Q_list_t *l);

/* Appends (or inserts at the sorted position).  False on a NULL list. */
Q_API bool Q_list_add(Q_list_t *l, void *item);
Q_API bool Q_list_push_front(Q_list_t *l, void *item);
/* Inserts before index (index == count appends); false past the end. */
Q_API bool Q_list_insert_at(Q_list_t *l, size_t index, void *item);

Q_API size_t Q_list_count(const Q_list_t *l);
Q_API bool Q_list_is_empty(const Q_list_t *l);
/* The item at index, or NULL past the end. */
Q_API void *Q_list_get(const Q_list_t *l, size_t index);
Q_API void *Q_list_peek_front(const Q_list_t *l);
Q_API void *Q_list_peek_back(const Q_list_t *l);

/* Remove and hand back without destroying; NULL when empty/past the end. */
Q_API void *Q_list_pop_front(Q_list_t *l);
Q_API void *Q_list_pop_back(Q_list_t *l);
Q_API void *Q_list_take_at(Q_list_t *l, size_t index);

/* Remove and destroy. */
Q_API bool Q_list_remove_at(Q_list_t *l, size_t index);
/* Removes (and destroys) the first item equal to key by the comparator, or
 * the item that is key itself without one. */
Q_API bool Q_list_remove(Q_list_t *l, const void *key);
Q_API void Q_list_clear(Q_list_t *l);

/* Index of the first item equal to key (comparator, else pointer), or -1. */
Q_API long Q_list_find(const Q_list_t *l, const void *key);
/* Stable sort by the comparator; nothing without one. */
Q_API void Q_list_sort(Q_list_t *l);
/* Walks the items in order; the callback must not change the list. */
Q_API void Q_list_foreach(const Q_list_t *l, Q_list_foreach_cb cb, void *arg);

Q_END_DECLS

#endif
