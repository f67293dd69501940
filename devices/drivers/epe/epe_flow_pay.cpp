// The EPE payment flows: the card read that starts a terminal transaction
// (swipe, keyed entry, chip, contactless) and decides whether it goes
// online, the completion that hands the host's answer to the card, the
// online PIN and the card removal.  Each polls "payment/event" until the
// terminal reports what the cardholder did.
#include "epe/epe_flows_int.h"

#include "qd_format.h"

#include <corlane/text.h>
#include <corlane/time.h>
#include <telvar/tlv.h>

#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// How long the cardholder has for a PIN and for taking the card out (ms).
constexpr uint64_t PIN_MS = 20000;
constexpr uint64_t REMOVE_MS = 90000;

// A value of a reply ("" when absent).
std::string value(const QD_epe_response_t &r, const char *name) {
    // A reply may come without a dictionary, so the pointer is tested before the lookup. Absent
    // and empty both come back as "", and callers that must tell the two apart ask has() instead.
    const char *v = r.values != nullptr ? Q_hash_dict_get(r.values, name) : nullptr;
    return v != nullptr ? v : "";
}

bool has(const QD_epe_response_t &r, const char *name) {
    return r.values != nullptr && Q_hash_dict_get(r.values, name) != nullptr;
}

// A step is the terminal's word, compared as it writes it.
bool same(const std::string &a, const char *b) {
    return a == b;
}

// The step an event names: "Payment.Step", else "Emv.Step".
std::string step_of(const QD_epe_response_t &r) {
    // The choice goes by presence, not content: an empty "Payment.Step" still hides "Emv.Step".
    return has(r, "Payment.Step") ? value(r, "Payment.Step") : value(r, "Emv.Step");
}

// The empty string, signs and spaces are refused too, so a strtoul or strtoull that follows reads
// the whole string as one unsigned number.
bool digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

void result(QD_t *h, const char *key, const std::string &v) {
    Q_hash_dict_insert(qd::result_dict(h), key, v.c_str());
}

// A poll of the terminal's payment events.
int event_poll(QD_t *h, uint64_t *next, const char *descr) {
    // The payment flows in this file share this request. Their event states take status 408 in the
    // answer as nothing having happened yet and go back to their poll state.
    Q_hash_dict_t *q = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(q, "timeout", "400");
    return epe::sent(QD_epe_send_get(h, next, "payment/event", q, EPE_REPLY_MS, descr));
}

// The status classes of the card's decision.
bool status_in(uint64_t s, uint64_t first) {
    // With first 128 this takes 128, 132, 136 and 140; with 129 it takes 129, 133, 137 and 141;
    // with 130 it takes 130, 134, 138 and 142. These sets do not overlap, so callers may test them
    // in any order.
    return s == first || s == first + 4 || s == first + 8 || s == first + 12;
}

// The first error of an event wins: a decline keeps its code when later
// steps fail too.
struct Failure {
    // chip() keeps working after a failure so that the chip data is still stored, and reads failed
    // at its end to choose what it returns. One object serves one event.
    QD_t *h;
    bool failed = false;
    // The attribute counts the implicit object as argument 1, so code is 2, fmt is 3 and the
    // variable arguments start at 4.
    void operator()(QD_result_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
        if (failed) {
            return;
        }
        failed = true;
        va_list ap;
        va_start(ap, fmt);
        std::string text = qd::vformat(fmt, ap);
        va_end(ap);
        // The text is already formatted and goes through "%s", so a percent sign in it is not read
        // as a format again.
        QD_epe_log_error(h, code, "%s", text.c_str());
    }
};

// Logs the tags and merges them, as hex TLV, into the result's "icc".
void tags_to_icc(QD_t *h, const Q_hash_dict_t *tags) {
    QD_epe_log_tags(h, QD_LOG_TRACE, "Tags:", tags);
    // Without tags QD_icc_set is not called, so an event that brings no chip data does not
    // overwrite what an earlier one stored.
    if (tags == nullptr || Q_hash_dict_count(tags) == 0) {
        return;
    }
    char err[128] = "";
    char *hex = Q_tlv_output_tlv(0, tags, err, sizeof err);
    // A null result means the tags could not be written as TLV. That is only logged at debug level
    // and does not fail the flow.
    if (hex != nullptr) {
        QD_icc_set(h, hex, true);
    } else {
        QD_dev_log(h, QD_LOG_DEBUG, "chip data not written: %s", err);
    }
    // The hex text can hold card data, so it is released by the secret variant, which is given the
    // length. strlen must not see a null pointer, hence the 0 for a failed write.
    Q_free_secret(hex, hex != nullptr ? std::strlen(hex) : 0);
}

} // namespace

namespace epe {

// Adds missing sentinels and, when masked, hides the middle of the account number. With start ';',
// sep '=', end '?' and masking, "1234567890123456=2512101" becomes ";123456******3456=2512101?". A
// start or end of 0 means no sentinel, which is how chip() uses it for track 2 equivalent data.
std::string track_text(const std::string &t, char start, char sep, char end, bool masked) {
    // Fewer than three characters count as no track. The result is then "" without sentinels,
    // which lets swiped() find out by an emptiness test that no track came.
    if (t.size() < 3) {
        return "";
    }
    std::string out;
    if (start != 0 && t[0] != start) {
        out += start;
    }
    // What stands before the first digit, such as a sentinel or a format letter, is kept as it is.
    // Text without a digit has no account to mask and passes whole.
    size_t first = t.find_first_of("0123456789");
    if (!masked || first == std::string::npos) {
        out += t;
    } else {
        out += t.substr(0, first);
        size_t stop = t.find(sep, first);
        // Without a separator the account is taken to run to the end of the text, so all of it is
        // subject to masking and the rest is empty.
        if (stop == std::string::npos) {
            stop = t.size();
        }
        std::string account = t.substr(first, stop - first);
        // Six leading and four trailing characters stay readable. An account of 16 gets 6 stars
        // and one of 11 gets 1. Ten or fewer leave nothing between the two ends, and below ten the
        // unsigned subtraction would wrap, so those take the other branch.
        if (account.size() > 10) {
            out += account.substr(0, 6) + std::string(account.size() - 10, '*') +
                   account.substr(account.size() - 4);
        } else {
            out += account;
        }
        std::string rest = t.substr(stop);
        // 'D' is the separator of track 2 equivalent data written as hex. The masked form uses '='
        // as on a magnetic track, so "1234567890123456D2512201" becomes
        // "123456******3456=2512201"; substr(1) drops the 'D'. The unmasked branch above leaves
        // the 'D' in place.
        if (sep == 'D') {
            out += rest.empty() ? "" : "=" + rest.substr(1);
        } else {
            out += rest;
        }
    }
    // out cannot be empty here, since the input had at least three characters and at least one was
    // copied, so back() is valid.
    if (end != 0 && out.back() != end) {
        out += end;
    }
    return out;
}

} // namespace epe

