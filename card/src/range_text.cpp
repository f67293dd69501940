/*
 * Converts between range text and BinEntry values. parse_range_text reduces the text to entries
 * parted by ";" and passes each to parse_entry, which splits it at ":", checks the fields and
 * widens the card bounds to ten digits. The first failure stops the parse, and its message travels
 * up through err. entry_form goes the other way and undoes the widening.
 */
#include "range_text.h"

#include "text_util.h"

#include <panvy/card.h>

#include <cstdio>

namespace panvy {

namespace {

struct ShortType {
    const char *name;
    uint32_t value;
};

// "DEBIT" and "OTHERDEBIT" share a value, so an entry read with "DEBIT" is written back as
// "OTHERDEBIT".
constexpr ShortType kShortTypes[] = {
    {"UNKNOWN", 0},
    {"VISA", QC_CARDTYPE_VISA},
    {"MC", QC_CARDTYPE_MC},
    {"DISC", QC_CARDTYPE_DISC},
    {"CUP", QC_CARDTYPE_CUP},
    {"DINERS", QC_CARDTYPE_DINERS},
    {"AMEX", QC_CARDTYPE_AMEX},
    {"CB", QC_CARDTYPE_CB},
    {"JCB", QC_CARDTYPE_JCB},
    {"GIFT", QC_CARDTYPE_GIFT},
    {"VISADEBIT", QC_CARDTYPE_VISADEBIT},
    {"MCDEBIT", QC_CARDTYPE_MCDEBIT},
    {"OTHERDEBIT", QC_CARDTYPE_OTHERDEBIT},
    {"DEBIT", QC_CARDTYPE_OTHERDEBIT},
    {"EBT", QC_CARDTYPE_EBT},
    {"INTERAC", QC_CARDTYPE_INTERAC},
    {"SWITCH", QC_CARDTYPE_SWITCH},
    {"VISADS", QC_CARDTYPE_VISADS},
    {"BML", QC_CARDTYPE_BML},
};

// Decimal value of a digit string, saturating far above any valid value.
uint64_t number(std::string_view digits) {
    // The limit is tested before each multiplication, so v * 10 + 9 cannot overflow 64 bits. A
    // saturated result then fails the caller's range check. The input must already be known to
    // hold digits only.
    uint64_t v = 0;
    for (char c : digits) {
        if (v > 100000000000000000ull) {
            return UINT64_MAX;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Makes a bound exactly ten digits wide: "4111" becomes 4111000000 with fill '0' and 4111999999
// with fill '9'. Digits past the tenth are cut off, which also keeps the fill count from going
// below zero.
std::string pad10(std::string_view digits, char fill) {
    std::string s(digits.substr(0, 10));
    s.append(10 - s.size(), fill);
    return s;
}

std::string str(std::string_view s) {
    return std::string(s);
}

} // namespace

// A miss and the name "UNKNOWN" both give 0, and parse_entry refuses either.
uint32_t short_cardtype(std::string_view name) {
    for (const auto &t : kShortTypes) {
        if (iequals(name, t.name)) {
            return t.value;
        }
    }
    return 0;
}

// Fields are bounds, lengths, type and level, and only the bounds are required.
// "4111-4112:16:VISA:2" gives cards 4111000000 to 4112999999, length 16 to 16, Visa, level 2. The
// entry is filled in only after every check has passed, so a failure leaves e untouched.
bool parse_entry(std::string_view text, uint32_t default_cardtype, BinEntry &e, std::string &err) {
    std::string_view parts[4];
    size_t nparts = 0;
    {
        std::string_view rest = text;
        for (;;) {
            size_t c = rest.find(':');
            // Tested before storing, so a fifth field is refused and not written past the end of
            // parts.
            if (nparts == 4) {
                err = strf("too many fields in range: '%s'", str(text).c_str());
                return false;
            }
            parts[nparts++] = rest.substr(0, c);
            if (c == std::string_view::npos) {
                break;
            }
            rest = rest.substr(c + 1);
        }
    }
    std::string_view bounds = parts[0];
    std::string_view lengths = parts[1];
    std::string_view type = parts[2];
    std::string_view level = parts[3];

    std::string_view cmin = bounds;
    std::string_view cmax = bounds;
    if (size_t d = bounds.find('-'); d != std::string_view::npos) {
        cmin = bounds.substr(0, d);
        cmax = bounds.substr(d + 1);
    }
    // These limits apply when the length field is missing or empty, as in "4::MC".
    std::string_view lmin = "12";
    std::string_view lmax = "20";
    if (!lengths.empty()) {
        lmin = lengths;
        lmax = lengths;
        if (size_t d = lengths.find('-'); d != std::string_view::npos) {
            lmin = lengths.substr(0, d);
            lmax = lengths.substr(d + 1);
        }
    }

    // all_digits is false for an empty string, so a bound missing on either side of the dash, as
    // in "4-", is refused by these two checks.
    if (!all_digits(cmin)) {
        err = strf("invalid card_min: '%s'", str(cmin).c_str());
        return false;
    }
    if (!all_digits(cmax)) {
        err = strf("invalid card_max: '%s'", str(cmax).c_str());
        return false;
    }
    // Padding scales each bound by its own width. Without this rule "4-55" would quietly become
    // 4000000000 to 5599999999.
    if (cmin.size() != cmax.size()) {
        err = strf("card_min and card_max must be the same number of digits: %s vs %s", str(cmin).c_str(),
                   str(cmax).c_str());
        return false;
    }
    if (!all_digits(lmin)) {
        err = strf("invalid len_min: '%s'", str(lmin).c_str());
        return false;
    }
    if (!all_digits(lmax)) {
        err = strf("invalid len_max: '%s'", str(lmax).c_str());
        return false;
    }
    if (!type.empty() && !all_letters(type)) {
        err = strf("invalid card type: '%s'", str(type).c_str());
        return false;
    }
    if (!level.empty() && !all_digits(level)) {
        err = strf("invalid pclevel: '%s'", str(level).c_str());
        return false;
    }
    uint32_t cardtype = type.empty() ? default_cardtype : short_cardtype(type);
    // Reached for an unknown name, and also when the type is left out and the caller's default is
    // 0.
    if (cardtype == 0) {
        err = strf("unrecognized cardtype: %s", str(type).c_str());
        return false;
    }
    uint64_t pc = level.empty() ? 0 : number(level);
    if (pc > 2) {
        err = strf("pclevel unrecognized: '%s", str(level).c_str());
        return false;
    }
    uint64_t len_min = number(lmin);
    uint64_t len_max = number(lmax);
    if (len_min < 6 || len_min > 30) {
        err = strf("len_min out of range: '%s'", str(lmin).c_str());
        return false;
    }
    if (len_max < 6 || len_max > 30) {
        err = strf("len_max out of range: '%s'", str(lmax).c_str());
        return false;
    }
    if (len_max < len_min) {
        err = strf("len_min must be <= len_max: %s vs %s", str(lmin).c_str(), str(lmax).c_str());
        return false;
    }
    std::string smin = pad10(cmin, '0');
    std::string smax = pad10(cmax, '9');
    uint64_t card_min = number(smin);
    uint64_t card_max = number(smax);
    // Compared after padding: "42-41" becomes 4200000000 against 4199999999 and is refused, while
    // "4-4" covers 4000000000 to 4999999999.
    if (card_min > card_max) {
        err = strf("card_min must be <= card_max: %s vs %s", smin.c_str(), smax.c_str());
        return false;
    }
    e.card_min = card_min;
    e.card_max = card_max;
    e.len_min = static_cast<uint32_t>(len_min);
    e.len_max = static_cast<uint32_t>(len_max);
    e.cardtype = cardtype;
    e.pclevel = static_cast<uint32_t>(pc);
    return true;
}

bool parse_range_text(std::string_view text, uint32_t default_cardtype, std::vector<BinEntry> &out,
                      std::string &err) {
    if (text.empty()) {
        err = "Range data is empty";
        return false;
    }
    // Pre-pass: drop blanks and comments; a line end ends an entry.
    std::string clean;
    clean.reserve(text.size());
    bool comment = false;
    for (char c : text) {
        // Tested before the comment flag, since only a line end closes a comment; a ";" inside a
        // comment is dropped with it. Blanks vanish even between digits, so "4 111:16 # x; y"
        // followed by a line "51-55" becomes "4111:16;51-55".
        if (c == '\n') {
            comment = false;
            if (!clean.empty() && clean.back() != ';') {
                clean.push_back(';');
            }
            continue;
        }
        if (comment || c == ' ' || c == '\t' || c == '\r') {
            continue;
        }
        if (c == '#') {
            comment = true;
            continue;
        }
        clean.push_back(c);
    }
    // Collected apart from out, so a bad entry halfway leaves the caller's list as it was. On
    // success the entries are appended to what out already holds.
    std::vector<BinEntry> entries;
    std::string_view rest = clean;
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view piece = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (piece.empty()) {
            continue;
        }
        BinEntry e;
        if (!parse_entry(piece, default_cardtype, e, err)) {
            return false;
        }
        entries.push_back(std::move(e));
    }
    if (entries.empty()) {
        err = "no ranges specified";
        return false;
    }
    for (auto &e : entries) {
        out.push_back(std::move(e));
    }
    return true;
}

// Bounds 5100000000 and 5599999999 shrink to "51-55"; 4111000000 and 4111999999 meet at "4111",
// which is written once. A level of 0 is left out because parse_entry assumes 0 when the field is
// missing.
std::string entry_form(const BinEntry &e) {
    char a[24];
    char b[24];
    // Zero padding keeps leading zeros and gives both bounds the same width, which the loop below
    // relies on when it drops one digit from each.
    std::snprintf(a, sizeof a, "%010llu", static_cast<unsigned long long>(e.card_min));
    std::snprintf(b, sizeof b, "%010llu", static_cast<unsigned long long>(e.card_max));
    std::string smin = a;
    std::string smax = b;
    // Keep at least one digit: 0000000000-9999999999 is written "0-9".
    while (smin.size() > 1 && smin.back() == '0' && smax.back() == '9') {
        smin.pop_back();
        smax.pop_back();
    }
    std::string s = smin;
    if (smax != smin) {
        s += '-';
        s += smax;
    }
    s += ':';
    s += std::to_string(e.len_min);
    if (e.len_max != e.len_min) {
        s += '-';
        s += std::to_string(e.len_max);
    }
    s += ':';
    s += QC_cardtype_to_str(e.cardtype);
    if (e.pclevel != 0) {
        s += ':';
        s += QC_pclevel_to_str(e.pclevel);
    }
    return s;
}

} // namespace panvy
