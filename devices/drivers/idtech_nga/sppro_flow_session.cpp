// Opening and ending a Spectrum Pro session: the reader's identity, its
// kernel and load id, the PIN pad behind it, and the reboot of both.
#include "idtech_nga/sppro.h"

#include <corlane/common.h>

#include <string>

namespace {

// The states of the session-start machine.
#define SPPRO_SESSION_START_STATES(S)                                                                        \
    S(START_REQUEST, 1)                                                                                      \
    S(START_RESPONSE, 2)                                                                                     \
    S(EXPDATE_REQUEST, 3)                                                                                    \
    S(EXPDATE_RECEIVE, 4)                                                                                    \
    S(FIRST6_REQUEST, 5)                                                                                     \
    S(FIRST6_RECEIVE, 6)                                                                                     \
    S(KERNEL_REQUEST, 7)                                                                                     \
    S(KERNEL_RECEIVE, 8)                                                                                     \
    S(EXTENDED_REQUEST, 9)                                                                                   \
    S(EXTENDED_RECEIVE, 10)                                                                                  \
    S(LOADID_REQUEST, 11)                                                                                    \
    S(LOADID_RECEIVE, 12)                                                                                    \
    S(READER_STATUS, 13)                                                                                     \
    S(PINPAD_CHECK, 14)                                                                                      \
    S(PASSTHROUGH, 15)                                                                                       \
    S(PASSTHROUGH_CLEANUP, 16)                                                                               \
    S(STOP_INPUT, 17)                                                                                        \
    S(PINPAD_FW_REQUEST, 18)                                                                                 \
    S(PINPAD_FW_RECEIVE, 19)                                                                                 \
    S(PINPAD_MODEL_REQUEST, 20)                                                                              \
    S(PINPAD_MODEL_RECEIVE, 21)                                                                              \
    S(PINPAD_SERIAL_REQUEST, 22)                                                                             \
    S(PINPAD_SERIAL_RECEIVE, 23)                                                                             \
    S(DISABLE_PASSTHROUGH, 24)
// The list expands into a scope of state ids plus the name function that the machine() calls below
// take. Ids are scoped to their machine: DISABLE_PASSTHROUGH is 24 here, 6 in sppro_reboot, 2 in
// sppro_open and 1 in sppro_reboot_cleanup, so a handler that sets *next must take the id from the
// machine it is registered in.
Q_SM_STATES(sppro_session_start, SPPRO_SESSION_START_STATES)
#undef SPPRO_SESSION_START_STATES

// The states of the reboot machine.
#define SPPRO_REBOOT_STATES(S)                                                                               \
    S(CHECK_PINPAD, 1)                                                                                       \
    S(ENABLE_PASSTHROUGH, 2)                                                                                 \
    S(DISPLAY_MESSAGE, 3)                                                                                    \
    S(PINPAD_REBOOT_REQUEST, 4)                                                                              \
    S(PINPAD_REBOOT_RECEIVE, 5)                                                                              \
    S(DISABLE_PASSTHROUGH, 6)                                                                                \
    S(READER_REBOOT_REQUEST, 7)                                                                              \
    S(READER_REBOOT_RECEIVE, 8)
Q_SM_STATES(sppro_reboot, SPPRO_REBOOT_STATES)
#undef SPPRO_REBOOT_STATES
#define SPPRO_REBOOT_CLEANUP_STATES(S) S(DISABLE_PASSTHROUGH, 1)
Q_SM_STATES(sppro_reboot_cleanup, SPPRO_REBOOT_CLEANUP_STATES)
#undef SPPRO_REBOOT_CLEANUP_STATES

// The states of the session-end machine.
#define SPPRO_SESSION_END_STATES(S) S(REQUEST, 1) S(RESPONSE, 2)
Q_SM_STATES(sppro_session_end, SPPRO_SESSION_END_STATES)
#undef SPPRO_SESSION_END_STATES

// The states of the open machines (at start-up and after a reboot).
#define SPPRO_OPEN_STATES(S) S(START_SESSION, 1) S(DISABLE_PASSTHROUGH, 2) S(READER_STATUS, 3)
Q_SM_STATES(sppro_open, SPPRO_OPEN_STATES)
#undef SPPRO_OPEN_STATES

using qd::kit::add;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::dev;
using qd::kit::machine;

// Held as an int so that it fits the code parameter of the fail lambda in parse_device_response.
constexpr int SWAPPED = QD_RESULT_DEVICE_SWAPPED;

// One length-prefixed field of a reply as text; false when it is missing.
bool field_text(Q_parser_t *p, std::string &out) {
    // The field gets a parser of its own, which is created and destroyed here whether or not the
    // field is there. A field that is present but empty gives true with out empty, so callers that
    // need a value must test for that themselves. On failure out is cleared and holds nothing from
    // the field before.
    Q_parser_t *f = Q_parser_create();
    bool ok = QD_spectrum_pro_parse_field(p, f);
    out = ok ? nga::rest_text(f) : std::string();
    Q_parser_destroy(f);
    return ok;
}

// The device response of a session start or end (extended false) or of the
// extended version request; 0 or the result code with err filled in.
int parse_device_response(QD_t *h, Q_parser_t *p, bool extended, std::string &err) {
    // Fields are consumed strictly in the order the device sends them, and a value is stored as
    // soon as it has been read. When a later field fails, the values before it therefore stay set;
    // there is no rollback.
    auto fail = [&](const char *text, int code = QD_RESULT_DEVICE_ERROR) {
        err = text;
        return code;
    };
    // The reply's first byte is the request's with its two hex digits swapped: 764621 is answered
    // by 0x67 ... 0x21, and 764623 by 0x67 ... 0x23. The other requests in this file that have a
    // header check follow the same pattern (73 and 37, 72 and 27).
    if (!QD_spectrum_pro_consume_header(p, 0x67, extended ? 0x23 : 0x21)) {
        return fail("unexpected/malformed message header");
    }
    uint32_t total = 0;
    // Reading the length moves the parser past it, so Q_parser_len then counts just the bytes that
    // follow. A length of 40 with 38 bytes left is refused, and so is one with 42 left. The order
    // of the two conditions matters, because total is not meaningful until the read has succeeded.
    if (!QD_nga_read_len(p, &total) || total != Q_parser_len(p)) {
        return fail("missing or inconsistent length");
    }
    std::string f;
    // The UUID has to be present but is not kept: f is overwritten by the next call.
    if (!field_text(p, f)) {
        return fail("device UUID field missing");
    }
    if (!field_text(p, f)) {
        return fail("firmware version field missing");
    }
    // The version is what follows the marker, so text ending in " Firmware V1.02" gives "1.02". An
    // empty result is handled as not found.
    std::string fw = nga::after(f, " Firmware V");
    if (fw.empty()) {
        return fail("firmware version field present, but couldn't find firmware version");
    }
    nga::set_info(h, "device_fwver", fw);
    // The firmware version serves as the application version for now. It is replaced further down
    // once the application field has been parsed, and stays in place if that field is missing or
    // has no version.
    nga::set_info(h, "device_appver", fw);
    if (!field_text(p, f)) {
        return fail("app version field missing");
    }
    std::string app = nga::after(f, "ID TECH ");
    // For "ID TECH Foo Application V2.10", app is "Foo Application V2.10", end is 3 and the stored
    // name is "Foo". An end of 0 would mean an empty name, so it is refused together with a
    // missing " Application".
    size_t end = app.find(" Application");
    if (app.empty() || end == std::string::npos || end == 0) {
        return fail("app version field present, but couldn't find app name");
    }
    // Takes the place of the value session_start_request put there. It is stored before the
    // version is looked for, so a field with a name but no version still updates the name.
    nga::set_info(h, "device_app", app.substr(0, end));
    // Searches app, not the name cut from it, because the version stands after the word
    // "Application": "Foo Application V2.10" gives "2.10".
    std::string appver = nga::after(app, " V");
    if (appver.empty()) {
        return fail("app version field present, but couldn't find app version");
    }
    nga::set_info(h, "device_appver", appver);
    if (!field_text(p, f)) {
        return fail("device model field missing");
    }
    std::string model = nga::after(f, "ID TECH ");
    if (model.empty()) {
        return fail("device model field present, but empty");
    }
    nga::set_info(h, "device_model", model);
    // Has to be consumed although its value isn't used, or the fields after it would be read one
    // position off.
    if (!QD_spectrum_pro_consume_field(p)) {
        return fail("msr header version field missing");
    }
    // The two replies share their fields up to this point and differ in the tail: the extended one
    // ends with two bootloader versions, the plain one with the serial number and a symmetry flag.
    // The serial number is therefore not checked on an extended reply.
    if (extended) {
        if (!QD_spectrum_pro_consume_field(p)) {
            return fail("application bootloader version missing");
        }
        if (!QD_spectrum_pro_consume_field(p)) {
            return fail("firmware bootloader version missing");
        }
    } else {
        if (!field_text(p, f)) {
            return fail("serial number field missing");
        }
        if (f.empty()) {
            return fail("serial number field present, but empty");
        }
        // A serial number that check_serial turns down is reported with a result code of its own,
        // so that a swapped device can be told apart from a malformed reply, which gets
        // QD_RESULT_DEVICE_ERROR.
        if (!nga::check_serial(h, f)) {
            return fail("Device swapped!", SWAPPED);
        }
        if (!QD_spectrum_pro_consume_field(p)) {
            return fail("symmetry flag field missing");
        }
    }
    // The length check above proves that the byte count agrees; this one proves that the known
    // fields account for those bytes. By now the values have been stored, so an extra field leads
    // to a logged error but doesn't undo them.
    if (!Q_parser_is_empty(p)) {
        return fail("unexpected extra fields at end of response");
    }
    return 0;
}

// Shared by the session start, session end and extended version replies. self is the id of the
// calling state in its own machine, and name appears in the error text.
int device_response(QD_t *h, uint64_t *next, uint64_t self, const char *name, bool extended) {
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(h, next, self, name, &p);
    // A result of -1 means that a reply is ready in p and now belongs to this function. Anything
    // else is a state machine result that goes straight back to the caller, without touching p.
    if (r != -1) {
        return r;
    }
    std::string err;
    int code = parse_device_response(h, p, extended, err);
    Q_parser_destroy(p);
    if (code != 0) {
        QD_idtech_log_error(h, static_cast<QD_result_t>(code), "%s failed: %s", name, err.c_str());
    }
    // A reply that can't be parsed is logged, yet the handler still returns Q_SM_NEXT, so the
    // parse result doesn't choose the next state. loadid_receive differs: it returns Q_SM_ERROR
    // for a bad reply.
    return Q_SM_NEXT;
}

// ---- session start ----

int session_start_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // These values are set before anything is sent, so they are there even if no usable reply
    // comes. The reply overwrites device_app; nothing in its parser touches the manufacturer or
    // the encryption entry.
    nga::set_info(h, "device_manuf", "ID TECH");
    nga::set_info(h, "device_app", "NGA - Low Level");
    nga::set_info(h, "device_encryption", "Ferrolatch");
    // Session end sends the same command with 14 data bytes that differ in the last two alone:
    // FFFF here, 0000 there. Both get the same kind of reply, which is why they share a parser.
    return QD_spectrum_pro_send_standard_request(h, next, "764621", "080000010203040506070200FFFF");
}

