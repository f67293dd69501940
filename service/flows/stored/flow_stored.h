/* Stored transactions as the point-of-sale software sees them: lists,
 * totals, responses, and updates and voids before the upload. */
#ifndef ORDANEL_FLOWS_STORED_FLOW_STORED_H
#define ORDANEL_FLOWS_STORED_FLOW_STORED_H

#include <corlane/sm.h>

/* "Updating stored transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran_update(void);
/* "Voiding stored transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran_void(void);
/* "Listing stored transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran_list(void);
/* "Gettings stored transaction totals" */
Q_state_machine_t *o_create_state_machine_store_tran_totals(void);
/* "Getting stored transaction response" */
Q_state_machine_t *o_create_state_machine_store_tran_response_get(void);
/* "Listing stored response data" */
Q_state_machine_t *o_create_state_machine_store_tran_response_list(void);
/* "Deleting stored transaction response" */
Q_state_machine_t *o_create_state_machine_store_tran_response_del(void);
/* "Getting standin authorization activity" */
Q_state_machine_t *o_create_state_machine_store_tran_activity(void);

#endif
