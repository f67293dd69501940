// The RBA driver's own record, its dialects (RBA and UPP terminals), the
// keys of its per-operation state, and the routines its flows share: model
// and firmware tables, the message layer, the upload and print builders and
// the USB HID layer.  Internal to the library.
#ifndef KESTRIX_RBA_INT_H
#define KESTRIX_RBA_INT_H

#include "qd_handle.h"

#include <corlane/event.h>
#include <corlane/io.h>
#include <corlane/parser.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// What sets the UPP terminals apart from the RBA ones: the two speak one
// message set, and every flow of the driver reads its differences here
// rather than keeping a copy of its own.
struct QD_rba_dialect_t {
    const char *name;  // in texts: "RBA" or "UPP"
    const char *lower; // "rba" or "upp"
    uint32_t (*model_from_str)(const char *text);
    uint32_t (*fw_from_version)(const char *text);
    uint32_t min_fw;           // below it the open ends DEVICE_UNSUPPORTED
    bool refused_versions;     // some firmware may not run transactions
    size_t upload_block;       // "62." block size
    bool small_serial_blocks;  // older firmware on serial takes small blocks
    bool upload_package;       // every pushed file is flagged as a package
    uint64_t ogz_final_ms;     // final wait after the last block of an .ogz
    uint32_t form_types;       // form types walked by "Upload forms"
    bool forms_need_reboot;    // pushed forms or EMV files take a reboot
    bool open_card_removal;    // the open waits for a card to leave
    bool open_status_always;   // "Reset - open" always asks "11."
    bool serial_write_checked; // a failed serial-number write fails the open
    uint32_t mac_empty_zeros;  // '0's after '2' for an empty MAC key
    // Card, prompt and payment flows.
    bool card_fw_gates;        // the card flows follow the firmware number (else all act as the newest)
    bool sde_encryption;       // encryption type 6, On-Guard SDE, decoded with the TDESDUKPT layout
    bool credit_minus;         // a credit's "13." amount carries '-' on older firmware
    bool alpha_any_model;      // every model takes alpha input ("27.")
    bool confirm_buttons;      // the confirm form names its buttons on newer firmware
    bool long_text_whole;      // a long confirm text goes to the pole variable whole, not by line
    bool card_request_87;      // an On-Guard terminal is asked for a swiped or chip card with "87."
    bool chip_failure_removal; // a failed chip read waits for the card to leave before it ends
    bool emv_cvm_limits;       // the EMV continue sets CVM limits (its states 3 and 4)
    bool credit_stops_at_h;    // a credit (not debit) refund stops at the kernel's step 'H'
    bool tag_t_forms;          // encrypted track tags also come in the 'T' forms
    bool cvm_result_flags;     // contactless 9F34 with flag 8 reads its result from flags 32, 64, 128
    bool status_two_cards;     // card reply status 'C': more than one card in the field
};

extern "C" {
extern const QD_rba_dialect_t QD_rba_dialect;
extern const QD_rba_dialect_t QD_upp_dialect;
}

// Where the link trace is in the frames of one direction, so that a
// message's secret parts are masked even when its frame arrives in pieces
// (rba_trace.cpp).
struct QD_rba_trace_scan_t {
    uint8_t state; // outside a frame, in its id, its body, its LRC
    uint8_t rule;  // how the body is shown: as it is, hidden, or tag by tag
    uint8_t item;  // where a tag item of a "33." body is
    bool secret;   // the current tag item carries card data
    char prefix;   // the current tag item's type prefix ('T', 'D')
    char id[2];
    char name[16];
    uint8_t name_len;
};

// One per handle, zeroed at creation, freed by the destroy slot.
struct QD_rba_t {
    const QD_rba_dialect_t *dialect;
    uint32_t model;
    uint32_t fw;
    uint32_t opened_once;
    uint32_t encryption;
    uint32_t can_run_trans;
    uint32_t remove_poll_count;
    Q_event_timer_t *pole_timer;
    // Set while the terminal is asked for its stored credentials or given
    // a key package: the bytes on the link then stay out of the device log,
    // which names only what they were ("credentials", "key package").
    std::atomic<const char *> hide_io;
    // The trace's place in each direction's frames (reads, writes); only
    // the link's thread touches it.
    QD_rba_trace_scan_t trace_scan[2];
};

