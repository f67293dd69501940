// Request key validation: one validator per action, registered by name,
// each using only its own compiled patterns.
#include "comm/ac_validate.h"

#include "core/util.h"

#include <corlane/regex.h>
#include <kestrix/kestrix.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// ---- patterns ---------------------------------------------------------------

const char *const kMoneyReason = "Must be numeric with or without cents. E.g. 'D.CC' or 'D'";

// One row per key, shared by all validators that check that key, so a key has the same form and
// the same refusal text in each action.
struct KeyPattern {
    const char *key;
    // Null when the text is built at run time; pattern_text() resolves it. As an example of the
    // forms, \d++(?:\.\d{0,2}+)?+ takes "12", "12." and "12.50" whole, but of "12.505" only the
    // first five characters. A leading \d*+ instead of \d++ also takes an empty value.
    const char *text;
    // Put after the key name in the message of Check::pattern(), so it reads as the second half of
    // a sentence.
    const char *reason;
};

// Possessive forms of the plain patterns listed in the header: once a run of
// digits, base64 characters or "any character" has been taken, no shorter run
// could let the rest match, so nothing is ever given back.
const KeyPattern kKeyPatterns[] = {
    {"o_up_amount", R"(-?+\d++(?:\.\d{0,2}+)?+)", kMoneyReason},
    {"amount", R"(\d*+(?:\.\d{0,2}+)?+)", kMoneyReason},
    {"cashbackamount", R"(\d*+(?:\.\d{0,2}+)?+)", kMoneyReason},
    {"examount", R"(\d++(?:\.\d{0,2}+)?+)", kMoneyReason},
    {"surchargeamount", R"(\d++(?:\.\d{0,2}+)?+)", kMoneyReason},
    {"o_tipeligibleamount", R"(\d++(?:\.\d{0,2}+)?+)", kMoneyReason},
    {"tax", R"((?i)NT|\d*+(?:\.\d{0,2}+)?+)",
     "Must be 'NT' or numeric with or without cents. E.g. 'D.CC' or 'D'"},
    {"o_foodamount", R"((?i)maybe|\d++(?:\.\d{0,2}+)?+)",
     "Must be 'maybe' or numeric with or without cents. E.g. 'D.CC' or 'D'"},
    {"laneid", R"(\d++)", "Must be numeric"},
    {"timestamp", R"(\d++)", "Must be numeric"},
    {"timeout", R"(\d++)", "Must be numeric"},
    {"ptrannum", R"(\d++)", "Must be numeric"},
    {"account", R"(\d{4})", "Data format invalid"},
    {"expdate", R"((?:0[1-9]|1[0-2])\d{2})", "Must be numeric MMYY"},
    // Written from the device library's table of location kinds (device_pattern).
    {"o_device", nullptr,
     "Invalid device type: Only one of 'HID:[serialnum]', 'SER:port', 'MFI:protocol,[serialnum]', "
     "'BT:mac,[uuid]', 'BLE:identifier', 'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', "
     "'IPCLIENT:serialnum' or 'SDK' is supported"},
    {"o_b64data", "[a-zA-Z0-9+/\\n]++={0,2}+\\n*+", "Must be base64 encoded data"},
};

// The location pattern from the table of kinds: the words that may stand
// alone, then those that need a path, in table order
// ("(?i)(?:HID|USB|SDK)(?::?|:.*+)|(?:SER|MFI|...):.++").
const char *device_pattern() {
    // Built once, on the first call, and safely if several threads arrive together. The string is
    // static because callers keep the pointer returned below.
    static const std::string text = [] {
        std::string alone, with_path;
        size_t n = 0;
        const QD_location_kind_t *kinds = QD_location_kinds(&n);
        for (size_t i = 0; i < n; i++) {
            // Only kinds that must have a path go to the second group. All the others may stand
            // alone, and for them a path is optional.
            std::string &words = kinds[i].path == QD_LOCATION_PATH_REQUIRED ? with_path : alone;
            // The bar goes in front of each word but the first: "HID", then "HID|USB". The words
            // enter the pattern as they are, so a word with a regex metacharacter would change its
            // meaning.
            words += (words.empty() ? "" : "|") + std::string(kinds[i].word);
        }
        // With HID in the first group and SER in the second, "HID", "HID:" and "HID:123" fit.
        // "SER:" does not, because .++ needs at least one character after the colon.
        return "(?i)(?:" + alone + ")(?::?|:.*+)|(?:" + with_path + "):.++";
    }();
    return text.c_str();
}

// Either way the text lives as long as the process, so nobody frees it.
const char *pattern_text(const KeyPattern &p) {
    return p.text != nullptr ? p.text : device_pattern();
}

// Exact and case-sensitive, unlike the comparison of values in same_word(). Null means the table
// has no such key; ac_validate_init() and Check::pattern() use the result without a test, so each
// key named in AC_PATTERNS must have a row in kKeyPatterns.
const KeyPattern *key_pattern(const char *key) {
    for (const KeyPattern &p : kKeyPatterns) {
        if (std::strcmp(p.key, key) == 0) {
            return &p;
        }
    }
    return nullptr;
}

