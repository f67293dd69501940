/* Flow builders and the callbacks the flows share.
 *
 * Every builder answers a new machine that its caller owns; a flow that
 * includes another builds it with its builder, copies it in and destroys its
 * own copy at once.  The machines run on the service loop with the
 * transaction as their data, under the transaction's runner_mutex.
 *
 * What wakes a parked flow here: the payment-server connection callback
 * (trans_callback) and the end of a database step on the pool
 * (db_query_runner); both take runner_mutex and queue the runner.
 */
#ifndef ORDANEL_FLOWS_FLOWS_H
#define ORDANEL_FLOWS_FLOWS_H

#include "core/txn.h"
#include "flows/stages.h"

#include <corlane/sm.h>
#include <corlane/sql.h>
#include <quorvan/quorvan.h>

#include <string>

/* ---- "Payment Server" (flows/payment/flow_quorvan.cpp) ---- */

/* The caller fills txn->quorvan_request (an "action" and its keys) before
 * it and reads quorvan_status, quorvan_response, quorvan_raw and outcome
 * after it. */
Q_state_machine_t *o_create_state_machine_quorvan(void);
/* The same for a request of the service's own that is not the payment
 * (password check, merchant data, loads, card type, EMV completion,
 * signature image): its answer leaves outcome as it was, so what the
 * terminal shows comes only from a payment's answer. */
Q_state_machine_t *o_create_state_machine_quorvan_aside(void);
/* "Clean up Payment Server request": holds the transaction until the
 * outstanding answer is in. */
Q_state_machine_t *o_create_state_machine_cleanup_quorvan(void);
/* The connection callback of the shared payment-server connection. */
void trans_callback(LQ_conn_t *conn, void *arg, int event, LQ_trans_t *trans);
/* A key/value answer whose "msoft_code" is ACCT_AUTHFAILED or
 * ACCT_PASSEXPIRED (any case). */
bool quorvan_is_auth_error(LQ_trans_t *trans);
/* The log line of a payment-server connection made on io: "Payment
 * Server<which> connected <addr>:<port> (<host>) (<ms>ms) - (<protocol>:
 * <cipher> - session [not ]reused)"; which is "" or " (Stored Conn)". */
std::string quorvan_connected_line(Q_io_t *io, const char *which);

/* ---- "DB Query" (flows/stored/flow_db_query.cpp) ---- */

/* The including flow's pre sets db_check_cb or db_trans_cb; without either
 * the step ends done at once. */
Q_state_machine_t *o_create_state_machine_db_query(void);
/* The pool task of a step; arg is the transaction. */
void db_query_runner(void *arg);

/* ---- password checks (flows/admin/flow_chkpwd.cpp) ---- */

Q_state_machine_t *o_create_state_machine_chkpwd(void);
Q_state_machine_t *o_create_state_machine_chkpwd_reverse(void);
Q_state_machine_t *o_create_state_machine_chkpwd_online(void);
Q_state_machine_t *o_create_state_machine_chkpwd_offline(void);
/* The check of a request that follows a running one (cancel, status, ...):
 * offline, but a user with no row here yet is checked online (a passthrough
 * without standin sends its caller's credentials to the server unchecked,
 * so its cancel may be the user's first check). */
