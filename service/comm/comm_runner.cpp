// Runners: a transaction's machines on the event loop, its end, the
// pending list, the waits of a configuration change or shutdown, the
// stored-transaction upload and state tracing.
//
// A transaction's runner holds the transaction's mutex while it runs a
// machine; it takes the comm mutex only inside intake's calls (answering,
// unbinding, the pending list).  A finished transaction is destroyed with
// comm_txn_destroy after its mutex is released, so a disconnect that still
// holds it destroys it when its cancel is done.
#include "comm/comm_dispatch.h"

#include "core/logging.h"
#include "core/shared.h"
#include "core/txn.h"
#include "core/txn_money.h"
#include "core/upload_timer.h"
#include "core/uptxn.h"

#include <corlane/text.h>

#include <mutex>

namespace {

void tlog(uint32_t level, o_txn_t *txn, const char *fmt, const char *a, const char *b = nullptr) {
    o_logging_log(level, txn->tranid, O_LOGID_TRAN, fmt, a, b);
}

bool quiet(const o_txn_t *txn) {
    return (txn->action & (O_ACTION_STATUS | O_ACTION_PING)) != 0;
}

const char *action_name(const o_txn_t *txn) {
    if (txn->internal && txn->action == O_ACTION_STANDALONE) {
        return "stand alone";
    }
    const char *n = o_action_to_str(txn->action);
    return n != nullptr ? n : "unknown";
}

// Lets go of the caller: unbinds, and drops the intake state unless an
// in-process caller still owns it.
void let_go(o_txn_t *txn) {
    comm_disassociate_io_tran(txn);
    if (!txn->inprocess && txn->comm != nullptr && !txn->comm_not_owned) {
        comm_state_destroy(txn->comm);
        txn->comm = nullptr;
    }
}

void zerocount_forget(o_txn_t *txn);

// The transaction's life ends: the caller holds its mutex (lk).
void destroy_now(o_txn_t *txn, std::unique_lock<std::mutex> &lk) {
    tlog(O_LOG_TRAN_LIFE, txn, "%s DESTROYED transaction: %s", "sm_trans_runner", action_name(txn));
    comm_disassociate_io_tran(txn);
    zerocount_forget(txn);
    lk.unlock();
    comm_txn_destroy(txn);
}

// The answer of a transaction that used a device waits for the device's
// clean-up when asked to (or when the device's log goes into it).  So does
// a stand-alone start that could not run: its caller may use the terminal
// as soon as it is told why.
bool answer_waits(o_txn_t *txn) {
    return comm_dispatch_env().device_buffer_logging(txn) || o_delayed_response(txn) ||
           (txn->action == O_ACTION_STANDALONE && !txn->standalone_started);
}

// A machine stopped by the base library for going round without ever
// waiting: a fault of the flow, said loudly, and the run's end an error the
// caller is told of.
bool overran(o_txn_t *txn, const char *runner) {
    if (!Q_state_machine_overran(txn->sm)) {
        return false;
    }
    o_logging_log(O_LOG_CRIT, txn->tranid, O_LOGID_TRAN, "%s: flow '%s' went round without waiting: stopped",
                  runner, Q_state_machine_descr(txn->sm));
    return true;
}

bool answer_delayed(o_txn_t *txn) {
    return txn->device != nullptr && answer_waits(txn);
}

void finish(o_txn_t *txn, std::unique_lock<std::mutex> &lk) {
    // The terminal's fate follows from what ended the transaction (the
    // money record's cause, or the flow's word before the record gives the
    // answer its own), never from the answer's word: a terminal that failed
    // after a cancel or an unanswered send failed all the same.
    if (txn->device != nullptr) {
        int rc = txn->result_code;
        if (rc == O_ERR_DEVICE_NOT_LOADED || rc == O_ERR_FAILURE2 || rc == O_ERR_DEVICE_ERROR ||
            o_money_device_failed(txn)) {
            txn->device_failed = true;
        }
    }
    o_money_answer(txn);
    txn->done = true;
    txn->sm_finished = true;
    if (!answer_delayed(txn)) {
        // The answer goes out before the terminal winds down ("Done with
        // device" below): the terminal stays held until then, but the
        // dialog is let go now, so the caller's next request on another
        // terminal or on the dialog is not refused for it.
        if (txn->device == nullptr) {
            o_txn_release_holds(txn);
        } else {
            o_txn_release_gui(txn);
        }
        o_txn_uid_retire(txn);
        comm_write_io_result(txn);
    }
    if (txn->device != nullptr) {
        // The terminal's wind-down is not the transaction's own machine:
        // the result is known, so it counts as finished (a cancel from now
        // on is refused rather than answered as canceling a sale that
        // stands).
        Q_state_machine_destroy(txn->sm);
        txn->sm = comm_flow_create("o_create_state_machine_device_done");
        txn->runner = sm_destroy_runner;
        o_enable_sm_trace(txn);
        tlog(O_LOG_SM_RUNNER, txn, "%s enque sm (device_done)", "sm_trans_runner");
        o_txn_queue_sm_runner(txn);
        return;
    }
    destroy_now(txn, lk);
}

const uint64_t cancel_flow_actions = O_ACTION_TXN_ANY | O_ACTION_TAB;

// What a cancel or status request on another thread reads of the merchant
// record: taken only while no database step may be writing it.
void publish_merchinfo(o_txn_t *txn) {
    if (!txn->db_inflight) {
        txn->merchinfo_loaded_seen = txn->merchinfo != nullptr && txn->merchinfo->loaded;
    }
}

void run_locked(o_txn_t *txn, std::unique_lock<std::mutex> &lk) {
    if (txn->sm == nullptr) {
        finish(txn, lk);
        return;
    }
    tlog(O_LOG_SM_RUNNER, txn, "%s (re)starting sm", "sm_trans_runner");
    publish_merchinfo(txn);
    int status = Q_state_machine_run(txn->sm, txn);
    publish_merchinfo(txn);
    if (overran(txn, "sm_trans_runner")) {
        o_txn_set_result(txn, O_ERR_INTERNAL_ERROR, "Flow stopped: it went round without waiting");
    }
    if (status == Q_SM_WAIT) {
        if (txn->early_answer == O_EARLY_NOW) {
            txn->early_answer = O_EARLY_ANSWERED;
            comm_write_io_result(txn);
            let_go(txn);
            o_money_put_result(txn, Q_hash_dict_create(8, 75, Q_DICT_NOCASE));
            // Only a start that was answered may be finished: the finish
            // takes over the connection the answer went to.
            if (txn->start_state == 2) {
                txn->start_state = 3;
            }
        }
        return;
    }
    Q_state_machine_destroy(txn->sm);
    txn->sm = nullptr;
    if (status == Q_SM_DONE) {
        txn->sm = txn->next_sm;
    } else {
        Q_state_machine_destroy(txn->next_sm);
    }
    txn->next_sm = nullptr;
    if (txn->cancel_mark == O_CANCEL_REQUEST || txn->cancel_mark == O_CANCEL_TIMEOUT) {
        // What the cancel means for the money is the record's to say, when
        // the transaction is answered (finish).
        o_money_end(txn, txn->cancel_mark == O_CANCEL_TIMEOUT ? O_CAUSE_DIALOG_TIMEOUT : O_CAUSE_CANCEL);
        if ((txn->action & cancel_flow_actions) != 0 && !txn->cancel_flow_started) {
            txn->cancel_flow_started = true;
            Q_state_machine_destroy(txn->sm);
            txn->sm = comm_flow_create("o_create_state_machine_canceled");
        }
    }
    if (txn->sm != nullptr) {
        o_enable_sm_trace(txn);
        tlog(O_LOG_SM_RUNNER, txn, "%s enque sm (sm changed)", "sm_trans_runner");
        o_txn_queue_sm_runner(txn);
        return;
    }
    finish(txn, lk);
}

/* ---- waits of a configuration change and of shutdown ---- */

struct Wait {
    Q_event_trigger_t *trigger = nullptr;
    o_txn_t *txn = nullptr;
};

struct Waits {
    std::mutex mu;
    Wait w[2];
};

Waits &waits() {
    static Waits w;
    return w;
}

void drop_locked(Wait &w) {
    Q_event_trigger_remove(w.trigger);
    w.trigger = nullptr;
    w.txn = nullptr;
}

bool only_caller_left() {
    return o_txn_running_cnt() == o_txn_pending_cnt() + 1;
}

void zerocount_forget(o_txn_t *txn) {
    Waits &ws = waits();
    std::lock_guard<std::mutex> lk(ws.mu);
    for (Wait &w : ws.w) {
        if (w.txn == txn) {
            drop_locked(w);
        }
    }
}

/* ---- upload ---- */

std::mutex upload_mu;

} // namespace

