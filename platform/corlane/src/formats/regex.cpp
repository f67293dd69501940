// Regular expressions over PCRE2's interpreter.  The interpreter keeps its
// backtracking frames on the heap, so a multi-megabyte value cannot exhaust
// the stack; the heap and match limits bound the memory and time of one
// match.  Anchoring is asked for at match time, so one compiled pattern
// serves whole-value and search matches.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <corlane/regex.h>

#include "utf8.h"

#include <pcre2.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

using corlane::fmt::set_err;

struct Q_re {
    pcre2_code *code = nullptr;
    pcre2_match_context *mctx = nullptr;
    ~Q_re() {
        pcre2_match_context_free(mctx);
        pcre2_code_free(code);
    }
};

namespace {

std::string pcre_message(int rc) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(rc, buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(rc) : std::string(reinterpret_cast<char *>(buf));
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t n = corlane::fmt::utf8_seq(s, i, cp);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

} // namespace

extern "C" {

Q_API Q_re_t *Q_re_compile(const char *pattern, unsigned flags, char *err, size_t errlen) {
    set_err(err, errlen, "");
    if (pattern == nullptr) {
        set_err(err, errlen, "no pattern");
        return nullptr;
    }
    try {
        auto re = std::make_unique<Q_re>();
        uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
        if ((flags & Q_RE_NOCASE) != 0) {
            opts |= PCRE2_CASELESS;
        }
        int rc = 0;
        PCRE2_SIZE off = 0;
        re->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, opts, &rc,
                                 &off, nullptr);
        if (re->code == nullptr) {
            set_err(err, errlen, "bad pattern at offset " + std::to_string(off) + ": " + pcre_message(rc));
            return nullptr;
        }
        re->mctx = pcre2_match_context_create(nullptr);
        if (re->mctx == nullptr) {
            set_err(err, errlen, "out of memory");
            return nullptr;
        }
        pcre2_set_heap_limit(re->mctx, Q_RE_HEAP_LIMIT_KIB);
        pcre2_set_match_limit(re->mctx, Q_RE_MATCH_LIMIT);
        pcre2_set_depth_limit(re->mctx, Q_RE_MATCH_LIMIT);
        return re.release();
    } catch (const std::exception &e) {
        set_err(err, errlen, e.what());
        return nullptr;
    }
}

Q_API void Q_re_destroy(Q_re_t *re) {
    delete re;
}

Q_API Q_re_result_t Q_re_match(const Q_re_t *re, const char *value, size_t len, bool whole, size_t *start,
                               size_t *end, char *err, size_t errlen) {
    set_err(err, errlen, "");
    if (re == nullptr || value == nullptr) {
        set_err(err, errlen, "no pattern or value");
        return Q_RE_ERROR;
    }
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data *)> md(
        pcre2_match_data_create_from_pattern(re->code, nullptr), pcre2_match_data_free);
    if (!md) {
        set_err(err, errlen, "out of memory");
        return Q_RE_ERROR;
    }
    // No pattern item matches a byte that is not UTF-8, so such a value can
    // never match whole; the engine would otherwise take the end of the
    // valid part for the end of the value.
    if (whole && !valid_utf8(std::string_view(value, len))) {
        return Q_RE_NOMATCH;
    }
    uint32_t opts = whole ? PCRE2_ANCHORED | PCRE2_ENDANCHORED : 0;
    int rc = pcre2_match(re->code, reinterpret_cast<PCRE2_SPTR>(value), len, 0, opts, md.get(), re->mctx);
    if (rc == PCRE2_ERROR_NOMATCH) {
        return Q_RE_NOMATCH;
    }
    if (rc < 0) {
        set_err(err, errlen, pcre_message(rc));
        return Q_RE_ERROR;
    }
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.get());
    if (whole && (ov[0] != 0 || ov[1] != len)) {
        return Q_RE_NOMATCH;
    }
    if (start != nullptr) {
        *start = ov[0];
    }
    if (end != nullptr) {
        *end = ov[1];
    }
    return Q_RE_MATCH;
}

Q_API bool Q_re_eq_len(const Q_re_t *re, const char *value, size_t len) {
    return Q_re_match(re, value, len, true, nullptr, nullptr, nullptr, 0) == Q_RE_MATCH;
}

Q_API bool Q_re_eq(const Q_re_t *re, const char *value) {
    return value != nullptr && Q_re_eq_len(re, value, std::strlen(value));
}

} // extern "C"
