#include "core/devices.h"

#include "core/deviceserver.h"
#include "core/logging.h"
#include "core/shared.h"
#include "core/startup.h"
#include "core/txn_maps.h"
#include "gui/gui_bridge.h"

#include <corlane/clock.h>
#include <corlane/common.h>
#include <corlane/fs.h>
#include <corlane/io.h>
#include <corlane/json.h>
#include <corlane/sm.h>
#include <corlane/table.h>
#include <corlane/text.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace {

struct device_info {
    QD_t *handle = nullptr;
    std::string holder; // "o_id" of the transaction using the device; "" free
    // The holder's own number (GUI only): an "o_id" may come back on a new
    // transaction once its first one ended.
    uint64_t holder_tranid = 0;
    int64_t reap_time = 0;

    bool empty() const { return handle == nullptr && holder.empty() && reap_time == 0; }
};

/* Log type bits of "logging/device". */
enum : uint32_t { LOG_FILE = 1, LOG_CONSOLE = 2, LOG_BUFFER = 4, LOG_IO = 8 };

struct devices_module {
    std::mutex mutex;
    std::unordered_map<std::string, device_info> map;
    std::string gui_id;
    // The loop GUI cancels are carried to.
    Q_event_t *el = nullptr;
    uint32_t logtype = 0;
    std::string logpath;
};

devices_module &mod() {
    static devices_module m;
    return m;
}

using map_t = std::unordered_map<std::string, device_info>;

/* Drops an entry that carries nothing (see the header). */
void prune(map_t &map, map_t::iterator it) {
    if (it != map.end() && it->second.empty())
        map.erase(it);
}

void dlog(uint32_t tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void dlog(uint32_t tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    o_logging_vlog(tag, 0, O_LOGID_SYS, fmt, ap);
    va_end(ap);
}

const char *req(o_txn_t *txn, const char *key) {
    return txn->request != nullptr ? Q_hash_dict_get(txn->request, key) : nullptr;
}

std::string trimmed(const char *text) {
    char *t = Q_strdup_trim(text != nullptr ? text : "");
    std::string out = t != nullptr ? t : "";
    Q_free(t);
    return out;
}

char *dup(const std::string &s) {
    return Q_strdup_printf("%s", s.c_str());
}

/* A table with its columns, written as CSV with a header row. */
struct csv_table {
    std::unique_ptr<Q_table_t, void (*)(Q_table_t *)> t{Q_table_create(), Q_table_destroy};
    explicit csv_table(std::initializer_list<const char *> columns) {
        for (const char *c : columns)
            Q_table_add_column(t.get(), c);
    }
    void row(std::initializer_list<const char *> cells) {
        size_t r = Q_table_add_row(t.get());
        size_t col = 0;
        for (const char *c : cells)
            Q_table_set_at(t.get(), r, col++, c != nullptr ? c : "");
    }
    char *csv() const { return Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER); }
};

std::string owned(char *s) {
    std::string out = s != nullptr ? s : "";
    Q_free(s);
    return out;
}

/* ---- test bed: device lists from a file ---- */

struct test_lists {
    std::mutex mutex;
    bool on = false;
    std::vector<std::string> serial, hid, bluetooth, ble, mfi;
};

test_lists &lists() {
    static test_lists l;
    return l;
}

bool lists_on() {
    std::lock_guard<std::mutex> lock(lists().mutex);
    return lists().on;
}

using lines_t = std::vector<std::string> test_lists::*;

/* The file's lines of one list (those keep accepts), one a line, as the
 * enumerations read them. */
char *lines_of(lines_t member, const std::function<bool(const std::string &)> &keep = nullptr) {
    std::string out;
    std::lock_guard<std::mutex> lock(lists().mutex);
    for (const std::string &l : lists().*member)
        if (!keep || keep(l))
            out += l + "\n";
    return dup(out);
}

/* "vid:pid:serial:product": only the lines of vid, unless vid is 0. */
char *lists_hid(uint16_t vid) {
    return lines_of(&test_lists::hid, [vid](const std::string &l) {
        return vid == 0 || strtoul(l.c_str(), nullptr, 16) == vid;
    });
}
char *lists_bluetooth(void) {
    return lines_of(&test_lists::bluetooth);
}
char *lists_ble(uint64_t) {
    return lines_of(&test_lists::ble);
}
char *lists_mfi(void) {
    return lines_of(&test_lists::mfi);
}

/* Reads the lists file into out; false with the reason in err. */
bool read_test_lists(const char *file, test_lists &out, std::string &err) {
    static const struct {
        const char *name;
        lines_t member;
    } members[] = {{"serial", &test_lists::serial},
                   {"hid", &test_lists::hid},
                   {"bluetooth", &test_lists::bluetooth},
                   {"ble", &test_lists::ble},
                   {"mfi", &test_lists::mfi}};
    std::string why(512 + strlen(file), '\0'); // the reader's message names the file
    size_t line = 0, pos = 0;
    std::unique_ptr<Q_json_t, void (*)(Q_json_t *)> root(
        Q_json_read_file(file, 0, 0, why.data(), why.size(), &line, &pos), Q_json_destroy);
    if (!root) {
        err = why.c_str();
        if (line > 0)
            err += " (line " + std::to_string(line) + ", position " + std::to_string(pos) + ")";
        return false;
    }
    if (Q_json_type(root.get()) != Q_JSON_OBJECT) {
        err = "not a JSON object";
        return false;
    }
    for (size_t i = 0; i < Q_json_count(root.get()); ++i) {
        const Q_json_t *v = Q_json_at(root.get(), i);
        std::string key = Q_json_key(v);
        lines_t member = nullptr;
        for (const auto &m : members)
            if (key == m.name)
                member = m.member;
        if (member == nullptr) {
            err = "unknown member \"" + key + "\" (serial, hid, bluetooth, ble and mfi are read)";
            return false;
        }
        bool strings = Q_json_type(v) == Q_JSON_ARRAY;
        for (size_t k = 0; strings && k < Q_json_count(v); ++k) {
            const Q_json_t *e = Q_json_at(v, k);
            strings = Q_json_type(e) == Q_JSON_STRING;
            if (strings)
                (out.*member).emplace_back(Q_json_text(e), Q_json_text_len(e));
        }
        if (!strings) {
            err = "member \"" + key + "\" is not an array of strings";
            return false;
        }
    }
    return true;
}

