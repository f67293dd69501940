// Shared service routines: vocabularies, flags, languages, transaction rules,
// chip-data merging, dictionary serialisation, random numbers, TLS settings.
#include "core/shared.h"

#include "core/logging.h"
#include "core/util.h"

#include <corlane/clock.h>
#include <corlane/rand.h>
#include <corlane/text.h>
#include <corlane/tls.h>

#include <panvy/card.h>
#include <telvar/tlv.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ordanel::util::empty_text;
using ordanel::util::seterr;

// Splits on any of seps; blanks around parts are dropped, empty parts skipped.
std::vector<std::string> split_words(const char *text, const char *seps) {
    std::vector<std::string> out;
    if (text == nullptr) {
        return out;
    }
    std::string cur;
    // Ends the current part: it is trimmed and kept only if something other than blanks remains,
    // and cur is cleared either way. With "|" as separator, " key | |cvv" gives "key" and "cvv".
    auto flush = [&]() {
        size_t b = cur.find_first_not_of(" \t\r\n");
        size_t e = cur.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) {
            out.push_back(cur.substr(b, e - b + 1));
        }
        cur.clear();
    };
    for (const char *p = text; *p != '\0'; p++) {
        if (std::strchr(seps, *p) != nullptr) {
            flush();
        } else {
            cur.push_back(*p);
        }
    }
    // The last word has no separator after it, so without this flush it would be lost.
    flush();
    return out;
}

// Guards setting_fn and setting_arg together, so a reader never pairs a new function with an old
// argument.
std::mutex setting_mutex;
o_setting_source_fn setting_fn = nullptr;
void *setting_arg = nullptr;

std::mutex display_mutex;
o_display_text_fn display_fn = nullptr;

// The index is the error code, so the order is fixed and new words go at the end. The NULL at 31
// keeps the later codes in place: 30 is ACTION_NOT_SUPPORTED and 32 is FAILURE, the same word as
// 0.
const char *const errcode_words[] = {
    "FAILURE",
    "SUCCESS",
    "MISSING_PARAM",
    "INVALID_PARAM",
    "PENDING_TRAN",
    "UID_NOT_FOUND",
    "NONFINANCIAL",
    "INVALID_USE",
    "INTERNAL_ERROR",
    "PERMISSION_ERROR",
    "QUORVAN_ERROR",
    "QUORVAN_AUTH_ERROR",
    "QUORVAN_PROC_ERROR",
    "QUORVAN_DATA_MISMATCH",
    "QUORVAN_CONNFAIL",
    "QUORVAN_TIMEOUT",
    "DEVICE_INUSE",
    "DEVICE_ERROR",
    "BAD_READ",
    "MAC_FAILURE",
    "CARD_OR_APP_BLOCKED",
    "EMV_CARD_DENY",
    "EMV_CARD_REMOVED",
    "CARD_NOT_SUPPORTED",
    "DEVICE_NOT_LOADED",
    "FALLBACK_NOTALLOWED",
    "CANCELED",
    "TIMEOUT",
    "TRY_AGAIN",
    "NO_PAPER",
    "ACTION_NOT_SUPPORTED",
    nullptr,
    "FAILURE",
    "DBFAILURE",
    "INI_CANNOT_FIND",
    "INI_CANNOT_READ",
    "INI_CANNOT_WRITE",
    "INI_CANNOT_PARSE",
    "INI_INVALID_PARAM",
};

// Indexed by status number. Entries 2 to 8 are the card-entry statuses that
// o_status_card_from_interfaces answers and o_status_card_status_msg_id turns into message ids, so
// moving one means changing all three.
const char *const status_words[] = {
    "WORKING",    "CARD",        "CARD_IST",     "CARD_IT",    "CARD_IS",       "CARD_ST",     "CARD_I",
    "CARD_S",     "CARD_T",      "EMVFLOW",      "KEYED",      "PIN",           "CARDCLASS",   "TIP",
    "CASHBACK",   "SIGNATURE",   "EMVCOMPLETE",  "CONFIRM",    "CONFIRMAMOUNT", "CONFIRMFOOD", "CONFIRMRETRY",
    "INPUT",      "QUORVAN",     "DB",           "REMOVECARD", "REVERSAL",      "DEVICELOAD",  "DEVICEPRINT",
    "DEVICEOPEN", "DEVICECLOSE", "DEVICEREBOOT", "CANCEL",
};

