// "Signature": after an approval, whether the cardholder must sign; the
// signature taken on the terminal goes to the payment server as an
// "imageadd" of the transaction.  When a signature is needed but not
// stored, the caller is told to take one on paper (o_need_signature).  A
// cardholder who cancels the prompt has the approval reversed.
#include "flows/mac/mac_util.h"

#include "comm/comm_quorvan.h"
#include "core/shared.h"
#include "core/txn_money.h"
#include "flows/card/flow_card.h"
#include "flows/emv/flow_emv.h"
#include "flows/flows.h"

namespace {

#define SIGNATURE_STATES(S)                                                                                  \
    S(RequestSignature, 1)                                                                                   \
    S(AwaitSignature, 2)                                                                                     \
    S(ReadSignature, 3)                                                                                      \
    S(AttemptReversal, 4)                                                                                    \
    S(CheckSignature, 5)                                                                                     \
    S(BuildSignatureSend, 6)                                                                                 \
    S(SendSignature, 8)                                                                                      \
    S(StoreSignature, 7)                                                                                     \
    S(FinishSignature, 9)
Q_SM_STATES(Signature, SIGNATURE_STATES)
#undef SIGNATURE_STATES

#define KEEP_APPROVAL_STATES(S) S(DropImage, 1)
Q_SM_STATES(KeepApproval, KEEP_APPROVAL_STATES)
#undef KEEP_APPROVAL_STATES

using namespace ordanel::flow;
using device::DevResult;

void need_signature(o_txn_t *txn) {
    Q_hash_dict_insert(txn->result, "o_need_signature", "yes");
}

const char *result_text(o_txn_t *txn, const char *key) {
    const char *v = Q_hash_dict_get(txn->result, key);
    return v != nullptr ? v : "";
}

bool any_of(const char *v, std::initializer_list<const char *> words) {
    for (const char *w : words) {
        if (Q_str_caseeq(v, w)) {
            return true;
        }
    }
    return false;
}

// The merchant's floor for the card's network, else its default; a
// merchant without any floor has the signature taken for every amount.
uint64_t floor_of(const o_txn_t *txn) {
    const o_merchinfo *mi = txn->merchinfo;
    if (mi == nullptr) {
        return 0;
    }
    auto it = mi->nosig_limits.find(txn->card_type);
    if (it != mi->nosig_limits.end()) {
        return static_cast<uint64_t>(it->second);
    }
    return mi->nosig_limit >= 0 ? static_cast<uint64_t>(mi->nosig_limit) : 0;
}

bool chip_needs_signature(o_txn_t *txn) {
    const char *suppress =
        txn->merchinfo != nullptr ? Q_hash_dict_get(txn->merchinfo->params, "emvsuppresssig") : nullptr;
    uint64_t n = 0;
    if (!Q_str_isempty(suppress) && (!Q_str_to_uint64(suppress, &n) || n != 0)) {
        return false;
    }
    const char *cvm = result_text(txn, "rcpt_emv_cvm");
    if (Q_str_caseeq(cvm, "none")) {
        return (txn->card_class & (O_CLASS_DEBIT | O_CLASS_OTHERDEBIT)) != 0 &&
               Q_str_istrue(result_text(txn, "rcpt_emv_pinbypass"));
    }
    return any_of(cvm, {"sig", "pinsig", "onlinepinsig"});
}

bool needs_signature(o_txn_t *txn) {
    if (txn->outcome != O_OUTCOME_APPROVED) {
        return false;
    }
    int pclass = txn_seam().quorvan_action_type(txn);
    if (pclass == O_QUORVAN_TRANTYPE_BALANCE || pclass == O_QUORVAN_TRANTYPE_AVSONLY ||
        pclass == O_QUORVAN_TRANTYPE_ADMIN) {
        return false;
    }
    const char *present = Q_hash_dict_get(txn->request, "cardpresent");
    if (present != nullptr && !Q_str_istrue(present)) {
        return false;
    }
    uint32_t industry = txn->merchinfo != nullptr ? txn->merchinfo->industry : 0;
    if ((industry & (O_MERCH_INDUSTRY_ECOMM | O_MERCH_INDUSTRY_MOTO)) != 0) {
        return false;
    }
    if ((txn->entry_flags & O_ENTRY_CHIP_READ) != 0) {
        return chip_needs_signature(txn);
    }
    // Compared unsigned: a negative amount is never below a floor.
    return (txn->card_class & O_CLASS_CREDIT) != 0 &&
           static_cast<uint64_t>(o_txn_calc_amount_num(txn)) >= floor_of(txn);
}

// 1
int sig_request(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    if (txn->ttid.empty()) {
        return Q_SM_DONE;
    }
    if (!txn->signature_image.empty()) {
        *next = Signature::BuildSignatureSend;
        return Q_SM_NEXT;
    }
    if (!needs_signature(txn)) {
        return Q_SM_DONE;
    }
    bool terminal = (txn->device_caps & QD_CAP_SIGNATURE) != 0 && (txn->flags & O_FLAG_NOSIGNATURE) == 0 &&
                    !txn->stored_flag;
    bool imageadd = txn->merchinfo != nullptr && txn->merchinfo->admin_perms != nullptr &&
                    Q_hash_dict_has(txn->merchinfo->admin_perms, "imageadd");
    if (terminal && imageadd && txn->device != nullptr &&
        QD_dev_signature(txn->device, o_devices_event_done, txn) == QD_RESULT_SUCCESS) {
        return Q_SM_NEXT;
    }
    uint32_t industry = txn->merchinfo != nullptr ? txn->merchinfo->industry : 0;
    if (!terminal && (industry & 0x80) != 0) {
        return Q_SM_DONE;
    }
    need_signature(txn);
    return Q_SM_DONE;
}

// 3
int sig_result(void *data, uint64_t *next) {
    o_txn_t *txn = X(data);
    DevResult r(txn);
    switch (r.code) {
    case QD_RESULT_SUCCESS: {
        const char *image = r.get("image");
        txn->signature_image = image != nullptr ? image : "";
        *next = Signature::CheckSignature;
        return Q_SM_NEXT;
    }
    case QD_RESULT_CANCEL:
        o_txn_set_result(txn, O_ERR_CANCELED, "Canceled");
        txn->reversal_reason = "CUSTOMERCANCEL";
        *next = Signature::AttemptReversal;
        return Q_SM_NEXT;
    case QD_RESULT_TIMEOUT: {
        std::string setting;
        if (txn_setting_str("ordanel/signaturetimeout", &setting) &&
            Q_str_caseeq(setting.c_str(), "ignore")) {
            need_signature(txn);
            Q_hash_dict_insert(txn->result, "o_signature_timeout", "yes");
            return Q_SM_DONE;
        }
        o_txn_set_result(txn, O_ERR_TIMEOUT, "Signature not captured");
        txn->reversal_reason = "CUSTOMERCANCEL";
        *next = Signature::AttemptReversal;
        return Q_SM_NEXT;
    }
    default:
        need_signature(txn);
        *next = Signature::FinishSignature;
        return Q_SM_NEXT;
    }
}

// 4: whatever the reversal did, the result of the prompt stays.
int reversed_post(void *, int, uint64_t *) {
    return Q_SM_DONE;
}

// 5
int sig_check(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->signature_image.empty()) {
        need_signature(txn);
        return Q_SM_DONE;
    }
    return Q_SM_NEXT;
}

