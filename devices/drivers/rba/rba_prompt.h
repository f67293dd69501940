// The RBA driver's customer prompts: PIN, input, confirmation, list, card
// class and amount selection, and the signature with its vector decoder;
// and the end of a chip sale: EMV continue, complete and cancel.
// Internal to the library.
#ifndef KESTRIX_RBA_PROMPT_H
#define KESTRIX_RBA_PROMPT_H

#include "rba/rba_int.h"

#include <corlane/sm.h>

#include <string>

namespace rbaf {

// Stores a result key.
void result_set(QD_t *h, const char *key, const std::string &value);
// A framework display text in the device's current language.
std::string display_text(QD_t *h, int id);
// The pole pre-callback of the prompt forms: the transaction type and
// amount go to the pole display when the model has one.
bool prompt_pole_pre(void *d, int *status, uint64_t *next);
// The transaction type and amount as shown on a form's first prompt line
// (empty when there is none).
std::string prompt_type_amount(QD_t *h);

// Sets the result and ends the state in error.
inline int fail(QD_t *h, QD_result_t code, const char *text) {
    QD_dev_rba_set_result(h, code, "%s", text);
    return Q_SM_ERROR;
}

} // namespace rbaf

extern "C" {

// Each answers a new machine (the caller destroys it).
Q_state_machine_t *QD_dev_rba_flow_pin(void);
Q_state_machine_t *QD_dev_rba_flow_pin_enc(void);
Q_state_machine_t *QD_dev_rba_flow_pin_unenc(void);
Q_state_machine_t *QD_dev_rba_flow_input(void);
Q_state_machine_t *QD_dev_rba_flow_confirm(void);
Q_state_machine_t *QD_dev_rba_flow_select_list(void);
Q_state_machine_t *QD_dev_rba_flow_cardclass(void);
Q_state_machine_t *QD_dev_rba_flow_select_amount(void);
Q_state_machine_t *QD_dev_rba_flow_signature(void);

// EMV continue, complete and cancel (rba_emv).
Q_state_machine_t *QD_dev_rba_flow_payment_continue(void);
Q_state_machine_t *QD_dev_rba_flow_emv_continue(void);
Q_state_machine_t *QD_dev_rba_flow_payment_complete(void);
Q_state_machine_t *QD_dev_rba_flow_emv_complete(void);
Q_state_machine_t *QD_dev_rba_flow_emv_start_cancel(void);
// The UPP dialect's EMV continue and the payment continue around it.
Q_state_machine_t *QD_dev_upp_flow_emv_continue(void);
Q_state_machine_t *QD_dev_upp_flow_payment_continue(void);

// ---- vector signature decoder (rba_sig) ----
typedef struct QD_rba_sig QD_rba_sig_t;
// NULL when the parser holds no data.  The parser stays the caller's and
// must outlive the decoder.
QD_rba_sig_t *QD_rba_sig_create(Q_parser_t *p);
float QD_rba_sig_aspect(const QD_rba_sig_t *s);
float QD_rba_sig_norm_pen(void);
// The public QD_rba_sig_seg_cb walks a stroke list; this one decodes.
bool QD_rba_sig_decoder_seg_cb(float *x1, float *y1, float *x2, float *y2, void *arg);
void QD_rba_sig_destroy(QD_rba_sig_t *s);
// What the decoder found: offsets and scales (tests).
void QD_rba_sig_frame(const QD_rba_sig_t *s, int32_t *x_off, int32_t *y_off, float *x_scale, float *y_scale);
}

#endif