// Reason numbers start at 1. The NULL holds index 0, so that a reason can be used as the index
// without an offset.
const char *const reject_words[] = {
    nullptr,
    "BAD_SWIPE",
    "BAD_TAP",
    "BAD_TAP_2PCARD",
    "BAD_INSERT",
    "CHIP_CARD_SWIPED",
    "OVER_TRAN_LIMIT_TAP",
    "RETRY",
    "UNSUPPORTED_CARD",
};

// No row may have code 0, because o_parse_flags takes 0 as "unknown word". No row uses 0x2 either,
// which keeps O_FLAG_NONE_GIVEN distinct from whatever real words produce. The NULL name ends the
// search.
const o_code_map_t flag_map[] = {
    {"deviceonly", O_FLAG_DEVICEONLY},
    {"guionly", O_FLAG_GUIONLY},
    {"key", O_FLAG_KEY},
    {"avs", O_FLAG_AVS},
    {"cvv", O_FLAG_CVV},
    {"noexpdate", O_FLAG_NOEXPDATE},
    {"giftpin", O_FLAG_GIFTPIN},
    {"notip", O_FLAG_NOTIP},
    {"nocashback", O_FLAG_NOCASHBACK},
    {"noconfirm", O_FLAG_NOCONFIRM},
    {"nosignature", O_FLAG_NOSIGNATURE},
    {"delayresponse", O_FLAG_DELAYRESPONSE},
    {"cardmeta", O_FLAG_CARDMETA},
    {"nostandin", O_FLAG_NOSTANDIN},
    {"persistdevice", O_FLAG_PERSISTDEVICE},
    {"externalselect", O_FLAG_EXTERNALSELECT},
    {"denylistqueue", O_FLAG_DENYLISTQUEUE},
    {nullptr, 0},
};

const o_code_map_t cardclass_map[] = {
    {"CREDIT", O_CLASS_CREDIT},
    {"DEBIT", O_CLASS_DEBIT},
    {"EBTFS", O_CLASS_EBT_FOOD},
    {"EBTCB", O_CLASS_EBT_CASH},
    {"GIFT", O_CLASS_GIFT},
    {"INTERAC", O_CLASS_INTERAC},
    {nullptr, 0},
};

const o_code_map_t inputtype_map[] = {
    {"phonenum", 1}, {"invoicenum", 2}, {"zip", 3},  {"tip", 4},
    {"amount", 5},   {"email", 6},      {"list", 7}, {nullptr, 0},
};

// English has no row: "en" is not found and gives 0, which is O_LANG_EN, just as an unknown
// language does.
const o_code_map_t language_map[] = {
    {"fr", O_LANG_FR}, {"es", O_LANG_ES}, {"de", O_LANG_DE}, {"it", O_LANG_IT}, {nullptr, 0},
};

// "tlsv1" and "tlsv1.0" are two spellings of one protocol bit, so naming both in a setting changes
// nothing.
const o_code_map_t tls_map[] = {
    {"tlsv1", Q_TLS_PROTO_TLS10},   {"tlsv1.0", Q_TLS_PROTO_TLS10}, {"tlsv1.1", Q_TLS_PROTO_TLS11},
    {"tlsv1.2", Q_TLS_PROTO_TLS12}, {"tlsv1.3", Q_TLS_PROTO_TLS13}, {nullptr, 0},
};

