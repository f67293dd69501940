// The CROS message layer: command, status, length, data and CRC-8 over the
// channel; sending and receiving for the flows' states, the loop that
// answers the reader's own requests while a command waits for its
// acknowledgement, the display-status and transaction-result messages,
// the name tables, the per-operation state, and the CAPK and AID lists
// the EMV load keeps.
#include "cros/cros_int.h"

#include "messaging.h"
#include "qd_format.h"

#include <corlane/codec.h>
#include <corlane/sm.h>
#include <telvar/tlv.h>

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qd::cros {

// Builds one TLV element, with the tag given as hex text and the value as raw bytes. The length is
// one byte below 0x80, 81 plus one byte below 0x100, and 82 plus two bytes from there on. A
// 200-byte value therefore gets the length 81 C8, and a 300-byte value gets 82 01 2C. The longest
// form holds 16 bits, so a value must not exceed 65535 bytes.
std::string tlv(const char *tag_hex, const std::string &value) {
    std::string out;
    unhex(tag_hex, out);
    size_t n = value.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += '\x81';
        out += static_cast<char>(n);
    } else {
        out += '\x82';
        out += static_cast<char>(n >> 8 & 0xFF);
        out += static_cast<char>(n & 0xFF);
    }
    return out + value;
}

// Packs a number into n bytes of BCD, two decimal digits to a byte, filled from the last byte
// backwards. With n = 3, 1234 becomes 00 12 34. Digits that don't fit are dropped from the high
// end, so with n = 1 the same number gives just 34.
std::string bcd(uint64_t v, size_t n) {
    std::string out(n, '\0');
    for (size_t i = n; i-- > 0;) {
        out[i] = static_cast<char>((v / 10 % 10) << 4 | (v % 10));
        v /= 100;
    }
    return out;
}

// Splits a TLV buffer into tag and value pairs in the order they occur, keeping repeated tags. The
// walk ends at the first read that yields no element, so a buffer that breaks off midway still
// gives the elements before the break.
std::vector<std::pair<std::string, std::string>> tlv_items(const void *data, size_t len) {
    std::vector<std::pair<std::string, std::string>> out;
    Q_parser_t *walk = Q_parser_create_data(static_cast<const uint8_t *>(data), len);
    for (;;) {
        char tag[16] = "";
        Q_parser_t *v = Q_tlv_parser_read_tag(walk, tag, sizeof tag);
        if (v == nullptr) {
            break;
        }
        // The value is copied out because the parser that holds it is destroyed on the next line.
        out.emplace_back(tag, std::string(reinterpret_cast<const char *>(Q_parser_data(v)), Q_parser_len(v)));
        Q_parser_destroy(v);
    }
    Q_parser_destroy(walk);
    return out;
}

// Returns the first element in the data whose tag is among those wanted, so the order of the data
// decides and not the order of the tag list. The comparison is case-sensitive. With no match the
// result is an empty string and the caller's value keeps what it held.
std::string first_of(const void *data, size_t len, std::initializer_list<const char *> tags,
                     std::string *value) {
    for (auto &[tag, v] : tlv_items(data, len)) {
        for (const char *want : tags) {
            if (tag == want) {
                *value = v;
                return tag;
            }
        }
    }
    return "";
}

// Lets a flow builder finish in one expression: a machine whose states were not all added is
// destroyed here and becomes null, so the caller never holds a half-built one.
Q_state_machine_t *sm_checked(Q_state_machine_t *m, bool ok) {
    if (!ok) {
        Q_state_machine_destroy(m);
        return nullptr;
    }
    return m;
}

} // namespace qd::cros

