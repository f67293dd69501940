// Small helpers shared by the configuration modules (INI, CSV, tables,
// options, paths, time).  Internal: not part of the public API.
#ifndef CORLANE_CFG_UTIL_H
#define CORLANE_CFG_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/util.h"

namespace corlane::cfg {

// The index that names no row or column.
inline constexpr size_t kNone = static_cast<size_t>(-1);

using corlane::ascii_fold;
using corlane::ascii_iequal;
using corlane::ascii_lower;
using corlane::dup_str;
using corlane::set_err;
using corlane::write_all;

inline void clear_err(char *err, size_t errlen) {
    if (err != nullptr && errlen > 0) {
        err[0] = '\0';
    }
}

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
inline std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Shows an excerpt of user input in a message: at most 40 bytes, control
// characters as '?'.
inline std::string excerpt(std::string_view s) {
    std::string r;
    for (char c : s.substr(0, 40)) {
        r += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    if (s.size() > 40) {
        r += "...";
    }
    return r;
}

} // namespace corlane::cfg

#endif