// Answers the row rather than its code, so a caller can tell a missing name from a row whose code
// is 0. o_parse_code gives up that difference, while the TLS parser relies on it.
const o_code_map_t *find_row(const char *text, const o_code_map_t *map) {
    if (empty_text(text) || map == nullptr) {
        return nullptr;
    }
    for (const o_code_map_t *row = map; row->name != nullptr; row++) {
        if (Q_str_caseeq(row->name, text)) {
            return row;
        }
    }
    return nullptr;
}

// The actions a caller may cancel while they run.
constexpr uint64_t kPaymentActions =
    O_ACTION_TXNREQUEST | O_ACTION_TXNQUICK | O_ACTION_TXNSTART | O_ACTION_TXNFINISH;
// o_is_cancelable_of refuses an action with a bit outside this set, so a new action code cannot be
// cancelled until it is added here. The type must stay 64 bits wide: O_ACTION_READBARCODE and
// O_ACTION_OPENCASHDRAWER lie above bit 31.
constexpr uint64_t kCancelable =
    O_ACTION_TXNREQUEST | O_ACTION_TXNQUICK | O_ACTION_TXNSTART | O_ACTION_TXNFINISH | O_ACTION_CARDREQUEST |
    O_ACTION_TAB | O_ACTION_PASSTHROUGH | O_ACTION_PASSTHROUGHMAC | O_ACTION_DEVICELOAD |
    O_ACTION_DEVICEINFO | O_ACTION_DEVICECONDITION | O_ACTION_DEVICEUPLOAD | O_ACTION_DEVICEPRINT |
    O_ACTION_DEVICEREBOOT | O_ACTION_DEVICEUNPERSIST | O_ACTION_REQSIGNATURE | O_ACTION_REQCONFIRM |
    O_ACTION_REQINPUT | O_ACTION_READBARCODE | O_ACTION_OPENCASHDRAWER;

const char *yes_no(int v) {
    return v != 0 ? "yes" : "no";
}

} // namespace