/* ---- GUI answers ---- */

/* What the dialog's thread hands to the loop: the GUI's holder by "o_id"
 * and number, never a pointer (the transaction may end before the loop
 * runs the task; a new one under the same "o_id" is not the one meant). */
struct gui_task {
    std::string o_id;
    uint64_t tranid;
    int reason;
};

/* The GUI's holder and the loop; NULL without loop. */
Q_event_t *gui_holder(std::string &o_id, uint64_t &tranid) {
    std::lock_guard<std::mutex> lock(mod().mutex);
    auto it = mod().map.find(mod().gui_id);
    if (it != mod().map.end()) {
        o_id = it->second.holder;
        tranid = it->second.holder_tranid;
    }
    return mod().el;
}

void gui_do_cancel(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    std::unique_ptr<gui_task> task(static_cast<gui_task *>(arg));
    if (!o_txn_cancel_by_uid(task->o_id.c_str(), task->reason, task->tranid))
        dlog(O_LOG_DEBUG, "[O_ID %s] GUI cancel: transaction already gone", task->o_id.c_str());
}

void gui_do_answered(Q_event_t *, Q_event_type_t, Q_io_t *, void *arg) {
    std::unique_ptr<gui_task> task(static_cast<gui_task *>(arg));
    bool found = o_txn_with_uid(task->o_id.c_str(), task->tranid, [](o_txn_t *txn) {
        std::lock_guard<std::mutex> lock(txn->runner_mutex);
        if (!txn->gui_claimed)
            return;
        txn->gui_answered = true;
        o_txn_log(O_LOG_SM_RUNNER, txn->tranid, "%s enque sm", "o_devices_wait_for_gui");
        o_txn_queue_sm_runner(txn);
        txn_seam().gui_show_status(txn);
    });
    if (!found)
        dlog(O_LOG_DEBUG, "[O_ID %s] GUI entry: transaction already gone", task->o_id.c_str());
}

void gui_cancel_cb(o_gui_cancel_reason_t reason, void *arg) {
    o_devices_gui_canceled(static_cast<int>(reason), arg);
}

/* ---- txn_seam entries ---- */

int64_t seam_reap_time(o_txn_t *txn) {
    return o_devices_get_reap_time(txn->device_id.c_str());
}
void seam_clear_reap_time(o_txn_t *txn) {
    o_devices_clear_reap_time(txn->device_id.c_str());
}
void seam_release(o_txn_t *txn) {
    o_devices_inuse_unmark_if(txn->device_id.c_str(), txn->o_id.c_str());
}
int seam_get_res(o_txn_t *txn, Q_hash_dict_t **out) {
    return o_devices_get_res(txn, out);
}
const char *seam_holder(const char *key) {
    // The caller reads the text at once, on this thread.
    thread_local std::string holder;
    holder = o_devices_get_tran_uid(key);
    return holder.c_str();
}
/* Releases the GUI; with only set, only when that "o_id" holds it. */
void unmark_gui(const std::string *only) {
    {
        std::lock_guard<std::mutex> lock(mod().mutex);
        map_t &map = mod().map;
        auto it = map.find(mod().gui_id);
        std::string holder = it != map.end() ? it->second.holder : "";
        if (only != nullptr && (holder.empty() || holder != *only))
            return;
        dlog(O_LOG_INFO, "[O_ID %s] Marking GUI NOT in use ", holder.c_str());
        if (it != map.end()) {
            it->second.holder.clear();
            it->second.holder_tranid = 0;
            prune(map, it);
        }
        // Under the lock, so a clear never overtakes the next holder's set.
        o_gui_set_cancel_cb(nullptr, nullptr);
    }
}

/* The end of a transaction that held the dialog: the dialog goes away and
 * forgets the entry before the next holder may show a page.  The reset
 * waits for the dialog's thread, which never waits for a transaction's
 * lock (its answers only queue tasks on the loop). */
void seam_gui_release(o_txn_t *txn) {
    std::string holder;
    uint64_t tranid = 0;
    gui_holder(holder, tranid);
    if (holder.empty() || holder != txn->o_id)
        return;
    o_gui_hide();
    o_gui_reset();
    unmark_gui(&txn->o_id);
}

void seam_gui_show_status(o_txn_t *) {
    o_gui_show_status();
}

void seam_gui_allow_cancel(o_txn_t *) {
    o_gui_set_can_cancel(true);
}

void seam_cancel_done(QD_result_t code, Q_hash_dict_t *res, void *txn) {
    // The library answers a cancel of a connected terminal that runs no
    // operation with INVALIDUSE.
    o_txn_device_cancel_event_device(code == QD_RESULT_INVALIDUSE ? TXN_DEVICE_IDLE : static_cast<int>(code),
                                     res, txn);
}
/* A running operation ends through its own completion (CANCEL), which
 * queues the runner; with nothing running the library calls back here. */
int seam_device_cancel(o_txn_t *txn, txn_device_done_cb) {
    if (txn->device == nullptr)
        return 0;
    return QD_cancel(txn->device, seam_cancel_done, txn) == QD_RESULT_SUCCESS ? TXN_DEVICE_QUEUED : 0;
}

} // namespace

/* ---- module ------------------------------------------------------------------ */

