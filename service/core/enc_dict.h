/* Encrypted dictionaries: string keys to values that stay encrypted in
 * memory.
 *
 * Each dictionary draws its own 32-byte AES-256 key when its first value is
 * stored (an empty dictionary holds none); the key never leaves it and is
 * wiped when the dictionary is destroyed.  Keys
 * and IVs come from a per-thread stream (AES-256-CTR, no lock) seeded from
 * OpenSSL's private generator, re-keyed from its own output after every
 * draw, reseeded from OpenSSL every 65,536 draws and in a forked child; its
 * state is wiped when the thread ends.  A value is stored as a fresh 16-byte random IV
 * followed by the AES-256-CBC ciphertext (PKCS#7 padding) of the value's
 * text including its terminating NUL, so n characters take
 * 16 + 16 * (floor((n + 1) / 16) + 1) bytes.  Values moved between
 * dictionaries are always decrypted and encrypted again under the target's
 * key.
 *
 * Names compare without regard to ASCII case.  Values handed out are new
 * NUL-terminated strings the caller frees with Q_free_secret(p, (size_t)-1)
 * (they are wiped); plain texts made here for decryption are wiped as well.
 *
 * A NULL dictionary is accepted everywhere: it does nothing and answers
 * empty.  A dictionary has no lock: its owner serialises its use.
 */
#ifndef ORDANEL_CORE_ENC_DICT_H
#define ORDANEL_CORE_ENC_DICT_H

#include <corlane/common.h>
#include <corlane/dict.h>

Q_BEGIN_DECLS

typedef struct o_enc_dict o_enc_dict_t;
typedef struct o_enc_dict_enum o_enc_dict_enum_t;

/* New empty dictionary (its key is drawn with the first insert); NULL only
 * when memory runs out. */
o_enc_dict_t *o_enc_dict_create(void);
/* Frees the map, its values and the key (all wiped). */
void o_enc_dict_destroy(o_enc_dict_t *d);

/* Encrypts value under name, replacing an earlier value of the name.  An
 * empty (or NULL) name or value is ignored (false).  False also when the
 * random source or the cipher fails (nothing is changed then). */
bool o_enc_dict_insert(o_enc_dict_t *d, const char *name, const char *value);
/* False for an empty name or a missing entry.  With out NULL: true when
 * present.  Otherwise *out receives the decrypted value (Q_free_secret);
 * false (and *out NULL) when the stored bytes do not decrypt. */
bool o_enc_dict_get(const o_enc_dict_t *d, const char *name, char **out);
/* The decrypted value (Q_free_secret) or NULL. */
char *o_enc_dict_get_direct(const o_enc_dict_t *d, const char *name);
/* Removes the entry (its bytes are wiped); empty names are ignored. */
void o_enc_dict_remove(o_enc_dict_t *d, const char *name);
size_t o_enc_dict_num_keys(const o_enc_dict_t *d);
/* Size of the stored bytes (IV and ciphertext) of an entry, 0 when absent. */
size_t o_enc_dict_stored_len(const o_enc_dict_t *d, const char *name);

/* New encrypted dictionary holding every pair of a plain one (pairs with an
 * empty value are skipped); NULL for NULL. */
o_enc_dict_t *o_enc_dict_from_unenc(const Q_hash_dict_t *plain);
/* Merges src into *dst and destroys src.  When *dst is NULL or empty, src
 * becomes *dst (an empty *dst is destroyed).  Otherwise every pair of src
 * is decrypted with src's key and inserted into *dst. */
void o_enc_dict_merge(o_enc_dict_t **dst, o_enc_dict_t *src);
/* Creates *dst when it is NULL, inserts every pair of plain and destroys
 * plain (it is consumed even when it adds nothing). */
void o_enc_dict_merge_dict(o_enc_dict_t **dst, Q_hash_dict_t *plain);

/* Snapshot of the names in ascending order (without regard to case); the
 * answer is their number.  *e is NULL for a NULL dictionary. */
size_t o_enc_dict_enumerate(const o_enc_dict_t *d, o_enc_dict_enum_t **e);
/* The next name (owned by the enumerator) and, when value is not NULL, a
 * new decrypted copy of its value (NULL when the name was removed since the
 * snapshot).  False at the end. */
bool o_enc_dict_enumerate_next(const o_enc_dict_t *d, o_enc_dict_enum_t *e, const char **name, char **value);
void o_enc_dict_enumerate_free(o_enc_dict_enum_t *e);

/* New plain dictionary (keys without regard to case, values wiped when
 * freed) of every pair decrypted; NULL for NULL. */
Q_hash_dict_t *o_enc_dict_to_unenc(const o_enc_dict_t *d);
/* New dictionary with its own fresh key holding the same pairs; NULL for
 * NULL. */
o_enc_dict_t *o_enc_dict_duplicate(const o_enc_dict_t *d);

Q_END_DECLS

#endif
