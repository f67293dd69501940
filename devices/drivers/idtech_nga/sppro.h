// The Spectrum Pro driver: its record, per-operation keys, backend and
// flows.  The reader reaches its SmartPIN PIN pad only through command
// passthrough.
#ifndef KESTRIX_SPECTRUM_PRO_H
#define KESTRIX_SPECTRUM_PRO_H

#include "idtech_nga/idtech_nga.h"

#include <string>

struct QD_spectrum_pro_data_t {
    QD_messaging_idtech_t *messenger = nullptr;
    Q_event_timer_t *poll_timer = nullptr;
    Q_event_timer_t *overall_timer = nullptr;
    Q_event_timer_t *delay_timer = nullptr;
    uint32_t no_response_count = 0;
    bool pinpad_connected = false;
    bool pinpad_paired = false;
    bool magdata_present = false;
    // When the running wait for card removal began (monotonic ms): the
    // first 3 s of it go without a beep.
    int64_t removal_started_ms = 0;
};

// Keys of the per-operation store.
enum SpectrumProKey : uint64_t {
    SP_TRANTYPE = 1,
    SP_IN_EMV = 2,
    SP_START_ICC_DATA = 3,
    SP_FW_NAME = 5,
    SP_FW_DATA = 6,
    SP_FW_CMD_PREFIX = 7,
    SP_FW_REPLY_CMD = 8,
    SP_FW_BLOCK_INDEX = 9,
    SP_FW_CURSOR = 10,
    SP_FW_TOTAL = 11,
    SP_CARD_SEATED = 12,
    SP_CARD_INSERTED = 13,
    SP_E2E_TYPE = 14,
    SP_ICC_FALLBACK = 15,
    SP_AMOUNT = 16,
    SP_INTERFACES = 17,
    SP_CARD_TIMEOUT_MS = 18,
    SP_RID_INDEX = 19,
    SP_CAPK_INDEX = 20,
    SP_AID_INDEX = 21,
    SP_ICC_DATA = 22,
    SP_OFFLINE = 23,
    SP_CONFIRM_TEXT = 24,
    SP_INPUT_TYPE = 25,
    SP_FKEY_LISTENING = 26,
    SP_CARDCLASS_BITS = 27,
    SP_MENU_CLASSES = 28,
    SP_AMOUNT_SELECT_TYPE = 29,
    SP_AMOUNT_LIST = 30,
    SP_DISPLAY_LINE_1 = 31, // to 34
    SP_DISPLAY_INDEX = 35,
    SP_MENU_ENTRIES = 38,
    SP_MENU_SELECTED = 39,
    SP_MENU_FIRST = 40,
    SP_MENU_TIMEOUT_MS = 41,
    SP_BEEP_MS = 42,
    SP_TRIPLE_BEEP_COUNT = 43,
    SP_LAST_KEY = 43
};

// Button codes of PIN pad messages.
enum SpectrumProButton : unsigned {
    SP_BUTTON_NONE = 0,
    SP_BUTTON_HEADER = 1,
    SP_BUTTON_TIMEOUT = 2,
    SP_BUTTON_F1 = 3,
    SP_BUTTON_F2 = 4,
    SP_BUTTON_F3 = 5,
    SP_BUTTON_CANCEL = 6,
    SP_BUTTON_CLEAR = 7,
    SP_BUTTON_ENTER = 8,
    SP_BUTTON_LAST = 11
};

constexpr uint64_t SP_TIMEOUT_MS = 4000;

