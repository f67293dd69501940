// NEO frames: building and sending a command, reading and checking a
// reply, and answering the reader's own display messages (command 0x61:
// language menus and message lines) that may come between a command and
// its reply.
#include "neo/neo_int.h"

#include "messaging.h"

#include <corlane/codec.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives the words that follow "Failed to" in error messages. A null or empty text falls back to
// the command's own name, so a caller need not pass one.
std::string what_of(uint16_t cmd, const char *what) {
    return what != nullptr && *what != '\0' ? what : neo_cmd_to_string(cmd);
}

// A little-endian 16-bit length and that many bytes, checked against what
// is there.
bool read_block(Q_parser_t *p, std::string &out) {
    uint64_t n = 0;
    // The announced length is compared with what is left before any data is touched, so a length
    // larger than the payload fails instead of reading past its end. The bytes 03 00 61 62 63 give
    // "abc"; 00 00 succeeds with an empty string.
    if (!Q_parser_read_uint(p, 2, 2, &n) || Q_parser_len(p) < n) {
        return false;
    }
    // Copied by length, so zero bytes inside a block are kept. The copy must come before the
    // consume, which moves the parser past these bytes.
    out.assign(reinterpret_cast<const char *>(Q_parser_data(p)), static_cast<size_t>(n));
    Q_parser_consume(p, static_cast<size_t>(n));
    return true;
}

// Mode 8: the reader asks which language to use.  The handle's current or
// default language is chosen when the menu has it, else the first line.
int language_menu(QD_t *h, Q_parser_t *p) {
    QD_dev_log(h, QD_LOG_DEBUG, "Prompting for language selection");
    std::string block;
    if (!read_block(p, block)) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to read message: Bad language menu");
        return Q_SM_ERROR;
    }
    std::string current = QD_lang_to_string_lower(QD_dev_get_current_language(h));
    std::string def = QD_lang_to_string_lower(QD_dev_get_default_language(h));
    // 0x1C separates the menu lines. In each line the first character is skipped, the next two are
    // the language code and the rest is the label: "1ENEnglish" gives "EN" and "English".
    std::vector<std::string> lines = qd::split(block, 0x1C);
    unsigned chosen = 0;
    std::string chosen_lang;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        std::string code = line.size() >= 3 ? line.substr(1, 2) : "";
        std::string rest = line.size() > 3 ? line.substr(3) : "";
        QD_dev_log(h, QD_LOG_DEBUG, "\t%u. %s (%s)", static_cast<unsigned>(i + 1), code.c_str(),
                   rest.c_str());
        // The first line that matches either language wins, so the order of the menu decides
        // between current and default. The code is lowered because both names it is compared with
        // are lower case.
        if (!code.empty() && (neo_lower(code) == current || neo_lower(code) == def)) {
            chosen = static_cast<unsigned>(i + 1);
            chosen_lang = neo_lower(code);
            break;
        }
    }
    if (chosen == 0) {
        chosen = 1;
        chosen_lang = lines.empty() || lines[0].size() < 3 ? "" : neo_lower(lines[0].substr(1, 2));
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Chose line %u (%s)", chosen, chosen_lang.c_str());
    if (!chosen_lang.empty() && chosen_lang != current) {
        QD_dev_log(h, QD_LOG_INFO, "Changing preferred language to %s", chosen_lang.c_str());
        Q_hash_dict_insert(qd::result_dict(h), "language", chosen_lang.c_str());
        QD_dev_set_current_language(h, QD_lang_from_string(chosen_lang.c_str()));
    }
    // The answer repeats mode 8 and ends with the chosen line number; the 0x01 0x00 between them
    // has the same form as a read_block length of 1.
    const uint8_t answer[4] = {0x08, 0x01, 0x00, static_cast<uint8_t>(chosen)};
    // A queued answer is reported as Q_SM_WAIT, not as neo_send's Q_SM_NEXT, because the reply to
    // the original command is still to come.
    return neo_send(h, 0x6101, answer, sizeof answer, "respond to message") == Q_SM_ERROR ? Q_SM_ERROR
                                                                                          : Q_SM_WAIT;
}

