/* The transaction object: one request from its parsing to its answer.
 *
 * A transaction holds the request (credentials removed), the result that the
 * caller receives, the encrypted credential and card-data stores, its ids,
 * the parsed action codes and flags, the device and load data, the card, the
 * merchant information, the flow's state machine and its runner, and what
 * the flows collect on the way.  Intake creates it, registers it under the
 * caller's "o_id", runs its runner on the event loop and destroys it after
 * the answer is written.
 *
 * Locks.  trans_mutex (module) guards the registry, the user maps and the
 * counters.  runner_mutex is the transaction lock: the runner holds it while
 * it runs the machine, and it guards cancel and runner queueing; result_mutex
 * guards the stored device result and is taken after runner_mutex when both
 * are needed.  A runner holding its lock calls into the registry and the
 * counters, so trans_mutex is never held while waiting for a transaction's
 * lock: matching and reaping pin the transactions they find under
 * trans_mutex, let it go, and then take each one's lock (destroy waits for
 * the pins).  The runner lock is released around a device cancel, because
 * the device completion takes it.
 *
 * Running count.  Every live transaction counts as running, so a
 * configuration change or a shutdown waits for it, except a standalone
 * one: it loops for as long as the terminal is there, so it steps out of
 * the count when created and counts itself again (o_txn_set_counted) only
 * while one of its rounds runs a sale.
 *
 * Secrets.  Credentials move into the credential store at creation and
 * never stay in the request; secrets are compared exactly, in constant time.
 */
#ifndef ORDANEL_CORE_TXN_H
#define ORDANEL_CORE_TXN_H

#include "core/merchinfo.h"
#include "core/txn_maps.h"
#include "core/txn_money.h"
#include "core/txn_seam.h"

#include <corlane/dict.h>
#include <corlane/event.h>
#include <corlane/sm.h>
#include <panvy/binranges.h>
#include <panvy/card.h>

#include <corlane/sql.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct LQ_trans;

/* Cancel reasons (cancel_mark). */
enum { O_CANCEL_NONE = 0, O_CANCEL_REQUEST = 1, O_CANCEL_TIMEOUT = 2 };

/* Outcomes of a payment-server exchange (the transaction's quorvan_status). */
enum {
    O_QUORVAN_STATUS_NONE = 0,
    O_QUORVAN_STATUS_SUCCESS = 1,
    O_QUORVAN_STATUS_FAILURE = 2,
    O_QUORVAN_STATUS_AUTH = 3,
    O_QUORVAN_STATUS_PROC = 4,
    O_QUORVAN_STATUS_CONNFAIL = 5
};

/* The payment's answer (outcome): what the terminal shows when the
 * transaction ends comes from it. */
enum {
    O_OUTCOME_NONE = 0,
    /* declined, or any other answer */
    O_OUTCOME_DECLINED = 1,
    /* approved: the answer's code was "auth" */
    O_OUTCOME_APPROVED = 2,
    /* no answer in time (the code "timeout"), or not stored */
    O_OUTCOME_TIMEOUT = 3,
    /* set by no flow; "Transaction done" shows its own text for it */
    O_OUTCOME_RESERVED = 4
};

/* Flags of the transactions' machines (Q_state_machine_create): corlane's
 * Q_SM_FLAG_* (the engine acts on Q_SM_FLAG_CLEANUP_ON_DONE alone; FLOW and
 * MARK are marks it keeps).  A machine created with no flag at all: */
inline constexpr uint32_t O_SM_NO_FLAGS = 0u;

/* Card-entry marks (entry_flags). */
enum : uint32_t { O_ENTRY_CHIP_READ = 0x1 };

/* The chip's state in a payment on the terminal (emv_flags).  The terminal's
 * answer to a payment start or continue sets one of GO_ONLINE,
 * NEED_CONTINUE and NEED_COMPLETE (its "goonline", "needcontinue" and
 * "needcomplete"; the last one given wins), and IGNORE_COMPLETE_RSP besides
 * ("ignore_complete_rsp").  DECLINED_OFFLINE and CHIP_MALFUNCTION replace
 * them when the card declined (or blocked on its PIN) or the chip failed. */
enum : uint32_t {
    /* the card declined offline: the final chip data still go out */
    O_EMV_DECLINED_OFFLINE = 0x2,
    /* the card type step failed while a completion was due: the chip is
     * completed with the forced issuer data and the sale ends */
    O_EMV_AFTER_FAILED_CARDTYPE = 0x4,
    /* the chip failed: a fallback read follows */
    O_EMV_CHIP_MALFUNCTION = 0x8,
    O_EMV_GO_ONLINE = 0x10,
    /* the terminal waits for a payment continue (or its cancel) */
    O_EMV_NEED_CONTINUE = 0x20,
    /* the chip waits for the issuer's answer (EMV complete) */
    O_EMV_NEED_COMPLETE = 0x40,
    /* the terminal's answer to the completion is not used */
    O_EMV_IGNORE_COMPLETE_RSP = 0x80
};

