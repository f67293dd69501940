/* The device registry: the terminals and peripherals that transactions have
 * opened, and the glue between transactions and the device library.
 *
 * A request names its device with "o_device" and "o_devicetype"; the
 * registry turns them into a connection kind, a path, a device type and one
 * device key ("SER:COM3:ingenico_rba", "HID:ingenico_rba") that names the
 * device across requests.  Under that key it keeps the open handle, the
 * "o_id" of the transaction holding the device and the time at which an idle
 * device is to be closed (reap time).  The operator dialog is registered the
 * same way under the system id, so only one transaction drives it at a time.
 *
 * Entries.  An entry with no handle, no holder and no reap time carries
 * nothing, so it is dropped at once: a request may name any invented path,
 * and the table only ever holds devices that are open, held or parked.
 *
 * Locks.  One mutex guards the table; nothing is called with it held but
 * the logger and o_gui_set_cancel_cb (which only posts to the dialog).
 * o_devices_event_done (device library thread) takes a transaction's runner
 * lock before its result lock, like every other path.
 *
 * GUI cancel and entry.  The dialog calls o_devices_gui_canceled and
 * o_devices_wait_for_gui on its own thread.  That thread never touches a
 * transaction nor waits for its lock: it queues the cancel or the entry,
 * carrying the holder's "o_id" and number, onto the service loop, where
 * the transaction is looked up and reached only when it still exists (and,
 * for an entry, still holds the GUI).  So a transaction may wait for the
 * dialog (o_gui_reset) while it holds its own lock.
 */
#ifndef ORDANEL_CORE_DEVICES_H
#define ORDANEL_CORE_DEVICES_H

#include "core/txn.h"

#include <corlane/dict.h>
#include <corlane/event.h>
#include <kestrix/kestrix.h>

#include <cstdint>
#include <string>

/* Card entry modes (bit set). */
enum : uint32_t { O_ENTRY_SWIPE = 0x1, O_ENTRY_INSERT = 0x2, O_ENTRY_TAP = 0x4 };

/* Seconds an idle parked device is kept open. */
enum { O_DEVICES_REAP_SECS = 900 };

/* The device-log folder keeps at most this many files and bytes: the oldest
 * go first. */
enum : size_t { O_DEVICES_LOG_FILES = 1000 };
enum : uint64_t { O_DEVICES_LOG_BYTES = 256ull * 1024 * 1024 };
/* One live file at most (it starts afresh past it); the folder is pruned
 * to leave it room. */
enum : uint64_t { O_DEVICES_LOG_FILE_BYTES = O_DEVICES_LOG_BYTES / 8 };

/* Load id every device is created with. */
#define O_DEVICES_LOAD_ID "A198D61B53D90C07DE45193CBD080043BA07328C902F180362150C46EAEE0A11"

/* ---- module ---- */

/* el: the loop GUI cancels run on (may be NULL: they are then dropped). */
void o_devices_init(Q_event_t *el);
void o_devices_deinit(void);
/* Test bed: device type "fake" plays the scripted terminals of folder (its
 * <name>.json, for o_device "HID:<name>"); NULL or "" turns it off, and
 * deinit does too.  Without it "fake" is an unknown o_devicetype. */
void o_devices_enable_fake(const char *folder);
/* Test bed: devices opened over HID, Bluetooth classic or an accessory link
 * reach the simulated terminals the links file names.  False, with the
 * message naming the file and the key at fault, when the file is bad. */
bool o_devices_enable_test_links(const char *file, std::string &err);
/* Test bed: the device lists come from a JSON file instead of the machine:
 * members "serial" (port paths), "hid", "bluetooth", "ble" and "mfi" (lines
 * in the device library's enumeration forms), each an array of strings; a
 * member left out lists nothing.  False, with the message naming the file,
 * when it cannot be read or holds anything else; deinit turns it off. */
bool o_devices_enable_test_lists(const char *file, std::string &err);
/* Points the transaction object's device entries (txn_seam) at the registry.
 * Production calls it once, from o_seams_install (service/seams.cpp); a test
 * calls it after txn_seam_reset() and calls txn_seam_reset() when it ends. */
void o_devices_connect_seam(void);
/* The system id used as the GUI's key ("" before init). */
std::string o_devices_gui_id(void);
/* Entries in the table (tests). */
size_t o_devices_count(void);

/* ---- keys ---- */

/* True when the request names no device (outputs untouched) or a valid one
 * (outputs set; *path and *key are new strings, Q_free).  False with the
 * transaction's result set. */
bool o_get_deivce_params(o_txn_t *txn, QD_dev_type_t *type, char **path, QD_conn_t *conn, char **key);
/* New device key (Q_free). */
char *o_get_device_uid(QD_conn_t conn, const char *path, QD_dev_type_t type);

