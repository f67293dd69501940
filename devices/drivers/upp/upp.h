// The UPP names of the RBA driver's core run under its UPP dialect.
// Internal to the library; exported for the driver's tests only.
#ifndef KESTRIX_UPP_H
#define KESTRIX_UPP_H

#include "rba/rba_card.h"
#include "rba/rba_flows.h"
#include "rba/rba_int.h"
#include "rba/rba_prompt.h"

extern "C" {
QD_API QD_result_t QD_dev_upp_setup_io(QD_t *h, Q_io_t *io);
QD_API bool QD_dev_upp_can_video(QD_t *h);
QD_API bool QD_dev_upp_can_emv_cless(QD_t *h);
QD_API QD_result_t QD_dev_upp_loas(QD_t *h);
QD_API QD_result_t QD_dev_upp_open(QD_t *h);
QD_API QD_result_t QD_dev_upp_close(QD_t *h);
QD_API QD_result_t QD_dev_upp_upload_file(QD_t *h, const uint8_t *data, size_t len, const char *name);
QD_API QD_result_t QD_dev_upp_print(QD_t *h, const uint8_t *data, size_t len);
QD_API QD_result_t QD_dev_upp_load(QD_t *h, bool full);
QD_API QD_result_t QD_dev_upp_get_credentials(QD_t *h);
QD_API QD_result_t QD_dev_upp_e2e_load(QD_t *h, const char *package, bool reload);
QD_API QD_result_t QD_dev_upp_mac_generate(QD_t *h, const char *key, const char *data, bool enhanced);
QD_API QD_result_t QD_dev_upp_mac_verify(QD_t *h, const char *key, const char *data, const char *mac);
QD_API bool QD_dev_upp_prepare_file_upload_data(QD_t *h, const uint8_t *data, size_t len, const char *name);
QD_API bool QD_dev_upp_add_file_upload_message(QD_t *h);
QD_API Q_state_machine_t *QD_dev_upp_flow_reset_open(void);
QD_API Q_state_machine_t *QD_dev_upp_cleanup_reset_check(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_upload(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_upload_file(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_print(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_upload_forms(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_e2e_load(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_e2e_load_ingenico_rsa(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_mac_generate(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_mac_verify(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_get_credentials(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_get_loadid(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_set_loadid(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_configure_cless(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_configure_emv_aid_processing(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_upload_emv_contact(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_upload_emv_cless(void);
// Card data, prompts, approval and payment: the core's flows under the
// UPP dialect.
QD_API QD_result_t QD_dev_upp_display_approval(QD_t *h, uint32_t card_type);
// Firmware that plays the approval clips: from 8.0 on, and the 7.9 and
// 7.8 (build 10 on) releases.
QD_API bool QD_upp_fw_plays_video(uint32_t fw);
QD_API Q_state_machine_t *QD_dev_upp_flow_display_approval(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_display_string_delay(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_payment_begin(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_payment_start(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_set_trantype(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_set_emv_cless_config(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_set_amount(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_emv_start(void);
QD_API Q_state_machine_t *QD_dev_upp_cleanup_emv_state(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_emv_continue(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_payment_continue(void);
// The UPP names of the core's card data, tag, prompt, keyed, signature
// and EMV completion routines (the dialect decides what differs).
QD_API char *QD_dev_upp_join_masked(const char *track1, const char *track2, const char *data);
QD_API void QD_dev_upp_extract_cardholdername(QD_t *h, const char *track1);
QD_API bool QD_dev_upp_parse_enc(QD_t *h, Q_parser_t *p, const char *track1, const char *track2, char *err,
                                 size_t errlen);
QD_API bool QD_dev_upp_parse_enc_onguard(QD_t *h, Q_parser_t *p, bool swipe, char *err, size_t errlen);
QD_API char *QD_dev_upp_gen_type_amount_message(QD_t *h);
QD_API bool QD_dev_upp_gen_pole_message(QD_t *h);
QD_API bool QD_dev_upp_format_amount_message(QD_t *h, Q_buf_t *buf);
QD_API QD_result_t QD_dev_upp_tags_to_tlv(QD_t *h, Q_parser_t *p, char **out, uint32_t *cvm_flags,
                                          bool complete_cless, char *err, size_t errlen);
QD_API QD_result_t QD_dev_upp_tags_parse_enc(QD_t *h, Q_parser_t *p, char *err, size_t errlen);
QD_API char *QD_dev_upp_tlv_to_upp_tags(const char *tlv, const char *tags, size_t *len, char *err,
                                        size_t errlen);
QD_API Q_state_machine_t *QD_dev_upp_flow_pin(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_pin_enc(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_pin_unenc(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_input(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_confirm(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_select_list(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_display_string(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_cardclass(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_select_amount(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_signature(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_payment_keyed(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_keyed_account(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_keyed_cvv(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_keyed_zip(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_payment_complete(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_emv_complete(void);
QD_API Q_state_machine_t *QD_dev_upp_flow_emv_start_cancel(void);
QD_API QD_rba_sig_t *QD_upp_sig_create(Q_parser_t *p);
QD_API void QD_upp_sig_destroy(QD_rba_sig_t *s);
QD_API float QD_upp_sig_aspect(const QD_rba_sig_t *s);
QD_API float QD_upp_sig_norm_pen(void);
QD_API Q_xml_node_t *QD_dev_upp_add_xml_node(Q_xml_node_t *parent, const char *value, const char *def,
                                             size_t width, uint64_t tag, bool amount);
QD_API Q_xml_node_t *QD_dev_upp_add_xml_node_field(QD_t *h, Q_xml_node_t *parent, uint64_t field,
                                                   const char *aid, bool cless, const char *def, size_t width,
                                                   uint64_t tag, bool amount);
}

#endif
