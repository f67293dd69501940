/* Tabs: a card kept on file while the bill is open ("Storing tab", run by
 * the sale), closed later with the customer at the terminal ("Transaction -
 * Tab Close") or without the card ("Closing tab - Force"); and the updates a
 * caller sends to a running transaction: the finish of a started one, the
 * pole display, the external selection.
 *
 * A tab is charged at most once: a close converts the tab into a standin
 * sale only when the payment server did not take the sale (it could not be
 * reached, or answered so) or its approval was reversed; a sale that went
 * out unanswered keeps the tab and answers the unknown word; an answer the
 * server gave is what the caller gets, even when the tab's removal
 * afterwards fails. */
#ifndef ORDANEL_FLOWS_TAB_FLOW_TAB_H
#define ORDANEL_FLOWS_TAB_FLOW_TAB_H

#include "core/txn.h"

#include <corlane/sm.h>

/* "Storing tab" */
Q_state_machine_t *o_create_state_machine_store_tab(void);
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

/* The working states of the three updates (state 2, after the password
 * check), for tests that run them without it. */
int o_state_update_txn_transfer(void *data, uint64_t *next);
int o_state_update_txn_pole(void *data, uint64_t *next);
int o_state_update_txn_extselect(void *data, uint64_t *next);

/* What becomes of a tab whose close failed once its sale was sent (key
 * load, MAC verify, signature), as the money record says:
 *   O_TAB_CLOSE_CONVERT  the server holds nothing of the close (never sent,
 *                        not taken, or its approval reversed): it may
 *                        become a standin;
 *   O_TAB_CLOSE_REMOVE   the server's answer stands and the tab goes, with
 *                        the result set (a decline as the server gave it; an
 *                        approval or a duplicate that stands as the failure
 *                        with the sale's "ttid", logged at error level);
 *   O_TAB_CLOSE_SETTLE   its undo was refused or went unanswered: the close
 *                        is recorded charged;
 *   O_TAB_CLOSE_KEEP     it went out and no answer says what the server
 *                        did: the tab stays, never converted. */
enum { O_TAB_CLOSE_REMOVE = 0, O_TAB_CLOSE_CONVERT = 1, O_TAB_CLOSE_SETTLE = 2, O_TAB_CLOSE_KEEP = 3 };
int o_tab_close_may_convert(o_txn_t *txn);

#endif