namespace {

using qd::cros::hex;
using qd::cros::st;

// One row of a code-to-text table. Rows are searched one by one, so their order carries no
// meaning.
struct Name {
    uint32_t code;
    const char *text;
};

// Codes with the top bit set are those the host sends, the rest come from the reader. A reply has
// the other side's bit and a number one higher: 0x8100 is answered by 0x0101, and 0x0102 by
// 0x8103. The automatic acknowledgement in QD_cros_receive_payment_ack depends on that second
// pattern.
const Name COMMANDS[] = {
    {0x0001, "Host Request Device Info Response"},
    {0x0006, "Device Request Host Display Clear"},
    {0x0008, "Device Request Host Display Message"},
    {0x0011, "Cancel Process Result"},
    {0x0101, "Host Request Enable Check Card Mode ACK"},
    {0x0102, "Device Return Check Card Result"},
    {0x0110, "Device Request Date Time"},
    {0x0115, "Host Return Date Time ACK"},
    {0x0131, "Host Request Enable Account Select Mode Response"},
    {0x0135, "Host Request Display Message ACK"},
    {0x0136, "Device Return Confirmation"},
    {0x0201, "Host Request Start EMV ACK"},
    {0x0203, "Host Request Input ACK"},
    {0x0204, "Device Return Input"},
    {0x0207, "Host Set Amount ACK"},
    {0x020A, "Device Return Application List"},
    {0x020D, "Host Return Select Application Result ACK"},
    {0x0219, "Host Return Online Process Result ACK"},
    {0x0226, "Transaction Result"},
    {0x0228, "Device Request Final Confirm"},
    {0x022B, "Host Return Final Confirm Result ACK"},
    {0x023E, "Device Request Card"},
    {0x0240, "Device Request Amount"},
    {0x0248, "Device Request Sending Data to Server"},
    {0x0271, "Host Request EMV Setting Response"},
    {0x0273, "Host Request Set EMV Setting Response"},
    {0x0281, "Host Request CAPK List Response"},
    {0x0283, "Host Request CAPK Detail Response"},
    {0x0285, "Host Request CAPK Location Response"},
    {0x0287, "Host Update CAPK Response"},
    {0x0289, "Host Request EMV Report List Response"},
    {0x028B, "Host Request EMV Report Response"},
    {0x0301, "OTA Command Response"},
    {0x8000, "Host Request Device Info"},
    {0x8007, "Device Request Host Display Clear Response"},
    {0x8009, "Device Request Host Display Message Response"},
    {0x8010, "Cancel Process"},
    {0x8100, "Host Request Enable Check Card Mode"},
    {0x8103, "Device Return Check Card Result ACK"},
    {0x8111, "Device Request Date Time ACK"},
    {0x8114, "Host Return Date Time"},
    {0x8130, "Host Request Enable Account Select Mode"},
    {0x8134, "Host Request Display Message"},
    {0x8137, "Device Return Confirmation ACK"},
    {0x8200, "Host Request Start EMV"},
    {0x8202, "Host Request Input"},
    {0x8205, "Device Return Input ACK"},
    {0x8206, "Host Set Amount"},
    {0x820B, "Device Return Application List ACK"},
    {0x820C, "Host Return Select Application Result"},
    {0x8218, "Host Return Online Process Result"},
    {0x8227, "Transaction Result ACK"},
    {0x8229, "Device Request Final Confirm ACK"},
    {0x822A, "Host Return Final Confirm Result"},
    {0x823F, "Device Request Card ACK"},
    {0x8241, "Device Request Amount ACK"},
    {0x8249, "Device Request Sending Data to Server ACK"},
    {0x8270, "Host Request EMV Setting"},
    {0x8272, "Host Request Set EMV Setting"},
    {0x8280, "Host Request CAPK List"},
    {0x8282, "Host Request CAPK Detail"},
    {0x8284, "Host Request CAPK Location"},
    {0x8286, "Host Update CAPK"},
    {0x8288, "Host Request EMV Report List"},
    {0x828A, "Host Request EMV Report"},
    {0x8300, "OTA Command"},
};

// Display message codes as the reader sends them. The numbering has gaps, for example 28 to 30,
// and a code in a gap has no text.
const Name STATUSES[] = {
    {1, "Amount"},
    {2, "Amount OK"},
    {3, "Approved"},
    {4, "Call Your Bank"},
    {5, "Cancel or Enter"},
    {6, "Card Error"},
    {7, "Declined"},
    {8, "Enter Amount"},
    {9, "Enter PIN"},
    {10, "Incorrect PIN"},
    {11, "Insert Card"},
    {12, "Not Accepted"},
    {13, "PIN OK"},
    {14, "Please Wait"},
    {15, "Processing Error"},
    {16, "Remove Card"},
    {17, "Use Chip Reader"},
    {18, "Use Mag Stripe"},
    {19, "Try Again"},
    {20, "Refer To Device"},
    {21, "Trans Error"},
    {22, "Try Another Interface"},
    {23, "Online Required"},
    {24, "Processing"},
    {25, "Welcome"},
    {26, "Collision Detected"},
    {27, "CAPK Loading Failed"},
    {31, "Last PIN Try"},
    {32, "Present Card"},
    {33, "Select Account"},
    {34, "Approved and Sign"},
    {35, "Present Card Again"},
    {36, "Card Read OK"},
    {37, "Authorizing"},
    {38, "Insert Swipe Try Card"},
    {39, "Insert Swipe Card"},
    {40, "Present One Card Only"},
    {41, "Accepted"},
    {42, "Clear Display"},
    {43, "Timeout"},
    {44, "Application Expired"},
    {45, "Final Confirm"},
    {46, "Thank You"},
    {47, "Please Remove Card"},
    {48, "PIN Try Limit Exceeded"},
    {49, "Not ICC Card"},
    {50, "Card Inserted"},
    {51, "Card Removed"},
    {52, "No App"},
    {57, "Bad Tap"},
    {58, "Contactless AID Not Supported"},
};

// The text and the library result code that belong to one transaction result number.
struct TxnResult {
    const char *text;
    QD_result_t code;
};

// Indexed directly by the result number from the reader, so the position of a row is its meaning.
// A row must not be moved or removed, and the unknown rows hold the places of unassigned numbers:
// without them "ICC Removed Prematurely" would no longer sit at 20.
const TxnResult TXN_RESULTS[] = {
    {"success", QD_RESULT_SUCCESS},
    {"Cancelled", QD_RESULT_CANCEL},
    {"Declined", QD_RESULT_CARDDECLINE},
    {"Timeout!", QD_RESULT_TIMEOUT},
    {"CAPK Fail", QD_RESULT_DEVICE_ERROR},
    {"ICC Powerup Fail", QD_RESULT_FAILURE_ICC},
    {"ICC Card Blocked", QD_RESULT_CARDAPPBLOCKED},
    {"ICC Comm Fail", QD_RESULT_FAILURE_ICC},
    {"Card Not Supported", QD_RESULT_UNSUPPORTEDCARD},
    {"Missing Mandatory Data", QD_RESULT_FAILURE_ICC},
    {"No Matching EMV Apps", QD_RESULT_UNSUPPORTEDCARD},
    {"ICC Invalid Data", QD_RESULT_FAILURE_ICC},
    {"Condition Not Satisfied", QD_RESULT_FAILURE_ICC},
    {"ICC Card App Blocked", QD_RESULT_CARDAPPBLOCKED},
    {"Not Accepted", QD_RESULT_CARDDECLINE},
    {"Chip Card Swiped", QD_RESULT_CHIPCARDSWIPED},
    {"Unknown Result Code", QD_RESULT_DEVICE_ERROR},
    {"Unknown Result Code", QD_RESULT_DEVICE_ERROR},
    {"Unknown Result Code", QD_RESULT_DEVICE_ERROR},
    {"Unknown Result Code", QD_RESULT_DEVICE_ERROR},
    {"ICC Removed Prematurely", QD_RESULT_CARDREMOVED},
    {"Unknown Result Code", QD_RESULT_DEVICE_ERROR},
    {"Unknown Result Code", QD_RESULT_DEVICE_ERROR},
    {"Unknown Result Code", QD_RESULT_DEVICE_ERROR},
    {"Timeout!", QD_RESULT_TIMEOUT},
};

// Looks up a result number and gives the unknown row at index 16 for anything outside the table,
// such as -1 or 25. The callers can therefore use the reference without a check.
const TxnResult &txn_result(int r) {
    constexpr int n = sizeof TXN_RESULTS / sizeof TXN_RESULTS[0];
    return r >= 0 && r < n ? TXN_RESULTS[r] : TXN_RESULTS[16];
}

const char *find_name(const Name *table, size_t n, uint32_t code) {
    for (size_t i = 0; i < n; ++i) {
        if (table[i].code == code) {
            return table[i].text;
        }
    }
    return nullptr;
}

// False covers a missing state table, a missing key and a stored false alike.
bool get_bool(QD_t *h, uint64_t key) {
    bool v = false;
    return st(h) != nullptr && Q_hash_multi_u64_get_bool(st(h), key, &v) && v;
}

// Gives 0 when the key is absent as well as when 0 is stored. Where that difference matters, the
// callers test for the key with Q_hash_multi_u64_has.
uint64_t get_uint(QD_t *h, uint64_t key) {
    uint64_t v = 0;
    return st(h) != nullptr && Q_hash_multi_u64_get_uint(st(h), key, &v) ? v : 0;
}

void stop_op_timer(QD_t *h) {
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
}

// The parser of the messages read; created with the handle.
Q_parser_t *rx(QD_t *h) {
    return h->read_parser;
}

} // namespace