extern "C" {
QD_spectrum_pro_data_t *QD_spectrum_pro_data(QD_t *md);
QD_spectrum_pro_data_t *QD_spectrum_pro_data_create(QD_t *md);
void QD_spectrum_pro_data_destroy(QD_spectrum_pro_data_t *d);
void QD_spectrum_pro_reinit_timers(QD_t *md, Q_event_t *loop);
void QD_spectrum_pro_clear_state(QD_t *md, bool full);

int QD_spectrum_pro_send_standard_request_ex(QD_t *md, uint64_t *next, const char *command_hex,
                                             const char *payload_hex, uint32_t max_resends,
                                             uint64_t resend_interval_ms, uint64_t timeout_ms);
int QD_spectrum_pro_send_standard_request(QD_t *md, uint64_t *next, const char *command_hex,
                                          const char *payload_hex);
// A raw command (no length field) with its resends and operation timer.
void QD_spectrum_pro_send_raw(QD_t *md, const char *hex, uint32_t max_resends, uint64_t resend_interval_ms,
                              uint64_t timeout_ms);
bool QD_spectrum_pro_consume_header(Q_parser_t *p, uint8_t command_byte, uint32_t subcommand);
int QD_spectrum_pro_receive_empty_response(QD_t *md, uint64_t *next, uint8_t command_byte,
                                           uint32_t subcommand, const char *name, const uint16_t *accepted,
                                           size_t n_accepted, uint64_t retry_state);
int QD_spectrum_pro_receive_response_ignore_body(QD_t *md, uint64_t *next, uint8_t command_byte,
                                                 uint32_t subcommand, const char *name,
                                                 const uint16_t *accepted, size_t n_accepted,
                                                 uint16_t *nak_code_out, uint64_t retry_state);
// As QD_spectrum_pro_receive_response_ignore_body, for a command to the PIN
// pad: what the PIN pad sends on its own before the answer (key presses,
// late answers to listening, digits) is dropped and the wait goes on.
int QD_spectrum_pro_receive_pinpad_response_ignore_body(QD_t *md, uint64_t *next, uint8_t command_byte,
                                                        uint32_t subcommand, const char *name,
                                                        const uint16_t *accepted, size_t n_accepted,
                                                        uint16_t *nak_code_out, uint64_t retry_state);
int QD_spectrum_pro_check_for_output_message(Q_parser_t *p, QD_t *md, const char *name, Q_list_u64_t *tags,
                                             Q_list_str_t *texts);
bool QD_spectrum_pro_parse_field(Q_parser_t *p, Q_parser_t *out);
bool QD_spectrum_pro_consume_field(Q_parser_t *p);
unsigned QD_spectrum_pro_button_from_peek(Q_parser_t *p);
bool QD_spectrum_pro_button_is_final(unsigned code);
const char *QD_spectrum_pro_button_to_string(unsigned code);
bool QD_spectrum_pro_supports_enc_pin(QD_t *md);
const char *QD_spectrum_pro_prompt_to_string(unsigned index);
const char *QD_spectrum_pro_prompt_to_enchex(unsigned index, int lang);
// The transaction type and amount as display lines; the number of lines.
unsigned QD_spectrum_pro_display_trantype_amount(QD_t *md);
// New string (Q_free).
char *QD_spectrum_pro_get_loas(QD_t *md);
int QD_spectrum_pro_parse_reader_status(QD_t *md, Q_parser_t *p, char *err, size_t errsize);
// Stops the messenger's resends and the operation timer: a reply came.
void QD_spectrum_pro_reply_handled(QD_t *md);
// Splits text into at most 4 lines of at most 20 characters into the
// display keys; truncate false fails (0) on a word that does not fit.
unsigned QD_spectrum_pro_set_display_lines(QD_t *md, const char *text, bool truncate);

// Flows (each a new machine the caller owns).
Q_state_machine_t *QD_spectrum_pro_flow_open(void);
Q_state_machine_t *QD_spectrum_pro_flow_open_reboot(void);
Q_state_machine_t *QD_spectrum_pro_flow_start_session(void);
Q_state_machine_t *QD_spectrum_pro_flow_end_session(void);
Q_state_machine_t *QD_spectrum_pro_flow_reboot(void);
Q_state_machine_t *QD_spectrum_pro_flow_enable_passthrough(void);
Q_state_machine_t *QD_spectrum_pro_flow_disable_passthrough(void);
// Adds to m the state id that turns the PIN pad passthrough on, with a
// clean-up whose one state cleanup_id turns it off; names are the names of
// m's states, which name that clean-up state too.
bool QD_spectrum_pro_add_passthrough_subm(Q_state_machine_t *m, uint64_t id, uint64_t cleanup_id,
                                          Q_state_machine_namer names);
Q_state_machine_t *QD_spectrum_pro_flow_message_display(void);
Q_state_machine_t *QD_spectrum_pro_flow_message_display_in_passthrough(void);
Q_state_machine_t *QD_spectrum_pro_flow_message_clear(void);
Q_state_machine_t *QD_spectrum_pro_flow_message_clear_in_passthrough(void);
Q_state_machine_t *QD_spectrum_pro_flow_reader_status(void);
Q_state_machine_t *QD_spectrum_pro_flow_start_listening_fkey(void);
Q_state_machine_t *QD_spectrum_pro_flow_fkey_press_delay(void);
Q_state_machine_t *QD_spectrum_pro_flow_stop_listening(void);
Q_state_machine_t *QD_spectrum_pro_flow_stop_listening_in_passthrough(void);
Q_state_machine_t *QD_spectrum_pro_flow_disable_beeper(void);
Q_state_machine_t *QD_spectrum_pro_flow_enable_beeper(void);
Q_state_machine_t *QD_spectrum_pro_flow_single_beep(void);
Q_state_machine_t *QD_spectrum_pro_flow_triple_beep(void);
Q_state_machine_t *QD_spectrum_pro_flow_disable_beeper_in_passthrough(void);
Q_state_machine_t *QD_spectrum_pro_flow_enable_beeper_in_passthrough(void);
Q_state_machine_t *QD_spectrum_pro_flow_single_beep_in_passthrough(void);
Q_state_machine_t *QD_spectrum_pro_flow_triple_beep_in_passthrough(void);
Q_state_machine_t *QD_spectrum_pro_flow_pinpad_pair(void);
Q_state_machine_t *QD_spectrum_pro_flow_load(void);
Q_state_machine_t *QD_spectrum_pro_flow_load_clear_capks(void);
Q_state_machine_t *QD_spectrum_pro_flow_load_clear_terminal(void);
Q_state_machine_t *QD_spectrum_pro_flow_load_clear_aids(void);
Q_state_machine_t *QD_spectrum_pro_flow_load_capks(void);
Q_state_machine_t *QD_spectrum_pro_flow_load_terminal(void);
Q_state_machine_t *QD_spectrum_pro_flow_load_aids(void);
Q_state_machine_t *QD_spectrum_pro_flow_pin(void);
Q_state_machine_t *QD_spectrum_pro_flow_input(void);
Q_state_machine_t *QD_spectrum_pro_flow_confirm(void);
// The menu of the selection flows: shows the menu entries, leaves the
// chosen index under SP_MENU_SELECTED.
Q_state_machine_t *QD_spectrum_pro_flow_menu(void);
Q_state_machine_t *QD_spectrum_pro_flow_cardclass(void);
Q_state_machine_t *QD_spectrum_pro_flow_select_amount(void);
// Keeps a copy of the caller's amount list for the tip or cash-back menu.
void QD_spectrum_pro_set_amount_list(QD_t *md, const Q_list_u64_t *list);

// Card entry: the card inserted and pulled out again, its stripe read on
// the way out (swipe); the same for a card already in the slot; the wait
// for a card seated in the slot; the wait for the card to be taken out
// (full: the form of the remove_card slot and of the chip flows).
Q_state_machine_t *QD_spectrum_pro_flow_swipe(void);
Q_state_machine_t *QD_spectrum_pro_flow_swipe_inserted(void);
Q_state_machine_t *QD_spectrum_pro_flow_insert_poll(void);
Q_state_machine_t *QD_spectrum_pro_flow_remove_card(bool full);
// Fills the display lines with the transaction line and the insert prompt;
// false (with the error logged) when they do not fit.
bool QD_spectrum_pro_insert_prompt_lines(QD_t *md);

// The chip transaction.
Q_state_machine_t *QD_spectrum_pro_flow_emv_begin(void);
Q_state_machine_t *QD_spectrum_pro_flow_emv_start(void);
Q_state_machine_t *QD_spectrum_pro_flow_emv_continue(void);
Q_state_machine_t *QD_spectrum_pro_flow_emv_complete(void);
Q_state_machine_t *QD_spectrum_pro_flow_emv_cancel(void);
Q_state_machine_t *QD_spectrum_pro_flow_emv_cancel_cleanup(void);
Q_state_machine_t *QD_spectrum_pro_flow_close(void);

// Firmware: the reader's application (name under SP_FW_NAME, file under
// SP_FW_DATA), and the PIN pad's bootloader image.
Q_state_machine_t *QD_spectrum_pro_flow_update_fw(void);
Q_state_machine_t *QD_spectrum_pro_flow_pinpad_update_fw(void);
}

extern "C" {
// The reply of a PIN pad or reader request, judged ACK/NAK under name:
// answers -1 with *out the rest of an ACK (the caller destroys it), else
// the state's answer: wait without a message, next to state self again for
// a message to ignore, error for a NAK.
int QD_spectrum_pro_take_ack(QD_t *md, uint64_t *next, uint64_t self, const char *name, Q_parser_t **out);
// Whether a timer of the record still runs.
bool QD_spectrum_pro_timer_running(Q_event_timer_t *t);
}

namespace sp {
inline Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}
inline bool flag(QD_t *h, uint64_t key) {
    bool v = false;
    return Q_hash_multi_u64_get_bool(h->driver_state, key, &v) && v;
}
// The handle's driver record.
inline QD_spectrum_pro_data_t *data(QD_t *h) {
    return QD_spectrum_pro_data(h);
}
// A message of the handle's language by its number; "" for none.
inline std::string msg(QD_t *h, int id) {
    const char *t = QD_msg_to_string_dev(h, id);
    return t != nullptr ? t : "";
}
} // namespace sp

#endif
