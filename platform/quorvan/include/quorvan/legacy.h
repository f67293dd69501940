/* quorvan: the older, polled connection interface.
 *
 * Kept for programs written against it (the tester).  It runs on top of the
 * asynchronous interface of quorvan.h: each connection owns a private event
 * loop that runs only inside the calls below (Q_Connect, Q_Monitor_ex, and
 * Q_TransSend on a blocking connection), on the calling thread.  One
 * connection is used by one thread at a time.
 *
 * Transactions are named by numbers from 1 per connection.  Texts are bytes
 * (8-bit Latin-1 passes through unchanged).  Results: 1 (or a count, or a
 * text) for success, 0 (or NULL) for failure or an unknown transaction.
 *
 * TLS: Q_SetSSL checks nothing of the server's certificate unless a trusted
 * certificate file is named with Q_SetSSL_CAfile, which then demands a
 * chain to it and the host name (full verification).
 */
#ifndef QUORVAN_LEGACY_H
#define QUORVAN_LEGACY_H

#include <quorvan/quorvan.h>

Q_BEGIN_DECLS

typedef struct Q_conn_legacy *Q_CONN;

/* Seconds a transaction waits for its answer unless Q_SetTransTimeout says
 * otherwise: twenty minutes, longer than a sale may wait for the customer at
 * the terminal or the operator dialog. */
#define Q_DEFAULT_TRANS_TIMEOUT 1200

/* Process-wide set-up and tear-down; nothing to do here, kept for callers. */
LQ_API int Q_InitEngine_ex(int flags);
LQ_API void Q_DestroyEngine(void);

/* A new, unconnected connection in *conn (1), or 0. */
LQ_API int Q_InitConn(Q_CONN *conn);
/* Closes and frees the connection and all its transactions. */
LQ_API void Q_DestroyConn(Q_CONN conn);

/* TLS to host and port (1), or 0 for bad arguments. */
LQ_API int Q_SetSSL(Q_CONN conn, const char *host, unsigned short port);
/* Trusts the certificates in file and turns on full verification. */
LQ_API int Q_SetSSL_CAfile(Q_CONN conn, const char *file);
/* 0: non-blocking (the calls return at once, Q_Monitor_ex does the work);
 * otherwise Q_TransSend waits for the answer. */
LQ_API int Q_SetBlocking(Q_CONN conn, int block);
/* The answer time-out, in seconds, of the transactions sent from now on
 * (0 restores Q_DEFAULT_TRANS_TIMEOUT; values above LQ_MAX_TIMEOUT are cut
 * to it).  A transaction whose answer has not come by then is done with
 * "code" "timeout" and "verbiage" "Transaction timeout".  A lost link is
 * not waited out: it ends the transactions in flight at once.  1, or 0 for
 * a NULL connection. */
LQ_API int Q_SetTransTimeout(Q_CONN conn, unsigned long seconds);
/* Connects and waits for the outcome: 1 connected, 0 failed
 * (Q_ConnectionError tells why). */
LQ_API int Q_Connect(Q_CONN conn);
LQ_API const char *Q_ConnectionError(Q_CONN conn);

/* A new transaction's number, 0 on failure. */
LQ_API unsigned long Q_TransNew(Q_CONN conn);
/* Adds one pair; a key given twice is sent twice.  0 when the frame cannot
 * carry it or the transaction was sent. */
LQ_API int Q_TransKeyVal(Q_CONN conn, unsigned long id, const char *key, const char *value);
/* Queues the transaction (blocking connections wait for its outcome). */
LQ_API int Q_TransSend(Q_CONN conn, unsigned long id);
LQ_API int Q_DeleteTrans(Q_CONN conn, unsigned long id);

/* Runs pending I/O for at most usec microseconds (whole milliseconds of
 * it; below one millisecond only what is ready now); 1 while the
 * connection is healthy, 0 once it failed or the peer closed or broke it
 * (Q_ConnectionError tells why), until a later connect succeeds. */
LQ_API int Q_Monitor_ex(Q_CONN conn, long usec);
/* 1 while the answer is pending, 2 once it came (or the transaction failed:
 * then Q_ResponseParam(..., "verbiage") tells why), 0 for an unknown or
 * unsent transaction. */
LQ_API int Q_CheckStatus(Q_CONN conn, unsigned long id);
/* Sleeps usec microseconds. */
LQ_API void Q_uwait(unsigned long usec);

/* 1 for a comma-delimited (or raw text) answer. */
LQ_API int Q_IsCommaDelimited(Q_CONN conn, unsigned long id);
/* Parses it into rows and columns (the first line is the header): 1, or 0. */
LQ_API int Q_ParseCommaDelimited(Q_CONN conn, unsigned long id);
LQ_API const char *Q_GetCommaDelimited(Q_CONN conn, unsigned long id);
/* After Q_ParseCommaDelimited; rows and columns count from 0, the header
 * is not a row; -1 / NULL when not parsed or out of range.  Column names
 * compare without regard to case. */
LQ_API long Q_NumRows(Q_CONN conn, unsigned long id);
LQ_API long Q_NumColumns(Q_CONN conn, unsigned long id);
LQ_API const char *Q_GetHeader(Q_CONN conn, unsigned long id, long column);
LQ_API const char *Q_GetCell(Q_CONN conn, unsigned long id, const char *column, long row);
LQ_API const char *Q_GetCellByNum(Q_CONN conn, unsigned long id, long column, long row);

/* A value of a key/value answer, NULL when absent. */
LQ_API const char *Q_ResponseParam(Q_CONN conn, unsigned long id, const char *key);
/* The keys of a key/value answer in a new array of *count new strings,
 * freed with Q_FreeResponseKeys; NULL when there is no such answer. */
LQ_API char **Q_ResponseKeys(Q_CONN conn, unsigned long id, int *count);
LQ_API void Q_FreeResponseKeys(char **keys, int count);

Q_END_DECLS

#endif
