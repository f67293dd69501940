// The flows the EPE slots start, by kind.  Each flow is its own machine
// (epe_flow_*.cpp), its terminal exchanges built on the HTTP backend
// (epe_backend.cpp).  A kind whose exchange the driver does not make yet
// ends FUNCNOTSUPPORTED with a text saying so, so a caller never waits on
// an operation that cannot run.
#include "epe/epe_flows_int.h"

#include <corlane/sm.h>

namespace {

// The one state of a kind the driver does not run yet.
#define EPE_UNSUPPORTED_STATES(S) S(RUNNING, 1)
Q_SM_STATES(epe_unsupported, EPE_UNSUPPORTED_STATES)
#undef EPE_UNSUPPORTED_STATES

struct Flow {
    int kind;
    const char *name;
    Q_state_machine_t *(*make)();
};

const Flow flows[] = {
    {EPE_FLOW_OPEN, "open", epe::flow_open},
    {EPE_FLOW_OPEN_IPCLIENT, "Open IP Client", epe::flow_open_ipclient},
    {EPE_FLOW_OPEN_REBOOT, "load after reboot", epe::flow_open_reboot},
    {EPE_FLOW_HEARTBEAT, "Heartbeat", epe::flow_heartbeat},
    {EPE_FLOW_RESET, "reset", epe::flow_reset},
    {EPE_FLOW_REBOOT, "reboot", epe::flow_reboot},
    {EPE_FLOW_PAYMENT_START, "payment/start", epe::flow_payment_start},
    {EPE_FLOW_PAYMENT_COMPLETE, "payment/complete", epe::flow_payment_complete},
    {EPE_FLOW_PIN, "payment/pin", epe::flow_pin},
    {EPE_FLOW_SIGNATURE, "payment/signature", epe::flow_signature},
    {EPE_FLOW_INPUT, "input", epe::flow_input},
    {EPE_FLOW_CARD_CLASS, "card class selection", epe::flow_card_class},
    {EPE_FLOW_SELECT_AMOUNT, "amount selection", epe::flow_select_amount},
    {EPE_FLOW_SELECT_LIST, "list selection", epe::flow_select_list},
    {EPE_FLOW_CONFIRM, "request user confirmation", epe::flow_confirm},
    {EPE_FLOW_DISPLAY, "display message", epe::flow_display_message},
    {EPE_FLOW_WHITELIST, "upload whitelist", epe::flow_upload_whitelist},
    {EPE_FLOW_PACKAGE, "upload package", epe::flow_upload_package},
    {EPE_FLOW_FILE_UPLOAD, "upload file", epe::flow_upload_file},
    {EPE_FLOW_PRINT, "print receipt", epe::flow_print},
    {EPE_FLOW_DATETIME, "set date/time", epe::flow_set_datetime},
    {EPE_FLOW_LOAD, "load", epe::flow_load},
    {EPE_FLOW_CREDENTIALS, "get credentials", epe::flow_get_credentials},
    {EPE_FLOW_CANCEL, "cancel", epe::flow_cancel},
    {EPE_FLOW_IDLE, "display idle screen", epe::flow_display_idle},
    {EPE_FLOW_READ_FILE, "read file", epe::flow_read_file},
    {EPE_FLOW_UPLOAD_CLEAR, "upload clear", epe::flow_upload_clear},
    {EPE_FLOW_MENU, "menu selection", epe::flow_menu},
    {EPE_FLOW_REMOVE_CARD, "payment/remove", epe::flow_remove_card},
};

const Flow *find(int kind) {
    for (const Flow &f : flows) {
        if (f.kind == kind) {
            return &f;
        }
    }
    return nullptr;
}

int not_yet(void *d, uint64_t *) {
    auto *h = static_cast<QD_t *>(d);
    QD_epe_log_error(h, QD_RESULT_FUNCNOTSUPPORTED, "%s",
                     "operation not available on this terminal type yet");
    return Q_SM_ERROR;
}

} // namespace

extern "C" {

const char *QD_dev_epe_flow_name(int kind) {
    const Flow *f = find(kind);
    return f != nullptr ? f->name : nullptr;
}

Q_state_machine_t *QD_dev_epe_flow(int kind) {
    const Flow *f = find(kind);
    if (f == nullptr) {
        return nullptr;
    }
    if (f->make != nullptr) {
        return f->make();
    }
    Q_state_machine_t *m = epe::machine(kind, f->name, epe_unsupported::name);
    if (m != nullptr) {
        epe::add(m, epe_unsupported::RUNNING, "Running", not_yet);
    }
    return m;
}

} // extern "C"
