// What every rendering shares: copy settings, money and sums, the amount
// rules, the receipt time, the texts derived from result keys and the walk
// over line items.
#include "rcpt_base.h"
#include "rcpt_json_in.h"

#include <corlane/clock.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace rcpt {

// ---- copy settings ---------------------------------------------------------

Q_rcpt_fmt_t setup_fmt(const Q_rcpt_attrs_t *attrs, bool customer) {
    // These values also serve every currency other than 978 and 826, so US and Canadian dollars
    // both print "$" with a '.'.
    Q_rcpt_fmt_t f{Q_RCPT_LANG_EN, "$", '.', false, 840};
    if (attrs == nullptr) {
        return f;
    }
    int32_t l = customer ? attrs->cust_lang : attrs->merch_lang;
    f.lang = (l >= 0 && l <= 4) ? static_cast<Q_rcpt_lang_t>(l) : Q_RCPT_LANG_EN;
    // Only the euro changes the separator as well: 1234 cents print with "12,34" for 978 but
    // "12.34" for 826. The symbols are spelled as UTF-8 bytes, so the text does not depend on the
    // source file's encoding.
    if (attrs->currency == 978) {
        f.symbol = "\xE2\x82\xAC";
        f.separator = ',';
    } else if (attrs->currency == 826) {
        f.symbol = "\xC2\xA3";
    }
    // Reads f.lang, so the language must be settled first. All three conditions count per copy:
    // with a French customer copy and an English merchant copy, the same Canadian receipt prints
    // "12.34$" on one and "$12.34" on the other.
    f.symbol_after = attrs->country == 124 && attrs->currency == 124 && f.lang == Q_RCPT_LANG_FR;
    f.country = attrs->country;
    return f;
}

// ---- money -------------------------------------------------------------------

namespace {

// Whole units are limited so that sums of many amounts stay far from the
// 64-bit range; larger texts are unreadable rather than wrapped.
constexpr size_t kMaxWholeDigits = 15;

// Accepts ASCII digits whatever the locale, and unlike isdigit it may be given a negative char,
// such as a byte of a UTF-8 sequence.
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Adds the entries (each negated when its flag is set); nullopt when one is
// unreadable or the sum overflows.
std::optional<int64_t> sum_cents(const std::vector<std::pair<std::string_view, bool>> &entries) {
    // An empty list sums to 0. The views in the entries must outlive the call. Flipping the sign
    // of c cannot overflow, because parse_cents yields at most 10^17 in magnitude.
    int64_t total = 0;
    for (const auto &[text, negate] : entries) {
        int64_t c;
        if (!parse_cents(text, &c)) {
            return std::nullopt;
        }
        if (negate) {
            c = -c;
        }
        // With entries of at most 10^17 cents it takes more than 92 of the largest ones to leave
        // the 64-bit range. The wrapped total is then dropped, not returned.
        if (__builtin_add_overflow(total, c, &total)) {
            return std::nullopt;
        }
    }
    return total;
}

// Carries "no text" through: one unreadable entry makes the whole line vanish instead of printing
// a sum that lacks a part.
Opt sum_text(const std::vector<std::pair<std::string_view, bool>> &entries, const Q_rcpt_fmt_t &fmt) {
    auto c = sum_cents(entries);
    return c ? Opt(money_text(*c, fmt)) : std::nullopt;
}

} // namespace

// Not Q_atofi_prec_ex: receipts refuse amounts of more than kMaxWholeDigits
// whole digits, well inside the int64 range that it accepts.
bool parse_cents(std::string_view s0, int64_t *cents) {
    // Reads sign, whole digits and fraction in one pass with a single index, and succeeds only if
    // that index ends at the end of the text. *cents is written on success only, so callers must
    // test the result before using it.
    std::string s = trim(s0);
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        neg = s[i] == '-';
        ++i;
    }
    // Keeps the last zero, so "0.50" still has a whole digit and "000" still reads as 0.
    while (i + 1 < s.size() && s[i] == '0' && digit(s[i + 1])) {
        ++i; // leading zeros do not count against the digit limit
    }
    int64_t whole = 0;
    size_t nwhole = 0;
    for (; i < s.size() && digit(s[i]); ++i, ++nwhole) {
        whole = whole * 10 + (s[i] - '0');
        // The check follows the multiplication, which is harmless: at the sixteenth digit the
        // value is still below 10^16 and fits easily.
        if (nwhole >= kMaxWholeDigits) {
            return false;
        }
    }
    int64_t frac = 0;
    size_t nfrac = 0;
    bool round_up = false;
    // A point needs digits on one side only: "5." reads as 500 cents and ".5" as 50.
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && digit(s[i]); ++i, ++nfrac) {
            if (nfrac < 2) {
                frac = frac * 10 + (s[i] - '0');
            } else if (nfrac == 2) {
                // Only the third decimal decides the rounding; later ones must merely be digits.
                // "1.005" gives 101 cents, "1.0049" gives 100.
                round_up = s[i] >= '5';
            }
        }
    }
    // Refuses leftovers such as a letter or a second point, and texts without any digit: "", "-"
    // and ".".
    if (i != s.size() || nwhole + nfrac == 0) {
        return false;
    }
    // A single decimal means tenths: "1.5" has frac 5, which becomes 50, so the result is 150.
    if (nfrac == 1) {
        frac *= 10;
    }
    // The extra cent is added to the combined value, so it carries into the whole units: "0.999"
    // is 0 + 99 + 1 = 100. The sign comes last, which makes the rounding go away from zero:
    // "-1.005" gives -101.
    int64_t v = whole * 100 + frac + (round_up ? 1 : 0);
    *cents = neg ? -v : v;
    return true;
}

