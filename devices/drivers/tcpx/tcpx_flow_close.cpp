// The close: the session closed, no card left in the reader, a blank
// screen, then the terminal's logo (or the welcome text).
#include "tcpx/tcpx_int.h"

using namespace tcpxf;

namespace {

// The states of the close machine.
#define TCPX_CLOSE_STATES(S)                                                                                 \
    S(CLOSE_SESSION, 1)                                                                                      \
    S(REMOVE_CARD, 2)                                                                                        \
    S(CLEAR_SCREEN, 3)                                                                                       \
    S(SHOW_LOGO, 4)
Q_SM_STATES(tcpx_close, TCPX_CLOSE_STATES)
#undef TCPX_CLOSE_STATES

bool drop_pending_pre(void *d, int *, uint64_t *) {
    QD_messaging_clear_pending_messages(dev(d));
    return true;
}

bool logo_pre(void *d, int *, uint64_t *) {
    Q_hash_multi_u64_insert_uint(st(dev(d)), TCPX_BITMAP, 0);
    return true;
}

} // namespace

extern "C" Q_state_machine_t *QD_tcpx_flow_close(void) {
    Q_state_machine_t *m = machine("close", tcpx_close::name, FLAGS);
    add_sub(m, tcpx_close::CLOSE_SESSION, "closing session", QD_tcpx_flow_session_close(), drop_pending_pre);
    add_sub(m, tcpx_close::REMOVE_CARD, "remove card", QD_tcpx_flow_remove_card());
    add_sub(m, tcpx_close::CLEAR_SCREEN, "clear screen", QD_tcpx_flow_clear_screen());
    add_sub(m, tcpx_close::SHOW_LOGO, "displaying logo image from file (if loaded)",
            QD_tcpx_flow_display_image(), logo_pre);
    return m;
}
