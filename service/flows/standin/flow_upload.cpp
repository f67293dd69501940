// Not built yet: each flow answers that its action is not available.
#include "flows/standin/flow_upload.h"

#include "comm/comm_dispatch.h"

Q_state_machine_t *o_create_state_machine_store_tran_send_maybe(void) {
    return comm_flow_placeholder("Sending transactions");
}

Q_state_machine_t *o_create_state_machine_store_tran_send(void) {
    return comm_flow_placeholder("Send stored transactions");
}
