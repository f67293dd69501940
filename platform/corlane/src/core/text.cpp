// Text and number helpers.
#include <corlane/text.h>

#include "text_internal.h"
#include "util.h"

#include <climits>
#include <cstdarg>
#include <new>
#include <string>
#include <string_view>
#include <vector>

using corlane::guarded;
using corlane::is_blank;

namespace {

// Turns C strings into numbers and booleans, and copies, compares, pads and wraps text. Number
// parsing works on unsigned 64-bit magnitudes with a separate sign, so that the full int64 range
// fits; the exported parsers check the limits before converting back. Blanks are the ASCII ones of
// is_blank, and case folding touches ASCII letters only. Widths and counts are UTF-8 characters,
// found by skipping continuation bytes, not screen columns. Functions that build text return a
// malloc'ed copy or NULL, and guarded keeps exceptions from std::string and std::vector inside the
// C API.
constexpr int kMaxPrec = 18;

// Result of read_decimal. Callers must look at digits first, since text without a number also
// gives magnitude 0.
struct Decimal {
    bool neg = false;
    bool digits = false;    // at least one digit was read
    // When set, magnitude holds the nearest limit for the sign, so a caller may either refuse the
    // number or use it saturated.
    bool overflow = false;  // magnitude beyond the int64 range
    uint64_t magnitude = 0; // value * 10^prec, rounded half away from zero
    // First byte not consumed, which lets a caller decide whether trailing text is acceptable.
    const char *end = nullptr;
};

// Appends one decimal digit to v, as in 12 and 5 giving 125. On false v already holds a wrapped
// value and must not be used as a number.
bool mul_add(uint64_t &v, unsigned digit) {
    return !__builtin_mul_overflow(v, 10u, &v) && !__builtin_add_overflow(v, digit, &v);
}

// Reads [blanks][sign]digits[.digits] with prec decimal places.
Decimal read_decimal(const char *s, int prec) {
    Decimal d;
    while (is_blank(static_cast<unsigned char>(*s))) {
        ++s;
    }
    if (*s == '+' || *s == '-') {
        d.neg = *s == '-';
        ++s;
    }
    uint64_t v = 0;
    bool ovf = false;
    while (*s >= '0' && *s <= '9') {
        // Set on either side of the point, so "5." and ".5" both count as numbers but "." does
        // not.
        d.digits = true;
        // The short circuit stops the arithmetic after the first overflow, while the loop still
        // consumes digits so that end lands behind the whole number.
        ovf = ovf || !mul_add(v, static_cast<unsigned>(*s - '0'));
        ++s;
    }
    int frac = 0;
    bool round_up = false;
    if (*s == '.') {
        ++s;
        while (*s >= '0' && *s <= '9') {
            d.digits = true;
            if (frac < prec) {
                ovf = ovf || !mul_add(v, static_cast<unsigned>(*s - '0'));
            } else if (frac == prec) {
                // Only the first digit past prec decides the rounding; later ones are skipped.
                // With prec 2, "1.005" gives 100 and then rounds to 101, while "1.0049" stays 100.
                round_up = *s >= '5';
            }
            ++frac;
            ++s;
        }
    }
    // Scales up when the text has fewer decimals than prec: "1.5" with prec 3 arrives here as 15
    // and leaves as 1500. This can overflow too.
    for (; frac < prec; ++frac) {
        ovf = ovf || !mul_add(v, 0);
    }
    // Rounding comes before the range check because the extra one can push a value just past the
    // limit.
    if (round_up) {
        ovf = ovf || __builtin_add_overflow(v, 1u, &v);
    }
    // The negative side reaches one further: INT64_MIN has the magnitude INT64_MAX + 1.
    uint64_t limit = d.neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    if (ovf || v > limit) {
        d.overflow = true;
        v = limit;
    }
    d.magnitude = v;
    d.end = s;
    return d;
}

// Relies on read_decimal having clamped magnitude to the limit for its sign.
int64_t to_signed(const Decimal &d) {
    if (!d.neg) {
        return static_cast<int64_t>(d.magnitude);
    }
    // This magnitude has no positive int64 counterpart to negate, so it is mapped directly.
    if (d.magnitude == static_cast<uint64_t>(INT64_MAX) + 1) {
        return INT64_MIN;
    }
    return -static_cast<int64_t>(d.magnitude);
}

bool only_blanks(const char *s) {
    while (is_blank(static_cast<unsigned char>(*s))) {
        ++s;
    }
    return *s == '\0';
}

// Returns a view into the same bytes, valid only as long as they are. Text of blanks alone gives
// an empty view.
std::string_view trim_view(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_blank(static_cast<unsigned char>(s[b]))) {
        ++b;
    }
    while (e > b && is_blank(static_cast<unsigned char>(s[e - 1]))) {
        --e;
    }
    return s.substr(b, e - b);
}

