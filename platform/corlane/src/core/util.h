// Small helpers shared by the core modules.
#ifndef CORLANE_CORE_UTIL_H
#define CORLANE_CORE_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace corlane {

// A malloc'ed copy of len bytes with a NUL after them (the caller frees it
// with Q_free); NULL when memory runs out.
inline char *dup_bytes(const void *data, std::size_t len) {
    auto *p = static_cast<char *>(std::malloc(len + 1));
    if (p == nullptr) {
        return nullptr;
    }
    if (len != 0) {
        std::memcpy(p, data, len);
    }
    p[len] = '\0';
    return p;
}

inline char *dup_str(std::string_view s) {
    return dup_bytes(s.data(), s.size());
}

inline bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline int hex_value(unsigned char c) {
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
}

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// printf into a std::string; false when the format fails.
inline bool vformat(std::string &out, const char *fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        return false;
    }
    std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data() + old, static_cast<std::size_t>(n) + 1, fmt, ap);
    out.resize(old + static_cast<std::size_t>(n));
    return true;
}

} // namespace corlane

namespace corlane {

// Runs f and turns any exception (memory exhaustion, mostly) into fallback,
// so that none crosses the C API.
template <typename R, typename F> R guarded(R fallback, F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

template <typename F> void guarded_void(F &&f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

} // namespace corlane

#endif
