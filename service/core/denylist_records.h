/* Records for the system-information reports: the last transaction of every
 * user and API key, failed connections, and the connect and disconnect
 * history of network terminals.
 *
 * Reports are CSV text (comma, double quotes where needed, a header row, LF
 * line ends) in new strings the caller frees with Q_free.  Each record list
 * has its own lock; every function may be called from any thread.  Before
 * o_records_init and after o_records_deinit nothing is recorded and the
 * reports hold only their header.
 */
#ifndef ORDANEL_CORE_DENYLIST_RECORDS_H
#define ORDANEL_CORE_DENYLIST_RECORDS_H

#include "core/txn_maps.h" /* the report codes of the "o_sysinfo" request key, O_SYSINFO_* */

#include <corlane/common.h>
#include <corlane/dict.h>

Q_BEGIN_DECLS

/* Failed connections and terminal history keep this many records, the
 * oldest dropped first. */
#define O_RECORDS_MAX 10000u

void o_records_init(void);
void o_records_deinit(void);

/* The finished transaction's values for the access report.  The record is
 * keyed by the API key id when it is not empty, else by the user name (both
 * without regard to case); nothing is kept when both are empty, nor for the
 * actions status, cancel, externalselect, ping and devicepolemsg.  The
 * record's fields are replaced and stamped now.  NULL texts read as "". */
typedef struct {
    const char *username;
    const char *apikey_id;
    const char *device;   /* device key */
    const char *action;   /* the request's payment action ("action") */
    const char *code;     /* result "code" */
    const char *verbiage; /* result "verbiage" */
    const char *ttid;
    uint64_t o_action; /* the request's action code */
    int errcode;
} o_user_record_in_t;
void o_update_user_record_values(const o_user_record_in_t *in);

/* Appends a record stamped now. */
void o_add_conn_fail(const char *addr, uint16_t port, const char *error, bool device_port);
void o_add_ipdevice_history(const char *addr, uint16_t port, int dev_type, const char *serial, bool connect);

/* "txn_running", "txn_pending", "modify_config_pending", "shutdown_pending",
 * "ip_client_devices" and "verbiage" "Success" (Q_hash_dict_destroy). */
Q_hash_dict_t *o_sysinfo_stats(void);
/* username, apikey_id, device, o_action, action, o_errcode, verbiage, code,
 * ttid, tran_finish_ts: user rows then API-key rows, each in ascending
 * case-folded key order.  o_action and o_errcode are names when the hooks
 * give them. */
char *o_sysinfo_access(void);
/* ipaddr, port, error, device_port ("yes" or empty), ts; newest first. */
char *o_sysinfo_connection_fails(void);
/* ipaddr, port, serialnum, dev_type, event_type ("connect" or "disconnect"),
 * ts; newest first. */
char *o_sysinfo_ipdev_history(void);

/* The code of a report name (without regard to case): version, stats,
 * access, blacklisted, banned and blacklist_history (the bans in force),
 * banned_history (the bans given), connection_fails, ipclient_history; 0 for
 * anything else. */
uint32_t o_sysinfo_code_from_str(const char *name);
/* The CSV report of one code (access, banned, banned history, connection
 * failures, terminal history); NULL for any other code or combination. */
char *o_sysinfo_report_csv(uint32_t code);

Q_END_DECLS

#endif