void o_devices_init(Q_event_t *el) {
    // The system id: the listener ports, which no two instances on one
    // machine share.  No device key starts with "SYSTEM-".
    std::string ports;
    for (uint64_t p : o_service_ports())
        ports += std::to_string(p);
    std::string gui_id = "SYSTEM-" + ports;
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "System ID: '%s'", gui_id.c_str());

    uint32_t logtype = 0;
    std::string logpath;
    char *setting = o_setting_get("logging/device");
    std::string words = setting != nullptr ? setting : "";
    Q_free(setting);
    static const o_code_map_t types[] = {
        {"file", LOG_FILE}, {"console", LOG_CONSOLE}, {"buffer", LOG_BUFFER}, {"io", LOG_IO}, {nullptr, 0}};
    if (!words.empty())
        logtype = static_cast<uint32_t>(o_parse_generic_flags(words.c_str(), types));
    if ((logtype & LOG_FILE) != 0) {
        const char *dir = o_ini_directory();
        char *joined = Q_fs_path_join(dir != nullptr && *dir != '\0' ? dir : ".", "device", nullptr);
        char *norm = Q_fs_path_norm(joined, Q_FS_NORM_ALL);
        Q_free(joined);
        // An unusable folder leaves file logging off, without a word; one
        // another user may change files in is refused, and said so.
        char why[512] = "";
        int rc = norm != nullptr ? Q_fs_dir_open_trusted(norm, 0755, nullptr, why, sizeof why) : Q_FS_INVALID;
        if (rc == Q_FS_OK)
            logpath = norm;
        else if (rc == Q_FS_UNTRUSTED)
            o_logging_log(O_LOG_ERROR, 0, O_LOGID_SYS, "Device logs are not written: %s", why);
        Q_free(norm);
    }

    devices_module &m = mod();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.map.clear();
    m.map.reserve(8);
    m.el = el;
    m.gui_id = gui_id;
    m.logtype = logtype;
    m.logpath = logpath;
}

void o_devices_enable_fake(const char *folder) {
    QD_fake_enable(folder);
    if (!Q_str_isempty(folder))
        dlog(O_LOG_INFO, "Device type 'fake' plays the scripts in '%s'", folder);
}

bool o_devices_enable_test_links(const char *file, std::string &err) {
    char *why = nullptr;
    if (!QD_test_links_load(file, &why)) {
        err = why != nullptr ? why : "cannot read the test links";
        Q_free(why);
        return false;
    }
    dlog(O_LOG_INFO, "Devices opened over HID, Bluetooth or an accessory link use the test links in '%s'",
         file);
    return true;
}

bool o_devices_enable_test_lists(const char *file, std::string &err) {
    test_lists read;
    std::string why;
    if (!read_test_lists(file, read, why)) {
        err = std::string("device lists file ") + file + ": " + why;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(lists().mutex);
        test_lists &l = lists();
        l.serial = std::move(read.serial);
        l.hid = std::move(read.hid);
        l.bluetooth = std::move(read.bluetooth);
        l.ble = std::move(read.ble);
        l.mfi = std::move(read.mfi);
        l.on = true;
    }
    static const QD_enum_source_t source{lists_hid, lists_bluetooth, lists_ble, lists_mfi};
    QD_test_set_enum_source(&source);
    return true;
}

void o_devices_deinit(void) {
    QD_fake_enable(nullptr);
    if (lists_on()) {
        QD_test_set_enum_source(nullptr);
        std::lock_guard<std::mutex> lock(lists().mutex);
        lists().on = false;
    }
    std::vector<QD_t *> handles;
    {
        std::lock_guard<std::mutex> lock(mod().mutex);
        for (auto &e : mod().map)
            if (e.second.handle != nullptr)
                handles.push_back(e.second.handle);
        mod().map.clear();
        mod().logpath.clear();
        mod().gui_id.clear();
        mod().logtype = 0;
        mod().el = nullptr;
    }
    for (QD_t *h : handles)
        QD_destroy(h, nullptr, nullptr);
}

void o_devices_connect_seam(void) {
    txn_seam_t &s = txn_seam();
    s.device_reap_time = seam_reap_time;
    s.device_clear_reap_time = seam_clear_reap_time;
    s.device_release = seam_release;
    s.devices_get_res = seam_get_res;
    s.device_holder = seam_holder;
    s.gui_release = seam_gui_release;
    s.gui_show_status = seam_gui_show_status;
    s.gui_allow_cancel = seam_gui_allow_cancel;
    s.device_cancel = seam_device_cancel;
}

std::string o_devices_gui_id(void) {
    std::lock_guard<std::mutex> lock(mod().mutex);
    return mod().gui_id;
}

size_t o_devices_count(void) {
    std::lock_guard<std::mutex> lock(mod().mutex);
    return mod().map.size();
}

/* ---- keys ------------------------------------------------------------------------ */

char *o_get_device_uid(QD_conn_t conn, const char *path, QD_dev_type_t type) {
    std::string key(QD_location_format(conn, path, nullptr, 0), '\0');
    if (key.empty())
        key = "UNK";
    else
        QD_location_format(conn, path, key.data(), key.size() + 1);
    key += std::string(":") + QD_dev_type_to_str(type);
    return dup(key);
}