// Reads an unsigned decimal with blanks around; neg_ok lets a '-' through.
bool read_integer(const char *text, bool neg_ok, bool &neg, uint64_t &v) {
    // On false, neg and v may be unset or half read, so callers use them only after true.
    if (text == nullptr) {
        return false;
    }
    std::string_view s = trim_view(text);
    neg = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || (neg_ok && s[i] == '-'))) {
        neg = s[i] == '-';
        ++i;
    }
    // Refuses empty text, blanks alone and a lone sign.
    if (i == s.size()) {
        return false;
    }
    v = 0;
    for (; i < s.size(); ++i) {
        // Unlike read_decimal, a foreign character or an overflow fails the whole text; "12a" and
        // "1 2" are both refused.
        if (s[i] < '0' || s[i] > '9' || !mul_add(v, static_cast<unsigned>(s[i] - '0'))) {
            return false;
        }
    }
    return true;
}

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
bool is_cont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

} // namespace

namespace corlane {

std::size_t utf8_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        n += is_cont(static_cast<unsigned char>(c)) ? 0 : 1;
    }
    return n;
}

// For "aéb" and n = 2 the answer is 3, since é takes two bytes. Cutting at this offset never
// splits a character of valid UTF-8.
std::size_t utf8_offset(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_cont(static_cast<unsigned char>(s[i]))) {
            if (seen == n) {
                return i;
            }
            ++seen;
        }
    }
    return s.size();
}

bool justify(std::string_view text, int mode, std::size_t width, char fill, std::string &out) {
    if (mode != Q_JUST_RIGHT_KEEP_END && mode != Q_JUST_RIGHT && mode != Q_JUST_LEFT &&
        mode != Q_JUST_LEFT_TRIM && mode != Q_JUST_CENTER) {
        return false;
    }
    // Only these two modes drop outer blanks; in the others blanks count towards the width.
    if (mode == Q_JUST_LEFT_TRIM || mode == Q_JUST_CENTER) {
        text = trim_view(text);
    }
    std::size_t n = utf8_count(text);
    if (n > width) {
        // Text that is too long loses its start in this mode and its end in the others: "12345" at
        // width 3 becomes "345" here and "123" otherwise.
        if (mode == Q_JUST_RIGHT_KEEP_END) {
            text = text.substr(utf8_offset(text, n - width));
        } else {
            text = text.substr(0, utf8_offset(text, width));
        }
        n = width;
    }
    std::size_t pad = width - n;
    std::size_t left = 0;
    switch (mode) {
    case Q_JUST_RIGHT_KEEP_END:
    case Q_JUST_RIGHT:
        left = pad;
        break;
    case Q_JUST_CENTER:
        // An odd remainder goes to the right: a pad of 3 puts 1 before the text and 2 after it.
        left = pad / 2;
        break;
    // Both left modes keep left at 0, so the whole pad follows the text.
    default:
        break;
    }
    out.append(left, fill);
    out.append(text);
    out.append(pad - left, fill);
    return true;
}

} // namespace corlane