/* ---- transaction runners ---- */

void sm_trans_runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER || arg == nullptr) {
        return;
    }
    auto *txn = static_cast<o_txn_t *>(arg);
    std::unique_lock<std::mutex> lk(txn->runner_mutex);
    run_locked(txn, lk);
}

void sm_destroy_runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER || arg == nullptr) {
        return;
    }
    auto *txn = static_cast<o_txn_t *>(arg);
    std::unique_lock<std::mutex> lk(txn->runner_mutex);
    if (txn->sm != nullptr) {
        tlog(O_LOG_SM_RUNNER, txn, "%s restarting sm", "sm_destroy_runner");
        if (Q_state_machine_run(txn->sm, txn) == Q_SM_WAIT) {
            return;
        }
        overran(txn, "sm_destroy_runner");
        Q_state_machine_destroy(txn->sm);
        txn->sm = nullptr;
        txn->sm_finished = true;
        o_txn_queue_sm_runner(txn);
        return;
    }
    // "Done with device" has let go of the device by now, so the choice
    // made in finish() is taken again without it.
    o_txn_release_holds(txn);
    if (answer_waits(txn)) {
        o_money_answer(txn);
        o_txn_uid_retire(txn);
        comm_write_io_result(txn);
    }
    destroy_now(txn, lk);
}

