// Dispatch of a framed request to the flow that serves its action.
//
// Until the action dispatcher exists every request is answered at once with
// ACTION_NOT_SUPPORTED; comm_process_action and comm_txn_runner are the two
// functions it replaces.
#include "comm/comm.h"
#include "comm/comm_seam.h"

Q_state_machine_t *comm_process_action(o_txn_t *txn) {
    comm_env().txn.set_result(txn, COMM_ERR_ACTION_NOT_SUPPORTED, "Action not supported");
    return nullptr;
}

void comm_txn_runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER) {
        return;
    }
    auto *txn = static_cast<o_txn_t *>(arg);
    const comm_txn_ops_t &o = comm_env().txn;
    o.lock(txn);
    comm_write_io_result(txn);
    comm_disassociate_io_tran(txn);
    o.unlock(txn);
    comm_txn_destroy(txn);
}
