/* Password hashes, SHA-256 and HMAC-SHA256 of text, and constant-time
 * comparison of secrets.
 *
 * Digests are returned as hexadecimal text in upper case (corlane's hex
 * codec), the same everywhere, so stored digests compare exactly.  Results
 * are new strings the caller frees with Q_free.
 *
 * Password-hash record: a dictionary of four texts written with
 * o_dict_serialize: "hash" (32-byte PBKDF2-HMAC-SHA256 output, hex), "salt"
 * (16 random bytes, hex), "algo" ("SHA256") and "num_iter" (decimal).
 *
 * Iteration count of new hashes: the setting ordanel/password_iterations read
 * as an unsigned decimal number, 10000 when absent.  A value that is not a
 * number, or 0, would make the hash nearly free to guess: such a value is
 * replaced by the default (10000) and a warning is logged.  Counts above
 * 2147483647 are derived with 2147483647 (the record keeps the configured
 * number).  Verification always uses the count stored with the hash, so a
 * change of the setting never breaks stored hashes.
 */
#ifndef ORDANEL_CORE_CRYPTO_H
#define ORDANEL_CORE_CRYPTO_H

#include <corlane/common.h>

Q_BEGIN_DECLS

#define O_PBKDF2_DEFAULT_ITER 10000ull
#define O_PBKDF2_MAX_ITER 2147483647ull

/* Serialised password-hash record, NULL for an empty password or when the
 * random source or the derivation fails. */
char *o_pbkdf2_generate(const char *password);
/* As o_pbkdf2_generate with the iteration count given as setting text
 * (NULL: absent). */
char *o_pbkdf2_generate_with(const char *password, const char *iter_setting);
/* The iteration count that a setting text gives (see above). */
unsigned long long o_pbkdf2_iterations(const char *iter_setting);
/* True only when the password derives the stored hash.  The record's
 * "hash" and "salt" may be hex or Base64; "algo" must be SHA256 (any case);
 * "num_iter" must be a non-zero number.  Compared in constant time. */
bool o_pbkdf2_verify(const char *password, const char *record);

/* SHA-256 of the text's bytes, 64 hex characters; NULL for empty text. */
char *o_sha256(const char *text);
/* HMAC-SHA256 of the message's bytes under the key's bytes, 64 hex
 * characters; NULL when either is empty or the HMAC fails. */
char *o_hmac_sha256(const char *key, const char *message);

/* Constant-time equality of two byte strings (the time depends only on the
 * lengths).  Different lengths are unequal. */
bool o_crypto_mem_equal(const void *a, size_t alen, const void *b, size_t blen);
/* Constant-time equality of two texts; with nocase, ASCII letters compare
 * without regard to case (for hex digests written in either case).  NULL
 * equals only NULL. */
bool o_crypto_text_equal(const char *a, const char *b, bool nocase);

Q_END_DECLS

#endif
