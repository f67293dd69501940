// Magnetic track data (track 1 and track 2 as written by card readers),
// keyed accounts, expiry dates and the mod-10 check.
#include "card_impl.h"
#include "text_util.h"

#include <vector>

namespace panvy {

namespace {

// Reads swiped, encrypted-and-masked and keyed card data into the card's account, expiry, service
// code and name. parse_tracks finds each track in the raw text and hands it to read_track1 or
// read_track2, which fill a local record. The card is written only after at least one track has
// been accepted, and track 2 is preferred where both supply a value. Masked input passes through
// the same readers under relaxed digit rules. Keyed data takes its own path through parse_keyed,
// with different account limits.
constexpr size_t kTrack1Max = 76;
constexpr size_t kTrack1Min = 12;
constexpr size_t kTrack2Max = 38;
constexpr size_t kTrack2Min = 8;
// These limits count the characters as they stand in the track, blanks included, since
// check_account runs before the spaces are removed.
constexpr size_t kAccountMin = 8;
constexpr size_t kAccountMax = 32;
constexpr size_t kWarningsMax = 127;
constexpr size_t kEncryptedMax = 127;

std::string without_spaces(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        if (c != ' ') {
            r.push_back(c);
        }
    }
    return r;
}

// Every non-digit (and, if allowed, non-blank) character is the same one.
bool consistent_mask(std::string_view s, bool allow_blanks) {
    // Zero means that no masking character has been seen yet; the first one found sets the
    // standard. "1234****5678" passes and "1234**XX5678" does not.
    char mask = 0;
    for (char c : s) {
        if (is_digit(c) || (allow_blanks && c == ' ')) {
            continue;
        }
        if (mask == 0) {
            mask = c;
        } else if (c != mask) {
            return false;
        }
    }
    return true;
}

// Checks length first, which the prefix and suffix tests rely on: with at least eight characters
// the first four and last four do not overlap.
bool check_account(std::string_view acct, const char *label, bool masked, std::string &err) {
    if (acct.size() < kAccountMin) {
        err = strf("%s account length min %zu but %zu provided", label, kAccountMin, acct.size());
        return false;
    }
    if (acct.size() > kAccountMax) {
        err = strf("%s account length max %zu but %zu provided", label, kAccountMax, acct.size());
        return false;
    }
    // A masked account must show its first and last four digits. It returns from here, so the
    // blank-count rules below apply to clear accounts only.
    if (masked) {
        if (!all_digits(acct.substr(0, 4))) {
            err = strf("%s account prefix is not numeric", label);
            return false;
        }
        if (!all_digits(acct.substr(acct.size() - 4))) {
            err = strf("%s account suffix is not numeric", label);
            return false;
        }
        if (!consistent_mask(acct, true)) {
            err = strf("%s account masking character is not consistent", label);
            return false;
        }
        return true;
    }
    size_t blanks = 0;
    for (size_t i = 0; i < acct.size(); ++i) {
        char c = acct[i];
        if (c == ' ') {
            ++blanks;
            if (i > 0 && acct[i - 1] == ' ') {
                err = strf("%s account number must not contain more than one space in a row", label);
                return false;
            }
        } else if (!is_digit(c)) {
            err = strf("%s account number is not all numerics or spaces", label);
            return false;
        }
    }
    // Three blanks are enough for sixteen digits written in groups of four.
    if (blanks > 3) {
        err = strf("%s card can contain at most 3 spaces", label);
        return false;
    }
    return true;
}

// The track and its account are wiped when the parse ends, whether the
// track was kept or refused.
struct Track1 {
    std::string text;
    bool financial = false;
    std::string account;
    std::string name;
    std::string expdate; // MMYY
    std::string svccode;
    // Set when characters follow the expiry and the service code.
    bool discretionary = false;

    Track1() = default;
    // Not copyable, so that no second record holds the account outside the wipe in the destructor.
    Track1(const Track1 &) = delete;
    Track1 &operator=(const Track1 &) = delete;
    ~Track1() {
        wipe(text);
        wipe(account);
    }
};

struct Track2 {
    std::string text;
    std::string account;
    std::string expdate;
    std::string svccode;
    bool discretionary = false;

