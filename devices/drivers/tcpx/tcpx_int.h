// The TCPX driver's own records, the keys of its per-operation state, and
// the message layer its flows share: TCPX messages (two-character id, '.',
// payload), the 6-bit packing of the card-reader and VEGA payloads, the
// VEGA EMV frames with their sequence ids, acknowledgements and queue, and
// the text and TLV helpers.  Internal to the library.
#ifndef KESTRIX_TCPX_INT_H
#define KESTRIX_TCPX_INT_H

#include "driver_kit.h"
#include "qd_format.h"
#include "qd_handle.h"

#include <corlane/event.h>
#include <corlane/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

// Kinds of a received message.
enum : int32_t {
    TCPX_KIND_GENERIC = 0,
    TCPX_KIND_CARD = 1,
    TCPX_KIND_VEGA_SYNC = 2,
    TCPX_KIND_VEGA_ASYNC = 3,
    TCPX_KIND_VEGA_ACK = 4,
};

// What parsing one received message found.
struct QD_tcpx_msg_hdr_t {
    int32_t kind;
    int32_t requeued;
    int32_t session_closed;
    char id[3];
    uint8_t code;
    uint8_t status;
    uint8_t seq_id;
};

// A message held for later: its header and the unread rest.
struct QD_tcpx_save_msg_t {
    QD_tcpx_msg_hdr_t hdr;
    Q_parser_t *parser;
};

// One per handle, made by the create function, freed by the destroy slot.
struct QD_tcpx_data_t {
    bool has_cless = false;
    uint8_t in_seq_id = 0;  // carried by the next VEGA command the driver sends
    uint8_t out_seq_id = 0; // of the last VEGA command the terminal sent
    Q_event_timer_t *force_delay_timer = nullptr;
    Q_event_timer_t *resend_timer = nullptr;
    uint64_t resend_ms = 2000;
    uint16_t resend_count = 0;
    std::string last_frame; // the last VEGA command as written, for resending
    std::deque<QD_tcpx_save_msg_t> async_queue;
    std::deque<QD_tcpx_save_msg_t> pending_msgs;
    uint32_t key_mode = 0; // 0 master/session, 1 session
    std::vector<std::string> cless_aids;
    std::vector<std::string> cless_rids;
    std::string kernel_version;
    std::string last_rx_payload;
    QD_tcpx_msg_hdr_t last_rx_hdr{};
    std::string prev_tx, prev_tx_id;
    std::string last_tx, last_tx_id;
    // Where the link trace stands in the frames of each direction (reads,
    // writes), so that secrets are masked in frames that come in pieces.
    struct TraceScan {
        int pos = -1; // in a frame: bytes after its STX; -1 outside
        bool masking = false;
        char id[2] = {0, 0};
    } trace_scan[2];
};

// Keys of the per-operation state (the handle's driver_state).
enum QD_tcpx_key : uint64_t {
    TCPX_IN_EMV = 1,
    TCPX_TRANTYPE = 2,
    TCPX_AMOUNT = 3,
    TCPX_IS_DEBIT = 4,
    TCPX_CARD_IFACE = 5, // the interface the card came by (a QD_INTERFACE_ bit)
    TCPX_AID = 6,
    TCPX_APP_MENU_SHOWN = 7,
    TCPX_LANG_MENU_SHOWN = 8,
    TCPX_CALLBACK_DATA = 9,
    TCPX_NO_AID_MATCH = 10,
    TCPX_AWAIT_ACK = 12,
    TCPX_ASYNC_DURING_ACK = 13,
    TCPX_INTERFACES = 14, // the interfaces offered (QD_INTERFACE_ bits)
    TCPX_CARD_WAIT_MS = 15,
    TCPX_HOST_ICC = 16,
    TCPX_OFFLINE = 17,
    TCPX_VEGA_RCODE = 18,
    TCPX_VEGA_DATA = 19,
    TCPX_APP_LIST = 20,
    TCPX_DECLINED = 21,
    TCPX_PIN_BYPASSED = 22,
    TCPX_PIN_BACK = 23,
    TCPX_SEE_PHONE = 24,
    TCPX_KEYED_VERIFY = 25,
    TCPX_PIN_ACCOUNT = 26,
    TCPX_INPUT_TYPE = 27,
    TCPX_REOPEN_TRIED = 28,
    TCPX_INIT_DATA = 29,
    TCPX_DATETIME = 30,
    TCPX_CARD_CLASSES = 31,
    TCPX_SELECT_TYPE = 32,
    TCPX_AMOUNT_LIST = 33,
    TCPX_PIN_KEY = 34,
    TCPX_MAC_KEY = 35,
    TCPX_DATA_KEY = 36,
    TCPX_MAC_DATA = 37,
    TCPX_MAC = 38,
    TCPX_MAC_REST = 39,
    TCPX_MAC_BLOCK = 40,
    TCPX_MAC_LAST_BLOCK = 41,
    TCPX_TEXT = 42,
    TCPX_MENU_TITLE = 43,
    TCPX_MENU_ITEMS = 44,
    TCPX_MENU_TAGS = 45,
    TCPX_MENU_SELECTION = 46,
    TCPX_QUIET_CANCEL = 47,
    TCPX_BITMAP = 48,
    TCPX_BEEP_OUT = 49,
    TCPX_DISPLAY_OUT = 50,
    TCPX_REMOVE_SHOWN = 51,
};

