/* Cancelling and reaping transactions, and the restarts of a flow's card
 * state. */
#include "core/txn.h"
#include "core/txn_module.h"

#include <corlane/clock.h>

#include <algorithm>
#include <cinttypes>
#include <vector>

void o_txn_set_txn_canceled(o_txn_t *txn, int reason, bool locked) {
    if (txn == nullptr)
        return;
    if (!locked)
        txn->runner_mutex.lock();
    /* A tab close writing its tab's end is past cancelling, whatever ends it
     * (a cancel request, the dialog, the caller hanging up, the stop): its
     * reversal would leave the tab gone and nothing charged. */
    if (txn->cancel_mark != O_CANCEL_NONE || txn->close_recorded) {
        if (!locked)
            txn->runner_mutex.unlock();
        return;
    }
    o_txn_log(O_LOG_DEBUG, txn->tranid, "Running %s", "o_txn_set_txn_canceled");
    txn->cancel_mark = reason;
    if (txn->gui_claimed)
        txn_seam().gui_show_status(txn);
    int rc = 0;
    if (txn->device != nullptr) {
        /* The device completion takes the transaction lock: never hold it
         * across the call. */
        txn->runner_mutex.unlock();
        rc = txn_seam().device_cancel(txn, o_txn_device_cancel_event_device);
        txn->runner_mutex.lock();
    }
    if (rc != TXN_DEVICE_QUEUED)
        o_txn_set_txn_canceled_runner(txn, true);
    if (!locked)
        txn->runner_mutex.unlock();
}

void o_txn_device_cancel_event_device(int result, Q_hash_dict_t *res, void *arg) {
    auto *txn = static_cast<o_txn_t *>(arg);
    if (txn == nullptr)
        return;
    if (result == TXN_DEVICE_IDLE) {
        o_txn_log(O_LOG_DEBUG, txn->tranid, "%s: nothing running on the terminal to cancel",
                  "o_txn_device_cancel_event_device");
    } else if (result != TXN_DEVICE_QUEUED) {
        const char *text = res != nullptr ? Q_hash_dict_get(res, "error") : nullptr;
        if (text != nullptr) {
            o_txn_log(O_LOG_WARN, txn->tranid, "%s: QD_cancel failed: %s", "o_txn_device_cancel_event_device",
                      text);
        } else {
            o_txn_log(O_LOG_WARN, txn->tranid, "%s: QD_cancel failed: result %d",
                      "o_txn_device_cancel_event_device", result);
        }
    }
    o_txn_set_txn_canceled_runner(txn, false);
}

void o_txn_set_txn_canceled_runner(o_txn_t *txn, bool locked) {
    if (txn == nullptr)
        return;
    o_txn_log(O_LOG_DEBUG, txn->tranid, "Entered %s", "o_txn_set_txn_canceled_runner");
    if (!locked)
        txn->runner_mutex.lock();
    bool waiting;
    {
        std::lock_guard<std::mutex> res(txn->result_mutex);
        waiting = txn->waiting_for_device && txn->device_result_code == 0;
    }
    /* A device operation still running completes through its callback,
     * which queues the runner; the flow then sees the cancel mark.  An
     * answered transaction only winds down (its terminal is closed next):
     * a cancel then, as when the caller hangs up on reading the answer,
     * must not cut that short and leave the terminal open. */
    if (txn->sm != nullptr && !txn->sm_finished && !waiting && !txn->done) {
        txn_seam().devices_get_res(txn, nullptr);
        Q_state_machine_reset(txn->sm, Q_SM_REASON_CANCEL);
        if (!txn->done && !txn->cancel_flow_started) {
            o_txn_log(O_LOG_SM_RUNNER, txn->tranid, "%s enque sm", "o_txn_set_txn_canceled_runner");
            o_txn_queue_sm_runner(txn);
        }
    }
    if (!locked)
        txn->runner_mutex.unlock();
}

void o_txn_cancel_matched(o_txn_t *match, int reason) {
    if (match == nullptr)
        return;
    /* The lock is let go around the device cancel, and the transaction may
     * end meanwhile: the pin keeps it until this call is done with it. */
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_pin(match);
    }
    o_txn_set_txn_canceled(match, reason, true);
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    txn_unpin(match);
}

