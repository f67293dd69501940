// The small flows around the sale's send: "Send transaction data" (online
// card send, or the deny-list check that queues the sale), "Transaction
// reset" (the card left in the terminal, the screen, the card-entry state)
// and "Wait message".
#include "flows/txn/flow_txn.h"

#include "core/devices.h"
#include "core/shared.h"
#include "flows/card/flow_card.h"
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/prompt/flow_prompt.h"
#include "flows/prompt/prompt_util.h"
#include "flows/standin/flow_standin.h"

namespace {

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::post_next;
using ordanel::flow::X;
using ordanel::flow::device::wait_device;

/* ---- "Send transaction data" ---- */

#define SEND_STATES(S) S(ChooseSend, 1) S(CheckDenyList, 2) S(SendOnline, 3)
Q_SM_STATES(DataSend, SEND_STATES)
#undef SEND_STATES

int ds_choose(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Administrative and card-type requests are never queued.
    bool queue = (txn->flags & O_FLAG_DENYLISTQUEUE) != 0 && txn_seam().quorvan_action_type(txn) != 7;
    if (!queue) {
        *next = DataSend::SendOnline;
    }
    return Q_SM_NEXT;
}

int ds_post(void *, int sub_status, uint64_t *) {
    return sub_status;
}

/* ---- "Transaction reset" ---- */

#define RESET_STATES(S) S(AwaitRemoval, 1) S(ClearScreen, 3) S(ResetState, 2)
Q_SM_STATES(TxnReset, RESET_STATES)
#undef RESET_STATES

bool rs_pre_removal(void *data, int *status, uint64_t *) {
    // A card held for a contact chip read stays: it is that card's sale.
    if ((X(data)->entry_flags & O_ENTRY_READ_KIND) == O_ENTRY_CHIP_READ) {
        *status = Q_SM_NEXT;
        return false;
    }
    return true;
}

bool rs_pre_clear(void *data, int *status, uint64_t *) {
    // No card read yet: the start of a sale, nothing to reset.
    if (X(data)->entry_flags == 0) {
        *status = Q_SM_DONE;
        return false;
    }
    return true;
}

int rs_reset(void *data, uint64_t *) {
    o_txn_restart_start(X(data));
    return Q_SM_DONE;
}

/* ---- "Wait message" ---- */

#define WAIT_MSG_STATES(S) S(Show, 1) S(AwaitShown, 2) S(TakeAnswer, 3)
Q_SM_STATES(WaitMsg, WAIT_MSG_STATES)
#undef WAIT_MSG_STATES

int wm_show(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->device == nullptr || (txn->device_caps & QD_CAP_DISPLAY) == 0) {
        return Q_SM_DONE;
    }
    std::string text = ordanel::flow::prompt::display_text(txn, 50);
    return QD_dev_display_string(txn->device, text.c_str(), o_devices_event_done, txn) == QD_RESULT_SUCCESS
               ? Q_SM_NEXT
               : Q_SM_DONE;
}

int wm_taken(void *data, uint64_t *) {
    o_devices_get_res(X(data), nullptr);
    return Q_SM_DONE;
}

} // namespace

Q_state_machine_t *o_create_state_machine_txndatasend(void) {
    // The send's own states carry the card-entry code: a status request
    // while the send is chosen reads CARD (see O_STAGE_CARD).
    Q_state_machine_t *sm = machine("Send transaction data", DataSend::name, Q_SM_FLAG_FLOW, O_STAGE_CARD);
    add(sm, DataSend::ChooseSend, O_STAGE_CARD, "Sending transaction data", ds_choose);
    add_sub(sm, DataSend::CheckDenyList, O_STAGE_CARD, "Checking card status",
            o_create_state_machine_check_card_deny_list(), nullptr, ds_post);
    add_sub(sm, DataSend::SendOnline, O_STAGE_CARD, "Card send", o_create_state_machine_cardsend(), nullptr,
            ds_post);
    return sm;
}

Q_state_machine_t *o_create_state_machine_txnreset(void) {
    Q_state_machine_t *sm = machine("Transaction reset", TxnReset::name, Q_SM_FLAG_FLOW);
    add_sub(sm, TxnReset::AwaitRemoval, "Waiting for card removal", o_create_state_machine_removecard(),
            rs_pre_removal, post_next);
    add_sub(sm, TxnReset::ClearScreen, "Clearing the screen", o_create_state_machine_clearscreen(),
            rs_pre_clear, post_next);
    add(sm, TxnReset::ResetState, "Resetting transaction state", rs_reset);
    return sm;
}

Q_state_machine_t *o_create_state_machine_waitmessage(void) {
    Q_state_machine_t *sm = machine("Wait message", WaitMsg::name, Q_SM_FLAG_FLOW);
    add(sm, WaitMsg::Show, "Displaying wait message", wm_show);
    add(sm, WaitMsg::AwaitShown, "Displaying wait message", wait_device);
    add(sm, WaitMsg::TakeAnswer, "Displaying wait message", wm_taken);
    return sm;
}
