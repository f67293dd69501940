// "Standalone Transaction": a terminal runs sales by itself.  The loop checks
// the credentials of a caller's request before anything else (the terminal
// is not taken for a start that cannot sell), opens the terminal (again and
// again, with growing pauses, while another transaction holds it), reads
// the user's credentials from a terminal that connected in, readies the
// terminal, and then goes round:
// select action, amount, sale, partial-approval check, finish, receipt,
// restart.
//
// A loop that cannot run ends and gives the terminal back at once: a
// terminal that cannot be opened, credentials the payment server refuses,
// a terminal that cannot be readied.  Where the terminal is open it is told
// once ("BAD USER/PASS", "ERROR"); a start that was not answered yet is
// answered with the reason after the terminal was let go, so the caller may
// use the terminal as soon as it has the answer.  Nothing here waits in
// hope that the cause goes away: the caller starts the loop again, and a
// terminal that connected in is started again at its next heartbeat.
//
// The loop itself is out of the service's running count: a shutdown or a
// configuration change does not wait for a terminal that sits at its menu.
// Readying the terminal at a round's start counts as running (it uses the
// database), and so does a round's sale, which also marks its user
// financially active, from the sale's start until the round's end; every
// way out of a round (the next round, an error, a reset when the terminal
// is lost or the transaction is cancelled) gives both back.  Neither starts
// while a settings change is under way: the loop waits for it.
#include "flows/standalone/flow_standalone.h"
#include "core/deviceserver.h"

#include "comm/comm.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_quorvan.h"
#include "core/devices.h"
#include "core/shared.h"
#include "core/txn_money.h"
#include "flows/device/flow_device.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "flows/prompt/flow_prompt.h"
#include "flows/prompt/prompt_util.h"
#include "flows/txn/flow_txn.h"

#include <corlane/clock.h>
#include <corlane/list.h>
#include <corlane/text.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

#define CREDENTIALS_DEVICE_STATES(S)                                                                         \
    S(RequestCredentials, 1)                                                                                 \
    S(AwaitCredentials, 2)                                                                                   \
    S(ReadCredentials, 3)
Q_SM_STATES(CredentialsDevice, CREDENTIALS_DEVICE_STATES)
#undef CREDENTIALS_DEVICE_STATES

#define CREDENTIALS_STATES(S)                                                                                \
    S(Choose, 1)                                                                                             \
    S(ReadFromDevice, 2)                                                                                     \
    S(CheckPassword, 3)                                                                                      \
    S(ReadyMerchInfo, 4)
Q_SM_STATES(Credentials, CREDENTIALS_STATES)
#undef CREDENTIALS_STATES

#define READY_DEVICE_STATES(S)                                                                               \
    S(ResetDevice, 1)                                                                                        \
    S(RecordOpen, 2)                                                                                         \
    S(SetDatetime, 4)                                                                                        \
    S(ReadyMerchInfo, 5)                                                                                     \
    S(PullOfflineKeys, 6)                                                                                    \
    S(VerifyBinRanges, 7)                                                                                    \
    S(VerifyDeviceLoad, 8)                                                                                   \
    S(CheckDeviceLoad, 9)
Q_SM_STATES(ReadyDevice, READY_DEVICE_STATES)
#undef READY_DEVICE_STATES

#define STANDALONE_OPEN_STATES(S)                                                                            \
    S(OpenDevice, 1)                                                                                         \
    S(ReadCredentials, 2)                                                                                    \
    S(ReadyDevice, 3)                                                                                        \
    S(CheckCaller, 4)
Q_SM_STATES(StandaloneOpen, STANDALONE_OPEN_STATES)
#undef STANDALONE_OPEN_STATES

#define SELECT_ACTION_STATES(S)                                                                              \
    S(RequestSelection, 1)                                                                                   \
    S(AwaitSelection, 2)                                                                                     \
    S(ReadSelection, 3)
Q_SM_STATES(SelectAction, SELECT_ACTION_STATES)
#undef SELECT_ACTION_STATES

#define STANDALONE_STATES(S)                                                                                 \
    S(Start, 1)                                                                                              \
    S(OpenDevice, 2)                                                                                         \
    S(StartRound, 3)                                                                                         \
    S(ReadyDevice, 4)                                                                                        \
    S(AskAction, 5)                                                                                          \
    S(AskAmount, 6)                                                                                          \
    S(AwaitConfigChange, 17)                                                                                 \
    S(RunSale, 7)                                                                                            \
    S(CheckPartialAuth, 8)                                                                                   \
    S(FinishSale, 9)                                                                                         \
    S(PrintReceipt, 10)                                                                                      \
    S(Restart, 11)                                                                                           \
    S(ShowLastResult, 12)                                                                                    \
    S(ShowPermsError, 13)                                                                                    \
    S(RetryOpen, 14)                                                                                         \
    S(ShowCredentialError, 15)                                                                               \
    S(ShowFailure, 16)                                                                                       \
    S(ShowBusy, 18)
