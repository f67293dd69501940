// What every Spectrum Pro flow uses: the driver record and its timers, the
// request sender, the reply readers, the function-key decoder, the display
// lines, the reader status and the LOA table.
#include "idtech_nga/sppro.h"

#include <corlane/codec.h>
#include <corlane/common.h>
#include <corlane/hash.h>
#include <corlane/list.h>
#include <corlane/text.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}

// A timer only wakes the flow; the states tell a time-out from an answer.
// It is stopped first, so the states see it as expired.
template <Q_event_timer_t *QD_spectrum_pro_data_t::*Timer>
void timer_cb(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    // arg is the driver given to add_timers. A driver that is being freed must not run its flow
    // again, and events other than the timer's are ignored. The template argument picks which of
    // the record's timers to stop, so one body serves all three.
    auto *h = static_cast<QD_t *>(arg);
    if (type != Q_EVENT_TIMER || h == nullptr || h->freeing) {
        return;
    }
    if (QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(h)) {
        Q_event_timer_stop(d->*Timer);
    }
    QD_run_sm(h);
}

// Each field is paired with the callback that stops that same field. The fields are overwritten
// without a look at their old value, so earlier timers have to be removed first.
void add_timers(QD_t *h, QD_spectrum_pro_data_t *d, Q_event_t *loop) {
    d->poll_timer = Q_event_timer_add(loop, timer_cb<&QD_spectrum_pro_data_t::poll_timer>, h);
    d->overall_timer = Q_event_timer_add(loop, timer_cb<&QD_spectrum_pro_data_t::overall_timer>, h);
    d->delay_timer = Q_event_timer_add(loop, timer_cb<&QD_spectrum_pro_data_t::delay_timer>, h);
}

void remove_timers(QD_spectrum_pro_data_t *d) {
    for (Q_event_timer_t **t : {&d->poll_timer, &d->overall_timer, &d->delay_timer}) {
        if (*t != nullptr) {
            Q_event_timer_remove(*t);
            *t = nullptr;
        }
    }
}

// Drops function-key leftovers before a new request.
void drain_buttons(QD_t *h) {
    // Reads the queue until it is empty and destroys every message, whatever it holds, so no reply
    // that a flow still needs may be waiting here. Cancel is dropped like the other keys: a flow
    // that must obey it has to read its messages before it sends, as poll_request does.
    while (Q_parser_t *p = QD_idtech_read_message(h)) {
        unsigned code = QD_spectrum_pro_button_from_peek(p);
        Q_parser_destroy(p);
        if (!QD_spectrum_pro_button_is_final(code)) {
            continue;
        }
        Q_hash_multi_u64_remove(st(h), SP_FKEY_LISTENING);
        if (code == SP_BUTTON_TIMEOUT) {
            QD_dev_log(h, QD_LOG_DEBUG, "Button press timeout received, restarting fkey listening.");
        } else {
            QD_dev_log(h, QD_LOG_DEBUG, "Ignoring button press (\"%s\")",
                       QD_spectrum_pro_button_to_string(code));
        }
    }
}

// The ACK/NAK judgement both reply readers share; -1 when the reply is to
// be read on (ACK or an accepted NAK).
int judge(QD_t *h, uint64_t *next, Q_parser_t *p, const char *name, const uint16_t *accepted, size_t n,
          uint16_t *code, uint64_t retry_state) {
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(h);
    // A wait from the shared check means that this message settled nothing. The flow then goes to
    // retry_state to look for the next message, with the resends and the operation timer still
    // running.
    int r = QD_nga_handle_acknak_byte_ext(p, h, name, d->messenger, accepted, n, nullptr, 0, code);
    if (r == Q_SM_WAIT) {
        *next = retry_state;
        return Q_SM_NEXT;
    }
    QD_spectrum_pro_reply_handled(h);
    // -1 keeps "read on" apart from the Q_SM_NEXT returned above for a retry. A caller that mixed
    // the two up would parse the body of a message that is not the reply.
    return r == Q_SM_NEXT ? -1 : r;
}

