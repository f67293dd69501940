// Steps of a sale whose flows are not in this build yet: each ends done.
#include "flows/mac/flow_mac.h"

#include "flows/flow_util.h"

using ordanel::flow::done_machine;

Q_state_machine_t *o_create_state_machine_macgen(void) {
    return done_machine(0, "MAC generate", 0x80);
}

Q_state_machine_t *o_create_state_machine_loadkeys_mini(void) {
    return done_machine(26, "Load MAC keys - mini", 0x80);
}

Q_state_machine_t *o_create_state_machine_loadkeys(void) {
    return done_machine(26, "Load MAC keys", 0x80);
}

Q_state_machine_t *o_create_state_machine_macverify(void) {
    return done_machine(0, "MAC verify", 0x80);
}

Q_state_machine_t *o_create_state_machine_signature(void) {
    return done_machine(15, "Signature", 0x80);
}