// One compiled pattern per pair of validator and key, in compile order: the
// tab validators first, Transaction_Start_v1 last.
#define AC_PATTERNS(X)                                                                                       \
    X(Tab_Close_v1, o_up_amount)                                                                             \
    X(Tab_Close_v1, amount)                                                                                  \
    X(Tab_Close_v1, tax)                                                                                     \
    X(Tab_Close_v1, examount)                                                                                \
    X(Tab_Close_v1, cashbackamount)                                                                          \
    X(Tab_Close_v1, surchargeamount)                                                                         \
    X(Tab_Close_v1, ptrannum)                                                                                \
    X(Tab_Close_v1, o_device)                                                                                \
    X(Tab_Update_v1, o_up_amount)                                                                            \
    X(Tab_Update_v1, amount)                                                                                 \
    X(Tab_Update_v1, tax)                                                                                    \
    X(Tab_Update_v1, examount)                                                                               \
    X(Tab_Update_v1, cashbackamount)                                                                         \
    X(Tab_Update_v1, surchargeamount)                                                                        \
    X(Tab_Update_v1, ptrannum)                                                                               \
    X(Tab_Force_Close_v1, o_up_amount)                                                                       \
    X(Tab_Force_Close_v1, amount)                                                                            \
    X(Tab_Force_Close_v1, tax)                                                                               \
    X(Tab_Force_Close_v1, examount)                                                                          \
    X(Tab_Force_Close_v1, cashbackamount)                                                                    \
    X(Tab_Force_Close_v1, surchargeamount)                                                                   \
    X(Tab_Force_Close_v1, ptrannum)                                                                          \
    X(Tab_Open_v1, o_device)                                                                                 \
    X(Tab_List_v1, amount)                                                                                   \
    X(Tab_List_v1, examount)                                                                                 \
    X(Tab_List_v1, tax)                                                                                      \
    X(Tab_List_v1, account)                                                                                  \
    X(Tab_List_v1, expdate)                                                                                  \
    X(Tab_List_v1, ptrannum)                                                                                 \
    X(Stored_List_v1, timestamp)                                                                             \
    X(Stored_List_v1, amount)                                                                                \
    X(Stored_List_v1, examount)                                                                              \
    X(Stored_List_v1, tax)                                                                                   \
    X(Stored_List_v1, account)                                                                               \
    X(Stored_List_v1, expdate)                                                                               \
    X(Stored_List_v1, ptrannum)                                                                              \
    X(Stored_Update_v1, amount)                                                                              \
    X(Stored_Update_v1, cashbackamount)                                                                      \
    X(Stored_Update_v1, examount)                                                                            \
    X(Stored_Update_v1, ptrannum)                                                                            \
    X(Stored_Update_v1, surchargeamount)                                                                     \
    X(Stored_Update_v1, tax)                                                                                 \
    X(Card_Request_v1, o_device)                                                                             \
    X(Read_a_Barcode_v1, o_device)                                                                           \
    X(Open_Cash_Drawer_v1, o_device)                                                                         \
    X(Device_Reboot_v1, o_device)                                                                            \
    X(Device_Information_v1, o_device)                                                                       \
    X(Device_Condition_v1, o_device)                                                                         \
    X(Close_Persistent_Device_Connection_v1, o_device)                                                       \
    X(Device_Print_v1, o_device)                                                                             \
    X(Device_Upload_v1, o_device)                                                                            \
    X(Device_Upload_v1, o_b64data)                                                                           \
    X(Device_Load_v1, o_device)                                                                              \
    X(Request_Signature_v1, o_device)                                                                        \
    X(Request_Confirm_v1, o_device)                                                                          \
    X(Request_Input_v1, o_device)                                                                            \
    X(BLE_List_v1, timeout)                                                                                  \
    X(Transaction_Request_v1, o_device)                                                                      \
    X(Transaction_Request_v1, laneid)                                                                        \
    X(Transaction_Request_v1, amount)                                                                        \
    X(Transaction_Request_v1, tax)                                                                           \
    X(Transaction_Request_v1, examount)                                                                      \
    X(Transaction_Request_v1, surchargeamount)                                                               \
    X(Transaction_Request_v1, o_foodamount)                                                                  \
    X(Transaction_Request_v1, o_tipeligibleamount)                                                           \
    X(Transaction_Quick_v1, o_device)                                                                        \
    X(Transaction_Quick_v1, laneid)                                                                          \
    X(Transaction_Quick_v1, amount)                                                                          \
    X(Transaction_Quick_v1, tax)                                                                             \
    X(Transaction_Quick_v1, examount)                                                                        \
    X(Transaction_Quick_v1, surchargeamount)                                                                 \
    X(Transaction_Quick_v1, o_foodamount)                                                                    \
    X(Transaction_Quick_v1, o_tipeligibleamount)                                                             \
    X(Transaction_Finish_v1, laneid)                                                                         \
    X(Transaction_Finish_v1, amount)                                                                         \
    X(Transaction_Finish_v1, tax)                                                                            \
    X(Transaction_Finish_v1, examount)                                                                       \
    X(Transaction_Finish_v1, surchargeamount)                                                                \
    X(Transaction_Finish_v1, o_foodamount)                                                                   \
    X(Transaction_Finish_v1, o_tipeligibleamount)                                                            \
    X(Transaction_Start_v1, o_device)                                                                        \
    X(Transaction_Start_v1, o_foodamount)

// Each pair becomes a constant, so X(Tab_List_v1, amount) yields ac_Tab_List_v1_amount_re. The
// value is the position in the list: 0 for the first pair, 1 for the second. Adding a pair in the
// middle shifts the later ones, so the numbers have no meaning outside this build.
enum ReId : int {
#define AC_ENUM(v, k) ac_##v##_##k##_re,
    AC_PATTERNS(AC_ENUM)
#undef AC_ENUM
        kReCount,
    // Tells device_pair() to skip the pattern. It must not reach pattern(), which uses the id as
    // an array index.
    kNoRe = -1,
};

// Both strings come from the macro arguments: the key is what a request is searched for, and the
// validator name serves the message when a pattern fails to compile.
struct PatternRow {
    const char *validator;
    const char *key;
};

// Expanded from the same list as ReId, so row i describes constant i. That lets an id alone lead
// to the key, the compiled pattern and the refusal text.
const PatternRow kPatternRows[] = {
#define AC_ROW(v, k) {#v, #k},
    AC_PATTERNS(AC_ROW)
#undef AC_ROW
};
// Guards the indexing by ReId: a row or a constant added by hand on one side only stops the build.
static_assert(sizeof kPatternRows / sizeof kPatternRows[0] == kReCount);

// ---- module state -------------------------------------------------------------

using Validator = bool (*)(const Q_hash_dict_t *, char *, size_t);

// What ac_validate() needs at run time. Everything but the flag is written only under the mutex,
// and readers look at it only after they have seen ready as true.
struct Module {
    std::mutex init_mutex; // init and deinit only; readers go by `ready`
    std::atomic<bool> ready{false};
    // Parallel to kPatternRows and indexed by ReId. The pointers are owned here and released by
    // destroy_patterns().
    std::array<Q_re_t *, kReCount> re{};
    // From the validator name in a kChoices row to its function. Not changed while ready is true,
    // so lookups from several threads need no lock.
    std::unordered_map<std::string, Validator> id_validator_map;
};

// A function-local static is constructed on first use, under the language's own guard, so it does
// not depend on the order in which other static objects are set up.
Module &module() {
    static Module m;
    return m;
}

// Serves both the rollback of a failed init and deinit.
void destroy_patterns(Module &m) {
    for (Q_re_t *&r : m.re) {
        Q_re_destroy(r);
        // Cleared so that a second call does not release the same pattern twice.
        r = nullptr;
    }
}

