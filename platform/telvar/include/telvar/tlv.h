/* telvar: EMV tag-length-value data (BER-TLV).
 *
 * Data objects follow the EMV rules: tags of one to four bytes (a multi-byte
 * tag starts with a byte whose low five bits are all set; every later byte
 * but the last has its high bit set), definite lengths in short form (below
 * 0x80) or long form (0x81..0x84 followed by one to four length bytes), and
 * '00' padding bytes that may stand before, between and after data objects.
 * An indefinite length (0x80), a length field of more than four bytes and a
 * tag of more than four bytes are errors.
 *
 * Tag sets.  A tag set is a corlane string dictionary (Q_hash_dict_t) from the
 * tag, as upper-case hex text, to its value as upper-case hex text.  It is
 * destroyed with Q_hash_dict_destroy and may be read with the Q_hash_dict_*
 * calls.  Sets created here compare keys without regard to case
 * (Q_DICT_NOCASE); every Q_tlv_ call also accepts tag names in either case.
 * Enumeration order is insertion order; a tag inserted again keeps its place
 * and takes the new value.
 *
 * Templates.  When a TLV list is read into a flat set, the EMV templates that
 * carry data objects (61, 6F, 70, 73, 77, A5, BF0C) are opened: their data
 * objects join the set in input order and the template tag itself is not
 * kept.  Templates are opened to a depth of 8; deeper nesting is an error.
 * Every other tag, constructed or not, is kept whole, so issuer scripts (71,
 * 72) keep their inner commands as one value.
 *
 * Errors.  Calls that can fail take an error buffer (err, errlen): on failure
 * a message is written there, cut to errlen - 1 characters and always
 * NUL-terminated; err may be NULL.  Strings returned as char * are allocated
 * and the caller frees them with Q_free (Q_free_secret for card data).
 * No call reads past the data it is given.
 */
#ifndef TELVAR_TLV_H
#define TELVAR_TLV_H

#include <corlane/buf.h>
#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/parser.h>

#define Q_TLV_API __attribute__((visibility("default")))

Q_BEGIN_DECLS

/* ---- Flags of Q_tlv_parse_tlv ------------------------------------------ */

/* The set wipes its values when they are replaced or freed (the set is created
 * with Q_DICT_SECRET; the value is the same).  Use it for chip data, which
 * carries the account number and track 2 equivalent data. */
#define Q_TLV_PARSE_SECRET 0x4u
/* Keep templates whole instead of opening them: every top-level data object
 * becomes one entry, so output gives the input back (with shortest lengths,
 * without padding). */
#define Q_TLV_PARSE_KEEP_TEMPLATES 0x10u
/* Other bits are ignored. */

/* ---- Tag formats of the tag table ---------------------------------------- */

#define Q_TLV_FMT_UNKNOWN 0 /* not in the table */
#define Q_TLV_FMT_BINARY 1  /* b: bytes, also used for templates */
#define Q_TLV_FMT_CN 2      /* cn: compressed numeric, digits left-aligned, padded with F */
#define Q_TLV_FMT_NUMERIC 3 /* n: BCD digits right-aligned, padded with leading zeros */
#define Q_TLV_FMT_TEXT 4    /* a, an, ans: characters */

/* ---- Tag names ----------------------------------------------------------- */

/* True when tag is hex text (either case) of a well-formed tag of one to four
 * bytes.  "00" is not a tag (it is padding). */
Q_TLV_API bool Q_tlv_tag_is_valid(const char *tag);
/* True for a valid tag whose first byte marks a constructed data object. */
Q_TLV_API bool Q_tlv_tag_is_constructed(const char *tag);
/* The tag's format in the EMV tag table, Q_TLV_FMT_UNKNOWN when the tag is not
 * in it (or NULL). */
Q_TLV_API int Q_tlv_tag_format(const char *tag);
/* The tag's EMV name ("Application Cryptogram"), or NULL when unknown.  The
 * text is static. */
Q_TLV_API const char *Q_tlv_tag_name(const char *tag);
/* True for the card-data tags whose values Q_tlv_dump_tags_log masks (56,
 * 57, 5A, 99, 9F1F, 9F20, 9F6B), in either case; false for others and NULL. */
Q_TLV_API bool Q_tlv_tag_is_sensitive(const char *tag);

/* ---- Tag sets from and to hex text -------------------------------------- */

/* Parses a hex TLV list (either case) into a new flat tag set in input order,
 * opening templates as described above.  A tag seen twice keeps its first
 * place and takes the later value.  An empty text gives an empty set.
 * NULL on error (NULL text, odd number of digits, a non-hex character, a
 * truncated tag, a tag without length, a length past the end, an over-long
 * tag or length field, nesting too deep), with the message in err. */
Q_TLV_API Q_hash_dict_t *Q_tlv_parse_tlv(const char *hex, char *err, size_t errlen, unsigned flags);

/* Writes the whole set as hex TLV text in the set's order, each length in its
 * shortest form.  flags: none are defined; pass 0 (other bits are ignored).
 * An empty set gives "".  NULL on error (NULL set, a key that is not a valid
 * tag, a value that is not even-length hex). */
Q_TLV_API char *Q_tlv_output_tlv(unsigned flags, const Q_hash_dict_t *set, char *err, size_t errlen);

/* As Q_tlv_output_tlv, limited to the tags of a pattern, written in the
 * pattern's order.  A pattern is a '|'-separated list of tag names.  A name
 * followed by '!' is optional: skipped when the set lacks it.  Any other name
 * is required (a leading '*' says so explicitly): when the set lacks it, the
 * call fails with "required tag (%s) not found".  A tag named twice is
 * written once.  "71!|72!" gives the issuer scripts that are present, or ""
 * when there are none.  A NULL pattern writes the whole set.  An empty
 * pattern, an empty item or an invalid tag name in it is an error. */
