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
    QD_DEV_TYPE_XPI = 15
} QD_dev_type_t;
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
 * driver refuses. */
QD_API QD_t *QD_create(QD_conn_t conn, QD_dev_type_t type, const char *location, const QD_load_t *load,
                       uint32_t serial_flags);
/* Connection kinds the type supports (0 for an unknown type). */
QD_API uint32_t QD_supported_conns(QD_dev_type_t type);

/* Opens the connection and runs the driver's open flow.  Only SUCCESS means
 * cb will be called; every other code comes with its text in err. */
QD_API QD_result_t QD_open(QD_t *h, QD_done_cb cb, void *thunk, char *err, size_t errlen);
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

/* ==== end of handles section ==== */

/* ==== Image codecs, signature capture, ZIP writer, tar reader, persistent layer ==== */

/* ==== end of images section ==== */

#ifdef __cplusplus
}
#endif

#endif