Q_SM_STATES(Standalone, STANDALONE_STATES)
#undef STANDALONE_STATES

#define ROUND_END_STATES(S) S(EndRound, 1)
Q_SM_STATES(RoundEnd, ROUND_END_STATES)
#undef ROUND_END_STATES

using ordanel::flow::add;
using ordanel::flow::add_cleanup;
using ordanel::flow::add_sub;
using ordanel::flow::machine;
using ordanel::flow::X;
using ordanel::flow::device::DevResult;
using ordanel::flow::device::wait_device;
namespace prompt = ordanel::flow::prompt;

constexpr uint32_t kLog = O_LOG_TRAN_DETAIL;
// Reprint is offered for this long after a round's sale started.
constexpr int64_t kReprintSeconds = 1800;
constexpr int kMaxOpenRetries = 10;

enum : int {
    TEXT_LAST_RESULT = 22,
    TEXT_REPRINT = 23,
    TEXT_PURCHASE = 25,
    TEXT_PURCHASE_KEYED = 26,
    TEXT_REFUND = 28,
    TEXT_BALANCE = 36,
    TEXT_SELECT_ACTION = 95,
};

const char *kind(const o_txn_t *txn) {
    return txn->internal ? "internal" : "";
}

std::string serial(const o_txn_t *txn) {
    const char *s = txn->terminfo != nullptr ? Q_hash_dict_get(txn->terminfo, "serialnum") : nullptr;
    return s != nullptr ? s : "";
}

void log_failed(o_txn_t *txn, const char *what) {
    const char *v = Q_hash_dict_get(txn->result, "verbiage");
    ordanel::flow::tlog(kLog, txn, "Stand alone processing failed (serial number '%s'): %s - %s",
                        serial(txn).c_str(), what, !Q_str_isempty(v) ? v : "Failure");
}

bool permitted(const o_txn_t *txn, const char *action) {
    return txn->merchinfo != nullptr && txn->merchinfo->perms != nullptr &&
           Q_hash_dict_has(txn->merchinfo->perms, action);
}

// The round's sale is over: out of the running count and no longer a
// financially active user (both at most once, so any end may call it).
void round_end(o_txn_t *txn) {
    o_txn_update_financial_running_users(txn, false);
    o_txn_set_counted(txn, false);
}

/* ---- the loop ---- */

// A settings change closes and reopens the database while the loop is not
// counted: the loop counts itself first and then looks for the change, so
// either the change waits for it or it pauses until the change is over.
constexpr uint64_t kChangePauseMs = 500;

bool paused_for_change(o_txn_t *txn) {
    o_txn_set_counted(txn, true);
    if (!comm_modifyconfig_running()) {
        return false;
    }
    o_txn_set_counted(txn, false);
    o_txn_queue_sm_runner_after(txn, kChangePauseMs);
    return true;
}

int st_start(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // Opening the terminal uses the database too: counted until it is open.
    if (paused_for_change(txn)) {
        return Q_SM_WAIT;
    }
    Q_hash_dict_t *req = Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    for (const char *key : {"o_device", "o_devicetype"}) {
        const char *v = Q_hash_dict_get(txn->request, key);
        if (!Q_str_isempty(v)) {
            Q_hash_dict_insert(req, key, v);
        }
    }
    Q_hash_dict_destroy(txn->request);
    txn->request = req;
    char id[64];
    for (;;) {
        // Its digits are never a card number (as a request's own id): the
        // logs would mask them, and the money log names the request whole.
        char digits[24];
        o_gen_id_digits(digits, sizeof digits);
        snprintf(id, sizeof id, txn->internal ? "o_int_standalone_internal_id:%s" : "o_int_standalone_id:%s",
                 digits);
        if (o_txn_uid_add(id, txn)) {
            break;
        }
    }
    ordanel::flow::tlog(kLog, txn, "[O_ID %s] Attempting to start stand alone processing for device", id);
    return Q_SM_NEXT;
}