// Keys of the per-operation state (the handle's driver_state).
enum QD_rba_key : uint64_t {
    RBA_RESET_ACKED = 1,
    RBA_SETTINGS_ROWS = 2,
    RBA_DATETIME = 3,
    RBA_CARD_LANGUAGE = 4,
    RBA_TRANTYPE = 5,
    RBA_POLE_SHOWN = 6,
    RBA_AMOUNT = 7,
    RBA_INTERFACES = 8,
    RBA_CARD_WAIT_MS = 9,
    RBA_IS_DEBIT = 10,
    RBA_QUICK_REMOVE = 12,
    RBA_ENTRY_Q = 13,
    RBA_HOST_ICC = 14,
    RBA_HOST_OFFLINE = 15,
    RBA_CARD_REQUEST = 16,
    RBA_CLESS_EMV = 17,
    RBA_IN_EMV = 18,
    RBA_ICC_COPY = 19,
    RBA_EMV_STOP = 20,
    RBA_POLE_VAR = 21,
    RBA_POLE_TEXT = 22,
    RBA_KEYED_VERIFY = 23,
    RBA_PIN_ACCOUNT = 24,
    RBA_PIN_TYPE = 25,
    RBA_INPUT_TYPE = 26,
    RBA_CARD_CLASSES = 27,
    RBA_AMOUNT_LIST = 28,
    RBA_SELECT_TYPE = 29,
    RBA_ALLOW_OTHER = 30,
    RBA_LIST_ITEMS = 31,
    RBA_CLESS_XML = 32,
    RBA_FORM_INDEX = 33,
    RBA_FORM_LIST = 34,
    RBA_BLOCK_SEQ = 35,
    RBA_SEND_DATA = 36,
    RBA_SIG_BLOCKS = 37,
    RBA_SIG_INDEX = 38,
    RBA_SIG_DATA = 39,
    RBA_E2E_FIELDS = 40,
    RBA_FULL_LOAD = 41,
    RBA_MAC_KEY = 42,
    RBA_MAC_DATA = 43,
    RBA_MAC = 44,
    RBA_TEXT = 45,
    RBA_LONG_TEXT = 46,
    RBA_UPLOAD_NAME = 47,
    RBA_UPLOAD_OGZ = 48,
    RBA_UPLOAD_PACKAGE = 49,
    RBA_UPLOAD_TGZ = 50,
    RBA_RESET_SENT = 51,
    // The approval to show on a UPP terminal: card type and time in ms.
    UPP_APPROVAL_CARD = 52,
    UPP_APPROVAL_MS = 53,
    // The serial number known before a swap check read the terminal again.
    RBA_PREV_SERIAL = 54,
    // The last block of an upload was acknowledged.
    RBA_UPLOAD_ACKED = 55,
};

// Model codes.
enum : uint32_t {
    RBA_MODEL_IPP320 = 0x1,
    RBA_MODEL_IPP350 = 0x2,
    RBA_MODEL_ISC250 = 0x4,
    RBA_MODEL_ISC350 = 0x8,
    RBA_MODEL_ISC480 = 0x20,
    RBA_MODEL_IMP350 = 0x40,
    RBA_MODEL_IMP352 = 0x80,
    RBA_MODEL_IMP657 = 0x100,
    RBA_MODEL_ICM122 = 0x200,
    RBA_MODEL_IUP250 = 0x400,
    RBA_MODEL_IWL25 = 0x800,
    RBA_MODEL_IUC285 = 0x1000,
    UPP_MODEL_L8000 = 0x2000,
    UPP_MODEL_L7000 = 0x4000,
    UPP_MODEL_L5000 = 0x8000,
    UPP_MODEL_L3000 = 0x10000,
    UPP_MODEL_MOVE = 0x20000,
    UPP_MODEL_LK2500 = 0x40000,
    UPP_MODEL_S2000 = 0x100000,
    UPP_MODEL_S4000 = 0x200000,
    UPP_MODEL_S5000 = 0x400000,
};

#define RBA_FS 0x1c
#define RBA_GS 0x1d

// Request time-outs of the op timer (ms).
#define RBA_TIMEOUT_DEFAULT 5000
#define RBA_TIMEOUT_STATUS 1000
#define RBA_TIMEOUT_CARD 150000
#define RBA_TIMEOUT_EMV 90000

// Upload block sizes: serial links of older firmware take small blocks.
#define RBA_UPLOAD_BLOCK 4000
#define RBA_UPLOAD_BLOCK_SERIAL_OLD 247
#define RBA_PRINT_PIECE 1015

