// "PING": answers "PONG" when the database answers, else DBFAILURE "DB FAIL"
// with HTTP status 500.
#include "flows/flows.h"

#include "comm/comm.h"
#include "core/db.h"
#include "core/sql_util.h"
#include "flows/flow_util.h"

namespace {

// A single state hands the work to the database-query sub-machine: pre_check gives it db_check to
// run, and post_check turns its end status into the caller's answer.
#define PING_STATES(S) S(CheckDb, 1)
Q_SM_STATES(Ping, PING_STATES)
#undef PING_STATES

using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

bool pre_check(void *data, int *, uint64_t *) {
    X(data)->db_check_cb = db_check;
    // True lets the sub-machine run; false would skip it, as the shutdown flow does for its
    // password check.
    return true;
}

int post_check(void *data, int sub_status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (sub_status == Q_SM_DONE) {
        o_txn_set_result(txn, O_ERR_SUCCESS, "PONG");
        return Q_SM_NEXT;
    }
    o_txn_set_result(txn, O_ERR_DBFAILURE, "DB FAIL");
    // A transaction may have no comm, and then only the result is set.
    if (txn->comm != nullptr) {
        txn->comm->http_status = 500;
    }
    return sub_status;
}

} // namespace

bool db_check(o_txn_t *) {
    auto s = ordanel::sql::stmt("SELECT \"val\" FROM \"misc\" WHERE \"key\" = ?");
    Q_sql_stmt_bind_text(s.get(), "schema");
    // Only the error status counts; the selected value is not read.
    return !Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, s.get()));
}

Q_state_machine_t *o_create_state_machine_ping(void) {
    Q_state_machine_t *sm = machine("PING", Ping::name, Q_SM_FLAG_FLOW);
    add_sub(sm, Ping::CheckDb, "Checking DB", o_create_state_machine_db_query(), pre_check, post_check);
    return sm;
}
