/* Settings of the device-server listeners. */
#include "core/deviceserver.h"

// The transaction's vocabulary comes before the reports' names of it.
#include "core/devices.h"
#include "core/intake_seam.h"
#include "core/startup.h"
#include "core/txn.h"

#include "core/db.h"
#include "core/denylist.h"
#include "core/denylist_records.h"
#include "core/logging.h"
#include "core/served_terminals.h"
#include "core/shared.h"
#include "core/util.h"

#include <corlane/io.h>
#include <corlane/table.h>
#include <corlane/text.h>

#include <algorithm>
#include <iterator>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

// Fallback for o_deviceserver_ciphers when neither cipher setting holds a value. The names are
// separated by colons: the TLS 1.3 suites come first, then the ECDHE ones, then those with plain
// RSA key exchange.
const char *const default_ciphers =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
    "AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:AES128-SHA";

// Common start of the TLS refusals below. The parsers append what is wrong, and their callers add
// the names of the settings through append_names.
const char *const tls_fail = "Failed to start TLS Device Server: ";

// Guards the pointer below as well as the set it points to, since init, deinit and clear replace
// the whole object. It is held only for the one set operation, never across a call into the device
// library.
std::mutex standalone_mutex;
// Ports whose terminals get an internal stand-alone transaction. Null before init and after
// deinit; in that state a lookup answers false and an added port is dropped.
std::unique_ptr<std::set<uint64_t>> standalone_ports;

using ordanel::util::put_err;
using ordanel::util::split;

// Q_strdup_trim returns a new string, so the holder frees it once the copy is made. A null result
// becomes an empty string, which items_of then skips.
std::string trim(const std::string &s) {
    std::unique_ptr<char, decltype(&Q_free)> t(Q_strdup_trim(s.c_str()), &Q_free);
    return t ? std::string(t.get()) : std::string();
}

/* The non-blank items of a ";" list, trimmed. */
std::vector<std::string> items_of(const char *value) {
    std::vector<std::string> items;
    // A null value is read as an empty one. "a; ;b;" gives the two items "a" and "b", so stray or
    // trailing separators in a setting do no harm.
    for (const std::string &raw : split(value ? value : "", ';')) {
        std::string item = trim(raw);
        if (!item.empty())
            items.push_back(item);
    }
    return items;
}

// Accepts 1 to 65535 and writes *port only on success; "0", "65536" and text that is no number are
// refused. The casts to uint16_t in o_deviceserver_start_int rely on this range.
bool read_port_in_range(const std::string &text, uint64_t *port) {
    uint64_t v = 0;
    if (!Q_str_to_uint64(text.c_str(), &v) || v < 1 || v > 65535)
        return false;
    *port = v;
    return true;
}

// Tells the colon of a Windows path such as "C:\k.pem" from the colon that follows a port. A
// one-digit port is not taken for a drive, because only letters count. The cast is needed because
// isalpha is undefined for negative char values.
bool is_drive_letter(const std::string &s) {
    return s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0]));
}

/* Names the settings a refusal is about, after its message. */
void append_names(char *err, size_t errlen, const std::string &names) {
    // The buffer must already hold a message, because it is read back and extended: "X" with the
    // names "a, b" becomes "X (a, b)". The new text is built in a separate string before put_err
    // writes over the buffer it came from.
    if (err == nullptr || errlen == 0)
        return;
    put_err(err, errlen, std::string(err) + " (" + names + ")");
}

std::string key_cert_names() {
    return std::string(o_settings_get_key_name(O_DEVICE_SERVER_SSL_KEY)) + ", " +
           o_settings_get_key_name(O_DEVICE_SERVER_SSL_CERT);
}

// Whether this machine lacks IPv6 (the device library says only that a
// listener could not be made): a listener on a free port tells a missing
// family from a port another program holds.
bool ipv6_missing() {
    // Only Q_IO_NOT_AVAILABLE counts as a missing family. After any other failure the answer is
    // false, so o_deviceserver_start_int treats its own IPv6 failure as a real one and refuses to
    // start.
    int why = Q_IO_SUCCESS;
    char text[256] = "";
    Q_io_t *probe = Q_io_listener_create_ex(nullptr, 6, 0, &why, text, sizeof text);
    if (probe == nullptr)
        return why == Q_IO_NOT_AVAILABLE;
    Q_io_destroy(probe);
    return false;
}

} // namespace

