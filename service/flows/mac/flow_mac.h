/* MACed sales: the terminal MACs the request, loads the session keys of the
 * answer and verifies its MAC; the cardholder's signature; the passthrough
 * of a request that carries a MAC. */
#ifndef ORDANEL_FLOWS_MAC_FLOW_MAC_H
#define ORDANEL_FLOWS_MAC_FLOW_MAC_H

#include "core/txn.h"

#include <corlane/sm.h>

/* Result flags (result_flags). */
enum : uint32_t { O_RESULT_FLAG_SIGNATURE_STORED = 0x1 };

/* "MAC generate" */
Q_state_machine_t *o_create_state_machine_macgen(void);
/* "Load MAC keys - mini": the session keys of the answer into the terminal.
 * A pair the terminal accepts becomes the keystore's current pair (the one
 * before it stays as previous, for a MAC failure to fall back to). */
Q_state_machine_t *o_create_state_machine_loadkeys_mini(void);
/* "Load MAC keys" */
Q_state_machine_t *o_create_state_machine_loadkeys(void);
/* "MAC verify" */
Q_state_machine_t *o_create_state_machine_macverify(void);
/* "Signature" */
Q_state_machine_t *o_create_state_machine_signature(void);
/* "Passthrough MAC" */
Q_state_machine_t *o_create_state_machine_passthroughmac(void);
/* Stores the transaction's key pair for its terminal in the MAC keystore,
 * only when the terminal accepted it and it is not already the current
 * pair (storing it twice would push the pair before it out).  True when
 * something was stored. */
bool o_mac_keys_store(o_txn_t *txn);

#endif