// Whether data opens with the command byte, 0x46 and the subcommand (one
// byte, or two for the subcommands above 0xFF); *n is the header's length.
bool header_matches(const uint8_t *data, size_t len, uint8_t command_byte, uint32_t subcommand, size_t *n) {
    *n = subcommand < 256 ? 3 : 4;
    if (len < *n) {
        return false;
    }
    // A two-byte subcommand comes high byte first. For example 0x25 is matched against one byte
    // and gives a 3-byte header, while 0x0125 is matched against 01 25 and gives 4 bytes.
    uint32_t sub = *n == 3 ? data[2] : (static_cast<uint32_t>(data[2]) << 8) | data[3];
    return data[0] == command_byte && data[1] == 0x46 && sub == subcommand;
}

// Reads a reply whose body does not matter; takes p.
int ignore_body(QD_t *md, uint64_t *next, Q_parser_t *p, uint8_t command_byte, uint32_t subcommand,
                const char *name, const uint16_t *accepted, size_t n_accepted, uint16_t *nak_code_out,
                uint64_t retry_state) {
    uint16_t code = 0;
    int r = judge(md, next, p, name, accepted, n_accepted, &code, retry_state);
    if (nak_code_out != nullptr) {
        *nak_code_out = code;
    }
    if (r == -1) {
        r = Q_SM_NEXT;
        // Only an ACK is checked for the command's header; an accepted NAK has a non-zero code and
        // passes without a look at the rest. The ACK byte is already off the parser here, so the
        // match starts at the command byte.
        if (code == 0 && !QD_spectrum_pro_consume_header(p, command_byte, subcommand)) {
            QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header",
                                name);
            r = Q_SM_ERROR;
        }
    }
    Q_parser_destroy(p);
    return r;
}

// A message the PIN pad sends on its own while a command to it waits for
// its answer: a key press, a late answer to a request to listen, a digit
// entry or the listening's time-out.  Any ACK without the command's header
// is one; a NAK is the command's answer, except the listening's time-out.
bool pinpad_stray(Q_parser_t *p, uint8_t command_byte, uint32_t subcommand) {
    const uint8_t *d = Q_parser_data(p);
    size_t len = Q_parser_len(p), n = 0;
    if (len >= 1 && d[0] == 0x06) {
        // The ACK byte is still in place here, so the match starts at d + 1. With command 0x67 and
        // subcommand 0x25, the bytes 06 67 46 25 are the answer, while 06 43, the Cancel key, is a
        // stray.
        return !header_matches(d + 1, len - 1, command_byte, subcommand, &n);
    }
    return QD_spectrum_pro_button_from_peek(p) == SP_BUTTON_TIMEOUT;
}

} // namespace

