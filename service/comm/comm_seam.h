/* What intake needs from the rest of the service.
 *
 * Intake calls the settings, the logger, the deny list, the transaction
 * object, the REST routes and the housekeeping routines of other modules.
 * Each of those calls goes through exactly one entry of comm_env(), so
 * connecting a module is one assignment.
 *
 * Who fills it.  The defaults below (comm_seam.cpp, and comm_seam_txn.cpp
 * for the transaction's entries) fill every entry when comm_env() is first
 * used.  In production start-up's o_seams_install (service/seams.cpp) then
 * replaces three: txn with the transaction as dispatch runs it (through
 * comm_dispatch_init, comm/comm_dispatch.h), and db_cleanup and
 * db_stall_check with the database's (core/db.h).  A test calls
 * comm_env_reset(), assigns the entries it replaces (comm_env().txn =
 * comm_stub_txn_ops(), a log catcher, lower limits, ...) and calls
 * comm_env_reset() again when it ends.  The defaults touch no other seam: a
 * test that runs the real transaction without dispatch sets
 * txn_seam().comm_state_destroy itself (core/txn_seam.h).
 *
 * Defaults:
 *   setting            the settings file (core/settings.h); a value put in
 *                      comm_env_settings() wins (tests)
 *   ports, config_dir  start-up's request ports and settings directory
 *                      ("ordanel/port" and "." before start-up read them)
 *   ssl_protocols      o_ssl_protocols_from_str on "ordanel/ssl_protocols"
 *   log                the service logger once it is up, else the start-up
 *                      log (connection lines as INFO there)
 *   log_kvs, io_trace, gen_addr   the service logger's dumps, traces and
 *                      address text
 *   deny list          core/denylist.h and its records
 *   housekeeping       transaction and deny-list reaping, the standin
 *                      upload timer, the transaction counters; the database
 *                      clean-up and stall check do nothing (start-up fills
 *                      them)
 *   REST               the routes under "/api/" (comm/rest.h)
 *   errcode_word, flowflags_word   the shared routines
 *   txn                the transaction object (core/txn.h); a lost
 *                      connection cancels it with the request reason, as
 *                      the transaction keeps no reason text
 * The table is read without a lock: set it before comm_init.
 */
#ifndef ORDANEL_COMM_COMM_SEAM_H
#define ORDANEL_COMM_COMM_SEAM_H

#include "comm/comm.h"

#include "core/denylist.h"
#include "core/logging.h"
#include "core/txn_maps.h"

#include <corlane/http.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

/* The codes intake passes through this table are the service's own: log
 * tags, log id types and dump kinds (core/logging.h), deny-list events
 * (core/denylist.h), error and action codes (core/txn_maps.h). */

/* The transaction object, as intake uses it (comm_env().txn, read through
 * ops() of comm_module.h).  Default: comm_seam_txn_ops(), the transaction
 * before dispatch connects; comm_dispatch_init replaces it with the
 * transaction as dispatch runs it and comm_dispatch_deinit puts the earlier
 * one back. */
struct comm_txn_ops_t {
    o_txn_t *(*create)(Q_event_t *el, const Q_hash_dict_t *request, comm_state_t *state);
    void (*destroy)(o_txn_t *txn);
    /* The transaction's intake state (NULL when none); set_state replaces
     * it without freeing the old one. */
    comm_state_t *(*state)(o_txn_t *txn);
    void (*set_state)(o_txn_t *txn, comm_state_t *state);
    /* The transaction's own mutex (the runner's). */
    void (*lock)(o_txn_t *txn);
    void (*unlock)(o_txn_t *txn);
    uint64_t (*id)(o_txn_t *txn);
    uint64_t (*action)(o_txn_t *txn);
    /* A request value, NULL when absent. */
    const char *(*request_value)(o_txn_t *txn, const char *key);
    int (*result_code)(o_txn_t *txn);
    /* The result dictionary; created (8 buckets, keys without case) when
     * create is set and there is none. */
    Q_hash_dict_t *(*result)(o_txn_t *txn, bool create);
    /* The answer as it leaves for the caller, after everything added to
     * it: the transaction's last word on it (its invariants checked).
     * NULL: the result as it stands. */
    Q_hash_dict_t *(*leave)(o_txn_t *txn);
    /* The CSV report text, NULL when none. */
    const char *(*result_csv)(o_txn_t *txn);
    void (*set_result)(o_txn_t *txn, int code, const char *verbiage);
    /* The answer's code where it has none, from its word (for a payment,
     * the money record writes it). */
    void (*default_code)(o_txn_t *txn, const char *code);
    unsigned (*flow_flags)(o_txn_t *txn);
    /* Adds receipt data and the requested receipts to the result. */
    void (*add_receipts)(o_txn_t *txn);
    /* Internal stand-alone transaction: nobody waits for an answer. */
    bool (*internal_standalone)(o_txn_t *txn);
    void (*set_inprocess)(o_txn_t *txn);
    const char *(*device_id)(o_txn_t *txn);
    /* Its device was opened (a failure before is an open failure). */
    bool (*device_opened)(o_txn_t *txn);
    /* Its credentials passed a password check. */
    bool (*auth_passed)(o_txn_t *txn);
    /* Its runner is already the final clean-up runner. */
    bool (*finishing)(o_txn_t *txn);
    /* Sets the cancel reason and cancels; the caller holds the mutex. */
    void (*cancel)(o_txn_t *txn, const char *reason);
    /* The state machine the runner will run (NULL: none). */
    void (*set_machine)(o_txn_t *txn, Q_state_machine_t *sm);
    void (*set_runner)(o_txn_t *txn, Q_event_cb runner);
    void (*enable_trace)(o_txn_t *txn);
    /* Queues the runner; the caller holds the mutex. */
    void (*queue_runner)(o_txn_t *txn);
};

