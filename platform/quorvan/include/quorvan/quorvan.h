/* quorvan: the client library of the payment server's protocol.
 *
 * A connection (LQ_conn_t) is one TLS link to the payment server that carries
 * many transactions at once; a transaction (LQ_trans_t) is one request of
 * key/value parameters and its answer.  Everything is asynchronous: calls
 * queue work and return, outcomes arrive as events through the connection's
 * callback on the connection's event loop.
 *
 * ---- Wire format ---------------------------------------------------------
 *
 * One frame per request and per answer, the same STX/FS/ETX frame the
 * service reads from its own callers:
 *
 *   STX (0x02)  identifier  FS (0x1C)  body  ETX (0x03)
 *
 * Identifier: any bytes except STX, ETX and FS.  The client numbers its
 * requests in decimal from 1 per connection; an answer carries the
 * identifier of its request back unchanged and is matched by it, so answers
 * may come in any order.  An answer whose identifier matches nothing waiting
 * (for example one that came after its time-out) is dropped.
 *
 * Key/value body: one "key=value" line per pair, each ended by CR LF, in the
 * order the pairs were set.  Reading splits lines at CR or at LF (either ends
 * a line, empty lines are skipped); the key runs to the first '=' (a line
 * without '=' is ignored); spaces (not tabs) around key and value are
 * removed.  A value whose first character other than space and tab is '"' is
 * quoted: it runs to the next lone '"', two '"' in a row inside stand for
 * one, CR and LF inside belong to the value, and anything after the closing
 * quote up to the line end is ignored.  A quote that is never closed makes
 * the body malformed.  The writer quotes a value that holds '"', CR or LF, or
 * starts or ends with a space; every other value is written bare.
 *
 * What a frame cannot carry is refused when it is set, never cut: keys must
 * be non-empty and hold no '=', ',', CR, LF, STX, ETX or FS and no space at
 * either end; values must hold no STX or ETX (the frame reader ends a frame at
 * the first ETX and resynchronises on STX).
 *
 * Table answers: the body is comma-delimited text (a header line of column
 * names, then one line per row) written unchanged.  The answer's type is read
 * from its first non-empty line: a '=' before any ',' makes it a key/value
 * answer (LQ_RESP_KV); a ',' before any '=' makes it a table (LQ_RESP_CSV); a
 * line with neither (a one-column table, or other plain text) makes it a raw
 * answer (LQ_RESP_RAW).  An empty body is a key/value answer with no pairs.
 * So a writer can send a table only when its first line has no '=' before
 * its first ',' (LQ_frame_add_raw checks this).
 *
 * Limits: an answer frame larger than LQ_MAX_FRAME bytes ends the connection
 * with an error (transactions in flight get event 17).
 *
 * ---- Events --------------------------------------------------------------
 *
 * The callback gets (connection, the connection's user pointer, event,
 * transaction or NULL).  Without a transaction: LQ_EVENT_CONNECTED (1),
 * LQ_EVENT_DISCONNECTED (2), LQ_EVENT_CONN_ERROR (3).  With one:
 * LQ_EVENT_ANSWER (16), LQ_EVENT_TRANS_ERROR (17; the connection broke or
 * was closed while the answer was awaited, or the answer was malformed;
 * LQ_conn_error tells why), LQ_EVENT_CONNECT_FAILED (18; no connection could
 * be made for a transaction waiting to be sent), LQ_EVENT_TIMEOUT (19).
 * Exactly one of 16..19 is delivered per sent transaction, after which the
 * library forgets it; the caller reads it and calls LQ_trans_delete.
 *
 * All callbacks (events and LQ_conn_set_iocreate_callback) run on one thread
 * of the loop given to LQ_conn_init (for a pool, one member chosen at init),
 * never while the library holds its lock, so they may call any LQ_ function,
 * including LQ_conn_destroy.
 *
 * ---- Connection life ----------------------------------------------------
 *
 * LQ_conn_connect starts connecting at once; LQ_trans_send also connects when
 * the connection is down, so a connection closed by the server, by the idle
 * time-out or by LQ_conn_disconnect comes back with the next transaction.
 * Each attempt makes a new I/O object: TCP, then the TLS client layer when a
 * context was set, then the I/O-creation callback (so a trace layer it adds
 * sees clear text), then it is put on the loop.  The connect time-out covers
 * the TCP connect and the TLS handshake.  A failed attempt gives event 3 and
 * then event 18 for every transaction waiting to be sent.  A connection lost
 * while connected gives event 2 and event 17 for every transaction in flight;
 * transactions not yet written stay queued and trigger a new attempt.
 *
 * Time-outs are measured on corlane's clock (corlane/clock.h).  A
 * transaction's time-out runs from LQ_trans_send, so it covers the time
 * spent connecting too.
 *
 * Threads: every call may be made from any thread; the library locks inside.
 * A caller serialises its own use of one transaction.
 *
 * Destruction: LQ_conn_destroy closes the link and releases the caller's
 * handle.  No connection event (1-3) follows it; every transaction still
 * queued or in flight gets event 17 ("Connection destroyed") on the loop, and
 * the connection record stays readable (LQ_conn_error, LQ_conn_status) until
 * the last of its transactions is deleted.  Destroy connections before
 * their loop is destroyed.
 */