// Null text counts as empty and gives "". The "%s" is needed because track 1 text begins with a
// percent sign, which would otherwise be read as a format.
extern "C" char *QD_epe_track_text(const char *text, char start, char sep, char end, bool masked) {
    return Q_strdup_printf("%s",
                           epe::track_text(text != nullptr ? text : "", start, sep, end, masked).c_str());
}

namespace {

// The states of the clean-up that clears the terminal's transaction.
#define EPE_CLEANUP_STATES(S)                                                                                \
    S(CANCEL, 1)                                                                                             \
    S(REMOVE_CARD, 2)
Q_SM_STATES(epe_cleanup, EPE_CLEANUP_STATES)
#undef EPE_CLEANUP_STATES

// The states of the card-removal machine.
#define EPE_REMOVE_CARD_STATES(S)                                                                            \
    S(REQUEST, 1)                                                                                            \
    S(RESPONSE, 2)                                                                                           \
    S(POLL, 3)                                                                                               \
    S(EVENT, 4)
Q_SM_STATES(epe_remove_card, EPE_REMOVE_CARD_STATES)
#undef EPE_REMOVE_CARD_STATES

// The states of the payment-complete machine.
#define EPE_COMPLETE_STATES(S)                                                                               \
    S(REQUEST, 1)                                                                                            \
    S(RESPONSE, 2)                                                                                           \
    S(POLL, 3)                                                                                               \
    S(EVENT, 4)                                                                                              \
    S(REMOVE_CARD, 5)
Q_SM_STATES(epe_complete, EPE_COMPLETE_STATES)
#undef EPE_COMPLETE_STATES

// The states of the PIN machine.
#define EPE_PIN_STATES(S)                                                                                    \
    S(REQUEST, 1)                                                                                            \
    S(RESPONSE, 2)                                                                                           \
    S(POLL, 3)                                                                                               \
    S(EVENT, 4)
Q_SM_STATES(epe_pin, EPE_PIN_STATES)
#undef EPE_PIN_STATES

// ---- payment start ----

// The states of the payment-start machine.
#define EPE_PAYMENT_START_STATES(S)                                                                          \
    S(CANCEL, 1)                                                                                             \
    S(START_REQUEST, 2)                                                                                      \
    S(START_RESPONSE, 3)                                                                                     \
    S(KEY_EXPD, 4)                                                                                           \
    S(KEY_EXPD_RESPONSE, 5)                                                                                  \
    S(KEY_CVV, 6)                                                                                            \
    S(KEY_CVV_RESPONSE, 7)                                                                                   \
    S(POLE, 8)                                                                                               \
    S(POLE_RESPONSE, 9)                                                                                      \
    S(POLL, 10)                                                                                              \
    S(EVENT, 11)                                                                                             \
    S(KEY_ZIP, 12)                                                                                           \
    S(REMOVE_CARD, 13)
Q_SM_STATES(epe_payment_start, EPE_PAYMENT_START_STATES)
#undef EPE_PAYMENT_START_STATES

int start_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    Q_hash_dict_t *vars = Q_hash_dict_create(32, 75, 0);
    auto set = [&](const char *k, const std::string &v) { Q_hash_dict_insert(vars, k, v.c_str()); };
    uint64_t amount = 0;
    // Quick mode comes from its flag or from the absence of an amount. It decides EQ16 and whether
    // a zero amount is replaced before it goes out.
    bool quick = QD_epe_flag(h, EPE_QUICK_REMOVE);
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_AMOUNT, &amount)) {
        amount = 0;
        quick = true;
    }
    if (quick) {
        set("Emv.Tag.EQ16", "01");
        // In quick mode a zero amount is replaced by 123, sent as "000000000123" in tag 9F02,
        // together with DisplayTrans "0". Outside quick mode a stored amount of 0 is sent as
        // twelve zeros with DisplayTrans "1".
        if (amount == 0) {
            amount = 123;
            set("DisplayTrans", "0");
        }
    } else {
        set("DisplayTrans", "1");
        set("Emv.Tag.EQ16", "00");
    }
    set("Emv.Tag.9F02", qd::format("%012llu", static_cast<unsigned long long>(amount)));
    uint64_t type = 1;
    // No stored type means a purchase. A stored QD_TRANTYPE_NONE is a different case: it sends no
    // form title.
    if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_TRANTYPE, &type)) {
        type = QD_TRANTYPE_PURCHASE;
    }
    if (type == QD_TRANTYPE_NONE) {
        set("Emv.Tag.9C", "00");
    } else {
        // The title follows the current language of the handle, which an earlier chip card may
        // have changed through its language preference. A null title is sent as an empty one.
        char *title =
            QD_epe_strdup_nice(QD_trantype_to_str(QD_dev_get_current_language(h), static_cast<int>(type)));
        set("form.Title", title != nullptr ? title : "");
        Q_free(title);
        // Tag 9C is the EMV transaction type: 20 for a refund, 30 for a balance inquiry, 00 for a
        // purchase. The reload to non-financial types are taken as a range, so the test depends on
        // the order of the enum, and a type inserted between those two would be sent as 20.
        bool refund =
            type == QD_TRANTYPE_REFUND || (type >= QD_TRANTYPE_RELOAD && type <= QD_TRANTYPE_NONFINANCIAL);
        set("Emv.Tag.9C", refund ? "20" : type == QD_TRANTYPE_BALANCE ? "30" : "00");
    }
    // Date (9A, YYMMDD) and time (9F21, HHMMSS) come from one clock reading, so they cannot fall
    // on different sides of midnight. tm_year counts from 1900, so 125 % 100 gives 25, and tm_mon
    // counts from 0, hence the + 1.
    std::time_t now = static_cast<std::time_t>(Q_time());
    std::tm tm{};
    localtime_r(&now, &tm);
    set("Emv.Tag.9A", qd::format("%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday));
    set("Emv.Tag.9F21", qd::format("%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec));
    set("Emv.Tag.EQ07", "8220");
    set("Emv.Tag.EQ39", "01");
    if (QD_epe_data(h)->key_slot1_loaded) {
        set("EncType", "D");
        set("dindex", "1");
    }
    set("Emv.AppName", "pinpad");
    set("Emv.SuppressOutcome", "1");
    // The form timeout is sent in whole seconds, rounded to the nearest: the default 150000 ms
    // gives 150, 1499 gives 1 and 1500 gives 2. A stored 0 does not mean no time: it becomes
    // 99999999 ms, which is sent as 100000 seconds.
    uint64_t ms = 150000, given = 0;
    if (Q_hash_multi_u64_get_uint(epe::st(h), EPE_TIMEOUT_MS, &given)) {
        ms = given == 0 ? 99999999 : given;
    }
    set("PEFormTimeout", std::to_string((ms + 500) / 1000));
    // A null, empty or "unknown" name falls back to "en", so LanguageCode is not sent empty. The
    // comparison relies on the name being in lower case.
    const char *lang = QD_lang_to_string_lower(QD_dev_get_current_language(h));
    set("LanguageCode", lang == nullptr || *lang == '\0' || strcmp(lang, "unknown") == 0 ? "en" : lang);
    uint64_t keyed = 0, ifaces = 0;
    // The presence of EPE_KEYED_VERIFY chooses keyed entry, even when its value is 0; its bits
    // matter only later, in keyed() and zip_pre(). The reader switches are left out of a keyed
    // request.
    if (Q_hash_multi_u64_get_uint(epe::st(h), EPE_KEYED_VERIFY, &keyed)) {
        set("ManualEntry.Enabled", "1");
    } else {
        // Without a stored interface mask the swipe, chip and contactless readers are all sent as
        // "0".
        if (!Q_hash_multi_u64_get_uint(epe::st(h), EPE_INTERFACES, &ifaces)) {
            ifaces = 0;
        }
        set("MSR.Enabled", (ifaces & QD_INTERFACE_MSR) != 0 ? "1" : "0");
        set("Emv.CT.Enabled", (ifaces & QD_INTERFACE_CONTACT) != 0 ? "1" : "0");
        set("SmartTap.Enabled", "0");
        set("ApplePay.Enabled", "0");
        set("Emv.CL.Enabled", (ifaces & QD_INTERFACE_CONTACTLESS) != 0 ? "1" : "0");
        set("Emv.LegacyMSD", "0");
    }
    return epe::sent(
        QD_epe_send_post(h, next, "payment/start", vars, nullptr, EPE_REPLY_MS, "start txn request"));
}

// EPE_IN_TRANSACTION is set only once the terminal has accepted the start. The handlers that end
// the transaction remove it again; a contact chip that goes online keeps it until
// complete_event(). The jump to POLL passes over the keyed-entry and pole states, which run only
// on demand.
int start_response(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "start txn response");
    int out = epe::sent(r.result);
    if (r.result == EPE_SENT) {
        if (epe::response_ok(r)) {
            Q_hash_multi_u64_insert_bool(epe::st(h), EPE_IN_TRANSACTION, true);
            *next = epe_payment_start::POLL;
        } else {
            QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "payment/start failed");
            out = Q_SM_ERROR;
        }
    }
    QD_epe_response_clean(&r);
    return out;
}

// Entered from keyed_next() when the expiry bit is left. The direct reply carries nothing that is
// kept; the date itself arrives later as an event with step "ExpDate", which keyed() handles.
int expd_request(void *d, uint64_t *next) {
    return epe::sent(
        QD_epe_send_get(epe::dev(d), next, "payment/expd", nullptr, EPE_REPLY_MS, "key expiration date"));
}

// Works like the expiry request: the code arrives as a later event with step "CVV".
int cvv_request(void *d, uint64_t *next) {
    return epe::sent(QD_epe_send_get(epe::dev(d), next, "payment/cvv", nullptr, EPE_REPLY_MS, "key CVV"));
}

// A keyed-entry reply read and dropped, then the poll.
int keyed_response(void *d, uint64_t *next) {
    int r = epe::sent(QD_epe_receive_discard(epe::dev(d), next, true, "keyed entry response"));
    // The jump is needed because the states listed after this one would ask for the code or
    // rewrite the pole text unasked. It is made only after a complete reply; a wait or an error is
    // passed on unchanged.
    if (r == Q_SM_NEXT) {
        *next = epe_payment_start::POLL;
    }
    return r;
}

int pole_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    const char *text = Q_hash_multi_u64_get_str_direct(epe::st(h), EPE_POLE_TEXT);
    std::string t = text != nullptr ? text : "";
    // Only the text after the last newline is shown, so "Total\n5.00" is sent as "5.00". Text
    // without a newline goes whole, and a missing text goes as an empty message.
    size_t nl = t.rfind('\n');
    if (nl != std::string::npos) {
        t.erase(0, nl + 1);
    }
    char *nice = QD_epe_strdup_nice(t.c_str());
    Q_hash_dict_t *vars = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(vars, "BottomMessage", nice != nullptr ? nice : "");
    Q_hash_dict_insert(vars, "BottomMessageOn", "1");
    Q_free(nice);
    return epe::sent(
        QD_epe_send_post(h, next, "variable/set", vars, nullptr, EPE_REPLY_MS, "update pole message"));
}

