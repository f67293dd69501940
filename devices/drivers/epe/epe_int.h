// The EPE driver's own record, the keys of its per-operation state, the
// flows its slots start, and the HTTP backend its flows share.  Internal to
// the library.
#ifndef KESTRIX_EPE_INT_H
#define KESTRIX_EPE_INT_H

#include "qd_handle.h"

#include <corlane/event.h>
#include <corlane/io.h>
#include <corlane/parser.h>

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Models and builds the open flow reads from the terminal.
enum : int { EPE_MODEL_UNKNOWN = 0, EPE_MODEL_LUXE6000 = 1, EPE_MODEL_LUXE8000 = 2 };
enum : int { EPE_BUILD_DEV = 1, EPE_BUILD_PROD = 2 };

// Applications found on the terminal.
enum : uint32_t { EPE_APP_DESKTOP = 1, EPE_APP_PAYMENT = 2, EPE_APP_PINPAD = 4, EPE_APP_STOCK = 8 };

// One per handle, zeroed at creation, freed by the destroy slot.
struct QD_epe_data_t {
    int model;
    int build;
    bool info_read;
    uint64_t platform_major, platform_minor, platform_patch;
    uint64_t app_major, app_minor, app_patch;
    // Screens and files live under "pinpad/" (platform 2.8 and later).
    bool custom_app;
    uint32_t apps;
    // Request headers, case-insensitive, built by setup_io.
    Q_hash_dict_t *headers;
    Q_event_timer_t *overall_timer;
    // A request went out and its reply has not been read yet.
    bool response_awaited;
    // When the wait for that reply runs out (monotonic ms; 0: it has no
    // time-out); once it has, the reply is given up before the next send.
    int64_t awaited_until_ms;
    bool key_slot4_loaded;
    bool key_slot1_loaded;
    Q_event_timer_t *pole_timer;
    Q_event_timer_t *pole_show_timer;
    // Wakes a send that waits for an earlier reply when that reply's own
    // wait runs out, so a reply no state reads (a pole update's) is given
    // up then rather than when the waiting operation's timer ends it.
    Q_event_timer_t *reply_timer;
};

// Keys of the per-operation state (the handle's driver_state).
enum QD_epe_key : uint64_t {
    EPE_IN_TRANSACTION = 1,
    EPE_TRANTYPE = 2,
    EPE_AMOUNT = 3,
    EPE_QUICK_REMOVE = 4,
    EPE_KEYED_VERIFY = 6,
    EPE_REMOVAL_REQUESTED = 7,
    EPE_PAYMENT_STEP_SEEN = 8,
    EPE_TEXT = 9,
    EPE_POLE_TEXT = 10,
    EPE_POLE_ACTIVE = 11,
    EPE_POLE_SHOWN = 12,
    EPE_INTERFACES = 14,
    EPE_TIMEOUT_MS = 15,
    EPE_ICC = 16,
    EPE_OFFLINE = 17,
    EPE_POLE_HELD = 18,
    EPE_CARD_CLASSES = 19,
    EPE_SELECT_TYPE = 20,
    EPE_ALLOW_OTHER = 21,
    EPE_FILE_PATH = 22,
    EPE_FILE_DATA = 23,
    EPE_FILE_LEN = 24,
    EPE_FILE_TYPE = 25,
    EPE_PRINT_TEXT = 26,
    EPE_PRINT_LEN = 27,
    EPE_TAR = 28,
    EPE_TAR_INDEX = 29,
    EPE_INPUT_KIND = 30,
    EPE_DATETIME = 31,
    EPE_LIST_TITLE = 32,
    EPE_LIST_ITEMS = 33,
    EPE_AMOUNT_LIST = 34,
    EPE_MENU_INDEX = 35,
};