bool o_get_deivce_params(o_txn_t *txn, QD_dev_type_t *type, char **path, QD_conn_t *conn, char **key) {
    const char *dev = req(txn, "o_device");
    const char *dtype = req(txn, "o_devicetype");
    bool no_dev = Q_str_isempty(dev), no_type = Q_str_isempty(dtype);
    if (no_dev && no_type)
        return true;
    if (no_dev || no_type) {
        o_txn_set_result(txn, O_ERR_MISSING_PARAM,
                         "Missing parameter: o_device and o_devicetype must be specified together");
        return false;
    }
    QD_dev_type_t t = QD_dev_type_from_string(dtype);
    if (t == QD_DEV_TYPE_UNKNOWN) {
        o_txn_set_result(txn, O_ERR_INVALID_USE, "Unknown o_devicetype");
        return false;
    }
    QD_conn_t c = QD_CONN_NONE;
    const char *at = nullptr;
    size_t len = 0;
    switch (QD_location_parse(dev, &c, &at, &len)) {
    case QD_LOCATION_OK:
        break;
    case QD_LOCATION_NO_PATH:
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Invalid device specified: Missing path component");
        return false;
    case QD_LOCATION_UNKNOWN_KIND:
    default:
        o_txn_set_result(txn, O_ERR_INVALID_PARAM,
                         "Invalid device type: Only 'HID:[serialnum]', 'SER:port', "
                         "'MFI:protocol,[serialnum]', 'BT:mac,[uuid]', 'BLE:identifier', "
                         "'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', "
                         "'IPCLIENT:serialnum', 'SDK' is supported");
        return false;
    }
    std::string p(at, len);
    *type = t;
    *conn = c;
    *path = dup(p);
    *key = o_get_device_uid(c, p.c_str(), t);
    return true;
}

/* ---- entries ------------------------------------------------------------------------ */

/* The name of a scripted terminal's key ("HID:<name>:fake"), else "". */
static std::string fake_name(const char *key) {
    static const char suffix[] = ":fake";
    std::string k = key;
    size_t colon = k.find(':');
    if (k.size() < sizeof suffix || strcasecmp(k.c_str() + k.size() - (sizeof suffix - 1), suffix) != 0 ||
        colon == std::string::npos || colon + sizeof suffix > k.size())
        return "";
    return k.substr(colon + 1, k.size() - (sizeof suffix - 1) - colon - 1);
}

std::string o_devices_inuse_holder(const char *key) {
    if (Q_str_isempty(key))
        return "";
    std::lock_guard<std::mutex> lock(mod().mutex);
    auto it = mod().map.find(key);
    return it != mod().map.end() ? it->second.holder : "";
}

bool o_devices_inuse_mark(const char *key, const char *o_id, bool quiet) {
    if (Q_str_isempty(key) || Q_str_isempty(o_id))
        return false;
    std::string rewind;
    {
        std::lock_guard<std::mutex> lock(mod().mutex);
        device_info &e = mod().map[key];
        if (!e.holder.empty()) {
            if (e.holder == o_id) {
                dlog(O_LOG_INFO, "[O_ID %s] Remarking device '%s' in use", o_id, key);
                return true;
            }
            if (!quiet)
                dlog(O_LOG_INFO,
                     "[O_ID %s] Cannot mark device '%s' as in use because it is already in use by '%s'", o_id,
                     key, e.holder.c_str());
            return false;
        }
        dlog(O_LOG_INFO, "[O_ID %s] Marking device '%s' in use", o_id, key);
        e.holder = o_id;
        e.reap_time = 0;
        // A scripted terminal taken by a new transaction plays its script
        // from the start; the same transaction taking it again (a swapped
        // terminal is let go and opened once more) goes on where it was.
        rewind = fake_name(key);
        if (!rewind.empty()) {
            static std::map<std::string, std::string> last_taker;
            std::string &last = last_taker[rewind];
            if (last == o_id)
                rewind.clear();
            else
                last = o_id;
        }
    }
    if (!rewind.empty())
        QD_fake_rewind(rewind.c_str());
    return true;
}

static void unmark_locked(const char *key, const char *only_o_id) {
    map_t &map = mod().map;
    auto it = map.find(key);
    if (it == map.end())
        return;
    if (only_o_id != nullptr && it->second.holder != only_o_id) {
        // Not ours: the reap time only goes when nobody holds the device.
        if (!it->second.holder.empty())
            return;
        it->second.reap_time = 0;
        prune(map, it);
        return;
    }
    dlog(O_LOG_INFO, "[O_ID %s] Marking device '%s' NOT in use ", it->second.holder.c_str(), key);
    it->second.holder.clear();
    it->second.reap_time = 0;
    prune(map, it);
}

void o_devices_inuse_unmark(const char *key) {
    if (Q_str_isempty(key))
        return;
    std::lock_guard<std::mutex> lock(mod().mutex);
    unmark_locked(key, nullptr);
}

void o_devices_inuse_unmark_if(const char *key, const char *o_id) {
    if (Q_str_isempty(key))
        return;
    std::lock_guard<std::mutex> lock(mod().mutex);
    unmark_locked(key, o_id != nullptr ? o_id : "");
}

bool o_devices_inuse_mark_gui(o_txn_t *txn) {
    const char *o_id = txn->o_id.c_str();
    {
        std::lock_guard<std::mutex> lock(mod().mutex);
        if (mod().gui_id.empty() || txn->o_id.empty())
            return false;
        device_info &e = mod().map[mod().gui_id];
        if (e.holder == txn->o_id) {
            dlog(O_LOG_INFO, "[O_ID %s] Remarking GUI in use", o_id);
            return true;
        }
        if (!e.holder.empty()) {
            dlog(O_LOG_INFO, "[O_ID %s] Cannot mark GUI as in use because it is already in use by '%s'", o_id,
                 e.holder.c_str());
            return false;
        }
        dlog(O_LOG_INFO, "[O_ID %s] Marking GUI in use", o_id);
        e.holder = txn->o_id;
        e.holder_tranid = txn->tranid;
        // The callback is told nothing about the transaction: it reads the
        // holder's id from the table when the operator cancels.  The call
        // only posts to the dialog.
        o_gui_set_cancel_cb(gui_cancel_cb, nullptr);
    }
    return true;
}

void o_devices_inuse_unmark_gui(void) {
    unmark_gui(nullptr);
}

