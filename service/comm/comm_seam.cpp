// Defaults of intake's links to the rest of the service (see comm_seam.h).
#include "comm/comm_seam.h"
#include "comm/rest.h"

#include "core/denylist.h"
#include "core/denylist_records.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/shared.h"
#include "core/startup.h"
#include "core/upload_timer.h"

#include <corlane/clock.h>
#include <corlane/text.h>
#include <corlane/tls.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Overrides that the default setting lookup consults before the settings file. Nothing locks the
// map, so change it only while no other thread reads a setting.
std::map<std::string, std::string> &settings_map() {
    static std::map<std::string, std::string> m;
    return m;
}

// Reads through comm_env() so an override counts here too. A setting that is absent reaches the
// parser as a null pointer, one that is present but empty as "".
int default_ssl_protocols(char *err, size_t errlen) {
    std::optional<std::string> v = comm_env().setting("ordanel/ssl_protocols");
    return o_ssl_protocols_from_str(O_SETTING_SSL_PROTOCOLS, v ? v->c_str() : nullptr, err, errlen);
}

// The ports the service reports win outright; the text of ordanel/port is parsed only when that
// list is empty. Entries that are not numbers from 1 to 65535 are skipped without an error:
// "8080,x,70000,9090" gives 8080 and 9090.
std::vector<uint16_t> default_ports() {
    std::vector<uint16_t> out;
    for (uint64_t p : o_service_ports()) {
        out.push_back(static_cast<uint16_t>(p));
    }
    if (!out.empty()) {
        return out;
    }
    std::string list = comm_setting("ordanel/port");
    size_t i = 0;
    // The last piece sets j to the list's size, so i becomes size + 1 and the loop ends. Allowing
    // i == size covers a trailing comma: "80," yields "80" and then an empty piece at index 3,
    // where substr is still valid.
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
    // Zeroed first, so the result is an empty string if the logger writes nothing into it.
    char buf[256] = {0};
    o_logging_gen_addr(io, buf, sizeof buf);
    return buf;
}

// Intake writes through the service logger, which start-up brings up before
// request intake.
void default_log(uint32_t tag, uint64_t id, int id_type, const std::string &line) {
    // Up to the first NUL, as a "%s" of the text would.
    o_logging_log_text(tag, id, id_type, line.c_str(), std::strlen(line.c_str()));
}

// arg is not an address to follow: the transaction's id travels in the pointer value itself and is
// turned back into a number here. Direction 'R' is logged as kind 1, 'W' as 2 and any other as 3.
void trace_tran(Q_io_t *io, char dir, Q_event_type_t, const uint8_t *data, size_t len, void *arg) {
    int kind = dir == 'R' ? 1 : dir == 'W' ? 2 : 3;
    o_logging_io_trace_tran(io, kind, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)), data, len);
}

/* ---- the stand-in transaction ---------------------------------------------- */

struct stub_txn {
    std::mutex mu;
    Q_event_t *el = nullptr;
    // The stub's own copy, so request_value's pointers do not depend on the caller's dictionary.
    Q_hash_dict_t *request = nullptr;
    Q_hash_dict_t *result = nullptr;
    comm_state_t *state = nullptr;
    // Starts as a failure, so a stub that never gets set_result does not report success.
    int result_code = O_ERR_FAILURE;
    uint64_t id = 0;
    uint64_t action = 0;
    Q_event_cb runner = nullptr;
    // Made by the first queue_runner and reused by later ones; stub_destroy removes it.
    Q_event_timer_t *timer = nullptr;
    std::string cancel_reason;
};

std::atomic<uint64_t> stub_ids{0};

// A stub only travels under the o_txn_t type and has none of that struct's layout. S must be given
// handles that came from stub_create, and code outside these operations must not read fields
// through one.
stub_txn *S(o_txn_t *t) {
    return reinterpret_cast<stub_txn *>(t);
}
o_txn_t *T(stub_txn *t) {
    return reinterpret_cast<o_txn_t *>(t);
}

// Copies the request but keeps the state pointer itself, which stub_destroy later destroys. Ids
// count up from 1. Only "status" and "ping" get an action bit; any other action leaves it 0.
o_txn_t *stub_create(Q_event_t *el, const Q_hash_dict_t *request, comm_state_t *state) {
    auto *t = new stub_txn;
    t->el = el;
    t->request = Q_hash_dict_duplicate(request);
    t->state = state;
    t->id = ++stub_ids;
    const char *action = Q_hash_dict_get(request, "o_action");
    if (Q_str_caseeq(action, "status")) {
        t->action = O_ACTION_STATUS;
    } else if (Q_str_caseeq(action, "ping")) {
        t->action = O_ACTION_PING;
    }
    return T(t);
}