extern "C" {

/* ---- seams ---- */

void o_setting_source_set(o_setting_source_fn fn, void *arg) {
    std::lock_guard<std::mutex> lock(setting_mutex);
    setting_fn = fn;
    setting_arg = arg;
}

char *o_setting_get(const char *name) {
    if (empty_text(name)) {
        return nullptr;
    }
    // The pair is copied under the lock and the source is called after the lock is released. A
    // slow source then blocks nobody, and a source may itself call o_setting_get without
    // deadlocking on this non-recursive mutex. A call in progress can still be using arg after the
    // source is replaced, so arg has to outlive such calls.
    o_setting_source_fn fn = nullptr;
    void *arg = nullptr;
    {
        std::lock_guard<std::mutex> lock(setting_mutex);
        fn = setting_fn;
        arg = setting_arg;
    }
    return fn == nullptr ? nullptr : fn(name, arg);
}

void o_display_text_set(o_display_text_fn fn) {
    std::lock_guard<std::mutex> lock(display_mutex);
    display_fn = fn;
}

/* ---- maps ---- */

const char *o_errcode_from_enum(int code) {
    // Code 31 passes this range check and still answers NULL from the table, so callers must
    // expect NULL inside the range too.
    if (code < 0 || code >= static_cast<int>(sizeof errcode_words / sizeof errcode_words[0])) {
        return nullptr;
    }
    return errcode_words[code];
}

const char *o_status_from_enum(int status) {
    if (status < 1 || status >= static_cast<int>(sizeof status_words / sizeof status_words[0])) {
        return status_words[0];
    }
    return status_words[status];
}

int o_status_card_from_interfaces(unsigned bits) {
    // The index is the bit set of interfaces and the value is an index into status_words. Swipe
    // and insert, 1 | 2 = 3, give 4, which is CARD_IS; all three, 7, give 2, which is CARD_IST. No
    // interface at all gives 1, the plain CARD.
    static const int by_bits[8] = {1, 7, 6, 4, 8, 5, 3, 2};
    return bits < 8 ? by_bits[bits] : 1;
}

int o_status_card_status_msg_id(int status) {
    return status >= 2 && status <= 8 ? 132 + status : 128;
}

const char *o_status_card_status_to_str(int status) {
    return o_get_display_message_of(O_LANG_EN, o_status_card_status_msg_id(status));
}

const char *o_cardreject_reason_to_str(int reason) {
    if (reason < 1 || reason >= static_cast<int>(sizeof reject_words / sizeof reject_words[0])) {
        return nullptr;
    }
    return reject_words[reason];
}

const char *o_cardclass_to_str(uint64_t bits) {
    if (bits == 0) {
        return "UNKNOWN";
    }
    // Tested before the real classes, so the untyped bit hides the others: 0x3 gives NULL, not
    // "CREDIT".
    if ((bits & O_CLASS_UNTYPED) != 0) {
        return nullptr;
    }
    if ((bits & O_CLASS_CREDIT) != 0) {
        return "CREDIT";
    }
    // Two classes share this word, so the text does not lead back to both: O_CLASS_OTHERDEBIT
    // becomes "DEBIT", which o_cardclass_from_str reads as O_CLASS_DEBIT.
    if ((bits & (O_CLASS_DEBIT | O_CLASS_OTHERDEBIT)) != 0) {
        return "DEBIT";
    }
    if ((bits & O_CLASS_EBT_FOOD) != 0) {
        return "EBTFS";
    }
    if ((bits & O_CLASS_EBT_CASH) != 0) {
        return "EBTCB";
    }
    if ((bits & O_CLASS_GIFT) != 0) {
        return "GIFT";
    }
    if ((bits & O_CLASS_INTERAC) != 0) {
        return "INTERAC";
    }
    return nullptr;
}

uint64_t o_cardclass_from_str(const char *text) {
    return o_parse_code(text, cardclass_map);
}

const char *o_flowflags_to_str(unsigned bits) {
    // Higher bits are masked off and do not affect the answer: 5 is treated as 1 and gives
    // "SIGCAPTURED".
    switch (bits & 3u) {
    case 1:
        return "SIGCAPTURED";
    case 2:
        return "REVERSED";
    case 3:
        return "SIGCAPTURED|REVERSED";
    default:
        return nullptr;
    }
}

int o_inputtype_from_str(const char *text) {
    return static_cast<int>(o_parse_code(text, inputtype_map));
}

/* ---- languages ---- */

int o_language_from_str(const char *text) {
    return static_cast<int>(o_parse_code(text, language_map));
}

const char *o_lang_to_str(int lang) {
    const char *name = o_parse_code_str(static_cast<uint64_t>(lang), language_map);
    return lang > 0 && name != nullptr ? name : "en";
}

int o_language_for_country(int lang, int country_code) {
    if (lang < O_LANG_EN || lang > O_LANG_IT) {
        return O_LANG_EN;
    }
    // The range check above has already turned unknown numbers into English, so here only Spanish,
    // German and Italian change. A country code of 0 sets no limit.
    if (country_code == 124 && lang != O_LANG_FR) {
        return O_LANG_EN;
    }
    return lang;
}

int o_get_customer_language_of(const o_enc_dict_t *card_data, const Q_hash_dict_t *result,
                               const Q_hash_dict_t *request, int country_code) {
    int lang = O_LANG_EN;
    // The first source that holds a language decides, even when its text is not recognised: an
    // unknown language in the card data gives English and the result is not consulted. The string
    // is this function's own copy and is released once it has been mapped to a number.
    char *card_lang = o_enc_dict_get_direct(card_data, "language");
    if (card_lang != nullptr) {
        lang = o_language_from_str(card_lang);
        Q_free_secret(card_lang, static_cast<size_t>(-1));
    } else if (result != nullptr && Q_hash_dict_has(result, "language")) {
        lang = o_language_from_str(Q_hash_dict_get(result, "language"));
    } else if (request != nullptr) {
        lang = o_language_from_str(Q_hash_dict_get(request, "o_language"));
    }
    return o_language_for_country(lang, country_code);
}

int o_get_merchant_language_of(bool have_merchinfo, const char *merch_lang, int country_code) {
    if (!have_merchinfo) {
        return O_LANG_EN;
    }
    return o_language_for_country(o_language_from_str(merch_lang), country_code);
}

const char *o_get_display_message_of(int lang, int msg_id) {
    o_display_text_fn fn = nullptr;
    {
        // Only the pointer is read under the lock; the lookup runs outside it, as in
        // o_setting_get.
        std::lock_guard<std::mutex> lock(display_mutex);
        fn = display_fn;
    }
    if (fn == nullptr) {
        return nullptr;
    }
    return fn(lang >= O_LANG_FR && lang <= O_LANG_IT ? lang : O_LANG_EN, msg_id);
}

/* ---- flags and code maps ---- */

uint32_t o_flag_from_str(const char *text) {
    return static_cast<uint32_t>(o_parse_code(text, flag_map));
}

uint32_t o_parse_flags(const char *text, char *err, size_t errlen) {
    const std::vector<std::string> words = split_words(text, "|");
    // Nothing given is answered as 0x2 and not 0, because 0 is how this function reports an
    // unknown word. Text such as " | " also ends up here.
    if (words.empty()) {
        return O_FLAG_NONE_GIVEN;
    }
    uint32_t flags = 0;
    for (const std::string &w : words) {
        uint32_t v = o_flag_from_str(w.c_str());
        // One unknown word discards the flags gathered so far, so a misspelt request is refused as
        // a whole and not half applied. "key|cvv" gives 0x10 | 0x40 = 0x50, while "key|foo" gives
        // 0 and an error naming foo.
        if (v == 0) {
            seterr(err, errlen, "unrecognized flag: %s", w.c_str());
            return 0;
        }
        flags |= v;
    }
    return flags;
}

bool o_delayed_response_of(uint32_t flags) {
    return (flags & O_FLAG_DELAYRESPONSE) != 0;
}

uint64_t o_parse_code(const char *text, const o_code_map_t *map) {
    // A result of 0 can mean an unknown name or a row with code 0. Maps read through this function
    // should keep 0 for "none".
    const o_code_map_t *row = find_row(text, map);
    return row == nullptr ? 0 : row->code;
}

const char *o_parse_code_str(uint64_t code, const o_code_map_t *map) {
    if (map == nullptr) {
        return nullptr;
    }
    // With several rows of the same code the first one wins, so the preferred spelling belongs
    // first in a map.
    for (const o_code_map_t *row = map; row->name != nullptr; row++) {
        if (row->code == code) {
            return row->name;
        }
    }
    return nullptr;
}

uint64_t o_parse_generic_flags(const char *text, const o_code_map_t *map) {
    uint64_t out = 0;
    for (const std::string &w : split_words(text, "|")) {
        // An unknown name adds 0 and is passed over without an error, unlike in o_parse_flags.
        out |= o_parse_code(w.c_str(), map);
    }
    return out;
}

/* ---- transaction rules ---- */

bool o_is_cancelable_of(uint64_t action, bool canceled, bool sm_finished, bool have_merchinfo) {
    if (canceled || sm_finished) {
        return false;
    }
    // Applies when any payment bit is set. The final test then needs exactly one bit: action &
    // (action - 1) clears the lowest bit, so 0x3 leaves 0x2 and is refused. Zero would pass both
    // mask tests and is therefore excluded by name.
    if ((action & kPaymentActions) != 0 && !have_merchinfo) {
        return false;
    }
    // One action code names exactly one action.
    return action != 0 && (action & ~kCancelable) == 0 && (action & (action - 1)) == 0;
}

int o_industry_to_rcpt_industry_of(bool have_merchinfo, int industry) {
    if (!have_merchinfo) {
        return 0;
    }
    switch (industry) {
    case 1:
    case 2:
    case 4:
    case 16:
    case 32:
    case 64:
    case 128:
        return industry;
    // The one code that is translated; the codes listed above it pass through unchanged.
    case 8:
        return 1;
    default:
        return 0;
    }
}

uint64_t o_standin_allow_mask(const o_standin_tab_in_t *in) {
    if (in == nullptr) {
        return 0;
    }
    const uint64_t id = in->txn_id;
    uint64_t mask = 0;
    // The emvpin and oda flags count only for a chip read. A card read another way can gain bits
    // only from the debit rule in the else branch and from the country rule below.
    if (in->chip_read) {
        if (in->emvpin_allowed != 0) {
            mask = O_STORE_ONLINEPIN;
            o_logging_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                          "Adding to Standin allow mask: QC_STORE_RESULT_ONLINEPIN");
        }
        if (in->oda_none_allowed != 0) {
            mask |= O_STORE_ODA_NOTPERFORMED;
            o_logging_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                          "Adding to Standin allow mask: QC_STORE_RESULT_ODA_NOTPERFORMED");
        }
        if (in->debit && in->debit_allowed != 0) {
            mask = 94;
            o_logging_log(
                O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                "Adding to Standin allow mask: QC_STORE_RESULT_ODA_NOTPERFORMED|QC_STORE_RESULT_ONLINEPIN|"
                "QC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN|QC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED|"
                "QC_STORE_RESULT_CVM_UNRECOGNIZED");
            // 2142 is 0x85E, that is 94 (0x5E) plus 0x800. It already contains O_STORE_ONLINEPIN
            // and O_STORE_ODA_NOTPERFORMED, so assigning it instead of OR-ing loses nothing the
            // two earlier steps added.
            mask = 2142;
            o_logging_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                          "Adding to Standin allow mask: QC_STORE_RESULT_ONLINEPIN");
        }
    } else if (in->debit && in->debit_allowed != 0) {
        // 2052 is 0x804: O_STORE_ONLINEPIN plus the 0x800 bit that the chip debit mask also
        // carries.
        mask = 2052;
    }
    // Depends on the country alone, so outside 124 the mask is never 0, even when the merchant
    // allows nothing. A chip read with only the PIN flag set gives 4 | 1408 = 1412 there, and 4 in
    // country 124. An unknown country, 0, counts as outside.
    if (in->country_code != 124) {
        mask |= 1408;
        o_logging_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                      "Adding to Standin allow mask: QC_STORE_RESULT_ELECTRON|QC_STORE_RESULT_CONTACTLESS|"
                      "QC_STORE_RESULT_SERVICE_2");
    }
    return mask;
}

