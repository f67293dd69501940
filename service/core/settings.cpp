/* The settings file: key table, loading with conversion of old names, and
 * saving by three-way merge onto the file as it is on disk. */
#include "core/settings.h"

#include "core/logging.h"
#include "core/util.h"

#include <corlane/fs.h>
#include <corlane/ini.h>
#include <corlane/text.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct KeyRow {
    uint32_t id;
    const char *name; /* "section/key" */
};

/* One row per key, in the order saving walks them.  The rows of one section
 * stand together; the allow-list rows keep their historical order. */
const KeyRow key_rows[] = {
    {1, "payment_server/host"},
    {2, "payment_server/port"},
    {3, "payment_server/ssl_auth_cert"},
    {4, "payment_server/ssl_auth_key"},
    {5, "payment_server/ssl_cadir"},
    {6, "payment_server/ssl_cert_validate"},
    {7, "payment_server/persist_conn"},
    {8, "ordanel/port"},
    {9, "ordanel/proxy_protocol_port"},
    {10, "ordanel/sharedsecret"},
    {11, "ordanel/sharedsecret_mc"},
    {12, "ordanel/enable_modifyconfig"},
    {13, "ordanel/localonly"},
    {14, "ordanel/ssl_cadir"},
    {15, "ordanel/ssl_cert"},
    {16, "ordanel/ssl_key"},
    {17, "ordanel/ssl_protocols"},
    {18, "ordanel/ssl_ciphers"},
    {19, "ordanel/idle_conn_timeout"},
    {20, "ordanel/req_receive_timeout"},
    {21, "ordanel/req_max_size"},
    {22, "ordanel/max_conns"},
    {23, "ordanel/password_iterations"},
    {24, "ordanel/cardwait"},
    {26, "ordanel/unsupportedcard"},
    {27, "ordanel/signaturetimeout"},
    {28, "ordanel/guimode"},
    {29, "ordanel/serialquirks"},
    {30, "ordanel/event_loop"},
    {31, "ordanel/nodeid"},
    {32, "device_server/ipserver"},
    {33, "device_server/ipserver_standalone"},
    {34, "device_server/sslserver"},
    {35, "device_server/sslserver_standalone"},
    {36, "device_server/ssl_cert"},
    {37, "device_server/ssl_key"},
    {38, "device_server/ssl_cadir"},
    {39, "device_server/ssl_protocols"},
    {40, "device_server/ssl_ciphers"},
    {41, "device_server/max_conns"},
    {42, "device_server/heartbeat_count"},
    {43, "db/type"},
    {44, "db/connection"},
    {45, "db/ro_connection"},
    {46, "db/conn_flags"},
    {47, "db/num_conns"},
    {48, "db/num_ro_conns"},
    {49, "db/to_reconnect"},
    {50, "db/to_idle"},
    {51, "db/to_fallback"},
    {52, "db/username"},
    {53, "db/password"},
    {54, "logging/level"},
    {55, "logging/system"},
    {56, "logging/time_prefix"},
    {57, "logging/syslog_facility"},
    {58, "logging/tcpsyslog_host"},
    {59, "logging/tcpsyslog_port"},
    {60, "logging/tcpsyslog_bufsize"},
    {61, "logging/file_directory"},
    {62, "logging/file_keep"},
    {63, "logging/file_archive"},
    {64, "logging/file_archive_ext"},
    {65, "logging/file_rotate_autostart"},
    {66, "logging/file_rotate_days"},
    {67, "logging/file_rotate_size"},
    {68, "logging/device"},
    {69, "tab/only_standin"},
    {70, "standin/enabled"},
    {71, "standin/auth_code"},
    {72, "standin/verbiage_approve"},
    {73, "standin/verbiage_decline"},
    {74, "standin/max_trans"},
    {75, "standin/max_tran_amount"},
    {76, "standin/max_aggregate_amount"},
    {77, "standin/max_offline_time"},
    {78, "standin/upload_interval"},
    {79, "standin/keep_response_days"},
    {80, "deny_list/time_span"},
    {81, "deny_list/time_span_fail"},
    {82, "deny_list/ban_time"},
    {83, "deny_list/ban_extend"},
    {84, "deny_list/allowlist"},
    {87, "deny_list/health_check_list"},
    {89, "deny_list/allowlist_log"},
    {85, "deny_list/unauthenticated_allowlist"},
    {86, "deny_list/master_command_allowlist"},
    {90, "deny_list/max_connect"},
    {91, "deny_list/max_requests"},
    {92, "deny_list/max_failures"},
    {93, "deny_list/max_authentication_failures"},
    {94, "deny_list/max_device_failures"},
    {95, "deny_list/max_device_open_failures_perdevice"},
    {96, "deny_list/max_device_open_failures_num_devices"},
    {97, "deny_list/max_ping"},
    {98, "deny_list/max_status"},
    {99, "deny_list/max_action"},
    {100, "deny_list/max_req_over_size"},
    {101, "rcpt/enable"},
    {102, "rcpt/type"},
    {103, "rcpt/params"},
    {104, "rcpt/use_merch_lang"},
    {105, "device_server/terminals"},
    {106, "ordanel/proxy_relays"},
    {107, "ordanel/lanes"},
};

