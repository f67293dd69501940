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

namespace corlane::cfg {

// A malloc'ed copy that the caller releases with Q_free(); NULL when memory
// runs out.
inline char *dup_out(std::string_view s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) {
        if (!s.empty()) {
            std::memcpy(p, s.data(), s.size());
        }
        p[s.size()] = '\0';
    }
    return p;
}

// Writes a formatted message into the caller's buffer (which may be NULL or
// of size 0).  Long messages are cut at the buffer size, always terminated.
inline void set_err(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void set_err(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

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
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string fold(std::string_view s) {
    std::string r(s);
    for (auto &c : r) {
        c = lower(c);
    }
    return r;
}

inline bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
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
