// Card numbers in free text: which runs of digits are card numbers of a
// known brand, and masking them where text leaves for a log.
#include "card_impl.h"
#include "text_util.h"

#include <panvy/card.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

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
    size_t masked = 0;
    size_t i = 0;
    while (i < len) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < len && text[j] >= '0' && text[j] <= '9') {
            ++j;
        }
        const size_t n = j - i;
        if (n >= 13) {
            // A card number can sit inside a longer run (chip data such as
            // "5A08" followed by the number reads as one run): every window
            // of 13 to 19 digits is checked on the digits as they were, and
            // each one that is a card number keeps its first six and last
            // four.
            std::string run(text + i, n);
            for (size_t at = 0; at + 13 <= n; ++at) {
                for (size_t w = 13; w <= 19 && at + w <= n; ++w) {
                    if (brand_of(run.data() + at, w) != 0) {
                        std::memset(text + i + at + 6, fill, w - 10);
                        ++masked;
                    }
                }
            }
            panvy::wipe(run);
        }
        i = j;
    }
    return masked;
}
