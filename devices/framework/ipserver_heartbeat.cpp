// Device server heartbeats: idle parked terminals are probed in turn, a
// bounded number at once, at an interval that grows with their count.
#include "ipserver_records.h"
#include "qd_format.h"

namespace qd::ipsrv {

// Keeps parked terminals checked through a shared budget of slots. A tick collects clients quiet
// for at least 45 seconds, marks each chosen one busy and queues a task on its own loop; that task
// starts the probe, and the done callback frees the slot and either parks the client again or has
// it closed. Tables, flags and the slot count change under ipservers_mutex, while host callbacks
// and the probe itself run outside it. A second timer handler recalculates the tick interval from
// the client count.
constexpr int64_t kHeartbeatAgeS = 45;

void QD_ipclient_heartbeat_done(QD_result_t code, Q_hash_dict_t *dict, void *thunk) {
    // The thunk carries the client's id, not its address, so a client retired meanwhile is simply
    // not found instead of being read after it was freed.
    const uint64_t cid = reinterpret_cast<uintptr_t>(thunk);
    QD_ipclient_t *c;
    Callbacks cb;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        c = reclaim_client(cid, &cb);
        if (c == nullptr) {
            return;
        }
        // retire() may have given the slot back already, so the flag ties one decrement to one
        // start. An extra decrement at zero would wrap the unsigned count and leave every slot
        // looking taken.
        if (c->hb_running) {
            c->hb_running = false;
            --heartbeat_running;
        }
        // A terminal that does not support heartbeats counts as alive. On any other result in_use
        // stays set, so neither a borrower nor a later tick picks the client while its close is
        // pending.
        if (code == QD_RESULT_SUCCESS || code == QD_RESULT_FUNCNOTSUPPORTED) {
            ++c->heartbeats;
            c->last_activity = Q_time();
            c->in_use = false;
        }
    }
    const long long secs = static_cast<long long>(Q_time() - c->connected_ts);
    const auto count = static_cast<unsigned long long>(c->heartbeats);
    if (code == QD_RESULT_SUCCESS || code == QD_RESULT_FUNCNOTSUPPORTED) {
        if (cb.ipserver_device_heartbeat_cb == nullptr ||
            cb.ipserver_device_heartbeat_cb(c->local_port, c->type, c->serial.c_str())) {
            debugf(cb.ipserver_log_debug_cb, "Heartbeat finished for device '%s' - %llu heartbeats",
                   c->serial.c_str(), count);
            // The client is free again, so handles waiting for it are woken to try to take its
            // connection.
            QD_ipclient_trigger(c);
            return;
        }
        logf(cb.ipserver_log_warn_cb, id_of(c),
             "Heartbeat requested disconnect for '%s' - %llu heartbeats - connected for %llds",
             c->serial.c_str(), count, secs);
    } else {
        const char *e = dict != nullptr ? Q_hash_dict_get(dict, "error") : nullptr;
        logf(cb.ipserver_log_warn_cb, id_of(c),
             "Heartbeat monitor failed for '%s': %s (%s) - %llu heartbeats - connected for %llds",
             c->serial.c_str(), QD_result_to_str(code), e != nullptr && e[0] != '\0' ? e : "Failed", count,
             secs);
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        c->unanswered = true;
    }
    close_later(c);
}

void heartbeat_start_task(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    const uint64_t cid = reinterpret_cast<uintptr_t>(arg);
    QD_ipclient_t *c;
    Callbacks cb;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        c = live_client(cid);
        if (c == nullptr || !c->hb_running || c->io == nullptr) {
            return;
        }
        cb = cbs;
        // During the probe, connection events go to the handle; reclaim_client() points them back
        // at the parked handler when the probe ends.
        Q_io_set_handler(c->io, qd::event_cb, c->h);
    }
    debugf(cb.ipserver_log_debug_cb, "Starting heartbeat for device '%s'", c->serial.c_str());
    // Called with the mutex released, because the done callback locks it too and std::mutex is not
    // recursive.
    QD_result_t r = QD_dev_heartbeat(c->h, QD_ipclient_heartbeat_done, arg);
    if (r != QD_RESULT_SUCCESS) {
        // Not queued: its done callback never comes, so the slot and the
        // busy mark are given back here.
        QD_ipclient_heartbeat_done(r, nullptr, arg);
    }
}