QD_t *o_devices_get_device(o_txn_t *txn) {
    if (txn->device_id.empty())
        return nullptr;
    std::lock_guard<std::mutex> lock(mod().mutex);
    auto it = mod().map.find(txn->device_id);
    return it != mod().map.end() ? it->second.handle : nullptr;
}

void o_devices_set_device(o_txn_t *txn, QD_t *handle) {
    if (txn->device_id.empty())
        return;
    std::lock_guard<std::mutex> lock(mod().mutex);
    map_t &map = mod().map;
    auto it = map.try_emplace(txn->device_id).first;
    it->second.handle = handle;
    prune(map, it);
}

std::string o_devices_get_tran_uid(const char *key) {
    if (Q_str_isempty(key))
        return "";
    std::lock_guard<std::mutex> lock(mod().mutex);
    auto it = mod().map.find(key);
    return it != mod().map.end() ? it->second.holder : "";
}

void o_devices_update_reap_time(const char *key) {
    if (Q_str_isempty(key))
        return;
    int64_t when = Q_time() + O_DEVICES_REAP_SECS;
    std::lock_guard<std::mutex> lock(mod().mutex);
    mod().map[key].reap_time = when;
    dlog(O_LOG_INFO, "Setting reap time for device '%s' to '%lld'", key, static_cast<long long>(when));
}

void o_devices_clear_reap_time(const char *key) {
    if (Q_str_isempty(key))
        return;
    std::lock_guard<std::mutex> lock(mod().mutex);
    map_t &map = mod().map;
    auto it = map.find(key);
    if (it == map.end())
        return;
    it->second.reap_time = 0;
    prune(map, it);
}

int64_t o_devices_get_reap_time(const char *key) {
    if (Q_str_isempty(key))
        return 0;
    std::lock_guard<std::mutex> lock(mod().mutex);
    auto it = mod().map.find(key);
    return it != mod().map.end() ? it->second.reap_time : 0;
}

std::string o_devices_type_name(const char *type) {
    if (type == nullptr) {
        return "";
    }
    QD_dev_type_t t = QD_dev_type_from_string(type);
    if (t != QD_DEV_TYPE_UNKNOWN) {
        return QD_dev_type_to_str(t);
    }
    std::string s = type;
    for (char &c : s) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

void o_devices_set_device_sid(o_txn_t *txn, const char *serial) {
    // The type in its one spelling: "Ingenico_RBA" and "ingenico_rba" name
    // one terminal, with one database row and one MAC key slot.
    std::string sid = trimmed(serial) + ":" + o_devices_type_name(req(txn, "o_devicetype"));
    if (sid.size() > 255)
        sid.resize(255);
    txn->device_sid = sid;
}

/* ---- device creation and logging ------------------------------------------------- */

uint32_t o_devices_serial_quirks(void) {
    static const o_code_map_t quirks[] = {{"ignore_termios_failure", 0x1}, {"no_flush_on_close", 0x2},
                                          {"no_restore_on_close", 0x4},    {"async_timeout", 0x8},
                                          {"busy_polling", 0x10},          {nullptr, 0}};
    char *v = o_setting_get("ordanel/serialquirks");
    uint32_t bits = v != nullptr ? static_cast<uint32_t>(o_parse_generic_flags(v, quirks)) : 0;
    Q_free(v);
    return bits;
}

QD_t *o_device_create(QD_conn_t conn, QD_dev_type_t type, const char *path) {
    // A new device starts with the load id of a load without EMV data
    // (terminal-wide EMV field 31); the device library keeps a copy.
    QD_load_t *ld = QD_load_create();
    QD_load_set_emvfield(ld, "", 31, O_DEVICES_LOAD_ID, false);
    QD_t *h = QD_create(conn, type, path != nullptr ? path : "", ld, o_devices_serial_quirks());
    QD_load_destroy(ld);
    return h;
}

std::string o_devices_log_file_name(int64_t now, const char *key, const void *txn) {
    char addr[32];
    snprintf(addr, sizeof addr, "%p", txn);
    std::string raw = std::to_string(now) + "_" + (key != nullptr ? key : "") + "_" + addr + ".log";
    std::string out;
    for (char c : raw)
        if (strchr("<>:\"/\\|?*", c) == nullptr)
            out += c;
    return out;
}

std::string o_devices_log_path(void) {
    std::lock_guard<std::mutex> lock(mod().mutex);
    return mod().logpath;
}

void o_devices_prune_logs(const char *dir, size_t keep_files, uint64_t keep_bytes, uint64_t live_bound) {
    if (Q_str_isempty(dir))
        return;
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return;
    DIR *d = fdopendir(dfd);
    if (d == nullptr) {
        close(dfd);
        return;
    }
    struct LogFile {
        std::string name;
        int64_t mtime_ns;
        uint64_t bytes;
        bool live;
    };
    // Files this process has open (a device's live log) are never removed:
    // they count, and the others make room.
    std::set<std::pair<dev_t, ino_t>> open_here;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(fds)) {
            struct stat st {};
            if (e->d_name[0] != '.' && fstatat(dirfd(fds), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                open_here.emplace(st.st_dev, st.st_ino);
        }
        closedir(fds);
    }
    std::vector<LogFile> files;
    uint64_t total = 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        struct stat st {};
        if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const bool live = open_here.count({st.st_dev, st.st_ino}) != 0;
        // A live file may still grow to its bound: it counts as that much.
        const uint64_t bytes = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), live ? live_bound : 0);
        files.push_back(
            {name, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, bytes, live});
        total += bytes;
    }
    // Oldest first; names start with the time they were made.
    std::sort(files.begin(), files.end(), [](const LogFile &a, const LogFile &b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
    });
    size_t count = files.size();
    size_t removed = 0;
    for (const LogFile &f : files) {
        if (count <= keep_files && total <= keep_bytes)
            break;
        if (f.live)
            continue;
        if (unlinkat(dfd, f.name.c_str(), 0) == 0) {
            ++removed;
            total -= f.bytes;
        }
        --count;
    }
    closedir(d);
    if (removed > 0)
        dlog(O_LOG_INFO,
             "Device logs: removed the %zu oldest of the folder '%s' (it keeps %zu files, %llu bytes)",
             removed, dir, keep_files, static_cast<unsigned long long>(keep_bytes));
}

