/* Action dispatch: what happens to a request once it has become a
 * transaction, and the runners that drive a transaction's state machines.
 *
 * comm_process_action (comm_action.cpp) checks the caller's right to use
 * administrative actions (allow lists and the HMAC-SHA256 request
 * signature, comm_hmac.cpp), refuses malformed or forbidden requests,
 * answers version, docs, system-information and device-list requests at
 * once, and otherwise returns the machine that serves the action: a flow
 * directly, or "Verify requested action" (comm_verify.cpp), which checks the
 * request step by step and ends by choosing the flow.  The runners, the
 * pending list, the waits of a configuration change or shutdown, the
 * stored-transaction upload and state tracing are in comm_runner.cpp.  The
 * flows' creators are one replaceable table; it names every flow builder, so
 * it sits above intake and the flows (service/flow_table.cpp), and dispatch
 * reaches it only through the comm_flow_* calls below.
 *
 * Connection.  comm_dispatch_init connects request intake to the real
 * transaction object (comm_env().txn) and the transaction object to intake
 * (txn_seam(): state destruction and the running-count signal).  Until it
 * is called, intake's stand-in transaction is answered ACTION_NOT_SUPPORTED
 * and no flow runs.  comm_connect_core (which comm_dispatch_init calls)
 * fills the core's view of intake (core/intake_seam.h): the request
 * validator o_init builds and the start of the device server's internal
 * transactions.
 *
 * Choices made here:
 *   - Peer address of the allow lists and the local-only rule: the client
 *     address a PROXY header relayed, else the socket's peer.
 *   - Local-only lets an unsigned master command (ipclientlist, sysinfo,
 *     modifyconfig) in from a connection only when the program at its other
 *     end runs as the service's own account or root: loopback does not keep
 *     the accounts of one machine apart.  A relayed request cannot show
 *     that and must be signed.
 *   - Signatures are compared in constant time, without regard to case.
 *   - Deny-list events are recorded by address (the connection may be gone
 *     when a runner records one).
 *   - A configuration change is never held: a second one is told that one
 *     is pending.
 *   - Held requests resume in arrival order.  Follow-ups (status, cancel,
 *     txnfinish, externalselect, devicepolemsg) whose "o_id" names a
 *     registered transaction are never held: the change waits for that
 *     transaction, so holding its follow-up would stall both.
 *   - The waiting configuration change or shutdown is woken on every
 *     decrement of the running count that leaves running = pending + 1.
 *   - Merchant information read by the verify machine (until the merchant
 *     flows fill dedicated fields): parameter "void_allowed" (true when
 *     absent), "permissions" ("|" list of payment actions the user may
 *     perform; every action when absent), "keyed_entry_allowed" (true when
 *     absent), "skip_card_removal" (false when absent, vetoed by request
 *     key "o_cardremoval" true).
 *   - "Key data" of state 10 is the transaction's db_out dictionary.
 */
#ifndef ORDANEL_COMM_COMM_DISPATCH_H
#define ORDANEL_COMM_COMM_DISPATCH_H

#include "comm/comm.h"

#include "core/txn.h"

#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/sm.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct o_txn;
typedef struct o_txn o_txn_t;
struct o_uptxn_t;
typedef struct o_whitelist o_whitelist_t;

/* Early-answer states of a transaction (o_txn_t::early_answer). */
enum { O_EARLY_NONE = 0, O_EARLY_REQUESTED = 1, O_EARLY_NOW = 2, O_EARLY_ANSWERED = 3 };

/* What dispatch needs from modules that may not be connected yet.  Every
 * entry has a working default (comm_dispatch.cpp).  In production start-up's
 * o_seams_install (service/seams.cpp) replaces one, device_list, with the
 * device registry's lists (o_devices_list_for_action); every other entry
 * keeps its default.  A test calls comm_dispatch_env_reset(), assigns the
 * entries it replaces before requests arrive, and calls
 * comm_dispatch_env_reset() again when it ends. */