void sm_resume_runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *) {
    if (type != Q_EVENT_TIMER) {
        return;
    }
    while (o_txn_t *txn = comm_pending_take_held()) {
        {
            std::lock_guard<std::mutex> lk(txn->runner_mutex);
            o_logging_log(O_LOG_DEBUG, txn->tranid, O_LOGID_TRAN, "Removing from pending and starting");
            o_txn_queue_sm_runner(txn);
        }
        comm_txn_release(txn);
    }
}

void sm_zerocount_runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER || arg == nullptr) {
        return;
    }
    auto *txn = static_cast<o_txn_t *>(arg);
    std::lock_guard<std::mutex> lk(txn->runner_mutex);
    o_txn_queue_sm_runner(txn);
}

size_t o_txn_pending_cnt(void) {
    return comm_pending_count();
}

bool comm_zerocount_wait(o_txn_t *txn, int kind) {
    if (kind != COMM_WAIT_MODIFY && kind != COMM_WAIT_SHUTDOWN) {
        return false;
    }
    Waits &ws = waits();
    std::lock_guard<std::mutex> lk(ws.mu);
    drop_locked(ws.w[kind]);
    if (only_caller_left()) {
        return true;
    }
    ws.w[kind].trigger = Q_event_trigger_add(txn->el, sm_zerocount_runner, txn);
    ws.w[kind].txn = txn;
    return false;
}

void comm_zerocount_cancel(int kind) {
    if (kind != COMM_WAIT_MODIFY && kind != COMM_WAIT_SHUTDOWN) {
        return;
    }
    Waits &ws = waits();
    std::lock_guard<std::mutex> lk(ws.mu);
    drop_locked(ws.w[kind]);
}

void comm_zerocount_signal(uint64_t) {
    // The counts are read afresh under the wait mutex: a wait armed after
    // its own check is seen by every later change of either count.
    Waits &ws = waits();
    std::lock_guard<std::mutex> lk(ws.mu);
    Wait *w = ws.w[COMM_WAIT_MODIFY].trigger != nullptr     ? &ws.w[COMM_WAIT_MODIFY]
              : ws.w[COMM_WAIT_SHUTDOWN].trigger != nullptr ? &ws.w[COMM_WAIT_SHUTDOWN]
                                                            : nullptr;
    if (w != nullptr && only_caller_left()) {
        Q_event_trigger_signal(w->trigger);
    }
}

/* ---- stand-alone ---- */

