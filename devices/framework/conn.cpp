// Connections of a handle: making one of every kind, setting it up on the
// handle's loop, the I/O event handler, giving a lent connection back, the
// I/O trace and the write path.
#include "fake/fake.h"
#include "ipserver.h"
#include "messaging.h"
#include "qd_drivers.h"
#include "qd_handle.h"
#include "testlinks.h"

#include <corlane/tls.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace qd {
namespace {

// A BLE or BLE-by-service open (finding the device, connecting it, its
// services) has this long in all.
constexpr uint64_t kBleOpenMs = 20000;

// Hands a borrowed terminal connection back to the device server; a failed
// connection is closed there.
void ipclient_giveback(QD_t *h, Q_io_t *io, bool failed, void *) {
    // Type and location are the same key the connection was fetched with, so changing h->location
    // while it is lent would hand it back under another serial.
    QD_ipserver_give_io(h->type, h->location.c_str(), io, failed);
}

// Returns false every time, so an error path can store its text, log it and leave the open in one
// return statement. The text goes through "%s" because it may carry percent signs from a lower
// layer's message.
bool fail(QD_t *h, std::string &err, const std::string &text) {
    err = text;
    QD_dev_log(h, QD_LOG_ERROR, "%s", text.c_str());
    return false;
}

// HID: the first table entry with a device present wins; with none
// present the first entry is tried, so its open reports why it failed.
Q_io_t *open_hid(QD_t *h, std::string &why) {
    // Relies on open_conn having checked that the descriptor and its hid_ids function exist;
    // neither is tested again here.
    const type_desc_t *d = type_desc(h->type);
    const hid_ids_t *ids = d->hid_ids();
    // An empty location means that any serial will do: serial stays null and the comparison below
    // is skipped.
    const char *serial = h->location.empty() ? nullptr : h->location.c_str();
    const hid_ids_t *chosen = nullptr;
    // An entry with vid 0 ends the table. The loop also stops at the first entry that matched, so
    // the order of the table is the order of preference.
    for (const hid_ids_t *e = ids; e->vid != 0 && chosen == nullptr; ++e) {
        char *list = Q_io_hid_enumerate(e->vid);
        // Each line is one device, with its fields parted by colons: the second is the product id
        // in hex, the third the serial. A null list is read as empty text and simply matches
        // nothing.
        std::vector<std::string> lines = split(list != nullptr ? list : "", '\n');
        Q_free(list);
        for (const std::string &line : lines) {
            std::vector<std::string> f = split(line, ':');
            if (f.size() < 3) {
                continue;
            }
            unsigned long pid = std::strtoul(f[1].c_str(), nullptr, 16);
            for (size_t i = 0; i < e->count; ++i) {
                if (e->pids[i] == pid && (serial == nullptr || f[2] == serial)) {
                    chosen = e;
                }
            }
        }
    }
    if (chosen == nullptr) {
        // Without this fallback an unplugged device would be reported as "no device id", which is
        // meant for a table whose first entry is already the end mark.
        chosen = ids->vid != 0 ? ids : nullptr;
    }
    if (chosen == nullptr) {
        why = "no device id";
        return nullptr;
    }
    // Report sizes as the device declares them; each driver asks the link
    // (QD_hid_report_sizes) and applies its own default where it knows none.
    Q_io_t *io = Q_io_hid_create(chosen->vid, chosen->pids, chosen->count, serial, 0, 0);
    if (io == nullptr) {
        why = "cannot create device";
    }
    return io;
}

void trace_cb(Q_io_t *, char dir, Q_event_type_t, const uint8_t *data, size_t len, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    // 'R' becomes 1, 'W' becomes 2 and any other letter 3. A driver's own trace slot is given all
    // three, while the default QD_trace_io drops 3.
    int type = dir == 'R' ? 1 : dir == 'W' ? 2 : 3;
    if (h->slots.trace != nullptr) {
        h->slots.trace(h, type, data, len);
    } else {
        QD_trace_io(h, type, data, len);
    }
}

bool setup_io(QD_t *h, Q_io_t *io, std::string &err);

// The terminal an IPCLIENT open waited for is free (or gone): ask again.
void ipclient_trigger_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    // The trigger can fire late. By then the handle may be going away, have no operation waiting
    // or be connected already, and taking a connection would borrow a terminal that no open is
    // asking for.
    if (h->freeing || h->cbs.empty() || h->connected) {
        return;
    }
    Q_io_t *io = QD_ipserver_get_io(h->type, h->location.c_str());
    std::string err;
    if (io != nullptr) {
        // release_io hands a lent connection back only through this hook, so it has to be in place
        // before the connection is put to use.
        h->giveback = ipclient_giveback;
        h->giveback_arg = nullptr;
        // A successful setup does not finish the open, which goes on once the link is reported up.
        // Only the failures fall through to queue the done callback, since nothing else would end
        // the waiting open.
        if (setup_io(h, io, err)) {
            return;
        }
        h->result = QD_RESULT_GENERICFAIL;
        set_error(h, "Failed to associate with device");
    } else {
        h->result = QD_RESULT_DEVICE_ERROR;
        set_error(h, "Could not find usable device connection");
    }
    QD_enqueue_done_cb(h);
}