struct comm_dispatch_env_t {
    /* Request key validation; false with the message in err. Default:
     * the validator when linked, else everything passes. */
    std::function<bool(o_txn_t *txn, char *err, size_t errlen)> validate;
    /* The allow lists; default: lists loaded once from the settings
     * deny_list.unauthenticated_allowlist and deny_list.master_command_allowlist. */
    std::function<const o_whitelist_t *()> unauthenticated_allowlist;
    std::function<const o_whitelist_t *()> master_command_allowlist;
    /* Local-only rule of the listeners (default comm_is_localonly). */
    std::function<bool()> localonly;
    /* The account running the program that sent a request on a connection
     * (default comm_state_peer_uid of its comm state); false when it cannot
     * be known. */
    std::function<bool(o_txn_t *txn, uint32_t *uid)> peer_uid;
    /* The service no longer takes work (default: !o_up()). */
    std::function<bool()> shutting_down;
    /* Settings-file state and message (default o_ini_status, o_ini_error). */
    std::function<int()> ini_status;
    std::function<std::string()> ini_error;
    std::function<const char *()> version;
    /* Device list of an action (hidlist, usblist, seriallist, bluetoothlist,
     * blelist, mfilist, devicetypes) as CSV, or why it cannot be made in
     * error (then the action answers that); default: an empty report. */
    std::function<std::string(uint64_t action, std::string &error)> device_list;
    /* Deny-list event for a peer address (default o_bl_record_event_addr);
     * true when it banned the peer now. */
    std::function<bool(const std::string &addr, int event, uint64_t action)> record_event;
    /* The operator dialog's status line. */
    std::function<void(o_txn_t *txn, const char *text)> gui_set_status;
    /* Device buffer logging is on for the transaction's device. */
    std::function<bool(o_txn_t *txn)> device_buffer_logging;
    /* Stored-key loader of state 10 (a database callback), or none. */
    void *stored_key_load = nullptr;
    /* Epoch seconds (default Q_time). */
    std::function<int64_t()> now;
};

comm_dispatch_env_t &comm_dispatch_env();
/* Puts the defaults back (tests). */
void comm_dispatch_env_reset();

/* Fills the core's seam to intake (see above); comm_dispatch_init calls it. */
void comm_connect_core();
/* Connects intake to the transaction object (see above), comm_connect_core
 * included.  Production calls it once, from o_seams_install
 * (service/seams.cpp), before o_init; tests that run dispatch call it in
 * their set-up and comm_dispatch_deinit in their tear-down.  Calling it
 * again is harmless. */
void comm_dispatch_init();
/* Back to intake's stand-in; forgets the allow lists and any wait. */
void comm_dispatch_deinit();
bool comm_dispatch_connected();

/* ---- dispatch ---- */

/* The peer address the allow lists see: the relayed client address on a
 * PROXY port, else the socket's peer; "" for in-process requests and gone
 * connections. */
std::string comm_txn_peer_addr(o_txn_t *txn);
/* Whether the request carries a whole set of credentials (user and
 * password, or an API key id and secret); when not, the result is set to
 * MISSING_PARAM naming what lacks. */
bool comm_credentials_given(o_txn_t *txn);

/* Records a deny-list event of the transaction's action for the peer at
 * addr; when that bans the peer, the connection the request came on is
 * closed (a ban cuts the banned peer off, not only its next connections). */
void comm_txn_record_event(o_txn_t *txn, const std::string &addr, int event);

/* Step 1 of dispatch: true when the action needs no signature or the
 * signature holds; else the result is set and deny-list events recorded.
 * A signature is taken once: the same signature again within its time
 * window is refused "Signature already used" (the signatures taken are
 * remembered until their timestamps leave the window, at most
 * COMM_SIGNATURES_KEPT of them; when that many are still in their window, a
 * new signed request is refused "Too many signed requests" until one
 * leaves).  A request whose signature holds may have the service open any
 * file for it (o_txn_t::open_for_any). */
enum { COMM_SIGNATURES_KEPT = 65536 };
bool comm_check_signature(o_txn_t *txn);
/* Forgets the signatures taken (comm_dispatch_deinit). */
void comm_signatures_forget();

