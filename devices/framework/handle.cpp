// The library's start and stop, and the life of a handle: create, open,
// close, destroy, cancel.  Public calls check and answer on the caller's
// thread; whatever touches the callback stack, the result or the machine
// is handed to the handle's loop, and a handle is freed there once the
// callback that ended it has unwound.
#include "ipserver.h"
#include "messaging.h"
#include "qd_handle.h"

#include <corlane/clock.h>

#include <cstdio>
#include <cstring>

namespace qd {
namespace {

struct Lib {
    std::mutex mutex;
    Q_event_t *loop = nullptr;
    std::string name;
    std::atomic<uint32_t> next_member{0};
};
Lib &lib() {
    static Lib l;
    return l;
}

void write_err(char *err, size_t errlen, const char *text) {
    if (err != nullptr && errlen > 0) {
        std::snprintf(err, errlen, "%s", text);
    }
}

void remove_timer(Q_event_timer_t *&t) {
    if (t != nullptr) {
        Q_event_timer_remove(t);
        t = nullptr;
    }
}

Q_event_timer_t *one_shot(Q_event_t *loop, Q_event_cb cb, QD_t *h) {
    Q_event_timer_t *t = Q_event_timer_add(loop, cb, h);
    Q_event_timer_set_firecount(t, 1);
    return t;
}

void task_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lk(h->task_mutex);
            if (h->tasks.empty() || h->freeing) {
                return;
            }
            fn = std::move(h->tasks.front());
            h->tasks.pop_front();
        }
        h->running_task = true;
        fn();
        h->running_task = false;
        if (h->free_after_task) {
            free_handle(h);
            return;
        }
    }
}

void connect_timer_cb(Q_event_t *el, Q_event_type_t, Q_io_t *, void *arg) {
    // The connection of a terminal that connected in is up already: its
    // set-up counts as the connected event.
    event_cb(el, Q_EVENT_CONNECTED, nullptr, arg);
}

void free_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    free_handle(static_cast<QD_t *>(arg));
}

void log_cancel_drop(QD_t *h) {
    QD_dev_log(h, QD_LOG_INFO, "OP DONE RESULT (%zu): %s", h->cbs.size(), QD_result_to_str(QD_RESULT_CANCEL));
}

// Drops callbacks from the bottom of the stack until keep are left.
void drop_bottom(QD_t *h, size_t keep) {
    while (h->cbs.size() > keep) {
        log_cancel_drop(h);
        h->cbs.erase(h->cbs.begin());
        h->depth.store(h->cbs.size());
    }
}

// Stops everything a running operation has queued.
void stop_op_work(QD_t *h) {
    qd::destroy_sm(h);
    Q_event_timer_stop(h->op_timer);
    Q_event_timer_stop(h->delay_timer);
    Q_event_timer_stop(h->reboot_timer);
    Q_event_timer_stop(h->done_timer);
    Q_event_timer_stop(h->run_timer);
    Q_event_timer_stop(h->cancel_run_timer);
    Q_event_timer_stop(h->open_timer);
    h->delay_running = h->delay_interrupted = h->delay_expired = false;
}

// Back to idle after the last callback was dropped without a call.
void reset_idle(QD_t *h) {
    if (!h->cbs.empty()) {
        return;
    }
    h->op_running = false;
    h->closing = false;
    h->expect_disconnect = false;
    h->rebooting = false;
    h->result = QD_RESULT_NONE;
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = nullptr;
}

void close_disconnect_cb(QD_result_t, Q_hash_dict_t *, void *thunk);