/* Stored transaction types. */
enum {
    O_STORED_TYPE_TXN = 1,
    O_STORED_TYPE_TAB = 2,
    O_STORED_TYPE_PASSTHROUGH = 3,
    O_STORED_TYPE_QUEUED = 4
};

/* Key text held between flow states; wiped when replaced, cleared or freed. */
struct o_secret_text {
    std::string value;
    o_secret_text() = default;
    o_secret_text(const o_secret_text &) = delete;
    o_secret_text &operator=(const o_secret_text &) = delete;
    ~o_secret_text() { clear(); }
    void set(const char *text) {
        clear();
        value = text != nullptr ? text : "";
    }
    void clear() {
        OPENSSL_cleanse(value.data(), value.size());
        value.clear();
    }
    bool empty() const { return value.empty(); }
};

/* A database step run inside one SQL transaction ("DB Query"). */
typedef Q_sql_error_t (*o_db_trans_cb)(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen);
/* A plain database step; false when it failed. */
typedef bool (*o_db_check_cb)(o_txn_t *txn);

struct o_txn {
    /* ---- codes ---- */
    uint64_t action = 0;
    uint32_t tab_action = 0;
    uint32_t stored_action = 0;
    uint32_t sysinfo_action = 0;
    uint32_t flags = 0;
    uint32_t flow_flags = 0;

    /* ---- locks, device, flow ---- */
    /* o_groupid, o_version, o_appver: sent with every payment-server request */
    Q_hash_dict_t *common_keys = nullptr;
    std::mutex runner_mutex;
    std::mutex result_mutex;
    /* guarded by result_mutex */
    Q_hash_dict_t *device_result = nullptr;
    int device_result_code = 0;
    bool waiting_for_device = false;
    QD_t *device = nullptr;
    QD_load_t *load = nullptr;
    std::string device_id;
    bool gui_claimed = false;
    /* the request's checks claim the operator dialog after its terminal
     * (Verify - GUI): the terminal's verification claims it right after the
     * terminal, before opening it, so a refusal for the dialog holds
     * nothing (a stand-alone loop verifies its terminal without it) */
    bool gui_with_device = false;
    bool device_released = false; // the terminal's in-use mark already let go
    Q_state_machine_t *sm = nullptr;
    Q_state_machine_t *next_sm = nullptr;
    Q_event_cb runner = nullptr;
    bool sm_finished = false;
    /* runner marks: the flow sequence is done; the cancel flow was started */
    bool done = false;
    bool cancel_flow_started = false;
    /* a tab close's end is going into the tab's records (the tab removed,
     * made a standin, or settled after its undo): a cancel from then on, by
     * any road, comes too late, since its reversal would leave the
     * customer's tab gone and nothing charged (or settle it twice) */
    bool close_recorded = false;
    /* flow scratch dictionaries */
    Q_hash_dict_t *db_params = nullptr;
    Q_hash_dict_t *db_out = nullptr;
    Q_hash_dict_t *terminfo = nullptr;
    o_merchinfo *merchinfo = nullptr;
    uint32_t entry_flags = 0;
    uint32_t card_type = 0;
    uint32_t card_class = 0;
    uint32_t emv_flags = 0;
    bool mac_ms_required = false;
    bool mac_dukpt_required = false;
    bool nochipterm = false;
    QC_card_t *card = nullptr;
    Q_hash_dict_t *rcpt_data = nullptr;
    /* standin and tab prohibit reason sets */
    uint64_t card_store_result = 0;
    uint64_t card_tab_result = 0;
    bool standin_declined = false;
    bool stored_flag = false;
    int32_t userid = 0;

    /* ---- payment server, stores, request and result ---- */
    Q_hash_dict_t *quorvan_request = nullptr;
    Q_hash_dict_t *quorvan_response = nullptr;
    std::string quorvan_raw;
    int quorvan_status = O_QUORVAN_STATUS_NONE;
    std::string ttid;
    /* ttid holds the caller's id of a tab or stored transaction, copied at
     * dispatch, and not a ttid the payment server gave this transaction:
     * nothing is reversed under it */
    bool ttid_from_request = false;
    std::string mac;
    std::string mac_data;
    std::string issuer_icc;
    o_enc_dict_t *card_data = nullptr;
    o_enc_dict_t *credentials = nullptr;
    bool apikey_auth = false;
    Q_hash_dict_t *request = nullptr;
    Q_hash_dict_t *result = nullptr;
    int result_code = O_ERR_FAILURE;
    std::string result_csv;
    int result_csv_type = 0;
    std::string tip;
    std::string cashback;
    /* standalone receipts kept for printing */
    std::string rcpt_merch;
    std::string rcpt_cust;
    int cancel_mark = O_CANCEL_NONE;

