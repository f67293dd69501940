// "Card send": the sale's request to the payment server, built from the
// request and the card data, and its answer turned into the transaction's
// result, its outcome and the retry choice the sale acts on.
#include "flows/txn/flow_txn.h"

#include "comm/comm_quorvan.h"
#include "core/logging.h"
#include "flows/card/flow_card.h"
#include "flows/flow_util.h"
#include "flows/flows.h"
#include "gui/gui_bridge.h"

#include <corlane/text.h>

#include <cstring>
#include <string>

namespace {

using ordanel::flow::add;
using ordanel::flow::add_sub;
using ordanel::flow::card_has;
using ordanel::flow::machine;
using ordanel::flow::X;

const char *req(const o_txn_t *txn, const char *key) {
    return txn->request != nullptr ? Q_hash_dict_get(txn->request, key) : nullptr;
}

bool above_zero(const std::string &amount) {
    return !amount.empty() && Q_atofi100(amount.c_str()) > 0;
}

/* ---- state 1: the request ---- */

int build_request(void *data, uint64_t *) {
    return o_cardsend_build_request(X(data));
}

int read_answer(void *data, uint64_t *) {
    return o_cardsend_read_answer(X(data));
}

} // namespace

int o_cardsend_build_request(o_txn_t *txn) {
    if (txn->gui_claimed) {
        o_gui_set_can_cancel(false);
    }
    // Every send starts from a clean request: a retried send must not carry
    // what the last answer or another request left.
    Q_hash_dict_destroy(txn->quorvan_request);
    txn->quorvan_request = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    o_txn_load_card_data_into_quorvan_req(txn);
    o_txn_load_req_data_into_quorvan_req(txn);
    Q_hash_dict_t *q = txn->quorvan_request;

    char total[32];
    if (!Q_str_isempty(req(txn, "amount"))) {
        // A total past the 64-bit range is refused, never sent wrapped.
        if (!o_txn_calc_amount(txn, total, sizeof total)) {
            o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Invalid amount");
            return Q_SM_ERROR;
        }
        Q_hash_dict_insert(q, "amount", total);
    }
    const char *mapped = o_quorvan_ebt_mapped_type(txn);
    std::string action = mapped != nullptr ? mapped : "";
    std::string tip = txn->tip;
    std::string cashback = txn->cashback;
    const char *food = req(txn, "o_foodamount");
    if (txn->card_class == O_CLASS_EBT_FOOD &&
        (Q_str_caseeq(action.c_str(), "ebtfssale") || Q_str_caseeq(action.c_str(), "ebtfsvoucher") ||
         (Q_str_caseeq(action.c_str(), "ebtfsreturn") && food != nullptr))) {
        if (Q_str_isempty(food) || Q_atofi100(food) == 0) {
            o_txn_set_result(txn, O_ERR_MISSING_PARAM,
                             "Transaction is EBTFS ineligible: o_foodamount missing or $0");
            return Q_SM_ERROR;
        }
        Q_hash_dict_insert(q, "amount", food);
        tip.clear();
        cashback.clear();
    }
    if ((txn->card_class & (O_CLASS_EBT_FOOD | O_CLASS_EBT_CASH)) != 0) {
        Q_hash_dict_remove(q, "tax");
    }
    const char *asked = req(txn, "action");
    if (!action.empty() && (asked == nullptr || !Q_str_caseeq(action.c_str(), asked))) {
        Q_hash_dict_insert(q, "action", action.c_str());
    }
    if (above_zero(tip)) {
        Q_hash_dict_insert(q, "examount", tip.c_str());
    }
    if (above_zero(cashback)) {
        Q_hash_dict_insert(q, "cashbackamount", cashback.c_str());
    }
    if (!txn->mac_sequenceid.empty()) {
        Q_hash_dict_insert(q, "sequenceid", txn->mac_sequenceid.c_str());
    }
    return Q_SM_NEXT;
}

namespace {

int post_exchange(void *, int sub_status, uint64_t *) {
    // A failed exchange ends the card send done with the exchange's result:
    // the sale's standin rules look at it.
    return sub_status == Q_SM_ERROR ? Q_SM_DONE : Q_SM_NEXT;
}

bool kv_answer(const o_txn_t *txn) {
    return txn->quorvan_raw.empty() && txn->quorvan_response != nullptr &&
           Q_hash_dict_count(txn->quorvan_response) != 0;
}

void keep(std::string &member, const char *value) {
    if (!Q_str_isempty(value)) {
        member = value;
    }
}

} // namespace

