// PAX requests and answers as the flows see them: a request is the command,
// FS, the protocol version and, with data, FS and the data; an answer is
// the command, FS, the response code, FS, the response message, FS and the
// command's own fields.  The response codes and the chip-read messages of
// code 100003 map to the framework's results here, in two tables.
#include "pax/pax_int.h"

#include "messaging.h"
#include "qd_format.h"

#include <corlane/text.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Builds PAX requests for the messaging code, takes answers out of the handle's read parser, and
// turns their response code into a framework result. An answer is fetched with
// QD_dev_pax_get_response, whose parser then goes to QD_dev_pax_process_generic_response; that
// reads the code and the message, so the command's own fields come next. The parser's position is
// the shared state, so the two calls must come in this order. A failed answer ends in
// QD_dev_pax_set_result, after details such as "icc" or "interface_disabled" have gone into the
// result dictionary.
const char *const NO_TEXT = nullptr;

// An answer code and what it becomes; a NULL text keeps the message.
struct CodeRow {
    long long code;
    QD_result_t result;
    // Replaces the terminal's wording in the result; with NO_TEXT the message field of the answer
    // is reported instead.
    const char *text;
    // Value for the "interface_disabled" key of the result; with nullptr the row does not touch
    // that key.
    const char *interface_disabled;
};

// Searched by equal code, so the order of rows has no effect as long as no code appears twice. For
// example 100002 gives QD_RESULT_CANCEL with "Canceled" whatever the terminal wrote, while 100033
// keeps the terminal's message and also sets "interface_disabled" to "1".
const CodeRow CODE_ROWS[] = {
    {100, QD_RESULT_CARDDECLINE, NO_TEXT, nullptr},
    {100001, QD_RESULT_TIMEOUT, "Timeout", nullptr},
    {100002, QD_RESULT_CANCEL, "Canceled", nullptr},
    {100019, QD_RESULT_BADREAD, NO_TEXT, nullptr},
    {100020, QD_RESULT_BADREAD, NO_TEXT, nullptr},
    {100030, QD_RESULT_FUNCNOTSUPPORTED, NO_TEXT, nullptr},
    {100032, QD_RESULT_NOPAPER, NO_TEXT, nullptr},
    {100033, QD_RESULT_BADREAD, NO_TEXT, "1"},
    {101102, QD_RESULT_FAILURE_CLESS, NO_TEXT, "4"},
    {101104, QD_RESULT_FAILURE_CLESS_2PCARD, NO_TEXT, nullptr},
    {101107, QD_RESULT_FAILURE_CLESS_2PCARD, NO_TEXT, nullptr},
};

// Not a row of CODE_ROWS because the code alone does not decide the result: chip_failure looks at
// the message.
constexpr long long CODE_CHIP = 100003;
// Also kept out of CODE_ROWS, since its result depends on whether the message reads "USER
// ABORTED".
constexpr long long CODE_USER_ABORT = 100023;

// A chip-read failure of code 100003, by the beginning of its message (or
// the whole message when exact), case ignored.
struct ChipRow {
    const char *message;
    // True asks for the same length as well, so a longer message that merely starts with this text
    // does not match.
    bool exact;
    QD_result_t result;
    // Must not be NULL here, unlike in CodeRow: chip_failure hands it to a "%s" without a test.
    const char *text;
    // Adds "rfid" to the result next to the "icc" entry that chip_failure always writes.
    bool rfid;
    const char *interface_disabled;
    // Makes chip_failure set the PAX_SEE_PHONE flag in the driver state, besides reporting the
    // row's result.
    bool see_phone;
};

