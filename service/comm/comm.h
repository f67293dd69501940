/* Request intake: connections in, requests framed, answers out.
 *
 * A point-of-sale application connects over TLS to one of the service's
 * ports and sends requests in one of these kinds (comm_kind_t):
 *
 *   1 STD   STX, identifier, FS, key=value lines (or "PING"), ETX
 *   2 XML   HTTP POST whose body is <PaymentTrans><Trans identifier="..">
 *   3 JSON  HTTP POST whose body is {"PaymentTrans":{"<identifier>":{..}}}
 *   4 REST  HTTP request to a route under /api/ (handed on, not read here)
 *   5 func  an in-process request without a connection
 *
 * Every answer goes back in the kind of its request.
 *
 * Connections are named by a connection id (uint64_t, never 0, never
 * reused in the life of the process), not by their I/O handle: a handle
 * freed and reused by a later connection never receives an answer meant
 * for the earlier one.  A request's comm state records the id of the
 * connection its answer goes to.
 *
 * Locks.  Two module mutexes:
 *   - the listener mutexes guard the connection records (timers, times):
 *     the records are spread over shards by connection id, each shard with
 *     its own mutex, held only for lookups, inserts, removes and timer
 *     starts/stops (only the loop's own timer lock is taken under it, and
 *     no callback runs under it); the listener list has
 *     a mutex of its own.  The connection timers are lazy (comm_listen.cpp):
 *     a start or stop records the due time and rarely touches the loop;
 *   - the comm mutex guards the I/O entries (read parser, write buffer,
 *     bound transactions), the pending list and the two running flags; it
 *     is an adaptive mutex (core/adaptive_mutex.h): every loop thread takes
 *     it a few times per request for short look-ups, and a waiter spins a
 *     moment instead of sleeping.  A read pass looks its connection's entry
 *     up once and holds it for the pass; the entry is flagged gone, under
 *     the comm mutex, when it leaves the table, and the pass stops there.
 * The listener mutex may be taken while the comm mutex is held, never the
 * reverse.  A transaction's own mutex is never taken while the comm mutex
 * is held: a runner holds its transaction's mutex while it unbinds (which
 * takes the comm mutex), so a disconnect detaches the bound transactions
 * under the comm mutex, keeps a hold on each, releases the comm mutex and
 * only then cancels them one by one under their own mutex.  A transaction
 * that has been bound is destroyed with comm_txn_destroy, which defers the
 * destruction while a disconnect still holds it.
 *
 * Answers are written into the connection's write buffer under the comm
 * mutex and flushed on the connection's own event thread (directly when
 * the writer runs there, else through a task queued to that thread).
 */
#ifndef ORDANEL_COMM_COMM_H
#define ORDANEL_COMM_COMM_H

#include <corlane/buf.h>
#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/http.h>
#include <corlane/io.h>
#include <corlane/json.h>
#include <corlane/parser.h>
#include <corlane/sm.h>
#include <corlane/xml.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct o_txn;
typedef struct o_txn o_txn_t;

typedef enum comm_kind {
    COMM_KIND_NONE = 0,
    COMM_KIND_STD = 1,
    COMM_KIND_XML = 2,
    COMM_KIND_JSON = 3,
    COMM_KIND_REST = 4,
    COMM_KIND_FUNC = 5,
} comm_kind_t;

/* "STD", "XML", "JSON", "ReST", "func"; "Unknown" for anything else. */
const char *comm_kind_to_str(int kind);

/* Reader results.  COMM_PARSE_CUT (STD only) is an error whose frame was
 * cut short by the STX of the next one: the next frame may be read at once. */
enum { COMM_PARSE_INCOMPLETE = 0, COMM_PARSE_OK = 1, COMM_PARSE_ERROR = 2, COMM_PARSE_CUT = 3 };

/* Size of the error texts of the readers (255 characters and the NUL). */
#define COMM_ERR_SIZE 256

/* The intake state of one request; owned by the transaction it is handed
 * to. */