// Unreadable and zero look the same to the caller, so this suits tests and comparisons; a printed
// amount goes through parse_cents, which tells them apart.
int64_t cents_or_zero(std::string_view s) {
    int64_t c;
    return parse_cents(s, &c) ? c : 0;
}

std::string money_text(int64_t cents, const Q_rcpt_fmt_t &fmt) {
    // The magnitude is formed in unsigned arithmetic, so even the lowest int64 value has one. For
    // -250 cents, a is 250, split into "2" and "50".
    uint64_t a = cents < 0 ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
    char frac[4];
    std::snprintf(frac, sizeof frac, "%02u", static_cast<unsigned>(a % 100));
    std::string number = std::to_string(a / 100);
    // A format with a zero separator or a null symbol still prints: the separator falls back to
    // '.', the symbol is left out.
    number.push_back(fmt.separator ? fmt.separator : '.');
    number.append(frac);
    const char *sym = fmt.symbol ? fmt.symbol : "";
    std::string r = cents < 0 ? "-" : "";
    if (fmt.symbol_after) {
        r += number + sym;
    } else {
        r += sym + number;
    }
    return r;
}

Opt format_money(std::string_view amount, const Q_rcpt_fmt_t &fmt) {
    int64_t c;
    if (!parse_cents(amount, &c)) {
        return std::nullopt;
    }
    return money_text(c, fmt);
}

Opt format_monies(const std::vector<std::string> &amounts, const Q_rcpt_fmt_t &fmt) {
    // No symbol is added here, whereas a list holding just "0" goes through money_text and gives
    // "$0.00".
    if (amounts.empty()) {
        return std::string("0.00");
    }
    // Holds views into the caller's strings, which outlive the sum; no text is copied.
    std::vector<std::pair<std::string_view, bool>> e;
    for (const auto &a : amounts) {
        e.emplace_back(a, false);
    }
    return sum_text(e, fmt);
}

// Looks at digits alone, so it works on formatted text with any symbol, sign or separator
// ("$0.00", "0,00"). A text without digits counts as zero too.
bool is_zero_money(std::string_view s) {
    for (char c : s) {
        if (digit(c) && c != '0') {
            return false;
        }
    }
    return true;
}

// An absent, unreadable or zero order total all count as "no order money".
bool have_order_money(const Q_hash_dict_t *in) {
    return cents_or_zero(val(in, "order_total")) != 0;
}

// Compares cents, not texts, so an order of "10" paid with "10.00" is not partial. An unreadable
// amount counts as 0 and makes a nonzero order partial.
bool is_order_partial_payment(const Q_hash_dict_t *in) {
    int64_t order = cents_or_zero(val(in, "order_total"));
    return order != 0 && order != cents_or_zero(val(in, "amount"));
}

// Works backwards from the final amount: added charges are taken off and the discount is put back.
// With amount 11.50, tax 1.00, fee 0.50 and discount 2.00 the subtotal is 11.50 - 1.00 - 0.50 +
// 2.00 = 12.00.
Opt format_subtotal(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt) {
    if (empty(in, "amount")) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, bool>> e{{val(in, "amount"), false}};
    // Empty keys are skipped, since an empty text is unreadable and would cost the whole subtotal.
    // A filled but unreadable one does just that.
    for (const char *k : {"examount", "tax", "cashbackamount", "surchargeamount", "fee"}) {
        if (!empty(in, k)) {
            e.emplace_back(val(in, k), true);
        }
    }
    if (!empty(in, "discountamount")) {
        e.emplace_back(val(in, "discountamount"), false);
    }
    return sum_text(e, fmt);
}

// The order total less its tip and tax: 25.00 with a tip of 3.00 and tax of 2.00 gives 20.00.
Opt format_order_subtotal(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt) {
    if (empty(in, "order_total")) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, bool>> e{{val(in, "order_total"), false}};
    for (const char *k : {"order_tip", "order_tax"}) {
        if (!empty(in, k)) {
            e.emplace_back(val(in, k), true);
        }
    }
    return sum_text(e, fmt);
}

namespace {

// The amount the card was asked for: "amount" with the tip and cash back
// chosen on the terminal, as the total line prints it.  The payment
// server's "authamount" answers that sum, never "amount" alone.
std::optional<int64_t> charged_cents(const Q_hash_dict_t *in) {
    // Without "amount" there is no charged sum at all, rather than a sum of tip and cash back.
    // With amount 20.00, o_tip 3.00 and o_cashback 10.00 the answer is 3300 cents.
    if (empty(in, "amount")) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, bool>> e{{val(in, "amount"), false}};
    for (const char *k : {"o_tip", "o_cashback"}) {
        if (!empty(in, k)) {
            e.emplace_back(val(in, k), false);
        }
    }
    return sum_cents(e);
}

} // namespace

