// Defaults of intake's links to the rest of the service (see comm_seam.h).
#include "comm/comm_seam.h"

#include <corlane/clock.h>
#include <corlane/text.h>
#include <corlane/tls.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char *const errcode_words[] = {
    "FAILURE",
    "SUCCESS",
    "MISSING_PARAM",
    "INVALID_PARAM",
    "PENDING_TRAN",
    "UID_NOT_FOUND",
    "NONFINANCIAL",
    "INVALID_USE",
    "INTERNAL_ERROR",
    "PERMISSION_ERROR",
    "QUORVAN_ERROR",
    "QUORVAN_AUTH_ERROR",
    "QUORVAN_PROC_ERROR",
    "QUORVAN_DATA_MISMATCH",
    "QUORVAN_CONNFAIL",
    "QUORVAN_TIMEOUT",
    "DEVICE_INUSE",
    "DEVICE_ERROR",
    "BAD_READ",
    "MAC_FAILURE",
    "CARD_OR_APP_BLOCKED",
    "EMV_CARD_DENY",
    "EMV_CARD_REMOVED",
    "CARD_NOT_SUPPORTED",
    "DEVICE_NOT_LOADED",
    "FALLBACK_NOTALLOWED",
    "CANCELED",
    "TIMEOUT",
    "TRY_AGAIN",
    "NO_PAPER",
    "ACTION_NOT_SUPPORTED",
    nullptr,
    "FAILURE",
    "DBFAILURE",
    "INI_CANNOT_FIND",
    "INI_CANNOT_READ",
    "INI_CANNOT_WRITE",
    "INI_CANNOT_PARSE",
    "INI_INVALID_PARAM",
};

std::map<std::string, std::string> &settings_map() {
    static std::map<std::string, std::string> m;
    return m;
}

int default_ssl_protocols(char *err, size_t errlen) {
    std::string value = comm_setting("ordanel/ssl_protocols");
    std::string text = value.empty() ? "tlsv1.2 tlsv1.3" : value;
    static const struct {
        const char *word;
        int bit;
    } words[] = {{"tlsv1", 1}, {"tlsv1.0", 1}, {"tlsv1.1", 2}, {"tlsv1.2", 4}, {"tlsv1.3", 8}};
    int set = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of(" \t,|", i);
        if (j == std::string::npos) {
            j = text.size();
        }
        std::string w = text.substr(i, j - i);
        i = j + 1;
        if (w.empty()) {
            continue;
        }
        int bit = 0;
        for (const auto &row : words) {
            if (Q_str_caseeq(row.word, w.c_str())) {
                bit = row.bit;
            }
        }
        if (bit == 0) {
            set = 0;
            break;
        }
        set |= bit;
    }
    if (set == 0) {
        snprintf(err, errlen, "Unknown TLS protocols configured: '%s'", text.c_str());
        return -1;
    }
    return set;
}

std::vector<uint16_t> default_ports() {
    std::vector<uint16_t> out;
    std::string list = comm_setting("ordanel/port");
    size_t i = 0;
    while (i <= list.size() && !list.empty()) {
        size_t j = list.find(',', i);
        if (j == std::string::npos) {
            j = list.size();
        }
        int64_t v = 0;
        if (Q_str_to_int64(list.substr(i, j - i).c_str(), &v) && v >= 1 && v <= 65535) {
            out.push_back(static_cast<uint16_t>(v));
        }
        i = j + 1;
    }
    return out;
}

std::string default_gen_addr(Q_io_t *io) {
    Q_proxy_info_t info;
    bool proxied = Q_io_proxy_info(io, &info) && info.relayed;
    const char *addr = proxied ? info.src_addr : Q_io_peer_addr(io);
    int port = proxied ? info.src_port : Q_io_peer_port(io);
    bool v6 = proxied ? info.family == 6 : Q_io_peer_family(io) == 6;
    std::string out = v6 ? "[" + std::string(addr ? addr : "") + "]" : std::string(addr ? addr : "");
    out += ":" + std::to_string(port);
    if (proxied) {
        out += " (PROXIED)";
    }
    return out;
}

