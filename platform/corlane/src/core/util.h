// Small helpers shared by the core modules.
#ifndef CORLANE_CORE_UTIL_H
#define CORLANE_CORE_UTIL_H

#include <openssl/crypto.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

typedef struct Q_hash_dict Q_hash_dict_t;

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

// Overwrites a string's bytes before it is freed or reused.
inline void wipe(std::string &s) {
    if (!s.empty()) {
        OPENSSL_cleanse(s.data(), s.size());
    }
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

// s with A-Z turned into a-z; other bytes as they are.
inline std::string ascii_fold(std::string_view s) {
    std::string r(s);
    for (auto &c : r) {
        c = ascii_lower(c);
    }
    return r;
}

// Equal but for the case of ASCII letters.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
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

// Decodes %XX (either case) and, with plus_space, '+' as a space into out.
// False on a '%' not followed by two hex digits.
inline bool url_unescape(std::string_view in, bool plus_space, std::string &out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            if (i + 2 >= in.size()) {
                return false;
            }
            int hi = hex_value(static_cast<unsigned char>(in[i + 1]));
            int lo = hex_value(static_cast<unsigned char>(in[i + 2]));
            if (hi < 0 || lo < 0) {
                return false;
            }
            out += static_cast<char>((hi << 4) | lo);
            i += 2;
        } else if (c == '+' && plus_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

// Parses application/x-www-form-urlencoded text ("a=1&b=x+y") into d:
// empty pairs are skipped, a pair without '=' has the value "", later
// duplicates replace earlier ones.  False with a message in err on a
// malformed escape or a name that decodes to hold a NUL byte (the pairs
// before it stay in d).
bool form_parse_into(std::string_view text, Q_hash_dict_t *d, std::string &err);

// Writes the whole buffer to fd, retrying short writes and EINTR.
inline bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Writes the buffer and, when nl, a newline after it, in one writev(2) so
// that another writer of the same descriptor cannot land between the two;
// retries short writes and EINTR.  No allocation: safe in a signal handler.
inline bool write_line(int fd, const char *p, size_t n, bool nl) {
    static const char newline = '\n';
    iovec v[2] = {{const_cast<char *>(p), n}, {const_cast<char *>(&newline), nl ? 1u : 0u}};
    iovec *at = v;
    int count = 2;
    while (count > 0) {
        ssize_t w = ::writev(fd, at, count);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        auto left = static_cast<size_t>(w);
        while (count > 0 && left >= at->iov_len) {
            left -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char *>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    return true;
}

// Replaces path with len bytes of data through a temporary file beside it
// and a rename, so that readers never see half a file; returns a Q_FS_* code
// and a message in err.  mode < 0 keeps an existing file's permission bits
// and follows a symbolic link to replace its target (Q_fs_file_write_bytes);
// mode >= 0 gives the new file exactly those bits and replaces a link itself.
// The bits in drop are taken from the mode from the file's first byte on; a
// mode that cannot be set fails the write.
int replace_file(const char *path, const void *data, std::size_t len, int mode, char *err, std::size_t errlen,
                 unsigned drop = 0);

// Writes a formatted message into a caller's buffer (which may be NULL or of
// size 0), cut to fit and always terminated.
inline void set_err(char *err, std::size_t errlen, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
inline void set_err(char *err, std::size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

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

// Wipes a string or byte vector when the scope ends: decoded keys and PIN
// blocks pass through such temporaries.
template <typename C> struct WipeOnExit {
    C &c;
    explicit WipeOnExit(C &target) : c(target) {}
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;
    ~WipeOnExit() {
        if (!c.empty()) {
            OPENSSL_cleanse(c.data(), c.size() * sizeof(c[0]));
        }
    }
};

} // namespace corlane

#endif