// Has to run before the listeners start: until the set exists, o_deviceserver_add_standalone_port
// drops the port and its terminals get no stand-alone transaction.
void o_deviceserver_init(void) {
    std::lock_guard lock(standalone_mutex);
    standalone_ports = std::make_unique<std::set<uint64_t>>();
}

void o_deviceserver_deinit(void) {
    std::lock_guard lock(standalone_mutex);
    standalone_ports.reset();
}

// Asked on each terminal connection and heartbeat, and for each row of the client list, so it may
// run while another thread adds or clears ports; hence the lock.
bool o_is_standalone_port(uint64_t port) {
    std::lock_guard lock(standalone_mutex);
    return standalone_ports && standalone_ports->count(port) > 0;
}

void o_deviceserver_add_standalone_port(uint64_t port) {
    std::lock_guard lock(standalone_mutex);
    if (standalone_ports)
        standalone_ports->insert(port);
}

// Forgets the ports but keeps the set usable, unlike deinit: ports added afterwards are recorded
// again.
void o_deviceserver_clear_standalone_ports(void) {
    std::lock_guard lock(standalone_mutex);
    standalone_ports = std::make_unique<std::set<uint64_t>>();
}

// Reads a ";" list of paths, each optionally preceded by a port. "9001:/k1.pem;/k.pem" gives port
// 9001 its own file and makes "/k.pem" the default for the other ports. The word in what ("key" or
// "cert") only shapes the messages. The outputs are written after the last item has passed, so a
// refusal leaves them as they were.
bool o_deviceserver_split_key_or_cert(const char *value, std::map<uint64_t, std::string> *port_map,
                                      std::string *default_path, const char *what, char *err, size_t errlen) {
    std::map<uint64_t, std::string> ports;
    std::string def;
    bool have_default = false;
    const std::string w = what ? what : "";
    std::vector<std::string> items = items_of(value);
    // Catches a value made only of separators and blanks, such as " ; ", which the emptiness test
    // in o_deviceserver_tls_config may let through.
    if (items.empty()) {
        put_err(err, errlen, tls_fail + w + " parse failed");
        return false;
    }
    for (const std::string &item : items) {
        std::vector<std::string> parts = split(item, ':');
        std::string port_text, path;
        bool is_default = false;
        // The colons decide the form. "/k.pem" and "C:\k.pem" are defaults, "9001:/k.pem" has a
        // port, and "9001:C:\k.pem" splits into three parts whose last two are joined again. The
        // drive test must come before the plain two-part case, or "C" would be read as a port.
        if (parts.size() == 1 || (parts.size() == 2 && is_drive_letter(parts[0]))) {
            is_default = true;
            path = item;
        } else if (parts.size() == 2) {
            port_text = parts[0];
            path = parts[1];
        } else if (parts.size() == 3 && is_drive_letter(parts[1])) {
            port_text = parts[0];
            path = parts[1] + ":" + parts[2];
        } else {
            put_err(err, errlen, tls_fail + std::string("too many ") + w + " parts found");
            return false;
        }
        if (is_default) {
            if (have_default) {
                put_err(err, errlen, tls_fail + std::string("more than one default ") + w + " found");
                return false;
            }
            have_default = true;
            def = path;
            continue;
        }
        uint64_t port = 0;
        if (!read_port_in_range(port_text, &port)) {
            put_err(err, errlen, tls_fail + w + " port parse failed: port = '" + port_text + "'");
            return false;
        }
        if (path.empty()) {
            put_err(err, errlen, tls_fail + w + " port path empty");
            return false;
        }
        // A port listed twice keeps its later path, whereas a second default is refused above.
        ports[port] = path;
    }
    if (port_map)
        *port_map = std::move(ports);
    if (default_path)
        *default_path = def;
    return true;
}