void o_devices_enable_logging(o_txn_t *txn) {
    std::string dir;
    uint32_t levels = QD_LOG_ERROR | QD_LOG_WARN | QD_LOG_INFO | QD_LOG_PARAMS;
    {
        std::lock_guard<std::mutex> lock(mod().mutex);
        if ((mod().logtype & LOG_FILE) == 0 || mod().logpath.empty())
            return;
        dir = mod().logpath;
        // "io" adds the link traces: each driver's trace keeps card data,
        // PINs and typed entries out of them.
        if ((mod().logtype & LOG_IO) != 0)
            levels |= QD_LOG_IO;
    }
    if (txn->device == nullptr)
        return;
    // Room for this device's file, up to its bound: the oldest files go
    // first (never one a device is writing).
    QD_dev_logging_set_file_max(O_DEVICES_LOG_FILE_BYTES);
    o_devices_prune_logs(dir.c_str(), O_DEVICES_LOG_FILES - 1,
                         uint64_t{O_DEVICES_LOG_BYTES} - uint64_t{O_DEVICES_LOG_FILE_BYTES},
                         O_DEVICES_LOG_FILE_BYTES);
    std::string name = o_devices_log_file_name(Q_time(), txn->device_id.c_str(), txn);
    char *path = Q_fs_path_join(dir.c_str(), name.c_str(), nullptr);
    QD_dev_logging_enable_file(txn->device, path, levels);
    Q_free(path);
}

bool o_devices_is_buffer_logging(o_txn_t *) {
    return false;
}

/* ---- device-library callbacks and flow support ------------------------------------- */

void o_devices_event_done(QD_result_t code, Q_hash_dict_t *res, void *arg) {
    auto *txn = static_cast<o_txn_t *>(arg);
    o_txn_log(O_LOG_DEBUG, txn->tranid, "Entered %s", "o_devices_event_done");
    std::lock_guard<std::mutex> runner(txn->runner_mutex);
    {
        std::lock_guard<std::mutex> result(txn->result_mutex);
        txn->device_result_code = static_cast<int>(code);
        Q_hash_dict_destroy(txn->device_result);
        // The library frees its own dictionary when this returns.
        txn->device_result = res != nullptr ? Q_hash_dict_duplicate(res) : nullptr;
    }
    o_txn_log(O_LOG_SM_RUNNER, txn->tranid, "%s enque sm", "o_devices_event_done");
    o_txn_queue_sm_runner(txn);
}

int o_devices_get_res(o_txn_t *txn, Q_hash_dict_t **out) {
    std::lock_guard<std::mutex> lock(txn->result_mutex);
    int code = txn->device_result_code;
    Q_hash_dict_t *res = txn->device_result;
    txn->device_result_code = 0;
    txn->device_result = nullptr;
    if (out != nullptr && code != 0) {
        *out = res;
        return code;
    }
    if (out != nullptr)
        *out = nullptr;
    Q_hash_dict_destroy(res);
    return code;
}

int o_devices_wait_for_device(o_txn_t *txn) {
    bool drop = false;
    {
        std::lock_guard<std::mutex> lock(txn->result_mutex);
        txn->waiting_for_device = true;
        if (txn->device_result_code == 0)
            return Q_SM_WAIT;
        txn->waiting_for_device = false;
        drop = !txn->done && !txn->cancel_flow_started && txn->cancel_mark != O_CANCEL_NONE;
    }
    if (!drop)
        return Q_SM_NEXT;
    // The operation ended because of the cancel.  The reset takes effect
    // when the machine is run next, so this run stops here: a state after
    // this one could start another operation whose completion nobody waits
    // for once the reset abandons its wait, and that completion would then
    // be taken for the answer of a later operation (the close at the end,
    // whose own completion would come after the transaction is gone).
    o_devices_get_res(txn, nullptr);
    if (txn->sm == nullptr)
        return Q_SM_NEXT;
    Q_state_machine_reset(txn->sm, Q_SM_REASON_CANCEL);
    // Without a runner (a machine run by hand) the run goes on as before.
    return o_txn_queue_sm_runner(txn) ? Q_SM_WAIT : Q_SM_NEXT;
}

/* The dialog's thread calls this when the operator finished an entry page.
 * The transaction may be ending meanwhile (its end waits for the dialog's
 * thread while holding its own lock): nothing here touches it.  The loop
 * finds the GUI's holder by "o_id" and number, and wakes it only while it
 * still holds the GUI. */
void o_devices_wait_for_gui(o_txn_t *) {
    std::string holder;
    uint64_t tranid = 0;
    Q_event_t *el = gui_holder(holder, tranid);
    if (holder.empty() || el == nullptr)
        return;
    auto *task = new gui_task{holder, tranid, 0};
    if (!Q_event_queue_task(el, gui_do_answered, task))
        delete task;
}

uint32_t o_devices_status_map(int s) {
    // Transaction status numbers: CARD 1, CARD_IT 3, CARD_IS 4, CARD_ST 5,
    // CARD_I 6, CARD_S 7, CARD_T 8, EMVFLOW 9, CARDCLASS 12, REVERSAL 25.
    switch (s) {
    case 1:
        return 12;
    case 2:
        return 25;
    case 9:
    case 13:
        return 3;
    case 14:
        return 4;
    case 15:
        return 5;
    case 16:
        return 6;
    case 17:
        return 7;
    case 18:
        return 8;
    case 19:
        return 9;
    default:
        return 1;
    }
}