    /* ---- ids, status, loop, intake ---- */
    std::string o_id;
    uint64_t tranid = 0;
    uint32_t status = 0;
    std::string status_text;
    std::string external_select;
    uint32_t external_select_cnt = 0;
    Q_event_timer_t *runner_timer = nullptr;
    Q_event_t *el = nullptr;
    comm_state_t *comm = nullptr;
    bool comm_not_owned = false;
    /* out of the running count (idle standalone transaction) */
    bool not_counted = false;
    /* taken once the service had stopped taking work: it is only refused,
     * and does not hold the stop up (o_txn_running_held_cnt) */
    bool after_stop = false;
    bool internal = false;
    /* a transaction of the service's own that nobody waits on (the
     * background pull of a standin key) */
    bool background = false;
    int background_attempts = 0;
    /* the user name (or API key id) marked financially active, if any */
    std::string financial_name;
    bool financial_marked = false;
    /* users that work on it without trans_mutex (guarded by trans_mutex) */
    size_t pins = 0;

    /* ---- dispatch and runner marks (under runner_mutex) ---- */
    /* 0 none, 1 txnstart requested, 2 answer now, 3 answered */
    int early_answer = 0;
    /* an in-process request (no connection) */
    bool inprocess = false;
    /* whose files the service may open for the request (a serial port, a
     * HID device node): any, or only those that account open_for_uid could
     * open itself (UINT32_MAX: an account of this machine that is not
     * known); set by intake when the request arrives */
    bool open_for_any = true;
    uint32_t open_for_uid = 0;
    bool standalone_started = false;
    /* the flow may skip the wait for card removal */
    bool skip_card_removal = false;
    /* the device failed (read by the device-done machine) */
    bool device_failed = false;
    /* the database callback a "DB Query" step runs (state 10's loader) */
    void *db_query = nullptr;
    /* the "DB Query" step's callback failed (it then ends in error) */
    bool db_failed = false;
    /* the step "DB Query" runs next: set by the including flow's pre */
    o_db_check_cb db_check_cb = nullptr;
    o_db_trans_cb db_trans_cb = nullptr;
    /* started, not yet handed to the pool */
    bool db_pending = false;
    /* handed to the pool and not yet back (under runner_mutex): the
     * transaction is not released while it is set */
    bool db_inflight = false;
    /* merchant information loaded, as the runner last saw it with no
     * database step in flight: a cancel reads this while the pool may be
     * loading the record */
    bool merchinfo_loaded_seen = false;

    /* ---- the admission of password checks (core/auth_brake.h) ---- */
    /* a check was let through and charged under auth_source, and not yet
     * settled: the transaction's end settles it as a failure */
    bool auth_out = false;
    /* a check of the transaction's credentials passed: its later requests
     * carry the same ones and are not held */
    bool auth_passed = false;
    std::string auth_source;
    /* the record the check out was charged to (auth_source, or the one the
     * sources a full table cannot hold share): it is settled there */
    std::string auth_charged;
    /* refused for want of the budget of checks of hosts not yet known,
     * not for its credentials: answered busy */
    bool auth_busy = false;
    /* the host itself (its exact address, its account): known once a
     * check of it passes */
    std::string auth_host;
    /* the address of the terminal that connected in and started this
     * (internal) transaction: its stored credentials are counted by it */
    std::string terminal_addr;
    /* when the transaction began waiting for the brake (monotonic ms; 0:
     * not waiting) */
    int64_t auth_wait_since_ms = 0;
    /* how long the check under way was held before, in waits that ended
     * (ms): a check never made (an unknown user offline, then online) goes
     * through the brake again, and its waits together are bounded as one */
    int64_t auth_held_ms = 0;
    /* its place among the checks held (comm_budget::hold_check) while it
     * waits: given back when the wait ends or the transaction is freed */
    std::shared_ptr<void> auth_hold;

    /* ---- payment-server request ("Payment Server") ---- */
    /* the payment's answer (O_OUTCOME_*) */
    int outcome = O_OUTCOME_NONE;
    /* the request in flight is one of the service's own (password check,
     * merchant data, loads, card type, completion, signature image): its
     * answer is not the payment's and leaves outcome as it was */
    bool quorvan_aside = false;
    /* what the payment server holds of this request, what ended it, and
     * the approval's keys (core/txn_money.h): the answer's money word comes
     * from it alone */
    o_money_t money;
    /* the server could not be reached: later sends end at once */
    bool quorvan_connfail = false;
    /* a time-out leaves the result as it was (EMV completion) */
    bool quorvan_keep_result = false;
    /* the next send sets no response time-out (the caller's own request,
     * handed through): cleared by that send */
    bool quorvan_default_timeout = false;
    /* the library transaction while one is outstanding */
    struct LQ_trans *quorvan_trans = nullptr;
    /* once the payment's own request went out: the monotonic time (ms) its
     * answer time-out ends.  A stop does not cancel the transaction before
     * that time and its grace after it: a cancel could not take back what
     * the server may approve, and the answer would be lost */
    int64_t payment_answer_due_ms = 0;
    /* the service-wide BIN ranges are to be rebuilt in this transaction */
    bool binranges_reload = false;