// Turns "ingenico_rba:9001; ingenico_rba:9002" into two entries, in the order written. One bad
// item refuses the whole value and leaves *entries untouched; a value with no items succeeds with
// an empty list. The type is only checked for being non-blank here, and becomes a library type in
// o_deviceserver_start_int.
bool o_deviceserver_parse_entries(const char *value, std::vector<o_ds_entry> *entries, char *err,
                                  size_t errlen) {
    std::vector<o_ds_entry> out;
    for (const std::string &item : items_of(value)) {
        std::vector<std::string> parts = split(item, ':');
        uint64_t port = 0;
        if (parts.size() != 2 || trim(parts[0]).empty() || !read_port_in_range(parts[1], &port)) {
            put_err(err, errlen, "Failed to start Device Server: server config invalid");
            return false;
        }
        // The device library's type names join here (QD_dev_type_from_string).
        out.push_back({trim(parts[0]), port});
    }
    if (entries)
        *entries = std::move(out);
    return true;
}

// Parses both settings and checks that they pair up, so that o_deviceserver_tls_files can later
// choose key and certificate separately and still get two that belong together. *cfg is written
// only when all the checks pass.
bool o_deviceserver_tls_config(const char *key_value, const char *cert_value, o_ds_tls *cfg, char *err,
                               size_t errlen) {
    if (Q_str_isempty(key_value) || Q_str_isempty(cert_value)) {
        put_err(err, errlen, tls_fail + std::string("key or cert not configured"));
        return false;
    }
    o_ds_tls c;
    if (!o_deviceserver_split_key_or_cert(key_value, &c.keys, &c.default_key, "key", err, errlen) ||
        !o_deviceserver_split_key_or_cert(cert_value, &c.certs, &c.default_cert, "cert", err, errlen))
        return false;
    // Equal counts plus every key port found among the certificates prove that both maps name the
    // same ports. Keys for 9001 and 9002 with certificates for 9001 and 9003 pass the count but
    // fail in the loop at 9002.
    if (c.keys.size() != c.certs.size()) {
        put_err(err, errlen, tls_fail + std::string("key or cert port specific config count mismatch"));
        return false;
    }
    for (const auto &kv : c.keys) {
        if (!c.certs.count(kv.first)) {
            put_err(err, errlen, tls_fail + std::string("key and cert ports both not present"));
            return false;
        }
    }
    // Either both defaults are given or neither is, so a port without files of its own cannot end
    // up with half a pair.
    if (c.default_key.empty() != c.default_cert.empty()) {
        put_err(err, errlen, tls_fail + std::string("default key and port must be configured together"));
        return false;
    }
    if (cfg)
        *cfg = std::move(c);
    return true;
}

// Picks the files for one port: its own pair when it has one, else the default pair. With files
// for 9001 only and a default, port 9002 gets the default; without a default it is refused. The
// configuration should come from o_deviceserver_tls_config, which makes sure that a port with its
// own key also has its own certificate.
bool o_deviceserver_tls_files(const o_ds_tls &cfg, uint64_t port, std::string *key, std::string *cert,
                              char *err, size_t errlen) {
    auto k = cfg.keys.find(port);
    if (k == cfg.keys.end() && cfg.default_key.empty()) {
        put_err(err, errlen,
                tls_fail + std::string("port ") + std::to_string(port) +
                    " does not have a key configured and no default key");
        return false;
    }
    auto c = cfg.certs.find(port);
    if (c == cfg.certs.end() && cfg.default_cert.empty()) {
        put_err(err, errlen,
                tls_fail + std::string("port ") + std::to_string(port) +
                    " does not have a cert configured and no default key");
        return false;
    }
    if (key)
        *key = k != cfg.keys.end() ? k->second : cfg.default_key;
    if (cert)
        *cert = c != cfg.certs.end() ? c->second : cfg.default_cert;
    return true;
}

// The device server's own setting wins over the general one, and the built-in list is used when
// both are empty. The answer is never empty.
std::string o_deviceserver_ciphers(void) {
    for (o_setting_t id : {O_DEVICE_SERVER_SSL_CIPHERS, O_ORDANEL_SSL_CIPHERS}) {
        std::unique_ptr<char, decltype(&Q_free)> v(o_settings_dup_value(id), &Q_free);
        if (!Q_str_isempty(v.get()))
            return v.get();
    }
    return default_ciphers;
}