void o_devices_update_status(int device_status, void *arg) {
    auto *txn = static_cast<o_txn_t *>(arg);
    if (device_status == 0) {
        // The library ends every terminal operation with status 0 (cleared):
        // from then on the flow's own state says what the transaction does
        // (a sale waiting for the payment server is not reading a card).
        o_status_update(txn, 0, nullptr);
        return;
    }
    o_status_update(txn, o_devices_status_map(device_status), QD_status_to_str(QD_LANG_EN, device_status));
}

void o_devices_external_select(const char *data, void *arg) {
    o_status_update_external_select(static_cast<o_txn_t *>(arg), data);
}

std::string o_devices_error(const Q_hash_dict_t *res, int code) {
    const char *e = res != nullptr ? Q_hash_dict_get(res, "error") : nullptr;
    if (!Q_str_isempty(e))
        return e;
    if (code != 0)
        return QD_result_to_str(code);
    return "Error";
}

void o_devices_gui_canceled(int gui_reason, void *) {
    int reason = gui_reason == O_GUI_CANCEL_OPERATOR  ? O_CANCEL_REQUEST
                 : gui_reason == O_GUI_CANCEL_TIMEOUT ? O_CANCEL_TIMEOUT
                                                      : O_CANCEL_NONE;
    std::string holder;
    uint64_t tranid = 0;
    Q_event_t *el = gui_holder(holder, tranid);
    if (holder.empty() || el == nullptr || reason == O_CANCEL_NONE)
        return;
    auto *task = new gui_task{holder, tranid, reason};
    if (!Q_event_queue_task(el, gui_do_cancel, task))
        delete task;
}

/* ---- request utilities ------------------------------------------------------------ */

uint32_t o_get_entrymodes(o_txn_t *txn) {
    const o_merchinfo *mi = txn->merchinfo;
    bool contact = mi != nullptr && mi->emv_contact_allowed;
    bool cless = mi != nullptr && mi->emv_contactless_allowed;
    bool no_msr = false;
    if (mi != nullptr && mi->params != nullptr) {
        const char *v = Q_hash_dict_get(mi->params, "disable_msr_entry");
        no_msr = !Q_str_isempty(v) && Q_str_istrue(v);
    }
    uint32_t caps = txn->device_caps;
    uint32_t m = O_ENTRY_INSERT | O_ENTRY_TAP;
    if ((caps & QD_CAP_MSR) != 0 && !no_msr)
        m |= O_ENTRY_SWIPE;
    if ((caps & QD_CAP_EMV) != 0 && contact) {
        if (!((caps & QD_CAP_TAP) != 0 && cless))
            m &= ~O_ENTRY_TAP;
        if (txn->insert_only && txn->failed_insert <= 2)
            m = O_ENTRY_INSERT;
    } else if ((caps & QD_CAP_TAP) != 0 && cless) {
        m &= ~O_ENTRY_INSERT;
    } else {
        m &= ~(O_ENTRY_INSERT | O_ENTRY_TAP);
    }
    if (txn->failed_insert > 2)
        m &= ~O_ENTRY_INSERT;
    if (txn->failed_tap > 2)
        m &= ~O_ENTRY_TAP;
    if (txn->failed_swipe > 2)
        m &= ~O_ENTRY_SWIPE;
    return m & ~txn->excluded_modes;
}

int o_get_trantype(o_txn_t *txn) {
    if (txn->action == O_ACTION_TAB)
        return (txn->tab_action & O_TAB_OPEN) != 0 ? 10 : 1;
    switch (txn_seam().quorvan_action_type(txn)) {
    case 1:
        return 1;
    case 3:
        return 4;
    case 4:
        return 3;
    case 5:
        return 5;
    case 6:
        return 6;
    case 7:
        return 8;
    case 8:
        return 7;
    default:
        return 2;
    }
}

int o_get_inputtype(o_txn_t *txn) {
    const char *v = req(txn, "o_inputtype");
    static const struct {
        const char *word;
        int id;
    } types[] = {{"phonenum", 1}, {"invoicenum", 2}, {"zip", 3}, {"amount", 4}, {"email", 7}};
    for (const auto &t : types)
        if (!Q_str_isempty(v) && strcasecmp(v, t.word) == 0)
            return t.id;
    return 0;
}

char *o_caps_to_str(uint32_t bits) {
    static const struct {
        const char *name;
        uint32_t bits;
    } caps[] = {{"EMV", 0x1},
                {"MSR", 0x4},
                {"TAP", 0x2},
                {"MAC", 0x8},
                {"MACDUKPT", 0x10},
                {"E2E", 0x40},
                {"KEY", 0x100},
                {"PIN", 0x200},
                {"GIFTPIN", 0x400},
                {"SIGNATURE", 0x80},
                {"AMOUNTPROMPT", 0x6000},
                {"UPLOAD", 0x80000},
                {"PRINT", 0x100000},
                {"CASHDRAWER", 0x4000000},
                {"BARCODEREAD", 0x2000000},
                {"REBOOT", 0x200000},
                {"CONFIRM", 0x8000},
                {"FREEFORM", 0x10000},
                {"POLEDISPLAY", 0x800000},
                {"LIST", 0x20000}};
    std::string out;
    for (const auto &c : caps) {
        if ((bits & c.bits) == 0)
            continue;
        if (!out.empty())
            out += "|";
        out += c.name;
    }
    return dup(out);
}

/* ---- lists ---------------------------------------------------------------------- */

char *o_seriallist(void) {
    csv_table t({"port", "desc"});
    std::string ports = owned(lists_on() ? lines_of(&test_lists::serial) : Q_io_serial_enumerate());
    size_t start = 0;
    while (start < ports.size()) {
        size_t end = ports.find('\n', start);
        std::string line = ports.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? ports.size() : end + 1;
        if (line.empty())
            continue;
        std::string name = owned(Q_fs_path_basename(line.c_str()));
        t.row({line.c_str(), name.c_str()});
    }
    return t.csv();
}

