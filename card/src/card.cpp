// The card object: construction from a request, track data or a keyed
// account, the card type and the other determinations, accessors.
#include "binranges_impl.h"
#include "card_impl.h"
#include "guard.h"
#include "text_util.h"

#include <corlane/clock.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

using panvy::guarded;
using panvy::set_err;

// Builds a card from a request, track data or a keyed account and derives its type, flags and
// receipt values. Both construction paths fill a fresh object through a parser, check the account,
// determine the type, check the expiry and then run the shared closing steps; the caller receives
// the object only at the end. The steps communicate through feature bits and fields on the card,
// so their order matters: the expiry check reads the card type, and the refusals read the expired
// bit. The C functions wrap construction in guarded, and the text accessors lend out pointers into
// the card.
QC_card::QC_card() : rcpt(Q_hash_dict_create(16, 75, 0)) {
    // A null dictionary becomes an exception here, so a constructed card starts with a receipt
    // dictionary.
    if (!rcpt) {
        throw std::bad_alloc();
    }
}

// Also wipes the expiry, holder name and AID, which clear_sensitive leaves in place.
QC_card::~QC_card() {
    clear_sensitive();
    panvy::wipe(expdate);
    panvy::wipe(expdate_track1);
    panvy::wipe(cardholdername);
    panvy::wipe(emv_aid);
}

// Can run on a card that stays in use: the type, feature bits, expiry, holder name and AID are
// kept. Pointers obtained earlier for the wiped fields must not be used afterwards.
void QC_card::clear_sensitive() {
    panvy::wipe(account);
    panvy::wipe(account_track1);
    panvy::wipe(track1);
    panvy::wipe(track2);
    panvy::wipe(svccode);
    panvy::wipe(svccode_track1);
}