// VEGA service codes the driver sends or looks for.
enum : uint8_t {
    VEGA_SC_EMV_INIT = 0,
    VEGA_SC_START = 2,
    VEGA_SC_SELECT_APPLICATION = 3,
    VEGA_SC_SELECT_LANGUAGE = 5,
    VEGA_SC_GET_AMOUNT = 6,
    VEGA_SC_CONFIRM = 7,
    VEGA_SC_GET_ONLINE_PIN = 8,
    VEGA_SC_RELEASE_SSA = 9,
    VEGA_SC_GET_PREVIOUS_AMOUNT = 10,
    VEGA_SC_GO_ONLINE = 14,
    VEGA_SC_STOP_TRANSACTION = 17,
    VEGA_SC_CALL_BACK = 18,
    VEGA_SC_GET_VERSIONS = 19,
    VEGA_SC_PASS_ICC_CVM_LIST = 20,
    VEGA_SC_START_CONTACTLESS = 25,
    VEGA_SC_MOBILE_PHONE_MESSAGE = 32,
    VEGA_SC_NONE = 255,
};

// EMV status values the flows report.
enum : int {
    TCPX_EMVSTATUS_NONE = 0,
    TCPX_EMVSTATUS_PIN = 1,
    TCPX_EMVSTATUS_ACCOUNT = 3,
    TCPX_EMVSTATUS_LANGUAGE = 4,
    TCPX_EMVSTATUS_APPLICATION = 5,
};

// Session frame types.
enum : uint8_t { VEGA_SYNC_OPEN = 2, VEGA_SYNC_CLOSE = 3, VEGA_SYNC_AUTO_INIT = 16 };

// The most data one VEGA command carries.
#define TCPX_VEGA_MAX_DATA 498
// The resend interval of a VEGA command when the sender names none.
#define TCPX_VEGA_RESEND_MS 2000
// The operation timer of a plain request and of a session frame.
#define TCPX_TIMEOUT_DEFAULT 10000
#define TCPX_TIMEOUT_SESSION 600000
// The terminal's amount answer never carries zero: a zero amount goes out
// as this many minor units.
#define TCPX_ZERO_AMOUNT_SENT 123
// The terminal's data table record that holds the load identifier.
#define TCPX_LOADID_RECORD 300

