// The device handle as the framework and the drivers see it: its fields,
// the table of driver slots, and the driver-side calls that complete,
// run and cancel operations.  Not part of the public API: only the
// library's own sources and its tests include it.
#ifndef KESTRIX_QD_HANDLE_H
#define KESTRIX_QD_HANDLE_H

#include "driver_kit.h"
#include <kestrix/kestrix.h>

#include <corlane/buf.h>
#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/hash.h>
#include <corlane/io.h>
#include <corlane/list.h>
#include <corlane/parser.h>
#include <corlane/sm.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct QD_devlog;

// A queued operation start, one per public call (guarded by op_mutex).
// Its own record lets a cancel or a refusal of the start end it without
// touching the code, dictionary or callbacks of an operation that runs.
struct QD_op_pending {
    bool canceled = false;
};

// Callback forms of the payment operations.
typedef void (*QD_status_cb)(int status, void *thunk);
typedef void (*QD_extselect_cb)(const char *json, void *thunk);

// The driver slots, in the order drivers know them.  An empty slot means
// the operation is not supported.  Operation slots answer SUCCESS when they
// started (leaving their machine in sm, or none when the work is done).
struct QD_slots_t {
    uint32_t (*caps)(QD_t *h);                                                                 // 1
    QD_result_t (*set_lang)(QD_t *h);                                                          // 2
    QD_result_t (*connected)(QD_t *h, Q_event_t *loop);                                        // 3
    QD_result_t (*open)(QD_t *h);                                                              // 4
    QD_result_t (*open_ipclient)(QD_t *h);                                                     // 5
    QD_result_t (*open_reboot)(QD_t *h);                                                       // 6
    QD_result_t (*reboot_verify)(QD_t *h);                                                     // 7
    QD_result_t (*reboot_resume)(QD_t *h);                                                     // 8
    QD_result_t (*heartbeat)(QD_t *h);                                                         // 9
    QD_result_t (*close)(QD_t *h);                                                             // 10
    void (*destroy)(QD_t *h);                                                                  // 11
    QD_result_t (*reboot)(QD_t *h);                                                            // 12
    QD_result_t (*payment_begin)(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces); // 13
    QD_result_t (*payment_start)(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                 uint32_t interfaces,
                                 int64_t timeout_ms);                              // 14
    QD_result_t (*payment_start_cancel)(QD_t *h);                                  // 15
    QD_result_t (*payment_continue)(QD_t *h, uint64_t amount, bool is_debit);      // 16
    QD_result_t (*payment_complete)(QD_t *h, const char *icc, bool offline);       // 17
    QD_result_t (*nonfinancial_swipe)(QD_t *h);                                    // 18
    QD_result_t (*keyed)(QD_t *h, int trantype, uint64_t amount, uint32_t verify); // 19
    QD_result_t (*pin)(QD_t *h, const char *account, int pin_type);                // 20
    QD_result_t (*signature)(QD_t *h);                                             // 21
    QD_result_t (*input)(QD_t *h, int input_type);                                 // 22
    QD_result_t (*cardclass)(QD_t *h, uint32_t classes);                           // 23
    QD_result_t (*select_amount)(QD_t *h, int list_type, int trantype, uint64_t amount,
                                 const Q_list_u64_t *amounts,
                                 bool allow_other);                                    // 24
    QD_result_t (*select_list)(QD_t *h, const char *title, const Q_list_str_t *items); // 25
    QD_result_t (*confirm)(QD_t *h, const char *text, const char *long_text, int trantype,
                           uint64_t amount);                                                             // 26
    QD_result_t (*e2e_load)(QD_t *h, const char *package, bool reload);                                  // 27
    QD_result_t (*ms_key_load)(QD_t *h, const char *pin_key, const char *mac_key, const char *data_key); // 28
    QD_result_t (*mac_generate)(QD_t *h, const char *key, const char *data, bool enhanced);              // 29
    void *reserved30;                                                                                    // 30
    QD_result_t (*mac_verify)(QD_t *h, const char *key, const char *data, const char *mac);              // 31
    QD_result_t (*display_string)(QD_t *h, const char *text);                                            // 32
    QD_result_t (*display_approval)(QD_t *h, uint32_t card_type);                                        // 33
    QD_result_t (*upload_file)(QD_t *h, const uint8_t *data, size_t len, const char *device_name);       // 34
    QD_result_t (*print)(QD_t *h, const uint8_t *data, size_t len);                                      // 35
    QD_result_t (*info)(QD_t *h);                                                                        // 36
    QD_result_t (*condition)(QD_t *h);                                                                   // 37
    QD_result_t (*loas)(QD_t *h);                                                                        // 38
    QD_result_t (*set_datetime)(QD_t *h, int64_t seconds);                                               // 39
    QD_result_t (*get_loadid)(QD_t *h);                                                                  // 40
    QD_result_t (*load)(QD_t *h, bool full);                                                             // 41
    QD_result_t (*get_credentials)(QD_t *h);                                                             // 42
    QD_result_t (*remove_card)(QD_t *h);                                                                 // 43
    QD_result_t (*reset_state)(QD_t *h);                                                                 // 44
    QD_result_t (*update_pole)(QD_t *h, const char *text);                                               // 45
    QD_result_t (*read_barcode)(QD_t *h);                                                                // 46
    QD_result_t (*cashdrawer_open)(QD_t *h);                                                             // 47
    QD_result_t (*setup_io)(QD_t *h, Q_io_t *io);                                                        // 48
    QD_result_t (*setup_io_ipclient)(QD_t *h, Q_io_t *io);                                               // 49
    void (*op_done)(QD_t *h, int reason);                                                                // 50
    void (*trace)(QD_t *h, int type, const uint8_t *data, size_t len);                                   // 51
};

