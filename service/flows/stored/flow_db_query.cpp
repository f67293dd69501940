// "DB Query": one database step of a transaction, run on the database pool
// off the event loop; the transaction's machine waits meanwhile and is
// re-queued by the pool thread when the step is done.
//
// The including flow's pre callback sets db_check_cb (a plain step) or
// db_trans_cb (a step inside one SQL transaction).  With neither the step
// ends done at once and the pool is not touched.
//
// A step in flight writes into the transaction (its result, db_out, the
// user id) and queues its runner.  A cancel or a disconnect that ends the
// machine meanwhile must not let the transaction be released under it: the
// clean-up machine attached to the wait state waits until the pool thread
// has let go (db_inflight, under runner_mutex), as the payment-server
// clean-up waits for its answer.
#include "flows/flows.h"

#include "core/db.h"
#include "core/logging.h"
#include "flows/flow_util.h"

#include <corlane/text.h>

#include <mutex>

namespace {

#define DB_QUERY_STATES(S)                                                                                   \
    S(StartQuery, 1)                                                                                         \
    S(AwaitQuery, 2)
Q_SM_STATES(DbQuery, DB_QUERY_STATES)
#undef DB_QUERY_STATES

#define DB_QUERY_CLEANUP_STATES(S) S(AwaitQueryEnd, 1)
Q_SM_STATES(DbQueryCleanup, DB_QUERY_CLEANUP_STATES)
#undef DB_QUERY_CLEANUP_STATES

using ordanel::flow::add;
using ordanel::flow::add_cleanup;
using ordanel::flow::machine;
using ordanel::flow::X;

Q_sql_error_t run_trans_cb(Q_sql_trans_t *sqltrans, void *user, char *err, size_t errlen) {
    o_txn_t *txn = X(user);
    return txn->db_trans_cb(sqltrans, txn, err, errlen);
}

void new_dict(Q_hash_dict_t **d) {
    Q_hash_dict_destroy(*d);
    *d = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
}

int o_state_db_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (db_conn == nullptr || db_tpool_parent == nullptr) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "DB Failure: Bad connection");
        return Q_SM_ERROR;
    }
    if (txn->db_check_cb == nullptr && txn->db_trans_cb == nullptr) {
        return Q_SM_DONE;
    }
    txn->db_pending = true;
    txn->db_failed = false;
    return Q_SM_NEXT;
}

int o_state_db_wait(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The runner holds runner_mutex here, which the pool thread takes to
    // clear the mark.
    if (txn->db_inflight) {
        return Q_SM_WAIT;
    }
    if (txn->db_pending) {
        new_dict(&txn->db_out);
        o_logging_log(O_LOG_SM_RUNNER, txn->tranid, O_LOGID_TRAN, "%s pausing sm for db operation",
                      "o_state_db_wait");
        txn->db_inflight = true;
        txn->db_pending = false;
        if (!Q_threadpool_dispatch(db_tpool_parent, db_query_runner, txn)) {
            txn->db_inflight = false;
            txn->db_check_cb = nullptr;
            txn->db_trans_cb = nullptr;
            o_txn_set_result(txn, O_ERR_DBFAILURE, "DB Failure: Bad connection");
            return Q_SM_ERROR;
        }
        return Q_SM_WAIT;
    }
    bool failed = txn->db_failed;
    txn->db_check_cb = nullptr;
    txn->db_trans_cb = nullptr;
    txn->db_failed = false;
    new_dict(&txn->db_params);
    return failed ? Q_SM_ERROR : Q_SM_NEXT;
}

int cleanup_db_wait(void *data, int, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->db_inflight) {
        return Q_SM_WAIT;
    }
    txn->db_pending = false;
    txn->db_check_cb = nullptr;
    txn->db_trans_cb = nullptr;
    return Q_SM_NEXT;
}

} // namespace

void db_query_runner(void *arg) {
    o_txn_t *txn = X(arg);
    char err[256] = "";
    Q_sql_error_t rc = Q_SQL_ERROR_NONE;
    if (txn->db_check_cb != nullptr) {
        if (!txn->db_check_cb(txn)) {
            txn->db_failed = true;
        }
        rc = Q_SQL_ERROR_USER_FAILURE;
    } else if (txn->db_trans_cb != nullptr) {
        rc = Q_sql_trans_process(db_conn, Q_SQL_ISOLATION_SERIALIZABLE, run_trans_cb, txn, err, sizeof err);
        if (Q_sql_error_is_error(rc)) {
            txn->db_failed = true;
        }
    }
    if (txn->db_failed) {
        if (err[0] == '\0') {
            snprintf(err, sizeof err, "%s", Q_sql_error_string(rc));
        }
        // Why the step failed, for a flow whose result says something else
        // (a standin's store after the server was not reached).
        Q_hash_dict_insert(txn->db_out, "db_error", err);
        // A callback that recorded a more specific result keeps it.
        if (txn->result_code == O_ERR_FAILURE || txn->result_code == O_ERR_SUCCESS) {
            o_txn_set_result(txn, O_ERR_DBFAILURE, "DB Failure: %s", err);
        }
    }
    // The transaction may be released as soon as the lock is let go.
    std::lock_guard<std::mutex> lk(txn->runner_mutex);
    o_logging_log(O_LOG_SM_RUNNER, txn->tranid, O_LOGID_TRAN, "%s enque sm", "db_query_runner");
    txn->db_inflight = false;
    o_txn_queue_sm_runner(txn);
}

Q_state_machine_t *o_create_state_machine_db_query(void) {
    Q_state_machine_t *sm = machine("DB Query", DbQuery::name, Q_SM_FLAG_FLOW, O_STAGE_QUORVAN);
    Q_state_machine_t *cm = machine("Clean up DB Query", DbQueryCleanup::name, O_SM_NO_FLAGS, O_STAGE_DB);
    add_cleanup(cm, DbQueryCleanup::AwaitQueryEnd, O_STAGE_DB, "Waiting for the DB operation",
                cleanup_db_wait);
    add(sm, DbQuery::StartQuery, O_STAGE_DB, "Querying DB", o_state_db_start);
    add(sm, DbQuery::AwaitQuery, O_STAGE_DB, "Querying DB", o_state_db_wait, cm);
    Q_state_machine_destroy(cm);
    return sm;
}