#ifndef QUORVAN_QUORVAN_H
#define QUORVAN_QUORVAN_H

#include <corlane/buf.h>
#include <corlane/common.h>
#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/io.h>
#include <corlane/tls.h>

#define LQ_API __attribute__((visibility("default")))

Q_BEGIN_DECLS

typedef struct LQ_conn LQ_conn_t;
typedef struct LQ_trans LQ_trans_t;

/* ---- Events ------------------------------------------------------------ */

#define LQ_EVENT_CONNECTED 1
#define LQ_EVENT_DISCONNECTED 2
#define LQ_EVENT_CONN_ERROR 3
#define LQ_EVENT_ANSWER 16
#define LQ_EVENT_TRANS_ERROR 17
#define LQ_EVENT_CONNECT_FAILED 18
#define LQ_EVENT_TIMEOUT 19

/* Name of an event ("CONNECTED", "DISCONNECTED", "CONN_ERROR", "ANSWER",
 * "TRANS_ERROR", "CONNECT_FAILED", "TIMEOUT"; "UNKNOWN" otherwise). */
LQ_API const char *LQ_event_to_str(int event);

/* ---- Connection states (LQ_conn_status) -------------------------------- */

#define LQ_CONN_DOWN 0
#define LQ_CONN_CONNECTING 1
#define LQ_CONN_UP 2

/* ---- Answer types (LQ_trans_response_type) ------------------------------ */

#define LQ_RESP_NONE 0 /* no answer (yet) */
#define LQ_RESP_KV 1   /* key/value pairs */
#define LQ_RESP_RAW 2  /* plain text: read it with LQ_trans_response_raw */
#define LQ_RESP_CSV 3  /* comma-delimited table: read it with LQ_trans_response_raw */

/* ---- Defaults and limits ------------------------------------------------ */

#define LQ_DEFAULT_CONN_TIMEOUT 10  /* seconds */
#define LQ_DEFAULT_TRANS_TIMEOUT 60 /* seconds */
#define LQ_MAX_TIMEOUT 315360000ull /* seconds (ten years); longer values are cut to it */
#define LQ_MAX_FRAME (16u << 20)    /* bytes of one answer frame */

/* ---- Connections --------------------------------------------------------- */

typedef void (*LQ_conn_cb)(LQ_conn_t *conn, void *arg, int event, LQ_trans_t *trans);
/* Called with every new I/O object of the connection before it is put on the
 * loop; answers true to go on (false fails that attempt like a refused
 * connection). */
typedef bool (*LQ_iocreate_cb)(LQ_conn_t *conn, Q_io_t *io, void *arg);

/* A connection to host and port whose events go to cb on el.  NULL when el or
 * cb is NULL, host is NULL or empty, or port is 0.  Nothing is connected
 * yet. */
LQ_API LQ_conn_t *LQ_conn_init(Q_event_t *el, LQ_conn_cb cb, const char *host, uint16_t port);

/* The pointer handed to the event callback as its second argument (NULL
 * unless set). */
LQ_API void LQ_conn_set_userdata(LQ_conn_t *conn, void *arg);
LQ_API void *LQ_conn_get_userdata(LQ_conn_t *conn);

/* Sets (or with cb NULL clears) the I/O-creation callback; later attempts
 * use it.  False for a NULL connection. */