/* Notes whose files the service may open for a request (o_txn_t::
 * open_for_any, open_for_uid), before dispatch looks at the action:
 *   - in-process and internal requests, root and the service's own
 *     account: any file;
 *   - another account of this machine (the owner of the peer's socket):
 *     the files it could open itself;
 *   - a program of this machine whose account cannot be told (its socket
 *     is gone, or a PROXY header relays a loopback or own address): only
 *     the files every account may open;
 *   - a client on another machine: any file, as its credentials or
 *     signature decide what it may do. */
void comm_note_opener(o_txn_t *txn);
/* True when addr (an address text as the listeners show it) is one of this
 * machine's: loopback or an address of one of its interfaces. */
bool comm_is_own_address(const std::string &addr);
/* The source the admission of password checks counts the transaction's
 * checks by (core/auth_brake.h): a program of this machine by the account
 * owning its socket ("account <uid>"; "this machine (account not known)"
 * when that cannot be told), another machine by its address ("address <a>",
 * an IPv6 one by its /64 unless the address itself is known), a terminal
 * that connected in by its address ("terminal address <a>"); "" for the
 * service's own requests.  *host (when given) gets the host itself, which
 * becomes known when its check passes.  The dispatch takes both when the
 * request arrives (txn->auth_source, txn->auth_host), while the connection
 * is there to tell its account. */
std::string comm_txn_source(o_txn_t *txn, std::string *host = nullptr);

/* The machine "Verify requested action". */
Q_state_machine_t *o_run_complex_action(void);

/* ---- flows ---- */

/* A flow's creator: a new machine named after the flow. */
typedef Q_state_machine_t *(*comm_flow_creator_t)(void);

/* Flow creators by their names ("o_create_state_machine_txn", ...); NULL
 * for an unknown name. */
comm_flow_creator_t comm_flow_creator(const char *name);
/* Replaces a creator (tests, and flows as they are built); false for an
 * unknown name.  Set before requests arrive. */
bool comm_flow_set_creator(const char *name, comm_flow_creator_t creator);
/* Puts every default creator back. */
void comm_flow_reset_creators();
/* Runs the creator of name; NULL when it has none. */
Q_state_machine_t *comm_flow_create(const char *name);

/* ---- runners ---- */

void sm_trans_runner(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void sm_destroy_runner(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
/* Starts every held transaction, in arrival order. */
void sm_resume_runner(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
/* Queues the transaction's runner (arg) under its mutex. */
void sm_zerocount_runner(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
void sm_store_tran_upload_starter(Q_event_t *el, Q_event_type_t type);
void sm_stored_upload_runner(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg);
/* Makes the upload timers of the core start the upload (on), or nothing
 * (off); comm_init and comm_deinit call it. */
void comm_upload_timers_attach(bool on);
void sm_tracer(const Q_state_machine_trace_t *t, void *data, void *arg);
/* Attaches sm_tracer to the current machine unless the action is status or
 * ping. */
void o_enable_sm_trace(o_txn_t *txn);
/* Stand-alone started: answers "Stand alone started" and lets go of the
 * connection.  The caller holds the transaction's mutex. */
void comm_detach_standalone(o_txn_t *txn);
/* Transactions in the pending list. */
size_t o_txn_pending_cnt(void);

/* Whether intake may hold the transaction while a configuration change
 * runs (see the choices above). */
bool comm_txn_holdable(o_txn_t *txn);

/* ---- waits of a configuration change and of shutdown ---- */

enum { COMM_WAIT_MODIFY = 0, COMM_WAIT_SHUTDOWN = 1 };

/* True when every other running transaction is held (running = pending +
 * 1).  Otherwise arms the wait of that kind: txn's runner is queued through
 * sm_zerocount_runner once the count gets there, and false is answered (the
 * flow answers WAIT and checks again when run).  A wait armed earlier of
 * the same kind is dropped first. */
bool comm_zerocount_wait(o_txn_t *txn, int kind);
/* Drops the wait of a kind (flows call it when they end). */
void comm_zerocount_cancel(int kind);
/* The running count fell to remaining (called on every decrement). */
void comm_zerocount_signal(uint64_t remaining);

namespace ordanel::comm {

/* A value of the transaction's request; NULL when absent. */
inline const char *req(o_txn_t *txn, const char *key) {
    return Q_hash_dict_get(txn->request, key);
}

} // namespace ordanel::comm

#endif
