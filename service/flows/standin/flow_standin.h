/* Standin: a sale approved locally and stored for a later upload, and the
 * deny-list check of a queued card. */
#ifndef ORDANEL_FLOWS_STANDIN_FLOW_STANDIN_H
#define ORDANEL_FLOWS_STANDIN_FLOW_STANDIN_H

#include "core/txn.h"

#include <corlane/sm.h>

/* "Storing stored transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran_maybe(void);
/* "Storing transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran(void);
/* "Passthrough - Standin" */
Q_state_machine_t *o_create_state_machine_store_tran_passthrough(void);
/* "Check card status" */
Q_state_machine_t *o_create_state_machine_check_card_deny_list(void);

#endif