Opt format_total_amount(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt) {
    std::optional<int64_t> c = charged_cents(in);
    return c ? Opt(money_text(*c, fmt)) : std::nullopt;
}

// Yields a text only when the authorized sum is worth its own line, that is when it is nonzero and
// differs from the charged sum. Against 33.00 charged, "20.00" prints and "33.00" does not.
Opt format_authamount(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt) {
    std::optional<int64_t> amount = charged_cents(in);
    int64_t auth;
    // The order of the tests matters: amount is dereferenced only once it is known to exist, and
    // auth is read only once parse_cents has set it.
    if (!amount || !parse_cents(val(in, "authamount"), &auth) || auth == 0 || auth == *amount) {
        return std::nullopt;
    }
    return money_text(auth, fmt);
}

// What the authorization leaves open: 33.00 charged and 20.00 authorized leave 13.00. An
// authorized sum of zero leaves the full amount due here, although format_authamount prints
// nothing for it. Nothing is due when the authorization covers or exceeds the charge.
Opt format_amount_due(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt) {
    std::optional<int64_t> amount = charged_cents(in);
    int64_t auth;
    int64_t due;
    if (!amount || !parse_cents(val(in, "authamount"), &auth) ||
        __builtin_sub_overflow(*amount, auth, &due) || due <= 0) {
        return std::nullopt;
    }
    return money_text(due, fmt);
}

// Both results are cleared first, so an early return leaves no text from an earlier call in them.
void format_payment_discounts(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt, Opt &discount, Opt &cash) {
    discount.reset();
    cash.reset();
    std::string_view d = val(in, "discountamount");
    if (d.empty() || cents_or_zero(d) == 0) {
        return;
    }
    // For a cash payment without an order total, the cash discount is contained in
    // "discountamount" and is split off: 5.00 with a cash part of 2.00 prints 3.00 and 2.00. In
    // other cases the whole discount prints as one and cash stays empty.
    if (caseeq(val(in, "cardtype"), "cash") && !have_order_money(in) && !empty(in, "order_cash_discount")) {
        discount = sum_text({{d, false}, {val(in, "order_cash_discount"), true}}, fmt);
        cash = format_money(val(in, "order_cash_discount"), fmt);
        // The part that is left can be nothing, when the whole discount came from paying cash; its
        // line is then dropped.
        if (discount && is_zero_money(*discount)) {
            discount.reset();
        }
        if (cash && is_zero_money(*cash)) {
            cash.reset();
        }
        return;
    }
    discount = format_money(d, fmt);
}

// ---- time ----------------------------------------------------------------------

std::string format_time(const Q_hash_dict_t *in, int32_t country) {
    // Stays all zero until a complete, plausible time has been read, so a failure prints "00/00/00
    // 00:00:00" and never a half-filled time.
    int f[6] = {0, 0, 0, 0, 0, 0}; // month day year(2) hour minute second
    std::string_view host = val(in, "rcpt_host_ts");
    // A host time that is present but unreadable does not fall back to "timestamp" or the clock;
    // it prints zeros.
    if (!host.empty()) {
        bool ok = host.size() == 12;
        for (size_t i = 0; ok && i < 12; ++i) {
            ok = digit(host[i]);
        }
        // A scratch copy, taken over only after the range check. "031524093005" splits into 3, 15,
        // 24, 9, 30, 5 and prints "03/15/24 09:30:05" for country 840, "15/03/24 09:30:05"
        // elsewhere.
        int g[6] = {0, 0, 0, 0, 0, 0};
        for (size_t k = 0; ok && k < 6; ++k) {
            g[k] = (host[2 * k] - '0') * 10 + (host[2 * k + 1] - '0');
        }
        // Second 60 is let through for leap seconds. The day is checked against 31 only, whatever
        // the month. Lower bounds for the time fields are not needed, as two digits cannot be
        // negative.
        ok = ok && g[0] >= 1 && g[0] <= 12 && g[1] >= 1 && g[1] <= 31 && g[3] <= 23 && g[4] <= 59 &&
             g[5] <= 60;
        if (ok) {
            std::copy(g, g + 6, f);
        }
    } else {
        int64_t t = 0;
        bool ok = true;
        std::string_view ts = val(in, "timestamp");
        if (ts.empty()) {
            t = Q_time();
        } else {
            std::string s = trim(ts);
            char *end = nullptr;
            // strtoll sets errno on overflow but never clears it, so an old value would make a
            // good timestamp look out of range.
            errno = 0;
            long long v = std::strtoll(s.c_str(), &end, 10);
            // The whole text must be used up: "1700000000x" is refused, as are blanks alone.
            ok = !s.empty() && end && *end == '\0' && errno == 0;
            t = v;
        }
        struct tm tm {};
        time_t tt = static_cast<time_t>(t);
        // localtime_r fills the local tm, while localtime would share one buffer between threads.
        // Times before 1970 print as zeros.
        if (ok && t >= 0 && localtime_r(&tt, &tm) != nullptr) {
            f[0] = tm.tm_mon + 1;
            f[1] = tm.tm_mday;
            // tm_year counts from 1900, so 2024 is 124 and gives 24. Adding 100 keeps the result
            // in 0..99 for a negative year as well.
            f[2] = ((tm.tm_year % 100) + 100) % 100;
            f[3] = tm.tm_hour;
            f[4] = tm.tm_min;
            f[5] = tm.tm_sec;
        }
    }
    char buf[32];
    // Only month and day trade places; the year and the time are the same for every country.
    int a = country == 840 ? f[0] : f[1];
    int b = country == 840 ? f[1] : f[0];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d", a, b, f[2], f[3], f[4], f[5]);
    return buf;
}

