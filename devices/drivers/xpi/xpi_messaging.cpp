// The XPI message layer: a payload is a three-character command, an
// optional two-byte length and the data; a reply is whatever the io layer
// handed up since the last one, matched to the command a flow waits for;
// the reply-code tables the flows share; and the encoders of display text,
// amounts and hex fields.
#include "xpi/xpi_int.h"

#include "messaging.h"

#include <corlane/event.h>

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

using Row = QD_xpi_code_row_t;
// Turns commands into payloads for the messaging layer and buffered input back into replies and
// results. A reply reader takes the reply to the command it expects, stops the operation timer,
// reads two digits as a code and looks that code up in a table, which either lets the flow go on
// or sets the device's error result. Until a matching reply is there the readers report a wait, so
// a flow calls them again. What follows the code stays in the parser and goes to the caller where
// the reader offers it. The encoders at the end only append to a buffer given to them.
constexpr long long ANY = XPI_ANY_CODE;

// -1 is what QD_dev_xpi_reply_code returns when no two digits are there. The ANY row must be last
// in each table, since the lookup falls back on position and not on its code. Code 3, which has no
// row here, gives "Unknown response code (3)".
const Row FILE_ROWS[] = {
    {0, QD_RESULT_SUCCESS, nullptr},
    {2, QD_RESULT_DEVICE_ERROR, "Invalid data format"},
    {4, QD_RESULT_DEVICE_ERROR, "Error opening file"},
    {5, QD_RESULT_DEVICE_ERROR, "Error reading file"},
    {6, QD_RESULT_DEVICE_ERROR, "Error writing to file"},
    {7, QD_RESULT_DEVICE_ERROR, "Error closing file"},
    {8, QD_RESULT_DEVICE_ERROR, "Error in table record"},
    {9, QD_RESULT_DEVICE_ERROR, "Table filename duplication"},
    {-1, QD_RESULT_DEVICE_ERROR, "Missing response code"},
    {ANY, QD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)"},
};

// The same number means different things in different tables: 4 is a checksum error here but an
// open failure in FILE_ROWS. A reader must therefore use the table of its own command.
const Row UPLOAD_ROWS[] = {
    {0, QD_RESULT_SUCCESS, nullptr},
    {1, QD_RESULT_DEVICE_ERROR, "File operation failed"},
    {2, QD_RESULT_DEVICE_ERROR, "Invalid format"},
    {3, QD_RESULT_DEVICE_ERROR, "File not found"},
    {4, QD_RESULT_DEVICE_ERROR, "Checksum error"},
    {-1, QD_RESULT_DEVICE_ERROR, "Missing response code"},
    {ANY, QD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)"},
};

// Bad read, timeout and cancel keep results of their own, so a caller can tell them from a device
// fault.
const Row MSR_ROWS[] = {
    {0, QD_RESULT_SUCCESS, nullptr},
    {1, QD_RESULT_BADREAD, "Bad read"},
    {2, QD_RESULT_TIMEOUT, "Timeout"},
    {3, QD_RESULT_CANCEL, "Canceled"},
    {-1, QD_RESULT_DEVICE_ERROR, "Missing response code"},
    {ANY, QD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)"},
};