// Orders clients by their last activity alone, qsort style.
int QD_ipclient_ts_compar(const QD_ipclient_t *a, const QD_ipclient_t *b) {
    // Compared, not subtracted: a 64-bit difference may not fit the int result. Times 100 and 160
    // give -1, so the longer idle client sorts first.
    return a->last_activity < b->last_activity ? -1 : a->last_activity > b->last_activity ? 1 : 0;
}

// Caller holds ipservers_mutex. Setting in_use makes take_io() answer QD_RESULT_OPRUNNING, so
// nobody borrows the connection between queueing the task and the end of the probe.
bool start_heartbeat_locked(QD_ipclient_t *c) {
    if (heartbeat_running >= HEARTBEAT_SLOTS || c->io == nullptr || c->h == nullptr || c->in_use) {
        return false;
    }
    c->in_use = true;
    c->hb_running = true;
    ++heartbeat_running;
    void *arg = reinterpret_cast<void *>(static_cast<uintptr_t>(c->cid));
    // If the task cannot be queued nothing will run later to undo the marks, so all three are
    // rolled back here.
    if (!Q_event_queue_task(c->loop, heartbeat_start_task, arg)) {
        c->in_use = false;
        c->hb_running = false;
        --heartbeat_running;
        return false;
    }
    return true;
}

void heartbeat_tick() {
    Callbacks cb;
    size_t running;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        cb = cbs;
        if (heartbeat_running >= HEARTBEAT_SLOTS) {
            return;
        }
        const int64_t now = Q_time();
        std::vector<QD_ipclient_t *> queue;
        for (auto &[type, s] : ipservers) {
            for (auto &[io, c] : s->by_conn) {
                // Lent, busy and not yet identified clients are passed over. With now at 1000, a
                // last activity of 955 is due and 956 is not.
                if (c->io != nullptr && c->h != nullptr && !c->in_use && !c->serial.empty() &&
                    now - c->last_activity >= kHeartbeatAgeS) {
                    queue.push_back(c.get());
                }
            }
        }
        // Oldest activity first; equal times keep no particular order.
        std::stable_sort(queue.begin(), queue.end(), [](const QD_ipclient_t *a, const QD_ipclient_t *b) {
            return QD_ipclient_ts_compar(a, b) < 0;
        });
        for (QD_ipclient_t *c : queue) {
            // With 75 slots and 73 running, a queue of five starts two; the rest keep their old
            // activity time and come first at a later tick.
            if (heartbeat_running >= HEARTBEAT_SLOTS) {
                break;
            }
            start_heartbeat_locked(c);
        }
        running = heartbeat_running;
    }
    debugf(cb.ipserver_log_debug_cb, "Heartbeat: %zu devices in queue", running);
}

void QD_ipserver_heartbeat_start(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
    heartbeat_tick();
}

void QD_ipserver_heartbeat_retime(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
    const size_t n = QD_ipserver_client_count();
    Callbacks cb;
    size_t s;
    {
        std::lock_guard<std::mutex> lk(ipservers_mutex);
        cb = cbs;
        s = HEARTBEAT_SLOTS;
    }
    const uint64_t v = QD_ipserver_heartbeat_interval(n, s);
    if (n < s) {
        debugf(cb.ipserver_log_debug_cb,
               "Calculated heartbeat timeout: count <= slots: interval set to %lld ms",
               static_cast<long long>(v));
    } else {
        debugf(cb.ipserver_log_debug_cb, "Calculated heartbeat timeout: interval set to %llu ms",
               static_cast<unsigned long long>(v));
    }
    std::lock_guard<std::mutex> lk(ipservers_mutex);
    // Restarting an unchanged timer would push its next tick back.
    if (hb_timer != nullptr && v != hb_interval) {
        hb_interval = v;
        Q_event_timer_start(hb_timer, v);
    }
}

void QD_ipserver_log_device_count(Q_event_t *, Q_event_type_t, Q_io_t *, void *) {
    // callbacks() takes ipservers_mutex itself, so this must not run with that lock held.
    logf(callbacks().ipserver_log_info_cb, 0, "Number of devices connected: %zu", QD_ipserver_client_count());
}

} // namespace qd::ipsrv
