/* Start-up, shutdown and the running state of the service. */
#include "core/startup.h"
#include "core/txn.h"

#include "core/denylist.h"
#include "core/denylist_records.h"
#include "core/deviceserver.h"
#include "core/intake_seam.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/shared.h"
#include "core/upload_timer.h"
#include "core/util.h"

#include <corlane/backtrace.h>
#include <corlane/fs.h>
#include <corlane/io.h>
#include <corlane/options.h>
#include <corlane/rand.h>
#include <corlane/text.h>
#include <corlane/time.h>
#include <panvy/card.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ORDANEL_BUILD_PLATFORM
#define ORDANEL_BUILD_PLATFORM "linux x86_64"
#endif

namespace {

using ordanel::util::put_err;
using ordanel::util::QStr;

std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string strprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *raw = nullptr;
    if (vasprintf(&raw, fmt, ap) < 0)
        raw = nullptr;
    va_end(ap);
    std::string out = raw ? raw : "";
    free(raw);
    return out;
}

/* ---- process state ------------------------------------------------------ */

struct Process {
    std::string argv0, abs_argv0, abs_argv0_dir;
    std::string version;
    int64_t build_ts = 0;

    int ini_status = 1;
    std::string ini_error;
    std::string ini_directory;
    std::string ini_path;
    std::vector<uint64_t> service_ports;

    std::string lock_dir; /* set by tests; empty: o_instance_lock_dir chooses */
    int lock_fd = -1;
    std::string lock_path;

    std::mutex rand_mutex;
    Q_rand_t *rander = nullptr;

    std::mutex sys_mutex;
    bool sys_up = false;

    /* Filled once by o_init, only read until o_deinit. */
    std::unique_ptr<o_whitelist_t, decltype(&o_whitelist_destroy)> unauth_allow{nullptr,
                                                                                &o_whitelist_destroy};
    std::unique_ptr<o_whitelist_t, decltype(&o_whitelist_destroy)> mc_allow{nullptr, &o_whitelist_destroy};

    Q_event_t *el = nullptr;
    std::string loop_type;
    int64_t start_ts = 0;
};

Process &proc() {
    static Process p;
    return p;
}

bool opt_str_cb(char short_name, const char *long_name, const char *value, void *arg) {
    auto *opts = static_cast<o_options_t *>(arg);
    auto is = [&](char s, const char *l) { return short_name == s || (long_name && !strcmp(long_name, l)); };
    if (is('c', "config"))
        opts->config_path = value;
    else if (is('p', "port"))
        opts->port_override = value;
    else
        return false;
    return true;
}

bool opt_bool_cb(char short_name, const char *long_name, bool value, void *arg) {
    auto *opts = static_cast<o_options_t *>(arg);
    if (short_name == 's' || (long_name && !strcmp(long_name, "silent-startup"))) {
        opts->silent = value;
        return true;
    }
    return false;
}

void set_ini_error_once(const std::string &msg) {
    if (proc().ini_error.empty())
        proc().ini_error = msg;
}

void crash_text_cb(const char *text, void *) {
    o_logging_log_emergency(text);
}
void crash_nonfatal_cb(const char *, void *) {}

/* ---- hooks of the deny list and the device records ----------------------- */

const char *bl_setting(void *, const char *dot_name) {
    /* Text owned by the settings; a save retires, never frees, what it
     * replaces, and the deny list copies the value at once anyway. */
    o_setting_t id = o_settings_id_from_name(dot_name);
    return id == O_SETTING_NONE ? nullptr : o_settings_get_value(id);
}

void bl_log(void *, unsigned tag, int id_type, Q_io_t *, const char *line) {
    /* The deny list's tags and id types are the service log's own bits. */
    o_logging_log(tag, 0, id_type, "%s", line);
}

void bl_log_refusal(void *, unsigned tag, int id_type, Q_io_t *, const char *peer, const char *reason,
                    const char *line) {
    /* Repeats of one peer's refusal are summed up, so that a peer refused
     * without pause cannot push the rest of the log out. */
    o_logging_log_refusal(tag, 0, id_type, peer, reason, line);
}

const char *bl_peer_addr(Q_io_t *conn) {
    /* A relayed client counts under its own address, not the relay's.  The
     * text lives until the next call on this thread; the deny list copies
     * it before asking again. */
    thread_local Q_proxy_info_t relayed;
    if (Q_io_proxy_info(conn, &relayed) && relayed.relayed)
        return relayed.src_addr;
    return Q_io_peer_addr(conn);
}