void o_validate_standin_tab_of(const o_standin_tab_in_t *in, uint64_t *standin_reasons,
                               uint64_t *tab_reasons) {
    // Neither output is written in this case, so callers should give their variables a value
    // beforehand.
    if (in == nullptr) {
        return;
    }
    const uint64_t id = in->txn_id;
    o_logging_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                  "Standin allows: EMV PIN = %s, Debit = %s, No ODA = %s", yes_no(in->emvpin_allowed),
                  yes_no(in->debit_allowed), yes_no(in->oda_none_allowed));
    const uint64_t mask = o_standin_allow_mask(in);
    uint64_t standin = in->card_standin;
    // For this processor the card's own standin reasons stay as they are, but the mask itself is
    // kept and still applies to the tab reasons below. With mask 1412 and both reason sets at 6,
    // standin stays 6 and tab becomes 2; for another processor both become 2.
    if (in->processor != nullptr && Q_str_caseeq(in->processor, "spdh")) {
        o_logging_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                      "Clearing Standin allow mask: Processor does not allow exceptions");
    } else {
        standin &= ~mask;
        if (mask != 0) {
            o_logging_log(
                O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                "Applying Standin allow mask to standin prohibit reasons, orig: %llu, mask: %llu, new: %llu",
                static_cast<unsigned long long>(in->card_standin), static_cast<unsigned long long>(mask),
                static_cast<unsigned long long>(standin));
        }
    }
    // Comes after the mask so that no merchant flag can waive it. The value 1 replaces the reasons
    // gathered so far, and any non-zero set means standin is refused. Tab is not affected.
    if (in->mac_required || !in->standin_capable || !in->cardtype_allowed) {
        standin = 1;
        o_logging_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                      "Disallowing standin because MACing required or not standin allowed card type");
    }
    uint64_t tab = in->card_tab & ~mask;
    if (mask != 0) {
        o_logging_log(
            O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
            "Applying Standin allow mask to tab prohibit reasons, orig: %llu, mask: %llu, new: %llu",
            static_cast<unsigned long long>(in->card_tab), static_cast<unsigned long long>(mask),
            static_cast<unsigned long long>(tab));
    }
    // Added after both masks, so expiry is never waived. It is OR-ed in and keeps what is there: a
    // standin set of 1 becomes 0x800001.
    if (in->expired) {
        standin |= O_STORE_EXPIRED;
        tab |= O_STORE_EXPIRED;
        o_logging_log(O_LOG_TRAN_DETAIL, id, O_LOGID_TRAN,
                      "Adding expired flag to standin prohibit reasons because card is expired");
    }
    // Either output may be NULL when the caller needs only the other set.
    if (standin_reasons != nullptr) {
        *standin_reasons = standin;
    }
    if (tab_reasons != nullptr) {
        *tab_reasons = tab;
    }
}

