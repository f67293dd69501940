/* What the transaction object needs from the rest of the service.
 *
 * The transaction module calls the logger, the settings, the device registry,
 * the device library, the operator dialog, request intake and the encrypted
 * dictionary.  Each of those calls goes through exactly one entry here, so
 * connecting a module is one edit in txn_seam.cpp (or one assignment to the
 * table below at start-up).
 *
 * txn_seam() is a table of function pointers with working defaults:
 *   log              drops the line (the service logger takes it over)
 *   setting          answers NULL for every key ("not set")
 *   rand_u64         corlane's process-wide generator
 *   version          the program's version text, app_version ""
 *   device_cancel    no device library: answers 0 (not queued), so a cancel
 *                    resets the machine at once
 *   device_reap_time / device_clear_reap_time / device_release
 *                    a small table keyed by device id (set_reap_time fills
 *                    it), standing in for the device registry's reap times
 *   devices_get_res  takes the stored device result under the result mutex
 *                    (the device registry's own routine does the same)
 *   zerocount_signal no intake: nothing to wake
 *   gui_*            no operator dialog: nothing
 *   comm_state_destroy  nothing (intake owns the record's type)
 *   quorvan_action_type 0 (unknown class)
 * The table is read without a lock: set it before transactions exist.
 *
 * The encrypted store (txn_enc_*) mirrors the encrypted dictionary's calls
 * one to one.  Until that module is linked the values sit in a string
 * dictionary that wipes them when they are replaced or freed.
 */
#ifndef ORDANEL_CORE_TXN_SEAM_H
#define ORDANEL_CORE_TXN_SEAM_H

#include <corlane/dict.h>
#include <corlane/event.h>

#include <cstdarg>
#include <cstdint>

struct o_txn;
typedef struct o_txn o_txn_t;

/* Records owned by other modules; the transaction only holds them. */
typedef struct QD QD_t;
typedef struct QD_load QD_load_t;
typedef struct comm_state comm_state_t;

/* Log levels (bits of the service logger). */
enum {
    O_LOG_CRIT = 0x1,
    O_LOG_ERROR = 0x2,
    O_LOG_WARN = 0x4,
    O_LOG_INFO = 0x8,
    O_LOG_CONN = 0x10,
    O_LOG_TRAN = 0x20,
    O_LOG_DEBUG = 0x800,
    O_LOG_SM_RUNNER = 0x1000,
    O_LOG_TRAN_LIFE = 0x2000,
};

/* Device library answer of a cancel that will call back. */
enum { TXN_DEVICE_QUEUED = 1 };

typedef void (*txn_device_done_cb)(int result, Q_hash_dict_t *res, void *arg);

struct txn_seam_t {
    void (*log)(unsigned level, uint64_t tranid, const char *line);
    /* Setting by its slash form ("standin/enabled"); NULL when not set. */
    const char *(*setting)(const char *key);
    uint64_t (*rand_u64)(void);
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
    /* Running count fell to one: wake intake's waiting configuration change
     * or shutdown. */
    void (*zerocount_signal)(void);
    void (*gui_release)(o_txn_t *txn);
    void (*gui_show_status)(o_txn_t *txn);
    void (*gui_allow_cancel)(o_txn_t *txn);
    void (*comm_state_destroy)(comm_state_t *state);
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

/* printf-style line through txn_seam().log. */
void o_txn_log(unsigned level, uint64_t tranid, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* A setting read as a boolean (true words of corlane); def when unset. */
bool txn_setting_bool(const char *key, bool def);

/* ---- encrypted store ------------------------------------------------------ */

typedef Q_hash_dict_t txn_enc_t;

txn_enc_t *txn_enc_create();
void txn_enc_destroy(txn_enc_t *d);
/* An empty key or value is ignored. */
void txn_enc_insert(txn_enc_t *d, const char *key, const char *value);
/* New copy of the value (free with txn_enc_free), NULL when absent. */
char *txn_enc_get_direct(const txn_enc_t *d, const char *key);
bool txn_enc_has(const txn_enc_t *d, const char *key);
void txn_enc_remove(txn_enc_t *d, const char *key);
size_t txn_enc_num_keys(const txn_enc_t *d);
/* New plain dictionary of all pairs. */
Q_hash_dict_t *txn_enc_to_unenc(const txn_enc_t *d);
/* Wipes and frees a value handed out by txn_enc_get_direct. */
void txn_enc_free(char *value);

/* ---- shared routines the transaction leans on ---------------------------- */

/* Request dictionary text form: pairs ';', key '=' value, '"' quotes, '\'
 * escapes, keys without regard to case.  NULL on a parse failure. */
Q_hash_dict_t *txn_dict_deserialize(const char *text);
/* Card class bits to their word ("UNKNOWN" for 0, NULL when unnamed). */
const char *txn_cardclass_to_str(uint32_t bits);
/* Merchant industry to the receipt library's industry bits. */
int32_t txn_industry_to_rcpt_industry(const o_txn_t *txn);
/* Customer's display language 0..4 (card data, result, request). */
int txn_customer_language(o_txn_t *txn);

#endif