// The first matching row wins. The hyphen belongs to the key: "10-..." does not match "1-",
// because its second character is "0", so the numbered rows need no particular order. A new
// numbered row must keep its hyphen, or "1" would also catch 10 to 19 and the codes from 100 up.
const ChipRow CHIP_ROWS[] = {
    {"1-", false, QD_RESULT_FAILURE_ICC, "IC card reset failed", false, nullptr, false},
    {"2-", false, QD_RESULT_FAILURE_ICC, "Chip Read Error", false, nullptr, false},
    {"4-", false, QD_RESULT_FAILURE_ICC, "Return code of IC card command is error", false, nullptr, false},
    {"10-", false, QD_RESULT_FAILURE_ICC, "Transaction is not accepted", false, nullptr, false},
    {"22-", false, QD_RESULT_FAILURE_ICC, "Receive Returned Status Code of 6985 in GPO response", false,
     nullptr, false},
    {"24-", false, QD_RESULT_FAILURE_ICC, "EMV File error", false, nullptr, false},
    {"3-", false, QD_RESULT_CARDAPPBLOCKED, "IC card blocked", false, nullptr, false},
    {"5-", false, QD_RESULT_CARDAPPBLOCKED, "EMV Application is blocked", false, nullptr, false},
    {"6-", false, QD_RESULT_UNSUPPORTEDCARD, "No matching EMV Application in the IC card", false, nullptr,
     false},
    {"7-", false, QD_RESULT_CANCEL, "User canceled current operation or transaction", false, nullptr, false},
    {"8-", false, QD_RESULT_TIMEOUT, "User\u2019s operation timed out", false, nullptr, false},
    {"9-", false, QD_RESULT_CHIPINACCESSIBLE, "IC card data error", false, nullptr, false},
    {"11-", false, QD_RESULT_CARDDECLINE, "Transaction should be declined by devices", false, nullptr, false},
    {"12-", false, QD_RESULT_EXPIRED, "CAPK Key Expired", false, nullptr, false},
    {"13-", false, QD_RESULT_DEVICE_ERROR, "There\u2019s No PIN Pad or PIN Pad can\u2019t be used", false,
     nullptr, false},
    {"14-", false, QD_RESULT_DEVICE_ERROR, "No PIN Pad or PIN Pad can\u2019t be used", false, nullptr, false},
    {"15-", false, QD_RESULT_DEVICE_ERROR, "Sum of Key Verify is incorrect", false, nullptr, false},
    {"16-", false, QD_RESULT_DEVICE_ERROR, "Unable to find Appointed Data Element", false, nullptr, false},
    {"17-", false, QD_RESULT_DEVICE_ERROR, "There is no data in the appointed Data Element", false, nullptr,
     false},
    {"18-", false, QD_RESULT_DEVICE_ERROR, "Memory is overflow", false, nullptr, false},
    {"19-", false, QD_RESULT_DEVICE_ERROR, "No transaction log present", false, nullptr, false},
    {"20-", false, QD_RESULT_DEVICE_ERROR, "Appointed log does not exist", false, nullptr, false},
    {"21-", false, QD_RESULT_DEVICE_ERROR, "Appointed Label does not exist in current log record", false,
     nullptr, false},
    {"30-", false, QD_RESULT_DEVICE_ERROR, "EMV Parameter error", false, nullptr, false},
    {"23-", false, QD_RESULT_FAILURE_CLESS, "Prompt for card entry method other than contactless", true, "4",
     false},
    {"25-", false, QD_RESULT_CARDDECLINE, "Must terminate the transaction right now", true, nullptr, false},
    {"27-", false, QD_RESULT_CARDDECLINE, "Transaction should be declined", true, nullptr, false},
    {"26-", false, QD_RESULT_FAILURE_CLESS, "Contactless failed", true, nullptr, false},
    {"28-", false, QD_RESULT_FAILURE_CLESS, "Try another card", true, nullptr, false},
    {"31-", false, QD_RESULT_FAILURE_CLESS, "International transaction", true, nullptr, false},
    {"32-", false, QD_RESULT_FAILURE_CLESS, "Wave2 DDA response TLV format error", true, nullptr, false},
    {"33-", false, QD_RESULT_FAILURE_CLESS, "US card", true, nullptr, false},
    {"38-", false, QD_RESULT_FAILURE_CLESS, "Contactless PBOC", true, nullptr, false},
    {"41-", false, QD_RESULT_FAILURE_CLESS, "The last read record command error", true, nullptr, false},
    {"42-", false, QD_RESULT_FAILURE_CLESS, "Wrong order API calls", true, nullptr, false},
    {"34-", false, QD_RESULT_FAILURE_CLESS, "Need to use IC card for the transaction", true, "5", false},
    {"35-", false, QD_RESULT_FAILURE_ICC, "Need to redo the EMV Application Select", true, nullptr, false},
    {"36-", false, QD_RESULT_EXPIRED, "Contactless IC card has expired", true, nullptr, false},
    {"37-", false, QD_RESULT_UNSUPPORTEDCARD, "No application is supported", true, nullptr, false},
    {"39-", false, QD_RESULT_CLESS_OVERLIMIT, "CVM result in decline for AE", true, nullptr, false},
    {"40-", false, QD_RESULT_FAILURE_CLESS, "Command response with 6986", true, nullptr, true},
    {"Please See Phone", false, QD_RESULT_FAILURE_CLESS, "Command response with 6986", true, nullptr, true},
    {"PIN Pad Timeout", true, QD_RESULT_TIMEOUT, "PED Timeout", false, nullptr, false},
    {"PIN Pad Failure", true, QD_RESULT_DEVICE_ERROR, "PED Failure", false, nullptr, false},
    {"105-", false, QD_RESULT_CARDDECLINE, "Contactless offline declined", true, nullptr, false},
    {"108-", false, QD_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present", true, nullptr, false},
    {"CLSS ERROR", true, QD_RESULT_FAILURE_CLESS, "General contactless error", true, nullptr, false},
};

// The messages of the terminal are at most this long where the response
// message field is empty and the text follows it.
constexpr size_t MESSAGE_MAX = 63;

void put_result(QD_t *h, const char *key, const char *value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value);
}