// Two codes, 0 and 21, count as success; a caller that has to tell them apart gets the number from
// QD_dev_xpi_response_emv. Apart from the last row the order is free, as no code appears twice.
const Row EMV_ROWS[] = {
    {0, QD_RESULT_SUCCESS, nullptr},
    {21, QD_RESULT_SUCCESS, nullptr},
    {1, QD_RESULT_DEVICE_ERROR, "Invalid command code"},
    {2, QD_RESULT_DEVICE_ERROR, "Invalid format"},
    {3, QD_RESULT_DEVICE_ERROR, "Response has more packets"},
    {4, QD_RESULT_DEVICE_ERROR, "Previous step missing"},
    {5, QD_RESULT_DEVICE_ERROR, "Invalid configuration"},
    {6, QD_RESULT_TIMEOUT, "Timeout"},
    {7, QD_RESULT_TIMEOUT, "Timeout"},
    {8, QD_RESULT_CANCEL, "Canceled"},
    {9, QD_RESULT_DEVICE_ERROR, "Communication with device failed"},
    {10, QD_RESULT_DEVICE_ERROR, "Chip reader failure"},
    {22, QD_RESULT_FAILURE_ICC, "ICC failure"},
    {23, QD_RESULT_CARDREMOVED, "Card removed"},
    {24, QD_RESULT_CARDAPPBLOCKED, "Card blocked"},
    {25, QD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
    {42, QD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
    {26, QD_RESULT_BADREAD, "Bad read"},
    {31, QD_RESULT_FAILURE_CLESS, "Contactless failure"},
    {91, QD_RESULT_CARDDECLINE, "Declined by card"},
    {-1, QD_RESULT_DEVICE_ERROR, "Could not parse card entry response"},
    {ANY, QD_RESULT_DEVICE_ERROR, "Unknown response code (%lld)"},
};

// The reply to expected with the op timer stopped, or NULL.
Q_parser_t *reply_of(QD_t *h, const char *expected) {
    Q_parser_t *p = QD_dev_xpi_get_response(h, expected);
    // The timer runs on while nothing has matched, so unexpected messages do not prolong the wait.
    // A matching reply stops it even when its code reports a failure.
    if (p != nullptr && h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
    return p;
}

// A reader whose reply carries nothing after its code.
template <size_t N> int plain_reader(QD_t *h, const char *expected, const Row (&rows)[N]) {
    Q_parser_t *p = reply_of(h, expected);
    if (p == nullptr) {
        return XPI_REPLY_WAIT;
    }
    // The code is read out before the parser is freed; nothing else of the reply is needed.
    long long code = QD_dev_xpi_reply_code(p);
    Q_parser_destroy(p);
    return QD_dev_xpi_apply_code(h, rows, code) ? XPI_REPLY_OK : XPI_REPLY_FAILED;
}

std::string first_chars(Q_parser_t *p, size_t n) {
    // A short reply gives a short string instead of a read past the end. Nothing is consumed, so
    // the caller decides whether to move on.
    n = std::min(n, Q_parser_len(p));
    return std::string(reinterpret_cast<const char *>(Q_parser_data(p)), n);
}

} // namespace

// n must be at least 1, because an unlisted code is answered with the last row.
const QD_xpi_code_row_t &QD_xpi_code_row(const QD_xpi_code_row_t *rows, size_t n, long long code) {
    for (size_t i = 0; i < n; ++i) {
        if (rows[i].code == code) {
            return rows[i];
        }
    }
    return rows[n - 1];
}

bool QD_dev_xpi_apply_code(QD_t *h, const QD_xpi_code_row_t *rows, size_t n, long long code) {
    const QD_xpi_code_row_t &r = QD_xpi_code_row(rows, n, code);
    // Success returns before the error text is touched, which is why those rows may hold a null
    // pointer. Every other row needs a text. The device's result is not changed on success.
    if (r.result == QD_RESULT_SUCCESS) {
        return true;
    }
    // A text with %lld is used as the format itself and may hold no other directive, since the
    // code is the only argument. Other texts go through "%s", so a percent sign in them would be
    // printed as it is.
    if (std::strstr(r.error, "%lld") != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        QD_dev_xpi_set_result(h, r.result, r.error, code);
#pragma GCC diagnostic pop
    } else {
        QD_dev_xpi_set_result(h, r.result, "%s", r.error);
    }
    return false;
}

extern "C" {

void QD_dev_xpi_add_message(QD_t *h, const char *command, const void *data, size_t len, bool with_length) {
    // An empty command is dropped like a missing one, and no message is queued.
    if (h == nullptr || command == nullptr || *command == '\0') {
        return;
    }
    std::string payload = command;
    // The length counts the data without the command, high byte first: 300 bytes give 01 2C. Two
    // bytes hold at most 65535, so longer data must be split before it gets here.
    if (with_length) {
        payload += static_cast<char>((len >> 8) & 0xff);
        payload += static_cast<char>(len & 0xff);
    }
    if (data != nullptr && len > 0) {
        payload.append(static_cast<const char *>(data), len);
    }
    QD_messaging_add_message(h, payload.data(), payload.size());
}

// The text ends at its first zero byte; binary data has to use the call with an explicit length.
void QD_dev_xpi_add_message_str(QD_t *h, const char *command, const char *text, bool with_length) {
    QD_dev_xpi_add_message(h, command, text, text != nullptr ? std::strlen(text) : 0, with_length);
}

// Takes over buf and frees it once the message has been handed on, so the caller must not use it
// afterwards. A null buf sends the command without data.
void QD_dev_xpi_add_message_buf(QD_t *h, const char *command, Q_buf_t *buf, bool with_length) {
    if (buf == nullptr) {
        QD_dev_xpi_add_message(h, command, nullptr, 0, with_length);
        return;
    }
    QD_dev_xpi_add_message(h, command, Q_buf_data(buf), Q_buf_len(buf), with_length);
    Q_buf_destroy(buf);
}

bool QD_dev_xpi_get_ack(QD_t *h) {
    uint8_t b = 0;
    // The byte is only looked at first. If it is not an ACK the input stays untouched for
    // QD_dev_xpi_get_response.
    if (h == nullptr || h->read_parser == nullptr || !Q_parser_peek_byte(h->read_parser, 0, &b) ||
        b != XPI_ACK) {
        return false;
    }
    Q_parser_consume(h->read_parser, 1);
    QD_dev_log(h, QD_LOG_DEBUG, "Expected standalone ACK received");
    return true;
}

// The returned parser belongs to the caller, who must destroy it. NULL means that no matching
// reply is there yet. With a null or empty expected, any message is accepted and its command is
// left in place.
Q_parser_t *QD_dev_xpi_get_response(QD_t *h, const char *expected) {
    if (QD_dev_xpi_data(h) == nullptr || h->read_parser == nullptr) {
        return nullptr;
    }
    // At most the first seven characters of the expected command are compared.
    const size_t want = expected != nullptr ? std::min<size_t>(std::strlen(expected), 7) : 0;
    while (!Q_parser_is_empty(h->read_parser)) {
        uint8_t b = 0;
        // An ACK may come ahead of the reply in the same input or alone. If it was all there was,
        // the caller has to wait for the reply itself.
        if (Q_parser_peek_byte(h->read_parser, 0, &b) && b == XPI_ACK) {
            Q_parser_consume(h->read_parser, 1);
            QD_dev_log(h, QD_LOG_DEBUG, "Expected pre-message ACK received");
            if (Q_parser_is_empty(h->read_parser)) {
                return nullptr;
            }
        }
        // What the terminal sent since the last reply is this reply.
        Q_parser_t *reply = Q_parser_duplicate(h->read_parser);
        // The copy now holds all the input, and clearing the original keeps the same bytes from
        // being read again on the next call.
        Q_parser_clear(h->read_parser);
        std::string command = first_chars(reply, want);
        if (want == 0 || (command.size() == want && strncasecmp(command.c_str(), expected, want) == 0)) {
            // The command is taken off, so the reply code is the next thing in the parser.
            Q_parser_consume(reply, command.size());
            QD_dev_log(h, QD_LOG_DEBUG, "Expected message %s received", command.c_str());
            return reply;
        }
        // A message with another command is logged and dropped; it is not kept for a later reader.
        QD_dev_log(h, QD_LOG_INFO, "Received unexpected response command '%s' (%zu bytes)", command.c_str(),
                   Q_parser_len(reply));
        Q_parser_destroy(reply);
    }
    return nullptr;
}

Q_parser_t *QD_dev_xpi_get_response_any(QD_t *h) {
    Q_parser_t *p = QD_dev_xpi_get_response(h, nullptr);
    uint8_t b = 0;
    // A leading digit means the reply starts with its code, a letter that it starts with its
    // command. "S1100" is cut to "00". If fewer than three characters are there the rest is
    // cleared, and the code then reads as missing.
    if (p != nullptr && Q_parser_peek_byte(p, 0, &b) && std::isalpha(b) != 0) {
        // A reply that names its command ("S11...") is read after it.
        if (!Q_parser_consume(p, 3)) {
            Q_parser_clear(p);
        }
    }
    return p;
}

long long QD_dev_xpi_reply_code(Q_parser_t *reply) {
    uint8_t d[2];
    // Both characters must be digits, so real codes lie between 0 and 99 and cannot be mistaken
    // for -1. On failure nothing is consumed; "07" gives 7 and leaves what follows it at the
    // front.
    if (reply == nullptr || !Q_parser_peek(reply, d, 2) || std::isdigit(d[0]) == 0 ||
        std::isdigit(d[1]) == 0) {
        return -1;
    }
    Q_parser_consume(reply, 2);
    return (d[0] - '0') * 10 + (d[1] - '0');
}

// Returns one of the XPI_REPLY values; on a failure the device's result has already been set from
// the table.
int QD_dev_xpi_response_file(QD_t *h, const char *expected) {
    return plain_reader(h, expected, FILE_ROWS);
}

// The INI upload reads its D50 replies through this one.
int QD_dev_xpi_response_upload(QD_t *h, const char *expected) {
    return plain_reader(h, expected, UPLOAD_ROWS);
}

// On XPI_REPLY_OK the parser passes to the caller, placed after the code. In the other cases
// *reply is null, so there is nothing to free.
int QD_dev_xpi_response_msr_keyed(QD_t *h, const char *expected, Q_parser_t **reply) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    Q_parser_t *p = reply_of(h, expected);
    if (p == nullptr) {
        return XPI_REPLY_WAIT;
    }
    long long code = QD_dev_xpi_reply_code(p);
    if (!QD_dev_xpi_apply_code(h, MSR_ROWS, code)) {
        // A failed card entry's reply carries nothing worth reading.
        Q_parser_destroy(p);
        return XPI_REPLY_FAILED;
    }
    if (reply != nullptr) {
        *reply = p;
    } else {
        // A caller that asks for no reply does not receive the parser, so it is freed here.
        Q_parser_destroy(p);
    }
    return XPI_REPLY_OK;
}

// Hands the reply over as QD_dev_xpi_response_msr_keyed does, and also reports the code. *code
// stays -1 while waiting, after an EOT and when the reply has no readable code.
int QD_dev_xpi_response_emv(QD_t *h, const char *expected, Q_parser_t **reply, long long *code) {
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (code != nullptr) {
        *code = -1;
    }
    Q_parser_t *p = reply_of(h, expected);
    if (p == nullptr) {
        return XPI_REPLY_WAIT;
    }
    uint8_t b = 0;
    // An EOT in place of the code is a cancel. It is tested first because it is no digit and would
    // otherwise end as "Could not parse card entry response".
    if (Q_parser_peek_byte(p, 0, &b) && b == XPI_EOT) {
        Q_parser_destroy(p);
        QD_dev_xpi_set_result(h, QD_RESULT_CANCEL, "Canceled");
        return XPI_REPLY_FAILED;
    }
    long long c = QD_dev_xpi_reply_code(p);
    // Stored before the table is applied, so the caller sees the number for failures too.
    if (code != nullptr) {
        *code = c;
    }
    if (!QD_dev_xpi_apply_code(h, EMV_ROWS, c)) {
        Q_parser_destroy(p);
        return XPI_REPLY_FAILED;
    }
    if (reply != nullptr) {
        *reply = p;
    } else {
        Q_parser_destroy(p);
    }
    return XPI_REPLY_OK;
}

// ---- encoders ----

void QD_dev_xpi_append_display_message(Q_buf_t *b, const char *text, size_t lines, size_t width,
                                       bool hard_wrap) {
    if (b == nullptr || lines == 0 || width == 0) {
        return;
    }
    // The output has exactly as many separators as lines, whatever the text. Text that does not
    // fit into the given lines is cut off.
    std::string rest = text != nullptr ? text : "";
    size_t written = 0;
    auto put_line = [&](const std::string &line) {
        Q_buf_add(b, line.data(), line.size());
        Q_buf_add_byte(b, XPI_FS);
        ++written;
    };
    while (!rest.empty() && written < lines) {
        if (rest.size() <= width) {
            put_line(rest);
            rest.clear();
            break;
        }
        size_t n = width;
        if (!hard_wrap) {
            // Breaks at the last space within the first width characters: "HI THERE" at width 5
            // becomes "HI" and "THERE". With no space there, or one only at the very start, the
            // word is cut at the full width.
            size_t space = rest.substr(0, width).rfind(' ');
            if (space != std::string::npos && space != 0) {
                n = space;
            }
        }
        std::string line = rest.substr(0, n);
        // For a line of nothing but spaces find_last_not_of returns npos, and adding 1 wraps to 0,
        // so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        put_line(line);
        // Spaces at the break are skipped so that the next line does not start with them. If only
        // spaces are left, the text is finished.
        size_t next = rest.find_first_not_of(' ', n);
        rest = next == std::string::npos ? std::string() : rest.substr(next);
    }
    // A single line of several keeps a blank one under it, so the terminal
    // does not centre it alone.
    if (written == 1 && lines > 1) {
        // The space gets its separator from the loop below: "HI" on three lines is HI, FS, space,
        // FS, FS.
        Q_buf_add_byte(b, ' ');
    }
    for (; written < lines; ++written) {
        Q_buf_add_byte(b, XPI_FS);
    }
}

void QD_dev_xpi_append_amount(Q_buf_t *b, uint64_t amount) {
    if (b == nullptr) {
        return;
    }
    // Counts the bytes the amount needs without leading zeros. 1000 is 0x03E8 and is written as 02
    // 03 E8; an amount of 0 is the single byte 00 with nothing after it.
    unsigned n = 0;
    for (uint64_t v = amount; v != 0; v >>= 8) {
        ++n;
    }
    Q_buf_add_byte(b, static_cast<uint8_t>(n));
    // High byte first; the shift runs from 8 * (n - 1) down to 0.
    for (unsigned i = n; i > 0; --i) {
        Q_buf_add_byte(b, static_cast<uint8_t>(amount >> (8 * (i - 1))));
    }
}

void QD_dev_xpi_append_hexstr_as_bin(Q_buf_t *b, const char *hex, uint8_t fill, size_t width) {
    if (b == nullptr) {
        return;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        // A character that is no hex digit counts as 0 and still takes up its place.
        return 0;
    };
    std::string h = hex != nullptr ? hex : "";
    size_t written = 0;
    size_t i = 0;
    // With an odd number of digits the first one gets a byte of its own, as if a zero stood before
    // it: "123" becomes 01 23.
    if (h.size() % 2 != 0) {
        Q_buf_add_byte(b, static_cast<uint8_t>(digit(h[0])));
        ++written;
        i = 1;
    }
    for (; i + 1 < h.size(); i += 2) {
        Q_buf_add_byte(b, static_cast<uint8_t>(digit(h[i]) << 4 | digit(h[i + 1])));
        ++written;
    }
    // Filling goes behind the value: "123" with width 4 and fill FF gives 01 23 FF FF. A value
    // longer than width is written in full.
    if (written < width) {
        Q_buf_add_fill(b, fill, width - written);
    }
}

} // extern "C"