// Reasons handed to the op_done slot.
enum {
    QD_OP_DONE_FINISHED = 0,
    QD_OP_DONE_REBOOT_CANCELED = 1,
    QD_OP_DONE_REBOOT_FAILED = 2,
    QD_OP_DONE_RECONNECT_TIMEOUT = 3
};

// Gives a connection lent by the device server back to it; failed marks a
// connection that broke.
typedef void (*QD_giveback_fn)(QD_t *h, Q_io_t *io, bool failed, void *arg);

struct QD {
    std::mutex op_mutex;
    Q_hash_multi_u64_t *args = nullptr;
    Q_io_t *io = nullptr;
    // Guards io, connected and the life flags that public calls read.
    std::mutex io_mutex;
    // The account the next opens are for (QD_set_open_for), under
    // io_mutex.
    bool open_for_set = false;
    uint32_t open_for_uid = 0;
    Q_event_timer_t *op_timer = nullptr;
    Q_event_timer_t *delay_timer = nullptr;
    Q_event_timer_t *reboot_timer = nullptr;
    bool delay_running = false, delay_interrupted = false, delay_expired = false;
    std::atomic<bool> connected{false};
    std::atomic<bool> rebooting{false};
    std::atomic<bool> auto_reboot_pending{false};
    std::atomic<bool> closing{false}, destroying{false};
    std::atomic<bool> expect_disconnect{false};
    std::atomic<bool> needs_reboot{false};
    std::mutex lang_mutex;
    QD_lang_t default_lang = QD_LANG_EN, current_lang = QD_LANG_EN;
    QD_conn_t conn = QD_CONN_NONE;
    QD_dev_type_t type = QD_DEV_TYPE_UNKNOWN;
    std::string location;
    bool server_owned = false;
    QD_devlog *log = nullptr;
    // The stack of done callbacks with their thunks (one vector keeps the
    // two the same length).  Touched only on the handle's loop.
    std::vector<std::pair<QD_done_cb, void *>> cbs;
    // Its depth, for log lines written from other threads.
    std::atomic<size_t> depth{0};
    std::atomic<bool> op_running{false};
    QD_result_t result = QD_RESULT_NONE;
    Q_hash_dict_t *result_dict = nullptr;
    QD_status_cb status_cb = nullptr;
    void *status_thunk = nullptr;
    QD_extselect_cb extselect_cb = nullptr;
    void *extselect_thunk = nullptr;
    std::string customer_input;
    int messaging_type = 0;
    void *messenger = nullptr;
    // Resend interval of the ACK/NAK messenger, set by the driver at create
    // and read by the messenger.
    uint64_t fan_resend_ms = 0;
    Q_parser_t *read_parser = nullptr;
    Q_buf_t *write_buf = nullptr;
    uint32_t write_meta = 0;
    Q_list_t *write_queue = nullptr;
    bool separate_writes = false;
    uint64_t first_reconnect_delay_ms = 0;
    uint64_t reconnect_interval_ms = 100;
    uint64_t reconnect_attempts = 1;
    uint64_t reconnect_count = 0;
    bool reconnect_after_reboot = false;
    uint32_t baud = 0, flow_control = 0, serial_mode = 0, serial_flags = 0;
    QD_load_t *load = nullptr;
    void *driver_data = nullptr;
    Q_hash_multi_u64_t *driver_state = nullptr;
    Q_hash_dict_t *info = nullptr;
    Q_state_machine_t *sm = nullptr;
    // The machine's clean-ups run after a cancel (sm_canceled), one of them
    // a time-out (sm_timed_out); cancel_timed_out: the queued cancel run
    // comes from a time-out.  All three go with the machine.
    bool sm_canceled = false, sm_timed_out = false, cancel_timed_out = false;
    Q_event_timer_t *done_timer = nullptr, *run_timer = nullptr, *cancel_run_timer = nullptr,
                    *connect_timer = nullptr, *close_timer = nullptr, *close_cancel_timer = nullptr;
    Q_event_timer_t *op_start_timer = nullptr;
    Q_event_timer_t *open_timer = nullptr;
    QD_slots_t slots{};

