// "Card send" as the MAC passthrough uses it: the caller's request with the
// card data (its MAC among them) and the MAC sequence id goes to the
// payment server; the answer's session keys, MAC, MAC data and ttid are
// kept on the transaction, and a "RETRY" answer asks for a resend.
#include "flows/mac/mac_util.h"

#include "comm/comm_quorvan.h"
#include "flows/flows.h"

namespace {

using namespace ordanel::flow;

// Names taken out of the caller's copy of the answer. ttid is not among them, so the caller still
// sees it.
const char *const kept_keys[] = {"tpk", "tak", "mac", "macdata", "icc"};

// 1
int build(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    o_txn_load_card_data_into_quorvan_req(txn);
    o_txn_load_req_data_into_quorvan_req(txn);
    // "MAC generate" fills in the id from the server's parameters; without one the field is left
    // out rather than sent empty.
    if (!txn->mac_sequenceid.empty()) {
        req_set(txn, "sequenceid", txn->mac_sequenceid.c_str());
    }
    return Q_SM_NEXT;
}

// 2: a send that failed ends here with the payment server's result.
int sent_post(void *, int sub_status, uint64_t *) {
    return sub_status == Q_SM_ERROR ? Q_SM_DONE : Q_SM_NEXT;
}

// An absent or empty value leaves the slot as it was, so an answer without keys does not wipe a
// pair already held.
void keep(o_secret_text &slot, const char *v) {
    if (!Q_str_isempty(v)) {
        slot.set(v);
    }
}

// 3
int answer(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    // The names are stripped from a copy, because the code below still reads them from the answer
    // itself. The copy ignores case, so "TPK" goes as well as "tpk". Each way out destroys it
    // once, after its last use.
    Q_hash_dict_t *result = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    if (txn->quorvan_response != nullptr) {
        Q_hash_dict_copy_into(result, txn->quorvan_response);
    }
    for (const char *k : kept_keys) {
        Q_hash_dict_remove(result, k);
    }
    keep(txn->tpk, resp(txn, "tpk"));
    keep(txn->tak, resp(txn, "tak"));
    const char *icc = resp(txn, "icc");
    if (!Q_str_isempty(icc)) {
        txn->issuer_icc = icc;
    }
    const char *ttid = resp(txn, "ttid");
    if (!Q_str_isempty(ttid)) {
        txn->ttid = ttid;
    }
    txn->outcome = o_quorvan_get_o_code(txn);
    // True for an answer held as key-value pairs, false when there is no answer or raw text was
    // kept.
    bool pairs = txn->quorvan_response != nullptr && txn->quorvan_raw.empty();
    if (txn->quorvan_status == O_QUORVAN_STATUS_SUCCESS && pairs) {
        o_txn_set_result_dict(txn, O_ERR_SUCCESS, result);
        Q_hash_dict_destroy(result);
        const char *mac = resp(txn, "mac");
        const char *macdata = resp(txn, "macdata");
        txn->mac = mac != nullptr ? mac : "";
        txn->mac_data = macdata != nullptr ? macdata : "";
        txn->send_state = 1;
        return Q_SM_DONE;
    }
    // Returns before the code below clears the MAC fields or sets send_state, so both stay as they
    // were.
    if (txn->quorvan_status == O_QUORVAN_STATUS_CONNFAIL) {
        Q_hash_dict_destroy(result);
        return Q_SM_ERROR;
    }
    txn->quorvan_raw.clear();
    txn->mac.clear();
    txn->mac_data.clear();
    if (pairs) {
        const char *phard = resp(txn, "phard_code");
        // 3 is the resend request that the passthrough's retry_check looks for; any other refusal
        // gives 1. Both return an error, so send_state has to tell them apart.
        txn->send_state = phard != nullptr && Q_str_caseeq(phard, "RETRY") ? 3 : 1;
        const char *v = resp(txn, "verbiage");
        std::string text = v != nullptr ? std::string(v).substr(0, 255) : "";
        int code = o_quorvan_get_quorvan_error_type(txn);
        o_txn_set_result_dict(txn, code, result);
        // The server's text goes through "%s" so that a percent sign in it is not read as a
        // format.
        o_txn_set_result(txn, code, "%s", text.c_str());
    } else {
        // Raw text counts as a failed connection from here on, even when the status was success.
        txn->quorvan_status = O_QUORVAN_STATUS_CONNFAIL;
        o_txn_set_result(txn, O_ERR_QUORVAN_DATA_MISMATCH, "Key value response not received");
    }
    Q_hash_dict_destroy(result);
    return Q_SM_ERROR;
}

} // namespace

Q_state_machine_t *o_create_state_machine_mac_cardsend(void) {
    const char *d = "Sending transaction data";
    Q_state_machine_t *sm = Q_state_machine_create(0, O_STAGE_QUORVAN, "Card send", 0x80);
    device::add_state(sm, 1, O_STAGE_QUORVAN, d, build);
    device::add_sub(sm, 2, O_STAGE_QUORVAN, d, o_create_state_machine_quorvan(), nullptr, sent_post);
    device::add_state(sm, 3, 0, "Processing transaction response", answer);
    return sm;
}