// ---- pure helpers (tcpx_backend.cpp) ----
namespace tcpx {

// Bytes of hex text ("" when it is not hex), and bytes as hex text.
std::string from_hex(const std::string &hex);
std::string to_hex(const std::string &bytes);
// 6-bit packing of "F0"/"F1" payloads, both ways.
std::string pack(const std::string &bytes);
std::string unpack(const std::string &chars);
// One VEGA TLV at the parser's place as standard TLV text (appended to
// out); false when fewer than 4 bytes remain or the value is short (the
// parser is then where it was).
bool vega_tlv_to_std(Q_parser_t *p, std::string &out, size_t *value_offset, size_t *value_hexlen);
// Every VEGA TLV left in the parser as one text; false on the first that
// cannot be read (out then holds those before it).
bool vega_tlvs_to_std(Q_parser_t *p, std::string &out);
// A standard BER TLV: tag (hex text), length (width when non-zero, else the
// data's), the value right-aligned in it with 0x00 on the left.
bool write_std_tlv(std::string &out, const char *tag_hex, const uint8_t *data, size_t len, size_t width);
// A VEGA TLV: tag and length as two bytes each, big-endian.
bool write_vega_tlv(std::string &out, uint16_t tag, const uint8_t *data, size_t len, size_t width);
// The VEGA form of standard TLV text appended to out; h (may be NULL) gets
// the log lines, each led by prefix.
bool vega_from_std(QD_t *h, std::string &out, const char *std_hex, const char *prefix);
// Amount text in minor units by exponent, adjusted by adj and clamped to
// 0 ... 0xFFFFFFFF, as 6 bytes of BCD or 4 bytes binary.
std::string amount_bytes(const char *amount, int exponent, int adj, bool bcd);
// The display layout of text for lines (1 to 4) of 16 characters.
std::string display_layout(const std::string &text, int lines);
// The 16-character serial number answer normalised ("123456 000000AB" is
// "AB123456"); false with the fault text in err.
// long_form (may be NULL) tells whether the long form was met.
bool normalize_serial(const std::string &raw, std::string &serial, std::string &err,
                      bool *long_form = nullptr);
// The VEGA command frame (unpacked "F1" payload) the driver sends.
std::string vega_command(uint8_t seq, uint8_t scode, uint8_t rcode, const uint8_t *data, size_t len);
// A session ("sync") frame of a type.
std::string vega_sync(uint8_t type);
// The CSV of terminal configurations for a kernel version.
std::string loas_csv(const std::string &kernel_version);
// The bytes of one load field for an AID and interface (or def when it is
// empty), right-aligned in width bytes when width is non-zero.
bool write_field_ex(std::string &out, QD_t *h, const char *aid, uint64_t field, const char *def, size_t width,
                    bool cless, bool bcd);
// The Mastercard on-device CVM limit as standard TLV "DF8125".
bool write_mc_dcvmlimit(QD_t *h, std::string &out, const char *aid);
// Every AID the contactless parameter load names: the framework's
// contactless MSD AIDs, then each RID's AIDs of both interfaces, each once.
std::vector<std::string> all_aids(QD_t *h);
// The init data of an EMV parameter load from the handle's load data;
// false with the error recorded on the handle.
bool build_init_data(QD_t *h, std::string &out);
// The account field of a PIN request: the account without its check
// digit, its last 12 digits, "0"-filled on the left.
std::string pin_account_field(const std::string &account);
// The swipe data of a card-reader reply (its swipe status first) as the
// result's "trackdata"; false with the error recorded.
bool swipe_tracks(QD_t *h, uint8_t status, const std::string &data);
// The entries of VEGA's application list (label, line feed, AID), each a
// length byte and its characters; false when one runs past the data.
bool app_entries(const std::string &data, std::vector<std::string> &out);
// The host's ICC answer with DF16 added when its 8A is two bytes.
std::string host_data_with_df16(const std::string &host);
// A printf format as a string.
using qd::format;
// Brand bits of QD_icc_brand.
inline constexpr uint32_t BRAND_VISA = 2, BRAND_MC = 4, BRAND_AMEX = 16, BRAND_DISCOVER = 32,
                          BRAND_INTERAC = 256;

} // namespace tcpx