void stub_destroy(o_txn_t *txn) {
    stub_txn *t = S(txn);
    if (t == nullptr) {
        return;
    }
    // The timer goes first because its callback argument is this transaction, which is freed
    // below.
    Q_event_timer_remove(t->timer);
    Q_hash_dict_destroy(t->request);
    Q_hash_dict_destroy(t->result);
    // Destroys whichever state is attached at this moment. set_state merely overwrites the
    // pointer, so a state it replaced is left to the caller.
    comm_state_destroy(t->state);
    delete t;
}

comm_txn_ops_t stub_ops() {
    comm_txn_ops_t o{};
    o.create = stub_create;
    o.destroy = stub_destroy;
    o.state = [](o_txn_t *t) { return S(t)->state; };
    o.set_state = [](o_txn_t *t, comm_state_t *s) { S(t)->state = s; };
    // The other operations take no lock themselves. The mutex is not recursive, so a thread must
    // not lock twice, and it must be unlocked before the stub is destroyed.
    o.lock = [](o_txn_t *t) { S(t)->mu.lock(); };
    o.unlock = [](o_txn_t *t) { S(t)->mu.unlock(); };
    o.id = [](o_txn_t *t) { return S(t)->id; };
    o.action = [](o_txn_t *t) { return S(t)->action; };
    o.request_value = [](o_txn_t *t, const char *k) { return Q_hash_dict_get(S(t)->request, k); };
    o.result_code = [](o_txn_t *t) { return S(t)->result_code; };
    // The dictionary is made on first demand; with create false the caller may get null.
    o.result = [](o_txn_t *t, bool create) {
        if (S(t)->result == nullptr && create) {
            S(t)->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
        }
        return S(t)->result;
    };
    o.default_code = [](o_txn_t *t, const char *code) {
        if (S(t)->result != nullptr) // money-word: the stub seam's own result, no payment
            Q_hash_dict_insert(S(t)->result, "code", code);
    };
    o.result_csv = [](o_txn_t *) -> const char * { return nullptr; };
    // The code is replaced on every call, but a null or empty verbiage leaves any earlier text
    // standing.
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
    o.device_opened = [](o_txn_t *) { return true; };
    o.auth_passed = [](o_txn_t *) { return false; };
    o.finishing = [](o_txn_t *) { return false; };
    // The first reason that has text is kept and later ones are ignored. A null or empty reason
    // stores nothing, so a later cancel can still supply one.
    o.cancel = [](o_txn_t *t, const char *reason) {
        if (S(t)->cancel_reason.empty()) {
            S(t)->cancel_reason = reason ? reason : "";
        }
    };
    // Takes ownership of the machine and destroys it at once: a stub never runs a flow, only the
    // runner callback it was given.
    o.set_machine = [](o_txn_t *, Q_state_machine_t *sm) { Q_state_machine_destroy(sm); };
    o.set_runner = [](o_txn_t *t, Q_event_cb cb) { S(t)->runner = cb; };
    o.enable_trace = [](o_txn_t *) {};
    // Needs set_runner first; without a runner nothing is queued. The one-shot timer is created
    // once, and later calls re-point it at the current runner, so a runner changed between two
    // queueings takes effect.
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
    // Starting from an empty value clears every hook installed earlier, including those not
    // assigned below.
    e = comm_env_t{};
    // Values a test put in comm_env_settings() win; every other setting is
    // the settings file's.
    e.setting = [](const char *name) -> std::optional<std::string> {
        auto &m = settings_map();
        auto it = m.find(name);
        if (it != m.end()) {
            return it->second;
        }
        // An unknown name and a setting without a value both count as absent, while a value that
        // exists but reads as null becomes an empty string that counts as present.
        o_setting_t id = o_settings_id_from_name(name);
        if (id == O_SETTING_NONE || !o_settings_has_value(id)) {
            return std::nullopt;
        }
        const char *v = o_settings_get_value(id);
        return std::string(v ? v : "");
    };
    e.ports = default_ports;
    e.config_dir = [] {
        const char *d = o_ini_directory();
        return std::string(d != nullptr && *d != '\0' ? d : ".");
    };
    e.ssl_protocols = default_ssl_protocols;
    e.start_time = [] {
        // Set at the first call, not at process start, and fixed from then on; it stands in as
        // long as o_start_ts() still gives 0.
        static int64_t first = Q_time();
        int64_t ts = o_start_ts();
        return ts != 0 ? ts : first;
    };
    // Must stay the bare function: default_log_drops and default_log_in_use recognise it by its
    // pointer. Wrapped in a lambda it would no longer match, so dropped lines would be formatted
    // and refusals would bypass the counting.
    e.log = default_log;
    e.log_kvs = [](uint32_t tag, uint64_t id, int id_type, const Q_hash_dict_t *d, int kind) {
        o_logging_log_kvs(tag, id, id_type, d, kind);
    };
    e.io_trace = trace_tran;
    e.gen_addr = default_gen_addr;
    e.bl_is_blacklisted = [](Q_io_t *io, int id_type) { return o_bl_is_blacklisted(io, id_type); };
    e.bl_record_event = [](Q_io_t *io, int id_type, int event, uint64_t action, bool disconnect) {
        return o_bl_record_event(io, id_type, event, action, disconnect);
    };
    e.bl_record_event_device = [](const std::string &addr, const char *device, bool open_failure) {
        return o_bl_record_event_device_addr(addr.c_str(), nullptr, device, open_failure);
    };
    e.is_health_check_addr = [](const char *addr) { return o_bl_is_health_check_addr(addr); };
    e.add_conn_fail = [](const char *addr, uint16_t port, const char *error, int device_port) {
        o_add_conn_fail(addr, port, error, device_port != 0);
    };
    e.start_standin_timer = o_start_standin_timer;
    e.bl_reap = o_bl_reap;
    // Do-nothing functions rather than unset ones, so the hooks can be called without a check.
    e.db_cleanup = [] {};
    e.db_stall_check = [] {};
    e.rest_init = rg_rest_init;
    e.rest_deinit = rg_rest_deinit;
    // The REST module answers 0 for yes, hence the comparison.
    e.rest_is_rest = [](const Q_http_msg_t *msg) { return rg_rest_request_is_rest(msg) == 0; };
    e.rest_parse = comm_parse_rest;
    e.rest_write = [](const comm_state_t *state, const Q_hash_dict_t *d, const char *csv, Q_buf_t *out) {
        return comm_write_io_rest(out, state, d, csv);
    };
    e.errcode_word = [](int code) { return o_errcode_from_enum(code); };
    e.flowflags_word = [](unsigned flags) { return o_flowflags_to_str(flags); };
    // Runs last, so nothing above overwrites what it sets.
    comm_seam_txn_defaults(e);
}