    /* ---- standin storage (core/stored_trans.h) ---- */
    /* 1: the merchant's standin key is rsa-aes; 0 otherwise */
    int enc_type = 0;
    /* the transaction's data key ("symkey"), made on first use */
    o_enc_dict_t *keystore = nullptr;
    /* the terminal's serial key (trimmed serial, ':' and device type) */
    std::string device_sid;

    /* ---- EMV completion, reversal, cancel and status (flows/emv) ---- */
    /* why an approval is to be undone: "DEVICEFAILURE", "CARDDECLINE",
     * "CARDREMOVED", "CLERKCANCEL", "MACFAILURE"; empty for none */
    std::string reversal_reason;
    /* the approval a reversal or void names, kept across its send: the
     * server's answer to that send may carry a ttid of its own */
    std::string reversing_ttid;
    /* the local id of the standin approval a reversal removes from the
     * local store, for its database steps (0 otherwise) */
    int64_t stored_void_id = 0;
    /* while an upload holds that standin: when the reversal stops waiting
     * for the upload's outcome (monotonic ms; 0: not waiting), and whether
     * its pause before the next look is armed */
    int64_t stored_void_until_ms = 0;
    bool stored_void_paused = false;
    /* the upload delivered that standin: the server's ttid is being
     * reversed, and its local response goes once that is done */
    bool stored_void_uploaded = false;
    /* guards status, status_text, external_select and external_select_cnt:
     * device status callbacks write them off the runner lock while a
     * status request reads them (taken last, nothing is locked under it) */
    std::mutex status_mutex;
    /* the sale's answer kept across the final EMV data send, whose own
     * answer would replace it */
    struct saved_answer_t {
        bool taken = false;
        Q_hash_dict_t *response = nullptr;
        int status = 0;
        int outcome = O_OUTCOME_NONE;
        std::string ttid;
        bool ttid_from_request = false;
        /* the answer to the point of sale: a failed send would turn it
         * into a failure although the sale was charged */
        Q_hash_dict_t *result = nullptr;
        int result_code = 0;
        saved_answer_t() = default;
        saved_answer_t(const saved_answer_t &) = delete;
        saved_answer_t &operator=(const saved_answer_t &) = delete;
        ~saved_answer_t() { clear(); }
        void clear() {
            Q_hash_dict_destroy(response);
            response = nullptr;
            Q_hash_dict_destroy(result);
            result = nullptr;
            taken = false;
            ttid.clear();
            ttid_from_request = false;
        }
    } emv_saved_answer;

    /* ---- standin decision (flows/standin) ---- */
    /* the store runs the limit checks again inside its own SQL transaction */
    bool standin_check_limits = false;

    /* ---- device registry (core/devices.h) ---- */
    int device_conn = 0;
    int device_type = 0;
    /* capability bits of the open device (EMV 0x1, TAP 0x2, MSR 0x4) */
    uint32_t device_caps = 0;
    /* failed card reads by insert, tap and swipe */
    uint32_t failed_insert = 0;
    uint32_t failed_tap = 0;
    uint32_t failed_swipe = 0;
    bool insert_only = false;
    /* entry modes the flow has ruled out */
    uint32_t excluded_modes = 0;

    /* ---- device verification and device life (flows/device) ---- */
    /* the handle came from the registry instead of being created */
    bool device_reused = false;
    /* the open is being recorded (a later device error is the terminal's) */
    bool device_opened = false;
    /* destroy the handle, not keep it, when the transaction ends */
    bool device_destroy = false;
    /* loads still to do: 1 full EMV, 2 EMV update, 4 MAC keys, 8 E2E keys */
    uint32_t loads_needed = 0;
    /* loads started in this transaction: 2 EMV, 4 MAC keys, 8 E2E keys */
    uint32_t loads_done = 0;
    /* MAC keys sent to the terminal, kept until it confirms the load */
    o_secret_text pending_tpk;
    o_secret_text pending_tak;
    /* the terminal parameters allow cash back on EMV cards (set by the
     * load, read by the cash-back prompt) */
    bool emv_cashback = false;
    /* the load-id check already recorded this user on the terminal and
     * refreshed once: a later mismatch is an update, not another round */
    bool loadid_rechecked = false;
    /* the BLE scan ended (under runner_mutex) and whether it could run */
    bool scan_finished = false;
    bool scan_failed = false;
    std::string scan_error;