/* Clients written against older releases send the cardwait key with four
 * trailing blanks in its dot spelling; it is accepted beside the plain one. */
const char *const cardwait_padded_dot = "ordanel.cardwait    ";

/* Settings that name a program the service runs: settable in the file only,
 * never through a request. */
const uint32_t program_settings[] = {O_LOGGING_FILE_ARCHIVE};

struct SectionRename {
    const char *old_name;
    const char *new_name;
};
const SectionRename section_renames[] = {{"quorvan", "payment_server"}, {"blacklist", "deny_list"}};

struct KeyRename {
    const char *old_name;
    uint32_t id;
};
const KeyRename key_renames[] = {
    {"ordanel/unauthenticated_whitelist", O_DENY_LIST_UNAUTHENTICATED_ALLOWLIST},
    {"ordanel/master_command_whitelist", O_DENY_LIST_MASTER_COMMAND_ALLOWLIST},
    {"deny_list/whitelist", O_DENY_LIST_ALLOWLIST},
    {"deny_list/unauthenticated_whitelist", O_DENY_LIST_UNAUTHENTICATED_ALLOWLIST},
    {"deny_list/master_command_whitelist", O_DENY_LIST_MASTER_COMMAND_ALLOWLIST},
    {"deny_list/whitelist_log", O_DENY_LIST_ALLOWLIST_LOG},
};

struct Names {
    std::vector<std::string> dot; /* parallel to key_rows */
    Names() {
        for (const KeyRow &r : key_rows) {
            std::string d = r.name;
            d[d.find('/')] = '.';
            dot.push_back(d);
        }
    }
};

const Names &names() {
    static const Names n;
    return n;
}