comm_env_t &env_storage() {
    // Built on first use. The initialiser works on a local value and must not reach comm_env(),
    // since re-entering a static's initialisation is undefined behaviour.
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
    // Assigns into the same object, so references obtained from comm_env() stay valid but see the
    // default hooks again.
    set_defaults(env_storage());
    settings_map().clear();
}

std::map<std::string, std::string> &comm_env_settings() {
    return settings_map();
}

namespace {

// Lines the service logger would drop are not formatted at all (a hook put
// in by a test sees every line).
bool default_log_drops(const comm_env_t &env, uint32_t tag) {
    using log_fn = void (*)(uint32_t, uint64_t, int, const std::string &);
    // target gives null when the hook holds anything other than a plain function of this
    // signature, such as a test's lambda.
    const log_fn *target = env.log.target<log_fn>();
    return target != nullptr && *target == default_log && (o_logging_level() & tag) == 0;
}

bool default_log_in_use(const comm_env_t &env) {
    using log_fn = void (*)(uint32_t, uint64_t, int, const std::string &);
    const log_fn *target = env.log.target<log_fn>();
    return target != nullptr && *target == default_log;
}

std::string vformat(const char *fmt, va_list ap) {
    // The first vsnprintf uses up ap, so the second pass for long lines needs its own copy.
    va_list ap2;
    va_copy(ap2, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string line;
    // n excludes the terminator: 511 characters fit the buffer, 512 do not and are formatted again
    // at full size. A formatting error gives an empty line.
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        line.assign(static_cast<size_t>(n), '\0');
        // The extra byte is the terminator, which lands on the string's own closing NUL.
        vsnprintf(line.data(), line.size() + 1, fmt, ap2);
    }
    va_end(ap2);
    return line;
}

} // namespace

void comm_log(uint32_t tag, uint64_t id, int id_type, const char *fmt, ...) {
    comm_env_t &env = comm_env();
    if (default_log_drops(env, tag)) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    env.log(tag, id, id_type, line);
}

void comm_log_refusal(uint32_t tag, uint64_t id, int id_type, Q_io_t *io, const char *reason, const char *fmt,
                      ...) {
    comm_env_t &env = comm_env();
    if (default_log_drops(env, tag)) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string line = vformat(fmt, ap);
    va_end(ap);
    // A replaced log hook gets each refusal as an ordinary line, without the peer or the reason.
    if (!default_log_in_use(env)) {
        env.log(tag, id, id_type, line);
        return;
    }
    // Counted under the socket's own peer: a relayed address is only the
    // relay's word, and naming a new one must not earn a new line.
    const char *peer = io != nullptr ? Q_io_peer_addr(io) : nullptr;
    // Refusals with no socket or no known peer address share the empty address.
    o_logging_log_refusal(tag, id, id_type, peer != nullptr ? peer : "", reason, line.c_str());
}

// Absent and empty look the same here; comm_setting_present tells them apart.
std::string comm_setting(const char *name) {
    return comm_env().setting(name).value_or("");
}

bool comm_setting_present(const char *name) {
    return comm_env().setting(name).has_value();
}

comm_txn_ops_t comm_stub_txn_ops() {
    return stub_ops();
}

// Valid for stub transactions only, and the pointer lasts no longer than the stub or its current
// reason.
const char *comm_stub_txn_cancel_reason(o_txn_t *txn) {
    return S(txn)->cancel_reason.c_str();
}
