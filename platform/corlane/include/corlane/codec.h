/* Codecs and checksums.
 *
 * Binary-to-text codecs (Q_bincodec_*):
 *   Q_BINCODEC_BASE64 (0)  standard Base64 alphabet with '=' padding; no line
 *                          breaks unless line_len asks for them.
 *   Q_BINCODEC_HEX    (1)  hexadecimal, always written in UPPER case, so
 *                          stored and compared digests agree everywhere;
 *                          read in either case.
 *   Q_BINCODEC_AUTO   (2)  decoding only: text made only of hex digits and of
 *                          even length is hex, anything else Base64.  ("ABCD"
 *                          therefore reads as hex, bytes AB CD.)
 * Decoders skip blanks (space, tab, CR, LF) anywhere.  Base64 decoding
 * accepts text with or without padding, and refuses other characters,
 * padding in the middle, and a length that no byte string encodes.  Hex
 * decoding refuses odd lengths and non-hex characters.
 *
 * Checksums: Q_mem_calc_lrc is the XOR of the bytes.  CRC-8/CCITT: poly 0x07,
 * init 0x00, no reflection, no final XOR ("123456789" gives 0xF4).
 * CRC-16/CCITT: poly 0x1021, init 0xFFFF, no reflection, no final XOR
 * ("123456789" gives 0x29B1), the form the NEO card readers check their
 * frames with.  CRC-32: the zlib/IEEE CRC ("123456789" gives 0xCBF43926).
 */
#ifndef CORLANE_CODEC_H
#define CORLANE_CODEC_H

#include <corlane/common.h>
#include <corlane/dict.h>

Q_BEGIN_DECLS

#define Q_BINCODEC_BASE64 0
#define Q_BINCODEC_HEX 1
#define Q_BINCODEC_AUTO 2

/* Text length (without NUL) that encoding len bytes gives. */
Q_API size_t Q_bincodec_encoded_len(int codec, size_t len, size_t line_len);
/* Encodes len bytes into out (outsize bytes, NUL-terminated).  line_len > 0
 * puts a "\n" after every line_len characters (not after the last line).
 * False on a bad codec or when out is too small (out is then "" when
 * outsize > 0). */
Q_API bool Q_bincodec_encode(int codec, const void *data, size_t len, char *out, size_t outsize,
                             size_t line_len);
/* As Q_bincodec_encode into a new string (Q_free); NULL on a bad codec. */
Q_API char *Q_bincodec_encode_alloc(int codec, const void *data, size_t len, size_t line_len);
/* Decodes textlen characters of text into out (outsize bytes); *outlen
 * receives the byte count.  False on malformed text, a bad codec, or when
 * out is too small. */
Q_API bool Q_bincodec_decode(int codec, const char *text, size_t textlen, void *out, size_t outsize,
                             size_t *outlen);
/* As Q_bincodec_decode into new memory (Q_free; a NUL follows the bytes);
 * NULL on error.  outlen may be NULL. */
Q_API void *Q_bincodec_decode_alloc(int codec, const char *text, size_t textlen, size_t *outlen);

/* ---- URLs and forms ---- */

/* Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (as %XX, upper-case
 * hex).  With plus_space a space becomes '+' (form encoding). */
Q_API char *Q_url_encode(const char *data, size_t len, bool plus_space);
/* Decodes %XX (either case) and, with plus_space, '+' as a space.  NULL on
 * a '%' not followed by two hex digits.  outlen (may be NULL) receives the
 * length (the result may hold NUL bytes). */
Q_API char *Q_url_decode(const char *text, size_t len, bool plus_space, size_t *outlen);
/* Parses application/x-www-form-urlencoded text ("a=1&b=x+y") into a new
 * dictionary created with dict_flags.  Empty pairs are skipped; a pair
 * without '=' has the value ""; later duplicates replace earlier ones.  NULL
 * on malformed escapes or a key that decodes to contain a NUL byte. */
Q_API Q_hash_dict_t *Q_url_parse_form(const char *text, size_t len, unsigned dict_flags);

/* ---- checksums ---- */

Q_API uint8_t Q_mem_calc_lrc(const void *data, size_t len);
Q_API uint8_t Q_mem_calc_crc8_ccitt(const void *data, size_t len);
Q_API uint16_t Q_mem_calc_crc16_ccitt(const void *data, size_t len);
Q_API uint32_t Q_mem_calc_crc32(const void *data, size_t len);
/* Continues a CRC-32 over more data (start with crc 0). */
Q_API uint32_t Q_mem_calc_crc32_update(uint32_t crc, const void *data, size_t len);

/* ---- bit reader, most significant bit first ---- */

typedef struct Q_bitreader Q_bitreader_t;

/* Reads over a copy of len bytes. */
Q_API Q_bitreader_t *Q_bitreader_create(const void *data, size_t len);
Q_API void Q_bitreader_destroy(Q_bitreader_t *br);
/* Reads nbits (0..64) as an unsigned number; false (nothing consumed) when
 * fewer bits remain or nbits > 64. */
Q_API bool Q_bitreader_read(Q_bitreader_t *br, unsigned nbits, uint64_t *out);
/* Reads nbits (1..64) as a two's-complement number. */
Q_API bool Q_bitreader_read_signed(Q_bitreader_t *br, unsigned nbits, int64_t *out);
Q_API bool Q_bitreader_skip(Q_bitreader_t *br, size_t nbits);
Q_API size_t Q_bitreader_remaining(const Q_bitreader_t *br);

Q_END_DECLS

#endif