bool setup_io(QD_t *h, Q_io_t *io, std::string &err) {
    // The driver's setup slot comes first and may refuse the connection; a missing slot counts as
    // success. After that an IPCLIENT connection gets a new handler and the connect timer at zero,
    // while the other kinds get the trace and are added to the handle's loop.
    bool ok = h->slots.setup_io == nullptr || h->slots.setup_io(h, io) == QD_RESULT_SUCCESS;
    if (ok && h->conn == QD_CONN_IPCLIENT) {
        Q_io_set_handler(io, event_cb, h);
        Q_event_timer_start(h->connect_timer, 0);
    } else if (ok) {
        Q_io_add_trace(io, trace_cb, h);
        // Stored before it joins the loop, so its first event finds it.
        {
            std::lock_guard<std::mutex> lk(h->io_mutex);
            h->io = io;
        }
        ok = Q_io_event_add(h->loop, io, event_cb, h);
        if (!ok) {
            // Takes the pointer back before io is destroyed below, so that nobody who locks
            // io_mutex can pick up a dead connection.
            std::lock_guard<std::mutex> lk(h->io_mutex);
            h->io = nullptr;
        }
    }
    if (!ok) {
        QD_dev_log(h, QD_LOG_ERROR, "Failed to add io device to event loop");
        err = "Failed to setup IO connection";
        if (h->conn == QD_CONN_IPCLIENT) {
            release_io(h, true);
        } else {
            // The handle owns these kinds, so a failed setup destroys the connection here and the
            // caller must not use io again after a false return.
            Q_io_destroy(io);
        }
        return false;
    }
    // For a terminal just borrowed this is the first time it is stored; for the other kinds it
    // repeats the store made before joining the loop.
    std::lock_guard<std::mutex> lk(h->io_mutex);
    h->io = io;
    return true;
}

