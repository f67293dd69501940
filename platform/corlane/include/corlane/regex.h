/* Regular expressions (Perl-compatible syntax).
 *
 * A compiled pattern is read-only and may be used from several threads at
 * once.  Patterns and values are UTF-8; \d, \w and \s stay ASCII, and inline
 * options such as "(?i)" at the start of a pattern apply to all of it.  A
 * value that is not valid UTF-8 does not match where it is invalid, so it
 * never matches whole.
 *
 * Matching cannot exhaust the stack whatever the value's size: backtracking
 * state lives on the heap, limited to Q_RE_HEAP_LIMIT_KIB, and the work of
 * one match is limited to Q_RE_MATCH_LIMIT steps.  A match that hits a limit
 * counts as no match and reports Q_RE_ERROR with the reason.
 */
#ifndef CORLANE_REGEX_H
#define CORLANE_REGEX_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_re Q_re_t;

/* Compile flags (bit set); other bits are ignored.
 *   Q_RE_NOCASE (1)  letters match without regard to case, as "(?i)". */
#define Q_RE_NOCASE 0x1u

#define Q_RE_HEAP_LIMIT_KIB 65536u
#define Q_RE_MATCH_LIMIT 10000000u

typedef enum Q_re_result {
    Q_RE_ERROR = -1,
    Q_RE_NOMATCH = 0,
    Q_RE_MATCH = 1,
} Q_re_result_t;

/* NULL for a pattern that does not compile, with the reason and the offset
 * in the pattern in err (may be NULL). */
Q_API Q_re_t *Q_re_compile(const char *pattern, unsigned flags, char *err, size_t errlen);
Q_API void Q_re_destroy(Q_re_t *re);

/* True when the whole value matches: "NT|\d+" accepts "NT" and "12" but not
 * "NTX" or "12a" (every alternative must reach the end of the value).  A
 * NULL value or pattern never matches. */
Q_API bool Q_re_eq(const Q_re_t *re, const char *value);
Q_API bool Q_re_eq_len(const Q_re_t *re, const char *value, size_t len);

/* The general form: with whole the value must match from its first to its
 * last byte, without it the first match anywhere is found and its byte
 * offsets stored in *start and *end (each may be NULL). */
Q_API Q_re_result_t Q_re_match(const Q_re_t *re, const char *value, size_t len, bool whole, size_t *start,
                               size_t *end, char *err, size_t errlen);

Q_END_DECLS

#endif
