/*
 * Supplies the defaults behind the transaction module's table of outside calls, plus small helpers
 * for logging, settings and secrets. The table is built on first use from the default functions
 * and then handed out by reference, so an assignment to an entry is seen by every later caller.
 * The default reap-time entries share one map, guarded by its own mutex, which tests fill through
 * the setter. A reset restores the table and empties that map, so nothing carries over from one
 * test to the next.
 */
#include "core/txn_seam.h"

#include "core/shared.h"
#include "core/txn.h"

#include <corlane/common.h>
#include <corlane/text.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex reap_mutex;
// Callers hold reap_mutex for as long as they use the returned reference, since the lock is not
// taken here.
std::map<std::string, int64_t> &reap_times() {
    static std::map<std::string, int64_t> times;
    return times;
}

const char *default_version() {
    return "9.19.0";
}
const char *default_app_version() {
    return "";
}
int default_device_cancel(o_txn_t *, txn_device_done_cb) {
    return 0;
}
const char *default_device_log_buffer(o_txn_t *) {
    return nullptr;
}
void default_load_destroy(QD_load_t *) {}

int64_t default_reap_time(o_txn_t *txn) {
    std::lock_guard<std::mutex> lock(reap_mutex);
    auto it = reap_times().find(txn->device_id);
    // A missing device reads as 0, the same as no reap time; find is used so that a lookup adds no
    // entry.
    return it == reap_times().end() ? 0 : it->second;
}

void default_clear_reap_time(o_txn_t *txn) {
    std::lock_guard<std::mutex> lock(reap_mutex);
    reap_times().erase(txn->device_id);
}

// Code and result are taken and cleared under one lock, so a second call gets 0 and no dictionary.
// The caller owns the dictionary only when it passed out and the code is nonzero. With code 0, or
// with a null out, the dictionary is destroyed here, yet the code is still returned.
int default_get_res(o_txn_t *txn, Q_hash_dict_t **out) {
    std::lock_guard<std::mutex> lock(txn->result_mutex);
    int code = txn->device_result_code;
    Q_hash_dict_t *res = txn->device_result;
    txn->device_result_code = 0;
    txn->device_result = nullptr;
    if (out != nullptr && code != 0) {
        *out = res;
    } else {
        if (out != nullptr)
            *out = nullptr;
        Q_hash_dict_destroy(res);
    }
    return code;
}

const char *default_device_holder(const char *) {
    return nullptr;
}
void default_nothing(uint64_t) {}
void default_txn_nothing(o_txn_t *) {}
void default_comm_destroy(comm_state_t *) {}
int default_action_type(o_txn_t *) {
    return 0;
}

txn_seam_t default_txn_seam() {
    txn_seam_t s{};
    s.version = default_version;
    s.app_version = default_app_version;
    s.device_cancel = default_device_cancel;
    s.device_log_buffer = default_device_log_buffer;
    s.load_destroy = default_load_destroy;
    s.device_reap_time = default_reap_time;
    s.device_clear_reap_time = default_clear_reap_time;
    // The default registry keeps no in-use mark, so releasing a device comes down to clearing its
    // reap time.
    s.device_release = default_clear_reap_time;
    s.devices_get_res = default_get_res;
    s.device_holder = default_device_holder;
    s.zerocount_signal = default_nothing;
    s.gui_release = default_txn_nothing;
    s.gui_show_status = default_txn_nothing;
    s.gui_allow_cancel = default_txn_nothing;
    s.comm_state_destroy = default_comm_destroy;
    s.comm_conn_id = [](const comm_state_t *) -> uint64_t { return 0; };
    s.update_user_record = default_txn_nothing;
    s.quorvan_action_type = default_action_type;
    return s;
}

} // namespace

txn_seam_t &txn_seam() {
    static txn_seam_t seam = default_txn_seam();
    return seam;
}

void txn_seam_reset() {
    txn_seam() = default_txn_seam();
    std::lock_guard<std::mutex> lock(reap_mutex);
    reap_times().clear();
}

void txn_seam_set_reap_time(const char *device_id, int64_t when) {
    std::lock_guard<std::mutex> lock(reap_mutex);
    // Zero erases instead of being stored, so the map holds only nonzero times. A null id shares
    // the entry of the empty id.
    if (when == 0)
        reap_times().erase(device_id != nullptr ? device_id : "");
    else
        reap_times()[device_id != nullptr ? device_id : ""] = when;
}

void o_txn_log(unsigned level, uint64_t tranid, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    o_logging_vlog(level, tranid, O_LOGID_TRAN, fmt, ap);
    va_end(ap);
}

// The value is copied into out and the settings copy freed, so the caller has nothing to release.
// When the setting is absent out stays untouched; a null out just tests for presence.
bool txn_setting_str(const char *key, std::string *out) {
    char *v = o_setting_get(key);
    if (v == nullptr)
        return false;
    if (out != nullptr)
        *out = v;
    Q_free(v);
    return true;
}

bool txn_setting_bool(const char *key, bool def) {
    std::string v;
    // A setting that is present but empty also yields def: with def true, "" gives true.
    if (!txn_setting_str(key, &v) || v.empty())
        return def;
    return Q_str_istrue(v.c_str());
}

void txn_secret_free(char *value) {
    Q_free_secret(value, static_cast<size_t>(-1));
}