int post_open(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    o_txn_set_counted(txn, false);
    if (txn->standalone_caller_refused) {
        // The terminal was never taken: nothing to tell on it.
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        ordanel::flow::tlog(kLog, txn, "Failed to start %s stand alone processing for device: %s", kind(txn),
                            !Q_str_isempty(v) ? v : "Authentication failed");
        return Q_SM_ERROR;
    }
    if (txn->auth_busy) {
        ordanel::flow::tlog(kLog, txn,
                            "Failed to start %s stand alone processing for device: busy, its credentials "
                            "were not checked",
                            kind(txn));
        *next = Standalone::ShowBusy;
        return Q_SM_NEXT;
    }
    if (txn->quorvan_status == O_QUORVAN_STATUS_AUTH) {
        ordanel::flow::tlog(kLog, txn,
                            "Failed to start %s stand alone processing for device: Authentication failed",
                            kind(txn));
        *next = Standalone::ShowCredentialError;
        return Q_SM_NEXT;
    }
    if (sub_status == Q_SM_DONE) {
        ordanel::flow::tlog(kLog, txn, "Using device serial number '%s' for %s stand alone processing",
                            serial(txn).c_str(), kind(txn));
        comm_detach_standalone(txn);
        return Q_SM_NEXT;
    }
    if (txn->result_code == O_ERR_DEVICE_INUSE && txn->internal) {
        *next = Standalone::RetryOpen;
        return Q_SM_NEXT;
    }
    if (txn->result_code == O_ERR_DEVICE_ERROR || txn->device == nullptr) {
        ordanel::flow::tlog(kLog, txn, "Failed to start %s stand alone processing for device: Device error",
                            kind(txn));
        return Q_SM_ERROR;
    }
    std::string sn = serial(txn);
    if (sn.empty()) {
        ordanel::flow::tlog(
            kLog, txn, "Failed to start %s stand alone processing for device: Processing error", kind(txn));
    } else {
        ordanel::flow::tlog(kLog, txn,
                            "Failed to start %s stand alone processing for device '%s': Processing error",
                            kind(txn), sn.c_str());
    }
    // A terminal that was never opened (a connection kind its type cannot
    // use, say) has no screen to tell: the start just ends.
    if (!txn->device_opened) {
        return Q_SM_ERROR;
    }
    *next = Standalone::ShowFailure;
    return Q_SM_NEXT;
}

int st_round(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    round_end(txn);
    // Readying the terminal uses the database: counted until the menu.
    if (paused_for_change(txn)) {
        return Q_SM_WAIT;
    }
    // The receipts of the last sale stay for a reprint.
    std::string merch = std::move(txn->rcpt_merch);
    std::string cust = std::move(txn->rcpt_cust);
    o_txn_restart_standalone(txn);
    txn->rcpt_merch = std::move(merch);
    txn->rcpt_cust = std::move(cust);
    Q_hash_dict_insert(txn->request, "o_id", txn->o_id.c_str());
    txn->standalone_loop = true;
    return Q_SM_NEXT;
}

int post_ready(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // Ready or not, the terminal is no longer being readied: the last
    // message that may follow holds nobody up.
    o_txn_set_counted(txn, false);
    if (txn->auth_busy) {
        *next = Standalone::ShowBusy;
        return Q_SM_NEXT;
    }
    if (txn->quorvan_status == O_QUORVAN_STATUS_AUTH) {
        *next = Standalone::ShowCredentialError;
        return Q_SM_NEXT;
    }
    if (sub_status != Q_SM_DONE) {
        if (txn->result_code == O_ERR_DEVICE_ERROR) {
            log_failed(txn, "Could not ready device");
            return Q_SM_ERROR;
        }
        *next = Standalone::ShowFailure;
    }
    return Q_SM_NEXT;
}

bool pre_action(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    o_txn_set_counted(txn, false);
    o_standalone_expire_reprint(txn);
    return true;
}

int st_before_sale(void *data, uint64_t *) {
    return paused_for_change(X(data)) ? Q_SM_WAIT : Q_SM_NEXT;
}

int post_action(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // A terminal that cannot show the list can never sell: going round
    // again would only reset it over and over.
    if (txn->result_code == O_ERR_DEVICE_ERROR || !prompt::caps(txn, QD_CAP_LIST)) {
        log_failed(txn, "Could not select action");
        return Q_SM_ERROR;
    }
    if (txn->result_code == O_ERR_PERMISSION_ERROR) {
        *next = Standalone::ShowPermsError;
        return Q_SM_NEXT;
    }
    if (sub_status != Q_SM_DONE) {
        *next = Standalone::StartRound;
        return Q_SM_NEXT;
    }
    const char *action = Q_hash_dict_get(txn->request, "action");
    if (Q_str_caseeq(action, "balanceinq")) {
        *next = Standalone::AwaitConfigChange;
    } else if (Q_str_caseeq(action, "o_sale_keyed")) {
        Q_hash_dict_insert(txn->request, "action", "sale");
        if (txn->flags == O_FLAG_NONE_GIVEN) {
            txn->flags = 0;
        }
        txn->flags |= O_FLAG_KEY | O_FLAG_AVS | O_FLAG_CVV;
    } else if (Q_str_caseeq(action, "o_last_result")) {
        *next = Standalone::ShowLastResult;
    } else if (Q_str_caseeq(action, "o_reprint_rcpt")) {
        *next = Standalone::PrintReceipt;
    }
    return Q_SM_NEXT;
}

