// What every exported call shares: no exception leaves the library, error
// texts go into the caller's buffer, strings handed out are malloc'd so that
// corlane's Q_free releases them.
#ifndef TELVAR_COMMON_HPP
#define TELVAR_COMMON_HPP

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace telvar {

// Copies msg into the caller's buffer, cut to fit, always NUL-terminated.
inline void set_error(char *err, size_t errlen, const std::string &msg) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    size_t n = msg.size() < errlen - 1 ? msg.size() : errlen - 1;
    std::memcpy(err, msg.data(), n);
    err[n] = '\0';
}

// A malloc'd copy of s, or nullptr when memory runs out.
inline char *copy_out(const std::string &s) {
    auto *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

template <class T, class F> T guarded(T fail, F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        return fail;
    }
}

// As guarded, for calls that report errors: when f returns fail or throws,
// msg (set by f, or naming the exception) goes into the caller's buffer.
template <class T, class F>
T guarded_err(T fail, std::string &msg, char *err, size_t errlen, F &&f) noexcept {
    T r = fail;
    try {
        r = f();
    } catch (const std::bad_alloc &) {
        msg = "Out of memory";
    } catch (const std::exception &e) {
        try {
            msg = e.what();
        } catch (...) {
        }
    } catch (...) {
        msg = "Internal error";
    }
    if (r == fail) {
        set_error(err, errlen, msg);
    }
    return r;
}

} // namespace telvar

#endif
