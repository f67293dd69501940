// Card data of RBA terminals: the encrypted-data fields of the Ferrolatch,
// TransArmor and TDESDUKPT schemes, Ingenico On-Guard data (encrypted, or
// clear data in its place), the pole text of the transaction and the "13."
// amount message.  The decoders store result keys and answer false with a
// text; the caller decides the result code.  Keys stored before a failure
// stay.
#include "rba/rba_card.h"
#include "rba/rba_flows.h"
#include "rba/rba_prompt.h"

#include "messaging.h"

#include <corlane/text.h>

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

using namespace rbaf;

namespace {

// A read position over one field; every read answers false when the text
// runs out, leaving the position where it was.
struct Cursor {
    // Held by reference: the string must outlive the cursor and stay unchanged while it is being
    // read.
    const std::string &s;
    size_t at = 0;
    explicit Cursor(const std::string &text) : s(text) {}
    bool end() const { return at >= s.size(); }
    std::string rest() const { return at < s.size() ? s.substr(at) : std::string(); }
    // A skip that ends exactly at the end of the text succeeds. Callers often ignore the answer,
    // because a failed skip leaves the position alone and the next read then decides.
    bool skip(size_t n) {
        if (at + n > s.size()) {
            return false;
        }
        at += n;
        return true;
    }
    // The text up to sep (sep not consumed).
    bool until(char sep, std::string &out) {
        // The search starts at the current position, so an empty result with a true answer means
        // the separator comes next. Callers follow with skip(1) to step over it.
        size_t f = s.find(sep, at);
        if (f == std::string::npos) {
            return false;
        }
        out = s.substr(at, f - at);
        at = f;
        return true;
    }
    // Past the next sep.
    bool through(char sep) {
        size_t f = s.find(sep, at);
        if (f == std::string::npos) {
            return false;
        }
        at = f + 1;
        return true;
    }
    bool take(size_t n, std::string &out) {
        if (at + n > s.size()) {
            return false;
        }
        out = s.substr(at, n);
        at += n;
        return true;
    }
    // Reads a fixed-width decimal count: "07" with n = 2 gives 7. The result is written after the
    // last character has proved to be a digit, so on failure the caller's preset value stands and
    // the same bytes can be read in another way.
    bool digits(size_t n, unsigned &out) {
        if (at + n > s.size()) {
            return false;
        }
        unsigned v = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = s[at + i];
            if (c < '0' || c > '9') {
                return false;
            }
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        out = v;
        at += n;
        return true;
    }
};

// Card data held in a string is wiped when it goes.
struct Secret {
    // Holds one piece of card data for one scope. Copying is deleted so that the text is not
    // duplicated by accident, for example by passing the struct by value.
    std::string s;
    Secret() = default;
    explicit Secret(std::string v) : s(std::move(v)) {}
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() { OPENSSL_cleanse(s.data(), s.size()); }
};

// A null parser reads as an empty field, so the decoders handle it through their own checks for
// empty data. The length is passed explicitly, so a zero byte inside the field does not cut it
// short.
std::string parser_text(Q_parser_t *p) {
    return p != nullptr ? std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p))
                        : std::string();
}

