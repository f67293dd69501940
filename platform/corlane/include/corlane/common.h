/* corlane: the base library of the payment middleware.
 *
 * Common definitions shared by every corlane header.  The library is a set of
 * plain functions over opaque records; no C++ exception ever leaves it.
 * Functions answer booleans or result codes; texts for the caller are written
 * into caller-owned buffers or returned as new strings the caller frees with
 * Q_free().
 */
#ifndef CORLANE_COMMON_H
#define CORLANE_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define Q_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define Q_BEGIN_DECLS extern "C" {
#define Q_END_DECLS }
#else
#define Q_BEGIN_DECLS
#define Q_END_DECLS
#endif

Q_BEGIN_DECLS

/* Frees memory that corlane handed to the caller (strings returned by
 * Q_strdup_*, serialised dictionaries, written documents, ...).  NULL is fine. */
Q_API void Q_free(void *p);

/* Frees a secret: the bytes are wiped (OPENSSL_cleanse) before the memory is
 * released.  len is the size to wipe; for a NUL-terminated string pass
 * (size_t)-1 and the string length is used. */
Q_API void Q_free_secret(void *p, size_t len);

Q_END_DECLS

#endif
