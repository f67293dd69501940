/* The upload of stored transactions: "Sending transactions" (o_standin=send)
 * starts it; "Send stored transactions" runs on an upload transaction and
 * sends the stored rows one at a time. */
#ifndef ORDANEL_FLOWS_STANDIN_FLOW_UPLOAD_H
#define ORDANEL_FLOWS_STANDIN_FLOW_UPLOAD_H

#include <corlane/sm.h>

/* "Sending transactions" */
Q_state_machine_t *o_create_state_machine_store_tran_send_maybe(void);
/* "Send stored transactions" */
Q_state_machine_t *o_create_state_machine_store_tran_send(void);

#endif