extern "C" {

QD_spectrum_pro_data_t *QD_spectrum_pro_data(QD_t *md) {
    return md != nullptr ? static_cast<QD_spectrum_pro_data_t *>(md->driver_data) : nullptr;
}

QD_spectrum_pro_data_t *QD_spectrum_pro_data_create(QD_t *md) {
    auto *d = new QD_spectrum_pro_data_t;
    d->messenger = QD_messaging_idtech_create(md);
    add_timers(md, d, md->loop != nullptr ? md->loop : qd::lib_loop());
    return d;
}

void QD_spectrum_pro_data_destroy(QD_spectrum_pro_data_t *d) {
    if (d == nullptr) {
        return;
    }
    remove_timers(d);
    QD_messaging_idtech_destroy(d->messenger);
    delete d;
}

void QD_spectrum_pro_reinit_timers(QD_t *md, Q_event_t *loop) {
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(md);
    if (d == nullptr || loop == nullptr) {
        return;
    }
    // The old timers go first, because add_timers overwrites the fields and they could not be
    // removed afterwards. The new timers are only added: one that was running is not started again
    // on the new loop.
    remove_timers(d);
    add_timers(md, d, loop);
    QD_messaging_idtech_reinit_timer(d->messenger, loop);
}

void QD_spectrum_pro_clear_state(QD_t *md, bool full) {
    if (md == nullptr || md->driver_state == nullptr) {
        return;
    }
    // The key's number decides what a clear removes: a full one goes from 1 to SP_LAST_KEY, a
    // partial one starts at 5 and so keeps keys 1 to 4. A new key has to lie within SP_LAST_KEY to
    // be cleared at all.
    for (uint64_t k = full ? 1 : 5; k <= SP_LAST_KEY; ++k) {
        Q_hash_multi_u64_remove(md->driver_state, k);
    }
}

// Ends the wait for a reply: no more resends and no operation time-out. A flow that keeps a longer
// time-out on op_timer must not call this between its requests; poll_receive stops only the
// resends for that reason.
void QD_spectrum_pro_reply_handled(QD_t *md) {
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(md);
    if (d != nullptr) {
        QD_messaging_idtech_stop_resending(d->messenger);
    }
    Q_event_timer_stop(md->op_timer);
}

int QD_spectrum_pro_send_standard_request_ex(QD_t *md, uint64_t *, const char *command_hex,
                                             const char *payload_hex, uint32_t max_resends,
                                             uint64_t resend_interval_ms, uint64_t timeout_ms) {
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(md);
    if (d == nullptr) {
        return Q_SM_ERROR;
    }
    // Keys left in the queue would otherwise be read as the reply to this request.
    drain_buttons(md);
    QD_messaging_idtech_set_max_resends(d->messenger, max_resends);
    // Zero leaves the interval that the messenger already has; a zero timeout_ms below likewise
    // leaves op_timer as it is, running or not.
    if (resend_interval_ms != 0) {
        QD_messaging_idtech_set_resend_interval_ms(d->messenger, resend_interval_ms);
    }
    const char *payload = payload_hex != nullptr ? payload_hex : "";
    Q_buf_t *b = Q_buf_create(64);
    Q_buf_add_str(b, command_hex);
    // The payload is hex text, two digits to a byte, so the length field counts half its
    // characters: "DF01" gives 2. A null payload is sent as a body of length 0.
    QD_nga_write_len(b, static_cast<uint32_t>(std::strlen(payload) / 2));
    Q_buf_add_str(b, payload);
    QD_messaging_idtech_send_message_hex(d->messenger, Q_buf_str(b));
    Q_buf_destroy(b);
    if (timeout_ms != 0) {
        Q_event_timer_start(md->op_timer, timeout_ms);
    }
    return Q_SM_NEXT;
}

int QD_spectrum_pro_send_standard_request(QD_t *md, uint64_t *next, const char *command_hex,
                                          const char *payload_hex) {
    return QD_spectrum_pro_send_standard_request_ex(md, next, command_hex, payload_hex, 3, 1000,
                                                    SP_TIMEOUT_MS);
}

// Sends hex as it stands: no length field is added and the queue is not drained first. The caller
// supplies the whole message, and a key that is already waiting is still there to be read
// afterwards.
void QD_spectrum_pro_send_raw(QD_t *md, const char *hex, uint32_t max_resends, uint64_t resend_interval_ms,
                              uint64_t timeout_ms) {
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(md);
    if (d == nullptr) {
        return;
    }
    QD_messaging_idtech_set_max_resends(d->messenger, max_resends);
    if (resend_interval_ms != 0) {
        QD_messaging_idtech_set_resend_interval_ms(d->messenger, resend_interval_ms);
    }
    QD_messaging_idtech_send_message_hex(d->messenger, hex);
    if (timeout_ms != 0) {
        Q_event_timer_start(md->op_timer, timeout_ms);
    }
}

bool QD_spectrum_pro_consume_header(Q_parser_t *p, uint8_t command_byte, uint32_t subcommand) {
    if (p == nullptr) {
        return false;
    }
    size_t n = 0;
    bool ok = header_matches(Q_parser_data(p), Q_parser_len(p), command_byte, subcommand, &n);
    // The header's length is taken off even when the bytes did not match, so after false the
    // parser may no longer be at the start of the message. A message shorter than the header is
    // left whole.
    if (Q_parser_len(p) >= n) {
        Q_parser_consume(p, n);
    }
    return ok;
}

int QD_spectrum_pro_receive_empty_response(QD_t *md, uint64_t *next, uint8_t command_byte,
                                           uint32_t subcommand, const char *name, const uint16_t *accepted,
                                           size_t n_accepted, uint64_t retry_state) {
    Q_parser_t *p = QD_idtech_read_message(md);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    int r = judge(md, next, p, name, accepted, n_accepted, nullptr, retry_state);
    if (r == -1) {
        uint32_t len = 0;
        // Two shapes pass: nothing after the header, or a length field of 0 with nothing behind
        // it. A length other than 0, an unreadable one, or bytes behind a zero length fail the
        // command.
        if (!QD_spectrum_pro_consume_header(p, command_byte, subcommand)) {
            QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "%s failed: unexpected/malformed message header",
                                name);
            r = Q_SM_ERROR;
        } else if (!Q_parser_is_empty(p) &&
                   (!QD_nga_read_len(p, &len) || len != 0 || !Q_parser_is_empty(p))) {
            QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR,
                                "%s failed: expected empty message body, but it wasn't empty", name);
            r = Q_SM_ERROR;
        } else {
            r = Q_SM_NEXT;
        }
    }
    Q_parser_destroy(p);
    return r;
}

