// Request key validation: the choice of validator, every kind of rule with
// its message, the patterns, values of several megabytes, and validation
// from several threads at once.
#include "comm/ac_validate.h"

#include <corlane/dict.h>
#include <corlane/regex.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Deleter that lets a unique_ptr own a C dictionary, so a request is freed on every way out of a
// test, including the early return of a failed ASSERT.
struct DictFree {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<Q_hash_dict_t, DictFree>;

// Does the same for compiled patterns. A failed compile leaves a null Re, and unique_ptr does not
// call its deleter for null.
struct ReFree {
    void operator()(Q_re_t *r) const { Q_re_destroy(r); }
};
using Re = std::unique_ptr<Q_re_t, ReFree>;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Requests are case-insensitive dictionaries, as intake builds them.
Dict request(const Pairs &pairs) {
    // Values go in with their length, so an empty value or one with a NUL byte inside arrives
    // whole, while a key ends at its first NUL. The tables also count on a later pair replacing an
    // earlier one with the same key: amount "1" followed by amount "12.345" has to be checked as
    // "12.345".
    Dict d(Q_hash_dict_create(16, 75, Q_DICT_NOCASE));
    for (const auto &[k, v] : pairs) {
        Q_hash_dict_insert_len(d.get(), k.c_str(), v.data(), v.size());
    }
    return d;
}

// "" when the request is valid, else the message.
std::string validate(const Pairs &pairs) {
    Dict d = request(pairs);
    // The buffer starts with a marker instead of an empty string, so that a valid request which
    // writes anything at all, even an empty message, is noticed below.
    char err[AC_VALIDATE_MSG_SIZE] = "untouched";
    bool ok = ac_validate(d.get(), err, sizeof err);
    if (ok) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a function that returns a string.
        EXPECT_STREQ(err, "untouched") << "a valid request must not write a message";
        return "";
    }
    // If the request was refused but no message was written, this returns "untouched". That equals
    // neither "" nor an expected message, so the caller's comparison still fails.
    return err;
}

// The compiled patterns are state shared by the whole suite: they are set up once before the first
// test and released after the last. A test that calls ac_validate_deinit must therefore initialise
// again before it ends, or the tests that run after it are refused every request.
class Validation : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char err[256] = "";
        // Stops the set-up at once and shows which pattern did not compile, since the message in
        // err names the validator and the key.
        ASSERT_TRUE(ac_validate_init(err, sizeof err)) << err;
    }
    static void TearDownTestSuite() { ac_validate_deinit(); }
};

// The tail shared by the money messages. A table row puts the key in front, as in "'amount'
// validation failure: " + kMoney, and the whole text is compared exactly, so any change of wording
// in the validator has to be made here too.
const std::string kMoney = "Must be numeric with or without cents. E.g. 'D.CC' or 'D'";
const std::string kDevice =
    "Invalid device type: Only one of 'HID:[serialnum]', 'SER:port', 'MFI:protocol,[serialnum]', "
    "'BT:mac,[uuid]', 'BLE:identifier', 'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', "
    "'IPCLIENT:serialnum' or 'SDK' is supported";

// One row of a table test. Only the exact text of the message is compared, so a row proves both
// that the request is refused and which rule refused it first.
struct Case {
    const char *what;
    Pairs req;
    std::string message; // "" for a valid request
};

// Uses EXPECT so that one wrong row does not hide the rows after it. Each failure is reported from
// this same line, and only the text in what tells which row it was.
void run(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        EXPECT_EQ(validate(c.req), c.message) << c.what;
    }
}

// A device and type that satisfy both the rule that the two go together and the device pattern.
// Rows built on it can fail only for the keys they add.
const Pairs kDev = {{"o_device", "USB"}, {"o_devicetype", "ingenico"}};

