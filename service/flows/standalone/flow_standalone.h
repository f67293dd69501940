/* A terminal that sells on its own: the clerk picks the action and keys
 * the amount on the terminal, round after round. */
#ifndef ORDANEL_FLOWS_STANDALONE_FLOW_STANDALONE_H
#define ORDANEL_FLOWS_STANDALONE_FLOW_STANDALONE_H

#include <corlane/sm.h>

/* "Standalone Transaction" */
Q_state_machine_t *o_create_state_machine_txn_standalone(void);

#endif
