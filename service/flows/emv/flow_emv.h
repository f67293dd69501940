/* EMV completion, the reversal, the canceled-transaction flow, and the
 * requests that cancel a running transaction or ask for its status.
 *
 * An approved sale is not finished until the chip accepted the issuer's
 * answer.  When the card, the terminal or the clerk refuses it at that
 * point, the approval is undone at the payment server ("reversal" for a
 * credit card, "void" otherwise, a refused reversal falling back to a void)
 * and the caller is answered as declined.  A reversal that cannot be sent
 * is not queued: it is logged at error level with the ttid and the approval
 * stands at the server.
 */
#ifndef ORDANEL_FLOWS_EMV_FLOW_EMV_H
#define ORDANEL_FLOWS_EMV_FLOW_EMV_H

#include "core/txn.h"
#include "flows/stages.h"

#include <corlane/sm.h>

/* Transaction marks (flow_flags). */
/* O_FLOW_REPLY_READ: a passthrough's answer has become its result (a
 * cancel's clean-up reads it otherwise). */
/* o_flowflags' bits.  REVERSED (0x2) is the money record's to write
 * (core/txn_money_emit.cpp); a flow asks o_money_undo_done. */
enum : uint32_t { O_FLOW_SIGCAPTURED = 0x1, O_FLOW_REPLY_READ = 0x4 };

/* What the chip is told when the terminal could not go online: tag 8A
 * (authorisation response code) "Z3". */
#define O_EMV_FORCED_ISSUER_DATA "8A025A33"

/* "EMV complete" */
Q_state_machine_t *o_create_state_machine_emvcomplete(void);
/* "Reversal": reverses or voids an approval that cannot stand. */
Q_state_machine_t *o_create_state_machine_reversal(void);
/* "Canceling transaction - d": the runner's flow after a cancel. */
Q_state_machine_t *o_create_state_machine_canceled(void);
/* The clean-up machine "Reversal" a sale attaches to its first state: it
 * runs the reversal only when the sale was reset by a cancel. */
Q_state_machine_t *o_create_state_machine_cleanup_reversal(void);

/* Turns the result into a decline: outcome 1, "DENY" / "DECLINE", the
 * approval's keys and the ttid gone. */
void o_reversal_done(o_txn_t *txn);
/* Fills the payment-server request of a reversal or void; false without a
 * ttid. */
bool o_reversal_load_data(o_txn_t *txn);

/* "Canceling transaction - u" and "Requesting status" */
Q_state_machine_t *o_create_state_machine_update_txn_cancel(void);
Q_state_machine_t *o_create_state_machine_update_txn_status(void);

/* The working states, for tests that drive them without the password
 * check. */
int o_state_update_txn_cancel(void *data, uint64_t *next);
int o_state_update_txn_status(void *data, uint64_t *next);

#endif