// The flows the slots start.  Each is built by QD_dev_epe_flow.
enum QD_epe_flow_t : int {
    EPE_FLOW_OPEN = 1,
    EPE_FLOW_OPEN_IPCLIENT,
    EPE_FLOW_OPEN_REBOOT,
    EPE_FLOW_HEARTBEAT,
    EPE_FLOW_RESET,
    EPE_FLOW_REBOOT,
    EPE_FLOW_PAYMENT_START,
    EPE_FLOW_PAYMENT_COMPLETE,
    EPE_FLOW_PIN,
    EPE_FLOW_SIGNATURE,
    EPE_FLOW_INPUT,
    EPE_FLOW_CARD_CLASS,
    EPE_FLOW_SELECT_AMOUNT,
    EPE_FLOW_SELECT_LIST,
    EPE_FLOW_CONFIRM,
    EPE_FLOW_DISPLAY,
    EPE_FLOW_WHITELIST,
    EPE_FLOW_PACKAGE,
    EPE_FLOW_FILE_UPLOAD,
    EPE_FLOW_PRINT,
    EPE_FLOW_DATETIME,
    EPE_FLOW_LOAD,
    EPE_FLOW_CREDENTIALS,
    // Flows that only run inside others.
    EPE_FLOW_CANCEL,
    EPE_FLOW_IDLE,
    EPE_FLOW_READ_FILE,
    EPE_FLOW_UPLOAD_CLEAR,
    EPE_FLOW_MENU,
    EPE_FLOW_REMOVE_CARD,
};

// Content types of requests and replies.
typedef enum {
    EPE_CT_TEXT = 0,
    EPE_CT_XML = 1,
    EPE_CT_JSON = 2,
    EPE_CT_OCTET = 3,
} QD_epe_content_type_t;

// Whether text ends with suffix, letter case aside.
inline bool QD_epe_ends_with_nocase(const char *text, const char *suffix) {
    size_t n = text != nullptr ? std::strlen(text) : 0, m = std::strlen(suffix);
    return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// Whether a record of a tar archive is a regular file (type '0' or '7').
inline bool QD_epe_tar_regular(const Q_tar_t *tar, size_t i) {
    int type = Q_tar_get_record_type(tar, i);
    return type == '0' || type == '7';
}

// Whether a flag key of the operation state is set (true).
inline bool QD_epe_flag(QD_t *h, uint64_t key) {
    bool v = false;
    return h != nullptr && Q_hash_multi_u64_get_bool(h->driver_state, key, &v) && v;
}

// State results of a send or receive.
enum : int { EPE_SENT = 1, EPE_ERROR = 4, EPE_WAIT = 5 };

struct Q_xml_doc;
struct Q_json;

// A reply read from the terminal: its content type, its body parsed by
// that type (text for text and binary), the state result and HTTP status.
struct QD_epe_raw_response_t {
    int content_type;
    std::string text;
    struct Q_xml_doc *xml;
    struct Q_json *json;
    int result;
    int status;
};

// A reply as named values, with the EMV tags among them as a TLV set.
struct QD_epe_response_t {
    Q_hash_dict_t *values;
    Q_hash_dict_t *tags;
    int result;
    int status;
};

// The events a page reported: every (name, value) in the reply's order, a
// name possibly more than once.
struct QD_epe_ev_response_t {
    std::vector<std::pair<std::string, std::string>> values;
    int result;
    int status;
};

// The scrollable screen that shows the pole text during a payment.
#define EPE_POLE_PAGE "pinpad/stock_TwoButtonScrollable.html"

// Time-out of the HELLO exchange of the EPEMUX link (ms).
#define EPE_MUX_HELLO_MS 5000

extern "C" {

// ---- the record and per-operation state (epe) ----
QD_epe_data_t *QD_epe_data(QD_t *h);
QD_epe_data_t *QD_epe_data_create(QD_t *h);
void QD_epe_clear_state(QD_t *h, bool all);
void QD_epe_reinit_timers(QD_t *h, Q_event_t *loop);
// The last six lines of text, "\r\n" read as "\n" ("" for none).
char *QD_epe_trim_lines(const char *text);
// The files directory of the terminal's application ("pinpad/files/",
// "Stock62/files/" or "Stock/files/").
const char *QD_epe_files_dir(const QD_epe_data_t *d);

// ---- flows (epe_flows) ----
Q_state_machine_t *QD_dev_epe_flow(int kind);
const char *QD_dev_epe_flow_name(int kind);

// ---- slots (epe) ----
uint32_t QD_dev_epe_caps(QD_t *h);
QD_result_t QD_dev_epe_connected(QD_t *h, Q_event_t *loop);
QD_result_t QD_dev_epe_open(QD_t *h);
QD_result_t QD_dev_epe_open_ipclient(QD_t *h);
QD_result_t QD_dev_epe_open_reboot(QD_t *h);
QD_result_t QD_dev_epe_heartbeat(QD_t *h);
QD_result_t QD_dev_epe_close(QD_t *h);
QD_result_t QD_dev_epe_reset_state(QD_t *h);
void QD_dev_epe_destroy(QD_t *h);
QD_result_t QD_dev_epe_reboot(QD_t *h);
QD_result_t QD_dev_epe_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                     uint32_t interfaces, int64_t timeout_ms);
QD_result_t QD_dev_epe_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces);
QD_result_t QD_dev_epe_nonfinancial_swipe(QD_t *h);
QD_result_t QD_dev_epe_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify);
QD_result_t QD_dev_epe_payment_complete(QD_t *h, const char *icc, bool offline);
QD_result_t QD_dev_epe_pin(QD_t *h, const char *account, int pin_type);
QD_result_t QD_dev_epe_signature(QD_t *h);
QD_result_t QD_dev_epe_input(QD_t *h, int input_type);
QD_result_t QD_dev_epe_cardclass(QD_t *h, uint32_t classes);
QD_result_t QD_dev_epe_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                     const Q_list_u64_t *amounts, bool allow_other);
QD_result_t QD_dev_epe_select_list(QD_t *h, const char *title, const Q_list_str_t *items);
QD_result_t QD_dev_epe_confirm(QD_t *h, const char *text, const char *long_text, int trantype,
                               uint64_t amount);