// Mode 3: lines for the display; the first line that carries a message code
// ends the handling.
int message_lines(QD_t *h, Q_parser_t *p, int lang) {
    std::string block;
    if (!read_block(p, block)) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to read message: Bad message lines");
        return Q_SM_ERROR;
    }
    neo_data_t *d = neo_data(h);
    for (const std::string &line : qd::split(block, 0x1C)) {
        // A usable line needs two bytes, the marker and the message code, so empty and one-byte
        // lines are passed over.
        if (line.size() <= 1) {
            continue;
        }
        // Only a first byte with its top bit set announces a message code in the second byte.
        // Other lines are logged and skipped, and the search goes on with the next one.
        if ((static_cast<uint8_t>(line[0]) & 0x80) == 0) {
            QD_dev_log(h, QD_LOG_WARN, "Unable to handle message string");
            continue;
        }
        auto code = static_cast<uint8_t>(line[1]);
        if (code == 0) {
            return Q_SM_WAIT;
        }
        // This must stay ahead of the table lookup, which would otherwise decide what code 0x13
        // means on this model too.
        if (code == 0x13 && d != nullptr && d->model == NEO_MODEL_VP5300) {
            // The VP5300 says this while the card is to be taken out.
            QD_dev_log(h, QD_LOG_DETAIL, "Message to host: USE MAGSTRIPE");
            QD_dev_log(h, QD_LOG_DEBUG, "Converted message: %s", QD_msg_to_string(lang, 123));
            QD_emvstatus_update(h, 2);
            return Q_SM_WAIT;
        }
        const neo_display_msg_t *m = neo_display_msg_find(code);
        if (m == nullptr) {
            neo_log_error(h, QD_RESULT_GENERICFAIL, "Unknown status code received: %02X", code);
            return Q_SM_ERROR;
        }
        QD_dev_log(h, QD_LOG_DETAIL, "Message to host: %s", m->text);
        QD_dev_log(h, QD_LOG_DEBUG, "Converted message: %s", QD_msg_to_string(lang, m->msg_id));
        // The EMV status is updated before the result is checked, so it is reported even for a
        // message that ends in an error.
        if (m->emv_status != 0) {
            QD_emvstatus_update(h, m->emv_status);
        }
        if (m->result != QD_RESULT_NONE) {
            neo_log_error(h, m->result, "%s", m->error);
            return Q_SM_ERROR;
        }
        return Q_SM_WAIT;
    }
    return Q_SM_WAIT;
}

// A display message of the reader (command 0x61).
int display_message(QD_t *h, Q_parser_t *p) {
    // A frame with a zero payload length ends up here, since every mode needs at least the mode
    // byte.
    if (p == nullptr || Q_parser_is_empty(p)) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to read message: Missing message data");
        return Q_SM_ERROR;
    }
    uint8_t mode = 0;
    std::string skipped, lang_code;
    // The reads run left to right and each takes its bytes off the parser, so their order is the
    // layout of the message: mode, a block that is not used, the language code, then the data for
    // the mode handler.
    if (!Q_parser_read_byte(p, &mode) || !read_block(p, skipped) || !read_block(p, lang_code) ||
        lang_code.size() > 16) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to read message: Bad message header");
        return Q_SM_ERROR;
    }
    int lang = QD_lang_from_string(lang_code.c_str());
    switch (mode) {
    case 8:
        return language_menu(h, p);
    case 3:
        return message_lines(h, p, lang);
    case 16:
        return Q_SM_WAIT;
    default:
        QD_dev_log(h, QD_LOG_WARN, "Unable to handle display mode %02X in 61-01 message", mode);
        return Q_SM_WAIT;
    }
}

// After a broken frame the start of the next one is not known, so the whole buffer goes and no
// search for another header is made.
void drop_all(QD_t *h) {
    Q_parser_clear(h->read_parser);
}