extern "C" {

// ---- names ----
const char *QD_vega_scode_to_str(unsigned code);
const char *QD_vega_rcode_to_str(unsigned code);
const char *QD_vega_ack_error_to_str(unsigned code);
const char *QD_tcpx_kind_to_str(int kind);
bool QD_tcpx_version_less(const char *a, const char *b);

// ---- driver data ----
QD_tcpx_data_t *QD_tcpx_data_create(void);
void QD_tcpx_data_destroy(QD_tcpx_data_t *d);
QD_tcpx_data_t *QD_tcpx_data(QD_t *h);
void QD_tcpx_save_msg_destroy(QD_tcpx_save_msg_t *m);
void QD_tcpx_reinit_timers(QD_t *h, Q_event_t *loop);
void QD_tcpx_clear_state(QD_t *h, bool all);
bool QD_tcpx_has_cless(QD_t *h);
bool QD_tcpx_is_hybrid(QD_t *h);
QD_lang_t QD_tcpx_get_current_language(QD_t *h);
void QD_tcpx_log_error(QD_t *h, QD_result_t code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- sending ----
bool QD_tcpx_add_message(QD_t *h, const char *id, const void *data, size_t len);
bool QD_tcpx_add_message_str(QD_t *h, const char *id, const char *text);
bool QD_tcpx_add_card_message(QD_t *h, uint8_t function, uint8_t subfunction, const void *data, size_t len);
int QD_vega_send_emv(QD_t *h, uint8_t scode, uint8_t rcode, const void *data, size_t len, uint64_t resend_ms);
int QD_vega_send_sync_message(QD_t *h, uint8_t type);
void QD_vega_send_ack(QD_t *h);
int QD_vega_send_amount(QD_t *h);

// ---- receiving ----
Q_parser_t *QD_tcpx_get_any_message(QD_t *h, QD_tcpx_msg_hdr_t *hdr, int *ok, const char *opname,
                                    bool queue_vega, bool *ack_seen);
Q_parser_t *QD_tcpx_get_basic_message(QD_t *h, char **id, uint8_t *status, int *ok, const char *opname);
Q_parser_t *QD_tcpx_get_basic_message_ex(QD_t *h, char **id, uint8_t *status, int *ok, bool strict,
                                         const char *opname);
Q_parser_t *QD_tcpx_get_card_message(QD_t *h, uint8_t *function, uint8_t *status, int *ok,
                                     const char *opname);
bool QD_tcpx_get_ack(QD_t *h, int *ok);
bool QD_tcpx_get_ack_or_async(QD_t *h, int *ok, bool *got_async);
int QD_vega_receive_sync_response(QD_t *h, uint8_t type, const char *opname, int *result);
int QD_vega_receive_emv(QD_t *h, const char *opname, uint8_t *scode, uint8_t *rcode, Q_parser_t **data,
                        bool *closed);
int QD_vega_receive_ack(QD_t *h, const char *opname);

// ---- the running transaction ----
// Its AID (key 6) belongs to the Interac RID.
bool QD_vega_is_interac(QD_t *h);
// The card came in contactless (key 5 is 4).
bool QD_vega_is_cless(QD_t *h);
// The load allows PIN bypass for its AID on its interface (false without
// an AID).
bool QD_vega_pin_bypass_allowed(QD_t *h);

// ---- queues ----
bool QD_tcpx_return_to_async_queue(QD_t *h, const QD_tcpx_msg_hdr_t *hdr, Q_parser_t *p);
void QD_tcpx_clear_async_queue(QD_t *h);
void QD_tcpx_flush_reads(QD_t *h);
// The link trace with key loads and MAC data masked.
void QD_tcpx_trace(QD_t *h, int type, const uint8_t *bytes, size_t len);

// ---- load fields ----
int QD_tcpx_currency_exp(QD_t *h, const char *aid);

// ---- contactless parameters (tcpx_load) ----
// Appends the terminal's contactless TLVs; rebuilds cless_aids and
// cless_rids first.
bool QD_tcpx_cless_write_terminal_tags(std::string *buf, QD_t *h);
bool QD_tcpx_cless_write_rid_tags(std::string *buf, QD_t *h, const char *rid);
bool QD_tcpx_cless_write_aid_tags(std::string *buf, QD_t *h, const char *aid);
// The per-AID TLVs of a contactless start (Visa, Discover, Interac).
bool QD_tcpx_cless_write_aid_start_tags(std::string *buf, QD_t *h);
// Reads the result of a tap from the result's "icc" (FF0B, FF18): the
// type (0 MSD, 1 EMV) and the CVM bits; adds 9F34 (and 9F53 for
// Mastercard) when the card gave none; an MSD result becomes "trackdata"
// with "goonline".  False with the error recorded.
bool QD_tcpx_cless_process(QD_t *h, int *type, uint32_t *cvm);
const char *QD_tcpx_cless_type_to_str(int type);
const char *QD_tcpx_cless_cvm_to_str(uint32_t bit);

// ---- slots (tcpx_interface) ----
uint32_t QD_dev_tcpx_caps(QD_t *h);
QD_result_t QD_dev_tcpx_connected(QD_t *h, Q_event_t *loop);
QD_result_t QD_dev_tcpx_open(QD_t *h);
QD_result_t QD_dev_tcpx_open_reboot(QD_t *h);
QD_result_t QD_dev_tcpx_close(QD_t *h);
void QD_dev_tcpx_destroy(QD_t *h);
QD_result_t QD_dev_tcpx_reboot(QD_t *h);
QD_result_t QD_dev_tcpx_payment_start_cancel(QD_t *h);
QD_result_t QD_dev_tcpx_ms_key_load(QD_t *h, const char *pin_key, const char *mac_key, const char *data_key);
QD_result_t QD_dev_tcpx_mac_generate(QD_t *h, const char *key, const char *data, bool enhanced);
QD_result_t QD_dev_tcpx_mac_verify(QD_t *h, const char *key, const char *data, const char *mac);
QD_result_t QD_dev_tcpx_display_string(QD_t *h, const char *text);
QD_result_t QD_dev_tcpx_info(QD_t *h);
QD_result_t QD_dev_tcpx_loas(QD_t *h);
QD_result_t QD_dev_tcpx_set_datetime(QD_t *h, int64_t seconds);
QD_result_t QD_dev_tcpx_get_loadid(QD_t *h);
QD_result_t QD_dev_tcpx_remove_card(QD_t *h);
QD_result_t QD_dev_tcpx_setup_io(QD_t *h, Q_io_t *io);
void QD_dev_tcpx_op_done(QD_t *h, int reason);

// ---- flows ----
Q_state_machine_t *QD_tcpx_flow_open(void);
Q_state_machine_t *QD_tcpx_flow_open_reboot(void);
Q_state_machine_t *QD_tcpx_flow_close(void);
Q_state_machine_t *QD_tcpx_flow_set_datetime(void);
Q_state_machine_t *QD_tcpx_flow_reboot(void);
Q_state_machine_t *QD_tcpx_flow_load_keys(void);
Q_state_machine_t *QD_tcpx_flow_get_loadid(void);
Q_state_machine_t *QD_tcpx_flow_save_loadid(void);
Q_state_machine_t *QD_tcpx_flow_mac_process(void);
Q_state_machine_t *QD_tcpx_flow_session_open(void);
Q_state_machine_t *QD_tcpx_flow_session_close(void);
Q_state_machine_t *QD_tcpx_flow_cancel_input(void);
Q_state_machine_t *QD_tcpx_flow_cancel_input_noerr(void);
Q_state_machine_t *QD_tcpx_flow_cancel_insert(void);
Q_state_machine_t *QD_tcpx_flow_cancel_swipe_insert(void);
Q_state_machine_t *QD_tcpx_flow_emv_cancel(bool remove_card);
Q_state_machine_t *QD_tcpx_flow_display_message(void);
Q_state_machine_t *QD_tcpx_flow_clear_screen(void);
Q_state_machine_t *QD_tcpx_flow_display_image(void);
Q_state_machine_t *QD_tcpx_flow_remove_card(void);
Q_state_machine_t *QD_tcpx_flow_load(void);
// The chunks of the init data kept in key 29, each answered (states 4-6
// of the load).
Q_state_machine_t *QD_tcpx_flow_send_init_data(void);
Q_state_machine_t *QD_tcpx_flow_emv_init(void);
QD_result_t QD_dev_tcpx_load(QD_t *h, bool full);
Q_state_machine_t *QD_tcpx_flow_confirm(void);
Q_state_machine_t *QD_tcpx_flow_menu(void);
Q_state_machine_t *QD_tcpx_flow_cardclass(void);
Q_state_machine_t *QD_tcpx_flow_select_amount(void);
Q_state_machine_t *QD_tcpx_flow_input(void);
Q_state_machine_t *QD_tcpx_flow_keyed(void);
Q_state_machine_t *QD_tcpx_flow_pin(void);
QD_result_t QD_dev_tcpx_confirm(QD_t *h, const char *text, const char *long_text, int trantype,
                                uint64_t amount);
QD_result_t QD_dev_tcpx_cardclass(QD_t *h, uint32_t classes);
QD_result_t QD_dev_tcpx_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                      const Q_list_u64_t *amounts, bool allow_other);
QD_result_t QD_dev_tcpx_input(QD_t *h, int input_type);
QD_result_t QD_dev_tcpx_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify);
QD_result_t QD_dev_tcpx_pin(QD_t *h, const char *account, int pin_type);

