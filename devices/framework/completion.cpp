// The callback stack of a handle and the completion of its operations:
// running the driver's machine, completing with the caller's callback,
// cancel, time-out and delay, and the write path.  Everything here runs on
// the handle's loop.
#include "messaging.h"
#include "qd_format.h"
#include "qd_handle.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace qd {

Q_hash_dict_t *result_dict(QD_t *h) {
    if (h->result_dict == nullptr) {
        h->result_dict = Q_hash_dict_create(16, 75, 0);
    }
    return h->result_dict;
}

void set_error(QD_t *h, const char *text) {
    Q_hash_dict_insert(result_dict(h), "error", text);
}

namespace {

void trace_sm(const Q_state_machine_trace_t *t, void *data, void *) {
    auto *h = static_cast<QD_t *>(data);
    switch (t->type) {
    case Q_SM_TRACE_STATE_START:
        // Each hand-over inside a machine by the states' names, so states
        // that share a description still read apart.
        if (t->from_descr != nullptr) {
            QD_dev_log(h, QD_LOG_TRACE, "SM %s: %s => %s", t->machine_descr ? t->machine_descr : "",
                       Q_state_machine_trace_from(t), Q_state_machine_trace_to(t));
        }
        QD_dev_log(h, QD_LOG_TRACE, "SM %s: state %s start", t->machine_descr ? t->machine_descr : "",
                   t->descr ? t->descr : "");
        break;
    case Q_SM_TRACE_STATE_END:
        QD_dev_log(h, QD_LOG_TRACE, "SM %s: state %s end (%d)", t->machine_descr ? t->machine_descr : "",
                   t->descr ? t->descr : "", t->status);
        break;
    case Q_SM_TRACE_ERROR:
        QD_dev_log(h, QD_LOG_ERROR, "SM %s: %s", t->machine_descr ? t->machine_descr : "",
                   t->descr ? t->descr : "");
        break;
    default:
        break;
    }
}

void clear_status_and_extselect(QD_t *h) {
    if (h->status_cb != nullptr) {
        QD_dev_log(h, QD_LOG_DEBUG, "Cleared status");
        h->status_cb(0, h->status_thunk);
    }
    if (h->extselect_cb != nullptr) {
        QD_dev_log(h, QD_LOG_DEBUG, "Cleared external customer selection request");
        h->extselect_cb(nullptr, h->extselect_thunk);
    }
}

void forget_cancel(QD_t *h) {
    h->sm_canceled = false;
    h->sm_timed_out = false;
    h->cancel_timed_out = false;
}

// How long clean-ups that a time-out started may wait for the terminal
// when they keep no timer of their own.
constexpr uint64_t CLEANUP_TIMEOUT_MS = 10000;

// The clean-ups of a timed-out operation never wait without a timer: the
// terminal that stopped answering may not answer them either.
void keep_cleanup_timed(QD_t *h) {
    if (h->sm_timed_out && !Q_event_timer_get_status(h->op_timer) &&
        !Q_event_timer_get_status(h->delay_timer)) {
        QD_dev_log(h, QD_LOG_INFO, "Clean-up waits without a timer: timing out in %llu ms",
                   static_cast<unsigned long long>(CLEANUP_TIMEOUT_MS));
        Q_event_timer_start(h->op_timer, CLEANUP_TIMEOUT_MS);
    }
}

// Runs the machine once.  Unless it waits, it is destroyed and completion
// queued.  Answers the machine's status.
//
// A run by itself does not end a pause: driver timers, resends and queued
// runs wake a machine that may be pausing, and only what came for the
// operation (a read, the customer's input) or the pause's own timer ends it.
int run_once(QD_t *h) {
    int r = Q_state_machine_run(h->sm, h);
    if (r == Q_SM_WAIT) {
        return r;
    }
    // A machine that failed without a code of its own must not be reported
    // as a success.
    if (r == Q_SM_ERROR && h->result == QD_RESULT_SUCCESS) {
        h->result = QD_RESULT_GENERICFAIL;
        const char *err = Q_hash_dict_get(result_dict(h), "error");
        if (err == nullptr || err[0] == '\0') {
            set_error(h, "Operation failed");
        }
    }
    destroy_sm(h);
    QD_enqueue_done_cb(h);
    return r;
}

} // namespace

void enable_sm_trace(QD_t *h) {
    if (h->sm != nullptr) {
        Q_state_machine_enable_trace(h->sm, trace_sm, nullptr);
    }
}

void destroy_sm(QD_t *h) {
    if (h->sm != nullptr) {
        Q_state_machine_destroy(h->sm);
        h->sm = nullptr;
    }
    forget_cancel(h);
}

} // namespace qd

