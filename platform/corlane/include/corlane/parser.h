/* Read cursors over received bytes.
 *
 * A parser owns a copy of its bytes and a read position.  Bytes may be
 * appended at the end (data as it arrives) or pushed back in front of the
 * unread bytes.  Every read either succeeds whole and moves the position, or
 * answers false (NULL) and moves nothing: a read past the end never reads
 * anything.  "Length" is the number of unread bytes.
 *
 * Marks nest: Q_parser_mark remembers the position, Q_parser_rewind returns
 * to the latest mark and forgets it, Q_parser_unmark forgets it without
 * moving.  Consumed bytes are kept while a mark exists and released when
 * none does.  Memory a parser gives back is wiped first.  Parsers are not
 * locked.
 */
#ifndef CORLANE_PARSER_H
#define CORLANE_PARSER_H

#include <corlane/buf.h>
#include <corlane/common.h>
#include <corlane/list.h>

Q_BEGIN_DECLS

typedef struct Q_parser Q_parser_t;

Q_API Q_parser_t *Q_parser_create(void);
/* A parser over a copy of len bytes. */
Q_API Q_parser_t *Q_parser_create_data(const void *data, size_t len);
Q_API void Q_parser_destroy(Q_parser_t *p);
/* A new parser over a copy of the unread bytes (no marks). */
Q_API Q_parser_t *Q_parser_duplicate(const Q_parser_t *p);

Q_API bool Q_parser_append(Q_parser_t *p, const void *data, size_t len);
/* Puts bytes back in front of the unread bytes (marks are dropped). */
Q_API bool Q_parser_prepend(Q_parser_t *p, const void *data, size_t len);

Q_API size_t Q_parser_len(const Q_parser_t *p);
Q_API bool Q_parser_is_empty(const Q_parser_t *p);
/* The unread bytes (valid until the parser is next changed). */
Q_API const uint8_t *Q_parser_data(const Q_parser_t *p);
/* Drops every unread byte and every mark. */
Q_API void Q_parser_clear(Q_parser_t *p);

Q_API void Q_parser_mark(Q_parser_t *p);
/* False when no mark is set. */
Q_API bool Q_parser_rewind(Q_parser_t *p);
Q_API bool Q_parser_unmark(Q_parser_t *p);

/* Copies n bytes without consuming them. */
Q_API bool Q_parser_peek(const Q_parser_t *p, void *out, size_t n);
/* The byte at offset from the position, without consuming. */
Q_API bool Q_parser_peek_byte(const Q_parser_t *p, size_t offset, uint8_t *out);
/* Copies and consumes n bytes. */
Q_API bool Q_parser_read(Q_parser_t *p, void *out, size_t n);
Q_API bool Q_parser_read_byte(Q_parser_t *p, uint8_t *out);
/* Consumes n bytes. */
Q_API bool Q_parser_consume(Q_parser_t *p, size_t n);
/* Consumes every leading byte equal to byte; answers how many. */
Q_API size_t Q_parser_consume_while(Q_parser_t *p, uint8_t byte);
/* Drops bytes up to the first byte that is in set (setlen bytes), keeping
 * that byte; drops everything when none is.  Answers the count dropped. */
Q_API size_t Q_parser_skip_until_any(Q_parser_t *p, const void *set, size_t setlen);

/* Unsigned number of width units.  order 0: width ASCII decimal digits
 * (1..20, every one a digit); 1: width bytes big-endian; 2: width bytes
 * little-endian (1..8).  False on a bad order or width, too few bytes, a
 * non-digit, or overflow. */
Q_API bool Q_parser_read_uint(Q_parser_t *p, int order, unsigned width, uint64_t *out);
/* width ASCII hex digits (1..16, either case) as a number. */
Q_API bool Q_parser_read_uint_hex(Q_parser_t *p, unsigned width, uint64_t *out);
/* width bytes of packed BCD (1..10), most significant digit first; false on
 * a nibble above 9. */
Q_API bool Q_parser_read_bcd(Q_parser_t *p, unsigned width, uint64_t *out);
/* width bytes of packed BCD as digit text (2*width digits, leading zeros
 * kept) into a new string (Q_free); NULL on a nibble above 9. */
Q_API char *Q_parser_read_bcd_str(Q_parser_t *p, size_t width);
/* n bytes as upper-case hex text into a new string (Q_free). */
Q_API char *Q_parser_read_hex(Q_parser_t *p, size_t n);
/* n bytes as a new NUL-terminated string (Q_free). */
Q_API char *Q_parser_read_str(Q_parser_t *p, size_t n);
/* Every unread byte as a new string (Q_free); "" when empty. */
Q_API char *Q_parser_read_rest(Q_parser_t *p);

/* The bytes before the next sep as a new string (Q_free); sep is consumed
 * and not returned.  Without a sep: with end_ok the rest of the bytes (NULL
 * when nothing is left), else NULL and nothing consumed. */
Q_API char *Q_parser_read_str_until(Q_parser_t *p, char sep, bool end_ok);
/* As Q_parser_read_str_until, giving a new parser (binary safe). */
Q_API Q_parser_t *Q_parser_read_sub_until(Q_parser_t *p, char sep, bool end_ok);
/* A new parser over the next n bytes, which are consumed; NULL when fewer. */
Q_API Q_parser_t *Q_parser_read_sub(Q_parser_t *p, size_t n);

/* Offset of the first occurrence of needle from the position, or -1. */
Q_API long Q_parser_find(const Q_parser_t *p, const void *needle, size_t nlen);
Q_API long Q_parser_find_byte(const Q_parser_t *p, uint8_t byte);

/* The unread bytes split at every sep, without consuming them.  Empty fields
 * are kept; an empty parser gives an empty list.  _str gives texts (flags as
 * Q_list_str_create); the other gives an owning list of parsers. */
Q_API Q_list_str_t *Q_parser_split_str(const Q_parser_t *p, char sep, unsigned list_flags);
Q_API Q_list_t *Q_parser_split(const Q_parser_t *p, char sep);

/* ---- STX ... ETX LRC frames ---- */

#define Q_STX 0x02
#define Q_ETX 0x03

/* Result codes of the frame reader. */
#define Q_PARSER_FRAME_OK 0         /* a frame was read and consumed */
#define Q_PARSER_FRAME_INCOMPLETE 1 /* no ETX or no LRC byte yet; nothing consumed */
#define Q_PARSER_FRAME_GARBAGE 2    /* the first unread byte is not STX; nothing consumed */
#define Q_PARSER_FRAME_BAD_LRC 5    /* a whole frame with a wrong LRC; it was consumed */

/* LRC flags: which framing bytes the LRC covers besides the payload. */
#define Q_PARSER_LRC_STX 0x1u /* the STX */
#define Q_PARSER_LRC_ETX 0x2u /* the ETX (the usual terminal framing) */

/* Reads one frame STX, payload, ETX, LRC from the position.  The payload
 * ends at the first ETX.  On OK, *msg (when msg is not NULL) receives a new
 * parser over the payload.  The LRC is the XOR of the payload and the
 * framing bytes that flags name. */
Q_API int Q_parser_read_frame_lrc(Q_parser_t *p, Q_parser_t **msg, unsigned flags);
/* Appends STX, data, ETX and the LRC with the same flags. */
Q_API bool Q_buf_add_frame_lrc(Q_buf_t *b, const void *data, size_t len, unsigned flags);
/* Name of a frame result code ("ok", "incomplete", ...). */
Q_API const char *Q_parser_frame_result_str(int code);

Q_END_DECLS

#endif
