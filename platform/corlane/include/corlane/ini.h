/* INI files that keep their layout.
 *
 * File syntax (one item per line; CR LF and LF line ends; a UTF-8 byte order
 * mark is skipped and written back):
 *   [section]          a section header; blanks around the name are dropped;
 *                      a comment may follow the ']'
 *   key = value        blanks around key and value are dropped
 *   ; text  or  # text a comment line; blank lines are kept too
 * A value that starts with the quote character is quoted: it ends at the next
 * unescaped quote, may span lines, and keeps its blanks; inside it the escape
 * character followed by the quote or by the escape character stands for that
 * character (with quote == escape == '"', the default, "" stands for one ").
 * After the closing quote only blanks and a comment (';' or '#') may follow.
 *
 * Names are "section/key", split at the first '/': a section name cannot hold
 * '/', a key may.  A name without '/' (or with an empty section, "/key")
 * addresses the keys before the first header, which a file may only have
 * with Q_INI_OPT_GLOBAL_KEYS.
 *
 * The record keeps every line it read: comments, blank lines, spacing,
 * quoting style and order.  Writing gives back the file byte for byte except
 * for the keys that were set or removed; a set key keeps its line and its
 * trailing comment, a new key goes after the last key of its section (a new
 * section at the end of the file).
 *
 * Errors on reading name the line: "line 12: unterminated quoted value
 * (opened on line 9)"; Q_ini_read_file puts the path in front.
 *
 * Records are not locked: the owner serialises access.  Strings returned by
 * the get functions stay valid until that key is set or removed, or the
 * record is destroyed.
 */
#ifndef CORLANE_INI_H
#define CORLANE_INI_H

#include <corlane/common.h>
#include <corlane/dict.h>

Q_BEGIN_DECLS

typedef struct Q_ini_settings Q_ini_settings_t;
typedef struct Q_ini Q_ini_t;

/* Duplicate keys on reading (the same key twice in a section, also across
 * repeated headers of one section):
 *   Q_INI_DUP_ALL   (0) every occurrence is a value: the key is multi-valued
 *   Q_INI_DUP_FIRST (1) the first occurrence counts
 *   Q_INI_DUP_LAST  (2) the last occurrence counts (default)
 *   Q_INI_DUP_ERROR (3) a repeated key is a read error
 * With FIRST and LAST the other lines stay in the file as they are; setting
 * the key rewrites the line that counts and removing it drops them all. */
#define Q_INI_DUP_ALL 0
#define Q_INI_DUP_FIRST 1
#define Q_INI_DUP_LAST 2
#define Q_INI_DUP_ERROR 3

/* Multi-valued keys on writing (only keys of Q_INI_DUP_ALL records or added
 * with Q_ini_add have several values):
 *   Q_INI_MULTI_LINES (0) one "key = value" line per value (default)
 *   Q_INI_MULTI_JOIN  (1) one line, the values joined with ','
 *   Q_INI_MULTI_FIRST (2) one line with the first value only */
#define Q_INI_MULTI_LINES 0
#define Q_INI_MULTI_JOIN 1
#define Q_INI_MULTI_FIRST 2

/* Reading options (bit set):
 *   Q_INI_OPT_INLINE_COMMENTS (1) in an unquoted value, ';' or '#' after a
 *                                 blank starts a comment (kept on writing)
 *   Q_INI_OPT_GLOBAL_KEYS     (2) keys before the first section header are
 *                                 allowed (else they are an error)
 *   Q_INI_OPT_NOCASE          (4) section and key names compare without
 *                                 regard to ASCII letter case; the spelling
 *                                 in the file is kept */
#define Q_INI_OPT_INLINE_COMMENTS 0x1u
#define Q_INI_OPT_GLOBAL_KEYS 0x2u
#define Q_INI_OPT_NOCASE 0x4u

/* Size limits on reading, defaults: 4 MiB of input, 64 KiB per line. */
#define Q_INI_DEFAULT_MAX_SIZE (4u * 1024u * 1024u)
#define Q_INI_DEFAULT_MAX_LINE (64u * 1024u)

/* The settings record: quote '"', escape '"', Q_INI_DUP_LAST,
 * Q_INI_MULTI_LINES, no options, default limits.  A quote of 0 turns quoting
 * off; an escape of 0 turns escapes off. */
