/* Stored transactions (standins and tabs), the merchant's standin key,
 * terminal load ids and BIN data: the database operations the flows run.
 *
 * A stored transaction is one "stored_trans_meta" row and one
 * "stored_trans" row per field, keyed by (o_ttid, userid).  Fields whose
 * key is on the clear list (stored_trans_is_clear_key) are kept as they
 * are; every other field is kept as "e_<key>" = Base64(IV || AES-256-CBC)
 * under a 32-byte data key made once per transaction.  The row "e_id" =
 * "FERROLATCH|<pubkeyid>|Base64(RSA-OAEP-SHA1(data key))" carries that key
 * wrapped with the merchant's RSA public key, so only the payment server can
 * read the fields back.  No card number or track data is ever written in
 * clear.
 *
 * Every operation but load_bins is a database callback: it runs inside one
 * database transaction (Q_sql_trans_process, isolation 5) on a database
 * pool thread and answers an SQL result; 702 means the operation refused
 * (the transaction's result code and text are set) and rolls back all it
 * wrote.  A message goes into err only when err is still empty.  Values for
 * the flows go into txn->db_out (created when missing); result keys "ttid"
 * and "timestamp" into txn->result.
 *
 * A transaction object is used by one thread at a time (the flow waits for
 * its database step).
 */
#ifndef ORDANEL_CORE_STORED_TRANS_H
#define ORDANEL_CORE_STORED_TRANS_H

#include "core/txn.h"

#include <corlane/sql.h>

#include <string>

/* Seconds an upload's take locks a stored transaction. */
#define O_STORED_LOCK_S 600

/* The server id of a response made here (the clean-up's denial of an
 * expired standin): no server transaction stands behind it, so it is found
 * by its local id only. */
#define O_STORED_TTID_LOCAL (-1)

/* True when a request's server id can name a stored response: neither 0
 * (none) nor the id of the responses made here. */
inline bool stored_ttid_is_server(int64_t id) {
    return id != 0 && id != O_STORED_TTID_LOCAL;
}

/* The field of a stored transaction whose upload went out and got no answer
 * (timed out, the link lost after the send, an unreadable answer, or the
 * service stopped while it was out): the payment server may hold it.  The
 * upload writes it with its lock, before the send, and takes it away only
 * once the server has answered; the value is the time of that send.  Its "o_"
 * prefix keeps it out of what is uploaded and out of stored responses. */
#define O_STORED_UNANSWERED_KEY "o_upload_unanswered"

/* The field of a tab whose every key was used by a close the server then
 * reversed: a close sent again would be taken as the reversed one, so the
 * tab is never closed again, only voided. */
#define O_TAB_SPENT_KEY "o_tab_spent"
#define O_TAB_SPENT_TEXT                                                                                     \
    "Tab not closed: nothing was sent and nothing charged. Its last close was reversed and it has no new "   \
    "key left, so the Payment Server would take another close as the reversed one: void the tab "            \
    "(o_tab=void) and open a new one"

/* The field of a tab whose close went out and got no answer that says what
 * the payment server did (or was out when the service stopped): the server
 * may hold that close as a charge.  Written before each close is sent
 * (stored_trans_tab_mark_close), taken away once a close's answer is read
 * (the tab's removal, its conversion, its settling, or
 * stored_trans_tab_clear_close).  Its value names the close as the server's
 * records find it: "o_id <o_id> (e_id ..., ordernum ..., amount ..., sent
 * <UTC>)", the e_id cut to its first O_TAB_MARK_E_ID_CHARS characters.  A row without it (a tab stored by an
 * earlier version, or one never closed) has no close out. */
#define O_TAB_CLOSE_OUT_KEY "o_tab_close_out"
#define O_TAB_MARK_E_ID_CHARS 24u

/* Whether the user's stored transaction id carries that field. */
Q_sql_error_t stored_trans_unanswered(Q_sql_trans_t *sqltrans, int64_t id, int32_t userid, bool *yes);

