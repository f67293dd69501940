// The small tools every driver uses: the handle a state is given,
// corlane's machine builders, the hex text of bytes, and the fields of a
// text between separators.  One copy here, so a fix to one of them reaches
// every driver.
#ifndef KESTRIX_DRIVER_KIT_H
#define KESTRIX_DRIVER_KIT_H

#include <corlane/sm.h>
#include <kestrix/kestrix.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qd {

// The fields of s between each sep (one field for a text without sep).
inline std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) {
            return out;
        }
        start = p + 1;
    }
}

namespace kit {

// A driver's machine runs with the handle as its data: the handle a state
// callback is given.
inline QD_t *dev(void *data) {
    return static_cast<QD_t *>(data);
}

// Machines are built with corlane's builders, as the service builds its flows.
using q_sm::add;
using q_sm::add_cleanup;
using q_sm::add_cleanup_sub;
using q_sm::add_coded;
using q_sm::add_sub;
using q_sm::add_sub_coded;
using q_sm::machine;

// Bytes as upper-case hex.
inline std::string hex(const void *data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    const auto *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline std::string hex(const std::string &bytes) {
    return hex(bytes.data(), bytes.size());
}

// Hex text (either case) back to bytes; false, with out empty, for a null
// text, an odd length or a character that is not a hex digit.
inline bool unhex(const char *text, std::string &out) {
    out.clear();
    if (text == nullptr) {
        return false;
    }
    size_t n = std::strlen(text);
    if (n % 2 != 0) {
        return false;
    }
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    for (size_t i = 0; i < n; i += 2) {
        int hi = nib(text[i]);
        int lo = nib(text[i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            return false;
        }
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

} // namespace kit
} // namespace qd

#endif
