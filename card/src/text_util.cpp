/*
 * Helpers for checking, comparing, decoding and formatting text, reading files and handing strings
 * to C callers. They share no state. Formatted messages all pass through vstrf: strf returns the
 * string, while set_errf hands it to set_err, which cuts it to fit the caller's buffer.
 */
#include "text_util.h"

#include <corlane/text.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace panvy {

namespace {
// Larger inputs are refused with a clear message rather than read blindly.
constexpr uint64_t kMaxFileSize = 1ull << 30;

// True when s is not empty and every byte passes pred.
bool all_of_nonempty(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}
} // namespace

bool all_digits(std::string_view s) {
    return all_of_nonempty(s, is_digit);
}

bool all_letters(std::string_view s) {
    return all_of_nonempty(s, is_alpha);
}

bool all_hex(std::string_view s) {
    return all_of_nonempty(s, is_hex);
}

std::string upper(std::string_view s) {
    std::string r(s);
    for (auto &c : r) {
        c = to_upper(c);
    }
    return r;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != to_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The result is a view into the same characters, so it is valid only as long as the text behind s.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// The text may be card data (an "icc" value is a true word or chip data):
// the copy is wiped.
bool is_true_word(std::string_view s) {
    // The copy supplies the terminating zero that a string_view does not promise and Q_str_istrue
    // needs.
    std::string copy(s);
    bool yes = Q_str_istrue(copy.c_str());
    wipe(copy);
    return yes;
}

// On failure out is empty, so no half-decoded bytes are left behind; empty input succeeds with
// empty output. Because out is cleared first, hex must not be a view into it. For "4a" the halves
// are 4 and 10, joined as 0x4A.
bool hex_decode(std::string_view hex, std::string &out) {
    out.clear();
    if (hex.size() % 2 != 0) {
        return false;
    }
    auto nib = [](char c) -> int {
        if (is_digit(c)) {
            return c - '0';
        }
        c = to_upper(c);
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nib(hex[i]);
        int lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return true;
}

// Text that is not valid hex is used as it stands, so "56495341" and "VISA" both give "VISA".
// Plain digits of even length do count as hex: "1234" decodes to 0x12 and 0x34, and only the
// printable "4" remains.
std::string hex_text(std::string_view hex) {
    std::string bytes;
    if (!hex_decode(hex, bytes)) {
        bytes.assign(hex);
    }
    std::string r;
    r.reserve(bytes.size());
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            r.push_back(c);
        }
    }
    return std::string(trim(r));
}

// The bytes are overwritten before clear(), which only resets the length. OPENSSL_cleanse is used
// because a compiler may drop an ordinary memset on memory that is not read again.
void wipe(std::string &s) {
    if (!s.empty()) {
        OPENSSL_cleanse(s.data(), s.size());
    }
    s.clear();
}

// The message is cut to errlen - 1 bytes and always terminated: a buffer of 8 gets at most 7
// characters. The zero test must come first, or errlen - 1 would wrap to a huge number.
void set_err(char *err, size_t errlen, std::string_view msg) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    size_t n = msg.size() < errlen - 1 ? msg.size() : errlen - 1;
    std::memcpy(err, msg.data(), n);
    err[n] = '\0';
}

namespace {
// Formats twice, first to measure and then to write. The first call uses up its argument list,
// hence the copy. The string is made one byte longer for the terminator, which the resize removes
// again. A formatting error gives an empty string.
std::string vstrf(const char *fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n <= 0) {
        return std::string();
    }
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), fmt, ap);
    s.resize(static_cast<size_t>(n));
    return s;
}
} // namespace

// Builds the whole message before cutting it, so unlike set_err it allocates and can throw when
// memory runs out.
void set_errf(char *err, size_t errlen, const char *fmt, ...) {
    if (err == nullptr || errlen == 0) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrf(fmt, ap);
    va_end(ap);
    set_err(err, errlen, s);
}

std::string strf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrf(fmt, ap);
    va_end(ap);
    return s;
}

bool read_file(const char *path, std::string &out, std::string &err) {
    out.clear();
    if (path == nullptr || *path == '\0') {
        err = "no file named";
        return false;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
        err = strf("cannot read '%s': %s", path, std::strerror(errno));
        return false;
    }
    // On POSIX systems opening a directory for reading can succeed, so it is caught here by its
    // mode, with a clear message.
    if (S_ISDIR(st.st_mode)) {
        err = strf("cannot read '%s': is a directory", path);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        err = strf("cannot read '%s': larger than %llu bytes", path,
                   static_cast<unsigned long long>(kMaxFileSize));
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = strf("cannot read '%s': %s", path, std::strerror(errno));
        return false;
    }
    std::ostringstream ss;
    // An empty file inserts nothing and sets the fail bit on ss, not on in; the call still returns
    // true, with out empty.
    ss << in.rdbuf();
    if (in.bad()) {
        err = strf("cannot read '%s': read error", path);
        return false;
    }
    out = ss.str();
    return true;
}

// Uses malloc, not new, so that C code can own the result, and reports failure as null without
// throwing. A zero byte inside s is copied, but C string functions will stop there.
char *dup_for_caller(std::string_view s) {
    auto *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p == nullptr) {
        return nullptr;
    }
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

} // namespace panvy
