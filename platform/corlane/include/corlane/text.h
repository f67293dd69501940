/* Text and number helpers.
 *
 * Strings returned as char * are new and freed with Q_free.  Letter case
 * rules are ASCII only: bytes of UTF-8 sequences are never changed.  "Blank"
 * below means space, tab, CR, LF, vertical tab or form feed.
 *
 * Money text (Q_atofi100, Q_atofi_prec, Q_str_dot_money_out) reads:
 *   leading blanks, an optional '+' or '-', decimal digits, optionally '.'
 *   and more digits ("5.", ".5" and "5" all read).  Digits beyond the
 *   precision are rounded half away from zero ("12.345" is 1235 cents,
 *   "-0.005" is -1).  Q_atofi100 and Q_atofi_prec stop at the first character
 *   that does not fit this form, like atoi: "1,000" is 100 cents (the comma
 *   ends the number), "12abc" is 1200; text with no digits ("", "abc", "-")
 *   is 0.  Results beyond the int64 range saturate.  Q_atofi_prec_ex is the
 *   strict form: trailing blanks only, anything else after the number fails.
 */
#ifndef CORLANE_TEXT_H
#define CORLANE_TEXT_H

#include <corlane/common.h>
#include <corlane/list.h>

Q_BEGIN_DECLS

/* ---- money and numbers ---- */

/* Money text to cents (precision 2); NULL is 0. */
Q_API int64_t Q_atofi100(const char *text);
/* Decimal text to an integer of prec decimal places (0..18; a larger or
 * negative prec answers 0), as Q_atofi100. */
Q_API int64_t Q_atofi_prec(const char *text, int prec);
/* Strict form: false (out untouched) for text that is not a whole number in
 * the form above, for prec outside 0..18, or beyond the int64 range. */
Q_API bool Q_atofi_prec_ex(const char *text, int prec, int64_t *out);
/* Normalises money text (strict form, precision 2) to whole units, '.', and
 * exactly two digits: "12.3" gives "12.30", "-5" "-5.00", "007" "7.00", ".5"
 * "0.50", "-0" "0.00", "12.345" "12.35".  NULL for anything else. */
Q_API char *Q_str_dot_money_out(const char *text);
/* Cents as money text "units.cc" ("-" first when negative) into a new
 * string. */
Q_API char *Q_str_cents_to_money(int64_t cents);

/* Whole decimal numbers with an optional sign ('-' only for int64) and
 * blanks around them.  False (out set to 0) for empty text, other
 * characters, or overflow. */
Q_API bool Q_str_to_int64(const char *text, int64_t *out);
Q_API bool Q_str_to_uint64(const char *text, uint64_t *out);

/* True for "1", "true", "t", "yes", "y", "on" (any letter case, blanks
 * around allowed); false for anything else, NULL included. */
Q_API bool Q_str_istrue(const char *text);
/* NULL or "". */
Q_API bool Q_str_isempty(const char *text);

/* ---- comparison and search ---- */

/* Equal without regard to ASCII case.  Two NULLs are equal; NULL never
 * equals a string. */
Q_API bool Q_str_caseeq(const char *a, const char *b);
/* As strcmp, without regard to ASCII case (NULL sorts first). */
Q_API int Q_str_casecmp(const char *a, const char *b);
/* First occurrence of needle in haystack without regard to ASCII case, or
 * NULL.  An empty needle matches at the start. */
Q_API const char *Q_str_casestr(const char *haystack, const char *needle);
Q_API bool Q_str_startswith(const char *text, const char *prefix);

/* ---- changing text ---- */

/* In place, ASCII letters only; answers text. */
Q_API char *Q_str_upper(char *text);
Q_API char *Q_str_lower(char *text);
/* A copy without leading and trailing blanks. */
Q_API char *Q_strdup_trim(const char *text);
/* A copy with every occurrence of find replaced by repl (left to right, not
 * overlapping).  An empty find gives a plain copy. */
Q_API char *Q_strdup_replace_str(const char *text, const char *find, const char *repl);
/* A copy with every byte that is in charset replaced by repl. */
Q_API char *Q_strdup_replace_charset(const char *text, const char *charset, char repl);
Q_API char *Q_strdup_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- UTF-8 ---- */

/* Number of characters: every byte that is not a UTF-8 continuation byte
 * (10xxxxxx) starts one.  Invalid sequences thus never count as fewer
 * characters than their lead bytes. */
Q_API size_t Q_utf8_cnt(const char *text);
Q_API size_t Q_utf8_cnt_len(const char *text, size_t len);
/* Byte offset where character number nchars starts (the byte length when
 * the text has fewer characters). */
Q_API size_t Q_utf8_offset(const char *text, size_t nchars);

/* ---- justification and wrapping ---- */

/* Justification modes.  Widths count characters (Q_utf8_cnt); the result is
 * always exactly width characters: shorter text is filled with fill, longer
 * text is cut without splitting a UTF-8 character.
 *   1  right-aligned (fill on the left); a long text keeps its LAST width
 *      characters (serial numbers: the distinctive end survives).
 *   2  right-aligned (fill on the left); a long text keeps its first width.
 *   3  left-aligned (fill on the right); a long text keeps its first width
 *      (table cells).
 *   6  as 3, after removing blanks around the text (menu entries).
 *   9  centred after removing blanks around the text: floor((width - n) / 2)
 *      fill characters on the left, the rest on the right; a long text keeps
 *      its first width characters.
 * Any other mode is refused. */
#define Q_JUST_RIGHT_KEEP_END 1
#define Q_JUST_RIGHT 2
#define Q_JUST_LEFT 3
#define Q_JUST_LEFT_TRIM 6
#define Q_JUST_CENTER 9

/* The justified text as a new string; NULL on an unknown mode. NULL text is
 * treated as "". */
Q_API char *Q_str_justify(const char *text, int mode, size_t width, char fill);

/* Word-wraps text into lines of at most width characters.  Words are split
 * at blanks, several blanks count as one, and a line feed forces a new line
 * (an empty line between two line feeds is kept).  A word longer than width
 * is cut into chunks of width characters, never inside a UTF-8 character.
 * Lines carry no leading or trailing blanks.  With max_lines > 0 only the
 * first max_lines lines are returned (the rest is dropped).  An empty or
 * all-blank text gives an empty list; width 0 gives NULL. */
Q_API Q_list_str_t *Q_str_explode_lines(const char *text, size_t width, size_t max_lines);

Q_END_DECLS

#endif
