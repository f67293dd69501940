/* Small helpers the service's source files share: texts that may be NULL,
 * splitting a text into fields, filling a caller's error buffer, and owners
 * of corlane's allocations. */
#ifndef ORDANEL_CORE_UTIL_H
#define ORDANEL_CORE_UTIL_H

#include <corlane/common.h>
#include <corlane/dict.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ordanel::util {

/* Whether a text is NULL or empty. */
inline bool empty_text(const char *s) {
    return s == nullptr || *s == '\0';
}

/* The fields of s between each sep, empty ones kept: "a,,b" gives three
 * fields, "" one empty field. */
inline std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

/* Copies a message into the caller's buffer; a NULL or empty buffer is left
 * alone. */
inline void put_err(char *err, size_t errlen, const std::string &msg) {
    if (err && errlen > 0)
        snprintf(err, errlen, "%s", msg.c_str());
}

/* Formats into the caller's buffer; a NULL or empty buffer is left alone. */
inline void seterr(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void seterr(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

/* A string of corlane's, freed with Q_free. */
struct StrFree {
    void operator()(char *p) const { Q_free(p); }
};
using QStr = std::unique_ptr<char, StrFree>;

/* A dictionary of corlane's, destroyed with it. */
struct DictFree {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<Q_hash_dict_t, DictFree>;

} // namespace ordanel::util

#endif