// The close, on the loop.  will_call is what QD_close answered.
void close_on_loop(QD_t *h, QD_done_cb cb, void *thunk, bool will_call, bool op_was_running) {
    if (!will_call && !h->destroying && !h->cbs.empty()) {
        // A start refused after the close looked (not open then) completes
        // on its own with its code: a close that answers nobody must not
        // take the answer of an operation.
        QD_dev_log_op_start(h, "close", nullptr);
        QD_dev_log(h, QD_LOG_INFO, "CLOSE: Device is not open");
        QD_dev_log_op_done(h, QD_RESULT_SUCCESS, true);
        return;
    }
    // Nothing to talk to (a start refused as not open, an open still
    // connecting, a device that dropped since the close looked): the
    // operation on the stack ends with the close, which answers at once.
    const bool at_once = will_call && !h->rebooting && !h->connected;
    h->result = QD_RESULT_SUCCESS;
    if (at_once) {
        stop_op_work(h);
        QD_messaging_clear_pending_messages(h);
    } else if ((h->connected && op_was_running) || h->rebooting) {
        stop_op_work(h);
        h->rebooting = false;
        QD_messaging_clear_pending_messages(h);
        h->result = QD_RESULT_CANCEL;
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = nullptr;
        set_error(h, "closing");
        QD_dev_log(h, QD_LOG_WARN,
                   "CLOSE OR DESTROY CALLED WHILE OP RUNNING! OP CALLBACK WILL NOT BE CALLED!");
    }
    drop_bottom(h, h->destroying ? 1 : 0);
    QD_dev_log_op_start(h, "close", nullptr);
    QD_push_cbs(h, cb, thunk);
    if (at_once) {
        release_io(h, false);
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = nullptr;
        QD_call_done_cb(h);
        return;
    }
    if (will_call) {
        Q_event_timer_start(h->close_timer, 0);
        return;
    }
    QD_dev_log(h, QD_LOG_INFO, "CLOSE: Device is not open");
    stop_op_work(h);
    release_io(h, false);
    QD_dev_log_op_done(h, QD_RESULT_SUCCESS, true);
    QD_pop_cbs(h, nullptr, nullptr);
    reset_idle(h);
}

void close_disconnect_cb(QD_result_t, Q_hash_dict_t *, void *thunk) {
    auto *h = static_cast<QD_t *>(thunk);
    Q_io_t *io;
    if (h->conn == QD_CONN_IPCLIENT) {
        release_io(h, false);
    }
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        h->connected = false;
        io = h->io;
    }
    if (io != nullptr) {
        // The disconnected event completes the close.
        Q_io_disconnect(io);
        return;
    }
    h->result = QD_RESULT_SUCCESS;
    QD_call_done_cb(h);
}

void destroy_cb(QD_result_t, Q_hash_dict_t *, void *thunk) {
    auto *h = static_cast<QD_t *>(thunk);
    h->result = QD_RESULT_SUCCESS;
    QD_call_done_cb(h);
    free_later(h);
}

// Decides on the caller's thread whether the close will call back: when
// open, and also while an operation holds a callback (an open connecting,
// a start refused whose answer is queued), whose place the close takes.
bool close_decision(QD_t *h) {
    std::lock_guard<std::mutex> lk(h->io_mutex);
    h->closing = true;
    h->expect_disconnect = true;
    return h->rebooting || h->op_running || (h->io != nullptr && h->connected);
}

} // namespace

Q_event_t *lib_loop() {
    std::lock_guard<std::mutex> lk(lib().mutex);
    return lib().loop;
}

Q_event_t *pick_loop(QD_conn_t conn) {
    Q_event_t *loop = lib_loop();
    uint32_t n = Q_event_pool_size(loop);
    if (loop == nullptr || n == 0) {
        return nullptr;
    }
    // Connections that terminals open to the device server are lent from the
    // server's handle to a request's handle and back; both handles and the
    // connection live on one thread, so the borrower reads, writes and swaps
    // the handler on the connection's own thread.
    if (conn == QD_CONN_IPCLIENT) {
        return Q_event_pool_member(loop, 0);
    }
    return Q_event_pool_member(loop, lib().next_member.fetch_add(1) % n);
}

void post(QD_t *h, std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lk(h->task_mutex);
        h->tasks.push_back(std::move(fn));
    }
    Q_event_trigger_signal(h->task_trigger);
}

namespace {
void noop_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {}
} // namespace

bool loop_takes_tasks(QD_t *h) {
    return h->loop != nullptr && Q_event_queue_task(h->loop, noop_task, nullptr);
}

void run_on_loop(QD_t *h, std::function<void()> fn) {
    if (Q_event_current() == h->loop) {
        fn();
    } else {
        post(h, std::move(fn));
    }
}

void make_loop_objects(QD_t *h, Q_event_t *loop) {
    for (Q_event_timer_t **t : {&h->op_timer, &h->delay_timer, &h->reboot_timer, &h->done_timer,
                                &h->run_timer, &h->cancel_run_timer, &h->connect_timer, &h->close_timer,
                                &h->close_cancel_timer, &h->op_start_timer, &h->open_timer}) {
        remove_timer(*t);
    }
    if (h->task_trigger != nullptr) {
        Q_event_trigger_remove(h->task_trigger);
        h->task_trigger = nullptr;
    }
    h->loop = loop;
    h->op_timer = one_shot(loop, op_timer_cb, h);
    h->delay_timer = one_shot(loop, delay_timer_cb, h);
    h->reboot_timer = one_shot(loop, reboot_delay_cb, h);
    h->done_timer = one_shot(loop, done_timer_cb, h);
    h->run_timer = one_shot(loop, run_timer_cb, h);
    h->cancel_run_timer = one_shot(loop, cancel_run_timer_cb, h);
    h->connect_timer = one_shot(loop, connect_timer_cb, h);
    h->close_timer = one_shot(loop, close_timer_cb, h);
    h->open_timer = one_shot(loop, open_timer_cb, h);
    h->task_trigger = Q_event_trigger_add(loop, task_cb, h);
}

