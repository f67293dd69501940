// The PAX driver's flows: the wrapper every slot flow runs in (its clean-up
// stops a terminal command that a cancel left running), the open flow that
// identifies the terminal, the reset, clear-screen and cancel flows, and
// the pole display.
#include "pax/pax_int.h"

#include "messaging.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

namespace {

using qd::kit::add;
using qd::kit::add_cleanup;
using qd::kit::add_sub;

// The states of the wrapper "Pax" that runs a slot's flow.
#define PAX_FLOW_STATES(S)                                                                                   \
    S(START, 1)                                                                                              \
    S(RUN, 2)
Q_SM_STATES(pax_flow, PAX_FLOW_STATES)
#undef PAX_FLOW_STATES

// The states of the wrapper's cancel clean-up.
#define PAX_CLEANUP_STATES(S)                                                                                \
    S(SEND, 1)                                                                                               \
    S(WAIT, 2)
Q_SM_STATES(pax_cleanup, PAX_CLEANUP_STATES)
#undef PAX_CLEANUP_STATES

// The state of the cancel machine.
#define PAX_CANCEL_STATES(S) S(SEND, 1)
Q_SM_STATES(pax_cancel, PAX_CANCEL_STATES)
#undef PAX_CANCEL_STATES

// The states of the reset machine; the clear-screen machine has its last two.
#define PAX_RESET_FLOW_STATES(S)                                                                             \
    S(CLEAR_PENDING, 1)                                                                                      \
    S(CANCEL, 2)                                                                                             \
    S(SEND, 3)                                                                                               \
    S(PROCESS, 4)
Q_SM_STATES(pax_reset_flow, PAX_RESET_FLOW_STATES)
#undef PAX_RESET_FLOW_STATES

// The states of the open machine.
#define PAX_OPEN_STATES(S)                                                                                   \
    S(RESET, 1)                                                                                              \
    S(SEND, 2)                                                                                               \
    S(PROCESS, 3)
Q_SM_STATES(pax_open, PAX_OPEN_STATES)
#undef PAX_OPEN_STATES

// The states of a request flow (paxd::request_flow).
#define PAX_REQUEST_STATES(S)                                                                                \
    S(SEND, 1)                                                                                               \
    S(PROCESS, 2)
Q_SM_STATES(pax_request, PAX_REQUEST_STATES)
#undef PAX_REQUEST_STATES

// A flag of the operation state: set when it holds true or any number but
// zero.
bool flag_set(QD_t *h, uint64_t key) {
    bool b = false;
    uint64_t u = 0;
    return (Q_hash_multi_u64_get_bool(paxd::st(h), key, &b) && b) ||
           (Q_hash_multi_u64_get_uint(paxd::st(h), key, &u) && u != 0);
}

void stop_timer(QD_t *h) {
    Q_event_timer_stop(h->op_timer);
}

bool layer_waiting(QD_t *h) {
    std::lock_guard<std::mutex> lk(h->io_mutex);
    return h->io != nullptr && QD_pax_layer_waiting_for_response(h->io);
}

std::string info_get(QD_t *h, const char *key) {
    const char *v = h->info != nullptr ? Q_hash_dict_get(h->info, key) : nullptr;
    return v != nullptr ? v : "";
}

void info_set(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(h->info, key, value.c_str());
}

bool begins_nocase(const std::string &s, const char *prefix) {
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// ---- wrapper ----

int starting(void *, uint64_t *) {
    return Q_SM_NEXT;
}

// ---- clean-up on cancel ----

int cleanup_send(void *d, int reason, uint64_t *) {
    QD_t *h = paxd::dev(d);
    if (reason != Q_SM_REASON_CANCEL || flag_set(h, PAX_CANCEL_SENT)) {
        return Q_SM_DONE;
    }
    Q_hash_multi_u64_insert_bool(paxd::st(h), PAX_CANCEL_SENT, true);
    if (!layer_waiting(h)) {
        return Q_SM_DONE;
    }
    QD_dev_pax_send(h, "A14", nullptr, 0, PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

// Any one answer ends the wait (the cancelled command's); so does the op
// timer, whose expiry runs the machine again.
int cleanup_wait(void *d, int, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_message(h, nullptr, 0);
    if (p == nullptr && Q_event_timer_get_status(h->op_timer)) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    Q_parser_destroy(p);
    return Q_SM_DONE;
}

// ---- reset, clear screen, cancel ----

int clear_pending(void *d, uint64_t *) {
    QD_messaging_clear_pending_messages(paxd::dev(d));
    return Q_SM_NEXT;
}

int send_cancel(void *d, uint64_t *) {
    QD_dev_pax_add_message(paxd::dev(d), "A14", nullptr, 0);
    return Q_SM_NEXT;
}

int reset_send(void *d, uint64_t *) {
    QD_dev_pax_send(paxd::dev(d), "A16", nullptr, 0, PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int reset_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A17");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    Q_parser_destroy(p);
    return Q_SM_DONE;
}

void add_reset_tail(Q_state_machine_t *m) {
    add(m, pax_reset_flow::SEND, "Sending request", reset_send);
    add(m, pax_reset_flow::PROCESS, "Processing response", reset_process);
}

// ---- open ----

int open_send(void *d, uint64_t *) {
    QD_dev_pax_send(paxd::dev(d), "A00", nullptr, 0, PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int open_fail(QD_t *h, const char *why) {
    QD_dev_pax_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to open device: %s", why);
    return Q_SM_ERROR;
}

void merge_pairs(QD_t *h, const std::string &pairs) {
    for (const std::string &pair : qd::split(pairs, static_cast<char>(PAX_US))) {
        size_t eq = pair.find('=');
        if (pair.empty() || eq == std::string::npos || eq == 0) {
            continue;
        }
        std::string name = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (name == "APPNAME") {
            name = "device_app";
        } else if (name == "APPVERSION") {
            name = "device_appver";
        }
        info_set(h, name.c_str(), value);
    }
}

int open_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A01");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    std::string rest(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    std::vector<std::string> f = qd::split(rest, static_cast<char>(PAX_FS));
    f.resize(std::max<size_t>(f.size(), 9));
    const std::string &code = f[0], &message = f[1], &serial = f[2], &model = f[3], &osver = f[4];
    if (code != "000000") {
        return open_fail(h, message.c_str());
    }
    if (serial.empty()) {
        return open_fail(h, "Missing serial number");
    }
    std::string known = info_get(h, "serialnum");
    if (!known.empty() && known != serial) {
        Q_hash_dict_t *r = qd::result_dict(h);
        Q_hash_dict_insert(r, "serialnum_previous", known.c_str());
        Q_hash_dict_insert(r, "serialnum", serial.c_str());
        QD_dev_pax_set_result(h, QD_RESULT_DEVICE_SWAPPED, "Device swapped!");
        return Q_SM_ERROR;
    }
    info_set(h, "serialnum", serial);
    if (model.empty()) {
        return open_fail(h, "Missing device model");
    }
    info_set(h, "device_model", model);
    if (osver.empty()) {
        return open_fail(h, "Missing OS version");
    }
    info_set(h, "osver", osver);
    if (QD_pax_t *dd = QD_dev_pax_data(h)) {
        dd->display_lines = std::strtoull(f[6].c_str(), nullptr, 10);
        dd->display_width = std::strtoull(f[7].c_str(), nullptr, 10);
    }
    merge_pairs(h, f[8]);
    std::string app = info_get(h, "device_app");
    if (app.empty()) {
        app = "BroadPOS-P2PE";
        info_set(h, "device_app", app);
    }
    if (!begins_nocase(app, "BroadPOS-P2PE") && !begins_nocase(app, "BroadPOS P2PE")) {
        std::string why = "Unsupported application '" + app + "'";
        return open_fail(h, why.c_str());
    }
    std::string appver = info_get(h, "device_appver");
    info_set(h, "device_kernver", appver.empty() || begins_nocase(appver, "V1.") ? "v652_04" : "0");
    info_set(h, "device_manuf", "PAX");
    info_set(h, "line_len", "30");
    return Q_SM_DONE;
}

const char LOA_TABLE[] = "id,termtype,termcaps,addltermcaps,pinbypass\n"
                         "1C,22,E0F8C8,F000F0A001,yes\n"
                         "2C,22,E008C8,F000F0A001,no\n"
                         "3C,22,E0B8C8,F000F0A001,yes\n"
                         "4C,22,E0F0C8,F000F0A001,yes\n"
                         "5C,22,E020C8,F000F0A001,no\n"
                         "6C,22,E0B0C8,F000F0A001,yes\n"
                         "7C,22,E028C8,F000F0A001,no\n"
                         "8C,22,E0D8C8,F000F0A001,yes\n"
                         "9C,25,60D8C8,6000F05001,yes\n"
                         "10C,25,6040C8,6000F05001,no\n"
                         "11C,25,6098C8,6000F05001,yes\n"
                         "12C,25,6008C8,6000F05001,no\n";

} // namespace

namespace paxd {

Q_state_machine_t *request_flow(const char *name, Q_state_machine_cb send, Q_state_machine_cb process) {
    Q_state_machine_t *m = paxd::machine(name, pax_request::name);
    add(m, pax_request::SEND, "Sending request", send);
    add(m, pax_request::PROCESS, "Processing response", process);
    return m;
}

uint64_t get_uint(QD_t *h, uint64_t key) {
    uint64_t v = 0;
    Q_hash_multi_u64_get_uint(paxd::st(h), key, &v);
    return v;
}

bool get_bool(QD_t *h, uint64_t key) {
    bool b = false;
    return Q_hash_multi_u64_get_bool(paxd::st(h), key, &b) && b;
}

std::string fields(std::initializer_list<std::string> list) {
    std::string data;
    for (const std::string &f : list) {
        data += f;
        data += static_cast<char>(PAX_FS);
    }
    return data;
}

} // namespace paxd

extern "C" {

const char *QD_dev_pax_loa_table(void) {
    return LOA_TABLE;
}

Q_state_machine_t *QD_dev_pax_cleanup_cancel(void) {
    Q_state_machine_t *cm = paxd::machine("Cleanup", pax_cleanup::name);
    add_cleanup(cm, pax_cleanup::SEND, "Cleanup", cleanup_send);
    add_cleanup(cm, pax_cleanup::WAIT, "Cleanup", cleanup_wait);
    return cm;
}

Q_state_machine_t *QD_dev_pax_flow_sm(QD_pax_flow_builder builder) {
    Q_state_machine_t *flow = builder != nullptr ? builder() : nullptr;
    if (flow == nullptr) {
        return nullptr;
    }
    Q_state_machine_t *m = paxd::machine("Pax", pax_flow::name);
    Q_state_machine_t *cleanup = QD_dev_pax_cleanup_cancel();
    add(m, pax_flow::START, "Starting", starting, cleanup);
    Q_state_machine_destroy(cleanup);
    add_sub(m, pax_flow::RUN, "Running", flow);
    return m;
}

Q_state_machine_t *QD_dev_pax_flow_cancel(void) {
    Q_state_machine_t *m = paxd::machine("Cancel", pax_cancel::name);
    add(m, pax_cancel::SEND, "Sending request", send_cancel);
    return m;
}

Q_state_machine_t *QD_dev_pax_flow_reset(void) {
    Q_state_machine_t *m = paxd::machine("Reset", pax_reset_flow::name);
    add(m, pax_reset_flow::CLEAR_PENDING, "Clearing pending messages", clear_pending);
    add_sub(m, pax_reset_flow::CANCEL, "Issuing cancel", QD_dev_pax_flow_cancel());
    add_reset_tail(m);
    return m;
}

Q_state_machine_t *QD_dev_pax_flow_clear_screen(void) {
    Q_state_machine_t *m = paxd::machine("Clear Screen", pax_reset_flow::name);
    add_reset_tail(m);
    return m;
}

Q_state_machine_t *QD_dev_pax_flow_open(void) {
    Q_state_machine_t *m = paxd::machine("Device open", pax_open::name);
    add_sub(m, pax_open::RESET, "Issuing reset", QD_dev_pax_flow_reset());
    add(m, pax_open::SEND, "Getting device information", open_send);
    add(m, pax_open::PROCESS, "Processing device information", open_process);
    return m;
}

void QD_dev_pax_update_pole_cb(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    auto *h = static_cast<QD_t *>(arg);
    if (h == nullptr || h->freeing || h->driver_state == nullptr) {
        return;
    }
    const char *text = Q_hash_multi_u64_get_str_direct(paxd::st(h), PAX_TEXT);
    if (text == nullptr || *text == '\0') {
        return;
    }
    std::string data = text;
    data += "\x1c\x1c\x1cN\x1c\x1c\x1c\x1c\x1c\x1c";
    QD_dev_pax_add_message(h, "A10", data.data(), data.size());
    Q_hash_multi_u64_remove(paxd::st(h), PAX_TEXT);
}

} // extern "C"