/* The request copy's field of a stored response that holds the o_id of the
 * request that stored it (the list filter's name for it). */
#define O_STORED_RESP_O_ID_KEY "orig_o_id"

/* The o_id of the request that stored the user's transaction id (kept with
 * its fields as "o_id", or with its stored response when response): empty
 * for rows stored before it was kept. */
Q_sql_error_t stored_row_o_id(Q_sql_trans_t *sqltrans, bool response, int64_t id, int32_t userid,
                              std::string *o_id);

/* Prefix of the wrapped-key row. */
#define O_STORED_KEY_WORD "FERROLATCH"

/* True when the field is stored in clear (44 entries, any letter case;
 * "device_*" and "o_*" match by prefix). */
bool stored_trans_is_clear_key(const char *key);
/* The 11 request keys an update may set or clear. */
bool stored_trans_is_update_key(const char *key);

Q_sql_error_t stored_trans_store_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t store_trans_data_update_icc(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t stored_key_load(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* The id of request "o_ttid" when it names a stored transaction of the
 * user (tab action: type 2, otherwise 1 or 3), or with responses a stored
 * response. */
Q_sql_error_t stored_trans_verify_o_ttid(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t *id, bool responses,
                                         char *err, size_t errlen);
Q_sql_error_t stored_trans_update_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t id, char *err,
                                       size_t errlen);
Q_sql_error_t stored_trans_load_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t id, char *err,
                                     size_t errlen);
Q_sql_error_t stored_trans_tab_load(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t stored_trans_tab_delete(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t stored_trans_tab_convert(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* The tab's close is about to be sent: writes O_TAB_CLOSE_OUT_KEY. */
Q_sql_error_t stored_trans_tab_mark_close(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* Nothing of the tab's close reached the server: takes the mark away.
 * Never fails the flow (a mark left says "may be charged", never less). */
Q_sql_error_t stored_trans_tab_clear_close(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* A tab holds this many spare wrappings of its data key ("o_e_id_spare1"
 * ...), made when it is opened: each is an "e_id" the payment server has not
 * seen.  After a close whose approval was reversed the tab takes the next
 * one, so its next close is a new sale to the server's duplicate check, not
 * the reversed one. */
#define O_STORED_TAB_SPARE_KEYS 3
/* What became of a tab whose close the server approved and something then
 * undid or tried to undo (a cancel while at the server, the customer's
 * refused signature): the undo was refused or unanswered (the money record's
 * fact UNDO_REFUSED or UNDO_UNKNOWN: the tab is
 * recorded closed and charged as txn->ttid, a stored response under the
 * tab's id, and removed), or it was reversed (UNDONE: the tab stays
 * and takes its next spare key; with none left it is marked spent).  db_out "tab_settled": "charged",
 * "rekeyed", "no_spare_key" or "gone".  Never sets the result. */
Q_sql_error_t stored_trans_tab_settle(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* sqltrans may be NULL: the read then goes to the pool directly. */
Q_sql_error_t stored_trans_verify_unlocked(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t id, char *err,
                                           size_t errlen);
Q_sql_error_t del_tran_resp(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
Q_sql_error_t loadid_info_pull(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* Outside a database transaction; always true. */
bool load_bins(o_txn_t *txn);

/* The 32-byte data key (made on first use and kept in the transaction's
 * key store); empty unless the encryption type is 1.  Wipe it after use. */
std::string enc_get_txn_symkey(o_txn_t *txn);
/* Base64(IV || AES-256-CBC(value)); empty unless enc_type is 1, the key 32
 * bytes long and the value non-empty. */
std::string enc_val(int enc_type, const unsigned char *key, size_t keylen, const char *value);
/* "72890" followed by the Base64 of the hexadecimal load id's bytes. */
std::string o_gen_loadid(const char *hex_loadid);

#endif