void bl_disconnect(Q_io_t *conn) {
    Q_io_disconnect(conn);
}

const char *bl_errcode_name(int code) {
    return o_errcode_from_enum(code);
}

void records_add_ipdevice_history(const char *ip, uint16_t port, int dev_type, const char *serial,
                                  int connect) {
    o_add_ipdevice_history(ip, port, dev_type, serial, connect != 0);
}

void records_add_conn_fail(const char *ip, uint16_t port, const char *error, int device_port) {
    o_add_conn_fail(ip, port, error, device_port != 0);
}

void install_service_hooks() {
    o_bl_env_t env{};
    env.setting = bl_setting;
    env.log = bl_log;
    env.log_refusal = bl_log_refusal;
    env.peer_addr = bl_peer_addr;
    env.disconnect = bl_disconnect;
    env.errcode_name = bl_errcode_name;
    // The action names join with the transaction module (o_action_to_str).
    // The device type names join with the device library (QD_dev_type_to_str).
    // The stats counters join with the transaction module, request intake and the device library.
    o_bl_set_env(&env);

    o_logging_records_t recs{};
    recs.add_ipdevice_history = records_add_ipdevice_history;
    recs.is_health_check_addr = o_bl_is_health_check_addr;
    recs.add_conn_fail = records_add_conn_fail;
    o_logging_set_records(&recs);
}

void remove_service_hooks() {
    o_logging_set_records(nullptr);
    o_bl_set_env(nullptr);
}

} // namespace

/* ---- crash handler ----------------------------------------------------- */

void o_crash_handler_init(void) {
    /* The handler masks its lines: the masking code is bound now, so the
     * handler does not wait on the dynamic linker. */
    char prime[] = "0";
    QC_pan_mask_text(prime, 1, '*');
    Q_backtrace_enable(Q_BACKTRACE_DEFAULT, crash_text_cb, crash_text_cb, crash_nonfatal_cb, nullptr);
}

void o_crash_handler_deinit(void) {
    /* The handler stays: a crash during the last steps of shutdown is still
     * reported (to standard error once the log is closed). */
}

/* ---- program path, version ------------------------------------------------ */

void o_setup_argv0(const char *argv0) {
    Process &p = proc();
    p.argv0 = p.abs_argv0 = p.abs_argv0_dir = "";
    if (Q_str_isempty(argv0))
        return;
    p.argv0 = argv0;
    if (argv0[0] == '/') {
        p.abs_argv0 = argv0;
    } else {
        char cwd[4096];
        p.abs_argv0 = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + argv0 : std::string(argv0);
    }
    QStr dir(Q_fs_path_dirname(p.abs_argv0.c_str()));
    p.abs_argv0_dir = dir ? dir.get() : "";
}

void o_destroy_argv0(void) {
    Process &p = proc();
    p.argv0.clear();
    p.abs_argv0.clear();
    p.abs_argv0_dir.clear();
}

const char *o_abs_argv0_dir(void) {
    return proc().abs_argv0_dir.c_str();
}

const char *o_version(void) {
    Process &p = proc();
    if (p.version.empty())
        p.version = strprintf("%d.%d.%d BUILD %d (%s)", 9, 19, 0, 72890, ORDANEL_BUILD_PLATFORM);
    return p.version.c_str();
}

int64_t o_build_ts(void) {
    Process &p = proc();
    if (p.build_ts == 0)
        Q_time_from_str("2023-02-08T14:09:26Z", &p.build_ts);
    return p.build_ts;
}

/* ---- command line ---------------------------------------------------------- */

