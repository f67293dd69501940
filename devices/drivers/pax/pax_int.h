// The PAX driver's own record, the keys of its per-operation state, its
// frame layer, its message functions and its flows.  Internal to the library.
#ifndef KESTRIX_PAX_INT_H
#define KESTRIX_PAX_INT_H

#include "qd_handle.h"

#include <corlane/buf.h>
#include <corlane/event.h>
#include <corlane/io.h>
#include <corlane/list.h>
#include <corlane/parser.h>
#include <corlane/sm.h>

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

// Where the link trace is in the message of one direction, so that its
// secret fields are masked even when an answer is read in pieces
// (pax_trace.cpp).  Zeroed at the start of each message: by the trace for
// every request written, by the frame layer for every answer it hands up.
struct QD_pax_trace_scan_t {
    uint8_t field; // FS-separated field of the message (capped)
    bool hide;     // the data fields of this message are masked
    char cmd[4];   // the message's command, as far as read
    uint8_t cmd_len;
};

// One per handle, zeroed at creation, freed by the destroy slot.
struct QD_pax_t {
    // Sends the pending pole-display text (made by the connected slot).
    Q_event_timer_t *pole_timer;
    // The terminal's screen, from the identify answer.
    uint64_t display_lines;
    uint64_t display_width;
    // The trace's place in each direction's frames (reads, writes); only
    // the I/O thread uses them.
    QD_pax_trace_scan_t trace_scan[2];
};

// Keys of the per-operation state (the handle's driver_state).  Keys 1 to 5
// describe the transaction and outlive the operations that continue it;
// the others belong to one operation.
enum QD_pax_key : uint64_t {
    PAX_TRANTYPE = 1,      // unsigned
    PAX_ICC = 2,           // text: chip data of the card read
    PAX_CLESS = 3,         // bool: the card was read contactless
    PAX_QUICK_REMOVE = 5,  // bool
    PAX_AMOUNT = 6,        // unsigned: cents
    PAX_INTERFACES = 7,    // unsigned: 1 MSR, 2 contact, 4 contactless
    PAX_HOST_ICC = 8,      // text: host chip data for completion
    PAX_HOST_OFFLINE = 9,  // bool
    PAX_PIN_ACCOUNT = 10,  // text
    PAX_PIN_TYPE = 11,     // unsigned
    PAX_TEXT = 12,         // text: display text, title, pole text
    PAX_LONG_TEXT = 13,    // text: long message, print data
    PAX_SIG_OFFSET = 14,   // unsigned
    PAX_SIG_TOTAL = 15,    // unsigned
    PAX_SIG_DATA = 16,     // bytes
    PAX_INPUT_TYPE = 17,   // unsigned
    PAX_CARD_CLASS = 18,   // unsigned
    PAX_CARD_CLASSES = 19, // list
    PAX_AMOUNTS = 20,      // list of 64-bit amounts
    PAX_SELECT_TYPE = 21,  // unsigned
    PAX_ALLOW_OTHER = 22,  // bool
    PAX_KEYED = 24,        // bool
    PAX_KEYED_VERIFY = 25, // unsigned
    PAX_LOAD_ZIP = 26,     // zip writer
    PAX_LOAD_PARSER = 27,  // parser
    PAX_LOAD_OFFSET = 28,  // unsigned
    PAX_SEE_PHONE = 30,    // bool: the terminal asked the customer to see the phone
    // bool: the clean-up of this operation sent its cancel.  A key of its
    // own: under the amount's key a stored amount read as "sent" and a
    // cancelled payment never stopped the terminal's card read.
    PAX_CANCEL_SENT = 31,
};

// Request time-outs of the op timer (ms).
#define PAX_TIMEOUT_DEFAULT 5000
#define PAX_RESEND_MS 3000
#define PAX_MAX_RESENDS 5
// The most bytes one frame of the terminal may take; a frame still open past
// it fails the link (its longest answers take a few kilobytes).
#define PAX_MAX_FRAME 65536