// Starts the opening operation once the link is up. It first clears what an earlier connection
// left behind (pending messages and the "error" result), then marks the handle connected, and only
// then calls into the driver.
void choose_and_open(QD_t *h, Q_event_t *el) {
    devlog_link_up(h);
    QD_dev_log_op_start(h, "connected", nullptr);
    QD_messaging_clear_pending_messages(h);
    Q_hash_dict_remove(result_dict(h), "error");
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        h->connected = true;
    }
    messaging_bind(h);
    // Pushed before the driver's function runs, so whatever completes the open, at once or later
    // from the state machine, finds open_cb waiting.
    QD_push_cbs(h, open_cb, h);
    if (h->slots.connected != nullptr) {
        h->slots.connected(h, el);
    }
    QD_result_t (*fn)(QD_t *);
    // After a reboot reboot_verify is preferred and open_reboot is the fallback. Otherwise a
    // server-owned handle uses open_ipclient and all others, a borrowed terminal included, use
    // open. The chosen slot may be null, which counts as a successful open with nothing to do.
    if (h->rebooting) {
        fn = h->slots.reboot_verify != nullptr ? h->slots.reboot_verify : h->slots.open_reboot;
    } else {
        fn = h->server_owned ? h->slots.open_ipclient : h->slots.open;
    }
    QD_result_t code = QD_RESULT_SUCCESS;
    if (fn == nullptr) {
        h->result = QD_RESULT_SUCCESS;
        QD_enqueue_done_cb(h);
    } else {
        // Set before the call so that fn can store a result of its own; afterwards only a failing
        // code replaces it.
        h->result = QD_RESULT_SUCCESS;
        code = fn(h);
        // Success with a state machine means the work has only begun, so the machine is queued and
        // no done callback. Success without a machine, or a failure, ends the open right here.
        if (code == QD_RESULT_SUCCESS && h->sm != nullptr) {
            enable_sm_trace(h);
            QD_enqueue_run_sm(h);
        } else {
            if (code != QD_RESULT_SUCCESS) {
                h->result = code;
            }
            QD_enqueue_done_cb(h);
        }
    }
    QD_dev_log_op_start_result(h, code, true);
}

void on_read(QD_t *h) {
    bool got_any = false;
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        uint8_t buf[4096];
        size_t got = 0;
        // Drains the link completely: 10000 waiting bytes may come as 4096, 4096 and 1808,
        // appended in order to read_parser. The lock is held throughout, so release_io cannot take
        // the connection away between two reads.
        while (h->io != nullptr && Q_io_read(h->io, buf, sizeof buf, &got) == Q_IO_SUCCESS && got > 0) {
            Q_parser_append(h->read_parser, buf, got);
            got_any = true;
        }
    }
    if (!got_any) {
        return;
    }
    // Data ends a delay early: the timer is stopped so it cannot fire later as well, and
    // delay_interrupted records that the delay was cut short rather than run out.
    if (h->sm != nullptr) {
        Q_event_timer_stop(h->delay_timer);
        if (h->delay_running) {
            QD_dev_log(h, QD_LOG_TRACE, "Delay timer interrupted due to read");
            h->delay_interrupted = true;
        }
    }
    // Called with io_mutex released, because a step of the machine may write or release the
    // connection, and both lock that mutex, which is not recursive.
    QD_messaging_record_message(h);
    QD_run_sm(h);
}

void on_error(QD_t *h, Q_io_t *io) {
    // Copied into a string before release_io below, which may destroy io and the text it holds.
    std::string text = io != nullptr ? Q_io_error(io) : "";
    if (text.empty()) {
        text = "Failure";
    }
    // A wireless link learns only on its own thread that it cannot be
    // made: it then says so as the open's other failures do.
    if (!h->connected) {
        const char *lead = h->conn == QD_CONN_BLUETOOTH ? "Failed to connect via bluetooth: "
                           : h->conn == QD_CONN_BLE     ? "Failed to connect via ble: "
                           : h->conn == QD_CONN_BLESRV  ? "Failed to connect via ble with service: "
                                                        : "";
        text = lead + text;
    }
    h->last_error = text;
    QD_dev_log(h, QD_LOG_ERROR, "Error event: %s", text.c_str());
    QD_messaging_clear_pending_messages(h);
    release_io(h, true);
    h->result = QD_RESULT_GENERICFAIL;
    // In a reboot that is to reconnect, a failing link is part of the plan: no error is recorded
    // and rebooting stays set for the next attempt. In every other case the error is kept and the
    // reboot is over.
    if (!(h->rebooting && h->reconnect_after_reboot)) {
        set_error(h, text.c_str());
        h->rebooting = false;
    }
    QD_call_done_cb(h);
}