int pole_response(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    int r = epe::sent(QD_epe_receive_discard(h, next, true, "update pole message response"));
    // The flag may go only after the reply was read. start_poll() looks at it before each poll, so
    // if it stayed set the flow would return to POLE each time and not poll again.
    if (r == Q_SM_NEXT) {
        Q_hash_multi_u64_remove(epe::st(h), EPE_POLE_HELD);
        *next = epe_payment_start::POLL;
    }
    return r;
}

int start_poll(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // A held pole text takes precedence over the next poll, so a text that changes while the
    // cardholder is being waited for is shown between two polls. pole_response() clears the flag
    // and leads back here.
    if (QD_epe_flag(h, EPE_POLE_HELD)) {
        *next = epe_payment_start::POLE;
        return Q_SM_NEXT;
    }
    return event_poll(h, next, "payment/start event request");
}

// What an event's encryption says: false with the error set when the
// card's data cannot be used.
bool encryption(QD_t *h, const QD_epe_response_t &r, bool &encrypted) {
    std::string status = value(r, "E2EEncryptionStatus");
    if (!status.empty()) {
        // A leading "TA" is dropped, so "TA12" and "12" are the same code. rfind with position 0
        // tests the start of the string only.
        std::string num = status.rfind("TA", 0) == 0 ? status.substr(2) : status;
        if (!digits(num)) {
            QD_epe_log_error(h, QD_RESULT_GENERICFAIL, "Unrecognized encryption status code: %s",
                             status.c_str());
            return false;
        }
        // Indexed by n - 10, so the nine entries and the range 10 to 18 below must change
        // together. Code 12, for instance, gives "encryption key not found".
        static const char *const failures[] = {
            "generic",
            "form is not properly signed",
            "encryption key not found",
            "encryption key invalid, might be wrong type",
            "activation file missing",
            "activation file expired",
            "not found in whitelist",
            "WHITELIST.XML invalid or not present",
            "encryption scheme not supported",
        };
        // A number of more than six digits is replaced by 999999 before conversion, so it cannot
        // overflow and ends in the unknown branch. The message there prints the status as
        // received.
        unsigned long n = num.size() > 6 ? 999999 : std::strtoul(num.c_str(), nullptr, 10);
        // Codes 2 and 3 are not errors: the card can be used, but its number comes in the clear.
        // Whether the handlers look for encrypted fields is decided by E2EEncType below, not by
        // this code.
        if (n == 2) {
            QD_dev_log(h, QD_LOG_WARN, "Invalid PAN checksum, sending PAN unencrypted");
        } else if (n == 3) {
            QD_dev_log(h, QD_LOG_INFO, "PAN matches whitelist, sending PAN unencrypted");
        } else if (n >= 10 && n <= 18) {
            QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Device encryption failed (%s)", failures[n - 10]);
            return false;
        } else if (n != 0) {
            QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Device encryption failed (unknown status code: %s)",
                             status.c_str());
            return false;
        }
    }
    std::string type = value(r, "E2EEncType");
    // An absent type counts as 0, data in the clear. Type 4 is the one scheme that sets encrypted
    // and can still succeed, and the caller uses that flag to choose which fields to read.
    long t = type.empty() ? 0 : std::strtol(type.c_str(), nullptr, 10);
    encrypted = t == 4;
    switch (t) {
    case 0:
        return true;
    case 4: {
        std::string ksn = value(r, "DUKPTP2P.KSN");
        // DUKPT data can be decrypted only with the key serial number it was made under, so
        // encrypted data without one is refused before anything is stored. The result carries the
        // scheme name and the serial number, joined by a bar.
        if (!has(r, "DUKPTP2P.KSN")) {
            QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR,
                             "Ferrolatch data encryption error: DUKPT KSN missing");
            return false;
        }
        result(h, "e_id", "Ferrolatch|" + ksn);
        return true;
    }
    // These types are told apart only for the message; like an unknown type they end in a device
    // error.
    case 2:
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Unsupported data encryption type: TransArmor");
        return false;
    case 3:
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Unsupported data encryption type: Voltage");
        return false;
    case 8:
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Unsupported data encryption type: TransArmor DUKPT");
        return false;
    case 10:
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Unsupported data encryption type: Vantiv");
        return false;
    default:
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "Unknown data encryption type: E2EEncType = %d",
                         static_cast<int>(t));
        return false;
    }
}

