/* Stored transactions as the point-of-sale software sees them: lists,
 * totals, responses, and updates and voids before the upload. */
#ifndef ORDANEL_FLOWS_STORED_FLOW_STORED_H
#define ORDANEL_FLOWS_STORED_FLOW_STORED_H

#include "core/txn.h"

#include <corlane/sm.h>
#include <corlane/sql.h>

#include <cstddef>
#include <cstdint>
#include <string>

/* "Updating stored transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran_update(void);
/* "Voiding stored transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran_void(void);
/* "Listing stored transaction data" */
Q_state_machine_t *o_create_state_machine_store_tran_list(void);
/* "Gettings stored transaction totals" */
Q_state_machine_t *o_create_state_machine_store_tran_totals(void);
/* "Getting stored transaction response" */
Q_state_machine_t *o_create_state_machine_store_tran_response_get(void);
/* "Listing stored response data" */
Q_state_machine_t *o_create_state_machine_store_tran_response_list(void);
/* "Deleting stored transaction response" */
Q_state_machine_t *o_create_state_machine_store_tran_response_del(void);
/* "Getting standin authorization activity" */
Q_state_machine_t *o_create_state_machine_store_tran_activity(void);

/* The database steps of those flows (flow_stored_sql.cpp).  Each runs in
 * one SQL transaction; 702 means refused with the transaction's result set.
 * The list steps leave their comma-separated table in result_csv. */

/* The user's stored transactions (tab action: tabs only) filtered by the
 * request: o_ttid, bdate/edate, timestamp, amount and one key filter.  Key
 * filters all test the same joined field row, so two of them together match
 * nothing. */
Q_sql_error_t store_trans_list(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* Standin approvals waiting and uploaded responses, 11 columns. */
Q_sql_error_t store_activity(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* db_out num_trans, total_amount, oldest_trans and (not for tabs) the
 * uploaded approved and declined sums and counts. */
Q_sql_error_t store_trans_totals(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* The stored response of request "ttid" (server id) or "o_ttid": the
 * request copy into the request, the reply into db_out. */
Q_sql_error_t get_tran_resp(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* The user's stored responses (optionally one), 5 columns. */
Q_sql_error_t store_resp_list(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* Amounts and fields of a stored transaction not locked by an upload. */
Q_sql_error_t store_trans_update(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* Removes a stored transaction not locked by an upload. */
Q_sql_error_t store_trans_void(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* The reversal of a standin approval: removes the user's stored
 * transaction stored_void_id (never a tab) unless the server may have it.
 * It sets no result, the sale's answer stays the sale's: db_out "voided" is
 * "yes" (removed, never sent), "locked" (an upload holds it, within
 * O_STORED_LOCK_S: left as it is), "unanswered" (the last upload of it went
 * out unanswered: left for the next upload), "uploaded" (the upload
 * delivered it: "server_ttid" and "server_code" of its stored response) or
 * "missing" (neither stored nor uploaded). */
Q_sql_error_t store_trans_void_reversed(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* Removes the stored response of stored_void_id once the server's ttid it
 * holds was reversed. */
Q_sql_error_t store_trans_del_voided_resp(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* The reversal of stored_void_id's server ttid went out unanswered: its
 * stored response is marked unknown (O_STORED_UNDO_KEY).  db_out as
 * store_trans_settle_server_void's when one was marked. */
Q_sql_error_t store_trans_mark_voided_resp_unknown(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err,
                                                   size_t errlen);

/* What a void or update sent to the server by request "ttid" did to the
 * stored response (an uploaded standin) of that ttid, read from the
 * server's answer by the one reading of it. */
enum o_stored_undo_t : int {
    O_STORED_UNDO_VOIDED = 0, /* a void approved: not charged */
    O_STORED_UNDO_UPDATED,    /* an update approved: charged as updated */
    O_STORED_UNDO_REFUSED,    /* declined or not taken: it stands */
    O_STORED_UNDO_NOT_SENT,   /* never went out: it stands */
    O_STORED_UNDO_UNKNOWN     /* went out, no answer that says what the server did */
};
o_stored_undo_t stored_undo_outcome(const o_txn_t *txn);
/* "void" or "update". */
const char *stored_undo_kind(const o_txn_t *txn);

/* The record of a void or update of request "ttid" (a server id) on the
 * user's stored response of that ttid: one the server voided goes, so that
 * nothing here still calls it approved; one left unknown carries
 * O_STORED_UNDO_KEY.  db_out "settled_id", "settled_o_id", "settled_ttid"
 * and "settled_prior" (the row's state before) when one is stored; nothing
 * when none is. */
Q_sql_error_t store_trans_settle_server_void(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* The step after such a void or update, as a DB Query's pre and post: it
 * runs when the request names a server ttid, and the record's line of the
 * uploaded standin is written once it is done.  The answer stays the
 * server's. */
bool stored_pre_settle_void(void *data, int *status, uint64_t *next);
/* The same step after a passthrough: only for its "void" or "reversal" (a
 * stored transaction's void does the step itself, after its own). */
bool stored_pre_settle_passthrough_void(void *data, int *status, uint64_t *next);
int stored_post_settle_void(void *data, int status, uint64_t *next);

/* Money as the totals show it: "$12.34". */
std::string store_trans_dollars(int64_t cents);

#endif