std::string ascii_lower(const char *s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

/* Every spelling of every id, lower case: name look-ups run on the request
 * path (several per request), where a scan of the table was a visible cost.
 * The first row of a spelling wins, as the scan did. */
struct NameIndex {
    std::unordered_map<std::string, o_setting_t> ids;
    NameIndex() {
        ids.emplace(ascii_lower(cardwait_padded_dot), O_ORDANEL_CARDWAIT);
        for (size_t i = 0; i < sizeof key_rows / sizeof key_rows[0]; i++) {
            const auto id = static_cast<o_setting_t>(key_rows[i].id);
            ids.emplace(ascii_lower(key_rows[i].name), id);
            ids.emplace(ascii_lower(names().dot[i].c_str()), id);
        }
    }
};

const NameIndex &name_index() {
    static const NameIndex n;
    return n;
}

long row_of(uint32_t id) {
    /* The row of each id, built once (ids are small numbers). */
    static const std::vector<long> rows = [] {
        std::vector<long> r;
        for (size_t i = 0; i < sizeof key_rows / sizeof key_rows[0]; i++) {
            if (key_rows[i].id >= r.size())
                r.resize(key_rows[i].id + 1, -1);
            if (r[key_rows[i].id] < 0)
                r[key_rows[i].id] = static_cast<long>(i);
        }
        return r;
    }();
    return id < rows.size() ? rows[id] : -1;
}

struct IniDeleter {
    void operator()(Q_ini_t *p) const { Q_ini_destroy(p); }
};
struct IniSettingsDeleter {
    void operator()(Q_ini_settings_t *p) const { Q_ini_settings_destroy(p); }
};
using IniPtr = std::unique_ptr<Q_ini_t, IniDeleter>;

/* Readers share the lock: every request reads settings, and a save (the only
 * writer besides init and destroy) is rare. */
struct State {
    std::shared_mutex mu;
    std::unique_ptr<Q_ini_settings_t, IniSettingsDeleter> settings;
    IniPtr loaded;
    IniPtr orig;
    std::unique_ptr<std::string> fname;
    /* Keys the file gives more than once, "section/key" one a line. */
    std::string duplicates;
    /* Records replaced by saves: kept so that text handed out stays valid. */
    std::vector<IniPtr> retired;
    /* What the last save replaced, for o_settings_restore_saved: the file's
     * bytes as they were (none when there was no file), the records and
     * the payment-server port. */
    struct Undo {
        bool held = false;
        bool had_file = false;
        std::string bytes;
        IniPtr loaded;
        IniPtr orig;
        uint16_t payment_port = 0;
    } undo;
};

State &state() {
    static State s;
    return s;
}

std::atomic<uint16_t> payment_port{0};

using ordanel::util::put_err;

Q_ini_settings_t *make_ini_settings() {
    Q_ini_settings_t *s = Q_ini_settings_create();
    if (!s)
        return nullptr;
    Q_ini_settings_set_quote(s, '"', '"');
    Q_ini_settings_set_dup_mode(s, Q_INI_DUP_LAST);
    Q_ini_settings_set_multi_mode(s, Q_INI_MULTI_LINES);
    Q_ini_settings_set_options(s, Q_INI_OPT_NOCASE);
    return s;
}

/* A second read that keeps every occurrence shows which keys were given
 * twice: the service keeps the last one, and says so in the log. */
std::string find_duplicates(const char *path) {
    std::unique_ptr<Q_ini_settings_t, IniSettingsDeleter> all(make_ini_settings());
    if (!all || !Q_ini_settings_set_dup_mode(all.get(), Q_INI_DUP_ALL))
        return {};
    IniPtr ini(Q_ini_read_file(all.get(), path, nullptr, 0));
    if (!ini)
        return {};
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> names(Q_ini_list(ini.get(), ""),
                                                                    Q_hash_dict_destroy);
    std::string out;
    for (size_t i = 0, n = Q_hash_dict_count(names.get()); i < n; ++i) {
        const char *name = Q_hash_dict_key_at(names.get(), i);
        if (name != nullptr && Q_ini_count(ini.get(), name) > 1) {
            out += name;
            out += '\n';
        }
    }
    return out;
}

std::string value_copy(const Q_ini_t *ini, const char *name) {
    const char *v = Q_ini_get(ini, name);
    return v ? std::string(v) : std::string();
}

/* Old section and key spellings to the current ones.  Where both spellings
 * are present the current one keeps its value. */
void convert_old_names(Q_ini_t *ini) {
    for (const SectionRename &sr : section_renames) {
        std::string prefix = std::string(sr.old_name) + "/";
        Q_hash_dict_t *keys = Q_ini_list(ini, prefix.c_str());
        std::vector<std::pair<std::string, std::string>> pairs;
        for (size_t i = 0; i < Q_hash_dict_count(keys); i++)
            pairs.emplace_back(Q_hash_dict_key_at(keys, i), Q_hash_dict_value_at(keys, i));
        Q_hash_dict_destroy(keys);
        for (const auto &[name, value] : pairs) {
            std::string new_name = std::string(sr.new_name) + "/" + name.substr(name.find('/') + 1);
            if (!Q_ini_has(ini, new_name.c_str()))
                Q_ini_set(ini, new_name.c_str(), value.c_str());
            Q_ini_remove(ini, name.c_str());
        }
        Q_ini_section_remove(ini, sr.old_name);
    }
    for (const KeyRename &kr : key_renames) {
        if (!Q_ini_has(ini, kr.old_name))
            continue;
        std::string value = value_copy(ini, kr.old_name);
        const char *new_name = o_settings_get_key_name(static_cast<o_setting_t>(kr.id));
        if (!Q_ini_has(ini, new_name))
            Q_ini_set(ini, new_name, value.c_str());
        Q_ini_remove(ini, kr.old_name);
    }
}

/* The value a request gives for a row: the slash spelling, the dot spelling,
 * then the older spellings; NULL when none is present. */
const char *request_row_value(const Q_hash_dict_t *dict, size_t row) {
    const KeyRow &r = key_rows[row];
    if (const char *v = Q_hash_dict_get(dict, r.name))
        return v;
    if (const char *v = Q_hash_dict_get(dict, names().dot[row].c_str()))
        return v;
    if (r.id == O_ORDANEL_CARDWAIT) {
        if (const char *v = Q_hash_dict_get(dict, cardwait_padded_dot))
            return v;
    }
    if (std::strncmp(r.name, "payment_server/", 15) == 0) {
        std::string key = r.name + 15;
        if (const char *v = Q_hash_dict_get(dict, ("quorvan/" + key).c_str()))
            return v;
        if (const char *v = Q_hash_dict_get(dict, ("quorvan." + key).c_str()))
            return v;
    }
    return nullptr;
}

bool is_program_setting(uint32_t id) {
    for (uint32_t p : program_settings) {
        if (p == id)
            return true;
    }
    return false;
}

/* A port text read as an unsigned number; text that is not a whole number
 * reads as 0. */
unsigned long long read_port(const char *text) {
    uint64_t v = 0;
    if (!Q_str_to_uint64(text, &v))
        return 0;
    return v;
}

} // namespace