namespace panvy {

namespace {

// Compared with the whole service code, and only when the tables support Interac and track 2 is
// present.
constexpr std::string_view kInteracServiceCodes[] = {"120", "220", "798", "799"};

bool masked(const QC_card &c) {
    return (c.features & QC_FEATURE_MASKED) != 0;
}
// True when at least one bit of f is set, not when all are. To require two features, call it
// twice, as check_mismatch does.
bool has(const QC_card &c, uint32_t f) {
    return (c.features & f) != 0;
}

// Swiped: track data that did not come from the chip or the keyboard.
bool swiped(const QC_card &c) {
    // A contactless read can still count as swiped, so callers that need a contact swipe test that
    // bit as well.
    return has(c, QC_FEATURE_TRACK1 | QC_FEATURE_TRACK2) && !has(c, QC_FEATURE_ICC) &&
           !has(c, QC_FEATURE_KEYED);
}

// Reduces the request to what the later steps need, so determine_type and set_refusals can work
// from the card alone. A pin value of "pinless" sets both pin and pinless.
TypeInputs inputs_of(const Req &r) {
    TypeInputs in;
    in.action = std::string(r.get("action"));
    in.dob_and_ssn = r.has("dob") && r.has("ssn");
    in.abaroute = r.has("abaroute");
    in.startdate = r.has("startdate");
    in.issuenum = r.has("issuenum");
    in.pin = r.has("pin");
    in.ksn = r.has("ksn");
    in.pinless = r.get("pin") == "pinless";
    return in;
}

// Encrypted and masked accounts are left out because their digits are not the real number. A
// failed check sets a bit and does not stop construction.
void check_mod10(QC_card &c) {
    if (c.account.empty() || has(c, QC_FEATURE_ENCRYPTED | QC_FEATURE_MASKED)) {
        return;
    }
    if (!luhn_valid(c.account)) {
        c.features |= QC_FEATURE_MOD10_FAILED;
    }
}

// Needs both tracks, as it holds the card's main values against the copies from track 1. An absent
// value is not treated as a mismatch, except that a track 1 account is compared even if the main
// account is empty.
void check_mismatch(QC_card &c) {
    if (!has(c, QC_FEATURE_TRACK1) || !has(c, QC_FEATURE_TRACK2)) {
        return;
    }
    if (!c.account_track1.empty() && c.account_track1 != c.account) {
        c.features |= QC_FEATURE_ACCOUNT_MISMATCH;
    }
    if (!c.expdate_track1.empty() && !c.expdate.empty() && c.expdate_track1 != c.expdate) {
        c.features |= QC_FEATURE_EXPDATE_MISMATCH;
    }
}

// Expiry against the current month of corlane's clock.  With strict, an
// expiry that is not MMYY fails for a card of a known type other than GIFT;
// otherwise it is dropped.
int check_expiry(QC_card &c, bool strict, std::string &err) {
    if (c.expdate.empty()) {
        return QC_OK;
    }
    const std::string &e = c.expdate;
    // Anything but four digits gives month 0 and so shares the path of an impossible month such as
    // 13.
    int month = e.size() == 4 && all_digits(e) ? (e[0] - '0') * 10 + (e[1] - '0') : 0;
    if (month < 1 || month > 12) {
        if (strict && c.cardtype != 0 && c.cardtype != QC_CARDTYPE_GIFT) {
            err = "Expdate invalid format";
            return QC_ERR_EXPDATE;
        }
        wipe(c.expdate);
        wipe(c.expdate_track1);
        return QC_OK;
    }
    // Two-digit years all fall in 2000 to 2099.
    int year = 2000 + (e[2] - '0') * 10 + (e[3] - '0');
    time_t now = static_cast<time_t>(Q_time());
    struct tm tm {};
    localtime_r(&now, &tm);
    // Both sides count months, so a card stays good through its expiry month. For 0925 the left
    // side is 2025 * 12 + 9 = 24309; September 2025 gives the same number and passes, October
    // gives 24310 and sets the bit. tm_mon starts at 0, hence the + 1.
    if (year * 12 + month < (tm.tm_year + 1900) * 12 + tm.tm_mon + 1) {
        c.features |= QC_FEATURE_EXPIRED;
    }
    return QC_OK;
}

void set_language(QC_card &c, const Req &r) {
    std::string_view lang = r.get("language");
    // Matches by prefix, so "en-US" becomes "en". A recognised request language replaces one
    // already on the card.
    for (const char *l : {"en", "es", "fr"}) {
        if (istarts_with(lang, l)) {
            c.language = l;
            return;
        }
    }
    // Without another source, an Interac card's last track 2 character decides: '2' means French,
    // anything else English. The emptiness test also keeps back() valid.
    if (c.language.empty() && c.cardtype == QC_CARDTYPE_INTERAC && !c.track2.empty()) {
        c.language = c.track2.back() == '2' ? "fr" : "en";
    }
}

void set_chip_card(QC_card &c) {
    if ((c.cardtype & 0x679ffu) == 0) {
        return;
    }
    // An AID is enough by itself. Otherwise a contact swipe counts when its service code starts
    // with 2 or 6, the digits that announce a chip.
    if (!c.emv_aid.empty() || (swiped(c) && !has(c, QC_FEATURE_CONTACTLESS) && !c.svccode.empty() &&
                               (c.svccode[0] == '2' || c.svccode[0] == '6'))) {
        c.features |= QC_FEATURE_CHIP;
    }
}

void set_fallback(QC_card &c, const QC_binranges_t *t, const Req &r) {
    if (r.has("emv_fallback")) {
        c.features |= QC_FEATURE_EMV_FALLBACK;
    }
    // Reads the chip bit, so set_chip_card must have run. The permission matters only for a chip
    // card that was not read through its chip.
    if (has(c, QC_FEATURE_CHIP) && !has(c, QC_FEATURE_ICC) &&
        QC_binranges_cardtype_fallback_allowed(t, c.cardtype)) {
        c.features |= QC_FEATURE_FALLBACK_ALLOWED;
    }
}

// Reasons that do not come from the TVR are always added, whatever the TVR
// already said: a card must not be stored offline just because one of its
// TVR reasons is one the merchant allows.
void set_refusals(QC_card &c) {
    if (c.inputs.pin) {
        c.add_refusal(QC_STORE_RESULT_ONLINEPIN, true);
    }
    if (has(c, QC_FEATURE_CONTACTLESS)) {
        c.add_refusal(QC_STORE_RESULT_CONTACTLESS);
    }
    if (has(c, QC_FEATURE_EMV_FALLBACK)) {
        c.add_refusal(QC_STORE_RESULT_FALLBACK);
    }
    // A second service code digit of 2 calls for online authorisation by the issuer. The size test
    // guards the index.
    if (c.svccode.size() >= 2 && c.svccode[1] == '2') {
        c.add_refusal(QC_STORE_RESULT_SERVICE_2);
    }
    // Depends on check_expiry having run before finish.
    if (has(c, QC_FEATURE_EXPIRED)) {
        c.add_refusal(QC_STORE_RESULT_EXPIRED);
    }
}

// Chip outranks keyed, and keyed outranks the swipe letters. In the last group fallback is tested
// before contactless, so a read with both bits gives "F".
void set_entry_mode(QC_card &c) {
    const bool cl = has(c, QC_FEATURE_CONTACTLESS);
    const bool fb = has(c, QC_FEATURE_EMV_FALLBACK);
    const char *mode;
    if (has(c, QC_FEATURE_ICC)) {
        mode = cl ? "T" : "C";
    } else if (has(c, QC_FEATURE_KEYED)) {
        mode = fb ? "G" : "M";
    } else {
        mode = fb ? "F" : cl ? "R" : "S";
    }
    c.set_rcpt("rcpt_entry_mode", mode);
}

void set_account_type(QC_card &c, const Req &r) {
    if (c.cardtype != QC_CARDTYPE_INTERAC) {
        return;
    }
    std::string_view at = r.get("accounttype");
    // Contactless settles the account type whatever the request asked for. With no recognised word
    // the type and the receipt entry are left untouched.
    if (has(c, QC_FEATURE_CONTACTLESS)) {
        c.account_type = QC_ACCOUNT_FLASH;
        c.set_rcpt("rcpt_acct_type", "flash");
    } else if (iequals(at, "checking") || iequals(at, "chequing")) {
        c.account_type = QC_ACCOUNT_CHEQUING;
        c.set_rcpt("rcpt_acct_type", "chequing");
    } else if (iequals(at, "savings")) {
        c.account_type = QC_ACCOUNT_SAVINGS;
        c.set_rcpt("rcpt_acct_type", "savings");
    }
}

// Magnetic-stripe contactless reads carry some chip tags in "icc_nonemv".
void set_msd(QC_card &c, const Req &r) {
    if (!has(c, QC_FEATURE_CONTACTLESS) || has(c, QC_FEATURE_ICC) || !r.has("icc_nonemv")) {
        return;
    }
    if (c.cardtype != QC_CARDTYPE_DISC && c.cardtype != QC_CARDTYPE_AMEX) {
        return;
    }
    TagMap tags;
    std::string msg;
    // Unreadable tags are ignored along with their message; the card is still built, just without
    // these extras.
    if (!parse_chip_tlv(r.get("icc_nonemv"), tags, msg)) {
        return;
    }
    if (c.cardtype == QC_CARDTYPE_DISC) {
        std::string aid = aid_of(tags);
        if (!aid.empty()) {
            // By now the type and the chip bit are settled, so this AID affects neither during
            // construction.
            c.emv_aid = aid;
            c.set_rcpt("rcpt_emv_aid", aid);
        }
    } else if (std::string ff = form_factor(c.cardtype, tags); !ff.empty()) {
        c.set_rcpt("rcpt_emv_form_factor", ff);
    }
}

// The steps after the card type that every constructor runs.
void finish(QC_card &c, const QC_binranges_t *t, const Req &r, const TagMap &chip) {
    // The order matters: set_fallback reads the chip bit from set_chip_card, and set_msd comes
    // after both because an AID it stores could otherwise mark a stripe read as a chip card.
    set_language(c, r);
    set_chip_card(c);
    set_fallback(c, t, r);
    set_refusals(c);
    set_entry_mode(c);
    set_account_type(c, r);
    set_msd(c, r);
    if (has(c, QC_FEATURE_ICC) && has(c, QC_FEATURE_CONTACTLESS)) {
        if (std::string ff = form_factor(c.cardtype, chip); !ff.empty()) {
            c.set_rcpt("rcpt_emv_form_factor", ff);
        }
    }
}

// Only reports the error. The card stays with the caller's unique_ptr, whose destructor wipes and
// frees it on return, and *out remains null.
int fail(std::unique_ptr<QC_card> &, int rc, const std::string &msg, char *err, size_t errlen) {
    set_err(err, errlen, msg);
    return rc;
}

} // namespace

// Settles common debit first, then tries the types that the request or track data reveal, and asks
// the tables only if none fits. It reads the account, tracks, AID, feature bits and inputs, so
// these must be filled beforehand.
void determine_type(QC_card &c, const QC_binranges_t *t) {
    const TypeInputs &in = c.inputs;
    const bool us_common = is_us_common_debit_aid(c.emv_aid);
    bool common = false;
    // During construction the chip bit can only come from the parser here, because set_chip_card
    // runs later.
    if (has(c, QC_FEATURE_CHIP) && us_common && c.cvm == QC_CVM_ONLINEPIN && !c.bypass) {
        common = true;
    } else if (swiped(c) && !has(c, QC_FEATURE_CONTACTLESS) && ((in.pin && in.ksn) || in.pinless)) {
        common = true;
    } else if (us_common && QC_binranges_commondebit_always_debit(t, c.emv_aid.c_str()) != 0) {
        // The tables can declare a common debit AID to be debit always, even when no PIN was used.
        common = true;
    }
    c.common_debit = common;

    uint32_t type = 0;
    // With an AID present these guesses are skipped and the tables decide. The first match wins,
    // so an action starting with "ebt" gives EBT even when an account is present.
    if (c.emv_aid.empty()) {
        if (istarts_with(in.action, "ebt")) {
            type = QC_CARDTYPE_EBT;
        } else if (c.account.empty() && in.dob_and_ssn) {
            type = QC_CARDTYPE_BML;
        } else if (istarts_with(in.action, "check") || in.abaroute) {
            type = QC_CARDTYPE_CHECK;
        } else if (QC_binranges_supports_interac(t) && !c.track2.empty() &&
                   std::find(std::begin(kInteracServiceCodes), std::end(kInteracServiceCodes), c.svccode) !=
                       std::end(kInteracServiceCodes)) {
            // A start date does not make a common debit card a SWITCH card, but an issue number
            // does.
            type = QC_CARDTYPE_INTERAC;
        } else if ((in.startdate && !common) || in.issuenum) {
            type = QC_CARDTYPE_SWITCH;
        }
    }
    c.pclevel = 0;
    if (type == 0) {
        Q_hash_dict_t *data = nullptr;
        type = QC_binranges_cardtype(t, c.account.c_str(), masked(c),
                                     c.emv_aid.empty() ? nullptr : c.emv_aid.c_str(), &data);
        // The card holds its own duplicate, so its meta data does not depend on the dictionary the
        // lookup handed back.
        c.meta.reset(data == nullptr ? nullptr : Q_hash_dict_duplicate(data));
        // Visa and MC map to their debit types; every other result, including 0 for an unknown
        // card, becomes OTHERDEBIT.
        if (common) {
            type = type == QC_CARDTYPE_VISA ? QC_CARDTYPE_VISADEBIT
                   : type == QC_CARDTYPE_MC ? QC_CARDTYPE_MCDEBIT
                                            : QC_CARDTYPE_OTHERDEBIT;
        } else if (type != 0 && (type & ~QC_CARDTYPE_ALLCREDIT) == 0) {
            // Reached only if the type came from the tables and all its bits lie within ALLCREDIT;
            // in other cases the level stays 0.
            c.pclevel = QC_binranges_pclevel(t, c.account.c_str(), masked(c));
        }
    }
    c.cardtype = type;
}

// Full construction; see card.h for the order of the steps.
int create_card(QC_card_t **out, const QC_binranges_t *t, const Q_hash_dict_t *request, char *err,
                size_t errlen) {
    if (out == nullptr || request == nullptr) {
        set_err(err, errlen, "Invalid use");
        return QC_ERR_INVALID_USE;
    }
    *out = nullptr;
    auto c = std::make_unique<QC_card>();
    Req r{request};
    std::string msg;
    TagMap chip;
    // Set before parsing, so the parsers already see the contactless bit.
    if (is_true_word(r.get("rfid"))) {
        c->features |= QC_FEATURE_CONTACTLESS;
    }
    int rc;
    // The first source present wins: a request with both icc and trackdata is handled as icc.
    if (r.has("icc")) {
        rc = parse_chip(*c, t, r, chip, msg);
    } else if (r.has("trackdata")) {
        rc = parse_tracks(*c, r.get("trackdata"), false, msg);
    } else if (r.has("e_trackdata")) {
        rc = parse_encrypted_tracks(*c, r.get("e_trackdata"), msg);
    } else if (r.has("account") || r.has("e_account") || r.has("e_datafield")) {
        rc = parse_keyed(*c, r, msg);
    } else {
        rc = QC_ERR_NO_ACCOUNT;
        msg = "No account data";
    }
    if (rc != QC_OK) {
        return fail(c, rc, msg, err, errlen);
    }
    check_mod10(*c);
    check_mismatch(*c);
    // The request's expiry fills a gap or replaces one from encrypted or masked data; otherwise
    // the card's own value stands. This follows check_mismatch, so the tracks were compared with
    // their own values.
    if ((c->expdate.empty() || has(*c, QC_FEATURE_ENCRYPTED | QC_FEATURE_MASKED)) && r.has("expdate")) {
        std::string exp;
        if (!normalise_expiry(r.get("expdate"), exp)) {
            return fail(c, QC_ERR_EXPDATE, "Invalid expiration date (use MMYY)", err, errlen);
        }
        if (!exp.empty()) {
            c->expdate = exp;
        }
    }
    c->inputs = inputs_of(r);
    determine_type(*c, t);
    // Has to follow determine_type, because a badly formed expiry is an error only for certain
    // card types.
    if (rc = check_expiry(*c, true, msg); rc != QC_OK) {
        return fail(c, rc, msg, err, errlen);
    }
    finish(*c, t, r, chip);
    set_err(err, errlen, "");
    *out = c.release();
    return QC_OK;
}

// Construction from track data or a keyed account without a request.
int create_plain(QC_card_t **out, const QC_binranges_t *t, const char *text, bool is_masked, bool keyed,
                 char *err, size_t errlen) {
    if (out == nullptr || text == nullptr || *text == '\0') {
        set_err(err, errlen, "Invalid use");
        return QC_ERR_INVALID_USE;
    }
    *out = nullptr;
    auto c = std::make_unique<QC_card>();
    if (is_masked) {
        c->features |= QC_FEATURE_MASKED;
    }
    std::string msg;
    int rc;
    if (keyed) {
        c->features |= QC_FEATURE_KEYED;
        std::string acct;
        // Drops spaces only, so "4000 0012" becomes "40000012"; other characters are left for
        // check_keyed_account to judge.
        for (const char *p = text; *p != '\0'; ++p) {
            if (*p != ' ') {
                acct.push_back(*p);
            }
        }
        rc = check_keyed_account(acct, is_masked, msg);
        if (rc == QC_OK) {
            c->account = std::move(acct);
        } else {
            // The rejected number lives in a local string that the card's destructor does not
            // cover.
            wipe(acct);
        }
    } else {
        rc = parse_tracks(*c, text, is_masked, msg);
    }
    if (rc != QC_OK) {
        return fail(c, rc, msg, err, errlen);
    }
    determine_type(*c, t);
    check_mod10(*c);
    check_mismatch(*c);
    // The result can be ignored: without strict, a malformed expiry is dropped and the function
    // returns QC_OK.
    check_expiry(*c, false, msg);
    Req none;
    finish(*c, t, none, TagMap());
    set_err(err, errlen, "");
    *out = c.release();
    return QC_OK;
}

} // namespace panvy

