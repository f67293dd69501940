// The UPP names of the RBA driver's core run under its UPP dialect.
// Internal to the library.
#ifndef KESTRIX_UPP_H
#define KESTRIX_UPP_H

#include "rba/rba_card.h"
#include "rba/rba_flows.h"
#include "rba/rba_int.h"
#include "rba/rba_prompt.h"

extern "C" {
// Declares the UPP face of the driver: slot functions, builders that return state machines, and
// helpers for card data, tags, forms and signatures. Most are defined in upp.cpp as direct calls
// to the core function of the matching name, so a change in behaviour belongs in the core or its
// dialect. The approval functions are the exception, with code of their own in upp_approval.cpp.
// Both groups work on the same QD_t handle and RBA data, and the signature helpers share the
// core's type.
QD_result_t QD_dev_upp_setup_io(QD_t *h, Q_io_t *io);
// Model check only; false when the handle has no RBA data.
bool QD_dev_upp_can_video(QD_t *h);
bool QD_dev_upp_can_emv_cless(QD_t *h);
QD_result_t QD_dev_upp_loas(QD_t *h);
QD_result_t QD_dev_upp_open(QD_t *h);
QD_result_t QD_dev_upp_close(QD_t *h);
QD_result_t QD_dev_upp_upload_file(QD_t *h, const uint8_t *data, size_t len, const char *name);
QD_result_t QD_dev_upp_print(QD_t *h, const uint8_t *data, size_t len);
QD_result_t QD_dev_upp_load(QD_t *h, bool full);
QD_result_t QD_dev_upp_get_credentials(QD_t *h);
QD_result_t QD_dev_upp_e2e_load(QD_t *h, const char *package, bool reload);
QD_result_t QD_dev_upp_mac_generate(QD_t *h, const char *key, const char *data, bool enhanced);
QD_result_t QD_dev_upp_mac_verify(QD_t *h, const char *key, const char *data, const char *mac);
bool QD_dev_upp_prepare_file_upload_data(QD_t *h, const uint8_t *data, size_t len, const char *name);
// Call QD_dev_upp_prepare_file_upload_data first, since this one takes no file arguments.
bool QD_dev_upp_add_file_upload_message(QD_t *h);
Q_state_machine_t *QD_dev_upp_flow_reset_open(void);
Q_state_machine_t *QD_dev_upp_cleanup_reset_check(void);
Q_state_machine_t *QD_dev_upp_flow_upload(void);
Q_state_machine_t *QD_dev_upp_flow_upload_file(void);
Q_state_machine_t *QD_dev_upp_flow_print(void);
Q_state_machine_t *QD_dev_upp_flow_upload_forms(void);
Q_state_machine_t *QD_dev_upp_flow_e2e_load(void);
Q_state_machine_t *QD_dev_upp_flow_e2e_load_ingenico_rsa(void);
Q_state_machine_t *QD_dev_upp_flow_mac_generate(void);
Q_state_machine_t *QD_dev_upp_flow_mac_verify(void);
Q_state_machine_t *QD_dev_upp_flow_get_credentials(void);
Q_state_machine_t *QD_dev_upp_flow_get_loadid(void);
Q_state_machine_t *QD_dev_upp_flow_set_loadid(void);
Q_state_machine_t *QD_dev_upp_flow_configure_cless(void);
Q_state_machine_t *QD_dev_upp_flow_configure_emv_aid_processing(void);
Q_state_machine_t *QD_dev_upp_flow_upload_emv_contact(void);
Q_state_machine_t *QD_dev_upp_flow_upload_emv_cless(void);
// The approval shown after an approved sale: the UPP terminals' own slot
// and flows (upp_approval.cpp).
QD_result_t QD_dev_upp_display_approval(QD_t *h, uint32_t card_type);
// Firmware that plays the approval clips: from 8.0 on, and the 7.9 and
// 7.8 (build 10 on) releases.
bool QD_upp_fw_plays_video(uint32_t fw);
// Expects UPP_APPROVAL_CARD and UPP_APPROVAL_MS in the operation state, as the slot above stores
// them. On a model with video, card type 2 and firmware 78010 choose the clip: 2 & 0xCB is not
// zero, 78010 / 1000 % 10 is 8 and 78010 % 100 is 10. The flow then sends "24.VQAPPRMC.K3Z", waits
// for the 24 reply and clears the screen. Firmware 78009 gives 9 in the last step and gets the
// text. Type 3 passes the mask but has no single clip, so it falls back to the text too.
Q_state_machine_t *QD_dev_upp_flow_display_approval(void);
// Extends the core's display-string machine with states 3 and 4, a delay and a screen clear. The
// core's machine must keep to states 1 and 2, or the added ones and the state names no longer fit.
// The caller supplies RBA_TEXT and UPP_APPROVAL_MS; the approval slot sets the latter to 2000,
// which holds the text for two seconds.
Q_state_machine_t *QD_dev_upp_flow_display_string_delay(void);
// The UPP names of the core's card data, tag, prompt, keyed, signature
// and EMV completion routines (the dialect decides what differs).
char *QD_dev_upp_join_masked(const char *track1, const char *track2, const char *data);
void QD_dev_upp_extract_cardholdername(QD_t *h, const char *track1);
bool QD_dev_upp_parse_enc(QD_t *h, Q_parser_t *p, const char *track1, const char *track2, char *err,
                          size_t errlen);
bool QD_dev_upp_parse_enc_onguard(QD_t *h, Q_parser_t *p, bool swipe, char *err, size_t errlen);
char *QD_dev_upp_gen_type_amount_message(QD_t *h);
bool QD_dev_upp_gen_pole_message(QD_t *h);
bool QD_dev_upp_format_amount_message(QD_t *h, Q_buf_t *buf);
QD_result_t QD_dev_upp_tags_to_tlv(QD_t *h, Q_parser_t *p, char **out, uint32_t *cvm_flags,
                                   bool complete_cless, char *err, size_t errlen);
QD_result_t QD_dev_upp_tags_parse_enc(QD_t *h, Q_parser_t *p, char *err, size_t errlen);
// Forwards to QD_dev_rba_tlv_to_rba_tags, the reverse direction of QD_dev_upp_tags_to_tlv.
char *QD_dev_upp_tlv_to_upp_tags(const char *tlv, const char *tags, size_t *len, char *err, size_t errlen);
Q_state_machine_t *QD_dev_upp_flow_pin(void);
Q_state_machine_t *QD_dev_upp_flow_pin_enc(void);
Q_state_machine_t *QD_dev_upp_flow_pin_unenc(void);
Q_state_machine_t *QD_dev_upp_flow_input(void);
Q_state_machine_t *QD_dev_upp_flow_confirm(void);
Q_state_machine_t *QD_dev_upp_flow_select_list(void);
Q_state_machine_t *QD_dev_upp_flow_display_string(void);
Q_state_machine_t *QD_dev_upp_flow_cardclass(void);
Q_state_machine_t *QD_dev_upp_flow_select_amount(void);
Q_state_machine_t *QD_dev_upp_flow_signature(void);
Q_state_machine_t *QD_dev_upp_flow_payment_keyed(void);
Q_state_machine_t *QD_dev_upp_flow_keyed_account(void);
Q_state_machine_t *QD_dev_upp_flow_keyed_cvv(void);
Q_state_machine_t *QD_dev_upp_flow_keyed_zip(void);
Q_state_machine_t *QD_dev_upp_flow_payment_complete(void);
Q_state_machine_t *QD_dev_upp_flow_emv_complete(void);
Q_state_machine_t *QD_dev_upp_flow_emv_start_cancel(void);
// Pair each object made here with one call of QD_upp_sig_destroy.
QD_rba_sig_t *QD_upp_sig_create(Q_parser_t *p);
void QD_upp_sig_destroy(QD_rba_sig_t *s);
float QD_upp_sig_aspect(const QD_rba_sig_t *s);
float QD_upp_sig_norm_pen(void);
Q_xml_node_t *QD_dev_upp_add_xml_node(Q_xml_node_t *parent, const char *value, const char *def, size_t width,
                                      uint64_t tag, bool amount);
// Differs from the plain version in taking a handle, a field number and an AID in place of a ready
// value.
Q_xml_node_t *QD_dev_upp_add_xml_node_field(QD_t *h, Q_xml_node_t *parent, uint64_t field, const char *aid,
                                            bool cless, const char *def, size_t width, uint64_t tag,
                                            bool amount);
}

#endif