bool o_txn_with_uid(const char *o_id, uint64_t tranid, const std::function<void(o_txn_t *)> &fn) {
    if (o_id == nullptr || *o_id == '\0')
        return false;
    o_txn_t *txn = nullptr;
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn = txn_uid_find_locked(o_id);
        if (txn == nullptr || (tranid != 0 && txn->tranid != tranid))
            return false;
        txn_pin(txn);
    }
    fn(txn);
    std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
    txn_unpin(txn);
    return true;
}

bool o_txn_cancel_by_uid(const char *o_id, int reason, uint64_t tranid) {
    return o_txn_with_uid(o_id, tranid,
                          [reason](o_txn_t *txn) { o_txn_set_txn_canceled(txn, reason, false); });
}

/* A stand-alone terminal's loop: before its first round it is still a
 * standalone action; from then on each round runs as a sale. */
static bool standalone_loop(const o_txn_t *txn) {
    return txn->action == O_ACTION_STANDALONE || txn->standalone_loop;
}

size_t o_txn_reap(bool force) {
    std::vector<o_txn_t *> started;
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_for_each_registered([&started, force](o_txn_t *txn) {
            /* With force every transaction is looked at under its own lock
             * (a stand-alone loop's marks change on its runner). */
            if (force || txn->action == O_ACTION_TXNSTART) {
                txn_pin(txn);
                started.push_back(txn);
            }
        });
    }
    size_t reaped = 0;
    int64_t now = Q_time();
    for (o_txn_t *txn : started) {
        {
            std::lock_guard<std::mutex> lock(txn->runner_mutex);
            if (force && standalone_loop(txn)) {
                o_txn_log(O_LOG_WARN, txn->tranid, "[TRAN 0x%" PRIX64 "] [O_ID %s] REAPING stand alone loop",
                          txn->tranid, txn->o_id.c_str());
                o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, true);
                ++reaped;
            } else if (int64_t reap = txn->action != O_ACTION_TXNSTART || txn->device_id.empty()
                                          ? 0
                                          : txn_seam().device_reap_time(txn);
                       reap != 0 && (force || reap <= now)) {
                o_txn_log(O_LOG_WARN, txn->tranid,
                          "[TRAN 0x%" PRIX64 "] [O_ID %s] [DEV 0x%" PRIX64 "] REAPING device '%s'",
                          txn->tranid, txn->o_id.c_str(),
                          static_cast<uint64_t>(reinterpret_cast<uintptr_t>(txn->device)),
                          txn->device_id.c_str());
                txn_seam().device_clear_reap_time(txn);
                o_txn_set_txn_canceled(txn, O_CANCEL_REQUEST, true);
                ++reaped;
            }
        }
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_unpin(txn);
    }
    return reaped;
}

size_t o_txn_cancel_all(int reason, uint64_t after_ms, int64_t *spared_until) {
    std::vector<o_txn_t *> all;
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_for_each_registered([&all](o_txn_t *txn) {
            txn_pin(txn);
            all.push_back(txn);
        });
    }
    *spared_until = 0;
    size_t asked = 0;
    const int64_t now = Q_time_mono_ms();
    for (o_txn_t *txn : all) {
        std::unique_lock<std::mutex> runner(txn->runner_mutex);
        const int64_t until =
            txn->payment_answer_due_ms != 0 ? txn->payment_answer_due_ms + static_cast<int64_t>(after_ms) : 0;
        if (until > now) {
            *spared_until = std::max(*spared_until, until);
        } else {
            o_txn_log(O_LOG_WARN, txn->tranid, "[TRAN 0x%" PRIX64 "] [O_ID %s] CANCELING at stop",
                      txn->tranid, txn->o_id.c_str());
            o_txn_set_txn_canceled(txn, reason, true);
            ++asked;
        }
        runner.unlock();
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_unpin(txn);
    }
    return asked;
}