namespace {

constexpr o_setting_t money_settings[] = {O_STANDIN_MAX_TRAN_AMOUNT, O_STANDIN_MAX_AGGREGATE_AMOUNT};

/* "" when value may stand for the money setting id, else why not. */
std::string money_problem(o_setting_t id, const char *value) {
    int64_t cents = 0;
    if (Q_str_isempty(value) || Q_atofi_prec_ex(value, 2, &cents))
        return "";
    return std::string(o_settings_get_key_name(id)) + " (" + value + ") is not an amount of money";
}

} // namespace

extern "C" {

bool o_settings_init(const char *path, char *err, size_t errlen) {
    State &st = state();
    o_settings_destroy();
    if (Q_str_isempty(path)) {
        put_err(err, errlen, "no settings file given");
        return false;
    }
    std::lock_guard lock(st.mu);
    st.settings.reset(make_ini_settings());
    char rerr[512] = "";
    IniPtr ini(Q_ini_read_file(st.settings.get(), path, rerr, sizeof rerr));
    if (!ini) {
        put_err(err, errlen, rerr);
        st.settings.reset();
        return false;
    }
    st.duplicates = find_duplicates(path);
    convert_old_names(ini.get());
    st.orig.reset(Q_ini_duplicate(ini.get()));
    st.loaded = std::move(ini);
    st.fname = std::make_unique<std::string>(path);
    return true;
}

char *o_settings_duplicate_keys(void) {
    State &st = state();
    std::shared_lock lock(st.mu);
    return st.duplicates.empty() ? nullptr : Q_strdup_printf("%s", st.duplicates.c_str());
}

void o_settings_destroy(void) {
    State &st = state();
    std::lock_guard lock(st.mu);
    st.duplicates.clear();
    st.undo = State::Undo{};
    st.loaded.reset();
    st.orig.reset();
    st.retired.clear();
    st.settings.reset();
    st.fname.reset();
}

bool o_settings_has_value(o_setting_t id) {
    const char *name = o_settings_get_key_name(id);
    State &st = state();
    std::shared_lock lock(st.mu);
    return name && st.loaded && Q_ini_has(st.loaded.get(), name);
}

const char *o_settings_get_value(o_setting_t id) {
    const char *name = o_settings_get_key_name(id);
    State &st = state();
    std::shared_lock lock(st.mu);
    if (!name || !st.loaded)
        return nullptr;
    return Q_ini_get(st.loaded.get(), name);
}

char *o_settings_dup_value(o_setting_t id) {
    const char *name = o_settings_get_key_name(id);
    State &st = state();
    std::shared_lock lock(st.mu);
    if (!name || !st.loaded)
        return nullptr;
    const char *v = Q_ini_get(st.loaded.get(), name);
    return v ? Q_strdup_printf("%s", v) : nullptr;
}

const char *o_settings_get_key_name(o_setting_t id) {
    long row = row_of(static_cast<uint32_t>(id));
    return row < 0 ? nullptr : key_rows[row].name;
}

const char *o_settings_get_key_name_dot(o_setting_t id) {
    long row = row_of(static_cast<uint32_t>(id));
    return row < 0 ? nullptr : names().dot[static_cast<size_t>(row)].c_str();
}

char *o_settings_source(const char *name, void *) {
    o_setting_t id = o_settings_id_from_name(name);
    return id == O_SETTING_NONE ? nullptr : o_settings_dup_value(id);
}

o_setting_t o_settings_id_from_name(const char *name) {
    if (!name)
        return O_SETTING_NONE;
    const auto &ids = name_index().ids;
    auto it = ids.find(ascii_lower(name));
    return it == ids.end() ? O_SETTING_NONE : it->second;
}

bool o_settings_money_ok(char *err, size_t errlen) {
    for (o_setting_t id : money_settings) {
        std::string why = money_problem(id, o_settings_get_value(id));
        if (!why.empty()) {
            put_err(err, errlen, why);
            return false;
        }
    }
    return true;
}

size_t o_settings_unread_keys(const Q_hash_dict_t *dict, char *out, size_t outlen) {
    if (out && outlen)
        out[0] = '\0';
    if (!dict)
        return 0;
    /* The values the save reads, by their address in the request: a key
     * whose value is not among them is not read. */
    std::vector<const char *> read;
    for (size_t i = 0; i < sizeof key_rows / sizeof key_rows[0]; i++) {
        if (const char *v = request_row_value(dict, i))
            read.push_back(v);
    }
    std::string list;
    size_t count = 0;
    for (size_t i = 0; i < Q_hash_dict_count(dict); i++) {
        const char *key = Q_hash_dict_key_at(dict, i);
        const char *value = Q_hash_dict_value_at(dict, i);
        if (!key || !std::strpbrk(key, "/.") || std::find(read.begin(), read.end(), value) != read.end())
            continue;
        list += (count++ ? ", " : "") + std::string(key);
    }
    put_err(out, outlen, list);
    return count;
}

bool o_settings_save_dict(const Q_hash_dict_t *dict, bool *write_failed, char *err, size_t errlen) {
    if (write_failed)
        *write_failed = false;
    State &st = state();
    std::unique_lock lock(st.mu);
    if (!st.loaded || !st.fname) {
        put_err(err, errlen, "Settings are not loaded");
        return false;
    }
    if (!dict) {
        put_err(err, errlen, "No settings given");
        return false;
    }
    st.undo = State::Undo{};

    /* Check everything before touching anything. */
    uint16_t new_port = 0;
    long port_row = row_of(O_PAYMENT_SERVER_PORT);
    if (const char *pv = request_row_value(dict, static_cast<size_t>(port_row)); pv && *pv) {
        unsigned long long port = read_port(pv);
        if (port < 1 || port > 65535) {
            put_err(err, errlen, "Payment Server port (" + std::to_string(port) + ") is invalid");
            return false;
        }
        new_port = static_cast<uint16_t>(port);
    }
    /* An empty value leaves a key as it is; for a key that is set, that
     * would answer a change that was not made. */
    for (size_t i = 0; i < sizeof key_rows / sizeof key_rows[0]; i++) {
        const char *v = request_row_value(dict, i);
        if (v != nullptr && *v == '\0' && !Q_str_isempty(Q_ini_get(st.loaded.get(), key_rows[i].name))) {
            put_err(err, errlen,
                    std::string("Setting '") + key_rows[i].name +
                        "' cannot be cleared by a request: remove it from the settings file and restart");
            return false;
        }
    }
    for (o_setting_t id : money_settings) {
        std::string why = money_problem(id, request_row_value(dict, static_cast<size_t>(row_of(id))));
        if (!why.empty()) {
            put_err(err, errlen, why);
            return false;
        }
    }

    IniPtr changed(Q_ini_duplicate(st.loaded.get()));
    if (!changed) {
        put_err(err, errlen, "Out of memory while saving settings");
        return false;
    }
    for (size_t i = 0; i < sizeof key_rows / sizeof key_rows[0]; i++) {
        const char *v = request_row_value(dict, i);
        if (Q_str_isempty(v))
            continue;
        const char *cur = Q_ini_get(st.loaded.get(), key_rows[i].name);
        if (cur && std::strcmp(cur, v) == 0)
            continue;
        if (is_program_setting(key_rows[i].id)) {
            put_err(err, errlen,
                    std::string("Setting '") + key_rows[i].name +
                        "' names a program to run and can only be changed in the settings file");
            return false;
        }
        if (!Q_ini_set(changed.get(), key_rows[i].name, v)) {
            put_err(err, errlen, std::string("Could not set '") + key_rows[i].name + "'");
            return false;
        }
    }

    /* Apply the changes onto the file as it is now, so that hand edits made
     * since start-up survive.  Its bytes are kept: a change that cannot take
     * effect puts them back as they were. */
    IniPtr disk;
    std::string disk_bytes;
    bool had_file = Q_fs_path_exists(st.fname->c_str());
    if (had_file) {
        char rerr[512] = "";
        std::string why;
        char *data = nullptr;
        size_t len = 0;
        if (Q_fs_file_read_bytes(st.fname->c_str(), Q_INI_DEFAULT_MAX_SIZE, &data, &len, rerr, sizeof rerr) ==
            Q_FS_OK) {
            disk_bytes.assign(data, len);
            Q_free(data);
            disk.reset(
                Q_ini_read_str(st.settings.get(), disk_bytes.data(), disk_bytes.size(), rerr, sizeof rerr));
            why = *st.fname + ": ";
        }
        if (!disk) {
            put_err(err, errlen, "Could not re-read settings before saving: " + why + rerr);
            return false;
        }
        convert_old_names(disk.get());
    } else {
        disk.reset(Q_ini_duplicate(st.orig.get()));
    }
    IniPtr merged(Q_ini_merge(changed.get(), disk.get(), st.orig.get()));
    IniPtr next_loaded(merged ? Q_ini_duplicate(merged.get()) : nullptr);
    if (!merged || !next_loaded) {
        put_err(err, errlen, "Out of memory while saving settings");
        return false;
    }

    /* A file that now holds a secret is read by its owner (and group)
     * alone, as the start requires: written so from its first byte, and not
     * written at all when that mode cannot be had. */
    unsigned drop = 0;
    for (o_setting_t id : {O_ORDANEL_SHAREDSECRET, O_ORDANEL_SHAREDSECRET_MC, O_DB_PASSWORD}) {
        if (!Q_str_isempty(Q_ini_get(merged.get(), key_rows[static_cast<size_t>(row_of(id))].name)))
            drop = 0007;
    }
    char werr[512] = "";
    ordanel::util::QStr text(Q_ini_write_str(st.settings.get(), merged.get(), werr, sizeof werr));
    if (!text || Q_fs_file_write_bytes_drop(st.fname->c_str(), text.get(), std::strlen(text.get()), drop,
                                            werr, sizeof werr) != Q_FS_OK) {
        // The caller's answer carries the fixed text; the reason goes to the log.
        o_logging_log(O_LOG_ERROR, 0, O_LOGID_SYS, "Could not save settings to ini: %s", werr);
        put_err(err, errlen, "Could not save settings to ini");
        if (write_failed)
            *write_failed = true;
        return false;
    }

    /* Written: now the new values take effect. */
    st.undo.held = true;
    st.undo.had_file = had_file;
    st.undo.bytes = std::move(disk_bytes);
    st.undo.loaded.reset(Q_ini_duplicate(st.loaded.get()));
    st.undo.orig = std::move(st.orig);
    st.undo.payment_port = payment_port.load();
    st.retired.push_back(std::move(st.loaded));
    st.loaded = std::move(next_loaded);
    st.orig = std::move(merged);
    if (new_port)
        payment_port.store(new_port);
    std::string host = value_copy(st.loaded.get(), "payment_server/host");
    std::string port = value_copy(st.loaded.get(), "payment_server/port");
    lock.unlock();
    o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "INIT: Current payment server: '%s:%s'", host.c_str(),
                  port.c_str());
    return true;
}