namespace {

// A null card and an empty field look the same to the caller. The pointer belongs to the card and
// ends with it, or when the field is changed or wiped.
const char *text_or_null(const QC_card_t *c, std::string QC_card::*field) {
    return c == nullptr || (c->*field).empty() ? nullptr : (c->*field).c_str();
}

} // namespace

extern "C" {

QC_API int QC_card_create(QC_card_t **out, const QC_binranges_t *tables, const Q_hash_dict_t *request,
                          const void *tz, char *err, size_t errlen) {
    (void)tz;
    // Cleared outside guarded, so the caller sees null even if construction throws.
    if (out != nullptr) {
        *out = nullptr;
    }
    return guarded(QC_ERR_INVALID_USE, [&] { return panvy::create_card(out, tables, request, err, errlen); });
}

QC_API int QC_card_create_trackdata(QC_card_t **out, const QC_binranges_t *tables, const char *trackdata,
                                    bool masked, char *err, size_t errlen) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return guarded(QC_ERR_INVALID_USE,
                   [&] { return panvy::create_plain(out, tables, trackdata, masked, false, err, errlen); });
}

QC_API int QC_card_create_account(QC_card_t **out, const QC_binranges_t *tables, const char *account,
                                  bool masked, char *err, size_t errlen) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return guarded(QC_ERR_INVALID_USE,
                   [&] { return panvy::create_plain(out, tables, account, masked, true, err, errlen); });
}