QD_result_t QD_dev_epe_display_string(QD_t *h, const char *text);
QD_result_t QD_dev_epe_update_pole(QD_t *h, const char *text);
QD_result_t QD_dev_epe_upload_file(QD_t *h, const uint8_t *data, size_t len, const char *name);
QD_result_t QD_dev_epe_print(QD_t *h, const uint8_t *data, size_t len);
QD_result_t QD_dev_epe_info(QD_t *h);
QD_result_t QD_dev_epe_loas(QD_t *h);
QD_result_t QD_dev_epe_set_datetime(QD_t *h, int64_t seconds);
QD_result_t QD_dev_epe_get_loadid(QD_t *h);
QD_result_t QD_dev_epe_load(QD_t *h, bool full);
QD_result_t QD_dev_epe_get_credentials(QD_t *h);
QD_result_t QD_dev_epe_setup_io(QD_t *h, Q_io_t *io);
QD_result_t QD_dev_epe_setup_io_ipclient(QD_t *h, Q_io_t *io);
void QD_dev_epe_op_done(QD_t *h, int reason);

// ---- messaging operations (epe_messaging) ----
bool QD_dev_epe_messaging_create(QD_t *h);

// ---- links (epe_mux) ----
// Adds the "EPEMUX" layer on top of io; NULL when it cannot.
Q_io_layer_t *QD_dev_epe_setup_io_mux(Q_io_t *io);
// The reply to the request the EPEMUX layer of io sent last will not be
// read: when it comes it is acknowledged and dropped.
void QD_epe_mux_forget_reply(Q_io_t *io);
// Adds the "EPE_BLE" layer on top of io (epe_ble); NULL when it cannot.
Q_io_layer_t *QD_epe_add_ble_layer(Q_io_t *io);