/* ---- entries ---- */

bool o_devices_inuse_mark(const char *key, const char *o_id, bool quiet);
/* The "o_id" of the transaction that holds the device, "" when none. */
std::string o_devices_inuse_holder(const char *key);
/* Clears holder and reap time, whoever held it. */
void o_devices_inuse_unmark(const char *key);
/* The same, only when o_id holds it (a transaction refused because another
 * held the device must not release that one's hold when it ends). */
void o_devices_inuse_unmark_if(const char *key, const char *o_id);
bool o_devices_inuse_mark_gui(o_txn_t *txn);
void o_devices_inuse_unmark_gui(void);
QD_t *o_devices_get_device(o_txn_t *txn);
void o_devices_set_device(o_txn_t *txn, QD_t *handle);
/* Holder "o_id" ("" when free or the key is empty). */
std::string o_devices_get_tran_uid(const char *key);
void o_devices_update_reap_time(const char *key);
void o_devices_clear_reap_time(const char *key);
int64_t o_devices_get_reap_time(const char *key);
/* A device type's one spelling (the library's name, any case taken; an
 * unknown name in lower case): device types are compared and stored so. */
std::string o_devices_type_name(const char *type);
/* The transaction's device serial key: the trimmed serial, ":" and the
 * request's "o_devicetype" in its one spelling (at most 255 characters). */
void o_devices_set_device_sid(o_txn_t *txn, const char *serial);

/* ---- device creation and logging ---- */

QD_t *o_device_create(QD_conn_t conn, QD_dev_type_t type, const char *path);
/* Bits of "ordanel/serialquirks". */
uint32_t o_devices_serial_quirks(void);
void o_devices_enable_logging(o_txn_t *txn);
/* Removes the oldest ".log" files of dir until it holds at most keep_files
 * of them and keep_bytes in all; a file this process has open (a device's
 * live log) is never removed, though it counts, as at least live_bound
 * bytes (what it may still grow to). */
void o_devices_prune_logs(const char *dir, size_t keep_files, uint64_t keep_bytes, uint64_t live_bound = 0);
/* The file name o_devices_enable_logging uses (without the folder). */
std::string o_devices_log_file_name(int64_t now, const char *key, const void *txn);
/* The folder of device log files ("" when file logging is off). */
std::string o_devices_log_path(void);
bool o_devices_is_buffer_logging(o_txn_t *txn);

/* ---- device-library callbacks and flow support ---- */

void o_devices_event_done(QD_result_t code, Q_hash_dict_t *res, void *txn);
int o_devices_get_res(o_txn_t *txn, Q_hash_dict_t **out);
/* Q_SM_WAIT while no result is stored, else Q_SM_NEXT.  A result that comes
 * after a cancel of a running flow is dropped and its machine (txn->sm)
 * reset; with the runner queued (the caller holds runner_mutex) the answer
 * is Q_SM_WAIT, so that nothing more runs before the reset. */
int o_devices_wait_for_device(o_txn_t *txn);
/* The dialog's data callback: the GUI's holder runs again and the status
 * page comes up (txn is not used; see GUI cancel and entry above). */
void o_devices_wait_for_gui(o_txn_t *txn);
/* Transaction status of a device status. */
uint32_t o_devices_status_map(int device_status);
void o_devices_update_status(int device_status, void *txn);
void o_devices_external_select(const char *data, void *txn);
std::string o_devices_error(const Q_hash_dict_t *res, int code);
/* The dialog's cancel callback; arg is unused (see GUI cancel above). */
void o_devices_gui_canceled(int gui_reason, void *arg);

/* ---- request utilities ---- */

uint32_t o_get_entrymodes(o_txn_t *txn);
int o_get_trantype(o_txn_t *txn);
int o_get_inputtype(o_txn_t *txn);
/* New string (Q_free). */
char *o_caps_to_str(uint32_t bits);

/* ---- lists (CSV with a header row; new strings, Q_free) ---- */

char *o_seriallist(void);
char *o_hidlist(void);
char *o_btlist(void);
char *o_blelist(void);
char *o_blesrvlist(void);
char *o_mfilist(void);
char *o_ipclientlist(void);
char *o_devicetypes(void);
/* Looks for BLE devices for timeout_ms (blocking; o_blelist then lists what
 * was found).  False with the reason in err when no scan can run.  With the
 * test-bed lists on it answers at once: the file's devices are what a scan
 * finds. */
bool o_devices_ble_scan(uint64_t timeout_ms, std::string &err);
/* The list an inline list action answers (dispatch's device_list); for
 * bluetoothlist, error says why when BlueZ cannot be asked (no bus, no
 * org.bluez, no adapter), as a scan does. */
std::string o_devices_list_for_action(uint64_t action, std::string &error);

#endif