int session_response(void *arg, uint64_t *next) {
    return device_response(dev(arg), next, sppro_session_start::START_RESPONSE, "session_response", false);
}

int expdate_request(void *arg, uint64_t *next) {
    // first6_request uses the same command with other data, and both replies are checked against
    // the same 0x37, 0x44 header. The reply header can't tell which setting was acknowledged; that
    // rests on each request being followed directly by its own receive state.
    return QD_spectrum_pro_send_standard_request(dev(arg), next, "734644", "53500131");
}

int expdate_receive(void *arg, uint64_t *next) {
    return QD_spectrum_pro_receive_empty_response(dev(arg), next, 0x37, 0x44,
                                                  "config expdate display response", nullptr, 0,
                                                  sppro_session_start::EXPDATE_RECEIVE);
}

int first6_request(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request(dev(arg), next, "734644", "53490106");
}

int first6_receive(void *arg, uint64_t *next) {
    return QD_spectrum_pro_receive_empty_response(dev(arg), next, 0x37, 0x44,
                                                  "config display first 6 response", nullptr, 0,
                                                  sppro_session_start::FIRST6_RECEIVE);
}

int kernel_request(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request(dev(arg), next, "72460802", nullptr);
}

int kernel_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    static const char *const name = "receive_kernel_info";
    Q_parser_t *p = nullptr;
    // From a result of -1 onwards p is owned here. The chain below has no early return, so the
    // single Q_parser_destroy after it covers success and failure alike.
    int r = QD_spectrum_pro_take_ack(h, next, sppro_session_start::KERNEL_RECEIVE, name, &p);
    if (r != -1) {
        return r;
    }
    // Points at string literals, not into the reply, so it can still be logged after the parser is
    // gone.
    const char *err = nullptr;
    uint32_t total = 0;
    std::string f;
    if (!QD_spectrum_pro_consume_header(p, 0x27, 0x0802)) {
        err = "unexpected/malformed message header";
    } else if (!QD_nga_read_len(p, &total) || total != Q_parser_len(p)) {
        err = "missing or inconsistent length";
    } else if (!field_text(p, f)) {
        err = "device kernel field missing";
    } else if ((f = nga::after(f, " L2 V")).empty()) {
        // The assignment inside the condition is intended: f is cut down to the text after the
        // marker, and the last branch stores that shortened value. "Foo L2 V1.10" is stored as
        // "1.10". Fields after this first one are not looked at, unlike in parse_device_response.
        err = "device kernel field present, but empty";
    } else {
        nga::set_info(h, "device_kernver", f);
    }
    Q_parser_destroy(p);
    if (err != nullptr) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: %s", name, err);
    }
    return Q_SM_NEXT;
}