bool pre_amount(void *data, int *, uint64_t *) {
    Q_hash_dict_insert(X(data)->request, "o_inputtype", "amount");
    return true;
}

int post_amount(void *data, int sub_status, uint64_t *next) {
    o_txn_t *txn = X(data);
    // A terminal that cannot take an amount can never sell either.
    if (txn->result_code == O_ERR_ACTION_NOT_SUPPORTED) {
        log_failed(txn, "Could not request amount");
        return Q_SM_ERROR;
    }
    if (txn->result_code == O_ERR_DEVICE_ERROR) {
        *next = Standalone::StartRound;
        return Q_SM_NEXT;
    }
    const char *input = Q_hash_dict_get(txn->result, "o_input");
    int64_t cents = Q_str_isempty(input) ? 0 : Q_atofi100(input);
    Q_hash_dict_remove(txn->request, "o_inputtype");
    Q_hash_dict_remove(txn->result, "o_input");
    if (sub_status != Q_SM_DONE || cents < 1) {
        *next = Standalone::StartRound;
        return Q_SM_NEXT;
    }
    Q_hash_dict_insert_fmt(txn->request, "amount", "%lld.%02lld", static_cast<long long>(cents / 100),
                           static_cast<long long>(cents % 100));
    return Q_SM_NEXT;
}

void forget_last(o_txn_t *txn) {
    Q_hash_dict_destroy(txn->last_result);
    txn->last_result = nullptr;
    txn->last_outcome = O_OUTCOME_NONE;
    txn->last_result_code = 0;
    txn->last_card = O_MONEY_CARD_NOT_CHARGED;
    txn->showing_last = false;
    txn->rcpt_merch.clear();
    txn->rcpt_cust.clear();
}

bool pre_txn(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    forget_last(txn);
    Q_hash_dict_insert(txn->request, "nsf", "yes");
    std::string lane = serial(txn);
    if (lane.size() > 4) {
        lane = lane.substr(lane.size() - 4);
    }
    if (!lane.empty()) {
        Q_hash_dict_insert(txn->request, "laneid", lane.c_str());
    }
    time_t now = static_cast<time_t>(Q_time());
    struct tm lt {};
    localtime_r(&now, &lt);
    Q_hash_dict_insert_fmt(txn->request, "ordernum", "%s-%02lld/%02lld-%02lld:%02lld", lane.c_str(),
                           static_cast<long long>(lt.tm_mon + 1), static_cast<long long>(lt.tm_mday),
                           static_cast<long long>(lt.tm_hour), static_cast<long long>(lt.tm_min));
    txn->last_txn_ts = Q_time();
    o_txn_update_financial_running_users(txn, true);
    o_txn_set_counted(txn, true);
    return true;
}