    // The one event thread all of this handle's work runs on: a member of
    // the library's loop (or the loop of a lent connection).  Every timer
    // of the handle and its connection are pinned to it, so the callback
    // stack and the machine are touched by one thread only.
    Q_event_t *loop = nullptr;
    // Work handed over from public calls made on other threads.
    Q_event_trigger_t *task_trigger = nullptr;
    std::mutex task_mutex;
    std::deque<std::function<void()>> tasks;
    // The handle is being freed: nothing more may run for it.
    bool freeing = false;
    // A handed-over task is running (loop thread only); a free it asks for
    // while the loop can take no more tasks waits until it has returned,
    // since the task runner still looks at the handle then.
    bool running_task = false;
    bool free_after_task = false;
    // Last I/O error text, for the reconnect time-out message.
    std::string last_error;
    // The start queued by a public call and not yet run (op_mutex).
    std::shared_ptr<QD_op_pending> op_pending;
    // An IPCLIENT open waiting for a terminal busy at the device server
    // (signalled when it frees).
    Q_event_trigger_t *ipclient_trigger = nullptr;
    // Give-back of a connection lent by the device server.
    QD_giveback_fn giveback = nullptr;
    void *giveback_arg = nullptr;
};

// ---- driver-side calls (internal to the library) ----

