// Reboot and reconnect: the reboot operation, the automatic reboot a
// device announces, the reconnect attempts that follow, and the callback
// that ends an open flow.  Everything but the public call runs on the
// handle's loop.
#include "qd_handle.h"

#include <chrono>
#include <future>

namespace qd {
namespace {

// Top of the pair setup_reboot pushes, so it runs before reboot_disconnect_cb. With the link still
// up it breaks the link itself and leaves completion to the disconnected event. With no link, or
// once rebooting has been cleared, no such event is to be waited for, so it hands its code
// straight on.
void force_disconnect_cb(QD_result_t code, Q_hash_dict_t *, void *thunk) {
    auto *h = static_cast<QD_t *>(thunk);
    h->result = code;
    Q_io_t *io;
    {
        // The pointer is copied under the lock, and the disconnect below is made after the lock is
        // released.
        std::lock_guard<std::mutex> lk(h->io_mutex);
        io = h->io;
    }
    if (h->rebooting && io != nullptr) {
        QD_dev_log(h, QD_LOG_DEBUG, "QD REBOOT: Forcing disconnect");
        // The disconnected event completes with DEVICE_DISCONNECTED.
        Q_io_disconnect(io);
        return;
    }
    QD_call_done_cb(h);
}

void reboot_disconnect_cb(QD_result_t code, Q_hash_dict_t *, void *thunk) {
    auto *h = static_cast<QD_t *>(thunk);
    h->result = code;
    // rebooting cleared in the meantime means the reboot was called off: the code passes down the
    // stack and no reconnect is scheduled.
    if (!h->rebooting) {
        QD_call_done_cb(h);
        return;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "QD REBOOT: Initiating reconnect after reboot disconnect");
    // Counting starts anew for each reboot. A first delay of 0 means none was set, so the normal
    // retry interval serves for the first wait too.
    h->reconnect_count = 0;
    Q_event_timer_start(h->reboot_timer, h->first_reconnect_delay_ms != 0 ? h->first_reconnect_delay_ms
                                                                          : h->reconnect_interval_ms);
}

// Compares the function only, not its thunk. An empty stack gives false.
bool top_is(QD_t *h, QD_done_cb cb) {
    return !h->cbs.empty() && h->cbs.back().first == cb;
}

// The reboot has ended without the device: the retry callback of the
// last attempt goes, so the caller's callback gets the code.
void end_reboot_failed(QD_t *h, QD_result_t code, const std::string &error, int reason) {
    if (top_is(h, reboot_retry_cb)) {
        QD_pop_cbs(h, nullptr, nullptr);
    }
    // The flag, the error text and the code are all in place before op_done runs, so the slot sees
    // the reboot as already over. The completion comes last, since it hands control to the
    // callback below.
    h->rebooting = false;
    set_error(h, error.c_str());
    h->result = code;
    if (h->slots.op_done != nullptr) {
        h->slots.op_done(h, reason);
    }
    QD_call_done_cb(h);
}

QD_result_t reboot_start(QD_t *h, QD_done_cb cb, void *thunk) {
    QD_result_t code = QD_op_start(h, h->slots.reboot != nullptr, "reboot", nullptr);
    if (code != QD_RESULT_SUCCESS) {
        return QD_dev_log_op_start_result(h, code, false);
    }
    code = h->slots.reboot(h);
    if (code != QD_RESULT_SUCCESS) {
        // A refused start must leave nothing behind: the slot may have set up a machine before it
        // failed. The result dictionary goes only when no callback is stacked, because otherwise
        // an outer operation is still under way and may be using it.
        qd::destroy_sm(h);
        h->result = QD_RESULT_NONE;
        if (h->cbs.empty()) {
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
        }
        return QD_dev_log_op_start_result(h, code, false);
    }
    // Set before the operation runs: force_disconnect_cb and reboot_disconnect_cb both test
    // rebooting, and would pass straight through if they ran without it.
    h->expect_disconnect = true;
    h->rebooting = true;
    QD_op_run(h, cb, thunk);
    setup_reboot(h);
    return QD_RESULT_SUCCESS;
}

} // namespace

// The callbacks form a stack, so they are pushed in reverse of the order they run in: the forced
// disconnect first, then the wait that starts the reconnect timer. Whatever was on the stack
// before gets its turn after both.
void setup_reboot(QD_t *h) {
    QD_dev_log_op_start_result(h, QD_RESULT_SUCCESS, true);
    QD_dev_log_op_start(h, "Reboot wait", nullptr);
    QD_push_cbs(h, reboot_disconnect_cb, h);
    QD_dev_log_op_start(h, "Force disconnect", nullptr);
    QD_push_cbs(h, force_disconnect_cb, h);
}

void reboot_delay_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    Q_event_timer_stop(h->reboot_timer);
    // The link is already back, so there is nothing to open and the callback on top of the stack
    // is completed.
    if (h->connected) {
        QD_call_done_cb(h);
        return;
    }
    QD_dev_log(h, QD_LOG_INFO, "QD REBOOT: Attempting reconnect");
    // The test comes before the count goes up, so the first try is not counted as a retry. With
    // reconnect_attempts at 1, counts 0 and 1 each allow an open, and count 2 ends the reboot with
    // a time-out.
    if (h->reconnect_count > h->reconnect_attempts) {
        std::string error = "Reconnect timeout";
        if (!h->last_error.empty()) {
            error += ": " + h->last_error;
        }
        end_reboot_failed(h, QD_RESULT_TIMEOUT, error, QD_OP_DONE_RECONNECT_TIMEOUT);
        return;
    }
    h->reconnect_count++;
    QD_dev_log_op_start(h, "Reboot retry", nullptr);
    // An earlier attempt whose open_conn failed at once has left its retry callback on the stack.
    // It is used again, since a second push would make it run twice.
    if (top_is(h, reboot_retry_cb)) {
        QD_dev_log_op_start_result(h, QD_RESULT_SUCCESS, true);
    } else {
        QD_push_cbs(h, reboot_retry_cb, h);
    }
    std::string err;
    if (open_conn(h, err)) {
        return; // the connected event runs the open flow
    }
    h->last_error = err;
    if (h->reconnect_after_reboot) {
        Q_event_timer_start(h->reboot_timer, h->reconnect_interval_ms);
        return;
    }
    end_reboot_failed(h, QD_RESULT_GENERICFAIL, "Open failure", QD_OP_DONE_REBOOT_FAILED);
}