#define PAX_FS 0x1c
#define PAX_US 0x1f
#define PAX_VERSION "1.44"

extern "C" {

// ---- frame layer (pax_layer) ----
// Adds the layer "PAX" on top of the connection; network: an IP or TLS
// connection, which the terminal closes after each answer.  NULL when it
// could not be added.
Q_io_layer_t *QD_pax_io_layer(Q_io_t *io, QD_t *h, bool network);
// True while the layer holds a request the terminal has not answered.
bool QD_pax_layer_waiting_for_response(Q_io_t *io);

// ---- messages (pax_messages) ----
// Queues "cmd FS 1.44 [FS data]" (nothing without handle or command).
void QD_dev_pax_add_message(QD_t *h, const char *cmd, const void *data, size_t len);
// The same with the data of buf, which it frees.
void QD_dev_pax_add_message_buf(QD_t *h, const char *cmd, Q_buf_t *buf);
// Takes everything read as one answer: its command into cmd, the parser
// positioned at the response code; NULL when nothing was read.
Q_parser_t *QD_dev_pax_get_message(QD_t *h, char *cmd, size_t size);
// The next answer of command cmd (case ignored); others are dropped with a
// log line.  NULL when none is there yet.
Q_parser_t *QD_dev_pax_get_response(QD_t *h, const char *cmd);
// Reads the response code and message: true for code 0 with p at the
// first field of the command; else the result code and "error" are set.
bool QD_dev_pax_process_generic_response(QD_t *h, Q_parser_t *p, const char *request);
void QD_dev_pax_set_result(QD_t *h, QD_result_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Queues a request and starts the op timer for its answer.
void QD_dev_pax_send(QD_t *h, const char *cmd, const void *data, size_t len, uint64_t timeout_ms);

// ---- I/O trace (pax_trace) ----
// The link trace of the pax type: the data fields of the messages that
// carry card data, PIN blocks or an entered code are masked (FS and US
// kept) before the framework's dump.
void QD_dev_pax_trace(QD_t *h, int type, const uint8_t *data, size_t len);
// Masks in place, with '*', what the trace must not show of the bytes of
// one direction: requests are "cmd FS version FS data", the answers handed
// up (reads) "cmd FS code FS message FS data".
void QD_dev_pax_trace_mask(QD_pax_trace_scan_t *scan, bool reads, uint8_t *data, size_t len);

// ---- signature (pax_sigcap) ----
typedef struct QD_pax_sigcap QD_pax_sigcap_t;
// The signature text as segments over its signing area; NULL for a text
// shorter than 10 characters, without its "~", or whose strokes have no
// width or no height (a dot, a straight line).
QD_pax_sigcap_t *QD_pax_sigcap_create(const char *text);
void QD_pax_sigcap_destroy(QD_pax_sigcap_t *sig);
// The segments, for QD_pax_sig_seg_cb (which takes them one by one).
QD_sig_segments_t *QD_pax_sigcap_segments(QD_pax_sigcap_t *sig);
// Height / width, and the pen as a share of the width.
double QD_pax_sigcap_aspect(const QD_pax_sigcap_t *sig);
double QD_pax_sigcap_stroke(const QD_pax_sigcap_t *sig);
// The signature flow (pax_flow_sig).
Q_state_machine_t *QD_dev_pax_flow_signature(void);
QD_result_t QD_dev_pax_signature(QD_t *h);

// ---- payment (pax_flow_complete) ----
// Transaction types the terminal completes without the chip's second step.
bool QD_pax_is_partial_emv(int trantype);
// Appends the EMV tags the card read and the online step ask the kernel
// for, as one text (paxd::TAG_LIST); false without a buffer.
bool QD_pax_add_tag_list(Q_buf_t *buf);
Q_state_machine_t *QD_dev_pax_flow_payment_complete(void);
QD_result_t QD_dev_pax_payment_complete(QD_t *h, const char *icc, bool offline);

// ---- card read and online step (pax_flow_payment) ----
// The card read (keys 1, 5, 6, 7, 24, 25), the online step of a chip card
// (keys 1, 2, 3, 6) and the payment begin that runs both.
Q_state_machine_t *QD_dev_pax_flow_payment_start(void);
Q_state_machine_t *QD_dev_pax_flow_payment_continue(void);
Q_state_machine_t *QD_dev_pax_flow_payment_begin(void);
// Reads a card read answer ("A51") from its first field after the response
// code and message into the result and keys 2, 3 and 10; answers the
// state's status, with *next the state that follows (6 PIN, 7 done).  A
// failure of the response code (h->result) is kept and ends it in error.
int QD_dev_pax_parse_card_read(QD_t *h, Q_parser_t *p, uint64_t *next);
// The same for the online step's answer ("A41"): done or error.
int QD_dev_pax_parse_continue(QD_t *h, Q_parser_t *p);
QD_result_t QD_dev_pax_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces);
QD_result_t QD_dev_pax_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                     uint32_t interfaces, int64_t timeout_ms);
QD_result_t QD_dev_pax_payment_continue(QD_t *h, uint64_t amount, bool is_debit);
QD_result_t QD_dev_pax_nonfinancial_swipe(QD_t *h);
QD_result_t QD_dev_pax_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify);

