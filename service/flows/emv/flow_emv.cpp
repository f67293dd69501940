// Steps of a sale whose flows are not in this build yet: each ends done.
#include "flows/emv/flow_emv.h"

#include "flows/flow_util.h"

using ordanel::flow::done_machine;

Q_state_machine_t *o_create_state_machine_emvcomplete(void) {
    return done_machine(16, "EMV complete", 0x80);
}

Q_state_machine_t *o_create_state_machine_reversal(void) {
    return done_machine(25, "Reversal", 0x80);
}
