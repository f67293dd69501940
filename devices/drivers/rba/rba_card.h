// Card data of the RBA driver: the decoders of clear and encrypted card
// data, the pole and amount texts, the conversion between the terminal's
// tag items and hex TLV, and the flows of keyed entry and of the payment
// start.  Internal to the library.
#ifndef KESTRIX_RBA_CARD_H
#define KESTRIX_RBA_CARD_H

#include "rba/rba_int.h"

#include <corlane/sm.h>

#include <openssl/crypto.h>

#include <string>

namespace rbaf {

// Card data held in a string, wiped when it goes.
struct Wiped {
    std::string s;
    ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

} // namespace rbaf

extern "C" {

// ---- card data (rba_carddata) ----
// track1, track2, then "|" and data; NULL when both tracks or the data are
// empty.  The caller frees it (Q_free).
char *QD_dev_rba_join_masked(const char *track1, const char *track2, const char *data);
void QD_dev_rba_extract_cardholdername(QD_t *h, const char *track1);
// The encrypted-data field of a Ferrolatch, TransArmor or TDESDUKPT swipe.
bool QD_dev_rba_parse_enc(QD_t *h, Q_parser_t *p, const char *track1, const char *track2, char *err,
                          size_t errlen);
bool QD_dev_rba_parse_enc_onguard(QD_t *h, Q_parser_t *p, bool swipe, char *err, size_t errlen);
bool QD_dev_rba_parse_enc_onguard_unenc_swipe_non_onguard_unenc(QD_t *h, Q_parser_t *p, char *err,
                                                                size_t errlen);
bool QD_dev_rba_parse_enc_onguard_unenc_keyed_non_onguard_unenc(QD_t *h, Q_parser_t *p, char *err,
                                                                size_t errlen);
// The transaction type and amount for the pole display (Q_free), or NULL.
char *QD_dev_rba_gen_type_amount_message(QD_t *h);
// Stores the pole text and its variable for the pole line flow; false when
// the model has no pole display or there is nothing to show.
bool QD_dev_rba_gen_pole_message(QD_t *h);
// Pre-callback of the pole line sub-flow of a card read: shows the type and
// amount once, and again only when there is an amount.
bool QD_dev_rba_pole_once_pre(void *d, int *status, uint64_t *next);
// Appends the "13." amount message; false (INVALIDUSE set) without a
// transaction type.
bool QD_dev_rba_format_amount_message(QD_t *h, Q_buf_t *buf);

// ---- tag items (rba_tags) ----
QD_result_t QD_dev_rba_tags_to_tlv(QD_t *h, Q_parser_t *p, char **out, uint32_t *cvm_flags,
                                   bool complete_cless, char *err, size_t errlen);
QD_result_t QD_dev_rba_tags_parse_enc(QD_t *h, Q_parser_t *p, char *err, size_t errlen);
char *QD_dev_rba_tlv_to_rba_tags(const char *tlv, const char *tags, size_t *len, char *err, size_t errlen);

// ---- keyed entry (rba_keyed) ----
Q_state_machine_t *QD_dev_rba_flow_payment_keyed(void);
Q_state_machine_t *QD_dev_rba_flow_keyed_account(void);
Q_state_machine_t *QD_dev_rba_flow_keyed_cvv(void);
Q_state_machine_t *QD_dev_rba_flow_keyed_zip(void);

// ---- payment start (rba_payment) ----
bool QD_dev_rba_need_cless_poll(QD_t *h);
Q_state_machine_t *QD_dev_rba_flow_payment_begin(void);
Q_state_machine_t *QD_dev_rba_flow_payment_start(void);
Q_state_machine_t *QD_dev_rba_flow_set_trantype(void);
Q_state_machine_t *QD_dev_rba_flow_set_emv_cless_config(void);
Q_state_machine_t *QD_dev_rba_flow_set_amount(void);
Q_state_machine_t *QD_dev_rba_flow_emv_start(void);
Q_state_machine_t *QD_dev_rba_cleanup_emv_state(void);
// The same under the UPP dialect.
Q_state_machine_t *QD_dev_upp_flow_payment_begin(void);
Q_state_machine_t *QD_dev_upp_flow_payment_start(void);
Q_state_machine_t *QD_dev_upp_flow_set_trantype(void);
Q_state_machine_t *QD_dev_upp_flow_set_emv_cless_config(void);
Q_state_machine_t *QD_dev_upp_flow_set_amount(void);
Q_state_machine_t *QD_dev_upp_flow_emv_start(void);
Q_state_machine_t *QD_dev_upp_cleanup_emv_state(void);
}

#endif