    /* ---- terminal prompts, tip and cash-back, key and swipe (flows/prompt) ---- */
    /* the cardholder skipped or corrected a prompt (cleared by the
     * including flow, which routes back) */
    bool correction = false;
    /* why the payment server's answer asks for a retry (0 to 6) */
    int send_state = 0;
    /* EMV fallback: 0 none, 1 chip malfunction, 2 no matching application */
    int emv_fallback = 0;
    /* why card entry rejected the card (3 and 5 choose a fallback text) */
    int reject_reason = 0;
    /* the terminal accepted a keyed-entry request */
    bool keyed_entry = false;
    /* the operator dialog's completion came for the page shown last (set by
     * o_devices_wait_for_gui under runner_mutex): until then the dialog's
     * thread may still hold the transaction, so the flow must not end */
    bool gui_answered = false;

    /* ---- card entry, card type and card class (flows/card) ---- */
    /* the attempt counters are failed_insert/tap/swipe and the disabled
     * interfaces excluded_modes (device registry block) */
    bool chip_seen = false;
    uint32_t empty_reads = 0;
    bool reload_tried = false;
    bool card_entry_running = false;
    /* classes the chip or the payment server still allows (0: no limit) */
    uint32_t allowed_classes = 0;
    /* a card-type failure was set since this card entry began: the first
     * one of an entry wins, one left from an earlier round does not */
    bool cardtype_failed = false;
    /* 4: the answer carries non-financial card data */
    int result_kind = 0;
    /* what "Asking for retry" saw; a cancel of the next read restores it */
    struct retry_snapshot_t {
        bool taken = false;
        Q_hash_dict_t *result = nullptr;
        int result_code = 0;
        int outcome = O_OUTCOME_NONE;
        Q_hash_dict_t *rcpt_data = nullptr;
        o_enc_dict_t *card_data = nullptr;
        retry_snapshot_t() = default;
        retry_snapshot_t(const retry_snapshot_t &) = delete;
        retry_snapshot_t &operator=(const retry_snapshot_t &) = delete;
        ~retry_snapshot_t() { clear(); }
        void clear() {
            Q_hash_dict_destroy(result);
            Q_hash_dict_destroy(rcpt_data);
            o_enc_dict_destroy(card_data);
            result = rcpt_data = nullptr;
            card_data = nullptr;
            taken = false;
        }
    } retry_snapshot;

    /* ---- MAC and signature (flows/mac) ---- */
    /* session keys of the payment server's answer (PIN key, MAC key) */
    o_secret_text tpk;
    o_secret_text tak;
    /* the terminal accepted the held pair */
    bool mac_keys_loaded = false;
    /* the keystore's pair when new keys went to the terminal: loaded back
     * when the terminal refuses them */
    o_secret_text mac_prev_tpk;
    o_secret_text mac_prev_tak;
    /* sequence id of the MAC parameters, sent with the MACed request */
    std::string mac_sequenceid;
    /* a MAC passthrough was sent once more with new keys */
    bool mac_resent = false;
    /* the cardholder's signature image */
    std::string signature_image;
    /* the transaction's outcome and result while its signature image is
     * sent: the image's own answer (or its time-out or failed connection)
     * must not replace the approval the caller is answered with */
    int outcome_before_image = O_OUTCOME_NONE;
    int result_code_before_image = 0;
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> result_before_image{nullptr,
                                                                                  Q_hash_dict_destroy};
    /* 0x1: the signature is stored at the payment server */
    uint32_t result_flags = 0;

    /* ---- the sale (flows/txn) ---- */
    /* retries taken after a payment-server answer asked for one */
    int retry_count = 0;
    /* the transaction data went to the payment server (or the deny-list
     * check) in this round */
    bool txn_sent = false;
    /* 2: a txnstart sale waits for its finish */
    int start_state = 0;

    /* ---- stand-alone terminal (flows/standalone) ---- */
    /* opens retried while another transaction held the terminal (0 to 10) */
    int open_retries = 0;
    /* the loop has started its rounds */
    bool standalone_loop = false;
    /* the caller's credentials were refused before the terminal was taken */
    bool standalone_caller_refused = false;
    /* the last finished sale: a copy of its result, its payment-server
     * outcome and result code; the time its round started (0: none yet) */
    Q_hash_dict_t *last_result = nullptr;
    int last_outcome = O_OUTCOME_NONE;
    int last_result_code = 0;
    /* the last finished sale's card state at the server (charged, not
     * charged, unknown): the record is already the next round's when the
     * clerk asks for the last result, and a duplicate the server holds is
     * a charge whatever its outcome's code says */
    o_money_card_t last_card = O_MONEY_CARD_NOT_CHARGED;
    /* the terminal's screens say last_card, not the record's: while the
     * last result is replayed, and from the next round's start until its
     * sale starts when that sale's card state is unknown */
    bool showing_last = false;
    int64_t last_txn_ts = 0;
    /* why the loop ends, kept while the terminal is told (its result dict
     * and code) */
    Q_hash_dict_t *end_result = nullptr;
    int end_result_code = 0;

