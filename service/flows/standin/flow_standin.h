/* Standin: a sale approved locally and stored for a later upload, and the
 * deny-list check of a queued card.
 *
 * The limits of a user's stored transactions (count, single amount, total,
 * age of the oldest) are checked by check_can_store.  The same check runs
 * again inside the SQL transaction that stores the sale
 * (check_and_store_trans_data): the database pool may run two standins of
 * one user at once, and only a check made under the store's own write lock
 * keeps both from passing a limit that only one of them fits.
 */
#ifndef ORDANEL_FLOWS_STANDIN_FLOW_STANDIN_H
#define ORDANEL_FLOWS_STANDIN_FLOW_STANDIN_H

#include "core/txn.h"

#include <corlane/sm.h>
#include <corlane/sql.h>

#include <cstddef>

/* "Storing stored transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran_maybe(void);
/* "Storing transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran(void);
/* "Passthrough - Standin" */
Q_state_machine_t *o_create_state_machine_store_tran_passthrough(void);
/* "Check card status" */
Q_state_machine_t *o_create_state_machine_check_card_deny_list(void);

/* The limit checks: db_out "can_store" "true" or "false" (declined, the
 * transaction's result set); 700 either way, or the error of a failed
 * query (result DBFAILURE). */
Q_sql_error_t check_can_store(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* The store itself (stored_trans_store_data). */
Q_sql_error_t store_trans_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* check_can_store, then the store, in one SQL transaction; a decline rolls
 * back with 702 and leaves db_out "can_store" "false". */
Q_sql_error_t check_and_store_trans_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);

/* Approves the transaction locally with a new authorisation code. */
void set_snf_approved(o_txn_t *txn);
/* Declines a standin with reason (NULL or empty: the configured text). */
void set_snf_decline(o_txn_t *txn, const char *reason);
/* Code from template into out (at least 7 bytes; 32 are given): "!" one of
 * 0-9 and A, "$" one of B-Z, "&" one of 0-9 and A-Z, anything else kept;
 * at most six characters.  Draws from the service's random source. */
void generate_authcode(const char *tmpl, char *out, size_t outlen);

#endif
