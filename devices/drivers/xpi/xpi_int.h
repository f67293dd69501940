// The XPI driver's own record, the keys of its per-operation state, its
// model table, the io layer that frames and acknowledges every message, and
// the message layer its flows share (payloads, reply matching, the reply
// code tables, display and amount encoders).  Internal to the library.
#ifndef KESTRIX_XPI_INT_H
#define KESTRIX_XPI_INT_H

#include "qd_handle.h"

#include <corlane/buf.h>
#include <corlane/io.h>
#include <corlane/parser.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One per handle, zeroed at creation, freed by the destroy slot.
struct QD_xpi_t {
    int32_t model;   // QD_xpi_model_from_str; 0 until the terminal is identified
    int32_t version; // application version times 100 (19.08 is 1908)
    uint32_t reserved;
    int32_t enc_type; // XPI_ENC_*
    // The cancel clean-up sent its "S00" during this operation: it is sent
    // once, however often the clean-up is entered.
    bool cancel_sent;
};

enum : int32_t { XPI_ENC_UNKNOWN = 0, XPI_ENC_NONE = 1, XPI_ENC_TRA = 2 };

// Keys of the per-operation state (the handle's driver_state).
enum QD_xpi_key : uint64_t {
    XPI_CLESS = 1,         // bool: the card was read contactless
    XPI_CARD_ICC = 2,      // string: the card's ICC data
    XPI_ICC = 3,           // string: ICC data (hex TLV) for payment complete
    XPI_OFFLINE = 4,       // bool: complete offline
    XPI_TRANTYPE = 5,      // unsigned
    XPI_PIN_ACCOUNT = 6,   // string
    XPI_PIN_TYPE = 7,      // unsigned
    XPI_KEYED_FLAGS = 8,   // unsigned
    XPI_AMOUNT = 9,        // unsigned 64-bit, cents
    XPI_INTERFACES = 10,   // unsigned
    XPI_CARD_WAIT_MS = 11, // unsigned 64-bit
    XPI_IS_DEBIT = 12,     // bool
    XPI_DATETIME = 15,     // signed 64-bit, seconds
    XPI_INI_TEXT = 16,
    XPI_INI_READER = 17,
    XPI_INI_SENT = 18,
    XPI_INI_NAME = 19,
    XPI_LIST_ITEMS = 20,  // dictionary: label to value
    XPI_RESULT_KEY = 21,  // string
    XPI_SELECT_TYPE = 22, // unsigned
    XPI_AMOUNT_LIST = 23, // list of unsigned 64-bit
    XPI_ALLOW_OTHER = 24, // bool
    XPI_TEXT = 25,        // string: text to show, title or prompt
    XPI_KEPT = 26,        // kept from one operation to the next (holds nothing yet)
    XPI_SIG_BYTES = 27,
    XPI_SIG_IMAGE = 28,
};

// Terminal models.
enum : int32_t {
    XPI_MODEL_M400 = 1,
    XPI_MODEL_E285 = 2,
    XPI_MODEL_E280S = 3,
    XPI_MODEL_V200C = 4,
    XPI_MODEL_P400 = 5,
    XPI_MODEL_P200 = 6,
    XPI_MODEL_V400M = 7,
    XPI_MODEL_V400C = 8,
};

#define XPI_STX 0x02
#define XPI_ETX 0x03
#define XPI_EOT 0x04
#define XPI_ACK 0x06
#define XPI_NAK 0x15
#define XPI_FS 0x1c

// Op timer of a plain request, of the identification requests, of the
// status request after a reboot (ms).
#define XPI_TIMEOUT_DEFAULT 5000
#define XPI_TIMEOUT_INFO 3000
#define XPI_TIMEOUT_STATUS 1000

// The io layer: a frame unanswered this long is sent again, at most this
// many times.
#define XPI_RESEND_MS 3000
#define XPI_MAX_RESENDS 5

// What the reply readers answer: no matching reply yet, success, failure
// (result and "error" set).  The values of the machines' wait and error.
enum { XPI_REPLY_OK = 1, XPI_REPLY_FAILED = 4, XPI_REPLY_WAIT = 5 };