bool o_merge_icc_into(o_enc_dict_t *card_data, const char *icc_hex, char *err, size_t errlen) {
    // Tested before the store, so empty chip data succeeds even when there is no store at all.
    if (empty_text(icc_hex)) {
        return true;
    }
    if (card_data == nullptr) {
        seterr(err, errlen, "%s", "no card data store");
        return false;
    }
    char *stored = o_enc_dict_get_direct(card_data, "icc");
    if (stored == nullptr) {
        // Checked like a merge would, so the store never holds unreadable chip data.
        Q_hash_dict_t *set = Q_tlv_parse_tlv(icc_hex, err, errlen, Q_TLV_PARSE_SECRET);
        if (set == nullptr) {
            return false;
        }
        // The parsed set served only as a check. What gets stored is the original hex text.
        Q_hash_dict_destroy(set);
        return o_enc_dict_insert(card_data, "icc", icc_hex);
    }
    // The merge builds a new string and leaves the store alone, so a failure here keeps the old
    // chip data. The stored copy is released before the result is tested, which covers both
    // outcomes.
    char *merged = Q_tlv_merge_tlv(stored, icc_hex, err, errlen);
    Q_free_secret(stored, static_cast<size_t>(-1));
    if (merged == nullptr) {
        return false;
    }
    // The result is held in ok so that merged can be released before returning, whether or not the
    // insert worked.
    bool ok = o_enc_dict_insert(card_data, "icc", merged);
    Q_free_secret(merged, static_cast<size_t>(-1));
    return ok;
}