bool o_parse_cmdline(int argc, const char *const *argv, o_options_t *opts, std::string *usage,
                     std::string *why) {
    *opts = o_options_t{};
    std::unique_ptr<Q_opt_t, decltype(&Q_opt_destroy)> parser(Q_opt_create(nullptr, nullptr), &Q_opt_destroy);
    if (!parser)
        return false;
    Q_opt_add_str(parser.get(), 'p', "port", "Port override", opt_str_cb, opts);
    Q_opt_add_str(parser.get(), 'c', "config", "Configuration file", opt_str_cb, opts);
    Q_opt_add_bool(parser.get(), 's', "silent-startup",
                   "Don't show error message if can't start. There will be no feedback if failed to start.",
                   opt_bool_cb, opts);
    if (Q_opt_parse(parser.get(), argc, argv, nullptr, 0))
        return true;
    if (why)
        *why = Q_opt_error(parser.get());
    if (usage) {
        *usage = strprintf("USAGE %s [options]\n\nOPTIONS:\n%s\n", argc > 0 && argv[0] ? argv[0] : "ordanel",
                           Q_opt_help(parser.get()));
    }
    return false;
}

/* ---- settings file ----------------------------------------------------------- */

int o_check_conf_location(const char *path, std::string *normalised) {
    if (Q_str_isempty(path)) {
        set_ini_error_once("Couldn't load INI file: no file specified.");
        return 1;
    }
    QStr norm(Q_fs_path_norm(path, Q_FS_NORM_ALL));
    if (!norm) {
        set_ini_error_once(strprintf("Couldn't load INI file from '%s': conversion to absolute path failed. "
                                     "Please correct and restart %s.",
                                     path, O_APP_NAME));
        return 1;
    }
    if (!Q_fs_path_exists(norm.get())) {
        set_ini_error_once(
            strprintf("Couldn't load INI file from '%s': does not exist. Please copy ordanel.ini "
                      "to this path and restart %s.",
                      norm.get(), O_APP_NAME));
        return 1;
    }
    if (normalised)
        *normalised = norm.get();
    if (!Q_fs_perms_can_access(norm.get(), Q_FS_PERM_READ)) {
        proc().ini_error =
            strprintf("Couldn't load INI file from '%s': not allowed to read. Please enable file's "
                      "READ permissions and restart %s.",
                      norm.get(), O_APP_NAME);
        return 2;
    }
    return 0;
}

bool o_parse_port_list(const char *text, std::vector<uint64_t> *ports, char *err, size_t errlen) {
    std::vector<uint64_t> out;
    std::string s = text ? text : "";
    bool ok = !s.empty();
    size_t start = 0;
    while (ok && start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos)
            comma = s.size();
        int64_t v = 0;
        ok = Q_str_to_int64(s.substr(start, comma - start).c_str(), &v) && v >= 1 && v <= 65535;
        if (ok)
            out.push_back(static_cast<uint64_t>(v));
        start = comma + 1;
    }
    if (!ok) {
        put_err(err, errlen, strprintf("%s port (%s) is invalid", O_APP_NAME, s.c_str()));
        return false;
    }
    if (ports)
        *ports = std::move(out);
    return true;
}

void o_reset_conf_state(void) {
    Process &p = proc();
    p.ini_status = 1;
    p.ini_error.clear();
    p.ini_directory.clear();
    p.ini_path.clear();
    p.service_ports.clear();
}

namespace {

/* Why the settings reader refused the file, without the path it puts in
 * front (the message names the file already). */
std::string conf_read_reason(const std::string &path, const char *reader_err) {
    struct stat sb {};
    if (stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode))
        return "it is a directory";
    std::string r = reader_err ? reader_err : "";
    for (const std::string &lead : {path + ": ", "'" + path + "' "}) {
        if (r.rfind(lead, 0) == 0)
            r.erase(0, lead.size());
    }
    if (r.rfind("is larger than", 0) == 0)
        r = "the file " + r;
    return r.empty() ? "unreadable" : r;
}

/* Where a refused request port list came from, and what it should hold:
 * the command line overrides the settings file's key. */
std::string port_refusal_where(bool from_cmdline, const std::string &path) {
    if (from_cmdline)
        return strprintf(": -p/--port (which overrides %s) takes the request ports, each from 1 to 65535, "
                         "separated by commas, such as 8443,8444",
                         o_settings_get_key_name(O_ORDANEL_PORT));
    return strprintf(": set %s (port in section [ordanel] of '%s') or give -p/--port: the request ports, "
                     "each from 1 to 65535, separated by commas, such as 8443,8444",
                     o_settings_get_key_name(O_ORDANEL_PORT), path.c_str());
}

/* The settings file decides where requests, passwords and card data go:
 * it is taken only from a folder no one but root and this user may change
 * (nor any folder above it, a sticky one of theirs aside), and only when it
 * is a regular file of root or this user that no one else may write to,
 * for root too.  Empty when it may be read, else why not. */