// Writes the text, cut to errlen, and answers false so that a decoder can store its reason and
// fail in one return statement. The attribute lets the compiler check the arguments against the
// format.
bool parse_fail(char *err, size_t errlen, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool parse_fail(char *err, size_t errlen, const char *fmt, ...) {
    if (err != nullptr && errlen > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(err, errlen, fmt, ap);
        va_end(ap);
    }
    return false;
}

uint64_t verify_flags(QD_t *h) {
    uint64_t v = 0;
    Q_hash_multi_u64_get_uint(h->driver_state, RBA_KEYED_VERIFY, &v);
    return v;
}

// YYMM from the terminal, stored as MMYY; "0000" means no expiry.
void put_expdate_mmyy(QD_t *h, const std::string &yymm) {
    // Missing expiry is not an error here: "0000" or a text of another length stores nothing, and
    // the caller still goes on to succeed.
    if (yymm == "0000" || yymm.size() != 4) {
        return;
    }
    // "2712" is stored as "1227".
    result_set(h, "expdate", yymm.substr(2, 2) + yymm.substr(0, 2));
}

constexpr const char *ENC_FAIL = "Failed to parse data: Encrypted parse failure";
constexpr const char *FORMAT_FAIL = "OnGuard data format error: Payload data not present or invalid";

// Common end of the swipe schemes in QD_dev_rba_parse_enc: joins what by_indicator left of the
// tracks with the blob. An empty blob, or two empty tracks, makes the join NULL and fails the
// decode before anything is stored here.
bool join_store(QD_t *h, const std::string &t1, const std::string &t2, const std::string &blob, char *err,
                size_t errlen) {
    char *j = QD_dev_rba_join_masked(t1.c_str(), t2.c_str(), blob.c_str());
    if (j == nullptr) {
        return parse_fail(err, errlen, "Missing e_trackdata as part of encrypted data");
    }
    result_set(h, "e_trackdata", j);
    Q_free_secret(j, static_cast<size_t>(-1));
    return true;
}

// Which tracks the encrypted blob covers: 2 track 2 (the name comes from
// track 1, which stays out of the join), 1 track 1, others both.
void by_indicator(QD_t *h, char t, std::string &t1, std::string &t2) {
    if (t == '2') {
        // Must come before the clear below, since the name is cut out of the track 1 text.
        QD_dev_rba_extract_cardholdername(h, t1.c_str());
        t1.clear();
    } else if (t == '1') {
        t2.clear();
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// ---- On-Guard ----

bool unenc_keyed(QD_t *h, const std::string &data, char *err, size_t errlen) {
    Cursor c(data);
    // Starts after the first field separator if there is one; otherwise the failed call leaves the
    // position at 0. With FS for the separator, "M FS 5550001=2712 FS" and a bare "5550001=2712"
    // both give account 5550001.
    c.through(static_cast<char>(RBA_FS));
    Secret account;
    if (!c.until('=', account.s)) {
        return parse_fail(err, errlen, "Could not read account");
    }
    result_set(h, "account", account.s);
    // The expiry is demanded only when bit 0 of the verify flags is set. Without that bit the text
    // after '=' is ignored, and no expdate is stored. When the expiry is demanded but cut short,
    // the account stored above stays in the results.
    if ((verify_flags(h) & 1) != 0) {
        c.skip(1);
        std::string yymm;
        if (!c.take(4, yymm) || yymm.empty()) {
            return parse_fail(err, errlen, "Could not read expdate");
        }
        put_expdate_mmyy(h, yymm);
    }
    return true;
}

bool unenc_swipe(QD_t *h, const std::string &data, char *err, size_t errlen) {
    if (data.empty()) {
        return parse_fail(err, errlen, "Could not read trackdata");
    }
    Secret t;
    // The caret is the separator of track 1 and '=' that of track 2. The caret is tested first, so
    // data holding both is taken as track 1. The start and end sentinels are put round the data
    // here, giving "%...?" or ";...?".
    if (data.find('^') != std::string::npos) {
        t.s = "%" + data + "?";
    } else if (data.find('=') != std::string::npos) {
        t.s = ";" + data + "?";
    } else {
        return parse_fail(err, errlen, "Could not read trackdata: Data present but no tracks");
    }
    result_set(h, "trackdata", t.s);
    return true;
}

// Sorts the field into one of three shapes: clear data closed by a separator, a clear payload
// after the last separator, or the On-Guard layout with a 21-byte masked header. The order of the
// tests matters, because the header is cut by fixed offsets that mean nothing for clear data.
bool onguard(QD_t *h, const std::string &field, bool swipe, char *err, size_t errlen) {
    // The field may hold clear track data: only its size reaches the log.
    QD_dev_log(h, QD_LOG_DEBUG, "OnGuard data: %zu bytes", field.size());
    const char FS = static_cast<char>(RBA_FS);
    if (field.empty()) {
        return parse_fail(err, errlen, "Missing OnGuard account information: Empty");
    }
    char first = field[0];
    // A field that ends in a separator would leave an empty payload further down, so its clear
    // form has to be recognised here. A first character outside this set falls through and ends in
    // the format error.
    if ((is_digit(first) || first == 'M' || first == 'B' || first == FS) && field.back() == FS) {
        if (!swipe) {
            return unenc_keyed(h, field, err, errlen);
        }
        Cursor c(field);
        Secret t1, t2;
        // The layout is track 1, separator, track 2, separator. A leading separator means that
        // track 1 is empty; if a second separator is missing, track 2 stays empty and track 1 is
        // used alone.
        c.until(FS, t1.s);
        c.skip(1);
        c.until(FS, t2.s);
        if (t1.s.empty() && t2.s.empty()) {
            return parse_fail(err, errlen, "Could not read trackdata");
        }
        // Sentinels go round a track only when it has text, so a swipe with track 2 alone gives
        // ";...?" with no empty "%?" before it.
        Secret td((t1.s.empty() ? "" : "%" + t1.s + "?") + (t2.s.empty() ? "" : ";" + t2.s + "?"));
        result_set(h, "trackdata", td.s);
        return true;
    }
    // The payload is what follows the last separator, or the whole field when it has none.
    size_t last = field.rfind(FS);
    Secret payload(last == std::string::npos ? field : field.substr(last + 1));
    if (payload.s.empty()) {
        return parse_fail(err, errlen, "%s", FORMAT_FAIL);
    }
    // Tells clear payloads from masked ones. For a swipe, a caret anywhere or '=' within the first
    // 24 characters means clear track data; an '=' further on does not count. For keyed entry the
    // header fills bytes 0 to 20 and the indicator digit byte 21, so encrypted data must show its
    // 'B' at byte 22.
    if (swipe) {
        if (payload.s.find('^') != std::string::npos ||
            payload.s.substr(0, 24).find('=') != std::string::npos) {
            return unenc_swipe(h, payload.s, err, errlen);
        }
    } else if (payload.s.size() <= 22 || payload.s[22] != 'B') {
        return unenc_keyed(h, payload.s, err, errlen);
    }

    Cursor c(payload.s);
    std::string hd;
    if (!c.take(21, hd)) {
        return parse_fail(err, errlen, "failed to read masked data");
    }
    unsigned pan_len = 0;
    // A second cursor reads inside the header, so that c stays just behind it at byte 21. The two
    // digits at bytes 10 and 11 are the length of the account number.
    Cursor lc(hd);
    lc.skip(10);
    if (!lc.digits(2, pan_len)) {
        return parse_fail(err, errlen, "failed to determine PAN length");
    }
    // The header carries the first six digits, the last four and the length; the digits between
    // are filled with zeros. With "123456", "7890" and length 16 this gives 1234560000007890. The
    // test for more than 10 also keeps the unsigned subtraction from wrapping.
    Secret masked(hd.substr(0, 6) + (pan_len > 10 ? std::string(pan_len - 10, '0') : "") + hd.substr(6, 4));
    if (swipe) {
        std::string tail = hd.substr(13, 8);
        unsigned n = 0;
        std::string name;
        // A count whose bytes are not all there is not data to go on
        // reading past: what follows would be read at the wrong place.
        if (c.digits(2, n) && !c.take(n, name)) {
            return parse_fail(err, errlen, "%s", FORMAT_FAIL);
        }
        // Eight zeros at header bytes 13 to 20 select the track 1 form, which carries the name
        // inside the track, or "/" when there is none. Any other tail gives the track 2 form,
        // which has no room for a name, so the name gets its own key.
        if (tail == "00000000") {
            masked.s = "%B" + masked.s + "^" + (n == 0 ? std::string("/") : name) + "^" + tail + "?";
        } else {
            masked.s = ";" + masked.s + "=" + tail + "?";
            if (!name.empty()) {
                result_set(h, "cardholdername", name);
            }
        }
    } else {
        // For keyed entry header bytes 13 to 16 are the expiry as YYMM.
        put_expdate_mmyy(h, hd.substr(13, 4));
    }
    unsigned d = 0;
    // The indicator digit: 1 announces encrypted data, any other digit clear data in its place.
    if (!c.digits(1, d)) {
        return parse_fail(err, errlen, "%s", FORMAT_FAIL);
    }
    if (d != 1) {
        if (swipe) {
            unsigned n1 = 0, n2 = 0;
            Secret b1, b2;
            // Two parts, each with a two-digit count. A count that cannot be read leaves its part
            // empty, while a count larger than the text left is a format error. One part with text
            // is enough for the swipe to succeed.
            if ((c.digits(2, n1) && !c.take(n1, b1.s)) || (c.digits(2, n2) && !c.take(n2, b2.s))) {
                return parse_fail(err, errlen, "%s", FORMAT_FAIL);
            }
            Secret td((n1 != 0 && !b1.s.empty() ? "%B" + b1.s + "?" : "") +
                      (n2 != 0 && !b2.s.empty() ? ";" + b2.s + "?" : ""));
            if (td.s.empty()) {
                return parse_fail(err, errlen, "Trackdata not returned");
            }
            result_set(h, "trackdata", td.s);
            return true;
        }
        unsigned n = 0;
        Secret account;
        if (!c.digits(2, n) || !c.take(n, account.s) || account.s.empty()) {
            return parse_fail(err, errlen, "Missing unencrypted On-Guard account");
        }
        result_set(h, "account", account.s);
        c.skip(1);
        return true;
    }
    // IC data: a 'B', the KSN, then the encrypted data.
    std::string ic = c.rest();
    size_t b = ic.find('B');
    if (b != std::string::npos) {
        // Nothing but zeros after the 'B' means that the read gave no usable data. This is tested
        // ahead of the format checks so that the caller gets the more helpful text.
        size_t z = ic.find_first_not_of('0', b + 1);
        if (z == std::string::npos) {
            return parse_fail(err, errlen, "Invalid data returned (all 0's). Possible track 1 only read");
        }
    }
    if (ic.empty()) {
        return parse_fail(err, errlen, "Invalid data returned (all 0's). Possible track 1 only read");
    }
    if (ic[0] != 'B') {
        return parse_fail(err, errlen, "Invalid IC data format: %c", ic[0]);
    }
    c.skip(1);
    std::string ksn;
    // The KSN is exactly 24 characters. The encrypted data after it has a two-digit count, so it
    // can be 99 bytes at most.
    if (!c.take(24, ksn)) {
        return parse_fail(err, errlen, "Failed to read KSN: invalid length");
    }
    unsigned n = 0;
    Secret enc;
    if (!c.digits(2, n) || !c.take(n, enc.s) || enc.s.empty()) {
        return parse_fail(err, errlen, "Failed to read encrypted card data: empty");
    }
    // Steps over up to two more counted parts. Nothing is read after them, so a missing or short
    // one does not fail the decode.
    for (int i = 0; i < 2; ++i) {
        unsigned k = 0;
        if (c.digits(2, k)) {
            c.skip(k);
        }
    }
    // Written last, once the required reads have succeeded. The value is the masked text, '|' and
    // the encrypted data, stored as a track for a swipe and as an account for keyed entry.
    result_set(h, "e_id", "OnGuard|" + ksn);
    result_set(h, swipe ? "e_trackdata" : "e_account", masked.s + "|" + enc.s);
    return true;
}

} // namespace

extern "C" {

char *QD_dev_rba_join_masked(const char *track1, const char *track2, const char *data) {
    bool t1 = !Q_str_isempty(track1), t2 = !Q_str_isempty(track2);
    if ((!t1 && !t2) || Q_str_isempty(data)) {
        return nullptr;
    }
    return Q_strdup_printf("%s%s|%s", t1 ? track1 : "", t2 ? track2 : "", data);
}

void QD_dev_rba_extract_cardholdername(QD_t *h, const char *track1) {
    if (h == nullptr || Q_str_isempty(track1)) {
        return;
    }
    // Takes the text between the first two carets: "%B123^NAME/X^2712?" gives "NAME/X". A missing
    // second caret or an empty name stores nothing and is not reported.
    const char *a = std::strchr(track1, '^');
    if (a == nullptr) {
        return;
    }
    const char *b = std::strchr(a + 1, '^');
    if (b == nullptr || b == a + 1) {
        return;
    }
    result_set(h, "cardholdername", std::string(a + 1, static_cast<size_t>(b - a - 1)));
}

bool QD_dev_rba_parse_enc(QD_t *h, Q_parser_t *p, const char *track1, const char *track2, char *err,
                          size_t errlen) {
    QD_rba_t *d = QD_dev_rba_data(h);
    if (d == nullptr) {
        return parse_fail(err, errlen, "%s", ENC_FAIL);
    }
    Secret field(parser_text(p));
    std::string t1 = track1 != nullptr ? track1 : "", t2 = track2 != nullptr ? track2 : "";
    Cursor c(field.s);
    Secret blob;
    std::string id;
    // The configured scheme decides the order of the parts: 2 and 3 send the blob first and the id
    // last, 5 and 6 the id first and the blob last.
    switch (d->encryption) {
    case 2:
        // "BLOB:ID" gives an e_trackdata ending in "|BLOB" and the e_id "Ferrolatch|ID". The
        // tracks are stored before the id is checked, so they stay when the id is missing.
        if (!c.until(':', blob.s)) {
            return parse_fail(err, errlen, "%s", ENC_FAIL);
        }
        c.skip(1);
        id = c.rest();
        if (!join_store(h, t1, t2, blob.s, err, errlen)) {
            return false;
        }
        if (id.empty()) {
            return parse_fail(err, errlen, "Missing e_id as part of encrypted data");
        }
        result_set(h, "e_id", "Ferrolatch|" + id);
        return true;
    case 3: {
        // "BLOB:2:ID" has a digit between the two, which by_indicator uses to drop the track that
        // the blob does not cover. That has to happen before the join.
        if (!c.until(':', blob.s)) {
            return parse_fail(err, errlen, "%s", ENC_FAIL);
        }
        c.skip(1);
        std::string t;
        if (!c.take(1, t) || !is_digit(t[0])) {
            return parse_fail(err, errlen, "%s", ENC_FAIL);
        }
        c.skip(1);
        id = c.rest();
        by_indicator(h, t[0], t1, t2);
        if (!join_store(h, t1, t2, blob.s, err, errlen)) {
            return false;
        }
        if (id.empty()) {
            return parse_fail(err, errlen, "Missing e_id as part of encrypted data");
        }
        result_set(h, "e_id", "TransArmor|" + id);
        return true;
    }
    case 6:
        // Scheme 6 is accepted only by dialects that support it and is then read exactly like 5.
        if (!QD_dev_rba_dialect(h)->sde_encryption) {
            return parse_fail(err, errlen, "%s", ENC_FAIL);
        }
        [[fallthrough]];
    case 5: {
        std::string t;
        // In "ID:020:x:BLOB" the id ends at the first colon, skip(2) passes the colon and one
        // character, the next digit (2) is the track indicator, and two more colons are passed to
        // reach the blob. The tests run left to right and each relies on the position left by the
        // one before.
        if (!c.until(':', id) || !c.skip(2) || !c.take(1, t) || !is_digit(t[0]) || !c.through(':') ||
            !c.through(':')) {
            return parse_fail(err, errlen, "%s", ENC_FAIL);
        }
        blob.s = c.rest();
        by_indicator(h, t[0], t1, t2);
        if (!join_store(h, t1, t2, blob.s, err, errlen)) {
            return false;
        }
        if (id.empty()) {
            return parse_fail(err, errlen, "Missing e_id as part of encrypted data");
        }
        result_set(h, "e_id", "Ferrolatch|" + id);
        return true;
    }
    case 0:
    case 1:
        return parse_fail(err, errlen, "Failed to parse data: Unsupported encryption type");
    default:
        return parse_fail(err, errlen, "%s", ENC_FAIL);
    }
}

bool QD_dev_rba_parse_enc_onguard(QD_t *h, Q_parser_t *p, bool swipe, char *err, size_t errlen) {
    if (h == nullptr) {
        return parse_fail(err, errlen, "Missing OnGuard account information: Empty");
    }
    Secret field(parser_text(p));
    return onguard(h, field.s, swipe, err, errlen);
}

bool QD_dev_rba_parse_enc_onguard_unenc_swipe_non_onguard_unenc(QD_t *h, Q_parser_t *p, char *err,
                                                                size_t errlen) {
    Secret data(parser_text(p));
    return h != nullptr && unenc_swipe(h, data.s, err, errlen);
}

bool QD_dev_rba_parse_enc_onguard_unenc_keyed_non_onguard_unenc(QD_t *h, Q_parser_t *p, char *err,
                                                                size_t errlen) {
    Secret data(parser_text(p));
    return h != nullptr && unenc_keyed(h, data.s, err, errlen);
}

char *QD_dev_rba_gen_type_amount_message(QD_t *h) {
    if (h == nullptr) {
        return nullptr;
    }
    uint64_t type = 0, amount = 0;
    Q_hash_multi_u64_get_uint(h->driver_state, RBA_TRANTYPE, &type);
    Q_hash_multi_u64_get_uint(h->driver_state, RBA_AMOUNT, &amount);
    // A non-financial transaction shows nothing, even if an amount is stored. A type of none is
    // different: the amount is then shown alone.
    if (type == QD_TRANTYPE_NONFINANCIAL) {
        return nullptr;
    }
    std::string text;
    if (type != QD_TRANTYPE_NONE) {
        const char *name = QD_trantype_to_str(lang_of(h), static_cast<int>(type));
        text = name != nullptr ? name : "";
    }
    if (amount != 0) {
        if (!text.empty()) {
            text += ' ';
        }
        char money[32];
        // The amount is in hundredths: 1234 becomes "$12.34" and 5 becomes "$0.05".
        int n =
            std::snprintf(money, sizeof money, "$%llu.%02llu", static_cast<unsigned long long>(amount / 100),
                          static_cast<unsigned long long>(amount % 100));
        if (n > 0 && n <= 20) {
            text += money;
        } else if (text.size() >= 2) {
            text.resize(text.size() - 2);
        }
    }
    return text.empty() ? nullptr : Q_strdup_printf("%s", text.c_str());
}

bool QD_dev_rba_gen_pole_message(QD_t *h) {
    if (!QD_dev_rba_can_pole(h)) {
        return false;
    }
    char *text = QD_dev_rba_gen_type_amount_message(h);
    if (text == nullptr) {
        return false;
    }
    Q_hash_multi_u64_insert_str(h->driver_state, RBA_POLE_TEXT, text);
    Q_hash_multi_u64_insert_uint(h->driver_state, RBA_POLE_VAR, 120);
    Q_free(text);
    return true;
}

bool QD_dev_rba_pole_once_pre(void *d, int *, uint64_t *) {
    auto *h = static_cast<QD_t *>(d);
    uint64_t amount = 0;
    Q_hash_multi_u64_get_uint(h->driver_state, RBA_AMOUNT, &amount);
    bool shown = false;
    Q_hash_multi_u64_get_bool(h->driver_state, RBA_POLE_SHOWN, &shown);
    // With no amount the text cannot have gained anything since the last showing, so it is
    // skipped. With an amount each call builds the message again.
    if (amount == 0 && shown) {
        return false;
    }
    bool show = QD_dev_rba_gen_pole_message(h);
    // Set even when there was nothing to show, so without an amount the attempt is made once.
    Q_hash_multi_u64_insert_bool(h->driver_state, RBA_POLE_SHOWN, true);
    return show;
}

bool QD_dev_rba_format_amount_message(QD_t *h, Q_buf_t *buf) {
    QD_rba_t *d = QD_dev_rba_data(h);
    if (d == nullptr || buf == nullptr) {
        return false;
    }
    uint64_t type = 0, amount = 0;
    Q_hash_multi_u64_get_uint(h->driver_state, RBA_TRANTYPE, &type);
    Q_hash_multi_u64_get_uint(h->driver_state, RBA_AMOUNT, &amount);
    // Checked before anything is appended, so the buffer is unchanged on this failure.
    if (type == QD_TRANTYPE_NONE) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return false;
    }
    Q_buf_add_str(buf, "13.");
    bool credit = runs_as_refund(type);
    // The sign goes in ahead of the digits, and only for firmware up to 219999 in a dialect that
    // wants it: a refund of 500 is then sent as "13.-500", otherwise as "13.500".
    if (credit && QD_dev_rba_dialect(h)->credit_minus && d->fw <= 219999) {
        Q_buf_add_byte(buf, '-');
    }
    // A zero amount of a money-moving type is sent as 123: the terminal
    // refuses 0 for these, and the figure is only shown, never charged.
    bool money_type = type == QD_TRANTYPE_PURCHASE || type == QD_TRANTYPE_REFUND ||
                      (type >= QD_TRANTYPE_ACTIVATION && type <= QD_TRANTYPE_OPEN_TAB);
    if (amount == 0 && money_type) {
        Q_buf_add_str(buf, "123");
    } else {
        // At least three digits are sent, so 5 becomes "005" while 1234 stays as it is.
        Q_buf_add_fmt(buf, "%03llu", static_cast<unsigned long long>(amount));
    }
    return true;
}

} // extern "C"
