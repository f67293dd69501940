// The flows the EPE slots start, by kind.  Each flow is its own machine,
// named as the slot table names it; the terminal exchanges of each are
// built on the HTTP backend (epe_backend.cpp).  A kind whose exchange the
// driver does not make yet ends FUNCNOTSUPPORTED with a text saying so, so
// a caller never waits on an operation that cannot run.
#include "epe/epe_int.h"

#include <corlane/sm.h>

namespace {

struct Flow {
    int kind;
    const char *name;
};

const Flow flows[] = {
    {EPE_FLOW_OPEN, "Open"},
    {EPE_FLOW_OPEN_IPCLIENT, "Open IP client"},
    {EPE_FLOW_OPEN_REBOOT, "Open after reboot"},
    {EPE_FLOW_HEARTBEAT, "Heartbeat"},
    {EPE_FLOW_RESET, "Reset"},
    {EPE_FLOW_REBOOT, "Reboot"},
    {EPE_FLOW_PAYMENT_START, "Payment start"},
    {EPE_FLOW_PAYMENT_COMPLETE, "Payment complete"},
    {EPE_FLOW_PIN, "PIN"},
    {EPE_FLOW_SIGNATURE, "Signature"},
    {EPE_FLOW_INPUT, "Input"},
    {EPE_FLOW_CARD_CLASS, "Card class"},
    {EPE_FLOW_SELECT_AMOUNT, "Select amount"},
    {EPE_FLOW_SELECT_LIST, "Select list"},
    {EPE_FLOW_CONFIRM, "Confirm"},
    {EPE_FLOW_DISPLAY, "Display message"},
    {EPE_FLOW_WHITELIST, "Upload white list"},
    {EPE_FLOW_PACKAGE, "Upload package"},
    {EPE_FLOW_FILE_UPLOAD, "Upload file"},
    {EPE_FLOW_PRINT, "Print"},
    {EPE_FLOW_DATETIME, "Set date and time"},
    {EPE_FLOW_LOAD, "Load"},
    {EPE_FLOW_CREDENTIALS, "Get credentials"},
};

int not_yet(void *d, uint64_t *) {
    auto *h = static_cast<QD_t *>(d);
    QD_epe_log_error(h, QD_RESULT_FUNCNOTSUPPORTED, "%s",
                     "operation not available on this terminal type yet");
    return Q_SM_ERROR;
}

} // namespace

extern "C" {

QD_API const char *QD_dev_epe_flow_name(int kind) {
    for (const Flow &f : flows) {
        if (f.kind == kind) {
            return f.name;
        }
    }
    return nullptr;
}

QD_API Q_state_machine_t *QD_dev_epe_flow(int kind) {
    const char *name = QD_dev_epe_flow_name(kind);
    if (name == nullptr) {
        return nullptr;
    }
    Q_state_machine_t *m = Q_state_machine_create(static_cast<uint64_t>(kind), name, 0);
    if (m != nullptr) {
        Q_state_machine_insert_state(m, 1, "Running", not_yet);
    }
    return m;
}

} // extern "C"