bool o_settings_changed_by_save(o_setting_t id) {
    const char *name = o_settings_get_key_name(id);
    State &st = state();
    std::shared_lock lock(st.mu);
    if (!name || !st.undo.held || !st.undo.loaded || !st.loaded)
        return false;
    const char *was = Q_ini_get(st.undo.loaded.get(), name);
    const char *now = Q_ini_get(st.loaded.get(), name);
    if (!was || !now)
        return was != now;
    return std::strcmp(was, now) != 0;
}

bool o_settings_restore_saved(char *err, size_t errlen) {
    State &st = state();
    std::unique_lock lock(st.mu);
    if (!st.undo.held || !st.undo.loaded || !st.undo.orig || !st.fname) {
        put_err(err, errlen, "No saved change to undo");
        return false;
    }
    /* The file first: when it cannot be put back, the running service keeps
     * the values the file holds. */
    char werr[512] = "";
    int rc = st.undo.had_file ? Q_fs_file_write_bytes(st.fname->c_str(), st.undo.bytes.data(),
                                                      st.undo.bytes.size(), werr, sizeof werr)
                              : Q_fs_file_delete(st.fname->c_str(), werr, sizeof werr);
    if (rc != Q_FS_OK && !(rc == Q_FS_NOT_FOUND && !st.undo.had_file)) {
        put_err(err, errlen, std::string("Could not restore the settings file: ") + werr);
        return false;
    }
    st.retired.push_back(std::move(st.loaded));
    st.loaded = std::move(st.undo.loaded);
    st.orig = std::move(st.undo.orig);
    payment_port.store(st.undo.payment_port);
    st.undo = State::Undo{};
    return true;
}

