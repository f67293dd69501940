// "Sending transactions" (o_standin=send): checks the caller's password
// online, which also refreshes the cached password the upload sends with,
// then has the upload started on the service loop and answers at once; the
// upload runs on its own and its outcome is seen in the stored responses.
#include "flows/standin/flow_upload.h"

#include "comm/comm_dispatch.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include <corlane/event.h>

namespace {

#define UPLOAD_MAYBE_STATES(S)                                                                               \
    S(CheckPassword, 1)                                                                                      \
    S(StartUpload, 2)
Q_SM_STATES(UploadMaybe, UPLOAD_MAYBE_STATES)
#undef UPLOAD_MAYBE_STATES

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;

void start_upload(Q_event_t *el, Q_event_type_t, Q_io_t *, void *) {
    sm_store_tran_upload_starter(el, Q_EVENT_TIMER);
}

int st_start_upload(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    Q_event_queue_task(txn->el, start_upload, nullptr);
    o_txn_set_result(txn, O_ERR_SUCCESS, "Stored transaction upload initiated");
    return Q_SM_NEXT;
}

} // namespace

Q_state_machine_t *o_create_state_machine_store_tran_send_maybe(void) {
    Q_state_machine_t *sm = machine("Sending transactions", UploadMaybe::name, Q_SM_FLAG_FLOW);
    add_sub(sm, UploadMaybe::CheckPassword, "Checking password", o_create_state_machine_chkpwd_online());
    add(sm, UploadMaybe::StartUpload, "Sending transactions", st_start_upload);
    return sm;
}