extern "C" {

// The lenient reader: text after the number is ignored and a value out of range saturates, so
// "12.5 kg" with prec 2 gives 1250. A result of 0 may also mean NULL, a bad prec or no digits;
// Q_atofi_prec_ex tells these apart.
Q_API int64_t Q_atofi_prec(const char *text, int prec) {
    if (text == nullptr || prec < 0 || prec > kMaxPrec) {
        return 0;
    }
    Decimal d = read_decimal(text, prec);
    return d.digits ? to_signed(d) : 0;
}

Q_API int64_t Q_atofi100(const char *text) {
    return Q_atofi_prec(text, 2);
}

// The strict reader: only blanks may follow the number and overflow fails. On false out is left as
// it was; a NULL out just validates the text.
Q_API bool Q_atofi_prec_ex(const char *text, int prec, int64_t *out) {
    if (text == nullptr || prec < 0 || prec > kMaxPrec) {
        return false;
    }
    Decimal d = read_decimal(text, prec);
    if (!d.digits || d.overflow || !only_blanks(d.end)) {
        return false;
    }
    if (out != nullptr) {
        *out = to_signed(d);
    }
    return true;
}

Q_API char *Q_str_cents_to_money(int64_t cents) {
    // Negating in unsigned arithmetic is defined even for INT64_MIN, where negating the signed
    // value would overflow.
    uint64_t mag =
        cents < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    char buf[32];
    // The sign is printed apart from the number because mag / 100 loses it for small amounts: -5
    // must become "-0.05". The longest result has 21 characters, well within buf.
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", cents < 0 ? "-" : "",
                  static_cast<unsigned long long>(mag / 100), static_cast<unsigned long long>(mag % 100));
    return corlane::dup_str(buf);
}

// Brings an amount to two decimals, so " 1234.5 " becomes "1234.50" and a third decimal is
// rounded. NULL means either unreadable text or no memory.
Q_API char *Q_str_dot_money_out(const char *text) {
    int64_t cents = 0;
    if (!Q_atofi_prec_ex(text, 2, &cents)) {
        return nullptr;
    }
    return Q_str_cents_to_money(cents);
}

Q_API bool Q_str_to_int64(const char *text, int64_t *out) {
    bool neg = false;
    uint64_t v = 0;
    bool ok = read_integer(text, true, neg, v) &&
              v <= (neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX));
    // Unlike Q_atofi_prec_ex, a failure stores 0 in out. INT64_MIN is again handled apart from the
    // negation.
    if (out != nullptr) {
        *out = !ok ? 0
                   : (neg ? (v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v))
                          : static_cast<int64_t>(v));
    }
    return ok;
}

// Any minus sign is refused, even in "-0", but a leading plus is accepted.
Q_API bool Q_str_to_uint64(const char *text, uint64_t *out) {
    bool neg = false;
    uint64_t v = 0;
    bool ok = read_integer(text, false, neg, v);
    if (out != nullptr) {
        *out = ok ? v : 0;
    }
    return ok;
}

Q_API bool Q_str_istrue(const char *text) {
    if (text == nullptr) {
        return false;
    }
    std::string_view s = trim_view(text);
    // The words must stay lower case, since only the input is folded before comparing.
    for (const char *w : {"1", "true", "t", "yes", "y", "on"}) {
        std::string_view word(w);
        if (s.size() == word.size()) {
            bool eq = true;
            for (size_t i = 0; i < s.size() && eq; ++i) {
                eq = corlane::ascii_lower(s[i]) == word[i];
            }
            if (eq) {
                return true;
            }
        }
    }
    return false;
}

Q_API bool Q_str_isempty(const char *text) {
    return text == nullptr || *text == '\0';
}

Q_API int Q_str_casecmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        // NULL sorts before any string and equals only another NULL.
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    for (;; ++a, ++b) {
        auto x = static_cast<unsigned char>(corlane::ascii_lower(*a));
        auto y = static_cast<unsigned char>(corlane::ascii_lower(*b));
        // Testing x alone for the end is enough, because a string that ends first already differs
        // here. The unsigned bytes put non-ASCII text after ASCII.
        if (x != y || x == 0) {
            return x < y ? -1 : (x > y ? 1 : 0);
        }
    }
}