// Takes base by value, so the shared constants are never changed. The extra pairs go at the end,
// where they override a key of base when request() inserts them in order.
Pairs with(Pairs base, const Pairs &more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Most rows use a bad value as a probe. An amount of "x" that passes shows that no amount check
// ran, and a complaint about a missing 'ttid' or 'o_id' shows which validator was taken. An
// unknown action or sub-key is valid, because then there is nothing to check against.
TEST_F(Validation, ChoiceOfValidator) {
    // The lengths given with the NUL rows count the NUL itself: "txnrequest" is 10 bytes, and with
    // the NUL and the "x" it makes 12. Without the explicit length the string would end at the NUL
    // and the row would test nothing new.
    run({
        {"no action", {{"amount", "x"}}, ""},
        {"unknown action", {{"o_action", "makecoffee"}, {"amount", "x"}}, ""},
        {"tab without o_tab", {{"o_action", "tab"}}, ""},
        {"tab with unknown o_tab", {{"o_action", "tab"}, {"o_tab", "reopen"}}, ""},
        {"standin without o_standin", {{"o_action", "standin"}, {"amount", "x"}}, ""},
        {"case of action and sub-key",
         {{"o_action", "TAB"}, {"o_tab", "Close"}},
         "Missing required key: 'ttid'"},
        {"standin void", {{"o_action", "standin"}, {"o_standin", "VOID"}}, "Missing required key: 'ttid'"},
        {"standin void by o_ttid", {{"o_action", "standin"}, {"o_standin", "void"}, {"o_ttid", "O12"}}, ""},
        {"tab update by o_ttid", {{"o_action", "tab"}, {"o_tab", "update"}, {"o_ttid", "O12"}}, ""},
        {"standin update",
         {{"o_action", "standin"}, {"o_standin", "update"}, {"ttid", "1"}, {"tax", "x"}},
         "'tax' validation failure: Must be 'NT' or numeric with or without cents. E.g. 'D.CC' or 'D'"},
        {"sysinfo has no checks", {{"o_action", "sysinfo"}, {"o_sysinfo", "banned"}, {"amount", "x"}}, ""},
        {"status runs the cancel checks", {{"o_action", "Status"}}, "Missing required key: 'o_id'"},
        {"cancel", {{"o_action", "cancel"}}, "Missing required key: 'o_id'"},
        {"ping has no checks", {{"o_action", "ping"}, {"o_device", ":"}}, ""},
        {"keys a validator does not name pass",
         with(kDev, {{"o_action", "reqconfirm"}, {"o_message", "ok?"}, {"amount", "12.345"}, {"tax", "x"}}),
         ""},
        {"tab update has no device checks",
         {{"o_action", "tab"}, {"o_tab", "update"}, {"ttid", "1"}, {"o_device", "bad"}},
         ""},
        {"tab force_close shares the tab change checks",
         {{"o_action", "tab"}, {"o_tab", "force_close"}, {"ttid", "1"}, {"stationid", std::string(129, 's')}},
         "Length error 'stationid' maximum length 128"},
        {"txnfinish has no device checks",
         {{"o_action", "txnfinish"}, {"o_id", "a"}, {"amount", "1"}, {"o_device", "bad"}},
         ""},
        // The service reads these keys up to a NUL byte: so does the choice,
        // or a request taken as a sale would skip the sale's checks.
        {"action read up to a NUL byte",
         {{"o_action", std::string("txnrequest\0x", 12)}, {"amount", "12.345"}},
         "'amount' validation failure: " + kMoney},
        {"sub-key read up to a NUL byte",
         {{"o_action", "tab"}, {"o_tab", std::string("close\0", 6)}},
         "Missing required key: 'ttid'"},
    });
}

// A required key only has to be present, so an empty 'ttid' passes. When several are missing, the
// first in the validator's own order is named. In the rules for keys that go together, the message
// names the absent partner first and then the key that needs it.
TEST_F(Validation, RequiredAndTogether) {
    // The rows with o_device set to "bad" or "nonsense" break two rules at once. They fix the
    // order: the missing type is reported, and the pattern is not reached.
    run({
        {"required keys in order",
         {{"o_action", "deviceupload"}, {"o_devicetype", "t"}},
         "Missing required key: 'o_device'"},
        {"last required key", with(kDev, {{"o_action", "deviceupload"}, {"o_b64data", "QQ=="}}),
         "Missing required key: 'o_filename'"},
        {"empty value is present", {{"o_action", "tab"}, {"o_tab", "void"}, {"ttid", ""}}, ""},
        {"externalselect",
         {{"o_action", "externalselect"}, {"o_id", "a"}},
         "Missing required key: 'o_selection'"},
        {"tax needs amount",
         {{"o_action", "txnrequest"}, {"tax", "1.00"}},
         "'amount' must be specified with 'tax'"},
        {"examount needs amount",
         {{"o_action", "txnquick"}, {"examount", "1"}},
         "'amount' must be specified with 'examount'"},
        {"surcharge needs amount",
         {{"o_action", "txnrequest"}, {"surchargeamount", "1"}},
         "'amount' must be specified with 'surchargeamount'"},
        {"finish needs amount first",
         {{"o_action", "txnfinish"}, {"o_id", "a"}, {"tax", "1"}},
         "Missing required key: 'amount'"},
        {"pole message needs device",
         {{"o_action", "devicepolemsg"}, {"o_id", "a"}, {"o_message", "hi"}},
         "'o_device' must be specified with 'o_message'"},
        {"then device type",
         {{"o_action", "devicepolemsg"}, {"o_id", "a"}, {"o_message", "hi"}, {"o_device", "nonsense"}},
         "'o_devicetype' must be specified with 'o_message'"},
        {"pole message has no device pattern",
         {{"o_action", "devicepolemsg"},
          {"o_id", "a"},
          {"o_message", "hi"},
          {"o_device", "x"},
          {"o_devicetype", "t"}},
         ""},
        {"device without type",
         {{"o_action", "cardrequest"}, {"o_device", "SDK"}},
         "'o_devicetype' must be specified with 'o_device'"},
        {"type without device",
         {{"o_action", "cardrequest"}, {"o_devicetype", "t"}},
         "'o_device' must be specified with 'o_devicetype'"},
        {"device type checked before the device pattern",
         {{"o_action", "cardrequest"}, {"o_device", "bad"}},
         "'o_devicetype' must be specified with 'o_device'"},
        {"card request without a device", {{"o_action", "cardrequest"}}, ""},
    });
}

// Runs 17 device strings through 10 actions, 170 requests in all, to show that these actions share
// one device rule. HID, USB and SDK may stand alone or be followed by a colon and anything, even
// nothing, while the other kinds need a colon and at least one character after it.
TEST_F(Validation, DevicePattern) {
    // The refused strings sit at the edges: "HIDX" starts with a valid word but has no colon after
    // it, "IP:" has nothing after the colon, and "USB:a\nb" fails because the pattern's dot does
    // not match a line feed.
    const struct {
        const char *device;
        bool ok;
    } devices[] = {
        {"usb", true},
        {"SDK", true},
        {"HID", true},
        {"HID:", true},
        {"hid:12345", true},
        {"SDK:x:y", true},
        {"IP:10.0.0.1:9000", true},
        {"ipclient:SN1", true},
        {"BLESRV:ab", true},
        {"bt:00:11,uuid", true},
        {"IP:", false},
        {":IP:1", false},
        {"IPX:1", false},
        {"HIDX", false},
        {"SER", false},
        {"", false},
        {"USB:a\nb", false},
    };
    for (const auto &d : devices) {
        const char *actions[] = {"readbarcode",     "opencashdrawer",  "devicereboot", "deviceinfo",
                                 "devicecondition", "deviceunpersist", "deviceload",   "reqsignature",
                                 "cardrequest",     "txnstart"};
        for (const char *a : actions) {
            // The type and an id are always supplied, so a missing key cannot be the reason for a
            // refusal and the device string alone decides.
            Pairs req = {{"o_action", a}, {"o_device", d.device}, {"o_devicetype", "t"}, {"o_id", "x"}};
            // The action and the device are added to the report because the nested loops give
            // every failure the same line.
            EXPECT_EQ(validate(req), d.ok ? "" : "'o_device' validation failure: " + kDevice)
                << a << " " << d.device;
        }
    }
}

// Each base request is valid by itself, so a refusal comes from the pair added to it. The money
// keys differ on purpose: amount accepts "" and a lone ".", examount needs a digit before the
// point, and of the values tried here only o_up_amount takes a minus sign.
TEST_F(Validation, ValuePatterns) {
    // The bases use different actions because not every validator checks every key. The rows for
    // o_up_amount, cashbackamount and ptrannum go through tab close, and the timestamp row through
    // standin list.
    const Pairs tab = {{"o_action", "tab"}, {"o_tab", "close"}, {"ttid", "7"}};
    const Pairs txn = {{"o_action", "txnrequest"}, {"amount", "1"}};
    const Pairs list = {{"o_action", "standin"}, {"o_standin", "list"}};
    // The row "first failure wins in table order" lists o_device before amount in the request and
    // still expects the amount message. The order of checks comes from the validator, not from the
    // order in which keys were inserted.
    run({
        {"empty amount", with(txn, {{"amount", ""}}), ""},
        {"lone point", with(tab, {{"amount", "."}}), ""},
        {"three decimals", with(txn, {{"amount", "12.345"}}), "'amount' validation failure: " + kMoney},
        {"amount with a NUL inside", with(txn, {{"amount", std::string("12\0x", 4)}}),
         "'amount' validation failure: " + kMoney},
        {"negative tab amount", with(tab, {{"o_up_amount", "-5.00"}}), ""},
        {"negative amount", with(tab, {{"amount", "-5"}}), "'amount' validation failure: " + kMoney},
        {"cash back", with(tab, {{"cashbackamount", "1.5x"}}),
         "'cashbackamount' validation failure: " + kMoney},
        {"examount needs a whole part", with(txn, {{"examount", ".50"}}),
         "'examount' validation failure: " + kMoney},
        {"empty examount", with(tab, {{"examount", ""}}), "'examount' validation failure: " + kMoney},
        {"surcharge", with(txn, {{"surchargeamount", "1,00"}}),
         "'surchargeamount' validation failure: " + kMoney},
        {"tip eligible", with(txn, {{"o_tipeligibleamount", "3."}}), ""},
        {"tip eligible bad", with(txn, {{"o_tipeligibleamount", "-3"}}),
         "'o_tipeligibleamount' validation failure: " + kMoney},
        {"tax nt", with(txn, {{"tax", "nt"}}), ""},
        {"tax empty", with(txn, {{"tax", ""}}), ""},
        {"tax NT1", with(txn, {{"tax", "NT1"}}),
         "'tax' validation failure: Must be 'NT' or numeric with or without cents. E.g. 'D.CC' or 'D'"},
        {"food maybe", with(txn, {{"o_foodamount", "MayBe"}}), ""},
        {"food in txnstart",
         with(kDev, {{"o_action", "txnstart"}, {"o_id", "1"}, {"o_foodamount", "maybe."}}),
         "'o_foodamount' validation failure: Must be 'maybe' or numeric with or without cents. E.g. 'D.CC' "
         "or 'D'"},
        {"laneid", with(txn, {{"laneid", "4a"}}), "'laneid' validation failure: Must be numeric"},
        {"ptrannum digits", with(tab, {{"ptrannum", "000123"}}), ""},
        {"ptrannum", with(tab, {{"ptrannum", "A123"}}), "'ptrannum' validation failure: Must be numeric"},
        {"timestamp", with(list, {{"timestamp", "-1"}}), "'timestamp' validation failure: Must be numeric"},
        {"timeout",
         {{"o_action", "blelist"}, {"timeout", ""}},
         "'timeout' validation failure: Must be numeric"},
        {"base64",
         with(kDev, {{"o_action", "deviceupload"}, {"o_filename", "f"}, {"o_b64data", "QUJD\nRA==\n"}}), ""},
        {"base64 three pads",
         with(kDev, {{"o_action", "deviceupload"}, {"o_filename", "f"}, {"o_b64data", "QQ==="}}),
         "'o_b64data' validation failure: Must be base64 encoded data"},
        {"first failure wins in table order", with(tab, {{"o_device", "bad"}, {"amount", "bad"}}),
         "'amount' validation failure: " + kMoney},
        {"device pattern in tab close", with(tab, {{"o_device", "bad"}, {"o_devicetype", "t"}}),
         "'o_device' validation failure: " + kDevice},
    });
}

// Limits are tried on both sides: 2048 characters of clerkid pass and 2049 do not. For account and
// expdate the length is checked before the pattern, so "123" gives the minimum length message,
// while "12a4", which has the right length, gives the format message.
TEST_F(Validation, LengthsAndAccountFilters) {
    const Pairs list = {{"o_action", "tab"}, {"o_tab", "list"}};
    const Pairs upd = {{"o_action", "standin"}, {"o_standin", "update"}, {"ttid", "3"}};
    // The two length messages are punctuated differently: "Length error: 'account' minimum length
    // 4" has a colon and "Length error 'account' maximum length 4" has none. The comparison is
    // exact, so keep both as they are.
    run({
        {"clerkid at its limit", with(upd, {{"clerkid", std::string(2048, 'c')}}), ""},
        {"clerkid over", with(upd, {{"clerkid", std::string(2049, 'c')}}),
         "Length error 'clerkid' maximum length 2048"},
        {"comments over", with(list, {{"comments", std::string(2049, 'c')}}),
         "Length error 'comments' maximum length 2048"},
        {"custref over", with(upd, {{"custref", std::string(129, 'c')}}),
         "Length error 'custref' maximum length 128"},
        {"cardholdername over", with(list, {{"cardholdername", std::string(129, 'n')}}),
         "Length error 'cardholdername' maximum length 128"},
        {"ordernum in txnfinish",
         {{"o_action", "txnfinish"}, {"o_id", "1"}, {"amount", "1"}, {"ordernum", std::string(129, 'o')}},
         "Length error 'ordernum' maximum length 128"},
        {"account", with(list, {{"account", "1234"}}), ""},
        {"account short", with(list, {{"account", "123"}}), "Length error: 'account' minimum length 4"},
        {"account long", with(list, {{"account", "12345"}}), "Length error 'account' maximum length 4"},
        {"account letters", with(list, {{"account", "12a4"}}),
         "'account' validation failure: Data format invalid"},
        {"expdate", with(list, {{"expdate", "1025"}}), ""},
        {"expdate month 13", with(list, {{"expdate", "1325"}}),
         "'expdate' validation failure: Must be numeric MMYY"},
        {"expdate month 00", with(list, {{"expdate", "0025"}}),
         "'expdate' validation failure: Must be numeric MMYY"},
        {"expdate short", with(list, {{"expdate", "125"}}), "Length error: 'expdate' minimum length 4"},
        {"account before expdate", with(list, {{"expdate", "1"}, {"account", "1"}}),
         "Length error: 'account' minimum length 4"},
        {"standin list checks the timestamp first",
         {{"o_action", "standin"}, {"o_standin", "list"}, {"account", "1"}, {"timestamp", "x"}},
         "'timestamp' validation failure: Must be numeric"},
        {"standin list then the tab filters",
         {{"o_action", "standin"}, {"o_standin", "list"}, {"pclevel", "3"}},
         "'pclevel' has invalid value: '3'"},
    });
}

// A word must equal one entry of its list, in any case. Flags are split at '|', stripped of
// surrounding blanks, and each looked up the same way, so "KEY| nope\t" is refused with 'nope'. A
// wholly empty o_flags passes, but an empty element between two bars does not, and neither does an
// empty o_language.
TEST_F(Validation, WordsAndFlags) {
    // A txnrequest is valid with no other key, which leaves the added word or flag as the only
    // thing that can be refused.
    const Pairs txn = {{"o_action", "txnrequest"}};
    const Pairs input = with(kDev, {{"o_action", "reqinput"}, {"o_inputtype", "zip"}});
    // In the row with a NUL inside, the value is refused over its full length, but the message
    // shows only the part before the NUL, 'yes'.
    run({
        {"language", with(txn, {{"o_language", "FR"}}), ""},
        {"language unknown", with(txn, {{"o_language", "pt"}}), "'o_language' has invalid value: 'pt'"},
        {"language empty", with(txn, {{"o_language", ""}}), "'o_language' has invalid value: ''"},
        {"nsf", with(txn, {{"nsf", "True"}}), ""},
        {"nsf unknown", with(txn, {{"nsf", "maybe"}}), "'nsf' has invalid value: 'maybe'"},
        {"input type", input, ""},
        {"input type unknown", with(kDev, {{"o_action", "reqinput"}, {"o_inputtype", "phone"}}),
         "'o_inputtype' has invalid value: 'phone'"},
        {"ble list", {{"o_action", "blelist"}, {"o_blelist", "SCAN"}}, ""},
        {"ble list unknown",
         {{"o_action", "blelist"}, {"o_blelist", "all"}},
         "'o_blelist' has invalid value: 'all'"},
        {"force load", with(kDev, {{"o_action", "deviceload"}, {"o_forceload", "Full"}}), ""},
        {"force load unknown", with(kDev, {{"o_action", "deviceload"}, {"o_forceload", "partial"}}),
         "'o_forceload' has invalid value: 'partial'"},
        {"word with a NUL inside", with(txn, {{"nsf", std::string("yes\0no", 6)}}),
         "'nsf' has invalid value: 'yes'"},
        {"flags with blanks", with(input, {{"o_flags", "NOTIP| CVV"}}), ""},
        {"flags any case", with(txn, {{"o_flags", "notip|Cvv|DenyListQueue"}}), ""},
        {"flags empty", with(txn, {{"o_flags", ""}}), ""},
        {"flag unknown", with(txn, {{"o_flags", "NOTIP|NOPE"}}), "'o_flags' has invalid value: 'NOPE'"},
        {"flag trimmed in the message", with(txn, {{"o_flags", "KEY| nope\t"}}),
         "'o_flags' has invalid value: 'nope'"},
        {"empty element", with(txn, {{"o_flags", "NOTIP||CVV"}}), "'o_flags' has invalid value: ''"},
        {"flags in signature", with(kDev, {{"o_action", "reqsignature"}, {"o_flags", "x"}}),
         "'o_flags' has invalid value: 'x'"},
        {"flags in confirm", with(kDev, {{"o_action", "reqconfirm"}, {"o_message", "m"}, {"o_flags", "x"}}),
         "'o_flags' has invalid value: 'x'"},
        {"flags in tab open", with(kDev, {{"o_action", "tab"}, {"o_tab", "open"}, {"o_flags", "x"}}),
         "'o_flags' has invalid value: 'x'"},
        {"language in tab close",
         {{"o_action", "tab"}, {"o_tab", "close"}, {"ttid", "1"}, {"o_language", "xx"}},
         "'o_language' has invalid value: 'xx'"},
        {"device checked before words", with(txn, {{"o_device", "bad"}, {"nsf", "bad"}}),
         "'o_devicetype' must be specified with 'o_device'"},
    });
}

// The patterns are written so that they never give characters back; each
// must accept exactly the values of its plain form.  Every sequence of up to
// four tokens is tried on both.
TEST_F(Validation, PatternsAcceptWhatTheirPlainFormsAccept) {
    // Each key is paired with the simple pattern that defines its accepted values. When a shipped
    // pattern is meant to accept something else, its plain form here has to change with it, or the
    // comparison fails.
    const std::pair<const char *, const char *> plain[] = {
        {"o_up_amount", R"(-?\d+(\.\d{0,2})?)"},
        {"amount", R"(\d*(\.\d{0,2})?)"},
        {"cashbackamount", R"(\d*(\.\d{0,2})?)"},
        {"examount", R"(\d+(\.\d{0,2})?)"},
        {"surchargeamount", R"(\d+(\.\d{0,2})?)"},
        {"o_tipeligibleamount", R"(\d+(\.\d{0,2})?)"},
        {"tax", R"((?i)NT|\d*(\.\d{0,2})?)"},
        {"o_foodamount", R"((?i)maybe|\d+(\.\d{0,2})?)"},
        {"laneid", R"(\d+)"},
        {"timestamp", R"(\d+)"},
        {"timeout", R"(\d+)"},
        {"ptrannum", R"(\d+)"},
        {"account", R"(\d{4})"},
        {"expdate", R"((0[1-9]|1[0-2])\d{2})"},
        {"o_device", R"((?i)(HID|USB|SDK)(:?|:.*)|(SER|MFI|BT|BLE|BLESRV|IP|TLS|IPCLIENT):.+)"},
        {"o_b64data", "[a-zA-Z0-9+/\n]+={0,2}[\n]*"},
    };
    // The empty token makes the four nested loops cover shorter sequences too. The 18 tokens give
    // 18^4 = 104976 combinations. They are picked so that each pattern can be reached: "1", "2",
    // "3", "0" makes the expdate 1230, and "Ip", ":", "1" makes a device.
    const char *tokens[] = {"",   "0",   "1",      "3", ".", "-",  "nT", "MAYBE", "usb",
                            "Ip", "BLE", "BLESRV", ":", "=", "A/", "\n", "x",     "2"};
    // A set, because many combinations spell the same value: "1" alone arises from four positions
    // of the one token that is not empty.
    std::set<std::string> values;
    for (const char *a : tokens) {
        for (const char *b : tokens) {
            for (const char *c : tokens) {
                for (const char *d : tokens) {
                    values.insert(std::string(a) + b + c + d);
                }
            }
        }
    }
    // Several keys have the same plain form, such as the \d+ of laneid, timestamp, timeout and
    // ptrannum. A pair of texts that was already compared is skipped. The shipped text is part of
    // the entry, so a key whose shipped pattern differs is still tried.
    std::set<std::pair<std::string, std::string>> tried;
    for (const auto &[key, plain_text] : plain) {
        const char *shipped = ac_validate_pattern_text(key);
        ASSERT_NE(shipped, nullptr) << key;
        if (!tried.emplace(plain_text, shipped).second) {
            continue;
        }
        // Both are compiled with the same options and none of them special, so matching in any
        // case has to come from the pattern text itself, as with (?i).
        Re p(Q_re_compile(plain_text, 0, nullptr, 0));
        Re s(Q_re_compile(shipped, 0, nullptr, 0));
        ASSERT_TRUE(p && s) << key;
        size_t accepted = 0;
        for (const std::string &v : values) {
            // The plain forms carry no anchors, so the comparison depends on the whole value
            // having to match. If a match of some part were enough, \d* would accept everything.
            bool want = Q_re_eq_len(p.get(), v.data(), v.size());
            // ASSERT ends the test at the first difference. One wrong pattern could otherwise
            // report tens of thousands of values.
            ASSERT_EQ(Q_re_eq_len(s.get(), v.data(), v.size()), want) << key << " on \"" << v << "\"";
            accepted += want;
        }
        // Two patterns that both refuse every value would agree as well. This makes sure the
        // tokens include at least one accepted value, so that the agreement means something.
        EXPECT_GT(accepted, 0u) << key << ": the tokens never reach an accepted value";
    }
}

TEST_F(Validation, PatternsCompileAndFailuresNameTheirPlace) {
    // Init compiled every pattern (the suite set-up asserts it); a second call
    // keeps what is there.
    char err[256] = "";
    // A repeated init must succeed and leave the message buffer alone, so callers need not track
    // whether it has run.
    EXPECT_TRUE(ac_validate_init(err, sizeof err));
    EXPECT_STREQ(err, "");
    // The group is never closed, so the compile must fail. The validator name and the key are
    // passed in only for the message. Holding the result in a Re frees it should the compile
    // succeed after all.
    Re bad(ac_validate_compile("Tab_Close_v1", "amount", "(\\d", err, sizeof err));
    EXPECT_EQ(bad, nullptr);
    EXPECT_STREQ(err, "Failed to compile pattern for ('Tab_Close_v1') key 'amount'");
    // A key with no pattern gives null. The comparison of the patterns relies on this to notice a
    // misspelt key.
    EXPECT_EQ(ac_validate_pattern_text("o_devicetype"), nullptr);
}

// The second deinit shows that calling it twice does no harm. The action "version" is used because
// it passes once init has run again, so its refusal here can only come from the missing set-up.
TEST_F(Validation, RefusesEverythingWhenNotInitialised) {
    ac_validate_deinit();
    ac_validate_deinit();
    EXPECT_EQ(validate({{"o_action", "version"}}), "Request validation is not initialised");
    char err[256] = "";
    // Restores the state the rest of the suite shares. Without it, each later test in the same run
    // would see the "not initialised" message.
    ASSERT_TRUE(ac_validate_init(err, sizeof err)) << err;
    EXPECT_EQ(validate({{"o_action", "version"}}), "");
}

// Callers that need only the verdict may pass null with size 0, and the result must be the same
// for valid and invalid requests.
TEST_F(Validation, WithoutAMessageBuffer) {
    Dict bad = request({{"o_action", "status"}});
    EXPECT_FALSE(ac_validate(bad.get(), nullptr, 0));
    Dict good = request({{"o_action", "status"}, {"o_id", "1"}});
    EXPECT_TRUE(ac_validate(good.get(), nullptr, 0));
    // Room for three characters and the terminator: "Missing required key: 'o_id'" is cut to "Mis"
    // and still ends in a NUL.
    char tiny[4];
    EXPECT_FALSE(ac_validate(bad.get(), tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "Mis");
}

// Uploads carry whole files: values of several megabytes are checked in one
// pass, whether they pass or fail, and never by deep recursion.
TEST_F(Validation, ValuesOfSeveralMegabytes) {
    // 8 MB, or 8388608 bytes. At this size any check whose time grows with the square of the
    // length would stall the test visibly.
    const size_t size = 8u << 20;
    std::string b64;
    b64.reserve(size + 80);
    // Builds lines of 76 characters and a line feed, as encoders commonly wrap base64. The loop
    // stops after 108943 lines, at 8388611 bytes, and the padded last group follows, since padding
    // is accepted only at the end.
    while (b64.size() < size) {
        b64.append(std::string(76, 'Q')).push_back('\n');
    }
    b64 += "QQ==\n";
    const Pairs upload = with(kDev, {{"o_action", "deviceupload"}, {"o_filename", "big.bin"}});
    EXPECT_EQ(validate(with(upload, {{"o_b64data", b64}})), "");

    const std::string b64_err = "'o_b64data' validation failure: Must be base64 encoded data";
    std::string bad_end = b64;
    // Replaces the final line feed, so that everything before it matches and the refusal is
    // decided by the very last byte. That is the costly case for a pattern that backtracks.
    bad_end.back() = '!';
    EXPECT_EQ(validate(with(upload, {{"o_b64data", bad_end}})), b64_err);
    // A long run of line feeds before a bad byte: a pattern that gives line
    // feeds back to a following "line feeds" item tries every split, which
    // takes seconds at 256 KB and hours at 8 MB.
    std::string feeds = "Q" + std::string(size, '\n') + "!";
    EXPECT_EQ(validate(with(upload, {{"o_b64data", feeds}})), b64_err);

    const Pairs txn = {{"o_action", "txnrequest"}};
    // The same idea for money: a long run of digits that ends well, then one that ends in a
    // letter.
    EXPECT_EQ(validate(with(txn, {{"amount", std::string(size, '9') + ".99"}})), "");
    EXPECT_EQ(validate(with(txn, {{"amount", std::string(size, '9') + "x"}})),
              "'amount' validation failure: " + kMoney);
    // The dot does not match a line feed, so this device string also fails only at its last byte,
    // after the long run has been consumed.
    EXPECT_EQ(
        validate(with(txn, {{"o_device", "IP:" + std::string(size, '1') + "\n"}, {"o_devicetype", "t"}})),
        "'o_device' validation failure: " + kDevice);
    std::string flags;
    // "NOTIP | " is 8 bytes, so the list grows to 1048576 elements before CVV is added. Repeated
    // flags are allowed, and each has its blanks removed.
    while (flags.size() < size) {
        flags += "NOTIP | ";
    }
    EXPECT_EQ(validate(with(txn, {{"o_flags", flags + "CVV"}})), "");
    // The engine decides each of these; none is cut short by its step or
    // memory limits.
    const std::pair<const char *, std::string> decided[] = {
        {"o_b64data", b64},
        {"o_b64data", bad_end},
        {"o_b64data", feeds},
        {"amount", std::string(size, '9') + "x"},
        {"o_device", "IP:" + std::string(size, '1') + "\n"},
    };
    // Calls the engine directly, because a verdict of valid or invalid does not tell whether a
    // limit was hit. Both a match and a mismatch are fine here; only Q_RE_ERROR fails, and why
    // then holds the engine's reason.
    for (const auto &[key, value] : decided) {
        Re re(Q_re_compile(ac_validate_pattern_text(key), 0, nullptr, 0));
        char why[128] = "";
        EXPECT_NE(Q_re_match(re.get(), value.data(), value.size(), true, nullptr, nullptr, why, sizeof why),
                  Q_RE_ERROR)
            << key << ": " << why;
    }

    // The refused word is far longer than the message buffer. The text before it, "'o_language'
    // has invalid value: '", takes 33 characters and the terminator one, so AC_VALIDATE_MSG_SIZE -
    // 1 - 33 letters remain and the closing quote is cut off.
    std::string long_word = std::string(size, 'z');
    std::string msg = validate(with(txn, {{"o_language", long_word}}));
    EXPECT_EQ(msg, "'o_language' has invalid value: '" + std::string(AC_VALIDATE_MSG_SIZE - 1 - 33, 'z'))
        << msg.size();
}

// Event threads validate at the same time; validation only reads.
TEST_F(Validation, SeveralThreadsAtOnce) {
    // Mixes valid and refused requests that go through patterns, flags and required keys, so the
    // threads use different parts of the shared tables at the same moment.
    const std::vector<Case> cases = {
        {"valid txn", {{"o_action", "txnrequest"}, {"amount", "1.00"}, {"o_flags", "NOTIP|CVV"}}, ""},
        {"bad amount",
         {{"o_action", "txnquick"}, {"amount", "1.001"}},
         "'amount' validation failure: " + kMoney},
        {"tab list",
         {{"o_action", "tab"}, {"o_tab", "list"}, {"expdate", "1325"}},
         "'expdate' validation failure: Must be numeric MMYY"},
        {"device", with(kDev, {{"o_action", "deviceinfo"}}), ""},
        {"status", {{"o_action", "status"}}, "Missing required key: 'o_id'"},
    };
    // The dictionaries are built before any thread starts and then shared by all of them, so the
    // test also covers several threads reading the same request.
    std::vector<Dict> requests;
    for (const Case &c : cases) {
        requests.push_back(request(c.req));
    }
    std::vector<std::thread> threads;
    // One counter for each thread, so no lock is needed. The vector must keep its size while the
    // threads run, because they hold a reference to it.
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); t++) {
        // t is captured by copy because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, t] {
            // 8 threads, 500 rounds and 5 cases make 20000 validations. Failures are only counted
            // here and reported by the main thread, which keeps the output to one line for each
            // thread.
            for (int round = 0; round < 500; round++) {
                for (size_t i = 0; i < cases.size(); i++) {
                    char err[AC_VALIDATE_MSG_SIZE] = "";
                    bool ok = ac_validate(requests[i].get(), err, sizeof err);
                    // Counts a wrong verdict, and for a refused request a wrong text as well,
                    // which would show messages getting mixed up between threads.
                    if (ok != cases[i].message.empty() || (!ok && cases[i].message != err)) {
                        wrong[t]++;
                    }
                }
            }
        });
    }
    // The joins must come before the counters are read, and before the requests go out of scope.
    for (std::thread &th : threads) {
        th.join();
    }
    for (size_t t = 0; t < wrong.size(); t++) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    }
}

} // namespace
