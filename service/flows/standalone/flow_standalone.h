/* A terminal that sells on its own: the clerk picks the action and keys
 * the amount on the terminal, round after round, and the service runs the
 * sale and prints the receipt on the terminal. */
#ifndef ORDANEL_FLOWS_STANDALONE_FLOW_STANDALONE_H
#define ORDANEL_FLOWS_STANDALONE_FLOW_STANDALONE_H

#include <corlane/sm.h>

#include <string>

struct o_txn;
typedef struct o_txn o_txn_t;

/* "Standalone Transaction" */
Q_state_machine_t *o_create_state_machine_txn_standalone(void);
/* "Open": verify the device, read the user's credentials, ready it. */
Q_state_machine_t *o_create_state_machine_standalone_open(void);
/* "Read user credentials" and its terminal part. */
Q_state_machine_t *o_create_state_machine_read_credentials(void);
Q_state_machine_t *o_create_state_machine_read_credentials_device(void);
/* "Ready Device" */
Q_state_machine_t *o_create_state_machine_ready_device(void);
/* "Select Action" */
Q_state_machine_t *o_create_state_machine_select_action(void);

/* The terminal's messages, the last result, partial approval and receipts. */
Q_state_machine_t *o_create_state_machine_bad_credentials(void);
Q_state_machine_t *o_create_state_machine_perms_error(void);
Q_state_machine_t *o_create_state_machine_standalone_failure(void);
/* "PLEASE RETRY": the service was too busy to check the credentials. */
Q_state_machine_t *o_create_state_machine_standalone_busy(void);
Q_state_machine_t *o_create_state_machine_last_tran_result(void);
Q_state_machine_t *o_create_state_machine_nsf(void);
Q_state_machine_t *o_create_state_machine_standalone_print_receipt(void);
Q_state_machine_t *o_create_state_machine_standalone_print_receipt_merch(void);
Q_state_machine_t *o_create_state_machine_standalone_print_receipt_cust(void);
Q_state_machine_t *o_create_state_machine_standalone_print_receipt_both(void);

/* The credentials check of a terminal's stored credentials: NULL when they
 * are usable, else the reason ("username set but password empty", ...). */
const char *o_standalone_credentials_problem(const char *username, const char *password, const char *key_id,
                                             const char *key_secret);
/* Drops the last sale's receipts once 30 minutes have passed since its
 * round's sale started (reprint is then no longer offered); true when it
 * dropped them. */
bool o_standalone_expire_reprint(o_txn_t *txn);
/* A terminal text in the merchant's language (English when none). */
std::string o_get_display_message_merch(o_txn_t *txn, int id);
/* Sets the terminal's default and current language to the merchant's. */
void o_standalone_language_on_device(o_txn_t *txn);

#endif