// ---- EMV load and load id (pax_flow_load) ----
// The load id as the terminal variable keeps it: pieces of at most 32
// characters, five of them joined by US (NULL for an empty id); and read
// back, the pieces joined.  Free with Q_free.
char *QD_pax_format_loadid_for_save(const char *text);
char *QD_pax_format_loadid_from_read(const char *text);
// The load shows key 12 while it builds the three documents from the
// handle's load data, sends the package and stores the load id.
Q_state_machine_t *QD_dev_pax_flow_load(void);
Q_state_machine_t *QD_dev_pax_flow_set_loadid(void);
Q_state_machine_t *QD_dev_pax_flow_get_loadid(void);
QD_result_t QD_dev_pax_load(QD_t *h, bool full);
QD_result_t QD_dev_pax_get_loadid(QD_t *h);

// ---- prompts (pax_flow_prompt) ----
// Input by type (key 17); the amount selection (keys 20 amounts, 21 type,
// 22 other allowed), answered in cents ("amount") or as a percentage.
Q_state_machine_t *QD_dev_pax_flow_input(void);
Q_state_machine_t *QD_dev_pax_flow_select_amount(void);
// Card class (key 18 the classes), confirm (keys 12 title, 13 text), print
// (key 13), remove card.
Q_state_machine_t *QD_dev_pax_flow_cardclass(void);
Q_state_machine_t *QD_dev_pax_flow_confirm(void);
Q_state_machine_t *QD_dev_pax_flow_print(void);
Q_state_machine_t *QD_dev_pax_flow_remove_card(void);
// Display string (key 12), by the screen's size; reboot ("REBOOTING" shown
// first).
Q_state_machine_t *QD_dev_pax_flow_display_string(void);
Q_state_machine_t *QD_dev_pax_flow_reboot(void);
QD_result_t QD_dev_pax_reboot(QD_t *h);
QD_result_t QD_dev_pax_cardclass(QD_t *h, uint32_t classes);
QD_result_t QD_dev_pax_confirm(QD_t *h, const char *text, const char *long_text, int trantype,
                               uint64_t amount);
QD_result_t QD_dev_pax_print(QD_t *h, const uint8_t *data, size_t len);
QD_result_t QD_dev_pax_remove_card(QD_t *h);
QD_result_t QD_dev_pax_input(QD_t *h, int input_type);
QD_result_t QD_dev_pax_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                     const Q_list_u64_t *amounts, bool allow_other);