// ---- checks ---------------------------------------------------------------------

bool same_word(std::string_view a, const char *b) {
    // b must be a terminated string and a need not be. Comparing the lengths first also means that
    // a value with a zero byte inside, such as "yes" plus one more byte, does not pass for "yes".
    size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Folds ASCII letters only and does not depend on the locale. 'F' is 70, and 70 - 65 + 97
        // gives 102, which is 'f'; so "Force_Close" equals "force_close". Other bytes must match
        // exactly.
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<unsigned char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<unsigned char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// This list and those after it end with nullptr, which is where words() and known_flag() stop.
// Without it they would read past the array.
const char *const kLanguages[] = {"en", "fr", "es", "de", "it", nullptr};
const char *const kPcLevels[] = {"0", "1", "2", nullptr};
const char *const kInputTypes[] = {"PHONENUM", "INVOICENUM", "ZIP",  "EMAIL",
                                   "TIP",      "AMOUNT",     "LIST", nullptr};
const char *const kBleList[] = {"scan", nullptr};
const char *const kNsf[] = {"yes", "no", "y", "t", "true", "1", "n", "f", "false", "0", nullptr};
// The words of kNsf plus "full".
const char *const kForceLoad[] = {"yes", "no", "full", "y",     "t", "true",
                                  "1",   "n",  "f",    "false", "0", nullptr};
// Elements accepted in "o_flags". Case does not matter, as known_flag() compares through
// same_word().
const char *const kFlagNames[] = {"DEVICEONLY",    "GUIONLY",   "KEY",           "AVS",
                                  "CVV",           "GIFTPIN",   "NOEXPDATE",     "NOTIP",
                                  "NOCASHBACK",    "NOCONFIRM", "NOSIGNATURE",   "DELAYRESPONSE",
                                  "CARDMETA",      "NOSTANDIN", "PERSISTDEVICE", "EXTERNALSELECT",
                                  "DENYLISTQUEUE", nullptr};

// The blanks the flag parser trims around each element.
bool flag_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Runs the checks of one request and writes the refusal. Each check returns true when satisfied,
// so validators chain them with &&: the first failure ends the chain and its message is the one
// the caller sees. The order in a chain therefore decides which of several errors is reported.
class Check {
  public:
    // Borrows all three, so a Check must not outlive the call it was made for. err must be
    // writable and errlen above zero; ac_validate() sees to that.
    Check(const Q_hash_dict_t *req, char *err, size_t errlen) : req_(req), err_(err), errlen_(errlen) {}

    bool has(const char *key) const { return Q_hash_dict_has(req_, key); }
    // The view carries the stored length, so checks see bytes after an embedded zero too. It
    // points into the request and is valid only while that is unchanged. A missing key gives an
    // empty view, so callers that care ask has() first.
    std::string_view value(const char *key) const {
        const char *v = Q_hash_dict_get(req_, key);
        return v == nullptr ? std::string_view() : std::string_view(v, Q_hash_dict_get_len(req_, key));
    }

    // Tests presence only; an empty value counts as present. The first missing key in list order
    // is the one named.
    bool required(std::initializer_list<const char *> keys) {
        for (const char *k : keys) {
            if (!has(k)) {
                return fail("Missing required key: '%s'", k);
            }
        }
        return true;
    }

    // A stored transaction is named by "ttid" or "o_ttid"; without either,
    // the refusal names "ttid" as it always has.
    bool required_ttid() { return has("o_ttid") || required({"ttid"}); }

    // When `given` is present, every key of `needs` must be present too.
    bool needs(const char *given, std::initializer_list<const char *> needs) {
        // Nothing is demanded when the first key is absent, which is what makes an optional key
        // conditional. With "tax" given and "amount" missing the message is "'amount' must be
        // specified with 'tax'".
        if (!has(given)) {
            return true;
        }
        for (const char *n : needs) {
            if (!has(n)) {
                return fail("'%s' must be specified with '%s'", n, given);
            }
        }
        return true;
    }

    // Valid only once ac_validate_init() has compiled the patterns. The id must be one of the
    // AC_PATTERNS constants.
    bool pattern(ReId id) {
        const char *key = kPatternRows[id].key;
        // An absent key passes, so a pattern says how a key must look and not that it must be
        // there. Mandatory keys need required() as well.
        if (!has(key)) {
            return true;
        }
        std::string_view v = value(key);
        // Matched with its length, so bytes after an embedded zero are part of what the pattern
        // has to accept.
        if (Q_re_eq_len(module().re[id], v.data(), v.size())) {
            return true;
        }
        // Names the key and the expected form but not the value received.
        return fail("'%s' validation failure: %s", key, key_pattern(key)->reason);
    }

    // A key that needs another, then its pattern.
    bool amount_with(ReId id) { return needs(kPatternRows[id].key, {"amount"}) && pattern(id); }

    // o_device with o_devicetype, both ways; the pattern only when given.
    bool device_pair(ReId id) {
        // Four cases: neither key passes, the device alone fails here, the type alone fails in the
        // last line, and with both the device is held against its pattern.
        if (has("o_device")) {
            if (!has("o_devicetype")) {
                return fail("'o_devicetype' must be specified with 'o_device'");
            }
            // The pair is settled before the pattern, so a device without its type is reported as
            // such even when its text is malformed as well.
            if (id != kNoRe && !pattern(id)) {
                return false;
            }
        }
        return needs("o_devicetype", {"o_device"});
    }

    // The limit is inclusive and counts bytes, not characters: with 128, a value of 128 bytes
    // passes and one of 129 fails. In UTF-8 an accented letter counts as two or more.
    bool max_len(const char *key, size_t max) {
        if (has(key) && value(key).size() > max) {
            return fail("Length error '%s' maximum length %d", key, static_cast<int>(max));
        }
        return true;
    }

    // Gives separate messages for too short and too long. For n = 4, "123" fails here with the
    // minimum, while "12345" goes on to max_len() and fails with the maximum. An empty value is
    // present and therefore too short.
    bool exact_len(const char *key, size_t n) {
        if (!has(key)) {
            return true;
        }
        size_t len = value(key).size();
        if (len < n) {
            return fail("Length error: '%s' minimum length %d", key, static_cast<int>(n));
        }
        return max_len(key, n);
    }

    // The allowed list must end with nullptr. An empty value equals none of the words in the lists
    // used here and is refused, where flags() lets an empty value through.
    bool words(const char *key, const char *const *allowed) {
        if (!has(key)) {
            return true;
        }
        std::string_view v = value(key);
        for (const char *const *w = allowed; *w != nullptr; w++) {
            if (same_word(v, *w)) {
                return true;
            }
        }
        // The precision limits the output to the view, which need not end in a terminator.
        return fail("'%s' has invalid value: '%.*s'", key, printable_len(v), v.data());
    }

    // Takes "o_flags" apart at the bars and wants each element, trimmed, to be a known name. For
    // "KEY | AVS" the first element is "KEY " and trims to "KEY"; the second starts after the bar
    // and trims to "AVS". A repeated flag is accepted.
    bool flags() {
        if (!has("o_flags")) {
            return true;
        }
        std::string_view v = value("o_flags");
        // Only a wholly empty value means no flags. A single blank, or a bar at the end as in
        // "KEY|", leaves an empty element, which is no known flag and fails.
        if (v.empty()) {
            return true;
        }
        size_t start = 0;
        while (true) {
            size_t bar = v.find('|', start);
            // start is at most the size of v, since it is one past a bar that was found. substr
            // therefore does not throw, and after a final bar it yields an empty element.
            std::string_view e =
                v.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
            while (!e.empty() && flag_blank(e.front())) {
                e.remove_prefix(1);
            }
            while (!e.empty() && flag_blank(e.back())) {
                e.remove_suffix(1);
            }
            if (!known_flag(e)) {
                // Shows just the offending element after trimming, not the whole list.
                return fail("'o_flags' has invalid value: '%.*s'", printable_len(e), e.data());
            }
            // The last element has no bar behind it, so the loop ends only after that element has
            // been tested too.
            if (bar == std::string_view::npos) {
                return true;
            }
            start = bar + 1;
        }
    }

  private:
    static bool known_flag(std::string_view e) {
        for (const char *const *w = kFlagNames; *w != nullptr; w++) {
            if (same_word(e, *w)) {
                return true;
            }
        }
        return false;
    }

    // "%.*s" takes an int; a value beyond it is cut by the buffer anyway.
    static int printable_len(std::string_view v) {
        return v.size() > 1048576 ? 1048576 : static_cast<int>(v.size());
    }

    // Returns false every time, so a check can refuse and report in one statement. In the format
    // attribute the implicit this counts as argument 1, which makes fmt the second and the values
    // start at the third.
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        // Cuts a long message to errlen_ and still terminates it.
        std::vsnprintf(err_, errlen_, fmt, ap);
        va_end(ap);
        return false;
    }

    const Q_hash_dict_t *req_;
    char *err_;
    size_t errlen_;
};