typedef struct comm_state {
    comm_kind_t kind = COMM_KIND_NONE;
    /* REST only: method and path, for log lines (at most 255 bytes). */
    std::string request_text;
    /* The caller's identifier exactly as received (may hold any byte but
     * FS for STD). */
    std::string identifier;
    /* The connection the answer goes to; 0 for none. */
    uint64_t conn = 0;
    /* Status of a REST answer; 401 marks an authentication refusal. */
    int http_status = 0;
    /* HTTP only: the client asked that the connection end with this
     * request's answer ("Connection: close", or HTTP/1.0 without
     * keep-alive); the answer says so and the connection then closes. */
    bool http_close = false;
    /* REST 405 only: the methods the path has routes for (its Allow
     * header, "GET, POST"). */
    std::string allow;
    /* "Payment" or "Quorvan", from the root name of an XML or JSON request
     * (at most 63 bytes); the answer's root is this + "Resp". */
    std::string root_prefix;
    /* Kind 5: the waiting caller's answer. */
    std::mutex done_mutex;
    std::condition_variable done_cond;
    bool done = false;
    Q_hash_dict_t *func_result = nullptr;
} comm_state_t;

comm_state_t *comm_state_create(void);
void comm_state_destroy(comm_state_t *state);

/* ---- module life ----------------------------------------------------------- */

/* Creates the connection table, the pending list and the comm mutex, starts
 * the stored-upload timer and the periodic housekeeping timers, then opens
 * the listeners (comm_listen_init).  1 on success, 0 with a message in err.
 * On failure everything made so far is undone. */
int comm_init(Q_event_t *el, char *err, size_t errlen);
/* Closes the listeners and every connection, frees the tables and destroys
 * the transactions still pending.  Call after the event loop has stopped. */
void comm_deinit(void);
/* The first step of a shutdown, while the event loop still runs (called from
 * another thread): stops accepting, stops taking new requests (bytes that
 * arrive are read and dropped), waits until every transaction bound to a
 * connection has answered and every answer was handed to its connection,
 * then closes each connection after what it has queued (TLS close notify
 * included) and waits for the closes.  Each wait is bounded by max_ms. */
void comm_quiesce(uint64_t max_ms);

/* The listeners alone (part of comm_init). */
int comm_listen_init(Q_event_t *el, char *err, size_t errlen);
void comm_listen_deinit(void);
/* Closes the listeners (the connections stay). */
void comm_listen_stop_accepting(void);
/* Whether listeners on ports could start from the settings as they are now,
 * as the next start would make them: the TLS context is built, and each
 * port not listened on already is bound and let go again.  1 when they
 * could, 0 with comm_listen_init's message in err. */
int comm_listen_check(const std::vector<uint16_t> &ports, char *err, size_t errlen);

/* True once comm_listen_init has switched local-only on (forced when no
 * shared secret is set). */
bool comm_is_localonly(void);

/* The local ports the listeners were bound to, in order (IPv6 then IPv4 of
 * each configured port); for tests that listen on port 0. */
size_t comm_listen_ports(uint16_t *out, size_t max);

/* ---- connection timers --------------------------------------------------- */

void comm_start_idle_timer(uint64_t conn);
/* The connection's peer passed a password check: its place is a known
 * lane's from now on (it never makes way for others). */
void comm_listen_note_known(uint64_t conn);
void comm_stop_idle_timer(uint64_t conn);
/* Started only when not already running. */
void comm_start_req_receive_timer(uint64_t conn);
void comm_stop_req_receive_timer(uint64_t conn);
/* The timer steps of a read event in one look-up: before reading, the
 * request-receive timer is started (when not running) and the idle timer
 * stopped; after the read pass the first is stopped when stop_recv and the
 * second started when start_idle. */