int o_cardsend_read_answer(o_txn_t *txn) {
    const char *tpk = ordanel::flow::resp(txn, "tpk");
    const char *tak = ordanel::flow::resp(txn, "tak");
    if (!Q_str_isempty(tpk)) {
        txn->tpk.set(tpk);
    }
    if (!Q_str_isempty(tak)) {
        txn->tak.set(tak);
    }
    keep(txn->issuer_icc, ordanel::flow::resp(txn, "icc"));
    if (const char *ttid = ordanel::flow::resp(txn, "ttid"); !Q_str_isempty(ttid)) {
        txn->ttid = ttid;
        txn->ttid_from_request = false;
    }
    // The terminal's word of the answer is the record's reading of it.
    txn->outcome = o_money_terminal_outcome(txn);
    Q_hash_dict_t *answer = txn->quorvan_response;
    const char *authamount = answer != nullptr ? Q_hash_dict_get(answer, "authamount") : nullptr;
    if (authamount != nullptr && Q_atofi100(authamount) == o_txn_calc_amount_num(txn)) {
        // Only a partial approval reports the amount it approved.
        Q_hash_dict_remove(answer, "authamount");
    }

    if (txn->quorvan_status == O_QUORVAN_STATUS_SUCCESS && kv_answer(txn)) {
        o_money_take_answer(txn, O_ERR_SUCCESS, nullptr);
        o_txn_update_rcpt_data(txn);
        const char *mac = ordanel::flow::resp(txn, "mac");
        const char *macdata = ordanel::flow::resp(txn, "macdata");
        txn->mac = !Q_str_isempty(mac) ? mac : "";
        txn->mac_data = !Q_str_isempty(macdata) ? macdata : "";
        txn->send_state = O_RETRY_NONE;
        return Q_SM_DONE;
    }
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL) {
        // The exchange's own result code stands, with the text it left in the
        // answer (the connection's error, or "Transaction timeout").
        o_money_take_answer(txn, txn->result_code, nullptr);
        o_txn_update_rcpt_data(txn);
        return Q_SM_ERROR;
    }
    txn->quorvan_raw.clear();
    if (kv_answer(txn)) {
        const char *verbiage = ordanel::flow::resp(txn, "verbiage");
        std::string text = verbiage != nullptr ? std::string(verbiage).substr(0, 255) : "";
        txn->send_state = o_cardsend_retry_choice(txn, ordanel::flow::resp(txn, "phard_code"));
        o_money_take_answer(txn, o_quorvan_get_quorvan_error_type(txn), text.c_str());
        o_txn_update_rcpt_data(txn);
    } else {
        // The record has it as unknown (an answer came that could not be
        // read): its word is the record's to give.
        txn->quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
        o_money_take_answer(txn, 0, nullptr, false);
        if (txn->money.fact == O_MONEY_SENT) {
            o_money_note(txn, O_MONEY_EV_UNREADABLE, "answer not key/value pairs");
        }
        o_money_answer(txn);
    }
    return Q_SM_ERROR;
}

int o_cardsend_retry_choice(o_txn_t *txn, const char *phard) {
    if ((txn->flags & O_FLAG_KEY) != 0 || Q_str_isempty(phard) || txn->retry_count >= 2) {
        return O_RETRY_NONE;
    }
    bool pin = Q_str_caseeq(phard, "BAD_PIN") || Q_str_caseeq(phard, "ENCRYPTION_ERROR");
    if (txn->retry_count == 1 && !pin) {
        return O_RETRY_NONE;
    }
    if (Q_str_caseeq(phard, "RETRY")) {
        return O_RETRY_SEND;
    }
    if (Q_str_caseeq(phard, "RETRY_FORCE_INSERT")) {
        return O_RETRY_INSERT;
    }
    if (pin) {
        if ((txn->entry_flags & O_ENTRY_READ_KIND) != 0) {
            return O_RETRY_REREAD;
        }
        // Encrypted card data cannot carry a new PIN block on its own: the
        // card is read again.
        bool encrypted =
            card_has(txn, "e_trackdata") || card_has(txn, "e_account") || card_has(txn, "e_datafield");
        return encrypted ? O_RETRY_REREAD : O_RETRY_PIN;
    }
    static const char *const newcard[] = {"INVALID_ACCOUNT_TYPE",
                                          "DATE_ERROR",
                                          "EXCEED_ACTIVITY_LIMIT",
                                          "NOREPLY",
                                          "ACCTERROR",
                                          "CASHBACK_EXCEEDED",
                                          "CASHBACK_NOAVAIL",
                                          "CID_ERROR",
                                          "INSUFFICIENT_FUNDS",
                                          "REENTER",
                                          "INVALID_SERVICE_CODE",
                                          "CALL",
                                          "EXCEED_WITHDRAWAL_LIMIT",
                                          "SYSTEM_ERROR",
                                          "ACCOUNT_CLOSED",
                                          "NOT_ACTIVE",
                                          "ID_ERROR"};
    for (const char *c : newcard) {
        if (Q_str_caseeq(phard, c)) {
            return O_RETRY_NEWCARD;
        }
    }
    return O_RETRY_NONE;
}

// The request is built, exchanged with the payment server, and its answer
// read; the first two share their description, their names tell them apart.
#define CARD_SEND_STATES(S) S(BuildRequest, 1) S(ExchangeWithServer, 2) S(ReadAnswer, 3)
namespace {
Q_SM_STATES(CardSend, CARD_SEND_STATES)
#undef CARD_SEND_STATES
} // namespace

Q_state_machine_t *o_create_state_machine_cardsend(void) {
    const uint64_t st = O_STAGE_QUORVAN;
    Q_state_machine_t *sm = machine("Card send", CardSend::name, Q_SM_FLAG_FLOW, st);
    add(sm, CardSend::BuildRequest, st, "Sending transaction data", build_request);
    add_sub(sm, CardSend::ExchangeWithServer, st, "Sending transaction data",
            o_create_state_machine_quorvan(), nullptr, post_exchange);
    add(sm, CardSend::ReadAnswer, "Processing transaction response", read_answer);
    return sm;
}