    Track2() = default;
    Track2(const Track2 &) = delete;
    Track2 &operator=(const Track2 &) = delete;
    ~Track2() {
        wipe(text);
        wipe(account);
    }
};

// Expects "B", account, "^", name, "^", expiry as YYMM, service code and optional further data. On
// failure err says why, and t may hold the text already, so the caller must use the fields only
// after true.
bool read_track1(std::string_view raw, bool masked, Track1 &t, std::string &err) {
    if (raw.size() > kTrack1Max) {
        err = strf("track1 length max %zu but %zu provided", kTrack1Max, raw.size());
        return false;
    }
    if (raw.size() < kTrack1Min) {
        err = strf("track1 length min %zu but %zu provided", kTrack1Min, raw.size());
        return false;
    }
    // The views taken below point into this string, so it must not change until the fields have
    // been copied out.
    t.text = upper(raw);
    const std::string &s = t.text;
    if (s[0] != 'B') {
        return true; // a non-financial track: kept, but nothing taken from it
    }
    size_t c1 = s.find('^');
    if (c1 == std::string::npos) {
        err = "track1 missing first '^'";
        return false;
    }
    std::string_view acct = std::string_view(s).substr(1, c1 - 1);
    if (!check_account(acct, "track1", masked, err)) {
        return false;
    }
    size_t c2 = s.find('^', c1 + 1);
    if (c2 == std::string::npos) {
        err = "track1 missing second '^'";
        return false;
    }
    if (s.find('^', c2 + 1) != std::string::npos) {
        err = "track1 cannot have more than 2 '^'";
        return false;
    }
    std::string_view rest = std::string_view(s).substr(c2 + 1);
    // Four characters of expiry and three of service code are needed; testing the length in two
    // steps lets the message name the missing part.
    if (rest.size() <= 3) {
        err = "track1 missing expiration date";
        return false;
    }
    if (rest.size() <= 6) {
        err = "track1 missing service code";
        return false;
    }
    if (!all_digits(rest.substr(0, 4))) {
        err = "track1 expiration date is not numeric";
        return false;
    }
    // In masked data the service code may be hidden. It is then accepted here and left empty
    // below.
    if (!masked && !all_digits(rest.substr(4, 3))) {
        err = "track1 service code is not numeric";
        return false;
    }
    t.financial = true;
    t.account = without_spaces(acct);
    t.name = std::string(trim(std::string_view(s).substr(c1 + 1, c2 - c1 - 1)));
    // The track stores year before month; the halves are swapped to MMYY, so "2512" becomes
    // "1225".
    t.expdate = std::string(rest.substr(2, 2)) + std::string(rest.substr(0, 2));
    if (all_digits(rest.substr(4, 3))) {
        t.svccode = std::string(rest.substr(4, 3));
    }
    t.discretionary = rest.size() > 7;
    return true;
}

// Reads account, "=", expiry as YYMM, service code and further data. What follows the account is
// optional, so a bare account is accepted.
bool read_track2(std::string_view raw, bool masked, Track2 &t, std::string &err) {
    if (raw.size() > kTrack2Max) {
        err = strf("track2 length max %zu but %zu provided", kTrack2Max, raw.size());
        return false;
    }
    t.text = upper(raw);
    const std::string &s = t.text;
    if (s.size() < kTrack2Min) {
        err = strf("track2 length min %zu but %zu provided", kTrack2Min, s.size());
        return false;
    }
    size_t eq = s.find('=');
    // Without a "=" the position is npos, and substr then takes the whole text as the account.
    std::string_view acct = std::string_view(s).substr(0, eq);
    if (!check_account(acct, "track2", masked, err)) {
        return false;
    }
    t.account = without_spaces(acct);
    if (eq == std::string::npos) {
        return true;
    }
    if (s.find('=', eq + 1) != std::string::npos) {
        err = "track2 may only have one '='";
        return false;
    }
    std::string_view rest = std::string_view(s).substr(eq + 1);
    // Too short for an expiry: the track is kept for its account and the expiry stays empty.
    if (rest.size() < 4) {
        return true;
    }
    // Masking may begin only after the expiry, and must use one character throughout; blanks count
    // as a masking character here, unlike in the account.
    if (masked) {
        if (!all_digits(rest.substr(0, 4))) {
            err = "track2 expiration date must not be masked";
            return false;
        }
        if (!consistent_mask(rest.substr(4), false)) {
            err = "track2 inconsistent masking";
            return false;
        }
    } else if (!all_digits(rest)) {
        err = "track2 may only contain numerics";
        return false;
    }
    t.expdate = std::string(rest.substr(2, 2)) + std::string(rest.substr(0, 2));
    // A service code that is masked or cut short is left empty; it does not refuse the track.
    if (rest.size() >= 7 && all_digits(rest.substr(4, 3))) {
        t.svccode = std::string(rest.substr(4, 3));
    }
    t.discretionary = rest.size() > 7;
    return true;
}

// Joins messages with "; " and cuts the result to kWarningsMax characters, so the newest text is
// what gets lost.
void add_warning(std::string &warnings, const std::string &msg) {
    if (!warnings.empty()) {
        warnings += "; ";
    }
    warnings += msg;
    if (warnings.size() > kWarningsMax) {
        warnings.resize(kWarningsMax);
    }
}

} // namespace