extern "C" {
QD_result_t QD_op_start(QD_t *h, bool slot_present, const char *name, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void QD_op_run(QD_t *h, QD_done_cb cb, void *thunk);
void QD_call_done_cb(QD_t *h);
void QD_enqueue_done_cb(QD_t *h);
void QD_run_sm(QD_t *h);
void QD_enqueue_run_sm(QD_t *h);
void QD_cancel_sm(QD_t *h);
bool QD_op_delay(QD_t *h, uint64_t ms);
void QD_op_delay_reset(QD_t *h);
void QD_push_cbs(QD_t *h, QD_done_cb cb, void *thunk);
bool QD_pop_cbs(QD_t *h, QD_done_cb *cb, void **thunk);
void QD_clear_cbs(QD_t *h);
bool QD_emvstatus_update(QD_t *h, int status);
void QD_mark_auto_reboot(QD_t *h, QD_result_t (*verify)(QD_t *), QD_result_t (*resume)(QD_t *));
void QD_unmark_auto_reboot(QD_t *h);
bool QD_dev_add_write(QD_t *h, const void *data, size_t len, uint32_t meta);
bool QD_dev_has_write_data(QD_t *h);
void QD_dev_clear_write_data(QD_t *h);
void QD_messaging_clear_pending_messages(QD_t *h);
bool QD_extselect_update(QD_t *h, int type, const Q_hash_dict_t *selections);

// The largest input and output report sizes of the HID link io (bytes with
// the report number byte), as the device or its stand-in gives them.  A
// size the link does not know (0), or one too small to carry a report's
// header and a byte of data (2 or less), becomes the driver's default.
// Every driver's HID layer frames its reports with these.  From the link's
// thread, once it is connected.
void QD_hid_report_sizes(Q_io_t *io, size_t dflt, size_t *in, size_t *out);

// Hands the handle a connection that came in to the device server: the
// handle uses it as its own (server_owned) and gives it back through
// giveback instead of destroying it.  Before QD_open; from any thread.
bool QD_attach_server_io(QD_t *h, Q_io_t *io, QD_giveback_fn giveback, void *arg);
// The open of QD_open, called by the device server on a handle whose
// connection it supplied.
QD_result_t QD_open_int(QD_t *h, QD_done_cb cb, void *thunk, char *err, size_t errlen);
}

// ---- framework internals ----
namespace qd {

// Library state (set by QD_init).
Q_event_t *lib_loop();
Q_event_t *pick_loop(QD_conn_t conn);

// Runs fn on the handle's loop: at once when the caller is that thread,
// else queued.
void run_on_loop(QD_t *h, std::function<void()> fn);
// Queues fn on the handle's loop even when the caller is that thread.
void post(QD_t *h, std::function<void()> fn);
// Whether the handle's loop still runs tasks (false once it is done: a task
// posted then never runs, so nobody may wait for one).
bool loop_takes_tasks(QD_t *h);

// Creates the handle's timers and task trigger on loop (removing old ones).
void make_loop_objects(QD_t *h, Q_event_t *loop);

// "host:port", exactly two parts, the port an unsigned number that fits.
bool parse_ip(const std::string &loc, std::string &host, uint16_t &port);

// Opens the connection of the handle's kind; false with the text in err.
bool open_conn(QD_t *h, std::string &err);
// The I/O event handler of a handle's connection.
void event_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
// Gives a lent connection back, or destroys the handle's own; clears io
// and connected.  Call on the loop.
void release_io(QD_t *h, bool failed);
// Frees the handle and all it owns (on its loop, nothing left to run).
void free_handle(QD_t *h);
// Frees after the current callback has unwound.
void free_later(QD_t *h);

// The result dictionary, created when missing.
Q_hash_dict_t *result_dict(QD_t *h);
void set_error(QD_t *h, const char *text);

// Machine runs and the timers of the queued tasks.
void enable_sm_trace(QD_t *h);
// Destroys the machine (when there is one) and forgets how it was canceled.
void destroy_sm(QD_t *h);
void done_timer_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void run_timer_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void cancel_run_timer_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void op_timer_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void delay_timer_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void close_timer_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void open_timer_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void call_write(QD_t *h);

// Reboot machinery.
void setup_reboot(QD_t *h);
void reboot_delay_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void reboot_retry_cb(QD_result_t code, Q_hash_dict_t *dict, void *thunk);
void open_cb(QD_result_t code, Q_hash_dict_t *dict, void *thunk);

// Per-type dispatch.
struct hid_ids_t {
    uint16_t vid;
    const uint16_t *pids;
    size_t count;
};
struct type_desc_t {
    QD_dev_type_t type;
    bool (*create)(QD_t *h);
    int (*messaging_type)(void);
    uint32_t (*conns)(void);
    const char *(*model)(void);
    const char *(*manuf)(void);
    uint32_t (*caps)(void);
    const hid_ids_t *(*hid_ids)(void);
    const char *const *(*bluetooth_uuids)(void);
    const char *const *(*ble_uuids)(void);
    const char *const *(*mfi_protocols)(void);
};
// NULL for an unknown type.  The create and conns of a fake installed by
// QD_test_set_driver replace the driver's.
const type_desc_t *type_desc(int type);
bool type_create(QD_t *h);
uint32_t type_conns(int type);

// Device log internals.
// Masks the card numbers among the bytes (Luhn-valid runs of 13 to 19
// digits keep their first six and last four), as every dump of the device
// log shows them.
void mask_card_numbers(std::vector<uint8_t> &b);
QD_devlog *devlog_create();
void devlog_destroy(QD_devlog *l);
// The handle's link came up / went: a log file asked for while it was down
// is made when it comes up (with the lines logged meanwhile).
void devlog_link_up(QD_t *h);
void devlog_link_down(QD_t *h);

// The message maps.
const char *msg(int lang, int id);

} // namespace qd

#endif