int post_txn(void *data, int, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->result_code == O_ERR_DEVICE_ERROR) {
        round_end(txn);
        log_failed(txn, "Transaction failure");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int post_partial(void *data, int, uint64_t *) {
    o_txn_update_financial_running_users(X(data), false);
    return Q_SM_NEXT;
}

int post_finish(void *data, int, uint64_t *next) {
    o_txn_t *txn = X(data);
    Q_hash_dict_destroy(txn->last_result);
    txn->last_result = o_money_result_image(txn);
    txn->last_outcome = txn->outcome;
    txn->last_result_code = txn->result_code;
    txn->last_card = o_money_voice_card(txn).card;
    o_txn_set_counted(txn, false);
    // An approved sale makes the terminal one that served here.
    o_deviceserver_note_sale(txn);
    if (txn->auth_busy) {
        *next = Standalone::ShowBusy;
        return Q_SM_NEXT;
    }
    if (txn->quorvan_status == O_QUORVAN_STATUS_AUTH) {
        *next = Standalone::ShowCredentialError;
        return Q_SM_NEXT;
    }
    if (txn->result_code == O_ERR_DEVICE_ERROR) {
        log_failed(txn, "Could not complete transaction");
        return Q_SM_ERROR;
    }
    if (prompt::caps(txn, QD_CAP_PRINT)) {
        o_txn_add_receipt_data(txn);
        o_txn_standalone_gen_receipt_data(txn);
    }
    return Q_SM_NEXT;
}

bool pre_print(void *data, int *status, uint64_t *next) {
    if (prompt::caps(X(data), QD_CAP_PRINT)) {
        return true;
    }
    *status = Q_SM_NEXT;
    *next = Standalone::Restart;
    return false;
}

int post_restart(void *data, int, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (txn->result_code == O_ERR_DEVICE_ERROR) {
        log_failed(txn, "Could not maintain operation");
        return Q_SM_ERROR;
    }
    *next = Standalone::Restart;
    return Q_SM_NEXT;
}

int st_loop(void *, uint64_t *next) {
    *next = Standalone::StartRound;
    return Q_SM_NEXT;
}

int st_open_retry(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (txn->result_code != O_ERR_DEVICE_INUSE) {
        // The pause is over (the restart below cleared the result): the
        // tenth pause is followed by an eleventh open like the others.
        if (paused_for_change(txn)) {
            return Q_SM_WAIT;
        }
        *next = Standalone::OpenDevice;
        return Q_SM_NEXT;
    }
    if (txn->open_retries >= kMaxOpenRetries) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Opening device failed for stand alone processing");
        ordanel::flow::tlog(kLog, txn,
                            "Failed to start stand alone processing for device: Exceeded attempts");
        return Q_SM_ERROR;
    }
    Q_hash_dict_t *req = txn->request;
    txn->request = nullptr;
    o_txn_restart_standalone(txn);
    Q_hash_dict_destroy(txn->request);
    txn->request = req;
    txn->action = O_ACTION_STANDALONE;
    uint64_t delay = static_cast<uint64_t>(txn->open_retries) * 200 + 200;
    txn->open_retries++;
    o_txn_queue_sm_runner_after(txn, delay);
    return Q_SM_WAIT;
}

// The last message: the loop ends after it whatever the terminal did with
// it, and the reason it ends stays the transaction's result (the caller's
// answer when the start was not answered yet), not the message's fate.
bool pre_last_message(void *data, int *, uint64_t *) {
    o_txn_t *txn = X(data);
    Q_hash_dict_destroy(txn->end_result);
    txn->end_result = txn->result != nullptr ? o_money_result_image(txn) : nullptr;
    txn->end_result_code = txn->result_code;
    return true;
}

int post_last_message(void *data, int sub_status, const char *what) {
    o_txn_t *txn = X(data);
    if (sub_status != Q_SM_DONE) {
        log_failed(txn, what);
    }
    if (txn->end_result != nullptr) {
        o_money_put_result(txn, txn->end_result);
        txn->end_result = nullptr;
    }
    txn->result_code = txn->end_result_code;
    return Q_SM_ERROR;
}

int post_credentials(void *data, int sub_status, uint64_t *) {
    return post_last_message(data, sub_status, "Could not display bad credential message");
}

int post_failure(void *data, int sub_status, uint64_t *) {
    return post_last_message(data, sub_status, "Could not display failure message");
}

int post_busy(void *data, int sub_status, uint64_t *) {
    return post_last_message(data, sub_status, "Could not display retry message");
}

// Whatever ends the loop gives back what a round's sale holds.
int cleanup_round(void *data, int, uint64_t *) {
    round_end(X(data));
    return Q_SM_DONE;
}

/* ---- the caller's credentials, before the terminal ---- */

// A start asked for by a caller (not by a terminal that connected in)
// carries the credentials the loop sells with: they are checked before the
// terminal is opened, so that a start with none, or with a wrong password,
// never takes the merchant's terminal from a sale.  The check is the
// password check every request gets, slowed by failed authentications like
// any other.
bool pre_check_caller(void *data, int *status, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->internal) {
        *status = Q_SM_NEXT;
        return false;
    }
    if (!comm_credentials_given(txn)) {
        txn->standalone_caller_refused = true;
        *status = Q_SM_ERROR;
        return false;
    }
    return true;
}

