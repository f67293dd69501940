// Not built yet: each flow answers that its action is not available.
#include "flows/standalone/flow_standalone.h"

#include "comm/comm_dispatch.h"

Q_state_machine_t *o_create_state_machine_txn_standalone(void) {
    return comm_flow_placeholder("Standalone Transaction");
}