LQ_API bool LQ_conn_set_iocreate_callback(LQ_conn_t *conn, LQ_iocreate_cb cb, void *arg);

/* TLS for every later attempt, with ctx's trust and verification; the host
 * given to LQ_conn_init is the name sent and checked.  The connection takes
 * its own reference: the caller destroys its own at once.  Without a context
 * the connection is plain TCP (for tests and local links only).  False for a
 * NULL argument. */
LQ_API bool LQ_conn_set_tls_clientctx(LQ_conn_t *conn, Q_tls_clientctx_t *ctx);
/* A text added, after "; ", to the error (LQ_conn_error, and so to the
 * events 3 and 18 it explains) of a later attempt whose TLS handshake failed
 * because the server's certificate did not pass the context's verification
 * (Q_io_tls_verify_error): the caller says there what decides that trust.
 * NULL or "" adds nothing (the default).  False for a NULL connection. */
LQ_API bool LQ_conn_set_tls_trust_note(LQ_conn_t *conn, const char *note);
/* The text added instead of the trust note when the server's certificate
 * was refused for its name alone: its chain was trusted, but it is not for
 * the host given to LQ_conn_init (the verifier's "hostname mismatch" or "IP
 * address mismatch").  NULL or "" leaves the trust note to such a failure
 * too (the default).  False for a NULL connection. */
LQ_API bool LQ_conn_set_tls_name_note(LQ_conn_t *conn, const char *note);

/* Closes the connection after it has carried no transaction for that many
 * seconds; 0 (the default) keeps it open. */
LQ_API void LQ_conn_set_idle_timeout(LQ_conn_t *conn, uint64_t seconds);
/* Gives up a connection attempt (TCP and TLS) after that many seconds; 0
 * restores LQ_DEFAULT_CONN_TIMEOUT. */
LQ_API void LQ_conn_set_conn_timeout(LQ_conn_t *conn, uint64_t seconds);

/* Starts connecting (nothing to do when already up or connecting).  False
 * when it cannot even start: NULL or destroyed connection, or a loop that is
 * done; LQ_conn_error tells why.  The outcome arrives as event 1 or 3. */
LQ_API bool LQ_conn_connect(LQ_conn_t *conn);

/* The text of the connection's last error ("" when none).  The text stays
 * valid until 16 further errors have been set on the connection (the record
 * keeps only the latest texts, so a peer sending endless bad answers cannot
 * grow it), and never longer than the connection record. */
LQ_API const char *LQ_conn_error(LQ_conn_t *conn);

/* LQ_CONN_UP (2) while connected, LQ_CONN_CONNECTING (1) during an attempt,
 * LQ_CONN_DOWN (0) otherwise. */
LQ_API int LQ_conn_status(LQ_conn_t *conn);

/* Closes the link: every transaction queued or in flight gets event 17
 * ("Connection closed by the caller"), then event 2 follows once the link is
 * down.  The connection stays usable: the next send connects again. */
LQ_API void LQ_conn_disconnect(LQ_conn_t *conn);

/* Releases the caller's handle; see "Destruction" above. */
LQ_API void LQ_conn_destroy(LQ_conn_t *conn);

/* ---- Transactions -------------------------------------------------------- */

/* A new, empty transaction of the connection; NULL for a NULL or destroyed
 * connection. */
LQ_API LQ_trans_t *LQ_trans_new(LQ_conn_t *conn);

LQ_API void LQ_trans_set_userdata(LQ_trans_t *trans, void *data);
LQ_API void *LQ_trans_get_userdata(LQ_trans_t *trans);

/* Sets one request parameter (key and value are copied; a key set again
 * takes the new value in its old place).  False when the frame cannot carry
 * the key or value (see "Wire format"), a NULL key, or a transaction already
 * sent.  A NULL value is sent as "". */
LQ_API bool LQ_trans_set_param(LQ_trans_t *trans, const char *key, const char *value);

/* The answer time-out in seconds, counted from LQ_trans_send; 0 restores
 * LQ_DEFAULT_TRANS_TIMEOUT. */
LQ_API void LQ_trans_set_timeout(LQ_trans_t *trans, uint64_t seconds);