void free_later(QD_t *h) {
    h->freeing = true;
    if (!Q_event_queue_task(h->loop, free_task, h)) {
        // The loop is ending.  Inside a handed-over task the runner frees it
        // once the task returns; anywhere else at once.
        if (h->running_task) {
            h->free_after_task = true;
            return;
        }
        free_handle(h);
    }
}

void free_handle(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    h->freeing = true;
    QD_load_destroy(h->load);
    h->load = nullptr;
    qd::destroy_sm(h);
    h->location.clear();
    Q_parser_destroy(h->read_parser);
    Q_buf_destroy(h->write_buf);
    Q_list_destroy(h->write_queue);
    h->customer_input.clear();
    QD_messaging_destroy(h);
    if (h->slots.destroy != nullptr) {
        h->slots.destroy(h);
    }
    QD_dev_logging_cancel_console(h);
    devlog_destroy(h->log);
    h->log = nullptr;
    {
        Q_io_t *io;
        {
            std::lock_guard<std::mutex> lk(h->io_mutex);
            io = h->io;
            h->io = nullptr;
            h->connected = false;
        }
        if (io != nullptr) {
            if (h->server_owned || h->conn == QD_CONN_IPCLIENT) {
                if (h->giveback != nullptr) {
                    h->giveback(h, io, false, h->giveback_arg);
                }
            } else {
                Q_io_destroy(io);
            }
        }
    }
    h->cbs.clear();
    Q_hash_dict_destroy(h->result_dict);
    Q_hash_multi_u64_destroy(h->driver_state);
    Q_hash_dict_destroy(h->info);
    for (Q_event_timer_t **t : {&h->op_timer, &h->delay_timer, &h->reboot_timer, &h->done_timer,
                                &h->run_timer, &h->cancel_run_timer, &h->connect_timer, &h->close_timer,
                                &h->close_cancel_timer, &h->op_start_timer, &h->open_timer}) {
        remove_timer(*t);
    }
    if (h->task_trigger != nullptr) {
        Q_event_trigger_remove(h->task_trigger);
    }
    if (h->ipclient_trigger != nullptr) {
        // The device server must not signal it once it is gone.
        QD_ipserver_forget_trigger(h->ipclient_trigger);
        Q_event_trigger_remove(h->ipclient_trigger);
    }
    Q_hash_multi_u64_destroy(h->args);
    delete h;
}

void open_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    std::string err;
    if (open_conn(h, err)) {
        QD_dev_log(h, QD_LOG_INFO, "Device connection create SUCCESS");
        return;
    }
    QD_dev_log(h, QD_LOG_INFO, "Device connection create FAIL: %s", err.c_str());
    h->result = QD_RESULT_GENERICFAIL;
    set_error(h, err.c_str());
    QD_call_done_cb(h);
}

void close_timer_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    h->result = QD_RESULT_SUCCESS;
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = nullptr;
    if (h->slots.close != nullptr && h->slots.close(h) == QD_RESULT_SUCCESS) {
        // The driver's close machine runs first; its end disconnects.
        QD_dev_log_op_start(h, "close device", nullptr);
        QD_op_run(h, close_disconnect_cb, h);
        return;
    }
    close_disconnect_cb(QD_RESULT_SUCCESS, nullptr, h);
}

} // namespace qd