extern "C" {

// Gives a placeholder instead of null for a code not in the table, so the result can go straight
// into a %s.
const char *QD_cros_cmd_to_string(uint32_t cmd) {
    const char *t = find_name(COMMANDS, sizeof COMMANDS / sizeof COMMANDS[0], cmd);
    return t != nullptr ? t : "<unknown>";
}

// Explains the low four bits of a message's status byte. Zero means success and is handled in
// QD_cros_receive before this is asked.
const char *QD_cros_result_nibble_to_string(int nibble) {
    switch (nibble) {
    case 9:
        return "unsupported hardware";
    case 10:
        return "command not allowed right now";
    case 11:
        return "device busy";
    case 12:
        return "unsupported data value";
    case 13:
        return "unsupported command";
    case 14:
        return "timeout (obsolete)";
    case 15:
        return "CRC checksum failure in previously sent command";
    default:
        return "unrecognized device error";
    }
}

// Returns null for a code without a name, unlike the command lookup, so a caller must test the
// result before printing it.
const char *QD_cros_status_to_string(int status) {
    return find_name(STATUSES, sizeof STATUSES / sizeof STATUSES[0], static_cast<uint32_t>(status));
}

const char *QD_cros_txn_result_to_string(int result) {
    return txn_result(result).text;
}

QD_result_t QD_cros_txn_result_code(int result) {
    return txn_result(result).code;
}

// Lays out a message as a two-byte command, a zero status byte, a two-byte length, the data and a
// CRC-8 over everything before it, with the high byte first in both numbers. Command 0x8227
// without data is 82 27 00 00 00 and the CRC, six bytes in all. The length field has 16 bits, so
// len must not exceed 65535, and data must not point into out, which is cleared first.
void QD_cros_build_message(std::string *out, uint32_t cmd, const void *data, size_t len) {
    out->clear();
    out->push_back(static_cast<char>(cmd >> 8 & 0xFF));
    out->push_back(static_cast<char>(cmd & 0xFF));
    out->push_back('\0');
    out->push_back(static_cast<char>(len >> 8 & 0xFF));
    out->push_back(static_cast<char>(len & 0xFF));
    if (len > 0) {
        out->append(static_cast<const char *>(data), len);
    }
    // The checksum is computed while out still ends at the last data byte, so it does not cover
    // itself.
    out->push_back(static_cast<char>(Q_mem_calc_crc8_ccitt(out->data(), out->size())));
}

QD_cros_t *QD_dev_cros_data(QD_t *h) {
    // Only the create function of this driver fills the slots that ask.
    return h != nullptr ? static_cast<QD_cros_t *>(h->driver_data) : nullptr;
}

// Passes the result code and the formatted text on for the handle. A null handle makes it a no-op.
void QD_cros_log_error(QD_t *h, QD_result_t code, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    qd::set_result_v(h, code, QD_LOG_INFO, "CrOS", format, ap);
    va_end(ap);
}

// Builds the message and queues it without waiting for the answer, which a later receive state
// picks up. Q_SM_NEXT thus means handed over, not accepted by the reader. A non-zero timeout
// starts the operation timer, while 0 leaves a timer that is already running as it is.
int QD_cros_send(QD_t *h, uint64_t *, uint32_t cmd, const void *data, size_t len, uint64_t timeout_ms,
                 const char *name) {
    if (h == nullptr) {
        return Q_SM_ERROR;
    }
    std::string msg;
    QD_cros_build_message(&msg, cmd, data, len);
    QD_messaging_add_message(h, msg.data(), msg.size());
    if (timeout_ms != 0 && h->op_timer != nullptr) {
        Q_event_timer_start(h->op_timer, timeout_ms);
    }
    QD_dev_log(h, QD_LOG_TRACE, "Sent: 0x%04X (%s)", cmd,
               name != nullptr ? name : QD_cros_cmd_to_string(cmd));
    return Q_SM_NEXT;
}

// Sends data given as hex text. Null or empty text sends the command without data, while malformed
// text is reported as invalid use and nothing is sent.
int QD_cros_send_hex(QD_t *h, uint64_t *next, uint32_t cmd, const char *hex_text, uint64_t timeout_ms,
                     const char *name) {
    std::string data;
    if (hex_text != nullptr && *hex_text != '\0' && !qd::cros::unhex(hex_text, data)) {
        QD_cros_log_error(h, QD_RESULT_INVALIDUSE, "Failed to send %s: malformed HEX input",
                          name != nullptr ? name : QD_cros_cmd_to_string(cmd));
        return Q_SM_ERROR;
    }
    return QD_cros_send(h, next, cmd, data.data(), data.size(), timeout_ms, name);
}

// Gives the parser's destroy function the void pointer signature that the state table needs for
// its destructor.
void QD_cros_parser_destroy(void *p) {
    Q_parser_destroy(static_cast<Q_parser_t *>(p));
}

// Stores the body of the latest message in the state table and takes ownership of it. Null removes
// the stored body.
void QD_cros_set_data(QD_t *h, Q_parser_t *data) {
    if (data == nullptr) {
        Q_hash_multi_u64_remove(st(h), CROS_DATA);
        return;
    }
    if (!Q_hash_multi_u64_insert_ptr(st(h), CROS_DATA, data, QD_cros_parser_destroy)) {
        // A failed insert leaves the body without an owner, so it is freed here.
        Q_parser_destroy(data);
    }
}

// The parser still belongs to the state table: the caller must not destroy it, nor keep it past
// the next QD_cros_set_data or QD_cros_clear_state.
Q_parser_t *QD_cros_data(QD_t *h) {
    return static_cast<Q_parser_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), CROS_DATA));
}