std::string conf_untrusted(const std::string &path) {
    /* A folder at the file's place is left to the reader to name. */
    if (Q_fs_path_is_dir(path.c_str()))
        return "";
    char why[512] = "";
    int rc = Q_fs_file_open_trusted(path.c_str(), O_RDONLY, Q_FS_FILE_ROOT_OK | Q_FS_FILE_CLOSED, nullptr,
                                    why, sizeof why);
    return rc == Q_FS_OK ? "" : why;
}

/* A settings file that holds a secret is a key: whoever reads it may pass
 * for the service's callers (sharedsecret_mc signs modifyconfig).  Held to
 * the rule of a private key: others may not read it.  Empty when it may be
 * used, else why not. */
std::string conf_secret_refusal(const std::string &path) {
    const char *held = nullptr;
    for (o_setting_t id : {O_ORDANEL_SHAREDSECRET_MC, O_ORDANEL_SHAREDSECRET, O_DB_PASSWORD}) {
        if (!Q_str_isempty(o_settings_get_value(id))) {
            held = o_settings_get_key_name(id);
            break;
        }
    }
    if (held == nullptr)
        return "";
    char why[512] = "";
    int rc = Q_fs_file_open_trusted(path.c_str(), O_RDONLY,
                                    Q_FS_FILE_ROOT_OK | Q_FS_FILE_CLOSED | Q_FS_FILE_SECRET, nullptr, why,
                                    sizeof why);
    if (rc != Q_FS_UNTRUSTED)
        return "";
    return strprintf(
        "Refusing the settings file '%s': it holds %s, and %s: let its owner alone read it (chmod 600 "
        "'%s')",
        path.c_str(), held, why, path.c_str());
}

} // namespace

namespace {

std::string trusted_file_refusal(const char *path, unsigned rules) {
    char why[512] = "";
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        /* Certificate tools keep their current files as links: one that no
         * one else can change or replace is followed. */
        QStr dir(Q_fs_path_dirname(path));
        if (!dir || Q_fs_dir_open_trusted(dir.get(), 0, nullptr, why, sizeof why) != Q_FS_OK)
            return why;
        if (st.st_uid != 0 && st.st_uid != geteuid())
            return strprintf("'%s' is a link of uid %u: only links of root or this account are followed",
                             path, static_cast<unsigned>(st.st_uid));
        std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
        if (!real)
            return strprintf("the link '%s' leads nowhere", path);
        /* The whole way to the target, with every link on it resolved. */
        return lstat(real.get(), &st) == 0 && !S_ISLNK(st.st_mode) ? trusted_file_refusal(real.get(), rules)
                                                                   : strprintf("the link '%s' moved", path);
    }
    int rc = Q_fs_file_open_trusted(path, O_RDONLY, rules, nullptr, why, sizeof why);
    return rc == Q_FS_OK ? "" : why;
}

} // namespace

std::string o_trusted_file_refusal(const char *path) {
    return trusted_file_refusal(path, Q_FS_FILE_ROOT_OK | Q_FS_FILE_CLOSED);
}

std::string o_trusted_key_refusal(const char *path) {
    return trusted_file_refusal(path, Q_FS_FILE_ROOT_OK | Q_FS_FILE_CLOSED | Q_FS_FILE_SECRET);
}

std::string o_trusted_dir_refusal(const char *path) {
    char why[512] = "";
    int fd = -1;
    int rc = Q_fs_dir_open_trusted(path, 0, &fd, why, sizeof why);
    if (rc == Q_FS_UNTRUSTED)
        return why;
    if (rc != Q_FS_OK)
        return "";
    /* The folder passes; what it holds is what the TLS library reads as
     * roots, so every entry is held to the rules of a trusted file: a file
     * of another account, or a link into a folder another account may
     * change, would let that account add a root later.  Sub-folders are not
     * read as roots and are passed over. */
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return "";
    }
    std::string refusal;
    std::string base = path;
    if (base.empty() || base.back() != '/')
        base += '/';
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        std::string why_entry = o_trusted_file_refusal((base + e->d_name).c_str());
        if (!why_entry.empty()) {
            refusal = strprintf("entry '%s' of '%s': %s", e->d_name, path, why_entry.c_str());
            break;
        }
    }
    closedir(d);
    return refusal;
}