// Takes one frame off the read parser.  Q_SM_NEXT with the frame's parts,
// Q_SM_WAIT when nothing is buffered, Q_SM_ERROR (recorded) for a broken
// frame, which is dropped with everything behind it.
int take_frame(QD_t *h, const std::string &what, uint8_t *cmd, uint8_t *status, Q_parser_t **payload) {
    Q_parser_t *rp = h->read_parser;
    if (rp == nullptr || Q_parser_is_empty(rp)) {
        return Q_SM_WAIT;
    }
    size_t have = Q_parser_len(rp);
    const uint8_t *d = Q_parser_data(rp);
    // More than 14 bytes must be there, which makes the fixed offsets up to d[13] valid and keeps
    // the subtraction of 14 below from wrapping. A partly received frame counts as an error here,
    // not as a reason to wait, so the read parser must hold whole frames.
    if (have <= NEO_HEADER_LEN + 4 || std::memcmp(d, NEO_HEADER, 9) != 0) {
        drop_all(h);
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to %s: malformed message in read buffer",
                      what.c_str());
        return Q_SM_ERROR;
    }
    // The length is sent high byte first: 0x01 0x02 means 258 bytes. Behind the 14 leading bytes
    // there must be room for the payload and a two-byte checksum, so n = 5 needs 21 bytes in all.
    size_t n = static_cast<size_t>(d[12]) << 8 | d[13];
    if (have - 14 < n + 2) {
        drop_all(h);
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to %s: message length mismatch", what.c_str());
        return Q_SM_ERROR;
    }
    uint16_t got = static_cast<uint16_t>(d[14 + n] << 8 | d[15 + n]);
    uint16_t want = Q_mem_calc_crc16_ccitt(d, 14 + n);
    // The checksum is accepted in either byte order: if 0x1234 is calculated, 0x3412 passes as
    // well.
    uint16_t swapped = static_cast<uint16_t>(want << 8 | want >> 8);
    if (got != want && got != swapped) {
        drop_all(h);
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to %s: checksum mismatch (want 0x%04X, got 0x%04X)",
                      what.c_str(), want, got);
        return Q_SM_ERROR;
    }
    *cmd = d[10];
    *status = d[11];
    *payload = Q_parser_create_data(d + 14, n);
    // Only this frame is removed; further frames from the same read stay for the next call. The
    // new payload parser belongs to the caller, who must destroy it.
    Q_parser_consume(rp, n + NEO_FRAME_FIXED);
    return Q_SM_NEXT;
}

} // namespace

