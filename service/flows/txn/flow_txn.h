/* The card sale: "Transaction" (on a payment terminal) and "Transaction -
 * GUI" (card data taken on the operator dialog), and the small flows that
 * open and close it: the send of the transaction data ("Card send" or the
 * deny-list road), "Transaction reset" and "Wait message".  "Transaction
 * done" lives with the device's life (flows/device), which runs it after
 * every transaction that used a terminal.
 *
 * Every builder answers a new machine that its caller owns.  The machines run
 * on the service loop with the transaction as their data, under its
 * runner_mutex; device completions, the payment-server callback and database
 * steps wake them.
 */
#ifndef ORDANEL_FLOWS_TXN_FLOW_TXN_H
#define ORDANEL_FLOWS_TXN_FLOW_TXN_H

#include "core/txn.h"

#include <corlane/sm.h>

#include <cstdint>

/* Retry choices (send_state) a payment-server answer leaves for the sale. */
enum {
    O_RETRY_NONE = 1,
    O_RETRY_PIN = 2,
    O_RETRY_SEND = 3,
    O_RETRY_NEWCARD = 4,
    O_RETRY_REREAD = 5,
    O_RETRY_INSERT = 6
};

Q_state_machine_t *o_create_state_machine_txn(void);
Q_state_machine_t *o_create_state_machine_txn_gui(void);
/* "Card send": the sale's payment-server request and its answer. */
Q_state_machine_t *o_create_state_machine_cardsend(void);
/* "Send transaction data": card send, or the deny-list check for a request
 * with denylistqueue. */
Q_state_machine_t *o_create_state_machine_txndatasend(void);
Q_state_machine_t *o_create_state_machine_txnreset(void);
Q_state_machine_t *o_create_state_machine_waitmessage(void);

/* The two steps of "Card send" around the exchange: the request into
 * quorvan_request (1 go on, 4 refused with the result set), and the answer
 * into the result (7 approved, 4 otherwise). */
int o_cardsend_build_request(o_txn_t *txn);
int o_cardsend_read_answer(o_txn_t *txn);

/* When set, the sale's builders take the content of a sub-flow state from it
 * (by state id; NULL keeps the state's own flow).  Read when a machine is
 * built; for tests that script the sub-flows. */
extern Q_state_machine_t *(*o_txn_subflow_override)(uint64_t state_id);

/* The retry choice for the answer's phard_code (NULL or empty: none), by
 * the request's key flag, the retries already taken and how the card was
 * read. */
int o_cardsend_retry_choice(o_txn_t *txn, const char *phard_code);

/* The approval animation's kind for a card type (0: none). */
uint32_t o_txndone_approval_kind(uint32_t card_type);
/* The number of the terminal's message "Transaction done" shows for the
 * transaction's outcome and result, -1 for the balance text, which
 * balance_text then holds ("$%lld.%02lld", the sign kept for a negative
 * balance), or 0 for none (a card request that got its card). */
int o_txndone_text_id(o_txn_t *txn, int payment_class, char *balance_text, size_t balance_len);

#endif