int swiped(QD_t *h, const QD_epe_response_t &r, bool encrypted) {
    // A swipe ends the transaction whether it read well or not, so the flag goes before the checks
    // and their early returns.
    Q_hash_multi_u64_remove(epe::st(h), EPE_IN_TRANSACTION);
    if (value(r, "swipestatus") != "1") {
        QD_epe_log_error(h, QD_RESULT_BADREAD, "bad MSR swipe");
        return Q_SM_ERROR;
    }
    // One track is enough, as a missing one adds nothing to the text. When the event is encrypted
    // the readable tracks are masked here, so this part of the result shows at most the first six
    // and last four digits of a longer account number.
    std::string text = epe::track_text(value(r, "Track1Data"), '%', '^', '?', encrypted) +
                       epe::track_text(value(r, "Track2Data"), ';', '=', '?', encrypted);
    if (text.empty()) {
        QD_epe_log_error(h, QD_RESULT_BADREAD, "response contained no%s track data",
                         encrypted ? " masked" : "");
        return Q_SM_ERROR;
    }
    if (encrypted) {
        bool any = false;
        // The result has the form masked tracks, bar, encrypted track 1, bar, encrypted track 2. A
        // missing block adds neither a value nor a bar. At least one is required, because the
        // masked text alone cannot be charged.
        for (const char *k : {"encTrack1Data", "encTrack2Data"}) {
            if (has(r, k)) {
                text += "|" + value(r, k);
                any = true;
            }
        }
        if (!any) {
            QD_epe_log_error(h, QD_RESULT_BADREAD, "response contained no encrypted track data");
            return Q_SM_ERROR;
        }
    }
    result(h, encrypted ? "e_trackdata" : "trackdata", text);
    return Q_SM_DONE;
}

// The keyed entry's next question by the flags left: expiry, code, ZIP,
// or the entry is over.
int keyed_next(QD_t *h, uint64_t flags, uint64_t *next) {
    // Bit 1 asks for the expiry, bit 2 for the code and bit 4 for the ZIP, in that order. With
    // flags 7 the account leads to the expiry, the expiry leaves 6 and leads to the code, and the
    // code leaves 4 and leads to the ZIP.
    if ((flags & 1u) != 0) {
        *next = epe_payment_start::KEY_EXPD;
    } else if ((flags & 2u) != 0) {
        *next = epe_payment_start::KEY_CVV;
    } else if ((flags & 4u) != 0) {
        *next = epe_payment_start::KEY_ZIP;
    } else {
        // Nothing is left to ask, so the transaction ends here. When a ZIP is still to come,
        // zip_post() removes the flag instead.
        Q_hash_multi_u64_remove(epe::st(h), EPE_IN_TRANSACTION);
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

int keyed(QD_t *h, const QD_epe_response_t &r, bool encrypted, uint64_t flags, uint64_t *next) {
    // Each event brings the answer to one question. flags is the full set read from the handle for
    // this event, not what is left of it, so each step must clear the bits of the questions
    // already answered.
    std::string step = step_of(r);
    auto fail = [&](const char *text) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "%s", text);
        return Q_SM_ERROR;
    };
    if (same(step, "ManualEntry")) {
        if (encrypted) {
            // Both forms are required before either is stored: the encrypted number for the
            // payment and the masked one for display and records.
            if (!has(r, "encAccountNumber")) {
                return fail("keyed entry failed, account number missing");
            }
            if (!has(r, "maskAccountNumber")) {
                return fail("keyed entry failed, masked account number missing");
            }
            result(h, "e_datafield", value(r, "encAccountNumber"));
            result(h, "e_datafieldmasked", value(r, "maskAccountNumber"));
            result(h, "e_datafieldfmt", "accountcvv2split");
        } else {
            if (!has(r, "cnum")) {
                return fail("keyed entry failed, account number missing");
            }
            result(h, "account", value(r, "cnum"));
        }
        return keyed_next(h, flags, next);
    }
    if (same(step, "ExpDate")) {
        if (!has(r, "expd")) {
            return fail("keyed entry failed, expdate requested but missing");
        }
        std::string e = value(r, "expd");
        if (e.size() != 4) {
            return fail("keyed entry failed, invalid expdate");
        }
        // The halves are swapped, so "1225" is stored as "2512". The length check above is what
        // makes both substr calls valid.
        result(h, "expdate", e.substr(2) + e.substr(0, 2));
        return keyed_next(h, flags & ~1u, next);
    }
    if (same(step, "CVV")) {
        const char *k = encrypted ? "encCVV" : "CVV";
        if (!has(r, k)) {
            return fail("keyed entry failed, CVV requested but missing");
        }
        if (encrypted) {
            // The encrypted code is joined to the account number the "ManualEntry" step stored,
            // giving account, bar, code in one field. This relies on that step having come first;
            // otherwise the field would begin with the bar.
            const char *old = Q_hash_dict_get(qd::result_dict(h), "e_datafield");
            result(h, "e_datafield", std::string(old != nullptr ? old : "") + "|" + value(r, k));
        } else {
            result(h, "cv", value(r, k));
        }
        // Clears the expiry bit as well as the code bit. The flags come in complete with each
        // event, so clearing only bit 2 would ask for the expiry again.
        return keyed_next(h, flags & ~3u, next);
    }
    *next = epe_payment_start::POLL;
    // A step not handled above is no error: the flow goes on polling until one it knows arrives.
    return Q_SM_NEXT;
}

// The cardholder's verification results by the contactless CVM the
// terminal reports (EQ26).
const char *cvm_results(const std::string &eq26) {
    // The results are values of EMV tag 9F34: the method, its condition and its outcome, one byte
    // each. An unknown or missing code gets 3F0000, which says that no verification was performed.
    if (eq26 == "00") {
        return "1F0302";
    }
    if (eq26 == "01") {
        return "1E0300";
    }
    if (eq26 == "02") {
        return "020300";
    }
    if (eq26 == "03") {
        return "040300";
    }
    return "3F0000";
}