// Works out the listeners of one setting without opening any. It returns true with an empty list
// both for an id that is no listener setting and for one without a value, so callers must look at
// the list as well as the result. The list is cleared first and filled last: after a refusal it is
// empty, never partly filled.
bool o_deviceserver_plan(o_setting_t id, std::vector<o_ds_listener> *listeners, char *err, size_t errlen) {
    if (listeners)
        listeners->clear();
    bool tls = id == O_DEVICE_SERVER_SSLSERVER || id == O_DEVICE_SERVER_SSLSERVER_STANDALONE;
    bool standalone = id == O_DEVICE_SERVER_IPSERVER_STANDALONE || id == O_DEVICE_SERVER_SSLSERVER_STANDALONE;
    if (!tls && !standalone && id != O_DEVICE_SERVER_IPSERVER)
        return true;
    std::unique_ptr<char, decltype(&Q_free)> value(o_settings_dup_value(id), &Q_free);
    if (Q_str_isempty(value.get()))
        return true;

    o_ds_tls cfg;
    std::string cadir;
    // The TLS settings are read only for the two TLS ids and before the entries, so a plain
    // listener starts even when key and certificate are not configured, and a bad TLS setup is
    // reported ahead of a bad entry.
    if (tls) {
        // The TLS protocol set of device_server/ssl_protocols is checked here
        // once the shared TLS routines exist (o_get_ssl_protocols).
        std::unique_ptr<char, decltype(&Q_free)> key(o_settings_dup_value(O_DEVICE_SERVER_SSL_KEY), &Q_free);
        std::unique_ptr<char, decltype(&Q_free)> cert(o_settings_dup_value(O_DEVICE_SERVER_SSL_CERT),
                                                      &Q_free);
        std::unique_ptr<char, decltype(&Q_free)> ca(o_settings_dup_value(O_DEVICE_SERVER_SSL_CADIR), &Q_free);
        if (!o_deviceserver_tls_config(key.get(), cert.get(), &cfg, err, errlen)) {
            append_names(err, errlen, key_cert_names());
            return false;
        }
        cadir = ca ? ca.get() : "";
    }
    std::vector<o_ds_entry> entries;
    if (!o_deviceserver_parse_entries(value.get(), &entries, err, errlen)) {
        append_names(err, errlen,
                     std::string(o_settings_get_key_name(id)) + " = '" + value.get() +
                         "': entries of a device type, ':' and a port, separated by ';'");
        return false;
    }
    std::vector<o_ds_listener> out;
    for (const o_ds_entry &e : entries) {
        // Key, certificate and CA folder begin empty and stay so for a plain listener; the block
        // below fills them for TLS.
        o_ds_listener l{e.type, e.port, tls, standalone, "", "", ""};
        if (tls) {
            if (!o_deviceserver_tls_files(cfg, e.port, &l.key, &l.cert, err, errlen)) {
                append_names(err, errlen, key_cert_names());
                return false;
            }
            l.cadir = cadir;
        }
        out.push_back(std::move(l));
    }
    if (listeners)
        *listeners = std::move(out);
    return true;
}

/* ---- the device library's listeners ---- */

namespace {

// Adapter for the disconnect callback: the library passes its own type value while the log
// function takes an int. The other connection callbacks are registered without one.
void log_disconnected(uint64_t id, const char *ip, uint16_t port, QD_dev_type_t type, const char *serial,
                      const char *text) {
    o_log_ipserver_disconnected(id, ip, port, static_cast<int>(type), serial, text);
}

/* A setting read as a signed number; false when missing or not a number. */
bool setting_int(o_setting_t id, int64_t *out) {
    std::unique_ptr<char, decltype(&Q_free)> v(o_settings_dup_value(id), &Q_free);
    return !Q_str_isempty(v.get()) && Q_str_to_int64(v.get(), out);
}

} // namespace