Q_API Q_ini_settings_t *Q_ini_settings_create(void);
Q_API void Q_ini_settings_destroy(Q_ini_settings_t *s);
Q_API void Q_ini_settings_set_quote(Q_ini_settings_t *s, char quote, char escape);
/* False for an unknown mode. */
Q_API bool Q_ini_settings_set_dup_mode(Q_ini_settings_t *s, int mode);
Q_API bool Q_ini_settings_set_multi_mode(Q_ini_settings_t *s, int mode);
Q_API void Q_ini_settings_set_options(Q_ini_settings_t *s, unsigned options);
/* 0 keeps the current limit. */
Q_API void Q_ini_settings_set_limits(Q_ini_settings_t *s, size_t max_size, size_t max_line);

/* An empty record.  Every record keeps a copy of the settings it was made
 * with (NULL: the defaults); later changes to s do not reach it. */
Q_API Q_ini_t *Q_ini_create(const Q_ini_settings_t *s);
Q_API void Q_ini_destroy(Q_ini_t *ini);
/* Parses len bytes of text ((size_t)-1: up to the NUL).  NULL on error, with
 * the message in err. */
Q_API Q_ini_t *Q_ini_read_str(const Q_ini_settings_t *s, const char *text, size_t len, char *err,
                              size_t errlen);
/* Reads and parses a file (the size limit applies to the file). */
Q_API Q_ini_t *Q_ini_read_file(const Q_ini_settings_t *s, const char *path, char *err, size_t errlen);
/* An independent copy, layout included. */
Q_API Q_ini_t *Q_ini_duplicate(const Q_ini_t *ini);

/* The value (the first one of a multi-valued key), or NULL when absent. */
Q_API const char *Q_ini_get(const Q_ini_t *ini, const char *name);
Q_API bool Q_ini_has(const Q_ini_t *ini, const char *name);
/* Number of values of a key (0 when absent) and the value at an index. */
Q_API size_t Q_ini_count(const Q_ini_t *ini, const char *name);
Q_API const char *Q_ini_get_at(const Q_ini_t *ini, const char *name, size_t index);
/* Sets a single value (other values of a multi-valued key go), creating the
 * key and its section when needed.  False for a name that cannot be written:
 * empty key, blanks around the section or key, a section holding ']', a key
 * holding '=' or starting with '[', ';' or '#', line breaks in either. */
Q_API bool Q_ini_set(Q_ini_t *ini, const char *name, const char *value);
/* Adds one more value to a key (after its last one). */
Q_API bool Q_ini_add(Q_ini_t *ini, const char *name, const char *value);
/* Removes the key with all its values; true when it was present. */
Q_API bool Q_ini_remove(Q_ini_t *ini, const char *name);

/* Sections: presence, and removal of every header, key, comment and blank
 * line of the section. */
Q_API bool Q_ini_section_has(const Q_ini_t *ini, const char *section);
Q_API bool Q_ini_section_remove(Q_ini_t *ini, const char *section);

/* Every key whose "section/key" name starts with prefix (compared as the
 * record compares names; NULL or "" lists all), in file order, as a new
 * dictionary (flags 0) of name to (first) value.  Keys before the first
 * section are listed as "/key". */
Q_API Q_hash_dict_t *Q_ini_list(const Q_ini_t *ini, const char *prefix);

/* The file text (Q_free).  s gives the quote, escape and multi-value mode
 * for changed values (NULL: the record's own settings).  NULL when a changed
 * value cannot be written (a value that needs quotes with quoting turned
 * off), with the message in err. */
Q_API char *Q_ini_write_str(const Q_ini_settings_t *s, const Q_ini_t *ini, char *err, size_t errlen);
/* Writes the text to a file atomically (see Q_fs_file_write_bytes). */
Q_API bool Q_ini_write_file(const Q_ini_settings_t *s, const Q_ini_t *ini, const char *path, char *err,
                            size_t errlen);

/* Three-way merge.  The changes that lead from base to changed (keys set to a
 * new value, keys added, keys removed, sections added or removed) are
 * applied to a copy of disk, which keeps its comments, order and every key
 * that was not changed, hand edits included.  Where both sides changed a
 * key, changed wins.  A section that base has and changed does not is
 * removed from the result only when no key of disk's is left in it.  Keys
 * are matched the way disk compares names.  Returns the new record (disk's
 * settings), or NULL when an argument is NULL. */
Q_API Q_ini_t *Q_ini_merge(const Q_ini_t *changed, const Q_ini_t *disk, const Q_ini_t *base);

Q_END_DECLS

#endif