// ---- texts from result keys ------------------------------------------------------

namespace {

bool any_of(std::string_view v, std::initializer_list<const char *> words) {
    for (const char *w : words) {
        if (caseeq(v, w)) {
            return true;
        }
    }
    return false;
}

/* A charge that stands or may stand is never printed as the card's refusal. */
bool card_declined(const Q_hash_dict_t *in) {
    // Guards all three sources of a refusal below, so respcode, auth_mode and card_status agree
    // with result_text about a charge that may stand.
    CardState st = card_state(in);
    if (st == CardState::Charged || st == CardState::Unknown) {
        return false;
    }
    return caseeq(val(in, "o_errorcode"), "emv_card_deny") ||
           caseeq(val(in, "reversal_reason"), "carddecline") ||
           caseeq(val(in, "offline_decline"), "carddecline");
}

} // namespace

CardState card_state(const Q_hash_dict_t *in) {
    std::string_view v = val(in, "o_card_state");
    // The value is a state, optionally followed by ';' and an id. Without a ';' find returns npos
    // and substr takes the whole text, so "charged" and "charged;123" both mean Charged. Any other
    // word reads as None.
    std::string_view state = v.substr(0, v.find(';'));
    if (caseeq(state, "charged")) {
        return CardState::Charged;
    }
    if (caseeq(state, "unknown")) {
        return CardState::Unknown;
    }
    if (caseeq(state, "not charged")) {
        return CardState::NotCharged;
    }
    return CardState::None;
}

// Splits at the first ';' only, so an id may contain further ones. A state without an id gives an
// empty view, which unknown_check handles.
std::string_view card_settle_id(const Q_hash_dict_t *in) {
    std::string_view v = val(in, "o_card_state");
    size_t semi = v.find(';');
    return semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
}

std::optional<std::string> unknown_check(const Q_hash_dict_t *in, Q_rcpt_lang_t lang) {
    if (card_state(in) != CardState::Unknown) {
        return std::nullopt;
    }
    std::string_view id = card_settle_id(in);
    // With an id the line is message 97, a colon, a blank and the id; without one, message 98
    // stands alone.
    if (id.empty()) {
        return std::string(msg(lang, 98));
    }
    return msg_colon(lang, 97) + " " + std::string(id);
}

// Maps the action word to a message. The rules are tried in order and the first hit wins, so a
// word should appear in one rule only. Unlike a message, the fallback text is no constant: it must
// not be used after the dictionary is destroyed.
const char *tran_type(const Q_hash_dict_t *in, Q_rcpt_lang_t lang) {
    std::string_view a = action(in);
    struct Rule {
        std::initializer_list<const char *> words;
        uint32_t id;
    };
    static const Rule rules[] = {
        {{"sale", "redemption", "force", "tip", "ebtcbcash", "ebtcbsale", "ebtfssale", "ebtfsvoucher",
          "incremental"},
         83},
        {{"preauth"}, 84},
        {{"activate", "issue"}, 85},
        {{"return", "merchreturn", "ebtfsreturn", "void", "refund"}, 86},
        {{"reload", "credit"}, 87},
        {{"balanceinq", "ebtcbbalance", "ebtfsbalance"}, 91},
        {{"avsonly", "verifyonly"}, 92},
        {{"admin", "cardtype"}, 90},
        {{"cashout"}, 93},
    };
    for (const auto &r : rules) {
        if (any_of(a, r.words)) {
            return msg(lang, r.id);
        }
    }
    // The action word itself; it lives in the input dictionary.
    const char *at = get(in, "action_trans");
    return (at && *at) ? at : get(in, "action");
}

// The names given here are fixed English texts; lang matters only for actions that fall through to
// tran_type.
const char *tran_type_moneris(const Q_hash_dict_t *in, std::string_view correction, Q_rcpt_lang_t lang) {
    std::string_view a = action(in);
    if (any_of(a, {"sale", "incremental"})) {
        return "Purchase";
    }
    if (caseeq(a, "preauth")) {
        return "Pre-authorization";
    }
    if (any_of(a, {"force", "preauthcomplete"})) {
        return "Pre-authorization Completion";
    }
    if (any_of(a, {"return", "refund"})) {
        return "Refund";
    }
    // The correction names what is being undone and is read for these two actions only. Anything
    // but "purchase" or "refund", an empty text included, gives the plain "Correction".
    if (any_of(a, {"reversal", "void"})) {
        if (caseeq(correction, "purchase")) {
            return "Purchase Correction";
        }
        return caseeq(correction, "refund") ? "Refund Correction" : "Correction";
    }
    if (any_of(a, {"avsonly", "verifyonly"})) {
        return "Card Verification";
    }
    return tran_type(in, lang);
}