size_t o_txn_payment_answers_due(int64_t *latest_due_ms) {
    std::vector<o_txn_t *> all;
    {
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_for_each_registered([&all](o_txn_t *txn) {
            txn_pin(txn);
            all.push_back(txn);
        });
    }
    *latest_due_ms = 0;
    size_t waiting = 0;
    const int64_t now = Q_time_mono_ms();
    for (o_txn_t *txn : all) {
        int64_t due = 0;
        {
            std::lock_guard<std::mutex> runner(txn->runner_mutex);
            // Only a request whose answer has not come yet.
            if (txn->quorvan_trans != nullptr && txn->quorvan_status == O_QUORVAN_STATUS_NONE)
                due = txn->payment_answer_due_ms;
        }
        if (due > now) {
            ++waiting;
            *latest_due_ms = std::max(*latest_due_ms, due);
        }
        std::lock_guard<std::mutex> lock(txn_mod().trans_mutex);
        txn_unpin(txn);
    }
    return waiting;
}

/* ---- restarts ---------------------------------------------------------------- */

void o_txn_start_cardentry(o_txn_t *txn) {
    o_enc_dict_destroy(txn->card_data);
    txn->card_data = o_enc_dict_create();
    txn->entry_flags = 0;
    txn->card_type = 0;
    txn->emv_flags = 0;
    txn->mac_ms_required = false;
    txn->mac_dukpt_required = false;
    txn->card_store_result = 0;
    // A card-type failure of an earlier read must not mask this one's.  The
    // fallback reason stays: a swipe after a chip failure is its fallback.
    txn->cardtype_failed = false;
}

void o_txn_restart_mid(o_txn_t *txn) {
    txn->quorvan_status = O_QUORVAN_STATUS_NONE;
    Q_hash_dict_destroy(txn->quorvan_request);
    txn->quorvan_request = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    Q_hash_dict_destroy(txn->quorvan_response);
    txn->quorvan_response = nullptr;
    txn->quorvan_raw.clear();
    txn->result_csv.clear();
    txn->result_csv_type = 0;
    txn->ttid.clear();
    txn->ttid_from_request = false;
    txn->mac.clear();
    txn->mac_data.clear();
    txn->issuer_icc.clear();
    o_enc_dict_remove(txn->card_data, "pin");
    o_enc_dict_remove(txn->card_data, "ksn");
    QC_card_destroy(txn->card);
    txn->card = nullptr;
    if (txn->gui_claimed)
        txn_seam().gui_allow_cancel(txn);
}

void o_txn_restart_start(o_txn_t *txn) {
    o_enc_dict_destroy(txn->card_data);
    txn->card_data = o_enc_dict_create();
    txn->entry_flags = 0;
    txn->card_type = 0;
    txn->card_class = 0;
    txn->emv_flags = 0;
    txn->tip.clear();
    txn->cashback.clear();
    // The card is read again from the start: nothing the last read decided
    // (keyed mark, fallback and reject reasons, correction) carries over.
    txn->keyed_entry = false;
    txn->emv_fallback = 0;
    txn->reject_reason = 0;
    txn->correction = false;
    txn->chip_seen = false;
    txn->allowed_classes = 0;
    txn->cardtype_failed = false;
    o_txn_restart_mid(txn);
}

void o_txn_restart_standalone(o_txn_t *txn) {
    txn->card_store_result = 0;
    txn->card_tab_result = 0;
    txn->standin_declined = false;
    txn->stored_flag = false;
    Q_hash_dict_destroy(txn->request);
    txn->request = Q_hash_dict_create(16, 75, Q_DICT_NOCASE | Q_DICT_SECRET);
    Q_hash_dict_destroy(txn->result);
    txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    txn->result_code = O_ERR_FAILURE;
    // What the server holds of the last round is that round's; the new
    // round's answer starts empty.
    o_money_reset(txn);
    // Until the next sale starts, an unknown last sale is what the
    // terminal is told at the end (the session's last screen); the last
    // result replays the whole card state (lr_restore).
    txn->showing_last = txn->last_card == O_MONEY_CARD_UNKNOWN;
    Q_hash_dict_destroy(txn->rcpt_data);
    txn->rcpt_data = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    txn->rcpt_merch.clear();
    txn->rcpt_cust.clear();
    txn->flags &= ~(O_FLAG_KEY | O_FLAG_AVS | O_FLAG_CVV);
    {
        std::lock_guard<std::mutex> lk(txn->status_mutex);
        txn->status = 0;
        txn->status_text = "Working";
    }
    txn->action = O_ACTION_TXNREQUEST;
    // A new round: nothing of the last one's payment request carries over.
    txn->payment_answer_due_ms = 0;
    o_txn_restart_start(txn);
}