// Takes one message off the read buffer and checks its length, checksum and status in that order.
// Q_SM_WAIT means nothing usable has come yet, Q_SM_NEXT hands over the command and a body the
// caller must destroy, and Q_SM_ERROR covers a broken message or an error reported by the reader.
// The command is written on success alone, while the body pointer is set to null first in every
// case.
int QD_cros_receive(QD_t *h, uint64_t *, uint32_t *cmd_out, Q_parser_t **data, bool stop_timer,
                    const char *name) {
    if (data != nullptr) {
        *data = nullptr;
    }
    if (h == nullptr || rx(h) == nullptr) {
        return Q_SM_ERROR;
    }
    const char *what = name != nullptr ? name : "message";
    Q_parser_t *p = rx(h);
    int status;
    size_t len = Q_parser_len(p);
    const uint8_t *d = Q_parser_data(p);
    // An empty buffer is the normal case while the reader is still working. It returns before the
    // timer code below, so the timeout keeps running.
    if (len == 0) {
        return Q_SM_WAIT;
    }
    // The shortest message has six bytes, a five-byte header and the CRC. With fewer, the length
    // field cannot be relied on to find the next message, so the whole buffer is dropped.
    if (len <= 5) {
        QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "Failed to receive %s: malformed message in read buffer",
                          what);
        Q_parser_clear(p);
        status = Q_SM_ERROR;
    } else {
        uint32_t cmd = static_cast<uint32_t>(d[0]) << 8 | d[1];
        int nibble = d[2] & 15;
        size_t n = static_cast<size_t>(d[3]) << 8 | d[4];
        // The rest after the header must hold n data bytes and the CRC. With n = 3 a message takes
        // 9 bytes, so a buffer of 8 fails here, as 3 is less than 4. The subtraction cannot wrap
        // because len is above 5 at this point.
        if (len - 5 < n + 1) {
            QD_cros_log_error(h, QD_RESULT_GENERICFAIL, "Failed to receive %s: message length mismatch",
                              what);
            Q_parser_clear(p);
            // The CRC covers the header and the data, bytes 0 to n + 4, and is stored right behind
            // them. After a mismatch the length itself is in doubt, so the buffer is cleared
            // rather than advanced.
            status = Q_SM_ERROR;
        } else if (Q_mem_calc_crc8_ccitt(d, n + 5) != d[n + 5]) {
            QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to receive %s: checksum mismatch", what);
            Q_parser_clear(p);
            // A reader that is busy or cannot cancel at this moment has not failed the operation.
            // The response is removed and reported as nothing received, and the return skips the
            // timer stop so that the timeout still applies.
            status = Q_SM_ERROR;
        } else if (cmd == 0x0011 && (nibble == 10 || nibble == 11)) {
            QD_dev_log(h, QD_LOG_DEBUG, "Ignoring cancel response, %s. Will resend on next poll interval.",
                       QD_cros_result_nibble_to_string(nibble));
            Q_parser_consume(p, n + 6);
            return Q_SM_WAIT;
        } else if (nibble == 0) {
            // The body is taken before the consume, because d points into the buffer that the
            // consume advances.
            if (data != nullptr) {
                *data = Q_parser_create_data(d + 5, n);
            }
            Q_parser_consume(p, n + 6);
            QD_dev_log(h, QD_LOG_TRACE, "Received: 0x%04X (%s)", cmd, QD_cros_cmd_to_string(cmd));
            if (cmd_out != nullptr) {
                *cmd_out = cmd;
            }
            status = Q_SM_NEXT;
        } else {
            // Here the message was well formed and the reader itself reported an error. Its bounds
            // are known, so just this message is removed and any that follow stay readable.
            QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to receive %s: %s", what,
                              QD_cros_result_nibble_to_string(nibble));
            Q_parser_consume(p, n + 6);
            status = Q_SM_ERROR;
        }
    }
    // Reached on success and on error, but not by the waiting returns above.
    if (stop_timer) {
        stop_op_timer(h);
    }
    return status;
}