// Sorts a disconnect into three cases, and a reboot wins over the other two. It sets the
// disconnected result but no error text. An expected one keeps a result already stored, turns none
// into success and uses up the expect_disconnect flag. Any other one is an error.
void on_disconnect(QD_t *h) {
    bool expected = h->expect_disconnect;
    if (h->rebooting) {
        QD_dev_log(h, QD_LOG_INFO, "DISCONNECT: During reboot");
    } else {
        QD_dev_log(h, expected ? QD_LOG_INFO : QD_LOG_ERROR, "DISCONNECT: %sexpected",
                   expected ? "" : "NOT ");
    }
    QD_messaging_clear_pending_messages(h);
    h->auto_reboot_pending = false;
    Q_event_timer_stop(h->op_timer);
    if (h->rebooting) {
        h->result = QD_RESULT_DEVICE_DISCONNECTED;
    } else if (expected) {
        if (h->result == QD_RESULT_NONE) {
            h->result = QD_RESULT_SUCCESS;
        }
        h->expect_disconnect = false;
    } else {
        // A lost device is not a normal end: the running machine's
        // clean-ups see the cancel reason, then the operation ends.
        if (h->sm != nullptr) {
            // The reset only sets the reason; the run after it carries out the clean-ups. Both
            // happen before release_io, while the connection is still stored, and before the
            // result is set, so a clean-up cannot leave a different one.
            Q_state_machine_reset(h->sm, Q_SM_REASON_CANCEL);
            Q_state_machine_run(h->sm, h);
        }
        h->result = QD_RESULT_DEVICE_DISCONNECTED;
        set_error(h, "Device unexpectedly disconnected");
    }
    // Only a terminal borrowed from the server is reported as failed, so that the server closes it
    // instead of lending out a dead connection again.
    release_io(h, !h->server_owned && h->conn == QD_CONN_IPCLIENT);
    QD_call_done_cb(h);
}

} // namespace

bool parse_ip(const std::string &loc, std::string &host, uint16_t &port) {
    std::vector<std::string> parts = split(loc, ':');
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
        return false;
    }
    // Needed because strtoul alone would also take a sign, leading blanks or trailing letters, as
    // in "+80" or "80x".
    for (char c : parts[1]) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    errno = 0;
    unsigned long v = std::strtoul(parts[1].c_str(), nullptr, 10);
    // 70000 converts but does not fit 16 bits; a number too long for unsigned long sets errno,
    // which is why it is cleared first. Port 0 is accepted.
    if (errno != 0 || v > 65535) {
        return false;
    }
    host = parts[0];
    port = static_cast<uint16_t>(v);
    return true;
}

