/* libkestrix: one asynchronous interface to terminals, readers, printers and
 * scanners.
 *
 * A device handle (QD_t) is created for a device type and a connection, opened,
 * used through one call per operation and destroyed.  Every operation call
 * checks and stores its arguments and returns at once; the result arrives on
 * the handle's event loop through the caller's callback.  Drivers fill the
 * handle's table of driver slots; an operation whose slot is empty completes
 * with QD_RESULT_FUNCNOTSUPPORTED.
 *
 * This header is the library's whole API.  No exception leaves the library.
 */
#ifndef KESTRIX_KESTRIX_H
#define KESTRIX_KESTRIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(KESTRIX_BUILDING)
#define QD_API __attribute__((visibility("default")))
#else
#define QD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== Handles, driver slots, connections, names and device logs ==== */

#include <stdbool.h>

/* corlane records the API passes through (corlane/event.h, corlane/dict.h). */
struct Q_event;
struct Q_hash_dict;

/* Result codes of device operations; QD_result_to_str names them.  A call
 * that answers SUCCESS has started; the done callback gets the final code. */
typedef enum {
    QD_RESULT_NONE = 0,
    QD_RESULT_SUCCESS = 1,
    QD_RESULT_FUNCNOTSUPPORTED = 2,
    QD_RESULT_CANNOTRUN = 3,
    QD_RESULT_VERSIONNOTSUPPORTED = 4,
    QD_RESULT_INVALIDUSE = 5,
    QD_RESULT_PARAMNOTSUPPORTED = 6,
    QD_RESULT_NOTFOUND = 7,
    QD_RESULT_OPRUNNING = 8,
    QD_RESULT_NOTOPEN = 9,
    QD_RESULT_ALREADYOPEN = 10,
    QD_RESULT_MUSTREBOOT = 11,
    QD_RESULT_GENERICFAIL = 12,
    QD_RESULT_DEVICECONNUNSUPPORTED = 13,
    QD_RESULT_DEVICE_SWAPPED = 14,
    QD_RESULT_DEVICE_UNSUPPORTED = 15,
    QD_RESULT_DEVICE_ERROR = 16,
    QD_RESULT_DEVICE_DISCONNECTED = 17,
    QD_RESULT_DECLINE = 18,
    QD_RESULT_CANCEL = 19,
    QD_RESULT_CORRECTION = 20,
    QD_RESULT_TIMEOUT = 21,
    QD_RESULT_BADREAD = 22,
    QD_RESULT_MACFAILURE = 23,
    QD_RESULT_BADPIN = 24,
    QD_RESULT_CARDDECLINE = 25,
    QD_RESULT_CARDREMOVED = 26,
    QD_RESULT_EXPIRED = 27,
    QD_RESULT_CARDAPPBLOCKED = 28,
    QD_RESULT_UNSUPPORTEDCARD = 29,
    QD_RESULT_CHIPCARDSWIPED = 30,
    QD_RESULT_CHIPINACCESSIBLE = 31,
    QD_RESULT_FAILURE_ICC = 32,
    QD_RESULT_FAILURE_CLESS = 33,
    QD_RESULT_FAILURE_CLESS_2PCARD = 34,
    QD_RESULT_CLESS_OVERLIMIT = 35,
    QD_RESULT_DEVICENOTLOADED = 36,
    QD_RESULT_NOPAPER = 37,
    QD_RESULT_PAPERJAM = 38
} QD_result_t;

/* Connection kinds (bit flags; a handle has exactly one). */
typedef enum {
    QD_CONN_NONE = 0x0,
    QD_CONN_HID = 0x1,
    QD_CONN_SERIAL = 0x2,
    QD_CONN_BLUETOOTH = 0x4,
    QD_CONN_BLE = 0x8,
    QD_CONN_BLESRV = 0x10,
    QD_CONN_MFI = 0x20,
    QD_CONN_IP = 0x40,
    QD_CONN_TLS = 0x80,
    QD_CONN_IPCLIENT = 0x100,
    QD_CONN_SDK = 0x200
} QD_conn_t;

/* ---- device locations -----------------------------------------------------
 * A location names a device's connection kind by a word and, after a colon,
 * the device's path on that kind: "HID:<serial>", "SER:<port>",
 * "MFI:<protocol>[,<serial>]", "BT:<mac>[,<uuid>]", "BLE:<identifier>",
 * "BLESRV:<service uuid>", "IP:<address>:<port>", "TLS:<address>:<port>",
 * "IPCLIENT:<serial>"; "HID", "USB" and "SDK" also stand alone.  Words are
 * read without regard to case.
 *
 * The table of kinds, the parse and the format are written out here in full
 * (static inline): a program that only writes locations into its requests
 * uses them with this header alone, linking nothing of the library. */

/* How a kind's location holds its path. */
typedef enum {
    /* "WORD:<path>"; a location without a path (or a blank one) is refused */
    QD_LOCATION_PATH_REQUIRED = 0,
    /* "WORD:<path>" or "WORD:"; the word followed by anything but a colon
     * names the kind without a path */
    QD_LOCATION_PATH_OPTIONAL = 1,
    /* the word names the kind; whatever follows it is not read */
    QD_LOCATION_PATH_UNUSED = 2
} QD_location_path_t;

/* One kind of location. */
typedef struct {
    const char *word;        /* "SER" */
    QD_conn_t conn;          /* QD_CONN_SERIAL */
    const char *name;        /* the kind's name in lists ("SERIAL", as QD_conn_to_string) */
    QD_location_path_t path; /* how its path is written */
} QD_location_kind_t;

/* The kinds in the order a location is matched against them; *count (may be
 * NULL) receives how many.  A connection kind's first row gives the word its
 * locations are written with ("USB" is another word for HID). */
static inline const QD_location_kind_t *QD_location_kinds(size_t *count) {
    static const QD_location_kind_t kinds[] = {
        {"HID", QD_CONN_HID, "HID", QD_LOCATION_PATH_OPTIONAL},
        {"USB", QD_CONN_HID, "HID", QD_LOCATION_PATH_UNUSED},
        {"SER", QD_CONN_SERIAL, "SERIAL", QD_LOCATION_PATH_REQUIRED},
        {"MFI", QD_CONN_MFI, "MFI", QD_LOCATION_PATH_REQUIRED},
        {"BT", QD_CONN_BLUETOOTH, "BLUETOOTH", QD_LOCATION_PATH_REQUIRED},
        {"BLE", QD_CONN_BLE, "BLE", QD_LOCATION_PATH_REQUIRED},
        {"BLESRV", QD_CONN_BLESRV, "BLESRV", QD_LOCATION_PATH_REQUIRED},
        {"IP", QD_CONN_IP, "IP", QD_LOCATION_PATH_REQUIRED},
        {"TLS", QD_CONN_TLS, "TLS", QD_LOCATION_PATH_REQUIRED},
        {"IPCLIENT", QD_CONN_IPCLIENT, "IPCLIENT", QD_LOCATION_PATH_REQUIRED},
        {"SDK", QD_CONN_SDK, "SDK", QD_LOCATION_PATH_UNUSED},
    };
    if (count != NULL) {
        *count = sizeof kinds / sizeof kinds[0];
    }
    return kinds;
}

/* The first row of a connection kind; NULL for none (or for several bits). */
static inline const QD_location_kind_t *QD_location_kind_of(QD_conn_t conn) {
    size_t n = 0;
    const QD_location_kind_t *kinds = QD_location_kinds(&n);
    for (size_t i = 0; i < n; i++) {
        if (kinds[i].conn == conn) {
            return &kinds[i];
        }
    }
    return NULL;
}

/* Results of QD_location_parse. */
typedef enum {
    QD_LOCATION_OK = 0,
    QD_LOCATION_UNKNOWN_KIND = 1, /* no kind's word begins it */
    QD_LOCATION_NO_PATH = 2       /* its kind needs a path and it has none */
} QD_location_result_t;

/* The blanks read around a location and around its path: space, tab, CR,
 * LF, VT and FF. */
static inline bool QD_location_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

/* Reads a location (NULL reads as "").  On QD_LOCATION_OK *conn is its kind
 * and *path, *path_len its path within text, blanks around it left out
 * (length 0 without one); on QD_LOCATION_NO_PATH *conn only.  Any output
 * may be NULL. */
static inline QD_location_result_t QD_location_parse(const char *text, QD_conn_t *conn, const char **path,
                                                     size_t *path_len) {
    size_t n = 0;
    const QD_location_kind_t *kinds = QD_location_kinds(&n);
    const char *t = text != NULL ? text : "";
    while (QD_location_blank(*t)) {
        t++;
    }
    for (size_t i = 0; i < n; i++) {
        const char *w = kinds[i].word;
        size_t len = 0;
        while (w[len] != '\0') {
            char a = t[len], b = w[len];
            if (a >= 'a' && a <= 'z') {
                a = (char)(a - 'a' + 'A');
            }
            if (a != b) {
                break;
            }
            len++;
        }
        if (w[len] != '\0') {
            continue;
        }
        bool colon = t[len] == ':';
        if (kinds[i].path == QD_LOCATION_PATH_REQUIRED && !colon) {
            continue;
        }
        const char *p = t + len;
        size_t plen = 0;
        if (colon && kinds[i].path != QD_LOCATION_PATH_UNUSED) {
            p++;
            while (QD_location_blank(*p)) {
                p++;
            }
            while (p[plen] != '\0') {
                plen++;
            }
            while (plen > 0 && QD_location_blank(p[plen - 1])) {
                plen--;
            }
        }
        if (conn != NULL) {
            *conn = kinds[i].conn;
        }
        if (plen == 0 && kinds[i].path == QD_LOCATION_PATH_REQUIRED) {
            return QD_LOCATION_NO_PATH;
        }
        if (path != NULL) {
            *path = p;
        }
        if (path_len != NULL) {
            *path_len = plen;
        }
        return QD_LOCATION_OK;
    }
    return QD_LOCATION_UNKNOWN_KIND;
}

/* Writes the location of path on conn: its kind's word, then a colon and
 * the path unless path is NULL or empty ("SER:COM1", "HID").  Writes at most
 * outlen bytes, the NUL included (nothing with outlen 0), and answers the
 * length of the whole location as snprintf does; 0 for a conn of no kind. */