extern "C" {

// ---- tables (rba_misc) ----
// The model codes of both dialects are distinct bits, so one table answers
// for a code whichever dialect read it.
uint32_t QD_rba_model_from_str(const char *text);
uint32_t QD_upp_model_from_str(const char *text);
bool QD_rba_model_can_video(uint32_t model);
uint32_t QD_rba_model_caps(uint32_t model);
bool QD_rba_model_can_pole(uint32_t model);
bool QD_rba_model_has_touch_screen(uint32_t model);
uint32_t QD_rba_model_num_buttons(uint32_t model);
// The six-digit firmware number of an RBA version text (0 when it cannot be
// read).
uint32_t QD_rba_fw_from_version(const char *text);
bool QD_rba_fw_can_run_trans(uint32_t fw);
// The firmware number of a UPP version text: cut at '-', the first two
// characters of its first three '.' parts read as decimals ("7.0.12-1" is
// 70012; 0 when it cannot be read).
uint32_t QD_upp_fw_from_version(const char *text);
// The dialect of a handle (RBA when it has none).
const QD_rba_dialect_t *QD_dev_rba_dialect(QD_t *h);
bool QD_dev_rba_is_upp(QD_t *h);
// The firmware number the card flows test: the terminal's, or, for a
// dialect without firmware gates there, one above every gate.
uint32_t QD_dev_rba_card_fw(QD_t *h);
// Fills model, fw, can_run_trans and "device_appver" from the two texts of
// the device-information reply.
void QD_dev_rba_set_model_fw(QD_t *h, const char *model_text, const char *version_text);

QD_rba_t *QD_dev_rba_data(QD_t *h);
bool QD_dev_rba_can_pole(QD_t *h);
bool QD_dev_rba_has_touch_screen(QD_t *h);
uint32_t QD_dev_rba_num_buttons(QD_t *h);
bool QD_dev_rba_can_emv_cless(QD_t *h);

// ---- per-operation state ----
void QD_dev_rba_clear_state(QD_t *h, bool full);
void QD_dev_rba_clear_state_persist(QD_t *h);
bool QD_dev_rba_in_emv(QD_t *h);

// ---- builders ----
// Escapes upload data: 0x00-0x1F become 0xFF and the byte plus 0x20, 0xFF
// becomes 0xFF 0xFF.  A new parser.
Q_parser_t *QD_dev_rba_encode_8bit(const uint8_t *data, size_t len);
bool QD_dev_rba_prepare_file_upload_data(QD_t *h, const uint8_t *data, size_t len, const char *name);
// Queues the next "62." block; true when no data is left.
bool QD_dev_rba_add_file_upload_message(QD_t *h);
// Queues the next "91." piece; true when no data is left.
bool QD_dev_rba_add_print_message(QD_t *h);
// The MAC data of an enhanced MAC request (a JSON array of fields); false
// when the data cannot be read.
bool QD_dev_rba_mac_data(const char *json, char **out);
// The same, with the plain bytes after the last encrypted field in tail
// (NULL when none remain; Q_free).
bool QD_dev_rba_mac_data_tail(const char *json, char **out, char **tail);
// The fields of an E2E package ("name:value|..."), or NULL when none.
Q_hash_dict_t *QD_dev_rba_e2e_package(const char *package);

// ---- message layer (rba_messaging) ----
Q_parser_t *QD_dev_rba_get_message(QD_t *h, int64_t *id, bool *ack_seen);
Q_parser_t *QD_dev_rba_get_response(QD_t *h, int64_t id, bool *ack_seen);
bool QD_dev_rba_get_ack(QD_t *h);
void QD_dev_rba_set_result(QD_t *h, QD_result_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Sends one message and starts the op timer.
void QD_dev_rba_send(QD_t *h, const void *data, size_t len, uint64_t timeout_ms);

// ---- USB HID layer (rba_messaging_hid) ----
bool QD_dev_rba_setup_io_hid(QD_t *h, Q_io_t *io);
// The layer alone: it frames reports of the sizes the link gives once it
// is connected (32 for a size it does not know).
Q_io_layer_t *QD_rba_hid_layer_add(Q_io_t *io);

// ---- slots (rba) ----
uint32_t QD_dev_rba_caps(QD_t *h);
QD_result_t QD_dev_rba_set_lang(QD_t *h);
QD_result_t QD_dev_rba_connected(QD_t *h, Q_event_t *loop);
QD_result_t QD_dev_rba_open(QD_t *h);
QD_result_t QD_dev_rba_open_ipclient(QD_t *h);
QD_result_t QD_dev_rba_open_reboot(QD_t *h);
QD_result_t QD_dev_rba_heartbeat(QD_t *h);
QD_result_t QD_dev_rba_close(QD_t *h);
void QD_dev_rba_destroy(QD_t *h);
QD_result_t QD_dev_rba_reboot(QD_t *h);
QD_result_t QD_dev_rba_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces);
QD_result_t QD_dev_rba_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                     uint32_t interfaces, int64_t timeout_ms);
QD_result_t QD_dev_rba_payment_start_cancel(QD_t *h);
QD_result_t QD_dev_rba_payment_continue(QD_t *h, uint64_t amount, bool is_debit);
QD_result_t QD_dev_rba_payment_complete(QD_t *h, const char *icc, bool offline);
QD_result_t QD_dev_rba_nonfinancial_swipe(QD_t *h);
QD_result_t QD_dev_rba_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify);
QD_result_t QD_dev_rba_pin(QD_t *h, const char *account, int pin_type);
QD_result_t QD_dev_rba_signature(QD_t *h);
QD_result_t QD_dev_rba_input(QD_t *h, int input_type);
QD_result_t QD_dev_rba_cardclass(QD_t *h, uint32_t classes);
QD_result_t QD_dev_rba_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                     const Q_list_u64_t *amounts, bool allow_other);
QD_result_t QD_dev_rba_select_list(QD_t *h, const char *title, const Q_list_str_t *items);
QD_result_t QD_dev_rba_confirm(QD_t *h, const char *text, const char *long_text, int trantype,
                               uint64_t amount);