char *o_hidlist(void) {
    csv_table t({"devicetype", "manufacturer", "model", "product", "serialnum", "path"});
    QD_enumerate_hid_t *l = QD_enumerate_hid_create();
    for (size_t i = 0; i < QD_enumerate_hid_len(l); ++i)
        t.row({QD_dev_type_to_str(QD_enumerate_hid_type(l, i)), QD_enumerate_hid_manuf(l, i),
               QD_enumerate_hid_model(l, i), QD_enumerate_hid_product(l, i), QD_enumerate_hid_serialnum(l, i),
               QD_enumerate_hid_path(l, i)});
    QD_enumerate_hid_destroy(l);
    return t.csv();
}

namespace {
/* The CSV of a Bluetooth enumeration, which it destroys. */
char *btlist_csv(QD_enumerate_bluetooth_t *l) {
    csv_table t({"name", "mac", "uuid"});
    for (size_t i = 0; i < QD_enumerate_bluetooth_len(l); ++i)
        t.row({QD_enumerate_bluetooth_name(l, i), QD_enumerate_bluetooth_mac(l, i),
               QD_enumerate_bluetooth_service_uuid(l, i)});
    QD_enumerate_bluetooth_destroy(l);
    return t.csv();
}
} // namespace

char *o_btlist(void) {
    return btlist_csv(QD_enumerate_bluetooth_create());
}

char *o_blelist(void) {
    csv_table t({"devicetype", "name", "identifier"});
    QD_enumerate_ble_t *l = QD_enumerate_ble_create(0);
    for (size_t i = 0; i < QD_enumerate_ble_len(l); ++i)
        t.row({QD_dev_type_to_str(QD_enumerate_ble_type(l, i)), QD_enumerate_ble_name(l, i),
               QD_enumerate_ble_identifier(l, i)});
    QD_enumerate_ble_destroy(l);
    return t.csv();
}

bool o_devices_ble_scan(uint64_t timeout_ms, std::string &err) {
    if (lists_on())
        return true;
    char *found = nullptr;
    std::string why(256, '\0');
    bool ok = Q_io_ble_scan(timeout_ms, &found, why.data(), why.size());
    Q_free(found);
    if (!ok)
        err = why.c_str();
    return ok;
}

char *o_blesrvlist(void) {
    csv_table t({"devicetype", "name", "service"});
    QD_enumerate_blesrv_t *l = QD_enumerate_blesrv_create();
    for (size_t i = 0; i < QD_enumerate_blesrv_len(l); ++i)
        t.row({QD_dev_type_to_str(QD_enumerate_blesrv_type(l, i)), QD_enumerate_blesrv_name(l, i),
               QD_enumerate_blesrv_service_uuid(l, i)});
    QD_enumerate_blesrv_destroy(l);
    return t.csv();
}

char *o_mfilist(void) {
    // "hardwre revision" is the column name clients already read.
    csv_table t({"devicetype", "name", "protocol", "serialnum", "manufacturer", "model number",
                 "firmware revision", "hardwre revision"});
    QD_enumerate_mfi_t *l = QD_enumerate_mfi_create();
    for (size_t i = 0; i < QD_enumerate_mfi_len(l); ++i)
        t.row({QD_dev_type_to_str(QD_enumerate_mfi_type(l, i)), QD_enumerate_mfi_name(l, i),
               QD_enumerate_mfi_protocol(l, i), QD_enumerate_mfi_serialnum(l, i),
               QD_enumerate_mfi_manufacturer(l, i), QD_enumerate_mfi_model_number(l, i),
               QD_enumerate_mfi_firmware_revision(l, i), QD_enumerate_mfi_hardware_revision(l, i)});
    QD_enumerate_mfi_destroy(l);
    return t.csv();
}

char *o_ipclientlist(void) {
    return o_deviceserver_ipclientlist();
}

char *o_devicetypes(void) {
    csv_table t({"devicetype", "manufacturer", "model", "connectivity", "functionality"});
    QD_enumerate_types_t *l = QD_enumerate_types_create(true);
    for (size_t i = 0; i < QD_enumerate_types_len(l); ++i) {
        std::string conns = owned(QD_conns_to_string(QD_enumerate_types_conns(l, i)));
        std::string caps = owned(o_caps_to_str(QD_enumerate_types_generic_caps(l, i)));
        t.row({QD_dev_type_to_str(QD_enumerate_types_type(l, i)), QD_enumerate_types_manuf(l, i),
               QD_enumerate_types_model(l, i), conns.c_str(), caps.c_str()});
    }
    QD_enumerate_types_destroy(l);
    return t.csv();
}

std::string o_devices_list_for_action(uint64_t action, std::string &error) {
    switch (action) {
    case O_ACTION_BLELIST:
        return owned(o_blesrvlist());
    case O_ACTION_DEVICETYPES:
        return owned(o_devicetypes());
    case O_ACTION_MFILIST:
        return owned(o_mfilist());
    case O_ACTION_SERIALLIST:
        return owned(o_seriallist());
    case O_ACTION_BLUETOOTHLIST: {
        // "Nothing paired" and "no Bluetooth service" must not look alike:
        // a list the platform could not make is null.
        QD_enumerate_bluetooth_t *l = QD_enumerate_bluetooth_create();
        if (l == nullptr) {
            std::string why(256, '\0');
            Q_io_bt_paired(nullptr, why.data(), why.size());
            error = "Could not list Bluetooth devices: " + std::string(why.c_str());
            return "";
        }
        return owned(btlist_csv(l));
    }
    case O_ACTION_HIDLIST:
    case O_ACTION_USBLIST:
        return owned(o_hidlist());
    case O_ACTION_IPCLIENTLIST:
        return owned(o_ipclientlist());
    default:
        return "";
    }
}
