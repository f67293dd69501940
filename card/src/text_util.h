// Small text helpers shared by the card library's modules.
#ifndef PANVY_TEXT_UTIL_H
#define PANVY_TEXT_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace panvy {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char to_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool all_digits(std::string_view s);  // false for empty
bool all_letters(std::string_view s); // false for empty
bool all_hex(std::string_view s);     // false for empty
std::string upper(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);
std::string_view trim(std::string_view s); // blanks, tabs, CR, LF
// corlane's true words: 1, t, true, y, yes, on (any case).
bool is_true_word(std::string_view s);
// Hex text to bytes; false for odd length or a non-hex character.
bool hex_decode(std::string_view hex, std::string &out);
// Hex-decoded text with non-printable bytes dropped and blanks trimmed; the
// input itself when it is not hex.
std::string hex_text(std::string_view hex);
// Wipes a string that held a secret and empties it.
void wipe(std::string &s);

// Writes a message into a caller's buffer (NULL or size 0: dropped).
void set_err(char *err, size_t errlen, std::string_view msg);
void set_errf(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Reads a whole file; false with a message naming the file.
bool read_file(const char *path, std::string &out, std::string &err);

// A new malloc'd copy for the caller (freed with Q_free); NULL on failure.
char *dup_for_caller(std::string_view s);

} // namespace panvy

#endif