extern "C" {

void QD_push_cbs(QD_t *h, QD_done_cb cb, void *thunk) {
    if (h == nullptr) {
        return;
    }
    h->cbs.emplace_back(cb, thunk);
    h->depth.store(h->cbs.size());
}

bool QD_pop_cbs(QD_t *h, QD_done_cb *cb, void **thunk) {
    if (h == nullptr || h->cbs.empty()) {
        return false;
    }
    if (cb != nullptr) {
        *cb = h->cbs.back().first;
    }
    if (thunk != nullptr) {
        *thunk = h->cbs.back().second;
    }
    h->cbs.pop_back();
    h->depth.store(h->cbs.size());
    return true;
}

void QD_clear_cbs(QD_t *h) {
    if (h != nullptr) {
        h->cbs.clear();
        h->depth.store(0);
    }
}

QD_result_t QD_op_start(QD_t *h, bool slot_present, const char *name, const char *format, ...) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_log(h, QD_LOG_INFO, "OP START (%zu): %s", h->depth.load() + 1, name ? name : "");
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        QD_dev_log(h, QD_LOG_PARAMS, "%s", qd::vformat(format, ap).c_str());
        va_end(ap);
    }
    QD_result_t code = QD_RESULT_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        if (h->op_running) {
            code = QD_RESULT_OPRUNNING;
        } else if (h->io == nullptr || !h->connected) {
            code = QD_RESULT_NOTOPEN;
        } else if (!slot_present) {
            code = QD_RESULT_FUNCNOTSUPPORTED;
        }
    }
    // A refusal leaves the running operation's code alone.
    if (code != QD_RESULT_SUCCESS) {
        return code;
    }
    // What came while no operation ran answers nothing this one asked (a
    // late reply to one that ended): taken for this one's answer it would
    // confuse its flow, so it goes now, named in the log.
    if (h->cbs.empty()) {
        qd::drop_unread(h, "stale");
    }
    h->result = QD_RESULT_SUCCESS;
    qd::result_dict(h);
    return code;
}

void QD_op_run(QD_t *h, QD_done_cb cb, void *thunk) {
    if (h == nullptr) {
        return;
    }
    QD_push_cbs(h, cb, thunk);
    h->op_running = true;
    // The slot's machine is new: no cancel of an earlier one applies to it.
    qd::forget_cancel(h);
    if (h->sm != nullptr) {
        qd::enable_sm_trace(h);
        QD_enqueue_run_sm(h);
    } else {
        QD_enqueue_done_cb(h);
    }
}

void QD_enqueue_done_cb(QD_t *h) {
    if (h != nullptr && h->done_timer != nullptr) {
        Q_event_timer_start(h->done_timer, 0);
    }
}

void QD_enqueue_run_sm(QD_t *h) {
    if (h != nullptr && h->run_timer != nullptr) {
        Q_event_timer_start(h->run_timer, 0);
    }
}

void QD_run_sm(QD_t *h) {
    if (h == nullptr || h->sm == nullptr) {
        return;
    }
    if (qd::run_once(h) == Q_SM_WAIT) {
        qd::keep_cleanup_timed(h);
    }
}

void QD_call_done_cb(QD_t *h) {
    if (h == nullptr || h->freeing) {
        return;
    }
    // This completion serves whatever was queued for the operation: a
    // completion, run or cancel run still pending (a disconnect or error
    // that completes at once beats the queued one) would otherwise end the
    // level below, or a later operation, with a code that is not its own.
    // Whatever the callback queues below stays.
    Q_event_timer_stop(h->done_timer);
    Q_event_timer_stop(h->run_timer);
    Q_event_timer_stop(h->cancel_run_timer);
    size_t depth = h->cbs.size();
    if (h->result_dict != nullptr && Q_hash_dict_count(h->result_dict) > 0) {
        // Credentials, card data and PINs a terminal answers are results
        // like any other, but the log shows only that they came.
        static const char *const hidden[] = {
            "password", "auth_apikey_secret", "account", "trackdata", "track1", "track2",
            "expdate",  "cardholdername",     "cv",      "pin",       "icc"};
        std::string kvs;
        for (size_t i = 0; i < Q_hash_dict_count(h->result_dict); ++i) {
            const char *key = Q_hash_dict_key_at(h->result_dict, i);
            bool secret = false;
            for (const char *k : hidden) {
                secret = secret || std::strcmp(key, k) == 0;
            }
            kvs += '\t';
            kvs += key;
            kvs += " = ";
            kvs += secret ? "<hidden>" : Q_hash_dict_value_at(h->result_dict, i);
            kvs += '\n';
        }
        kvs.pop_back();
        QD_dev_log(h, QD_LOG_DEBUG, "OP DONE KVS (%zu):\n%s", depth, kvs.c_str());
    }
    QD_dev_log(h, QD_LOG_INFO, "OP DONE RESULT (%zu): %s", depth, QD_result_to_str(h->result));
    if (h->result != QD_RESULT_SUCCESS && h->auto_reboot_pending) {
        QD_dev_log(h, QD_LOG_INFO, "Device will NOT auto reboot as expected");
        QD_unmark_auto_reboot(h);
    }
    QD_result_t code = h->result;
    QD_done_cb cb = nullptr;
    void *thunk = nullptr;
    QD_pop_cbs(h, &cb, &thunk);
    Q_hash_dict_t *dict;
    if (!h->cbs.empty()) {
        dict = h->result_dict != nullptr ? Q_hash_dict_duplicate(h->result_dict) : nullptr;
    } else {
        dict = h->result_dict;
        h->result_dict = nullptr;
        qd::clear_status_and_extselect(h);
    }
    if (h->op_timer != nullptr && Q_event_timer_get_status(h->op_timer)) {
        QD_dev_log(h, QD_LOG_WARN, "Auto stopping timeout timer");
        Q_event_timer_stop(h->op_timer);
    }
    QD_op_delay_reset(h);
    h->result = QD_RESULT_NONE;
    if (h->cbs.empty()) {
        if (h->reboot_timer != nullptr) {
            Q_event_timer_stop(h->reboot_timer);
        }
        QD_unmark_auto_reboot(h);
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = nullptr;
        h->op_running = false;
        h->rebooting = false; // nothing is left to reconnect for
        h->closing = false;
        h->expect_disconnect = false;
        h->status_cb = nullptr;
        h->status_thunk = nullptr;
        h->extselect_cb = nullptr;
        h->extselect_thunk = nullptr;
        h->customer_input.clear();
        QD_messaging_clear_pending_messages(h);
    }
    qd::destroy_sm(h);
    if (h->slots.op_done != nullptr) {
        h->slots.op_done(h, QD_OP_DONE_FINISHED);
    }
    if (cb != nullptr) {
        cb(code, dict, thunk);
    }
    Q_hash_dict_destroy(dict);
}