// ---- validators -------------------------------------------------------------------

bool ac_validate_action_none(const Q_hash_dict_t *, char *, size_t) {
    // For actions with no key rules. They are registered all the same, so each name in kChoices is
    // found in the map.
    return true;
}

// Cancel_v1 and Status_v1.
bool ac_validate_action_Cancel_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return Check(r, e, n).required({"o_id"});
}

// With both keys missing, "o_id" is named, as it comes first in the list.
bool ac_validate_action_External_Select_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return Check(r, e, n).required({"o_id", "o_selection"});
}

// Tab_Void_v1 and Stored_Void_v1.
bool ac_validate_action_Tab_Void_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return Check(r, e, n).required_ttid();
}

bool ac_validate_action_Device_Pole_Message_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    // The device keys are asked for through needs(), so a missing one is reported as "'o_device'
    // must be specified with 'o_message'". As o_message is itself required, the action cannot do
    // without them.
    return c.required({"o_id", "o_message"}) && c.needs("o_message", {"o_device", "o_devicetype"});
}

bool ac_validate_action_Card_Request_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    // The device is optional here: a request with neither key passes.
    return Check(r, e, n).device_pair(ac_Card_Request_v1_o_device_re);
}

// Shared by the actions that need a device and nothing else. Each caller hands in its own pattern
// id. Because required() runs first, a missing key is reported as missing and not as half of a
// pair.
bool device_only(const Q_hash_dict_t *r, char *e, size_t n, ReId device) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype"}) && c.device_pair(device);
}

bool ac_validate_action_Read_a_Barcode_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return device_only(r, e, n, ac_Read_a_Barcode_v1_o_device_re);
}
bool ac_validate_action_Open_Cash_Drawer_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return device_only(r, e, n, ac_Open_Cash_Drawer_v1_o_device_re);
}
bool ac_validate_action_Device_Reboot_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return device_only(r, e, n, ac_Device_Reboot_v1_o_device_re);
}
bool ac_validate_action_Device_Information_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return device_only(r, e, n, ac_Device_Information_v1_o_device_re);
}
bool ac_validate_action_Device_Condition_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return device_only(r, e, n, ac_Device_Condition_v1_o_device_re);
}
bool ac_validate_action_Close_Persistent_Device_Connection_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return device_only(r, e, n, ac_Close_Persistent_Device_Connection_v1_o_device_re);
}

bool ac_validate_action_Device_Print_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype", "o_text"}) &&
           c.device_pair(ac_Device_Print_v1_o_device_re) && c.needs("o_text", {"o_device", "o_devicetype"});
}

// The base64 pattern comes last, so the presence and device checks are done before the file data,
// which may be long, is scanned.
bool ac_validate_action_Device_Upload_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype", "o_b64data", "o_filename"}) &&
           c.device_pair(ac_Device_Upload_v1_o_device_re) &&
           c.needs("o_b64data", {"o_device", "o_devicetype"}) && c.pattern(ac_Device_Upload_v1_o_b64data_re);
}

// o_forceload is optional, but when given it must be one of the kForceLoad words.
bool ac_validate_action_Device_Load_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype"}) && c.device_pair(ac_Device_Load_v1_o_device_re) &&
           c.words("o_forceload", kForceLoad);
}

bool ac_validate_action_Request_Signature_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype"}) && c.device_pair(ac_Request_Signature_v1_o_device_re) &&
           c.flags();
}

bool ac_validate_action_Request_Confirm_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype", "o_message"}) &&
           c.device_pair(ac_Request_Confirm_v1_o_device_re) &&
           c.needs("o_message", {"o_device", "o_devicetype"}) && c.flags() &&
           c.needs("o_long_message", {"o_message", "o_device", "o_devicetype"});
}