extern "C" {

// Appends one frame to out, or returns false and leaves out unchanged. The length field has two
// bytes, so max must not be above 65535. A 4-byte payload gives 10 + 2 + 2 + 4 + 2 = 20 bytes.
bool neo_frame_build(uint16_t cmd, const uint8_t *payload, size_t len, size_t max, Q_buf_t *out) {
    if (out == nullptr || len > max || (payload == nullptr && len > 0)) {
        return false;
    }
    // The checksum starts at this frame's first byte, so anything already in the buffer does not
    // change it.
    size_t start = Q_buf_len(out);
    Q_buf_add(out, NEO_HEADER, NEO_HEADER_LEN); // the 9 characters and their 0x00
    Q_buf_add_uintbin(out, cmd, 2, 0);
    Q_buf_add_uintbin(out, len, 2, 0);
    if (len > 0) {
        Q_buf_add(out, payload, len);
    }
    uint16_t crc = Q_mem_calc_crc16_ccitt(Q_buf_data(out) + start, Q_buf_len(out) - start);
    Q_buf_add_uintbin(out, crc, 2, 1);
    return true;
}

// Q_SM_NEXT means that the frame was handed to the message queue, not that the reader has
// answered. A null handle gives Q_SM_ERROR with nothing recorded, as there is no handle to record
// it on.
int neo_send(QD_t *h, uint16_t cmd, const uint8_t *payload, size_t len, const char *what) {
    if (h == nullptr) {
        return Q_SM_ERROR;
    }
    std::string w = what_of(cmd, what);
    neo_data_t *d = neo_data(h);
    size_t max = d != nullptr && d->protocol == NEO_PROTO_AR3 ? NEO_MAX_PAYLOAD_AR3 : NEO_MAX_PAYLOAD;
    if (len > max) {
        neo_log_error(h, QD_RESULT_INVALIDUSE,
                      "Failed to %s: payload size (%zu bytes) exceeds max (%zu bytes)", w.c_str(), len, max);
        return Q_SM_ERROR;
    }
    Q_buf_t *b = Q_buf_create(len + NEO_FRAME_FIXED);
    bool ok = neo_frame_build(cmd, payload, len, max, b);
    if (ok) {
        QD_messaging_add_message(h, Q_buf_data(b), Q_buf_len(b));
        QD_dev_log(h, QD_LOG_TRACE, "Sent: 0x%04X (%s)", cmd, neo_cmd_to_string(cmd));
    }
    Q_buf_destroy(b);
    if (!ok) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to %s: cannot build the frame", w.c_str());
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Null or empty hex sends the command without a payload. Malformed hex is recorded as invalid use
// and nothing is queued.
int neo_send_hex(QD_t *h, uint16_t cmd, const char *hex, const char *what) {
    size_t len = 0;
    void *bytes = nullptr;
    size_t hexlen = hex != nullptr ? std::strlen(hex) : 0;
    if (hexlen > 0) {
        bytes = Q_bincodec_decode_alloc(Q_BINCODEC_HEX, hex, hexlen, &len);
        if (bytes == nullptr) {
            neo_log_error(h, QD_RESULT_INVALIDUSE, "Failed to %s: malformed HEX input",
                          what_of(cmd, what).c_str());
            return Q_SM_ERROR;
        }
    }
    int r = neo_send(h, cmd, static_cast<const uint8_t *>(bytes), len, what);
    Q_free(bytes);
    return r;
}

// Takes ownership of buf and destroys it whether or not sending worked, so the caller must not use
// it afterwards. A null buf sends an empty payload.
int neo_send_buf(QD_t *h, uint16_t cmd, Q_buf_t *buf, const char *what) {
    int r = neo_send(h, cmd, buf != nullptr ? Q_buf_data(buf) : nullptr, buf != nullptr ? Q_buf_len(buf) : 0,
                     what);
    Q_buf_destroy(buf);
    return r;
}

int neo_send_request(QD_t *h, uint16_t cmd, const char *what) {
    return neo_send(h, cmd, nullptr, 0, what);
}

// With expected 0 the first frame that is not a display message is taken. The outputs are written
// only with Q_SM_NEXT, and payload_out then hands the parser to the caller. The status byte is
// passed on without being judged; neo_receive_strict does that.
int neo_receive(QD_t *h, uint8_t expected, uint8_t *cmd_out, uint8_t *status_out, Q_parser_t **payload_out,
                const char *what) {
    if (h == nullptr) {
        return Q_SM_ERROR;
    }
    std::string w = what != nullptr && *what != '\0' ? what : "read message";
    // Display messages and replies to another command are handled and
    // passed over; a reply behind them in the same read is still taken.
    for (;;) {
        uint8_t cmd = 0, status = 0;
        Q_parser_t *payload = nullptr;
        int r = take_frame(h, w, &cmd, &status, &payload);
        if (r != Q_SM_NEXT) {
            return r;
        }
        if (cmd == 0x61) {
            QD_dev_log(h, QD_LOG_TRACE, "Received: 0x%02X%02X: %s", cmd, status, neo_cmd_to_string(cmd));
            r = display_message(h, payload);
            Q_parser_destroy(payload);
            // An error from the display message ends the call and leaves later frames buffered.
            // Otherwise the loop goes on while data remains: with a 0x61 frame followed by the
            // expected reply, the second pass returns the reply.
            if (r != Q_SM_WAIT || Q_parser_is_empty(h->read_parser)) {
                return r;
            }
            continue;
        }
        QD_dev_log(h, QD_LOG_TRACE, "Received: 0x%02X (%s), code 0x%02X: %s", cmd, neo_cmd_to_string(cmd),
                   status, neo_stat_to_string(h, cmd, status));
        if (expected != 0 && cmd != expected) {
            QD_dev_log(h, QD_LOG_DEBUG, "incorrect command: expected 0x%02X, received 0x%02X", expected, cmd);
            Q_parser_destroy(payload);
            if (Q_parser_is_empty(h->read_parser)) {
                return Q_SM_WAIT;
            }
            continue;
        }
        if (cmd_out != nullptr) {
            *cmd_out = cmd;
        }
        if (status_out != nullptr) {
            *status_out = status;
        }
        if (payload_out != nullptr) {
            *payload_out = payload;
        } else {
            Q_parser_destroy(payload);
        }
        return Q_SM_NEXT;
    }
}

// Like neo_receive, but a reply whose status does not map to success becomes a recorded error. Its
// payload is destroyed, so the caller owns a payload only after Q_SM_NEXT.
int neo_receive_strict(QD_t *h, uint8_t expected, Q_parser_t **payload_out, const char *what) {
    uint8_t cmd = 0, status = 0;
    Q_parser_t *payload = nullptr;
    int r = neo_receive(h, expected, &cmd, &status, &payload, what);
    if (r != Q_SM_NEXT) {
        return r;
    }
    QD_result_t code = neo_stat_to_result(cmd, status);
    if (code != QD_RESULT_SUCCESS) {
        Q_parser_destroy(payload);
        neo_log_error(h, code, "Failed to %s: %s", what != nullptr && *what != '\0' ? what : "read message",
                      neo_stat_to_string(h, cmd, status));
        return Q_SM_ERROR;
    }
    if (payload_out != nullptr) {
        *payload_out = payload;
    } else {
        Q_parser_destroy(payload);
    }
    return Q_SM_NEXT;
}

} // extern "C"