static inline size_t QD_location_format(QD_conn_t conn, const char *path, char *out, size_t outlen) {
    const QD_location_kind_t *kind = QD_location_kind_of(conn);
    if (kind == NULL) {
        if (out != NULL && outlen > 0) {
            out[0] = '\0';
        }
        return 0;
    }
    size_t len = 0;
    const char *parts[3] = {kind->word, path != NULL && path[0] != '\0' ? ":" : "", path != NULL ? path : ""};
    for (size_t i = 0; i < 3; i++) {
        for (const char *c = parts[i]; *c != '\0'; c++, len++) {
            if (out != NULL && len + 1 < outlen) {
                out[len] = *c;
            }
        }
    }
    if (out != NULL && outlen > 0) {
        out[len < outlen ? len : outlen - 1] = '\0';
    }
    return len;
}

/* Device types; each has its driver. */
typedef enum {
    QD_DEV_TYPE_UNKNOWN = 0,
    QD_DEV_TYPE_INGENICO_RBA = 1,
    QD_DEV_TYPE_INGENICO_UPP = 2,
    QD_DEV_TYPE_INGENICO_TCPX = 3,
    QD_DEV_TYPE_IDTECH_SPECTRUM_PRO = 4,
    QD_DEV_TYPE_IDTECH_AUGUSTA = 5,
    QD_DEV_TYPE_BBPOS_CROS = 6,
    QD_DEV_TYPE_EQUINOX_EPE = 7,
    QD_DEV_TYPE_IDTECH_NEO = 8,
    QD_DEV_TYPE_EPSON_ESC = 9,
    QD_DEV_TYPE_STAR_LINE = 10,
    QD_DEV_TYPE_SEIKO = 11,
    QD_DEV_TYPE_GENERIC_BARCODE = 12,
    QD_DEV_TYPE_INATECK = 13,
    QD_DEV_TYPE_PAX = 14,
    QD_DEV_TYPE_XPI = 15,
    /* The scripted test terminal: a device type only while the library
     * plays terminal scripts (its name "fake" is unknown otherwise). */
    QD_DEV_TYPE_FAKE = 99
} QD_dev_type_t;
/* The highest type of a real device. */
#define QD_DEV_TYPE_MAX 15

/* Display languages. */
typedef enum { QD_LANG_EN = 0, QD_LANG_FR = 1, QD_LANG_ES = 2, QD_LANG_DE = 3, QD_LANG_IT = 4 } QD_lang_t;

/* Device log levels (bit values; also the log's tag bits). */
typedef enum {
    QD_LOG_NONE = 0,
    QD_LOG_ERROR = 1,
    QD_LOG_WARN = 2,
    QD_LOG_INFO = 4,
    QD_LOG_PARAMS = 8,
    QD_LOG_DETAIL = 16,
    QD_LOG_TRACE = 32,
    QD_LOG_IO = 64,
    QD_LOG_DEBUG = 128
} QD_loglevel_t;
#define QD_LOG_ALL 0xffu

/* Capability flags of a device (bit set). */
typedef uint32_t QD_cap_t;
#define QD_CAP_EMV 0x1u
#define QD_CAP_TAP 0x2u
#define QD_CAP_MSR 0x4u
#define QD_CAP_MAC 0x8u
#define QD_CAP_MACDUKPT 0x10u
#define QD_CAP_ENHANCED_MAC 0x20u
#define QD_CAP_E2E 0x40u
#define QD_CAP_SIGNATURE 0x80u
#define QD_CAP_KEY 0x100u
#define QD_CAP_PIN 0x200u
#define QD_CAP_GIFTPIN 0x400u
#define QD_CAP_CARDCLASS 0x1000u
#define QD_CAP_AMOUNTPROMPT 0x6000u
#define QD_CAP_CONFIRM 0x8000u
#define QD_CAP_FREEFORM 0x10000u
#define QD_CAP_LIST 0x20000u
#define QD_CAP_DISPLAY 0x40000u
#define QD_CAP_UPLOAD 0x80000u
#define QD_CAP_PRINT 0x100000u
#define QD_CAP_REBOOT 0x200000u
#define QD_CAP_LOADID 0x400000u
#define QD_CAP_POLEDISPLAY 0x800000u
#define QD_CAP_CREDENTIALS 0x1000000u
#define QD_CAP_BARCODEREAD 0x2000000u
#define QD_CAP_CASHDRAWER 0x4000000u

/* How a device type frames its messages. */
typedef enum {
    QD_MESSAGING_NONE = 0,        /* the driver reads the handle's parser itself */
    QD_MESSAGING_PASSTHROUGH = 1, /* messages are written as they are */
    QD_MESSAGING_OPS = 2,         /* a messenger the driver supplies */
    QD_MESSAGING_FAN = 3          /* STX/ETX/LRC frames with ACK/NAK */
} QD_messaging_type_t;

/* The device handle, and the load data a handle may carry. */
typedef struct QD QD_t;
typedef struct QD_load QD_load_t;

/* Done callback of every asynchronous call: the final code, the result
 * dictionary (may be NULL; freed by the library when the callback returns)
 * and the caller's pointer.  Called on the handle's event loop with no
 * library lock held. */
typedef void (*QD_done_cb)(QD_result_t code, struct Q_hash_dict *result, void *thunk);

/* ---- library ------------------------------------------------------------- */

/* Starts the library on the host's event loop (a single loop or a pool);
 * name is the host's product description, logged by QD_open.  Called once
 * before anything else.  False when the loop is NULL. */
QD_API bool QD_init(struct Q_event *loop, const char *name);
QD_API void QD_init_jni(void);
/* Stops the library: every handle must have been destroyed. */
QD_API void QD_deinit(void);
/* The name given to QD_init ("" before). */
QD_API const char *QD_product_desc(void);

/* ---- handles ------------------------------------------------------------- */

/* A handle for a device of type reached over conn at location.  load (may
 * be NULL) and location are copied.  NULL for an unknown type or when the
 * driver refuses.  Handles are spread over the library's loop threads;
 * QD_CONN_IPCLIENT handles and the device server's connections all run on
 * the loop's first thread, so that a lent connection stays on its thread. */
QD_API QD_t *QD_create(QD_conn_t conn, QD_dev_type_t type, const char *location, const QD_load_t *load,
                       uint32_t serial_flags);
/* Connection kinds the type supports (0 for an unknown type). */
QD_API uint32_t QD_supported_conns(QD_dev_type_t type);

/* Opens the connection and runs the driver's open flow.  Only SUCCESS means
 * cb will be called; every other code comes with its text in err. */
QD_API QD_result_t QD_open(QD_t *h, QD_done_cb cb, void *thunk, char *err, size_t errlen);
/* The account the handle's next opens are for.  QD_set_open_for: a device
 * reached through a file of this machine (a serial port, a HID device node,
 * a test link's pseudo-terminal) is opened only when account uid could read
 * and write that file itself; the open fails with a text that names the
 * file, before anything is set on it or written to it.  An open that finds
 * the handle already open is refused (CANNOTRUN) when the file open now is
 * not the account's to use.  QD_set_open_for_any (the default) lifts the
 * check.  Connections that open no file (TCP, TLS, Bluetooth, a terminal
 * connected in) are not affected. */
QD_API void QD_set_open_for(QD_t *h, uint32_t uid);
QD_API void QD_set_open_for_any(QD_t *h);
/* True when cb will be called; false when the handle was not open (cb is
 * dropped uncalled). */
QD_API bool QD_close(QD_t *h, QD_done_cb cb, void *thunk);
/* Closes and frees the handle.  With a NULL cb it is freed without a call
 * and true is answered.  Otherwise true when cb will be called (the handle
 * is freed after it returns), false when it was freed without calling cb.
 * The handle must not be used once this is called. */
QD_API bool QD_destroy(QD_t *h, QD_done_cb cb, void *thunk);
/* Reboots the device and reconnects: SUCCESS when the reboot runs (cb
 * follows), else the refusal or the driver's code and no call. */
QD_API QD_result_t QD_dev_reboot(QD_t *h, QD_done_cb cb, void *thunk);
/* Cancels the running operation or reboot: SUCCESS when a cancel was
 * queued.  The canceled operation reports CANCEL; cb is called only when
 * nothing could be canceled (CANNOTRUN while closing, INVALIDUSE when idle). */
QD_API QD_result_t QD_cancel(QD_t *h, QD_done_cb cb, void *thunk);

/* The default I/O trace: type 1 read, 2 write, 3 nothing, else unknown;
 * the bytes as a hex dump at level IO. */
QD_API void QD_trace_io(QD_t *h, int type, const uint8_t *data, size_t len);

/* Display languages of a handle (INVALIDUSE for a NULL handle). */
QD_API QD_lang_t QD_dev_get_default_language(QD_t *h);
QD_API QD_lang_t QD_dev_get_current_language(QD_t *h);
QD_API QD_result_t QD_dev_set_default_language(QD_t *h, QD_lang_t lang);
QD_API QD_result_t QD_dev_set_current_language(QD_t *h, QD_lang_t lang);

/* ---- names ----------------------------------------------------------------- */

QD_API const char *QD_result_to_str(int code);
QD_API const char *QD_loglevel_to_str(int level);
QD_API const char *QD_lang_to_string(int lang);
QD_API const char *QD_lang_to_string_lower(int lang);
QD_API const char *QD_lang_to_string_long(int lang);
QD_API QD_lang_t QD_lang_from_string(const char *text);
QD_API const char *QD_interface_to_string(uint32_t interfaces);
QD_API const char *QD_interface_to_display_string(QD_t *h, uint32_t interfaces);
QD_API const char *QD_keyedverify_to_string(uint32_t flags);
QD_API const char *QD_pin_type_to_string(int type);
QD_API const char *QD_extselect_to_str(int type);
QD_API const char *QD_extselect_title_str(int lang, int type);
QD_API const char *QD_inputtype_to_str(int type);
QD_API const char *QD_cardtype_to_str(uint32_t type);
QD_API const char *QD_trantype_to_str(int lang, int type);
QD_API const char *QD_status_to_str(int lang, int status);
QD_API const char *QD_conn_to_string(uint32_t conn);
/* Names of every set flag joined by "|" ("NONE" for 0); new string, free
 * with Q_free. */
