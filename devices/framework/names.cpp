// Names of the library's codes and enumerations, for logs and for the
// host's lists.
#include "fake/fake.h"
#include "qd_handle.h"

#include <corlane/list.h>

#include <cstring>
#include <string>
#include <strings.h>

namespace {

// The place in the table is the code itself, from 0 to 38: SUCCESS is 1, CANCEL is 19, PAPERJAM is
// 38. A code added in the middle of the enumeration needs its name at the same place, and one
// added at the end also needs the bound in QD_result_to_str raised, or it prints as UNKNOWN.
const char *const result_names[] = {"NONE",
                                    "SUCCESS",
                                    "FUNCNOTSUPPORTED",
                                    "CANNOTRUN",
                                    "VERSIONNOTSUPPORTED",
                                    "INVALIDUSE",
                                    "PARAMNOTSUPPORTED",
                                    "NOTFOUND",
                                    "OPRUNNING",
                                    "NOTOPEN",
                                    "ALREADYOPEN",
                                    "MUSTREBOOT",
                                    "GENERICFAIL",
                                    "DEVICECONNUNSUPPORTED",
                                    "DEVICE_SWAPPED",
                                    "DEVICE_UNSUPPORTED",
                                    "DEVICE_ERROR",
                                    "DEVICE_DISCONNECTED",
                                    "DECLINE",
                                    "CANCEL",
                                    "CORRECTION",
                                    "TIMEOUT",
                                    "BADREAD",
                                    "MACFAILURE",
                                    "BADPIN",
                                    "CARDDECLINE",
                                    "CARDREMOVED",
                                    "EXPIRED",
                                    "CARDAPPBLOCKED",
                                    "UNSUPPORTEDCARD",
                                    "CHIPCARDSWIPED",
                                    "CHIPINACCESSIBLE",
                                    "FAILURE_ICC",
                                    "FAILURE_CLESS",
                                    "FAILURE_CLESS_2PCARD",
                                    "CLESS_OVERLIMIT",
                                    "DEVICENOTLOADED",
                                    "NOPAPER",
                                    "PAPERJAM"};

// The row is the device type. Row 0 is null and must not reach a string function, so both readers
// start at 1. The strings serve in both directions: changing one changes what the logs show and
// also what QD_dev_type_from_string accepts.
const char *const type_names[] = {nullptr,
                                  "ingenico_rba",
                                  "ingenico_upp",
                                  "ingenico_tcpx",
                                  "idtech_spectrum_pro",
                                  "idtech_augusta",
                                  "bbpos_cros",
                                  "equinox_epe",
                                  "idtech_neo",
                                  "epson_esc",
                                  "star_line",
                                  "seiko",
                                  "generic_barcode",
                                  "inateck",
                                  "pax",
                                  "xpi"};

// Connection kinds in bit order, named by the table of location kinds.
constexpr size_t n_conns = 10;
// Ties the count to the enumeration: with ten kinds the top bit is 1 << 9 = 512. If the highest
// kind moves and n_conns does not, the build stops here, before the loops below can miss a kind.
static_assert(1u << (n_conns - 1) == QD_CONN_SDK, "the highest connection kind");
// Takes a bit position, not a flag: position 3 asks for the kind with value 8. The row found is
// read without a null test, so a caller keeps bit below n_conns.
const char *conn_name(size_t bit) {
    return QD_location_kind_of(static_cast<QD_conn_t>(1u << bit))->name;
}

const char *msg_or(int lang, int id, const char *fallback) {
    const char *t = qd::msg(lang, id);
    return t != nullptr ? t : fallback;
}

} // namespace