// Makes the connection for h->conn and passes it to setup_io. True means that the open is under
// way, not that the link is up: that arrives later as an event. False comes with err filled in.
bool open_conn(QD_t *h, std::string &err) {
    Q_io_t *io = nullptr;
    std::string why;
    if (h->type == QD_DEV_TYPE_FAKE) {
        // The scripted terminal has no device behind it, whatever the kind.
        io = QD_fake_connect(h);
        if (io == nullptr) {
            return fail(h, err, "Failed to connect the scripted terminal");
        }
        return setup_io(h, io, err);
    }
    switch (h->conn) {
    case QD_CONN_HID: {
        const type_desc_t *d = type_desc(h->type);
        if (d == nullptr || d->hid_ids == nullptr) {
            return fail(h, err, "Device does not support HID");
        }
        // True means the test link took over this open. It may still have failed, in which case io
        // is null and why holds the reason.
        if (test_link_open(h, &io, why)) {
            if (io == nullptr) {
                return fail(h, err, "Failed to connect via USB HID: " + why);
            }
            break;
        }
        io = open_hid(h, why);
        if (io == nullptr) {
            return fail(h, err, "Failed to connect via USB HID: " + why);
        }
        break;
    }
    case QD_CONN_SERIAL:
        if (h->baud == 0) {
            return fail(h, err, "Serial baud is invalid");
        }
        io = Q_io_serial_create(h->location.c_str(), h->baud, static_cast<int>(h->flow_control),
                                h->serial_mode);
        if (io == nullptr) {
            return fail(h, err, "Failed to connect via serial: invalid port");
        }
        break;
    case QD_CONN_BLUETOOTH: {
        std::vector<std::string> parts = split(h->location, ',');
        if (parts.size() > 2 || parts[0].empty()) {
            return fail(h, err, "Failed to parse bluetooh location");
        }
        if (test_link_open(h, &io, why)) {
            if (io == nullptr) {
                return fail(h, err, "Failed to connect via bluetooth: " + why);
            }
            break;
        }
        // The link connects the service the location names (the Serial
        // Port when it names none).
        io = Q_io_bt_create(h->location.c_str());
        if (io == nullptr) {
            return fail(h, err, "Failed to connect via bluetooth: invalid address");
        }
        break;
    }
    case QD_CONN_BLE:
        io = Q_io_ble_create_timed(h->location.c_str(), kBleOpenMs);
        if (io == nullptr) {
            return fail(h, err, "Failed to connect via ble: invalid identifier");
        }
        break;
    case QD_CONN_BLESRV:
        io = Q_io_ble_create_timed(h->location.c_str(), kBleOpenMs);
        if (io == nullptr) {
            return fail(h, err, "Failed to connect via ble with service: invalid service");
        }
        break;
    case QD_CONN_MFI: {
        std::vector<std::string> parts = split(h->location, ',');
        if (parts.size() > 2 || parts[0].empty()) {
            return fail(h, err, "Failed to parse MFI location");
        }
        if (test_link_open(h, &io, why)) {
            if (io == nullptr) {
                return fail(h, err, "Failed to connect via mfi: " + why);
            }
            break;
        }
        // Only the part before the comma goes to the link here, unlike Bluetooth, where the whole
        // location is passed on.
        io = Q_io_iap_create(parts[0].c_str());
        if (io == nullptr) {
            return fail(h, err, "Failed to connect via mfi: invalid protocol");
        }
        break;
    }
    case QD_CONN_IP:
    case QD_CONN_TLS: {
        std::string host;
        uint16_t port = 0;
        if (!parse_ip(h->location, host, port)) {
            return fail(h, err, "Failed to parse: IP or Port missing");
        }
        io = Q_io_tcp_create(host.c_str(), port);
        if (io == nullptr) {
            return fail(h, err, "Failed to create IP connection: invalid host");
        }
        if (h->conn == QD_CONN_TLS) {
            Q_tls_clientctx_t *ctx = Q_tls_clientctx_create();
            if (ctx == nullptr || !Q_tls_clientctx_set_default_trust(ctx) ||
                !Q_tls_clientctx_set_verify(ctx, Q_TLS_VERIFY_NONE)) {
                Q_tls_clientctx_destroy(ctx);
                Q_io_destroy(io);
                return fail(h, err, "Failed to create TLS context");
            }
            // The context is destroyed straight after this call whatever its outcome. On failure
            // io has to be destroyed here too, because setup_io, which cleans up later failures,
            // has not been given it yet.
            bool ok = Q_io_add_tls_client(io, ctx, host.c_str());
            Q_tls_clientctx_destroy(ctx);
            if (!ok) {
                Q_io_destroy(io);
                return fail(h, err, "Failed to create TLS connection");
            }
        }
        break;
    }
    case QD_CONN_IPCLIENT: {
        // Held only inside the braces of this case: setup_io locks the same mutex further down and
        // would block if the lock were still held.
        std::lock_guard<std::mutex> lk(h->io_mutex);
        // A server-owned handle already carries its connection in h->io and never borrows one;
        // without it the open fails as "Client not connected".
        io = h->server_owned ? h->io : nullptr;
        if (io == nullptr && !h->server_owned) {
            // A terminal parked at the device server under this serial.
            if (h->ipclient_trigger == nullptr) {
                h->ipclient_trigger = Q_event_trigger_add(h->loop, ipclient_trigger_cb, h);
            }
            QD_result_t r = QD_ipserver_get_io_wait(h->type, h->location.c_str(), h->ipclient_trigger, &io);
            // The one path that returns true without a connection. ipclient_trigger_cb later sets
            // up the terminal or ends the open with an error.
            if (r == QD_RESULT_OPRUNNING) {
                // A heartbeat holds it: the open goes on when it frees.
                err = "Operation running";
                QD_dev_log(h, QD_LOG_INFO, "%s", err.c_str());
                return true;
            }
            if (io != nullptr) {
                h->giveback = ipclient_giveback;
                h->giveback_arg = nullptr;
            }
        }
        if (io == nullptr) {
            err = "Client not connected";
            QD_dev_log(h, QD_LOG_ERROR, "%s", err.c_str());
            return false;
        }
        break;
    }
    case QD_CONN_SDK:
        if (h->type != QD_DEV_TYPE_PAX) {
            return fail(h, err, "SDK comms not supported by this device");
        }
        if (QD_dev_pax_sdk_create(&io) != 0 || io == nullptr) {
            return fail(h, err, "Failed to open SDK connection");
        }
        break;
    default:
        return fail(h, err, "Non-supported connection");
    }
    // Set before setup_io adds the connection to the loop. A lent connection is left out, since
    // the server opened it and not this handle.
    if (h->conn != QD_CONN_IPCLIENT) {
        // The file behind the connection (a serial port, a HID node, a test
        // link's pty) is judged for the account the open is for.
        std::lock_guard<std::mutex> lk(h->io_mutex);
        if (h->open_for_set) {
            Q_io_set_open_for(io, h->open_for_uid);
        }
    }
    return setup_io(h, io, err);
}

