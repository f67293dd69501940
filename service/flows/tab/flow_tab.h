/* Tabs closed later, and the updates a caller sends to a running
 * transaction: the transfer of a started one, the pole display, the
 * external selection. */
#ifndef ORDANEL_FLOWS_TAB_FLOW_TAB_H
#define ORDANEL_FLOWS_TAB_FLOW_TAB_H

#include <corlane/sm.h>

/* "Closing tab - Force" */
Q_state_machine_t *o_create_state_machine_store_tab_close_force(void);
/* "Transaction - Tab Close" */
Q_state_machine_t *o_create_state_machine_txn_tab_close(void);
/* "Transfering transaction state" */
Q_state_machine_t *o_create_state_machine_update_txn_transfer_state(void);
/* "Updating Pole Display" */
Q_state_machine_t *o_create_state_machine_update_txn_pole(void);
/* "Updating external selection" */
Q_state_machine_t *o_create_state_machine_update_txn_external_select(void);

#endif