void comm_read_event_timers(uint64_t conn);
void comm_read_done_timers(uint64_t conn, bool stop_recv, bool start_idle);
/* Called when a connection's request-receive time is up, before it is
 * closed, on the connection's thread: when its buffered bytes are the start
 * of an STD frame (an STX whose ETX never came), answers that frame "Missing
 * ETX", under its identifier when its FS came, and drops those bytes.  Any
 * other unfinished request is closed without an answer. */
void comm_answer_unfinished_frame(uint64_t conn);

/* The peer text of log lines: "addr:port", "[v6]:port", and for a relayed
 * connection "client PROXIED through relay". */
std::string comm_build_addr_str(Q_io_t *io);

/* ---- framing ------------------------------------------------------------- */

/* Readers.  Each answers COMM_PARSE_OK, COMM_PARSE_ERROR (message in err,
 * errlen >= 1), or for STD only COMM_PARSE_INCOMPLETE and COMM_PARSE_CUT
 * ("Missing ETX", with the broken frame's identifier when it had one). */
int comm_parse_std(Q_parser_t *p, Q_hash_dict_t *req, comm_state_t *state, char *err, size_t errlen);
int comm_parse_xml(const Q_xml_doc_t *doc, Q_hash_dict_t *req, comm_state_t *state, char *err, size_t errlen);
int comm_parse_json(const Q_json_t *doc, Q_hash_dict_t *req, comm_state_t *state, char *err, size_t errlen);

/* What framing one request out of the buffered bytes gave. */
typedef struct comm_frame_result {
    int result = COMM_PARSE_INCOMPLETE;
    /* The bytes could not be read as HTTP at all: they are not consumed, and
     * the connection is answered 400 and closed. */
    bool http_broken = false;
    /* An HTTP request outside the REST routes that carries no request: 405
     * for a method other than POST, 400 for an empty or blank body.  The
     * client gets that status with the error text and the connection is
     * closed (nothing else would ever answer it). */
    int http_status = 0;
    /* The HTTP request is a REST request: rest_msg holds it (the caller
     * hands it to the REST routes and frees it). */
    Q_http_msg_t *rest_msg = nullptr;
    /* An STD frame was cut short by the STX of the next one ("Missing
     * ETX"): the broken part is consumed and the next frame may be read at
     * once. */
    bool read_on = false;
} comm_frame_result_t;

/* Frames and reads one request from the front of p: detects the kind (sets
 * state->kind), consumes the request's bytes when it is whole (and the one
 * byte of a missing STX, or a broken STD frame up to the next STX), and
 * fills req.  max_body limits an HTTP body (0: the reader's default). */
comm_frame_result_t comm_frame_request(Q_parser_t *p, Q_hash_dict_t *req, comm_state_t *state,
                                       size_t max_body, char *err, size_t errlen);

/* Writers: the answer in the state's kind (1..3) appended to out.  False
 * when the kind has no writer here, or when an STD answer cannot be framed
 * (a key or value holding ETX, or a key holding '=', CR or LF: it would
 * end the frame or the line early). */
bool comm_format_kvs(const comm_state_t *state, const Q_hash_dict_t *d, Q_buf_t *out);
bool comm_format_csv(const comm_state_t *state, const char *csv, Q_buf_t *out);

/* ---- connections and transactions --------------------------------------- */

/* Read event of a connection: frames every whole request buffered and runs
 * each.  io must be the connection's own handle. */
void comm_read(uint64_t conn, Q_io_t *io);
/* Write event: flushes the write buffer. */
void comm_write(uint64_t conn);
/* The connection closed: cancels its transactions and frees its entry. */
void comm_disconnected(uint64_t conn);
/* Registers a new connection (by the listener, before its first event).
 * Its bytes are charged to peer (the key of comm_peer.h), held to the total
 * only when it is the operator; without a peer it is looked up here. */
void comm_conn_open(uint64_t conn, Q_io_t *io, Q_event_t *loop);
void comm_conn_open_for(uint64_t conn, Q_io_t *io, Q_event_t *loop, const std::string &peer,
                        bool is_operator);