    /* ---- administration (flows/admin) ---- */
    /* this transaction set the configuration-change mark and has not
     * cleared it yet */
    bool modify_mark_held = false;
    /* how far the change got: 0 not yet applied, 1 waiting for the
     * stopped device-server listeners to let go of their ports, 2 the same
     * while the previous settings are put back; the listener starts tried
     * so far; and, once restoring, what made the change fail and what
     * failed with the previous settings too */
    int modify_step = 0;
    int modify_listener_tries = 0;
    std::string modify_failure;
    std::string modify_restore_failure;
    /* the next swipe of an EMV-capable card is a fallback swipe that the
     * card may refuse (1) or not (0) */
    int fallback_swipe = 0;

    /* ---- tabs closed later (flows/tab) ---- */
    /* What the payment server answered a tab's sale, kept across the steps
     * after it (key load, MAC verify, signature, the tab's removal), which
     * set results of their own: a close answers with it a decline that
     * stands or a removal that fails (what the server holds is the money
     * record's to say). */
    struct tab_answer_t {
        bool taken = false;
        /* the server could not be reached */
        bool connfail = false;
        /* the server holds nothing of the sale, as its money record says
         * (o_money_not_taken): not reached, or a reply such as its own
         * time-out */
        bool not_taken = false;
        Q_hash_dict_t *result = nullptr;
        int code = 0;
        std::string ttid;
        tab_answer_t() = default;
        tab_answer_t(const tab_answer_t &) = delete;
        tab_answer_t &operator=(const tab_answer_t &) = delete;
        ~tab_answer_t() { clear(); }
        void clear() {
            Q_hash_dict_destroy(result);
            result = nullptr;
            taken = connfail = not_taken = false;
            code = 0;
            ttid.clear();
        }
    } tab_answer;

    /* A transaction is made and freed for every request on a loop thread,
     * and a block of this size takes the allocator's slow path (it gathers
     * its small free chunks first) each time: freed blocks are kept in a
     * small cache of the freeing thread and handed to the next transaction
     * made on it (txn.cpp).  No lock: each thread has its own cache. */
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size) noexcept;
};

/* ---- module ---- */

/* Registry, user maps and counters; o_txn_init also logs the standin
 * settings.  Both may be called again (tests). */
void o_txn_init();
void o_txn_deinit();

/* ---- life ---- */

/* A new transaction for a request (copied; the caller keeps its own), on el,
 * owning state (may be NULL).  Never fails. */
o_txn_t *o_txn_create(Q_event_t *el, const Q_hash_dict_t *request, comm_state_t *state);
/* NULL is accepted.  The caller must not hold the transaction's locks. */
void o_txn_destroy(o_txn_t *txn);
/* Lets go of the operator dialog and the terminal the transaction holds, if
 * it holds them: done before its last answer, so a caller's next request
 * finds them free.  Destruction lets go of what is still held. */
void o_txn_release_holds(o_txn_t *txn);
/* Lets go of the operator dialog alone: a terminal answered before it winds
 * down (the approval shown, the card taken out, the link closed) needs no
 * dialog for that, and the next caller's transaction may need it at once. */
void o_txn_release_gui(o_txn_t *txn);

/* ---- registry ---- */

/* False for an empty id, no transaction or an id already registered. */
bool o_txn_uid_add(const char *o_id, o_txn_t *txn);
void o_txn_uid_remove(const char *o_id);
/* The transaction's final answer is about to be written: its o_id is free
 * for the next request from now on (a point of sale may send it the moment
 * it reads the answer), while status, cancel and the stop still find the
 * transaction by it until another takes the id or it is destroyed. */
void o_txn_uid_retire(o_txn_t *txn);
/* True when a transaction is registered under the id (running or retired). */
bool o_txn_uid_registered(const char *o_id);
/* How many registered ids begin with prefix. */
size_t o_txn_uid_count_prefix(const char *prefix);

/* ---- counters ---- */

void o_txn_running_add();
void o_txn_running_dec();
bool o_txn_running_have();
uint64_t o_txn_running_cnt();
/* The running transactions that hold a stop up: those taken before it (the
 * requests that arrive once the service stops are only refused, and clients
 * that keep sending must not keep it up until its grace runs out). */
uint64_t o_txn_running_held_cnt();
/* Waits until nothing is running (every counted transaction and upload has
 * ended), for at most max_ms; true when nothing is.  Shutdown waits so for
 * the work a transaction does after its answer (a terminal closed once
 * answered), which must end on the loop before the loop stops. */
