// The NEO driver's own record, the keys of its per-operation state, its
// code tables, the "NEO" I/O layer, the frame messaging, the TLV functions,
// the result check and the flow builders.  Internal to the library.
#ifndef KESTRIX_NEO_INT_H
#define KESTRIX_NEO_INT_H

#include "qd_handle.h"

#include <corlane/buf.h>
#include <corlane/codec.h>
#include <corlane/io.h>
#include <corlane/list.h>
#include <corlane/parser.h>
#include <corlane/sm.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Reader models (0 until the open flow read the product type).
enum neo_model_t : uint32_t {
    NEO_MODEL_NONE = 0,
    NEO_MODEL_VP5300 = 1,
    NEO_MODEL_VP6300 = 2,
    NEO_MODEL_VP6800 = 3,
    NEO_MODEL_KIOSK_IV = 4,
    NEO_MODEL_VP3300 = 5,
    NEO_MODEL_VP3300BT = 6,
    NEO_MODEL_VP3300OEM = 7,
    NEO_MODEL_VP3350BT = 8,
    NEO_MODEL_VP3600 = 9,
    NEO_MODEL_VP8300 = 10,
    NEO_MODEL_VP8800 = 11,
};

enum neo_protocol_t : uint32_t {
    NEO_PROTO_NONE = 0,
    NEO_PROTO_NEO1 = 1,
    NEO_PROTO_NEO2 = 2,
    NEO_PROTO_AR3 = 3,
    NEO_PROTO_NGA = 4,
};

// One per handle, zeroed at creation, freed by the destroy slot.
struct neo_data_t {
    uint32_t model;
    uint32_t protocol;
    Q_list_str_t *key_slots; // filled by the open flow
    Q_list_str_t *aids;      // used by the load flow
};

// Keys of the per-operation state (the handle's driver_state).
enum neo_key : uint64_t {
    NEO_KEY_IN_EMV = 3,
    NEO_KEY_TRANTYPE = 4,
    NEO_KEY_AMOUNT = 5,
    NEO_KEY_QUICK_REMOVE = 7,
    NEO_KEY_INTERFACES = 8, // the interfaces offered (QD_INTERFACE_ bits)
    NEO_KEY_TIMEOUT_MS = 9,
    NEO_KEY_READ_IFACE = 10, // the interface the card was read by (a QD_INTERFACE_ bit)
    NEO_KEY_ICC = 11,
    NEO_KEY_OFFLINE = 12,
};

// Frame layout.
#define NEO_HEADER "ViVOtech2"
#define NEO_HEADER_LEN 10  // the 9 characters and a 0x00
#define NEO_FRAME_FIXED 16 // header, command, status, length, CRC
#define NEO_MAX_LEN 1500   // the splitter's limit on a length field
#define NEO_MAX_PAYLOAD 1484
#define NEO_MAX_PAYLOAD_AR3 1008
#define NEO_HID_DEFAULT_REPORT 64

// Request time-out of the device-management flows (ms).
#define NEO_TIMEOUT_DEFAULT 4000
#define NEO_REMOVE_POLL_MS 150

// Card payments.  9F02 when no amount is stored, or when a quick-remove
// payment has amount 0: the reader will not start on 0.
#define NEO_9F02_PLACEHOLDER 123
// 9C for every transaction type the reader takes: refunds, too, are read
// as purchases; the host decides what the card data is for.
#define NEO_9C_PAYMENT "00"
// The start time-out when the payment gave none, and the most that fits
// the one byte the contactless start carries it in.
#define NEO_START_TIMEOUT_DEFAULT_S 150
#define NEO_START_TIMEOUT_MAX_1B 255

// Contactless AID groups are numbered 0xE0 + position in one byte; group 0
// is the reader's default group.
#define NEO_MAX_CLESS_AIDS 32

// A row of the reader's display messages (command 0x61, mode 3).
struct neo_display_msg_t {
    uint8_t code;
    const char *text;
    int msg_id;
    int emv_status;
    QD_result_t result;
    const char *error;
};

// A row of the DFEE25 result codes.
struct neo_emv_code_t {
    uint16_t code;
    const char *text;
    QD_result_t result;
    int emv_status;
    const char *error;
};

// A row of the DFEE02 contactless error codes.
struct neo_cless_code_t {
    uint8_t code;
    const char *text;
    QD_result_t result;
    int emv_status;
};

