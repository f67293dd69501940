// "Shutdown": checks the caller's password (unless the settings file could
// not be loaded, when there is nothing to check it against), tells the
// service to stop taking work, and answers once every other running
// transaction has ended.  The service's up check then ends the program.
#include "flows/admin/flow_admin.h"

#include "comm/comm_dispatch.h"
#include "core/startup.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include <mutex>

namespace {

#define SHUTDOWN_STATES(S)                                                                                   \
    S(CheckPassword, 1)                                                                                      \
    S(Begin, 2)                                                                                              \
    S(AwaitIdle, 3)
Q_SM_STATES(Shutdown, SHUTDOWN_STATES)
#undef SHUTDOWN_STATES

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

// Set once and for good: a service stops only once.
std::mutex shutdown_mu;
bool shutdown_pending = false;

bool pre_chkpwd(void *, int *status, uint64_t *) {
    if (comm_dispatch_env().ini_status() == 0) {
        return true;
    }
    *status = Q_SM_NEXT;
    return false;
}

int st_begin(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    {
        std::lock_guard<std::mutex> lk(shutdown_mu);
        if (shutdown_pending) {
            o_txn_set_result(txn, O_ERR_PENDING_TRAN, "Shutdown in progress");
            return Q_SM_ERROR;
        }
        shutdown_pending = true;
    }
    o_shutdown();
    return Q_SM_NEXT;
}

int st_wait(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!comm_zerocount_wait(txn, COMM_WAIT_SHUTDOWN)) {
        return Q_SM_WAIT;
    }
    o_txn_set_result(txn, O_ERR_SUCCESS, "Shutdown");
    return Q_SM_DONE;
}

} // namespace

bool o_shutdown_pending(void) {
    std::lock_guard<std::mutex> lk(shutdown_mu);
    return shutdown_pending;
}

void o_shutdown_pending_reset(void) {
    std::lock_guard<std::mutex> lk(shutdown_mu);
    shutdown_pending = false;
}

Q_state_machine_t *o_create_state_machine_shutdown(void) {
    Q_state_machine_t *sm = machine("Shutdown", Shutdown::name, Q_SM_FLAG_FLOW);
    add_sub(sm, Shutdown::CheckPassword, "Checking password", o_create_state_machine_chkpwd(), pre_chkpwd);
    add(sm, Shutdown::Begin, "Shutting down", st_begin);
    add(sm, Shutdown::AwaitIdle, "Shutting down", st_wait);
    return sm;
}