void QD_cancel_sm(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    QD_dev_log(h, QD_LOG_INFO, "CANCEL SM");
    Q_event_timer_stop(h->op_timer);
    // The pause ends with its timer: one left marked running would hold up
    // any pause a clean-up starts, with no timer left to end it.
    QD_op_delay_reset(h);
    h->rebooting = false;
    if (Q_event_timer_get_status(h->reboot_timer)) {
        Q_event_timer_stop(h->reboot_timer);
        QD_enqueue_done_cb(h);
    }
    if (!h->closing) {
        h->expect_disconnect = false;
    }
    if (h->sm != nullptr) {
        Q_event_timer_start(h->cancel_run_timer, 0);
    }
}

bool QD_op_delay(QD_t *h, uint64_t ms) {
    if (h == nullptr || ms == 0) {
        return false;
    }
    if (!h->delay_running) {
        h->delay_running = true;
        h->delay_interrupted = false;
        h->delay_expired = false;
        Q_event_timer_start(h->delay_timer, ms);
        return true;
    }
    if (h->delay_interrupted || h->delay_expired) {
        h->delay_running = false;
        return false;
    }
    return true;
}

void QD_op_delay_reset(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    h->delay_running = false;
    h->delay_interrupted = false;
    h->delay_expired = false;
    Q_event_timer_stop(h->delay_timer);
}

bool QD_emvstatus_update(QD_t *h, int status) {
    if (h == nullptr || h->status_cb == nullptr) {
        return false;
    }
    if (status != 0) {
        QD_dev_log(h, QD_LOG_DEBUG, "Update status: %s", QD_status_to_str(QD_LANG_EN, status));
    } else {
        QD_dev_log(h, QD_LOG_DEBUG, "Cleared status");
    }
    h->status_cb(status, h->status_thunk);
    return true;
}

} // extern "C"

namespace qd {

// Timer callbacks of the queued tasks.
void done_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    QD_call_done_cb(static_cast<QD_t *>(arg));
}

void run_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    QD_run_sm(static_cast<QD_t *>(arg));
}

// The cancel run: the machine's clean-ups run with the cancel reason, then
// the operation completes with the code already set.  Clean-ups already
// running go on; a time-out that finds them still waiting for the terminal
// after this run ends the operation, since they had their time.
void cancel_run_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    if (h->sm == nullptr) {
        return;
    }
    bool timed_out = std::exchange(h->cancel_timed_out, false);
    bool cleanups_running = h->sm_canceled;
    h->sm_canceled = true;
    h->sm_timed_out = h->sm_timed_out || timed_out;
    clear_status_and_extselect(h);
    Q_state_machine_reset(h->sm, Q_SM_REASON_CANCEL);
    if (run_once(h) != Q_SM_WAIT) {
        return;
    }
    if (timed_out && cleanups_running) {
        QD_dev_log(h, QD_LOG_INFO, "Clean-up timed out: ending the operation");
        QD_call_done_cb(h);
        return;
    }
    keep_cleanup_timed(h);
}

void op_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    Q_event_timer_stop(h->op_timer);
    QD_dev_log(h, QD_LOG_INFO, "TIME OUT!");
    if (h->result < 2) {
        h->result = QD_RESULT_TIMEOUT;
    }
    if (h->expect_disconnect) {
        QD_call_done_cb(h);
        return;
    }
    h->cancel_timed_out = true;
    QD_cancel_sm(h);
    if (!Q_hash_dict_has(result_dict(h), "error")) {
        set_error(h, "timeout");
    }
}

void delay_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    h->delay_expired = true;
    if (h->sm != nullptr) {
        QD_run_sm(h);
    } else {
        QD_call_done_cb(h);
    }
}

} // namespace qd