// Reads messages until the expected one arrives and drops some others on the way. Mode 1 drops
// every other command, any other mode drops 0x0011 and 0x030A, and mode 3 also drops the command
// stored under CROS_TOLERATE. Anything else is an error. The caller's data pointer is written on
// success alone, so it should be initialised before the call.
int QD_cros_receive_expected_ex(QD_t *h, uint64_t *next, uint32_t expected, int mode, Q_parser_t **data,
                                const char *name) {
    for (;;) {
        uint32_t cmd = 0;
        Q_parser_t *got = nullptr;
        // The timer is left running here, since a message that is about to be dropped must not end
        // the timeout. It is stopped below on a match or an error.
        int r = QD_cros_receive(h, next, &cmd, &got, false, name);
        if (r == Q_SM_WAIT) {
            return r;
        }
        if (r != Q_SM_NEXT) {
            stop_op_timer(h);
            return r;
        }
        if (cmd == expected) {
            stop_op_timer(h);
            if (data != nullptr) {
                *data = got;
            } else {
                // A caller that passes no data pointer does not want the body, so it is freed
                // here.
                Q_parser_destroy(got);
            }
            return Q_SM_NEXT;
        }
        Q_parser_destroy(got);
        // The key is tested for first because get_uint gives 0 for an absent key, which would
        // otherwise equal a command of 0.
        bool dropped = mode == 1 || cmd == 0x0011 || cmd == 0x030A ||
                       (mode == 3 && st(h) != nullptr && Q_hash_multi_u64_has(st(h), CROS_TOLERATE) &&
                        get_uint(h, CROS_TOLERATE) == cmd);
        if (!dropped) {
            QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "Failed to receive %s: expected 0x%04X (%s), got 0x%04X (%s)",
                              name != nullptr ? name : "message", expected, QD_cros_cmd_to_string(expected),
                              cmd, QD_cros_cmd_to_string(cmd));
            stop_op_timer(h);
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "Dropping 0x%04X (%s) while waiting for 0x%04X", cmd,
                   QD_cros_cmd_to_string(cmd), expected);
    }
}

// The strict form: mode 2 lets nothing pass but 0x0011 and 0x030A.
int QD_cros_receive_expected(QD_t *h, uint64_t *next, uint32_t expected, Q_parser_t **data,
                             const char *name) {
    return QD_cros_receive_expected_ex(h, next, expected, 2, data, name);
}

// Notes which acknowledgement QD_cros_receive_payment_ack has to wait for, and must run before it.
// A command of 0 makes that function accept the first message of any kind. The tolerated command
// is removed so that one left from an earlier step does not apply to this one.
void QD_cros_expect_ack(QD_t *h, uint32_t cmd, const char *name) {
    Q_hash_multi_u64_insert_uint(st(h), CROS_EXPECT, cmd);
    Q_hash_multi_u64_insert_str(st(h), CROS_EXPECT_NAME, name != nullptr ? name : "");
    Q_hash_multi_u64_remove(st(h), CROS_TOLERATE);
}

// The order matters: QD_cros_expect_ack removes the tolerated command, so it has to be stored
// afterwards.
void QD_cros_expect_ack_ignore(QD_t *h, uint32_t cmd, const char *name, uint32_t tolerated) {
    QD_cros_expect_ack(h, cmd, name);
    Q_hash_multi_u64_insert_uint(st(h), CROS_TOLERATE, tolerated);
}

// Waits for the acknowledgement noted by QD_cros_expect_ack and meanwhile answers what the reader
// asks for itself. The expectation lives in the state table, so after Q_SM_WAIT a later call
// carries on where this one stopped. The body of the last message received stays available through
// QD_cros_data. A transaction result that arrives early ends the wait: success jumps to
// success_state, failure returns an error.
int QD_cros_receive_payment_ack(QD_t *h, uint64_t *next, uint64_t success_state, bool auto_ack) {
    const char *name = Q_hash_multi_u64_get_str_direct(st(h), CROS_EXPECT_NAME);
    if (name == nullptr || *name == '\0') {
        name = "command ACK";
    }
    // The name can point into the state table, which the handling below changes, so a copy is
    // used.
    std::string what = name;
    uint32_t cmd = 0;
    Q_parser_t *data = nullptr;
    int r = QD_cros_receive(h, next, &cmd, &data, true, what.c_str());
    if (r != Q_SM_NEXT) {
        return r;
    }
    // Stored before the command is looked at, because the status and transaction result handlers
    // read the body from the state and not from a parameter.
    QD_cros_set_data(h, data);
    uint32_t expected = static_cast<uint32_t>(get_uint(h, CROS_EXPECT));
    // No particular command was asked for, so whatever came is accepted and left for the next
    // state to examine.
    if (expected == 0) {
        Q_hash_multi_u64_remove(st(h), CROS_TOLERATE);
        return Q_SM_NEXT;
    }
    for (;;) {
        bool has_tol = Q_hash_multi_u64_has(st(h), CROS_TOLERATE);
        uint32_t tolerated = static_cast<uint32_t>(get_uint(h, CROS_TOLERATE));
        // Tested before the switch, so a command that is handled below as a side request is still
        // returned untouched when it is the one awaited.
        if (cmd == expected) {
            Q_hash_multi_u64_remove(st(h), CROS_TOLERATE);
            return Q_SM_NEXT;
        }
        int s = Q_SM_NEXT;
        switch (cmd) {
        case 0x0006:
            s = QD_cros_send(h, next, 0x8007, nullptr, 0, 0, "Device Request Host Display Clear Response");
            break;
        // The reader gets its response queued first, then the message is evaluated. The display
        // code does not change the outcome of the wait.
        case 0x0008:
            s = QD_cros_send(h, next, 0x8009, nullptr, 0, 0, "Device Request Host Display Message Response");
            QD_cros_process_status(h);
            break;
        case 0x030A:
            s = QD_cros_send(h, next, 0x830B, nullptr, 0, 0, "ACK for unknown buggy message");
            break;
        // The card is marked as inserted first, and QD_cros_process_transaction_result then
        // removes the mark for results where the card is taken to be out. Setting it afterwards
        // would undo that.
        case 0x0226:
            Q_hash_multi_u64_insert_bool(st(h), CROS_CARD_IN, true);
            s = QD_cros_send(h, next, 0x8227, nullptr, 0, 0, "Transaction Result ACK");
            if (s != Q_SM_NEXT) {
                return s;
            }
            // With the result in hand the limit on the whole transaction no longer applies.
            if (QD_cros_t *d = QD_dev_cros_data(h); d != nullptr && d->overall_timer != nullptr) {
                Q_event_timer_stop(d->overall_timer);
            }
            s = QD_cros_process_transaction_result(h);
            // Q_SM_DONE would end the entire flow, so success is turned into a jump: the next
            // state is set and Q_SM_NEXT returned.
            if (s == Q_SM_DONE) {
                *next = success_state;
                return Q_SM_NEXT;
            }
            return s;
        default:
            // A late cancel response is skipped without an answer. A tolerated command also leaves
            // the switch here and may be acknowledged below.
            if (cmd == 0x0011 || (has_tol && cmd == tolerated)) {
                break;
            }
            QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR,
                              "Failed to receive %s: expected 0x%04X (%s), got 0x%04X (%s)", what.c_str(),
                              expected, QD_cros_cmd_to_string(expected), cmd, QD_cros_cmd_to_string(cmd));
            return Q_SM_ERROR;
        }
        if (s != Q_SM_NEXT) {
            return s;
        }
        // The acknowledgement code follows from the command: 0x0102 + 0x8001 gives 0x8103. The
        // mask keeps the sum within the 16 bits of the command field.
        if (auto_ack && has_tol && cmd == tolerated) {
            s = QD_cros_send(h, next, (cmd + 0x8001) & 0xFFFF, nullptr, 0, 0, "auto-ack");
            if (s != Q_SM_NEXT) {
                return s;
            }
        }
        data = nullptr;
        r = QD_cros_receive(h, next, &cmd, &data, true, what.c_str());
        if (r != Q_SM_NEXT) {
            if (r == Q_SM_DONE) {
                Q_hash_multi_u64_remove(st(h), CROS_TOLERATE);
            }
            return r;
        }
        QD_cros_set_data(h, data);
    }
}