// Connects the library's listeners to logging, the deny list and the stand-alone logic, and sets
// their limits. The opened and heartbeat callbacks are what lead to
// o_deviceserver_start_standalone. o_deviceserver_stop_all undoes the registrations.
void o_deviceserver_register(void) {
    // The terminals that completed a sale before this start keep their places.
    o_served_load();
    QD_ipserver_register_log_conn(o_log_ipserver_listen, o_log_ipserver_listen_stop, o_log_ipserver_connected,
                                  log_disconnected);
    QD_ipserver_register_log_conn_failure(o_log_ipserver_conn_failure);
    QD_ipserver_register_log_refusal(o_log_ipserver_refusal);
    QD_ipserver_register_log_event(o_log_ipserver_error_cb, o_log_ipserver_warn_cb, o_log_ipserver_info_cb,
                                   o_log_ipserver_debug_cb);
    QD_ipserver_register_ipblacklist(o_bl_devipserver_record_event_cb, o_bl_devipserver_is_bl_cb);
    QD_ipserver_register_device_opened(o_deviceserver_device_opened);
    QD_ipserver_register_device_heartbeat(o_deviceserver_device_heartbeat);
    QD_ipserver_register_known_terminal(o_deviceserver_terminal_named);

    int64_t max = 0;
    // The general limit is read only when the device server's own one is missing or no number. A
    // negative own limit therefore does not fall back to the general one: the library's limit is
    // left as it is.
    if ((setting_int(O_DEVICE_SERVER_MAX_CONNS, &max) || setting_int(O_ORDANEL_MAX_CONNS, &max)) && max >= 0)
        QD_ipserver_set_max_conns(static_cast<uint64_t>(max));
    int64_t slots = 0;
    // The cap comes before the cast so that a huge number does not wrap: with a 32-bit unsigned,
    // 4294967297 would otherwise become 1. Values below 1 leave the library's own number in place.
    if (setting_int(O_DEVICE_SERVER_HEARTBEAT_COUNT, &slots) && slots >= 1)
        QD_ipserver_set_heartbeat_slots(static_cast<unsigned>(std::min<int64_t>(slots, UINT32_MAX)));
}