extern "C" {

const char *QD_result_to_str(int code) {
    if (code < 0 || code > QD_RESULT_PAPERJAM) {
        return "UNKNOWN";
    }
    return result_names[code];
}

// Each level is a single bit and is matched whole, so a mask of two levels, such as 3, yields
// UNKNOWN.
const char *QD_loglevel_to_str(int level) {
    switch (level) {
    case 0:
        return "NONE";
    case 1:
        return "ERROR";
    case 2:
        return "WARN";
    case 4:
        return "INFO";
    case 8:
        return "PARAMS";
    case 16:
        return "DETAIL";
    case 32:
        return "TRACE";
    case 64:
        return "IO";
    case 128:
        return "DEBUG";
    default:
        return "UNKNOWN";
    }
}

// The languages stand in the order of their values, 0 to 4. The lower-case and long tables and
// QD_lang_from_string repeat that order, so a new language goes into all four, together with their
// bounds.
const char *QD_lang_to_string(int lang) {
    static const char *const n[] = {"EN", "FR", "ES", "DE", "IT"};
    return lang >= 0 && lang <= 4 ? n[lang] : "UNKNOWN";
}

const char *QD_lang_to_string_lower(int lang) {
    static const char *const n[] = {"en", "fr", "es", "de", "it"};
    return lang >= 0 && lang <= 4 ? n[lang] : "unknown";
}

const char *QD_lang_to_string_long(int lang) {
    static const char *const n[] = {"ENGLISH", "FRANCAIS", "ESPANOL", "DEUTSCHE", "ITALIANO"};
    return lang >= 0 && lang <= 4 ? n[lang] : "UNKNOWN";
}

// Compares the whole text without regard to case: "FR" gives 1, while "french" matches nothing.
// Null and unknown texts give English, so the result cannot tell a caller that the text was not
// understood.
QD_lang_t QD_lang_from_string(const char *text) {
    static const char *const n[] = {"en", "fr", "es", "de", "it"};
    if (text != nullptr) {
        for (int i = 0; i < 5; ++i) {
            if (strcasecmp(text, n[i]) == 0) {
                return static_cast<QD_lang_t>(i);
            }
        }
    }
    return QD_LANG_EN;
}

// Value 1 is MSR, 2 is CONTACT and 4 is CONTACTLESS. The tests must run from the widest
// combination to the single bits: 7 also satisfies the tests for 6, 5 and 3, and a pair tested
// first would hide the third name. Higher bits are ignored when a low one is set, so 9 reads MSR,
// while 8 alone reads UNKNOWN.
const char *QD_interface_to_string(uint32_t interfaces) {
    if (interfaces == 0) {
        return "NONE";
    }
    if ((interfaces & 7u) == 7u) {
        return "CONTACT|CONTACTLESS|MSR";
    }
    if ((interfaces & 6u) == 6u) {
        return "CONTACT|CONTACTLESS";
    }
    if ((interfaces & 5u) == 5u) {
        return "CONTACTLESS|MSR";
    }
    if ((interfaces & 3u) == 3u) {
        return "CONTACT|MSR";
    }
    if (interfaces & 2u) {
        return "CONTACT";
    }
    if (interfaces & 4u) {
        return "CONTACTLESS";
    }
    if (interfaces & 1u) {
        return "MSR";
    }
    return "UNKNOWN";
}

// The mask itself is the index: 3 picks message 111 and 7 picks 109. Entry 0 only keeps the others
// in place. A mask of 0 or above 7 gives null here, where QD_interface_to_string gives a word.
const char *QD_interface_to_display_string(QD_t *h, uint32_t interfaces) {
    static const int ids[] = {0, 114, 113, 111, 115, 112, 110, 109};
    if (interfaces < 1 || interfaces > 7) {
        return nullptr;
    }
    return QD_msg_to_string_dev(h, ids[interfaces]);
}

// The three low bits index the table, so 5 reads EXP|ZIP. Row 0 is null: flags with only higher
// bits set, such as 8, are caught before the lookup and read UNKNOWN.
const char *QD_keyedverify_to_string(uint32_t flags) {
    static const char *const n[] = {nullptr, "EXP",     "CVV",     "EXP|CVV",
                                    "ZIP",   "EXP|ZIP", "CVV|ZIP", "EXP|CVV|ZIP"};
    if (flags == 0) {
        return "NONE";
    }
    uint32_t low = flags & 7u;
    return low == 0 ? "UNKNOWN" : n[low];
}

const char *QD_pin_type_to_string(int type) {
    switch (type) {
    case 1:
        return "DUKPT";
    case 2:
        return "MASTERSESSION";
    case 3:
        return "SECCODE";
    default:
        return "UNKNOWN";
    }
}

const char *QD_extselect_to_str(int type) {
    switch (type) {
    case 0:
        return "NONE";
    case 1:
        return "AID";
    default:
        return "UNKNOWN";
    }
}

const char *QD_extselect_title_str(int lang, int type) {
    return qd::msg(lang, type == 1 ? 141 : 1);
}

const char *QD_inputtype_to_str(int type) {
    static const char *const n[] = {"none",   "phonenum",        "invoicenum", "zip",
                                    "amount", "cashback amount", "tip amount", "email"};
    return type >= 0 && type <= 7 ? n[type] : "unknown";
}

const char *QD_cardtype_to_str(uint32_t type) {
    switch (type) {
    case 1:
        return "VISA";
    case 2:
        return "MC";
    case 4:
        return "AMEX";
    case 8:
        return "DISC";
    case 16:
        return "JCB";
    case 32:
        return "CUP";
    case 64:
        return "VISA DEBIT";
    case 128:
        return "MC DEBIT";
    case 256:
        return "DEBIT";
    case 512:
        return "INTERAC";
    case 1024:
        return "GIFT";
    case 2048:
        return "EBT";
    default:
        return "UNKNOWN";
    }
}

// Types 1 to 10 pick a message id, so type 3 asks for message 37; the first entry only aligns the
// table. Other types use message 1.
const char *QD_trantype_to_str(int lang, int type) {
    static const int ids[] = {1, 25, 28, 37, 36, 38, 39, 40, 41, 42, 43};
    return msg_or(lang, (type >= 1 && type <= 10) ? ids[type] : 1, "UNKNOWN");
}

// Status 1 is message 122 and status 19 is message 140. If there is no text for the id, message
// 128, which is also the text of status 7, stands in; that second lookup is returned untested and
// may be null.
const char *QD_status_to_str(int lang, int status) {
    const char *t = qd::msg(lang, (status >= 1 && status <= 19) ? status + 121 : 1);
    return t != nullptr ? t : qd::msg(lang, 128);
}

// Names exactly one kind; a mask of two kinds reads UNKNOWN here and belongs in
// QD_conns_to_string.
const char *QD_conn_to_string(uint32_t conn) {
    if (conn == 0) {
        return "NONE";
    }
    for (size_t i = 0; i < n_conns; ++i) {
        if (conn == (1u << i)) {
            return conn_name(i);
        }
    }
    return "UNKNOWN";
}

// Names come out in bit order, and bits beyond the known kinds add nothing. The text is from
// strdup on both paths, "NONE" included, so the caller frees it without looking at it.
char *QD_conns_to_string(uint32_t conns) {
    std::string out;
    for (size_t i = 0; i < n_conns; ++i) {
        if (conns & (1u << i)) {
            if (!out.empty()) {
                out += '|';
            }
            out += conn_name(i);
        }
    }
    return strdup(out.empty() ? "NONE" : out.c_str());
}

// Takes the names in the form QD_conns_to_string joins them, in either letter case. A part that
// matches no kind is skipped silently, and null text gives 0.
uint32_t QD_conn_from_string(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    uint32_t flags = 0;
    Q_list_str_t *parts = Q_list_str_split(text, '|', 0);
    for (size_t p = 0; p < Q_list_str_count(parts); ++p) {
        const char *part = Q_list_str_get(parts, p);
        for (size_t i = 0; i < n_conns; ++i) {
            if (strcasecmp(part, conn_name(i)) == 0) {
                flags |= 1u << i;
            }
        }
    }
    Q_list_str_destroy(parts);
    return flags;
}

// The scripted type has no row in type_names, so it is named before the range test.
const char *QD_dev_type_to_str(int type) {
    if (type == QD_DEV_TYPE_FAKE) {
        return "fake";
    }
    return type >= 1 && type <= QD_DEV_TYPE_MAX ? type_names[type] : "UNKNOWN";
}

QD_dev_type_t QD_dev_type_from_string(const char *text) {
    if (text != nullptr) {
        for (int t = 1; t <= QD_DEV_TYPE_MAX; ++t) {
            if (strcasecmp(text, type_names[t]) == 0) {
                return static_cast<QD_dev_type_t>(t);
            }
        }
        // Only a process that plays scripted terminals knows this name.
        if (strcasecmp(text, "fake") == 0 && QD_fake_enabled()) {
            return QD_DEV_TYPE_FAKE;
        }
    }
    return QD_DEV_TYPE_UNKNOWN;
}

const char *QD_msg_to_string_dev(QD_t *h, int id) {
    return qd::msg(QD_dev_get_current_language(h), id);
}

QD_lang_t QD_dev_get_default_language(QD_t *h) {
    if (h == nullptr) {
        return QD_LANG_EN;
    }
    std::lock_guard<std::mutex> lk(h->lang_mutex);
    return h->default_lang;
}

// Takes lang_mutex, which is not recursive, so code that already holds it must not call this or
// QD_msg_to_string_dev.
QD_lang_t QD_dev_get_current_language(QD_t *h) {
    if (h == nullptr) {
        return QD_LANG_EN;
    }
    std::lock_guard<std::mutex> lk(h->lang_mutex);
    return h->current_lang;
}

// Changes the handle's value only. No driver slot is called, unlike in QD_dev_set_language, which
// runs as an operation.
QD_result_t QD_dev_set_default_language(QD_t *h, QD_lang_t lang) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_log(h, QD_LOG_INFO, "set default language: %s", QD_lang_to_string(lang));
    std::lock_guard<std::mutex> lk(h->lang_mutex);
    h->default_lang = lang;
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_set_current_language(QD_t *h, QD_lang_t lang) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_log(h, QD_LOG_INFO, "set current language: %s", QD_lang_to_string(lang));
    std::lock_guard<std::mutex> lk(h->lang_mutex);
    h->current_lang = lang;
    return QD_RESULT_SUCCESS;
}

} // extern "C"
