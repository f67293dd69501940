// printf-style formatting into a std::string, for the library's messages
// (result texts, log lines).  Any length: nothing is cut.
#ifndef KESTRIX_QD_FORMAT_H
#define KESTRIX_QD_FORMAT_H

#include <kestrix/kestrix.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace qd {

// Formats fmt with ap; ap is left as vsnprintf leaves it.
inline std::string vformat(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
inline std::string vformat(const char *fmt, va_list ap) {
    if (fmt == nullptr) {
        return {};
    }
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n <= 0) {
        return {};
    }
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

// A driver's failure: code becomes the handle's result and, when fmt gives
// a text, the text its error, logged at level as "<who> error message: ...".
void set_result_v(QD_t *h, QD_result_t code, uint32_t level, const char *who, const char *fmt, va_list ap)
    __attribute__((format(printf, 5, 0)));

} // namespace qd

#endif