/* Closes a connection from any thread (a peer the deny list banned): the
 * close runs on the connection's own thread after what is already queued
 * there, answers included.  Nothing happens for a gone connection. */
void comm_conn_disconnect(uint64_t conn);

/* Binding.  Associate fails (false, logged) when the connection has no
 * entry; disassociate is a no-op for an unbound transaction. */
bool comm_associate_io_tran(uint64_t conn, o_txn_t *txn);
void comm_disassociate_io_tran(o_txn_t *txn);
/* Hands from's connection over to to, at once and under the comm mutex, so
 * a disconnect sees one of them bound and never neither: to is bound where
 * from was, from is unbound, and move_state (run under the same lock) moves
 * the intake state between the two transactions.  False when from was not
 * bound to an open connection (the state is moved all the same). */
bool comm_transfer_io_tran(o_txn_t *from, o_txn_t *to, void (*move_state)(o_txn_t *from, o_txn_t *to));
/* Destroys a transaction that may have been bound: unbinds it, and when a
 * disconnect is still cancelling it the destruction happens when that
 * cancel is done.  The caller must not hold the transaction's mutex. */
void comm_txn_destroy(o_txn_t *txn);

/* Writing answers. */
void comm_write_io_kvs(comm_state_t *state, const Q_hash_dict_t *d, bool log, uint64_t log_id);
void comm_write_io_csv(comm_state_t *state, const char *csv);
void comm_write_io_errcode(comm_state_t *state, int error, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Completes the transaction's result and writes it (see comm_answer.cpp). */
void comm_write_io_result(o_txn_t *txn);

/* Pending list and running flags (comm mutex). */
void comm_pending_add(o_txn_t *txn);
/* Takes the first pending transaction, NULL when none. */
o_txn_t *comm_pending_take(void);
/* Takes the first pending transaction with a hold on it: it is not
 * destroyed (a disconnect may cancel it meanwhile) before comm_txn_release. */
o_txn_t *comm_pending_take_held(void);
void comm_txn_release(o_txn_t *txn);
size_t comm_pending_count(void);
/* The client address of a request's connection: the address a PROXY header
 * relayed, else the socket's peer; "" when there is no connection. */
std::string comm_state_client_addr(const comm_state_t *state);
/* The account (uid) that runs the program at the other end of a request's
 * connection when that program is on this machine, from the kernel's socket
 * table.  False when there is no connection, when the peer is on another
 * machine or no longer holds its socket, and for a connection relayed
 * through a PROXY port: the relay's socket says who runs the relay, and the
 * relayed client's own socket is only the relay's word. */
bool comm_state_peer_uid(const comm_state_t *state, uint32_t *uid);
void comm_set_upload_running(bool on);
/* Marks the upload running unless an upload or a configuration change
 * already runs (why names which), in one step under the comm mutex. */
bool comm_try_begin_upload(const char **why);
bool comm_upload_running(void);
void comm_set_modifyconfig_running(bool on);
bool comm_modifyconfig_running(void);
/* Marks a configuration change running unless one already is, in one step
 * under the comm mutex; false when one was. */
bool comm_try_begin_modifyconfig(void);

/* Connections currently open (tests, stats). */
size_t comm_conn_count(void);

/* ---- in-process requests ------------------------------------------------- */

/* Runs a request without a connection and answers its result (caller frees
 * with Q_hash_dict_destroy).  "modifyconfig" is refused with INVALID_USE. */
Q_hash_dict_t *comm_func_run_txn_direct(const Q_hash_dict_t *request);
/* Runs a configuration change; true when it answered SUCCESS. */
bool comm_func_modifyconfig(const Q_hash_dict_t *request);

/* ---- dispatch (replaced by the action dispatcher) ------------------------- */

/* The state machine that serves the transaction's action, or NULL when the
 * transaction's result is already set (answered or refused). */
Q_state_machine_t *comm_process_action(o_txn_t *txn);
/* The runner given to every transaction intake creates. */
void comm_txn_runner(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);

#endif
