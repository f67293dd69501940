// The routines every printer flow state uses: sending a command with the
// operation timer armed, reading a framed reply or a real-time status byte
// out of the read buffer, the Star status block, the printer status
// priority and the driver's one failure setter.
#include "printers/esc_int.h"

#include "qd_format.h"

#include <corlane/dict.h>
#include <corlane/parser.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The name is what goes into the result under "printer"; the text appears only in log lines.
struct StatusName {
    const char *name;
    const char *text;
};

// Highest priority first: a status pass keeps the worst condition it saw.
const StatusName statuses[] = {
    {"paper_jam", "Paper jam"}, {"paper_out", "Paper out"}, {"cover_open", "Cover open"},
    {"paper_low", "Paper low"}, {"printing", "Printing"},   {"offline", "Offline"},
    {"idle", "Idle"},           {"na", "Not available"},
};
// Also serves as the rank of a missing or unknown name, one past the last valid index.
constexpr size_t status_count = sizeof statuses / sizeof statuses[0];

// The place of name in the priority table; an absent or unknown name is
// below every known one.
size_t rank(const char *name) {
    // A smaller number is a worse condition: "paper_out" gives 1, "idle" gives 6, and a null name
    // skips the loop and gives 8.
    for (size_t i = 0; name != nullptr && i < status_count; ++i) {
        if (std::strcmp(statuses[i].name, name) == 0) {
            return i;
        }
    }
    return status_count;
}

const uint8_t *find(const uint8_t *data, size_t len, const void *needle, size_t nlen) {
    // The length test also protects the subtraction below, which would wrap around for a needle
    // longer than the data.
    if (nlen == 0 || len < nlen) {
        return nullptr;
    }
    const auto *n = static_cast<const uint8_t *>(needle);
    // One past the last place where the needle still fits: 5 bytes of data and a needle of 2 allow
    // offsets 0 to 3.
    const uint8_t *end = data + len - nlen + 1;
    for (const uint8_t *p = data; p < end; ++p) {
        if (std::memcmp(p, n, nlen) == 0) {
            return p;
        }
    }
    return nullptr;
}

// The block length each Star header announces; 0 for any other byte.
size_t star_length(uint8_t header) {
    // The headers from 0x21 on rise by two per extra byte, but 0x0F for 7 does not fit that step,
    // hence a table and not a formula.
    switch (header) {
    case 0x0F:
        return 7;
    case 0x21:
        return 8;
    case 0x23:
        return 9;
    case 0x25:
        return 10;
    case 0x27:
        return 11;
    case 0x29:
        return 12;
    case 0x2B:
        return 13;
    case 0x2D:
        return 14;
    case 0x2F:
        return 15;
    default:
        return 0;
    }
}

// Exactly one of status and error is set in a row, and star_apply decides by status which kind it
// is.
struct StarRow {
    // Zero-based index into the block. Rows must stay in ascending order of it, because star_apply
    // stops at the first index beyond the block; a 7-byte block therefore skips the rows for bytes
    // 9 and 10.
    size_t byte;
    // A bit number, not a mask: 6 stands for 0x40.
    uint8_t bit;
    const char *status; // a printer status, or NULL for an error
    const char *error;
};

// Tested in this order; the first row past the block's end ends the check.
const StarRow star_rows[] = {
    {2, 6, "offline", nullptr},
    {2, 5, "cover_open", nullptr},
    {2, 3, "offline", nullptr},
    {3, 6, nullptr, "Printer reported high printer head temperature"},
    {3, 5, nullptr, "Printer reported non-recoverable error"},
    {3, 3, "paper_jam", nullptr},
    {3, 2, nullptr, "Printer reported error with head thermistor"},
    {4, 1, nullptr, "Printer reported voltage error"},
    {5, 3, "paper_out", nullptr},
    {9, 6, nullptr, "Printer stopped due to high PCB temperature"},
    {9, 5, nullptr, "Printer reported cash drawer function error"},
    {9, 3, nullptr, "Printer reported FLASH access error"},
    {9, 2, nullptr, "Printer reported EEPROM access error"},
    {9, 1, nullptr, "Printer reported SRAM access error"},
    {10, 6, nullptr, "Printer reported PCB thermistor error"},
    {10, 5, nullptr, "Printer reported Sensor adjustment error"},
    {10, 3, "cover_open", nullptr},
};

