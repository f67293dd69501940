/* Settings of the device-server listeners, for terminals that connect in.
 *
 * Listener settings (device_server/ipserver, ipserver_standalone, sslserver,
 * sslserver_standalone) are ";" lists of entries "<device type>:<port>",
 * e.g. "rba:8001;upp:8002".  The *_standalone ones mark their ports as
 * standalone: a terminal that connects there gets a standalone transaction.
 *
 * TLS listeners take their key and certificate from device_server/ssl_key
 * and device_server/ssl_cert, each a ";" list of items:
 *   /path/file.pem            the default path
 *   C:\path\file.pem          (one letter before the first ':') the default path
 *   8001:/path/file.pem       the path for port 8001
 *   8001:C:\path\file.pem     the path for port 8001, with a drive letter
 * Blanks around items are dropped and empty items (a trailing ';') skipped,
 * in both kinds of list.
 *
 * Every function here only reads settings and computes; starting the
 * listeners is the device server's.  Messages are the ones the start-up
 * failure shows.
 */
#ifndef ORDANEL_CORE_DEVICESERVER_H
#define ORDANEL_CORE_DEVICESERVER_H

#include "core/settings.h"

#include <kestrix/kestrix.h>

#include <map>
#include <string>
#include <vector>

/* The standalone-port set (created by o_init, destroyed by o_deinit). */
void o_deviceserver_init(void);
void o_deviceserver_deinit(void);
bool o_is_standalone_port(uint64_t port);
void o_deviceserver_add_standalone_port(uint64_t port);
void o_deviceserver_clear_standalone_ports(void);

/* Parses a key or certificate setting; what is "key" or "cert".  Messages:
 *   "Failed to start TLS Device Server: <what> port parse failed: port = '<text>'"
 *       (a port that is not a number in 1 to 65535)
 *   "Failed to start TLS Device Server: <what> port path empty"
 *   "Failed to start TLS Device Server: more than one default <what> found"
 *   "Failed to start TLS Device Server: too many <what> parts found"
 *   "Failed to start TLS Device Server: <what> parse failed" (nothing in the list)
 * A port named twice keeps its last path. */
bool o_deviceserver_split_key_or_cert(const char *value, std::map<uint64_t, std::string> *port_map,
                                      std::string *default_path, const char *what, char *err, size_t errlen);

/* One "<device type>:<port>" entry. */
struct o_ds_entry {
    std::string type;
    uint64_t port;
};
/* Parses a listener setting.  An entry that is not exactly two parts split
 * on ':', or whose port is not a number in 1 to 65535:
 *   "Failed to start Device Server: server config invalid" */
bool o_deviceserver_parse_entries(const char *value, std::vector<o_ds_entry> *entries, char *err,
                                  size_t errlen);

/* Keys and certificates of the TLS listeners. */
struct o_ds_tls {
    std::map<uint64_t, std::string> keys, certs;
    std::string default_key, default_cert;
};
/* Both settings must be set and agree:
 *   "Failed to start TLS Device Server: key or cert not configured"
 *   "Failed to start TLS Device Server: key or cert port specific config count mismatch"
 *   "Failed to start TLS Device Server: key and cert ports both not present"
 *   "Failed to start TLS Device Server: default key and port must be configured together"
 * plus the messages of o_deviceserver_split_key_or_cert. */
bool o_deviceserver_tls_config(const char *key_value, const char *cert_value, o_ds_tls *cfg, char *err,
                               size_t errlen);
/* The key and certificate of one port, its own or the default:
 *   "Failed to start TLS Device Server: port <n> does not have a key configured and no default key"
 *   "Failed to start TLS Device Server: port <n> does not have a cert configured and no default key" */
bool o_deviceserver_tls_files(const o_ds_tls &cfg, uint64_t port, std::string *key, std::string *cert,
                              char *err, size_t errlen);

/* device_server/ssl_ciphers, else ordanel/ssl_ciphers, else the built-in list. */
std::string o_deviceserver_ciphers(void);

/* One listener to start. */
struct o_ds_listener {
    std::string type;
    uint64_t port;
    bool tls;
    bool standalone;
    std::string key, cert, cadir; /* TLS only */
};
/* Everything needed to start the listeners of one of the settings 32 to 35:
 * true with no listeners for any other id and for an empty setting; false
 * with the first failure's message. */
bool o_deviceserver_plan(o_setting_t id, std::vector<o_ds_listener> *listeners, char *err, size_t errlen);

/* ---- starting and stopping the device library's listeners ---- */

/* Registers the logging, deny-list, device-opened and heartbeat callbacks
 * with the device library, and its limits: device_server/max_conns, else
 * ordanel/max_conns (0 or more), and device_server/heartbeat_count (1 or
 * more). */
void o_deviceserver_register(void);
/* Starts the listeners of one of the settings 32 to 35 (true with none for
 * any other id and an empty setting).  Messages: those of
 * o_deviceserver_plan, "Failed to start IP Device Server: <why>" and
 * "Failed to start TLS Device Server: <why>". */
bool o_deviceserver_start_int(o_setting_t id, char *err, size_t errlen);
/* Closes every listener and parked terminal (before QD_deinit). */
void o_deviceserver_stop_all(void);

/* A transaction on a terminal that connected in was approved: that terminal
 * completed a sale here, and keeps its place on the device server from now
 * on (also after a restart).  Nothing for any other transaction. */
struct o_txn;
void o_deviceserver_note_sale(struct o_txn *txn);
/* Whether device_server/terminals names the terminal: a ";" (or ",") list
 * of serial numbers, each alone or after "<device type>:" to name it for
 * that type only.  Such a terminal keeps a place on the device server when
 * every place is taken (as does one that completed a sale here). */
bool o_deviceserver_terminal_named(QD_dev_type_t type, const char *serial);

/* Callbacks handed to the device library. */
void o_deviceserver_device_opened(uint64_t id, const char *ip, uint16_t port, QD_dev_type_t type,
                                  const char *serial);
bool o_deviceserver_device_heartbeat(uint16_t port, QD_dev_type_t type, const char *serial);
/* A terminal on a standalone port opened or beat: starts an internal
 * standalone transaction for it on the service loop, unless a stand-alone
 * loop holds that terminal already (heartbeats come every few seconds).
 * ip is the terminal's address (NULL: looked up, "": not known); the
 * credentials it
 * hands over are counted against it by the brake on password guessing. */
void o_deviceserver_start_standalone(uint16_t port, QD_dev_type_t type, const char *serial, const char *ip);

/* The terminals connected to the device server as CSV (Q_free): devicetype,
 * serialnum, ipaddr, port, tls, idle, standalone, connected_ts,
 * last_used_ts, info. */
char *o_deviceserver_ipclientlist(void);

#endif