// A chip or contactless card: its decision, PIN, track 2 equivalent and
// chip data.
int chip(QD_t *h, QD_epe_response_t &r, bool encrypted, uint64_t *next) {
    Q_hash_dict_t *tags = r.tags;
    // The checks below insert tags, so a set must exist even when the terminal sent none. It is
    // kept in the reply and so is cleaned up with it by start_event().
    if (tags == nullptr) {
        tags = r.tags = Q_hash_dict_create(16, 75, 0);
    }
    std::string step = step_of(r);
    // Tag 5F2D lists the card's preferred languages as two-letter codes in hex. "656E6672" decodes
    // to "enfr", of which only the first, "en", is used. Bytes that are not valid hex leave the
    // text empty and the language as it was.
    if (const char *pref = Q_tlv_tag_get_data_raw(tags, "5F2D")) {
        Q_buf_t *b = Q_buf_create(0);
        std::string text;
        if (Q_buf_add_hex(b, pref)) {
            text.assign(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
        }
        Q_buf_destroy(b);
        if (text.size() >= 2) {
            QD_lang_t lang = QD_lang_from_string(text.substr(0, 2).c_str());
            // "language" is reported only when the card changes it. The switch also affects later
            // texts that follow the handle's current language.
            if (lang != QD_dev_get_current_language(h)) {
                result(h, "language", QD_lang_to_string(lang));
                QD_dev_set_current_language(h, lang);
            }
        }
    }
    if (same(step, "CLMSD")) {
        QD_epe_log_error(h, QD_RESULT_UNSUPPORTEDCARD, "Contactless MSD not supported");
        return Q_SM_ERROR;
    }
    // The flag decides two things below: whether the verification results are filled in from EQ26,
    // and whether an online decision still needs payment/complete.
    bool cless = same(step, "CLEMV") || same(step, "MOBILE CLESS");
    // The application identifier is looked up in 9F06, then 4F, then 84, and the first one present
    // wins. With none of them the brand lookup gets an empty string.
    const char *aid = Q_tlv_tag_get_data_raw(tags, "9F06");
    aid = aid != nullptr ? aid : Q_tlv_tag_get_data_raw(tags, "4F");
    aid = aid != nullptr ? aid : Q_tlv_tag_get_data_raw(tags, "84");
    // Cards whose brand has bit 4 need a 9F53; it is generated only when the terminal sent none.
    // It is a single character, hence the array of two with its terminator.
    if ((QD_icc_brand(aid != nullptr ? aid : "") & 4u) != 0 &&
        Q_tlv_tag_get_data_raw(tags, "9F53") == nullptr) {
        char code[2] = {QD_icc_gen_9F53(h, nullptr, 0), '\0'};
        Q_tlv_tag_insert_ascii(tags, "9F53", code, nullptr, 0);
    }
    // Tag 9F03 is the EMV "other" amount. start_request() does not send one, so a missing tag is
    // filled in as zero.
    if (Q_tlv_tag_get_data_raw(tags, "9F03") == nullptr) {
        Q_tlv_tag_insert_binary(tags, "9F03", "000000000000", nullptr, 0);
    }
    if (cless) {
        result(h, "rfid", "yes");
        std::string eq26 = value(r, "Emv.Tag.EQ26");
        // EQ26 "02" stands for a PIN, but without a PIN block none was given. The event is then
        // reported as a bypass and the code turned into "00", so that 9F34 becomes 1F0302 and does
        // not claim a PIN.
        if (eq26 == "02" && value(r, "encryptedpin").empty()) {
            result(h, "pinbypass", "yes");
            eq26 = "00";
        }
        const char *cvm = Q_tlv_tag_get_data_raw(tags, "9F34");
        // A result the terminal reported itself is kept. Only a missing, empty or 3F0000 value is
        // replaced by the one derived from EQ26.
        if (cvm == nullptr || *cvm == '\0' || strcasecmp(cvm, "3F0000") == 0) {
            Q_tlv_tag_insert_binary(tags, "9F34", cvm_results(eq26), nullptr, 0);
        }
    }
    std::string s = value(r, "Emv.Status");
    // At most nine digits are converted, which cannot overflow. Anything else becomes 1, which is
    // in none of the decision classes and so ends in the error branch.
    uint64_t status = digits(s) && s.size() < 10 ? std::strtoull(s.c_str(), nullptr, 10) : 1;
    Failure fail{h};
    int out = Q_SM_DONE;
    if (digits(s) && status_in(status, 130)) {
        QD_dev_log(h, QD_LOG_INFO, "GO ONLINE");
        result(h, "goonline", "yes");
        // A contactless card takes no further part once the decision is to go online, so its
        // transaction ends here. A contact chip still has to receive the host's answer:
        // "needcomplete" tells the caller so, and EPE_IN_TRANSACTION stays set until
        // complete_event() removes it.
        if (cless) {
            Q_hash_multi_u64_remove(epe::st(h), EPE_IN_TRANSACTION);
        } else {
            result(h, "needcomplete", "yes");
        }
    } else if (digits(s) && status_in(status, 129)) {
        QD_dev_log(h, QD_LOG_INFO, "APPROVED OFFLINE");
        Q_hash_multi_u64_remove(epe::st(h), EPE_IN_TRANSACTION);
        *next = epe_payment_start::KEY_ZIP;
        // KEY_ZIP also serves as the way to the card removal: zip_pre() passes it over unless a
        // keyed entry asked for a ZIP, and REMOVE_CARD follows.
        out = Q_SM_NEXT;
    } else if (digits(s) && status_in(status, 128)) {
        // A decline does not return at once. The PIN and track 2 parts still run and the chip data
        // is still stored, and the last line turns the recorded failure into an error.
        fail(QD_RESULT_CARDDECLINE, "DECLINED OFFLINE");
    } else {
        QD_result_t code = QD_RESULT_GENERICFAIL;
        char *text = QD_epe_stat_to_msg(s.c_str(), &code, h, step.c_str());
        // Any status outside the three decision classes is an error here. One that the message
        // lookup regards as success is still no decision, so it is reported as an improper
        // response. Unlike a decline, this path returns before any chip data is stored.
        if (code == QD_RESULT_SUCCESS) {
            QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "improper EMV response in payment/start: %s", text);
        } else {
            QD_epe_log_error(h, code, "%s", text);
        }
        Q_free(text);
        return Q_SM_ERROR;
    }
    std::string pin = value(r, "pinstatus");
    // An absent status counts as 0: no online PIN was entered and there is nothing to store.
    long pinstatus = pin.empty() ? 0 : std::strtol(pin.c_str(), nullptr, 10);
    if (pinstatus == 1) {
        // The PIN block is of use only together with the serial number of its key, so both must be
        // present before either is stored.
        if (!has(r, "encryptedpin")) {
            fail(QD_RESULT_DEVICE_ERROR, "online PIN: pin block missing");
        } else if (!has(r, "ksn")) {
            fail(QD_RESULT_DEVICE_ERROR, "online PIN: pin KSN missing");
        } else {
            result(h, "pin", value(r, "encryptedpin"));
            result(h, "ksn", value(r, "ksn"));
        }
    } else if (pinstatus == -1) {
        fail(QD_RESULT_DEVICE_ERROR, "online PIN: encryption failed");
    } else if (pinstatus != 0) {
        fail(QD_RESULT_DEVICE_ERROR, "online PIN: unknown error");
    }
    // The readable track 2 equivalent is masked and joined by a bar to its encrypted copy, the
    // same layout swiped() uses for encrypted tracks. A chip without tag 57 skips the whole block.
    if (encrypted && has(r, "Emv.Tag.57")) {
        if (!has(r, "Emv.Tag.Encrypted.57")) {
            fail(QD_RESULT_DEVICE_ERROR, "encrypted track2 eq data is expected, but missing");
        } else {
            result(h, "e_trackdata",
                   epe::track_text(value(r, "Emv.Tag.57"), 0, 'D', 0, true) + "|" +
                       value(r, "Emv.Tag.Encrypted.57"));
        }
        // Tags 57 and 5A hold the account number in EMV data, so they must go before tags_to_icc()
        // below writes the set into "icc". They are removed even when the encrypted copy was
        // missing.
        Q_tlv_tag_remove(tags, "57");
        Q_tlv_tag_remove(tags, "5A");
        // The reply's values hold the same data a second time, beside the parsed tags, so it is
        // taken out there as well.
        for (const char *k : {"Emv.Tag.57", "Emv.Tag.5A", "Emv.Tag.Encrypted.57", "Emv.Tag.Encrypted.5A"}) {
            Q_hash_dict_remove(r.values, k);
        }
    }
    tags_to_icc(h, tags);
    return fail.failed ? Q_SM_ERROR : out;
}

