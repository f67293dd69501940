// UTF-8 helpers shared by the format writers and readers.
#ifndef CORLANE_FORMATS_UTF8_H
#define CORLANE_FORMATS_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corlane::fmt {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the
// bytes there are not one (stray continuation byte, overlong form, surrogate,
// value above U+10FFFF, or a sequence cut short).  cp receives the code point.
inline size_t utf8_seq(std::string_view s, size_t i, uint32_t &cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text with every byte that does not start a well-formed sequence
// replaced by U+FFFD.
inline std::string utf8_fix(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = utf8_seq(s, i, cp);
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

// Copies msg into a caller's buffer (NUL-terminated, cut to fit).
inline void set_err(char *err, size_t errlen, std::string_view msg) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    size_t n = msg.size() < errlen - 1 ? msg.size() : errlen - 1;
    msg.copy(err, n);
    err[n] = '\0';
}

} // namespace corlane::fmt

#endif