// Detaches the connection under the lock and disposes of it outside, so the give-back hook or the
// destroy call never runs with io_mutex held. A second call finds io null and does nothing, which
// lets several end paths call it.
void release_io(QD_t *h, bool failed) {
    Q_io_t *io;
    {
        std::lock_guard<std::mutex> lk(h->io_mutex);
        io = h->io;
        h->io = nullptr;
        h->connected = false;
    }
    if (io == nullptr) {
        return;
    }
    devlog_link_down(h);
    if (h->server_owned || h->conn == QD_CONN_IPCLIENT) {
        // A lent connection goes back to the device server, never freed here.
        if (h->giveback != nullptr) {
            h->giveback(h, io, failed, h->giveback_arg);
        }
        return;
    }
    Q_io_destroy(io);
}

void event_cb(Q_event_t *el, Q_event_type_t type, Q_io_t *io, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    if (h->freeing) {
        return;
    }
    switch (type) {
    case Q_EVENT_CONNECTED:
        // A repeated connect event is ignored, as choose_and_open would push another open_cb and
        // start the driver's open again.
        if (!h->connected) {
            choose_and_open(h, el);
        }
        break;
    case Q_EVENT_READ:
        on_read(h);
        break;
    case Q_EVENT_WRITE:
        call_write(h);
        break;
    case Q_EVENT_ERROR:
    case Q_EVENT_ACCEPT:
        on_error(h, io);
        break;
    case Q_EVENT_DISCONNECTED:
        on_disconnect(h);
        break;
    default:
        break;
    }
}