bool o_txn_wait_none_running(uint64_t max_ms);
uint64_t o_stats_total_trans();
uint64_t o_stats_total_financial_trans();
/* Moves a transaction into (true) or out of the running count; a no-op when
 * it is already there. */
void o_txn_set_counted(o_txn_t *txn, bool counted);

/* Marks (add) or unmarks the transaction's user as having a financial
 * transaction running; only for txnrequest, txnquick and txnfinish, and at
 * most once per transaction. */
void o_txn_update_financial_running_users(o_txn_t *txn, bool add);
bool o_txn_isfinancial_running_user(const char *name, bool is_apikey);

/* ---- runner ---- */

/* Arms the one-shot runner timer (delay 0) with txn->runner.  The caller
 * holds runner_mutex.  False without a runner or loop. */
bool o_txn_queue_sm_runner(o_txn_t *txn);
/* The same, after ms milliseconds (on the transaction's loop, by its
 * clock). */
bool o_txn_queue_sm_runner_after(o_txn_t *txn, uint64_t ms);

/* ---- cancel and reaping ---- */

/* locked: the caller holds runner_mutex (it is released around the device
 * cancel and held again on return). */
void o_txn_set_txn_canceled(o_txn_t *txn, int reason, bool locked);
void o_txn_set_txn_canceled_runner(o_txn_t *txn, bool locked);
void o_txn_device_cancel_event_device(int result, Q_hash_dict_t *res, void *txn);
/* Cancels started transactions whose parked device's reap time passed (or
 * all of them with force); with force also every stand-alone terminal
 * loop, which would otherwise go on for as long as its terminal is there.
 * Answers how many were cancelled. */
size_t o_txn_reap(bool force);
/* Cancels every transaction still running with reason (a stop whose grace
 * ran out), but one whose payment request went out, until after_ms past its
 * answer time-out (payment_answer_due_ms); answers how many it asked, and
 * in *spared_until the latest end of those spared (0: none).  Takes the
 * transactions' locks: the caller holds none of them. */
size_t o_txn_cancel_all(int reason, uint64_t after_ms, int64_t *spared_until);
/* How many transactions sent their payment request and still wait for its
 * answer within its time-out (o_txn_cancel_all spares them), with
 * in *latest_due_ms the latest monotonic time one of those time-outs ends
 * (0: none).  Takes the transactions' locks as o_txn_cancel_all. */
size_t o_txn_payment_answers_due(int64_t *latest_due_ms);
/* Cancels a transaction returned locked by o_txn_get_match_tran (the lock
 * is held again on return). */
void o_txn_cancel_matched(o_txn_t *match, int reason);
/* Cancels the transaction registered under o_id with reason, from any
 * thread that holds none of its locks; false when no such transaction is
 * left (it may have ended meanwhile).  A tranid other than 0 names the
 * transaction meant: another one registered under the same o_id since is
 * left alone. */
bool o_txn_cancel_by_uid(const char *o_id, int reason, uint64_t tranid);
/* Runs fn with the transaction registered under o_id (and numbered tranid
 * unless 0), kept alive meanwhile, from any thread that holds none of its
 * locks; false when there is no such transaction. */
bool o_txn_with_uid(const char *o_id, uint64_t tranid, const std::function<void(o_txn_t *)> &fn);

/* ---- restarts ---- */

void o_txn_start_cardentry(o_txn_t *txn);
void o_txn_restart_mid(o_txn_t *txn);
void o_txn_restart_start(o_txn_t *txn);
void o_txn_restart_standalone(o_txn_t *txn);

/* ---- results ---- */

