// Not built yet: each flow answers that its action is not available.
#include "flows/admin/flow_admin.h"

#include "comm/comm_dispatch.h"

Q_state_machine_t *o_create_state_machine_modify_config(void) {
    return comm_flow_placeholder("Modify configuration");
}

Q_state_machine_t *o_create_state_machine_shutdown(void) {
    return comm_flow_placeholder("Shutdown");
}