// 6
int sig_send(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    req_set(txn, "action", "admin");
    req_set(txn, "admin", "imageadd");
    req_set(txn, "image_type", "signature");
    req_set(txn, "ttid", txn->ttid.c_str());
    req_set(txn, "image", txn->signature_image.c_str());
    txn->outcome_before_image = txn->outcome;
    txn->result_code_before_image = txn->result_code;
    txn->result_before_image.reset(txn->result != nullptr ? o_money_result_image(txn) : nullptr);
    return Q_SM_NEXT;
}

// 7: only an image the server took counts as stored; a refusal or no
// answer leaves the merchant to take a signature on paper.
int sig_stored(void *data, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->quorvan_status == O_QUORVAN_STATUS_SUCCESS && txn->quorvan_raw.empty()) {
        txn->result_flags |= O_RESULT_FLAG_SIGNATURE_STORED;
    } else {
        need_signature(txn);
    }
    return Q_SM_DONE;
}

// 8: a send that could not go out is an image not stored, not a failed
// transaction.  The exchange set the outcome from the image's answer
// ("SUCCESS", not "AUTH"), and a time-out or failed connection set the
// result as for a payment: the approval stays what the rest of the
// transaction (the terminal's approval display) sees and what the caller
// is answered, or an approved sale would be reported failed and run again.
void restore_before_image(o_txn_t *txn) {
    txn->outcome = txn->outcome_before_image;
    txn->result_code = txn->result_code_before_image;
    if (txn->result_before_image != nullptr) {
        o_money_put_result(txn, txn->result_before_image.release());
    }
}

int sent_post(void *data, int, uint64_t *next) {
    restore_before_image(X(data));
    *next = Signature::StoreSignature;
    return Q_SM_NEXT;
}

// A cancel while the image is out abandons its send without the post: the
// approval comes back here, so the sale's reversal sees what it is to undo
// rather than the image's "SUCCESS".
int image_cleanup(void *data, int, uint64_t *) {
    o_txn_t *txn = X(data);
    if (txn->result_before_image != nullptr) {
        restore_before_image(txn);
    }
    return Q_SM_NEXT;
}

int sig_done(void *, uint64_t *) {
    return Q_SM_DONE;
}

} // namespace

Q_state_machine_t *o_create_state_machine_signature(void) {
    const char *req = "Requesting signature";
    const char *send = "Sending signature to the Payment Server";
    const char *resp_d = "Processing signature response";
    Q_state_machine_t *sm = machine("Signature", Signature::name, Q_SM_FLAG_FLOW, O_STAGE_SIGNATURE);
    add(sm, Signature::RequestSignature, req, sig_request);
    add(sm, Signature::AwaitSignature, O_STAGE_SIGNATURE, req, device::wait_device);
    add(sm, Signature::ReadSignature, O_STAGE_SIGNATURE, req, sig_result);
    add_sub(sm, Signature::AttemptReversal, O_STAGE_REVERSAL, "Attempting to reverse transaction",
            o_create_state_machine_reversal(), nullptr, reversed_post);
    add(sm, Signature::CheckSignature, O_STAGE_SIGNATURE, "Processing signature", sig_check);
    add(sm, Signature::BuildSignatureSend, O_STAGE_QUORVAN, send, sig_send);
    Q_state_machine_t *keep =
        machine("Keep the approval", KeepApproval::name, Q_SM_FLAG_FLOW, O_STAGE_SIGNATURE);
    add_cleanup(keep, KeepApproval::DropImage, O_STAGE_SIGNATURE, "Keeping the approval", image_cleanup);
    add_sub(sm, Signature::SendSignature, O_STAGE_QUORVAN, send, o_create_state_machine_quorvan_aside(),
            nullptr, sent_post, keep);
    Q_state_machine_destroy(keep);
    add(sm, Signature::StoreSignature, resp_d, sig_stored);
    add(sm, Signature::FinishSignature, resp_d, sig_done);
    return sm;
}