void reboot_retry_cb(QD_result_t code, Q_hash_dict_t *, void *thunk) {
    auto *h = static_cast<QD_t *>(thunk);
    if (!h->rebooting) {
        // Both branches below report CANCEL. They differ in the error text and in the reason given
        // to op_done, and the failure branch keeps an error that is already in the dictionary.
        h->result = QD_RESULT_CANCEL;
        if (h->reconnect_after_reboot) {
            QD_dev_log(h, QD_LOG_INFO, "QD REBOOT: Reboot canceled");
            set_error(h, "Reboot canceled");
            if (h->slots.op_done != nullptr) {
                h->slots.op_done(h, QD_OP_DONE_REBOOT_CANCELED);
            }
        } else {
            QD_dev_log(h, QD_LOG_INFO, "QD REBOOT: Reboot failed");
            if (!Q_hash_dict_has(result_dict(h), "error")) {
                set_error(h, "Reboot failed");
            }
            if (h->slots.op_done != nullptr) {
                h->slots.op_done(h, QD_OP_DONE_REBOOT_FAILED);
            }
        }
        QD_call_done_cb(h);
        return;
    }
    h->result = code;
    // A device that came back ends the reboot, whichever attempt brought
    // it back: attempts only bound the retries.
    if (code == QD_RESULT_SUCCESS) {
        QD_dev_log(h, QD_LOG_INFO, "QD REBOOT: Not retrying reconnect: %s", QD_result_to_str(code));
        h->rebooting = false;
        if (h->slots.reboot_resume != nullptr) {
            QD_result_t (*resume)(QD_t *) = h->slots.reboot_resume;
            h->expect_disconnect = false;
            // The old machine has to go before resume is called, because a non-null sm afterwards
            // is taken for the one resume has set up. If resume succeeds without leaving a
            // machine, or fails, its code completes the reboot.
            qd::destroy_sm(h);
            h->result = QD_RESULT_SUCCESS;
            QD_result_t r = resume(h);
            if (r == QD_RESULT_SUCCESS && h->sm != nullptr) {
                enable_sm_trace(h);
                QD_enqueue_run_sm(h);
            } else {
                h->result = r;
                QD_enqueue_done_cb(h);
            }
            return;
        }
        QD_call_done_cb(h);
        return;
    }
    QD_dev_log(h, QD_LOG_INFO, "QD REBOOT: Retrying reconnect: %s", QD_result_to_str(code));
    Q_event_timer_start(h->reboot_timer, h->reconnect_interval_ms);
    // Clears io and connected. Otherwise reboot_delay_cb would find connected still set when the
    // timer fires and take the dead link for a device that came back.
    release_io(h, true);
}