// Plans the listeners of one setting and opens each on IPv4 and, where the machine has it, on
// IPv6. A setting without a value counts as success. The first failure ends the work with false;
// listeners opened for earlier entries stay open until o_deviceserver_stop_all.
bool o_deviceserver_start_int(o_setting_t id, char *err, size_t errlen) {
    std::vector<o_ds_listener> listeners;
    if (!o_deviceserver_plan(id, &listeners, err, errlen))
        return false;
    if (listeners.empty())
        return true;
    unsigned protocols = 0;
    std::string ciphers;
    // Whether TLS is used depends only on the setting id, so the first listener speaks for all of
    // them, and protocols and ciphers are worked out once.
    if (listeners.front().tls) {
        char perr[256] = "";
        int p = o_get_ssl_protocols(O_DEVICE_SERVER_SSL_PROTOCOLS, perr, sizeof perr);
        if (p < 0) {
            put_err(err, errlen, tls_fail + std::string(perr));
            return false;
        }
        protocols = static_cast<unsigned>(p);
        ciphers = o_deviceserver_ciphers();
    }
    for (const o_ds_listener &l : listeners) {
        // Recorded before the listener opens, so that a terminal connecting at once is already
        // recognised in o_deviceserver_start_standalone.
        if (l.standalone)
            o_deviceserver_add_standalone_port(l.port);
        QD_dev_type_t type = QD_dev_type_from_string(l.type.c_str());
        // One entry is started twice, with family 4 and then 6, and differs only in that and in
        // the buffer for the reason. The port cast loses nothing, since the entry parser refuses
        // ports above 65535.
        auto start = [&](int family, char *why, size_t whylen) {
            return l.tls ? QD_ipserver_tls_start(type, static_cast<uint16_t>(l.port), family, l.key.c_str(),
                                                 l.cert.c_str(), l.cadir.c_str(), protocols, ciphers.c_str(),
                                                 why, whylen)
                         : QD_ipserver_start(type, static_cast<uint16_t>(l.port), family, why, whylen);
        };
        const std::string entry =
            std::string(o_settings_get_key_name(id)) + ", entry " + l.type + ":" + std::to_string(l.port);
        // Whoever may change the pair, or read the key, may pass for this
        // host to the terminals: held to the request port's rules.  A file
        // that is not there is left to the TLS library to name.
        if (l.tls) {
            // The flag selects the check: the private key goes through o_trusted_key_refusal, the
            // certificate through o_trusted_file_refusal. Both run before the library is asked to
            // open the port.
            const std::pair<const std::string *, bool> files[] = {{&l.key, true}, {&l.cert, false}};
            for (const auto &[path, secret] : files) {
                struct stat st {};
                // lstat looks at the name itself and does not follow a link, so a symbolic link to
                // a missing file still counts as present and goes on to the check.
                if (lstat(path->c_str(), &st) != 0)
                    continue;
                std::string refusal =
                    secret ? o_trusted_key_refusal(path->c_str()) : o_trusted_file_refusal(path->c_str());
                if (!refusal.empty()) {
                    put_err(err, errlen, tls_fail + ("Refusing '" + *path + "': " + refusal));
                    append_names(err, errlen, key_cert_names());
                    return false;
                }
            }
        }
        char why[256] = "";
        if (!start(4, why, sizeof why)) {
            put_err(err, errlen,
                    std::string(l.tls ? tls_fail : "Failed to start IP Device Server: ") + std::string(why));
            // A TLS listener may fail on its files as well as on its entry.
            append_names(err, errlen, entry + (l.tls ? "; " + key_cert_names() : std::string()));
            return false;
        }
        // Terminals on IPv6 reach the same port.  A machine without IPv6
        // still serves IPv4 terminals, and the log says the other family is
        // missing; but a port another program holds on IPv6 would hand the
        // terminals dialling it there, with their sales, to that program:
        // the start fails, as for a request port.
        char why6[256] = "";
        // Three outcomes are possible: IPv6 opens; it fails and the probe finds no IPv6 on the
        // machine, which gives a warning and goes on to the next entry; or it fails for another
        // reason, which refuses the start.
        if (l.port != 0 && !start(6, why6, sizeof why6)) {
            if (!ipv6_missing()) {
                put_err(err, errlen,
                        std::string(l.tls ? tls_fail : "Failed to start IP Device Server: ") + "IPv6 port " +
                            std::to_string(l.port) + ": " + std::string(why6));
                append_names(err, errlen, entry);
                return false;
            }
            o_logging_log(O_LOG_WARN, 0, O_LOGID_SYS, "IP Device Server port %d not listening on IPv6: %s",
                          static_cast<int>(l.port), why6);
        }
    }
    return true;
}

// The listeners are stopped first and the callbacks cleared after, so what the library reports
// while stopping still has its callbacks. Clearing them earlier would lose those log entries.
void o_deviceserver_stop_all(void) {
    // Type by type: the library's timers stay as they are (its own deinit
    // removes them), so this is safe once the loop is gone too.
    for (int t = 1; t <= QD_DEV_TYPE_MAX; ++t)
        QD_ipserver_stop(static_cast<QD_dev_type_t>(t));
    // Nothing the library does later (QD_deinit) may reach logging or the
    // deny list once they are down.
    QD_ipserver_register_log_conn(nullptr, nullptr, nullptr, nullptr);
    QD_ipserver_register_log_conn_failure(nullptr);
    QD_ipserver_register_log_refusal(nullptr);
    QD_ipserver_register_log_event(nullptr, nullptr, nullptr, nullptr);
    QD_ipserver_register_ipblacklist(nullptr, nullptr);
    QD_ipserver_register_device_opened(nullptr);
    QD_ipserver_register_device_heartbeat(nullptr);
    QD_ipserver_register_known_terminal(nullptr);
    // This callback is not among those o_deviceserver_register sets directly, but it has to go
    // with the rest.
    QD_ipserver_register_served(nullptr);
}