// Only an Interac card with a known account type has this text. An unrecognized type is returned
// as it came, from the input dictionary.
const char *acct_type(const Q_hash_dict_t *in, Q_rcpt_lang_t lang) {
    std::string_view at = val(in, "rcpt_acct_type");
    if (!caseeq(val(in, "cardtype"), "interac") || at.empty()) {
        return nullptr;
    }
    // Tested before the account words, so entry mode "t" gives message 6 even when the account is
    // "checking" or "savings".
    if (istarts(at, "flash") || caseeq(val(in, "rcpt_entry_mode"), "t")) {
        return msg(lang, 6);
    }
    if (any_of(at, {"checking", "chequing"})) {
        return msg(lang, 8);
    }
    if (caseeq(at, "savings")) {
        return msg(lang, 9);
    }
    return get(in, "rcpt_acct_type");
}

Opt respcode(const Q_hash_dict_t *in) {
    std::string_view iss = val(in, "rcpt_issuer_resp_code");
    std::string_view rc = val(in, "rcpt_resp_code");
    // Codes that were received win over the derived ones below. "05" and "51" join to "05/51"; one
    // alone prints without the slash.
    if (!iss.empty() || !rc.empty()) {
        std::string r(iss);
        if (!iss.empty() && !rc.empty()) {
            r.push_back('/');
        }
        r.append(rc);
        return r;
    }
    // From here on the code is derived from the outcome, which makes sense only for a transaction
    // action.
    if (!is_txn_action(in)) {
        return std::nullopt;
    }
    std::string_view err = val(in, "o_errorcode");
    if (caseeq(orig(in, "code"), "auth") || card_state(in) == CardState::Charged) {
        return key_true(in, "o_standin") ? Opt("Y3") : std::nullopt;
    }
    // Must come before the timeout tests: a lost reply can be the very reason the outcome is
    // unknown, and "Z3" would present it as a failure.
    if (card_state(in) == CardState::Unknown) {
        return std::nullopt;
    }
    // Four keys can each report that no answer came; one of them is enough.
    if (caseeq(err, "QUORVAN_CONNFAIL") || caseeq(orig(in, "code"), "TIMEOUT") ||
        any_of(orig(in, "msoft_code"), {"CONN_MAXATTEMPTS", "CONN_MAXSENDS"}) ||
        caseeq(orig(in, "phard_code"), "NOREPLY")) {
        return std::string("Z3");
    }
    if (card_declined(in)) {
        return std::string("Z1");
    }
    return std::nullopt;
}

const char *auth_mode(const Q_hash_dict_t *in, Q_rcpt_lang_t lang) {
    if (!sends_money(in)) {
        return nullptr;
    }
    // Can safely precede the switch, because card_declined answers false for Charged and Unknown.
    if (card_declined(in)) {
        return msg(lang, 12);
    }
    bool standin = key_true(in, "o_standin");
    // A recorded charge settles the matter without looking at the response codes, and an unknown
    // outcome has no mode. Only None and NotCharged go on to the codes.
    switch (card_state(in)) {
    case CardState::Charged:
        return msg(lang, standin ? 10 : 11);
    case CardState::Unknown:
        return nullptr;
    default:
        break;
    }
    std::string_view err = val(in, "o_errorcode");
    bool host_auth =
        caseeq(val(in, "code"), "auth") && (caseeq(orig(in, "phard_code"), "success") || standin);
    // A refusal is a decision too: a "deny" that arrived over a working exchange, with no error
    // beyond the processor's own, gets a mode like an approval does.
    bool int_deny = (err.empty() || caseeq(err, "quorvan_proc_error")) && caseeq(orig(in, "code"), "deny") &&
                    caseeq(orig(in, "msoft_code"), "int_success");
    if (host_auth || int_deny) {
        return msg(lang, standin ? 10 : 11);
    }
    return nullptr;
}

// The first match wins, so a removed card is reported as removed even if a decline was also
// recorded, and the entry mode "f" shows only when neither happened.
const char *card_status(const Q_hash_dict_t *in, Q_rcpt_lang_t lang) {
    if (caseeq(val(in, "o_errorcode"), "emv_card_removed") ||
        caseeq(val(in, "reversal_reason"), "cardremoved")) {
        return msg(lang, 13);
    }
    if (card_declined(in)) {
        return msg(lang, 14);
    }
    if (caseeq(val(in, "rcpt_entry_mode"), "f")) {
        return msg(lang, 15);
    }
    return nullptr;
}

// Message 17 needs a PIN method, no "bad_pin" from the host and no bypass. A bypass gives message
// 18 whatever the method says; a wrong PIN without a bypass gives no text.
const char *pin_status(const Q_hash_dict_t *in, Q_rcpt_lang_t lang) {
    bool bypass = key_true(in, "rcpt_emv_pinbypass");
    if (any_of(val(in, "rcpt_emv_cvm"), {"pin", "pinsig"}) && !caseeq(orig(in, "phard_code"), "bad_pin") &&
        !bypass) {
        return msg(lang, 17);
    }
    return bypass ? msg(lang, 18) : nullptr;
}