// Null is accepted, as delete ignores it; the destructor wipes the fields.
QC_API void QC_card_destroy(QC_card_t *card) {
    delete card;
}

QC_API void QC_card_clear_sensitive(QC_card_t *card) {
    if (card != nullptr) {
        card->clear_sensitive();
    }
}

QC_API const char *QC_card_account(const QC_card_t *c) {
    return text_or_null(c, &QC_card::account);
}
QC_API const char *QC_card_account_track1(const QC_card_t *c) {
    return text_or_null(c, &QC_card::account_track1);
}
QC_API const char *QC_card_track1(const QC_card_t *c) {
    return text_or_null(c, &QC_card::track1);
}
QC_API const char *QC_card_track2(const QC_card_t *c) {
    return text_or_null(c, &QC_card::track2);
}
QC_API const char *QC_card_svccode(const QC_card_t *c) {
    return text_or_null(c, &QC_card::svccode);
}
QC_API const char *QC_card_svccode_track1(const QC_card_t *c) {
    return text_or_null(c, &QC_card::svccode_track1);
}
QC_API const char *QC_card_expdate(const QC_card_t *c) {
    return text_or_null(c, &QC_card::expdate);
}
QC_API const char *QC_card_expdate_track1(const QC_card_t *c) {
    return text_or_null(c, &QC_card::expdate_track1);
}
QC_API const char *QC_card_cardholdername(const QC_card_t *c) {
    return text_or_null(c, &QC_card::cardholdername);
}
QC_API const char *QC_card_language(const QC_card_t *c) {
    return text_or_null(c, &QC_card::language);
}
QC_API const char *QC_card_parse_warnings(const QC_card_t *c) {
    return text_or_null(c, &QC_card::parse_warnings);
}
QC_API const char *QC_card_emv_aid(const QC_card_t *c) {
    return text_or_null(c, &QC_card::emv_aid);
}