int start_event(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "payment/start event response");
    if (r.result != EPE_SENT) {
        QD_epe_response_clean(&r);
        return epe::sent(r.result);
    }
    int out = Q_SM_NEXT;
    std::string resp = value(r, "response");
    std::string step = step_of(r);
    bool encrypted = false;
    uint64_t flags = 0;
    // As in start_request(), the presence of the entry marks a keyed transaction, whatever its
    // value.
    bool keyed_entry = Q_hash_multi_u64_get_uint(epe::st(h), EPE_KEYED_VERIFY, &flags);
    // Status 408 and response "1" both mean there is no event to handle yet. Any response other
    // than "0" after that is a failure.
    if (r.status == 408 || resp == "1") {
        *next = epe_payment_start::POLL;
    } else if (resp != "0") {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "payment/start failed while waiting for events");
        out = Q_SM_ERROR;
    } else {
        if (!step.empty()) {
            Q_hash_multi_u64_insert_bool(epe::st(h), EPE_PAYMENT_STEP_SEEN, true);
        }
        // This comes before any card data is read, because swiped(), keyed() and chip() choose
        // between clear and encrypted fields by the flag it sets.
        if (!encryption(h, r, encrypted)) {
            out = Q_SM_ERROR;
        } else if (same(step, "MSR")) {
            out = swiped(h, r, encrypted);
        } else if (value(r, "Emv.Status") == "0") {
            // Emv.Status "0" is progress, not a decision. In a keyed entry such an event carries
            // the cardholder's next answer; with a card it only means to poll on.
            if (keyed_entry) {
                out = keyed(h, r, encrypted, flags, next);
            } else {
                *next = epe_payment_start::POLL;
            }
        } else {
            // An event without an Emv.Status lands here as well and ends in chip() as an error.
            out = chip(h, r, encrypted, next);
        }
    }
    QD_epe_response_clean(&r);
    return out;
}

// The ZIP code runs only when the keyed entry asked for it.
bool zip_pre(void *d, int *status, uint64_t *) {
    // Returning false skips the input, and the Q_SM_NEXT put into status lets the flow go on to
    // the card removal instead of failing.
    uint64_t flags = 0;
    if (Q_hash_multi_u64_get_uint(epe::st(epe::dev(d)), EPE_KEYED_VERIFY, &flags) && (flags & 4u) != 0) {
        return true;
    }
    *status = Q_SM_NEXT;
    return false;
}

int zip_post(void *d, int sub_status, uint64_t *) {
    QD_t *h = epe::dev(d);
    if (sub_status != Q_SM_DONE) {
        return Q_SM_ERROR;
    }
    // The general input flow leaves what was typed under "input". It is moved to "zip" so that the
    // payment result does not also carry the generic key.
    Q_hash_dict_t *res = qd::result_dict(h);
    const char *typed = Q_hash_dict_get(res, "input");
    result(h, "zip", typed != nullptr ? typed : "");
    Q_hash_dict_remove(res, "input");
    // The ZIP is the last question of a keyed entry, so the transaction ends here, as it does in
    // keyed_next() when no ZIP was asked for.
    Q_hash_multi_u64_remove(epe::st(h), EPE_IN_TRANSACTION);
    return Q_SM_NEXT;
}

// ---- payment complete ----

int complete_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    const char *icc = Q_hash_multi_u64_get_str_direct(epe::st(h), EPE_ICC);
    char err[128] = "";
    Q_hash_dict_t *tags = Q_tlv_parse_tlv(icc != nullptr ? icc : "", err, sizeof err, Q_TLV_PARSE_SECRET);
    // Unreadable host data does not stop the completion: an empty set takes its place, so that the
    // terminal still gets an answer. Without an 8A, EQ11 then stays "01" unless the offline flag
    // is set.
    if (tags == nullptr) {
        QD_dev_log(h, QD_LOG_INFO, "host's chip data not read: %s", err);
        tags = Q_tlv_parse_tlv("", nullptr, 0, Q_TLV_PARSE_SECRET);
    }
    QD_epe_log_tags(h, QD_LOG_TRACE, "Tags:", tags);
    // EQ11 is "03" when the offline flag is set, whatever the host sent. Otherwise it is "00" if
    // the response code in tag 8A approves, and "01" in all other cases, a missing 8A included.
    // The code is compared as hex of its characters: "3030" is "00", "3130" is "10", "3131" is
    // "11", and the prefix "59" is the letter Y.
    std::string eq11 = "01";
    if (QD_epe_flag(h, EPE_OFFLINE)) {
        eq11 = "03";
    } else if (const char *arc = Q_tlv_tag_get_data_raw(tags, "8A")) {
        if (std::strcmp(arc, "3030") == 0 || std::strcmp(arc, "3130") == 0 || std::strcmp(arc, "3131") == 0 ||
            std::strncmp(arc, "59", 2) == 0) {
            eq11 = "00";
        }
    }
    QD_dev_log(h, QD_LOG_TRACE, "  Emv.Tag.EQ11: %s", eq11.c_str());
    Q_hash_dict_t *vars = Q_hash_dict_create(4, 75, 0);
    Q_hash_dict_insert(vars, "Emv.Tag.EQ11", eq11.c_str());
    // Tags 71 and 72 are the issuer's scripts for the card. They travel together as TLV in EQ12
    // and are then removed from the set, so that they do not go out a second time among the tags.
    // If EQ12 cannot be built, the request goes out without them.
    if (Q_tlv_tag_get_data_raw(tags, "71") != nullptr || Q_tlv_tag_get_data_raw(tags, "72") != nullptr) {
        char *scripts = Q_tlv_output_tlv_pattern("71!|72!", tags, err, sizeof err);
        if (scripts != nullptr && *scripts != '\0') {
            QD_dev_log(h, QD_LOG_TRACE, "  Emv.Tag.EQ12: %s", scripts);
            Q_hash_dict_insert(vars, "Emv.Tag.EQ12", scripts);
        } else if (*err != '\0') {
            QD_dev_log(h, QD_LOG_INFO, "Error building EQ12: %s", err);
        }
        Q_free(scripts);
        Q_tlv_tag_remove(tags, "71");
        Q_tlv_tag_remove(tags, "72");
    }
    return epe::sent(
        QD_epe_send_post(h, next, "payment/complete", vars, tags, EPE_REPLY_MS, "complete txn request"));
}