// The input type is both required and limited to kInputTypes. Case is ignored, so "zip" passes as
// "ZIP" does.
bool ac_validate_action_Request_Input_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype", "o_inputtype"}) &&
           c.device_pair(ac_Request_Input_v1_o_device_re) && c.words("o_inputtype", kInputTypes) &&
           c.needs("o_message", {"o_device", "o_devicetype"}) && c.flags();
}

// Of the amount keys only o_foodamount is checked here. The other amounts belong to txn_amounts(),
// which this action does not call.
bool ac_validate_action_Transaction_Start_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype", "o_id"}) &&
           c.device_pair(ac_Transaction_Start_v1_o_device_re) && c.flags() &&
           c.words("o_language", kLanguages) && c.pattern(ac_Transaction_Start_v1_o_foodamount_re);
}

bool ac_validate_action_Tab_Open_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required({"o_device", "o_devicetype"}) && c.device_pair(ac_Tab_Open_v1_o_device_re) &&
           c.flags() && c.words("o_language", kLanguages);
}

// The amount keys of a financial request; tax, examount and surchargeamount
// each need amount.
struct AmountIds {
    // All of one type and filled by position, so the compiler does not notice a swap. An id brings
    // its key with it, so each key would still meet its own pattern, but the rule tied to the
    // position would move: with tax and foodamount exchanged, tax would no longer need amount.
    ReId laneid, amount, tax, examount, surchargeamount, foodamount, tipeligibleamount;
};

// amount is tested first, so a malformed amount is reported ahead of errors in the keys that lean
// on it. A tax of "2.00" without an amount is refused before its own pattern is tried. foodamount
// and tipeligibleamount stand alone. laneid is in the struct but is checked by the callers.
bool txn_amounts(Check &c, const AmountIds &ids) {
    return c.pattern(ids.amount) && c.amount_with(ids.tax) && c.amount_with(ids.examount) &&
           c.amount_with(ids.surchargeamount) && c.pattern(ids.foodamount) &&
           c.pattern(ids.tipeligibleamount);
}

// Common body of the request and quick actions, which differ only in their ids. No key is required
// here: a request without any of these keys passes, and each check applies only to what is given.
bool txn_request(const Q_hash_dict_t *r, char *e, size_t n, ReId device, const AmountIds &ids) {
    Check c(r, e, n);
    return c.device_pair(device) && c.words("nsf", kNsf) && c.pattern(ids.laneid) &&
           c.max_len("ordernum", 128) && c.flags() && c.words("o_language", kLanguages) &&
           txn_amounts(c, ids);
}

bool ac_validate_action_Transaction_Request_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return txn_request(r, e, n, ac_Transaction_Request_v1_o_device_re,
                       {ac_Transaction_Request_v1_laneid_re, ac_Transaction_Request_v1_amount_re,
                        ac_Transaction_Request_v1_tax_re, ac_Transaction_Request_v1_examount_re,
                        ac_Transaction_Request_v1_surchargeamount_re,
                        ac_Transaction_Request_v1_o_foodamount_re,
                        ac_Transaction_Request_v1_o_tipeligibleamount_re});
}

bool ac_validate_action_Transaction_Quick_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    return txn_request(r, e, n, ac_Transaction_Quick_v1_o_device_re,
                       {ac_Transaction_Quick_v1_laneid_re, ac_Transaction_Quick_v1_amount_re,
                        ac_Transaction_Quick_v1_tax_re, ac_Transaction_Quick_v1_examount_re,
                        ac_Transaction_Quick_v1_surchargeamount_re, ac_Transaction_Quick_v1_o_foodamount_re,
                        ac_Transaction_Quick_v1_o_tipeligibleamount_re});
}

// Has its own chain instead of txn_request(): this action requires o_id and amount and does not
// look at device, flags or language. The amount rules are still the shared ones.
bool ac_validate_action_Transaction_Finish_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    const AmountIds ids{ac_Transaction_Finish_v1_laneid_re,
                        ac_Transaction_Finish_v1_amount_re,
                        ac_Transaction_Finish_v1_tax_re,
                        ac_Transaction_Finish_v1_examount_re,
                        ac_Transaction_Finish_v1_surchargeamount_re,
                        ac_Transaction_Finish_v1_o_foodamount_re,
                        ac_Transaction_Finish_v1_o_tipeligibleamount_re};
    return c.required({"o_id", "amount"}) && c.words("nsf", kNsf) && c.pattern(ids.laneid) &&
           c.max_len("ordernum", 128) && txn_amounts(c, ids);
}

// The amount and text keys of a tab change, from o_up_amount to stationid.
struct TabIds {
    // Filled by position like AmountIds; tab_change() passes each id to pattern() alone, without a
    // rule between keys.
    ReId up_amount, amount, tax, examount, cashbackamount, surchargeamount, ptrannum;
};

// either: the tab may be named by "o_ttid" too (an update; a close names
// it by "ttid").
bool tab_change(Check &c, const TabIds &ids, bool either = false) {
    // Amounts are independent here, unlike in txn_amounts(): a change with only "ttid" and "tax"
    // passes. With either set to false, a request that has "o_ttid" alone is refused for the
    // missing "ttid".
    return (either ? c.required_ttid() : c.required({"ttid"})) && c.pattern(ids.up_amount) &&
           c.pattern(ids.amount) && c.pattern(ids.tax) && c.pattern(ids.examount) &&
           c.pattern(ids.cashbackamount) && c.pattern(ids.surchargeamount) && c.max_len("clerkid", 2048) &&
           c.max_len("comments", 2048) && c.max_len("custref", 128) && c.max_len("ordernum", 128) &&
           c.pattern(ids.ptrannum) && c.max_len("stationid", 128);
}

// A close may involve a device, so the device pair, flags and language follow the common part.
// They are reached only when the tab and its amounts are in order.
bool ac_validate_action_Tab_Close_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return tab_change(c, {ac_Tab_Close_v1_o_up_amount_re, ac_Tab_Close_v1_amount_re, ac_Tab_Close_v1_tax_re,
                          ac_Tab_Close_v1_examount_re, ac_Tab_Close_v1_cashbackamount_re,
                          ac_Tab_Close_v1_surchargeamount_re, ac_Tab_Close_v1_ptrannum_re}) &&
           c.device_pair(ac_Tab_Close_v1_o_device_re) && c.flags() && c.words("o_language", kLanguages);
}