// ---- state (pax) ----
QD_pax_t *QD_dev_pax_data(QD_t *h);
// all: also keys 1 to 5 (the transaction's own).
void QD_dev_pax_clear_state(QD_t *h, bool all);

// ---- flows (pax_flows) ----
typedef Q_state_machine_t *(*QD_pax_flow_builder)(void);
// The machine "Pax" that runs the flow of builder, with the cancel clean-up
// armed before it.
Q_state_machine_t *QD_dev_pax_flow_sm(QD_pax_flow_builder builder);
Q_state_machine_t *QD_dev_pax_flow_open(void);
Q_state_machine_t *QD_dev_pax_flow_reset(void);
Q_state_machine_t *QD_dev_pax_flow_clear_screen(void);
Q_state_machine_t *QD_dev_pax_flow_cancel(void);
// PIN entry (pax_flow_pin): the type under key 11 picks encrypted (key 10
// the account) or unencrypted.
Q_state_machine_t *QD_dev_pax_flow_pin(void);
Q_state_machine_t *QD_dev_pax_flow_pin_enc(void);
Q_state_machine_t *QD_dev_pax_flow_pin_unenc(void);
Q_state_machine_t *QD_dev_pax_cleanup_cancel(void);
void QD_dev_pax_update_pole_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
// The level-of-approval table of the kernel "v652".
const char *QD_dev_pax_loa_table(void);

// ---- slots (pax) ----
uint32_t QD_dev_pax_caps(QD_t *h);
QD_result_t QD_dev_pax_connected(QD_t *h, Q_event_t *loop);
QD_result_t QD_dev_pax_open(QD_t *h);
QD_result_t QD_dev_pax_close(QD_t *h);
QD_result_t QD_dev_pax_reset_state(QD_t *h);
void QD_dev_pax_destroy(QD_t *h);
QD_result_t QD_dev_pax_info(QD_t *h);
QD_result_t QD_dev_pax_loas(QD_t *h);
QD_result_t QD_dev_pax_update_pole(QD_t *h, const char *text);
QD_result_t QD_dev_pax_setup_io(QD_t *h, Q_io_t *io);
QD_result_t QD_dev_pax_display_string(QD_t *h, const char *text);
QD_result_t QD_dev_pax_pin(QD_t *h, const char *account, int pin_type);
void QD_dev_pax_op_done(QD_t *h, int reason);

// The terminal SDK is not part of this platform: nothing to set up.
bool QD_init_jni_pax_sdk(void);
}

// ---- helpers of the flows ----
namespace paxd {
// The handle a state callback is given.
using qd::kit::dev;
// The per-operation state.
inline Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}
// A new machine without states, given or not the name function of its
// Q_SM_STATES list (the driver's machines have no flags).
using qd::kit::machine;
// Sets a field of the operation's result.
inline void put_result(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value.c_str());
}
// Overwrites a secret before emptying it.
inline void wipe(std::string &s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}
// The next field of an answer, up to FS or the end; *found (may be NULL)
// false when nothing was left (pax_messages).
std::string take_field(Q_parser_t *p, bool *found);
// The flows below are in pax_flows.
// A flow of two states: "Sending request" and "Processing response".
Q_state_machine_t *request_flow(const char *name, Q_state_machine_cb send, Q_state_machine_cb process);
// An unsigned key of the operation state, 0 when absent.
uint64_t get_uint(QD_t *h, uint64_t key);
// A bool key of the operation state, false when absent.
bool get_bool(QD_t *h, uint64_t key);
// Each field followed by FS, as the requests lay out their data.
std::string fields(std::initializer_list<std::string> list);
// The EMV tags the card read and the online step ask the kernel for
// (pax_flow_payment).
extern const char *const TAG_LIST;
// The data of an "A04" that writes a terminal variable (pax_flow_load).
std::string variable_write(const char *name, const std::string &value);
} // namespace paxd

#endif