int extended_request(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request(dev(arg), next, "764623", nullptr);
}

int extended_receive(void *arg, uint64_t *next) {
    // Runs the common parser a second time, so the firmware, application and model entries are
    // written again from this reply.
    return device_response(dev(arg), next, sppro_session_start::EXTENDED_RECEIVE, "extended version response",
                           true);
}

int loadid_request(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request(dev(arg), next, "72460201", nullptr);
}

int loadid_receive(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // This state reads the message itself instead of going through QD_spectrum_pro_take_ack,
    // because one particular status code counts as an ordinary answer here and has to be seen by
    // the code below.
    Q_parser_t *p = QD_idtech_read_message(h);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    // Handed to the ACK/NAK check as a list of one code. It comes back in code, with Q_SM_NEXT as
    // the result, when the device reports it, and is then recorded as having no load id.
    static const uint16_t no_terminal_data[] = {0xF201};
    uint16_t code = 0;
    int r = QD_nga_handle_acknak_byte_ext(p, h, "response to loadid request", sp::data(h)->messenger,
                                          no_terminal_data, 1, nullptr, 0, &code);
    // The message read was not the final reply. It is dropped and the state names itself as the
    // next one, so that it runs again and reads the following message. The parser must be freed
    // here, since the next run gets a new one.
    if (r == Q_SM_WAIT) {
        Q_parser_destroy(p);
        *next = sppro_session_start::LOADID_RECEIVE;
        return Q_SM_NEXT;
    }
    // Reached once a final reply or refusal is in, not for the message dropped above, and before
    // the content is judged, so a malformed reply counts as handled too.
    QD_spectrum_pro_reply_handled(h);
    // The code has to be tested before the header: with 0xF201 the handler records the missing
    // load id and doesn't try to parse a body. If r is neither of these cases, it is returned
    // unchanged.
    if (r == Q_SM_NEXT && code == 0xF201) {
        nga::store_no_loadid(h);
    } else if (r == Q_SM_NEXT) {
        if (!QD_spectrum_pro_consume_header(p, 0x27, 0x0201)) {
            QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR,
                                "loadid request failed: unexpected/malformed response message header");
            r = Q_SM_ERROR;
        } else {
            // Skips the four bytes between the header and the part that store_loadid reads. Their
            // value isn't compared with anything here.
            Q_parser_consume(p, 4);
            r = nga::store_loadid(h, p) ? Q_SM_NEXT : Q_SM_ERROR;
        }
    }
    Q_parser_destroy(p);
    return r;
}