// Tells the library which terminal has completed a sale. Transactions that are not approved, or
// whose device did not dial in over IP, are ignored.
void o_deviceserver_note_sale(o_txn_t *txn) {
    if (txn == nullptr || (txn->device_conn & QD_CONN_IPCLIENT) == 0 || txn->outcome != O_OUTCOME_APPROVED)
        return;
    const char *device = Q_hash_dict_get(txn->request, "o_device");
    // Takes what follows the first colon: "IPCLIENT:12345" gives "12345". A device without a
    // colon, or with nothing after it, names no terminal and is skipped.
    const char *colon = device != nullptr ? strchr(device, ':') : nullptr;
    if (colon == nullptr || colon[1] == '\0')
        return;
    QD_ipserver_note_served(static_cast<QD_dev_type_t>(txn->device_type), colon + 1);
}

// Answers whether the settings name this terminal. Commas and semicolons both separate items. With
// "ingenico_rba:12345, 777", serial 777 matches for any device type, but 12345 only for that one.
// An empty serial never matches.
bool o_deviceserver_terminal_named(QD_dev_type_t type, const char *serial) {
    if (Q_str_isempty(serial))
        return false;
    std::unique_ptr<char, decltype(&Q_free)> value(o_settings_dup_value(O_DEVICE_SERVER_TERMINALS), &Q_free);
    std::string list = value ? value.get() : "";
    std::replace(list.begin(), list.end(), ',', ';');
    const char *type_name = QD_dev_type_to_str(type);
    for (const std::string &item : items_of(list.c_str())) {
        const size_t colon = item.rfind(':');
        if (colon == std::string::npos) {
            if (item == serial)
                return true;
            continue;
        }
        // The types are compared as library values, not as text, so the library decides which
        // spellings of a name are the same. When it has no name for the terminal's type, only
        // items without a type can match.
        if (trim(item.substr(colon + 1)) == serial && type_name != nullptr &&
            QD_dev_type_from_string(trim(item.substr(0, colon)).c_str()) == type)
            return true;
    }
    return false;
}

// The address is known at this point and is passed on, which spares the search through the
// connected clients that a heartbeat needs.
void o_deviceserver_device_opened(uint64_t, const char *ip, uint16_t port, QD_dev_type_t type,
                                  const char *serial) {
    o_add_ipdevice_history(ip, port, static_cast<int>(type), serial, true);
    o_deviceserver_start_standalone(port, type, serial, ip);
}

namespace {

/* The address of the one terminal of that kind and serial number on port;
 * "" when there is none or more than one. */
std::string terminal_address(uint16_t port, QD_dev_type_t type, const char *serial) {
    // Goes through the whole list even after a match, because a second one makes the address
    // ambiguous: two terminals with the same port, type and serial give "" rather than either
    // address. The address is copied into a string, so it outlives the enumeration destroyed
    // below.
    std::string found;
    int matches = 0;
    QD_enumerate_ipclient_t *l = QD_enumerate_ipclient_create();
    for (size_t i = 0; i < QD_enumerate_ipclient_len(l); ++i) {
        const char *sn = QD_enumerate_ipclient_serialnum(l, i);
        if (QD_enumerate_ipclient_port(l, i) == port && QD_enumerate_ipclient_type(l, i) == type &&
            sn != nullptr && strcmp(sn, serial) == 0) {
            const char *ip = QD_enumerate_ipclient_ipaddr(l, i);
            found = ip != nullptr ? ip : "";
            matches++;
        }
    }
    QD_enumerate_ipclient_destroy(l);
    return matches == 1 ? found : "";
}

} // namespace

// Offers the terminal a stand-alone transaction at each beat, so one whose earlier transaction has
// ended gets a new one. While one holds the device, the holder check stops the call. The null
// address makes the callee look it up.
bool o_deviceserver_device_heartbeat(uint16_t port, QD_dev_type_t type, const char *serial) {
    o_deviceserver_start_standalone(port, type, serial, nullptr);
    return true;
}