void open_cb(QD_result_t code, Q_hash_dict_t *, void *thunk) {
    auto *h = static_cast<QD_t *>(thunk);
    h->result = code;
    bool wait_disconnect = false;
    if (code != QD_RESULT_SUCCESS) {
        if (h->conn == QD_CONN_IPCLIENT) {
            // A connection lent by the device server goes back as unbroken, since only the open
            // failed; the handle's own is released as failed.
            release_io(h, !h->server_owned);
        } else {
            std::lock_guard<std::mutex> lk(h->io_mutex);
            if (h->io != nullptr) {
                // Announces the disconnect before causing it. Without an io no event will follow,
                // so wait_disconnect stays false and the open is completed below.
                h->expect_disconnect = true;
                Q_io_disconnect(h->io);
                wait_disconnect = true;
            }
            h->connected = false;
        }
    }
    QD_dev_log(h, QD_LOG_INFO, "QD OPEN: Device open %s", h->connected ? "SUCCESS" : "FAIL");
    if (wait_disconnect) {
        return; // the disconnected event completes the open
    }
    QD_call_done_cb(h);
}

} // namespace qd

extern "C" {

QD_result_t QD_dev_reboot(QD_t *h, QD_done_cb cb, void *thunk) {
    if (h == nullptr || cb == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    h->needs_reboot = false;
    // On the loop's own thread the start runs directly: waiting here would block the very thread
    // that has to run the task.
    if (Q_event_current() == h->loop) {
        return qd::reboot_start(h, cb, thunk);
    }
    // The driver's reboot slot runs on the handle's loop; the caller waits
    // for its answer.  A loop that has ended never runs the task: the wait
    // checks now and then that it still takes tasks, and gives up if not.
    if (!qd::loop_takes_tasks(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    // Shared with the queued task, because the caller may give up first; a task that still runs
    // later then finds a live promise to set.
    auto done = std::make_shared<std::promise<QD_result_t>>();
    std::future<QD_result_t> answer = done->get_future();
    qd::post(h, [h, cb, thunk, done] { done->set_value(qd::reboot_start(h, cb, thunk)); });
    while (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
        if (!qd::loop_takes_tasks(h)) {
            return QD_RESULT_CANNOTRUN;
        }
    }
    return answer.get();
}

// For a reboot the device starts itself: no reboot slot is called and no caller's callback is
// added. Call it on the handle's loop, as it pushes onto the callback stack.
void QD_mark_auto_reboot(QD_t *h, QD_result_t (*verify)(QD_t *), QD_result_t (*resume)(QD_t *)) {
    if (h == nullptr) {
        return;
    }
    h->slots.reboot_verify = verify;
    h->slots.reboot_resume = resume;
    h->expect_disconnect = true;
    h->rebooting = true;
    h->auto_reboot_pending = true;
    qd::setup_reboot(h);
}

void QD_unmark_auto_reboot(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    // Read before the fields are cleared. Without a mark the function stops early, leaving
    // rebooting and the stack as they are.
    bool was_marked =
        h->auto_reboot_pending || h->slots.reboot_verify != nullptr || h->slots.reboot_resume != nullptr;
    h->auto_reboot_pending = false;
    h->slots.reboot_verify = nullptr;
    h->slots.reboot_resume = nullptr;
    if (!was_marked) {
        return;
    }
    h->expect_disconnect = false;
    h->rebooting = false;
    // Walks from the top down so that an erase does not shift entries still to be visited. The
    // callbacks are removed without being called, and those of other operations keep their order.
    for (size_t i = h->cbs.size(); i-- > 0;) {
        if (h->cbs[i].first == qd::force_disconnect_cb || h->cbs[i].first == qd::reboot_disconnect_cb) {
            h->cbs.erase(h->cbs.begin() + static_cast<long>(i));
        }
    }
    // The erases above bypass the push and pop calls, so the depth that other threads log is
    // brought up to date here.
    h->depth.store(h->cbs.size());
}

} // extern "C"