int pinpad_check(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_spectrum_pro_data_t *d = sp::data(h);
    // The paired flag counts only while a PIN pad is connected; without one the status is "not
    // connected" whatever that flag says.
    const char *status = !d->pinpad_connected ? "not connected"
                         : d->pinpad_paired   ? "connected and paired"
                                              : "connected, but not paired";
    nga::set_info(h, "pinpad_status", status);
    // Q_SM_DONE ends the session start here without a PIN pad, so the passthrough and identity
    // states that follow don't run. The status is stored first so that it is recorded in both
    // cases.
    return d->pinpad_connected ? Q_SM_NEXT : Q_SM_DONE;
}

bool stop_listening_pre(void *arg, int *, uint64_t *) {
    // Whatever an earlier run left the PIN pad doing, it stops now.
    Q_hash_multi_u64_insert_bool(sp::st(dev(arg)), SP_FKEY_LISTENING, true);
    // True lets the sub-machine run. Compare reboot_message_pre, which returns false to keep its
    // sub-machine from starting.
    return true;
}

int pinpad_fw_request(void *arg, uint64_t *) {
    // PIN pad commands go out raw and begin with 78, unlike the reader's own. They belong between
    // the PASSTHROUGH and DISABLE_PASSTHROUGH states, while the reader relays commands. The reply
    // is picked up by the receive state that follows.
    QD_spectrum_pro_send_raw(dev(arg), "784601", 3, 1000, SP_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int pinpad_model_request(void *arg, uint64_t *) {
    QD_spectrum_pro_send_raw(dev(arg), "784620", 3, 1000, SP_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int pinpad_serial_request(void *arg, uint64_t *) {
    QD_spectrum_pro_send_raw(dev(arg), "784602", 3, 1000, SP_TIMEOUT_MS);
    return Q_SM_NEXT;
}

// A PIN pad identity reply; marker: the text the value follows, or NULL
// for the whole body.  The reply is judged under ack_name (the name a NAK
// is reported with) and an unreadable body reported under name.
int pinpad_identity(QD_t *h, uint64_t *next, uint64_t self, const char *ack_name, const char *name,
                    const char *key, const char *marker) {
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(h, next, self, ack_name, &p);
    if (r != -1) {
        return r;
    }
    // What is left after the ACK check is taken as plain text; unlike the reader's replies, it has
    // no header or length check here.
    std::string text = nga::rest_text(p);
    Q_parser_destroy(p);
    if (marker != nullptr) {
        text = nga::after(text, marker);
    }
    // Covers an empty body as well as a body in which the marker leads to no value. Neither
    // changes the stored entry, and the machine still moves on, so later states, including the one
    // that disables passthrough, get their turn.
    if (text.empty()) {
        QD_idtech_log_error(h, QD_RESULT_DEVICE_ERROR, "%s failed: couldn't parse response", name);
    } else {
        nga::set_info(h, key, text);
    }
    return Q_SM_NEXT;
}

int pinpad_fw_receive(void *arg, uint64_t *next) {
    return pinpad_identity(dev(arg), next, sppro_session_start::PINPAD_FW_RECEIVE, "receive_pinpad_fwver",
                           "receive_pinpad_fwver", "pinpad_fwver", " Firmware V");
}
// The model and serial number replies are judged under names that end in a
// closing parenthesis, so a NAK reads "receive_pinpad_modelnum) failed: ...".
int pinpad_model_receive(void *arg, uint64_t *next) {
    return pinpad_identity(dev(arg), next, sppro_session_start::PINPAD_MODEL_RECEIVE,
                           "receive_pinpad_modelnum)", "receive_pinpad_modelnum", "pinpad_modelnum", nullptr);
}
int pinpad_serial_receive(void *arg, uint64_t *next) {
    return pinpad_identity(dev(arg), next, sppro_session_start::PINPAD_SERIAL_RECEIVE,
                           "receive_pinpad_serialnum)", "receive_pinpad_serialnum", "pinpad_serialnum",
                           nullptr);
}

// ---- session end ----

int session_end_request(void *arg, uint64_t *next) {
    // The same command as in session_start_request; the last two data bytes, 0000 in place of
    // FFFF, set the two apart.
    return QD_spectrum_pro_send_standard_request(dev(arg), next, "764621", "0800000102030405060702000000");
}

int session_end_response(void *arg, uint64_t *next) {
    // The end reply is parsed in full like the start reply, so it refreshes the stored device
    // details and checks the serial number again. The state id must come from sppro_session_end,
    // where RESPONSE is 2.
    return device_response(dev(arg), next, sppro_session_end::RESPONSE, "session_response", false);
}

// ---- reboot ----

int reboot_check_pinpad(void *arg, uint64_t *next) {
    // With no PIN pad the machine jumps from state 1 to state 7, past passthrough, message and PIN
    // pad reboot. Otherwise *next is left alone and the machine goes on to the state that follows.
    if (!sp::data(dev(arg))->pinpad_connected) {
        *next = sppro_reboot::READER_REBOOT_REQUEST;
    }
    return Q_SM_NEXT;
}

bool reboot_message_pre(void *arg, int *status, uint64_t *) {
    QD_t *h = dev(arg);
    // False with status untouched leaves out the message without marking an error, whereas the
    // failure below sets Q_SM_ERROR before it returns false.
    if (!sp::data(h)->pinpad_connected) {
        return false;
    }
    const char *text = QD_msg_to_string_dev(h, 66);
    // A return of 0 is treated as text that is empty or too long for the screen. The text may be
    // null, so the log call swaps in "" because a null pointer must not be passed for %s.
    if (QD_spectrum_pro_set_display_lines(h, text, false) == 0) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE,
                            "MSG_REBOOTING (\"%s\") is empty or doesn't fit on screen",
                            text != nullptr ? text : "");
        *status = Q_SM_ERROR;
        return false;
    }
    // Started just before the message sub-machine runs, so the time spent on displaying the
    // message counts towards the 2000. pinpad_reboot_request is where the timer is waited for.
    Q_event_timer_start(sp::data(h)->overall_timer, 2000);
    return true;
}

int pinpad_reboot_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Holds the reboot back until the timer from reboot_message_pre has run out, which gives the
    // user time to read the message. Nothing is sent while waiting, so running this state
    // repeatedly is harmless.
    if (QD_spectrum_pro_timer_running(sp::data(h)->overall_timer)) {
        return Q_SM_WAIT;
    }
    // Uses 750 and 3000 where the identity requests use 1000 and SP_TIMEOUT_MS;
    // reader_reboot_request passes the same three numbers.
    QD_spectrum_pro_send_raw(h, "784649", 3, 750, 3000);
    return Q_SM_NEXT;
}

int pinpad_reboot_receive(void *arg, uint64_t *next) {
    Q_parser_t *p = nullptr;
    int r = QD_spectrum_pro_take_ack(dev(arg), next, sppro_reboot::PINPAD_REBOOT_RECEIVE,
                                     "receive pinpad reboot ack", &p);
    if (r != -1) {
        return r;
    }
    // The acknowledgement is enough and its body isn't read, but the parser is owned here after -1
    // and must still be freed.
    Q_parser_destroy(p);
    return Q_SM_NEXT;
}

int reader_reboot_request(void *arg, uint64_t *next) {
    return QD_spectrum_pro_send_standard_request_ex(dev(arg), next, "76462E", nullptr, 3, 750, 3000);
}

int reader_reboot_receive(void *arg, uint64_t *next) {
    return QD_spectrum_pro_receive_empty_response(dev(arg), next, 0x67, 0x2E, "warm reset", nullptr, 0,
                                                  sppro_reboot::READER_REBOOT_RECEIVE);
}

} // namespace