QC_API uint32_t QC_card_features(const QC_card_t *c) {
    return c == nullptr ? 0 : c->features;
}
QC_API uint32_t QC_card_cardtype(const QC_card_t *c) {
    return c == nullptr ? 0 : c->cardtype;
}
QC_API uint32_t QC_card_pclevel(const QC_card_t *c) {
    return c == nullptr ? 0 : c->pclevel;
}
QC_API uint32_t QC_card_account_type(const QC_card_t *c) {
    return c == nullptr ? 0 : c->account_type;
}
QC_API uint32_t QC_card_emv_cvm(const QC_card_t *c) {
    return c == nullptr ? 0 : c->cvm;
}
QC_API uint32_t QC_card_emv_cryptogram_type(const QC_card_t *c) {
    return c == nullptr ? 0 : c->cryptogram_type;
}
// A null card gives 1, unlike the accessors above that give 0, because this value reports refusals
// and 0 would read as none.
QC_API uint32_t QC_card_can_standin(const QC_card_t *c) {
    return c == nullptr ? 1 : c->standin_refusal;
}
QC_API uint32_t QC_card_can_tab(const QC_card_t *c) {
    return c == nullptr ? 1 : c->tab_refusal;
}
// The dictionary stays owned by the card; the caller must not destroy it.
QC_API Q_hash_dict_t *QC_card_rcpt(const QC_card_t *c) {
    return c == nullptr ? nullptr : c->rcpt.get();
}
// Null when the type was settled without the tables or the lookup supplied no data.
QC_API Q_hash_dict_t *QC_card_meta(const QC_card_t *c) {
    return c == nullptr ? nullptr : c->meta.get();
}