int QD_spectrum_pro_receive_response_ignore_body(QD_t *md, uint64_t *next, uint8_t command_byte,
                                                 uint32_t subcommand, const char *name,
                                                 const uint16_t *accepted, size_t n_accepted,
                                                 uint16_t *nak_code_out, uint64_t retry_state) {
    Q_parser_t *p = QD_idtech_read_message(md);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    return ignore_body(md, next, p, command_byte, subcommand, name, accepted, n_accepted, nak_code_out,
                       retry_state);
}

int QD_spectrum_pro_receive_pinpad_response_ignore_body(QD_t *md, uint64_t *next, uint8_t command_byte,
                                                        uint32_t subcommand, const char *name,
                                                        const uint16_t *accepted, size_t n_accepted,
                                                        uint16_t *nak_code_out, uint64_t retry_state) {
    // Strays are dropped until the answer turns up or the queue is empty. With a key press and
    // then the answer waiting, one call takes both; with only the key it waits, and the operation
    // timer runs on because nothing here stops it.
    while (Q_parser_t *p = QD_idtech_read_message(md)) {
        if (!pinpad_stray(p, command_byte, subcommand)) {
            return ignore_body(md, next, p, command_byte, subcommand, name, accepted, n_accepted,
                               nak_code_out, retry_state);
        }
        // Its bytes may be digits the customer typed: only its length.
        QD_dev_log(md, QD_LOG_DEBUG, "%s: dropped a %zu-byte PIN pad message that is not the answer", name,
                   Q_parser_len(p));
        Q_parser_destroy(p);
    }
    return Q_SM_WAIT;
}

bool QD_spectrum_pro_parse_field(Q_parser_t *p, Q_parser_t *out) {
    if (p == nullptr || out == nullptr) {
        return false;
    }
    // Emptied before the length is read, so a failed read leaves no bytes of an earlier field in
    // out.
    Q_parser_clear(out);
    uint32_t len = 0;
    // A field that claims more bytes than are left is refused, not copied in part. By then the
    // length itself has been read off p, so the same field cannot be tried again on that parser.
    if (!QD_nga_read_len(p, &len) || len > Q_parser_len(p)) {
        return false;
    }
    Q_parser_append(out, Q_parser_data(p), len);
    Q_parser_consume(p, len);
    return true;
}

bool QD_spectrum_pro_consume_field(Q_parser_t *p) {
    uint32_t len = 0;
    if (!QD_nga_read_len(p, &len) || len > Q_parser_len(p)) {
        return false;
    }
    Q_parser_consume(p, len);
    return true;
}