void comm_detach_standalone(o_txn_t *txn) {
    if (txn == nullptr || txn->action != O_ACTION_STANDALONE || txn->standalone_started) {
        return;
    }
    txn->standalone_started = true;
    o_txn_set_result(txn, O_ERR_SUCCESS, "Stand alone started");
    comm_write_io_result(txn);
    let_go(txn);
}

/* ---- tracing ---- */

void sm_tracer(const Q_state_machine_trace_t *t, void *data, void *) {
    auto *txn = static_cast<o_txn_t *>(data);
    if (t == nullptr || txn == nullptr) {
        return;
    }
    if (t->type == Q_SM_TRACE_ERROR) {
        o_logging_log(O_LOG_ERROR, txn->tranid, O_LOGID_TRAN, "%s: %s", t->machine_descr, t->descr);
        return;
    }
    // Every hand-over inside a machine, by the states' names (their
    // descriptions where a machine names none): two states that share a
    // description still read apart.
    if (t->type == Q_SM_TRACE_STATE_START && t->from_descr != nullptr) {
        o_logging_log(O_LOG_FLOW, txn->tranid, O_LOGID_TRAN, "%s: %s => %s", t->machine_descr,
                      Q_state_machine_trace_from(t), Q_state_machine_trace_to(t));
    }
    if (txn->gui_claimed && !Q_str_isempty(t->descr)) {
        comm_dispatch_env().gui_set_status(txn, t->descr);
    }
    if (Q_str_isempty(t->descr)) {
        return;
    }
    if (t->type == Q_SM_TRACE_STATE_START) {
        o_logging_log(O_LOG_FLOW, txn->tranid, O_LOGID_TRAN, "State %s", t->descr);
    } else if (t->type == Q_SM_TRACE_STATE_END && t->status == Q_SM_WAIT) {
        o_logging_log(O_LOG_FLOW, txn->tranid, O_LOGID_TRAN, "State %s: WAIT", t->descr);
    }
}

void o_enable_sm_trace(o_txn_t *txn) {
    if (txn == nullptr || txn->sm == nullptr || quiet(txn)) {
        return;
    }
    Q_state_machine_enable_trace(txn->sm, sm_tracer, nullptr);
}

/* ---- stored-transaction upload ---- */

namespace {

// The upload timers' starter: a queued task or the stored timer firing.
void upload_timer_fired(Q_event_t *el, Q_event_type_t, Q_io_t *, void *) {
    sm_store_tran_upload_starter(el, Q_EVENT_TIMER);
}

} // namespace

void comm_upload_timers_attach(bool on) {
    o_upload_set_starter(on ? upload_timer_fired : nullptr, nullptr);
}

void sm_store_tran_upload_starter(Q_event_t *el, Q_event_type_t type) {
    std::lock_guard<std::mutex> lk(upload_mu);
    if (type != Q_EVENT_TIMER) {
        return;
    }
    const char *why = nullptr;
    if (!comm_try_begin_upload(&why)) {
        o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "Stored transaction upload NOT started due to %s", why);
        return;
    }
    o_uptxn_t *up = o_uptxn_create(el);
    o_logging_log(O_LOG_INFO, up->tranid, O_LOGID_TRAN, "Stored transaction upload started");
    up->sm = comm_flow_create("o_create_state_machine_store_tran_send");
    up->runner = sm_stored_upload_runner;
    o_uptxn_queue_sm_runner(up);
}

void sm_stored_upload_runner(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    if (type != Q_EVENT_TIMER || arg == nullptr) {
        return;
    }
    auto *up = static_cast<o_uptxn_t *>(arg);
    o_logging_log(O_LOG_SM_RUNNER, up->tranid, O_LOGID_TRAN, "%s (re)starting sm", "sm_stored_upload_runner");
    int rc;
    {
        // The database task and the payment server's callback hand their
        // outcome over under this mutex; once the machine has ended neither
        // is left in flight, so nobody takes it after the release below.
        std::lock_guard<std::mutex> lk(up->mutex);
        rc = Q_state_machine_run(up->sm, up);
    }
    if (rc == Q_SM_WAIT) {
        return;
    }
    o_uptxn_destroy(up);
    {
        std::lock_guard<std::mutex> lk(upload_mu);
        comm_set_upload_running(false);
    }
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "Stored transaction upload finished");
}