const char *result_text(const Q_hash_dict_t *in, Q_rcpt_lang_t lang) {
    // What the payment server holds comes first: a charge prints as the
    // charge it is (partial or whole), an unknown outcome as unknown,
    // whatever ended the sale.
    switch (card_state(in)) {
    case CardState::Charged:
        // Message 19 is used when the server named an authorized amount, 20 when it did not. The
        // approval branch further down makes the same choice.
        return msg(lang, empty(in, "authamount") ? 20 : 19);
    case CardState::Unknown:
        return msg(lang, 96);
    default:
        break;
    }
    // Precedes the response codes, so a canceled sale prints as canceled even when its code still
    // says "auth". The same holds for the void test that follows.
    if (caseeq(val(in, "o_errorcode"), "canceled") || caseeq(val(in, "reversal_reason"), "CUSTOMERCANCEL")) {
        return msg(lang, 22);
    }
    if (icontains(val(in, "txnstatus"), "VOIDED")) {
        return msg(lang, 88);
    }
    std::string_view code = orig(in, "code");
    std::string_view phard = orig(in, "phard_code");
    if (any_of(code, {"auth", "success"})) {
        return msg(lang, empty(in, "authamount") ? 20 : 19);
    }
    if (caseeq(code, "call") || caseeq(phard, "call")) {
        return msg(lang, 23);
    }
    if (key_true(in, "issuer_decline")) {
        return msg(lang, 24);
    }
    // No usable host code is kept apart from a refusal: message 25 here, while 26 is left for a
    // host code that none of the tests above recognized.
    if (phard.empty() || caseeq(phard, "unknown")) {
        return msg(lang, 25);
    }
    return msg(lang, 26);
}

bool need_signature_line(const Q_hash_dict_t *in) {
    return key_true(in, "o_need_signature");
}

// The 'X' counts towards the width: 5 gives "X____". Width 0 still gives "X", and the test keeps
// width - 1 from wrapping round to a huge count.
std::string signature_line(size_t width) {
    return "X" + std::string(width > 0 ? width - 1 : 0, '_');
}

bool signature_electronic(const Q_hash_dict_t *in) {
    return icontains(val(in, "o_flowflags"), "SIGCAPTURED");
}

bool is_duplicate(const Q_hash_dict_t *in) {
    return key_true(in, "rcpt_duplicate") || key_true(in, "o_rcpt_duplicate") || key_true(in, "o_duplicate");
}

// An absent lane, one that does not start with a number and one below 1 all print as "1". Trailing
// text is ignored: "12A" gives "12".
std::string lane_number(const Q_hash_dict_t *in) {
    const char *v = get(in, "laneid");
    long long n = v ? std::strtoll(v, nullptr, 10) : 1;
    return std::to_string(n > 0 ? n : 1);
}

// "ordernum" is taken as it is. "ptrannum" stands in only when it reads as a positive number: "42"
// is 4200 cents and passes, while "0" or a text with letters gives an empty result.
std::string order_number(const Q_hash_dict_t *in) {
    if (!empty(in, "ordernum")) {
        return std::string(val(in, "ordernum"));
    }
    std::string_view p = val(in, "ptrannum");
    return cents_or_zero(p) >= 1 ? std::string(p) : std::string();
}

// ---- line items --------------------------------------------------------------------

JsonPtr read_json(std::string_view text) {
    if (text.empty()) {
        return nullptr;
    }
    return JsonPtr(Q_json_read(text.data(), text.size(), Q_JSON_READ_FIX_UTF8, nullptr, 0, nullptr, nullptr));
}

// Keeps "absent" apart from "empty": a missing member gives nullopt, an empty string gives "". The
// quantity relies on this, as the two print differently. The explicit length keeps any NUL inside
// the text.
std::optional<std::string> json_text(const Q_json_t *obj, const char *key) {
    if (Q_json_type(obj) != Q_JSON_OBJECT) {
        return std::nullopt;
    }
    const Q_json_t *m = Q_json_get(obj, key);
    const char *t = m ? Q_json_text(m) : nullptr;
    if (t == nullptr) {
        return std::nullopt;
    }
    return std::string(t, Q_json_text_len(m));
}

