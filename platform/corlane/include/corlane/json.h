/* JSON documents: reading, building and writing.
 *
 * A document is a tree of nodes.  Every node is either a root (owned by the
 * caller, freed with Q_json_destroy) or held by its parent object or array.
 * Node pointers stay valid while the node is in the tree: adding or removing
 * siblings never moves a node.
 *
 * Objects keep their members in the order they were read or added; an object
 * read from text that names a member twice keeps the first position and the
 * last value.  Numbers keep the exact text the sender wrote ("1.50" stays
 * "1.50", "10000000000000000000" is not rounded), so Q_json_text gives the
 * value as sent for strings, numbers and booleans alike.  (One spelling is
 * not kept: an integer zero written "-0" reads as "0".)
 *
 * Reading is bounded: at most Q_JSON_MAX_DEPTH levels of nesting and, by
 * default, Q_JSON_MAX_SIZE bytes of input.  Errors carry a message, the line
 * (from 1) and the position in that line (from 1, in bytes) where the reader
 * stopped.
 */
#ifndef CORLANE_JSON_H
#define CORLANE_JSON_H

#include <corlane/common.h>
#include <corlane/table.h>

Q_BEGIN_DECLS

typedef struct Q_json Q_json_t;

typedef enum Q_json_type {
    Q_JSON_NULL = 0,
    Q_JSON_OBJECT = 1,
    Q_JSON_ARRAY = 2,
    Q_JSON_STRING = 3,
    Q_JSON_NUMBER = 4,
    Q_JSON_BOOL = 5,
} Q_json_type_t;

/* Reader flags (bit set).
 *   Q_JSON_READ_COMMENTS (2)   accept comments (slash-slash to the end of the
 *                              line, and slash-star ... star-slash).
 *   Q_JSON_READ_FIX_UTF8 (16)  bytes that are not valid UTF-8 are read as
 *                              U+FFFD instead of failing the text, so texts
 *                              from older Latin-1 point-of-sale systems
 *                              still read (used for receipt data).
 * Other bits are ignored.  Without flags the reader is strict RFC 8259: one
 * value, nothing but white space after it. */
#define Q_JSON_READ_COMMENTS 0x2u
#define Q_JSON_READ_FIX_UTF8 0x10u

/* Writer flags (bit set).
 *   Q_JSON_WRITE_PRETTY (1)    one member or element per line, indented by
 *                              two spaces, ": " after names.  Without it the
 *                              text is compact (no white space at all).
 *   Q_JSON_WRITE_PRIVATE (2)   Q_json_write_file only: the file is made 0600
 *                              (readable by its owner alone), for files that
 *                              hold passwords or secrets; without it 0644.
 * Strings are written as UTF-8; quote, backslash and control characters are
 * escaped (\" \\ \b \f \n \r \t, others as \u00XX) and bytes that are not
 * valid UTF-8 are written as U+FFFD, so the output is always valid JSON. */
#define Q_JSON_WRITE_PRETTY 0x1u
#define Q_JSON_WRITE_PRIVATE 0x2u

#define Q_JSON_MAX_DEPTH 512
#define Q_JSON_MAX_SIZE ((size_t)128 * 1024 * 1024)

/* Reads one JSON value from text.  len (size_t)-1 means strlen(text).
 * On failure NULL, with the message in err (errlen bytes, may be NULL) and
 * the line and position in *line and *pos (each may be NULL).  Texts longer
 * than Q_JSON_MAX_SIZE are refused. */
Q_API Q_json_t *Q_json_read(const char *text, size_t len, unsigned flags, char *err, size_t errlen,
                            size_t *line, size_t *pos);

/* Reads a whole file.  max_size 0 means Q_JSON_MAX_SIZE; a larger file is
 * refused without being read.  Errors as Q_json_read ("cannot open ..." and
 * "file larger than ..." with line and position 0). */
Q_API Q_json_t *Q_json_read_file(const char *path, size_t max_size, unsigned flags, char *err, size_t errlen,
                                 size_t *line, size_t *pos);

/* Writes the node and everything below it.  A new string (Q_free), or NULL
 * for a NULL node or when memory runs out. */
Q_API char *Q_json_write(const Q_json_t *node, unsigned flags);

/* The JSON string of len bytes of text (quotes included, escaped as
 * Q_json_write escapes a string value), written to out when it fits in
 * outlen bytes (no NUL added); returns its length either way.  len * 6 + 2
 * bytes always suffice. */
