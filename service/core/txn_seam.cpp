#include "core/txn_seam.h"

#include "core/txn.h"

#include <corlane/common.h>
#include <corlane/rand.h>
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
std::map<std::string, int64_t> &reap_times() {
    static std::map<std::string, int64_t> times;
    return times;
}

void default_log(unsigned, uint64_t, const char *) {}
const char *default_setting(const char *) {
    return nullptr;
}
uint64_t default_rand() {
    return Q_rand_u64(nullptr);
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
    return it == reap_times().end() ? 0 : it->second;
}

void default_clear_reap_time(o_txn_t *txn) {
    std::lock_guard<std::mutex> lock(reap_mutex);
    reap_times().erase(txn->device_id);
}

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
void default_nothing() {}
void default_txn_nothing(o_txn_t *) {}
void default_comm_destroy(comm_state_t *) {}
int default_action_type(o_txn_t *) {
    return 0;
}

txn_seam_t defaults() {
    txn_seam_t s{};
    s.log = default_log;
    s.setting = default_setting;
    s.rand_u64 = default_rand;
    s.version = default_version;
    s.app_version = default_app_version;
    s.device_cancel = default_device_cancel;
    s.device_log_buffer = default_device_log_buffer;
    s.load_destroy = default_load_destroy;
    s.device_reap_time = default_reap_time;
    s.device_clear_reap_time = default_clear_reap_time;
    s.device_release = default_clear_reap_time;
    s.devices_get_res = default_get_res;
    s.device_holder = default_device_holder;
    s.zerocount_signal = default_nothing;
    s.gui_release = default_txn_nothing;
    s.gui_show_status = default_txn_nothing;
    s.gui_allow_cancel = default_txn_nothing;
    s.comm_state_destroy = default_comm_destroy;
    s.update_user_record = default_txn_nothing;
    s.quorvan_action_type = default_action_type;
    return s;
}

} // namespace

txn_seam_t &txn_seam() {
    static txn_seam_t seam = defaults();
    return seam;
}

void txn_seam_reset() {
    txn_seam() = defaults();
    std::lock_guard<std::mutex> lock(reap_mutex);
    reap_times().clear();
}

void txn_seam_set_reap_time(const char *device_id, int64_t when) {
    std::lock_guard<std::mutex> lock(reap_mutex);
    if (when == 0)
        reap_times().erase(device_id != nullptr ? device_id : "");
    else
        reap_times()[device_id != nullptr ? device_id : ""] = when;
}

void o_txn_log(unsigned level, uint64_t tranid, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n >= 0) {
        std::vector<char> line(static_cast<size_t>(n) + 1);
        vsnprintf(line.data(), line.size(), fmt, ap);
        txn_seam().log(level, tranid, line.data());
    }
    va_end(ap);
}

bool txn_setting_bool(const char *key, bool def) {
    const char *v = txn_seam().setting(key);
    if (Q_str_isempty(v))
        return def;
    return Q_str_istrue(v);
}

/* ---- encrypted store stand-in -------------------------------------------- */

txn_enc_t *txn_enc_create() {
    return Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
}

void txn_enc_destroy(txn_enc_t *d) {
    Q_hash_dict_destroy(d);
}

void txn_enc_insert(txn_enc_t *d, const char *key, const char *value) {
    if (d == nullptr || Q_str_isempty(key) || Q_str_isempty(value))
        return;
    Q_hash_dict_insert(d, key, value);
}

char *txn_enc_get_direct(const txn_enc_t *d, const char *key) {
    if (d == nullptr || Q_str_isempty(key))
        return nullptr;
    const char *v = Q_hash_dict_get(d, key);
    if (v == nullptr)
        return nullptr;
    size_t n = Q_hash_dict_get_len(d, key);
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, v, n);
    copy[n] = '\0';
    return copy;
}

bool txn_enc_has(const txn_enc_t *d, const char *key) {
    return d != nullptr && !Q_str_isempty(key) && Q_hash_dict_has(d, key);
}

void txn_enc_remove(txn_enc_t *d, const char *key) {
    if (d != nullptr && !Q_str_isempty(key))
        Q_hash_dict_remove(d, key);
}

size_t txn_enc_num_keys(const txn_enc_t *d) {
    return d == nullptr ? 0 : Q_hash_dict_count(d);
}

Q_hash_dict_t *txn_enc_to_unenc(const txn_enc_t *d) {
    Q_hash_dict_t *out = Q_hash_dict_create(2 * txn_enc_num_keys(d) + 1, 75, Q_DICT_NOCASE);
    if (d != nullptr)
        Q_hash_dict_copy_into(out, d);
    return out;
}

void txn_enc_free(char *value) {
    Q_free_secret(value, static_cast<size_t>(-1));
}

/* ---- shared routines -------------------------------------------------------- */

Q_hash_dict_t *txn_dict_deserialize(const char *text) {
    if (text == nullptr)
        return nullptr;
    return Q_hash_dict_deserialize(text, ';', '=', '"', '\\', Q_DICT_NOCASE, nullptr, 0);
}

const char *txn_cardclass_to_str(uint32_t bits) {
    if (bits == 0)
        return "UNKNOWN";
    if (bits & 0x1)
        return nullptr;
    if (bits & 0x2)
        return "CREDIT";
    if (bits & 0xc)
        return "DEBIT";
    if (bits & 0x10)
        return "EBTFS";
    if (bits & 0x20)
        return "EBTCB";
    if (bits & 0x40)
        return "GIFT";
    if (bits & 0x80)
        return "INTERAC";
    return nullptr;
}

int32_t txn_industry_to_rcpt_industry(const o_txn_t *txn) {
    if (txn == nullptr || txn->merchinfo == nullptr)
        return 0;
    switch (txn->merchinfo->industry) {
    case 1:
    case 2:
    case 4:
    case 16:
    case 32:
    case 64:
    case 128:
        return static_cast<int32_t>(txn->merchinfo->industry);
    case 8:
        return 1;
    default:
        return 0;
    }
}

static int language_from_str(const char *text) {
    static const char *const names[] = {"en", "fr", "es", "de", "it"};
    if (Q_str_isempty(text))
        return 0;
    for (int i = 1; i < 5; ++i) {
        if (Q_str_caseeq(text, names[i]))
            return i;
    }
    return 0;
}

int txn_customer_language(o_txn_t *txn) {
    int lang = 0;
    char *from_card = txn_enc_get_direct(txn->card_data, "language");
    if (!Q_str_isempty(from_card)) {
        lang = language_from_str(from_card);
    } else {
        const char *v = Q_hash_dict_get(txn->result, "language");
        if (Q_str_isempty(v))
            v = Q_hash_dict_get(txn->request, "o_language");
        lang = language_from_str(v);
    }
    txn_enc_free(from_card);
    if (txn->merchinfo != nullptr && txn->merchinfo->country_code == O_MERCH_COUNTRY_CANADA && lang > 1)
        lang = 0;
    return lang;
}