QD_API char *QD_conns_to_string(uint32_t conns);
QD_API uint32_t QD_conn_from_string(const char *text);
QD_API const char *QD_dev_type_to_str(int type);
QD_API QD_dev_type_t QD_dev_type_from_string(const char *text);

/* The terminal message table: 141 texts in five languages.  Unknown ids
 * give NULL; a language other than 1..4 gives English. */
QD_API void QD_init_translations(void);
QD_API void QD_deinit_translations(void);
QD_API const char *QD_msg_to_string(int lang, int id);
QD_API const char *QD_msg_to_string_dev(QD_t *h, int id);

/* ---- device log ------------------------------------------------------------ */

QD_API bool QD_init_logging(void);
QD_API void QD_deinit_logging(void);
QD_API void QD_dev_log(QD_t *h, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
QD_API void QD_dev_log_hexdump(QD_t *h, uint32_t level, const void *data, size_t len);
QD_API void QD_dev_log_tlv(QD_t *h, uint32_t level, const struct Q_hash_dict *tlv);
QD_API void QD_dev_log_tlv_str(QD_t *h, uint32_t level, const char *hex);
QD_API void QD_dev_log_op_start(QD_t *h, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
QD_API QD_result_t QD_dev_log_op_start_result(QD_t *h, QD_result_t code, bool running);
QD_API QD_result_t QD_dev_log_op_done(QD_t *h, QD_result_t code, bool running);
QD_API bool QD_dev_logging_enable_file(QD_t *h, const char *path, uint32_t levels);
/* The most bytes a device's log file reaches while it is written: a file
 * that would pass it starts afresh (its earlier lines dropped), so a live
 * file never grows past it.  0 (the default): no bound.  For files enabled
 * from then on. */
QD_API void QD_dev_logging_set_file_max(uint64_t bytes);
/* seconds: lines older than this are dropped (0: no age limit). */
QD_API bool QD_dev_logging_enable_buffer(QD_t *h, uint32_t levels, size_t size, int64_t seconds);
/* The buffered text (free with Q_free); ends buffer logging.  NULL when
 * the handle has no buffer. */
QD_API char *QD_dev_logging_get_buffer(QD_t *h);
QD_API bool QD_dev_logging_enable_console(QD_t *h, uint32_t levels);
QD_API void QD_dev_logging_cancel_file(QD_t *h);
QD_API void QD_dev_logging_cancel_buffer(QD_t *h);
QD_API void QD_dev_logging_cancel_console(QD_t *h);
QD_API void QD_dev_logging_cancel(QD_t *h);

/* ---- enumeration ------------------------------------------------------------ */

typedef struct QD_enumerate_types QD_enumerate_types_t;
typedef struct QD_enumerate_hid QD_enumerate_hid_t;
typedef struct QD_enumerate_bluetooth QD_enumerate_bluetooth_t;
typedef struct QD_enumerate_ble QD_enumerate_ble_t;
typedef struct QD_enumerate_blesrv QD_enumerate_blesrv_t;
typedef struct QD_enumerate_mfi QD_enumerate_mfi_t;

/* Accessors answer 0, NULL or "Unknown" for a NULL list or an index out of
 * range. */
QD_API QD_enumerate_types_t *QD_enumerate_types_create(bool include_extra);
QD_API void QD_enumerate_types_destroy(QD_enumerate_types_t *l);
QD_API size_t QD_enumerate_types_len(const QD_enumerate_types_t *l);
QD_API QD_dev_type_t QD_enumerate_types_type(const QD_enumerate_types_t *l, size_t i);
QD_API const char *QD_enumerate_types_model(const QD_enumerate_types_t *l, size_t i);
QD_API const char *QD_enumerate_types_manuf(const QD_enumerate_types_t *l, size_t i);
QD_API uint32_t QD_enumerate_types_generic_caps(const QD_enumerate_types_t *l, size_t i);
QD_API uint32_t QD_enumerate_types_conns(const QD_enumerate_types_t *l, size_t i);

/* NULL when no device is attached. */
QD_API QD_enumerate_hid_t *QD_enumerate_hid_create(void);
QD_API void QD_enumerate_hid_destroy(QD_enumerate_hid_t *l);
QD_API size_t QD_enumerate_hid_len(const QD_enumerate_hid_t *l);
QD_API QD_dev_type_t QD_enumerate_hid_type(const QD_enumerate_hid_t *l, size_t i);
QD_API const char *QD_enumerate_hid_model(const QD_enumerate_hid_t *l, size_t i);
QD_API const char *QD_enumerate_hid_manuf(const QD_enumerate_hid_t *l, size_t i);
QD_API const char *QD_enumerate_hid_product(const QD_enumerate_hid_t *l, size_t i);
QD_API const char *QD_enumerate_hid_serialnum(const QD_enumerate_hid_t *l, size_t i);
/* The device's location for a HID handle: "vid:pid" in hex, "/serial" when
 * it has one. */
QD_API const char *QD_enumerate_hid_path(const QD_enumerate_hid_t *l, size_t i);

/* Paired Bluetooth devices of the types that take Bluetooth; NULL when the
 * platform could not be asked (no Bluetooth service), so that an empty list
 * means nothing is paired. */
QD_API QD_enumerate_bluetooth_t *QD_enumerate_bluetooth_create(void);
QD_API void QD_enumerate_bluetooth_destroy(QD_enumerate_bluetooth_t *l);
QD_API size_t QD_enumerate_bluetooth_len(const QD_enumerate_bluetooth_t *l);
QD_API const char *QD_enumerate_bluetooth_name(const QD_enumerate_bluetooth_t *l, size_t i);
QD_API const char *QD_enumerate_bluetooth_mac(const QD_enumerate_bluetooth_t *l, size_t i);
QD_API const char *QD_enumerate_bluetooth_service_name(const QD_enumerate_bluetooth_t *l, size_t i);
QD_API const char *QD_enumerate_bluetooth_service_uuid(const QD_enumerate_bluetooth_t *l, size_t i);

/* scan_ms: how long to look for devices. */
QD_API QD_enumerate_ble_t *QD_enumerate_ble_create(uint64_t scan_ms);
QD_API void QD_enumerate_ble_destroy(QD_enumerate_ble_t *l);
QD_API size_t QD_enumerate_ble_len(const QD_enumerate_ble_t *l);
QD_API QD_dev_type_t QD_enumerate_ble_type(const QD_enumerate_ble_t *l, size_t i);
QD_API const char *QD_enumerate_ble_name(const QD_enumerate_ble_t *l, size_t i);
QD_API const char *QD_enumerate_ble_identifier(const QD_enumerate_ble_t *l, size_t i);

QD_API QD_enumerate_blesrv_t *QD_enumerate_blesrv_create(void);
QD_API void QD_enumerate_blesrv_destroy(QD_enumerate_blesrv_t *l);
QD_API size_t QD_enumerate_blesrv_len(const QD_enumerate_blesrv_t *l);
QD_API QD_dev_type_t QD_enumerate_blesrv_type(const QD_enumerate_blesrv_t *l, size_t i);
QD_API const char *QD_enumerate_blesrv_name(const QD_enumerate_blesrv_t *l, size_t i);
QD_API const char *QD_enumerate_blesrv_service_uuid(const QD_enumerate_blesrv_t *l, size_t i);

QD_API QD_enumerate_mfi_t *QD_enumerate_mfi_create(void);
QD_API void QD_enumerate_mfi_destroy(QD_enumerate_mfi_t *l);
QD_API size_t QD_enumerate_mfi_len(const QD_enumerate_mfi_t *l);
QD_API QD_dev_type_t QD_enumerate_mfi_type(const QD_enumerate_mfi_t *l, size_t i);
QD_API const char *QD_enumerate_mfi_name(const QD_enumerate_mfi_t *l, size_t i);
QD_API const char *QD_enumerate_mfi_protocol(const QD_enumerate_mfi_t *l, size_t i);
QD_API const char *QD_enumerate_mfi_serialnum(const QD_enumerate_mfi_t *l, size_t i);
QD_API const char *QD_enumerate_mfi_manufacturer(const QD_enumerate_mfi_t *l, size_t i);
QD_API const char *QD_enumerate_mfi_model_number(const QD_enumerate_mfi_t *l, size_t i);
QD_API const char *QD_enumerate_mfi_firmware_revision(const QD_enumerate_mfi_t *l, size_t i);
QD_API const char *QD_enumerate_mfi_hardware_revision(const QD_enumerate_mfi_t *l, size_t i);

/* ---- the device server: terminals that connect in ----
 * Listeners per device type over TCP or TLS.  An accepted terminal is
 * identified by the driver's IP-client open (its serial number), parked,
 * probed with heartbeats and lent to a handle of connection kind IPCLIENT
 * whose location is that serial.  Callbacks may be left NULL; ids are the
 * address of the client record (or of the connection before one exists).
 * Start failures answer false with the message in err; the rest reports
 * through the callbacks only.  Any thread; the work runs on the library's
 * loop. */
struct Q_io;
struct Q_event_trigger;
typedef void (*QD_ipserver_id_text_cb)(uint64_t id, const char *text);
typedef void (*QD_ipserver_disconnected_cb)(uint64_t id, const char *ip, uint16_t port, QD_dev_type_t type,
                                            const char *serial, const char *text);
typedef void (*QD_ipserver_conn_failure_cb)(uint64_t id, const char *ip, uint16_t port,
                                            const char *short_text, const char *text);
typedef void (*QD_ipserver_debug_cb)(const char *text);
/* event 1: a connection was accepted (true refuses it); 2: it failed. */
typedef bool (*QD_ipserver_bl_event_cb)(struct Q_io *io, int event);
typedef bool (*QD_ipserver_is_bl_cb)(struct Q_io *io);
/* port: the device server's port the terminal reached (ip is the terminal's address). */
typedef void (*QD_ipserver_opened_cb)(uint64_t id, const char *ip, uint16_t port, QD_dev_type_t type,
                                      const char *serial);
/* port as above; false disconnects the terminal. */
typedef bool (*QD_ipserver_heartbeat_cb)(uint16_t port, QD_dev_type_t type, const char *serial);
/* The connections of a device type's limit max_conns that the peer of io may
 * hold before its terminals are identified (a terminal the host names or
 * one that completed a sale here no longer counts once identified), with the name of
 * that peer in key: 0 holds it to the limit in all only.  Called on
 * accept, on the listener's thread, without the device server's lock. */
typedef uint64_t (*QD_ipserver_peer_share_cb)(struct Q_io *io, uint64_t max_conns, char *key, size_t keylen);
/* A connection refused before it was served (reason: "connection limit",
 * "peer share", or "serial number in use": a live connection of another
 * peer holds the serial number it identified under); ip is the socket's
 * peer.  Without it the text goes to the error callback. */
typedef void (*QD_ipserver_refusal_cb)(uint64_t id, const char *ip, const char *reason, const char *text);
/* Whether the host names the terminal of that type and serial number (its
 * settings): such a terminal, like one that completed a sale here
 * (QD_ipserver_note_served), keeps its place when every place is taken, and
 * an identified terminal that is neither may be closed to make way for a new
 * connection of a peer holding fewer.  Called once per identification,
 * without the device server's lock. */
typedef bool (*QD_ipserver_known_cb)(QD_dev_type_t type, const char *serial);

/* family: 4 or 6 (0 is 4).  Port 0 picks a free port; the listen callback's
 * text names the port listened on. */
QD_API bool QD_ipserver_start(QD_dev_type_t type, uint16_t port, int family, char *err, size_t errlen);
/* protocols: 0, 15 or ~0u keep the library's default set. */
QD_API bool QD_ipserver_tls_start(QD_dev_type_t type, uint16_t port, int family, const char *key_file,
                                  const char *cert_file, const char *ca_dir, unsigned protocols,
                                  const char *ciphers, char *err, size_t errlen);
/* Closes the type's listeners and its terminals. */
QD_API void QD_ipserver_stop(QD_dev_type_t type);
QD_API void QD_ipserver_stop_all(void);
QD_API void QD_ipserver_init(void);
QD_API void QD_ipserver_deinit(void);
/* Most connections per device type, identified or not; 0: no limit. */
QD_API void QD_ipserver_set_max_conns(uint64_t max);
QD_API void QD_ipserver_set_heartbeat_slots(unsigned slots);
/* Identified terminals over all types. */
QD_API size_t QD_ipserver_client_count(void);
QD_API struct Q_io *QD_ipserver_get_io(QD_dev_type_t type, const char *serial);
/* SUCCESS with *io, OPRUNNING (a heartbeat holds it: trigger is signalled
 * when it frees) or NOTFOUND. */
QD_API QD_result_t QD_ipserver_get_io_wait(QD_dev_type_t type, const char *serial,
                                           struct Q_event_trigger *trigger, struct Q_io **io);
QD_API void QD_ipserver_give_io(QD_dev_type_t type, const char *serial, struct Q_io *io, bool close);
QD_API void QD_ipserver_io_destroy(QD_dev_type_t type, struct Q_io *io);

QD_API void QD_ipserver_register_log_conn(QD_ipserver_id_text_cb listen, QD_ipserver_id_text_cb listen_stop,
                                          QD_ipserver_id_text_cb connected,
                                          QD_ipserver_disconnected_cb disconnected);
QD_API void QD_ipserver_register_log_conn_failure(QD_ipserver_conn_failure_cb cb);
QD_API void QD_ipserver_register_log_event(QD_ipserver_id_text_cb error, QD_ipserver_id_text_cb warn,
                                           QD_ipserver_id_text_cb info, QD_ipserver_debug_cb debug);
QD_API void QD_ipserver_register_ipblacklist(QD_ipserver_bl_event_cb event, QD_ipserver_is_bl_cb is_bl);
QD_API void QD_ipserver_register_device_opened(QD_ipserver_opened_cb cb);
QD_API void QD_ipserver_register_device_heartbeat(QD_ipserver_heartbeat_cb cb);
QD_API void QD_ipserver_register_peer_share(QD_ipserver_peer_share_cb cb);
QD_API void QD_ipserver_register_log_refusal(QD_ipserver_refusal_cb cb);
QD_API void QD_ipserver_register_known_terminal(QD_ipserver_known_cb cb);

/* A terminal that completed a sale here: from now on its connection keeps
 * its place whenever it connects (outside its peer's share, never closed to
 * make way) while its peer's such terminals keep fewer than a quarter of the
 * places (at least one) and all peers' fewer than the rest; past that it is
 * an ordinary terminal that makes way when every place is taken.  The host
 * is asked first (QD_ipserver_register_served), may persist these and hand
 * them back at its next start; the library remembers 4096 per type at most
 * (the oldest go first). */
QD_API void QD_ipserver_note_served(QD_dev_type_t type, const char *serial);
/* The host no longer remembers the terminal: it keeps no place for having
 * sold (a connection it has keeps its place until it leaves). */
QD_API void QD_ipserver_forget_served(QD_dev_type_t type, const char *serial);
/* Whether the terminal is remembered as served. */
QD_API bool QD_ipserver_is_served(QD_dev_type_t type, const char *serial);
/* Called (without the device server's lock, on the caller's thread of
 * QD_ipserver_note_served) each time a terminal completes a sale, with the
 * peer its connection counts under (as the peer share callback named it; ""
 * for the operator's, or when it is not connected): false leaves it not
 * remembered. */
typedef bool (*QD_ipserver_served_cb)(QD_dev_type_t type, const char *serial, const char *peer);
QD_API void QD_ipserver_register_served(QD_ipserver_served_cb cb);

/* ==== admission: who may hold a place ====
 *
 * One policy for every port that takes connections (the request port, the
 * device server): a limit in all, a reserve the operator's peers alone may
 * take, and a share per peer.  Places of peers that are not known are shared:
 * when they are full, a new connection of a peer holding fewer takes the
 * place of the oldest idle connection of the peer holding most.  Known peers
 * (the host's is_known hook, asked for the source of each new connection,
 * and connections marked known later) together hold at most what the
 * operator's and the lanes' reserves leave, and make way among themselves
 * the same way.  No sockets: the caller closes what it is told to close, and
 * keeps (QD_place_keep) one that became busy before it could close it.
 * Thread-safe.
 *
 * Requests in flight are counted per peer too (QD_flight_*): taken when a
 * request is bound to a connection, given back when it leaves; a peer at its
 * share, or any peer while all of them together hold the total, is not read
 * further until a request is answered. */
typedef struct QD_admission QD_admission_t;
typedef struct QD_place QD_place_t;
typedef struct QD_flight QD_flight_t;

typedef enum QD_admit {
    QD_ADMIT_PLACED = 0,      /* placed */
    QD_ADMIT_MAKE_WAY = 1,    /* placed; the caller closes the connection named in *way */
    QD_ADMIT_PEER_SHARE = 2,  /* refused: its peer holds its share */
    QD_ADMIT_STRANGERS = 3,   /* refused: peers not known hold all they may, and none holds more */
    QD_ADMIT_OTHERS = 4,      /* refused: what is left is the operator's reserve */
    QD_ADMIT_LIMIT = 5,       /* refused: every place is taken */
    QD_ADMIT_KNOWN_SHARE = 6, /* refused: known peers hold all they may, and none holds more */
} QD_admit_t;

/* Whether the host knows the source (a lane whose credentials passed). */
typedef bool (*QD_admission_known_cb)(const char *source, void *arg);

typedef struct QD_admission_peer {
    const char *peer;   /* whose share the connection counts under (NULL or "": none) */
    const char *source; /* what is_known is asked about (NULL: peer) */
    uint64_t share;     /* the places that peer may hold (0: no share) */
    bool is_operator;   /* the machine's operator: held to the limit only */
} QD_admission_peer_t;

/* limit 0: no limit, and no reserves.  reserve: places only the operator may
 * take; lane_reserve: of the rest, places peers not known may not take. */
QD_API QD_admission_t *QD_admission_create(uint64_t limit, uint64_t reserve, uint64_t lane_reserve);
QD_API void QD_admission_destroy(QD_admission_t *a);
QD_API void QD_admission_set_limits(QD_admission_t *a, uint64_t limit, uint64_t reserve,
                                    uint64_t lane_reserve);
QD_API void QD_admission_set_known(QD_admission_t *a, QD_admission_known_cb cb, void *arg);
/* A new connection id of peer p at now (seconds).  It may make way for
 * another from idle_from on (0: not until QD_place_idle says so).  On
 * PLACED and MAKE_WAY *place is its place (kept until QD_admission_leave);
 * on MAKE_WAY *way is the id of the connection to close (its place is given
 * up already; the caller still calls QD_admission_leave for it). */
QD_API QD_admit_t QD_admission_enter(QD_admission_t *a, uint64_t id, const QD_admission_peer_t *p,
                                     int64_t now, int64_t idle_from, QD_place_t **place, uint64_t *way);
/* The connection is idle since since (0: busy, never made to make way). */
QD_API void QD_place_idle(QD_place_t *place, int64_t since);
/* Whether the connection is idle (QD_place_idle's last word). */
QD_API bool QD_place_idle_now(const QD_place_t *place);
/* A connection named to make way that became busy before it was closed:
 * it keeps its place after all (true), counted again in every pool. */
QD_API bool QD_place_keep(QD_admission_t *a, QD_place_t *place);
/* The connection's peer became known (a password check passed, a terminal
 * served): it no longer counts among the peers not known and never makes
 * way; with outside_share it no longer counts against its peer's share. */
QD_API void QD_place_known(QD_admission_t *a, QD_place_t *place, bool outside_share);
QD_API bool QD_place_is_known(QD_admission_t *a, const QD_place_t *place);
/* The connection's terminal is remembered by the host (it completed a sale
 * here): it is known as by QD_place_known(..., true) while its peer's places
 * kept that way are fewer than share and all peers' fewer than total (true).
 * Past either it is an ordinary connection that may make way (false), no
 * longer counted against its peer's share.  A place counted under no peer
 * is known whatever the bounds. */
QD_API bool QD_place_remembered(QD_admission_t *a, QD_place_t *place, uint64_t share, uint64_t total);
/* Gives the place back and frees it. */
QD_API void QD_admission_leave(QD_admission_t *a, QD_place_t *place);
/* Places held in all, by one peer, and by peers not known. */
QD_API uint64_t QD_admission_count(QD_admission_t *a);
QD_API uint64_t QD_admission_held(QD_admission_t *a, const char *peer);
QD_API uint64_t QD_admission_strangers(QD_admission_t *a);
QD_API const char *QD_admit_to_str(QD_admit_t r);

/* Requests all peers with an in-flight record may hold together (0: no
 * bound); the operator takes none. */
QD_API void QD_admission_set_flight_total(QD_admission_t *a, uint64_t total);
/* Requests counted in flight in all, and (records) the peers with a record. */
QD_API uint64_t QD_admission_in_flight(QD_admission_t *a, uint64_t *records);
/* The in-flight record of peer (created on first use, shared by its
 * connections; share 0: no bound).  Release once per get; the record is
 * freed when released and its last request given back. */
QD_API QD_flight_t *QD_flight_get(QD_admission_t *a, const char *peer, uint64_t share);
QD_API void QD_flight_release(QD_admission_t *a, QD_flight_t *f);
/* Whether the peer holds its share, or all peers the total: connection conn
 * is then filed to be woken (QD_flight_give) and should not take another
 * request. */
QD_API bool QD_flight_full(QD_flight_t *f, uint64_t conn);
/* One request taken; true when the peer now holds its share (conn is filed
 * to be woken, as by QD_flight_full). */
QD_API bool QD_flight_take(QD_flight_t *f, uint64_t conn);
/* One request given back: the connection to read on again (0: none; the
 * peer's own waiter first, else the one waiting longest for the total); one
 * per place freed, so neither the share nor the total is passed.  f may be
 * freed by it (its connections released it before). */
QD_API uint64_t QD_flight_give(QD_flight_t *f);
/* A connection that goes: it is not woken any more. */
QD_API void QD_flight_forget(QD_flight_t *f, uint64_t conn);
QD_API uint64_t QD_flight_count(QD_flight_t *f);

/* The identified terminals, parked or lent.  Out of range or a NULL list:
 * 0 or NULL, and true for _idle.  _dev_info: the handle's information as
 * key=value pairs joined by ';'. */
typedef struct QD_enumerate_ipclient QD_enumerate_ipclient_t;
QD_API QD_enumerate_ipclient_t *QD_enumerate_ipclient_create(void);
QD_API void QD_enumerate_ipclient_destroy(QD_enumerate_ipclient_t *l);
QD_API size_t QD_enumerate_ipclient_len(const QD_enumerate_ipclient_t *l);
QD_API QD_dev_type_t QD_enumerate_ipclient_type(const QD_enumerate_ipclient_t *l, size_t i);
QD_API const char *QD_enumerate_ipclient_serialnum(const QD_enumerate_ipclient_t *l, size_t i);
QD_API const char *QD_enumerate_ipclient_ipaddr(const QD_enumerate_ipclient_t *l, size_t i);
QD_API uint16_t QD_enumerate_ipclient_port(const QD_enumerate_ipclient_t *l, size_t i);
QD_API bool QD_enumerate_ipclient_tls(const QD_enumerate_ipclient_t *l, size_t i);
QD_API bool QD_enumerate_ipclient_idle(const QD_enumerate_ipclient_t *l, size_t i);
QD_API int64_t QD_enumerate_ipclient_connected_ts(const QD_enumerate_ipclient_t *l, size_t i);
QD_API int64_t QD_enumerate_ipclient_last_used_ts(const QD_enumerate_ipclient_t *l, size_t i);
QD_API const char *QD_enumerate_ipclient_dev_info(const QD_enumerate_ipclient_t *l, size_t i);

/* ==== end of handles section ==== */

/* ==== Operations, load data and chip data ==== */

struct Q_list_str;
struct Q_list_u64;
struct Q_buf;

/* Callbacks of the payment operations: an EMV status (0 cleared) and an
 * external-selection request as JSON text with "title" and "request" (NULL
 * cleared); both with the caller's pointer. */
typedef void (*QD_status_cb)(int status, void *thunk);
typedef void (*QD_extselect_cb)(const char *json, void *thunk);

/* Card interfaces (bit flags). */
#define QD_INTERFACE_MSR 0x1u
#define QD_INTERFACE_CONTACT 0x2u
#define QD_INTERFACE_CONTACTLESS 0x4u
/* Card classes (bit flags). */
#define QD_CARDCLASS_CREDIT 0x1u
#define QD_CARDCLASS_DEBIT 0x2u
#define QD_CARDCLASS_EBTCB 0x4u
#define QD_CARDCLASS_EBTFS 0x8u
#define QD_CARDCLASS_GIFT 0x10u

/* Operation calls.  Each checks its arguments and queues the operation on
 * the handle's loop; SUCCESS means cb will be called with the final code.
 * Any other answer (INVALIDUSE for a NULL handle or cb or a bad argument,
 * OPRUNNING while another start is still queued, NOTOPEN when the handle is
 * not open) means cb is never called.  A start refused on the loop (another
 * operation runs, the driver lacks the operation, a check fails) reaches cb
 * with its code and "error", leaving a running operation untouched. */
QD_API QD_result_t QD_dev_capabilities(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_needs_reboot(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_set_language(QD_t *h, QD_lang_t lang, bool transaction_only, QD_done_cb cb,
                                       void *thunk);
QD_API QD_result_t QD_dev_delay(QD_t *h, uint64_t ms, QD_done_cb cb, void *thunk);
/* The callback gets the handle's load data (owned by the handle) in place of
 * the dictionary: cast the dictionary pointer to QD_load_t *. */
QD_API QD_result_t QD_dev_get_ld(QD_t *h, QD_done_cb cb, void *thunk);
/* Keeps a copy of load; merge adds it to the handle's load instead of
 * replacing it.  Refused with OPRUNNING while an operation runs. */
QD_API QD_result_t QD_dev_set_ld(QD_t *h, const QD_load_t *load, bool merge, QD_done_cb cb, void *thunk);
/* The handle's own load data; only while the handle has no connection. */
QD_API QD_result_t QD_dev_get_ld_direct(QD_t *h, QD_load_t **out);
/* Transaction types: the trantype of the payment, keyed-entry and prompt
 * calls (QD_trantype_to_str names them). */
typedef enum {
    QD_TRANTYPE_NONE = 0,
    QD_TRANTYPE_PURCHASE = 1,
    QD_TRANTYPE_REFUND = 2,
    QD_TRANTYPE_VERIFICATION = 3,
    QD_TRANTYPE_BALANCE = 4,
    QD_TRANTYPE_ACTIVATION = 5,
    QD_TRANTYPE_RELOAD = 6,
    QD_TRANTYPE_CASHOUT = 7,
    QD_TRANTYPE_ADMINISTRATIVE = 8,
    QD_TRANTYPE_NONFINANCIAL = 9,
    QD_TRANTYPE_OPEN_TAB = 10
} QD_trantype_t;
QD_API QD_result_t QD_dev_payment_begin(QD_t *h, int trantype, uint64_t amount, uint32_t interfaces,
                                        QD_status_cb status_cb, QD_extselect_cb extselect_cb, QD_done_cb cb,
                                        void *thunk);
QD_API QD_result_t QD_dev_payment_start(QD_t *h, int trantype, uint64_t amount, bool quick_remove,
                                        uint32_t interfaces, int64_t timeout_ms, QD_status_cb status_cb,
                                        QD_extselect_cb extselect_cb, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_payment_start_cancel(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_payment_continue(QD_t *h, uint64_t amount, bool is_debit, QD_status_cb status_cb,
                                           QD_extselect_cb extselect_cb, QD_done_cb cb, void *thunk);
/* icc: the issuer's answer as hex TLV; empty or NULL when the host could not
 * go online. */
QD_API QD_result_t QD_dev_payment_complete(QD_t *h, const char *icc, QD_status_cb status_cb, QD_done_cb cb,
                                           void *thunk);
QD_API QD_result_t QD_dev_nonfinancial_swipe(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_keyed(QD_t *h, int trantype, uint64_t amount, uint32_t verify, QD_done_cb cb,
                                void *thunk);
QD_API QD_result_t QD_dev_pin(QD_t *h, const char *account, int pin_type, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_signature(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_input(QD_t *h, int input_type, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_cardclass(QD_t *h, uint32_t classes, QD_done_cb cb, void *thunk);
/* The amounts come from the load data: configuration field 1 for list type
 * 1, field 2 for any other. */
QD_API QD_result_t QD_dev_select_amount(QD_t *h, int list_type, int trantype, uint64_t amount, QD_done_cb cb,
                                        void *thunk);
/* title NULL: "SELECT ITEM" in the current language.  items is copied. */
QD_API QD_result_t QD_dev_select_from_list(QD_t *h, const char *title, const struct Q_list_str *items,
                                           QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_confirm(QD_t *h, const char *text, const char *long_text, int trantype,
                                  uint64_t amount, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_confirm_msg(QD_t *h, int msg_id, int trantype, uint64_t amount, QD_done_cb cb,
                                      void *thunk);
QD_API QD_result_t QD_dev_load_e2e_keys(QD_t *h, const char *package, bool reload, QD_done_cb cb,
                                        void *thunk);
QD_API QD_result_t QD_dev_load_ms_keys(QD_t *h, const char *pin_key, const char *mac_key,
                                       const char *data_key, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_macgen(QD_t *h, const char *key, const char *data, bool enhanced, QD_done_cb cb,
                                 void *thunk);
QD_API QD_result_t QD_dev_macverify(QD_t *h, const char *key, const char *data, const char *mac,
                                    QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_display_string(QD_t *h, const char *text, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_display_message(QD_t *h, int msg_id, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_display_approval(QD_t *h, uint32_t card_type, QD_done_cb cb, void *thunk);
/* The file is read when the operation starts: at most 10485760 bytes, a
 * larger or unreadable file ends with NOTFOUND. */
QD_API QD_result_t QD_dev_upload_file(QD_t *h, const char *path, const char *device_name, QD_done_cb cb,
                                      void *thunk);
QD_API QD_result_t QD_dev_upload_file_data(QD_t *h, const void *data, size_t len, const char *device_name,
                                           QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_print(QD_t *h, const void *data, size_t len, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_info(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_condition(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_loas(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_set_datetime(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_get_loadidentifier(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_load(QD_t *h, bool full, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_get_credentials(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_remove_card(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_read_barcode(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_cashdrawer_open(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_reset_state(QD_t *h, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_heartbeat(QD_t *h, QD_done_cb cb, void *thunk);
/* Meant for a running operation: CANNOTRUN while a start is queued; cb gets
 * the code with a NULL dictionary. */
QD_API QD_result_t QD_dev_update_pole(QD_t *h, const char *text, QD_done_cb cb, void *thunk);
QD_API QD_result_t QD_dev_update_extselect(QD_t *h, const char *text, QD_done_cb cb, void *thunk);

/* Enhanced MAC data (a JSON array of {"data", "encrypted"}) as the basic
 * form: the data texts joined, Base64.  NULL when any part is encrypted or
 * the text does not parse.  Free with Q_free. */
QD_API char *QD_macdata_enhance_to_basic(const char *json);

/* ---- load data ---- */
/* Keys name an AID (more than 10 characters), a RID (exactly 10) or, when
 * empty, the terminal table; setting a field under a shorter key is refused,
 * and a lookup under a NULL or shorter key reads the terminal table.  Lookups
 * compare keys without regard to case.  Field ids as the service numbers them (7 no-CVM
 * limit, 8 terminal type, 9 terminal capabilities, 28 industry, ...). */
QD_API QD_load_t *QD_load_create(void);
QD_API void QD_load_destroy(QD_load_t *l);
QD_API QD_load_t *QD_load_duplicate(const QD_load_t *l);
/* *dst NULL receives a duplicate of src. */
QD_API bool QD_load_merge(QD_load_t **dst, const QD_load_t *src);
/* An empty or NULL value removes the field. */
QD_API bool QD_load_set_emvfield(QD_load_t *l, const char *key, uint64_t field, const char *value,
                                 bool contactless);
/* AID table, its contact table (contactless asked), RID tables likewise,
 * then the terminal table.  The text is the load's.  The exact-interface form
 * reads only the tables of the interface asked, and the terminal table only
 * for contact. */
QD_API const char *QD_load_get_emvfield(const QD_load_t *l, const char *key, uint64_t field,
                                        bool contactless);
QD_API const char *QD_load_get_emvfield_exact_iface(const QD_load_t *l, const char *key, uint64_t field,
                                                    bool contactless);
/* Field ids of the key's own table (new list, NULL when none). */
QD_API struct Q_list_u64 *QD_load_get_emvfields(const QD_load_t *l, const char *key, bool contactless);
QD_API bool QD_load_set_configfield(QD_load_t *l, uint64_t number, const char *value);
QD_API const char *QD_load_get_configfield(const QD_load_t *l, uint64_t number);
/* The contact no-CVM limit of the AID in cents; with prefix an entry whose
 * AID starts the given one counts (the exact entry first, then the longest
 * such prefix).  0 when none. */
QD_API int64_t QD_load_get_nocvm_amount(const QD_load_t *l, const char *aid, bool prefix);
/* New lists, NULL when empty.  interfaces: 1 contact, 2 contactless. */
QD_API struct Q_list_str *QD_load_get_rids(const QD_load_t *l);
QD_API struct Q_list_str *QD_load_get_aids(const QD_load_t *l, const char *rid, uint32_t interfaces);
/* Whether the load has data of the interface for the key; an empty or NULL
 * key asks whether it has any at all. */
QD_API bool QD_load_has_contact(const QD_load_t *l, const char *key);
QD_API bool QD_load_has_cless(const QD_load_t *l, const char *key);
QD_API bool QD_load_has_raid(const QD_load_t *l, const char *key, uint32_t interfaces);
/* Replaces a key of the same RID and index. */
QD_API bool QD_load_add_capk(QD_load_t *l, const char *rid, const char *index, const char *modulus,
                             const char *exponent, const char *checksum);
QD_API struct Q_list_str *QD_load_capks_rids(const QD_load_t *l);
QD_API struct Q_list_str *QD_loaddata_capk_key_indexes(const QD_load_t *l, const char *rid);
QD_API const char *QD_load_capk_modulus(const QD_load_t *l, const char *rid, const char *index);
QD_API const char *QD_load_capk_exponent(const QD_load_t *l, const char *rid, const char *index);
QD_API const char *QD_load_capk_checksum(const QD_load_t *l, const char *rid, const char *index);

/* ---- chip data ---- */
/* Brand bit of an AID by its RID: A000000003 and A000000098 2, A000000004 4,
 * A000000005 8, A000000025 16, A000000152 and A000000324 32, A000000333 64,
 * A000000065 128, A000000277 256, A000000620 512; 0 for any other. */
QD_API uint32_t QD_icc_brand(const char *aid);
QD_API bool QD_icc_is_debit_aid(const char *aid);
QD_API bool QD_icc_is_us_common_debit_aid(const char *aid);
QD_API bool QD_icc_mc_is_usmaestro(const char *aid);
QD_API bool QD_icc_mc_is_intlmaestro(const char *aid);
QD_API bool QD_icc_mc_is_maestro(const char *aid);
QD_API bool QD_icc_disc_is_dpas(const char *aid);
QD_API struct Q_list_str *QD_icc_all_msd_cless_aids(void);
QD_API bool QD_icc_has_msd_cless(const QD_load_t *l, const char *aid);
QD_API bool QD_icc_is_europe(const QD_load_t *l);
QD_API bool QD_icc_is_nocvm_only(const QD_load_t *l, const char *aid);
QD_API bool QD_icc_get_aid(const char *tlv, char *out, size_t size);
/* Writes "50.00" (answering 7) or "9999.99" (answering 6) into out. */
QD_API int QD_icc_get_nodcvm_cless_limit(QD_t *h, const char *aid, char *out, size_t size);
/* Stores chip data as "icc" of the running operation's result. */
QD_API bool QD_icc_set(QD_t *h, const char *hex, bool merge);
/* Builders over the handle's load data: the _bin forms append bytes to buf;
 * the text forms write hex text into out (cleared first, at most size - 1
 * characters).  A NULL aid builds from the terminal's data alone, with the
 * load's data of each interface at all. */
QD_API bool QD_icc_gen_cless_9F33_bin(QD_t *h, const char *aid, struct Q_buf *buf);
QD_API bool QD_icc_gen_cless_9F33(QD_t *h, const char *aid, char *out, size_t size);
QD_API bool QD_icc_gen_mc_kernel_config_bin(QD_t *h, const char *aid, struct Q_buf *buf);
QD_API bool QD_icc_gen_mc_kernel_config(QD_t *h, const char *aid, char *out, size_t size);
QD_API bool QD_icc_gen_mc_9F1D_bin(QD_t *h, const char *aid, struct Q_buf *buf);
QD_API bool QD_icc_gen_mc_9F1D(QD_t *h, const char *aid, char *out, size_t size);
QD_API bool QD_icc_gen_amex_9F6D(QD_t *h, const char *aid, struct Q_buf *buf);
QD_API bool QD_icc_gen_amex_9F6E(QD_t *h, const char *aid, struct Q_buf *buf);
QD_API bool QD_icc_gen_interac_cless_9F35(QD_t *h, const char *aid, struct Q_buf *buf, bool hex);
QD_API bool QD_icc_gen_9F66(QD_t *h, const char *aid, struct Q_buf *buf);
/* 'F', 'H' or 'R'; with size > 1 also its code as two hex digits in out. */
QD_API char QD_icc_gen_9F53(QD_t *h, char *out, size_t size);
QD_API bool QD_icc_gen_9F53_JCB(QD_t *h, const char *aid, struct Q_buf *buf);
QD_API bool QD_icc_gen_mc_termcaps_above_below(QD_t *h, const char *aid, char *above, size_t above_size,
                                               char *below, size_t below_size);

/* ==== end of operations section ==== */

/* ==== Image codecs, signature capture, ZIP writer, tar reader, persistent layer ==== */

/* Everything below reads bytes that come from outside (terminals, the host's
 * files): every reader takes a length and never reads past it, and every
 * failure answers false or NULL with a message in the caller's error buffer
 * (err, errlen; either may be 0/NULL).  Nothing here logs.  Memory handed to
 * the caller is freed with Q_free (corlane/common.h) unless said otherwise. */
#include <stdbool.h>

typedef struct Q_buf Q_buf_t;
typedef struct Q_parser Q_parser_t;
typedef struct Q_io Q_io_t;

/* Largest image the readers accept, in pixels (width x height).  Signatures
 * are at most 400 x 80; the cap keeps a hostile header from asking for
 * gigabytes. */
#define Q_BILEVEL_MAX_PIXELS (64ull * 1024 * 1024)

/* ---- bilevel images ----
 * Raw form: width x height bits packed row after row without padding, most
 * significant bit first, 1 = black; (width x height + 7) / 8 bytes. */
#define Q_BILEVEL_FORMAT_NONE 0
#define Q_BILEVEL_FORMAT_PBM 1
#define Q_BILEVEL_FORMAT_PNG 2
#define Q_BILEVEL_FORMAT_TIFF 3
/* "none", "PBM", "PNG", "TIFF", else "unknown". */
QD_API const char *Q_bilevel_format_to_string(int format);
/* 0 empty or unknown, 2 PNG signature, 3 TIFF header, 1 a PBM header whose
 * data size equals the bytes left.  Reads without consuming. */
QD_API int Q_bilevel_autodetect(const Q_parser_t *p);
QD_API int Q_bilevel_autodetect_mem(const void *data, size_t len);
/* Decodes an image file (format 0 detects).  description (may be NULL)
 * receives a new string or NULL; when (may be NULL) the image's time in
 * seconds since the epoch, or now when the file has none. */
QD_API uint8_t *Q_bilevel_from_file(const void *data, size_t len, int format, uint32_t *width,
                                    uint32_t *height, size_t *nbytes, char **description, int64_t *when,
                                    char *err, size_t errlen);
/* The same over the parser's unread bytes (consumed on success). */
QD_API uint8_t *Q_bilevel_from_file_parser(Q_parser_t *p, int format, uint32_t *width, uint32_t *height,
                                           size_t *nbytes, char **description, int64_t *when, char *err,
                                           size_t errlen);
/* Encodes raw bits (nbytes must be (width x height + 7) / 8) as a file of
 * format 1..3; description may be NULL; when 0 means now. */
QD_API uint8_t *Q_bilevel_to_file(int format, const uint8_t *bits, size_t nbytes, uint32_t width,
                                  uint32_t height, const char *description, int64_t when, size_t *outlen);
/* Appends the file to out; out is left as it was on failure. */
QD_API bool Q_bilevel_to_file_buf(Q_buf_t *out, int format, const uint8_t *bits, size_t nbytes,
                                  uint32_t width, uint32_t height, const char *description, int64_t when);
/* Re-encodes a file: in_format 0 detects, out_format 0 keeps the input's.
 * With optimise, a PNG is recompressed at level 9 (kept only when smaller)
 * and deflated TIFF images become fax group 4.  The _buf form appends to
 * out; when the input is returned unchanged *same (may be NULL) is set and
 * out is left empty-handed (nothing appended). */
QD_API bool Q_bilevel_change_format_buf(Q_buf_t *out, bool *same, const void *data, size_t len, int in_format,
                                        int out_format, bool optimise, char *err, size_t errlen);
/* New bytes of the converted file (a copy of the input when unchanged). */
QD_API uint8_t *Q_bilevel_change_format(const void *data, size_t len, int in_format, int out_format,
                                        bool optimise, size_t *outlen, char *err, size_t errlen);

/* ---- PNG ---- colour types 0 grey, 2 RGB, 3 palette (refused), 4 grey +
 * alpha, 6 RGBA; depths 1, 2, 4, 8, 16 as the format allows. */
typedef struct Q_png Q_png_t;
QD_API Q_png_t *Q_png_create(void);
QD_API void Q_png_destroy(Q_png_t *png);
/* True when data starts with the PNG signature. */
QD_API bool Q_png_check(const void *data, size_t len);
QD_API bool Q_png_read(Q_png_t *png, const void *data, size_t len, char *err, size_t errlen);
/* Reads one PNG from the parser; its bytes are consumed on success. */
QD_API bool Q_png_read_parser(Q_png_t *png, Q_parser_t *p, char *err, size_t errlen);
/* The unfiltered image: rows packed with no padding between them. */
QD_API uint8_t *Q_png_get_image(const Q_png_t *png, int *color_type, int *bit_depth, uint32_t *width,
                                uint32_t *height, size_t *len, char *err, size_t errlen);
/* len must be (width x samples x depth x height + 7) / 8. */
QD_API bool Q_png_set_image(Q_png_t *png, int color_type, int bit_depth, uint32_t width, uint32_t height,
                            const void *data, size_t len);
/* The text of keyword or NULL. */
QD_API const char *Q_png_get_text(const Q_png_t *png, const char *keyword);
/* Sets (NULL text removes) a text entry; keyword 1..79 bytes, both UTF-8. */
QD_API bool Q_png_set_text(Q_png_t *png, const char *keyword, const char *text);
QD_API size_t Q_png_num_texts(const Q_png_t *png);
/* Appends the file; level -1 (default) .. 9.  out unchanged on failure. */
QD_API bool Q_png_write_buf(const Q_png_t *png, Q_buf_t *out, int level);
QD_API uint8_t *Q_png_write(const Q_png_t *png, int level, size_t *outlen);
/* Samples per pixel of a colour type (0 for an unknown one). */
QD_API unsigned Q_png_num_samples(int color_type);

/* ---- TIFF ---- */
typedef struct Q_tiff Q_tiff_t;
typedef struct Q_tiff_tag Q_tiff_tag_t;
#define Q_TIFF_BYTE 1
#define Q_TIFF_ASCII 2
#define Q_TIFF_SHORT 3
#define Q_TIFF_LONG 4
#define Q_TIFF_RATIONAL 5
#define Q_TIFF_SBYTE 6
#define Q_TIFF_UNDEFINED 7
#define Q_TIFF_SSHORT 8
#define Q_TIFF_SLONG 9
#define Q_TIFF_SRATIONAL 10
#define Q_TIFF_FLOAT 11
#define Q_TIFF_DOUBLE 12
/* Byte length of a field type (0 for an unknown one). */
QD_API size_t Q_tiff_type_len(unsigned type);
/* 4 "Fax4", 8 "DEFLATE", else "unknown". */
QD_API const char *Q_tiff_compress_to_string(unsigned compression);

QD_API Q_tiff_t *Q_tiff_create(void);
QD_API void Q_tiff_destroy(Q_tiff_t *tiff);
/* True when data starts with a TIFF header. */
QD_API bool Q_tiff_check(const void *data, size_t len);
/* Appends the file's images to tiff. */
QD_API bool Q_tiff_read(Q_tiff_t *tiff, const void *data, size_t len, char *err, size_t errlen);
QD_API bool Q_tiff_read_parser(Q_tiff_t *tiff, Q_parser_t *p, char *err, size_t errlen);
/* Adds an image (data may be NULL for a directory only); its index or -1. */
QD_API long Q_tiff_add_image(Q_tiff_t *tiff, const void *data, size_t len);
QD_API bool Q_tiff_update_image(Q_tiff_t *tiff, size_t index, const void *data, size_t len);
QD_API size_t Q_tiff_num_images(const Q_tiff_t *tiff);
/* The image's stored data (strips joined) or NULL. */
QD_API const uint8_t *Q_tiff_get_image(const Q_tiff_t *tiff, size_t index, size_t *len);
QD_API bool Q_tiff_swap_images(Q_tiff_t *tiff, size_t a, size_t b);
QD_API bool Q_tiff_remove_image(Q_tiff_t *tiff, size_t index);
/* Files tag (taken over, also on failure) under number in the image's
 * directory, replacing a tag of the same number. */
QD_API bool Q_tiff_add_tag(Q_tiff_t *tiff, size_t index, uint16_t number, Q_tiff_tag_t *tag);
QD_API bool Q_tiff_add_tag_uint(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type, uint64_t value);
QD_API bool Q_tiff_add_tag_int(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type, int64_t value);
QD_API bool Q_tiff_add_tag_str(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type,
                               const char *value);
QD_API bool Q_tiff_add_tag_rational(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type,
                                    uint32_t num, uint32_t den);
QD_API bool Q_tiff_add_tag_srational(Q_tiff_t *tiff, size_t index, uint16_t number, unsigned type,
                                     int32_t num, int32_t den);
/* The tag (owned by the image) or NULL. */
QD_API Q_tiff_tag_t *Q_tiff_find_tag(const Q_tiff_t *tiff, size_t index, uint16_t number);
QD_API bool Q_tiff_remove_tag(Q_tiff_t *tiff, size_t index, uint16_t number);
/* Appends the file (native byte order); out unchanged on failure. */
QD_API bool Q_tiff_write_buf(const Q_tiff_t *tiff, Q_buf_t *out, char *err, size_t errlen);
QD_API uint8_t *Q_tiff_write(const Q_tiff_t *tiff, size_t *outlen, char *err, size_t errlen);

/* Tag values: types 1..12, values in host byte order.  Unsigned access takes
 * types 1, 3, 4, 7; signed 6, 8, 9; float 11; double 12; rational 5;
 * signed rational 10; string 2.  An append whose value does not fit the
 * type, and a get of another type or past the count, answer false. */
QD_API Q_tiff_tag_t *Q_tiff_tag_create(unsigned type);
QD_API void Q_tiff_tag_destroy(Q_tiff_tag_t *tag);
QD_API size_t Q_tiff_tag_num_vals(const Q_tiff_tag_t *tag);
QD_API unsigned Q_tiff_tag_type(const Q_tiff_tag_t *tag);
QD_API const uint8_t *Q_tiff_tag_get_raw(const Q_tiff_tag_t *tag, size_t *len);
/* len must be a multiple of the type's length. */
QD_API bool Q_tiff_tag_set_raw(Q_tiff_tag_t *tag, const void *data, size_t len);
/* Reads count values from the parser in the given byte order (big_endian
 * for "MM" files), converting them to host order. */
QD_API bool Q_tiff_tag_append_parser(Q_tiff_tag_t *tag, Q_parser_t *p, size_t count, bool big_endian);
/* The ASCII value as a string (up to its first NUL); NULL for another type. */
QD_API const char *Q_tiff_tag_get_str(const Q_tiff_tag_t *tag);
/* Appends text and its terminating NUL. */
QD_API bool Q_tiff_tag_append_str(Q_tiff_tag_t *tag, const char *text);
QD_API bool Q_tiff_tag_set_str(Q_tiff_tag_t *tag, const char *text);
QD_API bool Q_tiff_tag_get_uint(const Q_tiff_tag_t *tag, size_t i, uint64_t *out);
QD_API bool Q_tiff_tag_append_uint(Q_tiff_tag_t *tag, uint64_t value);
QD_API bool Q_tiff_tag_get_int(const Q_tiff_tag_t *tag, size_t i, int64_t *out);
QD_API bool Q_tiff_tag_append_int(Q_tiff_tag_t *tag, int64_t value);
QD_API bool Q_tiff_tag_get_float(const Q_tiff_tag_t *tag, size_t i, float *out);
QD_API bool Q_tiff_tag_append_float(Q_tiff_tag_t *tag, float value);
QD_API bool Q_tiff_tag_get_double(const Q_tiff_tag_t *tag, size_t i, double *out);
QD_API bool Q_tiff_tag_append_double(Q_tiff_tag_t *tag, double value);
QD_API bool Q_tiff_tag_get_rational(const Q_tiff_tag_t *tag, size_t i, uint32_t *num, uint32_t *den);
QD_API bool Q_tiff_tag_append_rational(Q_tiff_tag_t *tag, uint32_t num, uint32_t den);
QD_API bool Q_tiff_tag_get_srational(const Q_tiff_tag_t *tag, size_t i, int32_t *num, int32_t *den);
QD_API bool Q_tiff_tag_append_srational(Q_tiff_tag_t *tag, int32_t num, int32_t den);

/* ---- fax group 4 (ITU-T T.6), white first, EOFB at the end ---- */
/* bits: rows of stride_bits bits each (stride_bits >= width).  Returns the
 * coded stream padded to a byte. */
QD_API uint8_t *Q_fax4_compress(const uint8_t *bits, size_t stride_bits, uint32_t width, uint32_t height,
                                size_t *outlen);
/* Decodes exactly height rows into the packed raw form ((width x height + 7)
 * / 8 bytes); NULL when the stream is bad or gives fewer rows. */
QD_API uint8_t *Q_fax4_uncompress(const uint8_t *data, size_t len, uint32_t width, uint32_t height);

/* ---- zlib ---- levels below 0 mean the default, above 9 mean 9 */
QD_API uint8_t *Q_zlib_compress(const void *data, size_t len, int level, size_t *outlen);
QD_API bool Q_zlib_compress_buf(Q_buf_t *out, const void *data, size_t len, int level);
/* NULL unless the stream inflates to exactly expected bytes. */
QD_API uint8_t *Q_zlib_uncompress(const void *data, size_t len, size_t expected);
/* Inflates into out trying guess bytes (512 when 0), doubling up to max. */
QD_API bool Q_zlib_uncompress_buf(Q_buf_t *out, const void *data, size_t len, size_t guess, size_t max);

/* ---- signature capture ---- */
/* Hands out the next pen segment in the unit square; false when none is
 * left (the outputs are then zero). */
typedef bool (*QD_sigcap_seg_cb)(float *x1, float *y1, float *x2, float *y2, void *arg);
#define QD_SIGCAP_FORMAT_TIFF 0
#define QD_SIGCAP_FORMAT_PNG 1
#define QD_SIGCAP_ENCODING_RAW 0
#define QD_SIGCAP_ENCODING_HEX 1
#define QD_SIGCAP_ENCODING_BASE64 2
/* Draws the segments into an image fitting 400 x 80 (aspect = height /
 * width) with a pen of radius pen x width (at least 0.72 px) and appends it
 * to out, encoded; description (may be NULL) goes into the file. */
QD_API bool QD_sigcap_write_buf(Q_buf_t *out, int format, int encoding, double aspect, double pen,
                                QD_sigcap_seg_cb cb, const char *description, void *arg);

/* Pen strokes as terminals report them: points in the unit square, a point
 * with pen_up set starts a new stroke.  Drivers fill one and hand it to
 * QD_sigcap_write_buf with their segment callback. */
typedef struct QD_sig_strokes QD_sig_strokes_t;
QD_API QD_sig_strokes_t *QD_sig_strokes_create(void);
QD_API void QD_sig_strokes_destroy(QD_sig_strokes_t *s);
QD_API bool QD_sig_strokes_add(QD_sig_strokes_t *s, float x, float y, bool pen_up);
/* Starts handing out segments from the first point again. */
QD_API void QD_sig_strokes_rewind(QD_sig_strokes_t *s);
/* Segment callbacks of the RBA, UPP and EPE drivers over a stroke list: the
 * outputs are zeroed; false when no segment is left or an output or the
 * list is missing. */
QD_API bool QD_rba_sig_seg_cb(float *x1, float *y1, float *x2, float *y2, void *strokes);
QD_API bool QD_upp_sig_seg_cb(float *x1, float *y1, float *x2, float *y2, void *strokes);
QD_API bool QD_epe_sig_seg_cb(float *x1, float *y1, float *x2, float *y2, void *strokes);
/* PAX segments in the terminal's units over a signing area of width x
 * height; the callback takes (and frees) the first one. */
typedef struct QD_sig_segments QD_sig_segments_t;
QD_API QD_sig_segments_t *QD_sig_segments_create(uint64_t width, uint64_t height);
QD_API void QD_sig_segments_destroy(QD_sig_segments_t *s);
QD_API bool QD_sig_segments_add(QD_sig_segments_t *s, uint64_t x1, uint64_t y1, uint64_t x2, uint64_t y2);
QD_API size_t QD_sig_segments_count(const QD_sig_segments_t *s);
QD_API bool QD_pax_sig_seg_cb(float *x1, float *y1, float *x2, float *y2, void *segments);

/* Bit string <-> bilevel TIFF (fax group 4).  bitlen must be width x
 * height; description is written into the file (NULL: the open-by name
 * given to QD_init, none when that is empty).  The image is a new
 * allocation (Q_free). */
QD_API bool QD_helper_bitstring_to_tiffimage(const uint8_t *bits, size_t bitlen, uint32_t width,
                                             uint32_t height, const char *description, uint8_t **image,
                                             size_t *image_len);
QD_API uint8_t *QD_helper_tiffimage_to_bitstring(const uint8_t *image, size_t len, uint32_t *width,
                                                 uint32_t *height, size_t *bitlen);

/* ---- ZIP writer (stored entries) ---- */
typedef struct QD_zip QD_zip_t;
QD_API QD_zip_t *QD_zip_create(void);
/* A name added again replaces the earlier data.  False for an empty name,
 * no data, or sizes the format cannot hold. */
QD_API bool QD_zip_add(QD_zip_t *zip, const char *name, const void *data, size_t len);
QD_API void QD_zip_cancel(QD_zip_t *zip);
/* Consumes the builder; the archive bytes or NULL (more than 65535 entries
 * or 4 GiB). */
QD_API uint8_t *QD_zip_finish(QD_zip_t *zip, size_t *len);

/* ---- tar reader (ustar) ---- */
#define Q_TAR_RECORD 0    /* a record was loaded */
#define Q_TAR_NEED_MORE 1 /* more data needed; nothing consumed */
#define Q_TAR_END 2       /* end-of-archive block */
/* Q_TAR_BAD: also a member whose name is absolute or has a ".." step. */
#define Q_TAR_BAD 3       /* bad arguments or a bad header */
#define Q_TAR_TOO_LARGE 4 /* a member above 4 GiB */
typedef struct Q_tar Q_tar_t;
typedef struct Q_tar_perms {
    unsigned user, group, other; /* bits 4 read, 2 write, 1 execute */
    char uname[33];
    char gname[33];
} Q_tar_perms_t;
QD_API Q_tar_t *Q_tar_create(void);
QD_API void Q_tar_destroy(Q_tar_t *tar);
/* *len: bytes available on entry, bytes consumed on return. */
QD_API int Q_tar_load_record(Q_tar_t *tar, const void *data, size_t *len);
/* Loads records until a result other than Q_TAR_RECORD, which it answers. */
QD_API int Q_tar_load_all_records(Q_tar_t *tar, const void *data, size_t len);
QD_API size_t Q_tar_num_records(const Q_tar_t *tar);
/* The type-flag byte ('0', '5', ...), -1 for a bad index. */
QD_API int Q_tar_get_record_type(const Q_tar_t *tar, size_t index);
QD_API const char *Q_tar_get_record_name(const Q_tar_t *tar, size_t index);
QD_API const uint8_t *Q_tar_get_record_data(const Q_tar_t *tar, size_t index, size_t *len);
QD_API bool Q_tar_get_record_perms(const Q_tar_t *tar, size_t index, Q_tar_perms_t *out);

/* ---- persistent single-connection layer ----
 * Layer "PERSISTENT_SINGLE_CONN" on top of io's layers for a terminal that
 * closes after each answer: the close is hidden, the next write reconnects
 * and WRITE is raised once connected again.  handle is the device whose log
 * gets the layer's lines (see QD_persistent_set_log). */
#define QD_PERSISTENT_LAYER_NAME "PERSISTENT_SINGLE_CONN"
QD_API bool QD_add_persistent_io_layer(Q_io_t *io, void *handle);
QD_API void QD_persistent_set_disconnected(Q_io_t *io);
/* Where the layer's lines go: fn(handle, level, text), level 128 (debug).
 * NULL drops them.  Process-wide; set once at start-up. */
typedef void (*QD_persistent_log_fn)(void *handle, int level, const char *text);
QD_API void QD_persistent_set_log(QD_persistent_log_fn fn);

/* ==== end of images section ==== */

/* ==== Test bed ====
 * For the service's test mode and for tests: a scripted terminal, links that
 * stand in for USB HID, Bluetooth and accessory devices, device lists of the
 * caller's, and a driver of the caller's for a device type. */

/* Turns the scripted terminal (device type "fake") on with the folder of its
 * scripts (NULL or "" turns it off).  Scripts are <dir>/<name>.json, calls are
 * appended to <dir>/<name>.calls.jsonl, <name> being the location less
 * "HID:". */
QD_API void QD_fake_enable(const char *dir);
/* A new transaction takes the terminal <name>: its handles read the script
 * again before their next call, so each transaction plays the script from
 * its first step. */
QD_API void QD_fake_rewind(const char *name);

/* Test links: with path naming a JSON file, a handle opened over USB HID,
 * Bluetooth classic or an accessory reaches a simulated terminal on a TCP
 * port or a pseudo-terminal instead of a device.  Reads and checks the file
 * and keeps its table for the opens that follow.  False with a message
 * naming the file and, for a fault of one entry, its key, in *err (a new
 * string, Q_free; err may be NULL). */
QD_API bool QD_test_links_load(const char *path, char **err);

/* Replaces the device lists the enumerations read (NULL puts back the
 * platform's).  Each answers a new string (Q_free) of lines:
 *   hid(vid): "vid:pid:serial:product" in hex, as Q_io_hid_enumerate;
 *   bluetooth(): "name\taddress\tservice name\tservice uuid";
 *   ble(scan_ms): "identifier\tname\tuuid,uuid,...";
 *   mfi(): "name\tprotocol\tserial\tmanufacturer\tmodel\tfirmware\thardware". */
typedef struct QD_enum_source_t {
    char *(*hid)(uint16_t vid);
    char *(*bluetooth)(void);
    char *(*ble)(uint64_t scan_ms);
    char *(*mfi)(void);
} QD_enum_source_t;
QD_API void QD_test_set_enum_source(const QD_enum_source_t *src);

/* Replaces the driver of a type by the caller's create (NULL puts the real
 * driver back); conns: the connection kinds it supports. */
QD_API void QD_test_set_driver(QD_dev_type_t type, bool (*create)(QD_t *h), uint32_t conns);

/* ==== end of test bed section ==== */

#ifdef __cplusplus
}
#endif

#endif