Q_API size_t Q_json_quote_into(const char *text, size_t len, char *out, size_t outlen);

/* Writes the text (pretty text ends with a line feed) to a temporary file
 * beside path and renames it over path, so readers never see half a file.
 * The file is 0644 whatever the umask, 0600 with Q_JSON_WRITE_PRIVATE; its
 * mode is set before anything is written to it. */
Q_API bool Q_json_write_file(const Q_json_t *node, const char *path, unsigned flags);

/* New root nodes.  Q_json_node_create gives an empty object or array, null,
 * an empty string, the number 0 or false.  Q_json_create_number takes the
 * number's text and answers NULL when it is not a JSON number; doubles that
 * are not finite become null. */
Q_API Q_json_t *Q_json_node_create(Q_json_type_t type);
Q_API Q_json_t *Q_json_create_str(const char *text);
Q_API Q_json_t *Q_json_create_str_len(const char *text, size_t len);
Q_API Q_json_t *Q_json_create_number(const char *text);
Q_API Q_json_t *Q_json_create_int(int64_t value);
Q_API Q_json_t *Q_json_create_double(double value);
Q_API Q_json_t *Q_json_create_bool(bool value);

/* Frees the node and its children.  A node still held by a parent is taken
 * out of it first.  NULL is fine. */
Q_API void Q_json_destroy(Q_json_t *node);

/* Detaches a member or element from its parent and hands it to the caller,
 * who destroys it.  A node without a parent is returned unchanged. */
Q_API Q_json_t *Q_json_take_from_parent(Q_json_t *node);

Q_API Q_json_type_t Q_json_type(const Q_json_t *node);
Q_API Q_json_t *Q_json_parent(const Q_json_t *node);

/* Number of members (object) or elements (array); 0 for other nodes. */
Q_API size_t Q_json_count(const Q_json_t *node);
/* The index-th member value or element, NULL past the end. */
Q_API Q_json_t *Q_json_at(const Q_json_t *node, size_t index);
/* The member name of a node held by an object, else NULL. */
Q_API const char *Q_json_key(const Q_json_t *node);
/* The member with that name (the names compare byte for byte, or without
 * regard to ASCII case for the _nocase form), NULL when absent. */
Q_API Q_json_t *Q_json_get(const Q_json_t *obj, const char *key);
Q_API Q_json_t *Q_json_get_nocase(const Q_json_t *obj, const char *key);

/* The value as text for strings, numbers and booleans ("true"/"false");
 * NULL for null, objects and arrays.  Valid until the node is changed or
 * destroyed.  A string may hold NUL bytes (from \u0000): see _len. */
Q_API const char *Q_json_text(const Q_json_t *node);
Q_API size_t Q_json_text_len(const Q_json_t *node);
/* Q_json_text of a member, NULL when absent or not a text-form value. */
Q_API const char *Q_json_get_text(const Q_json_t *obj, const char *key);

/* Sets a member of an object: an existing member of that name gets the new
 * value in its place, otherwise the member is appended.  The value always
 * passes to the object (it is destroyed when the call fails, for example
 * when obj is not an object); a value that has a parent is detached first.
 * A value may not be obj itself or one of obj's ancestors (refused). */
Q_API bool Q_json_set(Q_json_t *obj, const char *key, Q_json_t *value);
Q_API bool Q_json_set_str(Q_json_t *obj, const char *key, const char *text);
Q_API bool Q_json_set_int(Q_json_t *obj, const char *key, int64_t value);
Q_API bool Q_json_set_bool(Q_json_t *obj, const char *key, bool value);
/* Appends an element to an array; ownership as Q_json_set. */
Q_API bool Q_json_append(Q_json_t *arr, Q_json_t *value);
Q_API bool Q_json_append_str(Q_json_t *arr, const char *text);
/* Removes and frees a member; true when it was present. */
Q_API bool Q_json_remove(Q_json_t *obj, const char *key);

/* A table (corlane/table.h) as JSON: an array with one object per row,
 * whose members are the table's columns in order, each a string.  A cell
 * that was never set is left out of its row, so an empty text and a missing
 * cell stay apart.  The node form serves answers that embed the table; the
 * text form is Q_json_write of it. */
Q_API Q_json_t *Q_table_to_json(const Q_table_t *t);
Q_API char *Q_table_write_json(const Q_table_t *t, unsigned flags);

Q_END_DECLS

#endif
