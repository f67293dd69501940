/* EMV completion, the reversal and the canceled-transaction flow. */
#ifndef ORDANEL_FLOWS_EMV_FLOW_EMV_H
#define ORDANEL_FLOWS_EMV_FLOW_EMV_H

#include "core/txn.h"

#include <corlane/sm.h>

/* "EMV complete" */
Q_state_machine_t *o_create_state_machine_emvcomplete(void);
/* "Reversal": reverses or voids an approval that cannot stand. */
Q_state_machine_t *o_create_state_machine_reversal(void);
/* "Canceling transaction - d" */
Q_state_machine_t *o_create_state_machine_canceled(void);

#endif