int post_check_caller(void *data, int sub_status, uint64_t *) {
    if (sub_status != Q_SM_DONE) {
        X(data)->standalone_caller_refused = true;
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

/* ---- "Read user credentials" ---- */

// A caller's credentials were checked before the terminal was opened.
int rc_choose(void *data, uint64_t *next) {
    if (!X(data)->internal) {
        *next = Credentials::ReadyMerchInfo;
    }
    return Q_SM_NEXT;
}

int rcd_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!prompt::caps(txn, QD_CAP_CREDENTIALS)) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Device does not support reading stored credentials");
        return Q_SM_ERROR;
    }
    QD_result_t rc = QD_dev_get_credentials(txn->device, o_devices_event_done, txn);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Read credentials: %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int rcd_result(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Failure - Read credentials: %s", r.error().c_str());
        return Q_SM_ERROR;
    }
    const char *user = r.get("username");
    const char *pass = r.get("password");
    const char *key_id = r.get("auth_apikey_id");
    const char *key_secret = r.get("auth_apikey_secret");
    const char *problem = o_standalone_credentials_problem(user, pass, key_id, key_secret);
    if (problem != nullptr) {
        o_logging_log(O_LOG_WARN, txn->tranid, O_LOGID_TRAN, "Failed to read credentials: %s", problem);
        o_txn_set_result(txn, O_ERR_FAILURE2, "Failed to read credentials: %s", problem);
        txn->quorvan_status = O_QUORVAN_STATUS_AUTH;
        return Q_SM_ERROR;
    }
    const char *keys[] = {"username", "password", "auth_apikey_id", "auth_apikey_secret"};
    const char *values[] = {user, pass, key_id, key_secret};
    for (size_t i = 0; i < 4; i++) {
        if (!Q_str_isempty(values[i])) {
            o_enc_dict_insert(txn->credentials, keys[i], values[i]);
        }
    }
    if (!Q_str_isempty(user)) {
        txn->apikey_auth = false;
    }
    if (!Q_str_isempty(key_id)) {
        txn->apikey_auth = true;
    }
    return Q_SM_NEXT;
}

/* ---- "Select Action" ---- */

std::vector<int> action_list(const o_txn_t *txn) {
    std::vector<int> ids;
    bool sale = permitted(txn, "sale");
    bool refund = permitted(txn, "return");
    bool balance = permitted(txn, "balanceinq");
    if (!sale && !refund && !balance) {
        return ids;
    }
    if (sale) {
        ids.push_back(TEXT_PURCHASE);
        ids.push_back(TEXT_PURCHASE_KEYED);
    }
    if (refund) {
        ids.push_back(TEXT_REFUND);
    }
    if (prompt::caps(txn, QD_CAP_PRINT) && balance) {
        ids.push_back(TEXT_BALANCE);
    }
    if (txn->last_txn_ts > 0) {
        ids.push_back(TEXT_LAST_RESULT);
    }
    if (prompt::caps(txn, QD_CAP_PRINT) && !txn->rcpt_merch.empty()) {
        ids.push_back(TEXT_REPRINT);
    }
    return ids;
}

int sa_request(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (!prompt::caps(txn, QD_CAP_LIST)) {
        o_txn_set_result(txn, O_ERR_FAILURE2, "Device cannot select from list");
        return Q_SM_ERROR;
    }
    std::vector<int> ids = action_list(txn);
    if (ids.empty()) {
        o_txn_set_result(txn, O_ERR_PERMISSION_ERROR, "Permission error");
        return Q_SM_ERROR;
    }
    o_standalone_language_on_device(txn);
    Q_list_str_t *items = Q_list_str_create(Q_LIST_STR_COPY);
    for (int id : ids) {
        Q_list_str_add(items, o_get_display_message_merch(txn, id).c_str());
    }
    std::string title = o_get_display_message_merch(txn, TEXT_SELECT_ACTION);
    QD_result_t rc = QD_dev_select_from_list(txn->device, title.c_str(), items, o_devices_event_done, txn);
    Q_list_str_destroy(items);
    if (rc != QD_RESULT_SUCCESS) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Request Failure - Select From List: %s",
                         QD_result_to_str(rc));
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

int sa_process(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    if (r.code != QD_RESULT_SUCCESS) {
        return prompt::not_done(txn, r, "Timeout selecting action", "Failure - Select From List");
    }
    const char *idx = r.get("idx");
    char *end = nullptr;
    long i = Q_str_isempty(idx) ? -1 : strtol(idx, &end, 10);
    std::vector<int> ids = action_list(txn);
    const char *action = nullptr;
    if (i >= 0 && static_cast<size_t>(i) < ids.size() && end != nullptr && *end == '\0') {
        switch (ids[static_cast<size_t>(i)]) {
        case TEXT_LAST_RESULT:
            action = "o_last_result";
            break;
        case TEXT_REPRINT:
            action = "o_reprint_rcpt";
            break;
        case TEXT_PURCHASE:
            action = "sale";
            break;
        case TEXT_PURCHASE_KEYED:
            action = "o_sale_keyed";
            break;
        case TEXT_REFUND:
            action = "return";
            break;
        case TEXT_BALANCE:
            action = "balanceinq";
            break;
        default:
            break;
        }
    }
    if (action == nullptr) {
        o_txn_set_result(txn, O_ERR_DEVICE_ERROR, "Unsupported selection");
        return Q_SM_ERROR;
    }
    Q_hash_dict_insert(txn->request, "action", action);
    return Q_SM_NEXT;
}

} // namespace

