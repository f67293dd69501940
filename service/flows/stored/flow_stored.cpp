// Not built yet: each flow answers that its action is not available.
#include "flows/stored/flow_stored.h"

#include "comm/comm_dispatch.h"

Q_state_machine_t *o_create_state_machine_store_tran_update(void) {
    return comm_flow_placeholder("Updating stored transaction data");
}

Q_state_machine_t *o_create_state_machine_store_tran_void(void) {
    return comm_flow_placeholder("Voiding stored transaction data");
}

Q_state_machine_t *o_create_state_machine_store_tran_list(void) {
    return comm_flow_placeholder("Listing stored transaction data");
}

Q_state_machine_t *o_create_state_machine_store_tran_totals(void) {
    return comm_flow_placeholder("Gettings stored transaction totals");
}

Q_state_machine_t *o_create_state_machine_store_tran_response_get(void) {
    return comm_flow_placeholder("Getting stored transaction response");
}

Q_state_machine_t *o_create_state_machine_store_tran_response_list(void) {
    return comm_flow_placeholder("Listing stored response data");
}

Q_state_machine_t *o_create_state_machine_store_tran_response_del(void) {
    return comm_flow_placeholder("Deleting stored transaction response");
}

Q_state_machine_t *o_create_state_machine_store_tran_activity(void) {
    return comm_flow_placeholder("Getting standin authorization activity");
}