Q_API bool Q_str_caseeq(const char *a, const char *b) {
    return Q_str_casecmp(a, b) == 0;
}

// The result points into haystack and is not a copy. An empty needle matches at the start.
Q_API const char *Q_str_casestr(const char *haystack, const char *needle) {
    if (haystack == nullptr || needle == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(needle);
    if (n == 0) {
        return haystack;
    }
    for (const char *p = haystack; *p != '\0'; ++p) {
        size_t i = 0;
        // The NUL test keeps the comparison inside haystack when its rest is shorter than the
        // needle.
        while (i < n && p[i] != '\0' && corlane::ascii_lower(p[i]) == corlane::ascii_lower(needle[i])) {
            ++i;
        }
        if (i == n) {
            return p;
        }
    }
    return nullptr;
}

Q_API bool Q_str_startswith(const char *text, const char *prefix) {
    return text != nullptr && prefix != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Changes text in place and returns the same pointer, so it needs a writable buffer; NULL passes
// through.
Q_API char *Q_str_upper(char *text) {
    for (char *p = text; p != nullptr && *p != '\0'; ++p) {
        *p = corlane::ascii_upper(*p);
    }
    return text;
}

Q_API char *Q_str_lower(char *text) {
    for (char *p = text; p != nullptr && *p != '\0'; ++p) {
        *p = corlane::ascii_lower(*p);
    }
    return text;
}

Q_API char *Q_strdup_trim(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    return corlane::dup_str(trim_view(text));
}

Q_API char *Q_strdup_replace_str(const char *text, const char *find, const char *repl) {
    if (text == nullptr) {
        return nullptr;
    }
    return guarded<char *>(nullptr, [&] {
        std::string_view s(text);
        std::string_view f(find ? find : "");
        // An empty pattern would match at the same place forever, so the text is copied unchanged.
        if (f.empty()) {
            return corlane::dup_str(s);
        }
        std::string_view r(repl ? repl : "");
        std::string out;
        size_t start = 0;
        // Matches run left to right without overlap, and inserted text is not searched again:
        // replacing "aa" by "b" in "aaa" gives "ba". A NULL repl deletes the matches.
        for (size_t pos; (pos = s.find(f, start)) != std::string_view::npos; start = pos + f.size()) {
            out.append(s.substr(start, pos - start));
            out.append(r);
        }
        out.append(s.substr(start));
        return corlane::dup_str(out);
    });
}

Q_API char *Q_strdup_replace_charset(const char *text, const char *charset, char repl) {
    if (text == nullptr) {
        return nullptr;
    }
    char *out = corlane::dup_str(text);
    if (out == nullptr || charset == nullptr || *charset == '\0') {
        return out;
    }
    // Works byte by byte, so a multibyte character in charset matches as separate bytes. Stopping
    // at the NUL matters because strchr would also find the terminator.
    for (char *p = out; *p != '\0'; ++p) {
        if (std::strchr(charset, *p) != nullptr) {
            *p = repl;
        }
    }
    return out;
}

Q_API char *Q_strdup_printf(const char *fmt, ...) {
    if (fmt == nullptr) {
        return nullptr;
    }
    va_list ap;
    va_start(ap, fmt);
    char *out = guarded<char *>(nullptr, [&] {
        std::string s;
        return corlane::vformat(s, fmt, ap) ? corlane::dup_str(s) : nullptr;
    });
    // Kept outside the guarded call so that it also runs when building the string throws.
    va_end(ap);
    return out;
}

Q_API size_t Q_utf8_cnt(const char *text) {
    return text ? corlane::utf8_count(text) : 0;
}

// Reads exactly len bytes, so text needs no terminator and a NUL byte inside counts as a
// character.
Q_API size_t Q_utf8_cnt_len(const char *text, size_t len) {
    return text ? corlane::utf8_count(std::string_view(text, len)) : 0;
}

Q_API size_t Q_utf8_offset(const char *text, size_t nchars) {
    return text ? corlane::utf8_offset(text, nchars) : 0;
}

Q_API char *Q_str_justify(const char *text, int mode, size_t width, char fill) {
    return guarded<char *>(nullptr, [&] {
        std::string out;
        if (!corlane::justify(text ? text : "", mode, width, fill, out)) {
            return static_cast<char *>(nullptr);
        }
        return corlane::dup_str(out);
    });
}

Q_API Q_list_str_t *Q_str_explode_lines(const char *text, size_t width, size_t max_lines) {
    // With width 0 the cutting loop below would never shorten a word.
    if (width == 0) {
        return nullptr;
    }
    // Created outside the guarded block, so the failure path can still destroy it after an
    // exception.
    Q_list_str_t *lines = Q_list_str_create(0);
    if (lines == nullptr) {
        return nullptr;
    }
    bool ok = guarded(false, [&] {
        std::string_view all(text ? text : "");
        std::vector<std::string> out;
        // A max_lines of 0 means no limit. Once the limit is reached, the remaining text is
        // dropped.
        auto full = [&] { return max_lines != 0 && out.size() >= max_lines; };
        size_t pstart = 0;
        // The <= admits an empty paragraph after a final line feed; pstart then becomes size + 1
        // and the loop ends.
        while (pstart <= all.size() && !full()) {
            size_t pend = all.find('\n', pstart);
            if (pend == std::string_view::npos) {
                pend = all.size();
            }
            std::string_view para = all.substr(pstart, pend - pstart);
            std::string line;
            // Counts characters, not bytes, and doubles as the sign that line holds something.
            size_t line_chars = 0;
            bool any = false;
            size_t i = 0;
            while (i < para.size() && !full()) {
                while (i < para.size() && is_blank(static_cast<unsigned char>(para[i]))) {
                    ++i;
                }
                size_t ws = i;
                while (i < para.size() && !is_blank(static_cast<unsigned char>(para[i]))) {
                    ++i;
                }
                std::string_view word = para.substr(ws, i - ws);
                if (word.empty()) {
                    break;
                }
                any = true;
                size_t wc = corlane::utf8_count(word);
                // The 1 is the joining space. At width 6, "aaa" and "bb" share a line (3 + 1 + 2),
                // and "cccc" starts the next. Runs of blanks thus shrink to one space.
                if (line_chars != 0 && line_chars + 1 + wc <= width) {
                    line += ' ';
                    line.append(word);
                    line_chars += 1 + wc;
                    continue;
                }
                if (line_chars != 0) {
                    out.push_back(std::move(line));
                    // A moved-from string has unspecified content, so it is cleared before reuse.
                    line.clear();
                    line_chars = 0;
                }
                // A word wider than a line is cut into line-sized chunks;
                // the last chunk starts the next line.
                while (wc > width && !full()) {
                    size_t cut = corlane::utf8_offset(word, width);
                    out.emplace_back(word.substr(0, cut));
                    word = word.substr(cut);
                    // A word of 7 characters at width 3 leaves two chunks of 3 here and 1 for the
                    // next line.
                    wc -= width;
                }
                line.assign(word);
                line_chars = wc;
            }
            if (line_chars != 0 && !full()) {
                out.push_back(std::move(line));
            } else if (!any && !full()) {
                out.emplace_back(); // an empty line between line feeds
            }
            pstart = pend + 1;
        }
        // Blank lines at the end carry nothing.
        while (!out.empty() && out.back().empty()) {
            // Runs after the limit was applied, so blank lines removed here have already counted
            // towards max_lines.
            out.pop_back();
        }
        for (auto &l : out) {
            if (!Q_list_str_add_len(lines, l.data(), l.size())) {
                return false;
            }
        }
        return true;
    });
    // Covers both an exception and a failed add; a partly filled list is never returned.
    if (!ok) {
        Q_list_str_destroy(lines);
        return nullptr;
    }
    return lines;
}

} // extern "C"
