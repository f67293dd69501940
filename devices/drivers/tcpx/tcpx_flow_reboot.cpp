// The reboot: the terminal shows that it reboots, is told to ("ER"), and
// acknowledges; the framework then waits for the link to drop and
// reconnects with the open after a reboot.
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the reboot machine.
#define TCPX_REBOOT_STATES(S)                                                                                \
    S(MESSAGE, 1)                                                                                            \
    S(REBOOT_SEND, 2)                                                                                        \
    S(REBOOT_ANSWER, 3)
Q_SM_STATES(tcpx_reboot, TCPX_REBOOT_STATES)
#undef TCPX_REBOOT_STATES

constexpr int TEXT_REBOOTING = 66;

bool message_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_str(st(h), TCPX_TEXT, QD_msg_to_string_dev(h, TEXT_REBOOTING));
    return true;
}

int reboot_send(void *d, uint64_t *) {
    request(dev(d), "ER", "");
    return Q_SM_NEXT;
}

int reboot_answer(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string id, rest;
    char status = 0;
    int r = reply(h, "reboot", id, status, rest);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (id != "ER" || status != '0') {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "reboot failed");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

} // namespace

extern "C" Q_state_machine_t *QD_tcpx_flow_reboot(void) {
    Q_state_machine_t *m = machine("reboot", tcpx_reboot::name, FLAGS);
    add_sub(m, tcpx_reboot::MESSAGE, "Displaying reboot message", QD_tcpx_flow_display_message(),
            message_pre);
    add(m, tcpx_reboot::REBOOT_SEND, "Requesting device reboot", reboot_send);
    add(m, tcpx_reboot::REBOOT_ANSWER, "Receiving reboot ack, about to go down", reboot_answer);
    return m;
}
