/* What the transaction object needs from the rest of the service.
 *
 * The transaction module calls the device registry, the device library, the
 * operator dialog, request intake and start-up's version texts.  Each of
 * those calls goes through exactly one entry here, so connecting a module is
 * one assignment to the table below.  Logging, settings, the encrypted
 * dictionary and the shared routines are called directly (logging.h,
 * shared.h, enc_dict.h).
 *
 * Who fills it in production: start-up's o_seams_install (service/seams.cpp),
 * once, before any transaction exists, through
 *   comm_dispatch_init (comm/comm_dispatch.h)   comm_state_destroy,
 *                                               zerocount_signal (put back to
 *                                               nothing by comm_dispatch_deinit)
 *   o_devices_connect_seam (core/devices.h)     device_cancel, device_reap_time,
 *                                               device_clear_reap_time,
 *                                               device_release, devices_get_res,
 *                                               device_holder, gui_*
 *   its own assignment                          quorvan_action_type
 *                                               (comm/comm_quorvan.h)
 * version, app_version, device_log_buffer, load_destroy and
 * update_user_record keep their defaults.  A test calls txn_seam_reset(),
 * assigns the entries it replaces (or calls the connector above) and calls
 * txn_seam_reset() again when it ends; a fixture that replaces one entry of
 * a table others filled saves it and puts it back.
 *
 * txn_seam() is a table of function pointers with working defaults:
 *   version          the program's version text, app_version ""
 *   device_cancel    no device library: answers 0 (not queued), so a cancel
 *                    resets the machine at once
 *   device_reap_time / device_clear_reap_time / device_release
 *                    a small table keyed by device id (set_reap_time fills
 *                    it), standing in for the device registry's reap times
 *   devices_get_res  takes the stored device result under the result mutex
 *                    (the device registry's own routine does the same)
 *   device_log_buffer, device_holder  NULL (no device library, no registry)
 *   load_destroy, update_user_record  nothing
 *   zerocount_signal no intake: nothing to wake
 *   gui_*            no operator dialog: nothing
 *   comm_state_destroy  nothing (intake owns the record's type)
 *   quorvan_action_type 0 (unknown class)
 * The table is read without a lock: set it before transactions exist.
 */
#ifndef ORDANEL_CORE_TXN_SEAM_H
#define ORDANEL_CORE_TXN_SEAM_H

#include "core/enc_dict.h"
#include "core/logging.h"

#include <corlane/dict.h>
#include <corlane/event.h>

#include <cstdarg>
#include <cstdint>
#include <string>

struct o_txn;
typedef struct o_txn o_txn_t;

/* Records owned by other modules; the transaction only holds them. */
typedef struct QD QD_t;
typedef struct QD_load QD_load_t;
typedef struct comm_state comm_state_t;

/* Device library answer of a cancel that will call back; and the result
 * of one that found nothing running on the terminal (the flow waits on
 * something else, such as the payment server): nothing was there to stop. */
enum { TXN_DEVICE_QUEUED = 1, TXN_DEVICE_IDLE = -1 };

typedef void (*txn_device_done_cb)(int result, Q_hash_dict_t *res, void *arg);

struct txn_seam_t {
    const char *(*version)(void);
    const char *(*app_version)(void);
    /* QD_cancel(device, done, txn): TXN_DEVICE_QUEUED when done will be called. */
    int (*device_cancel)(o_txn_t *txn, txn_device_done_cb done);
    /* Device library's buffered log of the transaction's device, or NULL. */
    const char *(*device_log_buffer)(o_txn_t *txn);
    void (*load_destroy)(QD_load_t *load);
    /* Reap time (epoch seconds, 0 none) of the transaction's device entry. */
    int64_t (*device_reap_time)(o_txn_t *txn);
    void (*device_clear_reap_time)(o_txn_t *txn);
    /* At destroy: clear the device entry's reap time and in-use mark. */
    void (*device_release)(o_txn_t *txn);
    /* Takes and clears the stored device result; returns its code. */
    int (*devices_get_res)(o_txn_t *txn, Q_hash_dict_t **out);
    /* The device registry: "o_id" of the transaction holding a device id. */
    const char *(*device_holder)(const char *device_id);
    /* The running count fell to remaining (called on every decrement):
     * intake wakes a waiting configuration change or shutdown when only it
     * and the held requests are left. */
    void (*zerocount_signal)(uint64_t remaining);
    void (*gui_release)(o_txn_t *txn);
    void (*gui_show_status)(o_txn_t *txn);
    void (*gui_allow_cancel)(o_txn_t *txn);
    void (*comm_state_destroy)(comm_state_t *state);
    /* The connection a request came in on (0 for none), for log lines. */
    uint64_t (*comm_conn_id)(const comm_state_t *state);
    /* Access records of the transaction's user. */
    void (*update_user_record)(o_txn_t *txn);
    /* Payment class of the request's action (1 sale-like, 2 return-like, ...). */
    int (*quorvan_action_type)(o_txn_t *txn);
};

txn_seam_t &txn_seam();
/* Puts the defaults back (tests). */
void txn_seam_reset();

/* Default device registry stand-in: reap time of a device id (0 clears). */
void txn_seam_set_reap_time(const char *device_id, int64_t when);

/* A transaction's log line (the service logger, transaction id kind). */
void o_txn_log(unsigned level, uint64_t tranid, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* A setting by its slash form ("standin/enabled"): false when absent. */
bool txn_setting_str(const char *key, std::string *out);
/* A setting read as a boolean (true words of corlane); def when unset. */
bool txn_setting_bool(const char *key, bool def);

/* Frees a secret handed out by the encrypted dictionary (wiped). */
void txn_secret_free(char *value);

#endif
