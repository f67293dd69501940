/* String dictionaries: string keys to string values.
 *
 * Keys and values are copied on insert; an insert under an existing key
 * replaces its value (and keeps the key's original position).
 *
 * Flags (bit set):
 *   Q_DICT_NOCASE (1)  keys compare without regard to ASCII letter case; the
 *                      spelling of the first insert is the one enumerated.
 *   Q_DICT_SORTED (2)  enumeration in ascending key order (byte order, or
 *                      case-folded order with Q_DICT_NOCASE) instead of the
 *                      default insertion order.
 *   Q_DICT_SECRET (4)  values are wiped from memory when replaced, removed or
 *                      destroyed.
 *   Any other bit is accepted and ignored (callers pass 0, 5, 8, 25, 29).
 * The bucket count and fill percentage are sizing hints only.
 *
 * Pointers returned by Q_hash_dict_get stay valid until that key is replaced
 * or removed, or the dictionary is destroyed.  A dictionary is not locked:
 * its owner serialises access.
 */
#ifndef CORLANE_DICT_H
#define CORLANE_DICT_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_hash_dict Q_hash_dict_t;

#define Q_DICT_NOCASE 0x1u
#define Q_DICT_SORTED 0x2u
#define Q_DICT_SECRET 0x4u

Q_API Q_hash_dict_t *Q_hash_dict_create(size_t buckets, unsigned fill_percent, unsigned flags);
Q_API void Q_hash_dict_destroy(Q_hash_dict_t *d);
Q_API unsigned Q_hash_dict_flags(const Q_hash_dict_t *d);

/* Copies key and value; replaces an existing value.  False on a NULL key. A
 * NULL value is stored as "". */
Q_API bool Q_hash_dict_insert(Q_hash_dict_t *d, const char *key, const char *value);
/* As insert, with a value of the given length (may hold NUL bytes; a NUL is
 * always appended). */
Q_API bool Q_hash_dict_insert_len(Q_hash_dict_t *d, const char *key, const char *value, size_t len);
/* printf-style value. */
Q_API bool Q_hash_dict_insert_fmt(Q_hash_dict_t *d, const char *key, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* The value, or NULL when the key is absent. */
Q_API const char *Q_hash_dict_get(const Q_hash_dict_t *d, const char *key);
/* The value, or def when the key is absent. */
Q_API const char *Q_hash_dict_get_def(const Q_hash_dict_t *d, const char *key, const char *def);
/* Length of the stored value (values may hold NUL bytes); 0 when absent. */
Q_API size_t Q_hash_dict_get_len(const Q_hash_dict_t *d, const char *key);
Q_API bool Q_hash_dict_has(const Q_hash_dict_t *d, const char *key);
/* True when the key was present. */
Q_API bool Q_hash_dict_remove(Q_hash_dict_t *d, const char *key);
Q_API size_t Q_hash_dict_count(const Q_hash_dict_t *d);
Q_API void Q_hash_dict_clear(Q_hash_dict_t *d);

/* Enumeration: index 0 .. count-1 in the dictionary's order.  NULL past the
 * end.  Invalidated by insert of a new key and by remove. */
Q_API const char *Q_hash_dict_key_at(const Q_hash_dict_t *d, size_t index);
Q_API const char *Q_hash_dict_value_at(const Q_hash_dict_t *d, size_t index);

/* Calls cb for every pair in order; cb answers false to stop.  The callback
 * must not modify the dictionary. */
typedef bool (*Q_hash_dict_foreach_cb)(const char *key, const char *value, void *arg);
Q_API void Q_hash_dict_foreach(const Q_hash_dict_t *d, Q_hash_dict_foreach_cb cb, void *arg);

/* A new dictionary with the same flags and pairs. */
Q_API Q_hash_dict_t *Q_hash_dict_duplicate(const Q_hash_dict_t *d);
/* Moves every pair of src into dst (src's values replace dst's) and destroys
 * src.  src may be NULL. */
Q_API void Q_hash_dict_merge(Q_hash_dict_t *dst, Q_hash_dict_t *src);
/* Copies every pair of src into dst (src's values replace dst's). */
Q_API void Q_hash_dict_copy_into(Q_hash_dict_t *dst, const Q_hash_dict_t *src);

/* Serialises as key<kv>value<pair>key<kv>value... in enumeration order.  A
 * key or value holding pair, kv, quote or escape characters, or leading or
 * trailing blanks (space, tab), or being empty, is written between quote
 * characters; inside quotes the quote and the escape character are preceded
 * by the escape character (with quote == escape this is the doubled-quote
 * rule).  quote 0 disables quoting: such characters (and the blanks at either
 * end) are then preceded by escape.  Returns a new string (Q_free), or NULL
 * when a key or value cannot be written so that it reads back the same: a
 * value holding a NUL byte, a character needing escape when escape is 0, or
 * pair, kv, quote and escape not all different (quote may equal escape). */
Q_API char *Q_hash_dict_serialize(const Q_hash_dict_t *d, char pair, char kv, char quote, char escape);

/* Parses the serialised form into a new dictionary created with flags.
 * The escape character makes the next character literal, inside quotes and
 * outside; when quote == escape, a quote outside quotes opens them and a
 * doubled quote inside them is one literal quote.  Quoted and unquoted
 * runs may follow each other within one key or value.  Unquoted blanks
 * around keys and values are trimmed.  Empty pairs are skipped; a pair
 * without kv is a key with the value ""; in "a:b:c" the first kv splits, so
 * the value is "b:c".  A later duplicate key replaces the earlier value.  A
 * quote that is never closed, or an escape at the very end, is an error:
 * NULL, with a message in err (may be NULL). */
Q_API Q_hash_dict_t *Q_hash_dict_deserialize(const char *text, char pair, char kv, char quote, char escape,
                                             unsigned flags, char *err, size_t errlen);

Q_END_DECLS

#endif