Q_state_machine_t *o_create_state_machine_chkpwd_followup(void);
Q_sql_error_t store_userid(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t validate_user(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);

/* ---- passthrough (flows/payment/flow_passthrough.cpp) ---- */

Q_state_machine_t *o_create_state_machine_passthrough(void);
/* The server's answer as the caller's result: a table as the body, else
 * its key/value pairs with the server's error type. */
void o_passthrough_reply(o_txn_t *txn);
/* Armed by a passthrough's send: a cancel while the request is at the
 * server ends the flow before it reads the answer, and a passthrough has no
 * reversal, so the answer the server gave (after the send's own clean-up
 * waited for it) becomes the result here.  The MAC passthrough's keeps the
 * terminal's session keys off it. */
Q_state_machine_t *o_create_state_machine_cleanup_passthrough_reply(void);
Q_state_machine_t *o_create_state_machine_cleanup_passthroughmac_reply(void);

/* ---- ping (flows/admin/flow_ping.cpp) ---- */

Q_state_machine_t *o_create_state_machine_ping(void);
bool db_check(o_txn_t *txn);

/* ---- merchant information (flows/merchant/flow_merchinfo.cpp) ---- */

Q_state_machine_t *o_create_state_machine_merchinfo(void);
Q_state_machine_t *o_create_state_machine_merchinfo_pull(void);
Q_state_machine_t *o_create_state_machine_merchinfo_load(void);
Q_state_machine_t *o_create_state_machine_expire_merch_info(void);
/* true when the user holds every permission the action needs on this
 * terminal; else false with "Missing %s permission" in buf. */
bool o_merchinfo_verifyperms(o_txn_t *txn, char *buf, size_t size);
/* The industry code of the merchant, NULL for none. */
const char *o_merchinfo_to_code(o_txn_t *txn);
/* Loaders of the stored copies into txn->merchinfo; false with the
 * transaction's result set. */
bool o_merchinfo_user_load(o_txn_t *txn, const char *text);
bool o_merchinfo_cardparam_load(o_txn_t *txn, const char *text);
bool o_merchinfo_termparams_load(o_txn_t *txn, const char *text);
bool merchinfo_check_expire(o_txn_t *txn);
Q_sql_error_t store_merchinfo(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t load_merchinfo(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t expire(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);

/* ---- BIN ranges (flows/load/flow_binranges.cpp) ---- */

Q_state_machine_t *o_create_state_machine_binranges(void);
Q_state_machine_t *o_create_state_machine_binranges_load(void);
bool binrange_check_expire_bin(o_txn_t *txn);
bool binrange_check_expire_pcbin(o_txn_t *txn);
bool load_binranges(o_txn_t *txn);
Q_sql_error_t store_binranges_bin(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t store_binranges_pcbin(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);

/* ---- standin key (flows/load/flow_stored_keys_pull.cpp) ---- */

Q_state_machine_t *o_create_state_machine_stored_keys_pull(void);
/* A pull of the user's standin key runs in the background (started by
 * "Stored Keys - Pull" for a transaction that needs the key only if it
 * stands in). */
bool o_stored_keys_pull_running(int32_t userid);
bool pubkey_check_expire(o_txn_t *txn);
bool pubkey_log_error(o_txn_t *txn);
/* Stores db_params "pubkey", "pubkeyid", "pubkey_type"; a key that is not
 * an RSA public key is refused and the stored one kept. */
Q_sql_error_t store_pubkey(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);

/* ---- device load decision and device load (flows/load/flow_device_load.cpp) ---- */

/* "Check device loaded state": sets loads_needed. */
Q_state_machine_t *o_create_state_machine_device_loadtype_needed(void);
/* "Check device LOAs and load id": refreshes the terminal's LOAs and the
 * user's load id for them when due (always for deviceload). */
Q_state_machine_t *o_create_state_machine_device_loas_loadid(void);
/* "Device load": the loads loads_needed asks for, and the deviceload answer. */
Q_state_machine_t *o_create_state_machine_device_load(void);
/* "Forget load": the terminal's MAC keys and loaded load id are forgotten. */
Q_state_machine_t *o_create_state_machine_device_forget_load(void);
Q_sql_error_t check_expire(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t update_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t update_data_offline(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t emv_record_loadid(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t read_load_config(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
bool set_need_loadid(o_txn_t *txn);
bool check_e2e_ts(o_txn_t *txn);
bool forget_load(o_txn_t *txn);

/* ---- EMV load data (flows/load/flow_device_set_ld.cpp) ---- */

/* "Process device loading data": pulls the EMV data of the load id once,
 * then hands the terminal its load (QD_dev_set_ld). */
Q_state_machine_t *o_create_state_machine_device_set_ld(void);
Q_state_machine_t *o_create_state_machine_device_set_ld_pull(void);
Q_state_machine_t *o_create_state_machine_device_set_ld_load(void);
Q_sql_error_t ld_check(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t store_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t load_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* Loaders of one stored row into a load; false with the result set. */
bool load_data_capks(o_txn_t *txn, QD_load_t *load, const char *text);
bool load_data_cardparams(o_txn_t *txn, QD_load_t *load, const char *text);
bool load_data_termparams(o_txn_t *txn, QD_load_t *load, const char *text);
bool load_data_industry(o_txn_t *txn, QD_load_t *load, const char *text);

/* ---- transaction id mapping (flows/payment/flow_map_ttid.cpp) ---- */

/* "Map TTID": normalises "ttid"/"o_ttid", maps an uploaded local id to the
 * server's and rewrites the action (passthrough, passthroughmac, or the
 * local standin update or void).  Ends done when the mapping is finished. */
Q_state_machine_t *o_create_state_machine_map_ttid(void);
/* The local id names a stored response of the user, else a stored
 * transaction. */
Q_sql_error_t validate_ttid(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* db_out "flipped" and "ttid": the server's id of an uploaded local id. */
bool flip_resp_ttid(o_txn_t *txn);

/* ---- device verification (flows/device/flow_verify_device.cpp) ---- */

/* Action groups of device verification. */
#define O_ACTIONS_DEVICE_USING (0xf7f77ull | (0x180ull << 32))
#define O_ACTIONS_DEVICE_ONLY (0x77f44ull | (0x180ull << 32))
#define O_ACTIONS_LOAD_NEEDING 0x80267ull
#define O_ACTIONS_GUI_CAPABLE 0x80017ull

Q_state_machine_t *o_create_state_machine_verify_device(void);
Q_state_machine_t *o_create_state_machine_verify_device_load(void);
Q_state_machine_t *o_create_state_machine_verify_gui(void);
Q_state_machine_t *o_create_state_machine_read_terminfo(void);
Q_state_machine_t *o_create_state_machine_record_device_open(void);
Q_sql_error_t record_open(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
bool record_userid(o_txn_t *txn);

/* ---- device life (flows/device/flow_device_life.cpp) ---- */

Q_state_machine_t *o_create_state_machine_device_done(void);
Q_state_machine_t *o_create_state_machine_device_close(void);
Q_state_machine_t *o_create_state_machine_device_destroy(void);
Q_state_machine_t *o_create_state_machine_device_set_datetime(void);
/* "Transaction done" and "Clearing Device State", as "Done with device"
 * runs them. */
Q_state_machine_t *o_create_state_machine_txndone(void);
Q_state_machine_t *o_create_state_machine_reset_device(void);
/* The no-paper message of "Device print". */
Q_state_machine_t *o_create_state_machine_nopaper_msg(void);
/* Display language (0 English .. 4) of the merchant and of the customer. */
int o_get_display_language_merch(o_txn_t *txn);
int o_get_display_language(o_txn_t *txn);

/* ---- device actions (flows/device/flow_device_actions.cpp) ---- */

Q_state_machine_t *o_create_state_machine_device_info(void);
Q_state_machine_t *o_create_state_machine_device_condition(void);
Q_state_machine_t *o_create_state_machine_device_print(void);
Q_state_machine_t *o_create_state_machine_device_reboot(void);
Q_state_machine_t *o_create_state_machine_device_upload(void);
Q_state_machine_t *o_create_state_machine_barcode_read(void);
Q_state_machine_t *o_create_state_machine_cashdrawer_open(void);
Q_state_machine_t *o_create_state_machine_ble_scan(void);
Q_state_machine_t *o_create_state_machine_ipclientlist(void);
/* The BLE scan's completion; arg is the transaction. */
void scan_done(void *arg);

#endif