// Returns a new string for the caller. A 16-digit account with keep_first 6 and keep_last 4 has
// positions 6 to 11 overwritten.
QC_API char *QC_card_account_masked(const char *account, char fill, size_t keep_first, size_t keep_last) {
    return guarded<char *>(nullptr, [&]() -> char * {
        if (account == nullptr || *account == '\0') {
            return nullptr;
        }
        std::string s(account);
        const size_t len = s.size();
        if (keep_first >= len || keep_last >= len || keep_first + keep_last >= len) {
            // Nothing would be masked: keep the last four at most, and always
            // mask at least one character.
            keep_first = 0;
            // Five characters keep the last four, four keep three, and a single one keeps none.
            keep_last = len > 4 ? 4 : len - 1;
        }
        if (fill == '\0') {
            fill = 'X';
        }
        for (size_t i = keep_first; i < len - keep_last; ++i) {
            s[i] = fill;
        }
        char *r = panvy::dup_for_caller(s);
        // The local copy still holds the digits that were kept.
        panvy::wipe(s);
        return r;
    });
}

// Points into the caller's own string, so nothing is to be freed; four characters or fewer come
// back whole.
QC_API const char *QC_card_account_last4(const char *account) {
    if (account == nullptr) {
        return nullptr;
    }
    size_t len = std::strlen(account);
    return len <= 4 ? account : account + len - 4;
}

// Looks at the AID alone. A pinless swipe can be marked common debit by determine_type and still
// give false here.
QC_API bool QC_card_is_common_debit(const QC_card_t *card) {
    return card != nullptr && panvy::is_us_common_debit_aid(card->emv_aid);
}

} // extern "C"