bool o_read_conf(const char *config_path, const char *port_override) {
    Process &p = proc();
    p.ini_error.clear();
    std::string path;
    if (!Q_str_isempty(config_path)) {
        p.ini_status = o_check_conf_location(config_path, &path);
        if (p.ini_status == 1)
            return false;
    } else {
        QStr confdir(Q_fs_path_user_confdir());
        QStr user_path(confdir ? Q_fs_path_join(confdir.get(), O_APP_NAME, "ordanel.ini", nullptr) : nullptr);
        p.ini_status = o_check_conf_location(user_path ? user_path.get() : "", &path);
        if (p.ini_status == 1) {
            QStr beside(p.abs_argv0_dir.empty()
                            ? nullptr
                            : Q_fs_path_join(p.abs_argv0_dir.c_str(), "ordanel.ini", nullptr));
            p.ini_status = o_check_conf_location(beside ? beside.get() : "", &path);
            if (p.ini_status == 1)
                return false;
        }
    }
    if (p.ini_status == 0) {
        std::string why = conf_untrusted(path);
        if (!why.empty()) {
            p.ini_error = strprintf("Refusing the settings file '%s': %s", path.c_str(), why.c_str());
            p.ini_status = 2;
            return false;
        }
    }
    QStr dir(Q_fs_path_dirname(path.c_str()));
    p.ini_directory = dir ? dir.get() : "";
    p.ini_path = path;

    if (p.ini_status == 0) {
        char perr[512] = "";
        if (!o_settings_init(path.c_str(), perr, sizeof perr)) {
            p.ini_status = 3;
            p.ini_error = strprintf("Could not parse ordanel config file at '%s': %s", path.c_str(),
                                    conf_read_reason(path, perr).c_str());
        } else if (std::string why = conf_secret_refusal(path); !why.empty()) {
            o_settings_destroy();
            p.ini_status = 3;
            p.ini_error = why;
        }
    }
    char err[512] = "";
    if (p.ini_status != 0) {
        /* Without a usable file the ports can only come from the command
         * line; the service then starts and answers with the file's error.
         * The file's own reason is the whole story: the missing port only
         * follows from it. */
        if (Q_str_isempty(port_override) && p.ini_status == 3)
            return false;
        if (Q_str_isempty(port_override)) {
            p.ini_error +=
                strprintf("; %s has no request port to listen on: give one with --port", O_APP_NAME);
            return false;
        }
        if (!o_parse_port_list(port_override, &p.service_ports, err, sizeof err)) {
            p.ini_error = err + port_refusal_where(true, path);
            return false;
        }
        return true;
    }

    const bool from_cmdline = !Q_str_isempty(port_override);
    const char *port_text = from_cmdline ? port_override : o_settings_get_value(O_ORDANEL_PORT);
    if (!o_parse_port_list(port_text, &p.service_ports, err, sizeof err)) {
        p.ini_error = err + port_refusal_where(from_cmdline, path);
        o_settings_destroy();
        p.ini_status = 4;
        return false;
    }
    for (o_setting_t id : {O_PAYMENT_SERVER_HOST, O_PAYMENT_SERVER_PORT}) {
        if (!o_settings_has_value(id)) {
            p.ini_error = strprintf("%s missing from '%s'", o_settings_get_key_name(id), path.c_str());
            o_settings_destroy();
            p.ini_status = 4;
            return true;
        }
    }
    uint64_t ps_port = 0;
    const char *ps_text = o_settings_get_value(O_PAYMENT_SERVER_PORT);
    if (!Q_str_to_uint64(ps_text, &ps_port) || ps_port < 1 || ps_port > 65535) {
        p.ini_error =
            strprintf("Payment Server port (%llu) is invalid: %s in '%s' is '%s', not a port "
                      "from 1 to 65535",
                      static_cast<unsigned long long>(ps_port),
                      o_settings_get_key_name(O_PAYMENT_SERVER_PORT), path.c_str(), ps_text ? ps_text : "");
        o_settings_destroy();
        p.ini_status = 4;
        return true;
    }
    char merr[512] = "";
    if (!o_settings_money_ok(merr, sizeof merr)) {
        p.ini_error = merr;
        o_settings_destroy();
        p.ini_status = 4;
        return true;
    }
    o_settings_set_payment_port(static_cast<uint16_t>(ps_port));
    p.ini_status = 0;
    return true;
}