Q_TLV_API char *Q_tlv_output_tlv_pattern(const char *pattern, const Q_hash_dict_t *set, char *err,
                                         size_t errlen);

/* Merges two hex TLV lists: the tags of second replace those of first (keeping
 * first's order; new tags follow in second's order).  Both are parsed as by
 * Q_tlv_parse_tlv (templates opened), so the result is a flat list.  A new
 * string, or NULL on error with the message in err (which of the two failed
 * is named first: "first: ..." or "second: ...").  Temporary copies are wiped. */
Q_TLV_API char *Q_tlv_merge_tlv(const char *first, const char *second, char *err, size_t errlen);

/* ---- Reading tags of a set ------------------------------------------------ */

/* Copies the tag's hex value, NUL-terminated, into buf.  True when the tag is
 * present and its value fits (strlen + 1 <= size).  False when absent or when
 * it does not fit: buf then holds "" (a value is never cut). */
Q_TLV_API bool Q_tlv_tag_get_data(const Q_hash_dict_t *set, const char *tag, char *buf, size_t size);
/* The tag's hex value as stored in the set, or NULL when absent.  Valid until
 * the tag is replaced or removed or the set is destroyed. */
Q_TLV_API const char *Q_tlv_tag_get_data_raw(const Q_hash_dict_t *set, const char *tag);
/* The BER length field of the tag's value as hex text ("08", "81C8",
 * "820100"); a new string, or NULL when the tag is absent or its value is not
 * even-length hex. */
Q_TLV_API char *Q_tlv_tag_get_data_length(const Q_hash_dict_t *set, const char *tag);

/* ---- Changing a set ------------------------------------------------------- */

/* Adds or replaces a tag.  The tag must be valid (stored in upper case).  An
 * empty value is allowed (a zero-length data object). */
/* value: hex text of the bytes (either case; stored in upper case). */
Q_TLV_API bool Q_tlv_tag_insert_binary(Q_hash_dict_t *set, const char *tag, const char *hex, char *err,
                                       size_t errlen);
/* value: text whose bytes are the value ("Y3" gives 5933). */
Q_TLV_API bool Q_tlv_tag_insert_ascii(Q_hash_dict_t *set, const char *tag, const char *text, char *err,
                                      size_t errlen);
/* value: decimal digits packed as compressed numeric: two digits a byte,
 * left-aligned, an odd count padded with a trailing F ("12345" gives 12345F).
 * Trailing F or f pad digits in the input are accepted and kept. */
Q_TLV_API bool Q_tlv_tag_insert_cn(Q_hash_dict_t *set, const char *tag, const char *digits, char *err,
                                   size_t errlen);
/* True when the tag was present. */
Q_TLV_API bool Q_tlv_tag_remove(Q_hash_dict_t *set, const char *tag);

/* Appends the tag set to out as TLV hex text, exactly as Q_tlv_output_tlv
 * writes it (the real values: do not log it).  False on a NULL argument or a
 * set that cannot be written; out is then unchanged. */
Q_TLV_API bool Q_tlv_dump_tags_hex(const Q_hash_dict_t *set, Q_buf_t *out);

/* Appends one line per tag to out, for logs: tag, a blank, the length field,
 * a blank, the value ("9F27 01 80").  The values of card-data tags (56, 57,
 * 5A, 99, 9F1F, 9F20, 9F6B) are masked with '*': a PAN (5A) keeps its first
 * six and last four digits, the others keep nothing.  Such objects inside a
 * constructed value (a template kept whole, a reader's own container) are
 * masked in place as far as the value reads as data objects.  False on a
 * NULL argument or when memory runs out. */
Q_TLV_API bool Q_tlv_dump_tags_log(const Q_hash_dict_t *set, Q_buf_t *out);

/* ---- Bytes: reading from parsers, building in buffers ------------------ */

/* Reads the next data object from p (after any '00' padding) and answers a
 * new parser over its value (Q_parser_destroy); the object is consumed and
 * its tag written to tag as upper-case hex (tagsize 16 is always enough).
 * Constructed values are not opened: call again on the answer to walk into
 * a template.  NULL when nothing but padding is left (the padding is
 * consumed), and NULL with nothing consumed when the next object is
 * malformed or not yet complete, or tag cannot hold the name; in those
 * cases Q_parser_len(p) stays above 0 and tag is "". */
Q_TLV_API Q_parser_t *Q_tlv_parser_read_tag(Q_parser_t *p, char *tag, size_t tagsize);

/* Appending one data object to a buffer.  tag is hex text of a valid tag;
 * the length is written in its shortest form.  False, with the buffer
 * unchanged, on a NULL buffer, an invalid tag, NULL data with a non-zero
 * length, or a value that is not even-length hex (Q_tlv_add_hex). */
Q_TLV_API bool Q_tlv_add(Q_buf_t *b, const char *tag, const void *data, size_t len);
Q_TLV_API bool Q_tlv_add_byte(Q_buf_t *b, const char *tag, uint8_t byte);
Q_TLV_API bool Q_tlv_add_hex(Q_buf_t *b, const char *tag, const char *hex);
/* The whole content of b becomes the value of one data object with tag. */
Q_TLV_API bool Q_tlv_wrap_buf(Q_buf_t *b, const char *tag);
/* Appends a data object whose value is the content of value, then destroys
 * value, also on failure (value may be NULL: an empty value). */
Q_TLV_API bool Q_tlv_add_buf_merge(Q_buf_t *b, const char *tag, Q_buf_t *value);

Q_END_DECLS

#endif
