// What the TCPX flows share: the per-operation state, the device
// information, the operation timer, and one request and its generic reply.
#include "tcpx/tcpx_int.h"

namespace tcpxf {

QD_t *H(void *d) {
    return static_cast<QD_t *>(d);
}

QD_tcpx_data_t *D(QD_t *h) {
    return QD_tcpx_data(h);
}

Q_hash_multi_u64_t *st(QD_t *h) {
    return h->driver_state;
}

bool key_bool(QD_t *h, uint64_t key) {
    bool v = false;
    return Q_hash_multi_u64_get_bool(st(h), key, &v) && v;
}

uint64_t key_uint(QD_t *h, uint64_t key) {
    uint64_t v = 0;
    Q_hash_multi_u64_get_uint(st(h), key, &v);
    return v;
}

std::string key_str(QD_t *h, uint64_t key) {
    const char *v = Q_hash_multi_u64_get_str_direct(st(h), key);
    return v != nullptr ? v : "";
}

void start_timer(QD_t *h, uint64_t ms) {
    if (h->op_timer != nullptr) {
        Q_event_timer_start(h->op_timer, ms);
    }
}

void stop_timer(QD_t *h) {
    if (h->op_timer != nullptr) {
        Q_event_timer_stop(h->op_timer);
    }
}

std::string info_get(QD_t *h, const char *key) {
    const char *v = h->info != nullptr ? Q_hash_dict_get(h->info, key) : nullptr;
    return v != nullptr ? v : "";
}

void info_set(QD_t *h, const char *key, const std::string &value) {
    if (h->info == nullptr) {
        h->info = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert(h->info, key, value.c_str());
}

void result_set(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(qd::result_dict(h), key, value.c_str());
}

void request(QD_t *h, const char *id, const std::string &payload, uint64_t ms) {
    QD_tcpx_add_message(h, id, payload.data(), payload.size());
    start_timer(h, ms);
}

int reply(QD_t *h, const char *opname, std::string &id, char &status, std::string &rest) {
    char *got = nullptr;
    uint8_t s = 0;
    int ok = 1;
    Q_parser_t *p = QD_tcpx_get_basic_message(h, &got, &s, &ok, opname);
    if (p == nullptr) {
        return ok == 0 ? Q_SM_ERROR : Q_SM_WAIT;
    }
    stop_timer(h);
    id = got != nullptr ? got : "";
    std::free(got);
    status = static_cast<char>(s);
    rest.assign(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
    Q_parser_destroy(p);
    return Q_SM_NEXT;
}

void card_request(QD_t *h, uint8_t function, uint8_t subfunction, uint64_t ms) {
    QD_tcpx_add_card_message(h, function, subfunction, nullptr, 0);
    start_timer(h, ms);
}

int card_reply(QD_t *h, uint8_t function, const char *opname, const char *failed) {
    uint8_t fn = 0, status = 0;
    int ok = 1;
    Q_parser_t *p = QD_tcpx_get_card_message(h, &fn, &status, &ok, opname);
    if (p == nullptr && ok == 1) {
        return Q_SM_WAIT;
    }
    Q_parser_destroy(p);
    stop_timer(h);
    if (ok == 0) {
        return Q_SM_ERROR;
    }
    if (fn != function || status != 0) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "%s", failed);
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

Q_state_machine_t *machine(const char *name) {
    return Q_state_machine_create(0, name, FLAGS);
}

void add(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_cb cb,
         const Q_state_machine_t *cleanup) {
    Q_state_machine_insert_state(m, id, descr, cb, cleanup);
}

void add_sub(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_t *sub,
             Q_state_machine_pre_cb pre, Q_state_machine_post_cb post, const Q_state_machine_t *cleanup) {
    Q_state_machine_insert_sub_state_machine(m, id, descr, sub, pre, post, cleanup);
    Q_state_machine_destroy(sub);
}

} // namespace tcpxf