/* Queues the transaction for sending (connecting first when needed).  True
 * when queued: exactly one of events 16..19 follows.  False when it was sent
 * already, its connection was destroyed, or the loop is done; the caller
 * then deletes it. */
LQ_API bool LQ_trans_send(LQ_trans_t *trans);

/* Frees the transaction.  Safe at any time: a transaction still queued or in
 * flight is withdrawn and gets no event (its answer is dropped).  Called from
 * another thread while the transaction's event is being delivered, it waits
 * until that callback returns (and the callback must then not delete it). */
LQ_API void LQ_trans_delete(LQ_trans_t *trans);

/* LQ_RESP_* of the answer; LQ_RESP_NONE before event 16. */
LQ_API int LQ_trans_response_type(LQ_trans_t *trans);

/* A value of a key/value answer (keys compare exactly), or NULL when the key
 * is absent or the answer is not key/value.  Valid until LQ_trans_delete. */
LQ_API const char *LQ_trans_response_param(LQ_trans_t *trans, const char *key);

/* The pairs of the answer, in the order the server sent them; empty for
 * table and raw answers, NULL before event 16.  The dictionary belongs to the
 * transaction and is freed by LQ_trans_delete: duplicate what you keep. */
LQ_API const Q_hash_dict_t *LQ_trans_response_dict(LQ_trans_t *trans);

/* The answer's body exactly as received (for LQ_RESP_CSV and LQ_RESP_RAW the
 * table or text); NULL before event 16.  Valid until LQ_trans_delete. */
LQ_API const char *LQ_trans_response_raw(LQ_trans_t *trans);

/* The connection of the transaction. */
LQ_API LQ_conn_t *LQ_trans_get_conn(LQ_trans_t *trans);

/* ---- Frame codec ----------------------------------------------------------
 *
 * The framing above, for the other end of the link (the simulated server)
 * and for anyone who speaks it.
 */

#define LQ_FRAME_INCOMPLETE 0 /* no whole frame yet: keep the bytes, read more */
#define LQ_FRAME_OK 1         /* a frame: *used bytes make it */
#define LQ_FRAME_BAD 2        /* *used bytes cannot be a frame: drop them */

typedef struct LQ_frame {
    const char *id; /* points into the data */
    size_t id_len;
    const char *body; /* points into the data */
    size_t body_len;
    const char *error; /* static text for LQ_FRAME_BAD */
} LQ_frame_t;

/* Looks for one frame at the start of data.
 *   bytes before the first STX           BAD "Missing STX", *used = those bytes
 *   no ETX yet, and no second STX        INCOMPLETE, *used = 0
 *   no ETX, but a second STX follows     BAD "Missing ETX", *used = up to it
 *   no FS between STX and ETX            BAD "Missing FS", *used = through ETX
 *   otherwise                            OK, *used = through ETX */
LQ_API int LQ_frame_find(const char *data, size_t len, size_t *used, LQ_frame_t *frame);

/* LQ_RESP_KV, LQ_RESP_CSV or LQ_RESP_RAW for a body (see "Table answers"). */
LQ_API int LQ_frame_body_type(const char *body, size_t len);

/* Reads a key/value body into a new dictionary created with dict_flags (a
 * later duplicate key replaces the earlier value).  NULL with a message in
 * err (may be NULL) for an unclosed quote. */
LQ_API Q_hash_dict_t *LQ_frame_parse_pairs(const char *body, size_t len, unsigned dict_flags, char *err,
                                           size_t errlen);

/* True when the frame can carry the key, the value, the identifier. */
LQ_API bool LQ_frame_key_ok(const char *key);
LQ_API bool LQ_frame_value_ok(const char *value, size_t len);
LQ_API bool LQ_frame_id_ok(const char *id, size_t len);

/* Appends a key/value frame of every pair of pairs (in its order).  False,
 * with the buffer unchanged, when the identifier, a key or a value cannot be
 * carried. */
LQ_API bool LQ_frame_add_pairs(Q_buf_t *out, const char *id, size_t id_len, const Q_hash_dict_t *pairs);

/* Appends a table or raw frame with the body unchanged.  False when the body
 * is empty, holds STX or ETX, or would read back as key/value. */
LQ_API bool LQ_frame_add_raw(Q_buf_t *out, const char *id, size_t id_len, const char *body, size_t body_len);

Q_END_DECLS

#endif
