// Updates sent to a running transaction by its "o_id": the finish of a
// started sale, a message for the terminal's pole display, the external
// selection.  Each runs on its own transaction after the offline password
// check, and touches the running one only while it holds that one's runner
// lock (o_txn_get_match_tran takes the running-transaction table first,
// then the runner lock, and hands it over held); every road lets it go.
// A device update completes on the updating transaction, never on the
// running one, whose runner may be waiting for its own device operation.
#include "flows/tab/flow_tab.h"

#include "comm/comm.h"
#include "core/devices.h"
#include "core/shared.h"
#include "core/txn_money.h"
#include "flows/card/flow_card.h"
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"

#include <corlane/text.h>
#include <kestrix/kestrix.h>

#include <string>

namespace {

using namespace ordanel::flow;

// Every update checks the password first; the terminal's updates then ask
// the terminal and read its answer.
#define TAB_UPDATE_STATES(S)                                                                                 \
    S(CheckPassword, 1)                                                                                      \
    S(Update, 2)                                                                                             \
    S(AwaitDevice, 3)                                                                                        \
    S(ReadResult, 4)
Q_SM_STATES(TabUpdate, TAB_UPDATE_STATES)
#undef TAB_UPDATE_STATES

// Every update of a running transaction checks the password first.
Q_state_machine_t *password_first(const char *name) {
    Q_state_machine_t *sm = machine(name, TabUpdate::name, Q_SM_FLAG_FLOW);
    add_sub(sm, TabUpdate::CheckPassword, "Checking password", o_create_state_machine_chkpwd_offline());
    return sm;
}

// Refuses on the updating transaction and lets the match go.
int refuse(o_txn_t *txn, o_txn_t *match, int code, const char *text) {
    o_txn_set_result(txn, code, "%s", text);
    match->runner_mutex.unlock();
    return Q_SM_ERROR;
}

void retry_code(o_txn_t *txn) {
    o_money_answer_code(txn, "retry");
}

bool sale_like(const char *action) {
    return Q_str_caseeq(action, "sale") || Q_str_caseeq(action, "purchase") ||
           Q_str_caseeq(action, "preauth");
}

// Moves the finish's intake state (its connection and the answer's
// format) over to the started transaction; run under the comm mutex.
void move_state(o_txn_t *from, o_txn_t *to) {
    if (to->comm != nullptr && !to->comm_not_owned) {
        comm_state_destroy(to->comm);
    }
    to->comm = from->comm;
    to->comm_not_owned = from->comm_not_owned;
    to->inprocess = from->inprocess;
    from->comm = nullptr;
    from->comm_not_owned = false;
}

// Hands the finish's connection over to the started transaction, which
// answers on it; the finish writes no answer of its own.
void hand_over_connection(o_txn_t *txn, o_txn_t *match) {
    if (txn->comm == nullptr) {
        return;
    }
    comm_transfer_io_tran(txn, match, move_state);
}

/* ---- "Updating Pole Display" ---- */

int pole_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    device::DevResult r(txn);
    if (r.code == QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_SUCCESS, "Pole message sent to device");
        return Q_SM_DONE;
    }
    if (r.code == QD_RESULT_CANNOTRUN) {
        o_txn_set_result(txn, O_ERR_TRY_AGAIN,
                         "Pole display cannot be updated at this time: operation tried to run");
        retry_code(txn);
    } else {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failed to update pole display: tried to run");
    }
    return Q_SM_ERROR;
}

/* ---- "Updating external selection" ---- */

int extselect_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    device::DevResult r(txn);
    o_txn_set_result(txn, O_ERR_SUCCESS, "Selection received");
    return Q_SM_DONE;
}

int wait_device(void *data, uint64_t *) {
    return o_devices_wait_for_device(X(data));
}

} // namespace

