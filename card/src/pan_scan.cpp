// Card numbers in free text: which runs of digits are card numbers of a
// known brand, and masking them where text leaves for a log.
#include "card_impl.h"
#include "text_util.h"

#include <panvy/card.h>

#include <openssl/crypto.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

using panvy::is_digit;

// Issuer prefixes of the brands this library knows, with the lengths their
// account numbers take.  Only these count as card numbers: a Luhn-valid run
// of digits alone would also catch order numbers and ids one time in ten.
struct Brand {
    unsigned lo; // prefix range, as a number of `digits` digits
    unsigned hi;
    unsigned digits; // how many leading digits lo and hi cover
    unsigned len_min;
    unsigned len_max;
    uint32_t cardtype;
};

constexpr unsigned kVisaLens = 0; // marker: Visa takes 13, 16 or 19 only

constexpr Brand kBrands[] = {
    {4, 4, 1, kVisaLens, kVisaLens, QC_CARDTYPE_VISA},
    {51, 55, 2, 16, 16, QC_CARDTYPE_MC},
    {2221, 2720, 4, 16, 16, QC_CARDTYPE_MC},
    {34, 34, 2, 15, 15, QC_CARDTYPE_AMEX},
    {37, 37, 2, 15, 15, QC_CARDTYPE_AMEX},
    {6011, 6011, 4, 16, 19, QC_CARDTYPE_DISC},
    {644, 649, 3, 16, 19, QC_CARDTYPE_DISC},
    {65, 65, 2, 16, 19, QC_CARDTYPE_DISC},
    {300, 305, 3, 14, 19, QC_CARDTYPE_DINERS},
    {3095, 3095, 4, 14, 19, QC_CARDTYPE_DINERS},
    {36, 36, 2, 14, 19, QC_CARDTYPE_DINERS},
    {38, 39, 2, 16, 19, QC_CARDTYPE_DINERS},
    {3528, 3589, 4, 16, 19, QC_CARDTYPE_JCB},
    {62, 62, 2, 16, 19, QC_CARDTYPE_CUP},
    {81, 81, 2, 16, 19, QC_CARDTYPE_CUP},
    {5018, 5018, 4, 13, 19, QC_CARDTYPE_SWITCH},
    {5020, 5020, 4, 13, 19, QC_CARDTYPE_SWITCH},
    {5038, 5038, 4, 13, 19, QC_CARDTYPE_SWITCH},
    {5893, 5893, 4, 13, 19, QC_CARDTYPE_SWITCH},
    {6304, 6304, 4, 13, 19, QC_CARDTYPE_SWITCH},
    {6759, 6759, 4, 13, 19, QC_CARDTYPE_SWITCH},
    {6761, 6763, 4, 13, 19, QC_CARDTYPE_SWITCH},
    {2200, 2204, 4, 16, 19, QC_CARDTYPE_OTHER},
};

bool all_digits(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
    }
    return true;
}

unsigned lead(const char *p, unsigned digits) {
    unsigned v = 0;
    for (unsigned i = 0; i < digits; ++i) {
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    return v;
}

uint32_t brand_of(const char *p, size_t n) {
    if (n < 13 || n > 19) {
        return 0;
    }
    for (const Brand &b : kBrands) {
        const unsigned v = lead(p, b.digits);
        if (v < b.lo || v > b.hi) {
            continue;
        }
        const bool len_ok =
            b.len_min == kVisaLens ? (n == 13 || n == 16 || n == 19) : (n >= b.len_min && n <= b.len_max);
        if (len_ok && panvy::luhn_valid(std::string_view(p, n))) {
            return b.cardtype;
        }
    }
    return 0;
}

// Up to 19 digits from a position: a run of digits, or groups of digits
// split by one separator each (" " or "-", the same one throughout), as a
// card number is written for people ("4111 1111 1111 1111", "3714-496353-98431").
struct Digits {
    size_t at[19]; // offset of each digit in the text
    bool split_before[19];
    size_t count = 0;
};

Digits digits_from(const char *text, size_t len, size_t from) {
    Digits d;
    char sep = '\0';
    size_t pos = from;
    while (d.count < 19 && pos < len) {
        if (is_digit(text[pos])) {
            d.split_before[d.count] = d.count > 0 && d.at[d.count - 1] + 1 != pos;
            d.at[d.count++] = pos++;
            continue;
        }
        const char c = text[pos];
        if ((c != ' ' && c != '-') || d.count == 0 || d.at[d.count - 1] + 1 != pos || pos + 1 >= len ||
            !is_digit(text[pos + 1]) || (sep != '\0' && c != sep)) {
            break;
        }
        sep = c;
        ++pos;
    }
    return d;
}

// Whether the first w digits of d are a card number as written: either
// all in one run (anywhere inside a longer run too, as in chip data), or
// whole groups of three or more digits each, so that dates, amounts, phone
// numbers and byte dumps ("34 31 31") are not read as one.
bool card_window(const char *text, size_t len, size_t from, const Digits &d, size_t w) {
    bool split = false;
    for (size_t k = 1; k < w; ++k) {
        split = split || d.split_before[k];
    }
    char joined[19];
    if (!split) {
        return brand_of(text + from, w) != 0;
    }
    const size_t end = d.at[w - 1] + 1;
    if ((from > 0 && is_digit(text[from - 1])) || (end < len && is_digit(text[end]))) {
        return false;
    }
    size_t group = 0;
    for (size_t k = 0; k < w; ++k) {
        if (d.split_before[k]) {
            if (group < 3) {
                return false;
            }
            group = 0;
        }
        ++group;
        joined[k] = text[d.at[k]];
    }
    const bool card = group >= 3 && brand_of(joined, w) != 0;
    OPENSSL_cleanse(joined, sizeof joined);
    return card;
}

} // namespace

QC_API uint32_t QC_pan_brand(const char *digits, size_t len) {
    if (digits == nullptr || !all_digits(digits, len)) {
        return 0;
    }
    return brand_of(digits, len);
}

QC_API size_t QC_pan_mask_text(char *text, size_t len, char fill) {
    if (text == nullptr) {
        return 0;
    }
    if (fill == '\0') {
        fill = '*';
    }
    // Every window is judged on the digits as they were: a digit found to
    // need masking is only overwritten once no later window can read it
    // (all windows start at or after the current position).  No window
    // spans more than QC_PAN_TEXT_MAX bytes, so a ring of that many marks
    // holds every pending one.  Nothing here allocates: the crash handler
    // masks its lines through this too.
    static_assert(QC_PAN_TEXT_MAX < 64, "ring too small");
    bool pending[64] = {};
    size_t masked = 0;
    size_t flushed = 0;
    auto flush_to = [&](size_t end) {
        for (; flushed < end; ++flushed) {
            if (pending[flushed % 64]) {
                text[flushed] = fill;
                pending[flushed % 64] = false;
            }
        }
    };
    for (size_t i = 0; i < len; ++i) {
        flush_to(i);
        if (!is_digit(text[i])) {
            continue;
        }
        Digits d = digits_from(text, len, i);
        for (size_t w = 13; w <= d.count; ++w) {
            if (!card_window(text, len, i, d, w)) {
                continue;
            }
            for (size_t k = 6; k + 4 < w; ++k) {
                pending[d.at[k] % 64] = true;
            }
            ++masked;
        }
    }
    flush_to(len);
    return masked;
}