// Only looks at the bytes, so the caller can still read the message as a reply. The exact length
// is part of each match, because a command's reply opens with 06 too: a message of another length
// gives SP_BUTTON_NONE.
unsigned QD_spectrum_pro_button_from_peek(Q_parser_t *p) {
    if (p == nullptr) {
        return SP_BUTTON_NONE;
    }
    const uint8_t *d = Q_parser_data(p);
    size_t n = Q_parser_len(p);
    if (n == 4) {
        return d[0] == 0x06 && d[1] == 'W' && d[2] == 'F' && d[3] == 'P' ? SP_BUTTON_HEADER : SP_BUTTON_NONE;
    }
    if (n == 3) {
        // This is a NAK in form, so a caller has to ask for the button before it judges the
        // message as ACK or NAK, as poll_receive does.
        if (d[0] == 0x15 && d[1] == 0x81 && d[2] == 0x00) {
            return SP_BUTTON_TIMEOUT;
        }
        if (d[0] == 0x06 && d[1] == 'F' && d[2] >= '1' && d[2] <= '3') {
            return SP_BUTTON_F1 + static_cast<unsigned>(d[2] - '1');
        }
        return SP_BUTTON_NONE;
    }
    if (n == 2 && d[0] == 0x06) {
        static const char keys[] = "CBE*#?";
        const char *at = std::strchr(keys, d[1]);
        // strchr also finds the string's closing zero, so a zero byte is ruled out here; it would
        // give 6 + 6 = 12, past the last name. An 'E' is at position 2 and gives 8, which is
        // "Enter" in the name table.
        if (at != nullptr && d[1] != '\0') {
            return 6 + static_cast<unsigned>(at - keys);
        }
    }
    return SP_BUTTON_NONE;
}

bool QD_spectrum_pro_button_is_final(unsigned code) {
    return code >= SP_BUTTON_TIMEOUT && code <= SP_BUTTON_LAST;
}

const char *QD_spectrum_pro_button_to_string(unsigned code) {
    // Indexed by the button code, so the order has to follow the SP_BUTTON values and the
    // decoder's key string: "CBE*#?" starts at entry 6, Cancel.
    static const char *const names[] = {"none (message unrecognized)",
                                        "button press header message",
                                        "timeout while waiting for button press",
                                        "F1",
                                        "F2",
                                        "F3",
                                        "Cancel",
                                        "Clear",
                                        "Enter",
                                        "*",
                                        "#",
                                        "?"};
    return code <= SP_BUTTON_LAST ? names[code] : "unknown";
}

bool QD_spectrum_pro_supports_enc_pin(QD_t *md) {
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(md);
    return d != nullptr && d->pinpad_connected && d->pinpad_paired;
}

char *QD_spectrum_pro_get_loas(QD_t *md) {
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(md);
    std::string t = "id,termtype,termcaps,addltermcaps,pinbypass\n";
    if (d != nullptr && d->pinpad_connected) {
        t += "1C,22,60F8C8,F000F0A001,no\n3C,25,60D8C8,6000F05001,no\n";
    }
    t += "4C,25,6008C8,6000F05001,no\n5C,21,6028C8,F000F0A001,no\n";
    return Q_strdup_printf("%s", t.c_str());
}

