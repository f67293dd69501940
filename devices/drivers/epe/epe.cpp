// The epe device type: Equinox terminals driven over HTTP to their
// "/cgi-bin/" interface.  Creation fills the handle's settings, the
// driver's record, the messaging operations and the slots; every slot that
// starts an operation makes its refusals, clears the per-operation state
// (all of it, or the keys from 14 on), stores its arguments and leaves its
// flow on the handle.
#include "epe/epe_int.h"

#include "messaging.h"
#include "qd_driver_create.h"
#include "qd_drivers.h"

#include <corlane/list.h>
#include <corlane/text.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Leaves the operation's machine on the handle for the framework to run.
QD_result_t install(QD_t *h, int kind) {
    // QD_dev_epe_flow picks the state machine from one of the EPE_FLOW numbers, and the result of
    // qd::install becomes the slot's own answer, so a slot that returns SUCCESS here has only
    // begun its work.
    return qd::install(h, QD_dev_epe_flow(kind));
}

bool in_transaction(QD_t *h) {
    return QD_epe_flag(h, EPE_IN_TRANSACTION);
}

// The common shape of a slot: the handle, the refusal while a transaction
// runs, then the clearing, the slot's own part and its flow.  The part
// answers SUCCESS to go on to the flow, or the slot's refusal.
enum Clear { CLEAR_ALL, CLEAR_PARTIAL };
// The part is a template parameter so that a slot can pass a lambda that captures its arguments by
// reference. That holds because the part runs before this function returns; only what it puts into
// the state is there when the flow runs later.
template <class Part> QD_result_t start(QD_t *h, bool refuse_in_trans, Clear clear, int flow, Part part) {
    if (h == nullptr || QD_epe_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (refuse_in_trans && in_transaction(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    // Both refusals above come before this, so a refused call leaves the running operation's state
    // and timers as they were. The part must come after it, or the arguments it stores would be
    // removed again. A refusal by the part itself therefore finds the old state already cleared.
    QD_epe_clear_state(h, clear == CLEAR_ALL);
    QD_result_t r = part();
    return r != QD_RESULT_SUCCESS ? r : install(h, flow);
}

// The part for slots without arguments: start goes straight from the clearing to the flow.
QD_result_t nothing() {
    return QD_RESULT_SUCCESS;
}

// Stored in the state together with the archive, which makes the state the owner: a void pointer
// alone would not say how to free it.
void tar_free(void *p) {
    Q_tar_destroy(static_cast<Q_tar_t *>(p));
}

// The flow of a ".tar" upload: the whitelist flow when its regular files
// are one or two whose names all begin "WhiteList.xml", else the package.
int tar_flow(const Q_tar_t *tar) {
    // Two files named WhiteList.xml and WhiteList.xml.sig give regular = 2 and the whitelist flow.
    // A third regular file, or one named readme.txt, gives the package flow. An archive without
    // regular files leaves all_whitelist true, and the lower bound of one sends it to the package
    // flow.
    size_t regular = 0;
    bool all_whitelist = true;
    for (size_t i = 0; i < Q_tar_num_records(tar); ++i) {
        if (!QD_epe_tar_regular(tar, i)) {
            continue;
        }
        ++regular;
        const char *name = Q_tar_get_record_name(tar, i);
        // Only the first 13 characters are compared, the length of "WhiteList.xml", so the ".sig"
        // companion passes too. A record without a name counts as a foreign file.
        if (name == nullptr || strncasecmp(name, "WhiteList.xml", 13) != 0) {
            all_whitelist = false;
        }
    }
    return regular >= 1 && regular <= 2 && all_whitelist ? EPE_FLOW_WHITELIST : EPE_FLOW_PACKAGE;
}

void overall_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    QD_epe_overall_fired(static_cast<QD_t *>(arg));
}
void pole_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    QD_epe_pole_fired(static_cast<QD_t *>(arg));
}
void pole_show_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    QD_epe_pole_show_fired(static_cast<QD_t *>(arg));
}
void reply_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    // The timer may fire when no operation is installed or while the handle is being freed, and in
    // neither case is there a machine to run.
    if (!h->freeing && h->sm != nullptr) {
        // The waiting send runs again and finds the earlier reply overdue.
        QD_run_sm(h);
    }
}

} // namespace