// One good track is enough. Failure of the other is kept in parse_warnings, and err is set only
// when neither could be used.
int parse_tracks(QC_card &c, std::string_view text, bool masked, std::string &err) {
    if (text.empty()) {
        err = "provided trackdata is empty";
        return QC_ERR_TRACK;
    }
    std::string all_errors;
    Track1 t1;
    bool have1 = false;
    size_t start1 = std::string_view::npos;
    // A "%" must be followed by a letter other than E to open track 1. The test for a leading
    // letter applies only if the text has no "%" at all.
    if (size_t pct = text.find('%'); pct != std::string_view::npos) {
        if (pct + 1 < text.size() && is_alpha(text[pct + 1]) && to_upper(text[pct + 1]) != 'E') {
            start1 = pct + 1;
        }
    } else if (is_alpha(text[0])) {
        start1 = 0;
    }
    if (start1 != std::string_view::npos) {
        size_t end = text.find('?', start1);
        if (end == std::string_view::npos) {
            end = text.find('~', start1);
        }
        if (end == std::string_view::npos) {
            end = text.find(';', start1);
        }
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string msg;
        if (read_track1(text.substr(start1, end - start1), masked, t1, msg)) {
            have1 = true;
        } else {
            add_warning(all_errors, msg);
        }
    }

    Track2 t2;
    bool have2 = false;
    size_t start2 = std::string_view::npos;
    // "~" is tried as the start of track 2 only when there is no ";".
    size_t sep = text.find(';');
    if (sep == std::string_view::npos) {
        sep = text.find('~');
    }
    // Four digits must follow the separator; failing that, a text that itself begins with four
    // digits is taken as track 2. This second case serves the bare string built from chip tag 57.
    if (sep != std::string_view::npos && text.size() - sep - 1 > 3 && all_digits(text.substr(sep + 1, 4))) {
        start2 = sep + 1;
    } else if (text.size() > 3 && all_digits(text.substr(0, 4))) {
        start2 = 0;
    }
    if (start2 != std::string_view::npos) {
        size_t end = text.find('?', start2);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string msg;
        if (read_track2(text.substr(start2, end - start2), masked, t2, msg)) {
            have2 = true;
        } else {
            add_warning(all_errors, msg);
        }
    }

    // If both tracks were found and refused, err holds both reasons, track 1 first.
    if (!have1 && !have2) {
        err = all_errors.empty() ? "neither track1 nor track2 found in data" : all_errors;
        return QC_ERR_TRACK;
    }
    err.clear();
    if (!all_errors.empty()) {
        add_warning(c.parse_warnings, all_errors);
    }
    if (have1) {
        c.features |= QC_FEATURE_TRACK1;
        c.track1 = t1.text;
        // Track 1 values are also stored separately, so they remain available when track 2
        // supplies the main ones.
        c.account_track1 = t1.account;
        c.expdate_track1 = t1.expdate;
        c.svccode_track1 = t1.svccode;
        if (!t1.name.empty()) {
            c.cardholdername = t1.name;
        }
        if (t1.discretionary) {
            c.features |= QC_FEATURE_DISCRETIONARY;
        }
    }
    if (have2) {
        c.features |= QC_FEATURE_TRACK2;
        c.track2 = t2.text;
        if (t2.discretionary) {
            c.features |= QC_FEATURE_DISCRETIONARY;
        }
    }
    // The account comes from a single track, but expiry and service code fall back one by one: a
    // track 2 that ends after its account still gets the expiry from track 1. If there was no
    // track 1, those fields are empty.
    c.account = have2 ? t2.account : t1.account;
    c.expdate = have2 && !t2.expdate.empty() ? t2.expdate : t1.expdate;
    c.svccode = have2 && !t2.svccode.empty() ? t2.svccode : t1.svccode;
    return QC_OK;
}

// Reads just the masked text before the bar; what follows it is not examined here. Without a bar
// the call fails before the feature flags are set.
int parse_encrypted_tracks(QC_card &c, std::string_view text, std::string &err) {
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        err = "Missing masked trackdata";
        return QC_ERR_TRACK;
    }
    c.features |= QC_FEATURE_ENCRYPTED | QC_FEATURE_MASKED;
    // Caps the text to be searched. Full-length tracks of 76 and 38 characters with four sentinels
    // make 118, which fits within the limit.
    std::string_view masked = text.substr(0, bar < kEncryptedMax ? bar : kEncryptedMax);
    return parse_tracks(c, masked, true, err);
}