int QD_spectrum_pro_parse_reader_status(QD_t *md, Q_parser_t *p, char *err, size_t errsize) {
    auto fail = [&](const char *text) {
        if (err != nullptr && errsize > 0) {
            std::snprintf(err, errsize, "%s", text);
        }
        return static_cast<int>(QD_RESULT_DEVICE_ERROR);
    };
    QD_spectrum_pro_data_t *d = QD_spectrum_pro_data(md);
    if (d == nullptr || !QD_spectrum_pro_consume_header(p, 0x67, 0x25)) {
        return fail("unexpected/malformed message header");
    }
    Q_parser_t *f = Q_parser_create();
    bool ok = QD_spectrum_pro_parse_field(p, f);
    // Byte 5 is the last one read below, hence at least 6 bytes. A longer field passes and its
    // rest is ignored.
    if (!ok || Q_parser_len(f) < 6) {
        Q_parser_destroy(f);
        return fail(ok ? "reader status field is present, but its format is unrecognized"
                       : "reader status field missing");
    }
    const uint8_t *b = Q_parser_data(f);
    // All three bits of 0x38 must be set to count as paired: 0x38 and 0xF8 pass, 0x30 does not.
    bool paired = (b[1] & 0x38) == 0x38;
    bool seated = (b[4] & 0x10) != 0, inserted = (b[4] & 0x04) != 0;
    bool magdata = (b[4] & 0x02) != 0, logfull = (b[4] & 0x01) != 0;
    bool connected = (b[5] & 0x10) != 0;
    // b points into f, so the bits had to be copied out before this. Nothing is stored until here,
    // and a malformed status therefore leaves the last known values in place.
    Q_parser_destroy(f);
    d->pinpad_paired = paired;
    d->pinpad_connected = connected;
    d->magdata_present = magdata;
    Q_hash_multi_u64_insert_bool(md->driver_state, SP_CARD_SEATED, seated);
    Q_hash_multi_u64_insert_bool(md->driver_state, SP_CARD_INSERTED, inserted);
    auto yn = [](bool v) { return v ? "yes" : "no"; };
    QD_dev_log(
        md, QD_LOG_DEBUG,
        "reader_status update:\n  card seated:      %s\n  card inserted:    %s\n  pinpad connected: %s\n  "
        "pinpad paired:    %s\n  magdata present:  %s\n  log full:         %s\n",
        yn(seated), yn(inserted), yn(connected), yn(paired), yn(magdata), yn(logfull));
    return QD_RESULT_SUCCESS;
}

unsigned QD_spectrum_pro_set_display_lines(QD_t *md, const char *text, bool truncate) {
    // The display has 4 lines of 20 characters. With truncate the split itself stops at 4 lines;
    // without it the whole text is split, so that a text of more than 4 lines can be noticed
    // below.
    Q_list_str_t *lines = Q_str_explode_lines(text != nullptr ? text : "", 20, truncate ? 4 : 0);
    size_t n = lines != nullptr ? Q_list_str_count(lines) : 0;
    bool fits = n <= 4;
    if (!truncate && text != nullptr) {
        // A word wider than a line would be cut: the text does not fit.
        for (const char *w = text; fits && *w != '\0';) {
            size_t len = std::strcspn(w, " \n");
            fits = len <= 20;
            w += len;
            w += std::strspn(w, " \n");
        }
    }
    if (!fits) {
        // Nothing is shown of a text that does not fit: with n at 0 the loop below removes all
        // four lines, and the caller sees 0.
        n = 0;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (i < n) {
            Q_hash_multi_u64_insert_str(md->driver_state, SP_DISPLAY_LINE_1 + i, Q_list_str_get(lines, i));
        } else {
            Q_hash_multi_u64_remove(md->driver_state, SP_DISPLAY_LINE_1 + i);
        }
    }
    Q_list_str_destroy(lines);
    return static_cast<unsigned>(n);
}

} // extern "C"

extern "C" {

int QD_spectrum_pro_take_ack(QD_t *md, uint64_t *next, uint64_t self, const char *name, Q_parser_t **out) {
    *out = nullptr;
    Q_parser_t *p = QD_idtech_read_message(md);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    // No NAK is accepted here, and self is where the flow goes to read again. After -1 the caller
    // owns *out and has to destroy it, with the ACK gone and the header still to be consumed; on
    // other results *out is null.
    int r = judge(md, next, p, name, nullptr, 0, nullptr, self);
    if (r != -1) {
        Q_parser_destroy(p);
        return r;
    }
    *out = p;
    return -1;
}

bool QD_spectrum_pro_timer_running(Q_event_timer_t *t) {
    return t != nullptr && Q_event_timer_get_status(t);
}

} // extern "C"