int complete_response(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "complete txn response");
    int out = epe::sent(r.result);
    if (r.result == EPE_SENT && !epe::response_ok(r)) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "payment/complete failed");
        out = Q_SM_ERROR;
    }
    QD_epe_response_clean(&r);
    return out;
}

int complete_poll(void *d, uint64_t *next) {
    return event_poll(epe::dev(d), next, "payment/complete event request");
}

int complete_event(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "payment/complete event response");
    if (r.result != EPE_SENT) {
        QD_epe_response_clean(&r);
        return epe::sent(r.result);
    }
    int out = Q_SM_NEXT;
    std::string s = value(r, "Emv.Status");
    // Nothing has been decided after a 408 or an Emv.Status of "0", so both poll again with the
    // transaction still marked as open.
    if (r.status == 408) {
        *next = epe_complete::POLL;
    } else if (value(r, "response") != "0") {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "payment/complete failed while waiting for events");
        out = Q_SM_ERROR;
    } else if (s == "0") {
        *next = epe_complete::POLL;
    } else {
        // From here on the terminal has given its final word, so the flag goes for an approval, a
        // decline and an improper status alike.
        Q_hash_multi_u64_remove(epe::st(h), EPE_IN_TRANSACTION);
        // Only the declined and approved classes count at this point. The go-online class that
        // chip() accepts falls into the error branch, because the host has already answered.
        uint64_t status = digits(s) && s.size() < 10 ? std::strtoull(s.c_str(), nullptr, 10) : 1;
        if (digits(s) && status_in(status, 128)) {
            QD_epe_log_error(h, QD_RESULT_CARDDECLINE, "DECLINED");
            out = Q_SM_ERROR;
        } else if (digits(s) && status_in(status, 129)) {
            // out stays Q_SM_NEXT, which leads on to the card removal.
            QD_dev_log(h, QD_LOG_INFO, "APPROVED");
        } else {
            QD_result_t code = QD_RESULT_GENERICFAIL;
            char *text = QD_epe_stat_to_msg(s.c_str(), &code, h, step_of(r).c_str());
            if (code == QD_RESULT_SUCCESS) {
                QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "improper EMV response in payment/complete: %s",
                                 text);
            } else {
                QD_epe_log_error(h, code, "%s", text);
            }
            Q_free(text);
            out = Q_SM_ERROR;
        }
        // The chip data is stored for declines and errors too, not only for approvals. A reply
        // without tags is accepted by tags_to_icc().
        tags_to_icc(h, r.tags);
    }
    QD_epe_response_clean(&r);
    return out;
}

// ---- PIN ----

int pin_request(void *d, uint64_t *next) {
    return epe::sent(QD_epe_send_get(epe::dev(d), next, "payment/pin", nullptr, EPE_REPLY_MS, "get pin"));
}

int pin_response(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    int r = epe::sent(QD_epe_receive_discard(h, next, true, "get pin response"));
    // The time limit starts once the terminal has answered the request and covers all the polls
    // that follow together. pin_event() stops the timer.
    if (r == Q_SM_NEXT) {
        QD_epe_overall_start(h, PIN_MS);
    }
    return r;
}

int pin_poll(void *d, uint64_t *next) {
    return event_poll(epe::dev(d), next, "payment/pin event request");
}

int pin_event(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "payment/pin event response");
    // A 408 returns before the timer is stopped, so polling again does not give the cardholder
    // more time.
    if (r.result == EPE_SENT && r.status == 408) {
        QD_epe_response_clean(&r);
        *next = epe_pin::POLL;
        return Q_SM_NEXT;
    }
    if (r.result == EPE_WAIT) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(QD_epe_data(h)->overall_timer);
    if (r.result != EPE_SENT) {
        QD_epe_response_clean(&r);
        return Q_SM_ERROR;
    }
    // err points only at string literals, so it remains valid after the reply has been cleaned and
    // can be logged then. The serial number and the PIN block are stored only when both are
    // present and the status is "1".
    const char *err = nullptr;
    std::string status = value(r, "pinstatus");
    if (!epe::response_ok(r)) {
        err = "payment/pin failed while waiting for events";
    } else if (status == "1" && !has(r, "ksn")) {
        err = "PIN entry failed due to missing KSN";
    } else if (status == "1" && !has(r, "encryptedpin")) {
        err = "PIN entry failed due to missing pin block";
    } else if (status == "-1") {
        err = "PIN entry failed due to encryption error";
    } else if (status != "1") {
        err = "PIN entry failed";
    } else {
        result(h, "ksn", value(r, "ksn"));
        result(h, "pin", value(r, "encryptedpin"));
    }
    QD_epe_response_clean(&r);
    if (err != nullptr) {
        QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "%s", err);
        return Q_SM_ERROR;
    }
    return Q_SM_DONE;
}

// ---- card removal ----

int remove_request(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    // A removal already asked for is not asked for again, and the flow ends at once as done. This
    // matters because the payment flows have the card removal both as their last state and in
    // their clean-up.
    if (QD_epe_flag(h, EPE_REMOVAL_REQUESTED)) {
        return Q_SM_DONE;
    }
    int r = QD_epe_send_get(h, next, "payment/remove", nullptr, EPE_REPLY_MS, "remove card");
    // On a wait the request is not finished and this step runs again. Setting the flag already
    // would make that second run end at the test above without the card having been asked for.
    if (r != EPE_WAIT) {
        Q_hash_multi_u64_insert_bool(epe::st(h), EPE_REMOVAL_REQUESTED, true);
        QD_emvstatus_update(h, 2);
    }
    return epe::sent(r);
}

