// Card type names, PC level names and the texts of refusal bits.
#include "guard.h"
#include "text_util.h"

#include <panvy/card.h>

#include <string>

namespace {

// One value with one spelling. Lookups compare the whole value and stop at the first matching row,
// so a value that has no row of its own has no name, even if parts of it are listed.
struct Name {
    uint32_t value;
    const char *name;
};

// Single types and groups, in the order to_str tries them.
constexpr Name kNames[] = {
    {QC_CARDTYPE_VISA, "VISA"},
    {QC_CARDTYPE_MC, "MC"},
    {QC_CARDTYPE_AMEX, "AMEX"},
    {QC_CARDTYPE_DISC, "DISC"},
    {QC_CARDTYPE_DINERS, "DINERS"},
    {QC_CARDTYPE_CB, "CB"},
    {QC_CARDTYPE_JCB, "JCB"},
    {QC_CARDTYPE_SWITCH, "SWITCH"},
    {QC_CARDTYPE_BML, "BML"},
    {QC_CARDTYPE_GIFT, "GIFT"},
    {QC_CARDTYPE_OTHER, "OTHER"},
    {QC_CARDTYPE_VISADEBIT, "VISADEBIT"},
    {QC_CARDTYPE_MCDEBIT, "MCDEBIT"},
    {QC_CARDTYPE_OTHERDEBIT, "OTHERDEBIT"},
    {QC_CARDTYPE_VISADS, "VISADS"},
    {QC_CARDTYPE_EBT, "EBT"},
    {QC_CARDTYPE_CHECK, "CHECK"},
    {QC_CARDTYPE_INTERAC, "INTERAC"},
    {QC_CARDTYPE_CUP, "CUP"},
    {QC_CARDTYPE_PAYPALEC, "PAYPALEC"},
    {QC_CARDTYPE_ACH, "ACH"},
    {QC_CARDTYPE_ALL, "ALL"},
    {QC_CARDTYPE_ALLCREDIT, "ALLCREDIT"},
    {QC_CARDTYPE_USDEBIT, "USDEBIT"},
    {QC_CARDTYPE_ALLDEBIT, "ALLDEBIT"},
    {QC_CARDTYPE_ALLGIFT, "ALLGIFT"},
    {QC_CARDTYPE_ALLOTHER, "ALLOTHER"},
};

// Names read but never written.
constexpr Name kAliases[] = {
    {QC_CARDTYPE_USDEBIT, "USDEBT"},
    {QC_CARDTYPE_EBT, "ALLEBT"},
    {QC_CARDTYPE_UNKNOWN, "UNKNOWN"},
};

// Unlike the rows of Name, these are tested with a bit mask, so one result can match several rows
// and collect several texts.
struct Reason {
    uint32_t bit;
    const char *text;
};

// The order in which the texts are joined.
constexpr Reason kReasons[] = {
    {QC_STORE_RESULT_NOTALLOWED, "Card is not allowed to be stored"},
    {QC_STORE_RESULT_ODA_NOTPERFORMED, "Offline data authentication flag: Not performed"},
    {QC_STORE_RESULT_SDA_FAILED, "Offline static data authentication flag: failed"},
    {QC_STORE_RESULT_ICC_DATA_MISSING, "ICC data flag: missing"},
    {QC_STORE_RESULT_EXCEPTION_FILE, "Card on terminal exception file flag: appears"},
    {QC_STORE_RESULT_DDA_FAILED, "Offline dynamic data authentication flag: failed"},
    {QC_STORE_RESULT_CDA_FAILED, "CDA flag: failed"},
    {QC_STORE_RESULT_SDA_SELECTED, "SDA selected"},
    {QC_STORE_RESULT_APP_EXPIRED, "Expired application flag: expired"},
    {QC_STORE_RESULT_APP_NOT_EFFECTIVE, "Application effective flag: not effective"},
    {QC_STORE_RESULT_SERVICE_NOT_ALLOWED, "Requested service allowed flag: not allowed"},
    {QC_STORE_RESULT_CVM_FAILED, "Cardholder verification flag; not successful"},
    {QC_STORE_RESULT_CVM_UNRECOGNIZED, "Unrecognized CVM flag: not recognized"},
    {QC_STORE_RESULT_PIN_TRY_EXCEEDED, "PIN try limit flag: exceeded"},
    {QC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN,
     "PIN entry required and PED not present or not working flag: PIN "
     "entry required and PED not present / inoperable"},
    {QC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED,
     "PIN entry required, PED present, but PIN was not entered flag: "
     "PIN entry required, PED present, PIN not entered"},
    {QC_STORE_RESULT_ONLINEPIN, "Online PIN: entered"},
    {QC_STORE_RESULT_OFFLINE_LIMIT_EXCEEDED, "Upper consecutive offline limit flag: exceeded"},
    {QC_STORE_RESULT_ELECTRON, "Visa Electron card"},
    {QC_STORE_RESULT_CONTACTLESS, "Contactless tap"},
    {QC_STORE_RESULT_FALLBACK, "Fallback from EMV"},
    {QC_STORE_RESULT_SERVICE_2, "Service code x2x online only card"},
    {QC_STORE_RESULT_NOT_CREDIT, "Not a credit card"},
    {QC_STORE_RESULT_EXPIRED, "Card expired"},
};

} // namespace