// The final true is what lets an update name its tab by "o_ttid"; the two closing actions leave it
// at false.
bool ac_validate_action_Tab_Update_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return tab_change(c,
                      {ac_Tab_Update_v1_o_up_amount_re, ac_Tab_Update_v1_amount_re, ac_Tab_Update_v1_tax_re,
                       ac_Tab_Update_v1_examount_re, ac_Tab_Update_v1_cashbackamount_re,
                       ac_Tab_Update_v1_surchargeamount_re, ac_Tab_Update_v1_ptrannum_re},
                      true);
}

bool ac_validate_action_Tab_Force_Close_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return tab_change(c, {ac_Tab_Force_Close_v1_o_up_amount_re, ac_Tab_Force_Close_v1_amount_re,
                          ac_Tab_Force_Close_v1_tax_re, ac_Tab_Force_Close_v1_examount_re,
                          ac_Tab_Force_Close_v1_cashbackamount_re, ac_Tab_Force_Close_v1_surchargeamount_re,
                          ac_Tab_Force_Close_v1_ptrannum_re});
}

// Close to tab_change(), but without o_up_amount and in another order, which matters for the error
// reported first: a too long clerkid is refused here before a malformed tax, where tab_change()
// would name the tax.
bool ac_validate_action_Stored_Update_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.required_ttid() && c.pattern(ac_Stored_Update_v1_amount_re) &&
           c.pattern(ac_Stored_Update_v1_cashbackamount_re) && c.max_len("clerkid", 2048) &&
           c.max_len("comments", 2048) && c.max_len("custref", 128) &&
           c.pattern(ac_Stored_Update_v1_examount_re) && c.max_len("ordernum", 128) &&
           c.pattern(ac_Stored_Update_v1_ptrannum_re) && c.max_len("stationid", 128) &&
           c.pattern(ac_Stored_Update_v1_surchargeamount_re) && c.pattern(ac_Stored_Update_v1_tax_re);
}

// Ids for list_filters(), one set for tabs and one for stored transactions, again by position.
struct ListIds {
    ReId amount, examount, tax, account, expdate, ptrannum;
};

// Each filter is optional, so a list request without any passes. Account and expdate have their
// length tested before their pattern, to give the more exact message: "123" fails by length,
// "12a4" only by the pattern. An expdate of "1325" has the right length but fails, as the month
// part stops at 12.
bool list_filters(Check &c, const ListIds &ids) {
    return c.pattern(ids.amount) && c.pattern(ids.examount) && c.pattern(ids.tax) &&
           c.words("pclevel", kPcLevels) && c.exact_len("account", 4) && c.pattern(ids.account) &&
           c.exact_len("expdate", 4) && c.pattern(ids.expdate) && c.max_len("cardholdername", 128) &&
           c.max_len("ordernum", 128) && c.max_len("custref", 128) && c.pattern(ids.ptrannum) &&
           c.max_len("clerkid", 2048) && c.max_len("stationid", 128) && c.max_len("comments", 2048);
}

bool ac_validate_action_Tab_List_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return list_filters(c,
                        {ac_Tab_List_v1_amount_re, ac_Tab_List_v1_examount_re, ac_Tab_List_v1_tax_re,
                         ac_Tab_List_v1_account_re, ac_Tab_List_v1_expdate_re, ac_Tab_List_v1_ptrannum_re});
}

// The timestamp is the one filter tab lists do not check; the rest is shared.
bool ac_validate_action_Stored_List_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.pattern(ac_Stored_List_v1_timestamp_re) &&
           list_filters(c, {ac_Stored_List_v1_amount_re, ac_Stored_List_v1_examount_re,
                            ac_Stored_List_v1_tax_re, ac_Stored_List_v1_account_re,
                            ac_Stored_List_v1_expdate_re, ac_Stored_List_v1_ptrannum_re});
}

// Both keys may be absent. When given, o_blelist can only be "scan" and the timeout only digits.
bool ac_validate_action_BLE_List_v1(const Q_hash_dict_t *r, char *e, size_t n) {
    Check c(r, e, n);
    return c.words("o_blelist", kBleList) && c.pattern(ac_BLE_List_v1_timeout_re);
}

// ---- registration and choice ---------------------------------------------------------

const struct {
    // Must be spelled as in kChoices. A name that a choice gives but this table lacks is not found
    // by ac_validate(), and the request then passes unchecked.
    const char *name;
    Validator fn;
} kValidators[] = {
    {"Tab_Close_v1", ac_validate_action_Tab_Close_v1},
    {"Tab_Force_Close_v1", ac_validate_action_Tab_Force_Close_v1},
    {"Tab_List_v1", ac_validate_action_Tab_List_v1},
    {"Tab_Open_v1", ac_validate_action_Tab_Open_v1},
    {"Tab_Totals_v1", ac_validate_action_none},
    {"Tab_Update_v1", ac_validate_action_Tab_Update_v1},
    {"Tab_Void_v1", ac_validate_action_Tab_Void_v1},
    {"Stored_Activity_v1", ac_validate_action_none},
    {"Stored_List_v1", ac_validate_action_Stored_List_v1},
    {"Stored_Send_v1", ac_validate_action_none},
    {"Stored_Totals_v1", ac_validate_action_none},
    {"Stored_Update_v1", ac_validate_action_Stored_Update_v1},
    {"Stored_Void_v1", ac_validate_action_Tab_Void_v1},
    {"Stored_Response_Delete_v1", ac_validate_action_none},
    {"Stored_Response_List_v1", ac_validate_action_none},
    {"Stored_Response_Response_v1", ac_validate_action_none},
    {"Access_v1", ac_validate_action_none},
    {"Banned_History_v1", ac_validate_action_none},
    {"Banned_Listed_v1", ac_validate_action_none},
    {"Connection_Failures_v1", ac_validate_action_none},
    {"IP_Client_History_v1", ac_validate_action_none},
    {"Stats_v1", ac_validate_action_none},
    {"Version_v1", ac_validate_action_none},
    {"Close_Persistent_Device_Connection_v1", ac_validate_action_Close_Persistent_Device_Connection_v1},
    {"Device_Condition_v1", ac_validate_action_Device_Condition_v1},
    {"Device_Information_v1", ac_validate_action_Device_Information_v1},
    {"Device_Load_v1", ac_validate_action_Device_Load_v1},
    {"Device_Pole_Message_v1", ac_validate_action_Device_Pole_Message_v1},
    {"Device_Print_v1", ac_validate_action_Device_Print_v1},
    {"Device_Reboot_v1", ac_validate_action_Device_Reboot_v1},
    {"Device_Upload_v1", ac_validate_action_Device_Upload_v1},
    {"Open_Cash_Drawer_v1", ac_validate_action_Open_Cash_Drawer_v1},
    {"Read_a_Barcode_v1", ac_validate_action_Read_a_Barcode_v1},
    {"BLE_List_v1", ac_validate_action_BLE_List_v1},
    {"Bluetooth_List_v1", ac_validate_action_none},
    {"Device_Types_v1", ac_validate_action_none},
    {"HID_List_v1", ac_validate_action_none},
    {"IP_Client_List_v1", ac_validate_action_none},
    {"Made_for_iOS_List_v1", ac_validate_action_none},
    {"Serial_List_v1", ac_validate_action_none},
    {"Request_Confirm_v1", ac_validate_action_Request_Confirm_v1},
    {"Request_Input_v1", ac_validate_action_Request_Input_v1},
    {"Request_Signature_v1", ac_validate_action_Request_Signature_v1},
    {"Data_Passthrough_v1", ac_validate_action_none},
    {"Expire_Cached_v1", ac_validate_action_none},
    {"Shutdown_v1", ac_validate_action_none},
    {"Up_v1", ac_validate_action_none},
    {"Cancel_v1", ac_validate_action_Cancel_v1},
    {"Card_Request_v1", ac_validate_action_Card_Request_v1},
    {"External_Select_v1", ac_validate_action_External_Select_v1},
    {"Status_v1", ac_validate_action_Cancel_v1},
    {"Transaction_Finish_v1", ac_validate_action_Transaction_Finish_v1},
    {"Transaction_Quick_v1", ac_validate_action_Transaction_Quick_v1},
    {"Transaction_Request_v1", ac_validate_action_Transaction_Request_v1},
    {"Transaction_Start_v1", ac_validate_action_Transaction_Start_v1},
};