// Unlike check_account, this accepts no blanks and lets the masking character stand at any
// position, including the first and last four.
int check_keyed_account(std::string_view account, bool masked, std::string &err) {
    if (account.empty()) {
        err = "Missing account";
        return QC_ERR_NO_ACCOUNT;
    }
    if (account.size() < 8 || account.size() > 40) {
        err = "Account length invalid";
        return QC_ERR_ACCOUNT_INVALID;
    }
    // Letters or control characters must never reach the mod-10 check or
    // the BIN search.  A masked account may use one printable masking
    // character throughout.
    char mask = 0;
    // Clear accounts fail at the first non-digit. A masked one fails on a blank, a control or
    // non-ASCII character, or a second kind of masking character.
    for (char c : account) {
        if (is_digit(c)) {
            continue;
        }
        auto u = static_cast<unsigned char>(c);
        bool printable = u > 0x20 && u < 0x7f;
        if (!masked || !printable || (mask != 0 && c != mask)) {
            err = "Account number invalid: digits only";
            return QC_ERR_ACCOUNT_INVALID;
        }
        mask = c;
    }
    return QC_OK;
}

// Removes slashes, backslashes, hyphens, blanks and tabs, so "12/25" gives "1225". An absent
// expiry is valid and yields an empty string; on false, out still holds the stripped text.
bool normalise_expiry(std::string_view in, std::string &out) {
    out.clear();
    for (char c : in) {
        if (c != '/' && c != '\\' && c != '-' && c != ' ' && c != '\t') {
            out.push_back(c);
        }
    }
    return out.empty() || (out.size() == 4 && all_digits(out));
}

// Takes the account from the first source present: e_account, then e_datafieldmasked, then the
// clear account field. The first two set the masked feature, which decides how strictly the
// account is checked below.
int parse_keyed(QC_card &c, const Req &r, std::string &err) {
    c.features |= QC_FEATURE_KEYED;
    std::string_view src;
    if (r.has("e_account")) {
        std::string_view v = r.get("e_account");
        size_t bar = v.find('|');
        if (bar == std::string_view::npos) {
            err = "Missing masked account data";
            return QC_ERR_TRACK;
        }
        src = v.substr(0, bar);
        c.features |= QC_FEATURE_ENCRYPTED | QC_FEATURE_MASKED;
    } else if (r.has("e_datafieldmasked")) {
        src = r.get("e_datafieldmasked");
        c.features |= QC_FEATURE_ENCRYPTED | QC_FEATURE_MASKED;
    } else {
        src = r.get("account");
    }
    std::string acct = without_spaces(src);
    // Spaces are gone by now, so the length limits count only digits and masking characters. A
    // refused account is wiped before the return.
    if (int rc = check_keyed_account(acct, (c.features & QC_FEATURE_MASKED) != 0, err); rc != QC_OK) {
        wipe(acct);
        return rc;
    }
    c.account = std::move(acct);
    std::string exp;
    // Runs after the account has been stored, so an invalid expiry returns an error with the
    // account already in the card.
    if (!normalise_expiry(r.get("expdate"), exp)) {
        err = "Invalid expiration date (use MMYY)";
        return QC_ERR_EXPDATE;
    }
    c.expdate = exp;
    if (r.has("cardholdername")) {
        c.cardholdername = std::string(trim(r.get("cardholdername")));
    }
    return QC_OK;
}

// Works from the rightmost digit and doubles every second one. For "59", 9 stays and 5 doubles to
// 10, less 9 is 1; the sum of 10 passes. Masked accounts fail, as any non-digit does.
bool luhn_valid(std::string_view digits) {
    // Without this test an empty string would sum to 0 and pass.
    if (digits.empty()) {
        return false;
    }
    unsigned sum = 0;
    bool dbl = false;
    // The index is tested before it is decremented, so the unsigned counter reaches 0 inside the
    // loop without wrapping.
    for (size_t i = digits.size(); i-- > 0;) {
        char c = digits[i];
        if (!is_digit(c)) {
            return false;
        }
        unsigned d = static_cast<unsigned>(c - '0');
        if (dbl) {
            d *= 2;
            // Subtracting 9 equals adding the two digits of the product: 14 becomes 5.
            if (d > 9) {
                d -= 9;
            }
        }
        sum += d;
        dbl = !dbl;
    }
    return sum % 10 == 0;
}

} // namespace panvy
