/* The flows' side of the brake on password guessing (core/auth_brake.h):
 * who a transaction's check is counted for, the wait before a check, and
 * its end. */
#ifndef ORDANEL_FLOWS_ADMIN_AUTH_GATE_H
#define ORDANEL_FLOWS_ADMIN_AUTH_GATE_H

#include "core/txn.h"

/* Before a check of the transaction's credentials: Q_SM_NEXT when it may
 * run now (it is then charged); Q_SM_WAIT when the transaction was set to
 * run again when it may (no check is made meanwhile); Q_SM_ERROR when it
 * would wait past 45 s, or the service stops or changes its settings
 * meanwhile, with the result QUORVAN_AUTH_ERROR "Too many failed
 * authentications: try again later".  A transaction without credentials or
 * of the service itself is never held, nor one whose credentials passed a
 * check already (its sale after its password check), nor one whose check is
 * charged and not yet settled (the offline check after an online one that
 * got no answer). */
int o_auth_gate(o_txn_t *txn);
/* The end of the check o_auth_gate let through (O_AUTH_*): O_AUTH_UNDECIDED
 * leaves it charged (a later check of the transaction, or its end, settles
 * it); nothing when none is out. */
void o_auth_gate_done(o_txn_t *txn, int outcome);

#endif