int remove_response(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "remove card response");
    int out = epe::sent(r.result);
    if (r.result == EPE_SENT) {
        // Response "4" ends the flow without waiting for an event. The flag is removed so that a
        // later removal sends its own request. Any other reply starts the time limit for the
        // polls.
        if (value(r, "response") == "4") {
            Q_hash_multi_u64_remove(epe::st(h), EPE_REMOVAL_REQUESTED);
            out = Q_SM_DONE;
        } else {
            QD_epe_overall_start(h, REMOVE_MS);
        }
    }
    QD_epe_response_clean(&r);
    return out;
}

int remove_poll(void *d, uint64_t *next) {
    return event_poll(epe::dev(d), next, "payment/remove event request");
}

int remove_event(void *d, uint64_t *next) {
    QD_t *h = epe::dev(d);
    QD_epe_response_t r = QD_epe_receive(h, next, true, "payment/remove event response");
    // A wait returns before the flag and the timer are touched, since the removal is still going
    // on.
    if (r.result == EPE_WAIT) {
        return Q_SM_WAIT;
    }
    int out = Q_SM_ERROR;
    // Both a 408 and a successful event for a step other than "RemoveCard" poll on, with the timer
    // still running, so unrelated events do not extend the limit.
    if (r.result == EPE_SENT && r.status == 408) {
        *next = epe_remove_card::POLL;
        out = Q_SM_NEXT;
    } else if (r.result == EPE_SENT && epe::response_ok(r) && !same(step_of(r), "RemoveCard")) {
        *next = epe_remove_card::POLL;
        out = Q_SM_NEXT;
    } else {
        // Success, a refusal by the terminal and a failed receive all meet here. The flag and the
        // timer are given up together, so that a later removal starts afresh.
        if (r.result == EPE_SENT && epe::response_ok(r)) {
            out = Q_SM_DONE;
        } else if (r.result == EPE_SENT) {
            QD_epe_log_error(h, QD_RESULT_DEVICE_ERROR, "payment/remove failed while waiting for events");
        }
        Q_hash_multi_u64_remove(epe::st(h), EPE_REMOVAL_REQUESTED);
        Q_event_timer_stop(QD_epe_data(h)->overall_timer);
    }
    QD_epe_response_clean(&r);
    return out;
}

} // namespace

namespace epe {

// The terminal's transaction is cancelled first and the card asked for afterwards.
// flow_remove_card() must pass false: with true, the two functions would call each other without
// end while building the machines.
Q_state_machine_t *cleanup_cancel(bool remove_card) {
    Q_state_machine_t *cleanup = qd::kit::machine("cleanup", epe_cleanup::name);
    add_cleanup_sub(cleanup, epe_cleanup::CANCEL, "cleanup cancel", flow_cancel());
    if (remove_card) {
        add_cleanup_sub(cleanup, epe_cleanup::REMOVE_CARD, "cleanup remove card", flow_remove_card());
    }
    return cleanup;
}

Q_state_machine_t *flow_remove_card() {
    Q_state_machine_t *m = machine(EPE_FLOW_REMOVE_CARD, "payment/remove", epe_remove_card::name);
    // The clean-up only cancels, since this flow is itself the card removal.
    Q_state_machine_t *cleanup = cleanup_cancel(false);
    add(m, epe_remove_card::REQUEST, "remove card request", remove_request, cleanup);
    // The clean-up machine must exist until add() has attached it to a state; the local one is
    // then given up. The other flows keep the same order.
    Q_state_machine_destroy(cleanup);
    add(m, epe_remove_card::RESPONSE, "remove card response", remove_response);
    add(m, epe_remove_card::POLL, "request payment event (poll)", remove_poll);
    add(m, epe_remove_card::EVENT, "receive payment event", remove_event);
    return m;
}

Q_state_machine_t *flow_payment_start() {
    Q_state_machine_t *m = machine(EPE_FLOW_PAYMENT_START, "payment/start", epe_payment_start::name);
    // A transaction left over from before is cancelled first, so that the start request does not
    // meet one still running.
    add_sub(m, epe_payment_start::CANCEL, "cancel prior", flow_cancel());
    add(m, epe_payment_start::START_REQUEST, "start txn request", start_request);
    // The terminal's transaction is cleared and the card asked for once
    // the start went out, whatever ends the flow in error afterwards.
    Q_state_machine_t *cleanup = cleanup_cancel(true);
    add(m, epe_payment_start::START_RESPONSE, "start txn response", start_response, cleanup);
    Q_state_machine_destroy(cleanup);
    // These states up to POLE_RESPONSE are entered only by jumps: the keyed ones from
    // keyed_next(), the pole ones from start_poll(). Each pair leads back to POLL.
    add(m, epe_payment_start::KEY_EXPD, "key expiration date", expd_request);
    add(m, epe_payment_start::KEY_EXPD_RESPONSE, "key expiration date response", keyed_response);
    add(m, epe_payment_start::KEY_CVV, "key CVV", cvv_request);
    add(m, epe_payment_start::KEY_CVV_RESPONSE, "key CVV response", keyed_response);
    add(m, epe_payment_start::POLE, "request payment event (poll)", pole_request);
    add(m, epe_payment_start::POLE_RESPONSE, "receive payment event", pole_response);
    add(m, epe_payment_start::POLL, "request payment event (poll)", start_poll);
    add(m, epe_payment_start::EVENT, "receive payment event", start_event);
    add_sub(m, epe_payment_start::KEY_ZIP, "key zip", flow_input(), zip_pre, zip_post);
    // Reached after an offline approval or an entered ZIP. A swipe, an online decision and a keyed
    // entry without ZIP finish earlier with Q_SM_DONE and do not pass through here.
    add_sub(m, epe_payment_start::REMOVE_CARD, "remove card", flow_remove_card());
    return m;
}

Q_state_machine_t *flow_payment_complete() {
    Q_state_machine_t *m = machine(EPE_FLOW_PAYMENT_COMPLETE, "payment/complete", epe_complete::name);
    // The card is still in the reader during a completion, so the clean-up asks for it too; the
    // normal path does so in the last state.
    Q_state_machine_t *cleanup = cleanup_cancel(true);
    add(m, epe_complete::REQUEST, "complete txn request", complete_request, cleanup);
    Q_state_machine_destroy(cleanup);
    add(m, epe_complete::RESPONSE, "complete txn response", complete_response);
    add(m, epe_complete::POLL, "request payment event (poll)", complete_poll);
    add(m, epe_complete::EVENT, "receive payment event", complete_event);
    add_sub(m, epe_complete::REMOVE_CARD, "remove card", flow_remove_card());
    return m;
}

Q_state_machine_t *flow_pin() {
    Q_state_machine_t *m = machine(EPE_FLOW_PIN, "payment/pin", epe_pin::name);
    // This flow reads no card, so its clean-up cancels the terminal's request without asking for a
    // removal.
    Q_state_machine_t *cleanup = cleanup_cancel(false);
    add(m, epe_pin::REQUEST, "request pin entry", pin_request, cleanup);
    Q_state_machine_destroy(cleanup);
    add(m, epe_pin::RESPONSE, "request pin entry response", pin_response);
    add(m, epe_pin::POLL, "request payment event (poll)", pin_poll);
    add(m, epe_pin::EVENT, "receive payment event", pin_event);
    return m;
}

} // namespace epe