namespace {

// Hands over one item, then its note, then its modifiers by calling itself one level deeper, so
// the callback sees parents before children.
void visit_item(const Q_json_t *el, const Q_rcpt_fmt_t &fmt, const std::function<void(const LineItem &)> &add,
                int depth) {
    auto name = json_text(el, "name");
    // An item without a name is dropped together with its note and modifiers.
    if (!name || name->empty()) {
        return;
    }
    std::string type = json_text(el, "type").value_or("");
    auto price = json_text(el, "price");
    LineItem li{*name, json_text(el, "qty"), std::nullopt, Q_RCPT_LI_ITEM};
    bool raw_value = false;
    // The same type word means different things by level: "discount_fixed" is an order discount at
    // the top and an item discount inside "modifiers". Unknown words keep the plain item type.
    if (depth == 0) {
        if (caseeq(type, "addon")) {
            li.type = Q_RCPT_LI_ADDON;
        } else if (caseeq(type, "discount_fixed")) {
            li.type = Q_RCPT_LI_ORDER_DISCOUNT_FIXED;
        } else if (caseeq(type, "discount_percent")) {
            li.type = Q_RCPT_LI_ORDER_DISCOUNT_PERCENT, raw_value = true;
        } else if (caseeq(type, "cashdiscount")) {
            li.type = Q_RCPT_LI_ORDER_DISCOUNT_CASH, raw_value = true;
        }
    } else {
        // An item nested in another is shown as an add-on, even when it calls itself "item".
        if (caseeq(type, "addon") || caseeq(type, "item")) {
            li.type = Q_RCPT_LI_ADDON;
        } else if (caseeq(type, "discount_fixed")) {
            li.type = Q_RCPT_LI_ITEM_DISCOUNT_FIXED;
        } else if (caseeq(type, "discount_percent")) {
            li.type = Q_RCPT_LI_ITEM_DISCOUNT_PERCENT, raw_value = true;
        }
    }
    if (price) {
        // Percentages and cash discounts keep their text, so a 10 percent discount stays "10" and
        // does not become "$10.00". An unreadable price empties the value but the item is still
        // shown.
        li.value = raw_value ? price : format_money(*price, fmt);
    }
    add(li);
    auto notes = json_text(el, "notes");
    if (notes && !notes->empty()) {
        add(LineItem{*notes, std::nullopt, std::nullopt, Q_RCPT_LI_NOTE});
    }
    const Q_json_t *mods = Q_json_get(el, "modifiers");
    // Bounds the recursion whatever the input: an item at depth 16 is still handed over, its
    // modifiers are not.
    if (Q_json_type(mods) != Q_JSON_ARRAY || depth >= Q_RCPT_MAX_MODIFIER_DEPTH) {
        return;
    }
    for (size_t i = 0; i < Q_json_count(mods); ++i) {
        const Q_json_t *m = Q_json_at(mods, i);
        if (Q_json_type(m) == Q_JSON_OBJECT) {
            visit_item(m, fmt, add, depth + 1);
        }
    }
}

} // namespace

// Text that is empty, not valid JSON or not an array produces no calls. doc owns the parsed tree
// and has to live until both passes are done.
void walk_line_items(std::string_view json, const Q_rcpt_fmt_t &fmt,
                     const std::function<void(const LineItem &)> &add) {
    JsonPtr doc = read_json(json);
    if (!doc || Q_json_type(doc.get()) != Q_JSON_ARRAY) {
        return;
    }
    size_t n = Q_json_count(doc.get());
    // Two passes over the same array sort without copying: the order within each group stays that
    // of the input. For a "discount_fixed" followed by an "item", the item is handed over first.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < n; ++i) {
            const Q_json_t *el = Q_json_at(doc.get(), i);
            if (Q_json_type(el) != Q_JSON_OBJECT) {
                continue;
            }
            bool discount = istarts(json_text(el, "type").value_or(""), "discount");
            if (discount == (pass == 1)) {
                visit_item(el, fmt, add, 0);
            }
        }
    }
}

} // namespace rcpt

// ---- the C interface of the building blocks ----------------------------------------

namespace {

// Keeps C++ exceptions from crossing into C callers by turning each into a null result. f must
// return a pointer type.
template <class F> auto guard(F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (...) {
        return nullptr;
    }
}

// Holds the same values as setup_fmt without attributes; keep the two in step. Being static, it
// can be returned by reference.
const Q_rcpt_fmt_t &fmt_or_default(const Q_rcpt_fmt_t *fmt) {
    static const Q_rcpt_fmt_t def{Q_RCPT_LANG_EN, "$", '.', false, 840};
    return fmt ? *fmt : def;
}

} // namespace