extern "C" {

bool QD_init(Q_event_t *loop, const char *name) {
    if (loop == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(qd::lib().mutex);
        qd::lib().loop = loop;
        qd::lib().name = name != nullptr ? name : "";
    }
    QD_init_translations();
    QD_init_logging();
    QD_ipserver_init();
    return true;
}

void QD_init_jni(void) {}

void QD_deinit(void) {
    // Parked terminals are closed before the loop goes away.
    QD_ipserver_deinit();
    QD_deinit_logging();
    QD_deinit_translations();
    std::lock_guard<std::mutex> lk(qd::lib().mutex);
    qd::lib().name.clear();
    qd::lib().loop = nullptr;
}

const char *QD_product_desc(void) {
    std::lock_guard<std::mutex> lk(qd::lib().mutex);
    return qd::lib().name.c_str();
}

static void write_rec_free(void *p) {
    Q_buf_destroy(static_cast<Q_buf_t *>(p));
}

QD_t *QD_create(QD_conn_t conn, QD_dev_type_t type, const char *location, const QD_load_t *load,
                uint32_t serial_flags) {
    const qd::type_desc_t *desc = qd::type_desc(type);
    Q_event_t *loop = qd::pick_loop(conn);
    if (desc == nullptr || loop == nullptr) {
        return nullptr;
    }
    auto *h = new QD;
    h->load = QD_load_duplicate(load);
    h->args = Q_hash_multi_u64_create(64, 75, 0);
    h->read_parser = Q_parser_create();
    h->write_buf = Q_buf_create(0);
    h->write_queue = Q_list_create(0, write_rec_free, nullptr);
    h->driver_state = Q_hash_multi_u64_create(64, 75, 0);
    h->info = Q_hash_dict_create(16, 75, 0);
    h->log = qd::devlog_create();
    h->serial_flags = serial_flags;
    h->location = location != nullptr ? location : "";
    h->conn = conn;
    h->type = type;
    h->messaging_type = desc->messaging_type();
    qd::make_loop_objects(h, loop);
    QD_messaging_create(h);
    if (!qd::type_create(h)) {
        // Nothing of the handle has run yet: it is freed here.
        qd::free_handle(h);
        return nullptr;
    }
    qd::messaging_after_create(h);
    return h;
}

void QD_set_open_for(QD_t *h, uint32_t uid) {
    if (h == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(h->io_mutex);
    h->open_for_set = true;
    h->open_for_uid = uid;
}

void QD_set_open_for_any(QD_t *h) {
    if (h == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(h->io_mutex);
    h->open_for_set = false;
    h->open_for_uid = 0;
}

// The open steps of QD_open; a handle whose connection the device server
// supplied (server_owned) skips the connection set-up and opens on it.
QD_result_t QD_open_int(QD_t *h, QD_done_cb cb, void *thunk, char *err, size_t errlen) {
    if (h == nullptr || cb == nullptr) {
        qd::write_err(err, errlen, "Invalid use");
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_log_op_start(h, "open", nullptr);
    {
        std::string name = QD_product_desc();
        if (!name.empty()) {
            QD_dev_log(h, QD_LOG_INFO, "Open by: %s", name.c_str());
        }
    }
    QD_dev_log(h, QD_LOG_PARAMS, "%s: %s, %s, %s", "QD OPEN", QD_conn_to_string(h->conn),
               QD_dev_type_to_str(h->type), h->location.c_str());
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        // A connection opened for one caller serves another only when that
        // one could have opened the same file itself.
        if ((h->connected || (h->io != nullptr && !h->server_owned)) && h->open_for_set &&
            Q_io_check_open_for(h->io, h->open_for_uid, err, errlen) == 0) {
            QD_dev_log(h, QD_LOG_ERROR, "%s", err != nullptr ? err : "Not open to this account");
            return QD_dev_log_op_start_result(h, QD_RESULT_CANNOTRUN, false);
        }
        if (h->connected) {
            qd::write_err(err, errlen, "Device is already open");
            return QD_dev_log_op_start_result(h, QD_RESULT_ALREADYOPEN, false);
        }
        // A second open while the first is still connecting is refused
        // here, before the connection is looked at: the first open keeps
        // its callback and the handle stays unconnected until it is.
        if (h->op_running) {
            qd::write_err(err, errlen, "Device is opening by another caller");
            return QD_dev_log_op_start_result(h, QD_RESULT_OPRUNNING, false);
        }
        if (h->io != nullptr && !h->server_owned) {
            qd::write_err(err, errlen, "Device already connected");
            return QD_dev_log_op_start_result(h, QD_RESULT_ALREADYOPEN, false);
        }
        if ((qd::type_conns(h->type) & h->conn) == 0) {
            QD_dev_log(h, QD_LOG_INFO,
                       "%s: Device connection create FAIL: Device does not support connection type",
                       QD_dev_type_to_str(h->type));
            qd::write_err(err, errlen, "Device does not support connection type");
            return QD_dev_log_op_start_result(h, QD_RESULT_DEVICECONNUNSUPPORTED, false);
        }
        h->op_running = true;
    }
    qd::post(h, [h, cb, thunk] {
        QD_push_cbs(h, cb, thunk);
        {
            std::lock_guard<std::mutex> lk(h->lang_mutex);
            h->current_lang = h->default_lang;
        }
        qd::result_dict(h);
        bool slow_ble = (h->conn == QD_CONN_BLE || h->conn == QD_CONN_BLESRV) && (h->type & 6) != 0;
        Q_event_timer_start(h->open_timer, slow_ble ? 250 : 0);
    });
    return QD_dev_log_op_start_result(h, QD_RESULT_SUCCESS, false);
}

QD_result_t QD_open(QD_t *h, QD_done_cb cb, void *thunk, char *err, size_t errlen) {
    return QD_open_int(h, cb, thunk, err, errlen);
}

bool QD_close(QD_t *h, QD_done_cb cb, void *thunk) {
    if (h == nullptr || cb == nullptr) {
        return false;
    }
    bool will_call = qd::close_decision(h);
    qd::post(h, [h, cb, thunk, will_call] { qd::close_on_loop(h, cb, thunk, will_call, h->op_running); });
    return will_call;
}

bool QD_destroy(QD_t *h, QD_done_cb cb, void *thunk) {
    if (h == nullptr) {
        return false;
    }
    QD_dev_log_op_start(h, "destroy", nullptr);
    h->destroying = true;
    if (cb == nullptr) {
        auto finish = [h] {
            QD_dev_log_op_start_result(h, QD_RESULT_SUCCESS, false);
            QD_dev_log_op_done(h, QD_RESULT_SUCCESS, false);
            while (!h->cbs.empty()) {
                qd::log_cancel_drop(h);
                QD_pop_cbs(h, nullptr, nullptr);
            }
            qd::free_later(h);
        };
        // A loop that is done (a shutdown destroying what is left) never
        // runs the task again: free the handle here rather than leave it.
        if (!qd::loop_takes_tasks(h)) {
            finish();
        } else {
            qd::post(h, finish);
        }
        return true;
    }
    bool will_call = qd::close_decision(h);
    qd::post(h, [h, cb, thunk, will_call] {
        bool op_was_running = h->op_running;
        h->result = QD_RESULT_SUCCESS;
        while (!h->cbs.empty()) {
            qd::log_cancel_drop(h);
            QD_pop_cbs(h, nullptr, nullptr);
        }
        QD_push_cbs(h, cb, thunk);
        qd::close_on_loop(h, qd::destroy_cb, h, will_call, op_was_running);
        if (!will_call) {
            QD_pop_cbs(h, nullptr, nullptr);
            qd::free_later(h);
        }
    });
    return will_call;
}

QD_result_t QD_cancel(QD_t *h, QD_done_cb cb, void *thunk) {
    if (h == nullptr || cb == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    QD_dev_log(h, QD_LOG_INFO, "CANCEL OP");
    {
        // A start still queued is ended by its own record: it reports
        // CANCEL to its caller and nothing of a running operation changes.
        std::lock_guard<std::mutex> lk(h->op_mutex);
        if (h->op_pending != nullptr) {
            h->op_pending->canceled = true;
            return QD_RESULT_SUCCESS;
        }
    }
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        if (!(h->rebooting || h->op_running || (h->io != nullptr && h->connected))) {
            return QD_RESULT_NOTOPEN;
        }
    }
    qd::post(h, [h, cb, thunk] {
        bool running = (h->rebooting || h->sm != nullptr) && h->op_running;
        if (running && !h->closing && !h->destroying) {
            QD_dev_log(h, QD_LOG_INFO, "CANCEL OP");
            h->rebooting = false;
            h->result = QD_RESULT_CANCEL;
            qd::set_error(h, "Cancel");
            QD_cancel_sm(h);
            return;
        }
        cb(running ? QD_RESULT_CANNOTRUN : QD_RESULT_INVALIDUSE, nullptr, thunk);
    });
    return QD_RESULT_SUCCESS;
}

bool QD_attach_server_io(QD_t *h, Q_io_t *io, QD_giveback_fn giveback, void *arg) {
    if (h == nullptr || io == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        if (h->io != nullptr || h->op_running) {
            return false;
        }
        h->io = io;
        h->server_owned = true;
        h->giveback = giveback;
        h->giveback_arg = arg;
    }
    Q_event_t *io_loop = Q_io_get_loop(io);
    if (io_loop != nullptr && io_loop != h->loop) {
        // The handle's work moves to the thread of the connection.
        qd::make_loop_objects(h, io_loop);
    }
    return true;
}

} // extern "C"