// Sends what is in write_buf, then loads the next queued record and goes on until the queue is
// empty or a write does not succeed. One record is loaded at a time, so each queued write reaches
// Q_io_write on its own.
void call_write(QD_t *h) {
    for (;;) {
        if (Q_buf_len(h->write_buf) == 0) {
            auto *rec = static_cast<Q_buf_t *>(Q_list_pop_front(h->write_queue));
            if (rec == nullptr) {
                return;
            }
            // A queued record holds its 4-byte meta, then the bytes.
            uint32_t meta = 0;
            // Copied with memcpy because the record's bytes need not be aligned for a uint32_t.
            // QD_dev_add_write stored it the same way, so byte order does not matter.
            std::memcpy(&meta, Q_buf_data(rec), sizeof meta);
            h->write_meta = meta;
            Q_buf_add(h->write_buf, Q_buf_data(rec) + sizeof meta, Q_buf_len(rec) - sizeof meta);
            Q_buf_destroy(rec);
        }
        int r;
        {
            std::lock_guard<std::mutex> lk(h->io_mutex);
            if (h->io == nullptr) {
                return;
            }
            r = Q_io_write(h->io, Q_buf_data(h->write_buf), Q_buf_len(h->write_buf));
        }
        // The data stays in write_buf, and the next write event or QD_dev_add_write offers the
        // same bytes again.
        if (r != Q_IO_SUCCESS) {
            return;
        }
        Q_buf_clear(h->write_buf);
    }
}

} // namespace qd

extern "C" {

void QD_trace_io(QD_t *h, int type, const uint8_t *data, size_t len) {
    if (h == nullptr || type == 3) {
        return;
    }
    QD_dev_log(h, QD_LOG_IO, "%s", type == 1 ? "READ:" : type == 2 ? "WRITE:" : "UNKNOWN");
    QD_dev_log_hexdump(h, QD_LOG_IO, data, len);
}

// A declared size of 2 or less counts as unknown and gives the default: with dflt 64, a report of
// 0 yields 64 and one of 33 yields 33. Either output may be null if the caller does not need it.
void QD_hid_report_sizes(Q_io_t *io, size_t dflt, size_t *in, size_t *out) {
    size_t i = 0, o = 0;
    Q_io_hid_report_sizes(io, &i, &o);
    if (in != nullptr) {
        *in = i <= 2 ? dflt : i;
    }
    if (out != nullptr) {
        *out = o <= 2 ? dflt : o;
    }
}

// True means the data was taken, or that there was nothing to send, not that it has gone out.
// False means that nothing was stored and the caller still has the data.
bool QD_dev_add_write(QD_t *h, const void *data, size_t len, uint32_t meta) {
    if (h == nullptr || data == nullptr || len == 0) {
        return true;
    }
    if (Q_list_is_empty(h->write_queue) && (Q_buf_len(h->write_buf) == 0 || !h->separate_writes)) {
        // Only reached with bytes pending when separate_writes is off. They would be joined into
        // one write, which can carry a single meta, so data with another meta is refused.
        if (Q_buf_len(h->write_buf) > 0 && h->write_meta != meta) {
            return false;
        }
        Q_buf_add(h->write_buf, data, len);
        h->write_meta = meta;
        qd::call_write(h);
        return true;
    }
    if (!h->separate_writes) {
        return false;
    }
    // Layout read back by call_write: 20 bytes of data make a 24-byte record, the meta first. The
    // meta travels with its record because write_meta still describes the write in progress.
    Q_buf_t *rec = Q_buf_create(len + sizeof meta);
    Q_buf_add(rec, &meta, sizeof meta);
    Q_buf_add(rec, data, len);
    Q_list_add(h->write_queue, rec);
    qd::call_write(h);
    return true;
}

bool QD_dev_has_write_data(QD_t *h) {
    // Looking at the buffer is enough: call_write returns with it empty only when the queue is
    // empty too.
    return h != nullptr && Q_buf_len(h->write_buf) > 0;
}

void QD_dev_clear_write_data(QD_t *h) {
    if (h != nullptr) {
        // Both have to go; with the buffer alone cleared, the next call_write would load and send
        // the first queued record.
        Q_buf_clear(h->write_buf);
        Q_list_clear(h->write_queue);
    }
}

} // extern "C"