// Stores the command to use for cancelling, until QD_cros_state_reset_cancel or
// QD_cros_clear_state removes it.
void QD_cros_set_cancel_cmd(QD_t *h, uint32_t cmd) {
    Q_hash_multi_u64_insert_uint(st(h), CROS_CANCEL_CMD, cmd);
    QD_dev_log(h, QD_LOG_TRACE, "Set cancel command: 0x%04X", cmd);
}

// Has the signature of a state function, with the handle as its argument, so a flow can list it as
// a step. It moves straight on to the next one.
int QD_cros_state_reset_cancel(void *arg, uint64_t *) {
    auto *h = static_cast<QD_t *>(arg);
    Q_hash_multi_u64_remove(st(h), CROS_CANCEL_CMD);
    QD_dev_log(h, QD_LOG_TRACE, "Cleared cancel command");
    return Q_SM_NEXT;
}

// Lets result handling tell a failure caused by a running cancel from one that should be reported.
bool QD_cros_in_cancel(QD_t *h) {
    return get_bool(h, CROS_IN_CANCEL);
}

// Removes the per-operation state and stops the timers. Without all, keys 1 to 9 survive, so the
// number of a key decides how long its value lives. A new key that has to outlast a partial clear
// needs a number below 10, and CROS_KEY_LAST must remain the highest, or the loop misses the keys
// above it.
void QD_cros_clear_state(QD_t *h, bool all) {
    if (h == nullptr) {
        return;
    }
    QD_dev_log(h, QD_LOG_TRACE, all ? "Clearing all keys" : "Clearing some keys");
    for (uint64_t k = all ? 1 : 10; k <= CROS_KEY_LAST; ++k) {
        Q_hash_multi_u64_remove(st(h), k);
    }
    stop_op_timer(h);
    QD_op_delay_reset(h);
    if (QD_cros_t *d = QD_dev_cros_data(h)) {
        if (d->overall_timer != nullptr) {
            Q_event_timer_stop(d->overall_timer);
        }
        if (d->force_delay_timer != nullptr) {
            Q_event_timer_stop(d->force_delay_timer);
        }
    }
}

// Reads the display code from the stored message body, keeps it under CROS_STATUS and passes the
// codes that matter on as EMV status updates. The body must have been stored with QD_cros_set_data
// first.
void QD_cros_process_status(QD_t *h) {
    Q_parser_t *p = QD_cros_data(h);
    // The code is the fourth byte, so at least four are needed. A shorter body removes the earlier
    // status, which would otherwise be taken for the current one.
    if (p == nullptr || Q_parser_len(p) <= 3) {
        Q_hash_multi_u64_remove(st(h), CROS_STATUS);
        return;
    }
    int code = Q_parser_data(p)[3];
    Q_hash_multi_u64_insert_uint(st(h), CROS_STATUS, static_cast<uint64_t>(code));
    if (const char *t = QD_cros_status_to_string(code)) {
        QD_dev_log(h, QD_LOG_INFO, "Device says: %s", t);
    } else {
        QD_dev_log(h, QD_LOG_INFO, "Device says: <unknown msg code %d>", code);
    }
    // Several display texts share one status: "Please Wait" (14) and "Processing" (24) both report
    // 7, and both requests to remove the card report 2. Codes not listed are logged and stored but
    // change nothing else.
    switch (code) {
    case 9:
        QD_emvstatus_update(h, 1);
        break;
    case 13:
    case 48:
        QD_emvstatus_update(h, 0);
        break;
    case 14:
    case 24:
        QD_emvstatus_update(h, 7);
        break;
    case 16:
    case 47:
    case 49:
        QD_emvstatus_update(h, 2);
        break;
    // "Thank You" is taken as the end of the card's use, so the mark that a card is inserted goes.
    case 46:
        Q_hash_multi_u64_remove(st(h), CROS_CARD_IN);
        break;
    default:
        break;
    }
}