extern "C" {

// ---- tables (xpi.cpp) ----
// The model id of a model text, case ignored; 0 for a model not supported.
int32_t QD_xpi_model_from_str(const char *text);
// An application version text read as a decimal number, times 100 and
// rounded; -1 when it is not a number.
int32_t QD_xpi_version_from_str(const char *text);
// Whether the driver runs that application version: 19.00 to 20.00.
bool QD_dev_xpi_version_is_supported(const char *text);
QD_xpi_t *QD_dev_xpi_data(QD_t *h);

// ---- per-operation state ----
// A full clear also drops what a payment carries from start to complete.
void QD_dev_xpi_clear_state(QD_t *h, bool full);
// Sets the operation's result; a non-empty format also becomes "error" and
// a log line.
void QD_dev_xpi_set_result(QD_t *h, QD_result_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- io layer (xpi_io.cpp) ----
bool QD_xpi_io_layer(Q_io_t *io, QD_t *h);
// A data frame of the layer on io still waits for the terminal's answer.
bool QD_xpi_layer_waiting_for_response(Q_io_t *io);

// ---- message layer (xpi_messaging.cpp) ----
// Queues command, then (with_length) the data length as two bytes, big
// endian, then the data.
void QD_dev_xpi_add_message(QD_t *h, const char *command, const void *data, size_t len, bool with_length);
void QD_dev_xpi_add_message_str(QD_t *h, const char *command, const char *text, bool with_length);
// Sends the buffer's contents and destroys the buffer.
void QD_dev_xpi_add_message_buf(QD_t *h, const char *command, Q_buf_t *buf, bool with_length);
bool QD_dev_xpi_get_ack(QD_t *h);
// The reply to expected (any reply when NULL), read from just after the
// command; NULL while none came.  A reply to another command is dropped.
Q_parser_t *QD_dev_xpi_get_response(QD_t *h, const char *expected);
// Any reply, read from just after its command when it carries one (its
// first byte a letter), else from its first byte.
Q_parser_t *QD_dev_xpi_get_response_any(QD_t *h);
// The two-digit code at the reply's position (consumed), -1 when it cannot
// be read.
long long QD_dev_xpi_reply_code(Q_parser_t *reply);
// The reply readers: XPI_REPLY_WAIT, _OK or _FAILED.
int QD_dev_xpi_response_file(QD_t *h, const char *expected);
int QD_dev_xpi_response_upload(QD_t *h, const char *expected);
// On success *reply (when not NULL) is the reply, read from after its code.
int QD_dev_xpi_response_msr_keyed(QD_t *h, const char *expected, Q_parser_t **reply);
// On success *reply (when not NULL) is the reply after its code and *code
// the code (0, or 21 for a chip card read as a stripe).
int QD_dev_xpi_response_emv(QD_t *h, const char *expected, Q_parser_t **reply, long long *code);

// ---- encoders ----
// The text in lines of width, each line followed by FS (always lines of
// them); hard_wrap cuts at width, else at the last space.
void QD_dev_xpi_append_display_message(Q_buf_t *b, const char *text, size_t lines, size_t width,
                                       bool hard_wrap);
// A length byte, then the amount big endian in as many bytes as it needs.
void QD_dev_xpi_append_amount(Q_buf_t *b, uint64_t amount);
// The hex text as bytes (an odd first digit alone), then fill up to width.
void QD_dev_xpi_append_hexstr_as_bin(Q_buf_t *b, const char *hex, uint8_t fill, size_t width);

// ---- slots (xpi.cpp) ----
uint32_t QD_dev_xpi_caps(QD_t *h);
QD_result_t QD_dev_xpi_open(QD_t *h);
QD_result_t QD_dev_xpi_open_reboot(QD_t *h);
QD_result_t QD_dev_xpi_close(QD_t *h);
void QD_dev_xpi_destroy(QD_t *h);
QD_result_t QD_dev_xpi_payment_start_cancel(QD_t *h);
QD_result_t QD_dev_xpi_display_string(QD_t *h, const char *text);
QD_result_t QD_dev_xpi_info(QD_t *h);
QD_result_t QD_dev_xpi_loas(QD_t *h);
QD_result_t QD_dev_xpi_setup_io(QD_t *h, Q_io_t *io);
void QD_dev_xpi_op_done(QD_t *h, int reason);
// The link trace: messages that may carry card data show their size only.
void QD_dev_xpi_trace(QD_t *h, int type, const uint8_t *data, size_t len);

// ---- flows (xpi_flows.cpp); each answers a new machine ----
// The operation wrapper: the flow runs under the cancel clean-up.
Q_state_machine_t *QD_dev_xpi_flow_sm(Q_state_machine_t *flow);
Q_state_machine_t *QD_dev_xpi_flow_open(void);
Q_state_machine_t *QD_dev_xpi_flow_open_reboot(void);
Q_state_machine_t *QD_dev_xpi_flow_reset(void);
Q_state_machine_t *QD_dev_xpi_flow_device_info(void);

// ---- prompts and device flows (xpi_prompts.cpp) ----
// Money typed on the terminal ("12", "12.5") in cents; false when it does
// not read as an amount.
bool QD_dev_xpi_money_to_cents(const char *text, uint64_t *cents);
Q_state_machine_t *QD_dev_xpi_flow_display_string(void);
Q_state_machine_t *QD_dev_xpi_flow_confirm(void);
Q_state_machine_t *QD_dev_xpi_flow_input(void);
Q_state_machine_t *QD_dev_xpi_flow_select_list(void);
Q_state_machine_t *QD_dev_xpi_flow_select_amount(void);
Q_state_machine_t *QD_dev_xpi_flow_signature(void);
Q_state_machine_t *QD_dev_xpi_flow_reboot(void);
Q_state_machine_t *QD_dev_xpi_flow_remove_card(void);
Q_state_machine_t *QD_dev_xpi_flow_set_datetime(void);
Q_state_machine_t *QD_dev_xpi_flow_clear_screen(void);
QD_result_t QD_dev_xpi_confirm(QD_t *h, const char *text, const char *long_text, int trantype,
                               uint64_t amount);
QD_result_t QD_dev_xpi_input(QD_t *h, int input_type);
QD_result_t QD_dev_xpi_cardclass(QD_t *h, uint32_t classes);
QD_result_t QD_dev_xpi_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                     const Q_list_u64_t *amounts, bool allow_other);
QD_result_t QD_dev_xpi_signature(QD_t *h);
QD_result_t QD_dev_xpi_reboot(QD_t *h);
QD_result_t QD_dev_xpi_remove_card(QD_t *h);
QD_result_t QD_dev_xpi_set_datetime(QD_t *h, int64_t seconds);

// ---- card entry, EMV and PIN (xpi_card.cpp) ----
// The decision byte the card gets for the host's authorisation response
// code (tag 8A as hex): 0 approve, 3 could not go online, 1 decline.
int QD_dev_xpi_host_decision(const char *auth_code_hex);
QD_result_t QD_dev_xpi_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces);
QD_result_t QD_dev_xpi_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                     uint32_t interfaces, int64_t timeout_ms);
QD_result_t QD_dev_xpi_nonfinancial_swipe(QD_t *h);
QD_result_t QD_dev_xpi_payment_continue(QD_t *h, uint64_t amount, bool is_debit);
QD_result_t QD_dev_xpi_payment_complete(QD_t *h, const char *icc, bool offline);
QD_result_t QD_dev_xpi_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify);
QD_result_t QD_dev_xpi_pin(QD_t *h, const char *account, int pin_type);

