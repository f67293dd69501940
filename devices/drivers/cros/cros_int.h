// The CROS driver's own record, the keys of its per-operation state, its
// message layer and the channel layer beneath it.  Internal to the library.
#ifndef KESTRIX_CROS_INT_H
#define KESTRIX_CROS_INT_H

#include "qd_format.h"
#include "qd_handle.h"

#include <corlane/event.h>
#include <corlane/io.h>
#include <corlane/list.h>
#include <corlane/parser.h>
#include <corlane/sm.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// One per handle, made by the create function, freed by the destroy slot.
struct QD_cros_t {
    Q_event_timer_t *overall_timer = nullptr;
    Q_event_timer_t *force_delay_timer = nullptr;
    Q_event_timer_t *persistent_timer = nullptr;
    // Hex of the reader's 9F33, 9F35 and 9F40 as last read.
    std::string termcaps, termtype, addtermcaps;
    int model = 0;        // CROS_MODEL_*
    bool card_fw = false; // the firmware reads cards on every interface
    bool cancel_failed = false;
    bool removal_failed = false;
    bool contactless = false;
};

enum : int { CROS_MODEL_CHB2 = 0, CROS_MODEL_WPC2 = 1, CROS_MODEL_WPS3 = 2 };

// Keys of the per-operation state (the handle's driver_state).  Clearing
// "some" keeps 1-9.
enum QD_cros_key : uint64_t {
    CROS_IN_EMV = 1,
    CROS_MSD = 2,
    CROS_SEND_DATA = 3,
    CROS_IN_CANCEL = 4,
    CROS_TRANTYPE = 5,
    CROS_AMOUNT = 6,
    CROS_CARD_IN = 7,
    CROS_CANCEL_CMD = 8,
    CROS_INTERFACES = 10,
    CROS_TIMEOUT = 11,
    CROS_ONLINE_DATA = 12,
    CROS_OFFLINE = 13,
    CROS_KEYED = 14, // the keyed entry's flags, present for a keyed entry only
    CROS_KEYED_NO_TIMER = 15,
    CROS_DATA = 16,
    CROS_EXPECT = 17,
    CROS_TOLERATE = 18,
    CROS_EXPECT_NAME = 19,
    CROS_APP = 26,
    CROS_CANCEL_CHECK_CARD = 30,
    CROS_CANCEL_RESEND = 31,
    CROS_TEXT = 32,
    CROS_CONFIRM = 33,
    CROS_INPUT_TYPE = 34,
    CROS_INPUT = 35,
    CROS_SELECT_TYPE = 36,
    CROS_ALLOW_OTHER = 37,
    CROS_CHOICES = 38,
    CROS_STATUS = 39,
    CROS_WAIT_PREVIOUS = 40,
    CROS_CARD_ASKED = 41,
    CROS_DRAIN = 43,
    CROS_KEY_LAST = 43,
};

// Channel states.
enum : int {
    CROS_CH_START = 0,
    CROS_CH_BLE_NOTIFY = 1,
    CROS_CH_HANDSHAKE = 2,
    CROS_CH_FINAL = 3,
    CROS_CH_RUNNING = 4,
    CROS_CH_FAILED = 5
};

// A decoded packet header.
struct cros_channel_header_t {
    bool resend = false;
    uint8_t code = 0;  // 0 data or ACK, 1-6 NAK reason
    int count = 1;     // blocks of the message, 1-16
    uint8_t index = 0; // 0-based
};

#define CROS_MAX_BLOCKS 16
#define CROS_WRITE_QUEUE_MAX 32
#define CROS_RESEND_MS 2000
#define CROS_INIT_MS 10000
#define CROS_DEFAULT_TIMEOUT 5000