/* ---- the stand-in transaction ---------------------------------------------- */

struct stub_txn {
    std::mutex mu;
    Q_event_t *el = nullptr;
    Q_hash_dict_t *request = nullptr;
    Q_hash_dict_t *result = nullptr;
    comm_state_t *state = nullptr;
    int result_code = COMM_ERR_FAILURE;
    uint64_t id = 0;
    uint64_t action = 0;
    Q_event_cb runner = nullptr;
    Q_event_timer_t *timer = nullptr;
    std::string cancel_reason;
};

std::atomic<uint64_t> stub_ids{0};

stub_txn *S(o_txn_t *t) {
    return reinterpret_cast<stub_txn *>(t);
}
o_txn_t *T(stub_txn *t) {
    return reinterpret_cast<o_txn_t *>(t);
}

o_txn_t *stub_create(Q_event_t *el, const Q_hash_dict_t *request, comm_state_t *state) {
    auto *t = new stub_txn;
    t->el = el;
    t->request = Q_hash_dict_duplicate(request);
    t->state = state;
    t->id = ++stub_ids;
    const char *action = Q_hash_dict_get(request, "o_action");
    if (Q_str_caseeq(action, "status")) {
        t->action = COMM_ACTION_STATUS;
    } else if (Q_str_caseeq(action, "ping")) {
        t->action = COMM_ACTION_PING;
    }
    return T(t);
}

void stub_destroy(o_txn_t *txn) {
    stub_txn *t = S(txn);
    if (t == nullptr) {
        return;
    }
    Q_event_timer_remove(t->timer);
    Q_hash_dict_destroy(t->request);
    Q_hash_dict_destroy(t->result);
    comm_state_destroy(t->state);
    delete t;
}

comm_txn_ops_t stub_ops() {
    comm_txn_ops_t o{};
    o.create = stub_create;
    o.destroy = stub_destroy;
    o.state = [](o_txn_t *t) { return S(t)->state; };
    o.set_state = [](o_txn_t *t, comm_state_t *s) { S(t)->state = s; };
    o.lock = [](o_txn_t *t) { S(t)->mu.lock(); };
    o.unlock = [](o_txn_t *t) { S(t)->mu.unlock(); };
    o.id = [](o_txn_t *t) { return S(t)->id; };
    o.action = [](o_txn_t *t) { return S(t)->action; };
    o.request_value = [](o_txn_t *t, const char *k) { return Q_hash_dict_get(S(t)->request, k); };
    o.result_code = [](o_txn_t *t) { return S(t)->result_code; };
    o.result = [](o_txn_t *t, bool create) {
        if (S(t)->result == nullptr && create) {
            S(t)->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        }
        return S(t)->result;
    };
    o.result_csv = [](o_txn_t *) -> const char * { return nullptr; };
    o.set_result = [](o_txn_t *t, int code, const char *verbiage) {
        S(t)->result_code = code;
        if (S(t)->result == nullptr) {
            S(t)->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        }
        if (verbiage != nullptr && *verbiage != '\0') {
            Q_hash_dict_insert(S(t)->result, "verbiage", verbiage);
        }
    };
    o.flow_flags = [](o_txn_t *) { return 0u; };
    o.add_receipts = [](o_txn_t *) {};
    o.internal_standalone = [](o_txn_t *) { return false; };
    o.set_inprocess = [](o_txn_t *) {};
    o.device_id = [](o_txn_t *) -> const char * { return nullptr; };
    o.finishing = [](o_txn_t *) { return false; };
    o.cancel = [](o_txn_t *t, const char *reason) {
        if (S(t)->cancel_reason.empty()) {
            S(t)->cancel_reason = reason ? reason : "";
        }
    };
    o.set_machine = [](o_txn_t *, Q_state_machine_t *sm) { Q_state_machine_destroy(sm); };
    o.set_runner = [](o_txn_t *t, Q_event_cb cb) { S(t)->runner = cb; };
    o.enable_trace = [](o_txn_t *) {};
    o.queue_runner = [](o_txn_t *txn) {
        stub_txn *t = S(txn);
        if (t->runner == nullptr) {
            return;
        }
        if (t->timer == nullptr) {
            t->timer = Q_event_timer_add(t->el, t->runner, txn);
            Q_event_timer_set_firecount(t->timer, 1);
        } else {
            Q_event_timer_edit_cb(t->timer, t->runner, txn);
        }
        Q_event_timer_start(t->timer, 0);
    };
    return o;
}