// Evaluates the final tags in the stored body. Tag DF2A decides: its first byte 00 gives
// Q_SM_DONE, and any other value, or a missing tag, gives Q_SM_ERROR.
int QD_cros_process_transaction_result(QD_t *h) {
    Q_parser_t *p = QD_cros_data(h);
    // A missing body becomes an empty string, which leads to the missing tag error below.
    std::string data = p != nullptr ? hex(Q_parser_data(p), Q_parser_len(p)) : "";
    char err[128] = "";
    Q_hash_dict_t *tags = Q_tlv_parse_tlv(data.c_str(), err, sizeof err, 0);
    QD_dev_log(h, QD_LOG_DEBUG, "Final Tags:");
    for (size_t i = 0; tags != nullptr && i < Q_hash_dict_count(tags); ++i) {
        const char *tag = Q_hash_dict_key_at(tags, i);
        // Card data (the account number, track data) is named, not shown.
        QD_dev_log(h, QD_LOG_DEBUG, "  %s: %s", tag,
                   Q_tlv_tag_is_sensitive(tag) ? "<not shown>" : Q_hash_dict_value_at(tags, i));
    }
    const char *df2a = tags != nullptr ? Q_tlv_tag_get_data_raw(tags, "DF2A") : nullptr;
    // Copied before the dictionary is destroyed, because the pointer refers to a value obtained
    // from it.
    std::string result_hex = df2a != nullptr ? df2a : "";
    Q_hash_dict_destroy(tags);
    // One byte is two hex digits, so anything shorter holds no result.
    if (result_hex.size() < 2) {
        QD_cros_log_error(h, QD_RESULT_DEVICE_ERROR, "Results tag (DF2A) was missing or empty");
        return Q_SM_ERROR;
    }
    // The first two hex digits are the table index: "14" is 20, which is "ICC Removed
    // Prematurely".
    int result = std::stoi(result_hex.substr(0, 2), nullptr, 16);
    const TxnResult &tr = txn_result(result);
    QD_dev_log(h, QD_LOG_INFO, "Transaction result: %s", tr.text);
    if (result == 0) {
        return Q_SM_DONE;
    }
    QD_cros_t *d = QD_dev_cros_data(h);
    // After these results the card is not regarded as inserted any more. A chip failure counts
    // among them on the WPC2 model alone, while on other models the mark stays.
    if (tr.code == QD_RESULT_TIMEOUT || tr.code == QD_RESULT_CARDREMOVED ||
        tr.code == QD_RESULT_CHIPCARDSWIPED ||
        (tr.code == QD_RESULT_FAILURE_ICC && d != nullptr && d->model == CROS_MODEL_WPC2)) {
        Q_hash_multi_u64_remove(st(h), CROS_CARD_IN);
    }
    // While a cancel is running, the failure is its expected outcome and must not be recorded as
    // an error of its own. The flow still ends with Q_SM_ERROR.
    if (!QD_cros_in_cancel(h)) {
        QD_cros_log_error(h, tr.code, "%s", tr.text);
    }
    return Q_SM_ERROR;
}

// ---- CAPK list ----

bool QD_cros_capk_key_str(char *out, size_t size, const char *rid, const char *index) {
    if (out != nullptr && size > 0) {
        *out = '\0';
    }
    if (out == nullptr || rid == nullptr || index == nullptr || std::strlen(rid) != 10 ||
        std::strlen(index) < 1 || std::strlen(index) > 8 || size < 19) {
        return false;
    }
    std::snprintf(out, size, "%s%s%s", rid, std::string(8 - std::strlen(index), '0').c_str(), index);
    return true;
}

// Splits a key back into its parts, needing 11 and 9 bytes of room. The index keeps its padding,
// so "5A" comes back as "0000005A". On failure both outputs are left empty where they have room.
bool QD_cros_capk_split_key_str(const char *key, char *rid, size_t rid_size, char *index, size_t index_size) {
    if (rid != nullptr && rid_size > 0) {
        *rid = '\0';
    }
    if (index != nullptr && index_size > 0) {
        *index = '\0';
    }
    if (key == nullptr || std::strlen(key) != 18 || rid == nullptr || index == nullptr || rid_size < 11 ||
        index_size < 9) {
        return false;
    }
    std::snprintf(rid, rid_size, "%.10s", key);
    std::snprintf(index, index_size, "%s", key + 10);
    return true;
}

// Creates an entry that the caller owns until a list takes it. Null comes back for an empty slot,
// a RID or index that does not fit the key, or a slot that is not a hex number up to FF. The key
// check also rules out null strings for the copies below.
QD_cros_capk_t *QD_cros_capk_create(const char *rid, const char *index, const char *slot_hex) {
    char key[19];
    if (slot_hex == nullptr || *slot_hex == '\0' || !QD_cros_capk_key_str(key, sizeof key, rid, index)) {
        return nullptr;
    }
    char *end = nullptr;
    unsigned long slot = std::strtoul(slot_hex, &end, 16);
    // The whole text must be hex digits: "1G" stops at the G and is refused.
    if (*end != '\0' || slot > 0xFF) {
        return nullptr;
    }
    auto *c = new QD_cros_capk_t;
    c->key = key;
    c->rid = rid;
    c->index = index;
    c->slot = static_cast<uint8_t>(slot);
    return c;
}

// Goes through the hex form so that the same range check applies: slot 256 becomes "100" and is
// refused.
QD_cros_capk_t *QD_cros_capk_create_uint(const char *rid, const char *index, unsigned slot) {
    char s[16];
    std::snprintf(s, sizeof s, "%02X", slot);
    return QD_cros_capk_create(rid, index, s);
}

void QD_cros_capk_destroy(QD_cros_capk_t *c) {
    delete c;
}