unsigned o_settings_unsupportedcard_req_type(void) {
    static const o_flag_name_t map[] = {
        {"txnreq", O_UNSUPPORTEDCARD_TXNREQ}, {"cardreq", O_UNSUPPORTEDCARD_CARDREQ}, {nullptr, 0}};
    std::unique_ptr<char, decltype(&Q_free)> v(o_settings_dup_value(O_ORDANEL_UNSUPPORTEDCARD), &Q_free);
    if (Q_str_istrue(v.get()))
        return O_UNSUPPORTEDCARD_TXNREQ | O_UNSUPPORTEDCARD_CARDREQ;
    return static_cast<unsigned>(o_settings_parse_flag_list(v.get(), map));
}

const char *o_settings_ini_filename(void) {
    State &st = state();
    std::lock_guard lock(st.mu);
    return st.fname ? st.fname->c_str() : nullptr;
}

uint16_t o_settings_payment_port(void) {
    return payment_port.load();
}

void o_settings_set_payment_port(uint16_t port) {
    payment_port.store(port);
}

uint64_t o_settings_parse_flag_list(const char *text, const o_flag_name_t *map) {
    if (Q_str_isempty(text) || !map)
        return 0;
    uint64_t bits = 0;
    std::string s = text;
    size_t start = 0;
    while (start <= s.size()) {
        size_t bar = s.find('|', start);
        if (bar == std::string::npos)
            bar = s.size();
        std::unique_ptr<char, decltype(&Q_free)> word(Q_strdup_trim(s.substr(start, bar - start).c_str()),
                                                      &Q_free);
        for (const o_flag_name_t *m = map; m->name; m++) {
            if (Q_str_caseeq(word.get(), m->name)) {
                bits |= m->code;
                break;
            }
        }
        start = bar + 1;
    }
    return bits;
}

} // extern "C"