int o_state_update_txn_transfer(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    o_txn_t *match = o_txn_get_match_tran(txn);
    if (match == nullptr) {
        return Q_SM_ERROR;
    }
    if (match->action != O_ACTION_TXNSTART) {
        return refuse(txn, match, O_ERR_INVALID_PARAM, "Transaction not eligible for finish");
    }
    if (match->start_state != 3) {
        return refuse(txn, match, O_ERR_INVALID_USE, "Start not complete");
    }
    const char *finish_action = Q_hash_dict_get(txn->request, "action");
    const char *start_action = Q_hash_dict_get(match->request, "action");
    if (!Q_str_isempty(finish_action) && !Q_str_caseeq(finish_action, start_action) &&
        !(sale_like(finish_action) && sale_like(start_action))) {
        return refuse(txn, match, O_ERR_INVALID_PARAM, "Start and Finish action cannot be different");
    }
    Q_hash_dict_t *next_req = Q_hash_dict_duplicate(match->request);
    if (Q_str_caseeq(Q_hash_dict_get(next_req, "o_foodamount"), "maybe")) {
        Q_hash_dict_remove(next_req, "o_foodamount");
    }
    Q_hash_dict_copy_into(next_req, txn->request);
    if (o_txn_amount_required(match)) {
        char amount[32];
        // A finish without an amount would charge the started sale $0.
        if (Q_str_isempty(Q_hash_dict_get(txn->request, "amount"))) {
            Q_hash_dict_destroy(next_req);
            return refuse(txn, match, O_ERR_INVALID_PARAM, "Missing amount");
        }
        if (!o_txn_calc_amount(txn, amount, sizeof amount)) {
            Q_hash_dict_destroy(next_req);
            return refuse(txn, match, O_ERR_INVALID_PARAM, "Invalid amount");
        }
        Q_hash_dict_insert(next_req, "amount", amount);
        char err[256] = "";
        if (!o_txn_verify_food_amount(next_req, false, err, sizeof err)) {
            Q_hash_dict_destroy(next_req);
            return refuse(txn, match, O_ERR_INVALID_PARAM, err);
        }
    }
    if (match->card_class == O_CLASS_EBT_FOOD && !Q_hash_dict_has(next_req, "o_foodamount")) {
        Q_hash_dict_destroy(next_req);
        return refuse(txn, match, O_ERR_INVALID_PARAM,
                      "EBT food cardtype selected and food qualified amount (o_foodamount) is missing");
    }
    match->action = O_ACTION_TXNFINISH;
    match->outcome = O_OUTCOME_NONE;
    match->result_code = 0;
    match->start_state = 4;
    char ferr[128] = "";
    match->flags = o_parse_flags(Q_hash_dict_get(txn->request, "o_flags"), ferr, sizeof ferr);
    match->card_entry_running = false;
    match->quorvan_connfail = false;
    Q_hash_dict_destroy(match->request);
    match->request = next_req;
    hand_over_connection(txn, match);
    // This request writes no answer of its own: the finish answers.
    txn->action = O_ACTION_TXNSTART;
    tlog(O_LOG_SM_RUNNER, match, "%s enque sm", "o_state_update_txn_transfer");
    o_txn_queue_sm_runner(match);
    match->runner_mutex.unlock();
    return Q_SM_NEXT;
}

int o_state_update_txn_pole(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    o_txn_t *match = o_txn_get_match_tran(txn);
    if (match == nullptr) {
        return Q_SM_ERROR;
    }
    if (match->start_state == 0) {
        return refuse(txn, match, O_ERR_INVALID_USE, "Pole display can only be used with quick chip");
    }
    if (match->cancel_mark != O_CANCEL_NONE) {
        return refuse(txn, match, O_ERR_CANCELED, "Transaction is canceling");
    }
    if (match->device == nullptr || (match->device_caps & QD_CAP_POLEDISPLAY) == 0) {
        return refuse(txn, match, O_ERR_ACTION_NOT_SUPPORTED, "Device does not support pole display");
    }
    if (!match->card_entry_running) {
        refuse(txn, match, O_ERR_TRY_AGAIN, "Pole display cannot be updated at this time: not allowed");
        retry_code(txn);
        return Q_SM_ERROR;
    }
    const char *message = Q_hash_dict_get_def(txn->request, "o_message", "");
    QD_result_t rc = QD_dev_update_pole(match->device, message, o_devices_event_done, txn);
    if (rc == QD_RESULT_SUCCESS) {
        match->runner_mutex.unlock();
        return Q_SM_NEXT;
    }
    if (rc == QD_RESULT_CANNOTRUN) {
        refuse(txn, match, O_ERR_TRY_AGAIN,
               "Pole display cannot be updated at this time: operation cannot start");
        retry_code(txn);
        return Q_SM_ERROR;
    }
    return refuse(txn, match, O_ERR_DEVICE_ERROR, "Failed to update pole display");
}

int o_state_update_txn_extselect(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    const char *selection = Q_hash_dict_get(txn->request, "o_selection");
    if (Q_str_isempty(selection)) {
        o_txn_set_result(txn, O_ERR_MISSING_PARAM, "Missing 'o_selection'");
        return Q_SM_ERROR;
    }
    o_txn_t *match = o_txn_get_match_tran(txn);
    if (match == nullptr) {
        return Q_SM_ERROR;
    }
    if (match->cancel_mark != O_CANCEL_NONE) {
        return refuse(txn, match, O_ERR_CANCELED, "Transaction is canceling");
    }
    if (match->device != nullptr &&
        QD_dev_update_extselect(match->device, selection, o_devices_event_done, txn) == QD_RESULT_SUCCESS) {
        match->runner_mutex.unlock();
        return Q_SM_NEXT;
    }
    return refuse(txn, match, O_ERR_DEVICE_ERROR, "Failed to set selection");
}

Q_state_machine_t *o_create_state_machine_update_txn_transfer_state(void) {
    Q_state_machine_t *sm = password_first("Transfering transaction state");
    add(sm, TabUpdate::Update, "Transfering transaction state", o_state_update_txn_transfer);
    return sm;
}

Q_state_machine_t *o_create_state_machine_update_txn_pole(void) {
    Q_state_machine_t *sm = password_first("Updating Pole Display");
    add(sm, TabUpdate::Update, "Updating pole display", o_state_update_txn_pole);
    add(sm, TabUpdate::AwaitDevice, "Updating pole display", wait_device);
    add(sm, TabUpdate::ReadResult, "Updating pole display", pole_result);
    return sm;
}

Q_state_machine_t *o_create_state_machine_update_txn_external_select(void) {
    Q_state_machine_t *sm = password_first("Updating external selection");
    add(sm, TabUpdate::Update, "Updating selection", o_state_update_txn_extselect);
    add(sm, TabUpdate::AwaitDevice, "Updating selection", wait_device);
    add(sm, TabUpdate::ReadResult, "Updating selection", extselect_result);
    return sm;
}
