/* Growable byte buffers.
 *
 * A buffer holds bytes and always keeps a NUL after them, so text built in a
 * buffer can be read as a C string (Q_buf_str).  Pointers from Q_buf_data and
 * Q_buf_str stay valid until the buffer is next changed.  Memory a buffer
 * gives back (growth, clear, destroy) is wiped first, so buffers may carry
 * secrets.  Adding fails (false) only on a NULL buffer, NULL data with a
 * non-zero length, an argument out of range, or when memory runs out; a
 * failed call leaves the buffer as it was.  Buffers are not locked.
 */
#ifndef CORLANE_BUF_H
#define CORLANE_BUF_H

#include <corlane/common.h>
#include <corlane/text.h>

#include <stdarg.h>

Q_BEGIN_DECLS

typedef struct Q_buf Q_buf_t;

/* size_hint: bytes reserved up front (0 is fine). */
Q_API Q_buf_t *Q_buf_create(size_t size_hint);
Q_API void Q_buf_destroy(Q_buf_t *b);

Q_API const uint8_t *Q_buf_data(const Q_buf_t *b);
/* The contents as a NUL-terminated string ("" for NULL). */
Q_API const char *Q_buf_str(const Q_buf_t *b);
Q_API size_t Q_buf_len(const Q_buf_t *b);

Q_API bool Q_buf_add(Q_buf_t *b, const void *data, size_t len);
Q_API bool Q_buf_add_byte(Q_buf_t *b, uint8_t byte);
/* count copies of byte. */
Q_API bool Q_buf_add_fill(Q_buf_t *b, uint8_t byte, size_t count);
/* A C string without its NUL. */
Q_API bool Q_buf_add_str(Q_buf_t *b, const char *text);
Q_API bool Q_buf_add_fmt(Q_buf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
Q_API bool Q_buf_add_vfmt(Q_buf_t *b, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
Q_API bool Q_buf_add_buf(Q_buf_t *b, const Q_buf_t *src);

/* value as width bytes (1..8); order 0 big-endian, 1 little-endian.  False
 * when the value does not fit in width bytes or an argument is bad. */
Q_API bool Q_buf_add_uintbin(Q_buf_t *b, uint64_t value, unsigned width, int order);
/* Overwrites width bytes at offset (which must lie inside the buffer) with
 * value, as Q_buf_add_uintbin; for length fields written after the body. */
Q_API bool Q_buf_put_uintbin(Q_buf_t *b, size_t offset, uint64_t value, unsigned width, int order);
/* value as packed BCD in width bytes, most significant digit first, padded
 * with zero digits on the left; false when it needs more than 2*width
 * digits. */
Q_API bool Q_buf_add_uintbcd(Q_buf_t *b, uint64_t value, unsigned width);
/* Decodes hex text (either letter case, even length, no separators) and
 * appends the bytes; false on any other text. */
Q_API bool Q_buf_add_hex(Q_buf_t *b, const char *hex);
/* Appends len bytes as upper-case hex text. */
Q_API bool Q_buf_add_as_hex(Q_buf_t *b, const void *data, size_t len);
/* Appends text justified to width characters with fill (see Q_str_justify
 * for the modes); false on an unknown mode. */
Q_API bool Q_buf_add_str_just(Q_buf_t *b, const char *text, int mode, size_t width, char fill);

/* Keeps the first len bytes (nothing when len >= length). */
Q_API void Q_buf_truncate(Q_buf_t *b, size_t len);
/* Drops n bytes from the front (all when n >= length). */
Q_API void Q_buf_drop(Q_buf_t *b, size_t n);
Q_API void Q_buf_clear(Q_buf_t *b);

/* Hands the contents to the caller as a NUL-terminated string (Q_free, or
 * Q_free_secret) and leaves the buffer empty.  len (may be NULL) receives
 * the byte count. */
Q_API char *Q_buf_detach(Q_buf_t *b, size_t *len);
/* A copy of the contents as a new string (Q_free). */
Q_API char *Q_buf_strdup(const Q_buf_t *b);

Q_END_DECLS

#endif