// ---- card payments ----
Q_state_machine_t *QD_tcpx_flow_card_wait(void);
Q_state_machine_t *QD_tcpx_flow_payment_start_swipe_inserted(void);
Q_state_machine_t *QD_tcpx_flow_emv_cless_start(void);
Q_state_machine_t *QD_tcpx_flow_emv_cless_restart(void);
Q_state_machine_t *QD_tcpx_flow_emv_contact_start(void);
Q_state_machine_t *QD_tcpx_flow_emv_contact_restart(void);
Q_state_machine_t *QD_tcpx_flow_emv_continue(void);
Q_state_machine_t *QD_tcpx_flow_emv_complete(void);
Q_state_machine_t *QD_tcpx_flow_payment_start(void);
Q_state_machine_t *QD_tcpx_flow_payment_begin(void);
QD_result_t QD_dev_tcpx_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces);
QD_result_t QD_dev_tcpx_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                      uint32_t interfaces, int64_t timeout_ms);
QD_result_t QD_dev_tcpx_payment_continue(QD_t *h, uint64_t amount, bool is_debit);
QD_result_t QD_dev_tcpx_payment_complete(QD_t *h, const char *icc, bool offline);
}

// ---- what every flow file shares (tcpx_flow_util.cpp) ----
namespace tcpxf {

constexpr uint32_t FLAGS = Q_SM_FLAG_FLOW;
// Card-reader functions, and the sub-function that cancels one.
inline constexpr uint8_t CARD_HYBRID = 5, CARD_CHIP = 7, SUB_CANCEL = 18;
// VEGA rcodes more than one stage answers or looks for.
inline constexpr uint8_t RC_OK = 1, RC_FROM_FILE = 8, RC_FAIL = 161, RC_NOT_INITIALIZED = 164;
// The operation timer of a VEGA EMV step.
inline constexpr uint64_t VEGA_STEP_MS = 150000;
// The text that asks for the card to be removed.
inline constexpr int TEXT_REMOVE_CARD = 44;
// The field separator of the terminal's payloads.
inline constexpr char FS = '\x1c';

using qd::kit::dev;
QD_tcpx_data_t *D(QD_t *h);
Q_hash_multi_u64_t *st(QD_t *h);
bool key_bool(QD_t *h, uint64_t key);
uint64_t key_uint(QD_t *h, uint64_t key);
std::string key_str(QD_t *h, uint64_t key);
void start_timer(QD_t *h, uint64_t ms);
void stop_timer(QD_t *h);
std::string info_get(QD_t *h, const char *key);
void info_set(QD_t *h, const char *key, const std::string &value);
void result_set(QD_t *h, const char *key, const std::string &value);
// Sends a plain message and starts the operation timer.
void request(QD_t *h, const char *id, const std::string &payload, uint64_t ms = TCPX_TIMEOUT_DEFAULT);
// The next generic message: Q_SM_WAIT while none came, Q_SM_ERROR on a
// read error, Q_SM_NEXT with its id, status character and the rest of its
// payload (the operation timer stopped).
int reply(QD_t *h, const char *opname, std::string &id, char &status, std::string &rest);
// Sends a card-reader request (function, sub-function, no data) and
// starts the operation timer.
void card_request(QD_t *h, uint8_t function, uint8_t subfunction, uint64_t ms = TCPX_TIMEOUT_DEFAULT);
// The card reader's reply to it: Q_SM_WAIT while none came; Q_SM_NEXT when
// it is the function with status 0; else Q_SM_ERROR with failed as the
// text (the operation timer stopped once it came).
int card_reply(QD_t *h, uint8_t function, const char *opname, const char *failed);
// The driver's delay timer (prompt pacing, the contactless logo, PIN
// messages).  Unlike a QD_op_delay pause, a message read meanwhile does not
// end it: the card-removal wait reads the beep and prompt replies while the
// next beep is due.
void force_delay(QD_t *h, uint64_t ms);
bool force_delay_running(QD_t *h);
void result_remove(QD_t *h, const char *key);
std::string result_get(QD_t *h, const char *key);
// Q_SM_WAIT (with a 20 ms delay armed) while the link has unwritten data,
// else Q_SM_NEXT.
int wait_flush(QD_t *h);
// The bytes a key holds ("" when none).
std::string key_bytes(QD_t *h, uint64_t key);
// The acknowledgement of the VEGA command sent last; once it came the
// operation timer starts at ms.
int vega_ack(QD_t *h, const char *opname, uint64_t ms);
// How a VEGA EMV message is logged: both codes with their values and names,
// or the service code's name alone.
enum class VegaLog { CODES, SCODE_NAME };
// The next VEGA EMV message of the terminal: key 18 its rcode, key 19 its
// data (removed when it has none), the operation delay reset, its codes
// logged as form says.
int vega_message(QD_t *h, const char *opname, uint8_t &scode, uint8_t &rcode, VegaLog form = VegaLog::CODES);
// A service code VEGA asks with, and the state of the flow that answers it.
struct VegaRoute {
    uint8_t scode;
    uint64_t state;
};
// The answer state of an EMV stage: VEGA's next message, passing over the
// CVM list (sent for information only) and what pass accepts; the
// operation timer stops at the first one that counts.  A service code of
// routes sets *next to its state (Q_SM_NEXT, routed set); any other is left
// to the caller (Q_SM_NEXT, routed clear) with its codes in scode and rcode.
int vega_answer(QD_t *h, const char *opname, std::initializer_list<VegaRoute> routes,
                bool (*pass)(uint8_t scode, uint8_t rcode), uint8_t &scode, uint8_t &rcode, uint64_t *next,
                bool &routed, VegaLog form = VegaLog::CODES);
// A service code the state does not take: DEVICE_ERROR, Q_SM_ERROR.
int unexpected_scode(QD_t *h, uint8_t scode);
// The stop rcodes that end every EMV stage alike: 0 canceled, 159 the card
// pulled, 156/161/169/170 the chip failing (chip_code, chip_text) and, with
// blocked, 163/173 its applications blocked.  True (with *r the state's
// answer) when rcode is one of them.
bool stop_common(QD_t *h, uint8_t rcode, QD_result_t chip_code, const char *chip_text, bool blocked, int *r);
// The VEGA TLVs of key 19 as standard TLV text, each logged after prefix
// (" - tag: " follows it); false on the first that cannot be read, with
// failed recorded as the result (DEVICE_ERROR), or only logged when record
// is false (the tags of a stop, which decides the outcome itself).
bool vega_tags(QD_t *h, const char *prefix, const char *failed, std::string &out, bool record = true);
// Records the error and answers Q_SM_ERROR.
int fail(QD_t *h, QD_result_t code, const char *text);
// True while a pause of ms runs (the operation delay, reset once over).
bool pausing(QD_t *h, uint64_t ms = 20);
// Pre-callback of a display-message sub-flow that shows "PLEASE WAIT".
bool please_wait_pre(void *d, int *status, uint64_t *next);
// The sub-flow's done goes to state next; any other end is the state's.
int done_to(int status, uint64_t *next, uint64_t to);
// The EMV cancel with card removal as a clean-up machine (state 1).
Q_state_machine_t *emv_cancel_cleanup();
// The machines are built with the kit's builders, with the driver's FLAGS.
using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::add_cleanup_sub;
using qd::kit::add_sub;
using qd::kit::machine;

} // namespace tcpxf

#endif