// ---- backend helpers (epe_backend) ----
const char *QD_epe_content_type_to_string(int type);
int QD_epe_content_type_from_string(const char *text);
void QD_epe_log_error(QD_t *h, QD_result_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The message of a terminal status text after a step, its code in *code
// (a new string, Q_free).
char *QD_epe_stat_to_msg(const char *status, QD_result_t *code, QD_t *h, const char *step);
const char *QD_epe_model_to_str(const QD_epe_data_t *d);
// Title case, the short words upper-cased, in double quotes (NULL for an
// empty text; Q_free).
char *QD_epe_strdup_nice(const char *text);
void QD_epe_set_type_and_amount_strings(Q_hash_dict_t *dict, QD_t *h);
void QD_epe_set_if_not_empty(Q_hash_dict_t *dict, const char *name, const char *value);
// Whether the pinpad application draws the scrollable pole screen (1.20
// and later).
bool QD_epe_can_pretty_pole(QD_t *h);
// The XML document of a file the read-file flow fetched (keys 22-25), or
// NULL with the reason in err.
struct Q_xml_doc *QD_epe_bin_to_xml(QD_t *h, char *err, size_t err_size);
// One track's text as a card read reports it (epe_flow_pay): start and end
// characters added when missing (0: none), with masked the account
// number's middle digits starred (a new string, Q_free_secret).
char *QD_epe_track_text(const char *text, char start, char sep, char end, bool masked);
// Logs title, then each entry with the byte length of its hex text.
void QD_epe_log_tags(QD_t *h, uint32_t level, const char *title, const Q_hash_dict_t *tags);

// ---- timers (epe_backend) ----
// Starts the overall timer of a flow that waits for the user.
void QD_epe_overall_start(QD_t *h, uint64_t ms);
// What each timer does when it fires.
void QD_epe_pole_fired(QD_t *h);
void QD_epe_pole_show_fired(QD_t *h);
void QD_epe_overall_fired(QD_t *h);

// ---- requests and replies (epe_backend) ----
// method 2 GET, 4 POST.  Answers EPE_SENT, EPE_WAIT or EPE_ERROR.
int QD_epe_send_raw(QD_t *h, uint64_t *next, int method, const char *path, int content_type, const void *body,
                    size_t body_len, uint64_t timeout_ms, const char *descr);
// The query dictionary is consumed.
int QD_epe_send_get(QD_t *h, uint64_t *next, const char *path, Q_hash_dict_t *query, uint64_t timeout_ms,
                    const char *descr);
// Both dictionaries are consumed.
int QD_epe_send_post(QD_t *h, uint64_t *next, const char *path, Q_hash_dict_t *vars, Q_hash_dict_t *emv,
                     uint64_t timeout_ms, const char *descr);
int QD_epe_send_file_put_raw(QD_t *h, uint64_t *next, const char *device_path, const void *data, size_t len,
                             uint64_t timeout_ms, const char *descr);
// As the raw form, with the bytes of buf; the buffer is consumed.
int QD_epe_send_file_put(QD_t *h, uint64_t *next, const char *device_path, Q_buf_t *buf, uint64_t timeout_ms,
                         const char *descr);
// The XML body of a variables POST (a new string, Q_free).
char *QD_epe_vars_xml(const Q_hash_dict_t *vars, const Q_hash_dict_t *emv);
QD_epe_response_t QD_epe_receive(QD_t *h, uint64_t *next, bool stop_timer, const char *descr);
void QD_epe_response_clean(QD_epe_response_t *r);
int QD_epe_receive_discard(QD_t *h, uint64_t *next, bool stop_timer, const char *descr);
// Adds one reply pair to r (EMV tags also to its TLV set).
void QD_epe_response_add(QD_t *h, QD_epe_response_t *r, const char *name, const char *value);
// Gives up the reply to the request sent last, so that no part of it is
// read as the reply to the next one (descr: that next request).
void QD_epe_forget_reply(QD_t *h, const char *descr);

// ---- the HTTP trace (epe_trace) ----
// The text the trace logs for one read or write ("" for none): card numbers
// and password element texts of the bodies are masked.
char *QD_epe_trace_text(int type, const uint8_t *data, size_t len);
void QD_dev_epe_trace(QD_t *h, int type, const uint8_t *data, size_t len);
} // extern "C"

// The raw reply carries its text body as a std::string: C++ callers only.
QD_epe_raw_response_t QD_epe_receive_raw(QD_t *h, uint64_t *next, bool stop_timer, const char *descr);
void QD_epe_raw_response_clean(QD_epe_raw_response_t *r);
// The events of an XML page reply: "response" from every response code,
// then one entry per event with a page.
QD_epe_ev_response_t QD_epe_receive_page_events(QD_t *h, uint64_t *next, bool stop_timer, const char *descr);
void QD_epe_ev_response_clean(QD_epe_ev_response_t *r);
// The load identifier our load wrote into an EMV_CONF.XML ("" for none).
std::string QD_epe_conf_loadid(const struct Q_xml_doc *doc);
// The background picture the load gives a terminal (320x240 PNG).
const uint8_t *QD_epe_default_background(size_t *len);
// The nth value of name (case ignored), NULL when there is none.
const char *QD_epe_ev_value(const QD_epe_ev_response_t *r, const char *name, size_t nth);

// ---- helpers the driver's sources share (C++ only) ----
namespace epe {

// The per-operation state of the handle.
inline Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}
// Destructors of the lists the per-operation state holds.
inline void list_u64_free(void *p) {
    Q_list_u64_destroy(static_cast<Q_list_u64_t *>(p));
}
inline void list_str_free(void *p) {
    Q_list_str_destroy(static_cast<Q_list_str_t *>(p));
}
// The size of a link layer's error text, its end counted: a longer text is
// cut.
inline constexpr size_t LAYER_ERROR_MAX = 256;

} // namespace epe

#endif
