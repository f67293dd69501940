// Steps of a sale whose flows are not in this build yet: each ends done.
#include "flows/standin/flow_standin.h"

#include "flows/flow_util.h"

using ordanel::flow::done_machine;

Q_state_machine_t *o_create_state_machine_store_tran_maybe(void) {
    return done_machine(0, "Storing stored transaction data", 0x80);
}

Q_state_machine_t *o_create_state_machine_store_tran(void) {
    return done_machine(0, "Storing transaction data", 0x80);
}

Q_state_machine_t *o_create_state_machine_store_tran_passthrough(void) {
    return done_machine(0, "Passthrough - Standin", 0x80);
}

Q_state_machine_t *o_create_state_machine_check_card_deny_list(void) {
    return done_machine(22, "Check card status", 0x80);
}