struct comm_env_t {
    /* Settings by slash name ("ordanel/port"). */
    std::function<std::optional<std::string>(const char *name)> setting;
    std::function<std::vector<uint16_t>()> ports;
    std::function<std::string()> config_dir;
    /* Protocol bit set of "ordanel/ssl_protocols"; -1 with a message. */
    std::function<int(char *err, size_t errlen)> ssl_protocols;
    /* Service start time (seconds). */
    std::function<int64_t()> start_time;

    std::function<void(uint32_t tag, uint64_t id, int id_type, const std::string &line)> log;
    std::function<void(uint32_t tag, uint64_t id, int id_type, const Q_hash_dict_t *d, int kind)> log_kvs;
    /* Transaction-I/O trace of a connection (the trace layer's callback). */
    Q_io_trace_cb io_trace = nullptr;
    std::function<std::string(Q_io_t *io)> gen_addr;
    /* Answer bytes a connection may leave unread beyond what its transport
     * buffers before it is closed as a peer that does not read (tests lower
     * it). */
    size_t max_unsent = 16u << 20;
    /* Requests of one connection in flight (taken and not yet answered) at
     * which intake stops reading that connection until one is answered
     * (tests lower it). */
    size_t max_in_flight = 256;
    /* Requests in flight that the connections of one peer other than the
     * operator share, counted per peer from binding to unbinding: while the
     * peer holds them none of its connections is read further, so that one
     * peer's many connections do not fill the service loop's queue ahead of
     * everyone else's requests and handshakes (tests lower it). */
    size_t max_peer_in_flight = 256;

    std::function<bool(Q_io_t *io, int id_type)> bl_is_blacklisted;
    /* True when the peer was banned now (then, with disconnect, the
     * connection is being closed). */
    std::function<bool(Q_io_t *io, int id_type, int event, uint64_t action, bool disconnect)> bl_record_event;
    /* A device failure of the peer at this address (open_failure: the device
     * never opened); true when it banned the peer now. */
    std::function<bool(const std::string &addr, const char *device_id, bool open_failure)>
        bl_record_event_device;
    std::function<bool(const char *addr)> is_health_check_addr;
    std::function<void(const char *addr, uint16_t port, const char *error, int device_port)> add_conn_fail;

    std::function<void(Q_event_t *el)> start_standin_timer;
    std::function<void()> txn_reap;
    std::function<void()> bl_reap;
    std::function<void()> db_cleanup;
    std::function<void()> db_stall_check;
    std::function<uint64_t()> stats_total_trans;
    std::function<uint64_t()> stats_total_financial_trans;

    std::function<void()> rest_init;
    std::function<void()> rest_deinit;
    std::function<bool(const Q_http_msg_t *msg)> rest_is_rest;
    /* Reads a REST request into req (COMM_PARSE_OK or _ERROR with err). */
    std::function<int(const Q_http_msg_t *msg, Q_hash_dict_t *req, comm_state_t *state, char *err,
                      size_t errlen)>
        rest_parse;
    /* Appends a REST answer for a dictionary or a CSV text (csv not NULL). */
    std::function<bool(const comm_state_t *state, const Q_hash_dict_t *d, const char *csv, Q_buf_t *out)>
        rest_write;

    std::function<const char *(int code)> errcode_word;
    std::function<const char *(unsigned flags)> flowflags_word;

    comm_txn_ops_t txn{};
};

comm_env_t &comm_env();
/* The transaction module's entries (comm_seam_txn.cpp). */
void comm_seam_txn_defaults(comm_env_t &e);
/* The transaction operations alone, as intake uses them before dispatch
   connects; dispatch starts from these and replaces the entries it owns. */
comm_txn_ops_t comm_seam_txn_ops();
/* Puts the defaults back (tests). */
void comm_env_reset();
/* The settings the default setting source answers (tests). */
std::map<std::string, std::string> &comm_env_settings();

/* printf-style line through comm_env().log. */
void comm_log(uint32_t tag, uint64_t id, int id_type, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* printf-style line about a refused or misbehaving connection: summed up
 * per peer (the socket's own address) and reason by the service logger
 * (o_logging_log_refusal); a test's log hook sees every line. */
void comm_log_refusal(uint32_t tag, uint64_t id, int id_type, Q_io_t *io, const char *reason, const char *fmt,
                      ...) __attribute__((format(printf, 6, 7)));

/* A setting's text, "" when absent. */
std::string comm_setting(const char *name);
bool comm_setting_present(const char *name);

/* A small stand-in transaction (request, result, mutex, one-shot runner
 * timer), for tests that replace the transaction's parts one by one; and
 * the cancel reason it was given. */
comm_txn_ops_t comm_stub_txn_ops();
const char *comm_stub_txn_cancel_reason(o_txn_t *txn);

#endif