bool matches(const ChipRow &row, const std::string &message) {
    size_t n = std::strlen(row.message);
    if (row.exact) {
        // Both lengths are compared first, so "pin pad timeout" matches the row "PIN Pad Timeout"
        // but "PIN Pad Timeout 2" does not.
        return message.size() == n && strncasecmp(message.c_str(), row.message, n) == 0;
    }
    // The size test keeps a message shorter than the key from matching.
    return message.size() >= n && strncasecmp(message.c_str(), row.message, n) == 0;
}

void chip_failure(QD_t *h, const std::string &message) {
    // Written before the search, so a message that no row knows is still marked as a chip failure.
    put_result(h, "icc", "yes");
    for (const ChipRow &row : CHIP_ROWS) {
        if (!matches(row, message)) {
            continue;
        }
        if (row.see_phone) {
            Q_hash_multi_u64_insert_bool(h->driver_state, PAX_SEE_PHONE, true);
        }
        if (row.rfid) {
            put_result(h, "rfid", "yes");
        }
        if (row.interface_disabled != nullptr) {
            put_result(h, "interface_disabled", row.interface_disabled);
        }
        // Only the row's text is reported; what the terminal wrote after the prefix is dropped.
        // "7-abc", for instance, becomes QD_RESULT_CANCEL with "User canceled current operation or
        // transaction".
        QD_dev_pax_set_result(h, row.result, "%s", row.text);
        return;
    }
    // An unknown message is a device error and keeps the terminal's own words.
    QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", message.c_str());
}

} // namespace

namespace paxd {

// Returns the next field as a string and reports through found, which may be NULL, whether the
// parser had one. A missing field and an empty one both come back as "", so only found tells them
// apart.
std::string take_field(Q_parser_t *p, bool *found) {
    char *t = Q_parser_read_str_until(p, static_cast<char>(PAX_FS), true);
    if (found != nullptr) {
        *found = t != nullptr;
    }
    std::string s = t != nullptr ? t : "";
    if (t != nullptr) {
        // Fields may be PIN blocks or card data.
        OPENSSL_cleanse(t, s.size());
    }
    // The parser hands out an allocated string that belongs to this function. It is wiped first,
    // and the wipe uses OPENSSL_cleanse because a plain memset just before a free may be optimized
    // away. The returned copy is the caller's to wipe.
    Q_free(t);
    return s;
}

} // namespace paxd

using paxd::take_field;