// An ASCII lower-case copy: tags, language codes and serial numbers are
// compared without regard to case.
inline std::string neo_lower(std::string s) {
    for (char &c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Bytes as upper-case hex text ("" for none).
inline std::string neo_hex(const void *p, size_t n) {
    if (p == nullptr || n == 0) {
        return "";
    }
    char *t = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, p, n, 0);
    std::string s = t != nullptr ? t : "";
    Q_free(t);
    return s;
}

// A reply's payload as the receive calls hand it over, freed with it.
struct neo_payload_t {
    Q_parser_t *p = nullptr;
    neo_payload_t() = default;
    neo_payload_t(const neo_payload_t &) = delete;
    neo_payload_t &operator=(const neo_payload_t &) = delete;
    ~neo_payload_t() { Q_parser_destroy(p); }
    size_t len() const { return p != nullptr ? Q_parser_len(p) : 0; }
    const uint8_t *data() const { return p != nullptr ? Q_parser_data(p) : nullptr; }
    std::string text() const { return std::string(reinterpret_cast<const char *>(data()), len()); }
    // Hex text of the payload's bytes from offset `from` on.
    std::string hex(size_t from = 0) const {
        return len() > from ? neo_hex(data() + from, len() - from) : "";
    }
};

extern "C" {

// ---- tables (neo_tables) ----
const char *neo_model_to_string(uint32_t model);
const char *neo_protocol_to_string(uint32_t protocol);
uint32_t neo_model_to_protocol(uint32_t model);
const char *neo_cmd_to_string(uint16_t cmd);
// "Unknown" without driver data.
const char *neo_stat_to_string(QD_t *h, uint8_t cmd, uint8_t status);
QD_result_t neo_stat_to_result(uint8_t cmd, uint8_t status);
const neo_display_msg_t *neo_display_msg_find(uint8_t code);
size_t neo_display_msg_count(void);
size_t neo_cmd_count(void);
size_t neo_stat_count(void);
// The product-type row of a 3-byte product code: its model (0 = not
// supported) and name; false when the code is not in the table.
bool neo_product_find(const uint8_t code[3], uint32_t *model, const char **name);
// The minimum firmware of a model, NULL when it has none.
const char *neo_min_firmware(uint32_t model);
// Whether the installed version (starting at the digits before its first
// '.') is at least the minimum.
bool neo_firmware_ok(const char *installed, const char *minimum);
const neo_emv_code_t *neo_emv_code_find(uint16_t code);
size_t neo_emv_code_count(void);
const neo_cless_code_t *neo_cless_code_find(uint8_t code);
size_t neo_cless_code_count(void);
// RF state name and description (the 0xFF row for an unknown code).
void neo_rf_state(uint8_t code, const char **name, const char **desc);
// The card status text of SW1 SW2, NULL when not in the table.
const char *neo_card_status_text(uint8_t sw1, uint8_t sw2);

// ---- driver data and state (neo) ----
neo_data_t *neo_data(QD_t *h);
bool neo_in_emv(QD_t *h);
void neo_clear_state(QD_t *h, bool full);
void neo_log_error(QD_t *h, QD_result_t code, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The model's allowed configurations, NULL for a model that has none.
const char *neo_loas_text(uint32_t model);
uint32_t neo_caps_for(uint32_t protocol);

// ---- I/O layer (neo_io_layer) ----
// Adds the "NEO" layer for a connection of kind conn (QD_conn_t).
bool neo_add_io_layer(Q_io_t *io, uint32_t conn);
// What the layer makes of bytes read from a connection of kind conn (HID
// input reports of report_size bytes, 0 for the default, or a byte
// stream): the whole frames it would pass up, appended to frames.
bool neo_io_parse(uint32_t conn, size_t report_size, const uint8_t *data, size_t len, Q_buf_t *frames);

// ---- frames and messaging (neo_messaging) ----
// A whole frame of cmd (command high, sub-command low) with its CRC low
// byte first, appended to out; false when the payload is over max.
bool neo_frame_build(uint16_t cmd, const uint8_t *payload, size_t len, size_t max, Q_buf_t *out);
int neo_send(QD_t *h, uint16_t cmd, const uint8_t *payload, size_t len, const char *what);
int neo_send_hex(QD_t *h, uint16_t cmd, const char *hex, const char *what);
int neo_send_buf(QD_t *h, uint16_t cmd, Q_buf_t *buf, const char *what);
int neo_send_request(QD_t *h, uint16_t cmd, const char *what);
int neo_receive(QD_t *h, uint8_t expected, uint8_t *cmd, uint8_t *status, Q_parser_t **payload,
                const char *what);
int neo_receive_strict(QD_t *h, uint8_t expected, Q_parser_t **payload, const char *what);

// ---- TLV (neo_tlv) ----
bool neo_tlv_read_tlvs(QD_t *h, const uint8_t *data, size_t len, Q_hash_dict_t **std_out,
                       Q_hash_dict_t **prop_out, char *err, size_t errlen);
bool neo_tlv_read_tlvs_hex(QD_t *h, const char *hex, size_t hexlen, Q_hash_dict_t **std_out,
                           Q_hash_dict_t **prop_out, char *err, size_t errlen);
// New strings / byte arrays (Q_free), NULL with the reason in err.
char *neo_tlv_write_tlvs_hex(const Q_hash_dict_t *d, const char *tags, char *err, size_t errlen);
uint8_t *neo_tlv_write_tlvs_bin(const Q_hash_dict_t *d, const char *tags, size_t *outlen, char *err,
                                size_t errlen);
uint8_t *neo_tlv_build_tlv_bin(const char *tag, const uint8_t *value, size_t vlen, size_t *outlen, char *err,
                               size_t errlen);
uint8_t *neo_tlv_build_tlv_hex(const char *tag, const char *value, size_t *outlen, char *err, size_t errlen);
uint8_t *neo_tlv_build_tlv_num(const char *tag, uint64_t number, size_t width, size_t *outlen, char *err,
                               size_t errlen);
uint8_t *neo_tlv_build_tlv_money(const char *tag, const char *amount, size_t width, size_t *outlen, char *err,
                                 size_t errlen);

// ---- swipe data (neo_msr) ----
// The track text of a swipe's card-data record (DFEE23 as hex text): the
// masked tracks 1 and 2, then "|" and each encrypted track's hex; sets
// result "e_id" from the KSN.  New string (Q_free), NULL with the reason
// in err.
char *neo_msr_read(QD_t *h, const char *hex, char *err, size_t errlen);

// ---- result check (neo_result) ----
uint32_t neo_read_attribution(QD_t *h, uint8_t attribution, bool *msd);
bool neo_check_result(QD_t *h, uint32_t iface, const Q_hash_dict_t *tags, uint16_t *code);
// New string (Q_free).
char *neo_get_cless_limit(QD_t *h, const char *aid);

// ---- load tables (neo_loading) ----
// The TLVs of load type 1-9 (1 stripe contact, 2 stripe contactless,
// 3 contact defaults, 4 a contact AID, 5 contactless defaults or a default
// group, 6 Mastercard group, 7 American Express group, 8 Discover group,
// 9 a contactless AID) for aid (NULL for the terminal) and group (0 for
// none).  New bytes (Q_free) with their length and TLV count, NULL with
// the reason in err.
uint8_t *neo_load_table(QD_t *h, const char *aid, uint8_t group, int type, size_t *outlen, size_t *count,
                        char *err, size_t errlen);

// ---- device load (neo_flow_load) ----
// The LOA configuration (1-4) of the load data, checked against the
// terminal capabilities; false with the error set.
bool neo_loa_check(QD_t *h, uint8_t *config);
// The send list becomes the CAPK records of one interface; false with the
// error set.
bool neo_gen_capks(QD_t *h, bool cless);
Q_state_machine_t *neo_flow_load(void);
Q_state_machine_t *neo_flow_load_clear(void);
Q_state_machine_t *neo_flow_load_terminal_data(void);
Q_state_machine_t *neo_flow_load_capks(void);
Q_state_machine_t *neo_flow_load_aids(void);

// ---- card payments (neo_flow_emv) ----
// The 9F02 amount and the time-out in seconds a start sends.
uint64_t neo_start_amount(QD_t *h);
uint64_t neo_start_timeout_s(QD_t *h);
// Takes contactless out of the asked interfaces (a card is in the slot).
void neo_disable_cless(QD_t *h);
// Reads a start reply's payload into the result; false when the payment
// cannot go on (the error is set).
bool neo_start_read_tags(QD_t *h, const uint8_t *data, size_t len);
Q_state_machine_t *neo_flow_emv_cancel_cleanup(void);
Q_state_machine_t *neo_flow_emv_begin(void);
Q_state_machine_t *neo_flow_emv_start(void);
Q_state_machine_t *neo_flow_emv_continue(void);
Q_state_machine_t *neo_flow_emv_complete(void);

// ---- flows (neo_flow_open, neo_flow_emv_cancel) ----
Q_state_machine_t *neo_flow_open(void);
Q_state_machine_t *neo_flow_ping(void);
Q_state_machine_t *neo_flow_remove_card(void);
Q_state_machine_t *neo_flow_emv_cancel(void);

// ---- slots (neo) ----
uint32_t neo_slot_caps(QD_t *h);
QD_result_t neo_slot_loas(QD_t *h);
QD_result_t neo_slot_remove_card(QD_t *h);
}

// Shorthands the driver's files share.
namespace qd::neo {

// A state callback's argument: the handle.
using qd::kit::dev;

// The driver's record of a handle that has one.
inline neo_data_t &data(QD_t *h) {
    return *neo_data(h);
}

using Dict = std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)>;

// Text into the caller's error buffer (cut to fit), when there is one.
inline void put_err(char *err, size_t errlen, const std::string &text) {
    if (err != nullptr && errlen > 0) {
        std::snprintf(err, errlen, "%s", text.c_str());
    }
}

} // namespace qd::neo

#endif