void o_txn_set_result_dict(o_txn_t *txn, int code, const Q_hash_dict_t *dict);
void o_txn_set_result(o_txn_t *txn, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
void o_txn_set_result_cvs(o_txn_t *txn, int type, const char *text);
void o_txn_set_device_inuse_error(o_txn_t *txn, const char *device_id);
void o_txn_add_device_log(o_txn_t *txn);

/* ---- receipts ---- */

void o_txn_update_rcpt_data(o_txn_t *txn);
void o_txn_add_receipt_data(o_txn_t *txn);
void o_txn_update_rcpt_output(o_txn_t *txn);
void o_txn_standalone_gen_receipt_data(o_txn_t *txn);
/* Result key of a receipt block: "o_rcpt_<block>" when one type was asked
 * for, "o_rcpt_<type>_<block>" when several were.  False when the name would
 * pass 31 characters (the block is then left out). */
bool o_txn_rcpt_key(char *out, size_t outlen, bool several, const char *type, const char *block);

/* ---- payment-server request ---- */

void o_txn_load_card_data_into_quorvan_req(o_txn_t *txn);
void o_txn_load_req_data_into_quorvan_req(o_txn_t *txn);

/* ---- merchant and card ---- */

/* Merchant id / processor of a card type name, else the default, else NULL. */
const char *o_txn_get_merch_id(o_txn_t *txn, const char *cardtype);
const char *o_txn_get_merch_proc(o_txn_t *txn, const char *cardtype);
/* New copies (txn_secret_free) or NULL. */
char *o_txn_get_account(o_txn_t *txn);
char *o_txn_get_account_masked(o_txn_t *txn);
/* Last four digits into out (at least 5 bytes); false without an account. */
bool o_txn_get_account_last4(o_txn_t *txn, char *out, size_t outlen);
bool o_txn_get_merchant_bins(o_txn_t *txn, QC_binranges_t **ranges, char *err, size_t errlen);

/* ---- shared routines over a transaction (shared.h holds the rules) ---- */

/* Merges chip data into the card-data store's "icc". */
void o_merge_icc(o_txn_t *txn, const char *icc_hex);
int o_get_customer_language(o_txn_t *txn);
int o_get_merchant_language(o_txn_t *txn);
bool o_is_cancelable(o_txn_t *txn);
bool o_delayed_response(o_txn_t *txn);
/* Sets card_store_result and card_tab_result from the card and the
 * merchant's standin rules. */
void o_validate_standin_tab(o_txn_t *txn);
/* Status and its text ("Working..." when empty). */
void o_status_update(o_txn_t *txn, uint32_t status, const char *text);
void o_status_update_external_select(o_txn_t *txn, const char *text);
/* The held status and the external selection as one consistent copy, for
 * a reader on another transaction. */
struct o_txn_status_copy {
    uint32_t status = 0;
    std::string text;
    std::string external_select;
    uint64_t external_select_cnt = 0;
};
void o_status_get(o_txn_t *txn, o_txn_status_copy *out);

/* ---- follow-up requests ---- */

/* The running transaction named by the request's "o_id", returned with its
 * runner_mutex held, when it has the same kind of credentials, the same user
 * name or API key id and profile (without regard to case) and exactly the
 * same password or API key secret.  Else NULL with the result set on txn. */
o_txn_t *o_txn_get_match_tran(o_txn_t *txn);
/* Constant-time exact comparison of two secrets (NULL reads as ""). */
bool o_txn_secret_equal(const char *a, const char *b);

/* ---- amounts and card presence ---- */

/* The request's "amount" in cents (0 when absent) plus the tip and the
 * cash back collected.  False when a part or the sum leaves the 64-bit
 * range: cents is then INT64_MAX (INT64_MIN for a negative part), never a
 * wrapped sum; such an amount is refused "Invalid amount". */
bool o_txn_calc_amount_checked(o_txn_t *txn, int64_t *cents);
/* The same sum, at the end of the range when it does not fit. */
int64_t o_txn_calc_amount_num(o_txn_t *txn);
/* Cents as "[-]units.cc" into out; false when it does not fit. */
bool o_txn_format_cents(int64_t cents, char *out, size_t outlen);
/* The sum as "[-]units.cc"; false when it does not fit 64 bits or out. */
bool o_txn_calc_amount(o_txn_t *txn, char *out, size_t outlen);
bool o_txn_amount_allowed(o_txn_t *txn);
bool o_txn_amount_required(o_txn_t *txn);
/* Checks and rewrites request "o_foodamount"; false with a message. */
bool o_txn_verify_food_amount(Q_hash_dict_t *request, bool maybe_allowed, char *err, size_t errlen);
bool o_txn_iscnp(o_txn_t *txn);

/* ---- standin ---- */

bool o_txn_store_eligible_uaction(o_txn_t *txn);
bool o_txn_store_eligible_action(o_txn_t *txn);
bool o_txn_store_eligible_txn(o_txn_t *txn);
/* The payment server did not take the request: it could not be reached, or
 * its reply says so ("code" TIMEOUT, "msoft_code" CONN_MAXATTEMPTS or
 * CONN_MAXSENDS, "phard_code" NOREPLY, RETRY or SYSTEM_ERROR; for processor
 * "spdh" only CONN_MAXATTEMPTS).  Such a request may still stand in. */
bool o_txn_server_did_not_take(o_txn_t *txn);
int o_txn_stored_tran_type(o_txn_t *txn);
void o_txn_set_standin_initalize_failure(o_txn_t *txn);

/* Stored-transaction id of request "o_ttid": "O" or "o" and 1 to 18 decimal
 * digits, nothing else, not zero.  Answers 1 with *id set, 2 when missing,
 * 3 when not readable, with the message in err. */
/* The number of a local id's digits (the text after its "O"): 1 to 18
 * digits and nothing else, else 0. */
int64_t o_txn_local_id_digits(const char *digits);
int o_txn_get_uttid(o_txn_t *txn, int64_t *id, char *err, size_t errlen);
/* The same as the flows call it: the id, or 0 with *code 2 or 3. */
int64_t o_txn_get_ottid(o_txn_t *txn, int *code, char *err, size_t errlen);

#endif