// ---- parameter load and load id (xpi_load.cpp) ----
Q_state_machine_t *QD_dev_xpi_flow_load(void);
Q_state_machine_t *QD_dev_xpi_flow_upload_ini(void);
Q_state_machine_t *QD_dev_xpi_flow_set_loadid(void);
Q_state_machine_t *QD_dev_xpi_flow_get_loadid(void);
QD_result_t QD_dev_xpi_load(QD_t *h, bool full);
QD_result_t QD_dev_xpi_get_loadid(QD_t *h);
}

// The CA public key file of one card interface (1 contact, 2 contactless),
// CR LF lines: every key of each RID that has an AID on that interface,
// listed under "CAPUBLICKEYS" and given its own sections.  Empty when no
// key goes there.
std::string QD_dev_xpi_capk_ini(const QD_load_t *l, uint32_t interfaces);

// One row of a reply-code table: what a code ends its operation with
// (QD_RESULT_SUCCESS: the reply is good).  The last row of a table, with
// code XPI_ANY_CODE, answers every code not listed; its text may hold
// "%lld".  Code -1 is a reply whose code cannot be read.
constexpr long long XPI_ANY_CODE = -2;
struct QD_xpi_code_row_t {
    long long code;
    QD_result_t result;
    const char *error;
};
// The row of code among rows[0, n): the last row when none lists it.
const QD_xpi_code_row_t &QD_xpi_code_row(const QD_xpi_code_row_t *rows, size_t n, long long code);
// Sets the operation's result from the row of code; true when that row is
// a success.
bool QD_dev_xpi_apply_code(QD_t *h, const QD_xpi_code_row_t *rows, size_t n, long long code);
template <size_t N>
const QD_xpi_code_row_t &QD_xpi_code_row(const QD_xpi_code_row_t (&rows)[N], long long code) {
    return QD_xpi_code_row(rows, N, code);
}
template <size_t N> bool QD_dev_xpi_apply_code(QD_t *h, const QD_xpi_code_row_t (&rows)[N], long long code) {
    return QD_dev_xpi_apply_code(h, rows, N, code);
}

#endif