bool o_standalone_expire_reprint(o_txn_t *txn) {
    if (txn->rcpt_merch.empty() || Q_time() - txn->last_txn_ts <= kReprintSeconds) {
        return false;
    }
    txn->rcpt_merch.clear();
    txn->rcpt_cust.clear();
    return true;
}

const char *o_standalone_credentials_problem(const char *username, const char *password, const char *key_id,
                                             const char *key_secret) {
    bool u = !Q_str_isempty(username);
    bool p = !Q_str_isempty(password);
    bool k = !Q_str_isempty(key_id);
    bool s = !Q_str_isempty(key_secret);
    if (u && !p) {
        return "username set but password empty";
    }
    if (p && !u) {
        return "password set but username empty";
    }
    if (k && !s) {
        return "auth_apikey_id set but auth_apikey_secret empty";
    }
    if (s && !k) {
        return "auth_apikey_secret set but auth_apikey_id empty";
    }
    if (!u && !k) {
        return "no authorization credentials set";
    }
    return nullptr;
}

std::string o_get_display_message_merch(o_txn_t *txn, int id) {
    int lang = o_get_display_language_merch(txn);
    const char *t = o_get_display_message_of(lang, id);
    if (t == nullptr) {
        t = QD_msg_to_string(lang, id);
    }
    if (t == nullptr) {
        t = QD_msg_to_string(0, id);
    }
    return t != nullptr ? t : "";
}

void o_standalone_language_on_device(o_txn_t *txn) {
    auto lang = static_cast<QD_lang_t>(o_get_display_language_merch(txn));
    QD_dev_set_default_language(txn->device, lang);
    QD_dev_set_current_language(txn->device, lang);
}

Q_state_machine_t *o_create_state_machine_read_credentials_device(void) {
    const uint64_t st = O_STAGE_DEVICEOPEN;
    Q_state_machine_t *sm =
        machine("Read user credentials - device", CredentialsDevice::name, Q_SM_FLAG_FLOW, st);
    add(sm, CredentialsDevice::RequestCredentials, st, "Reading credentials", rcd_request);
    add(sm, CredentialsDevice::AwaitCredentials, st, "Reading credentials", wait_device);
    add(sm, CredentialsDevice::ReadCredentials, st, "Reading credentials", rcd_result);
    return sm;
}

Q_state_machine_t *o_create_state_machine_read_credentials(void) {
    const uint64_t st = O_STAGE_DEVICEOPEN;
    Q_state_machine_t *sm = machine("Read user credentials", Credentials::name, Q_SM_FLAG_FLOW, st);
    add(sm, Credentials::Choose, "Read user credentials", rc_choose);
    add_sub(sm, Credentials::ReadFromDevice, st, "Reading credentials",
            o_create_state_machine_read_credentials_device());
    add_sub(sm, Credentials::CheckPassword, st, "Checking password", o_create_state_machine_chkpwd());
    add_sub(sm, Credentials::ReadyMerchInfo, st, "Readying merchant information",
            o_create_state_machine_merchinfo());
    return sm;
}

Q_state_machine_t *o_create_state_machine_ready_device(void) {
    const uint64_t st = O_STAGE_DEVICEOPEN;
    Q_state_machine_t *sm = machine("Ready Device", ReadyDevice::name, Q_SM_FLAG_FLOW, st);
    add_sub(sm, ReadyDevice::ResetDevice, "Clearing Device State", o_create_state_machine_reset_device());
    add_sub(sm, ReadyDevice::RecordOpen, "Recording device is opened",
            o_create_state_machine_record_device_open());
    add_sub(sm, ReadyDevice::SetDatetime, st, "Setting device date and time",
            o_create_state_machine_device_set_datetime());
    add_sub(sm, ReadyDevice::ReadyMerchInfo, st, "Readying merchant information",
            o_create_state_machine_merchinfo());
    add_sub(sm, ReadyDevice::PullOfflineKeys, "Checking merchant offline keys information",
            o_create_state_machine_stored_keys_pull());
    add_sub(sm, ReadyDevice::VerifyBinRanges, "Verifying bin ranges", o_create_state_machine_binranges());
    add_sub(sm, ReadyDevice::VerifyDeviceLoad, st, "Verifying device load",
            o_create_state_machine_verify_device_load());
    add_sub(sm, ReadyDevice::CheckDeviceLoad, "Checking device load data",
            o_create_state_machine_device_load());
    return sm;
}