// Which validator serves a request: the first row whose action (and, for the
// grouped actions, sub-key value) matches, without regard to case.
struct Choice {
    // Compared by same_word(), so "Tab" and "TAB" select the same rows.
    const char *action;
    const char *subkey; // NULL for actions without one
    // Read only when subkey is set; rows without a sub-key leave it null.
    const char *subvalue;
    const char *validator;
};

// Scanned from top to bottom. A new action needs a row here and one in kValidators, and a pair in
// AC_PATTERNS for each pattern it uses.
const Choice kChoices[] = {
    {"tab", "o_tab", "close", "Tab_Close_v1"},
    {"tab", "o_tab", "force_close", "Tab_Force_Close_v1"},
    {"tab", "o_tab", "list", "Tab_List_v1"},
    {"tab", "o_tab", "open", "Tab_Open_v1"},
    {"tab", "o_tab", "totals", "Tab_Totals_v1"},
    {"tab", "o_tab", "update", "Tab_Update_v1"},
    {"tab", "o_tab", "void", "Tab_Void_v1"},
    {"standin", "o_standin", "activity", "Stored_Activity_v1"},
    {"standin", "o_standin", "list", "Stored_List_v1"},
    {"standin", "o_standin", "send", "Stored_Send_v1"},
    {"standin", "o_standin", "totals", "Stored_Totals_v1"},
    {"standin", "o_standin", "update", "Stored_Update_v1"},
    {"standin", "o_standin", "void", "Stored_Void_v1"},
    {"standin", "o_standin", "delresp", "Stored_Response_Delete_v1"},
    {"standin", "o_standin", "listresp", "Stored_Response_List_v1"},
    {"standin", "o_standin", "getresp", "Stored_Response_Response_v1"},
    {"sysinfo", "o_sysinfo", "access", "Access_v1"},
    {"sysinfo", "o_sysinfo", "banned_history", "Banned_History_v1"},
    {"sysinfo", "o_sysinfo", "banned", "Banned_Listed_v1"},
    {"sysinfo", "o_sysinfo", "connection_fails", "Connection_Failures_v1"},
    {"sysinfo", "o_sysinfo", "ipclient_history", "IP_Client_History_v1"},
    {"sysinfo", "o_sysinfo", "stats", "Stats_v1"},
    {"sysinfo", "o_sysinfo", "version", "Version_v1"},
    {"deviceunpersist", nullptr, nullptr, "Close_Persistent_Device_Connection_v1"},
    {"devicecondition", nullptr, nullptr, "Device_Condition_v1"},
    {"deviceinfo", nullptr, nullptr, "Device_Information_v1"},
    {"deviceload", nullptr, nullptr, "Device_Load_v1"},
    {"devicepolemsg", nullptr, nullptr, "Device_Pole_Message_v1"},
    {"deviceprint", nullptr, nullptr, "Device_Print_v1"},
    {"devicereboot", nullptr, nullptr, "Device_Reboot_v1"},
    {"deviceupload", nullptr, nullptr, "Device_Upload_v1"},
    {"opencashdrawer", nullptr, nullptr, "Open_Cash_Drawer_v1"},
    {"readbarcode", nullptr, nullptr, "Read_a_Barcode_v1"},
    {"blelist", nullptr, nullptr, "BLE_List_v1"},
    {"bluetoothlist", nullptr, nullptr, "Bluetooth_List_v1"},
    {"devicetypes", nullptr, nullptr, "Device_Types_v1"},
    {"hidlist", nullptr, nullptr, "HID_List_v1"},
    {"ipclientlist", nullptr, nullptr, "IP_Client_List_v1"},
    {"mfilist", nullptr, nullptr, "Made_for_iOS_List_v1"},
    {"seriallist", nullptr, nullptr, "Serial_List_v1"},
    {"reqconfirm", nullptr, nullptr, "Request_Confirm_v1"},
    {"reqinput", nullptr, nullptr, "Request_Input_v1"},
    {"reqsignature", nullptr, nullptr, "Request_Signature_v1"},
    {"passthrough", nullptr, nullptr, "Data_Passthrough_v1"},
    {"expirecached", nullptr, nullptr, "Expire_Cached_v1"},
    {"shutdown", nullptr, nullptr, "Shutdown_v1"},
    {"ping", nullptr, nullptr, "Up_v1"},
    {"cancel", nullptr, nullptr, "Cancel_v1"},
    {"cardrequest", nullptr, nullptr, "Card_Request_v1"},
    {"externalselect", nullptr, nullptr, "External_Select_v1"},
    {"status", nullptr, nullptr, "Status_v1"},
    {"txnfinish", nullptr, nullptr, "Transaction_Finish_v1"},
    {"txnquick", nullptr, nullptr, "Transaction_Quick_v1"},
    {"txnrequest", nullptr, nullptr, "Transaction_Request_v1"},
    {"txnstart", nullptr, nullptr, "Transaction_Start_v1"},
};

