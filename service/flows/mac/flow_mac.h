/* MACed sales: the terminal MACs the request, loads the session keys of the
 * answer and verifies its MAC; the cardholder's signature. */
#ifndef ORDANEL_FLOWS_MAC_FLOW_MAC_H
#define ORDANEL_FLOWS_MAC_FLOW_MAC_H

#include "core/txn.h"

#include <corlane/sm.h>

/* "MAC generate" */
Q_state_machine_t *o_create_state_machine_macgen(void);
/* "Load MAC keys - mini": the session keys of the answer into the terminal */
Q_state_machine_t *o_create_state_machine_loadkeys_mini(void);
/* "Load MAC keys" */
Q_state_machine_t *o_create_state_machine_loadkeys(void);
/* "MAC verify" */
Q_state_machine_t *o_create_state_machine_macverify(void);
/* "Signature" */
Q_state_machine_t *o_create_state_machine_signature(void);

#endif
