// The persistent single-connection layer, for terminals that close their
// connection after every answer.  The driver above keeps believing in one
// open connection: a close that follows an answer is swallowed, and the next
// write reconnects first, answering would-block until the connection is back,
// when a WRITE event tells the driver to write again.
//
// States: 0 disconnected (or never connected), 1 connected, 2 reconnecting.
#include <kestrix/kestrix.h>

#include <corlane/io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

std::atomic<QD_persistent_log_fn> g_log{nullptr};

constexpr int kLogLevel = 128; // the device log's debug level

struct Persistent {
    void *handle = nullptr;
    int state = 0;
    bool data_received = false; // bytes arrived since the last good write
    // A write was answered would-block and is owed a WRITE event.
    bool write_owed = false;
    std::vector<uint8_t> rx;
};

void plog(Persistent *p, const char *fmt, const char *arg = nullptr) {
    QD_persistent_log_fn fn = g_log.load(std::memory_order_acquire);
    if (fn == nullptr) {
        return;
    }
    char line[160];
    std::snprintf(line, sizeof line, fmt, arg);
    fn(p->handle, kLogLevel, line);
}

Persistent *state_of(Q_io_layer_t *l) {
    return l == nullptr ? nullptr : static_cast<Persistent *>(Q_io_layer_handle(l));
}

// Starts a reconnect so that a refused write is retried once it completes.
int start_reconnect(Q_io_layer_t *l, Persistent *p) {
    if (!Q_io_reconnect(Q_io_layer_io(l))) {
        plog(p, "Persistent layer tried to reconnect, but failed.");
        return Q_IO_ERROR;
    }
    plog(p, "Persistent layer blocked a write, starting reconnect.");
    p->state = 2;
    p->write_owed = true;
    return Q_IO_WOULDBLOCK;
}

int on_event(Q_io_layer_t *l, Q_event_type_t *type) {
    Persistent *p = state_of(l);
    if (p == nullptr) {
        return Q_IO_LAYER_PASS;
    }
    switch (*type) {
    case Q_EVENT_CONNECTED:
        if (p->state == 1) {
            plog(p, "Persistent layer ignoring duplicate connected event.");
        } else if (p->state == 2 || p->write_owed) {
            plog(p, "Persistent layer reconnection successful.");
            *type = Q_EVENT_WRITE;
        } else {
            plog(p, "Persistent layer initial connection successful.");
        }
        p->state = 1;
        if (*type == Q_EVENT_WRITE) {
            p->write_owed = false;
        }
        return Q_IO_LAYER_PASS;
    case Q_EVENT_READ: {
        size_t before = p->rx.size();
        uint8_t chunk[256];
        int rc;
        for (;;) {
            size_t got = 0;
            Q_io_meta_t meta{};
            rc = Q_io_layer_read(l, chunk, sizeof chunk, &got, &meta);
            if (rc != Q_IO_SUCCESS) {
                break;
            }
            try {
                p->rx.insert(p->rx.end(), chunk, chunk + got);
            } catch (const std::bad_alloc &) {
                rc = Q_IO_ERROR;
                break;
            }
        }
        if (p->rx.size() > before) {
            p->data_received = true;
        }
        if (rc == Q_IO_WOULDBLOCK || rc == Q_IO_DISCONNECT || rc == Q_IO_ERROR) {
            return p->rx.empty() ? Q_IO_LAYER_CONSUME : Q_IO_LAYER_PASS;
        }
        *type = Q_EVENT_ERROR;
        return Q_IO_LAYER_PASS;
    }
    case Q_EVENT_DISCONNECTED:
    case Q_EVENT_ERROR: {
        // A reconnect that fails must reach the driver: swallowing it would
        // leave the refused write waiting for a WRITE that never comes (or
        // start another reconnect at once, and another).
        bool reconnect_failed = p->state == 2;
        p->state = 0;
        const char *name = Q_event_type_to_str(*type);
        if (p->data_received && !reconnect_failed && !Q_io_user_disconnected(Q_io_layer_io(l))) {
            // The transport below is already closed by this event.
            plog(p, "Persistent layer received %s event, consuming it.", name);
            if (p->write_owed) {
                // A write was refused while the close was on its way; nothing
                // else would ever retry it.
                (void)start_reconnect(l, p);
            }
            return Q_IO_LAYER_CONSUME;
        }
        plog(p, "Persistent layer received %s event, allowing it.", name);
        p->data_received = false;
        p->write_owed = false;
        return Q_IO_LAYER_PASS;
    }
    default:
        return Q_IO_LAYER_PASS;
    }
}

int on_write(Q_io_layer_t *l, const void *data, size_t len, const Q_io_meta_t *meta) {
    Persistent *p = state_of(l);
    if (p == nullptr || Q_io_layer_io(l) == nullptr) {
        return Q_IO_INVALID;
    }
    if (p->state == 2) {
        plog(p, "Persistent layer blocked a write, waiting on reconnect.");
        p->write_owed = true;
        return Q_IO_WOULDBLOCK;
    }
    if (p->state == 0 && p->data_received) {
        return start_reconnect(l, p);
    }
    int rc = Q_io_layer_write(l, data, len, meta);
    switch (rc) {
    case Q_IO_SUCCESS:
        p->data_received = false;
        p->write_owed = false;
        return rc;
    case Q_IO_DISCONNECT:
    case Q_IO_ERROR:
        // The close event that follows decides: swallowed, it restarts the
        // write through a reconnect; allowed, the driver learns of it.
        p->write_owed = true;
        return Q_IO_WOULDBLOCK;
    default:
        return rc;
    }
}

int on_layer_read(Q_io_layer_t *l, void *buf, size_t len, size_t *got, Q_io_meta_t *) {
    Persistent *p = state_of(l);
    if (p == nullptr || buf == nullptr || len == 0 || got == nullptr) {
        return Q_IO_INVALID;
    }
    *got = 0;
    if (p->rx.empty()) {
        return Q_IO_WOULDBLOCK;
    }
    size_t n = len < p->rx.size() ? len : p->rx.size();
    std::memcpy(buf, p->rx.data(), n);
    p->rx.erase(p->rx.begin(), p->rx.begin() + static_cast<long>(n));
    *got = n;
    return Q_IO_SUCCESS;
}

int on_state(Q_io_layer_t *l) {
    Persistent *p = state_of(l);
    return p == nullptr ? -1 : p->state;
}

} // namespace

void QD_persistent_set_log(QD_persistent_log_fn fn) {
    g_log.store(fn, std::memory_order_release);
}

bool QD_add_persistent_io_layer(Q_io_t *io, void *handle) {
    if (io == nullptr) {
        return false;
    }
    auto *p = new (std::nothrow) Persistent;
    if (p == nullptr) {
        return false;
    }
    p->handle = handle;
    Q_io_layer_cbs_t cbs{};
    cbs.read = on_layer_read;
    cbs.write = on_write;
    cbs.process_event = on_event;
    cbs.state = on_state;
    cbs.destroy = [](void *h) { delete static_cast<Persistent *>(h); };
    return Q_io_layer_add(io, QD_PERSISTENT_LAYER_NAME, p, &cbs) != nullptr;
}

void QD_persistent_set_disconnected(Q_io_t *io) {
    if (io == nullptr) {
        return;
    }
    for (size_t i = 0;; ++i) {
        Q_io_layer_t *l = Q_io_layer_find(io, QD_PERSISTENT_LAYER_NAME, i);
        if (l == nullptr) {
            break;
        }
        if (Persistent *p = state_of(l)) {
            p->state = 0;
        }
    }
}