Q_state_machine_t *o_create_state_machine_standalone_open(void) {
    const uint64_t st = O_STAGE_DEVICEOPEN;
    Q_state_machine_t *sm = machine("Open", StandaloneOpen::name, Q_SM_FLAG_FLOW, st);
    add_sub(sm, StandaloneOpen::CheckCaller, st, "Checking password", o_create_state_machine_chkpwd(),
            pre_check_caller, post_check_caller);
    // Through the creators' table, like the request checks' own
    // verification.
    add_sub(sm, StandaloneOpen::OpenDevice, st, "Opening device",
            comm_flow_create("o_create_state_machine_verify_device"));
    add_sub(sm, StandaloneOpen::ReadCredentials, st, "Reading user information",
            o_create_state_machine_read_credentials());
    add_sub(sm, StandaloneOpen::ReadyDevice, st, "Readying device for use",
            o_create_state_machine_ready_device());
    return sm;
}

Q_state_machine_t *o_create_state_machine_select_action(void) {
    Q_state_machine_t *sm = machine("Select Action", SelectAction::name, Q_SM_FLAG_FLOW);
    add(sm, SelectAction::RequestSelection, "Requesting selection", sa_request);
    add(sm, SelectAction::AwaitSelection, "Waiting for selection", wait_device);
    add(sm, SelectAction::ReadSelection, "Processing selection", sa_process);
    return sm;
}

Q_state_machine_t *o_create_state_machine_txn_standalone(void) {
    Q_state_machine_t *sm =
        machine("Standalone Transaction", Standalone::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    add(sm, Standalone::Start, "Starting standalone processing", st_start);
    add_sub(sm, Standalone::OpenDevice, O_STAGE_DEVICEOPEN, "Opening device",
            o_create_state_machine_standalone_open(), nullptr, post_open);
    add(sm, Standalone::StartRound, "Starting Transaction", st_round);
    add_sub(sm, Standalone::ReadyDevice, "Readying device", o_create_state_machine_ready_device(), nullptr,
            post_ready);
    add_sub(sm, Standalone::AskAction, "Requesting Action", o_create_state_machine_select_action(),
            pre_action, post_action);
    add_sub(sm, Standalone::AskAmount, "Requesting Transaction Amount",
            o_create_state_machine_reqinput_device(), pre_amount, post_amount);
    add(sm, Standalone::AwaitConfigChange, "Waiting for configuration change", st_before_sale);
    Q_state_machine_t *cm = machine("Standalone round - end", RoundEnd::name, Q_SM_FLAG_FLOW);
    add_cleanup(cm, RoundEnd::EndRound, "Ending round", cleanup_round);
    add_sub(sm, Standalone::RunSale, "Running Transaction", o_create_state_machine_txn(), pre_txn, post_txn,
            cm);
    Q_state_machine_destroy(cm);
    add_sub(sm, Standalone::CheckPartialAuth, "Checking for Partial Auth", o_create_state_machine_nsf(),
            nullptr, post_partial);
    add_sub(sm, Standalone::FinishSale, "Finishing Transaction", o_create_state_machine_txndone(), nullptr,
            post_finish);
    add_sub(sm, Standalone::PrintReceipt, "Printing receipt",
            o_create_state_machine_standalone_print_receipt(), pre_print, post_restart);
    add(sm, Standalone::Restart, "Restarting flow", st_loop);
    add_sub(sm, Standalone::ShowLastResult, "Displaying last transaction result",
            o_create_state_machine_last_tran_result(), nullptr, post_restart);
    add_sub(sm, Standalone::ShowPermsError, "Displaying perms error", o_create_state_machine_perms_error(),
            nullptr, post_restart);
    add(sm, Standalone::RetryOpen, "Retrying opening device", st_open_retry);
    add_sub(sm, Standalone::ShowCredentialError, "Displaying credential error",
            o_create_state_machine_bad_credentials(), pre_last_message, post_credentials);
    add_sub(sm, Standalone::ShowFailure, "Displaying failure error",
            o_create_state_machine_standalone_failure(), pre_last_message, post_failure);
    add_sub(sm, Standalone::ShowBusy, "Displaying retry message", o_create_state_machine_standalone_busy(),
            pre_last_message, post_busy);
    return sm;
}
