/* Vocabularies of a request: action names and codes, the tab, stored and
 * system-information sub-actions, the o_flags words, the error-code words
 * and the status words.
 *
 * Names are compared without regard to letter case.  Code maps are arrays of
 * rows ended by a row whose name is NULL; a lookup takes the first row of a
 * name (and, from a code, the first row of that code: in the system-
 * information map 0x8 reads back as "blacklisted").
 */
#ifndef ORDANEL_CORE_TXN_MAPS_H
#define ORDANEL_CORE_TXN_MAPS_H

#include <cstddef>
#include <cstdint>

struct o_code_map_t {
    const char *name;
    uint64_t code;
};

/* ---- o_action ---- */
enum : uint64_t {
    O_ACTION_NONE = 0x0,
    O_ACTION_TXNREQUEST = 0x1,
    O_ACTION_TXNQUICK = 0x2,
    O_ACTION_TXNSTART = 0x4,
    O_ACTION_TXNFINISH = 0x8,
    O_ACTION_CARDREQUEST = 0x10,
    O_ACTION_TAB = 0x20,
    O_ACTION_STANDALONE = 0x40,
    O_ACTION_PASSTHROUGH = 0x80,
    O_ACTION_PASSTHROUGHMAC = 0x100,
    O_ACTION_DEVICELOAD = 0x200,
    O_ACTION_DEVICEINFO = 0x400,
    O_ACTION_DEVICECONDITION = 0x800,
    O_ACTION_DEVICEUPLOAD = 0x1000,
    O_ACTION_DEVICEPRINT = 0x2000,
    O_ACTION_DEVICEREBOOT = 0x4000,
    O_ACTION_DEVICEPOLEMSG = 0x8000,
    O_ACTION_DEVICEUNPERSIST = 0x10000,
    O_ACTION_REQSIGNATURE = 0x20000,
    O_ACTION_REQCONFIRM = 0x40000,
    O_ACTION_REQINPUT = 0x80000,
    O_ACTION_STATUS = 0x100000,
    O_ACTION_CANCEL = 0x200000,
    O_ACTION_EXTERNALSELECT = 0x400000,
    O_ACTION_PING = 0x800000,
    O_ACTION_VERSION = 0x1000000,
    O_ACTION_MODIFYCONFIG = 0x2000000,
    O_ACTION_SHUTDOWN = 0x4000000,
    O_ACTION_HIDLIST = 0x8000000,
    O_ACTION_USBLIST = 0x10000000,
    O_ACTION_SERIALLIST = 0x20000000,
    O_ACTION_BLUETOOTHLIST = 0x40000000,
    O_ACTION_BLELIST = 0x80000000,
    O_ACTION_MFILIST = 0x100000000,
    O_ACTION_IPCLIENTLIST = 0x200000000,
    O_ACTION_DEVICETYPES = 0x400000000,
    O_ACTION_EXPIRECACHED = 0x800000000,
    O_ACTION_DOCS = 0x1000000000,
    O_ACTION_SYSINFO = 0x2000000000,
    O_ACTION_STANDIN = 0x4000000000,
    O_ACTION_READBARCODE = 0x8000000000,
    O_ACTION_OPENCASHDRAWER = 0x10000000000,
};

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

/* ---- o_flags ---- */
enum : uint32_t {
    /* the value of a request without o_flags (not a flag bit) */
    O_FLAGS_NONE_GIVEN = 0x2,
    O_FLAG_DEVICEONLY = 0x4,
    O_FLAG_GUIONLY = 0x8,
    O_FLAG_KEY = 0x10,
    O_FLAG_AVS = 0x20,
    O_FLAG_CVV = 0x40,
    O_FLAG_NOEXPDATE = 0x80,
    O_FLAG_GIFTPIN = 0x100,
    O_FLAG_NOTIP = 0x200,
    O_FLAG_NOCASHBACK = 0x400,
    O_FLAG_NOCONFIRM = 0x800,
    O_FLAG_NOSIGNATURE = 0x1000,
    O_FLAG_DELAYRESPONSE = 0x2000,
    O_FLAG_CARDMETA = 0x4000,
    O_FLAG_NOSTANDIN = 0x8000,
    O_FLAG_PERSISTDEVICE = 0x10000,
    O_FLAG_EXTERNALSELECT = 0x20000,
    O_FLAG_DENYLISTQUEUE = 0x40000,
};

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
    O_ERR_ACTION_NOT_SUPPORTED = 30,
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
extern const o_code_map_t o_txn_flag_map[];

/* Code of a name in a map; 0 for NULL, empty or unknown names. */
uint64_t o_txn_code_from_str(const char *name, const o_code_map_t *map);
/* First name of a code in a map; NULL when none. */
const char *o_txn_code_to_str(uint64_t code, const o_code_map_t *map);
/* Name of an action code; NULL for 0 and unknown codes. */
const char *o_action_to_str(uint64_t code);

/* o_flags text: "|"-separated words.  Empty text or no words gives
 * O_FLAGS_NONE_GIVEN; an unknown word gives 0 with "unrecognized flag: %s"
 * in err (may be NULL); otherwise the OR of the words. */
uint32_t o_txn_parse_flags(const char *text, char *err, size_t errlen);

/* Error-code word of 0..38 (NULL for 31 and above 38). */
const char *o_txn_errcode_word(int code);
/* Status word of 1..31; "WORKING" for 0 and anything else. */
const char *o_txn_status_word(int status);

#endif
