// Not built yet: each flow answers that its action is not available.
#include "flows/tab/flow_tab.h"

#include "comm/comm_dispatch.h"

// Supplies the state machines for closing a tab and for updating a running transaction, each
// creator passing only its flow's title to comm_flow_placeholder and returning the result
// unchanged, with no state shared between them.
Q_state_machine_t *o_create_state_machine_store_tab_close_force(void) {
    return comm_flow_placeholder("Closing tab - Force");
}

Q_state_machine_t *o_create_state_machine_txn_tab_close(void) {
    return comm_flow_placeholder("Transaction - Tab Close");
}

// The title is spelled exactly as in the header's comment on this declaration, so a search for one
// finds both.
Q_state_machine_t *o_create_state_machine_update_txn_transfer_state(void) {
    return comm_flow_placeholder("Transfering transaction state");
}

Q_state_machine_t *o_create_state_machine_update_txn_pole(void) {
    return comm_flow_placeholder("Updating Pole Display");
}

Q_state_machine_t *o_create_state_machine_update_txn_external_select(void) {
    return comm_flow_placeholder("Updating external selection");
}