extern "C" {

void QD_dev_pax_add_message(QD_t *h, const char *cmd, const void *data, size_t len) {
    if (h == nullptr || cmd == nullptr) {
        return;
    }
    std::string msg = cmd;
    msg += static_cast<char>(PAX_FS);
    msg += PAX_VERSION;
    // Without data the request ends right after the version, with no trailing FS that would stand
    // for an empty field. The data is appended by length, so it may hold zero bytes and its own
    // separators.
    if (data != nullptr && len > 0) {
        msg += static_cast<char>(PAX_FS);
        msg.append(static_cast<const char *>(data), len);
    }
    QD_messaging_add_message(h, msg.data(), msg.size());
}

void QD_dev_pax_add_message_buf(QD_t *h, const char *cmd, Q_buf_t *buf) {
    QD_dev_pax_add_message(h, cmd, buf != nullptr ? Q_buf_data(buf) : nullptr,
                           buf != nullptr ? Q_buf_len(buf) : 0);
    // This function takes over buf and destroys it even when the call above returned early for a
    // NULL handle or command; callers must not use it afterwards.
    Q_buf_destroy(buf);
}

void QD_dev_pax_send(QD_t *h, const char *cmd, const void *data, size_t len, uint64_t timeout_ms) {
    if (h == nullptr) {
        return;
    }
    QD_dev_pax_add_message(h, cmd, data, len);
    // A timeout of 0 leaves the operation timer as it is, so one already running goes on.
    if (timeout_ms > 0 && h->op_timer != nullptr) {
        Q_event_timer_start(h->op_timer, timeout_ms);
    }
}

// Takes all that the read parser holds as one message and returns it in a new parser that the
// caller must destroy. The command is already read off, so the response code is next. NULL means
// nothing is waiting.
Q_parser_t *QD_dev_pax_get_message(QD_t *h, char *cmd, size_t size) {
    if (h == nullptr || h->read_parser == nullptr || Q_parser_is_empty(h->read_parser)) {
        return nullptr;
    }
    Q_parser_t *p = Q_parser_create_data(Q_parser_data(h->read_parser), Q_parser_len(h->read_parser));
    // Emptying the read parser is what keeps the same answer from being delivered twice.
    Q_parser_clear(h->read_parser);
    bool found = false;
    std::string c = take_field(p, &found);
    if (cmd != nullptr && size > 0) {
        // A command too long for the buffer is cut but stays terminated; a missing one becomes "".
        std::snprintf(cmd, size, "%s", c.c_str());
    }
    return p;
}

Q_parser_t *QD_dev_pax_get_response(QD_t *h, const char *cmd) {
    if (h == nullptr || cmd == nullptr) {
        return nullptr;
    }
    // Answers to other commands are logged and dropped. Each pass empties the read parser, so the
    // loop ends with NULL once nothing is left, and the caller has to wait for more input.
    for (;;) {
        char got[8] = "";
        Q_parser_t *p = QD_dev_pax_get_message(h, got, sizeof got);
        if (p == nullptr) {
            return nullptr;
        }
        if (strcasecmp(got, cmd) == 0) {
            return p;
        }
        // Just the command and the byte count are logged, because the remaining fields may carry
        // card data.
        QD_dev_log(h, QD_LOG_INFO, "Received unexpected response command '%s' (%zu bytes)",
                   got[0] != '\0' ? got : "UNKNOWN", Q_parser_len(p));
        Q_parser_destroy(p);
    }
}

// Returns true only for response code 0. With a valid handle and parser, false means the result
// has already been set, so the caller should not set another. The parser stays the caller's in
// both cases.
bool QD_dev_pax_process_generic_response(QD_t *h, Q_parser_t *p, const char *request) {
    if (h == nullptr || p == nullptr) {
        return false;
    }
    const char *name = request != nullptr ? request : "";
    bool found = false;
    std::string code_text = take_field(p, &found);
    char *end = nullptr;
    long long code = std::strtoll(code_text.c_str(), &end, 10);
    // The test for empty text is needed because strtoll turns "" into 0 with end at the
    // terminator, which would pass as success. The end test rejects text such as "12x". Base 10
    // lets "000000" count as 0.
    if (code_text.empty() || end == nullptr || *end != '\0') {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "%s request missing response code", name);
        return false;
    }
    std::string message = take_field(p, &found);
    // Checked after the message is read, so that on success the parser stands at the command's own
    // fields.
    if (code == 0) {
        return true;
    }
    if (message.empty()) {
        size_t n = std::min(Q_parser_len(p), MESSAGE_MAX);
        message.assign(reinterpret_cast<const char *>(Q_parser_data(p)), n);
    }
    if (message.empty()) {
        message = "Failure";
    }
    if (code == CODE_CHIP) {
        chip_failure(h, message);
        return false;
    }
    if (code == CODE_USER_ABORT) {
        // Any other wording under this code, including the "Failure" put in for an empty message,
        // is a device error and not a cancel.
        bool aborted = strcasecmp(message.c_str(), "USER ABORTED") == 0;
        QD_dev_pax_set_result(h, aborted ? QD_RESULT_CANCEL : QD_RESULT_DEVICE_ERROR, "%s", message.c_str());
        return false;
    }
    for (const CodeRow &row : CODE_ROWS) {
        if (row.code != code) {
            continue;
        }
        if (row.interface_disabled != nullptr) {
            put_result(h, "interface_disabled", row.interface_disabled);
        }
        QD_dev_pax_set_result(h, row.result, "%s", row.text != nullptr ? row.text : message.c_str());
        return false;
    }
    // Codes without a row keep their number in the text: code 100500 with message "Busy" for
    // request "A50" reads "A50 error (100500): Busy".
    QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "%s error (%lld): %s", name, code, message.c_str());
    return false;
}

// Terminal text must come in as an argument to "%s" and never as the format itself, since a
// percent sign in it would be taken as a conversion.
void QD_dev_pax_set_result(QD_t *h, QD_result_t code, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    qd::set_result_v(h, code, QD_LOG_ERROR, "PAX", format, ap);
    va_end(ap);
}

} // extern "C"