// Starts an internal transaction with the action "standalone" for a terminal that connected or
// beat. It does nothing unless the port is a stand-alone one, the serial is known, the event loop
// exists and no such transaction holds the device already. A null ip means that the address has to
// be looked up.
void o_deviceserver_start_standalone(uint16_t port, QD_dev_type_t type, const char *serial, const char *ip) {
    if (!o_is_standalone_port(port) || Q_str_isempty(serial) || o_el() == nullptr)
        return;
    // Once the service stops, a terminal that dials in (or beats) starts no
    // loop: the stop has cancelled the running ones and waits for them to
    // end, and a loop begun after that would outlive the event loop.
    if (o_stopping())
        return;
    const char *type_name = QD_dev_type_to_str(type);
    char device[64];
    // The buffer has room for "IPCLIENT:" and up to 54 characters of the serial. The registry key
    // and the request's "o_device" are both made from this text, so they name the same device.
    snprintf(device, sizeof device, "IPCLIENT:%s", serial);
    std::string key = std::string(device) + ":" + (type_name != nullptr ? type_name : "");
    // Only a holder whose id begins with this prefix ends the call here; a device held by another
    // kind of transaction does not.
    if (Q_str_startswith(o_devices_inuse_holder(key.c_str()).c_str(), "o_int_standalone"))
        return;
    intake_seam_t &intake = intake_seam();
    comm_state_t *state = intake.internal_state();
    if (state == nullptr)
        return; // no request intake: nothing would run the transaction
    Q_hash_dict_t *req = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(req, "o_action", "standalone");
    if (type_name != nullptr)
        Q_hash_dict_insert(req, "o_devicetype", type_name);
    Q_hash_dict_insert(req, "o_device", device);
    o_txn_t *txn = o_txn_create(o_el(), req, state);
    Q_hash_dict_destroy(req);
    o_logging_log(O_LOG_TRAN_LIFE, txn->tranid, O_LOGID_TRAN, "%s CREATED internal stand alone transaction",
                  "o_deviceserver_start_standalone");
    // Looked up before the lock is taken, so the enumeration does not run while the runner mutex
    // is held.
    std::string addr = ip != nullptr ? ip : terminal_address(port, type, serial);
    // Both fields are set before the transaction is handed to the intake, all under its runner
    // mutex, so whoever takes that mutex next finds them filled in.
    std::lock_guard<std::mutex> lock(txn->runner_mutex);
    txn->internal = true;
    txn->terminal_addr = addr;
    intake.start(txn);
}

char *o_deviceserver_ipclientlist(void) {
    std::unique_ptr<Q_table_t, void (*)(Q_table_t *)> t(Q_table_create(), Q_table_destroy);
    for (const char *c : {"devicetype", "serialnum", "ipaddr", "port", "tls", "idle", "standalone",
                          "connected_ts", "last_used_ts", "info"})
        Q_table_add_column(t.get(), c);
    QD_enumerate_ipclient_t *l = QD_enumerate_ipclient_create();
    for (size_t i = 0; i < QD_enumerate_ipclient_len(l); ++i) {
        const uint16_t port = QD_enumerate_ipclient_port(l, i);
        // The cells must stay in the order of the column names above, as they are matched by
        // position only. A new column needs a name there and a value at the same place here.
        const std::string cells[] = {
            QD_dev_type_to_str(QD_enumerate_ipclient_type(l, i)),
            QD_enumerate_ipclient_serialnum(l, i),
            QD_enumerate_ipclient_ipaddr(l, i),
            std::to_string(port),
            QD_enumerate_ipclient_tls(l, i) ? "yes" : "no",
            QD_enumerate_ipclient_idle(l, i) ? "yes" : "no",
            o_is_standalone_port(port) ? "yes" : "no",
            std::to_string(static_cast<long long>(QD_enumerate_ipclient_connected_ts(l, i))),
            std::to_string(static_cast<long long>(QD_enumerate_ipclient_last_used_ts(l, i))),
            QD_enumerate_ipclient_dev_info(l, i),
        };
        size_t r = Q_table_add_row(t.get());
        for (size_t c = 0; c < std::size(cells); ++c)
            Q_table_set_at(t.get(), r, c, cells[c].c_str());
    }
    QD_enumerate_ipclient_destroy(l);
    return Q_table_write_csv(t.get(), ',', '"', Q_TABLE_CSV_HEADER);
}
