// The ID TECH NGA readers (Spectrum Pro with its PIN pad, and Augusta):
// the frame that wraps every command and reply, the messenger that writes
// one command at a time and resends it, the two I/O layers that hand whole
// frames up, the judges of ACK/NAK replies, and the records and flows of
// the two drivers.  Internal to the library.
#ifndef KESTRIX_IDTECH_NGA_H
#define KESTRIX_IDTECH_NGA_H

#include "qd_driver_create.h"
#include "qd_handle.h"

#include <corlane/buf.h>
#include <corlane/event.h>
#include <corlane/list.h>
#include <corlane/parser.h>
#include <corlane/sm.h>

#include <cstdint>
#include <memory>
#include <string>

// ---- frame ----

// STX, 2-byte little-endian length, data, XOR, sum, ETX.
constexpr size_t NGA_FRAME_OVERHEAD = 6;
// The largest frame the layers assemble; anything longer is dropped whole.
constexpr size_t NGA_MAX_ASSEMBLY = 6000;

enum NgaReadCode {
    NGA_READ_OK = 0,
    NGA_READ_SHORT = 1,
    NGA_READ_NO_STX = 2,
    NGA_READ_NO_ETX = 3,
    NGA_READ_CHECK = 5
};

// ---- messenger ----

struct QD_messaging_idtech_t {
    Q_buf_t *send_buf = nullptr;
    QD_t *device = nullptr;
    uint32_t resend_count = 0;
    uint32_t max_resends = 3;
    uint64_t resend_interval_ms = 1000;
    Q_event_timer_t *timer = nullptr;
};

// Swipe classes of NAK codes during a card-data wait.
enum NgaSwipeClass { NGA_SWIPE_WAIT, NGA_SWIPE_FAIL, NGA_SWIPE_RETRY };

