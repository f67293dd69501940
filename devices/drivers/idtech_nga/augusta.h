// The Augusta driver (Augusta, Augusta S and MiniSmart II readers over USB
// HID): its record, per-operation keys, backend and flows.
#ifndef KESTRIX_AUGUSTA_H
#define KESTRIX_AUGUSTA_H

#include "idtech_nga/idtech_nga.h"

#include <string>
#include <vector>

// Reader models, used as bits.
enum AugustaModel : unsigned {
    AUG_MODEL_UNKNOWN = 0,
    AUG_MODEL_AUGUSTA = 1,
    AUG_MODEL_AUGUSTA_S = 2,
    AUG_MODEL_MINISMART = 4
};

struct QD_augusta_data_t {
    QD_messaging_idtech_t *messenger = nullptr;
    Q_event_timer_t *poll_timer = nullptr;
    unsigned status_failures = 0;
    bool swipe_armed = false;
    unsigned model = AUG_MODEL_UNKNOWN;
    bool bootloader_pending = false;
    std::string saved_location;
    std::string update_name;
    std::vector<uint8_t> update_data;
};

enum AugustaKey : uint64_t {
    AUG_TRANTYPE = 1,
    AUG_IN_EMV = 2,
    AUG_START_ICC_DATA = 3,
    AUG_FW_CURSOR = 4, // where the firmware upload stands (nga::BootloaderCursor)
    AUG_E2E_TYPE = 9,
    AUG_ICC_FALLBACK = 10,
    AUG_DATETIME = 11,
    AUG_AMOUNT = 12,
    AUG_INTERFACES = 13,
    AUG_TIMEOUT_MS = 14,
    AUG_RID_INDEX = 15,
    AUG_CAPK_INDEX = 16,
    AUG_AID_INDEX = 17,
    AUG_ICC_DATA = 18,
    AUG_OFFLINE = 19,
    AUG_LED_OFF_DELAY_MS = 20,
    AUG_LAST_KEY = 20
};

extern "C" {
QD_augusta_data_t *QD_augusta_data(QD_t *md);
QD_augusta_data_t *QD_augusta_data_create(QD_t *md);
void QD_augusta_data_destroy(QD_augusta_data_t *d);
void QD_augusta_clear_state(QD_t *md, bool all);
void QD_augusta_reinit_timer(QD_t *md, Q_event_t *loop);
int QD_augusta_send_standard_request(QD_t *md, uint64_t *next, const char *hex);
int QD_augusta_receive_empty_response(QD_t *md, uint64_t *next, const char *name, const uint16_t *accepted,
                                      size_t count, uint64_t wait_state);
// As the empty-reply receiver, but an ACK (or an accepted NAK, its code in
// *code) answers -1 with *out the rest of the reply for the caller to read.
int QD_augusta_receive_response(QD_t *md, uint64_t *next, const char *name, const uint16_t *accepted,
                                size_t count, uint64_t wait_state, Q_parser_t **out, uint16_t *code);
int QD_augusta_check_for_output_message(Q_parser_t *p, QD_t *md, const char *name, Q_list_u64_t *tags,
                                        Q_list_str_t *texts);
// The answer to the card-status request (724624): next with *repoll set
// while the card is not as wanted (or an answer was refused, up to the
// third time), wait without an answer, error on the third refusal.
int QD_augusta_receive_status_check(QD_t *md, uint64_t *next, bool *repoll, bool want_seated,
                                    uint64_t wait_state);
bool QD_augusta_run_augusta_pre(void *md, int *status, uint64_t *next);
char *QD_augusta_get_loas(void);

Q_state_machine_t *QD_augusta_flow_open(void);
Q_state_machine_t *QD_augusta_flow_open_reboot(void);
Q_state_machine_t *QD_augusta_flow_config_msr(void);
Q_state_machine_t *QD_augusta_flow_reboot(void);
Q_state_machine_t *QD_augusta_flow_set_datetime(void);
Q_state_machine_t *QD_augusta_flow_emv_cancel(void);
Q_state_machine_t *QD_augusta_flow_swipe(void);
Q_state_machine_t *QD_augusta_flow_icc_led_off(bool delay);
Q_state_machine_t *QD_augusta_flow_icc_led_blink(void);
Q_state_machine_t *QD_augusta_flow_icc_led_on(void);
Q_state_machine_t *QD_augusta_flow_take_control_msr_led(void);
Q_state_machine_t *QD_augusta_flow_release_control_msr_led(void);

// The EMV load and the chip transaction; the clean-up that cancels the
// reader's transaction (under cancel_id) and waits for the card (under
// remove_id); the wait for the card to be taken out.
Q_state_machine_t *QD_augusta_flow_load(void);
Q_state_machine_t *QD_augusta_flow_load_clear_capks(void);
Q_state_machine_t *QD_augusta_flow_load_clear_terminal(void);
Q_state_machine_t *QD_augusta_flow_load_clear_aids(void);
Q_state_machine_t *QD_augusta_flow_load_capks(void);
Q_state_machine_t *QD_augusta_flow_load_terminal(void);
Q_state_machine_t *QD_augusta_flow_load_aids(void);
Q_state_machine_t *QD_augusta_flow_emv_begin(void);
Q_state_machine_t *QD_augusta_flow_emv_start(void);
Q_state_machine_t *QD_augusta_flow_emv_continue(void);
Q_state_machine_t *QD_augusta_flow_emv_complete(void);
Q_state_machine_t *QD_augusta_flow_emv_cancel_cleanup(uint64_t cancel_id, uint64_t remove_id);
Q_state_machine_t *QD_augusta_flow_emv_remove_card(void);

// Firmware through the bootloader (the image in the driver record): into
// the bootloader, its status once it is back, then the blocks.
Q_state_machine_t *QD_augusta_flow_start_update_fw(void);
Q_state_machine_t *QD_augusta_flow_verify_reboot_update_fw(void);
Q_state_machine_t *QD_augusta_flow_resume_update_fw(void);
}

namespace aug {
// The handle's driver record.
inline QD_augusta_data_t *data(QD_t *h) {
    return QD_augusta_data(h);
}
} // namespace aug

#endif