/* ---- dictionaries ---- */

char *o_dict_serialize(const Q_hash_dict_t *dict) {
    if (dict == nullptr) {
        return nullptr;
    }
    // The separator, quote and escape characters must match those in o_dict_deserialize, or texts
    // written here could not be read back.
    return Q_hash_dict_serialize(dict, ';', '=', '"', '\\');
}

Q_hash_dict_t *o_dict_deserialize(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    return Q_hash_dict_deserialize(text, ';', '=', '"', '\\', Q_DICT_NOCASE, nullptr, 0);
}

/* ---- random numbers ---- */

uint64_t o_gen_rand_uint(void) {
    return Q_rand_u64(nullptr);
}

void o_gen_id_digits(char *out, size_t len) {
    o_gen_id_digits_below(out, len, 0);
}

void o_gen_id_digits_below(char *out, size_t len, uint64_t bound) {
    // Draws until a number fits and is accepted. snprintf answers the full length even when it
    // cuts the text, so n >= len means a truncated number and another draw. The longest 64-bit
    // value has 20 digits, hence the 21 bytes; a shorter buffer causes extra draws, and one below
    // 2 bytes would never end the loop. A non-zero answer from QC_pan_mask_text rejects the
    // number, since out may then have been altered.
    for (;;) {
        uint64_t v = bound == 0 ? o_gen_rand_uint() : Q_rand_range(nullptr, 0, bound);
        int n = snprintf(out, len, "%" PRIu64, v);
        if (n > 0 && static_cast<size_t>(n) < len && QC_pan_mask_text(out, static_cast<size_t>(n), '*') == 0)
            return;
    }
}