extern "C" int QD_spectrum_pro_check_for_output_message(Q_parser_t *p, QD_t *md, const char *name,
                                                        Q_list_u64_t *tags, Q_list_str_t *texts) {
    static const uint8_t header[3] = {0x27, 0x46, 0xB0};
    return nga::check_output_message(md, p, name, tags, texts, header, false);
}

namespace {

// The PIN pad's input prompts.  It shows only prompts encrypted for it:
// those are deployment data supplied with the readers, so each form here
// is a placeholder of the right size (200 bytes as 400 hex digits) that a
// deployment replaces.
struct Prompt {
    const char *name;
    const char *english, *spanish, *french;
};

#define SP_PROMPT_PLACEHOLDER                                                                                \
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000" \
    "00"                                                                                                     \
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000" \
    "00"                                                                                                     \
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000" \
    "00"                                                                                                     \
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"

// The row number is the prompt's index for both functions below, so a new prompt belongs at the
// end: one put in between would shift those after it.
const Prompt prompt_table[] = {
    {"INVOICE NUMBER", SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER},
    {"PHONE NUMBER", SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER},
    {"AMOUNT", SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER},
    {"TIP AMOUNT", SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER},
    {"TIP PERCENT", SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER},
    {"CASHBACK AMOUNT", SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER},
    {"ZIP CODE", SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER, SP_PROMPT_PLACEHOLDER},
};
#undef SP_PROMPT_PLACEHOLDER

} // namespace

extern "C" {

const char *QD_spectrum_pro_prompt_to_string(unsigned index) {
    return index < sizeof prompt_table / sizeof prompt_table[0] ? prompt_table[index].name : nullptr;
}

const char *QD_spectrum_pro_prompt_to_enchex(unsigned index, int lang) {
    if (index >= sizeof prompt_table / sizeof prompt_table[0]) {
        return nullptr;
    }
    const Prompt &p = prompt_table[index];
    switch (lang) {
    // German and Italian have no column in the table and get the English prompt. A language not
    // listed gives null, as an index past the table does.
    case QD_LANG_EN:
    case QD_LANG_DE:
    case QD_LANG_IT:
        return p.english;
    case QD_LANG_FR:
        return p.french;
    case QD_LANG_ES:
        return p.spanish;
    default:
        return nullptr;
    }
}

unsigned QD_spectrum_pro_display_trantype_amount(QD_t *md) {
    if (md == nullptr || md->driver_state == nullptr) {
        return 0;
    }
    uint64_t trantype = 0, amount = 0;
    Q_hash_multi_u64_get_uint(md->driver_state, SP_TRANTYPE, &trantype);
    Q_hash_multi_u64_get_uint(md->driver_state, SP_AMOUNT, &amount);
    std::string text;
    if (trantype != QD_TRANTYPE_NONE) {
        const char *name = QD_trantype_to_str(QD_dev_get_current_language(md), static_cast<int>(trantype));
        text = std::string(name != nullptr ? name : "") + " ";
    }
    if (amount != 0) {
        // The amount takes at most 14 characters after its "$"; a wider one
        // is not shown at all.
        char digits[15];
        // The amount is in hundredths, and %02 keeps the leading zero: 1205 gives 12.05 and 5
        // gives 0.05.
        int n =
            std::snprintf(digits, sizeof digits, "%llu.%02llu", static_cast<unsigned long long>(amount / 100),
                          static_cast<unsigned long long>(amount % 100));
        // snprintf returns the length it wanted, so 15 or more means that the text was cut. An
        // amount of 13 digits makes 14 characters and is shown; one of 14 digits makes 15 and is
        // left out, since a cut amount would read as a different one.
        if (n > 0 && static_cast<size_t>(n) < sizeof digits) {
            text += std::string("$") + digits;
        }
    }
    return QD_spectrum_pro_set_display_lines(md, text.c_str(), true);
}

} // extern "C"