extern "C" {

// The terminal keeps its merchant's user in merchant_config.xml and the
// driver reads it back (get_credentials), so the set says so: a terminal
// that connects in to a stand-alone port is opened by its stored user.
QD_DRIVER_DESCRIPTOR(epe, 2, 0x1c0u, "Equinox LUXE 6200m/8500i", "Equinox", 0x1fff387u)

const char *const *QD_dev_ble_uuids_epe(void) {
    static const char *const list[] = {"0001", "0002", "0003", nullptr};
    return list;
}

// Answers null for a null handle, before the record is made and after QD_dev_epe_destroy, so the
// slots use it as their test for a usable handle.
QD_epe_data_t *QD_epe_data(QD_t *h) {
    return h != nullptr ? static_cast<QD_epe_data_t *>(h->driver_data) : nullptr;
}

// The record is value-initialised with empty braces, and QD_epe_reinit_timers tests its timer
// pointers before removing them. The handle must not have a record yet, as driver_data is simply
// overwritten.
QD_epe_data_t *QD_epe_data_create(QD_t *h) {
    if (h == nullptr) {
        return nullptr;
    }
    auto *d = new QD_epe_data_t{};
    h->driver_data = d;
    return d;
}

// The generic part of the handle comes first, then the record and the messaging, and the slots
// last: a failure on the way returns false before this function has set a slot.
bool QD_dev_create_epe(QD_t *h) {
    if (!qd::driver_create(h, {.separate_writes = true,
                               .first_reconnect_delay_ms = 15000,
                               .reconnect_interval_ms = 1000,
                               .reconnect_attempts = 30,
                               .reconnect_after_reboot = true})) {
        return false;
    }
    if (QD_epe_data_create(h) == nullptr || !QD_dev_epe_messaging_create(h)) {
        return false;
    }
    QD_slots_t &s = h->slots;
    s.caps = QD_dev_epe_caps;
    s.connected = QD_dev_epe_connected;
    s.open = QD_dev_epe_open;
    s.open_ipclient = QD_dev_epe_open_ipclient;
    s.open_reboot = QD_dev_epe_open_reboot;
    s.heartbeat = QD_dev_epe_heartbeat;
    s.close = QD_dev_epe_close;
    s.reset_state = QD_dev_epe_reset_state;
    s.destroy = QD_dev_epe_destroy;
    s.reboot = QD_dev_epe_reboot;
    s.payment_start = QD_dev_epe_payment_start;
    s.payment_begin = QD_dev_epe_payment_begin;
    s.nonfinancial_swipe = QD_dev_epe_nonfinancial_swipe;
    s.keyed = QD_dev_epe_keyed;
    s.payment_complete = QD_dev_epe_payment_complete;
    s.pin = QD_dev_epe_pin;
    s.signature = QD_dev_epe_signature;
    s.input = QD_dev_epe_input;
    s.cardclass = QD_dev_epe_cardclass;
    s.select_amount = QD_dev_epe_select_amount;
    s.select_list = QD_dev_epe_select_list;
    s.confirm = QD_dev_epe_confirm;
    s.display_string = QD_dev_epe_display_string;
    s.update_pole = QD_dev_epe_update_pole;
    s.upload_file = QD_dev_epe_upload_file;
    s.print = QD_dev_epe_print;
    s.info = QD_dev_epe_info;
    s.loas = QD_dev_epe_loas;
    s.set_datetime = QD_dev_epe_set_datetime;
    s.get_loadid = QD_dev_epe_get_loadid;
    s.load = QD_dev_epe_load;
    s.get_credentials = QD_dev_epe_get_credentials;
    s.setup_io = QD_dev_epe_setup_io;
    s.setup_io_ipclient = QD_dev_epe_setup_io_ipclient;
    s.op_done = QD_dev_epe_op_done;
    s.trace = QD_dev_epe_trace;
    return true;
}

// Keys 1 to 13 outlive a partial clearing and 14 to 35 go with either kind, so a new key's number
// decides how long its value lives. The pole and reply timers and the response_awaited mark are
// left alone: a reply still on its way must stay accounted for, or the next operation would take
// it for its own.
void QD_epe_clear_state(QD_t *h, bool all) {
    if (h == nullptr) {
        return;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Clearing epe state data: %s", all ? "All" : "Partial");
    if (epe::st(h) != nullptr) {
        for (uint64_t k = all ? 1 : 14; k <= 35; ++k) {
            Q_hash_multi_u64_remove(epe::st(h), k);
        }
    }
    QD_op_delay_reset(h);
    // Both timers belong to the operation being cleared; left running, they could end the next one
    // early.
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
    if (QD_epe_data_t *d = QD_epe_data(h); d != nullptr && d->overall_timer != nullptr) {
        Q_event_timer_stop(d->overall_timer);
    }
}

void QD_epe_reinit_timers(QD_t *h, Q_event_t *loop) {
    QD_epe_data_t *d = QD_epe_data(h);
    if (d == nullptr) {
        return;
    }
    // The old timers are removed before new ones are made, so a reconnect leaves none behind on
    // the former loop. With a null loop it stops after the removal, which is how the destroy slot
    // uses it.
    for (Q_event_timer_t **t : {&d->overall_timer, &d->pole_timer, &d->pole_show_timer, &d->reply_timer}) {
        if (*t != nullptr) {
            Q_event_timer_remove(*t);
            *t = nullptr;
        }
    }
    if (loop == nullptr) {
        return;
    }
    d->overall_timer = Q_event_timer_add(loop, overall_cb, h);
    d->pole_timer = Q_event_timer_add(loop, pole_cb, h);
    d->pole_show_timer = Q_event_timer_add(loop, pole_show_cb, h);
    d->reply_timer = Q_event_timer_add(loop, reply_cb, h);
    // These three fire once per start, and their handlers start them again when another try is
    // needed. The overall timer gets no such count here; QD_epe_overall_fired stops it instead.
    Q_event_timer_set_firecount(d->pole_timer, 1);
    Q_event_timer_set_firecount(d->pole_show_timer, 1);
    Q_event_timer_set_firecount(d->reply_timer, 1);
}

// Keeps the last six lines of a text, with line ends reduced to a bare newline. Eight lines give
// from = 2, so the third to the eighth remain. Null and empty text give an empty string, not null,
// and the caller frees the result with Q_free.
char *QD_epe_trim_lines(const char *text) {
    std::string t = text != nullptr ? text : "";
    // Only the carriage return is erased. The search starts from the front again each time, so
    // "\r\r\n" first becomes "\r\n" and then "\n".
    for (size_t p; (p = t.find("\r\n")) != std::string::npos;) {
        t.erase(p, 1);
    }
    if (t.empty()) {
        return Q_strdup_printf("%s", "");
    }
    std::vector<std::string> lines = qd::split(t, '\n');
    size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
    std::string out;
    for (size_t i = from; i < lines.size(); ++i) {
        out += (i == from ? "" : "\n") + lines[i];
    }
    return Q_strdup_printf("%s", out.c_str());
}

const char *QD_epe_files_dir(const QD_epe_data_t *d) {
    // A custom application has its own directory whatever the model is. Without one, only the
    // LUXE6000 differs, and a missing record gets the same directory as the remaining models.
    if (d != nullptr && d->custom_app) {
        return "pinpad/files/";
    }
    return d != nullptr && d->model == EPE_MODEL_LUXE6000 ? "Stock62/files/" : "Stock/files/";
}

// ---- slots that finish at once ----

uint32_t QD_dev_epe_caps(QD_t *h) {
    // The two masks differ in one bit, 0x100000. Until the model is known to be one of these two,
    // the handle reports no capabilities at all.
    QD_epe_data_t *d = QD_epe_data(h);
    if (d == nullptr) {
        return 0;
    }
    switch (d->model) {
    case EPE_MODEL_LUXE6000:
        return 0x1FFF387u;
    case EPE_MODEL_LUXE8000:
        return 0x1EFF387u; // no printer
    default:
        return 0;
    }
}

QD_result_t QD_dev_epe_connected(QD_t *h, Q_event_t *loop) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The connection's loop may differ after a reconnect.
    QD_epe_reinit_timers(h, loop);
    return QD_RESULT_SUCCESS;
}

void QD_dev_epe_destroy(QD_t *h) {
    QD_epe_data_t *d = QD_epe_data(h);
    if (d == nullptr) {
        return;
    }
    Q_hash_dict_destroy(d->headers);
    // The timers carry the handle and their callbacks reach the record through it, so they must go
    // before the record does. The call also needs the record still attached, since it finds the
    // timers there. Clearing driver_data afterwards makes QD_epe_data answer null from then on.
    QD_epe_reinit_timers(h, nullptr);
    delete d;
    h->driver_data = nullptr;
}

QD_result_t QD_dev_epe_info(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_dict_destroy(h->result_dict);
    // The caller gets a copy, so changing or freeing the result leaves h->info intact. A handle
    // without info yields an empty dictionary, not a failure.
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
    // The answer is complete before the flow starts. Nothing is cleared here, unlike in the slots
    // that go through start.
    return install(h, EPE_FLOW_RESET);
}

QD_result_t QD_dev_epe_loas(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // A fixed table as comma-separated text, its first line naming the columns. Nothing is asked
    // of the terminal and no flow is installed.
    Q_hash_dict_insert(qd::result_dict(h), "loa",
                       "id,termtype,termcaps,addltermcaps,pinbypass\n"
                       "1C,22,E0F8C8,F000F0A001,yes\n"
                       "3C,22,E008C8,6000F0A001,yes\n"
                       "4C,22,E028C8,F000F0A001,yes\n");
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_epe_get_loadid(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Taken from the info already on the handle, without a request. A missing load id is reported
    // as an empty string and still counts as success.
    const char *id = h->info != nullptr ? Q_hash_dict_get(h->info, "loadid") : nullptr;
    Q_hash_dict_insert(qd::result_dict(h), "loadid", id != nullptr ? id : "");
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

// This does not go through start: it may run in the middle of a transaction and must not clear
// that transaction's state. It only changes the stored text and leaves the sending to
// QD_epe_pole_fired.
QD_result_t QD_dev_epe_update_pole(QD_t *h, const char *text) {
    QD_epe_data_t *d = QD_epe_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_multi_u64_insert_bool(epe::st(h), EPE_POLE_ACTIVE, true);
    if (text == nullptr || *text == '\0') {
        // Empty text wipes the pole. The message under EPE_TEXT goes too, because
        // QD_epe_pole_fired sends it along with the pole text.
        Q_hash_multi_u64_remove(epe::st(h), EPE_POLE_TEXT);
        Q_hash_multi_u64_remove(epe::st(h), EPE_TEXT);
        Q_hash_multi_u64_insert_bool(epe::st(h), EPE_POLE_ACTIVE, false);
    } else {
        const char *old = Q_hash_multi_u64_get_str_direct(epe::st(h), EPE_POLE_TEXT);
        // New text scrolls in below the old: five stored lines and two new ones make seven, and
        // the trimming drops the oldest.
        std::string joined = old != nullptr && *old != '\0' ? std::string(old) + "\n" + text : text;
        char *trimmed = QD_epe_trim_lines(joined.c_str());
        Q_hash_multi_u64_insert_str(epe::st(h), EPE_POLE_TEXT, trimmed);
        Q_free(trimmed);
    }
    // A delay of 0 hands the send to the timer's callback instead of doing it inside the caller's
    // call. Before a loop is connected there is no timer, and the text just stays stored.
    if (d->pole_timer != nullptr) {
        Q_event_timer_start(d->pole_timer, 0);
    }
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_epe_setup_io(QD_t *h, Q_io_t *io) {
    QD_epe_data_t *d = QD_epe_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The headers are rebuilt for each connection, since Host depends on the location.
    // QD_epe_send_raw reuses this dictionary for its requests and only replaces Content-Type.
    Q_hash_dict_destroy(d->headers);
    d->headers = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(d->headers, "Connection", "Keep-Alive");
    Q_hash_dict_insert(d->headers, "Accept-Encoding", "identity");
    std::string host;
    uint16_t port = 0;
    // A location that does not parse as an address still yields a Host header: the empty host
    // becomes localhost and port 0 becomes 80, giving "localhost:80".
    if (!qd::parse_ip(h->location, host, port)) {
        host.clear();
        port = 0;
    }
    Q_hash_dict_insert_fmt(d->headers, "Host", "%s:%u", host.empty() ? "localhost" : host.c_str(),
                           port == 0 ? 80u : static_cast<unsigned>(port));
    if ((h->conn == QD_CONN_IP || h->conn == QD_CONN_TLS) && io != nullptr &&
        !QD_add_persistent_io_layer(io, h)) {
        return QD_RESULT_GENERICFAIL;
    }
    // The type offers no BLE connection today (QD_open refuses the kind),
    // but a BLE link would carry the requests in this layer.
    if ((h->conn == QD_CONN_BLE || h->conn == QD_CONN_BLESRV) && io != nullptr &&
        QD_epe_add_ble_layer(io) == nullptr) {
        return QD_RESULT_GENERICFAIL;
    }
    return QD_RESULT_SUCCESS;
}

QD_result_t QD_dev_epe_setup_io_ipclient(QD_t *h, Q_io_t *io) {
    if (h == nullptr || io == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // A terminal that connects in gets the mux layer instead of the persistent one.
    // QD_epe_forget_reply looks for the persistent layer to tell the two kinds of link apart.
    return QD_dev_epe_setup_io_mux(io) != nullptr ? QD_RESULT_SUCCESS : QD_RESULT_GENERICFAIL;
}

void QD_dev_epe_op_done(QD_t *h, int) {
    // The finished operation's keys from 14 on go, while the lower ones stay for the calls that
    // follow, such as the completion of a payment.
    QD_epe_clear_state(h, false);
}

// ---- slots that start a flow ----

QD_result_t QD_dev_epe_open(QD_t *h) {
    return start(h, false, CLEAR_ALL, EPE_FLOW_OPEN, nothing);
}

QD_result_t QD_dev_epe_open_ipclient(QD_t *h) {
    return start(h, false, CLEAR_ALL, EPE_FLOW_OPEN_IPCLIENT, nothing);
}

QD_result_t QD_dev_epe_open_reboot(QD_t *h) {
    QD_epe_data_t *d = QD_epe_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // A reply to a request sent before the reboot is no longer expected; with the mark still set,
    // the first send of the flow would wait for it. The rest of the state is kept.
    d->response_awaited = false;
    return install(h, EPE_FLOW_OPEN_REBOOT);
}

QD_result_t QD_dev_epe_heartbeat(QD_t *h) {
    return start(h, false, CLEAR_ALL, EPE_FLOW_HEARTBEAT, nothing);
}

QD_result_t QD_dev_epe_close(QD_t *h) {
    // Closing runs the same flow as QD_dev_epe_reset_state.
    return start(h, false, CLEAR_PARTIAL, EPE_FLOW_RESET, nothing);
}

QD_result_t QD_dev_epe_reset_state(QD_t *h) {
    return start(h, false, CLEAR_PARTIAL, EPE_FLOW_RESET, nothing);
}

QD_result_t QD_dev_epe_reboot(QD_t *h) {
    return start(h, false, CLEAR_ALL, EPE_FLOW_REBOOT, nothing);
}

QD_result_t QD_dev_epe_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                     uint32_t interfaces, int64_t timeout_ms) {
    return start(h, false, CLEAR_ALL, EPE_FLOW_PAYMENT_START, [&] {
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_AMOUNT, amount);
        Q_hash_multi_u64_insert_bool(epe::st(h), EPE_QUICK_REMOVE, quick_remove);
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_INTERFACES, interfaces);
        // A negative timeout leaves the key out, which the flow can tell from a stored 0.
        // QD_dev_epe_payment_begin and QD_dev_epe_nonfinancial_swipe pass -1 for this.
        if (timeout_ms >= 0) {
            Q_hash_multi_u64_insert_uint(epe::st(h), EPE_TIMEOUT_MS, static_cast<uint64_t>(timeout_ms));
        }
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces) {
    return QD_dev_epe_payment_start(h, trantype, amount, false, interfaces, -1);
}

QD_result_t QD_dev_epe_nonfinancial_swipe(QD_t *h) {
    return QD_dev_epe_payment_start(h, QD_TRANTYPE_NONFINANCIAL, 0, false, QD_INTERFACE_MSR, -1);
}

QD_result_t QD_dev_epe_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify) {
    // Manual entry shares the payment flow. The verify key is stored even when it is 0, and the
    // slots that start from a card do not store it.
    return start(h, false, CLEAR_ALL, EPE_FLOW_PAYMENT_START, [&] {
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_AMOUNT, amount);
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_KEYED_VERIFY, verify);
        // Bit 4 asks for the ZIP code: verify 5 contains it and sets input kind 3, verify 3 does
        // not.
        if ((verify & 4u) != 0) {
            Q_hash_multi_u64_insert_uint(epe::st(h), EPE_INPUT_KIND, 3); // ZIP code entry
        }
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_payment_complete(QD_t *h, const char *icc, bool offline) {
    if (h == nullptr || QD_epe_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The reverse of the usual refusal, as only a running transaction can be completed. The test
    // must come before start, whose clearing would otherwise already have run.
    if (!in_transaction(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    // Partial, so that the payment's keys below 14 are still there for its completion.
    return start(h, false, CLEAR_PARTIAL, EPE_FLOW_PAYMENT_COMPLETE, [&] {
        Q_hash_multi_u64_insert_str(epe::st(h), EPE_ICC, icc != nullptr ? icc : "");
        Q_hash_multi_u64_insert_bool(epe::st(h), EPE_OFFLINE, offline);
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_pin(QD_t *h, const char *, int pin_type) {
    if (h == nullptr || QD_epe_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Tested here rather than in start so that a running transaction is reported before an
    // unsupported PIN type. Both refusals leave the state untouched.
    if (in_transaction(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    if (pin_type != 1) { // DUKPT only
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    return start(h, false, CLEAR_ALL, EPE_FLOW_PIN, nothing);
}

QD_result_t QD_dev_epe_signature(QD_t *h) {
    return start(h, false, CLEAR_ALL, EPE_FLOW_SIGNATURE, nothing);
}

QD_result_t QD_dev_epe_input(QD_t *h, int input_type) {
    return start(h, true, CLEAR_ALL, EPE_FLOW_INPUT, [&] {
        // phone, invoice, ZIP, amount, cash-back amount
        static const uint64_t kinds[] = {1, 2, 3, 7, 6};
        // The range must hold before the table is indexed. Type 4 reads kinds[3] and stores 7, so
        // the numbers of the caller and of the flow are not interchangeable.
        if (input_type < 1 || input_type > 5) {
            QD_dev_log(h, QD_LOG_PARAMS, "Invalid input type");
            return QD_RESULT_INVALIDUSE;
        }
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_INPUT_KIND, kinds[input_type - 1]);
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_cardclass(QD_t *h, uint32_t classes) {
    return start(h, true, CLEAR_ALL, EPE_FLOW_CARD_CLASS, [&] {
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_CARD_CLASSES, classes);
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount,
                                     const Q_list_u64_t *amounts, bool allow_other) {
    return start(h, true, CLEAR_ALL, EPE_FLOW_SELECT_AMOUNT, [&] {
        // An empty list is acceptable as long as the user may enter another amount; with neither
        // there would be nothing to choose.
        if ((amounts == nullptr || Q_list_u64_count(amounts) == 0) && !allow_other) {
            QD_dev_log(h, QD_LOG_PARAMS, "Merchant does not support amount entry");
            return QD_RESULT_INVALIDUSE;
        }
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_AMOUNT, amount);
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_SELECT_TYPE, static_cast<uint64_t>(list_type));
        Q_hash_multi_u64_insert_bool(epe::st(h), EPE_ALLOW_OTHER, allow_other);
        // The flow runs after this call has returned, so it works on a copy that the state owns.
        // Without a list an empty one is stored, and the key is present either way.
        Q_list_u64_t *copy = amounts != nullptr ? Q_list_u64_duplicate(amounts) : Q_list_u64_create();
        Q_hash_multi_u64_insert_ptr(epe::st(h), EPE_AMOUNT_LIST, copy, epe::list_u64_free);
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_select_list(QD_t *h, const char *title, const Q_list_str_t *items) {
    return start(h, true, CLEAR_ALL, EPE_FLOW_SELECT_LIST, [&] {
        Q_hash_multi_u64_insert_str(epe::st(h), EPE_LIST_TITLE, title != nullptr ? title : "");
        // Copied for the same reason as the amounts in QD_dev_epe_select_amount: the caller's list
        // need not outlive the call.
        Q_list_str_t *copy = items != nullptr ? Q_list_str_duplicate(items) : Q_list_str_create(0);
        Q_hash_multi_u64_insert_ptr(epe::st(h), EPE_LIST_ITEMS, copy, epe::list_str_free);
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_confirm(QD_t *h, const char *text, const char *, int trantype, uint64_t amount) {
    // Checked before start so that a bad call clears nothing, and so that the part below can store
    // the text without a test. A null handle is left for start to refuse.
    if (h != nullptr && (text == nullptr || *text == '\0')) {
        return QD_RESULT_INVALIDUSE;
    }
    return start(h, true, CLEAR_ALL, EPE_FLOW_CONFIRM, [&] {
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_TRANTYPE, static_cast<uint64_t>(trantype));
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_AMOUNT, amount);
        Q_hash_multi_u64_insert_str(epe::st(h), EPE_TEXT, text);
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_display_string(QD_t *h, const char *text) {
    return start(h, true, CLEAR_PARTIAL, EPE_FLOW_DISPLAY, [&] {
        // The trimmed text is a separate allocation even for null input, so it can be stored and
        // freed without a test.
        char *trimmed = QD_epe_trim_lines(text);
        Q_hash_multi_u64_insert_str(epe::st(h), EPE_TEXT, trimmed);
        Q_free(trimmed);
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_upload_file(QD_t *h, const uint8_t *data, size_t len, const char *name) {
    if (h != nullptr && (name == nullptr || *name == '\0' || (len > 0 && data == nullptr))) {
        return QD_RESULT_INVALIDUSE;
    }
    if (h == nullptr || QD_epe_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (in_transaction(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    // The steps of start are written out here because the flow is known only after the archive has
    // been read.
    QD_epe_clear_state(h, false);
    if (QD_epe_ends_with_nocase(name, ".tar")) {
        Q_tar_t *tar = Q_tar_create();
        int r = Q_tar_load_all_records(tar, data, len);
        // Q_TAR_END is the good outcome: reading ran through to the end of the archive. Whatever
        // else comes back refuses the upload.
        if (r != Q_TAR_END) {
            // A package the reader cannot take apart must not be reported
            // installed.
            QD_dev_log(h, QD_LOG_DEBUG, "error reading tar file: %d", r);
            Q_tar_destroy(tar);
            QD_epe_log_error(h, QD_RESULT_PARAMNOTSUPPORTED, "can't load package, error reading tar file: %d",
                             r);
            return QD_RESULT_PARAMNOTSUPPORTED;
        }
        // Chosen while the archive still belongs to this function; below, it passes to the state
        // together with tar_free.
        int flow = tar_flow(tar);
        if (flow == EPE_FLOW_WHITELIST) {
            QD_dev_log(h, QD_LOG_DEBUG, "Uploading white list");
        } else {
            QD_dev_log(h, QD_LOG_DEBUG, "Uploading package %s", name);
        }
        Q_hash_multi_u64_insert_str(epe::st(h), EPE_FILE_PATH, name);
        Q_hash_multi_u64_insert_ptr(epe::st(h), EPE_TAR, tar, tar_free);
        return install(h, flow);
    }
    std::string path;
    // These two names go to a fixed directory whatever the model, spelled as here even when the
    // caller used other letter case. Another file, say logo.png on a LUXE6000 without a custom
    // application, becomes "Stock62/files/logo.png".
    if (strcasecmp(name, "WhiteList.xml") == 0) {
        path = "pinpad/files/WhiteList.xml";
    } else if (strcasecmp(name, "WhiteList.xml.sig") == 0) {
        path = "pinpad/files/WhiteList.xml.sig";
    } else {
        path = std::string(QD_epe_files_dir(QD_epe_data(h))) + name;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Uploading file %s", path.c_str());
    Q_hash_multi_u64_insert_str(epe::st(h), EPE_FILE_PATH, path.c_str());
    // An empty file may come with a null pointer; the empty literal stands in for it, with length
    // 0.
    Q_hash_multi_u64_insert_bytes(epe::st(h), EPE_FILE_DATA,
                                  data != nullptr ? data : reinterpret_cast<const uint8_t *>(""), len);
    Q_hash_multi_u64_insert_uint(epe::st(h), EPE_FILE_LEN, len);
    return install(h, EPE_FLOW_FILE_UPLOAD);
}

QD_result_t QD_dev_epe_print(QD_t *h, const uint8_t *data, size_t len) {
    if (h == nullptr || QD_epe_data(h) == nullptr || (len > 0 && data == nullptr)) {
        return QD_RESULT_INVALIDUSE;
    }
    if (in_transaction(h)) {
        return QD_RESULT_CANNOTRUN;
    }
    // The text runs to its first NUL.
    std::string text(reinterpret_cast<const char *>(data),
                     data != nullptr ? strnlen(reinterpret_cast<const char *>(data), len) : 0);
    if (text.empty()) {
        QD_dev_log(h, QD_LOG_PARAMS, "No text to print");
        return QD_RESULT_CANNOTRUN;
    }
    return start(h, false, CLEAR_ALL, EPE_FLOW_PRINT, [&] {
        Q_hash_multi_u64_insert_str(epe::st(h), EPE_PRINT_TEXT, text.c_str());
        Q_hash_multi_u64_insert_uint(epe::st(h), EPE_PRINT_LEN, text.size());
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_set_datetime(QD_t *h, int64_t seconds) {
    return start(h, true, CLEAR_ALL, EPE_FLOW_DATETIME, [&] {
        // Stored as a signed number, unlike most of the arguments, because seconds is signed.
        Q_hash_multi_u64_insert_int(epe::st(h), EPE_DATETIME, seconds);
        return QD_RESULT_SUCCESS;
    });
}

QD_result_t QD_dev_epe_load(QD_t *h, bool) {
    // The flag is not used: both values start the same flow.
    return start(h, false, CLEAR_PARTIAL, EPE_FLOW_LOAD, nothing);
}

QD_result_t QD_dev_epe_get_credentials(QD_t *h) {
    return start(h, true, CLEAR_ALL, EPE_FLOW_CREDENTIALS, nothing);
}

} // extern "C"