extern "C" {

SLIPWELL_API void Q_rcpt_setup_rcpt_attrs(Q_rcpt_fmt_t *fmt, const Q_rcpt_attrs_t *attrs, bool customer) {
    if (fmt != nullptr) {
        *fmt = rcpt::setup_fmt(attrs, customer);
    }
}

SLIPWELL_API bool Q_rcpt_generate_merch_copy(int32_t industry) {
    // Either bit of the 0xA0 mask, 0x20 or 0x80, suppresses the merchant copy; the e-commerce bit
    // 0x04 has no influence.
    return (industry & Q_RCPT_INDUSTRY_NO_MERCH) == 0;
}

SLIPWELL_API char *Q_rcpt_format_money(const char *amount, const Q_rcpt_fmt_t *fmt) {
    // Has to be tested here, since building a string_view from a null pointer is undefined
    // behavior.
    if (amount == nullptr) {
        return nullptr;
    }
    return guard([&] { return rcpt::dup_opt(rcpt::format_money(amount, fmt_or_default(fmt))); });
}

SLIPWELL_API char *Q_rcpt_format_monies(const char *const *amounts, size_t count, const Q_rcpt_fmt_t *fmt) {
    if (amounts == nullptr && count != 0) {
        return nullptr;
    }
    return guard([&] {
        std::vector<std::string> v;
        for (size_t i = 0; i < count; ++i) {
            // A null entry becomes an empty text, which is unreadable, so the sum as a whole gives
            // NULL instead of skipping the entry.
            v.emplace_back(amounts[i] ? amounts[i] : "");
        }
        return rcpt::dup_opt(rcpt::format_monies(v, fmt_or_default(fmt)));
    });
}

// Gives each amount rule the same C shell: null input is answered at once, a null format means the
// default, and the optional text becomes a malloc'ed string or NULL.
#define RCPT_AMOUNT_FN(name, fn)                                                                             \
    SLIPWELL_API char *name(const Q_hash_dict_t *in, const Q_rcpt_fmt_t *fmt) {                              \
        if (in == nullptr) {                                                                                 \
            return nullptr;                                                                                  \
        }                                                                                                    \
        return guard([&] { return rcpt::dup_opt(rcpt::fn(in, fmt_or_default(fmt))); });                      \
    }
RCPT_AMOUNT_FN(Q_rcpt_format_subtotal, format_subtotal)
RCPT_AMOUNT_FN(Q_rcpt_format_order_subtotal, format_order_subtotal)
RCPT_AMOUNT_FN(Q_rcpt_format_total_amount, format_total_amount)
RCPT_AMOUNT_FN(Q_rcpt_format_authamount, format_authamount)
RCPT_AMOUNT_FN(Q_rcpt_format_amount_due, format_amount_due)
#undef RCPT_AMOUNT_FN

SLIPWELL_API void Q_rcpt_format_payment_discounts(const Q_hash_dict_t *in, const Q_rcpt_fmt_t *fmt,
                                                  char **discount, char **cash_discount) {
    // Set before anything can fail, so the caller may pass both pointers to Q_free after null
    // input or an exception as well. Either output pointer may be null if that text is not wanted.
    if (discount) {
        *discount = nullptr;
    }
    if (cash_discount) {
        *cash_discount = nullptr;
    }
    if (in == nullptr) {
        return;
    }
    // guard does not fit here, because there is no pointer result to stand for failure.
    try {
        rcpt::Opt d;
        rcpt::Opt c;
        rcpt::format_payment_discounts(in, fmt_or_default(fmt), d, c);
        if (discount) {
            *discount = rcpt::dup_opt(d);
        }
        if (cash_discount) {
            *cash_discount = rcpt::dup_opt(c);
        }
    } catch (...) {
    }
}

SLIPWELL_API char *Q_rcpt_format_time(const Q_hash_dict_t *in, int32_t country) {
    if (in == nullptr) {
        return nullptr;
    }
    return guard([&] { return rcpt::dup(rcpt::format_time(in, country)); });
}

// These results are borrowed, not allocated, so they must not be freed. The types of transaction
// and account can point into the input dictionary and are then valid only as long as it is.
#define RCPT_TEXT_FN(name, fn)                                                                               \
    SLIPWELL_API const char *name(const Q_hash_dict_t *in, Q_rcpt_lang_t lang) {                             \
        if (in == nullptr) {                                                                                 \
            return nullptr;                                                                                  \
        }                                                                                                    \
        return guard([&]() -> const char * { return rcpt::fn(in, lang); });                                  \
    }
RCPT_TEXT_FN(Q_rcpt_get_tran_type, tran_type)
RCPT_TEXT_FN(Q_rcpt_get_acct_type, acct_type)
RCPT_TEXT_FN(Q_rcpt_get_mode, auth_mode)
RCPT_TEXT_FN(Q_rcpt_get_card_status, card_status)
RCPT_TEXT_FN(Q_rcpt_get_pin_status, pin_status)
RCPT_TEXT_FN(Q_rcpt_get_result, result_text)
#undef RCPT_TEXT_FN

SLIPWELL_API const char *Q_rcpt_get_tran_type_moneris(const Q_hash_dict_t *in, const char *correction_type,
                                                      Q_rcpt_lang_t lang) {
    if (in == nullptr) {
        return nullptr;
    }
    return guard([&]() -> const char * {
        // A null correction type reads as an empty one, so a void prints the plain "Correction".
        return rcpt::tran_type_moneris(in, correction_type ? correction_type : "", lang);
    });
}

SLIPWELL_API char *Q_rcpt_get_respcode(const Q_hash_dict_t *in) {
    if (in == nullptr) {
        return nullptr;
    }
    return guard([&] { return rcpt::dup_opt(rcpt::respcode(in)); });
}

SLIPWELL_API bool Q_rcpt_is_duplicate(const Q_hash_dict_t *in) {
    return in != nullptr && rcpt::is_duplicate(in);
}

// The strings given to the callback belong to the item being visited and are valid only during
// that call; copy what must be kept. If an exception ends the walk early, the items already handed
// over stand and the caller is not told.
SLIPWELL_API void Q_rcpt_generate_line_items(const char *json, void *ctx, const Q_rcpt_fmt_t *fmt,
                                             Q_rcpt_line_item_cb add, void *container) {
    if (json == nullptr || add == nullptr) {
        return;
    }
    try {
        rcpt::walk_line_items(json, fmt_or_default(fmt), [&](const rcpt::LineItem &li) {
            add(ctx, li.name.c_str(), li.qty ? li.qty->c_str() : nullptr,
                li.value ? li.value->c_str() : nullptr, li.type, container);
        });
    } catch (...) {
    }
}

SLIPWELL_API const char *Q_rcpt_line_item_type_to_str(int type) {
    // Indexed by Q_rcpt_line_item_type_t, so the order must follow the enum values 0 to 7. A new
    // type needs an entry here and a higher bound in the range test below.
    static const char *const names[] = {"item",
                                        "addon",
                                        "item_discount_percent",
                                        "item_discount_fixed",
                                        "order_discount_percent",
                                        "order_discount_fixed",
                                        "order_discount_cash",
                                        "note"};
    return (type >= 0 && type <= 7) ? names[type] : "unknown";
}

} // extern "C"