extern "C" {

// ---- channel layer (cros_channel) ----
Q_io_layer_t *QD_cros_add_channel_layer(Q_io_t *io, uint32_t link_kind);
void QD_cros_channel_layer_reset(Q_io_t *io);
// The layer's state (0-5) and its largest outgoing payload; -1 and 0
// without a layer.
int QD_cros_channel_state(Q_io_t *io);
size_t QD_cros_channel_block_size(Q_io_t *io);
// One packet as it goes on the wire (without the HID report framing).
void wrap_channel_packet(std::string *out, const cros_channel_header_t *hdr, const void *payload, size_t n);
// Reads a packet (HID: with its report byte first) in place: 0 and the
// payload left in buf, or the NAK reason (1, 2 or 6).
int unwrap_channel_packet(std::string *buf, bool hid, cros_channel_header_t *hdr);
const char *QD_cros_nak_to_string(int code);

// ---- messages (cros_messages) ----
const char *QD_cros_cmd_to_string(uint32_t cmd);
const char *QD_cros_result_nibble_to_string(int nibble);
const char *QD_cros_status_to_string(int status);
const char *QD_cros_txn_result_to_string(int result);
QD_result_t QD_cros_txn_result_code(int result);
// Command, status 0, length, data, CRC-8.
void QD_cros_build_message(std::string *out, uint32_t cmd, const void *data, size_t len);

QD_cros_t *QD_dev_cros_data(QD_t *h);
int QD_cros_send(QD_t *h, uint64_t *next, uint32_t cmd, const void *data, size_t len, uint64_t timeout_ms,
                 const char *name);
int QD_cros_send_hex(QD_t *h, uint64_t *next, uint32_t cmd, const char *hex, uint64_t timeout_ms,
                     const char *name);
int QD_cros_receive(QD_t *h, uint64_t *next, uint32_t *cmd, Q_parser_t **data, bool stop_timer,
                    const char *name);
int QD_cros_receive_expected_ex(QD_t *h, uint64_t *next, uint32_t expected, int mode, Q_parser_t **data,
                                const char *name);
int QD_cros_receive_expected(QD_t *h, uint64_t *next, uint32_t expected, Q_parser_t **data, const char *name);
void QD_cros_expect_ack(QD_t *h, uint32_t cmd, const char *name);
void QD_cros_expect_ack_ignore(QD_t *h, uint32_t cmd, const char *name, uint32_t tolerated);
int QD_cros_receive_payment_ack(QD_t *h, uint64_t *next, uint64_t success_state, bool auto_ack);
void QD_cros_set_cancel_cmd(QD_t *h, uint32_t cmd);
int QD_cros_state_reset_cancel(void *h, uint64_t *next);
bool QD_cros_in_cancel(QD_t *h);
void QD_cros_clear_state(QD_t *h, bool all);
void QD_cros_log_error(QD_t *h, QD_result_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void QD_cros_process_status(QD_t *h);
int QD_cros_process_transaction_result(QD_t *h);
void QD_cros_parser_destroy(void *p);
// Key 16: the data of the last message received (owned by the state).
void QD_cros_set_data(QD_t *h, Q_parser_t *data);
Q_parser_t *QD_cros_data(QD_t *h);

// ---- CAPK and AID lists ----
struct QD_cros_capk_t {
    std::string exponent, modulus, checksum;
    std::string key; // RID and the index right-aligned in 8 characters
    std::string rid, index;
    uint8_t slot = 0;
};
struct QD_cros_aid_t {
    std::string aid;
    int slot = 0;
    Q_hash_dict_t *tags = nullptr;
};
QD_cros_capk_t *QD_cros_capk_create(const char *rid, const char *index, const char *slot_hex);
QD_cros_capk_t *QD_cros_capk_create_uint(const char *rid, const char *index, unsigned slot);
void QD_cros_capk_destroy(QD_cros_capk_t *c);
bool QD_cros_capk_key_str(char *out, size_t size, const char *rid, const char *index);
bool QD_cros_capk_split_key_str(const char *key, char *rid, size_t rid_size, char *index, size_t index_size);
Q_list_t *QD_cros_capk_list_create(bool sorted);
// Adds a record the list then owns (sorted lists keep ascending slots).
bool QD_cros_capk_list_add(Q_list_t *list, QD_cros_capk_t *c);
void QD_cros_capk_list_destroy(Q_list_t *list);
QD_cros_capk_t *QD_cros_capk_list_find_by_key_str(Q_list_t *list, const char *key);
QD_cros_capk_t *QD_cros_capk_list_find(Q_list_t *list, const char *rid, const char *index);
QD_cros_capk_t *QD_cros_capk_list_find_by_slot(Q_list_t *list, unsigned slot);
QD_cros_aid_t *QD_cros_aid_create(const char *aid, int slot);
void QD_cros_aid_destroy(QD_cros_aid_t *a);
Q_list_t *QD_cros_aid_list_create(void);
bool QD_cros_aid_list_add(Q_list_t *list, QD_cros_aid_t *a);
void QD_cros_aid_list_destroy(Q_list_t *list);
QD_cros_aid_t *QD_cros_aid_list_find(Q_list_t *list, const char *aid);
QD_cros_aid_t *QD_cros_aid_list_find_not_empty(Q_list_t *list, size_t start);
Q_list_t *QD_cros_aid_list_take_all_empties(Q_list_t *list);

// ---- flows (cros_flows) ----
bool QD_cros_version_less(const char *a, const char *b);
Q_state_machine_t *QD_cros_flow_device_init(void);
Q_state_machine_t *QD_cros_flow_info(bool with_init);
Q_state_machine_t *QD_cros_flow_open(void);
Q_state_machine_t *QD_cros_flow_cancel(void);
Q_state_machine_t *QD_cros_flow_payment_complete(void);
Q_state_machine_t *QD_cros_flow_wait_for_remove(void);
Q_state_machine_t *QD_cros_flow_payment_start(void);

// ---- card data (cros_card) ----
// The data of "Device Return Check Card Result" into the result: Q_SM_DONE
// when the card data are complete, Q_SM_ERROR with the code and "error".
int QD_cros_card_data(QD_t *h, const uint8_t *data, size_t len);

// ---- payment start data (cros_start) ----
// The Start EMV data from keys 5, 10, 11 and 14 (it starts the overall
// timer and shows the card entry's EMV status); the date and time (DF04,
// appended); the Set Amount data from key 6 and the load data.
void QD_cros_start_emv_data(QD_t *h, std::string *out);
void QD_cros_datetime_data(QD_t *h, std::string *out);
void QD_cros_set_amount_data(QD_t *h, std::string *out);
// The application choice from "Device Return Application List": key 26
// and next 7, or the candidates offered to the host and next 6.
int QD_cros_select_app(QD_t *h, const uint8_t *data, size_t len, uint64_t *next);
// "Device Request Sending Data to Server" into the result: an online
// request ends the flow (Q_SM_DONE) or, for a magnetic-stripe tap, goes to
// its own completion (next 11); batch or reversal data next 13.
int QD_cros_go_online(QD_t *h, const uint8_t *data, size_t len, uint64_t *next);

// ---- EMV load (cros_load) ----
Q_state_machine_t *QD_cros_flow_load(void);
Q_state_machine_t *QD_cros_flow_load_capks(void);

// ---- prompts (cros_prompts) ----
Q_state_machine_t *QD_cros_flow_display_message(void);
Q_state_machine_t *QD_cros_flow_input_amount(void);
Q_state_machine_t *QD_cros_flow_select_amount(void);

// ---- slots (cros) ----
uint32_t QD_dev_cros_caps(QD_t *h);
QD_result_t QD_dev_cros_loas(QD_t *h);
void QD_dev_cros_trace(QD_t *h, int type, const uint8_t *data, size_t len);
}

// The states of the payment-start machine (cros_flows); the application
// selection and going online (cros_start) jump between them.
#define CROS_PAYMENT_START_STATES(S)                                                                         \
    S(INIT, 1)                                                                                               \
    S(START_EMV, 2)                                                                                          \
    S(DATETIME, 3)                                                                                           \
    S(SET_AMOUNT, 4)                                                                                         \
    S(SELECT_APP, 5)                                                                                         \
    S(HOST_CHOICE, 6)                                                                                        \
    S(RETURN_APP, 7)                                                                                         \
    S(CONFIRM, 8)                                                                                            \
    S(CARD_DATA, 9)                                                                                          \
    S(GO_ONLINE, 10)                                                                                         \
    S(FAKE_COMPLETE, 11)                                                                                     \
    S(RECEIVE_ACK, 12)                                                                                       \
    S(DISPATCH, 13)                                                                                          \
    S(WAIT_FOR_REMOVE, 14)                                                                                   \
    S(RESET_CANCEL, 17)
Q_SM_STATES(cros_payment_start, CROS_PAYMENT_START_STATES)
#undef CROS_PAYMENT_START_STATES

// Hex helpers the driver's files share.
namespace qd::cros {
using qd::kit::hex;
using qd::kit::unhex;
// A BER-TLV object with a tag given in hex.
std::string tlv(const char *tag_hex, const std::string &value);
// printf into a string of whatever length it takes.
using qd::vformat;
// v as BCD in n bytes (its lowest digits when it has more).
std::string bcd(uint64_t v, size_t n);
// The top-level BER-TLV objects of the data, in order: tag (hex) and value
// bytes; it stops where the data end early.
std::vector<std::pair<std::string, std::string>> tlv_items(const void *data, size_t len);
inline std::vector<std::pair<std::string, std::string>> tlv_items(const std::string &b) {
    return tlv_items(b.data(), b.size());
}
// The first top-level object of the data whose tag is one of tags: its
// tag, with its value bytes in *value; empty when there is none.
std::string first_of(const void *data, size_t len, std::initializer_list<const char *> tags,
                     std::string *value);
// The machine m built, or NULL (m freed) when a step of it failed.
Q_state_machine_t *sm_checked(Q_state_machine_t *m, bool ok);
// The flags the driver's flows are made with.
inline constexpr uint32_t SM_FLAGS = Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK;
// The run of the persistent timer (ms) after a card read or a cancel that
// was skipped.
inline constexpr uint64_t PERSIST_MS = 500;

// A state callback's argument: the handle.
using qd::kit::dev;
// The per-operation state of the handle.
inline Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}
// The driver's record of the handle, NULL when it has none.
inline QD_cros_t *data(QD_t *h) {
    return QD_dev_cros_data(h);
}
// Whether the per-operation state holds key as true.
inline bool flag(QD_t *h, uint64_t key) {
    bool v = false;
    return Q_hash_multi_u64_get_bool(st(h), key, &v) && v;
}
// The bytes of hex text as a string, empty for NULL or text that is not
// hex.
inline std::string text_of(const char *hex_value) {
    std::string out;
    if (hex_value != nullptr) {
        unhex(hex_value, out);
    }
    return out;
}
} // namespace qd::cros

#endif