extern "C" {

// The result points to a string literal: it stays valid for the life of the program and must not
// be freed. A value without a row in kNames gives "UNKNOWN", never null.
QC_API const char *QC_cardtype_to_str(uint32_t cardtype) {
    for (const auto &n : kNames) {
        if (n.value == cardtype) {
            return n.name;
        }
    }
    return "UNKNOWN";
}

// Two passes, any case: kNames first, then kAliases. "usdebt" misses the first table, hits the
// second and gives QC_CARDTYPE_USDEBIT, which QC_cardtype_to_str writes back as "USDEBIT". The
// whole name has to match and blanks are not trimmed. Null and unlisted names give 0.
QC_API uint32_t QC_cardtype_from_str(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    for (const auto &n : kNames) {
        if (panvy::iequals(name, n.name)) {
            return n.value;
        }
    }
    for (const auto &n : kAliases) {
        if (panvy::iequals(name, n.name)) {
            return n.value;
        }
    }
    return 0;
}

// Every level other than 1 and 2 is written as "0", so QC_pclevel_from_str can read back whatever
// this returns.
QC_API const char *QC_pclevel_to_str(uint32_t pclevel) {
    switch (pclevel) {
    case 1:
        return "1";
    case 2:
        return "2";
    default:
        return "0";
    }
}

// An exact comparison, not a number parse: "01", " 1", "3" and an empty text all give 0, which a
// caller cannot tell from a real level 0. The null test has to come first, since a string_view
// must not be built from a null pointer.
QC_API uint32_t QC_pclevel_from_str(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    std::string_view t(text);
    return t == "1" ? 1 : t == "2" ? 2 : 0;
}

// Unlike the name functions above, this returns a malloc'd copy that the caller owns. Null means
// memory ran out, either in dup_for_caller or while the string was built, where guarded turns the
// exception into null.
QC_API char *QC_store_result_to_str(uint32_t bits) {
    return panvy::guarded<char *>(nullptr, [&] {
        // Zero has to be handled before the loop: it matches no row and would otherwise end as
        // "Not allowed: Unknown".
        if (bits == 0) {
            return panvy::dup_for_caller("Card is allowed to be stored");
        }
        std::string s;
        for (const auto &r : kReasons) {
            // Texts follow the table, not the bit values: the expired and fallback bits together
            // give "Fallback from EMV; Card expired". Bits without a row add nothing when others
            // match.
            if ((bits & r.bit) != 0) {
                if (!s.empty()) {
                    s += "; ";
                }
                s += r.text;
            }
        }
        // Only unlisted bits were set. The result is still a refusal, so it needs a text of its
        // own.
        if (s.empty()) {
            s = "Not allowed: Unknown";
        }
        return panvy::dup_for_caller(s);
    });
}

} // extern "C"
