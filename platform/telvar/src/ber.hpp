// BER-TLV codec over bytes, as EMV uses it: tags of one to four bytes,
// definite lengths in short form or long form with up to four length bytes,
// and '00' padding bytes allowed before, between and after data objects.
// Every reader is bounded by the length it is given; malformed data gives an
// error text and never a read past the end.
#ifndef TELVAR_BER_HPP
#define TELVAR_BER_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telvar {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kMaxTagBytes = 4;
inline constexpr size_t kMaxLengthBytes = 4;
// Templates opened inside templates when a TLV list is read into a flat set.
inline constexpr int kMaxDepth = 8;

// One data object found in a byte range: offsets are relative to the start of
// the range that was read.
struct Tlv {
    size_t tag_off = 0;
    size_t tag_len = 0;
    size_t value_off = 0;
    size_t value_len = 0;
    size_t end() const { return value_off + value_len; }
};

enum class ReadResult { Ok, End, Error };

// Reads the data object that starts at pos (after any '00' padding) and moves
// pos past it.  End when only padding is left.
ReadResult read_tlv(const uint8_t *data, size_t size, size_t &pos, Tlv &out, std::string &err);

// Hex text <-> bytes.  Decoding accepts either letter case; encoding writes
// upper case.
bool hex_decode(std::string_view hex, Bytes &out, std::string &err);
std::string hex_encode(const uint8_t *data, size_t size);
bool is_hex(std::string_view text);
std::string to_upper(std::string_view text);
void upper_in_place(std::string &text);

// Tag names given as hex text: one to four bytes, the first byte not '00',
// multi-byte only when the first byte's low five bits are all set, every
// following byte but the last with its high bit set.
bool tag_bytes_valid(const uint8_t *tag, size_t size);
// Valid tag name in either case; on success norm holds it in upper case.
bool tag_text_valid(std::string_view tag, std::string *norm = nullptr);
inline bool tag_is_constructed(uint8_t first) {
    return (first & 0x20) != 0;
}

// The BER length field for a value of size bytes (fewest length bytes).
Bytes encode_length(size_t size);
std::string encode_length_hex(size_t size);

// printf into a std::string.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Wipes a string holding card data before it is released.
void wipe(std::string &s);
void wipe(Bytes &b);

} // namespace telvar

#endif