int o_ini_status(void) {
    return proc().ini_status;
}
int o_ini_errcode(int status) {
    switch (status) {
    case 1:
        return O_ERR_INI_CANNOT_FIND;
    case 2:
        return O_ERR_INI_CANNOT_READ;
    case 3:
        return O_ERR_INI_CANNOT_PARSE;
    case 4:
        return O_ERR_INI_INVALID_PARAM;
    default:
        return 0;
    }
}
std::string o_settings_error_notice(void) {
    const Process &p = proc();
    if (p.ini_status == 0 || p.ini_error.empty())
        return "";
    const char *stop = p.ini_error.back() == '.' ? "" : "."; // the reason may end its own sentence
    return strprintf(
        "%s: settings error: %s%s %s runs but answers every request but version and shutdown with "
        "%s and this message, and version with o_state=settings_error: correct '%s' and "
        "restart %s.",
        O_APP_NAME, p.ini_error.c_str(), stop, O_APP_NAME, o_errcode_from_enum(o_ini_errcode(p.ini_status)),
        p.ini_path.c_str(), O_APP_NAME);
}
const char *o_ini_error(void) {
    return proc().ini_error.c_str();
}
const char *o_ini_directory(void) {
    return proc().ini_directory.c_str();
}
const char *o_ini_path(void) {
    return proc().ini_path.c_str();
}
const std::vector<uint64_t> &o_service_ports(void) {
    return proc().service_ports;
}

/* ---- single-instance lock ----------------------------------------------------- */

namespace {

/* Opens dir when it may hold the lock: a real folder (not a link to one) of
 * this user that nobody else may write to, on a path no one else may change
 * (the walk every folder of the service passes), so that no one else can
 * make, hold or replace a file in it.  -1 with the reason, naming the
 * folder's owner and mode, in *why otherwise. */
int open_own_folder(const std::string &dir, std::string *why) {
    char text[512] = "";
    int d = -1;
    if (Q_fs_dir_open_trusted(dir.c_str(), 0, &d, text, sizeof text) != Q_FS_OK) {
        if (why)
            *why = text;
        return -1;
    }
    struct stat st {};
    if (fstat(d, &st) == 0 && st.st_uid == geteuid())
        return d;
    close(d);
    if (why)
        *why = strprintf("folder '%s' is owned by uid %u, not by uid %u", dir.c_str(),
                         static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    return -1;
}

bool is_own_folder(const std::string &dir) {
    int d = open_own_folder(dir, nullptr);
    if (d < 0)
        return false;
    close(d);
    return true;
}

/* The home folder the account database gives this user, never $HOME: the
 * lock's place must not depend on how the process was started. */
std::string account_home() {
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(sz > 0 ? static_cast<size_t>(sz) : 16384);
    struct passwd pw {};
    struct passwd *res = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr ||
        res->pw_dir == nullptr || res->pw_dir[0] != '/')
        return {};
    return res->pw_dir;
}

/* <home>/.local/state/ordanel, made 0700 where missing.  Empty when the
 * account has no home it can make it in (no account entry, a home that is
 * not there or not its own). */
std::string home_state_folder() {
    std::string home = account_home();
    if (home.empty())
        return {};
    /* Made part by part from descriptors (mode 0700), so that a folder made
     * here is the one checked, whatever happens to its name.  One that is
     * there but not to be trusted is still the place: the lock refuses it
     * with its owner and mode, rather than moving elsewhere. */
    std::string dir = home + "/.local/state/ordanel";
    char why[256];
    int rc = Q_fs_dir_open_trusted(dir.c_str(), 0700, nullptr, why, sizeof why);
    return rc == Q_FS_OK || rc == Q_FS_UNTRUSTED ? dir : std::string();
}

} // namespace

std::string o_instance_lock_name(const std::vector<uint64_t> &ports) {
    std::string name = O_APP_NAME;
    for (uint64_t port : ports)
        name += "-" + std::to_string(port);
    return name;
}

void o_set_lock_dir(const char *dir) {
    proc().lock_dir = Q_str_isempty(dir) ? "" : dir;
}

