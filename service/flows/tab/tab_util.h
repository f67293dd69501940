/* What the tab flows share: the load of a stored tab, the send of its sale,
 * the answer of the tab's sale kept aside, the conversion into a standin and
 * the removal of a tab once the server answered. */
#ifndef ORDANEL_FLOWS_TAB_TAB_UTIL_H
#define ORDANEL_FLOWS_TAB_TAB_UTIL_H

#include "core/txn.h"
#include "flows/stages.h"

#include <corlane/sm.h>

namespace ordanel::flow::tab {

/* Pre of the tab's load: the stored tab's fields into db_out. */
bool pre_load(void *data, int *status, uint64_t *next);
/* Pre of a send: forget_answer. */
bool pre_send(void *data, int *status, uint64_t *next);
/* The step before a close's send: the tab's row is marked with the close
 * (stored_trans_tab_mark_close) before anything goes out, so a void of the
 * tab knows a close may be charged, even after a kill -9.  A mark that
 * cannot be written sends nothing (the database step's failure). */
bool pre_mark_close(void *data, int *status, uint64_t *next);
int post_mark_close(void *data, int status, uint64_t *next);
/* The step after a close that never left: the mark is taken away, and the
 * flow ends in error with the result it has. */
bool pre_clear_close(void *data, int *status, uint64_t *next);
int post_clear_close(void *data, int status, uint64_t *next);
/* Before a send: no answer of an earlier exchange may pass for this one's. */
void forget_answer(o_txn_t *txn);
/* After a send: the server answered, or could not be reached (the send
 * may then have been taken); false when the request never left. */
bool server_reached(const o_txn_t *txn);
/* The server answered, but not in key/value pairs with a "code" (a table, an
 * empty frame): what it did with the sale cannot be read. */
bool answer_unreadable(const o_txn_t *txn);
/* The step after a close's approval was undone or tried to be (a cancel
 * while at the server, a refused signature): pre_settle runs the tab's
 * settling (stored_trans_tab_settle) only for a tab close whose approval
 * was reversed or stands, and skips otherwise (status next); post_settle
 * writes its money line and leaves the answer as it is. */
bool pre_settle(void *data, int *status, uint64_t *next);
/* The undo of the close's approval was refused or went unanswered. */
bool undo_failed(const o_txn_t *txn);
int post_settle(void *data, int status, uint64_t *next);
/* Keeps the result of the payment server's answer (or of the failed
 * exchange) in txn->tab_answer. */
void keep_answer(o_txn_t *txn);
/* The result kept before the removal, as the answer of a close whose tab
 * could not be removed (the failure is logged at error level). */
void answer_after_failed_removal(o_txn_t *txn);
/* Pre of a removal: the removal callback, and the result to answer with
 * should the removal fail.  From here on the close cannot be cancelled
 * (close_recorded), nor from a conversion's or a settling's pre on. */
bool pre_delete(void *data, int *status, uint64_t *next);
/* Pre of a conversion: the conversion callback when standin is enabled
 * and the server does not hold the sale.  A sale that went out unanswered
 * keeps the money record's unknown answer instead, and without standin
 * the answer is TRY_AGAIN "Tab not closed: A communication error occurred"
 * (the step then only takes the close's mark away: nothing of it is at the
 * server; post_convert goes on to the next step); a sale that went out
 * unanswered skips the step with skip_status (and the jump to skip_next
 * unless it is Q_SM_DEFAULT_SUCCESSOR), its mark kept. */
bool pre_convert(o_txn_t *txn, int *status, uint64_t *next, int skip_status, uint64_t skip_next);
/* Post of a conversion: a stored standin approves ("STANDIN AUTH"),
 * anything else answers DBFAILURE and leaves the tab as it was. */
int post_convert(void *data, int sub_status, uint64_t *next);

} // namespace ordanel::flow::tab

#endif