extern "C" {

QD_messaging_idtech_t *QD_messaging_idtech_create(QD_t *md);
void QD_messaging_idtech_destroy(QD_messaging_idtech_t *m);
// Moves the resend timer to another loop (a new connection's).
void QD_messaging_idtech_reinit_timer(QD_messaging_idtech_t *m, Q_event_t *loop);
void QD_messaging_idtech_send_message(QD_messaging_idtech_t *m, const uint8_t *data, size_t len);
void QD_messaging_idtech_send_message_hex(QD_messaging_idtech_t *m, const char *hex);
void QD_messaging_idtech_stop_resending(QD_messaging_idtech_t *m);
bool QD_messaging_idtech_trigger_resend(QD_messaging_idtech_t *m);
bool QD_messaging_idtech_has_more_resends(QD_messaging_idtech_t *m);
uint32_t QD_messaging_idtech_get_max_resends(QD_messaging_idtech_t *m);
void QD_messaging_idtech_set_max_resends(QD_messaging_idtech_t *m, uint32_t n);
uint64_t QD_messaging_idtech_get_resend_interval_ms(QD_messaging_idtech_t *m);
void QD_messaging_idtech_set_resend_interval_ms(QD_messaging_idtech_t *m, uint64_t ms);

bool QD_nga_parser_wrap_message(QD_t *md, Q_buf_t *out, const uint8_t *data, size_t len);
int QD_nga_parser_read_message(Q_parser_t *in, Q_parser_t *out);
Q_parser_t *QD_idtech_read_message(QD_t *md);
void QD_idtech_reset_layers(QD_t *md);

uint16_t QD_nga_nak_err_code(Q_parser_t *msg);
const char *QD_nga_err_code_to_string(uint16_t code, int dev_type);
const char *QD_nga_nak_to_string(Q_parser_t *msg, int dev_type);
QD_result_t QD_nga_err_code_to_result(uint16_t code);
NgaSwipeClass QD_nga_swipe_class(uint16_t code);
int QD_nga_handle_acknak_byte_ext(Q_parser_t *msg, QD_t *md, const char *what, QD_messaging_idtech_t *m,
                                  const uint16_t *ok_codes, size_t n_ok, const uint16_t *fail_codes,
                                  size_t n_fail, uint16_t *code_out);
int QD_nga_handle_acknak_byte(Q_parser_t *msg, QD_t *md, const char *what, QD_messaging_idtech_t *m);
int QD_nga_handle_swipe_response(Q_parser_t *msg, QD_t *md, const char *what, QD_messaging_idtech_t *m);
int QD_nga_ignore_swipe_response(Q_parser_t *msg, QD_t *md, const char *what, QD_messaging_idtech_t *m);
int QD_nga_handle_acknak_byte_swipe(Q_parser_t *msg, QD_t *md, const char *what, Q_event_timer_t *poll,
                                    uint32_t *counter, uint32_t max);
bool QD_idtech_msr_format_valid(uint8_t type);

bool QD_nga_read_len(Q_parser_t *p, uint32_t *out);
bool QD_nga_read_len_ex(Q_parser_t *p, uint64_t *out, unsigned n);
bool QD_nga_write_len_ex(Q_buf_t *buf, uint32_t len, unsigned count);
bool QD_nga_write_len(Q_buf_t *buf, uint32_t len);

void QD_idtech_log_error(QD_t *md, QD_result_t code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The link trace slot of both readers: the host's requests are dumped,
// the reader's frames show their kind and the command they answer only.
void QD_idtech_trace_io(QD_t *md, int type, const uint8_t *data, size_t len);
void QD_idtech_lowlevel_trace_io_cb(QD_t *md, int trace_type, int event_type, const uint8_t *data,
                                    size_t len);

bool QD_idtech_add_hid_composer(Q_io_t *io);
void QD_idtech_hid_composer_reset(Q_io_t *io);
void QD_idtech_hid_composer_set_size_check(Q_io_t *io, bool on);
bool QD_idtech_add_serial_composer(Q_io_t *io);
void QD_idtech_serial_composer_reset(Q_io_t *io);

// The load identifier from the terminal TLVs a reader returns: true with
// *loadid a new string (Q_free), or NULL when 9F4E is absent or not
// printable; false on a bad TLV or missing arguments.
bool QD_idtech_get_loadid_from_terminal_tags(QD_t *md, Q_parser_t *tlvs, char **loadid);

} // extern "C"

// ---- shared helpers of both drivers (C++ only) ----
namespace nga {

// Owning pointers of the library's parsers and lists.
using Parser = std::unique_ptr<Q_parser_t, void (*)(Q_parser_t *)>;
using StrList = std::unique_ptr<Q_list_str_t, void (*)(Q_list_str_t *)>;
using U64List = std::unique_ptr<Q_list_u64_t, void (*)(Q_list_u64_t *)>;

// How often a reader is polled for a card or for its status.
inline constexpr uint64_t POLL_MS = 500;

// The callbacks of the two I/O layers that have nothing to do.
inline bool layer_init(Q_io_layer_t *) {
    return true;
}
inline void layer_unregister(Q_io_layer_t *) {}

// Bytes as upper-case hex.
using qd::kit::hex;
// The slots both readers answer from what the handle knows: the device
// information, its load id, and a terminal-configuration table (new string
// of the caller, freed here).
QD_result_t report_info(QD_t *h);
QD_result_t report_loadid(QD_t *h);
QD_result_t report_loas(QD_t *h, char *table);
// The reply body after its first bytes as text (the identity replies).
std::string rest_text(Q_parser_t *p);
// Everything after the first occurrence of marker, or "" without it.
std::string after(const std::string &text, const std::string &marker);
void set_info(QD_t *h, const char *key, const std::string &value);
std::string get_info(QD_t *h, const char *key);
void set_result(QD_t *h, const char *key, const std::string &value);
// Compares the serial a reader reports with the one stored: true when it is
// the same reader (or the first one), which is then stored; false sets
// "serialnum_previous" and "serialnum" in the result and leaves the stored
// one as it was.
bool check_serial(QD_t *h, const std::string &serial);
// The load id reply, from the terminal TLVs on: stores "loadid" (empty when
// the reader holds no printable 9F4E); false on a bad TLV.
bool store_loadid(QD_t *h, Q_parser_t *tlvs);
void store_no_loadid(QD_t *h);
// An unsolicited LCD output message behind the three header bytes: the
// display kind (0 menu, 1 prompt, 2 message, 3 language menu, 4 clear),
// 5 (Q_SM_WAIT) when it is malformed, NGA_NOT_OUTPUT when p holds no
// output message (then nothing is consumed).
constexpr int NGA_NOT_OUTPUT = 6;
int check_output_message(QD_t *md, Q_parser_t *p, const char *name, Q_list_u64_t *tags, Q_list_str_t *texts,
                         const uint8_t header[3], bool augusta);
// ---- bootloader images (the PIN pad's and the Augusta's) ----
// Checks the image (its length, version and device name records) before
// anything is sent; false with INVALIDUSE and the error logged.
bool check_bootloader_image(QD_t *h, const uint8_t *data, size_t len, const char *device,
                            std::string *version);
// The bootloader's status reply (after its ACK): its version and block
// size; false with the error logged, also for a block size the image's
// data is no whole number of.
bool read_bootloader_status(QD_t *h, Q_parser_t *reply, size_t image_len, std::string *version,
                            uint32_t *block_size);
// The load address of the image's first data block.
uint32_t bootloader_first_address(const uint8_t *data);
// Where an upload stands: the next block (-2 and -1 the headers, then the
// data blocks, then the footer), its address and the image position.
struct BootloaderCursor {
    int64_t index = -2;
    uint32_t address = 0;
    uint32_t block_size = 0;
    size_t position = 64;
    bool footer_sent = false;
};
// The next block's message (hex), the cursor moved past it.
std::string next_bootloader_block(QD_t *h, const uint8_t *data, size_t len, BootloaderCursor &c);
// Frees a cursor kept in the per-operation store.
inline void destroy_bootloader_cursor(void *c) {
    delete static_cast<BootloaderCursor *>(c);
}

// Leaves m as the handle's operation flow.
using qd::install;
// Whether a display message's tags hold tag (last: as its last one).
bool has_tag(Q_list_u64_t *tags, uint64_t tag, bool last = false);
// The pre callback of a begin's continue: runs it only when the start left
// "needcontinue", which it takes out of the result.
bool continue_after_start(void *md, int *status, uint64_t *next);
// The pre callback of a card removal: reports EMV status 2 ("Waiting for
// card removal") and runs it.
bool report_card_removal(void *md, int *status, uint64_t *next);

} // namespace nga

// ---- TLV text, EMV load bodies and transaction bodies ----

// The amount a reader is sent for a zero amount: the kernel refuses 0.
#define NGA_ZERO_AMOUNT_DIGITS "000000000123"
constexpr size_t NGA_TERM_FLAGS = 40;

extern "C" {
bool QD_idtech_write_tlv_hex(Q_buf_t *buf, const char *tag_hex, const char *value_hex);
bool QD_idtech_write_tlv_hex_leftpad(Q_buf_t *buf, const char *tag_hex, const char *value_hex, size_t width);

bool QD_idtech_get_term_config_contact(QD_t *md, uint8_t flags[NGA_TERM_FLAGS], bool flag);
// 16 hex digits, new string (Q_free); NULL for NULL flags.
char *QD_idtech_term_config_to_hex(const uint8_t flags[NGA_TERM_FLAGS]);
bool QD_idtech_validate_cvm_config(QD_t *md);
const char *QD_idtech_get_loa_id_hex(QD_t *md);
bool QD_idtech_write_terminal(Q_buf_t *body, QD_t *md, const uint8_t flags[NGA_TERM_FLAGS]);
// The end of an EMV load: "loadid" becomes the load's own (field 31) when
// the load went through, and empty when it failed part way.
void QD_idtech_load_finished(QD_t *md, bool ok);
int QD_idtech_write_capk(Q_buf_t *body, QD_t *md, uint64_t rid_key, uint64_t capk_key);
bool QD_idtech_increment_capk(QD_t *md, uint64_t rid_key, uint64_t capk_key);
int QD_idtech_write_aid(Q_buf_t *body, QD_t *md, uint64_t rid_key, uint64_t aid_key);
bool QD_idtech_increment_aid(QD_t *md, uint64_t rid_key, uint64_t aid_key);
void QD_idtech_write_lang_tlv_buf(Q_buf_t *body, int lang);

bool QD_idtech_write_start_payment(QD_t *md, Q_buf_t *body, bool first_byte, uint64_t interfaces_key,
                                   uint64_t amount_key, uint64_t trantype_key);
void QD_idtech_write_continue_payment(QD_t *md, Q_buf_t *body, uint64_t amount_key);
void QD_idtech_write_complete_payment(QD_t *md, Q_buf_t *body, uint64_t icc_key, uint64_t offline_key);
// 0 failed, 1 card swiped, 2 no matching application, 3 EMV started.
int QD_idtech_process_start_payment_result(QD_t *md, Q_parser_t *reply, uint64_t scheme_key,
                                           uint64_t fallback_key, uint64_t icc_key, unsigned swipe_flags);
bool QD_idtech_process_continue_payment_result(QD_t *md, Q_parser_t *reply, uint64_t icc_key,
                                               uint64_t pending_key);
bool QD_idtech_process_complete_payment_result(QD_t *md, Q_parser_t *reply, uint64_t pending_key);
}

namespace nga {
using qd::kit::dev;
// The ends of both drivers' EMV loads: the state that finishes a load that
// went through, and the clean-up of one that failed.
inline int load_done(void *arg, uint64_t *) {
    QD_idtech_load_finished(dev(arg), true);
    return Q_SM_DONE;
}
inline int load_failed(void *arg, int, uint64_t *) {
    QD_idtech_load_finished(dev(arg), false);
    return Q_SM_DONE;
}
} // namespace nga

// ---- reader payloads ----

// The message tag of a line of free text in an LCD output message.
constexpr unsigned NGA_MSGTAG_CUSTOM = 43;

// What an MSR card-data record said about itself.
struct QD_idtech_msr_t {
    uint8_t track_len[3];
    uint32_t encrypted_len[3];
    uint32_t hash_len;
    uint32_t key_id_len;
    bool masked[3], encrypted[3], hashed[3];
    bool serial_present, key_id_present;
    unsigned encryption; // the scheme number of QD_idtech_e2e_to_string
    bool fallback;
    bool mac_present;
};

extern "C" {
bool QD_nga_read_response_code(Q_parser_t *msg, bool find_tag, uint16_t *code, bool *flag0, bool *flag1);
const char *QD_nga_response_code_to_string(uint16_t code);
bool QD_nga_parser_consume_hex(Q_parser_t *p, const char *hex);
// New strings (Q_free).
char *QD_nga_parser_read_numeric(Q_parser_t *p);
char *QD_idtech_read_next_tlv_strdup(Q_parser_t *p, char **value_hex, bool *masked, bool *encrypted);
int QD_idtech_display_mode_to_tag(QD_t *md, uint8_t mode);
unsigned QD_idtech_code_to_msgtag(uint8_t code);
const char *QD_idtech_msgtag_to_str(unsigned tag, int lang);
bool QD_nga_parse_output_message(Q_parser_t *msg, QD_t *md, const char *what, Q_list_u64_t *tags,
                                 Q_list_str_t *texts);
const char *QD_idtech_e2e_to_string(unsigned scheme);
unsigned QD_idtech_string_to_e2e(const char *name);
QD_result_t QD_idtech_read_msr(QD_t *md, Q_parser_t *data, const char **err, QD_idtech_msr_t *rec);
}

#endif