extern "C" {

// The states run from the reader's own identity to its status, and then to the PIN pad behind it.
// When adding a state, give it an id in the list at the top and register it here next to its
// request or receive partner.
Q_state_machine_t *QD_spectrum_pro_flow_start_session(void) {
    Q_state_machine_t *m =
        machine("session_start", sppro_session_start::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 10);
    add(m, sppro_session_start::START_REQUEST, "Requesting session start", session_start_request);
    add(m, sppro_session_start::START_RESPONSE, "Receiving session start response", session_response);
    add(m, sppro_session_start::EXPDATE_REQUEST, "Requesting that expdate be unmasked", expdate_request);
    add(m, sppro_session_start::EXPDATE_RECEIVE, "Receiving ack for expdate display", expdate_receive);
    add(m, sppro_session_start::FIRST6_REQUEST, "Requesting that first 6 PAN digits be unmasked",
        first6_request);
    add(m, sppro_session_start::FIRST6_RECEIVE, "Receiving ack for first 6 PAN digits display",
        first6_receive);
    add(m, sppro_session_start::KERNEL_REQUEST, "Requesting EMV kernel information", kernel_request);
    add(m, sppro_session_start::KERNEL_RECEIVE, "Receiving EMV kernel information", kernel_receive);
    add(m, sppro_session_start::EXTENDED_REQUEST, "Requesting extended version info", extended_request);
    add(m, sppro_session_start::EXTENDED_RECEIVE, "Receiving extended version info", extended_receive);
    add(m, sppro_session_start::LOADID_REQUEST, "Requesting loadid from device", loadid_request);
    add(m, sppro_session_start::LOADID_RECEIVE, "Receiving loadid from device", loadid_receive);
    add_sub(m, sppro_session_start::READER_STATUS, "Getting card reader/peripheral status",
            QD_spectrum_pro_flow_reader_status());
    add(m, sppro_session_start::PINPAD_CHECK, "Checking whether or not pinpad is connected", pinpad_check);
    // Registers two states in one call, the passthrough step and its cleanup, which is why it
    // needs both ids and the name function. The PIN pad states below depend on it.
    QD_spectrum_pro_add_passthrough_subm(m, sppro_session_start::PASSTHROUGH,
                                         sppro_session_start::PASSTHROUGH_CLEANUP, sppro_session_start::name);
    // The stop must come before the identity requests, and the pre-hook marks the PIN pad as
    // listening even though this run hasn't started any input.
    add_sub(m, sppro_session_start::STOP_INPUT, "Stopping any open request for user input",
            QD_spectrum_pro_flow_stop_listening_in_passthrough(), stop_listening_pre);
    add(m, sppro_session_start::PINPAD_FW_REQUEST, "Requesting pinpad firmware version", pinpad_fw_request);
    add(m, sppro_session_start::PINPAD_FW_RECEIVE, "Receiving pinpad firmware version", pinpad_fw_receive);
    add(m, sppro_session_start::PINPAD_MODEL_REQUEST, "Requesting pinpad model number", pinpad_model_request);
    add(m, sppro_session_start::PINPAD_MODEL_RECEIVE, "Receiving pinpad model number", pinpad_model_receive);
    add(m, sppro_session_start::PINPAD_SERIAL_REQUEST, "Requesting pinpad serial number",
        pinpad_serial_request);
    add(m, sppro_session_start::PINPAD_SERIAL_RECEIVE, "Receiving pinpad serial number",
        pinpad_serial_receive);
    add_sub(m, sppro_session_start::DISABLE_PASSTHROUGH, "Disabling L100 passthrough",
            QD_spectrum_pro_flow_disable_passthrough());
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_end_session(void) {
    Q_state_machine_t *m =
        machine("session_end", sppro_session_end::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 11);
    add(m, sppro_session_end::REQUEST, "Requesting session end", session_end_request);
    add(m, sppro_session_end::RESPONSE, "Receiving session end response", session_end_response);
    return m;
}

// Shares the sppro_open ids with the reboot variant below, and both register two of the three.
// This one embeds the whole session start, which reads the reader status in a state of its own, so
// READER_STATUS isn't registered here.
Q_state_machine_t *QD_spectrum_pro_flow_open(void) {
    Q_state_machine_t *m = machine("Device open", sppro_open::name, Q_SM_FLAG_FLOW, 12);
    add_sub(m, sppro_open::DISABLE_PASSTHROUGH, "Disable command passthrough",
            QD_spectrum_pro_flow_disable_passthrough());
    add_sub(m, sppro_open::START_SESSION, "Starting session", QD_spectrum_pro_flow_start_session());
    return m;
}

// Embeds the status query directly and doesn't start a session.
Q_state_machine_t *QD_spectrum_pro_flow_open_reboot(void) {
    Q_state_machine_t *m = machine("Device open - reboot", sppro_open::name, Q_SM_FLAG_FLOW, 13);
    add_sub(m, sppro_open::DISABLE_PASSTHROUGH, "Disable command passthrough",
            QD_spectrum_pro_flow_disable_passthrough());
    add_sub(m, sppro_open::READER_STATUS, "Getting card reader/peripheral status",
            QD_spectrum_pro_flow_reader_status());
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_reboot(void) {
    Q_state_machine_t *m = machine("reboot", sppro_reboot::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 14);
    add(m, sppro_reboot::CHECK_PINPAD, "Checking pinpad connected status", reboot_check_pinpad);
    // A one-state machine that turns passthrough off again. It is handed to the ENABLE_PASSTHROUGH
    // step as its cleanup, separately from the ordinary DISABLE_PASSTHROUGH state further down.
    Q_state_machine_t *cm = machine("cleanup", sppro_reboot_cleanup::name, Q_SM_FLAG_FLOW, 15);
    add_cleanup_sub(cm, sppro_reboot_cleanup::DISABLE_PASSTHROUGH, "Cleanup passthrough",
                    QD_spectrum_pro_flow_disable_passthrough());
    add_sub(m, sppro_reboot::ENABLE_PASSTHROUGH, "Enabling pinpad command passthrough",
            QD_spectrum_pro_flow_enable_passthrough(), nullptr, nullptr, cm);
    // This function's own handle on cm ends here, after add_sub has been given it, so cm must not
    // be used below this line.
    Q_state_machine_destroy(cm);
    add_sub(m, sppro_reboot::DISPLAY_MESSAGE, "Displaying reboot message",
            QD_spectrum_pro_flow_message_display_in_passthrough(), reboot_message_pre);
    add(m, sppro_reboot::PINPAD_REBOOT_REQUEST, "Requesting pinpad reboot", pinpad_reboot_request);
    add(m, sppro_reboot::PINPAD_REBOOT_RECEIVE, "Receiving pinpad reboot ack", pinpad_reboot_receive);
    // Passthrough is switched off before the reader reboot is requested, because that request is
    // addressed to the reader itself and not to the PIN pad. Without a PIN pad this state is
    // jumped over together with the one that enables passthrough.
    add_sub(m, sppro_reboot::DISABLE_PASSTHROUGH, "Disabling pinpad command passthrough",
            QD_spectrum_pro_flow_disable_passthrough());
    add(m, sppro_reboot::READER_REBOOT_REQUEST, "Requesting reader reboot", reader_reboot_request);
    add(m, sppro_reboot::READER_REBOOT_RECEIVE, "Receiving reader reboot ack", reader_reboot_receive);
    return m;
}

} // extern "C"