void set_defaults(comm_env_t &e) {
    e = comm_env_t{};
    e.setting = [](const char *name) -> std::optional<std::string> {
        auto &m = settings_map();
        auto it = m.find(name);
        if (it == m.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    e.ports = default_ports;
    e.config_dir = [] { return std::string("."); };
    e.ssl_protocols = default_ssl_protocols;
    e.start_time = [] {
        static int64_t start = Q_time();
        return start;
    };
    e.log = [](uint32_t, uint64_t, int, const std::string &) {};
    e.log_kvs = [](uint32_t, uint64_t, int, const Q_hash_dict_t *, int) {};
    e.io_trace = nullptr;
    e.gen_addr = default_gen_addr;
    e.bl_is_blacklisted = [](Q_io_t *, int) { return false; };
    e.bl_record_event = [](Q_io_t *, int, int, uint64_t, bool) { return false; };
    e.bl_record_event_device = [](const std::string &, const char *) {};
    e.is_health_check_addr = [](const char *) { return false; };
    e.add_conn_fail = [](const char *, uint16_t, const char *, int) {};
    e.start_standin_timer = [](Q_event_t *) {};
    e.txn_reap = [] {};
    e.bl_reap = [] {};
    e.db_cleanup = [] {};
    e.db_stall_check = [] {};
    e.stats_total_trans = [] { return uint64_t{0}; };
    e.stats_total_financial_trans = [] { return uint64_t{0}; };
    e.rest_init = [] {};
    e.rest_deinit = [] {};
    e.rest_is_rest = [](const Q_http_msg_t *) { return false; };
    e.rest_parse = [](const Q_http_msg_t *, Q_hash_dict_t *, comm_state_t *, char *err, size_t errlen) {
        snprintf(err, errlen, "%s", "Could not parse request data");
        return COMM_PARSE_ERROR;
    };
    e.rest_write = [](const comm_state_t *, const Q_hash_dict_t *, const char *, Q_buf_t *) { return false; };
    e.errcode_word = [](int code) -> const char * {
        if (code < 0 || code >= static_cast<int>(sizeof errcode_words / sizeof errcode_words[0])) {
            return nullptr;
        }
        return errcode_words[code];
    };
    e.flowflags_word = [](unsigned flags) -> const char * {
        switch (flags & 3u) {
        case 1:
            return "SIGCAPTURED";
        case 2:
            return "REVERSED";
        case 3:
            return "SIGCAPTURED|REVERSED";
        default:
            return nullptr;
        }
    };
    e.txn = stub_ops();
}

comm_env_t &env_storage() {
    static comm_env_t e = [] {
        comm_env_t x;
        set_defaults(x);
        return x;
    }();
    return e;
}

} // namespace

comm_env_t &comm_env() {
    return env_storage();
}

void comm_env_reset() {
    set_defaults(env_storage());
    settings_map().clear();
}

std::map<std::string, std::string> &comm_env_settings() {
    return settings_map();
}

void comm_log(uint32_t tag, uint64_t id, int id_type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) {
        vsnprintf(line.data(), line.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    comm_env().log(tag, id, id_type, line);
}

std::string comm_setting(const char *name) {
    return comm_env().setting(name).value_or("");
}

bool comm_setting_present(const char *name) {
    return comm_env().setting(name).has_value();
}

const char *comm_stub_txn_cancel_reason(o_txn_t *txn) {
    return S(txn)->cancel_reason.c_str();
}