// Called once a reply is settled, good or bad. The paths that answer "wait" leave the timer
// running, so a silent printer still runs into the time-out.
void stop_op_timer(QD_t *h) {
    Q_event_timer_stop(h->op_timer);
}

} // namespace

extern "C" {

int esc_send_cmd(QD_t *h, const void *bytes, size_t len, const char *description) {
    // Refused before the timer is armed, so there is nothing to stop on this path.
    if (bytes == nullptr || len == 0) {
        esc_error(h, QD_RESULT_INVALIDUSE, "Empty buffer sent to write operation");
        return Q_SM_ERROR;
    }
    // Armed before the write, so that an answer can never come before it.
    Q_event_timer_start(h->op_timer, h->conn == QD_CONN_BLUETOOTH ? ESC_TIMEOUT_BT_MS : ESC_TIMEOUT_MS);
    if (!QD_dev_add_write(h, bytes, len, 0)) {
        // Nothing was sent, so no answer will come to stop the timer, and it would otherwise
        // expire later during something else.
        stop_op_timer(h);
        esc_error(h, QD_RESULT_GENERICFAIL, "%s failed",
                  description != nullptr && *description != '\0' ? description : "Write operation");
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Sent %zu bytes to device", len);
    return Q_SM_NEXT;
}

// Takes over buf: it is destroyed on every path, also on failure, and the caller must not use it
// afterwards.
int esc_send_buf(QD_t *h, Q_buf_t *buf, const char *description) {
    if (buf == nullptr || Q_buf_len(buf) == 0) {
        Q_buf_destroy(buf);
        esc_error(h, QD_RESULT_INVALIDUSE, "%s: Empty buf object sent to op",
                  description != nullptr ? description : "");
        return Q_SM_ERROR;
    }
    // The result is kept so that the buffer can be released only after the send has finished with
    // its bytes.
    int r = esc_send_cmd(h, Q_buf_data(buf), Q_buf_len(buf), description);
    Q_buf_destroy(buf);
    return r;
}

// Does not wait for a reply; it drops what has arrived so far and goes on at once.
int esc_read_discard(QD_t *h) {
    Q_parser_clear(h->read_parser);
    stop_op_timer(h);
    return Q_SM_NEXT;
}

int esc_read_msg(QD_t *h, char *out, size_t out_size, size_t min_len, const void *header, size_t header_len,
                 const void *trailer, size_t trailer_len) {
    Q_parser_t *p = h->read_parser;
    if (Q_parser_is_empty(p)) {
        return Q_SM_WAIT;
    }
    const uint8_t *data = Q_parser_data(p);
    size_t len = Q_parser_len(p);
    const uint8_t *start = data;
    if (header != nullptr && header_len > 0) {
        start = find(data, len, header, header_len);
        // Waiting consumes nothing, so the next call searches the same bytes again together with
        // the new ones.
        if (start == nullptr) {
            return Q_SM_WAIT;
        }
        start += header_len;
    }
    const uint8_t *end = data + len;
    // Without a trailer everything received so far belongs to the message.
    size_t consumed = len;
    if (trailer != nullptr && trailer_len > 0) {
        // The search begins behind the header, so header bytes cannot be mistaken for the trailer.
        // In a 7-byte buffer with a one-byte header at offset 1 and a one-byte trailer at offset
        // 5, the body is the 3 bytes between them, 6 bytes are consumed and the last one stays for
        // the next read.
        end = find(start, static_cast<size_t>(data + len - start), trailer, trailer_len);
        if (end == nullptr) {
            return Q_SM_WAIT;
        }
        consumed = static_cast<size_t>(end - data) + trailer_len;
    }
    size_t body = static_cast<size_t>(end - start);
    if (min_len > 0 && body < min_len) {
        return Q_SM_WAIT;
    }
    if (out != nullptr && out_size > 0) {
        // A body longer than the buffer is cut to leave room for the terminator, yet the whole
        // message is consumed.
        size_t n = std::min(body, out_size - 1);
        std::memcpy(out, start, n);
        out[n] = '\0';
    }
    // Comes after the copy, because start points into the parser's own bytes.
    Q_parser_consume(p, consumed);
    stop_op_timer(h);
    return Q_SM_NEXT;
}

int esc_read_status(QD_t *h, uint8_t *status, const char *description) {
    QD_esc_data_t *d = esc_data(h);
    // Star replies are blocks and have no single-byte form that the masks below could recognise.
    if (d == nullptr || d->family == ESC_FAMILY_STAR) {
        esc_error(h, QD_RESULT_INVALIDUSE, "Invalid call to %s", "esc_read_status");
        return Q_SM_ERROR;
    }
    Q_parser_t *p = h->read_parser;
    if (Q_parser_is_empty(p)) {
        return Q_SM_WAIT;
    }
    // From here the call ends in a status or an error: once bytes are there, it does not wait for
    // more.
    stop_op_timer(h);
    // The fixed bits tell a status byte from stray data. An Epson byte must have bits 7 and 0
    // clear and bits 4 and 1 set; a Seiko byte must have 0xA as its high half.
    const uint8_t mask = d->family == ESC_FAMILY_EPSON ? 0x93 : 0xF0;
    const uint8_t want = d->family == ESC_FAMILY_EPSON ? 0x12 : 0xA0;
    uint8_t b = 0;
    // Takes the first byte that fits. From 0x41 0x16 0x12 an Epson read skips 0x41, returns 0x16
    // and drops the rest, so a leftover cannot answer the next request.
    while (Q_parser_read_byte(p, &b)) {
        if ((b & mask) == want) {
            *status = b;
            Q_parser_clear(p);
            return Q_SM_NEXT;
        }
    }
    esc_error(h, QD_RESULT_DEVICE_ERROR, "Failed to receive %s", description != nullptr ? description : "");
    return Q_SM_ERROR;
}

void esc_set_status(QD_t *h, const char *name) {
    if (h == nullptr || name == nullptr) {
        return;
    }
    Q_hash_dict_t *r = qd::result_dict(h);
    // With no entry yet the current rank is 8, so any name from the table gets stored.
    size_t now = rank(Q_hash_dict_get(r, "printer")), next = rank(name);
    const char *text = next < status_count ? statuses[next].text : name;
    // An unknown name also ranks 8 and can never be smaller, so it is logged but not stored.
    if (next < now) {
        Q_hash_dict_insert(r, "printer", name);
        QD_dev_log(h, QD_LOG_DEBUG, "Changing printer status: %s", text);
    } else if (next == now) {
        QD_dev_log(h, QD_LOG_DEBUG, "Same printer status: %s", text);
    } else {
        QD_dev_log(h, QD_LOG_DEBUG, "Lower priority printer status: %s", text);
    }
}

void esc_error(QD_t *h, QD_result_t code, const char *format, ...) {
    if (h == nullptr) {
        return;
    }
    // QD_RESULT_NONE changes the message and leaves the result code alone.
    if (code != QD_RESULT_NONE) {
        h->result = code;
    }
    va_list ap;
    va_start(ap, format);
    std::string text = qd::vformat(format, ap);
    va_end(ap);
    // An empty text keeps the previous error message, though the code above may already have
    // changed.
    if (!text.empty()) {
        qd::set_error(h, text.c_str());
        QD_dev_log(h, QD_LOG_INFO, "error message: %s", text.c_str());
    }
}

int esc_star_block(const uint8_t *data, size_t len, size_t *offset, size_t *block_len) {
    size_t at = 0;
    // Skips bytes until one has bit 0 set and bits 4 and 7 clear, the pattern shared by the
    // headers in star_length.
    while (at < len && (data[at] & 0x91) != 0x01) {
        ++at;
    }
    if (at == len) {
        return ESC_STAR_NONE;
    }
    size_t need = star_length(data[at]);
    // A byte such as 0x03 has the header pattern but no known length. The search does not resume
    // behind it; the data is rejected.
    if (need == 0) {
        return ESC_STAR_BAD;
    }
    // The count starts at the header: with 0x23 at offset 2, 9 bytes are needed and so 11 in the
    // buffer.
    if (len - at < need) {
        return ESC_STAR_NONE;
    }
    // Byte 1 is not checked. The later bytes must have bits 0, 4 and 7 clear, and no row of
    // star_rows tests one of those.
    for (size_t i = 2; i < need; ++i) {
        if ((data[at + i] & 0x91) != 0) {
            return ESC_STAR_BAD;
        }
    }
    *offset = at;
    *block_len = need;
    return ESC_STAR_BLOCK;
}

} // extern "C"

namespace escd {

int discard(void *d, uint64_t *) {
    return esc_read_discard(dev(d));
}

void set_drawer(QD_t *h, bool open) {
    // The drawer entry has no priority: the latest answer replaces the earlier one.
    Q_hash_dict_insert(qd::result_dict(h), "cashdrawer", open ? "open" : "closed");
    QD_esc_data_t *d = esc_data(h);
    if (d != nullptr && d->family != ESC_FAMILY_STAR) {
        QD_dev_log(h, QD_LOG_INFO, "Epson printer status: cash drawer is %s", open ? "open" : "closed");
    }
}

int star_apply(QD_t *h, const uint8_t *block, size_t len, bool drawer_only) {
    // Stored before the error rows are looked at, so the drawer state is known even when the block
    // reports a failure. A block too short to hold byte 2 counts as closed.
    set_drawer(h, len > 2 && (block[2] & 0x04) != 0);
    if (drawer_only) {
        return Q_SM_NEXT;
    }
    // One block is a complete pass, so the reset to "idle" happens here and the Star flow has no
    // default state.
    Q_hash_dict_remove(qd::result_dict(h), "printer");
    esc_set_status(h, "idle");
    for (const StarRow &row : star_rows) {
        if (row.byte >= len) {
            break;
        }
        if ((block[row.byte] & (1u << row.bit)) == 0) {
            continue;
        }
        if (row.status != nullptr) {
            // Statuses accumulate by priority, whereas the first error row ends the loop. An error
            // in byte 3 bit 5 therefore hides a paper-out bit in byte 5.
            esc_set_status(h, row.status);
        } else {
            esc_error(h, QD_RESULT_DEVICE_ERROR, "%s", row.error);
            return Q_SM_ERROR;
        }
    }
    return Q_SM_NEXT;
}

int star_receive(QD_t *h, bool drawer_only) {
    Q_parser_t *p = h->read_parser;
    size_t off = 0, len = 0;
    int found = esc_star_block(Q_parser_data(p), Q_parser_len(p), &off, &len);
    if (found == ESC_STAR_NONE) {
        return Q_SM_WAIT;
    }
    stop_op_timer(h);
    if (found == ESC_STAR_BAD) {
        // The rejected bytes must go, or the next read would find the same bad header again.
        Q_parser_clear(p);
        esc_error(h, QD_RESULT_DEVICE_ERROR,
                  "Printer status request failed: error reading out status message");
        return Q_SM_ERROR;
    }
    // Copied before the clear below, because the block lies inside the parser's buffer. The
    // explicit length keeps zero bytes, which are valid in a block.
    std::string block(reinterpret_cast<const char *>(Q_parser_data(p)) + off, len);
    // Whatever follows the block is dropped: each pass asks afresh.
    Q_parser_clear(p);
    return star_apply(h, reinterpret_cast<const uint8_t *>(block.data()), block.size(), drawer_only);
}

} // namespace escd
