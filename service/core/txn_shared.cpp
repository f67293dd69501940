/* The shared routines that act on a transaction, fed with its own fields. */
#include "core/txn.h"

#include <corlane/text.h>

void o_merge_icc(o_txn_t *txn, const char *icc_hex) {
    if (txn == nullptr || Q_str_isempty(icc_hex))
        return;
    char err[128] = "";
    if (!o_merge_icc_into(txn->card_data, icc_hex, err, sizeof(err)))
        o_txn_log(O_LOG_WARN, txn->tranid, "Chip data not merged: %s", err);
}

int o_get_customer_language(o_txn_t *txn) {
    if (txn == nullptr)
        return O_LANG_EN;
    return o_get_customer_language_of(txn->card_data, txn->result, txn->request,
                                      txn->merchinfo != nullptr ? txn->merchinfo->country_code : 0);
}

int o_get_merchant_language(o_txn_t *txn) {
    if (txn == nullptr || txn->merchinfo == nullptr)
        return O_LANG_EN;
    return o_get_merchant_language_of(true, txn->merchinfo->language.c_str(), txn->merchinfo->country_code);
}

/* The one rule of a cancel: what status reports as o_cancelable, and what
 * a cancel request takes.  A stand-alone terminal's loop runs on its own. */
bool o_is_cancelable(o_txn_t *txn) {
    // A stand-alone loop runs each round as a sale, but the loop is no
    // caller's request to cancel, whoever started it.
    if (txn == nullptr || txn->internal || txn->standalone_loop || txn->close_recorded)
        return false;
    // While a database step is in flight the pool may be loading the
    // merchant record: the runner's last look stands in for it.
    bool have_merchinfo =
        txn->db_inflight ? txn->merchinfo_loaded_seen : txn->merchinfo != nullptr && txn->merchinfo->loaded;
    return o_is_cancelable_of(txn->action, txn->cancel_mark != O_CANCEL_NONE, txn->sm_finished,
                              have_merchinfo);
}

bool o_delayed_response(o_txn_t *txn) {
    return txn != nullptr && o_delayed_response_of(txn->flags);
}

void o_validate_standin_tab(o_txn_t *txn) {
    if (txn == nullptr)
        return;
    const o_merchinfo *mi = txn->merchinfo;
    o_standin_tab_in_t in{};
    in.txn_id = txn->tranid;
    if (mi != nullptr) {
        in.emvpin_allowed = Q_str_istrue(Q_hash_dict_get(mi->standin, "emvpin_standin_allowed")) ? 1 : 0;
        in.debit_allowed = Q_str_istrue(Q_hash_dict_get(mi->standin, "debit_standin_allowed")) ? 1 : 0;
        in.oda_none_allowed =
            Q_str_istrue(Q_hash_dict_get(mi->standin, "emvoda_none_standin_allowed")) ? 1 : 0;
        in.country_code = mi->country_code;
        in.cardtype_allowed = (mi->standin_cardtypes & txn->card_type) != 0;
    }
    in.chip_read = (txn->entry_flags & O_ENTRY_CHIP_READ) != 0;
    in.debit = (txn->card_type & QC_CARDTYPE_ALLDEBIT) != 0;
    in.processor = o_txn_get_merch_proc(txn, QC_cardtype_to_str(txn->card_type));
    in.card_standin = QC_card_can_standin(txn->card);
    in.card_tab = QC_card_can_tab(txn->card);
    in.mac_required = txn->mac_ms_required || txn->mac_dukpt_required;
    in.standin_capable = o_txn_store_eligible_action(txn);
    in.expired = (QC_card_features(txn->card) & QC_FEATURE_EXPIRED) != 0;
    o_validate_standin_tab_of(&in, &txn->card_store_result, &txn->card_tab_result);
}

void o_status_update(o_txn_t *txn, uint32_t status, const char *text) {
    if (txn == nullptr)
        return;
    std::lock_guard<std::mutex> lk(txn->status_mutex);
    txn->status = status;
    txn->status_text = Q_str_isempty(text) ? "Working..." : text;
}

void o_status_update_external_select(o_txn_t *txn, const char *text) {
    if (txn == nullptr)
        return;
    std::lock_guard<std::mutex> lk(txn->status_mutex);
    txn->external_select = text != nullptr ? text : "";
    ++txn->external_select_cnt;
}

void o_status_get(o_txn_t *txn, o_txn_status_copy *out) {
    if (txn == nullptr || out == nullptr)
        return;
    std::lock_guard<std::mutex> lk(txn->status_mutex);
    out->status = txn->status;
    out->text = txn->status_text;
    out->external_select = txn->external_select;
    out->external_select_cnt = txn->external_select_cnt;
}