// The action and its sub-keys are read as the rest of the service reads
// them, up to a NUL byte: a value with a NUL inside must choose the
// validator of the action it will run as.
bool dict_value_is(const Q_hash_dict_t *d, const char *key, const char *word) {
    const char *v = Q_hash_dict_get(d, key);
    // The view is made from the C string, so its length stops at the first zero byte: "close"
    // followed by a zero and more text counts as "close". Check::value() does the opposite and
    // keeps the full length.
    return v != nullptr && same_word(std::string_view(v), word);
}

const char *choose_validator(const Q_hash_dict_t *request) {
    // The action is looked up once; only the rows of that action read
    // their sub-key.
    const char *action = Q_hash_dict_get(request, "o_action");
    // No action, no rules: null makes ac_validate() accept the request.
    if (action == nullptr) {
        return nullptr;
    }
    std::string_view a(action);
    for (const Choice &c : kChoices) {
        // For a row with a sub-key both parts must match. "tab" with "o_tab" set to "list" skips
        // the rows for close and force_close and stops at the third. A known action with an
        // unlisted sub-value runs through the table and gets null.
        if (same_word(a, c.action) && (c.subkey == nullptr || dict_value_is(request, c.subkey, c.subvalue))) {
            return c.validator;
        }
    }
    return nullptr;
}

using ordanel::util::put_err;

} // namespace

extern "C" {

// Works without ac_validate_init(), since it reads the table and not the compiled patterns. Null
// is returned for a null or unknown key. The text for o_device is put together on the first
// request for it.
const char *ac_validate_pattern_text(const char *key) {
    const KeyPattern *p = key == nullptr ? nullptr : key_pattern(key);
    return p == nullptr ? nullptr : pattern_text(*p);
}

// The caller owns the result and releases it with Q_re_destroy. Null means failure. validator and
// key serve only the message, and err may be null or errlen zero if no message is wanted.
Q_re_t *ac_validate_compile(const char *validator, const char *key, const char *text, char *err,
                            size_t errlen) {
    Q_re_t *re = Q_re_compile(text, 0, nullptr, 0);
    if (re == nullptr && err != nullptr && errlen > 0) {
        std::snprintf(err, errlen, "Failed to compile pattern for ('%s') key '%s'", validator, key);
    }
    return re;
}

// Must succeed before ac_validate() accepts anything. It fills the map, compiles each pattern and
// sets ready last. After false it may be called again.
bool ac_validate_init(char *err, size_t errlen) {
    try {
        Module &m = module();
        std::lock_guard<std::mutex> lock(m.init_mutex);
        // A repeated call finds the work done and returns true. The test is made under the lock,
        // so of two threads starting together one builds and the other waits and then leaves here.
        if (m.ready.load(std::memory_order_acquire)) {
            return true;
        }
        // An earlier attempt that ended in an exception may have left entries behind.
        m.id_validator_map.clear();
        for (const auto &v : kValidators) {
            m.id_validator_map.emplace(v.name, v.fn);
        }
        for (int i = 0; i < kReCount; i++) {
            const PatternRow &row = kPatternRows[i];
            // Compiled per pair and not per key, so the amount pattern of Tab_Close_v1 and that of
            // Tab_Update_v1 are separate objects.
            m.re[i] =
                ac_validate_compile(row.validator, row.key, pattern_text(*key_pattern(row.key)), err, errlen);
            if (m.re[i] == nullptr) {
                // Undoes the whole attempt, so the module is either complete or empty. The message
                // was already written by ac_validate_compile().
                destroy_patterns(m);
                m.id_validator_map.clear();
                return false;
            }
        }
        // Pairs with the acquire load in ac_validate(): a thread that sees true also sees the
        // finished map and patterns. It must therefore stay the last step.
        m.ready.store(true, std::memory_order_release);
        return true;
    } catch (const std::exception &) {
        // No exception may leave a function that C code calls, so it is turned into a message and
        // false.
        put_err(err, errlen, "Out of memory building the request validators");
        return false;
    }
}

// ac_validate() does not take the mutex, so the caller has to let running validations finish
// before this call. Afterwards the module can be initialised again.
void ac_validate_deinit(void) {
    Module &m = module();
    std::lock_guard<std::mutex> lock(m.init_mutex);
    // Lowered before anything is released, so calls that begin from here on are refused instead of
    // reaching for patterns that are going away.
    m.ready.store(false, std::memory_order_release);
    destroy_patterns(m);
    m.id_validator_map.clear();
}

// True means the request may go on, and err is then left untouched. False means it is refused and
// err holds the reason, cut to errlen if need be. Threads may call it at the same time, as it only
// reads shared state.
bool ac_validate(const Q_hash_dict_t *request, char *err, size_t errlen) {
    // Stands in when the caller wants no message, so the checks can write without testing for a
    // buffer. What lands in it is cut to seven characters and dropped.
    char scratch[8];
    if (err == nullptr || errlen == 0) {
        err = scratch;
        errlen = sizeof scratch;
    }
    Module &m = module();
    // Comes before the test for a null request, so an uninitialised module refuses that as well.
    if (!m.ready.load(std::memory_order_acquire)) {
        put_err(err, errlen, "Request validation is not initialised");
        return false;
    }
    if (request == nullptr) {
        return true;
    }
    try {
        const char *name = choose_validator(request);
        // A request that no row of kChoices covers has no key rules here and is accepted.
        if (name == nullptr) {
            return true;
        }
        // The lookup builds a std::string from the name and may allocate, which is one reason for
        // the try block around it.
        auto it = m.id_validator_map.find(name);
        if (it == m.id_validator_map.end()) {
            return true;
        }
        // The validator gets the buffer prepared above, which is never null or of size zero, as
        // Check expects.
        return it->second(request, err, errlen);
    } catch (const std::exception &) {
        put_err(err, errlen, "Out of memory validating the request");
        return false;
    }
}

} // extern "C"

#undef AC_PATTERNS
