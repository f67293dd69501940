/* Vocabularies of a request: action names and codes, the tab, stored and
 * system-information sub-actions, and the error codes.
 *
 * The maps are read with o_parse_code and o_parse_code_str (shared.h):
 * names without regard to letter case, the first row of a name (and, from a
 * code, the first row of that code: in the system-information map 0x8 reads
 * back as "blacklisted").  The flag words, error words and status words are
 * shared.h's (o_parse_flags, o_errcode_from_enum, o_status_from_enum).
 */
#ifndef ORDANEL_CORE_TXN_MAPS_H
#define ORDANEL_CORE_TXN_MAPS_H

#include "core/shared.h"

#include <cstddef>
#include <cstdint>

/* ---- o_action (the codes shared.h does not name) ---- */
#define O_ACTION_NONE 0x0ull
#define O_ACTION_STATUS 0x100000ull
#define O_ACTION_CANCEL 0x200000ull
#define O_ACTION_EXTERNALSELECT 0x400000ull
#define O_ACTION_PING 0x800000ull
#define O_ACTION_VERSION 0x1000000ull
#define O_ACTION_MODIFYCONFIG 0x2000000ull
#define O_ACTION_SHUTDOWN 0x4000000ull
#define O_ACTION_HIDLIST 0x8000000ull
#define O_ACTION_USBLIST 0x10000000ull
#define O_ACTION_SERIALLIST 0x20000000ull
#define O_ACTION_BLUETOOTHLIST 0x40000000ull
#define O_ACTION_BLELIST 0x80000000ull
#define O_ACTION_MFILIST 0x100000000ull
#define O_ACTION_IPCLIENTLIST 0x200000000ull
#define O_ACTION_DEVICETYPES 0x400000000ull
#define O_ACTION_EXPIRECACHED 0x800000000ull
#define O_ACTION_DOCS 0x1000000000ull
#define O_ACTION_SYSINFO 0x2000000000ull
#define O_ACTION_STANDIN 0x4000000000ull

/* Groups used by several rules. */
enum : uint64_t {
    /* txnrequest, txnquick, txnstart, txnfinish */
    O_ACTION_TXN_ANY = 0xf,
    /* counted as financial for the user maps: txnrequest, txnquick, txnfinish */
    O_ACTION_FINANCIAL = 0xb,
    /* may be stored standin: the four above and passthrough */
    O_ACTION_STOREABLE = 0x8f,
};

/* ---- o_tab ---- */
enum : uint32_t {
    O_TAB_OPEN = 0x1,
    O_TAB_UPDATE = 0x2,
    O_TAB_CLOSE = 0x4,
    O_TAB_FORCE_CLOSE = 0x8,
    O_TAB_VOID = 0x10,
    O_TAB_LIST = 0x20,
    O_TAB_TOTALS = 0x40,
};

/* ---- o_standin ---- */
enum : uint32_t {
    O_STORED_UPDATE = 0x1,
    O_STORED_SEND = 0x2,
    O_STORED_VOID = 0x4,
    O_STORED_LIST = 0x8,
    O_STORED_TOTALS = 0x10,
    O_STORED_GETRESP = 0x20,
    O_STORED_LISTRESP = 0x40,
    O_STORED_DELRESP = 0x80,
    O_STORED_ACTIVITY = 0x100,
};

/* ---- o_sysinfo ---- */
enum : uint32_t {
    O_SYSINFO_VERSION = 0x1,
    O_SYSINFO_STATS = 0x2,
    O_SYSINFO_ACCESS = 0x4,
    O_SYSINFO_BLACKLISTED = 0x8,
    O_SYSINFO_BANNED_HISTORY = 0x10,
    O_SYSINFO_CONNECTION_FAILS = 0x20,
    O_SYSINFO_IPCLIENT_HISTORY = 0x40,
};

/* o_flags words: O_FLAG_* of shared.h (O_FLAG_NONE_GIVEN when none given). */

/* ---- o_errorcode ---- */
enum o_errcode_t : int {
    O_ERR_FAILURE = 0,
    O_ERR_SUCCESS = 1,
    O_ERR_MISSING_PARAM = 2,
    O_ERR_INVALID_PARAM = 3,
    O_ERR_PENDING_TRAN = 4,
    O_ERR_UID_NOT_FOUND = 5,
    O_ERR_NONFINANCIAL = 6,
    O_ERR_INVALID_USE = 7,
    O_ERR_INTERNAL_ERROR = 8,
    O_ERR_PERMISSION_ERROR = 9,
    O_ERR_QUORVAN_ERROR = 10,
    O_ERR_QUORVAN_AUTH_ERROR = 11,
    O_ERR_QUORVAN_PROC_ERROR = 12,
    O_ERR_QUORVAN_DATA_MISMATCH = 13,
    O_ERR_QUORVAN_CONNFAIL = 14,
    O_ERR_QUORVAN_TIMEOUT = 15,
    O_ERR_DEVICE_INUSE = 16,
    O_ERR_DEVICE_ERROR = 17,
    O_ERR_BAD_READ = 18,
    O_ERR_MAC_FAILURE = 19,
    O_ERR_CARD_OR_APP_BLOCKED = 20,
    O_ERR_EMV_CARD_DENY = 21,
    O_ERR_EMV_CARD_REMOVED = 22,
    O_ERR_CARD_NOT_SUPPORTED = 23,
    O_ERR_DEVICE_NOT_LOADED = 24,
    O_ERR_FALLBACK_NOTALLOWED = 25,
    O_ERR_CANCELED = 26,
    O_ERR_TIMEOUT = 27,
    O_ERR_TRY_AGAIN = 28,
    O_ERR_NO_PAPER = 29,
    /* 30 ACTION_NOT_SUPPORTED: shared.h */
    /* 31 has no word */
    O_ERR_FAILURE2 = 32,
    O_ERR_DBFAILURE = 33,
    O_ERR_INI_CANNOT_FIND = 34,
    O_ERR_INI_CANNOT_READ = 35,
    O_ERR_INI_CANNOT_WRITE = 36,
    O_ERR_INI_CANNOT_PARSE = 37,
    O_ERR_INI_INVALID_PARAM = 38,
};

extern const o_code_map_t o_txn_action_map[];
extern const o_code_map_t o_txn_tab_action_map[];
extern const o_code_map_t o_txn_stored_action_map[];
extern const o_code_map_t o_txn_sysinfo_action_map[];

/* Name of an action code; NULL for 0 and unknown codes. */
const char *o_action_to_str(uint64_t code);

#endif