namespace {
void capk_free(void *p) {
    QD_cros_capk_destroy(static_cast<QD_cros_capk_t *>(p));
}
// Orders by ascending slot. Slots are at most 0xFF, so the difference cannot overflow an int.
int capk_list_sort_cb(const void *a, const void *b) {
    return static_cast<const QD_cros_capk_t *>(a)->slot - static_cast<const QD_cros_capk_t *>(b)->slot;
}
void aid_free(void *p) {
    QD_cros_aid_destroy(static_cast<QD_cros_aid_t *>(p));
}
// An unused slot is recognised by an AID that begins with 20 hex digits F, in either case.
// Whatever follows them is ignored, and a shorter run of F does not count as empty.
bool aid_empty(const QD_cros_aid_t *a) {
    return strncasecmp(a->aid.c_str(), "FFFFFFFFFFFFFFFFFFFF", 20) == 0;
}
} // namespace

// The list owns its entries and frees them through capk_free. The slot order applies when sorted
// is asked for.
Q_list_t *QD_cros_capk_list_create(bool sorted) {
    return Q_list_create(sorted ? Q_LIST_SORTED : 0, capk_free, capk_list_sort_cb);
}

// Once added, the entry belongs to the list and must not be destroyed separately.
bool QD_cros_capk_list_add(Q_list_t *list, QD_cros_capk_t *c) {
    return list != nullptr && c != nullptr && Q_list_add(list, c);
}

void QD_cros_capk_list_destroy(Q_list_t *list) {
    Q_list_destroy(list);
}

// Ignores case, as hex digits may come in either form. The entry returned still belongs to the
// list, so the caller must not free it.
QD_cros_capk_t *QD_cros_capk_list_find_by_key_str(Q_list_t *list, const char *key) {
    if (list == nullptr || key == nullptr || *key == '\0') {
        return nullptr;
    }
    for (size_t i = 0; i < Q_list_count(list); ++i) {
        auto *c = static_cast<QD_cros_capk_t *>(Q_list_get(list, i));
        if (strcasecmp(c->key.c_str(), key) == 0) {
            return c;
        }
    }
    return nullptr;
}

// Building the key pads the index, so "5" and "05" find the same entry. A RID or index of the
// wrong length finds nothing.
QD_cros_capk_t *QD_cros_capk_list_find(Q_list_t *list, const char *rid, const char *index) {
    char key[19];
    if (!QD_cros_capk_key_str(key, sizeof key, rid, index)) {
        return nullptr;
    }
    return QD_cros_capk_list_find_by_key_str(list, key);
}

// Returns the first entry in list order if several share the slot, and null for a null list.
QD_cros_capk_t *QD_cros_capk_list_find_by_slot(Q_list_t *list, unsigned slot) {
    for (size_t i = 0; list != nullptr && i < Q_list_count(list); ++i) {
        auto *c = static_cast<QD_cros_capk_t *>(Q_list_get(list, i));
        if (c->slot == slot) {
            return c;
        }
    }
    return nullptr;
}

// ---- AID list ----

QD_cros_aid_t *QD_cros_aid_create(const char *aid, int slot) {
    auto *a = new QD_cros_aid_t;
    a->aid = std::string(aid != nullptr ? aid : "").substr(0, 32);
    a->slot = slot;
    return a;
}

// The tag dictionary belongs to the entry and goes with it, so a dictionary shared with other code
// must not be attached.
void QD_cros_aid_destroy(QD_cros_aid_t *a) {
    if (a != nullptr) {
        Q_hash_dict_destroy(a->tags);
        delete a;
    }
}

// Has no comparison function, so the entries are not sorted by slot as CAPK lists can be.
Q_list_t *QD_cros_aid_list_create(void) {
    return Q_list_create(0, aid_free, nullptr);
}

bool QD_cros_aid_list_add(Q_list_t *list, QD_cros_aid_t *a) {
    return list != nullptr && a != nullptr && Q_list_add(list, a);
}

void QD_cros_aid_list_destroy(Q_list_t *list) {
    Q_list_destroy(list);
}

// Compares the whole text without regard to case. Stored AIDs are cut to 32 digits, so a longer
// one passed in finds nothing.
QD_cros_aid_t *QD_cros_aid_list_find(Q_list_t *list, const char *aid) {
    for (size_t i = 0; list != nullptr && aid != nullptr && i < Q_list_count(list); ++i) {
        auto *a = static_cast<QD_cros_aid_t *>(Q_list_get(list, i));
        if (strcasecmp(a->aid.c_str(), aid) == 0) {
            return a;
        }
    }
    return nullptr;
}

// Searches from the given position, so a caller can pass over entries it has dealt with. Null
// means that no used entry is left from there on.
QD_cros_aid_t *QD_cros_aid_list_find_not_empty(Q_list_t *list, size_t start) {
    for (size_t i = start; list != nullptr && i < Q_list_count(list); ++i) {
        auto *a = static_cast<QD_cros_aid_t *>(Q_list_get(list, i));
        if (!aid_empty(a)) {
            return a;
        }
    }
    return nullptr;
}

// Moves the unused entries into a new list, which the caller must destroy, and leaves the used
// ones in their order. Null means there were none, so no empty list is returned.
Q_list_t *QD_cros_aid_list_take_all_empties(Q_list_t *list) {
    Q_list_t *out = nullptr;
    for (size_t i = 0; list != nullptr && i < Q_list_count(list);) {
        auto *a = static_cast<QD_cros_aid_t *>(Q_list_get(list, i));
        if (!aid_empty(a)) {
            ++i;
            continue;
        }
        if (out == nullptr) {
            out = QD_cros_aid_list_create();
        }
        // Taking an entry moves the following ones down, so i stays where it is. With empties at 1
        // and 2, the second is at 1 after the first is taken, and advancing would skip it.
        Q_list_add(out, Q_list_take_at(list, i));
    }
    return out;
}

} // extern "C"