QD_result_t QD_dev_rba_e2e_load(QD_t *h, const char *package, bool reload);
QD_result_t QD_dev_rba_ms_key_load(QD_t *h, const char *pin_key, const char *mac_key, const char *data_key);
QD_result_t QD_dev_rba_mac_generate(QD_t *h, const char *key, const char *data, bool enhanced);
QD_result_t QD_dev_rba_mac_verify(QD_t *h, const char *key, const char *data, const char *mac);
QD_result_t QD_dev_rba_display_string(QD_t *h, const char *text);
QD_result_t QD_dev_rba_upload_file(QD_t *h, const uint8_t *data, size_t len, const char *name);
QD_result_t QD_dev_rba_print(QD_t *h, const uint8_t *data, size_t len);
QD_result_t QD_dev_rba_info(QD_t *h);
QD_result_t QD_dev_rba_loas(QD_t *h);
QD_result_t QD_dev_rba_set_datetime(QD_t *h, int64_t seconds);
QD_result_t QD_dev_rba_get_loadid(QD_t *h);
QD_result_t QD_dev_rba_load(QD_t *h, bool full);
QD_result_t QD_dev_rba_get_credentials(QD_t *h);
QD_result_t QD_dev_rba_remove_card(QD_t *h);
QD_result_t QD_dev_rba_reset_state(QD_t *h);
QD_result_t QD_dev_rba_update_pole(QD_t *h, const char *text);
QD_result_t QD_dev_rba_setup_io(QD_t *h, Q_io_t *io);
void QD_dev_rba_op_done(QD_t *h, int reason);
// The I/O trace: card data, PIN blocks and keys are masked in the bytes
// shown (QD_dev_rba_trace_mask), and a read or write while stored
// credentials or a key package cross the link is logged by its size only.
void QD_dev_rba_trace(QD_t *h, int type, const uint8_t *data, size_t len);
// Masks in place, with '*', what the link trace must not show of the bytes
// of one direction, scan keeping its place between calls: the whole body of
// a card read ("23.", "87."), a PIN entry ("31.") and a MAC request ("80.",
// "81.": key and data), and the data of the card-data items of a "33."
// message (track and account tags, the PIN block, cardholder name and
// expiry, the encrypted and masked tracks).  Separators stay, so a frame's
// layout still shows.
void QD_dev_rba_trace_mask(QD_rba_trace_scan_t *scan, uint8_t *data, size_t len);

// The driver's record and slots for a handle of either dialect.
bool QD_dev_create_rba_dialect(QD_t *h, const QD_rba_dialect_t *dialect);
}

#endif