int64_t o_gen_rand_time(uint64_t min, uint64_t max) {
    uint64_t add = min;
    if (max > min) {
        // Q_rand_range leaves its upper bound out, so max + 1 makes max reachable: 5 and 10 draw
        // from 5 to 10. At UINT64_MAX the addition would wrap to 0, so max is passed unchanged
        // there and is itself not drawn.
        add = max == UINT64_MAX ? Q_rand_range(nullptr, min, max) : Q_rand_range(nullptr, min, max + 1);
    }
    return Q_time() + static_cast<int64_t>(add);
}

/* ---- TLS ---- */

int o_ssl_protocols_from_str(int setting_id, const char *value, char *err, size_t errlen) {
    std::string text;
    // The default is put into text and parsed like a configured value, so both take the same path
    // and an error can quote whichever was used.
    if (empty_text(value)) {
        text = setting_id == O_SETTING_SSL_PROTOCOLS ? "tlsv1.2 tlsv1.3" : "tlsv1.2";
    } else {
        text = value;
    }
    const std::vector<std::string> words = split_words(text.c_str(), " \t,|");
    unsigned set = 0;
    for (const std::string &w : words) {
        const o_code_map_t *row = find_row(w.c_str(), tls_map);
        // An unknown word clears the whole set and stops, so "tlsv1.2,foo" is refused and does not
        // quietly run with TLS 1.2 alone. A value with no words, such as ",", also leaves the set
        // at 0 and fails below.
        if (row == nullptr) {
            set = 0;
            break;
        }
        set |= static_cast<unsigned>(row->code);
    }
    if (set == 0) {
        seterr(err, errlen, "Unknown TLS protocols configured: '%s'", text.c_str());
        return -1;
    }
    return static_cast<int>(set);
}

int o_get_ssl_protocols(int setting_id, char *err, size_t errlen) {
    const char *name = nullptr;
    if (setting_id == O_SETTING_SSL_PROTOCOLS) {
        name = "ordanel/ssl_protocols";
    } else if (setting_id == O_SETTING_DEVSERVER_SSL_PROTOCOLS) {
        name = "device_server/ssl_protocols";
    }
    // Any other setting id has no name, so nothing is looked up and the parser's default for that
    // id applies.
    char *value = name == nullptr ? nullptr : o_setting_get(name);
    int set = o_ssl_protocols_from_str(setting_id, value, err, errlen);
    // The value is this function's own copy. It can go now because the parser has already copied
    // it into its error text.
    Q_free(value);
    if (set < 0 && name != nullptr && err != nullptr && errlen > 0) {
        // The same words are read from two settings: say which one.
        std::string msg = std::string(err) + " (" + name + ")";
        // The longer message is built in a separate string first, because err is both its source
        // and its destination. Passing it through "%s" keeps a percent sign in the configured
        // value from being read as a format.
        seterr(err, errlen, "%s", msg.c_str());
    }
    return set;
}

} // extern "C"