std::string o_instance_lock_dir(void) {
    if (!proc().lock_dir.empty())
        return proc().lock_dir;
    /* By the account alone, never by the environment: two starts of one
     * account on the same ports must meet at the same file whatever
     * XDG_RUNTIME_DIR or HOME they were given.  Never a shared folder such
     * as /tmp, where any local user could take the name first. */
    if (geteuid() == 0)
        return "/run";
    std::string user_run = "/run/user/" + std::to_string(geteuid());
    if (is_own_folder(user_run))
        return user_run;
    std::string state = home_state_folder();
    if (!state.empty())
        return state;
    return proc().ini_directory;
}

int o_instance_lock_acquire(const char *dir, const char *name, int *fd, char *err, size_t errlen) {
    const std::string file = std::string(name ? name : "") + ".lock";
    const std::string path = std::string(dir ? dir : "") + "/" + file;
    std::string why;
    int d = open_own_folder(dir ? dir : "", &why);
    if (d < 0) {
        put_err(err, errlen,
                strprintf("Could not create the single-instance lock '%s': %s", path.c_str(), why.c_str()));
        return 2;
    }
    /* A holder removes the file at a clean stop while it still holds the
     * lock.  A process that opened the file before that removal gets its lock
     * on a file no longer in the folder: it sees the name now stands for
     * another file (or none) and tries again on the one that is there. */
    for (int attempt = 0;; ++attempt) {
        int f = openat(d, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f < 0) {
            put_err(err, errlen,
                    strprintf("Could not create the single-instance lock '%s': %s", path.c_str(),
                              strerror(errno)));
            close(d);
            return 2;
        }
        fchmod(f, 0600); /* on the file opened, whatever the umask made of it */
        int rc;
        do {
            rc = flock(f, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int e = errno;
            close(f);
            close(d);
            if (e == EWOULDBLOCK)
                return 1;
            put_err(
                err, errlen,
                strprintf("Could not create the single-instance lock '%s': %s", path.c_str(), strerror(e)));
            return 2;
        }
        struct stat held {};
        struct stat named {};
        if (fstat(f, &held) == 0 && fstatat(d, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            close(d);
            *fd = f;
            return 0;
        }
        close(f);
        if (attempt >= 100) {
            put_err(err, errlen,
                    strprintf("Could not create the single-instance lock '%s': it keeps being replaced",
                              path.c_str()));
            close(d);
            return 2;
        }
    }
}

void o_instance_lock_release(int fd, const char *path) {
    /* Removed while still held (see o_instance_lock_acquire), so a stop
     * leaves no file behind; a crash leaves one that blocks nothing, since
     * the lock died with the process. */
    if (fd >= 0 && !Q_str_isempty(path))
        unlink(path);
    if (fd >= 0)
        close(fd);
}

/* ---- core state ------------------------------------------------------------------ */

bool o_init(char *err, size_t errlen) {
    Process &p = proc();
    std::string name = o_instance_lock_name(p.service_ports);
    std::string dir = o_instance_lock_dir();
    int fd = -1;
    switch (o_instance_lock_acquire(dir.c_str(), name.c_str(), &fd, err, errlen)) {
    case 0:
        break;
    case 1:
        put_err(
            err, errlen,
            strprintf("Another instance of the %s is already running on the configured ports", O_APP_NAME));
        return false;
    default:
        return false;
    }
    p.lock_fd = fd;
    p.lock_path = dir + "/" + name + ".lock";
    if (char *dups = o_settings_duplicate_keys()) {
        std::string list = dups;
        Q_free(dups);
        for (size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1) {
            o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS,
                          "CONFIG WARNING: '%s' is given more than once in '%s': the last one counts",
                          list.substr(at, nl - at).c_str(), p.ini_path.c_str());
        }
    }
    o_deviceserver_init();
    {
        std::lock_guard lock(p.rand_mutex);
        p.rander = Q_rand_create(0);
    }
    {
        std::lock_guard lock(p.sys_mutex);
        p.sys_up = false;
    }
    install_service_hooks();
    o_records_init();
    if (!intake_seam().validator_init(err, errlen)) {
        return false;
    }
    p.unauth_allow.reset(o_whitelist_create());
    p.mc_allow.reset(o_whitelist_create());
    if (!p.unauth_allow || !p.mc_allow) {
        put_err(err, errlen, "Out of memory while creating the allow lists");
        return false;
    }
    o_load_whitelist(p.unauth_allow.get(),
                     o_settings_get_key_name_dot(O_DENY_LIST_UNAUTHENTICATED_ALLOWLIST));
    o_load_whitelist(p.mc_allow.get(), o_settings_get_key_name_dot(O_DENY_LIST_MASTER_COMMAND_ALLOWLIST));
    return true;
}

void o_deinit(void) {
    Process &p = proc();
    p.service_ports.clear();
    p.unauth_allow.reset();
    p.mc_allow.reset();
    intake_seam().validator_deinit();
    o_upload_timers_deinit();
    o_deviceserver_deinit();
    {
        std::lock_guard lock(p.rand_mutex);
        Q_rand_destroy(p.rander);
        p.rander = nullptr;
    }
    p.ini_directory.clear();
    {
        std::lock_guard lock(p.sys_mutex);
        p.sys_up = false;
    }
    o_records_deinit();
    remove_service_hooks();
    o_settings_destroy();
    o_instance_lock_release(p.lock_fd, p.lock_path.c_str());
    p.lock_fd = -1;
    p.lock_path.clear();
}

const o_whitelist_t *o_unauthenticated_allowlist(void) {
    return proc().unauth_allow.get();
}

const o_whitelist_t *o_master_command_allowlist(void) {
    return proc().mc_allow.get();
}

uint64_t o_rand_u64(void) {
    Process &p = proc();
    std::lock_guard lock(p.rand_mutex);
    return Q_rand_u64(p.rander); /* NULL before o_init: the library's own source */
}

/* ---- event loop ---------------------------------------------------------------------- */

Q_event_t *o_create_el(const char *type_text) {
    Process &p = proc();
    p.start_ts = Q_time();
    const char *text = !Q_str_isempty(type_text) ? type_text : o_settings_get_value(O_ORDANEL_EVENT_LOOP);
    int kind = 0;
    if (Q_str_isempty(text) || Q_str_caseeq(text, "pool")) {
        p.loop_type = "pool";
    } else if (Q_str_caseeq(text, "single")) {
        p.loop_type = "single";
        kind = 1;
    } else {
        p.loop_type = "";
    }
    p.el = kind == 1 ? Q_event_create(0) : Q_event_pool_create(0);
    return p.el;
}

Q_event_t *o_el(void) {
    return proc().el;
}

void o_destroy_el(void) {
    Process &p = proc();
    Q_event_destroy(p.el);
    p.el = nullptr;
}

const char *o_loop_type(void) {
    return proc().loop_type.c_str();
}
int64_t o_start_ts(void) {
    return proc().start_ts;
}

/* ---- running state --------------------------------------------------------------------- */

namespace {
std::atomic<bool> stopping{false};
} // namespace

void o_start(void) {
    Process &p = proc();
    stopping = false;
    std::lock_guard lock(p.sys_mutex);
    p.sys_up = true;
}

void o_stop(void) {
    Process &p = proc();
    stopping = true;
    {
        std::lock_guard lock(p.sys_mutex);
        p.sys_up = false;
    }
    // Reaped outside sys_mutex: a cancelled transaction's runner may ask o_up.
    o_txn_reap(true);
}

namespace {
std::atomic<void (*)(void)> shutdown_hook{nullptr};
} // namespace

void o_set_shutdown_hook(void (*hook)(void)) {
    shutdown_hook = hook;
}

void o_shutdown(void) {
    Process &p = proc();
    {
        std::lock_guard lock(p.sys_mutex);
        if (!p.sys_up)
            return;
        stopping = true;
        o_logging_log(O_LOG_INFO, 0, O_LOGID_SYS, "DEINIT: %s is shutting down ...", O_APP_NAME);
        p.sys_up = false;
    }
    if (void (*hook)(void) = shutdown_hook.load())
        hook();
}

bool o_sys_up(void) {
    Process &p = proc();
    std::lock_guard lock(p.sys_mutex);
    return p.sys_up;
}

bool o_stopping(void) {
    return stopping.load();
}

bool o_up(void) {
    Process &p = proc();
    std::lock_guard lock(p.sys_mutex);
    if (p.sys_up)
        return true;
    // Still up while any transaction taken before the stop runs, so a
    // shutdown waits for them (not for the refusals of what came after).
    return o_txn_running_held_cnt() != 0;
}
